// The intro: a file the listeners hear before the live audio of each
// connection, the live audio then fading in.
#include "core/broadcast/broadcast_engine.h"
#include "platform/audio/bass.h"

using namespace broadcast_engine;

namespace {
constexpr DWORD kFloatDecode = BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE;
constexpr double kFadeInSeconds = 1.0;
}  // namespace

void TBroadcastInitThrd::PlayIntro() {
  TOutputsLockGuard lock;
  if (!Engine || !Engine->Settings || !LocateOutput()) return;
  const TBroadcastSettings& settings = *Engine->Settings;
  TBroadcastOutput& output = OutputAt(outIdx);
  if (!settings.PlayIntro() || output.StatsOnly()) return;
  const HSTREAM intro = BASS_StreamCreateFile(FALSE, settings.IntroFile().c_str(), 0, 0, kFloatDecode);
  if (intro == 0) return;
  // An empty intro plays nothing, and the live audio must not fade in behind it.
  const QWORD length = BASS_ChannelGetLength(intro, BASS_POS_BYTE);
  if (length == 0 || length == static_cast<QWORD>(-1)) {
    BASS_StreamFree(intro);
    return;
  }
  const QWORD delay = BASS_ChannelSeconds2Bytes(output.MixChan, BASS_ChannelBytes2Seconds(intro, length));
  BASS_Mixer_StreamAddChannel(output.MixChan, intro, BASS_STREAM_AUTOFREE);
  // The live audio waits behind the intro and then rises linearly from
  // silence to full level.
  if (BASS_Mixer_ChannelRemove(output.SplitChan)) {
    BASS_Mixer_StreamAddChannelEx(output.MixChan, output.SplitChan, 0, delay, 0);
    const BASS_MIXER_NODE nodes[2] = {{0, 0.0f}, {BASS_ChannelSeconds2Bytes(output.MixChan, kFadeInSeconds), 1.0f}};
    BASS_Mixer_ChannelSetEnvelope(output.SplitChan, BASS_MIXER_ENV_VOL, nodes, 2);
  }
}
