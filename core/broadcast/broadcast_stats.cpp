// The statistics module: its state and synchroniser, the statistics thread
// with its passes and the totals, and the clock that dates the history.
#include "core/broadcast/broadcast_stats.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <shared_mutex>
#include <unordered_set>

#include "platform/audio/bass_enc.h"

namespace {

constexpr auto kStopWait = std::chrono::milliseconds(250);
constexpr TDateTime kUnixEpochDays = 25569.0;  // 1970-01-01 as days since 1899-12-30
constexpr double kMillisecondsPerDay = 86400000.0;

class TSystemStatsClock final : public TStatsClock {
 public:
  TDateTime Now() override { return LocalTimeNow(); }
  // Nobody notifies the local condition and its predicate stays false, so only the timeout or a
  // stop request ends the wait. True means the full time passed without a stop.
  bool Wait(std::chrono::milliseconds time, std::stop_token stop) override {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait_for(lock, stop, time, [] { return false; });
    return !stop.stop_requested();
  }
};

// The module state, from module start to module end.
struct TStatsModule {
  // Shared by the getters, exclusive for whoever changes a total.
  std::shared_mutex StatsLock;
  std::int32_t TotalListeners = 0;      // StatsLock
  std::int32_t PeakTotalListeners = 0;  // StatsLock

  // Main thread only.
  TBroadcastSettings* Settings = nullptr;
  // Null until SetStatsClock is called; StartStatsReader then uses the system clock.
  std::shared_ptr<TStatsClock> Clock;
  std::unique_ptr<TStatsReaderThrd> StatsReader;
};

std::unique_ptr<TStatsModule> Stats;

// The statistics thread's side of the totals: the sum of a pass, and the
// peak raised to it.
void StoreTotal(std::int32_t total) {
  std::unique_lock lock(Stats->StatsLock);
  Stats->TotalListeners = total;
  // With a peak of 50, a pass of 40 leaves it at 50 and a pass of 60 raises it to 60.
  Stats->PeakTotalListeners = std::max(Stats->PeakTotalListeners, total);
}

}  // namespace

// ---------------------------------------------------------------------------
// Module

void BroadcastStatsInitialize() {
  if (!Stats) Stats = std::make_unique<TStatsModule>();
}

void BroadcastStatsFinalize() {
  if (!Stats) return;
  // The thread reads the totals' lock until it ends, so it goes first.
  if (Stats->StatsReader) {
    Stats->StatsReader->Terminate();
    Stats->StatsReader->Join();
    Stats->StatsReader.reset();
  }
  Stats.reset();
}

// ---------------------------------------------------------------------------
// Clock

TDateTime LocalTimeNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  // Adding the zone offset makes the day fraction local wall-clock time: 06:00 UTC on 1970-01-01
  // at one hour east is 25200 s, which gives 25569.2917.
  const double seconds = static_cast<double>(now.tv_sec) + static_cast<double>(local.tm_gmtoff) +
                         static_cast<double>(now.tv_nsec) / 1e9;
  return kUnixEpochDays + seconds / 86400.0;
}

std::int32_t MinuteOf(TDateTime time) {
  const double dayFraction = time - std::floor(time);
  // Rounded to whole milliseconds, because a day fraction held in a double can fall just short of
  // a full minute. 10:05 gives 36300000 ms, minute 605 of the day, so 5; a time rounded up to
  // midnight gives 1440 and so 0.
  const auto ms = static_cast<std::int64_t>(std::llround(dayFraction * kMillisecondsPerDay));
  return static_cast<std::int32_t>((ms / 60000) % 60);
}

// Takes effect at the next StartStatsReader, as a running thread keeps the clock it was built
// with.
void SetStatsClock(std::shared_ptr<TStatsClock> clock) {
  if (Stats) Stats->Clock = std::move(clock);
}

// ---------------------------------------------------------------------------
// Start, stop and totals

void StartStatsReader(TBroadcastSettings* settings) {
  if (!Stats || settings == nullptr) return;
  // A restart waits without a time limit for the old thread, so two passes never run side by side.
  if (Stats->StatsReader) {
    Stats->StatsReader->Terminate();
    Stats->StatsReader->Join();
  }
  Stats->Settings = settings;
  std::shared_ptr<TStatsClock> clock = Stats->Clock ? Stats->Clock : std::make_shared<TSystemStatsClock>();
  Stats->StatsReader = std::make_unique<TStatsReaderThrd>(*settings, std::move(clock));
  Stats->StatsReader->Start();
}

void StopStatsReader() {
  if (!Stats || !Stats->StatsReader) return;
  Stats->StatsReader->Terminate();
  // On a timeout the object is kept with its stop already requested, and StatsReaderExists still
  // says true. A later stop, a restart or the module end joins it.
  if (!Stats->StatsReader->WaitFor(kStopWait)) return;
  Stats->StatsReader->Join();
  Stats->StatsReader.reset();
}

bool StatsReaderExists() { return Stats && Stats->StatsReader; }

std::int32_t GetTotalListeners() {
  if (!Stats) return 0;
  std::shared_lock lock(Stats->StatsLock);
  return Stats->TotalListeners;
}

std::int32_t GetPeakTotalListeners() {
  if (!Stats) return 0;
  std::shared_lock lock(Stats->StatsLock);
  return Stats->PeakTotalListeners;
}

void SetTotalListeners(std::int32_t value) {
  if (!Stats) return;
  std::unique_lock lock(Stats->StatsLock);
  // Leaves the peak alone, and the next completed pass overwrites the value.
  Stats->TotalListeners = value;
}

void SetPeakTotalListeners(std::int32_t value) {
  if (!Stats) return;
  std::unique_lock lock(Stats->StatsLock);
  // May lower the peak, for example to 0; the next completed pass raises it again to at least its
  // own total.
  Stats->PeakTotalListeners = value;
}

// ---------------------------------------------------------------------------
// The statistics thread

TStatsReaderThrd::TStatsReaderThrd(TBroadcastSettings& settings, std::shared_ptr<TStatsClock> clock)
    : FSettings(settings), FClock(std::move(clock)), FAbort(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TStatsReaderThrd::~TStatsReaderThrd() {
  // Without the stop request the join would wait on a loop that has no other end.
  Terminate();
  Join();
}

void TStatsReaderThrd::Start() {
  if (FThread.joinable()) return;
  {
    std::lock_guard lock(FEndMutex);
    // Set before the thread exists, so a WaitFor right after Start cannot take the thread for
    // ended.
    FRunning = true;
  }
  FThread = std::jthread([this] {
    pthread_setname_np(pthread_self(), "StatsReader");
    Execute();
    std::lock_guard lock(FEndMutex);
    FRunning = false;
    FEnded.notify_all();
  });
}

void TStatsReaderThrd::Terminate() {
  // The stop token ends the clock's wait and the loops, and the write signals the descriptor that
  // Execute registered for the library's cast requests. The stop comes first, so a request cut
  // short by the descriptor already finds the stop set.
  FStop.request_stop();
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(FAbort.Get(), &one, sizeof one);
}

bool TStatsReaderThrd::WaitFor(std::chrono::milliseconds time) {
  std::unique_lock lock(FEndMutex);
  // True means Execute has returned and the thread is about to exit, so a Join after it is short.
  return FEnded.wait_for(lock, time, [this] { return !FRunning; });
}

void TStatsReaderThrd::Join() {
  if (FThread.joinable()) FThread.join();
}

void TStatsReaderThrd::Execute() {
  // The registration belongs to the calling thread, so it is made here and not in Start, and
  // withdrawn before the thread ends.
  BASS_Encode_CastSetThreadAbort(FAbort.Get());
  do {
    ReadAll();
    // A pass cut short by a stop holds only part of the sum, so the last full total stays.
    if (!Terminated()) StoreTotal(FTotal);
    FClock->Wait(kPassInterval, FStop.get_token());
  } while (!Terminated());
  BASS_Encode_CastSetThreadAbort(-1);
}

void TStatsReaderThrd::ReadAll() {
  FTotal = 0;
  // IDs already read in this pass, so that no output is counted twice in FTotal.
  std::unordered_set<std::int32_t> read;
  for (std::int32_t index = 0; !Terminated(); ++index) {
    TStatReader reader(FSettings, FStop.get_token());
    const TStatReader::TServerChoice choice = reader.SetStatsServer(index);
    if (choice == TStatReader::scEnd) break;
    if (choice == TStatReader::scSkip) continue;
    // An output added in front of the ones read moves them on by one.
    if (!read.insert(reader.OutputID()).second) continue;
    // Runs without the output lock taken here, so a slow server does not hold up the audio path,
    // which needs that lock.
    reader.ReadStatsInfo();
    // A stop during the read may have cut it short, so its result is dropped.
    if (Terminated()) break;
    StoreResults(reader);
  }
}

void TStatsReaderThrd::StoreResults(TStatReader& reader) {
  const TDateTime now = FClock->Now();
  TOutputsLockGuard lock;
  // Looked up anew under the lock, since the outputs may have moved or gone during the read; a
  // negative index drops the result.
  const std::int32_t index = reader.EncoderIndex();
  if (index < 0) return;
  reader.UpdateEncoderData(index);
  TBroadcastOutput& output = FSettings.BOutputs().Items(static_cast<std::size_t>(index));
  // Added after UpdateEncoderData, so the sum takes the output's updated count.
  FTotal += output.Listeners();
  const std::int32_t minute = MinuteOf(now);
  // The history gets an entry when the minute changes, not at each pass: reads at 10:05:10,
  // 10:05:40 and 10:06:10 add the first and the third.
  if (minute != output.LastQMinute) {
    output.LastQMinute = minute;
    output.Q->Add(TBOListeners{output.Listeners(), now});
  }
}
