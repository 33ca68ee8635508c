#include "platform/audio/capture/device_table.h"

#include <gtest/gtest.h>

#include <cstring>

namespace platform::audio::capture {
namespace {

DeviceDesc Device(const std::string& id, DeviceKind kind, const std::string& name = "") {
  DeviceDesc d;
  d.id = id;
  d.kind = kind;
  d.name = name.empty() ? id : name;
  d.iface = "card";
  return d;
}

std::vector<std::string> Ids(DeviceTable& table) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < table.size(); ++i) {
    ids.push_back(table.at(i)->id + (table.at(i)->present ? "" : " (gone)"));
  }
  return ids;
}

TEST(DeviceTable, IndexesStayPutWhileDevicesComeAndGo) {
  DeviceTable table;
  auto sink_a = Device("a", DeviceKind::Output);
  auto mon_a = Device("a.monitor", DeviceKind::Loopback);
  auto sink_b = Device("b", DeviceKind::Output);
  auto mon_b = Device("b.monitor", DeviceKind::Loopback);
  auto mic = Device("mic", DeviceKind::Input);

  table.Update({sink_a, mon_a, mic});
  EXPECT_EQ(Ids(table), (std::vector<std::string>{"a", "a.monitor", "mic"}));

  // A new sink and its monitor are appended together, so the loopback device
  // still follows its output device; a vanished one keeps its index.
  table.Update({sink_b, mon_b, mic});
  EXPECT_EQ(Ids(table), (std::vector<std::string>{"a (gone)", "a.monitor (gone)", "mic", "b", "b.monitor"}));

  // Back again: the same index, no duplicate.
  table.Update({sink_a, mon_a, sink_b, mon_b, mic});
  EXPECT_EQ(Ids(table), (std::vector<std::string>{"a", "a.monitor", "mic", "b", "b.monitor"}));

  table.Update({});
  EXPECT_EQ(Ids(table),
            (std::vector<std::string>{"a (gone)", "a.monitor (gone)", "mic (gone)", "b (gone)", "b.monitor (gone)"}));
  EXPECT_EQ(table.at(5), nullptr);
}

TEST(DeviceTable, TextsHandedOutStayValidAndTheDriverCarriesTheSecondText) {
  DeviceTable table;
  table.Update({Device("hw", DeviceKind::Input, "First name")});
  const char* name = table.at(0)->name.c_str();
  const char* driver = table.at(0)->driver.c_str();
  // Many more devices and a renamed first one: the old pointers still read
  // the first texts.
  std::vector<DeviceDesc> many{Device("hw", DeviceKind::Input, "Renamed")};
  for (int i = 0; i < 200; ++i) many.push_back(Device("d" + std::to_string(i), DeviceKind::Input));
  table.Update(many);
  EXPECT_STREQ(name, "First name");
  EXPECT_STREQ(driver, "hw");
  EXPECT_STREQ(driver + std::strlen(driver) + 1, "card");
  EXPECT_EQ(table.at(0)->desc.name, "Renamed");  // the latest description is kept apart
  // The same id as output and as input are two devices.
  table.Update({Device("x", DeviceKind::Output), Device("x", DeviceKind::Loopback)});
  EXPECT_EQ(table.size(), 203u);
}

}  // namespace
}  // namespace platform::audio::capture
