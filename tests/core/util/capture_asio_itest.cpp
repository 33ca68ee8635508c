// The ASIO family against a private JACK server (dummy driver, 48 kHz): the
// ports of a tone client as input channels, one channel or a joined pair,
// resampling to the rate the program asks for, and a server that stops.
// The devices are found with the program's own look-ups (funcs_bass).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "core/util/funcs_bass.h"
#include "platform/audio/bass_capture.h"
#include "platform/audio/capture/capture_backend.h"
#include "platform/audio/error.h"
#include "tests/support/block_collector.h"
#include "tests/support/callback_guard.h"
#include "tests/support/jack_server.h"
#include "tests/support/tone_analysis.h"

namespace brenvoy::test {
namespace {

using namespace std::chrono_literals;

// Runs the ASIO calls of the capture layer against a JACK server that each test starts for itself,
// mostly with a tone client whose ports appear as input channels. InitServerDevice finds and
// selects the device, ChannelOf turns a port name into a channel index, and a callback enabled on
// that channel reports to the object passed as its user pointer. The selected device is shared
// state that the later calls act on, so selecting comes first, enabling and joining come before
// Start, and the reporting object has to outlive the capture.
DWORD CollectAsio(BOOL input, DWORD, void* buffer, DWORD length, void* user) {
  if (input) static_cast<BlockCollector*>(user)->AddFloat(buffer, length);
  return 1;
}

// Atomic because the notification may arrive on another thread than the one that waits for it.
std::atomic<int> g_resets{0};
void OnAsioNotify(DWORD what, void*) {
  if (what == BASS_ASIO_NOTIFY_RESET) ++g_resets;
}

// Index of the input channel with this port name on the current device, or -1.
int ChannelOf(const std::string& port) {
  BASS_ASIO_INFO info;
  // No current device and no matching port both give -1, so one check for a negative index covers
  // both.
  if (!BASS_ASIO_GetInfo(&info)) return -1;
  for (DWORD ch = 0; ch < info.inputs; ++ch) {
    BASS_ASIO_CHANNELINFO channel;
    // The full port name has to match, client part included, as in tone + ":out_1"; a channel
    // whose info cannot be read is passed over.
    if (BASS_ASIO_ChannelGetInfo(TRUE, ch, &channel) && port == channel.name) return static_cast<int>(ch);
  }
  return -1;
}

// Opens the test server's device the way the audio input does.
int InitServerDevice(const JackServer& jack) {
  const int device = FindASIODevice(jack.name(), "");
  if (device < 0) return -1;
  // ALREADY counts as success because a device left initialised by an earlier look-up can be used
  // as it is.
  if (!BASS_ASIO_Init(device, 0) && BASS_ASIO_ErrorGetCode() != BASS_ERROR_ALREADY) return -1;
  // Selecting explicitly makes the device current on both paths, the fresh init and the ALREADY
  // one; ChannelOf and the channel calls rely on that.
  return BASS_ASIO_SetDevice(static_cast<DWORD>(device)) ? device : -1;
}

TEST(AsioJack, ServerIsListedWithTheToneClientsPortsAsInputChannels) {
  JackServer jack;
  const std::string tone = jack.PlayTone(1000, 1500, 0.5);
  TDeviceNames names;
  TDeviceIds ids;
  GetASIODevices(names, ids);
  auto it = std::find(ids.begin(), ids.end(), jack.name());
  ASSERT_NE(it, ids.end());
  // The two lists run in parallel, so the position of the id in ids picks the matching entry in
  // names.
  const int device = FindASIODevice(jack.name(), names[static_cast<std::size_t>(it - ids.begin())].Name);
  EXPECT_EQ(device, names[static_cast<std::size_t>(it - ids.begin())].Index);

  std::vector<std::string> channels, second;
  GetASIOInputChannels(device, channels, second);
  EXPECT_EQ(channels, second);
  // The dummy driver's two capture ports and the tone client's two outputs.
  EXPECT_NE(std::find(channels.begin(), channels.end(), "[0]: system:capture_1"), channels.end());
  bool tone1 = false, tone2 = false;
  for (const auto& line : channels) {
    // The search starts at "]: " because the channel number before it is not fixed: "[2]: " and
    // "[3]: " followed by the port name both match.
    tone1 |= line.find("]: " + tone + ":out_1") != std::string::npos;
    tone2 |= line.find("]: " + tone + ":out_2") != std::string::npos;
  }
  EXPECT_TRUE(tone1 && tone2);
  // It stays initialised: the program's own init then answers 14.
  BASS_ASIO_Init(device, 0);
  // The error code belongs to the latest call, so it has to be read before another ASIO call is
  // made.
  EXPECT_EQ(BASS_ASIO_ErrorGetCode(), BASS_ERROR_ALREADY);
  EXPECT_TRUE(BASS_ASIO_SetDevice(static_cast<DWORD>(device)));
  EXPECT_TRUE(BASS_ASIO_Free());
  // An unknown id gives -1 instead of falling back to some other device.
  EXPECT_EQ(FindASIODevice("no-such-server", ""), -1);
}

// The audio input's sequence: rate, enable, channel rate, float, (join),
// clear the pause, start.
struct CaptureCase {
  double rate;
  // True joins the second tone port to the first, so each block holds two interleaved channels.
  bool joined;
};

class AsioJackCapture : public testing::TestWithParam<CaptureCase> {};

TEST_P(AsioJackCapture, DeliversTheToneAtTheAskedRate) {
  const auto param = GetParam();
  JackServer jack;
  const std::string tone = jack.PlayTone(1000, 1500, 0.5);
  ASSERT_GE(InitServerDevice(jack), 0);
  // Setup starts from a stopped device; the answer is not checked because nothing may be running
  // yet.
  BASS_ASIO_Stop();
  // The device rate is set before the channel is set up, because the channel's rate is read back
  // from it below.
  ASSERT_TRUE(BASS_ASIO_SetRate(param.rate)) << BASS_ASIO_ErrorGetCode();
  const int ch0 = ChannelOf(tone + ":out_1");
  const int ch1 = ChannelOf(tone + ":out_2");
  ASSERT_GE(ch0, 0);
  ASSERT_GE(ch1, 0);
  BlockCollector blocks;
  ASSERT_TRUE(BASS_ASIO_ChannelEnable(TRUE, static_cast<DWORD>(ch0), &CollectAsio, &blocks));
  ASSERT_TRUE(BASS_ASIO_ChannelSetRate(TRUE, static_cast<DWORD>(ch0), BASS_ASIO_GetRate()));
  // CollectAsio passes its blocks to AddFloat, so the channel has to deliver float samples.
  ASSERT_TRUE(BASS_ASIO_ChannelSetFormat(TRUE, static_cast<DWORD>(ch0), BASS_ASIO_FORMAT_FLOAT));
  int chans = 1;
  if (param.joined) {
    // After the join the callback of ch0 receives both ports, and no callback of its own is
    // enabled for ch1.
    ASSERT_TRUE(BASS_ASIO_ChannelJoin(TRUE, static_cast<DWORD>(ch1), ch0));
    chans = 2;
  }
  ASSERT_TRUE(BASS_ASIO_ChannelReset(TRUE, ch0, BASS_ASIO_RESET_PAUSE));
  EXPECT_FALSE(BASS_ASIO_IsStarted());
  ASSERT_TRUE(BASS_ASIO_Start(0, 0)) << BASS_ASIO_ErrorGetCode();
  EXPECT_TRUE(BASS_ASIO_IsStarted());
  // Waiting for the first block keeps the start-up time out of the 2.5 seconds recorded next.
  ASSERT_TRUE(WaitFor([&] { return blocks.Calls() > 0; }, 3000ms));
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(BASS_ASIO_Stop());
  const std::size_t after_stop = blocks.SampleCount();
  std::this_thread::sleep_for(100ms);
  // Stop has to end the callbacks before it returns: a count taken right after it must still hold
  // 100 ms later.
  EXPECT_EQ(blocks.SampleCount(), after_stop);
  EXPECT_TRUE(BASS_ASIO_Free());

  // The collector counts single values, so a pair at 44100 Hz gives about 88200 a second, and
  // dividing by 2 brings back 44100. The 2% tolerance then allows 882 either way.
  EXPECT_NEAR(blocks.SamplesPerSecond(500ms) / chans, param.rate, param.rate * 0.02);
  EXPECT_LT(blocks.LongestGap(), 60ms);
  auto samples = blocks.Samples();
  ExpectSteadyTone(samples, chans, 0, param.rate, 1000, 0.5);
  // The second port plays 1500 Hz against 1000 Hz on the first, so swapped or mixed channels would
  // fail here.
  if (param.joined) ExpectSteadyTone(samples, chans, 1, param.rate, 1500, 0.5);
}

INSTANTIATE_TEST_SUITE_P(RatesAndPairs, AsioJackCapture,
                         testing::Values(CaptureCase{48000, false}, CaptureCase{48000, true},
                                         CaptureCase{44100, false}, CaptureCase{44100, true}),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names. The cast drops the decimal point that to_string would write
                           // for a double, giving for example "44100_pair".
                           return std::to_string(static_cast<int>(info.param.rate)) +
                                  (info.param.joined ? "_pair" : "_mono");
                         });

TEST(AsioJack, ServerThatStopsEndsTheCaptureAndFreeingLeavesNothingBehind) {
  JackServer jack;
  const std::string tone = jack.PlayTone(1000, 0, 0.5);
  // The baselines are taken once the server and the tone client are up, so later growth comes from
  // the capture itself.
  const int threads_before = CountThreads();
  const int fds_before = CountDescriptors();
  // Cleared before the callback is registered, so a count left from earlier cannot satisfy the
  // wait below.
  g_resets = 0;
  BASS_ASIO_SetNotify(&OnAsioNotify, nullptr);
  ASSERT_GE(InitServerDevice(jack), 0);
  const int ch0 = ChannelOf(tone + ":out_1");
  ASSERT_GE(ch0, 0);
  BlockCollector blocks;
  ASSERT_TRUE(BASS_ASIO_ChannelEnable(TRUE, static_cast<DWORD>(ch0), &CollectAsio, &blocks));
  ASSERT_TRUE(BASS_ASIO_Start(0, 0));
  ASSERT_TRUE(WaitFor([&] { return blocks.Calls() > 20; }, 3000ms));

  jack.Stop();
  // The reset notice shows that the loss was noticed; only from then on is the sample count
  // expected to stand still.
  EXPECT_TRUE(WaitFor([] { return g_resets > 0; }, 3000ms));
  const std::size_t after_loss = blocks.SampleCount();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(blocks.SampleCount(), after_loss);

  auto t0 = std::chrono::steady_clock::now();
  BASS_ASIO_Stop();
  // Free has to succeed although the server is gone, and Stop and Free together have to take less
  // than a second.
  EXPECT_TRUE(BASS_ASIO_Free());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
  BASS_ASIO_SetNotify(nullptr, nullptr);
  // Threads get up to two seconds to disappear. The descriptors are compared once, after that
  // wait.
  EXPECT_TRUE(WaitFor([&] { return CountThreads() <= threads_before; }, 2000ms)) << CountThreads();
  EXPECT_LE(CountDescriptors(), fds_before);
  // The server is gone: its stored id no longer resolves.
  EXPECT_EQ(FindASIODevice(jack.name(), ""), -1);
}

// Reports each callback to the CallbackGuard behind user; the tests close that guard once Stop or
// Free has returned and then expect no late entry.
DWORD GuardedAsio(BOOL, DWORD, void*, DWORD, void* user) {
  static_cast<CallbackGuard*>(user)->Enter(std::chrono::milliseconds(1));
  return 1;
}

TEST(AsioJack, NoCallbackRunsAfterStopOrFreeReturns) {
  JackServer jack;
  const std::string tone = jack.PlayTone(1000, 1500, 0.5);
  CallbackGuard guard;
  for (int round = 0; round < 20; ++round) {
    // The previous round left the guard closed, so it has to be reopened before a callback is
    // enabled again.
    guard.Reopen();
    ASSERT_GE(InitServerDevice(jack), 0);
    const int ch0 = ChannelOf(tone + ":out_1");
    ASSERT_GE(ch0, 0);
    ASSERT_TRUE(BASS_ASIO_ChannelEnable(TRUE, static_cast<DWORD>(ch0), &GuardedAsio, &guard));
    ASSERT_TRUE(BASS_ASIO_ChannelJoin(TRUE, static_cast<DWORD>(ChannelOf(tone + ":out_2")), ch0));
    // Rounds 3, 7, 11, 15 and 19 run at 44100 Hz. They are all odd, so the resampler is exercised
    // on the path that calls Stop before Free.
    if (round % 4 == 3) {
      ASSERT_TRUE(BASS_ASIO_SetRate(44100));  // with the resampler too
    }
    ASSERT_TRUE(BASS_ASIO_Start(0, 0));
    ASSERT_TRUE(WaitFor([&] { return guard.calls() >= 2; }, 3000ms));
    // Odd rounds close the guard after Stop, even rounds after a Free with no Stop before it, so
    // each of the two calls has to wait for a running callback by itself.
    if (round % 2 == 1) {
      ASSERT_TRUE(BASS_ASIO_Stop());
      guard.Closed();
      std::this_thread::sleep_for(15ms);
      ASSERT_TRUE(BASS_ASIO_Free());
    } else {
      ASSERT_TRUE(BASS_ASIO_Free());
      guard.Closed();
    }
    // Gives a callback that slipped through time to show up before the next round reopens the
    // guard.
    std::this_thread::sleep_for(15ms);
  }
  EXPECT_EQ(guard.late(), 0);
}

// Right after the server ended, before the loss may have been noticed: the
// device list is read again (which connects to JACK), then the capture is
// stopped and freed, three times over.
TEST(AsioJack, ListingStoppingAndFreeingRightAfterTheServerEndedIsSafe) {
  for (int round = 0; round < 3; ++round) {
    JackServer jack;
    const std::string tone = jack.PlayTone(1000, 0, 0.5);
    const int threads_before = CountThreads();
    const int fds_before = CountDescriptors();
    ASSERT_GE(InitServerDevice(jack), 0);
    const int ch0 = ChannelOf(tone + ":out_1");
    ASSERT_GE(ch0, 0);
    CallbackGuard guard;
    ASSERT_TRUE(BASS_ASIO_ChannelEnable(TRUE, static_cast<DWORD>(ch0), &GuardedAsio, &guard));
    ASSERT_TRUE(BASS_ASIO_Start(0, 0));
    ASSERT_TRUE(WaitFor([&] { return guard.calls() >= 2; }, 3000ms));

    jack.Stop();
    BASS_ASIO_DEVICEINFO info;
    // Either answer will do, since the server may or may not still be listed at this moment; a
    // failure just has to be reported as DEVICE.
    EXPECT_TRUE(BASS_ASIO_GetDeviceInfo(0, &info) || BASS_ASIO_ErrorGetCode() == BASS_ERROR_DEVICE);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(BASS_ASIO_Stop());
    // Closed between Stop and Free, so a callback that arrives after Stop already counts as late.
    guard.Closed();
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(BASS_ASIO_Free());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
    EXPECT_EQ(guard.late(), 0);
    EXPECT_TRUE(WaitFor([&] { return CountThreads() <= threads_before; }, 2000ms)) << CountThreads();
    EXPECT_LE(CountDescriptors(), fds_before);
  }
}

// Shared by the test and the notification. The device number is a plain field because it is
// written before the notification is registered; the others change while both sides run, so they
// are atomic.
struct FreeOnLoss {
  DWORD device = 0;
  std::atomic<bool> server_gone{false};
  std::atomic<int> resets{0};
  std::atomic<int> freed{0};
};

void FreeDeviceOnReset(DWORD what, void* user) {
  auto* f = static_cast<FreeOnLoss*>(user);
  if (what != BASS_ASIO_NOTIFY_RESET) return;
  ++f->resets;
  // Waits for the server process to be gone: a jackd that sees a client
  // close while it shuts down may leave its slot in JACK's server registry
  // behind (the machine allows only a few servers).
  WaitFor([&] { return f->server_gone.load(); }, 5000ms);
  // In BASSASIO the selected device belongs to the calling thread, so this thread has to select it
  // before Free. The count grows only when both calls succeed.
  if (BASS_ASIO_SetDevice(f->device) && BASS_ASIO_Free()) ++f->freed;
}

// The loss is reported on a thread where the device may be freed at once.
TEST(AsioJack, DeviceCanBeFreedFromTheLossNotification) {
  JackServer jack;
  const std::string tone = jack.PlayTone(1000, 0, 0.5);
  const int threads_before = CountThreads();
  const int fds_before = CountDescriptors();
  FreeOnLoss loss;
  const int device = InitServerDevice(jack);
  ASSERT_GE(device, 0);
  loss.device = static_cast<DWORD>(device);
  const int ch0 = ChannelOf(tone + ":out_1");
  ASSERT_GE(ch0, 0);
  BlockCollector blocks;
  ASSERT_TRUE(BASS_ASIO_ChannelEnable(TRUE, static_cast<DWORD>(ch0), &CollectAsio, &blocks));
  ASSERT_TRUE(BASS_ASIO_Start(0, 0));
  ASSERT_TRUE(WaitFor([&] { return blocks.Calls() > 5; }, 3000ms));
  // Registered last, when loss.device is filled in and blocks are already flowing.
  BASS_ASIO_SetNotify(&FreeDeviceOnReset, &loss);

  jack.Stop();
  // Releases the wait inside FreeDeviceOnReset, so it may be set only once Stop has returned.
  loss.server_gone = true;
  EXPECT_TRUE(WaitFor([&] { return loss.freed > 0; }, 3000ms));
  BASS_ASIO_SetNotify(nullptr, nullptr);
  // One loss has to give exactly one reset notice, even though the device is freed from within it.
  EXPECT_EQ(loss.resets.load(), 1);
  EXPECT_EQ(loss.freed.load(), 1);
  EXPECT_FALSE(BASS_ASIO_SetDevice(loss.device));
  EXPECT_TRUE(WaitFor([&] { return CountThreads() <= threads_before; }, 2000ms)) << CountThreads();
  EXPECT_LE(CountDescriptors(), fds_before);
}

TEST(AsioJack, ServerAsAGenericCaptureDevice) {
  JackServer jack;
  auto backend = platform::audio::capture::MakeJackBackend();
  auto devices = backend->Enumerate();
  auto it = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.id == jack.name(); });
  ASSERT_NE(it, devices.end());
  EXPECT_EQ(it->mix_freq, 48000u);
  EXPECT_EQ(it->mix_chans, 2u);  // the dummy driver's two capture ports
  BlockCollector blocks;
  int error = -1;
  // The device runs at 48000 Hz and the stream is asked for 44100, so this path has to resample as
  // well. The callback answers true to keep the stream going.
  auto stream = backend->Open(*it, {44100, 2, platform::audio::capture::SampleKind::Float32},
                              [&](const void* data, std::size_t bytes) {
                                blocks.AddFloat(data, bytes);
                                return true;
                              },
                              nullptr, error);
  ASSERT_TRUE(stream) << error;
  ASSERT_EQ(stream->Start(), 0);
  ASSERT_TRUE(WaitFor([&] { return blocks.Calls() > 0; }, 3000ms));
  std::this_thread::sleep_for(1500ms);
  // Destroying the stream ends the capture before the blocks are evaluated; its callback holds
  // blocks by reference.
  stream.reset();
  EXPECT_NEAR(blocks.SamplesPerSecond(300ms) / 2, 44100, 44100 * 0.03);
  // More channels than the server has, or 16-bit samples: refused.
  EXPECT_FALSE(backend->Open(*it, {48000, 3, platform::audio::capture::SampleKind::Float32}, nullptr, nullptr, error));
  EXPECT_EQ(error, BASS_ERROR_FORMAT);
  EXPECT_FALSE(backend->Open(*it, {48000, 2, platform::audio::capture::SampleKind::Int16}, nullptr, nullptr, error));
  EXPECT_EQ(error, BASS_ERROR_FORMAT);
}

// The test writes device before it enables the callback in each round, so only the fields that
// change while callbacks run are atomic.
struct AsioReentrant {
  DWORD device = 0;
  std::atomic<int> calls{0};
  std::atomic<int> refused{0};
  std::atomic<bool> stop_inside{false};
};

DWORD AsioCallsTheLayer(BOOL, DWORD, void*, DWORD, void* user) {
  auto* r = static_cast<AsioReentrant*>(user);
  ++r->calls;
  if (BASS_ASIO_SetDevice(r->device)) {
    BASS_ASIO_GetRate();
    if (r->stop_inside) {
      // Stopping or freeing from here would wait for this very callback.
      if (!BASS_ASIO_Stop() && BASS_ASIO_ErrorGetCode() == BASS_ERROR_BUSY) ++r->refused;
      // Stop and Free each add one when refused with BUSY, so a single callback can bring refused
      // to 2.
      if (!BASS_ASIO_Free() && BASS_ASIO_ErrorGetCode() == BASS_ERROR_BUSY) ++r->refused;
    }
  }
  return 1;
}

TEST(AsioJack, CallbackThatCallsTheLayerNeitherDeadlocksNorStopsItself) {
  JackServer jack;
  const std::string tone = jack.PlayTone(1000, 0, 0.5);
  AsioReentrant reentrant;
  for (int round = 0; round < 10; ++round) {
    // Reset while nothing is running, so the wait for three calls counts this round's callbacks
    // only.
    reentrant.calls = 0;
    const int device = InitServerDevice(jack);
    ASSERT_GE(device, 0);
    reentrant.device = static_cast<DWORD>(device);
    const int ch0 = ChannelOf(tone + ":out_1");
    ASSERT_TRUE(BASS_ASIO_ChannelEnable(TRUE, static_cast<DWORD>(ch0), &AsioCallsTheLayer, &reentrant));
    ASSERT_TRUE(BASS_ASIO_Start(0, 0));
    ASSERT_TRUE(WaitFor([&] { return reentrant.calls >= 3; }, 3000ms));
    // The flag is never cleared again, so only the last round may set it.
    if (round == 9) {
      reentrant.stop_inside = true;
      ASSERT_TRUE(WaitFor([&] { return reentrant.refused >= 2; }, 3000ms));
      EXPECT_TRUE(BASS_ASIO_IsStarted());  // still running: only the main thread stops it
    }
    ASSERT_TRUE(BASS_ASIO_Stop());
    ASSERT_TRUE(BASS_ASIO_Free());
  }
}

TEST(AsioJack, RefusedRatesChannelsAndFormats) {
  JackServer jack;
  ASSERT_GE(InitServerDevice(jack), 0);
  EXPECT_EQ(BASS_ASIO_GetRate(), 48000.0);
  EXPECT_FALSE(BASS_ASIO_SetRate(1000000));
  EXPECT_EQ(BASS_ASIO_ErrorGetCode(), BASS_ERROR_FREQ);
  EXPECT_FALSE(BASS_ASIO_SetRate(0));
  EXPECT_EQ(BASS_ASIO_ErrorGetCode(), BASS_ERROR_FREQ);
  BASS_ASIO_INFO info;
  ASSERT_TRUE(BASS_ASIO_GetInfo(&info));
  // Channel numbers start at 0, so info.inputs is the first one out of range: with two inputs, 0
  // and 1 exist and 2 is refused.
  EXPECT_FALSE(BASS_ASIO_ChannelEnable(TRUE, info.inputs, &CollectAsio, nullptr));
  EXPECT_EQ(BASS_ASIO_ErrorGetCode(), BASS_ERROR_ILLPARAM);
  EXPECT_FALSE(BASS_ASIO_ChannelSetFormat(TRUE, 0, 17));
  EXPECT_EQ(BASS_ASIO_ErrorGetCode(), BASS_ERROR_FORMAT);
  EXPECT_FALSE(BASS_ASIO_ChannelJoin(TRUE, 0, 0));  // not with itself
  EXPECT_EQ(BASS_ASIO_ErrorGetCode(), BASS_ERROR_ILLPARAM);
  EXPECT_FALSE(BASS_ASIO_ChannelEnable(FALSE, 0, &CollectAsio, nullptr));  // no outputs
  EXPECT_TRUE(BASS_ASIO_Free());
  // The first Free left nothing to free, so the second one fails with INIT.
  EXPECT_FALSE(BASS_ASIO_Free());
  EXPECT_EQ(BASS_ASIO_ErrorGetCode(), BASS_ERROR_INIT);
  EXPECT_FALSE(BASS_ASIO_Init(100000, 0));
  EXPECT_EQ(BASS_ASIO_ErrorGetCode(), BASS_ERROR_DEVICE);
}

}  // namespace
}  // namespace brenvoy::test
