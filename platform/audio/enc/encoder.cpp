/*
 * Keeps the live encoders in one table by handle and ties each to its channel with a read tap and,
 * on request, a free hook. Blocks read from the channel go through the tap to Consume. A stop
 * takes the encoder out of the table first and then calls its Stop, which detaches it; a free of
 * the channel takes the same path through the hook.
 */
#include "platform/audio/enc/encoder.h"

#include <mutex>

#include "platform/audio/error.h"
#include "platform/audio/internal/channel_access.h"
#include "platform/audio/internal/handle_table.h"
#include "platform/audio/internal/layer_threads.h"

namespace platform::audio::enc {
namespace {

internal::HandleTable<Encoder>& Encoders() {
  static internal::HandleTable<Encoder> encoders;
  return encoders;
}

// The do-nothing encoder of a statistics-only output: hands the channel's
// data to its callback while not paused.
class UserEncoder final : public Encoder {
 public:
  UserEncoder(HENCODE handle, DWORD channel, DWORD chans, bool paused, ENCODEPROC* proc, void* user)
      : Encoder(handle, channel, paused), chans_(chans), proc_(proc), user_(user) {}

  using Encoder::Attach;

  void SetNotify(ENCODENOTIFYPROC* proc, void* user) override {
    std::lock_guard lock(mutex_);
    notify_ = {proc, user};
  }

  void Stop(bool from_free_hook) override {
    // A second call ends here, so the free is reported at most once.
    if (!MarkStopped()) return;
    Detach(from_free_hook);
    if (!from_free_hook) return;  // only a free with the channel is reported
    NotifyTarget target;
    {
      std::lock_guard lock(mutex_);
      target = notify_;
    }
    ReportFreeOnOwnThread(handle_, target);
  }

 private:
  void Consume(const float* samples, std::size_t frames) override {
    if (!Feeding() || proc_ == nullptr) return;
    // The length is in bytes: 512 frames of 2 channels give 512 * 2 * 4 = 4096.
    proc_(handle_, channel_, samples, static_cast<DWORD>(frames * chans_ * sizeof(float)), user_);
  }

  const DWORD chans_;
  ENCODEPROC* const proc_;
  void* const user_;
  std::mutex mutex_;
  NotifyTarget notify_;
};

}  // namespace

void Encoder::Attach(bool autofree) {
  auto self = shared_from_this();
  // The tap holds a shared pointer, so the encoder stays alive after it has left the table until
  // the tap is gone. The hook below holds only the handle, so if it fires after a stop it finds
  // nothing.
  tap_ = internal::AddReadTap(channel_, [self](const float* s, std::size_t f) { self->Consume(s, f); });
  const HENCODE handle = handle_;
  if (autofree) hook_ = internal::AddFreeHook(channel_, [handle] { StopEncoder(handle, true); });
}

void Encoder::Detach(bool from_free_hook) {
  if (from_free_hook) return;
  if (tap_ != 0) internal::RemoveReadTap(channel_, tap_);
  if (hook_ != 0) internal::RemoveFreeHook(channel_, hook_);
}

void RegisterEncoder(const std::shared_ptr<Encoder>& encoder) { Encoders().Insert(encoder->Handle(), encoder); }

std::shared_ptr<Encoder> FindEncoder(HENCODE handle) { return Encoders().Find(handle); }

bool StopEncoder(HENCODE handle, bool from_free_hook) {
  // Taking the entry out lets just one of two concurrent stops get the encoder; the other returns
  // false.
  const std::shared_ptr<Encoder> encoder = Encoders().Take(handle);
  if (!encoder) return false;
  encoder->Stop(from_free_hook);
  return true;
}

HENCODE StartUserEncoder(DWORD channel, DWORD flags, ENCODEPROC* proc, void* user) {
  internal::ChannelFormat format;
  if (!internal::GetChannelFormat(channel, format)) return Fail(BASS_ERROR_HANDLE, HENCODE{0});
  const HENCODE handle = NewHandle();
  auto encoder = std::make_shared<UserEncoder>(handle, channel, format.chans, (flags & BASS_ENCODE_PAUSE) != 0,
                                               proc, user);
  // Registered before Attach because the free hook looks the encoder up by handle; a channel freed
  // in between would otherwise stop nothing.
  RegisterEncoder(encoder);
  encoder->Attach((flags & BASS_ENCODE_AUTOFREE) != 0);
  return Succeed(handle);
}

bool WaitForEncoderThreads(std::chrono::milliseconds timeout) { return internal::WaitForLayerThreads(timeout); }

void ReportFreeOnOwnThread(HENCODE handle, NotifyTarget target) {
  if (target.proc == nullptr) return;
  internal::SpawnLayerThread("EncoderNotify",
                             [handle, target] { target.proc(handle, BASS_ENCODE_NOTIFY_FREE, target.user); });
}

}  // namespace platform::audio::enc
