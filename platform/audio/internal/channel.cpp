/*
 * Carries a channel's audio from its source to the reader and takes the channel apart when it is
 * freed. ReadFloat enters a ReadScope, pulls frames with Produce, runs them through the DSP chain
 * and the taps, then advances the position and fires the syncs passed. Callback lists are read as
 * snapshots, so each entry's CallGate decides whether a removed callback may still run.
 * FreeChannel expects a channel already taken out of the handle table; it sets `freed`, shuts the
 * gates and either runs Teardown itself or leaves it to the last ReadScope. The rest serves these
 * paths: attribute slides, sample conversion and handle-based access for other layers.
 */
#include "platform/audio/internal/channel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "platform/audio/error.h"
#include "platform/audio/internal/handle_table.h"

namespace platform::audio {

// ---- CallGate ------------------------------------------------------------------

bool CallGate::Enter() {
  // Refuses without touching the mutex, so a closed gate costs a caller no wait.
  if (closed_.load(std::memory_order_acquire)) return false;
  mutex_.lock();
  // Checked again because Close may have got the mutex first while this thread waited for it.
  if (closed_.load(std::memory_order_acquire)) {
    mutex_.unlock();
    return false;
  }
  // Lets Close recognise a call from inside the callback; the mutex is not recursive, so that
  // thread must not lock it again.
  owner_.store(std::this_thread::get_id(), std::memory_order_release);
  return true;
}

void CallGate::Leave() {
  // Cleared while the mutex is still held: after the unlock another thread may have entered, and
  // its id would be wiped.
  owner_.store(std::thread::id{}, std::memory_order_release);
  mutex_.unlock();
}

void CallGate::Close() {
  // A thread's own id is only stored and cleared by that thread, so this comparison needs no lock.
  if (owner_.load(std::memory_order_acquire) == std::this_thread::get_id()) {
    // Called from inside the guarded call: it ends when the caller returns.
    closed_.store(true, std::memory_order_release);
    return;
  }
  // Locking waits for a call in progress. Setting the flag under the mutex means an Enter queued
  // behind it sees the flag in its second check.
  std::lock_guard lock(mutex_);
  closed_.store(true, std::memory_order_release);
}

// ---- FloatFifo -----------------------------------------------------------------

float* FloatFifo::PrepareWrite(std::size_t samples) {
  // The returned pointer holds until the next PrepareWrite, which may move or reallocate the
  // samples.
  if (buffer_.size() - end_ >= samples) return buffer_.data() + end_;
  const std::size_t used = end_ - begin_;
  // Reclaims consumed space before growing. With a buffer of 8, begin 6 and end 8, a write of 4
  // moves 2 samples to the front and then fits in the 6 free ones.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, used * sizeof(float));
    begin_ = 0;
    end_ = used;
  }
  // Doubling keeps reallocations rare, and the sum covers larger writes: 6 samples in a buffer of
  // 8 plus 4 more gives max(16, 10) = 16, while an empty buffer asked for 100 gets 100.
  if (buffer_.size() - end_ < samples) buffer_.resize(std::max(buffer_.size() * 2, used + samples));
  return buffer_.data() + end_;
}

void FloatFifo::Consume(std::size_t samples) {
  begin_ += std::min(samples, Size());
  // Rewinding an emptied queue makes the whole buffer writable again without a move.
  if (begin_ == end_) begin_ = end_ = 0;
}

// ---- Channel -------------------------------------------------------------------

Channel::Channel(ChannelKind kind_, DWORD freq_, DWORD chans_, DWORD flags_, DWORD device_)
    : handle(NewHandle()), kind(kind_), freq(freq_), chans(chans_), device(device_), flags(flags_) {}

std::size_t Channel::BytesPerSample() const {
  // The float bit wins if both bits are set; with neither, samples are 16-bit.
  const DWORD f = flags.load();
  if (f & BASS_SAMPLE_FLOAT) return 4;
  if (f & BASS_SAMPLE_8BITS) return 1;
  return 2;
}

namespace {
// A steady clock, so changing the system time cannot make a slide jump.
long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

Channel::Slide* Channel::FindAttribute(DWORD attrib) {
  if (attrib == BASS_ATTRIB_VOL) return &volume_;
  if (attrib == BASS_ATTRIB_PAN) return &pan_;
  return nullptr;
}

// Brings a slide up to `now_ns` and stores the result; 0 means read the clock here.
// `attrib_mutex_` must be held, since even a plain read of an attribute may write to the slide.
float Channel::Current(Slide& s, long long now_ns) {
  if (s.duration_ns > 0) {
    if (now_ns == 0) now_ns = NowNs();
    const long long elapsed = now_ns - s.start_ns;
    if (elapsed >= s.duration_ns) {
      // Lands exactly on the target, then a zero duration marks the slide as over.
      s.value = s.to;
      s.duration_ns = 0;
    } else {
      const double t = static_cast<double>(elapsed) / static_cast<double>(s.duration_ns);
      // Linear: 250 ms into a 1000 ms slide from 1 to 0, t is 0.25 and the value 0.75.
      s.value = static_cast<float>(s.from + (s.to - s.from) * t);
    }
  }
  return s.value;
}

float Channel::Attribute(DWORD attrib) {
  std::lock_guard lock(attrib_mutex_);
  Slide* s = FindAttribute(attrib);
  return s ? Current(*s, 0) : 0.0f;  // reads the clock only while sliding
}

bool Channel::SetAttribute(DWORD attrib, float value, DWORD slide_ms) {
  std::lock_guard lock(attrib_mutex_);
  Slide* s = FindAttribute(attrib);
  if (!s) return false;
  // Volume has a floor but no ceiling, so values above 1 are kept.
  if (attrib == BASS_ATTRIB_VOL) value = std::max(value, 0.0f);
  if (attrib == BASS_ATTRIB_PAN) value = std::clamp(value, -1.0f, 1.0f);
  const long long now = NowNs();
  // Starts from the value reached so far, so replacing a running slide causes no jump: halfway
  // from 1 to 0, the new one begins at 0.5.
  s->from = Current(*s, now);
  s->to = value;
  if (slide_ms == 0) {
    s->value = value;
    s->duration_ns = 0;
  } else {
    s->start_ns = now;
    // Widened before multiplying, as 5000 ms is already 5,000,000,000 ns and exceeds 32 bits.
    s->duration_ns = static_cast<long long>(slide_ms) * 1'000'000;
  }
  return true;
}

bool Channel::IsSliding(DWORD attrib) {
  std::lock_guard lock(attrib_mutex_);
  Slide* s = FindAttribute(attrib);
  if (!s) return false;
  // Called for its side effect: it zeroes the duration of a slide whose time has run out.
  Current(*s, NowNs());
  return s->duration_ns > 0;
}

// ---- Handle table --------------------------------------------------------------

namespace {
internal::HandleTable<Channel>& TheTable() {
  static internal::HandleTable<Channel> table;
  return table;
}
}  // namespace

std::shared_ptr<Channel> FindChannel(DWORD handle) { return TheTable().Find(handle); }

void RegisterChannel(std::shared_ptr<Channel> channel) {
  // Copied first, because the pointer is moved from in the call below.
  const DWORD handle = channel->handle;
  TheTable().Insert(handle, std::move(channel));
}

std::shared_ptr<Channel> UnregisterChannel(DWORD handle) { return TheTable().Take(handle); }

std::vector<std::shared_ptr<Channel>> ChannelsOnDevice(DWORD device) {
  auto result = TheTable().Select([device](const Channel& c) { return c.device == device; });
  // Mixers first, so their auto-free sources go with them before the rest.
  std::stable_partition(result.begin(), result.end(),
                        [](const auto& c) { return c->kind == ChannelKind::kMixer; });
  return result;
}

// ---- Sample conversion ---------------------------------------------------------

void ToFloat(const void* in, DWORD flags, std::size_t samples, float* out) {
  if (flags & BASS_SAMPLE_FLOAT) {
    std::memcpy(out, in, samples * sizeof(float));
  } else if (flags & BASS_SAMPLE_8BITS) {
    const auto* p = static_cast<const std::uint8_t*>(in);
    // Unsigned bytes centre on 128: 0 becomes -1.0, 128 becomes 0 and 255 becomes about 0.992.
    for (std::size_t i = 0; i < samples; ++i) out[i] = (static_cast<int>(p[i]) - 128) * (1.0f / 128.0f);
  } else {
    const auto* p = static_cast<const std::int16_t*>(in);
    for (std::size_t i = 0; i < samples; ++i) out[i] = p[i] * (1.0f / 32768.0f);
  }
}

void FromFloat(const float* in, DWORD flags, std::size_t samples, void* out) {
  if (flags & BASS_SAMPLE_FLOAT) {
    // Input and output may be the same buffer or overlap.
    if (out != in) std::memmove(out, in, samples * sizeof(float));
  } else if (flags & BASS_SAMPLE_8BITS) {
    auto* p = static_cast<std::uint8_t*>(out);
    for (std::size_t i = 0; i < samples; ++i) {
      // The upper limit is 127 because 1.0 scales to 128, and 128 + 128 = 256 would wrap to 0 in a
      // byte.
      const float v = std::clamp(in[i] * 128.0f, -128.0f, 127.0f);
      p[i] = static_cast<std::uint8_t>(std::lrint(v) + 128);
    }
  } else {
    auto* p = static_cast<std::int16_t*>(out);
    for (std::size_t i = 0; i < samples; ++i) {
      // Clamp first: values beyond full scale clip instead of wrapping. Halves
      // round away from zero, which the compiler can vectorise.
      const float v = std::clamp(in[i] * 32768.0f, -32768.0f, 32767.0f);
      // The cast truncates towards zero, so half is added away from it: 2.6 becomes 3.1, then 3.
      // At the limit 32767.5 still truncates to 32767.
      p[i] = static_cast<std::int16_t>(v + (v < 0 ? -0.5f : 0.5f));
    }
  }
}

// ---- Read path -----------------------------------------------------------------

namespace {

void RunDsps(Channel& ch, float* samples, std::size_t frames) {
  // The snapshot keeps its entries alive through the loop even if a callback removes them; a
  // removed entry is then skipped by its closed gate.
  const auto chain = ch.dsps.Get();
  if (!chain) return;
  const DWORD bytes = static_cast<DWORD>(frames * ch.chans * sizeof(float));
  for (const auto& dsp : *chain) {
    if (!dsp->gate.Enter()) continue;
    dsp->proc(dsp->handle, ch.handle, samples, bytes, dsp->user);
    dsp->gate.Leave();
  }
}

void RunTaps(Channel& ch, const float* samples, std::size_t frames) {
  const auto list = ch.taps.Get();
  if (!list) return;
  for (const auto& tap : *list) {
    if (!tap->gate.Enter()) continue;
    tap->tap(samples, frames);
    tap->gate.Leave();
  }
}

void RunSync(Channel& ch, SyncEntry& sync, DWORD data) {
  if (!sync.gate.Enter()) return;
  sync.proc(sync.handle, ch.handle, data, sync.user);
  sync.gate.Leave();
  // Removed only after Leave, so the gate is free again when RemoveCallback closes it.
  if (sync.one_time) {
    RemoveCallback(ch.syncs, sync.handle);
  }
}

void FirePositionSyncs(Channel& ch, QWORD from_frame, QWORD to_frame) {
  const auto list = ch.syncs.Get();
  if (!list || list->empty()) return;
  // Sync positions are in bytes of the channel's own format. The range is half open so a border
  // fires once: for 16-bit stereo, frames 100 to 200 cover bytes 400 to 799, and 800 belongs to
  // the next read.
  const QWORD from = from_frame * ch.FrameBytes();
  const QWORD to = to_frame * ch.FrameBytes();
  for (const auto& sync : *list)
    if (sync->type == BASS_SYNC_POS && sync->param >= from && sync->param < to) RunSync(ch, *sync, 0);
}

}  // namespace

void RunDspChain(Channel& ch, float* samples, std::size_t frames) { RunDsps(ch, samples, frames); }

void InsertIntoChain(Channel& ch, std::shared_ptr<DspEntry> entry) {
  ch.dsps.Modify([&](auto& chain) {
    const int priority = entry->priority;
    // Finds the first strictly lower priority: a new 5 in the chain 10, 5, 0 goes just before the
    // 0.
    const auto at = std::find_if(chain.begin(), chain.end(), [&](const auto& d) { return d->priority < priority; });
    chain.insert(at, std::move(entry));
  });
}

void FireSyncs(Channel& ch, DWORD type, DWORD data) {
  const auto list = ch.syncs.Get();
  if (!list) return;
  for (const auto& sync : *list)
    if (sync->type == type) RunSync(ch, *sync, data);
}

namespace {

// What is left of a free once no read of the channel runs.
void Teardown(Channel& ch) {
  if (auto list = ch.taps.Get())
    for (const auto& tap : *list) tap->gate.Close();
  ch.OnFree();
  // Also covers syncs added after FreeChannel went through the list.
  if (auto list = ch.syncs.Get())
    for (const auto& sync : *list) sync->gate.Close();
  std::vector<FreeHookEntry> hooks;
  {
    // Swapped out so that the hooks run without the mutex held.
    std::lock_guard lock(ch.hooks_mutex);
    hooks.swap(ch.free_hooks);
  }
  for (auto& h : hooks) h.hook();
}

}  // namespace

ReadScope::ReadScope(Channel& channel) : channel_(channel) {
  // Counting starts once the read mutex is held, so a count above 1 means nested reads on one
  // thread. The scope keeps a bare reference: the caller must keep the channel alive until it
  // ends.
  channel_.read_mutex.lock();
  std::lock_guard lock(channel_.life_mutex);
  ++channel_.active_reads;
}

ReadScope::~ReadScope() {
  bool teardown = false;
  {
    std::lock_guard lock(channel_.life_mutex);
    if (--channel_.active_reads == 0 && channel_.teardown_pending) {
      // Cleared so that a read arriving later does not run the teardown a second time.
      channel_.teardown_pending = false;
      teardown = true;
    }
  }
  // Released first, so the teardown and its hooks run without this scope's hold on the read mutex.
  channel_.read_mutex.unlock();
  if (teardown) Teardown(channel_);
}

long ReadFloat(Channel& ch, float* out, std::size_t frames) {
  ReadScope scope(ch);
  // Tested inside the scope: a read counted too late to postpone the teardown is sure to see the
  // flag here.
  if (ch.freed.load()) return -1;
  if (frames == 0) return 0;
  const long n = ch.Produce(out, frames);
  if (n < 0) {
    // The exchange fires the end syncs once, however often an ended channel is read, until `ended`
    // is reset.
    if (!ch.ended.exchange(true)) FireSyncs(ch, BASS_SYNC_END, 0);
    return -1;
  }
  if (n == 0) return 0;
  // DSPs change the block in place, so they come before the taps, which must see the processed
  // samples.
  RunDsps(ch, out, static_cast<std::size_t>(n));
  RunTaps(ch, out, static_cast<std::size_t>(n));
  // Advanced before the syncs run, so a sync callback that looks at the position finds the end of
  // this block.
  const QWORD before = ch.position.fetch_add(static_cast<QWORD>(n));
  FirePositionSyncs(ch, before, before + static_cast<QWORD>(n));
  return n;
}

void FreeChannel(const std::shared_ptr<Channel>& ch) {
  DetachFromMixer(*ch);
  bool now;
  {
    // Setting `freed` and looking at the count form one step under the mutex. A read is either
    // counted, and its end runs the teardown, or it starts later and fails on `freed`.
    std::lock_guard lock(ch->life_mutex);
    ch->freed.store(true);
    now = ch->active_reads == 0;
    ch->teardown_pending = !now;
  }
  ch->OnFreeing();
  // DSP callbacks stop before the free returns: their owners free their data
  // right after it. One running on another thread is waited for; one that
  // frees its own channel simply never runs again.
  if (auto chain = ch->dsps.Get())
    for (const auto& dsp : *chain) dsp->gate.Close();
  // So do its syncs: the free syncs run here, on the freeing thread, the
  // others never run again.
  if (auto list = ch->syncs.Get())
    for (const auto& sync : *list)
      if (sync->type != BASS_SYNC_FREE) sync->gate.Close();
  // Only the free syncs still have open gates here; the loop below closes them after their run.
  FireSyncs(*ch, BASS_SYNC_FREE, 0);
  if (auto list = ch->syncs.Get())
    for (const auto& sync : *list) sync->gate.Close();
  // A free from a callback inside the channel's own read finds that read counted, so the teardown
  // waits until the read unwinds.
  if (now) Teardown(*ch);
}

// ---- Internal access for the other parts of the layer --------------------------

namespace internal {

bool GetChannelFormat(DWORD channel, ChannelFormat& format) {
  auto ch = FindChannel(channel);
  if (!ch) return false;
  format.freq = ch->freq;
  format.chans = ch->chans;
  format.flags = ch->flags.load();
  return true;
}

DWORD AddReadTap(DWORD channel, ReadTap tap) {
  auto ch = FindChannel(channel);
  // An empty function is refused here, since calling it during a read would throw.
  if (!ch || !tap) return 0;
  auto entry = std::make_shared<TapEntry>();
  entry->handle = NewHandle();
  entry->tap = std::move(tap);
  const DWORD h = entry->handle;
  ch->taps.Modify([&](auto& list) { list.push_back(entry); });
  return h;
}

bool RemoveReadTap(DWORD channel, DWORD tap) {
  auto ch = FindChannel(channel);
  return ch && RemoveCallback(ch->taps, tap);
}

DWORD AddFreeHook(DWORD channel, FreeHook hook) {
  auto ch = FindChannel(channel);
  if (!ch || !hook) return 0;
  std::lock_guard lock(ch->hooks_mutex);
  // Tested under the mutex that Teardown swaps the list under, so a hook is either in the list
  // that gets run or refused here, never silently lost.
  if (ch->freed.load()) return 0;
  const DWORD h = NewHandle();
  ch->free_hooks.push_back({h, std::move(hook)});
  return h;
}

bool RemoveFreeHook(DWORD channel, DWORD hook) {
  auto ch = FindChannel(channel);
  if (!ch) return false;
  std::lock_guard lock(ch->hooks_mutex);
  return std::erase_if(ch->free_hooks, [&](const auto& e) { return e.handle == hook; }) > 0;
}

DWORD AddChainElement(DWORD channel, DSPPROC* proc, void* user, int priority, std::shared_ptr<void> owner) {
  auto ch = FindChannel(channel);
  if (!ch || !proc) return 0;
  auto entry = std::make_shared<DspEntry>();
  entry->handle = NewHandle();
  entry->proc = proc;
  entry->user = user;
  entry->priority = priority;
  entry->owner = std::move(owner);
  // Saved before the entry is moved into the chain.
  const DWORD h = entry->handle;
  InsertIntoChain(*ch, std::move(entry));
  return h;
}

bool RemoveChainElement(DWORD channel, DWORD element) {
  auto ch = FindChannel(channel);
  return ch && RemoveCallback(ch->dsps, element);
}

bool FireChannelSyncs(DWORD channel, DWORD type, DWORD data) {
  auto ch = FindChannel(channel);
  if (!ch) return false;
  FireSyncs(*ch, type, data);
  // True says the channel was found, not that a sync of this type ran.
  return true;
}

}  // namespace internal

}  // namespace platform::audio
