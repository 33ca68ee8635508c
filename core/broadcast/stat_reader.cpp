// The reading of one output's listeners: what is copied of the output, the
// requests by kind of server, the replies read with the one XML scanner, and
// the storing of the results with the peak rule.
#include <algorithm>
#include <charconv>

#include "core/broadcast/broadcast_stats.h"
#include "core/util/funcs_bass.h"
#include "core/util/wox_utils.h"
#include "platform/audio/bass.h"
#include "platform/audio/bass_enc.h"
#include "platform/net/http_client.h"
#include "platform/os/ascii.h"
#include "platform/xml/xml_scanner.h"

namespace {

// Shoutcast servers answer their admin pages to browser-like agents only.
constexpr const char* kStatsUserAgent = "Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; Trident/5.0)";
// This prefix in a relay's admin password selects the administrator's login in
// ReadIcecastRelayStats. It is never sent as part of the password there, which is why
// WithoutPassword masks the remainder separately.
constexpr std::string_view kAdminPrefix = "admin:";

std::string WithoutScheme(std::string address) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (platform::os::StartsWithNoCase(address, scheme)) address.erase(0, scheme.size());
  }
  return address;
}

// A server may echo what it was sent in its status line, the Shoutcast
// password included (it travels in the query): no form of the password may
// reach the error text that the status window shows.
std::string WithoutPassword(std::string text, const std::string& password) {
  std::vector<std::string> forms;
  for (const std::string& secret :
       {password, password.starts_with(kAdminPrefix) ? password.substr(kAdminPrefix.size()) : std::string()}) {
    // An empty form would be found at every position, and the replacing loop would insert stars
    // without end.
    if (secret.empty()) continue;
    forms.insert(forms.end(), {secret, platform::net::PercentEncode(secret), URLEncodeAnsi(secret)});
  }
  // Longest first, because one form can lie inside another: for "admin:xyz", masking "xyz" first
  // would leave "admin:***", and the longer form would no longer be found.
  std::ranges::sort(forms, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& form : forms) {
    // The search resumes after the three stars just written, so a password that itself contains
    // "*" is not found again in its own replacement.
    for (std::size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + 3)) {
      text.replace(at, form.size(), "***");
    }
  }
  return text;
}

// With a single name, ReadXmlValues stops at the first matching text. A reply without that element
// gives an empty value, which StatsCount turns into 0.
std::int32_t FirstCount(std::string_view xml, const std::string& name) {
  return StatsCount(ReadXmlValues(xml, {name}).front());
}

}  // namespace

// ---------------------------------------------------------------------------
// Requests and replies

std::string StatsHttpGet(const std::string& url, const std::string& user, const std::string& password,
                         std::stop_token stop) {
  platform::net::HttpRequest request;
  request.url = url;
  request.user = user;
  request.password = password;
  request.user_agent = kStatsUserAgent;
  request.connect_timeout = kStatsConnectTimeout;
  request.total_timeout = kStatsRequestTimeout;
  request.stop = std::move(stop);
  platform::net::HttpResponse response = platform::net::HttpGet(request);
  // A failed request leaves as an exception, which ReadStatsInfo turns into the output's error
  // text; callers therefore only get the body of a successful reply.
  if (!response.ok) throw EStatsHttpError(response.error);
  return std::move(response.body);
}

// Returns one value per name, in the order of the names; a name that was not met keeps an empty
// string. Names are compared without regard to letter case.
std::vector<std::string> ReadXmlValues(std::string_view xml, const std::vector<std::string>& names) {
  std::vector<std::string> values(names.size());
  if (names.empty()) return values;
  std::size_t hits = 0;
  platform::xml::ScanXml(xml, [&](const platform::xml::XmlPart& part) {
    if (part.kind != platform::xml::XmlPartKind::Text) return true;
    bool hit = false;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (platform::os::EqualsNoCase(part.name, names[i])) {
        values[i] = part.text;
        hit = true;
      }
    }
    if (hit) ++hits;
    // Returning false ends the scan. The count is of matching texts, so for two names the scan
    // stops at the second match and the rest of the reply is not walked.
    return hits < names.size();
  });
  return values;
}

// Works in two states: until the source tag with the wanted mount is met everything is skipped,
// including a server-wide listener total ahead of it; then the first "listeners" text is the
// result. The mount must match exactly, letter case included, and an unknown mount gives 0.
std::int32_t ReadIcecastMountListeners(std::string_view xml, std::string_view mount) {
  using platform::xml::XmlPartKind;
  bool inMount = false;
  std::int32_t listeners = 0;
  platform::xml::ScanXml(xml, [&](const platform::xml::XmlPart& part) {
    if (!inMount) {
      inMount = part.kind == XmlPartKind::StartTag && platform::os::EqualsNoCase(part.name, "source") &&
                part.Attribute("mount") == mount;
      return true;
    }
    if (part.kind != XmlPartKind::Text || !platform::os::EqualsNoCase(part.name, "listeners")) return true;
    listeners = StatsCount(part.text);
    return false;
  });
  return listeners;
}

// The whole text must be a number that fits 32 bits: "+12" gives 12, while "12 users", an empty
// text or an overflow gives 0. The plus is removed by hand because from_chars does not accept one.
std::int32_t StatsCount(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return value;
}

// ---------------------------------------------------------------------------
// TStatReader

TStatReader::TStatReader(TBroadcastSettings& settings, std::stop_token stop)
    : FSettings(settings), FStop(std::move(stop)) {}

// Copies under the lock what one reading needs, so that the slow requests of ReadStatsInfo can run
// without holding it. scSkip means go on with the next index; scEnd means the index lies outside
// the list.
TStatReader::TServerChoice TStatReader::SetStatsServer(std::int32_t index) {
  TOutputsLockGuard lock;
  TBroadcastOutputs& outputs = FSettings.BOutputs();
  if (index < 0 || static_cast<std::size_t>(index) >= outputs.Count()) return scEnd;
  const TBroadcastOutput& output = outputs.Items(static_cast<std::size_t>(index));
  if (!output.bEnabled() || !FSettings.bEnableBroadcast()) return scSkip;
  InEncoderID = output.ID();
  hEncoder = output.hEncoder;
  sServer = WithoutScheme(output.sServer());
  Password = output.sPassword();
  if (output.bUseRelay()) {
    RelayServer = output.sRelayAddress();
    RelayMount = output.sRelayMount();
    RelayType = output.iRelayType();
    Password = output.sAdminPassword();
  } else {
    // -1 makes ReadStatsInfo ask the output's own server; relay fields left from an earlier output
    // are then not looked at.
    RelayType = -1;
  }
  return scRead;
}

// Needs a preceding SetStatsServer that returned scRead. The results are reset first, so a failed
// reading ends with 0 listeners, no peak (-1) and an error text instead of the previous output's
// numbers.
void TStatReader::ReadStatsInfo() {
  L = 0;
  PL = -1;
  IntSrv = false;
  FStatError.clear();
  try {
    switch (RelayType) {
      case -1: ReadOutputStats(); break;
      // ReadShoutcastStats expects the stream number after a comma, so a relay mount of "2" is
      // passed as "host,2".
      case rtShoutcast: ReadShoutcastStats(RelayMount.empty() ? RelayServer : RelayServer + "," + RelayMount); break;
      case rtIcecast: ReadIcecastRelayStats(); break;
      default: break;
    }
  } catch (const std::exception& error) {
    FStatError = WithoutPassword(error.what(), Password);
  }
}

void TStatReader::ReadOutputStats() {
  if (sServer.starts_with("[I")) {
    IntSrv = true;  // the built-in server counts its own listeners
    return;
  }
  switch (GetServerType(sServer)) {
    case skShoutcast1:
    case skShoutcast2: ReadShoutcastStats(sServer); break;
    case skIcecast: {
      const char* xml = BASS_Encode_CastGetStats(hEncoder, BASS_ENCODE_STATS_ICE, nullptr);
      if (xml == nullptr) throw EStatParseError(GetBassErrorText(BASS_ErrorGetCode(), true) + " (CastGetStats)");
      L = FirstCount(xml, "Listeners");
      break;
    }
    // The Windows Media encoder add-on never loads on this platform (see the
    // connection thread), so there is no client count to ask for.
    case skWMA:
    default: break;
  }
}

void TStatReader::ReadShoutcastStats(std::string_view address) {
  const std::size_t comma = address.find(',');
  const std::string host(address.substr(0, comma));
  // Without a comma the first stream is asked for.
  const std::string sid = comma == std::string_view::npos ? "1" : std::string(address.substr(comma + 1));
  // The password is a query value of these pages, encoded so that no
  // character of it can end the value or the address.
  const std::string body = Get("http://" + host + "/admin.cgi?pass=" + platform::net::PercentEncode(Password) +
                                   "&mode=viewxml&page=1&sid=" + platform::net::PercentEncode(sid),
                               {}, {});
  const std::vector<std::string> values = ReadXmlValues(body, {"CURRENTLISTENERS", "PEAKLISTENERS"});
  L = StatsCount(values[0]);
  PL = StatsCount(values[1]);
}

// With the "admin:" prefix the server's statistics page is read, for one mount or, when none is
// set, for the first listener count on the page. Otherwise the source login asks for the clients
// of the one mount.
void TStatReader::ReadIcecastRelayStats() {
  if (Password.starts_with(kAdminPrefix)) {
    const std::string body = Get("http://" + RelayServer + "/admin/stats", "admin", Password.substr(kAdminPrefix.size()));
    L = RelayMount.empty() ? FirstCount(body, "listeners") : ReadIcecastMountListeners(body, RelayMount);
    return;
  }
  const std::string body =
      Get("http://" + RelayServer + "/admin/listclients?mount=" + URLEncodeAnsi(RelayMount), "source", Password);
  L = FirstCount(body, "Listeners");
}

std::string TStatReader::Get(const std::string& url, const std::string& user, const std::string& password) const {
  return StatsHttpGet(url, user, password, FStop);
}

// Finds the output again by its ID, since its position may have changed while the request ran. -1
// means that it is gone or has been switched off, and its results must then not be stored.
std::int32_t TStatReader::EncoderIndex() const {
  const TBroadcastOutputs& outputs = FSettings.BOutputs();
  for (std::size_t i = 0; i < outputs.Count(); ++i) {
    const TBroadcastOutput& output = outputs.Items(i);
    if (output.ID() != InEncoderID) continue;
    return output.bEnabled() && FSettings.bEnableBroadcast() ? static_cast<std::int32_t>(i) : -1;
  }
  return -1;
}

// The index must come from EncoderIndex and not be -1. Neither method takes the outputs lock
// itself.
void TStatReader::UpdateEncoderData(std::int32_t index) {
  TBroadcastOutput& output = FSettings.BOutputs().Items(static_cast<std::size_t>(index));
  if (IntSrv) L = output.Listeners();
  // The stored peak never falls. With a stored peak of 30, a server peak of 25 and 32 listeners it
  // becomes 32; with a stored peak of 10 and a server peak of 25 it becomes 25.
  if (PL == -1 || output.PeakListeners() >= PL) {
    if (L > output.PeakListeners()) output.PeakListeners(L);
  } else {
    output.PeakListeners(PL);
  }
  output.Listeners(L);
  output.StatsError = FStatError;
}
