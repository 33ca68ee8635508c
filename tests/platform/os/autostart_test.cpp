// The XDG autostart entry: where it lies, what its Exec line starts (the
// program's path read back the way a session reads the entry), and which
// entries go when the program's entries are cleared.
#include "platform/os/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/temp_env.h"

namespace brenvoy::test {
namespace {

namespace fs = std::filesystem;
using namespace platform::os;

// The program an Exec value starts: the entry format's string escapes
// undone, then the one double-quoted argument unquoted (the reading that the
// desktop entry specification gives a session).
std::string ProgramOfExec(const std::string& value) {
  // The two passes must run in this order, since the string escapes wrap the quoting. A dollar
  // sign stored as two backslashes and "$" becomes one backslash and "$" here, and a plain "$" in
  // the second pass. Four stored backslashes shrink to two, then to one.
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '\\') {
      unescaped += '\\';
      ++i;
    } else {
      unescaped += value[i];
    }
  }
  // EXPECT, not ASSERT, because an ASSERT cannot return from a function with a result. The loop
  // below still stays in bounds: for an empty or one-character text its condition is false at
  // once.
  EXPECT_TRUE(unescaped.size() >= 2 && unescaped.front() == '"' && unescaped.back() == '"') << unescaped;
  std::string program;
  for (std::size_t i = 1; i + 1 < unescaped.size(); ++i) {
    const char c = unescaped[i];
    // The bound i + 2 keeps the escaped character in front of the closing quote, so that quote is
    // never taken as part of the path.
    if (c == '\\' && i + 2 < unescaped.size()) {
      program += unescaped[++i];
    } else if (c == '%' && i + 2 < unescaped.size() && unescaped[i + 1] == '%') {
      program += '%';
      ++i;
    } else {
      // Inside the quotes these four characters must arrive escaped. A bare one fails the test but
      // is still copied, so the caller's comparison shows the whole path.
      EXPECT_TRUE(c != '"' && c != '`' && c != '$' && c != '%') << "unescaped " << c << " in " << value;
      program += c;
    }
  }
  return program;
}

// Gives an empty string when the file cannot be opened, so callers fail on their content checks
// instead.
std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns what follows the first "Exec=" (five characters), with the escapes still in place, or an
// empty string when no line starts that way.
std::string ExecValueOf(const fs::path& entry) {
  std::istringstream lines(ReadFile(entry));
  std::string line;
  while (std::getline(lines, line))
    if (line.starts_with("Exec=")) return line.substr(5);
  return {};
}

// Points XDG_CONFIG_HOME at a temporary folder for each test, so entries are written there and not
// into the user's own configuration. The environment belongs to the whole process, so these tests
// must not run side by side in threads.
class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied before setenv runs, because that call may invalidate the pointer getenv returned.
    oldConfig_ = old ? old : "";
    config_ = MakeTempDir("config");
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
  }
  void TearDown() override { ::setenv("XDG_CONFIG_HOME", oldConfig_.c_str(), 1); }

  fs::path Entry(const std::string& name) const { return config_ / "autostart" / (name + ".desktop"); }

  std::string oldConfig_;
  fs::path config_;
};

TEST_F(AutostartTest, FolderFollowsAnAbsoluteXdgConfigHomeElseHome) {
  EXPECT_EQ(AutostartFolder(), config_ / "autostart");
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  const char* home = std::getenv("HOME");
  // The relative value set above must be ignored, not resolved against the working directory.
  EXPECT_EQ(AutostartFolder(), fs::path(home ? home : "") / ".config" / "autostart");
}

TEST_F(AutostartTest, EntryStartsTheProgramWhateverItsPathHolds) {
  const char* const paths[] = {
      "/opt/brenvoy/pelmor",
      "/home/anna/My Programs/Brenvoy 2/pelmor",
      "/tmp/odd \"quoted\" $HOME `cmd` 100% back\\slash/pelmor",
  };
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    // Each pass reuses one entry name, so later writes must replace the earlier file. The check
    // after the loop relies on this: the entry then holds paths[2].
    ASSERT_TRUE(WriteAutostartEntry("Brenvoy_abc", path));
    ASSERT_TRUE(AutostartEntryExists("Brenvoy_abc"));
    const std::string text = ReadFile(Entry("Brenvoy_abc"));
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
    EXPECT_EQ(ProgramOfExec(ExecValueOf(Entry("Brenvoy_abc"))), path);
    struct stat info {};
    ASSERT_EQ(::stat(Entry("Brenvoy_abc").c_str(), &info), 0);
    // The mask drops the file type bits, leaving the permissions: the owner may write, everyone
    // may read, nobody may execute.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
  }
  EXPECT_EQ(ExecValueOf(Entry("Brenvoy_abc")), AutostartExecLine(paths[2]));
  EXPECT_EQ(AutostartExecLine(paths[0]), "\"/opt/brenvoy/pelmor\"");
}

// GLib's launcher, as GNOME and most session managers start the entries. A
// path with "%" is left out: GLib looks for the program before it reads the
// field codes, so it finds no "%%" file and starts nothing.
TEST_F(AutostartTest, SessionLauncherStartsTheEntrysProgram) {
  const fs::path folder = MakeTempDir("launch") / "My \"Radio\" $HOME `x` Folder";
  fs::create_directories(folder);
  // The marker lies outside the oddly named folder, so its path can stand in the script's single
  // quotes without those special characters.
  const fs::path marker = folder.parent_path() / "started";
  const fs::path program = folder / "pelmor";
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before it is made executable and launched.
  std::ofstream(program) << "#!/bin/sh\necho started > '" << marker.string() << "'\n";
  fs::permissions(program, fs::perms::owner_all);
  ASSERT_TRUE(WriteAutostartEntry("Brenvoy_launch", program.string()));

  const std::string command = "gio launch '" + Entry("Brenvoy_launch").string() + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  // The launcher may return before the script has written its marker, so this polls up to 200
  // times at 10 ms, about two seconds.
  for (int i = 0; i < 200 && !fs::exists(marker); ++i) ::usleep(10000);
  EXPECT_TRUE(fs::exists(marker)) << ReadFile(Entry("Brenvoy_launch"));
}

TEST_F(AutostartTest, RemovingAnEntryThatIsNotThereSucceeds) {
  EXPECT_FALSE(AutostartEntryExists("Brenvoy_"));
  EXPECT_TRUE(RemoveAutostartEntry("Brenvoy_"));
  ASSERT_TRUE(WriteAutostartEntry("Brenvoy_", "/opt/pelmor"));
  EXPECT_TRUE(fs::exists(Entry("Brenvoy_")));
  EXPECT_TRUE(RemoveAutostartEntry("Brenvoy_"));
  EXPECT_FALSE(AutostartEntryExists("Brenvoy_"));
}

TEST_F(AutostartTest, ClearingTheProgramsEntriesLeavesOtherProgramsAlone) {
  ASSERT_TRUE(WriteAutostartEntry("Brenvoy_one", "/opt/Brenvoy/pelmor"));
  // Differs from the cleared path only in letter case and is still expected to go.
  ASSERT_TRUE(WriteAutostartEntry("Brenvoy_two", "/OPT/brenvoy/PELMOR"));
  ASSERT_TRUE(WriteAutostartEntry("Brenvoy_other", "/opt/other-copy/pelmor"));
  // Names the same program, but the entry lacks the "Brenvoy_" prefix and its Exec line carries an
  // extra argument; it has to survive.
  std::ofstream(Entry("editor")) << "[Desktop Entry]\nType=Application\nExec=\"/opt/Brenvoy/pelmor\" --x\n";
  // Has a matching Exec line but not the .desktop extension, so it must stay too.
  std::ofstream(Entry("notes").replace_extension(".txt")) << "Exec=\"/opt/Brenvoy/pelmor\"\n";

  RemoveAutostartEntriesOf("/opt/Brenvoy/pelmor");

  EXPECT_FALSE(fs::exists(Entry("Brenvoy_one")));
  EXPECT_FALSE(fs::exists(Entry("Brenvoy_two")));
  EXPECT_TRUE(fs::exists(Entry("Brenvoy_other")));
  EXPECT_TRUE(fs::exists(Entry("editor")));
  EXPECT_TRUE(fs::exists(Entry("notes").replace_extension(".txt")));
}

TEST_F(AutostartTest, AnUnwritableFolderFailsWithoutAnEntry) {
  fs::create_directories(config_);
  // A regular file in the folder's place blocks the write even for root, which permission bits
  // would not.
  std::ofstream(config_ / "autostart") << "a file where the folder belongs";
  EXPECT_FALSE(WriteAutostartEntry("Brenvoy_abc", "/opt/pelmor"));
  EXPECT_FALSE(AutostartEntryExists("Brenvoy_abc"));
}

}  // namespace
}  // namespace brenvoy::test
