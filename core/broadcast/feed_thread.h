#pragma once
// The feed thread of one running output: it reads the output mixer whenever
// the broadcast DSP has put audio into the output's push stream, and that read
// drives the encoder. Part of the stream output engine (broadcast_main.h).
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/model/BaseType.h"
#include "platform/audio/bass_defs.h"
#include "platform/os/auto_reset_event.h"

// Owned by the engine, which joins and frees it once it has ended; the
// output's ReaderThrd only refers to it.
class TBroadcastFeedEncoderThrd {
 public:
  static constexpr DWORD kMaxRead = 51200;       // bytes per read of the mixer
  static constexpr int kReadsPerWake = 50;       // then the thread waits for the next block
  static constexpr int kReadsBeforeBreather = 10;  // then it sleeps 1 ms, so a backlog starves nobody

  TBroadcastFeedEncoderThrd();
  ~TBroadcastFeedEncoderThrd();
  TBroadcastFeedEncoderThrd(const TBroadcastFeedEncoderThrd&) = delete;
  TBroadcastFeedEncoderThrd& operator=(const TBroadcastFeedEncoderThrd&) = delete;

  HSTREAM MixChan = 0;
  std::atomic<HSTREAM> SrcChan{0};
  DWORD WmaEnc = 0;
  TEncoderNotifyData* EncNotifyObj = nullptr;

  void Start();
  // Signals the read event: never blocks, never allocates (the broadcast DSP
  // calls it on the audio path).
  void SignalRead();
  void Terminate();
  bool Terminated() const { return FTerminated.load(); }
  // True once Execute has ended, or for a thread that was told to end without
  // ever running (a statistics-only output's).
  bool Finished() const;
  void Join();

 private:
  void Execute();
  bool DropBacklog(HSTREAM source);
  void PumpMixer(HSTREAM source);
  void UnhookFromOutputs();

  platform::os::AutoResetEvent FReadEvent;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FFinished{false};
  std::vector<char> FBuffer;
  std::jthread FThread;  // last: joined before the members it uses go
};
