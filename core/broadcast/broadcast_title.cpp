// The title updater thread and its module state.
#include "core/broadcast/broadcast_title.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "core/util/wox_utils.h"
#include "platform/audio/bass.h"
#include "platform/audio/bass_enc.h"

namespace {

// The module state: created at module start, freed at module end. TitleLock
// guards the thread's existence and the stored settings and log procedure.
struct TTitleModuleState {
  std::mutex TitleLock;
  std::unique_ptr<TThrdTitleUpdate> TitleUpdater;
  // Threads told to stop that had not ended within the stop's bound; joined
  // once they have, and at the latest at module end.
  std::vector<std::unique_ptr<TThrdTitleUpdate>> Stopping;
  TBroadcastSettings* Settings = nullptr;
  TLogTextProc LogProc;
};
std::unique_ptr<TTitleModuleState> TitleModule;

// StopTitleUpdater waits this many times this long for the thread to end.
constexpr int kStopWaits = 21;
constexpr auto kStopWait = std::chrono::milliseconds(50);

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return n < 0 ? std::string() : std::string(buffer);
}

// The output with this collection ID that still runs on this encoder (the
// connection the snapshot saw); null when it was deleted or restarted.
// Caller holds the output lock.
TBroadcastOutput* FindConnection(TBroadcastSettings& settings, std::int32_t id, HENCODE encoder) {
  auto& outputs = settings.BOutputs();
  for (std::size_t i = 0; i < outputs.Count(); ++i) {
    TBroadcastOutput& output = outputs.Items(i);
    if (output.ID() == id) return output.hEncoder == encoder ? &output : nullptr;
  }
  return nullptr;
}

// Takes the threads that were told to stop out of the module state: those
// that have ended are returned, to be joined and freed without the lock held;
// the others are kept aside. Caller holds TitleLock.
std::vector<std::unique_ptr<TThrdTitleUpdate>> TakeStoppedThreads() {
  auto& state = *TitleModule;
  if (state.TitleUpdater && state.TitleUpdater->Stopping()) state.Stopping.push_back(std::move(state.TitleUpdater));
  std::vector<std::unique_ptr<TThrdTitleUpdate>> ended;
  std::erase_if(state.Stopping, [&ended](std::unique_ptr<TThrdTitleUpdate>& thread) {
    if (!thread->Finished()) return false;
    ended.push_back(std::move(thread));
    return true;
  });
  return ended;
}

}  // namespace

// ---------------------------------------------------------------------------
// Title encodings

TTitleEncoding TitleEncodingFor(TServerKind kind, std::int32_t encoding, std::int32_t format) {
  switch (kind) {
    case skShoutcast1:
      return encoding == meAuto || encoding == meANSI ? TTitleEncoding::Ansi : TTitleEncoding::Utf8;
    case skIcecast:
      if (encoding == meUTF8 || (encoding == meAuto && format == ofOGG)) return TTitleEncoding::Utf8;
      if (encoding == meAuto || encoding == meANSI) return TTitleEncoding::Ansi;
      return TTitleEncoding::None;
    case skShoutcast2:
      return encoding == meAuto || encoding == meUTF8 ? TTitleEncoding::Utf8 : TTitleEncoding::Ansi;
    default:
      return TTitleEncoding::None;
  }
}

std::string EncodeTitle(std::string_view title, TTitleEncoding encoding) {
  switch (encoding) {
    case TTitleEncoding::Ansi: return Utf8ToAnsi(title);
    case TTitleEncoding::Utf8: return std::string(title);
    case TTitleEncoding::None: break;
  }
  return {};
}

// ---------------------------------------------------------------------------
// The thread

TThrdTitleUpdate::TThrdTitleUpdate(TBroadcastSettings* settings, TLogTextProc logProc)
    : FSettings(settings), FLogProc(std::move(logProc)), FAbort(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TThrdTitleUpdate::~TThrdTitleUpdate() {
  Stop();
  Join();
}

void TThrdTitleUpdate::Start() {
  FThread = std::jthread([this] {
    pthread_setname_np(pthread_self(), "TitleUpdate");
    Execute();
    FFinished = true;
  });
}

void TThrdTitleUpdate::StartUpdate() { UpdEvnt.Set(); }

void TThrdTitleUpdate::Stop() {
  FTerminated = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(FAbort.Get(), &one, sizeof one);
  UpdEvnt.Set();
}

void TThrdTitleUpdate::Join() {
  if (FThread.joinable()) FThread.join();
}

void TThrdTitleUpdate::SetArtwork(std::optional<std::span<const std::byte>> artwork) {
  std::lock_guard lock(PictureSync);
  FArtwork.reset();
  if (artwork) FArtwork.emplace(artwork->begin(), artwork->end());
}

void TThrdTitleUpdate::Log(const std::string& text) {
  if (FLogProc) FLogProc(text);
}

void TThrdTitleUpdate::Execute() {
  // Every request of this thread ends as soon as Stop signals.
  BASS_Encode_CastSetThreadAbort(FAbort.Get());
  while (!Terminated()) {
    UpdEvnt.Wait();
    if (Terminated()) break;
    if (!SnapshotOutputs()) continue;
    for (std::size_t i = 0; i < Encoders.size() && !Terminated(); ++i) {
      const TTempEncoder& entry = Encoders[i];
      if (!entry.bEnabled || entry.LastCastTitle == entry.NewTitle || entry.StatsOnly || !entry.Connected) continue;
      if (SendTitle(entry.NewTitle, i) && !Terminated()) StoreAcceptedTitle(entry);
    }
  }
  BASS_Encode_CastSetThreadAbort(-1);
}

bool TThrdTitleUpdate::SnapshotOutputs() {
  Encoders.clear();
  if (FSettings == nullptr) return false;
  TOutputsLockGuard lock;
  if (!FSettings->bEnableBroadcast()) return false;
  // Copied here: the main thread assigns the settings under this lock.
  FStationLogo = FSettings->StationLogo();
  const auto& outputs = FSettings->BOutputs();
  for (std::size_t i = 0; i < outputs.Count() && !Terminated(); ++i) {
    const TBroadcastOutput& output = outputs.Items(i);
    TTempEncoder entry;
    entry.ID = output.ID();
    entry.bEnabled = output.bEnabled() && !output.bDoNotSendMetadata();
    entry.sServer = output.sServer();
    entry.StatsOnly = output.StatsOnly();
    entry.iEncoding = output.iEncoding();
    entry.iFormat = output.iFormat();
    entry.hEncoder = output.hEncoder;
    entry.StationLogoSent = output.StationLogoSent;
    entry.LastCastTitle = output.LastCastTitle;
    entry.NewTitle = output.NewTitle;
    entry.Connected = output.ReaderThrd != nullptr;
    Encoders.push_back(std::move(entry));
  }
  return true;
}

bool TThrdTitleUpdate::SendTitle(const std::string& title, std::size_t index) {
  const TTempEncoder& entry = Encoders[index];
  const TServerKind kind = GetServerType(entry.sServer);
  const TTitleEncoding encoding = TitleEncodingFor(kind, entry.iEncoding, entry.iFormat);
  bool sent = false;
  if (encoding != TTitleEncoding::None) {
    const std::string text = EncodeTitle(title, encoding);
    sent = BASS_Encode_CastSetTitle(entry.hEncoder, text.c_str(), nullptr) != FALSE;
  }
  // The title's own code: the pictures below set their own.
  const std::int32_t errorCode = BASS_ErrorGetCode();
  if (kind == skShoutcast2) {
    SendPendingArtwork(entry);
    SendStationLogo(entry);
  }
  if (!sent) WarnTitleFailed(entry, index, errorCode);
  return sent;
}

void TThrdTitleUpdate::SendPendingArtwork(const TTempEncoder& entry) {
  std::optional<std::vector<std::byte>> artwork;
  {
    std::lock_guard lock(PictureSync);
    artwork.swap(FArtwork);
  }
  if (!artwork) return;
  std::istringstream image(std::string(reinterpret_cast<const char*>(artwork->data()), artwork->size()));
  SendCastImage(image, BASS_ENCODE_META_ARTWORK, entry.hEncoder);
}

void TThrdTitleUpdate::SendStationLogo(const TTempEncoder& entry) {
  if (entry.StationLogoSent || FStationLogo.empty()) return;
  std::error_code ignored;
  // A missing or unreadable logo is skipped without a word.
  if (!std::filesystem::is_regular_file(FStationLogo, ignored)) return;
  std::ifstream file(FStationLogo, std::ios::binary);
  if (!file) return;
  const bool sent = SendCastImage(file, BASS_ENCODE_META_STATION_LOGO, entry.hEncoder);
  TOutputsLockGuard lock;
  if (TBroadcastOutput* output = FindConnection(*FSettings, entry.ID, entry.hEncoder)) output->StationLogoSent = sent;
}

void TThrdTitleUpdate::StoreAcceptedTitle(const TTempEncoder& entry) {
  TOutputsLockGuard lock;
  // A restart meanwhile cleared LastCastTitle for its new connection, which
  // has not had this title yet.
  if (TBroadcastOutput* output = FindConnection(*FSettings, entry.ID, entry.hEncoder)) {
    output->LastCastTitle = entry.NewTitle;
  }
}

void TThrdTitleUpdate::WarnTitleFailed(const TTempEncoder& entry, std::size_t index, std::int32_t errorCode) {
  // A server that declines every title (an Icecast Opus or FLAC mount) would
  // otherwise fill the log every 2 s: once per connection is enough.
  const auto warned = FWarned.find(entry.ID);
  if (warned != FWarned.end() && warned->second == entry.hEncoder) return;
  FWarned[entry.ID] = entry.hEncoder;
  Log(Format("[W%d] Warning! Title update failed (Output %d)", errorCode, static_cast<int>(index) + 1));
}

// ---------------------------------------------------------------------------
// Module

void BroadcastTitleInitialize() {
  if (!TitleModule) TitleModule = std::make_unique<TTitleModuleState>();
}

void BroadcastTitleFinalize() {
  if (!TitleModule) return;
  StopTitleUpdater();
  // A thread that did not end within the stop's bound still uses the
  // settings and the log procedure: it is waited for here, before the
  // settings module ends. Told to stop, its request under way ends at once.
  std::vector<std::unique_ptr<TThrdTitleUpdate>> threads;
  {
    std::lock_guard lock(TitleModule->TitleLock);
    threads = std::move(TitleModule->Stopping);
    if (TitleModule->TitleUpdater) threads.push_back(std::move(TitleModule->TitleUpdater));
  }
  threads.clear();
  TitleModule.reset();
}

void StartTitleUpdater(TBroadcastSettings* settings, TLogTextProc logProc) {
  if (!TitleModule) return;
  std::vector<std::unique_ptr<TThrdTitleUpdate>> ended;
  std::lock_guard lock(TitleModule->TitleLock);
  TitleModule->Settings = settings;
  TitleModule->LogProc = std::move(logProc);
  ended = TakeStoppedThreads();
  if (!TitleModule->TitleUpdater) {
    TitleModule->TitleUpdater = std::make_unique<TThrdTitleUpdate>(TitleModule->Settings, TitleModule->LogProc);
    TitleModule->TitleUpdater->Start();
  }
}

void TriggerTitleUpdate() {
  if (!TitleModule) return;
  std::lock_guard lock(TitleModule->TitleLock);
  if (TitleModule->TitleUpdater) TitleModule->TitleUpdater->StartUpdate();
}

void StopTitleUpdater() {
  if (!TitleModule) return;
  TThrdTitleUpdate* thread = nullptr;
  {
    std::lock_guard lock(TitleModule->TitleLock);
    if (!TitleModule->TitleUpdater) return;
    thread = TitleModule->TitleUpdater.get();
    thread->Stop();
    TakeStoppedThreads();  // the thread waits aside from now on
  }
  const auto stillRunning = [thread] {
    std::lock_guard lock(TitleModule->TitleLock);
    const auto& stopping = TitleModule->Stopping;
    return std::any_of(stopping.begin(), stopping.end(), [thread](const std::unique_ptr<TThrdTitleUpdate>& t) {
      return t.get() == thread && !t->Finished();
    });
  };
  for (int wait = 0; wait < kStopWaits && stillRunning(); ++wait) std::this_thread::sleep_for(kStopWait);
  std::vector<std::unique_ptr<TThrdTitleUpdate>> ended;
  {
    std::lock_guard lock(TitleModule->TitleLock);
    ended = TakeStoppedThreads();
  }
}

bool TitleUpdaterRunning() {
  if (!TitleModule) return false;
  std::lock_guard lock(TitleModule->TitleLock);
  const auto running = [](const std::unique_ptr<TThrdTitleUpdate>& thread) { return !thread->Finished(); };
  return (TitleModule->TitleUpdater && running(TitleModule->TitleUpdater)) ||
         std::any_of(TitleModule->Stopping.begin(), TitleModule->Stopping.end(), running);
}

void SetTitleArtwork(std::span<const std::byte> artwork) {
  if (!TitleModule) return;
  std::lock_guard lock(TitleModule->TitleLock);
  if (TitleModule->TitleUpdater) TitleModule->TitleUpdater->SetArtwork(artwork);
}
