/*
 * Checks where the program keeps its data and configuration by changing HOME and the XDG variables
 * and comparing the folders that come back. The first test changes this process's own environment
 * and puts it back after each row. The second runs a helper program under a user id without an
 * account entry, because there the code under test may end the process it runs in. Both tests skip
 * when the machine cannot give them the conditions they need.
 */
#include "platform/os/folders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace platform::os {
namespace {

// Sets or clears one environment variable while it lives.
class EnvOverride {
 public:
  // The old value is copied before the change, since the pointer from getenv may not survive
  // setenv. A null `value` removes the variable, while "" leaves it set but empty; the cases below
  // use both.
  EnvOverride(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvOverride() {
    // An empty `old_` means the variable did not exist, so it is removed again, not set to "".
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(FoldersTest, UserFoldersFollowXdgThenHomeThenTheAccount) {
  const passwd* account = getpwuid(getuid());
  if (account == nullptr) GTEST_SKIP() << "this user has no account entry to take a home folder from";
  // Copied at once, because a later getpwuid call may overwrite the entry.
  const std::string own_home = account->pw_dir;
  struct Case {
    const char* home;
    const char* data_home;
    const char* config_home;
    std::string data;
    std::string config;
  } cases[] = {
      {"/home/dj", "/x/data", "/x/config/", "/x/data/", "/x/config/"},
      {"/home/dj", nullptr, "", "/home/dj/.local/share/", "/home/dj/.config/"},
      // Without HOME the account's own home folder is used, never a folder
      // that every user can write to.
      {nullptr, nullptr, nullptr, own_home + "/.local/share/", own_home + "/.config/"},
      {"", nullptr, nullptr, own_home + "/.local/share/", own_home + "/.config/"},
  };
  // In the first row "/x/data" gains a slash while "/x/config/" does not get a second one. In the
  // second row the empty XDG_CONFIG_HOME counts as unset, so "/home/dj" gives "/home/dj/.config/".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home ? c.home : "no HOME");
    // The three overrides end with each pass, so every row starts from the original environment.
    EnvOverride home("HOME", c.home);
    EnvOverride data("XDG_DATA_HOME", c.data_home);
    EnvOverride config("XDG_CONFIG_HOME", c.config_home);
    EXPECT_EQ(AppDataFolder(), c.data);
    EXPECT_EQ(ConfigFolder(), c.config);
  }
}

// A user id that no account entry names.
std::optional<uid_t> UnknownUserId() {
  // Tries the 100 ids from 54321 to 54420 and gives nothing if all of them are taken.
  for (uid_t id = 54321; id < 54421; ++id)
    if (getpwuid(id) == nullptr) return id;
  return std::nullopt;
}

TEST(FoldersTest, WithoutAHomeFolderTheProgramSaysSoAndEndsInsteadOfUsingASharedFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can run the probe as a user without an account entry";
  const auto stranger = UnknownUserId();
  ASSERT_TRUE(stranger.has_value());
  const std::string probe = ProgramFolder() + "home_folder_probe";
  const std::string id = std::to_string(*stranger);
  struct Case {
    const char* what;
    std::vector<std::string> env;
    int exitCode;
    std::string output;
  } cases[] = {
      {"XDG folders need no home", {"HOME=", "XDG_DATA_HOME=/x/data", "XDG_CONFIG_HOME=/x/config"}, 0,
       "data=/x/data/\nconfig=/x/config/\n"},
      {"HOME stands in for the account", {"HOME=/home/dj", "XDG_DATA_HOME=", "XDG_CONFIG_HOME="}, 0,
       "data=/home/dj/.local/share/\nconfig=/home/dj/.config/\n"},
      {"no home at all", {"HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=/x/config"}, 1,
       "box|Error|Brenvoy cannot find your home folder: HOME is not set and your user account names none. "
       "Settings and passwords are kept only in a folder of your own; set HOME and start Brenvoy again.\n"},
      // A relative XDG path is no folder: it would depend on where the program was started.
      {"relative XDG path", {"HOME=", "XDG_DATA_HOME=relative/data", "XDG_CONFIG_HOME="}, 1, "box|Error|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int status = -1;
    const std::string output = brenvoy::test::RunAndCapture({probe, id}, c.env, &status);
    EXPECT_EQ(status, c.exitCode);
    if (c.exitCode == 0) {
      EXPECT_EQ(output, c.output);
    } else {
      // Failing rows compare only the start of the output, so the last row can give just
      // "box|Error|". The missing "data=" shows that no folder was reported before the program
      // ended.
      EXPECT_TRUE(output.starts_with(c.output)) << output;
      EXPECT_EQ(output.find("data="), std::string::npos) << output;
    }
  }
}

}  // namespace
}  // namespace platform::os
