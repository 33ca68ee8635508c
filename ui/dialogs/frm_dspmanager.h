#pragma once
// The window "DSP": hosts the DSP manager frame bound to the program
// settings' chain. The program creates it once at start-up and keeps it until
// exit; the main window shows it modally.
#include <QDialog>

class QPushButton;
class TDSPManagerFr;

class TDSPManagerFrm : public QDialog {
  Q_OBJECT

 public:
  explicit TDSPManagerFrm(QWidget* parent = nullptr);
  // Closes the equaliser and compressor windows, which edit elements of the
  // chain shown here.
  ~TDSPManagerFrm() override;

  TDSPManagerFr* DSPManager = nullptr;

  void Button1Click() { accept(); }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void FormCreate();

  QWidget* Panel1 = nullptr;
  QPushButton* Button1 = nullptr;
};
