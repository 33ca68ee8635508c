// The WASAPI family: PulseAudio sinks (output devices), their monitors
// (loopback devices) and the other sources (input devices).
#include <cmath>
#include <memory>
#include <mutex>

#include "platform/audio/bass_capture.h"
#include "platform/audio/capture/capture_backend.h"
#include "platform/audio/capture/device_table.h"
#include "platform/audio/capture/family_state.h"
#include "platform/audio/error.h"

namespace platform::audio {
namespace {

using capture::DeviceKind;
using capture::DeviceTable;

struct WasapiDevice {
  bool initialised = false;
  bool opening = false;  // Init is opening its stream
  DWORD init_flags = 0;
  capture::Format format;
  float buffer_seconds = 0;
  // None for an output device. Shared so that Start and Stop can work on it
  // without the table's lock, which a capture callback may be waiting for.
  std::shared_ptr<capture::Stream> stream;
};

struct Notify {
  std::mutex mutex;
  WASAPINOTIFYPROC* proc = nullptr;
  void* user = nullptr;
};

struct WasapiState : capture::FamilyState<WasapiDevice> {
  WasapiState() : FamilyState(capture::MakePulseBackend()) {}
  Notify notify;
};

WasapiState& State() {
  static WasapiState state;
  return state;
}

DWORD FlagsOf(const capture::TableEntry& entry, const WasapiDevice& device) {
  DWORD flags = entry.present ? BASS_DEVICE_ENABLED : 0;
  if (entry.desc.is_default) flags |= BASS_DEVICE_DEFAULT;
  if (device.initialised) flags |= BASS_DEVICE_INIT;
  if (entry.desc.kind == DeviceKind::Loopback) flags |= BASS_DEVICE_LOOPBACK | BASS_DEVICE_INPUT;
  if (entry.desc.kind == DeviceKind::Input) flags |= BASS_DEVICE_INPUT;
  return flags;
}

void SendNotify(DWORD what, DWORD device) {
  auto& notify = State().notify;
  std::lock_guard lock(notify.mutex);
  if (notify.proc != nullptr) notify.proc(what, device, notify.user);
}

}  // namespace
}  // namespace platform::audio

using namespace platform::audio;

BOOL BASS_WASAPI_GetDeviceInfo(DWORD device, BASS_WASAPI_DEVICEINFO* info) {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  auto* entry = state.Describe(device);
  if (entry == nullptr) return Fail(BASS_ERROR_DEVICE, FALSE);
  if (info != nullptr) {
    info->name = entry->name.c_str();
    info->id = entry->id.c_str();
    info->type = entry->desc.kind == DeviceKind::Output ? BASS_WASAPI_TYPE_SPEAKERS
                 : entry->desc.kind == DeviceKind::Input ? BASS_WASAPI_TYPE_MICROPHONE
                                                         : BASS_WASAPI_TYPE_UNKNOWN;
    info->flags = FlagsOf(*entry, state.devices[device]);
    info->minperiod = 0.003f;
    info->defperiod = 0.01f;
    info->mixfreq = entry->desc.mix_freq;
    info->mixchans = entry->desc.mix_chans;
  }
  return Succeed(TRUE);
}

BOOL BASS_WASAPI_Init(int device, DWORD freq, DWORD chans, DWORD flags, float buffer, float, WASAPIPROC* proc,
                      void* user) {
  auto& state = State();
  std::unique_lock lock(state.mutex);
  auto* entry = state.PresentEntry(device);
  if (entry == nullptr) return Fail(BASS_ERROR_DEVICE, FALSE);
  WasapiDevice& slot = state.devices[static_cast<std::size_t>(device)];
  if (slot.initialised || slot.opening) {
    state.current = device;
    return Fail(BASS_ERROR_ALREADY, FALSE);
  }
  const capture::DeviceDesc desc = entry->desc;
  const bool capture_device = entry->desc.kind != DeviceKind::Output;
  if (capture_device && proc == nullptr) return Fail(BASS_ERROR_ILLPARAM, FALSE);
  // Playing through an output callback is not built.
  if (!capture_device && proc != nullptr) return Fail(BASS_ERROR_NOTAVAIL, FALSE);

  capture::Format format{freq, chans, capture::SampleKind::Float32};
  if (flags & BASS_WASAPI_AUTOFORMAT) format = {entry->desc.mix_freq, entry->desc.mix_chans};
  if (format.freq < 1000 || format.freq > 384000) return Fail(BASS_ERROR_FREQ, FALSE);
  if (format.chans < 1 || format.chans > 32) return Fail(BASS_ERROR_FORMAT, FALSE);

  // An output device is only held: nothing is played and nothing captured
  // (its loopback device does the capturing).
  std::unique_ptr<capture::Stream> stream;
  if (capture_device) {
    const DWORD index = static_cast<DWORD>(device);
    auto sink = [proc, user](const void* data, std::size_t bytes) {
      return proc(const_cast<void*>(data), static_cast<DWORD>(bytes), user) != 0;
    };
    auto lost = [index] { SendNotify(BASS_WASAPI_NOTIFY_FAIL, index); };
    int error = BASS_OK;
    // Opened without the table's lock: the new stream's thread may already
    // run callbacks that call into this layer.
    slot.opening = true;
    lock.unlock();
    stream = state.backend->Open(desc, format, sink, lost, error);
    lock.lock();
    slot.opening = false;
    if (!stream) return Fail(error, FALSE);
  }
  slot.initialised = true;
  slot.init_flags = flags;
  slot.format = format;
  slot.buffer_seconds = buffer;
  slot.stream = std::move(stream);
  state.current = device;
  return Succeed(TRUE);
}

BOOL BASS_WASAPI_SetDevice(DWORD device) { return State().Select(device); }

DWORD BASS_WASAPI_GetDevice() { return State().Selected(); }

namespace {
// The current device's stream, taken out of the table's lock. False when the
// thread has no initialised device.
bool CurrentStream(std::shared_ptr<capture::Stream>& stream) {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  WasapiDevice* device = state.Current();
  if (device == nullptr) return false;
  stream = device->stream;
  return true;
}
}  // namespace

BOOL BASS_WASAPI_Start() {
  std::shared_ptr<capture::Stream> stream;
  if (!CurrentStream(stream)) return Fail(BASS_ERROR_INIT, FALSE);
  // Only capture devices have a stream: starting a held output device would
  // mean playing, which is not built.
  if (!stream) return Fail(BASS_ERROR_NOTAVAIL, FALSE);
  const int error = stream->Start();
  if (error != BASS_OK) return Fail(error, FALSE);
  return Succeed(TRUE);
}

BOOL BASS_WASAPI_Stop(BOOL) {
  std::shared_ptr<capture::Stream> stream;
  if (!CurrentStream(stream)) return Fail(BASS_ERROR_INIT, FALSE);
  if (stream) stream->Stop();
  return Succeed(TRUE);
}

BOOL BASS_WASAPI_Free() { return State().FreeCurrent(); }

BOOL BASS_WASAPI_IsStarted() {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  WasapiDevice* device = state.Current();
  if (device == nullptr) return Fail(BASS_ERROR_INIT, FALSE);
  SetError(BASS_OK);
  return device->stream && device->stream->Started() ? TRUE : FALSE;
}

BOOL BASS_WASAPI_GetInfo(BASS_WASAPI_INFO* info) {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  WasapiDevice* device = state.Current();
  if (device == nullptr) return Fail(BASS_ERROR_INIT, FALSE);
  if (info != nullptr) {
    info->initflags = device->init_flags;
    info->freq = device->format.freq;
    info->chans = device->format.chans;
    info->format = BASS_WASAPI_FORMAT_FLOAT;
    info->buflen = static_cast<DWORD>(std::lround(device->buffer_seconds * device->format.freq)) *
                   static_cast<DWORD>(device->format.BytesPerFrame());
  }
  return Succeed(TRUE);
}

BOOL BASS_WASAPI_SetNotify(WASAPINOTIFYPROC* proc, void* user) {
  auto& notify = State().notify;
  std::lock_guard lock(notify.mutex);
  notify.proc = proc;
  notify.user = user;
  return Succeed(TRUE);
}
