#pragma once
// The DSP manager frame: shows one DSP chain with a check box per element and
// starts, stops, orders and configures its elements on one audio channel (its
// work channel, the main mixer in the program). Every start and stop of a
// chain element in the program goes through a frame of this kind.
//
// Main thread only. The frame registers a message window of its own with the
// plug-in host, which sends it MsgStopVST when VST support is switched off.
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "core/dsp/qvx_dspmanager.h"
#include "platform/audio/bass_defs.h"
#include "platform/os/message_window.h"

class QPushButton;
class QTimer;
class TFrmVSTParam;
class TWoxListView;

// Asked before every add, remove, move and configure; false refuses.
using TUACCallback = std::function<bool()>;

class TDSPManagerFr : public QWidget {
  Q_OBJECT

 public:
  explicit TDSPManagerFr(QWidget* owner = nullptr);
  ~TDSPManagerFr() override;
  TDSPManagerFr(const TDSPManagerFr&) = delete;
  TDSPManagerFr& operator=(const TDSPManagerFr&) = delete;

  // The chain shown (not owned). Setting it rebuilds the list and registers
  // the frame for MsgStopVST.
  TDSPItemsC* DSPList() const { return FDSPList; }
  void SetDSPList(TDSPItemsC* list);
  // Passed to every DSP plug-in element (as Windows-1252 text).
  const std::string& SongTitle() const { return FSongTitle; }
  void SetSongTitle(const std::string& title);

  DWORD WorkChannel = 0;
  bool IntegratedOnly = false;
  // A VST element's window is the built-in parameter form instead of the
  // plug-in's own editor.
  bool VSTUseTextUI = false;
  TUACCallback UACCallback;

  // Takes every element off the channel and puts the switched-on ones back,
  // in chain order.
  void StartAllDSPs();
  // Start or stop one element by its index in DSPList. Stopping keeps State.
  void StartDSP(int index);
  void StopDSP(int index);
  // Stores the parameters of every running VST element into its Params.
  void SaveAllVSTParams();
  void UpdateDSPListView();

  // Event handlers (the controls call them; tests drive them).
  void btDSPAddClick();
  void btDSPRemoveClick();
  // tag: -1 up, +1 down.
  void btDSPUpClick(int tag);
  void btDSPConfigClick();
  void lDSPItemChecked(int row, bool checked);

  // A copy of `selected` at the end of the chain, switched off.
  void AddDSP(const TDSPItemC& selected);

  TWoxListView& List() { return *lDSP; }
  platform::os::WindowHandle Handle() const { return FWindow->Handle(); }
  // Whether the element belongs to a plug-in family that is switched off.
  static bool FamilyIsOff(const TDSPItemC& item);

 private:
  bool CanModify() const;
  void UpdateButtons() {}
  // The grey rows of switched-off plug-in families.
  void RepaintList();
  void WMStopVST();
  void BuildVSTTextUI(DWORD handle, TFrmVSTParam& form);
  void ShowVSTWindow(TDSPItemC& item);
  void ReportSilencedOutputs();
  TDSPItemC* ItemAt(int index) const;

  bool FDisableCheckUpdate = false;
  TDSPItemsC* FDSPList = nullptr;
  std::string FSongTitle;

  TWoxListView* lDSP = nullptr;
  QPushButton* btDSPConfig = nullptr;
  QPushButton* btDSPAdd = nullptr;
  QPushButton* btDSPRemove = nullptr;
  QPushButton* btDSPUp = nullptr;
  QPushButton* btDSPDown = nullptr;
  QTimer* FSilenceTimer = nullptr;
  std::unique_ptr<platform::os::MessageWindow> FWindow;
};
