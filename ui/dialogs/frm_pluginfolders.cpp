/*
 * Lets the user see the fixed Winamp DSP plug-in folder and change the folder scanned for VST
 * effects, and open either one in the file manager. The constructor builds the controls, and the
 * first show event fills them from the plug-in settings. Edits stay in the VST field until OK
 * writes them to those settings; Cancel leaves the settings as they were. Both "open folder" links
 * end in OpenPluginFolder, the VST link after offering to create a folder that does not exist.
 */
#include "ui/dialogs/frm_pluginfolders.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>
#include <system_error>

#include "core/dsp/qvx_plugins.h"
#include "core/model/jiv_settings.h"
#include "platform/os/folders.h"
#include "platform/os/message_box.h"
#include "ui/controls/WoxURLLabel.h"
#include "ui/controls/form_building.h"
#include "ui/controls/wox_ui_utils.h"
#include "ui/dialogs/dsp_forms.h"

namespace {

std::string Trimmed(const QString& text) { return text.trimmed().toStdString(); }

// The caller has to set OnClick, since the link does nothing here by itself. TabFocus lets the
// keyboard reach it.
TWoxURLLabel* OpenFolderLink(QWidget* parent, const char* name) {
  auto* link = new TWoxURLLabel(parent);
  link->setObjectName(name);
  link->setText("open folder");
  link->setFocusPolicy(Qt::TabFocus);
  return link;
}

}  // namespace

// A failure is reported here, so the two link handlers can ignore the result.
bool OpenPluginFolder(const std::string& folder) {
  // Never through an elevation prompt: a file manager running with raised
  // rights would hand them to everything opened from it.
  if (ShellOpen(folder)) return true;
  platform::os::ShowMessage("Unable to open the folder \"" + folder + "\".", "Error",
                            platform::os::MessageIcon::Error);
  return false;
}

TPluginFoldersFrm::TPluginFoldersFrm(QWidget* parent) : QDialog(parent) {
  setObjectName("PluginFoldersFrm");
  setWindowTitle("Plugin Location");
  auto* layout = new QVBoxLayout(this);
  auto* grid = new QGridLayout;

  auto* label1 = NamedWidget<QLabel>("Label1", "Winamp DSP plugins", this);
  Edit1 = NamedWidget<QLineEdit>("Edit1", this);
  Edit1->setReadOnly(true);
  label1->setBuddy(Edit1);
  Button1 = NamedWidget<QPushButton>("Button1", "...", this);
  // The DSP folder cannot be changed, so its browse button stays disabled, has no handler and is
  // left out of the tab order below.
  Button1->setEnabled(false);
  Label27 = OpenFolderLink(this, "Label27");
  Label27->OnClick = [this](TWoxURLLabel&) { Label27Click(); };

  auto* label3 = NamedWidget<QLabel>("Label3", "&VST plugins", this);
  Edit2 = NamedWidget<QLineEdit>("Edit2", this);
  label3->setBuddy(Edit2);
  Button2 = NamedWidget<QPushButton>("Button2", "...", this);
  Button2->setAccessibleName("Browse VST folder");
  connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
  Label2 = OpenFolderLink(this, "Label2");
  Label2->OnClick = [this](TWoxURLLabel&) { Label2Click(); };

  // The caption spans all three columns and the link shares the last of them, so the link sits at
  // the right end of the caption's row.
  grid->addWidget(label1, 0, 0, 1, 3);
  grid->addWidget(Label27, 0, 2, Qt::AlignRight);
  grid->addWidget(Edit1, 1, 0, 1, 2);
  grid->addWidget(Button1, 1, 2);
  grid->addWidget(label3, 2, 0, 1, 3);
  grid->addWidget(Label2, 2, 2, Qt::AlignRight);
  grid->addWidget(Edit2, 3, 0, 1, 2);
  grid->addWidget(Button2, 3, 2);
  grid->setColumnStretch(0, 1);
  layout->addLayout(grid);
  layout->addStretch(1);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  Button3 = OkButton(*this, "Button3", [this] { Button3Click(); });
  Button4 = CancelButton(*this, "Button4");
  buttons->addWidget(Button3);
  buttons->addWidget(Button4);
  layout->addLayout(buttons);

  setTabOrder(Edit1, Label27);
  setTabOrder(Label27, Edit2);
  setTabOrder(Edit2, Button2);
  setTabOrder(Button2, Label2);
  setTabOrder(Label2, Button3);
  setTabOrder(Button3, Button4);
  resize(422, 134);
}

// Filling happens on the first show only; hiding and showing the dialog again keeps text that was
// typed but not yet stored.
void TPluginFoldersFrm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (FShown) return;
  FShown = true;
  FormShow();
}

// Without plug-in settings the VST field is left empty.
void TPluginFoldersFrm::FormShow() {
  TranslateDSPForm(*this, "PluginFolders.Captions");
  CenterOnMainForm(*this);
  Edit1->setText(QString::fromStdString(GetWinampPluginsFolder()));
  std::string text;
  if (const TJIVSystemIni* settings = GetPluginSettings()) {
    for (const auto& line : settings->VSTFolder()) text += (text.empty() ? "" : "\n") + line;
  }
  Edit2->setText(QString::fromStdString(text).trimmed());
}

// The string carries the current text in and the chosen folder out; a false result leaves the
// field untouched.
void TPluginFoldersFrm::Button2Click() {
  std::string folder = Trimmed(Edit2->text());
  if (SelectFolder(folder)) Edit2->setText(QString::fromStdString(folder));
}

// The error_code overload keeps an unreadable path from throwing; such a path counts as not being
// a directory and brings the warning.
void TPluginFoldersFrm::Button3Click() {
  const std::string folder = platform::os::WithTrailingSlash(Trimmed(Edit2->text()));
  std::error_code error;
  if (!folder.empty() && !std::filesystem::is_directory(folder, error)) {
    // Kept all the same (the folder may be made later), but the user learns
    // now why no VST plug-in will be listed.
    QMessageBox::warning(this, "VST plugins",
                         QString::fromStdString("The folder \"" + folder +
                                                "\" does not exist. No VST plugins can be found there."));
  }
  // The one folder replaces the whole stored list. Without settings nothing is stored, yet the
  // dialog still closes as accepted.
  if (TJIVSystemIni* settings = GetPluginSettings()) settings->VSTFolder() = {folder};
  accept();
}

void TPluginFoldersFrm::Label27Click() { OpenPluginFolder(Edit1->text().toStdString()); }

// Works on the text in the field, stored or not. A folder created here stays on disk even if the
// dialog is cancelled afterwards.
void TPluginFoldersFrm::Label2Click() {
  const std::string folder = Trimmed(Edit2->text());
  if (folder.empty()) return;
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) {
    if (QMessageBox::question(this, "Create directory", "Directory does not exist, create?",
                              QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
      return;
    }
    // Missing parent folders are made too. The return value is ignored because it also is false
    // when nothing had to be created; the error code and a second look at the disk decide.
    std::filesystem::create_directories(folder, error);
    if (error || !std::filesystem::is_directory(folder)) {
      platform::os::ShowMessage("Unable to create the folder \"" + folder + "\": " + error.message(), "Error",
                                platform::os::MessageIcon::Error);
      return;
    }
  }
  OpenPluginFolder(folder);
}
