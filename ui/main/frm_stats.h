#pragma once
// The status window: a "Totals" page (total and peak-total listeners with a
// reset, the program's uptime, the current title, the relayed source's
// state) and one page per output with its status frame. One window for the
// whole run, made on first use; it refreshes itself every second, shown or
// hidden. The main window rebuilds its pages after every change of the output
// list (UpdateTabs) and drops an output's page when the output is deleted.
//
// Main thread only. Outputs are read under the output lock.
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <string>

class QLabel;
class QPushButton;
class QTabWidget;
class QTimer;
class TfrEncStats;

class TfrmStats : public QWidget {
  Q_OBJECT

 public:
  explicit TfrmStats(QWidget* mainForm = nullptr);
  ~TfrmStats() override;

  // Rebuilds the output pages from the output collection, keeps the active
  // page when it still exists, and refreshes.
  void UpdateTabs();
  // Frees the page of output `Idx` (page Idx + 1).
  void DeleteTab(int Idx);
  void RefreshStats();
  // The peaks start again from now: the peak total and every output's peak
  // become the current counts.
  void ResetPeaks();

  const std::string& TrackTitle() const { return FTrackTitle; }
  void TrackTitle(const std::string& title);

  int OutputPageCount() const;
  // The frame of output `index`, null when there is no such page.
  TfrEncStats* OutputFrame(int index) const;

  QTabWidget* PageControl1 = nullptr;
  QLabel* Label2 = nullptr;   // total listeners
  QLabel* Label7 = nullptr;   // peak listeners
  QLabel* Label4 = nullptr;   // uptime
  QLabel* Label8 = nullptr;   // current track title
  QLabel* Label9 = nullptr;   // "Source stream:"
  QLabel* Label10 = nullptr;  // source stream state
  QPushButton* btnResetPeaks = nullptr;
  QPushButton* Button1 = nullptr;  // Close
  QPushButton* Button2 = nullptr;  // Update
  QTimer* Timer1 = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void FormShow();
  void Timer1Timer();

  QPointer<QWidget> FMainForm;
  std::string FTrackTitle;
};

// Module start and end, from the program's ordered module list: the start
// takes the program's start tick (the uptime counts from it), the end frees
// the window before the settings and statistics it reads go.
void FrmStatsInitialize();
void FrmStatsFinalize();

// The one status window, made on the first call (placed over `mainForm` when
// it is given then).
TfrmStats& GetStatusWindow(QWidget* mainForm = nullptr);
// The window when it has been made, else null; never makes it.
TfrmStats* StatusWindowIfMade();

// The uptime text of a 32-bit tick since a start tick: the difference taken
// as an unsigned 32-bit count of milliseconds, so it starts again from
// 0:00:00 when the tick wraps after about 49.7 days.
std::string UptimeText(std::uint32_t nowTick, std::uint32_t startTick);

// The page caption of an output: its display name when that holds more than
// blanks (shown untrimmed), else "<format> <bitrate>k" ("FLAC " for FLAC).
// Caller holds the output lock.
class TBroadcastOutput;
std::string OutputTabCaption(const TBroadcastOutput& output);
