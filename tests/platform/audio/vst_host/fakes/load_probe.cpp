// Loads the library named on the command line as a program that exports
// nothing would, and prints "loaded" or "refused: <reason>".
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void* handle = dlopen(argv[1], RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    std::printf("refused: %s\n", dlerror());
    return 1;
  }
  std::printf("loaded\n");
  dlclose(handle);
  return 0;
}
