#pragma once
// brenvoy_guard: watches the running program through its main window's probe
// socket and restarts it when it is gone, answers that it is unhealthy, or
// leaves 21 probes in a row unanswered; or, in restart mode, carries out a
// planned restart (optionally with an update installer run in between).
//
// Command line (the arguments after the program name):
//   <pid> <program path>                         watch the program
//   --restart <pid> <program path>               end the old program, start it again
//   --restart<anything> <pid> <program path>     wait for the old program, start it again
//   --restart_reinstall <pid> <program path> <folder>
//                                                wait, run <folder>/Temp/quorvane_setup.exe
//                                                through pkexec, start the program
// A process id must be a decimal number; anything else is refused. The guard
// signals a process only after checking (pidfd and its program file) that it
// runs <program path>, so a process that merely got the same id is never hit.
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace watchdog {

// The window class whose probe socket is the watched program's main window.
inline constexpr char kMainWindowClass[] = "TForm4";
// Probes in a row that may go unanswered; the next one restarts the program.
inline constexpr int kMaxUnansweredProbes = 20;

// The guard's waits; the program uses these values, tests shorten them.
struct GuardTimings {
  std::chrono::milliseconds probePause{1500};        // between two probes
  std::chrono::milliseconds probeTimeout{1000};      // for one probe's answer
  std::chrono::milliseconds startupWait{20000};      // for a restarted program's window
  std::chrono::milliseconds settleAfterStart{20000};  // before probing a restarted program
  std::chrono::milliseconds restartGrace{2000};      // "--restart": before ending the old program
  std::chrono::milliseconds oldProgramWait{10000};   // for the old program to end
  std::chrono::milliseconds afterOldProgram{100};
  std::chrono::milliseconds installerWait{180000};
};

// Shows an error box (text, caption); returns once it was closed.
using ErrorBox = std::function<void(const std::string& text, const std::string& caption)>;

struct GuardOptions {
  GuardTimings timings;
  ErrorBox showError;  // none: the text goes to standard error
  // Runs the installer with administrator rights, asking the user the
  // system's way: the program given the installer's path and arguments.
  std::string elevator = "pkexec";
};

// Exit codes of RunGuard.
inline constexpr int kGuardDone = 0;
inline constexpr int kGuardRefused = 2;  // a command line the guard does not act on
inline constexpr int kGuardStartFailed = 1;

// Runs the guard for `args`. Watch mode returns only when `stop` is requested
// (the program's guard runs until it is ended by a signal).
int RunGuard(const std::vector<std::string>& args, const GuardOptions& options, std::stop_token stop = {});

}  // namespace watchdog
