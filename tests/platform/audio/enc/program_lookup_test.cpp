// Where encoder programs named by the program's command lines are found.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "platform/audio/enc/pcm.h"
#include "platform/audio/enc/program_lookup.h"
#include "tests/support/temp_env.h"

namespace platform::audio::enc {
namespace {

void MakeExecutable(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST(ProgramLookupTest, PluginsFolderFirstThenPath) {
  const auto root = brenvoy::test::MakeTempDir("lookup");
  const auto app = root / "app";
  MakeExecutable(app / "Plugins" / "lame");
  struct Case {
    std::string argv0;
    std::string expected;
  };
  const Case cases[] = {
      // The Windows name of the program's own command line, in its Plugins folder.
      {(app / "Plugins" / "lame.exe").string(), (app / "Plugins" / "lame").string()},
      {"C:\\Somewhere\\Plugins\\LAME.EXE", (app / "Plugins" / "lame").string()},
      {"lame.exe", (app / "Plugins" / "lame").string()},
      // Not in Plugins: a bare name for the PATH look-up, with the Debian names.
      {(app / "Plugins" / "oggenc2.exe").string(), "oggenc"},
      {"opusenc.exe", "opusenc"},
      {"ffmpeg", "ffmpeg"},
      // An existing path is taken as it is.
      {(app / "Plugins" / "lame").string(), (app / "Plugins" / "lame").string()},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveEncoderProgram(c.argv0, app), c.expected) << c.argv0;
}

TEST(PcmTest, RoundsAndClips) {
  const float in[] = {0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 2.0f, -2.0f, 1.4e-5f, -1.6e-5f, std::nanf("")};
  std::int16_t out[std::size(in)];
  FloatToS16(in, out, std::size(in));
  const std::int16_t expected[] = {0, 16384, -16384, 32767, -32768, 32767, -32768, 0, -1, 0};
  for (std::size_t i = 0; i < std::size(in); ++i) EXPECT_EQ(out[i], expected[i]) << i;
}

}  // namespace
}  // namespace platform::audio::enc
