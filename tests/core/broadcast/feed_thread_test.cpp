// The feed thread on its own: a push stream and an output mixer in the main
// mixer's format, with a DSP on the mixer that records every read the thread
// makes. Each wake-up is started by hand, so every limit of one wake shows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "core/broadcast/broadcast_main.h"
#include "tests/core/broadcast/broadcast_test_support.h"

namespace brenvoy::test {
namespace {

constexpr DWORD kFrameBytes = 2 * sizeof(float);  // stereo float
constexpr DWORD kOneRead = 51200;

class FeedThreadTest : public EngineTest {
 protected:
  struct Read {
    DWORD bytes;
    Clock::time_point time;
  };

  void SetUp() override {
    EngineTest::SetUp();
    source_ = BASS_StreamCreate(44100, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, STREAMPROC_PUSH, nullptr);
    mixer_ = BASS_Mixer_StreamCreate(44100, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer_, source_, 0));
    ASSERT_NE(BASS_ChannelSetDSP(mixer_, &FeedThreadTest::RecordRead, this, 0), 0u);
    feed_ = std::make_unique<TBroadcastFeedEncoderThrd>();
    feed_->MixChan = mixer_;
    feed_->SrcChan = source_;
    feed_->EncNotifyObj = AddOutput("").EncNotifyObj.get();  // its warnings name output 1
    feed_->Start();
  }
  void TearDown() override {
    feed_.reset();
    BASS_StreamFree(mixer_);
    BASS_StreamFree(source_);
    EngineTest::TearDown();
  }

  // Runs on the feed thread inside its read. Without a lock, so that the
  // test never makes the thread wait.
  static void RecordRead(HDSP, DWORD, void*, DWORD length, void* user) {
    auto* self = static_cast<FeedThreadTest*>(user);
    self->feedThreadId_ = gettid();
    const std::size_t n = self->readCount_.load(std::memory_order_relaxed);
    if (n == self->reads_.size()) return;
    self->reads_[n] = {length, Clock::now()};
    self->readCount_.store(n + 1, std::memory_order_release);
  }

  void Queue(double seconds) {
    std::vector<float> block(static_cast<std::size_t>(seconds * 44100 + 0.5) * 2, 0.25f);
    ASSERT_NE(BASS_StreamPutData(source_, block.data(), static_cast<DWORD>(block.size() * sizeof(float))),
              0xFFFFFFFFu);
  }
  DWORD QueuedBytes() { return BASS_StreamPutData(source_, nullptr, 0); }
  void Drain() {
    std::vector<char> scratch(1 << 20);
    while (QueuedBytes() > 0) {
      const DWORD got = BASS_ChannelGetData(source_, scratch.data(), static_cast<DWORD>(scratch.size()));
      ASSERT_NE(got, 0xFFFFFFFFu);
    }
  }

  // Wakes the thread once and returns the reads it made before it went back
  // to waiting (no read for 300 ms).
  std::vector<Read> Wake() {
    const std::size_t before = readCount_.load(std::memory_order_acquire);
    feed_->SignalRead();
    std::size_t seen = before;
    auto lastChange = Clock::now();
    while (Clock::now() - lastChange < 300ms) {
      std::this_thread::sleep_for(10ms);
      if (const std::size_t now = readCount_.load(std::memory_order_acquire); now != seen) {
        seen = now;
        lastChange = Clock::now();
      }
    }
    return std::vector<Read>(reads_.begin() + static_cast<std::ptrdiff_t>(before),
                             reads_.begin() + static_cast<std::ptrdiff_t>(seen));
  }

  // How often the thread has given up the processor of its own accord (a
  // sleep, a wait).
  static long VoluntarySwitches(pid_t thread) {
    std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    }
    return -1;
  }

  static DWORD Sum(const std::vector<Read>& reads) {
    DWORD total = 0;
    for (const Read& read : reads) total += read.bytes;
    return total;
  }

  HSTREAM source_ = 0;
  HSTREAM mixer_ = 0;
  std::array<Read, 4096> reads_{};
  std::atomic<std::size_t> readCount_{0};
  std::atomic<pid_t> feedThreadId_{0};
  std::unique_ptr<TBroadcastFeedEncoderThrd> feed_;
};

// A wake reads what the push stream holds, in pieces of at most 51,200 bytes,
// and at most 50 of them: the rest waits for the next wake.
TEST_F(FeedThreadTest, EachWakeReadsAtMostFiftyPiecesOf51200Bytes) {
  struct Case {
    const char* name;
    double queuedSeconds;
    std::size_t reads;
    DWORD lastRead;
  };
  const Case cases[] = {
      {"less than one read", 0.1, 1, 35280},
      {"a second", 1.0, 7, 352800 - 6 * kOneRead},
      {"twenty seconds", 20.0, 50, kOneRead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Drain();
    Queue(c.queuedSeconds);
    const DWORD queued = QueuedBytes();
    const std::vector<Read> reads = Wake();
    ASSERT_EQ(reads.size(), c.reads);
    for (std::size_t i = 0; i + 1 < reads.size(); ++i) EXPECT_EQ(reads[i].bytes, kOneRead) << i;
    EXPECT_EQ(reads.back().bytes, c.lastRead);
    EXPECT_EQ(QueuedBytes(), queued - Sum(reads));  // taken through the mixer, nothing more
  }
  // What one wake left, the next one takes.
  const DWORD left = QueuedBytes();
  ASSERT_EQ(left, 20 * 44100 * kFrameBytes - 50 * kOneRead);
  EXPECT_EQ(Wake().size(), 50u);
  EXPECT_EQ(QueuedBytes(), left - 50 * kOneRead);
}

// After every tenth read the thread sleeps a millisecond, and only then: the
// gaps after reads 10, 20, 30 and 40 last that long, and in a wake of 50
// reads the thread gives up the processor six times, five sleeps and its
// return to the wait. (Counted, not timed, so a slow build cannot fake it.)
TEST_F(FeedThreadTest, BreathesAfterEveryTenthRead) {
  Queue(0.1);
  ASSERT_EQ(Wake().size(), 1u);  // the thread makes itself known
  const pid_t thread = feedThreadId_;
  Queue(20.0);
  const long switchesBefore = VoluntarySwitches(thread);
  ASSERT_GE(switchesBefore, 0);
  const std::vector<Read> reads = Wake();
  const long switches = VoluntarySwitches(thread) - switchesBefore;
  ASSERT_EQ(reads.size(), 50u);
  for (std::size_t read = 10; read < 50; read += 10) {
    EXPECT_GE(reads[read].time - reads[read - 1].time, 1ms) << "after read " << read;
  }
  EXPECT_GE(switches, 6);
  EXPECT_LE(switches, 7);  // one more when a lock of the audio layer was taken just then
}

// More than 30 s queued: 20 s of it are thrown away before the wake's reads,
// and the log is told once.
TEST_F(FeedThreadTest, BacklogBeyondThirtySecondsLosesTwentySeconds) {
  const std::string warning = "Problem sending data to a server. Please check network upload speed (Output 1)";
  struct Case {
    double queuedSeconds;
    bool dropped;
  };
  const Case cases[] = {{29.9, false}, {30.0, false}, {30.1, true}, {45.0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queuedSeconds);
    Drain();
    Queue(c.queuedSeconds);
    const DWORD queued = QueuedBytes();
    const int warningsBefore = log_.Count(warning);
    const std::vector<Read> reads = Wake();
    ASSERT_EQ(reads.size(), 50u);
    const DWORD drop = c.dropped ? 20 * 44100 * kFrameBytes : 0;
    EXPECT_EQ(QueuedBytes(), queued - drop - Sum(reads));
    EXPECT_EQ(log_.Count(warning), warningsBefore + (c.dropped ? 1 : 0)) << log_.All();
  }
}

}  // namespace
}  // namespace brenvoy::test
