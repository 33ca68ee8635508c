// The recording family: ALSA capture devices, here reaching a private
// PulseAudio daemon through the pulse plug-in (the "default" PCM).
// The devices are found with the program's own look-ups (funcs_bass).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/util/funcs_bass.h"
#include "platform/audio/bass_capture.h"
#include "platform/audio/error.h"
#include "tests/support/block_collector.h"
#include "tests/support/callback_guard.h"
#include "tests/support/pulse_server.h"
#include "tests/support/tone_analysis.h"

namespace brenvoy::test {
namespace {

using namespace std::chrono_literals;

// Drives the BASS recording calls against a private PulseAudio daemon, from listing the devices to
// freeing them. A recording test initialises device 0, starts a recording whose callback reports
// through the user pointer to a RecordSink or a CallbackGuard, waits for blocks and ends with
// BASS_RecordFree. RecordInit has to come before RecordStart, and the sink or guard has to outlive
// the recording because the callback writes to it.
struct RecordSink {
  BlockCollector blocks;
  HRECORD handle = 0;
  // The default of -1 equals no call count, so the recording goes on until it is freed.
  int stop_after_calls = -1;  // RECORDPROC answers FALSE at this call
};

BOOL CollectInt16(HRECORD handle, const void* buffer, DWORD length, void* user) {
  auto* sink = static_cast<RecordSink*>(user);
  sink->handle = handle;
  sink->blocks.AddInt16(buffer, length);
  // The block is stored before the count is compared, so with a limit of 3 the third block is
  // still kept and then answered with FALSE.
  return static_cast<int>(sink->blocks.Calls()) == sink->stop_after_calls ? FALSE : TRUE;
}

TEST(RecordAlsa, DeviceListStartsWithTheDefaultDeviceAndOffersThePulsePlugIn) {
  PulseServer pulse;
  TDeviceNames names;
  TDeviceIds ids;
  GetRecordDevices(names, ids, true);
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids[0], "default");
  EXPECT_EQ(names[0].Index, 0);
  bool has_pulse = false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The stored Index has to equal the position in the list, since that number is what the
    // recording calls take as the device.
    EXPECT_EQ(names[i].Index, static_cast<int>(i));
    // rfind with position 0 can match only at the start, so this is a prefix test.
    has_pulse |= ids[i].rfind("pulse", 0) == 0;
  }
  EXPECT_TRUE(has_pulse);
  // The stored id (driver text and second text) finds the device again.
  EXPECT_EQ(FindRecordDevice(ids.back(), names.back().Name), static_cast<int>(ids.size() - 1));
  EXPECT_EQ(FindRecordDevice(":default", ""), 0);
  EXPECT_EQ(FindRecordDevice("no-such-pcm", "x"), -1);
  BASS_DEVICEINFO info;
  // Device numbers start at 0, so the size of the list is the first number without a device.
  EXPECT_FALSE(BASS_RecordGetDeviceInfo(static_cast<DWORD>(ids.size()), &info));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DEVICE);
}

TEST(RecordAlsa, DefaultDeviceRecordsTheToneAs16BitAtTheAskedRate) {
  PulseServer pulse;
  pulse.PlayTone(1000, 1000, 0.5, 20);
  ASSERT_TRUE(BASS_RecordInit(0)) << BASS_ErrorGetCode();
  // Only the error code matters here: a second init is refused with ALREADY and leaves the device
  // usable.
  BASS_RecordInit(0);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ALREADY);
  ASSERT_TRUE(BASS_RecordSetDevice(0));
  RecordSink sink;
  HRECORD handle = BASS_RecordStart(44100, 2, 0, &CollectInt16, &sink);
  ASSERT_NE(handle, 0u) << BASS_ErrorGetCode();
  ASSERT_TRUE(WaitFor([&] { return sink.blocks.Calls() > 0; }, 3000ms));
  std::this_thread::sleep_for(2500ms);
  // The recording is not stopped separately, so Free alone has to end the callbacks; the count
  // taken next must not move any more.
  ASSERT_TRUE(BASS_RecordFree());
  const std::size_t after_free = sink.blocks.SampleCount();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sink.blocks.SampleCount(), after_free);
  EXPECT_EQ(sink.handle, handle);
  EXPECT_FALSE(BASS_RecordSetDevice(0));  // freed

  // Stereo at 44100 Hz gives about 88200 values a second, halved here to frames; 2% allows 882
  // either way.
  EXPECT_NEAR(sink.blocks.SamplesPerSecond(500ms) / 2, 44100, 44100 * 0.02);
  EXPECT_LT(sink.blocks.LongestGap(), 100ms);
  auto samples = sink.blocks.Samples();
  for (int channel : {0, 1}) ExpectSteadyTone(samples, 2, channel, 44100, 1000, 0.5);
}

TEST(RecordAlsa, CallbackAnsweringFalseStopsTheRecordingAndErrorsAreReported) {
  PulseServer pulse;
  const int threads_before = CountThreads();
  // Without an initialised device.
  EXPECT_EQ(BASS_RecordStart(44100, 2, 0, &CollectInt16, nullptr), 0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_INIT);
  EXPECT_FALSE(BASS_RecordInit(100000));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DEVICE);
  ASSERT_TRUE(BASS_RecordInit(0));
  // Only 16-bit samples are offered; zero channels is no format.
  EXPECT_EQ(BASS_RecordStart(44100, 2, BASS_SAMPLE_FLOAT, &CollectInt16, nullptr), 0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FORMAT);
  EXPECT_EQ(BASS_RecordStart(44100, 0, 0, &CollectInt16, nullptr), 0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FORMAT);
  EXPECT_EQ(BASS_RecordStart(5000000, 2, 0, &CollectInt16, nullptr), 0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FREQ);
  // A recording read as a channel instead of through a callback is not built.
  EXPECT_EQ(BASS_RecordStart(44100, 2, 0, nullptr, nullptr), 0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_NOTAVAIL);

  RecordSink sink;
  sink.stop_after_calls = 3;
  ASSERT_NE(BASS_RecordStart(48000, 1, 0, &CollectInt16, &sink), 0u) << BASS_ErrorGetCode();
  ASSERT_TRUE(WaitFor([&] { return sink.blocks.Calls() >= 3; }, 3000ms));
  std::this_thread::sleep_for(200ms);
  // Exactly three: the pause of 200 ms would let a fourth block through if the FALSE answer had
  // not ended the recording.
  EXPECT_EQ(sink.blocks.Calls(), 3u);
  // The device stays initialised after the callback ended its recording, so it still has to be
  // freed.
  EXPECT_TRUE(BASS_RecordFree());
  EXPECT_TRUE(WaitFor([&] { return CountThreads() <= threads_before; }, 2000ms)) << CountThreads();
}

}  // namespace
}  // namespace brenvoy::test

namespace brenvoy::test {
namespace {

// Always answers TRUE, so only BASS_RecordFree ends the recording.
BOOL GuardedRecord(HRECORD, const void*, DWORD, void* user) {
  static_cast<CallbackGuard*>(user)->Enter(std::chrono::milliseconds(5));
  return TRUE;
}

TEST(RecordAlsa, NoCallbackRunsAfterFreeReturns) {
  PulseServer pulse;
  CallbackGuard guard;
  for (int round = 0; round < 10; ++round) {
    guard.Reopen();
    ASSERT_TRUE(BASS_RecordInit(0));
    ASSERT_NE(BASS_RecordStart(44100, 2, 0, &GuardedRecord, &guard), 0u) << BASS_ErrorGetCode();
    ASSERT_TRUE(WaitFor([&] { return guard.calls() >= 2; }, 3000ms));
    ASSERT_TRUE(BASS_RecordFree());
    // Closed right after Free returns; a callback entering during the following 30 ms counts as
    // late.
    guard.Closed();
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_EQ(guard.late(), 0);
}

}  // namespace
}  // namespace brenvoy::test

namespace brenvoy::test {
namespace {

TEST(RecordAlsa, SourceThatDisappearsLeavesNothingBehind) {
  PulseServer pulse;
  // Taken before the device is initialised, so whatever init and the recording open has to be gone
  // again after Free.
  const int threads_before = CountThreads();
  const int fds_before = CountDescriptors();
  ASSERT_TRUE(BASS_RecordInit(0));
  RecordSink sink;
  ASSERT_NE(BASS_RecordStart(44100, 2, 0, &CollectInt16, &sink), 0u) << BASS_ErrorGetCode();
  ASSERT_TRUE(WaitFor([&] { return sink.blocks.Calls() > 5; }, 3000ms));
  // The source is removed while blocks are still arriving, not before the start.
  ASSERT_TRUE(pulse.UnloadNullSink());
  // Whatever the plug-in makes of it (an error, or silence from a fallback
  // source), freeing is prompt and clean.
  std::this_thread::sleep_for(500ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(BASS_RecordFree());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
  EXPECT_TRUE(WaitFor([&] { return CountThreads() <= threads_before; }, 2000ms)) << CountThreads();
  EXPECT_LE(CountDescriptors(), fds_before);
}

}  // namespace
}  // namespace brenvoy::test
