#pragma once
// The host side of the DSP chain's plug-ins: the configuration the main window
// hands over at start-up, the lists of available DSP plug-in modules and VST
// effects, the run-time binding of the VST host library, and the stop notice
// for the DSP manager windows when VST support is switched off.
//
// Plug-in files are shared objects. The masks of the plug-in lists are
// kWinampDSPMask and kVSTPluginMask; a caller that still names a library by
// its Windows form ("dsp_*.dll", "*.dll") gets the same files, as the lister
// reads a mask ending in ".dll" as ending in ".so". Masks are matched without
// regard to case, as the Windows file system matched them.
//
// Everything here runs on the main thread.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/bass_defs.h"
#include "platform/audio/bass_vst.h"
#include "platform/audio/bass_vst_report.h"
#include "platform/os/message_window.h"

class QWidget;
class TJIVSystemIni;

enum TPluginType : std::int32_t { ptDSP = 0, ptGEN = 1, ptVST = 2 };
enum TPluginState : std::int32_t { psOff = 0, psActive = 1 };
inline constexpr std::array<std::string_view, 3> kPluginTypeNames = {"ptDSP", "ptGEN", "ptVST"};
inline constexpr std::array<std::string_view, 2> kPluginStateNames = {"psOff", "psActive"};

// A DSP plug-in or VST effect found in its folder.
struct TPluginItem {
  std::string DisplayName;  // "(DSP) name [file]" or "(VST) vendor effect [file]"
  std::string Path;         // DSP plug-in: the file name alone; VST: the full path
  TPluginType T = ptDSP;
  DWORD H = 0;              // DSP plug-in: its loaded handle (0 when it failed); VST: 0
};
using TPluginList = std::vector<TPluginItem>;

// Hooks of the DSP windows (they live in the user interface): translate a
// form's texts from a section of the language file (with its frames or not),
// and prepare it after translation.
using TTranslateFormProc = std::function<void(QWidget* form, const std::string& section, bool includeFrames)>;
using TPrepareFormProc = std::function<void(QWidget* form)>;

// The DSP manager windows stop their VST elements on this message (word and
// long parameter 0), sent to every window in VSTStopWindows.
inline constexpr std::uint32_t MsgStopVST = 0x8001;

// The Linux forms of the callers' plug-in masks.
inline constexpr std::string_view kWinampDSPMask = "dsp_*.so";  // "dsp_*.dll"
inline constexpr std::string_view kVSTPluginMask = "*.so";      // "*.dll"

// ---- Module state ------------------------------------------------------------------

// Set by InitPluginHost; not owned.
extern TJIVSystemIni* PluginSettings;
// The preset base folder and the DSP plug-in folder, each ending with "/".
extern std::string PresetsFolder;
extern std::string WinampPluginFolder;
extern TTranslateFormProc TranslateFormHook;
extern TPrepareFormProc PrepareFormHook;
// The confirmation question of the DSP windows.
extern std::string ConfirmText;
// The window given to the DSP plug-in host.
extern platform::os::WindowHandle PluginHostWnd;
// The lists of available plug-ins; none while not built.
extern std::unique_ptr<TPluginList> WinampPlugins;
extern std::unique_ptr<TPluginList> VSTPlugins;
// The DSP manager windows that get MsgStopVST; exists from module start to
// module end.
extern std::unique_ptr<std::vector<platform::os::WindowHandle>> VSTStopWindows;

// ---- Module start and end -----------------------------------------------------------

// First step: the confirmation text "Are you sure?". Its end clears the texts.
void QvxPluginsInitialize();
void QvxPluginsFinalize();
// Second step: VSTStopWindows. Its end frees the plug-in lists and that list
// and lets go of the VST host library if it is still bound.
void QvxPluginsInitializeLists();
void QvxPluginsFinalizeLists();

// Runs both start steps for its lifetime; for tests and tools.
class TQvxPluginsModule {
 public:
  TQvxPluginsModule() {
    QvxPluginsInitialize();
    QvxPluginsInitializeLists();
  }
  ~TQvxPluginsModule() {
    QvxPluginsFinalizeLists();
    QvxPluginsFinalize();
  }
  TQvxPluginsModule(const TQvxPluginsModule&) = delete;
  TQvxPluginsModule& operator=(const TQvxPluginsModule&) = delete;
};

// ---- Configuration -------------------------------------------------------------------

// Stores the configuration. Folders get a trailing "/" when they have none.
void InitPluginHost(TJIVSystemIni* settings, const std::string& presetsFolder, const std::string& winampFolder,
                    TTranslateFormProc translateHook, TPrepareFormProc prepareHook, const std::string& confirmText,
                    platform::os::WindowHandle window);

TJIVSystemIni* GetPluginSettings();
std::string GetWinampPluginsFolder();
// PresetsFolder + "Presets/Equalizer/".
std::string GetEQPresetsFolder();
// PresetsFolder + "Presets/Compressor/".
std::string GetCompressorPresetsFolder();

// ---- Plug-in lists ---------------------------------------------------------------------

// A mask as the lister matches it: one ending in ".dll" (any case) ends in
// ".so" instead; any other mask stays.
std::string LinuxLibraryMask(std::string_view mask);

// Appends to `list` the names (without folder) of the files in `folder` that
// match `mask`, directories left out, in the order the file system gives
// them. An empty folder text or a folder that cannot be read adds nothing.
void ListFilesByMask(const std::string& folder, std::string_view mask, std::vector<std::string>& list);

// Builds WinampPlugins when DSP plug-ins are allowed and there is no list yet
// (every "dsp_*" module of WinampPluginFolder is loaded and stays loaded);
// frees the DSP plug-in host and the list when they are not allowed.
void UpdateWinampDSPList();

// Builds VSTPlugins when VST plug-ins are allowed and there is no list yet:
// binds the VST host library ("VST bridge load error" when it cannot) and
// probes every "*.so" of the VST folder. When VST plug-ins are not allowed,
// sends MsgStopVST to every DSP manager window, then drops the list.
void UpdateVSTPluginList();

// The folder scanned for VST effects: the whole VSTFolder text trimmed, with a
// trailing "/"; empty when the setting is empty.
std::string VSTScanFolder(const std::vector<std::string>& vstFolder);

// Sends MsgStopVST to every window in VSTStopWindows and returns once each
// has handled it.
void SendStopVST();

// ---- The VST host library ------------------------------------------------------------------

// Loads the VST host library (kVstHostLibraryName beside the program) and
// resolves its nine entry points. True when bound; binding again while bound
// keeps the one binding. A library that is missing or lacks an entry point is
// let go of again and gives false (the reason goes to the log).
bool LoadVSTLibrary();
bool VSTLibraryLoaded();
// Lets go of the library; its entry points fail from then on.
void UnloadVSTLibrary();

// Where the host library is looked for: the program's folder unless set (an
// empty text restores that). For tests, whose programs live elsewhere.
void SetVSTLibraryFolder(const std::string& folder);
std::string VSTLibraryPath();

// The bound entry points. Without a binding each fails: 0, FALSE, 0.0.
DWORD BASS_VST_ChannelSetDSP(DWORD channel, const void* path, DWORD flags, int priority);
BOOL BASS_VST_ChannelRemoveDSP(DWORD channel, DWORD vst);
BOOL BASS_VST_EmbedEditor(DWORD vst, std::uintptr_t parent);
BOOL BASS_VST_GetInfo(DWORD vst, BASS_VST_INFO* info);
float BASS_VST_GetParam(DWORD vst, int index);
BOOL BASS_VST_SetParam(DWORD vst, int index, float value);
int BASS_VST_GetParamCount(DWORD vst);
BOOL BASS_VST_Resume(DWORD vst);
BOOL BASS_VST_GetParamInfo(DWORD vst, int index, BASS_VST_PARAM_INFO* info);
// The optional entry point: how many blocks of the effect's output the host
// silenced for NaN or infinity. 0xFFFFFFFF without a binding, from a host
// without it, or for a handle the host does not know.
DWORD BASS_VST_GetSilencedBlocks(DWORD vst);

// Puts the VST effect at `path` (UTF-8) on the channel: the host is given the
// path as UTF-16 with BASS_VST_UNICODE, as every caller passes it.
DWORD VSTChannelSetDSP(DWORD channel, const std::string& path, int priority);

// An 8-bit text from a plug-in (a name field, a display text) as UTF-8: taken
// as it is when it is UTF-8, else read as Windows-1252. `max` bounds a fixed
// field that may lack its terminating zero.
std::string PluginText(const char* text, std::size_t max);
