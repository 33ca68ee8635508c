#include "core/title/jiv_metadata.h"

#include <fcntl.h>
#include <iconv.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "core/model/BaseType.h"
#include "core/title/jiv_xmlfile.h"
#include "platform/net/http_client.h"
#include "platform/os/main_thread.h"
#include "platform/os/text_codec.h"
#include "platform/os/unique_fd.h"

std::unique_ptr<TMetadataReaderThrd> MetadataReader;

namespace {

using namespace std::chrono_literals;

constexpr auto kCyclePause = 1000ms;
constexpr auto kConnectTimeout = 2000ms;
// Connecting plus reading, each bounded by 2 s: a server that trickles an
// endless body (an audio stream given by mistake) ends here too.
constexpr auto kRequestTimeout = 4000ms;
constexpr std::size_t kMaxTitleBody = 64 * 1024;
constexpr const char* kNoNetworkStream = "undefined";

// The relayed stream's title, set by the network-stream source. Both are
// constant-initialised: no start-up code runs for them.
std::mutex gNetworkTitleLock;
std::optional<std::function<std::string()>> gNetworkTitleHook;

// ---- Reading and decoding ---------------------------------------------------

// The whole file, or nothing when it cannot be read. Only regular files are
// read: a FIFO or a device given by mistake would block or never end.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  platform::os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
    if (got == 0) return bytes;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

std::string Utf8Lossy(std::string_view bytes) {
  if (platform::os::IsValidUtf8(bytes)) return std::string(bytes);
  return platform::os::Utf16ToUtf8Lossy(platform::os::Utf8ToUtf16Lossy(bytes));
}

std::string Utf16BytesToUtf8(std::string_view bytes, bool bigEndian) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto first = static_cast<unsigned char>(bytes[i]);
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    units.push_back(static_cast<char16_t>(bigEndian ? (first << 8) | second : (second << 8) | first));
  }
  // A lone last byte is half a character.
  if (bytes.size() % 2 != 0) units.push_back(u'\uFFFD');
  return platform::os::Utf16ToUtf8Lossy(units);
}

// The text after a byte-order mark, decoded; nothing without a mark.
std::optional<std::string> DecodeByByteOrderMark(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return Utf8Lossy(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return Utf16BytesToUtf8(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return Utf16BytesToUtf8(bytes.substr(2), true);
  return std::nullopt;
}

struct IconvCloser {
  iconv_t cd;
  ~IconvCloser() { iconv_close(cd); }
};

// Any other charset, through iconv; a byte it cannot convert becomes U+FFFD.
// Nothing when iconv does not know the charset.
std::optional<std::string> IconvToUtf8(std::string_view bytes, const std::string& charset) {
  const iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  const IconvCloser closer{cd};
  std::string text;
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  char buffer[4096];
  while (inLeft > 0) {
    char* out = buffer;
    std::size_t outLeft = sizeof buffer;
    const std::size_t done = iconv(cd, &in, &inLeft, &out, &outLeft);
    text.append(buffer, static_cast<std::size_t>(out - buffer));
    if (done != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
    text.append("\xEF\xBF\xBD");
    ++in;
    --inLeft;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* out = buffer;
  std::size_t outLeft = sizeof buffer;
  iconv(cd, nullptr, nullptr, &out, &outLeft);
  text.append(buffer, static_cast<std::size_t>(out - buffer));
  return text;
}

std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// A charset name as sent or declared; only the characters such names use, so
// nothing else reaches iconv's name parsing.
bool IsPlainCharsetName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':';
    if (!plain) return false;
  }
  return true;
}

// `bytes` in the named charset (lower case); nothing for an unknown one.
std::optional<std::string> DecodeCharset(std::string_view bytes, const std::string& charset) {
  if (charset == "utf-8" || charset == "utf8") {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    return Utf8Lossy(bytes);
  }
  if (charset == "windows-1252" || charset == "cp1252" || charset == "x-cp1252") {
    return platform::os::Windows1252ToUtf8Lossy(bytes);
  }
  if (charset == "utf-16le") return Utf16BytesToUtf8(bytes, false);
  if (charset == "utf-16be") return Utf16BytesToUtf8(bytes, true);
  if (charset == "utf-16") {
    if (auto text = DecodeByByteOrderMark(bytes)) return text;
    return Utf16BytesToUtf8(bytes, true);
  }
  if (!IsPlainCharsetName(charset)) return std::nullopt;
  return IconvToUtf8(bytes, charset);
}

// The encoding named by the XML declaration at the very start of the bytes
// (lower case), "" when there is none.
std::string DeclaredXmlEncoding(std::string_view bytes) {
  if (!bytes.starts_with("<?xml")) return {};
  const std::size_t end = bytes.find("?>");
  if (end == std::string_view::npos) return {};
  const std::string_view declaration = bytes.substr(0, end);
  std::size_t pos = declaration.find("encoding");
  if (pos == std::string_view::npos) return {};
  pos += 8;
  const auto skipBlanks = [&] {
    while (pos < declaration.size() && static_cast<unsigned char>(declaration[pos]) <= ' ') ++pos;
  };
  skipBlanks();
  if (pos >= declaration.size() || declaration[pos] != '=') return {};
  ++pos;
  skipBlanks();
  if (pos >= declaration.size() || (declaration[pos] != '"' && declaration[pos] != '\'')) return {};
  const char quote = declaration[pos++];
  const std::size_t close = declaration.find(quote, pos);
  if (close == std::string_view::npos) return {};
  return LowerAscii(declaration.substr(pos, close - pos));
}

std::vector<std::string> SplitLines(std::string_view text) {
  // The settings' texts and every title sent end at a NUL: a title never holds one.
  text = text.substr(0, text.find('\0'));
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] != '\r' && text[pos] != '\n') ++pos;
    lines.emplace_back(text.substr(start, pos - start));
    if (pos < text.size() && text[pos] == '\r') ++pos;
    if (pos < text.size() && text[pos] == '\n') ++pos;
  }
  return lines;
}

// Without leading and trailing white space and control characters.
std::string TrimTitle(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  return std::string(text.substr(begin, end - begin));
}

std::string ReadTextFileTitle(const std::string& path, bool firstLineOnly) {
  const auto bytes = ReadWholeFile(path);
  if (!bytes) return {};
  const std::vector<std::string> lines = TextFileLines(*bytes);
  if (firstLineOnly) return lines.empty() ? std::string{} : lines.front();
  return TrimTitle(JoinLines(lines));
}

std::string ReadXmlFileTitle(const std::string& path, const std::string& templ) {
  const auto bytes = ReadWholeFile(path);
  if (!bytes) return {};
  return RenderXMLTemplate(JoinLines(XmlFileLines(*bytes)), templ);
}

std::string ReadUrlTitle(const std::string& url, std::stop_token stop) {
  platform::net::HttpRequest request;
  request.url = url;
  request.user_agent = kMetadataUserAgent;
  request.connect_timeout = kConnectTimeout;
  request.total_timeout = kRequestTimeout;
  request.max_body = kMaxTitleBody;
  request.follow_redirects = true;
  request.stop = std::move(stop);
  const platform::net::HttpResponse response = platform::net::HttpGet(request);
  if (!response.ok) return {};
  return DecodeTitleBody(response.body, response.content_type);
}

}  // namespace

// ---- Text decoding ----------------------------------------------------------

std::vector<std::string> TextFileLines(std::string_view bytes) {
  if (auto text = DecodeByByteOrderMark(bytes)) return SplitLines(*text);
  return SplitLines(platform::os::Windows1252ToUtf8Lossy(bytes));
}

std::vector<std::string> XmlFileLines(std::string_view bytes) {
  if (auto text = DecodeByByteOrderMark(bytes)) return SplitLines(*text);
  // UTF-16 without a mark still shows itself by its first "<?".
  if (bytes.starts_with(std::string_view("<\0?\0", 4))) return SplitLines(Utf16BytesToUtf8(bytes, false));
  if (bytes.starts_with(std::string_view("\0<\0?", 4))) return SplitLines(Utf16BytesToUtf8(bytes, true));
  const std::string declared = DeclaredXmlEncoding(bytes);
  // A declaration readable byte by byte cannot be in a two- or four-byte encoding.
  const bool multiByteClaim = declared.starts_with("utf-16") || declared.starts_with("utf-32") ||
                              declared.starts_with("ucs");
  if (!declared.empty() && !multiByteClaim) {
    if (auto text = DecodeCharset(bytes, declared)) return SplitLines(*text);
  }
  return SplitLines(Utf8Lossy(bytes));
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text.append(line);
    text.append("\r\n");
  }
  return text;
}

std::string DecodeTitleBody(std::string_view body, const std::string& contentType) {
  const std::string charset = platform::net::CharsetOf(contentType);
  if (!charset.empty()) {
    if (auto text = DecodeCharset(body, LowerAscii(charset))) return *text;
  }
  if (platform::os::IsValidUtf8(body)) return std::string(body);
  return platform::os::Windows1252ToUtf8Lossy(body);
}

// ---- The relayed stream's title ---------------------------------------------

void SetNetworkSourceTitleHook(std::function<std::string()> hook) {
  std::lock_guard lock(gNetworkTitleLock);
  if (hook) {
    gNetworkTitleHook = std::move(hook);
  } else {
    gNetworkTitleHook.reset();
  }
}

std::string GetNetworkSourceTitle() {
  std::lock_guard lock(gNetworkTitleLock);
  return gNetworkTitleHook ? (*gNetworkTitleHook)() : std::string(kNoNetworkStream);
}

// ---- TMetadataReaderThrd ----------------------------------------------------

TMetadataReaderThrd::TMetadataReaderThrd() = default;

TMetadataReaderThrd::~TMetadataReaderThrd() {
  // First, so that no callback of a read request runs once the reader goes,
  // not even one the join below serves.
  FAlive.reset();
  if (FThread.joinable()) {
    FThread.request_stop();
    platform::os::JoinServingMainThread(FThread);
  }
}

void TMetadataReaderThrd::Start() {
  if (FThread.joinable()) return;
  FThread = std::jthread([this](std::stop_token stop) { Execute(std::move(stop)); });
}

std::string TMetadataReaderThrd::GetTitle() const {
  std::shared_lock lock(MDSync);
  return FTitle;
}

void TMetadataReaderThrd::DoReadTitle(std::stop_token stop) {
  std::string title;
  try {
    title = ReadTitle(SourceCopy(), std::move(stop));
  } catch (...) {
    // Any failure of the source (a template path that is empty included)
    // leaves an empty title; the reader reports nothing.
    title.clear();
  }
  std::unique_lock lock(MDSync);
  FTitle = std::move(title);
}

void TMetadataReaderThrd::CopySettings() {
  TOutputsLockGuard outputs;
  if (!PelmorIni) return;
  std::lock_guard lock(FSettingsLock);
  PelmorIni->AssignTo(FPelmorIni);
}

bool TMetadataReaderThrd::ReadTitleNow(std::function<void()> onTitleRead) {
  // A fresh read from the source as configured now, not as the last cycle
  // copied it.
  CopySettings();
  std::int32_t source;
  {
    std::lock_guard lock(FSettingsLock);
    source = FPelmorIni.MetaType;
  }
  if (source != msURL && source != msNetworkStream) {
    DoReadTitle();
    if (onTitleRead) onTitleRead();
    return true;
  }
  {
    std::lock_guard lock(FWakeLock);
    FReadRequested = true;
    if (onTitleRead) FAfterRead.push_back(std::move(onTitleRead));
  }
  FWake.notify_all();
  return false;
}

TMetadataReaderThrd::TTitleSource TMetadataReaderThrd::SourceCopy() const {
  std::lock_guard lock(FSettingsLock);
  TTitleSource source;
  source.MetaType = FPelmorIni.MetaType;
  source.Metafile = FPelmorIni.Metafile;
  source.MetaText = FPelmorIni.MetaText;
  source.MetaURL = FPelmorIni.MetaURL;
  source.MetaTextFirstLine = FPelmorIni.MetaTextFirstLine;
  source.MetaXmlFile = FPelmorIni.MetaXmlFile;
  source.MetaXmlFormat = FPelmorIni.MetaXmlFormat;
  return source;
}

std::string TMetadataReaderThrd::ReadTitle(const TTitleSource& source, std::stop_token stop) {
  switch (source.MetaType) {
    case msTextFile:
      return ReadTextFileTitle(source.Metafile, source.MetaTextFirstLine);
    case msFixedText:
      return source.MetaText;
    case msURL:
      return ReadUrlTitle(source.MetaURL, std::move(stop));
    case msNetworkStream:
      return GetNetworkSourceTitle();
    case msXmlFile:
      return ReadXmlFileTitle(source.MetaXmlFile, source.MetaXmlFormat);
    default:
      return {};
  }
}

void TMetadataReaderThrd::Execute(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "MetadataThread");
  while (!stop.stop_requested()) {
    // Requests made from here on wait for the next cycle: this read may have
    // begun before what they asked for happened.
    std::vector<std::function<void()>> afterRead = TakeReadRequests();
    platform::os::RunInMainThread([this, &stop] {
      if (!stop.stop_requested()) CopySettings();
    });
    if (stop.stop_requested()) break;
    DoReadTitle(stop);
    QueueAfterRead(std::move(afterRead));
    WaitForNextCycle(stop);
  }
}

std::vector<std::function<void()>> TMetadataReaderThrd::TakeReadRequests() {
  std::lock_guard lock(FWakeLock);
  FReadRequested = false;
  return std::exchange(FAfterRead, {});
}

void TMetadataReaderThrd::QueueAfterRead(std::vector<std::function<void()>> callbacks) {
  for (auto& callback : callbacks) {
    platform::os::QueueInMainThread([alive = FAliveWatch, callback = std::move(callback)] {
      if (!alive.expired()) callback();
    });
  }
}

void TMetadataReaderThrd::WaitForNextCycle(std::stop_token stop) {
  std::unique_lock lock(FWakeLock);
  FWake.wait_for(lock, stop, kCyclePause, [this] { return FReadRequested; });
}

// ---- Module -----------------------------------------------------------------

void StartMetadataReader() {
  if (MetadataReader) return;
  MetadataReader = std::make_unique<TMetadataReaderThrd>();
  MetadataReader->Start();
}

void StopMetadataReader() {
  // MetadataReader is clear before the reader goes: a main-thread call served
  // while its thread ends finds no reader.
  std::unique_ptr<TMetadataReaderThrd> reader = std::move(MetadataReader);
  reader.reset();
}

void JivMetadataInitialize() {}

void JivMetadataFinalize() {
  StopMetadataReader();
  SetNetworkSourceTitleHook({});
}
