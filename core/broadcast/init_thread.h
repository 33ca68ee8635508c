#pragma once
// The connection thread of one output start: opens the output's server side
// (a cast server, the built-in server or a Windows Media encoder) while the
// main thread goes on, then stores the result. Part of the stream output
// engine (broadcast_main.h).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/model/BaseType.h"
#include "platform/os/message_window.h"

// Created and started by StartOutput; owned by the engine, which joins and
// frees it once it has ended.
class TBroadcastInitThrd {
 public:
  TBroadcastInitThrd(std::string Acontent, std::int32_t AoutIdx, platform::os::WindowHandle AhwndPlayer);
  ~TBroadcastInitThrd();
  TBroadcastInitThrd(const TBroadcastInitThrd&) = delete;
  TBroadcastInitThrd& operator=(const TBroadcastInitThrd&) = delete;

  void Start();
  bool Finished() const { return FFinished.load(); }
  // Join for a finished thread; JoinServingMainThread for one that may still
  // be waiting for the main thread.
  void Join();
  void JoinServingMainThread();

  // Caller holds the output lock: finds the output by its ID again and stores
  // its index in outIdx (-1 when gone).
  bool LocateOutput();
  // Extra header lines for a cast connection ("icy-icq:", "icy-aim:",
  // "icy-irc:", each ended by CR LF); empty when the output is gone.
  std::string BuildCastHeaders();
  // Puts the intro file in front of the live audio (output lock held).
  void PlayIntro();

 private:
  void Execute();
  bool CopyOutput();
  void CopyStationInfo();
  void EncodeStationTexts();
  bool Connect(std::int32_t& errorCode);
  bool ConnectInternalServer();
  bool ConnectWMA(std::int32_t& errorCode);
  bool ConnectCast();
  void StoreResult(bool connected, std::int32_t errorCode);
  void StoreSuccess(TBroadcastOutput& output);
  void StoreFailure(TBroadcastOutput& output, const std::string& text);

  std::string content;
  std::int32_t outIdx;
  platform::os::WindowHandle hwndPlayer;
  std::int32_t FId = -1;
  std::uint64_t FStartToken = 0;  // the start that created the thread
  std::unique_ptr<TBroadcastOutput> FCopy;
  std::string FStationTitle, FStationUrl, FStationGenre, FStationDescription;
  std::atomic<bool> FFinished{false};
  std::jthread FThread;  // last: joined before the members it uses go
};
