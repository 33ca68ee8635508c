#pragma once
// An entry point of the VST host library beyond the nine the program needs:
// how many blocks of an effect's output the host replaced by silence because
// the plug-in produced NaN or infinity. The audio thread only counts (it never
// logs); whoever runs the chain reads the count from time to time and writes
// one log line when it first turns non-zero. Optional: a binding that does not
// find it simply has no such report.
#include "platform/audio/bass_defs.h"

inline constexpr const char* kVstSilencedBlocksEntryName = "BASS_VST_GetSilencedBlocks";

extern "C" {
// The count since the effect was loaded; 0xFFFFFFFF for a handle that is no
// loaded effect (error BASS_ERROR_HANDLE).
using BASS_VST_GetSilencedBlocks_t = DWORD (*)(DWORD vst);
}
