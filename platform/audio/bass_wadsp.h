#pragma once
// The host of DSP plug-in modules ("dsp_*.so"): shared objects with the C
// interface of their Windows counterparts. A module file exports a header
// function that returns its list of DSP modules; each module has an init, a
// sample-modify and a quit function. The host loads module 0 of a file.
#include "platform/audio/bass_defs.h"

using HDSPPLUGIN = DWORD;

// Prepares the host; `window` is the window handle given to the modules.
BOOL BASS_WADSP_Init(DWORD window);
// Loads a plug-in file (UTF-8 path); 0 when it is not a loadable module. The
// position, size and window procedure are accepted and not used.
HDSPPLUGIN BASS_WADSP_Load(const char* file, int x, int y, int width, int height, void* proc);
// The module's description (8-bit text); "" for 0 or a stale handle.
const char* BASS_WADSP_GetName(HDSPPLUGIN plugin);
// Runs the module's init; `module` and `hwnd` are accepted and not used.
BOOL BASS_WADSP_Start(HDSPPLUGIN plugin, DWORD module, DWORD hwnd);
// Puts the started module into the channel's chain at `priority`.
BOOL BASS_WADSP_ChannelSetDSP(HDSPPLUGIN plugin, DWORD channel, int priority);
BOOL BASS_WADSP_ChannelRemoveDSP(HDSPPLUGIN plugin);
// Runs the module's quit (after taking it off its channel).
BOOL BASS_WADSP_Stop(HDSPPLUGIN plugin);
// The module's configuration (modules without a window do nothing).
BOOL BASS_WADSP_Config(HDSPPLUGIN plugin);
BOOL BASS_WADSP_SetSongTitle(HDSPPLUGIN plugin, const char* title);
BOOL BASS_WADSP_SetFileName(HDSPPLUGIN plugin, const char* file);
// Unloads every plug-in and takes each off its channel; their handles go stale.
BOOL BASS_WADSP_Free();
