// The small custom controls driven like a user drives them: mouse and key
// events sent to the widgets on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTabBar>
#include <QWheelEvent>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "tests/support/temp_env.h"
#include "ui/controls/TBar.h"
#include "ui/controls/WoxConfirmCheckBox.h"
#include "ui/controls/WoxPageControl.h"
#include "ui/controls/WoxURLLabel.h"

namespace {

// Delivers the event straight to the widget before returning, with no hit test, so `at` may lie
// outside its area. `held` is the button state after the event: it includes the button on a press,
// no longer does on a release, and alone tells a drag from hovering on a move.
void SendMouse(QWidget& widget, QEvent::Type type, QPoint at, Qt::MouseButton button,
               Qt::MouseButtons held) {
  QMouseEvent event(type, QPointF(at), widget.mapToGlobal(QPointF(at)), button, held, Qt::NoModifier);
  QApplication::sendEvent(&widget, &event);
}

void Click(QWidget& widget, QPoint at, Qt::MouseButton button = Qt::LeftButton) {
  SendMouse(widget, QEvent::MouseButtonPress, at, button, button);
  SendMouse(widget, QEvent::MouseButtonRelease, at, button, Qt::NoButton);
}

// The key goes to the widget directly and does not depend on the window system's idea of focus.
// Both halves are sent because Qt buttons act on the release of the space key, not on the press.
void PressKey(QWidget& widget, int key, const QString& text = {}) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
  QApplication::sendEvent(&widget, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
  QApplication::sendEvent(&widget, &release);
}

// ---------------------------------------------------------------------------
// Page control

TEST(PageControlTest, LoadedWithThreePagesShowsPageZeroAndNoTabs) {
  QWidget form;
  TWoxPageControl pages(&form);
  int changes = 0;
  int indexSeen = -1;
  // Set before any page exists, so the single change expected further down covers addTab,
  // setCurrentIndex and Loaded together. A notice from either of the first two on top of the one
  // for loading would make the count wrong.
  pages.OnChange = [&](TWoxPageControl& sender) {
    EXPECT_EQ(&sender, &pages);
    ++changes;
    indexSeen = sender.currentIndex();
  };
  for (const char* name : {"General", "Audio", "Advanced"}) pages.addTab(new QWidget, name);
  pages.setCurrentIndex(2);  // as a form file may leave it
  pages.Loaded();
  // isVisible is true only when all ancestors are shown, so the page checks below need the form on
  // screen.
  form.show();

  EXPECT_EQ(pages.count(), 3);
  EXPECT_EQ(pages.currentIndex(), 0);
  EXPECT_TRUE(pages.widget(0)->isVisible());
  EXPECT_FALSE(pages.widget(1)->isVisible());
  EXPECT_FALSE(pages.tabBar()->isVisible());
  EXPECT_EQ(changes, 1);

  // Switching from code notifies, after the page is active.
  pages.SetPageIndex(2);
  EXPECT_EQ(pages.currentIndex(), 2);
  EXPECT_TRUE(pages.widget(2)->isVisible());
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(indexSeen, 2);
  EXPECT_FALSE(pages.tabBar()->isVisible());
}

// ---------------------------------------------------------------------------
// Link label

// A stand-in for xdg-open, first on PATH while it lives, that writes its
// arguments to a file.
class FakeXdgOpen {
 public:
  FakeXdgOpen() : folder_(brenvoy::test::MakeTempDir("xdgopen")) {
    const std::filesystem::path script = folder_ / "xdg-open";
    // The script writes to args.tmp and renames it at the end. Arguments waits for the name
    // `args`, so it can't read a half-written file. Each argument gets a line of its own, which
    // lets a test see how the address was split.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.tmp\"\n"
                          << "mv \"$(dirname \"$0\")/args.tmp\" \"$(dirname \"$0\")/args\"\n";
    ::chmod(script.c_str(), 0755);
    if (const char* path = std::getenv("PATH")) oldPath_ = path;
    // The fake's folder goes in front and the old entries stay, because the script itself still
    // needs dirname and mv. This changes the environment of the whole process until the destructor
    // puts the old value back.
    setenv("PATH", (folder_.string() + ":" + oldPath_).c_str(), 1);
  }
  ~FakeXdgOpen() { setenv("PATH", oldPath_.c_str(), 1); }
  // A copy would put PATH back when it is destroyed, while the original still counts on its own
  // entry being first.
  FakeXdgOpen(const FakeXdgOpen&) = delete;
  FakeXdgOpen& operator=(const FakeXdgOpen&) = delete;

  // What xdg-open was given, once it ran (empty when it did not run within
  // `wait`).
  std::string Arguments(std::chrono::milliseconds wait) const {
    // Returns as soon as the file exists, so a long `wait` costs time only when the script does
    // not run. The steady clock keeps the limit independent of changes to the system time.
    const auto until = std::chrono::steady_clock::now() + wait;
    const std::filesystem::path args = folder_ / "args";
    while (!std::filesystem::exists(args) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // When the file never appeared the stream fails to open and the first iterator already equals
    // the end, which gives the empty string.
    std::ifstream in(args);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  std::filesystem::path folder_;
  std::string oldPath_;
};

TEST(URLLabelTest, LooksLikeALink) {
  TWoxURLLabel label;
  EXPECT_TRUE(label.font().underline());
  EXPECT_EQ(label.palette().color(QPalette::WindowText), QColor(0, 0, 128));
  EXPECT_EQ(label.cursor().shape(), Qt::PointingHandCursor);
}

TEST(URLLabelTest, AClickRunsTheHandlerOrElseOpensTheURL) {
  using namespace std::chrono_literals;
  {
    SCOPED_TRACE("with a click handler");
    FakeXdgOpen opener;
    TWoxURLLabel label;
    label.setText("Help");
    label.resize(80, 20);
    label.URL = "https://example.org/a?b=c";
    int clicks = 0;
    label.OnClick = [&](TWoxURLLabel& sender) {
      EXPECT_EQ(&sender, &label);
      ++clicks;
    };
    Click(label, {10, 10});
    EXPECT_EQ(clicks, 1);
    // That nothing was started can only be shown by waiting, so this check takes the full 300 ms
    // when it passes.
    EXPECT_EQ(opener.Arguments(300ms), "");
  }
  {
    SCOPED_TRACE("without");
    FakeXdgOpen opener;
    TWoxURLLabel label;
    label.resize(80, 20);
    label.URL = "https://example.org/a?b=c&d=e f";
    // Pressed on the label but let go outside: no click.
    SendMouse(label, QEvent::MouseButtonPress, {10, 10}, Qt::LeftButton, Qt::LeftButton);
    // The label is 80 wide, so x = 200 lies outside it.
    SendMouse(label, QEvent::MouseButtonRelease, {200, 10}, Qt::LeftButton, Qt::NoButton);
    Click(label, {10, 10}, Qt::RightButton);
    // This has to come before the real click: the file stays once written, so a run caused by the
    // cancelled or the right click would otherwise be taken for the result of the left one.
    EXPECT_EQ(opener.Arguments(300ms), "");
    // The space in `e f` has to stay within one output line. Had the address been split at it, the
    // fake would have printed two lines, and a shell would have cut it at the `&`.
    Click(label, {10, 10});
    // One argument, untouched by any shell.
    EXPECT_EQ(opener.Arguments(5s), "https://example.org/a?b=c&d=e f\n");
  }
  {
    SCOPED_TRACE("an address xdg-open would read as an option");
    FakeXdgOpen opener;
    TWoxURLLabel label;
    label.resize(80, 20);
    label.URL = "--manual";
    Click(label, {10, 10});
    EXPECT_EQ(opener.Arguments(300ms), "");
  }
}

// ---------------------------------------------------------------------------
// Confirm check box

TEST(ConfirmCheckBoxTest, AsksBeforeAUserToggleAndNeverForCode) {
  enum class Handler { None, Allows, Refuses };
  enum class Way { Mouse, Space };
  const struct {
    Handler handler;
    Way way;
    bool checkedAfter;
    int clicks;
    int asked;
  } cases[] = {
      {Handler::None, Way::Mouse, true, 1, 0},
      {Handler::Allows, Way::Mouse, true, 1, 1},
      {Handler::Refuses, Way::Mouse, false, 0, 1},
      {Handler::None, Way::Space, true, 1, 0},
      {Handler::Allows, Way::Space, true, 1, 1},
      {Handler::Refuses, Way::Space, false, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.handler) << "/" << static_cast<int>(c.way));
    QWidget form;
    TWoxConfirmCheckBox box("Add to the chain", &form);
    box.adjustSize();
    form.show();
    int clicks = 0;
    int asked = 0;
    int toggles = 0;
    box.OnClick = [&](TWoxConfirmCheckBox&) { ++clicks; };
    // Qt emits toggled for changes made from code as well, unlike OnClick here. The count is
    // therefore compared before setChecked is called further down.
    QObject::connect(&box, &QAbstractButton::toggled, [&] { ++toggles; });
    if (c.handler != Handler::None) {
      box.OnBeforeChange = [&](TWoxConfirmCheckBox& sender, bool& allowChange) {
        EXPECT_EQ(&sender, &box);
        EXPECT_TRUE(allowChange);
        EXPECT_FALSE(sender.isChecked());  // asked before the change
        ++asked;
        // The flag arrives as true, so only a handler that sets it to false stops the change.
        allowChange = c.handler == Handler::Allows;
      };
    }
    if (c.way == Way::Mouse) {
      // Half the height is taken from the size that adjustSize gave the box, so that call must
      // come first.
      Click(box, {8, box.height() / 2});
    } else {
      box.setFocus();
      PressKey(box, Qt::Key_Space, " ");
    }
    EXPECT_EQ(box.isChecked(), c.checkedAfter);
    EXPECT_EQ(clicks, c.clicks);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(toggles, c.checkedAfter ? 1 : 0);

    // From code: no question, whatever the handler says.
    box.setChecked(!box.isChecked());
    EXPECT_EQ(box.isChecked(), !c.checkedAfter);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(clicks, c.clicks);
  }
}

// ---------------------------------------------------------------------------
// Track bars

struct ProbeBar : TTBar {
  // Qt keeps initStyleOption protected, so this must be a member of a derived type. The style
  // works the rectangle out from the current range, value and size; call it only after those are
  // set, and again after they change.
  QPoint HandleCentre() {
    QStyleOptionSlider option;
    initStyleOption(&option);
    return style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this).center();
  }
};

TEST(TrackBarTest, MouseEventsRunAfterTheBarsOwnHandling) {
  QWidget form;
  ProbeBar bar;
  bar.setParent(&form);
  bar.setGeometry(10, 10, 200, 30);
  bar.setRange(0, 100);
  form.show();

  // Each handler logs the bar's state at the moment it runs, not only its own call. That state is
  // what shows whether the bar had already dealt with the event.
  std::vector<std::string> calls;
  bar.OnMouseDown = [&](TTBar& sender, Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y) {
    EXPECT_EQ(&sender, &bar);
    EXPECT_EQ(button, Qt::LeftButton);
    EXPECT_EQ(shift, Qt::NoModifier);
    calls.push_back("down " + std::to_string(x) + "," + std::to_string(y) +
                    (sender.isSliderDown() ? " grabbed" : " free"));
  };
  bar.OnMouseUp = [&](TTBar& sender, Qt::MouseButton, Qt::KeyboardModifiers, int x, int y) {
    calls.push_back("up " + std::to_string(x) + "," + std::to_string(y) +
                    (sender.isSliderDown() ? " grabbed" : " free"));
  };
  bar.OnMouseMove = [&](TTBar& sender, Qt::KeyboardModifiers, int x, int) {
    calls.push_back("move " + std::to_string(x) + " at " + std::to_string(sender.value()));
  };
  bar.OnMouseRight = [&](TTBar&) { calls.push_back("right"); };

  const QPoint handle = bar.HandleCentre();
  SendMouse(bar, QEvent::MouseButtonPress, handle, Qt::LeftButton, Qt::LeftButton);
  const QPoint dragged = handle + QPoint(90, 0);
  SendMouse(bar, QEvent::MouseMove, dragged, Qt::NoButton, Qt::LeftButton);
  // 90 pixels on a 200 pixel bar are roughly 45 of the 100 steps. The exact figure depends on the
  // style's handle width, so the test asks only for more than 30 and reuses the value it found in
  // the expected log.
  const int draggedValue = bar.value();
  EXPECT_GT(draggedValue, 30);
  SendMouse(bar, QEvent::MouseButtonRelease, dragged, Qt::LeftButton, Qt::NoButton);
  SendMouse(bar, QEvent::MouseMove, {5, 5}, Qt::NoButton, Qt::NoButton);  // hovering
  // A full right click must add just the one "right" entry: its press and release reach neither
  // OnMouseDown nor OnMouseUp.
  Click(bar, {5, 5}, Qt::RightButton);

  const auto at = [](QPoint p) { return std::to_string(p.x()) + "," + std::to_string(p.y()); };
  const std::vector<std::string> expected = {
      "down " + at(handle) + " grabbed",  // the bar took the handle first
      "move " + std::to_string(dragged.x()) + " at " + std::to_string(draggedValue),
      "up " + at(dragged) + " free",
      "move 5 at " + std::to_string(draggedValue),
      "right",
  };
  EXPECT_EQ(calls, expected);
}

TEST(TrackBarTest, WheelHandlerCanTakeTheWheelFromTheBar) {
  TTBar bar;
  bar.resize(200, 30);
  bar.setRange(0, 100);
  bar.setValue(50);
  bool take = true;
  int wheels = 0;
  bar.OnMouseWheel = [&](TTBar&, Qt::KeyboardModifiers, int delta, QPoint, bool& handled) {
    // 120 is the angle Qt reports for one notch of an ordinary wheel.
    EXPECT_EQ(delta, 120);
    ++wheels;
    handled = take;
  };
  const auto wheel = [&] {
    QWheelEvent event(QPointF(100, 15), bar.mapToGlobal(QPointF(100, 15)), QPoint(), QPoint(0, 120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&bar, &event);
  };
  wheel();
  EXPECT_EQ(bar.value(), 50);
  take = false;
  wheel();
  // How far one notch moves the bar depends on the step and scroll settings, so only the fact that
  // it moved is checked. The handler is called in both rounds and just its `handled` answer
  // differs.
  EXPECT_NE(bar.value(), 50);
  EXPECT_EQ(wheels, 2);
}

TEST(LabelBarTest, PrecisionScalesTheTrackAndValuesBelowTheMinimumRise) {
  for (bool precFirst : {true, false}) {
    SCOPED_TRACE(precFirst ? "Prec set first" : "Prec set last");
    TLBar bar;
    if (precFirst) bar.SetPrec(1);
    bar.SetMinValue(1);
    bar.SetMaxValue(20);
    if (!precFirst) bar.SetPrec(1);
    // The lower-case minimum, maximum and value belong to the slider's integer track, while
    // SetValue and Value use the displayed unit. At Prec 1 a unit is 10 steps, so 1 to 20 becomes
    // 10 to 200. A later SetPrec must rescale limits that are already set, or the two orders would
    // differ.
    EXPECT_EQ(bar.minimum(), 10);
    EXPECT_EQ(bar.maximum(), 200);
    bar.SetValue(0);
    EXPECT_FLOAT_EQ(bar.Value(), 1);
    EXPECT_EQ(bar.value(), 10);
    // NaN compares false with both limits, so a plain range check would let it through. Value must
    // still read as a real number afterwards.
    bar.SetValue(std::numeric_limits<float>::quiet_NaN());
    EXPECT_FLOAT_EQ(bar.Value(), 1);
  }
}

TEST(LabelBarTest, ValueChangesNotifyOnceOrTwiceAndShowInTheLabel) {
  TLBar bar;
  bar.SetPrec(1);
  bar.SetMinValue(1);
  bar.SetMaxValue(20);
  // Set before the handler is attached, so this first change is not recorded.
  bar.SetValue(1);
  bar._unit = "dB";
  std::vector<float> seen;
  bar.OnValueChange = [&](TLBar& sender) { seen.push_back(sender.Value()); };

  // The rows build on each other and must keep their order: whether the track moves depends on
  // where the row before left it. 5.0 puts it at step 50; 5.04 would be 50.4, which is step 50
  // again, so only Value changes. 25 would be step 250 and stops at 200, which reads back as 20.
  const struct {
    float set;
    std::vector<float> seen;  // Value at each OnValueChange
    float value;
    const char* label;
  } cases[] = {
      {5.0f, {5.0f, 5.0f}, 5.0f, "5.0 dB"},  // the track moved: twice
      {5.0f, {5.0f}, 5.0f, "5.0 dB"},        // it did not: once
      {5.04f, {5.04f}, 5.04f, "5.0 dB"},     // the same step: the value is kept as set
      {25.0f, {20.0f, 20.0f}, 20.0f, "20.0 dB"},  // above the track: the track's end
      {-3.0f, {1.0f, 1.0f}, 1.0f, "1.0 dB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    seen.clear();
    bar.SetValue(c.set);
    EXPECT_EQ(seen, c.seen);
    EXPECT_FLOAT_EQ(bar.Value(), c.value);
    EXPECT_EQ(bar.ValueLabel().text().toStdString(), c.label);
  }

  // The user moves the track: Value follows before the bar's own signal.
  bar.ShowSign = true;
  float valueAtSignal = 0;
  QObject::connect(&bar, &QSlider::valueChanged, [&] { valueAtSignal = bar.Value(); });
  seen.clear();
  // Takes the slider's own route, as an arrow key would, without going through SetValue. One step
  // at Prec 1 is 0.1, so the 1.0 left by the last row becomes 1.1, and OnValueChange comes once
  // where SetValue gives two calls for a moved track.
  bar.triggerAction(QAbstractSlider::SliderSingleStepAdd);
  EXPECT_FLOAT_EQ(bar.Value(), 1.1f);
  EXPECT_FLOAT_EQ(valueAtSignal, 1.1f);
  EXPECT_EQ(seen, std::vector<float>{1.1f});
  EXPECT_EQ(bar.ValueLabel().text().toStdString(), "+1.1 dB");
}

TEST(LabelBarTest, LabelsSitBesideTheBarInItsParent) {
  auto form = std::make_unique<QWidget>();
  form->resize(500, 200);
  auto* bar = new TLBar(form.get());  // the form owns it
  bar->SetCaption("Threshold");
  bar->SetLabelSpacing(6);
  bar->setGeometry(150, 40, 200, 30);
  form->show();

  const QLabel& caption = bar->CaptionLabel();
  const QLabel& value = bar->ValueLabel();
  EXPECT_EQ(caption.parentWidget(), form.get());
  EXPECT_EQ(value.parentWidget(), form.get());
  EXPECT_TRUE(caption.isVisible());
  EXPECT_TRUE(value.isVisible());
  EXPECT_EQ(caption.text(), "Threshold");
  EXPECT_TRUE(caption.alignment() & Qt::AlignRight);
  // Distance from the bar's top to the label's: centred on the bar's height of 30, then 2 pixels
  // higher. A label 16 high gives 15 - 8 - 2 = 5. The integer divisions are done separately, so
  // regrouping them can shift the result by a pixel.
  const int a = 30 / 2 - caption.height() / 2 - 2;
  // QRect::right() is the last column inside the rectangle, so the 1 turns it into the edge. The
  // caption's edge lies at 144, 6 pixels left of the bar.
  EXPECT_EQ(caption.geometry().right() + 1, 150 - 6);
  EXPECT_EQ(caption.y(), 40 + a);
  EXPECT_EQ(value.x(), 150 + 200 + 6);
  EXPECT_EQ(value.y(), 40 + a);

  // They follow the bar when it moves, its spacing and its caption.
  bar->move(160, 60);
  bar->SetLabelSpacing(10);
  bar->SetCaption("Attack time");
  EXPECT_EQ(caption.geometry().right() + 1, 160 - 10);
  EXPECT_EQ(value.x(), 160 + 200 + 10);
  EXPECT_EQ(value.y(), 60 + a);

  // And its parent.
  QWidget other;
  // From here the form no longer owns the bar, so destroying the form would not delete it.
  bar->setParent(&other);
  EXPECT_EQ(caption.parentWidget(), &other);
  EXPECT_EQ(value.parentWidget(), &other);

  // The bar takes its labels with it; a parent that goes first takes all.
  QPointer<const QLabel> captionAlive(&caption);
  // Deleting a child takes it out of its parent, so `other` won't delete it again. The references
  // `caption` and `value` dangle after this line; only the QPointer, which Qt clears, may still be
  // looked at.
  delete bar;
  EXPECT_TRUE(captionAlive.isNull());
  auto* second = new TLBar(form.get());
  QPointer<const QLabel> secondCaption(&second->CaptionLabel());
  // The bar and its labels are all children of the form here, so the form may delete either first.
  // Neither order may lead to a second delete.
  form.reset();
  EXPECT_TRUE(secondCaption.isNull());
}

TEST(LabelBarTest, WithoutPrecisionTheValueIsTheTrackPosition) {
  TLBar bar;  // Prec 0
  bar.SetMinValue(0);
  bar.SetMaxValue(10);
  // At Prec 0 a step is a whole unit, so 3.4 lands on step 3 and Value reads 3, not the number
  // that was set. This differs from Prec 1 above, where 5.04 is kept. The label has no unit and so
  // ends in a space.
  bar.SetValue(3.4f);
  EXPECT_FLOAT_EQ(bar.Value(), 3.0f);
  EXPECT_EQ(bar.ValueLabel().text().toStdString(), "3 ");
  // This is the slider's own setValue in track steps. Value has to follow it even though SetValue
  // was not called.
  bar.setValue(7);
  EXPECT_FLOAT_EQ(bar.Value(), 7.0f);
}

}  // namespace
