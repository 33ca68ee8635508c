#pragma once
// The program's toolbox: the address grammar of an output's server text, the
// property copy of settings objects, folders and processes, time and version
// texts, the 64-bit tick, URL encoding, the hard-exit guard, background
// freeing of threads and the pseudo file names of the playback engine.
//
// Texts are UTF-8; positions and lengths count bytes of that UTF-8 text.
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/model/BaseType.h"
#include "platform/forms/persistent.h"
#include "platform/os/main_thread.h"
#include "platform/os/process.h"

// ---------------------------------------------------------------------------
// Module start and end (two steps each, in the program's module order).

// First step: creates AudioExtensions and VideoExtensions.
void WoxUtilsInitializeLists();
// Second step: binds the 64-bit tick.
void WoxUtilsInitializeSystem();
// End of the second step: clears the kept version text.
void WoxUtilsFinalizeSystem();
// End of the first step: frees the two extension lists.
void WoxUtilsFinalizeLists();

// Runs both start steps for its lifetime; for tests and tools.
class TWoxUtilsModule {
 public:
  TWoxUtilsModule() {
    WoxUtilsInitializeLists();
    WoxUtilsInitializeSystem();
  }
  ~TWoxUtilsModule() {
    WoxUtilsFinalizeSystem();
    WoxUtilsFinalizeLists();
  }
  TWoxUtilsModule(const TWoxUtilsModule&) = delete;
  TWoxUtilsModule& operator=(const TWoxUtilsModule&) = delete;
};

// ---------------------------------------------------------------------------
// Stream address grammar of TBroadcastOutput::sServer.

// Classifies an address. The built-in server ("[I" prefix) gives
// skShoutcast1 here: callers test for that prefix first.
TServerKind GetServerType(std::string_view address);
// A "WMA=" address with a "/" anywhere is a push to a publishing point.
bool IsWMAPublishPoint(std::string_view address);
// The address without its first 4 characters ("WMA=").
std::string GetWMAAddress(std::string_view address);
// The port of a "WMA=" pull address; 0 without digits (or past 32 bits).
std::int32_t GetWMAPort(std::string_view address);
// The client limit of a "WMA=" pull address (at most its first two digits);
// 0 without digits.
std::int32_t GetWMAMaxClients(std::string_view address);
// The part of a credential text before its first ":" (empty without one).
std::string ExtractLoginUser(std::string_view credentials);
// The part after its first ":"; the whole text without one.
std::string ExtractLoginPassword(std::string_view credentials);

// The fields of a built-in server address "[IA]:port[:limit]": the text is
// split at every ":"; the second field is the port, the third the listener
// limit read as a decimal number with its sign: 0 (no limit) when it is
// missing, not a number or beyond 32 bits. A negative limit admits nobody.
struct TInternalServerAddress {
  std::string portText;
  std::optional<std::uint16_t> port;  // portText when it is a valid port
  std::int32_t maxListeners = 0;
};
bool IsInternalServerAddress(std::string_view address);
TInternalServerAddress SplitInternalServerAddress(std::string_view address);

// ---------------------------------------------------------------------------
// Property copy

class TCopyObject {
 public:
  // Copies every stored key of a plain kind (flags, numbers, enumerations and
  // texts; no collections or text lists) from source to dest, which must be
  // of the same class; keys named "Name" or "WindowProc" (case ignored) are
  // left as they are.
  static void CopyPublished(platform::forms::Persistent& source,
                            platform::forms::Persistent& dest);

  template <class T>
  static void Copy(const T& source, T& dest) {
    CopyPublished(const_cast<T&>(source), dest);
  }
  // An output: its stored keys plus Listeners and PeakListeners; none of its
  // run-time fields, so a detached copy can be taken under the lock.
  static void Copy(const TBroadcastOutput& source, TBroadcastOutput& dest);
};

// ---------------------------------------------------------------------------
// Extension lists (lower case, without dot), alive between the module's
// first start step and its last end step.

const std::vector<std::string>& AudioExtensions();
const std::vector<std::string>& VideoExtensions();

// ---------------------------------------------------------------------------
// Folders and processes

// Shell folder ids the program asks for, and their paths (with a trailing
// "/"): the user's application data ($XDG_DATA_HOME), the application data
// shared by all users (the first of $XDG_DATA_DIRS) and the user's documents.
// Any other id gives an empty text.
inline constexpr int CSIDL_PERSONAL = 0x0005;
inline constexpr int CSIDL_APPDATA = 0x001A;
inline constexpr int CSIDL_COMMON_APPDATA = 0x0023;
std::string GetSpecialFolderPath(int folderId);

// Raised by CopyFolder when asked to raise.
class ECopyFolderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Creates the target (with parents) and copies every file and subfolder of the
// source into it. Without overwrite an existing target file is kept; a file
// about to be overwritten is first made writable. With raise the first failure
// throws "Code %d. Cannot copy "%s" to "%s"", else failed files are skipped.
void CopyFolder(const std::string& source, const std::string& target, bool overwrite,
                bool raise);

// Empties `names` and adds the name (without dot and extension) of every entry
// of the folder whose extension is `ext` (case ignored), in name order.
void ListFileNamesByExt(const std::string& folder, std::string_view ext,
                        std::vector<std::string>& names);

// The full names of the folder's files (with subfolders: of theirs too) that
// the filter accepts (no filter: all). A missing or unusable folder gives none.
using TFileFilter = std::function<bool(const std::string& fullName)>;
void ListFolderFiles(const std::string& folder, bool withSubfolders, const TFileFilter& filter,
                     std::vector<std::string>& files);

// Trims the command line and, when something is left, starts it as a new
// process: split into arguments (never through a shell), no descriptor of
// ours inherited. With `process` the caller owns the started process;
// without, it runs on by itself and is reaped when it ends. On failure
// returns false with the system's message and code in `error`.
bool StartProcess(std::string_view commandLine, platform::os::Process* process,
                  std::string& error);
// The same for an argument vector that is already split (argv[0] the program).
bool StartProgram(std::vector<std::string> argv, platform::os::Process* process,
                  std::string& error);

// Starts a thread that sleeps `delay` and then ends the process at once with
// exit code 0, so that a shutdown that hangs still ends.
inline constexpr std::chrono::milliseconds kHardExitDelay{25000};
void ScheduleHardExit(std::chrono::milliseconds delay = kHardExitDelay);

// A thread the terminator can end: asked to stop, then joined
// (std::jthread, or a class with the same calls).
template <class T>
concept StoppableThread = requires(T& thread) {
  thread.request_stop();
  { thread.joinable() } -> std::convertible_to<bool>;
  thread.join();
};

// Ends one thread on a thread of its own: asks it to stop, waits for it,
// frees it, and then goes away itself.
template <StoppableThread T>
class TThreadTerminator {
 public:
  static void Start(std::unique_ptr<T> thread) {
    std::thread([terminator = TThreadTerminator(std::move(thread))]() mutable {
      terminator.Execute();
    }).detach();
  }

 private:
  explicit TThreadTerminator(std::unique_ptr<T> thread) : FThread(std::move(thread)) {}
  void Execute() {
    FThread->request_stop();
    if (FThread->joinable()) FThread->join();
    FThread.reset();
  }

  std::unique_ptr<T> FThread;
};

// Hands the thread to a TThreadTerminator and returns at once; nothing for none.
template <StoppableThread T>
void FreeThreadInBackground(std::unique_ptr<T> thread) {
  if (thread) TThreadTerminator<T>::Start(std::move(thread));
}

// ---------------------------------------------------------------------------
// Time, version, tick and main thread

// "%d:%.2d:%.2d": whole hours (not wrapped), minutes, seconds.
std::string FormatDuration(std::int64_t milliseconds);
// "%.2d:%.2d.%0d": whole minutes (not wrapped), seconds, tenths.
std::string FormatPlayTime(std::int64_t milliseconds);

// "%d.%d.%d.%d" of the file's version: the program's own file carries the
// program version, other files none (empty). The first result that is not
// empty is kept and returned by every later call, whatever file is named.
std::string GetFileVersionStr(const std::string& fileName);

// The modern-platform branch everywhere: always true here.
constexpr bool IsWindowsVistaOrLater() { return true; }

// Milliseconds since an arbitrary fixed point (the system start), monotonic.
std::uint64_t GetTickCount64Ex();
// Checks the monotonic clock once; without it the 32-bit fallback is used.
void BindGetTickCount64();

// Widens a 32-bit millisecond count that wraps to a 64-bit one: a reading
// below the previous one means the count wrapped, and the base grows by 2^32.
class TWrappingTick {
 public:
  explicit TWrappingTick(std::function<std::uint32_t()> reader) : FReader(std::move(reader)) {}
  std::uint64_t Now();

 private:
  std::function<std::uint32_t()> FReader;
  std::uint64_t FBase = 0;
  std::uint32_t FLast = 0;
};

using platform::os::QueueInMainThread;
using platform::os::RunInMainThread;

// ---------------------------------------------------------------------------
// Text

// The text in the ANSI code page (Windows-1252) through the program's one
// codec (platform/os/text_codec); characters it lacks, and the bytes of a
// broken UTF-8 sequence, become "?".
std::string Utf8ToAnsi(std::string_view text);

// Converts the text to the ANSI code page and URL-encodes it: A-Z, a-z, 0-9
// and ! $ ' ( ) * - . @ _ stay, a space becomes "+", every other byte "%XX".
std::string URLEncodeAnsi(std::string_view text);

// 1-based position of the last occurrence of part in text; 0 when none.
std::size_t LastPos(std::string_view part, std::string_view text);

// The text without the characters " * / : < > ? \ and |.
std::string RemoveInvalidFileNameChars(std::string_view text);

// Converts the text to the ANSI code page and copies at most `n` bytes of it
// into `buffer`, always followed by a zero: the buffer must hold n + 1 bytes,
// and nothing is ever written past buffer[n].
void StrToAnsiBuffer(std::string_view text, char* buffer, std::size_t n);

// Does nothing: kept for the callers' diagnostic lines.
template <class... Args>
void DebugOutput(std::string_view /*format*/, Args&&... /*args*/) {}

// ---------------------------------------------------------------------------
// Pseudo file names of the playback engine

bool IsURL(std::string_view name);
// 1 for a file name (without folder) beginning "line.in", 2 for "line2.in"
// (case ignored), else 0.
std::int32_t GetLineInIndex(std::string_view name);
bool IsLineIn(std::string_view name);
// The extension occurs anywhere in the text of VideoExtensions.
bool IsVideoFile(std::string_view name);
// After the last space: "#n" is n seconds, "n" is n minutes; in milliseconds.
std::int64_t GetDurationSuffix(std::string_view name);
std::string CutAtLastSpace(std::string_view name);
bool IsPodcastURL(std::string_view name);
std::string GetSourceDisplayName(std::string_view name);
bool IsPauseCommand(std::string_view name);
bool IsDTMFCommand(std::string_view name);
std::string GetDTMFDigits(std::string_view name);
bool IsTTSCommand(std::string_view name);
std::int32_t GetTTSRate(std::string_view name);
// The spoken text with the time placeholders of `now` (local time) filled in.
std::string GetTTSText(std::string_view name);
std::string GetTTSText(std::string_view name, const std::tm& now);
bool IsSayTimeCommand(std::string_view name);
