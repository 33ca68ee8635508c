// The engine's module start and end, and the start and stop of an output:
// its mixer, push stream and paused encoder, then its connection thread.
#include "core/broadcast/broadcast_main.h"

#include <sys/resource.h>

#include <cerrno>
#include <chrono>

#include "core/broadcast/broadcast_engine.h"
#include "core/broadcast/broadcast_title.h"
#include "core/util/wox_utils.h"
#include "platform/audio/bass.h"
#include "platform/audio/enc/encoder.h"

namespace broadcast_engine {
std::unique_ptr<TBroadcastEngine> Engine;
}  // namespace broadcast_engine

using namespace broadcast_engine;

namespace {

constexpr DWORD kFloatDecode = BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE;  // 0x200100
// Freed with the mixer, no rate limit on cast data, paused, float to 16-bit,
// no header. The command line is handed over as UTF-8, the program's own
// text encoding, so the UTF-16 flag is not set.
constexpr DWORD kEncoderStartFlags = BASS_ENCODE_AUTOFREE | BASS_ENCODE_CAST_NOLIMIT | BASS_ENCODE_PAUSE |
                                     BASS_ENCODE_FP_16BIT | BASS_ENCODE_NOHEAD;
constexpr DWORD kUserEncoderFlags = BASS_ENCODE_AUTOFREE | BASS_ENCODE_PAUSE;  // 0x40020
constexpr DWORD kSplitFlags = BASS_STREAM_DECODE | BASS_SPLIT_SLAVE;            // 0x201000
constexpr std::int32_t kStatsOnlyRate = 44100;

// Step 5 of a start: the output mixer and what feeds it.
void CreateOutputMixer(std::int32_t index, TBroadcastOutput& output) {
  if (output.StatsOnly()) {
    output.MixChan = BASS_Mixer_StreamCreate(kStatsOnlyRate, 2, kFloatDecode);
    output.SplitChan = 0;
    return;
  }
  output.MixChan = BASS_Mixer_StreamCreate(static_cast<DWORD>(output.iSampleRate()),
                                           static_cast<DWORD>(OutputMixerChannels(output)), kFloatDecode);
  CreateOutputFeed(index);
  if (NeedSecondSource(output)) {
    const HSTREAM split = BASS_Split_StreamCreate(Engine->SecondChan, kSplitFlags, nullptr);
    BASS_Mixer_StreamAddChannel(output.MixChan, split, BASS_STREAM_AUTOFREE);
  }
  output.StationLogoSent = false;
}

// Step 6: the paused encoder on the mixer; false (logged, retried) when it
// cannot be started.
bool StartEncoder(std::int32_t index, TBroadcastOutput& output, const std::string& commandLine) {
  output.hEncoder = output.StatsOnly()
                        ? BASS_Encode_StartUser(output.MixChan, nullptr, kUserEncoderFlags, NullEncoderProc, nullptr)
                        : BASS_Encode_Start(output.MixChan, commandLine.c_str(), kEncoderStartFlags, nullptr, nullptr);
  if (output.hEncoder == 0) {
    output.ConnectError = Fmt("Cannot start encoder for broadcasting (output %d). Error code: %d", index + 1,
                              BASS_ErrorGetCode());
    Log(output.ConnectError);
    ScheduleReconnect(output.ReconnectMS(), output.ID());
    return false;
  }
  CopyPriorityClass(output.hEncoder);
  return true;
}

}  // namespace

void BroadcastMainInitialize() {
  if (!Engine) Engine = std::make_unique<TBroadcastEngine>();
}

void BroadcastMainFinalize() {
  if (!Engine) return;
  CancelReconnect(-1);
  if (Engine->BroadcastDSP != 0) DetachBroadcastSource();
  if (Engine->Settings) {
    TOutputsLockGuard lock;
    for (std::size_t i = 0; i < Engine->Settings->BOutputs().Count(); ++i) StopOutput(static_cast<std::int32_t>(i));
  }
  JoinAllThreads();
  // A restart queued to the main thread before the outputs stopped may have
  // run while the threads were joined: its timer goes too.
  CancelReconnect(-1);
  {
    // Callbacks on the audio library's threads read the engine under the lock.
    TOutputsLockGuard lock;
    Engine.reset();
  }
  // A stopped encoder's threads may still be on their way out: a built-in
  // server reports its listeners gone through the client callback, which takes
  // the output lock. They end before the modules below this one (the lock
  // among them) do.
  platform::audio::enc::WaitForEncoderThreads(std::chrono::seconds(5));
}

void InitBroadcast(TBroadcastSettings* settings, TLogTextProc logProc, std::string programFolder,
                   std::string dataFolder, TSecondSourceQuery secondSourceQuery,
                   platform::os::WindowHandle outputEventWnd) {
  BroadcastMainInitialize();
  TOutputsLockGuard lock;
  Engine->Settings = settings;
  Engine->LogProc = std::move(logProc);
  Engine->ProgramFolder = std::move(programFolder);
  Engine->DataFolder = std::move(dataFolder);
  Engine->SecondSourceQuery = std::move(secondSourceQuery);
  Engine->OutputEventWnd = outputEventWnd;
}

void SetBroadcastTitle(const std::string& /*title*/) {
  if (!Engine) return;
  TBroadcastSettings* settings = nullptr;
  TLogTextProc logProc;
  {
    TOutputsLockGuard lock;
    settings = Engine->Settings;
    logProc = Engine->LogProc;
  }
  StartTitleUpdater(settings, std::move(logProc));
  TriggerTitleUpdate();
}

bool NeedSecondSource(const TBroadcastOutput& output) {
  return Engine && Engine->SecondSourceQuery && Engine->SecondSourceQuery(output);
}

void CreateOutputFeed(std::int32_t index) {
  TOutputsLockGuard lock;
  if (!ValidIndex(index)) return;
  TBroadcastOutput& output = OutputAt(index);
  if (!output.bEnabled()) return;
  if (output.SplitChan != 0) {
    BASS_StreamFree(output.SplitChan);
    output.SplitChan = 0;
  }
  BASS_CHANNELINFO info;
  BASS_ChannelGetInfo(Engine->SourceChan, &info);
  output.SplitChan = BASS_StreamCreate(info.freq, info.chans, kFloatDecode, STREAMPROC_PUSH, nullptr);
  BASS_Mixer_StreamAddChannel(output.MixChan, output.SplitChan, 0);
  // A running feed thread reads the new stream's queue from now on.
  if (output.ReaderThrd != nullptr) output.ReaderThrd->SrcChan = output.SplitChan;
}

void CopyPriorityClass(HENCODE encoder) {
  const DWORD pid = BASS_Encode_GetProcessId(encoder);
  if (pid == 0) return;  // a statistics-only output runs no program
  errno = 0;
  const int own = getpriority(PRIO_PROCESS, 0);
  if (own == -1 && errno != 0) return;
  setpriority(PRIO_PROCESS, static_cast<id_t>(pid), own);
}

void NullEncoderProc(HENCODE, DWORD, const void*, DWORD, void*) {}

void StartOutput(std::int32_t index) {
  if (!Engine || !Engine->Settings) return;
  StopOutput(index);
  TOutputsLockGuard lock;
  if (!ValidIndex(index)) return;
  TBroadcastOutput& output = OutputAt(index);
  if (!output.bEnabled()) return;

  const TEncoderCommand command = BuildEncoderCommand(output, *Engine->Settings, Engine->ProgramFolder);
  output.LastCastTitle.clear();
  CreateOutputMixer(index, output);
  // A Windows Media output's encoder is opened by its connection thread.
  if (!output.IsWMA() && !StartEncoder(index, output, command.CommandLine)) return;

  Engine->StartTokens[output.ID()] = Engine->NextStartToken++;
  auto thread = std::make_unique<TBroadcastInitThrd>(Utf8ToAnsi(command.ContentType), index, Engine->OutputEventWnd);
  thread->Start();
  AdoptInitThread(std::move(thread));
}

void StopOutput(std::int32_t index) {
  if (!Engine || !Engine->Settings) return;
  TOutputsLockGuard lock;
  ReapThreads();
  if (!ValidIndex(index)) return;
  TBroadcastOutput& output = OutputAt(index);
  // Whatever this start still reports (a connection result, an output event)
  // no longer concerns the output.
  Engine->StartTokens.erase(output.ID());
  // Removed first, so that the stop produces no reconnect.
  if (output.hEncoder != 0) BASS_Encode_SetNotify(output.hEncoder, nullptr, nullptr);
  if (output.SplitChan != 0) {
    BASS_StreamFree(output.SplitChan);
    output.SplitChan = 0;
  }
  if (output.MixChan != 0) {
    BASS_StreamFree(output.MixChan);
    output.MixChan = 0;
  }
  StopFeedThread(index);
  if (output.hEncoder != 0 && !output.IsWMA()) BASS_Encode_Stop(output.hEncoder);
  output.hEncoder = 0;
  output.Listeners(0);
  output.PeakListeners(0);
  output.LastCastTitle.clear();
}
