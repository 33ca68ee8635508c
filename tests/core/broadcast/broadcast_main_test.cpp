// The output engine without servers: encoder command lines, start and stop
// paths that end before any network, statistics-only outputs, the encoder
// notification and the reconnect timers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstdio>

#include "core/broadcast/broadcast_main.h"
#include "tests/core/broadcast/broadcast_test_support.h"
#include "tests/support/scoped_locale.h"

namespace brenvoy::test {
namespace {

using ::testing::HasSubstr;

// ---------------------------------------------------------------------------
// Command lines

struct CommandCase {
  const char* name;
  std::int32_t format;
  std::int32_t channels;
  std::int32_t rate;
  std::int32_t bitrate;
  const char* commandLine;
  const char* contentType;
};

constexpr const char* kFolder = "/opt/brenvoy/";

const CommandCase kCommandCases[] = {
    {"mp3 mono", ofMP3, 1, 44100, 64,
     "/opt/brenvoy/Plugins/lame.exe -m m -a -r -s 44.1 --cbr --flush -h -b 64 --resample 44.1 - -", "audio/mpeg"},
    {"mp3 stereo", ofMP3, 2, 48000, 128,
     "/opt/brenvoy/Plugins/lame.exe -r -s 48.0 --cbr --flush -h -b 128 --resample 48.0 - -", "audio/mpeg"},
    {"ogg mono", ofOGG, 1, 44100, 96,
     "/opt/brenvoy/Plugins/oggenc2.exe -Q --downmix --ignorelength -r --raw-rate=44100 --raw-chan=2 --raw-bits=16 -b "
     "96 -",
     "audio/ogg"},
    {"ogg stereo", ofOGG, 2, 32000, 160,
     "/opt/brenvoy/Plugins/oggenc2.exe -Q --ignorelength -r --raw-rate=32000 --raw-chan=2 --raw-bits=16 -b 160 -",
     "audio/ogg"},
    {"aac", ofAAC, 2, 44100, 128,
     "/opt/brenvoy/Plugins/ffmpeg.exe -loglevel -8 -f s16le -ac 2 -ar 44100 -i - -f adts -b:a 128k  -c:a aac -",
     "audio/aac"},
    {"aac+ 128 stereo", ofAACPlus, 2, 44100, 128,
     "/opt/brenvoy/Plugins/ffmpeg.exe -loglevel -8 -f s16le -ac 2 -ar 44100 -i - -f adts -b:a 128k  -c:a libfdk_aac "
     "-cutoff 20000 -profile:a aac_he -",
     "audio/aacp"},
    {"aac+ 80", ofAACPlus, 2, 44100, 80,
     "/opt/brenvoy/Plugins/ffmpeg.exe -loglevel -8 -f s16le -ac 2 -ar 44100 -i - -f adts -b:a 80k  -c:a libfdk_aac "
     "-cutoff 18000 -profile:a aac_he -",
     "audio/aacp"},
    {"aac+ 64", ofAACPlus, 2, 44100, 64,
     "/opt/brenvoy/Plugins/ffmpeg.exe -loglevel -8 -f s16le -ac 2 -ar 44100 -i - -f adts -b:a 64k  -c:a libfdk_aac "
     "-profile:a aac_he -",
     "audio/aacp"},
    {"aac+ 56 stereo", ofAACPlus, 2, 44100, 56,
     "/opt/brenvoy/Plugins/ffmpeg.exe -loglevel -8 -f s16le -ac 2 -ar 44100 -i - -f adts -b:a 56k  -c:a libfdk_aac "
     "-profile:a aac_he_v2 -",
     "audio/aacp"},
    {"aac+ 56 mono", ofAACPlus, 1, 22050, 56,
     "/opt/brenvoy/Plugins/ffmpeg.exe -loglevel -8 -f s16le -ac 1 -ar 22050 -i - -f adts -b:a 56k  -c:a libfdk_aac "
     "-profile:a aac_he -",
     "audio/aacp"},
    {"flac", ofFLAC, 1, 48000, 999,
     "/opt/brenvoy/Plugins/flac.exe -s -c -8 --channels=1 --bps=16 --sample-rate=48000 --force-raw-format "
     "--sign=signed --endian=little --ogg -",
     "audio/ogg"},
    {"opus mono", ofOPUS, 1, 48000, 64,
     "/opt/brenvoy/Plugins/opusenc.exe --downmix-mono --bitrate 64 --raw --raw-bits=16 --raw-rate=48000 --raw-chan=2 "
     "--ignorelength --raw-endianness 0 - -",
     "audio/ogg"},
    {"opus stereo", ofOPUS, 2, 48000, 96,
     "/opt/brenvoy/Plugins/opusenc.exe  --bitrate 96 --raw --raw-bits=16 --raw-rate=48000 --raw-chan=2 "
     "--ignorelength --raw-endianness 0 - -",
     "audio/ogg"},
    {"wma", ofWMA, 2, 44100, 128, "", "audio/unknown"},
    {"custom", kFirstCustomFormat, 2, 48000, 192, "myenc -b 192 -c 2 -r 48000 -k 48.0 48.0 {Unknown}",
     "audio/x-mine"},
    {"custom mono 22050", kFirstCustomFormat, 1, 22050, 32, "myenc -b 32 -c 1 -r 22050 -k 22.1 22.1 {Unknown}",
     "audio/x-mine"},
    {"custom without encoder", kFirstCustomFormat + 1, 2, 44100, 128, "", "audio/unknown"},
};

void CheckCommandTable() {
  TBaseTypeModule base;
  TBroadcastSettings settings;
  TCustomEncoder& custom = settings.CustomEncoders().Add();
  custom.CommandLine("myenc -b {BITRATE} -c {channels} -r {SampleRate} -k {KSAMPLERATE} {KSampleRate} {Unknown}");
  custom.ContentType("audio/x-mine");
  for (const auto& c : kCommandCases) {
    TBroadcastOutput output;
    output.iFormat(c.format);
    output.iChannels(c.channels);
    output.iSampleRate(c.rate);
    output.iBitrate(c.bitrate);
    const TEncoderCommand command = BuildEncoderCommand(output, settings, kFolder);
    EXPECT_EQ(command.CommandLine, c.commandLine) << c.name;
    EXPECT_EQ(command.ContentType, c.contentType) << c.name;
  }
  // The extra MP3 switches come from the settings.
  settings.EncLame("--abr 96");
  TBroadcastOutput mp3;
  EXPECT_EQ(BuildEncoderCommand(mp3, settings, kFolder).CommandLine,
            "/opt/brenvoy/Plugins/lame.exe -r -s 44.1 --abr 96 -b 128 --resample 44.1 - -");
  // A program folder with a blank still names one program.
  EXPECT_EQ(BuildEncoderCommand(mp3, settings, "/opt/my radio/").CommandLine,
            "\"/opt/my radio/Plugins/lame.exe\" -r -s 44.1 --abr 96 -b 128 --resample 44.1 - -");
}

TEST(EncoderCommandTest, EveryFormatGivesItsExactCommandLine) { CheckCommandTable(); }

TEST(EncoderCommandTest, CommandLinesIgnoreADecimalCommaLocale) {
  CommaLocale comma;
  ASSERT_TRUE(comma.Active()) << "no locale with a decimal comma could be made";
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 44.1);
  ASSERT_STREQ(probe, "44,1");  // the locale is really in force
  CheckCommandTable();
  EXPECT_EQ(FormatKHz(44100), "44.1");
}

// Placeholders are matched in any letter case whatever the user's locale:
// under Turkish rules the capital of "i" is not "I".
TEST(EncoderCommandTest, CommandLinesIgnoreATurkishLocale) {
  ScopedLocale turkish(LC_CTYPE, "tr_TR.UTF-8");
  ASSERT_TRUE(turkish.Active()) << "no Turkish locale could be made";
  // Called through a pointer: the compiler would judge a direct call by C rules.
  int (*volatile lower)(int) = std::tolower;
  ASSERT_EQ(lower('I'), 'I');  // the locale is really in force
  CheckCommandTable();
}

TEST(EncoderCommandTest, FormatKHzAndMixerChannels) {
  const std::pair<std::int32_t, const char*> rates[] = {
      {44100, "44.1"}, {48000, "48.0"}, {22050, "22.1"}, {11025, "11.0"}, {8000, "8.0"}, {96000, "96.0"}};
  for (const auto& [hz, text] : rates) EXPECT_EQ(FormatKHz(hz), text) << hz;

  TBaseTypeModule base;
  struct ChannelCase {
    std::int32_t format;
    const char* server;
    std::int32_t expected;
  };
  const ChannelCase cases[] = {
      {ofMP3, "h:1/m", 2}, {ofOGG, "h:1/m", 2},   {ofAAC, "h:1/m", 1}, {ofAACPlus, "h:1/m", 1},
      {ofFLAC, "h:1/m", 1}, {ofOPUS, "h:1/m", 2}, {ofWMA, "h:1/m", 1}, {kFirstCustomFormat, "h:1/m", 2},
      {ofMP3, "WMA=8080;5", 1},  // a Windows Media address takes the channel count whatever the format
  };
  for (const auto& c : cases) {
    TBroadcastOutput output;
    output.iChannels(1);
    output.iFormat(c.format);
    output.sServer(c.server);
    EXPECT_EQ(OutputMixerChannels(output), c.expected) << c.format << " " << c.server;
  }
}

TEST(InternalServerBufferTest, TwoUnitsOfTheBufferTime) {
  struct Case {
    std::int32_t format, bitrate, ms;
    DWORD bytes;
  };
  const Case cases[] = {
      {ofMP3, 128, 2000, 65536},  {ofMP3, 64, 2000, 32768}, {ofFLAC, 128, 2000, 716800},
      {ofOGG, 20, 1000, 4096},    // 2.5 units: half to even gives 2
      {ofOGG, 28, 1000, 8192},    // 3.5 units: half to even gives 4
      {ofOPUS, 96, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InternalServerBufferBytes(c.format, c.bitrate, c.ms), c.bytes) << c.format << " " << c.bitrate;
  }
}

// ---------------------------------------------------------------------------
// Starts that end before any network

class StartStopTest : public EngineTest {};

TEST_F(StartStopTest, FailedEncoderStartsAreLoggedAndRetriedAfterTheirDelay) {
  settings_->CustomEncoders().Add().CommandLine("/nonexistent/folder/encoder -x");
  struct Case {
    const char* name;
    std::int32_t format;
    const char* server;
    int code;
  };
  const Case cases[] = {
      {"wma format without a WMA address", ofWMA, "127.0.0.1:1/live", BASS_ERROR_ILLPARAM},
      {"missing encoder program", kFirstCustomFormat, "127.0.0.1:1/live", BASS_ERROR_FILEOPEN},
      {"custom index without encoder", kFirstCustomFormat + 3, "127.0.0.1:1/live", BASS_ERROR_ILLPARAM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TBroadcastOutput& output = AddOutput(c.server, c.format);
    output.ReconnectMS(400);
    const std::int32_t index = IndexOf(output);
    const std::string text = "Cannot start encoder for broadcasting (output " + std::to_string(index + 1) +
                             "). Error code: " + std::to_string(c.code);
    const std::size_t before = log_.Size();
    StartOutput(index);
    EXPECT_EQ(output.ConnectError, text);
    ASSERT_EQ(log_.Count(text), 1) << log_.All();
    EXPECT_EQ(PendingReconnects(), 1u);
    const auto first = log_.Find(text, before)->time;
    // The timer restarts the output, which fails the same way.
    ASSERT_TRUE(PumpUntil([&] { return log_.Count(text) == 2; }, 3s)) << log_.All();
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(log_.Find(text, before + 1)->time - first);
    EXPECT_GE(gap.count(), 380);
    EXPECT_LT(gap.count(), 1200);
    EXPECT_TRUE(Events().empty());  // no output event for a failed encoder start
    TOutputsLockGuard lock;
    output.bEnabled(false);
    StopOutput(index);
    CancelReconnect(-1);
  }
}

TEST_F(StartStopTest, DisabledAndUnknownOutputsAreOnlyStopped) {
  TBroadcastOutput& output = AddOutput("");
  StartOutput(0);
  ASSERT_TRUE(WaitRunning(output, 2s));
  {
    TOutputsLockGuard lock;
    output.bEnabled(false);
  }
  StartOutput(0);  // stops it and starts nothing
  EXPECT_EQ(Encoder(output), 0u);
  EXPECT_EQ(output.MixChan, 0u);
  StartOutput(7);
  StopOutput(-1);
  StopOutput(0);  // a second stop finds nothing
  EXPECT_TRUE(log_.Lines().empty()) << log_.All();
}

TEST_F(StartStopTest, StatisticsOnlyOutputConnectsAtOnceWithoutAProgram) {
  TBroadcastOutput& output = AddOutput("   ");
  output.iSampleRate(22050);
  output.StationLogoSent = true;
  StartOutput(0);
  ASSERT_TRUE(WaitRunning(output, 2s));
  PumpFor(100ms);
  {
    TOutputsLockGuard lock;
    BASS_CHANNELINFO info;
    ASSERT_TRUE(BASS_ChannelGetInfo(output.MixChan, &info));
    EXPECT_EQ(info.freq, 44100u);
    EXPECT_EQ(info.chans, 2u);
    EXPECT_EQ(output.SplitChan, 0u);
    EXPECT_EQ(BASS_Encode_GetProcessId(output.hEncoder), 0u);
    EXPECT_TRUE(output.StationLogoSent);  // left as it was
    EXPECT_TRUE(output.ConnectError.empty());
  }
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(log_.Lines().empty()) << log_.All();
  StopOutput(0);
  EXPECT_FALSE(Running(output));
}

TEST_F(StartStopTest, WindowsMediaOutputsFailBecauseTheLibraryIsNeverLoaded) {
  TBroadcastOutput& output = AddOutput("WMA=8080;5", ofWMA);
  output.ReconnectMS(60000);
  StartOutput(0);
  ASSERT_TRUE(PumpUntil([&] { return !Events().empty(); }, 3s));
  EXPECT_EQ(log_.Count("Unable to start encoder: WMA library is not loaded."), 1) << log_.All();
  EXPECT_EQ(log_.Count("Cannot start broadcasting (output 1) Error"), 1) << log_.All();
  EXPECT_EQ(Events()[0].failed, 1);
  // The report window stopped it; the engine keeps the retry.
  TOutputsLockGuard lock;
  EXPECT_EQ(output.MixChan, 0u);
  EXPECT_EQ(PendingReconnects(), 1u);
  EXPECT_THAT(output.ConnectError, HasSubstr("Cannot start broadcasting (output 1)"));
}

// A failed installation of the notification is a failed connection: retried,
// never left "connected" without anyone noticing its end.
TEST_F(StartStopTest, FailedSetNotifyCountsAsAFailedConnection) {
  TBroadcastOutput& output = AddOutput("");
  output.ReconnectMS(300);
  StartOutput(0);
  {
    // The encoder goes before the connection thread gets to install the
    // notification (the thread needs the main thread first).
    TOutputsLockGuard lock;
    BASS_Encode_Stop(output.hEncoder);
  }
  ASSERT_TRUE(PumpUntil([&] { return log_.Count("Operation failed (output 1): SetNotify") == 1; }, 3s))
      << log_.All();
  {
    TOutputsLockGuard lock;
    EXPECT_EQ(output.ReaderThrd, nullptr);
    EXPECT_EQ(output.ConnectError, "Operation failed (output 1): SetNotify");
  }
  // Retried after its delay, and this time it runs.
  ASSERT_TRUE(WaitRunning(output, 3s));
  ASSERT_FALSE(Events().empty());
  EXPECT_EQ(Events()[0].failed, 1);
}

// ---------------------------------------------------------------------------
// Notification and reconnect timers (statistics-only outputs restart without
// any program or network)

class ReconnectTest : public EngineTest {
 protected:
  void Notify(HENCODE handle, DWORD status, TBroadcastOutput& output) {
    TEncoderNotifyData* data = output.EncNotifyObj.get();
    std::thread([=] { EncoderNotify(handle, status, data); }).join();
  }
  // Milliseconds from now until the output runs on a new encoder.
  std::optional<long> RestartDelay(TBroadcastOutput& output, HENCODE old, std::chrono::milliseconds timeout) {
    const auto start = Clock::now();
    if (!PumpUntil([&] { return Encoder(output) != 0 && Encoder(output) != old; }, timeout)) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  }
};

TEST_F(ReconnectTest, EachStatusLogsItsTextAndWaitsItsDelay) {
  struct Case {
    DWORD status;
    bool immediate;
    const char* text;
    long delay;
  };
  const Case cases[] = {
      {BASS_ENCODE_NOTIFY_CAST, true, "Server connection closed (output 1) Restarting...", 1000},
      {BASS_ENCODE_NOTIFY_CAST, false, "Server connection closed (output 1) Restarting...", 1500},
      {BASS_ENCODE_NOTIFY_ENCODER, true, "Encoder closed (output 1) - possibly unsupported format. Restarting...",
       1500},
      {BASS_ENCODE_NOTIFY_FREE, true, "Encoder terminated (output 1) Restarting...", 1500},
      {0, true, nullptr, 1500},
  };
  TBroadcastOutput& output = AddOutput("");
  output.ReconnectMS(1500);
  StartOutput(0);
  ASSERT_TRUE(WaitRunning(output, 2s));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    settings_->ReconnectImmediatelyFirstTime(c.immediate);
    const std::size_t before = log_.Size();
    const HENCODE old = Encoder(output);
    Notify(old, c.status, output);
    EXPECT_EQ(Encoder(output), 0u);
    EXPECT_FALSE(Running(output));
    if (c.text != nullptr) {
      ASSERT_TRUE(log_.Find(c.text, before)) << log_.All();
    }
    EXPECT_EQ(log_.Size(), before + (c.text != nullptr ? 1 : 0)) << log_.All();
    const auto delay = RestartDelay(output, old, 4s);
    ASSERT_TRUE(delay);
    EXPECT_GE(*delay, c.delay - 60);
    EXPECT_LT(*delay, c.delay + 400);
    ASSERT_TRUE(WaitRunning(output, 2s));
  }
}

TEST_F(ReconnectTest, IgnoredAndStaleNotificationsLeaveTheOutputAlone) {
  TBroadcastOutput& output = AddOutput("");
  StartOutput(0);
  ASSERT_TRUE(WaitRunning(output, 2s));
  const HENCODE current = Encoder(output);
  Notify(current, BASS_ENCODE_NOTIFY_CAST_TIMEOUT, output);  // a slow server is no reason to stop
  Notify(current + 1000, BASS_ENCODE_NOTIFY_CAST, output);   // an encoder of an earlier start
  PumpFor(200ms);
  EXPECT_EQ(Encoder(output), current);
  EXPECT_TRUE(Running(output));
  EXPECT_EQ(PendingReconnects(), 0u);
  EXPECT_TRUE(log_.Lines().empty()) << log_.All();

  // An output deleted while its encoder reports: its notify object is found nowhere.
  TEncoderNotifyData stranger;
  std::thread([&] { EncoderNotify(current, BASS_ENCODE_NOTIFY_CAST, &stranger); }).join();
  PumpFor(100ms);
  EXPECT_EQ(Encoder(output), current);
  EXPECT_EQ(PendingReconnects(), 0u);
}

TEST_F(ReconnectTest, TimersReplaceEachOtherAndSkipUntickedOutputs) {
  TBroadcastOutput& a = AddOutput("");
  TBroadcastOutput& b = AddOutput("");
  StartOutput(0);
  StartOutput(1);
  ASSERT_TRUE(WaitRunning(a, 2s));
  ASSERT_TRUE(WaitRunning(b, 2s));
  a.ReconnectMS(500);
  b.ReconnectMS(500);
  settings_->ReconnectImmediatelyFirstTime(false);
  const HENCODE oldA = Encoder(a);
  Notify(oldA, BASS_ENCODE_NOTIFY_CAST, a);
  PumpFor(50ms);
  ASSERT_EQ(PendingReconnects(), 1u);
  ScheduleReconnect(900, a.ID());  // a second schedule for the same output replaces the first
  EXPECT_EQ(PendingReconnects(), 1u);
  const auto delay = RestartDelay(a, oldA, 3s);
  ASSERT_TRUE(delay);
  EXPECT_GE(*delay, 800);

  // Unticked while its reconnect is pending: not restarted.
  const HENCODE oldB = Encoder(b);
  Notify(oldB, BASS_ENCODE_NOTIFY_CAST, b);
  {
    TOutputsLockGuard lock;
    b.bEnabled(false);
  }
  PumpFor(900ms);
  EXPECT_EQ(Encoder(b), 0u);
  EXPECT_EQ(PendingReconnects(), 0u);

  // A timer without an entry restarts every enabled output that has no encoder.
  {
    TOutputsLockGuard lock;
    b.bEnabled(true);
  }
  ReconnectTimerProc(0);
  EXPECT_NE(Encoder(b), 0u);
  EXPECT_TRUE(WaitRunning(b, 2s));

  ScheduleReconnect(10000, a.ID());
  ScheduleReconnect(10000, b.ID());
  EXPECT_EQ(PendingReconnects(), 2u);
  CancelReconnect(-1);
  EXPECT_EQ(PendingReconnects(), 0u);
}

// A restart that the encoder notification handed to the main thread just
// before the module ended (and that ran while the module end waited for a
// connection thread) leaves no timer behind to restart outputs later.
TEST_F(ReconnectTest, ModuleEndLeavesNoReconnectTimerBehind) {
  TBroadcastOutput& stopped = AddOutput("");
  TBroadcastOutput& connecting = AddOutput("");
  stopped.ReconnectMS(300);
  StartOutput(0);
  ASSERT_TRUE(WaitRunning(stopped, 2s));
  Notify(Encoder(stopped), BASS_ENCODE_NOTIFY_CAST, stopped);  // queues its restart
  StartOutput(1);  // its connection thread waits for the main thread
  module_.reset();

  module_ = std::make_unique<TBroadcastMainModule>();
  InitBroadcast(settings_.get(), log_.Proc(), programFolder_, dataFolder_, nullptr, window_->Handle());
  PumpFor(1000ms);
  EXPECT_EQ(Encoder(stopped), 0u);
  EXPECT_EQ(Encoder(connecting), 0u);
}

// The report window finds the output of an event by its start, not by a list
// position that may have changed since.
TEST_F(ReconnectTest, OutputEventsFollowTheirOutputWhenTheListIsReordered) {
  TBroadcastOutput& running = AddOutput("");
  TBroadcastOutput& failing = AddOutput("WMA=8080;5", ofWMA);
  failing.ReconnectMS(60000);
  StartOutput(0);
  StartOutput(1);
  // Serve the connection threads' main-thread calls, but leave the posted
  // events waiting.
  ASSERT_TRUE(platform::os::WaitServingMainThread(
      [&] { return Running(running) && log_.Count("Cannot start broadcasting (output 2)") == 1; }, 3s))
      << log_.All();
  {
    TOutputsLockGuard lock;
    settings_->BOutputs().Move(1, 0);  // the failing output is first now
  }
  ASSERT_TRUE(PumpUntil([&] { return Events().size() == 1; }, 2s));
  EXPECT_EQ(Events()[0].index, 0);
  PumpFor(50ms);
  EXPECT_TRUE(Running(running));
  TOutputsLockGuard lock;
  EXPECT_EQ(failing.MixChan, 0u);
}

}  // namespace
}  // namespace brenvoy::test
