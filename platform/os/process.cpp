#include "platform/os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "platform/os/internal/dispatch.h"

extern char** environ;

namespace platform::os {
namespace {

std::error_code SystemError(int code) { return {code, std::system_category()}; }

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Moves a new descriptor above the standard ones, so that a program started
// with a closed standard stream cannot have a pipe end land on 0, 1 or 2 (the
// child's dup2 onto that number would then keep close-on-exec).
bool LiftAboveStdio(UniqueFd& fd) {
  if (fd.Get() > STDERR_FILENO) return true;
  const int lifted = fcntl(fd.Get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (lifted < 0) return false;
  fd.Reset(lifted);
  return true;
}

struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};

std::error_code MakePipe(PipeEnds& ends) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return SystemError(errno);
  ends.read.Reset(fds[0]);
  ends.write.Reset(fds[1]);
  if (!LiftAboveStdio(ends.read) || !LiftAboveStdio(ends.write)) return SystemError(errno);
  return {};
}

// RAII holders for the spawn attribute objects.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// Sets up one standard stream of the child. For a pipe, `parent_end`
// receives our end and `child_end` the end that the child gets (closed by us
// once the child runs).
std::error_code PrepareStream(StdioMode mode, int target, FileActions& fa, UniqueFd& parent_end,
                              UniqueFd& child_end) {
  switch (mode) {
    case StdioMode::Inherit:
      return {};
    case StdioMode::Null: {
      const int flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
      const int rc = posix_spawn_file_actions_addopen(&fa.actions, target, "/dev/null", flags, 0);
      return rc == 0 ? std::error_code{} : SystemError(rc);
    }
    case StdioMode::Pipe: {
      PipeEnds ends;
      if (auto ec = MakePipe(ends)) return ec;
      if (target == STDIN_FILENO) {
        parent_end = std::move(ends.write);
        child_end = std::move(ends.read);
      } else {
        parent_end = std::move(ends.read);
        child_end = std::move(ends.write);
      }
      const int rc = posix_spawn_file_actions_adddup2(&fa.actions, child_end.Get(), target);
      return rc == 0 ? std::error_code{} : SystemError(rc);
    }
  }
  return SystemError(EINVAL);
}

ExitStatus StatusFromSiginfo(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.exited = true;
    status.code = info.si_status;
  } else {
    status.signaled = true;
    status.signal = info.si_status;
  }
  return status;
}

}  // namespace

void IgnoreSigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  std::string current;
  bool in_argument = false;
  bool in_quotes = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_quotes) {
      if (c == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
        current.push_back('"');
        ++i;
      } else if (c == '"') {
        in_quotes = false;
      } else {
        current.push_back(c);
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (in_argument) args.push_back(std::exchange(current, {}));
      in_argument = false;
      continue;
    }
    in_argument = true;
    if (c == '"') {
      in_quotes = true;
    } else {
      current.push_back(c);
    }
  }
  if (in_argument) args.push_back(std::move(current));
  return args;
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    KillAndReap();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Process::~Process() { KillAndReap(); }

Process Process::Start(const ProcessOptions& options, std::error_code& error) {
  error.clear();
  if (options.argv.empty() || options.argv.front().empty()) {
    error = SystemError(EINVAL);
    return {};
  }

  Process process;
  FileActions fa;
  UniqueFd child_ends[3];
  const StdioMode modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  UniqueFd* parent_ends[3] = {&process.stdin_, &process.stdout_, &process.stderr_};
  for (int target = 0; target < 3; ++target) {
    error = PrepareStream(modes[target], target, fa, *parent_ends[target], child_ends[target]);
    if (error) return {};
  }
  // Whatever a library may have opened without close-on-exec, the child keeps
  // only its standard streams.
  if (const int rc = posix_spawn_file_actions_addclosefrom_np(&fa.actions, STDERR_FILENO + 1)) {
    error = SystemError(rc);
    return {};
  }

  if (!options.working_folder.empty()) {
    if (const int rc = posix_spawn_file_actions_addchdir_np(&fa.actions, options.working_folder.c_str())) {
      error = SystemError(rc);
      return {};
    }
  }

  // The child starts with no blocked signal and every signal at its default
  // action: an ignored SIGPIPE must not be passed on to an encoder.
  SpawnAttr sa;
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t all_defaults;
  sigfillset(&all_defaults);
  sigdelset(&all_defaults, SIGKILL);
  sigdelset(&all_defaults, SIGSTOP);
  posix_spawnattr_setsigmask(&sa.attr, &empty_mask);
  posix_spawnattr_setsigdefault(&sa.attr, &all_defaults);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const bool search_path = options.argv.front().find('/') == std::string::npos;
  pid_t pid = -1;
  const int rc = search_path ? posix_spawnp(&pid, argv[0], &fa.actions, &sa.attr, argv.data(), environ)
                             : posix_spawn(&pid, argv[0], &fa.actions, &sa.attr, argv.data(), environ);
  if (rc != 0) {
    error = SystemError(rc);
    return {};
  }
  process.pid_ = pid;
  // Until we reap it, the child's id cannot be reused, so this pidfd names
  // exactly our child even if it has already ended. Kernels without pidfd
  // fall back to the id, which stays safe for the same reason.
  process.pidfd_.Reset(PidfdOpen(pid));
  return process;
}

bool Process::TryReap() {
  if (status_) return true;
  if (!Valid()) return false;
  siginfo_t info{};
  const int rc = pidfd_.Valid() ? waitid(P_PIDFD, static_cast<id_t>(pidfd_.Get()), &info, WEXITED | WNOHANG)
                                : waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
  if (rc != 0) {
    // ECHILD: someone else reaped it; it has ended all the same.
    if (errno == ECHILD) status_ = ExitStatus{};
    return status_.has_value();
  }
  if (info.si_pid == 0) return false;  // still running
  status_ = StatusFromSiginfo(info);
  pidfd_.Reset();
  return true;
}

bool Process::IsRunning() { return Valid() && !TryReap(); }

bool Process::SendSignal(int signal_number) {
  if (!Valid() || TryReap()) return false;
  if (pidfd_.Valid()) {
    return syscall(SYS_pidfd_send_signal, pidfd_.Get(), signal_number, nullptr, 0) == 0;
  }
  return kill(pid_, signal_number) == 0;
}

bool Process::Terminate() { return SendSignal(SIGTERM); }

bool Process::Kill() { return SendSignal(SIGKILL); }

std::optional<ExitStatus> Process::WaitFor(std::chrono::milliseconds timeout) {
  if (!Valid()) return std::nullopt;
  // Saturated, so that a huge time-out means "until it ends" instead of
  // overflowing the clock.
  const auto deadline = internal::DeadlineAfter(timeout);
  while (!TryReap()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidfd_.Valid()) {
      // The pidfd turns readable when the process ends.
      pollfd pfd{pidfd_.Get(), POLLIN, 0};
      poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000 * 60)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
  return status_;
}

bool Process::SetPriority(int nice_value) {
  if (!Valid() || TryReap()) return false;
  return setpriority(PRIO_PROCESS, static_cast<id_t>(pid_), nice_value) == 0;
}

std::optional<int> Process::Priority() const {
  if (!Valid() || status_) return std::nullopt;
  errno = 0;
  const int value = getpriority(PRIO_PROCESS, static_cast<id_t>(pid_));
  if (errno != 0) return std::nullopt;
  return value;
}

bool Process::CopyOwnPriority() {
  errno = 0;
  const int own = getpriority(PRIO_PROCESS, 0);
  if (errno != 0) return false;
  return SetPriority(own);
}

void Process::Detach() {
  stdin_.Reset();
  stdout_.Reset();
  stderr_.Reset();
  pidfd_.Reset();
  pid_ = -1;
  status_.reset();
}

void Process::KillAndReap() {
  // Closing our pipe ends first lets a child blocked on them see the end.
  stdin_.Reset();
  stdout_.Reset();
  stderr_.Reset();
  if (Valid() && !TryReap()) {
    SendSignal(SIGKILL);
    siginfo_t info{};
    int rc;
    do {
      rc = pidfd_.Valid() ? waitid(P_PIDFD, static_cast<id_t>(pidfd_.Get()), &info, WEXITED)
                          : waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED);
    } while (rc != 0 && errno == EINTR);
    status_ = rc == 0 ? StatusFromSiginfo(info) : ExitStatus{};
  }
  pidfd_.Reset();
  pid_ = -1;
  status_.reset();
}

}  // namespace platform::os
