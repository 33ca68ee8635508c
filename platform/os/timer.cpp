#include "platform/os/timer.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QTimerEvent>

#include <memory>
#include <unordered_map>

#include "platform/os/internal/dispatch.h"
#include "platform/os/main_thread.h"

namespace platform::os {
namespace {

struct TimerEntry {
  TimerId id = 0;
  int qt_id = 0;
  bool repeating = true;
  std::function<void()> callback;
};

// The object whose Qt timers drive ours. A child of the application object,
// so it goes with it; only the main thread touches it.
class TimerHost : public QObject {
 public:
  explicit TimerHost(QObject* parent) : QObject(parent) {}

  TimerId Start(std::chrono::milliseconds interval, bool repeating, std::function<void()> callback) {
    const int qt_id = startTimer(std::max<std::chrono::milliseconds>(interval, std::chrono::milliseconds(0)),
                                 Qt::PreciseTimer);
    if (qt_id == 0) return 0;
    auto entry = std::make_shared<TimerEntry>();
    entry->id = ++last_id_;
    entry->qt_id = qt_id;
    entry->repeating = repeating;
    entry->callback = std::move(callback);
    by_qt_id_[qt_id] = entry;
    by_id_[entry->id] = entry;
    return entry->id;
  }

  bool Kill(TimerId id) {
    const auto it = by_id_.find(id);
    if (it == by_id_.end()) return false;
    const std::shared_ptr<TimerEntry> entry = it->second;
    killTimer(entry->qt_id);
    by_qt_id_.erase(entry->qt_id);
    by_id_.erase(it);
    return true;
  }

  bool IsActive(TimerId id) const { return by_id_.contains(id); }

 protected:
  void timerEvent(QTimerEvent* event) override {
    const auto it = by_qt_id_.find(event->timerId());
    if (it == by_qt_id_.end()) return;
    // Our own reference keeps the callback alive if it ends its own timer.
    const std::shared_ptr<TimerEntry> entry = it->second;
    if (!entry->repeating) Kill(entry->id);
    internal::RunGuarded(entry->callback, "timer callback");
  }

 private:
  std::unordered_map<int, std::shared_ptr<TimerEntry>> by_qt_id_;
  std::unordered_map<TimerId, std::shared_ptr<TimerEntry>> by_id_;
  // Shared by every host the process ever has, so ids are never reused.
  static inline TimerId last_id_ = 0;
};

// Main thread only. Null when there is no application object.
TimerHost* Host() {
  static QPointer<TimerHost> host;
  if (host.isNull()) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return nullptr;
    host = new TimerHost(app);  // owned by the application object
  }
  return host.data();
}

TimerId StartTimer(std::chrono::milliseconds interval, bool repeating, std::function<void()> callback) {
  if (!IsMainThread()) return 0;
  TimerHost* host = Host();
  return host == nullptr ? 0 : host->Start(interval, repeating, std::move(callback));
}

}  // namespace

TimerId SetTimer(std::chrono::milliseconds interval, std::function<void()> callback) {
  return StartTimer(interval, true, std::move(callback));
}

TimerId SetOneShotTimer(std::chrono::milliseconds interval, std::function<void()> callback) {
  return StartTimer(interval, false, std::move(callback));
}

bool KillTimer(TimerId id) {
  if (id == 0 || !IsMainThread()) return false;
  TimerHost* host = Host();
  return host != nullptr && host->Kill(id);
}

bool IsTimerActive(TimerId id) {
  if (id == 0 || !IsMainThread()) return false;
  TimerHost* host = Host();
  return host != nullptr && host->IsActive(id);
}

void Timer::SetInterval(std::chrono::milliseconds interval) {
  interval_ = interval;
  if (IsActive()) Start();
}

void Timer::Start() {
  Stop();
  // The timer calls through to this object's callback as it is when it fires.
  id_ = StartTimer(interval_, repeating_, [this] {
    // A copy, so the callback may replace or clear the object's callback.
    const std::function<void()> callback = callback_;
    if (callback) callback();
  });
}

void Timer::Stop() {
  if (id_ != 0) KillTimer(id_);
  id_ = 0;
}

}  // namespace platform::os
