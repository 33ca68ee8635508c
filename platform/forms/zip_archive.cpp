/*
 * Packs a folder into a new zip archive and unpacks an archive into an existing folder, both
 * through libzip. Packing creates a private empty file, queues the regular files found by a walk,
 * and leaves the reading and compressing to zip_close. Unpacking runs in two passes: entries are
 * first checked and written under numbers into a StagingFolder, then renamed to their places
 * through descriptors opened part by part. SafeRelativeParts and KindOf decide which entries get
 * that far. Failures end either operation early with a text in the result, and the handles'
 * destructors release what was open.
 */
#include "platform/forms/zip_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <system_error>

#include "platform/os/unique_fd.h"

namespace platform::forms {
namespace {

namespace fs = std::filesystem;
using platform::os::UniqueFd;

// Discards rather than closes: on an early return the queued entries are dropped and no archive is
// written from them.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFileHandle = std::unique_ptr<zip_file_t, ZipFileCloser>;

std::string SystemText(int code) { return std::system_category().message(code); }

// zip_open reports failure as a bare code, with no archive to ask for a message. The text belongs
// to the error object, so it is copied before zip_error_fini.
std::string ZipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Made anew and owner-only before libzip sees it: libzip writes the archive
// to a temporary file with the mode of the file it replaces, so the settings
// are never readable by others, not even for a moment.
bool CreatePrivateEmptyFile(const std::string& fileName, std::string& error) {
  // The mode given to open applies just to a file it creates, so an old file would keep its own,
  // perhaps wider, permissions. A missing file is no error here.
  if (::unlink(fileName.c_str()) != 0 && errno != ENOENT) {
    error = fileName + ": " + SystemText(errno);
    return false;
  }
  // O_EXCL makes this fail if anything, even a link, has appeared under the name since the unlink.
  UniqueFd fd(::open(fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) {
    error = fileName + ": " + SystemText(errno);
    return false;
  }
  return true;
}

// The end record alone: a valid archive without entries.
bool WriteEmptyArchive(const std::string& fileName, std::string& error) {
  // Four bytes are given and the language sets the other 18 to zero, so the record counts no
  // entries.
  static constexpr char kEndRecord[22] = {'P', 'K', 5, 6};
  if (!CreatePrivateEmptyFile(fileName, error)) return false;
  UniqueFd fd(::open(fileName.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid() || ::write(fd.Get(), kEndRecord, sizeof kEndRecord) != static_cast<ssize_t>(sizeof kEndRecord)) {
    error = fileName + ": " + SystemText(errno);
    return false;
  }
  return true;
}

// Device and inode together name a file however its path is spelled, so a relative and an absolute
// path to the archive compare equal.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> IdentityOf(const std::string& fileName) {
  struct stat info {};
  if (::stat(fileName.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

std::string EntryNameOf(const fs::path& file, const fs::path& folder) {
  // Backslashes become "/" because SafeRelativeParts also reads them as separators; the filter
  // thus sees the same form of name when packing and unpacking.
  std::string name = file.lexically_relative(folder).generic_string();
  for (char& c : name)
    if (c == '\\') c = '/';
  return name;
}

}  // namespace

ZipFolderResult ZipFolder(const std::string& folder, const std::string& archiveFile,
                          const ZipEntryFilter& leaveOut) {
  ZipFolderResult result;
  if (!CreatePrivateEmptyFile(archiveFile, result.error)) return result;
  // Taken while the new file is certain to be in place, before the walk can come across it below
  // the folder.
  const std::optional<FileIdentity> self = IdentityOf(archiveFile);

  int openError = 0;
  ZipHandle archive(zip_open(archiveFile.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &openError));
  if (!archive) {
    result.error = ZipErrorText(openError);
    return result;
  }

  fs::path root = fs::path(folder).lexically_normal();
  if (!root.has_filename()) root = root.parent_path();  // "data/" names the folder "data"
  std::error_code walkError;
  // With no options set, links to folders are not entered, and a subfolder that may not be read is
  // an error instead of being passed over silently. That error ends the loop and is reported after
  // it.
  fs::recursive_directory_iterator it(root, fs::directory_options::none, walkError);
  for (; !walkError && it != fs::recursive_directory_iterator(); it.increment(walkError)) {
    const fs::directory_entry& entry = *it;
    std::error_code kindError;
    // symlink_status: a link is never followed, to a file or into a folder.
    if (!fs::is_regular_file(entry.symlink_status(kindError))) continue;
    const std::string fileName = entry.path().string();
    // The test of self matters: without it, two failed lookups would both be nullopt, compare
    // equal and drop the file without a word.
    if (self && IdentityOf(fileName) == self) continue;
    const std::string name = EntryNameOf(entry.path(), root);
    if (leaveOut && leaveOut(name)) continue;
    // The file is read only when the archive is closed; a file that cannot be
    // read is named now rather than failing the whole archive without a name.
    if (::access(fileName.c_str(), R_OK) != 0) {
      result.error = fileName + ": " + SystemText(errno);
      return result;
    }
    // Start 0 and length 0 mean the whole file.
    zip_source_t* source = zip_source_file(archive.get(), fileName.c_str(), 0, 0);
    if (source == nullptr) {
      result.error = fileName + ": " + zip_strerror(archive.get());
      return result;
    }
    // On success the archive owns the source, on failure the caller still does. That is why it is
    // freed in the branch below but not when setting the compression fails.
    const zip_int64_t index = zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(source);
      result.error = name + ": " + zip_strerror(archive.get());
      return result;
    }
    if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0) {
      result.error = name + ": " + zip_strerror(archive.get());
      return result;
    }
  }
  if (walkError) {
    result.error = folder + ": " + walkError.message();
    return result;
  }
  // The queued files are read and compressed here. A failed zip_close leaves the archive
  // allocated, so the handle must keep it and discard it.
  if (zip_close(archive.get()) != 0) {
    result.error = zip_strerror(archive.get());
    return result;
  }
  archive.release();  // zip_close freed it
  // libzip removes an archive without entries; an empty folder still gets one.
  if (!fs::exists(archiveFile) && !WriteEmptyArchive(archiveFile, result.error)) return result;
  result.ok = true;
  return result;
}

// Splits at both separators and drops empty and "." parts: "a//b\.\c" gives a, b, c. A ".."
// refuses the whole name, even in "a/../b", which would end up inside the folder. Callers must
// treat an empty result as a refusal.
std::vector<std::string> SafeRelativeParts(std::string_view entryName) {
  std::vector<std::string> parts;
  if (entryName.empty() || entryName.front() == '/' || entryName.front() == '\\') return {};
  std::string part;
  auto finishPart = [&parts, &part]() {
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts.push_back(part);
    part.clear();
    return true;
  };
  for (char c : entryName) {
    // A zero byte would end the C string handed to the system calls, so the name opened would
    // differ from the one checked.
    if (c == '\0') return {};
    if (c == '/' || c == '\\') {
      if (!finishPart()) return {};
    } else {
      part += c;
    }
  }
  // The last part has no separator after it; without this call "a/.." would pass as "a" and "a/b"
  // would lose its b.
  if (!finishPart()) return {};
  return parts;
}

namespace {

// What an archive entry is, from the attributes its maker recorded.
enum class EntryKind { File, Folder, Other };

// The recorded Unix type comes first, the trailing separator second. Unix makers keep the file
// mode in the upper 16 bits: attributes 0xA1FF0000 give mode 0120777, a symbolic link, hence
// Other. A mode without type bits, or attributes from another system, leaves the decision to the
// name.
EntryKind KindOf(zip_t* archive, zip_uint64_t index, const std::string& name) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  const bool folderName = !name.empty() && (name.back() == '/' || name.back() == '\\');
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0 &&
      system == ZIP_OPSYS_UNIX) {
    const mode_t mode = static_cast<mode_t>(attributes >> 16);
    if (S_ISLNK(mode)) return EntryKind::Other;
    if (S_ISDIR(mode)) return EntryKind::Folder;
    if ((mode & S_IFMT) != 0 && !S_ISREG(mode)) return EntryKind::Other;
  }
  return folderName ? EntryKind::Folder : EntryKind::File;
}

// A private folder inside the target folder that holds the checked entries
// until they are moved into place; it goes with everything left in it.
class StagingFolder {
 public:
  // The parent descriptor is borrowed and must stay open until the destructor has run; the
  // folder's own descriptor is owned.
  StagingFolder(int parentFd, std::string name, UniqueFd fd)
      : parent_(parentFd), name_(std::move(name)), fd_(std::move(fd)) {}
  ~StagingFolder() {
    // Files go first, since a folder can be removed only when empty. Numbers already renamed away
    // are simply not found, and that failure is ignored.
    for (int i = 0; i < count_; ++i) ::unlinkat(fd_.Get(), std::to_string(i).c_str(), 0);
    ::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR);
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  static std::unique_ptr<StagingFolder> Make(int parentFd, std::string& error) {
    std::random_device random;
    // Only a name already taken is worth another try; other errors end the attempt at once.
    for (int attempt = 0; attempt < 16; ++attempt) {
      const std::string name = "~restore-" + std::to_string(random());
      if (::mkdirat(parentFd, name.c_str(), 0700) != 0) {
        if (errno == EEXIST) continue;
        error = SystemText(errno);
        return nullptr;
      }
      UniqueFd fd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.Valid()) {
        error = SystemText(errno);
        ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
        return nullptr;
      }
      return std::make_unique<StagingFolder>(parentFd, name, std::move(fd));
    }
    error = SystemText(EEXIST);
    return nullptr;
  }

  // A new staged file's number; its descriptor in `fd`.
  int Add(UniqueFd& fd, std::string& error) {
    // Staged files are named by number, so nothing from an entry's name reaches the file system
    // during the first pass.
    const std::string name = std::to_string(count_);
    fd = UniqueFd(::openat(fd_.Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid()) {
      error = SystemText(errno);
      return -1;
    }
    // Counted only once the file exists, so the destructor's range covers exactly the files made.
    return count_++;
  }
  int Fd() const { return fd_.Get(); }

 private:
  int parent_;
  std::string name_;
  UniqueFd fd_;
  int count_ = 0;
};

// write may take less than asked: if 40000 of 65536 bytes are accepted, the loop goes on with the
// remaining 25536. On false, errno still tells the caller why.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Opens (making it when missing) the folder of `parts` below `rootFd`, one
// part at a time and never through a link.
UniqueFd OpenFolderBelow(int rootFd, const std::vector<std::string>& parts, std::size_t count, std::string& error) {
  // A duplicate, so the result can be closed without closing rootFd. With count 0 it is returned
  // as it is and stands for the root itself.
  UniqueFd current(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
  for (std::size_t i = 0; i < count && current.Valid(); ++i) {
    const char* part = parts[i].c_str();
    // EEXIST says only that something has this name; the openat below finds out whether it is a
    // real folder.
    if (::mkdirat(current.Get(), part, 0700) != 0 && errno != EEXIST) {
      error = SystemText(errno);
      return {};
    }
    UniqueFd next(::openat(current.Get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.Valid()) {
      error = errno == ELOOP ? "a symbolic link is in the way" : SystemText(errno);
      return {};
    }
    current = std::move(next);
  }
  return current;
}

struct StagedEntry {
  std::string name;
  std::vector<std::string> parts;
  int staged = -1;  // the staged file's number; -1 for a folder
};

}  // namespace

UnzipResult UnzipIntoFolder(const std::string& archiveFile, const std::string& folder,
                            const ZipEntryFilter& leaveOut) {
  UnzipResult result;
  int openError = 0;
  ZipHandle archive(zip_open(archiveFile.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &openError));
  if (!archive) {
    result.error = ZipErrorText(openError);
    return result;
  }
  UniqueFd rootFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd.Valid()) {
    result.error = folder + ": " + SystemText(errno);
    return result;
  }
  // Staging inside the target keeps the files on its file system, which rename requires. Declared
  // after rootFd, it is destroyed first, while the borrowed descriptor is still open.
  std::unique_ptr<StagingFolder> staging = StagingFolder::Make(rootFd.Get(), result.error);
  if (!staging) return result;

  // First every entry is read, checked and staged: a damaged archive changes nothing.
  std::vector<StagedEntry> entries;
  // Runs over all entries together, so many small files count against the limit like one large
  // one.
  unsigned long long total = 0;
  std::vector<char> buffer(64 * 1024);
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* rawName = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    if (rawName == nullptr) {
      result.error = zip_strerror(archive.get());
      return result;
    }
    const std::string name(rawName);
    StagedEntry entry{name, SafeRelativeParts(name)};
    if (entry.parts.empty()) {
      result.skipped.push_back({name, "its path leads outside the folder"});
      continue;
    }
    std::string relative;
    // Rebuilt from the checked parts, so the filter judges the path that would be written: "a\.\b"
    // is offered as "a/b".
    for (const std::string& part : entry.parts) relative += (relative.empty() ? "" : "/") + part;
    const EntryKind kind = KindOf(archive.get(), index, name);
    if (kind == EntryKind::Other) {
      result.skipped.push_back({name, "it is not a regular file or folder"});
      continue;
    }
    if (leaveOut && leaveOut(relative)) {
      result.skipped.push_back({name, "it is left out"});
      continue;
    }
    // Folders are just noted here and made in the second pass, so a later damaged entry leaves
    // none behind.
    if (kind == EntryKind::Folder) {
      entries.push_back(std::move(entry));
      continue;
    }
    ZipFileHandle file(zip_fopen_index(archive.get(), index, 0));
    if (!file) {
      result.error = name + ": " + zip_strerror(archive.get());
      return result;
    }
    UniqueFd out;
    entry.staged = staging->Add(out, result.error);
    if (entry.staged < 0) return result;
    // Reading on until 0 takes each entry to its end, where libzip compares the checksum.
    for (;;) {
      const zip_int64_t got = zip_fread(file.get(), buffer.data(), buffer.size());
      if (got < 0) {
        result.error = name + ": " + zip_file_strerror(file.get());
        return result;
      }
      if (got == 0) break;
      total += static_cast<unsigned long long>(got);
      // Counts the bytes really unpacked, not the sizes the archive states, and before they are
      // written. Exactly the limit passes; one byte more ends the whole run with "1024 MiB" in the
      // message.
      if (total > kMaxUnzipBytes) {
        result.error = "the archive unpacks to more than " + std::to_string(kMaxUnzipBytes >> 20) + " MiB";
        return result;
      }
      if (!WriteAll(out.Get(), buffer.data(), static_cast<std::size_t>(got))) {
        result.error = name + ": " + SystemText(errno);
        return result;
      }
    }
    // Brings write errors to light while the existing files are still untouched.
    if (::fsync(out.Get()) != 0) {
      result.error = name + ": " + SystemText(errno);
      return result;
    }
    entries.push_back(std::move(entry));
  }

  // Then the checked files are moved into place; a rename replaces a link
  // standing at a file's place instead of writing through it.
  for (const StagedEntry& entry : entries) {
    const bool isFolder = entry.staged < 0;
    // For "a/b/c.txt" two parts are folders and the last is the file. The subtraction cannot wrap,
    // as entries without parts were skipped above.
    const std::size_t folderParts = isFolder ? entry.parts.size() : entry.parts.size() - 1;
    UniqueFd parent = OpenFolderBelow(rootFd.Get(), entry.parts, folderParts, result.error);
    if (!parent.Valid()) {
      result.error = entry.name + ": " + result.error;
      return result;
    }
    if (isFolder) continue;
    const std::string stagedName = std::to_string(entry.staged);
    // When two entries have the same path, the later one replaces the earlier, and both are listed
    // as written.
    if (::renameat(staging->Fd(), stagedName.c_str(), parent.Get(), entry.parts.back().c_str()) != 0) {
      result.error = entry.name + ": " + SystemText(errno);
      return result;
    }
    std::string relative;
    for (const std::string& part : entry.parts) relative += (relative.empty() ? "" : "/") + part;
    result.written.push_back(relative);
  }
  result.ok = true;
  return result;
}

}  // namespace platform::forms
