#pragma once
// A plug-in's shared object and the instance its entry point made: the part of
// loading that decides whether a file is a VST 2 plug-in at all.
#include <memory>
#include <string>

#include "platform/audio/vst_host/host_callback.h"
#include "platform/audio/vst_host/vst_abi.h"

namespace platform::audio::vst {

// The dlopen handle; closed with the object.
class SharedObject {
 public:
  explicit SharedObject(void* handle) : handle_(handle) {}
  ~SharedObject();
  SharedObject(const SharedObject&) = delete;
  SharedObject& operator=(const SharedObject&) = delete;

  void* Symbol(const char* name) const;

 private:
  void* handle_;
};

struct LoadedPlugin {
  std::unique_ptr<SharedObject> library;  // outlives the instance
  PluginDescriptor* plugin = nullptr;     // checked: the magic is right
};

// Loads `path` and asks its entry point ("VSTPluginMain", else "main") for an
// instance; the host callback answers it from `context` from then on (the
// context's address goes into the descriptor's first host word). On failure the result holds
// no plug-in and `error` the audio layer's error code: BASS_ERROR_FILEOPEN
// when there is no such file, BASS_ERROR_FILEFORM when it is not a loadable
// library, has no entry point, the entry point makes no instance, or what it
// makes is not a VST 2 descriptor.
LoadedPlugin LoadPlugin(const std::string& path, HostContext* context, int* error);

}  // namespace platform::audio::vst
