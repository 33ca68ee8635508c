// The DSP plug-in host's entry points, around the plug-ins of
// internal/wadsp_host.cpp.
#include "platform/audio/bass_wadsp.h"

#include <atomic>
#include <mutex>

#include "platform/audio/error.h"
#include "platform/audio/internal/handle_table.h"
#include "platform/audio/internal/wadsp_host.h"

using namespace platform::audio;

namespace {

struct Host {
  internal::HandleTable<WadspPlugin> plugins;
  // Loads and the free run one at a time, so that one file never gets two
  // plug-ins over its one module.
  std::mutex load_mutex;
  std::atomic<std::uintptr_t> window{0};
};
Host& TheHost() {
  static Host host;
  return host;
}

std::shared_ptr<WadspPlugin> FindPlugin(HDSPPLUGIN plugin) { return TheHost().plugins.Find(plugin); }

BOOL Result(int code) { return code == BASS_OK ? Succeed(TRUE) : Fail(code, FALSE); }

// Runs `call` on the plug-in; a 0 or stale handle fails with BASS_ERROR_HANDLE.
template <typename Call>
BOOL WithPlugin(HDSPPLUGIN plugin, Call&& call) {
  const auto found = FindPlugin(plugin);
  return found ? Result(call(*found)) : Fail(BASS_ERROR_HANDLE, FALSE);
}

}  // namespace

BOOL BASS_WADSP_Init(DWORD window) {
  TheHost().window.store(window);
  return Succeed(TRUE);
}

HDSPPLUGIN BASS_WADSP_Load(const char* file, int, int, int, int, void*) {
  Host& host = TheHost();
  std::lock_guard lock(host.load_mutex);
  int error = BASS_OK;
  auto plugin = WadspPlugin::Load(file, error);
  if (!plugin) return Fail(error, HDSPPLUGIN{0});
  // A module file is loaded once: the library (opened again, the same one)
  // holds one module, which cannot serve two plug-ins.
  const auto loaded = host.plugins.Select([&](const WadspPlugin& p) { return p.Library() == plugin->Library(); });
  if (!loaded.empty()) return Succeed(loaded.front()->Handle());
  const HDSPPLUGIN handle = plugin->Handle();
  host.plugins.Insert(handle, std::move(plugin));
  return Succeed(handle);
}

const char* BASS_WADSP_GetName(HDSPPLUGIN plugin) {
  const auto found = FindPlugin(plugin);
  return found ? Succeed(found->Name()) : Fail(BASS_ERROR_HANDLE, "");
}

BOOL BASS_WADSP_Start(HDSPPLUGIN plugin, DWORD, DWORD) {
  const std::uintptr_t window = TheHost().window.load();
  return WithPlugin(plugin, [&](WadspPlugin& p) { return p.Start(window); });
}

BOOL BASS_WADSP_ChannelSetDSP(HDSPPLUGIN plugin, DWORD channel, int priority) {
  return WithPlugin(plugin, [&](WadspPlugin& p) { return p.Attach(channel, priority); });
}

BOOL BASS_WADSP_ChannelRemoveDSP(HDSPPLUGIN plugin) {
  return WithPlugin(plugin, [](WadspPlugin& p) { return p.Detach(); });
}

BOOL BASS_WADSP_Stop(HDSPPLUGIN plugin) {
  return WithPlugin(plugin, [](WadspPlugin& p) { return p.Stop(); });
}

BOOL BASS_WADSP_Config(HDSPPLUGIN plugin) {
  return WithPlugin(plugin, [](WadspPlugin& p) { return p.Config(); });
}

BOOL BASS_WADSP_SetSongTitle(HDSPPLUGIN plugin, const char* title) {
  return WithPlugin(plugin, [&](WadspPlugin& p) { return p.SetSongTitle(title); });
}

BOOL BASS_WADSP_SetFileName(HDSPPLUGIN plugin, const char* file) {
  return WithPlugin(plugin, [&](WadspPlugin& p) { return p.SetFileName(file); });
}

BOOL BASS_WADSP_Free() {
  Host& host = TheHost();
  std::lock_guard lock(host.load_mutex);
  for (const auto& plugin : host.plugins.Select([](const WadspPlugin&) { return true; })) {
    if (host.plugins.Take(plugin->Handle())) plugin->Unload();
  }
  return Succeed(TRUE);
}
