#include "platform/audio/capture/jack_client.h"

#include "platform/audio/capture/capture_backend.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace platform::audio::capture {
namespace {

constexpr jack_nframes_t kMaxFrames = 8192;

void Quiet(const char*) {}

// libjack reports failed connection attempts on standard error; a missing
// server is normal input here.
void SilenceJack() {
  static std::once_flag once;
  std::call_once(once, [] {
    jack_set_error_function(&Quiet);
    jack_set_info_function(&Quiet);
  });
}

// JACK keeps some per-client state under the client's name alone, across
// servers: no two connections of this machine may use one name at once.
std::string ClientName() {
  static std::atomic<unsigned> counter{0};
  return "brenvoy-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// Opens a client; only under the registry's lock (see ClientRegistry).
jack_client_t* Connect(const std::string& server) {
  SilenceJack();
  const bool named = !server.empty() && server != "default";
  const auto options = static_cast<jack_options_t>(JackNoStartServer | (named ? JackServerName : 0));
  // A connection can fail for a moment while another JACK server of this
  // machine starts or stops (they share one registry); try a few times.
  for (int attempt = 0;; ++attempt) {
    jack_status_t status{};
    const std::string name = ClientName();
    jack_client_t* client = named ? jack_client_open(name.c_str(), options, &status, server.c_str())
                                  : jack_client_open(name.c_str(), options, &status);
    if (client != nullptr || attempt == 2) return client;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

// The device whose block callback runs on this thread, if any.
thread_local const JackDevice* t_process_device = nullptr;

constexpr auto kRetryPause = std::chrono::milliseconds(1);

std::vector<std::string> ConfiguredServers() {
  std::vector<std::string> servers{"default"};
  const char* env = std::getenv("BRENVOY_JACK_SERVERS");
  std::string list = env != nullptr ? env : "";
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find_first_of(",:", start);
    if (end == std::string::npos) end = list.size();
    std::string name = list.substr(start, end - start);
    if (!name.empty() && std::find(servers.begin(), servers.end(), name) == servers.end()) servers.push_back(name);
    start = end + 1;
  }
  return servers;
}

}  // namespace

// Every client of this layer is opened and closed under one lock. Once a JACK
// server of this process has gone away, libjack closes and deletes every
// client still open in the process inside the next jack_client_open; a device
// would then hold a dangling client. So a client whose server is known to be
// gone is closed by its device before any other client is opened (a server
// that dies while an open is under way is libjack's own race).
struct ClientRegistry {
  std::mutex mutex;
  std::vector<JackDevice*> devices;  // those with a client open

  static ClientRegistry& Get() {
    static ClientRegistry registry;
    return registry;
  }

  // Under `mutex`. Closes the client of `device` when its server is gone.
  // False while a block callback of it still runs (closing would cancel
  // JACK's thread in the middle of it).
  static bool TryReleaseLost(JackDevice& device) {
    if (!device.lost_) return true;
    device.gate_closed_ = true;
    if (device.in_process_) return false;
    std::lock_guard lock(device.client_mutex_);
    device.CloseClientLocked();
    return true;
  }

  // Opens a client once no client of a gone server is left. Null when the
  // server cannot be reached, or when this thread is inside the callback of
  // such a client (it cannot wait for itself).
  jack_client_t* Open(const std::string& server, std::unique_lock<std::mutex>& lock) {
    for (;;) {
      bool pending = false;
      for (JackDevice* device : devices) {
        if (TryReleaseLost(*device)) continue;
        if (t_process_device == device) return nullptr;
        pending = true;
      }
      if (!pending) return Connect(server);
      lock.unlock();
      std::this_thread::sleep_for(kRetryPause);
      lock.lock();
    }
  }

  void Remove(JackDevice* device) { std::erase(devices, device); }
};

std::vector<std::string> ReachableJackServers() {
  auto& registry = ClientRegistry::Get();
  std::vector<std::string> reachable;
  for (const auto& server : ConfiguredServers()) {
    std::unique_lock lock(registry.mutex);
    if (jack_client_t* client = registry.Open(server, lock)) {
      jack_client_close(client);
      reachable.push_back(server);
    }
  }
  return reachable;
}

std::unique_ptr<JackDevice> JackDevice::Open(const std::string& server, LostProc lost, int& error) {
  std::unique_ptr<JackDevice> device(new JackDevice());
  device->lost_proc_ = std::move(lost);
  {
    auto& registry = ClientRegistry::Get();
    std::unique_lock lock(registry.mutex);
    jack_client_t* client = registry.Open(server, lock);
    if (client == nullptr) {
      error = BASS_ERROR_DEVICE;
      return nullptr;  // the lock is released before the device goes
    }
    std::lock_guard client_lock(device->client_mutex_);
    device->client_ = client;
    device->server_rate_ = jack_get_sample_rate(client);
    device->buffer_frames_ = jack_get_buffer_size(client);

    const std::string own_prefix = std::string(jack_get_client_name(client)) + ":";
    if (const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput)) {
      for (const char** port = ports; *port != nullptr; ++port) {
        if (std::string(*port).rfind(own_prefix, 0) != 0) device->sources_.emplace_back(*port);
      }
      jack_free(ports);
    }
    device->channels_.resize(device->sources_.size());
    device->own_ports_.resize(device->sources_.size(), nullptr);
    jack_set_process_callback(client, &OnProcess, device.get());
    jack_set_buffer_size_callback(client, &OnBufferSize, device.get());
    jack_on_info_shutdown(client, &OnShutdown, device.get());
    registry.devices.push_back(device.get());
  }
  device->watcher_ = std::thread([raw = device.get()] { raw->Watch(); });
  error = BASS_OK;
  return device;
}

JackDevice::~JackDevice() {
  Stop();
  StopWatcher();
  {
    auto& registry = ClientRegistry::Get();
    std::lock_guard lock(registry.mutex);
    registry.Remove(this);
    std::lock_guard client_lock(client_mutex_);
    CloseClientLocked();
  }
  FreeGroups();
}

void JackDevice::CloseClientLocked() {
  if (client_ == nullptr) return;
  // For a client whose server is gone this is the one call JACK still allows.
  jack_client_close(client_);
  client_ = nullptr;
}

void JackDevice::Watch() {
  watch_.wait(kWatching);
  if (watch_.load() != kLost) return;
  // The dead client stays until the device is freed or another client is
  // opened (ClientRegistry): closing it now would race the server's own
  // shutdown, which then dies on the closed socket and leaves its entry in
  // JACK's server registry behind.
  // The handler may free this device (its destructor then leaves this
  // thread alone): nothing of `this` is touched after it.
  const LostProc proc = lost_proc_;
  if (proc) proc();
}

void JackDevice::StopWatcher() {
  if (!watcher_.joinable()) return;
  watch_.store(kQuit);
  watch_.notify_all();
  if (watcher_.get_id() == std::this_thread::get_id()) {
    watcher_.detach();
  } else {
    watcher_.join();
  }
}

bool JackDevice::OnProcessThread() const { return t_process_device == this; }

DWORD JackDevice::BufferFrames() const { return lost_ ? 0 : buffer_frames_.load(); }

int JackDevice::Enable(DWORD channel, bool on, BlockProc proc) {
  if (channel >= channels_.size()) return BASS_ERROR_ILLPARAM;
  channels_[channel].enabled = on;
  channels_[channel].proc = on ? std::move(proc) : BlockProc();
  return BASS_OK;
}

int JackDevice::Join(DWORD channel, int to) {
  if (channel >= channels_.size()) return BASS_ERROR_ILLPARAM;
  if (to >= 0 && (static_cast<std::size_t>(to) >= channels_.size() || static_cast<DWORD>(to) == channel ||
                  channels_[static_cast<std::size_t>(to)].joined_to >= 0)) {
    return BASS_ERROR_ILLPARAM;
  }
  channels_[channel].joined_to = to;
  return BASS_OK;
}

int JackDevice::SetRate(DWORD channel, double rate) {
  if (channel >= channels_.size()) return BASS_ERROR_ILLPARAM;
  if (rate != 0 && (rate < 8000 || rate > 384000)) return BASS_ERROR_FREQ;
  channels_[channel].rate = rate;
  return BASS_OK;
}

double JackDevice::Rate(DWORD channel) const {
  if (channel < channels_.size() && channels_[channel].rate > 0) return channels_[channel].rate;
  return DeviceRate();
}

// Under client_mutex_ with a live client.
jack_port_t* JackDevice::PortFor(DWORD channel) {
  if (own_ports_[channel] == nullptr) {
    std::string name = "in_" + std::to_string(channel + 1);
    own_ports_[channel] =
        jack_port_register(client_, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput | JackPortIsTerminal, 0);
  }
  return own_ports_[channel];
}

void JackDevice::FreeGroups() {
  for (auto& group : groups_) {
    if (group.resampler != nullptr) soxr_delete(group.resampler);
  }
  groups_.clear();
}

int JackDevice::Start() {
  bool connected = true;
  const int error = Activate(connected);
  if (!connected) {
    // Undone outside the client lock: Stop waits for a running callback.
    Stop();
    return BASS_ERROR_DEVICE;
  }
  return error;
}

int JackDevice::Activate(bool& connected) {
  std::lock_guard lock(client_mutex_);
  if (lost_ || client_ == nullptr) return BASS_ERROR_DEVICE;
  if (active_) {
    gate_closed_ = false;  // after a Stop from inside the callback
    return BASS_OK;
  }
  // The gate is closed and no callback runs: the groups may be rebuilt.
  FreeGroups();
  std::vector<std::pair<DWORD, DWORD>> connections;  // source channel -> own port channel
  for (DWORD primary = 0; primary < channels_.size(); ++primary) {
    Channel& channel = channels_[primary];
    if (!channel.enabled || channel.joined_to >= 0) continue;
    Group group;
    group.channel = primary;
    group.proc = channel.proc;
    for (DWORD member = 0; member < channels_.size(); ++member) {
      if (member != primary && channels_[member].joined_to != static_cast<int>(primary)) continue;
      jack_port_t* port = PortFor(member);
      if (port == nullptr) return BASS_ERROR_DRIVER;
      group.ports.push_back(port);
      connections.emplace_back(member, member);
    }
    // The primary comes first in the block, the joined ones after it.
    std::stable_partition(group.ports.begin(), group.ports.end(),
                          [&](jack_port_t* p) { return p == own_ports_[primary]; });
    const std::size_t chans = group.ports.size();
    group.interleaved.resize(kMaxFrames * chans);
    const double out_rate = Rate(primary);
    if (std::fabs(out_rate - server_rate_) > 0.5) {
      soxr_error_t error = nullptr;
      soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
      soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
      group.resampler = soxr_create(server_rate_, out_rate, static_cast<unsigned>(chans), &error, &io, &quality, nullptr);
      if (group.resampler == nullptr) return BASS_ERROR_FREQ;
      const auto capacity = static_cast<std::size_t>(std::ceil(kMaxFrames * out_rate / server_rate_)) + 1024;
      group.resampled.resize(capacity * chans);
    }
    groups_.push_back(std::move(group));
  }
  gate_closed_ = false;
  if (jack_activate(client_) != 0) {
    gate_closed_ = true;
    return BASS_ERROR_DEVICE;
  }
  active_ = true;
  for (const auto& [source, own] : connections) {
    if (jack_connect(client_, sources_[source].c_str(), jack_port_name(own_ports_[own])) != 0) {
      connected = false;
      return BASS_ERROR_DEVICE;
    }
  }
  return BASS_OK;
}

void JackDevice::CloseGate() {
  gate_closed_.store(true);
  while (in_process_.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void JackDevice::Stop() {
  if (OnProcessThread()) {
    gate_closed_ = true;
    return;
  }
  CloseGate();
  std::lock_guard lock(client_mutex_);
  if (!active_) return;
  // A dead client is neither deactivated nor touched otherwise: its process
  // thread no longer reaches our code (the gate is closed), and the close
  // ends it.
  if (client_ != nullptr && !lost_) jack_deactivate(client_);
  active_ = false;
}

int JackDevice::OnProcess(jack_nframes_t frames, void* arg) {
  auto* self = static_cast<JackDevice*>(arg);
  // Pairs with CloseGate: either the closer sees this callback running and
  // waits, or the callback sees the closed gate.
  self->in_process_.store(true);
  if (!self->gate_closed_.load() && !self->lost_.load() && frames <= kMaxFrames) {
    t_process_device = self;
    self->Deliver(frames);
    t_process_device = nullptr;
  }
  self->in_process_.store(false);
  return 0;
}

void JackDevice::Deliver(jack_nframes_t frames) {
  for (auto& group : groups_) {
    const std::size_t chans = group.ports.size();
    for (std::size_t c = 0; c < chans; ++c) {
      const auto* in = static_cast<const float*>(jack_port_get_buffer(group.ports[c], frames));
      float* out = group.interleaved.data() + c;
      for (jack_nframes_t f = 0; f < frames; ++f, out += chans) *out = in[f];
    }
    float* block = group.interleaved.data();
    std::size_t block_frames = frames;
    if (group.resampler != nullptr) {
      std::size_t used = 0;
      soxr_process(group.resampler, group.interleaved.data(), frames, &used, group.resampled.data(),
                   group.resampled.size() / chans, &block_frames);
      block = group.resampled.data();
    }
    if (block_frames > 0 && group.proc) {
      group.proc(group.channel, block, static_cast<DWORD>(block_frames * chans * sizeof(float)));
    }
  }
}

int JackDevice::OnBufferSize(jack_nframes_t frames, void* arg) {
  static_cast<JackDevice*>(arg)->buffer_frames_ = frames;
  return 0;
}

// On a JACK thread, like a signal handler: only sets state and wakes the
// watcher, which reports the loss.
void JackDevice::OnShutdown(jack_status_t, const char*, void* arg) {
  auto* self = static_cast<JackDevice*>(arg);
  self->lost_.store(true);
  int expected = kWatching;
  if (self->watch_.compare_exchange_strong(expected, kLost)) self->watch_.notify_all();
}

namespace {

// A whole JACK server behind the generic stream interface.
class JackStream final : public Stream {
 public:
  JackStream(std::unique_ptr<JackDevice> device, Format format) : device_(std::move(device)), format_(format) {}
  int Start() override { return device_->Start(); }
  void Stop() override { device_->Stop(); }
  bool Started() const override { return device_->Started(); }
  bool OnCaptureThread() const override { return device_->OnProcessThread(); }
  Format format() const override { return format_; }

 private:
  std::unique_ptr<JackDevice> device_;
  Format format_;
};

class JackBackend final : public Backend {
 public:
  std::vector<DeviceDesc> Enumerate() override {
    std::vector<DeviceDesc> devices;
    for (const auto& server : ReachableJackServers()) {
      int error = 0;
      auto device = JackDevice::Open(server, nullptr, error);
      if (!device) continue;
      DeviceDesc desc;
      desc.id = server;
      desc.name = server == "default" ? "JACK" : "JACK (" + server + ")";
      desc.iface = "jack";
      desc.kind = DeviceKind::Input;
      desc.is_default = server == "default";
      desc.mix_freq = static_cast<DWORD>(device->ServerRate());
      desc.mix_chans = device->Inputs();
      devices.push_back(desc);
    }
    return devices;
  }

  std::unique_ptr<Stream> Open(const DeviceDesc& desc, const Format& format, BlockSink sink, LostHandler lost,
                               int& error) override {
    if (format.kind != SampleKind::Float32 || format.chans == 0) {
      error = BASS_ERROR_FORMAT;
      return nullptr;
    }
    auto device = JackDevice::Open(desc.id, std::move(lost), error);
    if (!device) return nullptr;
    if (format.chans > device->Inputs()) {
      error = BASS_ERROR_FORMAT;
      return nullptr;
    }
    error = device->SetRate(0, format.freq);
    if (error != BASS_OK) return nullptr;
    device->Enable(0, true, [sink = std::move(sink)](DWORD, float* samples, DWORD bytes) { sink(samples, bytes); });
    for (DWORD ch = 1; ch < format.chans; ++ch) device->Join(ch, 0);
    return std::make_unique<JackStream>(std::move(device), format);
  }
};

}  // namespace

std::unique_ptr<Backend> MakeJackBackend() { return std::make_unique<JackBackend>(); }

}  // namespace platform::audio::capture
