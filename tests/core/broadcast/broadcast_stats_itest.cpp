// Listener statistics against Debian's icecast2: an output streaming to it
// with two plain socket listeners on its mount, read through the output's own
// cast connection and through the relay admin pages, summed with a built-in
// server output's own count by the statistics thread.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/broadcast/broadcast_stats.h"
#include "tests/core/broadcast/broadcast_test_support.h"
#include "tests/support/icecast_server.h"
#include "tests/support/tcp_stub.h"

namespace brenvoy::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A listener on a plain socket: sends its GET and reads what comes.
class RawListener {
 public:
  RawListener(std::uint16_t port, const std::string& path) : fd_(ConnectLoopback(port)) {
    if (fd_ < 0) return;
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: raw-listener\r\n\r\n";
    [[maybe_unused]] auto n = send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ~RawListener() {
    if (fd_ >= 0) close(fd_);
  }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  // Reads whatever has arrived; true once more than `bytes` arrived in total.
  bool Drain(std::size_t bytes) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (fd_ < 0 || poll(&p, 1, 0) <= 0) break;
      char buffer[16384];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      if (head_.size() < 64) head_.append(buffer, static_cast<std::size_t>(std::min<ssize_t>(n, 64)));
      received_ += static_cast<std::size_t>(n);
    }
    return received_ > bytes;
  }
  const std::string& Head() const { return head_; }

 private:
  int fd_ = -1;
  std::string head_;
  std::size_t received_ = 0;
};

class ManualStatsClock final : public TStatsClock {
 public:
  TDateTime Now() override { return 46000.5; }
  bool Wait(std::chrono::milliseconds, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    ++waits_;
    changed_.notify_all();
    changed_.wait(lock, stop, [] { return false; });
    return false;
  }
  bool WaitForPass(int pass, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return waits_ >= pass; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  int waits_ = 0;
};

class StatsItest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_TRUE(server_.Start()) << server_.Error();
    stats_ = std::make_unique<TBroadcastStatsModule>();
  }
  void TearDown() override {
    stats_.reset();
    EngineTest::TearDown();
  }

  // Reads output `index` as a pass does and stores the result.
  std::int32_t ReadOutput(std::int32_t index, std::string& error) {
    TStatReader reader(*settings_);
    EXPECT_EQ(reader.SetStatsServer(index), TStatReader::scRead);
    reader.ReadStatsInfo();
    TOutputsLockGuard lock;
    const std::int32_t at = reader.EncoderIndex();
    if (at >= 0) reader.UpdateEncoderData(at);
    error = reader.ErrorMsg();
    return reader.Listeners();
  }
  // Reads output `index` until it shows `listeners` (the listeners keep reading meanwhile).
  bool WaitForCount(std::int32_t index, std::int32_t listeners, std::vector<RawListener*> keepReading,
                    std::string& error) {
    return PumpUntil(
        [&] {
          for (RawListener* listener : keepReading) listener->Drain(0);
          return ReadOutput(index, error) == listeners;
        },
        10s);
  }
  TBroadcastOutput& AddRelay(const std::string& mount, const std::string& adminPassword) {
    TBroadcastOutput& output = AddOutput("");
    TOutputsLockGuard lock;
    output.bUseRelay(true);
    output.iRelayType(rtIcecast);
    output.sRelayAddress("127.0.0.1:" + std::to_string(server_.Port()));
    output.sRelayMount(mount);
    output.sAdminPassword(adminPassword);
    return output;
  }

  IcecastServer server_;
  std::unique_ptr<TBroadcastStatsModule> stats_;
};

TEST_F(StatsItest, TwoListenersOnAnIcecastMountThroughEveryWayOfReadingThem) {
  TBroadcastOutput& icecast = AddOutput("127.0.0.1:" + std::to_string(server_.Port()) + "/live");
  icecast.sPassword(IcecastServer::kSourcePassword);
  const std::uint16_t builtInPort = FreeTcpPort();
  TBroadcastOutput& builtIn = AddOutput("[IA]:" + std::to_string(builtInPort));
  StartOutput(0);
  StartOutput(1);
  ASSERT_TRUE(WaitRunning(icecast)) << log_.All();
  ASSERT_TRUE(WaitRunning(builtIn)) << log_.All();

  std::string error;
  EXPECT_TRUE(WaitForCount(0, 0, {}, error)) << error;
  EXPECT_EQ(error, "");

  RawListener first(server_.Port(), "/live");
  RawListener second(server_.Port(), "/live");
  RawListener builtInListener(builtInPort, "/");
  ASSERT_TRUE(WaitForCount(0, 2, {&first, &second, &builtInListener}, error)) << error;
  EXPECT_EQ(error, "");
  EXPECT_TRUE(PumpUntil([&] { return first.Drain(16000) && second.Drain(16000) && builtInListener.Drain(16000); },
                        10s));
  EXPECT_THAT(first.Head(), HasSubstr("200 OK"));
  EXPECT_THAT(builtInListener.Head(), HasSubstr("200 OK"));
  {
    TOutputsLockGuard lock;
    EXPECT_EQ(icecast.Listeners(), 2);
    EXPECT_EQ(icecast.PeakListeners(), 2);
    EXPECT_EQ(icecast.StatsError, "");
  }

  // The relay pages of the same server: the admin's /admin/stats for the
  // mount and as a whole, the source's /admin/listclients, a wrong password.
  const std::string wrongPassword = "wr@ng:/#pass";
  AddRelay("/live", std::string("admin:") + IcecastServer::kAdminPassword);
  AddRelay("", std::string("admin:") + IcecastServer::kAdminPassword);
  AddRelay("/live", IcecastServer::kSourcePassword);
  TBroadcastOutput& refused = AddRelay("/live", "admin:" + wrongPassword);
  EXPECT_EQ(ReadOutput(2, error), 2);
  EXPECT_EQ(error, "");
  EXPECT_EQ(ReadOutput(3, error), 2);
  EXPECT_EQ(error, "");
  EXPECT_EQ(ReadOutput(4, error), 2);
  EXPECT_EQ(error, "");
  EXPECT_EQ(ReadOutput(5, error), 0);
  EXPECT_NE(error, "");
  EXPECT_THAT(error, Not(HasSubstr("wr@ng")));
  {
    TOutputsLockGuard lock;
    EXPECT_EQ(refused.StatsError, error);
  }

  // The statistics thread sums them all: 2 + 1 + 2 + 2 + 2 + 0.
  {
    TOutputsLockGuard lock;
    EXPECT_EQ(builtIn.Listeners(), 1);  // the built-in server's own count
  }
  auto clock = std::make_shared<ManualStatsClock>();
  SetStatsClock(clock);
  StartStatsReader(settings_.get());
  ASSERT_TRUE(clock->WaitForPass(1, 20s));
  EXPECT_EQ(GetTotalListeners(), 9);
  EXPECT_EQ(GetPeakTotalListeners(), 9);
  {
    TOutputsLockGuard lock;
    EXPECT_EQ(icecast.Q->Count(), 1);
    EXPECT_EQ(icecast.Q->Items(0).L, 2);
    EXPECT_EQ(builtIn.Q->Items(0).L, 1);
  }
  StopStatsReader();
  EXPECT_FALSE(StatsReaderExists());
}

TEST_F(StatsItest, IcecastOutputThatLostItsServerShowsTheCastError) {
  TBroadcastOutput& icecast = AddOutput("127.0.0.1:" + std::to_string(server_.Port()) + "/gone");
  icecast.sPassword(IcecastServer::kSourcePassword);
  StartOutput(0);
  ASSERT_TRUE(WaitRunning(icecast)) << log_.All();
  std::string error;
  ASSERT_TRUE(WaitForCount(0, 0, {}, error));
  EXPECT_EQ(error, "");
  {
    TOutputsLockGuard lock;
    icecast.Listeners(3);  // as a pass before the server went
  }
  server_.Stop();
  EXPECT_EQ(ReadOutput(0, error), 0);
  EXPECT_THAT(error, ::testing::EndsWith(" (CastGetStats)"));
  TOutputsLockGuard lock;
  EXPECT_EQ(icecast.Listeners(), 0);
  EXPECT_EQ(icecast.StatsError, error);
}

}  // namespace
}  // namespace brenvoy::test
