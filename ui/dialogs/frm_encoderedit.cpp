/*
 * Edits one broadcast output in a dialog of four tabs, or adds a new one when Idx points at none.
 * The constructor builds the pages and then connects the change handlers; the first show
 * translates the captions, offers the custom encoders and loads the output into the controls.
 * While FLoading is set, the handlers do not count a change. OK checks the fields, writes them
 * back under the outputs lock and, if a running output was changed in a way that matters, offers
 * to restart it. The server text also steers the format list: an address starting with "WMA"
 * forces that format.
 */
#include "ui/dialogs/frm_encoderedit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <vector>

#include "core/broadcast/broadcast_main.h"
#include "core/model/BaseType.h"
#include "ui/controls/WoxURLLabel.h"
#include "ui/controls/form_building.h"
#include "ui/controls/wox_ui_utils.h"
#include "ui/dialogs/frm_encoderwizard.h"
#include "ui/lang/lang_1.h"

// Both number lists are shown as text and found again by that text in LoadOutput. A stored number
// outside them leaves its list without a selection, and WriteOutput then stores the fallback.
const std::int32_t TEncoderEditFrm::kBitrates[] = {8,  12, 16, 20, 24,  28,  32,  40,  48,  56,  64, 72,
                                                   80, 88, 96, 112, 128, 144, 160, 192, 224, 256, 320};
const std::int32_t TEncoderEditFrm::kSampleRates[] = {11025, 22050, 32000, 44100, 48000, 88200, 96000, 192000};

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string S(const QString& text) { return text.toStdString(); }

// The position in this array becomes the item data and is stored as the output's format number, so
// reordering the names would change what already stored outputs mean.
constexpr const char* kBuiltInFormats[] = {"MP3", "OGG", "AAC", "AAC+", "FLAC", "OPUS"};
// The limits serve the spin box and also the clamp in LoadOutput, so a stored time outside them is
// pulled into the range.
constexpr int kReconnectMinSec = 1;
constexpr int kReconnectMaxSec = 300;

std::string Trimmed(const QString& text) { return S(text.trimmed()); }

// The entry whose text is the number; -1 when the list does not hold it.
int EntryOfNumber(const QComboBox& list, std::int32_t number) { return list.findText(QString::number(number)); }

// Gives the fallback when nothing is selected. A stored bitrate of 100 matches no entry, so the
// list stands at -1 with an empty text, and saving with the fallback 128 writes 128.
std::int32_t SelectedNumber(const QComboBox& list, std::int32_t fallback) {
  bool ok = false;
  const int value = list.currentText().toInt(&ok);
  return list.currentIndex() >= 0 && ok ? value : fallback;
}

// A port as it is typed: digits only, and never a number above 65535 (the
// keystroke that would pass it is refused). Empty and 0 are left for OK to
// refuse with a message.
class TPortValidator : public QValidator {
 public:
  using QValidator::QValidator;
  State validate(QString& input, int&) const override {
    // Intermediate lets the user clear the field while typing; Invalid here would refuse to delete
    // the last digit.
    if (input.isEmpty()) return Intermediate;
    // The test below 128 keeps out digits of other scripts, which isDigit accepts too. The length
    // limit keeps the number at 99999 or less, so toInt cannot overflow.
    if (input.size() > 5 || !std::all_of(input.begin(), input.end(), [](QChar c) { return c.isDigit() && c.unicode() < 128; }))
      return Invalid;
    const int value = input.toInt();
    // After "6553" a typed "5" gives 65535 and is taken, while a typed "6" gives 65536 and is
    // refused.
    if (value > 65535) return Invalid;
    return value == 0 ? Intermediate : Acceptable;
  }
};

QLineEdit* Edit(const char* name, QWidget* parent) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  return edit;
}

// Not editable, so the current text is one of the entries, or empty when none is selected;
// SelectedNumber builds on that.
QComboBox* DropDown(const char* name, QWidget* parent) {
  auto* list = new QComboBox(parent);
  list->setObjectName(name);
  list->setEditable(false);
  return list;
}

}  // namespace

TEncoderEditFrm::TEncoderEditFrm(QWidget* parent) : QDialog(parent) {
  setObjectName("EncoderEditFrm");
  setWindowTitle("Encoder");
  setModal(true);
  BuildControls();
  // Connected last: the handlers use controls from several pages, and the defaults set while
  // building must not run them.
  ConnectChangeEvents();
}

// ---- Controls -------------------------------------------------------------------

void TEncoderEditFrm::BuildControls() {
  auto* outer = new QVBoxLayout(this);
  PageControl1 = NamedWidget<QTabWidget>("PageControl1", this);
  // The pages are made without a parent; addTab below hands them to the tab widget, which then
  // owns them.
  tsEncoderC = BuildConnectionPage();
  tsEncoderS = BuildStationPage();
  tsEncoderMeta = BuildMetadataPage();
  tsEncoderStats = BuildStatisticsPage();
  PageControl1->addTab(tsEncoderC, "Connection");
  PageControl1->addTab(tsEncoderS, "Station Info");
  PageControl1->addTab(tsEncoderMeta, "Metadata");
  PageControl1->addTab(tsEncoderStats, "Statistics");
  outer->addWidget(PageControl1, 1);

  // Never laid out or shown. Button1Click takes the text of this label as the question of its
  // restart box.
  sConfirm = NamedWidget<QLabel>("sConfirm", "Are you sure?", this);
  sConfirm->hide();

  auto* buttons = new QDialogButtonBox(this);
  // OK closes only once every field passed and the output is written.
  AddOkCancel(*buttons, *this, Button1, "Button1", Button2, "Button2", [this] { Button1Click(); });
  outer->addWidget(buttons);

  // The designer's client area is 376 x 255; the layout may need more.
  resize(std::max(376, sizeHint().width()), std::max(255, sizeHint().height()));
}

// Controls get the page as their parent at creation, because the form layout belongs to no widget
// until it is added to the column at the end.
QWidget* TEncoderEditFrm::BuildConnectionPage() {
  auto* page = new QWidget;
  page->setObjectName("tsEncoderC");
  auto* form = new QFormLayout;

  ed_server = Edit("ed_server", page);
  // Room for a whole Icecast address with port and mount.
  ed_server->setMinimumWidth(ed_server->fontMetrics().horizontalAdvance("radio.example.com:8000/stream.mp3") + 12);
  form->addRow(BuddyLabel("lbServer", "Server:", ed_server, page), ed_server);

  ed_Password = Edit("ed_Password", page);
  ed_Password->setEchoMode(QLineEdit::Password);
  lb_showpass1 = NamedWidget<TWoxURLLabel>("lb_showpass1", page);
  lb_showpass1->setText("show");
  lb_showpass1->OnClick = [this](TWoxURLLabel&) { lb_showpass1Click(); };
  MakeKeyboardLink(*lb_showpass1);
  auto* passwordRow = new QHBoxLayout;
  passwordRow->addWidget(ed_Password, 1);
  passwordRow->addWidget(lb_showpass1);
  lbPassword = BuddyLabel("lbPassword", "Password:", ed_Password, page);
  form->addRow(lbPassword, passwordRow);

  chk_public = NamedWidget<QCheckBox>("chk_public", "Public (directory)", page);
  form->addRow(QString(), chk_public);

  edDisplayName = Edit("edDisplayName", page);
  form->addRow(BuddyLabel("lbDisplayName", "Encoder display name (optional):", edDisplayName, page), edDisplayName);

  uAutoReconnect = NamedWidget<QSpinBox>("uAutoReconnect", page);
  uAutoReconnect->setRange(kReconnectMinSec, kReconnectMaxSec);
  uAutoReconnect->setValue(10);
  auto* reconnectRow = new QHBoxLayout;
  reconnectRow->addWidget(uAutoReconnect);
  auto* seconds = NamedWidget<QLabel>("lbSec", "sec", page);
  reconnectRow->addWidget(seconds);
  reconnectRow->addStretch(1);
  form->addRow(BuddyLabel("lbAutoReconnect", "Auto reconnect:", uAutoReconnect, page), reconnectRow);

  auto* encoding = new QGridLayout;
  cbSampleFreq = DropDown("cbSampleFreq", page);
  for (std::int32_t rate : kSampleRates) cbSampleFreq->addItem(QString::number(rate));
  // A new output starts from the defaults set here and below: 44100 Hz, the first format, 128 kbps
  // and stereo, unless InitFunction presets something else.
  cbSampleFreq->setCurrentIndex(EntryOfNumber(*cbSampleFreq, 44100));
  cbFormat = DropDown("cbFormat", page);
  // The second argument is the item data that SelectedFormat reads. Formats are looked up by this
  // number and not by row, since the custom and "WMA" entries come and go behind these.
  for (int k = 0; k < static_cast<int>(std::size(kBuiltInFormats)); ++k) cbFormat->addItem(kBuiltInFormats[k], k);
  cbFormat->setCurrentIndex(0);
  cb_Bitrate = DropDown("cb_Bitrate", page);
  for (std::int32_t rate : kBitrates) cb_Bitrate->addItem(QString::number(rate));
  cb_Bitrate->setMaxVisibleItems(12);
  cb_Bitrate->setCurrentIndex(EntryOfNumber(*cb_Bitrate, 128));
  cbChans = DropDown("cbChans", page);
  // The row plus one is the channel count: mono is row 0 and stored as 1, stereo is row 1 and
  // stored as 2.
  cbChans->addItems({"mono", "stereo"});
  cbChans->setCurrentIndex(1);
  lbBitrate = BuddyLabel("lbBitrate", "Bitrate (kbps)", cb_Bitrate, page);
  encoding->addWidget(BuddyLabel("lbFormat", "Encoder type:", cbFormat, page), 0, 0);
  encoding->addWidget(cbFormat, 1, 0);
  encoding->addWidget(lbBitrate, 0, 1);
  encoding->addWidget(cb_Bitrate, 1, 1);
  encoding->addWidget(BuddyLabel("lbSampleFreq", "Sample rate:", cbSampleFreq, page), 0, 2);
  encoding->addWidget(cbSampleFreq, 1, 2);
  encoding->addWidget(BuddyLabel("lbChans", "Channels:", cbChans, page), 0, 3);
  encoding->addWidget(cbChans, 1, 3);
  // The keyboard follows the row as it reads, not the order of creation.
  setTabOrder(uAutoReconnect, cbFormat);
  setTabOrder(cbFormat, cb_Bitrate);
  setTabOrder(cb_Bitrate, cbSampleFreq);
  setTabOrder(cbSampleFreq, cbChans);

  lbEncoderWizard = NamedWidget<TWoxURLLabel>("lbEncoderWizard", page);
  lbEncoderWizard->setText("Configuration Wizard");
  lbEncoderWizard->OnClick = [this](TWoxURLLabel&) { lbEncoderWizardClick(); };
  MakeKeyboardLink(*lbEncoderWizard);

  auto* column = new QVBoxLayout(page);
  column->addLayout(form);
  column->addLayout(encoding);
  column->addStretch(1);
  column->addWidget(lbEncoderWizard, 0, Qt::AlignRight);
  return page;
}

QWidget* TEncoderEditFrm::BuildStationPage() {
  auto* page = new QWidget;
  page->setObjectName("tsEncoderS");
  auto* column = new QVBoxLayout(page);
  chOverrideInfo = NamedWidget<QCheckBox>("chOverrideInfo", "Override global station info", page);
  column->addWidget(chOverrideInfo);
  auto* form = new QFormLayout;
  // Pairs the address of a member pointer with the object name of the field, the object name of
  // its label and the caption. The loop creates the edit and writes it through that address, so
  // the members are unset until it has run.
  const std::array<std::pair<QLineEdit**, std::array<const char*, 3>>, 7> fields = {{
      {&ed_title, {"ed_title", "lbTitle", "Name:"}},
      {&ed_desc, {"ed_desc", "lbDesc", "Description:"}},
      {&ed_url, {"ed_url", "lbUrl", "URL:"}},
      {&ed_genre, {"ed_genre", "lbGenre", "Genre:"}},
      {&ed_AIM, {"ed_AIM", "lbAIM", "AIM"}},
      {&ed_IRC, {"ed_IRC", "lbIRC", "IRC"}},
      {&ed_ICQ, {"ed_ICQ", "lbICQ", "ICQ"}},
  }};
  for (const auto& [field, names] : fields) {
    *field = Edit(names[0], page);
    form->addRow(BuddyLabel(names[1], names[2], *field, page), *field);
  }
  column->addLayout(form);
  column->addStretch(1);
  return page;
}

QWidget* TEncoderEditFrm::BuildMetadataPage() {
  auto* page = new QWidget;
  page->setObjectName("tsEncoderMeta");
  auto* column = new QVBoxLayout(page);
  auto* encodingRow = new QHBoxLayout;
  cbMetaEnc = DropDown("cbMetaEnc", page);
  // The row number itself is stored as the output's encoding, so new entries belong at the end.
  cbMetaEnc->addItems({"Auto", "ANSI", "UTF-8"});
  cbMetaEnc->setCurrentIndex(0);
  encodingRow->addWidget(BuddyLabel("lbMetaEnc", "Metadata encoding", cbMetaEnc, page));
  encodingRow->addWidget(cbMetaEnc);
  encodingRow->addStretch(1);
  column->addLayout(encodingRow);
  chDoNotSendMetadata = NamedWidget<QCheckBox>("chDoNotSendMetadata", "Do not send metadata to this encoder", page);
  column->addWidget(chDoNotSendMetadata);
  chCustomTitleFormat = NamedWidget<QCheckBox>("chCustomTitleFormat", "Use custom title format", page);
  column->addWidget(chCustomTitleFormat);
  auto* formatRow = new QHBoxLayout;
  edCustomTitleFormat = Edit("edCustomTitleFormat", page);
  edCustomTitleFormat->setText("%artist - %title");
  btFormatHelp = NamedWidget<QPushButton>("btFormatHelp", "?", page);
  btFormatHelp->setAccessibleName("Title format help");
  // Push buttons in a dialog are auto-default, so without this the help button could take an Enter
  // key meant for OK.
  btFormatHelp->setAutoDefault(false);
  connect(btFormatHelp, &QPushButton::clicked, this, [this] { btFormatHelpClick(); });
  formatRow->addWidget(edCustomTitleFormat, 1);
  formatRow->addWidget(btFormatHelp);
  column->addLayout(formatRow);
  column->addStretch(1);
  return page;
}

QWidget* TEncoderEditFrm::BuildStatisticsPage() {
  auto* page = new QWidget;
  page->setObjectName("tsEncoderStats");
  auto* column = new QVBoxLayout(page);
  rbUseServer = NamedWidget<QRadioButton>("rbUseServer", "Get statistics from the broadcasting server", page);
  // Both radio buttons share the page as parent, which makes them exclusive: checking one unchecks
  // the other.
  rbUseServer->setChecked(true);
  rbUseRelay = NamedWidget<QRadioButton>("rbUseRelay", "Specify the server to get the statistics from", page);
  column->addWidget(rbUseServer);
  column->addWidget(rbUseRelay);

  auto* grid = new QGridLayout;
  cbRelayServerType = DropDown("cbRelayServerType", page);
  // The row is compared with rtIcecast and stored as the relay type, so the order must match those
  // constants.
  cbRelayServerType->addItems({"Shoutcast", "Icecast"});
  cbRelayServerType->setCurrentIndex(0);
  lbRelayServerType = BuddyLabel("lbRelayServerType", "Server type", cbRelayServerType, page);
  edRelayServerAddress = Edit("edRelayServerAddress", page);
  lbRelayServerAddress = BuddyLabel("lbRelayServerAddress", "Server address", edRelayServerAddress, page);
  edRelayPort = Edit("edRelayPort", page);
  // Digits only, five at most; OK refuses what lies above 65535.
  edRelayPort->setValidator(new TPortValidator(edRelayPort));
  edRelayPort->setMaxLength(5);
  lbRelayPort = BuddyLabel("lbRelayPort", "Port", edRelayPort, page);
  ed_adminpass = Edit("ed_adminpass", page);
  ed_adminpass->setEchoMode(QLineEdit::Password);
  lbAdminPass = BuddyLabel("lbAdminPass", "Password", ed_adminpass, page);
  lb_showpass2 = NamedWidget<TWoxURLLabel>("lb_showpass2", page);
  lb_showpass2->setText("show");
  lb_showpass2->OnClick = [this](TWoxURLLabel&) { lb_showpass2Click(); };
  MakeKeyboardLink(*lb_showpass2);
  edRelayMount = Edit("edRelayMount", page);
  lbRelayMount = BuddyLabel("lbRelayMount", "Stream ID", edRelayMount, page);

  grid->addWidget(lbRelayServerType, 0, 0);
  grid->addWidget(cbRelayServerType, 0, 1);
  grid->addWidget(lbRelayServerAddress, 1, 0);
  grid->addWidget(edRelayServerAddress, 1, 1);
  grid->addWidget(lbRelayPort, 1, 2);
  grid->addWidget(edRelayPort, 1, 3);
  grid->addWidget(lbAdminPass, 2, 0);
  grid->addWidget(ed_adminpass, 2, 1);
  grid->addWidget(lb_showpass2, 2, 2);
  grid->addWidget(lbRelayMount, 3, 0);
  grid->addWidget(edRelayMount, 3, 1);
  grid->setColumnStretch(1, 1);
  edRelayPort->setMaximumWidth(edRelayPort->fontMetrics().horizontalAdvance("0000000") + 12);
  column->addLayout(grid);
  column->addStretch(1);
  // The signals are not connected yet, so the call is made by hand to grey out the statistics
  // fields. It must follow the creation of the controls it switches.
  rbUseServerClick();
  return page;
}

// Two kinds of handlers are connected: those that adjust other controls, and those that only note
// a change for the restart question. Display name, reconnect time, title format and statistics
// fields set no such note, so editing just these saves without that question.
void TEncoderEditFrm::ConnectChangeEvents() {
  connect(ed_server, &QLineEdit::textChanged, this, [this] { ed_serverChange(); });
  connect(cbFormat, &QComboBox::currentIndexChanged, this, [this] { cbFormatChange(); });
  connect(cbRelayServerType, &QComboBox::currentIndexChanged, this, [this] { cbRelayServerTypeChange(); });
  // toggled fires both when this button is checked and when it is unchecked, so one connection
  // covers both radio buttons.
  connect(rbUseServer, &QRadioButton::toggled, this, [this] { rbUseServerClick(); });
  // The changes that need a restart of a running output.
  for (QLineEdit* edit : {ed_Password, ed_title, ed_desc, ed_url, ed_genre, ed_AIM, ed_IRC, ed_ICQ})
    connect(edit, &QLineEdit::textChanged, this, [this] { cbSampleFreqChange(); });
  for (QComboBox* list : {cb_Bitrate, cbSampleFreq, cbChans, cbMetaEnc})
    connect(list, &QComboBox::currentIndexChanged, this, [this] { cbSampleFreqChange(); });
  for (QCheckBox* box : {chk_public, chOverrideInfo})
    connect(box, &QCheckBox::toggled, this, [this] { cbSampleFreqChange(); });
}

// Makes a link label reachable with the Tab key and sends its events through eventFilter, which
// turns key presses into clicks. Labels take no keyboard focus by default.
void TEncoderEditFrm::MakeKeyboardLink(TWoxURLLabel& link) {
  link.setFocusPolicy(Qt::TabFocus);
  link.installEventFilter(this);
}

// Space, Return and Enter on a focused link act like a mouse click. Returning true ends the key
// press here; otherwise Return would travel on to the dialog and press its default button.
bool TEncoderEditFrm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    auto* link = qobject_cast<TWoxURLLabel*>(watched);
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (link && (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter)) {
      link->Click();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

// Language files carry no accelerator marks: every label with a field, check
// box, radio button and push button of a page gets one from its own caption,
// letters unique within the page. Captions that have one keep it, so this
// may run again after a caption changed.
void TEncoderEditFrm::AddMnemonics() {
  for (int p = 0; p < PageControl1->count(); ++p) {
    std::vector<std::pair<QObject*, QString>> captions;
    for (QObject* child : PageControl1->widget(p)->findChildren<QObject*>()) {
      // Only labels with a buddy take part, since a mark on a label without one would lead the
      // keyboard nowhere. The "?" button has no letter to mark and is left out.
      auto* label = qobject_cast<QLabel*>(child);
      auto* button = qobject_cast<QAbstractButton*>(child);
      if (label && label->buddy()) captions.emplace_back(label, label->text());
      if (button && button != btFormatHelp) captions.emplace_back(button, button->text());
    }
    // The letters already marked are collected first, in a pass of their own, so that a new mark
    // cannot repeat one that stands further down the page.
    QString used;
    for (const auto& [control, text] : captions) {
      const qsizetype at = text.indexOf('&');
      if (at >= 0 && at + 1 < text.size()) used += text[at + 1].toLower();
    }
    for (auto& [control, text] : captions) {
      if (text.contains('&')) continue;
      for (qsizetype i = 0; i < text.size(); ++i) {
        if (!text[i].isLetter() || used.contains(text[i].toLower())) continue;
        used += text[i].toLower();
        text.insert(i, '&');
        if (auto* label = qobject_cast<QLabel*>(control)) label->setText(text);
        if (auto* button = qobject_cast<QAbstractButton*>(control)) button->setText(text);
        break;
      }
    }
  }
}

// ---- Showing and loading ----------------------------------------------------

void TEncoderEditFrm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Show events come again, for instance when a minimised window is restored. Loading a second
  // time would overwrite what the user has typed.
  if (FShown) return;
  // Set before FormShow, because cbRelayServerTypeChange, called from there, replaces a caption
  // and marks it again only once FShown is set.
  FShown = true;
  FormShow();
}

// Prepares the dialog in a fixed order: translate, let the caller's InitFunction adjust it, mark
// the letters, offer the custom encoders, load the output, then bring the dependent controls in
// line.
void TEncoderEditFrm::FormShow() {
  TranslateForm(*this, LangFilePath, LangFileSect, false, kCaptionProp);
  if (InitFunction) InitFunction(*this);
  // Copied before AddMnemonics, so the second label takes the translated caption without a mark
  // and gets a letter that is free on its own page.
  lbAdminPass->setText(lbPassword->text());
  AddMnemonics();
  // From here on the handlers set no change note, and ed_serverChange returns at once. That is why
  // the dependent states are refreshed by direct calls further down.
  FLoading = true;
  if (BroadcastSettings) {
    TOutputsLockGuard lock;
    const auto& encoders = BroadcastSettings->CustomEncoders();
    // The custom encoders must be in the list before LoadOutput, or SelectFormat would not find an
    // output's custom format. Their data is kFirstCustomFormat plus the position, so the third one
    // has kFirstCustomFormat + 2.
    for (std::size_t i = 0; i < encoders.Count(); ++i)
      cbFormat->addItem(Q(encoders.Items(i).Name()), kFirstCustomFormat + static_cast<std::int32_t>(i));
    auto& outputs = BroadcastSettings->BOutputs();
    // An index outside the list means a new output. It is set to -1, which UpdateWMAFormat and
    // Button1Click read as "not stored yet".
    if (Idx >= 0 && static_cast<std::size_t>(Idx) < outputs.Count())
      LoadOutput(outputs.Items(static_cast<std::size_t>(Idx)));
    else
      Idx = -1;  // the caller's presets stand
  }
  // A new output starts with the list's state matching its server text.
  UpdateWMAFormat();
  cbFormatChange();
  cbRelayServerTypeChange();
  rbUseServerClick();
  FLoading = false;
  // Only what the user changes after loading may lead to the restart question.
  FEncoderChanged = false;
}

// Copies the stored output into the controls. Values a control cannot show are clamped or leave
// the list without a selection. FormShow calls this with FLoading set, so filling the fields does
// not count as editing.
void TEncoderEditFrm::LoadOutput(const TBroadcastOutput& output) {
  chk_public->setChecked(output.bPublic());
  SelectFormat(output.iFormat());
  ed_server->setText(Q(output.sServer()));
  // Called by hand because ed_serverChange does nothing while loading. It must follow both the
  // format and the server text: for a "WMA" address it adds the missing entry and selects it.
  UpdateWMAFormat();
  ed_Password->setText(Q(output.sPassword()));
  ed_adminpass->setText(Q(output.sAdminPassword()));
  // The lower limit -1 means no selection, the upper one is the last row: a stored 7 selects row
  // 2, "UTF-8".
  cbMetaEnc->setCurrentIndex(std::clamp(output.iEncoding(), -1, cbMetaEnc->count() - 1));
  cb_Bitrate->setCurrentIndex(EntryOfNumber(*cb_Bitrate, output.iBitrate()));
  cbSampleFreq->setCurrentIndex(EntryOfNumber(*cbSampleFreq, output.iSampleRate()));
  // Two channels select row 1, stereo; 0 gives -1 and so no selection; 6 is clamped to stereo.
  cbChans->setCurrentIndex(std::clamp(output.iChannels() - 1, -1, cbChans->count() - 1));
  // Whole seconds only: 2500 ms shows as 2, and 500 ms divides to 0 and is raised to 1.
  uAutoReconnect->setValue(std::clamp(output.ReconnectMS() / 1000, kReconnectMinSec, kReconnectMaxSec));
  chOverrideInfo->setChecked(output.OverrideInfo());
  ed_title->setText(Q(output.sStreamTitle()));
  ed_desc->setText(Q(output.sStreamDescription()));
  ed_url->setText(Q(output.sStreamUrl()));
  ed_genre->setText(Q(output.sStreamGenre()));
  ed_AIM->setText(Q(output.sBroadcastAIM()));
  ed_IRC->setText(Q(output.sBroadcastIRC()));
  ed_ICQ->setText(Q(output.sBroadcastICQ()));
  edDisplayName->setText(Q(output.sDisplayName()));
  edCustomTitleFormat->setText(Q(output.sCustomTitleFormat()));
  chDoNotSendMetadata->setChecked(output.bDoNotSendMetadata());
  chCustomTitleFormat->setChecked(output.bUseCustomTitleFormat());
  (output.bUseRelay() ? rbUseRelay : rbUseServer)->setChecked(true);
  // WriteOutput stores host and port as one text, "host:8000". value returns an empty string for a
  // part that is not there, so an empty address or one without a port leaves the fields empty.
  const QStringList relay = Q(output.sRelayAddress()).split(':', Qt::KeepEmptyParts);
  edRelayServerAddress->setText(relay.value(0));
  edRelayPort->setText(relay.value(1));
  cbRelayServerType->setCurrentIndex(std::clamp(output.iRelayType(), -1, cbRelayServerType->count() - 1));
  edRelayMount->setText(Q(output.sRelayMount()));
}

void TEncoderEditFrm::SelectFormat(std::int32_t format) {
  // No entry for a format the list does not offer (a custom encoder that was
  // deleted, Windows Media without its address): OK then asks for one.
  cbFormat->setCurrentIndex(cbFormat->findData(format));
}

// The format number of the selected entry, or -1 without a selection. CheckInput refuses -1, so
// WriteOutput does not store it.
std::int32_t TEncoderEditFrm::SelectedFormat() const {
  const QVariant data = cbFormat->currentData();
  return cbFormat->currentIndex() >= 0 && data.isValid() ? data.toInt() : -1;
}

// ---- Change events ----------------------------------------------------------

void TEncoderEditFrm::UpdateWMAFormat() {
  const int wma = cbFormat->findData(static_cast<std::int32_t>(ofWMA));
  if (S(ed_server->text()).starts_with("WMA")) {
    // The earlier format is remembered only when the entry is added. On the following keystrokes
    // "WMA" itself is selected and would overwrite it.
    if (wma < 0) {
      FFormatBeforeWMA = SelectedFormat();
      cbFormat->addItem("WMA", static_cast<std::int32_t>(ofWMA));
    }
    // Looked up again, because wma still holds -1 if the entry was added just now.
    cbFormat->setCurrentIndex(cbFormat->findData(static_cast<std::int32_t>(ofWMA)));
    cbFormat->setEnabled(false);
    return;
  }
  if (wma >= 0) {
    cbFormat->removeItem(wma);
    // A new output goes back to the format chosen before (or the first one):
    // it never stays without a format.
    std::int32_t format = FFormatBeforeWMA >= 0 ? FFormatBeforeWMA : ofMP3;
    // A stored output returns to its stored format instead. If that is Windows Media, its entry
    // has just been removed, so the list ends without a selection and CheckInput asks for a
    // format.
    if (BroadcastSettings && Idx >= 0) {
      TOutputsLockGuard lock;
      auto& outputs = BroadcastSettings->BOutputs();
      if (static_cast<std::size_t>(Idx) < outputs.Count()) format = outputs.Items(static_cast<std::size_t>(Idx)).iFormat();
    }
    SelectFormat(format);
  }
  cbFormat->setEnabled(true);
}

void TEncoderEditFrm::ed_serverChange() {
  // While loading, the other fields are only partly filled; LoadOutput and FormShow call
  // UpdateWMAFormat themselves at the right point.
  if (FLoading) return;
  UpdateWMAFormat();
  FEncoderChanged = true;
}

// FLAC is lossless and has no bitrate to choose. The disabled list keeps its selection, which
// WriteOutput still stores, so going back to another format finds it unchanged.
void TEncoderEditFrm::cbFormatChange() {
  const bool hasBitrate = SelectedFormat() != ofFLAC;
  cb_Bitrate->setEnabled(hasBitrate);
  lbBitrate->setEnabled(hasBitrate);
  if (!FLoading) FEncoderChanged = true;
}

// Shared by the fields whose change has no effect on other controls: it only notes that a running
// output no longer matches the dialog.
void TEncoderEditFrm::cbSampleFreqChange() {
  if (!FLoading) FEncoderChanged = true;
}

// Reads the state of the relay button instead of relying on a signal, so it gives the right result
// from a click, from loading and from building the page.
void TEncoderEditFrm::rbUseServerClick() {
  const bool relay = rbUseRelay->isChecked();
  QWidget* const controls[] = {lbRelayServerType, cbRelayServerType, lbRelayServerAddress, edRelayServerAddress,
                               lbRelayMount,      edRelayMount,      lbAdminPass,          ed_adminpass,
                               lb_showpass2,      lbRelayPort,       edRelayPort};
  SetControlsEnabled(controls, relay);
}

// The same field holds a mount point for Icecast and a stream ID for Shoutcast. The bold caption
// marks it as required, since CheckInput refuses an empty mount point for Icecast.
void TEncoderEditFrm::cbRelayServerTypeChange() {
  const bool icecast = cbRelayServerType->currentIndex() == rtIcecast;
  lbRelayMount->setText(Q(icecast ? Message("RelayMountPoint", "Mount Point") : Message("RelayStreamId", "Stream ID")));
  QFont font = lbRelayMount->font();
  font.setBold(icecast);
  lbRelayMount->setFont(font);
  // The new caption carries no mark, so it needs a letter again. Before the first show the
  // captions are still untranslated, and FormShow does the marking.
  if (FShown) AddMnemonics();
}

void TEncoderEditFrm::lb_showpass1Click() { ed_Password->setEchoMode(QLineEdit::Normal); }

void TEncoderEditFrm::lb_showpass2Click() { ed_adminpass->setEchoMode(QLineEdit::Normal); }

void TEncoderEditFrm::btFormatHelpClick() { ShowHelpFile(HelpFilePath + "::/title-format-variables.htm"); }

void TEncoderEditFrm::lbEncoderWizardClick() {
  // The wizard writes the server, password and statistics fields of this
  // dialog; OK here stores them as if typed.
  TEncoderWizardFrm wizard(this);
  SetVistaFont(wizard);
  wizard.LangFilePath = LangFilePath;
  wizard.InitFunction = InitFunction;
  wizard.Ref_E = this;
  // exec returns only when the wizard is closed, so the local object outlives its use of this
  // dialog's fields.
  wizard.exec();
}

// ---- OK -----------------------------------------------------------------------

std::string TEncoderEditFrm::Message(const std::string& key, const std::string& english) const {
  return TWoxMemIniFile(LangFilePath).ReadString(LangFileSect + ".Messages", key, english);
}

void TEncoderEditFrm::Refuse(QWidget& field, const std::string& key, const std::string& english) {
  // The tab holding the field is brought to the front first, so the user sees the field the
  // message speaks of and it can take the focus once the box is closed.
  for (int p = 0; p < PageControl1->count(); ++p) {
    if (PageControl1->widget(p)->isAncestorOf(&field)) PageControl1->setCurrentIndex(p);
  }
  QMessageBox::warning(this, windowTitle(), Q(Message(key, english)));
  field.setFocus();
}

// Turns a fault into its message. The relay flag changes the wording for colons and commas only:
// the statistics address has its own port field, so even one colon is wrong there, while a server
// address may hold one.
void TEncoderEditFrm::RefuseAddress(QWidget& field, TInputFault fault, bool relay) {
  switch (fault) {
    case TInputFault::None:
      return;
    case TInputFault::Spaces:
      return Refuse(field, "AddressSpaces", "The server address must not contain spaces.");
    case TInputFault::NotPlainText:
      return Refuse(field, "AddressChars", "The server address may hold only plain ASCII characters.");
    case TInputFault::SeveralColons:
      if (relay) return Refuse(field, "RelayColon", "Enter the port in its own field, not after the address.");
      return Refuse(field, "AddressColons", "The server address holds more than one \":\".");
    case TInputFault::SeveralCommas:
      if (relay) return Refuse(field, "RelayComma", "The statistics server address must not contain \",\".");
      return Refuse(field, "AddressCommas", "The server address holds more than one \",\".");
    case TInputFault::NoHost:
      return Refuse(field, "AddressNoHost", "Enter the server's host name or IP address.");
    case TInputFault::BadHost:
      return Refuse(field, "AddressHost",
                    "The host name may hold only letters, digits, \"-\", \".\" and \"_\".");
    case TInputFault::BadPort:
      return Refuse(field, "AddressPort", "The port must be a number from 1 to 65535.");
    case TInputFault::EmptyMount:
      return Refuse(field, "AddressMount", "An Icecast address needs a mount point after the port, e.g. \"/live\".");
    case TInputFault::BadStreamId:
      return Refuse(field, "AddressStreamId", "The stream ID after the \",\" must be a number.");
    case TInputFault::BadInternal:
      return Refuse(field, "AddressInternal",
                    "A built-in server address reads \"[IA]:port\" or \"[IL]:port\", optionally followed by "
                    "\":\" and a listener limit from 0 to 1000.");
    case TInputFault::BadWindowsMedia:
      return Refuse(field, "AddressWMA",
                    "A Windows Media address reads \"WMA=server/publishing point\" or \"WMA=port;clients\" "
                    "(1 to 50 clients).");
  }
}

// Stops at the first fault, shows it and returns false. The checks follow the order of the tabs,
// so the user is led through them from front to back.
bool TEncoderEditFrm::CheckInput() {
  if (const TInputFault fault = CheckServerAddress(S(ed_server->text())); fault != TInputFault::None) {
    RefuseAddress(*ed_server, fault, false);
    return false;
  }
  // Happens when the stored format is no longer offered, for example after its custom encoder was
  // deleted.
  if (SelectedFormat() < 0) {
    Refuse(*cbFormat, "NoFormat", "Choose an encoder type.");
    return false;
  }
  for (QLineEdit* text : {ed_title, ed_desc, ed_url, ed_genre, ed_AIM, ed_IRC, ed_ICQ}) {
    if (!IsStationText(S(text->text()))) {
      Refuse(*text, "StationChars",
             "Station information is sent in the stream's headers, which cannot carry line breaks, tabs or "
             "other control characters. Please remove them.");
      return false;
    }
  }
  // The statistics server counts only where it is used; its port is never
  // stored above 65535 either way.
  const std::string relayHost = Trimmed(edRelayServerAddress->text());
  const std::string relayPort = Trimmed(edRelayPort->text());
  if (rbUseRelay->isChecked()) {
    if (const TInputFault fault = CheckRelayHost(relayHost); fault != TInputFault::None) {
      RefuseAddress(*edRelayServerAddress, fault, true);
      return false;
    }
  }
  // An empty port passes only while the broadcasting server supplies the statistics. One that was
  // typed is checked even then, because WriteOutput stores it in both cases.
  if ((rbUseRelay->isChecked() || !relayPort.empty()) && !ParsePort(relayPort)) {
    RefuseAddress(*edRelayPort, TInputFault::BadPort, true);
    return false;
  }
  // Only Icecast needs this field; a Shoutcast stream ID may stay empty.
  if (rbUseRelay->isChecked() && cbRelayServerType->currentIndex() == rtIcecast &&
      Trimmed(edRelayMount->text()).empty()) {
    Refuse(*edRelayMount, "RelayMount", "Enter the mount point of the stream whose listeners are counted.");
    return false;
  }
  return true;
}

// The counterpart of LoadOutput: what is converted there is converted back here. It checks nothing
// itself, so CheckInput must have passed, and the caller must hold the outputs lock.
void TEncoderEditFrm::WriteOutput(TBroadcastOutput& output) const {
  output.bPublic(chk_public->isChecked());
  output.sServer(S(ed_server->text()));
  output.sPassword(S(ed_Password->text()));
  output.sAdminPassword(S(ed_adminpass->text()));
  output.iFormat(SelectedFormat());
  output.iBitrate(SelectedNumber(*cb_Bitrate, 128));
  // A list without a selection gives -1, which is raised to the first row, here "Auto". The
  // channels and the server type below are treated alike, so no selection is stored as mono and as
  // Shoutcast.
  output.iEncoding(std::max(0, cbMetaEnc->currentIndex()));
  output.iSampleRate(SelectedNumber(*cbSampleFreq, 44100));
  output.iChannels(std::max(0, cbChans->currentIndex()) + 1);
  output.ReconnectMS(uAutoReconnect->value() * 1000);
  output.OverrideInfo(chOverrideInfo->isChecked());
  output.sStreamTitle(S(ed_title->text()));
  output.sStreamUrl(S(ed_url->text()));
  output.sStreamGenre(S(ed_genre->text()));
  output.sStreamDescription(S(ed_desc->text()));
  output.sBroadcastICQ(S(ed_ICQ->text()));
  output.sBroadcastAIM(S(ed_AIM->text()));
  output.sBroadcastIRC(S(ed_IRC->text()));
  output.sDisplayName(S(edDisplayName->text()));
  output.sCustomTitleFormat(S(edCustomTitleFormat->text()));
  output.bDoNotSendMetadata(chDoNotSendMetadata->isChecked());
  output.bUseCustomTitleFormat(chCustomTitleFormat->isChecked());
  output.bUseRelay(rbUseRelay->isChecked());
  // The colon is written even when both parts are empty, giving ":", which LoadOutput splits into
  // two empty fields again.
  output.sRelayAddress(Trimmed(edRelayServerAddress->text()) + ":" + Trimmed(edRelayPort->text()));
  output.iRelayType(std::max(0, cbRelayServerType->currentIndex()));
  output.sRelayMount(S(edRelayMount->text()));
}

// Without settings or with a refused field the dialog stays open and nothing is stored. Otherwise
// the output is written first and the restart is offered afterwards.
void TEncoderEditFrm::Button1Click() {
  if (!BroadcastSettings || !CheckInput()) return;
  bool restartDue = false;
  {
    TOutputsLockGuard lock;
    auto& outputs = BroadcastSettings->BOutputs();
    // The range is tested again, since the list may have become shorter while the dialog was open;
    // the output is then added as a new one. With three outputs, Add makes four and Idx becomes 3.
    if (Idx < 0 || static_cast<std::size_t>(Idx) >= outputs.Count()) {
      outputs.Add();
      Idx = static_cast<std::int32_t>(outputs.Count()) - 1;
    }
    TBroadcastOutput& output = outputs.Items(static_cast<std::size_t>(Idx));
    WriteOutput(output);
    // Decided while the lock is held, as the output's state may change once it is released. A
    // stopped or disabled output has nothing to restart.
    restartDue = FEncoderChanged && output.bEnabled() && output.hEncoder != 0;
  }
  // Asked after the lock is released: the box waits for the user, and code waiting for the outputs
  // would wait as long. Answering No still keeps the stored values and closes the dialog.
  if (restartDue &&
      QMessageBox::question(this, Q(Message("SettingsChanged", "Settings changed")), sConfirm->text(),
                            QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) == QMessageBox::Yes) {
    StartOutput(Idx);
  }
  accept();
}
