// The status window and the custom encoders command on the offscreen
// platform, with the program's modules but no audio: the pages follow the
// main window's list (rebuild, delete, reorder), each page shows its output's
// counts, errors, title and hour of listeners, the totals keep their peak
// until it is reset, the uptime wraps with the 32-bit tick, and the custom
// encoders dialog opened from the menu lands in the saved settings and in the
// list's captions.
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPushButton>
#include <QTabWidget>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/broadcast/broadcast_main.h"
#include "core/broadcast/broadcast_stats.h"
#include "core/model/jiv_settings.h"
#include "tests/support/temp_env.h"
#include "tests/ui/main/main_window_fixture.h"
#include "ui/dialogs/frm_customencoder.h"
#include "ui/main/fr_encstats.h"
#include "ui/main/frm_stats.h"
#include "ui/main/report_window.h"

namespace brenvoy::test {
namespace {

namespace fs = std::filesystem;

constexpr double kMinute = 1.0 / (24 * 60);

class StatusWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    modules_ = std::make_unique<ProgramModules>(MakeTempDir("app"));
    InitBroadcast(PelmorIni.get(), nullptr, AppFolder, DataFolder, nullptr, 0);
    form_ = std::make_unique<TForm4>();
  }
  void TearDown() override {
    form_.reset();
    modules_.reset();
  }

  TfrmStats& Window() {
    TfrmStats* window = StatusWindowIfMade();
    if (window == nullptr) throw std::runtime_error("no status window");
    return *window;
  }
  std::vector<std::string> Pages() {
    std::vector<std::string> pages;
    for (int i = 0; i < Window().PageControl1->count(); ++i)
      pages.push_back(Window().PageControl1->tabText(i).toStdString());
    return pages;
  }
  TfrEncStats& Frame(int output) {
    TfrEncStats* frame = Window().OutputFrame(output);
    if (frame == nullptr) throw std::runtime_error("no frame " + std::to_string(output));
    return *frame;
  }
  static std::string Text(const QLabel* label) { return label->text().toStdString(); }
  std::string Cell(int row, int column) {
    QTreeWidgetItem* item = form_->EncoderList().topLevelItem(row);
    return item ? item->text(column).toStdString() : "<no row>";
  }

  std::unique_ptr<ProgramModules> modules_;
  std::unique_ptr<TForm4> form_;
};

TEST_F(StatusWindowTest, PagesFollowTheListThroughRebuildDeleteAndReorder) {
  AddOutputs({
      {false, "a:1/x", ofMP3, 128, ""},
      {false, "b:1/x", ofFLAC, 320, ""},
      {false, "c:1/x", ofOGG, 96, "  My  Stream "},
      {false, "d:1/x", ofOPUS, 64, "   "},
      {false, "WMA:e:8080", ofMP3, 64, ""},
  });
  form_->RefreshEncoderList();
  // The list's first rebuild made the window; a FLAC page reads "FLAC ".
  EXPECT_EQ(Pages(), (std::vector<std::string>{"Totals", "MP3 128k", "FLAC ", "  My  Stream ", "OPUS 64k", "WMA 64k"}));
  EXPECT_TRUE(Window().isHidden());

  // "Status" shows it without blocking the main window; a second press
  // shows the same window.
  QPushButton* status = form_->findChild<QPushButton*>("btnStats");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->text(), "Status");
  status->click();
  EXPECT_TRUE(Window().isVisible());
  EXPECT_FALSE(Window().isModal());
  TfrmStats* shown = &Window();
  status->click();
  EXPECT_EQ(&Window(), shown);

  // Delete drops exactly the deleted output's page; the page shown stays
  // the same output's.
  Window().PageControl1->setCurrentIndex(3);
  form_->EncoderList().SetSelectedRow(1);
  AnswerNextMessageBox(QMessageBox::Yes);
  form_->BitBtn3Click();
  EXPECT_EQ(Pages(), (std::vector<std::string>{"Totals", "MP3 128k", "  My  Stream ", "OPUS 64k", "WMA 64k"}));
  EXPECT_EQ(Window().PageControl1->tabText(Window().PageControl1->currentIndex()).toStdString(), "  My  Stream ");
  EXPECT_EQ(Window().OutputPageCount(), 4);
  // Dropping the first output last rebuilds the pages in the new order.
  form_->lvEncodersDragDrop(0, 3);
  EXPECT_EQ(Pages(), (std::vector<std::string>{"Totals", "  My  Stream ", "OPUS 64k", "WMA 64k", "MP3 128k"}));
  // Closing only hides it; it lives on.
  Window().Button1->click();
  EXPECT_TRUE(Window().isHidden());
  EXPECT_EQ(StatusWindowIfMade(), shown);
}

TEST_F(StatusWindowTest, PagesShowCountsErrorsTitleAndHistoryAndTheTotalsKeepTheirPeakUntilReset) {
  AddOutputs({{true, "a:1/x", ofMP3, 128, ""}, {false, "b:1/x", ofFLAC, 0, ""}, {true, "c:1/x", ofOGG, 96, ""}});
  const TDateTime t0 = 46000.5;
  {
    TOutputsLockGuard lock;
    TBroadcastOutput& first = PelmorIni->BOutputs().Items(0);
    first.Listeners(3);
    first.PeakListeners(7);
    first.LastCastTitle = "Artist - Song";
    for (const double minute : {-70.0, 0.0, 1.0, 2.0, 5.0}) first.Q->Add({minute == 5.0 ? 3 : 1, t0 + minute * kMinute});
    TBroadcastOutput& second = PelmorIni->BOutputs().Items(1);
    second.StatsError = "Error 404";
    second.ConnectError = "Connection refused";
    PelmorIni->BOutputs().Items(2).Listeners(2);
    PelmorIni->BOutputs().Items(2).PeakListeners(2);
  }
  form_->RefreshEncoderList();
  TfrmStats& window = Window();

  TfrEncStats& first = Frame(0);
  EXPECT_EQ(Text(first.Label8), "connecting");  // enabled, no encoder yet
  EXPECT_EQ(first.Label8->palette().color(QPalette::WindowText), QColor(Qt::red));
  EXPECT_EQ(Text(first.Label5), "3");
  EXPECT_EQ(Text(first.Label6), "7");
  EXPECT_EQ(Text(first.Label4), "n/a");
  EXPECT_EQ(Text(first.Label10), "128k");
  EXPECT_EQ(Text(first.Label12), "n/a");
  EXPECT_EQ(Text(first.Label14), "none");
  EXPECT_EQ(Text(first.Label16), "Artist - Song");
  // Five samples, each in the slot of its own minute counted back from the
  // newest; the one from 75 minutes before the newest is off the graph.
  ASSERT_EQ(first.ListenerGraph->Samples().size(), 5u);
  EXPECT_EQ(first.ListenerGraph->Slots(), (std::vector<int>{-1, 54, 55, 56, 59}));
  EXPECT_EQ(first.ListenerGraph->ScaleTop(), 5);

  TfrEncStats& second = Frame(1);
  EXPECT_EQ(Text(second.Label8), "off");
  EXPECT_EQ(Text(second.Label5), "Error 404");  // the error in place of the count
  EXPECT_EQ(Text(second.Label10), "n/a");       // FLAC has no bit rate
  EXPECT_EQ(Text(second.Label14), "Connection refused");
  EXPECT_TRUE(second.ListenerGraph->Samples().empty());

  EXPECT_EQ(Text(window.Label2), "5");
  EXPECT_EQ(Text(window.Label7), "5");
  EXPECT_EQ(GetTotalListeners(), 5);

  // Fewer listeners: the total follows, the peaks stay.
  {
    TOutputsLockGuard lock;
    PelmorIni->BOutputs().Items(0).Listeners(1);
  }
  window.Button2->click();  // "Update"
  EXPECT_EQ(Text(window.Label2), "3");
  EXPECT_EQ(Text(window.Label7), "5");
  EXPECT_EQ(Text(first.Label6), "7");

  window.btnResetPeaks->click();
  EXPECT_EQ(Text(window.Label7), "3");
  EXPECT_EQ(GetPeakTotalListeners(), 3);
  EXPECT_EQ(Text(first.Label6), "1");
  {
    TOutputsLockGuard lock;
    EXPECT_EQ(PelmorIni->BOutputs().Items(0).PeakListeners(), 1);
    EXPECT_EQ(PelmorIni->BOutputs().Items(2).PeakListeners(), 2);
  }
}

TEST_F(StatusWindowTest, UptimeWrapsWithTheTickAndTheSourceLineShowsOnlyForANetworkSource) {
  EXPECT_EQ(UptimeText(3723000, 0), "1:02:03");
  EXPECT_EQ(UptimeText(90061000u, 1000u), "25:01:00");  // hours are not limited to 24
  EXPECT_EQ(UptimeText(0x1000u, 0xFFFFF000u), "0:00:08");  // over the wrap
  EXPECT_EQ(UptimeText(5000u, 5000u), "0:00:00");

  TfrmStats& window = GetStatusWindow();
  EXPECT_TRUE(window.Label10->isHidden());
  EXPECT_TRUE(window.Label9->isHidden());
  PelmorIni->SourceType = 1;
  // The next tick of its timer.
  ASSERT_TRUE(PumpUntil([&] { return !window.Label10->isHidden(); }, std::chrono::seconds(3)));
  EXPECT_FALSE(window.Label10->isHidden());
  EXPECT_EQ(Text(window.Label10), "undefined");
  EXPECT_NE(Text(window.Label4), "");
}

TEST_F(StatusWindowTest, TheDistributedTitleShowsAsTheCurrentTrack) {
  PelmorIni->MetaType = 1;  // a fixed text
  PelmorIni->MetaText = "Artist - Song";
  form_->RefreshEncoderList();
  EXPECT_TRUE(PumpUntil(
      [&] {
        TQVXWndProc::DistributeTitle();
        return Text(Window().Label8) == "Artist - Song";
      },
      std::chrono::seconds(5)))
      << Text(Window().Label8);
  EXPECT_EQ(Window().TrackTitle(), "Artist - Song");
}

TEST_F(StatusWindowTest, ShowsTheGermanTextsOfItsSections) {
  LangFilePath = std::string(BRENVOY_SOURCE_DIR) + "/res/Lang/De/pelmor.ini";
  AddOutputs({{false, "a:1/x", ofMP3, 128, ""}});
  form_->btnStatsClick();
  EXPECT_EQ(Window().PageControl1->tabText(0).toStdString(), "Gesamt");
  EXPECT_EQ(Window().PageControl1->widget(0)->findChild<QLabel*>("Label1")->text().toStdString(), "Hörer gesamt:");
  EXPECT_EQ(Frame(0).findChild<QLabel*>("Label2")->text().toStdString(), "Aktuelle Hörer:");
  EXPECT_EQ(Window().Button2->text().toStdString(), "&Aktualisieren");
}

// Drives the custom encoders dialog once it shows: adds an encoder, fills it
// in and closes.
void FillInTheNextCustomEncodersDialog(bool* seen) {
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, seen] {
    auto* dialog = qobject_cast<TCustomEncodersFrm*>(QApplication::activeModalWidget());
    if (!dialog) return;
    *seen = true;
    timer->stop();
    timer->deleteLater();
    dialog->BitBtn8->click();
    dialog->ListBox1->setCurrentRow(0);
    dialog->Edit1->setText("MyOpus");
    dialog->Edit3->setText("audio/ogg");
    // How a half-typed line looks (for a look at the window; not stored).
    dialog->Edit2->setText("opusenc --raw --raw-rate={SampleRate} --bitrate {Bitrat");
    const fs::path folder = fs::path(BRENVOY_TEST_OUTPUT_DIR);
    fs::create_directories(folder);
    dialog->grab().save(QString::fromStdString((folder / "custom_encoders_bad_line.png").string()), "PNG");
    dialog->Edit2->setText("opusenc --raw --raw-rate={SampleRate} --bitrate {Bitrate} - -");
    dialog->Edit3->setText("audio/ogg");
    dialog->Button1->click();
  });
  timer->start();
}

TEST_F(StatusWindowTest, CustomEncodersFromTheMenuAreSavedAndNameTheirOutputs) {
  AddOutputs({{false, "a:1/x", kFirstCustomFormat, 96, ""}});
  form_->RefreshEncoderList();
  EXPECT_EQ(Cell(0, 1), "1.  96k (a:1/x)");  // no such encoder yet: no name

  QAction* item = form_->menuBar()->findChild<QAction*>("btCustomEncoders");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->text().remove('&').toStdString(), "Custom encoders...");
  bool seen = false;
  FillInTheNextCustomEncodersDialog(&seen);
  item->trigger();
  ASSERT_TRUE(seen);

  // The list and the status pages were rebuilt with the encoder's name.
  EXPECT_EQ(Cell(0, 1), "1. MyOpus 96k (a:1/x)");
  EXPECT_EQ(Pages(), (std::vector<std::string>{"Totals", "MyOpus 96k"}));
  // And the settings file holds it: a fresh read finds it.
  TPelmorIni again;
  again.Read();
  ASSERT_EQ(again.CustomEncoders().Count(), 1u);
  EXPECT_EQ(again.CustomEncoders().Items(0).Name(), "MyOpus");
  EXPECT_EQ(again.CustomEncoders().Items(0).CommandLine(),
            "opusenc --raw --raw-rate={SampleRate} --bitrate {Bitrate} - -");
  EXPECT_EQ(again.CustomEncoders().Items(0).ContentType(), "audio/ogg");
}

}  // namespace
}  // namespace brenvoy::test
