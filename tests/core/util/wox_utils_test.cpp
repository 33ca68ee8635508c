/*
 * Checks a set of free helper functions for addresses, pseudo file names, times, text, folders,
 * processes and threads, largely by running tables of inputs against expected texts. Functions
 * with different return types are wrapped so that they all give a string, which lets one table
 * cover many of them. The extension lists and the remembered file version live in module state, so
 * tests that touch them use a fixture which keeps a TWoxUtilsModule alive. The folder, process and
 * thread tests work on real temporary files, child processes and clocks. Where a test changes the
 * environment or the default locale, it puts the old value back, since that state is shared by the
 * whole process.
 */
#include "core/util/wox_utils.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLocale>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // function returns. An existing file is replaced.
  std::ofstream(path, std::ios::binary) << text;
}

// GoogleTest builds a new fixture for each test, so each one starts with a freshly started module
// and ends it afterwards.
class WoxUtilsTest : public testing::Test {
 protected:
  TWoxUtilsModule module_;
};

// ---------------------------------------------------------------------------
// Stream address grammar: every listed edge case in one table.

TEST(AddressGrammarTest, EveryRoutineAndEdgeCase) {
  using Routine = std::function<std::string(std::string_view)>;
  // These wrappers turn numbers and booleans into text so that one table can hold rows for all the
  // routines.
  const Routine serverType = [](std::string_view s) { return std::to_string(GetServerType(s)); };
  const Routine publishPoint = [](std::string_view s) {
    return std::string(IsWMAPublishPoint(s) ? "push" : "pull");
  };
  const Routine wmaAddress = [](std::string_view s) { return GetWMAAddress(s); };
  const Routine wmaPort = [](std::string_view s) { return std::to_string(GetWMAPort(s)); };
  const Routine wmaClients = [](std::string_view s) {
    return std::to_string(GetWMAMaxClients(s));
  };
  const Routine user = [](std::string_view s) { return ExtractLoginUser(s); };
  const Routine password = [](std::string_view s) { return ExtractLoginPassword(s); };

  // A "/" right after these lies 99 characters after the ":" (the last one the
  // 100-character window sees); one more character pushes it out.
  const std::string colonThen98 = "host:" + std::string(98, 'x');
  // The same with two-byte characters: the window counts characters, not bytes.
  std::string wide98 = "host:";
  // Each round adds one character of two bytes: 98 characters but 196 bytes, far past a window of
  // 100 counted in bytes.
  for (int i = 0; i < 98; ++i) wide98 += "\xC3\xA9";

  // The rows point at the local wrappers above, which must outlive the table. The type rows show
  // the rule: "WMA=" in capitals gives 5; without a ":" or with a "/" seen after it the result is
  // 1; otherwise a "," gives 2 and its absence 0. So "host:8000/live,1" is 1, because the "/"
  // counts before the ",".
  const struct {
    const char* routine;
    const Routine* fn;
    std::string input;
    std::string expected;
  } cases[] = {
      // GetServerType
      {"type: empty", &serverType, "", "0"},
      {"type: WMA push", &serverType, "WMA=http://wm.example:8080/live", "5"},
      {"type: WMA pull", &serverType, "WMA=8080;5", "5"},
      {"type: lower-case wma= follows the ':' rules", &serverType, "wma=host:8000", "0"},
      {"type: lower-case wma= with a path", &serverType, "wma=http://host:8080/p", "1"},
      {"type: host and port", &serverType, "radio.example.com:8000", "0"},
      {"type: host, port and stream id", &serverType, "radio.example.com:8000,1", "2"},
      {"type: ',' before the ':'", &serverType, "a,b:8000", "2"},
      {"type: host, port and mount", &serverType, "radio.example.com:8000/live", "1"},
      {"type: mount and a ','", &serverType, "host:8000/live,1", "1"},
      {"type: bare host", &serverType, "radio.example.com", "1"},
      {"type: bare host with ','", &serverType, "radio,example", "1"},
      {"type: built-in server (any client)", &serverType, "[IA]:8000:50", "0"},
      {"type: built-in server (local)", &serverType, "[IL]:8000", "0"},
      {"type: '/' 99 characters after ':' seen", &serverType, colonThen98 + "/m", "1"},
      {"type: '/' 100 characters after ':' unseen", &serverType, colonThen98 + "x/m", "0"},
      {"type: unseen '/' with ','", &serverType, colonThen98 + "x/m,2", "2"},
      {"type: window counts characters", &serverType, wide98 + "/m", "1"},
      {"type: window of multi-byte characters ends", &serverType, wide98 + "\xC3\xA9/m", "0"},
      // Windows Media addresses
      {"push: any '/'", &publishPoint, "WMA=http://wm.example:8080/live", "push"},
      {"push: '/' at the end", &publishPoint, "WMA=server/", "push"},
      {"pull: no '/'", &publishPoint, "WMA=8080;5", "pull"},
      {"address: without WMA=", &wmaAddress, "WMA=http://wm.example:8080/live",
       "http://wm.example:8080/live"},
      {"address: nothing after WMA=", &wmaAddress, "WMA=", ""},
      {"port: one-digit limit", &wmaPort, "WMA=8080;5", "8080"},
      {"port: three-digit limit", &wmaPort, "WMA=9000;150", "9000"},
      {"port: no digits", &wmaPort, "WMA=;5", "0"},
      {"port: empty", &wmaPort, "WMA=", "0"},
      {"port: too large for 32 bits", &wmaPort, "WMA=99999999999;5", "0"},
      {"clients: one digit", &wmaClients, "WMA=8080;5", "5"},
      {"clients: two digits", &wmaClients, "WMA=8080;50", "50"},
      {"clients: three digits, first two count", &wmaClients, "WMA=8080;150", "15"},
      {"clients: no digits", &wmaClients, "WMA=8080;", "0"},
      {"clients: empty", &wmaClients, "WMA=", "0"},
      {"clients: first character never read", &wmaClients, "WMA=7", "0"},
      // Credentials
      {"user: two ':' split at the first", &user, "dj:pa:ss", "dj"},
      {"password: keeps the second ':'", &password, "dj:pa:ss", "pa:ss"},
      {"user: no ':'", &user, "secret", ""},
      {"password: no ':'", &password, "secret", "secret"},
      {"user: leading ':'", &user, ":secret", ""},
      {"password: leading ':'", &password, ":secret", "secret"},
      {"user: trailing ':'", &user, "dj:", "dj"},
      {"password: trailing ':'", &password, "dj:", ""},
      {"user: empty", &user, "", ""},
      {"password: empty", &password, "", ""},
  };
  for (const auto& c : cases) {
    // For "WMA=8080;150" the limit comes out as 15, since two digits are read, while the port of
    // "WMA=9000;150" is still found as 9000. A port too large for 32 bits gives 0.
    EXPECT_EQ((*c.fn)(c.input), c.expected) << c.routine;
  }
}

TEST(AddressGrammarTest, BuiltInServerAddressFields) {
  // The port is kept twice, as the text that was written and as a number. 65536 does not fit into
  // 16 bits, so the number is absent while the text stays "65536". The listener limit falls back
  // to 0 when it is missing, not a number or too large for 32 bits, but a negative limit such as
  // -5 is passed through.
  const struct {
    const char* address;
    const char* portText;
    std::optional<std::uint16_t> port;
    std::int32_t maxListeners;
  } cases[] = {
      {"[IA]:8000:50", "8000", 8000, 50},
      {"[IL]:8000", "8000", 8000, 0},
      {"[IA]:8000:0", "8000", 8000, 0},
      {"[IA]:8000:many", "8000", 8000, 0},
      {"[IA]:8000:-5", "8000", 8000, -5},
      {"[IA]:8000:99999999999", "8000", 8000, 0},
      {"[IA]:65536:10", "65536", {}, 10},
      {"[IA]::10", "", {}, 10},
      {"[IA]", "", {}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(IsInternalServerAddress(c.address));
    const TInternalServerAddress fields = SplitInternalServerAddress(c.address);
    EXPECT_EQ(fields.portText, c.portText) << c.address;
    EXPECT_EQ(fields.port, c.port) << c.address;
    EXPECT_EQ(fields.maxListeners, c.maxListeners) << c.address;
  }
  EXPECT_FALSE(IsInternalServerAddress("host:8000"));
  EXPECT_FALSE(IsInternalServerAddress("[i]:8000"));
}

// ---------------------------------------------------------------------------
// Extension lists

TEST_F(WoxUtilsTest, ExtensionListsInTheirOrder) {
  // The comparison covers order and repeats: "mp3" stands in the list twice, and "wmv" and "mp4"
  // belong to both the audio and the video list. Removing a repeat changes the count of 37.
  const std::vector<std::string> audio = {
      "wav", "mp3", "ogg", "wma", "wmv", "cda", "spx", "aac", "mp4", "ac3", "alac", "mpc", "ofr",
      "tta", "wv", "mp2", "m4a", "m4b", "flac", "mp3", "ape", "mac", "mp+", "mpp", "ofs", "fla",
      "oga", "midi", "mid", "rmi", "kar", "opus", "aif", "aiff", "aifc", "dff", "dsf"};
  EXPECT_EQ(AudioExtensions().size(), 37u);
  EXPECT_EQ(AudioExtensions(), audio);
  const std::vector<std::string> video = {"3gp", "avi", "divx", "flv", "mkv", "mov",
                                          "mpeg", "mpg", "vob", "wmv", "mp4", "m2ts"};
  EXPECT_EQ(VideoExtensions(), video);
}

// Uses plain TEST because the fixture would already have a module running. The lists must be
// unavailable before the module starts and again after it ends.
TEST(WoxUtilsModuleTest, ListsExistOnlyWhileTheModuleRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // other threads may run
  // The statement runs in a child process, so its abort does not end the test run; the second
  // argument must match what the child writes to stderr.
  EXPECT_DEATH((void)AudioExtensions(), "extension list");
  {
    TWoxUtilsModule module;
    EXPECT_FALSE(VideoExtensions().empty());
  }
  EXPECT_DEATH((void)VideoExtensions(), "extension list");
}

// ---------------------------------------------------------------------------
// Time, version and tick

TEST(TimeTextTest, DurationAndPlayTime) {
  // 3723400 ms is 1 h, 2 min, 3 s and 400 ms: the duration shows 1:02:03, while the play time has
  // no hours and counts 60 + 2 = 62 minutes. Fractions are cut, not rounded, so 999 ms is still
  // 0:00:00 and 00:00.9.
  const struct {
    std::int64_t ms;
    const char* duration;
    const char* playTime;
  } cases[] = {
      {0, "0:00:00", "00:00.0"},
      {999, "0:00:00", "00:00.9"},
      {3723400, "1:02:03", "62:03.4"},
      {59999, "0:00:59", "00:59.9"},
      {60000, "0:01:00", "01:00.0"},
      {100LL * 3600 * 1000 + 1, "100:00:00", "6000:00.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.ms), c.duration) << c.ms;
    EXPECT_EQ(FormatPlayTime(c.ms), c.playTime) << c.ms;
  }
}

TEST_F(WoxUtilsTest, FileVersionKeepsTheFirstNonEmptyResult) {
  const std::string other = (brenvoy::test::MakeTempDir("ver") / "plain.txt").string();
  WriteFile(other, "no version here");
  // The link leads to the running test program, the one file here that is known to carry a
  // version.
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  // This call has to come first: once a version has been found, it is returned for any path, as
  // the last two checks show.
  EXPECT_EQ(GetFileVersionStr(other), "");  // a file without a version is not kept
  const std::string version = GetFileVersionStr(self);
  EXPECT_EQ(version, "0.1.0.0");
  EXPECT_EQ(GetFileVersionStr(other), version);
  // A path that does not exist still gives the kept version.
  EXPECT_EQ(GetFileVersionStr("/no/such/file"), version);
}

TEST_F(WoxUtilsTest, KeptVersionIsClearedAtModuleEnd) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  EXPECT_FALSE(GetFileVersionStr(self).empty());
  // Clears the kept version while the fixture's module object still exists. The missing file then
  // gives an empty string, which proves that nothing was remembered.
  WoxUtilsFinalizeSystem();
  EXPECT_EQ(GetFileVersionStr("/no/such/file"), "");
}

TEST(TickTest, FallbackKeepsCountingAcrossA32BitWrap) {
  // The readings include two wraps and one repeat. Going from 0xFFFFFFFF to 5 the value gets
  // smaller, so 2^32 is added and the result is 0x100000005. The second 5 is equal, not smaller,
  // and must not count as another wrap. The step from 0xFFFFFFF0 to 7 is the second wrap and gives
  // 0x200000007.
  const std::array<std::uint32_t, 7> readings = {100u,         0xFFFFFF00u, 0xFFFFFFFFu, 5u,
                                                 5u,           0xFFFFFFF0u, 7u};
  const std::array<std::uint64_t, 7> expected = {
      100u, 0xFFFFFF00u, 0xFFFFFFFFu, 0x100000005u, 0x100000005u, 0x1FFFFFFF0u, 0x200000007u};
  std::size_t next = 0;
  // The fake clock hands out the next reading on each call, so Now must read it exactly once or
  // the results shift against the expected ones.
  TWrappingTick tick([&] { return readings[next++]; });
  std::uint64_t previous = 0;
  for (std::size_t i = 0; i < readings.size(); ++i) {
    const std::uint64_t now = tick.Now();
    EXPECT_EQ(now, expected[i]) << "reading " << i;
    EXPECT_GE(now, previous);
    previous = now;
  }
}

TEST(TickTest, TickIsMonotonicMilliseconds) {
  // The tick source is bound before the first reading, so both readings come from the same clock.
  BindGetTickCount64();
  const std::uint64_t before = GetTickCount64Ex();
  std::this_thread::sleep_for(30ms);
  const std::uint64_t after = GetTickCount64Ex();
  // One millisecond of slack below the 30 ms slept. The wide upper bound allows for a busy machine
  // and still catches a wrong unit such as microseconds.
  EXPECT_GE(after - before, 29u);
  EXPECT_LT(after - before, 5000u);
}

// ---------------------------------------------------------------------------
// Text

TEST(TextTest, URLEncodeAnsi) {
  // The text is converted from UTF-8 to Windows-1252 first and escaped byte by byte afterwards, so
  // "é" gives one escape, %E9, and not two. Whatever cannot be converted turns into "?", which is
  // then escaped itself as %3F. A space becomes "+", and a real "+" therefore has to become %2B.
  const struct {
    const char* text;
    const char* encoded;
  } cases[] = {
      {"a b", "a+b"},
      {"AZaz09", "AZaz09"},
      {"!$'()*-.@_", "!$'()*-.@_"},
      {"~", "%7E"},
      {"/", "%2F"},
      {"a&b=c?d#e%f+g", "a%26b%3Dc%3Fd%23e%25f%2Bg"},
      {"caf\xC3\xA9", "caf%E9"},                     // é is 0xE9 in Windows-1252
      {"\xE2\x82\xAC", "%80"},                      // € is 0x80
      {"\xC3\xBF", "%FF"},                          // ÿ
      {"\xD0\xAF", "%3F"},                          // Cyrillic: not in the code page, "?"
      {"x\xFFy", "x%3Fy"},                          // a broken UTF-8 byte: "?"
      {"x\xE2\x82y", "x%3F%3Fy"},                   // a cut sequence does not swallow the "y"
      {"\t\n", "%09%0A"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(URLEncodeAnsi(c.text), c.encoded) << c.text;
}

TEST(TextTest, LastPosAndInvalidFileNameChars) {
  // Positions count from 1, which leaves 0 free to mean not found. An empty search text and one
  // longer than the string also give 0.
  EXPECT_EQ(LastPos("/", "a/b/c/d"), 6u);  // third of three
  EXPECT_EQ(LastPos("x", "a/b/c/d"), 0u);
  EXPECT_EQ(LastPos("ab", "abxab"), 4u);
  EXPECT_EQ(LastPos("", "abc"), 0u);
  EXPECT_EQ(LastPos("abcd", "abc"), 0u);
  EXPECT_EQ(LastPos("a", "a"), 1u);

  // Forbidden characters are dropped and not replaced, so the neighbouring letters close up. Both
  // kinds of slash count as forbidden.
  EXPECT_EQ(RemoveInvalidFileNameChars("a\"b*c/d:e<f>g?h\\i|j"), "abcdefghij");
  EXPECT_EQ(RemoveInvalidFileNameChars("Rock & Roll (80's)"), "Rock & Roll (80's)");
}

TEST(TextTest, StrToAnsiBufferNeverWritesPastTheBuffer) {
  // The limit n counts stored characters without the terminating zero, so the buffer needs n + 1
  // bytes. It applies after the conversion to Windows-1252: "café" is five bytes in UTF-8 but fits
  // into n = 4.
  const struct {
    const char* text;
    std::size_t n;
    const char* stored;
  } cases[] = {
      {"hello", 10, "hello"}, {"hello", 5, "hello"}, {"hello", 4, "hell"},
      {"hello", 0, ""},       {"", 3, ""},           {"caf\xC3\xA9", 4, "caf\xE9"},
      {"caf\xC3\xA9", 3, "caf"},
  };
  for (const auto& c : cases) {
    // n + 1 usable bytes between guard bytes.
    std::vector<char> memory(c.n + 3, '#');
    // Skips the front guard byte. For n = 4 the block has 7 bytes: guard, four characters, the
    // zero, guard. A terminating zero written one byte too far would overwrite the back guard.
    char* const buffer = memory.data() + 1;
    StrToAnsiBuffer(c.text, buffer, c.n);
    EXPECT_STREQ(buffer, c.stored) << c.text << " n=" << c.n;
    EXPECT_EQ(memory.front(), '#');
    EXPECT_EQ(memory.back(), '#') << "wrote past the buffer: " << c.text << " n=" << c.n;
  }
}

// ---------------------------------------------------------------------------
// Pseudo file names

TEST_F(WoxUtilsTest, PseudoFileNames) {
  using Routine = std::function<std::string(std::string_view)>;
  // Takes a plain function pointer and captures it by value, so the returned wrapper does not
  // depend on this lambda's argument staying alive.
  const auto flag = [](bool (*fn)(std::string_view)) {
    return Routine([fn](std::string_view s) { return std::string(fn(s) ? "true" : "false"); });
  };
  // The argument is auto because the wrapped functions need not share one return type; to_string
  // picks the fitting overload.
  const auto number = [](auto fn) {
    return Routine([fn](std::string_view s) { return std::to_string(fn(s)); });
  };
  const Routine isURL = flag(IsURL);
  const Routine lineIn = number(GetLineInIndex);
  const Routine isLineIn = flag(IsLineIn);
  const Routine isVideo = flag(IsVideoFile);
  const Routine duration = number(GetDurationSuffix);
  const Routine cut = [](std::string_view s) { return CutAtLastSpace(s); };
  const Routine podcast = flag(IsPodcastURL);
  const Routine display = [](std::string_view s) { return GetSourceDisplayName(s); };
  const Routine pause = flag(IsPauseCommand);
  const Routine dtmf = flag(IsDTMFCommand);
  const Routine digits = [](std::string_view s) { return GetDTMFDigits(s); };
  const Routine tts = flag(IsTTSCommand);
  const Routine rate = number(GetTTSRate);
  const Routine sayTime = flag(IsSayTimeCommand);

  // The duration rows show two units: a bare number means minutes, so "line.in 5" is 5 * 60000 =
  // 300000 ms, and "#" means seconds, so "#30" is 30000 ms. A suffix that is not a number gives 0.
  // "podcast" counts only when another word follows it, and a line-in name must be in the last
  // path part, as "/line.in/song.mp3" shows. A display name loses folder and extension, but a URL
  // is left whole.
  const struct {
    const Routine* fn;
    const char* input;
    const char* expected;
  } cases[] = {
      {&isURL, "http://a", "true"},      {&isURL, "HTTPS://a", "true"},
      {&isURL, "ftp://a", "true"},       {&isURL, "MMS://a", "true"},
      {&isURL, "rtsp://a", "false"},     {&isURL, "/music/http://", "false"},
      {&lineIn, "LINE.IN", "1"},         {&lineIn, "Line.In.5", "1"},
      {&lineIn, "/x/line.in", "1"},      {&lineIn, "line2.in", "2"},
      {&lineIn, "LINE2.IN 5", "2"},      {&lineIn, "line3.in", "0"},
      {&lineIn, "/line.in/song.mp3", "0"}, {&isLineIn, "line.in", "true"},
      {&isLineIn, "song.mp3", "false"},
      {&isVideo, "clip.MKV", "true"},    {&isVideo, "clip.m2ts", "true"},
      {&isVideo, "clip.mp3", "false"},   {&isVideo, "clip.mp", "true"},  // part of "mpeg"
      {&isVideo, "clip.v", "true"},      {&isVideo, "clip", "false"},
      {&isVideo, "clip.", "false"},      {&isVideo, "dir.avi/clip", "false"},
      {&duration, "line.in 5", "300000"}, {&duration, "line.in #30", "30000"},
      {&duration, "line.in", "0"},       {&duration, "line.in x", "0"},
      {&duration, "line.in #", "0"},     {&duration, "line.in ", "0"},
      {&cut, "http://a/feed podcast 3", "http://a/feed podcast"},
      {&cut, "line.in  5", "line.in"},   {&cut, "nospace", "nospace"},
      {&podcast, "http://a/feed podcast", "false"},
      {&podcast, "http://a/feed podcast 3", "true"},
      {&podcast, "http://a/feed PodCast 3", "true"},
      {&podcast, "http://a/feed other 3", "false"},
      {&display, "http://a/b.mp3", "http://a/b.mp3"},
      {&display, "/music/Artist - Song.mp3", "Artist - Song"},
      {&display, "Song", "Song"},
      {&pause, "pause 5", "true"},       {&pause, "PAUSE 5", "true"},
      {&pause, "/x/pause 5", "true"},    {&pause, "pause", "false"},
      {&pause, "pause5", "false"},
      {&dtmf, "DTMF=123", "true"},       {&dtmf, "dtmf123", "false"},
      {&digits, "dtmf=12ab#*", "12AB#*"}, {&digits, "dtmf=", ""},
      {&tts, "TTS=05 hi", "true"},       {&tts, "tts", "false"},
      {&rate, "tts=05 hi", "5"},         {&rate, "tts=-3 hi", "-3"},
      {&rate, "tts=xx hi", "0"},         {&rate, "tts=", "0"},
      {&sayTime, "SayTime=1", "true"},   {&sayTime, "saytime", "false"},
  };
  for (const auto& c : cases) EXPECT_EQ((*c.fn)(c.input), c.expected) << c.input;
}

TEST(PseudoFileNameTest, TTSTextFillsTheTimePlaceholders) {
  // A default-constructed QLocale is the current default. It is saved because setDefault acts on
  // the whole process, and the weekday and month names expected below are English.
  const QLocale saved;
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  // The fields are set by hand and not normalised by mktime, so the weekday must be filled in to
  // match the date. Years count from 1900, months from 0 and weekdays from Sunday as 0.
  std::tm when{};
  when.tm_year = 2026 - 1900;
  when.tm_mon = 2;   // March
  when.tm_mday = 7;
  when.tm_wday = 6;  // Saturday
  when.tm_hour = 9;
  when.tm_min = 5;
  when.tm_sec = 0;
  // The numbers are not padded, so 09:05:00 reads "9:5:0". The placeholder %h occurs twice and
  // must be filled both times. The text starts after the rate and its space.
  EXPECT_EQ(GetTTSText("tts=05 It is %h:%m:%s on %dw, %M %D. %h again", when),
            "It is 9:5:0 on Saturday, March 7. 9 again");
  // "%d" is no placeholder without the "w", and "%H" and "%S" differ from "%h" and "%s" by case,
  // so all three stay as they are.
  EXPECT_EQ(GetTTSText("tts=05 %d %H %S", when), "%d %H %S");  // case sensitive
  EXPECT_EQ(GetTTSText("tts=05", when), "");
  // Reached even when a check above fails, because EXPECT_EQ does not leave the function.
  QLocale::setDefault(saved);
}

// ---------------------------------------------------------------------------
// Folders

TEST(FolderTest, SpecialFolders) {
  // The test main points XDG_DATA_HOME at a private folder.
  const std::string appData = GetSpecialFolderPath(CSIDL_APPDATA);
  EXPECT_EQ(appData, std::string(std::getenv("XDG_DATA_HOME")) + "/");

  const char* savedDirs = std::getenv("XDG_DATA_DIRS");
  // Copies the text before setenv is called, because that may invalidate the pointer from getenv.
  // Afterwards the pointer serves only to tell whether the variable was set.
  const std::string saved = savedDirs ? savedDirs : "";
  setenv("XDG_DATA_DIRS", "/srv/shared:/usr/share", 1);
  // Of the colon-separated list the first folder is used, and a "/" is appended.
  EXPECT_EQ(GetSpecialFolderPath(CSIDL_COMMON_APPDATA), "/srv/shared/");
  unsetenv("XDG_DATA_DIRS");
  // Without the variable the first entry of the XDG default list is used.
  EXPECT_EQ(GetSpecialFolderPath(CSIDL_COMMON_APPDATA), "/usr/local/share/");
  // If the variable was not set at the start, the unsetenv above has already restored that state.
  if (savedDirs) setenv("XDG_DATA_DIRS", saved.c_str(), 1);

  const std::string documents = GetSpecialFolderPath(CSIDL_PERSONAL);
  // The documents folder depends on the account that runs the test, so just its form is checked:
  // not empty and ending in "/".
  EXPECT_FALSE(documents.empty());
  EXPECT_EQ(documents.back(), '/');
  // An unknown folder number gives an empty string, without the trailing "/".
  EXPECT_EQ(GetSpecialFolderPath(0x7777), "");
}

TEST(FolderTest, CopyFolderOverwriteAndErrors) {
  const fs::path root = brenvoy::test::MakeTempDir("copy");
  const fs::path source = root / "src";
  WriteFile(source / "a.txt", "new a");
  WriteFile(source / "sub" / "deep" / "b.txt", "new b");

  const fs::path target = root / "dst" / "nested";
  // The target already holds a file with the same name and other contents, so the two overwrite
  // settings can be told apart.
  WriteFile(target / "a.txt", "old a");
  // The third argument is overwrite, the fourth asks for errors to be raised. With overwrite off,
  // an existing file is left alone and does not count as an error, and the missing folders
  // "sub/deep" are created.
  CopyFolder(source.string(), target.string(), false, true);
  EXPECT_EQ(ReadFile(target / "a.txt"), "old a");
  EXPECT_EQ(ReadFile(target / "sub" / "deep" / "b.txt"), "new b");

  // A read-only target must not stop an overwrite that was asked for.
  fs::permissions(target / "a.txt", fs::perms::owner_read, fs::perm_options::replace);
  CopyFolder(source.string(), target.string(), true, true);
  EXPECT_EQ(ReadFile(target / "a.txt"), "new a");

  // A link to nothing cannot be copied: raised with its code, else skipped.
  fs::create_symlink(root / "missing", source / "broken");
  try {
    CopyFolder(source.string(), (root / "dst2").string(), true, true);
    // Reached when no exception came. FAIL returns from the test, so the checks below do not run
    // in that case.
    FAIL() << "no error";
  } catch (const ECopyFolderError& e) {
    // The code is the system's error number; 2 is ENOENT, because the link's target does not
    // exist. The message names the link itself and not what it points to.
    EXPECT_EQ(std::string(e.what()), "Code 2. Cannot copy \"" + (source / "broken").string() +
                                         "\" to \"" + (root / "dst2" / "broken").string() + "\"");
  }
  // With raising switched off the broken link is passed over, and the copy still reaches the file
  // in the deepest folder.
  EXPECT_NO_THROW(CopyFolder(source.string(), (root / "dst3").string(), true, false));
  EXPECT_EQ(ReadFile(root / "dst3" / "sub" / "deep" / "b.txt"), "new b");
}

TEST(FolderTest, ListFileNamesByExtAndFolderFiles) {
  const fs::path root = brenvoy::test::MakeTempDir("list");
  // One name for each rule: matching, matching in another case, the extension in the middle,
  // another extension, and a name that is nothing but the extension.
  for (const char* name : {"rock.eqp", "Jazz.EQP", "pop.eqp.bak", "x.cmp", ".eqp"}) {
    WriteFile(root / name, "");
  }
  WriteFile(root / "sub" / "inner.eqp", "");

  std::vector<std::string> names = {"stale"};
  ListFileNamesByExt(root.string(), "eqp", names);
  // The names come back sorted and without their extension. The extension matches in any case, so
  // "Jazz.EQP" counts; ".eqp" would leave an empty name and is left out, and the file in "sub" is
  // not looked at. The old entry is gone.
  EXPECT_EQ(names, (std::vector<std::string>{"Jazz", "rock"}));
  ListFileNamesByExt((root / "missing").string(), "eqp", names);
  EXPECT_TRUE(names.empty());

  // The filter receives the full path: ".eqp" alone has 4 characters and would fail the size test,
  // yet the result below contains it. The comparison respects case, so "Jazz.EQP" is rejected
  // here, unlike above.
  const auto onlyEqp = [](const std::string& name) {
    return name.size() > 4 && name.substr(name.size() - 4) == ".eqp";
  };
  std::vector<std::string> files;
  ListFolderFiles(root.string(), false, onlyEqp, files);
  EXPECT_EQ(files, (std::vector<std::string>{(root / ".eqp").string(),
                                             (root / "rock.eqp").string()}));
  ListFolderFiles(root.string(), true, onlyEqp, files);
  // The two files from the root plus "sub/inner.eqp".
  EXPECT_EQ(files.size(), 3u);
  ListFolderFiles(root.string(), false, nullptr, files);
  // A null filter accepts all files: the five written in the loop.
  EXPECT_EQ(files.size(), 5u);  // files only, no folder
  ListFolderFiles((root / "missing").string(), true, nullptr, files);
  EXPECT_TRUE(files.empty());
  // An empty folder name gives an empty list and is not read as the current folder.
  ListFolderFiles("", true, nullptr, files);
  EXPECT_TRUE(files.empty());
}

// ---------------------------------------------------------------------------
// Processes and threads

TEST(ProcessTest, StartProcess) {
  std::string error = "old";
  // A command of spaces only is refused, and the error text is emptied. A caller therefore has to
  // look at the result and not at the text to see the failure.
  EXPECT_FALSE(StartProcess("   ", nullptr, error));
  EXPECT_EQ(error, "");

  platform::os::Process process;
  // Spaces around the command are ignored, and the quotes keep "exit 3" together as one argument
  // for sh. Exit code 3 can then come only from a command that was split correctly.
  ASSERT_TRUE(StartProcess("  sh -c \"exit 3\"  ", &process, error)) << error;
  const auto status = process.WaitFor(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 3);

  EXPECT_FALSE(StartProcess("/no/such/program --flag", &process, error));
  // The message holds the system's error number in brackets; 2 is ENOENT.
  EXPECT_NE(error.find("(2)"), std::string::npos) << error;

  // Without a handle the process runs on after the call.
  const fs::path marker = brenvoy::test::MakeTempDir("proc") / "done";
  // The file appears about 0.2 s after the start, when the call has long returned without a handle
  // to the process.
  ASSERT_TRUE(StartProcess("sh -c \"sleep 0.2; touch '" + marker.string() + "'\"", nullptr, error))
      << error;
  // Polls for up to 100 * 50 ms = 5 s and stops as soon as the file exists.
  for (int i = 0; i < 100 && !fs::exists(marker); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fs::exists(marker));
}

TEST(ProcessTest, HardExitEndsAHungProcessWithCodeZero) {
  // The exit ends the whole process, so it has to happen in a child while the test itself watches
  // from outside.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ScheduleHardExit(300ms);
    std::this_thread::sleep_for(30s);  // a shutdown that hangs
    // Reached only if the guard did not act within 30 s; the 7 would then differ from the expected
    // 0. _exit also keeps the child from returning into the test runner as a second copy.
    _exit(7);
  }
  std::this_thread::sleep_for(100ms);
  int status = 0;
  // With WNOHANG, 0 means the child is still running. The check comes after about 100 ms, well
  // before the 300 ms delay is over.
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "ended before the delay";
  // The limit of 10 s lies far below the child's sleep of 30 s, so a child that ends in this time
  // was ended by the guard.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  pid_t ended = 0;
  while (ended == 0 && std::chrono::steady_clock::now() < deadline) {
    ended = waitpid(child, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(20ms);
  }
  if (ended == 0) {
    // Ends and collects the child before FAIL leaves the test, so that no process is left behind.
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the guard did not end the process";
  }
  // A normal exit is required: a process killed by a signal would fail here even though it ended.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A thread object that notes when it is freed.
class SlowThread {
 public:
  // The thread works with the caller's flags and not with this object's members, so those flags
  // must live until it has finished.
  SlowThread(std::atomic<bool>& stopSeen, std::atomic<bool>& freed)
      : freed_(freed), thread_([&stopSeen](std::stop_token stop) {
          while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
          std::this_thread::sleep_for(200ms);  // slow to finish
          stopSeen = true;
        }) {}
  // Runs before thread_ is destroyed. If the object were freed without a join, freed_ would be set
  // first and the wait for the thread would follow in the jthread destructor.
  ~SlowThread() { freed_ = true; }
  // These three carry the names of the std::jthread methods, so FreeThreadInBackground can take
  // either type, as the test below does.
  void request_stop() { thread_.request_stop(); }
  bool joinable() const { return thread_.joinable(); }
  void join() { thread_.join(); }

 private:
  std::atomic<bool>& freed_;
  std::jthread thread_;
};

TEST(ThreadTest, FreeThreadInBackgroundReturnsAtOnceAndEndsTheThread) {
  std::atomic<bool> stopSeen{false};
  std::atomic<bool> freed{false};
  const auto start = std::chrono::steady_clock::now();
  FreeThreadInBackground(std::make_unique<SlowThread>(stopSeen, freed));
  // The thread needs at least 200 ms after the stop request, so a call that waited for it could
  // not return within 150 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_FALSE(stopSeen.load());
  // Waits up to 3 s. The background work still uses the two local flags, so the test must not
  // return before the object is freed.
  for (int i = 0; i < 300 && !freed; ++i) std::this_thread::sleep_for(10ms);
  // Already true when freed is seen, because the thread was joined before its object was
  // destroyed.
  EXPECT_TRUE(stopSeen.load());
  EXPECT_TRUE(freed.load());

  FreeThreadInBackground(std::unique_ptr<std::jthread>());  // none: nothing happens
}

}  // namespace
