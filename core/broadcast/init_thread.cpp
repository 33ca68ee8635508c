// The connection thread's life: it copies its output on the main thread,
// connects without any lock held, and stores the result only for the start
// that created it.
#include "core/broadcast/init_thread.h"

#include "core/broadcast/broadcast_engine.h"
#include "core/util/funcs_bass.h"
#include "core/util/wox_utils.h"
#include "platform/audio/bass.h"
#include "platform/os/main_thread.h"

using namespace broadcast_engine;

TBroadcastInitThrd::TBroadcastInitThrd(std::string Acontent, std::int32_t AoutIdx,
                                       platform::os::WindowHandle AhwndPlayer)
    : content(std::move(Acontent)), outIdx(AoutIdx), hwndPlayer(AhwndPlayer) {
  TOutputsLockGuard lock;
  if (ValidIndex(outIdx)) {
    FId = OutputAt(outIdx).ID();
    const auto token = Engine->StartTokens.find(FId);
    if (token != Engine->StartTokens.end()) FStartToken = token->second;
  }
}

// The thread may be waiting for the main thread, which must keep serving it
// (a plain join of the jthread would wait for ever).
TBroadcastInitThrd::~TBroadcastInitThrd() { JoinServingMainThread(); }

void TBroadcastInitThrd::Start() {
  FThread = std::jthread([this] {
    SetThreadName("BroadcastInit");
    Execute();
    FCopy.reset();
    FFinished = true;
  });
}

void TBroadcastInitThrd::Join() {
  if (FThread.joinable()) FThread.join();
}

void TBroadcastInitThrd::JoinServingMainThread() {
  if (FThread.joinable()) platform::os::JoinServingMainThread(FThread);
}

bool TBroadcastInitThrd::LocateOutput() {
  outIdx = FindOutput(WithId(FId));
  return outIdx >= 0;
}

bool TBroadcastInitThrd::CopyOutput() {
  bool found = false;
  platform::os::RunInMainThread([&] {
    TOutputsLockGuard lock;
    if (!LocateOutput() || !IsCurrentStart(FId, FStartToken)) return;
    TBroadcastOutput& output = OutputAt(outIdx);
    FCopy = std::make_unique<TBroadcastOutput>();
    TCopyObject::Copy(output, *FCopy);
    FCopy->hEncoder = output.hEncoder;
    output.EncNotifyObj->iOutIdx = outIdx;
    found = true;
  });
  return found;
}

void TBroadcastInitThrd::CopyStationInfo() {
  platform::os::RunInMainThread([&] {
    TOutputsLockGuard lock;
    if (!Engine || !Engine->Settings) return;
    FStationTitle = Engine->Settings->sStreamTitle();
    FStationUrl = Engine->Settings->sStreamUrl();
    FStationGenre = Engine->Settings->sStreamGenre();
    FStationDescription = Engine->Settings->sStreamDescription();
  });
}

// The station texts of the output, or of the settings, in the encoding its
// server expects: Shoutcast v1 servers, the built-in server and outputs set to
// ANSI get the ANSI code page whatever the output's encoding says.
void TBroadcastInitThrd::EncodeStationTexts() {
  const TBroadcastOutput& copy = *FCopy;
  if (copy.OverrideInfo()) {
    FStationTitle = copy.sStreamTitle();
    FStationUrl = copy.sStreamUrl();
    FStationGenre = copy.sStreamGenre();
    FStationDescription = copy.sStreamDescription();
  } else {
    CopyStationInfo();
  }
  const bool utf8Texts = GetServerType(copy.sServer()) != skShoutcast1 && copy.iEncoding() != meANSI;
  for (std::string* text : {&FStationTitle, &FStationUrl, &FStationGenre, &FStationDescription}) {
    *text = WithoutLineBreaks(utf8Texts ? *text : Utf8ToAnsi(*text));
  }
}

void TBroadcastInitThrd::Execute() {
  if (!CopyOutput()) return;
  EncodeStationTexts();
  std::int32_t errorCode = BASS_OK;
  const bool connected = Connect(errorCode);
  StoreResult(connected, errorCode);
}

void TBroadcastInitThrd::StoreResult(bool connected, std::int32_t errorCode) {
  TOutputsLockGuard lock;
  // An output deleted, stopped or restarted meanwhile is left alone: this
  // start no longer concerns it.
  if (!LocateOutput() || !IsCurrentStart(FId, FStartToken)) return;
  TBroadcastOutput& output = OutputAt(outIdx);
  output.hEncoder = FCopy->hEncoder;
  if (connected) {
    StoreSuccess(output);
  } else {
    StoreFailure(output, Fmt("[E%d] Cannot start broadcasting (output %d) Error %d (%s)", errorCode, outIdx + 1,
                             errorCode, GetBassErrorText(errorCode, false).c_str()));
  }
}

void TBroadcastInitThrd::StoreSuccess(TBroadcastOutput& output) {
  const bool statsOnly = output.StatsOnly();
  const bool wma = output.IsWMA();
  output.ConnectError.clear();
  // A connection whose notification cannot be installed would never report
  // its end: it counts as failed and is retried.
  if (!wma && !BASS_Encode_SetNotify(output.hEncoder, EncoderNotify, output.EncNotifyObj.get())) {
    output.ConnectError = Fmt("Operation failed (output %d): SetNotify", outIdx + 1);
    Log(output.ConnectError);
    PostOutputEvent(hwndPlayer, FStartToken, true);
    EncoderNotify(output.hEncoder, 0, output.EncNotifyObj.get());
    return;
  }
  auto feed = std::make_unique<TBroadcastFeedEncoderThrd>();
  feed->EncNotifyObj = output.EncNotifyObj.get();
  feed->WmaEnc = wma ? output.hEncoder : 0;
  feed->MixChan = output.MixChan;
  feed->SrcChan = output.SplitChan;
  // A statistics-only output's thread never runs: it only marks the output
  // as connected.
  output.ReaderThrd = feed.get();
  if (!statsOnly) feed->Start();
  AdoptFeedThread(std::move(feed));
  if (!wma && !statsOnly) BASS_Encode_SetPaused(output.hEncoder, FALSE);
  PlayIntro();
  if (!statsOnly) PostOutputEvent(hwndPlayer, FStartToken, false);
}

void TBroadcastInitThrd::StoreFailure(TBroadcastOutput& output, const std::string& text) {
  output.ConnectError = text;
  Log(text);
  PostOutputEvent(hwndPlayer, FStartToken, true);
  // Stops the encoder and schedules the retry, logging nothing more.
  EncoderNotify(output.hEncoder, 0, output.EncNotifyObj.get());
}
