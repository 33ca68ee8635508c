// The output engine against real peers: icecast2 on loopback, the real
// encoder programs, ffmpeg/ffprobe as listeners, the built-in server with
// plain socket listeners, and scripted peers for the faults.
#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/broadcast/broadcast_main.h"
#include "core/util/funcs_bass.h"
#include "platform/audio/cast/net.h"
#include "platform/os/text_codec.h"
#include "tests/core/broadcast/broadcast_test_support.h"
#include "tests/support/icecast_server.h"
#include "tests/support/shoutcast2_peer.h"
#include "tests/support/tcp_stub.h"
#include "tests/support/wav_file.h"

namespace brenvoy::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Station names with characters beyond ASCII. Icecast reads the station
// texts of an Ogg mount as UTF-8 and of any other mount as Latin-1, so only
// Ogg mounts can carry characters beyond Latin-1.
const std::string kLatin1StationName = "Radio \xc3\x9cml\xc3\xa4ut Caf\xc3\xa9";
const std::string kUnicodeStationName = kLatin1StationName + " \xe2\x98\x95 \xe6\x9d\xb1\xe4\xba\xac";

// The text of an XML page with its character references resolved to UTF-8.
std::string ResolveXmlReferences(const std::string& xml) {
  std::string out;
  for (std::size_t i = 0; i < xml.size(); ++i) {
    if (xml.compare(i, 2, "&#") == 0) {
      const auto end = xml.find(';', i);
      const bool hex = xml[i + 2] == 'x' || xml[i + 2] == 'X';
      const auto cp = static_cast<char32_t>(
          std::stoul(xml.substr(i + (hex ? 3 : 2), end - i - (hex ? 3 : 2)), nullptr, hex ? 16 : 10));
      platform::os::AppendUtf8(out, cp);
      i = end;
    } else {
      out += xml[i];
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Plain socket listener of the built-in server.

class SocketListener {
 public:
  SocketListener(const std::string& address, std::uint16_t port, const std::string& extraHeaders = {}) {
    fd_ = socket(address.find(':') != std::string::npos ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage sa{};
    socklen_t len = 0;
    if (address.find(':') != std::string::npos) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&sa);
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(port);
      inet_pton(AF_INET6, address.c_str(), &s6->sin6_addr);
      len = sizeof *s6;
    } else {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&sa);
      s4->sin_family = AF_INET;
      s4->sin_port = htons(port);
      inet_pton(AF_INET, address.c_str(), &s4->sin_addr);
      len = sizeof *s4;
    }
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&sa), len) == 0;
    if (!connected_) return;
    const std::string request = "GET / HTTP/1.0\r\nHost: x\r\n" + extraHeaders + "\r\n";
    [[maybe_unused]] auto n = send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ~SocketListener() {
    if (fd_ >= 0) close(fd_);
  }
  SocketListener(const SocketListener&) = delete;
  SocketListener& operator=(const SocketListener&) = delete;

  bool Connected() const { return connected_; }
  // Reads until `bytes` have arrived (or the peer closed / time-out).
  bool ReadAtLeast(std::size_t bytes, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (data_.size() < bytes && Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buffer[8192];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return data_.size() >= bytes;
      data_.append(buffer, static_cast<std::size_t>(n));
    }
    return data_.size() >= bytes;
  }
  // The response head (up to the empty line), empty when none arrived.
  std::string Head(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    while (data_.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
      if (!ReadAtLeast(data_.size() + 1, 100ms) && Closed()) break;
    }
    const auto end = data_.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : data_.substr(0, end + 4);
  }
  bool Closed() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char c;
    return recv(fd_, &c, 1, MSG_PEEK) == 0;
  }
  const std::string& Data() const { return data_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string data_;
};

// ---------------------------------------------------------------------------
// Icecast outputs

class IcecastOutputTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_TRUE(server_.Start()) << server_.Error();
  }
  TBroadcastOutput& AddIcecastOutput(std::int32_t format, const std::string& mount = "/live") {
    TBroadcastOutput& output = AddOutput("127.0.0.1:" + std::to_string(server_.Port()) + mount, format);
    output.sPassword(IcecastServer::kSourcePassword);
    output.ReconnectMS(1500);
    return output;
  }
  // A listener decodes the 1 kHz tone at the output's rate and channel count.
  void ExpectToneAt(const std::string& mount, int rate, int chans) {
    Decoded decoded;
    ASSERT_TRUE(DecodeListener(server_.Url(mount), 2.5, decoded)) << "nothing decodable at " << mount;
    EXPECT_EQ(decoded.rate, rate);
    EXPECT_EQ(decoded.chans, chans);
    EXPECT_NEAR(decoded.left.frequency, ToneSource::kFrequency, 3.0);
    EXPECT_GT(decoded.left.rms_db, SineRmsDb(ToneSource::kAmplitude) - 3.0);
    EXPECT_LT(decoded.left.longest_silence, static_cast<std::size_t>(rate / 20));
  }

  IcecastServer server_;
};

struct FormatCase {
  const char* name;
  std::int32_t format;
  std::int32_t rate;
  std::int32_t chans;
  std::int32_t bitrate;
};

class IcecastFormatTest : public IcecastOutputTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(IcecastFormatTest, ListenerDecodesTheToneAndTheServerShowsTheStationInUtf8) {
  const FormatCase& c = GetParam();
  TBroadcastOutput& output = AddIcecastOutput(c.format);
  output.iSampleRate(c.rate);
  output.iChannels(c.chans);
  output.iBitrate(c.bitrate);
  output.iEncoding(meAuto);
  const bool ogg = c.format == ofOGG || c.format == ofFLAC || c.format == ofOPUS;
  const std::string name = ogg ? kUnicodeStationName : kLatin1StationName;
  settings_->sStreamTitle(name);
  settings_->sStreamGenre("G\xc3\xa9nre");
  StartOutput(0);
  ASSERT_TRUE(WaitRunning(output)) << log_.All();
  ASSERT_TRUE(PumpUntil([&] { return Events().size() == 1; }, 2s));
  EXPECT_EQ(Events()[0].failed, 0);
  EXPECT_TRUE(output.ConnectError.empty());
  PumpFor(500ms);
  ExpectToneAt("/live", c.rate, c.chans);

  std::string stats;
  ASSERT_EQ(server_.AdminGet("/admin/stats", stats), 200);
  stats = ResolveXmlReferences(stats);
  EXPECT_THAT(stats, HasSubstr("<server_name>" + name + "</server_name>"));
  EXPECT_THAT(stats, HasSubstr("<genre>G\xc3\xa9nre</genre>"));
  EXPECT_TRUE(log_.Lines().empty()) << log_.All();
}

INSTANTIATE_TEST_SUITE_P(Formats, IcecastFormatTest,
                         ::testing::Values(FormatCase{"mp3", ofMP3, 44100, 2, 128},
                                           FormatCase{"ogg", ofOGG, 44100, 1, 96},
                                           FormatCase{"aac", ofAAC, 48000, 1, 96},
                                           FormatCase{"flac", ofFLAC, 44100, 2, 0},
                                           FormatCase{"opus", ofOPUS, 48000, 1, 64}),
                         [](const auto& info) { return std::string(info.param.name); });

// Shoutcast v1 through icecast2's compatible port: the address has no mount,
// and the station texts go out in the ANSI code page even for an output set
// to UTF-8 (icecast2 reads them as Latin-1, so UTF-8 bytes would show as
// two characters each).
TEST_F(IcecastOutputTest, ShoutcastV1ThroughTheCompatiblePort) {
  TBroadcastOutput& output = AddOutput("127.0.0.1:" + std::to_string(server_.Port()));
  output.sPassword(IcecastServer::kSourcePassword);
  output.iEncoding(meUTF8);
  settings_->sStreamTitle(kLatin1StationName);
  StartOutput(0);
  ASSERT_TRUE(WaitRunning(output)) << log_.All();
  PumpFor(500ms);
  ExpectToneAt(IcecastServer::kShoutcastMount, 44100, 2);
  std::string stats;
  ASSERT_EQ(server_.AdminGet("/admin/stats", stats), 200);
  EXPECT_THAT(ResolveXmlReferences(stats), HasSubstr("<server_name>" + kLatin1StationName + "</server_name>"));
}

// Shoutcast v2 against the test peer: the station texts go out in UTF-8, a
// refused login gives the Part's text, a dropped connection is retried.
class Shoutcast2Test : public EngineTest {};

TEST_F(Shoutcast2Test, LoginRefusalAndDrop) {
  Shoutcast2Peer peer(Shoutcast2Peer::Options{});
  TBroadcastOutput& output = AddOutput("127.0.0.1:" + std::to_string(peer.Port()) + ",1");
  output.sPassword("peerpass");
  output.ReconnectMS(700);
  settings_->sStreamTitle(kUnicodeStationName);
  StartOutput(0);
  ASSERT_TRUE(WaitRunning(output)) << log_.All();
  EXPECT_TRUE(peer.WaitForDataBytes(4000, 5s));
  EXPECT_EQ(peer.DecipheredPassword(), "peerpass");
  EXPECT_EQ(peer.Last(0x1100).substr(0, kUnicodeStationName.size()), kUnicodeStationName);

  const std::size_t mark = log_.Size();
  peer.DropSource();
  ASSERT_TRUE(PumpUntil([&] { return log_.Find("Server connection closed (output 1) Restarting...", mark).has_value(); }, 5s))
      << log_.All();
  ASSERT_TRUE(PumpUntil([&] { return !Running(output); }, 2s));
  ASSERT_TRUE(WaitRunning(output, 5s)) << log_.All();

  StopOutput(0);
  output.sPassword("wrong");
  StartOutput(0);
  const std::string refused = "[E2100] Cannot start broadcasting (output 1) Error 2100 (invalid password)";
  ASSERT_TRUE(PumpUntil([&] { return log_.Count(refused) == 1; }, 5s)) << log_.All();
  EXPECT_FALSE(Running(output));
}

// ---------------------------------------------------------------------------
// Reconnects

// The outputs wait 2500 ms before a retry, well apart from the 1000 ms after
// a closed server connection.
class ReconnectItest : public IcecastOutputTest {
 protected:
  TBroadcastOutput& AddSlowRetryOutput(std::int32_t format) {
    TBroadcastOutput& output = AddIcecastOutput(format);
    output.ReconnectMS(2500);
    return output;
  }

  // Waits for `text` (after line `from`), then for the restart that follows
  // it; returns the milliseconds between the two. The reconnect timer starts
  // only when the main thread is free: `notBefore` is when the test handed it
  // back, if that was later than the line.
  long DelayUntilRestart(TBroadcastOutput& output, const std::string& text, std::size_t from,
                         Clock::time_point notBefore = {}) {
    std::optional<LogRecorder::Line> line;
    PumpUntil([&] { return (line = log_.Find(text, from)).has_value(); }, 10s);
    if (!line) {
      ADD_FAILURE() << "missing \"" << text << "\" in\n" << log_.All();
      return -1;
    }
    const HENCODE old = Encoder(output);
    EXPECT_EQ(old, 0u);
    PumpUntil([&] { return Encoder(output) != 0; }, 10s);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - std::max(line->time, notBefore))
        .count();
  }
};

TEST_F(ReconnectItest, ServerStoppedAndStartedAgain) {
  TBroadcastOutput& output = AddSlowRetryOutput(ofMP3);
  StartOutput(0);
  ASSERT_TRUE(WaitRunning(output)) << log_.All();
  std::size_t mark = log_.Size();
  server_.Stop();  // blocks the main thread while the server ends
  const auto stopped = Clock::now();
  // The closed connection is retried after 1000 ms; the server is down, so
  // that start fails and the next waits the output's own delay.
  const long first = DelayUntilRestart(output, "Server connection closed (output 1) Restarting...", mark, stopped);
  EXPECT_GE(first, 950);
  EXPECT_LT(first, 1800);
  const std::string refused = "[E2] Cannot start broadcasting (output 1) Error 2 (" + GetBassErrorText(2, false) + ")";
  ASSERT_TRUE(PumpUntil([&] { return log_.Count(refused) >= 1; }, 5s)) << log_.All();
  mark = log_.Size() - 1;
  const long second = DelayUntilRestart(output, refused, mark);
  EXPECT_GE(second, 2450);
  EXPECT_LT(second, 3300);

  ASSERT_TRUE(server_.Start()) << server_.Error();
  ASSERT_TRUE(WaitRunning(output, 15s)) << log_.All();
  PumpFor(500ms);
  ExpectToneAt("/live", 44100, 2);
}

TEST_F(ReconnectItest, SourceKilledThroughTheAdminPage) {
  TBroadcastOutput& output = AddSlowRetryOutput(ofOGG);
  StartOutput(0);
  ASSERT_TRUE(WaitRunning(output)) << log_.All();
  PumpFor(500ms);
  const std::size_t mark = log_.Size();
  std::string body;
  ASSERT_EQ(server_.AdminGet("/admin/killsource?mount=/live", body), 200) << body;
  const long delay = DelayUntilRestart(output, "Server connection closed (output 1) Restarting...", mark);
  EXPECT_GE(delay, 950);
  EXPECT_LT(delay, 1800);
  ASSERT_TRUE(WaitRunning(output)) << log_.All();
  PumpFor(500ms);
  ExpectToneAt("/live", 44100, 2);
}

TEST_F(ReconnectItest, EncoderKilled) {
  TBroadcastOutput& output = AddSlowRetryOutput(ofMP3);
  StartOutput(0);
  ASSERT_TRUE(WaitRunning(output)) << log_.All();
  const DWORD pid = BASS_Encode_GetProcessId(Encoder(output));
  ASSERT_NE(pid, 0u);
  const std::size_t mark = log_.Size();
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
  const long delay =
      DelayUntilRestart(output, "Encoder closed (output 1) - possibly unsupported format. Restarting...", mark);
  EXPECT_GE(delay, 2450);
  EXPECT_LT(delay, 3300);
  ASSERT_TRUE(WaitRunning(output)) << log_.All();
  EXPECT_NE(BASS_Encode_GetProcessId(Encoder(output)), pid);
  PumpFor(500ms);
  ExpectToneAt("/live", 44100, 2);
}

// ---------------------------------------------------------------------------
// Bad input

TEST_F(IcecastOutputTest, WrongPasswordIsLoggedAndRetried) {
  TBroadcastOutput& output = AddIcecastOutput(ofMP3);
  output.sPassword("not-the-password");
  output.ReconnectMS(700);
  StartOutput(0);
  const std::string text = "[E2100] Cannot start broadcasting (output 1) Error 2100 (invalid password)";
  ASSERT_TRUE(PumpUntil([&] { return log_.Count(text) == 2; }, 8s)) << log_.All();
  EXPECT_FALSE(Running(output));
  const auto events = Events();
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events[0].failed, 1);
  EXPECT_EQ(output.ConnectError, text);
}

class BadPeerTest : public EngineTest {};

TEST_F(BadPeerTest, UnknownHostAndSilentPortFailWithoutHoldingUpOthers) {
  platform::audio::cast::SetNetTimeout(1500ms);
  TcpStub silent([](StubConnection& connection) { connection.Idle(); });
  TBroadcastOutput& unknown = AddOutput("nonexistent-host.invalid:8000/live");
  TBroadcastOutput& mute = AddOutput("127.0.0.1:" + std::to_string(silent.Port()) + "/live");
  TBroadcastOutput& stats = AddOutput("");
  unknown.ReconnectMS(60000);
  mute.ReconnectMS(60000);
  const auto start = Clock::now();
  StartOutput(0);
  StartOutput(1);
  StartOutput(2);
  // The statistics-only output does not wait for the silent peer.
  ASSERT_TRUE(WaitRunning(stats, 1s));
  EXPECT_LT(Clock::now() - start, 1s);
  const std::string unknownText =
      "[E2] Cannot start broadcasting (output 1) Error 2 (" + GetBassErrorText(2, false) + ")";
  const std::string muteText = "[E40] Cannot start broadcasting (output 2) Error 40 (network timeout)";
  ASSERT_TRUE(PumpUntil([&] { return log_.Count(unknownText) == 1 && log_.Count(muteText) == 1; }, 6s))
      << log_.All();
  EXPECT_GE(Clock::now() - start, 1400ms);
  ASSERT_TRUE(PumpUntil([&] { return Events().size() == 2; }, 2s));
  EXPECT_FALSE(Running(unknown));
  EXPECT_FALSE(Running(mute));
  EXPECT_TRUE(Running(stats));
  EXPECT_EQ(PendingReconnects(), 2u);
  platform::audio::cast::SetNetTimeout(10000ms);
}

// Station and contact texts with line breaks never add header lines.
TEST_F(BadPeerTest, LineBreaksInStationTextsInjectNoHeader) {
  std::mutex mutex;
  std::string head;
  TcpStub peer([&](StubConnection& connection) {
    if (!connection.ReadUntil("\r\n\r\n", 5s)) return;
    {
      std::lock_guard guard(mutex);
      head = connection.Received();
    }
    connection.Send("HTTP/1.0 200 OK\r\n\r\n");
    connection.Idle();
  });
  TBroadcastOutput& output = AddOutput("127.0.0.1:" + std::to_string(peer.Port()) + "/live");
  output.OverrideInfo(true);
  output.sStreamTitle("Name\r\nX-Injected-Name: 1");
  output.sStreamGenre("Rock\nice-public: 1");
  output.sStreamUrl("http://example.com/\rX-Injected-Url: 1");
  output.sBroadcastICQ("123\r\nX-Injected-Icq: 1");
  output.sBroadcastIRC("#chan\n\nX-Injected-Irc: 1");
  StartOutput(0);
  ASSERT_TRUE(WaitRunning(output)) << log_.All();
  std::lock_guard guard(mutex);
  EXPECT_THAT(head, Not(HasSubstr("\nX-Injected")));
  EXPECT_THAT(head, Not(HasSubstr("\rX-Injected")));
  EXPECT_THAT(head, HasSubstr("ice-name: NameX-Injected-Name: 1\r\n"));
  EXPECT_THAT(head, HasSubstr("icy-icq:123X-Injected-Icq: 1\r\n"));
  EXPECT_THAT(head, HasSubstr("icy-irc:#chanX-Injected-Irc: 1\r\n"));
  // One public flag line, the engine's own.
  EXPECT_EQ(std::regex_search(head, std::regex("\nice-public: 1")), false) << head;
}

// A connection of an earlier start that ends after the output was restarted
// leaves the new start alone.
TEST_F(BadPeerTest, EarlierStartsConnectionNeverTouchesTheNewStart) {
  TcpStub slow([](StubConnection& connection) {
    if (!connection.ReadUntil("\r\n\r\n", 5s)) return;
    for (int i = 0; i < 16 && !connection.Stopping(); ++i) std::this_thread::sleep_for(50ms);
    connection.Send("HTTP/1.0 200 OK\r\n\r\n");
    connection.Idle();
  });
  TBroadcastOutput& output = AddOutput("127.0.0.1:" + std::to_string(slow.Port()) + "/live");
  StartOutput(0);
  ASSERT_TRUE(PumpUntil([&] { return slow.Connections() == 1; }, 3s));
  const HENCODE first = Encoder(output);
  StartOutput(0);  // the first connection is still being made
  ASSERT_TRUE(WaitRunning(output)) << log_.All();
  PumpFor(500ms);
  EXPECT_NE(Encoder(output), first);
  EXPECT_TRUE(Running(output));
  EXPECT_EQ(log_.Count("Cannot start broadcasting"), 0) << log_.All();
  EXPECT_EQ(PendingReconnects(), 0u);
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].failed, 0);
  EXPECT_EQ(events[0].index, 0);
}

// The delete command stops the output and removes it while its connection is
// still being made: nothing is stored, nothing reported, nothing restarted.
TEST_F(BadPeerTest, OutputDeletedWhileConnecting) {
  TcpStub slow([](StubConnection& connection) {
    if (!connection.ReadUntil("\r\n\r\n", 5s)) return;
    for (int i = 0; i < 10 && !connection.Stopping(); ++i) std::this_thread::sleep_for(50ms);
    connection.Send("HTTP/1.0 200 OK\r\n\r\n");
    connection.Idle();
  });
  TBroadcastOutput& keep = AddOutput("");
  AddOutput("127.0.0.1:" + std::to_string(slow.Port()) + "/live");
  StartOutput(0);
  StartOutput(1);
  ASSERT_TRUE(PumpUntil([&] { return slow.Connections() == 1; }, 3s));
  {
    TOutputsLockGuard lock;
    StopOutput(1);
    settings_->BOutputs().Delete(1);
  }
  PumpFor(1200ms);
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(log_.Lines().empty()) << log_.All();
  EXPECT_EQ(PendingReconnects(), 0u);
  EXPECT_TRUE(Running(keep));
}

// ---------------------------------------------------------------------------
// Built-in server

class InternalServerTest : public EngineTest {};

TEST_F(InternalServerTest, TwoListenersGetTheStreamTheThirdIsRefused) {
  const std::uint16_t port = FreeTcpPort();
  TBroadcastOutput& output = AddOutput("[IA]:" + std::to_string(port) + ":2");
  StartOutput(0);
  ASSERT_TRUE(WaitRunning(output)) << log_.All();
  auto first = std::make_unique<SocketListener>("127.0.0.1", port);
  SocketListener second("127.0.0.1", port);
  EXPECT_EQ(first->Head(), "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n");
  EXPECT_EQ(second.Head(), "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n");
  EXPECT_TRUE(first->ReadAtLeast(8000, 5s));
  {
    SocketListener third("127.0.0.1", port);
    EXPECT_EQ(third.Head(), "HTTP/1.0 403 Server Full\r\n\r\n");
    EXPECT_TRUE(PumpUntil([&] { return third.Closed(); }, 3s));
  }
  {
    TOutputsLockGuard lock;
    EXPECT_EQ(output.Listeners(), 2);
    EXPECT_EQ(output.PeakListeners(), 2);
  }
  const std::regex line("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\t(.*)\r\n");
  std::vector<std::string> events;
  const std::string text = ServerLog();
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) events.push_back((*it)[1]);
  EXPECT_EQ(std::regex_replace(text, line, ""), "");  // every line has the form
  const auto conn = ::testing::MatchesRegex("CONN\t127\\.0\\.0\\.1(:[0-9]+)?");
  EXPECT_THAT(events, ::testing::ElementsAre(conn, conn, conn, "ERROR Unable to connect: listener limit reached"));

  // A listener that goes makes room for the next.
  first.reset();
  ASSERT_TRUE(PumpUntil([&] {
    TOutputsLockGuard lock;
    return output.Listeners() == 1;
  }, 5s));
  EXPECT_THAT(ServerLog(), ::testing::ContainsRegex("\tDCON\t127\\.0\\.0\\.1"));
  SocketListener next("127.0.0.1", port);
  EXPECT_EQ(next.Head(), "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n");
  TOutputsLockGuard lock;
  EXPECT_EQ(output.Listeners(), 2);
  EXPECT_EQ(output.PeakListeners(), 2);
}

TEST_F(InternalServerTest, ALimitOfZeroIsNoLimit) {
  const std::uint16_t port = FreeTcpPort();
  TBroadcastOutput& output = AddOutput("[IA]:" + std::to_string(port) + ":0", ofOPUS);
  StartOutput(0);
  ASSERT_TRUE(WaitRunning(output)) << log_.All();
  std::vector<std::unique_ptr<SocketListener>> listeners;
  for (int i = 0; i < 4; ++i) {
    listeners.push_back(std::make_unique<SocketListener>("127.0.0.1", port));
    EXPECT_EQ(listeners.back()->Head(), "HTTP/1.0 200 OK\r\nContent-Type: application/ogg\r\n\r\n") << i;
  }
  TOutputsLockGuard lock;
  EXPECT_EQ(output.Listeners(), 4);
}

TEST_F(InternalServerTest, ListenersThatAskGetTitleBlocks) {
  const std::uint16_t port = FreeTcpPort();
  TBroadcastOutput& output = AddOutput("[IA]:" + std::to_string(port), ofOGG);
  StartOutput(0);
  ASSERT_TRUE(WaitRunning(output)) << log_.All();
  ASSERT_TRUE(BASS_Encode_CastSetTitle(Encoder(output), "Artist - Song", nullptr));
  SocketListener asking("127.0.0.1", port, "Icy-MetaData: 1\r\n");
  SocketListener plain("127.0.0.1", port);
  const std::string head = asking.Head();
  EXPECT_THAT(head, HasSubstr("Content-Type: application/ogg\r\n"));
  std::smatch metaint;
  ASSERT_TRUE(std::regex_search(head, metaint, std::regex("icy-metaint: *(\\d+)"))) << head;
  const std::size_t interval = std::stoul(metaint[1]);
  ASSERT_TRUE(asking.ReadAtLeast(head.size() + interval + 1 + 4080, 10s));
  const unsigned blocks = static_cast<unsigned char>(asking.Data()[head.size() + interval]);
  ASSERT_GT(blocks, 0u);
  const std::string meta = asking.Data().substr(head.size() + interval + 1, blocks * 16);
  EXPECT_THAT(meta, HasSubstr("StreamTitle='Artist - Song';"));
  // Never metadata for a listener that did not ask.
  const std::string plainHead = plain.Head();
  EXPECT_THAT(plainHead, Not(HasSubstr("icy-metaint")));
  ASSERT_TRUE(plain.ReadAtLeast(plainHead.size() + 20000, 10s));
  EXPECT_THAT(plain.Data(), Not(HasSubstr("StreamTitle=")));
}

// "[IL]" serves local clients only: the server listens on loopback alone.
TEST_F(InternalServerTest, LocalOnlyServerListensOnLoopbackOnly) {
  std::string external;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a != nullptr && external.empty(); a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
      if (std::string(text).rfind("127.", 0) != 0) external = text;
    }
    freeifaddrs(list);
  }
  if (external.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
  for (const char* letter : {"A", "L"}) {
    SCOPED_TRACE(letter);
    const std::uint16_t port = FreeTcpPort();
    {
      TOutputsLockGuard lock;
      if (settings_->BOutputs().Count() == 0) settings_->BOutputs().Add().bEnabled(true);
      settings_->BOutputs().Items(0).sServer(std::string("[I") + letter + "]:" + std::to_string(port));
    }
    StartOutput(0);
    ASSERT_TRUE(WaitRunning(settings_->BOutputs().Items(0))) << log_.All();
    SocketListener local("127.0.0.1", port);
    EXPECT_EQ(local.Head().substr(0, 15), "HTTP/1.0 200 OK");
    SocketListener remote(external, port);
    EXPECT_EQ(remote.Connected(), std::string(letter) == "A");
    StopOutput(0);
  }
}

// Clients that send garbage, or nothing at all, or never read, disturb
// neither the output nor the other listeners.
TEST_F(InternalServerTest, BadClientsDisturbNobody) {
  const std::uint16_t port = FreeTcpPort();
  TBroadcastOutput& output = AddOutput("[IA]:" + std::to_string(port));
  StartOutput(0);
  ASSERT_TRUE(WaitRunning(output)) << log_.All();
  platform::os::UniqueFd garbage(ConnectLoopback(port));
  ASSERT_GE(garbage.Get(), 0);
  const std::string junk("\x16\x03\x01\x00\xff\r\n\0zz\r\n\r\n", 14);
  ASSERT_EQ(send(garbage.Get(), junk.data(), junk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(junk.size()));
  SocketListener idle("127.0.0.1", port, "X-Never-Reads: 1\r\n");  // asks, then never reads
  PumpFor(1500ms);
  SocketListener good("127.0.0.1", port);
  EXPECT_EQ(good.Head().substr(0, 15), "HTTP/1.0 200 OK");
  EXPECT_TRUE(good.ReadAtLeast(20000, 5s));
  EXPECT_TRUE(Running(output));
  EXPECT_TRUE(log_.Lines().empty()) << log_.All();
}

// A listener who joins an Opus stream long after its header pages went out
// still decodes it.
TEST_F(InternalServerTest, LateListenerDecodesAnOpusStream) {
  const std::uint16_t port = FreeTcpPort();
  TBroadcastOutput& output = AddOutput("[IA]:" + std::to_string(port), ofOPUS);
  output.iSampleRate(48000);
  output.iBitrate(64);
  StartOutput(0);
  ASSERT_TRUE(WaitRunning(output)) << log_.All();
  PumpFor(6s);  // past the 4 s burst that could still hold the stream's start
  Decoded decoded;
  ASSERT_TRUE(DecodeListener("http://127.0.0.1:" + std::to_string(port) + "/", 2.0, decoded));
  EXPECT_EQ(decoded.rate, 48000);
  EXPECT_EQ(decoded.chans, 2);
  EXPECT_NEAR(decoded.left.frequency, ToneSource::kFrequency, 3);
}

// 31 s arriving at once: 20 s of them are thrown away, so only 11 s (and the
// live audio meanwhile) reach the encoder, and the output keeps running.
TEST_F(InternalServerTest, BacklogBeyondThirtySecondsIsDropped) {
  const std::uint16_t port = FreeTcpPort();
  TBroadcastOutput& output = AddOutput("[IA]:" + std::to_string(port));
  StartOutput(0);
  ASSERT_TRUE(WaitRunning(output)) << log_.All();
  PumpFor(300ms);
  const double mixedBefore = MixedSeconds(output);
  const auto pushed = Clock::now();
  tone_->PushSeconds(31);
  const std::string text = "Problem sending data to a server. Please check network upload speed (Output 1)";
  ASSERT_TRUE(PumpUntil([&] { return log_.Count(text) == 1; }, 5s)) << log_.All();
  ASSERT_TRUE(PumpUntil([&] { return QueuedSeconds(output) < 0.1; }, 5s)) << QueuedSeconds(output);
  const double live = std::chrono::duration<double>(Clock::now() - pushed).count();
  const double mixed = MixedSeconds(output) - mixedBefore;
  EXPECT_GT(mixed, 11.0 - 0.1);
  EXPECT_LT(mixed, 11.0 + live + 0.2);
  PumpFor(300ms);
  EXPECT_EQ(log_.Count(text), 1);
  EXPECT_TRUE(Running(output));
}

// Intro outputs: a listener who connects the moment the output runs records
// the stream from its first byte (the server's burst holds only the last
// seconds, so a later listener would miss the start); the recording is
// decoded at 44100 Hz stereo.
class IntroTest : public InternalServerTest {
 protected:
  void SetUp() override {
    InternalServerTest::SetUp();
    introFolder_ = MakeTempDir("intro");
    settings_->PlayIntro(true);
  }
  bool Listen(const TBroadcastOutput& output, double seconds) {
    SocketListener listener("127.0.0.1", port_);
    const std::string head = listener.Head();
    const auto bytes = static_cast<std::size_t>(output.iBitrate() * 1000 / 8 * (seconds + 0.3));
    if (head.empty() || !listener.ReadAtLeast(head.size() + bytes, 10s)) return false;
    const auto recording = MakeTempDir("intro-stream") / "stream.mp3";
    std::ofstream(recording, std::ios::binary) << listener.Data().substr(head.size());
    return DecodeListener(recording.string(), seconds, decoded_) && decoded_.rate == 44100 && decoded_.chans == 2;
  }
  ToneStats Part(double from, double to) {
    const auto first = decoded_.samples.begin() + static_cast<std::ptrdiff_t>(from * decoded_.rate) * 2;
    const auto last = decoded_.samples.begin() + static_cast<std::ptrdiff_t>(to * decoded_.rate) * 2;
    return AnalyseTone(std::vector<float>(first, last), 2, 0, decoded_.rate);
  }
  // The live tone's level between two moments, in dB below its full level.
  double LiveLevel(double from, double to) { return Part(from, to).rms_db - SineRmsDb(ToneSource::kAmplitude); }

  std::filesystem::path introFolder_;
  const std::uint16_t port_ = FreeTcpPort();
  Decoded decoded_;
};

// A 1.5 s intro plays first; the live audio waits for it and then rises
// linearly from silence to full level over one second.
TEST_F(IntroTest, IntroPlaysFirstAndTheLiveAudioFadesInOverOneSecond) {
  const auto intro = introFolder_ / "intro.wav";
  WriteToneWav(intro, 44100, 440, 440, ToneSource::kAmplitude, 1.5);
  settings_->IntroFile(intro.string());
  TBroadcastOutput& output = AddOutput("[IA]:" + std::to_string(port_));
  StartOutput(0);
  ASSERT_TRUE(WaitRunning(output)) << log_.All();
  ASSERT_TRUE(Listen(output, 3.4));
  EXPECT_NEAR(Part(0.2, 1.2).frequency, 440, 3);
  EXPECT_NEAR(Part(1.7, 2.0).frequency, ToneSource::kFrequency, 3);
  // A linear rise from 1.5 s to 2.5 s: 0.2 to 0.5 of full level between 1.7
  // and 2.0 s (-9 dB), 0.6 to 0.9 between 2.1 and 2.4 s (-2.4 dB); the
  // encoder's own delay shifts it by a few hundredths of a second.
  const double rising = LiveLevel(1.7, 2.0);
  EXPECT_GT(rising, -14.0);
  EXPECT_LT(rising, -6.5);
  const double nearlyFull = LiveLevel(2.1, 2.4);
  EXPECT_GT(nearlyFull, -4.5);
  EXPECT_LT(nearlyFull, -1.2);
  EXPECT_NEAR(LiveLevel(2.7, 3.2), 0.0, 0.7);
}

// An intro that cannot be opened, or holds no audio, leaves the live audio
// undelayed and at full level from the start.
TEST_F(IntroTest, UnplayableIntroLeavesTheLiveAudioUndelayed) {
  const auto empty = introFolder_ / "empty.wav";
  WriteToneWav(empty, 44100, 440, 440, ToneSource::kAmplitude, 0.0);
  {
    // The empty file really opens, so that case passes the open and meets
    // the length check; the audio layer reports no audio as an unknown length.
    const HSTREAM stream =
        BASS_StreamCreateFile(FALSE, empty.c_str(), 0, 0, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE);
    ASSERT_NE(stream, 0u);
    const QWORD length = BASS_ChannelGetLength(stream, BASS_POS_BYTE);
    EXPECT_TRUE(length == 0 || length == static_cast<QWORD>(-1)) << length;
    BASS_StreamFree(stream);
  }
  TBroadcastOutput& output = AddOutput("[IA]:" + std::to_string(port_));
  for (const auto& file : {introFolder_ / "missing.wav", empty}) {
    SCOPED_TRACE(file.filename().string());
    settings_->IntroFile(file.string());
    StartOutput(0);
    ASSERT_TRUE(WaitRunning(output)) << log_.All();
    ASSERT_TRUE(Listen(output, 1.2));
    EXPECT_NEAR(Part(0.15, 0.45).frequency, ToneSource::kFrequency, 3);
    EXPECT_NEAR(LiveLevel(0.15, 0.45), 0.0, 0.7);
  }
}

// ---------------------------------------------------------------------------
// A running output's feed when the audio input is made anew

class FeedSwitchTest : public EngineTest {
 protected:
  // Seconds of audio the output's mixer was read for during `time`.
  double MixedDuring(const TBroadcastOutput& output, std::chrono::milliseconds time) {
    const double before = MixedSeconds(output);
    PumpFor(time);
    return MixedSeconds(output) - before;
  }
};

// Re-attaching moves the broadcast DSP: the output takes its audio from the
// new main mixer alone, and only once.
TEST_F(FeedSwitchTest, ReattachedBroadcastDspFeedsFromTheNewMainMixerOnly) {
  TBroadcastOutput& output = AddOutput("[IA]:" + std::to_string(FreeTcpPort()));
  StartOutput(0);
  ASSERT_TRUE(WaitRunning(output)) << log_.All();
  ToneSource fresh;
  AttachBroadcastSource(fresh.Mixer(), 0);
  PumpFor(200ms);
  // Both main mixers run: the output gets real time, not twice as much.
  EXPECT_NEAR(MixedDuring(output, 1000ms), 1.0, 0.15);
  // Only the old one runs: nothing reaches the output any more.
  fresh.Pause(true);
  PumpFor(100ms);
  EXPECT_LT(MixedDuring(output, 600ms), 0.05);
  fresh.Pause(false);
  EXPECT_TRUE(Running(output));
  AttachBroadcastSource(tone_->Mixer(), 0);  // before the fresh mixer goes
}

// A running output given a new push stream: its feed thread reads that one
// from then on, so the audio keeps flowing and nothing piles up.
TEST_F(FeedSwitchTest, RunningFeedThreadFollowsANewPushStream) {
  TBroadcastOutput& output = AddOutput("[IA]:" + std::to_string(FreeTcpPort()));
  StartOutput(0);
  ASSERT_TRUE(WaitRunning(output)) << log_.All();
  {
    TOutputsLockGuard lock;
    const HSTREAM old = output.SplitChan;
    CreateOutputFeed(0);
    EXPECT_NE(output.SplitChan, old);
  }
  PumpFor(200ms);
  EXPECT_NEAR(MixedDuring(output, 1000ms), 1.0, 0.15);
  EXPECT_LT(QueuedSeconds(output), 0.1);
  EXPECT_TRUE(Running(output));
}

// ---------------------------------------------------------------------------
// Nothing left behind

struct ChildCounts {
  int encoders = 0;  // children that are not the test's icecast2
  int zombies = 0;
};

ChildCounts CountChildren() {
  ChildCounts counts;
  const pid_t self = getpid();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return counts;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto open = content.find('(');
    const auto close = content.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = content.substr(open + 1, close - open - 1);
    char state = 0;
    int ppid = 0;
    if (std::sscanf(content.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != self) continue;
    if (state == 'Z') ++counts.zombies;
    if (comm != "icecast2") ++counts.encoders;
  }
  closedir(proc);
  return counts;
}

TEST_F(IcecastOutputTest, FiftyStartStopCyclesLeaveNothingBehind) {
  TBroadcastOutput& output = AddIcecastOutput(ofMP3, "/c0");
  auto settle = [&] {
    return PumpUntil(
        [&] {
          const ChildCounts c = CountChildren();
          return c.encoders == 0 && c.zombies == 0;
        },
        10s);
  };
  // One warm-up cycle, so that threads and descriptors made once per process
  // are in the baseline.
  StartOutput(0);
  ASSERT_TRUE(WaitRunning(output)) << log_.All();
  StopOutput(0);
  ASSERT_TRUE(settle());
  PumpFor(300ms);
  const int threads = CountThreads();
  const int descriptors = CountDescriptors();

  for (int cycle = 1; cycle <= 50; ++cycle) {
    {
      TOutputsLockGuard lock;
      output.sServer("127.0.0.1:" + std::to_string(server_.Port()) + "/c" + std::to_string(cycle));
    }
    StartOutput(0);
    if (cycle % 2 == 0) {
      ASSERT_TRUE(WaitRunning(output)) << "cycle " << cycle << "\n" << log_.All();
      PumpFor(std::chrono::milliseconds(20 * (cycle % 5)));
    } else {
      PumpFor(std::chrono::milliseconds(5 * (cycle % 7)));  // stopped while connecting
    }
    StopOutput(0);
  }
  CancelReconnect(-1);
  ASSERT_TRUE(settle());
  EXPECT_TRUE(PumpUntil([&] { return CountThreads() <= threads && CountDescriptors() <= descriptors; }, 10s))
      << "threads " << CountThreads() << " (was " << threads << "), descriptors " << CountDescriptors() << " (was "
      << descriptors << ")";
  EXPECT_EQ(CountChildren().zombies, 0);
  EXPECT_EQ(log_.Count("Cannot start"), 0) << log_.All();
}

}  // namespace
}  // namespace brenvoy::test
