#pragma once
// The source dialog: the program's one audio source (what a playback device
// plays, a sound-card input of one of the three capture families, or a
// network stream) and the main mixer's sample rate. It saves its choice
// itself on OK; the main window rebuilds the input once the settings dialog
// that opened it has closed.
#include <QDialog>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/util/funcs_bass.h"

class QComboBox;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class TWoxPageControl;

// Where the dialogs read the capture devices: the audio library itself, or
// (tests) devices of the caller's.
struct TAudioDeviceReaders {
  TRecordDeviceReader Record;
  TWASAPIDeviceReader WASAPI;
  TASIODeviceReader ASIO;
  // Fills both lists with the device's input channels as "[n]: name".
  std::function<void(int device, std::vector<std::string>& first, std::vector<std::string>& second)> ASIOChannels;

  static TAudioDeviceReaders AudioLibrary();
};

// The index of the stored capture device of the settings among the devices
// of its DevType; -1 when absent or for an unknown DevType.
std::int32_t StoredDeviceIndex(const TAudioDeviceReaders& readers);

class TSourceWizardFrm : public QDialog {
  Q_OBJECT

 public:
  explicit TSourceWizardFrm(QWidget* owner, TAudioDeviceReaders readers = TAudioDeviceReaders::AudioLibrary());

  // Set when the stored sample rate differs from the one the dialog opened
  // with; cleared when the dialog is shown.
  bool MixerChanged = false;
  // Set by OK when the stored source differs from the one the dialog opened
  // with.
  bool SourceChanged = false;

  void rbCaptureClick(QRadioButton& sender);
  void cbDriverChange();
  void cbDeviceChange();
  void cbMixerFreqChange();
  void Button1Click();
  void LoadDeviceControls();

  // For the tests and the settings dialog's screenshots.
  QRadioButton& CaptureButton() { return *rbCapture; }
  QRadioButton& InputButton() { return *rbInput; }
  QRadioButton& NetworkButton() { return *rbNetwork; }
  QComboBox& CaptureDevices() { return *cbCaptureDevice; }
  QComboBox& Drivers() { return *cbDriver; }
  QComboBox& Devices() { return *cbDevice; }
  QComboBox& AsioChannel(int which) { return which == 0 ? *cbAsioChan0 : *cbAsioChan1; }
  QComboBox& MixerFreq() { return *cbMixerFreq; }
  QLineEdit& NetworkUrl() { return *edNetworkUrl; }
  QCheckBox& CaptureEventDriven() { return *chCaptureEventDrivenWASAPI; }
  QCheckBox& InputEventDriven() { return *chEventDrivenWASAPI; }
  TWoxPageControl& DevicePages() { return *pcDev; }
  TWoxPageControl& DriverPages() { return *pcDriver; }
  const std::vector<std::string>& DeviceIDList() const { return FDeviceIDList; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void BuildControls();
  void FormShow();
  void FillDeviceList(QComboBox& list, const TDeviceNames& names, const TDeviceIds& ids);
  // The stored device's row of the list, or -1.
  static int RowOfDevice(const QComboBox& list, int deviceIndex);
  // Whether the device chosen in `list` is still one of its family; false
  // (the user told, the list filled anew) when it went away.
  bool ChosenDeviceStillPresent(QComboBox& list);
  void ListDevicesOfChoice(TDeviceNames& names, TDeviceIds& ids) const;

  TAudioDeviceReaders FReaders;
  std::vector<std::string> FDeviceIDList;
  bool FLoading = false;
  std::int32_t FDevIdx = -1;

  QRadioButton* rbCapture = nullptr;
  QRadioButton* rbInput = nullptr;
  QRadioButton* rbNetwork = nullptr;
  QComboBox* cbMixerFreq = nullptr;
  TWoxPageControl* pcDev = nullptr;
  QComboBox* cbCaptureDevice = nullptr;
  QCheckBox* chCaptureEventDrivenWASAPI = nullptr;
  QComboBox* cbDriver = nullptr;
  QComboBox* cbDevice = nullptr;
  TWoxPageControl* pcDriver = nullptr;
  QComboBox* cbAsioChan0 = nullptr;
  QComboBox* cbAsioChan1 = nullptr;
  QCheckBox* chEventDrivenWASAPI = nullptr;
  QLineEdit* edNetworkUrl = nullptr;
  QLabel* sDeviceGone = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;
};
