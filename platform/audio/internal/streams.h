#pragma once
// Stream kinds of the channel core: push, dummy, callback and wrapped sources.
#include <mutex>
#include <vector>

#include "platform/audio/internal/channel.h"

namespace platform::audio {

// A stream fed by BASS_StreamPutData. The queue keeps the bytes in the
// stream's own sample format in a ring that grows only when a block does not
// fit, so a steady stream never allocates. Its capacity stays a multiple of
// the frame size and reads take whole frames, so a frame never wraps.
class PushStream final : public Channel {
 public:
  PushStream(DWORD freq, DWORD chans, DWORD flags, DWORD device);
  // Appends a copy; `end` marks the end of the stream after it. Returns the
  // bytes queued afterwards.
  DWORD Put(const void* data, DWORD length, bool end);
  DWORD Queued();
  void Clear();

  long Produce(float* out, std::size_t frames) override;
  bool SeekFrame(QWORD frame) override;
  bool Stalled() override;
  bool Exhausted() override;

 private:
  std::mutex queue_mutex_;
  std::vector<std::uint8_t> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  bool end_mark_ = false;
};

// A stream whose reads only run the caller's buffer through its DSP chain.
class DummyStream final : public Channel {
 public:
  using Channel::Channel;
  long Produce(float*, std::size_t) override { return 0; }
};

// A stream filled by the caller's STREAMPROC.
class CallbackStream final : public Channel {
 public:
  CallbackStream(DWORD freq, DWORD chans, DWORD flags, DWORD device, STREAMPROC* proc, void* user);
  long Produce(float* out, std::size_t frames) override;

 private:
  STREAMPROC* proc_;
  void* user_;
  bool end_pending_ = false;
  std::vector<std::uint8_t> staging_;
};

// A stream of decoded audio from a SampleSource (files, URL streams, capture).
class SourceChannel final : public Channel {
 public:
  SourceChannel(std::unique_ptr<internal::SampleSource> source, DWORD flags, DWORD device);
  long Produce(float* out, std::size_t frames) override;
  long long LengthFrames() override { return source_->LengthFrames(); }
  bool SeekFrame(QWORD frame) override;
  bool IsFile() const override { return source_->IsFile(); }
  long long FilePosition(DWORD mode) override { return source_->FilePosition(mode); }
  std::string Tags(DWORD type) override { return source_->Tags(type); }

 private:
  std::unique_ptr<internal::SampleSource> source_;
};

}  // namespace platform::audio
