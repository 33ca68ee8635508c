#pragma once
// The stream output engine: turns each enabled output into a running stream
// (output mixer, push stream, encoder program, connection thread, feed thread),
// moves the processed source audio into every running output, and restarts
// outputs whose encoder or server connection ended.
//
// Threads: StartOutput, StopOutput, the reconnect timers and the output-event
// handler run on the main thread. The connection thread (TBroadcastInitThrd),
// the feed threads (TBroadcastFeedEncoderThrd), the broadcast DSP (on the
// thread that reads the source channel), the encoder notification and the
// built-in server's client callback (on the audio library's threads) touch an
// output's run-time fields only under the output lock
// (TBroadcastSettings::EnterCS / LeaveCS).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/broadcast/feed_thread.h"
#include "core/broadcast/init_thread.h"
#include "core/model/BaseType.h"
#include "platform/audio/bass_defs.h"
#include "platform/audio/bass_enc.h"
#include "platform/os/message_window.h"
#include "platform/os/timer.h"

// Receives every message of the engine (the program passes ReportError).
using TLogTextProc = std::function<void(const std::string& text)>;
// Whether an output also takes the second source channel (the program passes none).
using TSecondSourceQuery = std::function<bool(const TBroadcastOutput& output)>;

// Posted by the connection thread to the output-event window. Word parameter:
// the start token of the output start that posts it (resolve it with
// OutputEventTarget: the list position may have changed meanwhile, and an
// event of an earlier start must not act on a newer one). Long parameter: 0
// connected, 1 failed.
inline constexpr std::uint32_t MsgOutputEvent = 0x8083;

// ---------------------------------------------------------------------------
// Module start and end, from the program's ordered module list: the start
// creates the reconnect-timer table, the end cancels every reconnect timer,
// waits for the engine's threads and frees the table.
void BroadcastMainInitialize();
void BroadcastMainFinalize();

// For tests and tools without the program's module list.
class TBroadcastMainModule {
 public:
  TBroadcastMainModule() { BroadcastMainInitialize(); }
  ~TBroadcastMainModule() { BroadcastMainFinalize(); }
  TBroadcastMainModule(const TBroadcastMainModule&) = delete;
  TBroadcastMainModule& operator=(const TBroadcastMainModule&) = delete;
};

// ---------------------------------------------------------------------------
// Set-up, start and stop

// Stores the engine state: the settings whose outputs are served (not owned),
// the log procedure, the program folder (encoders are taken from its
// "Plugins/"; with a trailing "/"), the data folder (built-in server client
// log), the second-source query and the output-event window. Must run before
// any other operation of the engine.
void InitBroadcast(TBroadcastSettings* settings, TLogTextProc logProc, std::string programFolder,
                   std::string dataFolder, TSecondSourceQuery secondSourceQuery,
                   platform::os::WindowHandle outputEventWnd);

// Main thread. (Re)starts output `index` of BOutputs: stops it, then, when it
// is enabled, builds its mixer and push stream, starts its encoder paused and
// its connection thread. A failed encoder start is logged, kept in
// ConnectError and retried after ReconnectMS.
void StartOutput(std::int32_t index);
// Main thread; may be called with the output lock held. Stops the output's
// encoder (without a reconnect), frees its mixer and push stream and ends its
// feed thread. Nothing for an index outside the collection.
void StopOutput(std::int32_t index);

// Hands a new title to the title updater (broadcast_title.h): starts it with
// the engine's settings and log procedure when it is not running, and wakes
// it. The titles travel in each output's NewTitle, which the caller sets
// beforehand under the output lock; `title` is not used further.
void SetBroadcastTitle(const std::string& title);

bool NeedSecondSource(const TBroadcastOutput& output);
// Under the caller's lock: (re)makes the output's push stream in the source
// channel's format and adds it to the output mixer.
void CreateOutputFeed(std::int32_t index);

// The rate in kHz with one decimal and "." whatever the locale: 44100 -> "44.1".
std::string FormatKHz(std::int32_t hz);
// Gives the encoder's program the program's own scheduling priority.
void CopyPriorityClass(HENCODE encoder);
// The data callback of a statistics-only output's encoder: ignores its data.
void NullEncoderProc(HENCODE handle, DWORD channel, const void* buffer, DWORD length, void* user);

// The encoder command line and content type of an output (both empty / the
// defaults when the format has no command line): the built-in formats run a
// program from `programFolder` + "Plugins/", a custom encoder its own line
// with "{Bitrate}", "{Channels}", "{SampleRate}" and "{KSampleRate}" filled in.
struct TEncoderCommand {
  std::string CommandLine;
  std::string ContentType = "audio/unknown";
};
TEncoderCommand BuildEncoderCommand(const TBroadcastOutput& output, const TBroadcastSettings& settings,
                                    const std::string& programFolder);
// Channel count of the output's mixer.
std::int32_t OutputMixerChannels(const TBroadcastOutput& output);

// ---------------------------------------------------------------------------
// Connection thread and built-in server

// TBroadcastInitThrd: core/broadcast/init_thread.h.

// Buffer (and burst) size in bytes of a built-in server: two units of the
// bit rate's worth of `bufferMs` in KiB (FLAC counts as 1400 kbit/s).
DWORD InternalServerBufferBytes(std::int32_t format, std::int32_t bitrate, std::int32_t bufferMs);

// The built-in server's client callback (the audio library's server thread):
// counts listeners and admits a new one while the count stays within the
// address's listener limit (its third ":" field; 0, missing or not a number:
// no limit; below 0: nobody is admitted).
BOOL InternalServerClientProc(HENCODE handle, BOOL connect, const char* client, char* headers, void* user);

// The built-in server's client log, DataFolder + "Log/internalserver.txt".
class TIntServerLog {
 public:
  static void Log(const std::string& text);
};

// ---------------------------------------------------------------------------
// Feed, notification and reconnects

// Puts the broadcast DSP on the source channel at priority 0 (moving it when
// it sits on another channel) and remembers the second channel.
void AttachBroadcastSource(HSTREAM source, HSTREAM second);
void DetachBroadcastSource();
// The broadcast DSP: copies each block into the push stream of every running
// output and wakes that output's feed thread. Leaves the block unchanged.
void BroadcastDSPProc(HDSP handle, DWORD channel, void* buffer, DWORD length, void* user);

// TBroadcastFeedEncoderThrd: core/broadcast/feed_thread.h.

// Caller holds the output lock: tells the output's feed thread to end and
// clears ReaderThrd.
void StopFeedThread(std::int32_t index);
// Index of the output whose EncNotifyObj this is, or -1. Takes the lock.
std::int32_t FindOutputByNotifyData(const TEncoderNotifyData* data);
// The encoder notification (the audio library's thread); also called
// directly with status 0 by a failed connection.
void EncoderNotify(HENCODE handle, DWORD status, void* user);

// Main thread: restarts the output with this ID after `delayMs` (replacing a
// pending restart of it); CancelReconnect(-1) cancels all.
void ScheduleReconnect(std::int32_t delayMs, std::int32_t id);
void CancelReconnect(std::int32_t id);
void ReconnectTimerProc(platform::os::TimerId timer);
// Main thread: the number of reconnects pending (for the status and tests).
std::size_t PendingReconnects();

// ---------------------------------------------------------------------------
// The report window's side of MsgOutputEvent

// Main thread: the current index of the output whose start posted the event,
// or -1 when that output is gone or has been stopped or restarted since.
std::int32_t OutputEventTarget(std::uintptr_t wParam);
// Main thread: what the report window does with MsgOutputEvent: a failed
// start stops its output (its reconnect is already scheduled), a connected
// one logs "Connected to server! (output %d) ".
void HandleOutputEvent(std::uintptr_t wParam, std::intptr_t lParam);
