#pragma once
// The log window: the program log's lines on screen, newest at the bottom,
// error lines in red. It exists for the whole run; closing it only hides it
// and its lines stay. The main window hands Lines() to the program log
// (InitProgramLog) and shows the window from its menu, its "View Log" button
// and its error panel.
#include <QPointer>
#include <QWidget>

#include "core/log/wox_logger.h"

class QListView;
class TLogLinesModel;

class TfrmLog : public QWidget {
 public:
  // `mainForm`: the window this one is placed under (may be set later).
  explicit TfrmLog(QWidget* mainForm = nullptr);
  ~TfrmLog() override;

  void SetMainForm(QWidget* mainForm) { mainForm_ = mainForm; }

  // The list the program log writes into; lives as long as the window.
  TLogLines& Lines();

  // Shows the window (not modally) and places it under the main window.
  void ShowFrm();
  // Width of the main window, ScaleByPPI(175) high, directly under the main
  // window's frame: it follows the main window wherever that was moved.
  void PlaceBelowMainForm();

  QListView* ListView1 = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void FormShow();
  void ScrollToNewest();

  TLogLinesModel* model_ = nullptr;  // owned as a child, made before the view
  QPointer<QWidget> mainForm_;
};
