/*
 * Provides non-blocking TCP with deadlines and cancelling, and a small HTTP client on top of it.
 * Socket calls are tried first, and only when they would block does WaitFor poll the socket
 * together with the caller's cancel descriptor and the thread's abort descriptor. HttpGet runs the
 * whole path: Connect, SendAll, ReadHttpHead, then ReadSomeBy until the server closes. The network
 * time-out is shared by all threads, while the abort descriptor belongs to the thread that set it.
 */
#include "platform/audio/cast/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/audio/bass_defs.h"

namespace platform::audio::cast {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::atomic<long long> g_timeout_ms{10000};
thread_local int t_abort_fd = -1;

// A passed deadline gives 0, so poll looks once without waiting. The cap keeps far deadlines, such
// as time_point::max(), within poll's int.
int PollTimeout(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

// Waits for `events` on fd, or for the cancel descriptor or the calling
// thread's abort descriptor. Returns the fd's revents, 0 on time-out, -1 when
// cancelled.
int WaitFor(int fd, short events, Clock::time_point deadline, int cancel_fd) {
  for (;;) {
    pollfd fds[3] = {{fd, events, 0}};
    nfds_t count = 1;
    // Negative descriptors are left out, so either stop source may be absent.
    for (const int stop_fd : {cancel_fd, t_abort_fd}) {
      if (stop_fd >= 0) fds[count++] = {stop_fd, POLLIN, 0};
    }
    const int n = poll(fds, count, PollTimeout(deadline));
    if (n < 0) {
      // The next round works out the time left from the fixed deadline, so signals do not lengthen
      // the wait.
      if (errno == EINTR) continue;
      // A failing poll looks like a socket error to the caller; SendAll turns it into Closed.
      return POLLERR;
    }
    // Stop descriptors are looked at before the socket, so cancelling wins even when the socket is
    // ready too. Any event on them counts, a hang-up included.
    for (nfds_t i = 1; i < count; ++i) {
      if (fds[i].revents != 0) return -1;
    }
    if (n == 0) return 0;
    return fds[0].revents;
  }
}

Clock::time_point DeadlineAfter(milliseconds timeout) {
  // Adding a huge time-out such as milliseconds::max() to the clock would overflow its finer
  // ticks, so from 10^9 ms (about 11.6 days) on there is no deadline.
  if (timeout >= milliseconds(1'000'000'000)) return Clock::time_point::max();
  return Clock::now() + timeout;
}

struct AddrInfoDeleter {
  void operator()(addrinfo* p) const { freeaddrinfo(p); }
};

}  // namespace

milliseconds NetTimeout() { return milliseconds(g_timeout_ms.load()); }

void SetThreadAbortFd(int fd) { t_abort_fd = fd; }
bool ThreadAborted() { return Signalled(t_abort_fd); }

// Looks without waiting and reads nothing from the descriptor, so a signal stays visible to later
// checks and to WaitFor. A negative descriptor is never signalled.
bool Signalled(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}
void SetNetTimeout(milliseconds timeout) { g_timeout_ms.store(timeout.count()); }

int ErrorCodeFor(IoResult result) {
  switch (result) {
    case IoResult::Ok: return BASS_OK;
    case IoResult::TimedOut: return BASS_ERROR_TIMEOUT;
    case IoResult::Cancelled: return BASS_ERROR_HANDLE;
    // Closed and Failed both end up here.
    default: return BASS_ERROR_FILEOPEN;
  }
}

// Tries the resolved addresses in turn under one deadline. A refused address leads to the next
// one, but a time-out or a cancel ends the whole attempt, since the later addresses would share
// the same spent deadline or stop signal.
TcpStream TcpStream::Connect(const std::string& host, std::uint16_t port, milliseconds timeout, int cancel_fd,
                             int& error, const std::string& local_address) {
  const auto deadline = DeadlineAfter(timeout);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* raw = nullptr;
  const std::string service = std::to_string(port);
  if (host.empty() || getaddrinfo(host.c_str(), service.c_str(), &hints, &raw) != 0 || raw == nullptr) {
    error = BASS_ERROR_FILEOPEN;
    return {};
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  // Stands as the result when the loop runs out of addresses.
  error = BASS_ERROR_FILEOPEN;
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    platform::os::UniqueFd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.Valid()) continue;
    if (!local_address.empty()) {
      addrinfo lh{};
      // The local address must be of the candidate's family: an IPv4 text fails to resolve for an
      // IPv6 candidate, which is then skipped. No service is given, so the port is 0 and the
      // system picks one.
      lh.ai_family = ai->ai_family;
      lh.ai_socktype = SOCK_STREAM;
      lh.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
      addrinfo* lraw = nullptr;
      if (getaddrinfo(local_address.c_str(), nullptr, &lh, &lraw) != 0 || lraw == nullptr) continue;
      std::unique_ptr<addrinfo, AddrInfoDeleter> local(lraw);
      if (bind(fd.Get(), local->ai_addr, local->ai_addrlen) != 0) continue;
    }
    const int one = 1;
    setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A modest send buffer: a server that stops taking data shows within
    // seconds instead of after megabytes of queued audio.
    const int send_buffer = 64 * 1024;
    setsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    if (connect(fd.Get(), ai->ai_addr, ai->ai_addrlen) == 0) {
      error = BASS_OK;
      return TcpStream(std::move(fd));
    }
    // The socket is non-blocking, so a connect still under way reports EINPROGRESS; any other
    // error rules this address out.
    if (errno != EINPROGRESS) continue;
    const int revents = WaitFor(fd.Get(), POLLOUT, deadline, cancel_fd);
    if (revents < 0) {
      error = BASS_ERROR_HANDLE;
      return {};
    }
    if (revents == 0) {
      error = BASS_ERROR_TIMEOUT;
      return {};
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
    getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error == 0) {
      error = BASS_OK;
      return TcpStream(std::move(fd));
    }
  }
  return {};
}

// Sends all of `data` or reports why not; part of it may have gone out by then. The time-out
// starts anew at each stall, so a slow peer that keeps taking some bytes can hold the call for
// longer than `timeout`. `on_slow` runs on the calling thread, at most once per call.
IoResult TcpStream::SendAll(std::string_view data, milliseconds timeout, int cancel_fd, bool drain_input,
                            milliseconds slow_after, const std::function<void()>& on_slow) {
  if (!Valid()) return IoResult::Failed;
  bool slow_reported = false;
  while (!data.empty()) {
    const ssize_t n = send(fd_.Get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return IoResult::Closed;
    // No room: wait for it, reporting a slow peer once, giving up after the time-out.
    const auto started = Clock::now();
    const auto deadline = DeadlineAfter(timeout);
    for (;;) {
      // The maximum stands for no slow report and is kept out of the addition, which would
      // overflow.
      const auto slow_at = slow_after == milliseconds::max() ? Clock::time_point::max() : started + slow_after;
      const bool watch_slow = !slow_reported && on_slow && slow_at < deadline;
      const short events = POLLOUT | (drain_input ? POLLIN | POLLRDHUP : 0);
      // The first wait ends at the earlier limit. With a time-out of 10000 ms and `slow_after` of
      // 2500 ms, it wakes at 2500, calls `on_slow`, then waits on until 10000 from the same start.
      const int revents = WaitFor(fd_.Get(), events, watch_slow ? slow_at : deadline, cancel_fd);
      if (revents < 0) return IoResult::Cancelled;
      if (revents == 0) {
        if (watch_slow && Clock::now() < deadline) {
          slow_reported = true;
          on_slow();
          continue;
        }
        return IoResult::TimedOut;
      }
      if (revents & (POLLERR | POLLHUP)) return IoResult::Closed;
      // Input has to be read off even though it is thrown away: left in the socket, it would make
      // every following poll return at once.
      if (drain_input && (revents & (POLLIN | POLLRDHUP))) {
        char scratch[4096];
        const ssize_t r = recv(fd_.Get(), scratch, sizeof scratch, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return IoResult::Closed;
      }
      // Input alone does not end the wait; the loop goes on towards the same deadline until there
      // is room to send.
      if (revents & POLLOUT) break;
    }
  }
  // Notice a peer that has gone even while the send buffer still takes data.
  if (drain_input) {
    // Reads until nothing is left, so that an end of stream behind unread answers is found. This
    // can return Closed although all of `data` was already handed to the system.
    for (;;) {
      pollfd p{fd_.Get(), static_cast<short>(POLLIN | POLLRDHUP), 0};
      if (poll(&p, 1, 0) <= 0) break;
      if (p.revents & (POLLERR | POLLHUP)) return IoResult::Closed;
      char scratch[4096];
      const ssize_t r = recv(fd_.Get(), scratch, sizeof scratch, MSG_DONTWAIT);
      if (r == 0) return IoResult::Closed;
      if (r < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        return IoResult::Closed;
      }
    }
  }
  return IoResult::Ok;
}

// Appends what one recv gives, at most 8192 bytes, and keeps what `into` held. The read comes
// before the wait, so even a zero time-out picks up bytes that have already arrived.
IoResult TcpStream::ReadSome(std::string& into, milliseconds timeout, int cancel_fd) {
  if (!Valid()) return IoResult::Failed;
  const auto deadline = DeadlineAfter(timeout);
  for (;;) {
    char buffer[8192];
    const ssize_t n = recv(fd_.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      return IoResult::Ok;
    }
    if (n == 0) return IoResult::Closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return IoResult::Closed;
    const int revents = WaitFor(fd_.Get(), POLLIN, deadline, cancel_fd);
    if (revents < 0) return IoResult::Cancelled;
    if (revents == 0) return IoResult::TimedOut;
  }
}

IoResult TcpStream::ReadSomeBy(std::string& into, Clock::time_point deadline, int cancel_fd) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  return ReadSome(into, std::max(left, milliseconds(0)), cancel_fd);
}

// Gives the numeric address without a port, or an empty text on failure. Connect takes an empty
// local address as a request not to bind.
std::string TcpStream::LocalAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
  } else if (ss.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, text, sizeof text);
  }
  return text;
}

// Returns false while more bytes are needed. True means the matter is settled, with status -1 when
// the answer is not usable HTTP. Only a complete head is removed from `buffer`; what follows it
// stays there for the next head or the body.
bool TakeHttpHead(std::string& buffer, HttpHead& head) {
  const auto end = buffer.find("\r\n\r\n");
  if (end == std::string::npos) {
    // A server that is not speaking HTTP at all need not be waited for: its
    // first byte that differs from "HTTP/" tells.
    constexpr std::string_view kHttp = "HTTP/";
    // Only the bytes at hand are compared: "HT" still matches and waits for more, "ICY 200 OK"
    // fails at its first byte, and an empty buffer matches.
    const std::size_t known = std::min(buffer.size(), kHttp.size());
    if (buffer.compare(0, known, kHttp.substr(0, known)) != 0) {
      head = {};
      head.status = -1;
      head.status_line = buffer.substr(0, buffer.find("\r\n"));
      return true;
    }
    if (buffer.size() > 16384) {
      head = {};
      head.status = -1;
      return true;
    }
    return false;
  }
  head = {};
  head.block = buffer.substr(0, end + 4);
  buffer.erase(0, end + 4);
  head.status_line = head.block.substr(0, head.block.find("\r\n"));
  head.status = -1;
  if (head.status_line.compare(0, 5, "HTTP/") == 0) {
    const auto space = head.status_line.find(' ');
    // All three digits must be present. In "HTTP/1.1 200 OK" the space is at 8, and 12 is within
    // the 15 characters, so positions 9 to 11 give 200; "HTTP/1.1 20" has only 11 and stays -1.
    if (space != std::string::npos && space + 4 <= head.status_line.size()) {
      int status = 0;
      bool digits = true;
      for (int i = 1; i <= 3; ++i) {
        const char c = head.status_line[space + i];
        if (c < '0' || c > '9') digits = false;
        status = status * 10 + (c - '0');
      }
      if (digits) head.status = status;
    }
  }
  return true;
}

IoResult ReadHttpHead(TcpStream& stream, std::string& buffer, HttpHead& head, milliseconds timeout, int cancel_fd) {
  const auto deadline = DeadlineAfter(timeout);
  // The buffer is tried before the clock, so a final answer that came in the same read as a "100
  // Continue" is found even with no time left.
  while (!TakeHttpHead(buffer, head)) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left <= milliseconds(0)) return IoResult::TimedOut;
    const IoResult r = stream.ReadSome(buffer, left, cancel_fd);
    if (r != IoResult::Ok) return r;
  }
  return IoResult::Ok;
}

std::string HostHeader(const std::string& host, std::uint16_t port) {
  // Puts back the brackets that SplitHostPort took off, since the colons of an IPv6 host would run
  // into the port.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// `ok` means that an HTTP answer was read, whatever its status, so callers must check `status` as
// well. When it is false, `error` holds the reason.
HttpResult HttpGet(const std::string& host, std::uint16_t port, const std::string& target,
                   const std::string& extra_headers, const std::string& local_address, int cancel_fd) {
  HttpResult result;
  // One deadline for the whole exchange: connecting, the answer's head and
  // its body share the time-out, so that a server answering a byte now and
  // then cannot hold the caller (the title or statistics thread) for longer.
  const auto deadline = DeadlineAfter(NetTimeout());
  const auto left = [&deadline] {
    return std::max(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()), milliseconds(0));
  };
  TcpStream stream = TcpStream::Connect(host, port, left(), cancel_fd, result.error, local_address);
  if (!stream.Valid()) return result;
  const std::string request = "GET " + target + " HTTP/1.0\r\nHost: " + HostHeader(host, port) + "\r\n" +
                              extra_headers + "Connection: close\r\n\r\n";
  // The request fits the socket's send buffer, so this does not wait more than once.
  IoResult r = stream.SendAll(request, left(), cancel_fd);
  if (r != IoResult::Ok) {
    result.error = ErrorCodeFor(r);
    return result;
  }
  std::string buffer;
  HttpHead head;
  r = ReadHttpHead(stream, buffer, head, left(), cancel_fd);
  if (r != IoResult::Ok) {
    result.error = ErrorCodeFor(r);
    return result;
  }
  result.status = head.status;
  if (head.status < 0) {
    // Not an HTTP server: nothing it sends could be the answer.
    result.error = BASS_ERROR_FILEOPEN;
    return result;
  }
  constexpr std::size_t kMaxBody = 1 << 20;
  for (;;) {
    // The limit is checked before each read, so the body can pass 1 MiB by up to one read of 8192
    // bytes. Reading then stops, and what was read counts as the body.
    if (buffer.size() > kMaxBody) break;
    r = stream.ReadSomeBy(buffer, deadline, cancel_fd);
    // The request asks for "Connection: close", so the end of the stream marks the end of the
    // body. A time-out or a cancel before that discards the part already read.
    if (r == IoResult::Closed) break;
    if (r != IoResult::Ok) {
      result.error = ErrorCodeFor(r);
      return result;
    }
  }
  result.body = std::move(buffer);
  result.ok = true;
  result.error = BASS_OK;
  return result;
}

}  // namespace platform::audio::cast
