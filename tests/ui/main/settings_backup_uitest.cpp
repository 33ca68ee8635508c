// The main window's "Settings backup" menu on the offscreen platform: its
// items and file dialogs, a backup that saves the current settings first, and
// the messages of a failed backup or restore. The program folder here holds
// no brenvoy_guard, so a restore that gets as far as the restart shows the
// guard's failed start and the test program runs on.
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/model/jiv_settings.h"
#include "platform/forms/zip_archive.h"
#include "tests/support/temp_env.h"
#include "tests/ui/main/main_window_fixture.h"

namespace brenvoy::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Holds copies of what the box showed, because the box itself may be gone when the test looks at
// the record.
struct ShownBox {
  std::string caption;
  std::string text;
  QMessageBox::Icon icon;
};

// Answers every message box that shows with OK and records it.
class BoxRecorder {
 public:
  // A modal box holds up the code that opened it, but its own event loop still runs timers. The 10
  // ms tick can therefore answer the box from inside, and a test can call a blocking command
  // directly.
  BoxRecorder() {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      // A new box may take the memory of the one answered before it.
      if (!box || box->property("answered").toBool()) return;
      // The mark is set before the click, so a later tick that still finds this box active neither
      // records nor answers it twice.
      box->setProperty("answered", true);
      shown.push_back({box->windowTitle().toStdString(), box->text().toStdString(), box->icon()});
      box->button(QMessageBox::Ok)->click();
    });
    timer_.start(10);
  }
  std::vector<ShownBox> shown;

 private:
  QTimer timer_;
};

// Each test gets its own program folder, modules and main window, and works on the data folder
// that the modules use.
class SettingsBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appFolder_ = MakeTempDir("app");
    // FirstRun = False keeps the first-run question from opening a modal box in the middle of a
    // test.
    modules_ = std::make_unique<ProgramModules>(appFolder_, "object TPelmorIni\n  FirstRun = False\nend\n");
    data_ = DataFolder;
    // The menu test watches this file's write time, and the backup test checks that it stays out
    // of the archive.
    std::ofstream(data_ / "~tmp") << "";
    form_ = std::make_unique<TForm4>();
  }
  void TearDown() override {
    // The window goes first, while the modules it was made on still exist.
    form_.reset();
    modules_.reset();
  }

  fs::path appFolder_;
  fs::path data_;
  std::unique_ptr<ProgramModules> modules_;
  std::unique_ptr<TForm4> form_;
};

// Expects exactly two items in this order, then triggers each one and cancels its dialog.
TEST_F(SettingsBackupTest, MenuOffersBackupAndRestoreWithTheirZipFileDialogs) {
  auto* submenu = form_->findChild<QMenu*>("Settingsbackup1");
  ASSERT_NE(submenu, nullptr);
  EXPECT_EQ(submenu->title().remove('&').toStdString(), "Settings backup");
  std::vector<std::string> items;
  // The item texts keep their ampersands, so the shortcut letters are checked too; the submenu's
  // title is compared without them.
  for (QAction* item : submenu->actions()) items.push_back(item->objectName().toStdString() + "=" + item->text().toStdString());
  EXPECT_THAT(items, ElementsAre("Backup1=&Backup...", "Restore1=&Restore..."));

  // Each command opens its dialog; cancelling it does nothing at all.
  for (const auto& [item, dialogName, mode] : {std::tuple{"Backup1", "SaveDialog1", QFileDialog::AcceptSave},
                                               std::tuple{"Restore1", "OpenDialog1", QFileDialog::AcceptOpen}}) {
    SCOPED_TRACE(item);
    QString seenName, seenSuffix;
    QStringList seenFilters;
    // No accept mode has the value -1, so a dialog that never opened fails the comparison below.
    int seenMode = -1;
    QTimer poll;
    // The poll must be running before the command is triggered, since trigger() returns only after
    // the dialog has closed.
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!dialog) return;
      // Stopping first keeps another tick from reading or rejecting the same dialog while it
      // closes.
      poll.stop();
      seenName = dialog->objectName();
      seenSuffix = dialog->defaultSuffix();
      seenFilters = dialog->nameFilters();
      seenMode = dialog->acceptMode();
      dialog->reject();
    });
    poll.start(10);
    const auto before = fs::last_write_time(data_ / "~tmp");
    form_->findChild<QAction*>(item)->trigger();
    EXPECT_EQ(seenName.toStdString(), dialogName);
    EXPECT_EQ(seenMode, mode);
    EXPECT_EQ(seenSuffix.toStdString(), "zip");
    EXPECT_EQ(seenFilters, QStringList{"Brenvoy settings backup (*.zip)"});
    EXPECT_EQ(fs::last_write_time(data_ / "~tmp"), before);
  }
}

// The two changes are made only in the running program. They can reach the archive only if
// BackupTo writes the settings before it packs the folder.
TEST_F(SettingsBackupTest, BackupSavesTheCurrentSettingsAndPositionFirst) {
  PelmorIni->AskOnExit = false;
  form_->setGeometry(33, 44, 555, 266);
  const fs::path archive = MakeTempDir("out") / "backup.zip";
  form_->BackupTo(archive.string());

  const fs::path unpacked = MakeTempDir("unpacked");
  const auto result = platform::forms::UnzipIntoFolder(archive.string(), unpacked.string(), {});
  ASSERT_TRUE(result.ok) << result.error;
  const std::string saved = ReadFile(unpacked / "pelmor.xml");
  // The packed file must equal the one on disk byte for byte, so the save also reached the data
  // folder and not just the archive.
  EXPECT_EQ(saved, ReadFile(data_ / "pelmor.xml"));
  EXPECT_NE(saved.find("AskOnExit = False"), std::string::npos) << saved;
  EXPECT_NE(saved.find("PosWidth = 555"), std::string::npos) << saved;
  EXPECT_FALSE(fs::exists(unpacked / "~tmp"));
}

// Four failures in turn: a backup into a folder that does not exist, then restores from a text
// file named .zip, from a damaged archive and from a file that is absent. Each must show one box.
TEST_F(SettingsBackupTest, FailuresShowTheErrorBoxAndChangeNothing) {
  const fs::path folder = MakeTempDir("bad");
  std::ofstream(folder / "notes.zip") << "object TPelmorIni\nend\n";
  const fs::path good = folder / "good.zip";
  ASSERT_TRUE(platform::forms::ZipFolder(data_.string() + "/", good.string(), {}).ok);
  const std::string bytes = ReadFile(good);
  // A zip file ends with a directory record of at least 22 bytes. Without the last 10 bytes that
  // record is incomplete, although the packed files before it are whole.
  std::ofstream(folder / "cut.zip", std::ios::binary) << bytes.substr(0, bytes.size() - 10);

  BoxRecorder boxes;
  form_->BackupTo((folder / "missing" / "b.zip").string());
  const std::string settingsBefore = ReadFile(data_ / "pelmor.xml");  // the backup saved them first
  form_->RestoreFrom((folder / "notes.zip").string());
  form_->RestoreFrom((folder / "cut.zip").string());
  form_->RestoreFrom((folder / "absent.zip").string());

  ASSERT_EQ(boxes.shown.size(), 4u);
  for (const ShownBox& box : boxes.shown) {
    EXPECT_EQ(box.caption, "Error creating backup");
    EXPECT_THAT(box.text, StartsWith("An error occurred: "));
    // The text must be longer than its fixed beginning, so an empty reason fails.
    EXPECT_NE(box.text.size(), std::string("An error occurred: ").size());
    EXPECT_EQ(box.icon, QMessageBox::Critical);
  }
  EXPECT_EQ(ReadFile(data_ / "pelmor.xml"), settingsBefore);
}

// The archive is built from a separate folder with a single file, so its content is known exactly
// and differs from the settings in use.
TEST_F(SettingsBackupTest, RestoreWhoseGuardCannotStartRestoresShowsTheSystemErrorAndRunsOn) {
  const fs::path archive = MakeTempDir("arch") / "backup.zip";
  const fs::path source = MakeTempDir("src");
  std::ofstream(source / "pelmor.xml", std::ios::binary) << "object TPelmorIni\n  AskOnExit = False\nend\n";
  ASSERT_TRUE(platform::forms::ZipFolder(source.string(), archive.string(), {}).ok);

  BoxRecorder boxes;
  // Returns once both boxes are answered: the success message comes before the restart is tried,
  // and the start error after it.
  form_->RestoreFrom(archive.string());
  ASSERT_EQ(boxes.shown.size(), 2u);
  EXPECT_EQ(boxes.shown[0].caption, "Settings backup/restore");
  EXPECT_EQ(boxes.shown[0].text, "Backup restored successfully! Click OK to restart Brenvoy.");
  EXPECT_EQ(boxes.shown[0].icon, QMessageBox::Information);
  EXPECT_EQ(boxes.shown[1].caption, "Error creating backup");
  EXPECT_EQ(boxes.shown[1].text, "An error occurred: No such file or directory (2)");
  // The restored bytes must still be there after the failed restart; a save of the settings in
  // memory would have replaced them.
  EXPECT_EQ(ReadFile(data_ / "pelmor.xml"), "object TPelmorIni\n  AskOnExit = False\nend\n");
}

}  // namespace
}  // namespace brenvoy::test
