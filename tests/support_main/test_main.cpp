// Test entry point: a QCoreApplication exists on the main thread, as in the
// program, so that main-thread calls, message windows and timers work, and the
// XDG folders point at a private temporary tree so no test touches a real home.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include "platform/os/process.h"
#include "tests/support/temp_env.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  brenvoy::test::IsolateUserFolders();
  // A peer that closes its socket or an encoder that exits must never end the tests.
  platform::os::IgnoreSigpipe();
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
