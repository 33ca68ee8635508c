/*
 * Picks the client for a server address and holds what the client kinds share: whole sends with
 * slow-peer reporting, and the cleaning of extra header lines. ConnectCast parses the address
 * first, then returns the chosen connect function's client or null unchanged, along with its
 * `error`.
 */
#include "platform/audio/cast/cast_client.h"

#include "platform/audio/cast/cast_internal.h"

namespace platform::audio::cast {

// The answer for a kind that does not override it, such as Icecast.
int CastClient::SendMeta(DWORD, std::string_view, int) { return BASS_ERROR_NOTAVAIL; }
int CastClient::GetStats(DWORD, std::string&, int) { return BASS_ERROR_NOTAVAIL; }

IoResult CastClient::SendWhole(TcpStream& stream, std::string_view data, int cancel_fd,
                               const std::function<void()>& on_slow) {
  // Read once so that both limits agree: 10000 ms gives a slow report after 2500 ms.
  const auto timeout = NetTimeout();
  return stream.SendAll(data, timeout, cancel_fd, true, timeout / 4, on_slow);
}

std::string SanitizeHeaderLines(std::string_view headers) {
  std::string out;
  std::size_t pos = 0;
  while (pos <= headers.size()) {
    const auto end = headers.find_first_of("\r\n", pos);
    const auto line = headers.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!line.empty()) {
      out += line.substr(0, 4000);  // servers take header lines under 4096 bytes
      out += "\r\n";
    }
    if (end == std::string_view::npos) break;
    // After the CR of a CR LF pair, the LF ends an empty line, which is dropped.
    pos = end + 1;
  }
  return out;
}

std::unique_ptr<CastClient> ConnectCast(const CastParams& params, int cancel_fd, int& error) {
  CastAddress address;
  if (!ParseCastAddress(params.server, address)) {
    error = BASS_ERROR_FILEOPEN;
    return nullptr;
  }
  switch (address.kind) {
    case ServerKind::Icecast: return ConnectIcecast(params, address, cancel_fd, error);
    case ServerKind::Shoutcast1: return ConnectShoutcast1(params, address, cancel_fd, error);
    case ServerKind::Shoutcast2: return ConnectShoutcast2(params, address, cancel_fd, error);
  }
  error = BASS_ERROR_FILEOPEN;
  return nullptr;
}

}  // namespace platform::audio::cast
