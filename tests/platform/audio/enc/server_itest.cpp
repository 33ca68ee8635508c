// The built-in server with real encoders and real listeners: answers decided
// by the client callback, ICY metadata for listeners that ask, Ogg header
// pages for late joiners, and listeners that misbehave.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/audio/enc/encoder.h"
#include "platform/audio/server/stream_server.h"
#include "tests/platform/audio/enc/enc_test_util.h"

namespace brenvoy::test {
namespace {

using namespace std::chrono_literals;

// A raw listener socket.
class Listener {
 public:
  // Connects to the loopback address at once and, unless told otherwise, sends a complete request.
  // Each line in `extra_headers` must bring its own "\r\n", because the empty line that ends the
  // request is appended directly after it. A failed connect is only recorded, for Connected() to
  // tell.
  explicit Listener(std::uint16_t port, const std::string& extra_headers = {}, bool send_request = true,
                    int receive_buffer = 0) {
    // Close-on-exec, so that an encoder program started while this listener is open does not
    // inherit the socket and keep the connection alive after close().
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect(), since the receive window is negotiated from it. A small buffer fills
    // quickly, so a listener that stops reading is soon felt by the server.
    if (receive_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (send_request) Send("GET / HTTP/1.0\r\nHost: x\r\n" + extra_headers + "\r\n");
  }
  ~Listener() { close(fd_); }
  // MSG_NOSIGNAL turns a write to a connection the server has closed into an error; SIGPIPE would
  // end the whole test process.
  void Send(const std::string& text) { send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
  // Reads until `bytes` have arrived or the server closed; false when closed early.
  bool ReadAtLeast(std::size_t bytes, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // `data_` grows over all calls, so `bytes` counts from the start of the connection, response
    // head included. To wait for more, a caller adds to Data().size().
    while (data_.size() < bytes && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      // Waits in slices of 50 ms so that the deadline is checked even when nothing arrives; it can
      // be overrun by about one slice.
      if (poll(&p, 1, 50) <= 0) continue;
      char buffer[16384];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      // Zero is an orderly close, a negative value an error such as a reset. Both count as closed,
      // and what arrived earlier stays in `data_`.
      if (n <= 0) {
        closed_ = true;
        return false;
      }
      data_.append(buffer, static_cast<std::size_t>(n));
    }
    return data_.size() >= bytes;
  }
  bool WaitClosed(std::chrono::milliseconds timeout) {
    // SIZE_MAX bytes never arrive, so the read ends only by a close or by the timeout, and
    // `closed_` tells which. The answer is collected on the way and can be compared afterwards.
    ReadAtLeast(SIZE_MAX, timeout);
    return closed_;
  }
  // Head() and Body() split at the first empty line, which must have arrived already: call
  // ReadAtLeast() with enough bytes before either.
  std::string Head() const { return data_.substr(0, data_.find("\r\n\r\n") + 4); }
  std::string Body() const { return data_.substr(data_.find("\r\n\r\n") + 4); }
  const std::string& Data() const { return data_; }
  bool Connected() const { return connected_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string data_;
};

// A client callback like the program's: a listener limit, answers by format,
// a count kept from connects and disconnects.
struct ClientLog {
  // Guards all fields below once the server is running: ClientProc changes them while the test
  // reads them.
  std::mutex mutex;
  int listeners = 0;
  // Zero switches the limit off.
  int limit = 2;
  std::string content = "audio/mpeg";
  std::vector<std::string> events;
  // One entry for each connect, refused ones included, so the indexes follow the order in which
  // listeners were put to the callback.
  std::vector<std::string> requests;
};

// `headers` works both ways: on a connect it holds the listener's request and is overwritten with
// the answer to send. The return value takes or refuses the listener.
BOOL ClientProc(HENCODE, BOOL connect, const char* client, char* headers, void* user) {
  auto* log = static_cast<ClientLog*>(user);
  std::lock_guard lock(log->mutex);
  // Only listeners that were counted may come back here, or the count would drop too far; a
  // refused one never raised it.
  if (!connect) {
    --log->listeners;
    log->events.push_back(std::string("DCON ") + client);
    return TRUE;
  }
  // Copied first, because both answers below overwrite the same buffer.
  log->requests.push_back(headers != nullptr ? headers : "");
  // With a limit of 2 and two listeners, 2 + 1 > 2 refuses the third, and the count stays at 2.
  if (log->limit > 0 && log->listeners + 1 > log->limit) {
    log->events.push_back(std::string("FULL ") + client);
    std::strcpy(headers, "HTTP/1.0 403 Server Full\r\n\r\n");
    return FALSE;
  }
  ++log->listeners;
  log->events.push_back(std::string("CONN ") + client);
  std::snprintf(headers, BASS_ENCODE_SERVER_HEADERS_SIZE, "HTTP/1.0 200 OK\r\nContent-Type: %s\r\n\r\n",
                log->content.c_str());
  return TRUE;
}

TEST(BuiltInServerTest, ListenerLimitAnswersAndDisconnects) {
  TonePump pump(44100, 2);
  // Started paused so that no PCM reaches the program before the server is there to take its
  // output.
  const HENCODE h =
      BASS_Encode_Start(pump.Stream(), "lame -r -s 44.1 --cbr -b 128 - -", BASS_ENCODE_PAUSE, nullptr, nullptr);
  ASSERT_NE(h, 0u);
  ClientLog log;
  const DWORD port = BASS_Encode_ServerInit(h, "", 65536, 65536, BASS_ENCODE_SERVER_META, ClientProc, &log);
  ASSERT_NE(port, 0u) << BASS_ErrorGetCode();
  EXPECT_EQ(BASS_Encode_GetCount(h, BASS_ENCODE_COUNT_CAST), static_cast<QWORD>(-1));
  BASS_Encode_SetPaused(h, FALSE);
  pump.Start();

  // On the heap so that it can be disconnected in mid-test by reset().
  auto first = std::make_unique<Listener>(port);
  Listener second(static_cast<std::uint16_t>(port));
  // Data for both proves that the callback has counted them. Without this wait the third listener
  // could be asked about before the second, and the wrong one refused.
  ASSERT_TRUE(first->ReadAtLeast(2000, 5s));
  ASSERT_TRUE(second.ReadAtLeast(2000, 5s));
  EXPECT_EQ(first->Head(), "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n");
  EXPECT_EQ(second.Head(), "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n");
  EXPECT_EQ(static_cast<unsigned char>(first->Body()[0]), 0xFF);  // the burst starts with MP3 data

  Listener third(static_cast<std::uint16_t>(port));
  EXPECT_TRUE(third.WaitClosed(5s));
  EXPECT_EQ(third.Data(), "HTTP/1.0 403 Server Full\r\n\r\n");

  // A disconnect is reported once; the next listener is taken again.
  first.reset();
  // The server notices the close in its own time. A fourth listener that came before the count
  // fell to 1 would be answered 403.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(log.mutex);
    return log.listeners == 1;
  }, 5s));
  Listener fourth(static_cast<std::uint16_t>(port), "Icy-MetaData: 1\r\n");
  EXPECT_TRUE(fourth.ReadAtLeast(100, 5s));
  EXPECT_EQ(fourth.Head().rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
  {
    std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.listeners, 2);
    ASSERT_GE(log.requests.size(), 4u);
    EXPECT_EQ(log.requests[0].rfind("GET / HTTP/1.0\r\n", 0), 0u);  // the request reaches the callback
    // Index 3 is the fourth listener, as the refused third one left a request too.
    EXPECT_NE(log.requests[3].find("Icy-MetaData: 1"), std::string::npos);
    EXPECT_EQ(log.events[0].rfind("CONN 127.0.0.1:", 0), 0u);
  }
  BASS_Encode_Stop(h);
  pump.Stop();
  // Waits before taking the lock: the server's last disconnect reports need the same mutex.
  ASSERT_TRUE(platform::audio::enc::WaitForEncoderThreads(5s));
  std::lock_guard lock(log.mutex);
  EXPECT_EQ(log.listeners, 0);  // the stop reported the remaining two gone, once each
  int disconnects = 0;
  for (const auto& e : log.events) disconnects += e.rfind("DCON", 0) == 0;
  // The first by its reset, the second and fourth by the stop. The third was logged as FULL and
  // has no disconnect.
  EXPECT_EQ(disconnects, 3);
}

// Splits an ICY stream (metaint N) into audio and titles; false on a broken block.
bool ParseIcy(const std::string& body, std::size_t interval, std::string& audio, std::vector<std::string>& titles) {
  std::size_t pos = 0;
  // Needs a whole interval and its length byte, 16001 bytes for an interval of 16000; a shorter
  // tail is left out.
  while (pos + interval + 1 <= body.size()) {
    audio.append(body, pos, interval);
    pos += interval;
    // The length byte counts units of 16. A title block of 34 bytes is padded to 48 and announced
    // as 3. The cast keeps values above 127 from turning negative where char is signed.
    const std::size_t length = static_cast<unsigned char>(body[pos]) * 16u;
    ++pos;
    // A block cut off by the end of the read is not a broken one, so the result is still true.
    if (pos + length > body.size()) break;
    if (length > 0) {
      std::string block = body.substr(pos, length);
      // Drops the zero padding. For a block of zeros only, npos + 1 is 0 and everything is erased,
      // so the check below reports it as broken.
      block.erase(block.find_last_not_of('\0') + 1);
      if (block.rfind("StreamTitle='", 0) != 0) return false;
      titles.push_back(block);
    }
    pos += length;
  }
  return true;
}

TEST(BuiltInServerTest, TitlesOnlyForListenersThatAskForThem) {
  TonePump pump(44100, 2);
  const HENCODE h =
      BASS_Encode_Start(pump.Stream(), "lame -r -s 44.1 --cbr -b 320 - -", BASS_ENCODE_PAUSE, nullptr, nullptr);
  ASSERT_NE(h, 0u);
  ClientLog log;
  log.limit = 0;
  const DWORD port = BASS_Encode_ServerInit(h, "0", 8192, 8192, BASS_ENCODE_SERVER_META, ClientProc, &log);
  ASSERT_NE(port, 0u);
  BASS_Encode_SetPaused(h, FALSE);
  pump.Start();
  // Set before anyone connects, so that the first metadata block already carries it.
  ASSERT_TRUE(BASS_Encode_CastSetTitle(h, "Artist - It's; Song", nullptr));
  // Lower case and no space after the colon, unlike the other test's header: the server must
  // accept both spellings.
  Listener with(static_cast<std::uint16_t>(port), "icy-metadata:1\r\n");
  Listener without(static_cast<std::uint16_t>(port));
  // Enough for two blocks: the first ends at 16000 + 1 + 48 = 16049 bytes of body, the second
  // length byte is byte 32050. That is what lets the title count below show that the title is not
  // repeated.
  ASSERT_TRUE(with.ReadAtLeast(40000, 10s));
  ASSERT_TRUE(without.ReadAtLeast(40000, 10s));
  ASSERT_NE(with.Head().find("icy-metaint:16000\r\n"), std::string::npos) << with.Head();
  EXPECT_EQ(with.Head().rfind("\r\n\r\n"), with.Head().size() - 4);
  EXPECT_EQ(without.Head().find("icy-metaint"), std::string::npos);
  EXPECT_EQ(without.Body().find("StreamTitle"), std::string::npos);

  std::string audio;
  std::vector<std::string> titles;
  ASSERT_TRUE(ParseIcy(with.Body(), 16000, audio, titles));
  ASSERT_FALSE(titles.empty());
  EXPECT_EQ(titles[0], "StreamTitle='Artist - It's; Song';");  // only "';" would end the value
  EXPECT_EQ(titles.size(), 1u);  // sent once, then empty blocks
  // Between the blocks the audio is the same stream the plain listener gets.
  EXPECT_EQ(static_cast<unsigned char>(audio[0]), 0xFF);
  BASS_Encode_Stop(h);
  // The server thread reports the remaining listeners gone as it ends: `log` must outlive it.
  EXPECT_TRUE(platform::audio::enc::WaitForEncoderThreads(10s));
}

struct OggFormat {
  // Also the suffix of the test's name, so it must be unique and made of letters and digits.
  const char* name;
  const char* cmdline;
  DWORD rate;
  const char* head_marker;  // in the identification header
  DWORD burst;
};

// The raw input format in each command line must agree with `rate` and the two channels of the
// pump, since headerless PCM does not describe itself.
const OggFormat kOggFormats[] = {
    {"opus", "opusenc --bitrate 64 --raw --raw-bits=16 --raw-rate=48000 --raw-chan=2 --ignorelength "
             "--raw-endianness 0 - -",
     48000, "OpusHead", 16384},
    {"vorbis", "oggenc -Q --ignorelength -r --raw-rate=48000 --raw-chan=2 --raw-bits=16 -b 96 -", 48000, "vorbis",
     24576},
    {"flac", "flac -s -c -5 --channels=2 --bps=16 --sample-rate=48000 --force-raw-format --sign=signed "
             "--endian=little --ogg -",
     48000, "FLAC", 716800},
};

class LateJoinerTest : public ::testing::TestWithParam<OggFormat> {};

TEST_P(LateJoinerTest, DecodesFromTheHeaderPagesOn) {
  const OggFormat& f = GetParam();
  TonePump pump(f.rate, 2);
  const HENCODE h = BASS_Encode_Start(pump.Stream(), f.cmdline, BASS_ENCODE_PAUSE, nullptr, nullptr);
  ASSERT_NE(h, 0u);
  ClientLog log;
  log.content = "application/ogg";
  log.limit = 0;
  const DWORD port = BASS_Encode_ServerInit(h, "", f.burst, f.burst, BASS_ENCODE_SERVER_META, ClientProc, &log);
  ASSERT_NE(port, 0u);
  BASS_Encode_SetPaused(h, FALSE);
  pump.Start();
  std::this_thread::sleep_for(4s);  // well past the header pages and the burst
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  // Joins seconds late, so decoding can work only if the server sends the header pages before the
  // live data.
  const auto pcm = Decode(url, 2.0);
  const ToneMeasure tone = MeasureTone(pcm, static_cast<int>(f.rate), 2);
  EXPECT_NEAR(tone.hz, 1000.0, 15.0) << f.name;
  EXPECT_GT(tone.rms, 0.2) << f.name;
  // The first bytes a late joiner gets are the stream's first page.
  Listener raw(static_cast<std::uint16_t>(port));
  ASSERT_TRUE(raw.ReadAtLeast(200, 5s));
  EXPECT_EQ(raw.Body().substr(0, 4), "OggS");
  // A page header with one segment takes 28 bytes, so the marker lies at 28 for Opus and at 29 for
  // the other two, after a type byte. A missing marker gives npos and fails as well.
  EXPECT_LT(raw.Body().find(f.head_marker), 64u);
  BASS_Encode_Stop(h);
  EXPECT_TRUE(platform::audio::enc::WaitForEncoderThreads(10s));
}

INSTANTIATE_TEST_SUITE_P(Ogg, LateJoinerTest, ::testing::ValuesIn(kOggFormats),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BuiltInServerTest, MisbehavingListenersDoNotHoldUpOthers) {
  TonePump pump(44100, 2);
  const HENCODE h =
      BASS_Encode_Start(pump.Stream(), "lame -r -s 44.1 --cbr -b 320 - -", BASS_ENCODE_PAUSE, nullptr, nullptr);
  ASSERT_NE(h, 0u);
  ClientLog log;
  log.limit = 0;
  const DWORD port = BASS_Encode_ServerInit(h, "", 8192, 8192, 0, ClientProc, &log);
  ASSERT_NE(port, 0u);
  BASS_Encode_SetPaused(h, FALSE);
  pump.Start();
  // Garbage instead of a request is closed without reaching the callback.
  Listener garbage(static_cast<std::uint16_t>(port), {}, false);
  // Ends with an empty line, so the server has a complete head to judge and is not just waiting
  // for more.
  garbage.Send("\x16\x03\x01 not http at all\r\n\r\n");
  EXPECT_TRUE(garbage.WaitClosed(5s));
  EXPECT_EQ(garbage.Data(), "");
  // A listener that never reads is dropped once its queue is full; the
  // reading listener keeps receiving meanwhile.
  Listener stalled(static_cast<std::uint16_t>(port), {}, true, 4096);
  Listener reader(static_cast<std::uint16_t>(port));
  // At 320 kbit/s this is 2.5 seconds of audio.
  ASSERT_TRUE(reader.ReadAtLeast(100000, 10s));
  // Only the stalled listener can cause this event, as the reader stays open. The limit is
  // generous because the socket buffers on both sides fill before the server's own queue does.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(log.mutex);
    for (const auto& e : log.events) {
      if (e.rfind("DCON", 0) == 0) return true;
    }
    return false;
  }, 60s));
  const std::size_t before = reader.Data().size();
  EXPECT_TRUE(reader.ReadAtLeast(before + 40000, 10s));
  {
    std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.requests.size(), 2u);  // the garbage never reached the callback
    EXPECT_EQ(log.listeners, 1);
  }
  BASS_Encode_Stop(h);
  EXPECT_TRUE(platform::audio::enc::WaitForEncoderThreads(10s));
}

TEST(BuiltInServerTest, LoopbackOnlyAndPortInUse) {
  TonePump pump(44100, 2);
  const HENCODE h = BASS_Encode_Start(pump.Stream(), "lame -r - -", BASS_ENCODE_PAUSE, nullptr, nullptr);
  ASSERT_NE(h, 0u);
  const DWORD port = BASS_Encode_ServerInit(h, "", 4096, 4096, BASS_ENCODE_SERVER_LOCALONLY, nullptr, nullptr);
  ASSERT_NE(port, 0u);
  // Bound to 127.0.0.1 only: the wildcard address on the same port is still free.
  const std::string sockets = Capture({"ss", "-ltnH", "sport = :" + std::to_string(port)}, 5s);
  // The space after the number keeps port 808 from matching 8080.
  const std::string p = ":" + std::to_string(port) + " ";
  EXPECT_NE(sockets.find("127.0.0.1" + p), std::string::npos) << sockets;
  EXPECT_EQ(sockets.find("0.0.0.0" + p), std::string::npos) << sockets;
  EXPECT_EQ(sockets.find("*" + p), std::string::npos) << sockets;
  EXPECT_EQ(sockets.find("[::]" + p), std::string::npos) << sockets;
  Listener local(static_cast<std::uint16_t>(port));
  EXPECT_TRUE(local.Connected());
  // A second server on the same port fails with a code, and twice on one encoder too.
  const HENCODE other = BASS_Encode_Start(pump.Stream(), "lame -r - -", BASS_ENCODE_PAUSE, nullptr, nullptr);
  // `other` gets no server from this failure, which is why the malformed port further down is
  // answered with ILLPARAM and not ALREADY.
  EXPECT_EQ(BASS_Encode_ServerInit(other, std::to_string(port).c_str(), 4096, 4096, 0, nullptr, nullptr), 0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_BUSY);
  EXPECT_EQ(BASS_Encode_ServerInit(h, "", 4096, 4096, 0, nullptr, nullptr), 0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ALREADY);
  // Digits followed by anything else are refused as a whole, not read as port 80.
  EXPECT_EQ(BASS_Encode_ServerInit(other, "80x", 4096, 4096, 0, nullptr, nullptr), 0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
  BASS_Encode_Stop(other);
  BASS_Encode_Stop(h);
}

TEST(IcyTitleTest, TitlesAreCleanedAndCapped) {
  using platform::audio::server::IcyTitleBlock;
  EXPECT_EQ(IcyTitleBlock("A - B"), "StreamTitle='A - B';");
  // Only the semicolon after a quote is removed; the quote itself stays, as in "It's".
  EXPECT_EQ(IcyTitleBlock("x';StreamUrl='evil"), "StreamTitle='x'StreamUrl='evil';");
  EXPECT_EQ(IcyTitleBlock("line\r\nbreak"), "StreamTitle='linebreak';");
  EXPECT_EQ(IcyTitleBlock("ends with '"), "StreamTitle='ends with ';");
  // 1023 bytes and a character of two make 1025, one over the limit, so the whole character goes
  // and 1023 remain.
  const std::string big = IcyTitleBlock(std::string(1023, 'a') + "\xc3\xa9" + std::string(5000, 'b'));
  EXPECT_EQ(big, "StreamTitle='" + std::string(1023, 'a') + "';");  // no half character, at most 1024 bytes
}

}  // namespace
}  // namespace brenvoy::test
