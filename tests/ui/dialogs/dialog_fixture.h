#pragma once
// What the source and settings dialogs' tests share: the program's modules on
// folders of the test's own, capture devices of every family that the test
// controls, and answering the modal boxes and dialogs the code under test
// opens.
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/model/jiv_settings.h"
#include "tests/ui/main/main_window_fixture.h"
#include "ui/dialogs/frm_sourcewizard.h"

namespace brenvoy::test {

// Devices as the audio layer reports them; a test may remove or add devices
// between the dialog's listing and its OK.
struct FakeDevices {
  struct Record {
    const char* name;
    const char* driverAndSecond;  // driver text, '\0', second text
  };
  std::vector<Record> record = {
      {"Default", "default\0"},
      {"HDA Intel PCH", "hw:0\0HDA Intel"},
      {"USB Audio", "hw:1\0USB"},
  };
  std::vector<BASS_WASAPI_DEVICEINFO> wasapi = {
      {"Speakers", "alsa_output.speakers", 0, BASS_DEVICE_ENABLED | BASS_DEVICE_DEFAULT},
      {"Monitor of Speakers", "alsa_output.speakers.monitor", 0,
       BASS_DEVICE_ENABLED | BASS_DEVICE_LOOPBACK | BASS_DEVICE_INPUT | BASS_DEVICE_DEFAULT},
      {"Null Output", "brenvoy_null", 0, BASS_DEVICE_ENABLED},
      {"Monitor of Null Output", "brenvoy_null.monitor", 0,
       BASS_DEVICE_ENABLED | BASS_DEVICE_LOOPBACK | BASS_DEVICE_INPUT},
      {"Microphone", "alsa_input.mic", 0, BASS_DEVICE_ENABLED | BASS_DEVICE_INPUT},
      {"Unplugged line in", "alsa_input.line", 0, BASS_DEVICE_INPUT},
  };
  std::vector<BASS_ASIO_DEVICEINFO> asio = {{"JACK (default)", "default"}, {"JACK (studio)", "studio"}};
  std::vector<std::vector<std::string>> asioChannels = {
      {"[0]: system:capture_1", "[1]: system:capture_2", "[2]: player:out_l"},
      {"[0]: studio:in_1", "[1]: studio:in_2"}};

  TAudioDeviceReaders Readers() {
    return {[this](DWORD index, BASS_DEVICEINFO& info) {
              if (index >= record.size()) return false;
              info.name = record[index].name;
              info.driver = record[index].driverAndSecond;
              return true;
            },
            [this](DWORD index, BASS_WASAPI_DEVICEINFO& info) {
              if (index >= wasapi.size()) return false;
              info = wasapi[index];
              return true;
            },
            [this](DWORD index, BASS_ASIO_DEVICEINFO& info) {
              if (index >= asio.size()) return false;
              info = asio[index];
              return true;
            },
            [this](int device, std::vector<std::string>& first, std::vector<std::string>& second) {
              first.clear();
              if (device >= 0 && device < static_cast<int>(asioChannels.size())) first = asioChannels[device];
              second = first;
            }};
  }
};

// The program's modules on a fresh data folder, holding `settingsText` as
// "pelmor.xml" when given.
class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override { StartModules({}); }
  void TearDown() override { modules_.reset(); }
  void StartModules(const std::string& settingsText) {
    modules_.reset();
    modules_ = std::make_unique<ProgramModules>(MakeTempDir("app"), settingsText);
  }
  std::string SettingsFileText() const {
    std::ifstream in(modules_->SettingsFile(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // A fresh settings object read from the file on disk.
  std::unique_ptr<TPelmorIni> ReadBack() const {
    auto ini = std::make_unique<TPelmorIni>();
    ini->Read();
    return ini;
  }

  FakeDevices devices_;
  std::unique_ptr<ProgramModules> modules_;
};

// Once a modal dialog of class T is the active modal window, runs `act` on it
// (which closes it). The class of the window acted on lands in `seen`.
template <typename T>
void WhenModalShows(std::function<void(T&)> act) {
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
    if (!dialog) return;
    timer->stop();
    timer->deleteLater();
    act(*dialog);
  });
  timer->start();
}

}  // namespace brenvoy::test
