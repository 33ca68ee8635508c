/*
 * Counts threads and descriptors as directory entries under /proc/self, one entry each.
 */
#include "tests/support/process_counts.h"

#include <filesystem>

namespace brenvoy::test {

int CountEntries(const char* dir) {
  int n = 0;
  std::error_code ec;
  // Errors land in ec instead of throwing, and end the count.
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

int CountThreads() { return CountEntries("/proc/self/task"); }
int CountDescriptors() { return CountEntries("/proc/self/fd"); }

}  // namespace brenvoy::test
