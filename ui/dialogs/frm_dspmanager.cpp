/*
 * Builds a dialog around one embedded DSP list frame. The constructor lays out the panel and the
 * OK button, then FormCreate puts the frame into the panel, binds it to the settings' chain and
 * fixes the tab order.
 */
#include "ui/dialogs/frm_dspmanager.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/model/jiv_settings.h"
#include "ui/controls/form_building.h"
#include "ui/controls/wox_ui_utils.h"
#include "ui/dialogs/dsp_forms.h"
#include "ui/dialogs/fr_dspmanager.h"
#include "ui/dialogs/frm_DSPCompressor.h"
#include "ui/dialogs/frm_DSPEq.h"

TDSPManagerFrm::TDSPManagerFrm(QWidget* parent) : QDialog(parent) {
  setObjectName("DSPManagerFrm");
  setWindowTitle("DSP");
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  auto* layout = new QVBoxLayout(this);
  Panel1 = NamedWidget<QWidget>("Panel1", this);
  auto* panel = new QVBoxLayout(Panel1);
  panel->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(Panel1, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  Button1 = OkButton(*this, "Button1", [this] { Button1Click(); });
  buttons->addWidget(Button1);
  layout->addLayout(buttons);
  resize(263, 221);
  FormCreate();
}

TDSPManagerFrm::~TDSPManagerFrm() {
  // Freed at once, not by an event loop that may have ended: after this the
  // chain's elements may go.
  if (TEqDSPFrm* eq = EqualizerWindow()) {
    eq->close();
    delete eq;
  }
  if (TCompressorDSPFrm* compressor = CompressorWindow()) {
    compressor->close();
    delete compressor;
  }
}

// The guard keeps a second call from adding another frame to the panel. Without PelmorIni the
// frame still appears, only without a chain bound to it.
void TDSPManagerFrm::FormCreate() {
  if (DSPManager) return;
  DSPManager = new TDSPManagerFr(Panel1);
  Panel1->layout()->addWidget(DSPManager);
  DSPManager->setVisible(true);
  if (PelmorIni) DSPManager->SetDSPList(&PelmorIni->DSPList());
  // The frame is created after Button1, so by creation order the Tab key would reach the button
  // first.
  setTabOrder(DSPManager, Button1);
}

void TDSPManagerFrm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  TranslateDSPForm(*this, "DSP.Captions");
  SetVistaFont(*this);
  CenterOnMainForm(*this);
}
