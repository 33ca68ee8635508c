// The title reader's URL source against local HTTP and HTTPS servers: what it
// sends, how it decodes, what gives an empty title, and the bounds that keep
// a bad server from holding the reader or the program's end.
#include "core/title/jiv_metadata.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/http_client.h"
#include "tests/core/title/title_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/tcp_stub.h"
#include "tests/support/temp_env.h"

namespace {

using namespace std::chrono_literals;
using brenvoy::test::HangGuard;
using brenvoy::test::ReaderStopper;
using brenvoy::test::StubConnection;
using brenvoy::test::TcpStub;
using brenvoy::test::TitleReaderTest;

// The headers argument must be empty or whole lines that each end in \r\n, because Content-Length
// is appended straight after it. The length comes from the body, so "two" gives Content-Length: 3.
std::string Response(const std::string& status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A plain HTTP server on loopback that runs the handler registered for the
// requested path (404 for any other) and keeps every request's head.
class TitleServer {
 public:
  using Handler = std::function<void(StubConnection&)>;

  explicit TitleServer(std::map<std::string, Handler> handlers)
      : handlers_(std::move(handlers)), stub_([this](StubConnection& connection) { Serve(connection); }) {}

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(stub_.Port()) + path; }
  // Returns a copy made under the lock, so a test can poll or loop over it while connection
  // threads still append.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Runs on the stub's threads. The head is recorded before the handler is looked up, so a test
  // sees a request in Requests() even when its handler never answers.
  void Serve(StubConnection& connection) {
    if (!connection.ReadUntil("\r\n\r\n", 5s)) return;
    // The cut falls before the blank line, so the last header line is stored without its \r\n.
    const std::string head = connection.Received().substr(0, connection.Received().find("\r\n\r\n"));
    {
      // The lock is released before the handler runs. A handler may block for seconds, and
      // Requests() would otherwise wait for it.
      std::lock_guard lock(mutex_);
      requests_.push_back(head);
    }
    const std::size_t pathStart = head.find(' ') + 1;
    // The path is what stands between the first two spaces: in "GET /utf8 HTTP/1.1" pathStart is 4
    // and the next space is at 9, which leaves the five characters "/utf8".
    const std::string path = head.substr(pathStart, head.find(' ', pathStart) - pathStart);
    const auto handler = handlers_.find(path);
    if (handler == handlers_.end()) {
      connection.Send(Response("404 Not Found", "Content-Type: text/html\r\n", "<h1>Not found</h1>"));
      return;
    }
    handler->second(connection);
  }

  // Const after construction, which is why Serve reads it without the mutex; only requests_ needs
  // the lock.
  const std::map<std::string, Handler> handlers_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  TcpStub stub_;  // last: its threads use the members above
};

// The bytes go out exactly as given, so an answer need not be valid HTTP. The handler keeps its
// own copy and can serve the path any number of times.
TitleServer::Handler Answer(std::string response) {
  return [response = std::move(response)](StubConnection& connection) { connection.Send(response); };
}

// Headers, then body bytes until the reader gives up or the test ends.
TitleServer::Handler Endless(std::chrono::milliseconds pause, std::size_t piece) {
  // The head carries no Content-Length, so the client cannot tell from it how large the body is
  // and finds out only by reading.
  return [pause, piece](StubConnection& connection) {
    if (!connection.Send("HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n")) return;
    const std::string bytes(piece, 'x');
    while (!connection.Stopping() && connection.Send(bytes)) std::this_thread::sleep_for(pause);
  };
}

// Takes the request and never answers.
void Silent(StubConnection& connection) { connection.Idle(); }

class UrlTitleTest : public TitleReaderTest {
 protected:
  // The settings stay in ini() after the call; each call overwrites those of the one before.
  std::string ReadUrl(const std::string& url) {
    ini().MetaType = msURL;
    ini().MetaURL = url;
    return ReadOnce();
  }
};

TEST_F(UrlTitleTest, BodyDecodedByItsCharsetAndErrorsGiveEmptyTitles) {
  // The expected titles are UTF-8, where the last letter is the two bytes C3 A9. In ISO-8859-1 the
  // same letter is the single byte E9.
  const std::string cafe = "Caf\xC3\xA9";
  // 100 KiB must give an empty title, not a cut one, while the /cap body of exactly 64 KiB must
  // come through whole.
  std::string big(100 * 1024, 'x');
  // Neither /plain-ansi nor /plain-utf8 names a charset, yet both must give the same title: a lone
  // E9 is not valid UTF-8, while C3 A9 is. /moved redirects with a relative Location and must end
  // with the title of /utf8.
  TitleServer server({
      {"/utf8", Answer(Response("200 OK", "Content-Type: text/plain; charset=utf-8\r\n", cafe + " - Song"))},
      {"/latin1", Answer(Response("200 OK", "Content-Type: text/plain; charset=ISO-8859-1\r\n", "Caf\xE9"))},
      {"/plain-ansi", Answer(Response("200 OK", "Content-Type: text/plain\r\n", "Caf\xE9"))},
      {"/plain-utf8", Answer(Response("200 OK", "", cafe))},
      {"/untrimmed", Answer(Response("200 OK", "Content-Type: text/plain\r\n", " Title\r\n"))},
      {"/moved", Answer(Response("302 Found", "Location: /utf8\r\n", ""))},
      {"/error", Answer(Response("500 Internal Server Error", "Content-Type: text/plain\r\n", "Server error"))},
      {"/garbage", Answer("NOT HTTP AT ALL\r\n\r\nsome bytes")},
      {"/closed", [](StubConnection& connection) { connection.Close(); }},
      {"/cap", Answer(Response("200 OK", "Content-Type: text/plain\r\n", std::string(64 * 1024, 'a')))},
      {"/big", Answer(Response("200 OK", "Content-Type: text/plain\r\n", big))},
  });
  struct Case {
    const char* path;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"/utf8", cafe + " - Song"},
      {"/latin1", cafe},
      {"/plain-ansi", cafe},
      {"/plain-utf8", cafe},
      {"/untrimmed", " Title\r\n"},
      {"/moved", cafe + " - Song"},
      {"/missing", ""},  // 404 with an error page
      {"/error", ""},
      {"/garbage", ""},
      {"/closed", ""},
      {"/cap", std::string(64 * 1024, 'a')},
      {"/big", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ReadUrl(server.Url(c.path)), c.title);
  }
  // These three never reach the server: no URL, text that is no URL, and a port picked as free,
  // where nothing should be listening.
  EXPECT_EQ(ReadUrl(""), "");
  EXPECT_EQ(ReadUrl("not a url"), "");
  EXPECT_EQ(ReadUrl("http://127.0.0.1:" + std::to_string(brenvoy::test::FreeTcpPort()) + "/"), "");
}

TEST_F(UrlTitleTest, RequestCarriesTheBrowserUserAgentAndNoCookie) {
  TitleServer server({
      {"/set", Answer(Response("200 OK", "Set-Cookie: session=1\r\n", "one"))},
      {"/next", Answer(Response("200 OK", "", "two"))},
  });
  // One reader does both reads, in this order, so a cookie kept from /set would have its chance to
  // appear in the request for /next.
  TMetadataReaderThrd reader;
  ini().MetaType = msURL;
  ini().MetaURL = server.Url("/set");
  reader.CopySettings();
  reader.DoReadTitle();
  ini().MetaURL = server.Url("/next");
  // The settings are copied again after MetaURL changes; the title "two" shows that the second
  // read used the new address.
  reader.CopySettings();
  reader.DoReadTitle();
  EXPECT_EQ(reader.Title(), "two");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const std::string& head : requests) {
    EXPECT_TRUE(head.starts_with("GET /")) << head;
    // The pattern includes the \r\n on both sides, so it matches the whole header line and not a
    // longer value that merely contains this text.
    EXPECT_NE(head.find("\r\nUser-Agent: Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; Trident/5.0)\r\n"),
              std::string::npos)
        << head;
    EXPECT_EQ(head.find("Cookie:"), std::string::npos) << head;
  }
}

// An audio stream given by mistake, or a page too large for a title: the
// body cap ends a fast one, the whole-request bound a slow one.
TEST_F(UrlTitleTest, EndlessBodyGivesEmptyTitleWithinTheBound) {
  HangGuard guard(60s);
  TitleServer server({
      {"/fast", Endless(1ms, 8192)},
      {"/trickle", Endless(200ms, 16)},
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadUrl(server.Url("/fast")), "");
  // Eight pieces of 8192 bytes already make 64 KiB, so the size cap should act within a fraction
  // of a second. The limit of 2 s lies well below the time the slow case takes, so waiting out the
  // time bound would fail here.
  EXPECT_LT(SecondsSince(start), 2.0);

  start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadUrl(server.Url("/trickle")), "");
  const double seconds = SecondsSince(start);
  // 16 bytes every 200 ms is about 80 bytes a second, some 400 bytes in 5 s and far from the size
  // cap. Data also keeps arriving, so only a bound on the whole request can end this read.
  EXPECT_GT(seconds, 3.5);
  EXPECT_LT(seconds, 5.0);
}

TEST_F(UrlTitleTest, SilentServerGivesEmptyTitleWithinTheBound) {
  HangGuard guard(60s);
  TitleServer server({{"/silent", Silent}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadUrl(server.Url("/silent")), "");
  const double seconds = SecondsSince(start);
  // The lower limit shows that the reader really waited for an answer and did not fail at once for
  // some other reason.
  EXPECT_GT(seconds, 1.5);
  EXPECT_LT(seconds, 5.0);
}

// The program's end must not wait for a server that never answers.
TEST_F(UrlTitleTest, StopReturnsPromptlyWhileTheRequestHangs) {
  HangGuard guard(60s);
  TitleServer server({{"/silent", Silent}});
  // Declared after the server and so destroyed before it, also when a failed ASSERT leaves the
  // test early.
  ReaderStopper stopper;
  ini().MetaType = msURL;
  ini().MetaURL = server.Url("/silent");
  StartMetadataReader();
  // The recorded head proves that the request has reached the server, so the stop below meets a
  // reader that is waiting for the reply.
  ASSERT_TRUE(ServeUntil([&] { return !server.Requests().empty(); }));
  // The predicate is never true, so this serves for the full 200 ms.
  ServeUntil([] { return false; }, 200ms);  // well inside the request
  const auto start = std::chrono::steady_clock::now();
  StopMetadataReader();
  // The silent server test expects such a request to last more than 1.5 s. After 200 ms over a
  // second is left, so a stop that waited it out would miss this limit.
  EXPECT_LT(SecondsSince(start), 0.5);
  EXPECT_EQ(MetadataReader, nullptr);
}

// After a title notice the main thread only wakes the reader: it goes on at
// once while the server takes its time, and the callback brings the answer.
TEST_F(UrlTitleTest, ReadTitleNowLeavesTheRequestToTheThread) {
  HangGuard guard(60s);
  // Atomic because the handler counts on the stub's threads, and declared before the server
  // because the handler holds a reference to it.
  std::atomic<int> answer{0};
  TitleServer server({{"/slow", [&](StubConnection& connection) {
                         std::this_thread::sleep_for(700ms);
                         connection.Send(Response("200 OK", "", "answer " + std::to_string(++answer)));
                       }}});
  // A plain int, so the callback must run on the test's own thread, while ServeUntil is serving.
  int callbacks = 0;
  ReaderStopper stopper;
  ini().MetaType = msURL;
  ini().MetaURL = server.Url("/slow");
  StartMetadataReader();
  TMetadataReaderThrd& reader = *MetadataReader;
  // Waits until the first request is over, so "answer 2" can only come from a later one.
  ASSERT_TRUE(ServeUntil([&] { return reader.Title() == "answer 1"; }));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(reader.ReadTitleNow([&] { ++callbacks; }));
  // The handler sleeps 700 ms before it answers, so a call that waited for the server could not
  // return within 50 ms.
  EXPECT_LT(SecondsSince(start), 0.05);
  ASSERT_TRUE(ServeUntil([&] { return callbacks == 1; }, 5000ms));
  EXPECT_EQ(reader.Title(), "answer 2");
}

// An HTTPS title server behind a certificate of a CA made for the test.
class HttpsTitleTest : public UrlTitleTest {
 protected:
  void SetUp() override {
    UrlTitleTest::SetUp();
    // A self-signed certificate marked as a CA, used to sign the server's own below. -nodes leaves
    // the keys unencrypted, so neither openssl nor the Python server asks for a passphrase.
    Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         File("ca.key"), "-out", File("ca.pem"), "-days", "2", "-subj", "/CN=Brenvoy title test CA", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         File("server.key"), "-out", File("server.csr"), "-subj", "/CN=localhost"});
    // The certificate is valid for the name localhost only, which the name check in the test
    // relies on. The temporary stream closes at the end of the statement, so the file is complete
    // before openssl reads it.
    std::ofstream(File("server.ext")) << "subjectAltName=DNS:localhost\n";
    Run({"openssl", "x509", "-req", "-in", File("server.csr"), "-CA", File("ca.pem"), "-CAkey", File("ca.key"),
         "-CAcreateserial", "-days", "2", "-extfile", File("server.ext"), "-out", File("server.pem")});
    std::ofstream(File("server.py")) << kServerScript;
    port_ = brenvoy::test::FreeTcpPort();
    server_ = brenvoy::test::ChildProcess(
        {"python3", File("server.py"), std::to_string(port_), File("server.pem"), File("server.key")}, {},
        File("server.log"));
    // The child needs time to start Python and bind the port, so connections are tried every 50 ms
    // for up to 10 s. The one that succeeds is only a probe and is closed at once.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int fd = -1;
    while ((fd = brenvoy::test::ConnectLoopback(port_)) < 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_GE(fd, 0) << "the HTTPS server did not start";
    close(fd);
  }
  void TearDown() override {
    // The trusted CA set by a test would outlast it, so it is reset here even when the test
    // stopped halfway.
    platform::net::SetTrustedCaFileForTests("");
    UrlTitleTest::TearDown();
  }

  std::string File(const std::string& name) const { return (folder_ / name).string(); }
  std::string Url(const std::string& path) const { return "https://localhost:" + std::to_string(port_) + path; }

  // Returns void because ASSERT_EQ needs that. The failure message prints the first two arguments,
  // so argv must hold at least two.
  static void Run(const std::vector<std::string>& argv) {
    int status = -1;
    brenvoy::test::RunAndCapture(argv, {}, &status);
    ASSERT_EQ(status, 0) << argv[0] << " " << argv[1];
  }

  // The title is sent as UTF-16LE without a byte order mark, so the charset in the header is what
  // names the encoding. Its 11 characters make 22 bytes, and Content-Length counts the encoded
  // bytes.
  static constexpr const char* kServerScript = R"(import http.server, ssl, sys
port, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path != '/title':
            self.send_error(404)
            return
        body = 'Secure caf\u00e9'.encode('utf-16-le')
        self.send_response(200)
        self.send_header('Content-Type', 'text/plain; charset=UTF-16LE')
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

  std::uint16_t port_ = 0;
  brenvoy::test::ChildProcess server_;
};

TEST_F(HttpsTitleTest, TrustedServerGivesItsTitleAnUntrustedOneNone) {
  platform::net::SetTrustedCaFileForTests(File("ca.pem"));
  EXPECT_EQ(ReadUrl(Url("/title")), "Secure caf\xC3\xA9");
  EXPECT_EQ(ReadUrl(Url("/missing")), "");
  // Same server, certificate and CA as the read that succeeded; only the host name differs, so the
  // empty title comes from the name check.
  EXPECT_EQ(ReadUrl("https://127.0.0.1:" + std::to_string(port_) + "/title"), "") << "the name must match";
  platform::net::SetTrustedCaFileForTests("");
  // Repeats the URL that gave a title above, so trust from the earlier connection must not carry
  // over once the CA is reset.
  EXPECT_EQ(ReadUrl(Url("/title")), "") << "the test CA is no system root";
}

}  // namespace
