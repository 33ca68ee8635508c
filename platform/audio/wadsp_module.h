#pragma once
// The binary interface of a DSP plug-in module file ("dsp_*.so"), the one
// its Windows counterparts ("dsp_*.dll") have, with Windows handles as
// pointers. C and C++ can include it: a module is a plain C shared object.
//
// The file exports one function, WADSP_HEADER_FUNCTION, that takes nothing
// and returns the file's header. The header's getModule(i) returns module i
// of the file, or null past the last one. The host fills in hwndParent and
// hDllInstance before it calls:
//   init(module)            before any modifySamples; 0 = ready
//   modifySamples(module, samples, frames, bits, chans, rate)
//                           `samples` holds `frames` frames of `chans`
//                           interleaved 16-bit samples (`bits` is 16) and has
//                           room for twice as many frames: the module
//                           processes them in place and returns the frames it
//                           left there (normally `frames`)
//   config(module)          shows the module's settings, if it has any
//   quit(module)            after the last modifySamples (a later init
//                           starts the module again)
// init, config and quit come from the host's control threads, one at a time;
// modifySamples comes from the audio thread of the channel the module is on,
// one call at a time, and only between init and quit (config may run
// meanwhile, as it always could in this family). Every text is 8-bit. The
// host never writes description or userData.

#ifdef __cplusplus
extern "C" {
#endif

typedef struct WadspModule WadspModule;

struct WadspModule {
  const char* description;
  void* hwndParent;    // the host's window handle (a number on this platform)
  void* hDllInstance;  // the module file's library handle
  void (*config)(WadspModule* module);
  int (*init)(WadspModule* module);
  int (*modifySamples)(WadspModule* module, short* samples, int frames, int bits, int chans, int rate);
  void (*quit)(WadspModule* module);
  void* userData;  // the module's own
};

typedef struct WadspHeader {
  int version;  // WADSP_HEADER_VERSION
  const char* description;
  WadspModule* (*getModule)(int index);
} WadspHeader;

typedef WadspHeader* (*WadspGetHeaderFunction)(void);

#define WADSP_HEADER_FUNCTION "winampDSPGetHeader2"
// The version of the header layout above. Later headers append fields, which
// a host of this version does not read.
#define WADSP_HEADER_VERSION 0x20

#ifdef __cplusplus
}
#endif
