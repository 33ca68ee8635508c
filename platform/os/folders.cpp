#include "platform/os/folders.h"

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "platform/os/message_box.h"

namespace platform::os {
namespace {

// An XDG variable names a folder only when it holds an absolute path; a
// relative one is ignored, as the XDG rules ask.
const char* XdgFolderVariable(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && value[0] == '/') ? value : nullptr;
}

// The home folder of the user's account; empty when the account names none.
std::string AccountHomeFolder() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return found->pw_dir;
  }
  return {};
}

// Settings and the password key must stay in a folder of the user's own. With
// no home folder there is none to fall back to (a shared temporary folder can
// be written, and read, by every user), so the program says so and ends
// before anything is stored.
[[noreturn]] void EndWithoutHomeFolder() {
  ShowMessage(
      "Brenvoy cannot find your home folder: HOME is not set and your user account names none. "
      "Settings and passwords are kept only in a folder of your own; set HOME and start Brenvoy again.",
      "Error", MessageIcon::Error);
  std::exit(EXIT_FAILURE);
}

// $HOME, else the home folder of the user's account.
std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return home;
  std::string account = AccountHomeFolder();
  if (account.empty()) EndWithoutHomeFolder();
  return account;
}

// The XDG folder named by `variable`, else the home folder + `belowHome`.
std::string UserFolder(const char* variable, const char* belowHome) {
  if (const char* folder = XdgFolderVariable(variable)) return WithTrailingSlash(folder);
  return WithTrailingSlash(HomeFolder() + belowHome);
}

}  // namespace

std::string WithTrailingSlash(std::string path) {
  if (!path.empty() && path.back() != '/') path.push_back('/');
  return path;
}

std::string AppDataFolder() { return UserFolder("XDG_DATA_HOME", "/.local/share"); }

std::string ConfigFolder() { return UserFolder("XDG_CONFIG_HOME", "/.config"); }

std::string RuntimeFolder() {
  std::string folder;
  if (const char* runtime = XdgFolderVariable("XDG_RUNTIME_DIR")) {
    folder = runtime;
  } else {
    folder = (std::filesystem::temp_directory_path() / ("brenvoy-runtime-" + std::to_string(getuid()))).string();
  }
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return WithTrailingSlash(folder);
}

std::string ProgramFolder() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return WithTrailingSlash(std::filesystem::current_path().string());
  return WithTrailingSlash(exe.parent_path().string());
}

}  // namespace platform::os
