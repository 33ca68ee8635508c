#pragma once
// The status page of one output: its state, listeners and peak, the data its
// encoder produced and sent, bit rate, time connected, error text, the title
// it sends, and its last hour of listener counts drawn as a graph.
//
// The frame shows a snapshot (TEncStatsData) that the status window copies
// from the output under the output lock, so painting never holds that lock.
#include <QWidget>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/BaseType.h"

class QLabel;

// What one refresh shows of an output.
struct TEncStatsData {
  enum TState { esOff, esConnecting, esConnected };
  TState State = esOff;
  HENCODE Encoder = 0;
  std::optional<std::uint64_t> BytesEncoded;  // none: the encoder gives no count
  std::optional<std::uint64_t> BytesSent;
  std::string Bitrate;  // "128k", "" for a format without one
  std::int32_t Listeners = 0;
  std::int32_t PeakListeners = 0;
  std::string StatsError;
  std::string ConnectError;
  std::string Title;
  std::vector<TBOListeners> History;  // oldest first
};

// The hour of listener counts: one bar per minute slot, the newest sample at
// the right edge, each sample placed by its own time so that a missed minute
// stays a gap.
class TListenerHistoryGraph : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMinutes = 60;

  explicit TListenerHistoryGraph(QWidget* parent = nullptr);

  void SetSamples(std::vector<TBOListeners> samples);
  const std::vector<TBOListeners>& Samples() const { return FSamples; }

  // The minute slot (0 oldest .. 59 newest) of each sample; a sample more
  // than an hour older than the newest has none (-1).
  std::vector<int> Slots() const;
  // The top of the vertical scale: a round number at or above the highest count.
  std::int32_t ScaleTop() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<TBOListeners> FSamples;
};

class TfrEncStats : public QWidget {
  Q_OBJECT

 public:
  explicit TfrEncStats(QWidget* parent = nullptr);

  // Translates the frame (section "StatusPage") and gives its labels the
  // main window's font.
  void Init(QWidget* mainForm);

  // Shows a refresh; `nowTick` dates the connection time.
  void Show(const TEncStatsData& data, std::uint64_t nowTick);

  // Value labels (caption labels: Label1, Label2, Label3, Label7, Label9,
  // Label11, Label13, Label15, Label17).
  QLabel* Label8 = nullptr;   // state
  QLabel* Label5 = nullptr;   // current listeners or the statistics error
  QLabel* Label6 = nullptr;   // peak listeners
  QLabel* Label4 = nullptr;   // data encoded / sent
  QLabel* Label10 = nullptr;  // bit rate
  QLabel* Label12 = nullptr;  // time connected
  QLabel* Label14 = nullptr;  // error text
  QLabel* Label16 = nullptr;  // title
  TListenerHistoryGraph* ListenerGraph = nullptr;

 private:
  // The encoder seen connected last, and since when (tick).
  HENCODE FConnectedEncoder = 0;
  std::uint64_t FConnectedSince = 0;
};
