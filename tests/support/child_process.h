#pragma once
// A child program started by a test and ended (and reaped) by the owner.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace brenvoy::test {

class ChildProcess {
 public:
  ChildProcess() = default;
  // Starts `argv[0]` (looked up on PATH) with the current environment plus
  // `extra_env` ("NAME=value"). Standard output and error go to `log_file`
  // when given, else to /dev/null. Throws std::runtime_error when it cannot.
  // The child is sent SIGTERM when the thread that started it ends (so a
  // crashed test leaves no server behind): start it from a thread that lives
  // as long as the child should.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
               const std::string& log_file = {});
  ~ChildProcess() { Stop(); }
  ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Running();
  pid_t pid() const { return pid_; }
  // SIGTERM, then SIGKILL after `grace`; waits for the child in any case.
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  // Waits for the child to end by itself; its exit status, or -1 on timeout.
  int Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
};

// Runs a program to its end and returns its standard output (empty on failure).
std::string RunAndCapture(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
                          int* exit_status = nullptr);

}  // namespace brenvoy::test
