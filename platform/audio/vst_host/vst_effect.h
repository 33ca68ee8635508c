#pragma once
// One loaded VST 2 effect: the plug-in instance, opened and switched on for
// its channel's format, with its audio path and its control calls.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/audio/bass_vst.h"
#include "platform/audio/vst_host/block_runner.h"
#include "platform/audio/vst_host/editor_session.h"
#include "platform/audio/vst_host/host_callback.h"
#include "platform/audio/vst_host/plugin_calls.h"
#include "platform/audio/vst_host/plugin_library.h"

namespace platform::audio::vst {

class VstEffect {
 public:
  // The most frames one process call gets; longer blocks are split.
  static constexpr int kMaxBlockFrames = 2048;

  // Loads the plug-in at `path` for a channel of `channels` channels at
  // `sample_rate` and switches it on. Null, with the audio layer's error code
  // in `error`, for a file that is no VST 2 effect (see LoadPlugin; an
  // instrument or a plug-in without audio inputs or outputs is no effect).
  static std::unique_ptr<VstEffect> Create(const std::string& path, double sample_rate, int channels, int* error);

  // Closes the editor, switches the plug-in off, closes and unloads it. The
  // audio thread must be done with it (its DSP removed).
  ~VstEffect();
  VstEffect(const VstEffect&) = delete;
  VstEffect& operator=(const VstEffect&) = delete;

  // ---- Audio thread -----------------------------------------------------------

  int Channels() const { return runner_.Channels(); }
  // Runs the plug-in over `frames` interleaved frames in place. Output that is
  // not finite becomes silence for the block and is counted.
  void Process(float* block, std::size_t frames);

  // ---- Any other thread ---------------------------------------------------------

  BASS_VST_INFO Info();
  int ParameterCount() const;
  bool ValidParameter(int index) const { return index >= 0 && index < ParameterCount(); }
  float GetParameter(int index);
  // Plug-in parameters run from 0 to 1; values outside are clamped.
  void SetParameter(int index, float value);
  BASS_VST_PARAM_INFO ParameterInfo(int index);
  // Switches the plug-in off and on again, which clears what it holds of the
  // past signal. Blocks that come meanwhile pass unchanged.
  void Resume();
  bool HasEditor() const;
  // Opens the editor inside `parent`, after closing one already open; 0
  // closes it. False for a plug-in without an editor, or when it cannot be
  // opened.
  bool EmbedEditor(std::uintptr_t parent);
  // Blocks of output replaced by silence because they were not finite.
  DWORD SilencedBlocks() const { return silenced_blocks_.load(std::memory_order_relaxed); }

 private:
  VstEffect(LoadedPlugin loaded, std::unique_ptr<HostContext> context, std::string file_stem, int channels);
  void SwitchOn();
  void SwitchOff();

  std::unique_ptr<HostContext> context_;  // the plug-in reads it until closed
  LoadedPlugin loaded_;
  std::string file_stem_;
  PluginCalls calls_;
  BlockRunner runner_;
  std::mutex editor_mutex_;
  std::unique_ptr<EditorSession> editor_;
  // Resume keeps the audio thread out of the plug-in while it switches it off
  // and on, without the audio thread ever waiting: the audio thread marks
  // itself busy, then looks whether the plug-in is switched off; Resume marks
  // it off, then waits until the audio thread is not busy.
  std::atomic<bool> busy_{false};
  std::atomic<bool> switched_off_{false};
  std::atomic<DWORD> silenced_blocks_{0};
};

}  // namespace platform::audio::vst
