/*
 * Plays the server side of a Shoutcast v1 exchange with one accept thread and one worker thread
 * per connection. The listening socket a client came in on decides the worker's role: ServeSource
 * for the second, ServeAdmin for the first. Workers record what they saw under mutex_ and signal
 * changed_, and the getters return copies under the same lock, so a test can look while
 * connections run. The stop flag and the drop counter are atomics that waiting workers look at
 * every 50 ms or sooner.
 */
#include "tests/support/shoutcast1_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "tests/support/tcp_stub.h"

namespace brenvoy::test {
namespace {

using Clock = std::chrono::steady_clock;

// Reads from `fd` into `buffer` until `marker` arrived; false when the peer
// closed, the time ran out or the server stops.
bool ReadUntil(int fd, std::string& buffer, const std::string& marker, const std::atomic<bool>& stopping,
               std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (buffer.find(marker) == std::string::npos) {
    if (stopping || Clock::now() >= deadline || buffer.size() > 65536) return false;
    // Short waits let the stop flag and the deadline be seen while the peer is silent. Bytes that
    // arrive behind the marker stay in the buffer for the caller.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char chunk[4096];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

void SendText(int fd, const std::string& text) { send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// The name must be given in lower case, since only the header's key is folded. The search starts
// behind the first line break, which skips the request line; a missing header gives an empty
// string.
std::string HeaderValue(const std::string& head, const std::string& name) {
  std::size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    const auto colon = head.find(':', pos);
    const auto end = head.find("\r\n", pos);
    // A colon beyond the line's end belongs to a later header, so this line has none.
    if (colon == std::string::npos || colon > end) continue;
    std::string key = head.substr(pos, colon - pos);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == name) {
      std::size_t start = colon + 1;
      while (start < end && head[start] == ' ') ++start;
      return head.substr(start, end - start);
    }
  }
  return {};
}

}  // namespace

std::string Shoutcast1Peer::PercentDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be there: "%41" becomes "A", while a cut-off "%4" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::strtoul(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else if (text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

Shoutcast1Peer::Shoutcast1Peer(Options options) : options_(std::move(options)) {
  // Two neighbouring ports are needed. When port_ + 1 is taken, the base socket is closed and
  // another base is tried, up to 20 times.
  for (int attempt = 0; attempt < 20 && source_fd_ < 0; ++attempt) {
    port_ = FreeTcpPort(true);
    base_fd_ = ListenLoopback(port_);
    source_fd_ = base_fd_ < 0 ? -1 : ListenLoopback(static_cast<std::uint16_t>(port_ + 1));
    if (source_fd_ < 0 && base_fd_ >= 0) {
      close(base_fd_);
      base_fd_ = -1;
    }
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

Shoutcast1Peer::~Shoutcast1Peer() {
  // The acceptor is joined first, so no worker can be added after the swap. The workers are joined
  // without the lock, because they take mutex_ themselves and would otherwise never finish.
  stopping_ = true;
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  if (base_fd_ >= 0) close(base_fd_);
  if (source_fd_ >= 0) close(source_fd_);
}

void Shoutcast1Peer::AcceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{base_fd_, POLLIN, 0}, {source_fd_, POLLIN, 0}};
    if (poll(fds, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const bool source = i == 1;
      // Guards workers_. A thread for each connection keeps an unanswered title request from
      // holding up the source.
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd, source] {
        if (source) {
          ServeSource(fd);
        } else {
          ServeAdmin(fd);
        }
        close(fd);
      });
    }
  }
}

void Shoutcast1Peer::ServeSource(int fd) {
  std::string buffer;
  if (!ReadUntil(fd, buffer, "\r\n", stopping_, std::chrono::seconds(10))) return;
  if (buffer.substr(0, buffer.find("\r\n")) != options_.password) {
    SendText(fd, "invalid password\r\n");
    return;
  }
  // The client may have sent its headers together with the password line, so only the line itself
  // is removed.
  buffer.erase(0, buffer.find("\r\n") + 2);
  SendText(fd, "OK2\r\nicy-caps:11\r\n\r\n");
  if (!ReadUntil(fd, buffer, "\r\n\r\n", stopping_, std::chrono::seconds(10))) return;
  const auto end = buffer.find("\r\n\r\n") + 4;
  // Read before the source is counted: a DropSource called once a test has seen this source then
  // always changes the number and ends the loop below.
  const int generation = drop_generation_;
  {
    std::lock_guard lock(mutex_);
    ++sources_;
    source_times_.push_back(Clock::now());
    source_headers_ = buffer.substr(0, end);
    // Bytes behind the header block are already stream: with 300 bytes read and a block of 120,
    // the count starts at 180.
    source_bytes_ = buffer.size() - end;
  }
  changed_.notify_all();
  while (!stopping_ && drop_generation_ == generation) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char chunk[16384];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    std::lock_guard lock(mutex_);
    source_bytes_ += static_cast<std::size_t>(n);
  }
}

void Shoutcast1Peer::ServeAdmin(int fd) {
  // Counted before anything is read, so a client that never completes its request shows up here
  // but not in requests_.
  ++title_connections_;
  std::string head;
  if (!ReadUntil(fd, head, "\r\n\r\n", stopping_, std::chrono::seconds(10))) return;
  TitleRequest request;
  const std::string line = head.substr(0, head.find("\r\n"));
  const auto first = line.find(' ');
  const auto second = line.find(' ', first + 1);
  // For "GET /admin.cgi HTTP/1.0" the spaces are at 3 and 14, which gives the 10 characters from
  // position 4.
  request.target = line.substr(first + 1, second - first - 1);
  request.user_agent = HeaderValue(head, "user-agent");
  const auto question = request.target.find('?');
  const std::string path = request.target.substr(0, question);
  if (question != std::string::npos) {
    const std::string query = request.target.substr(question + 1);
    std::size_t pos = 0;
    while (pos <= query.size()) {
      const auto amp = query.find('&', pos);
      // Pairs are split before they are decoded, so an encoded "%26" stays part of its value.
      const std::string pair = query.substr(pos, amp == std::string::npos ? amp : amp - pos);
      const auto eq = pair.find('=');
      const std::string key = PercentDecode(pair.substr(0, eq));
      request.keys.push_back(key);
      // A repeated key appears each time in keys, but query holds only its last value.
      request.query[key] = eq == std::string::npos ? std::string() : PercentDecode(pair.substr(eq + 1));
      if (amp == std::string::npos) break;
      pos = amp + 1;
    }
  }
  const bool browser = request.user_agent.find("Mozilla") != std::string::npos;
  const std::string& admin_password = options_.admin_password.empty() ? options_.password : options_.admin_password;
  // The lookup adds an empty "pass" entry to query when the request had none; keys still shows
  // what was really sent.
  const bool right_password = request.query["pass"] == admin_password;
  {
    std::lock_guard lock(mutex_);
    request.source_connection = sources_;
    request.received = Clock::now();
    // Recorded before the agent and password decide the answer, so refused and unanswered updates
    // can be checked too.
    if (path == "/admin.cgi") requests_.push_back(request);
  }
  changed_.notify_all();
  if (options_.hang_titles) {
    // Takes the request and says nothing, until the client gives up.
    std::string ignored;
    // Used as a wait: it ends when the client closes or the server stops.
    ReadUntil(fd, ignored, "never", stopping_, std::chrono::hours(1));
    return;
  }
  if (options_.title_delay.count() > 0) {
    // Slept in small steps so that the destructor is not held up by a long delay.
    const auto until = Clock::now() + options_.title_delay;
    while (!stopping_ && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Agents that do not look like a browser get nothing at all.
  if (!browser) return;
  if (path != "/admin.cgi") {
    SendText(fd, "HTTP/1.0 404 Not Found\r\n\r\n");
  } else if (!right_password) {
    SendText(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html><body>Invalid password</body></html>");
  } else {
    SendText(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html><body>Update done</body></html>");
  }
}

std::vector<Shoutcast1Peer::TitleRequest> Shoutcast1Peer::TitleRequests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool Shoutcast1Peer::WaitForTitleRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

int Shoutcast1Peer::SourceConnections() const {
  std::lock_guard lock(mutex_);
  return sources_;
}

std::vector<std::chrono::steady_clock::time_point> Shoutcast1Peer::SourceTimes() const {
  std::lock_guard lock(mutex_);
  return source_times_;
}

std::string Shoutcast1Peer::SourceHeaders() const {
  std::lock_guard lock(mutex_);
  return source_headers_;
}

std::size_t Shoutcast1Peer::SourceBytes() const {
  std::lock_guard lock(mutex_);
  return source_bytes_;
}

// A counter needs no reset: sources connected now hold the old number and leave, and the next one
// starts with the new number.
void Shoutcast1Peer::DropSource() { ++drop_generation_; }

}  // namespace brenvoy::test
