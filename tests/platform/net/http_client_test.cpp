/*
 * Exercises the HTTP client's text helpers and its failure path, with no server needed. The helper
 * tests compare results with literal strings, while the request tests look at the ok flag and
 * error text that HttpGet returns. The tests share no state, so their order does not matter.
 */
#include "platform/net/http_client.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::net::CharsetOf;
using platform::net::HttpGet;
using platform::net::HttpRequest;
using platform::net::PercentEncode;

TEST(HttpClient, CharsetIsTakenFromTheContentTypeParameters) {
  // The last rows pin down whole-name matching: "mycharset=utf-8" is passed over and the later
  // "charset=koi8-r" is found. Expected values are lower case and unquoted.
  const struct {
    const char* content_type;
    const char* charset;
  } cases[] = {
      {"text/plain; charset=UTF-8", "utf-8"},
      {"text/html;charset=\"ISO-8859-1\"", "iso-8859-1"},
      {"text/plain; format=flowed; CharSet = windows-1252 ; x=y", "windows-1252"},
      {"text/plain", ""},
      {"", ""},
      {"text/plain; charsets=utf-8", ""},
      {"text/plain; mycharset=utf-8; charset=koi8-r", "koi8-r"},
      {"text/plain; charset=", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CharsetOf(c.content_type), c.charset) << c.content_type;
}

TEST(HttpClient, PercentEncodingLeavesOnlyTheUnreservedBytes) {
  EXPECT_EQ(PercentEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(PercentEncode("a b&c=d/e?f#g+h%"), "a%20b%26c%3Dd%2Fe%3Ff%23g%2Bh%25");
  // Encoding works byte by byte, so the two UTF-8 bytes of one letter give two escapes, and 0x01
  // keeps its leading zero.
  EXPECT_EQ(PercentEncode("\xC3\xA9\x01\xFF"), "%C3%A9%01%FF");
  EXPECT_EQ(PercentEncode(""), "");
}

// Requests that fail before any connection is made; none of them may echo
// the address or its credentials.
TEST(HttpClient, AddressesThatCannotBeFetchedFailWithoutNamingThem) {
  const char* urls[] = {
      "ftp://127.0.0.1:1/secret-path?token=s3cr3t",
      "file:///etc/secret-path",
      "http://[::1/secret-path",
      "",
  };
  for (const char* url : urls) {
    HttpRequest request;
    request.url = url;
    request.user = "someone";
    request.password = "s3cr3t";
    const auto response = HttpGet(request);
    EXPECT_FALSE(response.ok) << url;
    EXPECT_FALSE(response.error.empty()) << url;
    EXPECT_EQ(response.error.find("secret-path"), std::string::npos) << response.error;
    EXPECT_EQ(response.error.find("s3cr3t"), std::string::npos) << response.error;
    EXPECT_EQ(response.error.find("someone"), std::string::npos) << response.error;
  }
}

TEST(HttpClient, AStopRequestedBeforehandEndsTheRequestAtOnce) {
  std::stop_source stop;
  stop.request_stop();
  HttpRequest request;
  request.url = "http://127.0.0.1:1/";
  request.stop = stop.get_token();
  const auto response = HttpGet(request);
  EXPECT_FALSE(response.ok);
  // The exact text matters: a refused connection would also leave ok false, so only "stopped"
  // shows that the token ended the request.
  EXPECT_EQ(response.error, "stopped");
}

}  // namespace
