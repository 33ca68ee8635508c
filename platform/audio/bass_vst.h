#pragma once
// The VST host's interface. The host is a shared library of its own beside the
// program ("libbass_vst.so"), loaded by name at run time; the program resolves
// the nine entry points below by name. Nothing here is linked into the program.
#include <cstdint>

#include "platform/audio/bass_defs.h"

// The host library's file name, looked up beside the program.
inline constexpr const char* kVstHostLibraryName = "libbass_vst.so";

// `path` is UTF-16 (char16_t) with this flag, else UTF-8.
inline constexpr DWORD BASS_VST_UNICODE = 0x80000000;

struct BASS_VST_INFO {
  char vendorName[80];
  char effectName[80];
  DWORD hasEditor;
  DWORD editorWidth;
  DWORD editorHeight;
};

struct BASS_VST_PARAM_INFO {
  char name[16];
  char unit[16];
  char display[16];
};

extern "C" {
// Loads the VST 2 effect at `path` and puts it into the channel's chain at
// `priority`; 0 when the file is no VST 2 effect (or fails to open).
using BASS_VST_ChannelSetDSP_t = DWORD (*)(DWORD channel, const void* path, DWORD flags, int priority);
// Takes the effect off its channel and unloads it.
using BASS_VST_ChannelRemoveDSP_t = BOOL (*)(DWORD channel, DWORD vst);
// Opens the effect's own editor inside the native window `parent` (an X11
// window id); 0 closes it.
using BASS_VST_EmbedEditor_t = BOOL (*)(DWORD vst, std::uintptr_t parent);
using BASS_VST_GetInfo_t = BOOL (*)(DWORD vst, BASS_VST_INFO* info);
using BASS_VST_GetParam_t = float (*)(DWORD vst, int index);
using BASS_VST_SetParam_t = BOOL (*)(DWORD vst, int index, float value);
using BASS_VST_GetParamCount_t = int (*)(DWORD vst);
using BASS_VST_Resume_t = BOOL (*)(DWORD vst);
using BASS_VST_GetParamInfo_t = BOOL (*)(DWORD vst, int index, BASS_VST_PARAM_INFO* info);
}
