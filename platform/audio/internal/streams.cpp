/*
 * Turns three kinds of input into float frames for the channel core: bytes queued by the caller,
 * bytes fetched from a callback, and frames read from a wrapped source. In each Produce a positive
 * result counts frames, and the two byte-fed streams return 0 for nothing yet and -1 for the end.
 * The push queue is shared between its feeder and its reader, so each access to it takes
 * queue_mutex_.
 */
#include "platform/audio/internal/streams.h"

#include <algorithm>
#include <cstring>

#include "platform/audio/error.h"

namespace platform::audio {

// ---- PushStream ----------------------------------------------------------------

PushStream::PushStream(DWORD freq_, DWORD chans_, DWORD flags_, DWORD device_)
    : Channel(ChannelKind::kPush, freq_, chans_, flags_, device_) {}

DWORD PushStream::Put(const void* data, DWORD length, bool end) {
  std::lock_guard lock(queue_mutex_);
  if (length > 0) {
    if (ring_.size() - size_ < length) {
      // Grow and straighten the ring so that the head sits at 0 again.
      const std::size_t fb = FrameBytes();
      // Doubling keeps regrowth rare, and size_ + length covers a block larger than that. Rounding
      // up to whole frames lets reads split at the wrap without cutting a sample: with 6-byte
      // frames, 4096 becomes 4098.
      std::size_t capacity = std::max<std::size_t>(ring_.size() * 2, size_ + length);
      capacity = std::max<std::size_t>(capacity, 4096);
      capacity = (capacity + fb - 1) / fb * fb;
      std::vector<std::uint8_t> bigger(capacity);
      const std::size_t first = std::min(size_, ring_.size() - head_);
      if (size_ > 0) {
        std::memcpy(bigger.data(), ring_.data() + head_, first);
        std::memcpy(bigger.data() + first, ring_.data(), size_ - first);
      }
      ring_.swap(bigger);
      head_ = 0;
    }
    const auto* src = static_cast<const std::uint8_t*>(data);
    // The free space may wrap: with a ring of 4096, head_ 4000 and size_ 50, the tail is 4050, so
    // a block of 100 puts 46 bytes at the end and 54 at the start.
    const std::size_t tail = (head_ + size_) % ring_.size();
    const std::size_t first = std::min<std::size_t>(length, ring_.size() - tail);
    std::memcpy(ring_.data() + tail, src, first);
    std::memcpy(ring_.data(), src + first, length - first);
    size_ += length;
  }
  // An empty block can carry the mark too. It stays set until Clear, and data queued before or
  // after it is still played.
  if (end) end_mark_ = true;
  return static_cast<DWORD>(size_);
}

DWORD PushStream::Queued() {
  std::lock_guard lock(queue_mutex_);
  return static_cast<DWORD>(size_);
}

void PushStream::Clear() {
  std::lock_guard lock(queue_mutex_);
  head_ = size_ = 0;
  end_mark_ = false;
}

long PushStream::Produce(float* out, std::size_t frames) {
  std::lock_guard lock(queue_mutex_);
  const std::size_t fb = FrameBytes();
  // Bytes short of a whole frame stay queued for a later Put to complete: 10 bytes of 4-byte
  // frames give 2 frames and leave 2 bytes.
  const std::size_t take_frames = std::min(size_ / fb, frames);
  if (take_frames == 0) {
    // A partial frame left after the end mark can never complete.
    return end_mark_ ? -1 : 0;
  }
  const std::size_t bytes = take_frames * fb;
  // head_ moves by whole frames and the capacity is a multiple of them, so this part ends on a
  // frame boundary and first / bps is exact.
  const std::size_t first = std::min(bytes, ring_.size() - head_);
  const DWORD f = flags.load();
  const std::size_t bps = BytesPerSample();
  ToFloat(ring_.data() + head_, f, first / bps, out);
  if (bytes > first) ToFloat(ring_.data(), f, (bytes - first) / bps, out + first / bps);
  head_ = (head_ + bytes) % ring_.size();
  size_ -= bytes;
  return static_cast<long>(take_frames);
}

// Played data is gone, so only a restart at 0 is possible, and it drops what is queued. Clear
// locks queue_mutex_ itself, so it must not be held here.
bool PushStream::SeekFrame(QWORD frame) {
  if (frame != 0) return false;
  Clear();
  return true;
}

bool PushStream::Stalled() {
  std::lock_guard lock(queue_mutex_);
  return size_ < FrameBytes() && !end_mark_;
}

bool PushStream::Exhausted() {
  std::lock_guard lock(queue_mutex_);
  return end_mark_ && size_ < FrameBytes();
}

// ---- CallbackStream ------------------------------------------------------------

CallbackStream::CallbackStream(DWORD freq_, DWORD chans_, DWORD flags_, DWORD device_, STREAMPROC* proc,
                               void* user)
    : Channel(ChannelKind::kCallback, freq_, chans_, flags_, device_), proc_(proc), user_(user) {}

long CallbackStream::Produce(float* out, std::size_t frames) {
  if (end_pending_) return -1;
  const std::size_t fb = FrameBytes();
  if (staging_.size() < frames * fb) staging_.resize(frames * fb);
  const DWORD result = proc_(handle, staging_.data(), static_cast<DWORD>(frames * fb), user_);
  const bool end = (result & BASS_STREAMPROC_END) != 0;
  // The count is capped at the room offered, and a trailing partial frame is dropped.
  const std::size_t bytes = std::min<std::size_t>(result & ~BASS_STREAMPROC_END, frames * fb);
  const std::size_t got = bytes / fb;
  // Data delivered along with the end flag is still played; the next call returns -1 without
  // calling proc_ again.
  if (end) end_pending_ = true;
  if (got == 0) return end ? -1 : 0;
  ToFloat(staging_.data(), flags.load(), got * chans, out);
  return static_cast<long>(got);
}

// ---- SourceChannel -------------------------------------------------------------

SourceChannel::SourceChannel(std::unique_ptr<internal::SampleSource> source, DWORD flags_, DWORD device_)
    : Channel(ChannelKind::kSource, source->Frequency(), source->Channels(), flags_, device_),
      source_(std::move(source)) {}

long SourceChannel::Produce(float* out, std::size_t frames) { return source_->Read(out, frames); }

bool SourceChannel::SeekFrame(QWORD frame) { return source_->SeekFrame(static_cast<long long>(frame)); }

namespace internal {

HSTREAM CreateSourceChannel(std::unique_ptr<SampleSource> source, DWORD flags) {
  if (!source) return Fail(BASS_ERROR_ILLPARAM, HSTREAM{0});
  if (source->Frequency() == 0) return Fail(BASS_ERROR_FREQ, HSTREAM{0});
  if (source->Channels() == 0) return Fail(BASS_ERROR_FORMAT, HSTREAM{0});
  auto ch = std::make_shared<SourceChannel>(std::move(source), flags & ~BASS_UNICODE, CurrentDevice());
  // Read before the move below leaves ch empty.
  const HSTREAM h = ch->handle;
  RegisterChannel(std::move(ch));
  return Succeed(h);
}

}  // namespace internal

}  // namespace platform::audio
