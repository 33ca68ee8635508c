// What the output editor refuses before it writes anything: server addresses
// of every kind, relay hosts, ports and station texts.
#include "ui/dialogs/encoder_input_check.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

// One address as typed, with the one fault the check must report for it. Some rows could be blamed
// on more than one thing, so the table also fixes which fault wins: "radio,example.com:8000" is a
// bad host, not a bad stream ID, because its comma stands before the port.
struct AddressCase {
  std::string address;
  TInputFault fault;
};

TEST(EncoderInputCheck, ServerAddressesOfEveryKind) {
  // The allowed shape depends on how the address starts. A normal server may hold one colon, while
  // "[IA]" and "[IL]" take a second one for a number from 0 to 1000, so "[IL]:8000:50" passes and
  // a third colon is SeveralColons. Text made of blanks alone counts as empty and passes, but a
  // blank before, inside or after an address is refused.
  const AddressCase cases[] = {
      // Statistics only.
      {"", TInputFault::None},
      {"   ", TInputFault::None},
      // Shoutcast v1 and v2.
      {"radio.example.com:8000", TInputFault::None},
      {"127.0.0.1:65535", TInputFault::None},
      {"radio.example.com:8000,1", TInputFault::None},
      {"radio.example.com:8000,x", TInputFault::BadStreamId},
      {"radio.example.com:8000,", TInputFault::BadStreamId},
      {"radio.example.com:8000,1,2", TInputFault::SeveralCommas},
      {"radio,example.com:8000", TInputFault::BadHost},
      // Icecast.
      {"radio.example.com:8000/live", TInputFault::None},
      {"radio.example.com/live", TInputFault::None},
      {"radio.example.com:8000/", TInputFault::EmptyMount},
      {"radio.example.com", TInputFault::EmptyMount},
      {"radio.example.com:8000/live,1", TInputFault::BadStreamId},
      // Ports.
      {"radio.example.com:0", TInputFault::BadPort},
      {"radio.example.com:70000", TInputFault::BadPort},
      {"radio.example.com:65536/live", TInputFault::BadPort},
      {"radio.example.com:/live", TInputFault::BadPort},
      {"radio.example.com:80a", TInputFault::BadPort},
      {"radio.example.com:99999999999999", TInputFault::BadPort},
      // Separators, blanks, characters, hosts.
      {"radio.example.com:8000:9000", TInputFault::SeveralColons},
      {"radio.example.com:8000/a:b", TInputFault::SeveralColons},
      {"radio example.com:8000", TInputFault::Spaces},
      {" radio.example.com:8000", TInputFault::Spaces},
      {"radio.example.com:8000/live\t", TInputFault::Spaces},
      {"r\xC3\xA4dio.example.com:8000", TInputFault::NotPlainText},
      {":8000", TInputFault::NoHost},
      {"/live", TInputFault::NoHost},
      {"radio@example.com:8000", TInputFault::BadHost},
      // Built-in server.
      {"[IA]:8000", TInputFault::None},
      {"[IL]:8000:50", TInputFault::None},
      {"[IA]:8000:0", TInputFault::None},
      {"[IA]:8000:1000", TInputFault::None},
      {"[IA]:8000:1001", TInputFault::BadInternal},
      {"[IA]:8000:-1", TInputFault::BadInternal},
      {"[IA]:8000:5:6", TInputFault::SeveralColons},
      {"[IA]:0", TInputFault::BadPort},
      {"[IA]:70000", TInputFault::BadPort},
      {"[IX]:8000", TInputFault::BadInternal},
      {"[IA]8000", TInputFault::BadInternal},
      // Windows Media push and pull.
      {"WMA=http://wms.example.com:8080/point", TInputFault::None},
      {"WMA=8080;5", TInputFault::None},
      {"WMA=8080;50", TInputFault::None},
      {"WMA=8080;51", TInputFault::BadWindowsMedia},
      {"WMA=8080;0", TInputFault::BadWindowsMedia},
      {"WMA=70000;5", TInputFault::BadPort},
      {"WMA=8080", TInputFault::BadWindowsMedia},
      {"WMA=http://wms.example.com:8080/", TInputFault::BadWindowsMedia},
      {"WMA=/point", TInputFault::BadWindowsMedia},
      {"WMAserver:8000", TInputFault::BadWindowsMedia},
  };
  // EXPECT keeps the loop going after a mismatch, and the quotes make leading blanks and empty
  // addresses visible in the failure text.
  for (const auto& c : cases) {
    EXPECT_EQ(CheckServerAddress(c.address), c.fault) << "\"" << c.address << "\"";
  }
}

TEST(EncoderInputCheck, PortsStopAt65535AndRelayHostsCarryNoPortOrSeparator) {
  EXPECT_EQ(ParsePort("1"), 1);
  EXPECT_EQ(ParsePort("65535"), 65535);
  // A leading zero is just a digit here; the number is read as decimal, not octal.
  EXPECT_EQ(ParsePort("08000"), 8000);
  // The last entry is 2^32 + 80. Arithmetic that wrapped at 32 bits would turn it into the valid
  // port 80, so the range must be checked before the value is narrowed. Signs, blanks and
  // exponents are refused even where a lenient number parser would skip or accept them.
  for (const char* bad : {"", "0", "65536", "70000", "-1", "+80", " 80", "80 ", "1e3", "4294967376"})
    EXPECT_FALSE(ParsePort(bad).has_value()) << "\"" << bad << "\"";

  EXPECT_EQ(CheckRelayHost("stats.example.com"), TInputFault::None);
  EXPECT_EQ(CheckRelayHost(""), TInputFault::NoHost);
  // A relay host allows no separator at all, so a single colon or comma already gives the
  // "several" fault that a server address earns only with one too many.
  EXPECT_EQ(CheckRelayHost("stats.example.com:8000"), TInputFault::SeveralColons);
  EXPECT_EQ(CheckRelayHost("a,b"), TInputFault::SeveralCommas);
  EXPECT_EQ(CheckRelayHost("stats example.com"), TInputFault::Spaces);
  EXPECT_EQ(CheckRelayHost("st\xC3\xA4ts"), TInputFault::NotPlainText);
  EXPECT_EQ(CheckRelayHost("stats/admin"), TInputFault::BadHost);
}

TEST(EncoderInputCheck, AddressesArePrintableAscii) {
  EXPECT_TRUE(IsPlainAscii(""));
  EXPECT_TRUE(IsPlainAscii("Brenvoy Stream - 24/7 ~ \"Rock\" & Pop"));
  // The literal is split because a hex escape takes as many hex digits as follow: unsplit, the "b"
  // and "e" of "ber" would become part of \x9C.
  EXPECT_FALSE(IsPlainAscii("Radio \xC3\x9C" "ber"));  // "Über"
  EXPECT_FALSE(IsPlainAscii("line\nbreak"));
  EXPECT_FALSE(IsPlainAscii("tab\there"));
  EXPECT_FALSE(IsPlainAscii("del\x7F"));
}

// Station texts may use any language's letters (each server kind gets them in
// its own encoding) but nothing that would break their header line.
TEST(EncoderInputCheck, StationTextsTakeAnyLettersButNoControlCharacters) {
  // Pairs a text with whether it is accepted. The last two rows are broken UTF-8: \xC3 announces a
  // second byte that is missing, and \xDC is followed by "b", which cannot continue a sequence.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"Brenvoy Stream - 24/7 ~ \"Rock\" & Pop", true},
      {"Radio \xC3\x9C" "ber", true},           // "Über"
      {"Caf\xC3\xA9 \xE2\x82\xAC 5", true},      // "Café € 5"
      {"\xE6\x9D\xB1\xE4\xBA\xAC FM", true},      // CJK
      {"line\nbreak", false},
      {"carriage\rreturn", false},
      {"tab\there", false},
      {"del\x7F", false},
      {"cut \xC3", false},                     // not UTF-8
      {"latin1 \xDC" "ber", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(IsStationText(text), ok) << text;
}

}  // namespace
