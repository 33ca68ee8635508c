#include "platform/os/main_thread.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <deque>
#include <exception>

#include "platform/os/internal/dispatch.h"

namespace platform::os {
namespace internal {
namespace {

using Clock = std::chrono::steady_clock;

// How often a serving wait looks at its condition when nobody wakes it.
constexpr std::chrono::milliseconds kWaitSlice{2};

// One entry of the main thread's call queue: either a synchronous call with a
// waiting caller or a queued closure nobody waits for.
struct QueuedCall {
  std::shared_ptr<SyncCall> sync;
  std::function<void()> async;
};

// The queue of calls for the main thread and its link to the application
// object. Lives for the whole process; attaches itself to the application
// object on first use and lets go of it when the object is destroyed.
class Dispatcher {
 public:
  static Dispatcher& Instance() {
    static Dispatcher dispatcher;
    return dispatcher;
  }

  bool IsMainThread() {
    QThread* main_thread = nullptr;
    {
      std::lock_guard lock(mutex_);
      AttachLocked();
      main_thread = main_thread_;
    }
    return main_thread != nullptr && QThread::currentThread() == main_thread;
  }

  bool Push(QueuedCall call) {
    std::lock_guard lock(mutex_);
    AttachLocked();
    if (app_ == nullptr) return false;
    queue_.push_back(std::move(call));
    ++wake_count_;
    wake_.notify_all();
    if (!drain_posted_) {
      drain_posted_ = true;
      QMetaObject::invokeMethod(
          app_, [] { Instance().DrainFromEventLoop(); }, Qt::QueuedConnection);
    }
    return true;
  }

  bool Post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    AttachLocked();
    if (app_ == nullptr) return false;
    QMetaObject::invokeMethod(
        app_, [fn = std::move(fn)] { RunGuarded(fn, "posted message"); }, Qt::QueuedConnection);
    return true;
  }

  // Main thread: runs the calls queued at this moment, oldest first. Calls
  // queued meanwhile wait for the next round (their own drain event is posted).
  int ServePending() {
    std::size_t count;
    {
      std::lock_guard lock(mutex_);
      count = queue_.size();
    }
    int ran = 0;
    for (; count > 0; --count) {
      QueuedCall call;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) break;
        call = std::move(queue_.front());
        queue_.pop_front();
      }
      if (call.sync) {
        call.sync->Run();
      } else {
        RunGuarded(call.async, "queued main-thread call");
      }
      ++ran;
    }
    return ran;
  }

  // Main thread: sleeps until a call arrives, someone wakes the waiters, or
  // the slice ends.
  void SleepUntilWork(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    const auto seen = wake_count_;
    const auto until = std::min(deadline, Clock::now() + kWaitSlice);
    wake_.wait_until(lock, until, [&] { return !queue_.empty() || wake_count_ != seen; });
  }

  std::size_t PendingCount() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

  void Wake() {
    std::lock_guard lock(mutex_);
    ++wake_count_;
    wake_.notify_all();
  }

 private:
  Dispatcher() = default;

  void AttachLocked() {
    if (app_ != nullptr) return;
    QCoreApplication* app = QCoreApplication::instance();
    // The dying application object is still visible for a moment after its
    // post routines ran; never attach to it again.
    if (app == nullptr || app == gone_app_) return;
    app_ = app;
    main_thread_ = app->thread();
    qAddPostRoutine(&Dispatcher::OnApplicationGone);
  }

  void DrainFromEventLoop() {
    {
      std::lock_guard lock(mutex_);
      drain_posted_ = false;
    }
    ServePending();
  }

  // Runs on the main thread while the application object is destroyed: the
  // calls still queued are dropped and their waiting callers released.
  static void OnApplicationGone() {
    Dispatcher& self = Instance();
    std::deque<QueuedCall> dropped;
    {
      std::lock_guard lock(self.mutex_);
      self.gone_app_ = self.app_;
      self.app_ = nullptr;
      self.main_thread_ = nullptr;
      self.drain_posted_ = false;
      dropped.swap(self.queue_);
      ++self.wake_count_;
      self.wake_.notify_all();
    }
    for (QueuedCall& call : dropped) {
      if (call.sync) call.sync->Drop();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t wake_count_ = 0;
  std::deque<QueuedCall> queue_;
  QCoreApplication* app_ = nullptr;
  const QCoreApplication* gone_app_ = nullptr;
  QThread* main_thread_ = nullptr;
  bool drain_posted_ = false;
};

}  // namespace

void SyncCall::Run() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Pending) return;
    state_ = State::Running;
  }
  const bool returned = RunGuarded(fn_, "main-thread call");
  {
    std::lock_guard lock(mutex_);
    threw_ = !returned;
    state_ = State::Done;
  }
  changed_.notify_all();
}

SyncCall::State SyncCall::Drop() {
  State state;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::Pending) state_ = State::Dropped;
    state = state_;
  }
  changed_.notify_all();
  return state;
}

SyncCall::State SyncCall::Wait(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  const auto finished = [&] { return state_ == State::Done || state_ == State::Dropped; };
  if (deadline == Clock::time_point::max()) {
    changed_.wait(lock, finished);
  } else {
    changed_.wait_until(lock, deadline, finished);
  }
  if (state_ == State::Pending) state_ = State::Dropped;
  if (state_ == State::Running) changed_.wait(lock, finished);
  return state_;
}

bool SyncCall::Completed() const {
  std::lock_guard lock(mutex_);
  return state_ == State::Done && !threw_;
}

bool EnqueueSync(const std::shared_ptr<SyncCall>& call) {
  if (Dispatcher::Instance().Push(QueuedCall{call, {}})) return true;
  call->Drop();
  return false;
}

bool PostToEventLoop(std::function<void()> fn) { return Dispatcher::Instance().Post(std::move(fn)); }

bool RunGuarded(const std::function<void()>& fn, const char* what) {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Brenvoy: %s ended by an exception: %s\n", what, e.what());
  } catch (...) {
    std::fprintf(stderr, "Brenvoy: %s ended by an exception\n", what);
  }
  return false;
}

Clock::time_point DeadlineAfter(std::chrono::milliseconds timeout) {
  const auto now = Clock::now();
  if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
    return Clock::time_point::max();
  }
  return now + timeout;
}

void WakeMainThreadWaiters() { Dispatcher::Instance().Wake(); }

std::size_t PendingMainThreadCalls() { return Dispatcher::Instance().PendingCount(); }

}  // namespace internal

using internal::Dispatcher;

bool IsMainThread() { return Dispatcher::Instance().IsMainThread(); }

bool RunInMainThread(std::function<void()> fn) {
  if (IsMainThread()) {
    fn();
    return true;
  }
  auto call = std::make_shared<internal::SyncCall>(std::move(fn));
  if (!internal::EnqueueSync(call)) return false;
  call->Wait(std::chrono::steady_clock::time_point::max());
  return call->Completed();
}

bool QueueInMainThread(std::function<void()> fn) {
  if (IsMainThread()) {
    fn();
    return true;
  }
  return Dispatcher::Instance().Push(internal::QueuedCall{nullptr, std::move(fn)});
}

bool WaitServingMainThread(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = internal::DeadlineAfter(timeout);
  if (!IsMainThread()) {
    while (!done()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, internal::kWaitSlice));
    }
    return true;
  }
  Dispatcher& dispatcher = Dispatcher::Instance();
  for (;;) {
    dispatcher.ServePending();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    dispatcher.SleepUntilWork(deadline);
  }
}

namespace {

template <typename Thread>
void JoinServing(Thread& thread) {
  if (!thread.joinable()) return;
  if (!IsMainThread()) {
    thread.join();
    return;
  }
  // A helper does the blocking join, so the main thread stays free to serve.
  std::atomic<bool> joined{false};
  std::thread joiner([&] {
    thread.join();
    joined = true;
    internal::WakeMainThreadWaiters();
  });
  WaitServingMainThread([&] { return joined.load(); }, std::chrono::milliseconds::max());
  joiner.join();
}

}  // namespace

void JoinServingMainThread(std::thread& thread) { JoinServing(thread); }
void JoinServingMainThread(std::jthread& thread) { JoinServing(thread); }

int ServeMainThreadCalls() { return IsMainThread() ? Dispatcher::Instance().ServePending() : 0; }

}  // namespace platform::os
