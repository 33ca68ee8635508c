// Entry point of the widget tests. Widgets need a QApplication where the
// other tests run a QCoreApplication; otherwise it prepares the same
// environment as the main of the other tests.
#include <QApplication>
#include <gtest/gtest.h>

#include "platform/os/process.h"
#include "tests/support/temp_env.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  brenvoy::test::IsolateUserFolders();
  platform::os::IgnoreSigpipe();
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
