#include "ui/main/planned_restart.h"

#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "core/log/wox_logger.h"
#include "core/model/jiv_settings.h"
#include "platform/os/process.h"
#include "platform/os/running_process.h"
#include "ui/main/umxmain_watchdog.h"

std::string PlannedRestart() {
  StopWatchdog();

  platform::os::ProcessOptions options;
  options.argv = {AppFolder + "brenvoy_guard", "--restart", std::to_string(getpid()),
                  platform::os::ProcessProgramFile(getpid())};
  // The guard outlives this process, so it must hold nothing of ours: the
  // standard streams go to /dev/null and every other descriptor is closed in
  // the child (the single-instance lock above all, or the restarted program
  // would find it held by the guard).
  options.working_folder = AppFolder;
  std::error_code error;
  platform::os::Process guard = platform::os::Process::Start(options, error);
  if (!guard.Valid()) {
    const int code = error ? error.value() : ENOENT;
    return std::system_category().message(code) + " (" + std::to_string(code) + ")";
  }
  guard.Detach();

  // Only the log is written on the way out: it says what happened up to here.
  WoxLoggerFinalize();
  std::fflush(nullptr);
  _exit(0);
}
