// Icecast source connections: PUT with "Expect: 100-continue" (Icecast 2.4
// and later), falling back to SOURCE for servers that do not know PUT.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/audio/cast/cast_internal.h"
#include "platform/audio/cast/text.h"
#include "platform/audio/server/ogg_pages.h"

namespace platform::audio::cast {
namespace {

std::string AuthorizationHeader(const Credentials& credentials) {
  const std::string user = credentials.user.empty() ? "source" : credentials.user;
  return "Authorization: Basic " + Base64(user + ":" + credentials.password) + "\r\n";
}

bool IsOggContent(std::string_view content) {
  return EqualsNoCase(content, "audio/ogg") || EqualsNoCase(content, "application/ogg") ||
         EqualsNoCase(content, "audio/opus") || EqualsNoCase(content, "audio/flac");
}

// Icecast reads the station texts of an Ogg mount as UTF-8 and those of any
// other mount as Latin-1, so UTF-8 texts are converted for the latter.
std::string StationText(const CastParams& p, std::string_view text) {
  const std::string line = StripLineBreaks(text);
  return IsOggContent(p.content) ? line : Utf8ToLatin1(line);
}

std::string SourceHeaders(const CastParams& p, const CastAddress& a, const Credentials& credentials) {
  std::string h = "Host: " + HostHeader(a.host, a.port) + "\r\n";
  h += AuthorizationHeader(credentials);
  h += std::string("User-Agent: ") + kUserAgent + "\r\n";
  h += "Content-Type: " + StripLineBreaks(p.content) + "\r\n";
  h += "ice-name: " + StationText(p, p.name) + "\r\n";
  h += "ice-genre: " + StationText(p, p.genre) + "\r\n";
  h += "ice-url: " + StationText(p, p.url) + "\r\n";
  h += "ice-description: " + StationText(p, p.desc) + "\r\n";
  h += std::string("ice-public: ") + (p.is_public ? "1" : "0") + "\r\n";
  h += "ice-audio-info: ice-bitrate=" + std::to_string(p.bitrate) + ";ice-channels=" +
       std::to_string(p.channels) + ";ice-samplerate=" + std::to_string(p.sample_rate) + "\r\n";
  h += SanitizeHeaderLines(p.headers);
  return h;
}

// A refused update still answers 200, so the body tells: "<return>0</return>",
// or a message that the mount takes no updates, which icecast2 sends for
// Opus and FLAC mounts together with "<return>1</return>".
bool IcecastTookTitle(std::string_view body) {
  if (body.find("<return>0</return>") != std::string_view::npos) return false;
  return !ContainsNoCase(body, "will not accept");
}

class IcecastClient final : public CastClient {
 public:
  IcecastClient(TcpStream stream, CastAddress address, Credentials credentials, bool ogg)
      : stream_(std::move(stream)), address_(std::move(address)), credentials_(std::move(credentials)),
        local_address_(stream_.LocalAddress()), headers_through_(!ogg) {}

  IoResult SendStream(std::string_view data, int cancel_fd, const std::function<void()>& on_slow) override {
    const IoResult r = SendWhole(stream_, data, cancel_fd, on_slow);
    if (r == IoResult::Ok) {
      NoteOggPages(data);
      bytes_sent_ += data.size();
    }
    return r;
  }

  int SetTitle(std::string_view title, int cancel_fd) override {
    if (!WaitForOggHeaders(cancel_fd)) return BASS_ERROR_HANDLE;
    // The server takes title updates with source credentials only from the
    // address the stream comes from, and reads the title as Latin-1 unless
    // told the charset.
    const std::string target = "/admin/metadata?mode=updinfo&mount=" + UrlEncode(address_.mount) +
                               "&song=" + UrlEncode(ToUtf8(title)) + "&charset=UTF-8";
    const HttpResult r = HttpGet(address_.host, address_.port, target, RequestHeaders(), local_address_, cancel_fd);
    if (!r.ok) return r.error;
    if (r.status == 401 || r.status == 403) return BASS_ERROR_CAST_DENIED;
    if (r.status != 200) return BASS_ERROR_NOTAVAIL;
    return IcecastTookTitle(r.body) ? BASS_OK : BASS_ERROR_NOTAVAIL;
  }

  int GetStats(DWORD type, std::string& text, int cancel_fd) override {
    if (type != 1) return BASS_ERROR_ILLTYPE;
    const std::string target = "/admin/listclients?mount=" + UrlEncode(address_.mount);
    const HttpResult r = HttpGet(address_.host, address_.port, target, RequestHeaders(), local_address_, cancel_fd);
    if (!r.ok) return r.error;
    if (r.status == 401 || r.status == 403) return BASS_ERROR_CAST_DENIED;
    if (r.status != 200) return BASS_ERROR_NOTAVAIL;
    text = r.body;
    return BASS_OK;
  }

 private:
  std::string RequestHeaders() const {
    return AuthorizationHeader(credentials_) + "User-Agent: " + kUserAgent + "\r\n";
  }

  // Checked with icecast2 2.4.4: on an Ogg mount a title that arrives before
  // the server has the stream's header pages is answered as taken and then
  // lost, and oggenc's header pages come out only with the first audio page.
  // So until those pages have gone out, titles wait.
  void NoteOggPages(std::string_view data) {
    if (headers_through_.load(std::memory_order_relaxed)) return;
    ogg_pages_.Feed(data, bytes_sent_.load(std::memory_order_relaxed));
    if (ogg_pages_.HeadersComplete() || !ogg_pages_.IsOgg()) headers_through_ = true;
  }

  // False when the encoder or the calling thread is being stopped.
  bool WaitForOggHeaders(int cancel_fd) const {
    // A stream that sends nothing for that long has failed anyway: the title goes as it is.
    const auto until = std::chrono::steady_clock::now() + NetTimeout();
    while (!headers_through_ && std::chrono::steady_clock::now() < until) {
      if (Signalled(cancel_fd) || ThreadAborted()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  TcpStream stream_;
  CastAddress address_;
  Credentials credentials_;
  std::string local_address_;
  server::OggPageTracker ogg_pages_;  // the sending thread's
  std::atomic<bool> headers_through_;
};

enum class Attempt { Accepted, Refused, UnknownMethod };

// One source request; `error` set when refused.
Attempt TrySource(TcpStream& stream, const std::string& request, int cancel_fd, int& error) {
  const auto timeout = NetTimeout();
  IoResult r = stream.SendAll(request, timeout, cancel_fd);
  if (r != IoResult::Ok) {
    error = ErrorCodeFor(r);
    return Attempt::Refused;
  }
  std::string buffer;
  // Interim answers do not extend the time the server has for its answer.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    HttpHead head;
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    r = ReadHttpHead(stream, buffer, head, std::max(left, milliseconds(0)), cancel_fd);
    if (r != IoResult::Ok) {
      error = r == IoResult::Closed ? BASS_ERROR_FILEOPEN : ErrorCodeFor(r);
      return Attempt::Refused;
    }
    if (head.status == 100) continue;  // the final answer follows, often in the same read
    if (head.status >= 200 && head.status < 300) return Attempt::Accepted;
    if (head.status == 400 || head.status == 404 || head.status == 405 || head.status == 501)
      return Attempt::UnknownMethod;
    error = head.status == 401 ? BASS_ERROR_CAST_DENIED : BASS_ERROR_FILEOPEN;
    return Attempt::Refused;
  }
}

}  // namespace

std::unique_ptr<CastClient> ConnectIcecast(const CastParams& params, const CastAddress& address, int cancel_fd,
                                           int& error) {
  const Credentials credentials = SplitCredentials(params.pass);
  const std::string mount = StripLineBreaks(address.mount);
  const std::string headers = SourceHeaders(params, address, credentials);
  const std::string requests[] = {
      "PUT " + mount + " HTTP/1.1\r\n" + headers + "Expect: 100-continue\r\n\r\n",
      "SOURCE " + mount + " HTTP/1.0\r\n" + headers + "\r\n",
  };
  for (const std::string& request : requests) {
    TcpStream stream = TcpStream::Connect(address.host, address.port, NetTimeout(), cancel_fd, error);
    if (!stream.Valid()) return nullptr;
    switch (TrySource(stream, request, cancel_fd, error)) {
      case Attempt::Accepted:
        error = BASS_OK;
        return std::make_unique<IcecastClient>(std::move(stream), address, credentials, IsOggContent(params.content));
      case Attempt::Refused:
        return nullptr;
      case Attempt::UnknownMethod:
        continue;  // an older server: try SOURCE
    }
  }
  error = BASS_ERROR_FILEOPEN;
  return nullptr;
}

}  // namespace platform::audio::cast
