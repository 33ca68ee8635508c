// The mixer add-on's entry points: argument checks, handle look-ups and error
// codes around the mixer channels of internal/mixer.cpp.
#include "platform/audio/bass.h"
#include "platform/audio/internal/mixer.h"

using namespace platform::audio;

namespace {

// The mixer that `channel` is a source of, kept alive by `holder`: null with
// the code set (5 for a stale channel, 37 for one in no mixer).
Mixer* SourcesMixer(DWORD channel, std::shared_ptr<Channel>& holder) {
  // This reference to the source ends with the function; `holder` keeps the mixer alive, not the
  // source. The callers therefore go on with the channel handle and must handle a source that has
  // gone meanwhile.
  auto source = FindChannel(channel);
  if (!source) return Fail(BASS_ERROR_HANDLE, static_cast<Mixer*>(nullptr));
  // The raw pointer is good only while the caller's `holder` lives, so keep both in the same
  // scope.
  Mixer* mixer = MixerOf(*source, holder);
  if (!mixer) return Fail(BASS_ERROR_NOTAVAIL, static_cast<Mixer*>(nullptr));
  return mixer;
}

}  // namespace

HSTREAM BASS_Mixer_StreamCreate(DWORD freq, DWORD chans, DWORD flags) {
  // Accepts 1 to 1,000,000 Hz and 1 to 32 channels. The rate is tested first, so 0 Hz with 0
  // channels reports BASS_ERROR_FREQ.
  if (freq == 0 || freq > 1'000'000) return Fail(BASS_ERROR_FREQ, HSTREAM{0});
  if (chans == 0 || chans > 32) return Fail(BASS_ERROR_FORMAT, HSTREAM{0});
  // The UTF-16 bit means nothing for a mixer; it is accepted and dropped.
  auto mixer = std::make_shared<Mixer>(freq, chans, flags & ~BASS_UNICODE, CurrentDevice());
  // Read before the move below, after which `mixer` may be empty.
  const HSTREAM h = mixer->handle;
  RegisterChannel(std::move(mixer));
  return Succeed(h);
}

BOOL BASS_Mixer_StreamAddChannelEx(HSTREAM mixer_handle, DWORD channel, DWORD flags, QWORD start, QWORD length) {
  auto mixer_channel = FindChannel(mixer_handle);
  // The look-up result goes in untested, so the one null check after it covers a stale handle and
  // a channel that is no mixer. Both give 5.
  Mixer* mixer = AsMixer(mixer_channel);
  if (!mixer) return Fail(BASS_ERROR_HANDLE, FALSE);
  auto source = FindChannel(channel);
  if (!source) return Fail(BASS_ERROR_HANDLE, FALSE);
  const int error = mixer->AddSource(source, flags, start, length);
  if (error != BASS_OK) return Fail(error, FALSE);
  return Succeed(TRUE);
}

BOOL BASS_Mixer_StreamAddChannel(HSTREAM mixer, DWORD channel, DWORD flags) {
  // The error code is set by the call it forwards to, so nothing is added here.
  return BASS_Mixer_StreamAddChannelEx(mixer, channel, flags, 0, 0);
}

BOOL BASS_Mixer_ChannelRemove(DWORD channel) {
  std::shared_ptr<Channel> holder;
  Mixer* mixer = SourcesMixer(channel, holder);
  if (!mixer) return FALSE;
  // Another thread may take the source out after the look-up above. That ends with the same 37 as
  // a channel that was in no mixer to begin with.
  if (!mixer->RemoveSource(channel)) return Fail(BASS_ERROR_NOTAVAIL, FALSE);
  return Succeed(TRUE);
}

DWORD BASS_Mixer_ChannelFlags(DWORD channel, DWORD flags, DWORD mask) {
  // All bits set marks failure, because 0 is a valid result: a source with no flags.
  constexpr DWORD kError = 0xFFFFFFFF;
  std::shared_ptr<Channel> holder;
  Mixer* mixer = SourcesMixer(channel, holder);
  if (!mixer) return kError;
  const auto changed = mixer->SetSourceFlags(channel, flags, mask);
  if (!changed) return Fail(BASS_ERROR_NOTAVAIL, kError);
  return Succeed(*changed);
}

HSTREAM BASS_Mixer_ChannelGetMixer(DWORD channel) {
  auto source = FindChannel(channel);
  if (!source) return Fail(BASS_ERROR_HANDLE, HSTREAM{0});
  // Loaded once into a local, so the value tested is the value returned. Two loads could see a
  // removal in between and report success with handle 0.
  const DWORD m = source->mixer.load();
  if (m == 0) return Fail(BASS_ERROR_NOTAVAIL, HSTREAM{0});
  return Succeed(m);
}

QWORD BASS_Mixer_ChannelGetPosition(DWORD channel, DWORD mode) {
  constexpr QWORD kError = ~QWORD{0};
  std::shared_ptr<Channel> holder;
  Mixer* mixer = SourcesMixer(channel, holder);
  if (!mixer) return kError;
  // Tested after the look-up, so a stale channel gives 5 whatever the mode.
  if (mode != BASS_POS_BYTE) return Fail(BASS_ERROR_NOTAVAIL, kError);
  const auto position = mixer->SourcePosition(channel);
  if (!position) return Fail(BASS_ERROR_NOTAVAIL, kError);
  return Succeed(*position);
}

BOOL BASS_Mixer_ChannelSetEnvelope(DWORD channel, DWORD type, const BASS_MIXER_NODE* nodes, DWORD count) {
  std::shared_ptr<Channel> holder;
  Mixer* mixer = SourcesMixer(channel, holder);
  if (!mixer) return FALSE;
  if (type != BASS_MIXER_ENV_VOL) return Fail(BASS_ERROR_ILLTYPE, FALSE);
  // `nodes` and `count` are passed on unchecked, and a refusal for whatever reason is reported as
  // 37.
  if (!mixer->SetSourceEnvelope(channel, nodes, count)) return Fail(BASS_ERROR_NOTAVAIL, FALSE);
  return Succeed(TRUE);
}
