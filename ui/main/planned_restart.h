#pragma once
// The planned restart: the program hands its own restart to brenvoy_guard and
// ends at once, without its orderly shutdown, so that nothing it holds in
// memory is written over the settings files that a restore (or a setting that
// takes effect only at start) has just put in place. Every caller that needs a
// fresh start of the program uses this one routine.
#include <string>

// Main thread. In this order:
//  1. StopWatchdog(): the guard watching this program is ended, so it does not
//     restart the program a second time when this process disappears.
//  2. Starts AppFolder + "brenvoy_guard" with "--restart", this process's id
//     and this program's path (no shell; no descriptor of ours survives into
//     the guard, so the restarted program can take the single-instance lock).
//  3. Writes the log lines still queued, then ends the process with _exit(0):
//     no window is closed, nothing is saved, the lock goes with the process.
// Returns only when the guard could not be started, with the system's text for
// the error; the program then goes on with its settings in memory (and with
// its watchdog stopped, as the orderly shutdown would have left it).
[[nodiscard]] std::string PlannedRestart();
