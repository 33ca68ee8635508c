#pragma once
// The state a capture family's entry points share: the backend, its stable
// device numbering, and one slot per numbered device (parallel to the table).
// Every member is used under `mutex`.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/audio/capture/capture_backend.h"
#include "platform/audio/capture/device_table.h"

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

  // The slot of device `index` when that device is initialised, else null.
  Device* Initialised(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= devices.size()) return nullptr;
    Device& device = devices[static_cast<std::size_t>(index)];
    return device.initialised ? &device : nullptr;
  }

  std::mutex mutex;
  std::unique_ptr<Backend> backend;
  DeviceTable table;
  bool listed = false;  // the table has been filled once
  std::deque<Device> devices;
};

}  // namespace platform::audio::capture
