#pragma once
// Runs a channel's interleaved float block through a plug-in's separate input
// and output buffers. Everything is allocated up front: a run allocates
// nothing and takes no lock.
//
// How the channel's channels meet the plug-in's inputs and outputs:
//  - input i takes channel i modulo the channel count when the plug-in has at
//    least as many inputs as the channel has channels (a mono channel feeds
//    both inputs of a stereo plug-in; a side-chain input hears the signal
//    itself); with fewer inputs, input i takes the average of the channels c
//    with c modulo the input count = i (a mono plug-in hears the mid signal);
//  - channel c takes output c modulo the output count (a mono plug-in's
//    output goes to both sides; outputs beyond the channel count are dropped).
#include <cstddef>
#include <vector>

#include "platform/audio/vst_host/vst_abi.h"

namespace platform::audio::vst {

class BlockRunner {
 public:
  BlockRunner(int channels, int inputs, int outputs, int max_frames);

  int Channels() const { return channels_; }
  int MaxFrames() const { return max_frames_; }

  // Processes `frames` frames of `block` in place, in pieces of at most
  // MaxFrames(). When the plug-in produced anything but finite numbers, the
  // whole block becomes silence and the result is false.
  bool Run(PluginDescriptor* plugin, float* block, std::size_t frames);

 private:
  void FillInputs(const float* block, std::size_t frames);
  // Writes the outputs into the block; false when one was not finite.
  bool TakeOutputs(float* block, std::size_t frames);
  void Process(PluginDescriptor* plugin, std::size_t frames);

  int channels_;
  int max_frames_;
  std::vector<std::vector<int>> input_sources_;  // per input: the channels it averages
  std::vector<float> input_storage_;
  std::vector<float> output_storage_;
  std::vector<float*> inputs_;
  std::vector<float*> outputs_;
};

}  // namespace platform::audio::vst
