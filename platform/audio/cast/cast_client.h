#pragma once
// A source connection to a streaming server: Icecast, Shoutcast v1 or
// Shoutcast v2. Connect blocks until the server accepted or refused the
// source; afterwards the encoder's output thread sends the stream through
// SendStream while titles, pictures and statistics come from other threads.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/audio/bass_defs.h"
#include "platform/audio/cast/net.h"

namespace platform::audio::cast {

struct CastParams {
  std::string server;
  std::string pass;
  std::string content;
  std::string name, url, genre, desc;
  std::string headers;  // extra CR LF-ended header lines
  DWORD bitrate = 0;    // kbit/s
  bool is_public = false;
  DWORD sample_rate = 0;  // of the audio, for Icecast's audio info
  DWORD channels = 0;
};

class CastClient {
 public:
  virtual ~CastClient() = default;

  // Sends encoded bytes. `on_slow` is called when the server takes data too
  // slowly; anything but Ok means the connection has ended.
  virtual IoResult SendStream(std::string_view data, int cancel_fd, const std::function<void()>& on_slow) = 0;
  // Each returns the layer's error code, 0 on success.
  virtual int SetTitle(std::string_view title, int cancel_fd) = 0;
  virtual int SendMeta(DWORD type, std::string_view data, int cancel_fd);
  virtual int GetStats(DWORD type, std::string& text, int cancel_fd);

  std::uint64_t BytesSent() const { return bytes_sent_.load(std::memory_order_relaxed); }

 protected:
  // Sends bytes whole on the source connection `stream`, dropping what the
  // server says meanwhile: the network time-out bounds each wait without
  // progress, and `on_slow` is called once a wait lasts a quarter of it.
  static IoResult SendWhole(TcpStream& stream, std::string_view data, int cancel_fd,
                            const std::function<void()>& on_slow);

  std::atomic<std::uint64_t> bytes_sent_{0};  // written by the sending thread only
};

// Connects and logs in. On failure returns null and sets `error` (2 address
// or refusal, 40 time-out, 2100 password refused, 5 cancelled).
std::unique_ptr<CastClient> ConnectCast(const CastParams& params, int cancel_fd, int& error);

// The header lines of the caller's extra header text: split at CR and LF,
// empty lines dropped, each re-ended with CR LF, so that no text can end the
// header block early.
std::string SanitizeHeaderLines(std::string_view headers);

}  // namespace platform::audio::cast
