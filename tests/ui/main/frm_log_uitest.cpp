#include "ui/main/frm_log.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QListView>
#include <QScrollBar>

#include <filesystem>
#include <string>

#include "core/log/wox_logger.h"
#include "core/model/jiv_settings.h"
#include "tests/support/temp_env.h"
#include "ui/controls/wox_ui_utils.h"

namespace {

// Pixels of the row's rectangle that are clearly red.
int RedPixels(const QImage& image, const QRect& row) {
  int red = 0;
  for (int y = row.top(); y <= row.bottom() && y < image.height(); ++y)
    for (int x = row.left(); x <= row.right() && x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.red() > 180 && c.green() < 90 && c.blue() < 90) ++red;
    }
  return red;
}

// Each showing puts the log directly under the main window as it is then,
// as wide as it and 175 pixels (at 96 pixels per inch) high.
TEST(TfrmLog, ShowingPlacesItUnderTheMainWindowWhereverThatWent) {
  QWidget main;
  main.setGeometry(100, 120, 500, 300);
  main.show();
  TfrmLog log(&main);
  const int height = ScaleByPPI(175);

  // The outer rectangles count, frames included.
  auto below = [&] {
    const QRect m = main.frameGeometry();
    return QRect(m.left(), m.top() + m.height(), m.width(), height);
  };
  log.ShowFrm();
  EXPECT_TRUE(log.isVisible());
  EXPECT_EQ(log.frameGeometry(), below());

  main.move(300, 50);
  main.resize(700, 250);
  log.ShowFrm();  // already shown: placed anew
  EXPECT_EQ(log.frameGeometry(), below());
  EXPECT_EQ(log.frameGeometry().width(), main.frameGeometry().width());

  log.hide();
  main.setGeometry(40, 60, 320, 200);
  log.ShowFrm();
  EXPECT_EQ(log.frameGeometry(), below());
  EXPECT_EQ(log.frameGeometry().top(), main.frameGeometry().bottom() + 1);
}

// Closing hides the window; it and its lines stay, and it never ends the
// program as the last window closed.
TEST(TfrmLog, ClosingOnlyHidesItAndItsLinesStay) {
  QWidget main;
  TfrmLog log(&main);
  log.Lines().Add("2026-01-01 10:00:00  Started", false);
  log.ShowFrm();
  EXPECT_TRUE(log.close());
  EXPECT_TRUE(log.isHidden());
  EXPECT_FALSE(log.testAttribute(Qt::WA_DeleteOnClose));
  EXPECT_FALSE(log.testAttribute(Qt::WA_QuitOnClose));
  log.ShowFrm();
  ASSERT_EQ(log.ListView1->model()->rowCount(), 1);
  EXPECT_EQ(log.ListView1->model()->index(0, 0).data().toString(), "2026-01-01 10:00:00  Started");
}

// Lines logged by the program log appear in the list; an error line is
// drawn in red, an information line in the default colour.
TEST(TfrmLog, TheProgramLogsErrorLinesAreRed) {
  TfrmLog log;
  InitProgramLog(&log.Lines(), brenvoy::test::MakeTempDir("frm_log").string());
  LogMessage("Output 1 connected", lkInfo);
  LogMessage("Cannot connect to the server", lkError);
  WoxLoggerFinalize();

  log.resize(600, 200);
  log.show();
  log.ListView1->clearSelection();
  log.ListView1->setCurrentIndex({});
  QAbstractItemModel& model = *log.ListView1->model();
  ASSERT_EQ(model.rowCount(), 2);
  EXPECT_TRUE(model.index(0, 0).data().toString().endsWith("  Output 1 connected"));
  EXPECT_TRUE(model.index(1, 0).data().toString().endsWith("  Cannot connect to the server"));

  const QImage image = log.ListView1->viewport()->grab().toImage();
  const QRect info = log.ListView1->visualRect(model.index(0, 0));
  const QRect error = log.ListView1->visualRect(model.index(1, 0));
  EXPECT_EQ(RedPixels(image, info), 0);
  EXPECT_GT(RedPixels(image, error), 20) << "the error line's text is not red";
}

// The list follows the program log's list as that drops its oldest lines,
// and the newest line is in view.
TEST(TfrmLog, TheListFollowsTheLogsLinesAndShowsTheNewest) {
  TfrmLog log;
  log.resize(400, 120);
  log.show();
  QAbstractItemModel& model = *log.ListView1->model();
  for (int i = 1; i <= 505; ++i) log.Lines().Add("line " + std::to_string(i), i % 7 == 0);
  ASSERT_EQ(static_cast<std::size_t>(model.rowCount()), log.Lines().Count());
  EXPECT_EQ(log.Lines().Count(), TLogLines::kMaxLines + 5 - TLogLines::kDropCount);
  for (int row : {0, 1, model.rowCount() - 1}) {
    const TLogLine& line = log.Lines().Lines()[static_cast<std::size_t>(row)];
    EXPECT_EQ(model.index(row, 0).data().toString().toStdString(), line.caption);
    EXPECT_EQ(model.index(row, 0).data(Qt::ForegroundRole).isValid(), line.error) << row;
  }
  QScrollBar* scroll = log.ListView1->verticalScrollBar();
  EXPECT_GT(scroll->maximum(), 0);
  EXPECT_EQ(scroll->value(), scroll->maximum());
}

TEST(TfrmLog, TakesItsTitleFromTheLanguageFileWhenShown) {
  const std::string saved = LangFilePath;
  LangFilePath = (std::filesystem::path(BRENVOY_SOURCE_DIR) / "res/Lang/De/pelmor.ini").string();
  TfrmLog log;
  EXPECT_EQ(log.windowTitle(), "Log");
  log.ShowFrm();
  LangFilePath = saved;
  EXPECT_EQ(log.windowTitle(), "Protokoll");
  EXPECT_EQ(log.objectName(), "frmLog");
}

}  // namespace
