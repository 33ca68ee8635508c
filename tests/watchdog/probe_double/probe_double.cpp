// A stand-in for pelmor in the watchdog's tests: it answers its main window's
// probe socket the way its environment says, and writes what happens to it
// into a log file, one line each:
//   "start <pid> <arguments...>"  when it starts
//   "probe <pid> <number>"        when its main thread takes a probe
// Environment:
//   PROBE_DOUBLE_LOG          the log file (appended to)
//   PROBE_DOUBLE_ANSWER       the answer (default 1)
//   PROBE_DOUBLE_HANG_PROBES  how many probes, from the first, the main thread
//                             hangs on for PROBE_DOUBLE_HANG_MS (default 0)
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/os/window_probe.h"

namespace {

int EnvNumber(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
}

void Log(const std::string& line) {
  const char* path = std::getenv("PROBE_DOUBLE_LOG");
  if (path == nullptr) return;
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t written = write(fd, text.data(), text.size());
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string start = "start " + std::to_string(getpid());
  for (int i = 1; i < argc; ++i) start += std::string(" ") + argv[i];
  Log(start);

  QCoreApplication app(argc, argv);
  const int answer = EnvNumber("PROBE_DOUBLE_ANSWER", 1);
  const int hangProbes = EnvNumber("PROBE_DOUBLE_HANG_PROBES", 0);
  const auto hangTime = std::chrono::milliseconds(EnvNumber("PROBE_DOUBLE_HANG_MS", 0));
  int probes = 0;
  platform::os::WindowProbeServer window("TForm4", [&] {
    ++probes;
    Log("probe " + std::to_string(getpid()) + " " + std::to_string(probes));
    if (probes <= hangProbes) std::this_thread::sleep_for(hangTime);
    return answer;
  });
  if (!window.Listening()) return 3;
  return app.exec();
}
