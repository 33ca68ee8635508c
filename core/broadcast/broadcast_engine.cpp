/*
 * Holds what the engine's parts share: message formatting and logging, finding an output by
 * position or start token, and owning the worker threads. The look-ups read Engine and its outputs
 * without locking, so the caller holds the output lock, while the two thread lists have a mutex of
 * their own. A started thread is adopted into its list, reaped there once it has finished, and
 * otherwise joined at module end.
 */
#include "core/broadcast/broadcast_engine.h"

#include <pthread.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace broadcast_engine {

std::string Fmt(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return {};
  // vsnprintf returns the length the whole text needs, not what it wrote: a text of 2000
  // characters gives n = 2000, and the first 1023 are returned.
  return std::string(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
}

void Log(const std::string& text) {
  if (Engine && Engine->LogProc) Engine->LogProc(text);
}

TLogTextProc LogProcedure() {
  TOutputsLockGuard lock;
  // Returns a copy, which the caller can still call after the lock is released.
  return Engine ? Engine->LogProc : TLogTextProc{};
}

void SetThreadName(const char* name) { pthread_setname_np(pthread_self(), name); }

std::string WithoutLineBreaks(std::string text) {
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  return text;
}

bool ValidIndex(std::int32_t index) {
  return Engine && Engine->Settings && index >= 0 &&
         static_cast<std::size_t>(index) < Engine->Settings->BOutputs().Count();
}

TBroadcastOutput& OutputAt(std::int32_t index) {
  return Engine->Settings->BOutputs().Items(static_cast<std::size_t>(index));
}

bool IsCurrentStart(std::int32_t id, std::uint64_t token) {
  // Token 0 matches no start, since NextStartToken counts from 1.
  if (!Engine || token == 0) return false;
  const auto it = Engine->StartTokens.find(id);
  return it != Engine->StartTokens.end() && it->second == token;
}

void AdoptInitThread(std::unique_ptr<TBroadcastInitThrd> thread) {
  std::lock_guard guard(Engine->ThreadsMutex);
  Engine->InitThreads.push_back(std::move(thread));
}

void AdoptFeedThread(std::unique_ptr<TBroadcastFeedEncoderThrd> thread) {
  std::lock_guard guard(Engine->ThreadsMutex);
  Engine->FeedThreads.push_back(std::move(thread));
}

namespace {
template <class Thread>
void ReapFinished(std::list<std::unique_ptr<Thread>>& threads) {
  std::erase_if(threads, [](const std::unique_ptr<Thread>& thread) {
    // Threads still at work stay listed for a later call, so StopOutput, which reaps under the
    // output lock, does not wait for them here.
    if (!thread->Finished()) return false;
    thread->Join();
    return true;
  });
}
}  // namespace

void ReapThreads() {
  if (!Engine) return;
  std::lock_guard guard(Engine->ThreadsMutex);
  ReapFinished(Engine->InitThreads);
  ReapFinished(Engine->FeedThreads);
}

void JoinAllThreads() {
  // Each list is taken out of the engine before it is joined: a thread being
  // joined may still reach the lists. The connection threads go first, so a
  // feed thread that one of them starts meanwhile is in the second list.
  std::list<std::unique_ptr<TBroadcastInitThrd>> initThreads;
  {
    std::lock_guard guard(Engine->ThreadsMutex);
    initThreads.swap(Engine->InitThreads);
  }
  for (auto& thread : initThreads) thread->JoinServingMainThread();
  std::list<std::unique_ptr<TBroadcastFeedEncoderThrd>> feedThreads;
  {
    std::lock_guard guard(Engine->ThreadsMutex);
    feedThreads.swap(Engine->FeedThreads);
  }
  for (auto& thread : feedThreads) {
    thread->Terminate();
    thread->Join();
  }
}

}  // namespace broadcast_engine
