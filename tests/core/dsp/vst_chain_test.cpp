// VST effects in the DSP chain through the real VST host library (the one
// beside the program) and Debian's DISTRHO 3 Band EQ (dpf-plugins-vst): the
// scan of a folder that also holds files that are no effect, the effect on
// the main mixer ahead of the outputs and the meter, its parameters through
// the settings file, and output that is no number reported once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tests/core/dsp/dsp_test_support.h"
#include "tests/support/scoped_locale.h"

namespace brenvoy::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// DISTRHO's 3 Band EQ: six parameters, gains 0..1 for -24..+24 dB (0.5 flat).
const fs::path kThreeBandEq = "/usr/lib/vst/3BandEQ-vst.so";
constexpr int kThreeBandEqParams = 6;
constexpr int kMidGain = 1;     // 220 Hz .. 2 kHz
constexpr int kMasterGain = 3;  // the whole signal
constexpr const char* kThreeBandEqName = "(VST) DISTRHO 3 Band EQ [3BandEQ-vst.so]";

const fs::path kVSTFakes = VST_FAKES_DIR;

class RealVSTChain : public PluginHostFixture {
 protected:
  void SetUp() override {
    PluginHostFixture::SetUp();
    ASSERT_TRUE(fs::exists(kThreeBandEq)) << "dpf-plugins-vst is not installed (scripts/install-deps.sh)";
    settings_.AllowVstPlugins(true);
    fs::create_symlink(kThreeBandEq, dir_ / "vst" / kThreeBandEq.filename());
  }
  void TearDown() override {
    DataFolder.clear();
    PluginHostFixture::TearDown();
  }

  // The 3 Band EQ as the user adds it to the chain: scanned, picked from the
  // available list.
  TDSPItemC& AddThreeBandEq(TDSPItemsC& chain) {
    auto available = CreateAvailableDSPList();
    TDSPItemC& item = chain.Add();
    for (std::size_t i = 0; i < available->Count(); ++i) {
      if (available->Items(i).DispName == kThreeBandEqName) item.Assign(available->Items(i));
    }
    EXPECT_EQ(item.DispName, kThreeBandEqName);
    return item;
  }
  std::vector<float> Values(DWORD h) {
    std::vector<float> values;
    for (int i = 0; i < BASS_VST_GetParamCount(h); ++i) values.push_back(BASS_VST_GetParam(h, i));
    return values;
  }
  double ToneDb() { return LevelDb(rig_.Play(1000, 0.25, 0.6)); }

  MainMixerRig rig_;
};

TEST_F(RealVSTChain, TheScanListsTheEffectAndSkipsFilesThatAreNoEffectSilently) {
  const fs::path vst = dir_ / "vst";
  WriteFile(vst / "readme.so", "no library at all\n");
  WriteFile(vst / "empty.so", "");
  for (const char* name : {"no_entry.so", "null_entry.so", "wrong_magic.so"}) {
    fs::copy_file(kNotPlugins / name, vst / name);
  }
  fs::copy_file(kVSTFakes / "fake_throwing_entry.so", vst / "throwing_entry.so");
  fs::copy_file(kVSTFakes / "fake_gain_0x2.so", vst / "instrument.so");  // no inputs: no effect

  auto available = CreateAvailableDSPList();
  ASSERT_TRUE(VSTLibraryLoaded());
  std::vector<std::string> plugins;
  for (std::size_t i = 2; i < available->Count(); ++i) plugins.push_back(available->Items(i).DispName);
  EXPECT_THAT(plugins, ElementsAre(kThreeBandEqName));
  EXPECT_EQ(available->Items(2).PluginPath, (vst / "3BandEQ-vst.so").string());
  EXPECT_THAT(boxes_, IsEmpty());
  EXPECT_THAT(log_, IsEmpty());
}

// Elements run at 49, ahead of the broadcast DSP at 0 and the meter at -1000,
// which were set on the mixer before them.
TEST_F(RealVSTChain, TheOutputsAndTheMeterGetWhatTheEffectMade) {
  const double flat = ToneDb();
  TDSPItemsC chain;
  TDSPItemC& eq = AddThreeBandEq(chain);
  StartElement(eq, rig_.Mixer());
  ASSERT_NE(eq.H, 0u);
  EXPECT_NEAR(ToneDb(), flat, 0.05);  // flat at its defaults

  ASSERT_TRUE(BASS_VST_SetParam(eq.H, kMasterGain, 0.0f));  // -24 dB
  LevelMeterValue = 0;
  const std::vector<float> tapped = rig_.Play(1000, 0.25, 0.6);
  EXPECT_NEAR(LevelDb(tapped) - flat, -24.0, 0.3);
  const double meterPeak = double(LevelMeterValue.load() & 0xFFFF) / 32767.0;
  EXPECT_NEAR(meterPeak, 0.25 * std::pow(10.0, -24.0 / 20), 0.002);

  StopElement(eq, rig_.Mixer());
  EXPECT_NEAR(ToneDb(), flat, 0.05);
}

TEST_F(RealVSTChain, ItsParametersSurviveTheSettingsFileAndAnotherCountAppliesNothing) {
  DataFolder = (dir_ / "data").string() + "/";
  fs::create_directories(DataFolder);
  const double flat = ToneDb();
  double shaped = 0;
  std::vector<std::string> saved;
  {
    TPelmorIni ini;
    TDSPItemC& eq = AddThreeBandEq(ini.DSPList());
    StartElement(eq, rig_.Mixer());
    ASSERT_NE(eq.H, 0u);
    ASSERT_EQ(eq.State, psActive);
    ASSERT_TRUE(BASS_VST_SetParam(eq.H, kMidGain, 0.0f));  // the middle band at -24 dB
    ASSERT_TRUE(BASS_VST_SetParam(eq.H, 0, 0.3f));
    shaped = ToneDb() - flat;
    EXPECT_LT(shaped, -6.0);  // about -8.8 dB: the bands overlap at 1 kHz

    // Stopped as the DSP manager stops it: saved first, then taken off.
    StopElement(eq, rig_.Mixer());
    ASSERT_EQ(eq.Params.size(), std::size_t(kThreeBandEqParams));
    EXPECT_EQ(eq.Params[kMidGain], "0");
    EXPECT_EQ(eq.Params[0], "0.300000011920929");
    saved = eq.Params;
    // The handle it kept is no effect any more: a later save keeps the list.
    eq.SaveVSTParams();
    EXPECT_EQ(eq.Params, saved);
    CommaLocale comma;
    ini.Save();
  }

  TPelmorIni back;
  back.Read();
  ASSERT_EQ(back.DSPList().Count(), 1u);
  TDSPItemC& eq = back.DSPList().Items(0);
  EXPECT_EQ(eq.Params, saved);
  EXPECT_EQ(eq.PluginType, ptVST);
  StartElement(eq, rig_.Mixer());
  ASSERT_NE(eq.H, 0u);
  EXPECT_EQ(BASS_VST_GetParam(eq.H, kMidGain), 0.0f);
  EXPECT_EQ(BASS_VST_GetParam(eq.H, 0), 0.3f);
  EXPECT_NEAR(ToneDb() - flat, shaped, 0.1);
  StopElement(eq, rig_.Mixer());

  // A list of another count (another version of the effect): nothing applied.
  const std::vector<float> defaults = {0.5f, 0.5f, 0.5f, 0.5f};
  for (const std::size_t count : {std::size_t(kThreeBandEqParams - 1), std::size_t(kThreeBandEqParams + 1)}) {
    SCOPED_TRACE(count);
    eq.Params = std::vector<std::string>(count, "0");
    StartElement(eq, rig_.Mixer());
    ASSERT_NE(eq.H, 0u);
    const std::vector<float> values = Values(eq.H);
    ASSERT_EQ(values.size(), std::size_t(kThreeBandEqParams));
    EXPECT_EQ(std::vector<float>(values.begin(), values.begin() + 4), defaults);
    EXPECT_NEAR(ToneDb(), flat, 0.05);
    StopElement(eq, rig_.Mixer());
  }
}

TEST_F(RealVSTChain, OutputThatIsNoNumberIsSilencedAndLoggedOnce) {
  TDSPItemsC chain;
  TDSPItemC& item = chain.Add();
  item.T = dspPlugin;
  item.PluginType = ptVST;
  item.DispName = "(VST) Fake Gain [fake_gain_2x2.so]";
  item.PluginPath = (kVSTFakes / "fake_gain_2x2.so").string();
  ASSERT_TRUE(LoadVSTLibrary());
  StartElement(item, rig_.Mixer());
  ASSERT_NE(item.H, 0u);
  constexpr int kPoison = 1;

  rig_.Play(1000, 0.25, 0.1);
  item.ReportSilencedVSTOutput();
  EXPECT_THAT(log_, IsEmpty());  // clean output: nothing to say

  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(BASS_VST_SetParam(item.H, kPoison, 1.0f));
    const std::vector<float> tapped = rig_.Play(1000, 0.25, 0.1);
    EXPECT_TRUE(std::all_of(tapped.begin(), tapped.end(), [](float v) { return std::isfinite(v); }));
    item.ReportSilencedVSTOutput();
  }
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_THAT(log_[0], HasSubstr("(VST) Fake Gain [fake_gain_2x2.so]"));
  EXPECT_THAT(log_[0], HasSubstr("NaN or infinity"));

  // Started again: a new run of the effect is reported anew.
  StopElement(item, rig_.Mixer());
  StartElement(item, rig_.Mixer());
  ASSERT_TRUE(BASS_VST_SetParam(item.H, kPoison, 1.0f));
  rig_.Play(1000, 0.25, 0.1);
  item.ReportSilencedVSTOutput();
  EXPECT_EQ(log_.size(), 2u);
  StopElement(item, rig_.Mixer());
}

}  // namespace
}  // namespace brenvoy::test
