#pragma once
// The encoders behind the BASS_Encode_* calls: what every encoder does, and
// the table of live encoders.
//
// An encoder hangs on a channel: every block read from the channel (after its
// DSP chain) reaches the encoder on the reading thread, unless it is paused.
// Two kinds exist: the program encoder (program_encoder.h), which runs an
// encoder program and owns where its output goes, and the user encoder of a
// statistics-only output, which hands the blocks to the caller's callback.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/audio/bass_enc.h"

namespace platform::audio::enc {

class Encoder : public std::enable_shared_from_this<Encoder> {
 public:
  virtual ~Encoder() = default;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  HENCODE Handle() const { return handle_; }
  DWORD Channel() const { return channel_; }

  // Sets or (with a null `proc`) removes the notification. Never waits for
  // a notification that is running.
  virtual void SetNotify(ENCODENOTIFYPROC* proc, void* user) = 0;
  void SetPaused(bool paused) { paused_ = paused; }
  bool Paused() const { return paused_; }
  // Ends everything; `from_free_hook` when the channel is being freed.
  virtual void Stop(bool from_free_hook) = 0;

 protected:
  Encoder(HENCODE handle, DWORD channel, bool paused) : handle_(handle), channel_(channel), paused_(paused) {}

  // Hangs the encoder on its channel: every block read goes to Consume, and
  // with `autofree` a free of the channel stops the encoder.
  void Attach(bool autofree);
  // Marks the encoder stopped (Consume then drops every block); false when
  // it was stopped already.
  bool MarkStopped() { return !stopped_.exchange(true); }
  bool Stopped() const { return stopped_.load(std::memory_order_relaxed); }
  // Takes the encoder off its channel: when it returns, Consume is not
  // running and never runs again, so a Consume that may block must have been
  // woken first. A free of the channel takes it off by itself.
  void Detach(bool from_free_hook);
  bool Feeding() const {
    return !paused_.load(std::memory_order_relaxed) && !stopped_.load(std::memory_order_relaxed);
  }
  // Called on the channel's reading thread with each block read.
  virtual void Consume(const float* samples, std::size_t frames) = 0;

  const HENCODE handle_;
  const DWORD channel_;

 private:
  std::atomic<bool> paused_;
  std::atomic<bool> stopped_{false};
  DWORD tap_ = 0;
  DWORD hook_ = 0;
};

// Adds a started encoder to the table of live encoders.
void RegisterEncoder(const std::shared_ptr<Encoder>& encoder);
std::shared_ptr<Encoder> FindEncoder(HENCODE handle);
// Removes the encoder from the table and stops it; false when stale.
bool StopEncoder(HENCODE handle, bool from_free_hook);

// The statistics-only encoder: hands the channel's float blocks to `proc`.
HENCODE StartUserEncoder(DWORD channel, DWORD flags, ENCODEPROC* proc, void* user);

// Waits until every output, notification and server thread of the encoders
// has ended (after the encoders were stopped); false on time-out.
bool WaitForEncoderThreads(std::chrono::milliseconds timeout);

// A notification and its argument.
struct NotifyTarget {
  ENCODENOTIFYPROC* proc = nullptr;
  void* user = nullptr;
};

// Reports the free of `handle` to `target` on a thread of its own rather
// than the stopping one, which may hold a lock the notification takes.
void ReportFreeOnOwnThread(HENCODE handle, NotifyTarget target);

}  // namespace platform::audio::enc
