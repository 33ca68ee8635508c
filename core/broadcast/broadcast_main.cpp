#include "core/broadcast/broadcast_main.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>

#include "core/log/wox_logger.h"
#include "core/util/funcs_bass.h"
#include "core/util/wox_utils.h"
#include "platform/audio/bass.h"
#include "platform/os/ascii.h"
#include "platform/os/main_thread.h"

namespace {

using platform::os::TimerId;
using platform::os::WindowHandle;

constexpr DWORD kFloatDecode = BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE;  // 0x200100
// Freed with the mixer, no rate limit on cast data, paused, float to 16-bit,
// no header. The command line is handed over as UTF-8, the program's own
// text encoding, so the UTF-16 flag is not set.
constexpr DWORD kEncoderStartFlags = BASS_ENCODE_AUTOFREE | BASS_ENCODE_CAST_NOLIMIT | BASS_ENCODE_PAUSE |
                                     BASS_ENCODE_FP_16BIT | BASS_ENCODE_NOHEAD;
constexpr DWORD kUserEncoderFlags = BASS_ENCODE_AUTOFREE | BASS_ENCODE_PAUSE;  // 0x40020
constexpr DWORD kSplitFlags = BASS_STREAM_DECODE | BASS_SPLIT_SLAVE;            // 0x201000
constexpr std::int32_t kStatsOnlyRate = 44100;
constexpr std::int32_t kFlacBufferBitrate = 1400;  // stands in for a FLAC output's bit rate
constexpr double kBacklogLimitSeconds = 30.0;
constexpr double kBacklogDropSeconds = 20.0;
constexpr std::int32_t kImmediateReconnectMs = 1000;
constexpr const char* kRestarting = "Restarting...";

// The engine state of InitBroadcast and the module state of the feed and
// reconnect logic. Created at module start, freed at module end. The fields
// other threads read are written before any output starts (InitBroadcast) or
// under the output lock.
struct TBroadcastEngine {
  TBroadcastSettings* Settings = nullptr;
  TLogTextProc LogProc;
  std::string ProgramFolder;
  std::string DataFolder;
  TSecondSourceQuery SecondSourceQuery;
  WindowHandle OutputEventWnd = 0;

  HSTREAM SourceChan = 0;  // output lock
  HSTREAM SecondChan = 0;  // output lock
  HDSP BroadcastDSP = 0;   // main thread

  std::map<std::int32_t, TimerId> ReconnectTimers;  // main thread only

  // The start token of each output's current start (by output ID); an output
  // that is stopped has none. Output lock.
  std::unordered_map<std::int32_t, std::uint64_t> StartTokens;
  std::uint64_t NextStartToken = 1;

  // The engine's threads; finished ones are reaped (joined and freed).
  std::mutex ThreadsMutex;
  std::list<std::unique_ptr<TBroadcastInitThrd>> InitThreads;
  std::list<std::unique_ptr<TBroadcastFeedEncoderThrd>> FeedThreads;
};

std::unique_ptr<TBroadcastEngine> Engine;

std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return {};
  return std::string(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
}

void Log(const std::string& text) {
  if (Engine && Engine->LogProc) Engine->LogProc(text);
}

void SetThreadName(const char* name) { pthread_setname_np(pthread_self(), name); }

std::string WithoutLineBreaks(std::string text) {
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  return text;
}

bool ValidIndex(std::int32_t index) {
  return Engine && Engine->Settings && index >= 0 &&
         static_cast<std::size_t>(index) < Engine->Settings->BOutputs().Count();
}

TBroadcastOutput& OutputAt(std::int32_t index) {
  return Engine->Settings->BOutputs().Items(static_cast<std::size_t>(index));
}

std::int32_t FindOutputById(std::int32_t id) {
  if (!Engine || !Engine->Settings) return -1;
  auto& outputs = Engine->Settings->BOutputs();
  for (std::size_t i = 0; i < outputs.Count(); ++i) {
    if (outputs.Items(i).ID() == id) return static_cast<std::int32_t>(i);
  }
  return -1;
}

// The Windows Media encoder add-on ("Plugins/basswma.dll") has no
// counterpart on this platform: it is never found, and every Windows Media
// output takes the "not loaded" path.
bool LoadWmaLibrary() { return false; }
bool WmaLibraryLoaded() { return false; }

// Joins and frees the engine threads that have ended.
void ReapThreads() {
  if (!Engine) return;
  std::lock_guard guard(Engine->ThreadsMutex);
  for (auto it = Engine->InitThreads.begin(); it != Engine->InitThreads.end();) {
    if ((*it)->Finished()) {
      (*it)->Join();
      it = Engine->InitThreads.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = Engine->FeedThreads.begin(); it != Engine->FeedThreads.end();) {
    if ((*it)->Finished()) {
      (*it)->Join();
      it = Engine->FeedThreads.erase(it);
    } else {
      ++it;
    }
  }
}

void PostOutputEvent(WindowHandle window, std::uint64_t startToken, bool failed) {
  platform::os::PostMessage(window, MsgOutputEvent, static_cast<std::uintptr_t>(startToken), failed ? 1 : 0);
}

// The program part of a built-in format's command line. A folder with blanks
// is quoted so that the line still splits into the right program.
std::string ProgramPart(const std::string& programFolder, const char* program) {
  std::string path = programFolder + "Plugins/" + program;
  if (path.find_first_of(" \t") != std::string::npos) return "\"" + path + "\"";
  return path;
}

// Replaces every occurrence of `placeholder` (letter case ignored). The case
// is folded for ASCII letters alone, never by the user's locale: under Turkish
// rules "I" is no capital "i".
void ReplaceIgnoringCase(std::string& text, std::string_view placeholder, const std::string& value) {
  std::size_t pos = 0;
  while (pos + placeholder.size() <= text.size()) {
    if (!platform::os::StartsWithNoCase(std::string_view(text).substr(pos), placeholder)) {
      ++pos;
      continue;
    }
    text.replace(pos, placeholder.size(), value);
    pos += value.size();
  }
}

std::string AacPlusCodecOptions(std::int32_t bitrate, std::int32_t channels) {
  std::string options = " -c:a libfdk_aac";
  if (bitrate >= 128) {
    options += " -cutoff 20000";
  } else if (bitrate >= 80) {
    options += " -cutoff 18000";
  }
  options += (bitrate <= 56 && channels == 2) ? " -profile:a aac_he_v2" : " -profile:a aac_he";
  return options;
}

}  // namespace

// ===========================================================================
// Module start and end

void BroadcastMainInitialize() {
  if (!Engine) Engine = std::make_unique<TBroadcastEngine>();
}

void BroadcastMainFinalize() {
  if (!Engine) return;
  CancelReconnect(-1);
  if (Engine->BroadcastDSP != 0) DetachBroadcastSource();
  if (Engine->Settings) {
    TOutputsLockGuard lock;
    for (std::size_t i = 0; i < Engine->Settings->BOutputs().Count(); ++i) StopOutput(static_cast<std::int32_t>(i));
  }
  // Connection threads may be waiting for the main thread; feed threads for
  // their event.
  std::list<std::unique_ptr<TBroadcastInitThrd>> initThreads;
  std::list<std::unique_ptr<TBroadcastFeedEncoderThrd>> feedThreads;
  {
    std::lock_guard guard(Engine->ThreadsMutex);
    initThreads.swap(Engine->InitThreads);
    feedThreads.swap(Engine->FeedThreads);
  }
  for (auto& thread : initThreads) thread->JoinServingMainThread();
  for (auto& thread : feedThreads) {
    thread->Terminate();
    thread->Join();
  }
  initThreads.clear();
  feedThreads.clear();
  // A restart queued to the main thread before the outputs stopped may have
  // run while the threads were joined: its timer goes too.
  CancelReconnect(-1);
  // Callbacks on the audio library's threads read the engine under the lock.
  TOutputsLockGuard lock;
  Engine.reset();
}

// ===========================================================================
// Set-up, start and stop

void InitBroadcast(TBroadcastSettings* settings, TLogTextProc logProc, std::string programFolder,
                   std::string dataFolder, TSecondSourceQuery secondSourceQuery, WindowHandle outputEventWnd) {
  BroadcastMainInitialize();
  TOutputsLockGuard lock;
  Engine->Settings = settings;
  Engine->LogProc = std::move(logProc);
  Engine->ProgramFolder = std::move(programFolder);
  Engine->DataFolder = std::move(dataFolder);
  Engine->SecondSourceQuery = std::move(secondSourceQuery);
  Engine->OutputEventWnd = outputEventWnd;
}

std::string FormatKHz(std::int32_t hz) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, hz / 1000.0, std::chars_format::fixed, 1);
  return std::string(buffer, result.ptr);
}

std::int32_t OutputMixerChannels(const TBroadcastOutput& output) {
  if (output.IsWMA()) return output.iChannels();
  switch (output.iFormat()) {
    case ofAAC:
    case ofAACPlus:
    case ofFLAC:
    case ofWMA:
      return output.iChannels();
    default:
      return 2;
  }
}

TEncoderCommand BuildEncoderCommand(const TBroadcastOutput& output, const TBroadcastSettings& settings,
                                    const std::string& programFolder) {
  TEncoderCommand command;
  const std::int32_t rate = output.iSampleRate();
  const std::int32_t bitrate = output.iBitrate();
  const std::int32_t channels = output.iChannels();
  const bool mono = channels == 1;
  switch (output.iFormat()) {
    case ofMP3:
      command.CommandLine = ProgramPart(programFolder, "lame.exe") +
                            Fmt(" %s-r -s %s %s -b %d --resample %s - -", mono ? "-m m -a " : "",
                                FormatKHz(rate).c_str(), settings.EncLame().c_str(), bitrate, FormatKHz(rate).c_str());
      command.ContentType = "audio/mpeg";
      break;
    case ofOGG:
      command.CommandLine =
          ProgramPart(programFolder, "oggenc2.exe") +
          Fmt(" -Q %s--ignorelength -r --raw-rate=%d --raw-chan=2 --raw-bits=16 -b %d -", mono ? "--downmix " : "",
              rate, bitrate);
      command.ContentType = "audio/ogg";
      break;
    case ofAAC:
    case ofAACPlus: {
      const bool plus = output.iFormat() == ofAACPlus;
      const std::string codec = plus ? AacPlusCodecOptions(bitrate, channels) : " -c:a aac";
      command.CommandLine = ProgramPart(programFolder, "ffmpeg.exe") +
                            Fmt(" -loglevel -8 -f s16le -ac %d -ar %d -i - -f adts -b:a %dk %s -", channels, rate,
                                bitrate, codec.c_str());
      command.ContentType = plus ? "audio/aacp" : "audio/aac";
      break;
    }
    case ofFLAC:
      command.CommandLine = ProgramPart(programFolder, "flac.exe") +
                            Fmt(" -s -c -8 --channels=%d --bps=16 --sample-rate=%d --force-raw-format --sign=signed "
                                "--endian=little --ogg -",
                                channels, rate);
      command.ContentType = "audio/ogg";
      break;
    case ofOPUS:
      command.CommandLine = ProgramPart(programFolder, "opusenc.exe") +
                            Fmt(" %s --bitrate %d --raw --raw-bits=16 --raw-rate=%d --raw-chan=2 --ignorelength "
                                "--raw-endianness 0 - -",
                                mono ? "--downmix-mono" : "", bitrate, rate);
      command.ContentType = "audio/ogg";
      break;
    case ofWMA:
      break;  // no command line: the Windows Media encoder is opened by the connection thread
    default: {
      const std::int32_t custom = output.iFormat() - kFirstCustomFormat;
      const auto& encoders = settings.CustomEncoders();
      if (custom < 0 || static_cast<std::size_t>(custom) >= encoders.Count()) break;
      const TCustomEncoder& encoder = encoders.Items(static_cast<std::size_t>(custom));
      std::string line = encoder.CommandLine();
      ReplaceIgnoringCase(line, "{Bitrate}", std::to_string(bitrate));
      ReplaceIgnoringCase(line, "{Channels}", std::to_string(channels));
      ReplaceIgnoringCase(line, "{SampleRate}", std::to_string(rate));
      ReplaceIgnoringCase(line, "{KSampleRate}", FormatKHz(rate));
      command.CommandLine = std::move(line);
      command.ContentType = encoder.ContentType();
      break;
    }
  }
  return command;
}

bool NeedSecondSource(const TBroadcastOutput& output) {
  return Engine && Engine->SecondSourceQuery && Engine->SecondSourceQuery(output);
}

void CreateOutputFeed(std::int32_t index) {
  TOutputsLockGuard lock;
  if (!ValidIndex(index)) return;
  TBroadcastOutput& output = OutputAt(index);
  if (!output.bEnabled()) return;
  if (output.SplitChan != 0) {
    BASS_StreamFree(output.SplitChan);
    output.SplitChan = 0;
  }
  BASS_CHANNELINFO info;
  BASS_ChannelGetInfo(Engine->SourceChan, &info);
  output.SplitChan = BASS_StreamCreate(info.freq, info.chans, kFloatDecode, STREAMPROC_PUSH, nullptr);
  BASS_Mixer_StreamAddChannel(output.MixChan, output.SplitChan, 0);
  if (output.ReaderThrd != nullptr) output.ReaderThrd->SrcChan = output.SplitChan;
}

void CopyPriorityClass(HENCODE encoder) {
  const DWORD pid = BASS_Encode_GetProcessId(encoder);
  if (pid == 0) return;  // a statistics-only output runs no program
  errno = 0;
  const int own = getpriority(PRIO_PROCESS, 0);
  if (own == -1 && errno != 0) return;
  setpriority(PRIO_PROCESS, static_cast<id_t>(pid), own);
}

void NullEncoderProc(HENCODE, DWORD, const void*, DWORD, void*) {}

void StartOutput(std::int32_t index) {
  if (!Engine || !Engine->Settings) return;
  StopOutput(index);
  TOutputsLockGuard lock;
  if (!ValidIndex(index)) return;
  TBroadcastOutput& output = OutputAt(index);
  if (!output.bEnabled()) return;

  const TEncoderCommand command = BuildEncoderCommand(output, *Engine->Settings, Engine->ProgramFolder);
  output.LastCastTitle.clear();
  const bool statsOnly = output.StatsOnly();
  if (statsOnly) {
    output.MixChan = BASS_Mixer_StreamCreate(kStatsOnlyRate, 2, kFloatDecode);
    output.SplitChan = 0;
  } else {
    output.MixChan = BASS_Mixer_StreamCreate(static_cast<DWORD>(output.iSampleRate()),
                                             static_cast<DWORD>(OutputMixerChannels(output)), kFloatDecode);
    CreateOutputFeed(index);
    if (NeedSecondSource(output)) {
      const HSTREAM split = BASS_Split_StreamCreate(Engine->SecondChan, kSplitFlags, nullptr);
      BASS_Mixer_StreamAddChannel(output.MixChan, split, BASS_STREAM_AUTOFREE);
    }
    output.StationLogoSent = false;
  }

  if (!output.IsWMA()) {
    output.hEncoder = statsOnly ? BASS_Encode_StartUser(output.MixChan, nullptr, kUserEncoderFlags, NullEncoderProc,
                                                        nullptr)
                                : BASS_Encode_Start(output.MixChan, command.CommandLine.c_str(), kEncoderStartFlags,
                                                    nullptr, nullptr);
    if (output.hEncoder == 0) {
      output.ConnectError = Fmt("Cannot start encoder for broadcasting (output %d). Error code: %d", index + 1,
                                BASS_ErrorGetCode());
      Log(output.ConnectError);
      ScheduleReconnect(output.ReconnectMS(), output.ID());
      return;
    }
    CopyPriorityClass(output.hEncoder);
  }

  Engine->StartTokens[output.ID()] = Engine->NextStartToken++;
  auto thread = std::make_unique<TBroadcastInitThrd>(Utf8ToAnsi(command.ContentType), index, Engine->OutputEventWnd);
  thread->Start();
  std::lock_guard guard(Engine->ThreadsMutex);
  Engine->InitThreads.push_back(std::move(thread));
}

void StopOutput(std::int32_t index) {
  if (!Engine || !Engine->Settings) return;
  TOutputsLockGuard lock;
  ReapThreads();
  if (!ValidIndex(index)) return;
  TBroadcastOutput& output = OutputAt(index);
  // Whatever this start still reports (a connection result, an output event)
  // no longer concerns the output.
  Engine->StartTokens.erase(output.ID());
  if (output.hEncoder != 0) BASS_Encode_SetNotify(output.hEncoder, nullptr, nullptr);
  if (output.SplitChan != 0) {
    BASS_StreamFree(output.SplitChan);
    output.SplitChan = 0;
  }
  if (output.MixChan != 0) {
    BASS_StreamFree(output.MixChan);
    output.MixChan = 0;
  }
  StopFeedThread(index);
  if (output.hEncoder != 0 && !output.IsWMA()) BASS_Encode_Stop(output.hEncoder);
  output.hEncoder = 0;
  output.Listeners(0);
  output.PeakListeners(0);
  output.LastCastTitle.clear();
}

// ===========================================================================
// Connection thread

TBroadcastInitThrd::TBroadcastInitThrd(std::string Acontent, std::int32_t AoutIdx, WindowHandle AhwndPlayer)
    : content(std::move(Acontent)), outIdx(AoutIdx), hwndPlayer(AhwndPlayer) {
  TOutputsLockGuard lock;
  if (ValidIndex(outIdx)) {
    FId = OutputAt(outIdx).ID();
    const auto token = Engine->StartTokens.find(FId);
    if (token != Engine->StartTokens.end()) FStartToken = token->second;
  }
}

TBroadcastInitThrd::~TBroadcastInitThrd() { JoinServingMainThread(); }

void TBroadcastInitThrd::Start() {
  FThread = std::thread([this] {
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
  outIdx = FindOutputById(FId);
  return outIdx >= 0;
}

namespace {
// The output the thread serves is still in this start (caller holds the lock).
bool IsCurrentStart(std::int32_t id, std::uint64_t token) {
  if (!Engine || token == 0) return false;
  const auto it = Engine->StartTokens.find(id);
  return it != Engine->StartTokens.end() && it->second == token;
}
}  // namespace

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

std::string TBroadcastInitThrd::BuildCastHeaders() {
  TOutputsLockGuard lock;
  if (!LocateOutput()) return {};
  const TBroadcastOutput& output = OutputAt(outIdx);
  const TBroadcastSettings& settings = *Engine->Settings;
  const bool own = output.OverrideInfo();
  // A value can never add a header line of its own.
  auto line = [](const char* key, const std::string& value) {
    return std::string(key) + WithoutLineBreaks(value) + "\r\n";
  };
  return line("icy-icq:", own ? output.sBroadcastICQ() : settings.sBroadcastICQ()) +
         line("icy-aim:", own ? output.sBroadcastAIM() : settings.sBroadcastAIM()) +
         line("icy-irc:", own ? output.sBroadcastIRC() : settings.sBroadcastIRC());
}

bool TBroadcastInitThrd::ConnectWMA(std::int32_t& errorCode) {
  if (!WmaLibraryLoaded()) LoadWmaLibrary();
  // The add-on never loads here (see LoadWmaLibrary), so this is where every
  // Windows Media output ends; it fails with the audio library's last code.
  Log("Unable to start encoder: WMA library is not loaded.");
  errorCode = BASS_ErrorGetCode();
  return false;
}

void TBroadcastInitThrd::Execute() {
  if (!CopyOutput()) return;
  const TBroadcastOutput& copy = *FCopy;
  const std::string server = Utf8ToAnsi(copy.sServer());
  const std::string password = Utf8ToAnsi(copy.sPassword());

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

  bool connected = false;
  std::int32_t errorCode = BASS_OK;
  if (copy.StatsOnly()) {
    connected = true;
  } else if (IsInternalServerAddress(copy.sServer())) {
    const TInternalServerAddress address = SplitInternalServerAddress(copy.sServer());
    std::int32_t bufferMs = 0;
    {
      TOutputsLockGuard lock;
      if (Engine && Engine->Settings) bufferMs = Engine->Settings->InternalServerBufferSizeMs();
    }
    const DWORD bytes = InternalServerBufferBytes(copy.iFormat(), copy.iBitrate(), bufferMs);
    // "[IL]": local clients only, so the server listens on loopback alone.
    const bool localOnly = copy.sServer().size() > 2 && (copy.sServer()[2] == 'L' || copy.sServer()[2] == 'l');
    // The burst is the buffer time of audio, measured in time: a byte count
    // from the nominal bit rate holds far more audio of a stream that runs
    // below it (FLAC, VBR), so a late listener would start that far behind
    // live. The byte count stays the cap on what is kept.
    const DWORD flags = BASS_ENCODE_SERVER_META | BASS_ENCODE_SERVER_BURST_MS |
                        (localOnly ? BASS_ENCODE_SERVER_LOCALONLY : 0);
    connected = BASS_Encode_ServerInit(copy.hEncoder, address.portText.c_str(), bytes,
                                       static_cast<DWORD>(std::max(bufferMs, 0)), flags, InternalServerClientProc,
                                       nullptr) != 0;
  } else if (copy.IsWMA()) {
    connected = ConnectWMA(errorCode);
  } else {
    const std::string headers = Utf8ToAnsi(BuildCastHeaders());
    connected = BASS_Encode_CastInit(copy.hEncoder, server.c_str(), password.c_str(), content.c_str(),
                                     FStationTitle.c_str(), FStationUrl.c_str(), FStationGenre.c_str(),
                                     FStationDescription.c_str(), headers.c_str(),
                                     static_cast<DWORD>(copy.iBitrate()), copy.bPublic() ? 0xFFFFFFFFu : 0u) != FALSE;
  }
  if (!copy.IsWMA()) errorCode = connected ? BASS_OK : BASS_ErrorGetCode();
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
  output.ReaderThrd = feed.get();
  if (!statsOnly) feed->Start();
  {
    std::lock_guard guard(Engine->ThreadsMutex);
    Engine->FeedThreads.push_back(std::move(feed));
  }
  if (!wma && !statsOnly) BASS_Encode_SetPaused(output.hEncoder, FALSE);
  PlayIntro();
  if (!statsOnly) PostOutputEvent(hwndPlayer, FStartToken, false);
}

void TBroadcastInitThrd::StoreFailure(TBroadcastOutput& output, const std::string& text) {
  output.ConnectError = text;
  Log(text);
  PostOutputEvent(hwndPlayer, FStartToken, true);
  EncoderNotify(output.hEncoder, 0, output.EncNotifyObj.get());
}

void TBroadcastInitThrd::PlayIntro() {
  TOutputsLockGuard lock;
  if (!Engine || !Engine->Settings || !LocateOutput()) return;
  const TBroadcastSettings& settings = *Engine->Settings;
  TBroadcastOutput& output = OutputAt(outIdx);
  if (!settings.PlayIntro() || output.StatsOnly()) return;
  const HSTREAM intro = BASS_StreamCreateFile(FALSE, settings.IntroFile().c_str(), 0, 0, kFloatDecode);
  if (intro == 0) return;
  const QWORD length = BASS_ChannelGetLength(intro, BASS_POS_BYTE);
  if (length == 0 || length == static_cast<QWORD>(-1)) {
    BASS_StreamFree(intro);
    return;
  }
  const QWORD delay = BASS_ChannelSeconds2Bytes(output.MixChan, BASS_ChannelBytes2Seconds(intro, length));
  BASS_Mixer_StreamAddChannel(output.MixChan, intro, BASS_STREAM_AUTOFREE);
  if (BASS_Mixer_ChannelRemove(output.SplitChan)) {
    BASS_Mixer_StreamAddChannelEx(output.MixChan, output.SplitChan, 0, delay, 0);
    const BASS_MIXER_NODE nodes[2] = {{0, 0.0f}, {BASS_ChannelSeconds2Bytes(output.MixChan, 1.0), 1.0f}};
    BASS_Mixer_ChannelSetEnvelope(output.SplitChan, BASS_MIXER_ENV_VOL, nodes, 2);
  }
}

// ===========================================================================
// Built-in server

DWORD InternalServerBufferBytes(std::int32_t format, std::int32_t bitrate, std::int32_t bufferMs) {
  const std::int32_t rate = format == ofFLAC ? kFlacBufferBitrate : bitrate;
  // One unit is the buffer time's worth of kbit/s in KiB, rounded half to even.
  const double units = std::nearbyint(static_cast<double>(rate) * bufferMs / 1000.0 / 8.0);
  return static_cast<DWORD>(std::clamp(units, 0.0, 1e6)) * 1024u * 2u;
}

BOOL InternalServerClientProc(HENCODE handle, BOOL connect, const char* client, char* headers, void*) {
  TOutputsLockGuard lock;
  if (!Engine || !Engine->Settings || handle == 0) return FALSE;
  auto& outputs = Engine->Settings->BOutputs();
  TBroadcastOutput* output = nullptr;
  for (std::size_t i = 0; i < outputs.Count() && output == nullptr; ++i) {
    if (outputs.Items(i).hEncoder == handle) output = &outputs.Items(i);
  }
  if (output == nullptr) return FALSE;

  const std::int32_t count = output->Listeners() + (connect ? 1 : -1);
  TIntServerLog::Log(std::string(connect ? "CONN" : "DCON") + "\t" + WithoutLineBreaks(client ? client : ""));
  const std::int32_t limit = SplitInternalServerAddress(output->sServer()).maxListeners;
  if (!connect || limit == 0 || limit >= count) {
    output->Listeners(count);
    if (count > output->PeakListeners()) output->PeakListeners(count);
    if (connect && headers != nullptr) {
      const char* type = nullptr;
      switch (output->iFormat()) {
        case ofMP3: type = "audio/mpeg"; break;
        case ofOGG:
        case ofFLAC:
        case ofOPUS: type = "application/ogg"; break;
        case ofAAC:
        case ofAACPlus: type = "audio/aacp"; break;
        default: break;
      }
      std::snprintf(headers, BASS_ENCODE_SERVER_HEADERS_SIZE, "HTTP/1.0 200 OK\r\n%s%s%s\r\n",
                    type ? "Content-Type: " : "", type ? type : "", type ? "\r\n" : "");
    }
    return TRUE;
  }
  TIntServerLog::Log("ERROR Unable to connect: listener limit reached");
  if (headers != nullptr) std::snprintf(headers, BASS_ENCODE_SERVER_HEADERS_SIZE, "HTTP/1.0 403 Server Full\r\n\r\n");
  return FALSE;
}

void TIntServerLog::Log(const std::string& text) {
  if (!Engine) return;
  const std::string folder = Engine->DataFolder + "Log/";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  FILE* file = std::fopen((folder + "internalserver.txt").c_str(), "abe");
  if (file == nullptr) return;  // the line is lost
  const std::string line = LogTimeStamp() + "\t" + text + "\r\n";
  std::fwrite(line.data(), 1, line.size(), file);
  std::fclose(file);
}

// ===========================================================================
// Broadcast DSP and feed threads

void AttachBroadcastSource(HSTREAM source, HSTREAM second) {
  if (!Engine) return;
  if (Engine->BroadcastDSP != 0) DetachBroadcastSource();
  {
    TOutputsLockGuard lock;
    Engine->SourceChan = source;
    Engine->SecondChan = second;
  }
  // Not under the output lock: the DSP takes it while the mixer is read.
  Engine->BroadcastDSP = BASS_ChannelSetDSP(source, BroadcastDSPProc, nullptr, 0);
}

void DetachBroadcastSource() {
  if (!Engine) return;
  HSTREAM source;
  {
    TOutputsLockGuard lock;
    source = Engine->SourceChan;
  }
  BASS_ChannelRemoveDSP(source, Engine->BroadcastDSP);
}

void BroadcastDSPProc(HDSP, DWORD, void* buffer, DWORD length, void*) {
  TOutputsLockGuard lock;
  if (!Engine || !Engine->Settings || !Engine->Settings->bEnableBroadcast()) return;
  auto& outputs = Engine->Settings->BOutputs();
  for (std::size_t i = 0; i < outputs.Count(); ++i) {
    TBroadcastOutput& output = outputs.Items(i);
    if (!output.bEnabled() || output.SplitChan == 0 || output.hEncoder == 0 || output.ReaderThrd == nullptr ||
        output.StatsOnly())
      continue;
    BASS_StreamPutData(output.SplitChan, buffer, length);
    output.ReaderThrd->SignalRead();
  }
}

TBroadcastFeedEncoderThrd::TBroadcastFeedEncoderThrd() : FBuffer(kMaxRead) {}

TBroadcastFeedEncoderThrd::~TBroadcastFeedEncoderThrd() {
  Terminate();
  Join();
}

void TBroadcastFeedEncoderThrd::Start() {
  FStarted = true;
  FThread = std::thread([this] {
    SetThreadName("BroadcastFeed");
    Execute();
    FFinished = true;
  });
}

namespace {
// The read event sits on a futex directly: std::atomic::wait spins and yields
// before it sleeps, which costs more than the whole feed at 50 wakes a second.
void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void FutexWakeOne(std::atomic<std::uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
}  // namespace

void TBroadcastFeedEncoderThrd::SignalRead() {
  // Only a sleeping thread needs the system call.
  if (FReadEvent.exchange(1) == 0 && FWaiting.load()) FutexWakeOne(FReadEvent);
}

void TBroadcastFeedEncoderThrd::Terminate() {
  FTerminated = true;
  SignalRead();
}

bool TBroadcastFeedEncoderThrd::Finished() const { return FFinished.load() || (!FStarted.load() && FTerminated.load()); }

void TBroadcastFeedEncoderThrd::Join() {
  if (FThread.joinable()) FThread.join();
}

void TBroadcastFeedEncoderThrd::WaitForRead() {
  while (FReadEvent.exchange(0) == 0) {
    if (FTerminated) return;
    FWaiting.store(true);
    if (FReadEvent.load() == 0 && !FTerminated) FutexWait(FReadEvent, 0);
    FWaiting.store(false);
  }
}

void TBroadcastFeedEncoderThrd::Execute() {
  while (!FTerminated) {
    WaitForRead();
    if (FTerminated) break;
    const HSTREAM source = SrcChan.load();
    if (!DropBacklog(source)) break;
    PumpMixer(source);
  }
  // Unhooked under the lock before anything of the thread goes, so the
  // broadcast DSP never signals a thread that is ending.
  UnhookFromOutputs();
}

namespace {
// Seconds queued in a push stream; 0 for a stale one.
double QueuedSeconds(HSTREAM stream) {
  const DWORD queued = BASS_StreamPutData(stream, nullptr, 0);
  if (queued == 0xFFFFFFFFu) return 0;
  const double seconds = BASS_ChannelBytes2Seconds(stream, queued);
  return seconds > 0 ? seconds : 0;
}
}  // namespace

bool TBroadcastFeedEncoderThrd::DropBacklog(HSTREAM source) {
  if (QueuedSeconds(source) <= kBacklogLimitSeconds) return true;
  const QWORD toDrop = BASS_ChannelSeconds2Bytes(source, kBacklogDropSeconds);
  QWORD dropped = 0;
  while (toDrop != static_cast<QWORD>(-1) && dropped < toDrop) {
    const DWORD chunk = static_cast<DWORD>(std::min<QWORD>(toDrop - dropped, FBuffer.size()));
    const DWORD got = BASS_ChannelGetData(source, FBuffer.data(), chunk);
    if (got == 0xFFFFFFFFu) return false;
    if (got == 0) break;
    dropped += got;
  }
  const std::int32_t index = FindOutputByNotifyData(EncNotifyObj);
  TLogTextProc log;
  {
    TOutputsLockGuard lock;
    if (Engine) log = Engine->LogProc;
  }
  if (log) log(Fmt("Problem sending data to a server. Please check network upload speed (Output %d)", index + 1));
  return true;
}

void TBroadcastFeedEncoderThrd::PumpMixer(HSTREAM source) {
  for (int reads = 0; !FTerminated;) {
    const double seconds = QueuedSeconds(source);
    if (seconds <= 0) break;
    const QWORD wanted = BASS_ChannelSeconds2Bytes(MixChan, seconds);
    if (wanted == 0 || wanted == static_cast<QWORD>(-1)) break;
    const DWORD got = BASS_ChannelGetData(MixChan, FBuffer.data(), static_cast<DWORD>(std::min<QWORD>(wanted, kMaxRead)));
    if (got == 0 || got == 0xFFFFFFFFu) break;
    if (++reads % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (reads % 50 == 0) break;
  }
}

void TBroadcastFeedEncoderThrd::UnhookFromOutputs() {
  TOutputsLockGuard lock;
  if (!Engine || !Engine->Settings) return;
  auto& outputs = Engine->Settings->BOutputs();
  for (std::size_t i = 0; i < outputs.Count(); ++i) {
    if (outputs.Items(i).ReaderThrd == this) outputs.Items(i).ReaderThrd = nullptr;
  }
}

void StopFeedThread(std::int32_t index) {
  if (!ValidIndex(index)) return;
  TBroadcastOutput& output = OutputAt(index);
  if (output.ReaderThrd == nullptr) return;
  TBroadcastFeedEncoderThrd* thread = output.ReaderThrd;
  output.ReaderThrd = nullptr;
  thread->Terminate();
}

std::int32_t FindOutputByNotifyData(const TEncoderNotifyData* data) {
  TOutputsLockGuard lock;
  if (!Engine || !Engine->Settings || data == nullptr) return -1;
  auto& outputs = Engine->Settings->BOutputs();
  for (std::size_t i = 0; i < outputs.Count(); ++i) {
    if (outputs.Items(i).EncNotifyObj.get() == data) return static_cast<std::int32_t>(i);
  }
  return -1;
}

// ===========================================================================
// Encoder notification

void EncoderNotify(HENCODE handle, DWORD status, void* user) {
  if (status == BASS_ENCODE_NOTIFY_CAST_TIMEOUT) return;
  auto* data = static_cast<TEncoderNotifyData*>(user);
  HENCODE encoder = 0;
  bool immediate = false;
  std::int32_t reconnectMs = 0;
  std::int32_t id = -1;
  std::int32_t index = -1;
  TLogTextProc log;
  {
    TOutputsLockGuard lock;
    index = FindOutputByNotifyData(data);
    if (index < 0) return;  // the output is gone: its notify object may be too
    data->iOutIdx = index;
    TBroadcastOutput& output = OutputAt(index);
    // A notification of an encoder the output no longer runs (an earlier
    // start's) must not stop the current one.
    if (output.hEncoder != handle) return;
    encoder = output.hEncoder;
    reconnectMs = output.ReconnectMS();
    id = output.ID();
    immediate = Engine->Settings->ReconnectImmediatelyFirstTime();
    log = Engine->LogProc;
  }
  BASS_Encode_SetNotify(encoder, nullptr, nullptr);
  BASS_Encode_Stop(encoder);
  {
    TOutputsLockGuard lock;
    const std::int32_t now = FindOutputByNotifyData(data);
    if (now >= 0 && OutputAt(now).hEncoder == encoder) {
      OutputAt(now).hEncoder = 0;
      StopFeedThread(now);
    }
  }
  const std::int32_t delay = status == BASS_ENCODE_NOTIFY_CAST && immediate ? kImmediateReconnectMs : reconnectMs;
  QueueInMainThread([delay, id] { ScheduleReconnect(delay, id); });
  if (!log) return;
  const std::int32_t number = index + 1;
  switch (status) {
    case BASS_ENCODE_NOTIFY_ENCODER:
      log(Fmt("Encoder closed (output %d) - possibly unsupported format. %s", number, kRestarting));
      break;
    case BASS_ENCODE_NOTIFY_CAST:
      log(Fmt("Server connection closed (output %d) %s", number, kRestarting));
      break;
    case BASS_ENCODE_NOTIFY_FREE:
      log(Fmt("Encoder terminated (output %d) %s", number, kRestarting));
      break;
    default:
      break;
  }
}

// ===========================================================================
// Reconnect timers

void ScheduleReconnect(std::int32_t delayMs, std::int32_t id) {
  if (!Engine) return;
  CancelReconnect(id);
  auto holder = std::make_shared<TimerId>(0);
  const TimerId timer = platform::os::SetOneShotTimer(std::chrono::milliseconds(std::max(delayMs, 0)),
                                                      [holder] { ReconnectTimerProc(*holder); });
  if (timer == 0) return;
  *holder = timer;
  Engine->ReconnectTimers[id] = timer;
}

void CancelReconnect(std::int32_t id) {
  if (!Engine) return;
  auto& timers = Engine->ReconnectTimers;
  if (id == -1) {
    for (const auto& [_, timer] : timers) platform::os::KillTimer(timer);
    timers.clear();
    return;
  }
  const auto it = timers.find(id);
  if (it == timers.end()) return;
  platform::os::KillTimer(it->second);
  timers.erase(it);
}

std::size_t PendingReconnects() { return Engine ? Engine->ReconnectTimers.size() : 0; }

void ReconnectTimerProc(TimerId timer) {
  if (!Engine) return;
  std::int32_t id = -1;
  auto& timers = Engine->ReconnectTimers;
  for (auto it = timers.begin(); it != timers.end(); ++it) {
    if (it->second == timer) {
      id = it->first;
      timers.erase(it);
      break;
    }
  }
  platform::os::KillTimer(timer);
  if (!Engine->Settings || !Engine->Settings->bEnableBroadcast()) return;
  TOutputsLockGuard lock;
  for (std::size_t i = 0; i < Engine->Settings->BOutputs().Count(); ++i) {
    const TBroadcastOutput& output = Engine->Settings->BOutputs().Items(i);
    if (!output.bEnabled() || output.hEncoder != 0 || (id != -1 && output.ID() != id)) continue;
    StopOutput(static_cast<std::int32_t>(i));
    StartOutput(static_cast<std::int32_t>(i));
  }
}

// ===========================================================================
// Output events

std::int32_t OutputEventTarget(std::uintptr_t wParam) {
  TOutputsLockGuard lock;
  if (!Engine || !Engine->Settings) return -1;
  auto& outputs = Engine->Settings->BOutputs();
  for (std::size_t i = 0; i < outputs.Count(); ++i) {
    if (IsCurrentStart(outputs.Items(i).ID(), wParam)) return static_cast<std::int32_t>(i);
  }
  return -1;
}

void HandleOutputEvent(std::uintptr_t wParam, std::intptr_t lParam) {
  const std::int32_t index = OutputEventTarget(wParam);
  if (index < 0) return;
  if (lParam != 0) {
    StopOutput(index);
  } else {
    LogMessage(Fmt("Connected to server! (output %d) ", index + 1), lkInfo);
  }
}
