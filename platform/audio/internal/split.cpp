// Splitter streams: several channels that each deliver the same data of one
// source. The splits of a source share a buffer of what the source gave;
// a split that reads ahead pulls from the source and the data stays buffered
// until every split has read it.
#include "platform/audio/internal/split.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "platform/audio/internal/handle_table.h"

namespace platform::audio {
namespace {

class SplitGroup {
 public:
  explicit SplitGroup(std::shared_ptr<Channel> source) : source_(std::move(source)) {}

  void Join(DWORD split) {
    std::lock_guard lock(mutex_);
    positions_[split] = base_ + buffer_.Size() / source_->chans;  // starts at the live point
  }
  void Leave(DWORD split) {
    std::lock_guard lock(mutex_);
    positions_.erase(split);
    Trim();
  }

  long Read(DWORD split, float* out, std::size_t frames) {
    std::unique_lock lock(mutex_);
    auto it = positions_.find(split);
    if (it == positions_.end()) return -1;
    const std::size_t chans = source_->chans;
    std::size_t ahead = static_cast<std::size_t>(base_ + buffer_.Size() / chans - it->second);
    if (ahead < frames && !source_ended_ && !pulling_) {
      // The source is pulled without the group's lock, so that its callbacks
      // may create, read and free splits of it. One split pulls at a time;
      // another read meanwhile (also one from those callbacks) gets what is
      // buffered.
      pulling_ = true;
      const std::size_t want = frames - ahead;
      if (staging_.size() < want * chans) staging_.resize(want * chans);
      lock.unlock();
      const long got = ReadFloat(*source_, staging_.data(), want);
      lock.lock();
      pulling_ = false;
      if (got < 0) {
        source_ended_ = true;
      } else {
        const std::size_t samples = static_cast<std::size_t>(got) * chans;
        std::copy_n(staging_.data(), samples, buffer_.PrepareWrite(samples));
        buffer_.Commit(samples);
      }
      it = positions_.find(split);
      if (it == positions_.end()) return -1;  // freed meanwhile
      ahead = static_cast<std::size_t>(base_ + buffer_.Size() / chans - it->second);
    }
    const std::size_t n = std::min(ahead, frames);
    if (n == 0) return source_ended_ ? -1 : 0;
    const float* from = buffer_.Data() + (it->second - base_) * chans;
    std::copy(from, from + n * chans, out);
    it->second += n;
    Trim();
    return static_cast<long>(n);
  }

  bool Empty() {
    std::lock_guard lock(mutex_);
    return positions_.empty();
  }

 private:
  // Drops what every split has read.
  void Trim() {
    if (positions_.empty()) {
      base_ += buffer_.Size() / source_->chans;
      buffer_.Clear();
      return;
    }
    QWORD lowest = positions_.begin()->second;
    for (const auto& [h, pos] : positions_) lowest = std::min(lowest, pos);
    buffer_.Consume(static_cast<std::size_t>(lowest - base_) * source_->chans);
    base_ = lowest;
  }

  std::mutex mutex_;
  std::shared_ptr<Channel> source_;
  FloatFifo buffer_;
  QWORD base_ = 0;  // source frame at the start of buffer_
  bool source_ended_ = false;
  bool pulling_ = false;        // a split is reading the source
  std::vector<float> staging_;  // what that read delivers, used by it alone
  std::map<DWORD, QWORD> positions_;
};

// The split group of each source channel, by the source's handle.
internal::HandleTable<SplitGroup>& TheGroups() {
  static internal::HandleTable<SplitGroup> groups;
  return groups;
}

class SplitStream final : public Channel {
 public:
  SplitStream(DWORD freq_, DWORD chans_, DWORD flags_, DWORD device_, DWORD source,
              std::shared_ptr<SplitGroup> group)
      : Channel(ChannelKind::kSplit, freq_, chans_, flags_, device_), source_(source), group_(std::move(group)) {}

  long Produce(float* out, std::size_t frames) override { return group_->Read(handle, out, frames); }

  void OnFree() override {
    group_->Leave(handle);
    TheGroups().TakeIf(source_, [this](SplitGroup& group) { return &group == group_.get() && group.Empty(); });
  }

 private:
  DWORD source_;
  std::shared_ptr<SplitGroup> group_;
};

}  // namespace

HSTREAM CreateSplit(const std::shared_ptr<Channel>& source, DWORD flags) {
  auto group = TheGroups().FindOrInsert(source->handle, [&] { return std::make_shared<SplitGroup>(source); });
  auto split = std::make_shared<SplitStream>(source->freq, source->chans, flags & ~BASS_SPLIT_SLAVE,
                                             CurrentDevice(), source->handle, group);
  group->Join(split->handle);
  const HSTREAM h = split->handle;
  RegisterChannel(std::move(split));
  return h;
}

}  // namespace platform::audio
