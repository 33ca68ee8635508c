#include "core/model/jiv_settings.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/util/funcs_bass.h"
#include "platform/forms/class_registry.h"
#include "platform/forms/component_text.h"
#include "platform/forms/ini_file.h"
#include "platform/os/folders.h"
#include "platform/os/message_box.h"

using platform::forms::KeyRule;
using platform::forms::LoadResult;
using platform::forms::LoadStatus;
using platform::forms::PropertyVisitor;

std::string AppFolder;
std::string InstanceUID;
std::string DataFolder;
std::string LangFilePath;
std::unique_ptr<TPelmorIni> PelmorIni;
std::unique_ptr<TJIVSystemIni> JIVSystemIni;
std::unique_ptr<TLockFile> LockFile;

namespace {

constexpr std::string_view kPelmorFile = "pelmor.xml";
constexpr std::string_view kSystemFile = "system.ini";
constexpr std::string_view kDefaultDevID = ":defloopback";
constexpr std::string_view kDefaultLangDir = "/";

TDeviceLookups gDeviceLookups;

KeyRule TextWithConstructorValue(std::string_view value) {
  KeyRule rule;
  rule.textConstructorValue = value;
  return rule;
}

std::string LoadStatusText(const LoadResult& result) {
  switch (result.status) {
    case LoadStatus::Ok: return "read";
    case LoadStatus::Missing: return "missing";
    case LoadStatus::ReadError: return "cannot be read (" + result.error + ")";
    case LoadStatus::SyntaxError: return "is damaged (" + result.error + ")";
    case LoadStatus::Unsupported: return "has an unsupported encoding (" + result.error + ")";
  }
  return result.error;
}

bool ExistsWithData(const std::string& fileName) {
  struct stat info {};
  return ::stat(fileName.c_str(), &info) == 0 && info.st_size > 0;
}

bool Exists(const std::string& fileName) {
  struct stat info {};
  return ::lstat(fileName.c_str(), &info) == 0;
}

// Moves a file that failed to load to a dated name and logs where; false when
// it could not be moved (it must then not be overwritten).
bool KeepAsideAndReport(const std::string& fileName) {
  std::string error;
  if (auto kept = platform::forms::KeepAside(fileName, std::time(nullptr), &error)) {
    platform::forms::ReportSettingsProblem("Settings file " + fileName + " kept as " + *kept);
    return true;
  }
  platform::forms::ReportSettingsProblem("Settings file " + fileName + " could not be kept aside (" + error +
                                         "); it is left as it is and not written over");
  return false;
}

// After the file loaded with protected values that did not decrypt: takes
// them from the backup where they decrypt there (the passwords would
// otherwise be lost with the next save) and logs the keys, never a value.
void RecoverSecretsFromBackupAndReport(platform::forms::Persistent& settings, const std::string& fileName) {
  const std::vector<std::string> taken = platform::forms::RecoverSecretsFromBackup(settings, fileName);
  if (taken.empty()) return;
  std::string keys;
  for (std::size_t i = 0; i < taken.size() && i < platform::forms::ReadReport::kListedKeys; ++i)
    keys += (i > 0 ? ", " : "") + taken[i];
  if (taken.size() > platform::forms::ReadReport::kListedKeys)
    keys += " and " + std::to_string(taken.size() - platform::forms::ReadReport::kListedKeys) + " more";
  platform::forms::ReportSettingsProblem("Settings file " + fileName + ": " + keys +
                                         " did not decrypt; taken from " + fileName + ".bak");
}

// Restores a missing or empty file from its backup, reads it, and when the
// file itself cannot be read (or the restore could not put it back), reads the
// backup where it stands, so that a file cut short or damaged, or a disk too
// full to copy the backup, never costs the last good settings. A file or
// backup that fails to load is kept aside under a dated name first.
TSettingsFileState ReadSettingsFile(platform::forms::Persistent& settings, const std::string& fileName) {
  using platform::forms::ReportSettingsProblem;
  TSettingsFileState state;
  const std::string backup = fileName + ".bak";
  // When the restore copies the backup over the file, the file holds nothing
  // of its own: should it fail to load, the backup is the one to keep aside.
  const bool restoring = !ExistsWithData(fileName) && Exists(backup);
  std::string restoreError;
  try {
    platform::forms::RestoreFromBackup(fileName, true);
  } catch (const std::exception& error) {
    restoreError = error.what();
  }
  LoadResult result = platform::forms::LoadComponentFromFile(settings, fileName);
  if (result.Ok()) {
    platform::forms::ReportReadProblems(fileName, result.report);
    if (result.report.undecryptedSecrets > 0) RecoverSecretsFromBackupAndReport(settings, fileName);
    return state;
  }
  if (result.status == LoadStatus::Missing && restoreError.empty()) return state;

  if (restoreError.empty()) {
    ReportSettingsProblem("Settings file " + fileName + " " + LoadStatusText(result) + "; reading " + backup);
    if (!restoring) state.keepFile = !KeepAsideAndReport(fileName);
  } else {
    ReportSettingsProblem("Unable to restore " + fileName + " from its backup (" + restoreError + "); reading " +
                          backup);
  }
  LoadResult fromBackup = platform::forms::LoadComponentFromFile(settings, backup);
  if (fromBackup.Ok()) {
    platform::forms::ReportReadProblems(backup, fromBackup.report);
    return state;
  }
  ReportSettingsProblem("Settings file " + backup + " " + LoadStatusText(fromBackup) + "; using default settings");
  if (!restoreError.empty()) {
    platform::os::ShowMessage("Unable to load file " + fileName + " (" + restoreError +
                                  "). Failed to restore file from backup. Loading default settings.",
                              "Error", platform::os::MessageIcon::Error);
  }
  if (fromBackup.status != LoadStatus::Missing) state.keepBackup = !KeepAsideAndReport(backup);
  return state;
}

// Save, then the backup of what was just written (never of a file that
// failed to load: the save has replaced it by then).
bool SaveSettingsFile(platform::forms::Persistent& settings, const std::string& fileName,
                      const TSettingsFileState& state, std::string* error) {
  if (state.keepFile) {
    const std::string why = "the damaged file could not be kept aside, so it is not written over";
    platform::forms::ReportSettingsProblem("Settings file " + fileName + " not saved: " + why);
    if (error) *error = why;
    return false;
  }
  platform::forms::SaveResult result = platform::forms::SaveComponentToFile(settings, fileName);
  if (!result.ok) {
    if (error) *error = result.error;
    return false;
  }
  if (!state.keepBackup) platform::forms::BackupFile(fileName);
  return true;
}

// True when another running copy holds the single-instance lock of the data
// folder (it may be saving there right now).
bool AnotherCopyHoldsTheLock() {
  const int fd = ::open((DataFolder + "~tmp").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // releases the lock if it was taken here
  return held;
}

std::optional<std::int32_t> ParseInt32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

// An instance id names a folder below "Harvoli"; one that would reach
// outside it (a slash) or holds control characters is not used.
bool IsUsableInstanceUID(const std::string& uid) {
  for (char c : uid)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < ' ') return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// TPelmorIni

TPelmorIni::TPelmorIni() { bEnableBroadcast(true); }

void TPelmorIni::Publish(PropertyVisitor& v) {
  TBroadcastSettings::Publish(v);
  v.Bool("FirstRun", FirstRun);
  v.Bool("ButtonOnTaskbar", ButtonOnTaskbar);
  v.Text("Style", Style);
  v.Text("DevID", DevID, TextWithConstructorValue(kDefaultDevID));
  v.Text("DevName", DevName);
  v.Int("DevType", DevType);
  v.Int("AsioChan0", AsioChan0);
  v.Int("AsioChan1", AsioChan1);
  v.Bool("AutoStart", AutoStart);
  v.Bool("AskOnExit", AskOnExit);
  v.Int("MixerFreq", MixerFreq);
  v.Int("SourceType", SourceType);
  v.Text("SourceURL", SourceURL);
  v.Bool("IsWatchdog", IsWatchdog);
  v.Bool("IncludeStreamName", IncludeStreamName);
  v.Bool("EventDrivenWASAPI", EventDrivenWASAPI);
  v.Text("LangDir", LangDir, TextWithConstructorValue(kDefaultLangDir));
  v.Bool("ScreenReaderMode", ScreenReaderMode);
  v.Bool("ProduceSilence", ProduceSilence);
  v.Int("MetaType", MetaType);
  v.Text("Metafile", Metafile);
  v.Text("MetaText", MetaText);
  v.Text("MetaURL", MetaURL);
  v.Bool("MetaTextFirstLine", MetaTextFirstLine);
  v.Text("MetaXmlFile", MetaXmlFile);
  v.Text("MetaXmlFormat", MetaXmlFormat);
  v.Int("PosX", PosX);
  v.Int("PosY", PosY);
  v.Int("PosWidth", PosWidth);
  v.Int("PosHeight", PosHeight);
  v.Text("ColWidths", ColWidths);
  v.Text("CloudHost", CloudHost);
  v.Text("CloudDomain", CloudDomain);
  v.Collection("DSPList", FDSPList);
}

void TPelmorIni::Loaded() {
  TBroadcastSettings::Loaded();
  bEnableBroadcast(true);
}

void TPelmorIni::Read() {
  FFileState = ReadSettingsFile(*this, DataFolder + std::string(kPelmorFile));
  IntColWidths = ParseColWidths(ColWidths);
  if (LangDir == kDefaultLangDir) {
    LangDir = "En";
    std::string language = "En";
    if (auto setup = platform::forms::IniFile::Load(AppFolder + "setup.ini"))
      language = setup->ReadString("Setup", "Language", "En");
    std::error_code ignored;
    if (!language.empty() && std::filesystem::is_directory(AppFolder + "Lang/" + language, ignored))
      LangDir = language;
  }
}

void TPelmorIni::Save() {
  // A failed save is reported by the file writer; the program goes on.
  SaveSettingsFile(*this, DataFolder + std::string(kPelmorFile), FFileState, nullptr);
}

std::int32_t TPelmorIni::GetDevIdx() const {
  switch (DevType) {
    case 0:
      return gDeviceLookups.record ? gDeviceLookups.record(DevID, DevName) : FindRecordDevice(DevID, DevName);
    case 1:
      return gDeviceLookups.wasapiInput ? gDeviceLookups.wasapiInput(DevID, DevName)
                                        : FindWASAPIDevice(DevID, DevName, true);
    case 2:
      return gDeviceLookups.asio ? gDeviceLookups.asio(DevID, DevName) : FindASIODevice(DevID, DevName);
    default:
      return -1;
  }
}

void TPelmorIni::AssignTo(TPelmorIni& dest) const {
  dest.MetaType = MetaType;
  dest.Metafile = Metafile;
  dest.MetaText = MetaText;
  dest.MetaURL = MetaURL;
  dest.MetaTextFirstLine = MetaTextFirstLine;
  dest.MetaXmlFile = MetaXmlFile;
  dest.MetaXmlFormat = MetaXmlFormat;
}

void SetDeviceLookups(TDeviceLookups lookups) { gDeviceLookups = std::move(lookups); }

// ---------------------------------------------------------------------------
// TJIVSystemIni

void TJIVSystemIni::Read() { FFileState = ReadSettingsFile(*this, DataFolder + std::string(kSystemFile)); }

void TJIVSystemIni::Save() {
  std::string error;
  if (!SaveSettingsFile(*this, DataFolder + std::string(kSystemFile), FFileState, &error)) {
    platform::os::ShowMessage("Error saving file (system.ini): " + error + ".", "Error",
                              platform::os::MessageIcon::Error);
  }
}

// ---------------------------------------------------------------------------
// Column widths, format names

std::vector<std::int32_t> ParseColWidths(const std::string& text) {
  std::vector<std::string> entries;
  std::size_t p = 0;
  const std::size_t n = text.size();
  auto skipBlanks = [&] {
    while (p < n && IsBlank(text[p])) ++p;
  };
  skipBlanks();
  while (p < n) {
    std::string entry;
    if (text[p] == '"') {
      ++p;
      while (p < n) {
        if (text[p] == '"') {
          if (p + 1 < n && text[p + 1] == '"') {
            entry.push_back('"');
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        entry.push_back(text[p++]);
      }
    } else {
      while (p < n && !IsBlank(text[p]) && text[p] != ',') entry.push_back(text[p++]);
    }
    entries.push_back(std::move(entry));
    skipBlanks();
    if (p < n && text[p] == ',') {
      if (p + 1 == n) entries.emplace_back();  // a trailing comma ends with an empty entry
      ++p;
      skipBlanks();
    }
  }
  std::vector<std::int32_t> widths;
  widths.reserve(entries.size());
  for (const std::string& entry : entries) widths.push_back(ParseInt32(entry).value_or(-1));
  return widths;
}

std::string GetFormatName(std::int32_t index) {
  static constexpr std::array<std::string_view, 7> kNames = {"MP3", "OGG", "AAC", "AAC+",
                                                             "FLAC", "OPUS", "WMA"};
  if (index >= 0 && index < kFirstCustomFormat) return std::string(kNames[static_cast<std::size_t>(index)]);
  if (index < kFirstCustomFormat || !PelmorIni) return {};
  const std::size_t custom = static_cast<std::size_t>(index - kFirstCustomFormat);
  if (custom >= PelmorIni->CustomEncoders().Count()) return {};
  return PelmorIni->CustomEncoders().Items(custom).Name();
}

// ---------------------------------------------------------------------------
// Folders, single instance, module start and end

void InitDataFolder() {
  InstanceUID.clear();
  if (auto uid = platform::forms::IniFile::Load(AppFolder + "uid.ini")) {
    std::string value = uid->ReadString("Settings", "UID", "");
    if (IsUsableInstanceUID(value)) {
      InstanceUID = value;
    } else {
      platform::forms::ReportSettingsProblem("uid.ini: the instance id is not a usable folder name; ignored");
    }
  }
  DataFolder = platform::os::AppDataFolder() + "Harvoli/Brenvoy";
  if (!InstanceUID.empty()) DataFolder += "_" + InstanceUID;
  DataFolder += "/";
  std::error_code error;
  std::filesystem::create_directories(DataFolder, error);
}

TLockFile::~TLockFile() {
  if (FFd >= 0) ::close(FFd);
}

// A lock held with flock on "~tmp": a second copy with the same data folder
// finds it held; the lock goes with the holder's process, so a copy that
// crashed leaves nothing that blocks the next start. The file is emptied,
// never deleted (deleting a locked file would let two copies lock two files).
bool CheckSingleInstance() {
  LockFile.reset();
  const std::string lock = DataFolder + "~tmp";
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return true;  // no lock possible: run without single-instance protection
  auto file = std::make_unique<TLockFile>(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return true;
    platform::os::ShowMessage("Brenvoy is already running.", "Brenvoy", platform::os::MessageIcon::Information);
    return false;
  }
  // An old lock file that cannot be emptied still locks, so the result does not matter.
  [[maybe_unused]] int emptied = ::ftruncate(fd, 0);
  LockFile = std::move(file);
  return true;
}

void JivSettingsInitialize(const std::string& appFolder) {
  platform::forms::RegisterClass("TPelmorIni", [] { return std::make_unique<TPelmorIni>(); });
  platform::forms::RegisterClass("TJIVSystemIni", [] { return std::make_unique<TJIVSystemIni>(); });
  AppFolder = platform::os::WithTrailingSlash(appFolder.empty() ? platform::os::ProgramFolder() : appFolder);
  InitDataFolder();
  if (!AnotherCopyHoldsTheLock()) {
    platform::forms::RemoveInterruptedSaves(DataFolder + std::string(kPelmorFile));
    platform::forms::RemoveInterruptedSaves(DataFolder + std::string(kSystemFile));
  }
  PelmorIni = std::make_unique<TPelmorIni>();
  PelmorIni->Read();
  JIVSystemIni = std::make_unique<TJIVSystemIni>();
  JIVSystemIni->Read();
  LangFilePath = AppFolder + "Lang/" + PelmorIni->LangDir + "/pelmor.ini";
}

void JivSettingsFinalize(bool save) {
  if (save) {
    if (PelmorIni) PelmorIni->Save();
    if (JIVSystemIni) JIVSystemIni->Save();
  }
  PelmorIni.reset();
  JIVSystemIni.reset();
  LockFile.reset();
  AppFolder.clear();
  InstanceUID.clear();
  DataFolder.clear();
  LangFilePath.clear();
  platform::forms::UnregisterClass("TPelmorIni");
  platform::forms::UnregisterClass("TJIVSystemIni");
}
