/*
 * Shows the DSP chain as a list with check marks and starts, stops, moves and configures its
 * effects on WorkChannel. Row numbers equal item indexes, so UpdateDSPListView rebuilds the rows
 * after the chain changes. State says whether an item should run; for a VST effect H, and for a
 * built-in one IntDsp, shows whether it does. StopDSP leaves State alone, so code that switches an
 * effect off sets State itself. Until SetDSPList has supplied a chain, the commands that change it
 * do nothing.
 */
#include "ui/dialogs/fr_dspmanager.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

#include "core/model/jiv_settings.h"
#include "platform/audio/bass_wadsp.h"
#include "platform/os/message_box.h"
#include "platform/os/text_codec.h"
#include "ui/controls/WoxListView.h"
#include "ui/controls/wox_ui_utils.h"
#include "ui/dialogs/dsp_forms.h"
#include "ui/dialogs/frm_DSPCompressor.h"
#include "ui/dialogs/frm_DSPEq.h"
#include "ui/dialogs/frm_dsplist.h"
#include "ui/dialogs/frm_vstparam.h"

namespace {

// Upper limit for the rows BuildVSTTextUI creates.
constexpr int kMaxTextUIParams = 100;
// How often a running VST effect is asked whether the host silenced its output.
constexpr int kSilenceCheckMs = 1000;

QString Q(const std::string& text) { return QString::fromStdString(text); }

QPushButton* GlyphButton(QWidget* parent, const char* name, const QIcon& icon, const QString& hint) {
  auto* button = new QPushButton(parent);
  button->setObjectName(name);
  button->setIcon(icon);
  button->setToolTip(hint);
  // A button with just an icon has no text for a screen reader, so the hint serves as its name.
  button->setAccessibleName(hint);
  button->setFixedSize(25, 25);
  return button;
}

}  // namespace

TDSPManagerFr::TDSPManagerFr(QWidget* owner) : QWidget(owner) {
  setObjectName("DSPManagerFr");
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(5);

  lDSP = new TWoxListView(this);
  lDSP->setObjectName("lDSP");
  const TWoxListView::TColumn columns[] = {{QString(), 25}, {QString(), 100}};
  lDSP->SetColumns(columns);
  lDSP->setHeaderHidden(true);
  lDSP->header()->setStretchLastSection(true);
  lDSP->setDragEnabled(false);
  lDSP->setAccessibleName("DSP chain");
  // Fires for check marks set by code as well as by the user, which is why FDisableCheckUpdate
  // exists.
  lDSP->OnRowChecked = [this](int row, bool checked) { lDSPItemChecked(row, checked); };
  lDSP->OnRowDoubleClicked = [this](int) { btDSPConfigClick(); };
  layout->addWidget(lDSP, 1);

  auto* strip = new QVBoxLayout;
  strip->setSpacing(2);
  const QStyle* look = style();
  btDSPConfig = GlyphButton(this, "btDSPConfig", look->standardIcon(QStyle::SP_FileDialogDetailedView), "Configure");
  btDSPAdd = GlyphButton(this, "btDSPAdd", look->standardIcon(QStyle::SP_FileDialogNewFolder), "Add");
  // The standard icon is dropped in favour of a plain "+", matching the minus sign on the remove
  // button.
  btDSPAdd->setIcon(QIcon());
  btDSPAdd->setText("+");
  btDSPRemove = GlyphButton(this, "btDSPRemove", QIcon(), "Remove");
  btDSPRemove->setText(QString::fromUtf8("\u2212"));
  btDSPUp = GlyphButton(this, "btDSPUp", look->standardIcon(QStyle::SP_ArrowUp), "Move up");
  btDSPDown = GlyphButton(this, "btDSPDown", look->standardIcon(QStyle::SP_ArrowDown), "Move down");
  for (QPushButton* button : {btDSPConfig, btDSPAdd, btDSPRemove, btDSPUp, btDSPDown}) strip->addWidget(button);
  strip->addStretch(1);
  layout->addLayout(strip);
  connect(btDSPConfig, &QPushButton::clicked, this, [this] { btDSPConfigClick(); });
  connect(btDSPAdd, &QPushButton::clicked, this, [this] { btDSPAddClick(); });
  connect(btDSPRemove, &QPushButton::clicked, this, [this] { btDSPRemoveClick(); });
  connect(btDSPUp, &QPushButton::clicked, this, [this] { btDSPUpClick(-1); });
  connect(btDSPDown, &QPushButton::clicked, this, [this] { btDSPUpClick(1); });
  setTabOrder(lDSP, btDSPConfig);
  setTabOrder(btDSPConfig, btDSPAdd);
  setTabOrder(btDSPAdd, btDSPRemove);
  setTabOrder(btDSPRemove, btDSPUp);
  setTabOrder(btDSPUp, btDSPDown);

  // Gives this frame a handle to which MsgStopVST can be sent; SetDSPList enters it in
  // VSTStopWindows.
  FWindow = std::make_unique<platform::os::MessageWindow>(
      [this](std::uint32_t msg, std::uintptr_t, std::intptr_t) -> std::intptr_t {
        if (msg == MsgStopVST) WMStopVST();
        return 0;
      });
  FSilenceTimer = new QTimer(this);
  FSilenceTimer->setInterval(kSilenceCheckMs);
  connect(FSilenceTimer, &QTimer::timeout, this, [this] { ReportSilencedOutputs(); });
  FSilenceTimer->start();
  // Has to follow the creation of the buttons, as it looks for them among the children. Those
  // without an icon are skipped.
  ScaleButtonGlyphs(*this);
}

TDSPManagerFr::~TDSPManagerFr() {
  // Runs while FWindow still exists, as members are destroyed after this body. Otherwise the
  // shared list would keep the handle of a window that is gone.
  if (VSTStopWindows) std::erase(*VSTStopWindows, FWindow->Handle());
}

void TDSPManagerFr::SetDSPList(TDSPItemsC* list) {
  // Only the pointer is kept, so the list must live as long as this frame uses it.
  FDSPList = list;
  UpdateDSPListView();
  // SetDSPList may be called repeatedly; the search keeps the handle from being entered twice.
  if (VSTStopWindows && std::find(VSTStopWindows->begin(), VSTStopWindows->end(), FWindow->Handle()) ==
                            VSTStopWindows->end()) {
    VSTStopWindows->push_back(FWindow->Handle());
  }
}

void TDSPManagerFr::SetSongTitle(const std::string& title) {
  // Stored even without a list. Winamp plug-ins take the title as Windows-1252 text, so characters
  // outside that set are lost on the way to them.
  FSongTitle = title;
  if (!FDSPList) return;
  const std::string ansi = platform::os::Utf8ToWindows1252Lossy(title);
  for (std::size_t i = 0; i < FDSPList->Count(); ++i) {
    const TDSPItemC& item = FDSPList->Items(i);
    if (item.T != dspPlugin || item.PluginType != ptDSP) continue;
    BASS_WADSP_SetSongTitle(item.H, ansi.c_str());
    BASS_WADSP_SetFileName(item.H, ansi.c_str());
  }
}

TDSPItemC* TDSPManagerFr::ItemAt(int index) const {
  // The negative test must precede the cast, which would turn -1 into a huge index. Callers can
  // therefore pass SelectedRow() directly and just test for null.
  if (!FDSPList || index < 0 || static_cast<std::size_t>(index) >= FDSPList->Count()) return nullptr;
  return &FDSPList->Items(static_cast<std::size_t>(index));
}

bool TDSPManagerFr::FamilyIsOff(const TDSPItemC& item) {
  if (item.T != dspPlugin) return false;
  const TJIVSystemIni* settings = GetPluginSettings();
  // Missing settings count as switched off, for both families.
  if (item.PluginType == ptDSP) return settings == nullptr || !settings->AllowWinampPlugins();
  if (item.PluginType == ptVST) return settings == nullptr || !settings->AllowVstPlugins();
  return false;
}

// Without a callback changes are allowed; with one, it decides at the time of each command.
bool TDSPManagerFr::CanModify() const { return !UACCallback || UACCallback(); }

// ---- Starting and stopping ------------------------------------------------------------

void TDSPManagerFr::StartAllDSPs() {
  if (!FDSPList) return;
  const TJIVSystemIni* settings = GetPluginSettings();
  // Winamp effects take their handle from the freshly updated plug-in list, matched by path
  // without regard to case. This must happen before StartDSP, which uses item.H as it finds it.
  if (settings && settings->AllowWinampPlugins()) {
    UpdateWinampDSPList();
    if (WinampPlugins) {
      for (const TPluginItem& plugin : *WinampPlugins) {
        for (std::size_t i = 0; i < FDSPList->Count(); ++i) {
          TDSPItemC& item = FDSPList->Items(i);
          if (item.T == dspPlugin && item.PluginType == ptDSP &&
              QString::compare(Q(item.PluginPath), Q(plugin.Path), Qt::CaseInsensitive) == 0) {
            item.H = plugin.H;
          }
        }
      }
    }
  }
  // StartDSP skips VST effects while the library is not loaded, so loading comes first.
  if (settings && settings->AllowVstPlugins()) LoadVSTLibrary();
  const int count = static_cast<int>(FDSPList->Count());
  // Everything is stopped before the first start, so the effects are attached again in list order;
  // btDSPUpClick depends on this. StopDSP does not change State, so the second loop still knows
  // which items to start.
  for (int i = 0; i < count; ++i) StopDSP(i);
  for (int i = 0; i < count; ++i) {
    if (FDSPList->Items(static_cast<std::size_t>(i)).State == psActive) StartDSP(i);
  }
}

void TDSPManagerFr::StartDSP(int index) {
  TDSPItemC* item = ItemAt(index);
  if (item == nullptr) return;
  if (item->T == dspIntegrated) {
    item->State = psActive;
    // An existing IntDsp means the effect already runs, so a second start does not create another
    // one.
    if (!item->IntDsp) {
      if (const TIntegratedDSPClass make = GetIntegratedDSPClass(item->IntDSPKind)) {
        item->IntDsp = make(*item, WorkChannel);
        // The effect is switched on before its settings are applied.
        item->IntDsp->SetDSP(true);
        item->IntDsp->UpdateDSP();
      }
    }
  } else if (!FamilyIsOff(*item)) {
    // A plug-in of a family that is switched off never runs; its State stays
    // for when the family is switched on again.
    if (item->PluginType == ptDSP) {
      // The module is started before it is attached to the channel; StopDSP undoes the two steps
      // in reverse.
      BASS_WADSP_Start(item->H, 0, 0);
      item->State = psActive;
      BASS_WADSP_ChannelSetDSP(item->H, WorkChannel, kDSPChainPriority);
    } else if (item->PluginType == ptVST && VSTLibraryLoaded() && item->H == 0) {
      try {
        // The handle is tested for 0 first, so a running effect is not attached a second time.
        item->H = VSTChannelSetDSP(WorkChannel, item->PluginPath, kDSPChainPriority);
      } catch (const std::exception& error) {
        // A failed start is reported and leaves H at 0, so the item counts as not running and can
        // be tried again.
        item->H = 0;
        platform::os::ShowMessage(
            "Unable to start VST plugin (" + item->PluginPath + "): " + error.what(), "",
            platform::os::MessageIcon::Error);
      }
      if (item->H != 0) {
        item->State = psActive;
        // Saved parameters can be loaded only now that the effect has a handle.
        item->LoadVSTParams();
      }
    }
  }
  RepaintList();
  UpdateButtons();
}

void TDSPManagerFr::StopDSP(int index) {
  TDSPItemC* item = ItemAt(index);
  if (item == nullptr) return;
  if (item->T == dspIntegrated) {
    if (item->IntDsp) {
      // Switched off before it is destroyed, so the object is detached from the channel first.
      item->IntDsp->SetDSP(false);
      item->IntDsp.reset();
    }
  } else if (item->PluginType == ptDSP) {
    if (item->H != 0) {
      // H is not cleared here: it is the handle of the listed module, which entries share, and a
      // later start uses it again.
      BASS_WADSP_ChannelRemoveDSP(item->H);
      BASS_WADSP_Stop(item->H);
    }
  } else if (item->PluginType == ptVST && item->H != 0) {
    if (VSTLibraryLoaded()) {
      // The values must be read before the effect is removed, while its handle is still valid.
      item->SaveVSTParams();
      BASS_VST_ChannelRemoveDSP(WorkChannel, item->H);
    }
    // Closes the parameter window, which shows an effect that has just gone. This happens even
    // when the library is not loaded.
    item->Frm.reset();
    // A stopped effect's handle means nothing to the host any more: a later
    // save must not read it, and a start must not take it for a running one.
    item->H = 0;
  }
  RepaintList();
  UpdateButtons();
}

void TDSPManagerFr::SaveAllVSTParams() {
  if (!FDSPList) return;
  for (std::size_t i = 0; i < FDSPList->Count(); ++i) {
    TDSPItemC& item = FDSPList->Items(i);
    if (item.T == dspPlugin && item.PluginType == ptVST) item.SaveVSTParams();
  }
}

void TDSPManagerFr::WMStopVST() {
  if (!FDSPList) return;
  for (std::size_t i = 0; i < FDSPList->Count(); ++i) {
    const TDSPItemC& item = FDSPList->Items(i);
    // State stays as it was, so a later StartAllDSPs brings the active effects back.
    if (item.T == dspPlugin && item.PluginType == ptVST) StopDSP(static_cast<int>(i));
  }
}

void TDSPManagerFr::ReportSilencedOutputs() {
  if (!FDSPList) return;
  // Runs once a second from FSilenceTimer.
  for (std::size_t i = 0; i < FDSPList->Count(); ++i) FDSPList->Items(i).ReportSilencedVSTOutput();
}

// ---- The list -------------------------------------------------------------------------------

void TDSPManagerFr::UpdateDSPListView() {
  // Adding a ticked row could look like a user's click and start the effect in the middle of the
  // rebuild; the flag makes lDSPItemChecked ignore it.
  FDisableCheckUpdate = true;
  try {
    lDSP->setUpdatesEnabled(false);
    lDSP->ClearRows();
    if (FDSPList) {
      for (std::size_t i = 0; i < FDSPList->Count(); ++i) {
        const TDSPItemC& item = FDSPList->Items(i);
        lDSP->AddRow({QString(), Q(item.DispName)}, item.State == psActive);
      }
    }
    lDSP->setUpdatesEnabled(true);
  } catch (...) {
    // Both settings are restored on failure too. Otherwise the list would stay frozen and later
    // clicks would be ignored.
    lDSP->setUpdatesEnabled(true);
    FDisableCheckUpdate = false;
    throw;
  }
  FDisableCheckUpdate = false;
  RepaintList();
}

void TDSPManagerFr::RepaintList() {
  if (!FDSPList) return;
  const QBrush grey(palette().color(QPalette::Disabled, QPalette::Text));
  const QBrush normal(palette().color(QPalette::Active, QPalette::Text));
  for (int row = 0; row < lDSP->RowCount(); ++row) {
    const TDSPItemC* item = ItemAt(row);
    if (item == nullptr) continue;
    // Grey marks plug-ins whose family is switched off, whatever their check mark says. Column 1
    // holds the name.
    lDSP->topLevelItem(row)->setForeground(1, FamilyIsOff(*item) ? grey : normal);
  }
  lDSP->viewport()->update();
}

void TDSPManagerFr::lDSPItemChecked(int row, bool checked) {
  if (FDisableCheckUpdate) return;
  TDSPItemC* item = ItemAt(row);
  if (item == nullptr) return;
  if (!checked) {
    // The parameters are kept while the effect still runs: once State is off
    // a running effect's values could no longer be saved.
    if (item->T == dspPlugin && item->PluginType == ptVST) item->SaveVSTParams();
    // StopDSP does not touch State, so it is set here; otherwise the next StartAllDSPs would start
    // the effect again.
    item->State = psOff;
    StopDSP(row);
    return;
  }
  if (FamilyIsOff(*item)) {
    // The flag covers only the removal of the check mark. It must be false again before the call
    // below, which would otherwise return at once. That call takes the unchecked branch, so it
    // goes no deeper than one level.
    FDisableCheckUpdate = true;
    lDSP->SetRowChecked(row, false);
    FDisableCheckUpdate = false;
    lDSPItemChecked(row, false);
    QMessageBox::warning(this, "Plugins",
                         "Plugins of this type are turned off. Please click the \"+\" button and turn on plugins "
                         "(VST or Winamp DSP).");
    return;
  }
  // Set before the start and kept if a VST effect fails to load, so the next StartAllDSPs tries it
  // again.
  item->State = psActive;
  StartDSP(row);
}

// ---- Commands ----------------------------------------------------------------------------------

void TDSPManagerFr::AddDSP(const TDSPItemC& selected) {
  if (!FDSPList) return;
  TDSPItemC& item = FDSPList->Add();
  // The entry is a copy and is not started here. It runs once the user ticks it, or at the next
  // StartAllDSPs if the copied State is active.
  item.Assign(selected);
  // The available list's VST entries carry no handle; a copied DSP plug-in's
  // is the listed module's, which it shares.
  if (item.PluginType == ptVST) item.H = 0;
  UpdateDSPListView();
}

void TDSPManagerFr::btDSPAddClick() {
  if (!CanModify()) return;
  TDSPListFrm dialog(this);
  // SelectedDSP is used while the dialog still exists, and AddDSP copies what it points to.
  if (dialog.exec() == QDialog::Accepted && dialog.SelectedDSP != nullptr) AddDSP(*dialog.SelectedDSP);
  // Needed even after a cancel: plug-in families can be switched on through this button, which
  // changes the names shown in grey.
  RepaintList();
}

void TDSPManagerFr::btDSPRemoveClick() {
  if (!CanModify()) return;
  const int row = lDSP->SelectedRow();
  TDSPItemC* item = ItemAt(row);
  if (item == nullptr) return;
  // The settings window works on this item, so it is closed before the item is deleted.
  if (item->T == dspIntegrated && item->IntDSPKind == dspEqualizer) CloseEqualizerWindow();
  if (item->T == dspIntegrated && item->IntDSPKind == dspCompressor) CloseCompressorWindow();
  item->State = psOff;
  // Stopping goes by index and needs the item, so it comes before Delete.
  StopDSP(row);
  FDSPList->Delete(static_cast<std::size_t>(row));
  UpdateDSPListView();
}

void TDSPManagerFr::btDSPUpClick(int tag) {
  if (!CanModify()) return;
  const int row = lDSP->SelectedRow();
  if (row < 0 || !FDSPList) return;
  // tag is -1 for up and 1 for down. The first row moved up gives -1 and is refused, as is the
  // last row moved down.
  const int target = row + tag;
  if (target < 0 || target >= lDSP->RowCount()) return;
  FDSPList->Move(static_cast<std::size_t>(row), static_cast<std::size_t>(target));
  UpdateDSPListView();
  // The rebuild cleared the rows and with them the selection. Selecting the moved row again lets
  // the user press the button repeatedly.
  lDSP->SetSelectedRow(target);
  // Moving the item changes only the list; restarting the chain brings the running effects into
  // the new order.
  StartAllDSPs();
}

void TDSPManagerFr::btDSPConfigClick() {
  if (!CanModify()) return;
  TDSPItemC* item = ItemAt(lDSP->SelectedRow());
  if (item == nullptr) return;
  if (item->T == dspIntegrated) {
    if (item->IntDSPKind == dspEqualizer) ShowEqualizerWindow(*item);
    if (item->IntDSPKind == dspCompressor) ShowCompressorWindow(*item);
  } else if (item->PluginType == ptDSP && item->H != 0) {
    BASS_WADSP_Config(item->H);
  } else if (item->PluginType == ptVST && item->H != 0) {
    ShowVSTWindow(*item);
  }
  UpdateButtons();
}

void TDSPManagerFr::ShowVSTWindow(TDSPItemC& item) {
  BASS_VST_INFO info{};
  BASS_VST_GetInfo(item.H, &info);
  // Applies to the text interface too: a plug-in without an editor gets no window of either kind.
  if (info.hasEditor == 0) {
    QMessageBox::information(this, "VST", "No parameters window available");
    return;
  }
  // The item keeps its window after the first use, so a second request brings that one forward.
  if (auto* existing = dynamic_cast<TFrmVSTParam*>(item.Frm.get())) {
    existing->show();
    existing->raise();
    return;
  }
  auto form = std::make_unique<TFrmVSTParam>();
  // A plug-in that reports no size for its editor gets 600 in that direction.
  form->resize(info.editorWidth == 0 ? 600 : static_cast<int>(info.editorWidth),
               info.editorHeight == 0 ? 600 : static_cast<int>(info.editorHeight));
  form->setWindowTitle(Q(item.DispName.empty() ? "VST" : item.DispName));
  CenterOnMainForm(*form);
  if (VSTUseTextUI) {
    form->resize(500, 400);
    form->H = item.H;
    BuildVSTTextUI(item.H, *form);
  } else {
    // The editor needs the window's native handle to live in.
    form->setAttribute(Qt::WA_NativeWindow);
    BASS_VST_EmbedEditor(item.H, static_cast<std::uintptr_t>(form->winId()));
  }
  form->show();
  // The item owns the window from here on; StopDSP destroys it together with the effect's handle.
  item.Frm = std::move(form);
}

void TDSPManagerFr::BuildVSTTextUI(DWORD handle, TFrmVSTParam& form) {
  for (QObject* child : form.children()) delete child;
  auto* area = new QWidget(&form);
  // A negative count becomes 0, and a plug-in with 250 parameters shows the first 100.
  const int count = std::clamp(BASS_VST_GetParamCount(handle), 0, kMaxTextUIParams);
  // UI is indexed by parameter number. A parameter whose info cannot be read keeps an empty entry,
  // so the later ones do not shift.
  form.UI.assign(static_cast<std::size_t>(count), {});
  // Sixteen wide letters leave room for the names, whatever the font.
  const int trackLeft = form.fontMetrics().horizontalAdvance("WWWWWWWWWWWWWWWW");
  for (int i = 0; i < count; ++i) {
    BASS_VST_PARAM_INFO info{};
    if (!BASS_VST_GetParamInfo(handle, i, &info)) continue;
    // Rows are 28 pixels apart, so parameter 2 sits at 66. A skipped parameter leaves its row
    // blank.
    const int top = i * 28 + 10;
    auto* name = new QLabel(Q(PluginText(info.name, sizeof info.name)), area);
    name->move(6, top);
    auto* track = new QSlider(Qt::Horizontal, area);
    track->setRange(-1000, 1000);
    track->setTickPosition(QSlider::NoTicks);
    track->setGeometry(trackLeft, top, 200, 22);
    track->setAccessibleName(name->text());
    // The tag carries the parameter number, which ties the slider to its parameter and to its UI
    // entry.
    SetTag(*track, i);
    form.ConnectTrack(track);
    auto* value = new QLabel(Q(PluginText(info.display, sizeof info.display)), area);
    value->move(track->geometry().right() + 8, top);
    form.UI[static_cast<std::size_t>(i)] = {value, track};
  }
  // Tall enough for all rows: 10 parameters need 10 * 28 + 20 = 300 pixels. The width is the name
  // column, the 200 pixel slider and 120 for the value.
  area->setMinimumSize(trackLeft + 200 + 120, count * 28 + 20);
  auto* scroll = new QScrollArea(&form);
  // The scroll area takes ownership of `area`, which until now was a child of the form.
  scroll->setWidget(area);
  auto* layout = new QVBoxLayout(&form);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(scroll);
}
