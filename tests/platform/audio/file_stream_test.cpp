// File streams decoded through FFmpeg, on files the test makes with ffmpeg.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/platform/audio/audio_test_util.h"
#include "tests/support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using brenvoy::test::AudioTest;
// BASS_UNICODE makes the file name pointer UTF-16, so a call that passes a narrow path has to
// leave it out. With BASS_SAMPLE_FLOAT a stereo frame is 2 channels of 4 bytes, which is where the
// divisions by 8 come from; without it samples are 16-bit and a frame is 4 bytes.
constexpr DWORD kFlags = BASS_UNICODE | BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT;  // as the intro opens

// A 1 s, 1 kHz stereo tone at 44.1 kHz in the given container.
fs::path MakeTone(const fs::path& dir, const std::string& name, double seconds = 1.0) {
  // ffmpeg picks the container and codec from the extension of the name. The path goes to the
  // shell inside single quotes, so it must not contain one itself. Failure gives an empty path,
  // which callers have to check before they open the file.
  const fs::path file = dir / name;
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=frequency=1000:sample_rate=44100:duration=" +
                          std::to_string(seconds) + " -ac 2 '" + file.string() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  return file;
}

// Handles code points up to U+07FF, meaning one or two UTF-8 bytes each; longer sequences must not
// be passed in. For 'ö', 0xC3 & 0x1F is 3, shifted to 0xC0, and 0xB6 & 0x3F is 0x36, which
// together give 0xF6.
std::u16string Utf16(const std::string& utf8) {
  // Test names are ASCII plus 'ö' (two bytes in UTF-8).
  std::u16string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char16_t>(c);
    } else {
      out += static_cast<char16_t>(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    }
  }
  return out;
}

class FileStreamTest : public AudioTest {
 protected:
  // GoogleTest builds a new fixture for each test, so MakeTempDir runs anew for each one.
  fs::path dir_ = brenvoy::test::MakeTempDir("files");
};

TEST_F(FileStreamTest, DecodesCommonFormatsToFloatWithLengthAndTone) {
  struct Case {
    std::string name;
    long long length_tolerance;  // frames; lossy formats pad or trim a little
    double level_tolerance;
  };
  // WAV and FLAC are lossless, so their length must be 44100 frames to the frame. The MP3
  // allowance of 2500 leaves room for two MP3 frames of 1152 samples.
  const std::vector<Case> cases = {
      {"tone.wav", 0, 1e-4}, {"tone.flac", 0, 1e-4}, {"tone.ogg", 200, 0.003}, {"tone.mp3", 2500, 0.006}};
  for (const auto& c : cases) {
    const fs::path file = MakeTone(dir_, c.name);
    ASSERT_FALSE(file.empty()) << "ffmpeg could not make " << c.name;
    const std::u16string wide = Utf16(file.string());
    const HSTREAM h = BASS_StreamCreateFile(FALSE, wide.c_str(), 0, 0, kFlags);
    ASSERT_NE(h, 0u) << c.name << " code " << BASS_ErrorGetCode();
    BASS_CHANNELINFO info;
    ASSERT_TRUE(BASS_ChannelGetInfo(h, &info));
    EXPECT_EQ(info.freq, 44100u) << c.name;
    EXPECT_EQ(info.chans, 2u) << c.name;
    const QWORD length = BASS_ChannelGetLength(h, BASS_POS_BYTE);
    // A failed length query returns all ones, which has to be ruled out before the value is used
    // in arithmetic.
    ASSERT_NE(length, ~QWORD{0}) << c.name;
    EXPECT_EQ(length % 8, 0u);
    EXPECT_NEAR(static_cast<double>(length / 8), 44100.0, static_cast<double>(c.length_tolerance)) << c.name;
    // Counts what is really decoded, apart from the length reported above; a stream could get one
    // right and the other wrong. For one second both come to about 44100 frames, or 352800 bytes.
    const auto samples = brenvoy::test::ReadAll(h, 2, 200000);
    EXPECT_NEAR(static_cast<double>(samples.size() / 2), 44100.0, static_cast<double>(c.length_tolerance) + 0.0)
        << c.name;
    // A finished stream must answer with the error value, not with 0 bytes, since read loops use
    // it to tell an end from a pause.
    float after[8];
    EXPECT_EQ(BASS_ChannelGetData(h, after, sizeof after), 0xFFFFFFFFu) << c.name << ": ended";
    const auto left = brenvoy::test::ChannelOf(samples, 2, 0);
    // Keeps 0.1 s to 0.9 s, 35280 samples, so that the padding and edge effects of lossy codecs
    // stay out of the fit.
    std::vector<double> middle(left.begin() + 4410, left.begin() + 39690);
    const auto fit = brenvoy::test::FitSine(middle, 44100);
    EXPECT_NEAR(fit.freq, 1000, 0.5) << c.name;
    // ffmpeg's sine source is at 1/8, spread over two channels at -3 dB each.
    EXPECT_NEAR(fit.amplitude, 0.125 * std::numbers::sqrt2 / 2, c.level_tolerance) << c.name;
  }
}

TEST_F(FileStreamTest, OpensUtf8AndUtf16NamesAndLimitsTheByteRange) {
  // The hex escape ends at 'n' because that is not a hex digit; a letter from a to f there would
  // be taken into the escape.
  const fs::path file = MakeTone(dir_, "t\xC3\xB6n.wav", 0.5);
  ASSERT_FALSE(file.empty());
  const HSTREAM by_utf8 = BASS_StreamCreateFile(FALSE, file.c_str(), 0, 0, BASS_STREAM_DECODE);
  ASSERT_NE(by_utf8, 0u);
  const std::u16string wide = Utf16(file.string());
  const HSTREAM by_utf16 = BASS_StreamCreateFile(FALSE, wide.c_str(), 0, 0, kFlags);
  ASSERT_NE(by_utf16, 0u);
  // Half a second is 22050 frames, so the same file is 88200 bytes long here and 176400 as float:
  // lengths count decoded output, not file bytes.
  EXPECT_EQ(BASS_ChannelGetLength(by_utf8, BASS_POS_BYTE), 22050u * 4);  // 16-bit stereo
  EXPECT_EQ(BASS_ChannelGetLength(by_utf16, BASS_POS_BYTE), 22050u * 8);  // float stereo

  // File positions: what the decoder has read of the file, and its size.
  const fs::path long_file = MakeTone(dir_, "long.wav", 3.0);
  const HSTREAM long_stream = BASS_StreamCreateFile(FALSE, long_file.c_str(), 0, 0, BASS_STREAM_DECODE);
  ASSERT_NE(long_stream, 0u);
  const QWORD size = fs::file_size(long_file);
  EXPECT_EQ(BASS_StreamGetFilePosition(long_stream, BASS_FILEPOS_END), size);
  EXPECT_LT(BASS_StreamGetFilePosition(long_stream, BASS_FILEPOS_CURRENT), size);
  brenvoy::test::ReadAll(long_stream, 2, 1000000);
  EXPECT_EQ(BASS_StreamGetFilePosition(long_stream, BASS_FILEPOS_CURRENT), size);
  EXPECT_EQ(BASS_ChannelGetTags(by_utf8, BASS_TAG_META), nullptr);
  // The error code belongs to the latest call, so it is read straight after the call that fails.
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_NOTAVAIL);
  // A push stream has no file behind it, so the query must fail with its own code.
  const HSTREAM push = BASS_StreamCreate(44100, 2, BASS_STREAM_DECODE, STREAMPROC_PUSH, nullptr);
  EXPECT_EQ(BASS_StreamGetFilePosition(push, BASS_FILEPOS_CURRENT), ~QWORD{0});
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_NOTFILE);

  // Only the first 0x2000 bytes of the file: the header and about 2000 frames.
  const HSTREAM head = BASS_StreamCreateFile(FALSE, file.c_str(), 0, 0x2000, kFlags & ~BASS_UNICODE);
  ASSERT_NE(head, 0u);
  EXPECT_EQ(BASS_StreamGetFilePosition(head, BASS_FILEPOS_END), 0x2000u);
  const auto samples = brenvoy::test::ReadAll(head, 2, 100000);
  EXPECT_GT(samples.size() / 2, 1900u);
  EXPECT_LT(samples.size() / 2, 2048u);
}

TEST_F(FileStreamTest, SeeksAndReadsThroughAMixerAtAnotherRate) {
  const fs::path file = MakeTone(dir_, "seek.flac");
  ASSERT_FALSE(file.empty());
  const HSTREAM h = BASS_StreamCreateFile(FALSE, file.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
  ASSERT_NE(h, 0u);
  // Positions are in decoded bytes, so frame 40000 is byte 320000, and 44100 - 40000 leaves 4100
  // frames.
  ASSERT_TRUE(BASS_ChannelSetPosition(h, 40000 * 8, BASS_POS_BYTE));
  const auto tail = brenvoy::test::ReadAll(h, 2, 100000);
  EXPECT_EQ(tail.size() / 2, 4100u);
  // The sample after the seek is the tone's sample at frame 40000.
  EXPECT_NEAR(tail[0], 0.125 * std::numbers::sqrt2 / 2 * std::sin(2 * std::numbers::pi * 1000 * 40000 / 44100.0), 1e-3);

  // ReadAll has run the stream to its end, so it must be rewound before the mixer can draw
  // anything from it.
  ASSERT_TRUE(BASS_ChannelSetPosition(h, 0, BASS_POS_BYTE));
  const HSTREAM mixer = BASS_Mixer_StreamCreate(48000, 2, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
  ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, h, BASS_STREAM_AUTOFREE));
  const auto out = brenvoy::test::ReadAll(mixer, 2, 100000);
  // The mixer is made without BASS_MIXER_NONSTOP, so no silence follows the source and the count
  // is one second at 48000 Hz, give or take the resampler's rounding.
  EXPECT_NEAR(static_cast<double>(out.size() / 2), 48000.0, 2);
  BASS_CHANNELINFO info;
  EXPECT_FALSE(BASS_ChannelGetInfo(h, &info)) << "freed when it ended";
}

// An MP3 may switch between stereo and mono frames part-way (two files put
// one after the other). The stream keeps the format it opened with: every
// part comes out whole, at that channel count, with its tone intact.
TEST_F(FileStreamTest, FileWhoseChannelCountChangesPartWayKeepsItsOpeningFormat) {
  struct Case {
    const char* first;
    const char* second;
    DWORD chans;
  };
  // Both orders are needed: one makes mono frames fill two channels, the other folds stereo frames
  // into one.
  const std::vector<Case> cases = {{"stereo.mp3", "mono.mp3", 2}, {"mono.mp3", "stereo.mp3", 1}};
  const auto make = [&](const std::string& name, int chans) {
    const fs::path file = dir_ / name;
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                            "sine=frequency=1000:sample_rate=44100:duration=1 -ac " +
                            std::to_string(chans) + " '" + file.string() + "'";
    return std::system(cmd.c_str()) == 0 ? file : fs::path();
  };
  const fs::path stereo = make("stereo.mp3", 2);
  const fs::path mono = make("mono.mp3", 1);
  ASSERT_FALSE(stereo.empty());
  ASSERT_FALSE(mono.empty());
  for (const auto& c : cases) {
    const fs::path joined = dir_ / (std::string("joined-") + c.first);
    {
      // The inner scope closes the output file, so its data is written out before the stream opens
      // it.
      std::ofstream out(joined, std::ios::binary);
      out << std::ifstream(dir_ / c.first, std::ios::binary).rdbuf();
      out << std::ifstream(dir_ / c.second, std::ios::binary).rdbuf();
    }
    const HSTREAM h = BASS_StreamCreateFile(FALSE, joined.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    ASSERT_NE(h, 0u) << c.first << " code " << BASS_ErrorGetCode();
    BASS_CHANNELINFO info;
    ASSERT_TRUE(BASS_ChannelGetInfo(h, &info));
    EXPECT_EQ(info.chans, c.chans) << c.first;
    const auto samples = brenvoy::test::ReadAll(h, c.chans, 400000);
    const std::size_t frames = samples.size() / c.chans;
    EXPECT_NEAR(static_cast<double>(frames), 88200.0, 5000.0) << c.first;
    // The last window below ends at frame 48510 + 30000 = 78510, so stopping here on a short read
    // keeps the iterators inside the data.
    ASSERT_GT(frames, 80000u) << c.first;
    // The tone in the middle of each part, on every channel.
    for (const std::size_t part_start : {std::size_t{4410}, std::size_t{48510}}) {
      for (unsigned ch = 0; ch < c.chans; ++ch) {
        const auto channel = brenvoy::test::ChannelOf(samples, c.chans, ch);
        std::vector<double> middle(channel.begin() + static_cast<long>(part_start),
                                   channel.begin() + static_cast<long>(part_start + 30000));
        const auto fit = brenvoy::test::FitSine(middle, 44100);
        EXPECT_NEAR(fit.freq, 1000, 0.5) << c.first << " part at " << part_start << " channel " << ch;
        // Only a lower bound, as the level differs between the mono and stereo sources and after
        // channel conversion. The distortion limit below catches damaged samples that still have
        // the right pitch.
        EXPECT_GT(fit.amplitude, 0.05) << c.first << " part at " << part_start << " channel " << ch;
        EXPECT_LT(fit.thd_n_db, -40) << c.first << " part at " << part_start << " channel " << ch;
      }
    }
  }
}

TEST_F(FileStreamTest, MissingAndUnsupportedFilesGiveTheirCodes) {
  struct Case {
    const char* what;
    std::string path;
    int code;
  };
  const fs::path text = dir_ / "notes.mp3";
  // The temporary stream closes at the end of the statement, so the text is on disk before it is
  // opened. The .mp3 name checks that content, not extension, decides.
  std::ofstream(text) << "this is not audio, whatever its name says\n";
  const fs::path empty = dir_ / "empty.wav";
  std::ofstream(empty).flush();
  // FILEOPEN is for a path that cannot be opened at all; FILEFORM is for one that exists but holds
  // no audio that can be decoded.
  const std::vector<Case> cases = {
      {"missing", (dir_ / "missing.wav").string(), BASS_ERROR_FILEOPEN},
      {"a folder", dir_.string(), BASS_ERROR_FILEFORM},
      {"text", text.string(), BASS_ERROR_FILEFORM},
      {"empty", empty.string(), BASS_ERROR_FILEFORM},
      {"empty name", "", BASS_ERROR_FILEOPEN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BASS_StreamCreateFile(FALSE, c.path.c_str(), 0, 0, BASS_STREAM_DECODE), 0u) << c.what;
    EXPECT_EQ(BASS_ErrorGetCode(), c.code) << c.what;
  }
  const fs::path wav = MakeTone(dir_, "short.wav", 0.1);
  // A 0.1 s tone is about 17640 bytes plus its header, far short of the offset of 1048576.
  EXPECT_EQ(BASS_StreamCreateFile(FALSE, wav.c_str(), 1 << 20, 0, BASS_STREAM_DECODE), 0u) << "offset past the end";
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEOPEN);
}

}  // namespace

namespace {

// How an output starts with an intro: the intro file is added to the output
// mixer to be freed when it ends, the live push stream is re-added with a
// start delay of the intro's length and a one-second fade-in. The listener
// gets the intro, then the live audio fading in, and no live audio is lost.
TEST_F(FileStreamTest, IntroThenLiveAudioFadingInWithNothingLost) {
  const fs::path intro_file = MakeTone(dir_, "intro.wav", 0.5);
  ASSERT_FALSE(intro_file.empty());
  const HSTREAM out = BASS_Mixer_StreamCreate(44100, 2, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
  const HSTREAM live = BASS_StreamCreate(44100, 2, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, STREAMPROC_PUSH, nullptr);
  ASSERT_TRUE(BASS_Mixer_StreamAddChannel(out, live, 0));
  const std::u16string wide = Utf16(intro_file.string());
  const HSTREAM intro = BASS_StreamCreateFile(FALSE, wide.c_str(), 0, 0, kFlags);
  ASSERT_NE(intro, 0u);
  // Seconds carry the length from one stream to another, because a byte count only has meaning in
  // its own stream's format. Here 0.5 s becomes 176400 bytes of the mixer.
  const double intro_seconds = BASS_ChannelBytes2Seconds(intro, BASS_ChannelGetLength(intro, BASS_POS_BYTE));
  ASSERT_TRUE(BASS_Mixer_StreamAddChannel(out, intro, BASS_STREAM_AUTOFREE));
  const QWORD start = BASS_ChannelSeconds2Bytes(out, intro_seconds);
  // The delay can only be given when a source is added, so the live stream has to leave the mixer
  // first.
  ASSERT_TRUE(BASS_Mixer_ChannelRemove(live));
  ASSERT_TRUE(BASS_Mixer_StreamAddChannelEx(out, live, 0, start, 0));
  // Node positions are in mixer bytes, 352800 for one second, and count from the delayed start,
  // not from when the stream was added.
  const BASS_MIXER_NODE fade[] = {{0, 0.0f}, {BASS_ChannelSeconds2Bytes(out, 1.0), 1.0f}};
  ASSERT_TRUE(BASS_Mixer_ChannelSetEnvelope(live, BASS_MIXER_ENV_VOL, fade, 2));

  // Live audio arrives in 10 ms blocks; the feed reads what is queued.
  const std::vector<float> block(441 * 2, 0.5f);
  std::vector<float> heard;
  std::vector<float> buf(51200 / 4);
  std::size_t live_frames_put = 0;
  for (int b = 0; b < 250; ++b) {
    const DWORD queued = BASS_StreamPutData(live, block.data(), static_cast<DWORD>(block.size() * 4));
    live_frames_put += 441;
    // While the delay runs nothing is taken from the live stream, so its queue and with it each
    // read grow: 441 frames, then 882, and so on. If the reads are filled, the tenth brings the
    // total to 24255 frames and passes the 22050 of the intro.
    const QWORD wanted = BASS_ChannelSeconds2Bytes(out, BASS_ChannelBytes2Seconds(live, queued));
    const DWORD got = BASS_ChannelGetData(out, buf.data(), static_cast<DWORD>(std::min<QWORD>(wanted, 51200)));
    ASSERT_NE(got, 0xFFFFFFFFu);
    heard.insert(heard.end(), buf.begin(), buf.begin() + got / 4);
  }
  // Live audio still queued after the last block has to be counted too, or the total below would
  // fall short. The push stream is never marked as ended, so 0 bytes also stops the loop.
  for (;;) {  // drain what is left
    const DWORD got = BASS_ChannelGetData(out, buf.data(), 51200);
    if (got == 0 || got == 0xFFFFFFFF) break;
    heard.insert(heard.end(), buf.begin(), buf.begin() + got / 4);
  }
  const auto left = brenvoy::test::ChannelOf(heard, 2, 0);
  const std::size_t intro_frames = start / 8;
  // 22050 intro frames plus 250 * 441 live frames make 132300. It is an ASSERT because the indexes
  // below rely on that length.
  ASSERT_EQ(left.size(), intro_frames + live_frames_put) << "live audio delayed, not lost";
  std::vector<double> tone(left.begin() + 2205, left.begin() + intro_frames - 2205);
  EXPECT_NEAR(brenvoy::test::FitSine(tone, 44100).freq, 1000, 0.5);
  // Half a second into the one-second fade the gain is 0.5, and 0.5 of the 0.5 live level is 0.25.
  // Past the last node its value of 1 holds, so the later samples are at the full 0.5.
  EXPECT_NEAR(left[intro_frames + 22050], 0.25, 1e-3) << "half way through the fade";
  EXPECT_NEAR(left[intro_frames + 44100], 0.5, 1e-6);
  EXPECT_NEAR(left.back(), 0.5, 1e-6);
  BASS_CHANNELINFO info;
  EXPECT_FALSE(BASS_ChannelGetInfo(intro, &info)) << "the intro went when it ended";
}

}  // namespace
