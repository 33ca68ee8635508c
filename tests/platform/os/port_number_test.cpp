/*
 * Runs one table of texts through both port parsers: white space around the number is allowed,
 * signs and inner spaces are not. They differ only for zero and blank text, which the listening
 * parser reads as 0 and the other refuses.
 */
#include "platform/os/port_number.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using platform::os::ParseListenPort;
using platform::os::ParsePortNumber;

TEST(PortNumber, OneGrammarForTypedPortsAndListeningPorts) {
  const struct {
    const char* text;
    std::optional<std::uint16_t> port;    // as a typed port number
    std::optional<std::uint16_t> listen;  // as the port a server listens on (0: any)
  } cases[] = {
      {"1", 1, 1},
      {"8000", 8000, 8000},
      {" 8000 ", 8000, 8000},
      {"\t8000\r\n", 8000, 8000},
      {"65535", 65535, 65535},
      {"65536", {}, {}},
      {"0", {}, 0},
      {"00000", {}, 0},
      {"", {}, 0},
      {"   ", {}, 0},
      {"-1", {}, {}},
      {"+80", {}, {}},
      {"80a", {}, {}},
      {"8 0", {}, {}},
      {"99999999999", {}, {}},
      {"000080", {}, {}},
  };
  // "000080" fails for its six digits although its value would fit, while "00000" is still read as
  // zero.
  for (const auto& c : cases) {
    EXPECT_EQ(ParsePortNumber(c.text), c.port) << '"' << c.text << '"';
    EXPECT_EQ(ParseListenPort(c.text), c.listen) << '"' << c.text << '"';
  }
}

}  // namespace
