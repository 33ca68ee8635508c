// Settings files on disk: saving through a temporary file and a rename, so an
// interrupted save never leaves a cut-short file behind, the ".bak" copies,
// and the reporting of what went wrong.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/forms/component_text.h"
#include "platform/os/message_box.h"

namespace platform::forms {
namespace {

// Settings files are small; anything far larger is not one of ours and is not
// read into memory.
constexpr off_t kMaxSettingsFileSize = 16 * 1024 * 1024;
// Files kept aside within one second get "-2", "-3", ... up to this.
constexpr int kMaxKeptAsideAttempts = 1000;

std::mutex g_hookMutex;
SettingsReportHook g_hook;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::string ErrnoText(int error) { return std::strerror(error); }

// A save writes "." + name + "." + six letters or digits beside the file
// (mkostemp), then renames it over the file.
constexpr std::size_t kTemporarySuffixLength = 6;

std::string TemporaryNamePrefix(const std::filesystem::path& target) {
  return "." + target.filename().string() + ".";
}

bool IsTemporaryNameOf(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + kTemporarySuffixLength || !name.starts_with(prefix)) return false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::filesystem::path FolderOf(const std::filesystem::path& target) {
  return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes `data` to a temporary file beside `path`, flushes it to the disk and
// renames it over `path`. Returns an error text, empty on success.
std::string WriteFileAtomically(const std::string& path, std::string_view data) {
  std::filesystem::path target(path);
  std::filesystem::path folder = FolderOf(target);
  std::string temp = (folder / (TemporaryNamePrefix(target) + std::string(kTemporarySuffixLength, 'X'))).string();
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return ErrnoText(errno);
  if (!WriteAll(fd.get(), data) || ::fsync(fd.get()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return ErrnoText(error);
  }
  if (fd.Close() != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return ErrnoText(error);
  }
  // Make the rename itself durable.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

// Reads a whole file. Returns an error text; `missing` tells a file that is
// not there from one that cannot be read.
std::string ReadWholeFile(const std::string& path, std::string& data, bool& missing) {
  missing = false;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    missing = errno == ENOENT;
    return ErrnoText(errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return ErrnoText(errno);
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  if (info.st_size > kMaxSettingsFileSize) return "file too large";
  data.clear();
  data.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoText(errno);
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    if (data.size() > static_cast<std::size_t>(kMaxSettingsFileSize)) return "file too large";
  }
  return {};
}

// Renames `from` to `to` unless `to` exists; false with errno EEXIST when it
// does. Where the file system cannot rename without replacing, a hard link
// and an unlink do the same.
bool RenameWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

// "yyyymmdd-hhnnss" of `when` in local time.
std::string DateStamp(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

std::string CopyFileAtomically(const std::string& from, const std::string& to) {
  std::string data;
  bool missing = false;
  std::string error = ReadWholeFile(from, data, missing);
  if (!error.empty()) return error;
  return WriteFileAtomically(to, data);
}

}  // namespace

void SetSettingsReportHook(SettingsReportHook hook) {
  std::lock_guard lock(g_hookMutex);
  g_hook = std::move(hook);
}

void ReportSettingsProblem(const std::string& line) {
  SettingsReportHook hook;
  {
    std::lock_guard lock(g_hookMutex);
    hook = g_hook;
  }
  if (hook) {
    hook(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

namespace {

// "3 keys skipped (a: unknown key; b: unknown key; c: unknown key)", with
// "; and N more" when more were counted than listed.
std::string KeySummary(std::size_t count, std::string_view one, std::string_view many,
                       const std::vector<std::string>& listed) {
  std::string line = std::to_string(count) + " " + std::string(count == 1 ? one : many) + " (";
  for (std::size_t i = 0; i < listed.size(); ++i) line += (i > 0 ? "; " : "") + listed[i];
  if (count > listed.size()) line += "; and " + std::to_string(count - listed.size()) + " more";
  return line + ")";
}

}  // namespace

void ReportReadProblems(const std::string& fileName, const ReadReport& report) {
  if (report.skippedCount > 0)
    ReportSettingsProblem("Settings file " + fileName + ": " +
                          KeySummary(report.skippedCount, "key skipped", "keys skipped", report.skippedKeys));
  if (report.rejectedCount > 0)
    ReportSettingsProblem("Settings file " + fileName + ": " +
                          KeySummary(report.rejectedCount, "value not read", "values not read", report.rejectedKeys));
}

SaveResult SaveComponentToFile(Persistent& object, const std::string& fileName) {
  std::string text;
  SaveResult result = WriteComponentText(object, text);
  if (result.ok) {
    std::string error = WriteFileAtomically(fileName, text);
    if (!error.empty()) result = {false, error};
  }
  if (!result.ok) ReportSettingsProblem("Unable to save settings file " + fileName + ": " + result.error);
  return result;
}

LoadResult LoadComponentFromFile(Persistent& object, const std::string& fileName) {
  std::string data;
  bool missing = false;
  std::string error = ReadWholeFile(fileName, data, missing);
  if (!error.empty()) {
    LoadResult result;
    result.status = missing ? LoadStatus::Missing : LoadStatus::ReadError;
    result.error = error;
    return result;
  }
  return ReadComponentText(object, data);
}

std::vector<std::string> RecoverSecretsFromBackup(Persistent& object, const std::string& fileName) {
  std::string text;
  std::string backupText;
  bool missing = false;
  if (!ReadWholeFile(fileName, text, missing).empty() || !ReadWholeFile(fileName + ".bak", backupText, missing).empty())
    return {};
  return RecoverSecrets(object, text, backupText);
}

bool BackupFile(const std::string& fileName) {
  const std::string backup = fileName + ".bak";
  std::string error = CopyFileAtomically(fileName, backup);
  if (error.empty()) return true;
  ReportSettingsProblem("Copy failed: " + backup + " (" + error + ")");
  platform::os::ShowMessage("Copy failed: " + backup + " (" + error + ")", "",
                            platform::os::MessageIcon::Error);
  return false;
}

std::optional<std::string> KeepAside(const std::string& fileName, std::time_t when, std::string* error) {
  const std::string base = fileName + ".bad-" + DateStamp(when);
  for (int attempt = 1; attempt <= kMaxKeptAsideAttempts; ++attempt) {
    const std::string kept = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    if (RenameWithoutReplacing(fileName, kept)) return kept;
    if (errno != EEXIST) {
      if (error) *error = ErrnoText(errno);
      return std::nullopt;
    }
  }
  if (error) *error = "too many files kept aside at " + base;
  return std::nullopt;
}

void RemoveInterruptedSaves(const std::string& fileName) {
  const std::filesystem::path target(fileName);
  const std::string prefixes[] = {TemporaryNamePrefix(target), TemporaryNamePrefix(fileName + ".bak")};
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(FolderOf(target), error)) {
    const std::string name = entry.path().filename().string();
    if (!IsTemporaryNameOf(name, prefixes[0]) && !IsTemporaryNameOf(name, prefixes[1])) continue;
    std::error_code kindError;
    if (!entry.is_regular_file(kindError) || entry.is_symlink(kindError)) continue;
    if (::unlink(entry.path().c_str()) == 0)
      ReportSettingsProblem("Removed " + entry.path().string() + ", left by a save that did not finish");
  }
}

bool RestoreFromBackup(const std::string& fileName, bool raise) {
  struct stat info {};
  bool missingOrEmpty = ::stat(fileName.c_str(), &info) != 0 || info.st_size == 0;
  const std::string backup = fileName + ".bak";
  if (!missingOrEmpty || ::access(backup.c_str(), F_OK) != 0) return true;
  std::string error = CopyFileAtomically(backup, fileName);
  if (error.empty()) return true;
  if (raise) throw std::runtime_error(error);
  ReportSettingsProblem("Unable to restore " + fileName + " from its backup: " + error);
  platform::os::ShowMessage("Unable to load file " + fileName + " (" + error +
                                "). Failed to restore file from backup. Loading default settings.",
                            "Error", platform::os::MessageIcon::Error);
  return false;
}

}  // namespace platform::forms
