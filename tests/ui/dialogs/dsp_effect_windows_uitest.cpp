// The equaliser and compressor windows on a running effect of the main
// mixer: what the sliders write and the listener hears, presets saved and
// chosen again giving the same sound, preset files holding broken values,
// and the plug-in folders dialog with a folder that does not exist.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>
#include <QSpinBox>

#include <cstdlib>

#include "platform/audio/bass_fx.h"
#include "tests/ui/dialogs/dsp_window_support.h"
#include "ui/controls/TBar.h"
#include "ui/dialogs/fr_dspmanager.h"
#include "ui/dialogs/frm_DSPCompressor.h"
#include "ui/dialogs/frm_DSPEq.h"
#include "ui/dialogs/frm_DSPEqBands.h"
#include "ui/dialogs/frm_pluginfolders.h"

namespace brenvoy::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Binary mode keeps the "\r\n" line ends that the preset test compares. A file that cannot be
// opened gives an empty string, so the caller sees a failed comparison and no exception.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One frame runs one chain on the tone mixer, and the effect windows edit elements of that same
// chain. Members are destroyed in reverse order, so the frame goes before the chain and mixer it
// points to.
class EffectWindows : public DSPWindowFixture {
 protected:
  void SetUp() override {
    DSPWindowFixture::SetUp();
    frame_.WorkChannel = mixer_.Mixer();
    frame_.SetDSPList(&chain_);
  }
  void TearDown() override {
    // The windows go first: closing one writes the chosen preset name into its element, which must
    // still exist. The effects are stopped next, before the base class frees the plug-in
    // libraries.
    CloseEqualizerWindow();
    CloseCompressorWindow();
    for (int i = 0; i < static_cast<int>(chain_.Count()); ++i) frame_.StopDSP(i);
    DSPWindowFixture::TearDown();
  }
  // Adds an element that is already switched on and restarts the chain, which creates its effect.
  // The state has to be set before the start, because elements that are off are not started. The
  // returned reference points into `chain_`.
  TDSPItemC& Running(TIntDSPKind kind, std::vector<std::string> params = {}) {
    TDSPItemC& item = chain_.Add();
    item.T = dspIntegrated;
    item.IntDSPKind = kind;
    item.Params = std::move(params);
    item.State = psActive;
    frame_.StartAllDSPs();
    return item;
  }
  // Levels of tones across the equaliser's bands.
  std::vector<double> Response() {
    // The order matters to callers: index 0 is 62 Hz and index 3 is 4 kHz.
    std::vector<double> levels;
    for (double hz : {62.0, 250.0, 1000.0, 4000.0}) levels.push_back(mixer_.ToneDb(hz));
    return levels;
  }

  ToneMixer mixer_;
  TDSPItemsC chain_;
  TDSPManagerFr frame_;
};

TEST_F(EffectWindows, EqualiserSlidersAreHeardAtOnceAndASavedPresetGivesTheSameResponse) {
  // Measured before the equaliser exists, so later differences are due to the effect alone.
  const std::vector<double> flat = Response();
  TDSPItemC& eq = Running(dspEqualizer);
  ShowEqualizerWindow(eq);
  TEqDSPFrm& window = *EqualizerWindow();
  EXPECT_EQ(window.FrequencyLabel(5).text(), "1K");
  EXPECT_EQ(window.FrequencyLabel(2).text(), "125");
  EXPECT_FALSE(window.TrackBar(10).isVisibleTo(&window));  // ten bands of twelve
  EXPECT_EQ(window.TrackBar(0).minimum(), -10);

  // A slider holds the negated gain: -7 here means +7 dB, shown as "+7" and stored as "7".
  window.TrackBar(1).setValue(-7);  // 62 Hz +7
  window.TrackBar(7).setValue(3);   // 4 kHz -3
  EXPECT_EQ(window.GainLabel(1).text(), "+7");
  EXPECT_EQ(window.GainLabel(7).text(), "-3");
  EXPECT_THAT(eq.Params, ElementsAre("0", "7", "0", "0", "0", "0", "0", "-3", "0", "0"));
  const std::vector<double> shaped = Response();
  EXPECT_GT(shaped[0] - flat[0], 5.0);
  EXPECT_LT(shaped[3] - flat[3], -2.0);

  window.SavePreset("Warm: low/up?");
  // The characters a file name cannot carry are dropped, not replaced: "Warm: low/up?" loses ':',
  // '/' and '?'.
  const fs::path file = fs::path(GetEQPresetsFolder()) / "Warm lowup.eqp";
  ASSERT_TRUE(fs::exists(file));
  // A preset holds twelve values even with ten bands in use; the last two are written as 0.
  EXPECT_EQ(ReadText(file), "[Equalizer]\r\nSettings=" +
                                EQPresetValue({0, 7, 0, 0, 0, 0, 0, -3, 0, 0, 0, 0}) + "\r\n");
  EXPECT_EQ(window.PresetBox().currentText(), "Warm lowup");

  window.SpeedButton2Click();  // Reset
  for (std::size_t i = 0; i < flat.size(); ++i) EXPECT_NEAR(Response()[i], flat[i], 0.1) << i;

  window.PresetBox().setCurrentIndex(window.PresetBox().findText("Warm lowup"));
  // The change handler is called directly, so the test does not rely on the box's signal to load
  // the preset.
  window.eq_presetChange();
  const std::vector<double> again = Response();
  for (std::size_t i = 0; i < shaped.size(); ++i) EXPECT_NEAR(again[i], shaped[i], 0.05) << i;

  // The reference `window` must not be used after this; the element and EqualizerWindow() are
  // checked instead.
  window.close();
  EXPECT_EQ(eq.PresetName, "Warm lowup");
  EXPECT_EQ(EqualizerWindow(), nullptr);
}

TEST_F(EffectWindows, EqualiserPresetsWithBrokenValuesStayInsideTheSliderRange) {
  fs::create_directories(GetEQPresetsFolder());
  // 0x7FFFFFFF dB for band 0, -0x80000000 dB (which has no negation) for
  // band 1, then a pair that is no hex.
  WriteFile(fs::path(GetEQPresetsFolder()) / "Broken.eqp",
            "[Equalizer]\nSettings=FFFFFF7F00000080ZZ\n");
  TDSPItemC& eq = Running(dspEqualizer);
  ShowEqualizerWindow(eq);
  TEqDSPFrm& window = *EqualizerWindow();
  window.PresetBox().setCurrentIndex(window.PresetBox().findText("Broken"));
  window.eq_presetChange();
  // The hex is read low byte first: FFFFFF7F is 0x7FFFFFFF and is cut to 10, 00000080 is the
  // lowest int and is cut to -10. From the unreadable pair on, the bands are 0.
  EXPECT_THAT(eq.Params, ElementsAre("10", "-10", "0", "0", "0", "0", "0", "0", "0", "0"));
  // The test tone of amplitude 0.1 is about -23 dBFS, well above the bound. A NaN level fails too,
  // since every comparison with NaN is false.
  EXPECT_GT(mixer_.ToneDb(1000), -40);  // still sound, no NaN
}

TEST_F(EffectWindows, MoreBandsWhileTheEqualiserRunsTakeEffectAtItsNextStart) {
  TDSPItemC& eq = Running(dspEqualizer);
  ShowEqualizerWindow(eq);
  TEqDSPFrm& window = *EqualizerWindow();
  // Set up before the click, because SpeedButton1Click returns only once the modal dialog has
  // closed.
  WhenModal([](QWidget& modal) {
    auto* bands = qobject_cast<TDSPEqBandsFrm*>(&modal);
    ASSERT_NE(bands, nullptr);
    EXPECT_EQ(bands->BandsNum().value(), 10);
    EXPECT_FALSE(bands->Band(10).isEnabled());
    bands->BandsNum().setValue(12);
    EXPECT_TRUE(bands->Band(10).isEnabled());
    bands->Band(11).setValue(12000);
    bands->Button1Click();
  });
  window.SpeedButton1Click();
  EXPECT_EQ(system_->BandsNum(), 12);
  EXPECT_TRUE(window.TrackBar(11).isVisibleTo(&window));
  EXPECT_EQ(window.FrequencyLabel(11).text(), "12K");
  // The window already works with twelve bands, so Params grows to twelve entries while the
  // running effect keeps ten.
  window.TrackBar(11).setValue(-6);
  ASSERT_EQ(eq.Params.size(), 12u);
  // The running effect has ten bands and is never asked for the eleventh.
  auto* running = dynamic_cast<TIntegratedDSPEq*>(eq.IntDsp.get());
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(running->Bands(), 10);
  BASS_BFX_PEAKEQ band{};
  band.lBand = 11;
  EXPECT_FALSE(BASS_FXGetParameters(running->HFX, &band));
  frame_.StartAllDSPs();
  // Fetched again, since the restart gives the element an effect with twelve bands. Its gain of 6
  // comes from the stored Params, the slider's -6 negated.
  running = dynamic_cast<TIntegratedDSPEq*>(eq.IntDsp.get());
  ASSERT_NE(running, nullptr);
  band.lBand = 11;
  ASSERT_TRUE(BASS_FXGetParameters(running->HFX, &band));
  EXPECT_EQ(band.fGain, 6.0f);
  EXPECT_EQ(band.fCenter, 12000.0f);
}

TEST_F(EffectWindows, CompressorValuesPresetsAndBrokenPresetFiles) {
  TDSPItemC& compressor = Running(dspCompressor, {"1", "2"});
  // Amplitude 0.5 is about -9 dBFS, above the -16 threshold, so the compressor acts on it; the
  // default 0.1 would stay below.
  const double before = mixer_.ToneDb(1000, 0.5);
  ShowCompressorWindow(compressor);
  TCompressorDSPFrm& window = *CompressorWindow();
  // Params that are not five numbers open with the reset values, unwritten.
  EXPECT_THAT(window.Values(), ElementsAre(4, -16, 5, 10, 200));
  EXPECT_THAT(compressor.Params, ElementsAre("1", "2"));

  window.Bar(2).SetValue(2.3f);
  // Moving one bar writes all five values, replacing the two unusable ones. 2.3f widened to double
  // and printed with 15 digits gives 2.29999995231628.
  EXPECT_THAT(compressor.Params, ElementsAre("4", "-16", "2.29999995231628", "10", "200"));
  window.Bar(0).SetValue(-20);  // heard at once: 24 dB less make-up gain
  EXPECT_LT(mixer_.ToneDb(1000, 0.5), before - 10);
  const double shaped = mixer_.ToneDb(1000, 0.5);

  window.SavePreset("Soft");
  window.btn2Click();
  EXPECT_THAT(compressor.Params, ElementsAre("4", "-16", "5", "10", "200"));
  window.PresetBox().setCurrentIndex(window.PresetBox().findText("Soft"));
  window.edPresetChange();
  EXPECT_THAT(compressor.Params, ElementsAre("-20", "-16", "2.29999995231628", "10", "200"));
  EXPECT_NEAR(mixer_.ToneDb(1000, 0.5), shaped, 0.1);

  // 16 bytes: gain and threshold; the rest 0 and raised to the minimums.
  // NaN and infinities: the minimum, the maximum.
  const fs::path folder = GetCompressorPresetsFolder();
  // Each value is an 8-byte double, 16 hex digits, so 32 digits keep exactly two of the five.
  WriteFile(folder / "Short.cmp", "[Compressor]\nSettings=" + CompressorPresetValue({3, -9, 0, 0, 0}).substr(0, 32));
  const double inf = std::numeric_limits<double>::infinity();
  WriteFile(folder / "Wild.cmp", "[Compressor]\nSettings=" +
                                     CompressorPresetValue({std::nan(""), inf, -inf, 1e300, -1e300}));
  // These files were written after the window opened, so the test fills the box itself.
  window.PresetBox().clear();
  window.PresetBox().addItems({"Short", "Wild"});
  window.PresetBox().setCurrentIndex(0);
  window.edPresetChange();
  EXPECT_THAT(window.Values(), ElementsAre(3, -9, 1, 1, 1));
  window.PresetBox().setCurrentIndex(1);
  window.edPresetChange();
  // In order: NaN gives the minimum -30, +infinity the maximum 0, -infinity the minimum 1, 1e300
  // the maximum 1000 and -1e300 the minimum 1.
  EXPECT_THAT(window.Values(), ElementsAre(-30, 0, 1, 1000, 1));
  EXPECT_GT(mixer_.ToneDb(1000, 0.5), -60);

  // The handler is not called here: the name kept at closing follows the box's selection, while
  // the values are still those of "Wild".
  window.PresetBox().setCurrentIndex(0);
  window.close();
  EXPECT_EQ(compressor.PresetName, "Short");
}

TEST_F(EffectWindows, PresetDeletionAsksFirstAndNoKeepsTheFile) {
  TDSPItemC& eq = Running(dspEqualizer);
  ShowEqualizerWindow(eq);
  TEqDSPFrm& window = *EqualizerWindow();
  window.SavePreset("Keep");
  const fs::path file = fs::path(GetEQPresetsFolder()) / "Keep.eqp";
  ASSERT_TRUE(fs::exists(file));
  WhenModal([](QWidget& box) {
    EXPECT_EQ(box.windowTitle(), "Delete");
    Press(box, QMessageBox::No);
  });
  window.SpeedButton7Click();
  EXPECT_TRUE(fs::exists(file));
  WhenModal([](QWidget& box) { Press(box, QMessageBox::Yes); });
  window.SpeedButton7Click();
  EXPECT_FALSE(fs::exists(file));
  // The data folder is the test's own, so "Keep" was the only preset listed.
  EXPECT_EQ(window.PresetBox().count(), 0);
}

// A stand-in for the desktop's opener and for the elevation prompt on PATH:
// each writes its arguments to a file of its name.
class PluginFolders : public DSPWindowFixture {
 protected:
  void SetUp() override {
    DSPWindowFixture::SetUp();
    bin_ = dir_ / "bin";
    fs::create_directories(bin_);
    for (const char* tool : {"xdg-open", "pkexec"}) {
      const fs::path script = bin_ / tool;
      WriteFile(script, "#!/bin/sh\necho \"$@\" >> \"" + (dir_ / tool).string() + ".args\"\n");
      // The scripts need the execute permission to be started through PATH.
      fs::permissions(script, fs::perms::owner_all);
    }
    // Kept for TearDown, as the environment belongs to the whole process and would reach later
    // tests. The script folder goes in front so that it is found before the system's tools.
    oldPath_ = std::getenv("PATH");
    ::setenv("PATH", (bin_.string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    DSPWindowFixture::TearDown();
  }
  // What the stand-in was called with, once it ran.
  std::string CallsOf(const char* tool) {
    const fs::path args = dir_ / (std::string(tool) + ".args");
    // The opener runs as a separate process, so its file may appear late. The wait ends after 200
    // steps of 10 ms, about 2 s, and then an empty string is returned.
    for (int i = 0; i < 200 && !fs::exists(args); ++i) QThread::msleep(10);
    return ReadText(args);
  }
  fs::path bin_;
  std::string oldPath_;
};

TEST_F(PluginFolders, AMissingVSTFolderIsNamedOnOKAndCreatedOnRequestThenOpenedWithoutRaisedRights) {
  TPluginFoldersFrm dialog;
  dialog.show();
  EXPECT_EQ(dialog.VSTEdit().text().toStdString(), (dir_ / "vst").string());
  const fs::path missing = dir_ / "new" / "vst";
  // The surrounding blanks check trimming: the folder created, opened and stored below has none.
  dialog.VSTEdit().setText(QString::fromStdString("  " + missing.string() + " "));

  WhenModal([](QWidget& box) {
    EXPECT_EQ(box.windowTitle(), "Create directory");
    Press(box, QMessageBox::Yes);
  });
  dialog.Label2Click();
  EXPECT_TRUE(fs::is_directory(missing));
  EXPECT_EQ(CallsOf("xdg-open"), missing.string() + "\n");
  // Checked after the opener's file has appeared.
  EXPECT_FALSE(fs::exists(dir_ / "pkexec.args"));

  // Removes only the empty "vst" folder, so that OK meets a missing path again; its parent "new"
  // stays.
  fs::remove(missing);
  std::string warning;
  WhenModal([&](QWidget& box) {
    warning = qobject_cast<QMessageBox*>(&box)->text().toStdString();
    Press(box, QMessageBox::Ok);
  });
  dialog.Button3Click();
  EXPECT_THAT(warning, HasSubstr("does not exist"));
  // The warning does not stop the save: the missing folder is stored, with a slash added at its
  // end.
  EXPECT_THAT(system_->VSTFolder(), ElementsAre(missing.string() + "/"));
  // The scan of a missing folder lists no VST effect and raises nothing.
  auto available = CreateAvailableDSPList();
  EXPECT_EQ(available->Count(), 3u);  // the two integrated effects and the gain module
}

}  // namespace
}  // namespace brenvoy::test
