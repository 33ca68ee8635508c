#pragma once
// Finds page boundaries and header pages in an Ogg byte stream as it passes,
// so that a listener who joins late gets the stream's header pages (the
// identification, comment and set-up pages of Vorbis, Opus or FLAC) first
// and then audio from the start of a page.
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace platform::audio::server {

class OggPageTracker {
 public:
  // Feeds the next bytes of the stream, which start at stream offset `offset`.
  void Feed(std::string_view data, std::uint64_t offset);

  // The header pages of the current logical stream (complete pages only).
  const std::string& HeaderPages() const { return headers_; }
  bool HeadersComplete() const { return headers_complete_; }
  // Start offsets of audio pages seen so far (oldest first).
  const std::deque<std::uint64_t>& AudioPageStarts() const { return audio_starts_; }
  // Forgets audio page starts before `offset`.
  void DropBefore(std::uint64_t offset);
  // False once the stream turned out not to be Ogg.
  bool IsOgg() const { return ogg_; }

 private:
  void TakePages();

  std::string pending_;              // bytes of a page not yet complete
  std::uint64_t pending_offset_ = 0;  // stream offset of pending_[0]
  std::string headers_;
  bool headers_complete_ = false;
  std::deque<std::uint64_t> audio_starts_;
  bool ogg_ = true;
};

}  // namespace platform::audio::server
