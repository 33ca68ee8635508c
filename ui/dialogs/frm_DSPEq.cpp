/*
 * Edits the band gains of one equalizer element with vertical sliders, and loads, saves and
 * deletes gain presets. A slider position is the negated gain: ShowGain converts on the way in and
 * TrackBar0Change on the way out, so Params and preset files hold real gains. FormShow sets up the
 * bands from the plug-in settings, loads the sliders and then sets InitFinished, after which
 * slider changes are written to Params and passed to the running effect. D has to be set before
 * showing and stay valid until the window closes.
 */
#include "ui/dialogs/frm_DSPEq.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <exception>

#include "core/model/jiv_settings.h"
#include "core/util/wox_utils.h"
#include "ui/controls/form_building.h"
#include "ui/dialogs/dsp_forms.h"
#include "ui/dialogs/frm_DSPEqBands.h"
#include "ui/dialogs/frm_vstparam.h"

namespace {

QPointer<TEqDSPFrm> gEqualizerWindow;

QString Q(const std::string& text) { return QString::fromStdString(text); }

// The slider position of a gain: its negation, kept inside the slider's
// range (a preset may hold any 32-bit number, the lowest has no negation).
void ShowGain(QSlider& slider, std::int32_t gain) {
  // Widening to 64 bits first lets even -2147483648 be negated. With a range of -10 to 10, a gain
  // of 25 gives -25 and ends at position -10, while a gain of -3 gives position 3.
  const auto position = std::clamp<std::int64_t>(-static_cast<std::int64_t>(gain), slider.minimum(), slider.maximum());
  slider.setValue(static_cast<int>(position));
}

}  // namespace

// Whole thousands only, as the division drops the rest: 16000 gives "16K", 1500 gives "1K" and 600
// stays "600".
std::string FormatBandFrequency(int hertz) {
  if (hertz >= 1000) return std::to_string(hertz / 1000) + "K";
  return std::to_string(hertz);
}

// Takes a slider position, not a gain, so the sign is turned round: position 3 reads "-3" and
// position -4 reads "+4".
std::string GainLabelText(int position) {
  if (position > 0) return "-" + std::to_string(position);
  if (position < 0) return "+" + std::to_string(-position);
  return "0";
}

TEqDSPFrm* EqualizerWindow() { return gEqualizerWindow.data(); }

// The element must be assigned before show, since the first show event loads the sliders from it.
void ShowEqualizerWindow(TDSPItemC& item) {
  CloseEqualizerWindow();
  auto* window = new TEqDSPFrm;
  window->D = &item;
  gEqualizerWindow = window;
  window->show();
}

void CloseEqualizerWindow() {
  if (TEqDSPFrm* window = gEqualizerWindow.data()) {
    window->close();
    // Closing frees it later; it must not stay reachable meanwhile.
    gEqualizerWindow = nullptr;
  }
}

TEqDSPFrm::TEqDSPFrm(QWidget* parent) : QDialog(parent) {
  setObjectName("EqDSPFrm");
  setWindowTitle("Equalizer");
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  auto* layout = new QVBoxLayout(this);
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(4);
  grid->setVerticalSpacing(2);
  for (int i = 0; i < kBands; ++i) {
    auto* gain = new QLabel("0", this);
    gain->setObjectName(QString("leq%1").arg(i));
    gain->setAlignment(Qt::AlignCenter);
    gain->setMinimumWidth(22);
    auto* slider = new QSlider(Qt::Vertical, this);
    slider->setObjectName(QString("TrackBar%1").arg(i));
    // The tag ties the slider to its band; TrackBar0Change reads it to find the matching gain
    // label.
    SetTag(*slider, i);
    // A starting range only; UpdateBandsLayout replaces it with the one from the settings before
    // gains are loaded.
    slider->setRange(-10, 10);
    slider->setPageStep(1);
    slider->setTickPosition(QSlider::NoTicks);
    // The lowest position is at the top, as the gain is the negated position.
    slider->setInvertedAppearance(true);
    // Keeps keys and wheel in step with the inverted drawing, so that moving up still raises the
    // gain.
    slider->setInvertedControls(true);
    slider->setMinimumHeight(100);
    connect(slider, &QSlider::valueChanged, this, [this, slider] { TrackBar0Change(*slider); });
    auto* frequency = new QLabel("---", this);
    frequency->setObjectName(QString("l_eq%1").arg(i));
    frequency->setAlignment(Qt::AlignCenter);
    grid->addWidget(gain, 0, i, Qt::AlignHCenter);
    grid->addWidget(slider, 1, i, Qt::AlignHCenter);
    grid->addWidget(frequency, 2, i, Qt::AlignHCenter);
    FGainLabels[static_cast<std::size_t>(i)] = gain;
    FTrackBars[static_cast<std::size_t>(i)] = slider;
    FFrequencyLabels[static_cast<std::size_t>(i)] = frequency;
  }
  grid->setRowStretch(1, 1);
  layout->addLayout(grid, 1);

  auto* buttons = new QHBoxLayout;
  SpeedButton2 = NamedWidget<QPushButton>("SpeedButton2", "&Reset", this);
  connect(SpeedButton2, &QPushButton::clicked, this, [this] { SpeedButton2Click(); });
  eq_preset = NamedWidget<QComboBox>("eq_preset", this);
  eq_preset->setAccessibleName("Preset");
  eq_preset->setMinimumWidth(100);
  connect(eq_preset, &QComboBox::activated, this, [this] { eq_presetChange(); });
  SpeedButton4 = NamedWidget<QPushButton>("SpeedButton4", this);
  SpeedButton4->setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
  SpeedButton4->setToolTip("Save");
  SpeedButton4->setAccessibleName("Save");
  connect(SpeedButton4, &QPushButton::clicked, this, [this] { SpeedButton4Click(); });
  SpeedButton7 = NamedWidget<QPushButton>("SpeedButton7", this);
  SpeedButton7->setIcon(style()->standardIcon(QStyle::SP_TrashIcon));
  SpeedButton7->setToolTip("Delete");
  SpeedButton7->setAccessibleName("Delete");
  connect(SpeedButton7, &QPushButton::clicked, this, [this] { SpeedButton7Click(); });
  SpeedButton1 = NamedWidget<QPushButton>("SpeedButton1", "&Bands", this);
  connect(SpeedButton1, &QPushButton::clicked, this, [this] { SpeedButton1Click(); });
  Button1 = NamedWidget<QPushButton>("Button1", "OK", this);
  Button1->setDefault(true);
  connect(Button1, &QPushButton::clicked, this, &QWidget::close);
  buttons->addWidget(SpeedButton2);
  buttons->addWidget(eq_preset, 1);
  buttons->addWidget(SpeedButton4);
  buttons->addWidget(SpeedButton7);
  buttons->addWidget(SpeedButton1);
  buttons->addWidget(Button1);
  layout->addLayout(buttons);
  resize(348, 193);
}

// Read afresh on each call, because the bands dialog can change the settings while this window is
// open. Callers index the fixed slider arrays with it, so the count must not exceed kBands.
int TEqDSPFrm::UsedBands() const { return EQBandCount(GetPluginSettings()); }

void TEqDSPFrm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!InitFinished) FormShow();
}

// The order matters. Ranges come before values because ShowGain clamps to the current range: with
// a configured range of 15, a gain of 12 loaded too early would stop at 10. InitFinished comes
// last, so loading does not rewrite Params.
void TEqDSPFrm::FormShow() {
  TranslateDSPForm(*this, "Equalizer.Captions");
  CenterOnMainForm(*this);
  UpdateBandsLayout();
  LoadSliders();
  FillPresetList(D ? D->PresetName : std::string());
  InitFinished = true;
}

void TEqDSPFrm::closeEvent(QCloseEvent* event) {
  // Stored only on closing, so until then the element keeps the preset name it was opened with.
  if (D) D->PresetName = eq_preset->currentText().toStdString();
  if (gEqualizerWindow == this) gEqualizerWindow = nullptr;
  QDialog::closeEvent(event);
}

// Runs at first show and again after the bands dialog is accepted. Sliders beyond the used bands
// are hidden, not destroyed, and their positions are left out of Params. The settings are read for
// each used band, which relies on the band count being 0 when there are no settings.
void TEqDSPFrm::UpdateBandsLayout() {
  const TJIVSystemIni* settings = GetPluginSettings();
  const int bands = UsedBands();
  // A negative configured range is treated as 0, which pins the sliders to the middle.
  const int range = settings ? std::max(0, settings->EQRange()) : 10;
  for (int i = 0; i < kBands; ++i) {
    const auto slot = static_cast<std::size_t>(i);
    if (i < bands) {
      FFrequencyLabels[slot]->setText(Q(FormatBandFrequency(settings->EQBands().Items(slot).CenterFreq())));
    }
    const bool used = i < bands;
    FGainLabels[slot]->setVisible(used);
    FFrequencyLabels[slot]->setVisible(used);
    FTrackBars[slot]->setVisible(used);
    FTrackBars[slot]->setAccessibleName(FFrequencyLabels[slot]->text() + " Hz");
    // Qt moves a slider that lies outside a narrower range to the nearest end and emits
    // valueChanged, so this can lead into TrackBar0Change.
    FTrackBars[slot]->setRange(-range, range);
  }
}

// Gains without an entry in Params count as 0, and entries beyond kBands are ignored.
void TEqDSPFrm::LoadSliders() {
  std::array<int, kBands> gains{};
  if (D) {
    for (std::size_t k = 0; k < gains.size() && k < D->Params.size(); ++k) gains[k] = ParseInvariantInt(D->Params[k]);
  }
  const int bands = UsedBands();
  for (int i = 0; i < bands; ++i) ShowGain(TrackBar(i), gains[static_cast<std::size_t>(i)]);
  // Qt emits no valueChanged for an unchanged position, so the first label is refreshed directly.
  // InitFinished is still false here, so nothing is stored.
  TrackBar0Change(TrackBar(0));
}

void TEqDSPFrm::TrackBar0Change(QSlider& slider) {
  const int band = Tag(slider);
  // Done before the InitFinished test, so the labels also follow while the sliders are being
  // loaded.
  if (band >= 0 && band < kBands) GainLabel(band).setText(Q(GainLabelText(slider.value())));
  if (!InitFinished || D == nullptr) return;
  D->Params.clear();
  // Every used band is written again, not just the moved one, so Params ends up with exactly
  // UsedBands entries. A slider at -4 is stored as "4".
  for (int i = 0; i < UsedBands(); ++i) D->Params.push_back(std::to_string(-TrackBar(i).value()));
  if (D->IntDsp) D->IntDsp->UpdateDSP();
}

void TEqDSPFrm::eq_presetChange() {
  std::vector<std::int32_t> gains;
  // The loop below reads one gain per used band, so a successful load has to deliver at least that
  // many. Each slider that moves stores the whole set again, and after the last one Params matches
  // the preset.
  if (!LoadEQPreset(eq_preset->currentText().toStdString(), gains)) return;
  // The slider clamps a gain the file holds beyond the range.
  for (int i = 0; i < UsedBands(); ++i) ShowGain(TrackBar(i), gains[static_cast<std::size_t>(i)]);
}

void TEqDSPFrm::SpeedButton1Click() {
  TDSPEqBandsFrm bands(this);
  // Cancelling leaves the layout alone; only an accepted dialog refreshes the labels, visibility
  // and ranges.
  if (bands.exec() == QDialog::Accepted) UpdateBandsLayout();
}

void TEqDSPFrm::SpeedButton2Click() {
  for (int i = 0; i < UsedBands(); ++i) TrackBar(i).setValue(0);
  // Sliders already at 0 emit nothing, so the effect is notified once more regardless of what
  // moved.
  if (D && D->IntDsp) D->IntDsp->UpdateDSP();
}

void TEqDSPFrm::SpeedButton4Click() {
  bool ok = false;
  const QString name =
      QInputDialog::getText(this, "Save", "Preset name", QLineEdit::Normal, eq_preset->currentText(), &ok);
  if (ok) SavePreset(name.toStdString());
}

// Writes the gains from Params, padded with zeros to kEQPresetGains: three stored gains fill the
// first three places. A list longer than that returns before writing and leaves the preset box
// untouched. After an error message the box is still filled again from disk, and the name is
// selected only if such a file is there.
void TEqDSPFrm::SavePreset(const std::string& typedName) {
  const std::string name = RemoveInvalidFileNameChars(typedName);
  const std::string folder = GetEQPresetsFolder();
  try {
    std::error_code error;
    // The error code form does not throw when the folder cannot be created, so a failure there
    // does not end the save by itself.
    std::filesystem::create_directories(folder, error);
    const std::vector<std::string> params = D ? D->Params : std::vector<std::string>();
    if (params.size() > kEQPresetGains) return;
    std::vector<std::int32_t> gains(kEQPresetGains, 0);
    for (std::size_t i = 0; i < params.size(); ++i) gains[i] = ParseInvariantInt(params[i]);
    WritePresetFile(folder + name + ".eqp", "Equalizer", EQPresetValue(gains));
  } catch (const std::exception& error) {
    QMessageBox::critical(this, "Error", Q(std::string("An error occurred: ") + error.what()));
  }
  FillPresetList(name);
}

void TEqDSPFrm::SpeedButton7Click() {
  if (eq_preset->currentIndex() < 0) return;
  // No is the default button, so pressing Enter by habit does not delete the preset.
  if (QMessageBox::warning(this, "Delete", Q(ConfirmText), QMessageBox::Yes | QMessageBox::No, QMessageBox::No) !=
      QMessageBox::Yes) {
    return;
  }
  DeletePreset();
}

// Asks nothing itself; the question belongs to SpeedButton7Click. The box is then read from disk,
// so it shows the files that are really left.
void TEqDSPFrm::DeletePreset() {
  if (eq_preset->currentIndex() < 0) return;
  std::error_code error;
  std::filesystem::remove(GetEQPresetsFolder() + eq_preset->currentText().toStdString() + ".eqp", error);
  FillPresetList({});
}

void TEqDSPFrm::FillPresetList(const std::string& select) {
  std::vector<std::string> names;
  ListFileNamesByExt(GetEQPresetsFolder(), "eqp", names);
  // Keeps the box from sending signals while it is emptied and refilled, when its current item
  // changes several times.
  const QSignalBlocker quiet(eq_preset);
  eq_preset->clear();
  for (const auto& name : names) eq_preset->addItem(Q(name));
  // The search is exact and case-sensitive; an unknown name gives -1 and leaves the box without a
  // selection, not on the first preset.
  eq_preset->setCurrentIndex(eq_preset->findText(Q(select)));
}
