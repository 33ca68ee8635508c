#pragma once
// The per-thread error code of the audio library: every call sets it, 0 on
// success. ASIO calls keep a code of their own with the same numbering.
#include "platform/audio/bass_defs.h"

int BASS_ErrorGetCode();
int BASS_ASIO_ErrorGetCode();

namespace platform::audio {

// Sets the calling thread's code. Returns `result` so that a failing call can
// end with `return Fail(BASS_ERROR_HANDLE, FALSE);`.
void SetError(int code);
template <typename T>
T Fail(int code, T result) {
  SetError(code);
  return result;
}
template <typename T>
T Succeed(T result) {
  SetError(BASS_OK);
  return result;
}
// The same for the ASIO calls, which keep a code of their own.
void SetAsioError(int code);
template <typename T>
T AsioFail(int code, T result) {
  SetAsioError(code);
  return result;
}
template <typename T>
T AsioSucceed(T result) {
  SetAsioError(BASS_OK);
  return result;
}

// A process-unique handle value, never 0 and never handed out twice while the
// process runs. Every kind of handle (channel, DSP, sync, encoder, ...) takes
// its values from here, so a stale handle can never name a newer object.
DWORD NewHandle();

}  // namespace platform::audio
