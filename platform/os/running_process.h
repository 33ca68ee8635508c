#pragma once
// A process this program did not necessarily start, reached by its id. It is
// opened only after checking which program file it runs, and held through a
// pidfd from then on, so a signal can never reach a process that merely got
// the same id after the one we meant had ended.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/os/unique_fd.h"

namespace platform::os {

// The program file that process `pid` runs (the target of /proc/<pid>/exe);
// empty when the process is gone, is a zombie or is not ours to look at. A
// program file that was replaced or deleted while the process ran is reported
// under its old path: the kernel's " (deleted)" mark is taken off.
std::string ProcessProgramFile(pid_t pid);

// `path` with every symbolic link and "."/".." resolved; `path` itself when it
// cannot be resolved (the file is gone).
std::string CanonicalProgramPath(const std::string& path);

class RunningProcess {
 public:
  // Opens process `pid` when it runs the program file `programPath` (compared
  // after resolving links; a program file replaced since the process started,
  // as by a rebuild or an update, still counts as that program). Nothing when
  // the process is gone or runs another program.
  static std::optional<RunningProcess> OpenIfRunning(pid_t pid, const std::string& programPath);

  pid_t Pid() const { return pid_; }
  // True once the process has ended (it may not have been reaped yet).
  bool HasEnded() const;
  // SIGTERM / SIGKILL through the pidfd; false when the process had ended.
  bool Terminate();
  bool Kill();
  // Waits up to `timeout` for the process to end; true when it has.
  bool WaitForEnd(std::chrono::milliseconds timeout) const;

 private:
  RunningProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  bool Signal(int signalNumber);

  pid_t pid_ = -1;
  UniqueFd pidfd_;
};

}  // namespace platform::os
