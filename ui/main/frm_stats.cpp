/*
 * Keeps one status window with a page of totals and a page per output, refreshed every second by
 * its timer. RefreshStats copies the outputs into snapshots under the output lock and fills the
 * labels after releasing it. Pages and outputs are matched by position alone, output i on tab i +
 * 1, so a change to the list of outputs has to be followed by UpdateTabs or DeleteTab.
 * FrmStatsInitialize sets the start of the uptime, GetStatusWindow makes the window on first
 * request and FrmStatsFinalize destroys it.
 */
#include "ui/main/frm_stats.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QShowEvent>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

#include "core/broadcast/broadcast_stats.h"
#include "core/model/jiv_settings.h"
#include "core/util/wox_utils.h"
#include "platform/audio/bass_enc.h"
#include "ui/controls/form_building.h"
#include "ui/controls/wox_ui_utils.h"
#include "ui/lang/lang_1.h"
#include "ui/main/fr_encstats.h"
#include "ui/main/report_window.h"

namespace {

constexpr int kDesignClientWidth = 417;
constexpr int kDesignClientHeight = 287;
// What the network-stream source reports while no relayed stream is read.
constexpr const char* kNoNetworkStream = "undefined";

std::unique_ptr<TfrmStats> frmStats;  // between module start and end
std::uint32_t ProgramStartTick = 0;

QString Q(const std::string& text) { return QString::fromStdString(text); }

std::uint32_t Tick32() { return static_cast<std::uint32_t>(GetTickCount64Ex()); }

std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::string BitrateText(const TBroadcastOutput& output) {
  return output.iFormat() == ofFLAC ? std::string() : std::to_string(output.iBitrate()) + "k";
}

std::optional<std::uint64_t> EncoderCount(HENCODE encoder, DWORD kind) {
  const QWORD count = BASS_Encode_GetCount(encoder, kind);
  // The library reports a failed count as -1, which is the highest value of the unsigned type.
  if (count == static_cast<QWORD>(-1)) return std::nullopt;
  return count;
}

// Caller holds the output lock.
TEncStatsData Snapshot(const TBroadcastOutput& output) {
  TEncStatsData data;
  // An enabled output without an encoder handle counts as connecting; a disabled one is off
  // whatever its handle.
  if (output.bEnabled()) {
    data.State = output.hEncoder == 0 ? TEncStatsData::esConnecting : TEncStatsData::esConnected;
  }
  data.Encoder = output.hEncoder;
  if (data.State == TEncStatsData::esConnected) {
    data.BytesEncoded = EncoderCount(output.hEncoder, BASS_ENCODE_COUNT_OUT);
    data.BytesSent = EncoderCount(output.hEncoder, BASS_ENCODE_COUNT_CAST);
  }
  data.Bitrate = BitrateText(output);
  data.Listeners = output.Listeners();
  data.PeakListeners = output.PeakListeners();
  data.StatsError = output.StatsError;
  data.ConnectError = output.ConnectError;
  data.Title = !output.LastCastTitle.empty() ? output.LastCastTitle : output.NewTitle;
  if (output.Q) {
    for (std::int32_t i = 0; i < output.Q->Count(); ++i) data.History.push_back(output.Q->Items(i));
  }
  return data;
}

// Centred over the main window, but wholly on its screen: the main window
// is often smaller than this one and near a screen edge.
void PlaceCentredOver(QWidget& window, const QWidget& mainForm) {
  QPoint corner = mainForm.frameGeometry().center() - window.rect().center();
  if (const QScreen* screen = mainForm.screen()) {
    const QRect area = screen->availableGeometry();
    // On a screen 1920 wide a window 417 wide is held to x 0 to 1503. The inner max keeps the
    // upper limit from falling below the lower one, which std::clamp forbids; a window wider than
    // the screen then starts at the left edge.
    corner.setX(std::clamp(corner.x(), area.left(), std::max(area.left(), area.right() + 1 - window.width())));
    corner.setY(std::clamp(corner.y(), area.top(), std::max(area.top(), area.bottom() + 1 - window.height())));
  }
  window.move(corner);
}

}  // namespace

// Subtracting in 32 bits stays right when the tick counter wraps between the two: start 4294967000
// and now 704 give 1000.
std::string UptimeText(std::uint32_t nowTick, std::uint32_t startTick) {
  return FormatDuration(static_cast<std::int64_t>(static_cast<std::uint32_t>(nowTick - startTick)));
}

std::string OutputTabCaption(const TBroadcastOutput& output) {
  // Trimming serves the test alone: a name is shown as entered, and one of blanks falls back to
  // format and bitrate, such as WMA 64k.
  if (!Trimmed(output.sDisplayName()).empty()) return output.sDisplayName();
  const std::string format = output.IsWMA() ? "WMA" : GetFormatName(output.iFormat());
  return format + " " + BitrateText(output);
}

// ---- The window -------------------------------------------------------------------------

TfrmStats::TfrmStats(QWidget* mainForm) : FMainForm(mainForm) {
  setObjectName("frmStats");
  setWindowTitle("Status");
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setAttribute(Qt::WA_QuitOnClose, false);

  PageControl1 = NamedWidget<QTabWidget>("PageControl1", this);
  auto* ts1 = new QWidget;
  ts1->setObjectName("ts1");
  auto* totals = new QGridLayout(ts1);
  totals->setColumnStretch(1, 1);
  Label2 = AddValueRow(*totals, ts1, 0, "Label1", "Total listeners:", "Label2");
  Label7 = AddValueRow(*totals, ts1, 1, "Label6", "Peak listeners:", "Label7");
  Label4 = AddValueRow(*totals, ts1, 2, "Label3", "Uptime:", "Label4");
  Label8 = AddValueRow(*totals, ts1, 3, "Label5", "Current track title:", "Label8");
  Label10 = AddValueRow(*totals, ts1, 4, "Label9", "Source stream:", "Label10");
  // AddValueRow hands back the value label, so the caption is looked up by name; Timer1Timer shows
  // or hides both together.
  Label9 = ts1->findChild<QLabel*>("Label9");
  Label8->setWordWrap(true);
  Label8->setMinimumWidth(ScaleByPPI(256));
  Label10->setWordWrap(true);
  btnResetPeaks = NamedWidget<QPushButton>("btnResetPeaks", "&Reset peaks", ts1);
  connect(btnResetPeaks, &QPushButton::clicked, this, [this] { ResetPeaks(); });
  totals->addWidget(btnResetPeaks, 5, 0, Qt::AlignLeft);
  totals->setRowStretch(6, 1);
  PageControl1->addTab(ts1, "Totals");

  Button1 = NamedWidget<QPushButton>("Button1", "Close", this);
  connect(Button1, &QPushButton::clicked, this, [this] { close(); });
  Button2 = NamedWidget<QPushButton>("Button2", "&Update", this);
  connect(Button2, &QPushButton::clicked, this, [this] { RefreshStats(); });
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, [this] { close(); });

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(Button2);
  buttons->addWidget(Button1);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(PageControl1, 1);
  layout->addLayout(buttons);
  // Qt links the tab order only within one window, so this comes after addTab has taken ts1 in.
  setTabOrder(PageControl1, btnResetPeaks);
  setTabOrder(btnResetPeaks, Button2);
  setTabOrder(Button2, Button1);
  resize(ScaleByPPI(kDesignClientWidth), ScaleByPPI(kDesignClientHeight));

  Timer1 = NamedWidget<QTimer>("Timer1", this);
  Timer1->setInterval(1000);
  connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
  // The timer also runs while the window is closed, so the total and its peak go on being updated.
  Timer1->start();

  FTrackTitle = TQVXWndProc::TrackTitle();
  Label8->setText(Q(FTrackTitle));
  UpdateTabs();
}

TfrmStats::~TfrmStats() = default;

void TfrmStats::TrackTitle(const std::string& title) {
  FTrackTitle = title;
  Label8->setText(Q(title));
}

int TfrmStats::OutputPageCount() const { return PageControl1->count() - 1; }

TfrEncStats* TfrmStats::OutputFrame(int index) const {
  if (index < 0 || index >= OutputPageCount()) return nullptr;
  return PageControl1->widget(index + 1)->findChild<TfrEncStats*>();
}

void TfrmStats::UpdateTabs() {
  const int active = PageControl1->currentIndex();
  {
    TOutputsLockGuard lock;
    // Pages go from the end so that Totals at index 0 stays. removeTab only takes the page out,
    // hence the delete.
    while (PageControl1->count() > 1) {
      QWidget* page = PageControl1->widget(PageControl1->count() - 1);
      PageControl1->removeTab(PageControl1->count() - 1);
      delete page;
    }
    if (PelmorIni) {
      const auto& outputs = PelmorIni->BOutputs();
      for (std::size_t i = 0; i < outputs.Count(); ++i) {
        auto* page = new QWidget;
        auto* frame = new TfrEncStats(page);
        frame->Init(FMainForm);
        auto* pageLayout = new QVBoxLayout(page);
        pageLayout->setContentsMargins(ScaleByPPI(19), ScaleByPPI(16), ScaleByPPI(8), ScaleByPPI(8));
        pageLayout->addWidget(frame);
        PageControl1->addTab(page, Q(OutputTabCaption(outputs.Items(i))));
      }
    }
    // Clearing the pages left Totals current. The old page is chosen again if its index still
    // exists: with tab 3 open before and one output left, Totals stays.
    if (active >= 0 && active < PageControl1->count()) PageControl1->setCurrentIndex(active);
  }
  // RefreshStats takes the output lock itself, so the block above has let it go first.
  Timer1Timer();
}

// Idx counts outputs, so 0 is the second tab. Later pages move down by one, so the output has to
// leave the list as well for the rest to match.
void TfrmStats::DeleteTab(int Idx) {
  const int page = Idx + 1;
  if (Idx < 0 || page >= PageControl1->count()) return;
  QWidget* widget = PageControl1->widget(page);
  PageControl1->removeTab(page);
  delete widget;
}

void TfrmStats::RefreshStats() {
  std::vector<TEncStatsData> shown;
  std::int32_t total = 0;
  if (PelmorIni) {
    TOutputsLockGuard lock;
    const auto& outputs = PelmorIni->BOutputs();
    for (std::size_t i = 0; i < outputs.Count(); ++i) {
      total += outputs.Items(i).Listeners();
      // Outputs that have no page yet count in the total but get no snapshot, so the OutputFrame
      // call below finds a frame for each one taken.
      if (static_cast<int>(i) < OutputPageCount()) shown.push_back(Snapshot(outputs.Items(i)));
    }
  }
  const std::uint64_t now = GetTickCount64Ex();
  for (std::size_t i = 0; i < shown.size(); ++i) OutputFrame(static_cast<int>(i))->Show(shown[i], now);

  Label2->setText(QString::number(total));
  if (GetPeakTotalListeners() < total) SetPeakTotalListeners(total);
  SetTotalListeners(total);
  Label7->setText(QString::number(GetPeakTotalListeners()));
}

// Peaks fall to the present counts, not to zero: an output with 12 listeners and a peak of 40 gets
// 12, and the total peak becomes the sum of the counts.
void TfrmStats::ResetPeaks() {
  std::int32_t total = 0;
  if (PelmorIni) {
    TOutputsLockGuard lock;
    auto& outputs = PelmorIni->BOutputs();
    for (std::size_t i = 0; i < outputs.Count(); ++i) {
      TBroadcastOutput& output = outputs.Items(i);
      output.PeakListeners(output.Listeners());
      total += output.Listeners();
    }
  }
  SetPeakTotalListeners(total);
  RefreshStats();
}

void TfrmStats::Timer1Timer() {
  RefreshStats();
  Label4->setText(Q(UptimeText(Tick32(), ProgramStartTick)));
  const bool networkSource = PelmorIni && PelmorIni->SourceType == 1;
  Label9->setVisible(networkSource);
  Label10->setVisible(networkSource);
  if (networkSource) Label10->setText(kNoNetworkStream);
}

void TfrmStats::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!event->spontaneous()) FormShow();
}

void TfrmStats::FormShow() {
  SetVistaFont(*this);
  UpdateTabs();
  // The refresh comes after this to put the numbers back into Label2 and Label7 if a translation
  // touched them. Frames are left out, as Init has translated them.
  TranslateFormCaptions(*this, "Status", false);
  RefreshStats();
}

// ---- Module ------------------------------------------------------------------------------

void FrmStatsInitialize() { ProgramStartTick = Tick32(); }

// Has to run while the application object still exists, since Qt widgets must be destroyed before
// it.
void FrmStatsFinalize() { frmStats.reset(); }

// The main form matters only when the window is made; later calls return the same window where it
// was left. Showing it is up to the caller.
TfrmStats& GetStatusWindow(QWidget* mainForm) {
  if (!frmStats) {
    frmStats = std::make_unique<TfrmStats>(mainForm);
    if (mainForm != nullptr) PlaceCentredOver(*frmStats, *mainForm);
  }
  return *frmStats;
}

// Null before the first GetStatusWindow and after FrmStatsFinalize; asking here does not make the
// window.
TfrmStats* StatusWindowIfMade() { return frmStats.get(); }
