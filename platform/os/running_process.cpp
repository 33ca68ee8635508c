#include "platform/os/running_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "platform/os/internal/dispatch.h"

namespace platform::os {
namespace {

constexpr std::string_view kDeletedMark = " (deleted)";

std::string ReadLink(const std::string& link) {
  char buffer[PATH_MAX];
  const ssize_t length = readlink(link.c_str(), buffer, sizeof buffer);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace

std::string ProcessProgramFile(pid_t pid) {
  if (pid <= 0) return {};
  std::string file = ReadLink("/proc/" + std::to_string(pid) + "/exe");
  if (file.size() > kDeletedMark.size() && file.ends_with(kDeletedMark)) {
    file.resize(file.size() - kDeletedMark.size());
  }
  return file;
}

std::string CanonicalProgramPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

std::optional<RunningProcess> RunningProcess::OpenIfRunning(pid_t pid, const std::string& programPath) {
  if (pid <= 0 || programPath.empty()) return std::nullopt;
  // The pidfd first, the check after: should the id be reused in between, the
  // pidfd still names the process that has ended, which the check below sees.
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.Valid()) return std::nullopt;
  const std::string running = ProcessProgramFile(pid);
  if (running.empty() || running != CanonicalProgramPath(programPath)) return std::nullopt;
  RunningProcess process(pid, std::move(pidfd));
  // Still running after the program file was read: the file read was this
  // process's own, because an id is not handed out again while it lives.
  if (process.HasEnded()) return std::nullopt;
  return process;
}

bool RunningProcess::HasEnded() const { return WaitForEnd(std::chrono::milliseconds(0)); }

bool RunningProcess::WaitForEnd(std::chrono::milliseconds timeout) const {
  const auto deadline = internal::DeadlineAfter(timeout);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{pidfd_.Get(), POLLIN, 0};
    const int waitMs = static_cast<int>(std::clamp<long long>(left.count(), 0, 60 * 1000));
    const int rc = poll(&pfd, 1, waitMs);
    if (rc > 0) return true;  // a pidfd turns readable when its process ends
    if (rc < 0 && errno != EINTR) return false;
    if (rc == 0 && left.count() <= 0) return false;
  }
}

bool RunningProcess::Signal(int signalNumber) {
  return syscall(SYS_pidfd_send_signal, pidfd_.Get(), signalNumber, nullptr, 0) == 0;
}

bool RunningProcess::Terminate() { return Signal(SIGTERM); }

bool RunningProcess::Kill() { return Signal(SIGKILL); }

}  // namespace platform::os
