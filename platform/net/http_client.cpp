#include "platform/net/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/os/ascii.h"

namespace platform::net {
namespace {

std::mutex ca_file_mutex;
std::string trusted_ca_file;  // guarded by ca_file_mutex; tests only

std::string TrustedCaFile() {
  std::lock_guard lock(ca_file_mutex);
  return trusted_ca_file;
}

void InitCurlOnce() {
  // curl_global_init is not thread-safe itself; every request passes here first.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// The easy handle is added to the multi handle only for the exchange, so it
// leaves it before either is freed, whatever ends the exchange.
class MultiMembership {
 public:
  MultiMembership(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) { curl_multi_add_handle(multi_, easy_); }
  ~MultiMembership() { curl_multi_remove_handle(multi_, easy_); }
  MultiMembership(const MultiMembership&) = delete;
  MultiMembership& operator=(const MultiMembership&) = delete;

 private:
  CURLM* multi_;
  CURL* easy_;
};

// What the callbacks collect while the exchange runs.
struct Exchange {
  std::size_t max_body = 0;
  std::string body;
  bool body_too_large = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t bytes = size * count;
  if (exchange.body.size() + bytes > exchange.max_body) {
    exchange.body_too_large = true;
    return 0;  // makes libcurl end the exchange with a write error
  }
  exchange.body.append(data, bytes);
  return bytes;
}

// The standard reason phrase of a status. The server's own phrase is never
// shown: a server may echo back what it was sent there (a password in a
// query value, the address).
const char* StandardReason(long status) {
  switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return nullptr;
  }
}

// The URL with any user name and password it holds removed: credentials
// travel only as basic authentication, so that a "@", ":" or "/" in a
// password can never change the host the request goes to.
UrlHandle ParseUrl(const std::string& text, CURLUcode& code) {
  UrlHandle url(curl_url());
  code = url ? curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_DEFAULT_SCHEME) : CURLUE_OUT_OF_MEMORY;
  if (code != CURLUE_OK) return nullptr;
  curl_url_set(url.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_OPTIONS, nullptr, 0);
  return url;
}

bool Contains(std::string_view text, std::string_view part) {
  return !part.empty() && text.find(part) != std::string_view::npos;
}

// libcurl's detailed message names the host and the cause, which is worth
// showing; but it is taken only when nothing of the address beyond the host,
// and no credential, can be in it. Otherwise the generic text for the code.
std::string SafeErrorText(CURLcode code, const char* detail, const HttpRequest& request, CURLU* url, CURL* easy) {
  const std::string_view text(detail);
  bool safe = !text.empty() && !Contains(text, "://") && !Contains(text, request.url) &&
              !Contains(text, request.user) && !Contains(text, request.password);
  for (const CURLUPart part : {CURLUPART_PATH, CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
    char* value = nullptr;
    if (safe && curl_url_get(url, part, &value, 0) == CURLUE_OK && value != nullptr) {
      const std::string_view piece(value);
      if (piece.size() > 1 && Contains(text, piece)) safe = false;
    }
    curl_free(value);
  }
  char* effective = nullptr;
  if (safe && curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    safe = !Contains(text, effective);
  }
  return safe ? std::string(text) : std::string(curl_easy_strerror(code));
}

void SetOptions(CURL* easy, const HttpRequest& request, CURLU* url, Exchange& exchange, char* error_buffer) {
  curl_easy_setopt(easy, CURLOPT_CURLU, url);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const std::string ca_file = TrustedCaFile(); !ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());  // libcurl copies the string
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  // A declared length past the cap fails before any of the body is read.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
  if (!request.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, request.user_agent.c_str());
  if (!request.user.empty()) {
    // Sent with the first request; libcurl keeps it from other hosts a redirect leads to.
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(easy, CURLOPT_USERNAME, request.user.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, request.password.c_str());
  }
}

// Runs the exchange on a multi handle of its own, so that a stop request can
// wake the wait at once instead of at libcurl's next progress call.
// Returns the transfer's result, or nothing when a stop ended it.
std::optional<CURLcode> Perform(CURL* easy, const std::stop_token& stop) {
  MultiHandle multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  const MultiMembership membership(multi.get(), easy);
  const std::stop_callback wake(stop, [&multi] { curl_multi_wakeup(multi.get()); });
  int running = 1;
  while (running > 0) {
    if (stop.stop_requested()) return std::nullopt;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return CURLE_FAILED_INIT;
    if (running > 0 && curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
      return CURLE_FAILED_INIT;
    }
  }
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) return message->data.result;
  }
  return CURLE_FAILED_INIT;
}

}  // namespace

HttpResponse HttpGet(const HttpRequest& request) {
  InitCurlOnce();
  HttpResponse response;
  CURLUcode url_code = CURLUE_OK;
  const UrlHandle url = ParseUrl(request.url, url_code);
  if (!url) {
    response.error = std::string("invalid address: ") + curl_url_strerror(url_code);
    return response;
  }
  const EasyHandle easy(curl_easy_init());
  if (!easy) {
    response.error = "cannot start an HTTP request";
    return response;
  }
  Exchange exchange;
  exchange.max_body = request.max_body;
  char error_buffer[CURL_ERROR_SIZE] = {};
  SetOptions(easy.get(), request, url.get(), exchange, error_buffer);

  const std::optional<CURLcode> result = Perform(easy.get(), request.stop);
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &response.status);
  const char* content_type = nullptr;
  if (curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type) {
    response.content_type = content_type;
  }
  response.body = std::move(exchange.body);

  if (!result) {
    response.error = "stopped";
  } else if (exchange.body_too_large || *result == CURLE_FILESIZE_EXCEEDED) {
    response.error = "answer too large (more than " + std::to_string(request.max_body) + " bytes)";
  } else if (*result != CURLE_OK) {
    response.error = SafeErrorText(*result, error_buffer, request, url.get(), easy.get());
  } else if (response.status < 200 || response.status > 299) {
    response.error = "HTTP " + std::to_string(response.status);
    if (const char* reason = StandardReason(response.status)) response.error += std::string(" ") + reason;
  } else {
    response.ok = true;
  }
  return response;
}

std::string CharsetOf(const std::string& content_type) {
  std::string_view rest(content_type);
  // The parameters follow the media type, each after a ";".
  for (auto semicolon = rest.find(';'); semicolon != std::string_view::npos; semicolon = rest.find(';')) {
    rest.remove_prefix(semicolon + 1);
    const std::string_view parameter = platform::os::Trim(rest.substr(0, rest.find(';')));
    const auto equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    if (!platform::os::EqualsNoCase(platform::os::Trim(parameter.substr(0, equals)), "charset")) continue;
    std::string_view value = platform::os::Trim(parameter.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return platform::os::ToLower(platform::os::Trim(value));
  }
  return {};
}

std::string PercentEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size() * 3);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0F];
    }
  }
  return encoded;
}

void SetTrustedCaFileForTests(std::string path) {
  std::lock_guard lock(ca_file_mutex);
  trusted_ca_file = std::move(path);
}

}  // namespace platform::net
