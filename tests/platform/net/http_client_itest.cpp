#include "platform/net/http_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/tcp_stub.h"
#include "tests/support/temp_env.h"

namespace {

using namespace std::chrono_literals;
using brenvoy::test::StubConnection;
using brenvoy::test::TcpStub;
using platform::net::CharsetOf;
using platform::net::HttpGet;
using platform::net::HttpRequest;
using platform::net::HttpResponse;

std::string Response(const std::string& status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A plain HTTP server on loopback answering by path, as the cases need it.
// Every request's head is kept, for the cases that check what was sent.
class HttpStub {
 public:
  HttpStub() : stub_([this](StubConnection& connection) { Serve(connection); }) {}

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(Port()) + path; }
  std::uint16_t Port() const { return stub_.Port(); }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void Serve(StubConnection& connection) {
    if (!connection.ReadUntil("\r\n\r\n", 5s)) return;
    const std::string head = connection.Received().substr(0, connection.Received().find("\r\n\r\n"));
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(head);
    }
    const auto path_start = head.find(' ') + 1;
    const std::string path = head.substr(path_start, head.find(' ', path_start) - path_start);
    if (path == "/ok") {
      connection.Send(Response("200 OK", "Content-Type: text/plain; charset=ISO-8859-1\r\n", "Caf\xE9"));
    } else if (path == "/echo") {
      connection.Send(Response("200 OK", "Content-Type: text/plain\r\n", head));
    } else if (path == "/redirect") {
      connection.Send(Response("302 Found", "Location: /ok\r\n", "moved"));
    } else if (path == "/redirect-to-ftp") {
      connection.Send(Response("302 Found", "Location: ftp://127.0.0.1:" + std::to_string(Port()) + "/x\r\n", ""));
    } else if (path == "/loop") {
      connection.Send(Response("302 Found", "Location: /loop\r\n", ""));
    } else if (path == "/endless") {
      // An audio stream given by mistake: a body that never ends, sent fast.
      connection.Send("HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n");
      const std::string chunk(8192, 'x');
      while (!connection.Stopping() && connection.Send(chunk)) {
      }
    } else if (path == "/drip") {
      connection.Send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n");
      while (!connection.Stopping() && connection.Send("x")) std::this_thread::sleep_for(100ms);
    } else if (path == "/declared-large") {
      connection.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nxx");
      connection.Idle();
    } else if (path.rfind("/echo-reason", 0) == 0) {
      // A server that repeats what it was asked in its status line.
      connection.Send(Response("401 " + path, "", ""));
    } else if (path == "/hang") {
      connection.Idle();
    } else {
      connection.Send(Response("404 Not Found", "Content-Type: text/html\r\n", "<h1>nothing here</h1>"));
    }
  }

  std::mutex mutex_;
  std::vector<std::string> requests_;
  TcpStub stub_;  // last: its threads end before the rest goes
};

// A failure's text names no part of the address past the host, and no credential.
void ExpectSafeError(const HttpResponse& response, const HttpRequest& request) {
  EXPECT_FALSE(response.ok);
  EXPECT_FALSE(response.error.empty());
  const std::string path = request.url.substr(request.url.find('/', request.url.find("://") + 3));
  for (const std::string& secret : {request.url, path, request.user, request.password, std::string("://")}) {
    if (!secret.empty()) {
      EXPECT_EQ(response.error.find(secret), std::string::npos) << response.error << " / " << secret;
    }
  }
}

class HttpClientOverHttp : public ::testing::Test {
 protected:
  HttpRequest Request(const std::string& path) const {
    HttpRequest request;
    request.url = server_.Url(path);
    return request;
  }

  HttpStub server_;
};

TEST_F(HttpClientOverHttp, ABodyArrivesWithItsContentType) {
  auto request = Request("/ok");
  request.user_agent = "Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; Trident/5.0)";
  const auto response = HttpGet(request);
  EXPECT_TRUE(response.ok) << response.error;
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "Caf\xE9");
  EXPECT_EQ(response.content_type, "text/plain; charset=ISO-8859-1");
  EXPECT_EQ(CharsetOf(response.content_type), "iso-8859-1");
  EXPECT_TRUE(response.error.empty());
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_NE(server_.Requests()[0].find("\r\nUser-Agent: Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; Trident/5.0)"),
            std::string::npos);
}

TEST_F(HttpClientOverHttp, AnErrorStatusFailsWithTheStatusKept) {
  auto request = Request("/missing-secret-path?token=abc");
  const auto response = HttpGet(request);
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.error, "HTTP 404 Not Found");
  ExpectSafeError(response, request);

  // The server's own reason phrase never reaches the text: it may repeat a
  // password sent in a query value.
  request = Request("/echo-reason?pass=p%40ss");
  request.user = "admin";
  request.password = "p@ss";
  const auto echoed = HttpGet(request);
  EXPECT_EQ(echoed.status, 401);
  EXPECT_EQ(echoed.error, "HTTP 401 Unauthorized");
  ExpectSafeError(echoed, request);
}

TEST_F(HttpClientOverHttp, RedirectsAreFollowedOverHttpAndHttpsAlone) {
  const auto followed = HttpGet(Request("/redirect"));
  EXPECT_TRUE(followed.ok) << followed.error;
  EXPECT_EQ(followed.body, "Caf\xE9");
  EXPECT_EQ(server_.Requests().size(), 2u);

  auto not_following = Request("/redirect");
  not_following.follow_redirects = false;
  const auto kept = HttpGet(not_following);
  EXPECT_EQ(kept.status, 302);
  EXPECT_EQ(kept.error, "HTTP 302 Found");
  EXPECT_FALSE(kept.ok);

  for (const char* path : {"/redirect-to-ftp", "/loop"}) {
    const auto request = Request(path);
    const auto response = HttpGet(request);
    ExpectSafeError(response, request);
    EXPECT_LT(server_.Requests().size(), 20u) << path;
  }
}

TEST_F(HttpClientOverHttp, BodiesPastTheCapFailAndEndlessOnesEndInTime) {
  for (const char* path : {"/endless", "/declared-large"}) {
    auto request = Request(path);
    const auto start = std::chrono::steady_clock::now();
    const auto response = HttpGet(request);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << path;
    EXPECT_EQ(response.error, "answer too large (more than 65536 bytes)") << path;
    EXPECT_LE(response.body.size(), 64u * 1024) << path;
    ExpectSafeError(response, request);
  }
  // A body at the cap is whole.
  auto at_cap = Request("/ok");
  at_cap.max_body = 4;
  EXPECT_TRUE(HttpGet(at_cap).ok);
  at_cap.max_body = 3;
  EXPECT_FALSE(HttpGet(at_cap).ok);
}

TEST_F(HttpClientOverHttp, AServerThatHangsOrDripsIsLeftWithinTheTotalTimeOut) {
  for (const char* path : {"/hang", "/drip"}) {
    auto request = Request(path);
    request.total_timeout = 1000ms;
    const auto start = std::chrono::steady_clock::now();
    const auto response = HttpGet(request);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 900ms) << path;
    EXPECT_LT(elapsed, 1500ms) << path;
    ExpectSafeError(response, request);
  }
}

TEST_F(HttpClientOverHttp, AStopEndsAHangingRequestWithinAHundredMilliseconds) {
  std::stop_source stop;
  auto request = Request("/hang");
  request.stop = stop.get_token();
  auto pending = std::async(std::launch::async, [&] { return HttpGet(request); });
  ASSERT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  const auto stopped_at = std::chrono::steady_clock::now();
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 100ms);
  EXPECT_EQ(pending.get().error, "stopped");
}

TEST_F(HttpClientOverHttp, CredentialsGoAsBasicAuthenticationAndNeverIntoTheAddress) {
  auto request = Request("/echo");
  request.user = "admin";
  request.password = "p@ss:w/rd#1";
  auto response = HttpGet(request);
  ASSERT_TRUE(response.ok) << response.error;
  // base64 of "admin:p@ss:w/rd#1"
  EXPECT_NE(response.body.find("\r\nAuthorization: Basic YWRtaW46cEBzczp3L3JkIzE="), std::string::npos)
      << response.body;
  EXPECT_NE(response.body.find("\r\nHost: 127.0.0.1:" + std::to_string(server_.Port())), std::string::npos);
  EXPECT_EQ(response.body.find("GET /echo HTTP/1.1"), 0u);

  // Credentials written into the address are dropped, never sent.
  request.url = "http://intruder:secret@127.0.0.1:" + std::to_string(server_.Port()) + "/echo";
  request.user.clear();
  response = HttpGet(request);
  ASSERT_TRUE(response.ok) << response.error;
  EXPECT_EQ(response.body.find("Authorization"), std::string::npos) << response.body;

  // A failure with credentials names neither them nor the address.
  request.url = server_.Url("/missing");
  request.user = "admin";
  request.password = "p@ss:w/rd#1";
  ExpectSafeError(HttpGet(request), request);
  const std::uint16_t closed_port = brenvoy::test::FreeTcpPort();
  request.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/admin/stats";
  ExpectSafeError(HttpGet(request), request);
}

// An HTTPS server (Python's, behind a certificate of a CA made for the test)
// for "localhost" alone.
class HttpClientOverHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = brenvoy::test::MakeTempDir("tls");
    MakeCa("ca");
    MakeCa("other-ca");
    Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         File("server.key"), "-out", File("server.csr"), "-subj", "/CN=localhost"});
    std::ofstream(File("server.ext")) << "subjectAltName=DNS:localhost\n";
    Run({"openssl", "x509", "-req", "-in", File("server.csr"), "-CA", File("ca.pem"), "-CAkey", File("ca.key"),
         "-CAcreateserial", "-days", "2", "-extfile", File("server.ext"), "-out", File("server.pem")});
    std::ofstream(File("server.py")) << kServerScript;
    port_ = brenvoy::test::FreeTcpPort();
    server_ = brenvoy::test::ChildProcess(
        {"python3", File("server.py"), std::to_string(port_), File("server.pem"), File("server.key")}, {},
        File("server.log"));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int fd = -1;
    while ((fd = brenvoy::test::ConnectLoopback(port_)) < 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_GE(fd, 0) << "the HTTPS server did not start";
    close(fd);
  }

  void TearDown() override { platform::net::SetTrustedCaFileForTests(""); }

  std::string File(const std::string& name) const { return (dir_ / name).string(); }
  std::string Url(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }

  void Run(const std::vector<std::string>& argv) {
    int status = -1;
    brenvoy::test::RunAndCapture(argv, {}, &status);
    ASSERT_EQ(status, 0) << argv[0] << " " << argv[1];
  }

  void MakeCa(const std::string& name) {
    Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         File(name + ".key"), "-out", File(name + ".pem"), "-days", "2", "-subj", "/CN=Brenvoy test " + name,
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  }

  static constexpr const char* kServerScript = R"(import http.server, ssl, sys
port, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith('/redirect?'):
            self.send_response(302)
            self.send_header('Location', self.path[len('/redirect?'):])
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        body = b'secure'
        self.send_response(200)
        self.send_header('Content-Type', 'text/plain; charset=utf-8')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', port), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
)";

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  brenvoy::test::ChildProcess server_;
};

TEST_F(HttpClientOverHttps, TheServerIsTrustedOnlyThroughItsCaAndForItsOwnName) {
  platform::net::SetTrustedCaFileForTests(File("ca.pem"));
  HttpRequest request;
  request.url = Url("localhost", "/ok");
  const auto trusted = HttpGet(request);
  EXPECT_TRUE(trusted.ok) << trusted.error;
  EXPECT_EQ(trusted.body, "secure");
  EXPECT_EQ(CharsetOf(trusted.content_type), "utf-8");

  // The certificate names "localhost", not the address.
  request.url = Url("127.0.0.1", "/wrong-name-path");
  ExpectSafeError(HttpGet(request), request);

  // Signed by a CA that is not trusted: another test CA, or the system's roots.
  request.url = Url("localhost", "/unknown-ca-path");
  platform::net::SetTrustedCaFileForTests(File("other-ca.pem"));
  const auto other_ca = HttpGet(request);
  ExpectSafeError(other_ca, request);
  EXPECT_EQ(other_ca.status, 0);
  platform::net::SetTrustedCaFileForTests("");
  ExpectSafeError(HttpGet(request), request);
}

TEST_F(HttpClientOverHttps, ARedirectFromHttpsToHttpIsFollowed) {
  platform::net::SetTrustedCaFileForTests(File("ca.pem"));
  HttpStub plain;
  HttpRequest request;
  request.url = Url("localhost", "/redirect?" + plain.Url("/ok"));
  const auto response = HttpGet(request);
  EXPECT_TRUE(response.ok) << response.error;
  EXPECT_EQ(response.body, "Caf\xE9");
}

}  // namespace
