/*
 * Lets OnBeforeChange veto a click: nextCheckState keeps the old state on refusal and leaves the
 * answer in refused_, which Clicked then reads to hold back OnClick.
 */
#include "ui/controls/WoxConfirmCheckBox.h"

TWoxConfirmCheckBox::TWoxConfirmCheckBox(QWidget* parent) : TWoxConfirmCheckBox(QString(), parent) {}

TWoxConfirmCheckBox::TWoxConfirmCheckBox(const QString& text, QWidget* parent)
    : QCheckBox(text, parent) {
  connect(this, &QAbstractButton::clicked, this, [this] { Clicked(); });
}

void TWoxConfirmCheckBox::nextCheckState() {
  bool allowChange = true;
  if (OnBeforeChange) OnBeforeChange(*this, allowChange);
  refused_ = !allowChange;
  if (refused_) return;
  QCheckBox::nextCheckState();
}

// Qt sends clicked() right after nextCheckState(), refused or not.
void TWoxConfirmCheckBox::Clicked() {
  const bool refused = refused_;
  // Cleared so that one refusal silences only one click.
  refused_ = false;
  if (!refused && OnClick) OnClick(*this);
}
