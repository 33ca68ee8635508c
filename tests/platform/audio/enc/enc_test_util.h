#pragma once
// Helpers of the encoder tests: a push stream fed with a tone in real time
// and read the way the feed thread reads an output, listeners run as
// ffmpeg/ffprobe, and a tone check on decoded PCM.
#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/bass.h"
#include "platform/audio/bass_enc.h"
#include "platform/os/process.h"
#include "tests/support/process_counts.h"

namespace brenvoy::test {

// A float decoding push stream; a thread puts 20 ms of a sine tone into it
// every 20 ms and reads it, which feeds every encoder started on it.
class TonePump {
 public:
  TonePump(DWORD freq, DWORD chans, double tone_hz = 1000.0, float amplitude = 0.5f)
      : freq_(freq), chans_(chans), tone_hz_(tone_hz), amplitude_(amplitude) {
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    stream_ = BASS_StreamCreate(freq, chans, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, STREAMPROC_PUSH, nullptr);
  }
  ~TonePump() {
    Stop();
    if (stream_ != 0) BASS_StreamFree(stream_);
  }
  HSTREAM Stream() const { return stream_; }
  // Frees the stream now (and with it encoders started with 0x40000).
  void FreeStream() {
    Stop();
    BASS_StreamFree(stream_);
    stream_ = 0;
  }
  void Start() {
    running_ = true;
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    const std::size_t frames = freq_ / 50;
    std::vector<float> block(frames * chans_);
    std::vector<float> out(block.size());
    auto next = std::chrono::steady_clock::now();
    while (running_) {
      for (std::size_t f = 0; f < frames; ++f, ++position_) {
        const float v = amplitude_ * static_cast<float>(std::sin(2.0 * std::numbers::pi * tone_hz_ * position_ / freq_));
        for (DWORD c = 0; c < chans_; ++c) block[f * chans_ + c] = v;
      }
      const DWORD bytes = static_cast<DWORD>(block.size() * sizeof(float));
      BASS_StreamPutData(stream_, block.data(), bytes);
      BASS_ChannelGetData(stream_, out.data(), bytes);
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
    }
  }

  const DWORD freq_, chans_;
  const double tone_hz_;
  const float amplitude_;
  HSTREAM stream_ = 0;
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::uint64_t position_ = 0;
};

// Runs a program and returns its standard output (at most `timeout`).
inline std::string Capture(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
  platform::os::ProcessOptions o;
  o.argv = std::move(argv);
  o.stdout_mode = platform::os::StdioMode::Pipe;
  // BRENVOY_TEST_VERBOSE shows what the listener programs complain about.
  if (std::getenv("BRENVOY_TEST_VERBOSE") != nullptr) o.stderr_mode = platform::os::StdioMode::Inherit;
  std::error_code ec;
  platform::os::Process p = platform::os::Process::Start(o, ec);
  if (!p.Valid()) return {};
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const int fd = p.Stdout().Get();
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 100) <= 0) continue;
    char buffer[65536];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  p.Kill();
  p.WaitFor(std::chrono::seconds(2));
  return out;
}

struct StreamFormat {
  int rate = 0;
  int channels = 0;
};

inline StreamFormat Probe(const std::string& url) {
  const std::string text = Capture({"ffprobe", "-v", "error", "-rw_timeout", "10000000", "-show_entries",
                                    "stream=sample_rate,channels", "-of", "default=nw=1", url},
                                   std::chrono::seconds(20));
  StreamFormat f;
  if (auto p = text.find("sample_rate="); p != std::string::npos) f.rate = std::atoi(text.c_str() + p + 12);
  if (auto p = text.find("channels="); p != std::string::npos) f.channels = std::atoi(text.c_str() + p + 9);
  return f;
}

// Decodes `seconds` of the stream at its own rate and channel count.
inline std::vector<std::int16_t> Decode(const std::string& url, double seconds) {
  const std::string raw = Capture({"ffmpeg", "-nostdin", "-loglevel", "error", "-rw_timeout", "10000000", "-i", url,
                                   "-t", std::to_string(seconds), "-f", "s16le", "pipe:1"},
                                  std::chrono::seconds(30));
  std::vector<std::int16_t> samples(raw.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(static_cast<unsigned char>(raw[2 * i]) |
                                           (static_cast<unsigned char>(raw[2 * i + 1]) << 8));
  }
  return samples;
}

struct ToneMeasure {
  double hz = 0;
  double rms = 0;
};

// Frequency from the zero crossings of the first channel, skipping the
// first quarter (encoder start-up and the decoder's priming).
inline ToneMeasure MeasureTone(const std::vector<std::int16_t>& s, int rate, int channels) {
  ToneMeasure m;
  if (channels <= 0 || rate <= 0) return m;
  const std::size_t frames = s.size() / static_cast<std::size_t>(channels);
  const std::size_t from = frames / 4;
  if (frames - from < static_cast<std::size_t>(rate) / 10) return m;
  std::size_t crossings = 0;
  double energy = 0;
  for (std::size_t f = from + 1; f < frames; ++f) {
    const int a = s[(f - 1) * channels], b = s[f * channels];
    if ((a < 0) != (b < 0)) ++crossings;
    energy += double(b) * b;
  }
  const double duration = double(frames - from - 1) / rate;
  m.hz = crossings / 2.0 / duration;
  m.rms = std::sqrt(energy / double(frames - from - 1)) / 32768.0;
  return m;
}

// Our child processes (zombies included).
inline int ChildProcesses() {
  int count = 0;
  DIR* d = opendir("/proc");
  if (d == nullptr) return -1;
  const std::string me = std::to_string(getpid());
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // after ") " comes the state, then the parent id
    std::size_t pos = close + 2;
    pos = line.find(' ', pos) + 1;
    if (line.substr(pos, line.find(' ', pos) - pos) == me) ++count;
  }
  closedir(d);
  return count;
}

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace brenvoy::test
