// A file with the VST 2 entry point whose effect record does not start with
// the VST magic: no VST effect.
#include <cstdint>

namespace {
struct NotAnEffect {
  std::int32_t magic = 0x12345678;
  char rest[252] = {};
} gRecord;
}  // namespace

extern "C" __attribute__((visibility("default"))) void* VSTPluginMain(void*) { return &gRecord; }
