#include "watchdog/guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "platform/os/folders.h"
#include "platform/os/process.h"
#include "platform/os/running_process.h"
#include "platform/os/window_probe.h"

namespace watchdog {
namespace {

using platform::os::Process;
using platform::os::ProcessOptions;
using platform::os::RunningProcess;
using platform::os::StdioMode;

constexpr std::string_view kRestartPrefix = "--restart";

// A decimal process id and nothing else; "12x", "" and "-3" are not one.
std::optional<pid_t> ParseProcessId(const std::string& text) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > INT32_MAX) {
    return std::nullopt;
  }
  return static_cast<pid_t>(value);
}

void Refuse(const std::string& why) { std::fprintf(stderr, "brenvoy_guard: %s\n", why.c_str()); }

// The folder of a file path, without its trailing slash.
std::string FolderOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

// An installer is run with administrator rights, so it must be a file that
// nobody but its owner (the user or root) could have put there.
bool IsTrustedInstaller(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (info.st_uid != getuid() && info.st_uid != 0) return false;
  return (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

class Guard {
 public:
  Guard(const GuardOptions& options, std::stop_token stop) : options_(options), stop_(std::move(stop)) {}

  int Watch(const std::vector<std::string>& args);
  int Restart(const std::vector<std::string>& args);

 private:
  void WatchLoop();
  void JudgeProbe();
  void RestartWatchedProgram();
  void FindMainWindow() { windowFound_ = platform::os::ProbeSocketExists(watchedPid_, kMainWindowClass); }
  bool WaitForMainWindow(Process& program);
  void EndOldProgram(bool endIt);
  void RunInstaller(const std::string& folder);
  // Sleeps; false when the guard is to stop.
  bool Pause(std::chrono::milliseconds duration);
  void ShowError(const std::string& text, const std::string& caption) const;

  const GuardOptions& options_;
  std::stop_token stop_;
  std::mutex pauseMutex_;
  std::condition_variable_any pauseWake_;

  pid_t watchedPid_ = 0;
  std::string programPath_;
  bool windowFound_ = false;
  int probeFailures_ = 0;
  // The program as the guard last started it: ours to reap once it ends.
  Process program_;
};

bool Guard::Pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(pauseMutex_);
  return !pauseWake_.wait_for(lock, stop_, duration, [] { return false; }) && !stop_.stop_requested();
}

void Guard::ShowError(const std::string& text, const std::string& caption) const {
  if (options_.showError) {
    options_.showError(text, caption);
  } else {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  }
}

int Guard::Watch(const std::vector<std::string>& args) {
  const std::optional<pid_t> pid = ParseProcessId(args[0]);
  if (!pid) {
    Refuse("the process id \"" + args[0] + "\" is not a number");
    return kGuardRefused;
  }
  if (*pid == 0 || args.size() < 2 || args[1].empty()) {
    Refuse("nothing to watch: a process id and the program's path are needed");
    return kGuardRefused;
  }
  watchedPid_ = *pid;
  programPath_ = args[1];
  FindMainWindow();
  WatchLoop();
  return kGuardDone;
}

void Guard::WatchLoop() {
  while (Pause(options_.timings.probePause)) JudgeProbe();
}

void Guard::JudgeProbe() {
  const platform::os::ProbeResult probe =
      windowFound_ ? platform::os::ProbeWindow(watchedPid_, kMainWindowClass, options_.timings.probeTimeout)
                   : platform::os::ProbeResult{};
  if (probe.status == platform::os::ProbeStatus::Answered && probe.value == 1) {
    probeFailures_ = 0;
    return;
  }
  if (probe.status == platform::os::ProbeStatus::TimedOut && ++probeFailures_ <= kMaxUnansweredProbes) return;
  probeFailures_ = 0;
  try {
    RestartWatchedProgram();
  } catch (const std::exception& error) {
    ShowError(std::string("Unable to restart Brenvoy. Error: ") + error.what(), "Brenvoy Watchdog");
  }
}

void Guard::RestartWatchedProgram() {
  std::fprintf(stderr, "brenvoy_guard: restarting %s (process %d)\n", programPath_.c_str(),
               static_cast<int>(watchedPid_));
  // Ended at once and without saving, as a hung program could save nothing.
  // Its end is waited for so that the new copy finds the single-instance lock free.
  if (auto old = RunningProcess::OpenIfRunning(watchedPid_, programPath_)) {
    old->Kill();
    old->WaitForEnd(options_.timings.oldProgramWait);
  }
  if (program_.Valid() && program_.Pid() == watchedPid_) program_.WaitFor(options_.timings.oldProgramWait);

  ProcessOptions start;
  start.argv = {programPath_, "+?wdog_resume", std::to_string(getpid())};
  start.stdout_mode = StdioMode::Inherit;
  start.stderr_mode = StdioMode::Inherit;
  std::error_code error;
  Process program = Process::Start(start, error);
  if (!program.Valid()) throw std::runtime_error(error.message());

  const pid_t newPid = program.Pid();
  program_ = std::move(program);
  if (!WaitForMainWindow(program_)) return;
  if (!Pause(options_.timings.settleAfterStart)) return;
  watchedPid_ = newPid;
  FindMainWindow();
}

// In place of waiting for the new program to be idle: its main window is
// there once its probe socket is.
bool Guard::WaitForMainWindow(Process& program) {
  const auto deadline = std::chrono::steady_clock::now() + options_.timings.startupWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (platform::os::ProbeSocketExists(program.Pid(), kMainWindowClass) || !program.IsRunning()) return true;
    if (!Pause(std::chrono::milliseconds(50))) return false;
  }
  return true;
}

void Guard::EndOldProgram(bool endIt) {
  // A process that runs another program is not ours to wait for or end,
  // whatever its id: it counts as gone.
  auto old = RunningProcess::OpenIfRunning(watchedPid_, programPath_);
  if (!old) return;
  if (!endIt) {
    old->WaitForEnd(options_.timings.oldProgramWait);
    return;
  }
  if (!old->WaitForEnd(options_.timings.restartGrace) && old->Kill()) {
    old->WaitForEnd(options_.timings.oldProgramWait);
  }
}

void Guard::RunInstaller(const std::string& folder) {
  const std::string installer = platform::os::WithTrailingSlash(folder) + "Temp/quorvane_setup.exe";
  Process process;
  if (!folder.empty() && IsTrustedInstaller(installer)) {
    ProcessOptions start;
    start.argv = {options_.elevator, installer, "/D=" + FolderOf(platform::os::CanonicalProgramPath(programPath_))};
    start.stdout_mode = StdioMode::Inherit;
    start.stderr_mode = StdioMode::Inherit;
    std::error_code error;
    process = Process::Start(start, error);
  }
  if (!process.Valid()) {
    ShowError("Unable to start installer.", "Update");
    return;
  }
  // An installer still running after the wait goes on by itself.
  if (!process.WaitFor(options_.timings.installerWait)) process.Detach();
}

int Guard::Restart(const std::vector<std::string>& args) {
  const std::optional<pid_t> pid = args.size() > 1 ? ParseProcessId(args[1]) : std::nullopt;
  if (!pid) {
    Refuse("the process id \"" + (args.size() > 1 ? args[1] : std::string()) + "\" is not a number");
    return kGuardRefused;
  }
  if (args.size() < 3 || args[2].empty()) {
    Refuse("no program to restart");
    return kGuardRefused;
  }
  watchedPid_ = *pid;
  programPath_ = args[2];
  EndOldProgram(args[0] == kRestartPrefix);
  if (!Pause(options_.timings.afterOldProgram)) return kGuardDone;
  if (args[0] == "--restart_reinstall") RunInstaller(args.size() > 3 ? args[3] : std::string());

  ProcessOptions start;
  start.argv = {programPath_};
  start.stdout_mode = StdioMode::Inherit;
  start.stderr_mode = StdioMode::Inherit;
  std::error_code error;
  Process program = Process::Start(start, error);
  if (!program.Valid()) {
    ShowError("Unable to restart " + programPath_ + " (" + error.message() + ")", "Error");
    return kGuardStartFailed;
  }
  // The program runs on in place of the old one after the guard has ended.
  program.Detach();
  return kGuardDone;
}

}  // namespace

int RunGuard(const std::vector<std::string>& args, const GuardOptions& options, std::stop_token stop) {
  if (args.empty()) {
    Refuse("nothing to watch: a process id and the program's path are needed");
    return kGuardRefused;
  }
  Guard guard(options, std::move(stop));
  if (args[0].starts_with(kRestartPrefix)) return guard.Restart(args);
  return guard.Watch(args);
}

}  // namespace watchdog
