/*
 * Lets a test observe a guard through two channels: the log that started doubles append to, whose
 * path they inherit in the environment, and the error boxes collected under a mutex. The usual
 * order is to set the double's environment, start it and wait for its socket, then run the guard
 * and poll the log. Tear-down joins the guard's thread before it ends leftover programs.
 */
#pragma once
// Runs the guard's logic on a thread of the test with short waits, against
// the probe double (probe_double/probe_double.cpp), and reads the double's log.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/window_probe.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_env.h"
#include "watchdog/guard.h"

namespace watchdog::test {

using namespace std::chrono_literals;

struct DoubleStart {
  pid_t pid = 0;
  std::vector<std::string> args;
};

inline watchdog::GuardTimings ShortTimings() {
  watchdog::GuardTimings timings;
  timings.probePause = 100ms;
  timings.probeTimeout = 150ms;
  timings.startupWait = 5s;
  timings.settleAfterStart = 100ms;
  timings.restartGrace = 300ms;
  timings.oldProgramWait = 2s;
  timings.afterOldProgram = 10ms;
  timings.installerWait = 5s;
  return timings;
}

class GuardFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = brenvoy::test::MakeTempDir("guard");
    log_ = (folder_ / "double.log").string();
    setenv("PROBE_DOUBLE_LOG", log_.c_str(), 1);
    // The environment belongs to the whole test process, so settings of an earlier test would
    // otherwise reach this one's doubles.
    unsetenv("PROBE_DOUBLE_ANSWER");
    unsetenv("PROBE_DOUBLE_HANG_PROBES");
    unsetenv("PROBE_DOUBLE_HANG_MS");
    options_.timings = ShortTimings();
    options_.showError = [this](const std::string& text, const std::string& caption) {
      std::lock_guard lock(boxMutex_);
      boxes_.push_back(caption + ": " + text);
    };
  }

  void TearDown() override {
    // Assigning an empty jthread requests a stop and joins the old thread, so the guard can start
    // nothing more once the log is read below.
    guard_ = {};  // stops the loop; the guard ends the program it started
    // Programs that restart mode handed on are this process's children now.
    for (const DoubleStart& start : Starts()) {
      // Only a child not yet reaped: its id cannot have been reused.
      if (waitpid(start.pid, nullptr, WNOHANG) == 0 && kill(start.pid, SIGKILL) == 0) waitpid(start.pid, nullptr, 0);
    }
  }

  // Starts the double as the program the guard is to watch; waits for its window.
  void StartDouble() {
    double_ = brenvoy::test::ChildProcess({PROBE_DOUBLE_PATH});
    doublePid_ = double_.pid();
    // A guard started before the socket exists could find no window and start a second copy.
    ASSERT_TRUE(WaitUntil([&] { return platform::os::ProbeSocketExists(doublePid_, "TForm4"); }, 5s));
  }

  // The thread uses options_ and exitCode_ without a lock: set the options before this call and
  // read the exit code only after the join.
  void RunGuardInBackground(std::vector<std::string> args) {
    guard_ = std::jthread([this, args = std::move(args)](std::stop_token stop) {
      exitCode_ = watchdog::RunGuard(args, options_, stop);
    });
  }

  // Turns a line such as "start 120 +?wdog_resume 99" into pid 120 with two arguments and skips
  // probe lines. Arguments are split at spaces, so one that contains a space comes back as
  // several.
  std::vector<DoubleStart> Starts() const {
    std::vector<DoubleStart> starts;
    for (const std::string& line : LogLines()) {
      std::istringstream words(line);
      std::string kind;
      DoubleStart start;
      words >> kind >> start.pid;
      if (kind != "start") continue;
      for (std::string word; words >> word;) start.args.push_back(word);
      starts.push_back(start);
    }
    return starts;
  }

  // The space after the id keeps ids apart: "probe 12 " does not match a line that begins "probe
  // 123 ".
  int ProbesTakenBy(pid_t pid) const {
    int count = 0;
    const std::string prefix = "probe " + std::to_string(pid) + " ";
    for (const std::string& line : LogLines()) count += line.starts_with(prefix) ? 1 : 0;
    return count;
  }

  // A log that does not exist yet gives an empty list, so polling may begin before the first
  // start.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::vector<std::string> Boxes() {
    std::lock_guard lock(boxMutex_);
    return boxes_;
  }

  static bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::filesystem::path folder_;
  std::string log_;
  watchdog::GuardOptions options_;
  brenvoy::test::ChildProcess double_;
  pid_t doublePid_ = 0;
  // The members below are destroyed before this thread, which uses them, so TearDown has to join
  // it first.
  std::jthread guard_;
  int exitCode_ = -1;
  std::mutex boxMutex_;
  std::vector<std::string> boxes_;
};

}  // namespace watchdog::test
