// The real pelmor program on the test's Xvfb display: the single-instance
// lock, installations with their own data folders, and the shutdown with what
// it saves. The windows are found and worked with xdotool, the way a user's
// keyboard would: the window's menu is reached with Alt+B and Exit with X.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/window_probe.h"
#include "tests/support/child_process.h"
#include "tests/support/pulse_server.h"
#include "tests/support/tcp_stub.h"
#include "tests/support/temp_env.h"

namespace brenvoy::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The file's bytes; what could be read when reading fails half-way, as it
// does for a /proc file of a process that ends meanwhile.
std::string ReadFile(const fs::path& file) {
  std::string text;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return text;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// The X window of process `pid` whose title matches `name` (a regular
// expression), once it exists.
std::optional<std::string> FindWindow(pid_t pid, const std::string& name, std::chrono::milliseconds timeout) {
  std::optional<std::string> found;
  WaitFor(
      [&] {
        const auto ids = Lines(RunAndCapture({"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--name", name}));
        if (!ids.empty()) found = ids.front();
        return found.has_value();
      },
      timeout);
  return found;
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

Geometry WindowGeometry(const std::string& window) {
  Geometry g;
  for (const auto& line : Lines(RunAndCapture({"xdotool", "getwindowgeometry", "--shell", window}))) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") g.x = value;
    if (key == "Y") g.y = value;
    if (key == "WIDTH") g.width = value;
    if (key == "HEIGHT") g.height = value;
  }
  return g;
}

void PressKeys(const std::string& window, const std::vector<std::string>& keys) {
  RunAndCapture({"xdotool", "windowfocus", "--sync", window});
  for (const auto& key : keys) {
    RunAndCapture({"xdotool", "key", "--clearmodifiers", key});
    std::this_thread::sleep_for(300ms);
  }
}

// One installation of the program: its program folder (the built program,
// or a copy beside its own "uid.ini") and its user's data home.
class Installation {
 public:
  explicit Installation(const std::string& uid = {}) : dataHome_(MakeTempDir("home")) {
    program_ = BRENVOY_PELMOR_PATH;
    if (!uid.empty()) {
      const fs::path folder = MakeTempDir("install");
      fs::copy_file(program_, folder / "pelmor");
      std::ofstream(folder / "uid.ini") << "[Settings]\r\nUID=" << uid << "\r\n";
      program_ = folder / "pelmor";
    }
    data_ = dataHome_ / "Harvoli" / (uid.empty() ? std::string("Brenvoy") : "Brenvoy_" + uid);
    fs::create_directories(data_);
  }

  const fs::path& DataFolder() const { return data_; }
  // The environment entry that tells this installation's processes from
  // those of tests running at the same time.
  std::string DataHomeEntry() const { return "XDG_DATA_HOME=" + dataHome_.string(); }
  fs::path Settings() const { return data_ / "pelmor.xml"; }
  void WriteSettings(const std::string& text) const { std::ofstream(Settings(), std::ios::binary) << text; }
  std::string Log() const { return ReadFile(data_ / "Log" / "pelmorlog.txt"); }

  ChildProcess Start(const fs::path& outputLog) const {
    std::vector<std::string> env = {DataHomeEntry()};
    // No sound server of the user's may be started or reached.
    if (std::getenv("PULSE_SERVER") == nullptr) env.push_back("PULSE_SERVER=unix:/nonexistent/brenvoy-test");
    return ChildProcess({program_.string()}, env, outputLog.string());
  }
  // Waits until the running program's start-up logged "Started".
  bool WaitStarted(std::chrono::milliseconds timeout = 20s) const {
    return WaitFor([&] { return Log().find("  Started") != std::string::npos; }, timeout);
  }

 private:
  fs::path dataHome_;
  fs::path data_;
  fs::path program_;
};

constexpr const char* kQuietSettings =
    "object TPelmorIni\n"
    "  FirstRun = False\n"
    "  AskOnExit = False\n"
    "end\n";

// Closes the program from its menu (Alt+B, then E&xit) and waits for its end.
int CloseFromMenu(ChildProcess& program, std::chrono::milliseconds timeout = 20s) {
  const auto window = FindWindow(program.pid(), "^Brenvoy \\(", 10s);
  if (!window) return -1000;
  PressKeys(*window, {"alt+b", "x"});
  return program.Wait(timeout);
}

// Whether someone holds the single-instance lock of the data folder.
bool LockHeld(const fs::path& dataFolder) {
  const int fd = ::open((dataFolder / "~tmp").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

TEST(PelmorProgram, SecondCopyShowsItsMessageAndEndsWithZeroWhileTheFirstKeepsItsLock) {
  Installation station;
  station.WriteSettings(kQuietSettings);
  const fs::path logs = MakeTempDir("logs");
  ChildProcess first = station.Start(logs / "first.txt");
  ASSERT_TRUE(station.WaitStarted()) << ReadFile(logs / "first.txt");
  ASSERT_TRUE(LockHeld(station.DataFolder()));
  const std::string settingsBefore = ReadFile(station.Settings());

  ChildProcess second = station.Start(logs / "second.txt");
  const auto box = FindWindow(second.pid(), "^Brenvoy$", 15s);
  ASSERT_TRUE(box.has_value()) << "no message box of the second copy";
  EXPECT_TRUE(second.Running()) << "the box waits for the user";
  EXPECT_FALSE(FindWindow(second.pid(), "^Brenvoy \\(", 0ms).has_value()) << "the second copy opened a window";
  PressKeys(*box, {"Return"});
  EXPECT_EQ(second.Wait(10s), 0);

  EXPECT_TRUE(first.Running());
  EXPECT_TRUE(LockHeld(station.DataFolder())) << "the first copy lost its lock";
  EXPECT_EQ(ReadFile(station.Settings()), settingsBefore) << "the second copy wrote the settings";
  EXPECT_EQ(CloseFromMenu(first), 0) << ReadFile(logs / "first.txt");
  EXPECT_FALSE(LockHeld(station.DataFolder()));
  EXPECT_TRUE(fs::exists(station.DataFolder() / "~tmp")) << "the lock file stays on disk";
}

TEST(PelmorProgram, StaleLockFileIsTakenOverWithoutAMessage) {
  Installation station;
  station.WriteSettings(kQuietSettings);
  std::ofstream(station.DataFolder() / "~tmp") << "left by a crashed run";
  const fs::path logs = MakeTempDir("logs");
  ChildProcess program = station.Start(logs / "out.txt");
  ASSERT_TRUE(station.WaitStarted()) << ReadFile(logs / "out.txt");
  EXPECT_FALSE(FindWindow(program.pid(), "^Brenvoy$", 0ms).has_value());
  EXPECT_TRUE(LockHeld(station.DataFolder()));
  EXPECT_EQ(CloseFromMenu(program), 0);
}

TEST(PelmorProgram, InstallationsWithTheirOwnIdsRunSideBySide) {
  Installation alpha("alpha");
  Installation beta("beta");
  alpha.WriteSettings(kQuietSettings);
  beta.WriteSettings(kQuietSettings);
  const fs::path logs = MakeTempDir("logs");
  ChildProcess a = alpha.Start(logs / "a.txt");
  ChildProcess b = beta.Start(logs / "b.txt");
  ASSERT_TRUE(alpha.WaitStarted()) << ReadFile(logs / "a.txt");
  ASSERT_TRUE(beta.WaitStarted()) << ReadFile(logs / "b.txt");
  EXPECT_TRUE(LockHeld(alpha.DataFolder()));
  EXPECT_TRUE(LockHeld(beta.DataFolder()));
  EXPECT_EQ(CloseFromMenu(a), 0);
  EXPECT_TRUE(b.Running());
  EXPECT_EQ(CloseFromMenu(b), 0);
}

TEST(PelmorProgram, FirstRunCentresTheWindowOnTheScreenAndIsOverOnceStarted) {
  Installation station;
  station.WriteSettings("object TPelmorIni\n  AskOnExit = False\n  PosX = 7\n  PosY = 9\nend\n");
  const fs::path logs = MakeTempDir("logs");
  ChildProcess program = station.Start(logs / "out.txt");
  ASSERT_TRUE(station.WaitStarted()) << ReadFile(logs / "out.txt");
  const auto window = FindWindow(program.pid(), "^Brenvoy \\(", 10s);
  ASSERT_TRUE(window.has_value());
  // The test's display is 1280 x 800 without a panel.
  Geometry g;
  ASSERT_TRUE(WaitFor(
      [&] {
        g = WindowGeometry(*window);
        return std::abs(g.x - (1280 - g.width) / 2) <= 1;
      },
      5s))
      << g.x << "," << g.y << " " << g.width << "x" << g.height;
  EXPECT_LE(std::abs(g.y - (800 - g.height) / 2), 1) << g.y;
  // The first run's prompt follows the start; No leaves the settings as they are.
  const auto prompt = FindWindow(program.pid(), "^Brenvoy$", 10s);
  ASSERT_TRUE(prompt.has_value());
  PressKeys(*prompt, {"Escape"});
  EXPECT_EQ(CloseFromMenu(program), 0);
  EXPECT_NE(ReadFile(station.Settings()).find("FirstRun = False"), std::string::npos) << ReadFile(station.Settings());
}

TEST(PelmorProgram, InterruptFromTheTerminalEndsTheOrderlyWayWithoutTheExitQuestion) {
  Installation station;
  // AskOnExit stays on: nobody at a terminal's Ctrl+C can answer a box.
  station.WriteSettings("object TPelmorIni\n  FirstRun = False\nend\n");
  const fs::path logs = MakeTempDir("logs");
  ChildProcess program = station.Start(logs / "out.txt");
  ASSERT_TRUE(station.WaitStarted()) << ReadFile(logs / "out.txt");
  ASSERT_TRUE(FindWindow(program.pid(), "^Brenvoy \\(", 10s).has_value());
  ::kill(program.pid(), SIGINT);
  EXPECT_EQ(program.Wait(20s), 0);
  EXPECT_NE(station.Log().find("  Exit"), std::string::npos) << station.Log();
  EXPECT_NE(ReadFile(station.Settings()).find("PosWidth = "), std::string::npos) << "the window's place was not saved";
}

// An Icecast peer that takes the connection and never answers it, and a
// sound server that stops answering before the window is closed.
TEST(PelmorProgram, ShutdownWithServersThatStopAnsweringEndsWithin25SecondsSavesAndTheNextStartRestores) {
  PulseServer pulse;
  pulse.PlayTone(1000, 1000, 0.5, 120);
  TcpStub silent([](StubConnection& connection) { connection.Idle(); });
  Installation station;
  const std::string server = "127.0.0.1:" + std::to_string(silent.Port()) + "/live";
  station.WriteSettings(
      "object TPelmorIni\n"
      "  BOutputs = <\n"
      "    item\n"
      "      bEnabled = True\n"
      "      sServer = '" + server + "'\n"
      "      sPassword = 'x'\n"
      "      iFormat = 0\n"
      "      iBitrate = 64\n"
      "    end\n"
      "    item\n"
      "      sServer = '[IA]:" + std::to_string(FreeTcpPort()) + "'\n"
      "      iFormat = 1\n"
      "    end>\n"
      "  FirstRun = False\n"
      "  AskOnExit = False\n"
      "  PosX = 40\n"
      "  PosY = 50\n"
      "  PosWidth = 600\n"
      "  PosHeight = 300\n"
      "  ColWidths = '30,200,90,70,95'\n"
      "end\n");
  const fs::path logs = MakeTempDir("logs");
  ChildProcess program = station.Start(logs / "first.txt");
  ASSERT_TRUE(station.WaitStarted()) << ReadFile(logs / "first.txt");
  auto window = FindWindow(program.pid(), "^Brenvoy \\(", 10s);
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(WaitFor([&] { return WindowGeometry(*window).width == 600; }, 5s));
  const Geometry restored = WindowGeometry(*window);
  EXPECT_EQ(restored.x, 40);
  EXPECT_EQ(restored.y, 50);
  EXPECT_EQ(restored.height, 300);
  ASSERT_TRUE(WaitFor([&] { return silent.Connections() > 0; }, 10s)) << "the output never reached the server";

  RunAndCapture({"xdotool", "windowmove", "--sync", *window, "120", "90"});
  RunAndCapture({"xdotool", "windowsize", "--sync", *window, "660", "320"});
  // The sound server stops answering: releasing the audio devices at the end
  // of the shutdown can wait for it for ever.
  pulse.Freeze();
  const auto closing = Clock::now();
  PressKeys(*window, {"alt+b", "x"});
  const int status = program.Wait(40s);
  const auto took = Clock::now() - closing;
  pulse.Thaw();
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, 27s);

  const std::string saved = ReadFile(station.Settings());
  EXPECT_NE(saved.find("PosX = 120"), std::string::npos) << saved;
  EXPECT_NE(saved.find("PosY = 90"), std::string::npos) << saved;
  EXPECT_NE(saved.find("PosWidth = 660"), std::string::npos) << saved;
  EXPECT_NE(saved.find("PosHeight = 320"), std::string::npos) << saved;
  EXPECT_NE(saved.find("ColWidths = '30,"), std::string::npos) << saved;
  EXPECT_NE(saved.find(server), std::string::npos) << saved;
  EXPECT_NE(station.Log().find("  Exit"), std::string::npos);

  ChildProcess next = station.Start(logs / "next.txt");
  ASSERT_TRUE(WaitFor([&] { return Lines(station.Log()).size() >= 2 && station.Log().rfind("  Started") >
                                                                         station.Log().find("  Exit"); },
                      20s));
  window = FindWindow(next.pid(), "^Brenvoy \\(", 10s);
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(WaitFor([&] { return WindowGeometry(*window).width == 660; }, 5s));
  const Geometry again = WindowGeometry(*window);
  EXPECT_EQ(again.x, 120);
  EXPECT_EQ(again.y, 90);
  EXPECT_EQ(again.height, 320);
  EXPECT_TRUE(WaitFor([&] { return silent.Connections() > 1; }, 10s)) << "the output did not start again";
  EXPECT_EQ(CloseFromMenu(next, 30s), 0);
}

// ---- The watchdog with the real program ------------------------------------------

constexpr const char* kWatchedSettings =
    "object TPelmorIni\n"
    "  FirstRun = False\n"
    "  AskOnExit = False\n"
    "  IsWatchdog = True\n"
    "end\n";

// The pids of running processes whose command line holds every part.
std::vector<pid_t> ProcessesWith(const std::vector<std::string>& parts) {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadFile(entry.path() / "cmdline");
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    bool all = !cmdline.empty();
    for (const auto& part : parts) all = all && cmdline.find(part) != std::string::npos;
    if (all) pids.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return pids;
}

// The brenvoy_guard processes that watch the program `pid` (its pid stands
// alone among their arguments).
std::vector<pid_t> GuardsOf(pid_t pid) { return ProcessesWith({"brenvoy_guard", " " + std::to_string(pid) + " "}); }

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 && ReadFile("/proc/" + std::to_string(pid) + "/stat").find(" Z ") == std::string::npos; }

// Counts the lines of the log that say the program started.
int Starts(const Installation& station) {
  int n = 0;
  for (const auto& line : Lines(station.Log())) n += line.find("  Started") != std::string::npos ? 1 : 0;
  return n;
}

// A program the guard restarted: not our child, so found by its arguments
// and ended by its id when the test ends early.
class Restarted {
 public:
  explicit Restarted(pid_t guard) : guard_(guard) {}
  ~Restarted() {
    if (pid_ > 0 && Alive(pid_)) ::kill(pid_, SIGKILL);
    if (guard_ > 0 && Alive(guard_)) ::kill(guard_, SIGKILL);
  }
  Restarted(const Restarted&) = delete;
  Restarted& operator=(const Restarted&) = delete;
  bool Find(std::chrono::milliseconds timeout) {
    return WaitFor(
        [&] {
          const auto pids = ProcessesWith({"pelmor", "+?wdog_resume", std::to_string(guard_)});
          if (pids.empty()) return false;
          pid_ = pids.front();
          return true;
        },
        timeout);
  }
  pid_t Pid() const { return pid_; }
  // Closes it from its menu; false when it did not end.
  bool Close() {
    const auto window = FindWindow(pid_, "^Brenvoy \\(", 10s);
    if (!window) return false;
    PressKeys(*window, {"alt+b", "x"});
    return WaitFor([&] { return !Alive(pid_); }, 20s);
  }

 private:
  pid_t guard_;
  pid_t pid_ = -1;
};

class WatchdogProgram : public ::testing::Test {
 protected:
  void StartWatched() {
    station_.WriteSettings(kWatchedSettings);
    logs_ = MakeTempDir("logs");
    program_ = std::make_unique<ChildProcess>(station_.Start(logs_ / "first.txt"));
    ASSERT_TRUE(station_.WaitStarted()) << ReadFile(logs_ / "first.txt");
    // The guard starts on the first init tick, 200 ms after the start-up.
    ASSERT_TRUE(WaitFor([&] { return FindGuard(); }, 5s)) << "no brenvoy_guard for " << program_->pid();
    ASSERT_TRUE(WaitFor([&] { return platform::os::ProbeWindow(program_->pid(), "TForm4", 1s).status ==
                                     platform::os::ProbeStatus::Answered; },
                        5s));
  }
  bool FindGuard() {
    const auto guards = GuardsOf(program_->pid());
    if (guards.size() != 1) return false;
    guard_ = guards.front();
    return true;
  }
  // The restarted program adopted the guard (no second one) and ends it at exit.
  void ExpectAdoptedAndEndedAtExit(Restarted& restarted) {
    ASSERT_TRUE(WaitFor([&] { return Starts(station_) == 2; }, 20s)) << station_.Log();
    std::this_thread::sleep_for(1s);  // past the init tick that would start a guard
    EXPECT_TRUE(GuardsOf(restarted.Pid()).empty())
        << "the restarted program started a second guard";
    EXPECT_TRUE(Alive(guard_));
    EXPECT_TRUE(restarted.Close());
    EXPECT_TRUE(WaitFor([&] { return !Alive(guard_); }, 10s)) << "the guard outlived the program";
  }

  Installation station_;
  fs::path logs_;
  std::unique_ptr<ChildProcess> program_;
  pid_t guard_ = -1;
};

TEST_F(WatchdogProgram, StoppedProgramIsRestartedAfter21UnansweredProbes) {
  ASSERT_NO_FATAL_FAILURE(StartWatched());
  Restarted restarted(guard_);
  const auto stopped = Clock::now();
  ::kill(program_->pid(), SIGSTOP);
  ASSERT_TRUE(restarted.Find(90s)) << "the guard never restarted the stopped program";
  const auto took = Clock::now() - stopped;
  // 21 probes 1.5 s apart: the restart comes after about half a minute, not
  // at the first unanswered probe.
  EXPECT_GT(took, 25s);
  EXPECT_LT(took, 60s);
  EXPECT_TRUE(WaitFor([&] { return !program_->Running(); }, 10s)) << "the hung copy was not ended";
  ExpectAdoptedAndEndedAtExit(restarted);
}

TEST_F(WatchdogProgram, KilledProgramIsRestartedWithinOneProbeCycle) {
  ASSERT_NO_FATAL_FAILURE(StartWatched());
  Restarted restarted(guard_);
  const auto killed = Clock::now();
  ::kill(program_->pid(), SIGKILL);
  ASSERT_TRUE(restarted.Find(20s));
  EXPECT_LT(Clock::now() - killed, 4s);
  ExpectAdoptedAndEndedAtExit(restarted);
}

TEST_F(WatchdogProgram, CrashWritesTheBugReportAndTheProbeAnswersZero) {
  ASSERT_NO_FATAL_FAILURE(StartWatched());
  Restarted restarted(guard_);
  ::kill(program_->pid(), SIGSEGV);
  const auto answer = platform::os::ProbeWindow(program_->pid(), "TForm4", 2s);
  EXPECT_EQ(answer.status, platform::os::ProbeStatus::Answered);
  EXPECT_EQ(answer.value, 0);
  fs::path report;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& entry : fs::directory_iterator(station_.DataFolder()))
          if (entry.path().filename().string().starts_with("bugreport_")) report = entry.path();
        return !report.empty();
      },
      5s));
  EXPECT_NE(ReadFile(report).find("EAccessViolation"), std::string::npos) << ReadFile(report);
  // The 0 makes the guard restart the program at its next probe.
  ASSERT_TRUE(restarted.Find(10s));
  ExpectAdoptedAndEndedAtExit(restarted);
}

TEST_F(WatchdogProgram, AccessViolationRaisedInTheAboutBoxIsReportedLoggedAndRestarts) {
  ASSERT_NO_FATAL_FAILURE(StartWatched());
  Restarted restarted(guard_);
  const auto window = FindWindow(program_->pid(), "^Brenvoy \\(", 10s);
  ASSERT_TRUE(window.has_value());
  PressKeys(*window, {"alt+h", "a"});
  const auto about = FindWindow(program_->pid(), "^About Brenvoy$", 10s);
  ASSERT_TRUE(about.has_value()) << "Help, About... did not open the about box";
  PressKeys(*about, {"F9"});
  ASSERT_TRUE(WaitFor([&] { return station_.Log().find("Program will be restarted bacause of fatal error.") !=
                                   std::string::npos; },
                      10s))
      << station_.Log();
  EXPECT_NE(station_.Log().find("Access violation"), std::string::npos);
  bool reported = false;
  for (const auto& entry : fs::directory_iterator(station_.DataFolder())) {
    if (entry.path().filename().string().starts_with("bugreport_"))
      reported = ReadFile(entry.path()).find("EAccessViolation") != std::string::npos;
  }
  EXPECT_TRUE(reported) << "no bug report names the access violation";
  ASSERT_TRUE(restarted.Find(10s)) << "the guard did not restart the program after the fatal error";
  ExpectAdoptedAndEndedAtExit(restarted);
}

// ---- Settings backup and restore with the planned restart --------------------------

// Writes the screen of the test's display into the build's test output.
void Screenshot(const std::string& name) {
  const fs::path folder = BRENVOY_TEST_OUTPUT_DIR;
  fs::create_directories(folder);
  const char* display = std::getenv("DISPLAY");
  RunAndCapture({"ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-i", display ? display : ":0",
                 "-frames:v", "1", (folder / name).string()});
}

// Runs a Python script with zipfile (the independent reader and writer of
// the archives); its output, or "" when it failed.
std::string Python(const std::string& script, const std::vector<std::string>& args) {
  const fs::path file = MakeTempDir("py") / "script.py";
  std::ofstream(file) << script;
  std::vector<std::string> argv = {"python3", file.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  int status = -1;
  const std::string output = RunAndCapture(argv, {}, &status);
  return status == 0 ? output : std::string();
}

// The pid of the program restarted in place of `old`: a pelmor run by its
// bare path (the guard's own command line names it as an argument).
// Whether the process's environment holds the entry (other tests run copies
// of the same programs at the same time).
bool EnvironmentHolds(pid_t pid, const std::string& entry) {
  const std::string environment = ReadFile("/proc/" + std::to_string(pid) + "/environ");
  std::size_t start = 0;
  while (start < environment.size()) {
    const std::size_t end = environment.find('\0', start);
    if (environment.compare(start, (end == std::string::npos ? environment.size() : end) - start, entry) == 0)
      return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

std::optional<pid_t> RestartedProgram(const fs::path& program, pid_t old, const Installation& station) {
  for (const pid_t pid : ProcessesWith({program.string()})) {
    if (pid != old && ReadFile("/proc/" + std::to_string(pid) + "/cmdline") == program.string() + '\0' &&
        EnvironmentHolds(pid, station.DataHomeEntry()))
      return pid;
  }
  return std::nullopt;
}

// The program that brenvoy_guard started again in place of `old`, once it
// shows up within 15 s.
std::optional<pid_t> WaitForRestart(pid_t old, const Installation& station) {
  std::optional<pid_t> restarted;
  WaitFor([&] { return (restarted = RestartedProgram(BRENVOY_PELMOR_PATH, old, station)).has_value(); }, 15s);
  return restarted;
}

// Kills a program the test did not start itself if it outlives the test.
struct KillAtExit {
  pid_t pid;
  ~KillAtExit() {
    if (Alive(pid)) ::kill(pid, SIGKILL);
  }
};

// The restarted program is ended from its menu, and the guard it started
// ends with it.
void ExitFromMenuEndsItsGuard(pid_t restarted) {
  const auto window = FindWindow(restarted, "^Brenvoy \\(", 10s);
  ASSERT_TRUE(window.has_value());
  PressKeys(*window, {"alt+b", "x"});
  EXPECT_TRUE(WaitFor([&] { return !Alive(restarted); }, 20s));
  EXPECT_TRUE(WaitFor([&] { return GuardsOf(restarted).empty(); }, 10s));
}

// Chooses a file in the program's file dialog: its name typed into the
// dialog's name field, which has the focus when it opens.
bool ChooseFile(pid_t pid, const std::string& title, const fs::path& file) {
  const auto dialog = FindWindow(pid, title, 10s);
  if (!dialog) return false;
  RunAndCapture({"xdotool", "windowfocus", "--sync", *dialog});
  std::this_thread::sleep_for(300ms);
  RunAndCapture({"xdotool", "type", "--delay", "20", file.string()});
  std::this_thread::sleep_for(300ms);
  RunAndCapture({"xdotool", "key", "--clearmodifiers", "Return"});
  return true;
}

TEST(PelmorProgram, BackupFromTheMenuThenRestoreRestartsThroughTheGuardWithTheRestoredSettings) {
  Installation station;
  station.WriteSettings(kQuietSettings);
  const fs::path logs = MakeTempDir("logs");
  ChildProcess program = station.Start(logs / "first.txt");
  ASSERT_TRUE(station.WaitStarted()) << ReadFile(logs / "first.txt");
  const auto window = FindWindow(program.pid(), "^Brenvoy \\(", 10s);
  ASSERT_TRUE(window.has_value());

  // Backup: Brenvoy, Settings backup ("S" is "Settings...", so its key is
  // "t"), Backup..., a new file name.
  const fs::path archive = MakeTempDir("backup") / "settings";
  PressKeys(*window, {"alt+b", "t"});
  Screenshot("settings_backup_menu.png");
  PressKeys(*window, {"b"});
  Screenshot("settings_backup_save_dialog.png");
  ASSERT_TRUE(ChooseFile(program.pid(), "^Save", archive));
  const fs::path zip = archive.string() + ".zip";  // the dialog's default extension
  const std::string names = [&] {
    std::string listed;
    WaitFor([&] {
      listed = Python("import sys, zipfile\nfor n in zipfile.ZipFile(sys.argv[1]).namelist(): print(n)\n", {zip.string()});
      return !listed.empty();
    }, 10s);
    return listed;
  }();
  ASSERT_FALSE(names.empty()) << "no readable archive at " << zip;
  const auto entries = Lines(names);
  EXPECT_NE(std::find(entries.begin(), entries.end(), "pelmor.xml"), entries.end()) << names;
  EXPECT_NE(std::find(entries.begin(), entries.end(), "Log/pelmorlog.txt"), entries.end()) << names;
  EXPECT_EQ(std::find(entries.begin(), entries.end(), "~tmp"), entries.end()) << names;
  // The window's place was saved into the archive's settings first.
  EXPECT_NE(ReadFile(station.Settings()).find("PosWidth = "), std::string::npos);

  // Restore: an archive of other settings, made beside the program.
  const std::string restoredSettings =
      "object TPelmorIni\n"
      "  FirstRun = False\n"
      "  AskOnExit = False\n"
      "  PosX = 30\n"
      "  PosY = 20\n"
      "  PosWidth = 640\n"
      "  PosHeight = 310\n"
      "end\n";
  const std::string preset = "[Equalizer]\r\nSettings=000102030405060708090A0B\r\n";
  const fs::path other = MakeTempDir("restore") / "other.zip";
  ASSERT_FALSE(Python("import sys, zipfile\n"
                      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                      "    z.writestr('pelmor.xml', sys.argv[2])\n"
                      "    z.writestr('Presets/Equalizer/Restored.eqp', sys.argv[3])\n"
                      "print('made')\n",
                      {other.string(), restoredSettings, preset})
                   .empty());
  PressKeys(*window, {"alt+b", "t", "r"});
  Screenshot("settings_restore_open_dialog.png");
  ASSERT_TRUE(ChooseFile(program.pid(), "^Open", other));
  const auto done = FindWindow(program.pid(), "^Settings backup/restore$", 10s);
  ASSERT_TRUE(done.has_value()) << "no restore message";
  Screenshot("settings_restore_done.png");
  PressKeys(*done, {"Return"});

  // The old program ends at once, with 0, saving nothing over the restored files.
  EXPECT_EQ(program.Wait(10s), 0) << ReadFile(logs / "first.txt");
  const std::optional<pid_t> restarted = WaitForRestart(program.pid(), station);
  ASSERT_TRUE(restarted.has_value())
      << "brenvoy_guard did not start the program again";
  const KillAtExit endAtExit{*restarted};
  ASSERT_TRUE(WaitFor([&] { return Starts(station) == 2; }, 20s)) << station.Log();

  // The restarted program took the lock (nothing of the old one held it) and
  // runs on the restored files, byte for byte.
  EXPECT_TRUE(LockHeld(station.DataFolder()));
  EXPECT_EQ(ReadFile(station.Settings()), restoredSettings);
  EXPECT_EQ(ReadFile(station.DataFolder() / "Presets" / "Equalizer" / "Restored.eqp"), preset);
  const auto again = FindWindow(*restarted, "^Brenvoy \\(", 10s);
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(WaitFor([&] { return WindowGeometry(*again).width == 640; }, 5s)) << WindowGeometry(*again).width;
  EXPECT_EQ(WindowGeometry(*again).height, 310);
  EXPECT_EQ(WindowGeometry(*again).x, 30);
  const auto restartGuards = ProcessesWith({"brenvoy_guard", "--restart"});
  EXPECT_TRUE(std::none_of(restartGuards.begin(), restartGuards.end(),
                           [&](pid_t guard) { return EnvironmentHolds(guard, station.DataHomeEntry()); }))
      << "the guard outlived the restart";

  PressKeys(*again, {"alt+b", "x"});
  EXPECT_TRUE(WaitFor([&] { return !Alive(*restarted); }, 20s));
  EXPECT_NE(ReadFile(station.Settings()).find("PosWidth = 640"), std::string::npos) << ReadFile(station.Settings());
}

// With the watchdog option on, the guard that watched the old program is
// ended before the restart, so it never restarts the old copy a second time;
// the restarted program starts a guard of its own.
TEST(PelmorProgram, RestoreWithTheWatchdogOnEndsTheOldGuardAndTheRestartedProgramStartsItsOwn) {
  Installation station;
  station.WriteSettings(kWatchedSettings);
  const fs::path logs = MakeTempDir("logs");
  ChildProcess program = station.Start(logs / "first.txt");
  ASSERT_TRUE(station.WaitStarted()) << ReadFile(logs / "first.txt");
  std::vector<pid_t> oldGuards;
  ASSERT_TRUE(WaitFor([&] { return (oldGuards = GuardsOf(program.pid())).size() == 1; }, 5s));
  const auto window = FindWindow(program.pid(), "^Brenvoy \\(", 10s);
  ASSERT_TRUE(window.has_value());

  const std::string restoredSettings = std::string(kWatchedSettings) + "\n";
  const fs::path archive = MakeTempDir("restore") / "watched.zip";
  ASSERT_FALSE(Python("import sys, zipfile\n"
                      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                      "    z.writestr('pelmor.xml', sys.argv[2])\n"
                      "print('made')\n",
                      {archive.string(), restoredSettings})
                   .empty());
  PressKeys(*window, {"alt+b", "t", "r"});
  ASSERT_TRUE(ChooseFile(program.pid(), "^Open", archive));
  const auto done = FindWindow(program.pid(), "^Settings backup/restore$", 10s);
  ASSERT_TRUE(done.has_value());
  PressKeys(*done, {"Return"});
  EXPECT_EQ(program.Wait(10s), 0);

  const std::optional<pid_t> restarted = WaitForRestart(program.pid(), station);
  ASSERT_TRUE(restarted.has_value());
  const KillAtExit endAtExit{*restarted};
  EXPECT_FALSE(Alive(oldGuards.front())) << "the old program's guard was not ended";
  ASSERT_TRUE(WaitFor([&] { return Starts(station) == 2; }, 20s)) << station.Log();
  EXPECT_EQ(ReadFile(station.Settings()), restoredSettings);
  EXPECT_TRUE(WaitFor([&] { return GuardsOf(*restarted).size() == 1; }, 5s))
      << "the restarted program did not start its own guard";
  ExitFromMenuEndsItsGuard(*restarted);
}

// The watchdog option switched on in the settings dialog: saved, the restart
// question answered Yes, the program restarts through the guard and the
// restarted program watches itself with a guard of its own.
TEST(PelmorProgram, WatchdogOptionSetInTheSettingsRestartsTheProgramWhichStartsItsGuard) {
  Installation station;
  station.WriteSettings(kQuietSettings);
  const fs::path logs = MakeTempDir("logs");
  ChildProcess program = station.Start(logs / "first.txt");
  ASSERT_TRUE(station.WaitStarted()) << ReadFile(logs / "first.txt");
  const auto window = FindWindow(program.pid(), "^Brenvoy \\(", 10s);
  ASSERT_TRUE(window.has_value());
  EXPECT_TRUE(GuardsOf(program.pid()).empty());

  PressKeys(*window, {"alt+b", "s"});
  const auto settings = FindWindow(program.pid(), "^Settings$", 10s);
  ASSERT_TRUE(settings.has_value()) << "no settings dialog";
  // "Restart the program if it crashes or hangs" by its key, then OK.
  PressKeys(*settings, {"alt+r"});
  Screenshot("settings_watchdog_checked.png");
  PressKeys(*settings, {"Return"});
  const auto question = FindWindow(program.pid(), "^Restart required$", 10s);
  ASSERT_TRUE(question.has_value()) << "no restart question";
  Screenshot("settings_restart_question.png");
  PressKeys(*question, {"Return"});

  EXPECT_EQ(program.Wait(10s), 0) << ReadFile(logs / "first.txt");
  EXPECT_NE(ReadFile(station.Settings()).find("IsWatchdog = True"), std::string::npos) << ReadFile(station.Settings());
  const std::optional<pid_t> restarted = WaitForRestart(program.pid(), station);
  ASSERT_TRUE(restarted.has_value())
      << "brenvoy_guard did not start the program again";
  const KillAtExit endAtExit{*restarted};
  EXPECT_TRUE(WaitFor([&] { return GuardsOf(*restarted).size() == 1; }, 10s))
      << "the restarted program did not start its guard";
  ExitFromMenuEndsItsGuard(*restarted);
}

// Archives that are no backup: a clear message, nothing written outside the
// data folder, and the program goes on as it was.
TEST(PelmorProgram, RestoreOfACraftedOrForeignFileShowsItsErrorAndTheProgramRunsOn) {
  Installation station;
  station.WriteSettings(kQuietSettings);
  const fs::path logs = MakeTempDir("logs");
  ChildProcess program = station.Start(logs / "out.txt");
  ASSERT_TRUE(station.WaitStarted()) << ReadFile(logs / "out.txt");
  const auto window = FindWindow(program.pid(), "^Brenvoy \\(", 10s);
  ASSERT_TRUE(window.has_value());
  const std::string settingsBefore = ReadFile(station.Settings());

  const fs::path folder = MakeTempDir("crafted");
  const fs::path crafted = folder / "crafted.zip";
  const fs::path notZip = folder / "notes.zip";
  std::ofstream(notZip) << "object TPelmorIni\nend\n";
  ASSERT_FALSE(Python("import sys, zipfile\n"
                      "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
                      "z.writestr('../evil', 'x')\n"
                      "z.writestr(sys.argv[2], 'x')\n"
                      "z.writestr('a/../../evil2', 'x')\n"
                      "link = zipfile.ZipInfo('escape')\n"
                      "link.create_system = 3\n"
                      "link.external_attr = 0o120777 << 16\n"
                      "z.writestr(link, sys.argv[3])\n"
                      "z.close()\nprint('made')\n",
                      {crafted.string(), (folder / "abs-evil").string(), folder.string()})
                   .empty());

  for (const fs::path& archive : {crafted, notZip}) {
    SCOPED_TRACE(archive.filename().string());
    PressKeys(*window, {"alt+b", "t", "r"});
    ASSERT_TRUE(ChooseFile(program.pid(), "^Open", archive));
    const auto box = FindWindow(program.pid(), "^Error creating backup$", 10s);
    ASSERT_TRUE(box.has_value()) << "no error message";
    if (archive == crafted) Screenshot("settings_restore_error.png");
    PressKeys(*box, {"Return"});
    EXPECT_TRUE(WaitFor([&] { return !FindWindow(program.pid(), "^Error creating backup$", 0ms); }, 5s));
  }
  EXPECT_TRUE(program.Running());
  EXPECT_EQ(ReadFile(station.Settings()), settingsBefore);
  std::vector<std::string> besideTheArchives;
  for (const auto& entry : fs::directory_iterator(folder)) besideTheArchives.push_back(entry.path().filename());
  std::sort(besideTheArchives.begin(), besideTheArchives.end());
  EXPECT_EQ(besideTheArchives, (std::vector<std::string>{"crafted.zip", "notes.zip"}));
  EXPECT_FALSE(fs::exists(station.DataFolder().parent_path() / "evil"));
  EXPECT_FALSE(fs::exists(station.DataFolder().parent_path() / "evil2"));
  EXPECT_NE(station.Log().find("\"../evil\" not restored"), std::string::npos) << station.Log();
  EXPECT_EQ(CloseFromMenu(program), 0);
}

}  // namespace
}  // namespace brenvoy::test
