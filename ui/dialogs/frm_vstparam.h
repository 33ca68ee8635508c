#pragma once
// The simple parameter window of a running VST effect: one row per parameter,
// a track bar (position = value x 1000, its tag the parameter index) and a
// text with the effect's display of the value. The DSP manager builds the
// rows; moving a track bar sets the parameter and shows the effect's new
// display text.
#include <QWidget>

#include <vector>

#include "core/dsp/qvx_dspmanager.h"
#include "platform/audio/bass_defs.h"

class QLabel;
class QSlider;

// The tag of a control (the parameter index of a track bar), kept as the
// widget's dynamic property of this name.
inline constexpr const char* kTagProperty = "Tag";
void SetTag(QObject& control, int tag);
int Tag(const QObject& control);

class TFrmVSTParam : public QWidget, public TDSPItemFrm {
 public:
  struct TVSTUI {
    QLabel* Val = nullptr;     // the parameter's display text
    QSlider* Track = nullptr;  // -1000..1000, tag = parameter index
  };

  explicit TFrmVSTParam(QWidget* parent = nullptr);

  DWORD H = 0;  // the effect's handle
  std::vector<TVSTUI> UI;

  // Makes the track bar's moves run OnTextUITrackChange.
  void ConnectTrack(QSlider* track);
  // The track-bar handler: the parameter named by the bar's tag becomes its
  // position / 1000, and the row's text the effect's display of it.
  void OnTextUITrackChange(QSlider* Sender);
};
