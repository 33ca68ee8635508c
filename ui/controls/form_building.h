#pragma once
// Small builders for the dialogs' controls. Every control gets its component
// name as objectName: the language files and the form files find it by it.
#include <QString>

#include <functional>
#include <utility>

class QDialog;
class QDialogButtonBox;
class QFormLayout;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

// A new widget of type W, built from `args` and named `name`.
template <class W, class... Args>
W* NamedWidget(const char* name, Args&&... args) {
  auto* widget = new W(std::forward<Args>(args)...);
  widget->setObjectName(name);
  return widget;
}

// A label whose mnemonic moves the focus to `buddy` (none when null).
QLabel* BuddyLabel(const char* name, const QString& text, QWidget* buddy, QWidget* parent);

// A line edit with its label on a form row: the edit is built first, the
// label after it, so the focus chain is the same as a hand-built row.
QLineEdit* AddEditRow(QFormLayout& form, QWidget* page, const char* editName, const char* labelName,
                      const QString& labelText);

// A caption and a selectable value label on grid row `row`; the value is returned.
QLabel* AddValueRow(QGridLayout& grid, QWidget* parent, int row, const char* captionName, const QString& caption,
                    const char* valueName, bool boldCaption = false);

// A line edit and its "..." browse button side by side; `onBrowse` runs on a click.
QHBoxLayout* BrowseRow(QWidget* page, QLineEdit*& field, const char* fieldName, QPushButton*& browse,
                       const char* browseName, std::function<void()> onBrowse);

// The default "OK" button that runs `onOk` and the "Cancel" button that
// rejects the dialog, as loose push buttons for a layout of the caller's.
QPushButton* OkButton(QDialog& dialog, const char* name, std::function<void()> onOk);
QPushButton* CancelButton(QDialog& dialog, const char* name);

// The same pair added to a button box.
void AddOkCancel(QDialogButtonBox& box, QDialog& dialog, QPushButton*& ok, const char* okName, QPushButton*& cancel,
                 const char* cancelName, std::function<void()> onOk);
