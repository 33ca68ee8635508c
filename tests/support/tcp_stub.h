#pragma once
// A scripted TCP peer on a loopback port: each accepted connection runs the
// test's handler on a thread of its own. Handlers get a Connection with small
// blocking helpers and should return once `Stopping()` is true.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brenvoy::test {

class StubConnection {
 public:
  explicit StubConnection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  ~StubConnection();
  StubConnection(const StubConnection&) = delete;
  StubConnection& operator=(const StubConnection&) = delete;

  // Reads until `marker` has arrived (true) or the peer closed / time-out / stop.
  bool ReadUntil(const std::string& marker, std::chrono::milliseconds timeout);
  // Reads until at least `bytes` have arrived in total.
  bool ReadAtLeast(std::size_t bytes, std::chrono::milliseconds timeout);
  bool Send(const std::string& data);
  // Waits until the test stops the stub or the peer closes.
  void Idle();
  void Close();
  bool Stopping() const { return stopping_; }
  const std::string& Received() const { return received_; }

 private:
  // Reads until `enough` holds for what arrived (true) or the peer closed / time-out / stop.
  bool ReadUntilEnough(const std::function<bool()>& enough, std::chrono::milliseconds timeout);

  int fd_;
  const std::atomic<bool>& stopping_;
  std::string received_;
};

class TcpStub {
 public:
  using Handler = std::function<void(StubConnection&)>;
  // `receive_buffer` > 0 makes accepted connections take little before they stall.
  explicit TcpStub(Handler handler, int receive_buffer = 0);
  ~TcpStub();
  std::uint16_t Port() const { return port_; }
  int Connections() const { return connections_; }

 private:
  void AcceptLoop();

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

// A free loopback TCP port (and, with `pair`, the one after it free too).
std::uint16_t FreeTcpPort(bool pair = false);

// A socket listening on loopback `port` (0: any free one), owned by the
// caller; -1 when the port is taken. `receive_buffer` > 0 sets SO_RCVBUF
// before the listen, so accepted connections inherit it.
int ListenLoopback(std::uint16_t port, int receive_buffer = 0);
// The local port of a bound socket.
std::uint16_t LocalPort(int fd);

// A socket connected to `port` on loopback, owned by the caller; -1 when
// nothing answers there.
int ConnectLoopback(std::uint16_t port);

}  // namespace brenvoy::test
