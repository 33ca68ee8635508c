/*
 * Edits the program's settings: audio source, title source and general options. The constructor
 * builds the controls once, and each show that the program itself causes loads them from PelmorIni
 * and clears the change flags. Click handlers then only raise flags, while the remaining fields
 * are simply read back on OK. OK stores and saves the settings under the output lock, brings the
 * autostart entry in line, and shows the notice or restart question that the flags call for. The
 * caller reads the same flags after the dialog closes to learn what it must rebuild.
 */
#include "ui/dialogs/frm_settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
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
#include <memory>

#include "core/model/jiv_settings.h"
#include "platform/audio/bass_capture.h"
#include "platform/os/autostart.h"
#include "ui/controls/WoxPageControl.h"
#include "ui/controls/form_building.h"
#include "ui/controls/wox_ui_utils.h"
#include "ui/lang/lang_1.h"
#include "ui/main/planned_restart.h"

namespace {

// Reads the bytes as UTF-8, matching the toStdString calls that store the fields.
QString Q(const std::string& text) { return QString::fromStdString(text); }

constexpr int kMetaKinds = 5;
// The rows of the title-source list and the pages they show (the pages lie
// in another order than the rows).
constexpr int kPageOfRow[kMetaKinds] = {0, 2, 1, 3, 4};

// Needs the application object to exist, as Qt derives the path from it.
std::string ProgramPath() { return QCoreApplication::applicationFilePath().toStdString(); }

}  // namespace

// FormShow looks for the entry under this name and WriteAutostart writes or removes it under the
// same one, so the check box and the disk agree.
std::string AutostartEntryName() { return "Brenvoy_" + InstanceUID; }

TUmxSettingsFrm::TUmxSettingsFrm(QWidget* owner, TAudioDeviceReaders readers)
    : QDialog(owner), FReaders(std::move(readers)) {
  setObjectName("UmxSettingsFrm");
  setWindowTitle("Settings");
  setModal(true);
  // The member hides the global function of the same name, so the leading "::" is needed to reach
  // the latter.
  PlannedRestart = [] { return ::PlannedRestart(); };
  BuildControls();
}

// Object names matter here: captions are translated by them, so renaming a control detaches it
// from its entry in the language file. The tabs of pcMeta must be added in the order that
// kPageOfRow expects.
void TUmxSettingsFrm::BuildControls() {
  auto* outer = new QVBoxLayout(this);

  auto* source = NamedWidget<QGroupBox>("GroupBox1", "Source", this);
  auto* sourceLayout = new QGridLayout(source);
  Label1 = NamedWidget<QLabel>("Label1", source);
  Label1->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // An explicit minimum overrides the width of the text, so a long device name or URL cannot force
  // the dialog wider. The tooltip carries the full description.
  Label1->setMinimumWidth(1);
  Button4 = NamedWidget<QPushButton>("Button4", "C&hange...", source);
  connect(Button4, &QPushButton::clicked, this, [this] { Button4Click(); });
  chProduceSilence = NamedWidget<QCheckBox>("chProduceSilence", "&Produce silence when there is no sound", source);
  connect(chProduceSilence, &QCheckBox::clicked, this, [this] {
    if (!FLoading) chProduceSilenceClick();
  });
  sourceLayout->addWidget(Label1, 0, 0);
  sourceLayout->addWidget(Button4, 0, 1);
  sourceLayout->addWidget(chProduceSilence, 1, 0, 1, 2);
  sourceLayout->setColumnStretch(0, 1);
  outer->addWidget(source);

  auto* meta = NamedWidget<QGroupBox>("GroupBox2", "Metadata", this);
  auto* metaLayout = new QVBoxLayout(meta);
  cbMetadataSrc = NamedWidget<QComboBox>("cbMetadataSrc", meta);
  cbMetadataSrc->setAccessibleName("Metadata");
  // Unlike a button's clicked signal, this one also fires when code clears, fills or selects in
  // the list, so FLoading has to hold it back during FormShow.
  connect(cbMetadataSrc, &QComboBox::currentIndexChanged, this, [this] {
    if (!FLoading) cbMetadataSrcChange();
  });
  metaLayout->addWidget(cbMetadataSrc);
  // The list's rows are the captions of these buttons, so that the language
  // file translates them by name.
  const char* const kinds[kMetaKinds][2] = {
      {"RadioButton1", "Read from file"},
      {"RadioButton2", "Use text"},
      {"RadioButton3", "Read from URL"},
      {"RadioButton4", "Read metadata from stream (for network stream source)"},
      {"RadioButton5", "Read from XML file"}};
  // These buttons are never shown or selected; FormShow copies their captions into the list, in
  // array order.
  for (int i = 0; i < kMetaKinds; ++i) {
    rbMetaSource[i] = new QRadioButton(kinds[i][1], meta);
    rbMetaSource[i]->setObjectName(kinds[i][0]);
    rbMetaSource[i]->hide();
  }

  pcMeta = NamedWidget<TWoxPageControl>("pcMeta", meta);

  auto* filePage = new QWidget;
  filePage->setObjectName("TabSheet1");
  auto* fileLayout = new QVBoxLayout(filePage);
  auto* fileLabel = NamedWidget<QLabel>("Label2", "&File", filePage);
  fileLayout->addWidget(fileLabel);
  // BrowseRow fills in ed_metafile and Button3, so the buddy can be set only after this call.
  fileLayout->addLayout(BrowseRow(filePage, ed_metafile, "ed_metafile", Button3, "Button3", [this] { Button3Click(); }));
  fileLabel->setBuddy(ed_metafile);
  chUseFirsrtLine = NamedWidget<QCheckBox>("chUseFirsrtLine", "Use first line &only", filePage);
  fileLayout->addWidget(chUseFirsrtLine);
  fileLayout->addStretch(1);
  pcMeta->addTab(filePage, QString());

  auto* urlPage = new QWidget;
  urlPage->setObjectName("TabSheet2");
  auto* urlLayout = new QFormLayout(urlPage);
  edMetaURL = AddEditRow(*urlLayout, urlPage, "edMetaURL", "Label3", "&URL");
  pcMeta->addTab(urlPage, QString());

  auto* textPage = new QWidget;
  textPage->setObjectName("TabSheet3");
  auto* textLayout = new QFormLayout(textPage);
  edMetadataText = AddEditRow(*textLayout, textPage, "edMetadataText", "Label4", "&Title text");
  pcMeta->addTab(textPage, QString());

  auto* streamPage = new QWidget;
  streamPage->setObjectName("TabSheet4");
  auto* streamLayout = new QVBoxLayout(streamPage);
  chIncludeStreamName = NamedWidget<QCheckBox>("chIncludeStreamName", "Include stream &name", streamPage);
  streamLayout->addWidget(chIncludeStreamName);
  streamLayout->addStretch(1);
  pcMeta->addTab(streamPage, QString());

  auto* xmlPage = new QWidget;
  xmlPage->setObjectName("TabSheet5");
  auto* xmlLayout = new QVBoxLayout(xmlPage);
  auto* xmlLabel = NamedWidget<QLabel>("Label5", "&XML file", xmlPage);
  xmlLayout->addWidget(xmlLabel);
  xmlLayout->addLayout(BrowseRow(xmlPage, ed_metaxml, "ed_metaxml", Button5, "Button5", [this] { Button5Click(); }));
  xmlLabel->setBuddy(ed_metaxml);
  auto* formatLabel = NamedWidget<QLabel>("Label6", "Title &format", xmlPage);
  ed_xmlformat = NamedWidget<QLineEdit>("ed_xmlformat", xmlPage);
  formatLabel->setBuddy(ed_xmlformat);
  xmlLayout->addWidget(formatLabel);
  xmlLayout->addWidget(ed_xmlformat);
  xmlLayout->addStretch(1);
  pcMeta->addTab(xmlPage, QString());
  pcMeta->Loaded();
  metaLayout->addWidget(pcMeta, 1);
  outer->addWidget(meta, 1);

  auto* options = NamedWidget<QGroupBox>("GroupBox3", "Options", this);
  auto* optionsLayout = new QVBoxLayout(options);
  auto check = [&](QCheckBox*& box, const char* name, const char* text) {
    box = new QCheckBox(text, options);
    box->setObjectName(name);
    optionsLayout->addWidget(box);
  };
  check(chAutostart, "chAutostart", "&Start on Windows load");
  chAutostart->setToolTip("Starts the program with the desktop session");
  check(chAskExit, "chAskExit", "&Ask on exit");
  check(chTaskbar, "chTaskbar", "Show button on tas&kbar");
  check(chWatchdog, "chWatchdog", "&Restart the program if it crashes or hangs");
  // The watchdog is the one option in this group that needs a flag, as a change to it calls for
  // the restart question. The other three are just read on OK.
  connect(chWatchdog, &QCheckBox::clicked, this, [this] {
    if (!FLoading) chWatchdogClick();
  });
  outer->addWidget(options);

  // These two labels stay hidden and serve as holders for message texts, which Button1Click reads
  // from them.
  sDeviceChange = NamedWidget<QLabel>("sDeviceChange",
                                      "Device settings were changed. All broadcasting encoders will be restarted.", this);
  sDeviceChange->hide();
  sRestart = NamedWidget<QLabel>("sRestart",
                                 "Brenvoy needs to be restarted for the settings to take effect. Restart now?", this);
  sRestart->hide();

  auto* buttons = new QDialogButtonBox(this);
  Button6 = buttons->addButton("?", QDialogButtonBox::HelpRole);
  Button6->setObjectName("Button6");
  Button6->setToolTip("Help");
  Button6->setAccessibleName("Help");
  AddOkCancel(*buttons, *this, Button1, "Button1", Button2, "Button2", [this] { Button1Click(); });
  connect(Button6, &QPushButton::clicked, this, [this] { Button6Click(); });
  outer->addWidget(buttons);

  // Each call starts from the control that ended the one before. A new control goes in by
  // splitting one pair into two, or the chain breaks.
  setTabOrder(Button4, chProduceSilence);
  setTabOrder(chProduceSilence, cbMetadataSrc);
  setTabOrder(cbMetadataSrc, ed_metafile);
  setTabOrder(ed_metafile, Button3);
  setTabOrder(Button3, chUseFirsrtLine);
  setTabOrder(chUseFirsrtLine, edMetaURL);
  setTabOrder(edMetaURL, edMetadataText);
  setTabOrder(edMetadataText, chIncludeStreamName);
  setTabOrder(chIncludeStreamName, ed_metaxml);
  setTabOrder(ed_metaxml, Button5);
  setTabOrder(Button5, ed_xmlformat);
  setTabOrder(ed_xmlformat, chAutostart);
  setTabOrder(chAutostart, chAskExit);
  setTabOrder(chAskExit, chTaskbar);
  setTabOrder(chTaskbar, chWatchdog);
  setTabOrder(chWatchdog, Button1);
  setTabOrder(Button1, Button2);
  setTabOrder(Button2, Button6);
  resize(443, 366);
}

void TUmxSettingsFrm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Spontaneous show events come from the window system, for example when a minimized window is
  // restored. Reloading then would throw away the user's edits and flags.
  if (!event->spontaneous()) FormShow();
}

void TUmxSettingsFrm::FormShow() {
  // Has to come before the title-source list is filled, because the rows are copied from the
  // translated radio captions.
  TranslateFormCaptions(*this, "Settings", false);
  if (!PelmorIni) return;
  const TPelmorIni& ini = *PelmorIni;
  FLoading = true;
  chProduceSilence->setChecked(ini.ProduceSilence);
  chAutostart->setChecked(ini.AutoStart);
  chAskExit->setChecked(ini.AskOnExit);
  chTaskbar->setChecked(ini.ButtonOnTaskbar);
  chWatchdog->setChecked(ini.IsWatchdog);
  chIncludeStreamName->setChecked(ini.IncludeStreamName);
  ed_metafile->setText(Q(ini.Metafile));
  edMetadataText->setText(Q(ini.MetaText));
  edMetaURL->setText(Q(ini.MetaURL));
  chUseFirsrtLine->setChecked(ini.MetaTextFirstLine);
  ed_metaxml->setText(Q(ini.MetaXmlFile));
  ed_xmlformat->setText(Q(ini.MetaXmlFormat));

  cbMetadataSrc->clear();
  for (QRadioButton* kind : rbMetaSource) cbMetadataSrc->addItem(kind->text());
  // A stored value outside the list is brought to its nearest end: 7 selects row 4 and -1 selects
  // row 0.
  cbMetadataSrc->setCurrentIndex(std::clamp(ini.MetaType, 0, kMetaKinds - 1));
  FLoading = false;
  // The signals were held back while loading, so the page that belongs to the selected row is
  // brought up by hand.
  cbMetadataSrcChange();

  // The entry on disk, not the stored option, tells whether the program
  // starts with the session.
  chAutostart->setChecked(platform::os::AutostartEntryExists(AutostartEntryName()));
  const QString description = Q(GetSourceDescription());
  Label1->setText(description);
  Label1->setToolTip(description);
  // The flags describe one showing of the dialog, so leftovers from an earlier one are cleared.
  // NoRestart belongs to the caller and is left alone.
  MixerChanged = false;
  NeedRestart2 = false;
  SourceChanged = false;
  SetVistaFont(*this);
  // Comes after the font is set, since the size hint of the edit fields depends on it.
  Button3->setFixedHeight(ed_metafile->sizeHint().height());
  Button5->setFixedHeight(ed_metaxml->sizeHint().height());
}

// Gives the kind in parentheses and then the name, such as "(Stream) " followed by the URL. A
// device that cannot be found reads "(Input) Error!", and without settings the text is empty.
std::string TUmxSettingsFrm::GetSourceDescription() const {
  if (!PelmorIni) return {};
  const TPelmorIni& ini = *PelmorIni;
  auto describe = [](const char* kind, const std::string& name) { return std::string("(") + kind + ") " + name; };
  if (ini.SourceType != 0) return describe("Stream", ini.SourceURL);
  const std::int32_t index = StoredDeviceIndex(FReaders);
  // A negative index turns into a huge device number here, so each branch below tests index before
  // using device. The same short-circuit keeps info from being read unless the reader has
  // succeeded.
  const auto device = static_cast<DWORD>(index);
  if (ini.DevType == 0) {
    BASS_DEVICEINFO info;
    const bool known = index >= 0 && FReaders.Record(device, info) && info.name;
    return describe("Input", known ? info.name : "Error!");
  }
  if (ini.DevType == 2) {
    BASS_ASIO_DEVICEINFO info;
    const bool known = index >= 0 && FReaders.ASIO(device, info) && info.name;
    return describe("Input", known ? info.name : "Error!");
  }
  // Any DevType other than 0 and 2 is looked up as a WASAPI device. A loopback device records what
  // an output plays, hence "Capture" instead of "Input".
  BASS_WASAPI_DEVICEINFO info;
  if (index < 0 || !FReaders.WASAPI(device, info) || !info.name) return describe("Input", "Error!");
  return describe(info.flags & BASS_DEVICE_LOOPBACK ? "Capture" : "Input", info.name);
}

// An empty list has index -1; the range check then keeps the current page and protects the table
// access.
void TUmxSettingsFrm::cbMetadataSrcChange() {
  const int row = cbMetadataSrc->currentIndex();
  if (row >= 0 && row < kMetaKinds) pcMeta->SetPageIndex(kPageOfRow[row]);
}

// A cancelled file dialog gives an empty string, which both callers take as "keep the present
// text".
std::string TUmxSettingsFrm::BrowseFile(const QString& current) {
  return QFileDialog::getOpenFileName(this, QString(), current).toStdString();
}

void TUmxSettingsFrm::Button3Click() {
  const std::string file = BrowseFile(ed_metafile->text());
  if (!file.empty()) ed_metafile->setText(Q(file));
}

void TUmxSettingsFrm::Button5Click() {
  const std::string file = BrowseFile(ed_metaxml->text());
  if (!file.empty()) ed_metaxml->setText(Q(file));
}

void TUmxSettingsFrm::Button6Click() {
  const std::string lang = PelmorIni ? PelmorIni->LangDir : std::string();
  // AppFolder is joined without a separator, so it has to end with one. The part after "::" names
  // the topic inside the help file.
  ShowHelpFile(AppFolder + "Lang/" + lang + "/help.chm::/metadata.html");
}

void TUmxSettingsFrm::Button4Click() {
  auto dialog = std::make_unique<TSourceWizardFrm>(this, FReaders);
  if (dialog->exec() != QDialog::Accepted) return;
  // A changed mixer also counts as a changed source. The flags are only ever raised here, so a
  // second visit to the source dialog that changes nothing does not undo the first.
  if (dialog->SourceChanged || dialog->MixerChanged) SourceChanged = true;
  if (dialog->MixerChanged) MixerChanged = true;
  const QString description = Q(GetSourceDescription());
  Label1->setText(description);
  Label1->setToolTip(description);
}

// The flag marks the click, not a difference in value: ticking the box and clearing it again still
// leaves MixerChanged set.
void TUmxSettingsFrm::chProduceSilenceClick() { MixerChanged = true; }

void TUmxSettingsFrm::chWatchdogClick() { NeedRestart2 = true; }

void TUmxSettingsFrm::WriteAutostart() {
  // The clean-up is given only the program path and not this instance's name, so it must run
  // before the write, or it could take the new entry away again.
  const std::string program = ProgramPath();
  // Entries that other instance ids of this program left go first.
  platform::os::RemoveAutostartEntriesOf(program);
  const std::string name = AutostartEntryName();
  if (chAutostart->isChecked()) {
    // A failed write is reported but does not stop OK; by then the settings, including AutoStart,
    // have been saved.
    if (!platform::os::WriteAutostartEntry(name, program)) {
      QMessageBox::warning(this, windowTitle(),
                           "The autostart entry could not be written to " +
                               Q(platform::os::AutostartFolder().string()) + ".");
    }
  } else {
    platform::os::RemoveAutostartEntry(name);
  }
}

// Changes only the settings in memory. The caller must hold the output lock and do the saving.
void TUmxSettingsFrm::StoreFields(TPelmorIni& ini) const {
  ini.ProduceSilence = chProduceSilence->isChecked();
  ini.AutoStart = chAutostart->isChecked();
  ini.AskOnExit = chAskExit->isChecked();
  ini.ButtonOnTaskbar = chTaskbar->isChecked();
  ini.IsWatchdog = chWatchdog->isChecked();
  ini.IncludeStreamName = chIncludeStreamName->isChecked();
  ini.Metafile = ed_metafile->text().toStdString();
  ini.MetaText = edMetadataText->text().toStdString();
  ini.MetaURL = edMetaURL->text().toStdString();
  ini.MetaTextFirstLine = chUseFirsrtLine->isChecked();
  // With no row selected the index is -1, which is stored as 0, the "Read from file" kind.
  ini.MetaType = std::max(cbMetadataSrc->currentIndex(), 0);
  ini.MetaXmlFile = ed_metaxml->text().toStdString();
  ini.MetaXmlFormat = ed_xmlformat->text().toStdString();
}

// Without settings OK does nothing and the dialog stays open. The inner block releases the output
// lock before any message box can appear, so a waiting user does not hold up the title reader.
// Saving comes before the restart question because a restart that begins does not return here.
void TUmxSettingsFrm::Button1Click() {
  if (!PelmorIni) return;
  {
    // The title reader copies these under the output lock.
    TOutputsLockGuard lock;
    StoreFields(*PelmorIni);
    PelmorIni->Save();
  }
  WriteAutostart();

  if (MixerChanged && !NoRestart) {
    QMessageBox::information(this, "Device change", sDeviceChange->text());
  }
  // At most one of the two messages appears. With both flags set, the device notice comes alone,
  // unless NoRestart suppresses it; then the restart question is asked instead.
  if (NeedRestart2 && (!MixerChanged || NoRestart)) {
    const auto answer = QMessageBox::warning(this, "Restart required", sRestart->text(),
                                             QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    if (answer == QMessageBox::Yes && PlannedRestart) {
      // Coming back with a text means the restart failed; the text is shown and the dialog then
      // closes as accepted, with the settings already stored.
      const std::string error = PlannedRestart();
      if (!error.empty()) QMessageBox::critical(this, "Error", Q(error));
    }
  }
  accept();
}
