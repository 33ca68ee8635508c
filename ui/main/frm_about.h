#pragma once
// The about box: product name and program version, shown modally by the
// main window. Releasing F8 or F9 in it raises a division-by-zero or an
// access-violation error, so the handling of unexpected errors (the crash
// report and the main window's reaction) can be tried on a running program.
#include <QDialog>

#include <stdexcept>

class QLabel;
class QPushButton;

// The two errors the about box raises on request. They are ordinary C++
// exceptions of their own classes (no division or memory access is made), so
// whatever handles the program's unhandled errors can tell them apart.
class EDivByZero : public std::runtime_error {
 public:
  EDivByZero() : std::runtime_error("Division by zero") {}
};

class EAccessViolation : public std::runtime_error {
 public:
  EAccessViolation() : std::runtime_error("Access violation") {}
};

class TfrmAbout : public QDialog {
 public:
  explicit TfrmAbout(QWidget* owner);

  // F8 throws EDivByZero, F9 EAccessViolation; other keys do nothing.
  static void FormKeyUp(int key);

  QLabel* Label1 = nullptr;  // product name
  QLabel* Label4 = nullptr;  // file version
  QPushButton* Button1 = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FormCreate();
};
