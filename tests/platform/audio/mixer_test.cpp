// Mixer and splitter semantics: limit against non-stop, auto-free, start
// delay, envelopes, channel-count conversion, pausing, removal, splits.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <cmath>
#include <thread>
#include <numeric>
#include <string>
#include <vector>

#include "tests/platform/audio/audio_test_util.h"

namespace {

using brenvoy::test::AudioTest;
constexpr DWORD kBad = 0xFFFFFFFF;
constexpr DWORD kFloatDecode = BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE;

HSTREAM Push(DWORD freq, DWORD chans, DWORD flags = kFloatDecode) {
  return BASS_StreamCreate(freq, chans, flags, STREAMPROC_PUSH, nullptr);
}
void PutFloats(HSTREAM h, const std::vector<float>& v, bool end = false) {
  const DWORD bytes = static_cast<DWORD>(v.size() * sizeof(float));
  ASSERT_NE(BASS_StreamPutData(h, v.data(), bytes | (end ? BASS_STREAMPROC_END : 0)), kBad);
}
std::vector<float> Const(std::size_t samples, float value) { return std::vector<float>(samples, value); }

TEST_F(AudioTest, LimitSourceHoldsBackEvenANonStopMixer) {
  enum class Source { kNone, kLimitWithData, kLimitEmpty, kLimitEnded, kPlainWithData, kPlainEmpty };
  struct Case {
    const char* what;
    bool nonstop;
    Source source;
    DWORD request_frames;
    DWORD expected_frames;
  };
  // Stereo float at 44.1 kHz on both sides; "data" is 441 frames (10 ms).
  const std::vector<Case> cases = {
      {"limit, asked 5% more", false, Source::kLimitWithData, 463, 441},
      {"limit, non-stop, asked 5% more: no padding", true, Source::kLimitWithData, 463, 441},
      {"limit, non-stop, nothing queued: stalls", true, Source::kLimitEmpty, 463, 0},
      {"limit, nothing queued", false, Source::kLimitEmpty, 463, 0},
      {"limit ended, non-stop: silence", true, Source::kLimitEnded, 463, 463},
      {"limit ended", false, Source::kLimitEnded, 463, 0},
      {"no source, non-stop: silence", true, Source::kNone, 463, 463},
      {"no source", false, Source::kNone, 463, 0},
      {"plain source, non-stop pads", true, Source::kPlainWithData, 463, 463},
      {"plain source gives what it has", false, Source::kPlainWithData, 463, 441},
      {"plain source empty, non-stop", true, Source::kPlainEmpty, 463, 463},
      {"plain source empty", false, Source::kPlainEmpty, 463, 0},
      {"limit, asked less than queued", true, Source::kLimitWithData, 100, 100},
  };
  for (const auto& c : cases) {
    const HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 2, kFloatDecode | (c.nonstop ? BASS_MIXER_NONSTOP : 0));
    if (c.source != Source::kNone) {
      const HSTREAM src = Push(44100, 2);
      const bool limit = c.source == Source::kLimitWithData || c.source == Source::kLimitEmpty ||
                         c.source == Source::kLimitEnded;
      ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, src, limit ? BASS_MIXER_CHAN_LIMIT : 0)) << c.what;
      if (c.source == Source::kLimitWithData || c.source == Source::kPlainWithData) PutFloats(src, Const(882, 0.25f));
      if (c.source == Source::kLimitEnded) PutFloats(src, {}, true);
    }
    std::vector<float> out(c.request_frames * 2, -9);
    const DWORD got = BASS_ChannelGetData(mixer, out.data(), c.request_frames * 8);
    EXPECT_EQ(got, c.expected_frames * 8) << c.what;
    EXPECT_EQ(BASS_ErrorGetCode(), 0) << c.what;
  }
}

// What FeedInput does: after each captured block, read 1.05x the queued
// duration from the main mixer. Through a rate conversion the mixer must give
// only real data: a constant input comes out constant, with no inserted gaps,
// and the amount read follows the amount put in.
TEST_F(AudioTest, FeedInputPatternGetsOnlyRealDataThroughTheResampler) {
  struct Case {
    DWORD input_rate;
    DWORD input_flags;
    DWORD mixer_rate;
    bool nonstop;
  };
  const std::vector<Case> cases = {
      {48000, kFloatDecode, 44100, true},
      {48000, kFloatDecode, 44100, false},
      {44100, BASS_STREAM_DECODE, 44100, true},  // 16-bit input, as from a capture device
      {44100, kFloatDecode, 48000, true},
  };
  for (const auto& c : cases) {
    const HSTREAM mixer = BASS_Mixer_StreamCreate(c.mixer_rate, 2, kFloatDecode | (c.nonstop ? BASS_MIXER_NONSTOP : 0));
    const HSTREAM input = Push(c.input_rate, 2, c.input_flags);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, input, BASS_MIXER_CHAN_LIMIT));
    const DWORD block_frames = c.input_rate / 100;
    std::vector<float> fblock(block_frames * 2, 0.5f);
    std::vector<std::int16_t> iblock(block_frames * 2, 16384);
    std::vector<float> out;
    std::vector<float> buf(8192);
    std::size_t in_frames = 0;
    for (int b = 0; b < 300; ++b) {
      const bool is_float = c.input_flags & BASS_SAMPLE_FLOAT;
      const DWORD queued = is_float ? BASS_StreamPutData(input, fblock.data(), block_frames * 8)
                                    : BASS_StreamPutData(input, iblock.data(), block_frames * 4);
      in_frames += block_frames;
      const double seconds = BASS_ChannelBytes2Seconds(input, queued) * 1.05;
      const QWORD want = BASS_ChannelSeconds2Bytes(mixer, seconds);
      ASSERT_LE(want, buf.size() * 4);
      const DWORD got = BASS_ChannelGetData(mixer, buf.data(), static_cast<DWORD>(want));
      ASSERT_NE(got, kBad);
      ASSERT_LE(got, want);
      out.insert(out.end(), buf.begin(), buf.begin() + got / 4);
    }
    const double expected = in_frames * static_cast<double>(c.mixer_rate) / c.input_rate;
    const double produced = out.size() / 2.0;
    EXPECT_LE(produced, expected) << c.input_rate << "->" << c.mixer_rate;
    // Only the resampler's filter delay (about 15 ms) may stay behind.
    EXPECT_GT(produced, expected - 0.025 * c.mixer_rate) << c.input_rate << "->" << c.mixer_rate;
    // After the resampler's start-up ramp every sample is the input's level.
    std::size_t bad = 0;
    for (std::size_t i = 2000; i < out.size(); ++i)
      if (std::abs(out[i] - 0.5f) > 1e-3f) ++bad;
    EXPECT_EQ(bad, 0u) << c.input_rate << "->" << c.mixer_rate << " nonstop " << c.nonstop;
  }
}

// Ten minutes of capture in blocks of irregular size (a device that delivers
// whatever it has), read the FeedInput way: the mixer's output keeps up with
// the input to within the resampler's delay for the whole run, and what waits
// between capture and output (push queue, resampler and the converted frames
// the mixer holds) stays within a block and the filter's delay instead of
// piling up.
TEST_F(AudioTest, FeedInputPatternKeepsUpOverTenMinutesOfIrregularBlocks) {
  struct Case {
    DWORD input_rate;
    DWORD mixer_rate;
    DWORD max_block;  // frames; blocks are 1..max_block
  };
  const std::vector<Case> cases = {{48000, 44100, 2400}, {44100, 48000, 2048}, {96000, 44100, 256}};
  for (const auto& c : cases) {
    const HSTREAM mixer = BASS_Mixer_StreamCreate(c.mixer_rate, 2, kFloatDecode | BASS_MIXER_NONSTOP);
    const HSTREAM input = Push(c.input_rate, 2);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, input, BASS_MIXER_CHAN_LIMIT));
    const std::vector<float> block(c.max_block * 2, 0.5f);
    std::vector<float> buf(1 << 16);
    std::uint32_t seed = 12345;
    double in_frames = 0;
    double out_frames = 0;
    QWORD most_waiting = 0;  // input bytes
    while (in_frames < 600.0 * c.input_rate) {
      seed = seed * 1664525u + 1013904223u;
      const DWORD frames = 1 + (seed >> 8) % c.max_block;
      const DWORD queued = BASS_StreamPutData(input, block.data(), frames * 8);
      in_frames += frames;
      const QWORD want = BASS_ChannelSeconds2Bytes(mixer, BASS_ChannelBytes2Seconds(input, queued) * 1.05);
      const DWORD got = BASS_ChannelGetData(mixer, buf.data(), static_cast<DWORD>(want));
      ASSERT_NE(got, kBad);
      out_frames += got / 8;
      // Read from the push stream but not yet mixed, plus still queued.
      const QWORD waiting = BASS_ChannelGetPosition(input, BASS_POS_BYTE) -
                            BASS_Mixer_ChannelGetPosition(input, BASS_POS_BYTE) +
                            BASS_StreamPutData(input, nullptr, 0);
      most_waiting = std::max(most_waiting, waiting);
    }
    const double expected = in_frames * c.mixer_rate / c.input_rate;
    EXPECT_LE(out_frames, expected) << c.input_rate << "->" << c.mixer_rate;
    EXPECT_GT(out_frames, expected - 0.025 * c.mixer_rate) << c.input_rate << "->" << c.mixer_rate;
    // One block plus what the resampler holds for its filter.
    EXPECT_LE(most_waiting, (c.max_block + c.input_rate / 40) * 8u) << c.input_rate << "->" << c.mixer_rate;
  }
}

// The network source: a work push stream feeds an input mixer, which is the
// main mixer's limiting source. The main mixer gives only what the input
// mixer can make from its push stream.
TEST_F(AudioTest, MixerAsLimitSourceGivesOnlyWhatItsOwnSourceHas) {
  const HSTREAM main_mixer = BASS_Mixer_StreamCreate(44100, 2, kFloatDecode | BASS_MIXER_NONSTOP);
  const HSTREAM input_mixer = BASS_Mixer_StreamCreate(44100, 2, kFloatDecode);
  const HSTREAM work = Push(48000, 2);
  ASSERT_TRUE(BASS_Mixer_StreamAddChannel(input_mixer, work, 0));
  ASSERT_TRUE(BASS_Mixer_StreamAddChannel(main_mixer, input_mixer, BASS_MIXER_CHAN_LIMIT));
  std::vector<float> buf(16384);
  std::size_t produced = 0;
  std::size_t bad = 0;
  for (int b = 0; b < 100; ++b) {
    PutFloats(work, Const(4800 * 2, -0.25f));  // 100 ms blocks, as the reader hands them on
    const DWORD got = BASS_ChannelGetData(main_mixer, buf.data(), static_cast<DWORD>(BASS_ChannelSeconds2Bytes(main_mixer, 0.15)));
    ASSERT_NE(got, kBad);
    for (DWORD i = 0; i < got / 4; ++i)
      if (produced * 2 + i > 4000 && std::abs(buf[i] + 0.25f) > 1e-3f) ++bad;
    produced += got / 8;
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_LE(produced, 441000u);
  EXPECT_GT(produced, 441000u - 1100);
}

TEST_F(AudioTest, AutoFreeSourcesGoWhenTheyEndAndWithTheirMixer) {
  const HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 2, kFloatDecode);
  const HSTREAM ending = Push(44100, 2);
  const HSTREAM kept = Push(44100, 2);
  const HSTREAM with_mixer = Push(44100, 2);
  int free_syncs = 0;
  BASS_ChannelSetSync(ending, BASS_SYNC_FREE, 0, [](HSYNC, DWORD, DWORD, void* u) { ++*static_cast<int*>(u); }, &free_syncs);
  ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, ending, BASS_STREAM_AUTOFREE));
  ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, kept, 0));
  ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, with_mixer, BASS_STREAM_AUTOFREE));
  PutFloats(ending, Const(200, 0.1f), true);
  PutFloats(with_mixer, Const(1000, 0.1f));
  std::vector<float> out(1000);
  EXPECT_EQ(BASS_ChannelGetData(mixer, out.data(), 400), 400u);
  EXPECT_EQ(BASS_Mixer_ChannelGetMixer(ending), mixer);
  BASS_ChannelGetData(mixer, out.data(), 400);  // the source ends in this read
  BASS_CHANNELINFO info;
  EXPECT_FALSE(BASS_ChannelGetInfo(ending, &info));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
  EXPECT_EQ(free_syncs, 1);
  // Clearing the flag through the channel keeps a source when its mixer goes.
  const HSTREAM cleared = Push(44100, 2);
  ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, cleared, BASS_STREAM_AUTOFREE));
  BASS_ChannelFlags(cleared, 0, BASS_STREAM_AUTOFREE);
  ASSERT_TRUE(BASS_StreamFree(mixer));
  EXPECT_FALSE(BASS_ChannelGetInfo(with_mixer, &info));
  EXPECT_TRUE(BASS_ChannelGetInfo(kept, &info));
  EXPECT_TRUE(BASS_ChannelGetInfo(cleared, &info));
  EXPECT_EQ(BASS_Mixer_ChannelGetMixer(kept), 0u);
}

TEST_F(AudioTest, StartDelayedSourceIsNotReadBeforeItsStartAndLosesNothing) {
  const HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 1, kFloatDecode | BASS_MIXER_NONSTOP);
  const HSTREAM live = Push(44100, 1);
  std::vector<float> ramp(300);
  std::iota(ramp.begin(), ramp.end(), 1.0f);
  PutFloats(live, ramp);
  ASSERT_TRUE(BASS_Mixer_StreamAddChannelEx(mixer, live, 0, 100 * 4, 0));
  std::vector<float> out(400);
  ASSERT_EQ(BASS_ChannelGetData(mixer, out.data(), 60 * 4), 60u * 4);
  EXPECT_EQ(BASS_StreamPutData(live, nullptr, 0), 300u * 4) << "read before its start";
  std::vector<float> more(140);
  std::iota(more.begin(), more.end(), 301.0f);
  PutFloats(live, more);  // live audio keeps arriving meanwhile
  ASSERT_EQ(BASS_ChannelGetData(mixer, out.data() + 60, 340 * 4), 340u * 4);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  for (int i = 100; i < 400; ++i) ASSERT_EQ(out[i], static_cast<float>(i - 99)) << i;

  // A length ends its contribution after that many mixer bytes.
  const HSTREAM bed = Push(44100, 1);
  PutFloats(bed, Const(500, 1.0f));
  const HSTREAM m2 = BASS_Mixer_StreamCreate(44100, 1, kFloatDecode | BASS_MIXER_NONSTOP);
  ASSERT_TRUE(BASS_Mixer_StreamAddChannelEx(m2, bed, 0, 10 * 4, 50 * 4));
  ASSERT_EQ(BASS_ChannelGetData(m2, out.data(), 100 * 4), 100u * 4);
  EXPECT_EQ(std::accumulate(out.begin(), out.begin() + 100, 0.0f), 50.0f);
  EXPECT_EQ(out[9], 0.0f);
  EXPECT_EQ(out[10], 1.0f);
  EXPECT_EQ(out[59], 1.0f);
  EXPECT_EQ(out[60], 0.0f);
}

TEST_F(AudioTest, EnvelopeCountsFromTheSourcesStartLinearAndHoldsItsLastValue) {
  // The intro pattern: live audio delayed by the intro, then faded in.
  const HSTREAM mixer = BASS_Mixer_StreamCreate(1000, 2, kFloatDecode | BASS_MIXER_NONSTOP);
  const HSTREAM live = Push(1000, 2);
  PutFloats(live, Const(2 * 400, 1.0f));
  ASSERT_TRUE(BASS_Mixer_StreamAddChannelEx(mixer, live, 0, 50 * 8, 0));
  const BASS_MIXER_NODE nodes[] = {{0, 0.0f}, {100 * 8, 1.0f}, {200 * 8, 0.5f}};
  ASSERT_TRUE(BASS_Mixer_ChannelSetEnvelope(live, BASS_MIXER_ENV_VOL, nodes, 3));
  EXPECT_FALSE(BASS_Mixer_ChannelSetEnvelope(live, 99, nodes, 3));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLTYPE);
  std::vector<float> out(2 * 400);
  ASSERT_EQ(BASS_ChannelGetData(mixer, out.data(), 400 * 8), 400u * 8);
  struct Point {
    int frame;
    float value;
  };
  const std::vector<Point> points = {{0, 0},      {49, 0},     {50, 0},      {75, 0.25f}, {100, 0.5f},
                                     {150, 1.0f}, {200, 0.75f}, {250, 0.5f}, {399, 0.5f}};
  for (const auto& p : points) {
    EXPECT_NEAR(out[p.frame * 2], p.value, 1e-6) << "frame " << p.frame;
    EXPECT_NEAR(out[p.frame * 2 + 1], p.value, 1e-6) << "frame " << p.frame;
  }
}

TEST_F(AudioTest, SourcesAreConvertedToTheMixersChannelCount) {
  struct Case {
    const char* what;
    DWORD in_chans, out_chans;
    std::vector<float> in;   // one frame
    std::vector<float> out;  // expected frame
  };
  const std::vector<Case> cases = {
      {"mono to stereo duplicates", 1, 2, {0.5f}, {0.5f, 0.5f}},
      {"stereo to mono averages", 2, 1, {0.2f, 0.6f}, {0.4f}},
      {"stereo stays", 2, 2, {0.2f, -0.6f}, {0.2f, -0.6f}},
      {"5.1 equal on all: same level", 6, 2, {0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f}, {0.3f, 0.3f}},
      {"quad equal on all: same level", 4, 2, {0.3f, 0.3f, 0.3f, 0.3f}, {0.3f, 0.3f}},
      {"mono to 6 channels", 1, 6, {0.25f}, {0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f}},
  };
  for (const auto& c : cases) {
    const HSTREAM mixer = BASS_Mixer_StreamCreate(44100, c.out_chans, kFloatDecode);
    const HSTREAM src = Push(44100, c.in_chans);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, src, 0));
    PutFloats(src, c.in);
    std::vector<float> out(c.out_chans);
    ASSERT_EQ(BASS_ChannelGetData(mixer, out.data(), c.out_chans * 4), c.out_chans * 4) << c.what;
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.out[i], 1e-6) << c.what << " ch " << i;
  }
  // Down-mixes keep sides apart: front-left only reaches the left channel,
  // the centre reaches both equally.
  for (DWORD chans : {3u, 4u, 6u, 8u}) {
    const HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 2, kFloatDecode);
    const HSTREAM src = Push(44100, chans);
    BASS_Mixer_StreamAddChannel(mixer, src, 0);
    std::vector<float> left_only(chans, 0.0f);
    left_only[0] = 1;
    PutFloats(src, left_only);
    float out[2];
    ASSERT_EQ(BASS_ChannelGetData(mixer, out, 8), 8u);
    EXPECT_GT(out[0], 0.3f) << chans;
    EXPECT_EQ(out[1], 0.0f) << chans;
  }
}

TEST_F(AudioTest, PausedSourceIsNotReadAndVolumeScalesASource) {
  const HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 1, kFloatDecode);
  const HSTREAM a = Push(44100, 1);
  const HSTREAM b = Push(44100, 1);
  ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, a, BASS_MIXER_CHAN_PAUSE));
  ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, b, 0));
  PutFloats(a, Const(10, 0.5f));
  PutFloats(b, Const(10, 0.5f));
  BASS_ChannelSetAttribute(b, BASS_ATTRIB_VOL, 0.5f);
  float out[10];
  ASSERT_EQ(BASS_ChannelGetData(mixer, out, 40), 40u);
  EXPECT_FLOAT_EQ(out[0], 0.25f);
  EXPECT_EQ(BASS_StreamPutData(a, nullptr, 0), 40u);
  EXPECT_EQ(BASS_Mixer_ChannelFlags(a, 0, BASS_MIXER_CHAN_PAUSE), 0u);
  PutFloats(b, Const(10, 0.5f));
  ASSERT_EQ(BASS_ChannelGetData(mixer, out, 40), 40u);
  EXPECT_FLOAT_EQ(out[0], 0.75f);

  float vol = 0;
  ASSERT_TRUE(BASS_ChannelSlideAttribute(b, BASS_ATTRIB_VOL, 1.0f, 30));
  EXPECT_TRUE(BASS_ChannelIsSliding(b, BASS_ATTRIB_VOL));
  std::this_thread::sleep_for(std::chrono::milliseconds(45));
  EXPECT_FALSE(BASS_ChannelIsSliding(b, BASS_ATTRIB_VOL));
  BASS_ChannelGetAttribute(b, BASS_ATTRIB_VOL, &vol);
  EXPECT_FLOAT_EQ(vol, 1.0f);
  BASS_ChannelSlideAttribute(b, BASS_ATTRIB_VOL, 0.0f, 10000);
  BASS_ChannelSlideAttribute(b, BASS_ATTRIB_VOL, 0.3f, 0);  // a 0 ms slide ends the running one
  EXPECT_FALSE(BASS_ChannelIsSliding(b, BASS_ATTRIB_VOL));
  BASS_ChannelGetAttribute(b, BASS_ATTRIB_VOL, &vol);
  EXPECT_FLOAT_EQ(vol, 0.3f);
}

TEST_F(AudioTest, RemovingASourceKeepsItAndAddRulesAreChecked) {
  const HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 2, kFloatDecode);
  const HSTREAM other = BASS_Mixer_StreamCreate(44100, 2, kFloatDecode);
  const HSTREAM src = Push(44100, 2);
  EXPECT_FALSE(BASS_Mixer_StreamAddChannel(mixer, 0, BASS_MIXER_CHAN_LIMIT));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
  const HSTREAM playing = Push(44100, 2, BASS_SAMPLE_FLOAT);
  EXPECT_FALSE(BASS_Mixer_StreamAddChannel(mixer, playing, 0));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DECODE);
  ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, src, 0));
  EXPECT_EQ(BASS_ErrorGetCode(), 0);
  EXPECT_FALSE(BASS_Mixer_StreamAddChannel(other, src, 0));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ALREADY);
  EXPECT_TRUE(BASS_Mixer_ChannelRemove(src));
  EXPECT_FALSE(BASS_Mixer_ChannelRemove(src));
  EXPECT_EQ(BASS_Mixer_ChannelGetMixer(src), 0u);
  BASS_CHANNELINFO info;
  EXPECT_TRUE(BASS_ChannelGetInfo(src, &info));
  // Re-added elsewhere, with a start delay, as the intro does.
  EXPECT_TRUE(BASS_Mixer_StreamAddChannelEx(other, src, 0, 800, 0));
  EXPECT_EQ(BASS_Mixer_ChannelGetMixer(src), other);
}

// A mix-time position sync on a source pauses it from inside the mixer's
// read; the source's position counts its own bytes, less what the mixer has
// buffered but not yet mixed.
TEST_F(AudioTest, MixTimeSyncOnASourceMayPauseItAndPositionsCountSourceBytes) {
  const HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 1, kFloatDecode | BASS_MIXER_NONSTOP);
  const HSTREAM src = Push(44100, 1);
  ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, src, 0));
  PutFloats(src, Const(1000, 0.5f));
  BASS_ChannelSetSync(
      src, BASS_SYNC_POS | BASS_SYNC_MIXTIME | BASS_SYNC_ONETIME, 400 * 4,
      [](HSYNC, DWORD channel, DWORD, void*) { BASS_Mixer_ChannelFlags(channel, BASS_MIXER_CHAN_PAUSE, BASS_MIXER_CHAN_PAUSE); },
      nullptr);
  std::vector<float> out(500);
  ASSERT_EQ(BASS_ChannelGetData(mixer, out.data(), 300 * 4), 300u * 4);
  EXPECT_EQ(BASS_Mixer_ChannelGetPosition(src, BASS_POS_BYTE), 300u * 4);
  ASSERT_EQ(BASS_ChannelGetData(mixer, out.data(), 500 * 4), 500u * 4);
  // The block that crossed byte 1600 is mixed; after it the source rests.
  EXPECT_EQ(out[199], 0.5f);
  ASSERT_EQ(BASS_ChannelGetData(mixer, out.data(), 100 * 4), 100u * 4);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(BASS_Mixer_ChannelFlags(src, 0, 0) & BASS_MIXER_CHAN_PAUSE, BASS_MIXER_CHAN_PAUSE);
  EXPECT_EQ(BASS_Mixer_ChannelGetPosition(src, BASS_POS_BYTE), 800u * 4);
  BASS_Mixer_ChannelFlags(src, 0, BASS_MIXER_CHAN_PAUSE);
  ASSERT_EQ(BASS_ChannelGetData(mixer, out.data(), 300 * 4), 300u * 4);
  EXPECT_EQ(out[199], 0.5f);
  EXPECT_EQ(out[200], 0.0f);
}

TEST_F(AudioTest, MixerWithEndFlagEndsWhenAllSourcesEnded) {
  const HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 1, kFloatDecode | BASS_MIXER_END);
  const HSTREAM a = Push(44100, 1);
  BASS_Mixer_StreamAddChannel(mixer, a, 0);
  PutFloats(a, Const(10, 0.1f), true);
  float out[20];
  EXPECT_EQ(BASS_ChannelGetData(mixer, out, 80), 40u);
  EXPECT_EQ(BASS_ChannelGetData(mixer, out, 80), kBad);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ENDED);
  EXPECT_TRUE(BASS_ChannelSetPosition(mixer, 0, BASS_POS_BYTE));
  EXPECT_EQ(BASS_ChannelGetPosition(mixer, BASS_POS_BYTE), 0u);
}

TEST_F(AudioTest, EverySplitGetsTheSameDataWhoeverReadsAhead) {
  const HSTREAM src = Push(44100, 2);
  const HSTREAM a = BASS_Split_StreamCreate(src, kFloatDecode, nullptr);
  const HSTREAM b = BASS_Split_StreamCreate(src, BASS_STREAM_DECODE | BASS_SPLIT_SLAVE, nullptr);  // 16-bit
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  std::vector<float> ramp(2 * 300);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 1024;
  PutFloats(src, ramp);
  std::vector<float> fa(600);
  ASSERT_EQ(BASS_ChannelGetData(a, fa.data(), 200 * 8), 200u * 8);  // a reads ahead
  std::vector<std::int16_t> ib(600);
  ASSERT_EQ(BASS_ChannelGetData(b, ib.data(), 300 * 4), 300u * 4);
  ASSERT_EQ(BASS_ChannelGetData(a, fa.data() + 400, 100 * 8), 100u * 8);
  for (std::size_t i = 0; i < ramp.size(); ++i) {
    ASSERT_EQ(fa[i], ramp[i]) << i;
    ASSERT_EQ(ib[i], static_cast<std::int16_t>(std::lrint(ramp[i] * 32768))) << i;
  }
  EXPECT_EQ(BASS_ChannelGetData(a, fa.data(), 8), 0u);
  // A split in a mixer, as the second source of an output.
  const HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 2, kFloatDecode);
  ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, a, BASS_STREAM_AUTOFREE));
  PutFloats(src, Const(20, 0.5f), true);
  float out[20];
  EXPECT_EQ(BASS_ChannelGetData(mixer, out, 80), 80u);
  EXPECT_EQ(out[19], 0.5f);
  BASS_StreamFree(mixer);
  BASS_CHANNELINFO info;
  EXPECT_FALSE(BASS_ChannelGetInfo(a, &info));
  EXPECT_EQ(BASS_ChannelGetData(b, out, 80), 40u);  // b still gets its share
}

}  // namespace

namespace {

// Callbacks of a split's source run with no lock of the splitter held: a DSP
// on the source may create a split of it, read another split and free one,
// all from inside the read that pulls the source.
TEST_F(AudioTest, SourceCallbacksMayCreateReadAndFreeSplitsOfTheirSource) {
  struct State {
    HSTREAM source = 0;
    HSTREAM other = 0;
    HSTREAM made = 0;
    int calls = 0;
    DWORD other_read = 0;
    BOOL freed = FALSE;
  } s;
  s.source = Push(44100, 2);
  const HSTREAM reader = BASS_Split_StreamCreate(s.source, kFloatDecode, nullptr);
  s.other = BASS_Split_StreamCreate(s.source, kFloatDecode, nullptr);
  ASSERT_NE(reader, 0u);
  ASSERT_NE(s.other, 0u);
  BASS_ChannelSetDSP(
      s.source,
      [](HDSP, DWORD, void*, DWORD, void* user) {
        auto* st = static_cast<State*>(user);
        if (++st->calls > 1) return;
        st->made = BASS_Split_StreamCreate(st->source, kFloatDecode, nullptr);
        float buf[16];
        st->other_read = BASS_ChannelGetData(st->other, buf, sizeof buf);
        st->freed = BASS_StreamFree(st->other);
      },
      &s, 0);
  PutFloats(s.source, Const(2 * 100, 0.5f));
  auto read = std::async(std::launch::async, [&] {
    float out[2 * 100];
    return BASS_ChannelGetData(reader, out, sizeof out);
  });
  if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the read hangs: a split call from the source's DSP waits for the read itself";
    std::abort();
  }
  EXPECT_EQ(read.get(), 100u * 8);
  EXPECT_EQ(s.calls, 1);
  EXPECT_NE(s.made, 0u);
  EXPECT_NE(s.other_read, kBad);
  EXPECT_TRUE(s.freed);
  // All of them go on working: the split made from inside gets the source's
  // data like the first one.
  PutFloats(s.source, Const(2 * 10, 0.25f));
  float out[2 * 10];
  EXPECT_EQ(BASS_ChannelGetData(reader, out, sizeof out), 10u * 8);
  EXPECT_EQ(out[9 * 2], 0.25f);
  std::vector<float> made(2 * 200);
  const DWORD got = BASS_ChannelGetData(s.made, made.data(), static_cast<DWORD>(made.size() * 4));
  ASSERT_GE(got, 10u * 8);
  EXPECT_EQ(made[got / 4 - 1], 0.25f);
  EXPECT_EQ(BASS_ChannelGetData(s.other, out, sizeof out), kBad);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}

}  // namespace
