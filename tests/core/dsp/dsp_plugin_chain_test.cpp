// DSP plug-in modules through the plug-in host: the gain test module listed
// with its name, started on the main mixer as the DSP manager starts an
// element, changing the tone, stopped and freed; the folder scanned once;
// broken modules listed without a name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

#include "platform/audio/bass_wadsp.h"
#include "tests/core/dsp/dsp_test_support.h"
#include "tests/support/dsp_module_probe.h"

namespace brenvoy::test {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The build passes this folder in. Modules are copied out of it into each test's own plug-in
// folder, so one built module can appear there under several file names.
const fs::path kDspModules = BRENVOY_DSP_MODULES_DIR;

class DSPPlugins : public PluginHostFixture {
 protected:
  void SetUp() override {
    PluginHostFixture::SetUp();
    // Fresh settings leave this family off, and with it off UpdateWinampDSPList leaves
    // WinampPlugins null.
    settings_.AllowWinampPlugins(true);
  }
  void TearDown() override {
    // Loaded modules belong to the whole process, so they are let go after each test, even one
    // that an ASSERT ended early.
    BASS_WADSP_Free();
    PluginHostFixture::TearDown();
  }
  // WinampFolder ends in a slash, so the name is simply appended. The copy throws if the target
  // already exists.
  void AddModule(const std::string& variant, const std::string& as) {
    fs::copy_file(kDspModules / ("dsp_" + variant + ".so"), WinampFolder() + as);
  }
  const TPluginItem* Listed(const std::string& file) {
    for (const auto& item : *WinampPlugins)
      if (item.Path == file) return &item;
    return nullptr;
  }

  // Declared before the chain so that it is destroyed after it: the elements go while their mixer
  // still exists.
  MainMixerRig rig_;
  TDSPItemsC chain_;
};

TEST_F(DSPPlugins, GainModuleIsListedStartedChangesTheToneStoppedAndFreed) {
  AddModule("gain", "dsp_gain.so");
  // Of the 0.5 s played, LevelDb skips the first 0.3 s and measures the last 0.2 s. Both later
  // levels are compared with this one.
  const double flat = LevelDb(rig_.Play(1000, 0.25, 0.5));

  UpdateWinampDSPList();
  ASSERT_NE(WinampPlugins, nullptr);
  ASSERT_EQ(WinampPlugins->size(), 1u);
  const TPluginItem& listed = WinampPlugins->front();
  EXPECT_EQ(listed.DisplayName, std::string("(DSP) ") + kDspModuleGainName + " [dsp_gain.so]");
  EXPECT_EQ(listed.Path, "dsp_gain.so");
  EXPECT_EQ(listed.T, ptDSP);
  ASSERT_NE(listed.H, 0u);

  // Picked from the available list into the chain, then started as the DSP
  // manager starts a DSP plug-in element.
  auto available = CreateAvailableDSPList();
  // The equaliser and the compressor come first, so the module stands at index 2.
  ASSERT_EQ(available->Count(), 3u);
  TDSPItemC& element = chain_.Add();
  // Assign brings the type and the handle but not the state, which is why State is set by hand
  // after the start.
  element.Assign(available->Items(2));
  EXPECT_EQ(element.PluginType, ptDSP);
  EXPECT_EQ(element.H, listed.H);
  ASSERT_TRUE(BASS_WADSP_Start(element.H, 0, 0));
  element.State = psActive;
  // The tap that Play reads sits at priority 0, behind the chain's priority, so it gets the tone
  // with the module's gain.
  ASSERT_TRUE(BASS_WADSP_ChannelSetDSP(element.H, rig_.Mixer(), kDSPChainPriority));
  EXPECT_NEAR(LevelDb(rig_.Play(1000, 0.25, 0.5)) - flat, kDspModuleGainDb, 0.1);

  // Off the channel first, then stopped, so the mixer does not call into a stopped module.
  ASSERT_TRUE(BASS_WADSP_ChannelRemoveDSP(element.H));
  ASSERT_TRUE(BASS_WADSP_Stop(element.H));
  EXPECT_NEAR(LevelDb(rig_.Play(1000, 0.25, 0.5)), flat, 0.05);

  // Switching the family off frees the host: the module is unloaded and the
  // element's handle goes stale.
  const std::string loadedAs = WinampFolder() + "dsp_gain.so";
  // Checked while the host still runs; otherwise the later "not loaded" would prove nothing.
  ASSERT_TRUE(LibraryIsLoaded(loadedAs));
  settings_.AllowWinampPlugins(false);
  // The list is gone after this, so `listed` must not be read below; element.H is a number of its
  // own.
  UpdateWinampDSPList();
  EXPECT_EQ(WinampPlugins, nullptr);
  EXPECT_FALSE(LibraryIsLoaded(loadedAs));
  EXPECT_FALSE(BASS_WADSP_Start(element.H, 0, 0));
  EXPECT_STREQ(BASS_WADSP_GetName(element.H), "");
}

TEST_F(DSPPlugins, TwoListUpdatesScanTheFolderOnce) {
  AddModule("gain", "dsp_gain.so");
  UpdateWinampDSPList();
  ASSERT_NE(WinampPlugins, nullptr);
  // A copy, so the first scan's handle can still be compared after the second update.
  const TPluginList first = *WinampPlugins;
  ASSERT_EQ(first.size(), 1u);

  AddModule("gain", "dsp_second.so");
  UpdateWinampDSPList();
  ASSERT_EQ(WinampPlugins->size(), 1u);
  // The same handle shows the module was not loaded a second time.
  EXPECT_EQ(WinampPlugins->front().H, first.front().H);
  EXPECT_FALSE(LibraryIsLoaded(WinampFolder() + "dsp_second.so"));

  // Off and on again: a new scan finds both.
  settings_.AllowWinampPlugins(false);
  // This update drops the list, so the next one has to scan the folder again.
  UpdateWinampDSPList();
  settings_.AllowWinampPlugins(true);
  UpdateWinampDSPList();
  ASSERT_NE(WinampPlugins, nullptr);
  EXPECT_EQ(WinampPlugins->size(), 2u);
}

TEST_F(DSPPlugins, BrokenModulesAreListedWithoutANameAndTheScanGoesOn) {
  AddModule("gain", "dsp_gain.so");
  AddModule("noheader", "dsp_noheader.so");
  AddModule("nullheader", "dsp_nullheader.so");
  AddModule("badversion", "dsp_badversion.so");
  AddModule("nomodule", "dsp_nomodule.so");
  AddModule("nosamples", "dsp_nosamples.so");
  WriteFile(WinampFolder() + "dsp_text.so", "not a module\n");
  WriteFile(WinampFolder() + "dsp_empty.so", "");
  // Without the dsp_ prefix the file is passed over altogether, not listed as broken.
  WriteFile(WinampFolder() + "gain.so", "not named like a DSP plug-in");

  UpdateWinampDSPList();
  ASSERT_NE(WinampPlugins, nullptr);
  std::vector<std::string> names;
  for (const auto& item : *WinampPlugins) names.push_back(item.DisplayName);
  // The order of a folder's entries is not fixed. Two blanks stand where an empty name falls
  // between "(DSP) " and the file name.
  EXPECT_THAT(names, UnorderedElementsAre(std::string("(DSP) ") + kDspModuleGainName + " [dsp_gain.so]",
                                          "(DSP)  [dsp_noheader.so]", "(DSP)  [dsp_nullheader.so]",
                                          "(DSP)  [dsp_badversion.so]", "(DSP)  [dsp_nomodule.so]",
                                          "(DSP)  [dsp_nosamples.so]", "(DSP)  [dsp_text.so]",
                                          "(DSP)  [dsp_empty.so]"));
  for (const auto& item : *WinampPlugins) {
    // Holds both ways: the good module must have a handle and the others must not.
    EXPECT_EQ(item.H != 0, item.Path == "dsp_gain.so") << item.Path;
  }
  EXPECT_THAT(boxes_, IsEmpty());
}

TEST_F(DSPPlugins, AFolderWithoutModulesGivesAnEmptyListAndTheHostIsPreparedAllTheSame) {
  // Prepares the host again with window 4711 in place of the fixture's 0; it has to come before
  // the update that passes the window on.
  InitPluginHost(&settings_, dir_.string(), WinampFolder(), nullptr, nullptr, "Are you sure?", 4711);
  WriteFile(WinampFolder() + "readme.txt", "x");
  UpdateWinampDSPList();
  // An empty list means scanned and nothing found; null means the family is off.
  ASSERT_NE(WinampPlugins, nullptr);
  EXPECT_THAT(*WinampPlugins, IsEmpty());

  // A module started now gets the plug-in host's window from that preparation.
  AddModule("gain", "dsp_gain.so");
  const std::string path = WinampFolder() + "dsp_gain.so";
  // Loaded directly, because the list exists already and another update would not scan again.
  const HDSPPLUGIN h = BASS_WADSP_Load(path.c_str(), 0, 0, 10, 10, nullptr);
  ASSERT_NE(h, 0u);
  ASSERT_TRUE(BASS_WADSP_Start(h, 0, 0));
  auto probe = LibraryFunction<DspModuleProbeFunction>(path, DSP_MODULE_PROBE_FUNCTION);
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe()->window.load(), 4711u);
}

}  // namespace
}  // namespace brenvoy::test
