// The built-in server's side of the engine: its buffer size, the client
// callback that counts listeners and enforces the listener limit, and the
// client log.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/broadcast/broadcast_engine.h"
#include "core/log/wox_logger.h"
#include "platform/audio/bass.h"
#include "core/util/wox_utils.h"

using namespace broadcast_engine;

namespace {

constexpr std::int32_t kFlacBufferBitrate = 1400;  // stands in for a FLAC output's bit rate

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

// The content type a listener is told; the cast servers get other ones.
const char* ListenerContentType(std::int32_t format) {
  switch (format) {
    case ofMP3: return "audio/mpeg";
    case ofOGG:
    case ofFLAC:
    case ofOPUS: return "application/ogg";
    case ofAAC:
    case ofAACPlus: return "audio/aacp";
    default: return nullptr;
  }
}

}  // namespace

DWORD InternalServerBufferBytes(std::int32_t format, std::int32_t bitrate, std::int32_t bufferMs) {
  const std::int32_t rate = format == ofFLAC ? kFlacBufferBitrate : bitrate;
  // One unit is the buffer time's worth of kbit/s in KiB, rounded half to even.
  const double units = std::nearbyint(static_cast<double>(rate) * bufferMs / 1000.0 / 8.0);
  return static_cast<DWORD>(std::clamp(units, 0.0, 1e6)) * 1024u * 2u;
}

BOOL InternalServerClientProc(HENCODE handle, BOOL connect, const char* client, char* headers, void*) {
  TOutputsLockGuard lock;
  if (!Engine || !Engine->Settings || handle == 0) return FALSE;
  const std::int32_t index = FindOutput(WithEncoder(handle));
  if (index < 0) return FALSE;
  TBroadcastOutput& output = OutputAt(index);

  const std::int32_t count = output.Listeners() + (connect ? 1 : -1);
  TIntServerLog::Log(std::string(connect ? "CONN" : "DCON") + "\t" + WithoutLineBreaks(client ? client : ""));
  const std::int32_t limit = SplitInternalServerAddress(output.sServer()).maxListeners;
  if (!connect || limit == 0 || limit >= count) {
    output.Listeners(count);
    if (count > output.PeakListeners()) output.PeakListeners(count);
    if (connect && headers != nullptr) {
      const char* type = ListenerContentType(output.iFormat());
      std::snprintf(headers, BASS_ENCODE_SERVER_HEADERS_SIZE, "HTTP/1.0 200 OK\r\n%s%s%s\r\n",
                    type ? "Content-Type: " : "", type ? type : "", type ? "\r\n" : "");
    }
    return TRUE;
  }
  TIntServerLog::Log("ERROR Unable to connect: listener limit reached");
  if (headers != nullptr) std::snprintf(headers, BASS_ENCODE_SERVER_HEADERS_SIZE, "HTTP/1.0 403 Server Full\r\n\r\n");
  return FALSE;
}

// Every call comes from InternalServerClientProc with the output lock held,
// so two lines are never written at once.
void TIntServerLog::Log(const std::string& text) {
  if (!Engine) return;
  const std::string folder = Engine->DataFolder + "Log/";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  // "e": no encoder program started meanwhile inherits the descriptor.
  const std::unique_ptr<FILE, FileCloser> file(std::fopen((folder + "internalserver.txt").c_str(), "abe"));
  if (!file) return;  // the line is lost
  const std::string line = LogTimeStamp() + "\t" + text + "\r\n";
  std::fwrite(line.data(), 1, line.size(), file.get());
}
