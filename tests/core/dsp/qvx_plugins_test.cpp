// The plug-in host: listing files by mask, the VST folder, the VST host
// library's binding, the scan of the VST folder (with a test double of the
// host library that decides what each file is), the stop notice to the DSP
// manager windows, and the DSP plug-in list's folder handling.
#include "core/dsp/qvx_plugins.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/core/dsp/dsp_test_support.h"

namespace brenvoy::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

using PluginHost = PluginHostFixture;

// ---- Files by mask --------------------------------------------------------------------

TEST_F(PluginHost, ListFilesByMaskTakesMatchingFilesOnlyWithoutRegardToCase) {
  const fs::path folder = dir_ / "mask";
  // Each name tests one edge of the masks. "dsp.so" lacks the underscore, "xdsp_a.so" has the
  // prefix in the wrong place, and "dsp_gain.so.txt" has the library ending in the middle. The
  // first mask must therefore take only two of these files, plus the link made below.
  for (const char* name : {"dsp_gain.so", "DSP_Loud.SO", "dsp_gain.so.txt", "dsp.so", "xdsp_a.so", "notes.txt",
                           ".dsp_hidden.so", "effect.so"}) {
    WriteFile(folder / name, "x");
  }
  // The folder and the link to it both carry names that fit the masks, yet they are in no expected
  // list. The link to a file is expected, so what a link points to decides, not the link itself.
  fs::create_directories(folder / "dsp_folder.so");
  fs::create_symlink(folder / "dsp_gain.so", folder / "dsp_link.so");
  fs::create_directory_symlink(folder / "dsp_folder.so", folder / "dsp_folderlink.so");

  struct Case {
    std::string mask;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {std::string(kWinampDSPMask), {"dsp_gain.so", "DSP_Loud.SO", "dsp_link.so"}},
      {std::string(kVSTPluginMask),
       {"dsp_gain.so", "DSP_Loud.SO", "dsp.so", "xdsp_a.so", ".dsp_hidden.so", "effect.so", "dsp_link.so"}},
      // The Windows forms of the plug-in masks find the same libraries.
      {"dsp_*.dll", {"dsp_gain.so", "DSP_Loud.SO", "dsp_link.so"}},
      {"*.DLL", {"dsp_gain.so", "DSP_Loud.SO", "dsp.so", "xdsp_a.so", ".dsp_hidden.so", "effect.so", "dsp_link.so"}},
      {"*.txt", {"dsp_gain.so.txt", "notes.txt"}},
      {"nothing*", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    std::vector<std::string> list = {"kept"};
    ListFilesByMask(folder.string(), c.mask, list);
    // Stops the test here if the list came back empty, because front() and erase() on an empty
    // vector are undefined.
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front(), "kept");  // appended to what the list held
    list.erase(list.begin());
    // Compared without order, since a directory listing comes in no guaranteed order.
    EXPECT_THAT(list, UnorderedElementsAreArray(c.expected));
  }

  // With or without the trailing "/", the same files; no folder, nothing.
  std::vector<std::string> withSlash;
  ListFilesByMask(folder.string() + "/", kWinampDSPMask, withSlash);
  EXPECT_THAT(withSlash, UnorderedElementsAre("dsp_gain.so", "DSP_Loud.SO", "dsp_link.so"));
  std::vector<std::string> none;
  ListFilesByMask((dir_ / "missing").string(), "*", none);
  // An empty folder name must not fall back to the current folder, where "*" would find whatever
  // lies there. Both calls share one list, so the single check below covers both.
  ListFilesByMask("", "*", none);
  EXPECT_THAT(none, IsEmpty());
}

// The setting's lines are joined with line breaks, trimmed at both ends, and given a "/" if none
// is there. For example, {"", "/opt/vst", ""} becomes "\n/opt/vst\n", then "/opt/vst", then
// "/opt/vst/". When trimming leaves nothing, no slash may be added, as "/" alone would name the
// root.
TEST(VSTFolder, TheWholeTextTrimmedWithATrailingSlash) {
  struct Case {
    std::vector<std::string> setting;
    std::string folder;
  };
  const Case cases[] = {
      {{"/usr/lib/vst"}, "/usr/lib/vst/"},
      {{"/usr/lib/vst/"}, "/usr/lib/vst/"},
      {{"  /usr/lib/vst \t"}, "/usr/lib/vst/"},
      {{"", "/opt/vst", ""}, "/opt/vst/"},
      // Two lines are one folder name with a line break in it, as the setting's
      // whole text always was: no folder that exists.
      {{"/a", "/b"}, "/a\n/b/"},
      // No folder: nothing is scanned (not the current folder, not the root).
      {{}, ""},
      {{" ", ""}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VSTScanFolder(c.setting), c.folder);
  }
}

// ---- The host library's binding ------------------------------------------------------------

TEST_F(PluginHost, BindingTwiceKeepsOneBindingAndUnloadLetsGoOfIt) {
  UseFakeVSTHost();
  EXPECT_FALSE(VSTLibraryLoaded());
  EXPECT_EQ(BASS_VST_GetParamCount(1), 0);  // unbound entry points fail

  ASSERT_TRUE(LoadVSTLibrary());
  // The system's loader counts how often a library is opened. The second call must succeed without
  // opening it again, or the single unload below would leave it in the process.
  ASSERT_TRUE(LoadVSTLibrary());
  EXPECT_TRUE(VSTLibraryLoaded());
  EXPECT_TRUE(LibraryIsLoaded(FakeVSTHostLibrary()));
  const DWORD h = VSTChannelSetDSP(1, VSTFolder() + "/one_effect.so", 49);
  EXPECT_NE(h, 0u);
  EXPECT_EQ(BASS_VST_GetParamCount(h), 3);

  // One unload after two binds: the library is gone, not still held once.
  UnloadVSTLibrary();
  EXPECT_FALSE(VSTLibraryLoaded());
  EXPECT_FALSE(LibraryIsLoaded(FakeVSTHostLibrary()));
  // The same handle gave 3 parameters above, so the 0 here comes from the entry points being
  // unbound and not from a bad handle.
  EXPECT_EQ(BASS_VST_GetParamCount(h), 0);
  EXPECT_THAT(log_, IsEmpty());
}

TEST_F(PluginHost, AMissingOrIncompleteHostLibraryIsNotBoundAndTheReasonIsLogged) {
  SetVSTLibraryFolder((dir_ / "nowhere").string());
  EXPECT_FALSE(LoadVSTLibrary());
  // Checked with ASSERT because the next line indexes the log.
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_THAT(log_[0], ::testing::StartsWith("VST host library not loaded: "));

  SetVSTLibraryFolder(kIncompleteVSTHost.string());
  EXPECT_FALSE(LoadVSTLibrary());
  EXPECT_FALSE(VSTLibraryLoaded());
  EXPECT_EQ(log_.back(), "Unable to locate a function (VST)");
  // Looking up a function needs the library open, so a binding that fails halfway has to close it
  // again.
  EXPECT_FALSE(LibraryIsLoaded(kIncompleteVSTHost / kVstHostLibraryName));
  EXPECT_THAT(boxes_, IsEmpty());  // binding alone shows nothing
}

TEST_F(PluginHost, WithoutTheHostLibraryTheListStaysEmptyAfterOneBox) {
  struct Case {
    const char* name;
    fs::path folder;
    // Only the start of the log line, since the loader's own reason may follow it.
    const char* logged;
  };
  const Case cases[] = {
      {"missing", dir_ / "nowhere", "VST host library not loaded: "},
      {"incomplete", kIncompleteVSTHost, "Unable to locate a function (VST)"},
  };
  // A file named like an effect is in the folder, so an empty list below is due to the host
  // library and not to an empty folder.
  WriteFile(dir_ / "vst" / "one_effect.so", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boxes_.clear();
    icons_.clear();
    log_.clear();
    SetVSTLibraryFolder(c.folder.string());
    // Updating with VST off drops the list left by the previous case. The update with VST on then
    // has to build it again and meets this case's library.
    settings_.AllowVstPlugins(false);
    UpdateVSTPluginList();
    settings_.AllowVstPlugins(true);
    UpdateVSTPluginList();
    // The list must exist and be empty, not null: a null list would make the next update try the
    // library again.
    ASSERT_NE(VSTPlugins, nullptr);
    EXPECT_THAT(*VSTPlugins, IsEmpty());
    EXPECT_FALSE(VSTLibraryLoaded());
    EXPECT_THAT(boxes_, ElementsAre("Error|VST bridge load error"));
    EXPECT_THAT(icons_, ElementsAre(platform::os::MessageIcon::Error));
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_THAT(log_[0], ::testing::StartsWith(c.logged));
    // The list exists now: no second attempt, no second box.
    UpdateVSTPluginList();
    EXPECT_EQ(boxes_.size(), 1u);
  }
}

// ---- Scanning the VST folder ---------------------------------------------------------------------

std::vector<std::string> DisplayNames(const TPluginList& list) {
  std::vector<std::string> names;
  for (const auto& item : list) names.push_back(item.DisplayName);
  return names;
}

TEST_F(PluginHost, ScanListsEffectsSkipsOtherFilesSilentlyAndShowsOneBoxPerFailingPlugin) {
  UseFakeVSTHost();
  settings_.AllowVstPlugins(true);
  const fs::path vst = dir_ / "vst";
  // The name tells the test double how to behave. "c_other.so" fits the mask but is no effect, so
  // it gives neither an entry nor a box. The two throwing files lie among two good ones, which
  // shows that a failure does not end the scan.
  for (const char* name : {"a_effect.so", "b_throws.so", "c_other.so", "d_effect.so", "e_throws.so", "readme.txt"}) {
    WriteFile(vst / name, "x");
  }
  fs::create_directories(vst / "f_effect.so");  // a folder is no file
  // Bound ahead of the scan, which would otherwise do it itself, so that the counter can be
  // fetched and read before any file is probed.
  ASSERT_TRUE(LoadVSTLibrary());
  auto live = LibraryFunction<int (*)()>(FakeVSTHostLibrary(), "FakeVSTHost_LiveEffects");
  ASSERT_NE(live, nullptr);
  const int liveBefore = live();

  for (const std::string& folder : {VSTFolder(), VSTFolder() + "/"}) {
    SCOPED_TRACE(folder);
    // Cleared each round, so the two boxes expected below belong to this round alone.
    boxes_.clear();
    settings_.VSTFolder() = {folder};
    settings_.AllowVstPlugins(false);
    UpdateVSTPluginList();
    settings_.AllowVstPlugins(true);
    UpdateVSTPluginList();

    ASSERT_NE(VSTPlugins, nullptr);
    EXPECT_THAT(DisplayNames(*VSTPlugins), UnorderedElementsAre("(VST) Fake a_effect [a_effect.so]",
                                                                "(VST) Fake d_effect [d_effect.so]"));
    for (const auto& item : *VSTPlugins) {
      EXPECT_EQ(item.T, ptVST);
      // An entry in the available list only describes a file; it holds no handle of a running
      // effect.
      EXPECT_EQ(item.H, 0u);
      EXPECT_EQ(fs::path(item.Path).parent_path(), vst);
      // Holds for both spellings of the folder, so a trailing slash in the setting is not doubled
      // in the path.
      EXPECT_EQ(item.Path, VSTFolder() + "/" + fs::path(item.Path).filename().string());
    }
    EXPECT_THAT(boxes_, UnorderedElementsAre("Error|Error loading VST plugin (b_throws.so): access violation h=0",
                                             "Error|Error loading VST plugin (e_throws.so): access violation h=0"));
  }
  // Every probed effect was taken off the probe again.
  EXPECT_EQ(live(), liveBefore);
}

TEST_F(PluginHost, TheListIsBuiltOnceAndSwitchingVSTOnAgainScansAnew) {
  UseFakeVSTHost();
  settings_.AllowVstPlugins(true);
  WriteFile(dir_ / "vst" / "a_effect.so", "x");
  UpdateVSTPluginList();
  ASSERT_NE(VSTPlugins, nullptr);
  ASSERT_EQ(VSTPlugins->size(), 1u);
  auto loads = LibraryFunction<int (*)()>(FakeVSTHostLibrary(), "FakeVSTHost_Loads");
  ASSERT_NE(loads, nullptr);
  const int loadsAfterScan = loads();

  // A new effect file makes an unwanted rescan visible twice: in the list's size and in the number
  // of loads.
  WriteFile(dir_ / "vst" / "b_effect.so", "x");
  UpdateVSTPluginList();
  EXPECT_EQ(VSTPlugins->size(), 1u);
  EXPECT_EQ(loads(), loadsAfterScan);

  settings_.AllowVstPlugins(false);
  UpdateVSTPluginList();
  EXPECT_EQ(VSTPlugins, nullptr);
  EXPECT_TRUE(VSTLibraryLoaded());  // the binding stays
  settings_.AllowVstPlugins(true);
  UpdateVSTPluginList();
  ASSERT_NE(VSTPlugins, nullptr);
  EXPECT_EQ(VSTPlugins->size(), 2u);
}

// ---- Stopping the DSP manager windows' VST elements --------------------------------------------------

TEST_F(PluginHost, SwitchingVSTOffStopsEveryRegisteredWindowBeforeTheListGoes) {
  UseFakeVSTHost();
  settings_.AllowVstPlugins(true);
  WriteFile(dir_ / "vst" / "a_effect.so", "x");
  UpdateVSTPluginList();
  ASSERT_NE(VSTPlugins, nullptr);

  struct Received {
    std::uint32_t msg;
    std::uintptr_t wparam;
    std::intptr_t lparam;
    // Taken inside the handler, at the moment the message arrives. Afterwards the list is gone
    // either way, and the order could no longer be seen.
    bool listStillThere;
  };
  // Declared before the windows because their handlers hold references to these vectors, which
  // must live longer than the windows do.
  std::vector<Received> first, second;
  auto handler = [](std::vector<Received>& into) {
    return [&into](std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam) -> std::intptr_t {
      into.push_back({msg, wparam, lparam, VSTPlugins != nullptr});
      return 0;
    };
  };
  platform::os::MessageWindow a(handler(first));
  platform::os::MessageWindow b(handler(second));
  VSTStopWindows->push_back(a.Handle());
  VSTStopWindows->push_back(b.Handle());
  VSTStopWindows->push_back(0xFFFFFF);  // a window that is gone: nothing happens

  settings_.AllowVstPlugins(false);
  UpdateVSTPluginList();
  for (const auto* received : {&first, &second}) {
    // The test runs no event loop, so the notice must have been delivered before
    // UpdateVSTPluginList returned. A posted message would leave the vector empty here.
    ASSERT_EQ(received->size(), 1u);
    EXPECT_EQ(received->front().msg, MsgStopVST);
    EXPECT_EQ(received->front().msg, 0x8001u);
    EXPECT_EQ(received->front().wparam, 0u);
    EXPECT_EQ(received->front().lparam, 0);
    EXPECT_TRUE(received->front().listStillThere);
  }
  EXPECT_EQ(VSTPlugins, nullptr);
}

// ---- Module start and configuration ------------------------------------------------------------------

TEST(PluginHostModule, StartSetsTheConfirmTextAndTheWindowListEndFreesTheLists) {
  {
    // The inner block ends the module's life, so the checks after it see what its destructor did.
    // The settings object is declared later and destroyed first, so the module's end may drop its
    // pointer but must not use it.
    TQvxPluginsModule module;
    EXPECT_EQ(ConfirmText, "Are you sure?");
    ASSERT_NE(VSTStopWindows, nullptr);
    EXPECT_THAT(*VSTStopWindows, IsEmpty());
    TJIVSystemIni settings;
    // The folders are passed without a trailing slash, while the getters return them with one.
    InitPluginHost(&settings, "/data", "/opt/brenvoy/Plugins", nullptr, nullptr, "Sure?", 7);
    EXPECT_EQ(GetPluginSettings(), &settings);
    EXPECT_EQ(GetWinampPluginsFolder(), "/opt/brenvoy/Plugins/");
    EXPECT_EQ(GetEQPresetsFolder(), "/data/Presets/Equalizer/");
    EXPECT_EQ(GetCompressorPresetsFolder(), "/data/Presets/Compressor/");
    EXPECT_EQ(ConfirmText, "Sure?");
    EXPECT_EQ(PluginHostWnd, 7u);
    // Both lists are filled so that the null checks after the block prove they were freed, and not
    // that they were never made.
    VSTPlugins = std::make_unique<TPluginList>();
    WinampPlugins = std::make_unique<TPluginList>();
  }
  EXPECT_EQ(VSTPlugins, nullptr);
  EXPECT_EQ(WinampPlugins, nullptr);
  EXPECT_EQ(VSTStopWindows, nullptr);
  EXPECT_EQ(GetPluginSettings(), nullptr);
  EXPECT_EQ(ConfirmText, "");
}

TEST(PluginTexts, UTF8StaysOtherBytesAreReadAsWindows1252AndFieldsEndAtTheirSize) {
  // C3 A9 is valid UTF-8 and passes through unchanged. A lone E9 is not, so the next line expects
  // it read as Windows-1252 and written as C3 A9. With npos as the size, only the terminating zero
  // ends the text.
  EXPECT_EQ(PluginText("Gain \xC3\xA9", std::string::npos), "Gain \xC3\xA9");
  EXPECT_EQ(PluginText("Caf\xE9", std::string::npos), "Caf\xC3\xA9");
  const char field[4] = {'A', 'B', 'C', 'D'};  // no terminating zero
  // The size alone must stop the reading after "D"; going on to look for a zero would run past the
  // array.
  EXPECT_EQ(PluginText(field, sizeof field), "ABCD");
  // A null pointer gives an empty text even though the size says 16.
  EXPECT_EQ(PluginText(nullptr, 16), "");
}

}  // namespace
}  // namespace brenvoy::test
