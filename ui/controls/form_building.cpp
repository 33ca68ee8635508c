/*
 * Builds the labels, edits and buttons that dialogs share, so that naming, parents and signal
 * wiring come out alike. The builders make widgets through NamedWidget, except AddOkCancel, where
 * the button box creates the buttons and the names are set afterwards. Some hand back a widget or
 * layout, others fill the caller's pointers by reference.
 */
#include "ui/controls/form_building.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFont>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

QLabel* BuddyLabel(const char* name, const QString& text, QWidget* buddy, QWidget* parent) {
  auto* label = NamedWidget<QLabel>(name, text, parent);
  if (buddy != nullptr) label->setBuddy(buddy);
  return label;
}

QLineEdit* AddEditRow(QFormLayout& form, QWidget* page, const char* editName, const char* labelName,
                      const QString& labelText) {
  auto* edit = NamedWidget<QLineEdit>(editName, page);
  // The edit must exist before this call, since BuddyLabel needs it as the target of the label's
  // mnemonic.
  form.addRow(BuddyLabel(labelName, labelText, edit, page), edit);
  return edit;
}

QLabel* AddValueRow(QGridLayout& grid, QWidget* parent, int row, const char* captionName, const QString& caption,
                    const char* valueName, bool boldCaption) {
  auto* label = NamedWidget<QLabel>(captionName, caption, parent);
  if (boldCaption) {
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
  }
  auto* value = NamedWidget<QLabel>(valueName, parent);
  // Lets the user select and copy the value with the mouse, which a plain label does not allow.
  value->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setBuddy(value);
  grid.addWidget(label, row, 0, Qt::AlignLeft | Qt::AlignTop);
  grid.addWidget(value, row, 1, Qt::AlignLeft | Qt::AlignTop);
  return value;
}

QHBoxLayout* BrowseRow(QWidget* page, QLineEdit*& field, const char* fieldName, QPushButton*& browse,
                       const char* browseName, std::function<void()> onBrowse) {
  // The layout has no parent yet: the caller must add it to one of its own. The two widgets
  // already belong to `page`.
  auto* row = new QHBoxLayout;
  field = NamedWidget<QLineEdit>(fieldName, page);
  browse = NamedWidget<QPushButton>(browseName, "...", page);
  browse->setToolTip("Browse");
  browse->setAccessibleName("Browse");
  // The text's width plus 24 pixels for the frame, so the button stays narrow and the edit, with
  // stretch 1, takes the rest.
  browse->setFixedWidth(browse->fontMetrics().horizontalAdvance("...") + 24);
  // With `page` as context the connection ends when the page is destroyed, so onBrowse is not
  // called after that.
  QObject::connect(browse, &QPushButton::clicked, page, std::move(onBrowse));
  row->addWidget(field, 1);
  row->addWidget(browse);
  return row;
}

QPushButton* OkButton(QDialog& dialog, const char* name, std::function<void()> onOk) {
  auto* ok = NamedWidget<QPushButton>(name, "OK", &dialog);
  ok->setDefault(true);
  // A click runs onOk and nothing more: the dialog stays open unless onOk closes it, which leaves
  // room for checking the input first.
  QObject::connect(ok, &QPushButton::clicked, &dialog, std::move(onOk));
  return ok;
}

QPushButton* CancelButton(QDialog& dialog, const char* name) {
  auto* cancel = NamedWidget<QPushButton>(name, "Cancel", &dialog);
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  return cancel;
}

void AddOkCancel(QDialogButtonBox& box, QDialog& dialog, QPushButton*& ok, const char* okName, QPushButton*& cancel,
                 const char* cancelName, std::function<void()> onOk) {
  ok = box.addButton("OK", QDialogButtonBox::AcceptRole);
  ok->setObjectName(okName);
  ok->setDefault(true);
  cancel = box.addButton("Cancel", QDialogButtonBox::RejectRole);
  cancel->setObjectName(cancelName);
  // As in OkButton, the dialog is not accepted here; closing it is up to onOk.
  QObject::connect(ok, &QPushButton::clicked, &dialog, std::move(onOk));
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
}
