#pragma once
// The current-title reader: a thread that reads the title the outputs
// announce about once a second from the configured source (a text file, a
// fixed text, an HTTP(S) address, the relayed network stream or an XML file
// rendered through its template) and keeps the last result for whoever asks.
//
// Threads: the reader thread reads; the main thread starts and stops it,
// copies the title-source settings for it (CopySettings, the thread waits for
// that meanwhile) and may ask for an immediate read (ReadTitleNow). Title
// may be taken from any thread. The reader logs nothing: any failure of the
// source gives an empty title.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/model/jiv_settings.h"

// The codes of MetaType.
enum TMetaSource : std::int32_t {
  msTextFile = 0,
  msFixedText = 1,
  msURL = 2,
  msNetworkStream = 3,
  msXmlFile = 4,
};

// Sent with every title request: some title servers answer only browsers.
inline constexpr const char* kMetadataUserAgent = "Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; Trident/5.0)";

class TMetadataReaderThrd {
 public:
  // Created suspended: Start runs the thread.
  TMetadataReaderThrd();
  // Tells the thread to terminate and waits for it to end; a title request
  // in flight is abandoned at once. On the main thread the wait keeps serving
  // the main-thread calls, so a thread waiting for CopySettings ends too.
  ~TMetadataReaderThrd();
  TMetadataReaderThrd(const TMetadataReaderThrd&) = delete;
  TMetadataReaderThrd& operator=(const TMetadataReaderThrd&) = delete;

  // Runs the thread ("MetadataThread"): until told to terminate, CopySettings
  // on the main thread, DoReadTitle, then a wait of one second that a
  // termination or an immediate-read request ends early.
  void Start();

  // The last title read; any thread.
  std::string GetTitle() const;
  std::string Title() const { return GetTitle(); }

  // Reads the title once from the source in the reader's settings copy and
  // stores it, also when it is empty. Any thread; the network sources block
  // for up to 2 s of connecting plus 2 s of reading, or until `stop`.
  void DoReadTitle(std::stop_token stop = {});

  // Main thread (the thread waits in Execute while it runs there): copies the
  // seven title-source keys of PelmorIni, under the output lock, into the
  // reader's copy. Nothing when the program's settings do not exist.
  void CopySettings();

  // Main thread: the report window's fresh read after a title-change notice,
  // from the settings as they are now (copied first, as CopySettings does).
  // A text file, a fixed text or an XML file is read here at once, and
  // `onTitleRead` runs before this returns. For a URL or the relayed stream
  // (whose reads may wait on the network or on the stream reader) the reader
  // thread is woken for an immediate read instead, and `onTitleRead` is
  // queued to the main thread once that read stored its title; it is dropped
  // when the reader is freed first. Returns true when the title was read here.
  bool ReadTitleNow(std::function<void()> onTitleRead = {});

 private:
  // The title-source keys one read works from.
  struct TTitleSource {
    std::int32_t MetaType = 0;
    std::string Metafile, MetaText, MetaURL, MetaXmlFile, MetaXmlFormat;
    bool MetaTextFirstLine = false;
  };

  void Execute(std::stop_token stop);
  TTitleSource SourceCopy() const;
  static std::string ReadTitle(const TTitleSource& source, std::stop_token stop);
  std::vector<std::function<void()>> TakeReadRequests();
  void QueueAfterRead(std::vector<std::function<void()>> callbacks);
  void WaitForNextCycle(std::stop_token stop);

  // Guards FTitle: many readers, one writer.
  mutable std::shared_mutex MDSync;
  std::string FTitle;

  // Guards FPelmorIni, written by CopySettings on the main thread and read
  // by every DoReadTitle at its start.
  mutable std::mutex FSettingsLock;
  TPelmorIni FPelmorIni;

  // Immediate-read requests for the thread and what runs after them.
  std::mutex FWakeLock;
  std::condition_variable_any FWake;
  bool FReadRequested = false;
  std::vector<std::function<void()>> FAfterRead;

  // Lives as long as the reader: a callback queued to the main thread runs
  // only while it does. The thread reads only the watch, which never changes,
  // while the destructor lets go of FAlive.
  std::shared_ptr<const bool> FAlive = std::make_shared<const bool>(true);
  const std::weak_ptr<const bool> FAliveWatch = FAlive;

  std::jthread FThread;  // last: joined before the members it uses go
};

// The running reader or none. Main thread.
extern std::unique_ptr<TMetadataReaderThrd> MetadataReader;

// Main thread. Creates and starts the reader when there is none.
void StartMetadataReader();
// Main thread. When a reader exists: clears MetadataReader and frees the
// reader (which ends its thread, serving main-thread calls meanwhile).
void StopMetadataReader();

// The relayed stream's current title, as the network-stream source keeps it
// ("undefined" while no stream reader runs). The network-stream source sets
// this at its start and clears it (an empty function) at its end; without it
// the relayed-stream title is "undefined". Any thread: once this returns, no
// call of the previous function is running or will start. The hook is called
// under the lock this takes, so it is never set while holding a lock the
// hook itself takes.
void SetNetworkSourceTitleHook(std::function<std::string()> hook);
// The relayed stream's title through the hook.
std::string GetNetworkSourceTitle();

// Module start and end, from the program's ordered module list: the start
// does nothing; the end stops the reader, so its thread never outlives the
// settings, the output lock or the network-stream source it uses, and clears
// the hook.
void JivMetadataInitialize();
void JivMetadataFinalize();

// For tests and tools without the program's module list.
class TJivMetadataModule {
 public:
  TJivMetadataModule() { JivMetadataInitialize(); }
  ~TJivMetadataModule() { JivMetadataFinalize(); }
  TJivMetadataModule(const TJivMetadataModule&) = delete;
  TJivMetadataModule& operator=(const TJivMetadataModule&) = delete;
};

// ---------------------------------------------------------------------------
// Text decoding of the title sources (exposed for tests)

// The lines of a text file's bytes: the encoding from a byte-order mark
// (UTF-8, UTF-16 LE or BE), else Windows-1252 (the ANSI code page); lines end
// at CR LF, LF or CR; a NUL ends the text.
std::vector<std::string> TextFileLines(std::string_view bytes);
// As TextFileLines for an XML file: without a byte-order mark the encoding is
// the one its XML declaration names, else UTF-8.
std::vector<std::string> XmlFileLines(std::string_view bytes);
// The lines joined by CR LF, with a CR LF after the last.
std::string JoinLines(const std::vector<std::string>& lines);
// A title request's body decoded by the charset its Content-Type declares;
// without one, UTF-8 when the body is valid UTF-8, else Windows-1252.
std::string DecodeTitleBody(std::string_view body, const std::string& contentType);
