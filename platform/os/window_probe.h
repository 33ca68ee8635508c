#pragma once
// Asking a window of another process whether its program is healthy.
//
// A program's window that can be probed listens on a Unix-domain socket named
// after the process and the window class, "<runtime folder>brenvoy/<pid>.<class>"
// (a folder of the user's own, mode 0700). The socket is served by the Qt event
// loop of the main thread, so a program whose main thread hangs answers
// nothing and the prober's time-out tells it so.
//
// The exchange, one per connection: the prober connects and writes "probe\n";
// the program answers with its value in decimal and a newline ("1\n") and
// closes. Only a peer of the same user is answered.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/os/unique_fd.h"

class QSocketNotifier;

namespace platform::os {

// The folder of the probe sockets, made (mode 0700) when missing. Empty when it
// cannot be made or is not a folder of this user's alone; then no window can be
// probed, which a prober sees as gone.
std::string ProbeSocketFolder();
// The socket path of window class `windowClass` of process `pid`.
std::string ProbeSocketPath(pid_t pid, std::string_view windowClass);

// The listening side, owned by a window. Create and destroy it on the main
// thread (a Qt application object must exist).
class WindowProbeServer {
 public:
  // Listens for window class `windowClass` of this process; `answer` gives
  // the value each probe receives and runs on the main thread.
  WindowProbeServer(std::string windowClass, std::function<int()> answer);
  ~WindowProbeServer();  // stops answering and removes the socket file
  WindowProbeServer(const WindowProbeServer&) = delete;
  WindowProbeServer& operator=(const WindowProbeServer&) = delete;

  bool Listening() const { return listener_.Valid(); }
  // The listening descriptor (non-blocking, close-on-exec), for a crash
  // handler that keeps answering in place of the main thread; -1 when not
  // listening.
  int ListeningDescriptor() const { return listener_.Get(); }
  const std::string& SocketPath() const { return path_; }

 private:
  void AnswerPendingProbes();

  std::string path_;
  std::function<int()> answer_;
  UniqueFd listener_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

// From now on every probe server of this process answers `answer` whatever
// its answer function says. Async-signal-safe: a fatal-signal handler calls it
// so that a main thread still running answers what the crashed program means.
void ForceProbeAnswers(int answer);

// Serves every probe arriving on `listeningFd` with `answer`, for ever, on the
// calling thread. Async-signal-safe (poll, accept, write and close only): for a
// thread parked in a fatal-signal handler.
[[noreturn]] void AnswerProbesForever(int listeningFd, int answer);

// The prober's side.
enum class ProbeStatus {
  Answered,  // `value` holds the answer
  Gone,      // no such window: no socket, nobody listening, or no valid answer
  TimedOut,  // the window exists but did not answer in time
};

struct ProbeResult {
  ProbeStatus status = ProbeStatus::Gone;
  int value = 0;
};

// Probes window class `windowClass` of process `pid`, waiting at most
// `timeout` in all. Blocks the calling thread.
ProbeResult ProbeWindow(pid_t pid, std::string_view windowClass, std::chrono::milliseconds timeout);

// True while process `pid` has a socket file for `windowClass` (its window exists).
bool ProbeSocketExists(pid_t pid, std::string_view windowClass);

}  // namespace platform::os
