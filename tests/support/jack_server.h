#pragma once
// A private JACK server with the dummy driver (48 kHz, 256-frame periods)
// under a unique name, and test clients that play tones into its graph. The
// server's name is added to BRENVOY_JACK_SERVERS while it lives so that the
// audio layer lists it as an ASIO device.
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/child_process.h"

namespace brenvoy::test {

class JackServer {
 public:
  JackServer();  // throws std::runtime_error when the server does not come up
  ~JackServer();
  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;

  const std::string& name() const { return name_; }
  // Ends the server (a device that disappears).
  void Stop();
  // Starts the server again under the same name (a device that comes back).
  void Restart();

  // Starts the jack_tone helper: one output port "out_1" playing `left_hz`,
  // and a second port "out_2" playing `right_hz` when it is above 0. Returns
  // the client's name (unique on this machine: JACK keeps some client state
  // by name across servers) once the ports exist.
  // `client` names the client instead (it must be unique on this machine).
  std::string PlayTone(double left_hz, double right_hz, double amplitude, const std::string& client = {});
  void StopTone();

 private:
  // Starts jackd, waiting while the machine's server slots are all taken.
  void StartServer();

  std::filesystem::path dir_;
  std::string name_;
  std::optional<ChildProcess> server_;
  std::optional<ChildProcess> tone_;
  std::optional<std::string> old_servers_;
};

// The path of a helper program built beside the tests.
std::string HelperPath(const std::string& name);

}  // namespace brenvoy::test
