// The DSP manager driven as a user drives it: elements added through the add
// dialog (the equaliser, Debian's DISTRHO 3 Band EQ, the tests' gain module),
// reordered, switched off and on, the program ended and started again on its
// saved settings files; every step heard on the main mixer. Then the faults
// the window must not have: VST parameters lost when VST support goes off,
// plug-ins of a switched-off family started, rows without a selection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QListWidget>
#include <QSlider>

#include "tests/ui/dialogs/dsp_window_support.h"
#include "ui/controls/WoxConfirmCheckBox.h"
#include "ui/dialogs/fr_dspmanager.h"
#include "ui/dialogs/frm_DSPEq.h"
#include "ui/dialogs/frm_dsplist.h"
#include "ui/dialogs/frm_dspmanager.h"

namespace brenvoy::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr double kTone = 1000;

class DSPManager : public DSPWindowFixture {
 protected:
  // The add dialog opened from "+", the row of that name picked, OK.
  void AddThroughDialog(TDSPManagerFr& frame, const std::string& name) {
    bool found = false;
    WhenModal([&](QWidget& modal) {
      auto* dialog = qobject_cast<TDSPListFrm*>(&modal);
      ASSERT_NE(dialog, nullptr);
      const auto rows = dialog->List().findItems(QString::fromStdString(name), Qt::MatchExactly);
      found = rows.size() == 1;
      if (found) dialog->List().setCurrentItem(rows.front());
      dialog->Button1Click();
    });
    frame.btDSPAddClick();
    ASSERT_TRUE(found) << name;
  }
  std::vector<std::string> Names(const TDSPItemsC& chain) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < chain.Count(); ++i) names.push_back(chain.Items(i).DispName);
    return names;
  }
  std::vector<std::string> RowTexts(TDSPManagerFr& frame) {
    std::vector<std::string> rows;
    for (int i = 0; i < frame.List().RowCount(); ++i)
      rows.push_back((frame.List().RowChecked(i) ? "[x] " : "[ ] ") + frame.List().CellText(i, 1).toStdString());
    return rows;
  }
  int RowOf(const TDSPItemsC& chain, const std::string& name) {
    for (std::size_t i = 0; i < chain.Count(); ++i)
      if (chain.Items(i).DispName == name) return static_cast<int>(i);
    return -1;
  }
};

TEST_F(DSPManager, AChainBuiltInTheWindowShapesTheMainMixerAndSurvivesARestart) {
  const std::string eqName = "Equalizer";
  std::vector<std::string> vstParams;
  double allOn = 0;
  double flat = 0;
  {
    ToneMixer mixer;
    flat = mixer.ToneDb(kTone);
    TPelmorIni ini;
    TDSPManagerFr frame;
    frame.WorkChannel = mixer.Mixer();
    frame.SetDSPList(&ini.DSPList());
    frame.StartAllDSPs();

    AddThroughDialog(frame, eqName);
    AddThroughDialog(frame, kThreeBandEqName);
    AddThroughDialog(frame, kGainModuleName);
    EXPECT_THAT(RowTexts(frame), ElementsAre("[ ] Equalizer", std::string("[ ] ") + kThreeBandEqName,
                                             std::string("[ ] ") + kGainModuleName));
    EXPECT_NEAR(mixer.ToneDb(kTone), flat, 0.05);  // added elements are off

    // Each switched on by its box: the gain module alone takes 6 dB.
    ToggleRow(frame.List(), 2);
    EXPECT_EQ(ini.DSPList().Items(2).State, psActive);
    EXPECT_NEAR(mixer.ToneDb(kTone) - flat, kGainModuleDb, 0.1);
    ToggleRow(frame.List(), 1);
    TDSPItemC& vst = ini.DSPList().Items(1);
    ASSERT_NE(vst.H, 0u);
    EXPECT_NEAR(mixer.ToneDb(kTone) - flat, kGainModuleDb, 0.1);  // the 3 Band EQ starts flat
    ASSERT_TRUE(BASS_VST_SetParam(vst.H, kThreeBandEqMaster, 0.25f));  // the user's editor: -12 dB
    EXPECT_NEAR(mixer.ToneDb(kTone) - flat, kGainModuleDb - 12, 0.3);
    ToggleRow(frame.List(), 0);
    ASSERT_NE(ini.DSPList().Items(0).IntDsp, nullptr);

    // The equaliser window raises the 1 kHz band by 6 dB.
    frame.List().SetSelectedRow(0);
    frame.btDSPConfigClick();
    TEqDSPFrm* eq = EqualizerWindow();
    ASSERT_NE(eq, nullptr);
    eq->TrackBar(5).setValue(-6);
    EXPECT_THAT(ini.DSPList().Items(0).Params, ElementsAre("0", "0", "0", "0", "0", "6", "0", "0", "0", "0"));
    allOn = mixer.ToneDb(kTone);
    EXPECT_NEAR(allOn - flat, kGainModuleDb - 12 + 6, 0.4);
    eq->close();

    // The gain module to the top: the chain restarts in the new order.
    frame.List().SetSelectedRow(2);
    frame.btDSPUpClick(-1);
    frame.btDSPUpClick(-1);
    EXPECT_EQ(frame.List().SelectedRow(), 0);
    EXPECT_THAT(Names(ini.DSPList()), ElementsAre(kGainModuleName, eqName, kThreeBandEqName));
    EXPECT_NEAR(mixer.ToneDb(kTone), allOn, 0.1);
    ASSERT_NE(ini.DSPList().Items(2).H, 0u);
    EXPECT_EQ(BASS_VST_GetParam(ini.DSPList().Items(2).H, kThreeBandEqMaster), 0.25f);

    // The 3 Band EQ off: its parameters are saved before it stops, and its
    // 12 dB are gone; on again: they come back.
    ToggleRow(frame.List(), 2);
    TDSPItemC& moved = ini.DSPList().Items(2);
    EXPECT_EQ(moved.State, psOff);
    EXPECT_EQ(moved.H, 0u);
    ASSERT_EQ(moved.Params.size(), 6u);
    EXPECT_EQ(moved.Params[kThreeBandEqMaster], "0.25");
    EXPECT_NEAR(mixer.ToneDb(kTone) - allOn, 12, 0.3);
    ToggleRow(frame.List(), 2);
    ASSERT_NE(moved.H, 0u);
    EXPECT_NEAR(mixer.ToneDb(kTone), allOn, 0.1);

    // The equaliser off and on again by its box.
    ToggleRow(frame.List(), 1);
    EXPECT_EQ(ini.DSPList().Items(1).IntDsp, nullptr);
    EXPECT_NEAR(mixer.ToneDb(kTone) - allOn, -6, 0.4);
    ToggleRow(frame.List(), 1);
    EXPECT_NEAR(mixer.ToneDb(kTone), allOn, 0.1);
    // The user moves the VST master once more, to +6 dB; only the save at
    // exit can keep that.
    ASSERT_TRUE(BASS_VST_SetParam(moved.H, kThreeBandEqMaster, 0.625f));
    allOn = mixer.ToneDb(kTone);
    EXPECT_NEAR(allOn - flat, kGainModuleDb + 6 + 6, 0.4);

    // The program ends: VST parameters saved, both settings files written.
    frame.SaveAllVSTParams();
    vstParams = moved.Params;
    EXPECT_EQ(vstParams[kThreeBandEqMaster], "0.625");
    ini.Save();
    system_->Save();
    for (int i = 0; i < 3; ++i) frame.StopDSP(i);
  }
  // The program's end: the DSP plug-in host freed, the plug-in module ended.
  BASS_WADSP_Free();
  QvxPluginsFinalizeLists();
  QvxPluginsInitializeLists();

  // Started again: fresh settings objects read from the files.
  auto system = std::make_unique<TJIVSystemIni>();
  system->Read();
  EXPECT_TRUE(system->AllowVstPlugins());
  Host(*system);
  TPelmorIni ini;
  ini.Read();
  EXPECT_THAT(Names(ini.DSPList()), ElementsAre(kGainModuleName, eqName, kThreeBandEqName));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(ini.DSPList().Items(i).State, psActive) << i;
  EXPECT_EQ(ini.DSPList().Items(2).Params, vstParams);
  ToneMixer mixer;
  TDSPManagerFr frame;
  frame.WorkChannel = mixer.Mixer();
  frame.SetDSPList(&ini.DSPList());
  frame.StartAllDSPs();
  EXPECT_THAT(RowTexts(frame), ElementsAre(std::string("[x] ") + kGainModuleName, "[x] Equalizer",
                                           std::string("[x] ") + kThreeBandEqName));
  ASSERT_NE(ini.DSPList().Items(2).H, 0u);
  EXPECT_EQ(BASS_VST_GetParam(ini.DSPList().Items(2).H, kThreeBandEqMaster), 0.625f);
  EXPECT_NEAR(mixer.ToneDb(kTone), allOn, 0.1);
  for (int i = 0; i < 3; ++i) frame.StopDSP(i);
  system_ = std::move(system);
}

TEST_F(DSPManager, SwitchingVSTOffStopsTheEffectsAndKeepsTheirParametersThroughExit) {
  ToneMixer mixer;
  const double flat = mixer.ToneDb(kTone);
  TPelmorIni ini;
  TDSPManagerFr frame;
  frame.WorkChannel = mixer.Mixer();
  frame.SetDSPList(&ini.DSPList());
  AddThroughDialog(frame, kThreeBandEqName);
  ToggleRow(frame.List(), 0);
  TDSPItemC& vst = ini.DSPList().Items(0);
  ASSERT_NE(vst.H, 0u);
  ASSERT_TRUE(BASS_VST_SetParam(vst.H, kThreeBandEqMaster, 0.25f));
  EXPECT_NEAR(mixer.ToneDb(kTone) - flat, -12, 0.3);

  // VST off in the add dialog: the box asks, then every registered frame
  // gets MsgStopVST.
  WhenModal([&](QWidget& modal) {
    auto* dialog = qobject_cast<TDSPListFrm*>(&modal);
    ASSERT_NE(dialog, nullptr);
    WhenModal([](QWidget& box) { Press(box, QMessageBox::Ok); });
    dialog->VSTBox().click();
    EXPECT_FALSE(dialog->VSTBox().isChecked());
    dialog->reject();
  });
  frame.btDSPAddClick();
  EXPECT_FALSE(system_->AllowVstPlugins());
  EXPECT_EQ(vst.H, 0u);
  EXPECT_EQ(vst.State, psActive);  // starts again once VST is back
  EXPECT_EQ(vst.Params[kThreeBandEqMaster], "0.25");
  EXPECT_NEAR(mixer.ToneDb(kTone), flat, 0.05);

  // A restart of the chain leaves a switched-off family alone, and a user
  // who checks its row is told so.
  frame.StartAllDSPs();
  EXPECT_EQ(vst.H, 0u);
  EXPECT_NEAR(mixer.ToneDb(kTone), flat, 0.05);
  ToggleRow(frame.List(), 0);  // off
  WhenModal([](QWidget& box) {
    EXPECT_EQ(box.windowTitle(), "Plugins");
    Press(box, QMessageBox::Ok);
  });
  ToggleRow(frame.List(), 0);  // on: refused
  EXPECT_FALSE(frame.List().RowChecked(0));
  EXPECT_EQ(vst.State, psOff);
  EXPECT_EQ(vst.H, 0u);

  // Exit: nothing running is saved, so the stored values stay.
  frame.SaveAllVSTParams();
  EXPECT_EQ(vst.Params[kThreeBandEqMaster], "0.25");
  ini.Save();
  TPelmorIni back;
  back.Read();
  ASSERT_EQ(back.DSPList().Count(), 1u);
  EXPECT_EQ(back.DSPList().Items(0).Params, vst.Params);
}

TEST_F(DSPManager, WithoutASelectionOnlyAddWorksAndTheEndsDoNotMove) {
  TPelmorIni ini;
  TDSPManagerFr frame;
  frame.SetDSPList(&ini.DSPList());
  AddThroughDialog(frame, "Equalizer");
  AddThroughDialog(frame, "Compressor");
  frame.List().SetSelectedRow(-1);
  frame.btDSPRemoveClick();
  frame.btDSPUpClick(-1);
  frame.btDSPConfigClick();
  EXPECT_EQ(EqualizerWindow(), nullptr);
  EXPECT_THAT(Names(ini.DSPList()), ElementsAre("Equalizer", "Compressor"));
  frame.List().SetSelectedRow(0);
  frame.btDSPUpClick(-1);
  frame.List().SetSelectedRow(1);
  frame.btDSPUpClick(1);
  EXPECT_THAT(Names(ini.DSPList()), ElementsAre("Equalizer", "Compressor"));
  // A refusing callback stops every change.
  frame.UACCallback = [] { return false; };
  frame.btDSPRemoveClick();
  EXPECT_EQ(ini.DSPList().Count(), 2u);
  frame.UACCallback = nullptr;

  // Removing the equaliser closes its window first, which keeps its preset
  // name in its own element.
  frame.List().SetSelectedRow(0);
  frame.btDSPConfigClick();
  ASSERT_NE(EqualizerWindow(), nullptr);
  frame.btDSPRemoveClick();
  EXPECT_EQ(EqualizerWindow(), nullptr);
  EXPECT_THAT(Names(ini.DSPList()), ElementsAre("Compressor"));
}

TEST_F(DSPManager, TheWindowIsCreatedOnTheProgramsChainAndRegisteredForTheStopNotice) {
  PelmorIni = std::make_unique<TPelmorIni>();
  AddIntegratedDSPs(PelmorIni->DSPList());
  {
    TDSPManagerFrm window;
    ASSERT_NE(window.DSPManager, nullptr);
    EXPECT_EQ(window.DSPManager->DSPList(), &PelmorIni->DSPList());
    EXPECT_EQ(window.DSPManager->List().RowCount(), 2);
    EXPECT_EQ(window.windowTitle(), "DSP");
    ASSERT_EQ(VSTStopWindows->size(), 1u);
    EXPECT_EQ(VSTStopWindows->front(), window.DSPManager->Handle());
  }
  EXPECT_TRUE(VSTStopWindows->empty());
  PelmorIni.reset();
}

}  // namespace
}  // namespace brenvoy::test
