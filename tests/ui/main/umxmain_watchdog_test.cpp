/*
 * Drives StartWatchdog and StopWatchdog with real processes in a fresh temporary folder, where a
 * shell script or a copy of sleep takes the guard's place. The two calls share the global
 * WatchdogPID: a start sets it from the resume arguments or from the process it launched, and a
 * stop acts on the id it finds there. Set-up therefore clears the id before each test.
 */
#include "ui/main/umxmain_watchdog.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/os/running_process.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_env.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class WatchdogStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WatchdogPID = 0;
    appFolder_ = brenvoy::test::MakeTempDir("app").string() + "/";
  }
  // A stand-in guard that writes its working folder and arguments, then waits.
  void WriteGuard() {
    const fs::path guard = appFolder_ + "brenvoy_guard";
    // The unnamed stream closes at the end of this statement, since a script still open for
    // writing can fail to start as busy. In the script, exec keeps the shell's process id, so the
    // stored id names the sleeping process itself.
    std::ofstream(guard) << "#!/bin/sh\necho \"$(pwd) $*\" > args.txt\nexec sleep 60\n";
    chmod(guard.c_str(), 0755);
  }
  std::string appFolder_;
  std::vector<std::string> logged_;
  WatchdogLogFn log_ = [this](const std::string& text) { logged_.push_back(text); };
};

TEST_F(WatchdogStartTest, ResumeArgumentAdoptsGuardAndStartsNone) {
  WriteGuard();
  const struct {
    std::vector<std::string> args;
    pid_t adopted;
  } cases[] = {{{"+?wdog_resume", "1234"}, 1234}, {{"+?wdog_resume", "12x"}, 0}, {{"+?wdog_resume"}, 0}};
  for (const auto& test : cases) {
    // A non-zero start value shows that a malformed or absent id overwrites the old one: "12x" has
    // to turn 99 into 0.
    WatchdogPID = 99;
    StartWatchdog(test.args, true, appFolder_, log_);
    EXPECT_EQ(WatchdogPID, test.adopted);
  }
  // A guard started by mistake needs a moment to write its file, so an immediate check could pass
  // wrongly.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(appFolder_ + "args.txt"));
  EXPECT_TRUE(logged_.empty());
}

TEST_F(WatchdogStartTest, WatchdogOptionStartsGuardWithOwnIdAndPathThenStopEndsIt) {
  WriteGuard();
  StartWatchdog({}, true, appFolder_, log_);
  ASSERT_NE(WatchdogPID, 0);
  const pid_t guard = WatchdogPID;
  // The shell creates the file before echo fills it, so existence alone could still give an empty
  // line.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(appFolder_ + "args.txt") && fs::file_size(appFolder_ + "args.txt") > 0; }, 5s));
  std::ifstream in(appFolder_ + "args.txt");
  std::string line;
  std::getline(in, line);
  const std::string folder = appFolder_.substr(0, appFolder_.size() - 1);
  EXPECT_EQ(line, folder + " " + std::to_string(getpid()) + " " + platform::os::ProcessProgramFile(getpid()));
  StopWatchdog();
  EXPECT_EQ(WatchdogPID, guard);  // keeps its value
  // Signal 0 only asks whether the process exists. A zombie still does, so this fails only after
  // the child was waited for.
  EXPECT_NE(kill(guard, 0), 0) << "the guard was ended and reaped";
}

TEST_F(WatchdogStartTest, WithoutOptionNothingStarts) {
  WriteGuard();
  StartWatchdog({"other"}, false, appFolder_, log_);
  EXPECT_EQ(WatchdogPID, 0);
  StopWatchdog();
  EXPECT_TRUE(logged_.empty());
}

TEST_F(WatchdogStartTest, FailingStartIsLoggedWithSystemText) {
  StartWatchdog({}, true, appFolder_, log_);
  EXPECT_EQ(WatchdogPID, 0);
  EXPECT_EQ(logged_, std::vector<std::string>{"Watchdog error: No such file or directory"});
}

// An adopted guard is ended only when its id still runs brenvoy_guard.
TEST_F(WatchdogStartTest, StopEndsAdoptedGuardButNoOtherProgram) {
  // A copied binary makes brenvoy_guard the process's program file; a script would run as its
  // interpreter.
  fs::copy_file("/bin/sleep", appFolder_ + "brenvoy_guard");
  brenvoy::test::ChildProcess adopted({appFolder_ + "brenvoy_guard", "60"});
  brenvoy::test::ChildProcess stranger({"sleep", "60"});
  StartWatchdog({"+?wdog_resume", std::to_string(stranger.pid())}, true, appFolder_, log_);
  StopWatchdog();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(stranger.Running());

  StartWatchdog({"+?wdog_resume", std::to_string(adopted.pid())}, true, appFolder_, log_);
  StopWatchdog();
  // A death by signal is reported as 128 plus the signal's number, here 128 + 15 = 143.
  EXPECT_EQ(adopted.Wait(5s), 128 + SIGTERM);
}

}  // namespace
