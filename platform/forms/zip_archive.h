#pragma once
// Zip archives of a whole folder: a folder written into a new archive, and an
// archive unpacked into a folder without ever writing outside it.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::forms {

// Entry names are paths relative to the folder with "/" between their parts.
// Returns true when a relative entry name is to be left out.
using ZipEntryFilter = std::function<bool(std::string_view entryName)>;

struct ZipFolderResult {
  bool ok = false;
  std::string error;  // the reason when not ok (the archive may be incomplete)
};

// Writes every regular file below `folder` (subfolders included) into the
// archive `archiveFile`, which is made anew: an existing file of that name is
// replaced, never added to. The archive is readable by its owner only (0600)
// from its first byte on: it holds the user's settings. Every entry is
// deflated. Left out: what `leaveOut` names, symbolic links (they could reach
// anywhere on the machine) and the archive itself when it lies below `folder`.
ZipFolderResult ZipFolder(const std::string& folder, const std::string& archiveFile,
                          const ZipEntryFilter& leaveOut);

struct UnzipSkippedEntry {
  std::string name;    // as the archive gives it
  std::string reason;  // why it was not written
};

struct UnzipResult {
  bool ok = false;
  std::string error;  // the reason when not ok
  std::vector<std::string> written;         // entry names written, as relative paths
  std::vector<UnzipSkippedEntry> skipped;   // entries left out
};

// The most an archive may unpack to; a larger one is refused as a whole.
inline constexpr unsigned long long kMaxUnzipBytes = 1ull << 30;

// Unpacks the archive below `folder`, keeping each entry's relative path
// (folders are made as needed, existing files replaced). Only regular files
// and folders are written. Entries left out (and listed in `skipped`): absolute
// names, names with a ".." part, symbolic links and other special files, and
// what `leaveOut` names. Nothing is ever written through a symbolic link:
// a link found where a folder or file of an entry belongs is replaced (file)
// or makes that entry fail (folder), never followed.
// Every entry is read and checked (its checksum) before the first file is
// replaced, so a damaged, truncated or foreign file changes nothing; an error
// while the checked files are moved into place leaves those moved so far.
UnzipResult UnzipIntoFolder(const std::string& archiveFile, const std::string& folder,
                            const ZipEntryFilter& leaveOut);

// The parts of an entry name below the target folder ("a/./b" -> a, b; "\" is a
// separator too); empty when the name is absolute, has a ".." part or names
// no file at all.
std::vector<std::string> SafeRelativeParts(std::string_view entryName);

}  // namespace platform::forms
