#pragma once
// What the connection wizard's tests share: the fields of an encoder editor
// that the wizard reads and writes, found by their component names like the
// real editor's, and the message boxes the wizard shows, collected.
#include <QComboBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>
#include <QWidget>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/os/message_box.h"

namespace wizard_test {

// The editor's fields, named as the editor names them.
class EditorFields : public QWidget {
 public:
  EditorFields() {
    setObjectName("EncoderEditFrm");
    auto* layout = new QVBoxLayout(this);
    for (auto** edit : {&ed_server, &ed_Password, &edRelayServerAddress, &edRelayPort, &ed_adminpass, &edRelayMount}) {
      *edit = new QLineEdit(this);
      layout->addWidget(*edit);
    }
    ed_server->setObjectName("ed_server");
    ed_Password->setObjectName("ed_Password");
    edRelayServerAddress->setObjectName("edRelayServerAddress");
    edRelayPort->setObjectName("edRelayPort");
    ed_adminpass->setObjectName("ed_adminpass");
    edRelayMount->setObjectName("edRelayMount");
    rbUseServer = new QRadioButton("Get statistics from the broadcasting server", this);
    rbUseServer->setObjectName("rbUseServer");
    rbUseServer->setChecked(true);
    rbUseRelay = new QRadioButton("Specify the server to get the statistics from", this);
    rbUseRelay->setObjectName("rbUseRelay");
    cbRelayServerType = new QComboBox(this);
    cbRelayServerType->setObjectName("cbRelayServerType");
    cbRelayServerType->addItems({"Shoutcast", "Icecast"});
    cbRelayServerType->setCurrentIndex(0);
    layout->addWidget(rbUseServer);
    layout->addWidget(rbUseRelay);
    layout->addWidget(cbRelayServerType);
  }

  // Every field's value, to see that nothing changed.
  std::vector<std::string> Snapshot() const {
    std::vector<std::string> values;
    for (QLineEdit* edit : {ed_server, ed_Password, edRelayServerAddress, edRelayPort, ed_adminpass, edRelayMount})
      values.push_back(edit->text().toStdString());
    values.push_back(rbUseRelay->isChecked() ? "relay" : "server");
    values.push_back(std::to_string(cbRelayServerType->currentIndex()));
    return values;
  }

  QLineEdit* ed_server = nullptr;
  QLineEdit* ed_Password = nullptr;
  QLineEdit* edRelayServerAddress = nullptr;
  QLineEdit* edRelayPort = nullptr;
  QLineEdit* ed_adminpass = nullptr;
  QLineEdit* edRelayMount = nullptr;
  QRadioButton* rbUseServer = nullptr;
  QRadioButton* rbUseRelay = nullptr;
  QComboBox* cbRelayServerType = nullptr;
};

struct Message {
  std::string text;
  std::string caption;
  platform::os::MessageIcon icon;
};

// Collects the message boxes shown while it lives.
class Messages {
 public:
  Messages() {
    platform::os::SetMessageBoxHandler(
        [this](const std::string& text, const std::string& caption, platform::os::MessageIcon icon) {
          shown.push_back({text, caption, icon});
        });
  }
  ~Messages() { platform::os::SetMessageBoxHandler({}); }
  Messages(const Messages&) = delete;
  Messages& operator=(const Messages&) = delete;

  std::string Last() const { return shown.empty() ? std::string() : shown.back().text; }

  std::vector<Message> shown;
};

// Runs the event loop until `done` or the time-out; returns `done()`.
inline bool ProcessEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done() && std::chrono::steady_clock::now() < deadline)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

}  // namespace wizard_test
