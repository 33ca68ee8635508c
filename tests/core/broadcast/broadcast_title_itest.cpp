// The title updater against real peers: the Shoutcast v1 and v2 test peers,
// Debian's icecast2 with its status page and real listeners, the built-in
// server with raw ICY listeners, and peers that accept and never answer. The
// titles are handed out the way the report window does it: every 2 s each
// output's NewTitle is set under the output lock, then SetBroadcastTitle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "core/broadcast/broadcast_title.h"
#include "platform/image/bitmap.h"
#include "platform/os/text_codec.h"
#include "tests/core/broadcast/broadcast_test_support.h"
#include "tests/support/icecast_server.h"
#include "tests/support/icy_listener.h"
#include "tests/support/shoutcast1_peer.h"
#include "tests/support/shoutcast2_peer.h"
#include "tests/support/tcp_stub.h"

namespace brenvoy::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// "Café € ü" as the program holds it, and in the ANSI code page.
const std::string kAccents = "Caf\xc3\xa9 \xe2\x82\xac \xc3\xbc";
const std::string kAccentsAnsi = "Caf\xe9 \x80 \xfc";

constexpr std::uint16_t kXmlMetadata = 0x3902;

// The text of an XML page with its character references resolved to UTF-8.
std::string ResolveXmlReferences(const std::string& xml) {
  std::string out;
  for (std::size_t i = 0; i < xml.size(); ++i) {
    const auto end = xml.find(';', i);
    if (xml.compare(i, 2, "&#") == 0 && end != std::string::npos) {
      const bool hex = xml[i + 2] == 'x' || xml[i + 2] == 'X';
      const std::size_t digits = i + (hex ? 3 : 2);
      platform::os::AppendUtf8(out, static_cast<char32_t>(std::stoul(xml.substr(digits, end - digits), nullptr,
                                                                      hex ? 16 : 10)));
      i = end;
    } else {
      out += xml[i];
    }
  }
  return out;
}

// The mount's title on icecast2's status page, "" when it has none yet.
std::string StatusTitle(const IcecastServer& server, const std::string& mount) {
  std::string body;
  if (server.AdminGet("/admin/stats", body) != 200) return {};
  const auto source = body.find("<source mount=\"" + mount + "\">");
  if (source == std::string::npos) return {};
  const auto end = body.find("</source>", source);
  const auto open = body.find("<title>", source);
  if (open == std::string::npos || open > end) return {};
  const auto close = body.find("</title>", open);
  return ResolveXmlReferences(body.substr(open + 7, close - open - 7));
}

// Decodes MP3 bytes and measures the tone in them.
bool DecodeMp3(const std::string& mp3, ToneStats& stats) {
  const auto file = MakeTempDir("mp3") / "listener.mp3";
  std::ofstream(file, std::ios::binary) << mp3;
  const std::string pcm =
      RunAndCapture({"ffmpeg", "-v", "error", "-f", "mp3", "-i", file.string(), "-ac", "2", "-f", "f32le", "-"});
  std::vector<float> samples(pcm.size() / sizeof(float));
  std::memcpy(samples.data(), pcm.data(), samples.size() * sizeof(float));
  if (samples.size() < 44100 * 2) return false;
  // The first moments may hold the encoder's start.
  samples.erase(samples.begin(), samples.begin() + 44100 / 4 * 2);
  stats = AnalyseTone(samples, 2, 0, 44100);
  return true;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string Fixture(const std::string& name) {
  return ReadFile(std::filesystem::path(BRENVOY_FIXTURES_DIR) / "images" / name);
}

// Left half red, right half blue, as PNG data.
std::string HalvesPng(int width, int height) {
  platform::image::Bitmap bitmap(width, height, 0xFF0000FF);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width / 2; ++x) bitmap.At(x, y) = 0xFFFF0000;
  }
  const auto png = platform::image::EncodePng(bitmap);
  return png ? std::string(reinterpret_cast<const char*>(png->data()), png->size()) : std::string();
}

std::string PaddedTo(std::string picture, std::size_t size) {
  picture.resize(size, '\0');
  return picture;
}

class TitleUpdaterTest : public EngineTest {
 protected:
  void SetUp() override {
    titleModule_ = std::make_unique<TBroadcastTitleModule>();
    EngineTest::SetUp();
  }
  // The program's module order: the output engine ends before the updater.
  void TearDown() override {
    module_.reset();
    titleModule_.reset();
    EngineTest::TearDown();
  }

  // The report window's title distribution.
  void DistributeTitle(const std::string& title) {
    {
      TOutputsLockGuard lock;
      auto& outputs = settings_->BOutputs();
      for (std::size_t i = 0; i < outputs.Count(); ++i) outputs.Items(i).NewTitle = title;
    }
    SetBroadcastTitle(title);
  }
  // Distributes the title now and every 2 s while the main thread runs, until
  // `done` or the time-out.
  bool DistributeUntil(const std::string& title, const std::function<bool()>& done,
                       std::chrono::milliseconds timeout) {
    auto next = Clock::now();
    return PumpUntil(
        [&] {
          if (Clock::now() >= next) {
            DistributeTitle(title);
            next += 2s;
          }
          return done();
        },
        timeout);
  }
  void DistributeFor(const std::string& title, std::chrono::milliseconds time) {
    DistributeUntil(title, [] { return false; }, time);
  }

  std::string LastCastTitle(const TBroadcastOutput& output) {
    TOutputsLockGuard lock;
    return output.LastCastTitle;
  }
  TBroadcastOutput& AddShoutcast1Output(const Shoutcast1Peer& peer, std::int32_t encoding = meAuto) {
    TBroadcastOutput& output = AddOutput("127.0.0.1:" + std::to_string(peer.Port()));
    TOutputsLockGuard lock;
    output.sPassword("peerpass");
    output.iEncoding(encoding);
    return output;
  }
  TBroadcastOutput& AddShoutcast2Output(const Shoutcast2Peer& peer) {
    TBroadcastOutput& output = AddOutput("127.0.0.1:" + std::to_string(peer.Port()) + ",1");
    TOutputsLockGuard lock;
    output.sPassword("peerpass");
    output.ReconnectMS(500);
    return output;
  }
  void SetStationLogo(const std::string& path) {
    TOutputsLockGuard lock;
    settings_->StationLogo(path);
  }

  std::unique_ptr<TBroadcastTitleModule> titleModule_;
};

// ---------------------------------------------------------------------------
// Encodings at real servers

// Shoutcast v1 servers get the ANSI code page unless the output says UTF-8;
// an output that sends no metadata, and one that is not enabled, get nothing.
TEST_F(TitleUpdaterTest, Shoutcast1GetsTheCodePageUnlessSetToUtf8) {
  Shoutcast1Peer automatic({}), utf8({}), quiet({}), disabled({});
  const std::string title = kAccents + " \xe6\x9d\xb1";  // and a character the code page lacks
  TBroadcastOutput& a = AddShoutcast1Output(automatic);
  TBroadcastOutput& u = AddShoutcast1Output(utf8, meUTF8);
  TBroadcastOutput& q = AddShoutcast1Output(quiet);
  q.bDoNotSendMetadata(true);
  AddShoutcast1Output(disabled).bEnabled(false);
  for (std::int32_t i = 0; i < 4; ++i) StartOutput(i);
  ASSERT_TRUE(WaitRunning(a) && WaitRunning(u) && WaitRunning(q)) << log_.All();
  ASSERT_TRUE(DistributeUntil(title, [&] { return automatic.TitleRequests().size() == 1 && utf8.TitleRequests().size() == 1; },
                              10s));
  DistributeFor(title, 4s);  // two more rounds
  EXPECT_EQ(automatic.TitleRequests().at(0).query.at("song"), kAccentsAnsi + " ?");
  EXPECT_EQ(utf8.TitleRequests().at(0).query.at("song"), title);
  EXPECT_EQ(automatic.TitleRequests().size(), 1u);
  EXPECT_EQ(quiet.TitleConnections(), 0);
  EXPECT_EQ(disabled.TitleConnections(), 0);
  EXPECT_EQ(quiet.SourceConnections(), 1);
  EXPECT_EQ(LastCastTitle(a), title);
  EXPECT_EQ(LastCastTitle(q), "");
  EXPECT_EQ(log_.Count("Title update failed"), 0) << log_.All();
}

class TitleIcecastTest : public TitleUpdaterTest {
 protected:
  void SetUp() override {
    TitleUpdaterTest::SetUp();
    // The MP3 mount keeps its titles in the code page its listeners read;
    // the Ogg mount carries them in the stream as UTF-8.
    server_.SetMountCharset("/live.mp3", "WINDOWS-1252");
    ASSERT_TRUE(server_.Start()) << server_.Error();
  }
  TBroadcastOutput& AddIcecastOutput(std::int32_t format, const std::string& mount) {
    TBroadcastOutput& output = AddOutput("127.0.0.1:" + std::to_string(server_.Port()) + mount, format);
    TOutputsLockGuard lock;
    output.sPassword(IcecastServer::kSourcePassword);
    return output;
  }
  IcecastServer server_;
};

// é, € and ü reach icecast2 intact on an MP3 mount (sent in the code page,
// handed over as UTF-8 with its charset) and on an Ogg Vorbis mount (UTF-8):
// the status page shows them, an ICY listener of the MP3 mount reads them in
// the mount's code page, and a listener of the Ogg mount finds them in the
// stream's comments.
TEST_F(TitleIcecastTest, AccentsAndEuroReachMp3AndVorbisMounts) {
  TBroadcastOutput& mp3 = AddIcecastOutput(ofMP3, "/live.mp3");
  TBroadcastOutput& ogg = AddIcecastOutput(ofOGG, "/live.ogg");
  StartOutput(0);
  StartOutput(1);
  ASSERT_TRUE(WaitRunning(mp3) && WaitRunning(ogg)) << log_.All();
  ASSERT_TRUE(DistributeUntil(kAccents, [&] {
    return StatusTitle(server_, "/live.mp3") == kAccents && StatusTitle(server_, "/live.ogg") == kAccents;
  }, 15s)) << StatusTitle(server_, "/live.mp3") << " | " << StatusTitle(server_, "/live.ogg") << "\n" << log_.All();
  EXPECT_EQ(LastCastTitle(mp3), kAccents);
  EXPECT_EQ(LastCastTitle(ogg), kAccents);

  IcyListener icy(server_.Port(), "/live.mp3", true);
  EXPECT_TRUE(icy.ReadUntilTitle(kAccentsAnsi, 10s)) << icy.Error() << " titles: " << icy.Titles().size();
  EXPECT_TRUE(icy.Error().empty()) << icy.Error();

  IcyListener vorbis(server_.Port(), "/live.ogg", false);
  ASSERT_TRUE(PumpUntil([&] {
    vorbis.ReadFor(50ms);
    return vorbis.Audio().find("title=" + kAccents) != std::string::npos;
  }, 10s));
  EXPECT_EQ(log_.Count("Title update failed"), 0) << log_.All();
}

// icecast2 takes no title for an Opus mount and says so under a 200 answer:
// that is a failure, retried, and named in the log once per connection.
TEST_F(TitleIcecastTest, MountThatDeclinesTitlesIsAFailureLoggedOncePerConnection) {
  TBroadcastOutput& opus = AddIcecastOutput(ofOPUS, "/live.opus");
  StartOutput(0);
  ASSERT_TRUE(WaitRunning(opus)) << log_.All();
  const std::string warning = "[W37] Warning! Title update failed (Output 1)";
  ASSERT_TRUE(DistributeUntil("Song", [&] { return log_.Count(warning) == 1; }, 10s)) << log_.All();
  DistributeFor("Song", 5s);
  EXPECT_EQ(log_.Count(warning), 1) << log_.All();
  EXPECT_EQ(LastCastTitle(opus), "");
  // A new connection may be named once again.
  StopOutput(0);
  StartOutput(0);
  ASSERT_TRUE(WaitRunning(opus)) << log_.All();
  ASSERT_TRUE(DistributeUntil("Song", [&] { return log_.Count(warning) == 2; }, 10s)) << log_.All();
  DistributeFor("Song", 4s);
  EXPECT_EQ(log_.Count(warning), 2) << log_.All();
}

// ---------------------------------------------------------------------------
// Repeats and reconnects

// A title distributed again and again goes out once per connection; after a
// reconnect it goes out again, and each time within 3 s of the connection.
TEST_F(TitleUpdaterTest, SameTitleOncePerConnectionWithinThreeSeconds) {
  Shoutcast1Peer peer({});
  TBroadcastOutput& output = AddShoutcast1Output(peer);
  StartOutput(0);
  ASSERT_TRUE(DistributeUntil("Song A", [&] { return peer.TitleRequests().size() == 1; }, 10s)) << log_.All();
  DistributeFor("Song A", 6s);
  ASSERT_EQ(peer.TitleRequests().size(), 1u);

  peer.DropSource();
  ASSERT_TRUE(DistributeUntil("Song A", [&] { return peer.TitleRequests().size() == 2; }, 15s)) << log_.All();
  DistributeFor("Song A", 5s);
  const auto requests = peer.TitleRequests();
  const auto sources = peer.SourceTimes();
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_EQ(sources.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(requests[i].source_connection, static_cast<int>(i) + 1);
    EXPECT_EQ(requests[i].query.at("song"), "Song A");
    EXPECT_LT(requests[i].received - sources[i], 3s) << "connection " << i + 1;
  }
  EXPECT_EQ(LastCastTitle(output), "Song A");
}

// What a pass learnt goes back to the output it was learnt from, found by
// its ID: another output put in front of it meanwhile gets nothing, and the
// output itself is not sent the same title again.
TEST_F(TitleUpdaterTest, ResultsFollowTheOutputByItsId) {
  Shoutcast1Peer::Options slow;
  slow.title_delay = 1500ms;
  Shoutcast1Peer peer(slow);
  TBroadcastOutput& output = AddShoutcast1Output(peer);
  StartOutput(0);
  ASSERT_TRUE(WaitRunning(output)) << log_.All();
  DistributeTitle("Song B");
  ASSERT_TRUE(PumpUntil([&] { return peer.TitleConnections() == 1; }, 5s));
  TBroadcastOutput* inFront = nullptr;
  {
    TOutputsLockGuard lock;
    inFront = &settings_->BOutputs().Add();
    settings_->BOutputs().Move(1, 0);
    inFront->sServer("127.0.0.1:1");
  }
  ASSERT_TRUE(PumpUntil([&] { return LastCastTitle(output) == "Song B"; }, 5s)) << log_.All();
  EXPECT_EQ(LastCastTitle(*inFront), "");
  DistributeFor("Song B", 5s);
  EXPECT_EQ(peer.TitleConnections(), 1);
}

// ---------------------------------------------------------------------------
// The built-in server

// A listener that asks for metadata parses every block and reads each new
// title; one that does not gets clean audio. Both decode to the tone.
TEST_F(TitleUpdaterTest, BuiltInServerTitlesOnlyForListenersThatAsk) {
  const std::uint16_t port = FreeTcpPort();
  TBroadcastOutput& output = AddOutput("[IA]:" + std::to_string(port));
  StartOutput(0);
  ASSERT_TRUE(WaitRunning(output)) << log_.All();
  IcyListener asking(port, "/", true);
  IcyListener plain(port, "/", false);
  ASSERT_TRUE(DistributeUntil("First Song", [&] {
    asking.ReadFor(20ms);
    plain.ReadFor(20ms);
    return std::find(asking.Titles().begin(), asking.Titles().end(), "First Song") != asking.Titles().end();
  }, 15s)) << asking.Error();
  ASSERT_TRUE(DistributeUntil(kAccents, [&] {
    asking.ReadFor(20ms);
    plain.ReadFor(20ms);
    return std::find(asking.Titles().begin(), asking.Titles().end(), kAccentsAnsi) != asking.Titles().end();
  }, 15s)) << asking.Error();
  // Keep both reading for a while: every block must parse.
  PumpUntil([&] {
    asking.ReadFor(20ms);
    plain.ReadFor(20ms);
    return asking.Audio().size() > 150000 && plain.Audio().size() > 150000;
  }, 15s);
  EXPECT_TRUE(asking.Error().empty()) << asking.Error();
  EXPECT_GT(asking.Blocks(), 8);
  EXPECT_THAT(asking.Head(), HasSubstr("icy-metaint:"));
  EXPECT_THAT(plain.Head(), Not(HasSubstr("icy-metaint")));
  EXPECT_EQ(plain.Audio().find("StreamTitle"), std::string::npos);
  EXPECT_EQ(asking.Audio().find("StreamTitle"), std::string::npos);
  for (const IcyListener* listener : {&asking, &plain}) {
    ToneStats tone;
    ASSERT_TRUE(DecodeMp3(listener->Audio(), tone));
    EXPECT_NEAR(tone.frequency, ToneSource::kFrequency, 3.0);
    EXPECT_LT(tone.longest_silence, 44100u / 20);
  }
}

// ---------------------------------------------------------------------------
// Shoutcast v2 pictures

// The station logo goes once per connection, the track artwork once in all,
// both with the first title; later titles send no picture.
TEST_F(TitleUpdaterTest, Shoutcast2LogoOncePerConnectionArtworkOnce) {
  Shoutcast2Peer peer({});
  const auto logo = MakeTempDir("logo") / "logo.gif";
  std::ofstream(logo, std::ios::binary) << Fixture("halves.gif");
  SetStationLogo(logo.string());
  TBroadcastOutput& output = AddShoutcast2Output(peer);
  DistributeTitle("Song 1");  // starts the updater; the output is not connected yet
  const std::string artwork = Fixture("halves.jpg");
  SetTitleArtwork(std::as_bytes(std::span(artwork)));
  StartOutput(0);
  ASSERT_TRUE(DistributeUntil("Song 1", [&] { return peer.Items(0x4000, 0x40FF).size() == 1; }, 10s)) << log_.All();
  for (const char* title : {"Song 2", "Song 3"}) {
    ASSERT_TRUE(DistributeUntil(title, [&] { return LastCastTitle(output) == title; }, 10s));
  }
  peer.DropSource();
  ASSERT_TRUE(DistributeUntil("Song 3", [&] { return peer.Items(0x4000, 0x40FF).size() == 2; }, 15s)) << log_.All();
  DistributeFor("Song 4", 4s);
  EXPECT_EQ(peer.Malformed(), "");

  const auto logos = peer.Items(0x4000, 0x40FF);
  ASSERT_EQ(logos.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(logos[i].type, 0x4003);
    EXPECT_EQ(logos[i].data, Fixture("halves.gif"));
    EXPECT_EQ(logos[i].connection, i + 1);
  }
  const auto artworks = peer.Items(0x4100, 0x41FF);
  ASSERT_EQ(artworks.size(), 1u);
  EXPECT_EQ(artworks[0].type, 0x4100);
  EXPECT_EQ(artworks[0].data, artwork);
  EXPECT_EQ(artworks[0].connection, 1);

  std::vector<std::string> titles;
  for (const auto& item : peer.Items(kXmlMetadata, kXmlMetadata)) {
    std::smatch tit2;
    ASSERT_TRUE(std::regex_search(item.data, tit2, std::regex("<TIT2>([^<]*)</TIT2>"))) << item.data;
    titles.push_back(tit2[1]);
  }
  EXPECT_THAT(titles, ::testing::ElementsAre("Song 1", "Song 2", "Song 3", "Song 3", "Song 4"));
}

// The picture-size table through a real connection: a new connection for
// each logo file, the item reassembled from its pieces at the peer.
TEST_F(TitleUpdaterTest, Shoutcast2PictureSizeTable) {
  Shoutcast2Peer peer({});
  const auto folder = MakeTempDir("logos");
  const std::string wide = HalvesPng(800, 400);
  struct Case {
    const char* name;
    std::string file;
    int type;
    enum { Unchanged, Resized, Empty } data;
  };
  const Case cases[] = {
      {"just below", PaddedTo(Fixture("halves.gif"), kCastImageResizeFrom - 1), 0x4003, Case::Unchanged},
      {"at the limit", PaddedTo(wide, kCastImageResizeFrom), 0x4001, Case::Resized},
      {"above", PaddedTo(Fixture("halves.jpg"), 700000), 0x4001, Case::Resized},
      {"above 12 MiB", PaddedTo(wide, kCastImageDropFrom + 1000), 0x4001, Case::Empty},
  };
  TBroadcastOutput& output = AddShoutcast2Output(peer);
  int connection = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = folder / (std::string(c.name) + ".img");
    std::ofstream(path, std::ios::binary) << c.file;
    SetStationLogo(path.string());
    StopOutput(0);
    StartOutput(0);
    ++connection;
    ASSERT_TRUE(PumpUntil([&] { return peer.Connections() == connection && Running(output); }, 10s)) << log_.All();
    ASSERT_TRUE(DistributeUntil(c.name, [&] {
      const auto items = peer.Items(0x4000, 0x40FF);
      return !items.empty() && items.back().connection == connection;
    }, 15s)) << log_.All();
    const auto item = peer.Items(0x4000, 0x40FF).back();
    EXPECT_EQ(item.type, c.type);
    switch (c.data) {
      case Case::Unchanged: EXPECT_EQ(item.data, c.file); break;
      case Case::Empty: EXPECT_TRUE(item.data.empty()); break;
      case Case::Resized: {
        ASSERT_GE(item.data.size(), 26u);
        EXPECT_EQ(item.data.substr(0, 8), "\x89PNG\r\n\x1a\n");
        const auto word = [&](std::size_t at) {
          std::uint32_t v = 0;
          for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(item.data[at + i]);
          return v;
        };
        EXPECT_EQ(word(16), 400u);                                   // width
        EXPECT_EQ(word(20), 400u);                                   // height
        EXPECT_EQ(static_cast<unsigned char>(item.data[24]), 8);     // bits per channel
        EXPECT_EQ(static_cast<unsigned char>(item.data[25]), 2);     // RGB without alpha
        const auto picture = platform::image::Decode(std::as_bytes(std::span(item.data)));
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->Width(), 400);
        EXPECT_EQ(picture->Height(), 400);
        EXPECT_EQ(platform::image::RgbOf(picture->At(200, 20)), 0u);  // black above the wide picture
        EXPECT_GT((picture->At(20, 200) >> 16) & 0xFF, 200u);        // red on the left
        break;
      }
    }
  }
  EXPECT_EQ(peer.Malformed(), "");
}

// ---------------------------------------------------------------------------
// Hostile titles

// Titles come from outside. Whatever they hold, the Shoutcast v1 server gets
// one song parameter, the built-in server's listeners keep parsing, the
// Shoutcast v2 server gets well-formed XML, and nothing crashes.
TEST_F(TitleUpdaterTest, HostileTitlesBreakNothing) {
  Shoutcast1Peer v1({});
  Shoutcast2Peer v2({});
  const std::uint16_t port = FreeTcpPort();
  std::vector<TBroadcastOutput*> outputs = {&AddShoutcast1Output(v1, meUTF8), &AddOutput("[IA]:" + std::to_string(port)),
                                            &AddShoutcast2Output(v2)};
  outputs[1]->iEncoding(meUTF8);
  for (std::int32_t i = 0; i < 3; ++i) StartOutput(i);
  for (const TBroadcastOutput* output : outputs) ASSERT_TRUE(WaitRunning(*output)) << log_.All();
  const std::string longTitle = [] {
    std::string t;
    for (int i = 0; i < 32768; ++i) t += "\xc3\xa9";
    return t;
  }();
  struct Case {
    const char* name;
    std::string title;
    std::string sent;  // what the Shoutcast v1 server and the listener get
    std::string xml;   // the TIT2 text at the Shoutcast v2 server
  };
  const Case cases[] = {
      {"quotes", "A'; StreamUrl='http://evil/';", "A'; StreamUrl='http://evil/';",
       "A&apos;; StreamUrl=&apos;http://evil/&apos;;"},
      {"line breaks", "Line\r\nX-Injected: 1\r\n", "Line  X-Injected: 1  ", "Line  X-Injected: 1  "},
      {"parameters", "&pass=evil&song=x;", "&pass=evil&song=x;", "&amp;pass=evil&amp;song=x;"},
      {"64 KB", longTitle, longTitle.substr(0, 1024), longTitle.substr(0, 1024)},
      {"invalid UTF-8", "\xff\xfe bad \xc3", "\xff\xfe bad \xc3", "\xc3\xbf\xc3\xbe bad \xc3\x83"},
      {"NUL", std::string("before\0after", 12), "before", "before"},
  };
  IcyListener listener(port, "/", true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t v1Before = v1.TitleRequests().size();
    const std::size_t v2Before = v2.Items(kXmlMetadata, kXmlMetadata).size();
    ASSERT_TRUE(DistributeUntil(c.title, [&] {
      listener.ReadFor(20ms);
      return v1.TitleRequests().size() > v1Before && v2.Items(kXmlMetadata, kXmlMetadata).size() > v2Before;
    }, 15s)) << log_.All();
    const auto request = v1.TitleRequests().back();
    EXPECT_EQ(request.keys, (std::vector<std::string>{"mode", "pass", "song"}));
    EXPECT_EQ(request.query.at("pass"), "peerpass");
    EXPECT_EQ(request.query.at("song"), c.sent);
    const std::string xml = v2.Items(kXmlMetadata, kXmlMetadata).back().data;
    EXPECT_EQ(xml, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><metadata><TIT2>" + c.xml + "</TIT2></metadata>");
    EXPECT_TRUE(platform::os::IsValidUtf8(xml));
    // The listener reads the title up to where a quote and a semicolon would end it.
    const std::string expected = c.sent.substr(0, c.sent.find("';"));
    EXPECT_TRUE(PumpUntil([&] {
      listener.ReadFor(20ms);
      for (const auto& t : listener.Titles()) {
        if (t.rfind(expected, 0) == 0 && t.size() <= 1024) return true;
      }
      return false;
    }, 10s)) << listener.Error();
    EXPECT_TRUE(listener.Error().empty()) << listener.Error();
  }
  EXPECT_EQ(v2.Malformed(), "");
  EXPECT_EQ(v1.SourceConnections(), 1);
  EXPECT_EQ(v2.Connections(), 1);
}

// Station texts come from the user or a relayed stream: quotes, line breaks,
// 64 KB, broken UTF-8 or a NUL in them leave every header line of a
// Shoutcast v1 source a line of its own, under 4096 bytes, and every station
// message of a Shoutcast v2 source a single line.
TEST_F(TitleUpdaterTest, HostileStationTextsStayInTheirLines) {
  Shoutcast1Peer v1({});
  Shoutcast2Peer v2({});
  std::string euros;
  for (int i = 0; i < 21846; ++i) euros += "\xe2\x82\xac";  // 64 KB of "€": the code page's 0x80
  for (TBroadcastOutput* output : {&AddShoutcast1Output(v1), &AddShoutcast2Output(v2)}) {
    TOutputsLockGuard lock;
    output->OverrideInfo(true);
    output->sStreamTitle(euros);
    output->sStreamGenre("Rock';\r\nicy-pub:1\r\n\r\nX-Injected: 1");
    output->sStreamUrl(std::string("http://a/\xff\xfe\0x", 13));
    output->sBroadcastIRC("#chan;'\n\nicy-br:1");
  }
  StartOutput(0);
  StartOutput(1);
  ASSERT_TRUE(WaitRunning(settings_->BOutputs().Items(0)) && WaitRunning(settings_->BOutputs().Items(1))) << log_.All();
  const std::string head = v1.SourceHeaders();
  ASSERT_GE(head.size(), 4u);
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
  std::vector<std::string> keys;
  std::size_t pos = 0;
  for (std::size_t end; (end = head.find("\r\n", pos)) != std::string::npos && end > pos; pos = end + 2) {
    const std::string line = head.substr(pos, end - pos);
    EXPECT_LT(line.size(), 4096u);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    keys.push_back(line.substr(0, line.find(':')));
  }
  EXPECT_EQ(pos, head.size() - 2);  // the block ends at its own empty line
  EXPECT_THAT(keys, ::testing::ElementsAre("icy-name", "icy-genre", "icy-url", "icy-pub", "icy-br", "content-type",
                                           "icy-icq", "icy-aim", "icy-irc"));
  EXPECT_THAT(head, HasSubstr("icy-name:" + std::string(1024, '\x80') + "\r\n"));
  EXPECT_THAT(head, HasSubstr("icy-genre:Rock';icy-pub:1X-Injected: 1\r\n"));
  EXPECT_THAT(head, HasSubstr("icy-url:http://a/??\r\n"));  // broken UTF-8 has no code page letters; a NUL ends it
  EXPECT_THAT(head, HasSubstr("icy-pub:0\r\n"));
  for (const std::uint16_t type : {0x1100, 0x1101, 0x1102}) {
    const std::string text = v2.Last(type);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << type;
    EXPECT_LE(text.size(), 1024u) << type;
  }
  EXPECT_EQ(v2.Last(0x1100), euros.substr(0, 1023));
}

// ---------------------------------------------------------------------------
// Stopping

// A server that accepts and never answers holds a title request; stopping
// the updater cuts it short within the stop's bound of about a second, and
// the thread has ended by then.
TEST_F(TitleUpdaterTest, StopReturnsWithinItsBoundWhileAServerHangs) {
  Shoutcast1Peer::Options silent;
  silent.hang_titles = true;
  Shoutcast1Peer hangingV1(silent);
  std::atomic<int> icecastTitleRequests{0};
  TcpStub hangingIcecast([&](StubConnection& c) {
    if (!c.ReadUntil("\r\n\r\n", 5s)) return;
    if (c.Received().rfind("GET /admin/metadata", 0) == 0) ++icecastTitleRequests;
    if (c.Received().rfind("PUT ", 0) == 0) c.Send("HTTP/1.0 200 OK\r\n\r\n");
    c.Idle();  // takes the stream; a title request gets no answer at all
  });
  Shoutcast2Peer stallingV2({});
  AddShoutcast1Output(hangingV1);
  AddOutput("127.0.0.1:" + std::to_string(hangingIcecast.Port()) + "/live").sPassword("pw");
  TBroadcastOutput& v2 = AddShoutcast2Output(stallingV2);
  struct Case {
    const char* name;
    std::int32_t index;
    std::function<bool()> hanging;  // the request reached the server
  };
  const Case cases[] = {
      {"Shoutcast v1", 0, [&] { return hangingV1.TitleConnections() > 0; }},
      {"Icecast", 1, [&] { return icecastTitleRequests > 0; }},
      // A server that stopped reading once the stream flowed: the title
      // fits into what the connection holds, the logo after it does not.
      {"Shoutcast v2", 2, [] { return true; }},
  };
  const auto logo = MakeTempDir("logo") / "logo.gif";
  std::ofstream(logo, std::ios::binary) << PaddedTo(Fixture("halves.gif"), kCastImageResizeFrom - 1);
  SetStationLogo(logo.string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::int32_t i = 0; i < 3; ++i) StopOutput(i);
    StartOutput(c.index);
    const TBroadcastOutput& output = settings_->BOutputs().Items(static_cast<std::size_t>(c.index));
    ASSERT_TRUE(WaitRunning(output)) << log_.All();
    if (c.index == 2) {
      ASSERT_TRUE(stallingV2.WaitForDataBytes(1, 5s));
      stallingV2.Stall(true);
    }
    ASSERT_TRUE(DistributeUntil(c.name, c.hanging, 10s));
    PumpFor(700ms);
    // Still inside the request: nothing was taken yet.
    ASSERT_EQ(LastCastTitle(output), "");
    ASSERT_TRUE(TitleUpdaterRunning());
    const auto start = Clock::now();
    StopTitleUpdater();
    const auto took = Clock::now() - start;
    EXPECT_LT(took, 1200ms);
    EXPECT_FALSE(TitleUpdaterRunning());
    stallingV2.Stall(false);
  }
  // A stopped updater starts again with the next title.
  StopOutput(2);
  StartOutput(2);
  ASSERT_TRUE(DistributeUntil("again", [&] { return LastCastTitle(v2) == "again"; }, 10s)) << log_.All();
  // Module end, with a request hanging: bounded too, and the thread is gone.
  StartOutput(0);
  const int before = hangingV1.TitleConnections();
  ASSERT_TRUE(DistributeUntil("last", [&] { return hangingV1.TitleConnections() > before; }, 10s));
  const auto start = Clock::now();
  titleModule_.reset();
  EXPECT_LT(Clock::now() - start, 1500ms);
  EXPECT_FALSE(TitleUpdaterRunning());
}

}  // namespace
}  // namespace brenvoy::test
