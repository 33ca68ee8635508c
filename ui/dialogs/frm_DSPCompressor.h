#pragma once
// The compressor window: gain, threshold, ratio, attack and release of one
// compressor element, and named presets (".cmp" files). A changed value is
// written into the element's Params and the running effect follows at once.
// At most one compressor window is open.
#include <QDialog>

#include <array>
#include <string>

#include "core/dsp/qvx_dspmanager.h"

class QComboBox;
class QPushButton;
class TLBar;

class TCompressorDSPFrm : public QDialog {
  Q_OBJECT

 public:
  explicit TCompressorDSPFrm(QWidget* parent = nullptr);

  TDSPItemC* D = nullptr;  // the element edited; not owned

  // cpGain, cpThres, cpRatio, cpAttack, cpRelease.
  TLBar& Bar(std::size_t i) { return *FBars[i]; }
  QComboBox& PresetBox() { return *edPreset; }
  TCompressorValues Values() const;
  // Each value kept inside its slider's range (a value that is no number
  // goes to the minimum).
  void SetValues(const TCompressorValues& values);

  void cpGainValueChange();
  // "Reset": 4, -16, 5, 10, 200.
  void btn2Click();
  void edPresetChange();
  void SpeedButton4Click();
  void SpeedButton7Click();
  void SavePreset(const std::string& typedName);
  void DeletePreset();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void FormShow();
  void FillPresetList(const std::string& select);

  bool InitFinished = false;
  std::array<TLBar*, kCompressorPresetValues> FBars{};
  QPushButton* btn2 = nullptr;
  QComboBox* edPreset = nullptr;
  QPushButton* SpeedButton4 = nullptr;
  QPushButton* SpeedButton7 = nullptr;
  QPushButton* Button1 = nullptr;
};

// The one open compressor window, or none.
TCompressorDSPFrm* CompressorWindow();
void ShowCompressorWindow(TDSPItemC& item);
void CloseCompressorWindow();
