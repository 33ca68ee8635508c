/*
 * Feeds hand-written device lists to the BASS look-ups and list builders and checks which index,
 * name or id comes out, so no sound hardware is needed. A fake holds the devices and hands out a
 * reader callback; the functions under test call it with an index, and it returns false past the
 * last device. The readers lend pointers into the fake's strings, so a fake has to outlive its
 * reader and keep its list in place during a call. The expected results are positions in those
 * lists, which makes the order of the entries part of each test. The last test needs no devices
 * and checks the table of error texts.
 */
#include "core/util/funcs_bass.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A device list the look-ups read instead of the audio library.
struct FakeWasapi {
  // Owns the texts as std::string because the info record carries plain char pointers; the reader
  // points them here.
  struct Device {
    std::string name, id;
    DWORD flags;
  };
  std::vector<Device> devices;
  // The lambda captures this, so it reads the list as it stands at each call. A test can change
  // flags in devices between look-ups and see the effect, but the fake must not be moved or
  // destroyed while the reader is in use.
  TWASAPIDeviceReader Reader() const {
    return [this](DWORD index, BASS_WASAPI_DEVICEINFO& info) {
      // False past the end is the stop signal, in the manner of BASS_WASAPI_GetDeviceInfo.
      // Disabled devices still return true and keep their index.
      if (index >= devices.size()) return false;
      info.name = devices[index].name.c_str();
      info.id = devices[index].id.c_str();
      info.flags = devices[index].flags;
      return true;
    };
  }
};

constexpr DWORD kOn = BASS_DEVICE_ENABLED;
constexpr DWORD kIn = BASS_DEVICE_ENABLED | BASS_DEVICE_INPUT;
// A loopback device carries the input flag too, so code that wants real inputs has to test the
// loopback bit as well.
constexpr DWORD kLoop = BASS_DEVICE_ENABLED | BASS_DEVICE_INPUT | BASS_DEVICE_LOOPBACK;

// The list has one trap for each rule: a default output with its own loopback, an earlier pair
// without the default flag, and the id "mic" twice, first on a disabled device.
FakeWasapi SampleWasapi() {
  return {{
      {"Speakers", "spk", kOn},                              // 0 output
      {"Speakers (loopback)", "spk.monitor", kLoop},         // 1 its loopback
      {"Headset", "hs", kOn | BASS_DEVICE_DEFAULT},          // 2 default output
      {"Headset (loopback)", "hs.monitor", kLoop | BASS_DEVICE_DEFAULT},  // 3
      {"Old mic", "mic", BASS_DEVICE_INPUT},                 // 4 disabled
      {"Mic", "mic", kIn},                                   // 5
      {"Line in", "line", kIn},                              // 6
  }};
}

// An id alone is enough to find a device, and the name merely chooses between devices with the
// same id. Three entries share "dup" so that the first, the middle and the last match can be told
// apart.
TEST(FuncsBassLookup, MatchesIdAndNameElseLastIdElseNothing) {
  FakeWasapi wasapi{{
      {"Line A", "dup", kIn},  // 0
      {"Line B", "dup", kIn},  // 1
      {"Line C", "dup", kIn},  // 2
      {"Other", "x", kIn},     // 3
  }};
  struct Case {
    const char* id;
    const char* name;
    int expected;
  } cases[] = {
      {"dup", "Line B", 1},   // id and name: that one
      {"DUP", "line a", 0},   // case is ignored in both
      {"dup", "Missing", 2},  // no name matches: the last id match
      {"x", "whatever", 3},
      {"nope", "Line A", -1},  // a name alone finds nothing
      {"", "", -1},
  };
  // For "dup" and "Missing" the ids at 0, 1 and 2 match and no name does, so the result is 2, the
  // last of them. For "nope" no id matches, and the correct name "Line A" does not help: -1.
  for (const auto& c : cases) {
    EXPECT_EQ(FindWASAPIDevice(c.id, c.name, true, wasapi.Reader()), c.expected) << c.id << " / " << c.name;
  }
}

TEST(FuncsBassLookup, WasapiFiltersByInputFlagAndSkipsDisabledDevices) {
  auto wasapi = SampleWasapi();
  auto reader = wasapi.Reader();
  // A loopback device counts as an input device for the look-up.
  EXPECT_EQ(FindWASAPIDevice("hs.monitor", "Headset (loopback)", true, reader), 3);
  // The same id and name with the input argument turned round give -1: the flag is a filter, not a
  // preference.
  EXPECT_EQ(FindWASAPIDevice("hs.monitor", "Headset (loopback)", false, reader), -1);
  EXPECT_EQ(FindWASAPIDevice("hs", "Headset", false, reader), 2);
  EXPECT_EQ(FindWASAPIDevice("hs", "Headset", true, reader), -1);
  // The disabled "mic" keeps index 4; the enabled one is found at 5 even with
  // the disabled one's name.
  EXPECT_EQ(FindWASAPIDevice("mic", "Old mic", true, reader), 5);
  EXPECT_EQ(FindWASAPIDevice("mic", "Mic", true, reader), 5);
}

TEST(FuncsBassLookup, DefaultLoopbackIsTheMonitorOfTheDefaultOutput) {
  auto wasapi = SampleWasapi();
  EXPECT_EQ(FindWASAPIDevice(":defloopback", "", true, wasapi.Reader()), 3);
  // Without a marked default: the first enabled loopback device.
  for (auto& d : wasapi.devices) d.flags &= ~BASS_DEVICE_DEFAULT;
  // Index 1 comes before 3, so it wins once neither has the default flag.
  EXPECT_EQ(FindWASAPIDevice(":defloopback", "", true, wasapi.Reader()), 1);
  // With 1 disabled as well, the search goes on to 3, although that one is not marked as default.
  wasapi.devices[1].flags &= ~BASS_DEVICE_ENABLED;
  EXPECT_EQ(FindWASAPIDevice(":defloopback", "", true, wasapi.Reader()), 3);
  // No loopback device at all.
  FakeWasapi inputs_only{{{"Mic", "mic", kIn}}};
  // A plain input is not taken as a substitute for a missing loopback device.
  EXPECT_EQ(FindWASAPIDevice(":defloopback", "", true, inputs_only.Reader()), -1);
}

TEST(FuncsBassLists, WasapiListsSeparateLoopbackAndInputDevices) {
  auto wasapi = SampleWasapi();
  // Both containers start with an old entry, which shows that the loopback list empties them
  // before it fills them.
  TDeviceNames names{{"stale", 9}};
  TDeviceIds ids{"stale"};
  GetWASAPILoopbackDevices(names, ids, wasapi.Reader());
  EXPECT_EQ(names, (TDeviceNames{{"Speakers (loopback)", 1}, {"Headset (loopback)", 3}}));
  EXPECT_EQ(ids, (TDeviceIds{"spk.monitor", "hs.monitor"}));

  // The input list empties the ids but appends to the names it is given.
  names = {{"kept", 42}};
  ids = {"gone"};
  GetWASAPIInputDevices(names, ids, wasapi.Reader());
  // Index 4 is missing because that "mic" is disabled, and 1 and 3 are missing because they are
  // loopback devices. The stored indexes are those of the library, not positions in the list.
  EXPECT_EQ(names, (TDeviceNames{{"kept", 42}, {"Mic", 5}, {"Line in", 6}}));
  EXPECT_EQ(ids, (TDeviceIds{"mic", "line"}));
}

// Recording devices: the id is the driver text plus the second text stored
// right after the driver's terminating zero.
struct FakeRecord {
  struct Device {
    std::string name;
    std::string driver;  // with embedded zero
  };
  std::vector<Device> devices;
  // Counts the reader calls so that a test can prove the library was not asked. This is why Reader
  // is not const here.
  int calls = 0;
  TRecordDeviceReader Reader() {
    return [this](DWORD index, BASS_DEVICEINFO& info) {
      ++calls;
      if (index >= devices.size()) return false;
      info.name = devices[index].name.c_str();
      // The pointer gives the driver text up to its first zero; the second text lies behind that
      // zero in the same string and stays readable as long as the string lives.
      info.driver = devices[index].driver.c_str();
      return true;
    };
  }
};

FakeRecord SampleRecord() {
  using namespace std::string_literals;
  // The s suffix keeps the embedded zeros, where a plain literal would be cut at the first one.
  // Entries 1 and 2 differ in the second text alone, entry 0 has an empty second text, and entry 3
  // has an empty driver.
  return {{
      {"Default", "default\0\0"s},
      {"USB Mic", "plughw:CARD=Mic,DEV=0\0Mic\0"s},
      {"USB Mic", "plughw:CARD=Mic,DEV=0\0Mic2\0"s},
      {"No driver", "\0junk\0"s},
  }};
}

TEST(FuncsBassLists, RecordDevicesCarryTheDriverSuffixWhenAsked) {
  auto record = SampleRecord();
  TDeviceNames names;
  TDeviceIds ids{"old"};
  GetRecordDevices(names, ids, true, record.Reader());
  EXPECT_EQ(ids, (TDeviceIds{"default", "plughw:CARD=Mic,DEV=0Mic", "plughw:CARD=Mic,DEV=0Mic2", ""}));
  EXPECT_EQ(names[2], (TDeviceName{"USB Mic", 2}));
  names.clear();
  GetRecordDevices(names, ids, false, record.Reader());
  // Without the suffix the two USB microphones get the same id, so the ids no longer tell them
  // apart.
  EXPECT_EQ(ids, (TDeviceIds{"default", "plughw:CARD=Mic,DEV=0", "plughw:CARD=Mic,DEV=0", ""}));
}

TEST(FuncsBassLookup, RecordDeviceUsesDriverAndSecondText) {
  auto record = SampleRecord();
  // The id to find is driver and second text joined: "plughw:CARD=Mic,DEV=0" plus "Mic2" gives
  // index 2. The driver part alone matches nothing, even with the right name, and "junk" finds
  // entry 3, whose driver is empty.
  EXPECT_EQ(FindRecordDevice("plughw:CARD=Mic,DEV=0Mic2", "USB Mic", record.Reader()), 2);
  EXPECT_EQ(FindRecordDevice("plughw:CARD=Mic,DEV=0Mic", "Renamed", record.Reader()), 1);
  EXPECT_EQ(FindRecordDevice("plughw:CARD=Mic,DEV=0", "USB Mic", record.Reader()), -1);
  EXPECT_EQ(FindRecordDevice("junk", "No driver", record.Reader()), 3);
  // ":default" is answered without asking the library.
  record.calls = 0;
  EXPECT_EQ(FindRecordDevice(":default", "anything", record.Reader()), 0);
  EXPECT_EQ(record.calls, 0);
}

TEST(FuncsBassLookup, AsioDevicesUseTheDriverTextAsId) {
  std::vector<std::pair<std::string, std::string>> servers{{"JACK", "default"}, {"JACK (studio)", "studio"}};
  // Captures servers by reference, so the vector must stay alive and unchanged while the pointers
  // from c_str are in use.
  TASIODeviceReader reader = [&](DWORD index, BASS_ASIO_DEVICEINFO& info) {
    if (index >= servers.size()) return false;
    info.name = servers[index].first.c_str();
    info.driver = servers[index].second.c_str();
    return true;
  };
  EXPECT_EQ(FindASIODevice("studio", "JACK (studio)", reader), 1);
  EXPECT_EQ(FindASIODevice("STUDIO", "renamed", reader), 1);
  EXPECT_EQ(FindASIODevice("gone", "JACK", reader), -1);
  TDeviceNames names{{"kept", 7}};
  TDeviceIds ids{"x"};
  GetASIODevices(names, ids, reader);
  // As with the WASAPI inputs, names are appended while the old ids are dropped.
  EXPECT_EQ(names, (TDeviceNames{{"kept", 7}, {"JACK", 0}, {"JACK (studio)", 1}}));
  EXPECT_EQ(ids, (TDeviceIds{"default", "studio"}));
}

// The flag affects unknown codes alone: code 14 gives "No description (14)" with it and "No
// description" without it, while a known code such as 2 gets its plain text even when the number
// is asked for.
TEST(FuncsBassErrorText, TableAndUnknownCodes) {
  struct Case {
    int code;
    bool number;
    const char* text;
  } cases[] = {
      {2, true, "unable to open the file/invalid server address"},
      {3, false, "unable to find a free sound driver"},
      {5, true, "invalid handle"},
      {6, true, "unsupported sample format"},
      {19, true, "illegal type"},
      {20, true, "illegal parameter, please check settings"},
      {23, true, "wrong device selected, please check settings"},
      {25, true, "illegal sample rate"},
      {27, true, "the stream is not a file stream"},
      {37, true, "data not available"},
      {39, true, "a sufficient DirectX version is not installed"},
      {40, true, "network timeout"},
      {41, true, "unsupported file format"},
      {42, true, "unavailable speaker"},
      {44, true, "codec is not available/supported"},
      {46, true, "the device is busy"},
      {900, true, "teaser error"},
      {901, true, "teaser syntax invalid"},
      {902, true, "too few upcoming tracks"},
      {1002, true, "invalid user name/password"},
      {2100, true, "invalid password"},
      {3002, true, "hour file not found"},
      {3003, true, "minute file not found"},
      {14, true, "No description (14)"},
      {14, false, "No description"},
      {0, true, "No description (0)"},
      {-1, true, "No description (-1)"},
      {2999, true, "No description (2999)"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetBassErrorText(c.code, c.number), c.text) << c.code;
}

}  // namespace
