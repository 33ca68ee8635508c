// The connection step of the connection thread: by the output's address, no
// server at all (statistics only), the built-in server, a Windows Media
// encoder or a cast server. It runs with no lock held, as it may wait on the
// network.
#include <algorithm>

#include "core/broadcast/broadcast_engine.h"
#include "core/util/wox_utils.h"
#include "platform/audio/bass.h"

using namespace broadcast_engine;

namespace {

// The Windows Media encoder add-on ("Plugins/basswma.dll") has no
// counterpart on this platform: it is never found, and every Windows Media
// output takes the "not loaded" path.
bool LoadWmaLibrary() { return false; }
bool WmaLibraryLoaded() { return false; }

}  // namespace

bool TBroadcastInitThrd::Connect(std::int32_t& errorCode) {
  const TBroadcastOutput& copy = *FCopy;
  if (copy.IsWMA()) return ConnectWMA(errorCode);
  bool connected = false;
  if (copy.StatsOnly()) {
    connected = true;
  } else if (IsInternalServerAddress(copy.sServer())) {
    connected = ConnectInternalServer();
  } else {
    connected = ConnectCast();
  }
  errorCode = connected ? BASS_OK : BASS_ErrorGetCode();
  return connected;
}

bool TBroadcastInitThrd::ConnectInternalServer() {
  const TBroadcastOutput& copy = *FCopy;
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
  const DWORD flags =
      BASS_ENCODE_SERVER_META | BASS_ENCODE_SERVER_BURST_MS | (localOnly ? BASS_ENCODE_SERVER_LOCALONLY : 0);
  return BASS_Encode_ServerInit(copy.hEncoder, address.portText.c_str(), bytes,
                                static_cast<DWORD>(std::max(bufferMs, 0)), flags, InternalServerClientProc,
                                nullptr) != 0;
}

bool TBroadcastInitThrd::ConnectWMA(std::int32_t& errorCode) {
  if (!WmaLibraryLoaded()) LoadWmaLibrary();
  // The add-on never loads here (see LoadWmaLibrary), so this is where every
  // Windows Media output ends; it fails with the audio library's last code.
  Log("Unable to start encoder: WMA library is not loaded.");
  errorCode = BASS_ErrorGetCode();
  return false;
}

bool TBroadcastInitThrd::ConnectCast() {
  const TBroadcastOutput& copy = *FCopy;
  // The address goes as it is: the audio library tells the server kinds
  // apart by it.
  const std::string server = Utf8ToAnsi(copy.sServer());
  const std::string password = Utf8ToAnsi(copy.sPassword());
  const std::string headers = Utf8ToAnsi(BuildCastHeaders());
  return BASS_Encode_CastInit(copy.hEncoder, server.c_str(), password.c_str(), content.c_str(), FStationTitle.c_str(),
                              FStationUrl.c_str(), FStationGenre.c_str(), FStationDescription.c_str(),
                              headers.c_str(), static_cast<DWORD>(copy.iBitrate()),
                              copy.bPublic() ? 0xFFFFFFFFu : 0u) != FALSE;
}

std::string TBroadcastInitThrd::BuildCastHeaders() {
  TOutputsLockGuard lock;
  if (!LocateOutput()) return {};
  const TBroadcastOutput& output = OutputAt(outIdx);
  const TBroadcastSettings& settings = *Engine->Settings;
  const bool own = output.OverrideInfo();
  auto line = [](const char* key, const std::string& value) {
    return std::string(key) + WithoutLineBreaks(value) + "\r\n";
  };
  return line("icy-icq:", own ? output.sBroadcastICQ() : settings.sBroadcastICQ()) +
         line("icy-aim:", own ? output.sBroadcastAIM() : settings.sBroadcastAIM()) +
         line("icy-irc:", own ? output.sBroadcastIRC() : settings.sBroadcastIRC());
}
