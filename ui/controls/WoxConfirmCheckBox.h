#pragma once
// A check box that asks before the user changes it. OnBeforeChange may clear
// AllowChange; the box then stays as it is and OnClick does not run. Setting
// the state from code (setChecked) never asks.
//
// Use OnClick for the click: Qt's clicked() signal is also sent for a
// refused click.
#include <QCheckBox>

#include <functional>

class TWoxConfirmCheckBox : public QCheckBox {
  Q_OBJECT

 public:
  explicit TWoxConfirmCheckBox(QWidget* parent = nullptr);
  explicit TWoxConfirmCheckBox(const QString& text, QWidget* parent = nullptr);

  using TBeforeChangeEvent = std::function<void(TWoxConfirmCheckBox& sender, bool& AllowChange)>;
  TBeforeChangeEvent OnBeforeChange;
  std::function<void(TWoxConfirmCheckBox& sender)> OnClick;

 protected:
  // Every user toggle (click, space) passes here; setChecked does not.
  void nextCheckState() override;

 private:
  void Clicked();

  bool refused_ = false;
};
