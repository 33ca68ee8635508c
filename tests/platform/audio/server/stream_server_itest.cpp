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
#include <thread>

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

}  // namespace
}  // namespace platform::audio::server
