#pragma once
// The component text format of the settings files ("pelmor.xml", "system.ini"):
//
//   object TPelmorIni
//     FirstRun = False
//     sStreamTitle = 'My '#39'radio'#39
//     BOutputs = <
//       item
//         iBitrate = 128
//       end>
//   end
//
// CR LF line ends, two spaces per nesting level, keys in the order the object
// publishes them. Reading first converts the whole text; a syntax error stops
// it before any key is set. Unknown keys and values of the wrong kind are
// skipped and listed in the report, the rest of the file still loads.
#include <cstddef>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/forms/persistent.h"

namespace platform::forms {

// What a read left out. Entries name the key path ("BOutputs.item[1].iBitrate")
// and a short reason; they never carry a value, so they may be logged. Only
// the first few entries of each kind are kept, with the full count, so that a
// file of a million unknown keys costs no more than a file of ten.
struct ReadReport {
  static constexpr std::size_t kListedKeys = 10;
  static constexpr std::size_t kMaxEntryLength = 120;

  std::vector<std::string> skippedKeys;   // keys the object does not publish (the first ones)
  std::size_t skippedCount = 0;
  std::vector<std::string> rejectedKeys;  // known keys whose value was not taken (the first ones)
  std::size_t rejectedCount = 0;
  std::size_t undecryptedSecrets = 0;     // protected values that did not decrypt (also rejected)

  void AddSkipped(std::string entry) { Add(skippedKeys, skippedCount, std::move(entry)); }
  void AddRejected(std::string entry) { Add(rejectedKeys, rejectedCount, std::move(entry)); }

 private:
  static void Add(std::vector<std::string>& listed, std::size_t& count, std::string entry);
};

enum class LoadStatus {
  Ok,
  Missing,      // the file does not exist
  ReadError,    // the file exists but cannot be read
  SyntaxError,  // not component text (cut short, damaged, ...)
  Unsupported,  // UTF-16 text
};

struct LoadResult {
  LoadStatus status = LoadStatus::Ok;
  std::string error;  // what went wrong, for the log; empty when Ok
  ReadReport report;
  bool Ok() const { return status == LoadStatus::Ok; }
};

struct SaveResult {
  bool ok = true;
  std::string error;
};

// The text of `object` in component text (ASCII bytes). Fails only when a
// password key cannot be protected; then `error` says why.
SaveResult WriteComponentText(Persistent& object, std::string& text);

// Sets the keys found in `text` on `object`, then calls its Loaded. On any
// status but Ok no key was set and Loaded was not called.
LoadResult ReadComponentText(Persistent& object, std::string_view text);

// After `object` was read from `text` and protected values did not decrypt
// there (ReadReport::undecryptedSecrets), takes each of them from
// `backupText` where that holds the same key at the same place and it
// decrypts. Inside a collection only items that are the same in both texts
// apart from their protected values are used, so a password never moves to
// another output. Returns the key paths of the values taken (never a value).
std::vector<std::string> RecoverSecrets(Persistent& object, std::string_view text, std::string_view backupText);

// Writes `object` to `fileName`. The text goes to a temporary file in the same
// folder, is flushed to disk and then renamed over the target, so a failed or
// interrupted save leaves the previous file whole. Failures are also reported.
SaveResult SaveComponentToFile(Persistent& object, const std::string& fileName);

// Reads `fileName` into `object` (see ReadComponentText).
LoadResult LoadComponentFromFile(Persistent& object, const std::string& fileName);

// RecoverSecrets with the texts of `fileName` and of `fileName` + ".bak";
// nothing when either cannot be read.
std::vector<std::string> RecoverSecretsFromBackup(Persistent& object, const std::string& fileName);

// Copies `fileName` to `fileName` + ".bak", replacing an older copy. On failure
// shows "Copy failed: %s (%s)" and returns false.
bool BackupFile(const std::string& fileName);

// When `fileName` is missing or 0 bytes long and its ".bak" exists, copies the
// backup over it. A failed copy throws std::runtime_error when `raise` is set,
// else shows "Unable to load file %s (%s). Failed to restore file from backup.
// Loading default settings." Returns true unless a copy was needed and failed.
bool RestoreFromBackup(const std::string& fileName, bool raise);

// Moves a settings file that failed to load out of the way of the next save:
// renames it to `fileName` + ".bad-yyyymmdd-hhnnss" (`when` in local time),
// adding "-2", "-3", ... when that name is taken, so an earlier kept file is
// never replaced. Returns the new name; nothing (and `error`) when it could
// not be moved.
std::optional<std::string> KeepAside(const std::string& fileName, std::time_t when, std::string* error = nullptr);

// Removes the temporary files that an interrupted save of `fileName` or of its
// ".bak" left beside them, reporting each. Only for when no other copy of the
// program can be saving the same files.
void RemoveInterruptedSaves(const std::string& fileName);

// Where settings problems go (failed saves, keys skipped at reading). Standard
// error until the program log attaches; an empty hook restores that.
using SettingsReportHook = std::function<void(const std::string& line)>;
void SetSettingsReportHook(SettingsReportHook hook);
void ReportSettingsProblem(const std::string& line);

// Logs what a load of `fileName` left out: one line for the skipped keys and
// one for the values not read, each with its count and the first few keys.
void ReportReadProblems(const std::string& fileName, const ReadReport& report);

}  // namespace platform::forms
