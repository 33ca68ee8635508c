/*
 * Measures in a forked child, so that resetting the peak and whatever the work allocates leave the
 * test process alone. The child resets its peak, reads it before and after the work and sends the
 * difference through a pipe; the parent reads it, reaps the child and checks how it ended.
 */
#include "tests/support/peak_memory.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstring>

namespace brenvoy::test {
namespace {

// The "VmHWM" line of /proc/self/status in bytes; 0 when it cannot be read.
std::size_t PeakResidentBytes() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  std::size_t kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %zu kB", &kib) == 1) break;
  }
  std::fclose(status);
  // The kernel reports kB: 5120 becomes 5242880 bytes. Without a matching line the result stays 0.
  return kib * 1024;
}

// Makes the peak start again from what the process holds now.
bool ResetPeak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return written;
}

}  // namespace

// Changes `work` makes to captured variables stay in the child.
std::optional<std::size_t> PeakMemoryGrowth(const std::function<void()>& work) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  // Each path here ends in _exit, and exceptions are caught, so the child never returns into the
  // test's code.
  if (child == 0) {
    ::close(fds[0]);
    std::size_t growth = 0;
    try {
      if (!ResetPeak()) ::_exit(3);
      const std::size_t before = PeakResidentBytes();
      work();
      const std::size_t after = PeakResidentBytes();
      if (before == 0 || after == 0) ::_exit(3);
      // The values are unsigned, so a plain subtraction could wrap.
      growth = after > before ? after - before : 0;
    } catch (...) {
      ::_exit(4);
    }
    const bool sent = ::write(fds[1], &growth, sizeof growth) == static_cast<ssize_t>(sizeof growth);
    ::_exit(sent ? 0 : 3);
  }
  ::close(fds[1]);
  std::size_t growth = 0;
  // The parent has closed its own write end, so a child that dies without writing gives end of
  // file instead of a read that blocks.
  ssize_t got = 0;
  do {
    got = ::read(fds[0], &growth, sizeof growth);
  } while (got < 0 && errno == EINTR);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof growth) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return growth;
}

}  // namespace brenvoy::test
