#pragma once
// The program's settings files and folders: "pelmor.xml" (TPelmorIni: the
// broadcast model plus the source, title, window and program options) and
// "system.ini" (TJIVSystemIni: plug-in and equaliser settings) in the per-user
// data folder, each with a ".bak" copy; the instance id from "uid.ini", the
// language from "setup.ini", and the single-instance lock file "~tmp".
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/dsp/qvx_dspmanager.h"
#include "core/model/BaseType.h"

// How a settings file came in at the last Read. A file or ".bak" that failed
// to load is kept aside under a dated name before anything can overwrite it;
// when that move failed, later saves must leave it alone.
struct TSettingsFileState {
  bool keepFile = false;    // the file could not be kept aside: not saved over
  bool keepBackup = false;  // the ".bak" could not be kept aside: not copied over
};

class TPelmorIni : public TBroadcastSettings {
 public:
  TPelmorIni();

  // Stored keys after those of TBroadcastSettings, in file order.
  bool FirstRun = true;
  bool ButtonOnTaskbar = true;
  std::string Style;
  std::string DevID = ":defloopback";
  std::string DevName;
  std::int32_t DevType = 1;  // 0 DirectSound recording, 1 WASAPI (input or loopback), 2 ASIO
  std::int32_t AsioChan0 = -1;
  std::int32_t AsioChan1 = -1;
  bool AutoStart = false;
  bool AskOnExit = true;
  std::int32_t MixerFreq = 44100;
  std::int32_t SourceType = 0;  // 0 sound device, 1 network stream
  std::string SourceURL;
  bool IsWatchdog = false;
  bool IncludeStreamName = true;
  bool EventDrivenWASAPI = false;
  std::string LangDir = "/";  // "/": not chosen yet
  bool ScreenReaderMode = false;
  bool ProduceSilence = false;
  std::int32_t MetaType = 0;  // 0 text file, 1 fixed text, 2 web address, 3 relayed stream, 4 XML file
  std::string Metafile;
  std::string MetaText;
  std::string MetaURL;
  bool MetaTextFirstLine = false;
  std::string MetaXmlFile;
  std::string MetaXmlFormat;
  std::int32_t PosX = 0;
  std::int32_t PosY = 0;
  std::int32_t PosWidth = -1;  // -1: never stored
  std::int32_t PosHeight = 0;
  std::string ColWidths;
  // Where the connection wizard looks up a hosted-service account: the
  // host[:port] of the server list and the domain put after each listed
  // server name. Empty: the service's own (cloud.quorvane.com and
  // .quorvane.com).
  std::string CloudHost;
  std::string CloudDomain;
  TDSPItemsC& DSPList() { return FDSPList; }
  const TDSPItemsC& DSPList() const { return FDSPList; }

  // Filled from ColWidths by Read; an entry that is not a number is -1.
  std::vector<std::int32_t> IntColWidths;

  // Reads DataFolder + "pelmor.xml" (restoring it from its backup first).
  void Read();
  // Writes DataFolder + "pelmor.xml", then its backup.
  void Save();
  // Index of the stored capture device among the devices of DevType; -1 when
  // not found or for an unknown DevType.
  std::int32_t GetDevIdx() const;
  std::int32_t DevIdx() const { return GetDevIdx(); }
  // Copies the title-source keys (MetaType ... MetaXmlFormat) to `dest`.
  void AssignTo(TPelmorIni& dest) const;

  std::string_view ClassName() const override { return "TPelmorIni"; }
  void Publish(platform::forms::PropertyVisitor& visitor) override;
  // A stored bEnableBroadcast never survives: broadcasting starts enabled.
  void Loaded() override;

 private:
  TDSPItemsC FDSPList;
  TSettingsFileState FFileState;
};

class TJIVSystemIni : public TSystemIniBase {
 public:
  // Reads DataFolder + "system.ini" (restoring it from its backup first).
  void Read();
  // Writes DataFolder + "system.ini", then its backup; failures are shown.
  void Save();
  std::string_view ClassName() const override { return "TJIVSystemIni"; }

 private:
  TSettingsFileState FFileState;
};

// Replaces the capture device look-ups of GetDevIdx (FindRecordDevice,
// FindWASAPIDevice among input devices, FindASIODevice), each given the stored
// id and name; a look-up left empty uses the audio library's. For tests.
struct TDeviceLookups {
  std::function<std::int32_t(const std::string& id, const std::string& name)> record;
  std::function<std::int32_t(const std::string& id, const std::string& name)> wasapiInput;
  std::function<std::int32_t(const std::string& id, const std::string& name)> asio;
};
void SetDeviceLookups(TDeviceLookups lookups);

// An open single-instance lock file; closing it releases the lock. The file
// itself stays on disk.
class TLockFile {
 public:
  explicit TLockFile(int fd) : FFd(fd) {}
  ~TLockFile();
  TLockFile(const TLockFile&) = delete;
  TLockFile& operator=(const TLockFile&) = delete;

 private:
  int FFd;
};

// Globals of the module, set by JivSettingsInitialize and cleared by
// JivSettingsFinalize. Folders end with "/".
extern std::string AppFolder;
extern std::string InstanceUID;
extern std::string DataFolder;
extern std::string LangFilePath;
extern std::unique_ptr<TPelmorIni> PelmorIni;
extern std::unique_ptr<TJIVSystemIni> JIVSystemIni;
extern std::unique_ptr<TLockFile> LockFile;

// Sets InstanceUID from AppFolder + "uid.ini" and DataFolder from it,
// creating the folder with its missing parents.
void InitDataFolder();

// False only when another running copy with the same data folder holds the
// lock; then "Brenvoy is already running." has been shown.
bool CheckSingleInstance();

// Splits ColWidths like a comma text (commas and blanks separate, a
// double-quoted part is one entry); entries that are no number give -1.
std::vector<std::int32_t> ParseColWidths(const std::string& text);

// "MP3" ... "WMA" for 0 to 6, the name of custom encoder index - 7 of
// PelmorIni from 7 on, else empty. Callers hold the output lock.
std::string GetFormatName(std::int32_t index);

// Module start: registers the settings classes, sets AppFolder (the program's
// folder unless `appFolder` is given), the data folder, removes what
// interrupted saves left there (unless another copy holds the single-instance
// lock and may be saving), reads both files and sets LangFilePath.
void JivSettingsInitialize(const std::string& appFolder = {});
// Module end: saves both files when `save` (only the copy that holds the
// lock writes them), frees them, releases the lock, clears the folder texts.
void JivSettingsFinalize(bool save);
