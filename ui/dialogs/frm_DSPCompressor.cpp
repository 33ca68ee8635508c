/*
 * Edits the five numbers of one compressor element through bars and keeps them as named presets on
 * disk. The first show runs FormShow, which fills the bars from the element's Params; from then on
 * a bar change rewrites Params and notifies the running effect, while a chosen preset reaches the
 * bars through SetValues. InitFinished separates these two phases. D has to be set before the
 * window is shown and must stay valid until it is closed, because closing writes the preset name
 * into it.
 */
#include "ui/dialogs/frm_DSPCompressor.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>

#include "core/dsp/qvx_plugins.h"
#include "core/util/wox_utils.h"
#include "ui/controls/TBar.h"
#include "ui/controls/form_building.h"
#include "ui/dialogs/dsp_forms.h"

namespace {

// A QPointer becomes null by itself when the dialog is destroyed, so the pointer cannot dangle
// after WA_DeleteOnClose has freed the window.
QPointer<TCompressorDSPFrm> gCompressorWindow;

QString Q(const std::string& text) { return QString::fromStdString(text); }

struct TBarSpec {
  const char* name;
  const char* caption;
  float min;
  float max;
  int prec;
  const char* unit;
};
// A row's index is also the index in FBars, in TCompressorValues and in the element's Params.
// Moving a row would give stored parameters another meaning, and kResetValues has to follow the
// same order.
constexpr std::array<TBarSpec, kCompressorPresetValues> kBars = {{
    {"cpGain", "Gain", -30, 30, 0, "dB"},
    {"cpThres", "Threshold", -30, 0, 0, "dB"},
    {"cpRatio", "Ratio", 1, 20, 1, ""},
    {"cpAttack", "Attack", 1, 1000, 0, "ms"},
    {"cpRelease", "Release", 1, 2000, 0, "ms"},
}};
constexpr TCompressorValues kResetValues = {4, -16, 5, 10, 200};

constexpr int kBarLeft = 76;
constexpr int kBarTop = 10;
constexpr int kBarStep = 26;

}  // namespace

TCompressorDSPFrm* CompressorWindow() { return gCompressorWindow.data(); }

// The previous window is closed first, so its preset name is stored before another element is
// edited. D is set before show, because showing leads to FormShow, which reads it.
void ShowCompressorWindow(TDSPItemC& item) {
  CloseCompressorWindow();
  auto* window = new TCompressorDSPFrm;
  window->D = &item;
  gCompressorWindow = window;
  window->show();
}

// close runs closeEvent at once, and that writes to the edited element, so call this while the
// element still exists. The dialog object itself is freed later.
void CloseCompressorWindow() {
  if (TCompressorDSPFrm* window = gCompressorWindow.data()) {
    window->close();
    gCompressorWindow = nullptr;
  }
}

TCompressorDSPFrm::TCompressorDSPFrm(QWidget* parent) : QDialog(parent) {
  setObjectName("CompressorDSPFrm");
  setWindowTitle("Compressor");
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  // The bars place their labels beside themselves in this window, so the
  // window keeps the designed layout.
  for (std::size_t i = 0; i < kBars.size(); ++i) {
    const TBarSpec& spec = kBars[i];
    auto* bar = new TLBar(this);
    bar->setObjectName(spec.name);
    bar->SetLabelSpacing(0);
    bar->SetPrec(spec.prec);
    bar->SetMinValue(spec.min);
    bar->SetMaxValue(spec.max);
    bar->_unit = spec.unit;
    bar->SetCaption(spec.caption);
    bar->setTickPosition(QSlider::NoTicks);
    bar->setAccessibleName(spec.caption);
    // Bars are stacked 26 pixels apart: the fifth, at index 4, starts at 10 + 4 * 26 = 114.
    bar->setGeometry(kBarLeft, kBarTop + static_cast<int>(i) * kBarStep, 220, 20);
    bar->OnValueChange = [this](TLBar&) { cpGainValueChange(); };
    FBars[i] = bar;
  }
  auto* row = new QWidget(this);
  auto* buttons = new QHBoxLayout(row);
  buttons->setContentsMargins(0, 0, 0, 0);
  btn2 = NamedWidget<QPushButton>("btn2", "&Reset", row);
  connect(btn2, &QPushButton::clicked, this, [this] { btn2Click(); });
  edPreset = NamedWidget<QComboBox>("edPreset", row);
  edPreset->setAccessibleName("Preset");
  connect(edPreset, &QComboBox::activated, this, [this] { edPresetChange(); });
  SpeedButton4 = NamedWidget<QPushButton>("SpeedButton4", row);
  SpeedButton4->setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
  SpeedButton4->setToolTip("Save");
  SpeedButton4->setAccessibleName("Save");
  connect(SpeedButton4, &QPushButton::clicked, this, [this] { SpeedButton4Click(); });
  SpeedButton7 = NamedWidget<QPushButton>("SpeedButton7", row);
  SpeedButton7->setIcon(style()->standardIcon(QStyle::SP_TrashIcon));
  SpeedButton7->setToolTip("Delete");
  SpeedButton7->setAccessibleName("Delete");
  connect(SpeedButton7, &QPushButton::clicked, this, [this] { SpeedButton7Click(); });
  Button1 = NamedWidget<QPushButton>("Button1", "OK", row);
  Button1->setDefault(true);
  // There is nothing to apply here, since bar changes go into Params as they happen; closing only
  // adds the preset name.
  connect(Button1, &QPushButton::clicked, this, &QWidget::close);
  buttons->addWidget(btn2);
  buttons->addWidget(edPreset, 1);
  buttons->addWidget(SpeedButton4);
  buttons->addWidget(SpeedButton7);
  buttons->addWidget(Button1);
  // Wide enough for the longest value text ("2000 ms") right of the bars.
  constexpr int kWidth = 375;
  row->setGeometry(8, kBarTop + static_cast<int>(kBars.size()) * kBarStep + 8, kWidth - 16, 30);
  setFixedSize(kWidth, 176);
}

void TCompressorDSPFrm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A dialog may receive further show events, for example after being hidden. Loading again would
  // put the bars and the preset selection back to what the element holds.
  if (!InitFinished) FormShow();
}

void TCompressorDSPFrm::FormShow() {
  TranslateDSPForm(*this, "Compressor.Captions");
  CenterOnMainForm(*this);
  // A list of any other length cannot be matched to the bars, so the reset values are shown
  // instead.
  if (D && D->Params.size() == kCompressorPresetValues) {
    TCompressorValues values{};
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = ParseInvariantFloat(D->Params[i]);
    SetValues(values);
  } else {
    btn2Click();
  }
  FillPresetList(D ? D->PresetName : std::string());
  // Set last, so that filling the bars above does not write back into Params through
  // cpGainValueChange.
  InitFinished = true;
}

void TCompressorDSPFrm::closeEvent(QCloseEvent* event) {
  if (D) D->PresetName = edPreset->currentText().toStdString();
  // Cleared only when it still points here, so a window closing late cannot unregister its
  // successor.
  if (gCompressorWindow == this) gCompressorWindow = nullptr;
  QDialog::closeEvent(event);
}

TCompressorValues TCompressorDSPFrm::Values() const {
  TCompressorValues values{};
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = FBars[i]->Value();
  return values;
}

// NaN needs its own test because std::clamp compares with < and would hand it back unchanged. For
// the ratio bar, 50 becomes 20, 0 becomes 1 and NaN becomes 1.
void TCompressorDSPFrm::SetValues(const TCompressorValues& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    const TBarSpec& spec = kBars[i];
    // A preset file may hold anything: no number gives the minimum, and
    // nothing leaves the slider's range.
    const double value = std::isnan(values[i]) ? spec.min : std::clamp<double>(values[i], spec.min, spec.max);
    FBars[i]->SetValue(static_cast<float>(value));
  }
}

// Rebuilds the whole list from all bars, whichever one moved, so Params has one entry per bar in
// kBars order afterwards. The effect is notified last, when the list is complete; IntDsp may be
// null, and then only Params changes.
void TCompressorDSPFrm::cpGainValueChange() {
  if (!InitFinished || D == nullptr) return;
  D->Params.clear();
  for (const TLBar* bar : FBars) D->Params.push_back(InvariantFloatText(bar->Value()));
  if (D->IntDsp) D->IntDsp->UpdateDSP();
}

void TCompressorDSPFrm::btn2Click() {
  SetValues(kResetValues);
  // Called here as well because cpGainValueChange does nothing while FormShow is still running,
  // and FormShow uses this reset too.
  if (D && D->IntDsp) D->IntDsp->UpdateDSP();
}

void TCompressorDSPFrm::edPresetChange() {
  TCompressorValues values{};
  // A preset that fails to load leaves the bars and Params as they are.
  if (LoadCompressorPreset(edPreset->currentText().toStdString(), values)) SetValues(values);
}

void TCompressorDSPFrm::SpeedButton4Click() {
  bool ok = false;
  const QString name =
      QInputDialog::getText(this, "Save", "Preset name", QLineEdit::Normal, edPreset->currentText(), &ok);
  if (ok) SavePreset(name.toStdString());
}

// Saves what the element's Params hold, not what the bars show. A shorter list leaves the
// remaining values at 0, and a longer one ends the save before a file is written. The cleaned name
// is used both for the file and for the selection afterwards, so the two match.
void TCompressorDSPFrm::SavePreset(const std::string& typedName) {
  const std::string name = RemoveInvalidFileNameChars(typedName);
  const std::string folder = GetCompressorPresetsFolder();
  try {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    const std::vector<std::string> params = D ? D->Params : std::vector<std::string>();
    if (params.size() > kCompressorPresetValues) return;
    TCompressorValues values{};
    for (std::size_t i = 0; i < params.size(); ++i) values[i] = ParseInvariantFloat(params[i]);
    // Folder and name are joined without a separator, so the folder text has to end with one.
    WritePresetFile(folder + name + ".cmp", "Compressor", CompressorPresetValue(values));
  } catch (const std::exception& error) {
    QMessageBox::critical(this, "Error", Q(std::string("Unable to save preset: ") + error.what()));
    return;
  }
  FillPresetList(name);
}

void TCompressorDSPFrm::SpeedButton7Click() {
  if (edPreset->currentIndex() < 0) return;
  if (QMessageBox::warning(this, "Delete", Q(ConfirmText), QMessageBox::Yes | QMessageBox::No, QMessageBox::No) !=
      QMessageBox::Yes) {
    return;
  }
  DeletePreset();
}

// The index is tested again because this can be called without the button and its question.
// Removal reports through the error code instead of throwing, and the list is read from disk
// again, so a file that could not be removed still appears.
void TCompressorDSPFrm::DeletePreset() {
  if (edPreset->currentIndex() < 0) return;
  std::error_code error;
  std::filesystem::remove(GetCompressorPresetsFolder() + edPreset->currentText().toStdString() + ".cmp", error);
  FillPresetList({});
}

void TCompressorDSPFrm::FillPresetList(const std::string& select) {
  std::vector<std::string> names;
  ListFileNamesByExt(GetCompressorPresetsFolder(), "cmp", names);
  const QSignalBlocker quiet(edPreset);
  edPreset->clear();
  for (const auto& name : names) edPreset->addItem(Q(name));
  // Qt selects the first item added to an empty box, so the selection is always set explicitly. A
  // name that is not found gives -1, which means no selection.
  edPreset->setCurrentIndex(edPreset->findText(Q(select)));
}
