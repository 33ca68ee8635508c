#pragma once
// A device numbering that stays stable while the process runs: a device keeps
// the index it got when first seen, loses its "present" mark when it goes away
// and gets it back when it returns. Texts handed out for an index stay valid
// for the process's life (they are never changed once set).
#include <deque>
#include <string>
#include <vector>

#include "platform/audio/capture/capture_backend.h"

namespace platform::audio::capture {

struct TableEntry {
  DeviceDesc desc;       // latest description (format, default mark)
  std::string name;      // text handed out as the name (first seen)
  std::string id;        // text handed out as the id
  std::string driver;    // driver text, a zero, the second text, a zero
  bool present = false;
};

class DeviceTable {
 public:
  // Merges the devices present now. Devices seen for the first time are
  // appended in the order `now` lists them, so an output device and its
  // loopback device, which appear together, stay neighbours.
  void Update(const std::vector<DeviceDesc>& now) {
    for (auto& entry : entries_) entry.present = false;
    for (const auto& device : now) {
      TableEntry* entry = Find(device.id, device.kind);
      if (entry == nullptr) {
        entries_.emplace_back();
        entry = &entries_.back();
        entry->name = device.name;
        entry->id = device.id;
        entry->driver = device.id;
        entry->driver.push_back('\0');
        entry->driver += device.iface;
        entry->driver.push_back('\0');
      }
      entry->desc = device;
      entry->present = true;
    }
  }

  std::size_t size() const { return entries_.size(); }
  TableEntry* at(std::size_t index) { return index < entries_.size() ? &entries_[index] : nullptr; }

 private:
  TableEntry* Find(const std::string& id, DeviceKind kind) {
    for (auto& entry : entries_) {
      if (entry.desc.id == id && entry.desc.kind == kind) return &entry;
    }
    return nullptr;
  }

  std::deque<TableEntry> entries_;  // deque: addresses stay put as it grows
};

}  // namespace platform::audio::capture
