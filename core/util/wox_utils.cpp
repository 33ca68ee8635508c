/*
 * Turns the texts by which the program names its sources, servers and commands into values it can
 * act on, next to helpers for property copy, files, processes, time and text encoding. Reading a
 * name takes two steps: a prefix test tells its kind, then a reader cuts at fixed positions
 * without testing the prefix again, so the test has to come first. The state shared between calls
 * is the two extension lists, the version text kept under a mutex, the flag that picks the clock
 * and the fallback clock's wrap counter. The lists exist only between their initialise and
 * finalise calls, and reading them outside that span aborts the program.
 */
#include "core/util/wox_utils.h"

#include <sys/times.h>
#include <time.h>
#include <unistd.h>

#include <QLocale>
#include <QStandardPaths>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <variant>

#include "platform/os/ascii.h"
#include "platform/os/folders.h"
#include "platform/os/port_number.h"
#include "platform/os/text_codec.h"

#ifndef BRENVOY_VERSION
#define BRENVOY_VERSION "0.0.0"
#endif

namespace fs = std::filesystem;

namespace {

using platform::forms::KeyRule;
using platform::forms::PersistentCollection;
using platform::forms::PropertyVisitor;

// ---------------------------------------------------------------------------
// Small text helpers

using platform::os::IsBlank;
using platform::os::StartsWithNoCase;
using platform::os::ToLower;
using platform::os::Trim;

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters
// pass through intact.
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// A plain range test that takes negative char values too, where std::isdigit would need a cast
// first.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits to a number; nothing when the digits do not fit 32 bits.
std::optional<std::int32_t> DigitsToInt(std::string_view digits) {
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // An empty text counts as an error in from_chars, so no digits also give nothing. The end is
  // compared as well, because from_chars stops quietly at the first character that is no digit.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// A whole text read as a decimal integer: blanks before it, an optional sign,
// digits and nothing after them; anything else gives `fallback`.
std::int64_t StrToInt64Def(std::string_view text, std::int64_t fallback) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  // from_chars accepts a leading minus but no plus, so the plus is taken off by hand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fallback;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters and numbers beyond 64 bits both end here: "12x" gives the fallback, not
  // 12.
  if (error != std::errc() || end != text.data() + text.size()) return fallback;
  return value;
}

// The part of a path after its last folder separator.
std::string_view ExtractFileName(std::string_view path) {
  const auto slash = path.find_last_of('/');
  // A path ending in a separator gives an empty name; one without a separator is returned whole.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The extension of a path's file name, with its dot; empty when it has none.
std::string_view ExtractFileExt(std::string_view path) {
  // The folder part is removed first so that a dot in a folder name is not taken for an extension:
  // "/a.b/c" has none, "/a.b/c.tar.gz" has ".gz".
  const std::string_view name = ExtractFileName(path);
  const auto dot = name.find_last_of('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// The byte offset just past `count` UTF-8 characters from `start` (or the end).
std::size_t AdvanceCharacters(std::string_view text, std::size_t start, std::size_t count) {
  std::size_t pos = start;
  while (pos < text.size() && count > 0) {
    // Steps over the lead byte, then over the continuation bytes (binary 10xxxxxx) that belong to
    // it. `start` must therefore be at the beginning of a character.
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    --count;
  }
  return pos;
}

// `from` must not be empty, since an empty text is found at every position and the loop would not
// end.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // The search goes on behind the inserted text, so a replacement that contains `from` is not
    // replaced again.
    pos += to.size();
  }
  return text;
}

// ---------------------------------------------------------------------------
// Module state

std::optional<std::vector<std::string>> gAudioExtensions;
// Like the audio list, unset before WoxUtilsInitializeLists and after WoxUtilsFinalizeLists, which
// lets CheckedList tell a missing list from an empty one.
std::optional<std::vector<std::string>> gVideoExtensions;

// Guards gKeptVersion, which is both read and filled by GetFileVersionStr.
std::mutex gVersionMutex;
// Empty means the version has not been determined yet; WoxUtilsFinalizeSystem brings it back to
// that state.
std::string gKeptVersion;

// Starts as true so that a tick read before BindGetTickCount64 already uses the monotonic clock.
// It is atomic because ticks may be read while another thread binds.
std::atomic<bool> gMonotonicClockBound{true};

// The returned reference lives as long as the list does, so callers must not keep it past
// WoxUtilsFinalizeLists.
const std::vector<std::string>& CheckedList(const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    std::fputs("An extension list is used outside the wox_utils module's lifetime.\n", stderr);
    std::abort();
  }
  return *list;
}

// ---------------------------------------------------------------------------
// Property copy: one pass records the source's plain values in publish order,
// a second pass hands them to the destination in the same order.

using PlainValue = std::variant<bool, std::int32_t, std::int64_t, double, float, std::string>;

// The component name and the window procedure are never copied (case ignored).
bool IsLeftOutOfCopy(std::string_view key) {
  // Both visitors have to ask this same question. If only one of them left a key out, the values
  // after it would be handed to the wrong properties.
  return platform::os::EqualsNoCase(key, "Name") || platform::os::EqualsNoCase(key, "WindowProc");
}

// First pass of the copy: stores each plain value without its key, so its position is all that
// links it to a property later. String lists and collections add nothing here and are skipped by
// the replay in the same way.
class RecordingVisitor final : public PropertyVisitor {
 public:
  std::vector<PlainValue> values;

  void Bool(std::string_view key, bool& value, const KeyRule&) override { Record(key, value); }
  void Int(std::string_view key, std::int32_t& value, const KeyRule&) override { Record(key, value); }
  void Int64(std::string_view key, std::int64_t& value, const KeyRule&) override { Record(key, value); }
  void Double(std::string_view key, double& value, const KeyRule&) override { Record(key, value); }
  void Single(std::string_view key, float& value, const KeyRule&) override { Record(key, value); }
  void Text(std::string_view key, std::string& value, const KeyRule&) override { Record(key, value); }
  void Enum(std::string_view key, std::int32_t& value, std::span<const std::string_view>,
            const KeyRule&) override {
    Record(key, value);
  }
  void Strings(std::string_view, std::vector<std::string>&) override {}
  void Collection(std::string_view, PersistentCollection&) override {}

 private:
  template <class T>
  void Record(std::string_view key, const T& value) {
    // The variant keeps the exact type of the value, which ReplayVisitor asks for again. Enums are
    // stored as 32-bit integers, the type their Enum call uses in both passes.
    if (!IsLeftOutOfCopy(key)) values.emplace_back(value);
  }
};

// Second pass of the copy: writes the recorded values through the references that the destination
// publishes. The values are moved out, so one recording serves one replay.
class ReplayVisitor final : public PropertyVisitor {
 public:
  explicit ReplayVisitor(std::vector<PlainValue>& values) : values_(values) {}

  void Bool(std::string_view key, bool& value, const KeyRule&) override { Take(key, value); }
  void Int(std::string_view key, std::int32_t& value, const KeyRule&) override { Take(key, value); }
  void Int64(std::string_view key, std::int64_t& value, const KeyRule&) override { Take(key, value); }
  void Double(std::string_view key, double& value, const KeyRule&) override { Take(key, value); }
  void Single(std::string_view key, float& value, const KeyRule&) override { Take(key, value); }
  void Text(std::string_view key, std::string& value, const KeyRule&) override { Take(key, value); }
  void Enum(std::string_view key, std::int32_t& value, std::span<const std::string_view>,
            const KeyRule&) override {
    Take(key, value);
  }
  void Strings(std::string_view, std::vector<std::string>&) override {}
  void Collection(std::string_view, PersistentCollection&) override {}

 private:
  template <class T>
  void Take(std::string_view key, T& value) {
    // Returns before next_ advances, because the recorder stored nothing for this key. With Name,
    // a port of 8000 and a title published in that order, the port takes value 0 and the title
    // value 1.
    if (IsLeftOutOfCopy(key)) return;
    // Running out of values means that the destination publishes more than the source did.
    // Properties written before this point keep their new values.
    if (next_ >= values_.size()) throw std::logic_error("TCopyObject: classes differ");
    // std::get throws std::bad_variant_access when the recorded type differs from the property's
    // type, so a mismatch is not converted silently.
    value = std::get<T>(std::move(values_[next_++]));
  }

  // Refers to the recorder's vector, which must outlive this visitor.
  std::vector<PlainValue>& values_;
  std::size_t next_ = 0;
};

// ---------------------------------------------------------------------------
// The running program's own file, for the version text.

bool IsOwnProgramFile(const std::string& fileName) {
  std::error_code error;
  // On Linux this link points to the executable of the calling process, however it was started.
  const fs::path own = fs::read_symlink("/proc/self/exe", error);
  if (error || fileName.empty()) return false;
  // Compares the files themselves and not their path texts, so a relative path or a link to the
  // program counts as the same file. A file that does not exist sets `error` or compares as
  // different.
  const bool same = fs::equivalent(own, fs::path(fileName), error);
  return !error && same;
}

// "%d.%d.%d.%d" of a dotted version text, missing numbers as 0.
std::string FourPartVersion(std::string_view version) {
  std::int64_t parts[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4 && !version.empty(); ++i) {
    const auto dot = version.find('.');
    parts[i] = StrToInt64Def(version.substr(0, dot), 0);
    version = dot == std::string_view::npos ? std::string_view() : version.substr(dot + 1);
  }
  // Four 64-bit numbers of at most 20 characters, three dots and the terminating zero need 84
  // bytes.
  char text[96];
  std::snprintf(text, sizeof text, "%lld.%lld.%lld.%lld", static_cast<long long>(parts[0]),
                static_cast<long long>(parts[1]), static_cast<long long>(parts[2]),
                static_cast<long long>(parts[3]));
  return text;
}

// Counts from a fixed but unspecified point and is not moved when the wall clock is set. 12 s and
// 345678901 ns give 12345.
std::uint64_t MonotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

// The fallback: the process-independent 32-bit count of times(), in
// milliseconds, widened again across its wraps.
std::uint64_t FallbackMilliseconds() {
  // The number of ticks per second is asked once; a system that reports none is taken to have 100.
  static const long ticksPerSecond = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
  static TWrappingTick tick([] {
    tms unused{};
    const auto ticks = static_cast<std::uint64_t>(times(&unused));
    // Multiplied in 64 bits before dividing, so no precision is lost: 2500 ticks at 100 per second
    // are 25000 ms. The cast then cuts the count to the 32 bits that TWrappingTick expects.
    return static_cast<std::uint32_t>(ticks * 1000u / static_cast<std::uint64_t>(ticksPerSecond));
  });
  static std::mutex mutex;
  // TWrappingTick does not lock by itself. Two threads reading at once could store their readings
  // in the wrong order, which would look like a wrap.
  std::lock_guard lock(mutex);
  return tick.Now();
}

}  // namespace

// ===========================================================================
// Module start and end

void WoxUtilsInitializeLists() {
  // Entries are lower case and without a dot, the form in which IsVideoFile looks them up.
  gVideoExtensions.emplace(std::vector<std::string>{"3gp", "avi", "divx", "flv", "mkv", "mov",
                                                    "mpeg", "mpg", "vob", "wmv", "mp4", "m2ts"});
  // "wmv" and "mp4" are in both lists, so having an audio extension does not rule out being a
  // video file.
  gAudioExtensions.emplace(std::vector<std::string>{
      "wav",  "mp3", "ogg", "wma", "wmv",  "cda", "spx", "aac",  "mp4",  "ac3",
      "alac", "mpc", "ofr", "tta", "wv",   "mp2", "m4a", "m4b",  "flac", "mp3",
      "ape",  "mac", "mp+", "mpp", "ofs",  "fla", "oga", "midi", "mid",  "rmi",
      "kar",  "opus", "aif", "aiff", "aifc", "dff", "dsf"});
}

// Binds the clock before the first tick should be read; see BindGetTickCount64 for why the order
// matters.
void WoxUtilsInitializeSystem() { BindGetTickCount64(); }

// Drops the kept version, so a later query has to determine it again from a file name.
void WoxUtilsFinalizeSystem() {
  std::lock_guard lock(gVersionMutex);
  gKeptVersion.clear();
}

void WoxUtilsFinalizeLists() {
  gAudioExtensions.reset();
  gVideoExtensions.reset();
}

const std::vector<std::string>& AudioExtensions() { return CheckedList(gAudioExtensions); }
const std::vector<std::string>& VideoExtensions() { return CheckedList(gVideoExtensions); }

// ===========================================================================
// Stream address grammar

TServerKind GetServerType(std::string_view address) {
  // An empty address counts as a first-version Shoutcast server and not as Icecast, which is where
  // an address without a colon ends up.
  if (address.empty()) return skShoutcast1;
  // The prefix is compared with its case, so "wma=" is treated like any other address.
  if (address.substr(0, 4) == "WMA=") return skWMA;
  const auto colon = address.find(':');
  if (colon != std::string_view::npos) {
    // Only a "/" among the 100 characters that start at the ":" makes it a
    // mount path.
    const std::size_t windowEnd = AdvanceCharacters(address, colon, 100);
    // The window begins at the first colon, so a slash before it does not count: "host:8000" has
    // none and is Shoutcast, "host:8000/live" has one and is Icecast.
    const std::string_view window = address.substr(colon, windowEnd - colon);
    if (window.find('/') == std::string_view::npos) {
      // A comma anywhere in the address selects the second Shoutcast version: "host:8000,2" gives
      // skShoutcast2.
      return address.find(',') != std::string_view::npos ? skShoutcast2 : skShoutcast1;
    }
  }
  return skIcecast;
}

// Tests the whole address, prefix included; the caller must already know that it is a WMA address.
bool IsWMAPublishPoint(std::string_view address) {
  return address.find('/') != std::string_view::npos;
}

// Cuts the four characters of "WMA=" without checking them; an address with nothing behind them
// gives an empty text.
std::string GetWMAAddress(std::string_view address) {
  return std::string(address.size() > 4 ? address.substr(4) : std::string_view());
}

// Reads the digits directly behind "WMA=": "WMA=8080,25" gives 8080. No digits there, or a number
// beyond 32 bits, give 0, and the value is not checked against the range of ports.
std::int32_t GetWMAPort(std::string_view address) {
  const std::string_view rest = address.size() > 4 ? address.substr(4) : std::string_view();
  std::size_t digits = 0;
  while (digits < rest.size() && IsDigit(rest[digits])) ++digits;
  if (digits == 0) return 0;
  return DigitsToInt(rest.substr(0, digits)).value_or(0);
}

// Reads the number at the end of the address, of which at most two digits are used. For
// "WMA=8080,25" the walk back stops at the comma and gives 25.
std::int32_t GetWMAMaxClients(std::string_view address) {
  const std::string_view rest = address.size() > 4 ? address.substr(4) : std::string_view();
  if (rest.size() < 2) return 0;
  // Walk back over digits, never looking at the first character of the rest.
  std::size_t first = rest.size();
  while (first > 1 && IsDigit(rest[first - 1])) --first;
  std::string_view digits = rest.substr(first);
  if (digits.empty()) return 0;
  return DigitsToInt(digits.substr(0, 2)).value_or(0);
}

// Splits at the first colon, as ExtractLoginPassword does, so a password may contain colons:
// "joe:a:b" is user "joe" with password "a:b". Without a colon there is no user and the whole text
// is the password.
std::string ExtractLoginUser(std::string_view credentials) {
  const auto colon = credentials.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(credentials.substr(0, colon));
}

std::string ExtractLoginPassword(std::string_view credentials) {
  const auto colon = credentials.find(':');
  return std::string(colon == std::string_view::npos ? credentials : credentials.substr(colon + 1));
}

// Looks only at the first two characters, with their case; the fields are left to
// SplitInternalServerAddress.
bool IsInternalServerAddress(std::string_view address) { return address.substr(0, 2) == "[I"; }

TInternalServerAddress SplitInternalServerAddress(std::string_view address) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const auto colon = address.find(':', start);
    // Field 0 is the marker itself, so "[I]:8000:50" gives "[I]", "8000" and "50". The last field
    // takes the rest of the text, and an empty address still gives one empty field.
    fields.push_back(address.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  TInternalServerAddress result;
  // Fields that are missing leave the result's own defaults in place; fields after the third are
  // ignored.
  if (fields.size() > 1) {
    result.portText = std::string(fields[1]);
    result.port = platform::os::ParsePortNumber(fields[1]);
  }
  if (fields.size() > 2) {
    // Read in 64 bits so that a number too large for the 32-bit field can be recognised and turned
    // into 0 instead of being cut.
    const std::int64_t limit = StrToInt64Def(Trim(fields[2]), 0);
    result.maxListeners =
        limit >= INT32_MIN && limit <= INT32_MAX ? static_cast<std::int32_t>(limit) : 0;
  }
  return result;
}

// ===========================================================================
// Property copy

void TCopyObject::CopyPublished(platform::forms::Persistent& source,
                                platform::forms::Persistent& dest) {
  // Copying an object onto itself would change nothing, so both passes are spared.
  if (&source == &dest) return;
  RecordingVisitor recorder;
  source.Publish(recorder);
  ReplayVisitor replay(recorder.values);
  // Both objects must publish the same properties in the same order, because values are matched by
  // position. When the replay throws, the destination may be partly overwritten.
  dest.Publish(replay);
}

void TCopyObject::Copy(const TBroadcastOutput& source, TBroadcastOutput& dest) {
  // Publish needs a non-const object because it hands out writable references. The recorder only
  // reads them.
  CopyPublished(const_cast<TBroadcastOutput&>(source), dest);
  dest.Listeners(source.Listeners());
  dest.PeakListeners(source.PeakListeners());
}

// ===========================================================================
// Folders and processes

std::string GetSpecialFolderPath(int folderId) {
  switch (folderId) {
    case CSIDL_APPDATA:
      return platform::os::AppDataFolder();
    case CSIDL_COMMON_APPDATA: {
      const char* dirs = std::getenv("XDG_DATA_DIRS");
      std::string_view list = dirs && *dirs ? std::string_view(dirs) : "/usr/local/share:/usr/share";
      // The variable holds folders separated by colons, and only the first is used:
      // "/opt/share:/usr/share" gives "/opt/share/". An empty first entry falls back to the
      // standard folder, as an unset variable does.
      const std::string_view first = list.substr(0, list.find(':'));
      return platform::os::WithTrailingSlash(std::string(first.empty() ? "/usr/local/share" : first));
    }
    case CSIDL_PERSONAL: {
      const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
      return platform::os::WithTrailingSlash(documents.toStdString());
    }
    default:
      // An unknown folder id gives an empty text, without a trailing slash, so callers can tell it
      // from a folder.
      return {};
  }
}

namespace {

[[noreturn]] void ThrowCopyError(int code, const fs::path& from, const fs::path& to) {
  throw ECopyFolderError("Code " + std::to_string(code) + ". Cannot copy \"" + from.string() +
                         "\" to \"" + to.string() + "\"");
}

// Copies depth first and creates each target folder before its contents. With `raise` the first
// failure throws and leaves what was copied so far; without it the failing file or subfolder is
// skipped and the rest goes on.
void CopyFolderInto(const fs::path& source, const fs::path& target, bool overwrite, bool raise) {
  std::error_code error;
  fs::create_directories(target, error);
  if (error) {
    if (raise) ThrowCopyError(error.value(), source, target);
    return;
  }
  fs::directory_iterator it(source, error);
  if (error) {
    if (raise) ThrowCopyError(error.value(), source, target);
    return;
  }
  for (const fs::directory_entry& entry : it) {
    const fs::path from = entry.path();
    const fs::path to = target / from.filename();
    std::error_code kindError;
    // Links to folders are followed, so their contents are copied. An entry whose kind cannot be
    // read counts as a file, and the copy below then meets the error.
    if (entry.is_directory(kindError)) {
      CopyFolderInto(from, to, overwrite, raise);
      continue;
    }
    const bool exists = fs::exists(to, kindError);
    // An existing file that may not be overwritten is kept and is no error, even with `raise`.
    if (exists && !overwrite) continue;
    if (exists) {
      // The file may be read-only; the copy replaces it anyway.
      fs::permissions(to, fs::perms::owner_write, fs::perm_options::add, kindError);
    }
    std::error_code copyError;
    // Overwriting can be requested in every case here, since existing files that must stay have
    // already been passed over.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, copyError);
    if (copyError && raise) ThrowCopyError(copyError.value(), from, to);
  }
}

}  // namespace

void CopyFolder(const std::string& source, const std::string& target, bool overwrite,
                bool raise) {
  CopyFolderInto(fs::path(source), fs::path(target), overwrite, raise);
}

void ListFileNamesByExt(const std::string& folder, std::string_view ext,
                        std::vector<std::string>& names) {
  names.clear();
  // `ext` is given without its dot. With "mp3", a file "Song.MP3" matches ".mp3" and is listed as
  // "Song".
  const std::string wanted = "." + ToLower(ext);
  std::error_code error;
  fs::directory_iterator it(fs::path(folder.empty() ? "." : folder), error);
  if (error) return;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    // The name must be longer than the extension, so a file called just ".mp3" is not listed as an
    // empty name.
    if (name.size() <= wanted.size()) continue;
    const std::string_view suffix = std::string_view(name).substr(name.size() - wanted.size());
    if (ToLower(suffix) == wanted) names.push_back(name.substr(0, name.size() - wanted.size()));
  }
  // The order in which a folder is read is unspecified; sorting by bytes makes the result
  // repeatable.
  std::sort(names.begin(), names.end());
}

void ListFolderFiles(const std::string& folder, bool withSubfolders, const TFileFilter& filter,
                     std::vector<std::string>& files) {
  files.clear();
  std::error_code error;
  // Unlike in ListFileNamesByExt, an empty folder text does not mean the current folder but gives
  // an empty list.
  if (folder.empty() || !fs::is_directory(fs::path(folder), error)) return;
  const auto take = [&](const fs::directory_entry& entry) {
    std::error_code kindError;
    if (!entry.is_regular_file(kindError)) return;
    const std::string name = entry.path().string();
    // The filter receives the path including `folder`, not the bare name. Without a filter every
    // regular file is taken.
    if (!filter || filter(name)) files.push_back(name);
  };
  if (withSubfolders) {
    fs::recursive_directory_iterator it(fs::path(folder),
                                        fs::directory_options::skip_permission_denied, error);
    if (error) return;
    for (const fs::directory_entry& entry : it) take(entry);
  } else {
    fs::directory_iterator it(fs::path(folder), error);
    if (error) return;
    for (const fs::directory_entry& entry : it) take(entry);
  }
  std::sort(files.begin(), files.end());
}

bool StartProcess(std::string_view commandLine, platform::os::Process* process,
                  std::string& error) {
  error.clear();
  commandLine = Trim(commandLine);
  // A blank command line is the one failure that leaves `error` empty; StartProgram gives a text
  // for each of its own.
  if (commandLine.empty()) return false;
  return StartProgram(platform::os::SplitCommandLine(commandLine), process, error);
}

bool StartProgram(std::vector<std::string> argv, platform::os::Process* process,
                  std::string& error) {
  error.clear();
  // Returns false so that a failure can be reported and returned in one statement. The text ends
  // with the code, as in "No such file or directory (2)".
  const auto systemError = [&error](int code) {
    error = std::system_category().message(code) + " (" + std::to_string(code) + ")";
    return false;
  };
  if (argv.empty() || argv.front().empty()) return systemError(ENOENT);
  platform::os::ProcessOptions options;
  options.argv = std::move(argv);
  std::error_code startError;
  platform::os::Process started = platform::os::Process::Start(options, startError);
  // Start may fail without setting a code; ENOENT then stands in, so the caller does not get a
  // message of success.
  if (!started.Valid()) return systemError(startError ? startError.value() : ENOENT);
  // A caller that passes `process` becomes the owner and has to wait for the program's end itself.
  if (process) {
    *process = std::move(started);
  } else {
    // Nobody keeps this process: a thread of its own waits for its end so that
    // it is reaped, and lets it run on if the program ends first.
    std::thread([child = std::move(started)]() mutable {
      // WaitFor has a time limit, so the wait is repeated in steps of an hour until it reports the
      // end.
      while (!child.WaitFor(std::chrono::hours(1))) {
      }
    }).detach();
  }
  return true;
}

// Returns at once, and a scheduled exit cannot be called off again.
void ScheduleHardExit(std::chrono::milliseconds delay) {
  // The guard must end the process even when the shutdown hangs inside exit
  // handlers, so it ends it without running them.
  std::thread([delay] {
    std::this_thread::sleep_for(delay);
    // The exit status is 0. Destructors of static objects do not run and buffered stdio output is
    // not written, so anything that must be saved has to be written before the delay is over.
    _exit(0);
  }).detach();
}

// ===========================================================================
// Time, version and tick

std::string FormatDuration(std::int64_t milliseconds) {
  // Parts of a second are cut off. 3725000 ms are 3725 s and give "1:02:05"; the hours are neither
  // padded nor limited.
  const std::int64_t seconds = milliseconds / 1000;
  char text[64];
  std::snprintf(text, sizeof text, "%lld:%.2lld:%.2lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>((seconds / 60) % 60), static_cast<long long>(seconds % 60));
  return text;
}

// Minutes are not carried over into hours, and tenths are cut, not rounded: 125670 ms give
// "02:05.6" and 3725000 ms give "62:05.0".
std::string FormatPlayTime(std::int64_t milliseconds) {
  const std::int64_t seconds = milliseconds / 1000;
  char text[64];
  std::snprintf(text, sizeof text, "%.2lld:%.2lld.%lld", static_cast<long long>(seconds / 60),
                static_cast<long long>(seconds % 60),
                static_cast<long long>((milliseconds % 1000) / 100));
  return text;
}

std::string GetFileVersionStr(const std::string& fileName) {
  std::lock_guard lock(gVersionMutex);
  // Once the version is known, it is returned for any file name. Until then only the running
  // program's own file gives a text, and others give an empty one.
  if (!gKeptVersion.empty()) return gKeptVersion;
  if (IsOwnProgramFile(fileName)) gKeptVersion = FourPartVersion(BRENVOY_VERSION);
  return gKeptVersion;
}

void BindGetTickCount64() {
  timespec probe{};
  // Must run before ticks are compared with one another: the two clocks count from different
  // points, so a switch between two readings makes their difference meaningless.
  gMonotonicClockBound = clock_gettime(CLOCK_MONOTONIC, &probe) == 0;
}

std::uint64_t GetTickCount64Ex() {
  return gMonotonicClockBound ? MonotonicMilliseconds() : FallbackMilliseconds();
}

std::uint64_t TWrappingTick::Now() {
  const std::uint32_t reading = FReader();
  // A reading smaller than the last one means that the 32-bit counter has wrapped. After
  // 0xFFFFFFF0 a reading of 0x10 raises the base by 2^32 and gives 0x100000010. Now must be called
  // at least once per wrap, which is about 49.7 days of milliseconds, or a wrap is missed.
  if (reading < FLast) FBase += 0x100000000ull;
  FLast = reading;
  return FBase + reading;
}

// ===========================================================================
// Text

std::string Utf8ToAnsi(std::string_view text) { return platform::os::Utf8ToWindows1252Lossy(text); }

// Encodes the Windows-1252 bytes and not the UTF-8 ones, so "é" becomes "%E9" and not "%C3%A9". A
// plus sign is not among the kept characters and becomes "%2B", which keeps it apart from the plus
// that stands for a space.
std::string URLEncodeAnsi(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto keep = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(static_cast<char>(c)) ||
           std::string_view("!$'()*-.@_").find(static_cast<char>(c)) != std::string_view::npos;
  };
  std::string result;
  for (char raw : Utf8ToAnsi(text)) {
    // Without the unsigned type, bytes above 127 could be negative and the shift below would index
    // outside kHex.
    const auto c = static_cast<unsigned char>(raw);
    if (keep(c)) {
      result.push_back(raw);
    } else if (c == ' ') {
      result.push_back('+');
    } else {
      result.push_back('%');
      result.push_back(kHex[c >> 4]);
      result.push_back(kHex[c & 0x0F]);
    }
  }
  return result;
}

// Positions count from 1, so that 0 can mean "not found": "/" in "a/b/c" gives 4. An empty part
// gives 0, where rfind would report the end of the text.
std::size_t LastPos(std::string_view part, std::string_view text) {
  if (part.empty() || part.size() > text.size()) return 0;
  const auto pos = text.rfind(part);
  return pos == std::string_view::npos ? 0 : pos + 1;
}

// Folder separators are removed too, so this takes a bare name and not a path. Going byte by byte
// is sound for UTF-8, because these ASCII characters do not occur inside longer sequences.
std::string RemoveInvalidFileNameChars(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    if (std::string_view("\"*/:<>?\\|").find(c) == std::string_view::npos) result.push_back(c);
  }
  return result;
}

void StrToAnsiBuffer(std::string_view text, char* buffer, std::size_t n) {
  if (!buffer) return;
  const std::string ansi = Utf8ToAnsi(text);
  // `n` does not count the terminating zero, so the buffer must hold n + 1 bytes. Longer text is
  // cut after n bytes of the converted form.
  const std::size_t length = std::min(ansi.size(), n);
  std::copy_n(ansi.data(), length, buffer);
  buffer[length] = '\0';
}

// ===========================================================================
// Pseudo file names

bool IsURL(std::string_view name) {
  return StartsWithNoCase(name, "http://") || StartsWithNoCase(name, "ftp://") ||
         StartsWithNoCase(name, "mms://") || StartsWithNoCase(name, "https://");
}

std::int32_t GetLineInIndex(std::string_view name) {
  // A folder before the name is ignored, and only the beginning of the name is compared, so
  // "line2.in 30" still gives 2.
  const std::string_view file = ExtractFileName(name);
  if (StartsWithNoCase(file, "line.in")) return 1;
  if (StartsWithNoCase(file, "line2.in")) return 2;
  return 0;
}

bool IsLineIn(std::string_view name) { return GetLineInIndex(name) > 0; }

bool IsVideoFile(std::string_view name) {
  std::string_view ext = ExtractFileExt(name);
  // The extension includes its dot, so a size of 1 is a name ending in a dot, which counts as
  // having no extension.
  if (ext.size() <= 1) return false;
  ext.remove_prefix(1);
  std::string listText;
  for (const std::string& video : VideoExtensions()) listText += video + "\r\n";
  return listText.find(ToLower(ext)) != std::string::npos;
}

// Reads the word after the last space as minutes, or as seconds when it starts with "#": "live 90"
// gives 5400000 and "live #45" gives 45000. No space or no number gives 0, which callers cannot
// tell from a written 0.
std::int64_t GetDurationSuffix(std::string_view name) {
  const auto space = name.rfind(' ');
  if (space == std::string_view::npos) return 0;
  std::string_view suffix = name.substr(space + 1);
  std::int64_t unit = 60000;  // minutes
  if (!suffix.empty() && suffix.front() == '#') {
    suffix.remove_prefix(1);
    unit = 1000;  // seconds
  }
  const std::int64_t count = StrToInt64Def(suffix, 0);
  // Anything that would not fit 64-bit milliseconds is no duration.
  if (count > INT64_MAX / unit || count < INT64_MIN / unit) return 0;
  return count * unit;
}

std::string CutAtLastSpace(std::string_view name) {
  const auto space = name.rfind(' ');
  if (space == std::string_view::npos) return std::string(name);
  // Only a text that was cut is trimmed; one without a space comes back unchanged.
  return std::string(Trim(name.substr(0, space)));
}

bool IsPodcastURL(std::string_view name) {
  if (std::count(name.begin(), name.end(), ' ') < 2) return false;
  const std::string rest = CutAtLastSpace(name);
  const auto space = rest.rfind(' ');
  const std::string_view lastWord =
      space == std::string::npos ? std::string_view(rest) : std::string_view(rest).substr(space + 1);
  return ToLower(lastWord) == "podcast";
}

std::string GetSourceDisplayName(std::string_view name) {
  // An address is shown whole, since its last part alone would not tell where it leads. For files
  // only the last extension goes: "/music/a.b.mp3" gives "a.b".
  if (IsURL(name)) return std::string(name);
  const std::string_view file = ExtractFileName(name);
  const std::string_view ext = ExtractFileExt(file);
  return std::string(file.substr(0, file.size() - ext.size()));
}

bool IsPauseCommand(std::string_view name) {
  // The space belongs to the command, so a file called "pause.mp3" does not match. The second test
  // finds the command behind a folder path.
  return StartsWithNoCase(name, "pause ") || StartsWithNoCase(ExtractFileName(name), "pause ");
}

bool IsDTMFCommand(std::string_view name) { return StartsWithNoCase(name, "dtmf="); }

// Skips the five characters of "dtmf=", which IsDTMFCommand must have tested before. Letters
// become upper case: "dtmf=12a#" gives "12A#".
std::string GetDTMFDigits(std::string_view name) {
  std::string digits(name.size() > 5 ? name.substr(5) : std::string_view());
  for (char& c : digits) c = AsciiUpper(c);
  return digits;
}

bool IsTTSCommand(std::string_view name) { return StartsWithNoCase(name, "tts="); }

std::int32_t GetTTSRate(std::string_view name) {
  // The rate always occupies the two characters behind "tts=": "05" gives 5, "-3" gives -3 and "
  // 5" gives 5. Anything that is no number gives 0.
  const std::string_view rate = name.size() > 4 ? name.substr(4, 2) : std::string_view();
  return static_cast<std::int32_t>(StrToInt64Def(rate, 0));
}

std::string GetTTSText(std::string_view name, const std::tm& now) {
  // The text starts at position 7, after "tts=", two characters of rate and one separator: "tts=05
  // Hello" gives "Hello". A shorter name gives an empty text.
  std::string text(name.size() > 7 ? name.substr(7) : std::string_view());
  const QLocale locale;
  const std::string month =
      locale.standaloneMonthName(now.tm_mon + 1, QLocale::LongFormat).toStdString();
  // Qt counts weekdays from Monday = 1 to Sunday = 7; tm from Sunday = 0.
  const int weekday = now.tm_wday == 0 ? 7 : now.tm_wday;
  const std::string dayName = locale.standaloneDayName(weekday, QLocale::LongFormat).toStdString();
  // The placeholders depend on case: "%M" is the month's name and "%m" the minute. Numbers are not
  // padded, so at 9:05 "%h:%m" becomes "9:5".
  text = ReplaceAll(std::move(text), "%M", month);
  text = ReplaceAll(std::move(text), "%D", std::to_string(now.tm_mday));
  text = ReplaceAll(std::move(text), "%dw", dayName);
  text = ReplaceAll(std::move(text), "%h", std::to_string(now.tm_hour));
  text = ReplaceAll(std::move(text), "%m", std::to_string(now.tm_min));
  text = ReplaceAll(std::move(text), "%s", std::to_string(now.tm_sec));
  return text;
}

std::string GetTTSText(std::string_view name) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own structure, whereas localtime shares one buffer between
  // threads.
  localtime_r(&now, &local);
  return GetTTSText(name, local);
}

// Case is ignored, and the equals sign is part of the test, so a file whose name merely begins
// with "saytime" does not match.
bool IsSayTimeCommand(std::string_view name) { return StartsWithNoCase(name, "saytime="); }
