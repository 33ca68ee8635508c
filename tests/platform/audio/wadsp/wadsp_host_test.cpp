// The DSP plug-in host: module files listed, started, run in a channel's
// chain by priority, stopped and freed; broken files and stale handles;
// modules that return other frame counts; changes while audio flows.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/platform/audio/wadsp/wadsp_test_util.h"
#include "tests/support/temp_env.h"

namespace {

using namespace brenvoy::test;
namespace fs = std::filesystem;

// Stands for the peak level of the untouched test tones and is also the value SetHalfScale writes.
// Tests divide a measured level by it to get the module's gain alone.
constexpr double kHalfScale = 0.5;
// Decibels turned into an amplitude factor, hence 20 and not 10 as the divisor: -20 dB would give
// 0.1.
const double kGain = std::pow(10.0, kDspModuleGainDb / 20.0);

// The inverse of the formula for kGain: a ratio of 0.1 gives -20. The ratio has to be above 0,
// since a silent channel gives minus infinity, which then fails the near comparison.
double Db(double ratio) { return 20 * std::log10(ratio); }

// Uses EXPECT and not ASSERT because the function returns a value. A failed load is therefore
// reported, yet the caller still goes on with handle 0. BASS_WADSP_Init is not called here.
HDSPPLUGIN LoadAndStart(const std::string& path) {
  const HDSPPLUGIN plugin = BASS_WADSP_Load(path.c_str(), 0, 0, 10, 10, nullptr);
  EXPECT_NE(plugin, 0u) << path;
  EXPECT_TRUE(BASS_WADSP_Start(plugin, 0, 0));
  return plugin;
}

// Walks one plug-in through its whole life for a stereo and a mono format. Each pass frees the
// host at its end, and the second pass expects an init count of 1 again, which holds only if the
// module's counters start anew.
TEST_F(WadspTest, GainModuleIsListedStartedChangesTheToneThenStoppedAndFreed) {
  struct Case {
    DWORD rate;
    unsigned chans;
  };
  for (const Case c : {Case{44100, 2}, Case{48000, 1}}) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.chans << " channel(s)");
    const std::string path = DspModulePath("gain");
    ASSERT_TRUE(BASS_WADSP_Init(4242));
    const HDSPPLUGIN plugin = BASS_WADSP_Load(path.c_str(), 0, 0, 10, 10, nullptr);
    ASSERT_NE(plugin, 0u);
    EXPECT_STREQ(BASS_WADSP_GetName(plugin), kDspModuleGainName);
    // The one module of a file: loading it again gives the plug-in it has.
    EXPECT_EQ(BASS_WADSP_Load(path.c_str(), 0, 0, 10, 10, nullptr), plugin);

    // The probe is still read after BASS_WADSP_Free below, so it has to stay usable once the host
    // has let go of the module. It leaves scope with the pass, before the IsLoaded check after the
    // loop.
    ModuleProbe probe(path);
    ASSERT_TRUE(probe.Found());
    ASSERT_TRUE(BASS_WADSP_Start(plugin, 0, 0));
    EXPECT_EQ(probe->init_calls.load(), 1);
    // The value given to BASS_WADSP_Init has to arrive unchanged in the module.
    EXPECT_EQ(probe->window.load(), 4242u);
    EXPECT_TRUE(probe->has_instance.load());
    EXPECT_FALSE(BASS_WADSP_Start(plugin, 0, 0));  // running already: init is not run twice
    // Read directly after the refused call, since the next BASS call may replace the error code.
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ALREADY);
    EXPECT_EQ(probe->init_calls.load(), 1);

    const HSTREAM tone = ToneStream(c.rate, c.chans);
    // A quarter second at the rate of the case: 11025 at 44100 Hz, 12000 at 48000 Hz.
    const std::size_t quarter = c.rate / 4;
    ASSERT_TRUE(BASS_WADSP_ChannelSetDSP(plugin, tone, 49));
    // Success has to clear the error that the refused second start left behind.
    EXPECT_EQ(BASS_ErrorGetCode(), 0);
    for (double level : ReadLevels(tone, c.rate, c.chans, quarter))
      EXPECT_NEAR(Db(level / kHalfScale), kDspModuleGainDb, 0.01);
    // The module sees 16-bit samples, with the channel count and rate of the stream it was set on.
    EXPECT_EQ(probe->last_bits.load(), 16);
    EXPECT_EQ(probe->last_chans.load(), static_cast<int>(c.chans));
    EXPECT_EQ(probe->last_rate.load(), static_cast<int>(c.rate));

    EXPECT_TRUE(BASS_WADSP_Config(plugin));
    EXPECT_EQ(probe->config_calls.load(), 1);
    EXPECT_TRUE(BASS_WADSP_SetSongTitle(plugin, "Artist - Title"));
    EXPECT_TRUE(BASS_WADSP_SetFileName(plugin, "/music/a.mp3"));

    ASSERT_TRUE(BASS_WADSP_ChannelRemoveDSP(plugin));
    // Taken after the removal, so a module call during the reads that follow would raise the
    // counter past it.
    const long calls = probe->sample_calls.load();
    for (double level : ReadLevels(tone, c.rate, c.chans, quarter)) EXPECT_NEAR(level, kHalfScale, 1e-4);
    EXPECT_EQ(probe->sample_calls.load(), calls);
    EXPECT_FALSE(BASS_WADSP_ChannelRemoveDSP(plugin));  // already off: harmless
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);

    ASSERT_TRUE(BASS_WADSP_Stop(plugin));
    EXPECT_EQ(probe->quit_calls.load(), 1);
    EXPECT_FALSE(BASS_WADSP_ChannelSetDSP(plugin, tone, 49));  // stopped modules stay off chains
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_START);

    ASSERT_TRUE(BASS_WADSP_Free());
    // A freed handle yields an empty string and not null, so a caller can print the name without a
    // check.
    EXPECT_STREQ(BASS_WADSP_GetName(plugin), "");
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_EQ(probe->calls_while_stopped.load(), 0);
    BASS_StreamFree(tone);
  }
  EXPECT_FALSE(IsLoaded(DspModulePath("gain"))) << "the host still holds the module file";
}

// A DSP that sets every sample to half full scale, so what comes out tells
// whether the module ran before it (0.5) or after it (0.5 times the gain).
void SetHalfScale(HDSP, DWORD, void* buffer, DWORD length, void*) {
  // The length is in bytes, so it is divided down to samples: 8192 bytes are 2048 floats.
  // Overwriting the whole buffer wipes out whatever ran earlier in the chain.
  std::fill_n(static_cast<float*>(buffer), length / sizeof(float), static_cast<float>(kHalfScale));
}

TEST_F(WadspTest, ModuleRunsInTheChannelsChainOrderedByPriorityThenBySetOrder) {
  struct Case {
    const char* what;
    int dsp_priority;
    int module_priority;
    bool dsp_set_first;
    bool module_runs_after_dsp;
  };
  // The higher priority runs first, whichever was set first; with equal priorities the one set
  // first runs first. In the first row the DSP at 50 writes 0.5 and the module at 49 then scales
  // it; at 48 the DSP comes last and leaves plain 0.5.
  const std::vector<Case> cases = {
      {"DSP higher", 50, 49, true, true},
      {"DSP higher, set last", 50, 49, false, true},
      {"module higher", 48, 49, true, false},
      {"module higher, set last", 48, 49, false, false},
      {"equal, DSP set first", 49, 49, true, true},
      {"equal, module set first", 49, 49, false, false},
  };
  const HDSPPLUGIN plugin = LoadAndStart(DspModulePath("gain"));
  for (const auto& c : cases) {
    const HSTREAM stream = BASS_StreamCreate(44100, 2, kFloatDecode, STREAMPROC_PUSH, nullptr);
    // Gain applied to silence is still silence, so a module that runs before the DSP leaves no
    // trace in the output.
    const std::vector<float> silence(2 * 1024, 0.0f);
    BASS_StreamPutData(stream, silence.data(), static_cast<DWORD>(silence.size() * sizeof(float)));
    auto set_dsp = [&] { return BASS_ChannelSetDSP(stream, SetHalfScale, nullptr, c.dsp_priority) != 0; };
    if (c.dsp_set_first) {
      ASSERT_TRUE(set_dsp());
    }
    // The plug-in is not taken off between cases. Setting it here moves it to the new stream, even
    // though the stream of the case before was freed with the module still on it.
    ASSERT_TRUE(BASS_WADSP_ChannelSetDSP(plugin, stream, c.module_priority));
    if (!c.dsp_set_first) {
      ASSERT_TRUE(set_dsp());
    }
    std::vector<float> out(silence.size());
    // Asks for exactly the amount that was queued, so a short read means data got lost in the
    // chain.
    ASSERT_EQ(BASS_ChannelGetData(stream, out.data(), static_cast<DWORD>(out.size() * sizeof(float))),
              out.size() * sizeof(float));
    const double expected = c.module_runs_after_dsp ? kHalfScale * kGain : kHalfScale;
    // First and last sample together show that the chain covered both ends of the block.
    EXPECT_NEAR(out.front(), expected, 1e-4) << c.what;
    EXPECT_NEAR(out.back(), expected, 1e-4) << c.what;
    BASS_StreamFree(stream);
  }
}

TEST_F(WadspTest, FolderWithBrokenModulesListsThemWithoutNameAndTheGoodOneStillWorks) {
  // One file of the folder with the result expected from loading it; the error is 0 where the load
  // succeeds.
  struct Case {
    std::string file;
    bool loads;
    int error;  // of the load
  };
  const fs::path folder = MakeTempDir("dsp");
  // Paths that cannot be opened as a file, here the missing one and the directory, give FILEOPEN.
  // Files that are there but hold no usable module give FILEFORM. The module with the failing init
  // still loads, because init runs at start and not at load.
  const std::vector<Case> cases = {
      {"dsp_badversion.so", false, BASS_ERROR_FILEFORM},
      {"dsp_directory.so", false, BASS_ERROR_FILEOPEN},
      {"dsp_empty.so", false, BASS_ERROR_FILEFORM},
      {"dsp_gain.so", true, 0},
      {"dsp_initfails.so", true, 0},
      {"dsp_missing.so", false, BASS_ERROR_FILEOPEN},
      {"dsp_noheader.so", false, BASS_ERROR_FILEFORM},
      {"dsp_nomodule.so", false, BASS_ERROR_FILEFORM},
      {"dsp_nosamples.so", false, BASS_ERROR_FILEFORM},
      {"dsp_nullheader.so", false, BASS_ERROR_FILEFORM},
      {"dsp_text.so", false, BASS_ERROR_FILEFORM},
  };
  // Links give the built modules their names in the folder without copying them. The directory,
  // the empty file and the text file are made below, and dsp_missing.so is deliberately never
  // created.
  for (const char* built : {"badversion", "gain", "initfails", "noheader", "nomodule", "nosamples", "nullheader"})
    fs::create_symlink(DspModulePath(built), folder / ("dsp_" + std::string(built) + ".so"));
  fs::create_directory(folder / "dsp_directory.so");
  std::ofstream(folder / "dsp_empty.so").flush();
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // load reads it.
  std::ofstream(folder / "dsp_text.so") << "not a module, just some text\n";

  ASSERT_TRUE(BASS_WADSP_Init(0));
  HDSPPLUGIN gain = 0;
  HDSPPLUGIN init_fails = 0;
  for (const auto& c : cases) {
    const HDSPPLUGIN plugin = BASS_WADSP_Load((folder / c.file).c_str(), 0, 0, 10, 10, nullptr);
    EXPECT_EQ(plugin != 0, c.loads) << c.file;
    // Checked for successes too: dsp_gain.so follows the failed dsp_empty.so, so an error code
    // left over from that file would show here.
    EXPECT_EQ(BASS_ErrorGetCode(), c.error) << c.file;
    if (!plugin) {
      EXPECT_STREQ(BASS_WADSP_GetName(plugin), "") << c.file;
    }
    if (c.file == "dsp_gain.so") gain = plugin;
    if (c.file == "dsp_initfails.so") init_fails = plugin;
  }
  EXPECT_EQ(BASS_WADSP_Load(nullptr, 0, 0, 10, 10, nullptr), 0u);
  EXPECT_EQ(BASS_WADSP_Load("", 0, 0, 10, 10, nullptr), 0u);

  // A module whose init refuses is listed, but does not start.
  EXPECT_STREQ(BASS_WADSP_GetName(init_fails), "Test module whose init fails");
  // A failed start leaves the plug-in in the stopped state: setting it on a channel gives the same
  // START error as for a stopped module, and there is nothing to stop.
  EXPECT_FALSE(BASS_WADSP_Start(init_fails, 0, 0));
  const HSTREAM tone = ToneStream(44100, 2);
  EXPECT_FALSE(BASS_WADSP_ChannelSetDSP(init_fails, tone, 49));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_START);
  EXPECT_FALSE(BASS_WADSP_Stop(init_fails));

  // Uses the same host that has just gone through all the failed loads, to show that they did no
  // harm to a good module.
  ASSERT_TRUE(BASS_WADSP_Start(gain, 0, 0));
  ASSERT_TRUE(BASS_WADSP_ChannelSetDSP(gain, tone, 49));
  EXPECT_NEAR(Db(ReadLevels(tone, 44100, 2, 11025)[0] / kHalfScale), kDspModuleGainDb, 0.01);
  BASS_StreamFree(tone);
}

TEST_F(WadspTest, ZeroAndStaleHandlesFailWithHandleErrorAndDoNothing) {
  const std::string path = DspModulePath("gain");
  // Loaded and then freed with the host, so this number was once valid and must not be accepted
  // again.
  const HDSPPLUGIN freed = BASS_WADSP_Load(path.c_str(), 0, 0, 10, 10, nullptr);
  ASSERT_NE(freed, 0u);
  ASSERT_TRUE(BASS_WADSP_Free());
  const HSTREAM tone = ToneStream(44100, 2);
  const HSTREAM freed_channel = ToneStream(44100, 2);
  BASS_StreamFree(freed_channel);

  // Three kinds of bad handle: zero, one that has gone stale, and a made-up number.
  for (const HDSPPLUGIN handle : {HDSPPLUGIN{0}, freed, HDSPPLUGIN{0xFFFFFFF0}}) {
    SCOPED_TRACE(handle);
    EXPECT_STREQ(BASS_WADSP_GetName(handle), "");
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    // The lambdas hold the handle by reference, so the list is built anew in each pass and used up
    // within it.
    const std::vector<std::pair<const char*, std::function<BOOL()>>> calls = {
        {"Start", [&] { return BASS_WADSP_Start(handle, 0, 0); }},
        {"ChannelSetDSP", [&] { return BASS_WADSP_ChannelSetDSP(handle, tone, 49); }},
        {"ChannelRemoveDSP", [&] { return BASS_WADSP_ChannelRemoveDSP(handle); }},
        {"Stop", [&] { return BASS_WADSP_Stop(handle); }},
        {"Config", [&] { return BASS_WADSP_Config(handle); }},
        {"SetSongTitle", [&] { return BASS_WADSP_SetSongTitle(handle, "t"); }},
        {"SetFileName", [&] { return BASS_WADSP_SetFileName(handle, "f"); }},
    };
    for (const auto& [name, call] : calls) {
      EXPECT_FALSE(call()) << name;
      EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE) << name;
    }
  }
  // The stale plug-in stays off the channel.
  EXPECT_NEAR(ReadLevels(tone, 44100, 2, 11025)[0], kHalfScale, 1e-4);

  // A live plug-in and a freed or 0 channel.
  const HDSPPLUGIN plugin = LoadAndStart(path);
  // The plug-in is live and started here, so the HANDLE error can only be about the channel.
  for (const HSTREAM channel : {HSTREAM{0}, freed_channel}) {
    EXPECT_FALSE(BASS_WADSP_ChannelSetDSP(plugin, channel, 49));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
  }
  // Freeing a host with nothing loaded, or twice, is no error.
  EXPECT_TRUE(BASS_WADSP_Free());
  EXPECT_TRUE(BASS_WADSP_Free());
  BASS_StreamFree(tone);
}

TEST_F(WadspTest, ModuleMovesBetweenChannelsAndOutlivesItsChannelsFree) {
  const std::string path = DspModulePath("gain");
  const HDSPPLUGIN plugin = LoadAndStart(path);
  ModuleProbe probe(path);
  ASSERT_TRUE(probe.Found());
  const HSTREAM first = ToneStream(44100, 2);
  const HSTREAM second = ToneStream(44100, 2);

  // Set again, it moves: one module has one place in one chain.
  ASSERT_TRUE(BASS_WADSP_ChannelSetDSP(plugin, first, 49));
  ASSERT_TRUE(BASS_WADSP_ChannelSetDSP(plugin, second, 49));
  // The first channel has to play untouched again, although the plug-in was never explicitly
  // removed from it.
  EXPECT_NEAR(ReadLevels(first, 44100, 2, 11025)[0], kHalfScale, 1e-4);
  EXPECT_NEAR(Db(ReadLevels(second, 44100, 2, 11025)[0] / kHalfScale), kDspModuleGainDb, 0.01);

  // The channel goes first (as at exit); the plug-in is then taken off and
  // stopped without harm, and starts again on another channel.
  ASSERT_TRUE(BASS_StreamFree(second));
  // Succeeds even though the channel is gone: the plug-in still counts as set until it is removed.
  // Removing one that is already off fails with a HANDLE error instead.
  EXPECT_TRUE(BASS_WADSP_ChannelRemoveDSP(plugin));
  EXPECT_TRUE(BASS_WADSP_Stop(plugin));
  EXPECT_EQ(probe->quit_calls.load(), 1);
  ASSERT_TRUE(BASS_WADSP_Start(plugin, 0, 0));
  ASSERT_TRUE(BASS_WADSP_ChannelSetDSP(plugin, first, 49));
  EXPECT_NEAR(Db(ReadLevels(first, 44100, 2, 11025)[0] / kHalfScale), kDspModuleGainDb, 0.01);

  // Freeing the host takes the running module off its channel and quits it.
  ASSERT_TRUE(BASS_WADSP_Free());
  // One quit came from BASS_WADSP_Stop above, the second from freeing the host while the module
  // ran.
  EXPECT_EQ(probe->quit_calls.load(), 2);
  const long calls = probe->sample_calls.load();
  EXPECT_NEAR(ReadLevels(first, 44100, 2, 11025)[0], kHalfScale, 1e-4);
  EXPECT_EQ(probe->sample_calls.load(), calls);
  EXPECT_EQ(probe->calls_while_stopped.load(), 0);
  BASS_StreamFree(first);
}

// Runs 256-frame blocks of a ramp through the module and returns them.
std::vector<std::vector<float>> RunBlocks(HDSPPLUGIN plugin, int blocks) {
  // Returns one vector per read. A mono stream is used so that a sample index is also a frame
  // index, and the caller can compare block b, frame f with Ramp(b * 256 + f).
  constexpr std::size_t kFrames = 256;
  const HSTREAM stream = BASS_StreamCreate(44100, 1, kFloatDecode, STREAMPROC_PUSH, nullptr);
  std::vector<float> ramp(kFrames * static_cast<std::size_t>(blocks));
  // Rises from 0 to just under 0.5 and starts over after 8192 frames. One step is 1/16384, two
  // int16 units, so neighbouring input frames stay distinct in 16 bits. Has to match Ramp, which
  // the checks use.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i % 8192) / 16384.0f;
  // The whole ramp is queued before the first read, so the stream cannot run dry: 64 blocks are
  // 16384 frames.
  BASS_StreamPutData(stream, ramp.data(), static_cast<DWORD>(ramp.size() * sizeof(float)));
  EXPECT_TRUE(BASS_WADSP_ChannelSetDSP(plugin, stream, 49));
  std::vector<std::vector<float>> out;
  for (int b = 0; b < blocks; ++b) {
    // Filled with a value outside the range of -1 to 1, so a sample that the read leaves unwritten
    // fails the caller's range check.
    std::vector<float> block(kFrames, -2.0f);
    EXPECT_EQ(BASS_ChannelGetData(stream, block.data(), kFrames * sizeof(float)), kFrames * sizeof(float));
    out.push_back(block);
  }
  BASS_WADSP_ChannelRemoveDSP(plugin);
  BASS_StreamFree(stream);
  return out;
}

// The input value at a frame of the whole run, before the gain: frame 256 gives 0.015625, and
// frame 8192 gives 0 again.
float Ramp(std::size_t frame) { return static_cast<float>(frame % 8192) / 16384.0f; }

TEST_F(WadspTest, BlocksKeepTheirLengthWhateverFrameCountTheModuleReturns) {
  const std::string path = DspModulePath("gain");
  const HDSPPLUGIN plugin = LoadAndStart(path);
  ModuleProbe probe(path);
  ASSERT_TRUE(probe.Found());
  // About 0.000046, against a ramp step of 2/32768 before the gain.
  constexpr float kStep = 1.5f / 32768;  // int16 rounding, before and after the gain
  struct Case {
    DspModuleCount count;
    const char* what;
  };
  for (const Case c : {Case{DspModuleCount::kHalf, "half"}, Case{DspModuleCount::kDouble, "double"},
                       Case{DspModuleCount::kNegative, "negative"}, Case{DspModuleCount::kHuge, "huge"}}) {
    SCOPED_TRACE(c.what);
    // Tells the module which frame count to return, so it is set before the blocks run.
    probe->count = c.count;
    const auto blocks = RunBlocks(plugin, 64);
    for (const auto& block : blocks)
      for (float v : block) ASSERT_TRUE(std::isfinite(v) && std::abs(v) <= 1.0f) << v;
    const auto& first = blocks.front();
    switch (c.count) {
      case DspModuleCount::kHalf:  // what it returned, then silence
        // The module takes 256 frames and reports 128, so the second half of the block has to be
        // filled with exact zeros and not with old samples.
        for (std::size_t f = 0; f < 128; ++f) EXPECT_NEAR(first[f], Ramp(f) * kGain, kStep) << f;
        for (std::size_t f = 128; f < 256; ++f) EXPECT_EQ(first[f], 0.0f) << f;
        break;
      case DspModuleCount::kDouble:  // the surplus plays in the next blocks
        // Each input frame comes out twice, so output frame n holds input frame n / 2. Block 1,
        // frame 10 is output frame 266 and holds input frame 133. Four blocks of output thus cover
        // 512 input frames.
        for (std::size_t b = 0; b < 4; ++b)
          for (std::size_t f = 0; f < 256; ++f)
            EXPECT_NEAR(blocks[b][f], Ramp((b * 256 + f) / 2) * kGain, kStep) << b << ", " << f;
        break;
      case DspModuleCount::kNegative:
        // A negative count is taken as no output at all. Exact zeros also show that nothing of the
        // surplus from the preceding double case has been carried over to the new stream.
        for (const auto& block : blocks)
          for (float v : block) ASSERT_EQ(v, 0.0f);
        break;
      case DspModuleCount::kHuge:  // read no further than the room: the claimed rest is silence
        for (std::size_t f = 0; f < 256; ++f) EXPECT_NEAR(first[f], Ramp(f) * kGain, kStep) << f;
        // This block is drawn from the surplus that the first call claimed, so it is silent
        // although the ramp goes on.
        for (float v : blocks[1]) EXPECT_EQ(v, 0.0f);
        break;
      case DspModuleCount::kSame:
        break;
    }
  }
  // Back to the normal count, so the last mode does not outlast this test.
  probe->count = DspModuleCount::kSame;
  // The surplus the module claimed never made the host hand it more than one block of 256 frames.
  EXPECT_EQ(probe->max_frames.load(), 256);
}

TEST_F(WadspTest, BigBlocksReachTheModuleInPiecesAndComeBackWhole) {
  const std::string path = DspModulePath("gain");
  const HDSPPLUGIN plugin = LoadAndStart(path);
  ModuleProbe probe(path);
  ASSERT_TRUE(probe.Found());
  const HSTREAM tone = ToneStream(44100, 2);
  ASSERT_TRUE(BASS_WADSP_ChannelSetDSP(plugin, tone, 49));
  // 10000 stereo frames, 20000 samples, fetched by a single read.
  std::vector<float> block(2 * 10000);
  ASSERT_EQ(BASS_ChannelGetData(tone, block.data(), static_cast<DWORD>(block.size() * sizeof(float))),
            block.size() * sizeof(float));
  // The same sine at the reduced level, compared sample by sample, so a piece that was dropped,
  // repeated or shifted shows as a mismatch.
  const auto expected = Sine(1000, 44100, 10000, 2, kHalfScale * kGain);
  for (std::size_t i = 0; i < block.size(); ++i) ASSERT_NEAR(block[i], expected[i], 1.5 / 32768) << i;
  EXPECT_LE(probe->max_frames.load(), 1024);
  // With at most 1024 frames a call, 10000 frames need ten calls: nine full ones make 9216, and
  // 784 remain.
  EXPECT_GE(probe->sample_calls.load(), 10);
  BASS_StreamFree(tone);
}

// Start, set, remove and stop on one thread while another reads the channel
// without pause: the module is never called outside init..quit nor twice at
// once, and not at all once taken off.
TEST_F(WadspTest, ChangesWhileAnotherThreadReadsTheChannel) {
  const std::string path = DspModulePath("gain");
  ASSERT_TRUE(BASS_WADSP_Init(0));
  const HDSPPLUGIN plugin = BASS_WADSP_Load(path.c_str(), 0, 0, 10, 10, nullptr);
  ASSERT_NE(plugin, 0u);
  ModuleProbe probe(path);
  ASSERT_TRUE(probe.Found());
  // A dummy stream has no data of its own: reading it runs the DSP chain over the caller's buffer.
  // The reader can therefore go on without end and nobody has to feed it.
  const HSTREAM dummy = BASS_StreamCreate(44100, 2, kFloatDecode, STREAMPROC_DUMMY, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::thread reader([&] {
    std::vector<float> block(2 * 512, 0.25f);
    while (!stop.load()) {
      BASS_ChannelGetData(dummy, block.data(), static_cast<DWORD>(block.size() * sizeof(float)));
      reads.fetch_add(1);
    }
  });
  // The count rises after a read has finished. The first read counted may have begun before the
  // change under test, but the second surely began after it, so callers wait for two.
  auto wait_reads = [&](long n) {
    const long target = reads.load() + n;
    while (reads.load() < target) std::this_thread::yield();
  };
  for (int round = 0; round < 300; ++round) {
    ASSERT_TRUE(BASS_WADSP_Start(plugin, 0, 0));
    // The priority goes through 49, 50 and 51, so the place in the chain changes as well.
    ASSERT_TRUE(BASS_WADSP_ChannelSetDSP(plugin, dummy, 49 + round % 3));
    wait_reads(2);
    // Even rounds take the module off before the stop; odd rounds leave that to BASS_WADSP_Stop
    // while the reader is still running.
    if (round % 2 == 0) {
      ASSERT_TRUE(BASS_WADSP_ChannelRemoveDSP(plugin));
      // Read as soon as the removal has returned. From then on the count may not move, so the
      // removal must not return with a module call still ahead.
      const long calls = probe->sample_calls.load();
      wait_reads(2);
      ASSERT_EQ(probe->sample_calls.load(), calls) << "called after its removal, round " << round;
    }
    ASSERT_TRUE(BASS_WADSP_Stop(plugin));  // takes it off first when still on
  }
  ASSERT_TRUE(BASS_WADSP_Start(plugin, 0, 0));
  ASSERT_TRUE(BASS_WADSP_ChannelSetDSP(plugin, dummy, 49));
  wait_reads(2);
  ASSERT_TRUE(BASS_WADSP_Free());  // while it runs
  const long calls = probe->sample_calls.load();
  wait_reads(2);
  // The reader has to end before the final counters are compared and before the stream it reads is
  // freed.
  stop = true;
  reader.join();
  EXPECT_EQ(probe->sample_calls.load(), calls);
  // 300 rounds and the last start before the host was freed; the quits have to match.
  EXPECT_EQ(probe->init_calls.load(), 301);
  EXPECT_EQ(probe->quit_calls.load(), 301);
  EXPECT_EQ(probe->calls_while_stopped.load(), 0);
  EXPECT_EQ(probe->overlapping_calls.load(), 0);
  BASS_StreamFree(dummy);
}

}  // namespace
