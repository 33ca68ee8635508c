// Pure parts of the cast clients: the login cipher, address forms, header
// hygiene and the Ultravox framing.
#include <gtest/gtest.h>

#include "platform/audio/cast/address.h"
#include "platform/audio/cast/cast_client.h"
#include "platform/audio/cast/text.h"
#include "platform/audio/cast/ultravox.h"
#include "platform/audio/cast/xtea.h"
#include "tests/support/shoutcast2_peer.h"

namespace platform::audio::cast {
namespace {

TEST(XteaTest, PublishedKnownAnswers) {
  // The check value Shoutcast v2 servers are documented with.
  EXPECT_EQ(XteaEncipherHex("test", "foobar"), "0797c1d44e31a1f3");
  // The widely published XTEA vector: key 00 01 .. 0f, text "ABCDEFGH".
  std::uint32_t v0 = 0x41424344, v1 = 0x45464748;
  XteaEncipherBlock(v0, v1, {0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f});
  EXPECT_EQ(v0, 0x497df3d0u);
  EXPECT_EQ(v1, 0x72612cb5u);
}

TEST(XteaTest, IndependentDecipherRecoversEveryText) {
  // The test peer deciphers with code of its own; a mistake in padding, word
  // order, key length or block chaining shows up as a different text.
  struct Case {
    std::string text, key;
  };
  const Case cases[] = {
      {"secret", "foobar"},
      {"exactly8", "k"},
      {"a much longer password of several blocks", "0123456789abcdefEXTRA"},
      {"user:with:colons", "\x01\x02\xff"},
  };
  for (const auto& c : cases) {
    const std::string hex = XteaEncipherHex(c.text, c.key);
    EXPECT_EQ(hex.size(), (c.text.size() + 7) / 8 * 16) << c.text;
    EXPECT_EQ(brenvoy::test::Shoutcast2Peer::Decipher(hex, c.key), c.text) << c.text;
  }
  // Only the first 16 key bytes count.
  EXPECT_EQ(XteaEncipherHex("pw", "0123456789abcdefEXTRA"), XteaEncipherHex("pw", "0123456789abcdef"));
  EXPECT_EQ(XteaEncipherHex("", "foobar"), "");
}

TEST(CastAddressTest, KindsAndParts) {
  struct Case {
    const char* text;
    bool ok;
    ServerKind kind;
    const char* host;
    int port;
    const char* mount_or_sid;
  };
  const Case cases[] = {
      {"radio.example:8000", true, ServerKind::Shoutcast1, "radio.example", 8000, ""},
      {"radio.example:8000,3", true, ServerKind::Shoutcast2, "radio.example", 8000, "3"},
      {"radio.example:8000/live", true, ServerKind::Icecast, "radio.example", 8000, "/live"},
      {"http://radio.example:8010/a/b", true, ServerKind::Icecast, "radio.example", 8010, "/a/b"},
      {"radio.example", true, ServerKind::Icecast, "radio.example", 8000, "/"},
      {"radio.example/live", true, ServerKind::Icecast, "radio.example", 8000, "/live"},
      {"[::1]:9000/live", true, ServerKind::Icecast, "::1", 9000, "/live"},
      {" 127.0.0.1 : 8000 ", true, ServerKind::Shoutcast1, "127.0.0.1", 8000, ""},
      {"host:notaport", false, ServerKind::Shoutcast1, "", 0, ""},
      {"host:70000", false, ServerKind::Shoutcast1, "", 0, ""},
      {":8000", false, ServerKind::Shoutcast1, "", 0, ""},
  };
  for (const auto& c : cases) {
    CastAddress a;
    EXPECT_EQ(ParseCastAddress(c.text, a), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(a.kind, c.kind) << c.text;
    EXPECT_EQ(a.host, c.host) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
    EXPECT_EQ(c.kind == ServerKind::Icecast ? a.mount : a.sid, c.mount_or_sid) << c.text;
  }
  // A "/" 100 or more characters after the ":" is not seen: Shoutcast.
  CastAddress far;
  EXPECT_FALSE(ParseCastAddress("h:8000" + std::string(100, 'x') + "/m", far) && far.kind == ServerKind::Icecast);
}

TEST(CastAddressTest, Credentials) {
  EXPECT_EQ(SplitCredentials("pw").user, "");
  EXPECT_EQ(SplitCredentials("pw").password, "pw");
  EXPECT_EQ(SplitCredentials("dj:pw:x").user, "dj");
  EXPECT_EQ(SplitCredentials("dj:pw:x").password, "pw:x");
  EXPECT_EQ(SplitCredentials("pw:#2").user, "");
  EXPECT_EQ(SplitCredentials("pw:#2").password, "pw:#2");
}

TEST(CastTextTest, HeaderTextsCannotInjectLines) {
  EXPECT_EQ(StripLineBreaks("Name\r\nice-public: 1\n"), "Nameice-public: 1");
  EXPECT_EQ(SanitizeHeaderLines("icy-icq:1\r\nicy-aim:\r\n\r\nicy-irc:#x"), "icy-icq:1\r\nicy-aim:\r\nicy-irc:#x\r\n");
  EXPECT_EQ(SanitizeHeaderLines(""), "");
  EXPECT_EQ(SanitizeHeaderLines("icy-x:" + std::string(5000, 'v')).size(), 4002u);
  EXPECT_EQ(StripLineBreaks(std::string(1023, 'a') + "\xc3\xa9"), std::string(1023, 'a'));  // no half character
  // Code page text is cut at a byte: its "\x80" is no UTF-8 continuation.
  EXPECT_EQ(StripLineBreaks(std::string(5000, '\x80')), std::string(1024, '\x80'));
}

TEST(CastTextTest, TitlesBecomeUtf8) {
  EXPECT_EQ(ToUtf8("Caf\xc3\xa9"), "Caf\xc3\xa9");           // already UTF-8
  EXPECT_EQ(ToUtf8("Caf\xe9 \x80"), "Caf\xc3\xa9 \xe2\x82\xac");  // Windows-1252
  EXPECT_EQ(Utf8ToLatin1("Z\xc3\xbcrich \xe2\x82\xac"), "Z\xfcrich ?");
  EXPECT_EQ(Utf8ToLatin1("Z\xfcrich"), "Z\xfcrich");  // already in the code page
  EXPECT_FALSE(IsValidUtf8("\xc3"));
  EXPECT_FALSE(IsValidUtf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(IsValidUtf8("\xc0\xaf"));      // overlong
  EXPECT_EQ(UrlEncode("a b&c=/\xc3\xa9"), "a%20b%26c%3D%2F%C3%A9");
  EXPECT_EQ(Base64("source:hackme"), "c291cmNlOmhhY2ttZQ==");
}

// Titles come from outside (a relayed stream, a file's tags): whatever they
// hold, no server gets a line break, a NUL or more than 1024 bytes, and the
// bytes otherwise stay as the caller encoded them.
TEST(CastTextTest, TitlesAreCleanedAndCappedInTheirOwnEncoding) {
  EXPECT_EQ(CleanTitle("Artist - Song"), "Artist - Song");
  EXPECT_EQ(CleanTitle("a\r\nb\tc\x7f"), "a  b c ");
  EXPECT_EQ(CleanTitle(std::string("a\0b", 3)), "a b");
  EXPECT_EQ(CleanTitle("Caf\xe9 \x80 \xfc"), "Caf\xe9 \x80 \xfc");  // the system code page is kept
  EXPECT_EQ(CleanTitle("it's; \"q\" &x=1"), "it's; \"q\" &x=1");    // quoting is each server's own business
  const std::string utf8 = std::string(1023, 'a') + "\xe2\x82\xac" + std::string(64 * 1024, 'b');
  EXPECT_EQ(CleanTitle(utf8), std::string(1023, 'a'));  // no half character
  const std::string ansi = std::string(64 * 1024, '\x80');
  EXPECT_EQ(CleanTitle(ansi), std::string(1024, '\x80'));  // code page text is cut at a byte
  EXPECT_EQ(CleanTitle(""), "");
}

TEST(UltravoxTest, FramesParsedFromAByteStream) {
  std::string stream = EncodeUvox(0x1009, "2.1") + EncodeUvox(0x7000, std::string(300, 'x'));
  // Fed byte by byte, both messages come out whole and in order.
  std::string buffer;
  std::vector<UvoxMessage> got;
  for (char c : stream) {
    buffer += c;
    UvoxMessage m;
    while (TakeUvox(buffer, m) == UvoxTake::Taken) got.push_back(m);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, 0x1009);
  EXPECT_EQ(got[0].payload, "2.1");
  EXPECT_EQ(got[1].type, 0x7000);
  EXPECT_EQ(got[1].payload.size(), 300u);
  EXPECT_EQ(stream.substr(0, 6), std::string("\x5a\x00\x10\x09\x00\x03", 6));

  std::string bad = "\x5b garbage";
  UvoxMessage m;
  EXPECT_EQ(TakeUvox(bad, m), UvoxTake::Malformed);
  std::string unterminated = EncodeUvox(0x1001, "abc");
  unterminated.back() = 'x';
  EXPECT_EQ(TakeUvox(unterminated, m), UvoxTake::Malformed);
}

}  // namespace
}  // namespace platform::audio::cast
