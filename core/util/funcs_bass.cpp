/*
 * Walks the BASS record, WASAPI and ASIO devices to list them for a choice, finds a saved choice
 * again by id and name, and words error codes. The list and find functions take a reader that
 * fills one device's info by index; their shorter overloads pass the real library call, so the
 * same logic also runs on a supplied reader. Lists and lookups carry the library's device index,
 * not a position in a list, because filtered walks skip devices. A lookup that finds nothing gives
 * -1.
 */
#include "core/util/funcs_bass.h"

#include "platform/audio/error.h"
#include "platform/os/ascii.h"

#include <cstring>
#include <optional>

namespace {

// A null text becomes an empty string, because constructing std::string from a null pointer is
// undefined.
std::string Text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

// The second text that the library stores right after the driver text's
// terminating zero.
std::string DriverSuffix(const char* driver) {
  // The memory must hold two zero-terminated texts back to back: for "abc", zero, "def", zero the
  // result is "def". A reader that supplies its own driver text has to keep this layout.
  if (driver == nullptr) return {};
  return Text(driver + std::strlen(driver) + 1);
}

// Owns copies of the texts, so a candidate doesn't depend on the info structure of the walk, which
// is gone after each step.
struct Candidate {
  int index;
  std::string id;
  std::string name;
};

// First candidate matching both id and name, else the last matching the id.
int LookUp(const std::vector<Candidate>& devices, const std::string& id, const std::string& name) {
  // Later id matches overwrite earlier ones until a name matches too. With the same id at indexes
  // 2 and 5, a name equal to that of 2 stops there and gives 2; a name equal to neither gives 5.
  // Case is ignored in both texts.
  int result = -1;
  for (const auto& device : devices) {
    if (!platform::os::EqualsNoCase(device.id, id)) continue;
    result = device.index;
    if (platform::os::EqualsNoCase(device.name, name)) break;
  }
  return result;
}

bool ReadRecordDevice(DWORD index, BASS_DEVICEINFO& info) {
  return BASS_RecordGetDeviceInfo(index, &info) != FALSE;
}
bool ReadWASAPIDevice(DWORD index, BASS_WASAPI_DEVICEINFO& info) {
  return BASS_WASAPI_GetDeviceInfo(index, &info) != FALSE;
}
bool ReadASIODevice(DWORD index, BASS_ASIO_DEVICEINFO& info) {
  return BASS_ASIO_GetDeviceInfo(index, &info) != FALSE;
}

// Walks the devices from index 0 until the reader fails (the numbering has no
// gaps).
template <typename Info, typename Reader, typename Visit>
void ForEachDevice(const Reader& reader, Visit visit) {
  for (DWORD index = 0;; ++index) {
    // Zeroed anew for each index, so nothing from the previous device shows through in a field the
    // reader leaves unset.
    Info info{};
    if (!reader(index, info)) return;
    visit(static_cast<int>(index), info);
  }
}

bool IsEnabled(const BASS_WASAPI_DEVICEINFO& info) { return (info.flags & BASS_DEVICE_ENABLED) != 0; }
bool IsLoopback(const BASS_WASAPI_DEVICEINFO& info) { return (info.flags & BASS_DEVICE_LOOPBACK) != 0; }
bool IsInput(const BASS_WASAPI_DEVICEINFO& info) { return (info.flags & BASS_DEVICE_INPUT) != 0; }

// Appends the enabled devices `wanted` picks to `names`; `ids` gets their ids
// alone (it is emptied first).
template <typename Wanted>
void AddWASAPIDevices(TDeviceNames& names, TDeviceIds& ids, const TWASAPIDeviceReader& reader, Wanted wanted) {
  // Names are appended while ids start empty, so the two lists line up only from the first name
  // added here: with one entry already in `names`, ids[0] belongs to names[1].
  ids.clear();
  ForEachDevice<BASS_WASAPI_DEVICEINFO>(reader, [&](int index, const BASS_WASAPI_DEVICEINFO& info) {
    if (!IsEnabled(info) || !wanted(info)) return;
    names.push_back({Text(info.name), index});
    ids.push_back(Text(info.id));
  });
}

int FindDefaultLoopback(const TWASAPIDeviceReader& reader) {
  int first = -1;
  int preferred = -1;
  ForEachDevice<BASS_WASAPI_DEVICEINFO>(reader, [&](int index, const BASS_WASAPI_DEVICEINFO& info) {
    // Enabled loopbacks at 4 and 6 with the default flag on 6 give 6; without that flag on either
    // they give 4. With no enabled loopback the result is -1.
    if (!IsEnabled(info) || !IsLoopback(info)) return;
    if (first < 0) first = index;
    if (preferred < 0 && (info.flags & BASS_DEVICE_DEFAULT) != 0) preferred = index;
  });
  return preferred >= 0 ? preferred : first;
}

}  // namespace

void GetRecordDevices(TDeviceNames& names, TDeviceIds& ids, bool withDriverSuffix,
                      const TRecordDeviceReader& reader) {
  ids.clear();
  ForEachDevice<BASS_DEVICEINFO>(reader, [&](int index, const BASS_DEVICEINFO& info) {
    std::string id = Text(info.driver);
    // FindRecordDevice compares with the driver text plus its suffix, so an id listed without a
    // non-empty suffix does not match there.
    if (withDriverSuffix && !id.empty()) id += DriverSuffix(info.driver);
    names.push_back({Text(info.name), index});
    ids.push_back(std::move(id));
  });
}
void GetRecordDevices(TDeviceNames& names, TDeviceIds& ids, bool withDriverSuffix) {
  GetRecordDevices(names, ids, withDriverSuffix, ReadRecordDevice);
}

void GetWASAPILoopbackDevices(TDeviceNames& names, TDeviceIds& ids, const TWASAPIDeviceReader& reader) {
  // Emptied here because the shared helper only appends; the input list below keeps the entries
  // its caller already put in.
  names.clear();
  AddWASAPIDevices(names, ids, reader, [](const BASS_WASAPI_DEVICEINFO& info) { return IsLoopback(info); });
}
void GetWASAPILoopbackDevices(TDeviceNames& names, TDeviceIds& ids) {
  GetWASAPILoopbackDevices(names, ids, ReadWASAPIDevice);
}

void GetWASAPIInputDevices(TDeviceNames& names, TDeviceIds& ids, const TWASAPIDeviceReader& reader) {
  // Loopback devices carry the input flag as well, so they have to be excluded explicitly.
  AddWASAPIDevices(names, ids, reader,
                   [](const BASS_WASAPI_DEVICEINFO& info) { return IsInput(info) && !IsLoopback(info); });
}
void GetWASAPIInputDevices(TDeviceNames& names, TDeviceIds& ids) {
  GetWASAPIInputDevices(names, ids, ReadWASAPIDevice);
}

void GetASIODevices(TDeviceNames& names, TDeviceIds& ids, const TASIODeviceReader& reader) {
  ids.clear();
  ForEachDevice<BASS_ASIO_DEVICEINFO>(reader, [&](int index, const BASS_ASIO_DEVICEINFO& info) {
    names.push_back({Text(info.name), index});
    ids.push_back(Text(info.driver));
  });
}
void GetASIODevices(TDeviceNames& names, TDeviceIds& ids) { GetASIODevices(names, ids, ReadASIODevice); }

void GetASIOInputChannels(int device, std::vector<std::string>& list, std::vector<std::string>& second) {
  list.clear();
  // An already open device answers 14 and is used as it is.
  if (!BASS_ASIO_Init(device, 0) && BASS_ASIO_ErrorGetCode() != BASS_ERROR_ALREADY) {
    // On failure both lists come back empty, with no entries left from an earlier device.
    second = list;
    return;
  }
  // The info calls below act on the current ASIO device, which need not be this one when it was
  // already open.
  BASS_ASIO_SetDevice(static_cast<DWORD>(device));
  BASS_ASIO_INFO info{};
  if (BASS_ASIO_GetInfo(&info)) {
    for (DWORD channel = 0; channel < info.inputs; ++channel) {
      BASS_ASIO_CHANNELINFO channelInfo{};
      BASS_ASIO_ChannelGetInfo(TRUE, channel, &channelInfo);
      // An entry is added even if the channel query fails, with an empty name from the zeroed
      // structure, so the list position stays equal to the channel number. Channel 0 named "Left"
      // gives "[0]: Left".
      list.push_back("[" + std::to_string(channel) + "]: " + channelInfo.name);
    }
  }
  second = list;
}

int FindRecordDevice(const std::string& id, const std::string& name, const TRecordDeviceReader& reader) {
  // The default id is compared exactly, case included, and gives index 0 without asking the reader
  // whether such a device exists.
  if (id == kDefaultDeviceId) return 0;
  std::vector<Candidate> devices;
  ForEachDevice<BASS_DEVICEINFO>(reader, [&](int index, const BASS_DEVICEINFO& info) {
    devices.push_back({index, Text(info.driver) + DriverSuffix(info.driver), Text(info.name)});
  });
  return LookUp(devices, id, name);
}
int FindRecordDevice(const std::string& id, const std::string& name) {
  return FindRecordDevice(id, name, ReadRecordDevice);
}

int FindWASAPIDevice(const std::string& id, const std::string& name, bool input,
                     const TWASAPIDeviceReader& reader) {
  // The first-run default: capture what the computer plays.
  if (platform::os::EqualsNoCase(id, kDefaultLoopbackId)) return FindDefaultLoopback(reader);
  std::vector<Candidate> devices;
  ForEachDevice<BASS_WASAPI_DEVICEINFO>(reader, [&](int index, const BASS_WASAPI_DEVICEINFO& info) {
    // Disabled devices are never candidates, so a saved device that is now disabled is not found.
    // Loopback devices count as input here, since only the input flag is compared.
    if (IsEnabled(info) && IsInput(info) == input) devices.push_back({index, Text(info.id), Text(info.name)});
  });
  return LookUp(devices, id, name);
}
int FindWASAPIDevice(const std::string& id, const std::string& name, bool input) {
  return FindWASAPIDevice(id, name, input, ReadWASAPIDevice);
}

int FindASIODevice(const std::string& id, const std::string& name, const TASIODeviceReader& reader) {
  std::vector<Candidate> devices;
  ForEachDevice<BASS_ASIO_DEVICEINFO>(reader, [&](int index, const BASS_ASIO_DEVICEINFO& info) {
    // The driver text alone is the id, the same text GetASIODevices lists.
    devices.push_back({index, Text(info.driver), Text(info.name)});
  });
  return LookUp(devices, id, name);
}
int FindASIODevice(const std::string& id, const std::string& name) {
  return FindASIODevice(id, name, ReadASIODevice);
}

// `withNumber` matters only for a code without a text of its own: 7 gives "No description (7)"
// with it and "No description" without, while 5 gives "invalid handle" either way.
std::string GetBassErrorText(int code, bool withNumber) {
  switch (code) {
    case 2: return "unable to open the file/invalid server address";
    case 3: return "unable to find a free sound driver";
    case 5: return "invalid handle";
    case 6: return "unsupported sample format";
    case 19: return "illegal type";
    case 20: return "illegal parameter, please check settings";
    case 23: return "wrong device selected, please check settings";
    case 25: return "illegal sample rate";
    case 27: return "the stream is not a file stream";
    case 37: return "data not available";
    case 39: return "a sufficient DirectX version is not installed";
    case 40: return "network timeout";
    case 41: return "unsupported file format";
    case 42: return "unavailable speaker";
    case 44: return "codec is not available/supported";
    case 46: return "the device is busy";
    case 900: return "teaser error";
    case 901: return "teaser syntax invalid";
    case 902: return "too few upcoming tracks";
    case 1002: return "invalid user name/password";
    case 2100: return "invalid password";
    case 3002: return "hour file not found";
    case 3003: return "minute file not found";
    default: break;
  }
  std::string text = "No description";
  if (withNumber) text += " (" + std::to_string(code) + ")";
  return text;
}
