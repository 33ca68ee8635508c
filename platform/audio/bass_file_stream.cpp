// The file and URL stream entry points, around the file sources of
// internal/file_source.cpp.
#include <string>

#include "platform/audio/bass.h"
#include "platform/audio/internal/file_source.h"
#include "platform/os/text_codec.h"

using namespace platform::audio;

HSTREAM BASS_StreamCreateFile(BOOL mem, const void* file, QWORD offset, QWORD length, DWORD flags) {
  if (mem) return Fail(BASS_ERROR_ILLPARAM, HSTREAM{0});  // memory streams are not used
  if (!file) return Fail(BASS_ERROR_FILEOPEN, HSTREAM{0});
  const std::string path = (flags & BASS_UNICODE) ? platform::os::Utf16ToUtf8Lossy(static_cast<const char16_t*>(file))
                                                  : std::string(static_cast<const char*>(file));
  if (path.empty()) return Fail(BASS_ERROR_FILEOPEN, HSTREAM{0});
  int error = BASS_OK;
  auto source = OpenFileSource(path, offset, length, error);
  if (!source) return Fail(error, HSTREAM{0});
  return internal::CreateSourceChannel(std::move(source), flags & ~BASS_UNICODE);
}

HSTREAM BASS_StreamCreateURL(const void* /*url*/, DWORD /*offset*/, DWORD /*flags*/, DOWNLOADPROC* /*proc*/,
                             void* /*user*/) {
  return Fail(BASS_ERROR_NOTAVAIL, HSTREAM{0});
}
