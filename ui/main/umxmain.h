#pragma once
// The program's main window: the list of stream outputs with their on/off
// check boxes and live status, the level meter, the menus, the tray and
// taskbar modes, the deferred start-up of the streaming system (DoInit) and
// the orderly shutdown (FormClose).
//
// Everything here runs on the main thread. Every access to the outputs takes
// the output lock.
#include <QMainWindow>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/message_window.h"
#include "platform/os/window_probe.h"
#include "ui/controls/WoxLevelGraph.h"
#include "ui/controls/WoxListView.h"

class QAction;
class QActionGroup;
class QGroupBox;
class QLabel;
class QMenu;
class QPushButton;
class QSystemTrayIcon;
class QTimer;
class QWidget;
class TDSPManagerFrm;
class TLogLines;

// Posted by FormShow to the window's own message window; its handler runs
// DoInit, so the window paints before the slow start-up.
inline constexpr std::uint32_t MsgDeferredInit = 0x8191;

// Set as the last step of DoInit.
extern bool InitDone;
// The translated caption of "Total listeners:", kept by ApplyLanguage.
extern std::string TotalListenersCaption;

// The program's adaptation of the encoder editor (and of the connection
// wizard it opens): the per-output title and station-info options are hidden,
// since every output sends its own station information. Other forms are left
// alone.
void InitEncoderEditFrm(QWidget& form);

class TForm4 : public QMainWindow {
 public:
  // Builds the controls and runs FormCreate.
  explicit TForm4(QWidget* parent = nullptr);
  ~TForm4() override;
  TForm4(const TForm4&) = delete;
  TForm4& operator=(const TForm4&) = delete;

  // The log window's list, which DoInit hands to the program log, and what
  // "Event Log..." opens. Set by the program before the window is shown.
  void SetLogWindow(TLogLines* lines, std::function<void()> showLog);
  // The DSP window, whose chain runs on the main mixer. Set by the program
  // before the window is shown; not owned.
  void SetDSPWindow(TDSPManagerFrm* window) { FDSPWindow = window; }

  // Closes the window as "Exit" does, but without the exit question: for an
  // end asked by the system (a terminal's Ctrl+C, a session's end), where
  // nobody may be there to answer.
  void CloseWithoutAsking();

  // The deferred start-up; runs once (InitDone).
  void DoInit();

  void RefreshEncoderList();
  void RefreshStatus();
  void StartAllOutputs();
  void StopAllOutputs();
  // Every output sends its own station information.
  static void ForceOverrideInfo();
  // Re-creates the audio input after a settings change; with `restartOutputs`
  // a new main mixer and every output restarted on it.
  void ReinitAudio(bool restartOutputs);

  void ApplyTrayMode();
  void BuildLanguageMenu(QMenu& menu);
  void ApplyLanguage();
  // Sets each column's width from the list; -1 keeps a column's width and
  // entries beyond the list's columns are ignored.
  void ApplyColumnWidths(const std::vector<std::int32_t>& widths);
  void SavePosition();
  void SaveColumnWidths();

  // The first tick of tmrInit: adopts a guard that restarted us or starts one.
  void StartWatchdog();
  // The crash reporter's exception event. For the fatal classes the report
  // goes on (handled false), the message is logged and, with the watchdog
  // option on, every later probe is answered with 0.
  void MadExException(const std::string& className, const std::string& message, bool& handled);

  // Event handlers of the list and the commands (the widgets call them).
  void lvEncodersChange(int row, bool checked);
  void lvEncodersDragDrop(int from, int to);
  // "Add" (edit false) and "Edit" (the selected row; nothing without one):
  // the encoder editor, then the list and the saved settings follow it.
  void BitBtn1Click(bool edit);
  void BitBtn3Click();
  void Language1Click(QAction& item);
  void StyleChangeClick(QAction& item);
  void Settings1Click();
  // The first-run prompt (tmrFirsttTime): on Yes the settings dialog, and on
  // its OK the audio input and the main mixer made anew.
  void FirstRunPrompt();
  void EventLog1Click();
  void btnStatsClick();
  void btCustomEncodersClick();
  // "DSP": the DSP window, modal; then both settings files are saved.
  void Button2Click();
  void OpenSettingsfolder1Click();
  // "Settings backup": the data folder into one zip archive, and back. A
  // restore ends with the planned restart, so it returns only when it failed.
  void Backup1Click();
  void Restore1Click();
  // The same without the file dialogs, for the archive chosen.
  void BackupTo(const std::string& archiveFile);
  void RestoreFrom(const std::string& archiveFile);
  void miAccessibilityClick();
  void Contents1Click();
  void About1Click();

  TWoxListView& EncoderList() { return *lvEncoders; }
  TWoxLevelGraph2& LevelGraph() { return *WoxLevelGraph21; }
  QLabel& TotalListenersLabel() { return *Label3; }
  QWidget& ErrorPanel() { return *pnError; }
  QMenu& LanguageMenu() { return *Language1; }
  QMenu& StyleMenu() { return *Style1; }
  platform::os::WindowHandle Handle() const;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildControls();
  void BuildMenus();
  void BuildTimers();
  void FormCreate();
  void FormShow();
  // False when the user declined to exit.
  bool FormClose();
  void BuildStyleMenu();
  void AddMenuMnemonics();
  void UpdateLevelMeter();
  // The DSP chain onto the current main mixer.
  void StartDSPChain();
  void TrayIconClick();
  std::string StatusCaptionFor(std::size_t index) const;

  // Controls, owned by their Qt parents.
  QGroupBox* GroupBox1 = nullptr;
  TWoxListView* lvEncoders = nullptr;
  QPushButton* BitBtn1 = nullptr;
  QPushButton* BitBtn2 = nullptr;
  QPushButton* BitBtn3 = nullptr;
  QLabel* Label3 = nullptr;
  TWoxLevelGraph2* WoxLevelGraph21 = nullptr;
  QPushButton* btnStats = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;
  QWidget* pnError = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* sConfirm = nullptr;
  QSystemTrayIcon* TrayIcon1 = nullptr;
  QMenu* TrayMenu = nullptr;
  QMenu* Brenvoy1 = nullptr;
  QMenu* Settingsbackup1 = nullptr;
  QMenu* Style1 = nullptr;
  QMenu* Language1 = nullptr;
  QActionGroup* LanguageGroup = nullptr;
  QAction* miAccessibility = nullptr;
  QMenu* Help1 = nullptr;

  QTimer* tmrVuMeter = nullptr;
  QTimer* tmrMetadata = nullptr;
  QTimer* tmrStatusChecker = nullptr;
  QTimer* tmrInit = nullptr;
  QTimer* tmrFirsttTime = nullptr;

  QString FVersionSuffix;  // " (1.2.3.4)" after the title
  bool FInUpdateList = false;
  bool FClosing = false;
  bool FSkipExitQuestion = false;
  TLogLines* FLogLines = nullptr;
  TDSPManagerFrm* FDSPWindow = nullptr;
  std::function<void()> FShowLog;
  // The form's own message window (deferred init).
  std::unique_ptr<platform::os::MessageWindow> FWindow;
  // Answers the watchdog's probes of "TForm4" on the main thread.
  std::unique_ptr<platform::os::WindowProbeServer> FProbe;
};
