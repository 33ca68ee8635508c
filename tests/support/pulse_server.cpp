/*
 * Runs pulseaudio as a child process in a temporary folder. The constructor starts it, asks pactl
 * until it answers, loads the null sink and only then redirects this process's environment. Later
 * calls act on the daemon through short pactl runs, signals, or two more children: a player
 * feeding the sink and a keeper reading its monitor. An empty optional means that child is not
 * held, and sink_module_ is -1 while no sink is loaded. The destructor drops the children before
 * it puts the environment back.
 */
#include "tests/support/pulse_server.h"

#include <alsa/asoundlib.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/temp_env.h"
#include "tests/support/wav_file.h"

namespace brenvoy::test {
namespace {

// An unset variable gives nullopt and an empty one gives "", so RestoreEnv can tell whether to
// unset the name or set it to nothing.
std::optional<std::string> GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void RestoreEnv(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace

PulseServer::PulseServer() : dir_(MakeTempDir("pulse")) {
  auto runtime = dir_ / "runtime";
  auto home = dir_ / "home";
  std::filesystem::create_directories(runtime / "pulse");
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(dir_ / "state");
  // Sets the exact mode, whatever the umask left on the new folders.
  chmod(runtime.c_str(), 0700);
  chmod((runtime / "pulse").c_str(), 0700);
  auto socket = dir_ / "native";
  server_ = "unix:" + socket.string();

  // The pulse plug-in reaches this daemon through PULSE_SERVER.
  std::ofstream(home / ".asoundrc") << "pcm.!default { type pulse }\nctl.!default { type pulse }\n";

  std::vector<std::string> env{"XDG_RUNTIME_DIR=" + runtime.string(), "PULSE_RUNTIME_PATH=" + (runtime / "pulse").string(),
                               "PULSE_STATE_PATH=" + (dir_ / "state").string(), "HOME=" + home.string(),
                               "XDG_CONFIG_HOME=" + (home / ".config").string()};
  daemon_.emplace(std::vector<std::string>{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                           "--use-pid-file=no", "--disallow-exit", "--realtime=no",
                                           "--high-priority=no", "--disable-shm=yes", "--log-target=stderr",
                                           "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket.string()},
                  env, (dir_ / "pulseaudio.log").string());

  // A pactl run that succeeds is the sign of readiness. The wait ends early when the daemon has
  // exited, so a bad start does not cost the full 15 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  int status = -1;
  while (true) {
    Pactl({"info"}, &status);
    if (status == 0) break;
    if (!daemon_->Running() || std::chrono::steady_clock::now() > deadline) {
      daemon_.reset();
      throw std::runtime_error("pulseaudio did not start; see " + (dir_ / "pulseaudio.log").string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!LoadNullSink()) throw std::runtime_error("cannot load the null sink");

  // Nothing below throws on purpose, so a failed start leaves the environment as it was. These
  // variables belong to the whole process: servers that overlap must end in reverse order, or the
  // wrong values come back.
  old_pulse_server_ = GetEnv("PULSE_SERVER");
  old_home_ = GetEnv("HOME");
  setenv("PULSE_SERVER", server_.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  // ALSA keeps its configuration once read: make it read ours.
  snd_config_update_free_global();
}

PulseServer::~PulseServer() {
  // A process held by SIGSTOP cannot act on a catchable signal until it is continued, so the
  // daemon must run again before it and its clients are ended.
  Thaw();
  StopTone();
  keeper_.reset();
  daemon_.reset();
  RestoreEnv("PULSE_SERVER", old_pulse_server_);
  RestoreEnv("HOME", old_home_);
  snd_config_update_free_global();
}

std::string PulseServer::Pactl(const std::vector<std::string>& args, int* status) const {
  std::vector<std::string> argv{"pactl", "-s", server_};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunAndCapture(argv, {}, status);
}

bool PulseServer::LoadNullSink() {
  if (sink_module_ >= 0) return true;
  int status = -1;
  std::string out = Pactl({"load-module", "module-null-sink", std::string("sink_name=") + kSinkName,
                           "rate=48000", "channels=2", "format=float32le"},
                          &status);
  if (status != 0) return false;
  // pactl prints the index of the new module, which unloading needs: "7\n" becomes 7.
  sink_module_ = std::atoi(out.c_str());
  Pactl({"set-default-sink", kSinkName});
  StartLatencyKeeper();
  return true;
}

bool PulseServer::UnloadNullSink() {
  if (sink_module_ < 0) return false;
  int status = -1;
  Pactl({"unload-module", std::to_string(sink_module_)}, &status);
  // The index is forgotten even if pactl failed, so the next LoadNullSink loads a sink instead of
  // returning early.
  sink_module_ = -1;
  keeper_.reset();
  return status == 0;
}

void PulseServer::StartLatencyKeeper() {
  keeper_.reset();
  // Small samples, few bytes: 8 kHz mono 8-bit.
  auto file = dir_ / "keeper.raw";
  // Output of an earlier keeper would satisfy the size check below at once.
  std::filesystem::remove(file);
  keeper_.emplace(std::vector<std::string>{"parec", "-s", server_, "-d", monitor_name(), "--raw", "--latency-msec=5",
                                           "--format=u8", "--rate=8000", "--channels=1", file.string()},
                  std::vector<std::string>{}, (dir_ / "parec.log").string());
  // The sink's first long block ends before the keeper gets data; from then
  // on it runs at the short pace.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::error_code ec;
  while (std::chrono::steady_clock::now() < deadline) {
    // A file not created yet is reported in ec and just means another round. After 5 seconds the
    // method returns without an error.
    auto size = std::filesystem::file_size(file, ec);
    if (!ec && size > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Returns once the player is started, without waiting for the tone to end; a tone still playing is
// cut off first.
void PulseServer::PlayTone(double left_hz, double right_hz, double amplitude, double seconds) {
  StopTone();
  auto file = dir_ / "tone.wav";
  WriteToneWav(file, 48000, left_hz, right_hz, amplitude, seconds);
  player_.emplace(std::vector<std::string>{"paplay", "-s", server_, "-d", kSinkName, file.string()},
                  std::vector<std::string>{}, (dir_ / "paplay.log").string());
}

void PulseServer::StopTone() { player_.reset(); }

void PulseServer::Freeze() {
  if (daemon_) kill(daemon_->pid(), SIGSTOP);
}

void PulseServer::Thaw() {
  if (daemon_) kill(daemon_->pid(), SIGCONT);
}

}  // namespace brenvoy::test
