// The stream server on its own (no encoder program): data published from one
// thread while listeners come, read and go, titles change, and the server
// closes with listeners still connected. Also the run ThreadSanitizer checks,
// as it involves no child process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/enc/encoder.h"
#include "platform/audio/server/stream_server.h"
#include "tests/support/tcp_stub.h"

namespace platform::audio::server {
namespace {

using namespace std::chrono_literals;

struct Counts {
  std::mutex mutex;
  int connects = 0;
  int disconnects = 0;
};

BOOL Proc(HENCODE, BOOL connect, const char*, char* headers, void* user) {
  auto* counts = static_cast<Counts*>(user);
  std::lock_guard lock(counts->mutex);
  if (connect) {
    ++counts->connects;
    std::snprintf(headers, BASS_ENCODE_SERVER_HEADERS_SIZE, "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n");
  } else {
    ++counts->disconnects;
  }
  return TRUE;
}

int Connect(std::uint16_t port) {
  const int fd = brenvoy::test::ConnectLoopback(port);
  const std::string request = "GET / HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return fd;
}

std::size_t ReadFor(int fd, std::chrono::milliseconds time) {
  std::size_t total = 0;
  const auto end = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buffer[8192];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  return total;
}

TEST(StreamServerTest, ConcurrentPublishListenersTitlesAndClose) {
  Counts counts;
  ServerOptions options;
  options.buffer = options.burst = 32768;
  options.icy_metadata = true;
  options.handle = 1;
  options.proc = Proc;
  options.user = &counts;
  int error = -1;
  auto server = StreamServer::Start(options, error);
  ASSERT_TRUE(server) << error;
  std::atomic<bool> publishing{true};
  std::thread publisher([&] {
    std::string chunk(4096, '\xAA');
    int n = 0;
    while (publishing) {
      server->Publish(chunk);
      if (++n % 10 == 0) server->SetTitle("Title " + std::to_string(n));
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::thread> listeners;
  std::atomic<std::size_t> received{0};
  for (int i = 0; i < 6; ++i) {
    listeners.emplace_back([&, i] {
      const int fd = Connect(server->Port());
      received += ReadFor(fd, std::chrono::milliseconds(200 + 100 * i));
      close(fd);  // half of them go before the close, the rest are there at the close
    });
  }
  std::this_thread::sleep_for(500ms);
  server->Close();
  for (auto& t : listeners) t.join();
  publishing = false;
  publisher.join();
  EXPECT_TRUE(platform::audio::enc::WaitForEncoderThreads(5s));
  EXPECT_GT(received.load(), 6u * 32768);
  std::lock_guard lock(counts.mutex);
  EXPECT_EQ(counts.connects, 6);
  EXPECT_EQ(counts.disconnects, 6);  // each accepted listener reported gone exactly once
}

// With a burst time, a new listener's burst is the data that came out while
// the last burst time of audio was fed, whatever its size; the byte count
// stays a cap. Each piece below comes after 100 ms more audio was fed; its
// bytes are its number.
TEST(StreamServerTest, ABurstTimeHoldsThatMuchAudioWhateverTheBitRate) {
  struct Case {
    const char* name;
    std::size_t buffer;
    std::vector<std::size_t> sizes;  // of the pieces, one every 100 ms of audio
    std::size_t first_piece;         // the burst starts with this piece
    std::size_t skipped_bytes;       // of it (cut by the byte cap)
    int fed_after_ms = 0;            // audio fed after the last piece, with no output yet
  };
  const std::vector<std::size_t> steady(50, 2000);  // 160 kbit/s against a cap meant for 1400
  std::vector<std::size_t> varying;
  for (std::size_t i = 0; i < 50; ++i) varying.push_back(i % 2 == 0 ? 400 : 4000);
  const Case cases[] = {
      {"far below the nominal rate", 716800, steady, 30, 0},
      {"a varying rate", 716800, varying, 30, 0},
      {"the byte cap holds less", 10000, steady, 45, 0},
      {"the byte cap cuts a piece", 9000, steady, 45, 1000},
      {"less audio than the burst time so far", 716800, std::vector<std::size_t>(12, 2000), 1, 0},
      {"output lagging the input", 716800, steady, 40, 0, 1000},
      {"no output for longer than the burst time", 716800, steady, 50, 0, 2500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<long long> fed_ms{0};
    ServerOptions options;
    options.buffer = options.burst = c.buffer;
    options.burst_time = 2000ms;
    options.audio_fed = [&fed_ms] { return std::chrono::milliseconds(fed_ms.load()); };
    int error = -1;
    auto server = StreamServer::Start(options, error);
    ASSERT_TRUE(server) << error;
    std::string expected;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const std::string piece(c.sizes[i], static_cast<char>('A' + i % 50));
      fed_ms = 100 * static_cast<long long>(i + 1);
      server->Publish(piece);
      if (i > c.first_piece) expected += piece;
      if (i == c.first_piece) expected += piece.substr(c.skipped_bytes);
    }
    fed_ms += c.fed_after_ms;
    const int fd = brenvoy::test::ConnectLoopback(server->Port());
    ASSERT_GE(fd, 0);
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    for (auto quiet_until = std::chrono::steady_clock::now() + 300ms; std::chrono::steady_clock::now() < quiet_until;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buffer[8192];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
      quiet_until = std::chrono::steady_clock::now() + 300ms;
    }
    close(fd);
    const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
    ASSERT_EQ(got.rfind(head, 0), 0u);
    EXPECT_EQ(got.size() - head.size(), expected.size());
    EXPECT_TRUE(got.substr(head.size()) == expected);
    server->Close();
  }
  EXPECT_TRUE(platform::audio::enc::WaitForEncoderThreads(5s));
}

}  // namespace
}  // namespace platform::audio::server
