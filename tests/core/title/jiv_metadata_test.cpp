// The title reader with the sources that need no network: text files and
// their encodings, the fixed text, the relayed stream's hook and the XML file;
// the settings copy, the thread's start, stop and immediate reads.
#include "core/title/jiv_metadata.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/main_thread.h"
#include "tests/core/title/title_test_support.h"

namespace {

using namespace std::chrono_literals;
using brenvoy::test::HangGuard;
using brenvoy::test::ReaderStopper;
using brenvoy::test::TitleReaderTest;
using Lines = std::vector<std::string>;

// "é" and "€" in UTF-8, as every title comes out.
constexpr const char* kEAcute = "\xC3\xA9";
// The euro tells the two single-byte code pages apart: Windows-1252 has it at 0x80, while
// ISO-8859-1 has no euro at all.
constexpr const char* kEuro = "\xE2\x82\xAC";

// Splits each unit by shifting, so the result doesn't depend on the byte order of the machine
// running the tests. U+20AC becomes AC 20 in little-endian order and 20 AC in big-endian order. No
// byte-order mark is added; rows that need one put it in front themselves.
std::string Utf16Bytes(std::u16string_view units, bool bigEndian) {
  std::string bytes;
  for (const char16_t unit : units) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    bytes += bigEndian ? high : low;
    bytes += bigEndian ? low : high;
  }
  return bytes;
}

TEST(TitleTextDecoding, TextFileEncodingsAndLineEnds) {
  struct Case {
    const char* name;
    // A std::string, because some rows contain a NUL. Those rows pass their length: FF FE 41 00 42
    // is a mark, one whole unit "A" and half a unit, and that half comes out as U+FFFD.
    std::string bytes;
    Lines lines;
  };
  // Literals such as "\xBF" "Caf" are split on purpose: C, a and f are hex digits and would
  // otherwise be read as part of the escape. The line rows fix the counting rule: a final line
  // break ends the last line without opening another, so "d\r\n" adds one line, "\r\n" alone gives
  // one empty line and an empty file gives none.
  const std::vector<Case> cases = {
      {"UTF-8 mark", "\xEF\xBB\xBF" "Caf\xC3\xA9 \xE2\x82\xAC", {std::string("Caf") + kEAcute + " " + kEuro}},
      {"UTF-16 LE mark", "\xFF\xFE" + Utf16Bytes(u"Caf\u00E9\r\n\u20AC", false), {std::string("Caf") + kEAcute, kEuro}},
      {"UTF-16 BE mark", "\xFE\xFF" + Utf16Bytes(u"Caf\u00E9\r\n\u20AC", true), {std::string("Caf") + kEAcute, kEuro}},
      {"UTF-16 cut in half a character", std::string("\xFF\xFE" "A\0B", 5), {"A\xEF\xBF\xBD"}},
      {"no mark: Windows-1252", "Caf\xE9 \x80", {std::string("Caf") + kEAcute + " " + kEuro}},
      {"no mark: UTF-8 bytes are still Windows-1252", "Caf\xC3\xA9", {"Caf\xC3\x83\xC2\xA9"}},
      {"CR LF, LF and CR all end lines", "a\r\nb\nc\rd\r\n", {"a", "b", "c", "d"}},
      {"empty lines kept", "a\r\n\r\nb", {"a", "", "b"}},
      {"empty file has no lines", "", {}},
      {"a mark alone has no lines", "\xEF\xBB\xBF", {}},
      {"one line break is one empty line", "\r\n", {""}},
      {"a NUL ends the text", std::string("a\0b\nc", 5), {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TextFileLines(c.bytes), c.lines);
  }
}

// Without a byte-order mark an XML file is UTF-8 unless its declaration says
// otherwise; a text file of the same bytes keeps the ANSI rule.
TEST(TitleTextDecoding, XmlFileEncodingRule) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const std::string cafe = std::string("Caf") + kEAcute;
  // The rows fix an order of precedence: a byte-order mark first, then UTF-16 recognised from its
  // byte pattern, then the declared encoding, then UTF-8. A declared UTF-16 can't be true when the
  // declaration itself was readable as single bytes, so that claim is ignored.
  const std::vector<Case> cases = {
      {"no declaration: UTF-8", "<t>Caf\xC3\xA9</t>", "<t>" + cafe + "</t>"},
      {"declaration without encoding: UTF-8", "<?xml version=\"1.0\"?><t>Caf\xC3\xA9</t>",
       "<?xml version=\"1.0\"?><t>" + cafe + "</t>"},
      {"declared UTF-8", "<?xml version='1.0' encoding='UTF-8'?><t>Caf\xC3\xA9</t>",
       "<?xml version='1.0' encoding='UTF-8'?><t>" + cafe + "</t>"},
      {"declared ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><t>Caf\xE9</t>",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><t>" + cafe + "</t>"},
      {"declared windows-1252, blanks around =", "<?xml version=\"1.0\" encoding = 'windows-1252'?>\x80",
       std::string("<?xml version=\"1.0\" encoding = 'windows-1252'?>") + kEuro},
      {"declared KOI8-R", "<?xml version=\"1.0\" encoding=\"KOI8-R\"?>\xC1", "<?xml version=\"1.0\" encoding=\"KOI8-R\"?>\xD0\xB0"},
      {"unknown encoding: UTF-8", "<?xml version=\"1.0\" encoding=\"x-no-such\"?>\xC3\xA9",
       std::string("<?xml version=\"1.0\" encoding=\"x-no-such\"?>") + kEAcute},
      {"a UTF-16 claim in single bytes: UTF-8", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\xC3\xA9",
       std::string("<?xml version=\"1.0\" encoding=\"UTF-16\"?>") + kEAcute},
      {"invalid UTF-8 becomes U+FFFD", "<t>\xE9</t>", "<t>\xEF\xBF\xBD</t>"},
      {"mark wins over the declaration", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\xC3\xA9",
       std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>") + kEAcute},
      {"UTF-16 LE mark", "\xFF\xFE" + Utf16Bytes(u"<t>Caf\u00E9</t>", false), "<t>" + cafe + "</t>"},
      {"UTF-16 LE without mark", Utf16Bytes(u"<?xml version=\"1.0\"?><t>\u00E9</t>", false),
       std::string("<?xml version=\"1.0\"?><t>") + kEAcute + "</t>"},
      {"UTF-16 BE without mark", Utf16Bytes(u"<?xml version=\"1.0\"?><t>\u00E9</t>", true),
       std::string("<?xml version=\"1.0\"?><t>") + kEAcute + "</t>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row is a single line, and JoinLines ends it with CR LF, hence the line break added to
    // the expected text.
    EXPECT_EQ(JoinLines(XmlFileLines(c.bytes)), c.text + "\r\n");
  }
  // Under the ANSI rule C3 and A9 are two characters, U+00C3 and U+00A9, which take two UTF-8
  // bytes each: C3 83 and C2 A9.
  EXPECT_EQ(TextFileLines("<t>Caf\xC3\xA9</t>"), Lines{"<t>Caf\xC3\x83\xC2\xA9</t>"});
}

TEST(TitleTextDecoding, ResponseBodyByDeclaredCharset) {
  struct Case {
    const char* contentType;
    std::string body;
    std::string title;
  };
  const std::string cafe = std::string("Caf") + kEAcute;
  // Without a usable charset the bytes themselves decide: C3 A9 is valid UTF-8 and gives one é,
  // while a lone E9 is not and is read as a single-byte é. An unknown charset name falls back in
  // the same way. The last row shows that decoding trims nothing.
  const std::vector<Case> cases = {
      {"text/plain; charset=utf-8", "Caf\xC3\xA9", cafe},
      {"text/plain; charset=UTF-8", "\xEF\xBB\xBF" "Caf\xC3\xA9", cafe},
      {"text/plain; charset=ISO-8859-1", "Caf\xE9", cafe},
      {"text/plain;charset=\"windows-1252\"", "\x80", kEuro},
      {"text/plain; charset=utf-16le", Utf16Bytes(u"Caf\u00E9", false), cafe},
      {"text/plain; charset=koi8-r", "\xC1", "\xD0\xB0"},
      {"text/plain", "Caf\xC3\xA9", cafe},
      {"text/plain", "Caf\xE9", cafe},
      {"", "Caf\xE9", cafe},
      {"text/plain; charset=x-no-such", "Caf\xE9", cafe},
      {"text/plain; charset=utf-8", "Title\r\n", "Title\r\n"},
  };
  for (const Case& c : cases) {
    // Several rows share a content type, so the body is added to tell them apart when one fails.
    SCOPED_TRACE(std::string(c.contentType) + " / " + c.body);
    EXPECT_EQ(DecodeTitleBody(c.body, c.contentType), c.title);
  }
}

TEST_F(TitleReaderTest, TextFileTitles) {
  struct Case {
    const char* name;
    std::string bytes;
    // When set, the title is the first line exactly as it stands, blanks included. When clear, all
    // lines are joined and the result is trimmed at both ends, which also removes control
    // characters such as 0x01.
    bool firstLine;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"spaces trimmed", "   Artist - Title  \r\n", false, "Artist - Title"},
      {"first line unchanged", "   Artist - Title  \r\n", true, "   Artist - Title  "},
      {"lines joined by CR LF, then trimmed", "\tone\r\ntwo\n\n", false, "one\r\ntwo"},
      {"first of several lines", "one\ntwo\n", true, "one"},
      {"empty file, first line", "", true, ""},
      {"empty file", "", false, ""},
      {"only blanks and control characters", " \t\r\n\x01 ", false, ""},
      {"UTF-8 mark", "\xEF\xBB\xBF" "Caf\xC3\xA9", false, std::string("Caf") + kEAcute},
      {"UTF-16 LE mark, first line", "\xFF\xFE" + Utf16Bytes(u" Caf\u00E9\r\nx", false), true,
       std::string(" Caf") + kEAcute},
      {"ANSI", "Caf\xE9", false, std::string("Caf") + kEAcute},
  };
  ini().MetaType = msTextFile;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row overwrites the same file, so a title left over from the row before would show up as
    // a mismatch.
    ini().Metafile = WriteFile("title.txt", c.bytes);
    ini().MetaTextFirstLine = c.firstLine;
    EXPECT_EQ(ReadOnce(), c.title);
  }
}

TEST_F(TitleReaderTest, UnreadableTextFileGivesEmptyTitleAndReplacesTheLastOne) {
  TMetadataReaderThrd reader;
  ini().MetaType = msFixedText;
  ini().MetaText = "old";
  reader.CopySettings();
  reader.DoReadTitle();
  // The title must really hold "old" first; otherwise the empty titles below could just mean that
  // nothing was ever read.
  ASSERT_EQ(reader.Title(), "old");

  const std::string fifo = (folder_ / "fifo").string();
  // Opening a FIFO for reading normally waits until some process opens it for writing, and nothing
  // here ever does.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ini().MetaType = msTextFile;
  for (const std::string& path : {std::string(), (folder_ / "missing.txt").string(), folder_.string(), fifo}) {
    SCOPED_TRACE(path);
    ini().Metafile = path;
    // Reads use the reader's own copy of the settings, so each new path has to be copied before it
    // takes effect.
    reader.CopySettings();
    const auto start = std::chrono::steady_clock::now();
    reader.DoReadTitle();  // a FIFO without a writer must not block
    EXPECT_LT(SecondsSince(start), 1.0);
    EXPECT_EQ(reader.Title(), "");
  }
}

TEST_F(TitleReaderTest, FixedTextOtherCodesAndTheRelayedStream) {
  ini().MetaType = msFixedText;
  // Blanks at both ends and the line break inside must survive: unlike a text file, the fixed text
  // is passed on untouched.
  ini().MetaText = "  Live \r\n show  ";
  EXPECT_EQ(ReadOnce(), "  Live \r\n show  ");

  // Set so that a code wrongly treated as fixed text would give itself away by returning these
  // words.
  ini().MetaText = "not used";
  for (const std::int32_t code : {5, 7, -1}) {
    ini().MetaType = code;
    EXPECT_EQ(ReadOnce(), "") << code;
  }

  ini().MetaType = msNetworkStream;
  // With no hook set, the relayed stream's title is the word "undefined", not an empty string.
  EXPECT_EQ(ReadOnce(), "undefined");
  SetNetworkSourceTitleHook([] { return std::string("Relay - Song"); });
  EXPECT_EQ(ReadOnce(), "Relay - Song");
  // An empty function removes the hook, and the title falls back to "undefined" instead of keeping
  // the last relayed one.
  SetNetworkSourceTitleHook({});
  EXPECT_EQ(ReadOnce(), "undefined");
}

TEST_F(TitleReaderTest, XmlFileRenderedThroughTheTemplate) {
  // The E9 bytes are é only under the declared ISO-8859-1, so the expected title shows that the
  // declaration is obeyed before the paths are searched. The &amp; must come out as a plain
  // ampersand.
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
      "<now><song artist=\"Beyonc\xE9\"><title>Caf\xE9 &amp; Bar</title></song></now>\r\n";
  ini().MetaType = msXmlFile;
  ini().MetaXmlFile = WriteFile("now.xml", xml);
  ini().MetaXmlFormat = "{now/song/title} by {now/song[artist]}";
  EXPECT_EQ(ReadOnce(), std::string("Caf") + kEAcute + " & Bar by Beyonc" + kEAcute);

  // The template's own text is not trimmed and unknown paths are empty.
  ini().MetaXmlFormat = " [{now/album}] ";
  EXPECT_EQ(ReadOnce(), " [] ");

  // The first path alone would give a title, but empty braces make the whole rendering fail, and
  // the reader turns that failure into an empty title.
  ini().MetaXmlFormat = "{now/song/title} {}";
  EXPECT_EQ(ReadOnce(), "");

  // An empty file can still be read, so the template is rendered with its path left blank. The
  // missing file further down keeps this same template, yet gives an empty title without the word
  // "fixed".
  ini().MetaXmlFormat = "fixed {x}";
  ini().MetaXmlFile = WriteFile("empty.xml", "");
  EXPECT_EQ(ReadOnce(), "fixed ");
  ini().MetaXmlFile = (folder_ / "missing.xml").string();
  EXPECT_EQ(ReadOnce(), "");

  // The file stops in the middle of a tag. What was parsed before that point still counts, so the
  // title is found while the absent attribute and the absent element stay empty.
  ini().MetaXmlFile = WriteFile("broken.xml", "<now><song><title>Early</title></song><now");
  ini().MetaXmlFormat = "{title}|{song[x]}|{later}";
  EXPECT_EQ(ReadOnce(), "Early||");
}

TEST_F(TitleReaderTest, ReadsWorkOnTheCopyMadeByCopySettings) {
  TMetadataReaderThrd reader;
  ini().MetaType = msFixedText;
  ini().MetaText = "first";
  reader.CopySettings();
  // Both the text and the type change after the copy. A read that looked at the live settings
  // would give "second" or "undefined" instead of "first".
  ini().MetaText = "second";
  ini().MetaType = msNetworkStream;
  reader.DoReadTitle();
  EXPECT_EQ(reader.Title(), "first");
  reader.CopySettings();
  reader.DoReadTitle();
  EXPECT_EQ(reader.Title(), "undefined");

  // Without the program's settings the copy stays as it was.
  PelmorIni.reset();
  reader.CopySettings();
  reader.DoReadTitle();
  EXPECT_EQ(reader.Title(), "undefined");
  // Leaves a fresh settings object in the global, so that it isn't null when the test ends.
  PelmorIni = std::make_unique<TPelmorIni>();
}

// On Linux /proc/self/task has one directory per thread, and its comm file holds the thread's
// name. The kernel keeps at most 15 characters of a name; "MetadataThread" has 14 and so compares
// whole.
bool ThreadNamed(const std::string& name) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(tasks)) {
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    // A thread may end between the listing and the opening of its file; getline then fails and the
    // entry is skipped. getline also drops the line break that ends the name.
    if (std::getline(comm, line) && line == name) found = true;
  }
  closedir(tasks);
  return found;
}

TEST_F(TitleReaderTest, ThreadReadsEverySecondAndTakesNewSettingsAtTheNextCycle) {
  HangGuard guard(30s);
  ini().MetaType = msFixedText;
  ini().MetaText = "one";
  StartMetadataReader();
  // Kept to compare with the pointer after the second start. It may be used only until
  // StopMetadataReader below.
  TMetadataReaderThrd* const reader = MetadataReader.get();
  ASSERT_NE(reader, nullptr);
  StartMetadataReader();
  EXPECT_EQ(MetadataReader.get(), reader) << "a running reader is left alone";
  // The thread gets its settings through a call on the main thread, so this thread has to serve
  // such calls while it waits. With a plain sleep the title would never arrive.
  ASSERT_TRUE(ServeUntil([&] { return reader->Title() == "one"; }));
  EXPECT_TRUE(ThreadNamed("MetadataThread"));

  // Count the reads through the hook: about one a second.
  std::atomic<int> reads{0};
  // Declared after the counter that the hook captures, so it is destroyed first and ends the
  // thread while the counter still exists, even when an ASSERT leaves the test early.
  ReaderStopper stopper;
  SetNetworkSourceTitleHook([&] {
    ++reads;
    return std::string("relay");
  });
  // Changing the settings while the thread runs needs no lock, because their copy is made on this
  // same main thread.
  ini().MetaType = msNetworkStream;
  ASSERT_TRUE(ServeUntil([&] { return reader->Title() == "relay"; }, 3000ms));
  const int before = reads;
  // The condition never holds, so this serves main-thread calls for the full 3.5 seconds.
  ServeUntil([] { return false; }, 3500ms);
  const int cycles = reads - before;
  // At one read a second, 3.5 seconds hold three or four reads; the lower bound of two leaves room
  // for a slow machine.
  EXPECT_GE(cycles, 2);
  EXPECT_LE(cycles, 4);

  StopMetadataReader();
  EXPECT_EQ(MetadataReader, nullptr);
  EXPECT_FALSE(ThreadNamed("MetadataThread"));
}

// The thread asks the main thread for the settings copy; a stop from the main
// thread while that call waits must serve it and end, not deadlock.
TEST_F(TitleReaderTest, StopWhileTheThreadWaitsForTheMainThreadReturnsPromptly) {
  HangGuard guard(20s);
  ini().MetaType = msFixedText;
  ini().MetaText = "x";
  // Every third round stops the reader straight after its start and the others 20 ms later, so
  // that stops hit the thread at different points of its start.
  for (int round = 0; round < 20; ++round) {
    StartMetadataReader();
    // Not serving: the thread's first CopySettings waits for this thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 3 == 0 ? 0 : 20));
    const auto start = std::chrono::steady_clock::now();
    StopMetadataReader();
    // Half a second is less than the one-second cycle, so a stop that sat out the thread's pause
    // would fail here.
    EXPECT_LT(SecondsSince(start), 0.5);
    EXPECT_EQ(MetadataReader, nullptr);
  }
}

TEST_F(TitleReaderTest, ReadTitleNowReadsFilesAndFixedTextAtOnce) {
  TMetadataReaderThrd reader;
  ini().MetaType = msTextFile;
  ini().Metafile = WriteFile("now.txt", "Now playing\r\n");
  reader.CopySettings();
  int ran = 0;
  // True means that the read took place inside this call, on the calling thread, and that the
  // callback has already run. This reader was never started, so no other thread could do it, and a
  // plain int is enough for the count.
  EXPECT_TRUE(reader.ReadTitleNow([&] {
    ++ran;
    EXPECT_EQ(reader.Title(), "Now playing");
  }));
  EXPECT_EQ(ran, 1);

  ini().MetaType = msXmlFile;
  ini().MetaXmlFile = WriteFile("now.xml", "<t>From XML</t>");
  ini().MetaXmlFormat = "{t}";
  reader.CopySettings();
  EXPECT_TRUE(reader.ReadTitleNow());
  EXPECT_EQ(reader.Title(), "From XML");
}

// For the relayed stream (as for a URL) the main thread never runs the read:
// it wakes the thread, which reads at once instead of at its next cycle, and
// the callback follows on the main thread.
TEST_F(TitleReaderTest, ReadTitleNowForTheRelayedStreamWakesTheThread) {
  HangGuard guard(30s);
  const auto mainThread = std::this_thread::get_id();
  // Guards relayTitle, which the test changes on the main thread while the hook reads it on the
  // reader's thread.
  std::mutex lock;
  std::string relayTitle = "first";
  std::atomic<int> reads{0};
  std::atomic<bool> readOnMainThread{false};
  std::atomic<int> callbacks{0};
  std::string titleInCallback;
  ReaderStopper stopper;
  SetNetworkSourceTitleHook([&] {
    if (std::this_thread::get_id() == mainThread) readOnMainThread = true;
    ++reads;
    std::lock_guard held(lock);
    return relayTitle;
  });
  ini().MetaType = msNetworkStream;
  StartMetadataReader();
  // Valid only while the global reader exists; the stopper ends that reader after the last use
  // here.
  TMetadataReaderThrd& reader = *MetadataReader;
  ASSERT_TRUE(ServeUntil([&] { return reader.Title() == "first"; }));
  // Let the thread settle into its pause between cycles.
  ServeUntil([] { return false; }, 150ms);

  {
    std::lock_guard held(lock);
    relayTitle = "second";
  }
  const auto start = std::chrono::steady_clock::now();
  // False means that the request was handed to the thread and the callback is still to come.
  EXPECT_FALSE(reader.ReadTitleNow([&] {
    EXPECT_EQ(std::this_thread::get_id(), mainThread);
    titleInCallback = reader.Title();
    ++callbacks;
  }));
  EXPECT_LT(SecondsSince(start), 0.05) << "the main thread must not wait for the read";
  ASSERT_TRUE(ServeUntil([&] { return callbacks > 0; }, 3000ms));
  // The pause had lasted about 150 ms before the request, so an ordinary cycle would come some 850
  // ms after it. Half a second separates the two cases.
  EXPECT_LT(SecondsSince(start), 0.5) << "the woken thread reads at once, not at its next cycle";
  EXPECT_EQ(titleInCallback, "second");
  EXPECT_EQ(callbacks, 1);
  EXPECT_FALSE(readOnMainThread);
}

TEST_F(TitleReaderTest, ReadTitleNowDoesNotWaitForABlockedRelayedStream) {
  HangGuard guard(30s);
  std::mutex gate;
  std::atomic<bool> entered{false};
  int callbacks = 0;
  ReaderStopper stopper;
  SetNetworkSourceTitleHook([&] {
    // Set before the lock is taken, so the test can tell that the read has begun and is about to
    // be held at the gate.
    entered = true;
    std::lock_guard held(gate);
    return std::string("late");
  });
  // The stream reader's lock, held elsewhere; let go before the stopper ends the thread.
  std::unique_lock closed(gate);
  ini().MetaType = msNetworkStream;
  StartMetadataReader();
  ASSERT_TRUE(ServeUntil([&] { return entered.load(); }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(MetadataReader->ReadTitleNow([&] { ++callbacks; }));
  EXPECT_LT(SecondsSince(start), 0.05);
  // Calls are served here, so a callback queued too early would run and be counted. None may come
  // while the read is still held.
  ServeUntil([] { return false; }, 100ms);
  EXPECT_EQ(callbacks, 0);
  closed.unlock();
  // The request arrived in the middle of a read, so the limit leaves time for that read to end and
  // another cycle to follow.
  ASSERT_TRUE(ServeUntil([&] { return callbacks == 1; }, 5000ms));
  EXPECT_EQ(MetadataReader->Title(), "late");
}

// A callback is the report window's title distribution, which starts the
// reader: once the reader is stopped it must never run, or the reader would
// come back after the program stopped it.
TEST_F(TitleReaderTest, CallbacksOfAStoppedReaderAreDropped) {
  HangGuard guard(30s);
  std::atomic<bool> slowReads{false};
  std::atomic<int> reads{0};
  std::atomic<int> callbacks{0};
  ReaderStopper stopper;
  SetNetworkSourceTitleHook([&] {
    ++reads;
    if (slowReads) std::this_thread::sleep_for(100ms);
    return std::string("relay");
  });
  ini().MetaType = msNetworkStream;
  // Stands in for the title distribution: a callback that got through would be counted and would
  // also bring the reader back, and the checks below look for both.
  const auto distribute = [&] {
    ++callbacks;
    StartMetadataReader();
  };
  for (int round = 0; round < 3; ++round) {
    // The first title of each round should come quickly; only the reads after it are slowed down.
    slowReads = false;
    StartMetadataReader();
    ASSERT_TRUE(ServeUntil([&] { return MetadataReader->Title() == "relay"; }));
    slowReads = true;
    // The first request's read starts (its settings copy served here), then
    // ends and queues its callback while this thread serves nothing. The
    // second request has the thread wait for its settings copy, so the stop's
    // join serves the main-thread calls - the queued callback among them.
    const int before = reads;
    EXPECT_FALSE(MetadataReader->ReadTitleNow(distribute));
    // The hook counts before it sleeps, so this wait ends while the 100 ms read is still going on.
    // The 250 ms sleep after it then outlasts the read.
    ASSERT_TRUE(ServeUntil([&] { return reads > before; }));
    std::this_thread::sleep_for(250ms);
    EXPECT_FALSE(MetadataReader->ReadTitleNow(distribute));
    std::this_thread::sleep_for(20ms);
    StopMetadataReader();
    // Serves whatever is still queued after the stop, so that a late callback would run here and
    // be noticed.
    ServeUntil([] { return false; }, 50ms);
    EXPECT_EQ(MetadataReader, nullptr);
  }
  EXPECT_EQ(callbacks, 0);
}

TEST_F(TitleReaderTest, RequestsBeforeStartAreServedByTheFirstCycle) {
  HangGuard guard(30s);
  SetNetworkSourceTitleHook([] { return std::string("relay"); });
  ini().MetaType = msNetworkStream;
  int callbacks = 0;
  // Declared after the counter, so the reader goes out of scope before the variable that its
  // callback changes.
  TMetadataReaderThrd reader;
  reader.CopySettings();
  EXPECT_FALSE(reader.ReadTitleNow([&] { ++callbacks; }));
  // With no thread running, serving calls must not produce a callback: the request is only stored
  // until Start.
  ServeUntil([] { return false; }, 50ms);
  EXPECT_EQ(callbacks, 0);
  reader.Start();
  ASSERT_TRUE(ServeUntil([&] { return callbacks == 1; }));
  EXPECT_EQ(reader.Title(), "relay");
}

TEST_F(TitleReaderTest, ModuleEndStopsTheReaderAndClearsTheHook) {
  HangGuard guard(20s);
  {
    // The inner block ends the module's life before the checks, as its destructor does the work
    // being tested.
    TJivMetadataModule module;
    SetNetworkSourceTitleHook([] { return std::string("relay"); });
    ini().MetaType = msNetworkStream;
    StartMetadataReader();
    ASSERT_TRUE(ServeUntil([&] { return MetadataReader->Title() == "relay"; }));
  }
  EXPECT_EQ(MetadataReader, nullptr);
  // Asks for the title directly, without a reader; "undefined" shows that the hook itself is gone.
  EXPECT_EQ(GetNetworkSourceTitle(), "undefined");
}

}  // namespace
