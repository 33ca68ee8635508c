#pragma once
// The modal editor of one stream output: where it sends, in which format,
// with which station information, how titles are sent and where listener
// statistics come from. OK checks every field first (a refused field keeps
// the dialog open on its page and writes nothing), then writes the output
// under the output lock and offers to restart a running output whose
// connection or encoding changed.
//
// The format list carries each entry's stored format code as the entry's
// data, so the Windows Media entry and the custom encoders are known by code,
// never by their (user-chosen) names.
#include <QDialog>

#include <cstdint>
#include <functional>
#include <string>

#include "ui/dialogs/encoder_input_check.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTabWidget;
class TBroadcastOutput;
class TBroadcastSettings;
class TWoxURLLabel;

// Run by the editor after its translation (and handed on to the connection
// wizard): lets the program adapt the window it is given.
using TEncoderFrmInit = std::function<void(QWidget& form)>;

class TEncoderEditFrm : public QDialog {
  Q_OBJECT

 public:
  explicit TEncoderEditFrm(QWidget* parent = nullptr);

  // Set by the caller before the dialog is shown.
  std::int32_t Idx = -1;  // the output to edit; -1: a new output
  TBroadcastSettings* BroadcastSettings = nullptr;
  std::string HelpFilePath;
  std::string LangFilePath;
  std::string LangFileSect;
  TEncoderFrmInit InitFunction;

  // The bit rates and sample rates offered, in list order.
  static const std::int32_t kBitrates[];
  static const std::int32_t kSampleRates[];

  // Shows or removes the Windows Media entry to match the server text.
  void UpdateWMAFormat();

  // Event handlers (the controls call them; tests may too).
  void FormShow();
  void Button1Click();
  void cbFormatChange();
  void ed_serverChange();
  void cbSampleFreqChange();
  void rbUseServerClick();
  void cbRelayServerTypeChange();
  void lb_showpass1Click();
  void lb_showpass2Click();
  void btFormatHelpClick();
  void lbEncoderWizardClick();

  // Whether a change so far needs a restart of a running output.
  bool EncoderChanged() const { return FEncoderChanged; }
  // The stored format code of the selected format entry; -1 without selection.
  std::int32_t SelectedFormat() const;

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildControls();
  QWidget* BuildConnectionPage();
  QWidget* BuildStationPage();
  QWidget* BuildMetadataPage();
  QWidget* BuildStatisticsPage();
  void ConnectChangeEvents();
  void MakeKeyboardLink(TWoxURLLabel& link);
  void AddMnemonics();
  // Caller holds the output lock.
  void LoadOutput(const TBroadcastOutput& output);
  void WriteOutput(TBroadcastOutput& output) const;
  void SelectFormat(std::int32_t format);
  // The first refused field: its message shown, its page and the field made
  // current. False when a field was refused.
  bool CheckInput();
  void Refuse(QWidget& field, const std::string& key, const std::string& english);
  void RefuseAddress(QWidget& field, TInputFault fault, bool relay);
  std::string Message(const std::string& key, const std::string& english) const;

  bool FEncoderChanged = false;
  bool FLoading = false;  // filling the controls: their change events are ignored
  bool FShown = false;
  std::int32_t FFormatBeforeWMA = -1;  // the selection before the Windows Media entry came

 public:
  // Controls, owned by their Qt parents; objectName = the name here.
  QTabWidget* PageControl1 = nullptr;
  QWidget* tsEncoderC = nullptr;
  QWidget* tsEncoderS = nullptr;
  QWidget* tsEncoderMeta = nullptr;
  QWidget* tsEncoderStats = nullptr;
  QLineEdit* ed_server = nullptr;
  QLabel* lbPassword = nullptr;
  QLineEdit* ed_Password = nullptr;
  TWoxURLLabel* lb_showpass1 = nullptr;
  QCheckBox* chk_public = nullptr;
  QLineEdit* edDisplayName = nullptr;
  QSpinBox* uAutoReconnect = nullptr;
  QComboBox* cbSampleFreq = nullptr;
  QComboBox* cbFormat = nullptr;
  QLabel* lbBitrate = nullptr;
  QComboBox* cb_Bitrate = nullptr;
  QComboBox* cbChans = nullptr;
  TWoxURLLabel* lbEncoderWizard = nullptr;
  QCheckBox* chOverrideInfo = nullptr;
  QLineEdit* ed_title = nullptr;
  QLineEdit* ed_desc = nullptr;
  QLineEdit* ed_url = nullptr;
  QLineEdit* ed_genre = nullptr;
  QLineEdit* ed_AIM = nullptr;
  QLineEdit* ed_IRC = nullptr;
  QLineEdit* ed_ICQ = nullptr;
  QComboBox* cbMetaEnc = nullptr;
  QCheckBox* chDoNotSendMetadata = nullptr;
  QCheckBox* chCustomTitleFormat = nullptr;
  QLineEdit* edCustomTitleFormat = nullptr;
  QPushButton* btFormatHelp = nullptr;
  QRadioButton* rbUseServer = nullptr;
  QRadioButton* rbUseRelay = nullptr;
  QLabel* lbRelayServerType = nullptr;
  QComboBox* cbRelayServerType = nullptr;
  QLabel* lbRelayServerAddress = nullptr;
  QLineEdit* edRelayServerAddress = nullptr;
  QLabel* lbRelayPort = nullptr;
  QLineEdit* edRelayPort = nullptr;
  QLabel* lbAdminPass = nullptr;
  QLineEdit* ed_adminpass = nullptr;
  TWoxURLLabel* lb_showpass2 = nullptr;
  QLabel* lbRelayMount = nullptr;
  QLineEdit* edRelayMount = nullptr;
  QLabel* sConfirm = nullptr;
  QPushButton* Button1 = nullptr;  // OK
  QPushButton* Button2 = nullptr;  // Cancel
};
