// Settings files on disk: the save through a temporary file, failed saves
// reported, backup and restore, and protected password keys.
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/forms/component_text.h"
#include "platform/forms/secret_text.h"
#include "platform/os/folders.h"
#include "platform/os/message_box.h"
#include "tests/support/peak_memory.h"
#include "tests/support/temp_env.h"

namespace platform::forms {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The object that is saved and loaded here: one plain text key and two secret ones.
class Account : public Persistent {
 public:
  std::string user;
  std::string password;
  std::string adminPassword;
  std::string_view ClassName() const override { return "TAccount"; }
  // The same list of keys serves writing and reading, since the visitor is given the fields
  // themselves. Keys are written in this order.
  void Publish(PropertyVisitor& v) override {
    v.Text("User", user);
    // The secret flag has the value stored in protected form, with the "enc1:" prefix, instead of
    // as plain text.
    KeyRule secret;
    secret.secret = true;
    v.Text("sPassword", password, secret);
    v.Text("sAdminPassword", adminPassword, secret);
  }
};

// Read as raw bytes, so that the "\r\n" line ends can be compared exactly.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream data;
  data << in.rdbuf();
  return data.str();
}

// Replaces earlier contents. The temporary stream closes at the end of the statement, so the data
// is in the file before the next call reads it.
void WriteFile(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Collects what is reported and shown while it lives.
class Capture {
 public:
  // Both handlers keep a pointer to this object, so it must outlive every report made through
  // them.
  Capture() {
    SetSettingsReportHook([this](const std::string& line) { lines.push_back(line); });
    platform::os::SetMessageBoxHandler(
        [this](const std::string& text, const std::string& caption, platform::os::MessageIcon) {
          boxes.push_back(caption + "|" + text);
        });
  }
  // Clears both handlers before the vectors are destroyed; a later report would otherwise write
  // into a dead object.
  ~Capture() {
    SetSettingsReportHook({});
    platform::os::SetMessageBoxHandler({});
  }
  std::vector<std::string> lines;
  // Each entry is "caption|text", which lets a test match both with one substring.
  std::vector<std::string> boxes;
};

TEST(ComponentFile, SaveReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  Capture capture;
  fs::path dir = brenvoy::test::MakeTempDir("save");
  std::string file = (dir / "pelmor.xml").string();
  WriteFile(file, "old contents");
  Account account;
  account.user = "dj";
  ASSERT_TRUE(SaveComponentToFile(account, file).ok);
  // The two passwords are empty, and empty texts are left out, so only User appears.
  EXPECT_EQ(ReadFile(file), "object TAccount\r\n  User = 'dj'\r\nend\r\n");
  // Lists the whole folder instead of asking for one name, because the temporary file's name is
  // not known here.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  EXPECT_THAT(names, ElementsAre("pelmor.xml"));
  EXPECT_THAT(capture.lines, IsEmpty());
}

TEST(ComponentFile, FailedSaveIsReportedAndKeepsTheOldFile) {
  Capture capture;
  fs::path dir = brenvoy::test::MakeTempDir("savefail");
  Account account;
  // The folder does not exist.
  SaveResult missing = SaveComponentToFile(account, (dir / "none" / "pelmor.xml").string());
  EXPECT_FALSE(missing.ok);
  // The target is a folder: the rename fails after the text was written.
  fs::create_directories(dir / "pelmor.xml" / "x");
  // A folder that is not empty cannot be replaced by renaming a file onto it, so this save gets as
  // far as its last step.
  SaveResult blocked = SaveComponentToFile(account, (dir / "pelmor.xml").string());
  EXPECT_FALSE(blocked.ok);
  EXPECT_TRUE(fs::is_directory(dir / "pelmor.xml"));
  // One line for each of the two failed saves.
  ASSERT_EQ(capture.lines.size(), 2u);
  EXPECT_THAT(capture.lines[0], HasSubstr("Unable to save settings file"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // no temporary left
}

// Each cause needs its own status: no file, a file cut inside a quoted text, and a path that
// exists but cannot be read as a file.
TEST(ComponentFile, LoadTellsMissingFromDamaged) {
  fs::path dir = brenvoy::test::MakeTempDir("load");
  Account account;
  EXPECT_EQ(LoadComponentFromFile(account, (dir / "none.xml").string()).status, LoadStatus::Missing);
  WriteFile(dir / "cut.xml", "object TAccount\r\n  User = 'd");
  EXPECT_EQ(LoadComponentFromFile(account, (dir / "cut.xml").string()).status, LoadStatus::SyntaxError);
  fs::create_directories(dir / "folder.xml");
  EXPECT_EQ(LoadComponentFromFile(account, (dir / "folder.xml").string()).status, LoadStatus::ReadError);
  // Far larger than any settings file: not read into memory.
  fs::resize_file((WriteFile(dir / "huge.xml", "object"), dir / "huge.xml"), 64ull << 20);
  // The file was stretched to 64 MiB without writing that much data. It is refused for its size,
  // as ReadError and not as SyntaxError.
  EXPECT_EQ(LoadComponentFromFile(account, (dir / "huge.xml").string()).status, LoadStatus::ReadError);
  // None of the failed loads touched the object, not even the cut file, whose User key had already
  // begun.
  EXPECT_EQ(account.user, "");
}

// Files just below the size limit made of the smallest values and keys the
// format has. Read without a bound on the parsed tree, the first took 1.07 GB.
TEST(ComponentFile, HostileFilesCostABoundedAmountOfMemory) {
  // 16777152 bytes, 64 short of 16 MiB, so the refusal has to come from the parser and not from
  // the check of the file size.
  constexpr std::size_t kFileSize = (16u << 20) - 64;
  // A file is built as head, as many units as fit, then tail. With the two-byte unit "()" that
  // makes about 8.4 million empty lists.
  struct Shape {
    const char* what;
    std::string head, unit, tail;
  } shapes[] = {
      {"empty lists", "object TAccount X = (", "()", ") end"},
      {"numbers in a list", "object TAccount X = (", "1 ", ") end"},
      {"unknown keys", "object TAccount ", "a=1 ", "end"},
      {"empty items", "object TAccount X = <", "item end ", "> end"},
      {"character codes", "object TAccount User = ", "#1", " end"},
      {"nested objects", "object TAccount ", "object a: T end ", "end"},
  };
  fs::path dir = brenvoy::test::MakeTempDir("hostile");
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.what);
    std::string text = shape.head;
    while (text.size() + shape.unit.size() + shape.tail.size() <= kFileSize) text += shape.unit;
    text += shape.tail;
    const std::string file = (dir / "pelmor.xml").string();
    WriteFile(file, text);
    // Gives the 16 MiB text back before measuring, so that the test's own copy is not held while
    // the file is read.
    text = std::string();
    // The callback throws when the file is not refused as expected, and growth then has no value.
    // It checks the error text as well as the status, because a plain syntax error would mean that
    // the limit on parsed data was not what stopped it.
    const auto growth = brenvoy::test::PeakMemoryGrowth([&] {
      Account account;
      LoadResult result = LoadComponentFromFile(account, file);
      if (result.status != LoadStatus::SyntaxError || !result.error.starts_with("more data than a settings file holds"))
        throw std::runtime_error("not refused: " + result.error);
    });
    ASSERT_TRUE(growth.has_value()) << "the child did not refuse the file";
    // 80 MiB is five times the file size; the factor widens the limit for sanitizer builds.
    EXPECT_LT(*growth, (80u << 20) * brenvoy::test::kSanitizerMemoryFactor) << *growth / (1 << 20) << " MiB";
  }
}

TEST(ComponentFile, SkippedKeysAreLoggedWithACountAndTheFirstFewNames) {
  Capture capture;
  std::string text = "object TAccount User = 'dj' ";
  // 50000 unknown keys here and one with a name of 500 letters below make the 50001 skipped keys.
  for (int i = 0; i < 50000; ++i) text += "Future" + std::to_string(i) + " = 1 ";
  // Two values are rejected for different reasons: a number where a text belongs, and a text with
  // the protected prefix that does not decrypt. Only the second counts as an undecrypted secret.
  text += std::string(500, 'L') + " = 1 sPassword = 12 sAdminPassword = 'enc1:!!' end";
  Account account;
  LoadResult result = ReadComponentText(account, text);
  ASSERT_TRUE(result.Ok()) << result.error;
  EXPECT_EQ(account.user, "dj");
  EXPECT_EQ(result.report.skippedCount, 50001u);
  // The count goes on past the limit while the list of names stops there, which bounds the memory
  // a file full of unknown keys can take.
  ASSERT_EQ(result.report.skippedKeys.size(), ReadReport::kListedKeys);
  EXPECT_EQ(result.report.skippedKeys[9], "Future9: unknown key");
  EXPECT_EQ(result.report.rejectedCount, 2u);
  EXPECT_EQ(result.report.undecryptedSecrets, 1u);

  // Writes one line for skipped keys and one for rejected values. Ten names are listed, so the
  // rest is 50001 - 10 = 49991.
  ReportReadProblems("pelmor.xml", result.report);
  ASSERT_EQ(capture.lines.size(), 2u);
  EXPECT_EQ(capture.lines[0],
            "Settings file pelmor.xml: 50001 keys skipped (Future0: unknown key; Future1: unknown key; Future2: "
            "unknown key; Future3: unknown key; Future4: unknown key; Future5: unknown key; Future6: unknown key; "
            "Future7: unknown key; Future8: unknown key; Future9: unknown key; and 49991 more)");
  EXPECT_EQ(capture.lines[1],
            "Settings file pelmor.xml: 2 values not read (sPassword: not a text; sAdminPassword: protected value "
            "cannot be decrypted)");

  // A name of any length is cut in what is kept.
  LoadResult longName = ReadComponentText(account, "object TAccount " + std::string(500, 'L') + " = 1 end");
  ASSERT_EQ(longName.report.skippedKeys.size(), 1u);
  // The limit covers the whole entry with its reason: 500 letters fill it, so ": unknown key" is
  // cut off too, and three places go to the dots.
  EXPECT_EQ(longName.report.skippedKeys[0], std::string(ReadReport::kMaxEntryLength - 3, 'L') + "...");
}

TEST(ComponentFile, BackupAndRestore) {
  Capture capture;
  fs::path dir = brenvoy::test::MakeTempDir("backup");
  std::string file = (dir / "system.ini").string();
  WriteFile(file, "good");
  ASSERT_TRUE(BackupFile(file));
  EXPECT_EQ(ReadFile(file + ".bak"), "good");
  // The second backup must overwrite the first one.
  WriteFile(file, "newer");
  ASSERT_TRUE(BackupFile(file));
  EXPECT_EQ(ReadFile(file + ".bak"), "newer");

  // A file that is there and not empty is never replaced, even when damaged.
  WriteFile(file, "damaged");
  // The result is true although nothing was copied: it tells that no error occurred, not that a
  // restore took place.
  EXPECT_TRUE(RestoreFromBackup(file, false));
  EXPECT_EQ(ReadFile(file), "damaged");
  // Empty or missing: the backup comes back and stays in place.
  WriteFile(file, "");
  EXPECT_TRUE(RestoreFromBackup(file, false));
  EXPECT_EQ(ReadFile(file), "newer");
  fs::remove(file);
  EXPECT_TRUE(RestoreFromBackup(file, false));
  EXPECT_EQ(ReadFile(file), "newer");
  // Missing without a backup: nothing to do.
  std::string lone = (dir / "lone.ini").string();
  EXPECT_TRUE(RestoreFromBackup(lone, false));
  EXPECT_FALSE(fs::exists(lone));
  EXPECT_THAT(capture.boxes, IsEmpty());

  // The backup cannot be read: the message, or the error passed on.
  std::string blocked = (dir / "blocked.ini").string();
  // A folder in the place of the backup exists but cannot be read as a file. The settings file
  // itself is missing, so a restore is attempted.
  fs::create_directories(blocked + ".bak");
  EXPECT_FALSE(RestoreFromBackup(blocked, false));
  ASSERT_EQ(capture.boxes.size(), 1u);
  EXPECT_THAT(capture.boxes[0], HasSubstr("Error|Unable to load file " + blocked + " ("));
  EXPECT_THAT(capture.boxes[0], HasSubstr("). Failed to restore file from backup. Loading default settings."));
  // With true the failure is thrown and no message is shown; the count of two boxes further down
  // confirms it.
  EXPECT_THROW(RestoreFromBackup(blocked, true), std::runtime_error);

  // A backup that cannot be written.
  std::string noCopy = (dir / "nocopy.ini").string();
  WriteFile(noCopy, "x");
  // A folder with something in it cannot be overwritten by the copy.
  fs::create_directories(noCopy + ".bak/inner");
  EXPECT_FALSE(BackupFile(noCopy));
  ASSERT_EQ(capture.boxes.size(), 2u);
  EXPECT_THAT(capture.boxes[1], HasSubstr("|Copy failed: " + noCopy + ".bak ("));
}

TEST(ComponentFile, KeepAsideUsesADatedNameAndNeverReplacesAnEarlierOne) {
  fs::path dir = brenvoy::test::MakeTempDir("keepaside");
  const std::string file = (dir / "pelmor.xml").string();
  // The moment is built from local time because the dated name uses local time; the expected text
  // then holds in every time zone.
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 0;
  local.tm_mday = 2;
  local.tm_hour = 3;
  local.tm_min = 4;
  local.tm_sec = 5;
  // A negative value lets mktime find out whether daylight saving time applies.
  local.tm_isdst = -1;
  const std::time_t when = std::mktime(&local);
  // The same moment is used three times, so the names collide on purpose: the first has no suffix,
  // the next ones get "-2" and "-3".
  for (int i = 1; i <= 3; ++i) {
    WriteFile(file, "damaged " + std::to_string(i));
    const auto kept = KeepAside(file, when);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, file + ".bad-20240102-030405" + (i == 1 ? "" : "-" + std::to_string(i)));
    // The file is moved, not copied.
    EXPECT_FALSE(fs::exists(file));
  }
  // Checked after all three moves, so that a later one overwriting an earlier file would show.
  for (int i = 1; i <= 3; ++i) {
    const std::string name = file + ".bad-20240102-030405" + (i == 1 ? "" : "-" + std::to_string(i));
    EXPECT_EQ(ReadFile(name), "damaged " + std::to_string(i));
  }

  std::string error;
  EXPECT_FALSE(KeepAside(file, when, &error).has_value());  // nothing left to move
  EXPECT_THAT(error, HasSubstr("No such file"));
  // 245 letters and the 20 characters of ".bad-20240102-030405" make 265, past the usual limit of
  // 255 for a file name.
  const std::string longName = (dir / std::string(245, 'n')).string();
  WriteFile(longName, "x");
  EXPECT_FALSE(KeepAside(longName, when, &error).has_value());  // the dated name is too long
  // A failed move leaves the original where it was.
  EXPECT_EQ(ReadFile(longName), "x");
}

TEST(SecretKeys, PasswordsAreStoredProtectedAndReadBack) {
  Capture capture;
  fs::path dir = brenvoy::test::MakeTempDir("secret");
  std::string file = (dir / "pelmor.xml").string();
  Account account;
  // Quotes and letters outside ASCII have to survive both the protection and the quoting of the
  // text format.
  account.password = "hackme 'quoted' Пароль";
  account.adminPassword = "admin:" + std::string(80, 'p');
  ASSERT_TRUE(SaveComponentToFile(account, file).ok);
  std::string text = ReadFile(file);
  // The protected text is longer than 64 characters, so the value starts on a line of its own.
  EXPECT_THAT(text, HasSubstr("  sPassword = \r\n    'enc1:"));
  EXPECT_THAT(text, Not(HasSubstr("hackme")));
  // The run of 80 letters would betray a value that was only partly protected or split over lines.
  EXPECT_THAT(text, Not(HasSubstr("ppppp")));

  Account back;
  LoadResult result = LoadComponentFromFile(back, file);
  ASSERT_TRUE(result.Ok());
  EXPECT_EQ(back.password, account.password);
  EXPECT_EQ(back.adminPassword, account.adminPassword);

  // The key file is private to the user and outside the data folder.
  struct stat info {};
  ASSERT_EQ(::stat(SecretKeyFilePath().c_str(), &info), 0);
  // The mask removes the file type bits and leaves the permissions: reading and writing for the
  // owner, nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_THAT(SecretKeyFilePath(), Not(HasSubstr(platform::os::AppDataFolder())));

  // Two saves of the same password differ (fresh nonce) and both read back.
  ASSERT_TRUE(SaveComponentToFile(account, file).ok);
  EXPECT_NE(ReadFile(file), text);
  EXPECT_THAT(capture.lines, IsEmpty());
}

TEST(SecretKeys, PlainOlderValuesAreReadAndUndecryptableOnesAreEmptied) {
  Account back;
  // A value without the "enc1:" prefix is taken as it stands, so files with plain passwords still
  // load.
  LoadResult plain = ReadComponentText(back, "object TAccount sPassword = 'old plain' end");
  ASSERT_TRUE(plain.Ok());
  EXPECT_EQ(back.password, "old plain");

  // Protected with another key, or damaged: the value is dropped and reported
  // by key name only.
  std::string other = *ProtectSecret("s3cret");
  // A character well inside the text: all six of its bits are data (the last
  // ones before "=" padding may carry unused bits).
  char& changed = other[kSecretPrefix.size() + 20];
  // Choosing between two letters makes sure that the character really changes: "A" becomes "B",
  // anything else becomes "A".
  changed = changed == 'A' ? 'B' : 'A';
  // Set beforehand, so that the empty value below proves that the reader cleared it and did not
  // just leave it alone.
  back.password = "before";
  LoadResult damaged = ReadComponentText(
      back, "object TAccount User = 'u' sPassword = '" + other + "' sAdminPassword = 'enc1:!!' end");
  // A secret that cannot be decrypted does not fail the load; the other keys are still set.
  ASSERT_TRUE(damaged.Ok());
  EXPECT_EQ(back.user, "u");
  EXPECT_EQ(back.password, "");
  EXPECT_EQ(back.adminPassword, "");
  EXPECT_THAT(damaged.report.rejectedKeys,
              ElementsAre("sPassword: protected value cannot be decrypted",
                          "sAdminPassword: protected value cannot be decrypted"));
  for (const auto& line : damaged.report.rejectedKeys) EXPECT_THAT(line, Not(HasSubstr("s3cret")));
}

// A protected value changed in one character well inside its text (all six
// bits of that character are data), so that it no longer decrypts.
std::string Damaged(std::string stored) {
  // Works on its own copy. The text must reach at least 21 characters past the prefix, which a
  // protected value does.
  char& changed = stored[kSecretPrefix.size() + 20];
  changed = changed == 'A' ? 'B' : 'A';
  return stored;
}

// In the file only sPassword is damaged. RecoverSecrets may fill that one from the backup and must
// leave the admin password alone.
TEST(SecretKeys, APasswordThatDoesNotDecryptIsTakenFromTheBackupWhereItDoes) {
  const std::string good = *ProtectSecret("s3cret");
  const std::string admin = *ProtectSecret("root:pw");
  const std::string text =
      "object TAccount User = 'u' sPassword = '" + Damaged(good) + "' sAdminPassword = '" + admin + "' end";
  struct Case {
    const char* what;
    std::string backupPassword;
    bool taken;
  } cases[] = {
      {"decrypts in the backup", good, true},
      {"damaged in the backup too", Damaged(good), false},
      {"plain in the backup", "s3cret", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Account account;
    LoadResult result = ReadComponentText(account, text);
    ASSERT_TRUE(result.Ok());
    EXPECT_EQ(result.report.undecryptedSecrets, 1u);
    EXPECT_EQ(account.password, "");
    const std::string backup = "object TAccount User = 'u' sPassword = '" + c.backupPassword + "' end";
    // Returns the names of the keys it filled in and changes the account directly. It is given the
    // file's text as well as the backup's.
    const auto taken = RecoverSecrets(account, text, backup);
    EXPECT_EQ(taken, c.taken ? std::vector<std::string>{"sPassword"} : std::vector<std::string>{});
    EXPECT_EQ(account.password, c.taken ? "s3cret" : "");
    EXPECT_EQ(account.adminPassword, "root:pw");  // decrypted in the file itself: left alone
  }
}

// Points the per-user configuration folder elsewhere while it lives.
class ConfigFolderOverride {
 public:
  explicit ConfigFolderOverride(const fs::path& folder) : old_(std::getenv("XDG_CONFIG_HOME")) {
    // The environment belongs to the whole process, so the change is visible to all code until the
    // destructor runs.
    setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
  }
  ~ConfigFolderOverride() { setenv("XDG_CONFIG_HOME", old_.c_str(), 1); }

 private:
  // Holds a copy of the old text, because setenv may invalidate the pointer that getenv returned.
  std::string old_;
};

TEST(SecretKeys, WithoutAKeyNoPasswordIsWrittenInClear) {
  Capture capture;
  fs::path dir = brenvoy::test::MakeTempDir("nokey");
  fs::path config = dir / "config";
  fs::create_directories(config);
  // A plain file under this name keeps the key folder from being created, so no key can be stored.
  WriteFile(config / "brenvoy", "a file where the key folder should be");
  ConfigFolderOverride override(config);
  std::string file = (dir / "pelmor.xml").string();
  WriteFile(file, "previous");
  Account account;
  account.password = "hackme";
  // The save has to fail as a whole; leaving the password out or writing it in clear would both be
  // wrong.
  SaveResult result = SaveComponentToFile(account, file);
  EXPECT_FALSE(result.ok);
  EXPECT_THAT(result.error, HasSubstr("sPassword"));
  EXPECT_THAT(result.error, Not(HasSubstr("hackme")));
  // The refusal comes before the old file is replaced.
  EXPECT_EQ(ReadFile(file), "previous");
  // The failure is reported once, and neither the error nor the log line may contain the password.
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_THAT(capture.lines[0], Not(HasSubstr("hackme")));
}

TEST(SecretKeys, DamagedKeyFileIsSetAsideSoPasswordsCanBeStoredAgain) {
  fs::path config = brenvoy::test::MakeTempDir("damagedkey");
  ConfigFolderOverride override(config);
  fs::create_directories(config / "brenvoy");
  // Five bytes are no valid key; a proper key file has 32, as checked at the end.
  WriteFile(config / "brenvoy" / "secret.key", "short");
  // This call finds the damaged key, moves it to "secret.key.damaged" and makes a new one. Values
  // protected with an earlier key cannot be read with the new one.
  auto stored = ProtectSecret("pw");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(UnprotectSecret(*stored), "pw");
  EXPECT_EQ(ReadFile(config / "brenvoy" / "secret.key.damaged"), "short");
  EXPECT_EQ(fs::file_size(config / "brenvoy" / "secret.key"), 32u);
}

}  // namespace
}  // namespace platform::forms
