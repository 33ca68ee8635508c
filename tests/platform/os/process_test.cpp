/*
 * Starts real child processes and checks their pipes, exit status, signals, priority and clean-up.
 * The tests mostly start a small shell script, feed or drain its pipes, and then wait for its
 * status. What becomes of a child is read from /proc, independently of the object that owns it, so
 * zombies and leftovers show up. The final test splits command lines and starts no child.
 */
#include "platform/os/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process_counts.h"

namespace platform::os {
namespace {

using namespace std::chrono_literals;

class ProcessTest : public testing::Test {
 protected:
  // By default, writing to a pipe that nobody reads ends the whole program with SIGPIPE. Ignoring
  // the signal makes write return EPIPE instead, which one of the tests checks.
  void SetUp() override { IgnoreSigpipe(); }
};

// Streams not asked for are set to Null. A failed start is recorded as a test failure, but the
// process object is still returned and the caller goes on.
Process StartShell(const std::string& script, StdioMode in = StdioMode::Null,
                   StdioMode out = StdioMode::Null, StdioMode err = StdioMode::Null) {
  ProcessOptions options;
  options.argv = {"/bin/sh", "-c", script};
  options.stdin_mode = in;
  options.stdout_mode = out;
  options.stderr_mode = err;
  std::error_code error;
  Process process = Process::Start(options, error);
  EXPECT_FALSE(error) << error.message();
  EXPECT_TRUE(process.Valid());
  return process;
}

// Returns at end of file, which comes only when every writer has closed the pipe, so the child
// must end or close its output first. An interrupted read is tried again; any other error returns
// the text read so far.
std::string ReadAll(UniqueFd& fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd.Get(), buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return text;
    }
  }
}

// Uses a single write and treats a partial one as a failure, so it suits short texts. The ASSERT
// leaves only this helper, not the calling test.
void WriteAll(UniqueFd& fd, const std::string& text) {
  ASSERT_EQ(write(fd.Get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// "Z" for a zombie, "" once the process is gone entirely.
std::string ProcessState(pid_t pid) {
  const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  UniqueFd owner(fd);
  const std::string stat = ReadAll(owner);
  // The program name stands in parentheses and may itself hold spaces or ")", so the last ")" is
  // the one to find. In "12 (sh) S 1" it is at position 6, and the state letter follows at 8.
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? "" : stat.substr(paren + 2, 1);
}

TEST_F(ProcessTest, PipesCarryTextBothWaysAndTheExitCodeComesBack) {
  Process cat = StartShell("cat; echo oops >&2; exit 3", StdioMode::Pipe, StdioMode::Pipe,
                           StdioMode::Pipe);
  WriteAll(cat.Stdin(), "hello\nПривет 🎙\n");
  // cat ends only when its input is closed; without this the shell never gets to its echo and the
  // read below would not return.
  cat.Stdin().Reset();  // end of input
  EXPECT_EQ(ReadAll(cat.Stdout()), "hello\nПривет 🎙\n");
  EXPECT_EQ(ReadAll(cat.Stderr()), "oops\n");
  const auto status = cat.WaitFor(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 3);
  EXPECT_FALSE(cat.IsRunning());
  EXPECT_EQ(cat.WaitFor(0ms)->code, 3);  // the status stays available
}

TEST_F(ProcessTest, AChildThatIgnoresItsInputGivesEpipeNotADeadProgram) {
  Process child = StartShell("exit 0", StdioMode::Pipe);
  // Waiting first makes sure that the reading end is closed. Otherwise the write could still land
  // in the pipe and succeed.
  ASSERT_TRUE(child.WaitFor(5s).has_value());
  const std::string block(1 << 16, 'x');
  const ssize_t written = write(child.Stdin().Get(), block.data(), block.size());
  EXPECT_EQ(written, -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST_F(ProcessTest, ChildSeesOnlyItsStandardStreams) {
  // A descriptor of ours without close-on-exec must not reach the child either.
  UniqueFd leaky(open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaky.Valid());
  // ls runs as a child of the shell and lists the shell's descriptors; the
  // trailing "true" keeps the shell from replacing itself with ls.
  Process child = StartShell("ls /proc/$$/fd; true", StdioMode::Pipe, StdioMode::Pipe);
  EXPECT_EQ(ReadAll(child.Stdout()), "0\n1\n2\n");
  ASSERT_TRUE(child.WaitFor(5s).has_value());
}

TEST_F(ProcessTest, HundredStartsLeakNoDescriptor) {
  // Each pass destroys its Process, so the pipes of all 100 children must be closed again by the
  // second count.
  const int before = brenvoy::test::CountDescriptors();
  for (int i = 0; i < 100; ++i) {
    Process child = StartShell("cat", StdioMode::Pipe, StdioMode::Pipe, StdioMode::Pipe);
    child.Stdin().Reset();
    ReadAll(child.Stdout());
    ASSERT_TRUE(child.WaitFor(5s).has_value());
  }
  EXPECT_EQ(brenvoy::test::CountDescriptors(), before);
}

TEST_F(ProcessTest, DestroyingARunningProcessKillsAndReapsIt) {
  pid_t pid = -1;
  {
    // With exec, sleep takes over the shell's process id, so `pid` names the sleeping program
    // itself and not a shell around it.
    Process sleeper = StartShell("exec sleep 30");
    pid = sleeper.Pid();
    EXPECT_TRUE(sleeper.IsRunning());
    const std::string state = ProcessState(pid);
    EXPECT_TRUE(state == "R" || state == "S") << state;
  }
  EXPECT_EQ(ProcessState(pid), "") << "the child is left as a zombie or still runs";
}

TEST_F(ProcessTest, AnEndedButUnwaitedChildIsReapedByTheDestructor) {
  pid_t pid = -1;
  {
    Process quick = StartShell("exit 0");
    pid = quick.Pid();
    // Waits about a second at most for the child to become a zombie. ProcessState only reads /proc
    // and does not reap it, so that is left to the destructor.
    for (int i = 0; i < 500 && ProcessState(pid) != "Z"; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(ProcessState(pid), "Z");
  }
  EXPECT_EQ(ProcessState(pid), "");
}

TEST_F(ProcessTest, TerminateKillAndWaitFor) {
  struct Case {
    const char* name;
    // A pointer to the member function lets both ways of ending a child share one loop body.
    bool (Process::*end)();
    int signal;
  };
  for (const Case& c : {Case{"terminate", &Process::Terminate, SIGTERM},
                        Case{"kill", &Process::Kill, SIGKILL}}) {
    SCOPED_TRACE(c.name);
    Process sleeper = StartShell("exec sleep 30");
    // A wait that times out gives no status and must leave the child running.
    EXPECT_FALSE(sleeper.WaitFor(30ms).has_value());
    EXPECT_TRUE(sleeper.IsRunning());
    EXPECT_TRUE((sleeper.*c.end)());
    const auto status = sleeper.WaitFor(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->signaled);
    EXPECT_EQ(status->signal, c.signal);
    // Once ended, nothing is signalled any more: the id may belong to another process.
    EXPECT_FALSE(sleeper.Terminate());
    EXPECT_FALSE(sleeper.Kill());
  }
  // A time-out too long to add to the clock waits until the end.
  Process quick = StartShell("sleep 0.2; exit 4");
  // Turned into the clock's finer unit and added to the current time, this value would overflow
  // and could look like a deadline already past.
  const auto ended = quick.WaitFor(std::chrono::milliseconds::max());
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->code, 4);
}

TEST_F(ProcessTest, StartFailuresReportTheSystemError) {
  std::error_code error;
  ProcessOptions missing;
  missing.argv = {"/nonexistent/brenvoy-encoder", "-"};
  Process none = Process::Start(missing, error);
  EXPECT_FALSE(none.Valid());
  // The missing program is reported by Start itself, not as the exit code of a child.
  EXPECT_EQ(error.value(), ENOENT);
  EXPECT_FALSE(error.message().empty());

  ProcessOptions empty;
  // An empty argument list names no program, so it is refused with EINVAL, and the object assigned
  // here is again invalid.
  none = Process::Start(empty, error);
  EXPECT_FALSE(none.Valid());
  EXPECT_EQ(error.value(), EINVAL);
}

TEST_F(ProcessTest, ABareProgramNameIsLookedUpOnThePath) {
  ProcessOptions options;
  options.argv = {"sh", "-c", "exit 7"};
  std::error_code error;
  Process child = Process::Start(options, error);
  ASSERT_TRUE(child.Valid()) << error.message();
  EXPECT_EQ(child.WaitFor(5s)->code, 7);
}

TEST_F(ProcessTest, PriorityCanBeSetAndCopiedFromTheProgram) {
  Process sleeper = StartShell("exec sleep 30");
  // getpriority may rightly return -1, so only errno, cleared beforehand, can tell a failure from
  // that value.
  errno = 0;
  const int own = getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  // The test goes up to own + 4, and 19 is the highest nice value, so 15 is the last start that
  // fits.
  if (own > 15) GTEST_SKIP() << "no room to raise the nice value";
  ASSERT_TRUE(sleeper.SetPriority(own + 2));
  EXPECT_EQ(sleeper.Priority(), own + 2);
  // Raising our own nice value (always allowed) and copying it over.
  ASSERT_EQ(setpriority(PRIO_PROCESS, 0, own + 4), 0);
  ASSERT_TRUE(sleeper.CopyOwnPriority());
  EXPECT_EQ(sleeper.Priority(), own + 4);
}

TEST_F(ProcessTest, MovingHandsOverTheChild) {
  Process first = StartShell("exec sleep 30");
  const pid_t pid = first.Pid();
  // The child now has one owner: `first` must be invalid, or both objects would try to end the
  // same process.
  Process second = std::move(first);
  EXPECT_FALSE(first.Valid());
  EXPECT_EQ(second.Pid(), pid);
  EXPECT_TRUE(second.IsRunning());
  // Assigning over a running child must kill and reap it, just as the destructor does.
  second = Process{};  // ends the child it held
  EXPECT_EQ(ProcessState(pid), "");
}

TEST(SplitCommandLineTest, QuotingRules) {
  using Args = std::vector<std::string>;
  struct Case {
    const char* line;
    Args args;
  };
  const Case cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"lame -r -s 44100 - -", {"lame", "-r", "-s", "44100", "-", "-"}},
      {"  a\t\tb  ", {"a", "b"}},
      {R"("C:\Program Files\lame.exe" --abr 128)", {R"(C:\Program Files\lame.exe)", "--abr", "128"}},
      {R"(x "" y)", {"x", "", "y"}},
      {R"(a"b c"d e)", {"ab cd", "e"}},
      {R"(--title "say \"hi\"")", {"--title", R"(say "hi")"}},
      {R"(c:\dir\x.exe a\"b)", {R"(c:\dir\x.exe)", R"(a\b)"}},
      {R"("unterminated text)", {"unterminated text"}},
  };
  // Quoted and plain parts that touch form one argument, so a"b c"d gives "ab cd", and a bare ""
  // gives an empty one. A backslash escapes a quote only inside quotes. In a\"b it stays as text
  // and the quote opens a part that runs to the end of the line, which gives a\b.
  for (const Case& c : cases) {
    EXPECT_EQ(SplitCommandLine(c.line), c.args) << "line: " << c.line;
  }
}

}  // namespace
}  // namespace platform::os
