// The effects measured through real channels: tones pushed into a 44.1 kHz
// stereo push stream and read back with BASS_ChannelGetData, the effects
// sitting in the stream's processing chain.
#include "platform/audio/bass_fx.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/audio/audio_test_util.h"

namespace {

using brenvoy::test::AudioTest;
using brenvoy::test::ChannelOf;
using brenvoy::test::Sine;

constexpr double kRate = 44100;
constexpr DWORD kChans = 2;
// Shared by the effects in these tests. The chain test picks its DSP priorities around it: 100
// above, 0 below, and 49 itself for the tie.
constexpr int kChainPriority = 49;
// The equaliser's default band centres (Hz) and bandwidth (octaves).
constexpr double kDefaultCentres[] = {31, 62, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
constexpr float kDefaultBandwidth = 2.5f;

// These are amplitude ratios, hence 20 and not 10: a factor of 2 is about 6.02 dB, and FromDb(-20)
// is 0.1. A ratio of zero gives minus infinity and a negative one NaN, so callers pass magnitudes.
double Db(double ratio) { return 20 * std::log10(ratio); }
double FromDb(double db) { return std::pow(10.0, db / 20); }

// Amplitude of the `freq` component over the whole periods that fit into the
// last `window` samples of `x`.
double ToneAmplitude(const std::vector<double>& x, double freq, std::size_t window) {
  // Correlating over whole periods makes the sine and cosine sums independent of each other and
  // cancels a constant offset. At 1000 Hz a period is 44.1 samples, so a window of 11025 holds
  // exactly 250. At 31 Hz it holds 7.75, and the 7 whole ones take 9958 samples. The window must
  // cover at least one period, or n is 0 and the result is NaN, and x must hold at least n
  // samples, or start wraps around.
  const double period = kRate / freq;
  const auto n = static_cast<std::size_t>(std::lround(std::floor(static_cast<double>(window) / period) * period));
  const std::size_t start = x.size() - n;
  double s = 0, c = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double phase = 2 * std::numbers::pi * freq * static_cast<double>(start + i) / kRate;
    s += x[start + i] * std::sin(phase);
    c += x[start + i] * std::cos(phase);
  }
  // The hypotenuse of both sums removes the phase, so a delay or phase shift in an effect does not
  // change the result. The factor 2 makes up for the mean of a squared sine being one half.
  return 2 * std::hypot(s, c) / static_cast<double>(n);
}

// Fractions of a frame are cut off: 0.25 s is 11025 frames, and 0.001 s is 44, not 44.1.
std::size_t Frames(double seconds) { return static_cast<std::size_t>(seconds * kRate); }

// Q stays 0, so the width comes from the bandwidth in octaves. A record with both at 0 is refused,
// as the bad input test below shows.
BASS_BFX_PEAKEQ Band(int band, double centre, double gain, float bandwidth = kDefaultBandwidth) {
  BASS_BFX_PEAKEQ r;
  r.lBand = band;
  r.fBandwidth = bandwidth;
  r.fQ = 0;
  r.fCenter = static_cast<float>(centre);
  r.fGain = static_cast<float>(gain);
  r.lChannel = BASS_BFX_CHANALL;
  return r;
}

// Threshold and gain are in dB, attack and release in milliseconds. The default gain of 0 leaves
// the ratio's reduction as the only level change.
BASS_BFX_COMPRESSOR2 Compression(double threshold, double ratio, double attack = 10, double release = 200,
                                 double gain = 0) {
  BASS_BFX_COMPRESSOR2 r;
  r.fGain = static_cast<float>(gain);
  r.fThreshold = static_cast<float>(threshold);
  r.fRatio = static_cast<float>(ratio);
  r.fAttack = static_cast<float>(attack);
  r.fRelease = static_cast<float>(release);
  r.lChannel = BASS_BFX_CHANALL;
  return r;
}

class EffectsTest : public AudioTest {
 protected:
  // A decoding stream plays nothing by itself: data moves when a test pulls it, so results do not
  // depend on a sound device's timing. The caller frees the stream. A failed creation is reported
  // but still returns 0, and the test goes on.
  HSTREAM NewStream() {
    const HSTREAM s = BASS_StreamCreate(static_cast<DWORD>(kRate), kChans, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE,
                                        STREAMPROC_PUSH, nullptr);
    EXPECT_NE(s, 0u);
    return s;
  }

  // An equaliser with the ten default bands, flat, as the program starts it.
  HFX FlatEqualiser(HSTREAM stream) {
    // Each band is set explicitly even though it is flat, because a band that was never set cannot
    // be read back, and the centre gain test starts by reading.
    const HFX eq = BASS_ChannelSetFX(stream, BASS_FX_BFX_PEAKEQ, kChainPriority);
    EXPECT_NE(eq, 0u);
    for (int i = 0; i < 10; ++i) {
      const auto band = Band(i, kDefaultCentres[i], 0);
      EXPECT_TRUE(BASS_FXSetParameters(eq, &band));
    }
    return eq;
  }

  // Pushes `in` through the stream block by block and reads back what comes out.
  static std::vector<float> Run(HSTREAM stream, const std::vector<float>& in, std::size_t block_frames = 441) {
    // Each push is followed by a pull of the same size, so out[i] answers in[i] and nothing stays
    // queued between calls. The default block of 441 frames is 10 ms, or 882 floats in stereo; the
    // last block may be shorter. The effects keep their state from one call to the next, which
    // lets a test run audio, change a parameter and run on.
    std::vector<float> out(in.size());
    const std::size_t block = block_frames * kChans;
    for (std::size_t at = 0; at < in.size(); at += block) {
      const std::size_t n = std::min(block, in.size() - at);
      const auto bytes = static_cast<DWORD>(n * sizeof(float));
      BASS_StreamPutData(stream, in.data() + at, bytes);
      EXPECT_EQ(BASS_ChannelGetData(stream, out.data() + at, bytes), bytes);
    }
    return out;
  }

  // Gain in dB of the chain for a steady tone (both channels must agree).
  double ToneGainDb(HSTREAM stream, double freq, double amplitude = 0.25) {
    // Half a second goes in but only the last quarter is measured, which gives filters and level
    // detection the first quarter to settle. The input is measured over the same window with the
    // same method, so a measuring error common to both drops out of the ratio.
    const auto in = Sine(freq, kRate, Frames(0.5), kChans, amplitude);
    const auto out = Run(stream, in);
    const std::size_t window = Frames(0.25);
    const double left = ToneAmplitude(ChannelOf(out, kChans, 0), freq, window);
    const double right = ToneAmplitude(ChannelOf(out, kChans, 1), freq, window);
    EXPECT_NEAR(Db(left), Db(right), 1e-3) << freq << " Hz";
    return Db(left / ToneAmplitude(ChannelOf(in, kChans, 0), freq, window));
  }
};

// ---- Equaliser ----------------------------------------------------------------

TEST_F(EffectsTest, EqualiserGainAtEachDefaultCentreIsItsSetting) {
  for (double gain : {12.0, -12.0}) {
    for (int i = 0; i < 10; ++i) {
      // A fresh stream for each band keeps the other nine flat. At 2.5 octaves neighbouring bands
      // overlap, so a boost left over from the previous round would add to this reading.
      const HSTREAM stream = NewStream();
      const HFX eq = FlatEqualiser(stream);
      // The program's way: read the band back, change its gain, set it.
      BASS_BFX_PEAKEQ band{};
      // The band number is an input to the read: it selects which band's record is filled in.
      band.lBand = i;
      ASSERT_TRUE(BASS_FXGetParameters(eq, &band));
      EXPECT_EQ(band.fCenter, static_cast<float>(kDefaultCentres[i]));
      band.fGain = static_cast<float>(gain);
      ASSERT_TRUE(BASS_FXSetParameters(eq, &band));
      EXPECT_NEAR(ToneGainDb(stream, kDefaultCentres[i]), gain, 0.5) << kDefaultCentres[i] << " Hz, " << gain << " dB";
      BASS_StreamFree(stream);
    }
  }
}

// Half of a band's gain (in dB) one half bandwidth either side of its centre:
// with 2 octaves, that is at the neighbouring default centres. Up to 2 kHz,
// where the bilinear transform barely bends the frequency axis.
TEST_F(EffectsTest, EqualiserBandEdgesFollowTheBandwidthInOctaves) {
  for (float bandwidth : {1.0f, 2.0f, kDefaultBandwidth}) {
    for (double gain : {12.0, -12.0}) {
      for (double centre : {31.0, 62.0, 125.0, 250.0, 500.0, 1000.0, 2000.0}) {
        const HSTREAM stream = NewStream();
        const HFX eq = BASS_ChannelSetFX(stream, BASS_FX_BFX_PEAKEQ, kChainPriority);
        const auto band = Band(0, centre, gain, bandwidth);
        ASSERT_TRUE(BASS_FXSetParameters(eq, &band));
        // The edges lie at the centre divided and multiplied by 2^(bandwidth/2). For 1000 Hz and 2
        // octaves that is 500 and 2000 Hz, where a 12 dB band must give 6 dB. The lowest edge, 31
        // Hz at 2.5 octaves, is about 13 Hz; three of its periods still fit into the measuring
        // window.
        for (double edge : {centre / std::exp2(bandwidth / 2), centre * std::exp2(bandwidth / 2)})
          EXPECT_NEAR(ToneGainDb(stream, edge), gain / 2, 0.5)
              << centre << " Hz, " << bandwidth << " octaves, " << gain << " dB, at " << edge << " Hz";
        BASS_StreamFree(stream);
      }
    }
  }
}

TEST_F(EffectsTest, EqualiserBandActsOnTheChannelsItNames) {
  const HSTREAM stream = NewStream();
  const HFX eq = BASS_ChannelSetFX(stream, BASS_FX_BFX_PEAKEQ, kChainPriority);
  auto band = Band(0, 1000, 12);
  // The selector is a bit mask: 1 is the first channel, 2 the second, 4 the third. That is why 0
  // names no channel and 4 is refused on a stereo stream.
  band.lChannel = 2;  // the second channel only
  ASSERT_TRUE(BASS_FXSetParameters(eq, &band));
  const auto in = Sine(1000, kRate, Frames(0.5), kChans, 0.25);
  const auto out = Run(stream, in);
  const std::size_t window = Frames(0.25);
  // Exact equality, not a tolerance: a channel outside the mask must come through without being
  // filtered at all.
  EXPECT_EQ(ChannelOf(out, kChans, 0), ChannelOf(in, kChans, 0));
  EXPECT_NEAR(Db(ToneAmplitude(ChannelOf(out, kChans, 1), 1000, window) / 0.25), 12, 0.5);
  BASS_StreamFree(stream);
}

TEST_F(EffectsTest, NeutralEffectsLeaveTheSignalBitExact) {
  struct Case {
    const char* what;
    // Runs on the new stream before the noise does, and may itself push audio, so a case can begin
    // from an effect that has already been working.
    std::function<void(HSTREAM)> set_up;
  };
  const std::vector<Case> cases = {
      {"ten flat bands", [this](HSTREAM s) { FlatEqualiser(s); }},
      {"a band set back to 0 dB while audio flows",
       [this](HSTREAM s) {
         const HFX eq = FlatEqualiser(s);
         const auto boost = Band(3, 250, 12);
         BASS_FXSetParameters(eq, &boost);
         // Audio at the band's centre fills the filter's memory while it boosts. The later
         // comparison then fails if any of that memory still leaks into the output once the band
         // is flat again.
         Run(s, Sine(250, kRate, Frames(0.2), kChans, 0.3));
         const auto flat = Band(3, 250, 0);
         BASS_FXSetParameters(eq, &flat);
         Run(s, Sine(250, kRate, Frames(0.1), kChans, 0.3));  // the glide back to flat
       }},
      {"a band whose centre is beyond half the sample rate",
       [](HSTREAM s) {
         const HFX eq = BASS_ChannelSetFX(s, BASS_FX_BFX_PEAKEQ, kChainPriority);
         // Half of 44100 Hz is 22050 Hz, so this centre cannot be reached. The record is accepted
         // all the same, and the band must then do nothing in spite of its 12 dB.
         const auto band = Band(0, 25000, 12);
         EXPECT_TRUE(BASS_FXSetParameters(eq, &band));
       }},
      {"a compressor before its first parameters",
       [](HSTREAM s) { EXPECT_NE(BASS_ChannelSetFX(s, BASS_FX_BFX_COMPRESSOR2, kChainPriority), 0u); }},
  };
  // A fixed seed makes a failure repeatable. Noise has energy across the whole spectrum, so a
  // filter left running at any frequency would alter some samples.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-0.9f, 0.9f);
  std::vector<float> in(Frames(0.3) * kChans);
  for (float& v : in) v = noise(random);
  for (const auto& c : cases) {
    const HSTREAM stream = NewStream();
    c.set_up(stream);
    const auto out = Run(stream, in);
    // Comparing bytes is stricter than comparing values: even a zero that changed its sign would
    // count as a difference.
    EXPECT_EQ(std::memcmp(out.data(), in.data(), in.size() * sizeof(float)), 0) << c.what;
    BASS_StreamFree(stream);
  }
}

// ---- Compressor ---------------------------------------------------------------

TEST_F(EffectsTest, CompressorSteadyStateReductionFollowsTheRatio) {
  struct Case {
    double level;  // dBFS of the tone's peak
    double ratio;
    double output_gain;
    double freq;
  };
  constexpr double kThreshold = -20;
  const std::vector<Case> cases = {
      {-30, 4, 0, 1000},  {-10, 2, 0, 1000}, {-10, 4, 0, 1000}, {-10, 10, 0, 1000}, {0, 2, 0, 1000},
      {0, 4, 0, 1000},    {0, 10, 0, 1000},  {0, 4, 6, 1000},   {-10, 4, 0, 60},    {0, 10, -3, 60},
      {-5, 20, 4, 200},
  };
  for (const auto& c : cases) {
    const HSTREAM stream = NewStream();
    const HFX comp = BASS_ChannelSetFX(stream, BASS_FX_BFX_COMPRESSOR2, kChainPriority);
    const auto params = Compression(kThreshold, c.ratio, 10, 200, c.output_gain);
    ASSERT_TRUE(BASS_FXSetParameters(comp, &params));
    // Only the part above the threshold is reduced, and 1/ratio of it remains. A 0 dBFS tone is 20
    // dB over, so a ratio of 4 takes away 15 dB, and an output gain of 6 leaves -9 dB. At -30 dBFS
    // nothing is over and the expected gain is the output gain alone.
    const double over = std::max(0.0, c.level - kThreshold);
    const double expected = c.output_gain - over * (1 - 1 / c.ratio);
    EXPECT_NEAR(ToneGainDb(stream, c.freq, FromDb(c.level)), expected, 0.5)
        << c.level << " dBFS, ratio " << c.ratio << ", " << c.freq << " Hz";
    BASS_StreamFree(stream);
  }
}

TEST_F(EffectsTest, CompressorLinksItsChannels) {
  const HSTREAM stream = NewStream();
  const HFX comp = BASS_ChannelSetFX(stream, BASS_FX_BFX_COMPRESSOR2, kChainPriority);
  const auto params = Compression(-20, 4);
  ASSERT_TRUE(BASS_FXSetParameters(comp, &params));
  // Loud left, quiet right: the right channel takes the left's reduction.
  auto in = Sine(1000, kRate, Frames(0.5), kChans, 1.0);
  // Odd indexes are the right channel. A factor of 0.01 puts it at -40 dBFS, well below the
  // threshold of -20, so on its own it would pass unchanged.
  for (std::size_t i = 1; i < in.size(); i += 2) in[i] *= 0.01f;
  const auto out = Run(stream, in);
  const std::size_t window = Frames(0.25);
  const double left = Db(ToneAmplitude(ChannelOf(out, kChans, 0), 1000, window) / 1.0);
  // Each side is measured against its own input level, 1.0 and 0.01, so both numbers are gains.
  // The left is 20 dB over at a ratio of 4, which gives -15 dB, and the right must match it within
  // 0.01 dB.
  const double right = Db(ToneAmplitude(ChannelOf(out, kChans, 1), 1000, window) / 0.01);
  EXPECT_NEAR(left, -15, 0.5);
  EXPECT_NEAR(right, left, 0.01);
  BASS_StreamFree(stream);
}

// Attack: the reduction covers 63 % of its change in the attack time after the
// level jumps above the threshold; release: 63 % of the way back after the
// level falls below it.
TEST_F(EffectsTest, CompressorAttackAndReleaseTimesMatchTheirSettings) {
  struct Case {
    double attack_ms;
    double release_ms;
  };
  constexpr double kFreq = 2000, kQuiet = -50, kThreshold = -30, kRatio = 4;
  // The loud part is at 0 dBFS, 30 dB over the threshold, so a ratio of 4 ends at 22.5 dB. The
  // quiet parts at -50 dBFS lie below the threshold and ask for no reduction.
  const double full_reduction = (0 - kThreshold) * (1 - 1 / kRatio);
  for (const Case c : {Case{2, 20}, Case{10, 200}, Case{100, 1000}, Case{500, 50}}) {
    const HSTREAM stream = NewStream();
    const HFX comp = BASS_ChannelSetFX(stream, BASS_FX_BFX_COMPRESSOR2, kChainPriority);
    const auto params = Compression(kThreshold, kRatio, c.attack_ms, c.release_ms);
    ASSERT_TRUE(BASS_FXSetParameters(comp, &params));
    const std::size_t quiet1 = Frames(0.2);
    // Eight time constants leave about 0.03 % of the change to go, so the reduction has settled
    // before the level drops. An attack of 500 ms gets 4 s; short ones get at least 0.3 s. The
    // quiet part after it follows the same rule for the release.
    const std::size_t loud = Frames(std::max(0.3, 8 * c.attack_ms / 1000));
    const std::size_t quiet2 = Frames(std::max(0.3, 8 * c.release_ms / 1000));
    std::vector<double> level(quiet1 + loud + quiet2, FromDb(kQuiet));
    std::fill(level.begin() + quiet1, level.begin() + quiet1 + loud, 1.0);
    std::vector<float> in(level.size() * kChans);
    for (std::size_t f = 0; f < level.size(); ++f)
      in[f * 2] = in[f * 2 + 1] =
          static_cast<float>(level[f] * std::sin(2 * std::numbers::pi * kFreq * static_cast<double>(f) / kRate));
    const auto out = Run(stream, in);
    // Reduction in dB, sample by sample, where the input is not near a zero crossing.
    auto reduction_at = [&](std::size_t f) {
      const double x = in[f * 2];
      // Near a zero crossing the quotient of two tiny numbers says little. NaN makes the
      // comparisons in the loops below false, so those samples are skipped without a separate
      // test.
      return std::abs(x) > 0.2 * level[f] ? -Db(std::abs(out[f * 2] / x)) : std::numeric_limits<double>::quiet_NaN();
    };
    // A negative value means not found yet and also keeps the search loops going. If a search
    // finds nothing, it stays at -1 and the closing checks fail with -1000 ms.
    double attack_s = -1, release_s = -1;
    // The first sample with 1 - 1/e of the full reduction, about 14.2 of 22.5 dB, marks the attack
    // time, counted from the jump.
    for (std::size_t f = quiet1; f < quiet1 + loud && attack_s < 0; ++f)
      if (reduction_at(f) >= (1 - 1 / std::numbers::e) * full_reduction) attack_s = static_cast<double>(f - quiet1) / kRate;
    double held = 0;
    // The largest reduction within the last 44 samples, about two periods of the tone, is the
    // starting point for the release. Using the measured value keeps a small error in depth out of
    // the release time.
    for (std::size_t f = quiet1 + loud - Frames(0.001); f < quiet1 + loud; ++f)
      if (const double r = reduction_at(f); r > held) held = r;
    EXPECT_NEAR(held, full_reduction, 0.5) << "reduction before the release";
    // Falling to 1/e of the held reduction, about 8.3 dB from 22.5, means that 63 % of the way
    // back is done.
    for (std::size_t f = quiet1 + loud; f < level.size() && release_s < 0; ++f)
      if (reduction_at(f) <= held / std::numbers::e) release_s = static_cast<double>(f - quiet1 - loud) / kRate;
    EXPECT_NEAR(attack_s * 1000, c.attack_ms, 0.2 * c.attack_ms) << "attack " << c.attack_ms << " ms";
    EXPECT_NEAR(release_s * 1000, c.release_ms, 0.2 * c.release_ms) << "release " << c.release_ms << " ms";
    BASS_StreamFree(stream);
  }
}

TEST_F(EffectsTest, CompressorRunsWithItsDefaultsUntilSet) {
  const HSTREAM stream = NewStream();
  const HFX comp = BASS_ChannelSetFX(stream, BASS_FX_BFX_COMPRESSOR2, kChainPriority);
  // Arbitrary starting values, so a read that reports success without filling in the record would
  // be noticed.
  BASS_BFX_COMPRESSOR2 r{1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(BASS_FXGetParameters(comp, &r));
  // The expected defaults are those of an empty-brace record. They are what the effect reports;
  // the neutral test above shows that a compressor in this state still passes its input unchanged.
  const BASS_BFX_COMPRESSOR2 defaults{};
  EXPECT_EQ(r.fGain, defaults.fGain);
  EXPECT_EQ(r.fThreshold, defaults.fThreshold);
  EXPECT_EQ(r.fRatio, defaults.fRatio);
  EXPECT_EQ(r.fAttack, defaults.fAttack);
  EXPECT_EQ(r.fRelease, defaults.fRelease);
  EXPECT_EQ(r.lChannel, defaults.lChannel);
  // The program's settings then take over.
  const auto set = Compression(-16, 5, 10, 200, 4);
  ASSERT_TRUE(BASS_FXSetParameters(comp, &set));
  ASSERT_TRUE(BASS_FXGetParameters(comp, &r));
  EXPECT_EQ(r.fThreshold, -16);
  EXPECT_EQ(r.fGain, 4);
  // Full scale is 16 dB over the threshold. A ratio of 5 removes four fifths of that, 12.8 dB, and
  // the output gain gives 4 back, so -8.8 dB is expected.
  EXPECT_NEAR(ToneGainDb(stream, 1000, 1.0), 4 - 16 * 0.8, 0.5);
  BASS_StreamFree(stream);
}

// ---- The one chain ------------------------------------------------------------

struct Observer {
  // Holds the latest block only, since each call replaces it. After a run that is the end of the
  // signal, where the equaliser has settled.
  std::vector<float> last;
};
// The length is in bytes, hence the division. The buffer is copied and not changed, so an observer
// has no influence on what runs after it in the chain.
void Observe(HDSP, DWORD, void* buffer, DWORD length, void* user) {
  const auto* s = static_cast<const float*>(buffer);
  static_cast<Observer*>(user)->last.assign(s, s + length / sizeof(float));
}

TEST_F(EffectsTest, EffectsRunInTheChannelsChainByPriorityThenOrderSet) {
  struct Case {
    const char* what;
    int priority;
    bool set_before_effect;
    // True when the observer runs after the equaliser. Higher priorities run first and equal ones
    // in the order they were set, so priority 100 sees the unboosted tone even when it is added
    // last.
    bool sees_boost;
  };
  const std::vector<Case> cases = {
      {"equal priority, set before", kChainPriority, true, false},
      {"equal priority, set after", kChainPriority, false, true},
      {"higher priority, set after", 100, false, false},
      {"lower priority, set before", 0, true, true},
  };
  const HSTREAM stream = NewStream();
  // Sized once and not grown afterwards: the stream's DSPs hold pointers to the elements, which a
  // reallocation would leave dangling.
  std::vector<Observer> observers(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    if (cases[i].set_before_effect) BASS_ChannelSetDSP(stream, Observe, &observers[i], cases[i].priority);
  const HFX eq = BASS_ChannelSetFX(stream, BASS_FX_BFX_PEAKEQ, kChainPriority);
  const auto band = Band(0, 1000, 12);
  ASSERT_TRUE(BASS_FXSetParameters(eq, &band));
  for (std::size_t i = 0; i < cases.size(); ++i)
    if (!cases[i].set_before_effect) BASS_ChannelSetDSP(stream, Observe, &observers[i], cases[i].priority);
  Run(stream, Sine(1000, kRate, Frames(0.3), kChans, 0.1));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The last block has 441 frames, exactly ten periods of 1000 Hz, so one block is enough for a
    // measurement.
    const double seen = ToneAmplitude(ChannelOf(observers[i].last, kChans, 0), 1000, 441);
    EXPECT_NEAR(Db(seen / 0.1), cases[i].sees_boost ? 12 : 0, 0.5) << cases[i].what;
  }
  // Taken out, the effect no longer runs; the DSPs still do.
  ASSERT_TRUE(BASS_ChannelRemoveFX(stream, eq));
  Run(stream, Sine(1000, kRate, Frames(0.1), kChans, 0.1));
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_NEAR(Db(ToneAmplitude(ChannelOf(observers[i].last, kChans, 0), 1000, 441) / 0.1), 0, 0.5) << cases[i].what;
  BASS_StreamFree(stream);
}

// ---- Changes while audio flows ------------------------------------------------

// A change made between two blocks glides: the output's second difference
// (its curvature, where a step or a kink shows at once) stays within that of
// the steady signal before and after the change.
TEST_F(EffectsTest, ParameterChangesWhileAudioFlowsMakeNoClick) {
  struct Case {
    const char* what;
    DWORD type;
    double freq;
    double amplitude;
    std::function<void(HFX)> before, after;
  };
  auto eq = [](double centre, double gain) {
    // Captures by value, because the returned function runs long after the centre and gain passed
    // to the outer call have gone.
    return [=](HFX fx) {
      const auto band = Band(0, centre, gain);
      ASSERT_TRUE(BASS_FXSetParameters(fx, &band));
    };
  };
  auto comp = [](double threshold, double ratio, double gain) {
    return [=](HFX fx) {
      const auto params = Compression(threshold, ratio, 20, 200, gain);
      ASSERT_TRUE(BASS_FXSetParameters(fx, &params));
    };
  };
  const std::vector<Case> cases = {
      {"band gain 0 -> +12 dB", BASS_FX_BFX_PEAKEQ, 100, 0.2, eq(125, 0), eq(125, 12)},
      {"band gain +12 -> -12 dB", BASS_FX_BFX_PEAKEQ, 100, 0.2, eq(125, 12), eq(125, -12)},
      {"band centre 125 -> 250 Hz at +12 dB", BASS_FX_BFX_PEAKEQ, 100, 0.2, eq(125, 12), eq(250, 12)},
      {"output gain 0 -> +12 dB", BASS_FX_BFX_COMPRESSOR2, 100, 0.2, comp(0, 1, 0), comp(0, 1, 12)},
      {"threshold 0 -> -30 dB", BASS_FX_BFX_COMPRESSOR2, 100, 0.5, comp(0, 4, 0), comp(-30, 4, 0)},
  };
  for (const auto& c : cases) {
    const HSTREAM stream = NewStream();
    const HFX fx = BASS_ChannelSetFX(stream, c.type, kChainPriority);
    c.before(fx);
    // Frame 22050 ends 50 whole periods of 441 samples, and 110 more is a quarter period. A sudden
    // gain change makes its biggest jump there.
    const std::size_t change = Frames(0.5) + 110;  // near a crest of the tone, not at a zero crossing
    const auto in = Sine(c.freq, kRate, Frames(1.2), kChans, c.amplitude);
    // Frames are turned into sample positions by the channel count, so the cut does not separate
    // left from right. Both parts go through the same stream, and the change falls between two
    // reads with the effect's state kept.
    const std::vector<float> first(in.begin(), in.begin() + static_cast<long>(change * kChans));
    const std::vector<float> second(in.begin() + static_cast<long>(change * kChans), in.end());
    auto out = Run(stream, first);
    c.after(fx);
    const auto rest = Run(stream, second);
    out.insert(out.end(), rest.begin(), rest.end());
    const auto y = ChannelOf(out, kChans, 0);
    // The range must start at 2 or later because of y[n - 2]. For the 100 Hz tone at 0.2 the
    // result is about 0.00004, while a sudden +12 dB at the crest would jump by about 0.6, so a
    // click stands out by a factor of thousands.
    auto curvature = [&](std::size_t from, std::size_t to) {
      double most = 0;
      for (std::size_t n = from; n < to; ++n) most = std::max(most, std::abs(y[n] - 2 * y[n - 1] + y[n - 2]));
      return most;
    };
    // The reference is the larger of the two steady states, since a boost raises the curvature as
    // well as the level. The last 0.2 s begins at 1.0 s, after the checked stretch has ended at
    // about 0.9 s.
    const double steady = std::max(curvature(change - Frames(0.1), change), curvature(y.size() - Frames(0.2), y.size()));
    EXPECT_LE(curvature(change, change + Frames(0.4)), 1.5 * steady) << c.what;
    BASS_StreamFree(stream);
  }
}

// ---- Bad input ----------------------------------------------------------------

TEST_F(EffectsTest, BadEqualiserRecordsAreRefusedAndChangeNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::function<void(BASS_BFX_PEAKEQ&)> spoil;
  };
  const std::vector<Case> refused = {
      {"NaN gain", [&](auto& r) { r.fGain = nan; }},
      {"infinite centre", [&](auto& r) { r.fCenter = inf; }},
      {"NaN bandwidth", [&](auto& r) { r.fBandwidth = nan; }},
      {"infinite Q", [&](auto& r) { r.fQ = inf; }},
      {"negative bandwidth", [](auto& r) { r.fBandwidth = -1; }},
      {"zero bandwidth and Q", [](auto& r) { r.fBandwidth = 0; }},
      {"negative Q", [](auto& r) { r.fQ = -0.7f; }},
      {"centre 0 Hz", [](auto& r) { r.fCenter = 0; }},
      {"band -1", [](auto& r) { r.lBand = -1; }},
      {"band 12", [](auto& r) { r.lBand = 12; }},
      {"channel selector -2", [](auto& r) { r.lChannel = -2; }},
      {"channel selector naming no channel", [](auto& r) { r.lChannel = 0; }},
      {"a third channel of a stereo stream", [](auto& r) { r.lChannel = 4; }},
  };
  const HSTREAM stream = NewStream();
  const HFX eq = BASS_ChannelSetFX(stream, BASS_FX_BFX_PEAKEQ, kChainPriority);
  const auto good = Band(0, 1000, 12);
  ASSERT_TRUE(BASS_FXSetParameters(eq, &good));
  for (const auto& c : refused) {
    // Every round starts from the good record and spoils one field, so a refusal can be put down
    // to that field. For the case with no bandwidth and no Q, clearing the bandwidth is enough, as
    // Q is already 0.
    auto r = good;
    c.spoil(r);
    EXPECT_FALSE(BASS_FXSetParameters(eq, &r)) << c.what;
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM) << c.what;
  }
  // Reading the values back shows that no refused record was stored even in part. The tone at the
  // end checks the same for the filter that is actually running.
  BASS_BFX_PEAKEQ back{};
  back.lBand = 0;
  ASSERT_TRUE(BASS_FXGetParameters(eq, &back));
  EXPECT_EQ(back.fGain, 12);
  EXPECT_EQ(back.fCenter, 1000);
  // Reading fails both for a valid band that has no record yet and for a number out of range,
  // instead of returning a made-up flat band.
  back.lBand = 5;  // never set
  EXPECT_FALSE(BASS_FXGetParameters(eq, &back));
  back.lBand = 12;
  EXPECT_FALSE(BASS_FXGetParameters(eq, &back));
  EXPECT_NEAR(ToneGainDb(stream, 1000), 12, 0.5) << "the good record still works";
  BASS_StreamFree(stream);
}

TEST_F(EffectsTest, BadCompressorRecordsAreRefusedAndChangeNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::function<void(BASS_BFX_COMPRESSOR2&)> spoil;
  };
  const std::vector<Case> refused = {
      {"NaN threshold", [&](auto& r) { r.fThreshold = nan; }},
      {"infinite output gain", [&](auto& r) { r.fGain = inf; }},
      {"infinite ratio", [&](auto& r) { r.fRatio = inf; }},
      {"NaN attack", [&](auto& r) { r.fAttack = nan; }},
      {"ratio below 1", [](auto& r) { r.fRatio = 0.5f; }},
      {"negative attack", [](auto& r) { r.fAttack = -1; }},
      {"negative release", [](auto& r) { r.fRelease = -5; }},
      {"channel selector -3", [](auto& r) { r.lChannel = -3; }},
  };
  const HSTREAM stream = NewStream();
  const HFX comp = BASS_ChannelSetFX(stream, BASS_FX_BFX_COMPRESSOR2, kChainPriority);
  const auto good = Compression(-20, 4);
  ASSERT_TRUE(BASS_FXSetParameters(comp, &good));
  for (const auto& c : refused) {
    // As with the equaliser, one field is spoiled per round. A ratio below 1 belongs here because
    // it would make the signal above the threshold grow instead of shrink.
    auto r = good;
    c.spoil(r);
    EXPECT_FALSE(BASS_FXSetParameters(comp, &r)) << c.what;
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM) << c.what;
  }
  BASS_BFX_COMPRESSOR2 back{};
  ASSERT_TRUE(BASS_FXGetParameters(comp, &back));
  EXPECT_EQ(back.fThreshold, -20);
  EXPECT_EQ(back.fRatio, 4);
  // Full scale is 20 dB over the threshold, and a ratio of 4 takes 15 of them. Had a spoiled ratio
  // or gain got through, this figure would move.
  EXPECT_NEAR(ToneGainDb(stream, 1000, 1.0), -15, 0.5) << "the good record still works";
  BASS_StreamFree(stream);
}

// Records that are legal but extreme are taken (some clamped) and never make
// the output anything but finite numbers.
TEST_F(EffectsTest, ExtremeRecordsKeepTheOutputFinite) {
  // The largest finite float and the smallest one above zero. Unlike NaN and infinity they pass as
  // legal values, so overflow and division by almost nothing have to be handled inside the
  // effects.
  const float big = std::numeric_limits<float>::max();
  const float tiny = std::numeric_limits<float>::denorm_min();
  struct EqCase {
    const char* what;
    BASS_BFX_PEAKEQ record;
  };
  auto band = [](float centre, float gain, float bandwidth, float q) {
    BASS_BFX_PEAKEQ r = Band(0, centre, gain, bandwidth);
    r.fQ = q;
    return r;
  };
  const std::vector<EqCase> eq_cases = {
      {"huge gain", band(1000, big, 1, 0)},
      {"huge cut", band(1000, -big, 1, 0)},
      {"huge bandwidth", band(1000, 12, big, 0)},
      {"tiny bandwidth", band(1000, 12, tiny, 0)},
      {"tiny Q", band(1000, 12, 1, tiny)},
      {"huge Q", band(1000, 12, 1, big)},
      {"centre just below half the rate", band(22049.99f, 12, 6, 0)},
      {"centre of 1 Hz", band(1, 12, 6, 0)},
      {"huge centre", band(big, 12, 1, 0)},
  };
  struct CompCase {
    const char* what;
    BASS_BFX_COMPRESSOR2 record;
  };
  const std::vector<CompCase> comp_cases = {
      {"huge output gain", Compression(-20, 4, 10, 200, big)},
      {"lowest threshold, huge ratio", Compression(-big, big)},
      {"highest threshold", Compression(big, 4)},
      {"instant attack and release", Compression(-20, 4, 0, 0)},
      {"endless attack and release", Compression(-20, 4, big, big)},
  };
  std::mt19937 random(3);
  std::uniform_real_distribution<float> noise(-1, 1);
  std::vector<float> in(Frames(0.2) * kChans);
  for (float& v : in) v = noise(random);
  // Index 100 is the left sample of frame 50, inside the first block of 441 frames. An infinity
  // that stayed in a filter's memory or in the measured level would spoil all later blocks, so the
  // check below starts with the second block.
  in[100] = std::numeric_limits<float>::infinity();  // one broken sample in the input, too
  // The record is passed untyped, as BASS_FXSetParameters takes it, so the effect type given here
  // must match the structure behind the pointer.
  auto check = [&](const char* what, DWORD type, const void* record) {
    const HSTREAM stream = NewStream();
    const HFX fx = BASS_ChannelSetFX(stream, type, kChainPriority);
    EXPECT_TRUE(BASS_FXSetParameters(fx, record)) << what;
    const auto out = Run(stream, in);
    // The broken sample may taint its own block; everything after is clean.
    EXPECT_TRUE(std::all_of(out.begin() + 441 * kChans, out.end(), [](float v) { return std::isfinite(v); })) << what;
    BASS_StreamFree(stream);
  };
  for (const auto& c : eq_cases) check(c.what, BASS_FX_BFX_PEAKEQ, &c.record);
  for (const auto& c : comp_cases) check(c.what, BASS_FX_BFX_COMPRESSOR2, &c.record);
}

TEST_F(EffectsTest, StaleHandlesAndUnknownTypesFailHarmlessly) {
  const HSTREAM stream = NewStream();
  const HSTREAM other = NewStream();
  EXPECT_EQ(BASS_ChannelSetFX(stream, 0x10003, kChainPriority), 0u);  // not an effect of this layer
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLTYPE);
  EXPECT_EQ(BASS_ChannelSetFX(0, BASS_FX_BFX_PEAKEQ, kChainPriority), 0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);

  const HFX removed = BASS_ChannelSetFX(stream, BASS_FX_BFX_PEAKEQ, kChainPriority);
  ASSERT_TRUE(BASS_ChannelRemoveFX(stream, removed));
  // Created after the removal on purpose: if the old handle value were handed out again, the calls
  // with the removed handle below would reach this effect and succeed.
  const HFX kept = BASS_ChannelSetFX(stream, BASS_FX_BFX_PEAKEQ, kChainPriority);
  const HFX freed = BASS_ChannelSetFX(other, BASS_FX_BFX_COMPRESSOR2, kChainPriority);
  // Freeing a channel takes its effects with it, which makes the compressor's handle stale without
  // a removal of its own.
  BASS_StreamFree(other);
  Observer observer;
  const HDSP dsp = BASS_ChannelSetDSP(stream, Observe, &observer, 0);

  auto band = Band(0, 1000, 12);
  // Covers a null handle, one removed, one lost with its channel, and two that are alive but
  // belong to a DSP and a stream. Being a valid handle of another kind is not enough.
  for (const HFX stale : {HFX{0}, removed, freed, HFX{dsp}, HFX{stream}}) {
    EXPECT_FALSE(BASS_FXSetParameters(stale, &band)) << stale;
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_FALSE(BASS_FXGetParameters(stale, &band)) << stale;
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
  }
  EXPECT_FALSE(BASS_ChannelRemoveFX(stream, removed)) << "removed twice";
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
  EXPECT_FALSE(BASS_ChannelRemoveFX(other, freed)) << "its channel is gone";
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
  EXPECT_FALSE(BASS_ChannelRemoveFX(other, kept)) << "another channel's effect";
  // The handle is valid here, so the error is about the parameter and not the handle.
  EXPECT_FALSE(BASS_FXSetParameters(kept, nullptr));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);

  // None of that touched the effect that is still there.
  ASSERT_TRUE(BASS_FXSetParameters(kept, &band));
  // A successful call resets the error code, so the failure just before it does not linger.
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK);
  EXPECT_NEAR(ToneGainDb(stream, 1000), 12, 0.5);
  BASS_ChannelRemoveDSP(stream, dsp);
  BASS_StreamFree(stream);
}

// Parameters set from one thread while another reads the channel; then the
// effect is removed and the channel freed under the reader's feet.
TEST_F(EffectsTest, ChangesRemovalAndFreeRaceSafelyWithReads) {
  const HSTREAM stream = NewStream();
  const HFX eq = FlatEqualiser(stream);
  const HFX comp = BASS_ChannelSetFX(stream, BASS_FX_BFX_COMPRESSOR2, kChainPriority);
  // Counts finished reads. The main thread waits on it, so the changes are known to have
  // overlapped with real processing.
  std::atomic<long> blocks{0};
  std::atomic<bool> finite{true};
  std::jthread reader([&] {
    const auto tone = Sine(440, kRate, 441, kChans, 0.5);
    std::vector<float> out(tone.size());
    const auto bytes = static_cast<DWORD>(tone.size() * sizeof(float));
    // The loop ends only when a read reports failure, which happens once the stream is freed. The
    // main thread therefore has to free the stream before it joins, or the join would wait
    // forever.
    for (;;) {
      BASS_StreamPutData(stream, tone.data(), bytes);
      const DWORD got = BASS_ChannelGetData(stream, out.data(), bytes);
      if (got == 0xFFFFFFFF) return;  // freed
      // The flag is only ever cleared, so one bad block anywhere in the run is remembered until
      // the check after the join.
      if (!std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); })) finite = false;
      ++blocks;
    }
  });
  // At least 2000 rounds and at least 200 blocks: the second condition keeps a slow reader from
  // missing the changes altogether.
  for (int i = 0; i < 2000 || blocks < 200; ++i) {
    // The bands take turns and the gain sweeps from -12 to +12 dB. With 10 and 25 as cycle
    // lengths, a band meets different gains from one turn to the next.
    const auto band = Band(i % 10, kDefaultCentres[i % 10], (i % 25) - 12);
    BASS_FXSetParameters(eq, &band);
    // All values stay legal: threshold 0 to -29 dB, ratio 1 to 20, attack 1 to 100 ms, release 1
    // to 300 ms, output gain 0 to 9 dB.
    const auto params = Compression(-(i % 30), 1 + i % 20, 1 + i % 100, 1 + i % 300, i % 10);
    BASS_FXSetParameters(comp, &params);
    if (i % 50 == 0) std::this_thread::yield();
  }
  // The reader is still running here, so the effect may be taken out in the middle of a block.
  // From then on its handle must be refused, although the stream lives on.
  EXPECT_TRUE(BASS_ChannelRemoveFX(stream, eq));
  const auto late = Band(0, 1000, 6);
  EXPECT_FALSE(BASS_FXSetParameters(eq, &late));
  EXPECT_TRUE(BASS_StreamFree(stream));
  // After the join the reader no longer writes, so the results read below are final.
  reader.join();
  BASS_BFX_COMPRESSOR2 r;
  EXPECT_FALSE(BASS_FXGetParameters(comp, &r)) << "freed with its channel";
  EXPECT_TRUE(finite.load());
  EXPECT_GT(blocks.load(), 0);
}

}  // namespace
