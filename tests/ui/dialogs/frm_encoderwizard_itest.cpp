// The connection wizard against a local HTTPS look-up service behind a
// certificate of a CA made for the test, and its pages on a real display.
#include "ui/dialogs/frm_encoderwizard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/http_client.h"
#include "tests/support/child_process.h"
#include "tests/support/tcp_stub.h"
#include "tests/support/temp_env.h"
#include "wizard_test_support.h"

namespace {

using namespace std::chrono_literals;
using wizard_test::EditorFields;
using wizard_test::Messages;
using wizard_test::ProcessEventsUntil;

// The look-up service: "localhost" answers "/cloudsrv" with the file
// "list.txt"; server "sN.localhost" answers an account query with the file
// "sN.txt" (none: an error status; "SLOW": nothing for 5 s). Every account
// query is logged as a line "host<TAB>user<TAB>pass", the values decoded,
// and every request as "host path".
constexpr const char* kServiceScript = R"(import http.server, ssl, sys, os, time, urllib.parse
port, cert, key, folder = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
def read(name):
    path = os.path.join(folder, name)
    return open(path, 'rb').read() if os.path.exists(path) else None
class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self, status, body):
        self.send_response(status)
        self.send_header('Content-Type', 'text/plain; charset=utf-8')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        host = self.headers.get('Host', '').split(':')[0]
        url = urllib.parse.urlsplit(self.path)
        with open(os.path.join(folder, 'requests.log'), 'a', encoding='utf-8') as log:
            log.write(host + ' ' + url.path + '\n')
        if host == 'localhost' and url.path == '/cloudsrv':
            body = read('list.txt')
            return self.answer(200, body) if body is not None else self.answer(500, b'')
        if url.path == '/encoderwizard':
            query = urllib.parse.parse_qs(url.query, keep_blank_values=True, encoding='utf-8', errors='strict')
            with open(os.path.join(folder, 'queries.log'), 'a', encoding='utf-8') as log:
                log.write(host + '\t' + query.get('user', ['?'])[0] + '\t' + query.get('pass', ['?'])[0] + '\n')
            body = read(host.split('.')[0] + '.txt')
            if body == b'SLOW':
                time.sleep(5)
                return self.answer(200, b'FAIL')
            return self.answer(200, body) if body is not None else self.answer(503, b'')
        self.answer(404, b'')
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', port), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.minimum_version = ssl.TLSVersion.TLSv1_2
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
)";

class CloudLookUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = brenvoy::test::MakeTempDir("cloud");
    Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         File("ca.key"), "-out", File("ca.pem"), "-days", "2", "-subj", "/CN=Brenvoy cloud test CA", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         File("server.key"), "-out", File("server.csr"), "-subj", "/CN=localhost"});
    std::ofstream(File("server.ext"))
        << "subjectAltName=DNS:localhost,DNS:s1.localhost,DNS:s2.localhost,DNS:s3.localhost\n";
    Run({"openssl", "x509", "-req", "-in", File("server.csr"), "-CA", File("ca.pem"), "-CAkey", File("ca.key"),
         "-CAcreateserial", "-days", "2", "-extfile", File("server.ext"), "-out", File("server.pem")});
    std::filesystem::create_directory(File("answers"));
    std::ofstream(File("service.py")) << kServiceScript;
    port_ = brenvoy::test::FreeTcpPort();
    server_ = brenvoy::test::ChildProcess({"python3", File("service.py"), std::to_string(port_), File("server.pem"),
                                           File("server.key"), File("answers")},
                                          {}, File("service.log"));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int fd = -1;
    while ((fd = brenvoy::test::ConnectLoopback(port_)) < 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    ASSERT_GE(fd, 0) << "the HTTPS service did not start";
    close(fd);
    platform::net::SetTrustedCaFileForTests(File("ca.pem"));
  }
  void TearDown() override { platform::net::SetTrustedCaFileForTests(""); }

  std::string File(const std::string& name) const { return (dir_ / name).string(); }
  void Answer(const std::string& name, const std::string& body) {
    std::ofstream(File("answers/" + name), std::ios::binary | std::ios::trunc) << body;
  }
  std::vector<std::string> Queries() const { return Lines("answers/queries.log"); }
  std::vector<std::string> Requests() const { return Lines("answers/requests.log"); }
  std::vector<std::string> Lines(const std::string& name) const {
    std::ifstream log(File(name));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
  }
  static void Run(const std::vector<std::string>& argv) {
    int status = -1;
    brenvoy::test::RunAndCapture(argv, {}, &status);
    ASSERT_EQ(status, 0) << argv[0] << " " << argv[1];
  }

  TCloudService Service() const {
    TCloudService service;
    service.listHost = "localhost:" + std::to_string(port_);
    service.domain = ".localhost:" + std::to_string(port_);
    service.connectTimeout = 2000ms;
    service.totalTimeout = 2000ms;
    return service;
  }

  // Opens the wizard on the cloud page, looks the account up and waits for
  // the answer. The wizard stays open for the caller to look at.
  std::unique_ptr<TEncoderWizardFrm> LookUp(EditorFields& editor, const std::string& user,
                                            const std::string& password, const TCloudService& service) {
    auto wizard = std::make_unique<TEncoderWizardFrm>(&editor);
    wizard->Ref_E = &editor;
    wizard->CloudService = service;
    wizard->show();
    wizard->rbServerCloud->click();
    wizard->Button2->click();
    wizard->edCUsername->setText(QString::fromStdString(user));
    wizard->edCPassword->setText(QString::fromStdString(password));
    wizard->Button2->click();
    EXPECT_TRUE(wizard->CloudInProgress());
    EXPECT_TRUE(ProcessEventsUntil([&] { return !wizard->CloudInProgress(); }, 20s));
    return wizard;
  }

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  brenvoy::test::ChildProcess server_;
};

// A failed look-up leaves a message, the wizard open on its page and the
// editor as it was; the password is in no message.
void ExpectRefused(const TEncoderWizardFrm& wizard, const EditorFields& editor,
                   const std::vector<std::string>& before, const Messages& messages, const std::string& text,
                   const std::string& password) {
  ASSERT_EQ(messages.shown.size(), 1u);
  EXPECT_EQ(messages.Last(), text);
  EXPECT_EQ(messages.shown[0].caption, "Error");
  EXPECT_EQ(messages.shown[0].icon, platform::os::MessageIcon::Error);
  EXPECT_EQ(messages.Last().find(password), std::string::npos);
  EXPECT_TRUE(wizard.isVisible());
  EXPECT_EQ(wizard.PageIndex(), 6);
  EXPECT_TRUE(wizard.Button2->isEnabled()) << "the user may try again";
  EXPECT_FALSE(wizard.aiCloud->isVisible());
  EXPECT_EQ(editor.Snapshot(), before);
}

TEST_F(CloudLookUpTest, EveryServerAnsweringFailIsAnAccountNotFound) {
  Answer("list.txt", "s1, s2\n");
  Answer("s1.txt", "FAIL");
  Answer("s2.txt", "  FAIL\r\n");
  Messages messages;
  EditorFields editor;
  const auto before = editor.Snapshot();
  auto wizard = LookUp(editor, "nobody", "pw", Service());
  ExpectRefused(*wizard, editor, before, messages, "Account not found.", "pw");
  EXPECT_EQ(Queries().size(), 2u);
}

TEST_F(CloudLookUpTest, FailingServersAmongFailAnswersAskToTryAgain) {
  // s1 answers an error status, s2 "FAIL", s3 garbage that is no account.
  Answer("list.txt", "s1 s2,s3");
  Answer("s2.txt", "FAIL");
  Answer("s3.txt", "<?xml version=\"1.0\"?><server host=\"\" port=\"x\"/>");
  Messages messages;
  EditorFields editor;
  const auto before = editor.Snapshot();
  auto wizard = LookUp(editor, "someone", "secret-pw", Service());
  ExpectRefused(*wizard, editor, before, messages, "Unable to process request at this moment, please try again.",
                "secret-pw");
  EXPECT_EQ(Queries().size(), 3u);
}

// The account found fills the editor: the address with "/live", the
// password, and the statistics from the relay with the "admin:" password.
// User name and password arrive exactly as typed, in UTF-8.
TEST_F(CloudLookUpTest, TheAccountFoundFillsTheEditorAndTheCredentialsArriveExactly) {
  Answer("list.txt", "s1,s2,s3");
  Answer("s1.txt", "FAIL");
  Answer("s2.txt",
         "\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<server host=\" s2.quorvane.com \" port=\"8010\" "
         "password=\"Xy9&amp;z\"/>\n");
  Answer("s3.txt", "FAIL");
  const std::string user = "dj m\xC3\xBCller&co=1";
  const std::string password = "p\xC3\xBC ss&word=ok ";
  Messages messages;
  EditorFields editor;
  auto wizard = LookUp(editor, user, password, Service());
  EXPECT_TRUE(messages.shown.empty()) << messages.Last();
  EXPECT_FALSE(wizard->isVisible());
  EXPECT_EQ(wizard->result(), QDialog::Accepted);
  EXPECT_EQ(editor.ed_server->text().toStdString(), "s2.quorvane.com:8010/live");
  EXPECT_EQ(editor.ed_Password->text().toStdString(), "Xy9&z");
  EXPECT_TRUE(editor.rbUseRelay->isChecked());
  EXPECT_EQ(editor.cbRelayServerType->currentIndex(), 1);
  EXPECT_EQ(editor.edRelayServerAddress->text().toStdString(), "s2.quorvane.com");
  EXPECT_EQ(editor.edRelayPort->text().toStdString(), "8010");
  EXPECT_EQ(editor.ed_adminpass->text().toStdString(), "admin:Xy9&z");
  EXPECT_EQ(editor.edRelayMount->text().toStdString(), "/autodj");
  EXPECT_EQ(WizardServerKind, wkIcecast);
  // The search ended with the account: s3 was never asked.
  const auto queries = Queries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0], "s1.localhost\t" + user + "\t" + password);
  EXPECT_EQ(queries[1], "s2.localhost\t" + user + "\t" + password);
}

// Names in the server list that are no host names are never asked (they
// could carry the credentials elsewhere); a reply naming such a host is no
// account. Both ask to try again, and nothing is written.
TEST_F(CloudLookUpTest, HostsThatAreNoHostNamesAreNeverUsed) {
  // Put after the domain, the third name would ask this very service for
  // "/steal" with the credentials in its query.
  Answer("list.txt", "evil.example/x user@evil.example:1 s2.localhost:" + std::to_string(port_) + "/steal?x= s1");
  Answer("s1.txt", "<?xml version=\"1.0\"?><server host=\"evil.example/steal\" port=\"80\" password=\"p\"/>");
  Messages messages;
  EditorFields editor;
  const auto before = editor.Snapshot();
  auto wizard = LookUp(editor, "u", "pw", Service());
  ExpectRefused(*wizard, editor, before, messages, "Unable to process request at this moment, please try again.",
                "pw");
  const auto queries = Queries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].rfind("s1.localhost\t", 0), 0u);
  EXPECT_EQ(Requests(), (std::vector<std::string>{"localhost /cloudsrv", "s1.localhost /encoderwizard"}));
}

// A list that is garbage (an HTML page), a service behind an untrusted
// certificate and a service that is not there: clear messages, the page
// stays, the password appears nowhere.
TEST_F(CloudLookUpTest, GarbageUntrustedAndMissingServicesAreRefused) {
  {
    Answer("list.txt", "<html><body>Service unavailable</body></html>");
    Messages messages;
    EditorFields editor;
    const auto before = editor.Snapshot();
    auto wizard = LookUp(editor, "u", "pw-garbage", Service());
    ExpectRefused(*wizard, editor, before, messages,
                  "Unable to process request at this moment, please try again.", "pw-garbage");
  }
  Answer("list.txt", "s1");
  Answer("s1.txt", "<?xml version=\"1.0\"?><server host=\"s1.example\" port=\"80\" password=\"p\"/>");
  {
    // Only the system's roots are trusted: the test CA is none of them.
    platform::net::SetTrustedCaFileForTests("");
    Messages messages;
    EditorFields editor;
    const auto before = editor.Snapshot();
    auto wizard = LookUp(editor, "u", "pw-untrusted", Service());
    ExpectRefused(*wizard, editor, before, messages, "Failed to obtain server address.", "pw-untrusted");
    platform::net::SetTrustedCaFileForTests(File("ca.pem"));
  }
  {
    // The list is trusted but an account server's certificate is for
    // another name: the credentials are not sent to it.
    auto service = Service();
    service.domain = ".other.localhost:" + std::to_string(port_);
    Messages messages;
    EditorFields editor;
    const auto before = editor.Snapshot();
    auto wizard = LookUp(editor, "u", "pw-name", service);
    ExpectRefused(*wizard, editor, before, messages,
                  "Unable to process request at this moment, please try again.", "pw-name");
  }
  {
    auto service = Service();
    service.listHost = "localhost:" + std::to_string(brenvoy::test::FreeTcpPort());
    Messages messages;
    EditorFields editor;
    const auto before = editor.Snapshot();
    auto wizard = LookUp(editor, "u", "pw-missing", service);
    ExpectRefused(*wizard, editor, before, messages, "Failed to obtain server address.", "pw-missing");
  }
  EXPECT_TRUE(Queries().empty()) << "no credentials went anywhere";
}

// A slow account server is given up after the time-out; meanwhile the wizard
// cannot be closed.
TEST_F(CloudLookUpTest, ASlowServerIsGivenUpAndTheWizardStaysOpenMeanwhile) {
  Answer("list.txt", "s1");
  Answer("s1.txt", "SLOW");
  Messages messages;
  EditorFields editor;
  const auto before = editor.Snapshot();
  auto service = Service();
  service.totalTimeout = 1000ms;
  TEncoderWizardFrm wizard(&editor);
  wizard.Ref_E = &editor;
  wizard.CloudService = service;
  wizard.show();
  wizard.rbServerCloud->click();
  wizard.Button2->click();
  wizard.edCUsername->setText("u");
  wizard.edCPassword->setText("pw-slow");
  const auto start = std::chrono::steady_clock::now();
  wizard.Button2->click();
  ASSERT_TRUE(ProcessEventsUntil([&] { return !Queries().empty(); }, 5s));
  wizard.Button3->click();
  EXPECT_TRUE(wizard.isVisible());
  ASSERT_EQ(messages.shown.size(), 1u);
  EXPECT_EQ(messages.Last(), "Request in progress.");
  messages.shown.clear();
  ASSERT_TRUE(ProcessEventsUntil([&] { return !wizard.CloudInProgress(); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  ExpectRefused(wizard, editor, before, messages, "Unable to process request at this moment, please try again.",
                "pw-slow");
  // Now it closes.
  wizard.Button3->click();
  EXPECT_FALSE(wizard.isVisible());
}

// The seven pages on a real display, kept as pictures beside the build.
TEST(TEncoderWizardFrmScreens, EveryPageIsDrawn) {
  const QString folder = QCoreApplication::applicationDirPath() + "/../test_output/ui_dialogs";
  QDir().mkpath(folder);
  EditorFields editor;
  editor.ed_server->setText("sc2.example.net:8000,2");
  editor.ed_Password->setText("dj:secret");
  editor.show();
  TEncoderWizardFrm wizard(&editor);
  wizard.Ref_E = &editor;
  wizard.show();
  auto shoot = [&](const char* name) {
    ProcessEventsUntil([] { return false; }, 150ms);
    const QPixmap picture = wizard.grab();
    EXPECT_GE(picture.width(), 391);
    EXPECT_GE(picture.height(), 200);
    EXPECT_TRUE(picture.save(folder + "/wizard_" + name + ".png")) << name;
  };
  shoot("0_kind");
  wizard.Button2->click();
  shoot("1_server");
  wizard.Button1->click();
  wizard.rbBuiltIn->click();
  wizard.Button2->click();
  shoot("2_builtin");
  wizard.Button1->click();
  wizard.rbWindowsMedia->click();
  wizard.Button2->click();
  shoot("3_method");
  wizard.Button2->click();
  shoot("4_push");
  wizard.Button1->click();
  wizard.rbPull->setChecked(true);
  wizard.Button2->click();
  shoot("5_pull");
  wizard.Button1->click();
  wizard.Button1->click();
  wizard.rbServerCloud->click();
  wizard.Button2->click();
  wizard.aiCloud->show();  // as while a look-up runs
  shoot("6_cloud");
  wizard.aiCloud->hide();
  EXPECT_EQ(wizard.PageIndex(), 6);

  // The longer German texts fit too.
  TEncoderWizardFrm german(&editor);
  german.Ref_E = &editor;
  german.LangFilePath = std::string(BRENVOY_SOURCE_DIR) + "/res/Lang/De/pelmor.ini";
  german.show();
  ProcessEventsUntil([] { return false; }, 150ms);
  EXPECT_TRUE(german.grab().save(folder + "/wizard_de_0_kind.png"));
  german.rbWindowsMedia->click();
  german.Button2->click();
  german.Button2->click();
  ProcessEventsUntil([] { return false; }, 150ms);
  EXPECT_TRUE(german.grab().save(folder + "/wizard_de_4_push.png"));
}

}  // namespace
