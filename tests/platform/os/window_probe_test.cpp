/*
 * Asks for the state of a window class in a process over a Unix socket and checks the outcomes
 * Answered, TimedOut and Gone. The server's callback runs on the main thread while that thread
 * processes events, so a probe that needs its answer runs on a second thread meanwhile. Direct
 * calls from the main thread expect Gone, or an answer from a parked thread. The tests share one
 * socket folder, and the last one leaves a forced answer and a detached thread behind, which tests
 * added after it would meet.
 */
#include "platform/os/window_probe.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <climits>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/os/folders.h"

namespace platform::os {
namespace {

using namespace std::chrono_literals;

// Probes from another thread while the main thread runs its event loop.
ProbeResult ProbeServingEvents(pid_t pid, const char* windowClass, std::chrono::milliseconds timeout) {
  // The lambda copies the pointer, not the characters of windowClass. That is enough because get()
  // below waits for the probe before this function returns.
  auto probe = std::async(std::launch::async, [=] { return ProbeWindow(pid, windowClass, timeout); });
  while (probe.wait_for(1ms) != std::future_status::ready) QCoreApplication::processEvents();
  return probe.get();
}

TEST(WindowProbe, AnswerComesFromTheMainThread) {
  // Zero, negative and extreme values must arrive unchanged, so no value can double as a sign of
  // failure.
  for (int value : {1, 0, -7, INT_MAX, INT_MIN}) {
    SCOPED_TRACE(value);
    std::thread::id answeredOn;
    WindowProbeServer server("TForm4", [&] {
      answeredOn = std::this_thread::get_id();
      return value;
    });
    ASSERT_TRUE(server.Listening());
    const ProbeResult result = ProbeServingEvents(getpid(), "TForm4", 2s);
    EXPECT_EQ(result.status, ProbeStatus::Answered);
    EXPECT_EQ(result.value, value);
    EXPECT_EQ(answeredOn, std::this_thread::get_id());
  }
}

TEST(WindowProbe, BlockedMainThreadAnswersNothing) {
  int answers = 0;
  WindowProbeServer server("TForm4", [&] { return ++answers; });
  const auto started = std::chrono::steady_clock::now();
  // The probe needs its own thread so that its 300 ms run out while the main thread sleeps for 600
  // ms.
  auto probe = std::async(std::launch::async, [] { return ProbeWindow(getpid(), "TForm4", 300ms); });
  // The main thread is busy and serves no events meanwhile.
  std::this_thread::sleep_for(600ms);
  const ProbeResult result = probe.get();
  EXPECT_EQ(result.status, ProbeStatus::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(answers, 0);
  // The late probe is taken when the loop runs again and costs nothing.
  QCoreApplication::processEvents();
  EXPECT_EQ(ProbeServingEvents(getpid(), "TForm4", 2s).status, ProbeStatus::Answered);
}

TEST(WindowProbe, WindowOfOtherClassOrProcessOrDestroyedIsGone) {
  EXPECT_EQ(ProbeWindow(getpid(), "TForm4", 1s).status, ProbeStatus::Gone);
  // Kept outside the block so that the file can be looked for after the server is destroyed.
  std::string path;
  {
    WindowProbeServer server("TForm4", [] { return 1; });
    path = server.SocketPath();
    EXPECT_TRUE(ProbeSocketExists(getpid(), "TForm4"));
    EXPECT_EQ(ProbeWindow(getpid(), "TfrmLog", 1s).status, ProbeStatus::Gone);
    EXPECT_EQ(ProbeWindow(getppid(), "TForm4", 1s).status, ProbeStatus::Gone);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(ProbeSocketExists(getpid(), "TForm4"));
  EXPECT_EQ(ProbeWindow(getpid(), "TForm4", 1s).status, ProbeStatus::Gone);
}

// A socket file left behind by a process that ended without removing it.
TEST(WindowProbe, LeftoverSocketOfEndedProcessIsGone) {
  const pid_t child = fork();
  // _exit skips the exit handlers and buffered output that the child inherited from the test
  // program.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);
  const std::string leftover = ProbeSocketPath(child, "TForm4");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // copy() writes no terminating null. The zeroed structure and the limit of one byte less than
  // the array supply it.
  leftover.copy(address.sun_path, sizeof address.sun_path - 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(fd);  // bound, never listened on: what a crashed program leaves
  EXPECT_TRUE(ProbeSocketExists(child, "TForm4"));
  // The file exists but nobody listens on it, so existence alone must not count as a live window.
  EXPECT_EQ(ProbeWindow(child, "TForm4", 1s).status, ProbeStatus::Gone);
  unlink(leftover.c_str());
}

TEST(WindowProbe, SocketFolderIsPrivateEvenWhenMadeOpenBefore) {
  const std::string folder = ProbeSocketFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder, RuntimeFolder() + "brenvoy/");
  // Opens the folder to others first. Starting the server has to bring it back to 0700.
  chmod(folder.c_str(), 0755);
  WindowProbeServer server("TForm4", [] { return 1; });
  EXPECT_TRUE(server.Listening());
  struct stat info {};
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, getuid());
}

TEST(WindowProbe, FolderThatIsALinkIsRefused) {
  // No slash at the end: the name must mean the link itself, not the folder it leads to.
  const std::string folder = RuntimeFolder() + "brenvoy";
  // Earlier tests can leave a real folder under this name, and the link could not be created over
  // it.
  std::filesystem::remove_all(folder);
  const std::string elsewhere = RuntimeFolder() + "elsewhere";
  std::filesystem::create_directory(elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, folder);
  EXPECT_EQ(ProbeSocketFolder(), "");
  WindowProbeServer server("TForm4", [] { return 1; });
  EXPECT_FALSE(server.Listening());
  EXPECT_EQ(ProbeWindow(getpid(), "TForm4", 1s).status, ProbeStatus::Gone);
  // Removes the link and not its target, so the name is free for a real folder again.
  std::filesystem::remove(folder);
}

TEST(WindowProbe, ForcedAnswerOverridesAndAnswerForeverServesWithoutEventLoop) {
  WindowProbeServer server("TForm4", [] { return 1; });
  ForceProbeAnswers(0);
  EXPECT_EQ(ProbeServingEvents(getpid(), "TForm4", 2s).value, 0);
  // A thread parked for good answers while the main thread serves nothing.
  std::thread parked([fd = dup(server.ListeningDescriptor())] { AnswerProbesForever(fd, 5); });
  // The thread serves without end, so joining it would hang. It holds its own duplicate of the
  // descriptor, which stays open when the server closes the original.
  parked.detach();
  for (int i = 0; i < 3; ++i) {
    // Called on the main thread, which processes no events here, so only the parked thread can
    // reply. Its 5 differs from the forced 0 and the callback's 1.
    const ProbeResult result = ProbeWindow(getpid(), "TForm4", 2s);
    EXPECT_EQ(result.status, ProbeStatus::Answered);
    EXPECT_EQ(result.value, 5);
  }
}

}  // namespace
}  // namespace platform::os
