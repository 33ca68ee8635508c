// The VST parameter window: its names, and the track-bar handler that sets
// the parameter named by the bar's tag and shows the effect's display text.
// The effect runs in a test double of the VST host library.
#include "ui/dialogs/frm_vstparam.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QSlider>

#include <memory>
#include <string>

#include "core/dsp/qvx_plugins.h"

namespace {

class FrmVSTParamTest : public testing::Test {
 protected:
  void SetUp() override {
    SetVSTLibraryFolder(std::string(BRENVOY_TEST_MODULES_DIR) + "/fake_vst_host");
    ASSERT_TRUE(LoadVSTLibrary());
    h_ = VSTChannelSetDSP(1, "/vst/gain_effect.so", 49);
    ASSERT_NE(h_, 0u);
  }
  void TearDown() override {
    UnloadVSTLibrary();
    SetVSTLibraryFolder("");
  }

  // A row as the DSP manager builds it.
  TFrmVSTParam::TVSTUI AddRow(TFrmVSTParam& form, int index) {
    auto* track = new QSlider(Qt::Horizontal, &form);
    track->setRange(-1000, 1000);
    SetTag(*track, index);
    auto* val = new QLabel(&form);
    form.ConnectTrack(track);
    return {val, track};
  }

  TQvxPluginsModule module_;
  DWORD h_ = 0;
};

TEST_F(FrmVSTParamTest, WindowIsNamedAsItsComponentWithTheCaptionVST) {
  TFrmVSTParam form;
  EXPECT_EQ(form.objectName(), "FrmVSTParam");
  EXPECT_EQ(form.windowTitle(), "VST");
  EXPECT_TRUE(form.isWindow());
  EXPECT_EQ(form.H, 0u);
  EXPECT_TRUE(form.UI.empty());
}

TEST_F(FrmVSTParamTest, MovingATrackBarSetsItsParameterAndShowsTheDisplayText) {
  TFrmVSTParam form;
  form.H = h_;
  form.UI.resize(3);
  form.UI[0] = AddRow(form, 0);
  form.UI[2] = AddRow(form, 2);

  form.UI[2].Track->setValue(-250);
  EXPECT_FLOAT_EQ(BASS_VST_GetParam(h_, 2), -0.25f);
  EXPECT_EQ(form.UI[2].Val->text(), "-0.25 dB");
  form.UI[0].Track->setValue(1000);
  EXPECT_FLOAT_EQ(BASS_VST_GetParam(h_, 0), 1.0f);
  EXPECT_EQ(form.UI[0].Val->text(), "1.00 dB");
  // The others stay as they were.
  EXPECT_FLOAT_EQ(BASS_VST_GetParam(h_, 1), 0.2f);
  EXPECT_FLOAT_EQ(BASS_VST_GetParam(h_, 2), -0.25f);
  EXPECT_EQ(form.UI[2].Val->text(), "-0.25 dB");
}

TEST_F(FrmVSTParamTest, ATagWithoutARowOrAStoppedEffectChangesNoText) {
  TFrmVSTParam form;
  form.H = h_;
  form.UI.resize(1);
  form.UI[0] = AddRow(form, 0);
  auto* stray = new QSlider(Qt::Horizontal, &form);
  stray->setRange(-1000, 1000);
  SetTag(*stray, 5);  // the effect has three parameters, the window one row
  form.ConnectTrack(stray);
  stray->setValue(300);
  EXPECT_EQ(form.UI[0].Val->text(), "");

  BASS_VST_ChannelRemoveDSP(1, h_);
  form.UI[0].Track->setValue(400);
  EXPECT_EQ(form.UI[0].Val->text(), "");  // no display from an effect that is gone
}

TEST_F(FrmVSTParamTest, TheElementOwnsItsWindowAndFreesItWithItself) {
  QPointer<TFrmVSTParam> watch;
  {
    TDSPItemsC chain;
    TDSPItemC& item = chain.Add();
    auto form = std::make_unique<TFrmVSTParam>();
    watch = form.get();
    item.Frm = std::move(form);
    ASSERT_FALSE(watch.isNull());
  }
  EXPECT_TRUE(watch.isNull());
}

}  // namespace
