#pragma once
// The built-in stream server: serves an encoder's output to HTTP listeners.
//
// One thread per server polls the listening sockets and every listener. The
// encoder's output thread hands data in with Publish, which only copies into
// per-listener queues under a short lock and never waits for a listener; a
// listener whose queue overflows is dropped.
//
// Connections that have not sent their request yet are capped per address
// and in all, and the server never keeps a connection on the last
// descriptors the process may open: idle connections cannot lock listeners
// out, nor leave the rest of the program without files.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/audio/bass_enc.h"

namespace platform::audio::server {

struct ServerOptions {
  std::uint16_t port = 0;   // 0: any free port
  bool loopback_only = false;
  std::size_t buffer = 0;   // bytes of recent stream kept
  std::size_t burst = 0;    // bytes of it a new listener gets first
  // With a burst time and a clock of the audio fed to the encoder so far, a
  // new listener first gets the data that came out of the encoder while the
  // last `burst_time` of audio was fed to it (at most `burst` bytes).
  std::chrono::milliseconds burst_time{0};
  std::function<std::chrono::milliseconds()> audio_fed;  // only grows; called under the server's lock
  bool icy_metadata = false;
  HENCODE handle = 0;       // handed to the client callback
  ENCODESERVERPROC* proc = nullptr;
  void* user = nullptr;
};

class StreamServer {
 public:
  // Listens and starts the server thread; null + `error` when the port
  // cannot be opened.
  static std::shared_ptr<StreamServer> Start(const ServerOptions& options, int& error);
  virtual ~StreamServer() = default;

  virtual std::uint16_t Port() const = 0;
  virtual void Publish(std::string_view data) = 0;
  virtual void SetTitle(std::string_view title) = 0;
  // Ends the server thread without waiting for it: the thread closes every
  // connection and reports the accepted listeners gone, then ends.
  virtual void Close() = 0;
};

// The ICY title text for a listener: "StreamTitle='...';" with the title
// capped and "';" (which would end the value early) broken up.
std::string IcyTitleBlock(std::string_view title);

}  // namespace platform::audio::server
