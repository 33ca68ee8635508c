#pragma once
// Files as sources of decoding channels.
#include <memory>
#include <string>

#include "platform/audio/internal/channel_access.h"

namespace platform::audio {

// Opens the part [offset, offset + length) of the file at `path` (UTF-8;
// length 0: to its end) for decoding. Null + `error` (2 cannot be opened, 41
// no audio format known, 44 no decoder, 6 unusable format) on failure.
std::unique_ptr<internal::SampleSource> OpenFileSource(const std::string& path, QWORD offset, QWORD length,
                                                       int& error);

}  // namespace platform::audio
