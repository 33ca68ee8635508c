#pragma once
// The stream output engine's private state and the helpers its parts share.
// Only the engine's own files include this header; everyone else uses
// broadcast_main.h.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/broadcast/broadcast_main.h"

namespace broadcast_engine {

// The engine state of InitBroadcast and the module state of the feed and
// reconnect logic. Created at module start, freed at module end. The fields
// other threads read are written before any output starts (InitBroadcast) or
// under the output lock.
struct TBroadcastEngine {
  TBroadcastSettings* Settings = nullptr;
  TLogTextProc LogProc;
  std::string ProgramFolder;
  std::string DataFolder;
  TSecondSourceQuery SecondSourceQuery;
  platform::os::WindowHandle OutputEventWnd = 0;

  HSTREAM SourceChan = 0;  // output lock
  HSTREAM SecondChan = 0;  // output lock
  HDSP BroadcastDSP = 0;   // main thread

  std::map<std::int32_t, platform::os::TimerId> ReconnectTimers;  // main thread only

  // The start token of each output's current start (by output ID); an output
  // that is stopped has none. Output lock.
  std::unordered_map<std::int32_t, std::uint64_t> StartTokens;
  std::uint64_t NextStartToken = 1;

  // The engine's threads; finished ones are reaped (joined and freed).
  std::mutex ThreadsMutex;
  std::list<std::unique_ptr<TBroadcastInitThrd>> InitThreads;
  std::list<std::unique_ptr<TBroadcastFeedEncoderThrd>> FeedThreads;
};

// Exists from module start to module end (broadcast_main.cpp).
extern std::unique_ptr<TBroadcastEngine> Engine;

// printf-style formatting of the engine's messages (never localised).
std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Hands a text to the engine's log procedure, when there is one.
void Log(const std::string& text);
// The engine's log procedure, read under the lock, for a caller that must
// log without holding it.
TLogTextProc LogProcedure();
void SetThreadName(const char* name);
// A text can never add a line of its own to a header or a log line.
std::string WithoutLineBreaks(std::string text);

// ---------------------------------------------------------------------------
// Finding outputs (caller holds the output lock)

bool ValidIndex(std::int32_t index);
TBroadcastOutput& OutputAt(std::int32_t index);

// The index of the output `matches` picks, or -1: the one look-up by which
// every part of the engine finds an output again by something it kept of it.
template <class Matcher>
std::int32_t FindOutput(const Matcher& matches) {
  if (!Engine || !Engine->Settings) return -1;
  auto& outputs = Engine->Settings->BOutputs();
  for (std::size_t i = 0; i < outputs.Count(); ++i) {
    if (matches(outputs.Items(i))) return static_cast<std::int32_t>(i);
  }
  return -1;
}

// What an output is found by: its collection ID, its encoder, its feed
// thread, its notify object, or the start that is current for it.
inline auto WithId(std::int32_t id) {
  return [id](const TBroadcastOutput& output) { return output.ID() == id; };
}
inline auto WithEncoder(HENCODE encoder) {
  return [encoder](const TBroadcastOutput& output) { return encoder != 0 && output.hEncoder == encoder; };
}
inline auto WithFeedThread(const TBroadcastFeedEncoderThrd* thread) {
  return [thread](const TBroadcastOutput& output) { return thread != nullptr && output.ReaderThrd == thread; };
}
inline auto WithNotifyData(const TEncoderNotifyData* data) {
  return [data](const TBroadcastOutput& output) { return data != nullptr && output.EncNotifyObj.get() == data; };
}
// The output with this ID is still in the start that has this token.
bool IsCurrentStart(std::int32_t id, std::uint64_t token);
inline auto WithCurrentStart(std::uint64_t token) {
  return [token](const TBroadcastOutput& output) { return IsCurrentStart(output.ID(), token); };
}

// ---------------------------------------------------------------------------
// The engine's threads

void AdoptInitThread(std::unique_ptr<TBroadcastInitThrd> thread);
void AdoptFeedThread(std::unique_ptr<TBroadcastFeedEncoderThrd> thread);
// Joins and frees the threads that have ended.
void ReapThreads();
// Module end: ends and joins every thread (a connection thread may first need
// the main thread, which this call keeps serving).
void JoinAllThreads();

// ---------------------------------------------------------------------------
// Output events

// Tells the output-event window how the start with this token went.
void PostOutputEvent(platform::os::WindowHandle window, std::uint64_t startToken, bool failed);

}  // namespace broadcast_engine
