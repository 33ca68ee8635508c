// Test helper: a built-in stream server in a process of its own, under a low
// soft limit on descriptors, with a settings file to save on request.
//
//   stream_server_host <soft descriptor limit> <settings file>
//
// Lowers its soft limit, starts a server on a free loopback port that
// publishes a steady stream (1 KiB every 20 ms), prints "port N" and then
// answers one line per command read from standard input:
//   save         -> "saved" or "not saved: <why>" (the settings file, written
//                   through a temporary file and a rename)
//   descriptors  -> "descriptors N" (open in this process)
// End of input ends it.
#include <dirent.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "core/model/BaseType.h"
#include "platform/audio/enc/encoder.h"
#include "platform/audio/server/stream_server.h"
#include "platform/forms/component_text.h"
#include "platform/os/process.h"

namespace {

using namespace std::chrono_literals;

int OpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
  closedir(dir);
  return count - 1;  // the directory's own
}

std::string SaveSettings(const std::string& file) {
  TBroadcastSettings settings;
  {
    TOutputsLockGuard lock;
    TBroadcastOutput& output = settings.BOutputs().Add();
    output.sServer("[IA]:8000");
    output.bEnabled(true);
  }
  settings.InternalServerBufferSizeMs(3000);
  const platform::forms::SaveResult result = platform::forms::SaveComponentToFile(settings, file);
  return result.ok ? "saved" : "not saved: " + result.error;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  platform::os::IgnoreSigpipe();
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(std::stoul(argv[1]));
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
  const std::string settings_file = argv[2];
  TBaseTypeModule base;

  platform::audio::server::ServerOptions options;
  options.loopback_only = true;
  options.buffer = options.burst = 16384;
  int error = 0;
  auto server = platform::audio::server::StreamServer::Start(options, error);
  if (!server) return 4;
  std::atomic<bool> running{true};
  std::thread publisher([&] {
    const std::string chunk(1024, '\x55');
    auto next = std::chrono::steady_clock::now();
    while (running) {
      server->Publish(chunk);
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  });
  std::printf("port %u\n", static_cast<unsigned>(server->Port()));
  std::fflush(stdout);
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "save") {
      std::printf("%s\n", SaveSettings(settings_file).c_str());
    } else if (command == "descriptors") {
      std::printf("descriptors %d\n", OpenDescriptors());
    } else {
      std::printf("unknown command\n");
    }
    std::fflush(stdout);
  }
  running = false;
  publisher.join();
  server->Close();
  return platform::audio::enc::WaitForEncoderThreads(5s) ? 0 : 5;
}
