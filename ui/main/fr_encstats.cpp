/*
 * Fills one output's status page from a snapshot and draws its last hour of listener counts as
 * bars. After the constructor, Init translates the captions and sets the font; each Show then
 * rewrites the values and passes a copy of the history to the graph. The graph stores the samples
 * and asks for a repaint, and paintEvent works out scale and bar positions from them anew. Between
 * refreshes the page itself remembers just the connected encoder and the tick at which it was
 * first seen.
 */
#include "ui/main/fr_encstats.h"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPalette>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "core/util/wox_utils.h"
#include "ui/controls/form_building.h"
#include "ui/controls/wox_ui_utils.h"
#include "ui/lang/lang_1.h"

namespace {

// Sample times count in days, so a difference times 1440 is an age in minutes.
constexpr double kMinutesPerDay = 24.0 * 60.0;

QString Q(const std::string& text) { return QString::fromStdString(text); }

QString Count(const std::optional<std::uint64_t>& bytes) {
  if (!bytes) return "n/a";
  return QLocale().toString(static_cast<qulonglong>(*bytes));
}

}  // namespace

// ---- TListenerHistoryGraph ----------------------------------------------------------

TListenerHistoryGraph::TListenerHistoryGraph(QWidget* parent) : QWidget(parent) {
  setObjectName("ListenerGraph");
  setAccessibleName("Listener history");
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void TListenerHistoryGraph::SetSamples(std::vector<TBOListeners> samples) {
  FSamples = std::move(samples);
  update();
}

// Ages are rounded to the nearest minute and measured from the last sample, so the list must run
// oldest first. A sample 3 minutes 20 seconds older gets age 3 and slot 56. The result keeps one
// entry per sample in the same order, which lets paintEvent use one index for both.
std::vector<int> TListenerHistoryGraph::Slots() const {
  std::vector<int> minuteSlots;
  if (FSamples.empty()) return minuteSlots;
  const TDateTime newest = FSamples.back().TS;
  for (const TBOListeners& sample : FSamples) {
    const auto age = static_cast<int>(std::nearbyint((newest - sample.TS) * kMinutesPerDay));
    const int slot = kMinutes - 1 - age;
    minuteSlots.push_back(slot >= 0 && slot < kMinutes ? slot : -1);
  }
  return minuteSlots;
}

// Takes the first of 1, 2, 5, 10, 20, 50 and so on that is not below the highest count: 37 gives
// 50, 50 stays 50, 51 gives 100. Without samples, or with zeros alone, the result is 1, so that
// paintEvent can divide by it.
std::int32_t TListenerHistoryGraph::ScaleTop() const {
  std::int32_t highest = 0;
  for (const TBOListeners& sample : FSamples) highest = std::max(highest, sample.L);
  // 1, 2, 5, 10, 20, 50, ...: gridlines at round numbers.
  for (std::int64_t decade = 1;; decade *= 10) {
    for (const std::int64_t step : {1, 2, 5}) {
      if (step * decade >= highest) return static_cast<std::int32_t>(std::max<std::int64_t>(1, step * decade));
    }
  }
}

QSize TListenerHistoryGraph::sizeHint() const { return {ScaleByPPI(360), ScaleByPPI(110)}; }
QSize TListenerHistoryGraph::minimumSizeHint() const { return {ScaleByPPI(180), ScaleByPPI(70)}; }

void TListenerHistoryGraph::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, false);
  const QPalette& colours = palette();
  const QFontMetrics metrics(font());
  const std::int32_t top = ScaleTop();

  // The left margin is made to fit the top count, the longest number on the scale. Half a text
  // line stays free above the plot because the top mark's number is centred on its gridline.
  const int left = metrics.horizontalAdvance(QString::number(top)) + ScaleByPPI(6);
  const int bottomText = metrics.height() + ScaleByPPI(2);
  const QRect plot(left, metrics.height() / 2, width() - left - ScaleByPPI(4),
                   height() - bottomText - metrics.height() / 2);
  if (plot.width() < kMinutes || plot.height() < 4) return;

  painter.fillRect(plot, colours.color(QPalette::Base));
  auto yOf = [&](double count) { return plot.bottom() - static_cast<int>(std::lround(count * plot.height() / top)); };

  // Scale: zero, half and top, with their counts at the left.
  painter.setPen(colours.color(QPalette::WindowText));
  for (const double mark : {0.0, top / 2.0, static_cast<double>(top)}) {
    // A half mark that is no whole number is left out: with a top of 5 it would be 2.5, with 10 it
    // is drawn at 5.
    if (mark != 0 && mark != top && std::floor(mark) != mark) continue;
    const int y = yOf(mark);
    painter.setPen(QPen(colours.color(QPalette::Mid), 0, mark == 0 ? Qt::SolidLine : Qt::DotLine));
    painter.drawLine(plot.left(), y, plot.right(), y);
    painter.setPen(colours.color(QPalette::WindowText));
    painter.drawText(QRect(0, y - metrics.height() / 2, left - ScaleByPPI(3), metrics.height()),
                     Qt::AlignRight | Qt::AlignVCenter, QString::number(static_cast<int>(mark)));
  }

  // Time axis: an hour ago at the left, now at the right.
  const int textTop = plot.bottom() + ScaleByPPI(2);
  painter.drawText(QRect(plot.left(), textTop, plot.width(), metrics.height()), Qt::AlignLeft, "-60 min");
  painter.drawText(QRect(plot.left(), textTop, plot.width(), metrics.height()), Qt::AlignHCenter, "-30 min");
  painter.drawText(QRect(plot.left(), textTop, plot.width(), metrics.height()), Qt::AlignRight, "now");

  // One bar per sample in its minute slot.
  const std::vector<int> minuteSlots = Slots();
  const double slotWidth = static_cast<double>(plot.width()) / kMinutes;
  const QColor bar = colours.color(QPalette::Highlight);
  for (std::size_t i = 0; i < FSamples.size(); ++i) {
    if (minuteSlots[i] < 0) continue;
    // Both edges use the same rounding, so neighbouring slots meet without gap or overlap: in a
    // plot 330 wide, slot 1 runs from 6 to 10 and slot 2 starts at 11. The bar stops one pixel
    // short of its slot's end to stand apart from the next, but is at least one pixel wide.
    const int x0 = plot.left() + static_cast<int>(std::lround(minuteSlots[i] * slotWidth));
    const int x1 = plot.left() + static_cast<int>(std::lround((minuteSlots[i] + 1) * slotWidth)) - 1;
    const int y = yOf(std::min<double>(FSamples[i].L, top));
    // The rectangle includes both corner points, so a count of zero would still paint a line one
    // pixel high.
    if (FSamples[i].L > 0) painter.fillRect(QRect(QPoint(x0, y), QPoint(std::max(x0, x1 - 1), plot.bottom())), bar);
  }
  painter.setPen(colours.color(QPalette::Mid));
  painter.drawRect(plot.adjusted(0, 0, -1, -1));
}

// ---- TfrEncStats ----------------------------------------------------------------------

TfrEncStats::TfrEncStats(QWidget* parent) : QWidget(parent) {
  setObjectName("frEncStats");
  // Keeps the window's own translation out of this page, which Init translates from a section of
  // its own.
  MarkAsFrame(*this);
  auto* outer = new QVBoxLayout(this);
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(ScaleByPPI(6));
  grid->setColumnStretch(1, 1);
  Label8 = AddValueRow(*grid, this, 0, "Label1", "Status:", "Label8");
  Label5 = AddValueRow(*grid, this, 1, "Label2", "Current listeners:", "Label5");
  Label6 = AddValueRow(*grid, this, 2, "Label3", "Peak listeners:", "Label6");
  Label4 = AddValueRow(*grid, this, 3, "Label7", "Data encoded/sent:", "Label4", true);
  Label10 = AddValueRow(*grid, this, 4, "Label9", "Bitrate:", "Label10");
  Label12 = AddValueRow(*grid, this, 5, "Label11", "Connected for:", "Label12");
  Label14 = AddValueRow(*grid, this, 6, "Label13", "Error:", "Label14");
  Label16 = AddValueRow(*grid, this, 7, "Label15", "Title:", "Label16");
  Label14->setWordWrap(true);
  Label16->setWordWrap(true);
  outer->addLayout(grid);
  auto* graphCaption = NamedWidget<QLabel>("Label17", "Listeners, last 60 minutes:", this);
  outer->addWidget(graphCaption);
  ListenerGraph = new TListenerHistoryGraph(this);
  graphCaption->setBuddy(ListenerGraph);
  outer->addWidget(ListenerGraph, 1);
}

void TfrEncStats::Init(QWidget* mainForm) {
  TranslateFormCaptions(*this, "StatusPage", false);
  // The frame's labels take the main window's font, each keeping its own
  // style (the bold caption stays bold).
  if (mainForm != nullptr) SetFormFont(*this, mainForm->font(), true);
}

void TfrEncStats::Show(const TEncStatsData& data, std::uint64_t nowTick) {
  Label4->setText("n/a");
  QPalette statePalette = Label8->palette();
  switch (data.State) {
    case TEncStatsData::esConnecting:
      Label8->setText("connecting");
      statePalette.setColor(QPalette::WindowText, Qt::red);
      break;
    case TEncStatsData::esConnected:
      Label8->setText("connected");
      statePalette.setColor(QPalette::WindowText, QColor(0, 128, 0));
      Label4->setText(Count(data.BytesEncoded) + " / " + Count(data.BytesSent));
      break;
    case TEncStatsData::esOff:
      Label8->setText("off");
      // The label's palette still holds the colour of the state shown before, so off has to put
      // the page's own text colour back.
      statePalette.setColor(QPalette::WindowText, palette().color(QPalette::WindowText));
      break;
  }
  Label8->setPalette(statePalette);
  Label5->setText(data.StatsError.empty() ? QString::number(data.Listeners) : Q(data.StatsError));
  Label6->setText(QString::number(data.PeakListeners));
  Label10->setText(data.Bitrate.empty() ? QString("n/a") : Q(data.Bitrate));

  if (data.State != TEncStatsData::esConnected) {
    FConnectedEncoder = 0;
    Label12->setText("n/a");
  } else {
    // The clock starts at the first Show that sees this encoder: handle 7 first seen at tick 10000
    // and shown again at 13000 gives 3000. Another handle restarts it even when no refresh caught
    // the break between.
    if (data.Encoder != FConnectedEncoder) {
      FConnectedEncoder = data.Encoder;
      FConnectedSince = nowTick;
    }
    Label12->setText(Q(FormatDuration(static_cast<std::int64_t>(nowTick - FConnectedSince))));
  }
  // A connection error hides a statistics error here, but Label5 still shows the latter.
  const std::string& error = !data.ConnectError.empty() ? data.ConnectError : data.StatsError;
  Label14->setText(error.empty() ? QString("none") : Q(error));
  Label16->setText(Q(data.Title));
  ListenerGraph->SetSamples(data.History);
}
