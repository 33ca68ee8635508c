#include "core/log/jiv_utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QEventLoop>

#include <atomic>
#include <memory>
#include <thread>

#include "core/log/wox_logger.h"
#include "platform/os/main_thread.h"
#include "tests/core/log/log_test_support.h"
#include "tests/support/temp_env.h"

namespace {

using namespace std::chrono_literals;
using brenvoy::test::ReadFileBytes;
using brenvoy::test::SplitCrLf;

// A report window as the program has one: it logs every MsgLogLine as an
// error line and counts MsgTitleChanged.
class ReportErrorTest : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = brenvoy::test::MakeTempDir("report");
    InitProgramLog(&list_, folder_.string());
    window_ = std::make_unique<platform::os::MessageWindow>(
        [this](std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam) -> std::intptr_t {
          handled_on_ = std::this_thread::get_id();
          if (msg == MsgLogLine && wparam == 0) LogMessage(LogLineFromParam(lparam), lkError);
          if (msg == MsgTitleChanged && wparam == 0 && lparam == 0) ++title_changes_;
          return 0;
        });
    SetReportWindow(window_->Handle());
  }
  void TearDown() override {
    SetReportWindow(0);
    window_.reset();
    WoxLoggerFinalize();
  }

  std::filesystem::path folder_;
  TLogLines list_;
  std::unique_ptr<platform::os::MessageWindow> window_;
  std::thread::id handled_on_;
  int title_changes_ = 0;
};

TEST_F(ReportErrorTest, OnTheMainThreadALineWithLineBreaksArrivesAtOnceAsOneErrorLine) {
  ReportError("Cannot connect\r\nto server\rnow\n");
  ASSERT_EQ(list_.Count(), 1u);
  EXPECT_TRUE(list_.Lines()[0].caption.ends_with("  Cannot connectto servernow"));
  EXPECT_TRUE(list_.Lines()[0].error);
  WoxLoggerFinalize();
  const auto lines = SplitCrLf(ReadFileBytes((folder_ / "Log" / "pelmorlog.txt").string()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("  Cannot connectto servernow"));
}

TEST_F(ReportErrorTest, FromAWorkerTheLineIsQueuedAndArrivesOnTheMainThread) {
  std::string text = "Encoder ended (output 2)\r\n";
  std::thread worker([&] { ReportError(text); });
  worker.join();  // returned without the main thread's help
  text = "changed after the call";
  EXPECT_EQ(list_.Count(), 0u);
  ASSERT_TRUE(platform::os::WaitServingMainThread([&] { return list_.Count() == 1; }, 5000ms));
  EXPECT_EQ(handled_on_, std::this_thread::get_id());
  EXPECT_TRUE(list_.Lines()[0].caption.ends_with("  Encoder ended (output 2)"));
  EXPECT_TRUE(list_.Lines()[0].error);
}

TEST_F(ReportErrorTest, WithoutAReportWindowTheLineIsDroppedAndTheProgramGoesOn) {
  SetReportWindow(0);
  std::thread worker([] { ReportError("early line from a worker"); });
  worker.join();
  ReportError("early line from the main thread");
  platform::os::WaitServingMainThread([] { return false; }, 20ms);
  EXPECT_EQ(list_.Count(), 0u);
  // A report window set later does not receive the dropped lines but the next one.
  SetReportWindow(window_->Handle());
  ReportError("later");
  ASSERT_EQ(list_.Count(), 1u);
  EXPECT_TRUE(list_.Lines()[0].caption.ends_with("  later"));
}

TEST_F(ReportErrorTest, AReportWindowThatIsGoneDropsTheLine) {
  // A line queued by a worker for a window that goes before the main thread
  // sends it; then a line for it on the main thread. A newer window (whose
  // handle is another) gets neither; both are dropped to standard error.
  std::thread worker([] { ReportError("queued for a window about to go"); });
  worker.join();
  const platform::os::WindowHandle gone = window_->Handle();
  window_.reset();
  int received = 0;
  platform::os::MessageWindow newer([&](std::uint32_t msg, std::uintptr_t, std::intptr_t) -> std::intptr_t {
    if (msg == MsgLogLine) ++received;
    return 0;
  });
  testing::internal::CaptureStderr();
  platform::os::ServeMainThreadCalls();
  ReportError("sent to a window that is gone");
  const std::string dropped = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ReportWnd.load(), gone);
  EXPECT_THAT(dropped, testing::HasSubstr("Brenvoy (not logged): queued for a window about to go\n"));
  EXPECT_THAT(dropped, testing::HasSubstr("Brenvoy (not logged): sent to a window that is gone\n"));
  EXPECT_EQ(received, 0);
  EXPECT_EQ(list_.Count(), 0u);
}

TEST_F(ReportErrorTest, TitleChangesArePostedFromAnyThread) {
  std::thread worker([] { NotifyTitleChanged(); });
  worker.join();
  NotifyTitleChanged();
  EXPECT_EQ(title_changes_, 0) << "posted, not sent";
  QEventLoop loop;
  for (int i = 0; i < 5000 && title_changes_ < 2; ++i) loop.processEvents(QEventLoop::AllEvents, 1);
  EXPECT_EQ(title_changes_, 2);
  EXPECT_EQ(handled_on_, std::this_thread::get_id());
  SetReportWindow(0);
  NotifyTitleChanged();  // no window: nothing happens
}

}  // namespace
