// The main window on a real X display (a private Xvfb) with the real engine:
// a PulseAudio null sink's monitor plays a tone into the capture, three
// outputs from a hand-written "pelmor.xml" stream it (MP3 and Ogg Vorbis to
// Debian's icecast2, MP3 on the built-in server), ffmpeg listens on each.
// The window is driven in-process, the way the program's own body drives it,
// so the test reads the list and the meter the user sees.
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/log/wox_logger.h"
#include "tests/support/child_process.h"
#include "tests/support/icecast_server.h"
#include "tests/support/pulse_server.h"
#include "tests/support/tcp_stub.h"
#include "tests/support/temp_env.h"
#include "tests/support/tone_analysis.h"
#include "tests/ui/main/main_window_fixture.h"
#include "ui/dialogs/fr_dspmanager.h"
#include "ui/dialogs/frm_dspmanager.h"

namespace brenvoy::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kToneHz = 1000;
constexpr double kAmplitude = 0.5;

std::string OutputItem(const std::string& server, int format, int bitrate, const std::string& password) {
  std::ostringstream item;
  item << "    item\n"
       << "      bEnabled = True\n"
       << "      sServer = '" << server << "'\n"
       << "      sPassword = '" << password << "'\n"
       << "      iFormat = " << format << "\n"
       << "      iBitrate = " << bitrate << "\n"
       << "      iSampleRate = 44100\n"
       << "      iChannels = 2\n"
       << "      ReconnectMS = 2000\n"
       << "    end";
  return item.str();
}

// The settings a station would have written: three outputs, no questions.
std::string ThreeOutputSettings(std::uint16_t icecastPort, std::uint16_t ownPort) {
  const std::string ice = "127.0.0.1:" + std::to_string(icecastPort);
  return "object TPelmorIni\n"
         "  BOutputs = <\n" +
         OutputItem(ice + "/brenvoy.mp3", 0, 128, IcecastServer::kSourcePassword) + "\n" +
         OutputItem(ice + "/brenvoy.ogg", 1, 128, IcecastServer::kSourcePassword) + "\n" +
         OutputItem("[IA]:" + std::to_string(ownPort), 0, 128, "") +
         ">\n"
         "  FirstRun = False\n"
         "  AskOnExit = False\n"
         "  MixerFreq = 44100\n"
         "end\n";
}

// ffmpeg decoding a stream to 44.1 kHz stereo float in a file until it has
// `seconds` or the stream ends.
class FfmpegListener {
 public:
  FfmpegListener(const std::string& url, double seconds, const fs::path& file)
      : file_(file),
        process_({"ffmpeg", "-nostdin", "-v", "error", "-rw_timeout", "8000000", "-i", url, "-t",
                  std::to_string(seconds), "-ar", "44100", "-ac", "2", "-f", "f32le", "-y", file.string()}) {}
  // Waits for ffmpeg to end (pumping the window meanwhile); its exit status
  // or -1 when it still runs.
  int WaitEnd(std::chrono::milliseconds timeout) {
    int status = -1;
    PumpUntil([&] { return (status = process_.Wait(0ms)) != -1; }, timeout);
    return status;
  }
  std::vector<float> Samples() const {
    std::ifstream in(file_, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
  }

 private:
  fs::path file_;
  ChildProcess process_;
};

class MainWindowEndToEnd : public ProgramWindowTest {
 protected:
  void SetUp() override {
    pulse_ = std::make_unique<PulseServer>();
    pulse_->PlayTone(kToneHz, kToneHz, kAmplitude, 300);
    pulse_->StartLatencyKeeper();
    icecast_ = std::make_unique<IcecastServer>();
    ASSERT_TRUE(icecast_->Start()) << icecast_->Error();
    ownPort_ = FreeTcpPort();
    OpenMainWindow(ThreeOutputSettings(icecast_->Port(), ownPort_));
  }
  void TearDown() override {
    CloseMainWindow();
    icecast_.reset();
    pulse_.reset();
  }

  bool AllRows(int column, const std::string& text) {
    const int rows = form_->EncoderList().topLevelItemCount();
    for (int row = 0; row < rows; ++row)
      if (Cell(row, column) != text) return false;
    return rows > 0;
  }
  std::string Column(int column) {
    std::string all;
    for (int row = 0; row < form_->EncoderList().topLevelItemCount(); ++row) all += "[" + Cell(row, column) + "]";
    return all;
  }
  std::string Url(int row) {
    if (row == 0) return icecast_->Url("/brenvoy.mp3");
    if (row == 1) return icecast_->Url("/brenvoy.ogg");
    return "http://127.0.0.1:" + std::to_string(ownPort_) + "/";
  }
  fs::path OutputFolder() {
    const fs::path folder = fs::path(BRENVOY_TEST_OUTPUT_DIR);
    fs::create_directories(folder);
    return folder;
  }

  std::unique_ptr<PulseServer> pulse_;
  std::unique_ptr<IcecastServer> icecast_;
  std::uint16_t ownPort_ = 0;
};

TEST_F(MainWindowEndToEnd, ThreeOutputsConnectListenersHearTheToneAndAreCountedAndTheMeterMoves) {
  ASSERT_TRUE(PumpUntil([] { return InitDone; }, 15s)) << LogText();
  ASSERT_EQ(form_->EncoderList().topLevelItemCount(), 3);
  EXPECT_EQ(Cell(0, 1), "1. MP3 128k (127.0.0.1:" + std::to_string(icecast_->Port()) + "/brenvoy.mp3)");
  EXPECT_EQ(Cell(2, 1), "3. MP3 128k ([IA]:" + std::to_string(ownPort_) + ")");
  ASSERT_TRUE(PumpUntil([&] { return AllRows(2, "connected"); }, 20s)) << Column(2) << "\n" << LogText();

  // DoInit ran in its order: the log starts with "Started", then every
  // output reports its connection.
  ASSERT_FALSE(log_.Lines().empty());
  EXPECT_NE(log_.Lines().front().caption.find("  Started"), std::string::npos) << LogText();
  for (int n = 1; n <= 3; ++n) {
    EXPECT_NE(LogText().find("Connected to server! (output " + std::to_string(n) + ") "), std::string::npos)
        << LogText();
  }

  const fs::path dir = MakeTempDir("listen");
  std::vector<std::unique_ptr<FfmpegListener>> listeners;
  for (int row = 0; row < 3; ++row)
    listeners.push_back(
        std::make_unique<FfmpegListener>(Url(row), 14.0, dir / ("out" + std::to_string(row) + ".f32")));

  // The statistics thread reads every 10 s: each listener is counted within
  // one pass after it connected.
  const auto counted = PumpUntil([&] { return AllRows(3, "1"); }, 16s);
  EXPECT_TRUE(counted) << "listener column: " << Column(3);
  EXPECT_TRUE(PumpUntil([&] { return form_->TotalListenersLabel().text() == "Total listeners: 3"; }, 2s))
      << form_->TotalListenersLabel().text().toStdString();
  EXPECT_TRUE(AllRows(4, "1")) << "peak column: " << Column(4);

  // The meter follows the captured tone (peak 0.5, left and right).
  double highestLeft = 0, highestRight = 0;
  PumpUntil(
      [&] {
        highestLeft = std::max<double>(highestLeft, form_->LevelGraph().LevelL());
        highestRight = std::max<double>(highestRight, form_->LevelGraph().LevelR());
        return false;
      },
      1s);
  EXPECT_NEAR(highestLeft, kAmplitude, 0.05);
  EXPECT_NEAR(highestRight, kAmplitude, 0.05);

  PumpUntil([] { return false; }, 200ms);
  const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(form_->winId());
  const fs::path png = OutputFolder() / "main_window_three_outputs.png";
  EXPECT_TRUE(shot.save(QString::fromStdString(png.string()), "PNG"));

  for (int row = 0; row < 3; ++row) {
    EXPECT_EQ(listeners[row]->WaitEnd(20s), 0) << "listener " << row;
    const std::vector<float> samples = listeners[row]->Samples();
    ASSERT_GT(samples.size(), 44100u * 2 * 4) << "listener " << row << " got too little";
    const std::vector<float> steady(samples.begin() + 44100 * 2, samples.end());
    const ToneStats left = AnalyseTone(steady, 2, 0, 44100);
    EXPECT_NEAR(left.frequency, kToneHz, 2.0) << "listener " << row;
    EXPECT_NEAR(left.rms_db, SineRmsDb(kAmplitude), 1.5) << "listener " << row;
  }
}

// The item block of the saved settings whose server holds `server`.
std::string SavedItem(const fs::path& file, const std::string& server) {
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto at = text.find(server);
  if (at == std::string::npos) return {};
  const auto begin = text.rfind("    item", at);
  const auto end = text.find("    end", at);
  return text.substr(begin, end - begin);
}

std::uintmax_t FileSize(const fs::path& file) {
  std::error_code error;
  const auto size = fs::file_size(file, error);
  return error ? 0 : size;
}

TEST_F(MainWindowEndToEnd, UncheckingStopsAnOutputCheckingStartsItAgainAndDragAndDropStopsNothing) {
  ASSERT_TRUE(PumpUntil([] { return InitDone; }, 15s)) << LogText();
  ASSERT_TRUE(PumpUntil([&] { return AllRows(2, "connected"); }, 20s)) << Column(2) << "\n" << LogText();
  const fs::path settings = modules_->SettingsFile();
  const auto writtenBefore = fs::last_write_time(settings);
  const fs::path dir = MakeTempDir("listen");

  // Drag and drop: the Ogg output goes to the end while a listener hears it.
  const fs::path oggFile = dir / "ogg.f32";
  FfmpegListener oggListener(Url(1), 60.0, oggFile);
  ASSERT_TRUE(PumpUntil([&] { return FileSize(oggFile) > 44100 * 8; }, 10s)) << "the Ogg listener heard nothing";
  std::vector<HENCODE> encoders;
  {
    TOutputsLockGuard lock;
    for (std::size_t i = 0; i < 3; ++i) encoders.push_back(PelmorIni->BOutputs().Items(i).hEncoder);
  }
  form_->EncoderList().SetSelectedRow(1);
  form_->lvEncodersDragDrop(1, 2);
  EXPECT_EQ(Cell(2, 1).substr(0, 8), "3. OGG 1");
  {
    TOutputsLockGuard lock;
    EXPECT_EQ(PelmorIni->BOutputs().Items(0).hEncoder, encoders[0]);
    EXPECT_EQ(PelmorIni->BOutputs().Items(1).hEncoder, encoders[2]);
    EXPECT_EQ(PelmorIni->BOutputs().Items(2).hEncoder, encoders[1]);
  }
  const auto heard = FileSize(oggFile);
  EXPECT_TRUE(PumpUntil([&] { return FileSize(oggFile) > heard + 44100 * 8; }, 5s)) << "the Ogg stream stopped";
  EXPECT_TRUE(AllRows(2, "connected")) << Column(2);
  EXPECT_EQ(fs::last_write_time(settings), writtenBefore) << "a reorder alone saves nothing";

  // Unchecking stops the output: the listener's stream ends, the row reads
  // "off", and the settings say so.
  UserTogglesRow(form_->EncoderList(), 2);
  EXPECT_NE(oggListener.WaitEnd(15s), -1) << "the Ogg stream went on after its output was unchecked";
  EXPECT_TRUE(PumpUntil([&] { return Cell(2, 2) == "off"; }, 3s)) << Column(2);
  EXPECT_EQ(SavedItem(settings, "/brenvoy.ogg").find("bEnabled = True"), std::string::npos)
      << SavedItem(settings, "/brenvoy.ogg");
  EXPECT_NE(SavedItem(settings, "/brenvoy.mp3").find("bEnabled = True"), std::string::npos);
  EXPECT_TRUE(Cell(0, 2) == "connected" && Cell(1, 2) == "connected") << Column(2);

  // Checking starts it again: connected, heard, saved.
  UserTogglesRow(form_->EncoderList(), 2);
  ASSERT_TRUE(PumpUntil([&] { return Cell(2, 2) == "connected"; }, 20s)) << Column(2) << "\n" << LogText();
  EXPECT_NE(SavedItem(settings, "/brenvoy.ogg").find("bEnabled = True"), std::string::npos);
  FfmpegListener again(Url(1), 5.0, dir / "again.f32");
  ASSERT_EQ(again.WaitEnd(20s), 0);
  const std::vector<float> samples = again.Samples();
  ASSERT_GT(samples.size(), 44100u * 2 * 3);
  const ToneStats left = AnalyseTone(std::vector<float>(samples.begin() + 44100, samples.end()), 2, 0, 44100);
  EXPECT_NEAR(left.frequency, kToneHz, 2.0);
}

}  // namespace
}  // namespace brenvoy::test

namespace brenvoy::test {
namespace {

TEST_F(MainWindowEndToEnd, TheDSPChainRunsOnTheMainMixerFromStartAndMovesWithARebuiltMixer) {
  AddIntegratedDSPs(PelmorIni->DSPList());
  TDSPItemC& eq = PelmorIni->DSPList().Items(0);
  TDSPItemC& compressor = PelmorIni->DSPList().Items(1);
  eq.State = psActive;
  TDSPManagerFrm dsp(form_.get());
  form_->SetDSPWindow(&dsp);
  ASSERT_TRUE(PumpUntil([] { return InitDone; }, 15s)) << LogText();
  const DWORD mixer = MixerChan.load();
  ASSERT_NE(mixer, 0u);
  EXPECT_EQ(dsp.DSPManager->WorkChannel, mixer);
  ASSERT_NE(eq.IntDsp, nullptr);
  EXPECT_EQ(eq.IntDsp->Chan, mixer);
  EXPECT_NE(eq.IntDsp->HFX, 0u);
  EXPECT_EQ(compressor.IntDsp, nullptr);  // switched off

  form_->ReinitAudio(true);
  ASSERT_NE(MixerChan.load(), mixer);
  EXPECT_EQ(dsp.DSPManager->WorkChannel, MixerChan.load());
  ASSERT_NE(eq.IntDsp, nullptr);
  EXPECT_EQ(eq.IntDsp->Chan, MixerChan.load());
  form_->SetDSPWindow(nullptr);
}

}  // namespace
}  // namespace brenvoy::test
