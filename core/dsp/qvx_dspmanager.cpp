/*
 * Runs the built-in equaliser and compressor as effects on an audio channel, moves parameter
 * values between text and running effects, and converts presets to and from hexadecimal text. An
 * effect is made by the function that GetIntegratedDSPClass returns, set with SetDSP(true) and
 * only then fed by UpdateDSP, which does nothing while no effect is set. Parameters are kept as
 * lines of text in the element's Params, and their number must fit the effect before they are
 * applied. Unreadable numbers become 0 instead of raising an error, whereas a preset file that
 * cannot be written throws.
 */
#include "core/dsp/qvx_dspmanager.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <limits>

#include "core/log/jiv_utils.h"
#include "core/model/jiv_settings.h"
#include "platform/audio/bass.h"
#include "platform/audio/bass_fx.h"
#include "platform/forms/ini_file.h"

namespace {

constexpr std::size_t kEQPresetBytes = kEQPresetGains * 4;
// Params of a compressor element must have exactly this many lines, or UpdateDSP leaves the effect
// alone.
constexpr std::size_t kCompressorParams = 5;

// A carriage return is removed only at the end, where a line taken from CRLF text can carry one.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// C's exponent form ("1e-05", "1e+20") as the settings files write it ("1E-5",
// "1E20").
std::string DelphiExponent(std::string text) {
  // "1e-05" splits into "1" and "-05"; the minus is kept, the leading zero dropped, and "1E-5"
  // results. A plus sign is dropped, and text without an exponent passes unchanged.
  const auto e = text.find('e');
  if (e == std::string::npos) return text;
  std::string mantissa = text.substr(0, e);
  std::string_view exponent(text);
  exponent.remove_prefix(e + 1);
  std::string sign;
  if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
    if (exponent.front() == '-') sign = "-";
    exponent.remove_prefix(1);
  }
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  return mantissa + "E" + sign + std::string(exponent);
}

// -1 marks a character that is no hexadecimal digit; HexBytes ends its reading there.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The bytes of a hexadecimal text, up to its first pair that is not two hex
// digits (an odd last digit included) and at most `max`.
std::vector<unsigned char> HexBytes(std::string_view text, std::size_t max) {
  std::vector<unsigned char> bytes;
  // Stopping at i + 1 leaves an odd last digit unread: "0A1" gives the single byte 10.
  for (std::size_t i = 0; i + 1 < text.size() && bytes.size() < max; i += 2) {
    const int high = HexDigit(text[i]);
    const int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) break;
    bytes.push_back(static_cast<unsigned char>(high * 16 + low));
  }
  return bytes;
}

// May be null; EQBandCount answers 0 then, which keeps the band loops from touching the settings.
const TJIVSystemIni* EqSettings() { return GetPluginSettings(); }

// A missing list adds nothing. The plug-in's handle is copied along with its names, so the element
// refers to the same handle as the list entry.
void AppendPlugins(TDSPItemsC& list, const TPluginList* plugins) {
  if (plugins == nullptr) return;
  for (const auto& plugin : *plugins) {
    TDSPItemC& item = list.Add();
    item.T = dspPlugin;
    item.DispName = plugin.DisplayName;
    item.PluginType = plugin.T;
    item.PluginPath = plugin.Path;
    item.H = plugin.H;
  }
}

}  // namespace

// ---- Numbers --------------------------------------------------------------------------

std::string InvariantFloatText(double value) {
  // The special values get fixed words, which ParseInvariantFloat reads back as 0 because they are
  // not finite. Negative zero is written as "0" too.
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  if (value == 0) return "0";
  char buffer[64];
  // Fifteen significant digits are more than a float needs, so a VST parameter survives being
  // stored and read again. to_chars ignores the locale and writes '.' as the separator.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15);
  return DelphiExponent(std::string(buffer, result.ptr));
}

double ParseInvariantFloat(std::string_view text) {
  text = TrimBlanks(text);
  // from_chars refuses a leading plus, so one is removed, but not in front of another sign: "+-5"
  // stays invalid and gives 0.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Text left over after the number makes the whole value invalid: "5 dB" gives 0, not 5. A number
  // too large for a double gives 0 as well.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return 0;
  return value;
}

std::int32_t ParseInvariantInt(std::string_view text) {
  text = TrimBlanks(text);
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A fraction is not rounded: for "2.5" the parse stops at the point, and the result is 0.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// ---- Integrated effects -------------------------------------------------------------------

TIntegratedDSP::~TIntegratedDSP() {
  if (HFX != 0) BASS_ChannelRemoveFX(Chan, HFX);
}

std::int32_t EQBandCount(const TSystemIniBase* settings) {
  if (settings == nullptr) return 0;
  const auto centres = static_cast<std::int32_t>(std::min<std::size_t>(settings->EQBands().Count(), kMaxEQBands));
  // With BandsNum 18 and 10 centres the result is 10; with 18 and 15 centres it is 12, the limit
  // of one effect. A negative BandsNum gives 0.
  return std::clamp(settings->BandsNum(), 0, centres);
}

std::unique_ptr<TIntegratedDSP> TIntegratedDSPEq::Create(TDSPItemC& item, DWORD channel) {
  return std::make_unique<TIntegratedDSPEq>(item, channel);
}

void TIntegratedDSPEq::SetDSP(bool A) {
  if (!A) {
    BASS_ChannelRemoveFX(Chan, HFX);
    HFX = 0;
    FBands = 0;
    return;
  }
  // Setting an effect that is already there must not add a second one, which would process the
  // audio twice.
  if (HFX != 0) return;
  HFX = BASS_ChannelSetFX(Chan, BASS_FX_BFX_PEAKEQ, kDSPChainPriority);
  // After a failure HFX stays 0, so UpdateDSP does nothing and a later SetDSP(true) tries again.
  if (HFX == 0) return;
  // Flat to start with: UpdateDSP sets the gains.
  const TJIVSystemIni* settings = EqSettings();
  const std::int32_t bands = EQBandCount(settings);
  // Remembers the layout the effect was given, because the settings may change while it runs.
  // Without settings the count is 0 and the loop below does not run.
  FBands = bands;
  for (std::int32_t i = 0; i < bands; ++i) {
    BASS_BFX_PEAKEQ band;
    band.lBand = i;
    band.fBandwidth = settings->Bandwidth();
    band.fQ = 0;
    band.fCenter = static_cast<float>(settings->EQBands().Items(static_cast<std::size_t>(i)).CenterFreq());
    band.fGain = 0;
    band.lChannel = BASS_BFX_CHANALL;
    BASS_FXSetParameters(HFX, &band);
  }
}

void TIntegratedDSPEq::UpdateDSP() {
  const std::int32_t bands = EQBandCount(EqSettings());
  // Gains are applied only when there is one for each band of the current settings; otherwise they
  // could land on the wrong frequencies.
  if (HFX == 0 || FD->Params.size() != static_cast<std::size_t>(bands)) return;
  for (std::int32_t i = 0; i < std::min(bands, FBands); ++i) {
    BASS_BFX_PEAKEQ band;
    band.lBand = i;
    // Reads the band chosen by lBand first, so that writing it back changes the gain alone and
    // keeps its centre and bandwidth.
    BASS_FXGetParameters(HFX, &band);
    band.fGain = static_cast<float>(ParseInvariantInt(FD->Params[static_cast<std::size_t>(i)]));
    BASS_FXSetParameters(HFX, &band);
  }
}

std::unique_ptr<TIntegratedDSP> TIntegratedDSPCompressor::Create(TDSPItemC& item, DWORD channel) {
  return std::make_unique<TIntegratedDSPCompressor>(item, channel);
}

void TIntegratedDSPCompressor::SetDSP(bool A) {
  if (!A) {
    BASS_ChannelRemoveFX(Chan, HFX);
    HFX = 0;
    return;
  }
  // The effect is set without parameters from the element; UpdateDSP has to follow to apply them.
  if (HFX == 0) HFX = BASS_ChannelSetFX(Chan, BASS_FX_BFX_COMPRESSOR2, kDSPChainPriority);
}

void TIntegratedDSPCompressor::UpdateDSP() {
  if (HFX == 0 || FD->Params.size() != kCompressorParams) return;
  // The order of the lines in Params is the order of the five assignments below, so it must not
  // change without converting stored settings.
  const auto number = [&](std::size_t i) { return static_cast<float>(ParseInvariantFloat(FD->Params[i])); };
  BASS_BFX_COMPRESSOR2 record;
  record.fGain = number(0);
  record.fThreshold = number(1);
  record.fRatio = number(2);
  record.fAttack = number(3);
  record.fRelease = number(4);
  record.lChannel = BASS_BFX_CHANALL;
  BASS_FXSetParameters(HFX, &record);
}

// An unknown kind gives null, which the caller must check before calling the result.
TIntegratedDSPClass GetIntegratedDSPClass(std::int32_t kind) {
  switch (kind) {
    case dspEqualizer: return &TIntegratedDSPEq::Create;
    case dspCompressor: return &TIntegratedDSPCompressor::Create;
    default: return nullptr;
  }
}

// ---- Elements ------------------------------------------------------------------------------

TDSPItemC::~TDSPItemC() = default;

void TDSPItemC::Assign(const TDSPItemC& source) {
  T = source.T;
  DispName = source.DispName;
  PluginPath = source.PluginPath;
  PluginType = source.PluginType;
  IntDSPKind = source.IntDSPKind;
  H = source.H;
}

void TDSPItemC::LoadVSTParams() {
  if (PluginType != ptVST || H == 0 || State != psActive) return;
  const int count = BASS_VST_GetParamCount(H);
  // Parameters are matched by position alone, so a different count means the stored values may
  // belong to another layout, and none is applied.
  if (count < 0 || static_cast<std::size_t>(count) != Params.size()) return;
  for (int i = 0; i < count; ++i) {
    BASS_VST_SetParam(H, i, static_cast<float>(ParseInvariantFloat(Params[static_cast<std::size_t>(i)])));
  }
}

void TDSPItemC::SaveVSTParams() {
  if (!VSTLibraryLoaded() || PluginType != ptVST || H == 0 || State != psActive) return;
  // A handle the host no longer knows counts no parameters: the stored values
  // then stay, rather than an empty list replacing them.
  const int count = BASS_VST_GetParamCount(H);
  // Also keeps the stored values when the effect reports no parameters at all.
  if (count <= 0) return;
  std::vector<std::string> values;
  values.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) values.push_back(InvariantFloatText(BASS_VST_GetParam(H, i)));
  Params = std::move(values);
}

void TDSPItemC::ReportSilencedVSTOutput() {
  // The handle comparison limits the report to one per effect handle. As long as nothing was
  // silenced no handle is remembered, so later calls keep checking.
  if (PluginType != ptVST || H == 0 || State != psActive || FSilenceReportedFor == H) return;
  constexpr DWORD kNoCount = 0xFFFFFFFF;
  const DWORD silenced = BASS_VST_GetSilencedBlocks(H);
  if (silenced == 0 || silenced == kNoCount) return;
  FSilenceReportedFor = H;
  const std::string& name = DispName.empty() ? PluginPath : DispName;
  ReportError("VST plugin " + name + " gave invalid output (NaN or infinity); " + std::to_string(silenced) +
              " block(s) replaced by silence");
}

// ---- Lists ------------------------------------------------------------------------------

void AddIntegratedDSPs(TDSPItemsC& list) {
  TDSPItemC& eq = list.Add();
  eq.T = dspIntegrated;
  eq.DispName = "Equalizer";
  eq.IntDSPKind = dspEqualizer;
  TDSPItemC& compressor = list.Add();
  compressor.T = dspIntegrated;
  compressor.DispName = "Compressor";
  compressor.IntDSPKind = dspCompressor;
}

// Both plug-in lists are updated before their pointers are read, so the new elements reflect the
// current lists. The caller owns the result.
std::unique_ptr<TDSPItemsC> CreateAvailableDSPList() {
  auto list = std::make_unique<TDSPItemsC>();
  AddIntegratedDSPs(*list);
  UpdateVSTPluginList();
  UpdateWinampDSPList();
  AppendPlugins(*list, WinampPlugins.get());
  AppendPlugins(*list, VSTPlugins.get());
  return list;
}

// ---- Equaliser presets -----------------------------------------------------------------------

bool LoadEQPreset(const std::string& name, std::vector<std::int32_t>& gains) {
  // Cleared before the file is looked for, so that a false result never leaves gains of an earlier
  // preset.
  gains.clear();
  const std::string path = GetEQPresetsFolder() + name + ".eqp";
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return false;
  const auto ini = platform::forms::IniFile::Load(path);
  const std::string value = ini ? ini->ReadString("Equalizer", "Settings", "") : std::string();
  const std::vector<unsigned char> bytes = HexBytes(value, kEQPresetBytes);
  // Starts as zeros, so a short value still gives 12 gains: 8 bytes fill the first two and the
  // other ten are 0. An existing file that cannot be loaded gives 12 zeros and still returns true.
  std::array<unsigned char, kEQPresetBytes> buffer{};
  std::copy(bytes.begin(), bytes.end(), buffer.begin());
  gains.assign(kEQPresetGains, 0);
  for (std::size_t i = 0; i < kEQPresetGains; ++i) {
    // Each byte is widened to unsigned before shifting, so the top byte cannot overflow a signed
    // int. "FAFFFFFF" becomes 0xFFFFFFFA, a gain of -6.
    const std::uint32_t word = static_cast<std::uint32_t>(buffer[4 * i]) |
                               static_cast<std::uint32_t>(buffer[4 * i + 1]) << 8 |
                               static_cast<std::uint32_t>(buffer[4 * i + 2]) << 16 |
                               static_cast<std::uint32_t>(buffer[4 * i + 3]) << 24;
    gains[i] = static_cast<std::int32_t>(word);
  }
  return true;
}

// ---- Preset files -------------------------------------------------------------------------

std::string HexText(const std::vector<unsigned char>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

// The inverse of the decoding in LoadEQPreset: a gain of -6 is written as "FAFFFFFF". Shifting
// instead of copying memory fixes the byte order whatever the machine's own is.
std::string EQPresetValue(const std::vector<std::int32_t>& gains) {
  std::vector<unsigned char> bytes(kEQPresetBytes, 0);
  for (std::size_t i = 0; i < kEQPresetGains && i < gains.size(); ++i) {
    const auto word = static_cast<std::uint32_t>(gains[i]);
    for (std::size_t b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<unsigned char>(word >> (8 * b));
  }
  return HexText(bytes);
}

std::string CompressorPresetValue(const TCompressorValues& values) {
  std::vector<unsigned char> bytes;
  bytes.reserve(values.size() * 8);
  for (const double value : values) {
    std::uint64_t word = 0;
    // Takes the bit pattern of the double, not its numeric value, so nothing is rounded: 1.0 is
    // written as "000000000000F03F".
    std::memcpy(&word, &value, sizeof word);
    for (std::size_t b = 0; b < 8; ++b) bytes.push_back(static_cast<unsigned char>(word >> (8 * b)));
  }
  return HexText(bytes);
}

// When the file does not exist, the values are left as they were, unlike the gains in
// LoadEQPreset, which are emptied.
bool LoadCompressorPreset(const std::string& name, TCompressorValues& values) {
  const std::string path = GetCompressorPresetsFolder() + name + ".cmp";
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return false;
  const auto ini = platform::forms::IniFile::Load(path);
  const std::string value = ini ? ini->ReadString("Compressor", "Settings", "") : std::string();
  std::array<unsigned char, kCompressorPresetValues * 8> buffer{};
  const std::vector<unsigned char> bytes = HexBytes(value, buffer.size());
  std::copy(bytes.begin(), bytes.end(), buffer.begin());
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint64_t word = 0;
    // Puts the lowest byte first, mirroring CompressorPresetValue; eight zero bytes give 0.0.
    for (std::size_t b = 0; b < 8; ++b) word |= static_cast<std::uint64_t>(buffer[8 * i + b]) << (8 * b);
    std::memcpy(&values[i], &word, sizeof word);
  }
  return true;
}

void WritePresetFile(const std::string& path, std::string_view section, const std::string& value) {
  // Binary mode keeps the line ends exactly as written below, and an existing preset of that path
  // is replaced.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "[" << section << "]\r\nSettings=" << value << "\r\n";
  // Buffered text may fail only when it reaches the disk, so it is flushed before the stream is
  // tested. A failed opening shows in the same test.
  out.flush();
  if (!out) {
    // errno is read before anything else, since later calls could overwrite the reason.
    const std::error_code error(errno, std::generic_category());
    throw std::runtime_error("Cannot write \"" + path + "\": " + error.message());
  }
}
