// Every built-in output format end to end: a 1 kHz tone through the real
// encoder program into icecast2 (and Shoutcast v1/v2), decoded again by a
// listener at the output's rate and channel count.
#include <gtest/gtest.h>

#include <QString>

#include <mutex>

#include "platform/audio/cast/net.h"
#include "platform/audio/enc/encoder.h"
#include "tests/platform/audio/enc/enc_test_util.h"
#include "tests/support/icecast_server.h"
#include "tests/support/shoutcast2_peer.h"

namespace brenvoy::test {
namespace {

using namespace std::chrono_literals;

// One row of the format table, which drives a whole encode, cast and decode round trip. `rate` and
// `chans` shape the float tone that the pump pushes, `cmdline` must describe that same input to
// the encoder, and `decoded_rate` is what a listener must see. `name` doubles as the Icecast mount
// and as the test name suffix.
struct Format {
  const char* name;
  const char* cmdline;  // as the program builds it, ".exe" names and a Plugins folder
  const char* content;
  DWORD rate;
  DWORD chans;
  int decoded_rate;
};

// Raw PCM has no header, so the rate and channel flags in each command must agree with the numeric
// columns. The aac row, for instance, pairs `-ac 1 -ar 32000` with 32000 and 1; a mismatch would
// shift the measured pitch.
const Format kFormats[] = {
    {"mp3", "/opt/brenvoy/Plugins/lame.exe -r -s 44.1 --cbr --flush -h -b 128 --resample 44.1 - -", "audio/mpeg",
     44100, 2, 44100},
    {"vorbis", "/opt/brenvoy/Plugins/oggenc2.exe -Q --ignorelength -r --raw-rate=44100 --raw-chan=2 --raw-bits=16 "
               "-b 128 -",
     "audio/ogg", 44100, 2, 44100},
    {"aac", "/opt/brenvoy/Plugins/ffmpeg.exe -loglevel -8 -f s16le -ac 1 -ar 32000 -i - -f adts -b:a 64k  -c:a aac -",
     "audio/aac", 32000, 1, 32000},
    {"flac", "/opt/brenvoy/Plugins/flac.exe -s -c -8 --channels=1 --bps=16 --sample-rate=22050 --force-raw-format "
             "--sign=signed --endian=little --ogg -",
     "audio/ogg", 22050, 1, 22050},
    {"opus", "/opt/brenvoy/Plugins/opusenc.exe  --bitrate 96 --raw --raw-bits=16 --raw-rate=48000 --raw-chan=2 "
             "--ignorelength --raw-endianness 0 - -",
     "audio/ogg", 48000, 2, 48000},
};

class CastFormatTest : public ::testing::TestWithParam<Format> {};

// The program hands the command line over as UTF-16.
std::u16string Utf16(const char* text) { return QString::fromUtf8(text).toStdU16String(); }

// The server is declared before the pump, so it is destroyed after it, and feeding ends before the
// server goes away even when an ASSERT returns early.
TEST_P(CastFormatTest, ToneReachesAnIcecastListener) {
  const Format& f = GetParam();
  IcecastServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  TonePump pump(f.rate, f.chans);
  const std::u16string cmd = Utf16(f.cmdline);
  const HENCODE h = BASS_Encode_Start(pump.Stream(), cmd.c_str(), 0x80041025, nullptr, nullptr);
  ASSERT_NE(h, 0u) << BASS_ErrorGetCode();
  EXPECT_NE(BASS_Encode_GetProcessId(h), 0u);
  pump.Start();
  const std::string address = "127.0.0.1:" + std::to_string(server.Port()) + "/" + f.name;
  ASSERT_TRUE(BASS_Encode_CastInit(h, address.c_str(), IcecastServer::kSourcePassword, f.content,
                                   "Radio Z\xc3\xbcrich", "http://example.org/", "Jazz", "Nachts \xc3\xa4", "", 128,
                                   0xFFFFFFFF))
      << BASS_ErrorGetCode() << server.ErrorLog();
  ASSERT_TRUE(BASS_Encode_SetPaused(h, FALSE));

  const std::string url = server.Url(std::string("/") + f.name);
  // A failed probe yields zeros, for which MeasureTone returns 0 Hz instead of dividing by zero,
  // so the checks below fail cleanly.
  const StreamFormat probed = Probe(url);
  EXPECT_EQ(probed.rate, f.decoded_rate);
  EXPECT_EQ(probed.channels, static_cast<int>(f.chans));
  // Decode doesn't resample, hence the probed format is what interprets the samples. Of a full 3
  // s, MeasureTone skips 0.75 s; the remaining 2.25 s of 1 kHz hold about 4500 zero crossings, and
  // 4500 / 2 / 2.25 gives 1000 Hz.
  const auto pcm = Decode(url, 3.0);
  const ToneMeasure tone = MeasureTone(pcm, probed.rate, probed.channels);
  EXPECT_NEAR(tone.hz, 1000.0, 15.0) << f.name;
  // A sine of amplitude 0.5 has an RMS near 0.354, so 0.2 tolerates codec loss but rejects
  // silence.
  EXPECT_GT(tone.rms, 0.2) << f.name;
  EXPECT_GT(BASS_Encode_GetCount(h, BASS_ENCODE_COUNT_OUT), 0u);
  EXPECT_GT(BASS_Encode_GetCount(h, BASS_ENCODE_COUNT_CAST), 0u);

  std::string stats;
  // Queried while the source is still connected, because Icecast lists a mount's details only
  // while it exists.
  ASSERT_EQ(server.AdminGet("/admin/stats", stats), 200);
  // The name went in as UTF-8 bytes C3 BC, which is U+00FC, so this entity proves it was not taken
  // for two Latin-1 characters.
  EXPECT_NE(stats.find("<server_name>Radio Z&#xFC;rich</server_name>"), std::string::npos) << stats;
  EXPECT_NE(stats.find("<server_description>Nachts &#xE4;</server_description>"), std::string::npos) << stats;
  const char* listeners = BASS_Encode_CastGetStats(h, BASS_ENCODE_STATS_ICE, nullptr);
  // Must be fatal: building a std::string from a null pointer below is undefined.
  ASSERT_NE(listeners, nullptr) << BASS_ErrorGetCode();
  EXPECT_NE(std::string(listeners).find("<Listeners>"), std::string::npos) << listeners;

  EXPECT_TRUE(BASS_Encode_Stop(h));
  pump.Stop();
  // Leftover encoder threads fail this format here rather than running on into the next one.
  EXPECT_TRUE(platform::audio::enc::WaitForEncoderThreads(5s));
}

// Test name suffixes must be unique and use only letters, digits and underscores, which limits
// what `name` may hold.
INSTANTIATE_TEST_SUITE_P(Formats, CastFormatTest, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ShoutcastCastTest, Version1ThroughIcecastsCompatiblePort) {
  IcecastServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  TonePump pump(44100, 2);
  const HENCODE h = BASS_Encode_Start(pump.Stream(), "lame -r -s 44.1 --cbr -b 128 - -", BASS_ENCODE_PAUSE, nullptr,
                                      nullptr);
  ASSERT_NE(h, 0u);
  pump.Start();
  // With neither a mount nor a stream number after the port, the address selects the version 1
  // protocol; the listener therefore reads the server's fixed Shoutcast mount.
  const std::string address = "127.0.0.1:" + std::to_string(server.Port());
  ASSERT_TRUE(BASS_Encode_CastInit(h, address.c_str(), IcecastServer::kSourcePassword, "audio/mpeg", "V1 Station",
                                   "", "Pop", "", "icy-irc:#v1\r\n", 128, 0))
      << BASS_ErrorGetCode();
  BASS_Encode_SetPaused(h, FALSE);
  const auto pcm = Decode(server.Url(IcecastServer::kShoutcastMount), 3.0);
  // The format is assumed, not probed, so a wrong rate shows up as pitch: a 22050 Hz stereo stream
  // read as 44100 would measure 2000 Hz.
  const ToneMeasure tone = MeasureTone(pcm, 44100, 2);
  EXPECT_NEAR(tone.hz, 1000.0, 15.0);
  // A lone Latin-1 byte, unlike the UTF-8 title in the version 2 test; only acceptance of the call
  // is checked.
  EXPECT_TRUE(BASS_Encode_CastSetTitle(h, "Song \xe9", nullptr)) << BASS_ErrorGetCode();
  BASS_Encode_Stop(h);
}

TEST(ShoutcastCastTest, Version2StreamTitleAndLogoReachThePeer) {
  Shoutcast2Peer peer({});
  TonePump pump(44100, 2);
  const HENCODE h = BASS_Encode_Start(pump.Stream(), "lame -r -s 44.1 --cbr -b 128 - -", BASS_ENCODE_PAUSE, nullptr,
                                      nullptr);
  ASSERT_NE(h, 0u);
  pump.Start();
  // The ",1" suffix is a stream number and makes this a version 2 connection.
  const std::string address = "127.0.0.1:" + std::to_string(peer.Port()) + ",1";
  ASSERT_TRUE(BASS_Encode_CastInit(h, address.c_str(), "peerpass", "audio/mpeg", "V2", "", "", "", "", 128, 0))
      << BASS_ErrorGetCode();
  BASS_Encode_SetPaused(h, FALSE);
  EXPECT_TRUE(peer.WaitForDataBytes(16000, 10s));  // about a second of 128 kbit/s
  EXPECT_TRUE(BASS_Encode_CastSetTitle(h, "Title \xc3\xa4", nullptr));
  const char png[] = "\x89PNG fake";
  // `sizeof png - 1` leaves out the terminating zero, so 9 bytes are sent.
  EXPECT_TRUE(BASS_Encode_CastSendMeta(h, BASS_ENCODE_META_STATION_LOGO + 1, png, sizeof png - 1));
  EXPECT_TRUE(peer.WaitForMessage(0x4001, 5s));
  EXPECT_TRUE(peer.WaitForMessage(0x3902, 5s));
  EXPECT_EQ(BASS_Encode_CastGetStats(h, BASS_ENCODE_STATS_ICE, nullptr), nullptr);
  // Reads the error of the call just above, so no other BASS call may come between them.
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_NOTAVAIL);
  BASS_Encode_Stop(h);
}

}  // namespace
}  // namespace brenvoy::test
