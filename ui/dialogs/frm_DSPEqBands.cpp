/*
 * Builds a modal-style form for the equaliser layout and copies values between its spin boxes and
 * the plug-in settings. The first show loads the boxes from the settings, and from then on the
 * edits live only in the boxes. A change of the band count just greys boxes in or out. Only the OK
 * handler writes back, in one go, so leaving by Cancel needs no undo.
 */
#include "ui/dialogs/frm_DSPEqBands.h"

#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "core/dsp/qvx_plugins.h"
#include "core/model/jiv_settings.h"
#include "ui/controls/form_building.h"
#include "ui/dialogs/dsp_forms.h"

TDSPEqBandsFrm::TDSPEqBandsFrm(QWidget* parent) : QDialog(parent) {
  setObjectName("DSPEqBandsFrm");
  setWindowTitle("EQ Bands");
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  auto* layout = new QVBoxLayout(this);

  auto* top = new QGridLayout;
  uBandsNum = NamedWidget<QSpinBox>("uBandsNum", this);
  uBandsNum->setRange(0, kBands);
  connect(uBandsNum, &QSpinBox::valueChanged, this, [this] { uBandsNumClick(); });
  uRange = NamedWidget<QSpinBox>("uRange", this);
  uRange->setRange(0, 20);
  uBandwidth = NamedWidget<QDoubleSpinBox>("uBandwidth", this);
  uBandwidth->setRange(0.1, 6);
  uBandwidth->setSingleStep(0.1);
  uBandwidth->setDecimals(1);
  // Numbers in this program never follow the locale ("2.5", not "2,5").
  uBandwidth->setLocale(QLocale::c());
  top->addWidget(BuddyLabel("Label1", "&Bands (0-12):", uBandsNum, this), 0, 0);
  top->addWidget(uBandsNum, 1, 0);
  top->addWidget(BuddyLabel("Label2", "&Range (dB)", uRange, this), 0, 1);
  top->addWidget(uRange, 1, 1);
  top->addWidget(BuddyLabel("Label3", "Band&width (0.1-6):", uBandwidth, this), 0, 2);
  auto* width = new QHBoxLayout;
  width->addWidget(uBandwidth);
  auto* octaves = NamedWidget<QLabel>("Label4", "octaves", this);
  width->addWidget(octaves);
  top->addLayout(width, 1, 2);
  layout->addLayout(top);

  auto* centres = NamedWidget<QGroupBox>("GroupBox1", "Center frequency (1-25000Hz)", this);
  auto* grid = new QGridLayout(centres);
  for (int i = 0; i < kBands; ++i) {
    auto* spin = new QSpinBox(centres);
    spin->setObjectName(QString("uBand%1").arg(i));
    spin->setRange(1, 25000);
    // Object names count from 0 and captions from 1, so the box for index 0 is "uBand0" beside
    // "Band 1:".
    auto* label = BuddyLabel(QString("lBand%1").arg(i).toUtf8().constData(), QString("Band %1:").arg(i + 1), spin,
                             centres);
    // The grid fills downwards, four bands to a column, and each band takes two grid columns for
    // label and box. Index 5 gives column 1 and row 1, so its label sits in grid column 2 and its
    // box in 3.
    const int column = i / 4;
    const int row = i % 4;
    grid->addWidget(label, row, column * 2);
    grid->addWidget(spin, row, column * 2 + 1);
    FBands[static_cast<std::size_t>(i)] = spin;
    FBandLabels[static_cast<std::size_t>(i)] = label;
  }
  layout->addWidget(centres, 1);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  Button1 = OkButton(*this, "Button1", [this] { Button1Click(); });
  Button2 = CancelButton(*this, "Button2");
  buttons->addWidget(Button1);
  buttons->addWidget(Button2);
  layout->addLayout(buttons);
  resize(428, 280);
}

void TDSPEqBandsFrm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A show event also comes when the window is restored. Loading again then would overwrite what
  // the user has typed.
  if (FShown) return;
  FShown = true;
  FormShow();
}

void TDSPEqBandsFrm::FormShow() {
  TranslateDSPForm(*this, "EqBands.Captions");
  const TJIVSystemIni* settings = GetPluginSettings();
  if (settings == nullptr) return;
  uBandsNum->setValue(settings->BandsNum());
  // setValue signals only a changed number. A stored count of 0 equals the box's starting value,
  // so without this call all twelve centre boxes would stay enabled.
  uBandsNumClick();
  uBandwidth->setValue(settings->Bandwidth());
  for (int i = 0; i < kBands; ++i) {
    const auto slot = static_cast<std::size_t>(i);
    // The settings may hold fewer than twelve bands; boxes without an entry keep their minimum of
    // 1.
    if (slot < settings->EQBands().Count()) FBands[slot]->setValue(settings->EQBands().Items(slot).CenterFreq());
  }
  uRange->setValue(settings->EQRange());
}

void TDSPEqBandsFrm::uBandsNumClick() {
  for (int i = 0; i < kBands; ++i) {
    const bool used = i < uBandsNum->value();
    FBands[static_cast<std::size_t>(i)]->setEnabled(used);
    FBandLabels[static_cast<std::size_t>(i)]->setEnabled(used);
  }
}

void TDSPEqBandsFrm::Button1Click() {
  if (TJIVSystemIni* settings = GetPluginSettings()) {
    settings->BandsNum(uBandsNum->value());
    settings->Bandwidth(static_cast<float>(uBandwidth->value()));
    TEQBands& bands = settings->EQBands();
    while (bands.Count() < static_cast<std::size_t>(kBands)) bands.Add();
    // The list now has at least twelve entries, so each index is valid. Disabled boxes are written
    // too, which keeps the frequencies of unused bands for when the count is raised again.
    for (int i = 0; i < kBands; ++i) {
      bands.Items(static_cast<std::size_t>(i)).CenterFreq(FBands[static_cast<std::size_t>(i)]->value());
    }
    settings->EQRange(uRange->value());
  }
  accept();
}
