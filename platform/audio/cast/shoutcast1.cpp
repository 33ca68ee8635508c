// Shoutcast v1 source connections: the password line on the base port + 1,
// "OK2", then icy-* header lines and the stream.
#include <string>

#include "platform/audio/cast/cast_internal.h"
#include "platform/audio/cast/text.h"

namespace platform::audio::cast {
namespace {

class Shoutcast1Client final : public CastClient {
 public:
  Shoutcast1Client(TcpStream stream, CastAddress address, std::string password)
      : stream_(std::move(stream)), address_(std::move(address)), password_(std::move(password)) {}

  IoResult SendStream(std::string_view data, int cancel_fd, const std::function<void()>& on_slow) override {
    const IoResult r = SendWhole(stream_, data, cancel_fd, on_slow);
    if (r == IoResult::Ok) bytes_sent_ += data.size();
    return r;
  }

  int SetTitle(std::string_view title, int cancel_fd) override {
    // "password:#sid" names a stream of a server that hosts several.
    std::string pass = password_;
    std::string sid;
    if (const auto mark = pass.find(":#"); mark != std::string::npos) {
      sid = pass.substr(mark + 2);
      pass.erase(mark);
    }
    std::string target = "/admin.cgi?mode=updinfo&pass=" + UrlEncode(pass) + "&song=" + UrlEncode(title);
    if (!sid.empty()) target += "&sid=" + UrlEncode(sid);
    // These servers answer browser-like agents only.
    const std::string headers = std::string("User-Agent: Mozilla/5.0 (compatible; ") + kUserAgent + ")\r\n";
    const HttpResult r = HttpGet(address_.host, address_.port, target, headers, {}, cancel_fd);
    if (!r.ok) return r.error;
    if (r.status == 401 || r.status == 403) return BASS_ERROR_CAST_DENIED;
    if (r.status != 200) return BASS_ERROR_NOTAVAIL;
    // These servers answer a wrong password with a page of their own under 200.
    if (ContainsNoCase(r.body, "invalid password") || ContainsNoCase(r.body, "unauthorized")) {
      return BASS_ERROR_CAST_DENIED;
    }
    return r.body.find("<return>0</return>") == std::string::npos ? BASS_OK : BASS_ERROR_NOTAVAIL;
  }

 private:
  TcpStream stream_;
  CastAddress address_;
  std::string password_;
};

std::string IcyHeaders(const CastParams& p) {
  std::string h;
  h += "icy-name:" + StripLineBreaks(p.name) + "\r\n";
  h += "icy-genre:" + StripLineBreaks(p.genre) + "\r\n";
  h += "icy-url:" + StripLineBreaks(p.url) + "\r\n";
  h += std::string("icy-pub:") + (p.is_public ? "1" : "0") + "\r\n";
  h += "icy-br:" + std::to_string(p.bitrate) + "\r\n";
  h += "content-type:" + StripLineBreaks(p.content) + "\r\n";
  h += SanitizeHeaderLines(p.headers);
  h += "\r\n";
  return h;
}

}  // namespace

std::unique_ptr<CastClient> ConnectShoutcast1(const CastParams& params, const CastAddress& address, int cancel_fd,
                                              int& error) {
  if (address.port == 65535) {
    error = BASS_ERROR_FILEOPEN;
    return nullptr;
  }
  const auto timeout = NetTimeout();
  TcpStream stream =
      TcpStream::Connect(address.host, static_cast<std::uint16_t>(address.port + 1), timeout, cancel_fd, error);
  if (!stream.Valid()) return nullptr;
  IoResult r = stream.SendAll(StripLineBreaks(params.pass) + "\r\n", timeout, cancel_fd);
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (r == IoResult::Ok && answer.find('\n') == std::string::npos && answer.size() < 4096) {
    r = stream.ReadSomeBy(answer, deadline, cancel_fd);
  }
  if (r == IoResult::Closed) {
    // Some servers refuse a wrong password by closing without a word.
    error = answer.empty() ? BASS_ERROR_CAST_DENIED : BASS_ERROR_FILEOPEN;
    return nullptr;
  }
  if (r != IoResult::Ok) {
    error = ErrorCodeFor(r);
    return nullptr;
  }
  if (answer.compare(0, 2, "OK") != 0) {
    error = answer.find("assword") != std::string::npos ? BASS_ERROR_CAST_DENIED : BASS_ERROR_FILEOPEN;
    return nullptr;
  }
  // The whole header block in one write: some servers refuse a line split
  // across segments.
  r = stream.SendAll(IcyHeaders(params), timeout, cancel_fd);
  if (r != IoResult::Ok) {
    error = ErrorCodeFor(r);
    return nullptr;
  }
  error = BASS_OK;
  return std::make_unique<Shoutcast1Client>(std::move(stream), address, params.pass);
}

}  // namespace platform::audio::cast
