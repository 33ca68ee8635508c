/*
 * Shows the stored audio source and mixer rate and writes the user's choice back to the global
 * settings on OK. Showing the dialog picks the radio button that fits the settings; the button
 * picks the page, whose lists are filled through the device readers. FDeviceIDList holds the ids
 * of the device list filled last, row by row, so a row also finds the id to save. FLoading is set
 * while code fills the controls, so that their signals are not taken for user input. OK checks
 * that the chosen device still exists, saves under the output lock and then works out what
 * changed.
 */
#include "ui/dialogs/frm_sourcewizard.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <optional>

#include "core/model/jiv_settings.h"
#include "platform/audio/bass_capture.h"
#include "platform/os/ascii.h"
#include "ui/controls/WoxPageControl.h"
#include "ui/controls/form_building.h"
#include "ui/controls/wox_ui_utils.h"
#include "ui/lang/lang_1.h"

namespace {

// Each value is both a radio button's Tag and a page index of pcDev. It is not the stored
// SourceType, where 0 covers both device kinds and 1 is the network stream.
enum TSourceKind { skCapture = 0, skInput = 1, skNetwork = 2 };
// These numbers are stored as DevType and are also the rows of cbDriver, so they must keep
// matching both the saved settings and the order of the driver names.
enum TDriver { drDirectSound = 0, drWASAPI = 1, drASIO = 2 };
// The inner pages of the input page, by driver.
enum TDriverPage { dpAsioChannels = 0, dpEventDriven = 1, dpEmpty = 2 };

constexpr std::int32_t kDefaultMixerFreq = 44100;
// A rate the mixer cannot run at is no rate: it is stored as the default.
constexpr std::int32_t kHighestMixerFreq = 384000;

QString Q(const std::string& text) { return QString::fromStdString(text); }

// The whole trimmed text must be a number: " 48000 " gives 48000, but "48000 Hz" leaves characters
// unread and gives the default. Empty text, a number too big for 32 bits, 0 and 384001 give 44100
// too.
std::int32_t MixerFreqFromText(const QString& text) {
  const std::string digits = text.trimmed().toStdString();
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return kDefaultMixerFreq;
  if (value <= 0 || value > kHighestMixerFreq) return kDefaultMixerFreq;
  return value;
}

// The source the settings describe, with the device as the input finds it
// (":defloopback" and the id of the default loopback device are one source);
// a network stream has no device, a device no address.
struct TStoredSource {
  // DevIdx is an index within the family named by DevType, so it tells devices apart only together
  // with that field.
  std::int32_t SourceType, DevType, DevIdx, AsioChan0, AsioChan1;
  std::string SourceURL;
  bool EventDrivenWASAPI;
  bool operator==(const TStoredSource&) const = default;
};

bool IsLoopbackDevice(const TAudioDeviceReaders& readers, std::int32_t index) {
  BASS_WASAPI_DEVICEINFO info;
  // The index is tested before the cast, which would turn -1 into a huge device number. The flags
  // are read last because info is uninitialized until the reader has filled it.
  return index >= 0 && readers.WASAPI(static_cast<DWORD>(index), info) && (info.flags & BASS_DEVICE_LOOPBACK);
}

// Must be called with the global settings: the device index comes from StoredDeviceIndex, which
// reads PelmorIni and not this parameter.
TStoredSource StoredSource(const TPelmorIni& ini, const TAudioDeviceReaders& readers) {
  // Fixed values for a stream keep leftover device settings out of the comparison, so only a
  // different address makes two streams differ.
  if (ini.SourceType == 1) return {1, -1, -1, -1, -1, ini.SourceURL, false};
  return {ini.SourceType, ini.DevType, StoredDeviceIndex(readers), ini.AsioChan0, ini.AsioChan1, {},
          ini.EventDrivenWASAPI};
}

}  // namespace

TAudioDeviceReaders TAudioDeviceReaders::AudioLibrary() {
  return {[](DWORD index, BASS_DEVICEINFO& info) { return BASS_RecordGetDeviceInfo(index, &info) != 0; },
          [](DWORD index, BASS_WASAPI_DEVICEINFO& info) { return BASS_WASAPI_GetDeviceInfo(index, &info) != 0; },
          [](DWORD index, BASS_ASIO_DEVICEINFO& info) { return BASS_ASIO_GetDeviceInfo(index, &info) != 0; },
          [](int device, std::vector<std::string>& first, std::vector<std::string>& second) {
            GetASIOInputChannels(device, first, second);
          }};
}

// Searches just the family of DevType, by stored id and name. The result is a position in the
// current enumeration, so it has to be looked up again when devices come or go.
std::int32_t StoredDeviceIndex(const TAudioDeviceReaders& readers) {
  if (!PelmorIni) return -1;
  const TPelmorIni& ini = *PelmorIni;
  switch (ini.DevType) {
    case drDirectSound: return FindRecordDevice(ini.DevID, ini.DevName, readers.Record);
    case drWASAPI: return FindWASAPIDevice(ini.DevID, ini.DevName, true, readers.WASAPI);
    case drASIO: return FindASIODevice(ini.DevID, ini.DevName, readers.ASIO);
    default: return -1;
  }
}

TSourceWizardFrm::TSourceWizardFrm(QWidget* owner, TAudioDeviceReaders readers)
    : QDialog(owner), FReaders(std::move(readers)) {
  setObjectName("SourceWizardFrm");
  setWindowTitle("Source");
  setModal(true);
  BuildControls();
}

// The object names given here are the keys by which TranslateFormCaptions finds the controls in
// the language file, so renaming one detaches it from its translation.
void TSourceWizardFrm::BuildControls() {
  auto* outer = new QVBoxLayout(this);

  auto* top = new QHBoxLayout;
  auto* source = NamedWidget<QGroupBox>("GroupBox1", "Sound source", this);
  auto* sourceLayout = new QVBoxLayout(source);
  auto radio = [&](QRadioButton*& button, const char* name, const char* text, int tag) {
    button = new QRadioButton(text, source);
    button->setObjectName(name);
    button->setProperty("Tag", tag);
    sourceLayout->addWidget(button);
    // The button parameter refers to the member pointer itself, so capturing it by reference stays
    // valid after this function returns. The clicked signal comes from the user, not from
    // setChecked, which is why FormShow calls the handler itself.
    connect(button, &QRadioButton::clicked, this, [this, &button] {
      if (!FLoading) rbCaptureClick(*button);
    });
  };
  radio(rbCapture, "rbCapture", "&Capture playback", skCapture);
  radio(rbInput, "rbInput", "Sound card &input", skInput);
  radio(rbNetwork, "rbNetwork", "&Network stream", skNetwork);
  rbCapture->setToolTip("What a playback device plays (the monitor of a PulseAudio sink)");
  top->addWidget(source, 1);

  auto* rate = new QVBoxLayout;
  auto* rateLabel = NamedWidget<QLabel>("Label1", "Sample &rate", this);
  cbMixerFreq = NamedWidget<QComboBox>("cbMixerFreq", this);
  cbMixerFreq->setEditable(true);
  // A typed rate stays in the edit field and is not added to the list when Enter is pressed.
  cbMixerFreq->setInsertPolicy(QComboBox::NoInsert);
  cbMixerFreq->addItems({"22050", "44100", "48000", "88200", "96000"});
  rateLabel->setBuddy(cbMixerFreq);
  // This signal also fires when code sets the text, as FormShow does, so the FLoading test is
  // needed here.
  connect(cbMixerFreq, &QComboBox::editTextChanged, this, [this] {
    if (!FLoading) cbMixerFreqChange();
  });
  rate->addWidget(rateLabel);
  rate->addWidget(cbMixerFreq);
  rate->addStretch(1);
  top->addLayout(rate);
  outer->addLayout(top);

  pcDev = NamedWidget<TWoxPageControl>("pcDev", this);

  // Page 0: capture of what a playback device plays.
  auto* capturePage = new QWidget;
  capturePage->setObjectName("TabSheet1");
  auto* captureForm = new QFormLayout(capturePage);
  cbCaptureDevice = NamedWidget<QComboBox>("cbCaptureDevice", capturePage);
  captureForm->addRow(BuddyLabel("Label2", "&Device", cbCaptureDevice, capturePage), cbCaptureDevice);
  chCaptureEventDrivenWASAPI = NamedWidget<QCheckBox>("chCaptureEventDrivenWASAPI",
                                                      "&Enable event-driven buffering", capturePage);
  captureForm->addRow(chCaptureEventDrivenWASAPI);
  // The pages must be added in the order of TSourceKind, because rbCaptureClick uses the Tag as
  // the page index.
  pcDev->addTab(capturePage, QString());

  // Page 1: a sound-card input of one of the three families.
  auto* inputPage = new QWidget;
  inputPage->setObjectName("TabSheet2");
  auto* inputForm = new QFormLayout(inputPage);
  cbDriver = NamedWidget<QComboBox>("cbDriver", inputPage);
  cbDriver->addItems({"DirectSound", "WASAPI", "ASIO"});
  cbDriver->setItemData(drDirectSound, "ALSA capture devices", Qt::ToolTipRole);
  cbDriver->setItemData(drWASAPI, "PulseAudio sources", Qt::ToolTipRole);
  cbDriver->setItemData(drASIO, "JACK servers and their channels", Qt::ToolTipRole);
  inputForm->addRow(BuddyLabel("Label3", "D&river", cbDriver, inputPage), cbDriver);
  cbDevice = NamedWidget<QComboBox>("cbDevice", inputPage);
  inputForm->addRow(BuddyLabel("Label4", "De&vice", cbDevice, inputPage), cbDevice);
  // The activated signal reports user choices only. Code that sets the driver or device row has to
  // call cbDriverChange or cbDeviceChange itself, as LoadDeviceControls does.
  connect(cbDriver, &QComboBox::activated, this, [this] {
    if (!FLoading) cbDriverChange();
  });
  connect(cbDevice, &QComboBox::activated, this, [this] {
    if (!FLoading) cbDeviceChange();
  });

  pcDriver = NamedWidget<TWoxPageControl>("pcDriver", inputPage);
  auto* asioPage = new QWidget;
  asioPage->setObjectName("TabSheet4");
  // The channel names are long ("client:port"): the two lists share the
  // page's full width below their label.
  auto* asioLayout = new QGridLayout(asioPage);
  asioLayout->setContentsMargins(0, 0, 0, 0);
  auto* asioLabel = NamedWidget<QLabel>("Label5", "ASIO &Channels:", asioPage);
  cbAsioChan0 = NamedWidget<QComboBox>("cbAsioChan0", asioPage);
  cbAsioChan1 = NamedWidget<QComboBox>("cbAsioChan1", asioPage);
  asioLabel->setBuddy(cbAsioChan0);
  asioLayout->addWidget(asioLabel, 0, 0, 1, 2);
  asioLayout->addWidget(cbAsioChan0, 1, 0);
  asioLayout->addWidget(cbAsioChan1, 1, 1);
  asioLayout->setColumnStretch(0, 1);
  asioLayout->setColumnStretch(1, 1);
  asioLayout->setRowStretch(2, 1);
  // Sizing by a minimum of 12 characters keeps long channel names from widening the dialog.
  for (QComboBox* list : {cbAsioChan0, cbAsioChan1}) {
    list->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    list->setMinimumContentsLength(12);
  }
  // The order follows TDriverPage, not the driver rows: ASIO is row 2 of cbDriver but its page is
  // 0, and DirectSound is row 0 with page 2.
  pcDriver->addTab(asioPage, QString());
  auto* eventPage = new QWidget;
  eventPage->setObjectName("TabSheet5");
  auto* eventLayout = new QVBoxLayout(eventPage);
  eventLayout->setContentsMargins(0, 0, 0, 0);
  chEventDrivenWASAPI = NamedWidget<QCheckBox>("chEventDrivenWASAPI", "Enable event-driven &buffering", eventPage);
  eventLayout->addWidget(chEventDrivenWASAPI);
  eventLayout->addStretch(1);
  pcDriver->addTab(eventPage, QString());
  auto* emptyPage = new QWidget;
  emptyPage->setObjectName("TabSheet6");
  pcDriver->addTab(emptyPage, QString());
  pcDriver->setDocumentMode(true);
  inputForm->addRow(pcDriver);
  pcDev->addTab(inputPage, QString());

  // Page 2: a network stream.
  auto* networkPage = new QWidget;
  networkPage->setObjectName("TabSheet3");
  auto* networkForm = new QFormLayout(networkPage);
  edNetworkUrl = AddEditRow(*networkForm, networkPage, "edNetworkUrl", "Label6", "&URL");
  pcDev->addTab(networkPage, QString());
  pcDev->Loaded();
  pcDriver->Loaded();
  outer->addWidget(pcDev, 1);

  // A hidden label serves as the message template, so the text is translated by its object name
  // like the visible controls. Translations must keep the %s, which the device name replaces.
  sDeviceGone = NamedWidget<QLabel>("sDeviceGone",
                                    "The device \"%s\" is no longer present. Please choose a device again.", this);
  sDeviceGone->hide();

  auto* buttons = new QDialogButtonBox(this);
  AddOkCancel(*buttons, *this, Button1, "Button1", Button2, "Button2", [this] { Button1Click(); });
  outer->addWidget(buttons);

  // Each call puts the second widget after the first, so the calls form one chain down to the
  // Cancel button. Both widgets must already be in the same window, hence the place after all
  // pages are added.
  setTabOrder(rbCapture, rbInput);
  setTabOrder(rbInput, rbNetwork);
  setTabOrder(rbNetwork, cbMixerFreq);
  setTabOrder(cbMixerFreq, cbCaptureDevice);
  setTabOrder(cbCaptureDevice, chCaptureEventDrivenWASAPI);
  setTabOrder(chCaptureEventDrivenWASAPI, cbDriver);
  setTabOrder(cbDriver, cbDevice);
  setTabOrder(cbDevice, cbAsioChan0);
  setTabOrder(cbAsioChan0, cbAsioChan1);
  setTabOrder(cbAsioChan1, chEventDrivenWASAPI);
  setTabOrder(chEventDrivenWASAPI, edNetworkUrl);
  setTabOrder(edNetworkUrl, Button1);
  setTabOrder(Button1, Button2);
  // Device names are longer here than the designed 360 pixels allow.
  const QSize fits = sizeHint();
  resize(std::max(420, fits.width()), std::max(221, fits.height()));
}

void TSourceWizardFrm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A spontaneous event comes from the window system, for instance when a minimized window is
  // restored. Loading again then would throw away what the user has entered.
  if (!event->spontaneous()) FormShow();
}

void TSourceWizardFrm::FormShow() {
  TranslateFormCaptions(*this, "Source", false);
  if (!PelmorIni) return;
  const TPelmorIni& ini = *PelmorIni;
  FLoading = true;
  // Looked up once per showing; the list filling compares its rows with this index.
  FDevIdx = StoredDeviceIndex(FReaders);
  QRadioButton* chosen = rbInput;
  // Loopback capture and sound-card input are stored alike, so the device's loopback flag decides
  // between them. The index is tested only after the other two families are ruled out, since it
  // would mean a different device there; an unknown DevType has index -1 and ends at the input
  // page.
  if (ini.SourceType == 1) {
    chosen = rbNetwork;
  } else if (ini.DevType != drDirectSound && ini.DevType != drASIO && IsLoopbackDevice(FReaders, FDevIdx)) {
    chosen = rbCapture;
  }
  chosen->setChecked(true);
  cbMixerFreq->setEditText(QString::number(ini.MixerFreq));
  FLoading = false;
  // Runs after FLoading is cleared and loads the page of the chosen button.
  rbCaptureClick(*chosen);
  SetVistaFont(*this);
  // Cleared last, so that nothing done while loading counts as a change.
  MixerChanged = false;
  SourceChanged = false;
}

void TSourceWizardFrm::rbCaptureClick(QRadioButton& sender) {
  pcDev->SetPageIndex(sender.property("Tag").toInt());
  LoadDeviceControls();
}

// Names and ids must be in the same order, since row n of the list is later looked up as
// FDeviceIDList[n]. The device index travels as the row's data because it need not equal the row.
void TSourceWizardFrm::FillDeviceList(QComboBox& list, const TDeviceNames& names, const TDeviceIds& ids) {
  list.clear();
  for (const TDeviceName& device : names) list.addItem(Q(device.Name), device.Index);
  // A filled list shows no choice until one is made.
  list.setCurrentIndex(-1);
  FDeviceIDList = ids;
}

int TSourceWizardFrm::RowOfDevice(const QComboBox& list, int deviceIndex) {
  // Keeps an absent device from matching a row whose data is a negative index.
  if (deviceIndex < 0) return -1;
  return list.findData(deviceIndex);
}

// Fills the page of the checked button from the stored settings, not from what was last entered:
// each radio click puts the stored address and buffering choice back.
void TSourceWizardFrm::LoadDeviceControls() {
  if (!PelmorIni) return;
  const TPelmorIni& ini = *PelmorIni;
  // The old value is restored at the end instead of false, so a call made during an outer load
  // does not end that load's guard.
  const bool wasLoading = FLoading;
  FLoading = true;
  if (rbCapture->isChecked()) {
    TDeviceNames names;
    TDeviceIds ids;
    GetWASAPILoopbackDevices(names, ids, FReaders.WASAPI);
    FillDeviceList(*cbCaptureDevice, names, ids);
    // The stored index counts in the loopback family only when it was stored
    // for it.
    if (ini.DevType == drWASAPI) cbCaptureDevice->setCurrentIndex(RowOfDevice(*cbCaptureDevice, FDevIdx));
  } else if (rbInput->isChecked()) {
    // Without a stored driver, WASAPI (PulseAudio) is the one every desktop has.
    const int driver = ini.DevType >= drDirectSound && ini.DevType <= drASIO ? ini.DevType : drWASAPI;
    cbDriver->setCurrentIndex(driver);
    cbDriverChange();
    if (ini.DevType == driver) cbDevice->setCurrentIndex(RowOfDevice(*cbDevice, FDevIdx));
    // Needs the device row set first, since it reads the channels of that device. It preselects
    // channels 0 and 1, which the stored ones then replace.
    cbDeviceChange();
    if (driver == drASIO) {
      // With 4 channels listed, a stored channel 3 is selected and a stored 5 gives no choice.
      // With no device chosen the list is empty and nothing is selected.
      cbAsioChan0->setCurrentIndex(ini.AsioChan0 < cbAsioChan0->count() ? ini.AsioChan0 : -1);
      cbAsioChan1->setCurrentIndex(ini.AsioChan1 < cbAsioChan1->count() ? ini.AsioChan1 : -1);
    }
  }
  chCaptureEventDrivenWASAPI->setChecked(ini.EventDrivenWASAPI);
  chEventDrivenWASAPI->setChecked(ini.EventDrivenWASAPI);
  edNetworkUrl->setText(Q(ini.SourceURL));
  FLoading = wasLoading;
}

// Reads the devices afresh for the current radio button and driver. Both the list filling and the
// check on OK use it, so they compare like with like; with no driver row the lists stay empty.
void TSourceWizardFrm::ListDevicesOfChoice(TDeviceNames& names, TDeviceIds& ids) const {
  names.clear();
  ids.clear();
  if (rbCapture->isChecked()) {
    GetWASAPILoopbackDevices(names, ids, FReaders.WASAPI);
    return;
  }
  switch (cbDriver->currentIndex()) {
    case drDirectSound: GetRecordDevices(names, ids, true, FReaders.Record); break;
    case drWASAPI: GetWASAPIInputDevices(names, ids, FReaders.WASAPI); break;
    case drASIO: GetASIODevices(names, ids, FReaders.ASIO); break;
    default: break;
  }
}

void TSourceWizardFrm::cbDriverChange() {
  const bool wasLoading = FLoading;
  FLoading = true;
  TDeviceNames names;
  TDeviceIds ids;
  ListDevicesOfChoice(names, ids);
  FillDeviceList(*cbDevice, names, ids);
  // The channels belonged to the device that was just removed from the list.
  cbAsioChan0->clear();
  cbAsioChan1->clear();
  switch (cbDriver->currentIndex()) {
    case drDirectSound: pcDriver->SetPageIndex(dpEmpty); break;
    case drWASAPI: pcDriver->SetPageIndex(dpEventDriven); break;
    case drASIO: pcDriver->SetPageIndex(dpAsioChannels); break;
    default: break;
  }
  FLoading = wasLoading;
}

void TSourceWizardFrm::cbDeviceChange() {
  if (cbDriver->currentIndex() != drASIO || cbDevice->currentIndex() < 0) return;
  std::vector<std::string> first, second;
  FReaders.ASIOChannels(cbDevice->currentData().toInt(), first, second);
  // The defaults are the first two channels. A device with a single channel gets 0 in the first
  // list and no choice in the second, since 1 is not below the count.
  auto fill = [](QComboBox& list, const std::vector<std::string>& lines, int chosen) {
    list.clear();
    for (const std::string& line : lines) list.addItem(Q(line));
    list.setCurrentIndex(chosen < list.count() ? chosen : -1);
  };
  fill(*cbAsioChan0, first, 0);
  fill(*cbAsioChan1, second, 1);
}

// Provisional: OK replaces this mark with a comparison of the rates.
void TSourceWizardFrm::cbMixerFreqChange() { MixerChanged = true; }

bool TSourceWizardFrm::ChosenDeviceStillPresent(QComboBox& list) {
  const int row = list.currentIndex();
  // No chosen row counts as present, so OK goes through and stores an empty device.
  if (row < 0 || row >= static_cast<int>(FDeviceIDList.size())) return true;
  const std::string& chosen = FDeviceIDList[static_cast<std::size_t>(row)];
  TDeviceNames names;
  TDeviceIds ids;
  ListDevicesOfChoice(names, ids);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // JACK servers are numbered as they answer: the id, not the index, names the device.
    if (platform::os::EqualsNoCase(ids[i], chosen)) return true;
  }
  const QString name = list.currentText();
  // The replacement works on a copy of the label's text, so the %s is still there for the next
  // warning.
  QMessageBox::warning(this, windowTitle(), sDeviceGone->text().replace("%s", name));
  // The lists show what is there now; the user chooses again.
  if (&list == cbCaptureDevice) {
    // cbDriverChange fills only the input page's list, so the capture list needs the full load,
    // which also selects the stored device again if it is there.
    LoadDeviceControls();
  } else {
    cbDriverChange();
  }
  return false;
}

void TSourceWizardFrm::Button1Click() {
  if (!PelmorIni) return;
  TPelmorIni& ini = *PelmorIni;
  // These checks may open a message box, so they come before the lock; worker threads would
  // otherwise wait until the user closes it.
  if (rbCapture->isChecked() && !ChosenDeviceStillPresent(*cbCaptureDevice)) return;
  if (rbInput->isChecked() && !ChosenDeviceStillPresent(*cbDevice)) return;

  // Must be taken before the first write below, as both sides of the later comparison are read
  // from the same settings object.
  const TStoredSource before = StoredSource(ini, FReaders);
  const std::int32_t freqBefore = ini.MixerFreq;
  // Worker threads read the settings under the output lock.
  std::optional<TOutputsLockGuard> lock(std::in_place);
  // Cleared first, so a network stream, or a list without a choice, leaves no id of the former
  // device behind.
  ini.DevID.clear();
  ini.DevName.clear();
  auto takeDevice = [&](const QComboBox& list) {
    const int row = list.currentIndex();
    if (row >= 0 && row < static_cast<int>(FDeviceIDList.size())) ini.DevID = FDeviceIDList[static_cast<std::size_t>(row)];
    ini.DevName = list.currentText().toStdString();
  };
  if (rbCapture->isChecked()) {
    // Stored the same way as a WASAPI input; the loopback flag of the device brings the dialog
    // back to this page next time.
    ini.DevType = drWASAPI;
    ini.SourceType = 0;
    takeDevice(*cbCaptureDevice);
    ini.EventDrivenWASAPI = chCaptureEventDrivenWASAPI->isChecked();
  } else if (rbInput->isChecked()) {
    ini.SourceType = 0;
    ini.DevType = cbDriver->currentIndex();
    takeDevice(*cbDevice);
    // Other drivers leave the stored channels alone, so they are equal before and after and do not
    // count as a change.
    if (ini.DevType == drASIO) {
      ini.AsioChan0 = cbAsioChan0->currentIndex();
      ini.AsioChan1 = cbAsioChan1->currentIndex();
    }
    ini.EventDrivenWASAPI = chEventDrivenWASAPI->isChecked();
  } else {
    ini.SourceType = 1;
  }
  // Kept for device sources too. StoredSource leaves the address out for those, so editing it
  // alone does not set SourceChanged.
  ini.SourceURL = edNetworkUrl->text().toStdString();
  ini.MixerFreq = MixerFreqFromText(cbMixerFreq->currentText());
  ini.Save();
  lock.reset();

  SourceChanged = !(StoredSource(ini, FReaders) == before);
  // A rate typed and typed back is no change.
  MixerChanged = ini.MixerFreq != freqBefore;
  accept();
}
