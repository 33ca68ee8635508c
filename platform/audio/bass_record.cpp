// The recording family: ALSA capture devices.
#include <memory>
#include <mutex>

#include "platform/audio/bass_capture.h"
#include "platform/audio/capture/capture_backend.h"
#include "platform/audio/capture/device_table.h"
#include "platform/audio/capture/family_state.h"
#include "platform/audio/error.h"

namespace platform::audio {
namespace {

using capture::DeviceTable;

// Lets a caller list, select and initialise ALSA capture devices and record from one through a
// callback. Device slots live in one shared state behind a mutex, and each entry point reports its
// outcome through Succeed or Fail. A device is initialised first, which also selects it; starting
// then works on the current device, opens a backend stream and keeps it in the device's slot.
struct RecordDevice {
  bool initialised = false;
  HRECORD handle = 0;
  std::shared_ptr<capture::Stream> stream;
};

using RecordState = capture::FamilyState<RecordDevice>;

RecordState& State() {
  static RecordState state(capture::MakeAlsaBackend());
  return state;
}

}  // namespace
}  // namespace platform::audio

using namespace platform::audio;

BOOL BASS_RecordGetDeviceInfo(DWORD device, BASS_DEVICEINFO* info) {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  auto* entry = state.Describe(device);
  if (entry == nullptr) return Fail(BASS_ERROR_DEVICE, FALSE);
  if (info != nullptr) {
    // The caller gets pointers into the table entry's own strings, not copies.
    info->name = entry->name.c_str();
    info->driver = entry->driver.c_str();
    info->flags = (entry->present ? BASS_DEVICE_ENABLED : 0) | (entry->desc.is_default ? BASS_DEVICE_DEFAULT : 0) |
                  (state.devices[device].initialised ? BASS_DEVICE_INIT : 0);
  }
  return Succeed(TRUE);
}

BOOL BASS_RecordInit(int device) {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  if (device == -1) device = 0;  // the default device
  if (state.PresentEntry(device) == nullptr) return Fail(BASS_ERROR_DEVICE, FALSE);
  RecordDevice& slot = state.devices[static_cast<std::size_t>(device)];
  // Selected before the repeat check, so a second init fails with BASS_ERROR_ALREADY but still
  // makes this device the current one.
  state.current = device;
  if (slot.initialised) return Fail(BASS_ERROR_ALREADY, FALSE);
  slot.initialised = true;
  return Succeed(TRUE);
}

BOOL BASS_RecordSetDevice(DWORD device) { return State().Select(device); }

DWORD BASS_RecordGetDevice() { return State().Selected(); }

HRECORD BASS_RecordStart(DWORD freq, DWORD chans, DWORD flags, RECORDPROC* proc, void* user) {
  auto& state = State();
  std::unique_lock lock(state.mutex);
  RecordDevice* device = state.Current();
  if (device == nullptr) return Fail(BASS_ERROR_INIT, HRECORD{0});
  // Without a callback the recording would be read as a channel: not built.
  if (proc == nullptr) return Fail(BASS_ERROR_NOTAVAIL, HRECORD{0});
  // Blocks are delivered as 16-bit samples only, so a request for 8-bit or float is refused rather
  // than silently converted.
  if (flags & (BASS_SAMPLE_8BITS | BASS_SAMPLE_FLOAT)) return Fail(BASS_ERROR_FORMAT, HRECORD{0});
  if (chans == 0 || chans > 8) return Fail(BASS_ERROR_FORMAT, HRECORD{0});
  // One recording per device: a stream kept in the slot blocks a second start.
  if (device->stream) return Fail(BASS_ERROR_ALREADY, HRECORD{0});
  const auto& desc = state.table.at(static_cast<std::size_t>(state.current))->desc;
  // Made before the stream opens because the sink captures it: the callback may run with this
  // handle before the function has returned it.
  HRECORD handle = NewHandle();
  capture::Format format{freq, chans, capture::SampleKind::Int16};
  auto sink = [proc, user, handle](const void* data, std::size_t bytes) {
    return proc(handle, data, static_cast<DWORD>(bytes), user) != FALSE;
  };
  int error = BASS_OK;
  auto stream = state.backend->Open(desc, format, sink, nullptr, error);
  if (!stream) return Fail(error, HRECORD{0});
  error = stream->Start();
  // The slot is filled only after a successful start. On failure the local pointer destroys the
  // stream and the slot stays empty.
  if (error != BASS_OK) return Fail(error, HRECORD{0});
  device->stream = std::move(stream);
  device->handle = handle;
  return Succeed(handle);
}

BOOL BASS_RecordFree() { return State().FreeCurrent(); }
