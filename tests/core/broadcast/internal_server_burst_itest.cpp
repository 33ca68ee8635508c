// How far behind live a listener who joins the built-in server late starts:
// the real encoders (lame, oggenc, flac) behind the engine's server, a
// listener that records what it gets from the moment it connects, and a
// switch of the tone's frequency right after that moment. Where the switch
// lies in the recording tells how much older than live its start was.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "core/broadcast/broadcast_main.h"
#include "tests/core/broadcast/broadcast_test_support.h"
#include "platform/os/process.h"
#include "tests/support/tcp_stub.h"

namespace brenvoy::test {
namespace {

constexpr double kSwitchedFrequency = 2000;

struct BurstCase {
  const char* name;
  std::int32_t format;
  std::int32_t bitrate;
};

void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.name; }

class InternalServerBurstTest : public EngineTest, public ::testing::WithParamInterface<BurstCase> {};

// Connects to the server on loopback, asks for the stream and records it for
// `time` on a thread of its own; `joined` is when the request went out.
class Recorder {
 public:
  Recorder(std::uint16_t port, std::chrono::milliseconds time) {
    fd_ = platform::os::UniqueFd(ConnectLoopback(port));
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    if (fd_.Valid()) {
      [[maybe_unused]] const ssize_t n = send(fd_.Get(), request.data(), request.size(), MSG_NOSIGNAL);
    }
    joined_ = Clock::now();
    thread_ = std::thread([this, time] {
      const auto end = joined_ + time;
      while (Clock::now() < end) {
        pollfd p{fd_.Get(), POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        char buffer[16384];
        const ssize_t n = recv(fd_.Get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        data_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  ~Recorder() { Wait(); }
  void Wait() {
    if (thread_.joinable()) thread_.join();
  }
  Clock::time_point Joined() const { return joined_; }
  // The stream after the answer's head (call after Wait).
  std::string Stream() const {
    const auto end = data_.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : data_.substr(end + 4);
  }

 private:
  platform::os::UniqueFd fd_;
  Clock::time_point joined_;
  std::string data_;
  std::thread thread_;
};

// Decodes a recorded stream with ffmpeg to mono float samples at 44100 Hz.
std::vector<float> Decode(const std::string& stream) {
  const auto file = MakeTempDir("burst") / "stream";
  std::ofstream(file, std::ios::binary) << stream;
  const std::string pcm =
      RunAndCapture({"ffmpeg", "-v", "error", "-i", file.string(), "-ac", "1", "-ar", "44100", "-f", "f32le", "-"});
  std::vector<float> samples(pcm.size() / sizeof(float));
  std::memcpy(samples.data(), pcm.data(), samples.size() * sizeof(float));
  return samples;
}

// The time into `samples` from which on the tone stays above 1500 Hz (10 ms
// pieces, rising zero crossings), or a negative value when it never does.
double SwitchTime(const std::vector<float>& samples) {
  constexpr std::size_t kPiece = 441;
  constexpr int kSteadyPieces = 10;
  int steady = 0;
  for (std::size_t start = 0; start + kPiece <= samples.size(); start += kPiece) {
    int rising = 0;
    for (std::size_t i = start + 1; i < start + kPiece; ++i) rising += samples[i - 1] < 0 && samples[i] >= 0 ? 1 : 0;
    const double hz = rising / (static_cast<double>(kPiece) / 44100.0);
    steady = hz > 1500 ? steady + 1 : 0;
    if (steady == kSteadyPieces) return static_cast<double>(start - (kSteadyPieces - 1) * kPiece) / 44100.0;
  }
  return -1;
}

// The burst is the buffer time of audio whatever the stream's real bit rate:
// a late listener starts no more than the buffer time plus 1 s behind live.
TEST_P(InternalServerBurstTest, ALateListenerStartsWithinTheBufferTimeOfLive) {
  const BurstCase& c = GetParam();
  constexpr std::int32_t kBufferMs = 2000;
  settings_->InternalServerBufferSizeMs(kBufferMs);
  const std::uint16_t port = FreeTcpPort();
  TBroadcastOutput& output = AddOutput("[IA]:" + std::to_string(port), c.format);
  output.iBitrate(c.bitrate);
  StartOutput(0);
  ASSERT_TRUE(WaitRunning(output)) << log_.All();
  // Long enough for any burst of the buffer time, and for more than the
  // buffer time plus 1 s of older audio to be there to give.
  PumpFor(8s);
  Recorder recorder(port, 5s);
  const Clock::time_point switched = tone_->SwitchFrequency(kSwitchedFrequency);
  PumpFor(5200ms);
  recorder.Wait();
  const std::vector<float> samples = Decode(recorder.Stream());
  ASSERT_GT(samples.size(), 44100u) << recorder.Stream().size() << " bytes recorded";
  const double at = SwitchTime(samples);
  ASSERT_GE(at, 0) << "no switch in " << samples.size() / 44100.0 << " s of decoded stream";
  // The recording's start was live `behind` before the listener joined.
  const double behind = at - std::chrono::duration<double>(switched - recorder.Joined()).count();
  std::printf("%s: a late listener starts %.2f s behind live\n", c.name, behind);
  EXPECT_LE(behind, kBufferMs / 1000.0 + 1.0);
  EXPECT_GT(behind, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Formats, InternalServerBurstTest,
                         ::testing::Values(BurstCase{"MP3", ofMP3, 128}, BurstCase{"OggVorbis", ofOGG, 128},
                                           BurstCase{"FLAC", ofFLAC, 0}),
                         [](const ::testing::TestParamInfo<BurstCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brenvoy::test
