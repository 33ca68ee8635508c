#pragma once
// The state a capture family's entry points share: the backend, its stable
// device numbering, one slot per numbered device (parallel to the table), and
// the device each thread works on. Every member but `current` is used under
// `mutex`. A device slot has at least `initialised` and `stream` (a
// std::shared_ptr<Stream>, null while nothing captures); a default-made slot
// is a device that is not open.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/audio/capture/capture_backend.h"
#include "platform/audio/capture/device_table.h"
#include "platform/audio/error.h"

namespace platform::audio::capture {

template <typename Device>
struct FamilyState {
  explicit FamilyState(std::unique_ptr<Backend> family_backend) : backend(std::move(family_backend)) {}

  // Re-reads the backend's devices; new ones get a fresh slot.
  void Refresh() {
    table.Update(backend->Enumerate());
    listed = true;
    while (devices.size() < table.size()) devices.emplace_back();
  }

  // The entry a GetDeviceInfo call describes, null past the list. Asking for
  // device 0 (where a walk through the list starts) re-reads the list first,
  // as does the first call.
  TableEntry* Describe(DWORD device) {
    if (device == 0 || !listed) Refresh();
    return table.at(device);
  }

  // The entry an Init call opens, read afresh; null unless it is present.
  TableEntry* PresentEntry(int device) {
    Refresh();
    TableEntry* entry = device >= 0 ? table.at(static_cast<std::size_t>(device)) : nullptr;
    return entry != nullptr && entry->present ? entry : nullptr;
  }

  // The slot of device `index` when that device is initialised, else null.
  Device* Initialised(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= devices.size()) return nullptr;
    Device& device = devices[static_cast<std::size_t>(index)];
    return device.initialised ? &device : nullptr;
  }

  // The calling thread's device when it is initialised, else null.
  Device* Current() { return Initialised(current); }

  // The family's SetDevice: makes an initialised `device` the calling thread's.
  BOOL Select(DWORD device) {
    std::lock_guard lock(mutex);
    if (device >= devices.size() || !devices[device].initialised) return Fail(BASS_ERROR_DEVICE, FALSE);
    current = static_cast<int>(device);
    return Succeed(TRUE);
  }

  // The family's GetDevice: the calling thread's device, if still initialised.
  DWORD Selected() {
    std::lock_guard lock(mutex);
    if (Current() == nullptr) return Fail(BASS_ERROR_INIT, static_cast<DWORD>(-1));
    return Succeed(static_cast<DWORD>(current));
  }

  // The family's Free: closes the calling thread's device. Refused on the
  // device's own capture thread, where it would wait for itself (a callback
  // stops its device by answering so). Once it returns no callback of the
  // device runs or will run, whoever else still holds its stream.
  BOOL FreeCurrent() {
    std::shared_ptr<Stream> stream;
    {
      std::lock_guard lock(mutex);
      Device* device = Current();
      if (device == nullptr) return Fail(BASS_ERROR_INIT, FALSE);
      if (device->stream && device->stream->OnCaptureThread()) return Fail(BASS_ERROR_BUSY, FALSE);
      stream = std::move(device->stream);
      *device = Device{};
    }
    // Outside the lock: a capture callback may be waiting for it. The last
    // holder of the stream closes it.
    if (stream) stream->Stop();
    return Succeed(TRUE);
  }

  std::mutex mutex;
  std::unique_ptr<Backend> backend;
  DeviceTable table;
  bool listed = false;  // the table has been filled once
  std::deque<Device> devices;
  // The calling thread's device (its Init or SetDevice chose it); one per family.
  static inline thread_local int current = -1;
};

}  // namespace platform::audio::capture
