// The encoder editor from the main window on a private Xvfb display with the
// real engine: an output added through "Add" streams the captured tone (a
// PulseAudio null sink's monitor) as MP3 to Debian's icecast2 once its row is
// checked, and ffmpeg hears it; "Edit" with a new bit rate asks to restart the
// running output and restarts its encoder with the new command line, which
// the listener's stream shows. Each page of the editor is photographed.
#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTabWidget>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/log/wox_logger.h"
#include "tests/support/child_process.h"
#include "tests/support/icecast_server.h"
#include "tests/support/pulse_server.h"
#include "tests/support/temp_env.h"
#include "tests/support/tone_analysis.h"
#include "tests/ui/main/main_window_fixture.h"

namespace brenvoy::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kToneHz = 1000;
constexpr double kAmplitude = 0.5;
constexpr const char* kMount = "/editor.mp3";

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The command lines (arguments joined by blanks) of this process's children.
std::vector<std::string> ChildCommandLines() {
  std::vector<std::string> lines;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const std::string stat = ReadAll(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long parent = 0;
    fields >> state >> parent;
    if (parent != ::getpid()) continue;
    std::string line = ReadAll(entry.path() / "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    lines.push_back(line);
  }
  return lines;
}

std::string LameCommandLine() {
  for (const auto& line : ChildCommandLines())
    if (line.starts_with("lame ") || line.find("/lame ") != std::string::npos) return line;
  return {};
}

class EncoderEditorEndToEnd : public ProgramWindowTest {
 protected:
  void SetUp() override {
    pulse_ = std::make_unique<PulseServer>();
    pulse_->PlayTone(kToneHz, kToneHz, kAmplitude, 300);
    pulse_->StartLatencyKeeper();
    icecast_ = std::make_unique<IcecastServer>();
    ASSERT_TRUE(icecast_->Start()) << icecast_->Error();
    const std::string settings =
        "object TPelmorIni\n"
        "  FirstRun = False\n"
        "  AskOnExit = False\n"
        "  MixerFreq = 44100\n"
        "end\n";
    OpenMainWindow(settings);
    dir_ = MakeTempDir("listen");
  }
  void TearDown() override {
    CloseMainWindow();
    icecast_.reset();
    pulse_.reset();
  }

  fs::path OutputFolder() {
    const fs::path folder = fs::path(BRENVOY_TEST_OUTPUT_DIR);
    fs::create_directories(folder);
    return folder;
  }
  void PhotographPages(TEncoderEditFrm& editor) {
    const char* names[] = {"connection", "station", "metadata", "statistics"};
    for (int p = 0; p < editor.PageControl1->count(); ++p) {
      editor.PageControl1->setCurrentIndex(p);
      PumpUntil([] { return false; }, 150ms);
      const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(editor.winId());
      const fs::path png = OutputFolder() / (std::string("encoder_editor_") + names[p] + ".png");
      EXPECT_TRUE(shot.save(QString::fromStdString(png.string()), "PNG")) << png;
    }
    editor.PageControl1->setCurrentIndex(0);
  }

  // ffmpeg decodes `seconds` of the stream to 44.1 kHz stereo float; the tone
  // it heard after the first second.
  ToneStats Listen(const std::string& name, double seconds) {
    const fs::path file = dir_ / (name + ".f32");
    ChildProcess ffmpeg({"ffmpeg", "-nostdin", "-v", "error", "-rw_timeout", "8000000", "-i", icecast_->Url(kMount),
                         "-t", std::to_string(seconds), "-ar", "44100", "-ac", "2", "-f", "f32le", "-y",
                         file.string()});
    int status = -1;
    PumpUntil([&] { return (status = ffmpeg.Wait(0ms)) != -1; }, std::chrono::seconds(static_cast<int>(seconds) + 15));
    EXPECT_EQ(status, 0) << name;
    const std::string bytes = ReadAll(file);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    if (samples.size() < 44100u * 2 * 2) {
      ADD_FAILURE() << name << " heard too little: " << samples.size();
      return {};
    }
    return AnalyseTone(std::vector<float>(samples.begin() + 44100 * 2, samples.end()), 2, 0, 44100);
  }
  // The bit rate in the MP3 frames a listener receives, as ffprobe reads it.
  std::string StreamBitrate(const std::string& name) {
    const fs::path out = dir_ / (name + ".probe");
    ChildProcess ffprobe({"ffprobe", "-v", "error", "-rw_timeout", "8000000", "-select_streams", "a:0",
                          "-show_entries", "stream=bit_rate", "-of", "default=nw=1:nk=1", icecast_->Url(kMount)},
                         {}, out.string());
    PumpUntil([&] { return ffprobe.Wait(0ms) != -1; }, 20s);
    std::string text = ReadAll(out);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

  std::unique_ptr<PulseServer> pulse_;
  std::unique_ptr<IcecastServer> icecast_;
  fs::path dir_;
};

TEST_F(EncoderEditorEndToEnd, AnOutputAddedInTheEditorStreamsAndANewBitrateRestartsItsEncoder) {
  ASSERT_TRUE(PumpUntil([] { return InitDone; }, 15s)) << LogText();
  ASSERT_EQ(form_->EncoderList().topLevelItemCount(), 0);
  const std::string server = "127.0.0.1:" + std::to_string(icecast_->Port()) + kMount;

  // "Add": the user fills the connection page and presses OK.
  bool editorShown = false;
  WhenEditorOpens([&](TEncoderEditFrm& editor) {
    editorShown = true;
    editor.ed_server->setText(QString::fromStdString(server));
    editor.ed_Password->setText(IcecastServer::kSourcePassword);
    editor.cbFormat->setCurrentIndex(editor.cbFormat->findText("MP3"));
    editor.cb_Bitrate->setCurrentIndex(editor.cb_Bitrate->findText("128"));
    editor.rbUseRelay->setChecked(true);
    editor.edRelayServerAddress->setText("127.0.0.1");
    editor.edRelayPort->setText(QString::number(icecast_->Port()));
    editor.ed_adminpass->setText(IcecastServer::kAdminPassword);
    editor.cbRelayServerType->setCurrentIndex(rtIcecast);
    editor.edRelayMount->setText(kMount);
    PhotographPages(editor);
    editor.rbUseServer->setChecked(true);
    editor.Button1->click();
  });
  form_->findChild<QPushButton*>("BitBtn1")->click();
  ASSERT_TRUE(editorShown);
  ASSERT_EQ(form_->EncoderList().topLevelItemCount(), 1);
  EXPECT_EQ(Cell(0, 1), "1. MP3 128k (" + server + ")");
  EXPECT_NE(ReadAll(modules_->SettingsFile()).find(kMount), std::string::npos) << "the new output is saved";

  // Checking its row starts it; a listener hears the tone.
  UserTogglesRow(form_->EncoderList(), 0);
  ASSERT_TRUE(PumpUntil([&] { return Cell(0, 2) == "connected"; }, 20s)) << Cell(0, 2) << "\n" << LogText();
  const std::string before = LameCommandLine();
  EXPECT_NE(before.find(" -b 128 "), std::string::npos) << before;
  const ToneStats first = Listen("first", 5.0);
  EXPECT_NEAR(first.frequency, kToneHz, 2.0);
  EXPECT_NEAR(first.rms_db, SineRmsDb(kAmplitude), 1.5);
  EXPECT_EQ(StreamBitrate("first"), "128000");
  HENCODE encoderBefore = 0;
  {
    TOutputsLockGuard lock;
    encoderBefore = PelmorIni->BOutputs().Items(0).hEncoder;
  }
  ASSERT_NE(encoderBefore, 0u);

  // "Edit" (a double-click on the row): 192 kbps; the restart question is
  // answered with Yes.
  form_->EncoderList().SetSelectedRow(0);
  std::string question;
  WhenEditorOpens([&](TEncoderEditFrm& editor) {
    EXPECT_EQ(editor.ed_server->text().toStdString(), server);
    EXPECT_FALSE(editor.EncoderChanged());
    editor.cb_Bitrate->setCurrentIndex(editor.cb_Bitrate->findText("192"));
    AnswerNextMessageBox(QMessageBox::Yes, &question);
    editor.Button1->click();
  });
  emit form_->EncoderList().itemDoubleClicked(form_->EncoderList().topLevelItem(0), 1);
  EXPECT_EQ(question, "Are you sure?");
  EXPECT_EQ(Cell(0, 1), "1. MP3 192k (" + server + ")");
  ASSERT_TRUE(PumpUntil(
      [&] {
        TOutputsLockGuard lock;
        const TBroadcastOutput& output = PelmorIni->BOutputs().Items(0);
        return output.hEncoder != 0 && output.hEncoder != encoderBefore && output.ReaderThrd != nullptr;
      },
      20s))
      << LogText();
  const std::string after = LameCommandLine();
  EXPECT_NE(after.find(" -b 192 "), std::string::npos) << after;
  EXPECT_EQ(after.find(" -b 128 "), std::string::npos) << after;
  EXPECT_EQ(StreamBitrate("second"), "192000");
  const ToneStats second = Listen("second", 4.0);
  EXPECT_NEAR(second.frequency, kToneHz, 2.0);
  EXPECT_NEAR(second.rms_db, SineRmsDb(kAmplitude), 1.5);
  EXPECT_NE(ReadAll(modules_->SettingsFile()).find("iBitrate = 192"), std::string::npos);

  // Changing only the display name of the running output asks nothing and
  // keeps its encoder.
  HENCODE encoderNow = 0;
  {
    TOutputsLockGuard lock;
    encoderNow = PelmorIni->BOutputs().Items(0).hEncoder;
  }
  bool asked = false;
  bool shownAgain = false;
  WhenEditorOpens([&](TEncoderEditFrm& editor) {
    shownAgain = true;
    editor.edDisplayName->setText("Studio");
    // Watches for a question while the editor lives (it goes with the editor).
    auto* watch = new QTimer(&editor);
    watch->setInterval(10);
    QObject::connect(watch, &QTimer::timeout, [&asked] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        asked = true;
        box->button(QMessageBox::No)->click();
      }
    });
    watch->start();
    editor.Button1->click();
  });
  // The edited row is still the selected one: "Edit" opens it again.
  form_->findChild<QPushButton*>("BitBtn2")->click();
  ASSERT_TRUE(shownAgain);
  EXPECT_FALSE(asked);
  EXPECT_EQ(Cell(0, 1), "1. Studio");
  {
    TOutputsLockGuard lock;
    EXPECT_EQ(PelmorIni->BOutputs().Items(0).hEncoder, encoderNow);
  }
  // Neither password reached the log.
  EXPECT_EQ(LogText().find(IcecastServer::kSourcePassword), std::string::npos) << LogText();
  EXPECT_EQ(LogText().find(IcecastServer::kAdminPassword), std::string::npos) << LogText();
}

// The German pages, for a look at longer captions in the layout.
TEST(EncoderEditorScreens, GermanPagesAreDrawnWhole) {
  TBaseTypeModule baseType;
  TBroadcastSettings settings;
  TEncoderEditFrm editor;
  editor.BroadcastSettings = &settings;
  editor.LangFilePath = std::string(BRENVOY_SOURCE_DIR) + "/res/Lang/De/pelmor.ini";
  editor.LangFileSect = "Encoder";
  editor.rbUseRelay->setChecked(true);
  editor.show();
  const fs::path folder = fs::path(BRENVOY_TEST_OUTPUT_DIR);
  fs::create_directories(folder);
  const char* names[] = {"connection", "station", "metadata", "statistics"};
  for (int p = 0; p < editor.PageControl1->count(); ++p) {
    editor.PageControl1->setCurrentIndex(p);
    PumpUntil([] { return false; }, 150ms);
    // Every caption fits its control.
    for (QLabel* label : editor.PageControl1->currentWidget()->findChildren<QLabel*>()) {
      if (label->isVisible()) EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString();
    }
    for (QAbstractButton* button : editor.PageControl1->currentWidget()->findChildren<QAbstractButton*>()) {
      if (button->isVisible()) EXPECT_GE(button->width(), button->sizeHint().width()) << button->text().toStdString();
    }
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(editor.winId());
    const fs::path png = folder / (std::string("encoder_editor_de_") + names[p] + ".png");
    EXPECT_TRUE(shot.save(QString::fromStdString(png.string()), "PNG")) << png;
  }
}

}  // namespace
}  // namespace brenvoy::test
