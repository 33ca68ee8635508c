// Mixer streams: the sum of their sources, each converted to the mixer's rate
// (libsoxr, one streaming resampler per source) and channel count.
//
// Every source has an entry with a FIFO of converted frames at the mixer's
// rate. A read first tops up the FIFOs, then decides how much to produce:
//  - while a source added with the limit flag is alive (not ended), the mixer
//    produces no more than the smallest FIFO among such sources: exactly what
//    they have ready after rate conversion, even when the mixer is non-stop,
//    so a reader that asks for a little more than was queued gets only real
//    data;
//  - otherwise a non-stop mixer fills the request (silence where no source
//    has data), and any other mixer produces as much as its best-filled
//    source has, 0 when none has anything.
// A source with a start delay counts as silence until its start and is not
// read before its start falls into a block being produced.
#include "platform/audio/internal/mixer.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/audio/error.h"

namespace platform::audio {
namespace {

constexpr QWORD kUnlimited = ~QWORD{0};
constexpr DWORD kSourceFlagMask =
    BASS_MIXER_CHAN_LIMIT | BASS_STREAM_AUTOFREE | BASS_MIXER_CHAN_PAUSE | BASS_MIXER_CHAN_DOWNMIX;

struct SoxrDeleter {
  void operator()(soxr* s) const { soxr_delete(s); }
};
using SoxrPtr = std::unique_ptr<soxr, SoxrDeleter>;

// Gains from each of `in` source channels to each of `out` mixer channels.
std::vector<float> ChannelMatrix(DWORD in, DWORD out) {
  std::vector<float> m(static_cast<std::size_t>(in) * out, 0.0f);
  auto at = [&](DWORD o, DWORD i) -> float& { return m[static_cast<std::size_t>(o) * in + i]; };
  if (in == out) {
    for (DWORD c = 0; c < in; ++c) at(c, c) = 1;
  } else if (in == 1) {
    for (DWORD c = 0; c < out; ++c) at(c, 0) = 1;  // mono to every channel
  } else if (out == 1) {
    for (DWORD i = 0; i < in; ++i) at(0, i) = 1.0f / static_cast<float>(in);  // average
  } else if (in > out && out == 2 && in <= 8) {
    // Down-mix of the usual interleaved layouts (front pair, centre, LFE,
    // surrounds): fronts at full level, centre and surrounds at -3 dB, the LFE
    // left out; each row is scaled so equal inputs keep their level.
    enum Role { kL, kR, kC, kLfe, kSl, kSr, kBc };
    static const std::vector<std::vector<Role>> kLayouts = {
        {},
        {},
        {},
        {kL, kR, kC},
        {kL, kR, kSl, kSr},
        {kL, kR, kC, kSl, kSr},
        {kL, kR, kC, kLfe, kSl, kSr},
        {kL, kR, kC, kLfe, kSl, kSr, kBc},
        {kL, kR, kC, kLfe, kSl, kSr, kSl, kSr},
    };
    const auto& roles = kLayouts[in];
    for (DWORD i = 0; i < in; ++i) {
      switch (roles[i]) {
        case kL: at(0, i) = 1; break;
        case kR: at(1, i) = 1; break;
        case kSl: at(0, i) = 0.7071f; break;
        case kSr: at(1, i) = 0.7071f; break;
        case kC:
        case kBc:
          at(0, i) = 0.7071f;
          at(1, i) = 0.7071f;
          break;
        case kLfe: break;
      }
    }
    for (DWORD o = 0; o < 2; ++o) {
      float sum = 0;
      for (DWORD i = 0; i < in; ++i) sum += at(o, i);
      for (DWORD i = 0; i < in; ++i) at(o, i) /= sum;
    }
  } else if (in > out) {
    for (DWORD i = 0; i < in; ++i) at(i % out, i) = 1;
    for (DWORD o = 0; o < out; ++o) {
      float sum = 0;
      for (DWORD i = 0; i < in; ++i) sum += at(o, i);
      for (DWORD i = 0; i < in; ++i)
        if (sum > 0) at(o, i) /= sum;
    }
  } else {
    for (DWORD c = 0; c < in; ++c) at(c, c) = 1;  // extra mixer channels stay silent
  }
  return m;
}

}  // namespace

struct MixerSource {
  std::shared_ptr<Channel> channel;
  std::atomic<DWORD> flags{0};
  CallGate gate;

  // Touched only by the mixer's reading thread, inside `gate`.
  QWORD delay_left = 0;
  QWORD length_left = kUnlimited;
  QWORD contributed = 0;
  bool source_ended = false;
  // Set by the passes of one read for the sources that take part in it, so a
  // flag change made meanwhile (a mix-time sync pausing the source) takes
  // effect from the next read on, never half-way through a pulled block.
  bool take_part = false;
  DWORD in_chans = 0;
  DWORD out_chans = 0;
  double ratio = 1;  // output frames per input frame
  FloatFifo fifo;    // source channels, mixer rate
  SoxrPtr resampler;
  std::vector<float> input;
  std::vector<float> matrix;
  bool identity = false;
  std::atomic<QWORD> fifo_frames{0};

  std::mutex envelope_mutex;
  std::shared_ptr<const std::vector<BASS_MIXER_NODE>> envelope;  // positions in mixer frames

  std::size_t Buffered() const { return fifo.Size() / in_chans; }
  // What it can still contribute now: its buffer, within its length.
  std::size_t Usable() const {
    return length_left == kUnlimited ? Buffered()
                                     : static_cast<std::size_t>(std::min<QWORD>(Buffered(), length_left));
  }
  bool Finished() const { return length_left == 0 || (source_ended && fifo.Size() == 0); }
  void TopUp(std::size_t need);
  void Resample(const float* in, std::size_t frames);
  void Drain();
  void MixInto(float* out, std::size_t frames, float volume, float pan);
  void MixFrames(const float* in, float* dst, std::size_t count, float volume, const float* channel_gain,
                 const std::vector<BASS_MIXER_NODE>* env);
};

void MixerSource::Resample(const float* in, std::size_t frames) {
  std::size_t consumed = 0;
  while (consumed < frames) {
    const std::size_t room = static_cast<std::size_t>(std::ceil((frames - consumed) * ratio)) + 64;
    float* dst = fifo.PrepareWrite(room * in_chans);
    std::size_t idone = 0;
    std::size_t odone = 0;
    soxr_process(resampler.get(), in + consumed * in_chans, frames - consumed, &idone, dst, room, &odone);
    fifo.Commit(odone * in_chans);
    consumed += idone;
    if (idone == 0 && odone == 0) break;
  }
}

void MixerSource::Drain() {
  // End of input: let the resampler give out what it still holds.
  for (;;) {
    constexpr std::size_t kRoom = 1024;
    float* dst = fifo.PrepareWrite(kRoom * in_chans);
    std::size_t odone = 0;
    soxr_process(resampler.get(), nullptr, 0, nullptr, dst, kRoom, &odone);
    fifo.Commit(odone * in_chans);
    if (odone == 0) break;
  }
}

void MixerSource::TopUp(std::size_t need) {
  while (!source_ended && Buffered() < need) {
    const std::size_t want = need - Buffered();
    if (!resampler) {
      float* dst = fifo.PrepareWrite(want * in_chans);
      const long got = ReadFloat(*channel, dst, want);
      if (got < 0) {
        source_ended = true;
        break;
      }
      if (got == 0) break;
      fifo.Commit(static_cast<std::size_t>(got) * in_chans);
      continue;
    }
    const std::size_t pull = std::min<std::size_t>(static_cast<std::size_t>(std::ceil(want / ratio)) + 1, 1 << 16);
    if (input.size() < pull * in_chans) input.resize(pull * in_chans);
    const long got = ReadFloat(*channel, input.data(), pull);
    if (got < 0) {
      source_ended = true;
      Drain();
      break;
    }
    if (got == 0) break;
    Resample(input.data(), static_cast<std::size_t>(got));
  }
  if (!source_ended && channel->Exhausted()) {
    // The source has nothing more and never will: end it now (its end syncs
    // fire) rather than one read later, so an auto-free source goes with the
    // read that drained it.
    if (input.size() < in_chans) input.resize(in_chans);
    if (ReadFloat(*channel, input.data(), 1) < 0) {
      source_ended = true;
      if (resampler) Drain();
    }
  }
  fifo_frames.store(Buffered(), std::memory_order_relaxed);
}

namespace {

// The envelope's value at `frame`; `segment` remembers where the last lookup
// ended so that a block walks the nodes once.
float EnvelopeAt(const std::vector<BASS_MIXER_NODE>& nodes, QWORD frame, std::size_t& segment) {
  if (frame <= nodes.front().pos) return nodes.front().value;
  while (segment + 1 < nodes.size() && nodes[segment + 1].pos <= frame) ++segment;
  if (segment + 1 >= nodes.size()) return nodes.back().value;
  const auto& a = nodes[segment];
  const auto& b = nodes[segment + 1];
  const double t = static_cast<double>(frame - a.pos) / static_cast<double>(b.pos - a.pos);
  return static_cast<float>(a.value + (b.value - a.value) * t);
}

}  // namespace

void MixerSource::MixInto(float* out, std::size_t frames, float volume, float pan) {
  const std::size_t offset = static_cast<std::size_t>(std::min<QWORD>(delay_left, frames));
  delay_left -= offset;
  std::size_t count = std::min(Buffered(), frames - offset);
  if (length_left != kUnlimited) count = static_cast<std::size_t>(std::min<QWORD>(count, length_left));
  if (count == 0) return;

  std::shared_ptr<const std::vector<BASS_MIXER_NODE>> env;
  {
    std::lock_guard lock(envelope_mutex);
    env = envelope;
  }
  float channel_gain[2] = {1, 1};
  if (out_chans == 2 && pan != 0) {
    channel_gain[0] = pan > 0 ? 1 - pan : 1;
    channel_gain[1] = pan < 0 ? 1 + pan : 1;
  }
  const float* in = fifo.Data();
  float* dst = out + offset * out_chans;
  if (identity && (!env || env->empty())) {
    // The common case (same channel count, no envelope): a straight scaled add.
    if (out_chans == 2) {
      const float gl = volume * channel_gain[0];
      const float gr = volume * channel_gain[1];
      for (std::size_t f = 0; f < count; ++f) {
        dst[2 * f] += in[2 * f] * gl;
        dst[2 * f + 1] += in[2 * f + 1] * gr;
      }
    } else {
      const std::size_t n = count * out_chans;
      for (std::size_t i = 0; i < n; ++i) dst[i] += in[i] * volume;
    }
  } else {
    MixFrames(in, dst, count, volume, channel_gain, env.get());
  }
  fifo.Consume(count * in_chans);
  contributed += count;
  if (length_left != kUnlimited) length_left -= count;
  fifo_frames.store(Buffered(), std::memory_order_relaxed);
}

void MixerSource::MixFrames(const float* in, float* dst, std::size_t count, float volume, const float* channel_gain,
                            const std::vector<BASS_MIXER_NODE>* env) {
  std::size_t segment = 0;
  for (std::size_t f = 0; f < count; ++f) {
    float gain = volume;
    if (env && !env->empty()) gain *= EnvelopeAt(*env, contributed + f, segment);
    const float* frame_in = in + f * in_chans;
    float* frame_out = dst + f * out_chans;
    if (identity) {
      for (DWORD c = 0; c < out_chans; ++c) frame_out[c] += frame_in[c] * gain * channel_gain[c < 2 ? c : 0];
    } else {
      for (DWORD c = 0; c < out_chans; ++c) {
        float sum = 0;
        const float* row = matrix.data() + static_cast<std::size_t>(c) * in_chans;
        for (DWORD i = 0; i < in_chans; ++i) sum += row[i] * frame_in[i];
        frame_out[c] += sum * gain * channel_gain[c < 2 ? c : 0];
      }
    }
  }
}

Mixer::Mixer(DWORD freq_, DWORD chans_, DWORD flags_, DWORD device_)
    : Channel(ChannelKind::kMixer, freq_, chans_, flags_, device_) {}

std::shared_ptr<MixerSource> Mixer::Find(DWORD source) {
  auto list = sources_.Get();
  if (!list) return nullptr;
  for (const auto& s : *list)
    if (s->channel->handle == source) return s;
  return nullptr;
}

bool Mixer::RemoveSource(DWORD source) {
  auto removed = sources_.TakeIf([source](const MixerSource& s) { return s.channel->handle == source; });
  if (!removed) return false;
  removed->gate.Close();
  DWORD me = handle;
  removed->channel->mixer.compare_exchange_strong(me, 0);
  return true;
}

long Mixer::Produce(float* out, std::size_t frames) {
  const auto list = sources_.Get();
  const DWORD my_flags = flags.load();
  bool limited = false;
  std::size_t cap = frames;
  std::size_t reach = 0;
  bool any_alive = false;
  if (list) {
    // Limit sources first: they fix how much this read may produce.
    for (const auto& s : *list) {
      const DWORD f = s->flags.load();
      if (!(f & BASS_MIXER_CHAN_LIMIT) || (f & BASS_MIXER_CHAN_PAUSE)) continue;
      if (!s->gate.Enter()) continue;
      s->take_part = true;
      const std::size_t delay = static_cast<std::size_t>(std::min<QWORD>(s->delay_left, frames));
      if (delay < frames) s->TopUp(frames - delay);
      if (!s->Finished()) {
        limited = true;
        any_alive = true;
        cap = std::min(cap, delay + s->Usable());
      }
      s->gate.Leave();
    }
    for (const auto& s : *list) {
      const DWORD f = s->flags.load();
      if ((f & BASS_MIXER_CHAN_LIMIT) || (f & BASS_MIXER_CHAN_PAUSE)) continue;
      if (!s->gate.Enter()) continue;
      s->take_part = true;
      const std::size_t delay = static_cast<std::size_t>(std::min<QWORD>(s->delay_left, cap));
      if (delay < cap) s->TopUp(cap - delay);
      if (!s->Finished()) {
        any_alive = true;
        const std::size_t have = s->Usable();
        if (have > 0 || s->delay_left > 0) reach = std::max(reach, delay + have);
      }
      s->gate.Leave();
    }
  }

  std::size_t n;
  if (limited)
    n = cap;
  else if (my_flags & BASS_MIXER_NONSTOP)
    n = frames;
  else
    n = std::min(reach, frames);

  if (n > 0) std::fill(out, out + n * chans, 0.0f);
  if (list) {
    for (const auto& s : *list) {
      if (!s->gate.Enter()) continue;
      if (s->take_part && n > 0)
        s->MixInto(out, n, s->channel->Attribute(BASS_ATTRIB_VOL), s->channel->Attribute(BASS_ATTRIB_PAN));
      s->take_part = false;
      s->gate.Leave();
    }
  }
  if (list) RetireFinished(*list);
  if (n == 0 && !any_alive && (my_flags & BASS_MIXER_END)) return -1;
  return static_cast<long>(n);
}

// Sources that ended (or used up their length) leave the mixer when they were
// added to be freed with it; the others stay, silent, until removed.
void Mixer::RetireFinished(const std::vector<std::shared_ptr<MixerSource>>& list) {
  for (const auto& s : list) {
    if (!(s->flags.load() & BASS_STREAM_AUTOFREE)) continue;
    bool finished = false;
    if (s->gate.Enter()) {
      finished = s->Finished();
      s->gate.Leave();
    }
    if (!finished) continue;
    const DWORD source = s->channel->handle;
    if (!RemoveSource(source)) continue;
    if (auto taken = UnregisterChannel(source)) FreeChannel(taken);
  }
}

// Sources leave a freed mixer before the free returns, also while a read of
// the mixer is still running on another thread: closing a source's gate
// waits for that read's pull of it, and a source added with 0x40000 is freed
// with its mixer, its DSPs stopped, before the caller frees their data.
void Mixer::OnFreeing() {
  SnapshotList<MixerSource>::List list;
  sources_.Modify([&](auto& l) { list.swap(l); });  // taken in one step: no add slips past
  for (const auto& s : list) {
    s->gate.Close();
    DWORD me = handle;
    s->channel->mixer.compare_exchange_strong(me, 0);
    if (s->flags.load() & BASS_STREAM_AUTOFREE)
      if (auto taken = UnregisterChannel(s->channel->handle)) FreeChannel(taken);
  }
}

int Mixer::AddSource(const std::shared_ptr<Channel>& source, DWORD flags_, QWORD start, QWORD length) {
  if (source.get() == this) return BASS_ERROR_ILLPARAM;
  if (!(source->flags.load() & BASS_STREAM_DECODE)) return BASS_ERROR_DECODE;

  auto entry = std::make_shared<MixerSource>();
  entry->channel = source;
  entry->flags.store(flags_ & kSourceFlagMask);
  const std::size_t mixer_frame = FrameBytes();
  entry->delay_left = start / mixer_frame;
  entry->length_left = length == 0 ? kUnlimited : length / mixer_frame;
  entry->in_chans = source->chans;
  entry->out_chans = chans;
  entry->matrix = ChannelMatrix(source->chans, chans);
  entry->identity = source->chans == chans;
  if (source->freq != freq) {
    entry->ratio = static_cast<double>(freq) / source->freq;
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    entry->resampler.reset(soxr_create(source->freq, freq, source->chans, &error, &io, &quality, &runtime));
    if (error || !entry->resampler) return BASS_ERROR_FORMAT;
  }

  DWORD none = 0;
  if (!source->mixer.compare_exchange_strong(none, handle)) return BASS_ERROR_ALREADY;
  sources_.Modify([&](auto& list) { list.push_back(entry); });
  if (source->freed.load() || freed.load()) {
    // Lost a race with a free of either side: undo.
    RemoveSource(source->handle);
    DWORD me = handle;
    source->mixer.compare_exchange_strong(me, 0);
    return BASS_ERROR_HANDLE;
  }
  return BASS_OK;
}

namespace {

// A compare-and-swap loop: sets the bits of `mask` in `value` to those of `bits`.
DWORD ChangeBits(std::atomic<DWORD>& value, DWORD bits, DWORD mask) {
  DWORD old = value.load();
  while (!value.compare_exchange_weak(old, (old & ~mask) | (bits & mask))) {
  }
  return (old & ~mask) | (bits & mask);
}

}  // namespace

std::optional<DWORD> Mixer::SetSourceFlags(DWORD source, DWORD flags_, DWORD mask) {
  auto entry = Find(source);
  if (!entry) return std::nullopt;
  return ChangeBits(entry->flags, flags_, mask & kSourceFlagMask);
}

std::optional<QWORD> Mixer::SourcePosition(DWORD source) {
  auto entry = Find(source);
  if (!entry) return std::nullopt;
  // What the source delivered, less what still waits in the mixer's buffer.
  const QWORD read = entry->channel->position.load();
  const auto waiting = static_cast<QWORD>(std::llround(entry->fifo_frames.load() / entry->ratio));
  return (read > waiting ? read - waiting : 0) * entry->channel->FrameBytes();
}

bool Mixer::SetSourceEnvelope(DWORD source, const BASS_MIXER_NODE* nodes, DWORD count) {
  auto entry = Find(source);
  if (!entry) return false;
  std::shared_ptr<std::vector<BASS_MIXER_NODE>> env;
  if (nodes && count > 0) {
    env = std::make_shared<std::vector<BASS_MIXER_NODE>>(nodes, nodes + count);
    const std::size_t fb = FrameBytes();
    for (auto& n : *env) n.pos /= fb;  // mixer bytes to mixer frames
    std::stable_sort(env->begin(), env->end(), [](const auto& a, const auto& b) { return a.pos < b.pos; });
  }
  std::lock_guard lock(entry->envelope_mutex);
  entry->envelope = std::move(env);
  return true;
}

Mixer* AsMixer(const std::shared_ptr<Channel>& ch) {
  return ch && ch->kind == ChannelKind::kMixer ? static_cast<Mixer*>(ch.get()) : nullptr;
}

Mixer* MixerOf(Channel& source, std::shared_ptr<Channel>& holder) {
  const DWORD m = source.mixer.load();
  if (m == 0) return nullptr;
  holder = FindChannel(m);
  return AsMixer(holder);
}

void DetachFromMixer(Channel& source) {
  std::shared_ptr<Channel> holder;
  if (Mixer* mixer = MixerOf(source, holder)) mixer->RemoveSource(source.handle);
  source.mixer.store(0);
}

void ForwardFlagsToMixer(Channel& source, DWORD flags, DWORD mask) {
  mask &= BASS_STREAM_AUTOFREE;
  if (mask == 0) return;
  std::shared_ptr<Channel> holder;
  if (Mixer* mixer = MixerOf(source, holder)) mixer->SetSourceFlags(source.handle, flags, mask);
}

void RestartMixer(Channel&) {
  // Positions of a mixer count its output; the caller resets the counter.
  // Sources keep what they have buffered: live audio is never thrown away.
}

}  // namespace platform::audio
