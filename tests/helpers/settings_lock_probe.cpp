// Test helper: a second program copy's single-instance check. Takes the data
// folder, prints what CheckSingleInstance answered and exits with 0 when it
// got the lock, 3 when another copy holds it.
#include <cstdio>

#include "core/model/jiv_settings.h"
#include "platform/os/message_box.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  DataFolder = argv[1];
  platform::os::SetMessageBoxHandler(
      [](const std::string& text, const std::string& caption, platform::os::MessageIcon) {
        std::printf("%s|%s\n", caption.c_str(), text.c_str());
      });
  const bool running = CheckSingleInstance();
  std::fflush(stdout);
  return running ? 0 : 3;
}
