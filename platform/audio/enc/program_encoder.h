#pragma once
// The program encoder: an encoder program (a child process with three pipes)
// fed the channel's audio as 16-bit PCM, and the place its output goes.
//
// The encoder owns one layer thread, the output thread: it reads the
// program's standard output and hands it to the destination, drains standard
// error, reports the program's end and, once the encoder is stopped, ends the
// program (end of input, then a grace period, then a signal) and reaps it.
// The reading thread of the channel writes PCM into the program's standard
// input (Consume); that write is the only one allowed to block, and stopping
// the encoder wakes it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/audio/cast/cast_client.h"
#include "platform/audio/enc/encoder.h"
#include "platform/audio/internal/channel_access.h"
#include "platform/audio/server/stream_server.h"
#include "platform/os/process.h"
#include "platform/os/unique_fd.h"

namespace platform::audio::enc {

class ProgramEncoder final : public Encoder {
 public:
  // Starts `cmdline` (UTF-8) on `channel` of `format`, registered and
  // attached to the channel. 0 + code on failure.
  static HENCODE Start(DWORD channel, const internal::ChannelFormat& format, std::string_view cmdline,
                       DWORD flags);

  ProgramEncoder(HENCODE handle, DWORD channel, internal::ChannelFormat format, platform::os::Process process,
                 bool paused);

  void SetNotify(ENCODENOTIFYPROC* proc, void* user) override;
  void Stop(bool from_free_hook) override;

  // BASS_ENCODE_COUNT_OUT: bytes the program produced; BASS_ENCODE_COUNT_CAST:
  // bytes sent to the cast server (also after the connection ended). -1
  // where the kind does not apply.
  QWORD Count(DWORD kind) const;
  DWORD ProcessId() const { return pid_; }

  // The destination calls return the layer's error code, 0 on success. The
  // output has one destination for the encoder's life: attaching a second
  // fails with BASS_ERROR_ALREADY.
  //
  // Connects to a cast server (blocking; a stop meanwhile cancels it). The
  // audio format in `params` is filled in here.
  int CastInit(cast::CastParams params);
  // A title for the cast server or the built-in server's listeners, cleaned
  // of control characters and capped (cast::CleanTitle) for every kind.
  int CastSetTitle(std::string_view raw_title);
  int CastSendMeta(DWORD type, std::string_view data);
  int CastGetStats(DWORD type, std::string& text);
  // Serves the output on the port `port_text` names (blank or 0: any free
  // port). The port listened on, or 0 + `error`.
  DWORD ServerInit(std::string_view port_text, DWORD buffer, DWORD burst, DWORD flags, ENCODESERVERPROC* proc,
                   void* user, int& error);

 private:
  // Where the output goes: nowhere yet (it is kept, up to a limit, for the
  // destination about to be attached), a cast connection, a cast connection
  // that ended (its byte count is all that is left of it), or the built-in
  // server.
  struct CastEnded {
    QWORD bytes_sent = 0;
  };
  using CastPtr = std::shared_ptr<cast::CastClient>;
  using ServerPtr = std::shared_ptr<server::StreamServer>;
  using Destination = std::variant<std::monostate, CastPtr, CastEnded, ServerPtr>;

  void Consume(const float* samples, std::size_t frames) override;
  void StartOutputThread();
  void WriteInput(const char* data, std::size_t size);
  void Notify(DWORD status);
  void DeliverLate(DWORD status);
  CastPtr CurrentCast();
  // Attaches a destination unless the encoder was stopped or has one.
  int AttachDestination(Destination destination);
  void Deliver(std::string_view data);
  void DeliverTo(const Destination& destination, std::string_view data);
  void OutputThread();
  void EndProcess(bool ended_by_itself);

  const internal::ChannelFormat format_;
  platform::os::Process process_;  // the output thread's once started
  const DWORD pid_;
  platform::os::UniqueFd cancel_;  // readable once stopped
  platform::os::UniqueFd wake_;    // readable when a destination was attached
  platform::os::UniqueFd stdin_, stdout_, stderr_;
  std::atomic<QWORD> out_bytes_{0};
  // Frames written to the program's input.
  const std::shared_ptr<std::atomic<QWORD>> fed_frames_ = std::make_shared<std::atomic<QWORD>>(0);

  std::mutex feed_mutex_;  // the input pipe: the feed thread, and the stop that closes it
  bool input_broken_ = false;
  std::vector<std::int16_t> pcm_;

  mutable std::mutex mutex_;  // everything below
  NotifyTarget notify_;
  Destination destination_;
  std::string pending_;
  bool output_running_ = false;
  bool stop_seen_ = false;
  DWORD missed_status_ = 0;  // the first end reported while no notification was set
};

}  // namespace platform::audio::enc
