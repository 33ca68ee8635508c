// Listener statistics against scripted peers on loopback: the XML readers,
// the Shoutcast admin page, the relay requests and their credentials, bad
// replies, the peak rule, results that find their output by its ID, and the
// statistics thread under a test clock (totals, peak total, history, stops).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/broadcast/broadcast_stats.h"
#include "core/model/BaseType.h"
#include "tests/support/shoutcast_admin_peer.h"

namespace brenvoy::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// Builds the expected Basic credentials apart from the code under test. Three bytes make four
// digits: "Man" is 0x4D616E, which splits into 19, 22, 5 and 46, so "TWFu".
std::string Base64(const std::string& text) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // The sum stands on the left because size() - 2 would wrap around for texts shorter than two
  // bytes.
  for (; i + 2 < text.size(); i += 3) {
    // Without the casts a byte from 0x80 up could be sign-extended and overwrite the bits of its
    // neighbours; the password tests use such characters.
    const unsigned v = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8) |
                       static_cast<unsigned char>(text[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kDigits[(v >> shift) & 63];
  }
  // One byte left: its eight bits fill one digit and two bits of the next, the rest being zero.
  // "M" gives "TQ==".
  if (i + 1 == text.size()) {
    const unsigned v = static_cast<unsigned char>(text[i]) << 16;
    out += std::string{kDigits[(v >> 18) & 63], kDigits[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == text.size()) {
    // Two bytes left: sixteen bits fill two digits and four bits of a third. "Ma" gives "TWE=".
    const unsigned v = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8);
    out += std::string{kDigits[(v >> 18) & 63], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], '='};
  }
  return out;
}

// The length is counted from the body, so an empty or malformed body still arrives as a complete
// HTTP reply and only its content is at fault.
std::string HttpAnswer(const std::string& status, const std::string& body) {
  return "HTTP/1.0 " + status + "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// ---------------------------------------------------------------------------
// Reading the replies

struct XmlValuesCase {
  const char* name;
  const char* xml;
  std::vector<std::string> names;
  // One value for each entry of `names`, at the same position; an empty string stands for a name
  // without a hit.
  std::vector<std::string> expected;
};

// Pins down how hits are counted. With the names x and y, the two x tags use up both hits, so x
// holds the later value "2" and y stays empty. An element without text is no hit: the empty x
// leaves room for "after" and for y.
TEST(StatsXmlTest, ReadXmlValuesTakesTheTextAfterEachNamedTag) {
  const XmlValuesCase cases[] = {
      {"names in any letter case", "<a><Listeners>4</Listeners><PEAK>9</PEAK></a>", {"listeners", "peak"}, {"4", "9"}},
      {"a name never met stays empty", "<a><Listeners>4</Listeners></a>", {"Listeners", "Other"}, {"4", ""}},
      {"the scan stops after as many hits as names", "<a><x>1</x><x>2</x><y>3</y></a>", {"x", "y"}, {"2", ""}},
      {"one name: the first hit", "<a><x>1</x><x>2</x></a>", {"x"}, {"1"}},
      {"references resolved, blanks folded", "<a><t>  A &amp;\n  B &#x41; </t></a>", {"t"}, {"A & B A"}},
      {"text after an end tag carries its name", "<a><x></x>after<y>5</y></a>", {"x", "y"}, {"after", "5"}},
      {"read up to the fault", "<a><x>7</x><y 8</y></a>", {"x", "y"}, {"7", ""}},
      {"not XML at all", "Hello, I am no XML", {"x"}, {""}},
      {"empty document", "", {"x"}, {""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadXmlValues(c.xml, c.names), c.expected) << c.name;
  }
  // No names must give a list without entries, not a list with one empty string.
  EXPECT_TRUE(ReadXmlValues("<a><x>1</x></a>", {}).empty());
}

// The server-wide count 9 stands before the sources, so a result of 9 shows that the first count
// was taken, while 4 shows that the mount was looked up. The relay test below relies on this
// difference too.
constexpr const char* kIcecastStats =
    "<?xml version=\"1.0\"?>\n<icestats><admin>icemaster@localhost</admin><listeners>9</listeners>"
    "<source mount=\"/live\"><genre>Jazz</genre><listeners>4</listeners></source>"
    "<source mount=\"/Other\"><listeners>5</listeners></source>"
    "<source mount=\"/empty\"></source>"
    "<source mount=\"/bad\"><Listeners>many</Listeners></source></icestats>";

// The reader first finds the source whose mount matches and then takes the next listener count
// after it. For /empty that next count is the "many" of /bad, which is no number and so gives 0.
TEST(StatsXmlTest, IcecastMountListenersComeFromThatMountsSource) {
  const struct {
    const char* mount;
    std::int32_t expected;
  } cases[] = {
      {"/live", 4},
      {"/Other", 5},
      {"/other", 0},  // the mount compares exactly
      {"/missing", 0},
      {"/empty", 0},  // nothing named "listeners" follows at all but the bad one
      {"/bad", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadIcecastMountListeners(kIcecastStats, c.mount), c.expected) << c.mount;
  // "From there on": a source without its own count reads the next one.
  EXPECT_EQ(ReadIcecastMountListeners("<i><source mount=\"/a\"></source><source mount=\"/b\"><listeners>3</listeners>"
                                      "</source></i>",
                                      "/a"),
            3);
  // Tag names match in any letter case, although the mount itself does not.
  EXPECT_EQ(ReadIcecastMountListeners("<i><SOURCE mount=\"/a\"><LISTENERS>6</LISTENERS></SOURCE></i>", "/a"), 6);
  // A reply cut off right after the digits still yields its count.
  EXPECT_EQ(ReadIcecastMountListeners("<i><source mount=\"/a\"><listeners>6", "/a"), 6);
  EXPECT_EQ(ReadIcecastMountListeners("garbage", "/a"), 0);
}

// The whole text must be a number that fits 32 bits. Trailing letters, fractions and hex give 0,
// and so does overflow: 2147483647 is kept, but 2147483648 becomes 0 and is not clamped.
TEST(StatsXmlTest, CountsAreWholeDecimalNumbersOrZero) {
  const struct {
    const char* text;
    std::int32_t expected;
  } cases[] = {{"12", 12},        {"0", 0},      {"+5", 5},   {"-3", -3},        {"12a", 0},         {"", 0},
               {"five", 0},       {"1.5", 0},    {"0x10", 0}, {"2147483647", 2147483647}, {"2147483648", 0}, {"+", 0},
               {"99999999999", 0}};
  for (const auto& c : cases) EXPECT_EQ(StatsCount(c.text), c.expected) << c.text;
}

TEST(StatsClockTest, MinuteOfALocalTime) {
  // The whole part counts days and the fraction is the time of day, so a whole number is midnight.
  const TDateTime day = 46000.0;
  EXPECT_EQ(MinuteOf(day), 0);
  EXPECT_EQ(MinuteOf(day + 0.5 + 59.0 / 1440.0), 59);
  EXPECT_EQ(MinuteOf(day + 61.0 / 1440.0), 1);                    // 01:01
  // The time is rounded to milliseconds before the minute is taken: 0.4 ms before the full hour
  // already belongs to the next hour, while 2 ms before it does not.
  EXPECT_EQ(MinuteOf(day + (60.0 * 60 - 0.0004) / 86400.0), 0);   // 00:59:59.9996 rounds to 01:00:00.000
  EXPECT_EQ(MinuteOf(day + (60.0 * 60 - 0.002) / 86400.0), 59);   // 00:59:59.998

  // The system clock gives the local time of day.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The two readings bracket the clock call. If they are equal, LocalTimeNow lies in that same
    // second and can be compared with its fields.
    const std::time_t before = std::time(nullptr);
    const TDateTime now = LocalTimeNow();
    const std::time_t after = std::time(nullptr);
    if (before != after) continue;  // a second boundary between the readings
    std::tm local{};
    localtime_r(&before, &local);
    EXPECT_EQ(MinuteOf(now), local.tm_min);
    const double seconds = (now - std::floor(now)) * 86400.0;
    // The reading may lie anywhere in the second, so the check aims at its middle; half a second
    // of tolerance covers the second and the last hundredth covers rounding.
    EXPECT_NEAR(seconds, local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec + 0.5, 0.51);
    // Days since 1899-12-30: 1970-01-01 is day 25569.
    EXPECT_EQ(static_cast<std::int64_t>(std::floor(now)),
              25569 + (static_cast<std::int64_t>(before) + local.tm_gmtoff) / 86400);
    return;
  }
  // Reached only when all three attempts crossed a second boundary.
  ADD_FAILURE() << "no reading within one second";
}

// ---------------------------------------------------------------------------
// One output read by a TStatReader

class StatReaderTest : public ::testing::Test {
 protected:
  // Creates everything a reader needs but starts no thread; tests that want one call
  // StartStatsReader themselves.
  void SetUp() override {
    base_ = std::make_unique<TBaseTypeModule>();
    module_ = std::make_unique<TBroadcastStatsModule>();
    settings_ = std::make_unique<TBroadcastSettings>();
    // The outputs and the broadcast switch are shared with the statistics thread, so the fixture
    // changes them under the outputs lock.
    TOutputsLockGuard lock;
    settings_->bEnableBroadcast(true);
  }
  void TearDown() override {
    // The module goes first because its end joins the statistics thread, which works on the
    // settings until then. A test may already have reset it; a second reset does nothing.
    module_.reset();
    settings_.reset();
    base_.reset();
  }

  // Tests keep the returned reference while they add further outputs, so they depend on an output
  // staying at its address when the list grows or is reordered.
  TBroadcastOutput& AddOutput(const std::string& server, const std::string& password = {}) {
    TOutputsLockGuard lock;
    TBroadcastOutput& output = settings_->BOutputs().Add();
    output.bEnabled(true);
    output.sServer(server);
    output.sPassword(password);
    return output;
  }
  TBroadcastOutput& AddRelay(std::int32_t type, const std::string& address, const std::string& mount,
                             const std::string& adminPassword) {
    // AddOutput has released the lock again before it is taken here. The source password is a
    // marker: a relay request must be built from the admin password alone.
    TBroadcastOutput& output = AddOutput("", "source-password-unused");
    TOutputsLockGuard lock;
    output.bUseRelay(true);
    output.iRelayType(type);
    output.sRelayAddress(address);
    output.sRelayMount(mount);
    output.sAdminPassword(adminPassword);
    return output;
  }
  // Reads output `index` and stores the result as a pass does.
  std::unique_ptr<TStatReader> ReadAndStore(std::int32_t index) {
    auto reader = std::make_unique<TStatReader>(*settings_);
    EXPECT_EQ(reader->SetStatsServer(index), TStatReader::scRead);
    // The request runs without the outputs lock, so other threads can change the list meanwhile.
    // That is why the place is looked up again afterwards.
    reader->ReadStatsInfo();
    TOutputsLockGuard lock;
    // Lookup and store share one lock; otherwise the output could move between them and the counts
    // would land on another one.
    const std::int32_t at = reader->EncoderIndex();
    EXPECT_EQ(at, index);
    if (at >= 0) reader->UpdateEncoderData(at);
    return reader;
  }
  struct Counts {
    std::int32_t listeners;
    std::int32_t peak;
    std::string error;
  };
  // Copies the three values under one lock, so they belong to the same stored result.
  Counts CountsOf(const TBroadcastOutput& output) {
    TOutputsLockGuard lock;
    return {output.Listeners(), output.PeakListeners(), output.StatsError};
  }

  std::unique_ptr<TBaseTypeModule> base_;
  std::unique_ptr<TBroadcastStatsModule> module_;
  std::unique_ptr<TBroadcastSettings> settings_;
};

// The part after the comma selects the stream, and 1 is used without one. A scheme in any letter
// case is dropped, so even the https address reaches the plain peer.
TEST_F(StatReaderTest, ShoutcastAdminPageOfTheAddressesStreamId) {
  ShoutcastAdminPeer peer("secret");
  peer.SetStream("1", 3, 7);
  peer.SetStream("3", 12, 20);
  const struct {
    std::string server;
    const char* sid;
    std::int32_t listeners;
  } cases[] = {
      {peer.Address(), "1", 3},
      {peer.Address() + ",3", "3", 12},
      {"HTTP://" + peer.Address() + ",3", "3", 12},
      {"hTtPs://" + peer.Address(), "1", 3},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    AddOutput(cases[i].server, "secret");
    const auto reader = ReadAndStore(static_cast<std::int32_t>(i));
    EXPECT_EQ(reader->ErrorMsg(), "") << cases[i].server;
    EXPECT_EQ(reader->Listeners(), cases[i].listeners) << cases[i].server;
    // One more request for each output: nothing is asked twice and no earlier output is read
    // again.
    ASSERT_EQ(peer.Requests().size(), i + 1);
    const auto request = peer.Requests().back();
    EXPECT_EQ(request.target.substr(0, request.target.find('?')), "/admin.cgi");
    EXPECT_EQ(request.query.at("sid"), cases[i].sid) << cases[i].server;
    EXPECT_EQ(request.query.at("mode"), "viewxml");
    EXPECT_EQ(request.query.at("page"), "1");
    EXPECT_EQ(request.query.at("pass"), "secret");
    EXPECT_THAT(request.Header("User-Agent"), HasSubstr("Mozilla"));
    // The Shoutcast password travels in the query alone.
    EXPECT_EQ(request.Header("Authorization"), "");
  }
  // Item 1 is the address with ",3", so its peak must be the 20 of stream 3.
  EXPECT_EQ(CountsOf(settings_->BOutputs().Items(1)).peak, 20);
}

TEST_F(StatReaderTest, ShoutcastPasswordWithReservedCharactersStaysInItsQueryValue) {
  // Each reserved character could end or split the value if it went out unescaped: '#' would start
  // a fragment, '&' a new parameter, and '+' would be read as a blank. The last two bytes are one
  // UTF-8 letter.
  const std::string password = "p@ss:w/rd#1&mode=x?y %+;\xc3\xa9";
  ShoutcastAdminPeer peer(password);
  peer.SetStream("1", 6, 6);
  TBroadcastOutput& output = AddOutput(peer.Address(), password);
  ReadAndStore(0);
  EXPECT_EQ(CountsOf(output).listeners, 6) << CountsOf(output).error;
  ASSERT_EQ(peer.Requests().size(), 1u);
  const auto request = peer.Requests().front();
  EXPECT_EQ(request.query.at("pass"), password);
  // The password contains "&mode=x"; unescaped, it would add a second mode parameter.
  EXPECT_EQ(request.query.at("mode"), "viewxml");
  // The raw target is checked as well, since the peer's decoded query would not show whether the
  // characters were escaped.
  EXPECT_THAT(request.target, Not(HasSubstr("@")));
  EXPECT_THAT(request.target, Not(HasSubstr("#")));
}

// For a relay the mount field holds the stream ID, so "4" asks for stream 4 and an empty mount
// falls back to 1. The request goes to the relay address, the output's own server being empty.
TEST_F(StatReaderTest, ShoutcastRelayUsesTheAdminPasswordAndTheRelayMountAsStreamId) {
  ShoutcastAdminPeer peer("relay-admin");
  peer.SetStream("1", 2, 2);
  peer.SetStream("4", 11, 15);
  TBroadcastOutput& withMount = AddRelay(rtShoutcast, peer.Address(), "4", "relay-admin");
  TBroadcastOutput& withoutMount = AddRelay(rtShoutcast, peer.Address(), "", "relay-admin");
  ReadAndStore(0);
  ReadAndStore(1);
  EXPECT_EQ(CountsOf(withMount).listeners, 11);
  EXPECT_EQ(CountsOf(withMount).peak, 15);
  EXPECT_EQ(CountsOf(withoutMount).listeners, 2);
  ASSERT_EQ(peer.Requests().size(), 2u);
  EXPECT_EQ(peer.Requests()[0].query.at("sid"), "4");
  EXPECT_EQ(peer.Requests()[1].query.at("sid"), "1");
  EXPECT_EQ(peer.Requests()[0].query.at("pass"), "relay-admin");
}

// The exact prefix "admin:" selects the server-wide statistics page and is sent as it stands. Any
// other password counts as a source password: it gets "source:" in front and asks for the client
// list of its mount.
TEST_F(StatReaderTest, IcecastRelayCredentialsGoAsBasicAuthenticationNeverIntoTheAddress) {
  const std::string password = "p@ss:/#?x";
  const struct {
    const char* name;
    std::string adminPassword;
    const char* mount;
    const char* target;
    std::string credentials;
    std::int32_t listeners;
  } cases[] = {
      {"admin page, mount", "admin:" + password, "/live", "/admin/stats", "admin:" + password, 4},
      {"admin page, no mount: the first count", "admin:" + password, "", "/admin/stats", "admin:" + password, 9},
      {"a prefix in another case is a source password", "Admin:" + password, "/live 2",
       "/admin/listclients?mount=%2Flive+2", "source:Admin:" + password, 9},
      {"source page", password, "/live", "/admin/listclients?mount=%2Flive", "source:" + password, 9},
  };
  ShoutcastAdminPeer peer("unused");
  // Every request gets the same document, so the count reveals how it was read: 4 is the count of
  // /live, 9 the first count in the document.
  peer.SetRawAnswer(HttpAnswer("200 OK", kIcecastStats));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    TBroadcastOutput& output = AddRelay(rtIcecast, peer.Address(), cases[i].mount, cases[i].adminPassword);
    ReadAndStore(static_cast<std::int32_t>(i));
    EXPECT_EQ(CountsOf(output).listeners, cases[i].listeners) << cases[i].name;
    EXPECT_EQ(CountsOf(output).error, "") << cases[i].name;
    ASSERT_EQ(peer.Requests().size(), i + 1) << cases[i].name;
    const auto request = peer.Requests().back();
    // Comparing the complete target proves both the escaping of the mount, where "/live 2" becomes
    // "%2Flive+2", and that no credentials are in the address.
    EXPECT_EQ(request.target, cases[i].target) << cases[i].name;
    EXPECT_EQ(request.Header("Authorization"), "Basic " + Base64(cases[i].credentials)) << cases[i].name;
    EXPECT_EQ(request.Header("Host"), peer.Address()) << cases[i].name;
  }
}

// Separates two kinds of failure. Without a successful HTTP reply there are zero listeners and an
// error text; a 200 reply with an unusable body also counts as zero but leaves the error empty.
TEST_F(StatReaderTest, BadRepliesGiveZeroListenersAndOnlyTheClientsErrorText) {
  const std::string password = "pw@host.example:99/x#y";
  const struct {
    const char* name;
    std::string answer;
    bool error;
  } cases[] = {
      {"404", "HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", true},
      {"401 naming the password", "HTTP/1.0 401 Wrong " + password + "\r\nContent-Length: 0\r\n\r\n", true},
      {"500", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", true},
      {"garbage, no HTTP", std::string("\x01\x02\xff garbage\r\n\r\nmore garbage"), true},
      {"closed without a byte", "", true},
      {"HTML instead of XML", HttpAnswer("200 OK", "<html><body>Hello</body></html>"), false},
      {"not well-formed", HttpAnswer("200 OK", "<SHOUTCASTSERVER><CURRENTLISTENERS 5</CURRENTLISTENERS>"), false},
      {"counts that are no numbers",
       HttpAnswer("200 OK", "<S><CURRENTLISTENERS>five</CURRENTLISTENERS><PEAKLISTENERS>x</PEAKLISTENERS></S>"), false},
      {"empty body", HttpAnswer("200 OK", ""), false},
  };
  ShoutcastAdminPeer peer(password);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    peer.SetRawAnswer(cases[i].answer);
    TBroadcastOutput& output = AddOutput(peer.Address(), password);
    {
      TOutputsLockGuard lock;
      // Nonzero old values make the check meaningful: the zero and the error text must have been
      // written by this read, not left over from the start.
      output.Listeners(5);  // from an earlier pass
      output.StatsError = "earlier error";
    }
    ReadAndStore(static_cast<std::int32_t>(i));
    const Counts counts = CountsOf(output);
    EXPECT_EQ(counts.listeners, 0) << cases[i].name;
    EXPECT_EQ(counts.peak, 0) << cases[i].name;
    EXPECT_EQ(!counts.error.empty(), cases[i].error) << cases[i].name << ": " << counts.error;
    EXPECT_THAT(counts.error, Not(HasSubstr(password))) << cases[i].name;
    // Also catches a password cut short, for example at the ':' or '/' inside it.
    EXPECT_THAT(counts.error, Not(HasSubstr("pw@host"))) << cases[i].name;
    // The page name would betray that the request address, which carries the password in its
    // query, was copied into the message.
    EXPECT_THAT(counts.error, Not(HasSubstr("admin.cgi"))) << cases[i].name;
  }
}

// The server's own status text may repeat the credentials, so the message has to keep the status
// code but lose the secret, whether it is echoed plainly or percent-encoded.
TEST_F(StatReaderTest, RelayRefusalThatEchoesThePasswordShowsNoPassword) {
  const std::string password = "s3cr:et/#";
  ShoutcastAdminPeer peer("unused");
  for (const std::string& echoed : {password, std::string("s3cr%3Aet%2F%23")}) {
    peer.SetRawAnswer("HTTP/1.0 401 Denied " + echoed + "\r\nContent-Length: 0\r\n\r\n");
    TBroadcastOutput& output = AddRelay(rtIcecast, peer.Address(), "/live", "admin:" + password);
    ReadAndStore(settings_->BOutputs().IndexOf(&output));
    const Counts counts = CountsOf(output);
    EXPECT_EQ(counts.listeners, 0);
    EXPECT_THAT(counts.error, HasSubstr("401"));
    // "s3cr" is the start of both spellings, so this one check covers the plain and the escaped
    // echo.
    EXPECT_THAT(counts.error, Not(HasSubstr("s3cr"))) << counts.error;
  }
}

TEST_F(StatReaderTest, UnreachableServerGivesZeroAndAnError) {
  // No peer is started on this port, so the request fails before any HTTP reply exists.
  const std::uint16_t port = FreeTcpPort();
  TBroadcastOutput& output = AddOutput("127.0.0.1:" + std::to_string(port), "pw");
  ReadAndStore(0);
  EXPECT_EQ(CountsOf(output).listeners, 0);
  EXPECT_NE(CountsOf(output).error, "");
}

struct PeakCase {
  const char* name;
  bool builtIn;  // the built-in server gives no peak of its own
  std::int32_t storedPeak;
  std::int32_t current;
  // -1 stands for "no peak given" and goes with the built-in server.
  std::int32_t serverPeak;
  std::int32_t expectedPeak;
};

// A server peak above the stored one is taken as it is, even below the current count: stored 10,
// current 30, server 20 gives 20. Otherwise the stored peak rises to the current count if that is
// higher: stored 50, current 55, server 50 gives 55. A peak of -1 can never win the first step, so
// only the second applies.
TEST_F(StatReaderTest, PeakRule) {
  const PeakCase cases[] = {
      {"server peak above the stored one", false, 10, 3, 40, 40},
      {"current above a stored peak that covers the server's", false, 50, 55, 50, 55},
      {"stored peak above both", false, 50, 3, 20, 50},
      {"server peak equal to the stored one, current above", false, 20, 25, 20, 25},
      {"a higher server peak wins even over a higher current", false, 10, 30, 20, 20},
      {"no peak: the current count raises the stored one", true, 3, 7, -1, 7},
      {"no peak: a lower current count keeps the stored one", true, 9, 4, -1, 9},
  };
  ShoutcastAdminPeer peer("pw");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const PeakCase& c = cases[i];
    // The built-in server is asked for nothing over the network; its current count has to be in
    // the output already when the reader looks.
    TBroadcastOutput& output = c.builtIn ? AddOutput("[IA]:8000:50") : AddOutput(peer.Address(), "pw");
    if (!c.builtIn) peer.SetStream("1", c.current, c.serverPeak);
    {
      TOutputsLockGuard lock;
      output.PeakListeners(c.storedPeak);
      if (c.builtIn) output.Listeners(c.current);  // as the server's client callback counts
    }
    const auto reader = ReadAndStore(static_cast<std::int32_t>(i));
    EXPECT_EQ(reader->InternalServer(), c.builtIn) << c.name;
    EXPECT_EQ(reader->PeakListeners(), c.builtIn ? -1 : c.serverPeak) << c.name;
    EXPECT_EQ(CountsOf(output).peak, c.expectedPeak) << c.name;
    EXPECT_EQ(CountsOf(output).listeners, c.current) << c.name;
    EXPECT_EQ(CountsOf(output).error, "") << c.name;
  }
}

// Both outputs are read without an HTTP request. The first has its old count of 3 replaced by 0
// and reports no error; the second needs an encoder handle and, having none, stores the error of
// the failed call.
TEST_F(StatReaderTest, OutputsThatNeedNoRequest) {
  TBroadcastOutput& windowsMedia = AddOutput("WMA=8080;5", "user:pw");
  TBroadcastOutput& icecast = AddOutput("127.0.0.1:9/live", "pw");  // no cast connection: no encoder
  {
    TOutputsLockGuard lock;
    windowsMedia.Listeners(3);
  }
  ReadAndStore(0);
  ReadAndStore(1);
  EXPECT_EQ(CountsOf(windowsMedia).listeners, 0);
  EXPECT_EQ(CountsOf(windowsMedia).error, "");
  EXPECT_EQ(CountsOf(icecast).listeners, 0);
  EXPECT_EQ(CountsOf(icecast).error, "invalid handle (CastGetStats)");
}

// A skip and the end must stay distinct: a pass goes on to the next index after a skip but stops
// at the end. With one output, -1 and 1 both lie outside the list.
TEST_F(StatReaderTest, DisabledOutputsAndBroadcastingOffAreSkippedAndTheEndIsSeen) {
  TBroadcastOutput& output = AddOutput("127.0.0.1:1", "pw");
  TStatReader reader(*settings_);
  EXPECT_EQ(reader.SetStatsServer(-1), TStatReader::scEnd);
  EXPECT_EQ(reader.SetStatsServer(1), TStatReader::scEnd);
  {
    TOutputsLockGuard lock;
    output.bEnabled(false);
  }
  EXPECT_EQ(reader.SetStatsServer(0), TStatReader::scSkip);
  {
    TOutputsLockGuard lock;
    // The output is enabled again so that the second skip can come only from the broadcast switch.
    output.bEnabled(true);
    settings_->bEnableBroadcast(false);
  }
  EXPECT_EQ(reader.SetStatsServer(0), TStatReader::scSkip);
}

// A reader picks its output by index but finds it again by ID, so changes to the list during the
// request cannot send the result to a neighbour.
TEST_F(StatReaderTest, ResultsFindTheirOutputByItsId) {
  ShoutcastAdminPeer peer("pw");
  peer.SetStream("1", 4, 4);
  TBroadcastOutput& read = AddOutput(peer.Address(), "pw");

  TStatReader moved(*settings_);
  ASSERT_EQ(moved.SetStatsServer(0), TStatReader::scRead);
  {
    // Meanwhile the main thread puts a new output in front of it.
    TOutputsLockGuard lock;
    settings_->BOutputs().Add().bEnabled(true);
    // The newcomer is appended at index 1 and moved to 0, which pushes the output being read from
    // 0 to 1.
    settings_->BOutputs().Move(1, 0);
  }
  moved.ReadStatsInfo();
  {
    TOutputsLockGuard lock;
    ASSERT_EQ(moved.EncoderIndex(), 1);
    moved.UpdateEncoderData(moved.EncoderIndex());
    // Index 0 is where the reader started; the newcomer now there must not receive the 4
    // listeners.
    EXPECT_EQ(settings_->BOutputs().Items(0).Listeners(), 0);
  }
  EXPECT_EQ(CountsOf(read).listeners, 4);

  // Makes a change between choosing output 1 and finishing its request, then returns where the
  // result would go. -1 means that it is dropped.
  const auto gone = [&](const std::function<void()>& change) {
    TStatReader reader(*settings_);
    EXPECT_EQ(reader.SetStatsServer(1), TStatReader::scRead);
    {
      TOutputsLockGuard lock;
      change();
    }
    reader.ReadStatsInfo();
    TOutputsLockGuard lock;
    return reader.EncoderIndex();
  };
  EXPECT_EQ(gone([&] { read.bEnabled(false); }), -1);
  {
    TOutputsLockGuard lock;
    // Each change is undone before the next, so that every -1 has a single cause.
    read.bEnabled(true);
  }
  EXPECT_EQ(gone([&] { settings_->bEnableBroadcast(false); }), -1);
  {
    TOutputsLockGuard lock;
    settings_->bEnableBroadcast(true);
  }
  // Deletion comes last because nothing is left to read afterwards, and `read` must not be used
  // from here on.
  EXPECT_EQ(gone([&] { settings_->BOutputs().Delete(1); }), -1);
}

// ---------------------------------------------------------------------------
// The statistics thread under a test clock

// The local time is set by the test; each wait between passes holds the
// thread until the test lets it go on, so the test sees every pass end.
class ManualStatsClock final : public TStatsClock {
 public:
  explicit ManualStatsClock(TDateTime now) : now_(now) {}

  TDateTime Now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Announces the end of a pass and then blocks until as many releases as waits have been given.
  // After pass 1 waits_ is 1 and released_ is 0, so the thread is held; one release makes them
  // equal and pass 2 runs. Returns false when the thread was asked to stop.
  bool Wait(std::chrono::milliseconds time, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    ++waits_;
    lastWait_ = time;
    changed_.notify_all();
    // The stop token wakes this wait as well; without it a stop would hang until the test released
    // the thread.
    changed_.wait(lock, stop, [this] { return released_ >= waits_; });
    return !stop.stop_requested();
  }

  void Set(TDateTime now) {
    std::lock_guard lock(mutex_);
    now_ = now;
  }
  // Waits until the thread waits after its pass `pass` (counted from 1).
  bool WaitForPass(int pass, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    // The comparison is "at least", so a pass that ended before this call is not missed. On a
    // time-out the result is false.
    return changed_.wait_for(lock, timeout, [&] { return waits_ >= pass; });
  }
  // Lets the waiting thread start its next pass.
  void Release() {
    std::lock_guard lock(mutex_);
    // Releases are counted, not flagged, so one given before the thread has begun to wait is not
    // lost.
    ++released_;
    changed_.notify_all();
  }
  std::chrono::milliseconds LastWait() {
    std::lock_guard lock(mutex_);
    return lastWait_;
  }

 private:
  std::mutex mutex_;
  // Both sides wait on this one variable, hence notify_all. It has to be the _any kind, since only
  // that offers waits with a stop token.
  std::condition_variable_any changed_;
  TDateTime now_;
  int waits_ = 0;
  int released_ = 0;
  std::chrono::milliseconds lastWait_{0};
};

// Exactly 10:00 on a whole day number, so the first sample falls into minute 0.
constexpr TDateTime kTenOClock = 46000.0 + 10.0 / 24.0;
constexpr TDateTime kMinute = 1.0 / 1440.0;

class StatsThreadTest : public StatReaderTest {
 protected:
  void SetUp() override {
    StatReaderTest::SetUp();
    clock_ = std::make_shared<ManualStatsClock>(kTenOClock);
    // Set before any test starts the thread, so that already its first pass and first wait use the
    // manual clock.
    SetStatsClock(clock_);
  }
  // The next pass: the clock set to `now`, then the thread let go on.
  void NextPass(int pass, TDateTime now) {
    // The time changes while the thread is still held; released first, the pass could read the old
    // time.
    clock_->Set(now);
    clock_->Release();
    // `pass` must be one more than the last pass seen, or the wait ends at once. A failed
    // assertion leaves only this helper, not the calling test.
    ASSERT_TRUE(clock_->WaitForPass(pass));
  }

  std::shared_ptr<ManualStatsClock> clock_;
};

// Every pass adds up the enabled outputs afresh, while the peak keeps the highest total seen. The
// disabled output's 100 would stand out at once in any sum.
TEST_F(StatsThreadTest, TotalsAcrossOutputsAndThePeakOfTheTotal) {
  ShoutcastAdminPeer first("pw");
  ShoutcastAdminPeer second("pw");
  ShoutcastAdminPeer disabled("pw");
  first.SetStream("1", 3, 3);
  second.SetStream("1", 5, 5);
  disabled.SetStream("1", 100, 100);
  TBroadcastOutput& a = AddOutput(first.Address(), "pw");
  TBroadcastOutput& off = AddOutput(disabled.Address(), "pw");
  TBroadcastOutput& b = AddOutput(second.Address(), "pw");
  TBroadcastOutput& builtIn = AddOutput("[IL]:8000");
  {
    TOutputsLockGuard lock;
    off.bEnabled(false);
  }

  StartStatsReader(settings_.get());
  ASSERT_TRUE(clock_->WaitForPass(1));
  EXPECT_EQ(clock_->LastWait(), 10000ms);
  // 3 + 5, with the built-in server still at 0.
  EXPECT_EQ(GetTotalListeners(), 8);
  EXPECT_EQ(GetPeakTotalListeners(), 8);
  EXPECT_EQ(CountsOf(a).listeners, 3);
  EXPECT_EQ(CountsOf(b).listeners, 5);
  EXPECT_EQ(CountsOf(off).listeners, 0);
  EXPECT_TRUE(disabled.Requests().empty());

  first.SetStream("1", 1, 3);
  NextPass(2, kTenOClock);
  // 1 + 5: the total falls with the first server, but its peak stays at 8.
  EXPECT_EQ(GetTotalListeners(), 6);
  EXPECT_EQ(GetPeakTotalListeners(), 8);

  // The built-in server's own count is part of the total.
  {
    TOutputsLockGuard lock;
    builtIn.Listeners(4);
  }
  NextPass(3, kTenOClock);
  // 1 + 5 + 4, a new highest total.
  EXPECT_EQ(GetTotalListeners(), 10);
  EXPECT_EQ(GetPeakTotalListeners(), 10);

  // The status window resets them; the next pass sets them again.
  SetTotalListeners(0);
  SetPeakTotalListeners(0);
  EXPECT_EQ(GetTotalListeners(), 0);
  EXPECT_EQ(GetPeakTotalListeners(), 0);
  second.SetStream("1", 2, 5);
  NextPass(4, kTenOClock);
  // 1 + 2 + 4. The peak starts again from the reset 0 and therefore equals the total, although 10
  // had been reached before.
  EXPECT_EQ(GetTotalListeners(), 7);
  EXPECT_EQ(GetPeakTotalListeners(), 7);

  // Broadcasting off: nothing is read, nothing counted.
  {
    TOutputsLockGuard lock;
    settings_->bEnableBroadcast(false);
  }
  // Taken while the thread is held between passes, so the comparison covers exactly pass 5.
  const std::size_t requests = first.Requests().size();
  NextPass(5, kTenOClock);
  EXPECT_EQ(GetTotalListeners(), 0);
  EXPECT_EQ(GetPeakTotalListeners(), 7);
  EXPECT_EQ(first.Requests().size(), requests);

  // The thread is blocked in the clock's wait here; the stop reaches it through the token.
  StopStatsReader();
  EXPECT_FALSE(StatsReaderExists());
}

TEST_F(StatsThreadTest, HistoryKeepsOneSamplePerClockMinuteAndTheLatestSixty) {
  TBroadcastOutput& output = AddOutput("[IA]:8000");
  TBroadcastOutput& disabled = AddOutput("[IA]:8001");
  {
    TOutputsLockGuard lock;
    disabled.bEnabled(false);
    // Set before the start, since the first pass already takes a sample.
    output.Listeners(100);
  }
  StartStatsReader(settings_.get());
  ASSERT_TRUE(clock_->WaitForPass(1));  // 10:00 with 100 listeners
  int pass = 1;
  // A second pass in the same minute adds nothing.
  {
    TOutputsLockGuard lock;
    output.Listeners(555);
  }
  // Half a minute later the clock minute is still 0, so the count 555 must not appear in the
  // history.
  NextPass(++pass, kTenOClock + 30.0 / 86400.0);
  {
    TOutputsLockGuard lock;
    ASSERT_EQ(output.Q->Count(), 1);
    EXPECT_EQ(output.Q->Items(0).L, 100);
    EXPECT_DOUBLE_EQ(output.Q->Items(0).TS, kTenOClock);
    EXPECT_EQ(output.LastQMinute, 0);
  }
  // Minutes 10:01 to 11:01, with minute m showing m listeners.
  for (int minute = 1; minute <= 61; ++minute) {
    {
      TOutputsLockGuard lock;
      output.Listeners(minute);
    }
    NextPass(++pass, kTenOClock + minute * kMinute);
  }
  // Held to the end of the test body, which blocks nobody: the thread is waiting in the clock, and
  // the lock is gone before TearDown joins it.
  TOutputsLockGuard lock;
  ASSERT_EQ(output.Q->Count(), 60);
  for (std::int32_t i = 0; i < 60; ++i) {
    // The samples of 10:00 and 10:01 have dropped out, so the oldest one is minute 2 with 2
    // listeners and the last is minute 61.
    EXPECT_EQ(output.Q->Items(i).L, i + 2) << i;
    EXPECT_NEAR(output.Q->Items(i).TS, kTenOClock + (i + 2) * kMinute, 1e-9) << i;
  }
  EXPECT_EQ(output.LastQMinute, 1);
  EXPECT_EQ(disabled.Q->Count(), 0);
  // -1 marks an output that has had no sample yet; minute 0 could not serve, being a real minute.
  EXPECT_EQ(disabled.LastQMinute, -1);
}

// The newcomer shifts the slow output from index 0 to 1 while it is being read. A pass that merely
// went on to index 1 would read it a second time and count 3 twice.
TEST_F(StatsThreadTest, AnOutputMovedDuringAPassIsCountedOnce) {
  ShoutcastAdminPeer slow("pw");
  ShoutcastAdminPeer other("pw");
  slow.SetStream("1", 3, 3);
  other.SetStream("1", 5, 5);
  AddOutput(slow.Address(), "pw");
  AddOutput(other.Address(), "pw");
  bool inserted = false;
  slow.OnRequest([&](const ShoutcastAdminPeer::Request&) {
    // The callback runs for the second pass as well, where nothing more may be inserted.
    if (inserted) return;
    inserted = true;
    // Taken while the request is still open, so the test also depends on the reader not holding
    // this lock while it waits for a reply.
    TOutputsLockGuard lock;
    TBroadcastOutput& added = settings_->BOutputs().Add();
    added.bEnabled(true);
    added.sServer("[IA]:8000");
    added.Listeners(7);
    // The added output is at index 2; moved to the front, it lies behind the point the pass has
    // reached.
    settings_->BOutputs().Move(2, 0);
  });
  TStatsReaderThrd thread(*settings_, clock_);
  // Called directly, so the pass is over on return and no clock handshake is needed.
  thread.ReadAll();
  // 3 + 5; the newcomer's 7 has to wait for the next pass.
  EXPECT_EQ(thread.Total(), 8);
  EXPECT_EQ(slow.Requests().size(), 1u);
  EXPECT_EQ(other.Requests().size(), 1u);
  // The next pass counts all three.
  thread.ReadAll();
  // 3 + 5 + 7.
  EXPECT_EQ(thread.Total(), 15);
}

// ---------------------------------------------------------------------------
// Stops while a server hangs

TEST_F(StatReaderTest, RequestToAServerThatNeverAnswersTimesOut) {
  ShoutcastAdminPeer silent("pw");
  silent.SetSilent(true);
  AddOutput(silent.Address(), "pw");
  TStatReader reader(*settings_);
  ASSERT_EQ(reader.SetStatsServer(0), TStatReader::scRead);
  const auto start = Clock::now();
  reader.ReadStatsInfo();
  const auto took = Clock::now() - start;
  // The lower bound shows that the reader really waited for the reply and did not fail early; 100
  // ms allow for timer differences.
  EXPECT_GE(took, kStatsRequestTimeout - 100ms);
  // Leaves room for a busy machine, yet still fails if the time-out is applied twice over or not
  // at all.
  EXPECT_LT(took, kStatsRequestTimeout + 1500ms);
  EXPECT_EQ(reader.Listeners(), 0);
  EXPECT_NE(reader.ErrorMsg(), "");
}

// The peer notices a closed connection only when its next read returns.
bool ConnectionClosed(ShoutcastAdminPeer& peer) {
  const auto deadline = Clock::now() + 2s;
  while (peer.ClosedConnections() != 1 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  return peer.ClosedConnections() == 1;
}

TEST_F(StatReaderTest, StopReturnsWithinItsBoundAndEndsTheThreadWhileTheServerNeverAnswers) {
  ShoutcastAdminPeer silent("pw");
  silent.SetSilent(true);
  AddOutput(silent.Address(), "pw");
  StartStatsReader(settings_.get());
  // Makes sure that the stop falls into the middle of a request and not before it was sent.
  ASSERT_TRUE(silent.WaitForRequests(1, 5s));
  const auto start = Clock::now();
  StopStatsReader();
  const auto took = Clock::now() - start;
  // Too short for a reply that will not come: the stop has to break off the request itself.
  EXPECT_LT(took, 300ms);
  // The request ended on the stop, so the thread had ended and was freed.
  EXPECT_FALSE(StatsReaderExists());
  EXPECT_TRUE(ConnectionClosed(silent)) << "the request's connection is closed";
}

// Ending the module must do what a stop does and also join the thread, because the settings are
// destroyed soon after it.
TEST_F(StatReaderTest, ModuleEndJoinsTheThreadInTheMiddleOfARequest) {
  ShoutcastAdminPeer silent("pw");
  silent.SetSilent(true);
  AddOutput(silent.Address(), "pw");
  StartStatsReader(settings_.get());
  ASSERT_TRUE(silent.WaitForRequests(1, 5s));
  const auto start = Clock::now();
  module_.reset();
  EXPECT_LT(Clock::now() - start, 1s);
  // The thread has ended: its connection is closed, and the totals are gone with the module.
  EXPECT_TRUE(ConnectionClosed(silent)) << "the request's connection is closed";
  EXPECT_EQ(GetTotalListeners(), 0);
  EXPECT_FALSE(StatsReaderExists());
}

// Calls outside a running thread or module must do nothing. The total is kept while the module
// exists; after its end a new value is dropped, reading gives 0 and no thread can be started.
TEST_F(StatReaderTest, StopWithoutAThreadAndTotalsOutsideTheModule) {
  StopStatsReader();
  EXPECT_FALSE(StatsReaderExists());
  SetTotalListeners(5);
  EXPECT_EQ(GetTotalListeners(), 5);
  module_.reset();
  SetTotalListeners(6);
  EXPECT_EQ(GetTotalListeners(), 0);
  StartStatsReader(settings_.get());
  EXPECT_FALSE(StatsReaderExists());
}

}  // namespace
}  // namespace brenvoy::test
