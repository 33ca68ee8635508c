#pragma once
// The settings dialog: the audio source (through the source dialog) and
// "Produce silence", the title source with its five kinds, and the program
// options (autostart with the session, exit question, taskbar button,
// watchdog). It writes the settings and the autostart entry on OK and tells
// its caller through its public flags whether the audio input must be made
// anew.
#include <QDialog>

#include <functional>
#include <string>

#include "ui/dialogs/frm_sourcewizard.h"

class QCheckBox;
class TPelmorIni;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class TWoxPageControl;

// The name of this instance's autostart entry: "Brenvoy_" + InstanceUID.
std::string AutostartEntryName();

class TUmxSettingsFrm : public QDialog {
  Q_OBJECT

 public:
  explicit TUmxSettingsFrm(QWidget* owner, TAudioDeviceReaders readers = TAudioDeviceReaders::AudioLibrary());

  // The main mixer must be made anew and every output restarted.
  bool MixerChanged = false;
  // The watchdog option changed: it takes effect after a restart.
  bool NeedRestart2 = false;
  // The audio input must be re-created.
  bool SourceChanged = false;
  // Set by the caller on a first run: no device-change notice, and the
  // restart question may come.
  bool NoRestart = false;

  // The planned restart that a Yes to the restart question runs (the
  // program's one planned restart unless a test puts another here). It does
  // not return when the restart began; otherwise it gives the system's text
  // for what failed, which is shown, and the program goes on.
  std::function<std::string()> PlannedRestart;

  std::string GetSourceDescription() const;

  void Button1Click();
  void Button3Click();
  void Button4Click();
  void Button5Click();
  void Button6Click();
  void chProduceSilenceClick();
  void chWatchdogClick();
  void cbMetadataSrcChange();

  // For the tests.
  QComboBox& MetadataSource() { return *cbMetadataSrc; }
  TWoxPageControl& MetadataPages() { return *pcMeta; }
  QLabel& SourceLabel() { return *Label1; }
  QCheckBox& ProduceSilence() { return *chProduceSilence; }
  QLineEdit& MetaFile() { return *ed_metafile; }
  QCheckBox& UseFirstLine() { return *chUseFirsrtLine; }
  QLineEdit& MetaURL() { return *edMetaURL; }
  QLineEdit& MetadataText() { return *edMetadataText; }
  QCheckBox& IncludeStreamName() { return *chIncludeStreamName; }
  QLineEdit& MetaXml() { return *ed_metaxml; }
  QLineEdit& XmlFormat() { return *ed_xmlformat; }
  QCheckBox& Autostart() { return *chAutostart; }
  QCheckBox& AskExit() { return *chAskExit; }
  QCheckBox& Taskbar() { return *chTaskbar; }
  QCheckBox& Watchdog() { return *chWatchdog; }
  QPushButton& ChangeSourceButton() { return *Button4; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void BuildControls();
  void FormShow();
  void WriteAutostart();
  void StoreFields(TPelmorIni& ini) const;
  std::string BrowseFile(const QString& current);

  TAudioDeviceReaders FReaders;
  bool FLoading = false;

  QLabel* Label1 = nullptr;
  QPushButton* Button4 = nullptr;
  QCheckBox* chProduceSilence = nullptr;
  QComboBox* cbMetadataSrc = nullptr;
  QRadioButton* rbMetaSource[5] = {};
  TWoxPageControl* pcMeta = nullptr;
  QLineEdit* ed_metafile = nullptr;
  QPushButton* Button3 = nullptr;
  QCheckBox* chUseFirsrtLine = nullptr;
  QLineEdit* edMetaURL = nullptr;
  QLineEdit* edMetadataText = nullptr;
  QCheckBox* chIncludeStreamName = nullptr;
  QLineEdit* ed_metaxml = nullptr;
  QPushButton* Button5 = nullptr;
  QLineEdit* ed_xmlformat = nullptr;
  QCheckBox* chAutostart = nullptr;
  QCheckBox* chAskExit = nullptr;
  QCheckBox* chTaskbar = nullptr;
  QCheckBox* chWatchdog = nullptr;
  QLabel* sDeviceChange = nullptr;
  QLabel* sRestart = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;
  QPushButton* Button6 = nullptr;
};
