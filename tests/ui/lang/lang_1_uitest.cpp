/*
 * Checks how a window's texts are replaced from a language file: each test builds widgets, applies
 * a small file written to a temporary folder or one of the shipped files, and reads the texts back
 * from the widgets. A value reaches a widget through its object name, looked up in the window's
 * section, or through its current English text, looked up in TranslationStrings. The tests of the
 * shipped files use a main window built here, whose names and texts must agree with the two tables
 * in front of it. The path of the language file is global state, which the one test that changes
 * it puts back.
 */
#include "ui/lang/lang_1.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QDialog>
#include <QDockWidget>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/model/jiv_settings.h"
#include "platform/forms/ini_file.h"
#include "platform/os/ascii.h"
#include "tests/support/temp_env.h"

namespace {

using platform::forms::IniFile;

// The main window's component names with their English texts.
struct DesignText {
  // Also the widget's key in the language file, where case is ignored.
  std::string name;     // objectName
  std::string english;  // its caption (or tool tip) as designed
};

// Built on the first call and shared from then on. The names must be exactly the keys of the
// shipped [Main] section apart from "@", because the German test compares the two sets. The texts
// must match the built window to the last character, including the space at the end of Label1.
const std::vector<DesignText>& MainWindowCaptions() {
  static const std::vector<DesignText> captions = {
      {"GroupBox1", "Encoders:"},
      {"Label3", "Total listeners:"},
      {"btnStats", "Status"},
      {"Button1", "View Log"},
      {"Button2", "DSP"},
      {"Label1", "An error occured. "},
      {"Label2", "View log."},
      {"sConfirm", "Are you sure you want to exit? The broadcasting will be interrupted."},
      {"Exit2", "Exit"},
      {"Brenvoy1", "Brenvoy"},
      {"Settings1", "Settings..."},
      {"EventLog1", "Event Log..."},
      {"btCustomEncoders", "Custom encoders..."},
      {"OpenSettingsfolder1", "Open Settings folder"},
      {"Settingsbackup1", "Settings backup"},
      {"Backup1", "Backup..."},
      {"Restore1", "Restore..."},
      {"Style1", "Style"},
      {"Language1", "Language"},
      {"miAccessibility", "Accessibility (Screen Reader)"},
      {"Exit1", "Exit"},
      {"Help1", "Help"},
      {"Contents1", "Contents"},
      {"About1", "About..."},
  };
  return captions;
}

// Kept apart from the captions because these buttons have only a tool tip. Their keys are in the
// section Main.Hints and are applied to the property "toolTip".
const std::vector<DesignText>& MainWindowHints() {
  static const std::vector<DesignText> hints = {{"BitBtn1", "Add"}, {"BitBtn2", "Edit"}, {"BitBtn3", "Delete"}};
  return hints;
}

namespace {

// Returns the pointer it was given with its own type, so a widget can be created, named and put
// into a layout in one expression. Ownership stays with the Qt parent.
template <typename W>
W* Named(W* widget, const char* name) {
  widget->setObjectName(name);
  return widget;
}

// The menu owns the action; the pointer is returned for callers that set more on it, such as
// making it checkable.
QAction* AddItem(QMenu& menu, const char* name, const char* text) {
  return Named(menu.addAction(text), name);
}

}  // namespace

// Only the window is owned by the returned pointer; all other objects go with it through their Qt
// parents. Apart from the hint buttons, the texts are written out here a second time, so a change
// has to be made in the table as well.
std::unique_ptr<QMainWindow> BuildMainWindowOfNames() {
  auto form = std::make_unique<QMainWindow>();
  form->setObjectName("Form4");
  form->setWindowTitle("Brenvoy");
  auto* central = new QWidget(form.get());
  form->setCentralWidget(central);
  auto* layout = new QVBoxLayout(central);

  auto* group = Named(new QGroupBox("Encoders:", central), "GroupBox1");
  layout->addWidget(group);
  auto* groupLayout = new QVBoxLayout(group);
  // The list has a name but no caption of its own. Its column titles have their own section,
  // EncColumns, with the keys c0 to c4.
  auto* list = Named(new QTreeWidget(group), "lvEncoders");
  list->setHeaderLabels({"On", "Encoder", "Status", "Listeners", "Max Listeners"});
  groupLayout->addWidget(list);
  // Made from the table, so these names and tool tips can't drift away from what the tests expect.
  for (const DesignText& hint : MainWindowHints()) {
    auto* button = Named(new QToolButton(group), hint.name.c_str());
    button->setToolTip(QString::fromStdString(hint.english));
    groupLayout->addWidget(button);
  }
  groupLayout->addWidget(Named(new QLabel("Total listeners:", group), "Label3"));
  layout->addWidget(Named(new QWidget(central), "WoxLevelGraph21"));
  layout->addWidget(Named(new QPushButton("Status", central), "btnStats"));
  layout->addWidget(Named(new QPushButton("View Log", central), "Button1"));
  layout->addWidget(Named(new QPushButton("DSP", central), "Button2"));
  // A plain QFrame that is not passed to MarkAsFrame(), so its two labels count as the window's
  // own and are translated even when frames are left out.
  auto* errorPanel = Named(new QFrame(central), "pnError");
  auto* errorLayout = new QVBoxLayout(errorPanel);
  errorLayout->addWidget(Named(new QLabel("An error occured. ", errorPanel), "Label1"));
  errorLayout->addWidget(Named(new QLabel("View log.", errorPanel), "Label2"));
  layout->addWidget(errorPanel);
  auto* confirm = Named(new QLabel("Are you sure you want to exit? The broadcasting will be interrupted.", central),
                        "sConfirm");
  // The label only carries a text and is in no layout. Hidden children are still found by a search
  // through the window, so it is translated like the others.
  confirm->hide();

  // The name is given to the menu, not to the action that the menu bar shows for it, so the
  // translation has to reach that action through the menu's title.
  QMenu* main = Named(form->menuBar()->addMenu("Brenvoy"), "Brenvoy1");
  AddItem(*main, "Settings1", "Settings...");
  AddItem(*main, "EventLog1", "Event Log...");
  AddItem(*main, "btCustomEncoders", "Custom encoders...");
  main->addSeparator();
  AddItem(*main, "OpenSettingsfolder1", "Open Settings folder");
  QMenu* backup = Named(main->addMenu("Settings backup"), "Settingsbackup1");
  AddItem(*backup, "Backup1", "Backup...");
  AddItem(*backup, "Restore1", "Restore...");
  main->addSeparator();
  // This submenu and the next stay empty; only their captions matter to the tests.
  Named(main->addMenu("Style"), "Style1");
  Named(main->addMenu("Language"), "Language1");
  main->addSeparator();
  AddItem(*main, "miAccessibility", "Accessibility (Screen Reader)")->setCheckable(true);
  main->addSeparator();
  AddItem(*main, "Exit1", "Exit");
  QMenu* help = Named(form->menuBar()->addMenu("Help"), "Help1");
  AddItem(*help, "Contents1", "Contents");
  help->addSeparator();
  AddItem(*help, "About1", "About...");

  // Not part of the menu bar, but a child of the window, so its entry is found too. That entry
  // reads "Exit" like the one in the main menu and needs a name of its own, Exit2.
  auto* tray = Named(new QMenu(form.get()), "TrayMenu");
  AddItem(*tray, "Exit2", "Exit");
  return form;
}


// ---------------------------------------------------------------------------

std::string WriteLangFile(const std::string& text) {
  // Binary mode writes the bytes as given. The stream is a temporary that closes at the end of the
  // statement, so the text is on disk before the path is returned.
  const auto file = brenvoy::test::MakeTempDir("lang") / "pelmor.ini";
  std::ofstream(file, std::ios::binary) << text;
  return file.string();
}

// Gives UTF-8, which is what the literals with umlauts are compared with.
std::string Text(const QString& text) { return text.toStdString(); }

template <typename T = QObject>
T* Find(QObject& form, const std::string& name) {
  // Searches all descendants, but not the form itself. The first object with the name decides: if
  // it isn't a T the result is null, even if a later one would fit. Most callers use the result
  // without a check, so the name has to exist.
  for (QObject* object : form.findChildren<QObject*>())
    if (platform::os::EqualsNoCase(object->objectName().toStdString(), name)) return qobject_cast<T*>(object);
  return nullptr;
}

// Points into the source tree, not at the copy the build puts beside the program.
std::filesystem::path ShippedLangFile(const std::string& dir) {
  return std::filesystem::path(BRENVOY_SOURCE_DIR) / "res" / "Lang" / dir / "pelmor.ini";
}

IniFile ReadShipped(const std::string& dir) {
  auto ini = IniFile::Load(ShippedLangFile(dir).string(), IniFile::Quotes::Keep);
  // A file that can't be read fails the test here, and an empty one is returned so that the
  // remaining checks still run instead of failing on a missing value.
  EXPECT_TRUE(ini.has_value()) << ShippedLangFile(dir);
  return ini.value_or(IniFile{});
}

// Lower case makes the comparison of two files independent of how each writes its keys; keys that
// differ only in case become one.
std::set<std::string> KeysOf(const IniFile& ini, const std::string& section) {
  std::set<std::string> keys;
  for (const auto& entry : ini.SectionEntries(section)) keys.insert(platform::os::ToLower(entry.first));
  return keys;
}

// ---------------------------------------------------------------------------
// Values of a window's section

// A section value in single quotes loses them and a doubled quote inside
// stands for one; any other value is taken as written; "@" keeps every quote.
TEST(TranslateForm, SectionValuesLoseTheirQuotesButTheTitleKeepsThem) {
  // `caption` is what the label must show; the title must show `written` itself.
  struct Case {
    const char* written;
    const char* caption;
  };
  // In "'a''''b'" the outer quotes go and the four inner ones are two pairs, which leaves "a''b".
  // A quote on one side only does not count as quoting, so nothing is removed there.
  const Case cases[] = {
      {"'It''s on'", "It's on"},
      {"'Padded '", "Padded "},
      {"Plain", "Plain"},
      {"Don''t", "Don''t"},          // not in quotes: as written
      {"'Leading only", "'Leading only"},
      {"Trailing only'", "Trailing only'"},
      {"''", ""},
      {"'a''''b'", "a''b"},
      {"'Über Brenvoy'", "Über Brenvoy"},
  };
  for (const Case& c : cases) {
    QWidget form;
    auto* label = new QLabel("English", &form);
    label->setObjectName("Label1");
    // The same value is written for the title and for the label, so each case shows both rules
    // side by side. For "''" the label becomes empty while the title reads "''".
    const std::string file = WriteLangFile(std::string("[Win]\n@=") + c.written + "\nLabel1=" + c.written + "\n");
    TranslateForm(form, file, "Win", false, kCaptionProp);
    EXPECT_EQ(Text(label->text()), c.caption) << c.written;
    EXPECT_EQ(Text(form.windowTitle()), c.written) << "the title is taken as written";
  }
}

// Keys name components with case ignored; a key without a component, or for
// a component without a caption, changes nothing; a repeated key reads its
// first value; other sections are not read; "@" of a frame that is not a
// window is no title.
TEST(TranslateForm, KeysNameComponentsWithoutCaseAndUnknownKeysAreIgnored) {
  QWidget form;
  form.setWindowTitle("Window");
  auto* layout = new QVBoxLayout(&form);
  auto* edit = new QLineEdit("typed", &form);
  edit->setObjectName("Edit1");
  auto* button = new QPushButton("Start", &form);
  button->setObjectName("btnStart");
  auto* label = new QLabel("Name:", &form);
  label->setObjectName("lblName");
  layout->addWidget(edit);
  layout->addWidget(button);
  layout->addWidget(label);
  const std::string file = WriteLangFile(
      "[Other]\nbtnStart=Wrong section\n"
      "[Win]\n"
      "NoSuchControl=Ignored\n"
      "BTNSTART=Starten\n"
      "Edit1=Not a caption\n"
      "lblname=Name (first):\n"
      "LBLNAME=Name (second):\n");
  // The section is asked for as "win" but written as "[Win]", so its case is ignored as well.
  TranslateForm(form, file, "win", false, kCaptionProp);
  EXPECT_EQ(Text(button->text()), "Starten");
  EXPECT_EQ(Text(label->text()), "Name (first):");
  // A line edit also has a text, but that is the user's input and not a caption, so it must
  // survive a key with its name.
  EXPECT_EQ(Text(edit->text()), "typed");
  // The section has no "@", and without one the title is left alone.
  EXPECT_EQ(Text(form.windowTitle()), "Window");

  // Having a parent is what keeps the frame from being a window. It is the root of the translation
  // here, so its button is translated while its "@" has no effect.
  QWidget parent;
  auto* frame = new QFrame(&parent);
  auto* frameButton = new QPushButton("Start", frame);
  frameButton->setObjectName("btnStart");
  TranslateForm(*frame, WriteLangFile("[Page]\n@=Title\nbtnStart=Starten\n"), "Page", false, kCaptionProp);
  EXPECT_EQ(Text(frameButton->text()), "Starten");
  EXPECT_TRUE(frame->windowTitle().isEmpty());
}

// "Caption" is the visible label of each kind of component.
TEST(TranslateForm, CaptionIsTheLabelOfEveryKindOfComponent) {
  // A main window is needed because the menu bar and the dock are among the kinds tested.
  QMainWindow form;
  auto* central = new QWidget(&form);
  form.setCentralWidget(central);
  auto* layout = new QVBoxLayout(central);
  auto add = [&](QWidget* widget, const char* name) {
    widget->setObjectName(name);
    layout->addWidget(widget);
  };
  add(new QPushButton("push", central), "Push1");
  add(new QCheckBox("check", central), "Check1");
  add(new QRadioButton("radio", central), "Radio1");
  auto* tool = new QToolButton(central);
  tool->setText("tool");
  add(tool, "Tool1");
  add(new QLabel("label", central), "Label1");
  add(new QGroupBox("group", central), "Group1");
  auto* tabs = new QTabWidget(central);
  add(tabs, "Pages1");
  // Created without a parent, as addTab() takes the page over. The tab's label is found through
  // the name of the page, not that of the tab widget.
  auto* page = new QWidget;
  page->setObjectName("Page1");
  // The unnamed page in front puts Page1 at index 1, so a translation that always wrote to the
  // first tab would be noticed.
  tabs->addTab(new QWidget, "first");
  tabs->addTab(page, "page");
  QMenu* menu = form.menuBar()->addMenu("menu");
  menu->setObjectName("Menu1");
  QAction* action = menu->addAction("action");
  action->setObjectName("Action1");
  auto* dock = new QDockWidget("dock", &form);
  dock->setObjectName("Dock1");
  form.addDockWidget(Qt::LeftDockWidgetArea, dock);

  const std::string file = WriteLangFile(
      "[Win]\nPush1=Drücken\nCheck1=Prüfen\nRadio1=Funk\nTool1=Werkzeug\nLabel1=Beschriftung\n"
      "Group1=Gruppe\nPage1=Seite\nMenu1=Menü\nAction1=Aktion\nDock1=Andockfenster\nPages1=No caption\n");
  TranslateForm(form, file, "Win", false, kCaptionProp);
  EXPECT_EQ(Text(Find<QPushButton>(form, "Push1")->text()), "Drücken");
  EXPECT_EQ(Text(Find<QCheckBox>(form, "Check1")->text()), "Prüfen");
  EXPECT_EQ(Text(Find<QRadioButton>(form, "Radio1")->text()), "Funk");
  EXPECT_EQ(Text(tool->text()), "Werkzeug");
  EXPECT_EQ(Text(Find<QLabel>(form, "Label1")->text()), "Beschriftung");
  EXPECT_EQ(Text(Find<QGroupBox>(form, "Group1")->title()), "Gruppe");
  EXPECT_EQ(Text(tabs->tabText(1)), "Seite");
  EXPECT_EQ(Text(tabs->tabText(0)), "first");
  EXPECT_EQ(Text(menu->title()), "Menü");
  EXPECT_EQ(Text(menu->menuAction()->text()), "Menü") << "the menu bar shows the menu's action";
  EXPECT_EQ(Text(action->text()), "Aktion");
  EXPECT_EQ(Text(dock->windowTitle()), "Andockfenster");

  // Any other property name is a string property of that name.
  tool->setToolTip("hint");
  // Works on the widgets the first call has translated. Only the named property may change, so the
  // tool button still reads "Werkzeug" afterwards.
  TranslateForm(form, WriteLangFile("[Hints]\nTool1=Kurzinfo\nPush1=Hinweis\n"), "Hints", false, "toolTip");
  EXPECT_EQ(Text(tool->toolTip()), "Kurzinfo");
  EXPECT_EQ(Text(tool->text()), "Werkzeug");
  EXPECT_EQ(Text(Find<QPushButton>(form, "Push1")->toolTip()), "Hinweis");
}

// ---------------------------------------------------------------------------
// TranslationStrings

// "Cancel" in TranslationStrings translates every control, action and menu
// that still reads "Cancel" (case ignored); a section entry for one button
// wins; the window's own title and other windows inside it are not touched.
TEST(TranslateForm, TranslationStringsTranslateWhatTheSectionLeftUntranslated) {
  QWidget form;
  form.setWindowTitle("Cancel");
  auto* layout = new QVBoxLayout(&form);
  auto* first = new QPushButton("Cancel", &form);
  first->setObjectName("btnFirst");
  auto* second = new QPushButton("Cancel", &form);
  second->setObjectName("btnSecond");
  auto* lower = new QLabel("cancel", &form);
  lower->setObjectName("lblLower");
  auto* group = new QGroupBox("Options", &form);
  // This button and the "Yes" button have no name: the common strings are matched by the text a
  // control shows.
  auto* nested = new QPushButton("Cancel", group);
  auto* yes = new QPushButton("Yes", &form);
  for (QWidget* widget : {static_cast<QWidget*>(first), static_cast<QWidget*>(second),
                          static_cast<QWidget*>(lower), static_cast<QWidget*>(group), static_cast<QWidget*>(yes)})
    layout->addWidget(widget);
  auto* menu = new QMenu("Cancel", &form);
  QAction* action = menu->addAction("Cancel");
  // A child by ownership but a window of its own, which is where the translation of the outer
  // window stops.
  auto* dialog = new QDialog(&form);
  auto* dialogButton = new QPushButton("Cancel", dialog);

  // btnSecond is the only key of the section. The empty value for "Yes" must count as no
  // translation and not as an empty caption.
  const std::string file = WriteLangFile(
      "[TranslationStrings]\nCancel=Abbrechen\nYes=\nOptions=Optionen\n"
      "[Win]\nbtnSecond=Lass es\n");
  TranslateForm(form, file, "Win", false, kCaptionProp);
  EXPECT_EQ(Text(first->text()), "Abbrechen");
  EXPECT_EQ(Text(second->text()), "Lass es");
  EXPECT_EQ(Text(lower->text()), "Abbrechen");
  EXPECT_EQ(Text(nested->text()), "Abbrechen");
  EXPECT_EQ(Text(group->title()), "Optionen");
  EXPECT_EQ(Text(menu->title()), "Abbrechen");
  EXPECT_EQ(Text(action->text()), "Abbrechen");
  EXPECT_EQ(Text(yes->text()), "Yes") << "an empty value translates nothing";
  EXPECT_EQ(Text(form.windowTitle()), "Cancel");
  EXPECT_EQ(Text(dialogButton->text()), "Cancel") << "a dialog translates itself";

  // The dialog, translated on its own, gets the same common texts.
  TranslateForm(*dialog, file, "Dialog", false, kCaptionProp);
  // The file has no section "Dialog", so the common strings apply even to a window without any
  // texts of its own.
  EXPECT_EQ(Text(dialogButton->text()), "Abbrechen");
}

// A frame's components belong to the frame: the window's section reaches
// them only when frames are translated too.
TEST(TranslateForm, FramesAreTranslatedOnlyWhenAskedFor) {
  // The same window and file are used for both settings, so only the flag can make the difference.
  // Both ways of translating are covered: lblFrame by its name and the button by its text
  // "Cancel".
  for (const bool frames : {false, true}) {
    QWidget form;
    auto* own = new QLabel("Own", &form);
    own->setObjectName("lblOwn");
    auto* frame = new QFrame(&form);
    // The mark makes it a frame in this sense, not the class QFrame. Without it the labels inside
    // would be translated in both rounds.
    MarkAsFrame(*frame);
    auto* inFrame = new QLabel("Frame label", frame);
    inFrame->setObjectName("lblFrame");
    auto* cancel = new QPushButton("Cancel", frame);
    const std::string file =
        WriteLangFile("[TranslationStrings]\nCancel=Abbrechen\n[Win]\nlblOwn=Eigen\nlblFrame=Rahmen\n");
    TranslateForm(form, file, "Win", frames, kCaptionProp);
    EXPECT_EQ(Text(own->text()), "Eigen");
    EXPECT_EQ(Text(inFrame->text()), frames ? "Rahmen" : "Frame label") << frames;
    EXPECT_EQ(Text(cancel->text()), frames ? "Abbrechen" : "Cancel") << frames;
  }
}

// Without a language file (none chosen, or the folder removed) every window
// keeps its English texts.
TEST(TranslateFormCaptions, MissingLanguageFileLeavesEnglishAndTheGlobalFileIsUsed) {
  // The path is shared by all tests in the program. It is put back before the last check, and the
  // checks in between don't leave the test when they fail.
  const std::string saved = LangFilePath;
  auto form = BuildMainWindowOfNames();
  // The window is not rebuilt between the rounds. It still has its English texts when the file
  // that does exist is applied to it at the end.
  for (const std::string& missing : {std::string(), std::string("/nonexistent/Lang/xx/pelmor.ini")}) {
    LangFilePath = missing;
    TranslateFormCaptions(*form, "Main", false);
    EXPECT_EQ(Text(form->windowTitle()), "Brenvoy");
    for (const DesignText& design : MainWindowCaptions())
      EXPECT_EQ(GetTextProp(*Find(*form, design.name), kCaptionProp), design.english) << design.name;
  }
  // Shows that the call takes its file from the global path: the same window and section now
  // change.
  LangFilePath = WriteLangFile("[Main]\nbtnStats=Zustand\n");
  TranslateFormCaptions(*form, "Main", false);
  LangFilePath = saved;
  EXPECT_EQ(Text(Find<QPushButton>(*form, "btnStats")->text()), "Zustand");
}

// ---------------------------------------------------------------------------
// The shipped language files

// The English file gives every component of the main window its designed
// text: choosing English after German restores every caption.
TEST(ShippedLanguages, EnglishAfterGermanRestoresEveryDesignedText) {
  // German goes first so that the captions really differ before English is applied. A key missing
  // from the English file would leave its German text behind and be found by the loop.
  auto form = BuildMainWindowOfNames();
  TranslateForm(*form, ShippedLangFile("De").string(), "Main", false, kCaptionProp);
  TranslateForm(*form, ShippedLangFile("En").string(), "Main", false, kCaptionProp);
  EXPECT_EQ(Text(form->windowTitle()), "Brenvoy");
  for (const DesignText& design : MainWindowCaptions())
    EXPECT_EQ(GetTextProp(*Find(*form, design.name), kCaptionProp), design.english) << design.name;
  // Both calls were for captions only, so this checks that they left the tool tips alone.
  for (const DesignText& design : MainWindowHints())
    EXPECT_EQ(GetTextProp(*Find(*form, design.name), "toolTip"), design.english) << design.name;
}

// German changes every caption of the main window and its menus (the product
// name stays), and the file covers every name the English one has.
TEST(ShippedLanguages, GermanTranslatesEveryCaptionOfTheMainWindow) {
  const IniFile en = ReadShipped("En");
  const IniFile de = ReadShipped("De");
  for (const char* section : {"Main", "Main.Hints", "EncColumns", "Log", "About"}) {
    // Two missing sections would compare as equal, so the English one must have keys first.
    EXPECT_FALSE(KeysOf(en, section).empty()) << section;
    EXPECT_EQ(KeysOf(en, section), KeysOf(de, section)) << section;
  }
  const std::set<std::string> enStrings = KeysOf(en, "TranslationStrings");
  // Checked in one direction only: each German string must have an English counterpart, while the
  // English file may list more.
  for (const std::string& name : KeysOf(de, "TranslationStrings")) EXPECT_TRUE(enStrings.contains(name)) << name;

  std::set<std::string> designed;
  for (const DesignText& design : MainWindowCaptions()) designed.insert(platform::os::ToLower(design.name));
  std::set<std::string> keys = KeysOf(en, "Main");
  // "@" is the window's title and belongs to no component, so it is taken out before the
  // comparison.
  keys.erase("@");
  // Equality works both ways: a component without a key fails, and so does a key left over from a
  // component that is gone.
  EXPECT_EQ(keys, designed) << "every captioned component of the main window has a key";

  auto form = BuildMainWindowOfNames();
  TranslateForm(*form, ShippedLangFile("De").string(), "Main", false, kCaptionProp);
  TranslateForm(*form, ShippedLangFile("De").string(), "Main.Hints", false, "toolTip");
  // The captions that must stay the same in German. All others must differ, so a word that is
  // spelled alike in both languages would have to be added here.
  const std::set<std::string> productNames = {"Brenvoy1"};
  for (const DesignText& design : MainWindowCaptions()) {
    const auto german = GetTextProp(*Find(*form, design.name), kCaptionProp);
    // Stops the test here, because the value is dereferenced from the next line on.
    ASSERT_TRUE(german.has_value()) << design.name;
    EXPECT_FALSE(german->empty()) << design.name;
    if (productNames.contains(design.name))
      EXPECT_EQ(*german, design.english) << design.name;
    else
      EXPECT_NE(*german, design.english) << design.name << " is still English";
  }
  // The space at the end must survive both the file and the translation.
  EXPECT_EQ(Text(Find<QLabel>(*form, "Label1")->text()), "Ein Fehler ist aufgetreten. ");
  EXPECT_EQ(Text(Find<QAction>(*form, "Settings1")->text()), "Einstellungen...");
  for (const DesignText& design : MainWindowHints())
    EXPECT_NE(GetTextProp(*Find(*form, design.name), "toolTip"), design.english) << design.name;

  // The columns are read straight from the files, as their keys name no component. A missing
  // German key gives the empty default and fails the first check.
  for (int column = 0; column < 5; ++column) {
    const std::string key = "c" + std::to_string(column);
    const std::string english = en.ReadString("EncColumns", key, "");
    const std::string german = de.ReadString("EncColumns", key, "");
    EXPECT_FALSE(german.empty()) << key;
    EXPECT_NE(german, english) << key;
  }
  // Ties the numbering to a known text: the fifth column has the key c4.
  EXPECT_EQ(en.ReadString("EncColumns", "c4", ""), "Max Listeners");
}

// Each language folder names its language in "name", and the build puts the
// folders beside the program as they are in the source tree.
TEST(ShippedLanguages, FoldersHaveANameAndSitBesideTheProgram) {
  const std::pair<const char*, const char*> languages[] = {{"En", "English"}, {"De", "Deutsch"}};
  const std::filesystem::path beside = BRENVOY_LANG_BESIDE_PROGRAM;
  for (const auto& [dir, name] : languages) {
    std::ifstream nameFile(std::filesystem::path(BRENVOY_SOURCE_DIR) / "res" / "Lang" / dir / "name");
    std::string firstLine;
    // Takes the line without its line feed. If the file can't be opened the string stays empty and
    // the comparison fails.
    std::getline(nameFile, firstLine);
    EXPECT_EQ(firstLine, name);
    for (const char* file : {"name", "pelmor.ini"}) {
      std::ifstream source(std::filesystem::path(BRENVOY_SOURCE_DIR) / "res" / "Lang" / dir / file,
                           std::ios::binary);
      std::ifstream copy(beside / dir / file, std::ios::binary);
      // A missing copy would read as empty text, so it is reported by its path before the contents
      // are compared.
      ASSERT_TRUE(copy.good()) << (beside / dir / file);
      // Reads the stream byte by byte with white space included; together with binary mode this
      // makes the comparison exact.
      const std::string sourceText{std::istreambuf_iterator<char>(source), {}};
      const std::string copyText{std::istreambuf_iterator<char>(copy), {}};
      EXPECT_EQ(copyText, sourceText) << dir << "/" << file;
    }
  }
}

}  // namespace
