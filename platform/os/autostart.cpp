/*
 * Manages the desktop entry files that start a program with the session. Writing an entry and
 * removing a program's entries both build the Exec value with AutostartExecLine, so entries are
 * matched on their escaped text and nothing here unescapes one. A change to the escaping would
 * therefore stop entries already on disk from matching. No state is kept between calls: the folder
 * is worked out from the environment each time.
 */
#include "platform/os/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "platform/os/ascii.h"

namespace platform::os {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExecKey = "Exec=";

fs::path EntryPath(std::string_view name) { return AutostartFolder() / (std::string(name) + ".desktop"); }

// The Exec value as the entry holds it, or empty when it has none.
std::string ReadExecValue(const fs::path& entry) {
  std::ifstream in(entry, std::ios::binary);
  std::string line;
  bool inMainGroup = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Other groups of an entry may hold an Exec key of their own, so only the main group's counts.
    if (line.starts_with('[')) {
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (inMainGroup && line.starts_with(kExecKey)) return line.substr(kExecKey.size());
  }
  return {};
}

bool WriteWholeFile(const fs::path& target, const std::string& text) {
  // The temporary file lies beside the target, so the rename stays on one file system and replaces
  // the old entry in one step.
  const fs::path temporary = target.string() + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than asked; the loop goes on from what was done.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so that the final name does not come to stand for data still
  // unwritten.
  const bool written = done == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

fs::path AutostartFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return fs::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "") / ".config" / "autostart";
}

std::string AutostartExecLine(std::string_view programPath) {
  // Inside a quoted argument '"', '`', '$' and '\' take a backslash; the
  // entry's string format then doubles every backslash, and '%' starts a
  // field code unless doubled.
  std::string quoted = "\"";
  for (const char c : programPath) {
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      // One backslash becomes four: quoting makes it two, and the string format doubles each.
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

bool AutostartEntryExists(std::string_view name) {
  std::error_code error;
  return fs::is_regular_file(EntryPath(name), error);
}

bool WriteAutostartEntry(std::string_view name, std::string_view programPath) {
  std::error_code error;
  fs::create_directories(AutostartFolder(), error);
  const fs::path file = fs::path(std::string(programPath)).filename();
  const std::string text = "[Desktop Entry]\nType=Application\nName=Brenvoy\nComment=Starts " + file.string() +
                           " with the session\nExec=" + AutostartExecLine(programPath) +
                           "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return WriteWholeFile(EntryPath(name), text);
}

bool RemoveAutostartEntry(std::string_view name) {
  std::error_code error;
  // Removing a missing file sets no error, so it counts as success.
  fs::remove(EntryPath(name), error);
  return !error;
}

void RemoveAutostartEntriesOf(std::string_view programPath) {
  const std::string ours = AutostartExecLine(programPath);
  std::error_code error;
  // If the folder cannot be opened, the iterator equals the end and the loop does not run.
  for (const auto& entry : fs::directory_iterator(AutostartFolder(), error)) {
    if (entry.path().extension() != ".desktop" || !entry.is_regular_file(error)) continue;
    if (EqualsNoCase(ReadExecValue(entry.path()), ours)) fs::remove(entry.path(), error);
  }
}

}  // namespace platform::os
