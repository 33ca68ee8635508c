/*
 * Pins down how INI text is parsed and looked up: literal text goes into IniFile::Parse and the
 * result is queried by section and key. Each ReadString call carries a fallback as its third
 * argument, so an unlikely one such as "-" shows whether the key was found. One test loads a path
 * that does not exist, and the last one measures memory while it parses.
 */
#include "platform/forms/ini_file.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/peak_memory.h"

namespace platform::forms {
namespace {

TEST(IniFile, SectionsKeysValues) {
  // One text mixes a UTF-8 byte order mark, CRLF and bare LF line ends, both comment signs and
  // spaces around names and values.
  IniFile ini = IniFile::Parse(
      "\xEF\xBB\xBF; comment\r\n"
      "[Settings]\r\n"
      "UID = 7F3A \r\n"
      "Quoted=\"  spaced  \"\r\n"
      "Equals=a=b\r\n"
      "UID=second\r\n"
      "# also a comment\n"
      "[ Setup ]\n"
      "Language=Deutsch\n"
      "NoEquals\n");
  EXPECT_EQ(ini.ReadString("settings", "uid", "-"), "7F3A");  // names without case, first one wins
  EXPECT_EQ(ini.ReadString("Settings", "Quoted", "-"), "  spaced  ");
  EXPECT_EQ(ini.ReadString("Settings", "Equals", "-"), "a=b");
  EXPECT_EQ(ini.ReadString("SETUP", "Language", "-"), "Deutsch");
  // UID stands under [Settings] alone, so the fallback shows that a lookup does not spill over
  // into other sections.
  EXPECT_EQ(ini.ReadString("Setup", "UID", "-"), "-");
  EXPECT_EQ(ini.ReadString("Missing", "UID", "En"), "En");
  EXPECT_TRUE(ini.HasSection("setup"));
  EXPECT_FALSE(ini.HasSection("NoEquals"));
}

TEST(IniFile, OlderFilesInWindows1252) {
  // The byte E7 followed by an ASCII letter is not valid UTF-8, so it has to be read as
  // Windows-1252 and converted. The literal is split because the hex escape would otherwise take
  // the "a" as a further digit.
  IniFile ini = IniFile::Parse("[Setup]\r\nLanguage=Fran\xE7" "ais\r\n");
  EXPECT_EQ(ini.ReadString("Setup", "Language", ""), "Français");
}

// Language files read their sections key by key in file order and strip
// quotes by rules of their own.
TEST(IniFile, SectionEntriesInFileOrderWithQuotesKept) {
  const std::string text =
      "[Main]\nzeta='Z'\nAlpha=\"A\"\n[Other]\nx=1\n[main]\nmid=M\nzeta=again\n";
  IniFile keep = IniFile::Parse(text, IniFile::Quotes::Keep);
  using Entries = std::vector<std::pair<std::string, std::string>>;
  // [main] continues [Main] although [Other] stands between them, and the repeated zeta stays in
  // the list, while ReadString gives its first value.
  EXPECT_EQ(keep.SectionEntries("MAIN"),
            (Entries{{"zeta", "'Z'"}, {"Alpha", "\"A\""}, {"mid", "M"}, {"zeta", "again"}}));
  EXPECT_EQ(keep.ReadString("Main", "zeta", ""), "'Z'");
  EXPECT_TRUE(keep.SectionEntries("Missing").empty());
  IniFile strip = IniFile::Parse(text);
  EXPECT_EQ(strip.SectionEntries("Main").front().second, "Z");
}

TEST(IniFile, MissingFile) { EXPECT_FALSE(IniFile::Load("/nonexistent/uid.ini").has_value()); }

// A "uid.ini" of 120 KB: one section name of 60 000 characters over 20 000
// keys. Were the name kept once per key, that would take 1.2 GB.
TEST(IniFile, ManyKeysUnderALongSectionNameCostAboutTheFileSize) {
  std::string text = "[" + std::string(60000, 'S') + "]\n";
  for (int i = 0; i < 20000; ++i) text += "k=\n";
  text += "UID=last\n";
  const auto growth = brenvoy::test::PeakMemoryGrowth([&] {
    IniFile ini = IniFile::Parse(text);
    // UID is the last line, so finding it shows that the keys before it were passed.
    if (ini.ReadString(std::string(60000, 's'), "uid", "") != "last") throw std::runtime_error("not read");
  });
  ASSERT_TRUE(growth.has_value()) << "the child did not read the file";
  EXPECT_LT(*growth, (32u << 20) * brenvoy::test::kSanitizerMemoryFactor) << *growth / (1 << 20) << " MiB";
}

}  // namespace
}  // namespace platform::forms
