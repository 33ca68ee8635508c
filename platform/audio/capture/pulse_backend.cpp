// PulseAudio as a capture system: sinks (output devices), their monitors
// (loopback devices) and the other sources (input devices).
#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/audio/capture/capture_backend.h"

namespace platform::audio::capture {
namespace {

using Clock = std::chrono::steady_clock;
// A daemon that does not answer within this time counts as absent: the
// caller (the main thread, often) must not hang on it.
constexpr auto kConnectTimeout = std::chrono::seconds(2);
constexpr pa_usec_t kOpenTimeoutUsec = 2 * PA_USEC_PER_SEC;

// Runs a private main loop until `done` holds or the deadline passes.
template <typename Pred>
bool IterateUntil(pa_mainloop* loop, Pred done, Clock::time_point deadline) {
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    if (pa_mainloop_prepare(loop, 50 * 1000) < 0) return false;
    if (pa_mainloop_poll(loop) < 0) return false;
    if (pa_mainloop_dispatch(loop) < 0) return false;
  }
  return true;
}

// A short-lived connection to the daemon, used to list its devices.
class Lister {
 public:
  Lister() : loop_(pa_mainloop_new()) {
    if (loop_ == nullptr) return;
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "Brenvoy device list");
    if (context_ == nullptr) return;
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
    auto deadline = Clock::now() + kConnectTimeout;
    connected_ = IterateUntil(loop_, [this] { return !PA_CONTEXT_IS_GOOD(state()) || state() == PA_CONTEXT_READY; },
                              deadline) &&
                 state() == PA_CONTEXT_READY;
  }
  ~Lister() {
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }
  Lister(const Lister&) = delete;
  Lister& operator=(const Lister&) = delete;

  std::vector<DeviceDesc> List() {
    std::vector<DeviceDesc> devices;
    if (!connected_) return devices;
    Collected collected;
    Wait(pa_context_get_server_info(context_, &OnServer, &collected));
    Wait(pa_context_get_sink_info_list(context_, &OnSink, &collected));
    Wait(pa_context_get_source_info_list(context_, &OnSource, &collected));

    for (const auto& sink : collected.sinks) {
      bool is_default = sink.id == collected.default_sink;
      DeviceDesc output = sink;
      output.kind = DeviceKind::Output;
      output.is_default = is_default;
      devices.push_back(output);
      // Its monitor follows it at once.
      for (const auto& source : collected.monitors) {
        if (source.iface != sink.id) continue;
        DeviceDesc loopback = source;
        loopback.kind = DeviceKind::Loopback;
        loopback.is_default = is_default;
        devices.push_back(loopback);
      }
    }
    for (auto source : collected.sources) {
      source.kind = DeviceKind::Input;
      source.is_default = source.id == collected.default_source;
      devices.push_back(source);
    }
    return devices;
  }

 private:
  struct Collected {
    std::string default_sink, default_source;
    std::vector<DeviceDesc> sinks, monitors, sources;  // monitors: iface = sink name
  };

  pa_context_state_t state() const { return pa_context_get_state(context_); }

  void Wait(pa_operation* op) {
    if (op == nullptr) return;
    IterateUntil(loop_, [op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; },
                 Clock::now() + kConnectTimeout);
    pa_operation_unref(op);
  }

  static std::string Str(const char* s) { return s != nullptr ? s : ""; }

  static void OnServer(pa_context*, const pa_server_info* info, void* user) {
    auto* c = static_cast<Collected*>(user);
    c->default_sink = Str(info->default_sink_name);
    c->default_source = Str(info->default_source_name);
  }
  static void OnSink(pa_context*, const pa_sink_info* info, int eol, void* user) {
    if (eol != 0 || info == nullptr) return;
    DeviceDesc d;
    d.id = Str(info->name);
    d.name = Str(info->description);
    d.mix_freq = info->sample_spec.rate;
    d.mix_chans = info->sample_spec.channels;
    static_cast<Collected*>(user)->sinks.push_back(d);
  }
  static void OnSource(pa_context*, const pa_source_info* info, int eol, void* user) {
    if (eol != 0 || info == nullptr) return;
    auto* c = static_cast<Collected*>(user);
    DeviceDesc d;
    d.id = Str(info->name);
    d.name = Str(info->description);
    d.mix_freq = info->sample_spec.rate;
    d.mix_chans = info->sample_spec.channels;
    if (info->monitor_of_sink != PA_INVALID_INDEX) {
      d.iface = Str(info->monitor_of_sink_name);
      c->monitors.push_back(d);
    } else {
      c->sources.push_back(d);
    }
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool connected_ = false;
};

// One capture stream on its own threaded main loop; the loop's thread is the
// capture thread.
class PulseStream final : public Stream {
 public:
  PulseStream(Format format, BlockSink sink, LostHandler lost)
      : format_(format), sink_(std::move(sink)), lost_(std::move(lost)) {}

  ~PulseStream() override {
    if (loop_ == nullptr) return;
    if (!pa_threaded_mainloop_in_thread(loop_)) pa_threaded_mainloop_stop(loop_);
    // The loop no longer runs: nothing is dispatched any more.
    if (stream_ != nullptr) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_ != nullptr) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_free(loop_);
  }

  int Open(const std::string& source) {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) return BASS_ERROR_DRIVER;
    pa_threaded_mainloop_set_name(loop_, "pulse capture");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Brenvoy");
    if (context_ == nullptr) return BASS_ERROR_DRIVER;
    pa_context_set_state_callback(context_, &OnContextState, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return BASS_ERROR_DRIVER;
    if (pa_threaded_mainloop_start(loop_) < 0) return BASS_ERROR_DRIVER;

    Locker lock(loop_);
    OpenTimer timer(loop_, this);
    while (pa_context_get_state(context_) != PA_CONTEXT_READY) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) || timed_out_) return BASS_ERROR_DRIVER;
      pa_threaded_mainloop_wait(loop_);
    }

    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, format_.freq, static_cast<uint8_t>(format_.chans)};
    if (format_.kind == SampleKind::Int16) spec.format = PA_SAMPLE_S16LE;
    if (!pa_sample_spec_valid(&spec)) return spec.rate == 0 || spec.rate > PA_RATE_MAX ? BASS_ERROR_FREQ : BASS_ERROR_FORMAT;
    // The standard layouts stop at six channels; a 7.1 device's eight (and any
    // other count) get the standard positions first, then auxiliary ones.
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(context_, "capture", &spec, &map);
    if (stream_ == nullptr) return BASS_ERROR_FORMAT;
    pa_stream_set_state_callback(stream_, &OnStreamState, this);
    pa_stream_set_read_callback(stream_, &OnRead, this);

    // About 10 ms per block: a steady pace for the program's capture callback.
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10 * 1000, &spec));
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) return BASS_ERROR_DEVICE;
    while (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) return BASS_ERROR_DEVICE;
      if (timed_out_) return BASS_ERROR_DRIVER;
      pa_threaded_mainloop_wait(loop_);
    }
    opened_ = true;
    return BASS_OK;
  }

  int Start() override {
    Locker lock(loop_);  // (inside a callback: already held)
    if (lost_fired_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return BASS_ERROR_DEVICE;
    delivering_ = true;
    return BASS_OK;
  }

  void Stop() override {
    // The read callback runs with the loop's lock held, so once we hold it no
    // block is being delivered; the flag keeps later ones out. Inside a
    // callback the lock is held already.
    Locker lock(loop_);
    delivering_ = false;
  }

  bool Started() const override { return delivering_; }
  bool OnCaptureThread() const override { return loop_ != nullptr && pa_threaded_mainloop_in_thread(loop_); }
  Format format() const override { return format_; }

 private:
  class Locker {
   public:
    // The loop's own thread runs every callback with the lock held (and may
    // not take it again).
    explicit Locker(pa_threaded_mainloop* loop)
        : loop_(pa_threaded_mainloop_in_thread(loop) ? nullptr : loop) {
      if (loop_ != nullptr) pa_threaded_mainloop_lock(loop_);
    }
    ~Locker() {
      if (loop_ != nullptr) pa_threaded_mainloop_unlock(loop_);
    }
    Locker(const Locker&) = delete;
    Locker& operator=(const Locker&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // Wakes the opening thread when the daemon takes too long; freed (under
  // the loop's lock) when the opening ends either way.
  class OpenTimer {
   public:
    OpenTimer(pa_threaded_mainloop* loop, PulseStream* stream) : api_(pa_threaded_mainloop_get_api(loop)) {
      timeval when;
      pa_gettimeofday(&when);
      pa_timeval_add(&when, kOpenTimeoutUsec);
      event_ = api_->time_new(api_, &when, &OnTimeout, stream);
    }
    ~OpenTimer() {
      if (event_ != nullptr) api_->time_free(event_);
    }
    OpenTimer(const OpenTimer&) = delete;
    OpenTimer& operator=(const OpenTimer&) = delete;

   private:
    static void OnTimeout(pa_mainloop_api*, pa_time_event*, const timeval*, void* user) {
      auto* self = static_cast<PulseStream*>(user);
      self->timed_out_ = true;
      pa_threaded_mainloop_signal(self->loop_, 0);
    }
    pa_mainloop_api* api_;
    pa_time_event* event_ = nullptr;
  };

  static void OnContextState(pa_context* context, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    auto state = pa_context_get_state(context);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) self->Lose();
    pa_threaded_mainloop_signal(self->loop_, 0);
  }
  static void OnStreamState(pa_stream* stream, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    auto state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) self->Lose();
    pa_threaded_mainloop_signal(self->loop_, 0);
  }
  static void OnRead(pa_stream* stream, size_t, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0) {
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      // A hole (data == nullptr) is dropped; the program's stall watch copes.
      if (data != nullptr && self->delivering_ && !self->sink_(data, bytes)) self->delivering_ = false;
      pa_stream_drop(stream);
    }
  }

  void Lose() {
    // Only after the stream was set up: a failing Open reports by its result.
    if (lost_fired_ || !opened_) return;
    lost_fired_ = true;
    delivering_ = false;
    if (lost_) lost_();
  }

  Format format_;
  BlockSink sink_;
  LostHandler lost_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::atomic<bool> delivering_{false};
  bool opened_ = false;      // under the loop's lock
  bool timed_out_ = false;   // under the loop's lock
  bool lost_fired_ = false;  // under the loop's lock
};

class PulseBackend final : public Backend {
 public:
  std::vector<DeviceDesc> Enumerate() override { return Lister().List(); }

  std::unique_ptr<Stream> Open(const DeviceDesc& device, const Format& format, BlockSink sink, LostHandler lost,
                               int& error) override {
    if (device.kind == DeviceKind::Output) {
      error = BASS_ERROR_DEVICE;  // nothing to capture from an output
      return nullptr;
    }
    auto stream = std::make_unique<PulseStream>(format, std::move(sink), std::move(lost));
    error = stream->Open(device.id);
    if (error != BASS_OK) return nullptr;
    return stream;
  }
};

}  // namespace

std::unique_ptr<Backend> MakePulseBackend() { return std::make_unique<PulseBackend>(); }

}  // namespace platform::audio::capture
