#include "platform/os/folders.h"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace platform::os {
namespace {

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return (value != nullptr && *value != '\0') ? std::string(value) : fallback;
}

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? std::string(home) : std::string("/tmp");
}

}  // namespace

std::string WithTrailingSlash(std::string path) {
  if (!path.empty() && path.back() != '/') path.push_back('/');
  return path;
}

std::string AppDataFolder() {
  return WithTrailingSlash(EnvOr("XDG_DATA_HOME", HomeFolder() + "/.local/share"));
}

std::string ConfigFolder() {
  return WithTrailingSlash(EnvOr("XDG_CONFIG_HOME", HomeFolder() + "/.config"));
}

std::string RuntimeFolder() {
  std::string fallback =
      (std::filesystem::temp_directory_path() / ("brenvoy-runtime-" + std::to_string(getuid())))
          .string();
  std::string folder = EnvOr("XDG_RUNTIME_DIR", fallback);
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
