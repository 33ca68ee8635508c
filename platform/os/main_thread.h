#pragma once
// Calls into the main thread. The main thread is the thread of the Qt
// application object (QCoreApplication::instance()); its event loop runs the
// calls handed over from other threads, in the order they were handed over.
//
// Without an application object (before it is made, after it is gone) there is
// no main thread: IsMainThread() is false everywhere, RunInMainThread and
// QueueInMainThread run nothing and return false, and calls still waiting when
// the application object goes are dropped and their callers released. No call
// ever hangs for want of a main thread.
//
// An exception that escapes a closure handed to the main thread is caught
// there and written to standard error; it never crosses to another thread.
#include <chrono>
#include <functional>
#include <thread>

namespace platform::os {

bool IsMainThread();

// On the main thread runs `fn` at once. On any other thread hands it to the
// main thread and waits until it has run. Returns true when `fn` ran to its
// end. The main thread must not be blocked waiting for the caller meanwhile,
// except in WaitServingMainThread or JoinServingMainThread below.
bool RunInMainThread(std::function<void()> fn);

// On the main thread runs `fn` at once. On any other thread queues it for the
// main thread and returns at once; the closure is kept until it has run.
// Returns false when there is no main thread (the closure is dropped).
bool QueueInMainThread(std::function<void()> fn);

// Waits until `done` returns true or `timeout` has passed; returns the last
// value of `done`. On the main thread the wait keeps running the calls that
// other threads hand over (RunInMainThread, QueueInMainThread, sent window
// messages), so a worker that needs the main thread never deadlocks with it.
// Posted window messages and timers wait for the event loop. On other threads
// this is a plain wait. `done` is checked at least every few milliseconds.
bool WaitServingMainThread(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Joins the thread; on the main thread keeps serving main-thread calls until
// it has ended (a worker that calls RunInMainThread while being joined gets
// its call run). Does nothing for a thread that is not joinable.
void JoinServingMainThread(std::thread& thread);
void JoinServingMainThread(std::jthread& thread);

// Runs the main-thread calls pending at this moment (main thread only);
// returns how many ran.
int ServeMainThreadCalls();

}  // namespace platform::os
