/*
 * Moves hand the descriptor over through Release, which leaves -1 behind, so the emptied source
 * closes nothing later.
 */
#include "platform/os/unique_fd.h"

#include <unistd.h>

#include <utility>

namespace platform::os {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

int UniqueFd::Release() { return std::exchange(fd_, -1); }

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

}  // namespace platform::os
