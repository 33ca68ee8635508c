#include "platform/audio/server/stream_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/audio/cast/text.h"
#include "platform/audio/internal/layer_threads.h"
#include "platform/audio/server/ogg_pages.h"
#include "platform/os/descriptor_limit.h"
#include "platform/os/text_codec.h"
#include "platform/os/unique_fd.h"

namespace platform::audio::server {
namespace {

using platform::os::UniqueFd;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kMaxRequest = 8192;
constexpr auto kRequestTimeout = 10s;   // a listener must have sent its request by then
constexpr auto kRefusalLinger = 5s;     // time to take a refusal before the connection closes
constexpr std::size_t kMetaInterval = 16000;
constexpr std::size_t kMaxTitle = 1024;
constexpr std::size_t kSendChunk = 16384;
constexpr auto kAcceptPause = 250ms;    // no new connections taken while out of descriptors

// Connections that have not become listeners yet (no request so far, or a
// refusal still being sent) are capped, so that idle connections cannot use
// up the descriptors real listeners need. A listener sends its request within
// one round trip, so even when a large audience joins at once (a show's
// start, a link shared widely) only a few hundred are waiting at any moment,
// and few of them come from one address: 16 leaves room for many listeners
// behind one shared address (a company, a carrier's NAT). An IPv6 host
// usually has a whole /64 to itself, so those addresses count per /64.
constexpr std::size_t kMaxWaitingPerAddress = 16;
// At this many the oldest waiting connection gives way to a new one, so that
// idle connections from many addresses cannot lock new listeners out.
constexpr std::size_t kMaxWaiting = 256;
// Descriptors the server leaves to the rest of the program, a quarter of the
// limit at most. A settings save takes two for a moment, a log line one, an
// encoder's restart about eight, a cast reconnect one or two: 128 lets every
// output of a large station restart while the listeners use up the rest.
constexpr std::uint64_t kDescriptorReserve = 128;
// New connections taken per wake-up, so that a flood of them cannot keep the
// server thread from the listeners.
constexpr int kAcceptsPerWake = 64;

std::string AddressText(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  unsigned port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
    return std::string(text) + ":" + std::to_string(port);
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  port = ntohs(a->sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
    inet_ntop(AF_INET, reinterpret_cast<const unsigned char*>(&a->sin6_addr) + 12, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
  }
  inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(port);
}

// Who a connection comes from, for the per-address cap: an IPv4 address (also
// when mapped into IPv6) or the /64 of an IPv6 address.
std::string AddressKey(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    return std::string("4") + std::string(reinterpret_cast<const char*>(&a->sin_addr), 4);
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  const char* bytes = reinterpret_cast<const char*>(&a->sin6_addr);
  if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) return std::string("4") + std::string(bytes + 12, 4);
  return std::string("6") + std::string(bytes, 8);
}

// Closes with a reset: a connection turned away leaves no state behind in
// the kernel waiting for a peer that may never close its end.
void CloseAbortively(UniqueFd& fd) {
  const linger abort{1, 0};
  setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  fd.Reset();
}

// The lowest descriptor number the server does not keep a connection on.
// The kernel hands out the lowest free number, so a new connection numbered
// at or above this means that every number below is taken and at most the
// reserve is left; the numbers above are never held by the server.
std::uint64_t DescriptorCeiling() {
  const std::uint64_t limit = platform::os::DescriptorLimit();
  return limit - std::min(kDescriptorReserve, limit / 4);
}

UniqueFd ListenOn(int family, const void* addr, std::uint16_t port, bool dual_stack) {
  UniqueFd fd(socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return {};
  const int one = 1;
  setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (family == AF_INET6) {
    const int v6only = dual_stack ? 0 : 1;
    setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    std::memcpy(&sa.sin6_addr, addr, sizeof sa.sin6_addr);
    rc = bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, addr, sizeof sa.sin_addr);
    rc = bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // A long queue of not yet accepted connections, so that a burst of them
  // cannot make the kernel drop a listener's connection attempt.
  if (rc != 0 || listen(fd.Get(), SOMAXCONN) != 0) return {};
  return fd;
}

std::uint16_t BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// Whether the request asks for in-stream metadata ("Icy-MetaData: 1").
bool WantsMetadata(std::string_view request) {
  std::size_t pos = request.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < request.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = request.find("\r\n", start);
    const std::string_view line = request.substr(start, end == std::string_view::npos ? end : end - start);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && cast::EqualsNoCase(cast::Trim(line.substr(0, colon)), "icy-metadata")) {
      return cast::Trim(line.substr(colon + 1)) == "1";
    }
    pos = end;
  }
  return false;
}

enum class Phase { Request, Streaming, Refused };

struct Client {
  UniqueFd fd;
  std::string address;
  std::string address_key;
  bool counted_waiting = false;  // counted in the server's per-address waiting count
  Phase phase = Phase::Request;
  Clock::time_point deadline;
  std::string request;
  std::string out;             // bytes being written (answer, stream piece, metadata block)
  std::size_t out_pos = 0;
  bool accepted = false;
  bool gone = false;           // to be closed by the server thread
  // Below: guarded by the server's mutex.
  std::string queue;           // stream bytes not yet taken
  std::size_t queue_pos = 0;
  bool awaiting_page = false;  // Ogg: waits for an audio page that starts at or after await_from
  std::uint64_t await_from = 0;
  bool streaming = false;
  bool dropped = false;        // its queue overflowed
  bool metadata = false;
  std::size_t until_meta = kMetaInterval;
  std::uint64_t title_seen = 0;
};

class Server final : public StreamServer, public std::enable_shared_from_this<Server> {
 public:
  Server(const ServerOptions& options, std::vector<UniqueFd> listeners, std::uint16_t port)
      : options_(options), listeners_(std::move(listeners)), port_(port),
        wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        queue_limit_(std::max<std::size_t>(2 * std::max(options.buffer, options.burst), 256 * 1024)) {}

  void StartThread() {
    auto self = shared_from_this();
    internal::SpawnLayerThread("EncoderServer", [self] { self->Run(); });
  }

  std::uint16_t Port() const override { return port_; }

  void Publish(std::string_view data) override {
    if (data.empty()) return;
    {
      std::lock_guard lock(mutex_);
      const std::uint64_t start = total_;
      ogg_.Feed(data, start);
      recent_.append(data);
      total_ += data.size();
      TrimRecent();
      MarkAudioTime();
      for (Client* c : streaming_) {
        if (c->dropped) continue;
        if (c->awaiting_page) {
          const auto& starts = ogg_.AudioPageStarts();
          // A page is known once complete, so its start may lie in an earlier piece.
          const auto it = std::lower_bound(starts.begin(), starts.end(), c->await_from);
          if (it == starts.end()) continue;
          c->awaiting_page = false;
          c->queue.append(recent_, static_cast<std::size_t>(*it - recent_start_));
        } else {
          c->queue.append(data);
        }
        // A listener that does not read must not hold up anyone else.
        if (c->queue.size() - c->queue_pos > queue_limit_) c->dropped = true;
        CompactQueue(*c);
      }
    }
    Wake();
  }

  void SetTitle(std::string_view title) override {
    {
      std::lock_guard lock(mutex_);
      title_ = std::string(title);
      ++title_seq_;
    }
    Wake();
  }

  void Close() override {
    closed_ = true;
    Wake();
  }

 private:
  using ClientList = std::list<std::unique_ptr<Client>>;

  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_.Get(), &one, sizeof one);
  }

  void TrimRecent() {
    const std::size_t keep = std::max(options_.buffer, options_.burst);
    if (recent_.size() > keep + keep / 2 + 65536) {
      const std::size_t cut = recent_.size() - keep;
      recent_.erase(0, cut);
      recent_start_ += cut;
      ogg_.DropBefore(recent_start_);
    }
  }

  bool BurstInTime() const { return options_.burst_time.count() > 0 && options_.audio_fed; }

  // Notes how much audio the encoder had been fed when its output reached
  // the stream's present end, dropping the marks no burst can start at.
  void MarkAudioTime() {
    if (!BurstInTime()) return;
    const std::chrono::milliseconds fed = options_.audio_fed();
    if (!time_marks_.empty() && time_marks_.back().audio_fed == fed) {
      time_marks_.back().end = total_;  // no new input in between: one mark
    } else {
      time_marks_.push_back({total_, fed});
    }
    while (time_marks_.front().audio_fed < fed - options_.burst_time) time_marks_.pop_front();
  }

  // Where a new listener's burst starts: the most recent `burst` bytes and,
  // with a burst time, no earlier than the end of the output that had come
  // once all but the burst time of the audio fed so far had gone in. What
  // came after that holds the audio since, give or take the encoder's delay,
  // so the listener starts about the burst time behind what goes in now. The
  // encoder's output may come rarely (a program that writes in 4 KiB pieces
  // at a low bit rate), so the present is taken from the clock, not from the
  // last output.
  std::uint64_t BurstStart() const {
    std::uint64_t from = std::max<std::uint64_t>(recent_start_, total_ > options_.burst ? total_ - options_.burst : 0);
    if (!BurstInTime()) return from;
    const std::chrono::milliseconds since = options_.audio_fed() - options_.burst_time;
    const auto mark = std::partition_point(time_marks_.begin(), time_marks_.end(),
                                           [since](const TimeMark& m) { return m.audio_fed < since; });
    return std::max(from, mark == time_marks_.end() ? total_ : mark->end);
  }

  static void CompactQueue(Client& c) {
    if (c.queue_pos > 65536 && c.queue_pos * 2 > c.queue.size()) {
      c.queue.erase(0, c.queue_pos);
      c.queue_pos = 0;
    }
  }

  // The stream a new listener starts with: the recent burst, and for Ogg the
  // header pages first and audio from a page start.
  void StartStreaming(Client& c) {
    std::lock_guard lock(mutex_);
    c.streaming = true;
    const std::uint64_t burst_from = BurstStart();
    if (ogg_.IsOgg() && total_ > 0) {
      if (!ogg_.HeadersComplete() && recent_start_ == 0) {
        c.queue = recent_;  // still in the headers: the whole stream so far
      } else {
        c.queue = ogg_.HeaderPages();
        const auto& starts = ogg_.AudioPageStarts();
        const auto it = std::lower_bound(starts.begin(), starts.end(), burst_from);
        if (it != starts.end()) {
          c.queue.append(recent_, static_cast<std::size_t>(*it - recent_start_));
        } else {
          c.awaiting_page = true;
          c.await_from = burst_from;
        }
      }
    } else {
      c.queue.assign(recent_, static_cast<std::size_t>(burst_from - recent_start_));
    }
    streaming_.push_back(&c);
  }

  // Fills `out` with the next piece of stream (and metadata) when empty.
  void Refill(Client& c) {
    std::lock_guard lock(mutex_);
    if (c.queue_pos >= c.queue.size()) return;
    std::size_t n = std::min(kSendChunk, c.queue.size() - c.queue_pos);
    if (c.metadata) n = std::min(n, c.until_meta);
    c.out.assign(c.queue, c.queue_pos, n);
    c.out_pos = 0;
    c.queue_pos += n;
    if (c.metadata) {
      c.until_meta -= n;
      if (c.until_meta == 0) {
        c.until_meta = kMetaInterval;
        if (c.title_seen != title_seq_) {
          c.title_seen = title_seq_;
          std::string block = IcyTitleBlock(title_);
          block.resize((block.size() + 15) / 16 * 16, '\0');
          c.out += static_cast<char>(block.size() / 16);
          c.out += block;
        } else {
          c.out += '\0';
        }
      }
    }
    CompactQueue(c);
  }

  void Accept(int listener) {
    for (int accepted = 0; accepted < kAcceptsPerWake; ++accepted) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      UniqueFd fd(accept4(listener, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd.Valid()) {
        // Out of descriptors or memory: the connection stays queued and the
        // listening socket stays readable, so stop watching it for a while
        // rather than spin.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          accept_paused_until_ = Clock::now() + kAcceptPause;
        }
        return;
      }
      if (static_cast<std::uint64_t>(fd.Get()) >= DescriptorCeiling()) {
        CloseAbortively(fd);
        continue;
      }
      // A modest send buffer keeps the queue, not the kernel, the measure of
      // how far a listener is behind.
      const int send_buffer = 64 * 1024;
      setsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
      auto c = std::make_unique<Client>();
      c->fd = std::move(fd);
      c->address = AddressText(ss);
      c->address_key = AddressKey(ss);
      c->deadline = Clock::now() + kRequestTimeout;
      // A listener's request is usually there by now: taken at once, it does
      // not count against the caps on waiting connections.
      ReadFrom(*c);
      if (c->phase == Phase::Streaming || c->gone) {
        listening_.push_back(std::move(c));  // one that has gone is removed on the next round
      } else {
        Wait(std::move(c));
      }
    }
  }

  // Keeps a connection that has not become a listener, within the caps.
  void Wait(std::unique_ptr<Client> c) {
    if (const auto it = waiting_per_address_.find(c->address_key);
        it != waiting_per_address_.end() && it->second >= kMaxWaitingPerAddress) {
      CloseAbortively(c->fd);
      return;
    }
    if (waiting_.size() >= kMaxWaiting) Remove(waiting_, waiting_.begin());
    ++waiting_per_address_[c->address_key];
    c->counted_waiting = true;
    waiting_.push_back(std::move(c));
  }

  void StopCountingAsWaiting(Client& c) {
    if (!c.counted_waiting) return;
    c.counted_waiting = false;
    const auto it = waiting_per_address_.find(c.address_key);
    if (it != waiting_per_address_.end() && --it->second == 0) waiting_per_address_.erase(it);
  }

  // Moves the connections that became listeners out of the waiting ones.
  void PromoteListeners() {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      const auto next = std::next(it);
      if ((*it)->phase == Phase::Streaming) {
        StopCountingAsWaiting(**it);
        listening_.splice(listening_.end(), waiting_, it);
      }
      it = next;
    }
  }

  void HandleRequest(Client& c) {
    char headers[BASS_ENCODE_SERVER_HEADERS_SIZE] = {};
    const std::size_t n = std::min(c.request.size(), sizeof headers - 1);
    std::memcpy(headers, c.request.data(), n);
    bool accept = true;
    if (options_.proc != nullptr) {
      // Called without any lock of ours: the callback may take the program's locks.
      accept = options_.proc(options_.handle, TRUE, c.address.c_str(), headers, options_.user) != FALSE;
      headers[sizeof headers - 1] = 0;
    } else {
      std::strcpy(headers, "HTTP/1.0 200 OK\r\n\r\n");
    }
    std::string answer(headers);
    if (closed_) accept = false;
    if (!accept) {
      c.out = answer;
      c.out_pos = 0;
      c.phase = Phase::Refused;
      c.deadline = Clock::now() + kRefusalLinger;
      if (c.out.empty()) c.gone = true;
      return;
    }
    c.accepted = true;
    if (options_.icy_metadata && WantsMetadata(c.request)) {
      // The interval goes into the answer's header block, before its end; an
      // answer without a CRLF header end gets no metadata, as the listener
      // would not know where the blocks are.
      const auto end = answer.rfind("\r\n\r\n");
      if (end != std::string::npos) {
        answer.insert(end + 2, "icy-metaint:" + std::to_string(kMetaInterval) + "\r\n");
        c.metadata = true;
      }
    }
    c.request.clear();
    c.out = answer;
    c.out_pos = 0;
    c.phase = Phase::Streaming;
    StartStreaming(c);
  }

  void ReadFrom(Client& c) {
    char buffer[4096];
    // A bounded number of reads per wake-up: a client that never stops
    // sending must not keep the server thread from everyone else.
    for (int reads = 0; reads < 16; ++reads) {
      const ssize_t n = recv(c.fd.Get(), buffer, sizeof buffer, 0);
      if (n == 0) {
        c.gone = true;
        return;
      }
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c.gone = true;
        return;
      }
      if (c.phase != Phase::Request) continue;  // listeners have nothing more to say
      c.request.append(buffer, static_cast<std::size_t>(n));
      // Anything but a GET request is not a listener.
      const std::size_t check = std::min<std::size_t>(c.request.size(), 4);
      if (c.request.compare(0, check, std::string_view("GET ").substr(0, check)) != 0 ||
          c.request.size() > kMaxRequest) {
        c.gone = true;
        return;
      }
      if (c.request.find("\r\n\r\n") != std::string::npos || c.request.find("\n\n") != std::string::npos) {
        HandleRequest(c);
        return;
      }
    }
  }

  void WriteTo(Client& c) {
    for (;;) {
      if (c.out_pos >= c.out.size()) {
        c.out.clear();
        c.out_pos = 0;
        if (c.phase == Phase::Refused) {
          c.gone = true;
          return;
        }
        if (c.phase != Phase::Streaming) return;
        Refill(c);
        if (c.out.empty()) return;
      }
      const ssize_t n = send(c.fd.Get(), c.out.data() + c.out_pos, c.out.size() - c.out_pos, MSG_NOSIGNAL);
      if (n > 0) {
        c.out_pos += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      c.gone = true;
      return;
    }
  }

  bool HasOutput(Client& c) {
    if (c.out_pos < c.out.size()) return true;
    if (c.phase != Phase::Streaming) return false;
    std::lock_guard lock(mutex_);
    return c.queue_pos < c.queue.size();
  }

  void Remove(ClientList& list, ClientList::iterator it) {
    Client& c = **it;
    {
      std::lock_guard lock(mutex_);
      streaming_.erase(std::remove(streaming_.begin(), streaming_.end(), &c), streaming_.end());
    }
    StopCountingAsWaiting(c);
    c.fd.Reset();
    if (c.accepted && options_.proc != nullptr) {
      options_.proc(options_.handle, FALSE, c.address.c_str(), nullptr, options_.user);
    }
    list.erase(it);
  }

  void RemoveGone(ClientList& list) {
    for (auto it = list.begin(); it != list.end();) {
      const auto next = std::next(it);
      if ((*it)->gone) Remove(list, it);
      it = next;
    }
  }

  void Run() {
    std::vector<pollfd> fds;
    std::vector<Client*> polled;
    while (!closed_) {
      fds.clear();
      polled.clear();
      fds.push_back({wake_.Get(), POLLIN, 0});
      auto next_deadline = Clock::time_point::max();
      if (Clock::now() >= accept_paused_until_) {
        for (const auto& l : listeners_) fds.push_back({l.Get(), POLLIN, 0});
      } else {
        next_deadline = accept_paused_until_;
      }
      const std::size_t first_client = fds.size();
      for (ClientList* list : {&waiting_, &listening_}) {
        for (const auto& c : *list) {
          short events = POLLIN;
          if (HasOutput(*c)) events |= POLLOUT;
          fds.push_back({c->fd.Get(), events, 0});
          polled.push_back(c.get());
          if (c->phase != Phase::Streaming) next_deadline = std::min(next_deadline, c->deadline);
        }
      }
      int timeout = -1;
      if (next_deadline != Clock::time_point::max()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_deadline - Clock::now());
        timeout = static_cast<int>(std::max<long long>(0, left.count()) + 1);
      }
      if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) {
        std::uint64_t value;
        [[maybe_unused]] const ssize_t r = read(wake_.Get(), &value, sizeof value);
      }
      if (closed_) break;
      const auto now = Clock::now();
      for (std::size_t i = 0; i < polled.size(); ++i) {
        Client& c = *polled[i];
        const short revents = fds[first_client + i].revents;
        if (revents & (POLLIN | POLLHUP | POLLERR)) ReadFrom(c);
        if (!c.gone && (revents & POLLOUT)) WriteTo(c);
        if (c.phase != Phase::Streaming && now >= c.deadline) c.gone = true;
        if (c.phase == Phase::Streaming) {
          std::lock_guard lock(mutex_);
          if (c.dropped) c.gone = true;
        }
      }
      PromoteListeners();
      RemoveGone(waiting_);
      RemoveGone(listening_);
      // New connections last: taking one may close the oldest waiting one.
      for (std::size_t i = 1; i < first_client; ++i) {
        if (fds[i].revents != 0) Accept(fds[i].fd);
      }
    }
    // Closing: every accepted listener is reported gone once.
    listeners_.clear();
    while (!waiting_.empty()) Remove(waiting_, waiting_.begin());
    while (!listening_.empty()) Remove(listening_, listening_.begin());
  }

  const ServerOptions options_;
  std::vector<UniqueFd> listeners_;
  const std::uint16_t port_;
  UniqueFd wake_;
  const std::size_t queue_limit_;
  std::atomic<bool> closed_{false};
  // The server thread's: connections in the order they came, those that have
  // not become listeners apart, with their count per address.
  ClientList waiting_;
  ClientList listening_;
  std::unordered_map<std::string, std::size_t> waiting_per_address_;
  Clock::time_point accept_paused_until_;

  std::mutex mutex_;  // below, and the queue fields of the clients
  std::string recent_;
  std::uint64_t recent_start_ = 0;  // stream offset of recent_[0]
  struct TimeMark {
    std::uint64_t end;                    // stream offset up to which the encoder's output had come
    std::chrono::milliseconds audio_fed;  // when this much audio had been fed to it
  };
  std::deque<TimeMark> time_marks_;  // oldest first, none older than the burst time
  std::uint64_t total_ = 0;
  OggPageTracker ogg_;
  std::vector<Client*> streaming_;
  std::string title_;
  std::uint64_t title_seq_ = 0;
};

}  // namespace

std::string IcyTitleBlock(std::string_view title) {
  std::string clean;
  for (std::size_t i = 0; i < title.size(); ++i) {
    const char c = title[i];
    if (c == '\r' || c == '\n' || c == '\0') continue;
    if (c == ';' && !clean.empty() && clean.back() == '\'') continue;  // "';" would end the value
    clean += c;
  }
  clean.resize(platform::os::Utf8CutLength(clean, kMaxTitle));
  if (!clean.empty() && clean.back() == '\'') clean.pop_back();
  return "StreamTitle='" + clean + "';";
}

std::shared_ptr<StreamServer> StreamServer::Start(const ServerOptions& options, int& error) {
  std::vector<UniqueFd> listeners;
  std::uint16_t port = options.port;
  if (options.loopback_only) {
    const in_addr v4 = {htonl(INADDR_LOOPBACK)};
    UniqueFd fd4 = ListenOn(AF_INET, &v4, port, false);
    if (fd4.Valid()) {
      port = BoundPort(fd4.Get());
      listeners.push_back(std::move(fd4));
    }
    UniqueFd fd6 = ListenOn(AF_INET6, &in6addr_loopback, port, false);
    if (fd6.Valid()) {
      if (port == 0) port = BoundPort(fd6.Get());
      listeners.push_back(std::move(fd6));
    }
  } else {
    UniqueFd fd = ListenOn(AF_INET6, &in6addr_any, port, true);
    if (!fd.Valid()) {
      const in_addr any = {htonl(INADDR_ANY)};
      fd = ListenOn(AF_INET, &any, port, false);
    }
    if (fd.Valid()) {
      port = BoundPort(fd.Get());
      listeners.push_back(std::move(fd));
    }
  }
  if (listeners.empty()) {
    error = errno == EADDRINUSE ? BASS_ERROR_BUSY : BASS_ERROR_FILEOPEN;
    return nullptr;
  }
  auto server = std::make_shared<Server>(options, std::move(listeners), port);
  server->StartThread();
  error = 0;
  return server;
}

}  // namespace platform::audio::server
