// Keeping outputs alive: the encoder notification stops an output whose
// encoder or server connection ended and schedules its restart; the
// reconnect timers restart it on the main thread; MsgOutputEvent tells the
// report window how a start went, and a failed start is stopped there.
#include <algorithm>
#include <chrono>
#include <memory>

#include "core/broadcast/broadcast_engine.h"
#include "core/log/wox_logger.h"
#include "platform/audio/bass.h"
#include "platform/os/main_thread.h"
#include "platform/os/message_window.h"
#include "platform/os/timer.h"

using namespace broadcast_engine;
using platform::os::TimerId;

namespace {
constexpr std::int32_t kImmediateReconnectMs = 1000;
constexpr const char* kRestarting = "Restarting...";
}  // namespace

std::int32_t FindOutputByNotifyData(const TEncoderNotifyData* data) {
  TOutputsLockGuard lock;
  return FindOutput(WithNotifyData(data));
}

void EncoderNotify(HENCODE handle, DWORD status, void* user) {
  if (status == BASS_ENCODE_NOTIFY_CAST_TIMEOUT) return;
  auto* data = static_cast<TEncoderNotifyData*>(user);
  HENCODE encoder = 0;
  bool immediate = false;
  std::int32_t reconnectMs = 0;
  std::int32_t id = -1;
  std::int32_t index = -1;
  TLogTextProc log;
  {
    TOutputsLockGuard lock;
    index = FindOutputByNotifyData(data);
    if (index < 0) return;  // the output is gone: its notify object may be too
    data->iOutIdx = index;
    TBroadcastOutput& output = OutputAt(index);
    // A notification of an encoder the output no longer runs (an earlier
    // start's) must not stop the current one.
    if (output.hEncoder != handle) return;
    encoder = output.hEncoder;
    reconnectMs = output.ReconnectMS();
    id = output.ID();
    immediate = Engine->Settings->ReconnectImmediatelyFirstTime();
    log = Engine->LogProc;
  }
  BASS_Encode_SetNotify(encoder, nullptr, nullptr);
  BASS_Encode_Stop(encoder);
  {
    TOutputsLockGuard lock;
    const std::int32_t now = FindOutputByNotifyData(data);
    if (now >= 0 && OutputAt(now).hEncoder == encoder) {
      OutputAt(now).hEncoder = 0;
      StopFeedThread(now);
    }
  }
  const std::int32_t delay = status == BASS_ENCODE_NOTIFY_CAST && immediate ? kImmediateReconnectMs : reconnectMs;
  // The reconnect map and the timers belong to the main thread.
  platform::os::QueueInMainThread([delay, id] { ScheduleReconnect(delay, id); });
  if (!log) return;
  const std::int32_t number = index + 1;
  switch (status) {
    case BASS_ENCODE_NOTIFY_ENCODER:
      log(Fmt("Encoder closed (output %d) - possibly unsupported format. %s", number, kRestarting));
      break;
    case BASS_ENCODE_NOTIFY_CAST:
      log(Fmt("Server connection closed (output %d) %s", number, kRestarting));
      break;
    case BASS_ENCODE_NOTIFY_FREE:
      log(Fmt("Encoder terminated (output %d) %s", number, kRestarting));
      break;
    default:
      break;
  }
}

void ScheduleReconnect(std::int32_t delayMs, std::int32_t id) {
  if (!Engine) return;
  CancelReconnect(id);
  auto holder = std::make_shared<TimerId>(0);
  const TimerId timer = platform::os::SetOneShotTimer(std::chrono::milliseconds(std::max(delayMs, 0)),
                                                      [holder] { ReconnectTimerProc(*holder); });
  if (timer == 0) return;
  *holder = timer;
  Engine->ReconnectTimers[id] = timer;
}

void CancelReconnect(std::int32_t id) {
  if (!Engine) return;
  auto& timers = Engine->ReconnectTimers;
  if (id == -1) {
    for (const auto& [_, timer] : timers) platform::os::KillTimer(timer);
    timers.clear();
    return;
  }
  const auto it = timers.find(id);
  if (it == timers.end()) return;
  platform::os::KillTimer(it->second);
  timers.erase(it);
}

std::size_t PendingReconnects() { return Engine ? Engine->ReconnectTimers.size() : 0; }

void ReconnectTimerProc(TimerId timer) {
  if (!Engine) return;
  // A timer whose entry is gone restarts every output that waits (ID -1).
  std::int32_t id = -1;
  auto& timers = Engine->ReconnectTimers;
  const auto entry = std::ranges::find_if(timers, [timer](const auto& item) { return item.second == timer; });
  if (entry != timers.end()) {
    id = entry->first;
    timers.erase(entry);
  }
  platform::os::KillTimer(timer);
  if (!Engine->Settings || !Engine->Settings->bEnableBroadcast()) return;
  TOutputsLockGuard lock;
  // An output unticked meanwhile, or already running again, is left alone.
  for (std::size_t i = 0; i < Engine->Settings->BOutputs().Count(); ++i) {
    const TBroadcastOutput& output = Engine->Settings->BOutputs().Items(i);
    if (!output.bEnabled() || output.hEncoder != 0 || (id != -1 && output.ID() != id)) continue;
    StopOutput(static_cast<std::int32_t>(i));
    StartOutput(static_cast<std::int32_t>(i));
  }
}

// ---------------------------------------------------------------------------
// Output events

namespace broadcast_engine {

// The event names the start, not the list position: the list may be
// reordered, and the output restarted, before the window handles it.
void PostOutputEvent(platform::os::WindowHandle window, std::uint64_t startToken, bool failed) {
  platform::os::PostMessage(window, MsgOutputEvent, static_cast<std::uintptr_t>(startToken), failed ? 1 : 0);
}

}  // namespace broadcast_engine

std::int32_t OutputEventTarget(std::uintptr_t wParam) {
  TOutputsLockGuard lock;
  return FindOutput(WithCurrentStart(wParam));
}

void HandleOutputEvent(std::uintptr_t wParam, std::intptr_t lParam) {
  const std::int32_t index = OutputEventTarget(wParam);
  if (index < 0) return;
  if (lParam != 0) {
    // A failed start: its reconnect is already scheduled.
    StopOutput(index);
  } else {
    LogMessage(Fmt("Connected to server! (output %d) ", index + 1), lkInfo);
  }
}
