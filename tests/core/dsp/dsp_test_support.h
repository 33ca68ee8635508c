#pragma once
// What the DSP chain's tests share: the plug-in host module started with its
// own settings and folders, message boxes and log lines collected instead of
// shown, and the test doubles of the VST host library.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "core/dsp/qvx_dspmanager.h"
#include "core/dsp/qvx_plugins.h"
#include "core/audio_input/jiv_audioengine.h"
#include "core/log/jiv_utils.h"
#include "core/model/BaseType.h"
#include "core/model/jiv_settings.h"
#include "platform/audio/bass.h"
#include "platform/os/message_box.h"
#include "platform/os/message_window.h"
#include "tests/support/temp_env.h"

namespace brenvoy::test {

namespace fs = std::filesystem;

inline const fs::path kTestModules = BRENVOY_TEST_MODULES_DIR;
// The VST host library's test double, and one that lacks an entry point.
inline const fs::path kFakeVSTHost = kTestModules / "fake_vst_host";
inline const fs::path kIncompleteVSTHost = kTestModules / "incomplete_vst_host";
// Shared objects that are no plug-in.
inline const fs::path kNotPlugins = kTestModules / "not_plugins";

inline void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// True while the process has the shared object at `path` loaded.
inline bool LibraryIsLoaded(const fs::path& path) {
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

// A function of a loaded test library (the test double's controls).
template <typename Fn>
Fn LibraryFunction(const fs::path& path, const char* name) {
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  auto fn = reinterpret_cast<Fn>(dlsym(handle, name));
  dlclose(handle);  // the binding keeps it loaded
  return fn;
}

// The plug-in host started with fresh settings, a preset folder and a DSP
// plug-in folder of its own; boxes and log lines are kept in order.
class PluginHostFixture : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("dsp");
    fs::create_directories(dir_ / "Plugins");
    fs::create_directories(dir_ / "vst");
    platform::os::SetMessageBoxHandler(
        [this](const std::string& text, const std::string& caption, platform::os::MessageIcon icon) {
          boxes_.push_back(caption + "|" + text);
          icons_.push_back(icon);
        });
    report_ = std::make_unique<platform::os::MessageWindow>(
        [this](std::uint32_t msg, std::uintptr_t, std::intptr_t lparam) -> std::intptr_t {
          if (msg == MsgLogLine) log_.push_back(LogLineFromParam(lparam));
          return 0;
        });
    SetReportWindow(report_->Handle());
    InitPluginHost(&settings_, dir_.string(), (dir_ / "Plugins").string(), nullptr, nullptr, "Are you sure?", 0);
    settings_.VSTFolder() = {VSTFolder()};
  }
  void TearDown() override {
    UnloadVSTLibrary();
    SetVSTLibraryFolder("");
    SetReportWindow(0);
    platform::os::SetMessageBoxHandler({});
  }

  std::string VSTFolder() const { return (dir_ / "vst").string(); }
  std::string WinampFolder() const { return (dir_ / "Plugins").string() + "/"; }
  void UseFakeVSTHost() { SetVSTLibraryFolder(kFakeVSTHost.string()); }
  fs::path FakeVSTHostLibrary() const { return kFakeVSTHost / kVstHostLibraryName; }

  TBaseTypeModule baseType_;
  TQvxPluginsModule plugins_;
  TJIVSystemIni settings_;
  fs::path dir_;
  std::vector<std::string> boxes_;  // "caption|text"
  std::vector<platform::os::MessageIcon> icons_;
  std::vector<std::string> log_;
  std::unique_ptr<platform::os::MessageWindow> report_;
};

// A main mixer as the audio input builds it: a float decoding mixer on the
// no-sound device fed by an input push stream, the level meter at -1000 and,
// at 0 where the broadcast DSP sits, a tap that keeps what the outputs get.
// Both are set before any chain element, as at start-up.
class MainMixerRig {
 public:
  static constexpr double kRate = 44100;

  MainMixerRig() {
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    BASS_SetDevice(0);
    mixer_ = BASS_Mixer_StreamCreate(44100, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE);
    input_ = BASS_StreamCreate(44100, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, STREAMPROC_PUSH, nullptr);
    BASS_Mixer_StreamAddChannel(mixer_, input_, BASS_MIXER_CHAN_LIMIT);
    BASS_ChannelSetDSP(mixer_, &LevelMeterDSP, nullptr, -1000);
    BASS_ChannelSetDSP(mixer_, &Tap, this, 0);
  }
  ~MainMixerRig() {
    BASS_StreamFree(mixer_);
    BASS_StreamFree(input_);
  }
  MainMixerRig(const MainMixerRig&) = delete;
  MainMixerRig& operator=(const MainMixerRig&) = delete;

  HSTREAM Mixer() const { return mixer_; }

  // Plays `seconds` of a sine (both channels) through the mixer in 20 ms
  // blocks, as the capture thread does; returns what the tap at 0 got.
  std::vector<float> Play(double hz, double amplitude, double seconds) {
    {
      std::lock_guard lock(mutex_);
      tapped_.clear();
    }
    const std::size_t block = 882;
    std::vector<float> in(block * 2), out(block * 2);
    const auto blocks = static_cast<std::size_t>(seconds * kRate) / block;
    for (std::size_t b = 0; b < blocks; ++b) {
      for (std::size_t f = 0; f < block; ++f) {
        const float v = static_cast<float>(amplitude * std::sin(phase_));
        in[2 * f] = in[2 * f + 1] = v;
        phase_ = std::fmod(phase_ + 2 * std::numbers::pi * hz / kRate, 2 * std::numbers::pi);
      }
      const auto bytes = static_cast<DWORD>(in.size() * sizeof(float));
      BASS_StreamPutData(input_, in.data(), bytes);
      BASS_ChannelGetData(mixer_, out.data(), bytes);
    }
    std::lock_guard lock(mutex_);
    return tapped_;
  }

 private:
  static void Tap(HDSP, DWORD, void* buffer, DWORD length, void* user) {
    auto* self = static_cast<MainMixerRig*>(user);
    const auto* f = static_cast<const float*>(buffer);
    std::lock_guard lock(self->mutex_);
    self->tapped_.insert(self->tapped_.end(), f, f + length / sizeof(float));
  }

  HSTREAM mixer_ = 0;
  HSTREAM input_ = 0;
  double phase_ = 0;
  std::mutex mutex_;
  std::vector<float> tapped_;
};

// The level in dBFS of the left channel of `samples` from `skipSeconds` on
// (past the effects' settling).
inline double LevelDb(const std::vector<float>& samples, double skipSeconds = 0.3) {
  const auto skip = static_cast<std::size_t>(skipSeconds * MainMixerRig::kRate) * 2;
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = skip; i < samples.size(); i += 2, ++n) sum += double(samples[i]) * samples[i];
  return n == 0 ? -999 : 10 * std::log10(sum / double(n) + 1e-30);
}

// The element put on the channel as the DSP manager starts one.
inline void StartElement(TDSPItemC& item, DWORD channel) {
  if (item.T == dspIntegrated) {
    item.State = psActive;
    const TIntegratedDSPClass make = GetIntegratedDSPClass(item.IntDSPKind);
    if (make == nullptr) return;
    item.IntDsp = make(item, channel);
    item.IntDsp->SetDSP(true);
    item.IntDsp->UpdateDSP();
  } else if (item.PluginType == ptVST) {
    item.H = VSTChannelSetDSP(channel, item.PluginPath, kDSPChainPriority);
    if (item.H == 0) return;
    item.State = psActive;
    item.LoadVSTParams();
  }
}

// ... and stops it (the state stays).
inline void StopElement(TDSPItemC& item, DWORD channel) {
  if (item.T == dspIntegrated && item.IntDsp) {
    item.IntDsp->SetDSP(false);
    item.IntDsp.reset();
  } else if (item.PluginType == ptVST && item.H != 0 && VSTLibraryLoaded()) {
    item.SaveVSTParams();
    BASS_VST_ChannelRemoveDSP(channel, item.H);
  }
}

}  // namespace brenvoy::test
