#pragma once
// The equaliser window: one slider per band of the equaliser layout (the
// plug-in settings' bands), named presets (".eqp" files), and the band layout
// dialog. Moving a slider writes the element's Params and the running effect
// follows at once. At most one equaliser window is open.
#include <QDialog>

#include <array>
#include <string>

#include "core/dsp/qvx_dspmanager.h"

class QComboBox;
class QLabel;
class QPushButton;
class QSlider;

class TEqDSPFrm : public QDialog {
  Q_OBJECT

 public:
  explicit TEqDSPFrm(QWidget* parent = nullptr);

  TDSPItemC* D = nullptr;  // the element edited; not owned

  static constexpr int kBands = 12;
  QSlider& TrackBar(int band) { return *FTrackBars[static_cast<std::size_t>(band)]; }
  QLabel& GainLabel(int band) { return *FGainLabels[static_cast<std::size_t>(band)]; }
  QLabel& FrequencyLabel(int band) { return *FFrequencyLabels[static_cast<std::size_t>(band)]; }
  QComboBox& PresetBox() { return *eq_preset; }

  void TrackBar0Change(QSlider& slider);
  void eq_presetChange();
  // "Bands": the band layout dialog, modal.
  void SpeedButton1Click();
  // "Reset": every used band flat.
  void SpeedButton2Click();
  // Save: asks for the name, then SavePreset.
  void SpeedButton4Click();
  // Delete: asks first, then DeletePreset.
  void SpeedButton7Click();

  // Writes the gains of Params as the preset `typedName` (invalid file-name
  // characters removed) and selects it.
  void SavePreset(const std::string& typedName);
  void DeletePreset();
  void UpdateBandsLayout();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void FormShow();
  void LoadSliders();
  void FillPresetList(const std::string& select);
  void SetSliderQuietly(QSlider& slider, int position);
  int UsedBands() const;

  bool InitFinished = false;
  std::array<QSlider*, kBands> FTrackBars{};
  std::array<QLabel*, kBands> FGainLabels{};
  std::array<QLabel*, kBands> FFrequencyLabels{};
  QPushButton* SpeedButton2 = nullptr;
  QComboBox* eq_preset = nullptr;
  QPushButton* SpeedButton4 = nullptr;
  QPushButton* SpeedButton7 = nullptr;
  QPushButton* SpeedButton1 = nullptr;
  QPushButton* Button1 = nullptr;
};

// "1K" from 1000 Hz on (whole kilohertz), else the hertz ("125").
std::string FormatBandFrequency(int hertz);
// The gain label of a slider position (the negated gain): "+7", "-3", "0".
std::string GainLabelText(int position);

// The one open equaliser window, or none.
TEqDSPFrm* EqualizerWindow();
// Closes an open one (which frees it), then opens a new one on the element.
void ShowEqualizerWindow(TDSPItemC& item);
void CloseEqualizerWindow();
