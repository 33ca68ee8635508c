/*
 * Runs a small loopback server: the acceptor thread polls the listening socket and starts a worker
 * for each connection, which calls the test's handler with a StubConnection that owns the
 * descriptor. Waits for input are cut into polls of 50 ms, so that the stop flag, shared by
 * reference with the connections, is seen soon; the destructor depends on this when it joins the
 * threads. The free functions make the sockets for the stub and for tests that need a bare one.
 */
#include "tests/support/tcp_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace brenvoy::test {

StubConnection::~StubConnection() { Close(); }

void StubConnection::Close() {
  if (fd_ >= 0) close(fd_);
  // Makes a second Close, such as the destructor's after an explicit one, do nothing instead of
  // closing a number that may have been reused.
  fd_ = -1;
}

bool StubConnection::ReadUntilEnough(const std::function<bool()>& enough, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Checked before any read, so bytes that arrived earlier count too. received_ only grows, so a
  // marker found once is found again by the next call.
  while (!enough()) {
    if (stopping_ || fd_ < 0 || std::chrono::steady_clock::now() >= deadline) return false;
    pollfd p{fd_, POLLIN, 0};
    // A quiet poll goes back to the stop and deadline checks, so a time-out can be noticed up to
    // about 50 ms late.
    if (poll(&p, 1, 50) <= 0) continue;
    char buffer[8192];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    received_.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

bool StubConnection::ReadUntil(const std::string& marker, std::chrono::milliseconds timeout) {
  return ReadUntilEnough([&] { return received_.find(marker) != std::string::npos; }, timeout);
}

bool StubConnection::ReadAtLeast(std::size_t bytes, std::chrono::milliseconds timeout) {
  return ReadUntilEnough([&] { return received_.size() >= bytes; }, timeout);
}

bool StubConnection::Send(const std::string& data) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = send(fd_, data.data() + pos, data.size() - pos, MSG_NOSIGNAL);
    if (n <= 0) return false;
    pos += static_cast<std::size_t>(n);
  }
  return true;
}

void StubConnection::Idle() {
  while (!stopping_ && fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buffer[8192];
    // Input is read and thrown away, not added to received_; reading is what reveals that the peer
    // has closed.
    if (recv(fd_, buffer, sizeof buffer, 0) <= 0) return;
  }
}

TcpStub::TcpStub(Handler handler, int receive_buffer) : handler_(std::move(handler)) {
  listen_fd_ = ListenLoopback(0, receive_buffer);
  // Known before the thread starts, so Port() is valid once the constructor returns.
  port_ = LocalPort(listen_fd_);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TcpStub::~TcpStub() {
  stopping_ = true;
  // The acceptor goes first, so that no worker is added while the list is being joined; the
  // listening socket is closed last because the acceptor polls it.
  acceptor_.join();
  std::lock_guard lock(mutex_);
  for (auto& w : workers_) w.join();
  close(listen_fd_);
}

void TcpStub::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] {
      // Lives in the worker, so the descriptor is closed when the handler returns.
      StubConnection connection(fd, stopping_);
      handler_(connection);
    });
  }
}

std::uint16_t FreeTcpPort(bool pair) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int a = ListenLoopback(0);
    const std::uint16_t port = LocalPort(a);
    if (!pair) {
      close(a);
      return port;
    }
    if (port < 65535) {
      // Tried while the first port is still held, so both are free at the same moment. Otherwise
      // the next attempt starts from another port; 0 comes back after 50 failures.
      const int b = ListenLoopback(static_cast<std::uint16_t>(port + 1));
      close(a);
      if (b >= 0) {
        close(b);
        return port;
      }
    } else {
      close(a);
    }
  }
  return 0;
}

int ListenLoopback(std::uint16_t port, int receive_buffer) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  const int one = 1;
  // Allows binding a port whose earlier connections are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t LocalPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

int ConnectLoopback(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace brenvoy::test
