#pragma once
// Encoders, cast clients and the built-in stream server of the audio library.
//
// An encoder is an external program started on a channel: every block read
// from the channel (after its DSP chain) goes to the program's standard input
// as raw 16-bit signed little-endian PCM, and what the program writes to its
// standard output is the encoded stream, which a cast connection sends to a
// Shoutcast or Icecast server or the built-in server hands to its listeners.
//
// Every call sets the calling thread's error code (BASS_ErrorGetCode): 0 on
// success. Stale and 0 handles fail with BASS_ERROR_HANDLE and do nothing else.
#include "platform/audio/bass_defs.h"

// Start flags.
inline constexpr DWORD BASS_ENCODE_NOHEAD = 0x1;        // no WAV header (always the case here)
inline constexpr DWORD BASS_ENCODE_FP_16BIT = 0x4;      // float samples become 16-bit (always the case)
inline constexpr DWORD BASS_ENCODE_PAUSE = 0x20;        // start paused
inline constexpr DWORD BASS_ENCODE_CAST_NOLIMIT = 0x1000;  // no rate limit on cast data (always the case)
inline constexpr DWORD BASS_ENCODE_AUTOFREE = 0x40000;  // freed together with its channel
inline constexpr DWORD BASS_ENCODE_UNICODE = 0x80000000;  // the command line is char16_t text

// Notification statuses.
inline constexpr DWORD BASS_ENCODE_NOTIFY_ENCODER = 1;    // the encoder program ended
inline constexpr DWORD BASS_ENCODE_NOTIFY_CAST = 2;       // the cast connection ended
inline constexpr DWORD BASS_ENCODE_NOTIFY_CAST_TIMEOUT = 0x10000;  // server slow to take data
inline constexpr DWORD BASS_ENCODE_NOTIFY_FREE = 0x10002;  // the encoder was freed with its channel

// BASS_Encode_GetCount kinds.
inline constexpr DWORD BASS_ENCODE_COUNT_OUT = 1;   // bytes the encoder program produced
inline constexpr DWORD BASS_ENCODE_COUNT_CAST = 2;  // bytes sent to the cast server

// BASS_Encode_CastGetStats types.
inline constexpr DWORD BASS_ENCODE_STATS_ICE = 1;  // Icecast mount statistics (XML)

// BASS_Encode_CastSendMeta types: base + image kind (0 JPEG, 1 PNG, 2 BMP, 3 GIF).
inline constexpr DWORD BASS_ENCODE_META_STATION_LOGO = 0x4000;
inline constexpr DWORD BASS_ENCODE_META_ARTWORK = 0x4100;

// BASS_Encode_ServerInit flags.
inline constexpr DWORD BASS_ENCODE_SERVER_META = 0x2;  // ICY metadata for listeners that ask for it
// Listen on the loopback addresses only (127.0.0.1 and ::1) instead of on
// every local address: for stations that serve local clients only.
inline constexpr DWORD BASS_ENCODE_SERVER_LOCALONLY = 0x10000;
// `burst` is a time in milliseconds of audio rather than a byte count: a new
// listener first gets the stream's most recent `burst` ms (at most `buffer`
// bytes of it), however far the encoder's real bit rate is from its nominal
// one. The time is that of the audio fed to the encoder.
inline constexpr DWORD BASS_ENCODE_SERVER_BURST_MS = 0x20000;

// Size of the header buffer handed to ENCODESERVERPROC (request in, answer out).
inline constexpr DWORD BASS_ENCODE_SERVER_HEADERS_SIZE = 4096;

using ENCODEPROC = void(HENCODE handle, DWORD channel, const void* buffer, DWORD length, void* user);
using ENCODENOTIFYPROC = void(HENCODE handle, DWORD status, void* user);
// Called on the server's thread when a listener connects (`connect` TRUE:
// `headers` holds the request header block, NUL-terminated; the callback
// writes the complete response header block into it, which is sent unchanged;
// FALSE refuses the listener after sending that answer) and once when an
// accepted listener goes (`connect` FALSE, `headers` NULL). Listeners still
// connected when the encoder stops are reported gone by the server thread as
// it ends, which may be after BASS_Encode_Stop returned (a stop never waits
// for the callback): `user` must stay valid until then.
using ENCODESERVERPROC = BOOL(HENCODE handle, BOOL connect, const char* client, char* headers, void* user);

// Starts the command line `cmdline` (const char* UTF-8, or const char16_t*
// with BASS_ENCODE_UNICODE) on `channel`. The program is found beside the
// given path, in "Plugins" beside this program, or on PATH (a Windows ".exe"
// name is taken as the program of that name). Handing the output to `proc`
// is not built: a `proc` fails with BASS_ERROR_NOTAVAIL.
HENCODE BASS_Encode_Start(DWORD channel, const void* cmdline, DWORD flags, ENCODEPROC* proc, void* user);
// An encoder that hands the channel's data to `proc` instead of a program.
// Writing to `file` is not built: a `file` fails with BASS_ERROR_NOTAVAIL.
HENCODE BASS_Encode_StartUser(DWORD channel, const char* file, DWORD flags, ENCODEPROC* proc, void* user);
// Sets or (with NULL) removes the notification. After a removal returns no
// new notification starts; a running one is not waited for, so this may be
// called from inside the notification and while holding a lock it takes.
BOOL BASS_Encode_SetNotify(HENCODE handle, ENCODENOTIFYPROC* proc, void* user);
BOOL BASS_Encode_SetPaused(HENCODE handle, BOOL paused);
// BASS_ACTIVE_STOPPED (0, also for stale handles), _PLAYING or _PAUSED.
DWORD BASS_Encode_IsActive(HENCODE handle);
// Ends the encoder, its cast connection and its server. Never waits for a
// running callback nor for a program that no longer reads its input. No
// notification follows an explicit stop (a free with the channel sends
// BASS_ENCODE_NOTIFY_FREE).
BOOL BASS_Encode_Stop(HENCODE handle);
// -1 where the kind does not apply (no program, no cast connection).
QWORD BASS_Encode_GetCount(HENCODE handle, DWORD count);
// The process id of the encoder program, 0 (+ code) when it has none.
DWORD BASS_Encode_GetProcessId(HENCODE handle);

// Connects the encoder's output to a server; blocks until the server accepted
// or refused the source. `server`: "host:port" Shoutcast v1, "host:port,sid"
// Shoutcast v2, "host:port/mount" or "host" Icecast. `pass` may be
// "user:password". `headers`: extra CR LF-ended lines. `bitrate` in kbit/s;
// `pub` non-zero for a public stream.
BOOL BASS_Encode_CastInit(HENCODE handle, const char* server, const char* pass, const char* content,
                          const char* name, const char* url, const char* genre, const char* desc,
                          const char* headers, DWORD bitrate, DWORD pub);
BOOL BASS_Encode_CastSetTitle(HENCODE handle, const char* title, const char* url);
BOOL BASS_Encode_CastSendMeta(HENCODE handle, DWORD type, const void* data, DWORD length);
// The text stays valid until the next call on the same thread.
const char* BASS_Encode_CastGetStats(HENCODE handle, DWORD type, const char* pass);
// Cast requests (CastSetTitle, CastSendMeta, CastGetStats) wait on the network
// for at most the network time-out, and a stop of the encoder ends them at
// once. A thread that must itself be stoppable at once while a server hangs
// names a descriptor here (an eventfd it signals once to stop, open while
// set): from then on every request of the calling thread also ends, failing
// with BASS_ERROR_HANDLE, once that descriptor is readable. -1 removes it.
BOOL BASS_Encode_CastSetThreadAbort(int fd);

// Serves the encoder's output on `port` (a port number as text, blanks around
// it allowed; blank or "0" picks a free port; anything else fails with
// BASS_ERROR_ILLPARAM). `buffer` and `burst` in bytes (`burst` in milliseconds
// with BASS_ENCODE_SERVER_BURST_MS). Returns the port listened on, or 0 + code.
DWORD BASS_Encode_ServerInit(HENCODE handle, const char* port, DWORD buffer, DWORD burst, DWORD flags,
                             ENCODESERVERPROC* proc, void* user);
