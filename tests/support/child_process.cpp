/*
 * Starts helper programs with fork and exec, either in the background as a ChildProcess or to
 * their end with their output captured by RunAndCapture. Both go through Spawn, which returns only
 * once the exec has succeeded and throws if it failed. In ChildProcess, a pid_ above zero marks a
 * child that has not been collected yet. Whatever collects it sets pid_ to -1, so that no signal
 * goes to a number the system may have given to another process.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace brenvoy::test {
namespace {

// An extra entry replaces the inherited one of the same name instead of standing beside it. Whole
// names are compared: an extra "LANG=C" drops "LANG=de" but keeps "LANGUAGE=de".
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& x : extra) overridden |= x.substr(0, x.find('=')) == name;
    if (!overridden) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers lead into the given strings, which must stay alive and unchanged until exec. The
// final null ends the list, as exec requires.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> ptrs;
  for (auto& s : strings) ptrs.push_back(s.data());
  ptrs.push_back(nullptr);
  return ptrs;
}

// Starts the program with fork and exec so that the child can ask to be
// ended with this process: a test that crashes or times out must not leave a
// sound server behind (JACK allows only a few per machine).
pid_t Spawn(std::vector<std::string> argv, const std::vector<std::string>& extra_env, int out_fd, int err_fd,
            bool end_with_parent) {
  // Built before the fork, because allocating in the child could wait forever for a lock that
  // another thread held.
  auto env = MergedEnvironment(extra_env);
  auto argp = Pointers(argv);
  auto envp = Pointers(env);
  int errpipe[2];
  if (pipe2(errpipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(errpipe[0]);
    close(errpipe[1]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    if (end_with_parent) {
      // Linux sends this signal when the thread that forked ends, so a long-lived child must be
      // started from a thread that lives as long.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      // If the parent died before prctl took effect, no signal would ever come. The changed parent
      // id reveals that.
      if (getppid() != parent) _exit(127);
    }
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, 0);
    // The copies made by dup2 stay open across exec, while originals opened with O_CLOEXEC close.
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execvpe(argp[0], argp.data(), envp.data());
    int err = errno;
    [[maybe_unused]] auto n = write(errpipe[1], &err, sizeof err);
    _exit(127);
  }
  // While this copy is open, the read below would never see the end of the pipe.
  close(errpipe[1]);
  int err = 0;
  // Waits for the exec. Success closes the child's end and gives 0 bytes, failure delivers the
  // whole errno value.
  ssize_t n = read(errpipe[0], &err, sizeof err);
  close(errpipe[0]);
  if (n == sizeof err) {
    waitpid(pid, nullptr, 0);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  return pid;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                           const std::string& log_file) {
  int fd = open(log_file.empty() ? "/dev/null" : log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + log_file);
  try {
    pid_ = Spawn(argv, extra_env, fd, fd, true);
  } catch (...) {
    close(fd);
    throw;
  }
  // The child has its own copies by now, so the parent's descriptor is no longer needed.
  close(fd);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Ends the child this object already has, which may block for the grace time, before taking
    // over the other.
    Stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    // The exit status is dropped here, so a later Wait returns -1.
    pid_ = -1;
    return false;
  }
  return true;
}

// Gives the exit code, or 128 plus the signal number: 143 after SIGTERM, which is 15. On a timeout
// it returns -1 and keeps pid_, so the call can be repeated.
int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  pid_t pid = pid_;
  // An unchanged pid_ means the child outlived the grace time. SIGKILL cannot be ignored, so the
  // wait after it has no limit.
  if (Wait(grace) < 0 && pid_ == pid) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

std::string RunAndCapture(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                          int* exit_status) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = -1;
  try {
    pid = Spawn(argv, extra_env, fds[1], devnull, false);
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    close(devnull);
    if (exit_status != nullptr) *exit_status = -1;
    return {};
  }
  // Without this the reading loop would never end, since the parent itself would hold the pipe
  // open for writing.
  close(fds[1]);
  close(devnull);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Comes after the reading, because a child with more output than the pipe holds would block and
  // never exit.
  waitpid(pid, &status, 0);
  // A program ended by a signal reports -1, the same as one that could not be started.
  if (exit_status != nullptr) *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

}  // namespace brenvoy::test
