// The source dialog on the offscreen platform with capture devices of every
// family that the test controls: what each family lists, what the stored
// settings preselect, what OK stores (and only OK), the flags that make the
// main window rebuild the input or the mixer, and a device that goes away
// between the listing and OK.
#include "ui/dialogs/frm_sourcewizard.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ui/dialogs/dialog_fixture.h"
#include "ui/controls/WoxPageControl.h"

namespace brenvoy::test {
namespace {

// Item texts come back in row order, so comparing them with a vector checks the count, the wording
// and the order in one go. A list without rows gives an empty vector.
std::vector<std::string> Rows(const QComboBox& list) {
  std::vector<std::string> rows;
  for (int i = 0; i < list.count(); ++i) rows.push_back(list.itemText(i).toStdString());
  return rows;
}

// Holds one dialog at a time. The tests change the stored settings or the device tables first,
// call Open(), act on the widgets and then read the settings back.
class SourceDialogTest : public DialogTest {
 protected:
  // The new dialog is built before the assignment deletes the one from an earlier call, so a
  // reference returned earlier dangles after the next Open(). Settings that a test wants
  // preselected have to be stored before this call.
  TSourceWizardFrm& Open() {
    dialog_ = std::make_unique<TSourceWizardFrm>(nullptr, devices_.Readers());
    dialog_->show();
    return *dialog_;
  }
  // The user picks a row of a list, as a click on it does.
  static void Pick(QComboBox& list, int row) {
    // setCurrentIndex() alone never emits activated(), which Qt keeps for choices made by the
    // user, so the signal is sent by hand. It is also sent when the row was already the current
    // one.
    list.setCurrentIndex(row);
    emit list.activated(row);
  }
  // Changes only the settings in memory. A test that compares the settings file calls Save()
  // itself.
  void StoreDevice(int devType, const std::string& id, const std::string& name) {
    PelmorIni->SourceType = 0;
    PelmorIni->DevType = devType;
    PelmorIni->DevID = id;
    PelmorIni->DevName = name;
  }
  void TearDown() override {
    // As a member the dialog would live until the fixture is destroyed, which is after the base
    // class has torn down, so it is released here first.
    dialog_.reset();
    DialogTest::TearDown();
  }
  std::unique_ptr<TSourceWizardFrm> dialog_;
};

TEST_F(SourceDialogTest, EachFamilyListsItsDevicesWithTheirIds) {
  TSourceWizardFrm& dialog = Open();
  // click() emits clicked() as a user's click does; setChecked() would change the button without
  // that signal.
  dialog.CaptureButton().click();
  EXPECT_EQ(dialog.DevicePages().currentIndex(), 0);
  EXPECT_EQ(Rows(dialog.CaptureDevices()), (std::vector<std::string>{"Monitor of Speakers", "Monitor of Null Output"}));
  // The ids run parallel to the visible rows: row 1, "Monitor of Null Output", has the id
  // "brenvoy_null.monitor". The same list is filled anew for each driver further down.
  EXPECT_EQ(dialog.DeviceIDList(),
            (std::vector<std::string>{"alsa_output.speakers.monitor", "brenvoy_null.monitor"}));

  dialog.InputButton().click();
  EXPECT_EQ(dialog.DevicePages().currentIndex(), 1);
  // One row of the driver list with the names, the ids and the inner page it must bring up. The
  // page number is not the driver's row: driver 0 shows page 2 and driver 2 shows page 0.
  struct Family {
    int driver;
    std::vector<std::string> names;
    std::vector<std::string> ids;
    int innerPage;
  };
  // The id "default" occurs under driver 0 and driver 2, so an id identifies a device only
  // together with its driver.
  const Family families[] = {
      {0, {"Default", "HDA Intel PCH", "USB Audio"}, {"default", "hw:0HDA Intel", "hw:1USB"}, 2},
      {1, {"Microphone"}, {"alsa_input.mic"}, 1},
      {2, {"JACK (default)", "JACK (studio)"}, {"default", "studio"}, 0},
  };
  for (const Family& family : families) {
    SCOPED_TRACE(family.driver);
    Pick(dialog.Drivers(), family.driver);
    EXPECT_EQ(Rows(dialog.Devices()), family.names);
    EXPECT_EQ(dialog.DeviceIDList(), family.ids);
    // Picking a driver fills the list but selects no device; the user has to choose one.
    EXPECT_EQ(dialog.Devices().currentIndex(), -1);
    EXPECT_EQ(dialog.DriverPages().currentIndex(), family.innerPage);
  }

  // A JACK server's channels fill both lists; the first pair is preselected.
  Pick(dialog.Devices(), 1);
  // The number in brackets is the channel's index counted from zero, the same number that
  // AsioChan0 and AsioChan1 store.
  EXPECT_EQ(Rows(dialog.AsioChannel(0)), (std::vector<std::string>{"[0]: studio:in_1", "[1]: studio:in_2"}));
  EXPECT_EQ(Rows(dialog.AsioChannel(1)), Rows(dialog.AsioChannel(0)));
  EXPECT_EQ(dialog.AsioChannel(0).currentIndex(), 0);
  EXPECT_EQ(dialog.AsioChannel(1).currentIndex(), 1);

  dialog.NetworkButton().click();
  EXPECT_EQ(dialog.DevicePages().currentIndex(), 2);
}

// The blocks share one set of settings, and what a block stores stays for the next. Their order
// therefore matters: the first relies on nothing having been stored, and the rate of 48000 is set
// only in the last.
TEST_F(SourceDialogTest, StoredSettingsChooseTheKindTheDeviceAndTheChannels) {
  {
    SCOPED_TRACE("first run: the default loopback");
    TSourceWizardFrm& dialog = Open();
    EXPECT_TRUE(dialog.CaptureButton().isChecked());
    EXPECT_EQ(dialog.CaptureDevices().currentText().toStdString(), "Monitor of Speakers");
    EXPECT_EQ(dialog.MixerFreq().currentText().toStdString(), "44100");
  }
  {
    SCOPED_TRACE("a PulseAudio input");
    StoreDevice(1, "alsa_input.mic", "Microphone");
    // A single setting feeds the check boxes of both pages, the input page and the capture page.
    PelmorIni->EventDrivenWASAPI = true;
    TSourceWizardFrm& dialog = Open();
    EXPECT_TRUE(dialog.InputButton().isChecked());
    EXPECT_EQ(dialog.Drivers().currentIndex(), 1);
    EXPECT_EQ(dialog.Devices().currentText().toStdString(), "Microphone");
    EXPECT_TRUE(dialog.InputEventDriven().isChecked());
    EXPECT_TRUE(dialog.CaptureEventDriven().isChecked());
  }
  {
    SCOPED_TRACE("JACK channels 3 and 1");
    StoreDevice(2, "default", "JACK (default)");
    // The two channels are independent and need not ascend: index 2 goes to the first list and
    // index 0 to the second.
    PelmorIni->AsioChan0 = 2;
    PelmorIni->AsioChan1 = 0;
    TSourceWizardFrm& dialog = Open();
    EXPECT_TRUE(dialog.InputButton().isChecked());
    EXPECT_EQ(dialog.Drivers().currentIndex(), 2);
    EXPECT_EQ(dialog.Devices().currentText().toStdString(), "JACK (default)");
    EXPECT_EQ(dialog.AsioChannel(0).currentText().toStdString(), "[2]: player:out_l");
    EXPECT_EQ(dialog.AsioChannel(1).currentText().toStdString(), "[0]: system:capture_1");
  }
  {
    SCOPED_TRACE("a device that is not there any more, no driver stored");
    // With driver -1 the dialog falls back to driver row 1, and as no device there has the id
    // "hw:9", none is selected rather than a wrong one.
    StoreDevice(-1, "hw:9", "Gone");
    TSourceWizardFrm& dialog = Open();
    EXPECT_TRUE(dialog.InputButton().isChecked());
    EXPECT_EQ(dialog.Drivers().currentIndex(), 1);
    EXPECT_EQ(dialog.Devices().currentIndex(), -1);
  }
  {
    SCOPED_TRACE("a network stream");
    PelmorIni->SourceType = 1;
    PelmorIni->SourceURL = "http://radio.example:8000/live";
    PelmorIni->MixerFreq = 48000;
    TSourceWizardFrm& dialog = Open();
    EXPECT_TRUE(dialog.NetworkButton().isChecked());
    EXPECT_EQ(dialog.NetworkUrl().text().toStdString(), "http://radio.example:8000/live");
    EXPECT_EQ(dialog.MixerFreq().currentText().toStdString(), "48000");
  }
}

TEST_F(SourceDialogTest, OkSavesTheChoiceOfEachFamilyAndSetsSourceChanged) {
  // A way to fill in the dialog and the settings that OK must leave behind. choose() does only
  // what a user would do, so whatever it leaves out checks the dialog's preselection.
  struct Case {
    const char* what;
    std::function<void(TSourceWizardFrm&)> choose;
    int sourceType, devType;
    std::string devId, devName;
    int chan0, chan1;
  };
  // The channels are -1 for each choice but JACK. The network stream expects device type 1
  // although no driver is picked, because only the id and the name are emptied.
  const Case cases[] = {
      {"loopback of the null sink",
       [](TSourceWizardFrm& d) { Pick(d.CaptureDevices(), 1); }, 0, 1, "brenvoy_null.monitor",
       "Monitor of Null Output", -1, -1},
      {"ALSA capture device",
       [](TSourceWizardFrm& d) {
         // The order is fixed: the button opens the input page, the driver fills the device list,
         // and only then does a row number mean a device.
         d.InputButton().click();
         Pick(d.Drivers(), 0);
         Pick(d.Devices(), 1);
       },
       0, 0, "hw:0HDA Intel", "HDA Intel PCH", -1, -1},
      {"JACK channels 1+2",
       [](TSourceWizardFrm& d) {
         d.InputButton().click();
         Pick(d.Drivers(), 2);
         // No channel is picked, so the expected 0 and 1 are the pair that choosing the device
         // preselects.
         Pick(d.Devices(), 0);
       },
       0, 2, "default", "JACK (default)", 0, 1},
      {"network stream",
       [](TSourceWizardFrm& d) {
         d.NetworkButton().click();
         d.NetworkUrl().setText("http://relay.example/stream");
       },
       1, 1, "", "", -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A case must not inherit from the one before: the network stream expects both channels at -1
    // right after the JACK case has saved 0 and 1.
    StartModules({});
    TSourceWizardFrm& dialog = Open();
    c.choose(dialog);
    dialog.findChild<QPushButton*>("Button1")->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_TRUE(dialog.SourceChanged);
    // The rate was left alone, so only the source flag may be set.
    EXPECT_FALSE(dialog.MixerChanged);
    const auto saved = ReadBack();
    EXPECT_EQ(saved->SourceType, c.sourceType);
    EXPECT_EQ(saved->DevType, c.devType);
    EXPECT_EQ(saved->DevID, c.devId);
    EXPECT_EQ(saved->DevName, c.devName);
    EXPECT_EQ(saved->AsioChan0, c.chan0);
    EXPECT_EQ(saved->AsioChan1, c.chan1);
    EXPECT_EQ(saved->MixerFreq, 44100);
  }
}

// Typed text counts only if it is a usable rate; otherwise OK still closes the comparison with the
// old 44100 and no flag. "12345" shows that a rate need not be a common one, "-48000" that the
// sign is not dropped, and "44100" that storing the same rate is no change.
TEST_F(SourceDialogTest, MixerChangedOnlyWhenTheStoredRateChanges) {
  struct Case {
    const char* typed;
    int stored;
    bool mixerChanged;
  };
  const Case cases[] = {
      {"48000", 48000, true},  {"12345", 12345, true},   {"44100", 44100, false},
      {"fast", 44100, false},  {"", 44100, false},       {"0", 44100, false},
      {"-48000", 44100, false}, {"99999999", 44100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    StartModules({});
    TSourceWizardFrm& dialog = Open();
    // Puts text into the edit field without choosing a row, which is how a rate outside the list
    // gets in.
    dialog.MixerFreq().setEditText(c.typed);
    dialog.findChild<QPushButton*>("Button1")->click();
    EXPECT_EQ(dialog.MixerChanged, c.mixerChanged);
    EXPECT_FALSE(dialog.SourceChanged);
    EXPECT_EQ(ReadBack()->MixerFreq, c.stored);
  }
}

TEST_F(SourceDialogTest, OkWithoutAChangeReportsNoChangeAndCancelSavesNothing) {
  StoreDevice(1, "alsa_input.mic", "Microphone");
  // Saved first so that the file already holds this device and its text can serve as the
  // reference.
  PelmorIni->Save();
  const std::string before = SettingsFileText();

  TSourceWizardFrm& unchanged = Open();
  unchanged.findChild<QPushButton*>("Button1")->click();
  EXPECT_EQ(unchanged.result(), QDialog::Accepted);
  EXPECT_FALSE(unchanged.SourceChanged);
  EXPECT_FALSE(unchanged.MixerChanged);

  TSourceWizardFrm& cancelled = Open();
  // The kind, the device and the rate are all changed, so Cancel has something of each to discard.
  cancelled.CaptureButton().click();
  Pick(cancelled.CaptureDevices(), 1);
  cancelled.MixerFreq().setEditText("96000");
  cancelled.findChild<QPushButton*>("Button2")->click();
  EXPECT_EQ(cancelled.result(), QDialog::Rejected);
  // The reference was taken before both dialogs, so this also shows that the unchanged OK left the
  // file's text as it was.
  EXPECT_EQ(SettingsFileText(), before);
  EXPECT_EQ(PelmorIni->DevID, "alsa_input.mic");
  EXPECT_EQ(PelmorIni->MixerFreq, 44100);
}

TEST_F(SourceDialogTest, ADeviceThatWentAwayBeforeOkIsToldAndNothingIsSaved) {
  PelmorIni->Save();
  const std::string before = SettingsFileText();
  TSourceWizardFrm& dialog = Open();
  // Chosen while the device is still enabled, so the dialog goes into OK with a choice that has
  // since become invalid.
  Pick(dialog.CaptureDevices(), 1);
  // The null sink is unloaded: its monitor keeps its index but is disabled.
  devices_.wasapi[3].flags &= ~BASS_DEVICE_ENABLED;

  std::string told;
  // The answer is arranged before the click because the box appears while click() is still
  // running.
  AnswerNextMessageBox(QMessageBox::Ok, &told);
  dialog.findChild<QPushButton*>("Button1")->click();
  EXPECT_EQ(told, "The device \"Monitor of Null Output\" is no longer present. Please choose a device again.");
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_NE(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(SettingsFileText(), before);
  // The refused OK also lists the devices anew, so the missing one can't be chosen a second time.
  EXPECT_EQ(Rows(dialog.CaptureDevices()), (std::vector<std::string>{"Monitor of Speakers"}));

  // The same for a JACK server that ended.
  dialog.InputButton().click();
  Pick(dialog.Drivers(), 2);
  Pick(dialog.Devices(), 1);
  // Here the last entry, "studio", disappears from the table altogether instead of being disabled.
  devices_.asio.pop_back();
  AnswerNextMessageBox(QMessageBox::Ok, &told);
  dialog.findChild<QPushButton*>("Button1")->click();
  EXPECT_EQ(told, "The device \"JACK (studio)\" is no longer present. Please choose a device again.");
  EXPECT_EQ(SettingsFileText(), before);

  // Chosen again from what is there now, OK goes through.
  Pick(dialog.Devices(), 0);
  dialog.findChild<QPushButton*>("Button1")->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(ReadBack()->DevID, "default");
}

TEST_F(SourceDialogTest, ChoosingANetworkStreamKeepsTheDriverButForgetsTheDevice) {
  StoreDevice(0, "hw:1USB", "USB Audio");
  TSourceWizardFrm& dialog = Open();
  EXPECT_EQ(dialog.Devices().currentText().toStdString(), "USB Audio");
  dialog.NetworkButton().click();
  // The device is emptied although the user never touched the input page.
  dialog.findChild<QPushButton*>("Button1")->click();
  const auto saved = ReadBack();
  EXPECT_EQ(saved->SourceType, 1);
  EXPECT_EQ(saved->DevType, 0);
  EXPECT_EQ(saved->DevID, "");
  EXPECT_EQ(saved->DevName, "");

  // Opened on the settings just saved: driver 0 is still preselected, but the empty id matches no
  // device.
  TSourceWizardFrm& again = Open();
  again.InputButton().click();
  EXPECT_EQ(again.Drivers().currentIndex(), 0);
  EXPECT_EQ(again.Devices().currentIndex(), -1);
}

TEST_F(SourceDialogTest, ComponentsCarryTheirNamesAndTheFormTranslates) {
  // The path is read when a dialog is opened, so it is set before Open().
  LangFilePath = std::string(BRENVOY_SOURCE_DIR) + "/res/Lang/De/pelmor.ini";
  TSourceWizardFrm& dialog = Open();
  EXPECT_EQ(dialog.windowTitle().toStdString(), "Quelle");
  EXPECT_EQ(dialog.CaptureButton().text().toStdString(), "&Wiedergabe aufnehmen");
  EXPECT_EQ(dialog.findChild<QPushButton*>("Button2")->text().toStdString(), "Abbrechen");
  LangFilePath = std::string(BRENVOY_SOURCE_DIR) + "/res/Lang/En/pelmor.ini";
  // From here the reference `dialog` dangles, which is why the rest goes through dialog_.
  dialog_.reset();
  Open();
  // The language files find components by these names, so a renamed one would silently keep its
  // English text.
  for (const char* name : {"rbCapture", "rbInput", "rbNetwork", "cbMixerFreq", "pcDev", "cbCaptureDevice",
                           "chCaptureEventDrivenWASAPI", "cbDriver", "cbDevice", "cbAsioChan0", "cbAsioChan1",
                           "chEventDrivenWASAPI", "edNetworkUrl"})
    EXPECT_NE(dialog_->findChild<QWidget*>(name), nullptr) << name;
  EXPECT_EQ(dialog_->windowTitle().toStdString(), "Source");
  EXPECT_EQ(dialog_->CaptureButton().text().toStdString(), "&Capture playback");
  EXPECT_TRUE(dialog_->findChild<QPushButton*>("Button1")->isDefault());
}

}  // namespace
}  // namespace brenvoy::test
