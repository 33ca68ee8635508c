// Test helper: the per-user folders as a user without an account entry sees
// them. Takes the user id to run as (the test runs as root); prints
// "data=<AppDataFolder>" and "config=<ConfigFolder>", and any message box as
// "box|<caption>|<text>". Exits with 2 when it cannot become that user.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/os/folders.h"
#include "platform/os/message_box.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const auto id = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
  if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) return 2;
  platform::os::SetMessageBoxHandler(
      [](const std::string& text, const std::string& caption, platform::os::MessageIcon) {
        std::printf("box|%s|%s\n", caption.c_str(), text.c_str());
        std::fflush(stdout);
      });
  std::printf("data=%s\n", platform::os::AppDataFolder().c_str());
  std::fflush(stdout);
  std::printf("config=%s\n", platform::os::ConfigFolder().c_str());
  return 0;
}
