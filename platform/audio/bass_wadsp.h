#pragma once
// The host of DSP plug-in modules ("dsp_*.so"): shared objects with the C
// interface of their Windows counterparts (platform/audio/wadsp_module.h). A
// module file exports a header function that returns its list of DSP
// modules; each module has an init, a sample-modify and a quit function. The
// host loads module 0 of a file.
//
// A started module set on a channel runs in the channel's one processing
// chain, among its DSPs and effects, ordered by priority (higher first; equal
// ones in the order they were set). Its float blocks reach the module as
// 16-bit samples (clipped) and come back as float; the block keeps its length
// whatever frame count the module returns (internal/wadsp_host.h says how).
// Every call may come from any thread while the channel is read; taking a
// module off waits at most for the block it is processing. A 0, stale or
// freed handle fails with BASS_ERROR_HANDLE and does nothing else.
#include "platform/audio/bass_defs.h"

using HDSPPLUGIN = DWORD;

// Prepares the host; `window` is the window handle given to the modules (as
// their hwndParent) when they start.
BOOL BASS_WADSP_Init(DWORD window);
// Loads a plug-in file (UTF-8 path); 0 when it is not a loadable module:
// BASS_ERROR_FILEOPEN when it cannot be opened, BASS_ERROR_FILEFORM when it is
// no module file (no header function, no header, an unknown header version,
// no module 0, or a module without a sample function). A file that is loaded
// already gives the handle it has. The position, size and window procedure
// are accepted and not used.
HDSPPLUGIN BASS_WADSP_Load(const char* file, int x, int y, int width, int height, void* proc);
// The module's description (8-bit text, valid while the process runs); ""
// for 0 or a stale handle.
const char* BASS_WADSP_GetName(HDSPPLUGIN plugin);
// Runs the module's init; `module` and `hwnd` are accepted and not used.
// FALSE with BASS_ERROR_ALREADY when it runs already, BASS_ERROR_UNKNOWN when
// its init refuses.
BOOL BASS_WADSP_Start(HDSPPLUGIN plugin, DWORD module, DWORD hwnd);
// Puts the started module into the channel's chain at `priority`
// (BASS_ERROR_START when it is not started). A module has one place: set
// again, it moves there.
BOOL BASS_WADSP_ChannelSetDSP(HDSPPLUGIN plugin, DWORD channel, int priority);
// Takes the module off its channel (also when the channel has been freed);
// BASS_ERROR_HANDLE when it is on none. When it returns, the module is not
// running and is not called again.
BOOL BASS_WADSP_ChannelRemoveDSP(HDSPPLUGIN plugin);
// Runs the module's quit (after taking it off its channel).
BOOL BASS_WADSP_Stop(HDSPPLUGIN plugin);
// The module's configuration (modules without a window do nothing).
BOOL BASS_WADSP_Config(HDSPPLUGIN plugin);
// Kept with the plug-in: modules of this family ask their host window for
// these texts, and there is no such window here.
BOOL BASS_WADSP_SetSongTitle(HDSPPLUGIN plugin, const char* title);
BOOL BASS_WADSP_SetFileName(HDSPPLUGIN plugin, const char* file);
// Unloads every plug-in and takes each off its channel (stopping those that
// run); their handles go stale.
BOOL BASS_WADSP_Free();
