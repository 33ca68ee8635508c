// The feed thread: each signal of the broadcast DSP makes it read the output
// mixer for as much audio as the push stream holds, which passes that audio
// to the encoder off the audio path.
#include "core/broadcast/feed_thread.h"

#include <algorithm>
#include <chrono>

#include "core/broadcast/broadcast_engine.h"
#include "platform/audio/bass.h"

using namespace broadcast_engine;

namespace {

// An encoder or network that cannot keep up loses audio rather than the
// output falling ever further behind.
constexpr double kBacklogLimitSeconds = 30.0;
constexpr double kBacklogDropSeconds = 20.0;

// Seconds queued in a push stream; 0 for a stale one.
double QueuedSeconds(HSTREAM stream) {
  const DWORD queued = BASS_StreamPutData(stream, nullptr, 0);
  if (queued == 0xFFFFFFFFu) return 0;
  const double seconds = BASS_ChannelBytes2Seconds(stream, queued);
  return seconds > 0 ? seconds : 0;
}

}  // namespace

TBroadcastFeedEncoderThrd::TBroadcastFeedEncoderThrd() : FBuffer(kMaxRead) {}

TBroadcastFeedEncoderThrd::~TBroadcastFeedEncoderThrd() {
  Terminate();
  Join();
}

void TBroadcastFeedEncoderThrd::Start() {
  FStarted = true;
  FThread = std::jthread([this] {
    SetThreadName("BroadcastFeed");
    Execute();
    FFinished = true;
  });
}

void TBroadcastFeedEncoderThrd::SignalRead() { FReadEvent.Set(); }

void TBroadcastFeedEncoderThrd::Terminate() {
  FTerminated = true;
  FReadEvent.Set();
}

bool TBroadcastFeedEncoderThrd::Finished() const {
  return FFinished.load() || (!FStarted.load() && FTerminated.load());
}

void TBroadcastFeedEncoderThrd::Join() {
  if (FThread.joinable()) FThread.join();
}

void TBroadcastFeedEncoderThrd::Execute() {
  while (!FTerminated) {
    FReadEvent.Wait();
    if (FTerminated) break;
    const HSTREAM source = SrcChan.load();
    if (!DropBacklog(source)) break;
    PumpMixer(source);
  }
  // Unhooked under the lock before anything of the thread goes, so the
  // broadcast DSP never signals a thread that is ending.
  UnhookFromOutputs();
}

bool TBroadcastFeedEncoderThrd::DropBacklog(HSTREAM source) {
  if (QueuedSeconds(source) <= kBacklogLimitSeconds) return true;
  const QWORD toDrop = BASS_ChannelSeconds2Bytes(source, kBacklogDropSeconds);
  QWORD dropped = 0;
  while (toDrop != static_cast<QWORD>(-1) && dropped < toDrop) {
    const DWORD chunk = static_cast<DWORD>(std::min<QWORD>(toDrop - dropped, FBuffer.size()));
    const DWORD got = BASS_ChannelGetData(source, FBuffer.data(), chunk);
    if (got == 0xFFFFFFFFu) return false;
    if (got == 0) break;
    dropped += got;
  }
  const std::int32_t index = FindOutputByNotifyData(EncNotifyObj);
  if (const TLogTextProc log = LogProcedure()) {
    log(Fmt("Problem sending data to a server. Please check network upload speed (Output %d)", index + 1));
  }
  return true;
}

// Reads the mixer in pieces of at most kMaxRead bytes until it has read what
// the push stream held, breathing after every tenth read and leaving the rest
// for the next wake after the fiftieth, so that a backlog starves no other
// thread.
void TBroadcastFeedEncoderThrd::PumpMixer(HSTREAM source) {
  for (int reads = 0; !FTerminated;) {
    const double seconds = QueuedSeconds(source);
    if (seconds <= 0) break;
    const QWORD wanted = BASS_ChannelSeconds2Bytes(MixChan, seconds);
    if (wanted == 0 || wanted == static_cast<QWORD>(-1)) break;
    const DWORD got =
        BASS_ChannelGetData(MixChan, FBuffer.data(), static_cast<DWORD>(std::min<QWORD>(wanted, kMaxRead)));
    if (got == 0 || got == 0xFFFFFFFFu) break;
    if (++reads % kReadsBeforeBreather == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (reads % kReadsPerWake == 0) break;
  }
}

void TBroadcastFeedEncoderThrd::UnhookFromOutputs() {
  TOutputsLockGuard lock;
  const std::int32_t index = FindOutput(WithFeedThread(this));
  if (index >= 0) OutputAt(index).ReaderThrd = nullptr;
}

void StopFeedThread(std::int32_t index) {
  if (!ValidIndex(index)) return;
  TBroadcastOutput& output = OutputAt(index);
  if (output.ReaderThrd == nullptr) return;
  TBroadcastFeedEncoderThrd* thread = output.ReaderThrd;
  output.ReaderThrd = nullptr;
  thread->Terminate();
}
