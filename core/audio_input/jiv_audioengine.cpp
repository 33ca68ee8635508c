#include "core/audio_input/jiv_audioengine.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/audio_input/block_ring.h"
#include "core/log/jiv_utils.h"
#include "core/model/jiv_settings.h"
#include "core/util/funcs_bass.h"
#include "core/util/wox_utils.h"
#include "platform/audio/bass.h"
#include "platform/audio/error.h"
#include "platform/os/auto_reset_event.h"
#include "platform/os/main_thread.h"

std::atomic<HSTREAM> MixerChan{0};
std::atomic<HSTREAM> InputChan{0};
std::atomic<std::int32_t> LevelMeterValue{0};
std::atomic<std::int32_t> ActiveDevType{-1};
std::atomic<std::int32_t> ActiveDevIdx{-1};
std::uint64_t LastInputTime = 0;
std::unique_ptr<std::shared_mutex> InputTimeLock;

namespace {

// DevType values.
constexpr std::int32_t kDevDirectSound = 0;
constexpr std::int32_t kDevWASAPI = 1;
constexpr std::int32_t kDevASIO = 2;
// SourceType values.
constexpr std::int32_t kSourceDevice = 0;
constexpr std::int32_t kSourceNetwork = 1;

constexpr int kStallTimeoutMs = 2000;
constexpr int kMonitorPeriodMs = 100;
constexpr std::uint64_t kStallQuietMs = 60000;
constexpr int kFirstReinitDelayMs = 50;
constexpr int kRetryReinitDelayMs = 10000;
// The main mixer is read a little ahead of what the input holds, so every read
// drains the input; the limit flag keeps the mixer from padding the rest.
constexpr double kReadLead = 1.05;

constexpr const char* kStallText = "Input device stalled. Attempt to reinit device.";

// ---- Clock ---------------------------------------------------------------------------

class TSystemInputClock final : public TInputClock {
 public:
  std::uint64_t Now() override { return GetTickCount64Ex(); }
  bool Sleep(std::uint32_t ms, std::stop_token stop) override {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    return !woken.wait_for(lock, stop, std::chrono::milliseconds(ms), [] { return false; }) &&
           !stop.stop_requested();
  }
};

std::shared_ptr<TInputClock> SystemClock() {
  static const std::shared_ptr<TInputClock> clock = std::make_shared<TSystemInputClock>();
  return clock;
}

std::shared_ptr<TInputClock> g_clock;              // main thread; null: the system clock
std::atomic<TInputClock*> g_clockForCapture{nullptr};  // what the capture threads stamp with

// The time on the capture and delivery threads.
std::uint64_t CaptureClockNow() {
  TInputClock* clock = g_clockForCapture;
  return clock != nullptr ? clock->Now() : GetTickCount64Ex();
}

std::shared_ptr<TInputClock> CurrentClock() { return g_clock ? g_clock : SystemClock(); }

std::function<bool()> g_reinitAction;  // main thread
TErrorPanelProc g_errorPanel;          // main thread

void ShowErrorPanel(bool visible) {
  if (g_errorPanel) g_errorPanel(visible);
}

void NameThread(std::jthread& thread, const char* name) { pthread_setname_np(thread.native_handle(), name); }

// ---- Set-up errors ------------------------------------------------------------------

class EInputInitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void CheckBassError() {
  const int code = BASS_ErrorGetCode();
  if (code != BASS_OK && code != BASS_ERROR_ALREADY) throw EInputInitError(BassErrorMessage(code));
}

void CheckASIOError() {
  const int code = BASS_ASIO_ErrorGetCode();
  if (code != BASS_OK && code != BASS_ERROR_ALREADY) throw EInputInitError(AsioErrorMessage(code));
}

// ---- Capture devices -----------------------------------------------------------------

// Each device gets its delivery ring before it starts, sized for the blocks
// it will deliver.
void OpenRecordingInput(int devIdx, DWORD mixerFreq) {
  BASS_RecordInit(devIdx);
  CheckBassError();
  BASS_RecordSetDevice(static_cast<DWORD>(devIdx));
  CheckBassError();
  StartInputDelivery(std::size_t{mixerFreq} * 2 * sizeof(std::int16_t));
  BASS_RecordStart(mixerFreq, 2, 0, &RecordInputProc, nullptr);
  CheckBassError();
  InputChan = BASS_StreamCreate(mixerFreq, 2, BASS_STREAM_DECODE, STREAMPROC_PUSH, nullptr);
  CheckBassError();
}

void OpenWASAPIInput(int devIdx, DWORD mixerFreq, bool eventDriven) {
  BASS_WASAPI_DEVICEINFO info;
  BASS_WASAPI_GetDeviceInfo(static_cast<DWORD>(devIdx), &info);
  const bool loopback = (info.flags & BASS_DEVICE_LOOPBACK) != 0;
  // Loopback capture follows the output's own clock; event-driven timing is
  // only for real inputs.
  const DWORD flags = eventDriven && !loopback ? BASS_WASAPI_AUTOFORMAT | BASS_WASAPI_EVENT : BASS_WASAPI_AUTOFORMAT;
  StartInputDelivery(std::size_t{info.mixfreq} * info.mixchans * sizeof(float));
  BASS_WASAPI_Init(devIdx, mixerFreq, 2, flags, 0.1f, 0, &WASAPIInputProc, nullptr);
  CheckBassError();
  BASS_WASAPI_SetDevice(static_cast<DWORD>(devIdx));
  CheckBassError();
  // Auto-format: the blocks come at the device's own rate and channel count.
  InputChan = BASS_StreamCreate(info.mixfreq, info.mixchans, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT,
                                STREAMPROC_PUSH, nullptr);
  CheckBassError();
  BASS_WASAPI_Start();
  CheckBassError();
  if (loopback) {
    // The output whose sound is captured, listed just before its loopback
    // device: held open, never started.
    BASS_WASAPI_Init(devIdx - 1, mixerFreq, 2, BASS_WASAPI_AUTOFORMAT, 0.1f, 0, nullptr, nullptr);
    CheckBassError();
  }
}

void OpenASIOInput(int devIdx, DWORD mixerFreq, int chan0, int chan1) {
  BASS_ASIO_Init(devIdx, 0);
  CheckASIOError();
  BASS_ASIO_SetDevice(static_cast<DWORD>(devIdx));
  BASS_ASIO_Stop();
  BASS_ASIO_SetRate(mixerFreq);
  CheckASIOError();
  const auto first = static_cast<DWORD>(chan0);
  BASS_ASIO_ChannelEnable(TRUE, first, &ASIOInputProc, nullptr);
  CheckASIOError();
  BASS_ASIO_ChannelSetRate(TRUE, first, BASS_ASIO_GetRate());
  CheckASIOError();
  BASS_ASIO_ChannelSetFormat(TRUE, first, BASS_ASIO_FORMAT_FLOAT);
  CheckASIOError();
  DWORD chans = 1;
  // A second channel that cannot be joined leaves a mono input; that is not
  // an error.
  if (chan1 != -1 && chan1 != chan0 && BASS_ASIO_ChannelJoin(TRUE, static_cast<DWORD>(chan1), chan0)) chans = 2;
  BASS_ASIO_ChannelReset(TRUE, chan0, BASS_ASIO_RESET_PAUSE);
  CheckASIOError();
  InputChan = BASS_StreamCreate(static_cast<DWORD>(std::trunc(BASS_ASIO_GetRate())), chans,
                                BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, STREAMPROC_PUSH, nullptr);
  CheckBassError();
  StartInputDelivery(static_cast<std::size_t>(std::trunc(BASS_ASIO_GetRate())) * chans * sizeof(float));
  if (!BASS_ASIO_IsStarted()) {
    BASS_ASIO_Start(0, 0);
    CheckASIOError();
  }
}

void CloseCaptureDevice(std::int32_t devType, std::int32_t devIdx) {
  switch (devType) {
    case kDevDirectSound:
      if (BASS_RecordSetDevice(static_cast<DWORD>(devIdx))) BASS_RecordFree();
      break;
    case kDevWASAPI:
      // The device and, for a loopback source, the output it captures.
      for (const std::int32_t idx : {devIdx, devIdx - 1}) {
        if (BASS_WASAPI_SetDevice(static_cast<DWORD>(idx))) {
          BASS_WASAPI_Stop(FALSE);
          BASS_WASAPI_Free();
        }
      }
      break;
    case kDevASIO:
      if (BASS_ASIO_SetDevice(static_cast<DWORD>(devIdx))) {
        BASS_ASIO_Stop();
        BASS_ASIO_Free();
      }
      break;
    default:
      break;
  }
}

void BuildInput(const TPelmorIni& ini, std::int32_t devIdx, bool recreateMixer) {
  const auto mixerFreq = static_cast<DWORD>(ini.MixerFreq);
  BASS_Init(0, mixerFreq, 0, nullptr, nullptr);
  BASS_SetDevice(0);

  if (recreateMixer || MixerChan == 0) {
    const DWORD flags = BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT | (ini.ProduceSilence ? BASS_MIXER_NONSTOP : 0);
    MixerChan = BASS_Mixer_StreamCreate(mixerFreq, 2, flags);
    CheckBassError();
    BASS_ChannelSetDSP(MixerChan, &LevelMeterDSP, nullptr, -1000);
  }

  bool capturing = false;
  if (ini.SourceType == kSourceDevice && devIdx < 0 &&
      (ini.DevType == kDevDirectSound || ini.DevType == kDevWASAPI || ini.DevType == kDevASIO)) {
    // The stored device is not there. The libraries would take -1 for "the
    // default device" and open a device nobody recorded, so nothing could
    // close it again: report it as the wrong device instead.
    throw EInputInitError(ini.DevType == kDevASIO ? AsioErrorMessage(BASS_ERROR_DEVICE)
                                                  : BassErrorMessage(BASS_ERROR_DEVICE));
  }
  if (ini.SourceType == kSourceDevice) {
    switch (ini.DevType) {
      case kDevDirectSound:
        OpenRecordingInput(devIdx, mixerFreq);
        capturing = true;
        break;
      case kDevWASAPI:
        OpenWASAPIInput(devIdx, mixerFreq, ini.EventDrivenWASAPI);
        capturing = true;
        break;
      case kDevASIO:
        OpenASIOInput(devIdx, mixerFreq, ini.AsioChan0, ini.AsioChan1);
        capturing = true;
        break;
      default:
        break;  // no input stream: the add below fails and is reported
    }
  } else if (ini.SourceType == kSourceNetwork) {
    // The relay of a network stream is not part of this program yet: no input
    // stream is made, so the add below fails and is reported like any source
    // that cannot be opened.
  }
  // Every capture family is watched: a device that delivered and then stays
  // silent (unplugged, its server gone) is opened again once it is back.
  if (capturing) StartInputMonitor(kStallTimeoutMs);

  BASS_Mixer_StreamAddChannel(MixerChan, InputChan, BASS_MIXER_CHAN_LIMIT);
  CheckBassError();
}

// ---- Reading the main mixer -----------------------------------------------------------

// The largest read handed to the mixer at once (whole stereo float frames).
constexpr std::size_t kMaxReadBytes = 1 << 20;

// Each capture thread reads into a buffer of its own that only grows, so the
// steady state allocates nothing.
std::byte* ReadBuffer(std::size_t bytes) {
  thread_local std::vector<std::byte> buffer;
  if (buffer.size() < bytes) buffer.resize(std::max<std::size_t>(bytes, 64 * 1024));
  return buffer.data();
}

void DrainMixer(HSTREAM mixer, QWORD bytes) {
  while (bytes > 0) {
    const auto chunk = static_cast<DWORD>(std::min<QWORD>(bytes, kMaxReadBytes));
    const DWORD got = BASS_ChannelGetData(mixer, ReadBuffer(chunk), chunk);
    if (got == 0 || got == 0xFFFFFFFF) return;
    bytes -= std::min<QWORD>(bytes, got);
    if (got < chunk) return;  // the input held no more
  }
}

// ---- Delivery ------------------------------------------------------------------------------

// The ring holds this much audio, and a quarter more for the block headers
// and the end of the memory that a block too long for it leaves unused.
constexpr std::size_t kRingSeconds = 5;
constexpr std::size_t kRingHeadroomBytes = 64 * 1024;
// The delivery thread's mixer read buffer is made at its start, so even its
// first block takes no allocation.
constexpr std::size_t kReadBufferBytes = 64 * 1024;

// What the capture callbacks did: written by them with relaxed atomics only.
std::atomic<std::uint64_t> g_capturedBlocks{0};
std::atomic<std::uint64_t> g_longestCallbackNs{0};
std::atomic<std::uint64_t> g_overrunBlocks{0};
std::atomic<std::uint64_t> g_overrunEpisodes{0};

// An overrun the delivery does not catch up with is logged after this long.
constexpr std::uint64_t kLastingOverrunMs = 10000;

// The callbacks' latest time stamp, 0 once the stall monitor has taken it.
std::atomic<std::uint64_t> g_capturedAt{0};

std::string OverrunText(std::uint64_t blocks) {
  return "Input buffer overrun: " + std::to_string(blocks) + (blocks == 1 ? " block" : " blocks") +
         " of audio dropped.";
}

// The ring between a capture device's callbacks and the thread that feeds
// the main mixer from it.
class TInputDelivery {
 public:
  explicit TInputDelivery(std::size_t ringBytes) : FRing(ringBytes) {
    FThread = std::jthread([this](std::stop_token stop) { Execute(stop); });
    NameThread(FThread, "InputDelivery");
  }
  ~TInputDelivery() {
    FThread.request_stop();
    FWake.Set();
    FThread.join();
  }
  TInputDelivery(const TInputDelivery&) = delete;
  TInputDelivery& operator=(const TInputDelivery&) = delete;

  // The capture thread: never waits, never allocates.
  void Push(const void* block, DWORD length) noexcept {
    if (FRing.Push(block, length)) {
      FWake.Set();
      return;
    }
    g_overrunBlocks.fetch_add(1, std::memory_order_relaxed);
    FEpisodeDrops.fetch_add(1, std::memory_order_relaxed);
    if (!FInOverrun.exchange(true, std::memory_order_acq_rel)) {
      g_overrunEpisodes.fetch_add(1, std::memory_order_relaxed);
    }
    FWake.Set();  // the delivery may be behind rather than held up
  }

 private:
  void Execute(const std::stop_token& stop) {
    ReadBuffer(kReadBufferBytes);
    while (!stop.stop_requested()) {
      FWake.Wait();
      TBlockRing::TBlock block;
      while (!stop.stop_requested() && FRing.Front(block)) {
        FeedInput(block.data, static_cast<DWORD>(block.size));
        FRing.Pop();
        ReportLastingOverrun();
      }
      if (FRing.Empty()) ReportFinishedOverrun();
    }
  }

  // A delivery slower than real time (DSPs that cannot keep up) never
  // catches up: its overrun is logged, once, when it has lasted a while.
  void ReportLastingOverrun() {
    if (FOverrunReported || !FInOverrun.load(std::memory_order_acquire)) return;
    const std::uint64_t now = CaptureClockNow();
    if (FOverrunSeenAt == 0) {
      FOverrunSeenAt = now;
      return;
    }
    if (now - FOverrunSeenAt < kLastingOverrunMs) return;
    ReportError(OverrunText(FEpisodeDrops.load(std::memory_order_acquire)));
    FOverrunReported = true;
  }

  // The delivery has caught up: an overrun that happened meanwhile is over,
  // and is logged now unless it was while it lasted.
  void ReportFinishedOverrun() {
    if (!FInOverrun.exchange(false, std::memory_order_acq_rel)) return;
    const std::uint64_t dropped = FEpisodeDrops.exchange(0, std::memory_order_acq_rel);
    const bool reported = std::exchange(FOverrunReported, false);
    FOverrunSeenAt = 0;
    if (dropped > 0 && !reported) ReportError(OverrunText(dropped));
  }

  TBlockRing FRing;
  platform::os::AutoResetEvent FWake;
  std::atomic<bool> FInOverrun{false};          // set by the capture thread, cleared by the delivery
  std::atomic<std::uint64_t> FEpisodeDrops{0};  // blocks dropped since the last report
  std::uint64_t FOverrunSeenAt = 0;             // delivery only: when it first saw the episode
  bool FOverrunReported = false;                // delivery only: the episode has its line
  std::jthread FThread;                         // last: starts once everything above exists
};

std::unique_ptr<TInputDelivery> g_delivery;               // main thread
std::atomic<TInputDelivery*> g_captureTarget{nullptr};  // what the callbacks push into
// Callbacks between taking g_captureTarget and being done with it: a delivery
// is freed only once none is left, even should a device outlive its close.
std::atomic<int> g_callbacksInside{0};

void NoteCallbackRun(std::chrono::steady_clock::duration run) noexcept {
  const auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(run).count());
  std::uint64_t longest = g_longestCallbackNs.load(std::memory_order_relaxed);
  while (ns > longest && !g_longestCallbackNs.compare_exchange_weak(longest, ns, std::memory_order_relaxed)) {
  }
}

// The whole work of a capture callback.
void TakeCapturedBlock(const void* buffer, DWORD length) noexcept {
  const auto started = std::chrono::steady_clock::now();
  g_capturedBlocks.fetch_add(1, std::memory_order_relaxed);
  StampInputTime();
  g_callbacksInside.fetch_add(1);
  if (TInputDelivery* delivery = g_captureTarget.load(); delivery != nullptr) delivery->Push(buffer, length);
  g_callbacksInside.fetch_sub(1, std::memory_order_release);
  NoteCallbackRun(std::chrono::steady_clock::now() - started);
}

// ---- Stall monitor and re-init threads --------------------------------------------------

void StartReinitThreadOn(int delay, std::shared_ptr<TInputClock> clock);

class TReinitThread {
 public:
  TReinitThread(int delay, std::shared_ptr<TInputClock> clock) : FDelay(delay), FClock(std::move(clock)) {
    FThread = std::jthread([this](std::stop_token stop) { Execute(stop); });
    NameThread(FThread, "InputReinit");
  }
  bool Finished() const { return FFinished; }
  std::jthread& Thread() { return FThread; }

 private:
  void Execute(std::stop_token stop) {
    if (FClock->Sleep(static_cast<std::uint32_t>(FDelay), stop)) {
      platform::os::RunInMainThread([this, stop] { DoReinit(stop); });
    }
    FFinished = true;
  }
  // Main thread.
  void DoReinit(const std::stop_token& stop) {
    if (stop.stop_requested()) return;  // ended while waiting for the main thread
    const bool opened = g_reinitAction ? g_reinitAction() : InitInputSource(false);
    if (!opened && !stop.stop_requested()) StartReinitThreadOn(kRetryReinitDelayMs, FClock);
  }

  const int FDelay;
  const std::shared_ptr<TInputClock> FClock;
  std::atomic<bool> FFinished{false};
  std::jthread FThread;  // last
};

struct TReinitThreads {
  std::mutex lock;
  std::vector<std::unique_ptr<TReinitThread>> threads;
};

TReinitThreads& ReinitThreads() {
  static TReinitThreads threads;
  return threads;
}

std::unique_ptr<TInputMonitorThrd> InputMonitor;  // main thread

// Any thread: the monitor starts the first re-init, each failed re-init the
// next, all on the monitor's clock.
void StartReinitThreadOn(int delay, std::shared_ptr<TInputClock> clock) {
  auto& registry = ReinitThreads();
  std::lock_guard lock(registry.lock);
  // Threads that have ended are only joined here, so nothing ever joins
  // itself.
  std::erase_if(registry.threads, [](const std::unique_ptr<TReinitThread>& thread) { return thread->Finished(); });
  registry.threads.push_back(std::make_unique<TReinitThread>(delay, std::move(clock)));
}

}  // namespace

// ---- Texts ------------------------------------------------------------------------------

std::string BassErrorMessage(int code) {
  return GetBassErrorText(code, true) + " (code=" + std::to_string(code) + "). Please check settings.";
}

std::string AsioErrorMessage(int code) {
  return GetBassErrorText(code, true) + " (code=" + std::to_string(code) + ")";
}

void SetInputErrorPanel(TErrorPanelProc proc) { g_errorPanel = std::move(proc); }

// ---- The input ----------------------------------------------------------------------------

namespace {

bool ReportInitFailure(const std::string& text) {
  ReportError("Device init error: " + text);
  ShowErrorPanel(true);
  return false;
}

}  // namespace

bool InitInputSource(bool recreateMixer) {
  ShowErrorPanel(false);
  FreeInputSource(recreateMixer);
  // Before the settings are read there is nothing to open.
  if (!PelmorIni) return ReportInitFailure(BassErrorMessage(BASS_ERROR_INIT));
  const TPelmorIni& ini = *PelmorIni;
  ActiveDevType = ini.DevType;
  ActiveDevIdx = -1;
  // Whatever fails while the input is built (a device look-up, a library, the
  // memory for the ring, a thread) is reported the same way: an exception
  // must never leave the main thread's call (a re-init runs it from a queued
  // call).
  try {
    const std::int32_t devIdx = ini.DevIdx();
    ActiveDevIdx = devIdx;
    BuildInput(ini, devIdx, recreateMixer);
  } catch (const std::exception& error) {
    return ReportInitFailure(error.what());
  } catch (...) {
    return ReportInitFailure("unknown error");
  }
  return true;
}

void FreeInputSource(bool freeMixer) {
  StopInputMonitor();
  const std::int32_t devType = ActiveDevType;
  const std::int32_t devIdx = ActiveDevIdx;
  // The device first: once it is closed no capture callback runs, so the
  // ring it fed and then the streams can go.
  if (devType != -1 && devIdx != -1) CloseCaptureDevice(devType, devIdx);
  StopInputDelivery();
  if (const HSTREAM input = InputChan.exchange(0); input != 0) BASS_StreamFree(input);
  if (freeMixer) {
    if (const HSTREAM mixer = MixerChan.exchange(0); mixer != 0) BASS_StreamFree(mixer);
  }
  LevelMeterValue = 0;
}

void ReleaseAudioDevices() {
  // Nothing may open a device again once they are being closed for good.
  StopInputMonitor();
  StopReinitThreads();
  BASS_WASAPI_Free();
  // The device the latest set-up opened, not a fresh look-up of the settings:
  // that may name another device by now (the default loopback device follows
  // the default output), and a device left open would keep calling back into
  // the streams freed below.
  const std::int32_t devType = ActiveDevType;
  const std::int32_t devIdx = ActiveDevIdx;
  if (devIdx != -1) {
    if (devType == kDevDirectSound) {
      if (BASS_RecordSetDevice(static_cast<DWORD>(devIdx))) BASS_RecordFree();
    } else if (devType == kDevWASAPI) {
      for (const std::int32_t idx : {devIdx, devIdx - 1}) {
        if (BASS_WASAPI_SetDevice(static_cast<DWORD>(idx))) BASS_WASAPI_Free();
      }
    }
  }
  BASS_ASIO_Stop();
  BASS_ASIO_Free();
  // The current ASIO device may have been another one (opened by a listing of
  // its channels); then the capturing one is still open.
  if (devType == kDevASIO && devIdx != -1 && BASS_ASIO_SetDevice(static_cast<DWORD>(devIdx))) {
    BASS_ASIO_Stop();
    BASS_ASIO_Free();
  }
  StopInputDelivery();
  BASS_SetDevice(0);
  BASS_Stop();
  BASS_Free();  // the main mixer and the input go with the device
  BASS_RecordFree();
  InputChan = 0;
  MixerChan = 0;
  LevelMeterValue = 0;
}

bool FeedInput(const void* buffer, DWORD length) {
  const HSTREAM input = InputChan;
  const HSTREAM mixer = MixerChan;
  if (input == 0 || mixer == 0) return true;
  BASS_StreamPutData(input, buffer, length);
  const DWORD queued = BASS_StreamPutData(input, nullptr, 0);
  if (queued == 0xFFFFFFFF) return true;  // the input is gone: an error, not a byte count
  const double seconds = BASS_ChannelBytes2Seconds(input, queued) * kReadLead;
  if (!(seconds >= 0)) return true;
  const QWORD bytes = BASS_ChannelSeconds2Bytes(mixer, seconds);
  if (bytes == static_cast<QWORD>(-1)) return true;
  DrainMixer(mixer, bytes);
  return true;
}

BOOL RecordInputProc(HRECORD, const void* buffer, DWORD length, void*) {
  TakeCapturedBlock(buffer, length);
  return TRUE;
}

DWORD WASAPIInputProc(void* buffer, DWORD length, void*) {
  TakeCapturedBlock(buffer, length);
  return 1;
}

DWORD ASIOInputProc(BOOL, DWORD, void* buffer, DWORD length, void*) {
  TakeCapturedBlock(buffer, length);
  return 1;
}

std::size_t InputRingBytes(std::size_t bytesPerSecond) {
  return bytesPerSecond * kRingSeconds + bytesPerSecond * kRingSeconds / 4 + kRingHeadroomBytes;
}

void StartInputDelivery(std::size_t bytesPerSecond) {
  StopInputDelivery();
  g_delivery = std::make_unique<TInputDelivery>(InputRingBytes(bytesPerSecond));
  g_captureTarget.store(g_delivery.get());
}

void StopInputDelivery() {
  // Either a callback counted itself in before this store and is waited for,
  // or it finds no target.
  g_captureTarget.store(nullptr);
  while (g_callbacksInside.load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
  g_delivery.reset();
}

TInputCaptureStats GetInputCaptureStats() {
  return {g_capturedBlocks.load(), g_longestCallbackNs.load(), g_overrunBlocks.load(), g_overrunEpisodes.load()};
}

void ResetInputCaptureStats() {
  g_capturedBlocks = 0;
  g_longestCallbackNs = 0;
  g_overrunBlocks = 0;
  g_overrunEpisodes = 0;
}

std::int32_t PackLevelMeterValue(float left, float right) {
  // Clamped to full scale before packing: an overload must read as full, never
  // wrap round to a low value or borrow from the other channel.
  const auto to16 = [](float peak) -> std::int32_t {
    if (!(peak > 0)) return 0;
    const double scaled = static_cast<double>(peak) * 32768.0;
    return scaled >= 32767.0 ? 32767 : static_cast<std::int32_t>(scaled);
  };
  return to16(right) * 65536 + to16(left);
}

void LevelMeterDSP(HDSP, DWORD, void* buffer, DWORD length, void*) {
  const std::size_t count = length / sizeof(float);
  if (count == 0 || buffer == nullptr) return;
  const auto* samples = static_cast<const float*>(buffer);
  float peaks[2] = {0, 0};
  for (std::size_t i = 0; i < count; ++i) {
    const float value = std::fabs(samples[i]);
    float& peak = peaks[i & 1];
    if (value > peak) peak = value;
  }
  LevelMeterValue.store(PackLevelMeterValue(peaks[0], peaks[1]), std::memory_order_relaxed);
}

// ---- Stall monitor ----------------------------------------------------------------------------

void SetInputClock(std::shared_ptr<TInputClock> clock) {
  g_clock = std::move(clock);
  g_clockForCapture = g_clock.get();
}

void SetInputReinitAction(std::function<bool()> action) { g_reinitAction = std::move(action); }

void StampInputTime() {
  const std::uint64_t now = CaptureClockNow();
  g_capturedAt.store(std::max<std::uint64_t>(now, 1), std::memory_order_release);  // 0 means "taken"
}

TInputMonitorThrd::TInputMonitorThrd(int timeout) : FTimeout(timeout), FClock(CurrentClock()) {
  FThread = std::jthread([this](std::stop_token stop) { Execute(stop); });
  NameThread(FThread, "InputMonitor");
}

TInputMonitorThrd::~TInputMonitorThrd() {
  FThread.request_stop();
  if (FThread.joinable()) FThread.join();
}

void TInputMonitorThrd::Execute(std::stop_token stop) {
  std::shared_mutex* lock = InputTimeLock.get();
  if (lock == nullptr) return;
  while (!stop.stop_requested()) {
    std::uint64_t last = 0;
    // A new stamp replaces the last time whatever it holds: data that comes
    // back during the quiet minute after a report ends that minute.
    if (const std::uint64_t fresh = g_capturedAt.exchange(0, std::memory_order_acq_rel); fresh != 0) {
      std::unique_lock writing(*lock);
      LastInputTime = last = fresh;
    } else {
      std::shared_lock reading(*lock);
      last = LastInputTime;
    }
    const std::uint64_t now = FClock->Now();
    if (last > 0 && now > last && now - last > static_cast<std::uint64_t>(FTimeout) && !stop.stop_requested()) {
      ReportError(kStallText);
      {
        std::unique_lock writing(*lock);
        LastInputTime = FClock->Now() + kStallQuietMs;
      }
      StartReinitThreadOn(kFirstReinitDelayMs, FClock);
    }
    FClock->Sleep(kMonitorPeriodMs, stop);
  }
}

void StartInputMonitor(int timeout) {
  StopInputMonitor();
  InputMonitor = std::make_unique<TInputMonitorThrd>(timeout);
}

void StopInputMonitor() { InputMonitor.reset(); }

void StartReinitThread(int delay) { StartReinitThreadOn(delay, CurrentClock()); }

void StopReinitThreads() {
  auto& registry = ReinitThreads();
  for (;;) {
    std::vector<std::unique_ptr<TReinitThread>> ending;
    {
      std::lock_guard lock(registry.lock);
      ending.swap(registry.threads);
    }
    if (ending.empty()) return;
    for (auto& thread : ending) thread->Thread().request_stop();
    // A thread may be waiting for the main thread: serve it while joining.
    for (auto& thread : ending) platform::os::JoinServingMainThread(thread->Thread());
  }
}

int PendingReinitThreads() {
  auto& registry = ReinitThreads();
  std::lock_guard lock(registry.lock);
  return static_cast<int>(std::count_if(registry.threads.begin(), registry.threads.end(),
                                        [](const std::unique_ptr<TReinitThread>& t) { return !t->Finished(); }));
}

// ---- Module start and end ----------------------------------------------------------------------

void JivAudioEngineInitialize() {
  InputTimeLock = std::make_unique<std::shared_mutex>();
  LastInputTime = 0;
  g_capturedAt = 0;
  ResetInputCaptureStats();
  SetDeviceLookups({
      [](const std::string& id, const std::string& name) { return FindRecordDevice(id, name); },
      [](const std::string& id, const std::string& name) { return FindWASAPIDevice(id, name, true); },
      [](const std::string& id, const std::string& name) { return FindASIODevice(id, name); },
  });
}

void JivAudioEngineFinalize() {
  StopInputMonitor();
  StopReinitThreads();
  StopInputDelivery();
  SetDeviceLookups({});
  InputTimeLock.reset();
}
