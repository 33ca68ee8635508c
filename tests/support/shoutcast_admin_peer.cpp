/*
 * Plays the HTTP side of the statistics page on a loopback port, one request per connection. The
 * stub runs Serve on a worker thread for each client: it reads the request head, splits target and
 * query, records the request, runs the test's hook, then sends what Answer picks or stays idle.
 * The test's own thread changes counts, raw answer, silence and hook while workers read them, so
 * these and the recorded requests are guarded by mutex_, while the count of closed connections is
 * atomic.
 */
#include "tests/support/shoutcast_admin_peer.h"

#include <algorithm>
#include <cctype>
#include <thread>

namespace brenvoy::test {
namespace {

using namespace std::chrono_literals;

// Folds only ASCII A to Z, so the result does not depend on the locale and other bytes pass
// unchanged.
std::string Lower(std::string text) {
  for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return text;
}

// The length is that of the body in bytes: the "not found" page is 6 + 9 + 7 characters, so it
// goes out with a Content-Length of 22.
std::string Response(const std::string& status, const std::string& type, const std::string& body) {
  return "HTTP/1.0 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// What a DNAS writes for mode=viewxml: the counts first, then the station,
// the stream and its listeners.
std::string StatisticsXml(int current, int peak) {
  // Only the two counts vary, and `current` also fills the unique listeners. Genre and title carry
  // XML entities, so a client has to unescape them to get "Jazz & Blues". The one listener entry
  // is fixed and does not follow the count.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n"
         "<SHOUTCASTSERVER>\n"
         "  <CURRENTLISTENERS>" + std::to_string(current) + "</CURRENTLISTENERS>\n"
         "  <PEAKLISTENERS>" + std::to_string(peak) + "</PEAKLISTENERS>\n"
         "  <MAXLISTENERS>100</MAXLISTENERS>\n"
         "  <UNIQUELISTENERS>" + std::to_string(current) + "</UNIQUELISTENERS>\n"
         "  <AVERAGETIME>61</AVERAGETIME>\n"
         "  <SERVERGENRE>Jazz &amp; Blues</SERVERGENRE>\n"
         "  <SERVERTITLE>Peer &lt;Radio&gt;</SERVERTITLE>\n"
         "  <SONGTITLE>Artist - Title</SONGTITLE>\n"
         "  <STREAMSTATUS>1</STREAMSTATUS>\n"
         "  <BITRATE>128</BITRATE>\n"
         "  <CONTENT>audio/mpeg</CONTENT>\n"
         "  <VERSION>2.6.0.753 (posix(linux x64))</VERSION>\n"
         "  <LISTENERS><LISTENER><HOSTNAME>127.0.0.1</HOSTNAME><USERAGENT>ffmpeg</USERAGENT>"
         "<CONNECTTIME>12</CONNECTTIME><UID>1</UID></LISTENER></LISTENERS>\n"
         "</SHOUTCASTSERVER>\n";
}

}  // namespace

std::string ShoutcastAdminPeer::Request::Header(const std::string& name) const {
  // The colon is part of the comparison, so asking for "Host" does not match a longer name that
  // begins with it.
  const std::string wanted = Lower(name) + ":";
  // Starting at the first line end skips the request line, which is not a header.
  std::size_t start = head.find("\r\n");
  while (start != std::string::npos && start + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", start + 2);
    const std::string line = head.substr(start + 2, end == std::string::npos ? std::string::npos : end - start - 2);
    if (Lower(line.substr(0, wanted.size())) == wanted) {
      std::size_t value = wanted.size();
      while (value < line.size() && line[value] == ' ') ++value;
      return line.substr(value);
    }
    start = end;
  }
  return {};
}

ShoutcastAdminPeer::ShoutcastAdminPeer(std::string password) : password_(std::move(password)) {
  // Stream 1 has to be in place before the stub starts, as a request can arrive as soon as the
  // stub listens.
  streams_["1"] = {0, 0};
  stub_ = std::make_unique<TcpStub>([this](StubConnection& connection) { Serve(connection); });
}

// Blocks until the workers have returned. Waiting reads and Idle notice the stop by themselves,
// but a hook that never returns would hang the test here.
ShoutcastAdminPeer::~ShoutcastAdminPeer() { stub_.reset(); }

std::string ShoutcastAdminPeer::Address() const { return "127.0.0.1:" + std::to_string(Port()); }

void ShoutcastAdminPeer::SetStream(const std::string& sid, int current, int peak) {
  std::lock_guard lock(mutex_);
  streams_[sid] = {current, peak};
}

void ShoutcastAdminPeer::SetRawAnswer(std::optional<std::string> answer) {
  std::lock_guard lock(mutex_);
  // nullopt goes back to the built answers; an empty string is still an answer, which sends no
  // bytes and closes.
  raw_answer_ = std::move(answer);
}

void ShoutcastAdminPeer::SetSilent(bool silent) {
  std::lock_guard lock(mutex_);
  silent_ = silent;
}

void ShoutcastAdminPeer::OnRequest(std::function<void(const Request&)> action) {
  std::lock_guard lock(mutex_);
  on_request_ = std::move(action);
}

std::vector<ShoutcastAdminPeer::Request> ShoutcastAdminPeer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool ShoutcastAdminPeer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each round copies the list under the lock and sleeps without it, so workers can record
  // meanwhile. The count is checked before the deadline: requests already there succeed even with
  // a zero timeout.
  while (Requests().size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string ShoutcastAdminPeer::PercentDecode(const std::string& text) {
  std::string out;
  // A percent sign without two hex digits after it stays as it is: "a%20b+c%" becomes "a b c%".
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void ShoutcastAdminPeer::Serve(StubConnection& connection) {
  // A client that sends no full head within 5 s, or leaves early, counts as closed but is not
  // recorded.
  if (!connection.ReadUntil("\r\n\r\n", 5s)) {
    ++closed_;
    return;
  }
  Request request;
  request.head = connection.Received().substr(0, connection.Received().find("\r\n\r\n") + 2);
  const std::string line = request.head.substr(0, request.head.find("\r\n"));
  const std::size_t space = line.find(' ');
  // Takes what lies between the first and the last space: in "GET /admin.cgi?sid=1 HTTP/1.0" these
  // are at 3 and 20, which gives the 16 characters of "/admin.cgi?sid=1".
  request.target = line.substr(space + 1, line.rfind(' ') - space - 1);
  const std::size_t question = request.target.find('?');
  if (question != std::string::npos) {
    const std::string query = request.target.substr(question + 1);
    std::size_t start = 0;
    // For "a=1&b=2" the pairs end at 3 and 7, and start then becomes 8, past the size of 7, which
    // ends the loop. Pairs without "=" are dropped, and a repeated name keeps its last value.
    while (start <= query.size()) {
      const std::size_t end = std::min(query.find('&', start), query.size());
      const std::string pair = query.substr(start, end - start);
      const std::size_t equals = pair.find('=');
      if (equals != std::string::npos) request.query[pair.substr(0, equals)] = PercentDecode(pair.substr(equals + 1));
      start = end + 1;
    }
  }
  std::function<void(const Request&)> action;
  bool silent = false;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    action = on_request_;
    silent = silent_;
  }
  // Runs without the lock, so the hook may call the setters, which take it. SetStream and
  // SetRawAnswer called here still shape this answer, since Answer reads them afterwards;
  // SetSilent counts from the next request, as the flag was copied above.
  if (action) action(request);
  if (silent) {
    connection.Idle();
  } else {
    connection.Send(Answer(request));
  }
  connection.Close();
  // Counted after the close, so a test that sees the new count knows this side has let go of the
  // socket.
  ++closed_;
}

std::string ShoutcastAdminPeer::Answer(const Request& request) {
  std::lock_guard lock(mutex_);
  // The order of the checks decides which error wins: a raw answer beats them all, then come
  // agent, page, password and stream. A wrong password with an unknown stream id thus gets 401,
  // not 404.
  if (raw_answer_) return *raw_answer_;
  if (request.Header("User-Agent").find("Mozilla") == std::string::npos) {
    return Response("403 Forbidden", "text/html", "<html>browsers only</html>");
  }
  const std::string path = request.target.substr(0, request.target.find('?'));
  const auto mode = request.query.find("mode");
  if (path != "/admin.cgi" || mode == request.query.end() || mode->second != "viewxml") {
    return Response("404 Not Found", "text/html", "<html>not found</html>");
  }
  const auto pass = request.query.find("pass");
  if (pass == request.query.end() || pass->second != password_) {
    return Response("401 Unauthorized", "text/html", "<html>Unauthorized</html>");
  }
  const auto sid = request.query.find("sid");
  // A request without a sid means stream 1. Ids are compared as text, so "01" is not "1".
  const auto stream = streams_.find(sid == request.query.end() ? "1" : sid->second);
  if (stream == streams_.end()) return Response("404 Not Found", "text/html", "<html>no such stream</html>");
  return Response("200 OK", "text/xml", StatisticsXml(stream->second.first, stream->second.second));
}

}  // namespace brenvoy::test
