/*
 * Runs a real icecast2 for the length of a test: Start writes a configuration into a temporary
 * folder, launches the program on it and polls the loopback port until a connection succeeds. The
 * configuration is built from the object's settings at that moment, so the setters have to come
 * before Start. Folder and port are chosen at the first Start and kept through Stop, so a later
 * Start comes back at the same address. HttpGetLoopback stands on its own as a small blocking
 * client, and AdminGet calls it with the admin credentials.
 */
#include "tests/support/icecast_server.h"

#include <QByteArray>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/tcp_stub.h"

namespace brenvoy::test {
namespace {

// Only the TCP connection is tested; nothing is sent, and the descriptor is closed at once.
bool CanConnect(std::uint16_t port) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace

IcecastServer::IcecastServer() = default;
IcecastServer::~IcecastServer() {
  // The server has to end first, as it keeps its log in the folder removed next.
  Stop();
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

bool IcecastServer::Start() {
  if (dir_.empty()) {
    // Not below the test root: icecast2 drops to its own user and must reach its log folder.
    std::string pattern = (std::filesystem::temp_directory_path() / "brenvoy-icecast-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` holds the real folder name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
      error_ = "mkdtemp failed";
      return false;
    }
    dir_ = pattern;
    // mkdtemp makes the folder accessible to its owner only; when the server changes user, it
    // could not open its logs there.
    std::filesystem::permissions(dir_, std::filesystem::perms::all);
  }
  if (port_ == 0) port_ = FreeTcpPort(true);
  // Only root can switch to another user, so the changeowner element is written for root alone.
  const bool root = geteuid() == 0;
  std::ofstream config(dir_ / "icecast.xml");
  config << "<icecast>\n"
            "  <location>test</location><admin>test@localhost</admin>\n"
            "  <limits><clients>100</clients><sources>20</sources><queue-size>524288</queue-size>\n"
            "    <client-timeout>30</client-timeout><header-timeout>15</header-timeout>\n"
            "    <source-timeout>"
         << source_timeout_ << "</source-timeout><burst-on-connect>1</burst-on-connect>\n"
            "    <burst-size>65535</burst-size></limits>\n"
            "  <authentication><source-password>"
         << kSourcePassword << "</source-password><relay-password>" << kSourcePassword
         << "</relay-password>\n    <admin-user>" << kAdminUser << "</admin-user><admin-password>" << kAdminPassword
         << "</admin-password></authentication>\n"
            "  <hostname>127.0.0.1</hostname>\n"
            "  <listen-socket><port>"
         << port_ << "</port><bind-address>127.0.0.1</bind-address><shoutcast-mount>" << kShoutcastMount
         << "</shoutcast-mount></listen-socket>\n"
            "  <fileserve>1</fileserve>\n"
            "  <paths><basedir>/usr/share/icecast2</basedir><logdir>"
         << dir_.string() << "</logdir>\n    <webroot>/usr/share/icecast2/web</webroot>"
         << "<adminroot>/usr/share/icecast2/admin</adminroot></paths>\n"
            "  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>3</loglevel>"
            "</logging>\n"
            "  <security><chroot>0</chroot>"
         << (root ? "<changeowner><user>icecast2</user><group>icecast</group></changeowner>" : "")
         << "</security>\n";
  for (const auto& [mount, charset] : mount_charsets_) {
    config << "  <mount><mount-name>" << mount << "</mount-name><charset>" << charset << "</charset></mount>\n";
  }
  config << "</icecast>\n";
  // Flushes the file before the child reads it; the stream itself lives to the end of this
  // function and could still hold part of the text.
  config.close();
  process_ = std::make_unique<QProcess>();
  process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process_->setStandardOutputFile(QProcess::nullDevice());
  process_->start("icecast2", {"-c", QString::fromStdString((dir_ / "icecast.xml").string())});
  // This only says that the program was launched. Whether it listens is found out by the loop
  // below.
  if (!process_->waitForStarted(5000)) {
    error_ = "icecast2 did not start";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (process_->state() != QProcess::Running) {
      error_ = "icecast2 ended: " + ErrorLog();
      return false;
    }
    if (CanConnect(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = "icecast2 did not answer on its port";
  return false;
}

// Asks with terminate, waits up to 5 s, then kills. Does nothing without a process, so the
// destructor may call it after an explicit Stop. The folder stays, which keeps ErrorLog readable
// afterwards.
void IcecastServer::Stop() {
  if (!process_) return;
  if (process_->state() != QProcess::NotRunning) {
    process_->terminate();
    if (!process_->waitForFinished(5000)) {
      process_->kill();
      process_->waitForFinished(2000);
    }
  }
  process_.reset();
}

bool IcecastServer::Running() const { return process_ && process_->state() == QProcess::Running; }

// Gives an empty string when the log does not exist.
std::string IcecastServer::ErrorLog() const {
  std::ifstream in(dir_ / "error.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int IcecastServer::AdminGet(const std::string& target, std::string& body) const {
  return HttpGetLoopback(port_, target, std::string(kAdminUser) + ":" + kAdminPassword, body);
}

std::string IcecastServer::Url(const std::string& mount) const {
  return "http://127.0.0.1:" + std::to_string(port_) + mount;
}

// Returns the status code, or 0 with an empty body when the connection fails or the reply has no
// complete HTTP head. The reply is taken to end when the server closes, after 5 s of silence, or
// on a read error; the 5 s start again with each read.
int HttpGetLoopback(std::uint16_t port, const std::string& target, const std::string& credentials, std::string& body,
                    const std::string& extra_headers) {
  body.clear();
  const int fd = ConnectLoopback(port);
  if (fd < 0) return 0;
  std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: brenvoy-test\r\n";
  if (!credentials.empty()) {
    // Basic credentials are the Base64 of "user:pass": "a:b" is sent as "YTpi".
    request += "Authorization: Basic " + QByteArray::fromStdString(credentials).toBase64().toStdString() + "\r\n";
  }
  // Each extra header must bring its own line end, because only the blank line that closes the
  // head is added here.
  request += extra_headers + "\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test.
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string all;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    char buffer[8192];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    all.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  const auto end = all.find("\r\n\r\n");
  if (all.compare(0, 5, "HTTP/") != 0 || end == std::string::npos) return 0;
  body = all.substr(end + 4);
  // In "HTTP/1.0 200 OK" the first space is at 8, so the three characters from 9 give 200.
  return std::stoi(all.substr(all.find(' ') + 1, 3));
}

}  // namespace brenvoy::test
