// The audio input against real capture devices: a private PulseAudio daemon
// (its null sink's monitor as the loopback device, and ALSA's "default" PCM
// through the pulse plug-in) and a private JACK server with a tone client.
// Tones arrive in the main mixer at 44.1 kHz; devices that go away are
// reported and brought back by the stall monitor.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/audio_input/jiv_audioengine.h"
#include "core/util/funcs_bass.h"
#include "tests/core/audio_input/input_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/jack_server.h"
#include "tests/support/pulse_server.h"
#include "tests/support/temp_env.h"
#include "tests/support/tone_analysis.h"

namespace brenvoy::test {
namespace {

using namespace std::chrono_literals;

constexpr double kMixerRate = 44100;
constexpr double kAmplitude = 0.5;

class AudioInputDeviceTest : public AudioInputFixture {
 protected:
  // Opens the input from the settings and taps the main mixer.
  void Open() {
    ASSERT_TRUE(InitInputSource(true)) << (report_.lines().empty() ? "" : report_.lines().back());
    ASSERT_NE(MixerChan.load(), 0u);
    tap_ = std::make_unique<MixerTap>(static_cast<std::size_t>(kMixerRate * 2 * 30));
    tap_->Attach(MixerChan);
  }
  // Lets audio flow for `time`, serving the main thread meanwhile.
  void Flow(std::chrono::milliseconds time) { report_.WaitFor([] { return false; }, time); }

  // The tone that went through the main mixer on `channel`: frequency, level
  // and gaps over one second from 0.2 s after it began.
  void ExpectTone(int channel, double hz) {
    const auto samples = tap_->Samples();
    const std::size_t start = FirstSoundFrame(samples, 2, channel);
    const auto from = start + static_cast<std::size_t>(0.2 * kMixerRate);
    const auto frames = static_cast<std::size_t>(kMixerRate);
    ASSERT_LE((from + frames) * 2, samples.size()) << "the tone did not arrive on channel " << channel;
    const std::vector<float> window(samples.begin() + static_cast<long>(from * 2),
                                    samples.begin() + static_cast<long>((from + frames) * 2));
    const ToneStats stats = AnalyseTone(window, 2, channel, kMixerRate);
    EXPECT_NEAR(stats.frequency, hz, 1.0) << "channel " << channel;
    EXPECT_NEAR(stats.rms_db, SineRmsDb(kAmplitude), 0.5) << "channel " << channel;
    EXPECT_LT(stats.longest_silence, static_cast<std::size_t>(0.005 * kMixerRate)) << "channel " << channel;
  }
  // The main mixer produced audio at the pace of the clock on the wall.
  void ExpectRealTimePace() {
    EXPECT_NEAR(tap_->FramesPerSecond(500ms), kMixerRate, kMixerRate * 0.02);
  }

  // Closes everything while the servers of the test still run.
  void Release() {
    tap_.reset();
    ReleaseAudioDevices();
  }

  std::unique_ptr<MixerTap> tap_;
};

// ---- Tones through each family ---------------------------------------------------------------------

TEST_F(AudioInputDeviceTest, FirstRunDefaultCapturesWhatTheComputerPlaysThroughTheLoopbackDevice) {
  PulseServer pulse;
  pulse.PlayTone(1000, 1000, kAmplitude, 30);
  // The settings as a first run leaves them: WASAPI, ":defloopback", 44100.
  ASSERT_EQ(ini().DevType, 1);
  ASSERT_EQ(ini().DevID, ":defloopback");
  Open();
  const int device = ActiveDevIdx;
  BASS_WASAPI_DEVICEINFO info;
  ASSERT_TRUE(BASS_WASAPI_GetDeviceInfo(static_cast<DWORD>(device), &info));
  EXPECT_EQ(std::string(info.id), pulse.monitor_name());
  // The input stream runs at the device's 48 kHz; the mixer at 44.1 kHz.
  BASS_CHANNELINFO input;
  ASSERT_TRUE(BASS_ChannelGetInfo(InputChan, &input));
  EXPECT_EQ(input.freq, 48000u);
  // The output it captures is held open beside it.
  EXPECT_TRUE(BASS_WASAPI_SetDevice(static_cast<DWORD>(device - 1)));

  Flow(3000ms);
  ExpectTone(0, 1000);
  ExpectTone(1, 1000);
  ExpectRealTimePace();
  // The meter shows the tone's peak on both sides.
  const std::int32_t meter = LevelMeterValue;
  EXPECT_NEAR(meter & 0xFFFF, kAmplitude * 32768, 1000);
  EXPECT_NEAR(meter >> 16, kAmplitude * 32768, 1000);
  EXPECT_EQ(report_.lines(), std::vector<std::string>{});
  Release();
}

TEST_F(AudioInputDeviceTest, RecordingFamilyCapturesThroughAlsaAt16Bit) {
  PulseServer pulse;
  pulse.PlayTone(1000, 1000, kAmplitude, 30);
  ini().DevType = 0;
  ini().DevID = ":default";
  Open();
  EXPECT_EQ(ActiveDevIdx.load(), 0);
  BASS_CHANNELINFO input;
  ASSERT_TRUE(BASS_ChannelGetInfo(InputChan, &input));
  EXPECT_EQ(input.freq, 44100u);
  EXPECT_EQ(input.flags & BASS_SAMPLE_FLOAT, 0u);
  Flow(3000ms);
  ExpectTone(0, 1000);
  ExpectTone(1, 1000);
  ExpectRealTimePace();
  EXPECT_EQ(report_.lines(), std::vector<std::string>{});
  Release();
}

TEST_F(AudioInputDeviceTest, EventDrivenTimingIsAskedForInputsOnlyNeverForLoopback) {
  PulseServer pulse;
  pulse.PlayTone(1000, 1000, kAmplitude, 30);  // something to capture on the loopback
  ini().EventDrivenWASAPI = true;
  const auto expect_open_with = [&](DWORD flags) {
    Open();
    ASSERT_TRUE(BASS_WASAPI_SetDevice(static_cast<DWORD>(ActiveDevIdx.load())));
    BASS_WASAPI_INFO info;
    ASSERT_TRUE(BASS_WASAPI_GetInfo(&info));
    EXPECT_EQ(info.initflags, flags);
    Flow(1500ms);
    EXPECT_GT(tap_->Frames(), static_cast<std::size_t>(kMixerRate / 2));
  };
  expect_open_with(BASS_WASAPI_AUTOFORMAT);

  pulse.Pactl({"load-module", "module-null-source", "source_name=brenvoy_in", "rate=44100"});
  TDeviceNames names;
  TDeviceIds ids;
  GetWASAPIInputDevices(names, ids);
  ASSERT_EQ(ids, TDeviceIds{"brenvoy_in"});
  ini().DevID = "brenvoy_in";
  expect_open_with(BASS_WASAPI_AUTOFORMAT | BASS_WASAPI_EVENT);
  Release();
  EXPECT_EQ(report_.lines(), std::vector<std::string>{});
}

// The input channel numbers of the tone client's ports on the test server.
std::vector<int> ToneChannels(const JackServer& jack, const std::string& client) {
  const int device = FindASIODevice(jack.name(), "");
  std::vector<std::string> lines, second;
  GetASIOInputChannels(device, lines, second);
  std::vector<int> result;
  for (const char* port : {":out_1", ":out_2"}) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].ends_with(client + port)) result.push_back(static_cast<int>(i));
    }
  }
  return result;
}

TEST_F(AudioInputDeviceTest, AsioFamilyCapturesOneChannelAndAJoinedPairFromJack) {
  JackServer jack;
  const std::string client = jack.PlayTone(1000, 1500, kAmplitude);
  const auto channels = ToneChannels(jack, client);
  ASSERT_EQ(channels.size(), 2u);
  ini().DevType = 2;
  ini().DevID = jack.name();

  struct Case {
    int chan1;
    DWORD chans;
    double right_hz;
  };
  // One channel (the second given as -1, or the same as the first), spread to
  // both sides of the mixer; and the pair, left and right.
  for (const Case c : {Case{-1, 1, 1000}, Case{channels[0], 1, 1000}, Case{channels[1], 2, 1500}}) {
    SCOPED_TRACE(c.chan1);
    ini().AsioChan0 = channels[0];
    ini().AsioChan1 = c.chan1;
    Open();
    BASS_CHANNELINFO input;
    ASSERT_TRUE(BASS_ChannelGetInfo(InputChan, &input));
    EXPECT_EQ(input.chans, c.chans);
    EXPECT_EQ(input.freq, 44100u);  // the device follows the mixer's rate
    Flow(2500ms);
    ExpectTone(0, 1000);
    ExpectTone(1, c.right_hz);
    ExpectRealTimePace();
    tap_.reset();
  }
  EXPECT_EQ(report_.lines(), std::vector<std::string>{});
  Release();
}

// ---- Faults --------------------------------------------------------------------------------------------

TEST_F(AudioInputDeviceTest, LoopbackDeviceThatDisappearsIsReportedRetriedAndCapturesAgainWhenBack) {
  PulseServer pulse;
  const int threads_before = CountThreads();
  const int fds_before = CountDescriptors();
  pulse.PlayTone(1000, 1000, kAmplitude, 60);
  Open();
  const HSTREAM mixer = MixerChan;
  Flow(1000ms);
  ASSERT_GT(tap_->Frames(), 0u);

  ASSERT_TRUE(pulse.UnloadNullSink());
  // Once, about 2 s after the last data; the first re-init 50 ms later finds
  // the device missing.
  ASSERT_TRUE(report_.WaitFor([&] { return report_.Count(kStallLine) == 1; }, 4000ms));
  const std::string init_error =
      "Device init error: wrong device selected, please check settings (code=23). Please check settings.";
  ASSERT_TRUE(report_.WaitFor([&] { return report_.Count(init_error) == 1; }, 2000ms));
  // One retry waits, and nothing else runs for it.
  EXPECT_TRUE(report_.WaitFor([] { return PendingReinitThreads() == 1; }, 1000ms));
  // Everything else kept running: the main thread answers, the mixer with
  // its DSPs stays for the outputs.
  EXPECT_EQ(MixerChan.load(), mixer);

  // The device comes back; the next try, 10 s after the failed one, opens it.
  ASSERT_TRUE(pulse.LoadNullSink());
  pulse.PlayTone(1000, 1000, kAmplitude, 60);
  const std::size_t frames_while_away = tap_->Frames();
  ASSERT_TRUE(report_.WaitFor([&] { return PendingReinitThreads() == 0; }, 12000ms));
  EXPECT_EQ(report_.Count(init_error), 1);
  EXPECT_EQ(report_.Count(kStallLine), 1);
  EXPECT_EQ(MixerChan.load(), mixer);
  Flow(1500ms);
  EXPECT_GT(tap_->Frames(), frames_while_away + static_cast<std::size_t>(kMixerRate));
  EXPECT_GT(LevelMeterValue.load() & 0xFFFF, 8000);

  tap_.reset();
  ReleaseAudioDevices();
  pulse.StopTone();
  EXPECT_TRUE(report_.WaitFor([&] { return CountThreads() <= threads_before; }, 3000ms)) << CountThreads();
  EXPECT_LE(CountDescriptors(), fds_before);
}

TEST_F(AudioInputDeviceTest, JackServerThatStopsIsReportedAndClosingLeavesNothingBehind) {
  std::optional<JackServer> jack(std::in_place);
  const std::string client = jack->PlayTone(1000, 0, kAmplitude);
  const auto channels = ToneChannels(*jack, client);
  ASSERT_EQ(channels.size(), 1u);
  const std::string name = jack->name();
  ini().DevType = 2;
  ini().DevID = name;
  ini().AsioChan0 = channels[0];
  const int threads_before = CountThreads();
  const int fds_before = CountDescriptors();
  Open();
  Flow(1000ms);
  ASSERT_GT(tap_->Frames(), 0u);

  jack->Stop();
  ASSERT_TRUE(report_.WaitFor([&] { return report_.Count(kStallLine) == 1; }, 4000ms));
  const std::string init_error = "Device init error: wrong device selected, please check settings (code=23)";
  ASSERT_TRUE(report_.WaitFor([&] { return report_.Count(init_error) == 1; }, 3000ms));

  // The same server comes back with its tone client; the retry opens it.
  jack->Restart();
  jack->PlayTone(1000, 0, kAmplitude, client + "_again");
  const std::size_t frames_while_away = tap_->Frames();
  ASSERT_TRUE(report_.WaitFor([&] { return PendingReinitThreads() == 0; }, 12000ms));
  Flow(1500ms);
  EXPECT_GT(tap_->Frames(), frames_while_away + static_cast<std::size_t>(kMixerRate));

  tap_.reset();
  const auto t0 = std::chrono::steady_clock::now();
  ReleaseAudioDevices();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
  jack.reset();
  EXPECT_TRUE(report_.WaitFor([&] { return CountThreads() <= threads_before; }, 3000ms)) << CountThreads();
  EXPECT_LE(CountDescriptors(), fds_before);
}

TEST_F(AudioInputDeviceTest, RefusedSampleRateIsReportedWithTheFamilysText) {
  JackServer jack;
  const std::string client = jack.PlayTone(1000, 0, kAmplitude);
  const auto channels = ToneChannels(jack, client);
  ASSERT_EQ(channels.size(), 1u);
  ini().DevType = 2;
  ini().DevID = jack.name();
  ini().AsioChan0 = channels[0];
  ini().MixerFreq = 400000;  // beyond what the device takes
  EXPECT_FALSE(InitInputSource(true));
  ASSERT_FALSE(report_.lines().empty());
  EXPECT_EQ(report_.lines().back(), "Device init error: illegal sample rate (code=25)");
  EXPECT_EQ(panel_events_.back(), true);
  // A good rate afterwards opens the same device again (it was closed).
  ini().MixerFreq = 44100;
  Open();
  Flow(1000ms);
  EXPECT_GT(tap_->Frames(), static_cast<std::size_t>(0.5 * kMixerRate));
  EXPECT_EQ(panel_events_.back(), false);
  Release();
}

TEST_F(AudioInputDeviceTest, StoredDeviceThatIsGoneOpensNoOtherDeviceInItsPlace) {
  PulseServer pulse;
  JackServer jack;
  struct Case {
    std::int32_t devType;
    std::string line;
    std::function<BOOL()> firstDeviceOpen;
  };
  // The libraries take device -1 for their first device; the set-up must not
  // open that one in place of the missing device, since nothing would close
  // it again.
  const Case cases[] = {
      {0, "Device init error: wrong device selected, please check settings (code=23). Please check settings.",
       [] { return BASS_RecordSetDevice(0); }},
      {2, "Device init error: wrong device selected, please check settings (code=23)",
       [] { return BASS_ASIO_SetDevice(0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.devType);
    ini().DevType = c.devType;
    ini().DevID = "a device that went away";
    EXPECT_FALSE(InitInputSource(true));
    ASSERT_FALSE(report_.lines().empty());
    EXPECT_EQ(report_.lines().back(), c.line);
    EXPECT_FALSE(c.firstDeviceOpen());
  }
  Release();
}

TEST_F(AudioInputDeviceTest, ExitClosesTheDeviceThatIsOpenAlsoWhenTheDefaultLoopbackMovedMeanwhile) {
  PulseServer pulse;
  pulse.PlayTone(1000, 1000, kAmplitude, 30);
  const int threads_before = CountThreads();
  ASSERT_NO_FATAL_FAILURE(Open());  // the first-run default: the monitor of the default sink
  const int device = ActiveDevIdx;
  Flow(500ms);
  ASSERT_GT(tap_->Frames(), 0u);

  // Another output becomes the default while the program runs, so the
  // stored ":defloopback" now names another device.
  pulse.Pactl({"load-module", "module-null-sink", "sink_name=brenvoy_other"});
  pulse.Pactl({"set-default-sink", "brenvoy_other"});
  ASSERT_NE(ini().DevIdx(), device);

  tap_.reset();
  ReleaseAudioDevices();
  // The device that was capturing is closed, with the output it captures...
  EXPECT_FALSE(BASS_WASAPI_SetDevice(static_cast<DWORD>(device)));
  EXPECT_FALSE(BASS_WASAPI_SetDevice(static_cast<DWORD>(device - 1)));
  // ...so no capture callback runs any more once the streams are gone.
  const std::uint64_t blocks = GetInputCaptureStats().blocks;
  ASSERT_GT(blocks, 0u);
  Flow(300ms);
  EXPECT_EQ(GetInputCaptureStats().blocks, blocks);
  EXPECT_TRUE(report_.WaitFor([&] { return CountThreads() <= threads_before; }, 3000ms)) << CountThreads();
}

}  // namespace
}  // namespace brenvoy::test

namespace brenvoy::test {
namespace {

// The input is closed right after its JACK server ended: releasing looks the
// device up again (which opens JACK clients) and then stops and frees it.
TEST_F(AudioInputDeviceTest, ClosingRightAfterTheJackServerWentAwayDoesNotCrash) {
  std::optional<JackServer> jack(std::in_place);
  const std::string client = jack->PlayTone(1000, 0, kAmplitude);
  const auto channels = ToneChannels(*jack, client);
  ASSERT_EQ(channels.size(), 1u);
  ini().DevType = 2;
  ini().DevID = jack->name();
  ini().AsioChan0 = channels[0];
  Open();
  Flow(500ms);
  jack.reset();
  Release();
  EXPECT_EQ(MixerChan.load(), 0u);
}

}  // namespace
}  // namespace brenvoy::test
