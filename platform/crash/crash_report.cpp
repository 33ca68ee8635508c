#include "platform/crash/crash_report.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <typeinfo>

#include "platform/os/window_probe.h"

namespace platform::crash {
namespace {

// Everything a report needs is prepared here at install time: a signal
// handler may not allocate, take locks or read the time zone.
char g_folder[PATH_MAX];
std::atomic<CrashHook> g_hook{nullptr};
std::atomic<int> g_keepAnsweringFd{-1};
// Seconds east of UTC, taken when the reporter was installed or last
// reported outside a signal handler (local time needs the time zone files).
std::atomic<long> g_utcOffset{0};
// The thread writing a fatal report (0: none), so a fault inside the handler
// ends the process instead of looping, and a second crashing thread waits.
std::atomic<pid_t> g_fatalThread{0};
bool g_installed = false;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kAltStackSize = 128 * 1024;
alignas(16) char g_altStack[kAltStackSize];

pid_t CurrentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Text built in place, cut short when full; never allocates.
class FixedText {
 public:
  FixedText& Add(const char* text) {
    while (text != nullptr && *text != '\0' && length_ + 1 < sizeof data_) data_[length_++] = *text++;
    data_[length_] = '\0';
    return *this;
  }
  FixedText& AddNumber(unsigned long long value, int minDigits = 1) {
    char digits[24];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 && count < 24);
    while (count < minDigits && count < 24) digits[count++] = '0';
    char reversed[25];
    for (int i = 0; i < count; ++i) reversed[i] = digits[count - 1 - i];
    reversed[count] = '\0';
    return Add(reversed);
  }
  FixedText& AddSigned(long long value) {
    if (value < 0) {
      Add("-");
      return AddNumber(static_cast<unsigned long long>(-(value + 1)) + 1);
    }
    return AddNumber(static_cast<unsigned long long>(value));
  }
  FixedText& AddAddress(const void* address) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    auto value = reinterpret_cast<std::uintptr_t>(address);
    char text[2 * sizeof value + 1];
    for (int i = static_cast<int>(2 * sizeof value) - 1; i >= 0; --i) {
      text[i] = kHex[value & 0xF];
      value >>= 4;
    }
    text[2 * sizeof value] = '\0';
    return Add(text);
  }
  const char* Text() const { return data_; }
  std::size_t Length() const { return length_; }

 private:
  char data_[4096] = {};
  std::size_t length_ = 0;
};

// The civil date of a day count since 1970-01-01 (proleptic Gregorian).
void CivilFromDays(long long days, long long& year, unsigned& month, unsigned& day) {
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
  month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  year = static_cast<long long>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

struct LocalTime {
  long long year;
  unsigned month, day, hour, minute, second;
};

LocalTime LocalTimeNow() {
  const long long local = static_cast<long long>(time(nullptr)) + g_utcOffset.load();
  long long days = local / 86400;
  long long seconds = local % 86400;
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  LocalTime now{};
  CivilFromDays(days, now.year, now.month, now.day);
  now.hour = static_cast<unsigned>(seconds / 3600);
  now.minute = static_cast<unsigned>(seconds / 60 % 60);
  now.second = static_cast<unsigned>(seconds % 60);
  return now;
}

// Not for signal handlers: reads the time zone.
void RefreshUtcOffset() {
  const time_t now = time(nullptr);
  tm local{};
  if (localtime_r(&now, &local) != nullptr) g_utcOffset.store(local.tm_gmtoff);
}

// Creates the next free report file of this second; -1 when none can be made.
int CreateReportFile(const LocalTime& now) {
  for (unsigned suffix = 1; suffix < 1000; ++suffix) {
    FixedText path;
    path.Add(g_folder).Add("bugreport_").AddNumber(static_cast<unsigned long long>(now.year), 4);
    path.AddNumber(now.month, 2).AddNumber(now.day, 2).Add("-");
    path.AddNumber(now.hour, 2).AddNumber(now.minute, 2).AddNumber(now.second, 2);
    if (suffix > 1) path.Add("_").AddNumber(suffix);
    path.Add(".txt");
    const int fd = open(path.Text(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

void WriteAll(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t written = write(fd, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    length -= static_cast<std::size_t>(written);
  }
}

// Writes one report. Async-signal-safe once the reporter is installed.
void WriteReport(const char* className, const char* message) {
  if (g_folder[0] == '\0') return;
  const LocalTime now = LocalTimeNow();
  const int fd = CreateReportFile(now);
  if (fd < 0) return;

  char threadName[17] = {};
  prctl(PR_GET_NAME, threadName, 0, 0, 0);
  const pid_t thread = CurrentThreadId();
  FixedText head;
  head.Add("Brenvoy bug report\n");
  head.Add("date/time         : ").AddNumber(static_cast<unsigned long long>(now.year), 4).Add("-");
  head.AddNumber(now.month, 2).Add("-").AddNumber(now.day, 2).Add(" ");
  head.AddNumber(now.hour, 2).Add(":").AddNumber(now.minute, 2).Add(":").AddNumber(now.second, 2).Add("\n");
  head.Add("exception class   : ").Add(className).Add("\n");
  head.Add("exception message : ").Add(message).Add("\n");
  head.Add("process id        : ").AddNumber(static_cast<unsigned long long>(getpid())).Add("\n");
  head.Add("thread id         : ").AddNumber(static_cast<unsigned long long>(thread));
  head.Add(thread == getpid() ? " (main thread)" : "").Add("\n");
  head.Add("thread name       : ").Add(threadName).Add("\n");
  head.Add("\nbacktrace:\n");
  WriteAll(fd, head.Text(), head.Length());

  void* frames[64];
  const int count = backtrace(frames, 64);
  backtrace_symbols_fd(frames, count, fd);
  close(fd);
}

void CallHook(const char* className, const char* message) {
  if (CrashHook hook = g_hook.load()) hook(className, message);
}

const char* FpeClass(int code) {
  switch (code) {
    case FPE_INTDIV: return "EDivByZero";
    case FPE_FLTDIV: return "EZeroDivide";
    case FPE_INTOVF: return "EIntOverflow";
    case FPE_FLTOVF: return "EOverflow";
    case FPE_FLTUND: return "EUnderflow";
    case FPE_FLTINV: return "EInvalidOp";
    default: return "EMathError";
  }
}

const char* SignalClass(int signalNumber, int code) {
  switch (signalNumber) {
    case SIGSEGV:
    case SIGBUS: return "EAccessViolation";
    case SIGFPE: return FpeClass(code);
    case SIGILL: return code == ILL_PRVOPC ? "EPrivilege" : "EExternalException";
    default: return "EExternalException";
  }
}

const char* SignalName(int signalNumber) {
  switch (signalNumber) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// Where the faulting code was and where its stack pointer stood.
void FaultContext(void* context, const void*& instruction, const void*& stack) {
  instruction = nullptr;
  stack = nullptr;
#if defined(__x86_64__)
  const auto* machine = &static_cast<ucontext_t*>(context)->uc_mcontext;
  instruction = reinterpret_cast<const void*>(machine->gregs[REG_RIP]);
  stack = reinterpret_cast<const void*>(machine->gregs[REG_RSP]);
#elif defined(__aarch64__)
  const auto* machine = &static_cast<ucontext_t*>(context)->uc_mcontext;
  instruction = reinterpret_cast<const void*>(machine->pc);
  stack = reinterpret_cast<const void*>(machine->sp);
#else
  (void)context;
#endif
}

void DescribeSignal(int signalNumber, const siginfo_t* info, void* context, FixedText& message) {
  const void* instruction = nullptr;
  const void* stack = nullptr;
  if (context != nullptr) FaultContext(context, instruction, stack);
  const bool sentByProcess = info->si_code <= 0;  // raise(), kill(), abort()
  switch (signalNumber) {
    case SIGSEGV:
    case SIGBUS: {
      message.Add("Access violation");
      if (!sentByProcess) {
        message.Add(" at address ").AddAddress(instruction).Add(" accessing address ").AddAddress(info->si_addr);
        const auto fault = reinterpret_cast<std::uintptr_t>(info->si_addr);
        const auto top = reinterpret_cast<std::uintptr_t>(stack);
        // A fault just below the stack pointer is the stack running out.
        if (top != 0 && fault < top + 4096 && fault + 256 * 1024 > top) message.Add(" (stack overflow)");
      }
      break;
    }
    case SIGFPE: message.Add("Arithmetic error"); break;
    case SIGILL: message.Add("Illegal instruction"); break;
    case SIGABRT: message.Add("Abnormal program termination"); break;
    default: message.Add("Fatal signal"); break;
  }
  if (sentByProcess) message.Add(" (").Add(SignalName(signalNumber)).Add(" sent by process ").AddSigned(info->si_pid).Add(")");
  else message.Add(" (").Add(SignalName(signalNumber)).Add(", code ").AddSigned(info->si_code).Add(")");
}

// With a watchdog watching: answer 0 to its probes from here on, for ever.
void KeepAnsweringIfWatched() {
  const int fd = g_keepAnsweringFd.load();
  if (fd < 0) return;
  platform::os::ForceProbeAnswers(0);
  platform::os::AnswerProbesForever(fd, 0);
}

void RestoreDefaultAction(int signalNumber) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signalNumber, &action, nullptr);
}

// Claims the fatal report for this thread. A second fault on the same thread
// (inside the report) gets the default action; one on another thread waits
// for the first report, which ends the process or parks.
bool ClaimFatalReport(int signalNumber) {
  pid_t expected = 0;
  const pid_t self = CurrentThreadId();
  if (g_fatalThread.compare_exchange_strong(expected, self)) return true;
  if (expected != self) {
    for (;;) pause();
  }
  RestoreDefaultAction(signalNumber);
  raise(signalNumber);
  return false;
}

void OnFatalSignal(int signalNumber, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  if (!ClaimFatalReport(signalNumber)) return;
  FixedText message;
  DescribeSignal(signalNumber, info, context, message);
  const char* className = SignalClass(signalNumber, info->si_code);
  WriteReport(className, message.Text());
  CallHook(className, message.Text());
  KeepAnsweringIfWatched();
  // The signal stays blocked until this handler returns; then its default
  // action ends the process (with a core dump where enabled).
  RestoreDefaultAction(signalNumber);
  raise(signalNumber);
  errno = savedErrno;
}

std::string DemangledName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (name == nullptr) return type.name();
  std::string result = name;
  std::free(name);
  return result;
}

// The class name and message of the exception being handled.
void DescribeCurrentException(std::string& className, std::string& message) {
  const std::exception_ptr current = std::current_exception();
  if (!current) {
    className = "EExternalException";
    message = "The program was ended without an exception (std::terminate)";
    return;
  }
  try {
    std::rethrow_exception(current);
  } catch (const std::bad_alloc& error) {
    className = "EOutOfMemory";
    message = "Out of memory";
  } catch (const std::exception& error) {
    className = DemangledName(typeid(error));
    message = error.what();
  } catch (...) {
    className = "EUnknownException";
    message = "An exception that is no std::exception";
  }
}

[[noreturn]] void OnTerminate() {
  if (g_fatalThread.exchange(CurrentThreadId()) == 0) {
    try {
      RefreshUtcOffset();
      std::string className;
      std::string message;
      DescribeCurrentException(className, message);
      WriteReport(className.c_str(), message.c_str());
      CallHook(className.c_str(), message.c_str());
    } catch (...) {
      // Nothing may stop the program from ending now.
    }
    KeepAnsweringIfWatched();
  }
  RestoreDefaultAction(SIGABRT);
  std::abort();
}

void GiveMainThreadAltStack() {
  stack_t stack{};
  stack.ss_sp = g_altStack;
  stack.ss_size = kAltStackSize;
  stack.ss_flags = 0;
  sigaltstack(&stack, nullptr);
}

}  // namespace

void InstallCrashReporter(const std::string& dataFolder, CrashHook hook) {
  const std::size_t length = std::min(dataFolder.size(), sizeof g_folder - 1);
  std::memcpy(g_folder, dataFolder.data(), length);
  g_folder[length] = '\0';
  g_hook.store(hook);
  tzset();
  RefreshUtcOffset();
  if (g_installed) return;
  g_installed = true;

  // backtrace() loads its unwinder on first use, which allocates: do that now.
  void* warmUp[2];
  backtrace(warmUp, 2);
  GiveMainThreadAltStack();
  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  for (int signalNumber : kFatalSignals) sigaction(signalNumber, &action, nullptr);
  std::set_terminate(OnTerminate);
}

void SetKeepAnsweringDescriptor(int listeningFd) { g_keepAnsweringFd.store(listeningFd); }

void ReportException(const std::string& className, const std::string& message) {
  try {
    RefreshUtcOffset();
    WriteReport(className.c_str(), message.c_str());
    CallHook(className.c_str(), message.c_str());
  } catch (...) {
    // A report that cannot be written is no reason to fail the caller.
  }
}

}  // namespace platform::crash
