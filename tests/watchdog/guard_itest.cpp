// The real brenvoy_guard program with its real waits.
#include "tests/watchdog/guard_fixture.h"

namespace watchdog::test {
namespace {

// A program whose main thread stops is restarted after 21 unanswered probes:
// 21 x (1.5 s pause + 1 s probe) = 52.5 s.
TEST_F(GuardFixture, RealGuardRestartsStoppedProgramAfterTwentyOneProbes) {
  StartDouble();
  brenvoy::test::ChildProcess guard({GUARD_PATH, std::to_string(doublePid_), PROBE_DOUBLE_PATH});
  ASSERT_TRUE(WaitUntil([&] { return ProbesTakenBy(doublePid_) >= 2; }, 10s));
  kill(doublePid_, SIGSTOP);
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return Starts().size() >= 2; }, 90s));
  const auto took = std::chrono::steady_clock::now() - stopped;
  EXPECT_GE(took, 50s);
  EXPECT_LE(took, 60s);
  EXPECT_EQ(Starts()[1].args, (std::vector<std::string>{"+?wdog_resume", std::to_string(guard.pid())}));
  EXPECT_EQ(double_.Wait(5s), 128 + SIGKILL);
  guard.Stop();
  // The restarted program was the guard's child: it runs on, and is ended here.
  const pid_t restarted = Starts()[1].pid;
  ASSERT_TRUE(WaitUntil([&] { return platform::os::ProbeSocketExists(restarted, "TForm4"); }, 10s));
  EXPECT_EQ(platform::os::ProbeWindow(restarted, "TForm4", 2s).value, 1);
  kill(restarted, SIGKILL);
}

TEST_F(GuardFixture, RealGuardRefusesProcessIdThatIsNoNumber) {
  int status = -1;
  brenvoy::test::RunAndCapture({GUARD_PATH, "abc", PROBE_DOUBLE_PATH}, {}, &status);
  EXPECT_EQ(status, watchdog::kGuardRefused);
  brenvoy::test::RunAndCapture({GUARD_PATH, "--restart", "1x", PROBE_DOUBLE_PATH}, {}, &status);
  EXPECT_EQ(status, watchdog::kGuardRefused);
  EXPECT_TRUE(Starts().empty());
}

}  // namespace
}  // namespace watchdog::test
