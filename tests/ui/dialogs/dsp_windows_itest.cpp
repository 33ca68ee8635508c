// The DSP windows on a real X server (Xvfb): the DSP window with a chain of
// every kind, the add dialog, the equaliser, the compressor and the 3 Band
// EQ's own editor embedded in its window, each captured from the screen into
// the build's test output for a reviewer.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QSlider>

#include "tests/ui/dialogs/dsp_window_support.h"
#include "ui/controls/TBar.h"
#include "ui/dialogs/fr_dspmanager.h"
#include "ui/dialogs/frm_DSPCompressor.h"
#include "ui/dialogs/frm_DSPEq.h"
#include "ui/dialogs/frm_dsplist.h"
#include "ui/dialogs/frm_dspmanager.h"
#include "ui/dialogs/frm_vstparam.h"

namespace brenvoy::test {
namespace {

const fs::path kOutput = BRENVOY_DIALOGS_OUTPUT_DIR;

void Settle(int ms = 400) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The window as the X server shows it (native children included), saved as
// PNG; true when the picture holds more than one colour.
bool Capture(QWidget& window, const std::string& name) {
  window.raise();
  window.activateWindow();
  Settle();
  const QRect frame = window.frameGeometry();
  const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, frame.x(), frame.y(), frame.width(),
                                                                     frame.height());
  fs::create_directories(kOutput);
  EXPECT_TRUE(shot.save(QString::fromStdString((kOutput / (name + ".png")).string())));
  const QImage image = shot.toImage();
  const QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); y += 3)
    for (int x = 0; x < image.width(); x += 3)
      if (image.pixel(x, y) != first) return true;
  return false;
}

class DSPWindowsOnScreen : public DSPWindowFixture {
 protected:
  void SetUp() override {
    DSPWindowFixture::SetUp();
    PelmorIni = std::make_unique<TPelmorIni>();
  }
  void TearDown() override {
    PelmorIni.reset();
    DSPWindowFixture::TearDown();
  }
  TDSPItemC& Element(const TDSPItemsC& available, const std::string& name) {
    TDSPItemsC& chain = PelmorIni->DSPList();
    for (std::size_t i = 0; i < available.Count(); ++i) {
      if (available.Items(i).DispName == name) {
        TDSPItemC& item = chain.Add();
        item.Assign(available.Items(i));
        item.State = psActive;
        return item;
      }
    }
    ADD_FAILURE() << name;
    return chain.Add();
  }
};

TEST_F(DSPWindowsOnScreen, TheDSPWindowItsDialogsAndTheEffectWindowsAreDrawn) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  ToneMixer mixer;
  auto available = CreateAvailableDSPList();
  Element(*available, "Equalizer").Params = {"3", "6", "2", "0", "-2", "-4", "0", "2", "5", "7"};
  Element(*available, "Compressor");
  TDSPItemC& vst = Element(*available, kThreeBandEqName);
  TDSPItemC& gain = Element(*available, kGainModuleName);
  gain.State = psOff;
  available.reset();

  TDSPManagerFrm window;
  TDSPManagerFr& frame = *window.DSPManager;
  frame.WorkChannel = mixer.Mixer();
  frame.StartAllDSPs();
  ASSERT_NE(vst.H, 0u);
  window.resize(420, 260);
  window.show();
  frame.List().SetSelectedRow(2);
  EXPECT_TRUE(Capture(window, "dsp_manager"));

  WhenModal([&](QWidget& modal) {
    auto* dialog = qobject_cast<TDSPListFrm*>(&modal);
    ASSERT_NE(dialog, nullptr);
    dialog->List().setCurrentRow(1);
    EXPECT_TRUE(Capture(*dialog, "dsp_add_dialog"));
    dialog->reject();
  });
  frame.btDSPAddClick();

  frame.List().SetSelectedRow(0);
  frame.btDSPConfigClick();
  ASSERT_NE(EqualizerWindow(), nullptr);
  EXPECT_TRUE(Capture(*EqualizerWindow(), "equalizer"));
  EqualizerWindow()->close();

  frame.List().SetSelectedRow(1);
  frame.btDSPConfigClick();
  ASSERT_NE(CompressorWindow(), nullptr);
  CompressorWindow()->Bar(2).SetValue(3.5f);
  EXPECT_TRUE(Capture(*CompressorWindow(), "compressor"));
  CompressorWindow()->close();

  // The plug-in's own editor inside its window.
  frame.List().SetSelectedRow(2);
  frame.btDSPConfigClick();
  auto* editor = dynamic_cast<TFrmVSTParam*>(vst.Frm.get());
  ASSERT_NE(editor, nullptr);
  Settle(1000);
  EXPECT_TRUE(Capture(*editor, "vst_editor"));
  // Configure again shows the same window.
  frame.btDSPConfigClick();
  EXPECT_EQ(vst.Frm.get(), editor);

  // The text form in its place.
  frame.StopDSP(2);
  EXPECT_EQ(vst.Frm, nullptr);
  frame.VSTUseTextUI = true;
  frame.StartDSP(2);
  frame.btDSPConfigClick();
  auto* text = dynamic_cast<TFrmVSTParam*>(vst.Frm.get());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->UI.size(), 6u);
  EXPECT_TRUE(Capture(*text, "vst_text_form"));
  for (int i = 0; i < static_cast<int>(PelmorIni->DSPList().Count()); ++i) frame.StopDSP(i);
}

}  // namespace
}  // namespace brenvoy::test
