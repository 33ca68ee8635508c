// How the ALSA capture thread answers the errors a read can report: an
// overrun (-EPIPE), a suspended device (-ESTRPIPE) and an interrupted call
// (-EINTR) are recovered and the capture goes on; only an error it cannot
// recover from ends it and reports the device lost.
//
// The stream reads ALSA's built-in "null" PCM (silence, no daemon needed); the
// errors are injected by this program's own snd_pcm_readi, which stands in for
// the library's (calls from the backend bind to it) and forwards to the real
// one otherwise. The null PCM stays running throughout, as a device that
// resumes after a suspend does, so a recovery that insists on starting an
// already running PCM fails here as it does on such hardware.
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "platform/audio/capture/capture_backend.h"
#include "platform/audio/error.h"

namespace {

// The error the next read reports instead of reading (0: read for real).
std::atomic<int> g_inject_error{0};

using ReadiFn = snd_pcm_sframes_t (*)(snd_pcm_t*, void*, snd_pcm_uframes_t);

}  // namespace

extern "C" snd_pcm_sframes_t snd_pcm_readi(snd_pcm_t* pcm, void* buffer, snd_pcm_uframes_t size) {
  static const auto real = reinterpret_cast<ReadiFn>(dlsym(RTLD_NEXT, "snd_pcm_readi"));
  if (int error = g_inject_error.exchange(0); error != 0) return -error;
  return real(pcm, buffer, size);
}

namespace platform::audio::capture {
namespace {

using namespace std::chrono_literals;

template <typename Pred>
bool WaitFor(Pred done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Counters {
  std::atomic<int> blocks{0};
  std::atomic<int> lost{0};
};

struct RecoveryCase {
  const char* what;
  int error;          // errno value the read reports once
  bool keeps_going;   // capture continues afterwards
};

void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.what; }

class AlsaReadErrors : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(AlsaReadErrors, RecoverableErrorsKeepTheCaptureGoing) {
  const RecoveryCase& c = GetParam();
  Counters counters;
  auto backend = MakeAlsaBackend();
  DeviceDesc null_pcm;
  null_pcm.id = "null";
  int error = -1;
  auto stream = backend->Open(
      null_pcm, Format{44100, 2, SampleKind::Int16},
      [&](const void*, std::size_t) {
        ++counters.blocks;
        // The null PCM has data at once; keep the pace sane.
        std::this_thread::sleep_for(1ms);
        return true;
      },
      [&] { ++counters.lost; }, error);
  ASSERT_NE(stream, nullptr) << error;
  ASSERT_EQ(error, BASS_OK);
  ASSERT_EQ(stream->Start(), BASS_OK);
  ASSERT_TRUE(WaitFor([&] { return counters.blocks >= 5; }, 2000ms));

  g_inject_error = c.error;
  ASSERT_TRUE(WaitFor([&] { return g_inject_error == 0; }, 2000ms));  // the read saw it
  const int before = counters.blocks;
  if (c.keeps_going) {
    EXPECT_TRUE(WaitFor([&] { return counters.blocks >= before + 20; }, 2000ms)) << c.what;
    EXPECT_EQ(counters.lost.load(), 0) << c.what;
    EXPECT_TRUE(stream->Started()) << c.what;
  } else {
    EXPECT_TRUE(WaitFor([&] { return counters.lost == 1; }, 2000ms)) << c.what;
    const int after_loss = counters.blocks;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(counters.blocks.load(), after_loss) << c.what;
    EXPECT_FALSE(stream->Started()) << c.what;
    EXPECT_EQ(stream->Start(), BASS_ERROR_DEVICE) << c.what;
  }
  stream->Stop();
  const int stopped = counters.blocks;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(counters.blocks.load(), stopped) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AlsaReadErrors,
    ::testing::Values(RecoveryCase{"overrun", EPIPE, true}, RecoveryCase{"suspended, then resumed", ESTRPIPE, true},
                      RecoveryCase{"interrupted", EINTR, true}, RecoveryCase{"device gone", ENODEV, false},
                      RecoveryCase{"bad state", EBADFD, false}),
    [](const auto& info) {
      switch (info.param.error) {
        case EPIPE: return std::string("Overrun");
        case ESTRPIPE: return std::string("Suspended");
        case EINTR: return std::string("Interrupted");
        case ENODEV: return std::string("DeviceGone");
        default: return std::string("BadState");
      }
    });

}  // namespace
}  // namespace platform::audio::capture
