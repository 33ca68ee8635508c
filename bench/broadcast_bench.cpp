// End-to-end benchmark of the output engine (not a test): eight MP3 outputs at
// 128 kbit/s stream a 1 kHz tone into a local icecast2 for a while (60 s
// unless the first argument says otherwise). Reports the CPU time of this
// process (the encoder programs are separate processes and not counted) per
// output and second of audio, net of what the tone source alone costs, and
// the peak resident memory.
//
//   broadcast_bench [seconds] [outputs]
#include <QCoreApplication>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "core/broadcast/broadcast_main.h"
#include "core/model/BaseType.h"
#include "platform/audio/bass.h"
#include "platform/os/main_thread.h"
#include "platform/os/process.h"
#include "tests/support/icecast_server.h"
#include "tests/support/tone_source.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// User plus system time of all threads in this process.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Linux gives this in KiB. It is the highest value since the process started, so it includes
// start-up and the baseline run.
long PeakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Stands in for the event loop, which is never started here: it delivers Qt events and runs the
// calls other threads hand to the main thread. A turn can end late by the event time and the 20 ms
// sleep, so the measurements take their own wall time instead of trusting the argument.
void Pump(std::chrono::milliseconds time) {
  const auto end = Clock::now() + time;
  while (Clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    platform::os::ServeMainThreadCalls();
    std::this_thread::sleep_for(20ms);
  }
}

// An output counts only when it has both its reader thread and an encoder handle, so one that is
// half started or has lost either is left out.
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
  // Text that is not a number reads as 0 and so becomes 5 seconds.
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
  // At least one output, which also keeps the division for perOutput away from zero.
  const int outputs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
  QCoreApplication app(argc, argv);
  // A write to a closed socket or encoder pipe then fails with an error instead of ending the
  // process.
  platform::os::IgnoreSigpipe();

  brenvoy::test::IcecastServer icecast;
  if (!icecast.Start()) {
    std::fprintf(stderr, "icecast2 did not start: %s\n", icecast.Error().c_str());
    return 1;
  }
  const std::uint16_t port = icecast.Port();

  // Device 0 is the "no sound" device, so no sound card is needed.
  BASS_Init(0, 44100, 0, nullptr, nullptr);
  BASS_SetDevice(0);
  int result = 0;
  {
    // Locals of this block go in reverse order: the tone source first, then the module, then the
    // settings it was given, and all of them before BASS_Free.
    TBaseTypeModule base;
    TBroadcastSettings settings;
    settings.bEnableBroadcast(true);
    // Atomic, so the count holds whichever thread logs.
    std::atomic<int> logLines{0};
    const std::string dataFolder = std::filesystem::temp_directory_path().string() + "/";
    TBroadcastMainModule module;
    InitBroadcast(&settings, [&](const std::string& text) {
      ++logLines;
      std::fprintf(stderr, "log: %s\n", text.c_str());
    }, std::filesystem::temp_directory_path().string() + "/", dataFolder, nullptr, 0);
    brenvoy::test::ToneSource tone;
    AttachBroadcastSource(tone.Mixer(), 0);

    // What the source costs without outputs.
    Pump(500ms);
    // The baseline is taken while no output exists yet. Its result is a rate, CPU seconds per wall
    // second, so it can be scaled to a run of another length.
    const double baseCpu0 = CpuSeconds();
    const auto base0 = Clock::now();
    Pump(5s);
    const double baseRate = (CpuSeconds() - baseCpu0) / std::chrono::duration<double>(Clock::now() - base0).count();

    {
      // The lock covers only the filling of the list and is released before StartOutput is called.
      TOutputsLockGuard lock;
      for (int i = 0; i < outputs; ++i) {
        TBroadcastOutput& output = settings.BOutputs().Add();
        output.bEnabled(true);
        // Each output gets a mount point of its own, /b1, /b2 and so on, as icecast takes one
        // source per mount.
        output.sServer("127.0.0.1:" + std::to_string(port) + "/b" + std::to_string(i + 1));
        output.sPassword(brenvoy::test::IcecastServer::kSourcePassword);
        output.iBitrate(128);
      }
    }
    for (int i = 0; i < outputs; ++i) StartOutput(i);
    // Waits about 10 seconds at most and stops early once all outputs run. A shortfall does not
    // end the benchmark here.
    for (int i = 0; i < 100 && RunningOutputs(settings) < outputs; ++i) Pump(100ms);
    std::printf("outputs running: %d of %d\n", RunningOutputs(settings), outputs);

    // Keeps the cost of starting up out of the measured time.
    Pump(1s);
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    Pump(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    const int running = RunningOutputs(settings);
    // With 3.0 s of CPU over 60 s, a base rate of 0.01 and 8 outputs: (3.0 - 0.6) / 480 = 0.005,
    // printed as 0.5 % of a core or 5 ms per second of audio. The divisor is the number asked for,
    // not the number running.
    const double perOutput = (cpu - baseRate * wall) / (outputs * wall);

    std::printf("audio seconds: %.1f\n", wall);
    std::printf("process CPU: %.3f s (%.2f %% of one core)\n", cpu, 100.0 * cpu / wall);
    std::printf("tone source alone: %.3f %% of one core\n", 100.0 * baseRate);
    std::printf("per output: %.3f %% of one core (%.2f ms CPU per second of audio)\n", 100.0 * perOutput,
                1000.0 * perOutput);
    std::printf("peak resident memory: %.1f MiB\n", PeakRssKiB() / 1024.0);
    std::printf("outputs still running: %d, engine log lines: %d\n", running, logLines.load());
    // Exit code 2 means that the number running at the end of the measurement was not the number
    // asked for; 1 is kept for a server that did not start.
    result = running == outputs ? 0 : 2;

    // Outputs are stopped while the settings, the module and the tone source still exist.
    for (int i = 0; i < outputs; ++i) StopOutput(i);
  }
  // BASS_Free acts on the calling thread's current device, so that is selected first.
  BASS_SetDevice(0);
  BASS_Free();
  return result;
}
