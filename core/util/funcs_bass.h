#pragma once
// Device lists and device look-ups of the capture families (recording, WASAPI,
// ASIO) and the texts of the audio library's error codes.
#include <functional>
#include <string>
#include <vector>

#include "platform/audio/bass_capture.h"

// One entry of a device list shown to the user: its display name and the
// device's index in the audio library's numbering (which counts every device,
// also those the list skips).
struct TDeviceName {
  std::string Name;
  int Index = -1;
  bool operator==(const TDeviceName&) const = default;
};
using TDeviceNames = std::vector<TDeviceName>;
using TDeviceIds = std::vector<std::string>;

// Readers of the library's device information; the plain overloads below use
// the audio library itself, the others let a caller supply the devices.
using TRecordDeviceReader = std::function<bool(DWORD index, BASS_DEVICEINFO& info)>;
using TWASAPIDeviceReader = std::function<bool(DWORD index, BASS_WASAPI_DEVICEINFO& info)>;
using TASIODeviceReader = std::function<bool(DWORD index, BASS_ASIO_DEVICEINFO& info)>;

// The stored ids with a meaning of their own.
inline constexpr const char* kDefaultDeviceId = ":default";
inline constexpr const char* kDefaultLoopbackId = ":defloopback";

// Empties `ids` (not `names`) and adds every recording device: its name and,
// as id, its driver text, followed by the second text after the driver's
// terminating zero when `withDriverSuffix` is set and the driver text is not
// empty.
void GetRecordDevices(TDeviceNames& names, TDeviceIds& ids, bool withDriverSuffix);
void GetRecordDevices(TDeviceNames& names, TDeviceIds& ids, bool withDriverSuffix,
                      const TRecordDeviceReader& reader);

// Empties both lists and adds every enabled loopback device.
void GetWASAPILoopbackDevices(TDeviceNames& names, TDeviceIds& ids);
void GetWASAPILoopbackDevices(TDeviceNames& names, TDeviceIds& ids, const TWASAPIDeviceReader& reader);

// Empties `ids` (not `names`) and adds every enabled input device that is not
// a loopback device.
void GetWASAPIInputDevices(TDeviceNames& names, TDeviceIds& ids);
void GetWASAPIInputDevices(TDeviceNames& names, TDeviceIds& ids, const TWASAPIDeviceReader& reader);

// Empties `ids` (not `names`) and adds every ASIO device, the driver text as id.
void GetASIODevices(TDeviceNames& names, TDeviceIds& ids);
void GetASIODevices(TDeviceNames& names, TDeviceIds& ids, const TASIODeviceReader& reader);

// Initialises ASIO device `device` (it stays initialised) and fills `list` with
// one line "[n]: name" per input channel; `second` gets the same lines. Both
// stay empty when the device cannot be initialised or read.
void GetASIOInputChannels(int device, std::vector<std::string>& list, std::vector<std::string>& second);

// The look-ups of a stored device: the first device whose id and name both
// match (ignoring case), else the last whose id matches, else -1.
int FindRecordDevice(const std::string& id, const std::string& name);
int FindRecordDevice(const std::string& id, const std::string& name, const TRecordDeviceReader& reader);
// Over the enabled WASAPI devices whose input flag equals `input` (loopback
// devices are input devices). The id ":defloopback" names the loopback device
// of the default output device (the first loopback device when none is marked
// default).
int FindWASAPIDevice(const std::string& id, const std::string& name, bool input);
int FindWASAPIDevice(const std::string& id, const std::string& name, bool input,
                     const TWASAPIDeviceReader& reader);
int FindASIODevice(const std::string& id, const std::string& name);
int FindASIODevice(const std::string& id, const std::string& name, const TASIODeviceReader& reader);

// The text of an audio library error code (or of one of the program's own
// codes). Unknown codes give "No description", followed by " (code)" when
// `withNumber` is set. Safe on any thread.
std::string GetBassErrorText(int code, bool withNumber);
