// The stream entry points: push, dummy and callback streams, and freeing any
// channel, around the stream kinds of internal/streams.cpp.
#include "platform/audio/bass.h"
#include "platform/audio/internal/streams.h"

using namespace platform::audio;

// Creates push, dummy and callback streams, queues data into push streams and frees channels,
// finding each channel by its handle. The proc argument doubles as a selector: two special values
// choose a push or dummy stream, and other values are passed on as the callback.
HSTREAM BASS_StreamCreate(DWORD freq, DWORD chans, DWORD flags, STREAMPROC* proc, void* user) {
  if (freq == 0 || freq > 1'000'000) return Fail(BASS_ERROR_FREQ, HSTREAM{0});
  if (chans == 0 || chans > 32) return Fail(BASS_ERROR_FORMAT, HSTREAM{0});
  const DWORD device = CurrentDevice();
  std::shared_ptr<Channel> ch;
  if (proc == STREAMPROC_PUSH)
    ch = std::make_shared<PushStream>(freq, chans, flags, device);
  else if (proc == STREAMPROC_DUMMY)
    ch = std::make_shared<DummyStream>(ChannelKind::kDummy, freq, chans, flags, device);
  else
    ch = std::make_shared<CallbackStream>(freq, chans, flags, device, proc, user);
  // Read before the move below, which leaves ch empty.
  const HSTREAM h = ch->handle;
  RegisterChannel(std::move(ch));
  return Succeed(h);
}

DWORD BASS_StreamPutData(HSTREAM handle, const void* buffer, DWORD length) {
  constexpr DWORD kError = 0xFFFFFFFF;
  auto ch = FindChannel(handle);
  if (!ch) return Fail(BASS_ERROR_HANDLE, kError);
  // This check is what makes the static_cast below valid.
  if (ch->kind != ChannelKind::kPush) return Fail(BASS_ERROR_NOTAVAIL, kError);
  auto& push = static_cast<PushStream&>(*ch);
  // The length carries the end mark as a flag: 4096 | BASS_STREAMPROC_END gives end true and bytes
  // 4096.
  const bool end = (length & BASS_STREAMPROC_END) != 0;
  const DWORD bytes = length & ~BASS_STREAMPROC_END;
  if (bytes > 0 && buffer == nullptr) return Fail(BASS_ERROR_ILLPARAM, kError);
  // A zero length without the end mark adds nothing and just asks how much is queued.
  if (bytes == 0 && !end) return Succeed(push.Queued());
  return Succeed(push.Put(buffer, bytes, end));
}

BOOL BASS_StreamFree(HSTREAM handle) {
  auto ch = UnregisterChannel(handle);
  if (!ch) return Fail(BASS_ERROR_HANDLE, FALSE);
  FreeChannel(ch);
  return Succeed(TRUE);
}
