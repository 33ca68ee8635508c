/*
 * Lets the user pick one effect from a list of those available and switch the two plug-in families
 * on or off. The dialog owns the list L, and SelectedDSP points into it, so the pick lasts only
 * until the next refresh or the end of the dialog. Each refresh replaces L and the visible rows
 * together, since a row number serves as the index into L. Family switches and folder changes go
 * into the plug-in settings first and then refresh the list.
 */
#include "ui/dialogs/frm_dsplist.h"

#include <QHBoxLayout>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/model/jiv_settings.h"
#include "ui/controls/WoxConfirmCheckBox.h"
#include "ui/controls/form_building.h"
#include "ui/dialogs/dsp_forms.h"
#include "ui/dialogs/frm_pluginfolders.h"

namespace {

// Joins the folder lines with line breaks into one text, so that Button3Click can compare the
// setting before and after its dialog. Trimming makes blank space at either end count as no
// change. Without settings the result is empty.
std::string TrimmedVSTFolder() {
  const TJIVSystemIni* settings = GetPluginSettings();
  if (settings == nullptr) return {};
  std::string text;
  for (const auto& line : settings->VSTFolder()) text += (text.empty() ? "" : "\n") + line;
  return QString::fromStdString(text).trimmed().toStdString();
}

}  // namespace

TDSPListFrm::TDSPListFrm(QWidget* parent) : QDialog(parent) {
  setObjectName("DSPListFrm");
  setWindowTitle("DSP");
  auto* layout = new QVBoxLayout(this);

  ListView1 = NamedWidget<QListWidget>("ListView1", this);
  ListView1->setSelectionMode(QAbstractItemView::SingleSelection);
  ListView1->setAccessibleName("Available DSP");
  connect(ListView1, &QListWidget::itemDoubleClicked, this, [this] { Button1Click(); });
  layout->addWidget(ListView1, 1);

  Label45 = NamedWidget<TWoxConfirmCheckBox>("Label45", "&Winamp DSP plug-ins", this);
  Label45->OnBeforeChange = [this](TWoxConfirmCheckBox& box, bool& allow) {
    AskBeforeSwitchingOff(box, allow, "All Winamp DSP plugins will be stopped. Are you sure?",
                          "Turn off Winamp plugins");
  };
  Label45->OnClick = [this](TWoxConfirmCheckBox& box) { FamilySwitched(box); };
  chVstplugins = NamedWidget<TWoxConfirmCheckBox>("chVstplugins", "&VST plug-ins", this);
  chVstplugins->OnBeforeChange = [this](TWoxConfirmCheckBox& box, bool& allow) {
    AskBeforeSwitchingOff(box, allow, "All VST plugins will be stopped. Are you sure?", "Turn off VST plugins");
  };
  chVstplugins->OnClick = [this](TWoxConfirmCheckBox& box) { FamilySwitched(box); };
  auto* families = new QHBoxLayout;
  families->addWidget(Label45);
  families->addWidget(chVstplugins);
  families->addStretch(1);
  layout->addLayout(families);

  auto* buttons = new QHBoxLayout;
  Button3 = NamedWidget<QPushButton>("Button3", "&Plugin folders...", this);
  connect(Button3, &QPushButton::clicked, this, [this] { Button3Click(); });
  Button4 = NamedWidget<QPushButton>("Button4", "&Refresh list", this);
  Button4->hide();
  connect(Button4, &QPushButton::clicked, this, [this] { RefreshList(); });
  Button1 = OkButton(*this, "Button1", [this] { Button1Click(); });
  Button2 = CancelButton(*this, "Button2");
  buttons->addWidget(Button3);
  buttons->addWidget(Button4);
  buttons->addStretch(1);
  buttons->addWidget(Button1);
  buttons->addWidget(Button2);
  layout->addLayout(buttons);

  setTabOrder(ListView1, Label45);
  setTabOrder(Label45, chVstplugins);
  setTabOrder(chVstplugins, Button3);
  setTabOrder(Button3, Button1);
  setTabOrder(Button1, Button2);
  resize(312, 352);
}

TDSPListFrm::~TDSPListFrm() { FreeList(); }

void TDSPListFrm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Loads once only; showing the dialog again keeps the list, and with it a valid SelectedDSP.
  if (!Init) FormShow();
}

void TDSPListFrm::FormShow() {
  TranslateDSPForm(*this, "DSPAdd.Captions");
  CenterOnMainForm(*this);
  if (const TJIVSystemIni* settings = GetPluginSettings()) {
    Label45->setChecked(settings->AllowWinampPlugins());
    chVstplugins->setChecked(settings->AllowVstPlugins());
  }
  // Set after the boxes are loaded, because FamilySwitched does nothing until then: loading can
  // neither write settings nor build the list early.
  Init = true;
  RefreshList();
}

void TDSPListFrm::FreeList() {
  // Points into L, so it is cleared before the list is freed.
  SelectedDSP = nullptr;
  L.reset();
}

void TDSPListFrm::RefreshList() {
  ListView1->clear();
  FreeList();
  // Rows are added in the order of L, with none left out. Sorting or filtering the view alone
  // would make Button1Click return the wrong effect.
  L = CreateAvailableDSPList();
  for (std::size_t i = 0; i < L->Count(); ++i) ListView1->addItem(QString::fromStdString(L->Items(i).DispName));
  ListView1->viewport()->update();
}

void TDSPListFrm::Button1Click() {
  const int row = ListView1->currentRow();
  // A current row need not be selected, so both are tested, along with the bounds of L. With
  // nothing picked the dialog still accepts and SelectedDSP is null, which the caller has to
  // handle.
  const bool picked = L && row >= 0 && static_cast<std::size_t>(row) < L->Count() &&
                      ListView1->currentItem() != nullptr && ListView1->currentItem()->isSelected();
  SelectedDSP = picked ? &L->Items(static_cast<std::size_t>(row)) : nullptr;
  accept();
}

void TDSPListFrm::AskBeforeSwitchingOff(TWoxConfirmCheckBox& box, bool& allowChange, const char* text,
                                        const char* caption) {
  // The box still shows its old state here. Unticked means it is being switched on, which needs no
  // question and leaves allowChange as it came.
  if (!box.isChecked()) return;
  allowChange = QMessageBox::warning(this, caption, text, QMessageBox::Ok | QMessageBox::Cancel,
                                     QMessageBox::Cancel) == QMessageBox::Ok;
}

void TDSPListFrm::FamilySwitched(TWoxConfirmCheckBox& box) {
  if (!Init) return;
  TJIVSystemIni* settings = GetPluginSettings();
  if (settings == nullptr) return;
  // Both boxes share this handler, and the address tells which setting to write. The write comes
  // before the refresh so that the new list is built under the new setting.
  if (&box == Label45) settings->AllowWinampPlugins(box.isChecked());
  if (&box == chVstplugins) settings->AllowVstPlugins(box.isChecked());
  RefreshList();
}

void TDSPListFrm::Button3Click() {
  // Taken before the folder dialog opens, as that dialog may change the setting.
  const std::string before = TrimmedVSTFolder();
  TPluginFoldersFrm folders(this);
  if (folders.exec() != QDialog::Accepted) return;
  // Folder names differ by case on this file system: only the same text is
  // the same folder.
  if (TrimmedVSTFolder() == before) return;
  // Switching VST support off for one list update stops the running effects
  // (MsgStopVST) and drops the list, so the refresh scans the new folder.
  TJIVSystemIni* settings = GetPluginSettings();
  if (settings) {
    // The user's own choice is kept and put back before RefreshList runs, so VST support that was
    // off stays off.
    const bool allowed = settings->AllowVstPlugins();
    settings->AllowVstPlugins(false);
    UpdateVSTPluginList();
    settings->AllowVstPlugins(allowed);
  }
  RefreshList();
}
