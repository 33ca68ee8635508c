// The main window on the offscreen platform: the list's texts, its check
// boxes, delete and drag and drop, the column widths, and the language menu.
// No audio runs here; the window is made but never initialised unless a test
// says so.
#include <QAction>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <string>
#include <vector>

#include "core/broadcast/broadcast_main.h"
#include "core/model/jiv_settings.h"
#include "platform/forms/ini_file.h"
#include "tests/support/temp_env.h"
#include "ui/dialogs/frm_dspmanager.h"
#include "ui/lang/lang_1.h"
#include "tests/ui/main/main_window_fixture.h"

namespace brenvoy::test {
namespace {

namespace fs = std::filesystem;

// Gives each test its own application folder and program modules, and a window that is built only
// when first asked for. A test can therefore put outputs and settings in place before the window
// exists.
class MainWindowTest : public ::testing::Test {
 protected:
  // The order matters: the modules take the new folder, and InitBroadcast is handed the settings
  // object, which has to be in place by then.
  void SetUp() override {
    appFolder_ = MakeTempDir("app");
    modules_ = std::make_unique<ProgramModules>(appFolder_);
    // Stopping an output needs the engine's state, never a running stream here.
    InitBroadcast(PelmorIni.get(), nullptr, AppFolder, DataFolder, nullptr, 0);
  }
  // Takes things down in the reverse order of their making, so the window is gone before the
  // modules it was built upon.
  void TearDown() override {
    form_.reset();
    modules_.reset();
  }

  // Makes the window on the first call and returns the same one afterwards. Cell() and Select() go
  // through here too, so calling them first also creates it.
  TForm4& Form() {
    if (!form_) form_ = std::make_unique<TForm4>();
    return *form_;
  }
  // A missing row gives the text "<no row>" instead of a null dereference, so a wrong row count
  // shows up as a readable mismatch.
  std::string Cell(int row, int column) {
    QTreeWidgetItem* item = Form().EncoderList().topLevelItem(row);
    return item ? item->text(column).toStdString() : "<no row>";
  }
  // Copies the server of each output, in list order, while holding the outputs lock. Tests compare
  // the copy, so a deletion or a move shows directly as a different vector.
  std::vector<std::string> Servers() {
    TOutputsLockGuard lock;
    std::vector<std::string> servers;
    for (std::size_t i = 0; i < PelmorIni->BOutputs().Count(); ++i)
      servers.push_back(PelmorIni->BOutputs().Items(i).sServer());
    return servers;
  }
  // Only tells whether the settings file exists, not when it was written. A test that wants to
  // detect a second save has to remove the file first.
  bool Saved() const { return fs::exists(modules_->SettingsFile()); }
  void Select(int row) { Form().EncoderList().SetSelectedRow(row); }

  fs::path appFolder_;
  std::unique_ptr<ProgramModules> modules_;
  std::unique_ptr<TForm4> form_;
};

TEST_F(MainWindowTest, ListShowsNumberNameFormatAndServerAndNaBeforeInit) {
  // The rows cover the label's cases: a plain server, a format without a bit rate, a display name
  // with blanks around it, a name of blanks only, and a server with a "WMA:" prefix.
  AddOutputs({
      {true, "host:8000/live", ofMP3, 128, ""},
      {false, "[IA]:8010", ofFLAC, 320, ""},
      {true, "host:8000/named", ofOGG, 96, "  My  Stream "},
      {true, "host:8000/blank", ofOPUS, 64, "   "},
      {true, "WMA:host:8080", ofMP3, 64, ""},
  });
  TForm4& form = Form();
  form.RefreshEncoderList();
  ASSERT_EQ(form.EncoderList().topLevelItemCount(), 5);
  EXPECT_EQ(Cell(0, 1), "1. MP3 128k (host:8000/live)");
  // FLAC has no bit rate: two blanks between name and parenthesis.
  EXPECT_EQ(Cell(1, 1), "2. FLAC  ([IA]:8010)");
  // A display name is shown as stored; one of blanks only is no name.
  EXPECT_EQ(Cell(2, 1), "3.   My  Stream ");
  EXPECT_EQ(Cell(3, 1), "4. OPUS 64k (host:8000/blank)");
  // The prefix in the server decides the format shown: the output is stored as ofMP3, yet the row
  // reads WMA, and the prefix stays in the parentheses.
  EXPECT_EQ(Cell(4, 1), "5. WMA 64k (WMA:host:8080)");
  // InitDone is not set in this test, so enabled and disabled outputs alike read "n/a" and their
  // counts stay blank. Column 0 carries only the check box, never a text.
  for (int row = 0; row < 5; ++row) {
    EXPECT_EQ(Cell(row, 0), "");
    EXPECT_EQ(Cell(row, 2), "n/a") << "row " << row;
    EXPECT_EQ(Cell(row, 3), "");
    EXPECT_EQ(Cell(row, 4), "");
  }
  EXPECT_EQ(form.EncoderList().topLevelItem(0)->checkState(0), Qt::Checked);
  EXPECT_EQ(form.EncoderList().topLevelItem(1)->checkState(0), Qt::Unchecked);
  // The rebuild set the check boxes: that saved nothing.
  EXPECT_FALSE(Saved());
}

TEST_F(MainWindowTest, StatusColumnsFollowTheOutputsOnceInitialised) {
  AddOutputs({{true, "host:8000/a", ofMP3, 128, ""}, {false, "host:8000/b", ofMP3, 128, ""}});
  {
    // The counts are written straight into the first output, since no server is there to report
    // them. The second output keeps its zeros.
    TOutputsLockGuard lock;
    PelmorIni->BOutputs().Items(0).Listeners(3);
    PelmorIni->BOutputs().Items(0).PeakListeners(7);
  }
  TForm4& form = Form();
  form.ApplyLanguage();
  // Set by hand in place of a real start; from here on the status columns show the outputs' state
  // instead of "n/a".
  InitDone = true;
  form.RefreshEncoderList();
  EXPECT_EQ(Cell(0, 2), "connecting");  // enabled, no feed thread yet
  EXPECT_EQ(Cell(1, 2), "off");
  EXPECT_EQ(Cell(0, 3), "3");
  EXPECT_EQ(Cell(0, 4), "7");
  EXPECT_EQ(Cell(1, 3), "0");
  // The status window's refresh, run by the list's rebuild after the list's
  // own, stores the sum of the outputs' counts as the total; the next status
  // tick shows it.
  form.RefreshStatus();
  // The total adds up current listeners, 3 + 0 = 3; the peak of 7 has no part in it.
  EXPECT_EQ(form.TotalListenersLabel().text().toStdString(), "Total listeners: 3");
  // A language switch keeps the count after the caption.
  form.ApplyLanguage();
  EXPECT_EQ(form.TotalListenersLabel().text().toStdString(), "Total listeners: 3");
}

TEST_F(MainWindowTest, CheckBoxStopsAndSavesOnlyARealChange) {
  AddOutputs({{true, "127.0.0.1:9/a", ofMP3, 128, ""}, {false, "127.0.0.1:9/b", ofMP3, 128, ""}});
  TForm4& form = Form();
  form.RefreshEncoderList();
  // The same state as stored: nothing happens.
  form.lvEncodersChange(0, true);
  form.lvEncodersChange(1, false);
  EXPECT_FALSE(Saved());
  // The user unchecks output 1 through its check box: stopped and saved.
  UserTogglesRow(form.EncoderList(), 0);
  {
    TOutputsLockGuard lock;
    EXPECT_FALSE(PelmorIni->BOutputs().Items(0).bEnabled());
    // A zero handle means that no encoder belongs to the output any more.
    EXPECT_EQ(PelmorIni->BOutputs().Items(0).hEncoder, 0u);
  }
  ASSERT_TRUE(Saved());
  // Removed so that the next Saved() reports a new write and not the one just checked.
  fs::remove(modules_->SettingsFile());
  // A rebuild sets every check box again: ignored.
  form.RefreshEncoderList();
  EXPECT_FALSE(Saved());
  // A row beyond the outputs changes nothing.
  form.lvEncodersChange(5, true);
  EXPECT_FALSE(Saved());
}

TEST_F(MainWindowTest, DeleteAsksAndNeedsASelectedRow) {
  AddOutputs({{false, "a:1/x", ofMP3, 128, ""}, {false, "b:1/x", ofMP3, 128, ""}, {false, "c:1/x", ofMP3, 128, ""}});
  TForm4& form = Form();
  form.RefreshEncoderList();
  // Row -1 clears the selection.
  form.EncoderList().SetSelectedRow(-1);
  form.BitBtn3Click();  // no selection: no question, nothing deleted
  EXPECT_EQ(Servers().size(), 3u);

  Select(1);
  // The answer is arranged before the click, because the question is asked inside BitBtn3Click and
  // the checks below run only once it has returned.
  AnswerNextMessageBox(QMessageBox::No);
  form.BitBtn3Click();
  EXPECT_EQ(Servers().size(), 3u);
  EXPECT_FALSE(Saved());

  Select(1);
  std::string question;
  AnswerNextMessageBox(QMessageBox::Yes, &question);
  form.BitBtn3Click();
  EXPECT_EQ(question, "Are you sure you want to delete the selected encoder?");
  EXPECT_EQ(Servers(), (std::vector<std::string>{"a:1/x", "c:1/x"}));
  // The rows are numbered afresh after a deletion: the third output moves up to row 1 and its
  // label now begins with "2.".
  EXPECT_EQ(Cell(1, 1), "2. MP3 128k (c:1/x)");
  EXPECT_TRUE(Saved());
}

TEST_F(MainWindowTest, AddOpensTheEditorWithTheProgramsPresetsAndEditOpensTheSelectedOutput) {
  TForm4& form = Form();
  form.RefreshEncoderList();
  auto* add = form.findChild<QPushButton*>("BitBtn1");
  auto* edit = form.findChild<QPushButton*>("BitBtn2");
  ASSERT_TRUE(add && edit);
  EXPECT_EQ(add->toolTip().toStdString(), "Add");
  EXPECT_EQ(edit->toolTip().toStdString(), "Edit");

  // Cancel adds nothing and saves nothing.
  WhenEditorOpens([](TEncoderEditFrm& editor) { editor.Button2->click(); });
  add->click();
  EXPECT_TRUE(Servers().empty());
  EXPECT_FALSE(Saved());

  // Filled in while the editor is open and checked after the click has returned. It stays false if
  // the editor never opens, so that fails the test too.
  bool presets = false;
  WhenEditorOpens([&](TEncoderEditFrm& editor) {
    // Idx is -1 for an output being added; when editing it holds the row, as the double-click
    // below shows. The override box is checked although hidden, and its value still reaches the
    // new output.
    presets = editor.Idx == -1 && editor.LangFileSect == "Encoder" && editor.ed_title->text() == "Brenvoy Stream" &&
              editor.ed_url->text() == "http://www.example.com" && editor.ed_genre->text() == "Other" &&
              editor.chOverrideInfo->isChecked() && editor.chOverrideInfo->isHidden() &&
              editor.chCustomTitleFormat->isHidden();
    editor.ed_server->setText("127.0.0.1:8000/added");
    editor.Button1->click();
  });
  add->click();
  EXPECT_TRUE(presets);
  EXPECT_EQ(Servers(), (std::vector<std::string>{"127.0.0.1:8000/added"}));
  EXPECT_EQ(Cell(0, 1), "1. MP3 128k (127.0.0.1:8000/added)");
  EXPECT_TRUE(Saved());
  {
    TOutputsLockGuard lock;
    EXPECT_TRUE(PelmorIni->BOutputs().Items(0).OverrideInfo());
    EXPECT_EQ(PelmorIni->BOutputs().Items(0).sStreamTitle(), "Brenvoy Stream");
  }

  // Edit without a selection opens nothing.
  fs::remove(modules_->SettingsFile());
  form.EncoderList().SetSelectedRow(-1);
  edit->click();
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

  // A double-click on a row edits it.
  Select(0);
  // Starts at -2, which is neither the -1 of an added output nor a row, so an editor that never
  // opens cannot pass for one that did.
  int shownIndex = -2;
  WhenEditorOpens([&](TEncoderEditFrm& editor) {
    shownIndex = editor.Idx;
    EXPECT_EQ(editor.ed_server->text().toStdString(), "127.0.0.1:8000/added");
    editor.cb_Bitrate->setCurrentIndex(editor.cb_Bitrate->findText("192"));
    editor.Button1->click();
  });
  // The signal is emitted directly, so the test needs no mouse positions. Its handler runs the
  // editor, and the new label can be read on the next lines.
  emit form.EncoderList().itemDoubleClicked(form.EncoderList().topLevelItem(0), 1);
  EXPECT_EQ(shownIndex, 0);
  EXPECT_EQ(Cell(0, 1), "1. MP3 192k (127.0.0.1:8000/added)");
  EXPECT_TRUE(Saved());
}

TEST_F(MainWindowTest, DropMovesTheSelectedOutputAndOutsideAnyRowDoesNothing) {
  AddOutputs({{false, "a:1/x", ofMP3, 128, ""}, {false, "b:1/x", ofMP3, 128, ""}, {false, "c:1/x", ofMP3, 128, ""}});
  TForm4& form = Form();
  form.RefreshEncoderList();
  form.lvEncodersDragDrop(0, -1);  // dropped below the last row
  form.lvEncodersDragDrop(-1, 1);  // nothing selected
  EXPECT_EQ(Servers(), (std::vector<std::string>{"a:1/x", "b:1/x", "c:1/x"}));
  // The first row is dropped on the third: "a" takes index 2, while "b" and "c" each move up by
  // one.
  form.lvEncodersDragDrop(0, 2);
  EXPECT_EQ(Servers(), (std::vector<std::string>{"b:1/x", "c:1/x", "a:1/x"}));
  EXPECT_EQ(Cell(2, 1), "3. MP3 128k (a:1/x)");
  // The selection follows the moved output to its new row instead of staying at index 0.
  EXPECT_EQ(form.EncoderList().SelectedRow(), 2);
  // Reordering is not saved by itself.
  EXPECT_FALSE(Saved());
}

TEST_F(MainWindowTest, ColumnWidthsSkipMinusOneAndIgnoreEntriesBeyondTheFifth) {
  TForm4& form = Form();
  auto& list = form.EncoderList();
  // Taken before the widths are applied, as the -1 entry has to leave this column exactly as it
  // was.
  const int statusWidth = list.columnWidth(2);
  // Entries go to columns by position: 44 to column 0, 200 to 1, 61 to 3 and 72 to 4. The -1 skips
  // column 2, and 999 and 5 have no column to go to.
  form.ApplyColumnWidths({44, 200, -1, 61, 72, 999, 5});
  EXPECT_EQ(list.columnWidth(0), 44);
  EXPECT_EQ(list.columnWidth(2), statusWidth);
  EXPECT_EQ(list.columnWidth(3), 61);
  EXPECT_EQ(list.columnWidth(4), 72);
  EXPECT_EQ(list.columnCount(), 5);
  form.SaveColumnWidths();
  // What is saved is the real width of each of the five columns, so the skipped one is written
  // with its present width and not as -1. Column 1 is read back from the list instead of being
  // taken as 200.
  EXPECT_EQ(PelmorIni->ColWidths, "44," + std::to_string(list.columnWidth(1)) + "," + std::to_string(statusWidth) +
                                      ",61,72");
}

// Adds small language folders under the application folder's "Lang", so that the menu and the
// translated texts can be tested with chosen file contents.
class LanguageMenuTest : public MainWindowTest {
 protected:
  // A null name writes no "name" file, whereas an empty string writes an empty one; the menu test
  // needs both. An empty ini text writes no "pelmor.ini". The files are binary so that line ends
  // and byte order marks arrive unchanged.
  void MakeLanguage(const std::string& folder, const char* name, const std::string& ini = {}) {
    const fs::path dir = appFolder_ / "Lang" / folder;
    fs::create_directories(dir);
    if (name) std::ofstream(dir / "name", std::ios::binary) << name;
    if (!ini.empty()) std::ofstream(dir / "pelmor.ini", std::ios::binary) << ini;
  }
  // Gives the menu's texts in order with "*" after a checked item, so one comparison covers order,
  // wording and check marks.
  std::vector<std::string> Items(QMenu& menu) {
    std::vector<std::string> items;
    for (QAction* a : menu.actions()) items.push_back(a->text().toStdString() + (a->isChecked() ? "*" : ""));
    return items;
  }
};

TEST_F(LanguageMenuTest, FoldersWithANameFileGetARadioItemCheckedByLangDir) {
  // Only the first line becomes the menu text, without its carriage return.
  MakeLanguage("de", "Deutsch\r\nzweite Zeile\r\n");
  // The leading UTF-8 byte order mark must not appear in the menu text. The literal is split
  // because "E" would otherwise be read as part of the hex escape.
  MakeLanguage("en", "\xEF\xBB\xBF" "English\n");
  MakeLanguage("fra", "Fran\xC3\xA7" "ais");
  MakeLanguage("xx", nullptr);  // no "name" file
  MakeLanguage("yy", "");       // an empty one
  // Upper case on purpose: the folder is "de", and its item must be checked all the same.
  PelmorIni->LangDir = "DE";
  QMenu menu;
  Form().BuildLanguageMenu(menu);
  EXPECT_EQ(Items(menu), (std::vector<std::string>{"Deutsch*", "English", "Fran\xC3\xA7" "ais"}));
}

TEST_F(LanguageMenuTest, ChoosingAFolderWithALongerNameKeepsItsFirstTwoCharacters) {
  MakeLanguage("en", "English");
  MakeLanguage("fra", "Francais");
  PelmorIni->LangDir = "en";
  TForm4& form = Form();
  QMenu menu;
  form.BuildLanguageMenu(menu);
  // An assertion that ends the test, since the second action is used right below.
  ASSERT_EQ(menu.actions().size(), 2);
  QAction& french = *menu.actions()[1];
  form.Language1Click(french);
  EXPECT_EQ(PelmorIni->LangDir, "fr");
  EXPECT_EQ(LangFilePath, AppFolder + "Lang/fr/pelmor.ini");
  // The clicked item is checked in the open menu although the stored "fr" differs from its folder
  // "fra".
  EXPECT_EQ(Items(menu), (std::vector<std::string>{"English", "Francais*"}));
  // At the next start "fr" names no folder: nothing is checked.
  QMenu next;
  form.BuildLanguageMenu(next);
  EXPECT_EQ(Items(next), (std::vector<std::string>{"English", "Francais"}));
}

TEST_F(LanguageMenuTest, ColumnTitlesComeFromEncColumnsAndMissingKeysKeepTheirTitle) {
  // "c3" is left out on purpose, so the fourth column has to keep "Listeners" while its neighbours
  // are translated.
  MakeLanguage("de", "Deutsch",
               "[EncColumns]\r\nc0=An\r\nc1=Kodierer\r\nc2=Zustand\r\nc4=H\xC3\xB6" "chstzahl\r\n");
  PelmorIni->LangDir = "de";
  LangFilePath = AppFolder + "Lang/de/pelmor.ini";
  TForm4& form = Form();
  form.ApplyLanguage();
  QTreeWidgetItem* header = form.EncoderList().headerItem();
  std::vector<std::string> titles;
  for (int k = 0; k < 5; ++k) titles.push_back(header->text(k).toStdString());
  EXPECT_EQ(titles, (std::vector<std::string>{"An", "Kodierer", "Zustand", "Listeners", "H\xC3\xB6" "chstzahl"}));
}

// Every component of the main window that shows a caption, by name, with
// the accelerator marks taken out.
std::map<std::string, std::string> Captions(TForm4& form) {
  std::map<std::string, std::string> captions;
  // Objects without a name are passed over, because the name is the key of the map and also the
  // key looked up in the language file.
  auto add = [&](const QObject& object) {
    if (object.objectName().isEmpty()) return;
    // A picture button has no caption, only its hint.
    if (auto text = GetTextProp(object, kCaptionProp); text && !text->empty()) {
      captions[object.objectName().toStdString()] = QString::fromStdString(*text).remove('&').toStdString();
    }
  };
  // The form is added separately, since findChildren returns only its descendants.
  add(form);
  for (const QObject* child : form.findChildren<QObject*>()) add(*child);
  return captions;
}

TEST_F(LanguageMenuTest, SwitchingToTheShippedGermanChangesEveryCaptionOfTheWindowAndItsMenus) {
  // Works on a copy of the real language files, so a caption missing from the shipped German file
  // fails here.
  fs::copy(fs::path(BRENVOY_SOURCE_DIR) / "res" / "Lang", appFolder_ / "Lang", fs::copy_options::recursive);
  PelmorIni->LangDir = "En";
  LangFilePath = AppFolder + "Lang/En/pelmor.ini";
  TForm4& form = Form();
  form.BuildLanguageMenu(form.LanguageMenu());
  form.ApplyLanguage();
  // Taken before the switch as the reference against which changed captions are counted.
  const auto english = Captions(form);

  QAction* german = nullptr;
  for (QAction* item : form.LanguageMenu().actions())
    if (item->text() == "Deutsch") german = item;
  ASSERT_NE(german, nullptr);
  form.Language1Click(*german);
  const auto translated = Captions(form);

  // The file is read independently of the window, to give the expected text for each component.
  const auto de = platform::forms::IniFile::Load(AppFolder + "Lang/De/pelmor.ini");
  ASSERT_TRUE(de.has_value());
  std::size_t changed = 0;
  for (const auto& [name, text] : translated) {
    // The window's own title is stored under "@", the other captions under their component's name.
    const std::string key = name == "Form4" ? "@" : name;
    const auto value = de->Value("Main", key);
    ASSERT_TRUE(value.has_value()) << name << " (\"" << text << "\") has no German text";
    if (name == "Form4") {
      EXPECT_EQ(text.substr(0, value->size() + 2), *value + " (") << "the title keeps its version";
    } else {
      EXPECT_EQ(text, *value) << name;
    }
    // The count may fall short by three captions that read the same in both languages: with 15
    // captions, at least 12 must differ.
    if (english.at(name) != text) ++changed;
  }
  // Everything but the product name itself reads differently in German.
  EXPECT_GE(changed, translated.size() - 3);
  // A lower bound, so the loop above cannot pass merely because few captions were found.
  EXPECT_GE(translated.size(), 15u);
  EXPECT_EQ(form.EncoderList().headerItem()->text(3).toStdString(), "H\xC3\xB6rer");
  EXPECT_EQ(TotalListenersCaption, "H\xC3\xB6rer gesamt:");
  EXPECT_EQ(form.findChild<QWidget*>("BitBtn3")->toolTip().toStdString(), "L\xC3\xB6schen");
  EXPECT_TRUE(german->isChecked());
}

TEST_F(MainWindowTest, TrayModeWithoutASystemTrayKeepsTheTaskbarButton) {
  // The test means something only where no tray exists, so it stops here otherwise.
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "the offscreen platform has no tray";
  PelmorIni->ButtonOnTaskbar = false;
  TForm4& form = Form();
  form.show();
  form.ApplyTrayMode();
  // Qt::Tool is the flag that would take the window off the taskbar. Without a tray icon the user
  // would then have no way back to it.
  EXPECT_FALSE(form.windowFlags().testFlag(Qt::Tool)) << "the window lost its taskbar button";
  // Qt hides a window when its flags are changed, so being visible is checked on its own.
  EXPECT_TRUE(form.isVisible());
  auto* tray = form.findChild<QSystemTrayIcon*>("TrayIcon1");
  ASSERT_NE(tray, nullptr);
  EXPECT_FALSE(tray->isVisible());
}

TEST_F(MainWindowTest, FatalExceptionClassesAreLoggedAndLeftToTheCrashReporter) {
  TForm4& form = Form();
  // Passed through both calls: the division by zero leaves it true, and the access violation has
  // to clear it.
  bool handled = true;
  form.MadExException("EDivByZero", "Division by zero", handled);
  EXPECT_TRUE(handled);
  form.MadExException("EAccessViolation", "Access violation at address 0", handled);
  EXPECT_FALSE(handled);
}

}  // namespace
}  // namespace brenvoy::test

namespace brenvoy::test {
namespace {

TEST_F(MainWindowTest, TheDSPButtonShowsTheDSPWindowModallyThenSavesBothSettingsFiles) {
  TDSPManagerFrm dsp(&Form());
  Form().SetDSPWindow(&dsp);
  auto* button = Form().findChild<QPushButton*>("Button2");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), "DSP");
  const fs::path system = fs::path(DataFolder) / "system.ini";
  ASSERT_FALSE(Saved());
  ASSERT_FALSE(fs::exists(system));
  bool wasModal = false;
  // The click below returns only after the modal window has closed, so the closing must come from
  // a timer running inside that window's event loop. It polls every 10 ms until the DSP window is
  // the active modal one.
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [&, timer] {
    if (QApplication::activeModalWidget() != &dsp) return;
    wasModal = true;
    EXPECT_FALSE(Saved());  // nothing written while the window is open
    // Stopped before the window is closed so it cannot fire again, and deleted later because this
    // code runs in the timer's own signal.
    timer->stop();
    timer->deleteLater();
    dsp.Button1Click();
  });
  timer->start();
  button->click();
  EXPECT_TRUE(wasModal);
  EXPECT_TRUE(Saved());
  EXPECT_TRUE(fs::exists(system));
  // The main window lives until TearDown, but the DSP window is a local that ends with this test,
  // so the pointer to it is cleared first.
  Form().SetDSPWindow(nullptr);
}

}  // namespace
}  // namespace brenvoy::test
