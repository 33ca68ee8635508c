// The DSP chain's elements and integrated effects: the numbers of Params, the
// element copy, the available list, equaliser presets, the equaliser's bands
// and the compressor's parameters on a real main mixer, the chain's order on
// that mixer, and a VST element's parameters (with a test double of the host
// library) through the settings file.
#include "core/dsp/qvx_dspmanager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/audio/bass_fx.h"
#include "tests/core/dsp/dsp_test_support.h"
#include "tests/support/scoped_locale.h"

namespace brenvoy::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// ---- Numbers of Params ---------------------------------------------------------------------

TEST(DSPParamNumbers, WrittenWithAPointAndUpTo15DigitsWhateverTheLocale) {
  // Lives to the end of the test, so a formatter that followed the locale would write 0,5 and
  // fail.
  CommaLocale comma;
  struct Case {
    double value;
    const char* text;
  };
  // The cases mark where the notation changes: 0.0001 stays plain but 0.00001 becomes 1E-5, and
  // fifteen whole digits stay plain but 1e15, with sixteen, becomes 1E15. The float 0.3 widened to
  // double is 0.30000001192092895..., which fifteen digits round to 0.300000011920929.
  const Case cases[] = {
      {0.5, "0.5"},
      {double(0.3f), "0.300000011920929"},
      {-0.25, "-0.25"},
      {0, "0"},
      {1, "1"},
      {0.0001, "0.0001"},
      {0.00001, "1E-5"},
      {1.5e-7, "1.5E-7"},
      {123456789012345.0, "123456789012345"},
      {1e15, "1E15"},
      {1e20, "1E20"},
      {std::numeric_limits<double>::quiet_NaN(), "NAN"},
      {std::numeric_limits<double>::infinity(), "INF"},
  };
  for (const auto& c : cases) EXPECT_EQ(InvariantFloatText(c.value), c.text) << c.value;

  // Every 32-bit float comes back as the same float.
  std::mt19937 random(7);
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  std::uniform_real_distribution<float> values(-2.0f, 2.0f);
  for (int i = 0; i < 2000; ++i) {
    // Every third value is scaled down to at most 2e-6, where the text takes the exponent form;
    // the others mostly use the plain one.
    const float value = i % 3 == 0 ? values(random) * 1e-6f : values(random);
    // Nine significant digits are enough to tell any two 32-bit floats apart, so fifteen survive
    // the way through double and back.
    const float back = static_cast<float>(ParseInvariantFloat(InvariantFloatText(value)));
    ASSERT_EQ(back, value) << InvariantFloatText(value);
  }
}

TEST(DSPParamNumbers, TextsThatAreNoNumberReadAsZero) {
  CommaLocale comma;
  struct Case {
    const char* text;
    double value;
  };
  // Blanks around the number are allowed, but the rest must be a number as a whole: "1.5abc" gives
  // 0, not 1.5. A value too large for a double gives 0 as well, and the NAN that
  // InvariantFloatText writes does not come back as one.
  const Case cases[] = {
      {"1.5", 1.5},    {" 2.25 ", 2.25}, {"-1e-3", -0.001}, {"1E-5", 1e-5}, {"+3", 3},    {".5", 0.5},
      {"1,5", 0},      {"0,75", 0},      {"abc", 0},       {"1.5abc", 0},  {"", 0},      {"  ", 0},
      {"inf", 0},      {"NAN", 0},       {"1.5.2", 0},     {"1 5", 0},     {"--1", 0},   {"1e999", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInvariantFloat(c.text), c.value) << "'" << c.text << "'";

  struct IntCase {
    const char* text;
    std::int32_t value;
  };
  // A fraction makes the text no integer, even "3.0", and 99999999999 does not fit 32 bits: it
  // gives 0 rather than the nearest limit.
  const IntCase ints[] = {{"3", 3},   {"-12", -12}, {" 7 ", 7}, {"+4", 4}, {"3.0", 0},
                          {"3,0", 0}, {"x", 0},     {"", 0},    {"99999999999", 0}};
  for (const auto& c : ints) EXPECT_EQ(ParseInvariantInt(c.text), c.value) << "'" << c.text << "'";
}

// ---- Elements and lists ----------------------------------------------------------------------------

TEST(DSPItem, AssignCopiesTheKindPathNamesAndHandleButNotParamsStateOrPreset) {
  TDSPItemsC list;
  // This reference is still used after the second Add, so the list has to keep its elements in
  // place as it grows.
  TDSPItemC& source = list.Add();
  source.T = dspPlugin;
  source.Params = {"0.5"};
  source.DispName = "(VST) Vendor Effect [e.so]";
  source.PluginPath = "/usr/lib/vst/e.so";
  source.PluginType = ptVST;
  source.State = psActive;
  source.IntDSPKind = dspCompressor;
  source.PresetName = "Loud";
  source.H = 42;

  TDSPItemC& target = list.Add();
  // The target gets values unlike the source's in the three fields Assign must leave alone, so a
  // copy of any of them would show.
  target.Params = {"1", "2"};
  target.State = psOff;
  target.PresetName = "Mine";
  target.Assign(source);
  EXPECT_EQ(target.T, dspPlugin);
  EXPECT_EQ(target.DispName, source.DispName);
  EXPECT_EQ(target.PluginPath, source.PluginPath);
  EXPECT_EQ(target.PluginType, ptVST);
  EXPECT_EQ(target.IntDSPKind, dspCompressor);
  // The handle comes along while the state does not: the copy names the same plug-in but does not
  // count as active until someone starts it.
  EXPECT_EQ(target.H, 42u);
  EXPECT_THAT(target.Params, ElementsAre("1", "2"));
  EXPECT_EQ(target.State, psOff);
  EXPECT_EQ(target.PresetName, "Mine");
}

TEST(DSPItem, IntegratedClassesByKind) {
  TDSPItemsC list;
  TDSPItemC& item = list.Add();
  const TIntegratedDSPClass eq = GetIntegratedDSPClass(dspEqualizer);
  const TIntegratedDSPClass compressor = GetIntegratedDSPClass(dspCompressor);
  ASSERT_NE(eq, nullptr);
  ASSERT_NE(compressor, nullptr);
  // Channels 5 and 6 need not exist. Construction only notes the element and the channel; HFX is
  // still 0 below, since no effect is set before SetDSP.
  const auto a = eq(item, 5);
  const auto b = compressor(item, 6);
  EXPECT_NE(dynamic_cast<TIntegratedDSPEq*>(a.get()), nullptr);
  EXPECT_NE(dynamic_cast<TIntegratedDSPCompressor*>(b.get()), nullptr);
  EXPECT_EQ(a->FD, &item);
  EXPECT_EQ(a->Chan, 5u);
  EXPECT_EQ(a->HFX, 0u);
  // Null is the answer for an unknown kind, and StartElement tests for it before calling the
  // result.
  for (const std::int32_t kind : {2, -1, 100}) EXPECT_EQ(GetIntegratedDSPClass(kind), nullptr) << kind;
}

using AvailableList = PluginHostFixture;

TEST_F(AvailableList, IntegratedEffectsFirstThenTheAllowedPlugins) {
  UseFakeVSTHost();
  // The content is no real plug-in. The name expected further down comes from the host library's
  // test double.
  WriteFile(dir_ / "vst" / "a_effect.so", "x");

  // Both families off: the two integrated effects only.
  auto list = CreateAvailableDSPList();
  ASSERT_EQ(list->Count(), 2u);
  EXPECT_EQ(list->Items(0).DispName, "Equalizer");
  EXPECT_EQ(list->Items(0).T, dspIntegrated);
  EXPECT_EQ(list->Items(0).IntDSPKind, dspEqualizer);
  EXPECT_EQ(list->Items(1).DispName, "Compressor");
  EXPECT_EQ(list->Items(1).T, dspIntegrated);
  EXPECT_EQ(list->Items(1).IntDSPKind, dspCompressor);
  EXPECT_EQ(list->Items(1).State, psOff);

  settings_.AllowVstPlugins(true);
  list = CreateAvailableDSPList();
  ASSERT_EQ(list->Count(), 3u);
  const TDSPItemC& vst = list->Items(2);
  EXPECT_EQ(vst.T, dspPlugin);
  EXPECT_EQ(vst.PluginType, ptVST);
  EXPECT_EQ(vst.DispName, "(VST) Fake a_effect [a_effect.so]");
  EXPECT_EQ(vst.PluginPath, VSTFolder() + "/a_effect.so");
  // A VST effect gets its handle only when it is put on a channel, unlike a DSP plug-in, which
  // already has one from the folder scan.
  EXPECT_EQ(vst.H, 0u);
  EXPECT_THAT(boxes_, IsEmpty());
}

// ---- Equaliser presets ----------------------------------------------------------------------------------

std::string HexOfGains(const std::vector<std::int32_t>& gains) {
  std::string hex;
  char byte[3];
  for (const std::int32_t gain : gains) {
    // As an unsigned word a negative gain shifts without sign bits. The low byte is written first:
    // 3 becomes 03000000, and -5, which is FFFFFFFB, becomes FBFFFFFF.
    const auto word = static_cast<std::uint32_t>(gain);
    for (int shift = 0; shift < 32; shift += 8) {
      std::snprintf(byte, sizeof byte, "%02X", (word >> shift) & 0xFF);
      hex += byte;
    }
  }
  return hex;
}

using EQPresets = PluginHostFixture;

TEST_F(EQPresets, GainsFromTheHexValueAndZeroWhereTheValueEnds) {
  const std::vector<std::int32_t> twelve = {3, -5, 0, 10, -10, 1, 2, 3, 4, 5, 6, -7};
  const std::vector<std::int32_t> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, -9};
  const std::string full = HexOfGains(twelve);
  // Twelve gains of four bytes, two digits each: 12 * 4 * 2 = 96.
  ASSERT_EQ(full.size(), 96u);
  std::string lower = full;
  // Without the cast a negative char would be outside what tolower accepts.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  struct Case {
    const char* name;
    std::string content;
    std::vector<std::int32_t> gains;
  };
  // Each gain takes eight digits, and missing bytes count as 0. "Short" has only FF, which fills
  // the low byte and gives 255, not -1. "Forty" holds 40 bytes, so ten gains and two zeros, and
  // "Longer" carries a thirteenth gain that is ignored.
  const Case cases[] = {
      {"Full", "[Equalizer]\nSettings=" + full + "\n", twelve},
      {"Forty", "[Equalizer]\r\nSettings=" + HexOfGains(ten) + "\r\n", {1, 2, 3, 4, 5, 6, 7, 8, 9, -9, 0, 0}},
      {"Lower", "[Equalizer]\nSettings=" + lower + "\n", twelve},
      {"Longer", "[Equalizer]\nSettings=" + full + "0A000000\n", twelve},
      // An odd last digit is no byte: the fifth byte is whole, the sixth not.
      {"Odd", "[Equalizer]\nSettings=0500000006F\n", {5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      // Read up to the first pair that is not hexadecimal.
      {"NotHex", "[Equalizer]\nSettings=0500000006ZZ000007000000\n", {5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"Short", "[Equalizer]\nSettings=FF\n", {255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"Empty", "[Equalizer]\nSettings=\n", std::vector<std::int32_t>(12, 0)},
      {"NoKey", "[Equalizer]\nOther=01000000\n", std::vector<std::int32_t>(12, 0)},
      {"Garbage", std::string("\x01\x02 not an ini at all \xFF"), std::vector<std::int32_t>(12, 0)},
  };
  for (const auto& c : cases) WriteFile(dir_ / "Presets" / "Equalizer" / (std::string(c.name) + ".eqp"), c.content);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old 99 must be gone afterwards: the list is replaced by exactly twelve gains, not added
    // to.
    std::vector<std::int32_t> gains = {99};
    // True even for a file without the key or with no ini text at all: the result tells that the
    // file was read, not that it held gains.
    EXPECT_TRUE(LoadEQPreset(c.name, gains));
    EXPECT_EQ(gains, c.gains);
  }
}

TEST_F(EQPresets, AMissingPresetGivesFalseAndNoGains) {
  // A folder that bears a preset's file name has to count as missing too.
  fs::create_directories(dir_ / "Presets" / "Equalizer" / "Folder.eqp");
  for (const char* name : {"Missing", "Folder", ""}) {
    std::vector<std::int32_t> gains = {1, 2, 3};
    EXPECT_FALSE(LoadEQPreset(name, gains)) << name;
    // The caller's gains are emptied on failure. LoadCompressorPreset differs here and leaves the
    // caller's values as they were.
    EXPECT_THAT(gains, IsEmpty());
  }
}

TEST_F(EQPresets, WrittenGainsReadBackAsTheyWereAndBeyondTwelveAreLeftOut) {
  const std::vector<std::int32_t> gains = {3, -5, 0, 10, -10, 1, 2, 3, 4, 5, 6, -7, 99};
  const std::string value = EQPresetValue(gains);
  EXPECT_EQ(value, HexOfGains({3, -5, 0, 10, -10, 1, 2, 3, 4, 5, 6, -7}));
  // The value has its full length even for a short list: eight digits for -1, then eleven missing
  // gains as 11 * 8 = 88 zeros.
  EXPECT_EQ(EQPresetValue({-1}), "FFFFFFFF" + std::string(88, '0'));
  // WritePresetFile does not create folders, as the throw at the end of this test shows, so the
  // folder has to exist first.
  fs::create_directories(GetEQPresetsFolder());
  WritePresetFile(GetEQPresetsFolder() + "Mine.eqp", "Equalizer", value);
  std::vector<std::int32_t> read;
  ASSERT_TRUE(LoadEQPreset("Mine", read));
  EXPECT_EQ(read, std::vector<std::int32_t>(gains.begin(), gains.begin() + 12));
  // A folder that cannot take the file: the reason, not a silent loss.
  EXPECT_THROW(WritePresetFile((dir_ / "no" / "such" / "x.eqp").string(), "Equalizer", value), std::runtime_error);
}

using CompressorPresets = PluginHostFixture;

std::string ReadText(const fs::path& path) {
  // Binary mode and the stream buffer iterator keep each byte, line ends and blanks included, so
  // the file can be compared exactly.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(CompressorPresets, FiveDoublesAsEightyDigitsReadBackAndShortOrBrokenValuesGiveZeros) {
  // The third value is the 32-bit float 2.3 widened to double; it has to come back with all its
  // digits.
  const TCompressorValues values = {4, -16, 2.299999952316284, 10, 200};
  const std::string value = CompressorPresetValue(values);
  // Five doubles of eight bytes, two digits each: 5 * 8 * 2 = 80.
  ASSERT_EQ(value.size(), 80u);
  // 4.0 is 0x4010000000000000, written low byte first.
  EXPECT_EQ(value.substr(0, 16), "0000000000001040");
  const fs::path folder = GetCompressorPresetsFolder();
  fs::create_directories(folder);
  WritePresetFile((folder / "Mine.cmp").string(), "Compressor", value);
  EXPECT_EQ(ReadText(folder / "Mine.cmp"), "[Compressor]\r\nSettings=" + value + "\r\n");

  struct Case {
    const char* name;
    std::string content;
    TCompressorValues expected;
  };
  // "Sixteen" is cut after 32 digits, which is 16 bytes or two whole doubles, so the last three
  // are 0. In "Broken" reading stops at the first pair, so the good digits behind it are not used.
  const Case cases[] = {
      {"Mine", ReadText(folder / "Mine.cmp"), values},
      {"Sixteen", "[Compressor]\nSettings=" + value.substr(0, 32) + "\n", {4, -16, 0, 0, 0}},
      {"Broken", "[Compressor]\nSettings=ZZ" + value + "\n", {0, 0, 0, 0, 0}},
      {"NoSection", "Settings=" + value + "\n", {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // "Mine" stays as WritePresetFile wrote it, so one case reads the program's own output and not
    // a text made by the test.
    if (std::string(c.name) != "Mine") WriteFile(folder / (std::string(c.name) + ".cmp"), c.content);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sevens appear in none of the expected results, so each 0 found below was written by the
    // loader.
    TCompressorValues read = {7, 7, 7, 7, 7};
    ASSERT_TRUE(LoadCompressorPreset(c.name, read));
    EXPECT_EQ(read, c.expected);
  }
  TCompressorValues untouched = {7, 7, 7, 7, 7};
  EXPECT_FALSE(LoadCompressorPreset("Missing", untouched));
  EXPECT_EQ(untouched, (TCompressorValues{7, 7, 7, 7, 7}));
}

// ---- Integrated effects on the main mixer --------------------------------------------------------------------

class IntegratedEffects : public PluginHostFixture {
 protected:
  // Only fills the element in. StartElement reads the kind and the lines, so both must be set
  // before it, and the caller starts the effect itself. Tests keep the returned reference while
  // they add more elements.
  TDSPItemC& AddElement(TIntDSPKind kind, std::vector<std::string> params) {
    TDSPItemC& item = chain_.Add();
    item.T = dspIntegrated;
    item.IntDSPKind = kind;
    item.Params = std::move(params);
    return item;
  }
  BASS_BFX_PEAKEQ Band(const TDSPItemC& item, int band) {
    BASS_BFX_PEAKEQ record;
    // The band number goes in with the record: BASS_FX reads it to know which band to fill in.
    record.lBand = band;
    // No test uses a gain of -99, so a record that was not filled in cannot pass for a real band.
    record.fGain = -99;
    EXPECT_TRUE(BASS_FXGetParameters(item.IntDsp->HFX, &record)) << band;
    return record;
  }

  MainMixerRig rig_;
  TDSPItemsC chain_;  // after the rig: the elements go before their mixer
};

std::vector<std::string> Gains(std::vector<int> gains) {
  std::vector<std::string> lines;
  for (int g : gains) lines.push_back(std::to_string(g));
  return lines;
}

TEST_F(IntegratedEffects, EqualiserBandsAtTheSettingsCentresGetTheirGainsOnlyFromAFittingList) {
  const double flat = LevelDb(rig_.Play(1000, 0.1, 0.6));

  // Ten lines for ten bands: each band at its default centre with its gain.
  TDSPItemC& eq = AddElement(dspEqualizer, Gains({1, 2, 3, 4, 5, 9, -1, -2, -3, -4}));
  StartElement(eq, rig_.Mixer());
  ASSERT_NE(eq.IntDsp, nullptr);
  ASSERT_NE(eq.IntDsp->HFX, 0u);
  // The expected centres are written out here instead of being taken from the settings, so a
  // change of the defaults is noticed.
  const int centres[] = {31, 62, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
  for (int i = 0; i < 10; ++i) {
    const BASS_BFX_PEAKEQ band = Band(eq, i);
    EXPECT_EQ(band.fCenter, float(centres[i])) << i;
    // A band's width is given in octaves; fQ stays 0 because BASS_FX uses the bandwidth when both
    // could apply.
    EXPECT_EQ(band.fBandwidth, 2.5f) << i;
    EXPECT_EQ(band.fQ, 0.0f) << i;
    EXPECT_EQ(band.fGain, float(std::stoi(eq.Params[std::size_t(i)]))) << i;
  }
  // The 1 kHz tone now comes out louder (the neighbours' gains overlap).
  EXPECT_GT(LevelDb(rig_.Play(1000, 0.1, 0.6)) - flat, 6.0);

  // A list that does not fit changes nothing: the gains stay.
  eq.Params = Gains({0, 0, 0, 0, 0, 0, 0, 0, 0});
  eq.IntDsp->UpdateDSP();
  EXPECT_EQ(Band(eq, 5).fGain, 9.0f);
  // Words and commas read as 0 dB.
  eq.Params = {"1", "2", "3", "4", "5", "loud", "1,5", "-2", "-3", "-4"};
  eq.IntDsp->UpdateDSP();
  EXPECT_EQ(Band(eq, 5).fGain, 0.0f);
  EXPECT_EQ(Band(eq, 6).fGain, 0.0f);
  EXPECT_EQ(Band(eq, 7).fGain, -2.0f);

  StopElement(eq, rig_.Mixer());
  EXPECT_NEAR(LevelDb(rig_.Play(1000, 0.1, 0.6)), flat, 0.1);
}

TEST_F(IntegratedEffects, AnEqualiserStartedWithNineLinesForTenBandsStaysFlat) {
  const double flat = LevelDb(rig_.Play(1000, 0.1, 0.6));
  // With 12 dB in each line, even a partly applied list would show at once in the bands and in the
  // tone.
  TDSPItemC& eq = AddElement(dspEqualizer, Gains({12, 12, 12, 12, 12, 12, 12, 12, 12}));
  StartElement(eq, rig_.Mixer());
  // The effect is created although its list does not fit; only the gains are left out.
  ASSERT_NE(eq.IntDsp->HFX, 0u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Band(eq, i).fGain, 0.0f) << i;
  EXPECT_NEAR(LevelDb(rig_.Play(1000, 0.1, 0.6)), flat, 0.2);
}

TEST_F(IntegratedEffects, ARunningEqualiserKeepsToItsBandsWhenTheBandCountGrows) {
  // The count is read when the effect starts, so this has to be set before StartElement.
  settings_.BandsNum(3);
  TDSPItemC& eq = AddElement(dspEqualizer, Gains({1, 2, 3}));
  StartElement(eq, rig_.Mixer());
  ASSERT_NE(eq.IntDsp, nullptr);
  ASSERT_NE(eq.IntDsp->HFX, 0u);

  // The band layout dialog raised the count while the effect runs; the
  // window then writes a gain for every band of the new layout.
  settings_.BandsNum(6);
  // Six lines fit the new count, so the list is taken, but only the first three reach a band: 4, 5
  // and 6.
  eq.Params = Gains({4, 5, 6, 7, 8, 9});
  eq.IntDsp->UpdateDSP();
  EXPECT_EQ(Band(eq, 0).fGain, 4.0f);
  EXPECT_EQ(Band(eq, 2).fGain, 6.0f);
  // Bands the effect was not set up with stay unset: no band made of a
  // record the effect never gave.
  for (int band = 3; band < 6; ++band) {
    // Read directly and not through Band, which expects the call to succeed.
    BASS_BFX_PEAKEQ record{};
    record.lBand = band;
    EXPECT_FALSE(BASS_FXGetParameters(eq.IntDsp->HFX, &record)) << band;
  }

  // Started again, it takes the new layout.
  StopElement(eq, rig_.Mixer());
  // The element still holds the six lines, and they now match the six bands set up at this start,
  // so the last band gets its 9 dB.
  StartElement(eq, rig_.Mixer());
  EXPECT_EQ(Band(eq, 5).fGain, 9.0f);
  StopElement(eq, rig_.Mixer());
}

TEST_F(IntegratedEffects, BandCountsAboveTheCentresOrTwelveAreClamped) {
  struct Case {
    std::int32_t bandsNum;
    std::vector<int> centres;  // empty: the 12 defaults
    std::int32_t bands;
  };
  // The result is the smallest of BandsNum, the number of centres and 12, but not below 0: 10 with
  // three centres gives 3, 14 with fourteen gives 12, and -3 gives 0.
  const Case cases[] = {
      {10, {}, 10}, {12, {}, 12}, {13, {}, 12},  {-3, {}, 0},
      {0, {}, 0},   {10, {100, 1000, 5000}, 3}, {14, {31, 62, 125, 250, 500, 1000, 2000, 4000, 8000, 16000, 17000, 18000, 19000, 20000}, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "BandsNum " << c.bandsNum << ", centres " << c.centres.size());
    settings_.BandsNum(c.bandsNum);
    if (!c.centres.empty()) {
      settings_.EQBands().Clear();
      for (int centre : c.centres) settings_.EQBands().Add().CenterFreq(centre);
    }
    EXPECT_EQ(EQBandCount(&settings_), c.bands);

    // A negative count would turn into a huge size, so it is raised to 0 first. The list follows
    // the setting and not the clamped count, so the two can differ.
    std::vector<int> gains(std::size_t(std::max(c.bandsNum, 0)), 4);
    TDSPItemC& eq = AddElement(dspEqualizer, Gains(gains));
    EXPECT_NO_THROW(StartElement(eq, rig_.Mixer()));
    ASSERT_NE(eq.IntDsp->HFX, 0u);
    // The first list applies only where nothing was clamped. For BandsNum 13 it has 13 lines
    // against 12 bands, so the bands stay at 0.
    for (int i = 0; i < c.bands; ++i) EXPECT_EQ(Band(eq, i).fGain, c.bands == c.bandsNum ? 4.0f : 0.0f) << i;
    // A list of the clamped count applies.
    eq.Params = Gains(std::vector<int>(std::size_t(c.bands), -3));
    EXPECT_NO_THROW(eq.IntDsp->UpdateDSP());
    for (int i = 0; i < c.bands; ++i) EXPECT_EQ(Band(eq, i).fGain, -3.0f) << i;
    // Stopped before the chain is cleared, so the next case starts on a mixer without this effect.
    StopElement(eq, rig_.Mixer());
    chain_.Clear();
    settings_.EQBands().Clear();
    // The cases without centres of their own rely on the twelve defaults, so they are put back
    // after each round.
    for (int centre : TSystemIniBase::kDefaultBandCentres) settings_.EQBands().Add().CenterFreq(centre);
  }
  // Without plug-in settings: no bands at all.
  EXPECT_EQ(EQBandCount(nullptr), 0);
}

// Compares the five values that Params carries and leaves the channel field out. Exact comparison
// is right here because the effect hands back the floats it was given.
bool SameCompressor(const BASS_BFX_COMPRESSOR2& a, const BASS_BFX_COMPRESSOR2& b) {
  return a.fGain == b.fGain && a.fThreshold == b.fThreshold && a.fRatio == b.fRatio && a.fAttack == b.fAttack &&
         a.fRelease == b.fRelease;
}

TEST_F(IntegratedEffects, CompressorTakesExactlyFiveNumbersWithAPoint) {
  // Started without lines to learn the effect's own values; the cases that do not apply are
  // compared with these rather than with numbers written here.
  TDSPItemC& fresh = AddElement(dspCompressor, {});
  StartElement(fresh, rig_.Mixer());
  ASSERT_NE(fresh.IntDsp->HFX, 0u);
  BASS_BFX_COMPRESSOR2 defaults;
  ASSERT_TRUE(BASS_FXGetParameters(fresh.IntDsp->HFX, &defaults));
  StopElement(fresh, rig_.Mixer());

  struct Case {
    std::vector<std::string> params;
    bool applies;
    BASS_BFX_COMPRESSOR2 expected;
  };
  // The lines stand in the order gain, threshold, ratio, attack, release. In the third case only
  // the gain turns into 0, and the other four still apply. The last number of each record is the
  // channel mask, where -1 means all channels.
  const Case cases[] = {
      {{"4", "-16", "5", "10", "200"}, true, {4, -16, 5, 10, 200, -1}},
      {{"2.5", "-20.5", "3.25", "1.5", "300"}, true, {2.5f, -20.5f, 3.25f, 1.5f, 300, -1}},
      {{"2,5", "-20", "4", "12", "250"}, true, {0, -20, 4, 12, 250, -1}},  // a comma reads as 0
      {{"4", "-16", "5", "10"}, false, {}},                                 // four lines
      {{"4", "-16", "5", "10", "200", "1"}, false, {}},                      // six
      {{}, false, {}},
  };
  CommaLocale comma;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.params));
    TDSPItemC& compressor = AddElement(dspCompressor, c.params);
    StartElement(compressor, rig_.Mixer());
    ASSERT_NE(compressor.IntDsp->HFX, 0u);
    BASS_BFX_COMPRESSOR2 now;
    ASSERT_TRUE(BASS_FXGetParameters(compressor.IntDsp->HFX, &now));
    EXPECT_TRUE(SameCompressor(now, c.applies ? c.expected : defaults))
        << now.fGain << " " << now.fThreshold << " " << now.fRatio << " " << now.fAttack << " " << now.fRelease;

    // A later list that does not fit keeps what the compressor has.
    compressor.Params = {"1", "2", "3", "4"};
    compressor.IntDsp->UpdateDSP();
    BASS_BFX_COMPRESSOR2 after;
    ASSERT_TRUE(BASS_FXGetParameters(compressor.IntDsp->HFX, &after));
    EXPECT_TRUE(SameCompressor(after, now));
    // Each case's compressor is taken off again, so only one is on the mixer at a time.
    StopElement(compressor, rig_.Mixer());
  }
}

// The chain runs before the outputs' DSP and the meter, in list order.
TEST_F(IntegratedEffects, ElementsRunBeforeTheOutputsAndTheMeterInListOrder) {
  const double flat = LevelDb(rig_.Play(1000, 0.25, 0.6));
  std::vector<std::string> boost(10, "0");
  // Index 5 is the band centred on the tone that is played.
  boost[5] = "12";  // 1 kHz
  // No make-up gain, a threshold of -30 dB and a ratio of 20, so nearly all of what lies above the
  // threshold is taken away.
  const std::vector<std::string> squeeze = {"0", "-30", "20", "1", "50"};

  // Equaliser, then compressor: the boosted tone is squeezed down again.
  TDSPItemC& eq = AddElement(dspEqualizer, boost);
  TDSPItemC& compressor = AddElement(dspCompressor, squeeze);
  // Started from first to last, as the start order decides which effect the tone passes first.
  for (std::size_t i = 0; i < chain_.Count(); ++i) StartElement(chain_.Items(i), rig_.Mixer());
  // Cleared so that the value read afterwards can only come from this run.
  LevelMeterValue = 0;
  const std::vector<float> eqFirst = rig_.Play(1000, 0.25, 1.0);
  const double eqFirstDb = LevelDb(eqFirst);
  // The meter saw the processed block, not the input (peak 0.25).
  const double meterPeak = double(LevelMeterValue.load() & 0xFFFF) / 32767.0;
  float lastPeak = 0;
  // The meter keeps the latest block only, so the peak is taken from the last 882 frames. The step
  // of 2 stays on the left channel.
  for (std::size_t i = eqFirst.size() - 882 * 2; i < eqFirst.size(); i += 2) lastPeak = std::max(lastPeak, std::fabs(eqFirst[i]));
  EXPECT_NEAR(meterPeak, lastPeak, 0.002);
  EXPECT_GT(std::fabs(meterPeak - 0.25), 0.02);

  // Compressor, then equaliser: squeezed, then boosted by 12 dB.
  for (std::size_t i = 0; i < chain_.Count(); ++i) StopElement(chain_.Items(i), rig_.Mixer());
  // An effect's place is settled when it starts, so the chain is stopped, reordered and started
  // again; moving a running element would not change the sound.
  chain_.Move(1, 0);
  for (std::size_t i = 0; i < chain_.Count(); ++i) StartElement(chain_.Items(i), rig_.Mixer());
  const double compressorFirstDb = LevelDb(rig_.Play(1000, 0.25, 1.0));

  EXPECT_LT(eqFirstDb, flat + 6);             // the boost did not come through whole
  // Roughly, the tone peaks at -12 dB. Boosted first it reaches 0 dB, 30 above the threshold, and
  // comes out near -28.5. Squeezed first it falls to about -29 and is then raised to about -17.
  // The gap of some 11 dB clears the 6 asked for.
  EXPECT_GT(compressorFirstDb - eqFirstDb, 6);  // the order decides
  (void)eq;
  (void)compressor;
}

// ---- VST parameters (host library test double) -----------------------------------------------------------------

class VSTParams : public PluginHostFixture {
 protected:
  void SetUp() override {
    PluginHostFixture::SetUp();
    UseFakeVSTHost();
    // The library is looked for in the folder set just before. If loading fails here, googletest
    // skips the test body.
    ASSERT_TRUE(LoadVSTLibrary());
  }
  TDSPItemC& RunningVST(std::vector<std::string> params) {
    TDSPItemC& item = chain_.Add();
    item.T = dspPlugin;
    item.PluginType = ptVST;
    // No file is written at this path; the test double does not need one.
    item.PluginPath = VSTFolder() + "/gain_effect.so";
    item.Params = std::move(params);
    // Starting also runs LoadVSTParams, so a list that fits the effect is already in force when
    // this returns.
    StartElement(item, 1);
    EXPECT_NE(item.H, 0u);
    return item;
  }
  std::vector<float> Values(DWORD h) {
    std::vector<float> values;
    // The count is asked of the host each time, so the result follows a change made through the
    // test double's controls.
    for (int i = 0; i < BASS_VST_GetParamCount(h); ++i) values.push_back(BASS_VST_GetParam(h, i));
    return values;
  }
  TDSPItemsC chain_;
};

TEST_F(VSTParams, SaveStoresARunningEffectsValuesOnlyAndKeepsWhatIsStoredOtherwise) {
  // These differ from the running values, so it is plain afterwards whether the list was replaced
  // or kept.
  const std::vector<std::string> stored = {"0.7", "0.8", "0.9"};
  struct Case {
    const char* name;
    void (*change)(TDSPItemC&);
    bool saves;
  };
  const Case cases[] = {
      {"running", [](TDSPItemC&) {}, true},
      {"switched off", [](TDSPItemC& i) { i.State = psOff; }, false},
      {"a DSP plug-in", [](TDSPItemC& i) { i.PluginType = ptDSP; }, false},
      {"no handle", [](TDSPItemC& i) { i.H = 0; }, false},
      // Stopped when VST support was switched off: the handle is kept, the host
      // no longer knows it.
      {"stopped, handle kept", [](TDSPItemC& i) { BASS_VST_ChannelRemoveDSP(1, i.H); }, false},
      {"host library let go of", [](TDSPItemC&) { UnloadVSTLibrary(); }, false},
  };
  CommaLocale comma;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Loaded anew in each round because a case may let go of the library; it must also succeed
    // when the library is still there.
    ASSERT_TRUE(LoadVSTLibrary());
    TDSPItemC& item = RunningVST({"0.1", "0.2", "0.3"});
    // Changed in the effect and not in Params, so only a save from the running effect can bring
    // 0.625 into the list.
    BASS_VST_SetParam(item.H, 1, 0.625f);
    item.Params = stored;
    c.change(item);
    item.SaveVSTParams();
    if (c.saves) {
      // The host keeps 32-bit floats, so 0.1 comes back as 0.100000001490116, while 0.625 is exact
      // in binary and stays short. The point is kept under the comma locale.
      EXPECT_THAT(item.Params, ElementsAre("0.100000001490116", "0.625", "0.300000011920929"));
    } else {
      EXPECT_EQ(item.Params, stored);
    }
  }
}

TEST_F(VSTParams, LoadAppliesAListOfTheEffectsCountOnlyAndUnparsableValuesAsZero) {
  struct Case {
    std::vector<std::string> params;
    std::vector<float> values;
  };
  // The test double's effect starts with 0.1, 0.2 and 0.3, so those three values mean that the
  // list was not applied. Where the count fits, a line that cannot be read sets 0 and does not
  // leave the old value.
  const Case cases[] = {
      {{"0.75", "0.5", "1E-5"}, {0.75f, 0.5f, 1e-5f}},
      {{"0,75", "half", " 0.25 "}, {0.0f, 0.0f, 0.25f}},
      {{"0.75", "0.5"}, {0.1f, 0.2f, 0.3f}},                // two for three: nothing
      {{"0.75", "0.5", "0.25", "1"}, {0.1f, 0.2f, 0.3f}},  // four
      {{}, {0.1f, 0.2f, 0.3f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.params));
    TDSPItemC& item = RunningVST(c.params);  // started: LoadVSTParams ran
    EXPECT_THAT(Values(item.H), ElementsAreArray(c.values));
  }
  // Not active: nothing applied.
  TDSPItemC& off = RunningVST({});
  // Three lines fit the effect, so the state alone keeps them from being applied.
  off.Params = {"0.9", "0.9", "0.9"};
  off.State = psOff;
  off.LoadVSTParams();
  EXPECT_THAT(Values(off.H), ElementsAre(0.1f, 0.2f, 0.3f));
}

// A host library without the count of silenced blocks (the entry point is
// optional): no report, no failure.
TEST_F(VSTParams, AHostWithoutTheSilenceCountReportsNothing) {
  TDSPItemC& item = RunningVST({});
  // All bits set is the answer when the entry point is absent; ReportSilencedVSTOutput must not
  // take it for a number of blocks.
  EXPECT_EQ(BASS_VST_GetSilencedBlocks(item.H), 0xFFFFFFFFu);
  item.ReportSilencedVSTOutput();
  EXPECT_THAT(log_, IsEmpty());
}

TEST_F(VSTParams, ValuesSurviveTheSettingsFileAndAnotherCountDiscardsThem) {
  // Save and Read both work in this folder. The variable is global, so the test clears it at the
  // end.
  DataFolder = (dir_ / "data").string() + "/";
  fs::create_directories(DataFolder);
  {
    // These settings end with the block, so what is read back later can only have come from the
    // file.
    TPelmorIni ini;
    TDSPItemC& item = ini.DSPList().Add();
    item.T = dspPlugin;
    item.PluginType = ptVST;
    item.PluginPath = VSTFolder() + "/gain_effect.so";
    // The new element has no lines, so the effect keeps its own values, and the second one stays
    // at 0.2 to the end.
    StartElement(item, 1);
    ASSERT_EQ(item.State, psActive);
    BASS_VST_SetParam(item.H, 0, 0.123456789f);
    BASS_VST_SetParam(item.H, 2, 1e-7f);
    // The settings file stores the element's lines, so the running values have to be fetched into
    // them before the file is written.
    item.SaveVSTParams();
    // Covers the writing only; reading happens after the block, under the usual locale again, as
    // if the file had moved between machines.
    CommaLocale comma;
    ini.Save();
  }
  TPelmorIni back;
  back.Read();
  ASSERT_EQ(back.DSPList().Count(), 1u);
  TDSPItemC& item = back.DSPList().Items(0);
  // The state comes back from the file as active, but nothing runs yet: the handle and the values
  // arrive with the start below.
  EXPECT_EQ(item.State, psActive);
  StartElement(item, 1);
  EXPECT_THAT(Values(item.H), ElementsAre(0.123456789f, 0.2f, 1e-7f));

  // Another version of the effect with another count: nothing applied, and
  // the next save replaces the stored list.
  auto setCount = LibraryFunction<void (*)(DWORD, int)>(FakeVSTHostLibrary(), "FakeVSTHost_SetParamCount");
  ASSERT_NE(setCount, nullptr);
  setCount(item.H, 4);
  // The element still has three lines and the effect now reports four parameters, so the 0.5 the
  // test double gives each of them stays.
  item.LoadVSTParams();
  EXPECT_THAT(Values(item.H), ElementsAre(0.5f, 0.5f, 0.5f, 0.5f));
  // Saving does not look at the length of the stored list: the three old lines give way to four.
  item.SaveVSTParams();
  EXPECT_THAT(item.Params, ElementsAre("0.5", "0.5", "0.5", "0.5"));
  DataFolder.clear();
}

}  // namespace
}  // namespace brenvoy::test
