// Shoutcast v2 source connections (Ultravox 2.1): a cipher key, an XTEA
// protected login, the set-up messages one at a time, then data messages.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/audio/cast/cast_internal.h"
#include "platform/audio/cast/text.h"
#include "platform/audio/cast/ultravox.h"
#include "platform/audio/cast/xtea.h"

namespace platform::audio::cast {
namespace {

enum : std::uint16_t {
  kCipherKey = 0x1009,
  kAuthenticate = 0x1001,
  kSetup = 0x1002,
  kBufferSize = 0x1003,
  kStandby = 0x1004,
  kTerminate = 0x1005,
  kFlushMetadata = 0x1006,
  kMaxPayload = 0x1008,
  kMimeType = 0x1040,
  kStationName = 0x1100,
  kStationGenre = 0x1101,
  kStationUrl = 0x1102,
  kStationPublic = 0x1103,
  kXmlMetadata = 0x3902,
};

// The whole string is compared, so every content type not named here, an empty one included, falls
// through to 0x7000.
std::uint16_t DataTypeFor(std::string_view content) {
  if (EqualsNoCase(content, "audio/aac")) return 0x8001;
  if (EqualsNoCase(content, "audio/aacp")) return 0x8003;
  if (EqualsNoCase(content, "audio/ogg") || EqualsNoCase(content, "application/ogg")) return 0x8004;
  return 0x7000;  // audio/mpeg
}

// The answer to one message: its text, or an error code.
struct Answer {
  int error = 0;
  // The full answer text, "ACK" or "NAK" prefix included, kept on a refusal too.
  std::string text;
};

// Runs the login in lockstep: one message out, one answer in. It only borrows the stream, so the
// stream must stay in place until the last exchange is over.
class Handshake {
 public:
  Handshake(TcpStream& stream, int cancel_fd) : stream_(stream), cancel_fd_(cancel_fd) {}

  // Succeeds only if the answer carries the same type as the request and its text starts with
  // "ACK".
  Answer Exchange(std::uint16_t type, std::string_view payload) {
    const auto timeout = NetTimeout();
    IoResult r = stream_.SendAll(EncodeUvox(type, payload), timeout, cancel_fd_);
    if (r != IoResult::Ok) return {ErrorCodeFor(r), {}};
    UvoxMessage message;
    // The deadline is set once, after the send, so all reads for this answer share one time-out
    // however few bytes each brings.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The buffer is tried before reading, because an earlier read may already have brought this
      // answer; bytes behind a taken message stay for the next exchange.
      const UvoxTake take = TakeUvox(buffer_, message);
      if (take == UvoxTake::Malformed) return {BASS_ERROR_FILEOPEN, {}};
      if (take == UvoxTake::Taken) break;
      r = stream_.ReadSomeBy(buffer_, deadline, cancel_fd_);
      if (r == IoResult::Closed) return {BASS_ERROR_FILEOPEN, {}};
      if (r != IoResult::Ok) return {ErrorCodeFor(r), {}};
    }
    if (message.type != type) return {BASS_ERROR_FILEOPEN, {}};
    Answer answer{BASS_OK, UvoxText(message)};
    if (answer.text.compare(0, 3, "ACK") != 0) {
      // Only this exact text counts as a refused login; every other answer without "ACK" is a
      // general connection failure.
      answer.error = answer.text == "NAK:2.1:Deny" ? BASS_ERROR_CAST_DENIED : BASS_ERROR_FILEOPEN;
    }
    return answer;
  }

 private:
  TcpStream& stream_;
  int cancel_fd_;
  std::string buffer_;
};

class Shoutcast2Client final : public CastClient {
 public:
  Shoutcast2Client(TcpStream stream, std::uint16_t data_type, std::size_t max_payload)
      : stream_(std::move(stream)), data_type_(data_type), max_payload_(max_payload) {}

  ~Shoutcast2Client() override {
    // Say goodbye if the connection can take it at once; never wait for it.
    std::lock_guard lock(send_mutex_);
    // After a failed send the server may still be waiting for the rest of a message and would take
    // these bytes as its payload, so nothing more is sent then.
    if (!broken_) stream_.SendAll(EncodeUvox(kTerminate, "0"), std::chrono::milliseconds(0), -1);
  }

  // Cuts the audio into messages of at most max_payload_ bytes: at 16377, 40000 bytes go out as
  // 16377, 16377 and 7246. The lock is released between pieces, so metadata can slip in there.
  // bytes_sent_ counts audio without framing, and pieces sent before a failure stay counted.
  IoResult SendStream(std::string_view data, int cancel_fd, const std::function<void()>& on_slow) override {
    while (!data.empty()) {
      const auto piece = data.substr(0, max_payload_);
      const IoResult r = Send(EncodeUvox(data_type_, piece), cancel_fd, on_slow);
      if (r != IoResult::Ok) return r;
      bytes_sent_ += piece.size();
      data.remove_prefix(piece.size());
    }
    return IoResult::Ok;
  }

  int SetTitle(std::string_view title, int cancel_fd) override {
    // Conversion comes before escaping because the XML declares UTF-8, whichever encoding the
    // title arrived in.
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><metadata><TIT2>" +
                            XmlEscape(ToUtf8(title)) + "</TIT2></metadata>";
    return SendPieces(kXmlMetadata, xml, cancel_fd);
  }

  int SendMeta(DWORD type, std::string_view data, int cancel_fd) override {
    // Checked on the full DWORD, before the cast to 16 bits could turn a larger value into a valid
    // type. Titles use a type outside this range and so call SendPieces directly.
    if (type < 0x4000 || type > 0x41FF) return BASS_ERROR_ILLTYPE;
    return SendPieces(static_cast<std::uint16_t>(type), data, cancel_fd);
  }

 private:
  // One whole message at a time on the socket. A message cut short leaves
  // the server out of step with the stream, so the connection counts as
  // ended after any failed send: the next audio fails and the output
  // reconnects.
  IoResult Send(const std::string& frame, int cancel_fd, const std::function<void()>& on_slow = {},
               bool metadata = false) {
    std::unique_lock lock(send_mutex_, std::defer_lock);
    if (!metadata) {
      lock.lock();
    } else {
      // A title or picture waits for the audio's turn on the socket, but
      // gives up at once when its thread or the encoder is being stopped.
      while (!lock.try_lock()) {
        if (Signalled(cancel_fd) || ThreadAborted()) return IoResult::Cancelled;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    // Tested under the lock, since another thread's send may have failed while this one waited.
    if (broken_) return IoResult::Closed;
    const IoResult r = SendWhole(stream_, frame, cancel_fd, on_slow);
    if (r != IoResult::Ok) broken_ = true;
    return r;
  }

  // Metadata and pictures travel in pieces, each led by (id, span, index).
  int SendPieces(std::uint16_t type, std::string_view data, int cancel_fd) {
    // Six bytes of each payload go to the three 16-bit fields. The subtraction cannot wrap, as the
    // connect code never sets max_payload_ below 256.
    const std::size_t chunk = max_payload_ - 6;
    // Rounds up, and empty data still makes one piece. With a chunk of 16371, 20000 bytes give a
    // span of 2, the second piece holding 3629 bytes.
    const std::size_t span = data.empty() ? 1 : (data.size() + chunk - 1) / chunk;
    if (span > 32) return BASS_ERROR_ILLPARAM;
    // One id is shared by all pieces of a set, because other messages may go out between them. The
    // first id is 1, and the counter wraps after 65535.
    const std::uint16_t id = static_cast<std::uint16_t>(metadata_id_.fetch_add(1) + 1);
    for (std::size_t index = 1; index <= span; ++index) {
      std::string payload;
      // Big endian, high byte first: id 1, span 2, index 1 becomes 00 01 00 02 00 01.
      for (const std::size_t v : {std::size_t{id}, span, index}) {
        payload += static_cast<char>(v >> 8);
        payload += static_cast<char>(v & 0xFF);
      }
      payload += data.substr((index - 1) * chunk, chunk);
      const IoResult r = Send(EncodeUvox(type, payload), cancel_fd, {}, true);
      if (r != IoResult::Ok) return ErrorCodeFor(r);
    }
    return BASS_OK;
  }

  std::mutex send_mutex_;
  TcpStream stream_;
  // Set by Send and never cleared: going on after a failure takes a new client on a new
  // connection.
  bool broken_ = false;  // send_mutex_
  std::uint16_t data_type_;
  std::size_t max_payload_;
  std::atomic<std::uint16_t> metadata_id_{0};
};

}  // namespace

// Returns a client only after the server has acknowledged every step; otherwise returns null with
// `error` set, and the local stream closes the connection.
std::unique_ptr<CastClient> ConnectShoutcast2(const CastParams& params, const CastAddress& address, int cancel_fd,
                                              int& error) {
  TcpStream stream = TcpStream::Connect(address.host, address.port, NetTimeout(), cancel_fd, error);
  if (!stream.Valid()) return nullptr;
  Credentials credentials = SplitCredentials(params.pass);
  std::string sid = address.sid;
  // A stream id in the password wins over the address's: "abc:#3" gives password "abc" and sid
  // "3". The mark is cut off so that only the password itself is enciphered.
  if (const auto mark = credentials.password.find(":#"); mark != std::string::npos) {
    sid = credentials.password.substr(mark + 2);
    credentials.password.erase(mark);
  }
  Handshake handshake(stream, cancel_fd);
  Answer answer = handshake.Exchange(kCipherKey, "2.1");
  if (answer.error != BASS_OK) {
    error = answer.error;
    return nullptr;
  }
  // Skips the four characters of "ACK:"; what follows is the key for both login fields below.
  const std::string key = answer.text.size() > 4 ? answer.text.substr(4) : std::string();
  std::size_t max_payload = kUvoxMaxPayload;
  const std::uint32_t bits = params.bitrate * 1000;
  // Sent from top to bottom, each step waiting for its answer. The login strings are built here,
  // so the key exchange must come first.
  const std::pair<std::uint16_t, std::string> steps[] = {
      {kAuthenticate, "2.1:" + StripLineBreaks(sid) + ":" + XteaEncipherHex(credentials.user, key) + ":" +
                          XteaEncipherHex(credentials.password, key)},
      {kMimeType, StripLineBreaks(params.content)},
      {kSetup, std::to_string(bits) + ":" + std::to_string(bits)},
      {kBufferSize, std::to_string(params.bitrate > 0 ? params.bitrate : 64) + ":0"},
      {kMaxPayload, std::to_string(kUvoxMaxPayload) + ":0"},
      {kStationName, StripLineBreaks(params.name)},
      {kStationGenre, StripLineBreaks(params.genre)},
      {kStationUrl, StripLineBreaks(params.url)},
      {kStationPublic, params.is_public ? "1" : "0"},
      {kFlushMetadata, "0"},
      {kStandby, "0"},
  };
  for (const auto& [type, payload] : steps) {
    // EncodeUvox does not check the length, so an overlong text is cut here.
    answer = handshake.Exchange(type, std::string_view(payload).substr(0, kUvoxMaxPayload));
    if (answer.error != BASS_OK) {
      error = answer.error;
      return nullptr;
    }
    if (type == kMaxPayload && answer.text.size() > 4) {
      // The server may allow less than asked for.
      const unsigned long allowed = std::strtoul(answer.text.c_str() + 4, nullptr, 10);
      // strtoul stops at the first non-digit and gives 0 when there is no number, which the lower
      // bound rejects. An answer of 8000 is taken over; 100 or 20000 leaves 16377.
      if (allowed >= 256 && allowed < max_payload) max_payload = allowed;
    }
  }
  error = BASS_OK;
  return std::make_unique<Shoutcast2Client>(std::move(stream), DataTypeFor(params.content), max_payload);
}

}  // namespace platform::audio::cast
