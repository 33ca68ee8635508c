#pragma once
// The channel core of the audio layer: the channel object every kind of stream
// derives from, the handle table, and the read path that runs a channel's
// source, DSP chain, read taps and syncs.
//
// Locking scheme (outermost first; a thread only ever takes them in this order):
//  1. `Channel::read_mutex` (recursive, taken through ReadScope) is held for
//     the whole of one read of a channel, callbacks included. A mixer's read
//     takes its sources' read mutexes inside its own, so a mixer always comes
//     before its sources. Freeing a channel never waits for a running read:
//     it marks the channel freed (later reads fail at once), takes a mixer's
//     sources out (waiting for a running pull of one), waits for a running
//     DSP or sync callback of it, runs its free syncs, and leaves the rest of
//     the teardown (taps closed, kind teardown, free hooks) to the last
//     running read when there is one. So a free never hangs on a read that is held up
//     elsewhere, e.g. a read tap writing into a stalled encoder's pipe.
//  2. `CallGate` of one callback (DSP, tap, sync, mixer-source entry) is held
//     while that callback runs; removing the callback closes its gate, which
//     waits for that one callback only, and not at all on the thread that is
//     inside it. So removing a DSP never waits for the rest of a read (a DSP
//     further down the chain may be waiting for a lock the remover holds).
//  3. Short-lived leaf mutexes: the handle tables, each chain's copy-on-write
//     snapshot pointer, a push stream's queue, attributes. They are never held
//     while a callback runs or while another lock is taken (but for the
//     split groups' table, which looks at a group's own lock to drop a group
//     that no split uses any more).
// Callbacks therefore run with only read mutexes of channels being read (and
// their own gate) held: a DSP may put data into other push streams, read other
// channels, remove itself or other DSPs, and free other channels.
// Effects and plug-ins are elements of the same DSP chain (one gate each);
// changing an effect's parameters takes none of these locks: the new values
// reach the reading thread through the effect's own lock-free hand-over.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/bass_defs.h"
#include "platform/audio/internal/channel_access.h"

namespace platform::audio {

// Guards one callback against its removal. Enter/Leave bracket a call; Close
// returns when the call is not running and no later Enter succeeds. Close from
// inside the guarded call (same thread) only marks the gate closed.
class CallGate {
 public:
  bool Enter();
  void Leave();
  void Close();
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  std::atomic<bool> closed_{false};
};

// A growable queue of float samples with contiguous read and write areas. It
// grows only when a write does not fit, so a steady stream never allocates.
class FloatFifo {
 public:
  std::size_t Size() const { return end_ - begin_; }
  const float* Data() const { return buffer_.data() + begin_; }
  float* Data() { return buffer_.data() + begin_; }
  // Space for at least `samples` more samples at the end; call Commit after.
  float* PrepareWrite(std::size_t samples);
  void Commit(std::size_t samples) { end_ += samples; }
  void Consume(std::size_t samples);
  void Clear() { begin_ = end_ = 0; }
  std::size_t WritableWithoutGrowing() const { return buffer_.size() - end_; }

 private:
  std::vector<float> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

enum class ChannelKind { kPush, kDummy, kCallback, kSource, kMixer, kSplit };

// One element of a channel's processing chain: a DSP callback, an effect or a
// plug-in. `owner` keeps the state behind `user` (an effect's filters, say)
// alive for as long as any snapshot of the chain still holds the entry.
struct DspEntry {
  HDSP handle = 0;
  DSPPROC* proc = nullptr;
  void* user = nullptr;
  int priority = 0;
  std::shared_ptr<void> owner;
  CallGate gate;
};

struct TapEntry {
  DWORD handle = 0;
  internal::ReadTap tap;
  CallGate gate;
};

struct SyncEntry {
  HSYNC handle = 0;
  DWORD type = 0;  // without the one-time and mix-time bits
  bool one_time = false;
  QWORD param = 0;
  SYNCPROC* proc = nullptr;
  void* user = nullptr;
  CallGate gate;
};

struct FreeHookEntry {
  DWORD handle = 0;
  internal::FreeHook hook;
};

// A list that readers take as an immutable snapshot (one shared_ptr copy under
// a short lock) while writers publish a modified copy.
template <typename T>
class SnapshotList {
 public:
  using List = std::vector<std::shared_ptr<T>>;
  std::shared_ptr<const List> Get() const {
    std::lock_guard lock(mutex_);
    return list_;
  }
  template <typename Edit>
  void Modify(Edit&& edit) {
    std::lock_guard lock(mutex_);
    auto copy = list_ ? std::make_shared<List>(*list_) : std::make_shared<List>();
    edit(*copy);
    list_ = std::move(copy);
  }
  // Takes the first entry for which `match` holds out of the list; null when
  // there is none. Readers holding an older snapshot may still be using it.
  template <typename Match>
  std::shared_ptr<T> TakeIf(Match&& match) {
    std::shared_ptr<T> taken;
    Modify([&](List& list) {
      const auto it = std::find_if(list.begin(), list.end(), [&](const auto& entry) { return match(*entry); });
      if (it == list.end()) return;
      taken = *it;
      list.erase(it);
    });
    return taken;
  }
  // Takes the entry whose `handle` is `handle`.
  std::shared_ptr<T> Take(DWORD handle) {
    return TakeIf([handle](const T& entry) { return entry.handle == handle; });
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const List> list_;
};

// Takes a callback entry (DSP, read tap, sync) out of `list` and closes its
// gate: when it returns the callback is not running and never runs again
// (called from inside that callback, it simply never runs again). False when
// the entry is not in the list.
template <typename Entry>
bool RemoveCallback(SnapshotList<Entry>& list, DWORD handle) {
  const std::shared_ptr<Entry> removed = list.Take(handle);
  if (!removed) return false;
  removed->gate.Close();
  return true;
}

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  Channel(ChannelKind kind, DWORD freq, DWORD chans, DWORD flags, DWORD device);
  virtual ~Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Fills up to `frames` frames of float samples from the channel's source.
  // Returns the frames written, 0 when nothing is available now, -1 when the
  // channel has ended. Called with `read_mutex` held.
  virtual long Produce(float* out, std::size_t frames) = 0;
  // Length of the decoded data in frames, -1 when unknown.
  virtual long long LengthFrames() { return -1; }
  // Moves the source to a frame; false when it cannot. `read_mutex` held.
  virtual bool SeekFrame(QWORD) { return false; }
  // Kind-specific teardown, after the channel left the table and no read runs.
  virtual void OnFree() {}
  // Kind-specific part of a free that must be done before the free returns,
  // even while a read of the channel runs on another thread.
  virtual void OnFreeing() {}
  // Whether the channel can still deliver data later (for IsActive).
  virtual bool Stalled() { return false; }
  // True when the next Produce is sure to report the end.
  virtual bool Exhausted() { return false; }
  // File streams (and URL streams): positions of the file and tags.
  virtual bool IsFile() const { return false; }
  virtual long long FilePosition(DWORD) { return -1; }
  virtual std::string Tags(DWORD) { return {}; }

  std::size_t BytesPerSample() const;
  std::size_t FrameBytes() const { return BytesPerSample() * chans; }
  bool IsFloat() const { return (flags.load() & BASS_SAMPLE_FLOAT) != 0; }

  const DWORD handle;
  const ChannelKind kind;
  const DWORD freq;
  const DWORD chans;
  const DWORD device;
  std::atomic<DWORD> flags;

  std::recursive_mutex read_mutex;
  std::atomic<bool> freed{false};
  // Reads in progress, and whether the teardown waits for the last of them.
  std::mutex life_mutex;
  int active_reads = 0;
  bool teardown_pending = false;
  std::atomic<bool> ended{false};
  std::atomic<QWORD> position{0};  // frames delivered since creation/seek
  std::atomic<DWORD> mixer{0};     // the mixer this channel is a source of

  SnapshotList<DspEntry> dsps;
  SnapshotList<TapEntry> taps;
  SnapshotList<SyncEntry> syncs;
  std::mutex hooks_mutex;
  std::vector<FreeHookEntry> free_hooks;

  // Attributes: volume and pan, with linear slides over wall-clock time.
  float Attribute(DWORD attrib);
  bool SetAttribute(DWORD attrib, float value, DWORD slide_ms);
  bool IsSliding(DWORD attrib);

  // Sample buffer for reads that need a float staging area (16-bit output).
  std::vector<float> scratch;

 private:
  struct Slide {
    float value = 0;
    float from = 0;
    float to = 0;
    long long start_ns = 0;
    long long duration_ns = 0;
  };
  float Current(Slide& s, long long now_ns);
  Slide* FindAttribute(DWORD attrib);
  std::mutex attrib_mutex_;
  Slide volume_{1, 1, 1, 0, 0};
  Slide pan_{0, 0, 0, 0, 0};
};

// ---- Handle table --------------------------------------------------------------

std::shared_ptr<Channel> FindChannel(DWORD handle);
void RegisterChannel(std::shared_ptr<Channel> channel);
// Takes a channel out of the table; null when it was not there.
std::shared_ptr<Channel> UnregisterChannel(DWORD handle);
std::vector<std::shared_ptr<Channel>> ChannelsOnDevice(DWORD device);

// The device current on the calling thread (0 when the thread chose none).
DWORD CurrentDevice();

// ---- Read path -----------------------------------------------------------------

// Holds a channel's read mutex for one read (or a seek) and counts the read;
// the last read to end after the channel was freed runs its teardown.
class ReadScope {
 public:
  explicit ReadScope(Channel& channel);
  ~ReadScope();
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;

 private:
  Channel& channel_;
};

// One read of a channel in float: source, DSP chain, taps, position, syncs.
// Returns frames, 0 when nothing is available now, -1 when ended or freed.
long ReadFloat(Channel& channel, float* out, std::size_t frames);

// Frees a channel that is already out of the table: leaves its mixer, lets
// a mixer take its sources out (freeing those added to go with it), stops
// its DSP callbacks and syncs (waiting for one that runs on another thread),
// runs its free syncs, then, at once or at the end of the read still
// running, closes its read taps and runs its kind's teardown and free hooks.
void FreeChannel(const std::shared_ptr<Channel>& channel);

// Puts an element into the channel's chain after every element of equal or
// higher priority, so equal priorities run in the order they were set.
void InsertIntoChain(Channel& channel, std::shared_ptr<DspEntry> entry);

// Runs the channel's DSP chain over a float block in place (dummy streams).
void RunDspChain(Channel& channel, float* samples, std::size_t frames);

// Runs the syncs of `type` on the calling thread.
void FireSyncs(Channel& channel, DWORD type, DWORD data);

// Converts between the channel's sample format and float.
void ToFloat(const void* in, DWORD flags, std::size_t samples, float* out);
void FromFloat(const float* in, DWORD flags, std::size_t samples, void* out);

// Called by the channel core when a channel that sits in a mixer is freed.
void DetachFromMixer(Channel& source);
// BASS_ChannelFlags on a mixer source also changes its auto-free bit there.
void ForwardFlagsToMixer(Channel& source, DWORD flags, DWORD mask);
// Restarts a mixer's position (BASS_ChannelSetPosition(mixer, 0)).
void RestartMixer(Channel& mixer);

}  // namespace platform::audio
