// End-to-end benchmark of the output engine (not a test): eight MP3 outputs at
// 128 kbit/s stream a 1 kHz tone into a local icecast2 for a while (60 s
// unless the first argument says otherwise). Reports the CPU time of this
// process (the encoder programs are separate processes and not counted) per
// output and second of audio, net of what the tone source alone costs, and
// the peak resident memory.
//
//   broadcast_bench [seconds] [outputs]
#include <QCoreApplication>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "core/broadcast/broadcast_main.h"
#include "core/model/BaseType.h"
#include "platform/audio/bass.h"
#include "platform/os/main_thread.h"
#include "platform/os/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

bool CanConnect(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// icecast2 on a free loopback port, with its files in a temporary folder.
platform::os::Process StartIcecast(std::uint16_t port, const std::string& password) {
  std::string pattern = (std::filesystem::temp_directory_path() / "brenvoy-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  std::filesystem::permissions(pattern, std::filesystem::perms::all);
  const std::string config = pattern + "/icecast.xml";
  std::ofstream out(config);
  out << "<icecast><limits><clients>100</clients><sources>20</sources><source-timeout>5</source-timeout></limits>"
      << "<authentication><source-password>" << password << "</source-password><admin-password>" << password
      << "</admin-password></authentication><hostname>127.0.0.1</hostname>"
      << "<listen-socket><port>" << port << "</port><bind-address>127.0.0.1</bind-address></listen-socket>"
      << "<paths><basedir>/usr/share/icecast2</basedir><logdir>" << pattern << "</logdir>"
      << "<webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>"
      << "<logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>2</loglevel></logging>"
      << "<security><chroot>0</chroot>"
      << (geteuid() == 0 ? "<changeowner><user>icecast2</user><group>icecast</group></changeowner>" : "")
      << "</security></icecast>\n";
  out.close();
  platform::os::ProcessOptions options;
  options.argv = {"icecast2", "-c", config};
  std::error_code error;
  platform::os::Process process = platform::os::Process::Start(options, error);
  for (int i = 0; i < 100 && process.Valid() && !CanConnect(port); ++i) std::this_thread::sleep_for(50ms);
  return process;
}

// The capture callback's work: 20 ms of tone into the input stream, then the
// same amount pulled through the main mixer (and so through the broadcast DSP).
class ToneSource {
 public:
  ToneSource() {
    mixer_ = BASS_Mixer_StreamCreate(44100, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE);
    input_ = BASS_StreamCreate(44100, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, STREAMPROC_PUSH, nullptr);
    BASS_Mixer_StreamAddChannel(mixer_, input_, BASS_MIXER_CHAN_LIMIT);
    block_.resize(882 * 2);
    out_.resize(block_.size());
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~ToneSource() {
    thread_.request_stop();
    thread_.join();
    BASS_StreamFree(mixer_);
    BASS_StreamFree(input_);
  }
  HSTREAM Mixer() const { return mixer_; }

 private:
  void Run(std::stop_token stop) {
    auto next = Clock::now();
    std::size_t frame = 0;
    while (!stop.stop_requested()) {
      next += 20ms;
      for (std::size_t f = 0; f < 882; ++f, ++frame) {
        const float v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * frame / 44100.0));
        block_[2 * f] = block_[2 * f + 1] = v;
      }
      const DWORD bytes = static_cast<DWORD>(block_.size() * sizeof(float));
      BASS_StreamPutData(input_, block_.data(), bytes);
      BASS_ChannelGetData(mixer_, out_.data(), bytes);
      std::this_thread::sleep_until(next);
    }
  }
  HSTREAM mixer_ = 0;
  HSTREAM input_ = 0;
  std::vector<float> block_, out_;
  std::jthread thread_;
};

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long PeakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void Pump(std::chrono::milliseconds time) {
  const auto end = Clock::now() + time;
  while (Clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    platform::os::ServeMainThreadCalls();
    std::this_thread::sleep_for(20ms);
  }
}

int RunningOutputs(TBroadcastSettings& settings) {
  TOutputsLockGuard lock;
  int running = 0;
  for (std::size_t i = 0; i < settings.BOutputs().Count(); ++i) {
    const TBroadcastOutput& output = settings.BOutputs().Items(i);
    running += output.ReaderThrd != nullptr && output.hEncoder != 0 ? 1 : 0;
  }
  return running;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
  const int outputs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
  QCoreApplication app(argc, argv);
  platform::os::IgnoreSigpipe();

  const std::string password = "bench-source";
  const std::uint16_t port = FreePort();
  platform::os::Process icecast = StartIcecast(port, password);
  if (!icecast.Valid() || !CanConnect(port)) {
    std::fprintf(stderr, "icecast2 did not start\n");
    return 1;
  }

  BASS_Init(0, 44100, 0, nullptr, nullptr);
  BASS_SetDevice(0);
  int result = 0;
  {
    TBaseTypeModule base;
    TBroadcastSettings settings;
    settings.bEnableBroadcast(true);
    std::atomic<int> logLines{0};
    const std::string dataFolder = std::filesystem::temp_directory_path().string() + "/";
    TBroadcastMainModule module;
    InitBroadcast(&settings, [&](const std::string& text) {
      ++logLines;
      std::fprintf(stderr, "log: %s\n", text.c_str());
    }, std::filesystem::temp_directory_path().string() + "/", dataFolder, nullptr, 0);
    ToneSource tone;
    AttachBroadcastSource(tone.Mixer(), 0);

    // What the source costs without outputs.
    Pump(500ms);
    const double baseCpu0 = CpuSeconds();
    const auto base0 = Clock::now();
    Pump(5s);
    const double baseRate = (CpuSeconds() - baseCpu0) / std::chrono::duration<double>(Clock::now() - base0).count();

    {
      TOutputsLockGuard lock;
      for (int i = 0; i < outputs; ++i) {
        TBroadcastOutput& output = settings.BOutputs().Add();
        output.bEnabled(true);
        output.sServer("127.0.0.1:" + std::to_string(port) + "/b" + std::to_string(i + 1));
        output.sPassword(password);
        output.iBitrate(128);
      }
    }
    for (int i = 0; i < outputs; ++i) StartOutput(i);
    for (int i = 0; i < 100 && RunningOutputs(settings) < outputs; ++i) Pump(100ms);
    std::printf("outputs running: %d of %d\n", RunningOutputs(settings), outputs);

    Pump(1s);
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    Pump(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    const int running = RunningOutputs(settings);
    const double perOutput = (cpu - baseRate * wall) / (outputs * wall);

    std::printf("audio seconds: %.1f\n", wall);
    std::printf("process CPU: %.3f s (%.2f %% of one core)\n", cpu, 100.0 * cpu / wall);
    std::printf("tone source alone: %.3f %% of one core\n", 100.0 * baseRate);
    std::printf("per output: %.3f %% of one core (%.2f ms CPU per second of audio)\n", 100.0 * perOutput,
                1000.0 * perOutput);
    std::printf("peak resident memory: %.1f MiB\n", PeakRssKiB() / 1024.0);
    std::printf("outputs still running: %d, engine log lines: %d\n", running, logLines.load());
    result = running == outputs ? 0 : 2;

    for (int i = 0; i < outputs; ++i) StopOutput(i);
  }
  BASS_SetDevice(0);
  BASS_Free();
  icecast.Terminate();
  icecast.WaitFor(5s);
  return result;
}
