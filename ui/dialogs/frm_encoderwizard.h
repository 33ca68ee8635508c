#pragma once
// The connection wizard behind the encoder editor's "Configuration Wizard"
// link: it asks, page by page, for the kind of server and its details and
// writes the server address and password straight into the editor's fields,
// which the editor's OK then stores. The hosted "Quorvane Cloud" service is
// looked up over HTTPS from the user's account by TCloudThread, which also
// fills the editor's statistics fields.
//
// The wizard knows the editor only by the names of the fields it reads and
// writes (every widget's objectName is its component name): "ed_server",
// "ed_Password", and for the statistics "rbUseRelay", "cbRelayServerType",
// "edRelayServerAddress", "edRelayPort", "ed_adminpass", "edRelayMount".
#include <QDialog>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class QAbstractButton;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSpinBox;
class TWoxPageControl;
class TWoxURLLabel;

// ---------------------------------------------------------------------------
// The look-up service.

// Where the service answers. The hosts come from the settings (TPelmorIni's
// CloudHost and CloudDomain); each may carry ":port".
struct TCloudService {
  // Host of the server list, asked for "/cloudsrv".
  std::string listHost = "cloud.quorvane.com";
  // Appended to each server name of the list to form the host asked for the
  // account.
  std::string domain = ".quorvane.com";
  std::chrono::milliseconds connectTimeout{15000};
  // Bounds each whole request.
  std::chrono::milliseconds totalTimeout{30000};
};

// The service as the program's settings name it (defaults without settings).
TCloudService CloudServiceFromSettings();

// The web site the wizard's link opens.
inline constexpr const char* kCloudWebSite = "https://cloud.quorvane.com/";

// Letters, digits, "-" and ".", in labels that are not empty: a name that can
// only ever address a host, never a path, a user or another port.
bool IsHostName(std::string_view text);

// What an account reply gives. Only a reply whose host is a host name and
// whose port is 1 to 65535 gives one.
struct TCloudAccount {
  std::string host;
  std::string port;
  std::string password;
};
std::optional<TCloudAccount> ParseCloudReply(std::string_view reply);

// The account query of one server: user name and password UTF-8 and
// percent-encoded. The result holds the password: never log or show it.
std::string CloudAccountUrl(const TCloudService& service, const std::string& serverName, const std::string& user,
                            const std::string& password);

// Runs the look-up off the main thread. When it has ended, `onTerminate`
// runs on the main thread (through the receiver's event queue, so it never
// runs once the receiver is gone); then Res and Err may be read.
class TCloudThread {
 public:
  TCloudThread(std::string username, std::string password, TCloudService service, QObject& receiver,
               std::function<void()> onTerminate);
  // Asks a running look-up to stop and waits for it (within about 100 ms).
  ~TCloudThread();
  TCloudThread(const TCloudThread&) = delete;
  TCloudThread& operator=(const TCloudThread&) = delete;

  // The replies collected: "ERR" for a server that failed or answered what is
  // no account reply, the trimmed "<?xml" reply that ended the search.
  std::vector<std::string> Res;
  // A text for the user when the server list could not be had; "" otherwise.
  std::string Err;

  // The work of the thread, for the thread and for tests.
  static void Execute(const std::string& username, const std::string& password, const TCloudService& service,
                      std::stop_token stop, std::vector<std::string>& res, std::string& err);

 private:
  std::string FUsername;
  std::string FPassword;
  std::jthread FThread;  // last: ends before the fields it writes go
};

// ---------------------------------------------------------------------------
// The wizard.

// The server kinds of the first page.
enum TWizardServerKind {
  wkShoutcast1 = 1,
  wkShoutcast2 = 2,
  wkIcecast = 3,  // also the hosted service
  wkWindowsMedia = 4,
  wkBuiltIn = 5,
};

// The kind chosen on the first page of the wizard last shown.
extern int WizardServerKind;

class TEncoderWizardFrm : public QDialog {
 public:
  explicit TEncoderWizardFrm(QWidget* owner);
  ~TEncoderWizardFrm() override;

  // The editor whose fields the wizard reads and writes.
  QWidget* Ref_E = nullptr;
  std::string LangFilePath;
  // Run with the wizard after its translation (the editor's hook).
  std::function<void(QWidget& form)> InitFunction;
  // Where the account look-up asks; from the settings by default.
  TCloudService CloudService;

  bool CloudInProgress() const { return FCloudInProgress; }

  void FormShow();
  // False: the wizard stays open (a look-up runs).
  bool FormCloseQuery();
  void RadioButton1Click();
  void Button1Click();  // Prev
  void Button2Click();  // Next / Finish
  void Button3Click();  // Cancel
  void CloudThreadTerminate();
  // Writes the account of the reply into the editor; false (nothing written)
  // for a reply that gives none.
  bool ApplyCloudReply(const std::string& reply);

  int PageIndex() const;

  TWoxPageControl* PageControl1 = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;
  QPushButton* Button3 = nullptr;
  QLabel* sNext = nullptr;
  QLabel* sFinish = nullptr;
  QLabel* sStreamID = nullptr;
  QLabel* sMountPoint = nullptr;
  // Page 0.
  QRadioButton* rbShoutcast1 = nullptr;
  QRadioButton* rbShoutcast2 = nullptr;
  QRadioButton* rbIcecast = nullptr;
  QRadioButton* rbWindowsMedia = nullptr;
  QRadioButton* rbBuiltIn = nullptr;
  QRadioButton* rbServerCloud = nullptr;
  // Page 1.
  QLineEdit* Edit1 = nullptr;  // server address
  QSpinBox* Edit2 = nullptr;   // port
  QLineEdit* Edit3 = nullptr;  // user name
  QLineEdit* Edit4 = nullptr;  // password
  QLabel* Label6 = nullptr;
  QLineEdit* Edit5 = nullptr;  // stream id or mount point
  // Page 2.
  QSpinBox* Edit6 = nullptr;  // port
  QSpinBox* Edit7 = nullptr;  // listener limit
  QGroupBox* GroupBox1 = nullptr;
  QRadioButton* rbAnyClient = nullptr;
  QRadioButton* rbLocalOnly = nullptr;
  // Page 3.
  QRadioButton* rbPush = nullptr;
  QRadioButton* rbPull = nullptr;
  // Page 4.
  QLineEdit* Edit9 = nullptr;   // media server address
  QLineEdit* Edit12 = nullptr;  // publishing point
  QLineEdit* Edit10 = nullptr;  // user name
  QLineEdit* Edit11 = nullptr;  // password
  // Page 5.
  QSpinBox* Edit13 = nullptr;  // port
  QSpinBox* Edit14 = nullptr;  // client limit
  // Page 6.
  QLineEdit* edCUsername = nullptr;
  QLineEdit* edCPassword = nullptr;
  TWoxURLLabel* lbQVXCLink = nullptr;
  QProgressBar* aiCloud = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 public:
  // Closing by any way (Cancel, Escape, the title bar) asks FormCloseQuery.
  void reject() override;

 private:
  void FormCreate();
  QWidget* MakeKindPage();
  QWidget* MakeServerPage();
  QWidget* MakeBuiltInPage();
  QWidget* MakeMethodPage();
  QWidget* MakePushPage();
  QWidget* MakePullPage();
  QWidget* MakeCloudPage();
  void GoToPage(int page);
  void ShowServerText(const std::string& server, const std::string& password);
  void FinishServerPage();
  void FinishBuiltInPage();
  void FinishPushPage();
  void FinishPullPage();
  void StartCloudLookup();
  void Finish(const std::string& server, const std::string& password);

  bool FCloudInProgress = false;
  bool FShown = false;
  std::unique_ptr<TCloudThread> FCloudThread;
};
