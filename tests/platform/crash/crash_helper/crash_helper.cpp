// Installs the crash reporter and then fails the way its first argument says,
// so the tests can look at the report it leaves. Usage:
//   crash_helper <how> <data folder> [watched]
// "watched": the main window's probe socket is answered and registered as the
// one to keep answering, as with the watchdog on. The hook writes
// "hook <class>\n" to standard output; "ready\n" is written before failing.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/crash/crash_report.h"
#include "platform/os/window_probe.h"

namespace {

void Say(const char* text) { [[maybe_unused]] ssize_t n = write(STDOUT_FILENO, text, strlen(text)); }

void Hook(const char* className, const char*) {
  Say("hook ");
  Say(className);
  Say("\n");
}

volatile int* g_nowhere = nullptr;
volatile int g_zero = 0;
volatile int g_seven = 7;

int Recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (g_zero != 0) return 0;
  return Recurse(depth + 1) + frame[0];
}

void Fail(const std::string& how) {
  if (how == "segv") *g_nowhere = 1;
  if (how == "fpe") Say(std::to_string(g_seven / g_zero).c_str());
  if (how == "abort") abort();
  if (how == "ill") __builtin_trap();
  if (how == "bus") raise(SIGBUS);
  if (how == "stack") Recurse(0);
  if (how == "throw") throw std::runtime_error("the settings are broken");
  if (how == "bad_alloc") throw std::bad_alloc();
  if (how == "report") {
    platform::crash::ReportException("EConvertError", "'x' is not a valid integer value");
    Say("returned\n");
    _exit(0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  // No core files in the test folders.
  rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  const std::string how = argv[1];
  const bool watched = argc > 3 && std::string(argv[3]) == "watched";
  const bool onWorker = how.starts_with("worker-");
  const std::string failure = onWorker ? how.substr(7) : how;

  QCoreApplication app(argc, argv);
  platform::crash::InstallCrashReporter(argv[2], Hook);
  platform::os::WindowProbeServer window("TForm4", [] { return 1; });
  if (watched) platform::crash::SetKeepAnsweringDescriptor(window.ListeningDescriptor());
  Say("ready\n");

  std::jthread worker;
  QTimer::singleShot(100, [&] {
    if (onWorker) {
      worker = std::jthread([failure] { Fail(failure); });
    } else {
      Fail(failure);
    }
  });
  return app.exec();
}
