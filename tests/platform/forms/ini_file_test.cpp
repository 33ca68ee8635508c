#include "platform/forms/ini_file.h"

#include <gtest/gtest.h>

namespace platform::forms {
namespace {

TEST(IniFile, SectionsKeysValues) {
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
  EXPECT_EQ(ini.ReadString("Setup", "UID", "-"), "-");
  EXPECT_EQ(ini.ReadString("Missing", "UID", "En"), "En");
  EXPECT_TRUE(ini.HasSection("setup"));
  EXPECT_FALSE(ini.HasSection("NoEquals"));
}

TEST(IniFile, OlderFilesInWindows1252) {
  IniFile ini = IniFile::Parse("[Setup]\r\nLanguage=Fran\xE7" "ais\r\n");
  EXPECT_EQ(ini.ReadString("Setup", "Language", ""), "Français");
}

TEST(IniFile, MissingFile) { EXPECT_FALSE(IniFile::Load("/nonexistent/uid.ini").has_value()); }

}  // namespace
}  // namespace platform::forms
