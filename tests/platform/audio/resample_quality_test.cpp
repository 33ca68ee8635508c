// Accuracy of the mixer's rate conversion: a 1 kHz tone keeps its frequency,
// and what is left after removing the fitted tone (THD+N) stays below -90 dB.
#include <vector>

#include "tests/platform/audio/audio_test_util.h"

namespace {

using brenvoy::test::AudioTest;

TEST_F(AudioTest, ResampledToneKeepsItsFrequencyAndStaysClean) {
  struct Case {
    DWORD from, to;
    double freq;
  };
  const std::vector<Case> cases = {
      {44100, 48000, 1000},
      {48000, 44100, 1000},
      {48000, 44100, 15000},  // near the top of the pass band
      {22050, 48000, 1000},
  };
  for (const auto& c : cases) {
    const HSTREAM mixer = BASS_Mixer_StreamCreate(c.to, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE);
    const HSTREAM input = BASS_StreamCreate(c.from, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, STREAMPROC_PUSH, nullptr);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, input, BASS_MIXER_CHAN_LIMIT));
    // Two seconds in 10 ms blocks, read as the capture path reads.
    std::vector<float> out;
    std::vector<float> buf(16384);
    const std::size_t block = c.from / 100;
    for (std::size_t b = 0; b < 200; ++b) {
      const auto tone = brenvoy::test::Sine(c.freq, c.from, block, 2, 0.5, b * block);
      const DWORD queued = BASS_StreamPutData(input, tone.data(), static_cast<DWORD>(tone.size() * 4));
      const QWORD want = BASS_ChannelSeconds2Bytes(mixer, BASS_ChannelBytes2Seconds(input, queued) * 1.05);
      const DWORD got = BASS_ChannelGetData(mixer, buf.data(), static_cast<DWORD>(want));
      ASSERT_NE(got, 0xFFFFFFFFu);
      out.insert(out.end(), buf.begin(), buf.begin() + got / 4);
    }
    auto left = brenvoy::test::ChannelOf(out, 2, 0);
    auto right = brenvoy::test::ChannelOf(out, 2, 1);
    ASSERT_GT(left.size(), c.to * 19 / 10);
    EXPECT_EQ(left, right);
    // Leave out the filter's start-up and analyse 1.5 s.
    std::vector<double> steady(left.begin() + c.to / 10, left.begin() + c.to / 10 + c.to * 3 / 2);
    const auto fit = brenvoy::test::FitSine(steady, c.to);
    EXPECT_NEAR(fit.freq, c.freq, 0.1) << c.from << "->" << c.to;
    EXPECT_NEAR(fit.amplitude, 0.5, 0.5 * 0.01) << c.from << "->" << c.to;
    EXPECT_LT(fit.thd_n_db, -90.0) << c.from << "->" << c.to << " at " << c.freq << " Hz";
    RecordProperty("thd_n_" + std::to_string(c.from) + "_" + std::to_string(c.to) + "_" +
                       std::to_string(static_cast<int>(c.freq)),
                   std::to_string(fit.thd_n_db));
    std::printf("%u -> %u Hz, %.0f Hz tone: fitted %.5f Hz, THD+N %.1f dB\n", c.from, c.to, c.freq, fit.freq,
                fit.thd_n_db);
  }
}

// The analysis itself must see a fault: a tone with a small second harmonic
// and one with a dropped block do not pass as clean.
TEST(SineFitCheck, DetectsDistortionAndGaps) {
  auto clean = brenvoy::test::Sine(1000, 48000, 48000, 1, 0.5);
  std::vector<double> x(clean.begin(), clean.end());
  EXPECT_LT(brenvoy::test::FitSine(x, 48000).thd_n_db, -120);
  auto distorted = x;
  const auto h2 = brenvoy::test::Sine(2000, 48000, 48000, 1, 0.5 * 1e-4);  // -80 dB
  for (std::size_t i = 0; i < x.size(); ++i) distorted[i] += h2[i];
  EXPECT_NEAR(brenvoy::test::FitSine(distorted, 48000).thd_n_db, -80, 1);
  auto gap = x;
  std::fill(gap.begin() + 20000, gap.begin() + 20048, 0.0);  // 1 ms of silence
  EXPECT_GT(brenvoy::test::FitSine(gap, 48000).thd_n_db, -50);
}

}  // namespace
