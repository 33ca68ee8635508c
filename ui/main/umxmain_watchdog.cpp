/*
 * Starts the guard process or adopts the one that restarted this program, and ends it on request.
 * StartWatchdog must run first, as it records the id and path that StopWatchdog works from. A
 * guard started here is ended through its kept process object, an adopted one is looked up by id
 * and path.
 */
#include "ui/main/umxmain_watchdog.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <optional>
#include <system_error>

#include "platform/os/process.h"
#include "platform/os/running_process.h"

std::atomic<int> WatchdogHealth{1};
pid_t WatchdogPID = 0;

namespace {

constexpr char kGuardProgram[] = "brenvoy_guard";
constexpr char kResumeArgument[] = "+?wdog_resume";

// The guard this program started; an adopted guard is not our child.
std::optional<platform::os::Process> g_startedGuard;
std::string g_guardPath;

pid_t ProcessIdOrZero(const std::string& text) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a positive number that fits 32 bits: "412" gives 412, but "412x", "-3",
  // "" and "2147483648" give 0, meaning no guard.
  if (error != std::errc() || end != text.data() + text.size() || value <= 0 || value > INT32_MAX) return 0;
  return static_cast<pid_t>(value);
}

std::string OwnProgramPath() { return platform::os::ProcessProgramFile(getpid()); }

}  // namespace

void StartWatchdog(const std::vector<std::string>& args, bool isWatchdog, const std::string& appFolder,
                   const WatchdogLogFn& logError) {
  // Set before the early returns, because StopWatchdog needs it for an adopted guard.
  g_guardPath = appFolder + kGuardProgram;
  if (!args.empty() && args[0] == kResumeArgument) {
    WatchdogPID = args.size() > 1 ? ProcessIdOrZero(args[1]) : 0;
    return;
  }
  if (!isWatchdog) return;

  platform::os::ProcessOptions options;
  options.argv = {g_guardPath, std::to_string(getpid()), OwnProgramPath()};
  options.stderr_mode = platform::os::StdioMode::Inherit;
  options.working_folder = appFolder;
  std::error_code error;
  platform::os::Process guard = platform::os::Process::Start(options, error);
  if (!guard.Valid()) {
    if (logError) logError("Watchdog error: " + error.message());
    return;
  }
  WatchdogPID = guard.Pid();
  g_startedGuard = std::move(guard);
}

void StopWatchdog() {
  if (WatchdogPID == 0) return;
  if (g_startedGuard && g_startedGuard->Valid() && g_startedGuard->Pid() == WatchdogPID) {
    g_startedGuard->Terminate();
    // The result is ignored, so a guard that lingers delays the caller by about a second at most.
    g_startedGuard->WaitFor(std::chrono::milliseconds(1000));
    return;
  }
  if (auto adopted = platform::os::RunningProcess::OpenIfRunning(WatchdogPID, g_guardPath)) adopted->Terminate();
}
