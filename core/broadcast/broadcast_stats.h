#pragma once
// Listener statistics: a thread that every 10 s reads the listener count of
// every enabled output (from a Shoutcast server's admin page, from the
// Icecast mount statistics of the output's own cast connection, from the
// built-in server's own count, or from a relay server's admin pages), stores
// each output's current and peak count and one sample per clock minute of its
// listener history, and keeps the total over all outputs and the peak of that
// total.
//
// Threads: the module start and end, StartStatsReader and StopStatsReader run
// on the main thread, which also reads and sets the totals (under StatsLock).
// The statistics thread takes the output lock only to copy an output's
// settings and to store its results; every request runs without it, has a
// time-out and ends early when the reader is told to stop.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/model/BaseType.h"
#include "platform/audio/bass_defs.h"
#include "platform/os/unique_fd.h"

// ---------------------------------------------------------------------------
// Module start and end, from the program's ordered module list: the start
// creates the statistics synchroniser (StatsLock) and the module state, the
// end ends and joins the statistics thread (a request in progress ends on its
// stop or its time-out) and then frees them.
void BroadcastStatsInitialize();
void BroadcastStatsFinalize();

// For tests and tools without the program's module list.
class TBroadcastStatsModule {
 public:
  TBroadcastStatsModule() { BroadcastStatsInitialize(); }
  ~TBroadcastStatsModule() { BroadcastStatsFinalize(); }
  TBroadcastStatsModule(const TBroadcastStatsModule&) = delete;
  TBroadcastStatsModule& operator=(const TBroadcastStatsModule&) = delete;
};

// ---------------------------------------------------------------------------
// The clock of the statistics: the local time that dates the history samples
// and picks their minute, and the wait between two passes. Tests replace it.
class TStatsClock {
 public:
  virtual ~TStatsClock() = default;
  // The local time now.
  virtual TDateTime Now() = 0;
  // Waits `time`, or less when `stop` is requested; false when it was.
  virtual bool Wait(std::chrono::milliseconds time, std::stop_token stop) = 0;
};

// The system's local time as days since 1899-12-30.
TDateTime LocalTimeNow();
// The minute (0 to 59) of a local time, to the nearest millisecond.
std::int32_t MinuteOf(TDateTime time);

// Replaces the clock of the readers started from now on (null: the system's
// local time and a real wait). Main thread, module started.
void SetStatsClock(std::shared_ptr<TStatsClock> clock);

// ---------------------------------------------------------------------------
// Start, stop and totals (main thread)

// Stores the settings whose outputs are read (not owned; they must outlive
// the module's end) and starts the statistics thread. The program calls it
// once; a thread of an earlier start that is still finishing its request is
// joined first. Nothing before the module start.
void StartStatsReader(TBroadcastSettings* settings);
// Tells the thread to end (which wakes it and cancels its request), waits up
// to 250 ms for it and frees it when it has ended. A thread still busy is left
// to the module end, which joins it.
void StopStatsReader();
// A statistics thread exists (started and not yet freed).
bool StatsReaderExists();

// The total listeners of the last pass and the highest total so far, under
// the read lock; 0 outside the module.
std::int32_t GetTotalListeners();
std::int32_t GetPeakTotalListeners();
// Store under the write lock (the status window resets them).
void SetTotalListeners(std::int32_t value);
void SetPeakTotalListeners(std::int32_t value);

// ---------------------------------------------------------------------------
// Requests and replies

// An HTTP client failure (connection, time-out, an HTTP error status). Its
// text is the client's and never holds the request's address or credentials.
class EStatsHttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The audio library gave no cast statistics.
class EStatParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Connect and whole-exchange time-outs of a statistics request.
inline constexpr std::chrono::milliseconds kStatsConnectTimeout{2000};
inline constexpr std::chrono::milliseconds kStatsRequestTimeout{5000};

// One HTTP GET (redirects followed, https verified against the system's
// roots): the body. A non-empty `user` sends user and password as HTTP basic
// authentication; they never go into the URL. Throws EStatsHttpError; a stop
// requested on `stop` ends the request within about 100 ms.
std::string StatsHttpGet(const std::string& url, const std::string& user, const std::string& password,
                         std::stop_token stop = {});

// One text per name: the text of the last part whose tag name equals the name
// (letter case ignored) when the scan stopped, "" when none. The scan stops
// once as many hits as there are names were counted (a name hit twice counts
// twice). A document that is not well-formed is read up to its fault.
std::vector<std::string> ReadXmlValues(std::string_view xml, const std::vector<std::string>& names);

// The first "listeners" value (letter case ignored) after the start tag
// "source" whose "mount" attribute equals `mount` exactly; 0 when there is
// none or it is not a number.
std::int32_t ReadIcecastMountListeners(std::string_view xml, std::string_view mount);

// A count as the statistics pages write it: a decimal number (with an
// optional sign) and nothing else; anything else is 0.
std::int32_t StatsCount(std::string_view text);

// ---------------------------------------------------------------------------
// The reading of one output in one pass.
class TStatReader {
 public:
  // What SetStatsServer makes of an index.
  enum TServerChoice : std::int32_t { scRead = 0, scSkip = 1, scEnd = 2 };

  // Reads the outputs of `settings`; `stop` cancels a request in progress.
  explicit TStatReader(TBroadcastSettings& settings, std::stop_token stop = {});

  // Takes the output lock. scEnd when the index is outside the outputs; scSkip
  // when the output or broadcasting is disabled; otherwise copies what the
  // reading needs of the output and gives scRead.
  TServerChoice SetStatsServer(std::int32_t index);
  // Reads the counts and the error text of the output copied by
  // SetStatsServer, with no lock held. Never throws.
  void ReadStatsInfo();
  // Caller holds the output lock: the current index of the output that was
  // read, found again by its ID, while it is still enabled; -1 once it is
  // gone or disabled (its counts then stay as the stop left them).
  std::int32_t EncoderIndex() const;
  // Caller holds the output lock: stores the results in the output at
  // `index` (from EncoderIndex): the built-in server's own count, the peak
  // rule, the count and the error text.
  void UpdateEncoderData(std::int32_t index);

  // The per-kind reading of an output without a relay.
  void ReadOutputStats();
  // A Shoutcast server's viewxml admin page; `address` is host:port with an
  // optional "," and stream id (1 when none).
  void ReadShoutcastStats(std::string_view address);
  // An Icecast relay's /admin/stats (admin credentials) or /admin/listclients
  // (source credentials).
  void ReadIcecastRelayStats();

  std::int32_t Listeners() const { return L; }
  std::int32_t PeakListeners() const { return PL; }
  bool InternalServer() const { return IntSrv; }
  const std::string& ErrorMsg() const { return FStatError; }
  std::int32_t OutputID() const { return InEncoderID; }

 private:
  // A body fetched with this reading's stop token.
  std::string Get(const std::string& url, const std::string& user, const std::string& password) const;

  TBroadcastSettings& FSettings;
  std::stop_token FStop;

  std::int32_t InEncoderID = -1;  // the output read, by its collection ID
  HENCODE hEncoder = 0;
  std::string sServer;  // without a leading "http://" or "https://"
  std::string Password;
  std::string RelayServer;
  std::string RelayMount;
  std::int32_t RelayType = -1;  // -1: no relay

  std::int32_t L = 0;
  std::int32_t PL = -1;  // -1: the source gives no peak
  bool IntSrv = false;
  std::string FStatError;
};

// ---------------------------------------------------------------------------
// The statistics thread. Created suspended; the module owns it.
class TStatsReaderThrd {
 public:
  static constexpr std::chrono::milliseconds kPassInterval{10000};

  TStatsReaderThrd(TBroadcastSettings& settings, std::shared_ptr<TStatsClock> clock);
  // Terminates and joins.
  ~TStatsReaderThrd();
  TStatsReaderThrd(const TStatsReaderThrd&) = delete;
  TStatsReaderThrd& operator=(const TStatsReaderThrd&) = delete;

  void Start();
  // Marks the thread terminated, wakes its wait and cancels its request.
  void Terminate();
  bool Terminated() const { return FStop.stop_requested(); }
  // Waits up to `time` for the thread to end; true when it has (or never ran).
  bool WaitFor(std::chrono::milliseconds time);
  void Join();

  // One pass over all outputs; Total is the sum of their counts. An output
  // that moved in the list during the pass is read once.
  void ReadAll();
  std::int32_t Total() const { return FTotal; }

 private:
  void Execute();
  void StoreResults(TStatReader& reader);

  TBroadcastSettings& FSettings;
  std::shared_ptr<TStatsClock> FClock;
  std::stop_source FStop;
  // Signalled with FStop: ends the mount statistics request under way, which
  // the audio library makes on this thread.
  platform::os::UniqueFd FAbort;
  std::int32_t FTotal = 0;

  std::mutex FEndMutex;
  std::condition_variable FEnded;
  bool FRunning = false;  // FEndMutex
  std::jthread FThread;   // last: joined before the members it uses go
};
