#pragma once
// Helpers of the DSP plug-in host tests: the test modules' files and probes.
#include <dlfcn.h>

#include <string>

#include "platform/audio/bass_wadsp.h"
#include "tests/platform/audio/audio_test_util.h"
#include "tests/support/dsp_module_probe.h"

namespace brenvoy::test {

inline std::string DspModulePath(const std::string& variant) {
  return std::string(BRENVOY_DSP_MODULES_DIR) + "/dsp_" + variant + ".so";
}

inline bool IsLoaded(const std::string& path) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (library) dlclose(library);
  return library != nullptr;
}

// The probe of a module file the host has loaded, reset to its start values
// (a library left loaded by an earlier test keeps its counts). Holds the
// library open while it lives.
class ModuleProbe {
 public:
  explicit ModuleProbe(const std::string& path) : library_(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    if (!library_) return;
    auto get = reinterpret_cast<DspModuleProbeFunction>(dlsym(library_, DSP_MODULE_PROBE_FUNCTION));
    probe_ = get ? get() : nullptr;
    if (!probe_) return;
    probe_->init_calls = probe_->quit_calls = probe_->config_calls = 0;
    probe_->sample_calls = 0;
    probe_->calls_while_stopped = probe_->overlapping_calls = 0;
    probe_->max_frames = 0;
    probe_->count = DspModuleCount::kSame;
  }
  ~ModuleProbe() {
    if (library_) dlclose(library_);
  }
  ModuleProbe(const ModuleProbe&) = delete;
  ModuleProbe& operator=(const ModuleProbe&) = delete;

  bool Found() const { return probe_ != nullptr; }
  DspModuleProbe* operator->() const { return probe_; }

 private:
  void* library_;
  DspModuleProbe* probe_ = nullptr;
};

// Every test starts with the no-sound device and ends with the host freed.
class WadspTest : public AudioTest {
 protected:
  void TearDown() override {
    BASS_WADSP_Free();
    AudioTest::TearDown();
  }
};

inline constexpr DWORD kFloatDecode = BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE;

// A push stream holding `seconds` of a 1 kHz sine at half full scale.
inline HSTREAM ToneStream(DWORD rate, DWORD chans, double seconds = 2.0) {
  const HSTREAM stream = BASS_StreamCreate(rate, chans, kFloatDecode, STREAMPROC_PUSH, nullptr);
  const auto tone = Sine(1000, rate, static_cast<std::size_t>(rate * seconds), chans, 0.5);
  BASS_StreamPutData(stream, tone.data(), static_cast<DWORD>(tone.size() * sizeof(float)));
  return stream;
}

// The fitted amplitude of each channel of `frames` frames read from `stream`.
inline std::vector<double> ReadLevels(HSTREAM stream, DWORD rate, unsigned chans, std::size_t frames) {
  const auto block = ReadAll(stream, chans, frames, 441);
  std::vector<double> levels;
  for (unsigned c = 0; c < chans; ++c) levels.push_back(FitSine(ChannelOf(block, chans, c), rate).amplitude);
  return levels;
}

}  // namespace brenvoy::test
