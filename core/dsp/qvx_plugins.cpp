/*
 * Keeps the plug-in host's settings in globals, builds the lists of DSP modules and VST effects by
 * scanning folders, and forwards the BASS_VST calls to a library bound at run time. InitPluginHost
 * has to come before the two update functions, since without PluginSettings they treat plug-ins as
 * not allowed. A list pointer doubles as the "already built" mark, so a folder is scanned once
 * until the list is dropped. For VST, control runs from binding the library through the folder
 * text and file names to a probe stream, where each file is loaded, described and removed again.
 * The wrappers depend on gVST alone.
 */
#include "core/dsp/qvx_plugins.h"

#include <dlfcn.h>
#include <fenv.h>
#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

#include "core/log/jiv_utils.h"
#include "core/model/jiv_settings.h"
#include "platform/audio/bass.h"
#include "platform/audio/bass_wadsp.h"
#include "platform/os/folders.h"
#include "platform/os/message_box.h"
#include "platform/os/text_codec.h"

TJIVSystemIni* PluginSettings = nullptr;
std::string PresetsFolder;
std::string WinampPluginFolder;
TTranslateFormProc TranslateFormHook;
TPrepareFormProc PrepareFormHook;
std::string ConfirmText;
platform::os::WindowHandle PluginHostWnd = 0;
std::unique_ptr<TPluginList> WinampPlugins;
std::unique_ptr<TPluginList> VSTPlugins;
std::unique_ptr<std::vector<platform::os::WindowHandle>> VSTStopWindows;

namespace {

constexpr const char* kConfirmText = "Are you sure?";

// ---- The VST host library ----------------------------------------------------------

struct LibraryCloser {
  void operator()(void* handle) const {
    if (handle != nullptr) dlclose(handle);
  }
};
using LibraryHandle = std::unique_ptr<void, LibraryCloser>;

// Keeps the library handle and the addresses taken from it in one object, because the addresses
// are usable only while the library stays loaded. Dropping the object ends both together.
struct VSTLibrary {
  LibraryHandle library;
  BASS_VST_ChannelSetDSP_t ChannelSetDSP = nullptr;
  BASS_VST_ChannelRemoveDSP_t ChannelRemoveDSP = nullptr;
  BASS_VST_EmbedEditor_t EmbedEditor = nullptr;
  BASS_VST_GetInfo_t GetInfo = nullptr;
  BASS_VST_GetParam_t GetParam = nullptr;
  BASS_VST_SetParam_t SetParam = nullptr;
  BASS_VST_GetParamCount_t GetParamCount = nullptr;
  BASS_VST_Resume_t Resume = nullptr;
  BASS_VST_GetParamInfo_t GetParamInfo = nullptr;
  BASS_VST_GetSilencedBlocks_t GetSilencedBlocks = nullptr;  // optional
};

std::unique_ptr<VSTLibrary> gVST;
std::string gVSTLibraryFolder;

// The pointer type is deduced from the field passed in, so the cast follows the field's declared
// signature. A missing symbol leaves the field null and gives false.
template <typename Fn>
bool Resolve(void* library, const char* name, Fn& entry) {
  entry = reinterpret_cast<Fn>(dlsym(library, name));
  return entry != nullptr;
}

// ---- Scanning ------------------------------------------------------------------------

// Frees the probe stream of a scan however the scan ends.
class ProbeStream {
 public:
  // A decoding stream is not played, so effects can be attached to it without sound. It has no
  // data source of its own; it serves only as a channel to load on.
  ProbeStream() : handle_(BASS_StreamCreate(44100, 2, BASS_STREAM_DECODE, STREAMPROC_DUMMY, nullptr)) {}
  ~ProbeStream() {
    if (handle_ != 0) BASS_StreamFree(handle_);
  }
  ProbeStream(const ProbeStream&) = delete;
  ProbeStream& operator=(const ProbeStream&) = delete;
  HSTREAM Handle() const { return handle_; }

 private:
  HSTREAM handle_;
};

// A text longer than 1023 bytes is cut by snprintf, so a long file name or message cannot overrun
// the buffer.
void ShowVSTLoadError(const std::string& file, const std::string& message, DWORD h) {
  char text[1024];
  std::snprintf(text, sizeof text, "Error loading VST plugin (%s): %s h=%d", file.c_str(), message.c_str(),
                static_cast<int>(h));
  platform::os::ShowMessage(text, "Error", platform::os::MessageIcon::Error);
}

// Puts one file on the probe and, when it is a VST effect, lists it.
void ProbeVSTFile(HSTREAM probe, const std::string& folder, const std::string& file, TPluginList& list) {
  DWORD h = 0;
  try {
    // A throw leaves before h is assigned, so both handlers report h=0. They return instead of
    // passing the error on, and the scan goes on with the next file.
    h = VSTChannelSetDSP(probe, folder + file, 1);
  } catch (const std::exception& error) {
    ShowVSTLoadError(file, error.what(), h);
    return;
  } catch (...) {
    ShowVSTLoadError(file, "unknown error", h);
    return;
  }
  if (h == 0) return;  // no VST effect
  // Zeroed first, so that a failed GetInfo leaves empty names and the entry still shows its file.
  BASS_VST_INFO info{};
  BASS_VST_GetInfo(h, &info);
  // Taken off as soon as its names are read, so effects do not pile up on the shared probe. The
  // entry therefore keeps only the path, and whoever uses the effect loads it again.
  BASS_VST_ChannelRemoveDSP(probe, h);
  TPluginItem item;
  item.DisplayName = "(VST) " + PluginText(info.vendorName, sizeof info.vendorName) + " " +
                     PluginText(info.effectName, sizeof info.effectName) + " [" + file + "]";
  item.Path = folder + file;
  item.T = ptVST;
  item.H = 0;
  list.push_back(std::move(item));
}

// One probe serves the whole folder and is freed on return. The names are gathered before the
// first library is loaded. The floating-point setting belongs to the calling thread and is not
// restored afterwards.
void ScanVSTFolder(const std::string& folder, TPluginList& list) {
  ProbeStream probe;
  std::vector<std::string> files;
  ListFilesByMask(folder, kVSTPluginMask, files);
  // Plug-in code must never trap on a floating-point exception: a division by
  // zero in an effect gives an infinity, never a signal.
  fedisableexcept(FE_ALL_EXCEPT);
  for (const auto& file : files) ProbeVSTFile(probe.Handle(), folder, file, list);
}

// Cuts every byte up to 0x20 from both ends, which takes line ends and tabs as well as blanks. The
// unsigned cast matters: with a signed char, UTF-8 bytes from 0x80 up would be negative and be
// trimmed too.
std::string TrimControls(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  return std::string(text.substr(begin, end - begin));
}

}  // namespace

// ---- Module start and end -------------------------------------------------------------

void QvxPluginsInitialize() { ConfirmText = kConfirmText; }

void QvxPluginsFinalize() {
  ConfirmText.clear();
  PresetsFolder.clear();
  WinampPluginFolder.clear();
  TranslateFormHook = nullptr;
  PrepareFormHook = nullptr;
  PluginSettings = nullptr;
  PluginHostWnd = 0;
}

void QvxPluginsInitializeLists() { VSTStopWindows = std::make_unique<std::vector<platform::os::WindowHandle>>(); }

// After this SendStopVST does nothing, as the window list is gone. It runs before
// QvxPluginsFinalize, the reverse of the start order.
void QvxPluginsFinalizeLists() {
  WinampPlugins.reset();
  VSTPlugins.reset();
  VSTStopWindows.reset();
  UnloadVSTLibrary();
}

// ---- Configuration ---------------------------------------------------------------------

void InitPluginHost(TJIVSystemIni* settings, const std::string& presetsFolder, const std::string& winampFolder,
                    TTranslateFormProc translateHook, TPrepareFormProc prepareHook, const std::string& confirmText,
                    platform::os::WindowHandle window) {
  // Only stores values; lists already built stay as they are until the update functions run. The
  // settings object must outlive its use here, because just the pointer is kept.
  PluginSettings = settings;
  PresetsFolder = platform::os::WithTrailingSlash(presetsFolder);
  WinampPluginFolder = platform::os::WithTrailingSlash(winampFolder);
  TranslateFormHook = std::move(translateHook);
  PrepareFormHook = std::move(prepareHook);
  ConfirmText = confirmText;
  PluginHostWnd = window;
}

TJIVSystemIni* GetPluginSettings() { return PluginSettings; }
std::string GetWinampPluginsFolder() { return WinampPluginFolder; }
// Relies on the slash added in InitPluginHost: "/data/" gives "/data/Presets/Equalizer/". Before
// that call the result is a relative path.
std::string GetEQPresetsFolder() { return PresetsFolder + "Presets/Equalizer/"; }
std::string GetCompressorPresetsFolder() { return PresetsFolder + "Presets/Compressor/"; }

// ---- Plug-in lists -------------------------------------------------------------------------

std::string LinuxLibraryMask(std::string_view mask) {
  constexpr std::string_view kWindowsSuffix = ".dll";
  // Without this check the subtraction below would wrap for a mask under four characters and
  // substr would throw.
  if (mask.size() < kWindowsSuffix.size()) return std::string(mask);
  const std::string_view suffix = mask.substr(mask.size() - kWindowsSuffix.size());
  const bool windows = std::equal(suffix.begin(), suffix.end(), kWindowsSuffix.begin(), [](char a, char b) {
    // tolower is undefined for negative values, hence the cast. For "DSP_*.DLL" the last four
    // characters fold to ".dll", the first five are kept and the result is "DSP_*.so".
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
  if (!windows) return std::string(mask);
  return std::string(mask.substr(0, mask.size() - kWindowsSuffix.size())) + ".so";
}

void ListFilesByMask(const std::string& folder, std::string_view mask, std::vector<std::string>& list) {
  namespace fs = std::filesystem;
  if (folder.empty()) return;
  const std::string pattern = LinuxLibraryMask(mask);
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    // A read error partway ends the walk but keeps the names already added.
    if (error) break;
    // An entry whose type cannot be read counts as no directory and is still matched by name.
    std::error_code typeError;
    if (it->is_directory(typeError)) continue;
    const std::string name = it->path().filename().string();
    // fnmatch gives 0 for a match and must cover the whole name: "*.so" takes "Echo.SO" but not
    // "echo.so.1".
    if (fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0) list.push_back(name);
  }
}

void UpdateWinampDSPList() {
  if (PluginSettings == nullptr || !PluginSettings->AllowWinampPlugins()) {
    // The handles in the list belong to the DSP host, so they are of no use once it is freed; the
    // list goes with them.
    BASS_WADSP_Free();
    WinampPlugins.reset();
    return;
  }
  // New files in the folder show up only after the list has been dropped and built again.
  if (WinampPlugins) return;
  WinampPlugins = std::make_unique<TPluginList>();
  BASS_WADSP_Init(PluginHostWnd);
  std::vector<std::string> files;
  ListFilesByMask(WinampPluginFolder, kWinampDSPMask, files);
  for (const auto& file : files) {
    // Loading needs the full path, while the entry stores the bare file name. A module that fails
    // to load is listed all the same, with handle 0.
    const HDSPPLUGIN h = BASS_WADSP_Load((WinampPluginFolder + file).c_str(), 0, 0, 10, 10, nullptr);
    const char* name = BASS_WADSP_GetName(h);
    TPluginItem item;
    // npos tells PluginText that the name is zero-terminated and not a fixed field. A null name
    // becomes empty text.
    item.DisplayName = "(DSP) " + PluginText(name, std::string::npos) + " [" + file + "]";
    item.Path = file;
    item.T = ptDSP;
    item.H = h;
    WinampPlugins->push_back(std::move(item));
  }
}

// All lines together form one folder, not one folder per line: the single line "/opt/vst" becomes
// "/opt/vst\n", is trimmed and ends as "/opt/vst/".
std::string VSTScanFolder(const std::vector<std::string>& vstFolder) {
  std::string text;
  for (const auto& line : vstFolder) text += line + "\n";
  std::string folder = TrimControls(text);
  return platform::os::WithTrailingSlash(std::move(folder));
}

void UpdateVSTPluginList() {
  const bool allowed = PluginSettings != nullptr && PluginSettings->AllowVstPlugins();
  if (!allowed) {
    // The windows have to stop their effects before the list goes. The host library stays bound
    // here; only UnloadVSTLibrary releases it.
    SendStopVST();
    VSTPlugins.reset();
    return;
  }
  if (VSTPlugins) return;
  // Created before the binding is tried, so after a failure an empty list remains. Later calls
  // then return early and the error box is not repeated until VST has been disallowed and allowed
  // again.
  VSTPlugins = std::make_unique<TPluginList>();
  if (!LoadVSTLibrary()) {
    platform::os::ShowMessage("VST bridge load error", "Error", platform::os::MessageIcon::Error);
    return;
  }
  ScanVSTFolder(VSTScanFolder(PluginSettings->VSTFolder()), *VSTPlugins);
}

void SendStopVST() {
  if (!VSTStopWindows) return;
  // A window may register or go while it handles the message.
  const std::vector<platform::os::WindowHandle> windows = *VSTStopWindows;
  for (const auto window : windows) platform::os::SendMessage(window, MsgStopVST, 0, 0);
}

// ---- The VST host library -----------------------------------------------------------------------

void SetVSTLibraryFolder(const std::string& folder) { gVSTLibraryFolder = folder; }

// Read on each load attempt, so a changed folder takes effect only after the current binding is
// released.
std::string VSTLibraryPath() {
  const std::string folder = gVSTLibraryFolder.empty() ? platform::os::ProgramFolder() : gVSTLibraryFolder;
  return platform::os::WithTrailingSlash(folder) + kVstHostLibraryName;
}

bool LoadVSTLibrary() {
  if (gVST) return true;
  const std::string path = VSTLibraryPath();
  // RTLD_NOW makes an unresolved function fail here and not at its first call. RTLD_LOCAL keeps
  // the library's symbols from serving libraries loaded later.
  LibraryHandle library(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!library) {
    // dlerror clears its message when read and may give null, so it is called once and the path
    // stands in.
    const char* reason = dlerror();
    ReportError("VST host library not loaded: " + std::string(reason != nullptr ? reason : path));
    return false;
  }
  auto vst = std::make_unique<VSTLibrary>();
  void* handle = library.get();
  // Stops at the first missing name. The half-filled object is still local then, so returning
  // closes the library and leaves gVST null.
  const bool complete = Resolve(handle, "BASS_VST_ChannelSetDSP", vst->ChannelSetDSP) &&
                        Resolve(handle, "BASS_VST_ChannelRemoveDSP", vst->ChannelRemoveDSP) &&
                        Resolve(handle, "BASS_VST_EmbedEditor", vst->EmbedEditor) &&
                        Resolve(handle, "BASS_VST_GetInfo", vst->GetInfo) &&
                        Resolve(handle, "BASS_VST_GetParam", vst->GetParam) &&
                        Resolve(handle, "BASS_VST_SetParam", vst->SetParam) &&
                        Resolve(handle, "BASS_VST_GetParamCount", vst->GetParamCount) &&
                        Resolve(handle, "BASS_VST_Resume", vst->Resume) &&
                        Resolve(handle, "BASS_VST_GetParamInfo", vst->GetParamInfo);
  if (!complete) {
    ReportError("Unable to locate a function (VST)");
    return false;
  }
  // The result is ignored on purpose: a null pointer here is allowed, and the wrapper checks for
  // it.
  Resolve(handle, kVstSilencedBlocksEntryName, vst->GetSilencedBlocks);
  vst->library = std::move(library);
  // Published last, so the wrappers see either no binding or one with all required entries.
  gVST = std::move(vst);
  return true;
}

bool VSTLibraryLoaded() { return gVST != nullptr; }

void UnloadVSTLibrary() { gVST.reset(); }

// Without a binding the result is 0, which ProbeVSTFile reads as "no VST effect".
DWORD BASS_VST_ChannelSetDSP(DWORD channel, const void* path, DWORD flags, int priority) {
  return gVST ? gVST->ChannelSetDSP(channel, path, flags, priority) : 0;
}
BOOL BASS_VST_ChannelRemoveDSP(DWORD channel, DWORD vst) {
  return gVST ? gVST->ChannelRemoveDSP(channel, vst) : FALSE;
}
BOOL BASS_VST_EmbedEditor(DWORD vst, std::uintptr_t parent) {
  return gVST ? gVST->EmbedEditor(vst, parent) : FALSE;
}
BOOL BASS_VST_GetInfo(DWORD vst, BASS_VST_INFO* info) { return gVST ? gVST->GetInfo(vst, info) : FALSE; }
// 0.0 can also be a real parameter value; VSTLibraryLoaded tells the two cases apart.
float BASS_VST_GetParam(DWORD vst, int index) { return gVST ? gVST->GetParam(vst, index) : 0.0f; }
BOOL BASS_VST_SetParam(DWORD vst, int index, float value) {
  return gVST ? gVST->SetParam(vst, index, value) : FALSE;
}
int BASS_VST_GetParamCount(DWORD vst) { return gVST ? gVST->GetParamCount(vst) : 0; }
BOOL BASS_VST_Resume(DWORD vst) { return gVST ? gVST->Resume(vst) : FALSE; }
BOOL BASS_VST_GetParamInfo(DWORD vst, int index, BASS_VST_PARAM_INFO* info) {
  return gVST ? gVST->GetParamInfo(vst, index, info) : FALSE;
}

DWORD BASS_VST_GetSilencedBlocks(DWORD vst) {
  // Differs from 0, which is a real answer: no block was silenced.
  constexpr DWORD kNoCount = 0xFFFFFFFF;
  return gVST && gVST->GetSilencedBlocks != nullptr ? gVST->GetSilencedBlocks(vst) : kNoCount;
}

DWORD VSTChannelSetDSP(DWORD channel, const std::string& path, int priority) {
  // The flag and the text type must agree. Read as 8-bit text, a UTF-16 "/opt" would end after its
  // first character, at the zero high byte.
  const std::u16string wide = platform::os::Utf8ToUtf16Lossy(path);
  return BASS_VST_ChannelSetDSP(channel, wide.c_str(), BASS_VST_UNICODE, priority);
}

std::string PluginText(const char* text, std::size_t max) {
  if (text == nullptr) return {};
  // strnlen never reads past the field, even when a name fills it without a terminating zero.
  const std::size_t length = max == std::string::npos ? std::strlen(text) : strnlen(text, max);
  const std::string_view bytes(text, length);
  // "Caf" followed by byte 0xE9 is not valid UTF-8, so it is read as Windows-1252 and gives
  // "Café".
  if (platform::os::IsValidUtf8(bytes)) return std::string(bytes);
  return platform::os::Windows1252ToUtf8Lossy(bytes);
}
