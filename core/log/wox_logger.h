#pragma once
// The program log: one event log shown in the log window's list and appended
// to "Log/pelmorlog.txt" in the data folder.
//
// TLog hands lines to its writer thread, which appends them in batches as
// UTF-8 with CR LF line ends (a new file begins with the UTF-8 byte-order
// mark) and, past the size limit, renames the file to the "_prv" name so the
// next batch starts a new file. Callers never wait for the disk; write errors
// lose that batch only.
//
// Time stamps use fixed, locale-independent forms: the date as "yyyy-mm-dd"
// and the time as "hh:nn:ss" (24-hour), both in local time. A list line is
// date, one space, time, two spaces, text; the file line is
// "[yyyy-mm-dd hh:nn:ss] " followed by the list line.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/auto_reset_event.h"

// The kind of a line given to LogMessage.
enum TLogKind : std::int32_t { lkInfo = 0, lkError = 1 };

// One line of the on-screen list; `error` lines are drawn as errors.
struct TLogLine {
  std::string caption;
  bool error = false;
};

// What a change did to a TLogLines list: `removed_front` lines went from the
// start, then `added` lines were appended at the end.
struct TLogLinesChange {
  std::size_t removed_front = 0;
  std::size_t added = 0;
};

// The lines the log window shows. Main thread only. Holds at most kMaxLines:
// the line that would exceed it makes the kDropCount oldest go.
class TLogLines {
 public:
  static constexpr std::size_t kMaxLines = 500;
  static constexpr std::size_t kDropCount = 11;

  void Add(std::string caption, bool error);
  const std::deque<TLogLine>& Lines() const { return lines_; }
  std::size_t Count() const { return lines_.size(); }

  // Called after every change, so a window can show it (and scroll to the end).
  void SetOnChange(std::function<void(const TLogLinesChange&)> on_change) { on_change_ = std::move(on_change); }

 private:
  std::deque<TLogLine> lines_;
  std::function<void(const TLogLinesChange&)> on_change_;
};

// The thread that writes queued lines to the log file.
class TLogWriter {
 public:
  // `max_size_mib` of 0 or less: the file is never rotated.
  TLogWriter(std::string file_name, int max_size_mib);
  // Writes what is still queued, then ends the thread.
  ~TLogWriter();
  TLogWriter(const TLogWriter&) = delete;
  TLogWriter& operator=(const TLogWriter&) = delete;

  // Any thread: queues one line (without its line end) and wakes the writer.
  void Enqueue(std::string line);

  // The "_prv" name of a log file: "_prv" before the extension.
  static std::string PreviousFileName(const std::string& file_name);

 private:
  void Execute();
  void WriteBlock(const std::string& block);
  void RotateIfTooLarge();

  const std::string FFN;
  const int FMaxSize;
  std::mutex L;               // guards Q
  std::vector<std::string> Q; // lines waiting for the writer, oldest first
  platform::os::AutoResetEvent E;
  std::atomic<bool> terminated_{false};
  std::thread thread_;  // last: starts once everything above exists
};

class TLog {
 public:
  TLog(std::string file_name, int max_size_mib);
  ~TLog();  // writes every line logged before it, then ends the writer
  TLog(const TLog&) = delete;
  TLog& operator=(const TLog&) = delete;

  // Any thread. With `date_time` the line is "[yyyy-mm-dd hh:nn:ss] " + text.
  void Log(const std::string& text, bool date_time);
  const std::string& FN() const { return FFN; }

 private:
  std::string FFN;
  std::unique_ptr<TLogWriter> LW;
};

// The program's log, from InitProgramLog to WoxLoggerFinalize.
extern std::unique_ptr<TLog> ProgramLog;
// The log window's list (not owned); null when none was given.
extern TLogLines* LogListView;

// Stores the list and opens the program log on
// `data_folder` + "Log/pelmorlog.txt" (folders made as needed), with the 10 MiB
// limit. Called once, by the main window at the start of its initialisation.
void InitProgramLog(TLogLines* list, const std::string& data_folder);

// Stamps the line, adds it to the list (marked for lkError) and to the log
// file. Meant for the main thread; a call from another thread is handed to the
// main thread (queued) so the list is only ever touched there.
void LogMessage(const std::string& text, TLogKind kind);

// Module end: frees ProgramLog, which first writes the lines still queued,
// and forgets the list.
void WoxLoggerFinalize();

// "yyyy-mm-dd hh:nn:ss" of the current local time.
std::string LogTimeStamp();
