#pragma once
// The equaliser's band layout dialog ("EQ Bands"): how many bands, their
// centre frequencies, the bandwidth in octaves and the sliders' range. OK
// writes them into the plug-in settings; Cancel changes nothing.
#include <QDialog>

#include <array>

class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QSpinBox;

class TDSPEqBandsFrm : public QDialog {
  Q_OBJECT

 public:
  explicit TDSPEqBandsFrm(QWidget* parent = nullptr);

  static constexpr int kBands = 12;
  QSpinBox& BandsNum() { return *uBandsNum; }
  QSpinBox& Range() { return *uRange; }
  QDoubleSpinBox& Bandwidth() { return *uBandwidth; }
  QSpinBox& Band(int i) { return *FBands[static_cast<std::size_t>(i)]; }

  void uBandsNumClick();
  void Button1Click();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void FormShow();

  bool FShown = false;
  QSpinBox* uBandsNum = nullptr;
  QSpinBox* uRange = nullptr;
  QDoubleSpinBox* uBandwidth = nullptr;
  std::array<QSpinBox*, kBands> FBands{};
  std::array<QLabel*, kBands> FBandLabels{};
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;
};
