#pragma once
// The layer's internal view of a capture system (PulseAudio, ALSA): it lists
// devices and opens one at a sample format; an open stream hands raw blocks to
// a sink on its own capture thread.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/bass_defs.h"

namespace platform::audio::capture {

enum class SampleKind { Float32, Int16 };

struct Format {
  DWORD freq = 0;
  DWORD chans = 0;
  SampleKind kind = SampleKind::Float32;
  std::size_t BytesPerFrame() const { return chans * (kind == SampleKind::Float32 ? 4 : 2); }
};

enum class DeviceKind { Output, Input, Loopback };

struct DeviceDesc {
  std::string id;     // stable: the system's own device name
  std::string name;   // description for the user
  std::string iface;  // card or plug-in the device belongs to (may be empty)
  DeviceKind kind = DeviceKind::Input;
  bool is_default = false;
  DWORD mix_freq = 0;  // the device's native format
  DWORD mix_chans = 0;
};

// Receives each captured block on the capture thread. Must not block for long.
// Returning false stops the delivery (as Stop does).
using BlockSink = std::function<bool(const void* data, std::size_t bytes)>;
// Called once, on a layer thread, when the device disappeared or failed; the
// stream delivers nothing more afterwards.
using LostHandler = std::function<void()>;

class Stream {
 public:
  virtual ~Stream() = default;  // stops and closes; no sink call after it returns
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Begins delivering blocks. Returns an error code (0 on success).
  virtual int Start() = 0;
  // Stops delivering. When it returns, the sink is not running and will not be
  // called again until the next Start. Safe to call from inside the sink.
  virtual void Stop() = 0;
  virtual bool Started() const = 0;
  // True on the thread that runs the sink. A stream cannot be destroyed from
  // there (it would wait for itself); the layer refuses such a free.
  virtual bool OnCaptureThread() const = 0;
  virtual Format format() const = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // The devices present now, in the system's order.
  virtual std::vector<DeviceDesc> Enumerate() = 0;
  // Opens `device` at `format` (not yet delivering). On failure returns null
  // and sets `error` to the library's code (23 device gone, 25 rate refused,
  // 6 format refused, 3 no driver).
  virtual std::unique_ptr<Stream> Open(const DeviceDesc& device, const Format& format, BlockSink sink,
                                       LostHandler lost, int& error) = 0;
};

std::unique_ptr<Backend> MakePulseBackend();
std::unique_ptr<Backend> MakeAlsaBackend();
// JACK servers as devices: a stream of N channels captures the server's first
// N input channels (see jack_client.h for per-channel control).
std::unique_ptr<Backend> MakeJackBackend();

}  // namespace platform::audio::capture
