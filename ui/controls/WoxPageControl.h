#pragma once
// A page control without tabs: the owner switches pages from code (through
// buttons of its own), and the switch notifies like a user's would.
#include <QTabWidget>

#include <functional>

class TWoxPageControl : public QTabWidget {
  Q_OBJECT

 public:
  explicit TWoxPageControl(QWidget* parent = nullptr);

  // Called once the form has added its pages: page 0 becomes active (and
  // notifies).
  void Loaded();

  // Makes page `index` active, then runs OnChange when it is set.
  void SetPageIndex(int index);

  std::function<void(TWoxPageControl& sender)> OnChange;
};
