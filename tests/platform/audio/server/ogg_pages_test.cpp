// Header pages and page starts of an Ogg stream that arrives in arbitrary pieces.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "platform/audio/server/ogg_pages.h"

namespace platform::audio::server {
namespace {

// One page: flags (0x02 = first page of a logical stream), granule, a body.
std::string Page(unsigned char flags, std::uint64_t granule, const std::string& body) {
  std::string p = "OggS";
  p += '\0';
  p += static_cast<char>(flags);
  // Granule goes out low byte first: 960 (0x3C0) becomes C0 03 and six zero bytes.
  for (int i = 0; i < 8; ++i) p += static_cast<char>((granule >> (8 * i)) & 0xFF);
  p += std::string(4, '\x11');  // serial
  p += std::string(4, '\0');    // sequence
  p += std::string(4, '\0');    // checksum (not checked)
  std::size_t left = body.size();
  std::string lacing;
  // The body length is spelled as a run of 255s closed by a value below 255, so 300 gives 255, 45.
  // The loop runs at least once: an empty body still gets one 0, and exactly 255 bytes give 255,
  // 0.
  do {
    const std::size_t n = std::min<std::size_t>(left, 255);
    lacing += static_cast<char>(n);
    left -= n;
    if (n < 255) break;
  } while (true);
  // The count has to fit one byte, so a body must stay below 255 * 255 bytes; the longest one
  // here, 1999 bytes, needs 8 values.
  p += static_cast<char>(lacing.size());
  p += lacing;
  p += body;
  return p;
}

TEST(OggPageTrackerTest, HeaderPagesAndAudioPageStartsFromAnyPieces) {
  const std::string head = Page(0x02, 0, "OpusHead....") + Page(0, 0, std::string(600, 't'));  // 600: two lacing values
  const std::string audio1 = Page(0, 960, std::string(300, 'a'));
  const std::string audio2 = Page(0, 1920, std::string(100, 'b'));
  const std::string stream = head + audio1 + audio2;
  // Single bytes and sevens split the page headers themselves. With 1000, the first piece holds
  // the 670 header bytes, the 329 of audio1 and one byte of audio2.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
    OggPageTracker t;
    for (std::size_t pos = 0; pos < stream.size(); pos += piece) t.Feed(stream.substr(pos, piece), pos);
    EXPECT_TRUE(t.IsOgg());
    EXPECT_TRUE(t.HeadersComplete());
    EXPECT_EQ(t.HeaderPages(), head) << piece;
    ASSERT_EQ(t.AudioPageStarts().size(), 2u) << piece;
    EXPECT_EQ(t.AudioPageStarts()[0], head.size());
    EXPECT_EQ(t.AudioPageStarts()[1], head.size() + audio1.size());
    // One byte past the first audio page's start is enough to drop that start; the second stays.
    t.DropBefore(head.size() + 1);
    EXPECT_EQ(t.AudioPageStarts().size(), 1u);
  }
}

TEST(OggPageTrackerTest, ANewLogicalStreamBringsNewHeadersAndGarbageStopsTracking) {
  OggPageTracker t;
  const std::string first = Page(0x02, 0, "old head") + Page(0, 500, "audio");
  const std::string second = Page(0x02, 0, "new head") + Page(0, 0, "new tags");
  t.Feed(first, 0);
  t.Feed(second, first.size());
  EXPECT_EQ(t.HeaderPages(), second);
  // Both pages of the new stream have granule 0 and no audio page has followed them yet.
  EXPECT_FALSE(t.HeadersComplete());

  OggPageTracker mp3;
  mp3.Feed(std::string("\xff\xfb\x90\x00") + std::string(100, '\0'), 0);
  EXPECT_FALSE(mp3.IsOgg());
  EXPECT_TRUE(mp3.AudioPageStarts().empty());
}

// Pages of random sizes, flags and granules, now and then cut short or
// followed by stray bytes, fed in random pieces: whatever the tracker
// reports must point at page starts inside what it was given.
TEST(OggPageTrackerTest, RandomStreamsGiveOnlyPlausibleAnswers) {
  // The fixed seed repeats the same sequence of streams in one build; the deadline only decides
  // how many of them are run.
  std::mt19937 random(20240611);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int streams = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::string stream;
    const int pages = 1 + static_cast<int>(random() % 30);
    for (int i = 0; i < pages; ++i) {
      std::string page = Page(static_cast<unsigned char>(random() % 8), random() % 3 == 0 ? 0 : random(),
                              std::string(random() % 2000, static_cast<char>(random())));
      // One roll per page, so a page gets at most one kind of damage. Page never returns fewer
      // than 28 bytes, which keeps the modulos below valid.
      const unsigned r = random() % 20;
      if (r == 0) page.resize(random() % page.size());                         // cut short
      if (r == 1) page[random() % page.size()] = static_cast<char>(random());  // any byte changed
      if (r == 2) page += std::string(random() % 40, static_cast<char>(random()));
      stream += page;
    }
    OggPageTracker t;
    for (std::size_t pos = 0; pos < stream.size();) {
      const std::size_t piece = 1 + random() % 3000;
      t.Feed(std::string_view(stream).substr(pos, piece), pos);
      // This may step past the end; substr shortens the last piece and the loop then stops.
      pos += piece;
    }
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i < t.AudioPageStarts().size(); ++i) {
      const std::uint64_t start = t.AudioPageStarts()[i];
      if (i > 0) {
        EXPECT_GT(start, previous);
      }
      previous = start;
      // The 27 fixed header bytes must fit. It is an ASSERT because compare throws when the start
      // lies beyond the string.
      ASSERT_LE(start + 27, stream.size());
      EXPECT_EQ(stream.compare(static_cast<std::size_t>(start), 4, "OggS"), 0) << start;
    }
    EXPECT_LE(t.HeaderPages().size(), stream.size());
    if (!t.HeaderPages().empty()) {
      EXPECT_EQ(t.HeaderPages().compare(0, 4, "OggS"), 0);
    }
    ++streams;
  }
  // Keeps the test from passing after checking hardly anything.
  EXPECT_GT(streams, 100);
}

}  // namespace
}  // namespace platform::audio::server
