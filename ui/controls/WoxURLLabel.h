#pragma once
// A label that reads as a link: underlined, navy, with the hand cursor. A
// click runs OnClick; without one it opens URL with the desktop's handler.
#include <QLabel>

#include <functional>
#include <string>

class TWoxURLLabel : public QLabel {
  Q_OBJECT

 public:
  explicit TWoxURLLabel(QWidget* parent = nullptr);

  std::string URL;
  std::function<void(TWoxURLLabel& sender)> OnClick;

  // What a click does.
  void Click();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  bool pressed_ = false;
};
