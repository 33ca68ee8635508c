// File sources: a file (or a byte range of it) decoded by FFmpeg into float at
// the file's own rate and channel count.
#include "platform/audio/internal/file_source.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/audio/bass_defs.h"

namespace platform::audio {
namespace {

// The part of a file that the stream may read: [start, start + length).
struct FileWindow {
  int fd = -1;
  int64_t start = 0;
  int64_t length = 0;
  std::atomic<int64_t> pos{0};  // also read by BASS_StreamGetFilePosition
};

// FFmpeg's read callback. pread takes an absolute offset and leaves the descriptor's own position
// alone, so `pos` alone says where reading stands. With start 100, length 50 and pos 40, at most
// 10 bytes are read, from offset 140.
int ReadWindow(void* opaque, uint8_t* buf, int size) {
  auto* w = static_cast<FileWindow*>(opaque);
  const int64_t left = w->length - w->pos;
  if (left <= 0) return AVERROR_EOF;
  const ssize_t got = pread(w->fd, buf, static_cast<size_t>(std::min<int64_t>(size, left)), w->start + w->pos);
  if (got < 0) return AVERROR(errno);
  if (got == 0) return AVERROR_EOF;
  w->pos += got;
  return static_cast<int>(got);
}

int64_t SeekWindow(void* opaque, int64_t offset, int whence) {
  auto* w = static_cast<FileWindow*>(opaque);
  // AVSEEK_FORCE is a flag mixed into `whence`; left in, it would make the comparisons below fail.
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) return w->length;
  int64_t target;
  if (whence == SEEK_SET)
    target = offset;
  else if (whence == SEEK_CUR)
    target = w->pos + offset;
  else if (whence == SEEK_END)
    target = w->length + offset;
  else
    return AVERROR(EINVAL);
  // A target beyond the window is accepted; the next read then finds nothing left and reports the
  // end.
  if (target < 0) return AVERROR(EINVAL);
  w->pos = target;
  return target;
}

// Audio is pulled through in stages: Read drains `pending_`, DecodeMore refills it by moving
// packets from the demuxer to the decoder, and Convert turns each decoded frame into interleaved
// float. Open must have succeeded before Read or SeekFrame is called.
class FileSource final : public internal::SampleSource {
 public:
  // Also runs after an Open that stopped half-way: members not reached are still null, which
  // FFmpeg's free functions accept. The I/O context is freed by hand, after the demuxer that uses
  // it, because closing a format with custom I/O leaves it alone.
  ~FileSource() override {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    swr_free(&swr_);
    avcodec_free_context(&decoder_);
    avformat_close_input(&format_);
    if (io_) {
      // Freed through the context because FFmpeg may have replaced the buffer Open allocated;
      // avio_context_free does not free it.
      av_freep(&io_->buffer);
      avio_context_free(&io_);
    }
    if (window_.fd >= 0) close(window_.fd);
  }

  // Opens the file; returns the error code for the caller (0 on success).
  int Open(const std::string& path, QWORD offset, QWORD length) {
    window_.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (window_.fd < 0) return BASS_ERROR_FILEOPEN;
    const off_t size = lseek(window_.fd, 0, SEEK_END);
    if (size < 0 || static_cast<QWORD>(size) < offset) return BASS_ERROR_FILEOPEN;
    window_.start = static_cast<int64_t>(offset);
    window_.length = size - window_.start;
    // In a file of 1000 bytes, offset 200 and length 900 give a window of 800.
    if (length > 0) window_.length = std::min<int64_t>(window_.length, static_cast<int64_t>(length));

    constexpr int kIoBuffer = 64 * 1024;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
    if (!buffer) return BASS_ERROR_MEM;
    io_ = avio_alloc_context(buffer, kIoBuffer, 0, &window_, ReadWindow, nullptr, SeekWindow);
    if (!io_) {
      av_free(buffer);
      return BASS_ERROR_MEM;
    }
    format_ = avformat_alloc_context();
    if (!format_) return BASS_ERROR_MEM;
    format_->pb = io_;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    // The bytes come from `pb`; the path only serves as a name, whose extension can help to
    // recognise the format.
    if (avformat_open_input(&format_, path.c_str(), nullptr, nullptr) < 0) {
      format_ = nullptr;  // freed by the failed open
      return BASS_ERROR_FILEFORM;
    }
    if (avformat_find_stream_info(format_, nullptr) < 0) return BASS_ERROR_FILEFORM;
    const AVCodec* codec = nullptr;
    stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (stream_ == AVERROR_DECODER_NOT_FOUND) return BASS_ERROR_CODEC;
    if (stream_ < 0 || !codec) return BASS_ERROR_FILEFORM;
    AVStream* st = format_->streams[stream_];
    decoder_ = avcodec_alloc_context3(codec);
    if (!decoder_ || avcodec_parameters_to_context(decoder_, st->codecpar) < 0) return BASS_ERROR_CODEC;
    if (avcodec_open2(decoder_, codec, nullptr) < 0) return BASS_ERROR_CODEC;
    if (decoder_->sample_rate <= 0 || decoder_->ch_layout.nb_channels <= 0) return BASS_ERROR_FORMAT;

    // The stream keeps the format the file opens with.
    rate_ = static_cast<DWORD>(decoder_->sample_rate);
    chans_ = static_cast<DWORD>(decoder_->ch_layout.nb_channels);
    // Comes after rate_ and chans_ are set, because the converter's output rate is taken from
    // rate_.
    if (!SetUpConverter(decoder_->ch_layout, decoder_->sample_fmt, decoder_->sample_rate)) return BASS_ERROR_FORMAT;
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (!packet_ || !frame_) return BASS_ERROR_MEM;
    length_ = ComputeLength(st);
    return BASS_OK;
  }

  bool IsFile() const override { return true; }
  // Positions are bytes within the window, so the start is 0 whatever the offset in the file. The
  // current one is where FFmpeg reads, which buffering can put ahead of the audio Read has handed
  // out.
  long long FilePosition(DWORD mode) override {
    switch (mode) {
      case BASS_FILEPOS_CURRENT:
        return window_.pos.load();
      case BASS_FILEPOS_DOWNLOAD:
      case BASS_FILEPOS_END:
        return window_.length;
      case BASS_FILEPOS_START:
        return 0;
      default:
        return -1;
    }
  }

  DWORD Frequency() const override { return rate_; }
  DWORD Channels() const override { return chans_; }
  long long LengthFrames() const override { return length_; }

  // Comes back short when decoding ends part-way: with 300 frames left and 512 asked for it
  // returns 300, and the next call returns -1.
  long Read(float* samples, std::size_t frames) override {
    std::size_t done = 0;
    while (done < frames) {
      const std::size_t have = (pending_.size() - pending_pos_) / chans_;
      if (have > 0) {
        const std::size_t n = std::min(have, frames - done);
        std::copy_n(pending_.data() + pending_pos_, n * chans_, samples + done * chans_);
        pending_pos_ += n * chans_;
        done += n;
        continue;
      }
      if (finished_ || !DecodeMore()) break;
    }
    if (done == 0 && finished_) return -1;
    return static_cast<long>(done);
  }

  // Seeks to a point at or before the wanted frame, as a container may not be able to land on it
  // exactly; Convert then drops samples up to skip_to_. The length itself is a valid target. When
  // the seek fails, the pending samples and flags stay as they were.
  bool SeekFrame(long long frame) override {
    if (frame < 0 || (length_ >= 0 && frame > length_)) return false;
    AVStream* st = format_->streams[stream_];
    const int64_t ts = av_rescale_q(frame, AVRational{1, static_cast<int>(rate_)}, st->time_base);
    if (av_seek_frame(format_, stream_, ts, AVSEEK_FLAG_BACKWARD) < 0) return false;
    // Clears decoder state from the old position; a decoder drained at the end of the file also
    // takes no new packets until it is flushed.
    avcodec_flush_buffers(decoder_);
    pending_.clear();
    pending_pos_ = 0;
    finished_ = false;
    flushing_ = false;
    skip_to_ = frame;
    next_frame_ = -1;
    return true;
  }

 private:
  // The stream's own duration is preferred; the container's, in microseconds, is the fallback:
  // 2500000 at 44100 Hz is 110250 frames. With -1 (unknown), SeekFrame checks no upper bound.
  long long ComputeLength(AVStream* st) const {
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
      return av_rescale_q(st->duration, st->time_base, AVRational{1, static_cast<int>(rate_)});
    if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0)
      return av_rescale_q(format_->duration, AVRational{1, AV_TIME_BASE}, AVRational{1, static_cast<int>(rate_)});
    return -1;
  }

  // An unspecified order carries only a channel count, so the default layout for that count is
  // used (stereo for 2).
  static void LayoutOf(const AVChannelLayout& from, AVChannelLayout& to) {
    if (from.order == AV_CHANNEL_ORDER_UNSPEC)
      av_channel_layout_default(&to, from.nb_channels);
    else
      av_channel_layout_copy(&to, &from);
  }

  // (Re)makes the converter from the given input format to float at the
  // stream's rate and channel count.
  bool SetUpConverter(const AVChannelLayout& layout, int format, int rate) {
    AVChannelLayout in_layout{};
    LayoutOf(layout, in_layout);
    AVChannelLayout out_layout{};
    if (swr_)
      av_channel_layout_default(&out_layout, static_cast<int>(chans_));
    else
      LayoutOf(layout, out_layout);  // first set-up: the file's own layout
    swr_free(&swr_);
    const int rc = swr_alloc_set_opts2(&swr_, &out_layout, AV_SAMPLE_FMT_FLT, static_cast<int>(rate_), &in_layout,
                                       static_cast<AVSampleFormat>(format), rate, 0, nullptr);
    av_channel_layout_uninit(&in_layout);
    av_channel_layout_uninit(&out_layout);
    if (rc < 0 || swr_init(swr_) < 0) {
      swr_free(&swr_);
      return false;
    }
    // Convert compares each frame with these to see whether the converter still fits.
    in_format_ = format;
    in_rate_ = rate;
    in_chans_ = layout.nb_channels;
    return true;
  }

  // Decodes the next frame into `pending_`; false when the file has ended.
  bool DecodeMore() {
    // Asks the decoder for a frame first and feeds it a packet only when it wants input, since one
    // packet may yield several frames or none.
    for (;;) {
      const int rc = avcodec_receive_frame(decoder_, frame_);
      if (rc == 0) {
        Convert();
        av_frame_unref(frame_);
        // A frame may lie wholly before a seek target and leave nothing to hand out; decoding then
        // goes on.
        if (pending_.size() > pending_pos_) return true;
        continue;
      }
      if (rc == AVERROR_EOF || (rc != AVERROR(EAGAIN))) {
        finished_ = true;
        return false;
      }
      if (flushing_) {
        finished_ = true;
        return false;
      }
      const int read = av_read_frame(format_, packet_);
      if (read < 0) {
        // Any read failure counts as the end of input. The null packet makes the decoder give out
        // the frames it still holds back.
        flushing_ = true;
        avcodec_send_packet(decoder_, nullptr);
        continue;
      }
      if (packet_->stream_index == stream_) avcodec_send_packet(decoder_, packet_);
      av_packet_unref(packet_);
    }
  }

  void Convert() {
    // Frames may change their channel count, sample format or rate part-way
    // (an MP3 switching between stereo and mono): convert them from what
    // they are, never from what the first frame was.
    if (frame_->format != in_format_ || frame_->sample_rate != in_rate_ ||
        frame_->ch_layout.nb_channels != in_chans_) {
      if (frame_->sample_rate <= 0 || frame_->ch_layout.nb_channels <= 0 ||
          !SetUpConverter(frame_->ch_layout, frame_->format, frame_->sample_rate)) {
        pending_.clear();
        pending_pos_ = 0;
        return;
      }
    }
    const int out_max = swr_get_out_samples(swr_, frame_->nb_samples);
    // out_max is an upper bound, so the buffer is sized for it and cut to the real count after the
    // conversion.
    pending_.resize(static_cast<std::size_t>(std::max(out_max, 0)) * chans_);
    pending_pos_ = 0;
    auto* out = reinterpret_cast<uint8_t*>(pending_.data());
    const int got = swr_convert(swr_, &out, out_max, const_cast<const uint8_t**>(frame_->extended_data),
                                frame_->nb_samples);
    pending_.resize(static_cast<std::size_t>(std::max(got, 0)) * chans_);
    // After a seek, drop what lies before the wanted frame.
    long long start = next_frame_;
    // A timestamp wins over the running count, which only fills in for frames without one.
    if (frame_->best_effort_timestamp != AV_NOPTS_VALUE)
      start = av_rescale_q(frame_->best_effort_timestamp, format_->streams[stream_]->time_base,
                           AVRational{1, static_cast<int>(rate_)});
    if (start >= 0) next_frame_ = start + std::max(got, 0);
    if (skip_to_ > 0 && start >= 0) {
      // For skip_to_ 10000, a block of 1152 frames starting at 8064 is dropped whole. The next,
      // starting at 9216, loses 784 and keeps 368; it reaches past the target, so skipping ends
      // there.
      const long long drop = std::clamp<long long>(skip_to_ - start, 0, std::max(got, 0));
      pending_pos_ = static_cast<std::size_t>(drop) * chans_;
      if (start + got >= skip_to_) skip_to_ = 0;
    }
  }

  // The I/O context keeps this member's address, so the object must stay where it was when Open
  // ran.
  FileWindow window_;
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* decoder_ = nullptr;
  SwrContext* swr_ = nullptr;
  int in_format_ = -1;  // what swr_ converts from
  int in_rate_ = 0;
  int in_chans_ = 0;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  int stream_ = -1;
  DWORD rate_ = 0;
  DWORD chans_ = 0;
  long long length_ = -1;
  std::vector<float> pending_;
  // Counts samples, not frames, so it moves in steps of chans_.
  std::size_t pending_pos_ = 0;
  // Set once the null packet is sent; an EAGAIN after that ends the stream instead of asking for
  // more input.
  bool flushing_ = false;
  bool finished_ = false;
  long long skip_to_ = 0;
  // -1 while the position is unknown: after opening or a seek, until a frame brings a timestamp.
  long long next_frame_ = -1;
};

}  // namespace

std::unique_ptr<internal::SampleSource> OpenFileSource(const std::string& path, QWORD offset, QWORD length,
                                                       int& error) {
  // On failure the half-open source is destroyed on return, which releases whatever Open had
  // acquired. `error` is written on success too.
  auto source = std::make_unique<FileSource>();
  error = source->Open(path, offset, length);
  if (error != BASS_OK) return nullptr;
  return source;
}

}  // namespace platform::audio
