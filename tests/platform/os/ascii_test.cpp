#include "platform/os/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::os::EqualsNoCase;
using platform::os::StartsWithNoCase;
using platform::os::ToLower;
using platform::os::Trim;

TEST(Ascii, CaseIsFoldedForAsciiLettersAlone) {
  EXPECT_EQ(ToLower("Icy-MetaData: 1 [AZaz@[`{]"), "icy-metadata: 1 [azaz@[`{]");
  // UTF-8 and code page letters keep their bytes: "É" is no "é" here.
  EXPECT_EQ(ToLower("\xC3\x89\xC9"), "\xC3\x89\xC9");
  EXPECT_FALSE(EqualsNoCase("\xC3\x89", "\xC3\xA9"));
  // A Windows-1252 capital (0xC9) is not folded into its small letter (0xE9).
  EXPECT_FALSE(EqualsNoCase("\xC9", "\xE9"));
}

TEST(Ascii, ComparisonsIgnoreCaseButNotLengthOrPosition) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
    bool starts;  // a starts with b
  } cases[] = {
      {"audio/OGG", "Audio/ogg", true, true},     {"", "", true, true},
      {"http://host", "HTTP://", false, true},    {"http:/", "http://", false, false},
      {"dtmf=123", "DTMF=", false, true},         {"xdtmf=", "dtmf=", false, false},
      {"abc", "abd", false, false},               {"line.in", "", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualsNoCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(StartsWithNoCase(c.a, c.b), c.starts) << c.a << " / " << c.b;
  }
}

TEST(Ascii, TrimRemovesSpacesAndControlCharactersAtBothEndsOnly) {
  const struct {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {" \t8000\r\n", "8000"},
      {std::string("\0 key = v a l \x1f", 15), "key = v a l"},
      {"   ", ""},
      {"", ""},
      {"\x7F" "x\xA0", "\x7F" "x\xA0"},  // DEL and a code page no-break space are text
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.text), c.trimmed) << '"' << c.text << '"';
}

}  // namespace
