#pragma once
// Crash reports: fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT), an
// exception that ends the program through std::terminate, and exceptions the
// program caught and reports itself each write a report file
// "<data folder>bugreport_yyyymmdd-hhnnss.txt" (local time) with the cause, its
// message, the thread and a backtrace. A second report within the same second
// gets a suffix ("bugreport_yyyymmdd-hhnnss_2.txt") instead of replacing the
// first. Errors while writing a report are swallowed.
//
// Causes are named by the exception classes the program's hooks know:
//   SIGSEGV, SIGBUS        "EAccessViolation"
//   std::bad_alloc         "EOutOfMemory"
//   SIGFPE                 "EDivByZero" (integer), "EZeroDivide" (floating point),
//                          "EIntOverflow", "EOverflow", "EUnderflow", "EInvalidOp",
//                          else "EMathError"
//   SIGILL                 "EPrivilege" (privileged instruction), else "EExternalException"
//   SIGABRT                "EExternalException"
//   other C++ exceptions   their demangled type name; "EUnknownException" for a
//                          thrown value that is no std::exception
#include <string>

namespace platform::crash {

// Called after each report was written, with the cause's class name and its
// message. After a fatal signal it runs INSIDE THE SIGNAL HANDLER, on the thread
// that faulted: it may do only async-signal-safe work (store a lock-free
// atomic; no allocation, no lock, no Qt, no logging). After std::terminate and
// ReportException it runs on the thread concerned, unsynchronised with the
// main thread.
using CrashHook = void (*)(const char* className, const char* message);

// Installs the handlers once, for the whole process; a later call changes the
// folder and the hook. `dataFolder` ends with "/". Call it on the main thread
// early: the main thread also gets a stack of its own for the handlers, so
// that a stack overflow there is reported too.
void InstallCrashReporter(const std::string& dataFolder, CrashHook hook);

// The listening descriptor of the main window's probe socket, while a
// watchdog watches the program (-1: none). After a fatal signal or an
// uncaught exception the crashed thread then stays in the handler and answers
// every probe with 0, and every other answer of the process turns 0, so the
// watchdog restarts the program within one probe; without it the signal's
// default action follows (core dump and the end of the process).
void SetKeepAnsweringDescriptor(int listeningFd);

// Writes a report for an exception the program caught (an exception escaping
// an event handler), calls the hook and returns.
void ReportException(const std::string& className, const std::string& message);

}  // namespace platform::crash
