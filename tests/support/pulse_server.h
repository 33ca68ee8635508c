#pragma once
// A private PulseAudio daemon for one test: its own runtime folder, home and
// socket, a null sink whose monitor is a real loopback source, and tones
// played into that sink. While it lives, PULSE_SERVER points this process at
// it, HOME points at its private home, and ALSA's "default" PCM reaches it
// through the pulse plug-in.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/child_process.h"

namespace brenvoy::test {

class PulseServer {
 public:
  static constexpr const char* kSinkName = "brenvoy_null";

  // Starts the daemon and loads the null sink (48 kHz stereo). Throws
  // std::runtime_error when the daemon does not come up.
  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  const std::string& server() const { return server_; }
  std::string monitor_name() const { return std::string(kSinkName) + ".monitor"; }

  // Loads the null sink again / unloads it (its monitor disappears with it).
  bool LoadNullSink();
  bool UnloadNullSink();

  // Plays a sine tone into the null sink for `seconds` (left `left_hz`, right
  // `right_hz`, peak `amplitude`, 48 kHz float) until the player ends or
  // StopTone is called.
  void PlayTone(double left_hz, double right_hz, double amplitude, double seconds);
  void StopTone();

  // A null sink with no reader renders in large blocks and so delivers nothing
  // for up to two seconds after a stream connects to its monitor; a real
  // sound card does not. A low-latency reader keeps the sink's pace short.
  void StartLatencyKeeper();

  // Stops / continues the daemon's process (a daemon that hangs).
  void Freeze();
  void Thaw();

  // Runs pactl against this daemon; its output.
  std::string Pactl(const std::vector<std::string>& args, int* status = nullptr) const;

 private:
  std::filesystem::path dir_;
  std::string server_;
  std::optional<ChildProcess> daemon_;
  std::optional<ChildProcess> player_;
  std::optional<ChildProcess> keeper_;
  int sink_module_ = -1;
  std::optional<std::string> old_pulse_server_;
  std::optional<std::string> old_home_;
};

}  // namespace brenvoy::test
