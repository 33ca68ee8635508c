#pragma once
// Mixer channels: the sum of their sources, each converted to the mixer's
// rate and channel count. How a read decides how much to produce is written
// at the top of mixer.cpp.
#include <memory>
#include <optional>

#include "platform/audio/internal/channel.h"

namespace platform::audio {

// One source of a mixer, with its conversion and its place in the mix.
struct MixerSource;

class Mixer final : public Channel {
 public:
  Mixer(DWORD freq, DWORD chans, DWORD flags, DWORD device);

  long Produce(float* out, std::size_t frames) override;
  void OnFreeing() override;

  // Adds `source` (a decoding channel of no other mixer) with the source
  // flags of BASS_Mixer_StreamAddChannelEx, `start` and `length` in mixer
  // bytes. Returns the layer's error code, 0 on success.
  int AddSource(const std::shared_ptr<Channel>& source, DWORD flags, QWORD start, QWORD length);
  // Takes a source out; when it returns the mixer no longer touches it.
  // False when `source` is not one of its sources.
  bool RemoveSource(DWORD source);
  // Changes a source's flags under `mask`; the new flags, nothing when
  // `source` is not one of its sources.
  std::optional<DWORD> SetSourceFlags(DWORD source, DWORD flags, DWORD mask);
  // Bytes of `source` that went into the mix so far (what it delivered, less
  // what still waits for the mix); nothing when it is not one of its sources.
  std::optional<QWORD> SourcePosition(DWORD source);
  // Replaces a source's volume envelope (positions in mixer bytes from when
  // the source starts contributing; none removes it); false when `source` is
  // not one of its sources.
  bool SetSourceEnvelope(DWORD source, const BASS_MIXER_NODE* nodes, DWORD count);

 private:
  std::shared_ptr<MixerSource> Find(DWORD source);
  void RetireFinished(const std::vector<std::shared_ptr<MixerSource>>& list);

  SnapshotList<MixerSource> sources_;
};

// The mixer behind `channel`, null when it is no mixer.
Mixer* AsMixer(const std::shared_ptr<Channel>& channel);
// The mixer `source` sits in, kept alive by `holder`; null when none.
Mixer* MixerOf(Channel& source, std::shared_ptr<Channel>& holder);

}  // namespace platform::audio
