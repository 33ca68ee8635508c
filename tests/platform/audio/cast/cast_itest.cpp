// Cast clients against peers: the Shoutcast v2 test peer (every refusal),
// scripted HTTP stubs (PUT fallback, silence, refusals) and Debian's icecast2
// (PUT, wrong password, Shoutcast v1 through its compatible port, title
// updates and statistics).
#include <gtest/gtest.h>

#include <chrono>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/bass_defs.h"
#include "platform/audio/cast/cast_client.h"
#include "platform/audio/cast/net.h"
#include "platform/os/unique_fd.h"
#include "tests/support/icecast_server.h"
#include "tests/support/shoutcast1_peer.h"
#include "tests/support/shoutcast2_peer.h"
#include "tests/support/tcp_stub.h"

namespace platform::audio::cast {
namespace {

using namespace std::chrono_literals;
using brenvoy::test::IcecastServer;
using brenvoy::test::Shoutcast1Peer;
using brenvoy::test::Shoutcast2Peer;
using brenvoy::test::StubConnection;
using brenvoy::test::TcpStub;

CastParams Params(const std::string& server, const std::string& pass) {
  CastParams p;
  p.server = server;
  p.pass = pass;
  p.content = "audio/mpeg";
  p.name = "Station\r\nice-public: 1";
  p.url = "http://example.org/";
  p.genre = "Jazz";
  p.desc = "Late night";
  p.headers = "icy-icq:\r\nicy-aim:aim\r\nicy-irc:#radio\r\n";
  p.bitrate = 128;
  p.is_public = false;
  p.sample_rate = 44100;
  p.channels = 2;
  return p;
}

std::string Loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

TEST(Shoutcast2Test, HandshakeStreamTitleAndPictures) {
  Shoutcast2Peer peer({});
  int error = -1;
  auto client = ConnectCast(Params(Loopback(peer.Port()) + ",1", "peerpass"), -1, error);
  ASSERT_TRUE(client) << error;
  EXPECT_EQ(error, 0);
  EXPECT_EQ(peer.DecipheredPassword(), "peerpass");
  EXPECT_EQ(peer.Last(0x1040), "audio/mpeg");
  EXPECT_EQ(peer.Last(0x1002), "128000:128000");
  EXPECT_EQ(peer.Last(0x1100), "Stationice-public: 1");  // no line break reaches the server
  EXPECT_EQ(peer.Last(0x1103), "0");

  const std::string audio(40000, '\x55');
  ASSERT_EQ(client->SendStream(audio, -1, {}), IoResult::Ok);
  ASSERT_TRUE(peer.WaitForDataBytes(audio.size(), 5s));
  EXPECT_EQ(client->BytesSent(), audio.size());
  for (const auto& m : peer.Messages()) {
    if (m.type == 0x7000) {
      EXPECT_LE(m.payload.size(), 16377u);
    }
  }

  ASSERT_EQ(client->SetTitle("Caf\xe9 <&> \"Song\"", -1), 0);  // Windows-1252 in, UTF-8 XML out
  ASSERT_TRUE(peer.WaitForMessage(0x3902, 5s));
  const std::string meta = peer.Last(0x3902);
  ASSERT_GT(meta.size(), 6u);
  EXPECT_EQ(meta.substr(2, 4), std::string("\x00\x01\x00\x01", 4));  // span 1, index 1
  EXPECT_NE(meta.find("<TIT2>Caf\xc3\xa9 &lt;&amp;&gt; &quot;Song&quot;</TIT2>"), std::string::npos) << meta;

  // A logo bigger than one message goes in pieces that all name their span.
  const std::string logo(40000, 'L');
  ASSERT_EQ(client->SendMeta(0x4001, logo, -1), 0);
  ASSERT_TRUE(peer.WaitForMessage(0x4001, 5s));
  std::this_thread::sleep_for(200ms);
  std::string joined;
  int pieces = 0;
  for (const auto& m : peer.Messages()) {
    if (m.type != 0x4001) continue;
    ++pieces;
    EXPECT_EQ(static_cast<unsigned char>(m.payload[3]), 3);       // span
    EXPECT_EQ(static_cast<unsigned char>(m.payload[5]), pieces);  // index from 1
    joined += m.payload.substr(6);
  }
  EXPECT_EQ(pieces, 3);
  EXPECT_EQ(joined, logo);
  // An empty item is one piece without data; a picture beyond 32 pieces is refused.
  EXPECT_EQ(client->SendMeta(0x4100, "", -1), 0);
  EXPECT_EQ(client->SendMeta(0x4100, std::string(33 * 16371, 'x'), -1), BASS_ERROR_ILLPARAM);
  // Closing says goodbye.
  client.reset();
  EXPECT_TRUE(peer.WaitForMessage(0x1005, 5s));
}

TEST(Shoutcast2Test, PasswordFormsCarryUserAndStreamId) {
  Shoutcast2Peer::Options o;
  o.sid = "7";
  o.user = "dj";
  Shoutcast2Peer peer(o);
  int error = -1;
  EXPECT_TRUE(ConnectCast(Params(Loopback(peer.Port()) + ",7", "dj:peerpass"), -1, error)) << error;
  EXPECT_EQ(peer.DecipheredUser(), "dj");
  Shoutcast2Peer::Options o2;
  o2.sid = "3";
  Shoutcast2Peer peer2(o2);
  EXPECT_TRUE(ConnectCast(Params(Loopback(peer2.Port()) + ",1", "peerpass:#3"), -1, error)) << error;
}

TEST(Shoutcast2Test, EveryRefusalEndsTheAttemptWithItsCode) {
  SetNetTimeout(1500ms);
  struct Case {
    std::uint16_t type;
    const char* refusal;
    int expected;
  };
  const Case cases[] = {
      {0x1009, "NAK:Version Error", BASS_ERROR_FILEOPEN},
      {0x1009, "NAK:Sequence Error", BASS_ERROR_FILEOPEN},
      {0x1001, "NAK:2.1:Deny", BASS_ERROR_CAST_DENIED},
      {0x1001, "NAK:2.1:Stream ID Error", BASS_ERROR_FILEOPEN},
      {0x1001, "NAK:2.1:Version Error", BASS_ERROR_FILEOPEN},
      {0x1001, "NAK:2.1:Parse Error", BASS_ERROR_FILEOPEN},
      {0x1001, "NAK:2.1:Sequence Error", BASS_ERROR_FILEOPEN},
      {0x1001, "NAK:2.1:Stream Moved", BASS_ERROR_FILEOPEN},
      {0x1002, "NAK:Bit Rate Error", BASS_ERROR_FILEOPEN},
      {0x1008, "NAK:Payload Size Error", BASS_ERROR_FILEOPEN},
      {0x1004, "NAK:Stream In Use", BASS_ERROR_FILEOPEN},
  };
  for (const auto& c : cases) {
    Shoutcast2Peer::Options o;
    o.refuse_type = c.type;
    o.refusal = c.refusal;
    Shoutcast2Peer peer(o);
    int error = 0;
    EXPECT_FALSE(ConnectCast(Params(Loopback(peer.Port()) + ",1", "peerpass"), -1, error)) << c.refusal;
    EXPECT_EQ(error, c.expected) << c.refusal;
  }
  // The peer's own checks: wrong password, wrong stream id.
  Shoutcast2Peer peer({});
  int error = 0;
  EXPECT_FALSE(ConnectCast(Params(Loopback(peer.Port()) + ",1", "wrong"), -1, error));
  EXPECT_EQ(error, BASS_ERROR_CAST_DENIED);
  EXPECT_FALSE(ConnectCast(Params(Loopback(peer.Port()) + ",2", "peerpass"), -1, error));
  EXPECT_EQ(error, BASS_ERROR_FILEOPEN);
  // A step that is never answered ends in a time-out, not a hang.
  Shoutcast2Peer::Options silent;
  silent.silent_type = 0x1003;
  Shoutcast2Peer quiet(silent);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ConnectCast(Params(Loopback(quiet.Port()) + ",1", "peerpass"), -1, error));
  EXPECT_EQ(error, BASS_ERROR_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(IcecastClientTest, FallsBackToSourceWhenPutIsUnknown) {
  std::mutex mutex;
  std::vector<std::string> heads;
  TcpStub stub([&](StubConnection& c) {
    if (!c.ReadUntil("\r\n\r\n", 5s)) return;
    const std::string head = c.Received().substr(0, c.Received().find("\r\n\r\n") + 4);
    {
      std::lock_guard lock(mutex);
      heads.push_back(head);
    }
    if (head.rfind("PUT ", 0) == 0) {
      c.Send("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    c.Send("HTTP/1.0 200 OK\r\n\r\n");
    c.ReadAtLeast(head.size() + 1000, 5s);
    c.Idle();
  });
  int error = -1;
  auto client = ConnectCast(Params(Loopback(stub.Port()) + "/live", "hackme"), -1, error);
  ASSERT_TRUE(client) << error;
  ASSERT_EQ(client->SendStream(std::string(1000, 'a'), -1, {}), IoResult::Ok);
  std::lock_guard lock(mutex);
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].rfind("PUT /live HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(heads[0].find("Expect: 100-continue\r\n"), std::string::npos);
  EXPECT_EQ(heads[1].rfind("SOURCE /live HTTP/1.0\r\n", 0), 0u);
  // Basic source:hackme; the station name cannot smuggle a header in.
  EXPECT_NE(heads[1].find("Authorization: Basic c291cmNlOmhhY2ttZQ==\r\n"), std::string::npos);
  EXPECT_NE(heads[1].find("ice-name: Stationice-public: 1\r\n"), std::string::npos);
  EXPECT_NE(heads[1].find("ice-public: 0\r\n"), std::string::npos);
  EXPECT_NE(heads[1].find("icy-irc:#radio\r\n"), std::string::npos);
  EXPECT_NE(heads[1].find("ice-audio-info: ice-bitrate=128;ice-channels=2;ice-samplerate=44100\r\n"),
            std::string::npos);
}

TEST(IcecastClientTest, AnswersArriveAsOneByteStream) {
  // 100 Continue and 200 OK in a single write, as icecast2 sends them.
  TcpStub stub([](StubConnection& c) {
    if (!c.ReadUntil("\r\n\r\n", 5s)) return;
    c.Send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 200 OK\r\n\r\n");
    c.Idle();
  });
  int error = -1;
  EXPECT_TRUE(ConnectCast(Params(Loopback(stub.Port()) + "/m", "pw"), -1, error)) << error;
  EXPECT_EQ(stub.Connections(), 1);
}

TEST(IcecastClientTest, NetworkFaultsBecomeCodesNotHangs) {
  SetNetTimeout(1000ms);
  int error = 0;
  // A server that accepts and never answers.
  TcpStub mute([](StubConnection& c) { c.Idle(); });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ConnectCast(Params(Loopback(mute.Port()) + "/m", "pw"), -1, error));
  EXPECT_EQ(error, BASS_ERROR_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // Shoutcast v1 to the same kind of peer (on port + 1).
  EXPECT_FALSE(ConnectCast(Params("127.0.0.1:" + std::to_string(mute.Port() - 1), "pw"), -1, error));
  EXPECT_EQ(error, BASS_ERROR_TIMEOUT);
  // Unknown host, nobody listening, an address without a port.
  EXPECT_FALSE(ConnectCast(Params("no-such-host.invalid:8000/m", "pw"), -1, error));
  EXPECT_EQ(error, BASS_ERROR_FILEOPEN);
  EXPECT_FALSE(ConnectCast(Params(Loopback(brenvoy::test::FreeTcpPort()) + "/m", "pw"), -1, error));
  EXPECT_EQ(error, BASS_ERROR_FILEOPEN);
  EXPECT_FALSE(ConnectCast(Params("127.0.0.1:x", "pw"), -1, error));
  EXPECT_EQ(error, BASS_ERROR_FILEOPEN);
  // A refusal that is not about the password, and garbage instead of HTTP.
  TcpStub busy([](StubConnection& c) {
    if (c.ReadUntil("\r\n\r\n", 5s)) c.Send("HTTP/1.0 403 Mountpoint in use\r\n\r\n");
  });
  EXPECT_FALSE(ConnectCast(Params(Loopback(busy.Port()) + "/m", "pw"), -1, error));
  EXPECT_EQ(error, BASS_ERROR_FILEOPEN);
  TcpStub garbage([](StubConnection& c) {
    if (c.ReadUntil("\r\n\r\n", 5s)) c.Send("ICY 200 OK but not really\r\n");
    c.Idle();
  });
  EXPECT_FALSE(ConnectCast(Params(Loopback(garbage.Port()) + "/m", "pw"), -1, error));
  EXPECT_EQ(error, BASS_ERROR_FILEOPEN);
}

// A peer that keeps sending a little, often enough that no single read times
// out, but never finishes its answer: the attempt still ends after its time-out.
TEST(CastClientTest, TricklingAnswersEndWithATimeOut) {
  SetNetTimeout(600ms);
  struct Case {
    const char* name;
    int port_offset;         // the address names the peer's port minus this (Shoutcast v1 uses port + 1)
    const char* suffix;      // the rest of the address
    std::string first;       // sent once the request arrived
    std::string again;       // then sent every 100 ms
  };
  const Case cases[] = {
      {"Icecast, one interim answer after another", 0, "/m", "", "HTTP/1.1 100 Continue\r\n\r\n"},
      {"Shoutcast v1, an answer line without end", 1, "", "", "O"},
      {"Shoutcast v2, a long frame a byte at a time", 0, ",1", std::string("\x5A\x00\x10\x09\x3F\xF0", 6), "A"},
  };
  for (const Case& c : cases) {
    TcpStub trickle([&c](StubConnection& conn) {
      if (!conn.ReadUntil(std::string(1, c.port_offset == 0 && c.suffix[0] == ',' ? '\0' : '\n'), 5s)) return;
      if (!c.first.empty()) conn.Send(c.first);
      while (!conn.Stopping() && conn.Send(c.again)) std::this_thread::sleep_for(100ms);
    });
    int error = 0;
    const auto start = std::chrono::steady_clock::now();
    const std::string address = "127.0.0.1:" + std::to_string(trickle.Port() - c.port_offset) + c.suffix;
    EXPECT_FALSE(ConnectCast(Params(address, "pw"), -1, error)) << c.name;
    EXPECT_EQ(error, BASS_ERROR_TIMEOUT) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.name;
  }
}

// The same for the title updates and statistics requests: a body that
// never ends ends the request after its time-out.
TEST(CastClientTest, TricklingBodyEndsARequestWithATimeOut) {
  SetNetTimeout(600ms);
  TcpStub trickle([](StubConnection& conn) {
    if (!conn.ReadUntil("\r\n\r\n", 5s)) return;
    conn.Send("HTTP/1.0 200 OK\r\n\r\n");
    while (!conn.Stopping() && conn.Send("<")) std::this_thread::sleep_for(100ms);
  });
  const auto start = std::chrono::steady_clock::now();
  const HttpResult r = HttpGet("127.0.0.1", trickle.Port(), "/admin/listclients?mount=/m", {}, {}, -1);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, BASS_ERROR_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// Title updates and statistics requests: the time-out bounds the whole
// exchange however the server spreads its answer over head and body, an
// answer that is not HTTP ends the request at once, and an HTTP answer that
// comes in small pieces is still read.
TEST(CastClientTest, HttpGetKeepsOneDeadlineAndStopsAtAnAnswerThatIsNotHttp) {
  SetNetTimeout(1500ms);
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent 100 ms apart once the request arrived
    bool hold;                        // keeps the connection open afterwards, sending nothing
    int error;
    std::chrono::milliseconds at_least, at_most;
  };
  std::vector<std::string> trickle = {"HTTP/1.0 200 OK\r\n"};
  for (int i = 0; i < 12; ++i) trickle.push_back("X-Pad: " + std::to_string(i) + "\r\n");  // head: 1.2 s
  trickle.push_back("\r\n");
  for (int i = 0; i < 30; ++i) trickle.push_back("<");  // then a body without end
  const Case cases[] = {
      {"head and body each within the time-out", trickle, true, BASS_ERROR_TIMEOUT, 1400ms, 1800ms},
      {"another protocol's greeting", {"SSH-2.0-OpenSSH_9.2\r\n"}, true, BASS_ERROR_FILEOPEN, 0ms, 300ms},
      {"one byte that no HTTP answer starts with", {"<"}, true, BASS_ERROR_FILEOPEN, 0ms, 300ms},
      {"an HTTP answer in small pieces", {"HT", "TP/1.0 200 OK\r", "\n\r\n<ok/>"}, false, BASS_OK, 150ms, 800ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpStub peer([&c](StubConnection& conn) {
      if (!conn.ReadUntil("\r\n\r\n", 5s)) return;
      for (std::size_t i = 0; i < c.pieces.size() && !conn.Stopping(); ++i) {
        if (i > 0) std::this_thread::sleep_for(100ms);
        if (!conn.Send(c.pieces[i])) return;
      }
      if (c.hold) conn.Idle();
    });
    const auto start = std::chrono::steady_clock::now();
    const HttpResult r = HttpGet("127.0.0.1", peer.Port(), "/admin/listclients?mount=/m", {}, {}, -1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.ok, c.error == BASS_OK);
    EXPECT_EQ(r.error, c.error);
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
    if (c.error == BASS_OK) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "<ok/>");
    }
  }
}

TEST(IcecastClientTest, CancelEndsAConnectAtOnce) {
  TcpStub mute([](StubConnection& c) { c.Idle(); });
  platform::os::UniqueFd cancel(eventfd(0, EFD_CLOEXEC));
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(cancel.Get(), &one, sizeof one);
  });
  int error = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ConnectCast(Params(Loopback(mute.Port()) + "/m", "pw"), cancel.Get(), error));
  canceller.join();
  EXPECT_EQ(error, BASS_ERROR_HANDLE);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// icecast2 answers 200 to every update it gets, also one it does not take:
// the body tells, and a mount that takes no updates (Opus, FLAC) says so
// with "<return>1</return>".
TEST(CastTitleTest, IcecastUpdateCountsOnlyWhenTheServerTookIt) {
  struct Case {
    const char* name;
    std::string body;
    int expected;
  };
  const Case cases[] = {
      {"taken", "<iceresponse><message>Metadata update successful</message><return>1</return></iceresponse>", 0},
      {"mount takes no updates",
       "<iceresponse><message>Mountpoint will not accept URL updates</message><return>1</return></iceresponse>",
       BASS_ERROR_NOTAVAIL},
      {"refused", "<iceresponse><message>No such mount</message><return>0</return></iceresponse>",
       BASS_ERROR_NOTAVAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::string request;
    TcpStub stub([&](StubConnection& conn) {
      if (!conn.ReadUntil("\r\n\r\n", 5s)) return;
      if (conn.Received().rfind("PUT ", 0) == 0) {
        conn.Send("HTTP/1.0 200 OK\r\n\r\n");
        conn.Idle();
        return;
      }
      {
        std::lock_guard lock(mutex);
        request = conn.Received();
      }
      conn.Send("HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n<?xml version=\"1.0\"?>\n" + c.body);
    });
    int error = -1;
    auto client = ConnectCast(Params(Loopback(stub.Port()) + "/m.opus", "pw"), -1, error);
    ASSERT_TRUE(client) << error;
    EXPECT_EQ(client->SetTitle("Caf\xe9 \x80", -1), c.expected);
    std::lock_guard lock(mutex);
    EXPECT_EQ(request.rfind("GET /admin/metadata?mode=updinfo&mount=%2Fm.opus&song=Caf%C3%A9%20%E2%82%AC"
                            "&charset=UTF-8 HTTP/1.0\r\n",
                            0),
              0u)
        << request;
  }
}

// One Ogg page with a body of `body_size` bytes.
std::string OggPage(std::uint64_t granule, bool begins, std::size_t body_size) {
  std::string page = "OggS";
  page += '\0';
  page += static_cast<char>(begins ? 0x02 : 0x00);
  for (int i = 0; i < 8; ++i) page += static_cast<char>((granule >> (8 * i)) & 0xFF);
  page += std::string(12, '\x01');  // serial, sequence, checksum: not looked at
  page += '\x01';
  page += static_cast<char>(body_size);
  page += std::string(body_size, 'v');
  return page;
}

// icecast2 takes a title for an Ogg mount before it has the stream's header
// pages, answers that it did, and loses it: a title waits until the header
// pages and the first audio page have gone out.
TEST(CastTitleTest, IcecastOggTitleWaitsForTheHeaderPages) {
  std::atomic<int> title_requests{0};
  TcpStub stub([&](StubConnection& conn) {
    if (!conn.ReadUntil("\r\n\r\n", 5s)) return;
    if (conn.Received().rfind("PUT ", 0) == 0) {
      conn.Send("HTTP/1.0 200 OK\r\n\r\n");
      conn.Idle();
      return;
    }
    ++title_requests;
    conn.Send("HTTP/1.0 200 OK\r\n\r\n<iceresponse><return>1</return></iceresponse>");
  });
  CastParams params = Params(Loopback(stub.Port()) + "/live.ogg", "pw");
  params.content = "audio/ogg";
  int error = -1;
  auto client = ConnectCast(params, -1, error);
  ASSERT_TRUE(client) << error;
  ASSERT_EQ(client->SendStream(OggPage(0, true, 30) + OggPage(0, false, 200), -1, {}), IoResult::Ok);
  std::atomic<int> result{-1};
  std::thread title([&] { result = client->SetTitle("Song", -1); });
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(title_requests, 0);
  EXPECT_EQ(result, -1);
  ASSERT_EQ(client->SendStream(OggPage(4096, false, 200), -1, {}), IoResult::Ok);
  title.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(title_requests, 1);
  // An MP3 mount's title goes at once.
  auto mp3 = ConnectCast(Params(Loopback(stub.Port()) + "/live.mp3", "pw"), -1, error);
  ASSERT_TRUE(mp3) << error;
  EXPECT_EQ(mp3->SetTitle("Song", -1), 0);
  EXPECT_EQ(title_requests, 2);
}

// Shoutcast v1 servers get the title's bytes as the caller encoded them, in
// one query parameter however hostile the title, from a browser-like agent;
// a wrong password answered with a 200 page is a refusal.
TEST(CastTitleTest, Shoutcast1UpdateCarriesTheBytesAsGiven) {
  Shoutcast1Peer peer({});
  int error = -1;
  auto client = ConnectCast(Params(Loopback(peer.Port()), "peerpass"), -1, error);
  ASSERT_TRUE(client) << error;
  const std::string titles[] = {"Caf\xe9 \x80 \xfc", "Caf\xc3\xa9", "a&pass=x&song=y", "x';StreamUrl='y", "%41+b"};
  for (const std::string& title : titles) {
    ASSERT_EQ(client->SetTitle(title, -1), 0) << title;
  }
  const auto requests = peer.TitleRequests();
  ASSERT_EQ(requests.size(), std::size(titles));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].keys, (std::vector<std::string>{"mode", "pass", "song"})) << requests[i].target;
    EXPECT_EQ(requests[i].query.at("mode"), "updinfo");
    EXPECT_EQ(requests[i].query.at("pass"), "peerpass");
    EXPECT_EQ(requests[i].query.at("song"), titles[i]);
    EXPECT_NE(requests[i].user_agent.find("Mozilla"), std::string::npos);
  }
  // A server whose admin password is not the source password answers the
  // update with its "Invalid password" page.
  Shoutcast1Peer::Options mismatched;
  mismatched.admin_password = "another";
  Shoutcast1Peer other(mismatched);
  auto refused = ConnectCast(Params(Loopback(other.Port()), "peerpass"), -1, error);
  ASSERT_TRUE(refused) << error;
  EXPECT_EQ(refused->SetTitle("x", -1), BASS_ERROR_CAST_DENIED);
}

// A thread that sends titles can be stopped at once, whatever the server
// does: its abort descriptor ends a request the server never answers, and a
// Shoutcast v2 title waiting behind audio that a hung server does not take.
TEST(CastTitleTest, ThreadAbortEndsATitleRequestAtOnce) {
  SetNetTimeout(8000ms);
  Shoutcast1Peer::Options silent;
  silent.hang_titles = true;
  Shoutcast1Peer hanging(silent);
  Shoutcast2Peer stalling({});
  int error = -1;
  auto v1 = ConnectCast(Params(Loopback(hanging.Port()), "peerpass"), -1, error);
  ASSERT_TRUE(v1) << error;
  auto v2 = ConnectCast(Params(Loopback(stalling.Port()) + ",1", "peerpass"), -1, error);
  ASSERT_TRUE(v2) << error;
  stalling.Stall(true);
  // The audio fills the socket and waits, holding the connection.
  platform::os::UniqueFd audio_stop(eventfd(0, EFD_CLOEXEC));
  std::thread audio([&] {
    while (v2->SendStream(std::string(64 * 1024, 'a'), audio_stop.Get(), {}) == IoResult::Ok) {
    }
  });
  std::this_thread::sleep_for(500ms);
  for (CastClient* client : {v1.get(), v2.get()}) {
    platform::os::UniqueFd abort(eventfd(0, EFD_CLOEXEC));
    int result = -1;
    std::chrono::steady_clock::duration took{};
    std::thread sender([&] {
      SetThreadAbortFd(abort.Get());
      const auto start = std::chrono::steady_clock::now();
      result = client->SetTitle("Song", -1);
      took = std::chrono::steady_clock::now() - start;
      SetThreadAbortFd(-1);
    });
    std::this_thread::sleep_for(300ms);
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(abort.Get(), &one, sizeof one);
    sender.join();
    EXPECT_EQ(result, BASS_ERROR_HANDLE);
    EXPECT_LT(took, 800ms);
  }
  EXPECT_EQ(hanging.TitleConnections(), 1);
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(audio_stop.Get(), &one, sizeof one);
  audio.join();
}

class Icecast2Test : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()) << server_.Error(); }
  IcecastServer server_;
};

TEST_F(Icecast2Test, SourceLoginTitlesAndStatistics) {
  const std::string base = Loopback(server_.Port());
  int error = 0;
  EXPECT_FALSE(ConnectCast(Params(base + "/live", "wrong"), -1, error));
  EXPECT_EQ(error, BASS_ERROR_CAST_DENIED);

  CastParams params = Params(base + "/live", IcecastServer::kSourcePassword);
  params.name = "Radio Z\xc3\xbcrich\r\nice-public: 1";
  auto client = ConnectCast(params, -1, error);
  ASSERT_TRUE(client) << error << server_.ErrorLog();
  ASSERT_EQ(client->SendStream(std::string(4096, '\0'), -1, {}), IoResult::Ok);
  // The mount is taken: a second source is refused, not as a password error.
  EXPECT_FALSE(ConnectCast(Params(base + "/live", IcecastServer::kSourcePassword), -1, error));
  EXPECT_EQ(error, BASS_ERROR_FILEOPEN);

  // Sent as UTF-8 with its charset: the server keeps the letters (an MP3
  // mount stores them as Latin-1, shown as character references).
  EXPECT_EQ(client->SetTitle("Caf\xc3\xa9 \xc3\x9c", -1), 0);
  std::string stats;
  ASSERT_EQ(client->GetStats(1, stats, -1), 0);
  EXPECT_NE(stats.find("istener"), std::string::npos) << stats;
  // The server's statistics catch up asynchronously.
  std::string body;
  for (int i = 0; i < 50 && body.find("<title>") == std::string::npos; ++i) {  // NOLINT
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(client->SendStream(std::string(4096, '\0'), -1, {}), IoResult::Ok);
    ASSERT_EQ(server_.AdminGet("/admin/stats", body), 200);
  }
  EXPECT_NE(body.find("<title>Caf&#xE9; &#xDC;</title>"), std::string::npos) << body << server_.ErrorLog();
  // An MP3 mount reads station texts as Latin-1: the UTF-8 name arrives intact.
  EXPECT_NE(body.find("<server_name>Radio Z&#xFC;richice-public: 1</server_name>"), std::string::npos) << body;
}

TEST_F(Icecast2Test, ShoutcastV1ThroughTheCompatiblePort) {
  const std::string base = Loopback(server_.Port());
  int error = 0;
  EXPECT_FALSE(ConnectCast(Params(base, "wrong"), -1, error));
  EXPECT_EQ(error, BASS_ERROR_CAST_DENIED);
  auto client = ConnectCast(Params(base, IcecastServer::kSourcePassword), -1, error);
  ASSERT_TRUE(client) << error << server_.ErrorLog();
  ASSERT_EQ(client->SendStream(std::string(4096, '\0'), -1, {}), IoResult::Ok);
  std::string body;
  for (int i = 0; i < 50 && body.find(IcecastServer::kShoutcastMount) == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    server_.AdminGet("/admin/stats", body);
  }
  EXPECT_NE(body.find(std::string("mount=\"") + IcecastServer::kShoutcastMount + "\""), std::string::npos) << body;
  EXPECT_NE(body.find("<genre>Jazz</genre>"), std::string::npos) << body;
  EXPECT_EQ(client->SetTitle("Song One", -1), 0);
  for (int i = 0; i < 50 && body.find("<title>Song One</title>") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(client->SendStream(std::string(4096, '\0'), -1, {}), IoResult::Ok);
    server_.AdminGet("/admin/stats", body);
  }
  EXPECT_NE(body.find("<title>Song One</title>"), std::string::npos) << body;
}

}  // namespace
}  // namespace platform::audio::cast
