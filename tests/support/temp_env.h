#pragma once
#include <filesystem>
#include <string>

namespace brenvoy::test {

// Points XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR at folders below a
// fresh temporary folder of this process. Called once before any test runs.
void IsolateUserFolders();

// The temporary root made by IsolateUserFolders.
const std::filesystem::path& TestRoot();

// A fresh, empty folder below the test root, unique within the process.
std::filesystem::path MakeTempDir(const std::string& hint = "t");

}  // namespace brenvoy::test
