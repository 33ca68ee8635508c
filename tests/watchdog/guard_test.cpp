/*
 * Checks RunGuard in three uses: watching a program by probes, restarting one, and running an
 * installer before the restart. Watch mode loops until it is stopped, so those tests run it on the
 * fixture's thread and poll the log. Refused command lines and restarts return by themselves and
 * are called directly for their exit code. Where the test started a double itself, the guard's
 * start is the second one in the log; otherwise it is the first.
 */
#include <sys/stat.h>

#include <fstream>

#include "tests/watchdog/guard_fixture.h"

namespace watchdog::test {
namespace {

// The guard runs inside the test process, so the id it hands to the restarted program is the
// test's own.
std::vector<std::string> ResumeArgs() { return {"+?wdog_resume", std::to_string(getpid())}; }

// ---- watch mode ----

TEST_F(GuardFixture, HealthyProgramIsNeverRestarted) {
  StartDouble();
  RunGuardInBackground({std::to_string(doublePid_), PROBE_DOUBLE_PATH});
  ASSERT_TRUE(WaitUntil([&] { return ProbesTakenBy(doublePid_) >= 15; }, 20s));
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_TRUE(double_.Running());
}

TEST_F(GuardFixture, TwentyUnansweredProbesThenAnAnswerDoNotRestart) {
  setenv("PROBE_DOUBLE_HANG_PROBES", "20", 1);
  // A hang of 200 ms outlasts the 150 ms timeout, so the probe goes unanswered, but it ends before
  // the next probe at about 250 ms. Each cycle thus adds one probe to the log.
  setenv("PROBE_DOUBLE_HANG_MS", "200", 1);
  StartDouble();
  RunGuardInBackground({std::to_string(doublePid_), PROBE_DOUBLE_PATH});
  // Probe 21 is answered in time; waiting for five more shows that no restart follows late.
  ASSERT_TRUE(WaitUntil([&] { return ProbesTakenBy(doublePid_) >= 26; }, 30s));
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_TRUE(double_.Running());
}

TEST_F(GuardFixture, TwentyFirstUnansweredProbeRestartsWithResumeArguments) {
  setenv("PROBE_DOUBLE_HANG_PROBES", "21", 1);
  setenv("PROBE_DOUBLE_HANG_MS", "200", 1);
  StartDouble();
  RunGuardInBackground({std::to_string(doublePid_), PROBE_DOUBLE_PATH});
  ASSERT_TRUE(WaitUntil([&] { return Starts().size() >= 2; }, 30s));
  // Exactly 21 shows both that the guard did not give up earlier and that it sent the hung program
  // no further probe.
  EXPECT_EQ(ProbesTakenBy(doublePid_), 21);
  EXPECT_EQ(Starts()[1].args, ResumeArgs());
  // The hung program was ended, not left beside its replacement.
  EXPECT_EQ(double_.Wait(2s), 128 + SIGKILL);
}

// Answers that are not "healthy" and a program that is gone restart at once,
// long before 21 unanswered probes would (21 x 250 ms).
TEST_F(GuardFixture, UnhealthyAnswerRestartsWithinOneCycle) {
  // Set before the start because the double reads its environment only once. The replacement
  // inherits it and answers 0 too, which is why the probes below are counted for the first process
  // id alone.
  setenv("PROBE_DOUBLE_ANSWER", "0", 1);
  StartDouble();
  const auto started = std::chrono::steady_clock::now();
  RunGuardInBackground({std::to_string(doublePid_), PROBE_DOUBLE_PATH});
  ASSERT_TRUE(WaitUntil([&] { return Starts().size() >= 2; }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_EQ(ProbesTakenBy(doublePid_), 1);
  EXPECT_EQ(Starts()[1].args, ResumeArgs());
}

TEST_F(GuardFixture, KilledProgramIsRestartedWithinOneCycle) {
  StartDouble();
  RunGuardInBackground({std::to_string(doublePid_), PROBE_DOUBLE_PATH});
  ASSERT_TRUE(WaitUntil([&] { return ProbesTakenBy(doublePid_) >= 2; }, 10s));
  kill(doublePid_, SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return Starts().size() >= 2; }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 1500ms);
  EXPECT_EQ(Starts()[1].args, ResumeArgs());
  // The restarted program is watched in turn.
  const pid_t restarted = Starts()[1].pid;
  EXPECT_TRUE(WaitUntil([&] { return ProbesTakenBy(restarted) >= 2; }, 10s));
}

// A process that got the watched id but runs another program is not ours:
// the guard finds no window there and starts the program, but leaves it alone.
TEST_F(GuardFixture, ProcessRunningAnotherProgramIsNeverKilled) {
  brenvoy::test::ChildProcess other({"sleep", "60"});
  RunGuardInBackground({std::to_string(other.pid()), PROBE_DOUBLE_PATH});
  ASSERT_TRUE(WaitUntil([&] { return Starts().size() >= 1; }, 10s));
  // Leaves time for a kill that might come after the new program's start.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(other.Running());
}

// ---- command lines refused ----

TEST_F(GuardFixture, ProcessIdThatIsNoNumberIsRefused) {
  // Lenient parsing such as atoi would accept several of these: "12abc" would become 12 and " 1"
  // would become 1, and the guard would act on a process nobody named. The last entry has no id at
  // all.
  const std::vector<std::vector<std::string>> commandLines = {
      {"abc", PROBE_DOUBLE_PATH},
      {"12abc", PROBE_DOUBLE_PATH},
      {"", PROBE_DOUBLE_PATH},
      {"-5", PROBE_DOUBLE_PATH},
      {"--restart", "abc", PROBE_DOUBLE_PATH},
      {"--restart", " 1", PROBE_DOUBLE_PATH},
      {"--restart_reinstall", "x1", PROBE_DOUBLE_PATH, folder_.string()},
      {"--restart"},
  };
  for (const auto& args : commandLines) {
    // The last entry has a single word, so args[1] may be read only after the size check.
    SCOPED_TRACE(args.size() > 1 ? args[0] + " " + args[1] : args[0]);
    EXPECT_EQ(watchdog::RunGuard(args, options_), watchdog::kGuardRefused);
  }
  EXPECT_TRUE(Starts().empty());
}

TEST_F(GuardFixture, WatchModeWithoutProgramOrWithProcessZeroEndsAtOnce) {
  // Zero parses as a number but names no single process: kill with id 0 signals the caller's whole
  // process group.
  EXPECT_EQ(watchdog::RunGuard({"0", PROBE_DOUBLE_PATH}, options_), watchdog::kGuardRefused);
  EXPECT_EQ(watchdog::RunGuard({"1234"}, options_), watchdog::kGuardRefused);
  EXPECT_TRUE(Starts().empty());
}

// ---- restart mode ----

pid_t EndedProcessId() {
  brenvoy::test::ChildProcess ended({"true"});
  const pid_t pid = ended.pid();
  // Waiting reaps the child, so its id no longer names a process; an unreaped one would still
  // exist as a zombie.
  ended.Wait(5s);
  return pid;
}

TEST_F(GuardFixture, RestartWithProcessGoneStartsProgramWithoutWaiting) {
  // Raised from 300 ms so that waiting out the grace would break the 2 s limit below.
  options_.timings.restartGrace = 3s;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(watchdog::RunGuard({"--restart", std::to_string(EndedProcessId()), PROBE_DOUBLE_PATH}, options_),
            watchdog::kGuardDone);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  ASSERT_TRUE(WaitUntil([&] { return Starts().size() == 1; }, 5s));
  // Unlike watch mode, a plain restart passes no resume arguments, since the guard ends and leaves
  // nothing to adopt.
  EXPECT_TRUE(Starts()[0].args.empty());
}

TEST_F(GuardFixture, RestartEndsTheRunningProgramAfterItsGraceAndStartsIt) {
  StartDouble();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(watchdog::RunGuard({"--restart", std::to_string(doublePid_), PROBE_DOUBLE_PATH}, options_),
            watchdog::kGuardDone);
  // The double does not end by itself, so the guard has to let the whole 300 ms pass before it
  // ends it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, options_.timings.restartGrace);
  EXPECT_FALSE(double_.Running());
  ASSERT_TRUE(WaitUntil([&] { return Starts().size() == 2; }, 5s));
  EXPECT_TRUE(Starts()[1].args.empty());
}

// Other "--restart…" forms wait for the old program to end by itself.
TEST_F(GuardFixture, OtherRestartFormsOnlyWait) {
  // The double outlives any wait, so this time is used up in full; 700 ms keeps the test shorter
  // than the fixture's 2 s.
  options_.timings.oldProgramWait = 700ms;
  StartDouble();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(watchdog::RunGuard({"--restartsettings", std::to_string(doublePid_), PROBE_DOUBLE_PATH}, options_),
            watchdog::kGuardDone);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 700ms);
  EXPECT_TRUE(double_.Running());
  ASSERT_TRUE(WaitUntil([&] { return Starts().size() == 2; }, 5s));
}

TEST_F(GuardFixture, RestartNeverKillsProcessRunningAnotherProgram) {
  brenvoy::test::ChildProcess other({"sleep", "60"});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(watchdog::RunGuard({"--restart", std::to_string(other.pid()), PROBE_DOUBLE_PATH}, options_),
            watchdog::kGuardDone);
  // Finishing within the 300 ms grace shows that an id running another program counts as gone and
  // is not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, options_.timings.restartGrace);
  EXPECT_TRUE(other.Running());
  ASSERT_TRUE(WaitUntil([&] { return Starts().size() == 1; }, 5s));
}

TEST_F(GuardFixture, FailingProgramStartIsShown) {
  const std::string missing = (folder_ / "no_such_program").string();
  EXPECT_EQ(watchdog::RunGuard({"--restart", std::to_string(EndedProcessId()), missing}, options_),
            watchdog::kGuardStartFailed);
  // The fixture joins caption and text with a colon; the part in brackets is the system's text for
  // the failed start.
  EXPECT_EQ(Boxes(), std::vector<std::string>{"Error: Unable to restart " + missing + " (No such file or directory)"});
}

// ---- restart with the installer ----

class ReinstallTest : public GuardFixture {
 protected:
  void SetUp() override {
    GuardFixture::SetUp();
    // The guard is given only folder_ and looks for the installer in Temp below it, so both names
    // here have to match the guard's.
    std::filesystem::create_directories(folder_ / "Temp");
    installer_ = folder_ / "Temp" / "quorvane_setup.exe";
    ran_ = folder_ / "installer_ran";
    // Runs the installer directly in place of asking for rights.
    options_.elevator = "/usr/bin/env";
  }

  void WriteInstaller(mode_t mode) {
    // The script writes down its arguments, so the file's existence shows that it ran and its
    // content shows how.
    std::ofstream(installer_) << "#!/bin/sh\necho \"$@\" > '" << ran_.string() << "'\n";
    chmod(installer_.c_str(), mode);
  }

  int Reinstall() {
    return watchdog::RunGuard(
        {"--restart_reinstall", std::to_string(EndedProcessId()), PROBE_DOUBLE_PATH, folder_.string()}, options_);
  }

  std::filesystem::path installer_;
  std::filesystem::path ran_;
};

TEST_F(ReinstallTest, RunsInstallerForProgramFolderThenStartsProgram) {
  WriteInstaller(0755);
  EXPECT_EQ(Reinstall(), watchdog::kGuardDone);
  std::ifstream ran(ran_);
  std::string arguments;
  std::getline(ran, arguments);
  // The installer's target is the folder of the program being restarted, not folder_, which only
  // holds the installer.
  const std::string programFolder = std::filesystem::path(PROBE_DOUBLE_PATH).parent_path().string();
  EXPECT_EQ(arguments, "/D=" + programFolder);
  EXPECT_TRUE(Boxes().empty());
  ASSERT_TRUE(WaitUntil([&] { return Starts().size() == 1; }, 5s));
}

TEST_F(ReinstallTest, InstallerOthersCouldHaveWrittenIsNotRun) {
  // 0775 adds write permission for the group and 0757 for others; either alone has to be enough
  // for a refusal.
  for (mode_t mode : {mode_t{0775}, mode_t{0757}}) {
    SCOPED_TRACE(mode);
    // No lock is needed, because RunGuard runs on this same thread here.
    boxes_.clear();
    WriteInstaller(mode);
    chmod(installer_.c_str(), mode);
    EXPECT_EQ(Reinstall(), watchdog::kGuardDone);
    EXPECT_FALSE(std::filesystem::exists(ran_));
    EXPECT_EQ(Boxes(), std::vector<std::string>{"Update: Unable to start installer."});
  }
  // The program is started all the same.
  ASSERT_TRUE(WaitUntil([&] { return Starts().size() == 2; }, 5s));
}

TEST_F(ReinstallTest, MissingInstallerOrLinkIsNotRun) {
  // The link's target could be run, so the refusal comes from the link itself.
  std::filesystem::create_symlink("/bin/true", installer_);
  EXPECT_EQ(Reinstall(), watchdog::kGuardDone);
  // Removes the link and not its target, which leaves no installer for the second run.
  std::filesystem::remove(installer_);
  EXPECT_EQ(Reinstall(), watchdog::kGuardDone);
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"Update: Unable to start installer.", "Update: Unable to start installer."}));
  ASSERT_TRUE(WaitUntil([&] { return Starts().size() == 2; }, 5s));
}

}  // namespace
}  // namespace watchdog::test
