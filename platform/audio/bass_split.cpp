// The splitter's entry point, around the split streams of internal/split.cpp.
#include "platform/audio/bass.h"
#include "platform/audio/internal/split.h"

using namespace platform::audio;

// Creates a split stream over an existing channel, which must carry the decode flag. A channel map
// is refused, and nothing is created until all checks pass.
HSTREAM BASS_Split_StreamCreate(DWORD channel, DWORD flags, const int* chanmap) {
  auto source = FindChannel(channel);
  if (!source) return Fail(BASS_ERROR_HANDLE, HSTREAM{0});
  if (chanmap) return Fail(BASS_ERROR_ILLPARAM, HSTREAM{0});
  if (!(source->flags.load() & BASS_STREAM_DECODE)) return Fail(BASS_ERROR_DECODE, HSTREAM{0});
  return Succeed(CreateSplit(source, flags));
}
