#pragma once
// TCP for the cast clients: every wait is bounded by a time-out and can be cut
// short by a cancel descriptor (an eventfd that becomes readable when the
// encoder behind the connection is stopped), so that a dead network or a peer
// that never answers ends in an error, never in a hang.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/os/unique_fd.h"

namespace platform::audio::cast {

// The cast clients' network time-out: for connecting, for each answer of the
// server and for a send that makes no progress. 10 s unless set.
std::chrono::milliseconds NetTimeout();
void SetNetTimeout(std::chrono::milliseconds timeout);

enum class IoResult { Ok, Closed, TimedOut, Cancelled, Failed };

// A descriptor that, once readable, cuts short every wait of the calling
// thread's network exchanges (as the cancel descriptor of a stopped encoder
// does), so that a worker thread sending titles or asking for statistics can
// be stopped at once while a server hangs. -1 removes it. The descriptor must
// stay open while it is set.
void SetThreadAbortFd(int fd);
// Whether the calling thread's abort descriptor has been signalled.
bool ThreadAborted();
// Whether `fd` (an eventfd that is signalled once and never read) is readable
// now; false for -1.
bool Signalled(int fd);

// The audio layer's error code for a failed exchange.
int ErrorCodeFor(IoResult result);

class TcpStream {
 public:
  TcpStream() = default;

  // Resolves `host` and connects within `timeout`. With `local_address` the
  // socket is bound to that numeric address first. On failure the stream is
  // invalid and `error` holds the code: 2 unknown host or refused, 40 time-out,
  // 5 cancelled.
  static TcpStream Connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
                           int cancel_fd, int& error, const std::string& local_address = {});

  bool Valid() const { return fd_.Valid(); }
  int Fd() const { return fd_.Get(); }

  // Sends all of `data`. `timeout` bounds each wait without progress. With
  // `drain_input`, bytes the peer sends meanwhile are read and dropped, and the
  // peer closing the connection is noticed at once. `on_slow` is called once
  // when a wait without progress lasts longer than `slow_after`.
  IoResult SendAll(std::string_view data, std::chrono::milliseconds timeout, int cancel_fd,
                   bool drain_input = false, std::chrono::milliseconds slow_after = std::chrono::milliseconds::max(),
                   const std::function<void()>& on_slow = {});

  // Waits up to `timeout` for data and appends what one read gives to `into`.
  IoResult ReadSome(std::string& into, std::chrono::milliseconds timeout, int cancel_fd);
  // The same with a deadline that bounds a whole exchange, so that a peer
  // sending a byte now and then cannot keep it going for ever.
  IoResult ReadSomeBy(std::string& into, std::chrono::steady_clock::time_point deadline, int cancel_fd);

  // The numeric local address the connection uses ("127.0.0.1", "::1").
  std::string LocalAddress() const;

  void Close() { fd_.Reset(); }

 private:
  explicit TcpStream(platform::os::UniqueFd fd) : fd_(std::move(fd)) {}
  platform::os::UniqueFd fd_;
};

// An HTTP answer read from a byte stream.
struct HttpHead {
  int status = 0;
  std::string status_line;
  std::string block;  // the whole header block, CR LF ended lines
};

// Takes one complete answer head ("HTTP/x.y NNN ...", header lines, empty
// line) from the front of `buffer` if it is there; returns false when more
// bytes are needed. A head that cannot be an HTTP answer gives status -1, as
// soon as its first bytes show it.
bool TakeHttpHead(std::string& buffer, HttpHead& head);

// Reads from `stream` into `buffer` until one answer head can be taken.
IoResult ReadHttpHead(TcpStream& stream, std::string& buffer, HttpHead& head, std::chrono::milliseconds timeout,
                      int cancel_fd);

// A one-shot HTTP/1.0 GET; the body is read until the server closes (at most
// 1 MiB). The whole exchange, from connecting to the body's end, has one
// network time-out; an answer that is not HTTP fails it at once. `error` gets
// the layer's code when the exchange fails.
struct HttpResult {
  bool ok = false;
  int error = 0;
  int status = 0;
  std::string body;
};
HttpResult HttpGet(const std::string& host, std::uint16_t port, const std::string& target,
                   const std::string& extra_headers, const std::string& local_address, int cancel_fd);

// "host:port" for a Host header (IPv6 literals in brackets).
std::string HostHeader(const std::string& host, std::uint16_t port);

}  // namespace platform::audio::cast
