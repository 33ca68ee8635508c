/*
 * Builds and runs the main window: the encoder list, level meter, error strip, menus, tray icon
 * and the timers behind them. The constructor makes the controls and the hidden report window; the
 * input source, broadcasting and plug-in host start later, in DoInit, from a message posted when
 * the window is shown. A list row and its output share one index, so changes to the output
 * collection are followed by RefreshEncoderList. Timers then copy status, titles and levels to the
 * screen. FormClose takes everything down in a fixed order, while a settings restore leaves
 * through PlannedRestart instead.
 */
#include "ui/main/umxmain.h"

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/audio_input/jiv_audioengine.h"
#include "core/broadcast/broadcast_main.h"
#include "core/broadcast/broadcast_stats.h"
#include "core/dsp/qvx_plugins.h"
#include "core/log/jiv_utils.h"
#include "core/log/wox_logger.h"
#include "core/model/jiv_settings.h"
#include "core/title/jiv_metadata.h"
#include "core/util/wox_utils.h"
#include "platform/audio/bass_wadsp.h"
#include "platform/crash/crash_report.h"
#include "platform/forms/zip_archive.h"
#include "ui/controls/wox_ui_utils.h"
#include "ui/dialogs/fr_dspmanager.h"
#include "ui/dialogs/frm_dspmanager.h"
#include "ui/dialogs/frm_encoderedit.h"
#include "ui/dialogs/frm_settings.h"
#include "ui/lang/lang_1.h"
#include "ui/dialogs/frm_customencoder.h"
#include "ui/main/frm_about.h"
#include "ui/main/frm_stats.h"
#include "ui/main/planned_restart.h"
#include "ui/main/report_window.h"
#include "ui/main/umxmain_watchdog.h"

// Set as the last step of DoInit. Until then the status timer, RefreshEncoderList and
// ApplyLanguage leave RefreshStatus alone, and afterwards a further MsgDeferredInit finds it set
// and does nothing.
bool InitDone = false;
// The translated caption of Label3 without the count. It is empty until the first ApplyLanguage;
// RefreshStatus puts the total behind it, so the label's own text must not be taken as the caption
// once a count has been added.
std::string TotalListenersCaption;

namespace {

// Sizes the title array and the column array, and bounds the translation keys c0 to c4. AddRow
// fills the cells in this order and RefreshStatus writes columns 2, 3 and 4 by number, so moving a
// column means changing those places too.
constexpr int kColumnCount = 5;
const char* const kColumnTitles[kColumnCount] = {"On", "Encoder", "Status", "Listeners", "Max Listeners"};

QString Q(const std::string& text) { return QString::fromStdString(text); }

// Cuts blanks, tabs and line ends from both ends and gives an empty text when nothing else is
// there. For two blanks, "a b" and one more blank, first is 2 and last is 4, so substr(2, 3)
// returns "a b".
std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Caller holds the output lock.
std::string EncoderCaption(std::size_t index, const TBroadcastOutput& output) {
  // Rows are numbered from 1 while the index starts at 0. Index 1 with the display name "Night"
  // gives "2. Night"; index 0 without a name, for a WMA output at 128, gives "1. WMA 128k
  // (server)". The name is trimmed only for the test and shown as it was entered.
  const std::string number = std::to_string(index + 1);
  if (!Trimmed(output.sDisplayName()).empty()) return number + ". " + output.sDisplayName();
  const std::string format = output.IsWMA() ? "WMA" : GetFormatName(output.iFormat());
  // FLAC has no bit rate: its empty text leaves two blanks before the server.
  const std::string bitrate = output.iFormat() == ofFLAC ? std::string() : std::to_string(output.iBitrate()) + "k";
  return number + ". " + format + " " + bitrate + " (" + output.sServer() + ")";
}

// The first line of a language folder's "name" file; empty when there is none.
std::string LanguageCaption(const std::filesystem::path& folder) {
  // Opened as binary, so a carriage return stays at the end of the line and is removed below, as
  // are the three bytes of a UTF-8 byte order mark. A folder without the file, or a plain file in
  // place of a folder, gives an empty caption, and BuildLanguageMenu then leaves it out.
  std::ifstream in(folder / "name", std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  if (line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The plug-in host's per-form hook for the DSP windows: they need nothing
// beyond their translation.
void PrepareDSPForm(QWidget*) {}

// The station name a new output starts with.
constexpr std::string_view kNewOutputTitle = "Brenvoy Stream";

bool SameTextIgnoringCase(const std::string& a, const std::string& b) {
  return QString::compare(Q(a), Q(b), Qt::CaseInsensitive) == 0;
}

}  // namespace

// ---- Construction ---------------------------------------------------------------

TForm4::TForm4(QWidget* parent) : QMainWindow(parent) {
  setObjectName("Form4");
  setWindowTitle("Brenvoy");
  // A system menu and a minimise box, no maximise box.
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  // The order matters: the timer handlers and the error hook set in FormCreate use the controls,
  // and the menus must exist before their handlers can be reached. Nothing here starts audio or
  // outputs; that waits for DoInit.
  BuildControls();
  BuildMenus();
  BuildTimers();
  FormCreate();
}

TForm4::~TForm4() {
  // A window that never went through its close handler still gives back
  // what its creation took.
  if (!FClosing) {
    // FormClose has already done these steps when FClosing is set. The error hook captures this
    // window, so it must not stay registered after the window is gone.
    SetInputErrorPanel(nullptr);
    FWindow.reset();
    TQVXWndProc::DeInit();
  }
}

void TForm4::BuildControls() {
  auto* central = new QWidget(this);
  auto* outer = new QVBoxLayout(central);
  outer->setContentsMargins(6, 6, 6, 6);

  auto* top = new QHBoxLayout;
  GroupBox1 = new QGroupBox("Encoders:", central);
  GroupBox1->setObjectName("GroupBox1");
  // Only the group's title is bold; a bold font on the box would reach
  // every control inside it.
  GroupBox1->setStyleSheet("QGroupBox { font-weight: bold; }");

  auto* group = new QVBoxLayout(GroupBox1);
  lvEncoders = new TWoxListView(GroupBox1);
  lvEncoders->setObjectName("lvEncoders");
  // The count columns are as wide as their titles.
  auto titleWidth = [this](int column) {
    // The title's width in the list's font plus 16 pixels of margin: a title 90 pixels wide gives
    // a column of 106. The built-in titles are measured here, before ApplyLanguage replaces them;
    // stored widths are applied later by ApplyColumnWidths.
    return lvEncoders->fontMetrics().horizontalAdvance(kColumnTitles[column]) + 16;
  };
  const TWoxListView::TColumn columns[kColumnCount] = {
      {kColumnTitles[0], 30}, {kColumnTitles[1], 200}, {kColumnTitles[2], 80},
      {kColumnTitles[3], titleWidth(3)}, {kColumnTitles[4], titleWidth(4)}};
  lvEncoders->SetColumns(columns);
  // Column 1, the encoder's caption, takes the width that is left over. The last column must not
  // stretch as well, or the two would share the spare width.
  lvEncoders->header()->setStretchLastSection(false);
  lvEncoders->header()->setSectionResizeMode(1, QHeaderView::Stretch);
  lvEncoders->OnRowChecked = [this](int row, bool checked) { lvEncodersChange(row, checked); };
  lvEncoders->OnRowMoved = [this](int from, int to) { lvEncodersDragDrop(from, to); };
  // A double-click on a row is "Edit".
  lvEncoders->OnRowDoubleClicked = [this](int) { BitBtn2->click(); };
  group->addWidget(lvEncoders, 1);

  auto* deleteKey = new QAction(lvEncoders);
  deleteKey->setShortcut(QKeySequence::Delete);
  // Delete works only while the list itself has the focus, so pressing the key in another control
  // does not ask to delete an encoder.
  deleteKey->setShortcutContext(Qt::WidgetShortcut);
  connect(deleteKey, &QAction::triggered, this, [this] { BitBtn3Click(); });
  lvEncoders->addAction(deleteKey);

  auto* bottom = new QHBoxLayout;
  Label3 = new QLabel("Total listeners:", GroupBox1);
  Label3->setObjectName("Label3");
  bottom->addWidget(Label3);
  bottom->addStretch(1);
  BitBtn1 = new QPushButton(GroupBox1);
  BitBtn1->setObjectName("BitBtn1");
  BitBtn1->setToolTip("Add");
  BitBtn1->setAccessibleName("Add");
  // The desktop theme's icons where it has them.
  BitBtn1->setIcon(QIcon::fromTheme("list-add", style()->standardIcon(QStyle::SP_FileDialogNewFolder)));
  // Add and Edit share one handler: false adds a new output, true edits the selected row.
  connect(BitBtn1, &QPushButton::clicked, this, [this] { BitBtn1Click(false); });
  bottom->addWidget(BitBtn1);
  BitBtn2 = new QPushButton(GroupBox1);
  BitBtn2->setObjectName("BitBtn2");
  BitBtn2->setToolTip("Edit");
  BitBtn2->setAccessibleName("Edit");
  BitBtn2->setIcon(QIcon::fromTheme("document-edit", style()->standardIcon(QStyle::SP_FileDialogDetailedView)));
  connect(BitBtn2, &QPushButton::clicked, this, [this] { BitBtn1Click(true); });
  bottom->addWidget(BitBtn2);
  BitBtn3 = new QPushButton(GroupBox1);
  BitBtn3->setObjectName("BitBtn3");
  BitBtn3->setToolTip("Delete");
  BitBtn3->setAccessibleName("Delete");
  BitBtn3->setIcon(style()->standardIcon(QStyle::SP_TrashIcon));
  connect(BitBtn3, &QPushButton::clicked, this, [this] { BitBtn3Click(); });
  bottom->addWidget(BitBtn3);
  btnStats = new QPushButton("Status", GroupBox1);
  btnStats->setObjectName("btnStats");
  connect(btnStats, &QPushButton::clicked, this, [this] { btnStatsClick(); });
  bottom->addWidget(btnStats);
  Button1 = new QPushButton("View Log", GroupBox1);
  Button1->setObjectName("Button1");
  connect(Button1, &QPushButton::clicked, this, [this] { EventLog1Click(); });
  bottom->addWidget(Button1);
  Button2 = new QPushButton("DSP", GroupBox1);
  Button2->setObjectName("Button2");
  connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
  bottom->addWidget(Button2);
  group->addLayout(bottom);
  top->addWidget(GroupBox1, 1);

  WoxLevelGraph21 = new TWoxLevelGraph2(central);
  WoxLevelGraph21->setObjectName("WoxLevelGraph21");
  WoxLevelGraph21->SetBottom_dB(-30);
  WoxLevelGraph21->SetMax_dB(0);
  WoxLevelGraph21->BackColor = 0x2C2C2C;
  WoxLevelGraph21->FrameColor = 0;
  WoxLevelGraph21->LevelFrameColor = 0;
  WoxLevelGraph21->SetFontColor(0xE9E9E9);
  WoxLevelGraph21->setFixedWidth(44);
  WoxLevelGraph21->setAccessibleName("Level");
  top->addWidget(WoxLevelGraph21);
  outer->addLayout(top, 1);

  // The error strip, hidden until the hook given to SetInputErrorPanel shows it. Opening the log
  // hides it again.
  pnError = new QWidget(central);
  pnError->setObjectName("pnError");
  auto* error = new QHBoxLayout(pnError);
  error->setContentsMargins(0, 0, 0, 0);
  Label1 = new QLabel("An error occured. ", pnError);
  Label1->setObjectName("Label1");
  Label2 = new QLabel("View log.", pnError);
  Label2->setObjectName("Label2");
  Label2->setCursor(Qt::PointingHandCursor);
  QFont underlined = Label2->font();
  underlined.setUnderline(true);
  Label2->setFont(underlined);
  // Reached by the keyboard too (Tab, then Enter or Space).
  Label2->setFocusPolicy(Qt::TabFocus);
  // A QLabel has no click signal, so eventFilter turns a mouse release or a key press on it into
  // opening the log.
  Label2->installEventFilter(this);
  error->addWidget(Label1);
  error->addWidget(Label2);
  error->addStretch(1);
  pnError->hide();
  outer->addWidget(pnError);

  // Never shown and in no layout: the label only holds the text of the exit question as part of
  // the form. FormClose reads it from here when it asks.
  sConfirm = new QLabel("Are you sure you want to exit? The broadcasting will be interrupted.", central);
  sConfirm->setObjectName("sConfirm");
  sConfirm->hide();

  setCentralWidget(central);
  setTabOrder(lvEncoders, BitBtn1);
  setTabOrder(BitBtn1, BitBtn2);
  setTabOrder(BitBtn2, BitBtn3);
  setTabOrder(BitBtn3, btnStats);
  setTabOrder(btnStats, Button1);
  setTabOrder(Button1, Button2);
  setTabOrder(Button2, Label2);

  // The form's size in the designer is its client size.
  resize(584, 238 + menuBar()->sizeHint().height());
  setMinimumSize(266, 214);
}

void TForm4::BuildMenus() {
  auto action = [this](QMenu* menu, const char* name, const char* text, auto handler) {
    QAction* item = menu->addAction(text);
    item->setObjectName(name);
    connect(item, &QAction::triggered, this, handler);
    return item;
  };

  Brenvoy1 = menuBar()->addMenu("Brenvoy");
  Brenvoy1->setObjectName("Brenvoy1");
  Brenvoy1->menuAction()->setObjectName("Brenvoy1");
  action(Brenvoy1, "Settings1", "Settings...", [this] { Settings1Click(); });
  action(Brenvoy1, "EventLog1", "Event Log...", [this] { EventLog1Click(); });
  action(Brenvoy1, "btCustomEncoders", "Custom encoders...", [this] { btCustomEncodersClick(); });
  Brenvoy1->addSeparator();
  action(Brenvoy1, "OpenSettingsfolder1", "Open Settings folder", [this] { OpenSettingsfolder1Click(); });
  Settingsbackup1 = Brenvoy1->addMenu("Settings backup");
  Settingsbackup1->setObjectName("Settingsbackup1");
  action(Settingsbackup1, "Backup1", "Backup...", [this] { Backup1Click(); });
  action(Settingsbackup1, "Restore1", "Restore...", [this] { Restore1Click(); });
  Brenvoy1->addSeparator();
  Style1 = Brenvoy1->addMenu("Style");
  Style1->setObjectName("Style1");
  Language1 = Brenvoy1->addMenu("Language");
  Language1->setObjectName("Language1");
  LanguageGroup = new QActionGroup(this);
  // Checking one language unchecks the others. The items join the group in BuildLanguageMenu.
  LanguageGroup->setExclusive(true);
  Brenvoy1->addSeparator();
  miAccessibility = action(Brenvoy1, "miAccessibility", "Accessibility (Screen Reader)", [this] {
    miAccessibilityClick();
  });
  miAccessibility->setCheckable(true);
  Brenvoy1->addSeparator();
  action(Brenvoy1, "Exit1", "Exit", [this] { close(); });

  Help1 = menuBar()->addMenu("Help");
  Help1->setObjectName("Help1");
  action(Help1, "Contents1", "Contents", [this] { Contents1Click(); });
  Help1->addSeparator();
  action(Help1, "About1", "About...", [this] { About1Click(); });
  AddMenuMnemonics();

  TrayMenu = new QMenu(this);
  TrayMenu->setObjectName("TrayMenu");
  action(TrayMenu, "Exit2", "Exit", [this] { close(); });
  TrayIcon1 = new QSystemTrayIcon(this);
  TrayIcon1->setObjectName("TrayIcon1");
  TrayIcon1->setContextMenu(TrayMenu);
  connect(TrayIcon1, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // A single or double click brings the window back. A context click is left out, since it opens
    // TrayMenu.
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) TrayIconClick();
  });
}

// Intervals are in milliseconds: the meter is redrawn about 14 times a second (1000 / 70), titles
// go out every 2 seconds and the status is read once a second. The meter and title timers start
// here; the other three are started by DoInit, the first-run one only when it is needed.
void TForm4::BuildTimers() {
  auto timer = [this](int interval, bool singleShot, auto onTick) {
    auto* t = new QTimer(this);
    t->setInterval(interval);
    t->setSingleShot(singleShot);
    connect(t, &QTimer::timeout, this, onTick);
    return t;
  };
  tmrVuMeter = timer(70, false, [this] { UpdateLevelMeter(); });
  tmrMetadata = timer(2000, false, [] { TQVXWndProc::DistributeTitle(); });
  tmrStatusChecker = timer(1000, false, [this] {
    if (InitDone) RefreshStatus();
  });
  tmrInit = timer(200, true, [this] { StartWatchdog(); });
  tmrFirsttTime = timer(500, true, [this] { FirstRunPrompt(); });
  tmrVuMeter->start();
  tmrMetadata->start();
}

void TForm4::FormCreate() {
  // Floating-point exceptions stay masked (the default here) and results
  // round to nearest, whatever a library loaded before us changed.
  std::fesetround(FE_TONEAREST);
  std::feclearexcept(FE_ALL_EXCEPT);

  const std::string version = GetFileVersionStr(QCoreApplication::applicationFilePath().toStdString());
  // Kept apart from the title, because a translation may replace the whole title; ApplyLanguage
  // then appends the suffix again if it is no longer at the end.
  FVersionSuffix = " (" + Q(version) + ")";
  setWindowTitle(windowTitle() + FVersionSuffix);

  if (PelmorIni && !PelmorIni->Style.empty()) {
    // A style that is not installed leaves the default look.
    if (QStyle* chosen = QStyleFactory::create(Q(PelmorIni->Style))) QApplication::setStyle(chosen);
  }
  ForceOverrideInfo();
  // Init must come first: MessageWnd is 0 until the hidden window exists, and SetReportWindow is
  // given its value.
  TQVXWndProc::Init();
  SetReportWindow(MessageWnd);
  SetInputErrorPanel([this](bool visible) { pnError->setVisible(visible); });

  FWindow = std::make_unique<platform::os::MessageWindow>(
      [this](std::uint32_t msg, std::uintptr_t, std::intptr_t) -> std::intptr_t {
        if (msg == MsgDeferredInit) DoInit();
        return 0;
      });
  // The watchdog finds the window by its class and asks it on the main
  // thread, so a hung main thread answers nothing.
  FProbe = std::make_unique<platform::os::WindowProbeServer>("TForm4", [] { return WatchdogHealth.load(); });
}

// Gives 0 before FormCreate has made the message window and after FormClose has destroyed it.
platform::os::WindowHandle TForm4::Handle() const { return FWindow ? FWindow->Handle() : 0; }

void TForm4::SetLogWindow(TLogLines* lines, std::function<void()> showLog) {
  // The pointer is kept without ownership. It has to be set before DoInit runs, because DoInit
  // hands it to InitProgramLog once and does not look at it again.
  FLogLines = lines;
  FShowLog = std::move(showLog);
}

// ---- Show, init, close ------------------------------------------------------------

void TForm4::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  FormShow();
}

void TForm4::FormShow() {
  // Posted, not called, so the start-up work runs from the event loop after the show event has
  // been dealt with. Every show posts the message again, for instance when ApplyTrayMode changes
  // the window flags and shows the window anew; DoInit ignores the repeats.
  if (FWindow) platform::os::PostMessage(FWindow->Handle(), MsgDeferredInit, 0, 0);
}

void TForm4::DoInit() {
  // FClosing covers a message still queued while the window closes. Without settings nothing is
  // started and InitDone stays false, so a later show can try again.
  if (InitDone || FClosing || !PelmorIni) return;
  TPelmorIni& ini = *PelmorIni;

  InitProgramLog(FLogLines, DataFolder);
  LogMessage("Started", lkInfo);

  if (ini.FirstRun) {
    CenterFormOnMonitor(*this);
  } else {
    // A width of -1 was never stored: keep the designed size.
    if (ini.PosWidth > 0 && ini.PosHeight > 0) {
      setGeometry(ini.PosX, ini.PosY, ini.PosWidth, ini.PosHeight);
    } else {
      move(ini.PosX, ini.PosY);
    }
    EnsureFormOnScreen(*this);
  }
  ApplyColumnWidths(ini.IntColWidths);
  ApplyTrayMode();
  BuildLanguageMenu(*Language1);
  SetVistaFont(*this);
  Label1->setStyleSheet("color: red;");
  Label2->setStyleSheet("color: blue;");
  // Must run while Label3 still holds its bare caption and InitDone is false: the text it stores
  // in TotalListenersCaption is the one RefreshStatus later puts the number behind.
  ApplyLanguage();
  pnError->hide();
  BuildStyleMenu();
  RefreshEncoderList();

  // The audio library's format add-ons would be enumerated here; the program
  // has none yet.
  InitInputSource(true);
  // From here on the order counts. MixerChan is read after InitInputSource, the broadcast side
  // gets its settings, error callback and report window before it gets the source, and the outputs
  // start only when the source is attached and the DSP chain has been started.
  InitBroadcast(PelmorIni.get(), &ReportError, AppFolder, DataFolder, nullptr, MessageWnd);
  AttachBroadcastSource(MixerChan.load(), 0);
  InitPluginHost(
      JIVSystemIni.get(), DataFolder, AppFolder + "Plugins/",
      [](QWidget* form, const std::string& section, bool frames) {
        if (form) TranslateFormCaptions(*form, section, frames);
      },
      &PrepareDSPForm, "Are you sure?", MessageWnd);
  StartDSPChain();
  StartAllOutputs();
  StartStatsReader(PelmorIni.get());

  if (ini.FirstRun) tmrFirsttTime->start();
  tmrInit->start();
  tmrStatusChecker->start();
  // Cleared only after its two uses above, the placing of the window and the start of the
  // first-run prompt. The new value reaches the file with the next Save.
  ini.FirstRun = false;

  // setChecked does not emit triggered, so miAccessibilityClick does not run here, and the button
  // captions have to be set on the next line.
  miAccessibility->setChecked(ini.ScreenReaderMode);
  if (ini.ScreenReaderMode) SetButtonCaptionsFromHints(*this);
  InitDone = true;
}

void TForm4::closeEvent(QCloseEvent* event) {
  // Once FormClose has gone through, a further close event, such as one raised while the
  // application quits, is accepted without asking or shutting down a second time.
  if (FClosing || FormClose()) {
    event->accept();
    // The main window's end is the program's end, whatever else is open.
    QCoreApplication::quit();
  } else {
    event->ignore();
  }
}

void TForm4::CloseWithoutAsking() {
  // Only the question is skipped: close still goes through closeEvent and the whole of FormClose,
  // so the settings are saved.
  FSkipExitQuestion = true;
  close();
}

// Returns false only when the user does not confirm, and at that point nothing has been stopped
// yet. "No" is the default button, so a stray Enter keeps the broadcast running.
bool TForm4::FormClose() {
  if (PelmorIni && PelmorIni->AskOnExit && !FSkipExitQuestion) {
    const auto answer =
        QMessageBox::question(this, "Exit", sConfirm->text(), QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) return false;
  }
  FClosing = true;
  LogMessage("Exit", lkInfo);
  ScheduleHardExit();

  // The network-stream source's reader stops here with the source dialog.
  StopMetadataReader();
  StopStatsReader();
  // A later tick would call DistributeTitle, which starts the title reader again after it was
  // stopped above.
  tmrMetadata->stop();
  tmrStatusChecker->stop();
  tmrVuMeter->stop();
  tmrInit->stop();
  tmrFirsttTime->stop();

  // Position and widths are only put into the settings in memory here; the PelmorIni->Save()
  // further down writes them, so both calls must stay before it.
  SavePosition();
  SaveColumnWidths();
  StopAllOutputs();
  // The descriptor was taken from FProbe in StartWatchdog, so it is withdrawn before FProbe is
  // destroyed below. The guard is ended next, or it would take the end of this process for a crash
  // and start the program again.
  platform::crash::SetKeepAnsweringDescriptor(-1);
  ::StopWatchdog();
  if (FDSPWindow) FDSPWindow->DSPManager->SaveAllVSTParams();
  if (PelmorIni) PelmorIni->Save();
  // The broadcast side lets go of the source before the audio devices behind it are released.
  DetachBroadcastSource();
  ReleaseAudioDevices();
  UnloadVSTLibrary();
  if (JIVSystemIni && JIVSystemIni->AllowWinampPlugins()) BASS_WADSP_Free();
  TrayIcon1->hide();
  // The hook captures this window and its panel, so it is taken out before the window goes. The
  // message windows follow last, and messages still posted to them are dropped.
  SetInputErrorPanel(nullptr);
  FWindow.reset();
  FProbe.reset();
  TQVXWndProc::DeInit();
  return true;
}

// ---- The list ------------------------------------------------------------------------

void TForm4::RefreshEncoderList() {
  // Filling the list can report check changes for the new rows. While this flag is set
  // lvEncodersChange ignores them; otherwise a mere rebuild could start or stop outputs and save
  // the settings.
  FInUpdateList = true;
  {
    // lvEncodersDragDrop and BitBtn3Click call this method with the output lock already held, so
    // the lock has to be one that the same thread can take again.
    TOutputsLockGuard lock;
    lvEncoders->ClearRows();
    if (PelmorIni) {
      auto& outputs = PelmorIni->BOutputs();
      for (std::size_t i = 0; i < outputs.Count(); ++i) {
        const TBroadcastOutput& output = outputs.Items(i);
        // Row i always stands for output i, which the other handlers rely on when they use a row
        // as an index. "n/a" and the empty counts are placeholders until RefreshStatus fills them.
        lvEncoders->AddRow({QString(), Q(EncoderCaption(i, output)), "n/a", QString(), QString()}, output.bEnabled());
      }
    }
  }
  FInUpdateList = false;
  if (InitDone) RefreshStatus();
  GetStatusWindow(this).UpdateTabs();
}

// The caller holds the output lock and has checked both PelmorIni and the index. A disabled output
// is "off" whatever its thread does; an enabled one counts as connected once it has a reader
// thread.
std::string TForm4::StatusCaptionFor(std::size_t index) const {
  const TBroadcastOutput& output = PelmorIni->BOutputs().Items(index);
  if (!output.bEnabled()) return "off";
  return output.ReaderThrd == nullptr ? "connecting" : "connected";
}

void TForm4::RefreshStatus() {
  if (PelmorIni) {
    TOutputsLockGuard lock;
    auto& outputs = PelmorIni->BOutputs();
    const auto rows = static_cast<std::size_t>(lvEncoders->RowCount());
    // Stops at the shorter of the two counts, so a list that does not match the collection at this
    // moment cannot lead to a row or an output that is not there. With 3 outputs and 2 rows, only
    // rows 0 and 1 are written.
    for (std::size_t i = 0; i < outputs.Count() && i < rows; ++i) {
      const int row = static_cast<int>(i);
      const TBroadcastOutput& output = outputs.Items(i);
      lvEncoders->SetCellText(row, 2, Q(StatusCaptionFor(i)));
      lvEncoders->SetCellText(row, 3, QString::number(output.Listeners()));
      lvEncoders->SetCellText(row, 4, QString::number(output.PeakListeners()));
    }
  }
  Label3->setText(Q(TotalListenersCaption) + " " + QString::number(GetTotalListeners()));
}

void TForm4::lvEncodersChange(int row, bool checked) {
  if (FInUpdateList || !PelmorIni || row < 0) return;
  TOutputsLockGuard lock;
  auto& outputs = PelmorIni->BOutputs();
  if (static_cast<std::size_t>(row) >= outputs.Count()) return;
  TBroadcastOutput& output = outputs.Items(static_cast<std::size_t>(row));
  const bool was = output.bEnabled();
  output.bEnabled(checked);
  // The same state reported again ends here, so a running output is not started a second time and
  // the file is not written for nothing.
  if (was == checked) return;
  if (checked) {
    StartOutput(row);
  } else {
    StopOutput(row);
  }
  PelmorIni->Save();
}

void TForm4::lvEncodersDragDrop(int from, int to) {
  if (!PelmorIni || from < 0 || to < 0) return;
  {
    TOutputsLockGuard lock;
    auto& outputs = PelmorIni->BOutputs();
    const auto count = outputs.Count();
    if (static_cast<std::size_t>(from) >= count || static_cast<std::size_t>(to) >= count) return;
    outputs.Move(static_cast<std::size_t>(from), static_cast<std::size_t>(to));
    RefreshEncoderList();
  }
  // The rebuild cleared all rows and the selection with them, so the moved row is selected again
  // at its new place.
  lvEncoders->SetSelectedRow(to);
}

void TForm4::BitBtn1Click(bool edit) {
  if (!PelmorIni) return;
  // -1 stands for a new output, any other value for the row to edit. Edit without a selected row
  // does nothing.
  std::int32_t index = -1;
  if (edit) {
    index = lvEncoders->SelectedRow();
    if (index < 0) return;
  }
  TEncoderEditFrm editor(this);
  SetVistaFont(editor);
  editor.Idx = index;
  editor.LangFilePath = LangFilePath;
  editor.LangFileSect = "Encoder";
  editor.BroadcastSettings = PelmorIni.get();
  editor.InitFunction = InitEncoderEditFrm;
  editor.ed_title->setText(Q(std::string(kNewOutputTitle)));
  editor.ed_url->setText(Q(std::string(TBroadcastSettings::kDefaultStreamUrl)));
  editor.ed_genre->setText(Q(std::string(TBroadcastSettings::kDefaultStreamGenre)));
  editor.chOverrideInfo->setChecked(true);
  if (editor.exec() != QDialog::Accepted) return;
  // A new output must get the option too, and its check box is hidden from the user by
  // InitEncoderEditFrm. It is set before the save below, so the file holds it as well.
  ForceOverrideInfo();
  RefreshEncoderList();
  // The list was rebuilt: the row just added or edited stays the selected one.
  lvEncoders->SetSelectedRow(editor.Idx);
  PelmorIni->Save();
}

void InitEncoderEditFrm(QWidget& form) {
  // The hook receives a plain QWidget. For any other kind of form the cast gives null and nothing
  // is hidden.
  auto* editor = qobject_cast<TEncoderEditFrm*>(&form);
  if (!editor) return;
  // Every output sends its own station information here, and titles follow
  // the program's one title source: the options that say otherwise go. The
  // page's layout closes the gap they leave.
  QWidget* const hidden[] = {editor->chCustomTitleFormat, editor->edCustomTitleFormat, editor->btFormatHelp,
                             editor->chOverrideInfo};
  for (QWidget* control : hidden) control->hide();
}

void TForm4::BitBtn3Click() {
  const int row = lvEncoders->SelectedRow();
  if (row < 0 || !PelmorIni) return;
  const auto answer = QMessageBox::warning(this, "Delete", "Are you sure you want to delete the selected encoder?",
                                           QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer != QMessageBox::Yes) return;
  // Taken only after the question has been answered, so the lock is not held while the dialog
  // waits for the user. The outputs may have changed meanwhile, which is why the row is checked
  // against the count again.
  TOutputsLockGuard lock;
  auto& outputs = PelmorIni->BOutputs();
  if (static_cast<std::size_t>(row) >= outputs.Count()) return;
  // The output is stopped while its index still names it. Deleting moves the later ones down:
  // after row 1 of 4 goes, outputs 2 and 3 become 1 and 2. Its status page is dropped by the same
  // old row number, and the list is then rebuilt with new numbers.
  StopOutput(row);
  outputs.Delete(static_cast<std::size_t>(row));
  GetStatusWindow(this).DeleteTab(row);
  RefreshEncoderList();
  PelmorIni->Save();
}

// Every index is passed to StartOutput, whether the output is enabled or not; no selection is made
// at this level. The lock is held for the whole loop, so the count and the indexes stay in step.
void TForm4::StartAllOutputs() {
  if (!PelmorIni) return;
  TOutputsLockGuard lock;
  for (std::size_t i = 0; i < PelmorIni->BOutputs().Count(); ++i) StartOutput(static_cast<std::int32_t>(i));
}

void TForm4::StopAllOutputs() {
  if (!PelmorIni) return;
  TOutputsLockGuard lock;
  for (std::size_t i = 0; i < PelmorIni->BOutputs().Count(); ++i) StopOutput(static_cast<std::int32_t>(i));
}

void TForm4::ForceOverrideInfo() {
  if (!PelmorIni) return;
  TOutputsLockGuard lock;
  auto& outputs = PelmorIni->BOutputs();
  for (std::size_t i = 0; i < outputs.Count(); ++i) outputs.Items(i).OverrideInfo(true);
}

// A width of -1 leaves the column as it is, widths beyond the last column are ignored and columns
// without an entry keep their size. For 30, -1, 80 only columns 0 and 2 are set.
void TForm4::ApplyColumnWidths(const std::vector<std::int32_t>& widths) {
  const int columns = lvEncoders->columnCount();
  for (std::size_t i = 0; i < widths.size() && i < static_cast<std::size_t>(columns); ++i) {
    if (widths[i] != -1) lvEncoders->setColumnWidth(static_cast<int>(i), widths[i]);
  }
}

void TForm4::SavePosition() {
  if (!PelmorIni) return;
  // geometry() leaves out the window frame and matches the setGeometry call in DoInit. Storing the
  // outer frame here would shift and enlarge the window by its borders at each start.
  const QRect frame = geometry();
  PelmorIni->PosWidth = frame.width();
  PelmorIni->PosHeight = frame.height();
  PelmorIni->PosY = frame.y();
  PelmorIni->PosX = frame.x();
}

void TForm4::SaveColumnWidths() {
  if (!PelmorIni) return;
  // Builds one text in column order with commas between the widths, such as "30,412,80,70,96" for
  // five columns.
  std::string widths;
  for (int i = 0; i < lvEncoders->columnCount(); ++i) {
    if (i > 0) widths += ",";
    widths += std::to_string(lvEncoders->columnWidth(i));
  }
  PelmorIni->ColWidths = widths;
}

// ---- Audio -------------------------------------------------------------------------------

void TForm4::ReinitAudio(bool restartOutputs) {
  // With restartOutputs the outputs stop before the source is rebuilt and start again only after
  // the new mixer channel is attached. Without it they are left running while the source is
  // replaced and attached anew. The DSP chain is started again in both cases, since it works on
  // the channel it was given.
  if (restartOutputs) StopAllOutputs();
  InitInputSource(restartOutputs);
  AttachBroadcastSource(MixerChan.load(), 0);
  StartDSPChain();
  if (restartOutputs) StartAllOutputs();
}

void TForm4::StartDSPChain() {
  if (!FDSPWindow) return;
  // The channel has to be set before the start, and again after each rebuild of the input, as
  // MixerChan may then hold another one.
  FDSPWindow->DSPManager->WorkChannel = MixerChan.load();
  FDSPWindow->DSPManager->StartAllDSPs();
}

void TForm4::Button2Click() {
  if (!FDSPWindow) return;
  FDSPWindow->exec();
  // Saved however the dialog was closed, as its result is not looked at.
  if (JIVSystemIni) JIVSystemIni->Save();
  if (PelmorIni) PelmorIni->Save();
}

void TForm4::UpdateLevelMeter() {
  // Both channels share one atomic value, so left and right come from the same reading. The low 16
  // bits are left, the high 16 right, and 32767 is full scale: 0x40007FFF gives 32767 / 32767 =
  // 1.0 on the left and 16384 / 32767, about 0.5, on the right. The unsigned cast keeps the shift
  // from carrying a sign into the right level.
  const auto packed = static_cast<std::uint32_t>(LevelMeterValue.load(std::memory_order_relaxed));
  WoxLevelGraph21->SetLevelL(static_cast<float>((packed & 0xFFFFu) / 32767.0));
  WoxLevelGraph21->SetLevelR(static_cast<float>((packed >> 16) / 32767.0));
}

// ---- Tray and taskbar ---------------------------------------------------------------

void TForm4::ApplyTrayMode() {
  const bool onTaskbar = !PelmorIni || PelmorIni->ButtonOnTaskbar;
  // Without a system tray the window could not be reached again without its
  // taskbar button, so it keeps it.
  const bool trayUsable = QSystemTrayIcon::isSystemTrayAvailable();
  const bool wantTool = !onTaskbar && trayUsable;
  // Changing a window flag hides a visible window, so it is shown again afterwards. The test keeps
  // this from happening on calls that change nothing, such as an accepted settings dialog with the
  // taskbar option left alone.
  if (windowFlags().testFlag(Qt::Tool) != wantTool) {
    const bool wasVisible = isVisible();
    setWindowFlag(Qt::Tool, wantTool);
    if (wasVisible) show();
  }
  if (onTaskbar || !trayUsable) {
    TrayIcon1->hide();
    return;
  }
  TrayIcon1->setIcon(QApplication::windowIcon().isNull() ? style()->standardIcon(QStyle::SP_MediaVolume)
                                                         : QApplication::windowIcon());
  TrayIcon1->setToolTip("Brenvoy");
  TrayIcon1->show();
}

void TForm4::TrayIconClick() {
  if (isMinimized()) showMinimized();
  showNormal();
  // showNormal alone does not bring forward a window that is already open behind others, so it is
  // raised and activated too.
  raise();
  activateWindow();
}

// ---- Language and style -----------------------------------------------------------

void TForm4::BuildLanguageMenu(QMenu& menu) {
  namespace fs = std::filesystem;
  // With an error code a missing "Lang" folder leaves the menu empty instead of throwing. The
  // entries are sorted because a directory is listed in no fixed order.
  std::error_code error;
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(fs::path(AppFolder) / "Lang", error)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  const std::string current = PelmorIni ? PelmorIni->LangDir : std::string();
  for (const fs::path& entry : entries) {
    const std::string caption = LanguageCaption(entry);
    if (caption.empty()) continue;
    const std::string name = entry.filename().string();
    QAction* item = menu.addAction(Q(caption));
    item->setCheckable(true);
    item->setActionGroup(LanguageGroup);
    // Language folders are known by their first two characters.
    item->setData(Q(name.substr(0, 2)));
    item->setChecked(SameTextIgnoringCase(name, current));
    connect(item, &QAction::triggered, this, [this, item] { Language1Click(*item); });
  }
}

void TForm4::Language1Click(QAction& item) {
  if (!PelmorIni) return;
  // The choice is held in memory until the next Save, at the latest the one in FormClose.
  PelmorIni->LangDir = item.data().toString().toStdString();
  LangFilePath = AppFolder + "Lang/" + PelmorIni->LangDir + "/pelmor.ini";
  ApplyLanguage();
  item.setChecked(true);
}

void TForm4::ApplyLanguage() {
  // The count follows the caption: translate the caption alone.
  if (!TotalListenersCaption.empty()) Label3->setText(Q(TotalListenersCaption));
  TranslateForm(*this, LangFilePath, "Main", false, kCaptionProp);
  TranslateForm(*this, LangFilePath, "Main.Hints", false, "toolTip");
  for (QPushButton* button : {BitBtn1, BitBtn2, BitBtn3}) button->setAccessibleName(button->toolTip());
  // The title keeps the version that FormCreate gave it.
  if (!windowTitle().endsWith(FVersionSuffix)) setWindowTitle(windowTitle() + FVersionSuffix);
  // The translated captions have replaced the marked ones, so the marks are chosen again from the
  // new text.
  AddMenuMnemonics();
  const TWoxMemIniFile file(LangFilePath);
  for (int k = 0; k < kColumnCount; ++k) {
    // The present title is the default, so a key missing from the language file leaves the column
    // title as it was.
    const std::string current = lvEncoders->headerItem()->text(k).toStdString();
    lvEncoders->SetColumnTitle(k, Q(file.ReadString("EncColumns", "c" + std::to_string(k), current)));
  }
  // Read back while the label holds only the translated caption. Taken after RefreshStatus, it
  // would contain the old count, and the next refresh would add a second number behind it.
  TotalListenersCaption = Label3->text().toStdString();
  if (InitDone) RefreshStatus();
}

void TForm4::AddMenuMnemonics() {
  // Language files carry no accelerator marks: every menu gets one from its
  // own caption, so the keyboard reaches each command in any language. The
  // style and language items keep their captions as they are.
  auto mark = [](const QList<QAction*>& items) {
    // Letters already taken in this menu, in lower case. Each item gets its first free letter or
    // digit. In the main menu "Settings..." takes s and "Event Log..." takes e, so "Settings
    // backup" becomes "Se&ttings backup", "Style" becomes "St&yle" and "Exit" becomes "E&xit".
    QString used;
    for (QAction* item : items) {
      QString text = item->text();
      if (item->isSeparator() || text.isEmpty()) continue;
      const qsizetype existing = text.indexOf('&');
      // A caption that already has a mark keeps it and reserves its letter for the items after it.
      // A lone "&" at the very end marks nothing and does not count.
      if (existing >= 0 && existing + 1 < text.size()) {
        used += text[existing + 1].toLower();
        continue;
      }
      qsizetype at = -1;
      for (qsizetype i = 0; i < text.size() && at < 0; ++i) {
        if (text[i].isLetterOrNumber() && !used.contains(text[i].toLower())) at = i;
      }
      // All letters of the caption are in use: the item stays without a mark instead of sharing
      // one.
      if (at < 0) continue;
      used += text[at].toLower();
      text.insert(at, '&');
      item->setText(text);
    }
  };
  // Letters need to differ only within one menu, so each call starts with none taken. The submenu
  // titles are marked along with the items of the menu that holds them.
  mark({Brenvoy1->menuAction(), Help1->menuAction()});
  mark(Brenvoy1->actions());
  mark(Settingsbackup1->actions());
  mark(Help1->actions());
}

void TForm4::BuildStyleMenu() {
  QStringList names = QStyleFactory::keys();
  names.sort(Qt::CaseInsensitive);
  for (const QString& name : names) {
    QAction* item = Style1->addAction(name);
    connect(item, &QAction::triggered, this, [this, item] { StyleChangeClick(*item); });
  }
}

void TForm4::StyleChangeClick(QAction& item) {
  // The item's text is the style's key for QStyleFactory and for the settings, so these captions
  // must be neither translated nor marked. QApplication takes ownership of the style; an unknown
  // name gives null and keeps the current look.
  if (PelmorIni) PelmorIni->Style = item.text().toStdString();
  if (QStyle* chosen = QStyleFactory::create(item.text())) QApplication::setStyle(chosen);
}

// ---- Commands --------------------------------------------------------------------------

void TForm4::btnStatsClick() {
  TfrmStats& window = GetStatusWindow(this);
  window.show();
  window.raise();
  window.activateWindow();
}

void TForm4::btCustomEncodersClick() {
  if (!PelmorIni) return;
  ShowCustomEncodersDialog(*PelmorIni, this);
  RefreshEncoderList();
  // Outputs may have been renumbered: a crash before the exit must not
  // leave them pointing at other encoders in the file.
  PelmorIni->Save();
}

void TForm4::EventLog1Click() {
  // Looking at the log counts as having seen the error, so the strip goes until it is shown again.
  pnError->hide();
  if (FShowLog) FShowLog();
}

void TForm4::Settings1Click() {
  auto dialog = std::make_unique<TUmxSettingsFrm>(this);
  if (dialog->exec() != QDialog::Accepted) return;
  // A changed source alone rebuilds the input while the outputs keep running. A changed mixer also
  // stops and restarts the outputs, and with neither changed the audio is not touched.
  if (dialog->SourceChanged || dialog->MixerChanged) ReinitAudio(dialog->MixerChanged);
  ApplyTrayMode();
}

void TForm4::FirstRunPrompt() {
  tmrFirsttTime->stop();
  const auto answer = QMessageBox::question(
      this, "Brenvoy",
      "This is the first time that you have run this program. Would you like to perform first-time setup?",
      QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
  if (answer != QMessageBox::Yes) return;
  // Without owner, as a window of its own on the first run.
  auto dialog = std::make_unique<TUmxSettingsFrm>(nullptr);
  dialog->NoRestart = true;
  if (dialog->exec() != QDialog::Accepted) return;
  // No change flags are looked at after the first setup: the input is rebuilt and all outputs are
  // restarted.
  ReinitAudio(true);
  ApplyTrayMode();
}

// The desktop's file manager shows the folder as the user; nothing here asks
// for raised rights.
void TForm4::OpenSettingsfolder1Click() { ShellOpen(DataFolder); }

// ---- Settings backup -------------------------------------------------------------------

namespace {

constexpr char kBackupFilter[] = "Brenvoy settings backup (*.zip)";
constexpr char kBackupErrorCaption[] = "Error creating backup";

// The single-instance lock file, which the running program holds open: never
// part of a backup, never replaced by a restore.
bool IsLockFileEntry(std::string_view name) { return name == "~tmp"; }

// Returns an empty text when the user cancels, which the callers take as "do nothing". Saving
// accepts a new name, opening only an existing file. A name typed without an ending gets one:
// "monday" becomes "monday.zip".
std::string ChosenBackupFile(QWidget* owner, const char* name, QFileDialog::AcceptMode mode) {
  QFileDialog dialog(owner);
  dialog.setObjectName(name);
  dialog.setAcceptMode(mode);
  dialog.setFileMode(mode == QFileDialog::AcceptSave ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  dialog.setDefaultSuffix("zip");
  dialog.setNameFilter(kBackupFilter);
  dialog.setDirectory(QDir::homePath());
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().front().toStdString();
}

void ShowBackupError(QWidget* owner, const std::string& message) {
  QMessageBox::critical(owner, kBackupErrorCaption, Q("An error occurred: " + message));
}

}  // namespace

void TForm4::Backup1Click() {
  const std::string archive = ChosenBackupFile(this, "SaveDialog1", QFileDialog::AcceptSave);
  if (!archive.empty()) BackupTo(archive);
}

void TForm4::BackupTo(const std::string& archiveFile) {
  // The archive holds the settings as they are now, window position included.
  SavePosition();
  // The archive is made from the files in the data folder, not from memory, so the settings have
  // to be written out first.
  if (PelmorIni) PelmorIni->Save();
  const platform::forms::ZipFolderResult result = platform::forms::ZipFolder(DataFolder, archiveFile, IsLockFileEntry);
  if (!result.ok) ShowBackupError(this, result.error);
}

void TForm4::Restore1Click() {
  const std::string archive = ChosenBackupFile(this, "OpenDialog1", QFileDialog::AcceptOpen);
  if (!archive.empty()) RestoreFrom(archive);
}

void TForm4::RestoreFrom(const std::string& archiveFile) {
  const platform::forms::UnzipResult result = platform::forms::UnzipIntoFolder(archiveFile, DataFolder, IsLockFileEntry);
  // Entries left out are logged one by one and do not end the restore by themselves; the result's
  // ok flag and the list of written files decide whether the program restarts.
  for (const auto& skipped : result.skipped)
    LogMessage("Settings restore: \"" + skipped.name + "\" not restored: " + skipped.reason, lkError);
  if (!result.ok) {
    ShowBackupError(this, result.error);
    return;
  }
  if (result.written.empty()) {
    // Restarting would only lose what the running program holds in memory.
    ShowBackupError(this, "The archive holds no file that can be restored (entries that would leave the settings folder and links are left out).");
    return;
  }
  // The restart ends the process without FormClose. The saving done there would write the settings
  // in memory over the files just restored.
  QMessageBox::information(this, "Settings backup/restore", "Backup restored successfully! Click OK to restart Brenvoy.");
  // Returns only when the guard could not be started; the program goes on.
  ShowBackupError(this, PlannedRestart());
}

void TForm4::miAccessibilityClick() {
  if (PelmorIni) PelmorIni->ScreenReaderMode = miAccessibility->isChecked();
  if (miAccessibility->isChecked()) SetButtonCaptionsFromHints(*this);
}

void TForm4::Contents1Click() {
  const std::string file = AppFolder + "Lang/" + (PelmorIni ? PelmorIni->LangDir : std::string()) + "/help.chm";
  std::error_code error;
  // The error code form returns false for a path that cannot be read, so that case shows the same
  // message instead of throwing.
  if (!std::filesystem::is_regular_file(file, error)) {
    // Without a help file the desktop would open nothing and say nothing.
    QMessageBox::information(this, "Brenvoy", "The help file is not installed: " + Q(file));
    return;
  }
  ShowHelpFile(file);
}

void TForm4::About1Click() {
  TfrmAbout about(this);
  about.exec();
}

// ---- Watchdog side ------------------------------------------------------------------------

void TForm4::StartWatchdog() {
  tmrInit->stop();
  if (!PelmorIni) return;
  std::vector<std::string> args;
  const QStringList arguments = QCoreApplication::arguments();
  // Argument 0 is the program's own name; only the options after it are handed on.
  for (qsizetype i = 1; i < arguments.size(); ++i) args.push_back(arguments[i].toStdString());
  ::StartWatchdog(args, PelmorIni->IsWatchdog, AppFolder, [](const std::string& text) { LogMessage(text, lkError); });
  // While a guard watches, a crash leaves a thread behind that answers its
  // probes with 0, so the guard restarts the program at once.
  if (WatchdogPID != 0 && FProbe) platform::crash::SetKeepAnsweringDescriptor(FProbe->ListeningDescriptor());
}

void TForm4::MadExException(const std::string& className, const std::string& message, bool& handled) {
  static constexpr std::string_view kFatal[] = {"EAccessViolation", "EOutOfMemory", "EOutOfResources",
                                                 "EInvalidPointer"};
  // Only the four names above are dealt with, compared exactly. For any other exception the method
  // returns without a log line and leaves `handled` as the caller set it.
  if (std::find(std::begin(kFatal), std::end(kFatal), className) == std::end(kFatal)) return;
  handled = false;
  LogMessage(message, lkError);
  if (PelmorIni && PelmorIni->IsWatchdog) {
    // The probe server made in FormCreate answers with this value, so from now on the guard reads
    // 0, its sign to restart the program. Without the watchdog setting the error is only logged.
    WatchdogHealth = 0;
    LogMessage("Program will be restarted bacause of fatal error.", lkError);
  }
}

bool TForm4::eventFilter(QObject* watched, QEvent* event) {
  if (watched == Label2) {
    const bool clicked = event->type() == QEvent::MouseButtonRelease;
    bool pressed = false;
    if (event->type() == QEvent::KeyPress) {
      // Qt reports the main Enter key as Key_Return and the one on the number pad as Key_Enter, so
      // both are tested. Other keys, Tab among them, go on to the label as usual.
      const int key = static_cast<QKeyEvent*>(event)->key();
      pressed = key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space;
    }
    if (clicked || pressed) {
      EventLog1Click();
      return true;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}
