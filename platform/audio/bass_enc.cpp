// The BASS_Encode_* entry points: argument checks, handle look-up and error
// codes around the encoders of enc/.
#include "platform/audio/bass_enc.h"

#include <string>

#include "platform/audio/enc/encoder.h"
#include "platform/audio/enc/program_encoder.h"
#include "platform/audio/error.h"
#include "platform/os/text_codec.h"

using platform::audio::Fail;
using platform::audio::Succeed;
using platform::audio::enc::FindEncoder;
using platform::audio::enc::ProgramEncoder;

namespace {

// Constructing a std::string from a null pointer is undefined, hence the test. Null and "" become
// the same empty string, so code further down cannot tell an omitted argument from an empty one.
std::string Text(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// The program encoder of `handle`: null with the code set (5 for a stale
// handle, 37 for an encoder without a program, whose output goes nowhere).
std::shared_ptr<ProgramEncoder> FindProgramEncoder(HENCODE handle) {
  const auto encoder = FindEncoder(handle);
  if (!encoder) return Fail(BASS_ERROR_HANDLE, std::shared_ptr<ProgramEncoder>());
  // The cast result shares ownership with the table's encoder, so the object outlives a stop on
  // another thread for as long as the caller holds it.
  auto program = std::dynamic_pointer_cast<ProgramEncoder>(encoder);
  if (!program) return Fail(BASS_ERROR_NOTAVAIL, std::shared_ptr<ProgramEncoder>());
  return program;
}

}  // namespace

// The checks run in a fixed order that decides the code: a stale channel gives 5 even when a
// callback is passed too, and a callback gives 37 even when the command line is null.
HENCODE BASS_Encode_Start(DWORD channel, const void* cmdline, DWORD flags, ENCODEPROC* proc, void* /*user*/) {
  platform::audio::internal::ChannelFormat format;
  if (!platform::audio::internal::GetChannelFormat(channel, format)) return Fail(BASS_ERROR_HANDLE, HENCODE{0});
  // Handing the encoded output to a callback is not built: it goes to a cast
  // server or the built-in server.
  if (proc != nullptr) return Fail(BASS_ERROR_NOTAVAIL, HENCODE{0});
  // Has to come before the conversion below, which reads through the pointer in both branches.
  if (cmdline == nullptr) return Fail(BASS_ERROR_ILLPARAM, HENCODE{0});
  // A wide command line with an unpaired surrogate still starts; the unit becomes U+FFFD.
  const std::string line = (flags & BASS_ENCODE_UNICODE) != 0
                               ? platform::os::Utf16ToUtf8Lossy(static_cast<const char16_t*>(cmdline))
                               : std::string(static_cast<const char*>(cmdline));
  // The line is UTF-8 by now, whichever form came in, yet `flags` still carries
  // BASS_ENCODE_UNICODE. That bit describes the caller's argument and no longer this string.
  return ProgramEncoder::Start(channel, format, line, flags);
}

// The file test comes first, so a call with a file gives 37 even on a stale channel.
HENCODE BASS_Encode_StartUser(DWORD channel, const char* file, DWORD flags, ENCODEPROC* proc, void* user) {
  // Writing the callback's output to a file is not built.
  if (file != nullptr) return Fail(BASS_ERROR_NOTAVAIL, HENCODE{0});
  return platform::audio::enc::StartUserEncoder(channel, flags, proc, user);
}

BOOL BASS_Encode_SetNotify(HENCODE handle, ENCODENOTIFYPROC* proc, void* user) {
  const auto encoder = FindEncoder(handle);
  if (!encoder) return Fail(BASS_ERROR_HANDLE, FALSE);
  encoder->SetNotify(proc, user);
  return Succeed(TRUE);
}

BOOL BASS_Encode_SetPaused(HENCODE handle, BOOL paused) {
  const auto encoder = FindEncoder(handle);
  if (!encoder) return Fail(BASS_ERROR_HANDLE, FALSE);
  encoder->SetPaused(paused != FALSE);
  return Succeed(TRUE);
}

// A stopped answer comes with code 5, since an encoder that can still be found reports either
// paused or playing.
DWORD BASS_Encode_IsActive(HENCODE handle) {
  const auto encoder = FindEncoder(handle);
  if (!encoder) return Fail(BASS_ERROR_HANDLE, BASS_ACTIVE_STOPPED);
  return Succeed(encoder->Paused() ? BASS_ACTIVE_PAUSED : BASS_ACTIVE_PLAYING);
}

// StopEncoder does the look-up itself, so there is no separate FindEncoder step whose answer could
// be outdated by the time of the stop.
BOOL BASS_Encode_Stop(HENCODE handle) {
  if (!platform::audio::enc::StopEncoder(handle, false)) return Fail(BASS_ERROR_HANDLE, FALSE);
  return Succeed(TRUE);
}

// Failure is all bits set, because 0 is a valid count for an encoder that has produced nothing
// yet.
QWORD BASS_Encode_GetCount(HENCODE handle, DWORD count) {
  const auto encoder = FindProgramEncoder(handle);
  // FindProgramEncoder has already set 5 or 37; another Fail here would overwrite the more exact
  // code.
  if (!encoder) return static_cast<QWORD>(-1);
  const QWORD value = encoder->Count(count);
  if (value == static_cast<QWORD>(-1)) return Fail(BASS_ERROR_NOTAVAIL, value);
  return Succeed(value);
}

DWORD BASS_Encode_GetProcessId(HENCODE handle) {
  const auto encoder = FindProgramEncoder(handle);
  if (!encoder) return 0;
  return Succeed(encoder->ProcessId());
}

BOOL BASS_Encode_CastInit(HENCODE handle, const char* server, const char* pass, const char* content,
                          const char* name, const char* url, const char* genre, const char* desc,
                          const char* headers, DWORD bitrate, DWORD pub) {
  // Holding the encoder keeps it alive while connecting; a stop meanwhile
  // cancels the connect and fails the call.
  const auto encoder = FindProgramEncoder(handle);
  if (!encoder) return FALSE;
  // The server is the one text that must be present. The others go through Text, so null is
  // accepted for them and arrives as an empty string.
  if (server == nullptr || *server == 0) return Fail(BASS_ERROR_ILLPARAM, FALSE);
  platform::audio::cast::CastParams params;
  params.server = server;
  params.pass = Text(pass);
  params.content = Text(content);
  params.name = Text(name);
  params.url = Text(url);
  params.genre = Text(genre);
  params.desc = Text(desc);
  params.headers = Text(headers);
  params.bitrate = bitrate;
  params.is_public = pub != 0;
  // The encoder's cast methods return their code instead of setting it, and the wrapper turns it
  // into the thread's error code. `params` is moved from here and must not be read afterwards.
  const int error = encoder->CastInit(std::move(params));
  if (error != BASS_OK) return Fail(error, FALSE);
  return Succeed(TRUE);
}

BOOL BASS_Encode_CastSetTitle(HENCODE handle, const char* title, const char* /*url*/) {
  const auto encoder = FindProgramEncoder(handle);
  if (!encoder) return FALSE;
  // A null title is not refused: it is passed on as an empty title.
  const int error = encoder->CastSetTitle(Text(title));
  if (error != BASS_OK) return Fail(error, FALSE);
  return Succeed(TRUE);
}

BOOL BASS_Encode_CastSendMeta(HENCODE handle, DWORD type, const void* data, DWORD length) {
  const auto encoder = FindProgramEncoder(handle);
  if (!encoder) return FALSE;
  if (data == nullptr && length > 0) return Fail(BASS_ERROR_ILLPARAM, FALSE);
  // The view takes its size from `length`, so zero bytes inside image data are kept. Null with
  // length 0 gives an empty view. Nothing is copied here, so the caller's buffer must stay
  // unchanged during the call.
  const std::string_view bytes(static_cast<const char*>(data), data != nullptr ? length : 0);
  const int error = encoder->CastSendMeta(type, bytes);
  if (error != BASS_OK) return Fail(error, FALSE);
  return Succeed(TRUE);
}

const char* BASS_Encode_CastGetStats(HENCODE handle, DWORD type, const char* /*pass*/) {
  // One buffer per thread keeps the returned pointer valid after the call without another thread
  // overwriting it. It is replaced only on success, from a local result.
  thread_local std::string text;
  const auto encoder = FindProgramEncoder(handle);
  if (!encoder) return nullptr;
  std::string result;
  const int error = encoder->CastGetStats(type, result);
  if (error != BASS_OK) return Fail(error, static_cast<const char*>(nullptr));
  text = std::move(result);
  return Succeed(text.c_str());
}

BOOL BASS_Encode_CastSetThreadAbort(int fd) {
  // Any negative value is passed on as -1, so -7 also removes the descriptor. Zero is a valid
  // descriptor and is kept.
  platform::audio::cast::SetThreadAbortFd(fd < 0 ? -1 : fd);
  return Succeed(TRUE);
}

DWORD BASS_Encode_ServerInit(HENCODE handle, const char* port, DWORD buffer, DWORD burst, DWORD flags,
                             ENCODESERVERPROC* proc, void* user) {
  const auto encoder = FindProgramEncoder(handle);
  if (!encoder) return 0;
  // The return value is the port, so the code needs this separate way out. ServerInit has to set
  // it whenever it returns 0, or the failure would be reported with BASS_OK.
  int error = BASS_OK;
  // A null port becomes blank text and so picks a free port; the caller learns the number from the
  // result.
  const DWORD listening = encoder->ServerInit(Text(port), buffer, burst, flags, proc, user, error);
  if (listening == 0) return Fail(error, DWORD{0});
  return Succeed(listening);
}
