/*
 * Leads the user page by page from a kind of server to the address and password texts of the
 * stream output editor, and puts them into that editor's fields. When first shown, it takes the
 * editor's present texts apart to fill its own pages. The Next button then moves on or runs the
 * current page's checks, and a refused value shows a message and changes nothing in the editor.
 * The cloud page instead starts a worker thread that asks servers for the account; its end is
 * queued back to the dialog, which stays open until then. Both paths write only to the editor's
 * controls and then accept the dialog.
 */
#include "ui/dialogs/frm_encoderwizard.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/model/BaseType.h"
#include "core/model/jiv_settings.h"
#include "core/util/wox_utils.h"
#include "platform/net/http_client.h"
#include "platform/os/message_box.h"
#include "platform/xml/xml_scanner.h"
#include "ui/controls/WoxPageControl.h"
#include "ui/controls/WoxURLLabel.h"
#include "ui/controls/form_building.h"
#include "ui/lang/lang_1.h"

// Set by Button2Click on the first page and read by FinishServerPage to decide what follows the
// port. It is shared by all instances and keeps its value after the dialog closes.
int WizardServerKind = 0;

namespace {

using platform::os::MessageIcon;
using platform::os::ShowMessage;

constexpr int kMaxPort = 65535;
constexpr int kDefaultPort = 8000;
constexpr int kDefaultPullPort = 80;

// The values are tab indexes: they must keep the order of the addTab calls in FormCreate and of
// the firstField array in GoToPage.
enum TWizardPage { kKindPage, kServerPage, kBuiltInPage, kMethodPage, kPushPage, kPullPage, kCloudPage };

// Control characters count as blanks too. The cast matters where char is signed: without it the
// bytes of a UTF-8 letter would be negative and pass as blanks.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool HasBlank(std::string_view text) { return std::any_of(text.begin(), text.end(), IsBlank); }

bool IsDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number within [low, high], nothing else in the text.
std::optional<int> NumberIn(std::string_view text, int low, int high) {
  // Nine digits at most give 999999999, which fits a 32-bit int, so from_chars cannot overflow and
  // its result needs no check. Leading zeros are accepted ("0080" gives 80), but ten digits are
  // refused whatever their value.
  if (!IsDigits(text) || text.size() > 9) return std::nullopt;
  int value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value < low || value > high) return std::nullopt;
  return value;
}

// Empty fields are kept: "a..b" split at "." gives "a", "" and "b", and an empty text gives one
// empty field. IsHostName relies on this to find doubled, leading and trailing dots.
std::vector<std::string> SplitAll(std::string_view text, char separator) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    fields.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return fields;
    start = end + 1;
  }
}

std::string Text(const QLineEdit& edit) { return edit.text().toStdString(); }
QString Q(const std::string& text) { return QString::fromStdString(text); }

void ShowError(const std::string& text) { ShowMessage(text, "Error", MessageIcon::Information); }

QSpinBox* MakeSpin(const char* name, int low, int high, int value, QWidget* parent) {
  auto* spin = new QSpinBox(parent);
  spin->setObjectName(name);
  // The range has to come before the value: a new QSpinBox ends at 99 and would cut a port of 8000
  // down to that.
  spin->setRange(low, high);
  spin->setValue(value);
  spin->setGroupSeparatorShown(false);
  return spin;
}

QLineEdit* MakeEdit(const char* name, QWidget* parent, bool masked = false) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  if (masked) edit->setEchoMode(QLineEdit::Password);
  return edit;
}

QRadioButton* MakeRadio(const char* name, const char* text, QWidget* parent) {
  auto* radio = new QRadioButton(QString::fromUtf8(text), parent);
  radio->setObjectName(name);
  return radio;
}

QWidget* MakePage(const char* name) {
  // The page has no parent yet; it gets one when FormCreate adds it to the page control.
  auto* page = new QWidget;
  page->setObjectName(name);
  return page;
}

// The editor's fields, found by their component names. A field the editor
// does not have is left alone.
class TEditorFields {
 public:
  // The editor is only borrowed and may be null: Get then gives empty texts and the other methods
  // do nothing.
  explicit TEditorFields(QWidget* editor) : editor_(editor) {}

  std::string Get(const char* name) const {
    if (auto* edit = Find<QLineEdit>(name)) return Text(*edit);
    if (auto* combo = Find<QComboBox>(name)) return combo->currentText().toStdString();
    if (auto* spin = Find<QSpinBox>(name)) return std::to_string(spin->value());
    return {};
  }
  // A combo box that is not editable is left as it is; Select is the way to set one. A spin box
  // takes the value only if it is a plain number within its range, otherwise it keeps the old one.
  void Set(const char* name, const std::string& value) const {
    if (auto* edit = Find<QLineEdit>(name)) {
      edit->setText(Q(value));
    } else if (auto* combo = Find<QComboBox>(name); combo != nullptr && combo->isEditable()) {
      combo->setEditText(Q(value));
    } else if (auto* spin = Find<QSpinBox>(name)) {
      if (auto number = NumberIn(value, spin->minimum(), spin->maximum())) spin->setValue(*number);
    }
  }
  void Check(const char* name) const {
    // setChecked emits toggled but not clicked, so a handler bound to clicked does not run from
    // here.
    if (auto* button = Find<QAbstractButton>(name)) button->setChecked(true);
  }
  void Select(const char* name, int index) const {
    if (auto* combo = Find<QComboBox>(name)) combo->setCurrentIndex(index);
  }

 private:
  template <typename T>
  T* Find(const char* name) const {
    return editor_ == nullptr ? nullptr : editor_->findChild<T*>(QString::fromLatin1(name));
  }
  QWidget* editor_;
};

// What the account look-up needs to know of one HTTPS request.
platform::net::HttpRequest CloudRequest(const TCloudService& service, std::string url, std::stop_token stop) {
  platform::net::HttpRequest request;
  request.url = std::move(url);
  request.user_agent = "Quorvane/player";
  request.connect_timeout = service.connectTimeout;
  request.total_timeout = service.totalTimeout;
  request.stop = std::move(stop);
  return request;
}

// Commas and blanks, line ends included, separate the names, and runs of them give no empty names:
// "a, b" followed by a line end gives "a" and "b".
std::vector<std::string> SplitServerNames(std::string_view list) {
  std::vector<std::string> names;
  std::string name;
  for (char c : list) {
    if (c == ',' || IsBlank(c)) {
      if (!name.empty()) names.push_back(std::move(name));
      // A moved-from string has no specified content, so it must be cleared before the next name
      // is gathered in it.
      name.clear();
    } else {
      name.push_back(c);
    }
  }
  // The last name has no separator after it when the list ends right there.
  if (!name.empty()) names.push_back(std::move(name));
  return names;
}

}  // namespace

// ---------------------------------------------------------------------------
// The look-up service.

TCloudService CloudServiceFromSettings() {
  // Starts from the defaults of TCloudService. A missing settings object or an empty setting
  // leaves the matching default in place.
  TCloudService service;
  if (!PelmorIni) return service;
  if (!PelmorIni->CloudHost.empty()) service.listHost = PelmorIni->CloudHost;
  if (!PelmorIni->CloudDomain.empty()) service.domain = PelmorIni->CloudDomain;
  return service;
}

bool IsHostName(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  for (const std::string& label : SplitAll(text, '.')) {
    if (label.empty() || label.size() > 63) return false;
    for (char c : label) {
      const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!letterOrDigit && c != '-') return false;
    }
  }
  return true;
}

// Gives an account only if the trimmed text starts as an XML document and ends up with a usable
// host and port. Execute uses it to test a reply, and ApplyCloudReply parses the same reply again
// to use it.
std::optional<TCloudAccount> ParseCloudReply(std::string_view reply) {
  const std::string trimmed = Trim(reply);
  if (trimmed.rfind("<?xml", 0) != 0) return std::nullopt;
  TCloudAccount account;
  // Every tag in turn gives the three attributes: the last one decides.
  platform::xml::ScanXml(trimmed, [&](const platform::xml::XmlPart& part) {
    if (part.kind == platform::xml::XmlPartKind::StartTag || part.kind == platform::xml::XmlPartKind::EmptyTag) {
      account.host = Trim(part.Attribute("host"));
      account.port = Trim(part.Attribute("port"));
      account.password = Trim(part.Attribute("password"));
    }
    return true;
  });
  // The port is checked as a number from 1 to 65535 but stays text, as the editor's fields take
  // text. The password is not tested here.
  if (!IsHostName(account.host) || !NumberIn(account.port, 1, kMaxPort)) return std::nullopt;
  return account;
}

// User and password are percent-encoded so that a "&" or "#" in them cannot end the value early.
// The server name is joined in as it stands, so the caller must have passed it through IsHostName.
// No dot is put between name and domain: if the names are bare labels, the domain text has to
// begin with one.
std::string CloudAccountUrl(const TCloudService& service, const std::string& serverName, const std::string& user,
                            const std::string& password) {
  return "https://" + serverName + service.domain + "/encoderwizard?user=" + platform::net::PercentEncode(user) +
         "&pass=" + platform::net::PercentEncode(password);
}

TCloudThread::TCloudThread(std::string username, std::string password, TCloudService service, QObject& receiver,
                           std::function<void()> onTerminate)
    : FUsername(std::move(username)), FPassword(std::move(password)) {
  // The thread starts in the body, after the user name and password members it reads have been
  // set. It holds this object's address, so the object must stay where it is while the thread
  // runs.
  FThread = std::jthread([this, service = std::move(service), receiver = &receiver,
                          onTerminate = std::move(onTerminate)](std::stop_token stop) {
    // Res and Err belong to the worker until the call below is queued. The receiver may read them
    // only from onTerminate on.
    Execute(FUsername, FPassword, service, stop, Res, Err);
    // Dropped by Qt when the receiver is gone by then.
    QMetaObject::invokeMethod(receiver, onTerminate, Qt::QueuedConnection);
  });
}

// Destroying the jthread asks it to stop and then waits for it, so this blocks until a request
// under way returns. The members the worker uses have to be declared before FThread, so that they
// are destroyed after it.
TCloudThread::~TCloudThread() = default;

// Fills err only when the server list cannot be had. Otherwise res gets an "ERR" for each server
// that failed and, as its last entry, the first usable account reply. With three servers that
// fail, answer "FAIL" and answer with an account, res is "ERR" followed by that reply.
void TCloudThread::Execute(const std::string& username, const std::string& password, const TCloudService& service,
                           std::stop_token stop, std::vector<std::string>& res, std::string& err) {
  const auto list = platform::net::HttpGet(CloudRequest(service, "https://" + service.listHost + "/cloudsrv", stop));
  if (!list.ok) {
    err = "Failed to obtain server address.";
    return;
  }
  for (const std::string& name : SplitServerNames(list.body)) {
    // A stop leaves whatever has been gathered so far, with err still empty.
    if (stop.stop_requested()) return;
    // A name that is no host name could carry the credentials elsewhere
    // ("evil.example/", "x@evil.example"): it is never asked.
    if (!IsHostName(name)) {
      res.emplace_back("ERR");
      continue;
    }
    auto request = CloudRequest(service, CloudAccountUrl(service, name, username, password), stop);
    // The answer to a request that holds the password comes from that host.
    request.follow_redirects = false;
    const auto answer = platform::net::HttpGet(request);
    if (!answer.ok) {
      res.emplace_back("ERR");
      continue;
    }
    const std::string reply = Trim(answer.body);
    // Any answer that does not begin as XML, "FAIL" among them, means this server does not have
    // the account: it adds nothing and the next server is asked.
    if (reply != "FAIL" && reply.rfind("<?xml", 0) == 0) {
      // A reply that names no usable host is a server's fault, not an account.
      if (!ParseCloudReply(reply)) {
        res.emplace_back("ERR");
        continue;
      }
      res.push_back(reply);
      // The first account ends the search, so the password is not sent to the remaining servers.
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// The wizard.

TEncoderWizardFrm::TEncoderWizardFrm(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint), CloudService(CloudServiceFromSettings()) {
  // All controls exist once the constructor returns, but nothing has been read from the editor
  // yet. The caller sets Ref_E, LangFilePath and InitFunction between construction and the first
  // show, as FormShow uses them.
  FormCreate();
}

TEncoderWizardFrm::~TEncoderWizardFrm() = default;

void TEncoderWizardFrm::FormCreate() {
  setObjectName("EncoderWizardFrm");
  setWindowTitle("Connection");
  setModal(true);

  PageControl1 = NamedWidget<TWoxPageControl>("PageControl1", this);
  // The pages go in by the order of TWizardPage, since page numbers are used as tab indexes
  // throughout.
  PageControl1->addTab(MakeKindPage(), "TabSheet1");
  PageControl1->addTab(MakeServerPage(), "TabSheet2");
  PageControl1->addTab(MakeBuiltInPage(), "TabSheet3");
  PageControl1->addTab(MakeMethodPage(), "TabSheet4");
  PageControl1->addTab(MakePushPage(), "TabSheet5");
  PageControl1->addTab(MakePullPage(), "TabSheet6");
  PageControl1->addTab(MakeCloudPage(), "TabSheet7");

  // Button2 changes its caption from page to page, so both captions are kept in hidden labels,
  // from which GoToPage copies the one it needs.
  sNext = BuddyLabel("sNext", "Next >", nullptr, this);
  sFinish = BuddyLabel("sFinish", "Finish", nullptr, this);
  // The field below the password names a stream id or a mount point: both
  // texts are translated with the window.
  sStreamID = BuddyLabel("sStreamID", "&Stream ID (SID)", nullptr, this);
  sMountPoint = BuddyLabel("sMountPoint", "&Mount point", nullptr, this);
  for (QLabel* hidden : {sNext, sFinish, sStreamID, sMountPoint}) hidden->hide();

  Button1 = NamedWidget<QPushButton>("Button1", "< Prev", this);
  Button1->setEnabled(false);
  // Push buttons in a dialog are auto-default by nature. Turned off here and for Cancel, so that
  // Enter triggers Button2 even when one of these has the focus.
  Button1->setAutoDefault(false);
  Button2 = NamedWidget<QPushButton>("Button2", "Next >", this);
  Button2->setDefault(true);
  // Stays disabled until a server kind is chosen, by a click or by ShowServerText; both go through
  // RadioButton1Click.
  Button2->setEnabled(false);
  Button3 = NamedWidget<QPushButton>("Button3", "Cancel", this);
  Button3->setAutoDefault(false);
  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
  connect(Button3, &QPushButton::clicked, this, [this] { Button3Click(); });

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(Button1);
  buttons->addWidget(Button2);
  buttons->addSpacing(8);
  buttons->addWidget(Button3);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(PageControl1, 1);
  layout->addLayout(buttons);
  resize(391, 303);
  PageControl1->Loaded();
}

QWidget* TEncoderWizardFrm::MakeKindPage() {
  QWidget* page = MakePage("TabSheet1");
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(BuddyLabel("Label1", "Choose server type:", nullptr, page));
  rbShoutcast1 = MakeRadio("rbShoutcast1", "SHOUTcast v&1", page);
  rbShoutcast2 = MakeRadio("rbShoutcast2", "SHOUTcast v&2", page);
  rbIcecast = MakeRadio("rbIcecast", "&Icecast", page);
  rbWindowsMedia = MakeRadio("rbWindowsMedia", "&Windows Media Server", page);
  rbBuiltIn = MakeRadio("rbBuiltIn", "Start &built-in server ", page);
  rbServerCloud = MakeRadio("rbServerCloud", "&Quorvane Cloud", page);
  for (QRadioButton* kind : {rbShoutcast1, rbShoutcast2, rbIcecast, rbWindowsMedia, rbBuiltIn, rbServerCloud}) {
    layout->addWidget(kind);
    // clicked comes only from the user's action, not from setChecked, which is why ShowServerText
    // calls RadioButton1Click itself.
    connect(kind, &QRadioButton::clicked, this, [this] { RadioButton1Click(); });
  }
  layout->addStretch(1);
  return page;
}

QWidget* TEncoderWizardFrm::MakeServerPage() {
  QWidget* page = MakePage("TabSheet2");
  // The fields are made before the labels because each label takes its field as buddy, which
  // receives the focus on the label's mnemonic.
  Edit1 = MakeEdit("Edit1", page);
  Edit2 = MakeSpin("Edit2", 1, kMaxPort, kDefaultPort, page);
  Edit3 = MakeEdit("Edit3", page);
  Edit4 = MakeEdit("Edit4", page, true);
  Edit5 = MakeEdit("Edit5", page);
  Label6 = BuddyLabel("Label6", "&Stream ID (SID)", Edit5, page);
  auto* grid = new QGridLayout(page);
  grid->addWidget(BuddyLabel("Label2", "Server &address", Edit1, page), 0, 0);
  grid->addWidget(Edit1, 1, 0);
  grid->addWidget(BuddyLabel("Label3", "P&ort", Edit2, page), 0, 1);
  grid->addWidget(Edit2, 1, 1);
  grid->addWidget(BuddyLabel("Label4", "&Username (optional)", Edit3, page), 2, 0);
  grid->addWidget(Edit3, 3, 0);
  grid->addWidget(BuddyLabel("Label5", "Pass&word", Edit4, page), 2, 1);
  grid->addWidget(Edit4, 3, 1);
  grid->addWidget(Label6, 4, 0);
  grid->addWidget(Edit5, 5, 0);
  grid->setColumnStretch(0, 2);
  grid->setColumnStretch(1, 1);
  grid->setRowStretch(6, 1);
  return page;
}

QWidget* TEncoderWizardFrm::MakeBuiltInPage() {
  QWidget* page = MakePage("TabSheet3");
  Edit6 = MakeSpin("Edit6", 1, kMaxPort, kDefaultPort, page);
  // 0 stands for no limit: FinishBuiltInPage then leaves the number out of the server text.
  Edit7 = MakeSpin("Edit7", 0, 1000, 50, page);
  GroupBox1 = NamedWidget<QGroupBox>("GroupBox1", "Accept connections from", page);
  rbAnyClient = MakeRadio("rbAnyClient", "Any client", GroupBox1);
  rbLocalOnly = MakeRadio("rbLocalOnly", "Local only", GroupBox1);
  rbAnyClient->setChecked(true);
  auto* group = new QVBoxLayout(GroupBox1);
  group->addWidget(rbAnyClient);
  group->addWidget(rbLocalOnly);
  // The two buttons keep their state though the group is hidden: a text starting with "[IL" checks
  // rbLocalOnly in ShowServerText, and FinishBuiltInPage writes "[IL]" back.
  GroupBox1->hide();
  auto* grid = new QGridLayout(page);
  grid->addWidget(BuddyLabel("Label7", "P&ort:", Edit6, page), 0, 0);
  grid->addWidget(Edit6, 0, 1);
  grid->addWidget(BuddyLabel("Label8", "&Max listeners", Edit7, page), 1, 0);
  grid->addWidget(Edit7, 1, 1);
  grid->addWidget(GroupBox1, 2, 0, 1, 2);
  grid->setColumnStretch(2, 1);
  grid->setRowStretch(3, 1);
  return page;
}

QWidget* TEncoderWizardFrm::MakeMethodPage() {
  QWidget* page = MakePage("TabSheet4");
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(BuddyLabel("Label9", "Select distribution method:", nullptr, page));
  rbPush = MakeRadio("rbPush", "P&USH", page);
  rbPull = MakeRadio("rbPull", "PU&LL", page);
  rbPush->setChecked(true);
  layout->addWidget(rbPush);
  layout->addWidget(rbPull);
  layout->addStretch(1);
  return page;
}

QWidget* TEncoderWizardFrm::MakePushPage() {
  QWidget* page = MakePage("TabSheet5");
  Edit9 = MakeEdit("Edit9", page);
  // Made out of number order because the Tab key follows the order of creation: address,
  // publishing point, user name, password.
  Edit12 = MakeEdit("Edit12", page);
  Edit10 = MakeEdit("Edit10", page);
  Edit11 = MakeEdit("Edit11", page, true);
  auto* grid = new QGridLayout(page);
  grid->addWidget(BuddyLabel("Label10", "&Media server address and, optionally, port", Edit9, page), 0, 0, 1, 2);
  grid->addWidget(BuddyLabel("Label11", "(for example http://media.example.com:8080)", nullptr, page), 1, 0, 1, 2);
  grid->addWidget(Edit9, 2, 0, 1, 2);
  grid->addWidget(BuddyLabel("Label12", "&Publishing point", Edit12, page), 3, 0, 1, 2);
  grid->addWidget(Edit12, 4, 0, 1, 2);
  grid->addWidget(BuddyLabel("Label13", "&Username (optional)", Edit10, page), 5, 0);
  grid->addWidget(Edit10, 6, 0);
  grid->addWidget(BuddyLabel("Label14", "Pass&word", Edit11, page), 5, 1);
  grid->addWidget(Edit11, 6, 1);
  grid->setRowStretch(7, 1);
  return page;
}

QWidget* TEncoderWizardFrm::MakePullPage() {
  QWidget* page = MakePage("TabSheet6");
  Edit13 = MakeSpin("Edit13", 1, kMaxPort, kDefaultPullPort, page);
  Edit14 = MakeSpin("Edit14", 1, 50, 1, page);
  auto* grid = new QGridLayout(page);
  grid->addWidget(BuddyLabel("Label15", "Select p&ort:", Edit13, page), 0, 0);
  grid->addWidget(Edit13, 0, 1);
  grid->addWidget(BuddyLabel("Label16", "&Maximum listeners (1-50):", Edit14, page), 1, 0);
  grid->addWidget(Edit14, 1, 1);
  grid->setColumnStretch(2, 1);
  grid->setRowStretch(2, 1);
  return page;
}

QWidget* TEncoderWizardFrm::MakeCloudPage() {
  QWidget* page = MakePage("TabSheet7");
  edCUsername = MakeEdit("edCUsername", page);
  edCPassword = MakeEdit("edCPassword", page, true);
  lbQVXCLink = NamedWidget<TWoxURLLabel>("lbQVXCLink", page);
  lbQVXCLink->setText("cloud.quorvane.com");
  lbQVXCLink->URL = kCloudWebSite;
  aiCloud = NamedWidget<QProgressBar>("aiCloud", page);
  aiCloud->setRange(0, 0);  // busy: the bar runs to and fro
  aiCloud->setTextVisible(false);
  aiCloud->setMaximumWidth(80);
  aiCloud->hide();
  auto* grid = new QGridLayout(page);
  grid->addWidget(BuddyLabel("Label17", "Please enter your Quorvane Cloud login details", nullptr, page), 0, 0, 1, 2);
  grid->addWidget(BuddyLabel("Label18", "&Username", edCUsername, page), 1, 0);
  grid->addWidget(edCUsername, 1, 1);
  grid->addWidget(BuddyLabel("Label19", "Pass&word", edCPassword, page), 2, 0);
  grid->addWidget(edCPassword, 2, 1);
  grid->addWidget(lbQVXCLink, 3, 1);
  grid->addWidget(aiCloud, 4, 1, Qt::AlignLeft);
  grid->setColumnStretch(1, 1);
  grid->setRowStretch(5, 1);
  return page;
}

int TEncoderWizardFrm::PageIndex() const { return PageControl1->currentIndex(); }

void TEncoderWizardFrm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A window gets further show events, for instance when it is restored. Running FormShow again
  // would return to the first page and overwrite what the user has typed.
  if (FShown) return;
  FShown = true;
  FormShow();
}

void TEncoderWizardFrm::FormShow() {
  TranslateForm(*this, LangFilePath, "EncoderWizard", false, kCaptionProp);
  if (InitFunction) InitFunction(*this);
  // Takes the caption after translation and after InitFunction, and before any GoToPage call can
  // turn it into the Finish text.
  sNext->setText(Button2->text());
  PageControl1->SetPageIndex(kKindPage);
  const TEditorFields editor(Ref_E);
  ShowServerText(editor.Get("ed_server"), editor.Get("ed_Password"));
}

// Takes the stored texts apart, the reverse of the Finish methods. "radio.example.com:8000,2"
// gives host "radio.example.com", port "8000" and tail "2"; "radio.example.com:8000/live" gives
// the same host and port and the tail "live". Without a colon the host stays empty and the port is
// sought from the start of the text.
void TEncoderWizardFrm::ShowServerText(const std::string& server, const std::string& password) {
  // A built-in server is known by its "[I" prefix before GetServerType is asked. The 4 is used
  // only in this method and must differ from the sk constants it shares the switch with.
  const int kind = server.rfind("[I", 0) == 0 ? 4 : GetServerType(server);
  const std::string user = ExtractLoginUser(password);
  const std::string pass = ExtractLoginPassword(password);
  const std::size_t colon = server.find(':');
  const std::string host = colon == std::string::npos ? std::string() : server.substr(0, colon);
  const std::string rest = colon == std::string::npos ? server : server.substr(colon + 1);
  const std::size_t restSlash = rest.find('/');
  const std::string port = rest.substr(0, restSlash != std::string::npos ? restSlash : rest.find(','));
  const std::size_t slash = server.find('/');
  const std::size_t tailStart = slash != std::string::npos ? slash : server.find(',');
  const std::string tail = tailStart == std::string::npos ? std::string() : server.substr(tailStart + 1);

  auto choose = [this](QRadioButton* kindButton) {
    kindButton->setChecked(true);
    RadioButton1Click();
  };
  auto showServer = [&] {
    Edit1->setText(Q(host));
    // A port that is missing, not a number or out of range becomes 8000; it is not moved to the
    // nearest limit.
    Edit2->setValue(NumberIn(port, 1, kMaxPort).value_or(kDefaultPort));
    Edit3->setText(Q(user));
    Edit4->setText(Q(pass));
  };
  switch (kind) {
    case skShoutcast2:
      choose(rbShoutcast2);
      showServer();
      Edit5->setText(Q(tail));
      break;
    case skIcecast:
      choose(rbIcecast);
      showServer();
      // The tail lost its "/" when it was cut off, so it is put back. A text without a mount point
      // shows a lone "/", which FinishServerPage refuses.
      Edit5->setText(Q("/" + tail));
      break;
    case 4: {
      choose(rbBuiltIn);
      const auto fields = SplitAll(server, ':');
      // "[IA]:8000:50" splits into "[IA]", "8000" and "50": port, then listener limit. A text
      // without the third field shows the limit as 0.
      Edit6->setValue(fields.size() > 1 ? NumberIn(fields[1], 1, kMaxPort).value_or(kDefaultPort) : kDefaultPort);
      const auto limit = fields.size() > 2 ? NumberIn(fields[2], 0, 999999999) : std::nullopt;
      Edit7->setValue(limit.value_or(0));  // the box keeps it within 0 to 1000
      (server.rfind("[IL", 0) == 0 ? rbLocalOnly : rbAnyClient)->setChecked(true);
      break;
    }
    case skWMA:
      choose(rbWindowsMedia);
      if (IsWMAPublishPoint(server)) {
        const std::string address = GetWMAAddress(server);
        const std::size_t last = address.rfind('/');
        Edit9->setText(Q(address.substr(0, last)));
        Edit12->setText(Q(address.substr(last + 1)));
        Edit10->setText(Q(user));
        Edit11->setText(Q(pass));
      } else {
        // Push is checked from the start, so only the pull case has to set its button.
        rbPull->setChecked(true);
        const int wmaPort = GetWMAPort(server);
        Edit13->setValue(wmaPort >= 1 && wmaPort <= kMaxPort ? wmaPort : kDefaultPullPort);
        Edit14->setValue(GetWMAMaxClients(server));
      }
      break;
    // Every kind without a case of its own is shown as SHOUTcast v1, and the stream field stays
    // empty.
    default:
      choose(rbShoutcast1);
      showServer();
      break;
  }
}

void TEncoderWizardFrm::RadioButton1Click() { Button2->setEnabled(true); }

void TEncoderWizardFrm::GoToPage(int page) {
  PageControl1->SetPageIndex(page);
  // The keyboard starts on the page's first field.
  QWidget* const firstField[] = {nullptr, Edit1, Edit6, rbPush->isChecked() ? rbPush : rbPull, Edit9, Edit13,
                                 edCUsername};
  // The first page has no entry, so the focus stays where it is. On the method page the checked
  // button takes it.
  if (firstField[page] != nullptr) firstField[page]->setFocus();
  Button1->setEnabled(page != kKindPage);
  // Only the kind and method pages lead to a further page. On the others the button ends the
  // wizard or, on the cloud page, starts the look-up.
  Button2->setText(page == kKindPage || page == kMethodPage ? sNext->text() : sFinish->text());
}

void TEncoderWizardFrm::Button2Click() {
  switch (PageIndex()) {
    case kKindPage:
      if (rbShoutcast1->isChecked()) {
        // The kind must be stored before the page changes, as the same server page serves three
        // kinds and FinishServerPage can tell them apart only by this.
        WizardServerKind = wkShoutcast1;
        Label6->hide();
        Edit5->hide();
        GoToPage(kServerPage);
      } else if (rbShoutcast2->isChecked() || rbIcecast->isChecked()) {
        const bool shoutcast = rbShoutcast2->isChecked();
        WizardServerKind = shoutcast ? wkShoutcast2 : wkIcecast;
        Label6->show();
        Edit5->show();
        Label6->setText((shoutcast ? sStreamID : sMountPoint)->text());
        // Only an empty field gets the default, so a value taken from the editor or typed on an
        // earlier visit stays.
        if (Edit5->text().isEmpty()) Edit5->setText(shoutcast ? "1" : "/live");
        GoToPage(kServerPage);
      } else if (rbWindowsMedia->isChecked()) {
        WizardServerKind = wkWindowsMedia;
        GoToPage(kMethodPage);
      } else if (rbBuiltIn->isChecked()) {
        WizardServerKind = wkBuiltIn;
        GoToPage(kBuiltInPage);
      } else if (rbServerCloud->isChecked()) {
        // The account found is entered as an Icecast address, so the cloud choice counts as that
        // kind.
        WizardServerKind = wkIcecast;
        GoToPage(kCloudPage);
      }
      break;
    case kServerPage:
      FinishServerPage();
      break;
    case kBuiltInPage:
      FinishBuiltInPage();
      break;
    case kMethodPage:
      GoToPage(rbPush->isChecked() ? kPushPage : kPullPage);
      break;
    case kPushPage:
      FinishPushPage();
      break;
    case kPullPage:
      FinishPullPage();
      break;
    case kCloudPage:
      StartCloudLookup();
      break;
  }
}

void TEncoderWizardFrm::FinishServerPage() {
  const std::string address = Trim(Text(*Edit1));
  if (address.empty()) return ShowError("Please enter server address.");
  // Host names only: a blank, ":", "," or "/" would make another address.
  if (!IsHostName(address)) return ShowError("Please enter a valid server address.");
  const std::string user = Trim(Text(*Edit3));
  // The user name and password are stored as one text joined by ":", so a colon in the name would
  // move the border between them.
  if (user.find(':') != std::string::npos) return ShowError("The user name must not contain \":\".");
  std::string server = address + ":" + std::to_string(Edit2->value());
  const std::string sid = Trim(Text(*Edit5));
  if (WizardServerKind == wkShoutcast2) {
    if (sid.empty()) return ShowError("Please enter Stream ID (SID).");
    // The number is only checked; the text goes into the address as typed, leading zeros included.
    if (!NumberIn(sid, 1, 999999999)) return ShowError("Please enter a valid Stream ID (SID).");
    server += "," + sid;
  } else if (WizardServerKind == wkIcecast) {
    if (sid.empty() || sid == "/") return ShowError("Please enter mount point.");
    if (HasBlank(sid)) return ShowError("Please enter a valid mount point.");
    // The mount point gets its leading "/" if the user left it out: "live" and "/live" both give
    // "radio.example.com:8000/live".
    server += sid.front() == '/' ? sid : "/" + sid;
  }
  const std::string pass = Trim(Text(*Edit4));
  // Without a user name the password stands alone, with no colon before it.
  Finish(server, user.empty() ? pass : user + ":" + pass);
}

void TEncoderWizardFrm::FinishBuiltInPage() {
  // Port 8000 with limit 50 gives "[IA]:8000:50", with limit 0 just "[IA]:8000". The empty
  // password passed on clears the one in the editor.
  std::string server = (rbLocalOnly->isChecked() ? "[IL]:" : "[IA]:") + std::to_string(Edit6->value());
  if (Edit7->value() > 0) server += ":" + std::to_string(Edit7->value());
  Finish(server, "");
}

void TEncoderWizardFrm::FinishPushPage() {
  const std::string address = Trim(Text(*Edit9));
  const std::string point = Trim(Text(*Edit12));
  if (address.empty()) return ShowError("Please enter server address.");
  // A ";" is refused because the pull form uses it between port and listener count.
  if (HasBlank(address) || address.find(';') != std::string::npos)
    return ShowError("Please enter a valid server address.");
  if (point.empty()) return ShowError("Please enter publishing point.");
  // The point is what follows the address's last "/" when shown again.
  if (HasBlank(point) || point.find('/') != std::string::npos)
    return ShowError("Please enter a valid publishing point.");
  const std::string user = Trim(Text(*Edit10));
  if (user.find(':') != std::string::npos) return ShowError("The user name must not contain \":\".");
  Finish("WMA=" + address + "/" + point, user + ":" + Text(*Edit11));
}

void TEncoderWizardFrm::FinishPullPage() {
  // Port 80 with one listener gives "WMA=80;1". The spin boxes already keep both values in range,
  // so there is nothing to check.
  Finish("WMA=" + std::to_string(Edit13->value()) + ";" + std::to_string(Edit14->value()), "");
}

// Changes only the editor's controls. The output itself is written when the user confirms the
// editor.
void TEncoderWizardFrm::Finish(const std::string& server, const std::string& password) {
  const TEditorFields editor(Ref_E);
  editor.Set("ed_server", server);
  editor.Set("ed_Password", password);
  accept();
}

void TEncoderWizardFrm::StartCloudLookup() {
  const std::string user = Text(*edCUsername);
  const std::string pass = Text(*edCPassword);
  // Blanks around the user name count only for this test; the name is sent as typed.
  if (Trim(user).empty() || pass.empty()) return ShowError("Please enter username and password.");
  FCloudInProgress = true;
  // Both buttons are off during the look-up: the user cannot leave the page, and a second look-up
  // cannot replace FCloudThread, which would stop the first and wait for it.
  Button1->setEnabled(false);
  Button2->setEnabled(false);
  aiCloud->show();
  FCloudThread = std::make_unique<TCloudThread>(user, pass, CloudService, *this, [this] { CloudThreadTerminate(); });
}

// Runs in the dialog's thread through the queued call, after the worker has written its last
// result. The page is made usable again first, so that the user can retry after an error message.
void TEncoderWizardFrm::CloudThreadTerminate() {
  FCloudInProgress = false;
  aiCloud->hide();
  Button1->setEnabled(true);
  Button2->setEnabled(true);
  if (!FCloudThread) return;
  // Taking the thread into a local frees it on each return below and leaves FCloudThread empty for
  // the next attempt. The worker has nothing left but to end, so the wait in its destructor is
  // short.
  const std::unique_ptr<TCloudThread> thread = std::move(FCloudThread);
  if (!thread->Err.empty()) {
    ShowMessage(thread->Err, "Error", MessageIcon::Error);
    return;
  }
  for (const std::string& entry : thread->Res) {
    if (Trim(entry).rfind("<?xml", 0) == 0 && ApplyCloudReply(entry)) {
      accept();
      return;
    }
  }
  // One failed server is enough for the "try again" text, since the account may be on that very
  // server. "Account not found." appears only if none of them failed.
  const bool someFailed = std::find(thread->Res.begin(), thread->Res.end(), "ERR") != thread->Res.end();
  ShowMessage(someFailed ? "Unable to process request at this moment, please try again." : "Account not found.",
              "Error", MessageIcon::Error);
}

// Returns false before it touches the editor, so a bad reply leaves no half-filled fields.
bool TEncoderWizardFrm::ApplyCloudReply(const std::string& reply) {
  const auto account = ParseCloudReply(reply);
  if (!account) return false;
  const TEditorFields editor(Ref_E);
  editor.Set("ed_server", account->host + ":" + account->port + "/live");
  editor.Set("ed_Password", account->password);
  // The stream goes to "/live", while the relay fields point the listener statistics at "/autodj"
  // on the same host and port, with the same password under the user "admin".
  editor.Check("rbUseRelay");
  // rtIcecast serves as the list index here, so the entries of the editor's box must keep that
  // order.
  editor.Select("cbRelayServerType", rtIcecast);
  editor.Set("edRelayServerAddress", account->host);
  editor.Set("edRelayPort", account->port);
  editor.Set("ed_adminpass", "admin:" + account->password);
  editor.Set("edRelayMount", "/autodj");
  return true;
}

void TEncoderWizardFrm::Button1Click() {
  switch (PageIndex()) {
    case kPushPage:
    case kPullPage:
      GoToPage(kMethodPage);
      break;
    // The server, built-in and cloud pages were reached straight from the first page, so they go
    // back to it.
    default:
      GoToPage(kKindPage);
      break;
  }
}

// For a visible dialog, close() ends in reject(), so Cancel, Escape and the window's close button
// all pass the check made there.
void TEncoderWizardFrm::Button3Click() { close(); }

// Refuses to close while a look-up runs. Otherwise destroying the dialog would have to wait for
// the worker's request.
bool TEncoderWizardFrm::FormCloseQuery() {
  if (!FCloudInProgress) return true;
  ShowMessage("Request in progress.", "Please wait", MessageIcon::Warning);
  return false;
}

void TEncoderWizardFrm::reject() {
  // accept() does not come through here, which lets CloudThreadTerminate and Finish close the
  // dialog without this question.
  if (FormCloseQuery()) QDialog::reject();
}
