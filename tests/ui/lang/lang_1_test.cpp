#include "ui/lang/lang_1.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_env.h"

namespace {

using platform::forms::IniFile;

// The shared library's string table reads its texts through TWoxMemIniFile:
// one leading quote goes, and only then one trailing quote.
TEST(TWoxMemIniFile, StripsALeadingQuoteAndThenATrailingOne) {
  struct Case {
    const char* written;
    const char* read;
  };
  const Case cases[] = {
      {"'Quoted'", "Quoted"},
      {"'Leading only", "Leading only"},
      {"Trailing only'", "Trailing only'"},
      {"'It''s'", "It''s"},  // doubled quotes inside are not this reader's business
      {"''", ""},
      {"'", ""},
      {"Plain", "Plain"},
      {"\"double\"", "\"double\""},  // only single quotes are its quotes
  };
  for (const Case& c : cases) {
    const TWoxMemIniFile ini(IniFile::Parse(std::string("[Strings]\ns0=") + c.written + "\n", IniFile::Quotes::Keep));
    EXPECT_EQ(ini.ReadString("Strings", "s0", "-"), c.read) << c.written;
  }
}

TEST(TWoxMemIniFile, MissingFileOrKeyGivesTheDefault) {
  const TWoxMemIniFile missing("/nonexistent/Lang/xx/lang.ini");
  EXPECT_EQ(missing.ReadString("Strings", "s0", "fallback"), "fallback");

  const auto folder = brenvoy::test::MakeTempDir("wox_mem_ini");
  const auto file = folder / "lang.ini";
  std::ofstream(file) << "\xEF\xBB\xBF[Strings]\ns1='Wiedergabe läuft'\n";
  const TWoxMemIniFile present(file.string());
  EXPECT_EQ(present.ReadString("strings", "S1", "-"), "Wiedergabe läuft");
  EXPECT_EQ(present.ReadString("Strings", "s2", "-"), "-");
}

TEST(ReadTranslationStrings, NamesWithoutCaseFirstValueAndEmptyValuesLeaveNoEntry) {
  const IniFile ini = IniFile::Parse(
      "[Main]\nCancel=NotThis\n"
      "[TranslationStrings]\n"
      "Cancel=Abbrechen\n"
      "Yes=\n"
      "Help='Hilfe'\n"
      "CANCEL=Later\n"
      "Übernehmen=Apply\n",
      IniFile::Quotes::Keep);
  const TTranslationStrings strings = ReadTranslationStrings(ini);
  EXPECT_EQ(strings.size(), 3u);
  ASSERT_TRUE(strings.contains("cancel"));
  EXPECT_EQ(strings.at("cancel"), "Abbrechen");
  EXPECT_FALSE(strings.contains("Yes"));
  EXPECT_EQ(strings.at("Help"), "'Hilfe'");  // values are taken as written
  // Case is ignored beyond ASCII as well.
  EXPECT_TRUE(strings.contains("ÜBERNEHMEN"));
}

}  // namespace
