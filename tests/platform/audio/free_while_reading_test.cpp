// Freeing mixer sources from one thread while other threads read the mixer
// and the sources. Built with sanitizers, this shows races and uses after
// free: each source's DSP data is deleted right after the free returns.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/internal/channel_access.h"
#include "tests/platform/audio/audio_test_util.h"

namespace {

using brenvoy::test::AudioTest;
constexpr DWORD kFloatDecode = BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE;

struct DspData {
  std::atomic<int> calls{0};
  float gain = 0.5f;
};

void GainDsp(HDSP, DWORD, void* buffer, DWORD length, void* user) {
  auto* d = static_cast<DspData*>(user);
  d->calls.fetch_add(1, std::memory_order_relaxed);
  auto* s = static_cast<float*>(buffer);
  for (DWORD i = 0; i < length / 4; ++i) s[i] *= d->gain;
}

TEST_F(AudioTest, FreeingSourcesWhileTheMixerIsRead10000Times) {
  constexpr int kRounds = 10000;
  const HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 2, kFloatDecode | BASS_MIXER_NONSTOP);
  std::atomic<bool> stop{false};
  std::atomic<HSTREAM> current{0};
  std::atomic<long> mixer_errors{0};
  std::atomic<long> mixer_reads{0};

  std::thread mixer_reader([&] {
    std::vector<float> buf(882);
    while (!stop.load()) {
      if (BASS_ChannelGetData(mixer, buf.data(), static_cast<DWORD>(buf.size() * 4)) == 0xFFFFFFFF) ++mixer_errors;
      ++mixer_reads;
    }
  });
  // Reads the newest source directly too, as the output feed reads its push
  // stream while the stream sits in a mixer.
  std::thread direct_reader([&] {
    std::vector<float> buf(64);
    while (!stop.load()) BASS_ChannelGetData(current.load(), buf.data(), static_cast<DWORD>(buf.size() * 4));
  });

  const auto block = brenvoy::test::Sine(1000, 44100, 441, 2, 0.5);
  for (int i = 0; i < kRounds; ++i) {
    const DWORD rate = (i % 5 == 0) ? 48000 : 44100;  // every fifth goes through the resampler
    const HSTREAM src = BASS_StreamCreate(rate, 2, kFloatDecode, STREAMPROC_PUSH, nullptr);
    ASSERT_NE(src, 0u);
    auto data = std::make_unique<DspData>();
    ASSERT_NE(BASS_ChannelSetDSP(src, GainDsp, data.get(), 0), 0u);
    BASS_StreamPutData(src, block.data(), static_cast<DWORD>(block.size() * 4));
    static constexpr DWORD kFlags[] = {BASS_MIXER_CHAN_LIMIT, BASS_STREAM_AUTOFREE, 0,
                                       BASS_MIXER_CHAN_LIMIT | BASS_STREAM_AUTOFREE};
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, src, kFlags[i % 4]));
    current.store(src);
    if (i % 3 == 0) std::this_thread::yield();
    if (i % 7 == 0) BASS_Mixer_ChannelRemove(src);
    if (i % 2 == 0) BASS_StreamPutData(src, block.data(), static_cast<DWORD>(block.size() * 4) | BASS_STREAMPROC_END);
    BASS_StreamFree(src);  // may already be gone (auto-free after its end)
    data.reset();  // the callback must be finished with it
  }
  stop = true;
  mixer_reader.join();
  direct_reader.join();
  EXPECT_EQ(mixer_errors.load(), 0);
  EXPECT_GT(mixer_reads.load(), 0);
  EXPECT_EQ(BASS_Mixer_ChannelGetMixer(current.load()), 0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE) << "the last source is freed, not just out of the mixer";
  // The mixer is whole afterwards: a new source plays through it.
  const HSTREAM last = BASS_StreamCreate(44100, 2, kFloatDecode, STREAMPROC_PUSH, nullptr);
  ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, last, BASS_MIXER_CHAN_LIMIT));
  BASS_StreamPutData(last, block.data(), static_cast<DWORD>(block.size() * 4));
  std::vector<float> out(882);
  EXPECT_EQ(BASS_ChannelGetData(mixer, out.data(), 882 * 4), 882u * 4);
}

// Freeing the mixer itself while it is read, with sources that go with it.
TEST_F(AudioTest, FreeingTheMixerWhileItIsReadLeavesNothingBehind) {
  for (int round = 0; round < 300; ++round) {
    const HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 2, kFloatDecode | BASS_MIXER_NONSTOP);
    const HSTREAM src = BASS_StreamCreate(48000, 2, kFloatDecode, STREAMPROC_PUSH, nullptr);
    auto data = std::make_unique<DspData>();
    BASS_ChannelSetDSP(mixer, GainDsp, data.get(), 0);
    BASS_Mixer_StreamAddChannel(mixer, src, BASS_STREAM_AUTOFREE);
    std::atomic<bool> started{false};
    std::thread reader([&] {
      std::vector<float> buf(882);
      while (BASS_ChannelGetData(mixer, buf.data(), static_cast<DWORD>(buf.size() * 4)) != 0xFFFFFFFF)
        started = true;
    });
    while (!started) std::this_thread::yield();
    ASSERT_TRUE(BASS_StreamFree(mixer));
    data.reset();
    reader.join();
    BASS_CHANNELINFO info;
    EXPECT_FALSE(BASS_ChannelGetInfo(src, &info));
  }
}

}  // namespace

namespace {

// A read held up in a read tap (an encoder whose program stopped reading its
// pipe) must not hold up a free: the free returns, and the rest of the
// teardown (free hooks, free syncs) runs when that read ends.
TEST_F(AudioTest, FreeDoesNotWaitForAReadHeldUpInATap) {
  namespace ia = platform::audio::internal;
  const HSTREAM h = BASS_StreamCreate(44100, 2, kFloatDecode, STREAMPROC_PUSH, nullptr);
  std::atomic<bool> in_tap{false};
  std::atomic<bool> release{false};
  std::atomic<bool> hook_ran{false};
  std::atomic<bool> hook_ran_while_tap_blocked{false};
  ASSERT_NE(ia::AddReadTap(h,
                           [&](const float*, std::size_t) {
                             in_tap = true;
                             while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                           }),
            0u);
  ASSERT_NE(ia::AddFreeHook(h,
                            [&] {
                              hook_ran_while_tap_blocked = !release.load();
                              hook_ran = true;
                            }),
            0u);
  int free_syncs = 0;
  BASS_ChannelSetSync(h, BASS_SYNC_FREE, 0, [](HSYNC, DWORD, DWORD, void* u) { ++*static_cast<int*>(u); }, &free_syncs);
  const auto block = brenvoy::test::Sine(1000, 44100, 441, 2, 0.5);
  BASS_StreamPutData(h, block.data(), static_cast<DWORD>(block.size() * 4));
  std::thread reader([&] {
    std::vector<float> buf(882);
    BASS_ChannelGetData(h, buf.data(), static_cast<DWORD>(buf.size() * 4));
  });
  while (!in_tap) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(BASS_StreamFree(h));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_FALSE(hook_ran.load());
  float buf[8];
  EXPECT_EQ(BASS_ChannelGetData(h, buf, sizeof buf), 0xFFFFFFFFu);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
  release = true;
  reader.join();
  EXPECT_TRUE(hook_ran.load());
  EXPECT_FALSE(hook_ran_while_tap_blocked.load());
  EXPECT_EQ(free_syncs, 1);
}

}  // namespace

namespace {

// A free that does not wait for a read in progress (held up in a read tap)
// is still done with the channel's syncs when it returns: their owners free
// the sync data right after. Position and end syncs never run again; free
// syncs have run, once, on the freeing thread.
TEST_F(AudioTest, SyncsDoNotRunAfterAFreeReturnsWhileAReadIsHeldUp) {
  namespace ia = platform::audio::internal;
  struct Case {
    const char* what;
    DWORD type;
    bool end_mark;
    int calls_before_free_returns;
  };
  const std::vector<Case> cases = {
      {"position", BASS_SYNC_POS, false, 0},
      {"mix-time position", BASS_SYNC_POS | BASS_SYNC_MIXTIME, false, 0},
      {"end", BASS_SYNC_END, true, 0},
      {"free", BASS_SYNC_FREE, false, 1},
      {"one-time free", BASS_SYNC_FREE | BASS_SYNC_ONETIME, false, 1},
  };
  for (const auto& c : cases) {
    const HSTREAM h = BASS_StreamCreate(44100, 2, kFloatDecode, STREAMPROC_PUSH, nullptr);
    std::atomic<bool> in_tap{false};
    std::atomic<bool> release{false};
    std::atomic<bool> freed{false};
    std::atomic<int> late_calls{0};
    std::atomic<int> calls{0};
    ASSERT_NE(ia::AddReadTap(h,
                             [&](const float*, std::size_t) {
                               in_tap = true;
                               while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                             }),
              0u);
    struct Late {
      std::atomic<bool>* freed;
      std::atomic<int>* late;
      std::atomic<int>* calls;
    } late{&freed, &late_calls, &calls};
    ASSERT_NE(BASS_ChannelSetSync(
                  h, c.type, 0,
                  [](HSYNC, DWORD, DWORD, void* u) {
                    auto* l = static_cast<Late*>(u);
                    if (l->freed->load()) l->late->fetch_add(1);
                    l->calls->fetch_add(1);
                  },
                  &late),
              0u);
    const auto block = brenvoy::test::Sine(1000, 44100, 441, 2, 0.5);
    BASS_StreamPutData(h, block.data(), static_cast<DWORD>(block.size() * 4) | (c.end_mark ? BASS_STREAMPROC_END : 0));
    std::thread reader([&] {
      std::vector<float> buf(882 * 2);
      // The read that delivers the block stops in the tap; with an end mark
      // the next read reports the end.
      BASS_ChannelGetData(h, buf.data(), static_cast<DWORD>(buf.size() * 4));
      BASS_ChannelGetData(h, buf.data(), static_cast<DWORD>(buf.size() * 4));
    });
    while (!in_tap) std::this_thread::yield();
    ASSERT_TRUE(BASS_StreamFree(h)) << c.what;
    EXPECT_EQ(calls.load(), c.calls_before_free_returns) << c.what;
    freed = true;
    release = true;
    reader.join();
    EXPECT_EQ(late_calls.load(), 0) << c.what << " sync ran after the free returned";
  }
}

}  // namespace

namespace {

// Freeing a mixer frees the sources added to go with it. While another
// thread is inside the mixer's read, pulling such a source through its DSP,
// the free still returns with that source gone: its DSP is not running and
// never runs again, and its handle is stale. A source kept by the caller
// leaves the mixer at once.
TEST_F(AudioTest, FreeingAMixerWhileItIsReadTakesItsSourcesWithItAtOnce) {
  struct DspState {
    std::atomic<int> inside{0};
    std::atomic<int> calls{0};
    std::atomic<bool> freed{false};
    std::atomic<int> calls_after_free{0};
  };
  auto slow = [](HDSP, DWORD, void*, DWORD, void* user) {
    auto* s = static_cast<DspState*>(user);
    s->inside.fetch_add(1);
    if (s->freed.load()) s->calls_after_free.fetch_add(1);
    s->calls.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    s->inside.fetch_sub(1);
  };
  for (int round = 0; round < 20; ++round) {
    const HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 2, kFloatDecode | BASS_MIXER_NONSTOP);
    const HSTREAM going = BASS_StreamCreate(44100, 2, kFloatDecode, STREAMPROC_PUSH, nullptr);
    const HSTREAM kept = BASS_StreamCreate(44100, 2, kFloatDecode, STREAMPROC_PUSH, nullptr);
    auto state = std::make_unique<DspState>();
    ASSERT_NE(BASS_ChannelSetDSP(going, slow, state.get(), 0), 0u);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, going, BASS_STREAM_AUTOFREE));
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, kept, 0));
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
      const auto block = brenvoy::test::Sine(1000, 44100, 64, 2, 0.5);
      while (!stop) {
        BASS_StreamPutData(going, block.data(), static_cast<DWORD>(block.size() * 4));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    std::thread reader([&] {
      std::vector<float> buf(128);
      while (BASS_ChannelGetData(mixer, buf.data(), static_cast<DWORD>(buf.size() * 4)) != 0xFFFFFFFF) {
      }
    });
    while (state->inside.load() == 0) std::this_thread::yield();
    ASSERT_TRUE(BASS_StreamFree(mixer));
    EXPECT_EQ(state->inside.load(), 0) << "round " << round;
    state->freed = true;
    BASS_CHANNELINFO info;
    EXPECT_FALSE(BASS_ChannelGetInfo(going, &info)) << "round " << round;
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_TRUE(BASS_ChannelGetInfo(kept, &info));
    EXPECT_EQ(BASS_Mixer_ChannelGetMixer(kept), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
    feeder.join();
    reader.join();
    EXPECT_EQ(state->calls_after_free.load(), 0) << "round " << round;
    BASS_StreamFree(kept);
  }
}

}  // namespace

namespace {

// The output engine's pattern under stress. A capture thread feeds the main
// mixer; its broadcast DSP takes the program's output lock and puts every
// block into each output's push stream. Each output's feed thread reads its
// output mixer, whose read tap stands for an encoder writing into a pipe and
// blocks while the "encoder" does not read. The main thread, holding the
// output lock, frees an output's push stream and mixer while all of this
// runs, only then unblocks the "encoder" (as a stop closes the pipe), and
// starts a new output. Nothing may wait on anything that waits on it.
TEST_F(AudioTest, OutputsFreedUnderTheOutputLockWhileTheBroadcastDspFeedsThem) {
  namespace ia = platform::audio::internal;
  constexpr int kOutputs = 4;
  constexpr int kCycles = 150;
  struct Output {
    std::atomic<HSTREAM> push{0};
    HSTREAM mixer = 0;
    std::atomic<bool> pipe_closed{false};
    std::atomic<bool> stalled{false};  // the encoder stopped reading
    std::atomic<bool> blocked{false};  // a feed read waits in the tap
    std::thread feed;
  };
  struct Shared {
    std::recursive_mutex output_lock;
    Output outputs[kOutputs];
    std::atomic<long> dsp_calls{0};
  } shared;

  const HSTREAM main_mixer = BASS_Mixer_StreamCreate(44100, 2, kFloatDecode | BASS_MIXER_NONSTOP);
  const HSTREAM input = BASS_StreamCreate(44100, 2, kFloatDecode, STREAMPROC_PUSH, nullptr);
  ASSERT_TRUE(BASS_Mixer_StreamAddChannel(main_mixer, input, BASS_MIXER_CHAN_LIMIT));
  ASSERT_NE(BASS_ChannelSetDSP(
                main_mixer,
                [](HDSP, DWORD, void* buffer, DWORD length, void* user) {
                  auto* s = static_cast<Shared*>(user);
                  std::lock_guard lock(s->output_lock);
                  for (auto& o : s->outputs)
                    if (const HSTREAM p = o.push.load()) BASS_StreamPutData(p, buffer, length);
                  s->dsp_calls.fetch_add(1);
                },
                &shared, 0),
            0u);

  auto start_output = [&](Output& o, bool stall) {
    o.pipe_closed = false;
    o.stalled = stall;
    o.blocked = false;
    const HSTREAM push = BASS_StreamCreate(44100, 2, kFloatDecode, STREAMPROC_PUSH, nullptr);
    o.mixer = BASS_Mixer_StreamCreate(48000, 2, BASS_STREAM_DECODE);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(o.mixer, push, 0));
    ASSERT_NE(ia::AddReadTap(o.mixer,
                             [&o](const float*, std::size_t) {
                               while (o.stalled && !o.pipe_closed) {
                                 o.blocked = true;
                                 std::this_thread::sleep_for(std::chrono::microseconds(100));
                               }
                             }),
              0u);
    o.push = push;
    o.feed = std::thread([mixer = o.mixer] {
      std::vector<std::int16_t> buf(51200 / 2);
      for (;;) {
        const DWORD got = BASS_ChannelGetData(mixer, buf.data(), 51200);
        if (got == 0xFFFFFFFF) return;  // freed: the feed thread ends
        if (got == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  };
  for (auto& o : shared.outputs) start_output(o, false);

  std::atomic<bool> stop{false};
  std::thread capture([&] {
    const auto block = brenvoy::test::Sine(1000, 44100, 441, 2, 0.5);
    std::vector<float> sink(441 * 2 * 2);
    while (!stop) {
      const DWORD queued = BASS_StreamPutData(input, block.data(), static_cast<DWORD>(block.size() * 4));
      const QWORD want = BASS_ChannelSeconds2Bytes(main_mixer, BASS_ChannelBytes2Seconds(input, queued) * 1.05);
      BASS_ChannelGetData(main_mixer, sink.data(), static_cast<DWORD>(want));
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    Output& o = shared.outputs[cycle % kOutputs];
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (cycle % 3 == 0) {
      o.stalled = true;  // the encoder stops reading: the feed thread hangs in its write
      while (!o.blocked) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::yield();
      }
    }
    {
      std::lock_guard lock(shared.output_lock);
      const HSTREAM push = o.push.exchange(0);
      ASSERT_TRUE(BASS_StreamFree(push));
      ASSERT_TRUE(BASS_StreamFree(o.mixer));
      o.pipe_closed = true;  // the stop closes the encoder's pipe
    }
    o.feed.join();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::lock_guard lock(shared.output_lock);
    start_output(o, false);
  }
  stop = true;
  capture.join();
  {
    std::lock_guard lock(shared.output_lock);
    for (auto& o : shared.outputs) {
      BASS_StreamFree(o.push.exchange(0));
      BASS_StreamFree(o.mixer);
      o.pipe_closed = true;
    }
  }
  for (auto& o : shared.outputs) o.feed.join();
  EXPECT_GT(shared.dsp_calls.load(), kCycles);
}

}  // namespace

namespace {

// Splits of one source read on their own threads while splits come and go:
// every reader gets the source's data whole and in order.
TEST_F(AudioTest, SplitsReadOnSeveralThreadsEachGetEverySampleInOrder) {
  constexpr int kReaders = 3;
  constexpr float kTotal = 400000;
  const HSTREAM source = BASS_StreamCreate(44100, 1, kFloatDecode, STREAMPROC_PUSH, nullptr);
  HSTREAM splits[kReaders];
  for (auto& s : splits) {
    s = BASS_Split_StreamCreate(source, kFloatDecode, nullptr);
    ASSERT_NE(s, 0u);
  }
  std::atomic<bool> fed{false};
  std::thread feeder([&] {
    std::vector<float> block(500);
    float next = 0;
    while (next < kTotal) {
      for (float& v : block) v = next++;
      BASS_StreamPutData(source, block.data(), static_cast<DWORD>(block.size() * 4));
      std::this_thread::yield();
    }
    BASS_StreamPutData(source, nullptr, BASS_STREAMPROC_END);
    fed = true;
  });
  std::atomic<long> out_of_order{0};
  std::vector<std::thread> readers;
  std::vector<float> counts(kReaders, 0);
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::vector<float> buf(100 + 37 * r);
      float expect = 0;
      for (;;) {
        const DWORD got = BASS_ChannelGetData(splits[r], buf.data(), static_cast<DWORD>(buf.size() * 4));
        if (got == 0xFFFFFFFF) break;
        for (DWORD i = 0; i < got / 4; ++i)
          if (buf[i] != expect++) ++out_of_order;
        if (got == 0) std::this_thread::yield();
      }
      counts[r] = expect;
    });
  }
  // Splits that come and go meanwhile, some read a little.
  while (!fed) {
    const HSTREAM passing = BASS_Split_StreamCreate(source, kFloatDecode, nullptr);
    float buf[64];
    BASS_ChannelGetData(passing, buf, sizeof buf);
    ASSERT_TRUE(BASS_StreamFree(passing));
  }
  feeder.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(out_of_order.load(), 0);
  for (int r = 0; r < kReaders; ++r) EXPECT_EQ(counts[r], kTotal) << r;
}

}  // namespace
