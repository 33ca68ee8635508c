/*
 * Gives the test process its own folder tree and points the XDG variables at it.
 * IsolateUserFolders has to run first: until then g_root is empty, and MakeTempDir would create
 * its folders relative to the working directory.
 */
#include "tests/support/temp_env.h"

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace brenvoy::test {
namespace {
std::filesystem::path g_root;
std::atomic<int> g_counter{0};
}  // namespace

void IsolateUserFolders() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brenvoy-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X's in place, so the pattern must be a writable
  // string.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  g_root = pattern;
  for (const char* sub : {"data", "config", "runtime"}) {
    std::filesystem::create_directories(g_root / sub);
  }
  // The XDG rules want the runtime folder open to its owner only, whatever the umask gave it.
  std::filesystem::permissions(g_root / "runtime", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  setenv("XDG_DATA_HOME", (g_root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (g_root / "config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (g_root / "runtime").c_str(), 1);
}

const std::filesystem::path& TestRoot() { return g_root; }

std::filesystem::path MakeTempDir(const std::string& hint) {
  auto dir = g_root / (hint + "-" + std::to_string(getpid()) + "-" + std::to_string(++g_counter));
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace brenvoy::test
