#pragma once
// The VST host library as the program binds it (from the program's folder, by
// name, nine entry points), and a float channel for its effects.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/bass.h"
#include "platform/audio/bass_vst.h"
#include "platform/audio/bass_vst_report.h"
#include "platform/os/folders.h"
#include "platform/os/text_codec.h"
#include "tests/platform/audio/audio_test_util.h"

namespace brenvoy::test {

// Where the program finds the host library: its own folder.
inline std::string VstHostLibraryPath() { return platform::os::ProgramFolder() + kVstHostLibraryName; }

class VstHostLibrary {
 public:
  VstHostLibrary() : handle_(dlopen(VstHostLibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) {
      error_ = dlerror();
      return;
    }
    Resolve(SetDSP, "BASS_VST_ChannelSetDSP");
    Resolve(RemoveDSP, "BASS_VST_ChannelRemoveDSP");
    Resolve(EmbedEditor, "BASS_VST_EmbedEditor");
    Resolve(GetInfo, "BASS_VST_GetInfo");
    Resolve(GetParam, "BASS_VST_GetParam");
    Resolve(SetParam, "BASS_VST_SetParam");
    Resolve(GetParamCount, "BASS_VST_GetParamCount");
    Resolve(Resume, "BASS_VST_Resume");
    Resolve(GetParamInfo, "BASS_VST_GetParamInfo");
    Resolve(GetSilencedBlocks, kVstSilencedBlocksEntryName);
  }
  ~VstHostLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  VstHostLibrary(const VstHostLibrary&) = delete;
  VstHostLibrary& operator=(const VstHostLibrary&) = delete;

  bool Loaded() const { return handle_ != nullptr; }
  const std::string& Error() const { return error_; }
  // All nine resolved (and the optional one).
  bool Complete() const { return !missing_; }

  BASS_VST_ChannelSetDSP_t SetDSP = nullptr;
  BASS_VST_ChannelRemoveDSP_t RemoveDSP = nullptr;
  BASS_VST_EmbedEditor_t EmbedEditor = nullptr;
  BASS_VST_GetInfo_t GetInfo = nullptr;
  BASS_VST_GetParam_t GetParam = nullptr;
  BASS_VST_SetParam_t SetParam = nullptr;
  BASS_VST_GetParamCount_t GetParamCount = nullptr;
  BASS_VST_Resume_t Resume = nullptr;
  BASS_VST_GetParamInfo_t GetParamInfo = nullptr;
  BASS_VST_GetSilencedBlocks_t GetSilencedBlocks = nullptr;

 private:
  template <typename Fn>
  void Resolve(Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(dlsym(handle_, name));
    missing_ = missing_ || fn == nullptr;
  }

  void* handle_;
  std::string error_;
  bool missing_ = false;
};

// A plug-in file built for these tests.
inline std::string FakePlugin(const std::string& name) { return std::string(VST_FAKES_DIR) + "/" + name + ".so"; }

// Debian's plug-ins (packages dpf-plugins-vst and lsp-plugins-vst).
inline constexpr const char* kThreeBandEq = "/usr/lib/vst/3BandEQ-vst.so";
inline constexpr const char* kLspLimiter = "/usr/lib/vst/lsp-plugins/limiter-stereo.so";

inline std::u16string Wide(const std::string& path) { return platform::os::Utf8ToUtf16Lossy(path); }

// Whether the shared object at `path` is loaded in this process now.
inline bool IsLoaded(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

// The host library bound, and a 44.1 kHz float dummy channel whose reads run
// a caller's block through the channel's DSP chain.
class VstHostTest : public AudioTest {
 protected:
  void SetUp() override {
    AudioTest::SetUp();
    vst_ = std::make_unique<VstHostLibrary>();
    ASSERT_TRUE(vst_->Loaded()) << vst_->Error();
    ASSERT_TRUE(vst_->Complete());
    channel_ = MakeChannel(2);
    ASSERT_NE(channel_, 0u);
  }

  static HSTREAM MakeChannel(DWORD chans) {
    return BASS_StreamCreate(44100, chans, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, STREAMPROC_DUMMY, nullptr);
  }

  // Loads `path` onto `channel` as the program does (UTF-16 path, flag set).
  DWORD Load(const std::string& path, HSTREAM channel = 0, int priority = 49) {
    const std::u16string wide = Wide(path);
    return vst_->SetDSP(channel != 0 ? channel : channel_, wide.c_str(), BASS_VST_UNICODE, priority);
  }

  // Runs `block` through the channel's chain in place.
  void Run(std::vector<float>& block, HSTREAM channel = 0) {
    const DWORD bytes = static_cast<DWORD>(block.size() * sizeof(float));
    ASSERT_EQ(BASS_ChannelGetData(channel != 0 ? channel : channel_, block.data(), bytes), bytes);
  }

  // The binding; a test may drop it to unload the library.
  std::unique_ptr<VstHostLibrary> vst_;
  HSTREAM channel_ = 0;
};

}  // namespace brenvoy::test
