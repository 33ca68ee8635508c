#pragma once
// What the tests of the DSP windows share: the plug-in host started on
// settings and folders of the test's own (a DSP plug-in folder holding the
// tests' gain module, a VST folder holding Debian's DISTRHO 3 Band EQ), a main
// mixer fed with a tone whose level the tests measure, and the means to
// answer the modal dialogs the windows open, as a user would.
#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QListWidget>
#include <QMessageBox>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "core/dsp/qvx_dspmanager.h"
#include "core/dsp/qvx_plugins.h"
#include "core/model/BaseType.h"
#include "core/model/jiv_settings.h"
#include "platform/audio/bass.h"
#include "platform/audio/bass_wadsp.h"
#include "platform/os/message_box.h"
#include "tests/support/temp_env.h"
#include "ui/controls/WoxListView.h"

namespace brenvoy::test {

namespace fs = std::filesystem;

inline const fs::path kThreeBandEq = "/usr/lib/vst/3BandEQ-vst.so";
inline constexpr const char* kThreeBandEqName = "(VST) DISTRHO 3 Band EQ [3BandEQ-vst.so]";
// Its parameter 3 is the master gain: 0..1 for -24..+24 dB.
inline constexpr int kThreeBandEqMaster = 3;
inline constexpr const char* kGainModuleName = "(DSP) Test gain -6 dB [dsp_gain.so]";
inline constexpr double kGainModuleDb = -6.0;
inline const fs::path kDspModules = BRENVOY_DSP_MODULES_DIR;

// A float main mixer fed by a push stream, with a tap at priority 0 (where
// the outputs take their audio) set before any chain element.
class ToneMixer {
 public:
  static constexpr double kRate = 44100;
  ToneMixer() {
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    BASS_SetDevice(0);
    mixer_ = BASS_Mixer_StreamCreate(44100, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE);
    input_ = BASS_StreamCreate(44100, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, STREAMPROC_PUSH, nullptr);
    BASS_Mixer_StreamAddChannel(mixer_, input_, BASS_MIXER_CHAN_LIMIT);
    BASS_ChannelSetDSP(mixer_, &Tap, this, 0);
  }
  ~ToneMixer() {
    BASS_StreamFree(mixer_);
    BASS_StreamFree(input_);
  }
  ToneMixer(const ToneMixer&) = delete;
  ToneMixer& operator=(const ToneMixer&) = delete;

  DWORD Mixer() const { return mixer_; }

  // The level in dBFS that the outputs get of a sine of `hz` played through
  // the mixer for 0.6 s, measured after the effects settled.
  double ToneDb(double hz, double amplitude = 0.1) {
    {
      std::lock_guard lock(mutex_);
      tapped_.clear();
    }
    const std::size_t block = 882;
    std::vector<float> in(block * 2), out(block * 2);
    for (int b = 0; b < 30; ++b) {
      for (std::size_t f = 0; f < block; ++f) {
        in[2 * f] = in[2 * f + 1] = static_cast<float>(amplitude * std::sin(phase_));
        phase_ = std::fmod(phase_ + 2 * std::numbers::pi * hz / kRate, 2 * std::numbers::pi);
      }
      const auto bytes = static_cast<DWORD>(in.size() * sizeof(float));
      BASS_StreamPutData(input_, in.data(), bytes);
      BASS_ChannelGetData(mixer_, out.data(), bytes);
    }
    std::lock_guard lock(mutex_);
    const std::size_t skip = static_cast<std::size_t>(0.3 * kRate) * 2;
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = skip; i < tapped_.size(); i += 2, ++n) sum += double(tapped_[i]) * tapped_[i];
    return n == 0 ? -999 : 10 * std::log10(sum / double(n) + 1e-30);
  }

 private:
  static void Tap(HDSP, DWORD, void* buffer, DWORD length, void* user) {
    auto* self = static_cast<ToneMixer*>(user);
    const auto* f = static_cast<const float*>(buffer);
    std::lock_guard lock(self->mutex_);
    self->tapped_.insert(self->tapped_.end(), f, f + length / sizeof(float));
  }

  DWORD mixer_ = 0;
  DWORD input_ = 0;
  double phase_ = 0;
  std::mutex mutex_;
  std::vector<float> tapped_;
};

// Runs `answer` on the next modal window (a dialog or message box) once it
// is shown; the call that opened it then returns.
inline void WhenModal(std::function<void(QWidget&)> answer) {
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [answer = std::move(answer), poll]() mutable {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      answer(*modal);
      *poll = nullptr;  // breaks the cycle
      return;
    }
    QTimer::singleShot(10, [poll] {
      if (*poll) (*poll)();
    });
  };
  QTimer::singleShot(0, [poll] { (*poll)(); });
}

// Presses the message box's button of that role.
inline void Press(QWidget& modal, QMessageBox::StandardButton which) {
  auto* box = qobject_cast<QMessageBox*>(&modal);
  ASSERT_NE(box, nullptr) << modal.objectName().toStdString();
  box->button(which)->click();
}

// The space bar on a row of a list: what a user does to toggle its box.
inline void ToggleRow(TWoxListView& list, int row) {
  list.SetSelectedRow(row);
  list.setFocus();
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
  QApplication::sendEvent(&list, &press);
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, " ");
  QApplication::sendEvent(&list, &release);
}

inline void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The plug-in host on the test's own data folder, DSP plug-in folder and VST
// folder; both families allowed, message boxes collected.
class DSPWindowFixture : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kThreeBandEq)) << "dpf-plugins-vst is not installed (scripts/install-deps.sh)";
    dir_ = MakeTempDir("dspwin");
    DataFolder = (dir_ / "data").string() + "/";
    fs::create_directories(DataFolder);
    fs::create_directories(dir_ / "Plugins");
    fs::create_directories(dir_ / "vst");
    fs::copy_file(kDspModules / "dsp_gain.so", dir_ / "Plugins" / "dsp_gain.so");
    fs::create_symlink(kThreeBandEq, dir_ / "vst" / kThreeBandEq.filename());
    platform::os::SetMessageBoxHandler(
        [this](const std::string& text, const std::string& caption, platform::os::MessageIcon) {
          boxes_.push_back(caption + "|" + text);
        });
    system_ = std::make_unique<TJIVSystemIni>();
    system_->AllowWinampPlugins(true);
    system_->AllowVstPlugins(true);
    system_->VSTFolder() = {(dir_ / "vst").string()};
    Host(*system_);
  }
  void TearDown() override {
    BASS_WADSP_Free();
    UnloadVSTLibrary();
    platform::os::SetMessageBoxHandler({});
    DataFolder.clear();
  }

  // The plug-in host on these settings, as the main window starts it.
  void Host(TJIVSystemIni& settings) {
    InitPluginHost(&settings, DataFolder, (dir_ / "Plugins").string(), nullptr, nullptr, "Are you sure?", 0);
  }

  TBaseTypeModule baseType_;
  TQvxPluginsModule plugins_;
  fs::path dir_;
  std::unique_ptr<TJIVSystemIni> system_;
  std::vector<std::string> boxes_;  // "caption|text"
};

}  // namespace brenvoy::test
