#pragma once
// A JACK server seen as a multi-channel capture device: its input channels are
// the graph's ports that carry audio (physical capture ports and other
// clients' outputs). Each enabled channel gets a port of our own, connected
// from its source port; the process callback hands each enabled channel's
// block (with the channels joined to it interleaved) to its callback,
// resampled to the channel's rate when that differs from the server's.
#include <jack/jack.h>
#include <soxr.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/bass_defs.h"

namespace platform::audio::capture {

// The servers offered: "default", then those named in BRENVOY_JACK_SERVERS
// (separated by ',' or ':'), each only when a client can connect to it now.
std::vector<std::string> ReachableJackServers();

class JackDevice {
 public:
  using BlockProc = std::function<void(DWORD channel, float* samples, DWORD bytes)>;
  using LostProc = std::function<void()>;

  ~JackDevice();
  JackDevice(const JackDevice&) = delete;
  JackDevice& operator=(const JackDevice&) = delete;

  // Connects to `server` ("default" for the default one). Null and `error`
  // set when it cannot.
  static std::unique_ptr<JackDevice> Open(const std::string& server, LostProc lost, int& error);

  DWORD Inputs() const { return static_cast<DWORD>(sources_.size()); }
  const std::string& InputName(DWORD channel) const { return sources_[channel]; }
  double ServerRate() const { return server_rate_; }
  DWORD BufferFrames() const;

  // Channel set-up; takes effect at the next Start. Return error codes.
  int Enable(DWORD channel, bool on, BlockProc proc);
  int Join(DWORD channel, int to);  // to -1: unjoin
  int SetRate(DWORD channel, double rate);  // 0: the device rate
  double Rate(DWORD channel) const;
  bool Enabled(DWORD channel) const { return channel < channels_.size() && channels_[channel].enabled; }
  void SetDeviceRate(double rate) { device_rate_ = rate; }
  double DeviceRate() const { return device_rate_ > 0 ? device_rate_ : server_rate_; }

  int Start();
  // When it returns no block callback is running or will run. From inside a
  // block callback it only ends the delivery (it cannot wait for itself).
  void Stop();
  bool Started() const { return active_; }
  bool Lost() const { return lost_; }
  // True inside this device's block callback (where Stop would wait for
  // itself).
  bool OnProcessThread() const;

 private:
  struct Channel {
    bool enabled = false;
    int joined_to = -1;
    double rate = 0;
    BlockProc proc;
  };
  // What the process callback works from; built by Start, read only while
  // the client is active.
  struct Group {
    DWORD channel = 0;
    std::vector<jack_port_t*> ports;
    BlockProc proc;  // a copy: channel changes never touch a running group
    soxr_t resampler = nullptr;
    std::vector<float> interleaved;
    std::vector<float> resampled;
  };

  friend struct ClientRegistry;
  enum WatchState { kWatching, kLost, kQuit };

  JackDevice() = default;
  static int OnProcess(jack_nframes_t frames, void* arg);
  static void OnShutdown(jack_status_t, const char*, void* arg);
  static int OnBufferSize(jack_nframes_t frames, void* arg);
  int Activate(bool& connected);
  void Deliver(jack_nframes_t frames);
  // Ends block delivery and waits until no block callback is running.
  void CloseGate();
  void Watch();
  void StopWatcher();
  void CloseClientLocked();
  void FreeGroups();
  jack_port_t* PortFor(DWORD channel);

  // Guards client_ and every control call on it (open, activation, ports,
  // close). Never held while waiting for a block callback.
  std::mutex client_mutex_;
  jack_client_t* client_ = nullptr;  // null once closed
  std::vector<std::string> sources_;
  std::vector<Channel> channels_;
  std::vector<jack_port_t*> own_ports_;  // one per channel, registered on demand
  std::vector<Group> groups_;
  double server_rate_ = 0;
  double device_rate_ = 0;
  std::atomic<bool> active_{false};
  std::atomic<bool> lost_{false};
  // The block callback runs only while the gate is open; in_process_ tells a
  // closer that one is still running.
  std::atomic<bool> gate_closed_{true};
  std::atomic<bool> in_process_{false};
  std::atomic<jack_nframes_t> buffer_frames_{0};
  // Woken by the shutdown callback: reports the loss on a thread of ours.
  std::atomic<int> watch_{kWatching};
  std::thread watcher_;
  LostProc lost_proc_;
};

}  // namespace platform::audio::capture
