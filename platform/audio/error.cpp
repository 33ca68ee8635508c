#include "platform/audio/error.h"

#include <atomic>

namespace {
thread_local int t_error = 0;
thread_local int t_asio_error = 0;
std::atomic<DWORD> g_next_handle{0x10000};
}  // namespace

int BASS_ErrorGetCode() { return t_error; }
int BASS_ASIO_ErrorGetCode() { return t_asio_error; }

namespace platform::audio {

void SetError(int code) { t_error = code; }
void SetAsioError(int code) { t_asio_error = code; }

DWORD NewHandle() {
  // 2^32 - 65536 handles: at a thousand a second that lasts for 49 days of
  // non-stop creation, far beyond any real session; 0 is never returned.
  DWORD value = g_next_handle.fetch_add(1, std::memory_order_relaxed);
  return value == 0 ? g_next_handle.fetch_add(1, std::memory_order_relaxed) : value;
}

}  // namespace platform::audio
