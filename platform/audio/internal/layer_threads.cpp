#include "platform/audio/internal/layer_threads.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform::audio::internal {
namespace {

struct Counter {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
};

// Never destroyed: a detached layer thread may still be counting itself out
// while the process exits.
Counter& Threads() {
  static Counter* const counter = new Counter();
  return *counter;
}

}  // namespace

void SpawnLayerThread(const std::string& name, std::function<void()> body) {
  Counter& c = Threads();
  {
    std::lock_guard lock(c.mutex);
    ++c.running;
  }
  std::thread([name, body = std::move(body)]() mutable {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    body();
    // What the body holds (an encoder, a server) goes before the thread
    // counts as ended, so that a waiter sees everything released.
    body = nullptr;
    Counter& counter = Threads();
    std::lock_guard lock(counter.mutex);
    if (--counter.running == 0) counter.idle.notify_all();
  }).detach();
}

bool WaitForLayerThreads(std::chrono::milliseconds timeout) {
  Counter& c = Threads();
  std::unique_lock lock(c.mutex);
  return c.idle.wait_for(lock, timeout, [&] { return c.running == 0; });
}

int LayerThreadCount() {
  Counter& c = Threads();
  std::lock_guard lock(c.mutex);
  return c.running;
}

}  // namespace platform::audio::internal
