/*
 * Turns the program name of a command line into something to start, trying candidates in order and
 * taking the first that is an executable regular file. A failed check just moves on to the next
 * candidate; the last resort is returned unchecked.
 */
#include "platform/audio/enc/program_lookup.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "platform/os/ascii.h"

namespace platform::audio::enc {
namespace {

bool IsExecutableFile(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && access(path.c_str(), X_OK) == 0;
}

std::string LinuxName(std::string name) {
  std::string lower = platform::os::ToLower(name);
  // A bare ".exe" is left alone. "LAME.EXE" is cut to "LAME" and matches as "lame", while an
  // unknown name keeps its letter case.
  if (lower.size() > 4 && lower.ends_with(".exe")) {
    name.resize(name.size() - 4);
    lower.resize(lower.size() - 4);
  }
  // The encoders the program names, whatever their letter case on Windows,
  // are the Debian programs of these names.
  if (lower == "oggenc2" || lower == "oggenc") return "oggenc";
  for (const char* known : {"lame", "ffmpeg", "flac", "opusenc"}) {
    if (lower == known) return known;
  }
  return name;
}

}  // namespace

std::filesystem::path ProgramFolder() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

std::string ResolveEncoderProgram(const std::string& argv0, const std::filesystem::path& program_folder) {
  std::string given = argv0;
  std::replace(given.begin(), given.end(), '\\', '/');
  // A name without a slash skips this test, so a file in the working directory is not picked up.
  if (given.find('/') != std::string::npos && IsExecutableFile(given)) return given;
  const std::filesystem::path path(given);
  const std::string name = LinuxName(path.filename().string());
  // Empty when the path ends in a slash, as in "tools/".
  if (name.empty()) return given;
  if (path.has_parent_path() && IsExecutableFile(path.parent_path() / name)) return (path.parent_path() / name).string();
  if (!program_folder.empty() && IsExecutableFile(program_folder / "Plugins" / name))
    return (program_folder / "Plugins" / name).string();
  return name;
}

}  // namespace platform::audio::enc
