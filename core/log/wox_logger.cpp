/*
 * Stamps log lines, shows them in a list and writes them to a file from a background thread.
 * LogMessage moves to the main thread, adds the line to the list and hands it to TLog, which
 * queues it in TLogWriter. The writer takes the whole queue at once, repairs its UTF-8, appends it
 * and then checks the file size. Queue and wake-up event are the only path between callers and
 * writer. InitProgramLog must run before lines reach a file, and WoxLoggerFinalize waits for the
 * queued ones.
 */
#include "core/log/wox_logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "platform/os/main_thread.h"
#include "platform/os/text_codec.h"

std::unique_ptr<TLog> ProgramLog;
TLogLines* LogListView = nullptr;

namespace {

constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";
constexpr std::uint64_t kBytesPerMiB = 1048576;

// localtime_r fills a local value, so threads stamping at the same time do not share a buffer.
std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

std::string FormatDate(const std::tm& t) {
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return text;
}

std::string FormatTime(const std::tm& t) {
  char text[40];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

// The file is UTF-8 whatever a caller passed: each byte that does not start
// a valid UTF-8 sequence becomes U+FFFD, and reading goes on at the next byte.
std::string ValidUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Starts at i on each pass; after a failed decode its value is not used. "a", byte 0xFF, "b"
    // comes out as "a", U+FFFD, "b".
    std::size_t next = i;
    if (platform::os::DecodeUtf8(text, next)) {
      out.append(text, i, next - i);
      i = next;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// write may take only part of the data, so the loop goes on from where it stopped. An interrupted
// call is repeated; any other error gives up the rest.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string LogTimeStamp() {
  const std::tm now = LocalNow();
  return FormatDate(now) + " " + FormatTime(now);
}

// ---------------------------------------------------------------------------

void TLogLines::Add(std::string caption, bool error) {
  lines_.push_back(TLogLine{std::move(caption), error});
  TLogLinesChange change{0, 1};
  if (lines_.size() > kMaxLines) {
    // Old lines go in blocks, so the costly shift at the front is not needed for each new line.
    // kDropCount must not exceed the list's size. The listener is told of the added and the
    // removed lines in one call, after both are done.
    lines_.erase(lines_.begin(), lines_.begin() + kDropCount);
    change.removed_front = kDropCount;
  }
  if (on_change_) on_change_(change);
}

// ---------------------------------------------------------------------------

TLogWriter::TLogWriter(std::string file_name, int max_size_mib)
    : FFN(std::move(file_name)), FMaxSize(max_size_mib), thread_([this] { Execute(); }) {}

TLogWriter::~TLogWriter() {
  // Must be set before the event: woken first, the writer could still read false, wait again and
  // leave join hanging.
  terminated_ = true;
  E.Set();
  thread_.join();
}

void TLogWriter::Enqueue(std::string line) {
  {
    std::lock_guard lock(L);
    Q.push_back(std::move(line));
  }
  E.Set();
}

// Only the stem changes: "Log/pelmorlog.txt" gives "Log/pelmorlog_prv.txt".
std::string TLogWriter::PreviousFileName(const std::string& file_name) {
  const std::filesystem::path path(file_name);
  std::filesystem::path previous = path;
  previous.replace_filename(path.stem().string() + "_prv" + path.extension().string());
  return previous.string();
}

void TLogWriter::Execute() {
  pthread_setname_np(pthread_self(), "LogWriter");
  for (;;) {
    // Read before the wait: a writer asked to end passes once more through
    // the writing below, so every line queued before that reaches the file.
    const bool ending = terminated_;
    // The last pass does not wait, since no further signal is due.
    if (!ending) E.Wait();
    std::vector<std::string> lines;
    {
      std::lock_guard lock(L);
      // Swapping holds the lock only briefly, so callers of Enqueue do not wait for the disk.
      lines.swap(Q);
    }
    std::string block;
    for (const std::string& line : lines) {
      block += line;
      block += "\r\n";
    }
    if (!block.empty()) {
      WriteBlock(ValidUtf8(block));
      // A limit of 0 or less turns rotation off. The check follows the write, so a file can pass
      // the limit by one batch.
      if (FMaxSize > 0) RotateIfTooLarge();
    }
    if (ending) break;
  }
}

void TLogWriter::WriteBlock(const std::string& block) {
  std::error_code ignored;
  const std::filesystem::path folder = std::filesystem::path(FFN).parent_path();
  // Repeated for each batch, so a folder deleted while the program runs is made again.
  if (!folder.empty()) std::filesystem::create_directories(folder, ignored);
  const int fd = open(FFN.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;  // the batch is lost; the next one tries again
  struct stat info {};
  // Only an empty file gets the mark, so it stands once at the start, also after a rotation. The
  // size passed leaves out the array's terminating zero.
  if (fstat(fd, &info) == 0 && info.st_size == 0) {
    WriteAll(fd, kUtf8Bom, sizeof kUtf8Bom - 1);
  }
  WriteAll(fd, block.data(), block.size());
  close(fd);
}

void TLogWriter::RotateIfTooLarge() {
  struct stat info {};
  // A file that cannot be examined counts as size 0 and is not rotated. With a limit of 10,
  // 10485760 bytes stay and one more byte rotates.
  const std::uint64_t size = stat(FFN.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  if (size <= static_cast<std::uint64_t>(FMaxSize) * kBytesPerMiB) return;
  const std::string previous = PreviousFileName(FFN);
  std::error_code ignored;
  std::filesystem::remove(previous, ignored);
  // A failed rename leaves the file growing until a later check succeeds.
  std::rename(FFN.c_str(), previous.c_str());
}

// ---------------------------------------------------------------------------

TLog::TLog(std::string file_name, int max_size_mib)
    : FFN(std::move(file_name)), LW(std::make_unique<TLogWriter>(FFN, max_size_mib)) {}

// Destroying LW joins its thread, so this returns only after the writer's last pass over the
// queue.
TLog::~TLog() = default;

// The stamp is taken here, at the call, and not when the writer gets to the line.
void TLog::Log(const std::string& text, bool date_time) {
  LW->Enqueue(date_time ? "[" + LogTimeStamp() + "] " + text : text);
}

// ---------------------------------------------------------------------------

void InitProgramLog(TLogLines* list, const std::string& data_folder) {
  LogListView = list;
  const std::filesystem::path file = std::filesystem::path(data_folder) / "Log" / "pelmorlog.txt";
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  ProgramLog = std::make_unique<TLog>(file.string(), 10);
}

void LogMessage(const std::string& text, TLogKind kind) {
  // The queued call keeps its own copy of the text and enters this function again on the main
  // thread, where it passes this check. Its stamp is thus the time it runs there.
  if (!platform::os::IsMainThread()) {
    // The list belongs to the main thread. Without one (no application
    // object) there is no list to protect and the line is logged here.
    if (platform::os::QueueInMainThread([text, kind] { LogMessage(text, kind); })) return;
  }
  const std::string line = LogTimeStamp() + "  " + text;
  if (LogListView != nullptr) LogListView->Add(line, kind == lkError);
  // The list shows the line with one stamp; the file has a second one in brackets before it.
  if (ProgramLog) ProgramLog->Log(line, true);
}

void WoxLoggerFinalize() {
  // Blocks until the writer thread has ended.
  ProgramLog.reset();
  LogListView = nullptr;
}
