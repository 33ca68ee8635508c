#include "platform/os/folders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace platform::os {
namespace {

// Sets or clears one environment variable while it lives.
class EnvOverride {
 public:
  EnvOverride(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvOverride() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(FoldersTest, UserFoldersFollowXdgThenHomeThenTheAccount) {
  const passwd* account = getpwuid(getuid());
  if (account == nullptr) GTEST_SKIP() << "this user has no account entry to take a home folder from";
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home ? c.home : "no HOME");
    EnvOverride home("HOME", c.home);
    EnvOverride data("XDG_DATA_HOME", c.data_home);
    EnvOverride config("XDG_CONFIG_HOME", c.config_home);
    EXPECT_EQ(AppDataFolder(), c.data);
    EXPECT_EQ(ConfigFolder(), c.config);
  }
}

}  // namespace
}  // namespace platform::os
