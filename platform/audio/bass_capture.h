#pragma once
// Capture devices of the audio library: the recording family (ALSA capture
// devices), the WASAPI family (PulseAudio sources, and the monitors of
// PulseAudio sinks as loopback devices) and the ASIO family (JACK servers,
// their capture ports the input channels).
//
// Every call sets the calling thread's error code (BASS_ErrorGetCode; ASIO
// calls: BASS_ASIO_ErrorGetCode), 0 on success. The current device of each
// family is per thread. Once a Free or Stop call returns, no capture callback
// of that device is running or will run again.
#include "platform/audio/bass_defs.h"

// ---------------------------------------------------------------------------
// Recording (ALSA capture devices). Device 0 is the system's default capture
// device ("default" PCM). BASS_DEVICEINFO::driver is the PCM name; a second
// text (the interface: card or plug-in name) follows its terminating zero.

// Called on the capture thread with 16-bit signed interleaved samples at the
// rate and channel count asked for. Return TRUE to go on, FALSE to stop.
using RECORDPROC = BOOL(HRECORD handle, const void* buffer, DWORD length, void* user);

BOOL BASS_RecordGetDeviceInfo(DWORD device, BASS_DEVICEINFO* info);
BOOL BASS_RecordInit(int device);          // 14 when already open
BOOL BASS_RecordSetDevice(DWORD device);   // TRUE only when initialised
DWORD BASS_RecordGetDevice();              // (DWORD)-1 when none is current
// flags 0 = 16-bit samples (the only format offered). Reading a recording
// as a channel is not built: without `proc` it fails with BASS_ERROR_NOTAVAIL.
HRECORD BASS_RecordStart(DWORD freq, DWORD chans, DWORD flags, RECORDPROC* proc, void* user);
BOOL BASS_RecordFree();                    // frees the current recording device

// ---------------------------------------------------------------------------
// WASAPI (PulseAudio). Numbering: every sink is listed as an output device and
// is followed at once by its monitor (a loopback device); then the sources
// that are not monitors (input devices). Indexes stay stable for the process:
// a device that goes away keeps its index and loses BASS_DEVICE_ENABLED, and
// gets it back when it returns.

struct BASS_WASAPI_DEVICEINFO {
  const char* name = nullptr;  // description shown to the user
  const char* id = nullptr;    // stable id (PulseAudio sink or source name)
  DWORD type = 0;              // BASS_WASAPI_TYPE_*
  DWORD flags = 0;             // BASS_DEVICE_* below
  float minperiod = 0;         // seconds
  float defperiod = 0;         // seconds
  DWORD mixfreq = 0;           // the device's own sample rate
  DWORD mixchans = 0;          // the device's own channel count
};

struct BASS_WASAPI_INFO {
  DWORD initflags = 0;
  DWORD freq = 0;
  DWORD chans = 0;
  DWORD format = 0;  // BASS_WASAPI_FORMAT_FLOAT
  DWORD buflen = 0;  // bytes
};

inline constexpr DWORD BASS_DEVICE_LOOPBACK = 8;
inline constexpr DWORD BASS_DEVICE_INPUT = 0x10;
// BASS_DEVICE_DEFAULT (2) marks the default sink, its monitor and the default
// source.

inline constexpr DWORD BASS_WASAPI_TYPE_SPEAKERS = 1;
inline constexpr DWORD BASS_WASAPI_TYPE_LINELEVEL = 2;
inline constexpr DWORD BASS_WASAPI_TYPE_MICROPHONE = 4;
inline constexpr DWORD BASS_WASAPI_TYPE_UNKNOWN = 8;

inline constexpr DWORD BASS_WASAPI_EXCLUSIVE = 1;
inline constexpr DWORD BASS_WASAPI_AUTOFORMAT = 2;
inline constexpr DWORD BASS_WASAPI_EVENT = 0x10;
inline constexpr DWORD BASS_WASAPI_FORMAT_FLOAT = 0;

inline constexpr DWORD BASS_WASAPI_NOTIFY_DISABLED = 1;
inline constexpr DWORD BASS_WASAPI_NOTIFY_FAIL = 256;

// Input: float samples at the device's mixfreq/mixchans (auto-format), called
// on the device's capture thread about once per period. Return 1 to go on.
using WASAPIPROC = DWORD(void* buffer, DWORD length, void* user);
// Called on a layer thread with BASS_WASAPI_NOTIFY_FAIL when a capture stopped
// because its device went away or failed (the device then delivers nothing
// until it is freed and initialised again).
using WASAPINOTIFYPROC = void(DWORD notify, DWORD device, void* user);

BOOL BASS_WASAPI_GetDeviceInfo(DWORD device, BASS_WASAPI_DEVICEINFO* info);
// Initialises a device and makes it current for the calling thread. An input
// or loopback device needs a callback; an output device is initialised
// without one and is then only held open. Playback is not built: an output
// device with a callback fails with BASS_ERROR_NOTAVAIL, and so does Start on
// an output device. 14 when open.
BOOL BASS_WASAPI_Init(int device, DWORD freq, DWORD chans, DWORD flags, float buffer,
                      float period, WASAPIPROC* proc, void* user);
BOOL BASS_WASAPI_SetDevice(DWORD device);  // TRUE only when initialised
DWORD BASS_WASAPI_GetDevice();             // (DWORD)-1 when none is current
BOOL BASS_WASAPI_Start();
BOOL BASS_WASAPI_Stop(BOOL reset);
BOOL BASS_WASAPI_Free();
BOOL BASS_WASAPI_IsStarted();
BOOL BASS_WASAPI_GetInfo(BASS_WASAPI_INFO* info);
BOOL BASS_WASAPI_SetNotify(WASAPINOTIFYPROC* proc, void* user);

// ---------------------------------------------------------------------------
// ASIO (JACK). One device per reachable JACK server: the default server, then
// the servers named in the environment variable BRENVOY_JACK_SERVERS (names
// separated by ',' or ':'). BASS_ASIO_DEVICEINFO::driver is the server name
// ("default" for the default server). The input channels are the ports of the
// graph that carry audio into it (physical capture ports and other clients'
// output ports), as found when the device was initialised.

struct BASS_ASIO_DEVICEINFO {
  const char* name = nullptr;
  const char* driver = nullptr;
};

struct BASS_ASIO_INFO {
  char name[32] = {};
  DWORD version = 0;
  DWORD inputs = 0;
  DWORD outputs = 0;
  DWORD bufmin = 0;
  DWORD bufmax = 0;
  DWORD bufpref = 0;
  int bufgran = 0;
  DWORD initflags = 0;
};

struct BASS_ASIO_CHANNELINFO {
  DWORD group = 0;
  DWORD format = 0;
  char name[128] = {};  // the JACK port's full name
};

inline constexpr DWORD BASS_ASIO_FORMAT_16BIT = 16;
inline constexpr DWORD BASS_ASIO_FORMAT_FLOAT = 19;
inline constexpr DWORD BASS_ASIO_RESET_ENABLE = 1;
inline constexpr DWORD BASS_ASIO_RESET_JOIN = 2;
inline constexpr DWORD BASS_ASIO_RESET_PAUSE = 4;
inline constexpr DWORD BASS_ASIO_NOTIFY_RATE = 1;
// Sent when the JACK server went away; the device then delivers nothing more.
inline constexpr DWORD BASS_ASIO_NOTIFY_RESET = 2;

// Input: `length` bytes of float samples (1 channel, or 2 interleaved for a
// joined pair) at the channel rate. Return 1.
using ASIOPROC = DWORD(BOOL input, DWORD channel, void* buffer, DWORD length, void* user);
using ASIONOTIFYPROC = void(DWORD notify, void* user);

BOOL BASS_ASIO_GetDeviceInfo(DWORD device, BASS_ASIO_DEVICEINFO* info);
BOOL BASS_ASIO_Init(int device, DWORD flags);  // 14 when open
BOOL BASS_ASIO_SetDevice(DWORD device);        // TRUE only when initialised
DWORD BASS_ASIO_GetDevice();                   // (DWORD)-1 when none is current
BOOL BASS_ASIO_Free();
BOOL BASS_ASIO_GetInfo(BASS_ASIO_INFO* info);
// The device rate. A rate other than the JACK server's is accepted (8000 to
// 384000 Hz): the channels are then resampled to it.
double BASS_ASIO_GetRate();
BOOL BASS_ASIO_SetRate(double rate);
BOOL BASS_ASIO_Start(DWORD buflen, DWORD threads);
BOOL BASS_ASIO_Stop();
BOOL BASS_ASIO_IsStarted();
BOOL BASS_ASIO_SetNotify(ASIONOTIFYPROC* proc, void* user);
BOOL BASS_ASIO_ChannelGetInfo(BOOL input, DWORD channel, BASS_ASIO_CHANNELINFO* info);
BOOL BASS_ASIO_ChannelEnable(BOOL input, DWORD channel, ASIOPROC* proc, void* user);
BOOL BASS_ASIO_ChannelJoin(BOOL input, DWORD channel, int channel2);
BOOL BASS_ASIO_ChannelSetFormat(BOOL input, DWORD channel, DWORD format);
BOOL BASS_ASIO_ChannelSetRate(BOOL input, DWORD channel, double rate);
double BASS_ASIO_ChannelGetRate(BOOL input, DWORD channel);
BOOL BASS_ASIO_ChannelReset(BOOL input, int channel, DWORD flags);
