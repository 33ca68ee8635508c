// Devices, handles, push streams, conversions, DSP chains, syncs and the
// internal channel access of the audio layer.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/bass_enc.h"
#include "platform/audio/internal/channel_access.h"
#include "tests/platform/audio/audio_test_util.h"

namespace {

using brenvoy::test::AudioTest;
// Drives the audio layer through its public calls and checks return values, samples and error
// codes right after each step. The usual path is a push stream filled with known samples, read
// directly or through a mixer with BASS_ChannelGetData; DSPs, taps and syncs are observed through
// what that read did. AudioTest cases start with device 0 open, while BassDeviceTest cases open it
// themselves. Callbacks receive pointers to locals of the test, so those locals must live as long
// as the channel can still call back.
constexpr DWORD kBad = 0xFFFFFFFF;
// Float samples take 4 bytes, so a stereo frame is 8 bytes. Streams made without the float flag
// hold 16-bit samples and have 4-byte stereo frames; the byte counts below depend on this.
constexpr DWORD kFloatDecode = BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE;

// STREAMPROC_PUSH stands in for a callback: the stream holds only what BASS_StreamPutData queues.
// The handle is returned unchecked, so a failed creation shows up as 0 in the test that uses it.
HSTREAM Push(DWORD freq, DWORD chans, DWORD flags) { return BASS_StreamCreate(freq, chans, flags, STREAMPROC_PUSH, nullptr); }

// Has no SetUp on purpose of its tests: they look at the layer before the first BASS_Init.
class BassDeviceTest : public ::testing::Test {
 protected:
  // BASS_Free acts on the calling thread's current device, so device 0 is selected first. Both
  // results are ignored because a test may have freed the device already.
  void TearDown() override {
    BASS_SetDevice(0);
    BASS_Free();
  }
};

TEST_F(BassDeviceTest, NoSoundDeviceInitialisesOnceAndFreesItsChannels) {
  EXPECT_FALSE(BASS_SetDevice(0));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_INIT);
  EXPECT_TRUE(BASS_Init(0, 44100, 0, nullptr, nullptr));
  // Success resets the code to 0, here clearing BASS_ERROR_INIT from the call before. Each code
  // check must directly follow its call, since the next call overwrites it.
  EXPECT_EQ(BASS_ErrorGetCode(), 0);
  // The refused second Init must leave the device open; the successful BASS_SetDevice(0) further
  // down shows that it does.
  EXPECT_FALSE(BASS_Init(0, 44100, 0, nullptr, nullptr));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ALREADY);
  EXPECT_FALSE(BASS_SetDevice(7));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DEVICE);
  EXPECT_TRUE(BASS_SetDevice(0));
  EXPECT_EQ(BASS_GetDevice(), 0u);

  const HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 2, kFloatDecode);
  const HSTREAM input = Push(44100, 2, BASS_STREAM_DECODE);
  ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, input, BASS_MIXER_CHAN_LIMIT));
  EXPECT_EQ(BASS_ChannelGetDevice(mixer), 0u);

  // Neither the mixer nor its source is freed by hand, so the two failing BASS_ChannelGetInfo
  // calls show that freeing the device took both with it.
  EXPECT_TRUE(BASS_Free());
  BASS_CHANNELINFO info;
  EXPECT_FALSE(BASS_ChannelGetInfo(mixer, &info));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
  EXPECT_FALSE(BASS_ChannelGetInfo(input, &info));
  EXPECT_FALSE(BASS_SetDevice(0));
  // After the free the device counts as never opened: selecting it fails again, and a new Init is
  // accepted, even with another rate.
  EXPECT_TRUE(BASS_Init(0, 48000, 0, nullptr, nullptr));
}

TEST_F(BassDeviceTest, ThreadWithoutDeviceCreatesDecodingStreamsOnDeviceZero) {
  ASSERT_TRUE(BASS_Init(0, 44100, 0, nullptr, nullptr));
  HSTREAM made = 0;
  // Starts at -1 so that the 0 expected later can only come from the thread. Joining before the
  // checks makes plain variables enough here.
  int code = -1;
  std::thread([&] {
    made = Push(44100, 2, kFloatDecode);
    code = BASS_ErrorGetCode();
  }).join();
  ASSERT_NE(made, 0u);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(BASS_ChannelGetDevice(made), 0u);
  // The error code is per thread: this thread's last call was the Init.
  BASS_SetDevice(99);
  // This thread has just failed to select device 99, so a code shared between threads would show
  // up as non-zero in the new one.
  std::thread([&] { code = BASS_ErrorGetCode(); }).join();
  EXPECT_EQ(code, 0);
}

TEST_F(BassDeviceTest, SettingsKeepTheLastValueAndPluginsAreRefused) {
  EXPECT_TRUE(BASS_SetConfig(BASS_CONFIG_NET_READTIMEOUT, 2500));
  EXPECT_TRUE(BASS_SetConfig(BASS_CONFIG_NET_READTIMEOUT, 3500));
  EXPECT_EQ(BASS_GetConfig(BASS_CONFIG_NET_READTIMEOUT), 3500u);
  std::string agent = "Quorvane";
  EXPECT_TRUE(BASS_SetConfigPtr(BASS_CONFIG_NET_AGENT, agent.c_str()));
  agent = "changed";  // the layer keeps its own copy
  EXPECT_STREQ(static_cast<const char*>(BASS_GetConfigPtr(BASS_CONFIG_NET_AGENT)), "Quorvane");
  EXPECT_EQ(platform::audio::internal::GetConfigString(BASS_CONFIG_NET_AGENT), "Quorvane");
  // A plug-in handle of 0 means nothing was loaded, and the call must leave an error code to go
  // with it.
  EXPECT_EQ(BASS_PluginLoad(u"plugins/bass_aac.so", BASS_UNICODE), 0u);
  EXPECT_NE(BASS_ErrorGetCode(), 0);
  EXPECT_NE(BASS_FX_GetVersion(), 0u);
}

// ---- Push streams --------------------------------------------------------------

TEST_F(AudioTest, PutDataReturnsTheBytesQueued) {
  const HSTREAM push = Push(44100, 2, BASS_STREAM_DECODE);  // 16-bit: 4-byte frames
  std::vector<char> block(400, 0);
  std::vector<char> out(1000);
  // The steps share one queue, so each expected value depends on the steps before it and the order
  // must be kept.
  struct Step {
    const char* what;
    std::function<DWORD()> call;
    DWORD expected;
  };
  // Puts and queries answer with the bytes now waiting, reads with the bytes delivered. 400 + 400
  // is 800, a read of 100 leaves 700, and 3 more bytes make 703. The next read takes 175 whole
  // frames, 700 bytes, and leaves 3; one more byte completes a 4-byte frame.
  const std::vector<Step> steps = {
      {"put 400", [&] { return BASS_StreamPutData(push, block.data(), 400); }, 400},
      {"query", [&] { return BASS_StreamPutData(push, nullptr, 0); }, 400},
      {"put 400 more", [&] { return BASS_StreamPutData(push, block.data(), 400); }, 800},
      {"read 100", [&] { return BASS_ChannelGetData(push, out.data(), 100); }, 100},
      {"query after read", [&] { return BASS_StreamPutData(push, nullptr, 0); }, 700},
      {"put a partial frame", [&] { return BASS_StreamPutData(push, block.data(), 3); }, 703},
      {"read whole frames only", [&] { return BASS_ChannelGetData(push, out.data(), 1000); }, 700},
      {"partial frame stays", [&] { return BASS_StreamPutData(push, nullptr, 0); }, 3},
      {"put completes it", [&] { return BASS_StreamPutData(push, block.data(), 1); }, 4},
      {"nothing more: 0, not an error", [&] {
         // Takes the frame completed by the step before, so that the second read meets an empty
         // queue.
         BASS_ChannelGetData(push, out.data(), 4);
         return BASS_ChannelGetData(push, out.data(), 1000);
       }, 0},
  };
  for (const auto& s : steps) {
    // The call runs first and the code is read right after it, so even the read that delivers 0
    // bytes must leave code 0.
    EXPECT_EQ(s.call(), s.expected) << s.what;
    EXPECT_EQ(BASS_ErrorGetCode(), 0) << s.what;
  }
}

TEST_F(AudioTest, PutDataFailsForOtherChannelsAndStaleHandles) {
  const HSTREAM dummy = BASS_StreamCreate(44100, 2, BASS_STREAM_DECODE, STREAMPROC_DUMMY, nullptr);
  const HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 2, kFloatDecode);
  const HSTREAM freed = Push(44100, 2, kFloatDecode);
  BASS_StreamFree(freed);
  float block[8] = {};
  // The first two handles are live channels that take no pushed data; the freed one and 0 name no
  // channel at all.
  for (DWORD h : {dummy, mixer, freed, DWORD{0}}) {
    EXPECT_EQ(BASS_StreamPutData(h, block, sizeof block), kBad) << h;
    // A null block of length 0 is the size query, which must fail as clearly as a real put instead
    // of answering 0 bytes.
    EXPECT_EQ(BASS_StreamPutData(h, nullptr, 0), kBad) << h;
    EXPECT_NE(BASS_ErrorGetCode(), 0);
  }
  // The loop asks only for some error, since live and dead handles fail for different reasons. Its
  // last handle is 0, so the code left over must be BASS_ERROR_HANDLE.
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}

TEST_F(AudioTest, QueueGrowsWithoutLosingOrderAcrossWraps) {
  const HSTREAM push = Push(44100, 1, kFloatDecode);
  // Holds the largest read in the loop, 5 * 130 = 650 samples.
  std::vector<float> out(700);
  // Sample values are running numbers, so a lost, doubled or swapped sample breaks the count. At
  // most 200 * 1199 samples are written, far below 2^24, up to which a float holds every whole
  // number exactly.
  float next_in = 0, next_out = 0;
  // Interleave puts and reads of different sizes so the ring wraps and grows.
  for (int round = 0; round < 200; ++round) {
    // Between 300 and 1199 samples per put: round 0 gives 300, round 1 gives 337, and round 25
    // wraps round to 325.
    std::vector<float> in(static_cast<std::size_t>(300 + (round * 37) % 900));
    for (float& v : in) v = next_in++;
    BASS_StreamPutData(push, in.data(), static_cast<DWORD>(in.size() * 4));
    // Reads cycle through 130, 260, 390, 520 and 650 samples. That is less on average than the
    // puts bring in, so the backlog grows over the rounds.
    const DWORD got = BASS_ChannelGetData(push, out.data(), static_cast<DWORD>((round % 5 + 1) * 130 * 4));
    for (DWORD i = 0; i < got / 4; ++i) ASSERT_EQ(out[i], next_out++) << "round " << round;
  }
  // Drains the backlog. The loop can stop at 0 because a push stream without an end mark reports
  // an empty queue that way and not as an error.
  for (;;) {
    const DWORD got = BASS_ChannelGetData(push, out.data(), static_cast<DWORD>(out.size() * 4));
    if (got == 0) break;
    for (DWORD i = 0; i < got / 4; ++i) ASSERT_EQ(out[i], next_out++);
  }
  // Catches samples missing at the very end, which the comparisons in the loop would never reach.
  EXPECT_EQ(next_in, next_out);
}

TEST_F(AudioTest, EndMarkEndsTheStreamAfterItsData) {
  const HSTREAM push = Push(44100, 2, kFloatDecode);
  float block[16] = {};
  // The end mark travels as a bit in the length argument. The answer is the plain byte count, 16
  // floats or 64 bytes, without that bit.
  EXPECT_EQ(BASS_StreamPutData(push, block, sizeof block | BASS_STREAMPROC_END), sizeof block);
  EXPECT_EQ(BASS_ChannelIsActive(push), BASS_ACTIVE_PLAYING);
  float out[32];
  // Asks for 128 bytes and gets the 64 that are left. The end is reported only by the next read,
  // so no data is lost to the error.
  EXPECT_EQ(BASS_ChannelGetData(push, out, sizeof out), sizeof block);
  EXPECT_EQ(BASS_ChannelGetData(push, out, sizeof out), kBad);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ENDED);
  EXPECT_EQ(BASS_ChannelIsActive(push), BASS_ACTIVE_STOPPED);
}

TEST_F(AudioTest, SetPositionZeroEmptiesAPushStream) {
  const HSTREAM push = Push(44100, 2, kFloatDecode);
  float block[64] = {};
  BASS_StreamPutData(push, block, sizeof block);
  EXPECT_EQ(BASS_ChannelIsActive(push), BASS_ACTIVE_PLAYING);
  // Going back to 0 discards the 256 queued bytes instead of replaying them, as the size query
  // after it shows.
  EXPECT_TRUE(BASS_ChannelSetPosition(push, 0, BASS_POS_BYTE));
  EXPECT_EQ(BASS_StreamPutData(push, nullptr, 0), 0u);
  // Empty but not ended: more data may still be put, so the state is stalled and not stopped.
  EXPECT_EQ(BASS_ChannelIsActive(push), BASS_ACTIVE_STALLED);
  // Byte 8 is a whole frame here, so the refusal is about the position and not about alignment.
  EXPECT_FALSE(BASS_ChannelSetPosition(push, 8, BASS_POS_BYTE));
}

TEST_F(AudioTest, CallbackStreamEndsWithTheEndBit) {
  struct State {
    int calls = 0;
  } state;
  // Captures nothing, so it converts to the plain function pointer the layer takes; its state
  // arrives through the user pointer.
  auto proc = [](HSTREAM, void* buffer, DWORD length, void* user) -> DWORD {
    auto* s = static_cast<State*>(user);
    auto* samples = static_cast<std::int16_t*>(buffer);
    for (DWORD i = 0; i < length / 2; ++i) samples[i] = 1000;
    // The first two calls fill the whole block. The third reports half of it with the end bit set,
    // for a 200-byte read 100 bytes.
    return ++s->calls < 3 ? length : (length / 2) | BASS_STREAMPROC_END;
  };
  const HSTREAM h = BASS_StreamCreate(8000, 1, BASS_STREAM_DECODE, proc, &state);
  std::int16_t out[100];
  EXPECT_EQ(BASS_ChannelGetData(h, out, 200), 200u);
  EXPECT_EQ(out[99], 1000);
  EXPECT_EQ(BASS_ChannelGetData(h, out, 200), 200u);
  // Data returned together with the end bit is still delivered; the read after it is the one that
  // fails.
  EXPECT_EQ(BASS_ChannelGetData(h, out, 200), 100u);
  EXPECT_EQ(BASS_ChannelGetData(h, out, 200), kBad);
}

TEST_F(AudioTest, DummyStreamRunsTheCallersBlockThroughItsChain) {
  const HSTREAM dummy = BASS_StreamCreate(44100, 2, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, STREAMPROC_DUMMY, nullptr);
  auto halve = [](HDSP, DWORD, void* buffer, DWORD length, void*) {
    auto* s = static_cast<float*>(buffer);
    for (DWORD i = 0; i < length / 4; ++i) s[i] *= 0.5f;
  };
  BASS_ChannelSetDSP(dummy, halve, nullptr, 0);
  float block[4] = {1, -1, 0.5f, 0.25f};
  // For a dummy stream the buffer is both input and output: the caller's four samples go through
  // the DSP and come back halved in the same memory.
  EXPECT_EQ(BASS_ChannelGetData(dummy, block, sizeof block), sizeof block);
  EXPECT_FLOAT_EQ(block[0], 0.5f);
  EXPECT_FLOAT_EQ(block[3], 0.125f);
}

// ---- Sample formats and conversions -------------------------------------------

TEST_F(AudioTest, SixteenBitRoundTripsAndFloatClipsIntoSixteenBit) {
  // 16-bit into a float mixer and out of a 16-bit mixer: exact for every
  // 16-bit value; floats beyond full scale clip instead of wrapping.
  struct Case {
    float in;
    std::int16_t out;
  };
  // Full scale is 32768 steps, so 0.5 becomes 16384 and 1/32768 becomes 1. The range is lopsided:
  // -1.0 fits as -32768, while +1.0 would be 32768 and is clipped to 32767.
  const std::vector<Case> cases = {{1.5f, 32767},       {-1.5f, -32768},   {1.0f, 32767},     {-1.0f, -32768},
                                   {0.5f, 16384},       {-0.5f, -16384},   {0.0f, 0},         {100.0f, 32767},
                                   {-100.0f, -32768},   {1.0f / 32768, 1}, {-1.0f / 32768, -1}};
  const HSTREAM push = Push(44100, 1, kFloatDecode);
  // Same rate and channel count as its source, so only the sample format changes. Resampling would
  // alter the values compared below.
  const HSTREAM mixer16 = BASS_Mixer_StreamCreate(44100, 1, BASS_STREAM_DECODE);
  ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer16, push, 0));
  std::vector<float> in;
  for (const auto& c : cases) in.push_back(c.in);
  BASS_StreamPutData(push, in.data(), static_cast<DWORD>(in.size() * 4));
  std::vector<std::int16_t> out(cases.size());
  ASSERT_EQ(BASS_ChannelGetData(mixer16, out.data(), static_cast<DWORD>(out.size() * 2)), out.size() * 2);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(out[i], cases[i].out) << "input " << cases[i].in;

  const HSTREAM push16 = Push(44100, 1, BASS_STREAM_DECODE);
  const HSTREAM mixer_f = BASS_Mixer_StreamCreate(44100, 1, kFloatDecode);
  ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer_f, push16, 0));
  std::vector<std::int16_t> all(65536);
  // Every 16-bit value once, from -32768 at index 0 to 32767 at index 65535.
  for (int i = 0; i < 65536; ++i) all[i] = static_cast<std::int16_t>(i - 32768);
  BASS_StreamPutData(push16, all.data(), static_cast<DWORD>(all.size() * 2));
  std::vector<float> mid(all.size());
  ASSERT_EQ(BASS_ChannelGetData(mixer_f, mid.data(), static_cast<DWORD>(mid.size() * 4)), mid.size() * 4);
  // The way back also goes through the layer, with a second stream and mixer, so both directions
  // of the conversion are under test.
  const HSTREAM back_in = Push(44100, 1, kFloatDecode);
  const HSTREAM back_out = BASS_Mixer_StreamCreate(44100, 1, BASS_STREAM_DECODE);
  BASS_Mixer_StreamAddChannel(back_out, back_in, 0);
  BASS_StreamPutData(back_in, mid.data(), static_cast<DWORD>(mid.size() * 4));
  std::vector<std::int16_t> back(all.size());
  ASSERT_EQ(BASS_ChannelGetData(back_out, back.data(), static_cast<DWORD>(back.size() * 2)), back.size() * 2);
  // Compared for exact equality: a scale or rounding that is off by one step for even a single
  // value fails here.
  EXPECT_EQ(back, all);
  EXPECT_FLOAT_EQ(mid[0], -1.0f);
}

TEST_F(AudioTest, SecondsAndBytesConvertInWholeFrames) {
  struct Case {
    DWORD freq, chans, flags;
    double seconds;
    QWORD bytes;
  };
  // Bytes are frames times frame size: 44100 * 8 = 352800 for float stereo. 0.01 s at 48000 Hz is
  // 480 frames, in 16-bit mono 960 bytes.
  const std::vector<Case> cases = {
      {44100, 2, kFloatDecode, 1.0, 352800},
      {44100, 2, kFloatDecode, 0.5, 176400},
      {44100, 2, kFloatDecode, 1.5 / 44100, 8},  // one and a half frames: one frame
      {44100, 2, BASS_STREAM_DECODE, 1.0, 176400},
      {48000, 1, BASS_STREAM_DECODE, 0.01, 960},
      {48000, 6, kFloatDecode, 0.0, 0},
  };
  for (const auto& c : cases) {
    const HSTREAM h = Push(c.freq, c.chans, c.flags);
    EXPECT_EQ(BASS_ChannelSeconds2Bytes(h, c.seconds), c.bytes) << c.freq << "/" << c.chans << " " << c.seconds;
    const QWORD frame = c.chans * ((c.flags & BASS_SAMPLE_FLOAT) ? 4 : 2);
    // Adds all but one byte of another frame, which must not count: 352800 + 7 bytes are still
    // 44100 frames, exactly 1 second.
    EXPECT_DOUBLE_EQ(BASS_ChannelBytes2Seconds(h, c.bytes + frame - 1), static_cast<double>(c.bytes / frame) / c.freq);
  }
  // Failure values differ by return type: -1 for seconds, all bits set for byte counts.
  EXPECT_DOUBLE_EQ(BASS_ChannelBytes2Seconds(12345, 100), -1.0);
  EXPECT_EQ(BASS_ChannelSeconds2Bytes(12345, 1.0), ~QWORD{0});
}

// ---- Stale handles -------------------------------------------------------------

TEST_F(AudioTest, EveryCallWithAFreedHandleFailsWithCode5) {
  // Stays alive as the other party in the mixer calls, so a failure there can only come from the
  // stale handle.
  const HSTREAM live_mixer = BASS_Mixer_StreamCreate(44100, 2, kFloatDecode);
  const HSTREAM h = Push(44100, 2, kFloatDecode);
  // The DSP and sync are made before the channel is freed, so their handles were once valid, and
  // the remove calls below fail because of the channel.
  const HDSP dsp = BASS_ChannelSetDSP(h, [](HDSP, DWORD, void*, DWORD, void*) {}, nullptr, 0);
  const HSYNC sync = BASS_ChannelSetSync(h, BASS_SYNC_END, 0, [](HSYNC, DWORD, DWORD, void*) {}, nullptr);
  ASSERT_TRUE(BASS_Mixer_StreamAddChannel(live_mixer, h, 0));
  // Frees the stream while it is still plugged into the mixer, which must let go of it.
  ASSERT_TRUE(BASS_StreamFree(h));
  float buf[8];
  float value;
  BASS_CHANNELINFO info;
  BASS_MIXER_NODE node{0, 1};
  // Calls signal failure in different ways: FALSE, 0, all bits set or a negative time. Each lambda
  // turns its own kind into true, so one loop can check them all.
  const std::vector<std::pair<const char*, std::function<bool(DWORD)>>> calls = {
      {"StreamFree", [&](DWORD c) { return !BASS_StreamFree(c); }},
      {"StreamPutData", [&](DWORD c) { return BASS_StreamPutData(c, buf, sizeof buf) == kBad; }},
      {"ChannelGetInfo", [&](DWORD c) { return !BASS_ChannelGetInfo(c, &info); }},
      {"ChannelGetData", [&](DWORD c) { return BASS_ChannelGetData(c, buf, sizeof buf) == kBad; }},
      {"Seconds2Bytes", [&](DWORD c) { return BASS_ChannelSeconds2Bytes(c, 1) == ~QWORD{0}; }},
      {"Bytes2Seconds", [&](DWORD c) { return BASS_ChannelBytes2Seconds(c, 8) < 0; }},
      {"GetLength", [&](DWORD c) { return BASS_ChannelGetLength(c, BASS_POS_BYTE) == ~QWORD{0}; }},
      {"GetPosition", [&](DWORD c) { return BASS_ChannelGetPosition(c, BASS_POS_BYTE) == ~QWORD{0}; }},
      {"SetPosition", [&](DWORD c) { return !BASS_ChannelSetPosition(c, 0, BASS_POS_BYTE); }},
      {"GetDevice", [&](DWORD c) { return BASS_ChannelGetDevice(c) == kBad; }},
      {"IsActive", [&](DWORD c) { return BASS_ChannelIsActive(c) == BASS_ACTIVE_STOPPED; }},
      {"Flags", [&](DWORD c) { return BASS_ChannelFlags(c, 0, 0) == kBad; }},
      {"Play", [&](DWORD c) { return !BASS_ChannelPlay(c, FALSE); }},
      {"SetAttribute", [&](DWORD c) { return !BASS_ChannelSetAttribute(c, BASS_ATTRIB_VOL, 1); }},
      {"GetAttribute", [&](DWORD c) { return !BASS_ChannelGetAttribute(c, BASS_ATTRIB_VOL, &value); }},
      {"SlideAttribute", [&](DWORD c) { return !BASS_ChannelSlideAttribute(c, BASS_ATTRIB_VOL, 1, 10); }},
      {"SetDSP", [&](DWORD c) { return BASS_ChannelSetDSP(c, [](HDSP, DWORD, void*, DWORD, void*) {}, nullptr, 0) == 0; }},
      {"RemoveDSP", [&](DWORD c) { return !BASS_ChannelRemoveDSP(c, dsp); }},
      {"SetSync", [&](DWORD c) { return BASS_ChannelSetSync(c, BASS_SYNC_END, 0, [](HSYNC, DWORD, DWORD, void*) {}, nullptr) == 0; }},
      {"RemoveSync", [&](DWORD c) { return !BASS_ChannelRemoveSync(c, sync); }},
      {"Mixer_StreamCreate source add", [&](DWORD c) { return !BASS_Mixer_StreamAddChannel(live_mixer, c, 0); }},
      {"Mixer add to stale mixer", [&](DWORD c) { return !BASS_Mixer_StreamAddChannel(c, live_mixer, 0); }},
      {"Mixer_ChannelRemove", [&](DWORD c) { return !BASS_Mixer_ChannelRemove(c); }},
      {"Mixer_ChannelFlags", [&](DWORD c) { return BASS_Mixer_ChannelFlags(c, 0, 0) == kBad; }},
      {"Mixer_ChannelGetMixer", [&](DWORD c) { return BASS_Mixer_ChannelGetMixer(c) == 0; }},
      {"Mixer_ChannelGetPosition", [&](DWORD c) { return BASS_Mixer_ChannelGetPosition(c, BASS_POS_BYTE) == ~QWORD{0}; }},
      {"Mixer_ChannelSetEnvelope", [&](DWORD c) { return !BASS_Mixer_ChannelSetEnvelope(c, BASS_MIXER_ENV_VOL, &node, 1); }},
      {"Split_StreamCreate", [&](DWORD c) { return BASS_Split_StreamCreate(c, BASS_STREAM_DECODE, nullptr) == 0; }},
  };
  for (DWORD stale : {h, DWORD{0}}) {
    for (const auto& [name, call] : calls) {
      // Clears the code left by the call before; without this, an entry that set no code would
      // pass on its neighbour's BASS_ERROR_HANDLE.
      platform::audio::SetError(0);
      EXPECT_TRUE(call(stale)) << name << " with " << stale;
      EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE) << name << " with " << stale;
    }
  }
  platform::audio::internal::ChannelFormat format;
  // The internal entry points get the same stale handle and must refuse it too, with false and 0.
  EXPECT_FALSE(platform::audio::internal::GetChannelFormat(h, format));
  EXPECT_EQ(platform::audio::internal::AddReadTap(h, [](const float*, std::size_t) {}), 0u);
  // No other effect: the mixer still works and new handles are new values.
  EXPECT_EQ(BASS_ChannelGetData(live_mixer, buf, sizeof buf), 0u);
  // Also compared with the old DSP and sync handles, so a caller still holding one of those cannot
  // hit the new channel by accident.
  const HSTREAM again = Push(44100, 2, kFloatDecode);
  EXPECT_NE(again, h);
  EXPECT_NE(again, dsp);
  EXPECT_NE(again, sync);
}

TEST_F(AudioTest, RemovingADspOrSyncTwiceIsAHarmlessError) {
  const HSTREAM h = Push(44100, 2, kFloatDecode);
  const HDSP dsp = BASS_ChannelSetDSP(h, [](HDSP, DWORD, void*, DWORD, void*) {}, nullptr, 0);
  EXPECT_TRUE(BASS_ChannelRemoveDSP(h, dsp));
  // The channel is still alive, so the handle error here is about the DSP handle and not about the
  // channel.
  EXPECT_FALSE(BASS_ChannelRemoveDSP(h, dsp));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
  const HSYNC sync = BASS_ChannelSetSync(h, BASS_SYNC_POS, 0, [](HSYNC, DWORD, DWORD, void*) {}, nullptr);
  EXPECT_TRUE(BASS_ChannelRemoveSync(h, sync));
  EXPECT_FALSE(BASS_ChannelRemoveSync(h, sync));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}

// ---- DSP chain -----------------------------------------------------------------

struct OrderLog {
  std::vector<int> order;
  int id = 0;
};
// User data of one logging DSP: the log shared by the whole chain, and the DSP's own index to
// write into it.
struct DspTag {
  OrderLog* log;
  int id;
};
// Leaves the audio alone and only notes that its turn came, so the log ends up holding the running
// order.
void LogDsp(HDSP, DWORD, void*, DWORD, void* user) {
  auto* t = static_cast<DspTag*>(user);
  t->log->order.push_back(t->id);
}

TEST_F(AudioTest, DspChainRunsHigherPriorityFirstAndEqualOnesInTheOrderSet) {
  struct Case {
    std::vector<int> priorities;
    std::vector<int> expected;  // indexes into priorities, in running order
  };
  // In the fourth case 100 at index 4 runs first, then the three 49s at 0, 3 and 6 in the order
  // they were set, then the zeros at 1 and 5, and last -1000 at index 2.
  const std::vector<Case> cases = {
      {{49, 0, -1000}, {0, 1, 2}},
      {{-1000, 0, 49}, {2, 1, 0}},
      {{49, 49, 49, 49}, {0, 1, 2, 3}},
      {{49, 0, -1000, 49, 100, 0, 49}, {4, 0, 3, 6, 1, 5, 2}},
      {{0, 48, 49, 48}, {2, 1, 3, 0}},
  };
  for (const auto& c : cases) {
    const HSTREAM h = Push(44100, 2, kFloatDecode);
    OrderLog log;
    // Sized up front because each DSP keeps the address of its element; a vector that grew later
    // could move them.
    std::vector<DspTag> tags(c.priorities.size());
    for (std::size_t i = 0; i < c.priorities.size(); ++i) {
      tags[i] = {&log, static_cast<int>(i)};
      ASSERT_NE(BASS_ChannelSetDSP(h, LogDsp, &tags[i], c.priorities[i]), 0u);
    }
    float block[8] = {};
    BASS_StreamPutData(h, block, sizeof block);
    // One read of the four queued frames runs the chain once, so each DSP adds one entry to the
    // log.
    BASS_ChannelGetData(h, block, sizeof block);
    EXPECT_EQ(log.order, c.expected);
  }
}

TEST_F(AudioTest, DspChangesTheFloatBlockInPlaceAlsoOnSixteenBitChannels) {
  const HSTREAM h = Push(44100, 1, BASS_STREAM_DECODE);
  // The length counts bytes of the float block, not of the 16-bit data. Reading three 16-bit
  // samples, 6 bytes, hands the DSP 12 bytes, hence the division by 4.
  auto invert = [](HDSP, DWORD, void* buffer, DWORD length, void*) {
    auto* s = static_cast<float*>(buffer);
    for (DWORD i = 0; i < length / 4; ++i) s[i] = -s[i];
  };
  BASS_ChannelSetDSP(h, invert, nullptr, 0);
  std::int16_t in[3] = {1000, -2000, 16384};
  BASS_StreamPutData(h, in, sizeof in);
  std::int16_t out[3];
  ASSERT_EQ(BASS_ChannelGetData(h, out, sizeof out), sizeof out);
  EXPECT_EQ(out[0], -1000);
  EXPECT_EQ(out[1], 2000);
  EXPECT_EQ(out[2], -16384);
}

TEST_F(AudioTest, RemovedDspIsNotRunningAndNeverRunsAgainWhileAnotherThreadReads) {
  // A nonstop mixer delivers blocks even without sources, so the reader thread keeps the DSP busy
  // for as long as it loops.
  const HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 2, kFloatDecode | BASS_MIXER_NONSTOP);
  // inside is above 0 while a callback is running; calls only ever rises. Both are atomic because
  // the reader thread writes them and the test thread reads them.
  struct State {
    std::atomic<int> inside{0};
    std::atomic<int> calls{0};
  };
  for (int round = 0; round < 50; ++round) {
    // On the heap, and new for each round, so that it can be destroyed straight after the remove,
    // as a caller would do.
    auto state = std::make_unique<State>();
    auto slow = [](HDSP, DWORD, void*, DWORD, void* user) {
      auto* s = static_cast<State*>(user);
      s->inside.fetch_add(1);
      s->calls.fetch_add(1);
      // Stretches the callback, so that the remove is likely to arrive while one is running.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      s->inside.fetch_sub(1);
    };
    const HDSP dsp = BASS_ChannelSetDSP(mixer, slow, state.get(), 49);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      std::vector<float> buf(882);
      while (!stop) BASS_ChannelGetData(mixer, buf.data(), static_cast<DWORD>(buf.size() * 4));
    });
    while (state->calls.load() < 2) std::this_thread::yield();
    ASSERT_TRUE(BASS_ChannelRemoveDSP(mixer, dsp));
    // The remove must have waited for a running callback to leave before it returned.
    EXPECT_EQ(state->inside.load(), 0);
    // The reader keeps pulling blocks during the pause that follows, so a DSP still in the chain
    // would raise the count.
    const int calls = state->calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(state->calls.load(), calls);
    stop = true;
    reader.join();
    state.reset();  // the caller frees its data right after the remove
  }
}

TEST_F(AudioTest, DspMayRemoveItselfAndOthersFromInside) {
  const HSTREAM h = Push(44100, 2, kFloatDecode);
  // The handles are filled in after the set calls return. That is early enough, because the
  // callbacks first run in the reads further down.
  struct State {
    HSTREAM channel = 0;
    HDSP self = 0;
    HDSP other = 0;
    int self_calls = 0;
    int other_calls = 0;
    BOOL removed_self = FALSE;
    BOOL removed_other = FALSE;
  } s;
  s.channel = h;
  s.self = BASS_ChannelSetDSP(
      h,
      [](HDSP, DWORD, void*, DWORD, void* user) {
        auto* st = static_cast<State*>(user);
        ++st->self_calls;
        // A remove normally waits for the callback to finish. Called from inside that callback it
        // must not, or it would wait for itself.
        st->removed_self = BASS_ChannelRemoveDSP(st->channel, st->self);
        // The other DSP has priority 0 against 10 here, so it is still waiting for its turn in
        // this same read.
        st->removed_other = BASS_ChannelRemoveDSP(st->channel, st->other);
      },
      &s, 10);
  s.other = BASS_ChannelSetDSP(
      h, [](HDSP, DWORD, void*, DWORD, void* user) { ++static_cast<State*>(user)->other_calls; }, &s, 0);
  float block[16] = {};
  // Three reads, so that a DSP that came back after the first one would be counted.
  for (int i = 0; i < 3; ++i) {
    BASS_StreamPutData(h, block, sizeof block);
    BASS_ChannelGetData(h, block, sizeof block);
  }
  EXPECT_EQ(s.self_calls, 1);
  EXPECT_TRUE(s.removed_self);
  EXPECT_TRUE(s.removed_other);
  EXPECT_EQ(s.other_calls, 0);  // removed before its turn in that very read
}

TEST_F(AudioTest, DspMayFreeItsOwnChannelAndMixerSources) {
  struct State {
    HSTREAM channel = 0;
    int calls = 0;
  };
  // A source's DSP frees the source in the middle of the mixer's read of it.
  const HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 2, kFloatDecode | BASS_MIXER_NONSTOP);
  State s;
  s.channel = Push(44100, 2, kFloatDecode);
  // Plugged in before the DSP is set, so the DSP first runs when the mixer pulls from the source.
  ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, s.channel, 0));
  BASS_ChannelSetDSP(
      s.channel,
      [](HDSP, DWORD, void*, DWORD, void* user) {
        auto* st = static_cast<State*>(user);
        ++st->calls;
        // The mixer is in the middle of reading this channel, so the layer must keep what it is
        // working on usable until that read is over.
        EXPECT_TRUE(BASS_StreamFree(st->channel));
      },
      &s, 0);
  float block[64] = {};
  BASS_StreamPutData(s.channel, block, sizeof block);
  float out[128];
  // The source had only 32 frames and is gone by now, yet the nonstop mixer must still fill all 64
  // frames asked for.
  EXPECT_EQ(BASS_ChannelGetData(mixer, out, sizeof out), sizeof out);
  EXPECT_EQ(s.calls, 1);
  BASS_CHANNELINFO info;
  EXPECT_FALSE(BASS_ChannelGetInfo(s.channel, &info));
  EXPECT_EQ(BASS_Mixer_ChannelGetMixer(s.channel), 0u);
  // The second read shows that the mixer has dropped the source: it still delivers a full block,
  // and the DSP is not called again.
  EXPECT_EQ(BASS_ChannelGetData(mixer, out, sizeof out), sizeof out);
  EXPECT_EQ(s.calls, 1);

  // A mixer's own DSP frees the mixer it runs on.
  State m;
  m.channel = BASS_Mixer_StreamCreate(44100, 2, kFloatDecode | BASS_MIXER_NONSTOP);
  BASS_ChannelSetDSP(
      m.channel,
      [](HDSP, DWORD, void*, DWORD, void* user) {
        auto* st = static_cast<State*>(user);
        ++st->calls;
        BASS_StreamFree(st->channel);
      },
      &m, 0);
  // The result is left unchecked: what matters is that the read returns, that the DSP ran once,
  // and that the handle is dead afterwards.
  BASS_ChannelGetData(m.channel, out, sizeof out);
  EXPECT_EQ(m.calls, 1);
  EXPECT_EQ(BASS_ChannelGetData(m.channel, out, sizeof out), kBad);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}

// The broadcast pattern: a DSP on the main mixer puts every block into the
// push streams of outputs that other threads read through their own mixers.
TEST_F(AudioTest, DspFeedingOtherPushStreamsWhileTheyAreReadDoesNotDeadlock) {
  constexpr int kOutputs = 4;
  constexpr int kBlocks = 400;
  // 441 frames are 10 ms at 44.1 kHz, so the 400 blocks make 4 seconds of sound.
  constexpr DWORD kBlockFrames = 441;
  const HSTREAM main_mixer = BASS_Mixer_StreamCreate(44100, 2, kFloatDecode);
  const HSTREAM input = Push(44100, 2, kFloatDecode);
  // The limit flag stops the mixer's read where this source runs dry, instead of filling up with
  // silence. The exact length check in the block loop relies on it.
  ASSERT_TRUE(BASS_Mixer_StreamAddChannel(main_mixer, input, BASS_MIXER_CHAN_LIMIT));
  struct Outputs {
    HSTREAM push[kOutputs];
    HSTREAM mixer[kOutputs];
  } outs;
  for (int i = 0; i < kOutputs; ++i) {
    outs.push[i] = Push(44100, 2, kFloatDecode);
    // Another rate and sample format than the main mixer, so each output thread is resampling and
    // converting while new blocks arrive.
    outs.mixer[i] = BASS_Mixer_StreamCreate(48000, 2, BASS_STREAM_DECODE);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(outs.mixer[i], outs.push[i], 0));
  }
  // Runs inside the main mixer's read and writes to four channels that other threads may be
  // reading at that moment. If either side waited for the other, the test would hang.
  BASS_ChannelSetDSP(
      main_mixer,
      [](HDSP, DWORD, void* buffer, DWORD length, void* user) {
        auto* o = static_cast<Outputs*>(user);
        for (HSTREAM p : o->push) ASSERT_NE(BASS_StreamPutData(p, buffer, length), 0xFFFFFFFFu);
      },
      &outs, 0);
  std::atomic<bool> done{false};
  std::vector<std::thread> feeders;
  std::atomic<long long> read_bytes[kOutputs] = {};
  for (int i = 0; i < kOutputs; ++i) {
    feeders.emplace_back([&, i] {
      std::vector<std::int16_t> buf(51200 / 2);
      for (;;) {
        // Taken before the read, and the order matters. If it was already true, no more data can
        // arrive, so an empty read means the queue is drained. Checked after the read, a block put
        // in between could be missed.
        const bool last = done.load();
        const DWORD got = BASS_ChannelGetData(outs.mixer[i], buf.data(), 51200);
        if (got != 0xFFFFFFFF) read_bytes[i] += got;
        if (last && got == 0) break;
        if (got == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }
  const auto block = brenvoy::test::Sine(1000, 44100, kBlockFrames, 2, 0.5);
  // Twice the size of a block, which leaves room for the 5 percent extra asked for below.
  std::vector<float> sink(kBlockFrames * 2 * 2);
  for (int b = 0; b < kBlocks; ++b) {
    const DWORD queued = BASS_StreamPutData(input, block.data(), static_cast<DWORD>(block.size() * 4));
    // Asks for a little more than is queued, so nothing is left behind: 3528 bytes are 0.01 s,
    // times 1.05 makes 463 whole frames or 3704 bytes. The limit flag then cuts the read back to
    // the 3528 bytes that exist.
    const QWORD want = BASS_ChannelSeconds2Bytes(main_mixer, BASS_ChannelBytes2Seconds(input, queued) * 1.05);
    ASSERT_EQ(BASS_ChannelGetData(main_mixer, sink.data(), static_cast<DWORD>(want)), block.size() * 4);
  }
  // Set only after the last block went through, so the readers can empty their queues before they
  // stop.
  done = true;
  for (auto& t : feeders) t.join();
  // 44.1 kHz float stereo in, 48 kHz 16-bit stereo out: each output got all of
  // it but the resampler's held-back tail.
  const double expected = kBlocks * kBlockFrames * 48000.0 / 44100.0 * 4;
  // 400 * 441 frames become 192000 at 48 kHz, or 768000 bytes. Up to 1200 frames, 4800 bytes, may
  // be missing.
  for (int i = 0; i < kOutputs; ++i) EXPECT_NEAR(static_cast<double>(read_bytes[i]), expected, 1200 * 4) << i;
}

// ---- Syncs, taps, free hooks ---------------------------------------------------

TEST_F(AudioTest, SyncsFireOnPositionEndAndFree) {
  const HSTREAM h = Push(44100, 1, kFloatDecode);
  struct Log {
    std::vector<std::string> events;
  } log;
  // Byte 40 is the start of frame 10 in this mono float stream.
  BASS_ChannelSetSync(h, BASS_SYNC_POS, 40, [](HSYNC, DWORD, DWORD, void* u) { static_cast<Log*>(u)->events.push_back("pos40"); }, &log);
  BASS_ChannelSetSync(h, BASS_SYNC_POS | BASS_SYNC_ONETIME | BASS_SYNC_MIXTIME, 0,
                      [](HSYNC, DWORD, DWORD, void* u) { static_cast<Log*>(u)->events.push_back("pos0-once"); }, &log);
  BASS_ChannelSetSync(h, BASS_SYNC_END, 0, [](HSYNC, DWORD, DWORD, void* u) { static_cast<Log*>(u)->events.push_back("end"); }, &log);
  BASS_ChannelSetSync(h, BASS_SYNC_FREE, 0x40000000, [](HSYNC, DWORD, DWORD, void* u) { static_cast<Log*>(u)->events.push_back("free"); }, &log);
  float block[20] = {};
  float out[20];
  BASS_StreamPutData(h, block, 40);  // 10 frames = bytes 0..39
  // Only 40 bytes are there, so the read stops just short of position 40 and that sync must wait.
  BASS_ChannelGetData(h, out, 80);
  EXPECT_EQ(log.events, (std::vector<std::string>{"pos0-once"}));
  // The end mark is queued here, but the next read takes exactly these 80 bytes and does not run
  // past them, so no end event is expected yet.
  BASS_StreamPutData(h, block, 80 | BASS_STREAMPROC_END);
  BASS_ChannelGetData(h, out, 80);  // bytes 40..119
  EXPECT_EQ(log.events, (std::vector<std::string>{"pos0-once", "pos40"}));
  // Rewinding also lifts the ended state, so the stream can take new data and reach position 0 a
  // second time.
  BASS_ChannelSetPosition(h, 0, BASS_POS_BYTE);
  BASS_StreamPutData(h, block, 40 | BASS_STREAMPROC_END);
  BASS_ChannelGetData(h, out, 80);  // the one-time sync does not fire again
  // The read before took the last 40 bytes; this one finds nothing left, and the end event is
  // checked after both. Position 40 is only the end of the data this time, so its sync stays
  // silent.
  BASS_ChannelGetData(h, out, 80);
  EXPECT_EQ(log.events, (std::vector<std::string>{"pos0-once", "pos40", "end"}));
  // Freed by hand while the log is still in scope, because the free sync writes to it.
  BASS_StreamFree(h);
  EXPECT_EQ(log.events, (std::vector<std::string>{"pos0-once", "pos40", "end", "free"}));
  EXPECT_FALSE(BASS_ChannelRemoveSync(h, 1));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}

TEST_F(AudioTest, ReadTapsSeeTheProcessedBlockAndFreeHooksRunOnce) {
  namespace ia = platform::audio::internal;
  // A 16-bit channel, to show that taps get float samples whatever the channel's own format is.
  const HSTREAM h = Push(44100, 2, BASS_STREAM_DECODE);
  BASS_ChannelSetDSP(
      h,
      [](HDSP, DWORD, void* buffer, DWORD length, void*) {
        auto* s = static_cast<float*>(buffer);
        for (DWORD i = 0; i < length / 4; ++i) s[i] *= 2;
      },
      nullptr, 0);
  std::vector<float> seen;
  // Copies the samples instead of keeping the pointer; frames counts stereo frames, hence the
  // factor of 2.
  const DWORD tap = ia::AddReadTap(h, [&](const float* s, std::size_t frames) { seen.assign(s, s + frames * 2); });
  ASSERT_NE(tap, 0u);
  int hook_runs = 0;
  ASSERT_NE(ia::AddFreeHook(h, [&] { ++hook_runs; }), 0u);
  std::int16_t in[4] = {1000, -1000, 2000, -2000};
  BASS_StreamPutData(h, in, sizeof in);
  std::int16_t out[4];
  BASS_ChannelGetData(h, out, sizeof out);
  ASSERT_EQ(seen.size(), 4u);
  // The value is already doubled, so the tap sits behind the DSP. In 16-bit output the same gain
  // turns -2000 into -4000.
  EXPECT_FLOAT_EQ(seen[0], 2000.0f / 32768);
  EXPECT_EQ(out[3], -4000);
  EXPECT_TRUE(ia::RemoveReadTap(h, tap));
  EXPECT_FALSE(ia::RemoveReadTap(h, tap));
  // Emptied so that samples left from the first read cannot hide a tap that is still running.
  seen.clear();
  BASS_StreamPutData(h, in, sizeof in);
  BASS_ChannelGetData(h, out, sizeof out);
  EXPECT_TRUE(seen.empty());

  // This one is never freed by hand: its hook must run when the whole device is freed.
  const HSTREAM on_device = Push(44100, 2, kFloatDecode);
  int device_hook_runs = 0;
  ia::AddFreeHook(on_device, [&] { ++device_hook_runs; });
  BASS_StreamFree(h);
  // The second free has no channel to work on, so the hook count must stay at 1.
  BASS_StreamFree(h);
  EXPECT_EQ(hook_runs, 1);
  EXPECT_EQ(ia::AddFreeHook(h, [] {}), 0u);
  BASS_Free();
  EXPECT_EQ(device_hook_runs, 1);
}

TEST_F(AudioTest, SourceChannelWrapsASampleSource) {
  namespace ia = platform::audio::internal;
  // A mono ramp of 100 frames with values 0.000 to 0.099, so a sample's value tells which frame it
  // came from.
  class Counter final : public ia::SampleSource {
   public:
    DWORD Frequency() const override { return 22050; }
    DWORD Channels() const override { return 1; }
    // Answers the number of frames written, or -1 once the ramp is used up. A request past the end
    // is cut short: with 36 frames left, asking for 64 gives 36.
    long Read(float* s, std::size_t frames) override {
      if (next_ >= 100) return -1;
      const std::size_t n = std::min<std::size_t>(frames, static_cast<std::size_t>(100 - next_));
      for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<float>(next_++) / 1000;
      return static_cast<long>(n);
    }
    long long LengthFrames() const override { return 100; }
    bool SeekFrame(long long f) override {
      next_ = static_cast<int>(f);
      return true;
    }

   private:
    int next_ = 0;
  };
  // Ownership of the source moves to the channel, so the test reaches it only through the handle
  // from here on.
  const HSTREAM h = ia::CreateSourceChannel(std::make_unique<Counter>(), BASS_STREAM_DECODE);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(BASS_ChannelGetLength(h, BASS_POS_BYTE), 200u);  // 16-bit mono
  std::int16_t out[64];
  EXPECT_EQ(BASS_ChannelGetData(h, out, sizeof out), sizeof out);
  EXPECT_EQ(BASS_ChannelGetPosition(h, BASS_POS_BYTE), 128u);
  // Byte 180 is frame 90 in 16-bit mono, which leaves 10 frames, the 20 bytes of the next read.
  EXPECT_TRUE(BASS_ChannelSetPosition(h, 180, BASS_POS_BYTE));
  EXPECT_EQ(BASS_ChannelGetData(h, out, sizeof out), 20u);
  // Frame 90 holds 0.09, and 0.09 * 32768 = 2949.12 rounds to 2949. This shows that the seek
  // reached the source and not just the position counter.
  EXPECT_EQ(out[0], static_cast<std::int16_t>(std::lrint(0.09 * 32768)));
  EXPECT_EQ(BASS_ChannelGetData(h, out, sizeof out), kBad);
  EXPECT_EQ(BASS_ChannelIsActive(h), BASS_ACTIVE_STOPPED);
}

TEST_F(AudioTest, PlayingADecodingChannelFailsWithACode) {
  const HSTREAM h = Push(44100, 2, kFloatDecode);
  EXPECT_FALSE(BASS_ChannelPlay(h, FALSE));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DECODE);
  EXPECT_FALSE(BASS_ChannelPause(h));
  EXPECT_FALSE(BASS_ChannelStop(h));
}

// Calls that are declared but not built fail with code 37, on live handles
// and good arguments, and have no effect: they never report a success that
// did nothing.
TEST_F(AudioTest, CallsThatAreNotBuiltFailWithNotAvailable) {
  const HSTREAM stream = Push(44100, 2, BASS_SAMPLE_FLOAT);  // not decoding: meant to play
  const HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 2, BASS_SAMPLE_FLOAT);
  const HSTREAM decoding = Push(44100, 2, kFloatDecode);
  ASSERT_NE(stream, 0u);
  ASSERT_NE(mixer, 0u);
  ASSERT_NE(decoding, 0u);
  // Static, so that the callback below can count without a capture; a lambda with captures would
  // not convert to the ENCODEPROC pointer.
  static std::atomic<int> encoded_calls{0};
  ENCODEPROC* const encoded = [](HENCODE, DWORD, const void*, DWORD, void*) { ++encoded_calls; };
  const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
      {"ChannelPlay", [&] { return !BASS_ChannelPlay(stream, TRUE); }},
      {"ChannelPlay of a mixer", [&] { return !BASS_ChannelPlay(mixer, FALSE); }},
      {"ChannelPause", [&] { return !BASS_ChannelPause(stream); }},
      {"ChannelStop", [&] { return !BASS_ChannelStop(stream); }},
      {"StreamCreateURL", [&] {
         return BASS_StreamCreateURL(u"http://127.0.0.1:9/stream", 0, BASS_UNICODE | kFloatDecode, nullptr,
                                     nullptr) == 0;
       }},
      {"Encode_Start with an output callback",
       [&] { return BASS_Encode_Start(decoding, "cat", 0, encoded, nullptr) == 0; }},
      {"Encode_StartUser into a file",
       [&] { return BASS_Encode_StartUser(decoding, "out.mp3", 0, encoded, nullptr) == 0; }},
  };
  for (const auto& [name, call] : calls) {
    // Each entry must set the code itself; one left from the entry before would hide a call that
    // fails silently.
    platform::audio::SetError(0);
    EXPECT_TRUE(call()) << name;
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_NOTAVAIL) << name;
  }
  EXPECT_EQ(BASS_ChannelIsActive(stream), BASS_ACTIVE_STALLED);  // still just a queue nobody plays
  // No encoder hangs on the channel: its reads reach no callback.
  float block[64] = {};
  ASSERT_EQ(BASS_StreamPutData(decoding, block, sizeof block), sizeof block);
  // Reading is what would feed an encoder, so the callback count is only meaningful after this
  // full block has been pulled.
  EXPECT_EQ(BASS_ChannelGetData(decoding, block, sizeof block), sizeof block);
  EXPECT_EQ(encoded_calls.load(), 0);
}

}  // namespace
