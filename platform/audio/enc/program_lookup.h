#pragma once
// Where an encoder program named by a command line is found.
#include <filesystem>
#include <string>

namespace platform::audio::enc {

// argv[0] as given when it names an existing file. Otherwise its file name
// with a Windows ".exe" dropped ("oggenc2.exe" is "oggenc") is looked for in
// the folder the line named, in "Plugins" beside this program, and at last
// handed back bare, for a PATH look-up.
std::string ResolveEncoderProgram(const std::string& argv0, const std::filesystem::path& program_folder);

// The folder of the running program.
std::filesystem::path ProgramFolder();

}  // namespace platform::audio::enc
