// A DSP plug-in module in the capture path allocates nothing once it runs:
// input blocks of varying size through the main mixer, whose chain holds the
// module between two DSPs, the module started and set before the count
// begins. Counted through the global operator new of this binary.
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "tests/platform/audio/wadsp/wadsp_test_util.h"
#include "tests/support/allocation_counter.h"


namespace {

using namespace brenvoy::test;

void Gain(HDSP, DWORD, void* buffer, DWORD length, void*) {
  auto* s = static_cast<float*>(buffer);
  for (DWORD i = 0; i < length / 4; ++i) s[i] *= 0.9f;
}

TEST_F(WadspTest, ModuleInTheCapturePathDoesNotAllocateOnceRunning) {
  const std::string path = DspModulePath("gain");
  ASSERT_TRUE(BASS_WADSP_Init(0));
  const HDSPPLUGIN plugin = BASS_WADSP_Load(path.c_str(), 0, 0, 10, 10, nullptr);
  ASSERT_NE(plugin, 0u);
  ModuleProbe probe(path);
  ASSERT_TRUE(probe.Found());
  ASSERT_TRUE(BASS_WADSP_Start(plugin, 0, 0));

  const HSTREAM main_mixer = BASS_Mixer_StreamCreate(44100, 2, kFloatDecode | BASS_MIXER_NONSTOP);
  const HSTREAM input = BASS_StreamCreate(44100, 2, kFloatDecode, STREAMPROC_PUSH, nullptr);
  ASSERT_TRUE(BASS_Mixer_StreamAddChannel(main_mixer, input, BASS_MIXER_CHAN_LIMIT));
  BASS_ChannelSetDSP(main_mixer, Gain, nullptr, 49);
  ASSERT_TRUE(BASS_WADSP_ChannelSetDSP(plugin, main_mixer, 49));
  BASS_ChannelSetDSP(main_mixer, Gain, nullptr, -1000);

  // Block sizes below, at and above the module's piece size.
  const std::vector<DWORD> block_frames = {441, 1024, 1500, 4410};
  const auto tone = Sine(1000, 44100, 4410, 2, 0.5);
  std::vector<float> sink(2 * 8192);
  long produced = 0;
  g_allocations = 0;
  for (int b = 0; b < 1200; ++b) {
    if (b == 200) g_counting = true;  // after the buffers found their sizes
    const DWORD frames = block_frames[static_cast<std::size_t>(b) % block_frames.size()];
    BASS_StreamPutData(input, tone.data(), frames * 8);
    const DWORD got = BASS_ChannelGetData(main_mixer, sink.data(), frames * 8);
    if (got != 0xFFFFFFFF) produced += got;
  }
  g_counting = false;
  EXPECT_GT(produced, 0);
  EXPECT_GT(probe->sample_calls.load(), 1000);
  EXPECT_EQ(g_allocations.load(), 0);
  BASS_StreamFree(main_mixer);
  BASS_StreamFree(input);
}

}  // namespace
