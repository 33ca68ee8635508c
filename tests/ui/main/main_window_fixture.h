#pragma once
// A main window in a test: the program's modules started in the program's
// order on a program folder and a data folder of the test's own, and torn
// down again in reverse. The data folder follows XDG_DATA_HOME, which each
// fixture points at a fresh folder.
#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QTimer>
#include <QTreeWidgetItem>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/audio_input/jiv_audioengine.h"
#include "core/broadcast/broadcast_main.h"
#include "core/broadcast/broadcast_stats.h"
#include "core/broadcast/broadcast_title.h"
#include "core/dsp/qvx_plugins.h"
#include "core/log/wox_logger.h"
#include "core/model/BaseType.h"
#include "core/model/jiv_settings.h"
#include "core/title/jiv_metadata.h"
#include "core/util/wox_utils.h"
#include "platform/os/main_thread.h"
#include "tests/support/temp_env.h"
#include "ui/main/frm_stats.h"
#include "ui/dialogs/frm_encoderedit.h"
#include "ui/main/umxmain.h"

namespace brenvoy::test {

// Starts the modules of the program on `appFolder` (with a data folder below
// a fresh XDG_DATA_HOME, holding `settingsText` as "pelmor.xml" when given)
// and ends them when it goes, without saving.
class ProgramModules {
 public:
  explicit ProgramModules(const std::filesystem::path& appFolder, const std::string& settingsText = {}) {
    dataHome_ = MakeTempDir("xdgdata");
    ::setenv("XDG_DATA_HOME", dataHome_.c_str(), 1);
    if (!settingsText.empty()) {
      const auto folder = dataHome_ / "Harvoli" / "Brenvoy";
      std::filesystem::create_directories(folder);
      std::ofstream(folder / "pelmor.xml", std::ios::binary) << settingsText;
    }
    BaseTypeInitialize();
    BaseTypeRegisterClasses();
    WoxUtilsInitializeLists();
    WoxUtilsInitializeSystem();
    QvxPluginsInitialize();
    QvxPluginsInitializeLists();
    JivSettingsInitialize(appFolder.string());
    BroadcastTitleInitialize();
    BroadcastMainInitialize();
    WoxListViewInitialize();
    BroadcastStatsInitialize();
    JivAudioEngineInitialize();
    JivMetadataInitialize();
    FrmStatsInitialize();
    InitDone = false;
  }
  ~ProgramModules() {
    InitDone = false;
    FrmStatsFinalize();
    JivMetadataFinalize();
    JivAudioEngineFinalize();
    BroadcastStatsFinalize();
    WoxListViewFinalize();
    WoxLoggerFinalize();
    BroadcastMainFinalize();
    BroadcastTitleFinalize();
    JivSettingsFinalize(false);
    QvxPluginsFinalizeLists();
    QvxPluginsFinalize();
    WoxUtilsFinalizeSystem();
    WoxUtilsFinalizeLists();
    BaseTypeFinalize();
    TotalListenersCaption.clear();
  }
  ProgramModules(const ProgramModules&) = delete;
  ProgramModules& operator=(const ProgramModules&) = delete;

  std::filesystem::path SettingsFile() const { return std::filesystem::path(DataFolder) / "pelmor.xml"; }

 private:
  std::filesystem::path dataHome_;
};

// What the close handler stops, without its hard-exit guard (which would end
// the test program 25 s later).
inline void StopStreaming(TForm4& form) {
  StopMetadataReader();
  StopStatsReader();
  form.StopAllOutputs();
  DetachBroadcastSource();
  ReleaseAudioDevices();
}

// The user toggles the row's check box from the keyboard (its row current,
// the space bar), as a click does.
inline void UserTogglesRow(TWoxListView& list, int row) {
  list.SetSelectedRow(row);
  list.setCurrentItem(list.topLevelItem(row));
  QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
  QApplication::sendEvent(&list, &space);
}

// Runs the event loop until `done` or the time-out; the last value of `done`.
inline bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    platform::os::ServeMainThreadCalls();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Answers the next message box with `button` once it shows; the text it
// showed lands in `shownText`.
inline void AnswerNextMessageBox(QMessageBox::StandardButton button, std::string* shownText = nullptr) {
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, button, shownText] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    if (shownText) *shownText = box->text().toStdString();
    timer->stop();
    timer->deleteLater();
    box->button(button)->click();
  });
  timer->start();
}

// Runs `act` once on the encoder editor when it shows as the modal window
// (the main window's Add and Edit run it modally); `act` closes it.
inline void WhenEditorOpens(std::function<void(TEncoderEditFrm& editor)> act) {
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, act = std::move(act)] {
    auto* editor = qobject_cast<TEncoderEditFrm*>(QApplication::activeModalWidget());
    if (!editor || !editor->isVisible()) return;
    timer->stop();
    timer->deleteLater();
    act(*editor);
  });
  timer->start();
}

// One output of the settings as a test lists it.
struct OutputSpec {
  bool enabled;
  std::string server;
  int format;
  int bitrate;
  std::string displayName;
};

// Adds the outputs to the settings, under the output lock as the dialogs do.
inline void AddOutputs(const std::vector<OutputSpec>& specs) {
  TOutputsLockGuard lock;
  for (const auto& spec : specs) {
    TBroadcastOutput& output = PelmorIni->BOutputs().Add();
    output.bEnabled(spec.enabled);
    output.sServer(spec.server);
    output.iFormat(spec.format);
    output.iBitrate(spec.bitrate);
    output.sDisplayName(spec.displayName);
  }
}

// A fixture whose program runs for real: the modules on a fresh program
// folder, the main window shown with its log in `log_`. The fixture starts
// its peers (sound server, stream server) before OpenMainWindow and ends
// them after CloseMainWindow.
class ProgramWindowTest : public ::testing::Test {
 protected:
  // `beforeWindow` runs between the modules' start and the window's making.
  void OpenMainWindow(const std::string& settingsText, const std::function<void()>& beforeWindow = {}) {
    modules_ = std::make_unique<ProgramModules>(MakeTempDir("app"), settingsText);
    if (beforeWindow) beforeWindow();
    form_ = std::make_unique<TForm4>();
    form_->SetLogWindow(&log_, {});
    form_->show();
  }
  void CloseMainWindow() {
    if (form_) StopStreaming(*form_);
    form_.reset();
    modules_.reset();
  }
  std::string Cell(int row, int column) {
    QTreeWidgetItem* item = form_->EncoderList().topLevelItem(row);
    return item ? item->text(column).toStdString() : "<no row>";
  }
  std::string LogText() {
    std::string all;
    for (const auto& line : log_.Lines()) all += line.caption + "\n";
    return all;
  }

  std::unique_ptr<ProgramModules> modules_;
  TLogLines log_;
  std::unique_ptr<TForm4> form_;
};

}  // namespace brenvoy::test
