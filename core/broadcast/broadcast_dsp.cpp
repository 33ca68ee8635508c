// The broadcast DSP: the one place where the processed source audio enters
// the outputs. It runs inside every read of the main mixer, on the audio path.
#include "core/broadcast/broadcast_engine.h"
#include "platform/audio/bass.h"

using namespace broadcast_engine;

void AttachBroadcastSource(HSTREAM source, HSTREAM second) {
  if (!Engine) return;
  // Moves the DSP: a main mixer made anew must not feed the outputs twice.
  if (Engine->BroadcastDSP != 0) DetachBroadcastSource();
  {
    TOutputsLockGuard lock;
    Engine->SourceChan = source;
    Engine->SecondChan = second;
  }
  // Not under the output lock: the DSP takes it while the mixer is read.
  Engine->BroadcastDSP = BASS_ChannelSetDSP(source, BroadcastDSPProc, nullptr, 0);
}

void DetachBroadcastSource() {
  if (!Engine) return;
  HSTREAM source;
  {
    TOutputsLockGuard lock;
    source = Engine->SourceChan;
  }
  BASS_ChannelRemoveDSP(source, Engine->BroadcastDSP);
}

// One queue append and one event signal per running output: no allocation,
// no waiting on an encoder or the network.
void BroadcastDSPProc(HDSP, DWORD, void* buffer, DWORD length, void*) {
  TOutputsLockGuard lock;
  if (!Engine || !Engine->Settings || !Engine->Settings->bEnableBroadcast()) return;
  auto& outputs = Engine->Settings->BOutputs();
  for (std::size_t i = 0; i < outputs.Count(); ++i) {
    TBroadcastOutput& output = outputs.Items(i);
    if (!output.bEnabled() || output.SplitChan == 0 || output.hEncoder == 0 || output.ReaderThrd == nullptr ||
        output.StatsOnly())
      continue;
    BASS_StreamPutData(output.SplitChan, buffer, length);
    output.ReaderThrd->SignalRead();
  }
}
