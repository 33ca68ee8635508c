/*
 * Carries interleaved audio into one buffer per plug-in input, through the plug-in, and back from
 * its output buffers. Run cuts a block into pieces and puts each through FillInputs, Process and
 * TakeOutputs in that order. The three share storage that the constructor sizes once for a full
 * piece, so one runner can serve only one block at a time.
 */
#include "platform/audio/vst_host/block_runner.h"

#include <algorithm>
#include <cmath>

namespace platform::audio::vst {

BlockRunner::BlockRunner(int channels, int inputs, int outputs, int max_frames)
    : channels_(channels),
      max_frames_(max_frames),
      input_sources_(static_cast<std::size_t>(inputs)),
      input_storage_(static_cast<std::size_t>(inputs) * static_cast<std::size_t>(max_frames)),
      output_storage_(static_cast<std::size_t>(outputs) * static_cast<std::size_t>(max_frames)) {
  for (int i = 0; i < inputs; ++i) {
    if (inputs >= channels) {
      input_sources_[static_cast<std::size_t>(i)].push_back(i % channels);
    } else {
      // With 6 channels and 2 inputs, input 0 gets channels 0, 2 and 4 and input 1 gets 1, 3 and
      // 5, so each channel is heard once.
      for (int c = i; c < channels; c += inputs) input_sources_[static_cast<std::size_t>(i)].push_back(c);
    }
    // These pointers stay valid because the storage keeps the size given in the initializer list;
    // resizing it later would leave them dangling.
    inputs_.push_back(input_storage_.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(max_frames));
  }
  for (int o = 0; o < outputs; ++o) {
    outputs_.push_back(output_storage_.data() + static_cast<std::size_t>(o) * static_cast<std::size_t>(max_frames));
  }
}

void BlockRunner::FillInputs(const float* block, std::size_t frames) {
  for (std::size_t i = 0; i < inputs_.size(); ++i) {
    const std::vector<int>& sources = input_sources_[i];
    float* input = inputs_[i];
    if (sources.size() == 1) {
      const float* from = block + sources.front();
      for (std::size_t f = 0; f < frames; ++f) input[f] = from[f * static_cast<std::size_t>(channels_)];
      continue;
    }
    const float scale = 1.0f / static_cast<float>(sources.size());
    for (std::size_t f = 0; f < frames; ++f) {
      const float* frame = block + f * static_cast<std::size_t>(channels_);
      float sum = 0;
      for (int c : sources) sum += frame[c];
      input[f] = sum * scale;
    }
  }
}

bool BlockRunner::TakeOutputs(float* block, std::size_t frames) {
  bool finite = true;
  const std::size_t output_count = outputs_.size();
  for (int c = 0; c < channels_; ++c) {
    // With 2 outputs, channels 0 to 3 read outputs 0, 1, 0, 1. There must be at least one output,
    // or the modulo divides by zero.
    const float* output = outputs_[static_cast<std::size_t>(c) % output_count];
    float* to = block + c;
    for (std::size_t f = 0; f < frames; ++f) {
      const float value = output[f];
      finite = finite && std::isfinite(value);
      to[f * static_cast<std::size_t>(channels_)] = value;
    }
  }
  return finite;
}

void BlockRunner::Process(PluginDescriptor* plugin, std::size_t frames) {
  const auto count = static_cast<std::int32_t>(frames);
  if ((plugin->flags & kFlagReplacesOutput) != 0 && plugin->processReplacing != nullptr) {
    plugin->processReplacing(plugin, inputs_.data(), outputs_.data(), count);
    return;
  }
  // The older call adds its result into the outputs.
  std::fill(output_storage_.begin(), output_storage_.end(), 0.0f);
  plugin->processAdding(plugin, inputs_.data(), outputs_.data(), count);
}

bool BlockRunner::Run(PluginDescriptor* plugin, float* block, std::size_t frames) {
  bool finite = true;
  for (std::size_t done = 0; done < frames;) {
    // With max_frames_ at 512, 1200 frames run as 512, 512 and 176. Zero frames never reach the
    // plug-in and count as finite.
    const std::size_t piece = std::min(frames - done, static_cast<std::size_t>(max_frames_));
    float* at = block + done * static_cast<std::size_t>(channels_);
    FillInputs(at, piece);
    Process(plugin, piece);
    finite = TakeOutputs(at, piece) && finite;
    done += piece;
  }
  // Earlier pieces are already written by now, so a bad value in one piece silences them too.
  if (!finite) std::fill(block, block + frames * static_cast<std::size_t>(channels_), 0.0f);
  return finite;
}

}  // namespace platform::audio::vst
