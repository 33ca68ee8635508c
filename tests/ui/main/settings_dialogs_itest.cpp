// The settings and source dialogs on a real X display (a private Xvfb) with
// the real audio layer: a PulseAudio null sink and a JACK server play tones.
// The main window's first-run prompt and its "Settings..." command are driven
// the way a user answers them; each choice rebuilds the input, and the tone
// arrives through the new device. The dialogs' pictures are written for a
// reviewer.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/audio_input/jiv_audioengine.h"
#include "core/log/wox_logger.h"
#include "platform/audio/bass.h"
#include "tests/support/jack_server.h"
#include "tests/support/pulse_server.h"
#include "tests/support/tcp_stub.h"
#include "tests/support/temp_env.h"
#include "tests/ui/dialogs/dialog_fixture.h"
#include "tests/ui/main/main_window_fixture.h"
#include "ui/controls/WoxPageControl.h"
#include "ui/dialogs/frm_settings.h"
#include "ui/dialogs/frm_sourcewizard.h"
#include "ui/main/report_window.h"

namespace brenvoy::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Settings(true) gives a file with the line "FirstRun = True". The rate of 44100 is the starting
// point for the test that later changes it to 48000.
std::string Settings(bool firstRun) {
  return std::string("object TPelmorIni\n") + "  FirstRun = " + (firstRun ? "True" : "False") +
         "\n"
         "  AskOnExit = False\n"
         "  MixerFreq = 44100\n"
         "end\n";
}

// Gives the first matching row, or -1 when none matches; a combo box set to -1 has no selection.
int RowWhose(const QComboBox& list, const std::function<bool(const std::string&)>& matches) {
  for (int i = 0; i < list.count(); ++i)
    if (matches(list.itemText(i).toStdString())) return i;
  return -1;
}

// Qt sends activated only for a choice made by the user, not for setCurrentIndex. It is emitted by
// hand so that handlers connected to either signal run.
void Pick(QComboBox& list, int row) {
  list.setCurrentIndex(row);
  emit list.activated(row);
}

fs::path OutputFolder() {
  const fs::path folder = fs::path(BRENVOY_TEST_OUTPUT_DIR) / "dialogs";
  fs::create_directories(folder);
  return folder;
}

// Pending events are handled first, so that layout and text changes made just before are in the
// picture. A failed grab or write fails the test under the picture's name.
void SavePicture(QWidget& window, const std::string& name) {
  QApplication::processEvents();
  const QImage picture = window.grab().toImage();
  EXPECT_FALSE(picture.isNull()) << name;
  EXPECT_TRUE(picture.save(QString::fromStdString((OutputFolder() / (name + ".png")).string()))) << name;
}

// Runs the program's main window against a private PulseAudio and a private JACK server, which
// belong to one test each.
class SettingsOnTheDesktop : public ProgramWindowTest {
 protected:
  // Both servers and their tones are up before the window opens, so the program finds them when it
  // starts its audio. The JACK client's name is kept because the channel lists show its ports
  // under it.
  void StartProgram(bool firstRun) {
    pulse_ = std::make_unique<PulseServer>();
    pulse_->PlayTone(1000, 1000, 0.5, 300);
    pulse_->StartLatencyKeeper();
    jack_ = std::make_unique<JackServer>();
    toneClient_ = jack_->PlayTone(500, 700, 0.5);
    OpenMainWindow(Settings(firstRun));
  }
  void TearDown() override {
    // The program closes while its sound servers still run; only then are they stopped.
    CloseMainWindow();
    jack_.reset();
    pulse_.reset();
  }
  // The input runs on a device of `devType` and sound arrives through it.
  bool SoundArrivesFrom(int devType) {
    // Both conditions must hold at the same moment, since the device type alone does not show that
    // sound flows. Only the low 16 bits of the level count: 0x00000FA0 (4000) passes, while
    // 0x40000000 reads as 0.
    return PumpUntil([&] { return ActiveDevType.load() == devType && (LevelMeterValue.load() & 0xFFFF) > 3000; },
                     10s);
  }
  // "Settings...", then "Change..." with `choose` run in the source dialog
  // before its OK, then the settings dialog's OK.
  void ChangeSource(const std::function<void(TSourceWizardFrm&)>& choose) {
    // Each handler is set before the call that opens its dialog, because that call returns only
    // when the dialog closes. The source dialog's handler is therefore set inside the settings
    // dialog's handler, just before the click on "Change...". Once the source dialog is accepted,
    // control comes back and the settings dialog's own OK is clicked.
    WhenModalShows<TUmxSettingsFrm>([choose](TUmxSettingsFrm& settings) {
      WhenModalShows<TSourceWizardFrm>([choose](TSourceWizardFrm& source) {
        choose(source);
        source.findChild<QPushButton*>("Button1")->click();
      });
      settings.ChangeSourceButton().click();
      settings.findChild<QPushButton*>("Button1")->click();
    });
    form_->Settings1Click();
  }

  std::unique_ptr<PulseServer> pulse_;
  std::unique_ptr<JackServer> jack_;
  std::string toneClient_;
};

TEST_F(SettingsOnTheDesktop, FirstRunPromptOpensTheSettingsAndOkMakesTheAudioAnew) {
  StartProgram(true);
  ASSERT_TRUE(PumpUntil([] { return InitDone; }, 15s)) << LogText();
  // The handle is kept to be compared later: a different one shows that the audio was made again.
  const HSTREAM firstMixer = MixerChan.load();
  ASSERT_NE(firstMixer, 0u) << LogText();

  std::string asked;
  bool settingsShown = false, ownerless = false;
  // Both answers are prepared before events are pumped, as the question and the settings dialog
  // open from within the pumping below.
  AnswerNextMessageBox(QMessageBox::Yes, &asked);
  WhenModalShows<TUmxSettingsFrm>([&](TUmxSettingsFrm& settings) {
    settingsShown = true;
    ownerless = settings.parentWidget() == nullptr;
    SavePicture(settings, "first_run_settings");
    settings.findChild<QPushButton*>("Button1")->click();
  });
  ASSERT_TRUE(PumpUntil([&] { return settingsShown && MixerChan.load() != firstMixer; }, 5s)) << LogText();
  EXPECT_EQ(asked,
            "This is the first time that you have run this program. Would you like to perform first-time setup?");
  EXPECT_TRUE(ownerless);
  // A mixer that was freed and not made again also differs from the first one, so zero is ruled
  // out separately.
  EXPECT_NE(MixerChan.load(), 0u);
  EXPECT_TRUE(SoundArrivesFrom(1)) << LogText();
}

TEST_F(SettingsOnTheDesktop, NoFirstRunPromptOnLaterRuns) {
  StartProgram(false);
  ASSERT_TRUE(PumpUntil([] { return InitDone; }, 15s)) << LogText();
  // PumpUntil gives false when the time runs out, so the test passes only after 1.5 seconds
  // without any modal window.
  const bool prompted = PumpUntil([] { return QApplication::activeModalWidget() != nullptr; }, 1500ms);
  EXPECT_FALSE(prompted);
}

// Goes from JACK (type 2) to a PulseAudio monitor (type 1) and on to the default capture device
// (type 0) in one run of the program. Each step thus also has to replace the input of the step
// before. The last step changes only the rate.
TEST_F(SettingsOnTheDesktop, EachSourceFamilyChosenInTheDialogsRebuildsTheInputAndTheToneArrives) {
  StartProgram(false);
  ASSERT_TRUE(PumpUntil([] { return InitDone; }, 15s)) << LogText();
  const HSTREAM mixer = MixerChan.load();

  ChangeSource([&](TSourceWizardFrm& d) {
    const int jack = RowWhose(d.Drivers(), [](const std::string& s) { return s == "ASIO"; });
    d.InputButton().click();
    Pick(d.Drivers(), jack);
    const auto& ids = d.DeviceIDList();
    // The ID list runs parallel to the rows of the device list, so the position of an ID is also
    // its row. An ID that is not found gives the list's size, which the next check catches.
    const int server = static_cast<int>(std::find(ids.begin(), ids.end(), jack_->name()) - ids.begin());
    // A failed ASSERT leaves only this lambda. ChangeSource still clicks OK in both dialogs, so
    // the test does not hang in an open one.
    ASSERT_LT(server, d.Devices().count());
    Pick(d.Devices(), server);
    // The match is on the end of the entry, the client's name and port, so whatever stands before
    // them does not matter. The first channel takes out_1 and the second out_2.
    d.AsioChannel(0).setCurrentIndex(
        RowWhose(d.AsioChannel(0), [&](const std::string& s) { return s.ends_with(toneClient_ + ":out_1"); }));
    d.AsioChannel(1).setCurrentIndex(
        RowWhose(d.AsioChannel(1), [&](const std::string& s) { return s.ends_with(toneClient_ + ":out_2"); }));
    SavePicture(d, "source_jack");
  });
  EXPECT_EQ(PelmorIni->DevType, 2);
  EXPECT_EQ(PelmorIni->DevID, jack_->name());
  EXPECT_TRUE(SoundArrivesFrom(2)) << LogText();
  // A new source replaces the input but not the main mixer, whose handle must stay the same.
  EXPECT_EQ(MixerChan.load(), mixer);

  ChangeSource([&](TSourceWizardFrm& d) {
    d.CaptureButton().click();
    // The IDs are read after the click on the capture button, so that they belong to the capture
    // list.
    const auto& ids = d.DeviceIDList();
    const auto monitor = std::find(ids.begin(), ids.end(), pulse_->monitor_name());
    ASSERT_NE(monitor, ids.end());
    Pick(d.CaptureDevices(), static_cast<int>(monitor - ids.begin()));
    SavePicture(d, "source_capture");
  });
  EXPECT_EQ(PelmorIni->DevID, pulse_->monitor_name());
  EXPECT_TRUE(SoundArrivesFrom(1)) << LogText();

  ChangeSource([&](TSourceWizardFrm& d) {
    d.InputButton().click();
    Pick(d.Drivers(), 0);
    Pick(d.Devices(), 0);  // the system's default capture device: PulseAudio's
    SavePicture(d, "source_alsa");
  });
  EXPECT_EQ(PelmorIni->DevType, 0);
  EXPECT_TRUE(SoundArrivesFrom(0)) << LogText();
  EXPECT_EQ(MixerChan.load(), mixer);

  // A new rate: a new main mixer at that rate, after the device notice.
  std::string notice;
  // The notice opens while the dialogs are being accepted, so its answer has to be ready before
  // ChangeSource blocks.
  AnswerNextMessageBox(QMessageBox::Ok, &notice);
  ChangeSource([](TSourceWizardFrm& d) { d.MixerFreq().setEditText("48000"); });
  EXPECT_EQ(notice, "Device settings were changed. All broadcasting encoders will be restarted.");
  // Only the change of rate may replace the mixer. The new one is then asked for its frequency,
  // since a new handle alone would not prove the rate.
  ASSERT_NE(MixerChan.load(), mixer);
  BASS_CHANNELINFO info;
  ASSERT_TRUE(BASS_ChannelGetInfo(MixerChan.load(), &info));
  EXPECT_EQ(info.freq, 48000u);
  EXPECT_TRUE(SoundArrivesFrom(0)) << LogText();
}

// The sink disappears after its monitor was picked, so the dialog holds a choice that is no longer
// valid when OK is clicked.
TEST_F(SettingsOnTheDesktop, ASinkUnloadedBeforeOkIsToldAndTheRunningInputStays) {
  StartProgram(false);
  ASSERT_TRUE(PumpUntil([] { return InitDone; }, 15s)) << LogText();
  // Waits for real sound first, so that the handle taken next belongs to an input that works.
  ASSERT_TRUE(SoundArrivesFrom(1)) << LogText();
  const HSTREAM input = InputChan.load();
  const std::string savedBefore = PelmorIni->DevID;

  std::string told;
  // Starts as true, so the test also fails when the source dialog never opens.
  bool sourceAccepted = true;
  // ChangeSource is not used here: it counts on OK closing the source dialog, while this OK is
  // refused and the dialog has to be cancelled.
  WhenModalShows<TUmxSettingsFrm>([&](TUmxSettingsFrm& settings) {
    WhenModalShows<TSourceWizardFrm>([&](TSourceWizardFrm& source) {
      source.CaptureButton().click();
      const auto& ids = source.DeviceIDList();
      const auto monitor = std::find(ids.begin(), ids.end(), pulse_->monitor_name());
      ASSERT_NE(monitor, ids.end());
      Pick(source.CaptureDevices(), static_cast<int>(monitor - ids.begin()));
      ASSERT_TRUE(pulse_->UnloadNullSink());
      // The layer sees the sink go.
      PumpUntil([] { return false; }, 500ms);
      AnswerNextMessageBox(QMessageBox::Ok, &told);
      source.findChild<QPushButton*>("Button1")->click();
      // Read before reject(), which sets the result to Rejected and would hide an OK that had been
      // accepted.
      sourceAccepted = source.result() == QDialog::Accepted;
      // The refused dialog is still open. Without this the click on "Change..." would not return
      // and the settings dialog could not be closed.
      source.reject();
    });
    settings.ChangeSourceButton().click();
    settings.findChild<QPushButton*>("Button1")->click();
  });
  form_->Settings1Click();
  EXPECT_NE(told.find("is no longer present"), std::string::npos) << told;
  EXPECT_FALSE(sourceAccepted);
  EXPECT_EQ(PelmorIni->DevID, savedBefore);
  // The same handle means that the running input was left alone, not stopped and started again.
  EXPECT_EQ(InputChan.load(), input);
  EXPECT_TRUE(InitDone);
}

// All cases run in one program, so each new source must take over from the one before it. The four
// titles differ, so a title left over from the previous case cannot pass.
TEST_F(SettingsOnTheDesktop, EachTitleSourceSetInTheDialogReachesTheOutputsTitle) {
  StartProgram(false);
  ASSERT_TRUE(PumpUntil([] { return InitDone; }, 15s)) << LogText();
  const fs::path folder = MakeTempDir("titles");
  std::ofstream(folder / "now.txt") << "First line title\r\nsecond line\r\n";
  std::ofstream(folder / "now.xml") << "<now><song artist=\"The Band\"><title>Song Name</title></song></now>";
  TcpStub web([](StubConnection& c) {
    // Waits for the blank line that ends the request's headers; a connection without one within
    // two seconds gets no answer.
    if (!c.ReadUntil("\r\n\r\n", 2s)) return;
    // The body has 18 characters, and the Content-Length below is worked out from it, so the text
    // can be changed without touching the header.
    const std::string body = "Title from the web";
    c.Send("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body);
    c.Close();
  });

  // One title source: its row in the dialog's list, the fields to fill once that row is chosen,
  // and the title expected from it.
  struct Case {
    int row;
    std::function<void(TUmxSettingsFrm&)> fill;
    std::string title;
  };
  const Case cases[] = {
      {1, [](TUmxSettingsFrm& d) { d.MetadataText().setText("Live from the studio"); }, "Live from the studio"},
      {0,
       [&](TUmxSettingsFrm& d) {
         d.MetaFile().setText(QString::fromStdString((folder / "now.txt").string()));
         // The file has two lines ending in CR LF. With this box checked the title is the first
         // one without its line ending.
         d.UseFirstLine().setChecked(true);
       },
       "First line title"},
      {4,
       [&](TUmxSettingsFrm& d) {
         d.MetaXml().setText(QString::fromStdString((folder / "now.xml").string()));
         // Works out as follows: {now/song/title} is the text of the title element, "Song Name",
         // and {now/song[artist]} is the artist attribute of song, "The Band". The word between
         // them is copied as it stands.
         d.XmlFormat().setText("{now/song/title} by {now/song[artist]}");
       },
       "Song Name by The Band"},
      {2,
       [&](TUmxSettingsFrm& d) {
         // The stub's port is known only at run time, so the address is put together here.
         d.MetaURL().setText(QString::fromStdString("http://127.0.0.1:" + std::to_string(web.Port()) + "/now"));
       },
       "Title from the web"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // The case can be captured by reference, because the handler runs inside Settings1Click,
    // within the same turn of the loop.
    WhenModalShows<TUmxSettingsFrm>([&c](TUmxSettingsFrm& d) {
      d.MetadataSource().setCurrentIndex(c.row);
      c.fill(d);
      d.findChild<QPushButton*>("Button1")->click();
    });
    form_->Settings1Click();
    // The title is read and handed on after the dialog has closed, so it is waited for. On failure
    // the title last seen is printed.
    EXPECT_TRUE(PumpUntil([&] { return TQVXWndProc::TrackTitle() == c.title; }, 10s)) << TQVXWndProc::TrackTitle();
  }
}

// Mainly makes pictures for a person to look at. It fails only when a dialog does not show or a
// picture cannot be made or saved.
TEST_F(SettingsOnTheDesktop, PicturesOfEveryPageOfBothDialogs) {
  StartProgram(false);
  ASSERT_TRUE(PumpUntil([] { return InitDone; }, 15s)) << LogText();
  // The texts are set before the dialog is made from these settings, so that its fields are filled
  // in the pictures.
  PelmorIni->MetaText = "Live from the studio";
  PelmorIni->Metafile = "/srv/titles/now.txt";
  PelmorIni->MetaURL = "https://titles.example/current";
  PelmorIni->MetaXmlFile = "/srv/titles/current.xml";
  PelmorIni->MetaXmlFormat = "%artist% - %title%";

  // The dialogs are opened with show(), which returns at once, so the test drives them directly
  // and needs no modal handler.
  TUmxSettingsFrm settings(form_.get());
  settings.show();
  ASSERT_TRUE(PumpUntil([&] { return settings.isVisible(); }, 2s));
  for (int row = 0; row < settings.MetadataSource().count(); ++row) {
    settings.MetadataSource().setCurrentIndex(row);
    SavePicture(settings, "settings_row" + std::to_string(row));
  }
  settings.reject();

  TSourceWizardFrm source(form_.get());
  source.show();
  ASSERT_TRUE(PumpUntil([&] { return source.isVisible(); }, 2s));
  source.CaptureButton().click();
  SavePicture(source, "source_page_capture");
  source.InputButton().click();
  for (int driver = 0; driver < 3; ++driver) {
    Pick(source.Drivers(), driver);
    // The last device of each driver is picked; a driver that lists none is pictured with its
    // empty list.
    if (source.Devices().count() > 0) Pick(source.Devices(), source.Devices().count() - 1);
    SavePicture(source, "source_page_input_driver" + std::to_string(driver));
  }
  source.NetworkButton().click();
  source.NetworkUrl().setText("http://relay.example:8000/live");
  SavePicture(source, "source_page_network");
  source.reject();
  for (const char* name : {"settings_row0", "settings_row4", "source_page_capture", "source_page_network"})
    EXPECT_TRUE(fs::exists(OutputFolder() / (std::string(name) + ".png"))) << name;
}

}  // namespace
}  // namespace brenvoy::test
