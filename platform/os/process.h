#pragma once
// Child processes: started from an argument vector (never through a shell),
// with every descriptor of ours closed in the child, and tracked through a
// pidfd so that signals and waits reach only the process we started, even
// after its id has been reused by someone else.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/os/unique_fd.h"

namespace platform::os {

// Makes a broken pipe an EPIPE error instead of a fatal signal. Called once at
// process start (by the program's main and by the test main); calling it again
// does no harm. Children started by Process get the default action back.
void IgnoreSigpipe();

// Splits a command line the way the program's own command lines are quoted:
//  - arguments are separated by runs of spaces and tabs outside quotes;
//  - a double quote starts or ends a quoted part; quoted and unquoted parts
//    that touch form one argument ("a"b -> ab), and "" gives an empty argument;
//  - inside quotes, \" is a literal quote; every other backslash is literal,
//    so paths such as "C:\My Files\x" keep their backslashes (a quoted part
//    therefore cannot end in a backslash); outside quotes a backslash is
//    always literal;
//  - an unterminated quote runs to the end of the line.
std::vector<std::string> SplitCommandLine(std::string_view line);

// What becomes of one of the child's standard streams.
enum class StdioMode {
  Null,     // /dev/null (the default: a started program owns no stream of ours)
  Inherit,  // shares the program's own stream
  Pipe,     // a pipe whose other end the Process object owns
};

struct ProcessOptions {
  // argv[0] is the program: a path, or a bare name looked up on PATH.
  std::vector<std::string> argv;
  StdioMode stdin_mode = StdioMode::Null;
  StdioMode stdout_mode = StdioMode::Null;
  StdioMode stderr_mode = StdioMode::Null;
  // The child's working folder; empty: the program's own.
  std::string working_folder;
};

// How a process ended.
struct ExitStatus {
  bool exited = false;  // ended through exit(); `code` holds its code
  int code = 0;
  bool signaled = false;  // killed by a signal; `signal` holds its number
  int signal = 0;
};

// A started child process. Destroying a process that still runs kills it
// (SIGKILL) and reaps it, so no zombie is ever left behind.
class Process {
 public:
  Process() = default;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // Starts the program. On failure returns an empty Process (Valid() false)
  // and sets `error` (a system error: its message() is the system's text).
  static Process Start(const ProcessOptions& options, std::error_code& error);

  bool Valid() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // The parent's ends of the pipes asked for (invalid when not piped). Take
  // them to own them elsewhere, or close them (stdin: signals end of input).
  UniqueFd& Stdin() { return stdin_; }
  UniqueFd& Stdout() { return stdout_; }
  UniqueFd& Stderr() { return stderr_; }

  // True while the process has not ended. Reaps it when it has.
  bool IsRunning();
  // Asks the process to end (SIGTERM); false when it had already ended.
  bool Terminate();
  // Ends the process at once (SIGKILL); false when it had already ended.
  bool Kill();
  // Waits up to `timeout` for the process to end. Returns its status once it
  // has ended (also on every later call), nothing on time-out.
  std::optional<ExitStatus> WaitFor(std::chrono::milliseconds timeout);
  // The status once the process has been reaped.
  std::optional<ExitStatus> Status() const { return status_; }

  // Lets the process run on by itself: this object forgets it, so its end
  // neither kills it nor waits for it. For a program handed on to run in our
  // place (a program that ends right after starting it); whoever inherits the
  // child reaps it.
  void Detach();

  // Scheduling priority as a nice value (-20 .. 19; lower runs first).
  bool SetPriority(int nice_value);
  std::optional<int> Priority() const;
  // Gives the child the program's own nice value.
  bool CopyOwnPriority();

 private:
  bool SendSignal(int signal_number);
  bool TryReap();
  void KillAndReap();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::optional<ExitStatus> status_;
};

}  // namespace platform::os
