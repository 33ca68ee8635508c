#pragma once
// The title updater: a background thread that sends the current title to
// every connected output that takes titles, in the text encoding its server
// kind and encoding setting call for, and sends a Shoutcast v2 output the
// station logo once per connection (and pending track artwork once). Slow or
// hanging servers hold up only this thread.
//
// The report window stores the title in every output's NewTitle under the
// output lock and then calls SetBroadcastTitle (broadcast_main.h), which
// starts the thread when needed and wakes it. An output gets a title only
// when it differs from the last title that connection accepted.
//
// Threads: the thread reads the outputs and settings only under the output
// lock (a snapshot per pass) and sends without it; results are written back
// to the output with the same collection ID and encoder, so that an output
// deleted, moved or restarted meanwhile is never marked with a title its new
// connection has not had.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/broadcast/broadcast_main.h"
#include "core/model/BaseType.h"
#include "platform/audio/bass_defs.h"
#include "platform/os/auto_reset_event.h"
#include "platform/os/unique_fd.h"

// ---------------------------------------------------------------------------
// Module start and end, from the program's ordered module list: the start
// creates the module state (TitleLock), the end stops the thread, waits for
// it to end and frees the state.
void BroadcastTitleInitialize();
void BroadcastTitleFinalize();

// For tests and tools without the program's module list.
class TBroadcastTitleModule {
 public:
  TBroadcastTitleModule() { BroadcastTitleInitialize(); }
  ~TBroadcastTitleModule() { BroadcastTitleFinalize(); }
  TBroadcastTitleModule(const TBroadcastTitleModule&) = delete;
  TBroadcastTitleModule& operator=(const TBroadcastTitleModule&) = delete;
};

// ---------------------------------------------------------------------------
// The updater thread's life

// Keeps the settings (not owned; it must outlive the module) and the log
// procedure, and starts the thread when none is running.
void StartTitleUpdater(TBroadcastSettings* settings, TLogTextProc logProc);
// Wakes the running thread for a pass over the outputs.
void TriggerTitleUpdate();
// Tells the thread to stop, cutting short a request it is waiting on, and
// waits about a second for it to end. A thread that has not ended by then is
// joined at module end.
void StopTitleUpdater();
// Whether a thread is running (started and not ended).
bool TitleUpdaterRunning();
// Hands the current track's picture to the running thread: it goes to the
// first Shoutcast v2 output that gets a title next, once. Without a thread it
// is dropped.
void SetTitleArtwork(std::span<const std::byte> artwork);

// ---------------------------------------------------------------------------
// Title encodings

// The text a server kind takes titles in, by the output's encoding setting
// (iEncoding) and format (iFormat): Shoutcast v1 and the built-in server the
// ANSI code page unless set to UTF-8; Icecast UTF-8 when set so, or
// automatically for Ogg Vorbis, ANSI automatically for every other format or
// when set so, nothing for an unknown setting; Shoutcast v2 UTF-8 unless set
// to ANSI. Windows Media and any other kind take none: the Windows Media
// add-on never loads on this platform.
enum class TTitleEncoding { None, Ansi, Utf8 };
TTitleEncoding TitleEncodingFor(TServerKind kind, std::int32_t encoding, std::int32_t format);
// The program's UTF-8 title in that encoding (empty for None).
std::string EncodeTitle(std::string_view title, TTitleEncoding encoding);

// ---------------------------------------------------------------------------
// Pictures for Shoutcast v2 servers

// Pictures of this size or more are re-encoded as a 400 x 400 PNG (which
// always stays below it: 32 pieces of metadata); from 12 MiB on they are not
// read at all and an empty item goes instead.
inline constexpr std::uint64_t kCastImageResizeFrom = 523680;
inline constexpr std::uint64_t kCastImageDropFrom = 12582912;
inline constexpr int kCastImageEdge = 400;

// The image kind by the first bytes: 1 PNG (its 8-byte signature), 2 BMP
// ("BM"), 3 GIF ("GIF"), 0 JPEG (FF D8) and anything else.
std::int32_t CastImageType(std::span<const std::byte> head);

// What SendCastImage sends for an image: the metadata type (base + kind) and
// the bytes (empty: an empty item of that type).
struct TCastImage {
  DWORD type = 0;
  std::vector<std::byte> data;
};
// Reads the image from the start of the stream; false on a read error.
bool PrepareCastImage(std::istream& image, DWORD baseType, TCastImage& out);
// Sends the image to the encoder's server as a metadata item of `baseType`
// (0x4000 station logo, 0x4100 track artwork); the result of the send, false
// on a read error.
bool SendCastImage(std::istream& image, DWORD baseType, HENCODE encoder);
// The picture fitted, keeping its aspect ratio, into an `edge` x `edge`
// square on black, as 8-bit RGB PNG data without alpha; none for data that
// is no picture or when encoding fails.
std::optional<std::vector<std::byte>> ResizeImageToPNG(std::span<const std::byte> image, int edge);

// ---------------------------------------------------------------------------
// The thread

// One output as a pass of the thread saw it.
struct TTempEncoder {
  std::int32_t ID = -1;       // the output's collection ID, looked up again before writing back
  bool bEnabled = false;      // enabled and sending metadata
  std::string sServer;
  bool StatsOnly = false;     // no server: statistics only
  std::int32_t iEncoding = 0;
  std::int32_t iFormat = 0;
  HENCODE hEncoder = 0;
  bool StationLogoSent = false;
  std::string LastCastTitle;
  std::string NewTitle;
  bool Connected = false;     // the output had its feed thread
};

class TThrdTitleUpdate {
 public:
  TThrdTitleUpdate(TBroadcastSettings* settings, TLogTextProc logProc);
  // Stops the thread and waits for it.
  ~TThrdTitleUpdate();
  TThrdTitleUpdate(const TThrdTitleUpdate&) = delete;
  TThrdTitleUpdate& operator=(const TThrdTitleUpdate&) = delete;

  void Start();
  // Wakes the thread; wake-ups during a pass make one more pass.
  void StartUpdate();
  // Tells the thread to end and cuts short the request it waits on.
  void Stop();
  bool Stopping() const { return FTerminated.load(); }
  bool Finished() const { return FFinished.load(); }
  void Join();

  // Drops the pending artwork; with data, a copy of it becomes the pending one.
  void SetArtwork(std::optional<std::span<const std::byte>> artwork);

 private:
  void Execute();
  bool Terminated() const { return FTerminated.load(); }
  // Fills Encoders under the output lock; false when broadcasting is off.
  bool SnapshotOutputs();
  // Sends one title to snapshot entry `index`; true when the server took it.
  bool SendTitle(const std::string& title, std::size_t index);
  void SendPendingArtwork(const TTempEncoder& entry);
  void SendStationLogo(const TTempEncoder& entry);
  void StoreAcceptedTitle(const TTempEncoder& entry);
  void WarnTitleFailed(const TTempEncoder& entry, std::size_t index, std::int32_t errorCode);
  void Log(const std::string& text);

  TBroadcastSettings* const FSettings;
  const TLogTextProc FLogProc;
  std::mutex PictureSync;  // FArtwork
  std::optional<std::vector<std::byte>> FArtwork;
  platform::os::AutoResetEvent UpdEvnt;
  platform::os::UniqueFd FAbort;  // signalled by Stop: ends the request under way
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  // The thread's own, written by SnapshotOutputs.
  std::vector<TTempEncoder> Encoders;
  std::string FStationLogo;
  // Output ID -> the encoder (connection) whose failed title was logged: a
  // server that keeps declining is named once per connection, not every 2 s.
  std::map<std::int32_t, HENCODE> FWarned;
  std::jthread FThread;  // last: joined before the members it uses go
};
