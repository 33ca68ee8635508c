#pragma once
// The encoders behind the BASS_Encode_* calls.
//
// An encoder owns its program (a child process with three pipes) and one
// layer thread, the output thread: it reads the program's standard output and
// hands it to the cast connection or the built-in server, drains standard
// error, reports the program's end and, once the encoder is stopped, ends the
// program (end of input, then a grace period, then a signal) and reaps it.
// The reading thread of the channel writes PCM into the program's standard
// input (Consume); that write is the only one allowed to block, and stopping
// the encoder wakes it.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/audio/bass_enc.h"
#include "platform/audio/internal/channel_access.h"

namespace platform::audio::enc {

class Encoder;

// Starts `cmdline` (UTF-8) for audio of `format`. With `attach` the encoder
// taps `channel` and (with BASS_ENCODE_AUTOFREE) goes with it; without, the
// caller feeds it through Encoder::Consume. 0 + code on failure.
HENCODE StartProgramEncoder(DWORD channel, const internal::ChannelFormat& format, std::string_view cmdline,
                            DWORD flags, bool attach);
HENCODE StartUserEncoder(DWORD channel, DWORD flags, ENCODEPROC* proc, void* user);

std::shared_ptr<Encoder> FindEncoder(HENCODE handle);

// Waits until every output, notification and server thread of the encoders
// has ended (after the encoders were stopped); false on time-out.
bool WaitForEncoderThreads(std::chrono::milliseconds timeout);

class Encoder : public std::enable_shared_from_this<Encoder> {
 public:
  virtual ~Encoder() = default;
  HENCODE Handle() const { return handle_; }
  DWORD Channel() const { return channel_; }

  virtual void Consume(const float* samples, std::size_t frames) = 0;
  virtual void SetNotify(ENCODENOTIFYPROC* proc, void* user) = 0;
  virtual void SetPaused(bool paused) = 0;
  virtual bool Paused() const = 0;
  virtual QWORD Count(DWORD kind) const = 0;
  virtual DWORD ProcessId() const = 0;
  // Blocking cast connect; the layer's error code, 0 when connected.
  virtual int CastInit(const std::string& server, const std::string& pass, const std::string& content,
                       const std::string& name, const std::string& url, const std::string& genre,
                       const std::string& desc, const std::string& headers, DWORD bitrate, bool pub) = 0;
  virtual int CastSetTitle(std::string_view title) = 0;
  virtual int CastSendMeta(DWORD type, std::string_view data) = 0;
  virtual int CastGetStats(DWORD type, std::string& text) = 0;
  // The port listened on, 0 + `error` on failure.
  virtual DWORD ServerInit(const std::string& port, DWORD buffer, DWORD burst, DWORD flags, ENCODESERVERPROC* proc,
                           void* user, int& error) = 0;
  // Ends everything; `from_free_hook` when the channel is being freed.
  virtual void Stop(bool from_free_hook) = 0;

 protected:
  Encoder(HENCODE handle, DWORD channel) : handle_(handle), channel_(channel) {}
  const HENCODE handle_;
  const DWORD channel_;
};

// Removes the encoder from the handle table and stops it; false when stale.
bool StopEncoder(HENCODE handle, bool from_free_hook);

}  // namespace platform::audio::enc
