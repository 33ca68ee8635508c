#include "platform/os/text_codec.h"

#include <gtest/gtest.h>

namespace {

using platform::os::AppendUtf8;
using platform::os::DecodeUtf8;
using platform::os::IsValidUtf8;
using platform::os::Utf16ToUtf8;
using platform::os::Utf8CutLength;
using platform::os::Utf16ToUtf8Lossy;
using platform::os::Utf8ToUtf16;
using platform::os::Utf8ToUtf16Lossy;
using platform::os::Windows1252ToUtf8;
using platform::os::Utf8ToWindows1252Lossy;
using platform::os::Windows1252ToUtf8Lossy;

TEST(TextCodec, AppendUtf8WritesOneToFourBytes) {
  std::string out;
  for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F3B5'}) AppendUtf8(out, cp);
  EXPECT_EQ(out, "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5");
}

TEST(TextCodec, DecodeUtf8StepsOverWhatItRead) {
  const std::string text = "A\xc3\xa9\xf0\x9f\x8e\xb5";
  std::size_t pos = 0;
  EXPECT_EQ(DecodeUtf8(text, pos), U'A');
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(DecodeUtf8(text, pos), U'\u00E9');
  EXPECT_EQ(pos, 3u);
  EXPECT_EQ(DecodeUtf8(text, pos), U'\U0001F3B5');
  EXPECT_EQ(pos, 7u);
}

TEST(TextCodec, DecodeUtf8RejectsBrokenSequences) {
  struct Case {
    std::string text;
    std::size_t next;  // where the reading goes on
  };
  const Case cases[] = {
      {"\xc3", 1},              // cut short
      {"\xc3(", 1},             // no continuation byte
      {"\x80", 1},              // a stray continuation byte
      {"\xc0\xaf", 2},          // overlong
      {"\xed\xa0\x80", 3},      // a surrogate
      {"\xf4\x90\x80\x80", 4},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    std::size_t pos = 0;
    EXPECT_FALSE(DecodeUtf8(c.text, pos)) << c.text;
    EXPECT_EQ(pos, c.next) << c.text;
    EXPECT_FALSE(IsValidUtf8(c.text)) << c.text;
  }
  EXPECT_TRUE(IsValidUtf8("Caf\xc3\xa9 \xe2\x82\xac"));
  EXPECT_TRUE(IsValidUtf8(""));
}

TEST(TextCodec, Utf8CutLengthKeepsSequencesWhole) {
  const std::string text = "ab\xe2\x82\xac" "c";  // a, b, the euro sign, c
  EXPECT_EQ(Utf8CutLength(text, 10), text.size());
  EXPECT_EQ(Utf8CutLength(text, 6), 6u);
  EXPECT_EQ(Utf8CutLength(text, 5), 5u);
  EXPECT_EQ(Utf8CutLength(text, 4), 2u);  // inside the euro sign: before it
  EXPECT_EQ(Utf8CutLength(text, 3), 2u);
  EXPECT_EQ(Utf8CutLength(text, 2), 2u);
  EXPECT_EQ(Utf8CutLength(text, 0), 0u);
}

TEST(TextCodec, Utf8ToUtf16StrictAndLossy) {
  EXPECT_EQ(Utf8ToUtf16("Z\xc3\xbc\xf0\x9f\x8e\xb5"), std::u16string(u"Z\u00FC\U0001F3B5"));
  EXPECT_FALSE(Utf8ToUtf16("a\xff" "b"));
  EXPECT_EQ(Utf8ToUtf16Lossy("a\xff" "b"), u"a\uFFFDb");
  // The value of an overlong form is invalid, the sequence still one character.
  EXPECT_EQ(Utf8ToUtf16Lossy("a\xc0\xaf" "b"), u"a\uFFFDb");
}

TEST(TextCodec, Utf16ToUtf8StrictAndLossy) {
  EXPECT_EQ(Utf16ToUtf8(u"Z\u00FC\U0001F3B5"), std::string("Z\xc3\xbc\xf0\x9f\x8e\xb5"));
  const std::u16string loneHigh = {u'a', 0xD800, u'b'};
  const std::u16string loneLow = {u'a', 0xDC00};
  const std::u16string highAtEnd = {u'a', 0xD800};
  EXPECT_FALSE(Utf16ToUtf8(loneHigh));
  EXPECT_FALSE(Utf16ToUtf8(loneLow));
  EXPECT_FALSE(Utf16ToUtf8(highAtEnd));
  EXPECT_EQ(Utf16ToUtf8Lossy(loneHigh), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(Utf16ToUtf8Lossy(loneLow), "a\xef\xbf\xbd");
  EXPECT_EQ(Utf16ToUtf8Lossy(highAtEnd), "a\xef\xbf\xbd");
  EXPECT_EQ(Utf16ToUtf8Lossy(u"\U0001F3B5"), "\xf0\x9f\x8e\xb5");
}

TEST(TextCodec, Windows1252StrictAndLossy) {
  EXPECT_EQ(Windows1252ToUtf8("Caf\xe9 \x80 \x9f"), std::string("Caf\xc3\xa9 \xe2\x82\xac \xc5\xb8"));
  for (const char undefined : {'\x81', '\x8d', '\x8f', '\x90', '\x9d'}) {
    const std::string text = std::string("a") + undefined;
    EXPECT_FALSE(Windows1252ToUtf8(text)) << static_cast<int>(static_cast<unsigned char>(undefined));
    EXPECT_EQ(Windows1252ToUtf8Lossy(text), "a\xef\xbf\xbd");
  }
  EXPECT_EQ(Windows1252ToUtf8Lossy("\xa0\xff"), "\xc2\xa0\xc3\xbf");
}

TEST(TextCodec, ToWindows1252IsTheExactReverseOfEveryDefinedByte) {
  for (int byte = 0; byte < 256; ++byte) {
    const std::string text(1, static_cast<char>(byte));
    const auto utf8 = Windows1252ToUtf8(text);
    if (!utf8) continue;  // one of the five undefined bytes
    EXPECT_EQ(Utf8ToWindows1252Lossy(*utf8), text) << byte;
  }
}

TEST(TextCodec, ToWindows1252MarksWhatItCannotWriteAndLosesNothingElse) {
  const struct {
    const char* utf8;
    const char* bytes;
  } cases[] = {
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xe9 \x80"},
      {"\xd0\xaf!", "?!"},                    // Cyrillic: not in the code page
      {"\xc2\x81", "?"},                      // a C1 control the code page has no byte for
      {"\xf0\x9f\x8e\xb5", "?"},              // outside the 16-bit range
      {"x\xe2\x82y", "x??y"},                 // a sequence cut short keeps the character after it
      {"x\xffy", "x?y"},                      // a byte that starts nothing
      {"\xc0\xaf/", "?/"},                   // an overlong "/"
      {"\xed\xa0\x80z", "?z"},                // an encoded surrogate
      {"a\xe2", "a?"},                        // cut at the end
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToWindows1252Lossy(c.utf8), c.bytes) << c.utf8;
}

}  // namespace
