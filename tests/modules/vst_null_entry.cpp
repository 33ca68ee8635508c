// A file whose VST 2 entry point gives no effect.
extern "C" __attribute__((visibility("default"))) void* VSTPluginMain(void*) { return nullptr; }
