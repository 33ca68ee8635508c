// The audio input without capture devices: the level meter, the error texts,
// the read rule of FeedInput on real streams of the audio layer, set-ups that
// fail, and the stall monitor driven by a clock the test moves.
#include "core/audio_input/jiv_audioengine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "core/broadcast/broadcast_main.h"
#include "core/model/BaseType.h"
#include "platform/audio/bass.h"
#include "tests/core/audio_input/input_test_support.h"

namespace brenvoy::test {
namespace {

using namespace std::chrono_literals;

// ---- Level meter -----------------------------------------------------------------------

struct MeterCase {
  float left;
  float right;
  int left16;
  int right16;
};

TEST(LevelMeter, PeaksArePackedLeftLowRightHighAndOverloadsReadAsFullScale) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const MeterCase cases[] = {
      {0.0f, 0.0f, 0, 0},
      {0.5f, 0.25f, 16384, 8192},
      {0.999f, 0.001f, 32735, 32},
      {1.0f, 1.0f, 32767, 32767},     // full scale: no borrow from the right half
      {2.0f, 0.5f, 32767, 16384},     // an overload never wraps to a low level
      {1.5f, 40.0f, 32767, 32767},
      {inf, 0.5f, 32767, 16384},
      {nan, 0.5f, 0, 16384},
  };
  for (const auto& c : cases) {
    const std::int32_t packed = PackLevelMeterValue(c.left, c.right);
    // The meter reads each half as an unsigned 16-bit number.
    const auto low = static_cast<std::uint32_t>(packed) & 0xFFFFu;
    const auto high = static_cast<std::uint32_t>(packed) >> 16;
    EXPECT_EQ(low, static_cast<std::uint32_t>(c.left16)) << c.left << " " << c.right;
    EXPECT_EQ(high, static_cast<std::uint32_t>(c.right16)) << c.left << " " << c.right;
  }
}

TEST(LevelMeter, DspTakesTheLargestMagnitudePerChannelAndLeavesTheAudioAlone) {
  std::vector<float> block = {0.1f, -0.2f, -0.75f, 0.3f, 0.5f, -0.6f, 0.0f, 0.0f};
  const std::vector<float> before = block;
  LevelMeterValue = 0;
  LevelMeterDSP(1, 1, block.data(), static_cast<DWORD>(block.size() * sizeof(float)), nullptr);
  EXPECT_EQ(block, before);
  EXPECT_EQ(LevelMeterValue.load(), PackLevelMeterValue(0.75f, 0.6f));

  // An overloaded block shows full scale on the overloaded side only.
  std::vector<float> loud = {-3.0f, 0.125f};
  LevelMeterDSP(1, 1, loud.data(), 8, nullptr);
  EXPECT_EQ(LevelMeterValue.load() & 0xFFFF, 32767);
  EXPECT_EQ(LevelMeterValue.load() >> 16, 4096);

  // An empty block leaves the last value.
  LevelMeterDSP(1, 1, loud.data(), 0, nullptr);
  EXPECT_EQ(LevelMeterValue.load() & 0xFFFF, 32767);
}

TEST(InputErrorTexts, LibraryAndAsioForms) {
  EXPECT_EQ(BassErrorMessage(23), "wrong device selected, please check settings (code=23). Please check settings.");
  EXPECT_EQ(BassErrorMessage(8), "No description (8) (code=8). Please check settings.");
  EXPECT_EQ(AsioErrorMessage(25), "illegal sample rate (code=25)");
}

// ---- FeedInput on real streams ------------------------------------------------------------------

// A main mixer and an input push stream set up as the set-up does for a
// device, without a device: the test plays the capture thread.
class FeedInputTest : public AudioInputFixture {
 protected:
  void Build(DWORD inputFreq, DWORD inputFlags, bool nonStop) {
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    BASS_SetDevice(0);
    MixerChan = BASS_Mixer_StreamCreate(44100, 2, 0x200100 | (nonStop ? BASS_MIXER_NONSTOP : 0));
    ASSERT_NE(MixerChan.load(), 0u);
    InputChan = BASS_StreamCreate(inputFreq, 2, inputFlags, STREAMPROC_PUSH, nullptr);
    ASSERT_NE(InputChan.load(), 0u);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(MixerChan, InputChan, BASS_MIXER_CHAN_LIMIT));
    tap_ = std::make_unique<MixerTap>(44100 * 2 * 8);
    tap_->Attach(MixerChan);
  }

  std::unique_ptr<MixerTap> tap_;
};

std::vector<std::int16_t> Tone16(std::size_t frames, double hz, double rate, std::size_t start) {
  std::vector<std::int16_t> out(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto s = static_cast<std::int16_t>(16384 * std::sin(2 * std::numbers::pi * hz * double(start + i) / rate));
    out[2 * i] = out[2 * i + 1] = s;
  }
  return out;
}

std::vector<float> ToneFloat(std::size_t frames, double hz, double rate, std::size_t start) {
  std::vector<float> out(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    out[2 * i] = out[2 * i + 1] =
        static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * double(start + i) / rate));
  }
  return out;
}

TEST_F(FeedInputTest, EachBlockComesOutWholeWithoutPaddingAlsoFromANonStopMixer) {
  for (const bool nonStop : {false, true}) {
    SCOPED_TRACE(nonStop);
    Build(44100, BASS_STREAM_DECODE, nonStop);  // 16-bit, as a recording device delivers
    std::size_t pushed = 0;
    for (int block = 0; block < 50; ++block) {
      const std::size_t frames = 441 + (block % 3) * 7;  // 10 ms blocks of varying size
      auto data = Tone16(frames, 1000, 44100, pushed);
      ASSERT_TRUE(FeedInput(data.data(), static_cast<DWORD>(data.size() * 2)));
      pushed += frames;
      // Everything queued was read, nothing more: the 5 % lead never pads.
      EXPECT_EQ(BASS_StreamPutData(InputChan, nullptr, 0), 0u);
      EXPECT_EQ(tap_->Frames(), pushed);
    }
    auto samples = tap_->Samples();
    // 16-bit samples arrive in the float mixer with their value.
    EXPECT_NEAR(*std::max_element(samples.begin(), samples.end()), 0.5f, 0.001f);
    tap_.reset();
    FreeInputSource(true);
  }
}

TEST_F(FeedInputTest, AFasterFloatInputIsDrainedByItsOwnDuration) {
  Build(48000, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, false);
  std::size_t pushed = 0;
  std::vector<double> lag;  // 44.1 kHz frames not out yet after each second
  for (int second = 1; second <= 3; ++second) {
    for (int block = 0; block < 100; ++block) {
      auto data = ToneFloat(480, 1000, 48000, pushed);
      FeedInput(data.data(), static_cast<DWORD>(data.size() * sizeof(float)));
      pushed += 480;
    }
    lag.push_back(44100.0 * second - static_cast<double>(tap_->Frames()));
    // Nothing piles up in the input: at most part of one block waits there.
    EXPECT_LT(BASS_StreamPutData(InputChan, nullptr, 0), 480u * 8);
  }
  // Each second at 48 kHz comes out as a second at 44.1 kHz: only the
  // resampler's delay (which moves by its block size) is held back, and it
  // does not grow.
  EXPECT_LT(lag[0], 0.025 * 44100);
  EXPECT_NEAR(lag[1], lag[0], 0.005 * 44100);
  EXPECT_NEAR(lag[2], lag[0], 0.005 * 44100);
}

TEST_F(FeedInputTest, ReadAsksForOnePointZeroFiveTimesTheQueuedDurationInTheInputsFormat) {
  BASS_Init(0, 44100, 0, nullptr, nullptr);
  // The input is not in this mixer, and the mixer has plenty, so the read
  // returns exactly what FeedInput asked for.
  MixerChan = BASS_Mixer_StreamCreate(44100, 2, 0x200100 | BASS_MIXER_NONSTOP);
  InputChan = BASS_StreamCreate(22050, 2, BASS_STREAM_DECODE, STREAMPROC_PUSH, nullptr);
  tap_ = std::make_unique<MixerTap>(44100 * 2);
  tap_->Attach(MixerChan);
  std::vector<std::int16_t> block(2205 * 2);  // 0.1 s at 22050 Hz, 16-bit
  FeedInput(block.data(), static_cast<DWORD>(block.size() * 2));
  EXPECT_NEAR(static_cast<double>(tap_->Frames()), 0.105 * 44100, 1.0);
  FeedInput(block.data(), static_cast<DWORD>(block.size() * 2));  // now 0.2 s queued
  EXPECT_NEAR(static_cast<double>(tap_->Frames()), (0.105 + 0.21) * 44100, 2.0);
}

TEST_F(FeedInputTest, AnInputThatIsGoneOrMissingReadsNothing) {
  Build(44100, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, true);
  std::vector<float> block(882, 0.25f);
  // A freed input: its queue query fails (0xFFFFFFFF) and must not be taken
  // for a byte count, so the non-stop mixer is not read at all.
  BASS_StreamFree(InputChan);
  EXPECT_TRUE(FeedInput(block.data(), static_cast<DWORD>(block.size() * sizeof(float))));
  EXPECT_EQ(tap_->Blocks(), 0);
  // No input stream or no mixer: nothing happens.
  InputChan = 0;
  EXPECT_TRUE(FeedInput(block.data(), static_cast<DWORD>(block.size() * sizeof(float))));
  EXPECT_EQ(tap_->Blocks(), 0);
}

TEST_F(FeedInputTest, AFailedQueueQueryOnAStreamThatIsNoPushStreamReadsNothing) {
  // The main mixer holds a second of audio from another source, so any read
  // of it shows.
  BASS_Init(0, 44100, 0, nullptr, nullptr);
  MixerChan = BASS_Mixer_StreamCreate(44100, 2, 0x200100);
  const HSTREAM other = BASS_StreamCreate(44100, 2, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, STREAMPROC_PUSH, nullptr);
  std::vector<float> second(44100 * 2, 0.25f);
  BASS_StreamPutData(other, second.data(), static_cast<DWORD>(second.size() * sizeof(float)));
  ASSERT_TRUE(BASS_Mixer_StreamAddChannel(MixerChan, other, 0));
  // The input is a live channel that takes no pushed data (as the input mixer
  // of a network source): its queue query answers 0xFFFFFFFF, an error that
  // converts to a valid duration of more than an hour.
  InputChan = BASS_Mixer_StreamCreate(44100, 2, 0x200100);
  ASSERT_EQ(BASS_StreamPutData(InputChan, nullptr, 0), 0xFFFFFFFFu);
  ASSERT_GT(BASS_ChannelBytes2Seconds(InputChan, 0xFFFFFFFF), 3600.0);
  tap_ = std::make_unique<MixerTap>(44100 * 2);
  tap_->Attach(MixerChan);
  std::vector<float> block(882, 0.5f);
  EXPECT_TRUE(FeedInput(block.data(), static_cast<DWORD>(block.size() * sizeof(float))));
  EXPECT_EQ(tap_->Blocks(), 0);
}

// ---- Set-ups that fail ---------------------------------------------------------------------------

TEST_F(AudioInputFixture, SetUpWithoutAnInputStreamFailsAtTheAddAndKeepsTheMixer) {
  struct Case {
    std::int32_t sourceType;
    std::int32_t devType;
  };
  // An unknown device type, an unknown source type, and the network source
  // (its relay is not part of the program yet).
  for (const Case c : {Case{0, 7}, Case{5, 1}, Case{1, 1}}) {
    SCOPED_TRACE(c.sourceType * 10 + c.devType);
    ini().SourceType = c.sourceType;
    ini().DevType = c.devType;
    panel_events_.clear();
    const std::size_t before = report_.lines().size();
    EXPECT_FALSE(InitInputSource(true));
    ASSERT_EQ(report_.lines().size(), before + 1);
    EXPECT_EQ(report_.lines().back(), "Device init error: invalid handle (code=5). Please check settings.");
    EXPECT_EQ(panel_events_, (std::vector<bool>{false, true}));  // hidden first, shown after the failure
    EXPECT_EQ(ActiveDevType.load(), c.devType);
    // The mixer that was made stays, with the level meter on it.
    const HSTREAM mixer = MixerChan;
    ASSERT_NE(mixer, 0u);
    BASS_CHANNELINFO info;
    ASSERT_TRUE(BASS_ChannelGetInfo(mixer, &info));
    EXPECT_EQ(info.freq, 44100u);
    EXPECT_EQ(info.chans, 2u);
    EXPECT_EQ(info.flags & 0x220100u, 0x200100u);
    EXPECT_EQ(InputChan.load(), 0u);
    // Not recreating keeps that very mixer.
    EXPECT_FALSE(InitInputSource(false));
    EXPECT_EQ(MixerChan.load(), mixer);
  }
}

TEST_F(AudioInputFixture, ProduceSilenceMakesTheMixerNonStopAndExitFreesIt) {
  ini().ProduceSilence = true;
  ini().MixerFreq = 48000;
  ini().DevType = 7;
  EXPECT_FALSE(InitInputSource(true));
  const HSTREAM mixer = MixerChan;
  BASS_CHANNELINFO info;
  ASSERT_TRUE(BASS_ChannelGetInfo(mixer, &info));
  EXPECT_EQ(info.freq, 48000u);
  EXPECT_EQ(info.flags & 0x220100u, 0x220100u);
  // Recreating replaces the mixer and frees the old one.
  EXPECT_FALSE(InitInputSource(true));
  EXPECT_NE(MixerChan.load(), mixer);
  EXPECT_FALSE(BASS_ChannelGetInfo(mixer, &info));
  const HSTREAM second = MixerChan;
  ReleaseAudioDevices();
  EXPECT_EQ(MixerChan.load(), 0u);
  EXPECT_FALSE(BASS_ChannelGetInfo(second, &info));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}

TEST_F(AudioInputFixture, StoredDeviceThatDoesNotExistIsReportedForEveryFamily) {
  struct Case {
    std::int32_t devType;
    std::string line;
  };
  const Case cases[] = {
      {0, "Device init error: wrong device selected, please check settings (code=23). Please check settings."},
      {1, "Device init error: wrong device selected, please check settings (code=23). Please check settings."},
      {2, "Device init error: wrong device selected, please check settings (code=23)"},
  };
  for (const auto& c : cases) {
    ini().DevType = c.devType;
    ini().DevID = "no such device " + std::to_string(c.devType);
    ini().DevName = "Gone";
    EXPECT_FALSE(InitInputSource(true));
    EXPECT_EQ(ActiveDevIdx.load(), -1);
    ASSERT_FALSE(report_.lines().empty());
    EXPECT_EQ(report_.lines().back(), c.line);
  }
  // Nothing was started that could be left behind.
  EXPECT_EQ(PendingReinitThreads(), 0);
}

TEST_F(AudioInputFixture, AnyFailureDuringSetUpIsReportedAsADeviceInitErrorAndNothingEscapes) {
  struct Case {
    const char* what;
    std::function<void()> thrower;
    std::string line;
  };
  const Case cases[] = {
      {"a library's own error", [] { throw std::runtime_error("device list unreadable"); },
       "Device init error: device list unreadable"},
      {"out of memory", [] { throw std::bad_alloc(); }, "Device init error: std::bad_alloc"},
      {"something else", [] { throw 42; }, "Device init error: unknown error"},
  };
  ini().DevType = 1;
  ini().DevID = "a device";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The device look-up itself fails.
    SetDeviceLookups({{}, [&](const std::string&, const std::string&) -> std::int32_t {
                        c.thrower();
                        return 3;
                      },
                      {}});
    panel_events_.clear();
    const std::size_t before = report_.lines().size();
    bool result = true;
    EXPECT_NO_THROW(result = InitInputSource(true));
    EXPECT_FALSE(result);
    ASSERT_EQ(report_.lines().size(), before + 1);
    EXPECT_EQ(report_.lines().back(), c.line);
    EXPECT_EQ(panel_events_, (std::vector<bool>{false, true}));
    EXPECT_EQ(ActiveDevType.load(), 1);
    EXPECT_EQ(ActiveDevIdx.load(), -1);  // nothing was opened that a later call must close
  }
}

// ---- Stall monitor ---------------------------------------------------------------------------------

class StallMonitorTest : public AudioInputFixture {
 protected:
  void SetUp() override {
    AudioInputFixture::SetUp();
    SetInputClock(clock_);
    SetInputReinitAction([this] {
      reinit_times_.push_back(clock_->Now());
      return reinit_succeeds_;
    });
  }
  // Moves the clock in 100 ms steps; after each step waits until every thread
  // that had to wake has done its work and sleeps again (or has ended).
  void Run(std::uint64_t ms) {
    for (std::uint64_t done = 0; done < ms; done += 100) {
      clock_->Advance(100);
      ASSERT_TRUE(report_.WaitFor(
          [&] { return clock_->DueSleepers() == 0 && clock_->Sleepers() == monitors_() + PendingReinitThreads(); },
          5000ms))
          << "at " << clock_->Now();
    }
    report_.WaitFor([] { return false; }, 20ms);  // lines queued by the monitor arrive
  }
  std::uint64_t Since(std::uint64_t t) { return t - kStart; }

  static constexpr std::uint64_t kStart = 1'000'000;
  std::shared_ptr<ManualInputClock> clock_ = std::make_shared<ManualInputClock>(kStart);
  std::vector<std::uint64_t> reinit_times_;
  bool reinit_succeeds_ = false;
  // How many monitors sleep on the clock when everything has settled.
  std::function<int()> monitors_ = [] { return 1; };
};

TEST_F(StallMonitorTest, ReportsOnceAfterTwoSecondsAndRetriesEveryTenSecondsUntilTheDeviceOpens) {
  StartInputMonitor(2000);
  StampInputTime();  // data arrived at kStart
  Run(2000);         // exactly 2 s without data: not yet
  EXPECT_EQ(report_.Count(kStallLine), 0);
  EXPECT_TRUE(reinit_times_.empty());
  Run(100);
  EXPECT_EQ(report_.Count(kStallLine), 1);

  Run(35000);
  EXPECT_EQ(report_.Count(kStallLine), 1) << "the monitor must stay quiet while the re-init retries";
  // First re-init 50 ms after the report (seen at the next 100 ms step), then
  // every 10 s while it fails.
  const std::vector<std::uint64_t> expected = {2200, 12200, 22200, 32200};
  ASSERT_EQ(reinit_times_.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(Since(reinit_times_[i]), expected[i]) << i;

  reinit_succeeds_ = true;
  Run(20000);
  ASSERT_EQ(reinit_times_.size(), 5u);
  EXPECT_EQ(Since(reinit_times_[4]), 42200u);
  EXPECT_EQ(PendingReinitThreads(), 0);
  EXPECT_EQ(report_.Count(kStallLine), 1);

  // About a minute after the report the monitor may fire again; data that
  // keeps coming keeps it quiet.
  for (int i = 0; i < 20; ++i) {
    StampInputTime();
    Run(1000);
  }
  EXPECT_EQ(report_.Count(kStallLine), 1);
}

TEST_F(StallMonitorTest, ADeviceThatNeverDeliveredIsNeverReported) {
  StartInputMonitor(2000);
  Run(10000);
  EXPECT_EQ(report_.Count(kStallLine), 0);
  EXPECT_TRUE(reinit_times_.empty());
}

TEST_F(StallMonitorTest, StoppingEndsPendingRetriesBeforeTheyRun) {
  StartInputMonitor(2000);
  StampInputTime();
  Run(2100);
  ASSERT_EQ(report_.Count(kStallLine), 1);
  Run(200);
  ASSERT_EQ(reinit_times_.size(), 1u);
  ASSERT_EQ(PendingReinitThreads(), 1);  // waiting 10 s for the next try
  StopInputMonitor();
  monitors_ = [] { return 0; };
  ReleaseAudioDevices();  // at exit nothing may reopen a device
  EXPECT_EQ(PendingReinitThreads(), 0);
  Run(20000);
  EXPECT_EQ(reinit_times_.size(), 1u);
}

TEST_F(StallMonitorTest, TheRealReinitLogsOneDeviceInitErrorEveryTenSecondsWhileTheDeviceIsMissing) {
  // The re-init is the real one: the input is set up again from the settings,
  // whose stored device no longer exists.
  SetInputReinitAction([this] {
    reinit_times_.push_back(clock_->Now());
    return InitInputSource(false);
  });
  ini().DevID = "a loopback device that went away";
  // The first re-init stops the monitor (the set-up frees the old input) and,
  // failing, starts none.
  monitors_ = [this] { return reinit_times_.empty() ? 1 : 0; };
  StartInputMonitor(2000);
  StampInputTime();
  Run(32300);  // report at 2.1 s, tries at 2.2, 12.2, 22.2 and 32.2 s
  const std::string line =
      "Device init error: wrong device selected, please check settings (code=23). Please check settings.";
  EXPECT_EQ(report_.Count(kStallLine), 1);
  EXPECT_EQ(report_.Count(line), 4);
  ASSERT_EQ(reinit_times_.size(), 4u);
  for (std::size_t i = 1; i < reinit_times_.size(); ++i) EXPECT_EQ(reinit_times_[i] - reinit_times_[i - 1], 10000u);
  EXPECT_EQ(panel_events_.back(), true);
  EXPECT_EQ(PendingReinitThreads(), 1);
}

TEST_F(StallMonitorTest, DataThatComesBackDuringTheQuietMinuteEndsItAndASecondStallIsReported) {
  reinit_succeeds_ = true;
  StartInputMonitor(2000);
  StampInputTime();
  Run(2300);  // report at 2.1 s, re-init at 2.2 s
  ASSERT_EQ(report_.Count(kStallLine), 1);
  Run(2700);
  StampInputTime();  // 5 s: the device delivers again, once
  Run(2000);
  EXPECT_EQ(report_.Count(kStallLine), 1);
  Run(100);  // more than 2 s after that data, not a minute after the first report
  EXPECT_EQ(report_.Count(kStallLine), 2);
  Run(100);
  ASSERT_EQ(reinit_times_.size(), 2u);
  EXPECT_EQ(Since(reinit_times_[1]), 7200u);
}

TEST_F(StallMonitorTest, ADeliveryHeldUpByTheOutputLockIsNoStalledDevice) {
  // The main mixer with the broadcast DSP, whose delivery waits for the lock.
  TBaseTypeModule base;
  BASS_Init(0, 44100, 0, nullptr, nullptr);
  MixerChan = BASS_Mixer_StreamCreate(44100, 2, 0x200100);
  InputChan = BASS_StreamCreate(44100, 2, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, STREAMPROC_PUSH, nullptr);
  ASSERT_TRUE(BASS_Mixer_StreamAddChannel(MixerChan, InputChan, BASS_MIXER_CHAN_LIMIT));
  ASSERT_NE(BASS_ChannelSetDSP(MixerChan, &BroadcastDSPProc, nullptr, 0), 0u);
  StartInputDelivery(44100 * 8);
  StartInputMonitor(2000);
  std::vector<float> block(882, 0.25f);
  const auto deliver = [&] { WASAPIInputProc(block.data(), static_cast<DWORD>(block.size() * sizeof(float)), nullptr); };
  // Data flows for a while first, so the monitor knows the device delivers.
  for (int step = 0; step < 5; ++step) {
    deliver();
    Run(100);
  }
  {
    OutputLockHolder held;
    // Five seconds in which the device keeps delivering and nothing gets
    // through to the mixer.
    for (int step = 0; step < 50; ++step) {
      deliver();
      Run(100);
    }
    EXPECT_EQ(report_.Count(kStallLine), 0);
    EXPECT_TRUE(reinit_times_.empty());
  }
  StopInputMonitor();
  StopInputDelivery();
}

}  // namespace
}  // namespace brenvoy::test
