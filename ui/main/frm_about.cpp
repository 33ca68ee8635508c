/*
 * Shows the product name and file version and throws on request when F8 or F9 is released. The
 * constructor builds everything once; each time the program shows the box, it is translated,
 * resized and centred on its owner again. Key releases come in by two ways, the event filter for
 * the child widgets and keyReleaseEvent for the dialog, and both end in FormKeyUp.
 */
#include "ui/main/frm_about.h"

#include <QApplication>
#include <QFont>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "core/util/wox_utils.h"
#include "ui/lang/lang_1.h"

namespace {

constexpr int kNamePixelSize = 32;
constexpr int kVersionPixelSize = 13;

QFont BoldPixelFont(const QFont& base, int pixels) {
  QFont font(base);
  font.setPixelSize(pixels);
  font.setBold(true);
  return font;
}

}  // namespace

TfrmAbout::TfrmAbout(QWidget* owner) : QDialog(owner) {
  setObjectName("frmAbout");
  setWindowTitle("About Brenvoy");
  setModal(true);

  Label1 = new QLabel("Brenvoy", this);
  Label1->setObjectName("Label1");
  Label1->setFont(BoldPixelFont(font(), kNamePixelSize));
  Label4 = new QLabel(this);
  Label4->setObjectName("Label4");
  Label4->setFont(BoldPixelFont(font(), kVersionPixelSize));
  Label4->setTextInteractionFlags(Qt::TextSelectableByMouse);
  Button1 = new QPushButton("OK", this);
  Button1->setObjectName("Button1");
  Button1->setDefault(true);
  // The dialog's Escape is its cancel: it closes the box like the button.
  connect(Button1, &QPushButton::clicked, this, &QDialog::accept);

  auto* names = new QHBoxLayout;
  names->addWidget(Label1, 0, Qt::AlignBottom);
  names->addWidget(Label4, 0, Qt::AlignBottom);
  names->addStretch(1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(Button1);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(names);
  layout->addStretch(1);
  layout->addLayout(buttons);
  layout->setSizeConstraint(QLayout::SetMinimumSize);

  // Key preview: the box sees every key released in it, whichever control
  // has the focus.
  for (QWidget* child : findChildren<QWidget*>()) child->installEventFilter(this);
  Button1->setFocus();
  FormCreate();
}

void TfrmAbout::FormCreate() {
  // The version is read from the running program's own file.
  Label4->setText(QString::fromStdString(GetFileVersionStr(QApplication::applicationFilePath().toStdString())));
}

void TfrmAbout::FormKeyUp(int key) {
  if (key == Qt::Key_F8) throw EDivByZero();
  if (key == Qt::Key_F9) throw EAccessViolation();
}

void TfrmAbout::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Shows by the window system, such as a restore after minimising, leave the box as and where it
  // is.
  if (event->spontaneous()) return;
  TranslateFormCaptions(*this, "About", false);
  // Translated texts can change the size; the box is centred on its owner
  // at the size it is shown with.
  adjustSize();
  if (QWidget* owner = parentWidget()) {
    const QRect frame = frameGeometry();
    // Moves by the distance between the two centres: owner at 500,400 and box at 420,380 shift it
    // by 80,20.
    move(pos() + owner->window()->frameGeometry().center() - frame.center());
  }
}

void TfrmAbout::keyReleaseEvent(QKeyEvent* event) {
  // A held key also sends repeated releases; only the real one counts.
  if (!event->isAutoRepeat()) FormKeyUp(event->key());
  QDialog::keyReleaseEvent(event);
}

bool TfrmAbout::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyRelease) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (!key->isAutoRepeat()) FormKeyUp(key->key());
  }
  // The event goes on to the control, so Button1 still gets its own keys.
  return QDialog::eventFilter(watched, event);
}
