#pragma once
// Starting the program with the desktop session: an XDG autostart entry
// ("<name>.desktop" in $XDG_CONFIG_HOME/autostart, default ~/.config/autostart)
// whose Exec line is the program's path in double quotes.
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::os {

// $XDG_CONFIG_HOME/autostart (an absolute XDG_CONFIG_HOME only, else
// ~/.config/autostart).
std::filesystem::path AutostartFolder();

// The Exec value of an entry that starts `programPath` without arguments:
// the path in double quotes, with the characters the entry format reserves
// escaped (so a path with blanks, quotes, "$" or "%" starts that program).
std::string AutostartExecLine(std::string_view programPath);

bool AutostartEntryExists(std::string_view name);

// Writes "<name>.desktop" (mode 0644, replaced as a whole); false with
// nothing half-written when the folder or the file cannot be written.
bool WriteAutostartEntry(std::string_view name, std::string_view programPath);

// Removes "<name>.desktop" when it exists; false only when it exists and
// cannot be removed.
bool RemoveAutostartEntry(std::string_view name);

// Removes every entry of the folder whose Exec line, case ignored, starts
// `programPath` (so entries another instance id of the same program left
// go). Entries of other programs are left alone.
void RemoveAutostartEntriesOf(std::string_view programPath);

}  // namespace platform::os
