/*
 * Runs ZipFolder and UnzipIntoFolder on real temporary folders and compares what lands on disk,
 * byte for byte, with what was put in. Archives are read and made through python3, so a mistake
 * that both functions share cannot hide in a round trip. The fixture builds the folder to back up;
 * the tests then zip it, restore it, or hand specially made archives to the restore and compare
 * snapshots taken before and after. Both directions get the same filter for the lock file. The run
 * needs python3 and a POSIX system.
 */
#include "platform/forms/zip_archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_env.h"

namespace platform::forms {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

void WriteFile(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // when the function returns.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  // With an empty or missing file this sets the fail state of `bytes`, but str() still gives an
  // empty string. A missing file therefore reads like an empty one.
  bytes << in.rdbuf();
  return bytes.str();
}

// Runs a Python script (zipfile is the independent reader and writer of the
// archives) and gives its standard output.
std::string RunPython(const std::string& script, const std::vector<std::string>& args) {
  const fs::path scriptFile = brenvoy::test::MakeTempDir("py") / "script.py";
  WriteFile(scriptFile, script);
  std::string command = "python3 '" + scriptFile.string() + "'";
  // The single quotes carry spaces through the shell. An argument must not hold a single quote
  // itself, as that would end the quoting.
  for (const std::string& arg : args) command += " '" + arg + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  // Reads until fread gives 0 at the end of the output. The test of `pipe` is needed because
  // EXPECT_NE above reports a failed popen without leaving the function.
  for (std::size_t got; pipe && (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
  // pclose waits for the script and gives its exit status, so a Python assert that fails makes the
  // calling test fail here.
  EXPECT_EQ(pipe ? ::pclose(pipe) : -1, 0) << "python3 failed: " << output;
  return output;
}

// One entry as Python reports it. compressType starts at -1, which is no zip method, so an entry
// that was never filled in stands out.
struct InspectedEntry {
  std::string name;
  int compressType = -1;
  std::string bytes;
};

// Every entry of the archive as Python's zipfile reads it (and checks its CRC).
std::vector<InspectedEntry> InspectWithPython(const fs::path& archive) {
  // Prints three lines for each entry: name, method and content. The content goes out in hex so
  // that line breaks and zero bytes in it cannot upset the reading by lines; entry names must hold
  // no line break for the same reason.
  const std::string output = RunPython(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    for info in z.infolist():
        print(info.filename)
        print(info.compress_type)
        print(z.read(info).hex())
)", {archive.string()});
  std::vector<InspectedEntry> entries;
  std::istringstream lines(output);
  InspectedEntry entry;
  std::string type, hex;
  // An entry without content still prints an empty hex line, which getline accepts, so it is kept
  // as an entry with no bytes.
  while (std::getline(lines, entry.name) && std::getline(lines, type) && std::getline(lines, hex)) {
    entry.compressType = std::stoi(type);
    // `entry` is reused for each round, so the bytes of the one before have to go first.
    entry.bytes.clear();
    // Two hex digits make one byte: "3c6f" gives 3C and then 6F, which is "<o".
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) entry.bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    entries.push_back(entry);
  }
  return entries;
}

std::vector<std::string> NamesOf(const std::vector<InspectedEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  return names;
}

// Every file, folder and link below `root`: content, "<dir>" or "-> target".
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> tree;
  // By default the iterator does not enter folders through symbolic links, so a link to a folder
  // shows up as one item and the files behind it are not listed.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().lexically_relative(root).generic_string();
    // symlink_status describes the link itself. With status() a link would look like its target,
    // and the first branch below would never be taken.
    const fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status)) tree[name] = "-> " + fs::read_symlink(it->path()).string();
    else if (fs::is_directory(status)) tree[name] = "<dir>";
    else tree[name] = ReadFile(it->path());
  }
  return tree;
}

mode_t ModeOf(const fs::path& file) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type and keeps the permission bits, so the result can be compared with
  // plain values such as 0600.
  return info.st_mode & 07777;
}

// The filter handed to both directions: a backup leaves out a name for which it gives true, and a
// restore lists it as skipped.
bool IsLockFile(std::string_view name) { return name == "~tmp"; }

std::string AllByteValues() {
  std::string bytes;
  // 40 rounds of 256 values make 10,240 bytes, with zero bytes, CR and LF among them, so any
  // treatment of the data as text would show.
  for (int repeat = 0; repeat < 40; ++repeat)
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  return bytes;
}

// A data folder as the program leaves it, with the lock file, a link that
// points out of it, and a folder beside it that no backup may reach.
class ZipArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = brenvoy::test::MakeTempDir("zip");
    data = root / "data";
    outside = root / "outside";
    WriteFile(outside / "secret.txt", "not part of any backup");
    // This map fills the folder and is also the expected content of archives and restores. The
    // lock file and the links are added apart from it, so if one of them gets into a backup, the
    // comparison of names fails.
    files = {
        {"pelmor.xml", "<object/>\r\n"},
        {"pelmor.xml.bak", "<old/>\r\n"},
        {"system.ini", "object JIVSystemIni: TJIVSystemIni\r\nend\r\n"},
        {"Log/pelmorlog.txt", "\xEF\xBB\xBF[2026-01-01 10:00:00] started\r\n"},
        {"Presets/Equalizer/Warm.eqp", "[Equalizer]\r\nSettings=00FF\r\n"},
        {"bugreport_20260101-100000.txt", AllByteValues()},
    };
    for (const auto& [name, bytes] : files) WriteFile(data / name, bytes);
    WriteFile(data / "~tmp", "");
    // One link leads to a file and one to a folder; following either would bring secret.txt into
    // the backup under a name inside the folder.
    fs::create_symlink(outside / "secret.txt", data / "secret-link.txt");
    fs::create_symlink(outside, data / "outside-link");
  }

  // The keys already have the form of entry names, relative and with forward slashes, so they can
  // be compared with the archive directly.
  std::vector<std::string> FileNames() const {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : files) names.push_back(name);
    return names;
  }

  fs::path root, data, outside;
  std::map<std::string, std::string> files;
};

TEST_F(ZipArchiveTest, BackupHoldsEveryFileDeflatedWithForwardSlashesAndNoLockFile) {
  const fs::path archive = root / "backup.zip";
  // Entry names are relative to the given folder: data/Log/pelmorlog.txt has to appear as
  // Log/pelmorlog.txt.
  const ZipFolderResult result = ZipFolder(data.string() + "/", archive.string(), IsLockFile);
  ASSERT_TRUE(result.ok) << result.error;

  const std::vector<InspectedEntry> entries = InspectWithPython(archive);
  EXPECT_THAT(NamesOf(entries), UnorderedElementsAreArray(FileNames()));  // no ~tmp, no links
  for (const InspectedEntry& entry : entries) {
    // Small files are deflated too, even pelmor.xml.bak with its 8 bytes, where that gains
    // nothing.
    EXPECT_EQ(entry.compressType, 8) << entry.name;  // ZIP_DEFLATED
    EXPECT_EQ(entry.bytes, files.at(entry.name)) << entry.name;
  }
  EXPECT_EQ(ModeOf(archive), 0600u);
}

TEST_F(ZipArchiveTest, BackupOverAnExistingArchiveHoldsOnlyTheNewEntries) {
  const fs::path archive = root / "backup.zip";
  // The old archive holds one name that the folder lacks and one that it has. Adding to it instead
  // of starting anew would leave old-entry.txt behind or a second pelmor.xml.
  RunPython(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('old-entry.txt', 'from an earlier backup')
    z.writestr('pelmor.xml', 'stale')
)", {archive.string()});
  fs::permissions(archive, fs::perms(0644));

  ASSERT_TRUE(ZipFolder(data.string() + "/", archive.string(), IsLockFile).ok);
  const std::vector<InspectedEntry> entries = InspectWithPython(archive);
  EXPECT_THAT(NamesOf(entries), UnorderedElementsAreArray(FileNames()));
  for (const InspectedEntry& entry : entries) EXPECT_EQ(entry.bytes, files.at(entry.name)) << entry.name;
  EXPECT_EQ(ModeOf(archive), 0600u);  // a new file, not the old one's mode
}

TEST_F(ZipArchiveTest, BackupSavedInsideTheFolderNeverHoldsItself) {
  const fs::path archive = data / "Backups" / "settings.zip";
  fs::create_directories(archive.parent_path());
  // Twice: the second run finds the first archive where it writes the new one.
  ASSERT_TRUE(ZipFolder(data.string() + "/", archive.string(), IsLockFile).ok);
  ASSERT_TRUE(ZipFolder(data.string() + "/", archive.string(), IsLockFile).ok);
  // The exact list of names rules out Backups/settings.zip, an entry for the Backups folder and
  // any temporary file of the run.
  EXPECT_THAT(NamesOf(InspectWithPython(archive)), UnorderedElementsAreArray(FileNames()));
}

TEST_F(ZipArchiveTest, BackupOfAnUnwritableTargetFailsWithTheSystemText) {
  // The folder "missing" does not exist and ZipFolder must not create it; the text expected below
  // is the system's message for that error.
  const ZipFolderResult result = ZipFolder(data.string() + "/", (root / "missing" / "b.zip").string(), IsLockFile);
  EXPECT_FALSE(result.ok);
  EXPECT_THAT(result.error, ::testing::HasSubstr("No such file or directory"));
}

TEST_F(ZipArchiveTest, RestoreBringsBackEveryFileByteForByte) {
  const fs::path archive = root / "backup.zip";
  ASSERT_TRUE(ZipFolder(data.string() + "/", archive.string(), IsLockFile).ok);
  const fs::path target = root / "restored";
  fs::create_directories(target);
  // Different content beforehand shows that the restore replaces an existing file. The lock file
  // here holds "lock" while the one in the data folder is empty, so overwriting it would be
  // noticed as well.
  WriteFile(target / "pelmor.xml", "settings of the running program");
  WriteFile(target / "~tmp", "lock");

  const UnzipResult result = UnzipIntoFolder(archive.string(), target.string() + "/", IsLockFile);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_THAT(result.written, UnorderedElementsAreArray(FileNames()));
  // Nothing is skipped because the backup had already left out the lock file and the links.
  EXPECT_THAT(result.skipped, IsEmpty());
  for (const auto& [name, bytes] : files) EXPECT_EQ(ReadFile(target / name), bytes) << name;
  EXPECT_EQ(ReadFile(target / "~tmp"), "lock");
  // Nothing of the restore's own is left behind.
  std::vector<std::string> topLevel;
  for (const auto& entry : fs::directory_iterator(target)) topLevel.push_back(entry.path().filename());
  EXPECT_THAT(topLevel, UnorderedElementsAre("pelmor.xml", "pelmor.xml.bak", "system.ini", "Log", "Presets",
                                             "bugreport_20260101-100000.txt", "~tmp"));
}

// Archives made to escape the folder: each holds one harmless entry besides
// its attack, and that entry alone is written.
TEST_F(ZipArchiveTest, CraftedEntriesWriteNothingOutsideTheFolder) {
  // `skipped` lists the names the restore must report, spelled as they stand in the archive;
  // skipping alone does not make it fail, so `ok` stays true. `prepare` runs on the target folder
  // before the restore, for cases that need a link already in place.
  struct Case {
    const char* what;
    std::string python;  // statements that add the attack to the archive `z`
    std::vector<std::string> skipped;
    bool ok = true;
    std::function<void(const fs::path& target)> prepare = [](const fs::path&) {};
  };
  const std::string abs = (outside / "abs-evil").string();
  // The four backslashes become two in the Python source and one in the entry name, ..\evil. In
  // the link-entry case only "escape" is reported: once that link is not made, escape/evil is an
  // ordinary path below the target. A link where a subfolder belongs makes the restore fail,
  // whereas a link where a file belongs is replaced by the file.
  const std::vector<Case> cases = {
      {"parent folder", "z.writestr('../evil', 'x')", {"../evil"}},
      {"absolute path", "z.writestr('" + abs + "', 'x')", {abs}},
      {"parent inside the path", "z.writestr('a/../../evil', 'x')", {"a/../../evil"}},
      {"backslash parent", "z.writestr('..\\\\evil', 'x')", {"..\\evil"}},
      {"symbolic-link entry, then a file through it",
       "link('escape', '" + outside.string() + "')\nz.writestr('escape/evil', 'x')", {"escape"}},
      {"link already in the folder where a subfolder goes", "z.writestr('Log/pelmorlog.txt', 'x')", {}, false,
       [this](const fs::path& target) { fs::create_symlink(outside, target / "Log"); }},
      {"link already in the folder where a file goes", "z.writestr('secret.txt', 'replaces the link only')", {},
       true, [this](const fs::path& target) { fs::create_symlink(outside / "secret.txt", target / "secret.txt"); }},
      {"lock file", "z.writestr('~tmp', 'x')", {"~tmp"}},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string targetName = "target" + std::to_string(++number);
    const fs::path target = root / targetName;
    fs::create_directories(target);
    c.prepare(target);
    const fs::path archive = brenvoy::test::MakeTempDir("crafted") / "crafted.zip";
    // For entries marked as made on Unix, the upper 16 bits of external_attr hold the file mode,
    // here that of a symbolic link, and the content is the link's target. z.close() has to come
    // last because it writes the archive's directory.
    RunPython(R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1], 'w')
def link(name, to):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = 0o120777 << 16
    z.writestr(info, to)
z.writestr('good.txt', 'restored')
)" + c.python + "\nz.close()\n", {archive.string()});
    // Takes the snapshot by value and drops this case's own target from the copy, where changes
    // are expected. Targets of earlier cases stay in and must not change either.
    const auto outsideTarget = [&targetName](std::map<std::string, std::string> tree) {
      std::erase_if(tree, [&](const auto& item) { return item.first.starts_with(targetName); });
      return tree;
    };
    // Taken after `prepare` and after the archive is made, so any later difference comes from the
    // restore.
    const auto before = outsideTarget(Snapshot(root));

    const UnzipResult result = UnzipIntoFolder(archive.string(), target.string() + "/", IsLockFile);
    EXPECT_EQ(result.ok, c.ok) << result.error;
    std::vector<std::string> skipped;
    for (const auto& entry : result.skipped) skipped.push_back(entry.name);
    EXPECT_THAT(skipped, UnorderedElementsAreArray(c.skipped));
    EXPECT_EQ(ReadFile(target / "good.txt"), "restored");
    EXPECT_EQ(outsideTarget(Snapshot(root)), before);
    // "../evil" would land directly in root, which the snapshot covers; this looks one level
    // higher, beyond its reach.
    EXPECT_FALSE(fs::exists(root.parent_path() / "evil"));
    // Asking with symlink_status also finds a link whose target is gone. Only the case that puts
    // secret.txt into the target gets in here, and there a regular file must have taken the link's
    // place.
    if (fs::exists(fs::symlink_status(target / "secret.txt"))) {
      EXPECT_FALSE(fs::is_symlink(fs::symlink_status(target / "secret.txt")));
      EXPECT_EQ(ReadFile(target / "secret.txt"), "replaces the link only");
    }
  }
}

// A file that is no archive, or a damaged one, changes nothing at all: every
// entry is checked before the first file is replaced.
TEST_F(ZipArchiveTest, DamagedOrForeignFilesChangeNothing) {
  const fs::path good = root / "good.zip";
  ASSERT_TRUE(ZipFolder(data.string() + "/", good.string(), IsLockFile).ok);
  const std::string bytes = ReadFile(good);
  // Stored entries: the second one's bytes are changed in place, which only its
  // checksum tells; the first one is sound.
  const fs::path stored = root / "stored.zip";
  RunPython(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:
    z.writestr('a-sound.txt', 'sound entry')
    z.writestr('pelmor.xml', 'DAMAGED-HERE settings')
)", {stored.string()});
  std::string damaged = ReadFile(stored);
  // Stored data lies in the archive unchanged, so find can locate it. Turning DAMAGED-HERE into
  // XAMAGED-HERE keeps sizes and offsets as they were, and only the checksum no longer fits.
  damaged[damaged.find("DAMAGED-HERE")] = 'X';

  // A zip archive keeps its directory at the end, so both shortened copies lack part of what a
  // reader starts from.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"text file", "object PelmorIni: TPelmorIni\r\nend\r\n"},
      {"empty file", ""},
      {"truncated archive", bytes.substr(0, bytes.size() / 2)},
      {"archive without its last bytes", bytes.substr(0, bytes.size() - 5)},
      {"damaged entry data", damaged},
  };
  for (const auto& [what, content] : cases) {
    SCOPED_TRACE(what);
    const fs::path target = brenvoy::test::MakeTempDir("target");
    WriteFile(target / "pelmor.xml", "current");
    const fs::path archive = brenvoy::test::MakeTempDir("bad") / "bad.zip";
    WriteFile(archive, content);
    const auto before = Snapshot(target);

    const UnzipResult result = UnzipIntoFolder(archive.string(), target.string() + "/", IsLockFile);
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.error.empty());
    // Equal snapshots also rule out temporary files left behind and, in the last case,
    // a-sound.txt, which could have been restored on its own.
    EXPECT_EQ(Snapshot(target), before);
  }
}

// SafeRelativeParts splits an entry name at both kinds of slash; an empty result means that the
// name is refused.
TEST(ZipEntryNames, SafeRelativeParts) {
  using Parts = std::vector<std::string>;
  EXPECT_EQ(SafeRelativeParts("Log/pelmorlog.txt"), (Parts{"Log", "pelmorlog.txt"}));
  EXPECT_EQ(SafeRelativeParts("Log\\pelmorlog.txt"), (Parts{"Log", "pelmorlog.txt"}));
  // Empty parts and single dots drop out, which also makes a trailing slash harmless.
  EXPECT_EQ(SafeRelativeParts("./a//b/"), (Parts{"a", "b"}));
  // Only a part that is exactly ".." counts as the parent folder; dots within a longer name are
  // ordinary characters.
  EXPECT_EQ(SafeRelativeParts("a..b/..c"), (Parts{"a..b", "..c"}));
  // One ".." part refuses the whole name, even in "a/../b", which would stay inside the folder. A
  // leading slash of either kind is refused too, and "./." has no part left once its dots are
  // dropped.
  for (const char* unsafe : {"", "/", "/etc/passwd", "\\x", "..", "../x", "a/..", "a/../b", "a\\..\\..\\x", "./."})
    EXPECT_THAT(SafeRelativeParts(unsafe), IsEmpty()) << unsafe;
}

}  // namespace
}  // namespace platform::forms
