#include "platform/os/descriptor_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::os {
namespace {

// Runs `body` in a forked child (whose limits do not touch this process) and
// returns its exit code.
template <typename Body>
int InChild(Body body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(DescriptorLimitTest, TheSoftLimitIsRaisedToTheHardLimit) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 64) GTEST_SKIP() << "hard limit " << limit.rlim_max << " leaves nothing to lower";
  const int code = InChild([&limit] {
    rlimit low = limit;
    low.rlim_cur = 32;
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) return 10;
    if (DescriptorLimit() != 32) return 11;
    if (RaiseDescriptorLimit() != limit.rlim_max) return 12;
    rlimit now{};
    if (getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur != limit.rlim_max || now.rlim_max != limit.rlim_max) {
      return 13;
    }
    // Already at the hard limit: nothing changes.
    return RaiseDescriptorLimit() == limit.rlim_max ? 0 : 14;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace platform::os
