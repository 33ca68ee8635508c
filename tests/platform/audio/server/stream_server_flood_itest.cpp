// The stream server against a flood of idle connections from one address,
// in a process of its own whose soft descriptor limit is 1024 (the helper
// program stream_server_host), while this process holds the attacking
// connections and plays the real listeners, which come from another loopback
// address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/descriptor_limit.h"
#include "platform/os/folders.h"
#include "platform/os/process.h"
#include "tests/support/temp_env.h"

namespace platform::audio::server {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using platform::os::UniqueFd;

constexpr int kIdleConnections = 10000;
constexpr char kAttacker[] = "127.0.0.1";
constexpr char kListener[] = "127.0.0.2";

// A socket bound to `from` and connecting to 127.0.0.1:`port`; with
// `wait` the connect completes before this returns.
UniqueFd ConnectFrom(const char* from, std::uint16_t port, bool wait) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0));
  if (!fd.Valid()) return {};
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return {};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) return {};
  return fd;
}

// A listener from kListener: connects, asks for the stream and then counts
// what arrives, noting the longest wait between two pieces.
class Listener {
 public:
  explicit Listener(std::uint16_t port) : fd_(ConnectFrom(kListener, port, true)) {
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    if (fd_.Valid()) {
      [[maybe_unused]] const ssize_t n = send(fd_.Get(), request.data(), request.size(), MSG_NOSIGNAL);
    }
  }

  // Waits up to `timeout` for the answer's head and the first stream bytes.
  bool Served(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string got;
    while (Clock::now() < deadline) {
      if (!ReadOnce(got, deadline)) return false;
      const auto end = got.find("\r\n\r\n");
      if (end != std::string::npos && got.size() > end + 4) return got.rfind("HTTP/1.0 200 OK", 0) == 0;
    }
    return false;
  }

  // Reads on a thread of its own until Stop.
  void KeepReading() {
    thread_ = std::jthread([this](std::stop_token stop) {
      std::string got;
      auto last = Clock::now();
      while (!stop.stop_requested()) {
        const std::size_t before = got.size();
        if (!ReadOnce(got, Clock::now() + 50ms)) break;
        if (got.size() == before) continue;
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        longest_gap_ = std::max(longest_gap_, now - last);
        bytes_ += got.size();
        got.clear();
        last = now;
      }
      std::lock_guard lock(mutex_);
      ended_ = !stop.stop_requested();
    });
  }
  void Stop() { thread_ = {}; }
  std::size_t Bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  Clock::duration LongestGap() {
    std::lock_guard lock(mutex_);
    return longest_gap_;
  }
  bool Ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  // One wait for data (false when the connection ended).
  bool ReadOnce(std::string& into, Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_.Get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) return true;
    char buffer[16384];
    const ssize_t n = recv(fd_.Get(), buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  UniqueFd fd_;
  std::mutex mutex_;
  std::size_t bytes_ = 0;
  Clock::duration longest_gap_{};
  bool ended_ = false;
  std::jthread thread_;
};

// The helper program with its standard input and output.
class ServerHost {
 public:
  explicit ServerHost(const std::string& settings_file) {
    platform::os::ProcessOptions options;
    options.argv = {platform::os::ProgramFolder() + "stream_server_host", "1024", settings_file};
    options.stdin_mode = options.stdout_mode = platform::os::StdioMode::Pipe;
    options.stderr_mode = platform::os::StdioMode::Inherit;
    std::error_code error;
    process_ = platform::os::Process::Start(options, error);
  }
  ~ServerHost() {
    process_.Stdin().Reset();
    if (!process_.WaitFor(10s)) process_.Kill();
  }

  std::string Ask(const std::string& command, std::chrono::milliseconds timeout = 10s) {
    const std::string line = command + "\n";
    if (write(process_.Stdin().Get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    return ReadLine(timeout);
  }

  std::string ReadLine(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (buffer_.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd p{process_.Stdout().Get(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char chunk[256];
      const ssize_t n = read(process_.Stdout().Get(), chunk, sizeof chunk);
      if (n <= 0) break;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    const auto end = buffer_.find('\n');
    if (end == std::string::npos) return {};
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return line;
  }

  // Ends the helper by closing its input; its exit code, -1 when it did not end.
  int End() {
    process_.Stdin().Reset();
    const auto status = process_.WaitFor(10s);
    return status && status->exited ? status->code : -1;
  }

 private:
  platform::os::Process process_;
  std::string buffer_;
};

// Opens `count` connections from kAttacker that never send anything, 250
// every 50 ms, and holds them; returns once every connect attempt has
// completed or failed, with how many completed.
int OpenIdleConnections(std::uint16_t port, int count, std::vector<UniqueFd>& held) {
  std::vector<UniqueFd> connecting;
  for (int i = 0; i < count; ++i) {
    if (i > 0 && i % 250 == 0) std::this_thread::sleep_for(50ms);
    UniqueFd fd = ConnectFrom(kAttacker, port, false);
    if (fd.Valid()) connecting.push_back(std::move(fd));
  }
  int completed = 0;
  const auto deadline = Clock::now() + 30s;
  while (!connecting.empty() && Clock::now() < deadline) {
    std::vector<pollfd> fds;
    for (const auto& fd : connecting) fds.push_back({fd.Get(), POLLOUT, 0});
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    std::vector<UniqueFd> still;
    for (std::size_t i = 0; i < connecting.size(); ++i) {
      if (fds[i].revents == 0) {
        still.push_back(std::move(connecting[i]));
        continue;
      }
      int so_error = 0;
      socklen_t len = sizeof so_error;
      getsockopt(connecting[i].Get(), SOL_SOCKET, SO_ERROR, &so_error, &len);
      // A reset after the handshake means the server took the connection and
      // turned it away.
      if (so_error == 0 || so_error == ECONNRESET) ++completed;
      held.push_back(std::move(connecting[i]));
    }
    connecting = std::move(still);
  }
  for (auto& fd : connecting) held.push_back(std::move(fd));
  return completed;
}

// The soft descriptor limit raised to at least `wanted`: up to the hard limit,
// and beyond it where the process may (root, as on CI machines).
std::uint64_t RaiseOwnDescriptorLimit(std::uint64_t wanted) {
  const std::uint64_t limit = platform::os::RaiseDescriptorLimit();
  if (limit >= wanted) return limit;
  const rlimit raised{static_cast<rlim_t>(wanted), static_cast<rlim_t>(wanted)};
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) return limit;
  return platform::os::DescriptorLimit();
}

TEST(StreamServerFloodTest, TenThousandIdleConnectionsFromOneAddressUnderALimitOf1024) {
  // This process needs a descriptor for every attacking connection.
  const std::uint64_t own_limit = RaiseOwnDescriptorLimit(kIdleConnections + 200);
  if (own_limit < kIdleConnections + 200) {
    GTEST_SKIP() << "the hard descriptor limit (" << own_limit << ") is too low to hold " << kIdleConnections
                 << " connections";
  }
  const std::string settings_file = (brenvoy::test::MakeTempDir("flood") / "pelmor.xml").string();
  ServerHost host(settings_file);
  const std::string first = host.ReadLine();
  unsigned port_number = 0;
  ASSERT_EQ(std::sscanf(first.c_str(), "port %u", &port_number), 1) << first;
  const auto port = static_cast<std::uint16_t>(port_number);

  std::vector<std::unique_ptr<Listener>> playing;
  for (int i = 0; i < 2; ++i) {
    playing.push_back(std::make_unique<Listener>(port));
    ASSERT_TRUE(playing.back()->Served(2s)) << "listener " << i;
    playing.back()->KeepReading();
  }
  const auto flood_start = Clock::now();

  // New listeners keep arriving during the flood and after it.
  std::atomic<bool> probing{true};
  std::mutex probe_mutex;
  std::vector<Clock::duration> probe_times;
  int probes_unserved = 0;
  std::jthread prober([&] {
    while (probing) {
      const auto start = Clock::now();
      Listener probe(port);
      const bool served = probe.Served(3s);
      {
        std::lock_guard lock(probe_mutex);
        if (served) {
          probe_times.push_back(Clock::now() - start);
        } else {
          ++probes_unserved;
        }
      }
      std::this_thread::sleep_for(200ms);
    }
  });

  // Settings are saved and a new listener is served while the flood is on
  // and again once every connection of it is held.
  auto expect_served_and_saveable = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(host.Ask("save"), "saved");
    const auto start = Clock::now();
    Listener late(port);
    EXPECT_TRUE(late.Served(1s));
    std::printf("%s: a new listener answered after %lld ms, server process holds %s\n", when,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()),
                host.Ask("descriptors").c_str());
  };
  std::vector<UniqueFd> held;
  int completed = 0;
  Clock::duration flood_took{};
  std::thread attacker([&] {
    completed = OpenIdleConnections(port, kIdleConnections, held);
    flood_took = Clock::now() - flood_start;
  });
  std::this_thread::sleep_for(1500ms);
  expect_served_and_saveable("1.5 s into the flood");
  attacker.join();
  EXPECT_EQ(held.size(), static_cast<std::size_t>(kIdleConnections));
  EXPECT_GT(completed, kIdleConnections * 9 / 10) << "the flood did not reach the server";
  std::this_thread::sleep_for(1s);
  expect_served_and_saveable("all connections held");
  probing = false;
  prober.join();
  const auto played = Clock::now() - flood_start;

  {
    std::lock_guard lock(probe_mutex);
    EXPECT_EQ(probes_unserved, 0);
    ASSERT_FALSE(probe_times.empty());
    const auto slowest = *std::max_element(probe_times.begin(), probe_times.end());
    EXPECT_LT(slowest, 1s);
    std::printf("%d idle connections completed in %lld ms; %zu new listeners served, the slowest after %lld ms\n",
                completed,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(flood_took).count()),
                probe_times.size(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
  }
  // The listeners from before the flood kept playing: 50 KiB/s published.
  const double seconds = std::chrono::duration<double>(played).count();
  for (std::size_t i = 0; i < playing.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(playing[i]->Ended());
    EXPECT_LT(playing[i]->LongestGap(), 500ms);
    EXPECT_GT(static_cast<double>(playing[i]->Bytes()), 0.8 * 51200 * seconds);
  }
  for (auto& listener : playing) listener->Stop();
  held.clear();
  EXPECT_EQ(host.End(), 0);
}

// Listeners that do ask for the stream take descriptors too; the server
// stops taking them while a reserve is left for the rest of the process.
TEST(StreamServerFloodTest, ListenersLeaveADescriptorReserveUnderALimitOf1024) {
  constexpr int kListeners = 1000;
  if (RaiseOwnDescriptorLimit(kListeners + 200) < kListeners + 200) GTEST_SKIP() << "hard descriptor limit too low";
  const std::string settings_file = (brenvoy::test::MakeTempDir("reserve") / "pelmor.xml").string();
  ServerHost host(settings_file);
  unsigned port = 0;
  ASSERT_EQ(std::sscanf(host.ReadLine().c_str(), "port %u", &port), 1);
  std::vector<UniqueFd> listeners;
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  for (int i = 0; i < kListeners; ++i) {
    UniqueFd fd = ConnectFrom(kListener, static_cast<std::uint16_t>(port), true);
    ASSERT_TRUE(fd.Valid());
    [[maybe_unused]] const ssize_t n = send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL);
    listeners.push_back(std::move(fd));
  }
  // Every listener gets its answer or is turned away.
  int served = 0;
  int turned_away = 0;
  for (auto& fd : listeners) {
    pollfd p{fd.Get(), POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) continue;
    char head[16] = {};
    const ssize_t n = recv(fd.Get(), head, sizeof head - 1, 0);
    if (n <= 0) {
      ++turned_away;
    } else if (std::string(head).rfind("HTTP/1.0 200 OK", 0) == 0) {
      ++served;
    }
  }
  int descriptors = -1;
  EXPECT_EQ(std::sscanf(host.Ask("descriptors").c_str(), "descriptors %d", &descriptors), 1);
  EXPECT_EQ(host.Ask("save"), "saved");
  std::printf("%d listeners served, %d turned away; server process holds %d descriptors of 1024\n", served,
              turned_away, descriptors);
  EXPECT_EQ(served + turned_away, kListeners);
  EXPECT_GT(served, 800);
  EXPECT_LE(descriptors, 1024 - 128);
  listeners.clear();
  EXPECT_EQ(host.End(), 0);
}

}  // namespace
}  // namespace platform::audio::server
