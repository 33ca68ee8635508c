// The planned restart with a stand-in for brenvoy_guard in the program
// folder: a script that records its arguments and descriptors, waits for the
// old process to end, then tries the single-instance lock the way the
// restarted program does.
#include "ui/main/planned_restart.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/log/wox_logger.h"
#include "core/model/jiv_settings.h"
#include "platform/os/running_process.h"
#include "tests/support/temp_env.h"
#include "ui/main/umxmain_watchdog.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison in the test and not as an exception.
std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The descriptors are listed before the script opens anything to keep, so the list holds what was
// inherited. An ended process stays in /proc as a zombie until its parent collects it, so state Z
// also counts as ended. The result is renamed into place, so a reader that sees the file sees all
// three lines.
constexpr const char* kGuardStandIn = R"(#!/usr/bin/env python3
import fcntl, os, sys, time
fds = []
listing = '/proc/self/fd'
for fd in sorted(os.listdir(listing), key=int):
    try:
        target = os.readlink(listing + '/' + fd)
    except OSError:
        continue  # the listing's own descriptor, closed meanwhile
    if not target.startswith('/proc/'):
        fds.append(fd + '=' + target)
old = int(sys.argv[2])
while os.path.exists('/proc/%d' % old) and open('/proc/%d/stat' % old).read().split(') ')[1][0] != 'Z':
    time.sleep(0.01)
lock = os.open(os.environ['RESTART_TEST_LOCK'], os.O_RDWR)
try:
    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    taken = 'lock taken'
except OSError:
    taken = 'lock held'
out = os.environ['RESTART_TEST_OUT']
with open(out + '.tmp', 'w') as f:
    f.write(' '.join(sys.argv[1:]) + '\n' + ' '.join(fds) + '\n' + taken + '\n')
os.rename(out + '.tmp', out)
)";

TEST(PlannedRestart, StartsTheGuardWithNothingOfOursThenEndsWithZeroAfterWritingTheLog) {
  const fs::path app = brenvoy::test::MakeTempDir("app");
  const fs::path data = brenvoy::test::MakeTempDir("data");
  const fs::path out = brenvoy::test::MakeTempDir("out") / "guard.txt";
  // The temporary stream closes at the end of this statement; a script still open for writing
  // could not be executed.
  std::ofstream(app / "brenvoy_guard") << kGuardStandIn;
  fs::permissions(app / "brenvoy_guard", fs::perms::owner_all);
  ::setenv("RESTART_TEST_LOCK", (data / "~tmp").c_str(), 1);
  ::setenv("RESTART_TEST_OUT", out.c_str(), 1);

  // The block runs in a child process, so its folders and lock stay out of the test process. A
  // PlannedRestart that returns reaches abort, which ends by signal and fails the exit code check.
  EXPECT_EXIT(
      {
        AppFolder = app.string() + "/";
        DataFolder = data.string() + "/";
        if (!CheckSingleInstance()) std::abort();
        InitProgramLog(nullptr, DataFolder);
        // Enough lines that the log's writer is still busy when the restart comes.
        for (int i = 0; i < 20000; ++i) LogMessage("queued line " + std::to_string(i), lkInfo);
        LogMessage("Restarting for the restored settings", lkInfo);
        const std::string error = PlannedRestart();
        std::fprintf(stderr, "returned: %s\n", error.c_str());
        std::abort();
      },
      ::testing::ExitedWithCode(0), "");

  // The script may still be running after the child has ended, so its result is polled for: a look
  // every 20 ms, about 500 in ten seconds.
  ASSERT_TRUE([&] {
    for (auto waited = 0ms; waited < 10s; waited += 20ms, std::this_thread::sleep_for(20ms))
      if (fs::exists(out)) return true;
    return false;
  }()) << "the guard was not started";
  std::istringstream lines(ReadFile(out));
  std::string args, fds, lock;
  std::getline(lines, args);
  std::getline(lines, fds);
  std::getline(lines, lock);
  EXPECT_THAT(args, ::testing::MatchesRegex("--restart [0-9]+ .*"));
  // The test process and its child run the same binary, so the parent's own program file is the
  // expected last argument.
  EXPECT_THAT(args, ::testing::EndsWith(" " + platform::os::ProcessProgramFile(getpid())));
  // An inherited log or lock file would appear here as a further entry. An inherited lock
  // descriptor would also keep the flock alive after the old process ended.
  EXPECT_EQ(fds, "0=/dev/null 1=/dev/null 2=/dev/null");
  EXPECT_EQ(lock, "lock taken");
  // This line was queued behind 20000 others, so finding it shows that the queue was written out
  // before the exit.
  EXPECT_NE(ReadFile(data / "Log" / "pelmorlog.txt").find("Restarting for the restored settings"), std::string::npos);
}

// This call runs in the test process itself, which is why the global folder is cleared afterwards.
// The 2 in the text is ENOENT.
TEST(PlannedRestart, MissingGuardReturnsTheSystemErrorAndTheProgramGoesOn) {
  AppFolder = brenvoy::test::MakeTempDir("noguard").string() + "/";
  EXPECT_EQ(PlannedRestart(), "No such file or directory (2)");
  AppFolder.clear();
}

}  // namespace
