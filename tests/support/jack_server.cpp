/*
 * Runs jackd with its dummy driver as a child process and finds out whether it is up by connecting
 * to it as a JACK client. The constructor starts the server and then adds its name to
 * BRENVOY_JACK_SERVERS; the destructor puts the old value back. Stop and Restart leave that
 * variable and the name alone, so the server can vanish and return under the same name. PlayTone
 * runs a helper program as a client of this server and waits for its port with the same probe.
 */
#include "tests/support/jack_server.h"

#include <jack/jack.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "tests/support/temp_env.h"

namespace brenvoy::test {
namespace {

void Quiet(const char*) {}

// True when a client can connect to server `name` and, if `port` is given,
// that port exists.
bool Reachable(const std::string& name, const std::string& port = {}) {
  // Failed connections are expected while polling, so JACK's messages are silenced before the
  // attempt.
  jack_set_error_function(&Quiet);
  jack_set_info_function(&Quiet);
  jack_status_t status{};
  const std::string probe = "probe_" + std::to_string(getpid());
  // JackNoStartServer keeps the library from launching a server itself, which would make the probe
  // succeed for the wrong reason. JackServerName makes it read the name passed last.
  jack_client_t* client = jack_client_open(probe.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                           &status, name.c_str());
  if (client == nullptr) return false;
  bool ok = port.empty() || jack_port_by_name(client, port.c_str()) != nullptr;
  jack_client_close(client);
  return ok;
}

// Shared by server and tone names; together with the process id it keeps them apart within and
// between running test processes.
std::atomic<int> g_counter{0};

}  // namespace

std::string HelperPath(const std::string& name) {
  char self[4096];
  // readlink writes no terminator, hence the byte kept free for it. On failure the bare name is
  // returned and is left to the PATH lookup.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return name;
  self[n] = '\0';
  return (std::filesystem::path(self).parent_path() / name).string();
}

JackServer::JackServer()
    : dir_(MakeTempDir("jack")),
      name_("brenvoy_test_" + std::to_string(getpid()) + "_" + std::to_string(++g_counter)) {
  // Comes before the environment is touched: if it throws, the destructor does not run and nothing
  // has to be restored.
  StartServer();
  const char* old = std::getenv("BRENVOY_JACK_SERVERS");
  // Copied, because the setenv below may invalidate the pointer from getenv.
  if (old != nullptr) old_servers_ = old;
  std::string list = old_servers_ ? *old_servers_ + "," + name_ : name_;
  setenv("BRENVOY_JACK_SERVERS", list.c_str(), 1);
}

// A tone that was playing is ended and does not come back; call PlayTone again.
void JackServer::Restart() {
  Stop();
  StartServer();
}

void JackServer::StartServer() {
  // Real-time scheduling keeps the dummy driver's clock steady on a busy
  // machine; where it is not allowed, the server runs without it. JACK allows
  // only a few servers per machine at once: when tests running in parallel
  // hold them all, wait for one to end.
  bool realtime = true;
  // This limit applies only to waiting for a server slot; other failures do not use it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!server_) {
    std::vector<std::string> argv{"jackd", realtime ? "-R" : "--no-realtime", "-n", name_, "-d", "dummy",
                                  "-r", "48000", "-p", "256", "-C", "2", "-P", "2"};
    // The priority goes in right after -R, before "-d dummy". There -P is the server's priority,
    // while the later -P belongs to the driver and sets its playback ports.
    if (realtime) argv.insert(argv.begin() + 2, {"-P", "70"});
    const auto log = dir_ / "jackd.log";
    // Ensures that the text searched below comes from this attempt.
    std::filesystem::remove(log);
    server_.emplace(argv, std::vector<std::string>{"JACK_NO_AUDIO_RESERVATION=1"}, log.string());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Reachable(name_) && server_->Running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (Reachable(name_)) break;
    // Ends and reaps the child before its log is read, and empties server_ so that the loop runs
    // again.
    server_.reset();
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("Too many servers") != std::string::npos && std::chrono::steady_clock::now() < give_up) {
      // Waits 200 to 499 ms depending on the process id, so that parallel tests are less likely to
      // retry in step: id 1234 gives 234 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(200 + getpid() % 300));
    } else if (realtime) {
      // Any other failure gets one change of mode, to no real-time scheduling; failing like that
      // again throws.
      realtime = false;
    } else {
      throw std::runtime_error("jackd did not start; see " + log.string());
    }
  }
}

// Restores the value found at construction, so servers that live at the same time should be
// destroyed in reverse order.
JackServer::~JackServer() {
  Stop();
  if (old_servers_) {
    setenv("BRENVOY_JACK_SERVERS", old_servers_->c_str(), 1);
  } else {
    unsetenv("BRENVOY_JACK_SERVERS");
  }
}

void JackServer::Stop() {
  // The tone is a client of this server, so it ends first.
  StopTone();
  server_.reset();
}

std::string JackServer::PlayTone(double left_hz, double right_hz, double amplitude, const std::string& name) {
  StopTone();
  const std::string client =
      name.empty() ? "tone_" + std::to_string(getpid()) + "_" + std::to_string(++g_counter) : name;
  // to_string writes six decimals, so 440 reaches the helper as "440.000000".
  tone_.emplace(std::vector<std::string>{HelperPath("jack_tone"), name_, client, std::to_string(left_hz),
                                         std::to_string(right_hz), std::to_string(amplitude)},
                std::vector<std::string>{}, (dir_ / "jack_tone.log").string());
  // With right_hz at 0 the wait is for out_1, otherwise for out_2.
  std::string last_port = client + (right_hz > 0 ? ":out_2" : ":out_1");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Reachable(name_, last_port)) {
    if (!tone_->Running() || std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("jack_tone did not start; see " + (dir_ / "jack_tone.log").string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return client;
}

void JackServer::StopTone() { tone_.reset(); }

}  // namespace brenvoy::test
