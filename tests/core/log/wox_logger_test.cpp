/*
 * Checks the program log through two doors: LogMessage, which feeds both an on-screen list and a
 * file, and TLog, used directly on a file of its own. Lines reach the disk later than the call
 * that logs them, so a test first ends the log, with WoxLoggerFinalize or by destroying the TLog,
 * or waits for a visible effect before it reads the file. The fixture sets up the shared log and
 * list for each test, while the TLog tests work in fresh temporary folders. Expected sizes count
 * the byte-order mark and CR LF exactly, which the rotation checks depend on.
 */
#include "core/log/wox_logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <regex>
#include <thread>

#include "platform/os/main_thread.h"
#include "tests/core/log/log_test_support.h"
#include "tests/support/temp_env.h"

namespace {

using brenvoy::test::MakeTempDir;
using brenvoy::test::ReadFileBytes;
using brenvoy::test::SecondsFromNow;
using brenvoy::test::SplitCrLf;
using namespace std::chrono_literals;

constexpr char kBom[] = "\xEF\xBB\xBF";
// 10 * 1024 * 1024 bytes, the size that a limit argument of 10 stands for in the TLog tests.
constexpr std::uint64_t kTenMiB = 10485760;

class ProgramLogTest : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = MakeTempDir("log");
    InitProgramLog(&list_, folder_.string() + "/");
  }
  // Also runs after tests that have already finalized the log themselves, so a second
  // WoxLoggerFinalize in a row has to be harmless.
  void TearDown() override { WoxLoggerFinalize(); }

  std::string LogFile() const { return (folder_ / "Log" / "pelmorlog.txt").string(); }

  std::filesystem::path folder_;
  TLogLines list_;
};

TEST_F(ProgramLogTest, LineFormatOnScreenAndInTheFile) {
  LogMessage("Output 1 connected", lkInfo);
  LogMessage("Cannot connect", lkError);
  ASSERT_EQ(list_.Count(), 2u);
  // Two spaces part the stamp from the message; group 1 is the stamp, group 2 the message.
  const std::regex screen(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)  (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(list_.Lines()[0].caption, m, screen)) << list_.Lines()[0].caption;
  EXPECT_EQ(m[2], "Output 1 connected");
  // Five seconds of slack for a slow run. A stamp that cannot be parsed gives 1e9 and fails here
  // too.
  EXPECT_LE(std::fabs(SecondsFromNow(m[1])), 5);
  EXPECT_FALSE(list_.Lines()[0].error);
  EXPECT_TRUE(list_.Lines()[1].error);

  WoxLoggerFinalize();  // writes what is queued
  const std::string bytes = ReadFileBytes(LogFile());
  ASSERT_EQ(bytes.rfind(kBom, 0), 0u) << "a new file begins with the byte-order mark";
  const auto lines = SplitCrLf(bytes);
  ASSERT_EQ(lines.size(), 2u);
  // A file line is the whole screen caption behind a bracketed stamp of its own: group 1 is that
  // stamp, group 2 the caption, group 3 the bare message.
  const std::regex file_line(R"(\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\] (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  (.*)))");
  ASSERT_TRUE(std::regex_match(lines[1], m, file_line)) << lines[1];
  EXPECT_EQ(m[2], list_.Lines()[1].caption);
  EXPECT_EQ(m[3], "Cannot connect");
  EXPECT_LE(std::fabs(SecondsFromNow(m[1])), 5);
}

TEST_F(ProgramLogTest, TheListKeepsAtMost500LinesAndTheFileKeepsAll) {
  struct Case {
    int logged;
    std::size_t shown;
    int first_shown;  // number of the oldest line still shown
  };
  for (const Case& c : {Case{500, 500, 1}, Case{501, 490, 12}, Case{511, 500, 12}, Case{512, 490, 23}}) {
    TLogLines list;
    std::size_t changes = 0;
    std::size_t removed = 0;
    // A trim arrives in the same notification as the line that caused it, so there is one change
    // per message.
    list.SetOnChange([&](const TLogLinesChange& change) {
      ++changes;
      removed += change.removed_front;
    });
    // Only the screen side is redirected. The file log stays the same for all four cases, so their
    // lines add up in one file.
    LogListView = &list;
    for (int i = 1; i <= c.logged; ++i) LogMessage("line " + std::to_string(i), lkInfo);
    SCOPED_TRACE(c.logged);
    EXPECT_EQ(list.Count(), c.shown);
    EXPECT_TRUE(list.Lines().front().caption.ends_with("  line " + std::to_string(c.first_shown)));
    EXPECT_TRUE(list.Lines().back().caption.ends_with("  line " + std::to_string(c.logged)));
    EXPECT_EQ(changes, static_cast<std::size_t>(c.logged));
    EXPECT_EQ(removed, static_cast<std::size_t>(c.logged) - c.shown);
  }
  WoxLoggerFinalize();
  EXPECT_EQ(SplitCrLf(ReadFileBytes(LogFile())).size(), 500u + 501 + 511 + 512);
}

TEST_F(ProgramLogTest, LogMessageFromAWorkerReachesTheListOnTheMainThread) {
  std::thread([] { LogMessage("from a worker", lkError); }).join();
  // Holds without a race, because this thread does not serve its queue before the wait below.
  EXPECT_EQ(list_.Count(), 0u);  // queued, not touched from the worker
  EXPECT_TRUE(platform::os::WaitServingMainThread([&] { return list_.Count() == 1; }, 5000ms));
  EXPECT_TRUE(list_.Lines()[0].caption.ends_with("  from a worker"));
  EXPECT_TRUE(list_.Lines()[0].error);
}

TEST(TLogTest, Utf8TextRoundTripsAndTheBomStartsOnlyANewFile) {
  // The folder "sub" does not exist yet; the log has to create it.
  const std::string file = (MakeTempDir("log") / "sub" / "log.txt").string();
  const std::string text = "Привет, эфир 🎙 — Grüße";
  {
    TLog log(file, 10);
    // With false as second argument the line gets no stamp, which lets the test compare exact
    // bytes.
    log.Log(text, false);
  }
  {
    TLog log(file, 10);  // the file is not empty now: no second mark
    log.Log(text, false);
    log.Log("bad \xFF byte", false);
  }
  const std::string bytes = ReadFileBytes(file);
  // The lone FF byte is not valid UTF-8 and comes out as the replacement character, EF BF BD.
  EXPECT_EQ(bytes, std::string(kBom) + text + "\r\n" + text + "\r\n" + "bad \xEF\xBF\xBD byte\r\n");
}

TEST(TLogTest, EightThreadsAtOnceLoseNoLineAndMixNone) {
  const std::string file = (MakeTempDir("log") / "log.txt").string();
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  {
    TLog log(file, 10);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) {
          // Each thread repeats its own letter 40 times, so two lines mixed together fail the
          // pattern or the letter check.
          log.Log("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(40, 'a' + t),
                  true);
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }  // lines logged just before the log is freed are in the file
  const std::regex whole(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] thread (\d) line (\d+) ([a-h]{40}))");
  // A thread's entry starts at 0 on first use, which is also the number of its first line.
  std::map<int, int> next_line;
  int count = 0;
  for (const std::string& line : SplitCrLf(ReadFileBytes(file))) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    const int t = std::stoi(m[1]);
    EXPECT_EQ(m[3], std::string(40, 'a' + t));
    EXPECT_EQ(std::stoi(m[2]), next_line[t]++) << "lines of one thread keep their order";
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// Fills `file` with `size` bytes quickly (a sparse file).
void MakeFileOfSize(const std::string& file, std::uint64_t size) {
  { std::ofstream create(file, std::ios::binary); }
  // Needs an existing file, hence the empty one made just before; the bytes added are zeros.
  std::filesystem::resize_file(file, size);
}

// Polls for about five seconds at least, as rotation happens at a moment the caller cannot see;
// false means it never came.
bool WaitForFileGone(const std::string& file) {
  for (int i = 0; i < 5000; ++i) {
    if (!std::filesystem::exists(file)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(TLogTest, RotationHappensOnlyPastTenMiB) {
  const std::filesystem::path folder = MakeTempDir("rotate");
  const std::string file = (folder / "pelmorlog.txt").string();
  const std::string previous = (folder / "pelmorlog_prv.txt").string();
  EXPECT_EQ(TLogWriter::PreviousFileName(file), previous);
  const std::string line = "0123456789";  // 12 bytes with CR LF
  const std::uint64_t written = line.size() + 2;

  // Exactly 10 485 760 bytes after the batch: no rotation.
  MakeFileOfSize(file, kTenMiB - written);
  { TLog(file, 10).Log(line, false); }
  EXPECT_EQ(std::filesystem::file_size(file), kTenMiB);
  EXPECT_FALSE(std::filesystem::exists(previous));

  // One byte more: rotated, and an older "_prv" file is replaced.
  { std::ofstream(previous, std::ios::binary) << "old previous log"; }
  MakeFileOfSize(file, kTenMiB - written + 1);
  {
    TLog log(file, 10);
    log.Log(line, false);
    // Without this wait both lines could land in one batch, and "next batch" would be moved away
    // with the old file.
    ASSERT_TRUE(WaitForFileGone(file));
    EXPECT_EQ(std::filesystem::file_size(previous), kTenMiB + 1);
    log.Log("next batch", false);  // starts a new file
  }
  EXPECT_EQ(ReadFileBytes(file), std::string(kBom) + "next batch\r\n");
  // The last 12 bytes: the line that crossed the limit stays in the old file.
  const std::string old_tail = ReadFileBytes(previous).substr(kTenMiB + 1 - written);
  EXPECT_EQ(old_tail, line + "\r\n");
}

TEST(TLogTest, ALimitOfZeroNeverRotates) {
  const std::filesystem::path folder = MakeTempDir("norotate");
  const std::string file = (folder / "x.log").string();
  MakeFileOfSize(file, kTenMiB + 5);
  { TLog(file, 0).Log("more", false); }
  // "more" with CR LF is 6 bytes; a file that already has content gets no mark.
  EXPECT_EQ(std::filesystem::file_size(file), kTenMiB + 5 + 6);
  EXPECT_FALSE(std::filesystem::exists(folder / "x_prv.log"));
}

TEST(TLogTest, AnUnwritableFileLosesTheBatchButNotTheProgram) {
  const std::filesystem::path folder = MakeTempDir("unwritable");
  { std::ofstream(folder / "not-a-folder") << "x"; }
  // The parent is a regular file, so the folder can neither be created nor entered.
  const std::string file = (folder / "not-a-folder" / "log.txt").string();
  { TLog(file, 10).Log("lost", true); }
  EXPECT_FALSE(std::filesystem::exists(file));
  // A later batch into a folder that works again is written.
  std::filesystem::remove(folder / "not-a-folder");
  { TLog(file, 10).Log("kept", false); }
  EXPECT_EQ(ReadFileBytes(file), std::string(kBom) + "kept\r\n");
}

TEST(TLogTest, PreviousFileNames) {
  EXPECT_EQ(TLogWriter::PreviousFileName("/d/pelmorlog.txt"), "/d/pelmorlog_prv.txt");
  EXPECT_EQ(TLogWriter::PreviousFileName("/d/log"), "/d/log_prv");
  // Only the last dot of the file name counts; dots in folder names are ignored.
  EXPECT_EQ(TLogWriter::PreviousFileName("/d.x/a.b.txt"), "/d.x/a.b_prv.txt");
}

}  // namespace
