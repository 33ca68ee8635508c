// The WASAPI family against a private PulseAudio daemon: the null sink and its
// monitor as output and loopback devices, capture of a tone played into the
// sink, and a sink that disappears while it is captured.
//
// The same tone taken through the main mixer at 44.1 kHz (the audio input's
// InitInputSource with the ":defloopback" device) belongs with the audio
// input's tests; PulseServer, BlockCollector and ExpectSteadyTone in
// tests/support are what it needs.
// The devices are found with the program's own look-ups (funcs_bass).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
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

// Index of the WASAPI device with this id and kind, or -1.
int FindIndex(const std::string& id, bool loopback) {
  BASS_WASAPI_DEVICEINFO info;
  for (DWORD i = 0; BASS_WASAPI_GetDeviceInfo(i, &info); ++i) {
    if (id == info.id && ((info.flags & BASS_DEVICE_LOOPBACK) != 0) == loopback) return static_cast<int>(i);
  }
  return -1;
}

DWORD CollectFloat(void* buffer, DWORD length, void* user) {
  static_cast<BlockCollector*>(user)->AddFloat(buffer, length);
  return 1;
}

std::atomic<int> g_notify_count{0};
std::atomic<DWORD> g_notify_what{0};
std::atomic<DWORD> g_notify_device{0};
void OnNotify(DWORD what, DWORD device, void*) {
  g_notify_what = what;
  g_notify_device = device;
  ++g_notify_count;
}

TEST(WasapiPulse, LoopbackDeviceFollowsItsOutputDeviceAndIsTheDefault) {
  PulseServer pulse;
  const int output = FindIndex(PulseServer::kSinkName, false);
  ASSERT_GE(output, 0);
  BASS_WASAPI_DEVICEINFO info;
  ASSERT_TRUE(BASS_WASAPI_GetDeviceInfo(static_cast<DWORD>(output), &info));
  EXPECT_EQ(info.flags & (BASS_DEVICE_ENABLED | BASS_DEVICE_INPUT | BASS_DEVICE_LOOPBACK), BASS_DEVICE_ENABLED);
  EXPECT_EQ(info.mixfreq, 48000u);
  EXPECT_EQ(info.mixchans, 2u);

  ASSERT_TRUE(BASS_WASAPI_GetDeviceInfo(static_cast<DWORD>(output + 1), &info));
  EXPECT_EQ(std::string(info.id), pulse.monitor_name());
  EXPECT_EQ(info.flags & (BASS_DEVICE_ENABLED | BASS_DEVICE_INPUT | BASS_DEVICE_LOOPBACK),
            BASS_DEVICE_ENABLED | BASS_DEVICE_INPUT | BASS_DEVICE_LOOPBACK);
  EXPECT_EQ(info.mixfreq, 48000u);

  // The first-run default resolves to it; the program's lists show it.
  EXPECT_EQ(FindWASAPIDevice(":defloopback", "", true), output + 1);
  EXPECT_EQ(FindWASAPIDevice(pulse.monitor_name(), info.name, true), output + 1);
  TDeviceNames names;
  TDeviceIds ids;
  GetWASAPILoopbackDevices(names, ids);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0], pulse.monitor_name());
  EXPECT_EQ(names[0].Index, output + 1);
  names.clear();
  GetWASAPIInputDevices(names, ids);
  EXPECT_TRUE(ids.empty());  // the monitor is a loopback device, not an input

  // Past the last device: FALSE and 23.
  DWORD count = 0;
  while (BASS_WASAPI_GetDeviceInfo(count, &info)) ++count;
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DEVICE);

  // Playing is not built: an output callback is refused, nothing opened.
  BlockCollector blocks;
  EXPECT_FALSE(BASS_WASAPI_Init(output, 44100, 2, BASS_WASAPI_AUTOFORMAT, 0.1f, 0, &CollectFloat, &blocks));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_NOTAVAIL);
  EXPECT_FALSE(BASS_WASAPI_SetDevice(static_cast<DWORD>(output)));
  // The output device opened without a callback only holds it (the companion
  // of a loopback capture); a second init answers 14, and starting it would
  // mean playing.
  EXPECT_TRUE(BASS_WASAPI_Init(output, 44100, 2, BASS_WASAPI_AUTOFORMAT, 0.1f, 0, nullptr, nullptr));
  EXPECT_EQ(BASS_ErrorGetCode(), 0);
  BASS_WASAPI_Init(output, 44100, 2, BASS_WASAPI_AUTOFORMAT, 0.1f, 0, nullptr, nullptr);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ALREADY);
  EXPECT_FALSE(BASS_WASAPI_Start());
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_NOTAVAIL);
  EXPECT_FALSE(BASS_WASAPI_IsStarted());
  EXPECT_TRUE(BASS_WASAPI_SetDevice(static_cast<DWORD>(output)));
  EXPECT_TRUE(BASS_WASAPI_Free());
  EXPECT_FALSE(BASS_WASAPI_SetDevice(static_cast<DWORD>(output)));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DEVICE);
}

TEST(WasapiPulse, SourcesThatAreNotMonitorsAreInputDevices) {
  PulseServer pulse;
  int status = -1;
  pulse.Pactl({"load-module", "module-null-source", "source_name=brenvoy_mic", "rate=32000", "channels=1"}, &status);
  ASSERT_EQ(status, 0);
  TDeviceNames names;
  TDeviceIds ids;
  GetWASAPIInputDevices(names, ids);
  ASSERT_EQ(ids, (TDeviceIds{"brenvoy_mic"}));
  const int mic = names[0].Index;
  BASS_WASAPI_DEVICEINFO info;
  ASSERT_TRUE(BASS_WASAPI_GetDeviceInfo(static_cast<DWORD>(mic), &info));
  EXPECT_EQ(info.flags & (BASS_DEVICE_INPUT | BASS_DEVICE_LOOPBACK), BASS_DEVICE_INPUT);
  EXPECT_EQ(info.mixfreq, 32000u);
  EXPECT_EQ(info.mixchans, 1u);
  EXPECT_EQ(FindWASAPIDevice("brenvoy_mic", info.name, true), mic);
  EXPECT_EQ(FindWASAPIDevice("brenvoy_mic", info.name, false), -1);
  GetWASAPILoopbackDevices(names, ids);
  EXPECT_EQ(ids, (TDeviceIds{pulse.monitor_name()}));

  // Auto-format capture runs at the source's own format.
  BlockCollector blocks;
  ASSERT_TRUE(BASS_WASAPI_Init(mic, 44100, 2, BASS_WASAPI_AUTOFORMAT, 0.1f, 0, &CollectFloat, &blocks));
  ASSERT_TRUE(BASS_WASAPI_Start());
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(BASS_WASAPI_Free());
  EXPECT_NEAR(blocks.SamplesPerSecond(500ms), 32000, 32000 * 0.03);
}

TEST(WasapiPulse, LoopbackCapturesTheToneAtTheDeviceFormatAndPace) {
  PulseServer pulse;
  const int loopback = FindWASAPIDevice(":defloopback", "", true);
  ASSERT_GE(loopback, 0);
  BlockCollector blocks;
  // Auto-format: the program asks for 44100 Hz, the blocks come at the
  // device's own 48000 Hz stereo float.
  ASSERT_TRUE(BASS_WASAPI_Init(loopback, 44100, 2, BASS_WASAPI_AUTOFORMAT, 0.1f, 0, &CollectFloat, &blocks))
      << BASS_ErrorGetCode();
  BASS_WASAPI_INFO winfo;
  ASSERT_TRUE(BASS_WASAPI_GetInfo(&winfo));
  EXPECT_EQ(winfo.freq, 48000u);
  EXPECT_EQ(winfo.chans, 2u);
  EXPECT_EQ(blocks.Calls(), 0u);  // nothing before Start
  pulse.PlayTone(1000, 1000, 0.5, 20);
  ASSERT_TRUE(BASS_WASAPI_Start());
  EXPECT_TRUE(BASS_WASAPI_IsStarted());
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(BASS_WASAPI_Stop(FALSE));
  const std::size_t after_stop = blocks.SampleCount();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(blocks.SampleCount(), after_stop);  // nothing after Stop returned
  ASSERT_TRUE(BASS_WASAPI_Free());

  auto samples = blocks.Samples();
  EXPECT_NEAR(blocks.SamplesPerSecond(500ms) / 2, 48000, 48000 * 0.02);
  EXPECT_LT(blocks.LongestGap(), 60ms);
  for (int channel : {0, 1}) ExpectSteadyTone(samples, 2, channel, 48000, 1000, 0.5);
}

TEST(WasapiPulse, SinkThatDisappearsStopsTheCaptureAndFreeingLeavesNothingBehind) {
  PulseServer pulse;
  const int threads_before = CountThreads();
  const int fds_before = CountDescriptors();
  const int loopback = FindWASAPIDevice(pulse.monitor_name(), "", true);
  ASSERT_GE(loopback, 0);
  g_notify_count = 0;
  BASS_WASAPI_SetNotify(&OnNotify, nullptr);
  BlockCollector blocks;
  ASSERT_TRUE(BASS_WASAPI_Init(loopback, 44100, 2, BASS_WASAPI_AUTOFORMAT, 0.1f, 0, &CollectFloat, &blocks));
  ASSERT_TRUE(BASS_WASAPI_Start());
  ASSERT_TRUE(WaitFor([&] { return blocks.Calls() > 10; }, 3000ms));

  ASSERT_TRUE(pulse.UnloadNullSink());
  ASSERT_TRUE(WaitFor([] { return g_notify_count > 0; }, 3000ms));
  EXPECT_EQ(g_notify_what.load(), BASS_WASAPI_NOTIFY_FAIL);
  EXPECT_EQ(g_notify_device.load(), static_cast<DWORD>(loopback));
  const std::size_t after_loss = blocks.SampleCount();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(blocks.SampleCount(), after_loss);  // the capture simply stopped

  // The stored id no longer resolves, and its index stays taken.
  EXPECT_EQ(FindWASAPIDevice(pulse.monitor_name(), "", true), -1);
  EXPECT_EQ(FindWASAPIDevice(":defloopback", "", true), -1);
  BASS_WASAPI_DEVICEINFO info;
  ASSERT_TRUE(BASS_WASAPI_GetDeviceInfo(static_cast<DWORD>(loopback), &info));
  EXPECT_EQ(info.flags & BASS_DEVICE_ENABLED, 0u);

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(BASS_WASAPI_Stop(FALSE));
  EXPECT_TRUE(BASS_WASAPI_Free());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  BASS_WASAPI_SetNotify(nullptr, nullptr);
  EXPECT_TRUE(WaitFor([&] { return CountThreads() <= threads_before; }, 2000ms)) << CountThreads();
  EXPECT_LE(CountDescriptors(), fds_before);

  // A re-init while it is away fails with 23; once the sink is back the same
  // index captures again (what the stall monitor relies on).
  EXPECT_FALSE(BASS_WASAPI_Init(loopback, 44100, 2, BASS_WASAPI_AUTOFORMAT, 0.1f, 0, &CollectFloat, &blocks));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DEVICE);
  ASSERT_TRUE(pulse.LoadNullSink());
  EXPECT_EQ(FindWASAPIDevice(":defloopback", "", true), loopback);
  ASSERT_TRUE(BASS_WASAPI_Init(loopback, 44100, 2, BASS_WASAPI_AUTOFORMAT, 0.1f, 0, &CollectFloat, &blocks))
      << BASS_ErrorGetCode();
  ASSERT_TRUE(BASS_WASAPI_Start());
  EXPECT_TRUE(WaitFor([&] { return blocks.SampleCount() > after_loss + 4800; }, 3000ms));
  EXPECT_TRUE(BASS_WASAPI_Free());
}

TEST(WasapiPulse, DaemonThatHangsDoesNotHangTheCaller) {
  PulseServer pulse;
  const int loopback = FindWASAPIDevice(":defloopback", "", true);
  ASSERT_GE(loopback, 0);
  BlockCollector blocks;
  pulse.Freeze();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(BASS_WASAPI_Init(loopback, 44100, 2, BASS_WASAPI_AUTOFORMAT, 0.1f, 0, &CollectFloat, &blocks));
  EXPECT_NE(BASS_ErrorGetCode(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  pulse.Thaw();
  ASSERT_TRUE(BASS_WASAPI_Init(loopback, 44100, 2, BASS_WASAPI_AUTOFORMAT, 0.1f, 0, &CollectFloat, &blocks))
      << BASS_ErrorGetCode();
  EXPECT_TRUE(BASS_WASAPI_Free());
}

DWORD Guarded(void*, DWORD, void* user) {
  static_cast<CallbackGuard*>(user)->Enter(std::chrono::milliseconds(3));
  return 1;
}

TEST(WasapiPulse, NoCallbackRunsAfterStopOrFreeReturns) {
  PulseServer pulse;
  const int loopback = FindWASAPIDevice(":defloopback", "", true);
  ASSERT_GE(loopback, 0);
  CallbackGuard guard;
  for (int round = 0; round < 20; ++round) {
    guard.Reopen();
    ASSERT_TRUE(BASS_WASAPI_Init(loopback, 44100, 2, BASS_WASAPI_AUTOFORMAT, 0.1f, 0, &Guarded, &guard));
    ASSERT_TRUE(BASS_WASAPI_Start());
    ASSERT_TRUE(WaitFor([&] { return guard.calls() >= 2; }, 3000ms));
    // Odd rounds stop first (the program's order), even ones free at once.
    if (round % 2 == 1) {
      ASSERT_TRUE(BASS_WASAPI_Stop(FALSE));
      guard.Closed();
      std::this_thread::sleep_for(15ms);
      ASSERT_TRUE(BASS_WASAPI_Free());
    } else {
      ASSERT_TRUE(BASS_WASAPI_Free());
      guard.Closed();
    }
    std::this_thread::sleep_for(15ms);
  }
  EXPECT_EQ(guard.late(), 0);
}

// A callback that calls back into the layer, as a program's callback may.
struct Reentrant {
  DWORD device = 0;
  std::atomic<int> calls{0};
  std::atomic<int> free_refused{0};
  std::atomic<bool> stop_inside{false};
};

DWORD CallsTheLayer(void*, DWORD, void* user) {
  auto* r = static_cast<Reentrant*>(user);
  ++r->calls;
  if (BASS_WASAPI_SetDevice(r->device)) {
    BASS_WASAPI_IsStarted();
    if (r->stop_inside) {
      // Freeing from here would wait for this very callback: refused.
      if (!BASS_WASAPI_Free() && BASS_ErrorGetCode() == BASS_ERROR_BUSY) ++r->free_refused;
      BASS_WASAPI_Stop(FALSE);
    }
  }
  return 1;
}

TEST(WasapiPulse, CallbackThatCallsTheLayerNeitherDeadlocksNorFreesItself) {
  PulseServer pulse;
  const int loopback = FindWASAPIDevice(":defloopback", "", true);
  ASSERT_GE(loopback, 0);
  Reentrant reentrant;
  reentrant.device = static_cast<DWORD>(loopback);
  // The main thread stops and frees while callbacks keep calling the layer.
  for (int round = 0; round < 10; ++round) {
    reentrant.calls = 0;
    ASSERT_TRUE(BASS_WASAPI_Init(loopback, 44100, 2, BASS_WASAPI_AUTOFORMAT, 0.1f, 0, &CallsTheLayer, &reentrant));
    ASSERT_TRUE(BASS_WASAPI_Start());
    ASSERT_TRUE(WaitFor([&] { return reentrant.calls >= 3; }, 3000ms));
    ASSERT_TRUE(BASS_WASAPI_Stop(FALSE));
    ASSERT_TRUE(BASS_WASAPI_Free());
  }
  // Stop from inside the callback ends the delivery; the refused free leaves
  // the device to the main thread.
  reentrant.calls = 0;
  reentrant.stop_inside = true;
  ASSERT_TRUE(BASS_WASAPI_Init(loopback, 44100, 2, BASS_WASAPI_AUTOFORMAT, 0.1f, 0, &CallsTheLayer, &reentrant));
  ASSERT_TRUE(BASS_WASAPI_Start());
  ASSERT_TRUE(WaitFor([&] { return reentrant.calls >= 1; }, 3000ms));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(reentrant.calls.load(), 1);
  EXPECT_EQ(reentrant.free_refused.load(), 1);
  EXPECT_FALSE(BASS_WASAPI_IsStarted());
  EXPECT_TRUE(BASS_WASAPI_Free());
}

TEST(WasapiPulse, ErrorsForBadDevicesAndFormats) {
  PulseServer pulse;
  const int loopback = FindWASAPIDevice(":defloopback", "", true);
  ASSERT_GE(loopback, 0);
  BlockCollector blocks;
  EXPECT_FALSE(BASS_WASAPI_Init(-1, 44100, 2, 0, 0.1f, 0, &CollectFloat, &blocks));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DEVICE);
  EXPECT_FALSE(BASS_WASAPI_Init(100000, 44100, 2, 0, 0.1f, 0, &CollectFloat, &blocks));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DEVICE);
  // Without auto-format the asked rate is used; an impossible one is refused.
  EXPECT_FALSE(BASS_WASAPI_Init(loopback, 1000000, 2, 0, 0.1f, 0, &CollectFloat, &blocks));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FREQ);
  // A capture device needs a callback.
  EXPECT_FALSE(BASS_WASAPI_Init(loopback, 44100, 2, 0, 0.1f, 0, nullptr, nullptr));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
  // Calls without a current device.
  EXPECT_FALSE(BASS_WASAPI_Start());
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_INIT);
  // A rate the device resamples to: blocks at 44100 Hz, mono.
  ASSERT_TRUE(BASS_WASAPI_Init(loopback, 44100, 1, 0, 0.1f, 0, &CollectFloat, &blocks));
  BASS_WASAPI_INFO winfo;
  ASSERT_TRUE(BASS_WASAPI_GetInfo(&winfo));
  EXPECT_EQ(winfo.freq, 44100u);
  EXPECT_EQ(winfo.chans, 1u);
  EXPECT_EQ(winfo.buflen, 4410u * 4);
  ASSERT_TRUE(BASS_WASAPI_Start());
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(BASS_WASAPI_Free());
  EXPECT_NEAR(blocks.SamplesPerSecond(300ms), 44100, 44100 * 0.03);
}

}  // namespace
}  // namespace brenvoy::test
