// The hidden report window: worker threads' lines logged as errors on the
// main thread, and the title handed to every output from there.
#include "ui/main/report_window.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "core/broadcast/broadcast_main.h"
#include "core/broadcast/broadcast_title.h"
#include "core/log/jiv_utils.h"
#include "core/log/wox_logger.h"
#include "core/model/BaseType.h"
#include "core/model/jiv_settings.h"
#include "core/title/jiv_metadata.h"
#include "platform/os/main_thread.h"
#include "tests/support/tcp_stub.h"
#include "tests/support/temp_env.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = Clock::now() + timeout;
  while (!done() && Clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    platform::os::ServeMainThreadCalls();
  }
  return done();
}

class ReportWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    PelmorIni = std::make_unique<TPelmorIni>();
    InitProgramLog(&lines_, brenvoy::test::MakeTempDir("report").string() + "/");
    InitBroadcast(PelmorIni.get(), [](const std::string& text) { ReportError(text); }, "/nonexistent/",
                  brenvoy::test::MakeTempDir("data").string() + "/", nullptr, 0);
    TQVXWndProc::Init();
    SetReportWindow(MessageWnd);
  }
  void TearDown() override {
    // The modules end in the program's order, before the settings they use.
    reader_.reset();
    engine_.reset();
    titles_.reset();
    SetReportWindow(0);
    TQVXWndProc::DeInit();
    WoxLoggerFinalize();
    PelmorIni.reset();
  }
  void AddOutputs(int count) {
    TOutputsLockGuard lock;
    for (int i = 0; i < count; ++i) PelmorIni->BOutputs().Add();
  }
  std::vector<std::string> NewTitles() {
    TOutputsLockGuard lock;
    std::vector<std::string> titles;
    for (std::size_t i = 0; i < PelmorIni->BOutputs().Count(); ++i) titles.push_back(PelmorIni->BOutputs().Items(i).NewTitle);
    return titles;
  }

  TBaseTypeModule base_;
  std::optional<TBroadcastTitleModule> titles_{std::in_place};
  std::optional<TBroadcastMainModule> engine_{std::in_place};
  std::optional<TJivMetadataModule> reader_{std::in_place};
  TLogLines lines_;
};

TEST_F(ReportWindowTest, AWorkersLineIsLoggedOnTheMainThreadAsAnError) {
  std::thread worker([] { ReportError("Encoder closed (output 2) - possibly unsupported format. Restarting..."); });
  worker.join();
  ASSERT_TRUE(PumpUntil([&] { return lines_.Count() == 1; }));
  const TLogLine& line = lines_.Lines().back();
  EXPECT_TRUE(line.error);
  EXPECT_NE(line.caption.find("Encoder closed (output 2) - possibly unsupported format. Restarting..."),
            std::string::npos)
      << line.caption;
}

// The first notice starts the reader and distributes its still empty title;
// the next one reads the fixed text at once and hands it to every output and
// to the track title.
TEST_F(ReportWindowTest, ATitleNoticeReadsTheSourceAndHandsTheTitleToEveryOutput) {
  PelmorIni->MetaType = 1;
  PelmorIni->MetaText = "Night Jazz \xe2\x80\x93 Caf\xc3\xa9";
  AddOutputs(2);
  {
    TOutputsLockGuard lock;
    PelmorIni->BOutputs().Items(0).NewTitle = "stale";
  }
  ASSERT_EQ(MetadataReader, nullptr);
  TQVXWndProc::WndProc(MsgTitleChanged, 0, 0);
  ASSERT_NE(MetadataReader, nullptr) << "the notice starts the reader";
  EXPECT_EQ(NewTitles(), (std::vector<std::string>{"", ""})) << "its title is still empty, and handed on as it is";
  EXPECT_EQ(TQVXWndProc::TrackTitle(), "");

  NotifyTitleChanged();
  ASSERT_TRUE(PumpUntil([&] { return TQVXWndProc::TrackTitle() == PelmorIni->MetaText; }));
  EXPECT_EQ(NewTitles(), (std::vector<std::string>(2, PelmorIni->MetaText)));
  // Distributing the same title again changes nothing but hands it on again.
  TQVXWndProc::DistributeTitle();
  EXPECT_EQ(NewTitles(), (std::vector<std::string>(2, PelmorIni->MetaText)));
}

// A URL that never answers: the notice returns at once; the reader's thread
// does the request.
TEST_F(ReportWindowTest, ATitleNoticeForAUrlNeverHoldsUpTheMainThread) {
  brenvoy::test::TcpStub silent([](brenvoy::test::StubConnection& connection) { connection.Idle(); });
  PelmorIni->MetaType = 2;
  PelmorIni->MetaURL = "http://127.0.0.1:" + std::to_string(silent.Port()) + "/title";
  AddOutputs(1);
  TQVXWndProc::DistributeTitle();
  ASSERT_NE(MetadataReader, nullptr);
  const auto start = Clock::now();
  TQVXWndProc::WndProc(MsgTitleChanged, 0, 0);
  EXPECT_LT(Clock::now() - start, 200ms);
  EXPECT_TRUE(PumpUntil([&] { return silent.Connections() > 0; })) << "the reader's thread asks the server";
}

}  // namespace
