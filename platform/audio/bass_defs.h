/*
 * Supplies the vocabulary shared by the audio entry points: integer handles, flag words, error
 * codes, callback signatures and small records. The handle names are aliases of one 32-bit type,
 * so the compiler accepts a stream handle where an effect handle belongs, and such a mix-up shows
 * only at run time. Flags are joined with | into one DWORD. Bit values are reused between
 * families, so a constant has its meaning only in the call or record it belongs to. The records
 * carry plain pointers and free nothing.
 */
#pragma once
// Types and constants of the audio library interface. The names and values are
// the ones the program's code uses; both sides of every record are ours.
#include <cstdint>

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using QWORD = std::uint64_t;

using HSTREAM = DWORD;  // stream, mixer, split, push, file or URL channel
using HRECORD = DWORD;
using HDSP = DWORD;
using HFX = DWORD;
using HSYNC = DWORD;
using HENCODE = DWORD;
using HPLUGIN = DWORD;

#ifndef TRUE
// BOOL is an int, so callers may pass any non-zero value as true. Test against FALSE, not against
// TRUE: 2 != FALSE holds, while 2 == TRUE does not.
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Error codes (BASS_ErrorGetCode).
inline constexpr int BASS_OK = 0;
inline constexpr int BASS_ERROR_MEM = 1;
inline constexpr int BASS_ERROR_FILEOPEN = 2;
inline constexpr int BASS_ERROR_DRIVER = 3;
inline constexpr int BASS_ERROR_HANDLE = 5;
inline constexpr int BASS_ERROR_FORMAT = 6;
inline constexpr int BASS_ERROR_INIT = 8;
inline constexpr int BASS_ERROR_START = 9;
inline constexpr int BASS_ERROR_ALREADY = 14;
inline constexpr int BASS_ERROR_NOTAUDIO = 17;
inline constexpr int BASS_ERROR_NOCHAN = 18;
inline constexpr int BASS_ERROR_ILLTYPE = 19;
inline constexpr int BASS_ERROR_ILLPARAM = 20;
inline constexpr int BASS_ERROR_DEVICE = 23;
inline constexpr int BASS_ERROR_NOPLAY = 24;
inline constexpr int BASS_ERROR_FREQ = 25;
inline constexpr int BASS_ERROR_NOTFILE = 27;
inline constexpr int BASS_ERROR_NOTAVAIL = 37;
inline constexpr int BASS_ERROR_DECODE = 38;
inline constexpr int BASS_ERROR_TIMEOUT = 40;
inline constexpr int BASS_ERROR_FILEFORM = 41;
inline constexpr int BASS_ERROR_SPEAKER = 42;
inline constexpr int BASS_ERROR_CODEC = 44;
inline constexpr int BASS_ERROR_ENDED = 45;
inline constexpr int BASS_ERROR_BUSY = 46;
// The one negative code, so a failure test has to be `!= BASS_OK`; `> 0` would let this one pass
// as success.
inline constexpr int BASS_ERROR_UNKNOWN = -1;
inline constexpr int BASS_ERROR_WMA_DENIED = 1002;
inline constexpr int BASS_ERROR_CAST_DENIED = 2100;

// Channel, stream and mixer flags.
inline constexpr DWORD BASS_SAMPLE_8BITS = 0x1;
inline constexpr DWORD BASS_SAMPLE_LOOP = 0x4;
inline constexpr DWORD BASS_SAMPLE_FLOAT = 0x100;
// Has the same value as BASS_MIXER_NONSTOP and BASS_MIXER_CHAN_PAUSE. Passing a flag word meant
// for one kind of call to another changes its meaning without any error.
inline constexpr DWORD BASS_STREAM_PRESCAN = 0x20000;
inline constexpr DWORD BASS_STREAM_DECODE = 0x200000;
inline constexpr DWORD BASS_STREAM_BLOCK = 0x100000;
inline constexpr DWORD BASS_STREAM_STATUS = 0x800000;
inline constexpr DWORD BASS_ASYNCFILE = 0x40000000;
// Says that a text argument points to char16_t units instead of bytes. It describes the argument
// and not the channel, so the creating calls clear it before the flags are stored.
inline constexpr DWORD BASS_UNICODE = 0x80000000;
// A three-bit field, not a single flag: 0x02000100 & 0x07000000 gives 0x02000000. Compare the
// masked value; testing one bit would confuse neighbouring settings.
inline constexpr DWORD BASS_SPEAKER_MASK = 0x07000000;
inline constexpr DWORD BASS_MIXER_END = 0x10000;
inline constexpr DWORD BASS_MIXER_NONSTOP = 0x20000;
inline constexpr DWORD BASS_MIXER_CHAN_LIMIT = 0x4000;
inline constexpr DWORD BASS_MIXER_CHAN_PAUSE = 0x20000;
inline constexpr DWORD BASS_MIXER_CHAN_DOWNMIX = 0x400000;
inline constexpr DWORD BASS_STREAM_AUTOFREE = 0x40000;  // mixer source freed when it ends / with its mixer
inline constexpr DWORD BASS_SPLIT_SLAVE = 0x1000;
inline constexpr DWORD BASS_DEVICE_DSOUND = 0x40000;
inline constexpr DWORD BASS_DEVICE_SPEAKERS = 0x800;

// Stream procedures.
using STREAMPROC = DWORD(HSTREAM handle, void* buffer, DWORD length, void* user);
inline STREAMPROC* const STREAMPROC_DUMMY = nullptr;
// A marker to compare with, not a function to call. Going through intptr_t widens -1 to the full
// pointer width, so each address bit is set. The cast is no constant expression, which is why this
// is const and not constexpr.
inline STREAMPROC* const STREAMPROC_PUSH = reinterpret_cast<STREAMPROC*>(static_cast<std::intptr_t>(-1));
// Sits in the top bit of a stream procedure's result, leaving the low 31 bits for the byte count:
// 0x80000400 is 1024 bytes plus the end mark.
inline constexpr DWORD BASS_STREAMPROC_END = 0x80000000;

using DSPPROC = void(HDSP handle, DWORD channel, void* buffer, DWORD length, void* user);
using SYNCPROC = void(HSYNC handle, DWORD channel, DWORD data, void* user);
using DOWNLOADPROC = void(const void* buffer, DWORD length, void* user);

// Position and file-position modes, tag types.
inline constexpr DWORD BASS_POS_BYTE = 0;
inline constexpr DWORD BASS_FILEPOS_CURRENT = 0;
inline constexpr DWORD BASS_FILEPOS_DOWNLOAD = 1;
inline constexpr DWORD BASS_FILEPOS_END = 2;
inline constexpr DWORD BASS_FILEPOS_START = 3;
inline constexpr DWORD BASS_FILEPOS_CONNECTED = 4;
inline constexpr DWORD BASS_FILEPOS_BUFFER = 5;
inline constexpr DWORD BASS_FILEPOS_WMA_BUFFER = 1000;
// Zero is a real tag type here, so it cannot double as "no tag".
inline constexpr DWORD BASS_TAG_ID3 = 0;
inline constexpr DWORD BASS_TAG_ID3V2 = 1;
inline constexpr DWORD BASS_TAG_OGG = 2;
inline constexpr DWORD BASS_TAG_HTTP = 3;
inline constexpr DWORD BASS_TAG_ICY = 4;
inline constexpr DWORD BASS_TAG_META = 5;
inline constexpr DWORD BASS_TAG_WMA = 8;
inline constexpr DWORD BASS_TAG_WMA_META = 11;

// Sync types.
inline constexpr DWORD BASS_SYNC_POS = 0;
inline constexpr DWORD BASS_SYNC_END = 2;
inline constexpr DWORD BASS_SYNC_META = 4;
inline constexpr DWORD BASS_SYNC_FREE = 8;
inline constexpr DWORD BASS_SYNC_OGG_CHANGE = 12;
inline constexpr DWORD BASS_SYNC_WMA_META = 0x10101;
// This and BASS_SYNC_ONETIME modify a sync type and are ORed onto it: 0x40000000 | 2 is an end
// sync with the modifier, 0x40000002. Mask both bits off before comparing the type.
inline constexpr DWORD BASS_SYNC_MIXTIME = 0x40000000;
inline constexpr DWORD BASS_SYNC_ONETIME = 0x80000000;

// Channel activity.
inline constexpr DWORD BASS_ACTIVE_STOPPED = 0;
inline constexpr DWORD BASS_ACTIVE_PLAYING = 1;
inline constexpr DWORD BASS_ACTIVE_STALLED = 2;
inline constexpr DWORD BASS_ACTIVE_PAUSED = 3;

// Attributes.
inline constexpr DWORD BASS_ATTRIB_VOL = 2;
inline constexpr DWORD BASS_ATTRIB_PAN = 3;
inline constexpr DWORD BASS_ATTRIB_TEMPO = 0x10000;
inline constexpr DWORD BASS_ATTRIB_TEMPO_PITCH = 0x10001;
inline constexpr DWORD BASS_ATTRIB_TEMPO_FREQ = 0x10002;
// Equals BASS_ATTRIB_VOL but belongs to the envelope types. BASS_Mixer_ChannelSetEnvelope refuses
// any other type.
inline constexpr DWORD BASS_MIXER_ENV_VOL = 2;

// Configuration options.
inline constexpr DWORD BASS_CONFIG_BUFFER = 0;
inline constexpr DWORD BASS_CONFIG_CURVE_VOL = 7;
inline constexpr DWORD BASS_CONFIG_FLOATDSP = 9;
inline constexpr DWORD BASS_CONFIG_NET_BUFFER = 12;
inline constexpr DWORD BASS_CONFIG_NET_PREBUF = 15;
inline constexpr DWORD BASS_CONFIG_NET_AGENT = 16;
inline constexpr DWORD BASS_CONFIG_NET_PLAYLIST = 21;
inline constexpr DWORD BASS_CONFIG_DEV_DEFAULT = 36;
inline constexpr DWORD BASS_CONFIG_NET_READTIMEOUT = 37;
inline constexpr DWORD BASS_CONFIG_MF_DISABLE = 40;
inline constexpr DWORD BASS_CONFIG_UNICODE = 42;
inline constexpr DWORD BASS_CONFIG_ASYNCFILE_BUFFER = 45;
inline constexpr DWORD BASS_CONFIG_MF_VIDEO = 48;
inline constexpr DWORD BASS_CONFIG_MIDI_DEFFONT = 0x10403;

// Info records.
struct BASS_CHANNELINFO {
  DWORD freq = 0;
  DWORD chans = 0;
  DWORD flags = 0;
  DWORD ctype = 0;
  DWORD origres = 0;
  HPLUGIN plugin = 0;
  // Borrowed text: copying the record copies only the pointer.
  const char* filename = nullptr;
};
inline constexpr DWORD BASS_CTYPE_STREAM_WMA = 0x10300;

struct BASS_DEVICEINFO {
  const char* name = nullptr;
  // The driver text; a second text (the interface name) follows its terminating zero.
  const char* driver = nullptr;
  DWORD flags = 0;
};
// These three are bits of BASS_DEVICEINFO::flags and can be set together: 5 is enabled and
// initialised but not the default. Test with &, not ==.
inline constexpr DWORD BASS_DEVICE_ENABLED = 1;
inline constexpr DWORD BASS_DEVICE_DEFAULT = 2;
inline constexpr DWORD BASS_DEVICE_INIT = 4;

// One point of an envelope. Envelopes are passed as an array of these with a separate count, so
// nothing in the record marks the last point.
struct BASS_MIXER_NODE {
  QWORD pos = 0;
  float value = 0;
};
