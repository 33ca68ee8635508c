/*
 * Runs the crash helper as a child process, has it fail in a chosen way and checks from outside
 * what remains: the report files, the text its hook wrote and how the process ended. RunHelper
 * collects the output and the exit status, while Reports, ReadFile and CountFrames look into the
 * temporary folder the child was given. The watched test starts the child itself, because that
 * child has to stay alive to be probed. The last two tests install the reporter in the test
 * process, which works because ReportException returns to its caller.
 */
#include "platform/crash/crash_report.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/process.h"
#include "platform/os/window_probe.h"
#include "tests/support/temp_env.h"

namespace platform::crash {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sorted because a directory is listed in no set order while the tests index the result. Sorting
// by name also puts "x.txt" before "x_2.txt", since "." comes before "_" in ASCII.
std::vector<fs::path> Reports(const fs::path& folder) {
  std::vector<fs::path> reports;
  for (const auto& entry : fs::directory_iterator(folder)) reports.push_back(entry.path());
  std::sort(reports.begin(), reports.end());
  return reports;
}

// A file that cannot be opened gives an empty text, not an error.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Counts the lines holding "[0x" from the backtrace heading to the end of the report. The heading
// must start a line, and a report without it counts as 0 frames.
int CountFrames(const std::string& report) {
  const auto start = report.find("\nbacktrace:\n");
  if (start == std::string::npos) return 0;
  std::istringstream lines(report.substr(start));
  int frames = 0;
  for (std::string line; std::getline(lines, line);) frames += line.find("[0x") != std::string::npos ? 1 : 0;
  return frames;
}

// The crash helper run to its end: what its hook said, and how it ended.
struct Crash {
  std::string output;
  platform::os::ExitStatus status;
};

// The folder gets a trailing slash because the helper hands this argument unchanged to
// InstallCrashReporter.
Crash RunHelper(const std::string& how, const fs::path& folder) {
  platform::os::ProcessOptions options;
  options.argv = {CRASH_HELPER_PATH, how, folder.string() + "/"};
  options.stdout_mode = platform::os::StdioMode::Pipe;
  std::error_code error;
  platform::os::Process helper = platform::os::Process::Start(options, error);
  EXPECT_TRUE(helper.Valid()) << error.message();
  Crash crash;
  char buffer[256];
  // The pipe is drained to its end before waiting. Waiting first could hang both sides once the
  // child had filled the pipe.
  for (ssize_t n; (n = read(helper.Stdout().Get(), buffer, sizeof buffer)) > 0;) crash.output.append(buffer, n);
  // A helper still running after 10 seconds yields a default ExitStatus.
  crash.status = helper.WaitFor(10s).value_or(platform::os::ExitStatus{});
  return crash;
}

// One way to fail: the helper's first argument, the signal that must end it, the class name
// expected in both hook output and report, and a text looked for anywhere in the report.
struct FatalCase {
  const char* how;
  int signal;
  const char* className;
  const char* messagePart;
};

TEST(CrashReport, FatalFailureWritesOneReportAndEndsByItsSignal) {
  // A stack overflow arrives as SIGSEGV. Uncaught exceptions end through std::terminate and abort,
  // hence SIGABRT, but the class name must still be that of the exception.
  const FatalCase cases[] = {
      {"segv", SIGSEGV, "EAccessViolation", "Access violation at address"},
      {"bus", SIGBUS, "EAccessViolation", "SIGBUS"},
      {"fpe", SIGFPE, "EDivByZero", "Arithmetic error"},
      {"ill", SIGILL, "EExternalException", "Illegal instruction"},
      {"abort", SIGABRT, "EExternalException", "Abnormal program termination"},
      {"stack", SIGSEGV, "EAccessViolation", "(stack overflow)"},
      {"worker-segv", SIGSEGV, "EAccessViolation", "Access violation"},
      {"throw", SIGABRT, "std::runtime_error", "the settings are broken"},
      {"bad_alloc", SIGABRT, "EOutOfMemory", "Out of memory"},
  };
  for (const FatalCase& test : cases) {
    SCOPED_TRACE(test.how);
    // A new folder for each case, so that the count of one report below speaks of this case alone.
    const fs::path folder = brenvoy::test::MakeTempDir("crash");
    const Crash crash = RunHelper(test.how, folder);
    EXPECT_TRUE(crash.status.signaled);
    EXPECT_EQ(crash.status.signal, test.signal);
    // Compared whole, so a hook that ran twice or not at all fails too. For "fpe" the output is
    // "ready\nhook EDivByZero\n".
    EXPECT_EQ(crash.output, std::string("ready\nhook ") + test.className + "\n");
    // One report, also where a terminate ends in abort().
    const auto reports = Reports(folder);
    ASSERT_EQ(reports.size(), 1u);
    // Eight digits of date and six of time; a name with a "_2" suffix would not match.
    EXPECT_TRUE(std::regex_match(reports[0].filename().string(), std::regex(R"(bugreport_\d{8}-\d{6}\.txt)")));
    const std::string report = ReadFile(reports[0]);
    EXPECT_NE(report.find(std::string("exception class   : ") + test.className + "\n"), std::string::npos) << report;
    EXPECT_NE(report.find(test.messagePart), std::string::npos) << report;
    EXPECT_GE(CountFrames(report), 3) << report;
  }
}

// Crashes on a worker thread, so the report must not carry the main thread mark. The file name is
// compared only down to the hour, since seconds pass between taking the time and writing the
// report.
TEST(CrashReport, ReportNamesThreadAndLocalTime) {
  const fs::path folder = brenvoy::test::MakeTempDir("crash");
  const auto before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  RunHelper("worker-segv", folder);
  const auto reports = Reports(folder);
  ASSERT_EQ(reports.size(), 1u);
  tm local{};
  localtime_r(&before, &local);
  char expected[32];
  strftime(expected, sizeof expected, "bugreport_%Y%m%d-%H", &local);
  EXPECT_TRUE(reports[0].filename().string().starts_with(expected)) << reports[0];
  const std::string report = ReadFile(reports[0]);
  EXPECT_EQ(report.find("(main thread)"), std::string::npos);
  EXPECT_NE(report.find("thread id         : "), std::string::npos);
}

// Unlike a fatal failure, a reported exception gives control back: "returned" must follow the
// hook's line, and the helper leaves by _exit(0) instead of a signal.
TEST(CrashReport, CaughtExceptionReportReturns) {
  const fs::path folder = brenvoy::test::MakeTempDir("crash");
  const Crash crash = RunHelper("report", folder);
  EXPECT_TRUE(crash.status.exited);
  EXPECT_EQ(crash.output, "ready\nhook EConvertError\nreturned\n");
  const auto reports = Reports(folder);
  ASSERT_EQ(reports.size(), 1u);
  const std::string report = ReadFile(reports[0]);
  EXPECT_NE(report.find("exception message : 'x' is not a valid integer value\n"), std::string::npos);
  EXPECT_NE(report.find("(main thread)"), std::string::npos);
}

// With the watchdog on, the crashed program keeps answering 0 instead of
// vanishing, whichever thread faulted.
TEST(CrashReport, WatchedProgramAnswersZeroAfterFatalSignal) {
  for (const char* how : {"segv", "worker-segv", "throw"}) {
    SCOPED_TRACE(how);
    const fs::path folder = brenvoy::test::MakeTempDir("crash");
    platform::os::ProcessOptions options;
    options.argv = {CRASH_HELPER_PATH, how, folder.string() + "/", "watched"};
    std::error_code error;
    platform::os::Process helper = platform::os::Process::Start(options, error);
    ASSERT_TRUE(helper.Valid());
    // The report is written once the failure happened.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Reports(folder).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(Reports(folder).size(), 1u);
    // A healthy helper's window answers 1, so the 0 can only come from the state after the crash.
    // Several probes show that it goes on answering.
    for (int probe = 0; probe < 5; ++probe) {
      const auto result = platform::os::ProbeWindow(helper.Pid(), "TForm4", 2s);
      EXPECT_EQ(result.status, platform::os::ProbeStatus::Answered);
      EXPECT_EQ(result.value, 0);
    }
    EXPECT_TRUE(helper.IsRunning());
  }
}

TEST(CrashReport, ReportsInDifferentSecondsAndTheSameSecondAreKept) {
  const fs::path folder = brenvoy::test::MakeTempDir("crash");
  // Static, so that the lambda can reach it without a capture.
  static std::vector<std::string> hooked;
  InstallCrashReporter(folder.string() + "/", [](const char* className, const char*) { hooked.push_back(className); });
  // Start at the beginning of a second, so that two reports fit into it.
  const auto now = std::chrono::system_clock::now();
  // Called at 3.4 s past the minute, this sleeps until 4.01 s and leaves about 990 ms for both
  // reports.
  std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + 10ms);
  ReportException("EFirst", "one");
  ReportException("ESecond", "two");
  std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now()) + 10ms);
  ReportException("EThird", "three");
  EXPECT_EQ(hooked, (std::vector<std::string>{"EFirst", "ESecond", "EThird"}));
  const auto reports = Reports(folder);
  ASSERT_EQ(reports.size(), 3u);
  const std::string first = reports[0].stem().string();
  EXPECT_EQ(reports[1].stem().string(), first + "_2");
  // The third report must differ in the time stamp itself; a "_3" suffix would still share the
  // first name's beginning.
  EXPECT_NE(reports[2].stem().string().substr(0, first.size()), first);
  EXPECT_NE(ReadFile(reports[0]).find("EFirst"), std::string::npos);
  EXPECT_NE(ReadFile(reports[1]).find("ESecond"), std::string::npos);
  EXPECT_NE(ReadFile(reports[2]).find("EThird"), std::string::npos);
}

// No folder can be created below /proc, not even by root, so writing the report has to fail.
// ReportException must still return and call the hook once.
TEST(CrashReport, UnwritableFolderIsSwallowedAndHookStillCalled) {
  static int hooked = 0;
  InstallCrashReporter("/proc/no-such-folder/", [](const char*, const char*) { ++hooked; });
  ReportException("EFirst", "one");
  EXPECT_EQ(hooked, 1);
}

}  // namespace
}  // namespace platform::crash
