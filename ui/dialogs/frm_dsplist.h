#pragma once
// The dialog that offers every available DSP for adding to a chain (the two
// integrated effects, then the listed DSP plug-ins and VST effects) and
// switches the two plug-in families on and off.
#include <QDialog>

#include <memory>

#include "core/dsp/qvx_dspmanager.h"

class QListWidget;
class QPushButton;
class TWoxConfirmCheckBox;

class TDSPListFrm : public QDialog {
  Q_OBJECT

 public:
  explicit TDSPListFrm(QWidget* parent = nullptr);
  ~TDSPListFrm() override;

  // The picked element of the available list, valid while the dialog lives;
  // none without a selection.
  TDSPItemC* SelectedDSP = nullptr;

  // Frees the available list and builds it anew from the plug-in settings.
  void RefreshList();

  QListWidget& List() { return *ListView1; }
  TWoxConfirmCheckBox& WinampBox() { return *Label45; }
  TWoxConfirmCheckBox& VSTBox() { return *chVstplugins; }
  const TDSPItemsC* Available() const { return L.get(); }

  void Button1Click();
  void Button3Click();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void FormShow();
  void FreeList();
  void FamilySwitched(TWoxConfirmCheckBox& box);
  void AskBeforeSwitchingOff(TWoxConfirmCheckBox& box, bool& allowChange, const char* text, const char* caption);

  std::unique_ptr<TDSPItemsC> L;
  bool Init = false;

  QListWidget* ListView1 = nullptr;
  TWoxConfirmCheckBox* Label45 = nullptr;
  TWoxConfirmCheckBox* chVstplugins = nullptr;
  QPushButton* Button3 = nullptr;
  QPushButton* Button4 = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;
};
