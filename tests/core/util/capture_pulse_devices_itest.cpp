// The WASAPI family's device numbering and formats with more than the one
// stereo null sink: several output devices, a default output that changes
// while the program runs, and a surround output device.
// The devices are found with the program's own look-ups (funcs_bass).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "core/util/funcs_bass.h"
#include "platform/audio/bass_capture.h"
#include "platform/audio/error.h"
#include "tests/support/block_collector.h"
#include "tests/support/pulse_server.h"

namespace brenvoy::test {
namespace {

using namespace std::chrono_literals;

// Index of the WASAPI device with this id and kind, or -1.
int IndexOf(const std::string& id, bool loopback) {
  BASS_WASAPI_DEVICEINFO info;
  for (DWORD i = 0; BASS_WASAPI_GetDeviceInfo(i, &info); ++i) {
    if (id == info.id && ((info.flags & BASS_DEVICE_LOOPBACK) != 0) == loopback) return static_cast<int>(i);
  }
  return -1;
}

bool LoadSink(PulseServer& pulse, const std::string& name, int channels) {
  int status = -1;
  pulse.Pactl({"load-module", "module-null-sink", "sink_name=" + name, "rate=48000",
               "channels=" + std::to_string(channels), "format=float32le"},
              &status);
  return status == 0;
}

DWORD CollectBytes(void* buffer, DWORD length, void* user) {
  static_cast<BlockCollector*>(user)->AddFloat(buffer, length);
  return 1;
}

TEST(WasapiPulseDevices, EachLoopbackFollowsItsOutputAndTheDefaultLoopbackFollowsTheDefaultOutput) {
  PulseServer pulse;
  const std::vector<std::string> sinks = {PulseServer::kSinkName, "brenvoy_second", "brenvoy_third"};
  ASSERT_TRUE(LoadSink(pulse, sinks[1], 2));
  ASSERT_TRUE(LoadSink(pulse, sinks[2], 2));

  for (const auto& sink : sinks) {
    const int output = IndexOf(sink, false);
    ASSERT_GE(output, 0) << sink;
    EXPECT_EQ(IndexOf(sink + ".monitor", true), output + 1) << sink;
  }
  // The default output changes while the program runs: the stored
  // ":defloopback" follows it at the next look-up.
  for (const auto& sink : {sinks[2], sinks[1], sinks[0]}) {
    int status = -1;
    pulse.Pactl({"set-default-sink", sink}, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(FindWASAPIDevice(":defloopback", "", true), IndexOf(sink + ".monitor", true)) << sink;
  }
  TDeviceNames names;
  TDeviceIds ids;
  GetWASAPILoopbackDevices(names, ids);
  for (const auto& sink : sinks) EXPECT_EQ(std::count(ids.begin(), ids.end(), sink + ".monitor"), 1) << sink;
}

// Auto-format capture runs at the device's own mix format, whatever its
// channel count; a fixed format may ask for channels the device lacks.
struct FormatCase {
  const char* what;
  int sink_channels;
  DWORD flags;
  DWORD asked_chans;
  DWORD expected_chans;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.what; }

class WasapiPulseFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(WasapiPulseFormats, LoopbackOfAnyOutputCapturesFloatAtTheAskedOrMixFormat) {
  const FormatCase& c = GetParam();
  PulseServer pulse;
  const std::string sink = "brenvoy_wide";
  ASSERT_TRUE(LoadSink(pulse, sink, c.sink_channels));
  const int loopback = IndexOf(sink + ".monitor", true);
  ASSERT_GE(loopback, 0);
  BASS_WASAPI_DEVICEINFO info;
  ASSERT_TRUE(BASS_WASAPI_GetDeviceInfo(static_cast<DWORD>(loopback), &info));
  ASSERT_EQ(info.mixchans, static_cast<DWORD>(c.sink_channels));

  BlockCollector blocks;
  ASSERT_TRUE(BASS_WASAPI_Init(loopback, 44100, c.asked_chans, c.flags, 0.1f, 0, &CollectBytes, &blocks))
      << c.what << ": " << BASS_ErrorGetCode();
  BASS_WASAPI_INFO winfo;
  ASSERT_TRUE(BASS_WASAPI_GetInfo(&winfo));
  EXPECT_EQ(winfo.chans, c.expected_chans);
  ASSERT_TRUE(BASS_WASAPI_Start());
  EXPECT_TRUE(WaitFor([&] { return blocks.Calls() >= 5; }, 3000ms)) << c.what;
  EXPECT_TRUE(BASS_WASAPI_Free());
}

std::string CaseName(std::size_t index) {
  static const char* const names[] = {"StereoAuto", "Surround51Auto", "Surround71Auto", "StereoAskedEight",
                                      "Surround71AskedStereo"};
  return names[index];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WasapiPulseFormats,
    ::testing::Values(FormatCase{"stereo output, auto-format", 2, BASS_WASAPI_AUTOFORMAT, 2, 2},
                      FormatCase{"5.1 output, auto-format", 6, BASS_WASAPI_AUTOFORMAT, 2, 6},
                      FormatCase{"7.1 output, auto-format", 8, BASS_WASAPI_AUTOFORMAT, 2, 8},
                      FormatCase{"stereo output, eight channels asked", 2, 0, 8, 8},
                      FormatCase{"7.1 output, stereo asked", 8, 0, 2, 2}),
    [](const auto& info) { return CaseName(info.index); });

}  // namespace
}  // namespace brenvoy::test
