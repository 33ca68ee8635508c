// The stream server against listeners that misbehave: garbage requests, a
// listener that keeps sending after its request, more connections than the
// process has descriptors for, and client callbacks whose answers end their
// header block with bare line feeds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/enc/encoder.h"
#include "platform/audio/server/stream_server.h"

namespace platform::audio::server {
namespace {

using namespace std::chrono_literals;

int ConnectTo(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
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

// A connection from the loopback address `from` (127.0.0.0/8 is all this
// machine's), owned by the caller; -1 on failure.
int ConnectFrom(const char* from, std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has closed `fd` (end of stream or reset) within `time`.
bool ClosedByServer(int fd, std::chrono::milliseconds time) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(time.count())) <= 0) return false;
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

void SendText(int fd, const std::string& text) {
  [[maybe_unused]] const ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// Everything `fd` receives within `time` (until the peer closes).
std::string ReadFor(int fd, std::chrono::milliseconds time) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buffer[8192];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int OpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// Publishes a steady stream until destroyed.
class Publisher {
 public:
  explicit Publisher(StreamServer& server)
      : thread_([this, &server] {
          const std::string chunk(4096, '\x55');
          while (running_) {
            server.Publish(chunk);
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  ~Publisher() {
    running_ = false;
    thread_.join();
  }

 private:
  std::atomic<bool> running_{true};
  std::thread thread_;
};

std::shared_ptr<StreamServer> StartServer(ServerOptions options = {}) {
  options.loopback_only = true;
  if (options.buffer == 0) options.buffer = options.burst = 16384;
  int error = -1;
  auto server = StreamServer::Start(options, error);
  EXPECT_TRUE(server) << error;
  return server;
}

TEST(StreamServerFaultsTest, RandomRequestsNeitherCrashNorStopTheServer) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  Publisher publisher(*server);
  std::mt19937 random(12345);
  const std::string prefixes[] = {"", "GET ", "GET / HTTP/1.0\r\n", "GET /\r\nIcy-MetaData:"};
  const auto end = std::chrono::steady_clock::now() + 3s;
  int rounds = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::vector<int> fds;
    for (int i = 0; i < 8; ++i) {
      const int fd = ConnectTo(server->Port());
      ASSERT_GE(fd, 0);
      std::string garbage = prefixes[random() % std::size(prefixes)];
      const std::size_t size = random() % 12000;
      for (std::size_t k = 0; k < size; ++k) {
        // Mostly text with line ends, sometimes any byte.
        const unsigned r = random() % 100;
        garbage += r < 5 ? '\r' : r < 10 ? '\n' : r < 20 ? static_cast<char>(random()) : static_cast<char>('!' + r % 90);
      }
      if (random() % 2 == 0) garbage += "\r\n\r\n";
      SendText(fd, garbage);
      fds.push_back(fd);
    }
    for (const int fd : fds) {
      ReadFor(fd, 5ms);
      close(fd);
    }
    ++rounds;
  }
  EXPECT_GT(rounds, 10);
  // A proper listener is still served.
  const int fd = ConnectTo(server->Port());
  ASSERT_GE(fd, 0);
  SendText(fd, "GET / HTTP/1.0\r\n\r\n");
  const std::string got = ReadFor(fd, 500ms);
  close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n\r\n", 0), 0u);
  EXPECT_GT(got.size(), 16384u);
  server->Close();
  EXPECT_TRUE(enc::WaitForEncoderThreads(5s));
}

TEST(StreamServerFaultsTest, AListenerThatKeepsSendingHoldsUpNoOtherListener) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  Publisher publisher(*server);
  const int talker = ConnectTo(server->Port());
  ASSERT_GE(talker, 0);
  SendText(talker, "GET / HTTP/1.0\r\n\r\n");
  std::atomic<bool> talking{true};
  std::thread flood([&] {
    const std::string junk(1 << 20, 'x');
    while (talking) {
      if (send(talker, junk.data(), junk.size(), MSG_NOSIGNAL) < 0) break;
    }
  });
  std::this_thread::sleep_for(200ms);
  const int listener = ConnectTo(server->Port());
  ASSERT_GE(listener, 0);
  SendText(listener, "GET / HTTP/1.0\r\n\r\n");
  const std::string got = ReadFor(listener, 1500ms);
  talking = false;
  shutdown(talker, SHUT_RDWR);
  flood.join();
  close(talker);
  close(listener);
  // 1.5 s of a stream published at about 800 kB/s.
  EXPECT_GT(got.size(), 200000u);
  server->Close();
  EXPECT_TRUE(enc::WaitForEncoderThreads(5s));
}

TEST(StreamServerFaultsTest, NoBusyLoopWhileOutOfDescriptors) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  const int spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(spare, 0);
  const int in_use = OpenDescriptors();
  ASSERT_GT(in_use, 0);
  rlimit low = old_limit;
  low.rlim_cur = static_cast<rlim_t>(in_use + 40);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Listeners that say nothing until every descriptor is taken.
  std::vector<int> clients;
  for (;;) {
    const int fd = ConnectTo(server->Port());
    if (fd < 0) break;
    clients.push_back(fd);
    std::this_thread::sleep_for(2ms);
  }
  // One more connection than the server can accept.
  close(spare);
  const int last = ConnectTo(server->Port());
  std::this_thread::sleep_for(100ms);
  const double before = ProcessCpuSeconds();
  std::this_thread::sleep_for(1s);
  const double used = ProcessCpuSeconds() - before;
  setrlimit(RLIMIT_NOFILE, &old_limit);
  EXPECT_GE(last, 0);
  EXPECT_GT(clients.size(), 5u);
  EXPECT_LT(used, 0.3) << "the server thread spins on a connection it cannot accept";
  if (last >= 0) close(last);
  for (const int fd : clients) close(fd);
  // Once descriptors are free again the waiting connection is served.
  const int fd = ConnectTo(server->Port());
  ASSERT_GE(fd, 0);
  SendText(fd, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(ReadFor(fd, 1s).rfind("HTTP/1.0 200 OK", 0), 0u);
  close(fd);
  server->Close();
  EXPECT_TRUE(enc::WaitForEncoderThreads(5s));
}

// Connections that never send their request: one address gets 16 at a
// time, and when idle connections from many addresses fill the server's 256
// places the oldest give way, so a new listener is always served at once.
TEST(StreamServerFaultsTest, IdleConnectionsAreCappedPerAddressAndInAll) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  Publisher publisher(*server);
  std::vector<int> first_address;
  for (int i = 0; i < 17; ++i) {
    first_address.push_back(ConnectFrom("127.0.0.3", server->Port()));
    ASSERT_GE(first_address.back(), 0);
  }
  EXPECT_TRUE(ClosedByServer(first_address.back(), 500ms)) << "a 17th idle connection from one address";
  int closed = 0;
  for (int i = 0; i < 16; ++i) closed += ClosedByServer(first_address[i], 0ms) ? 1 : 0;
  EXPECT_EQ(closed, 0);

  // 20 more addresses with 16 each: 336 waiting in all.
  std::vector<int> many;
  for (int a = 10; a < 30; ++a) {
    const std::string from = "127.0.0." + std::to_string(a);
    for (int i = 0; i < 16; ++i) {
      many.push_back(ConnectFrom(from.c_str(), server->Port()));
      ASSERT_GE(many.back(), 0);
    }
  }
  const auto start = std::chrono::steady_clock::now();
  const int fd = ConnectFrom("127.0.0.2", server->Port());
  ASSERT_GE(fd, 0);
  SendText(fd, "GET / HTTP/1.0\r\n\r\n");
  const std::string got = ReadFor(fd, 300ms);
  EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n\r\n", 0), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  close(fd);
  // The oldest gave way: the first address's, then the earliest of the others.
  closed = 0;
  for (int i = 0; i < 16; ++i) closed += ClosedByServer(first_address[i], 0ms) ? 1 : 0;
  EXPECT_EQ(closed, 16);
  int closed_many = 0;
  for (const int m : many) closed_many += ClosedByServer(m, 0ms) ? 1 : 0;
  // 336 - 16 - 256, and one more when the new listener's request came after
  // its connection was taken, so that it waited for a moment as well.
  EXPECT_GE(closed_many, 64);
  EXPECT_LE(closed_many, 65);
  for (const int c : first_address) close(c);
  for (const int m : many) close(m);
  server->Close();
  EXPECT_TRUE(enc::WaitForEncoderThreads(5s));
}

BOOL LineFeedAnswer(HENCODE, BOOL connect, const char*, char* headers, void*) {
  if (connect) std::snprintf(headers, BASS_ENCODE_SERVER_HEADERS_SIZE, "HTTP/1.0 200 OK\nContent-Type: audio/mpeg\n\n");
  return TRUE;
}

TEST(StreamServerFaultsTest, NoMetadataBlocksWithoutAnAnnouncedInterval) {
  ServerOptions options;
  options.icy_metadata = true;
  options.proc = LineFeedAnswer;
  options.buffer = options.burst = 65536;
  auto server = StartServer(options);
  ASSERT_TRUE(server);
  server->SetTitle("Hello");
  const std::string stream(65536, '\x55');
  server->Publish(stream);
  const int fd = ConnectTo(server->Port());
  ASSERT_GE(fd, 0);
  SendText(fd, "GET / HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n");
  const std::string got = ReadFor(fd, 500ms);
  close(fd);
  const auto body = got.find("\n\n");
  ASSERT_NE(body, std::string::npos);
  // The interval cannot be announced in a header block of this form, so the
  // listener gets the stream as it is.
  EXPECT_EQ(got.substr(0, body).find("icy-metaint:"), std::string::npos);
  EXPECT_TRUE(got.substr(body + 2) == stream) << got.size() - body - 2 << " bytes of stream";
  server->Close();
  EXPECT_TRUE(enc::WaitForEncoderThreads(5s));
}

}  // namespace
}  // namespace platform::audio::server
