#pragma once
// One HTTP(S) GET on libcurl, for the title reader, the listener statistics
// and later the network-stream source. Safe defaults: TLS 1.2 or newer with
// the server's certificate and host name verified against the system's
// trusted roots; redirects followed (http and https only); one time-out for
// connecting and one for the whole exchange; the body capped; credentials go
// to libcurl as HTTP basic authentication and never into a URL; no text this
// returns ever holds the URL or a credential.
#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>

namespace platform::net {

struct HttpRequest {
  std::string url;
  // Sent as HTTP basic authentication when `user` is not empty.
  std::string user;
  std::string password;
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{2000};
  // Bounds the whole exchange: connecting, every redirect and the body.
  std::chrono::milliseconds total_timeout{4000};
  // A body longer than this fails the request.
  std::size_t max_body = 64 * 1024;
  bool follow_redirects = true;
  // A stop requested here ends the exchange within about 100 ms.
  std::stop_token stop;
};

struct HttpResponse {
  // The exchange completed and the final status is 2xx.
  bool ok = false;
  // The final HTTP status, 0 when none arrived.
  long status = 0;
  std::string body;
  // The final answer's Content-Type header, as sent ("" when none).
  std::string content_type;
  // Why it failed, for the log or the screen: never holds the URL, a user
  // name or a password. Empty when `ok`.
  std::string error;
};

HttpResponse HttpGet(const HttpRequest& request);

// The charset a Content-Type value names ("text/plain; charset=UTF-8" ->
// "utf-8", lower case), "" when none.
std::string CharsetOf(const std::string& content_type);

// Percent-encodes every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~),
// for a query value.
std::string PercentEncode(const std::string& text);

// Tests only: a CA bundle trusted in place of the system's roots (empty: the
// system's). Set before any request runs.
void SetTrustedCaFileForTests(std::string path);

}  // namespace platform::net
