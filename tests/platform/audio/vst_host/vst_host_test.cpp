// The VST host library loaded the way the program loads it, running plug-ins
// built here and Debian's on the audio layer's channels.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include "tests/platform/audio/vst_host/vst_host_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_env.h"

namespace brenvoy::test {
namespace {

// What a fake plug-in was told by its host (see fakes/fake_gain.cpp).
struct FakeObservations {
  std::atomic<long> host_version;
  std::atomic<long> host_rate_at_entry;
  std::atomic<double> rate_set;
  std::atomic<long> block_size_set;
  std::atomic<long> largest_block;
  std::atomic<long> blocks_while_off;
  std::atomic<int> instances;
};

// The observations of a fake that is loaded now (null when it is not).
FakeObservations* ObservationsOf(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  auto* observations = static_cast<FakeObservations*>(dlsym(handle, "fake_observations"));
  dlclose(handle);  // still loaded by the host
  return observations;
}

double LevelDb(const std::vector<float>& block, unsigned chans, unsigned channel, std::size_t skip_frames) {
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t i = skip_frames * chans + channel; i < block.size(); i += chans, ++count) sum += block[i] * block[i];
  return 10 * std::log10(sum / static_cast<double>(count));
}

using VstHost = VstHostTest;

TEST_F(VstHost, LibraryExportsTheEntryPointsAndLoadsOnlyIntoAProgramThatExportsTheLayer) {
  // The fixture bound all nine by name (and the optional report). A program
  // that does not export the audio layer's calls cannot load the library at
  // all, whatever binding mode it asks for.
  int status = 0;
  const std::string probe = RunAndCapture({VST_LOAD_PROBE, VstHostLibraryPath()}, {}, &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(probe.find("refused"), std::string::npos) << probe;
  EXPECT_NE(probe.find("BASS_Channel"), std::string::npos) << probe;
}

TEST_F(VstHost, PluginIsSetUpForItsChannelAndLongBlocksAreSplit) {
  const HSTREAM channel = BASS_StreamCreate(48000, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, STREAMPROC_DUMMY, nullptr);
  const std::string path = FakePlugin("fake_gain_2x2");
  const DWORD h = Load(path, channel);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK);
  FakeObservations* seen = ObservationsOf(path);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->host_version, 2400);
  EXPECT_EQ(seen->host_rate_at_entry, 48000);
  EXPECT_EQ(seen->rate_set, 48000.0);
  EXPECT_GT(seen->block_size_set, 0);

  ASSERT_TRUE(vst_->SetParam(h, 0, 0.75f));  // gain 1.5
  // Longer than the plug-in's block size and not a multiple of it.
  auto block = Sine(440, 48000, 3 * static_cast<std::size_t>(seen->block_size_set) + 123, 2, 0.5);
  const auto input = block;
  Run(block, channel);
  EXPECT_EQ(seen->largest_block, seen->block_size_set);
  EXPECT_EQ(seen->blocks_while_off, 0);
  for (std::size_t i = 0; i < block.size(); ++i) ASSERT_FLOAT_EQ(block[i], 1.5f * input[i]) << "sample " << i;
  EXPECT_TRUE(vst_->RemoveDSP(channel, h));
  BASS_StreamFree(channel);
}

// How the channel's channels meet the plug-in's inputs and outputs. The fakes
// copy input (o modulo inputs) to output o at gain 1; left is 0.2, right 0.4.
struct MappingCase {
  const char* plugin;
  DWORD chans;
  float left_out, right_out;
};

TEST_F(VstHost, ChannelsMeetPluginInputsAndOutputs) {
  const MappingCase cases[] = {
      {"fake_gain_2x2", 2, 0.2f, 0.4f},  // side by side
      {"fake_gain_1x1", 2, 0.3f, 0.3f},  // a mono plug-in hears the mid signal, both sides get its output
      {"fake_gain_1x2", 2, 0.3f, 0.3f},
      {"fake_gain_2x1", 2, 0.2f, 0.2f},  // its one output goes to both sides
      {"fake_gain_2x2", 1, 0.2f, 0.2f},  // a mono channel feeds both inputs, takes the first output
      {"fake_gain_1x1", 1, 0.2f, 0.2f},
  };
  for (const MappingCase& c : cases) {
    SCOPED_TRACE(std::string(c.plugin) + " on " + std::to_string(c.chans) + " channel(s)");
    const HSTREAM channel = MakeChannel(c.chans);
    const DWORD h = Load(FakePlugin(c.plugin), channel);
    ASSERT_NE(h, 0u);
    std::vector<float> block(64 * c.chans);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = (c.chans == 2 && i % 2 == 1) ? 0.4f : 0.2f;
    Run(block, channel);
    EXPECT_FLOAT_EQ(block[0], c.left_out);
    if (c.chans == 2) {
      EXPECT_FLOAT_EQ(block[1], c.right_out);
    }
    EXPECT_FLOAT_EQ(block[block.size() - 1], c.chans == 2 ? c.right_out : c.left_out);
    EXPECT_TRUE(vst_->RemoveDSP(channel, h));
    BASS_StreamFree(channel);
  }
}

TEST_F(VstHost, FilesThatAreNoVstEffectAreRefused) {
  const auto folder = MakeTempDir("vst");
  const std::string text_file = (folder / "readme.so").string();
  std::ofstream(text_file) << "this is no plug-in\n";
  struct Case {
    std::string path;
    int error;
  };
  const Case cases[] = {
      {text_file, BASS_ERROR_FILEFORM},
      {FakePlugin("fake_no_entry"), BASS_ERROR_FILEFORM},
      {FakePlugin("fake_bad_magic"), BASS_ERROR_FILEFORM},
      {FakePlugin("fake_null_entry"), BASS_ERROR_FILEFORM},
      {FakePlugin("fake_throwing_entry"), BASS_ERROR_FILEFORM},
      {FakePlugin("fake_gain_0x2"), BASS_ERROR_FILEFORM},  // no inputs: an instrument, no effect
      {"/usr/lib/vst/Kars-vst.so", BASS_ERROR_FILEFORM},     // a real instrument
      {(folder / "missing.so").string(), BASS_ERROR_FILEOPEN},
      {folder.string(), BASS_ERROR_FILEOPEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Load(c.path), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), c.error);
  }
  // A refused plug-in that made an instance had it closed, and its file is
  // unloaded.
  EXPECT_FALSE(IsLoaded(FakePlugin("fake_gain_0x2")));
  EXPECT_FALSE(IsLoaded(FakePlugin("fake_null_entry")));
  EXPECT_EQ(vst_->SetDSP(channel_, nullptr, BASS_VST_UNICODE, 1), 0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
  // A channel that is gone: the plug-in is not left loaded.
  const HSTREAM gone = MakeChannel(2);
  BASS_StreamFree(gone);
  EXPECT_EQ(Load(FakePlugin("fake_gain_2x2"), gone), 0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
  EXPECT_FALSE(IsLoaded(FakePlugin("fake_gain_2x2")));
  // None of it stops a real effect from loading next.
  const DWORD h = Load(FakePlugin("fake_gain_2x2"));
  EXPECT_NE(h, 0u);
  EXPECT_TRUE(vst_->RemoveDSP(channel_, h));
}

TEST_F(VstHost, PathsComeAsUtf16OrUtf8) {
  const auto folder = MakeTempDir("vst") / "Plug-ins Ünïcødé ✓";
  std::filesystem::create_directories(folder);
  const auto copy = folder / "Gäin.so";
  std::filesystem::copy_file(FakePlugin("fake_gain_2x2"), copy);
  const DWORD wide = Load(copy.string());
  EXPECT_NE(wide, 0u);
  const DWORD narrow = vst_->SetDSP(channel_, copy.c_str(), 0, 1);
  EXPECT_NE(narrow, 0u);
  const char16_t unpaired[] = {u'/', 0xD800, u'x', 0};
  EXPECT_EQ(vst_->SetDSP(channel_, unpaired, BASS_VST_UNICODE, 1), 0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
  EXPECT_TRUE(vst_->RemoveDSP(channel_, wide));
  EXPECT_TRUE(vst_->RemoveDSP(channel_, narrow));
}

TEST_F(VstHost, NonFiniteOutputBecomesSilenceForThatBlockAndIsCounted) {
  const DWORD h = Load(FakePlugin("fake_gain_2x2"));
  ASSERT_NE(h, 0u);
  auto block = Sine(1000, 44100, 441, 2, 0.5);
  const auto input = block;
  Run(block);
  EXPECT_EQ(block, input);
  EXPECT_EQ(vst_->GetSilencedBlocks(h), 0u);

  ASSERT_TRUE(vst_->SetParam(h, 1, 1.0f));  // the next block holds a NaN and an infinity
  block = input;
  Run(block);
  EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](float v) { return v == 0.0f; }));
  EXPECT_EQ(vst_->GetSilencedBlocks(h), 1u);

  block = input;
  Run(block);
  EXPECT_EQ(block, input);  // the plug-in is fine again, and so is the stream
  EXPECT_EQ(vst_->GetSilencedBlocks(h), 1u);
  EXPECT_TRUE(vst_->RemoveDSP(channel_, h));
  EXPECT_EQ(vst_->GetSilencedBlocks(h), 0xFFFFFFFFu);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}

TEST_F(VstHost, EffectRunsInTheChannelsChainAtItsPriority) {
  // A layer DSP before it (higher priority) sets the level; one after it
  // sees the effect's result.
  auto set_quarter = [](HDSP, DWORD, void* buffer, DWORD length, void*) {
    std::fill_n(static_cast<float*>(buffer), length / sizeof(float), 0.25f);
  };
  static float seen_after = 0;
  auto record = [](HDSP, DWORD, void* buffer, DWORD, void*) { seen_after = static_cast<float*>(buffer)[0]; };
  ASSERT_NE(BASS_ChannelSetDSP(channel_, +set_quarter, nullptr, 50), 0u);
  ASSERT_NE(BASS_ChannelSetDSP(channel_, +record, nullptr, 48), 0u);
  const DWORD h = Load(FakePlugin("fake_gain_2x2"), channel_, 49);
  ASSERT_NE(h, 0u);
  ASSERT_TRUE(vst_->SetParam(h, 0, 1.0f));  // gain 2
  std::vector<float> block(128, 1.0f);
  Run(block);
  EXPECT_FLOAT_EQ(seen_after, 0.5f);
  EXPECT_FLOAT_EQ(block[0], 0.5f);
  EXPECT_TRUE(vst_->RemoveDSP(channel_, h));
}

TEST_F(VstHost, ThreeBandEqualiserShapesTheTone) {
  // DISTRHO's 3 Band EQ (dpf-plugins-vst) exports only the older entry point.
  const DWORD h = Load(kThreeBandEq);
  ASSERT_NE(h, 0u);
  // The level change of a one-second sine of `hz`, after its first 100 ms.
  auto GainDb = [this](double hz) {
    auto block = Sine(hz, 44100, 44100, 2, 0.25);
    const double before = LevelDb(block, 2, 0, 4410);
    Run(block);
    return LevelDb(block, 2, 0, 4410) - before;
  };
  BASS_VST_INFO info{};
  ASSERT_TRUE(vst_->GetInfo(h, &info));
  EXPECT_STREQ(info.vendorName, "DISTRHO");
  EXPECT_STREQ(info.effectName, "3 Band EQ");
  EXPECT_EQ(info.hasEditor, 1u);
  ASSERT_EQ(vst_->GetParamCount(h), 6);
  BASS_VST_PARAM_INFO low{}, master{};
  ASSERT_TRUE(vst_->GetParamInfo(h, 0, &low));
  ASSERT_TRUE(vst_->GetParamInfo(h, 3, &master));
  EXPECT_STREQ(low.name, "Low");
  EXPECT_STREQ(master.name, "Master");
  EXPECT_STREQ(master.unit, "dB");

  EXPECT_NEAR(GainDb(1000), 0.0, 0.05);  // flat at its defaults

  // The master level at its lowest reads -24 dB, and a tone comes out 24 dB down.
  ASSERT_TRUE(vst_->SetParam(h, 3, 0.0f));
  ASSERT_TRUE(vst_->GetParamInfo(h, 3, &master));
  EXPECT_EQ(std::stod(master.display), -24.0);
  EXPECT_NEAR(GainDb(1000), -24.0, 0.3);
  ASSERT_TRUE(vst_->SetParam(h, 3, 0.5f));

  // The low band at its highest lifts a bass tone by far more than a treble one.
  ASSERT_TRUE(vst_->SetParam(h, 0, 1.0f));
  ASSERT_TRUE(vst_->GetParamInfo(h, 0, &low));
  EXPECT_EQ(std::stod(low.display), 24.0);
  EXPECT_GT(GainDb(100), 20.0);
  EXPECT_LT(GainDb(10000), 3.0);
  EXPECT_TRUE(vst_->RemoveDSP(channel_, h));
}

TEST_F(VstHost, ParametersRoundTripWithTheirNamesUnitsAndTexts) {
  // LSP's stereo limiter (lsp-plugins-vst) exports the newer entry point.
  const DWORD h = Load(kLspLimiter);
  ASSERT_NE(h, 0u);
  BASS_VST_INFO info{};
  ASSERT_TRUE(vst_->GetInfo(h, &info));
  EXPECT_STREQ(info.vendorName, "LSP VST");
  EXPECT_STREQ(info.effectName, "Limiter Stereo");
  const int count = vst_->GetParamCount(h);
  EXPECT_EQ(count, 27);

  // Threshold, index 8: "th", in dB, -48 .. 0.
  BASS_VST_PARAM_INFO th{};
  ASSERT_TRUE(vst_->GetParamInfo(h, 8, &th));
  EXPECT_STREQ(th.name, "th");
  EXPECT_STREQ(th.unit, "dB");
  ASSERT_TRUE(vst_->SetParam(h, 8, 0.0f));
  ASSERT_TRUE(vst_->GetParamInfo(h, 8, &th));
  EXPECT_STREQ(th.display, "-48.00");

  // Values survive the trip through text with 15 significant digits, as the
  // program stores them.
  for (const float value : {0.3f, 0.123456789f, 1.0f, 0.0f}) {
    ASSERT_TRUE(vst_->SetParam(h, 8, value));
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", vst_->GetParam(h, 8));
    ASSERT_TRUE(vst_->SetParam(h, 8, static_cast<float>(std::strtod(text, nullptr))));
    EXPECT_EQ(vst_->GetParam(h, 8), value) << text;
  }
  // Values from the text form may lie outside 0..1: they are clamped.
  ASSERT_TRUE(vst_->SetParam(h, 8, -0.5f));
  EXPECT_EQ(vst_->GetParam(h, 8), 0.0f);
  ASSERT_TRUE(vst_->SetParam(h, 8, 1.5f));
  EXPECT_EQ(vst_->GetParam(h, 8), 1.0f);

  // Indexes outside the plug-in's parameters.
  BASS_VST_PARAM_INFO none{};
  for (const int index : {-1, count}) {
    EXPECT_FALSE(vst_->GetParamInfo(h, index, &none));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
    EXPECT_FALSE(vst_->SetParam(h, index, 0.5f));
    EXPECT_EQ(vst_->GetParam(h, index), -1.0f);
  }
  EXPECT_FALSE(vst_->GetParamInfo(h, 0, nullptr));
  EXPECT_TRUE(vst_->RemoveDSP(channel_, h));
}

TEST_F(VstHost, RemovingUnloadsAndLeavesTheHandleStale) {
  const std::string path = FakePlugin("fake_gain_2x2");
  const DWORD h = Load(path);
  ASSERT_NE(h, 0u);
  ASSERT_TRUE(vst_->SetParam(h, 0, 1.0f));
  EXPECT_TRUE(IsLoaded(path));

  const HSTREAM other = MakeChannel(2);
  EXPECT_FALSE(vst_->RemoveDSP(other, h));  // not on that channel: stays
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
  EXPECT_TRUE(IsLoaded(path));
  BASS_StreamFree(other);

  EXPECT_TRUE(vst_->RemoveDSP(channel_, h));
  EXPECT_FALSE(IsLoaded(path));
  std::vector<float> block(64, 0.25f);
  Run(block);
  EXPECT_EQ(block[0], 0.25f);  // no longer in the chain

  BASS_VST_INFO info{};
  BASS_VST_PARAM_INFO param{};
  EXPECT_FALSE(vst_->RemoveDSP(channel_, h));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
  EXPECT_FALSE(vst_->GetInfo(h, &info));
  EXPECT_EQ(vst_->GetParamCount(h), 0);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
  EXPECT_EQ(vst_->GetParam(h, 0), -1.0f);
  EXPECT_FALSE(vst_->SetParam(h, 0, 0.5f));
  EXPECT_FALSE(vst_->GetParamInfo(h, 0, &param));
  EXPECT_FALSE(vst_->Resume(h));
  EXPECT_FALSE(vst_->EmbedEditor(h, 0));
  EXPECT_FALSE(vst_->GetInfo(0, &info));

  // Freeing the channel first takes the DSP with it; removing the effect
  // afterwards still unloads it.
  const HSTREAM doomed = MakeChannel(2);
  const DWORD on_doomed = Load(path, doomed);
  ASSERT_NE(on_doomed, 0u);
  BASS_StreamFree(doomed);
  EXPECT_TRUE(vst_->RemoveDSP(doomed, on_doomed));
  EXPECT_FALSE(IsLoaded(path));
}

TEST_F(VstHost, UnloadingTheLibraryTakesItsEffectsOffTheirChannels) {
  const std::string path = FakePlugin("fake_gain_2x2");
  {
    VstHostLibrary own;  // the fixture's binding stays, so load the effect through a second one
    ASSERT_TRUE(own.Complete());
    const DWORD h = own.SetDSP(channel_, Wide(path).c_str(), BASS_VST_UNICODE, 49);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(own.SetParam(h, 0, 1.0f));
    vst_.reset();  // now `own` holds the last reference
  }
  EXPECT_FALSE(IsLoaded(VstHostLibraryPath()));
  EXPECT_FALSE(IsLoaded(path));
  std::vector<float> block(64, 0.25f);
  Run(block);
  EXPECT_EQ(block[0], 0.25f);
}

TEST_F(VstHost, EditorWithoutADisplayIsRefused) {
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display != nullptr ? display : "";
  setenv("DISPLAY", ":65000", 1);  // no server there
  const DWORD h = Load(kThreeBandEq);
  ASSERT_NE(h, 0u);
  BASS_VST_INFO info{};
  ASSERT_TRUE(vst_->GetInfo(h, &info));
  EXPECT_EQ(info.hasEditor, 1u);
  EXPECT_EQ(info.editorWidth, 0u);  // it cannot be measured without a display
  EXPECT_FALSE(vst_->EmbedEditor(h, 0x200001));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_NOTAVAIL);
  EXPECT_TRUE(vst_->RemoveDSP(channel_, h));
  if (display != nullptr) {
    setenv("DISPLAY", saved.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

TEST_F(VstHost, NoEditorMeansFalse) {
  for (const std::string& path : {FakePlugin("fake_gain_2x2"), std::string("/usr/lib/vst/MaBitcrush-vst.so")}) {
    SCOPED_TRACE(path);
    const DWORD h = Load(path);
    ASSERT_NE(h, 0u);
    BASS_VST_INFO info{};
    ASSERT_TRUE(vst_->GetInfo(h, &info));
    EXPECT_EQ(info.hasEditor, 0u);
    EXPECT_FALSE(vst_->EmbedEditor(h, 0x1234));
    EXPECT_FALSE(vst_->EmbedEditor(h, 0));
    EXPECT_TRUE(vst_->RemoveDSP(channel_, h));
  }
}

TEST_F(VstHost, ControlCallsAndResumeWhileAnotherThreadReads) {
  // The program changes parameters, reads texts and removes effects on the
  // main thread while the capture thread pulls audio through the chain.
  const std::string fake = FakePlugin("fake_gain_2x2");
  const DWORD limiter = Load(kLspLimiter);
  const DWORD gain = Load(fake);
  ASSERT_NE(limiter, 0u);
  ASSERT_NE(gain, 0u);
  ASSERT_TRUE(vst_->SetParam(gain, 2, 1.0f));  // slow: Resume comes while a block runs
  std::atomic<bool> stop{false};
  std::atomic<int> blocks{0};
  std::atomic<bool> finite{true};
  std::thread reader([&] {
    auto block = Sine(1000, 44100, 512, 2, 0.5);
    while (!stop) {
      Run(block);
      finite = finite && std::all_of(block.begin(), block.end(), [](float v) { return std::isfinite(v); });
      ++blocks;
    }
  });
  for (int round = 0; round < 200; ++round) {
    BASS_VST_PARAM_INFO param{};
    const int index = round % 27;
    vst_->SetParam(limiter, index, vst_->GetParam(limiter, index));
    vst_->GetParamInfo(limiter, index, &param);
    vst_->SetParam(gain, 0, 0.5f);
    if (round % 20 == 0) {
      ASSERT_TRUE(vst_->Resume(gain));
    }
  }
  while (blocks < 50) std::this_thread::yield();
  EXPECT_EQ(ObservationsOf(fake)->blocks_while_off, 0);  // Resume kept the audio out while the plug-in was off
  EXPECT_TRUE(vst_->RemoveDSP(channel_, limiter));
  EXPECT_TRUE(vst_->RemoveDSP(channel_, gain));
  const int after_removal = blocks;
  while (blocks < after_removal + 10) std::this_thread::yield();
  stop = true;
  reader.join();
  EXPECT_TRUE(finite);
  EXPECT_FALSE(IsLoaded(fake));
}

}  // namespace
}  // namespace brenvoy::test
