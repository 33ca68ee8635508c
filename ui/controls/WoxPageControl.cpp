#include "ui/controls/WoxPageControl.h"

#include <QTabBar>

TWoxPageControl::TWoxPageControl(QWidget* parent) : QTabWidget(parent) {
  // The tab bar is hidden as a whole: hiding single tabs would let the bar
  // move the active page to a visible tab.
  tabBar()->hide();
}

void TWoxPageControl::Loaded() {
  tabBar()->hide();
  SetPageIndex(0);
}

void TWoxPageControl::SetPageIndex(int index) {
  setCurrentIndex(index);
  if (OnChange) OnChange(*this);
}
