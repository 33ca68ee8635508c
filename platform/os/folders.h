#pragma once
// The folders the program lives in. Every path returned ends with "/".
#include <string>

namespace platform::os {

// $XDG_DATA_HOME, else $HOME/.local/share: the per-user application-data folder.
std::string AppDataFolder();
// $XDG_CONFIG_HOME, else $HOME/.config.
std::string ConfigFolder();
// $XDG_RUNTIME_DIR, else a private folder below the temporary folder.
std::string RuntimeFolder();
// The folder of the running program file.
std::string ProgramFolder();
// Ensures `path` ends with "/" (an empty path stays empty).
std::string WithTrailingSlash(std::string path);

}  // namespace platform::os
