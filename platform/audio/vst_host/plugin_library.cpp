#include "platform/audio/vst_host/plugin_library.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include "platform/audio/bass_defs.h"

namespace platform::audio::vst {
namespace {

// The entry point's names, newest first: plug-ins built for older hosts export
// only "main".
constexpr const char* kEntryPointNames[] = {"VSTPluginMain", "main"};

EntryPointFn FindEntryPoint(const SharedObject& library) {
  for (const char* name : kEntryPointNames) {
    if (void* symbol = library.Symbol(name)) return reinterpret_cast<EntryPointFn>(symbol);
  }
  return nullptr;
}

// Runs the entry point with `context` answering the plug-in's questions.
PluginDescriptor* MakeInstance(EntryPointFn entry, const HostContext* context) {
  SetLoadingContext(context);
  PluginDescriptor* plugin = nullptr;
  try {
    plugin = entry(&HostCallback);
  } catch (...) {
    plugin = nullptr;
  }
  SetLoadingContext(nullptr);
  return plugin;
}

LoadedPlugin Refuse(int code, int* error) {
  *error = code;
  return {};
}

}  // namespace

SharedObject::~SharedObject() { dlclose(handle_); }

void* SharedObject::Symbol(const char* name) const { return dlsym(handle_, name); }

LoadedPlugin LoadPlugin(const std::string& path, HostContext* context, int* error) {
  std::error_code missing;
  if (!std::filesystem::is_regular_file(path, missing)) return Refuse(BASS_ERROR_FILEOPEN, error);
  // Local binding: one plug-in's symbols never stand in for another's.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Refuse(BASS_ERROR_FILEFORM, error);
  auto library = std::make_unique<SharedObject>(handle);

  const EntryPointFn entry = FindEntryPoint(*library);
  if (entry == nullptr) return Refuse(BASS_ERROR_FILEFORM, error);
  PluginDescriptor* plugin = MakeInstance(entry, context);
  // A descriptor with the wrong magic is not closed: nothing in it can be
  // trusted to be a function.
  if (plugin == nullptr || plugin->magic != kDescriptorMagic) return Refuse(BASS_ERROR_FILEFORM, error);
  plugin->hostWord1 = reinterpret_cast<std::intptr_t>(context);
  *error = BASS_OK;
  return {std::move(library), plugin};
}

}  // namespace platform::audio::vst
