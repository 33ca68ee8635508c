/*
 * Edits a list of encoders in place, on the settings object handed to the constructor. Picking a
 * row loads the three fields from the encoder, and each change of a field writes back to it, with
 * the command line passing a syntax check first. Changing rows, adding and closing all ask
 * LineAccepted before they go on. Two members hold this together: InUpdate marks field changes
 * made by the code and not the user, and FSelected remembers which row the fields show even after
 * the list has moved on.
 */
#include "ui/dialogs/frm_customencoder.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

#include "core/model/jiv_settings.h"
#include "platform/os/ascii.h"
#include "ui/controls/wox_ui_utils.h"
#include "ui/lang/lang_1.h"

namespace {

constexpr int kDesignClientWidth = 586;
constexpr int kDesignClientHeight = 175;

QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string S(const QString& text) { return text.toStdString(); }

// Gives "{Bitrate}, {Channels}, {SampleRate}, {KSampleRate}". The hint label and the error
// messages both use it, so a new entry in kEncoderPlaceholders shows up in each.
std::string KnownPlaceholders() {
  std::string all;
  for (const std::string_view name : kEncoderPlaceholders) {
    if (!all.empty()) all += ", ";
    all += name;
  }
  return all;
}

bool IsKnownPlaceholder(std::string_view text) {
  for (const std::string_view name : kEncoderPlaceholders) {
    // Equal length turns the prefix test into a whole match that ignores case: "{BITRATE}" passes,
    // "{Bit}" does not.
    if (text.size() == name.size() && platform::os::StartsWithNoCase(text, name)) return true;
  }
  return false;
}

// Where the double quote that is never closed starts, npos when all close.
std::size_t UnclosedQuote(std::string_view line) {
  // Doubles as the state: npos means outside quotes, any other value is the index of the quote
  // that opened the current part.
  std::size_t opened = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (opened == std::string_view::npos) {
      if (line[i] == '"') opened = i;
      continue;
    }
    // Inside quotes a backslash and quote are skipped as a pair. In "a\"b the quote at 0 opens,
    // the pair is passed over and the text ends, so 0 is returned. Outside quotes a backslash has
    // no such effect.
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
      ++i;
    } else if (line[i] == '"') {
      opened = std::string_view::npos;
    }
  }
  return opened;
}

}  // namespace

// Reports the first problem found, quotes before placeholders, with positions counted from 1. An
// empty line passes, which is why clearing the field is a way out of an error.
std::string CheckEncoderCommandLine(std::string_view line) {
  if (const std::size_t quote = UnclosedQuote(line); quote != std::string_view::npos) {
    return "The quote (\") at position " + std::to_string(quote + 1) + " of the command line is never closed.";
  }
  for (std::size_t open = line.find('{'); open != std::string_view::npos; open = line.find('{', open + 1)) {
    const std::size_t close = line.find('}', open);
    if (close == std::string_view::npos) {
      return "The placeholder at position " + std::to_string(open + 1) + " of the command line is never closed by \"}\". Placeholders: " +
             KnownPlaceholders() + ".";
    }
    // In "lame -b {Bitrate} -" the braces are at 8 and 16, so nine characters are taken, both
    // braces included. The text runs to the first "}", so a second "{" before it becomes part of
    // an unknown name.
    const std::string_view placeholder = line.substr(open, close - open + 1);
    if (!IsKnownPlaceholder(placeholder)) {
      return "The command line holds the unknown placeholder \"" + std::string(placeholder) +
             "\". Placeholders: " + KnownPlaceholders() + ".";
    }
    open = close;
  }
  return {};
}

TCustomEncodersFrm::TCustomEncodersFrm(TBroadcastSettings& settings, QWidget* parent)
    : QDialog(parent), CustomEncodersSettings(settings) {
  setObjectName("CustomEncodersFrm");
  setWindowTitle("Custom encoders");
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setModal(true);

  ListBox1 = new QListWidget(this);
  ListBox1->setObjectName("ListBox1");
  ListBox1->setAccessibleName("Custom encoders");
  connect(ListBox1, &QListWidget::currentRowChanged, this, [this] { ListBox1Click(); });

  BitBtn8 = new QPushButton(this);
  BitBtn8->setObjectName("BitBtn8");
  BitBtn8->setToolTip("Add");
  BitBtn8->setAccessibleName("Add");
  BitBtn8->setIcon(style()->standardIcon(QStyle::SP_FileDialogNewFolder));
  // Buttons in a dialog are auto-default unless told otherwise, and a focused one would take over
  // the Enter key from Close.
  BitBtn8->setAutoDefault(false);
  connect(BitBtn8, &QPushButton::clicked, this, [this] { BitBtn8Click(); });
  BitBtn9 = new QPushButton(this);
  BitBtn9->setObjectName("BitBtn9");
  BitBtn9->setToolTip("Delete");
  BitBtn9->setAccessibleName("Delete");
  BitBtn9->setIcon(style()->standardIcon(QStyle::SP_TrashIcon));
  BitBtn9->setAutoDefault(false);
  connect(BitBtn9, &QPushButton::clicked, this, [this] { BitBtn9Click(); });

  // The three fields share one handler. textChanged also fires when the code sets the text, so
  // loading a field has to run under InUpdate.
  auto makeEdit = [this](const char* labelName, const char* caption, const char* editName, QLabel*& label) {
    label = new QLabel(caption, this);
    label->setObjectName(labelName);
    auto* edit = new QLineEdit(this);
    edit->setObjectName(editName);
    label->setBuddy(edit);
    connect(edit, &QLineEdit::textChanged, this, [this] { Edit1Change(); });
    return edit;
  };
  Edit1 = makeEdit("Label1", "&Name", "Edit1", Label1);
  Edit2 = makeEdit("Label2", "&Command line", "Edit2", Label2);
  Edit3 = makeEdit("Label3", "&MIME type", "Edit3", Label3);
  Edit2->setPlaceholderText("lame -r -s {KSampleRate} -b {Bitrate} - -");

  lbPlaceholders = new QLabel(Q("Placeholders: " + KnownPlaceholders()), this);
  lbPlaceholders->setObjectName("lbPlaceholders");
  lbLineError = new QLabel(this);
  lbLineError->setObjectName("lbLineError");
  lbLineError->setWordWrap(true);
  QPalette red = lbLineError->palette();
  red.setColor(QPalette::WindowText, Qt::red);
  lbLineError->setPalette(red);
  // Room for two lines of the reason is kept, so that the fields do not
  // jump while the user types through a half-written placeholder.
  lbLineError->setMinimumHeight(2 * lbLineError->fontMetrics().lineSpacing());
  QSizePolicy keepRoom = lbLineError->sizePolicy();
  keepRoom.setRetainSizeWhenHidden(true);
  lbLineError->setSizePolicy(keepRoom);
  lbLineError->hide();

  Button1 = new QPushButton("Close", this);
  Button1->setObjectName("Button1");
  Button1->setDefault(true);
  // accept ends in done, so this button is held back by an invalid command line as well.
  connect(Button1, &QPushButton::clicked, this, [this] { accept(); });

  auto* left = new QVBoxLayout;
  left->addWidget(ListBox1, 1);
  auto* listButtons = new QHBoxLayout;
  listButtons->addWidget(BitBtn8);
  listButtons->addWidget(BitBtn9);
  listButtons->addStretch(1);
  left->addLayout(listButtons);

  auto* fields = new QGridLayout;
  fields->addWidget(Label1, 0, 0);
  fields->addWidget(Label3, 0, 1);
  fields->addWidget(Edit1, 1, 0);
  fields->addWidget(Edit3, 1, 1);
  fields->addWidget(Label2, 2, 0, 1, 2);
  fields->addWidget(Edit2, 3, 0, 1, 2);
  fields->addWidget(lbPlaceholders, 4, 0, 1, 2);
  fields->addWidget(lbLineError, 5, 0, 1, 2);
  fields->setRowStretch(6, 1);
  auto* close = new QHBoxLayout;
  close->addStretch(1);
  close->addWidget(Button1);
  fields->addLayout(close, 7, 0, 1, 2);

  auto* layout = new QHBoxLayout(this);
  layout->addLayout(left, 1);
  layout->addLayout(fields, 3);
  setTabOrder(ListBox1, BitBtn8);
  setTabOrder(BitBtn8, BitBtn9);
  setTabOrder(BitBtn9, Edit1);
  setTabOrder(Edit1, Edit3);
  setTabOrder(Edit3, Edit2);
  setTabOrder(Edit2, Button1);
  resize(std::max(ScaleByPPI(kDesignClientWidth), sizeHint().width()),
         std::max(ScaleByPPI(kDesignClientHeight), sizeHint().height()));
}

void TCustomEncodersFrm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Spontaneous events come from the window system, for example on restoring a minimised window.
  // Refilling the list then would drop the selection and the text in the fields.
  if (event->spontaneous()) return;
  FillList();
  SetVistaFont(*this);
  TranslateFormCaptions(*this, "CustomEncoders", false);
  // The font and the translated texts may need more room than the design.
  lbLineError->setMinimumHeight(2 * lbLineError->fontMetrics().lineSpacing());
  // Only ever grows the window, so a size that is already large enough stays.
  resize(std::max(width(), sizeHint().width()), std::max(height(), sizeHint().height()));
  TranslateForm(*this, LangFilePath, "CustomEncoders.Hints", false, "toolTip");
  if (parentWidget() != nullptr) move(parentWidget()->frameGeometry().center() - rect().center());
}

// Rebuilds the list from the settings and leaves no row selected. ListBox1Click then runs with row
// -1, so a caller that had a row selected must set FSelected to -1 first; otherwise the check for
// an invalid line would run against the old row.
void TCustomEncodersFrm::FillList() {
  InUpdate = true;
  {
    // Clearing and filling would otherwise emit row changes and run ListBox1Click on a half-built
    // list.
    const QSignalBlocker quiet(ListBox1);
    ListBox1->clear();
    const auto& encoders = CustomEncodersSettings.CustomEncoders();
    for (std::size_t i = 0; i < encoders.Count(); ++i) ListBox1->addItem(Q(encoders.Items(i).Name()));
    ListBox1->setCurrentRow(-1);
  }
  InUpdate = false;
  ListBox1Click();
}

void TCustomEncodersFrm::ListBox1Click() {
  const int row = ListBox1->currentRow();
  // A line that was not taken is corrected or cleared before the edits
  // show another encoder: switching would drop it without a word.
  if (!InUpdate && row != FSelected && !LineAccepted()) {
    // With signals on, putting the row back would run this method again with the old row, reload
    // the fields from the settings and lose the very text the user is asked to correct.
    const QSignalBlocker quiet(ListBox1);
    ListBox1->setCurrentRow(FSelected);
    return;
  }
  FSelected = row;
  const bool selected = row >= 0;
  for (QWidget* control : {static_cast<QWidget*>(Label1), static_cast<QWidget*>(Label2),
                           static_cast<QWidget*>(Label3), static_cast<QWidget*>(Edit1),
                           static_cast<QWidget*>(Edit2), static_cast<QWidget*>(Edit3)}) {
    control->setEnabled(selected);
  }
  // Edit1Change writes all three fields to the current row. Unguarded, setting the name first
  // would copy the previous encoder's command line and MIME type into the new one.
  InUpdate = true;
  if (selected) {
    const TCustomEncoder& encoder = CustomEncodersSettings.CustomEncoders().Items(static_cast<std::size_t>(row));
    Edit1->setText(Q(encoder.Name()));
    Edit2->setText(Q(encoder.CommandLine()));
    Edit3->setText(Q(encoder.ContentType()));
  } else {
    Edit1->clear();
    Edit2->clear();
    Edit3->clear();
  }
  ShowLineError({});
  InUpdate = false;
}

void TCustomEncodersFrm::Edit1Change() {
  if (InUpdate) return;
  const int row = ListBox1->currentRow();
  if (row < 0) return;
  InUpdate = true;
  TCustomEncoder& encoder = CustomEncodersSettings.CustomEncoders().Items(static_cast<std::size_t>(row));
  encoder.Name(S(Edit1->text()));
  encoder.ContentType(S(Edit3->text()));
  const std::string line = S(Edit2->text());
  const std::string error = CheckEncoderCommandLine(line);
  // While "{Bitrate}" is typed, the line is refused from the "{" until the "}" completes a known
  // name; during that time the encoder keeps the line it had.
  if (error.empty()) encoder.CommandLine(line);
  ShowLineError(error);
  ListBox1->item(row)->setText(Edit1->text());
  InUpdate = false;
}

void TCustomEncodersFrm::ShowLineError(const std::string& error) {
  lbLineError->setText(Q(error));
  lbLineError->setVisible(!error.empty());
}

// Judges the field on behalf of FSelected, not of the list's current row, because the list has
// already moved when ListBox1Click asks. With no row selected there is nothing to refuse.
bool TCustomEncodersFrm::LineAccepted() {
  if (FSelected < 0 || !Edit2->isEnabled()) return true;
  const std::string error = CheckEncoderCommandLine(S(Edit2->text()));
  if (error.empty()) return true;
  QMessageBox::warning(this, windowTitle(),
                       Q(error + "\n\nCorrect the command line or clear it; until then the encoder keeps its last "
                                 "valid command line."));
  Edit2->setFocus();
  return false;
}

// Accepting, Escape and the title bar's close button all arrive here. Returning without the base
// call keeps the dialog open.
void TCustomEncodersFrm::done(int result) {
  if (!LineAccepted()) return;
  QDialog::done(result);
}

void TCustomEncodersFrm::BitBtn8Click() {
  // FillList reloads the fields, so an invalid line must be settled before the new encoder is
  // added.
  if (!LineAccepted()) return;
  auto& encoders = CustomEncodersSettings.CustomEncoders();
  TCustomEncoder& encoder = encoders.Add();
  // The count already includes the new entry: with two encoders present, the third is named
  // "ENC3".
  encoder.Name("ENC" + std::to_string(encoders.Count()));
  FSelected = -1;
  FillList();
}

void TCustomEncodersFrm::BitBtn9Click() {
  // No LineAccepted here: an invalid line belongs to the row that is about to go.
  const int row = ListBox1->currentRow();
  if (row < 0) return;
  const auto answer =
      QMessageBox::warning(this, "Delete", "Are you sure?", QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer != QMessageBox::Yes) return;
  CustomEncodersSettings.CustomEncoders().Delete(static_cast<std::size_t>(row));
  {
    // Held for the whole loop, so code that takes the same lock does not see some outputs
    // renumbered and others not.
    TOutputsLockGuard lock;
    auto& outputs = CustomEncodersSettings.BOutputs();
    for (std::size_t i = 0; i < outputs.Count(); ++i) {
      TBroadcastOutput& output = outputs.Items(i);
      // Turns the output's format into a row of the list. When row 1 is deleted, format 8 (row 1)
      // falls back to MP3, format 9 (row 2) becomes 8, and format 7 (row 0) stays. Built-in
      // formats give a negative number and match neither branch.
      const std::int32_t custom = output.iFormat() - kFirstCustomFormat;
      if (custom == row) {
        output.iFormat(ofMP3);
      } else if (custom > row) {
        output.iFormat(output.iFormat() - 1);
      }
    }
  }
  // The old row number may now name another encoder or none. At -1 it agrees with the row FillList
  // sets, so no check runs on the deleted encoder's text.
  FSelected = -1;
  FillList();
}

void ShowCustomEncodersDialog(TBroadcastSettings& settings, QWidget* parent) {
  TCustomEncodersFrm dialog(settings, parent);
  dialog.exec();
}
