#pragma once
// The stored part of a DSP chain element and the chain itself: the keys the
// settings files keep for every element ("DSPList" of "pelmor.xml"). Running
// the elements (plug-ins, integrated effects) is the DSP manager's job.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/BaseType.h"
#include "platform/audio/bass_defs.h"
#include "platform/forms/persistent.h"

enum TDSPType : std::int32_t { dspPlugin = 0, dspIntegrated = 1 };
enum TIntDSPKind : std::int32_t { dspEqualizer = 0, dspCompressor = 1 };
enum TPluginType : std::int32_t { ptDSP = 0, ptGEN = 1, ptVST = 2 };
enum TPluginState : std::int32_t { psOff = 0, psActive = 1 };

inline constexpr std::array<std::string_view, 2> kDSPTypeNames = {"dspPlugin", "dspIntegrated"};
inline constexpr std::array<std::string_view, 2> kIntDSPKindNames = {"dspEqualizer", "dspCompressor"};
inline constexpr std::array<std::string_view, 3> kPluginTypeNames = {"ptDSP", "ptGEN", "ptVST"};
inline constexpr std::array<std::string_view, 2> kPluginStateNames = {"psOff", "psActive"};

class TDSPItemsC;

// One element of a DSP chain.
class TDSPItemC : public platform::forms::Persistent {
 public:
  explicit TDSPItemC(TDSPItemsC* collection = nullptr) : FCollection(collection) {}

  // Stored keys, in file order.
  std::int32_t T = dspPlugin;            // TDSPType
  std::vector<std::string> Params;       // one value a line, by kind of element
  std::string DispName;
  std::string PluginPath;
  std::int32_t PluginType = ptDSP;       // TPluginType
  std::int32_t State = psOff;            // TPluginState
  std::int32_t IntDSPKind = dspEqualizer;  // TIntDSPKind
  std::string PresetName;

  // Run time, not stored: the plug-in's handle while it runs, 0 for none.
  DWORD H = 0;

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
};

// The chain, in processing order.
class TDSPItemsC : public TOwnedCollection<TDSPItemC, TDSPItemsC> {};
