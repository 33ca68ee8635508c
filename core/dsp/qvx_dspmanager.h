#pragma once
// The DSP chain: its elements and the list of them, which are also the keys
// the settings files keep for every element ("DSPList" of "pelmor.xml"); the
// integrated equaliser and compressor; storing and restoring a VST effect's
// parameters; equaliser presets; the list the user picks new elements from.
// Starting and stopping the elements on the main mixer is the DSP manager's.
//
// Everything here runs on the main thread; the effects themselves run inside
// the main mixer's processing, and their parameters change through the audio
// library's set-parameter calls while audio flows.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/dsp/qvx_plugins.h"
#include "core/model/BaseType.h"
#include "platform/audio/bass_defs.h"
#include "platform/forms/persistent.h"

enum TDSPType : std::int32_t { dspPlugin = 0, dspIntegrated = 1 };
enum TIntDSPKind : std::int32_t { dspEqualizer = 0, dspCompressor = 1 };

inline constexpr std::array<std::string_view, 2> kDSPTypeNames = {"dspPlugin", "dspIntegrated"};
inline constexpr std::array<std::string_view, 2> kIntDSPKindNames = {"dspEqualizer", "dspCompressor"};

// The chain's elements run on the main mixer at this priority, above the
// broadcast DSP (0) and the level meter (-1000): the outputs and the meter
// get the processed audio.
inline constexpr int kDSPChainPriority = 49;

// The most bands one equaliser effect holds.
inline constexpr std::int32_t kMaxEQBands = 12;
// An equaliser preset holds this many gains (48 bytes).
inline constexpr std::size_t kEQPresetGains = 12;

class TDSPItemC;
class TDSPItemsC;

// An element's parameter window (it lives in the user interface; the element
// owns it).
class TDSPItemFrm {
 public:
  virtual ~TDSPItemFrm() = default;
};

// An integrated effect of one element on one channel.
class TIntegratedDSP {
 public:
  TIntegratedDSP(TDSPItemC& item, DWORD channel) : FD(&item), Chan(channel) {}
  // Takes a still-set effect off its channel.
  virtual ~TIntegratedDSP();
  TIntegratedDSP(const TIntegratedDSP&) = delete;
  TIntegratedDSP& operator=(const TIntegratedDSP&) = delete;

  // True: puts the effect on the channel when it is not there yet; false:
  // takes it off.
  virtual void SetDSP(bool A) = 0;
  // Applies the element's Params when they fit the effect; else the effect
  // keeps what it had.
  virtual void UpdateDSP() = 0;

  TDSPItemC* FD;  // not owned
  DWORD HFX = 0;  // the effect on the channel, 0 when not set
  DWORD Chan;
};

// The peaking equaliser: one band per centre of the plug-in settings' EQBands,
// EQBandCount of them.
class TIntegratedDSPEq final : public TIntegratedDSP {
 public:
  using TIntegratedDSP::TIntegratedDSP;
  static std::unique_ptr<TIntegratedDSP> Create(TDSPItemC& item, DWORD channel);
  void SetDSP(bool A) override;
  // The band count may change in the settings while the effect runs; only
  // the bands the effect was set up with are ever addressed (it takes a new
  // layout when it is started again).
  void UpdateDSP() override;
  std::int32_t Bands() const { return FBands; }

 private:
  std::int32_t FBands = 0;  // the bands set up on the channel
};

// The compressor; Params: gain, threshold, ratio, attack, release.
class TIntegratedDSPCompressor final : public TIntegratedDSP {
 public:
  using TIntegratedDSP::TIntegratedDSP;
  static std::unique_ptr<TIntegratedDSP> Create(TDSPItemC& item, DWORD channel);
  void SetDSP(bool A) override;
  void UpdateDSP() override;
};

// "The class" of an integrated effect: makes one for the element on the channel.
using TIntegratedDSPClass = std::unique_ptr<TIntegratedDSP> (*)(TDSPItemC& item, DWORD channel);
// TIntegratedDSPEq for dspEqualizer, TIntegratedDSPCompressor for
// dspCompressor, none otherwise.
TIntegratedDSPClass GetIntegratedDSPClass(std::int32_t kind);

// One element of a DSP chain.
class TDSPItemC : public platform::forms::Persistent {
 public:
  explicit TDSPItemC(TDSPItemsC* collection = nullptr) : FCollection(collection) {}
  ~TDSPItemC() override;
  TDSPItemC(const TDSPItemC&) = delete;
  TDSPItemC& operator=(const TDSPItemC&) = delete;

  // Stored keys, in file order.
  std::int32_t T = dspPlugin;  // TDSPType
  // One value a line: equaliser gains (whole dB), the compressor's five
  // numbers, a VST effect's parameters (invariant format).
  std::vector<std::string> Params;
  std::string DispName;
  std::string PluginPath;
  std::int32_t PluginType = ptDSP;         // TPluginType
  std::int32_t State = psOff;              // TPluginState
  std::int32_t IntDSPKind = dspEqualizer;  // TIntDSPKind
  std::string PresetName;

  // Run time, never stored.
  std::unique_ptr<TDSPItemFrm> Frm;  // the parameter window, or none
  DWORD H = 0;  // the DSP plug-in's handle, or the VST effect's while it runs
  std::unique_ptr<TIntegratedDSP> IntDsp;  // the running integrated effect, or none

  // Copies T, DispName, PluginPath, PluginType, IntDSPKind and H (not Params,
  // State or PresetName): how a picked element of the available list becomes
  // a new element of the chain.
  void Assign(const TDSPItemC& source);

  // A running VST effect (ptVST, H set, psActive) gets the stored Params when
  // their count is its parameter count; otherwise nothing is applied.
  void LoadVSTParams();
  // Stores a running VST effect's parameters into Params. An effect that is
  // not running, or that the host no longer knows (stopped when VST support
  // was switched off, H kept), leaves Params as they were.
  void SaveVSTParams();
  // For whoever runs the chain, from time to time on the main thread: when the
  // host has silenced blocks of a running VST effect's output (NaN or
  // infinity from the plug-in), one log line for that run of the effect.
  // Nothing when the host has no such count.
  void ReportSilencedVSTOutput();

  TDSPItemsC* Collection() const { return FCollection; }
  std::string_view ClassName() const override { return "TDSPItemC"; }
  void Publish(platform::forms::PropertyVisitor& v) override {
    v.Enum("T", T, kDSPTypeNames);
    v.Strings("Params", Params);
    v.Text("DispName", DispName);
    v.Text("PluginPath", PluginPath);
    v.Enum("PluginType", PluginType, kPluginTypeNames);
    v.Enum("State", State, kPluginStateNames);
    v.Enum("IntDSPKind", IntDSPKind, kIntDSPKindNames);
    v.Text("PresetName", PresetName);
  }

 private:
  TDSPItemsC* FCollection = nullptr;
  DWORD FSilenceReportedFor = 0;  // the effect handle whose silenced output was logged
};

// The chain, in processing order.
class TDSPItemsC : public TOwnedCollection<TDSPItemC, TDSPItemsC> {};

// Adds "Equalizer" (dspEqualizer), then "Compressor" (dspCompressor).
void AddIntegratedDSPs(TDSPItemsC& list);

// The elements the user can add: the two integrated effects, then every
// listed DSP plug-in, then every listed VST effect (after both plug-in lists
// were brought up to date with the settings).
std::unique_ptr<TDSPItemsC> CreateAvailableDSPList();

// The equaliser bands in use: BandsNum, but never more than the settings have
// centres for nor more than one effect holds (and never below 0). 0 without
// plug-in settings.
std::int32_t EQBandCount(const TSystemIniBase* settings);

// Reads GetEQPresetsFolder() + name + ".eqp" (section "Equalizer", key
// "Settings": up to 48 bytes as hexadecimal text, 12 little-endian 32-bit
// gains). False, with `gains` empty, when the file does not exist; else 12
// gains, those the value does not reach 0. The value is read up to its first
// pair that is not two hexadecimal digits.
bool LoadEQPreset(const std::string& name, std::vector<std::int32_t>& gains);

// The hexadecimal text of a preset's bytes: two upper-case digits a byte.
std::string HexText(const std::vector<unsigned char>& bytes);

// The "Settings" value of an equaliser preset: 12 gains (missing ones 0,
// more than 12 left out) as 48 little-endian bytes.
std::string EQPresetValue(const std::vector<std::int32_t>& gains);

// A compressor preset: gain, threshold, ratio, attack, release.
inline constexpr std::size_t kCompressorPresetValues = 5;
using TCompressorValues = std::array<double, kCompressorPresetValues>;
// Its "Settings" value: the five numbers as 40 bytes of little-endian doubles.
std::string CompressorPresetValue(const TCompressorValues& values);
// Reads GetCompressorPresetsFolder() + name + ".cmp" (section "Compressor",
// key "Settings"): up to 40 bytes, numbers the value does not reach 0. False
// when the file does not exist.
bool LoadCompressorPreset(const std::string& name, TCompressorValues& values);

// Writes a preset file: one section with the key "Settings". Throws
// std::runtime_error with the reason when the file cannot be written.
void WritePresetFile(const std::string& path, std::string_view section, const std::string& value);

// Numbers of Params, without the locale: '.' as the decimal separator.
// Text of a value with up to 15 significant digits ("0.5", "1E-5").
std::string InvariantFloatText(double value);
// A number; 0 when the text (blanks around it aside) is no finite number.
double ParseInvariantFloat(std::string_view text);
// A whole number; 0 when the text (blanks around it aside) is none or does
// not fit 32 bits.
std::int32_t ParseInvariantInt(std::string_view text);
