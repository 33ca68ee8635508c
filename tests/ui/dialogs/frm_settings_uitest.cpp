// The settings dialog on the offscreen platform: every field of the title
// source pages through "pelmor.xml" and back, the page each list row shows,
// the options, the autostart entry under a temporary XDG_CONFIG_HOME, the
// source description, the source dialog's flags, and which question OK asks.
#include "ui/dialogs/frm_settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/os/autostart.h"
#include "tests/ui/dialogs/dialog_fixture.h"
#include "ui/controls/WoxPageControl.h"

namespace brenvoy::test {
namespace {

namespace fs = std::filesystem;

// Every test gets its own XDG_CONFIG_HOME and at most one live dialog, kept in dialog_. The device
// readers, the modules and the settings object come from DialogTest, so its SetUp runs first and
// its TearDown last.
class SettingsDialogTest : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    // The value is copied into a string before setenv, which may invalidate the pointer from
    // getenv. An unset variable is remembered as empty; the XDG rules treat empty and unset alike.
    const char* old = std::getenv("XDG_CONFIG_HOME");
    oldConfig_ = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", MakeTempDir("config").c_str(), 1);
  }
  void TearDown() override {
    // The dialog was built with the readers of devices_, so it goes before the base class tears
    // its state down.
    dialog_.reset();
    ::setenv("XDG_CONFIG_HOME", oldConfig_.c_str(), 1);
    DialogTest::TearDown();
  }
  // Destroys the previous dialog before it builds the next, so a reference from an earlier call
  // dangles afterwards. Settings a test wants to see in the dialog must be in PelmorIni before
  // this call. show() does not block, unlike exec(), so the test drives the widgets itself.
  TUmxSettingsFrm& Open() {
    dialog_.reset();
    // The null parent leaves dialog_ as the sole owner.
    dialog_ = std::make_unique<TUmxSettingsFrm>(nullptr, devices_.Readers());
    dialog_->show();
    return *dialog_;
  }
  // click() runs the handler synchronously, including any message box it opens, so results can be
  // checked right after it returns. Answers to such boxes must therefore be arranged beforehand.
  void ClickOk() { dialog_->findChild<QPushButton*>("Button1")->click(); }
  fs::path Entry(const std::string& name) const {
    return platform::os::AutostartFolder() / (name + ".desktop");
  }

  std::string oldConfig_;
  std::unique_ptr<TUmxSettingsFrm> dialog_;
};

// One row of the round trip: the values typed into the dialog are also the ones expected in the
// settings and in the reopened dialog. metaType doubles as the index in the combo box.
struct TitleSource {
  int metaType;
  std::string file, text, url, xmlFile, xmlFormat;
  bool firstLine, includeStreamName;
};

TEST_F(SettingsDialogTest, EveryTitleSourceFieldGoesThroughTheSettingsFileAndBack) {
  // One row for each kind, 0 to 4, with only that kind's own fields filled, so a value stored
  // under the wrong field shows up as a mismatch. The umlauts, quotes, ampersand and percent signs
  // must come through the XML unchanged.
  const TitleSource sources[] = {
      {0, "/srv/titles/now playing.txt", "", "", "", "", true, true},
      {1, "", "Live from the studio – Ä ö ü 'quoted'", "", "", "", false, true},
      {2, "", "", "https://titles.example/current?station=1&x=2", "", "", false, false},
      {3, "", "", "", "", "", false, false},
      {4, "", "", "", "/srv/titles/current.xml", "%artist% - %title% (%album%)", false, true},
  };
  for (const TitleSource& wanted : sources) {
    SCOPED_TRACE(wanted.metaType);
    // Each round starts from no settings text, so a value of the previous row cannot make this one
    // pass.
    StartModules({});
    TUmxSettingsFrm& dialog = Open();
    dialog.MetadataSource().setCurrentIndex(wanted.metaType);
    dialog.MetaFile().setText(QString::fromStdString(wanted.file));
    dialog.MetadataText().setText(QString::fromStdString(wanted.text));
    dialog.MetaURL().setText(QString::fromStdString(wanted.url));
    dialog.MetaXml().setText(QString::fromStdString(wanted.xmlFile));
    dialog.XmlFormat().setText(QString::fromStdString(wanted.xmlFormat));
    dialog.UseFirstLine().setChecked(wanted.firstLine);
    dialog.IncludeStreamName().setChecked(wanted.includeStreamName);
    ClickOk();
    // accept() only hides the dialog, so its result can still be read. The test stops here on
    // failure, because without an accepted dialog the comparisons below mean nothing.
    ASSERT_EQ(dialog.result(), QDialog::Accepted);

    const auto saved = ReadBack();
    EXPECT_EQ(saved->MetaType, wanted.metaType);
    EXPECT_EQ(saved->Metafile, wanted.file);
    EXPECT_EQ(saved->MetaText, wanted.text);
    EXPECT_EQ(saved->MetaURL, wanted.url);
    EXPECT_EQ(saved->MetaXmlFile, wanted.xmlFile);
    EXPECT_EQ(saved->MetaXmlFormat, wanted.xmlFormat);
    EXPECT_EQ(saved->MetaTextFirstLine, wanted.firstLine);
    EXPECT_EQ(saved->IncludeStreamName, wanted.includeStreamName);

    // A program started on that file shows the same in the dialog.
    std::ifstream in(modules_->SettingsFile(), std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration. The whole file
    // is in memory before StartModules is called again.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    StartModules(text);
    // From here on the reference named dialog is dead, and only the new one may be used.
    TUmxSettingsFrm& again = Open();
    EXPECT_EQ(again.MetadataSource().currentIndex(), wanted.metaType);
    EXPECT_EQ(again.MetaFile().text().toStdString(), wanted.file);
    EXPECT_EQ(again.MetadataText().text().toStdString(), wanted.text);
    EXPECT_EQ(again.MetaURL().text().toStdString(), wanted.url);
    EXPECT_EQ(again.MetaXml().text().toStdString(), wanted.xmlFile);
    EXPECT_EQ(again.XmlFormat().text().toStdString(), wanted.xmlFormat);
    EXPECT_EQ(again.UseFirstLine().isChecked(), wanted.firstLine);
    EXPECT_EQ(again.IncludeStreamName().isChecked(), wanted.includeStreamName);
  }
}

TEST_F(SettingsDialogTest, EachRowShowsItsPageAndAStoredKindOutsideTheRowsOpensOnTheNearest) {
  TUmxSettingsFrm& dialog = Open();
  const std::vector<std::string> rows = {"Read from file", "Use text", "Read from URL",
                                         "Read metadata from stream (for network stream source)",
                                         "Read from XML file"};
  ASSERT_EQ(dialog.MetadataSource().count(), 5);
  // One field that lives on each row's page, in row order. Row 3 has no text field, so its check
  // box stands for the page.
  const QWidget* pageFields[5] = {&dialog.MetaFile(), &dialog.MetadataText(), &dialog.MetaURL(),
                                  &dialog.IncludeStreamName(), &dialog.XmlFormat()};
  for (int row = 0; row < 5; ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(dialog.MetadataSource().itemText(row).toStdString(), rows[static_cast<std::size_t>(row)]);
    dialog.MetadataSource().setCurrentIndex(row);
    // isAncestorOf accepts any nesting depth, so layout changes inside a page do not break the
    // test.
    EXPECT_TRUE(dialog.MetadataPages().currentWidget()->isAncestorOf(pageFields[row]));
  }
  // Pairs of stored kind and expected row: -4 is below the range and opens on 0, 9 is above it and
  // opens on 4, and 3 is in range and stays.
  for (const auto& [stored, row] : std::vector<std::pair<int, int>>{{-4, 0}, {9, 4}, {3, 3}}) {
    PelmorIni->MetaType = stored;
    EXPECT_EQ(Open().MetadataSource().currentIndex(), row) << stored;
  }
}

TEST_F(SettingsDialogTest, OptionsAreStoredOnOkAndCancelWritesNothing) {
  // Saving first makes sure there is a file to compare with, holding exactly the current settings.
  PelmorIni->Save();
  const std::string before = SettingsFileText();
  TUmxSettingsFrm& cancelled = Open();
  cancelled.AskExit().setChecked(false);
  cancelled.Taskbar().setChecked(false);
  cancelled.Autostart().setChecked(true);
  cancelled.MetadataText().setText("never stored");
  cancelled.findChild<QPushButton*>("Button2")->click();
  EXPECT_EQ(SettingsFileText(), before);
  EXPECT_FALSE(platform::os::AutostartEntryExists(AutostartEntryName()));
  // Cancel must leave the settings in memory alone too, not just the file.
  EXPECT_EQ(PelmorIni->MetaText, "");

  TUmxSettingsFrm& dialog = Open();
  // Both boxes were unticked in the cancelled dialog; being ticked again shows that nothing of it
  // was kept.
  EXPECT_TRUE(dialog.AskExit().isChecked());
  EXPECT_TRUE(dialog.Taskbar().isChecked());
  dialog.AskExit().setChecked(false);
  dialog.Taskbar().setChecked(false);
  dialog.ProduceSilence().setChecked(true);
  AnswerNextMessageBox(QMessageBox::Ok);  // the device-change notice
  // setChecked does not emit clicked, while click() does. The two clicks go from on to off and
  // back to on, so the option is stored as true and the mixer still counts as changed.
  dialog.ProduceSilence().click();
  dialog.ProduceSilence().click();
  ClickOk();
  const auto saved = ReadBack();
  EXPECT_FALSE(saved->AskOnExit);
  EXPECT_FALSE(saved->ButtonOnTaskbar);
  EXPECT_TRUE(saved->ProduceSilence);
  EXPECT_TRUE(dialog.MixerChanged);
  EXPECT_FALSE(dialog.SourceChanged);
}

TEST_F(SettingsDialogTest, AutostartWritesAndRemovesTheInstancesEntry) {
  const std::string program = QCoreApplication::applicationFilePath().toStdString();
  InstanceUID = "a1b2";
  // Another instance id of this program, and another program.
  ASSERT_TRUE(platform::os::WriteAutostartEntry("Brenvoy_old", program));
  // Its name has the same prefix but it starts a different program, so it must survive both OKs
  // below.
  ASSERT_TRUE(platform::os::WriteAutostartEntry("Brenvoy_elsewhere", "/opt/other/pelmor"));

  TUmxSettingsFrm& dialog = Open();
  // An entry for this program exists, but under another instance id, so it does not tick the box.
  EXPECT_FALSE(dialog.Autostart().isChecked());
  dialog.Autostart().setChecked(true);
  ClickOk();
  ASSERT_TRUE(fs::exists(Entry("Brenvoy_a1b2")));
  std::ifstream in(Entry("Brenvoy_a1b2"));
  std::string line, exec;
  while (std::getline(in, line))
    if (line.starts_with("Exec=")) exec = line.substr(5);
  // The path is quoted because an Exec line is split at spaces.
  EXPECT_EQ(exec, "\"" + program + "\"");
  // OK replaces the entry that starts the same program under another id; otherwise a login would
  // start it twice.
  EXPECT_FALSE(fs::exists(Entry("Brenvoy_old")));
  EXPECT_TRUE(fs::exists(Entry("Brenvoy_elsewhere")));
  EXPECT_TRUE(ReadBack()->AutoStart);

  // The entry on disk, not the stored option, checks the box.
  PelmorIni->AutoStart = false;
  TUmxSettingsFrm& again = Open();
  EXPECT_TRUE(again.Autostart().isChecked());
  again.Autostart().setChecked(false);
  ClickOk();
  EXPECT_FALSE(fs::exists(Entry("Brenvoy_a1b2")));
  EXPECT_FALSE(ReadBack()->AutoStart);
  EXPECT_TRUE(fs::exists(Entry("Brenvoy_elsewhere")));
  // InstanceUID is global and would otherwise carry over into later tests.
  InstanceUID.clear();
}

TEST_F(SettingsDialogTest, SourceDescriptionNamesKindAndDevice) {
  struct Case {
    int sourceType, devType;
    std::string id, name, url, shown;
  };
  // Source type 1 shows the URL; type 0 looks the id up among the devices of devType. The id
  // decides, not the stored name: "brenvoy_null.monitor" has no name yet shows "Monitor of Null
  // Output", while "hw:7" shows "Error!" although the name "Gone" is stored. Monitors are labelled
  // Capture, other devices Input.
  const Case cases[] = {
      {1, 1, "", "", "http://relay.example/live", "(Stream) http://relay.example/live"},
      {0, 0, "hw:1USB", "USB Audio", "", "(Input) USB Audio"},
      {0, 2, "studio", "JACK (studio)", "", "(Input) JACK (studio)"},
      {0, 1, "brenvoy_null.monitor", "", "", "(Capture) Monitor of Null Output"},
      {0, 1, ":defloopback", "", "", "(Capture) Monitor of Speakers"},
      {0, 1, "alsa_input.mic", "Microphone", "", "(Input) Microphone"},
      {0, 1, "alsa_input.line", "Unplugged line in", "", "(Input) Error!"},
      {0, 0, "hw:7", "Gone", "", "(Input) Error!"},
      {0, 2, "nowhere", "", "", "(Input) Error!"},
  };
  for (const Case& c : cases) {
    PelmorIni->SourceType = c.sourceType;
    PelmorIni->DevType = c.devType;
    PelmorIni->DevID = c.id;
    PelmorIni->DevName = c.name;
    PelmorIni->SourceURL = c.url;
    TUmxSettingsFrm& dialog = Open();
    EXPECT_EQ(dialog.GetSourceDescription(), c.shown);
    EXPECT_EQ(dialog.SourceLabel().text().toStdString(), c.shown);
    EXPECT_EQ(dialog.SourceLabel().toolTip().toStdString(), c.shown);
  }
}

TEST_F(SettingsDialogTest, SourceDialogsOkSetsTheFlagsOfWhatChanged) {
  // act runs while the source dialog is open and has to close it, or the click that opened it
  // would not return.
  struct Case {
    const char* what;
    std::function<void(TSourceWizardFrm&)> act;
    bool sourceChanged, mixerChanged;
  };
  const Case cases[] = {
      {"another device",
       [](TSourceWizardFrm& d) {
         d.CaptureDevices().setCurrentIndex(1);
         d.findChild<QPushButton*>("Button1")->click();
       },
       true, false},
      {"another rate",
       [](TSourceWizardFrm& d) {
         d.MixerFreq().setEditText("48000");
         d.findChild<QPushButton*>("Button1")->click();
       },
       true, true},
      {"OK without a change", [](TSourceWizardFrm& d) { d.findChild<QPushButton*>("Button1")->click(); }, false,
       false},
      {"Cancel after changes",
       [](TSourceWizardFrm& d) {
         // Both changes are made before reject(), so the flags staying false proves that Cancel
         // discards them.
         d.MixerFreq().setEditText("96000");
         d.NetworkButton().click();
         d.reject();
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartModules({});
    TUmxSettingsFrm& dialog = Open();
    // Registered before the click, because the click does not return until the source dialog has
    // closed.
    WhenModalShows<TSourceWizardFrm>(c.act);
    dialog.ChangeSourceButton().click();
    EXPECT_EQ(dialog.SourceChanged, c.sourceChanged);
    EXPECT_EQ(dialog.MixerChanged, c.mixerChanged);
    // Only the first case expects the other device. For the new rate the condition is true &&
    // !true, so the label stays on the speakers' monitor, as it does in the two cases without a
    // change.
    EXPECT_EQ(dialog.SourceLabel().text().toStdString(),
              c.sourceChanged && !c.mixerChanged ? "(Capture) Monitor of Null Output" : "(Capture) Monitor of Speakers");
  }
}

TEST_F(SettingsDialogTest, OkAsksTheRestartQuestionOnlyWhenNoDeviceNoticeComesFirst) {
  struct Case {
    const char* what;
    bool watchdogClicked, silenceClicked, noRestart;
    std::vector<std::string> shown;
  };
  // A mixer change brings the device notice, which takes the place of the restart question, so
  // "both" shows just the notice. With noRestart set the notice is dropped, and the same two
  // clicks lead to the restart question.
  const Case cases[] = {
      {"nothing changed", false, false, false, {}},
      {"the mixer only", false, true, false, {"Device change"}},
      {"the watchdog only", true, false, false, {"Restart required"}},
      {"both", true, true, false, {"Device change"}},
      {"both on the first run", true, true, true, {"Restart required"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TUmxSettingsFrm& dialog = Open();
    dialog.NoRestart = c.noRestart;
    int restarts = 0;
    // Stands in for the real restart and counts the calls. An empty string means success; other
    // text is shown as an error.
    dialog.PlannedRestart = [&restarts] {
      ++restarts;
      return std::string();
    };
    if (c.watchdogClicked) dialog.Watchdog().click();
    if (c.silenceClicked) dialog.ProduceSilence().click();
    std::vector<std::string> shown;
    // ClickOk blocks inside a modal box, whose own event loop still fires this timer. Each tick
    // records the title of an open box and answers it, so several boxes in a row are handled too.
    auto* timer = new QTimer(&dialog);
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [&shown] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        shown.push_back(box->windowTitle().toStdString());
        // Answers Yes where the box offers it and OK otherwise; & binds tighter than the
        // conditional operator.
        box->button(box->standardButtons() & QMessageBox::Yes ? QMessageBox::Yes : QMessageBox::Ok)->click();
      }
    });
    timer->start();
    ClickOk();
    // The handler holds a reference to the local list, so it must not fire once that list is gone.
    // The timer itself is deleted with the dialog.
    timer->stop();
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(restarts, c.shown == std::vector<std::string>{"Restart required"} ? 1 : 0);
    // The flag follows the watchdog click even in the "both" case, where the question is not
    // asked.
    EXPECT_EQ(dialog.NeedRestart2, c.watchdogClicked);
    EXPECT_EQ(ReadBack()->IsWatchdog, c.watchdogClicked);
    // The modules are not restarted between cases. A value left at true would open the next dialog
    // with the box ticked, and the click would then untick it.
    PelmorIni->IsWatchdog = false;
    PelmorIni->ProduceSilence = false;
  }
}

TEST_F(SettingsDialogTest, AFailedRestartIsShownAndTheProgramGoesOn) {
  TUmxSettingsFrm& dialog = Open();
  dialog.PlannedRestart = [] { return std::string("No such file or directory"); };
  dialog.Watchdog().click();
  std::vector<std::string> shown;
  auto* timer = new QTimer(&dialog);
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [&shown] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      // Records the text this time, since the error message itself is what has to reach the user.
      shown.push_back(box->text().toStdString());
      box->button(box->standardButtons() & QMessageBox::Yes ? QMessageBox::Yes : QMessageBox::Ok)->click();
    }
  });
  timer->start();
  ClickOk();
  // The order matters: the question is answered with Yes, the restart returns its error, and that
  // error gets a box of its own.
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "Brenvoy needs to be restarted for the settings to take effect. Restart now?",
                       "No such file or directory"}));
  // The failed restart undoes nothing: the dialog still closes as accepted and the watchdog option
  // is stored.
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_TRUE(ReadBack()->IsWatchdog);
}

TEST_F(SettingsDialogTest, ComponentsCarryTheirNamesAndTheFormTranslates) {
  // Set before Open, since the texts are checked on a newly built dialog. A dialog for the second
  // language is opened the same way.
  LangFilePath = std::string(BRENVOY_SOURCE_DIR) + "/res/Lang/De/pelmor.ini";
  TUmxSettingsFrm& german = Open();
  EXPECT_EQ(german.windowTitle().toStdString(), "Einstellungen");
  EXPECT_EQ(german.MetadataSource().itemText(0).toStdString(), "Aus Datei lesen");
  EXPECT_EQ(german.Watchdog().text().toStdString(), "Programm &neu starten, wenn es abstürzt oder hängt");
  LangFilePath = std::string(BRENVOY_SOURCE_DIR) + "/res/Lang/En/pelmor.ini";
  TUmxSettingsFrm& dialog = Open();
  // findChild compares object names letter for letter, so these strings must match the dialog
  // exactly, "chUseFirsrtLine" included. The loop goes on after a miss and reports every absent
  // name.
  for (const char* name : {"Label1", "Button4", "chProduceSilence", "cbMetadataSrc", "ed_metafile", "Button3",
                           "chUseFirsrtLine", "edMetaURL", "edMetadataText", "chIncludeStreamName", "ed_metaxml",
                           "Button5", "ed_xmlformat", "chAutostart", "chAskExit", "chTaskbar", "chWatchdog",
                           "Button6"})
    EXPECT_NE(dialog.findChild<QWidget*>(name), nullptr) << name;
  EXPECT_EQ(dialog.windowTitle().toStdString(), "Settings");
  // The default button is the one Enter presses in a dialog.
  EXPECT_TRUE(dialog.findChild<QPushButton*>("Button1")->isDefault());
}

}  // namespace
}  // namespace brenvoy::test
