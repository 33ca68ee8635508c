// The ASIO family: JACK servers.
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/audio/bass_capture.h"
#include "platform/audio/capture/jack_client.h"
#include "platform/audio/error.h"

namespace platform::audio {
namespace {

using capture::JackDevice;

// One server that a listing has found. The entry outlives the connection: device is null until
// BASS_ASIO_Init opens it and again after BASS_ASIO_Free.
struct AsioDeviceEntry {
  std::string name;
  std::string driver;  // the server name
  // Shared so that Stop can work without the table's lock, which a channel
  // callback may be waiting for.
  std::shared_ptr<JackDevice> device;
};

// Has a mutex of its own, so a notification can be delivered while another thread holds the
// table's lock.
struct Notify {
  std::mutex mutex;
  ASIONOTIFYPROC* proc = nullptr;
  void* user = nullptr;
};

struct AsioState {
  std::mutex mutex;
  // A deque because push_back leaves existing elements where they are. A vector would move the
  // entries, and short texts stored inside their string objects would move with them.
  std::deque<AsioDeviceEntry> known;  // never shrinks: texts stay valid
  // Rebuilt by each Refresh, so a server's device number can change while its index into known
  // does not. That is why t_current holds the index.
  std::vector<std::size_t> order;     // the device numbering: indexes into known
  bool listed = false;
  Notify notify;
};

AsioState& State() {
  static AsioState state;
  return state;
}

// Index into `known` of the calling thread's current device.
thread_local std::size_t t_current = static_cast<std::size_t>(-1);

// Lists the reachable servers. A server already open stays listed even when a
// probe fails just now. Under the state's lock.
void Refresh(AsioState& state) {
  auto servers = capture::ReachableJackServers();
  for (const auto& entry : state.known) {
    if (entry.device && std::find(servers.begin(), servers.end(), entry.driver) == servers.end()) {
      servers.push_back(entry.driver);
    }
  }
  // Only the numbering starts afresh; known entries are reused. With known {default, a} and
  // servers found as {a, default}, order becomes {1, 0}.
  state.order.clear();
  for (const auto& server : servers) {
    auto it = std::find_if(state.known.begin(), state.known.end(),
                           [&](const AsioDeviceEntry& e) { return e.driver == server; });
    if (it == state.known.end()) {
      state.known.push_back({server == "default" ? "JACK" : "JACK (" + server + ")", server, nullptr});
      // push_back invalidates deque iterators, so the position of the new entry is fetched again.
      it = state.known.end() - 1;
    }
    state.order.push_back(static_cast<std::size_t>(it - state.known.begin()));
  }
  state.listed = true;
}

AsioDeviceEntry* Entry(AsioState& state, std::size_t device) {
  return device < state.order.size() ? &state.known[state.order[device]] : nullptr;
}

// Gives null for a thread that never selected a device, because the initial index is beyond any
// table size, and also once any thread has freed the device. The plain pointer may be used only
// under the state's lock, since BASS_ASIO_Free on another thread can drop the device.
JackDevice* Current(AsioState& state) {
  return t_current < state.known.size() ? state.known[t_current].device.get() : nullptr;
}

// The callback runs with the notify mutex held, so BASS_ASIO_SetNotify waits for a running
// callback, and the old one is not called after it returns. For the same reason the callback must
// not call BASS_ASIO_SetNotify itself.
void SendNotify(DWORD what) {
  auto& notify = State().notify;
  std::lock_guard lock(notify.mutex);
  if (notify.proc != nullptr) notify.proc(what, notify.user);
}

}  // namespace
}  // namespace platform::audio

using namespace platform::audio;

BOOL BASS_ASIO_GetDeviceInfo(DWORD device, BASS_ASIO_DEVICEINFO* info) {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  // Asking for device 0 probes the servers again, so a caller counting up from 0 gets a fresh
  // list, and its queries for higher numbers do not renumber it on the way.
  if (device == 0 || !state.listed) Refresh(state);
  AsioDeviceEntry* entry = Entry(state, device);
  if (entry == nullptr) return AsioFail(BASS_ERROR_DEVICE, FALSE);
  if (info != nullptr) {
    info->name = entry->name.c_str();
    info->driver = entry->driver.c_str();
  }
  return AsioSucceed(TRUE);
}

BOOL BASS_ASIO_Init(int device, DWORD) {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  if (!state.listed) Refresh(state);
  if (device == -1) device = 0;
  AsioDeviceEntry* entry = device >= 0 ? Entry(state, static_cast<std::size_t>(device)) : nullptr;
  if (entry == nullptr) return AsioFail(BASS_ERROR_DEVICE, FALSE);
  // Selected before the checks below, so a thread that gets BASS_ERROR_ALREADY can still use the
  // device another thread opened. If opening fails, the entry has no device and Current gives
  // null.
  t_current = state.order[static_cast<std::size_t>(device)];
  if (entry->device) return AsioFail(BASS_ERROR_ALREADY, FALSE);
  int error = BASS_OK;
  entry->device = JackDevice::Open(entry->driver, [] { SendNotify(BASS_ASIO_NOTIFY_RESET); }, error);
  if (!entry->device) return AsioFail(error, FALSE);
  return AsioSucceed(TRUE);
}

// Accepts only a device that is already open, and does not list servers itself: before the first
// listing every number fails.
BOOL BASS_ASIO_SetDevice(DWORD device) {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  AsioDeviceEntry* entry = Entry(state, device);
  if (entry == nullptr || !entry->device) return AsioFail(BASS_ERROR_DEVICE, FALSE);
  t_current = state.order[device];
  return AsioSucceed(TRUE);
}

DWORD BASS_ASIO_GetDevice() {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  // Translates the table index back into today's device number: with order {2, 0} and t_current 0
  // the result is 1. After a new listing it may differ from the number given to BASS_ASIO_Init.
  auto it = std::find(state.order.begin(), state.order.end(), t_current);
  if (Current(state) == nullptr || it == state.order.end()) return AsioFail(BASS_ERROR_INIT, static_cast<DWORD>(-1));
  return AsioSucceed(static_cast<DWORD>(it - state.order.begin()));
}

BOOL BASS_ASIO_Free() {
  auto& state = State();
  std::shared_ptr<JackDevice> device;
  {
    std::lock_guard lock(state.mutex);
    if (Current(state) == nullptr) return AsioFail(BASS_ERROR_INIT, FALSE);
    // From inside a channel callback it would wait for itself.
    if (Current(state)->OnProcessThread()) return AsioFail(BASS_ERROR_BUSY, FALSE);
    // Taken out of the table under the lock, so of two threads freeing the same device only one
    // gets it; the other fails with BASS_ERROR_INIT.
    device = std::move(state.known[t_current].device);
  }
  // Outside the lock: deactivate (no callback after it), then the last holder
  // closes the client.
  device->Stop();
  device.reset();
  return AsioSucceed(TRUE);
}

BOOL BASS_ASIO_GetInfo(BASS_ASIO_INFO* info) {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  JackDevice* device = Current(state);
  if (device == nullptr) return AsioFail(BASS_ERROR_INIT, FALSE);
  if (info != nullptr) {
    *info = BASS_ASIO_INFO{};
    // Copies at most size - 1 characters; the terminating zero comes from clearing the structure
    // just before.
    std::strncpy(info->name, state.known[t_current].name.c_str(), sizeof info->name - 1);
    info->inputs = device->Inputs();
    DWORD frames = device->BufferFrames();
    info->bufmin = info->bufmax = info->bufpref = frames;
  }
  return AsioSucceed(TRUE);
}

double BASS_ASIO_GetRate() {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  JackDevice* device = Current(state);
  if (device == nullptr) return AsioFail(BASS_ERROR_INIT, -1.0);
  return AsioSucceed(device->DeviceRate());
}

BOOL BASS_ASIO_SetRate(double rate) {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  JackDevice* device = Current(state);
  if (device == nullptr) return AsioFail(BASS_ERROR_INIT, FALSE);
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  // 8000 and 384000 themselves are accepted.
  if (!(rate >= 8000 && rate <= 384000)) return AsioFail(BASS_ERROR_FREQ, FALSE);
  device->SetDeviceRate(rate);
  return AsioSucceed(TRUE);
}

BOOL BASS_ASIO_Start(DWORD, DWORD) {
  auto& state = State();
  std::shared_ptr<JackDevice> device;
  {
    std::lock_guard lock(state.mutex);
    if (Current(state) == nullptr) return AsioFail(BASS_ERROR_INIT, FALSE);
    // The copied pointer keeps the device alive after the lock is released, even if another thread
    // frees it meanwhile.
    device = state.known[t_current].device;
  }
  // Without the table's lock: channel callbacks may begin (and call into this
  // layer) before activation returns.
  if (device->Started()) return AsioFail(BASS_ERROR_ALREADY, FALSE);
  int error = device->Start();
  if (error != BASS_OK) return AsioFail(error, FALSE);
  return AsioSucceed(TRUE);
}

// Unlike BASS_ASIO_Free, this leaves the device in its entry, so it stays open and current.
BOOL BASS_ASIO_Stop() {
  auto& state = State();
  std::shared_ptr<JackDevice> device;
  {
    std::lock_guard lock(state.mutex);
    if (Current(state) == nullptr) return AsioFail(BASS_ERROR_INIT, FALSE);
    device = state.known[t_current].device;
  }
  if (device->OnProcessThread()) return AsioFail(BASS_ERROR_BUSY, FALSE);
  device->Stop();
  return AsioSucceed(TRUE);
}

BOOL BASS_ASIO_IsStarted() {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  JackDevice* device = Current(state);
  if (device == nullptr) return AsioFail(BASS_ERROR_INIT, FALSE);
  // Clears the error code so that FALSE for a stopped device can be told from FALSE with
  // BASS_ERROR_INIT.
  SetAsioError(BASS_OK);
  return device->Started() ? TRUE : FALSE;
}

BOOL BASS_ASIO_SetNotify(ASIONOTIFYPROC* proc, void* user) {
  auto& notify = State().notify;
  std::lock_guard lock(notify.mutex);
  // Both fields change under one lock, so no notification pairs the new callback with the old user
  // pointer. A null proc turns notifications off.
  notify.proc = proc;
  notify.user = user;
  return AsioSucceed(TRUE);
}

namespace {
// Runs `action` on the current device's input channel, with the usual checks.
template <typename Action>
BOOL WithInputChannel(BOOL input, DWORD channel, Action action) {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  JackDevice* device = Current(state);
  if (device == nullptr) return AsioFail(BASS_ERROR_INIT, FALSE);
  // Only inputs exist here: with two of them, channels 0 and 1 pass, while 2 or any output channel
  // is refused.
  if (!input || channel >= device->Inputs()) return AsioFail(BASS_ERROR_ILLPARAM, FALSE);
  // Runs under the table's lock, so an action must not call a BASS_ASIO function that takes it
  // again. It returns BASS_OK or the error code to report.
  int error = action(*device);
  if (error != BASS_OK) return AsioFail(error, FALSE);
  return AsioSucceed(TRUE);
}
}  // namespace

BOOL BASS_ASIO_ChannelGetInfo(BOOL input, DWORD channel, BASS_ASIO_CHANNELINFO* info) {
  return WithInputChannel(input, channel, [&](JackDevice& device) {
    if (info != nullptr) {
      *info = BASS_ASIO_CHANNELINFO{};
      info->format = BASS_ASIO_FORMAT_FLOAT;
      std::strncpy(info->name, device.InputName(channel).c_str(), sizeof info->name - 1);
    }
    return BASS_OK;
  });
}

BOOL BASS_ASIO_ChannelEnable(BOOL input, DWORD channel, ASIOPROC* proc, void* user) {
  return WithInputChannel(input, channel, [&](JackDevice& device) {
    if (proc == nullptr) return device.Enable(channel, false, nullptr);
    // proc and user are captured by value because the stored callback outlives this call.
    return device.Enable(channel, true, [proc, user](DWORD ch, float* samples, DWORD bytes) {
      proc(TRUE, ch, samples, bytes, user);
    });
  });
}

BOOL BASS_ASIO_ChannelJoin(BOOL input, DWORD channel, int channel2) {
  return WithInputChannel(input, channel, [&](JackDevice& device) { return device.Join(channel, channel2); });
}

BOOL BASS_ASIO_ChannelSetFormat(BOOL input, DWORD channel, DWORD format) {
  return WithInputChannel(input, channel, [&](JackDevice&) {
    return format == BASS_ASIO_FORMAT_FLOAT ? BASS_OK : BASS_ERROR_FORMAT;
  });
}

BOOL BASS_ASIO_ChannelSetRate(BOOL input, DWORD channel, double rate) {
  return WithInputChannel(input, channel, [&](JackDevice& device) { return device.SetRate(channel, rate); });
}

double BASS_ASIO_ChannelGetRate(BOOL input, DWORD channel) {
  // Stays -1 when a check fails, because the action is then not run; the error code is already set
  // by WithInputChannel.
  double rate = -1;
  WithInputChannel(input, channel, [&](JackDevice& device) {
    rate = device.Rate(channel);
    return BASS_OK;
  });
  return rate;
}

BOOL BASS_ASIO_ChannelReset(BOOL input, int channel, DWORD flags) {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  JackDevice* device = Current(state);
  if (device == nullptr) return AsioFail(BASS_ERROR_INIT, FALSE);
  if (!input) return AsioFail(BASS_ERROR_ILLPARAM, FALSE);
  // -1: every channel.
  DWORD first = channel < 0 ? 0 : static_cast<DWORD>(channel);
  // The range is half open: with two inputs, channel -1 gives 0 to 2 and channel 1 gives 1 to 2.
  // Any negative channel counts as -1.
  DWORD last = channel < 0 ? device->Inputs() : first + 1;
  if (channel >= 0 && first >= device->Inputs()) return AsioFail(BASS_ERROR_ILLPARAM, FALSE);
  for (DWORD ch = first; ch < last; ++ch) {
    if (flags & BASS_ASIO_RESET_ENABLE) device->Enable(ch, false, nullptr);
    if (flags & BASS_ASIO_RESET_JOIN) device->Join(ch, -1);
    // Channels are never paused by this layer: clearing the pause is a no-op.
  }
  return AsioSucceed(TRUE);
}
