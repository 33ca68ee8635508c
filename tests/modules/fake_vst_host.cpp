// A VST host library for the plug-in host's tests: the nine entry points over
// effects that exist only in memory, so the tests decide what a file is. A
// file whose name holds "effect" loads (vendor "Fake", effect named after the
// file, parameters 0.1, 0.2, 0.3); one whose name holds "throws" throws from
// the load; anything else is no effect. Built a second time without
// BASS_VST_Resume, as an incomplete host.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/audio/bass_vst.h"

namespace {

// Keeps a process-wide map from handle to effect, which the entry points share.
// BASS_VST_ChannelSetDSP adds an entry when the file name allows it, BASS_VST_ChannelRemoveDSP
// erases it, and the calls in between look the handle up and answer FALSE or 0 when it is not
// there. The FakeVSTHost_ functions let a test read or change that state from outside the host
// interface. Nothing here takes a lock, so calls must not overlap.
struct Effect {
  std::string file;
  std::vector<float> params;
};

std::map<DWORD, Effect> gEffects;
// Raised before use, so the first handle is 1001. Handles are not reused after a removal, and 0
// stays free to mean a failed load.
DWORD gNextHandle = 1000;
int gLoads = 0;

// The flag decides the type behind the pointer: UTF-16 with BASS_VST_UNICODE, plain chars without
// it. The path must be zero-terminated either way. Folders are cut off, so "effects/plain.so"
// gives "plain.so" and does not count as an effect.
std::string FileName(const void* path, DWORD flags) {
  std::string text;
  if ((flags & BASS_VST_UNICODE) != 0) {
    // Enough for the tests' ASCII names.
    for (const auto* p = static_cast<const char16_t*>(path); *p != 0; ++p) text += static_cast<char>(*p);
  } else {
    text = static_cast<const char*>(path);
  }
  const auto slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

void CopyField(char* field, std::size_t size, const std::string& text) {
  // Clearing the field first leaves a terminator after the copy, which takes at most size - 1
  // characters. The size must be at least 1.
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(size - 1, text.size()));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) DWORD BASS_VST_ChannelSetDSP(DWORD, const void* path, DWORD flags, int) {
  // Counted before the name is looked at, so loads that throw or answer 0 count too.
  ++gLoads;
  const std::string file = FileName(path, flags);
  // Comes before the "effect" check: a name holding both words throws.
  if (file.find("throws") != std::string::npos) throw std::runtime_error("access violation");
  if (file.find("effect") == std::string::npos) return 0;
  const DWORD h = ++gNextHandle;
  gEffects[h] = Effect{file, {0.1f, 0.2f, 0.3f}};
  return h;
}

__attribute__((visibility("default"))) BOOL BASS_VST_ChannelRemoveDSP(DWORD, DWORD vst) {
  return gEffects.erase(vst) > 0 ? TRUE : FALSE;
}

__attribute__((visibility("default"))) BOOL BASS_VST_EmbedEditor(DWORD vst, std::uintptr_t) {
  return gEffects.count(vst) > 0 ? TRUE : FALSE;
}

__attribute__((visibility("default"))) BOOL BASS_VST_GetInfo(DWORD vst, BASS_VST_INFO* info) {
  const auto it = gEffects.find(vst);
  if (it == gEffects.end() || info == nullptr) return FALSE;
  CopyField(info->vendorName, sizeof info->vendorName, "Fake");
  // The name ends at the first dot: "effect_a.so" becomes "effect_a". Without a dot, find gives
  // npos and substr keeps it all.
  CopyField(info->effectName, sizeof info->effectName, it->second.file.substr(0, it->second.file.find('.')));
  info->hasEditor = 0;
  info->editorWidth = 0;
  info->editorHeight = 0;
  return TRUE;
}

__attribute__((visibility("default"))) float BASS_VST_GetParam(DWORD vst, int index) {
  const auto it = gEffects.find(vst);
  if (it == gEffects.end() || index < 0 || static_cast<std::size_t>(index) >= it->second.params.size()) return 0;
  return it->second.params[static_cast<std::size_t>(index)];
}

__attribute__((visibility("default"))) BOOL BASS_VST_SetParam(DWORD vst, int index, float value) {
  const auto it = gEffects.find(vst);
  if (it == gEffects.end() || index < 0 || static_cast<std::size_t>(index) >= it->second.params.size()) return FALSE;
  it->second.params[static_cast<std::size_t>(index)] = value;
  return TRUE;
}

__attribute__((visibility("default"))) int BASS_VST_GetParamCount(DWORD vst) {
  const auto it = gEffects.find(vst);
  return it == gEffects.end() ? 0 : static_cast<int>(it->second.params.size());
}

#ifndef FAKE_VST_HOST_INCOMPLETE
__attribute__((visibility("default"))) BOOL BASS_VST_Resume(DWORD vst) { return gEffects.count(vst) > 0 ? TRUE : FALSE; }
#endif

__attribute__((visibility("default"))) BOOL BASS_VST_GetParamInfo(DWORD vst, int index, BASS_VST_PARAM_INFO* info) {
  const auto it = gEffects.find(vst);
  if (it == gEffects.end() || info == nullptr || index < 0 ||
      static_cast<std::size_t>(index) >= it->second.params.size())
    return FALSE;
  char display[32];
  // Parameter 0 of a new effect shows as "0.10 dB".
  std::snprintf(display, sizeof display, "%.2f dB", static_cast<double>(it->second.params[static_cast<std::size_t>(index)]));
  CopyField(info->name, sizeof info->name, "Param " + std::to_string(index));
  CopyField(info->unit, sizeof info->unit, "dB");
  CopyField(info->display, sizeof info->display, display);
  return TRUE;
}

// Test controls.
__attribute__((visibility("default"))) void FakeVSTHost_SetParamCount(DWORD vst, int count) {
  const auto it = gEffects.find(vst);
  // Replaces the values as well as the count: every parameter becomes 0.5, including ones set
  // before.
  if (it != gEffects.end()) it->second.params.assign(static_cast<std::size_t>(count), 0.5f);
}
__attribute__((visibility("default"))) int FakeVSTHost_LiveEffects() { return static_cast<int>(gEffects.size()); }
__attribute__((visibility("default"))) int FakeVSTHost_Loads() { return gLoads; }
}
