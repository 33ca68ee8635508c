#include "platform/audio/server/ogg_pages.h"

namespace platform::audio::server {

void OggPageTracker::Feed(std::string_view data, std::uint64_t offset) {
  if (!ogg_) return;
  if (pending_.empty()) pending_offset_ = offset;
  pending_.append(data);
  TakePages();
}

void OggPageTracker::TakePages() {
  for (;;) {
    if (pending_.size() < 27) return;
    if (pending_.compare(0, 4, "OggS") != 0) {
      ogg_ = false;  // not an Ogg stream, or lost sync: stop tracking
      pending_.clear();
      return;
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(pending_[i]); };
    const std::size_t segments = byte(26);
    if (pending_.size() < 27 + segments) return;
    std::size_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) body += byte(27 + i);
    const std::size_t page_size = 27 + segments + body;
    if (pending_.size() < page_size) return;

    const bool begins_stream = (byte(5) & 0x02) != 0;
    std::uint64_t granule = 0;
    for (int i = 7; i >= 0; --i) granule = (granule << 8) | byte(6 + static_cast<std::size_t>(i));
    if (begins_stream) {
      // A new logical stream (a chained stream starts over): new headers.
      headers_.clear();
      headers_complete_ = false;
    }
    // Header pages carry granule position 0; the first page with any other
    // value starts the audio.
    if (!headers_complete_ && granule == 0) {
      headers_.append(pending_, 0, page_size);
    } else {
      headers_complete_ = true;
      audio_starts_.push_back(pending_offset_);
    }
    pending_.erase(0, page_size);
    pending_offset_ += page_size;
  }
}

void OggPageTracker::DropBefore(std::uint64_t offset) {
  while (!audio_starts_.empty() && audio_starts_.front() < offset) audio_starts_.pop_front();
}

}  // namespace platform::audio::server
