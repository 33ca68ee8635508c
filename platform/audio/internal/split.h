#pragma once
// Splitter streams: channels that each deliver the same data of one source.
#include <memory>

#include "platform/audio/internal/channel.h"

namespace platform::audio {

// Makes and registers a new split of `source` (a decoding channel) on the
// calling thread's device; it starts at the source's live point. Returns its
// handle.
HSTREAM CreateSplit(const std::shared_ptr<Channel>& source, DWORD flags);

}  // namespace platform::audio
