#pragma once
// The program's live audio input and its main mixer.
//
// The no-sound device hosts a float decoding mixer (MixerChan) at MixerFreq.
// The capture device named by the settings (recording, WASAPI input or
// loopback, ASIO channels) fills a push stream (InputChan) that sits in the
// main mixer with the limit flag. Nothing plays the mixer: after every
// captured block 1.05 times the queued duration is read out of it, and every
// DSP on the mixer (DSP chain 49, broadcast 0, level meter -1000) runs inside
// that read.
//
// The capture callbacks never wait: a device's callback (JACK's process
// thread among them) only copies its block into a ring made before the device
// starts and wakes the input's delivery thread, which queues the block in the
// input stream and reads the mixer. Whatever holds up the DSPs (the broadcast
// DSP waits for the output lock) holds up that thread, never the device. A
// ring that fills up (at least 5 s of audio) drops whole blocks; each such
// overrun is counted and logged once, by the delivery thread once it has
// caught up, or after 10 s when it cannot catch up.
//
// A stall monitor re-initialises a capture device that delivered data once
// and then went silent for more than 2 s, and retries every 10 s while the
// device stays away. It watches the device's callbacks, not the delivery.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/audio/bass_capture.h"
#include "platform/audio/bass_defs.h"

// ---- Module state ----------------------------------------------------------------

// The main mixer; 0 while there is none. Written on the main thread only.
extern std::atomic<HSTREAM> MixerChan;
// The input stream: a push stream filled by the capture callback, or the input
// mixer of a network source; 0 while there is none.
extern std::atomic<HSTREAM> InputChan;
// Peak levels of the last block through the main mixer: left in the low 16
// bits, right in the high 16 bits, each 0..32767 (full scale 32767 and above
// shows as 32767). 0 after the input is freed.
extern std::atomic<std::int32_t> LevelMeterValue;
// The capture driver and device index recorded by the latest InitInputSource
// (-1 before the first).
extern std::atomic<std::int32_t> ActiveDevType;
extern std::atomic<std::int32_t> ActiveDevIdx;

// Tick of the last capture callback (0: none yet), guarded by InputTimeLock.
// The callbacks take no lock: the stall monitor copies their latest stamp in
// here before each look.
extern std::uint64_t LastInputTime;
// The last-capture-time synchroniser, from module start to module end.
extern std::unique_ptr<std::shared_mutex> InputTimeLock;

// ---- The input ---------------------------------------------------------------------

// InitInputSource, FreeInputSource and ReleaseAudioDevices end the delivery
// thread of the input they replace and wait for it, and that thread may be
// waiting for the output lock (in the broadcast DSP): never call them with the
// output lock held.

// Main thread. Builds the input from the current settings: with
// `recreateMixer` a new main mixer as well, else the main mixer and everything
// set on it stay and only the device and the input stream are replaced.
// False after a failure of any kind has been logged ("Device init error: "
// and its text) and the error panel shown.
bool InitInputSource(bool recreateMixer);

// Main thread. Stops the stall monitor, closes the recorded capture device,
// ends the delivery thread, frees the input stream and, with `freeMixer`, the
// main mixer.
void FreeInputSource(bool freeMixer);

// Main thread, at exit: stops the stall monitor and any pending re-init,
// closes the capture device the latest InitInputSource opened, ends the
// delivery thread and frees the audio library's no-sound device with every
// stream still on it.
void ReleaseAudioDevices();

// The common body of the delivery, on the delivery thread: queues the block in
// the input stream, then reads 1.05 times the queued duration out of the main
// mixer (whose DSPs run inside the read) and discards it. Always true.
bool FeedInput(const void* buffer, DWORD length);

// The capture callbacks handed to the audio library: each stamps the time,
// copies its block into the delivery ring (or drops it when the ring is full)
// and returns at once.
BOOL RecordInputProc(HRECORD handle, const void* buffer, DWORD length, void* user);
DWORD WASAPIInputProc(void* buffer, DWORD length, void* user);
DWORD ASIOInputProc(BOOL input, DWORD channel, void* buffer, DWORD length, void* user);

// ---- Delivery ------------------------------------------------------------------------

// Main thread, with no capture device running. Makes the ring for blocks of
// `bytesPerSecond` (at least 5 s of them) and starts the delivery thread
// ("InputDelivery") that hands each block to FeedInput. Replaces an earlier
// delivery. The set-up calls it before it starts a device; tests call it to
// play a device by calling the capture callbacks themselves.
void StartInputDelivery(std::size_t bytesPerSecond);
// Main thread, once no capture callback can run any more: ends the delivery
// thread (blocks still in the ring are dropped) and frees the ring.
void StopInputDelivery();
// The bytes of a ring made for `bytesPerSecond`.
std::size_t InputRingBytes(std::size_t bytesPerSecond);

// What the capture callbacks did since module start or the last reset, for
// tests and diagnostics.
struct TInputCaptureStats {
  std::uint64_t blocks = 0;            // blocks the callbacks were given
  std::uint64_t longestCallbackNs = 0;  // the longest run of one callback
  std::uint64_t overrunBlocks = 0;      // blocks dropped because the ring was full
  std::uint64_t overrunEpisodes = 0;    // runs of such drops, each logged once
};
TInputCaptureStats GetInputCaptureStats();
void ResetInputCaptureStats();

// DSP on the main mixer (priority -1000): stores the block's peaks in
// LevelMeterValue; the audio is not changed.
void LevelMeterDSP(HDSP handle, DWORD channel, void* buffer, DWORD length, void* user);

// The packed meter value of the peaks `left` and `right` (absolute values).
std::int32_t PackLevelMeterValue(float left, float right);

// The texts of a failed set-up step: "<text> (code=<n>). Please check
// settings." for the audio library, "<text> (code=<n>)" for its ASIO part.
std::string BassErrorMessage(int code);
std::string AsioErrorMessage(int code);

// ---- Error panel ----------------------------------------------------------------

// Shows (true) or hides the main window's error panel. The main window
// installs it; until then nothing is shown. Main thread.
using TErrorPanelProc = std::function<void(bool visible)>;
void SetInputErrorPanel(TErrorPanelProc proc);

// ---- Stall monitor ------------------------------------------------------------------

// The time source of the capture time stamps, the stall monitor and its
// re-init threads: a 64-bit millisecond tick and a sleep that ends early when
// a stop is requested.
class TInputClock {
 public:
  virtual ~TInputClock() = default;
  virtual std::uint64_t Now() = 0;
  // Sleeps `ms` milliseconds of this clock; false when `stop` was requested
  // before they passed.
  virtual bool Sleep(std::uint32_t ms, std::stop_token stop) = 0;
};

// Replaces the clock (null: the system tick, GetTickCount64Ex). Only while no
// capture device and no monitor run.
void SetInputClock(std::shared_ptr<TInputClock> clock);
// Replaces what a re-init does (empty: InitInputSource(false)); it runs on the
// main thread and returns whether the input opened.
void SetInputReinitAction(std::function<bool()> action);

// Records "data arrived now" for the stall monitor, which copies it into
// LastInputTime at its next look (the capture callbacks call it; it takes no
// lock).
void StampInputTime();

// Every 100 ms copies the capture callbacks' latest stamp (when there is a new
// one) into LastInputTime and looks at it. When data arrived once and then nothing
// for more than `timeout` ms, reports "Input device stalled. Attempt to reinit
// device.", moves LastInputTime a minute ahead and starts a re-init thread
// (50 ms). Ends and joins when destroyed.
class TInputMonitorThrd {
 public:
  explicit TInputMonitorThrd(int timeout);
  ~TInputMonitorThrd();
  TInputMonitorThrd(const TInputMonitorThrd&) = delete;
  TInputMonitorThrd& operator=(const TInputMonitorThrd&) = delete;

 private:
  void Execute(std::stop_token stop);

  const int FTimeout;
  std::shared_ptr<TInputClock> FClock;
  std::jthread FThread;  // last: starts once everything above exists
};

// Starts a new monitor (stopping an earlier one) / stops the running one.
// Main thread.
void StartInputMonitor(int timeout);
void StopInputMonitor();

// Waits `delay` ms, then runs the re-init on the main thread and waits for
// it; when that fails, starts another re-init thread with 10000 ms. The
// module keeps the threads and ends them at ReleaseAudioDevices and module end.
void StartReinitThread(int delay);
// Ends every pending re-init thread (main thread): a re-init not yet begun
// never runs.
void StopReinitThreads();
// Re-init threads that are still waiting or running (for tests).
int PendingReinitThreads();

// ---- Module start and end ----------------------------------------------------------

// Creates InputTimeLock and installs the capture device look-ups that
// TPelmorIni::DevIdx uses.
void JivAudioEngineInitialize();
// Stops the monitor, the re-init threads and the delivery, frees InputTimeLock.
void JivAudioEngineFinalize();
