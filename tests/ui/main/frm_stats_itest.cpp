// The status window against real outputs on a real X display (a private
// Xvfb): a PulseAudio null sink's monitor plays a tone into the capture, two
// outputs (MP3 and Ogg Vorbis) stream it to Debian's icecast2, and ffmpeg
// listeners come and go. The statistics run on a clock of the test's own that
// moves half a minute per pass, so an hour of listener history fills in
// seconds. The window shows the bytes growing, the listeners and peaks
// following the real listeners, one history sample per minute drawn as a
// graph, and the reset of the peaks; a screenshot of it lands in the build's
// test_output folder.
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTabWidget>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/broadcast/broadcast_stats.h"
#include "core/log/wox_logger.h"
#include "tests/support/child_process.h"
#include "tests/support/icecast_server.h"
#include "tests/support/pulse_server.h"
#include "tests/support/temp_env.h"
#include "tests/ui/main/main_window_fixture.h"
#include "ui/main/fr_encstats.h"
#include "ui/main/frm_stats.h"

namespace brenvoy::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kSecond = 1.0 / 86400;
constexpr double kMinute = 60 * kSecond;

// Local time that starts ten seconds into the current minute and moves on
// half a minute with every wait of the statistics thread, which itself lasts
// a tenth of a real second: two passes per minute of the clock.
class HalfMinutePassClock : public TStatsClock {
 public:
  HalfMinutePassClock() : now_(std::floor(LocalTimeNow() / kMinute) * kMinute + 10 * kSecond) {}
  TDateTime Now() override { return now_.load(); }
  bool Wait(std::chrono::milliseconds, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, stop, 100ms, [] { return false; });
    now_.store(now_.load() + 30 * kSecond);
    return !stop.stop_requested();
  }

 private:
  std::atomic<TDateTime> now_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
};

std::string OutputItem(const std::string& server, int format) {
  std::ostringstream item;
  item << "    item\n"
       << "      bEnabled = True\n"
       << "      sServer = '" << server << "'\n"
       << "      sPassword = '" << IcecastServer::kSourcePassword << "'\n"
       << "      iFormat = " << format << "\n"
       << "      iBitrate = 128\n"
       << "      iSampleRate = 44100\n"
       << "      iChannels = 2\n"
       << "      ReconnectMS = 2000\n"
       << "    end";
  return item.str();
}

std::string TwoOutputSettings(std::uint16_t icecastPort) {
  const std::string ice = "127.0.0.1:" + std::to_string(icecastPort);
  return "object TPelmorIni\n"
         "  BOutputs = <\n" +
         OutputItem(ice + "/status.mp3", 0) + "\n" + OutputItem(ice + "/status.ogg", 1) +
         ">\n"
         "  FirstRun = False\n"
         "  AskOnExit = False\n"
         "  MixerFreq = 44100\n"
         "end\n";
}

// An ffmpeg listener that decodes the stream and throws the sound away.
ChildProcess Listener(const std::string& url) {
  return ChildProcess({"ffmpeg", "-nostdin", "-v", "error", "-rw_timeout", "8000000", "-i", url, "-t", "300", "-f",
                       "null", "-"});
}

// The two counts of "encoded / sent", thousands separators dropped.
std::pair<long long, long long> DataCounts(const QLabel* label) {
  const QStringList parts = label->text().split(" / ");
  if (parts.size() != 2) return {-1, -1};
  auto number = [](QString text) {
    text.remove(QRegularExpression("[^0-9]"));
    return text.isEmpty() ? -1LL : text.toLongLong();
  };
  return {number(parts[0]), number(parts[1])};
}

class StatusWindowEndToEnd : public ProgramWindowTest {
 protected:
  void SetUp() override {
    pulse_ = std::make_unique<PulseServer>();
    pulse_->PlayTone(1000, 1000, 0.5, 300);
    pulse_->StartLatencyKeeper();
    icecast_ = std::make_unique<IcecastServer>();
    ASSERT_TRUE(icecast_->Start()) << icecast_->Error();
    OpenMainWindow(TwoOutputSettings(icecast_->Port()),
                   [] { SetStatsClock(std::make_shared<HalfMinutePassClock>()); });
  }
  void TearDown() override {
    CloseMainWindow();
    icecast_.reset();
    pulse_.reset();
  }

  TfrEncStats& Frame(int output) { return *StatusWindowIfMade()->OutputFrame(output); }
  static std::string Text(const QLabel* label) { return label->text().toStdString(); }
  std::string Shown() {
    TfrmStats& window = *StatusWindowIfMade();
    std::string all = "total " + Text(window.Label2) + " peak " + Text(window.Label7);
    for (int i = 0; i < 2; ++i)
      all += " | out" + std::to_string(i + 1) + " " + Text(Frame(i).Label8) + " L " + Text(Frame(i).Label5) +
             " P " + Text(Frame(i).Label6) + " data " + Text(Frame(i).Label4);
    return all;
  }
  bool Counts(const std::string& first, const std::string& second) {
    return Text(Frame(0).Label5) == first && Text(Frame(1).Label5) == second;
  }

  std::unique_ptr<PulseServer> pulse_;
  std::unique_ptr<IcecastServer> icecast_;
};

TEST_F(StatusWindowEndToEnd, BytesGrowListenersAndPeaksFollowRealListenersHistoryHoldsOneSampleAMinute) {
  ASSERT_TRUE(PumpUntil([] { return InitDone; }, 15s)) << LogText();
  form_->btnStatsClick();
  TfrmStats& window = *StatusWindowIfMade();
  ASSERT_TRUE(window.isVisible());
  ASSERT_EQ(window.OutputPageCount(), 2);
  EXPECT_EQ(window.PageControl1->tabText(1).toStdString(), "MP3 128k");
  EXPECT_EQ(window.PageControl1->tabText(2).toStdString(), "OGG 128k");
  ASSERT_TRUE(PumpUntil([&] { return Text(Frame(0).Label8) == "connected" && Text(Frame(1).Label8) == "connected"; },
                        20s))
      << Shown() << "\n" << LogText();

  // The encoders' output and what reached the server grow every second.
  const auto mp3Before = DataCounts(Frame(0).Label4);
  const auto oggBefore = DataCounts(Frame(1).Label4);
  PumpUntil([] { return false; }, 2500ms);
  const auto mp3After = DataCounts(Frame(0).Label4);
  const auto oggAfter = DataCounts(Frame(1).Label4);
  EXPECT_GT(mp3After.first, mp3Before.first) << Shown();
  EXPECT_GT(mp3After.second, mp3Before.second) << Shown();
  EXPECT_GT(oggAfter.first, oggBefore.first) << Shown();
  EXPECT_GT(oggAfter.second, oggBefore.second) << Shown();
  // 128 kbit/s is 16000 bytes a second: two and a half seconds send tens of
  // kilobytes, not a few bytes of headers.
  EXPECT_GT(mp3After.second - mp3Before.second, 20000) << Shown();
  EXPECT_EQ(Text(Frame(0).Label10), "128k");
  EXPECT_NE(Text(Frame(0).Label12), "n/a");

  // One listener on the MP3 stream, two on the Ogg stream.
  ChildProcess mp3Listener = Listener(icecast_->Url("/status.mp3"));
  ChildProcess oggListener1 = Listener(icecast_->Url("/status.ogg"));
  ChildProcess oggListener2 = Listener(icecast_->Url("/status.ogg"));
  ASSERT_TRUE(PumpUntil([&] { return Counts("1", "2"); }, 20s)) << Shown();
  EXPECT_TRUE(PumpUntil([&] { return Text(window.Label2) == "3" && Text(window.Label7) == "3"; }, 3s)) << Shown();
  EXPECT_EQ(Text(Frame(0).Label6), "1");
  EXPECT_EQ(Text(Frame(1).Label6), "2");

  // One Ogg listener leaves: its count follows, the peaks stay.
  oggListener2.Stop();
  ASSERT_TRUE(PumpUntil([&] { return Counts("1", "1"); }, 20s)) << Shown();
  EXPECT_TRUE(PumpUntil([&] { return Text(window.Label2) == "2"; }, 3s)) << Shown();
  EXPECT_EQ(Text(window.Label7), "3");
  EXPECT_EQ(Text(Frame(1).Label6), "2");
  EXPECT_EQ(GetPeakTotalListeners(), 3);

  // The reset starts the peaks again from the listeners there are now.
  window.btnResetPeaks->click();
  EXPECT_EQ(Text(window.Label7), "2");
  EXPECT_EQ(GetPeakTotalListeners(), 2);
  EXPECT_EQ(Text(Frame(1).Label6), "1");
  PumpUntil([] { return false; }, 2500ms);  // several passes later the reset holds
  EXPECT_EQ(Text(window.Label7), "2") << Shown();
  EXPECT_EQ(Text(Frame(1).Label6), "1") << Shown();

  // An hour of the clock: sixty samples, one a minute, each a minute after
  // the one before, the last ones counting the listener that stayed; two
  // Ogg listeners show in the samples of their minutes.
  TListenerHistoryGraph& graph = *Frame(1).ListenerGraph;
  ASSERT_TRUE(PumpUntil([&] { return graph.Samples().size() == 60; }, 60s)) << graph.Samples().size();
  const std::vector<TBOListeners> samples = graph.Samples();
  for (std::size_t i = 1; i < samples.size(); ++i) {
    EXPECT_NEAR((samples[i].TS - samples[i - 1].TS) / kMinute, 1.0, 1e-6) << "sample " << i;
    EXPECT_NE(MinuteOf(samples[i].TS), MinuteOf(samples[i - 1].TS));
  }
  std::vector<int> expectedSlots(60);
  for (int i = 0; i < 60; ++i) expectedSlots[i] = i;
  EXPECT_EQ(graph.Slots(), expectedSlots);
  EXPECT_EQ(samples.back().L, 1);
  EXPECT_EQ(graph.ScaleTop(), 1 + (std::max_element(samples.begin(), samples.end(), [](auto& a, auto& b) {
                                     return a.L < b.L;
                                   })->L > 1));

  // The Ogg page on screen: its graph is drawn in the highlight colour.
  window.PageControl1->setCurrentIndex(2);
  window.raise();
  PumpUntil([] { return false; }, 1200ms);
  const QImage graphImage = graph.grab().toImage();
  const QRgb bar = graph.palette().color(QPalette::Highlight).rgb();
  int barPixels = 0;
  for (int y = 0; y < graphImage.height(); ++y)
    for (int x = 0; x < graphImage.width(); ++x) barPixels += graphImage.pixel(x, y) == bar;
  EXPECT_GT(barPixels, graphImage.width() * graphImage.height() / 20) << "the listener bars are not drawn";
  const fs::path folder = fs::path(BRENVOY_TEST_OUTPUT_DIR);
  fs::create_directories(folder);
  const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(window.winId());
  EXPECT_TRUE(shot.save(QString::fromStdString((folder / "status_window_ogg_history.png").string()), "PNG"));
  window.PageControl1->setCurrentIndex(0);
  PumpUntil([] { return false; }, 300ms);
  const QPixmap totals = QGuiApplication::primaryScreen()->grabWindow(window.winId());
  EXPECT_TRUE(totals.save(QString::fromStdString((folder / "status_window_totals.png").string()), "PNG"));
}

}  // namespace
}  // namespace brenvoy::test
