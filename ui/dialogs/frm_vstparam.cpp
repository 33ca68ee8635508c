/*
 * Turns slider moves into parameter changes of a VST effect and shows the display text that the
 * effect then reports for the new value.
 */
#include "ui/dialogs/frm_vstparam.h"

#include <QLabel>
#include <QSlider>
#include <QString>
#include <QVariant>

#include "core/dsp/qvx_plugins.h"
#include "platform/audio/bass_vst.h"

void SetTag(QObject& control, int tag) { control.setProperty(kTagProperty, tag); }

// A control without the property gives 0, which reads as parameter 0.
int Tag(const QObject& control) { return control.property(kTagProperty).toInt(); }

TFrmVSTParam::TFrmVSTParam(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName("FrmVSTParam");
  setWindowTitle("VST");
}

void TFrmVSTParam::ConnectTrack(QSlider* track) {
  QObject::connect(track, &QSlider::valueChanged, this, [this, track] { OnTextUITrackChange(track); });
}

void TFrmVSTParam::OnTextUITrackChange(QSlider* Sender) {
  if (Sender == nullptr) return;
  const int index = Tag(*Sender);
  // Position 250 becomes 0.25.
  const float value = static_cast<float>(Sender->value()) / 1000.0f;
  BASS_VST_SetParam(H, index, value);
  BASS_VST_PARAM_INFO info{};
  // Asked after the set, so that the text belongs to the new value and not the former one.
  BASS_VST_GetParamInfo(H, index, &info);
  // A row the window does not have (a tag the DSP manager never gave) shows
  // nothing.
  if (index < 0 || static_cast<std::size_t>(index) >= UI.size() || UI[static_cast<std::size_t>(index)].Val == nullptr)
    return;
  UI[static_cast<std::size_t>(index)].Val->setText(QString::fromStdString(PluginText(info.display, sizeof info.display)));
}
