#pragma once
// The main program's side of the watchdog: starting brenvoy_guard (or
// adopting the guard that restarted this program), ending it at exit, and the
// health value that the main window's probe socket answers.
//
// The main window answers its "TForm4" probe socket (platform/os/window_probe.h)
// with WatchdogHealth; its fatal-error hook sets WatchdogHealth to 0, which
// makes the guard restart the program within one probe.
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

// The answer to the watchdog's probe: 1 while healthy. Written by the
// fatal-error hook (possibly inside a signal handler: it is lock-free),
// read by the probe answer on the main thread.
extern std::atomic<int> WatchdogHealth;
static_assert(std::atomic<int>::is_always_lock_free);

// The running brenvoy_guard process; 0 when none. Main thread only. It keeps
// its value after StopWatchdog.
extern pid_t WatchdogPID;

// Receives the text of a failed start, to be logged as an error (lkError).
using WatchdogLogFn = std::function<void(const std::string& text)>;

// Main thread, once, on the first tick of the init timer.
//  - `args` are the program's command-line arguments after its own name. When
//    the first is exactly "+?wdog_resume", the guard restarted this program:
//    WatchdogPID takes the second as a number (0 when it is not one) and no
//    guard is started, whatever `isWatchdog` says.
//  - Otherwise, when `isWatchdog` is set, starts `appFolder` + "brenvoy_guard"
//    (appFolder ends with "/") with the arguments: own process id, own program
//    path; no shell, no inherited descriptor, working folder `appFolder`.
//    WatchdogPID takes its id. When the start fails, `logError` receives
//    "Watchdog error: " + the system's text for the error.
void StartWatchdog(const std::vector<std::string>& args, bool isWatchdog, const std::string& appFolder,
                   const WatchdogLogFn& logError);

// Main thread: ends the guard (SIGTERM) when WatchdogPID is not 0, but only
// when that process is the guard this program started or adopted: a guard we
// started is reached through its pidfd; an adopted one only after checking it
// runs the program file "<appFolder>brenvoy_guard". Runs in FormClose and
// before every planned restart.
void StopWatchdog();
