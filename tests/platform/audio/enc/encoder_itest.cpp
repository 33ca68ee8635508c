// Encoder programs from start to end: the PCM they get, how their end, a
// lost server and a free are reported, stops that never wait for a program or
// a callback, and nothing left behind after many cycles.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/audio/cast/net.h"
#include "platform/audio/enc/encoder.h"
#include "tests/platform/audio/enc/enc_test_util.h"
#include "tests/support/tcp_stub.h"

namespace brenvoy::test {
namespace {

using namespace std::chrono_literals;

// Collects notifications; optionally stops the encoder from inside.
struct Notes {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<DWORD> statuses;
  bool stop_inside = false;
  std::mutex* program_lock = nullptr;  // taken by the callback, like the program's output lock

  bool WaitFor(DWORD status, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
      for (DWORD s : statuses) {
        if (s == status) return true;
      }
      return false;
    });
  }
};

void NotifyProc(HENCODE handle, DWORD status, void* user) {
  auto* notes = static_cast<Notes*>(user);
  std::unique_lock<std::mutex> program;
  if (notes->program_lock != nullptr) program = std::unique_lock(*notes->program_lock);
  if (notes->stop_inside && status != BASS_ENCODE_NOTIFY_FREE) {
    EXPECT_TRUE(BASS_Encode_SetNotify(handle, nullptr, nullptr));
    EXPECT_TRUE(BASS_Encode_Stop(handle));
  }
  std::lock_guard lock(notes->mutex);
  notes->statuses.push_back(status);
  notes->changed.notify_all();
}

TEST(EncoderTest, ProgramGetsClippedLittleEndianPcmOnlyWhileUnpaused) {
  BASS_Init(0, 44100, 0, nullptr, nullptr);
  const HSTREAM stream = BASS_StreamCreate(8000, 1, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, STREAMPROC_PUSH, nullptr);
  const HENCODE h = BASS_Encode_Start(stream, "cat", BASS_ENCODE_PAUSE, nullptr, nullptr);
  ASSERT_NE(h, 0u) << BASS_ErrorGetCode();
  const DWORD port = BASS_Encode_ServerInit(h, "", 4096, 4096, 0, nullptr, nullptr);
  ASSERT_NE(port, 0u);
  const auto pass = [&](std::vector<float> block) {
    std::vector<float> out(block.size());
    BASS_StreamPutData(stream, block.data(), static_cast<DWORD>(block.size() * sizeof(float)));
    BASS_ChannelGetData(stream, out.data(), static_cast<DWORD>(out.size() * sizeof(float)));
  };
  pass({0.1f, 0.1f});  // paused: never reaches the program
  ASSERT_TRUE(BASS_Encode_SetPaused(h, FALSE));
  EXPECT_EQ(BASS_Encode_IsActive(h), BASS_ACTIVE_PLAYING);
  pass({0.5f, -0.5f, 1.5f, -1.5f, 3.0f / 32768, 0.0f, -1.0f, 32767.0f / 32768});
  ASSERT_TRUE(WaitUntil([&] { return BASS_Encode_GetCount(h, BASS_ENCODE_COUNT_OUT) >= 16; }, 5s));
  std::string body;
  const std::string answer = Capture({"curl", "-s", "--max-time", "1", "http://127.0.0.1:" + std::to_string(port)}, 5s);
  const unsigned char expected[] = {0x00, 0x40, 0x00, 0xC0, 0xFF, 0x7F, 0x00, 0x80,
                                    0x03, 0x00, 0x00, 0x00, 0x00, 0x80, 0xFF, 0x7F};
  EXPECT_EQ(answer, std::string(reinterpret_cast<const char*>(expected), sizeof expected));
  EXPECT_EQ(BASS_Encode_GetCount(h, BASS_ENCODE_COUNT_OUT), sizeof expected);
  BASS_Encode_Stop(h);
  BASS_StreamFree(stream);
}

TEST(EncoderTest, KilledProgramReportsItsEndAndCanBeStoppedFromTheCallback) {
  TonePump pump(44100, 2);
  Notes notes;
  notes.stop_inside = true;
  const HENCODE h = BASS_Encode_Start(pump.Stream(), "lame -r -s 44.1 - -", 0, nullptr, nullptr);
  ASSERT_NE(h, 0u);
  ASSERT_TRUE(BASS_Encode_SetNotify(h, NotifyProc, &notes));
  pump.Start();
  std::this_thread::sleep_for(200ms);
  const DWORD pid = BASS_Encode_GetProcessId(h);
  ASSERT_NE(pid, 0u);
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
  EXPECT_TRUE(notes.WaitFor(BASS_ENCODE_NOTIFY_ENCODER, 5s));
  // Stopped from inside its notification: the handle is stale now.
  EXPECT_TRUE(WaitUntil([&] { return BASS_Encode_IsActive(h) == BASS_ACTIVE_STOPPED; }, 2s));
  EXPECT_FALSE(BASS_Encode_SetPaused(h, TRUE));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
  pump.Stop();
  EXPECT_TRUE(platform::audio::enc::WaitForEncoderThreads(5s));
  EXPECT_TRUE(WaitUntil([] { return ChildProcesses() == 0; }, 2s));
  std::lock_guard lock(notes.mutex);
  EXPECT_EQ(notes.statuses, std::vector<DWORD>{BASS_ENCODE_NOTIFY_ENCODER});  // no free after SetNotify(NULL)
}

TEST(EncoderTest, AnEndBeforeTheNotificationIsSetIsStillReported) {
  // An encoder program that fails at once (an unsupported codec, say) ends
  // while the connection is still being made; the notification set after it
  // must still hear of it, or the output would stay "connected" forever.
  TonePump pump(44100, 2);
  const HENCODE h = BASS_Encode_Start(pump.Stream(), "false", BASS_ENCODE_PAUSE, nullptr, nullptr);
  ASSERT_NE(h, 0u);
  ASSERT_TRUE(WaitUntil([] { return ChildProcesses() == 0; }, 5s));
  std::this_thread::sleep_for(100ms);
  Notes notes;
  ASSERT_TRUE(BASS_Encode_SetNotify(h, NotifyProc, &notes));
  EXPECT_TRUE(notes.WaitFor(BASS_ENCODE_NOTIFY_ENCODER, 5s));
  BASS_Encode_SetNotify(h, nullptr, nullptr);
  BASS_Encode_Stop(h);
  EXPECT_TRUE(platform::audio::enc::WaitForEncoderThreads(5s));
}

// The end reported late goes to whoever listens when it is delivered: once
// SetNotify(NULL) has returned, the earlier callback and its user data are
// never called (the program frees them right after).
TEST(EncoderTest, AnEndReportedLateIsNotDeliveredAfterTheNotificationIsRemoved) {
  struct Late {
    std::atomic<bool> removed{false};
    std::atomic<int> calls_after_removal{0};
  };
  TonePump pump(44100, 2);
  for (int round = 0; round < 10; ++round) {
    const HENCODE h = BASS_Encode_Start(pump.Stream(), "false", BASS_ENCODE_PAUSE, nullptr, nullptr);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(WaitUntil([] { return ChildProcesses() == 0; }, 5s));
    std::this_thread::sleep_for(50ms);
    Late late;
    ASSERT_TRUE(BASS_Encode_SetNotify(
        h, [](HENCODE, DWORD, void* user) {
          auto* l = static_cast<Late*>(user);
          if (l->removed) ++l->calls_after_removal;
        },
        &late));
    ASSERT_TRUE(BASS_Encode_SetNotify(h, nullptr, nullptr));
    late.removed = true;
    std::this_thread::sleep_for(50ms);
    BASS_Encode_Stop(h);
    EXPECT_TRUE(platform::audio::enc::WaitForEncoderThreads(5s));
    EXPECT_EQ(late.calls_after_removal.load(), 0) << "round " << round;
  }
}

TEST(EncoderTest, ServerThatGoesAwayOrStallsIsReported) {
  platform::audio::cast::SetNetTimeout(1500ms);
  // A server that takes the source, reads a little and closes.
  TcpStub closing([](StubConnection& c) {
    if (!c.ReadUntil("\r\n\r\n", 5s)) return;
    c.Send("HTTP/1.0 200 OK\r\n\r\n");
    c.ReadAtLeast(c.Received().size() + 8000, 10s);
  });
  // A server that takes the source and then never reads.
  TcpStub stalling([](StubConnection& c) {
    if (!c.ReadUntil("\r\n\r\n", 5s)) return;
    c.Send("HTTP/1.0 200 OK\r\n\r\n");
    while (!c.Stopping()) std::this_thread::sleep_for(50ms);
  }, 4096);
  TonePump pump(44100, 2);
  Notes closed_notes, stalled_notes;
  const char* lame = "lame -r -s 44.1 --cbr -b 320 - -";
  const HENCODE a = BASS_Encode_Start(pump.Stream(), lame, BASS_ENCODE_PAUSE, nullptr, nullptr);
  const HENCODE b = BASS_Encode_Start(pump.Stream(), lame, BASS_ENCODE_PAUSE, nullptr, nullptr);
  ASSERT_TRUE(a != 0 && b != 0);
  const std::string to_closing = "127.0.0.1:" + std::to_string(closing.Port()) + "/m";
  const std::string to_stalling = "127.0.0.1:" + std::to_string(stalling.Port()) + "/m";
  ASSERT_TRUE(BASS_Encode_CastInit(a, to_closing.c_str(), "pw", "audio/mpeg", "", "", "", "", "", 320, 0));
  ASSERT_TRUE(BASS_Encode_CastInit(b, to_stalling.c_str(), "pw", "audio/mpeg", "", "", "", "", "", 320, 0));
  BASS_Encode_SetNotify(a, NotifyProc, &closed_notes);
  BASS_Encode_SetNotify(b, NotifyProc, &stalled_notes);
  BASS_Encode_SetPaused(a, FALSE);
  BASS_Encode_SetPaused(b, FALSE);
  pump.Start();
  EXPECT_TRUE(closed_notes.WaitFor(BASS_ENCODE_NOTIFY_CAST, 15s));
  EXPECT_GT(BASS_Encode_GetCount(a, BASS_ENCODE_COUNT_CAST), 0u);
  // A stalled server is first reported slow, then lost.
  EXPECT_TRUE(stalled_notes.WaitFor(BASS_ENCODE_NOTIFY_CAST_TIMEOUT, 60s));
  EXPECT_TRUE(stalled_notes.WaitFor(BASS_ENCODE_NOTIFY_CAST, 60s));
  {
    std::lock_guard lock(closed_notes.mutex);
    EXPECT_EQ(std::count(closed_notes.statuses.begin(), closed_notes.statuses.end(), BASS_ENCODE_NOTIFY_CAST), 1);
  }
  BASS_Encode_Stop(a);
  BASS_Encode_Stop(b);
}

TEST(EncoderTest, StopsNeverWaitForAProgramOrARunningCallback) {
  TonePump pump(44100, 2);
  // A program that never reads its input: the feed blocks once the pipe is full.
  const HENCODE deaf = BASS_Encode_Start(pump.Stream(), "sleep 30", 0, nullptr, nullptr);
  ASSERT_NE(deaf, 0u);
  // A program whose end notification will wait for the "output lock" we hold.
  std::mutex output_lock;
  Notes notes;
  notes.program_lock = &output_lock;
  const HENCODE ended = BASS_Encode_Start(pump.Stream(), "lame -r - -", 0, nullptr, nullptr);
  ASSERT_NE(ended, 0u);
  BASS_Encode_SetNotify(ended, NotifyProc, &notes);
  pump.Start();
  std::this_thread::sleep_for(1500ms);  // the deaf program's pipe is full by now
  {
    std::lock_guard hold(output_lock);
    kill(static_cast<pid_t>(BASS_Encode_GetProcessId(ended)), SIGKILL);
    std::this_thread::sleep_for(300ms);  // its notification now waits for our lock
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(BASS_Encode_SetNotify(ended, nullptr, nullptr));
    EXPECT_TRUE(BASS_Encode_Stop(ended));
    EXPECT_TRUE(BASS_Encode_Stop(deaf));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
  }
  pump.Stop();  // the feed was blocked on the deaf program and is free again
  EXPECT_TRUE(platform::audio::enc::WaitForEncoderThreads(8s));
  EXPECT_TRUE(WaitUntil([] { return ChildProcesses() == 0; }, 2s));
  EXPECT_TRUE(notes.WaitFor(BASS_ENCODE_NOTIFY_ENCODER, 1s));
}

TEST(EncoderTest, CastInitFailsCleanlyWhenTheEncoderIsStoppedMeanwhile) {
  TcpStub mute([](StubConnection& c) { c.Idle(); });
  TonePump pump(44100, 2);
  const HENCODE h = BASS_Encode_Start(pump.Stream(), "lame -r - -", BASS_ENCODE_PAUSE, nullptr, nullptr);
  ASSERT_NE(h, 0u);
  std::thread stopper([h] {
    std::this_thread::sleep_for(300ms);
    BASS_Encode_Stop(h);
  });
  const std::string address = "127.0.0.1:" + std::to_string(mute.Port()) + "/m";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(BASS_Encode_CastInit(h, address.c_str(), "pw", "audio/mpeg", "", "", "", "", "", 128, 0));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  stopper.join();
}

TEST(EncoderTest, FreedWithItsChannel) {
  TonePump pump(44100, 2);
  Notes notes;
  const HENCODE h =
      BASS_Encode_Start(pump.Stream(), "lame -r - -", BASS_ENCODE_AUTOFREE | BASS_ENCODE_PAUSE, nullptr, nullptr);
  ASSERT_NE(h, 0u);
  const HENCODE kept = BASS_Encode_Start(pump.Stream(), "lame -r - -", BASS_ENCODE_PAUSE, nullptr, nullptr);
  ASSERT_NE(kept, 0u);
  BASS_Encode_SetNotify(h, NotifyProc, &notes);
  pump.Start();
  pump.FreeStream();
  EXPECT_TRUE(notes.WaitFor(BASS_ENCODE_NOTIFY_FREE, 5s));
  EXPECT_FALSE(BASS_Encode_Stop(h));  // already gone, harmless
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
  EXPECT_TRUE(BASS_Encode_Stop(kept));  // without 0x40000 it stayed
  EXPECT_TRUE(platform::audio::enc::WaitForEncoderThreads(5s));
}

TEST(EncoderTest, FailuresAndStaleHandles) {
  TonePump pump(44100, 2);
  EXPECT_EQ(BASS_Encode_Start(pump.Stream(), "no-such-encoder-program -", 0, nullptr, nullptr), 0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEOPEN);
  EXPECT_EQ(BASS_Encode_Start(pump.Stream(), "", 0, nullptr, nullptr), 0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
  EXPECT_EQ(BASS_Encode_Start(0x7FFFFFF0, "lame -r - -", 0, nullptr, nullptr), 0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
  const std::u16string wide = u"lame -r - -";
  const HENCODE h = BASS_Encode_Start(pump.Stream(), wide.c_str(), 0x80041025, nullptr, nullptr);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(BASS_Encode_IsActive(h), BASS_ACTIVE_PAUSED);
  EXPECT_EQ(BASS_Encode_GetCount(h, BASS_ENCODE_COUNT_CAST), static_cast<QWORD>(-1));
  EXPECT_FALSE(BASS_Encode_CastSetTitle(h, "x", nullptr));  // nothing to send it to
  EXPECT_TRUE(BASS_Encode_Stop(h));
  for (HENCODE stale : {HENCODE{0}, h}) {
    EXPECT_FALSE(BASS_Encode_Stop(stale));
    EXPECT_FALSE(BASS_Encode_SetNotify(stale, nullptr, nullptr));
    EXPECT_FALSE(BASS_Encode_CastInit(stale, "h:1/m", "", "", "", "", "", "", "", 0, 0));
    EXPECT_EQ(BASS_Encode_GetCount(stale, 1), static_cast<QWORD>(-1));
    EXPECT_EQ(BASS_Encode_CastGetStats(stale, 1, nullptr), nullptr);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
  }
  // The statistics-only encoder: a valid, paused do-nothing handle without a process.
  static int calls = 0;
  const HENCODE user = BASS_Encode_StartUser(
      pump.Stream(), nullptr, 0x40020, [](HENCODE, DWORD, const void*, DWORD, void*) { ++calls; }, nullptr);
  ASSERT_NE(user, 0u);
  EXPECT_EQ(BASS_Encode_GetProcessId(user), 0u);
  EXPECT_EQ(BASS_Encode_GetCount(user, 1), static_cast<QWORD>(-1));
  EXPECT_TRUE(BASS_Encode_SetNotify(user, NotifyProc, nullptr));
  EXPECT_TRUE(BASS_Encode_SetNotify(user, nullptr, nullptr));
  pump.Start();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(BASS_Encode_Stop(user));
}

TEST(EncoderTest, ProgramsInheritNoDescriptorOfOurs) {
  TonePump pump(44100, 2);
  const HENCODE serving = BASS_Encode_Start(pump.Stream(), "lame -r - -", BASS_ENCODE_PAUSE, nullptr, nullptr);
  ASSERT_NE(serving, 0u);
  ASSERT_NE(BASS_Encode_ServerInit(serving, "", 4096, 4096, 0, nullptr, nullptr), 0u);
  const HENCODE h = BASS_Encode_Start(pump.Stream(), "sleep 5", BASS_ENCODE_PAUSE, nullptr, nullptr);
  ASSERT_NE(h, 0u);
  const std::string fds = "/proc/" + std::to_string(BASS_Encode_GetProcessId(h)) + "/fd";
  // The program may open files of its own for a moment as it starts (sleep reads its
  // locale); a descriptor inherited from us would stay for its whole life.
  EXPECT_TRUE(WaitUntil([&] { return CountEntries(fds.c_str()) == 3; }, 2s))
      << "only standard input, output and error, but " << CountEntries(fds.c_str());
  BASS_Encode_Stop(h);
  BASS_Encode_Stop(serving);
  EXPECT_TRUE(platform::audio::enc::WaitForEncoderThreads(8s));
}

TEST(EncoderTest, FiftyCyclesLeaveNothingBehind) {
  TonePump pump(44100, 2);
  pump.Start();
  const auto cycle = [&] {
    const HENCODE h = BASS_Encode_Start(pump.Stream(), "lame -r -s 44.1 -b 128 - -", BASS_ENCODE_PAUSE, nullptr,
                                        nullptr);
    ASSERT_NE(h, 0u);
    ASSERT_NE(BASS_Encode_ServerInit(h, "", 16384, 16384, BASS_ENCODE_SERVER_META, nullptr, nullptr), 0u);
    BASS_Encode_SetPaused(h, FALSE);
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(BASS_Encode_Stop(h));
  };
  cycle();
  ASSERT_TRUE(platform::audio::enc::WaitForEncoderThreads(10s));
  ASSERT_TRUE(WaitUntil([] { return ChildProcesses() == 0; }, 5s));
  const int threads = CountThreads();
  const int fds = CountDescriptors();
  for (int i = 0; i < 50; ++i) cycle();
  EXPECT_TRUE(platform::audio::enc::WaitForEncoderThreads(20s));
  EXPECT_TRUE(WaitUntil([] { return ChildProcesses() == 0; }, 5s)) << ChildProcesses();
  EXPECT_TRUE(WaitUntil([&] { return CountThreads() == threads; }, 5s)) << CountThreads() << " vs " << threads;
  EXPECT_TRUE(WaitUntil([&] { return CountDescriptors() == fds; }, 5s)) << CountDescriptors() << " vs " << fds;
}

}  // namespace
}  // namespace brenvoy::test
