// ALSA capture devices: the "default" PCM first, then the PulseAudio plug-in
// PCM and the cards' capture devices (through "plughw", which converts rate
// and format as asked).
#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <thread>

#include "platform/audio/capture/capture_backend.h"

namespace platform::audio::capture {
namespace {

// Lists ALSA capture PCMs and runs capture streams on them. The backend builds a stream and opens
// its PCM; Start then launches a thread that polls, reads interleaved frames and passes each block
// to the sink. That thread ends on a stop request, when the sink returns false, or when the device
// is lost. The PCM and the buffer are used by the thread while it runs, so it has to be joined
// before the PCM is restarted or closed.
std::string HintText(void* hint, const char* key) {
  char* value = snd_device_name_get_hint(hint, key);
  if (value == nullptr) return {};
  std::string text(value);
  // ALSA hands over an allocated string, so it is freed once copied.
  free(value);
  return text;
}

// The first line of a hint description ("Card, Device\nUse ...").
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Accepts "plughw:CARD=PCH,DEV=0" but not "hw:CARD=PCH,DEV=0". "default" is left out because
// Enumerate adds it itself.
bool WantedPcm(const std::string& name) { return name == "pulse" || name.rfind("plughw:", 0) == 0; }

class AlsaStream final : public Stream {
 public:
  AlsaStream(Format format, BlockSink sink, LostHandler lost)
      : format_(format), sink_(std::move(sink)), lost_(std::move(lost)) {}
  ~AlsaStream() override {
    // Joins the capture thread before the close, since Run reads from the PCM.
    Stop();
    if (pcm_ != nullptr) snd_pcm_close(pcm_);
  }

  int Open(const std::string& pcm_name) {
    if (format_.freq < 1000 || format_.freq > 384000) return BASS_ERROR_FREQ;
    if (format_.chans < 1 || format_.chans > 8) return BASS_ERROR_FORMAT;
    // Non-blocking mode makes a read without data return -EAGAIN, so the loop can get back to its
    // stop check.
    if (snd_pcm_open(&pcm_, pcm_name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0) {
      pcm_ = nullptr;
      return BASS_ERROR_DEVICE;
    }
    snd_pcm_format_t sample = format_.kind == SampleKind::Int16 ? SND_PCM_FORMAT_S16_LE : SND_PCM_FORMAT_FLOAT_LE;
    // 80 ms of buffer: 20 ms periods, the pace of the blocks handed on.
    int rc = snd_pcm_set_params(pcm_, sample, SND_PCM_ACCESS_RW_INTERLEAVED, format_.chans, format_.freq, 1, 80000);
    if (rc < 0) return rc == -EINVAL ? BASS_ERROR_FREQ : BASS_ERROR_FORMAT;
    // Reads back the rate in effect and refuses a different one, because the sink is given only
    // data and a byte count and could not notice.
    unsigned int rate = 0;
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    if (snd_pcm_hw_params_current(pcm_, hw) == 0 && snd_pcm_hw_params_get_rate(hw, &rate, nullptr) == 0 &&
        rate != format_.freq) {
      return BASS_ERROR_FREQ;
    }
    // Room for one full read: 2048 frames of 16-bit stereo take 2048 * 4 = 8192 bytes.
    buffer_.resize(kChunkFrames * format_.BytesPerFrame());
    return BASS_OK;
  }

  int Start() override {
    if (started_) return BASS_OK;
    // A loss is final for this stream; capturing again needs a newly opened one.
    if (lost_fired_) return BASS_ERROR_DEVICE;
    // A thread that ended by itself, or was stopped from inside the sink, is still joinable. It is
    // joined here so that two threads never read the same PCM.
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    // Drops frames left from an earlier run and brings the PCM back to the prepared state that
    // snd_pcm_start needs.
    snd_pcm_drop(pcm_);
    snd_pcm_prepare(pcm_);
    if (snd_pcm_start(pcm_) < 0) return BASS_ERROR_DEVICE;
    // Set before the thread exists: a sink that refuses its first block clears the flag, and
    // setting it afterwards would overwrite that.
    started_ = true;
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    return BASS_OK;
  }

  void Stop() override {
    started_ = false;
    if (!thread_.joinable()) return;
    thread_.request_stop();
    // From inside the sink the loop sees the request and ends by itself; the
    // next Start or the destructor joins it.
    if (thread_.get_id() == std::this_thread::get_id()) return;
    thread_.join();
  }

  bool Started() const override { return started_; }
  bool OnCaptureThread() const override { return thread_.get_id() == std::this_thread::get_id(); }
  Format format() const override { return format_; }

 private:
  static constexpr snd_pcm_uframes_t kChunkFrames = 2048;

  void Run(std::stop_token stop) {
    pthread_setname_np(pthread_self(), "alsa capture");
    int count = snd_pcm_poll_descriptors_count(pcm_);
    // Keeps one entry even without descriptors, so data() is valid; the loop then sleeps 5 ms
    // between empty reads instead of polling.
    std::vector<pollfd> fds(count > 0 ? count : 1);
    count = snd_pcm_poll_descriptors(pcm_, fds.data(), static_cast<unsigned>(fds.size()));
    const std::size_t frame_bytes = format_.BytesPerFrame();
    while (!stop.stop_requested()) {
      if (count > 0) {
        // Wakes at least every 50 ms to notice a stop request.
        if (poll(fds.data(), count, 50) < 0 && errno != EINTR) break;
      }
      snd_pcm_sframes_t frames = snd_pcm_readi(pcm_, buffer_.data(), kChunkFrames);
      if (frames == -EAGAIN) {
        if (count <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (frames == -EPIPE || frames == -ESTRPIPE || frames == -EINTR) {
        if (Recover(static_cast<int>(frames))) continue;
        // A failed recovery is turned into a plain error so that it takes the loss path below.
        frames = -ENODEV;
      }
      if (frames < 0) {
        Lose();
        return;
      }
      // The stop request is checked again because it may have come during the poll or read; that
      // block is then dropped. A stereo 16-bit read of 882 frames reaches the sink as 3528 bytes.
      if (frames > 0 && !stop.stop_requested() &&
          !sink_(buffer_.data(), static_cast<std::size_t>(frames) * frame_bytes)) {
        started_ = false;
        return;
      }
    }
  }

  // After an overrun the PCM is prepared again and must be started; a device
  // that resumed after a suspend, or a read that was only interrupted, leaves
  // it running, and starting it then would fail.
  bool Recover(int error) {
    if (snd_pcm_recover(pcm_, error, 1) < 0) return false;
    switch (snd_pcm_state(pcm_)) {
      case SND_PCM_STATE_RUNNING: return true;
      case SND_PCM_STATE_PREPARED: return snd_pcm_start(pcm_) >= 0;
      default: return false;
    }
  }

  // The exchange lets the handler run once at most. The started flag is cleared first, so the
  // handler already sees a stopped stream.
  void Lose() {
    if (lost_fired_.exchange(true)) return;
    started_ = false;
    if (lost_) lost_();
  }

  Format format_;
  BlockSink sink_;
  LostHandler lost_;
  snd_pcm_t* pcm_ = nullptr;
  std::vector<unsigned char> buffer_;
  // Atomic because the capture thread clears it while other threads may read or set it.
  std::atomic<bool> started_{false};
  std::atomic<bool> lost_fired_{false};
  std::jthread thread_;
};

class AlsaBackend final : public Backend {
 public:
  std::vector<DeviceDesc> Enumerate() override {
    std::vector<DeviceDesc> devices;
    DeviceDesc fallback;
    fallback.id = "default";
    fallback.name = "Default capture device";
    fallback.is_default = true;
    devices.push_back(fallback);

    void** hints = nullptr;
    // Without hints the list still holds the default device.
    if (snd_device_name_hint(-1, "pcm", &hints) < 0 || hints == nullptr) return devices;
    for (void** hint = hints; *hint != nullptr; ++hint) {
      std::string name = HintText(*hint, "NAME");
      std::string io = HintText(*hint, "IOID");
      // An empty IOID means the PCM works in both directions, so only those marked for output
      // alone are skipped.
      if (!WantedPcm(name) || (!io.empty() && io != "Input")) continue;
      std::string desc = HintText(*hint, "DESC");
      DeviceDesc device;
      device.id = name;
      device.name = desc.empty() ? name : FirstLine(desc);
      auto card = name.find("CARD=");
      // For "plughw:CARD=PCH,DEV=0", card is 7 and the comma is at 15, so 3 characters from 12
      // give "PCH". Without a comma the rest of the name is taken; "pulse" has no card and keeps
      // its whole name.
      device.iface = card == std::string::npos ? name : name.substr(card + 5, name.find(',', card) - card - 5);
      devices.push_back(device);
    }
    snd_device_name_free_hint(hints);
    return devices;
  }

  std::unique_ptr<Stream> Open(const DeviceDesc& device, const Format& format, BlockSink sink, LostHandler lost,
                               int& error) override {
    auto stream = std::make_unique<AlsaStream>(format, std::move(sink), std::move(lost));
    error = stream->Open(device.id);
    // Returning here destroys the stream, which closes a PCM that was opened but refused the
    // format.
    if (error != BASS_OK) return nullptr;
    return stream;
  }
};

}  // namespace

std::unique_ptr<Backend> MakeAlsaBackend() { return std::make_unique<AlsaBackend>(); }

}  // namespace platform::audio::capture
