// The settings files "pelmor.xml" and "system.ini": golden files written by
// hand from the format rules, reading back, damaged files and their backups,
// folders, the language choice, the single-instance lock.
#include "core/model/jiv_settings.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fstream>
#include <optional>
#include <set>
#include <utility>
#include <vector>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/forms/class_registry.h"
#include "platform/forms/component_text.h"
#include "platform/os/folders.h"
#include "platform/os/message_box.h"
#include "tests/support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The folder comes from a macro that the build has to define as a string literal.
const fs::path kFixtures = fs::path(BRENVOY_FIXTURES_DIR) / "settings";

// Reads in binary so that CR LF is kept for exact comparison. A missing file and a folder both
// give an empty text, so existence needs a check of its own.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream data;
  data << in.rdbuf();
  return data.str();
}

// Replaces what was there. The stream is a temporary, so the data is flushed and the file closed
// by the end of the statement.
void WriteFile(const fs::path& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// Gives the text a save would write, which lets a test compare two whole models at once. A writer
// error is recorded as a failure, but the caller goes on.
std::string TextOf(platform::forms::Persistent& object) {
  std::string text;
  EXPECT_TRUE(platform::forms::WriteComponentText(object, text).ok);
  return text;
}

// The model that fixtures/settings/pelmor.xml describes.
void Populate(TPelmorIni& ini) {
  TBroadcastOutput& first = ini.BOutputs().Add();
  first.bEnabled(true);
  first.sServer("localhost:8000/live.mp3");
  first.iEncoding(meUTF8);
  first.OverrideInfo(true);
  first.sStreamTitle("Радио 1");
  first.sDisplayName("Rock 'n' Roll");
  first.EncoderID("ABCD");
  TBroadcastOutput& second = ini.BOutputs().Add();
  second.bPublic(true);
  second.sServer("stream.example.org:8000/abcdefghijklmnopqrstuvwxyz-0123456789-ABC");  // 65 characters
  second.iFormat(kFirstCustomFormat);
  second.iBitrate(64);
  second.iSampleRate(22050);
  second.iChannels(1);
  second.ReconnectMS(10000);
  second.bUseCustomTitleFormat(true);
  second.sCustomTitleFormat("%artist% - %title%");
  second.sRelayAddress("relay.example.org:8000");
  second.iRelayType(rtIcecast);
  second.bUseRelay(true);
  second.sRelayMount("/live");
  second.EncoderID("WXYZ");
  ini.sStreamTitle("My Station");
  // The constructor puts "Other" here, so the empty text has to be written out to survive.
  ini.sStreamGenre("");  // emptied by the user
  // A line break inside a value, to check that control characters survive writing and reading.
  ini.sStreamDescription("Line1\r\nLine2");
  ini.ReconnectImmediatelyFirstTime(false);
  ini.InternalServerBufferSizeMs(3000);
  TCustomEncoder& encoder = ini.CustomEncoders().Add();
  encoder.Name("Opus HQ");
  encoder.CommandLine("opusenc --bitrate 160 - -");
  encoder.ContentType("audio/ogg");
  ini.FirstRun = false;
  ini.Style = "Dark";
  ini.DevID = "alsa_input.pci-0000_00_1f.3.analog-stereo";
  ini.DevName = "Built-in Audio";
  ini.MixerFreq = 48000;
  ini.LangDir = "En";
  ini.MetaType = 4;
  ini.MetaXmlFile = "/home/dj/now.xml";
  ini.MetaXmlFormat = "%artist% – %title%";
  ini.PosX = 10;
  ini.PosY = -20;
  ini.PosWidth = 800;
  ini.PosHeight = 600;
  // Stored as text; Read turns it into the numbers in IntColWidths.
  ini.ColWidths = "120,80,-1";
  TDSPItemC& eq = ini.DSPList().Add();
  eq.T = dspIntegrated;
  eq.Params = {"0", "3", "-2"};
  eq.DispName = "Equalizer";
  eq.State = psActive;
  eq.PresetName = "Warm";
  TDSPItemC& vst = ini.DSPList().Add();
  vst.DispName = "LSP Compressor";
  vst.PluginPath = "/usr/lib/lxvst/lsp.so";
  vst.PluginType = ptVST;
}

void Populate(TJIVSystemIni& ini) {
  ini.AllowWinampPlugins(true);
  ini.AllowVstPlugins(true);
  // The quotes in the second path force the writer to escape them inside a quoted text.
  ini.VSTFolder() = {"/usr/lib/lxvst", "/home/dj/Vst 'mine'"};
  ini.BandsNum(3);
  // A new object already has twelve bands; without clearing, the three would be added behind them.
  ini.EQBands().Clear();
  for (int freq : {100, 1000, 10000}) ini.EQBands().Add().CenterFreq(freq);
  ini.Bandwidth(1.25f);
  ini.EQRange(12);
}

std::vector<int> BandCentres(const TSystemIniBase& ini) {
  std::vector<int> out;
  for (std::size_t i = 0; i < ini.EQBands().Count(); ++i) out.push_back(ini.EQBands().Items(i).CenterFreq());
  return out;
}

// The files kept aside in a folder, by the name they had, with their contents
// ("pelmor.xml.bad-20240102-030405-2" is listed under "pelmor.xml").
using KeptFiles = std::multiset<std::pair<std::string, std::string>>;

// Returns sorted pairs, so the order in which the folder is listed does not matter, and two kept
// files with equal name and content still count as two.
KeptFiles KeptAside(const fs::path& folder) {
  // Group 1 is the name before ".bad-", so "pelmor.xml.bak.bad-20240102-030405" is listed as
  // "pelmor.xml.bak". The last number is optional and tells apart files kept within the same
  // second.
  static const std::regex kDated(R"((.+)\.bad-\d{8}-\d{6}(-\d+)?)");
  KeptFiles kept;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::smatch match;
    const std::string name = entry.path().filename().string();
    if (std::regex_match(name, match, kDated)) kept.emplace(match[1].str(), ReadFile(entry.path()));
  }
  return kept;
}

class SettingsFiles : public ::testing::Test {
 protected:
  // Points the global folders at a fresh temporary place, so no test touches the user's own
  // settings. Both texts end in a slash, because file names are appended to them directly.
  void SetUp() override {
    dir_ = brenvoy::test::MakeTempDir("settings");
    AppFolder = (dir_ / "app").string() + "/";
    DataFolder = (dir_ / "data").string() + "/";
    fs::create_directories(AppFolder);
    fs::create_directories(DataFolder);
    // This hook and the message box handler capture the fixture, so neither may outlive it;
    // TearDown takes both away.
    platform::forms::SetSettingsReportHook([this](const std::string& line) { reports_.push_back(line); });
    platform::os::SetMessageBoxHandler(
        [this](const std::string& text, const std::string& caption, platform::os::MessageIcon) {
          boxes_.push_back(caption + "|" + text);
        });
  }
  void TearDown() override {
    // With false nothing is saved. This drops the global settings objects and folder texts, so the
    // next test starts without them.
    JivSettingsFinalize(false);
    platform::forms::SetSettingsReportHook({});
    platform::os::SetMessageBoxHandler({});
  }
  // Built from DataFolder at each call, so it follows a test that points that global elsewhere.
  fs::path Pelmor() const { return fs::path(DataFolder) / "pelmor.xml"; }
  fs::path System() const { return fs::path(DataFolder) / "system.ini"; }

  // The output lock exists only while this object does; as a member it outlasts the test body and
  // TearDown.
  TBaseTypeModule baseType_;
  fs::path dir_;
  std::vector<std::string> reports_;
  // Message boxes are caught here as "caption|text" instead of being shown, which would stop the
  // run.
  std::vector<std::string> boxes_;
};

TEST_F(SettingsFiles, PopulatedModelMatchesTheGoldenFilesAndReadsBackEqual) {
  TPelmorIni pelmor;
  Populate(pelmor);
  pelmor.Save();
  EXPECT_EQ(ReadFile(Pelmor()), ReadFile(kFixtures / "pelmor.xml"));
  // A save also leaves a backup with the same content, not with the one before it.
  EXPECT_EQ(ReadFile(Pelmor().string() + ".bak"), ReadFile(kFixtures / "pelmor.xml"));

  TJIVSystemIni system;
  Populate(system);
  system.Save();
  EXPECT_EQ(ReadFile(System()), ReadFile(kFixtures / "system.ini"));

  // Reading the golden files gives the same model: written again, it is the same text.
  fs::copy_file(kFixtures / "pelmor.xml", Pelmor(), fs::copy_options::overwrite_existing);
  TPelmorIni back;
  back.Read();
  // Comparing the rewritten text covers all stored keys at once. The single checks that follow
  // catch a mistake that reading and writing would both make and so cancel out.
  EXPECT_EQ(TextOf(back), ReadFile(kFixtures / "pelmor.xml"));
  ASSERT_EQ(back.BOutputs().Count(), 2u);
  EXPECT_EQ(back.BOutputs().Items(0).sStreamTitle(), "Радио 1");
  EXPECT_EQ(back.BOutputs().Items(0).sDisplayName(), "Rock 'n' Roll");
  EXPECT_EQ(back.BOutputs().Items(1).sServer().size(), 65u);
  EXPECT_EQ(back.BOutputs().Items(1).EncoderID(), "WXYZ");
  EXPECT_EQ(back.sStreamGenre(), "");
  EXPECT_EQ(back.sStreamDescription(), "Line1\r\nLine2");
  EXPECT_EQ(back.MetaXmlFormat, "%artist% – %title%");
  EXPECT_EQ(back.PosY, -20);
  EXPECT_THAT(back.IntColWidths, ElementsAre(120, 80, -1));
  ASSERT_EQ(back.DSPList().Count(), 2u);
  EXPECT_THAT(back.DSPList().Items(0).Params, ElementsAre("0", "3", "-2"));
  EXPECT_EQ(back.DSPList().Items(1).PluginType, ptVST);
  EXPECT_EQ(back.CustomEncoders().Items(0).CommandLine(), "opusenc --bitrate 160 - -");

  fs::copy_file(kFixtures / "system.ini", System(), fs::copy_options::overwrite_existing);
  TJIVSystemIni systemBack;
  systemBack.Read();
  EXPECT_EQ(TextOf(systemBack), ReadFile(kFixtures / "system.ini"));
  EXPECT_THAT(systemBack.VSTFolder(), ElementsAre("/usr/lib/lxvst", "/home/dj/Vst 'mine'"));
  EXPECT_EQ(systemBack.Bandwidth(), 1.25f);
  // A sound file must load without a word in the log; an unknown or rejected key would show up
  // here.
  EXPECT_THAT(reports_, IsEmpty());
}

TEST_F(SettingsFiles, ConstructorValues) {
  TJIVSystemIni system;
  EXPECT_EQ(TextOf(system), ReadFile(kFixtures / "system-defaults.ini"));

  TPelmorIni pelmor;
  const std::string text = TextOf(pelmor);
  EXPECT_THAT(text, Not(HasSubstr("''")));  // no empty text key
  // The line breaks around the key pin the whole line, so a longer value or another indent does
  // not pass.
  EXPECT_THAT(text, HasSubstr("\r\n  BOutputs = <>\r\n"));
  EXPECT_THAT(text, HasSubstr("\r\n  CustomEncoders = <>\r\n"));
  EXPECT_THAT(text, HasSubstr("\r\n  DSPList = <>\r\nend\r\n"));
  EXPECT_THAT(text, HasSubstr("\r\n  bEnableBroadcast = True\r\n"));
  EXPECT_THAT(text, HasSubstr("\r\n  DevID = ':defloopback'\r\n"));
  // The constructor value only; Read replaces it with a language folder when nothing is stored.
  EXPECT_THAT(text, HasSubstr("\r\n  LangDir = '/'\r\n"));
  EXPECT_THAT(text, HasSubstr("\r\n  PosWidth = -1\r\n"));
  EXPECT_THAT(text, Not(HasSubstr("Style")));
  EXPECT_THAT(TextOf(system), Not(HasSubstr("VSTFolder")));
}

// The look-up hosts of the connection wizard are kept only when set: an
// empty one stands for the service's own.
TEST_F(SettingsFiles, CloudHostsAreKeptOnlyWhenSet) {
  TPelmorIni pelmor;
  // Neither text has a constructor value, so they are left out while empty.
  EXPECT_THAT(TextOf(pelmor), Not(HasSubstr("Cloud")));
  pelmor.CloudHost = "localhost:4443";
  pelmor.CloudDomain = ".localhost:4443";
  pelmor.Save();
  TPelmorIni back;
  back.Read();
  EXPECT_EQ(back.CloudHost, "localhost:4443");
  EXPECT_EQ(back.CloudDomain, ".localhost:4443");
}

TEST_F(SettingsFiles, EmptiedTextsWithAConstructorValueSurviveARestart) {
  TPelmorIni pelmor;
  // Each of these starts with a text. Were the empty value left out of the file, the reader would
  // not touch the key and the old text would come back.
  pelmor.sStreamTitle("");
  pelmor.EncLame("");
  pelmor.DevID = "";
  pelmor.Save();
  TPelmorIni back;
  back.Read();
  EXPECT_EQ(back.sStreamTitle(), "");
  EXPECT_EQ(back.EncLame(), "");
  EXPECT_EQ(back.DevID, "");
  // Was not emptied, so it must still have its constructor value.
  EXPECT_EQ(back.sStreamUrl(), TBroadcastSettings::kDefaultStreamUrl);
}

TEST_F(SettingsFiles, UnknownKeysAndAWrongTypedKeyLeaveEverythingElseLoaded) {
  std::string text = ReadFile(kFixtures / "pelmor.xml");
  // Inserts lines behind the first occurrence of the anchor. The assertion leaves only the lambda,
  // so a missing anchor is reported while the test carries on with unchanged text.
  auto insertAfter = [&text](const std::string& anchor, const std::string& lines) {
    std::size_t at = text.find(anchor);
    ASSERT_NE(at, std::string::npos) << anchor;
    text.insert(at + anchor.size(), lines);
  };
  insertAfter("  bEnableBroadcast = True\r\n", "  FutureOption = 'x'\r\n  FutureList.Strings = (\r\n    'a')\r\n");
  // Six blanks of indent put the key inside an output; the first match lies in the first one.
  insertAfter("      iBitrate = 128\r\n", "      iFutureKey = 5\r\n");
  // 17 is the length of "MixerFreq = 48000".
  text.replace(text.find("MixerFreq = 48000"), 17, "MixerFreq = 'fast'");
  WriteFile(Pelmor(), text);

  TPelmorIni back;
  back.Read();
  TPelmorIni expected;
  Populate(expected);
  expected.MixerFreq = 44100;  // the wrong-typed key keeps its constructor value
  EXPECT_EQ(TextOf(back), TextOf(expected));
  // Unknown keys and unreadable values go into two separate lines. The key inside the output is
  // named first, although FutureOption stands before it in the file.
  EXPECT_THAT(reports_,
              ElementsAre("Settings file " + Pelmor().string() +
                              ": 3 keys skipped (BOutputs.item[0].iFutureKey: unknown key; FutureOption: unknown "
                              "key; FutureList.Strings: unknown key)",
                          "Settings file " + Pelmor().string() + ": 1 value not read (MixerFreq: not an integer)"));
}

TEST_F(SettingsFiles, DamagedFileLoadsFromItsBackupAndTheBackupStaysGood) {
  const std::string good = ReadFile(kFixtures / "pelmor.xml");
  WriteFile(Pelmor().string() + ".bak", good);
  // Each text breaks the file in another way: an early end, a stray token, a wrong encoding mark,
  // and zero bytes followed by nothing more.
  struct Damage {
    const char* what;
    std::string text;
  } damages[] = {
      {"cut short", good.substr(0, good.size() / 2)},
      {"syntax error", good.substr(0, 200) + "@@" + good.substr(200)},
      {"UTF-16", std::string("\xFF\xFE", 2) + good},
      {"zero bytes in the middle", good.substr(0, 300) + std::string(64, '\0')},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.what);
    WriteFile(Pelmor(), damage.text);
    TPelmorIni ini;
    ini.Read();
    // The whole model has to come from the backup, not a mix of it and the readable part of the
    // damaged file.
    EXPECT_EQ(TextOf(ini), good);
    // Differs from the backup's value, so the next read shows that the save really went through.
    ini.PosX = 11;
    ini.Save();
    TPelmorIni after;
    after.Read();
    EXPECT_EQ(after.PosX, 11);
    EXPECT_EQ(ReadFile(Pelmor()), ReadFile(Pelmor().string() + ".bak"));
    // A key from late in the model proves that the new backup is complete.
    EXPECT_THAT(ReadFile(Pelmor().string() + ".bak"), HasSubstr("  MixerFreq = 48000\r\n"));
    // The save has just written a backup with the changed position; the next round needs the
    // original text again.
    WriteFile(Pelmor().string() + ".bak", good);
  }
  // Each damaged file was kept aside before the save replaced it; four within
  // the same second get four names.
  KeptFiles expected;
  // All four entries have the same name, which is why a multiset is used.
  for (const auto& damage : damages) expected.emplace("pelmor.xml", damage.text);
  EXPECT_EQ(KeptAside(DataFolder), expected);
  EXPECT_THAT(reports_, Contains(HasSubstr("Settings file " + Pelmor().string() + " kept as " + Pelmor().string() +
                                           ".bad-")));
}

TEST_F(SettingsFiles, FilesThatFailToLoadAreKeptAsideUnderDatedNamesBeforeASaveReplacesThem) {
  const std::string good = ReadFile(kFixtures / "pelmor.xml");
  // The file and its backup are damaged in different ways, so the contents kept aside show which
  // of the two was saved.
  const std::string damagedFile = "object TPelmorIni\r\n  PosX =";
  const std::string damagedBackup = "object TPelmorIni\r\n  PosX = 5\r\n  ColWidths = 'cut";
  struct Case {
    const char* what;
    // No value leaves the file missing, while an empty text creates a file of zero bytes; both are
    // among the cases.
    std::optional<std::string> file, backup;  // nothing: missing
    KeptFiles kept;
  } cases[] = {
      {"both damaged", damagedFile, damagedBackup,
       {{"pelmor.xml", damagedFile}, {"pelmor.xml.bak", damagedBackup}}},
      // The file restored from the backup is only its copy: the backup is kept.
      {"missing file, damaged backup", std::nullopt, damagedBackup, {{"pelmor.xml.bak", damagedBackup}}},
      {"empty file, damaged backup", std::string(), damagedBackup, {{"pelmor.xml.bak", damagedBackup}}},
      {"damaged file, good backup", damagedFile, good, {{"pelmor.xml", damagedFile}}},
      {"unreadable file (a folder)", std::nullopt, good, {{"pelmor.xml", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Kept files would otherwise pile up from case to case and spoil the exact comparison.
    fs::remove_all(DataFolder);
    fs::create_directories(DataFolder);
    reports_.clear();
    if (c.file) WriteFile(Pelmor(), *c.file);
    // A folder under the file's name exists but cannot be read as a file. It is kept aside as well
    // and is listed with empty contents.
    if (std::string(c.what) == "unreadable file (a folder)") fs::create_directories(Pelmor());
    if (c.backup) WriteFile(Pelmor().string() + ".bak", *c.backup);
    TPelmorIni ini;
    ini.Read();
    // The optional equals the good text only if it holds it, so a missing or damaged backup leads
    // to the constructor value.
    EXPECT_EQ(ini.MixerFreq, c.backup == good ? 48000 : 44100);  // the good backup, else the defaults
    EXPECT_EQ(KeptAside(DataFolder), c.kept);
    // The report must name the file and its new name up to ".bad-"; the date depends on the clock
    // and is not compared.
    for (const auto& [name, contents] : c.kept)
      EXPECT_THAT(reports_, Contains(HasSubstr("Settings file " + DataFolder + name + " kept as " + DataFolder +
                                               name + ".bad-")));
    // Saving writes both files anew and leaves the kept ones alone.
    ini.PosX = 9;
    ini.Save();
    EXPECT_EQ(ReadFile(Pelmor()), TextOf(ini));
    EXPECT_EQ(ReadFile(Pelmor().string() + ".bak"), TextOf(ini));
    // The save must not set anything more aside, as what failed to load is already kept.
    EXPECT_EQ(KeptAside(DataFolder), c.kept);
  }
}

// While alive, no file of this process may grow past a few bytes, as on a
// full disk: writes fail (EFBIG), reads still work.
class FileSizeLimit {
 public:
  FileSizeLimit() {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Comes before the limit is set: by default this signal ends the process, and only when it is
    // ignored does the write return an error instead.
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tiny = old_;
    // Only the soft limit is lowered. The hard one stays, so the destructor can raise the limit
    // again without special rights.
    tiny.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    // Restored after the limit, so no write can meet the tiny limit with the default handler in
    // place.
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = nullptr;
};

TEST_F(SettingsFiles, FailedRestoreNeverCostsTheBackup) {
  const std::string good = ReadFile(kFixtures / "pelmor.xml");
  const std::string damaged = "object TPelmorIni\r\n  PosX = 5\r\n  ColWidths = 'cut";
  struct Case {
    const char* what;
    std::string backup;
    // True when no readable copy is left, so the model must hold its constructor values and one
    // message must be shown.
    bool defaults;  // nothing readable: the constructor values and the message
  } cases[] = {
      {"good backup", good, false},
      {"damaged backup", damaged, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    boxes_.clear();
    fs::remove(Pelmor());
    WriteFile(Pelmor().string() + ".bak", c.backup);
    TPelmorIni ini;
    {
      // Lives only around the read; the save further down needs to write normally.
      FileSizeLimit fullDisk;  // the copy of the backup over the missing file fails
      ini.Read();
    }
    // The failed copy must leave nothing behind, as a cut file would be taken for the settings at
    // the next start.
    ASSERT_FALSE(fs::exists(Pelmor()));
    if (c.defaults) {
      // The damaged backup says 5 before it breaks off, so 0 shows that nothing of it was kept in
      // the model.
      EXPECT_EQ(ini.PosX, 0);
      ASSERT_EQ(boxes_.size(), 1u);
      EXPECT_THAT(boxes_[0], HasSubstr("Error|Unable to load file " + Pelmor().string() + " ("));
      EXPECT_THAT(boxes_[0], HasSubstr("). Failed to restore file from backup. Loading default settings."));
    } else {
      EXPECT_EQ(TextOf(ini), good);  // read from the backup where it stands
      EXPECT_THAT(boxes_, IsEmpty());
    }
    ini.Save();
    EXPECT_EQ(ReadFile(Pelmor()), TextOf(ini));
    if (c.defaults) {
      // The damaged backup was kept aside before the save made a new one.
      EXPECT_EQ(ReadFile(Pelmor().string() + ".bak"), TextOf(ini));
      // The folder is not emptied between the cases; this exact match works because the good
      // backup comes first and leaves nothing aside.
      EXPECT_EQ(KeptAside(DataFolder), (KeptFiles{{"pelmor.xml.bak", damaged}}));
    } else {
      EXPECT_EQ(ReadFile(Pelmor().string() + ".bak"), good);
      // A backup that could be read is not damaged, so the failed copy alone is no reason to set
      // it aside.
      EXPECT_THAT(KeptAside(DataFolder), IsEmpty());
    }
  }
  EXPECT_THAT(reports_, Not(IsEmpty()));
}

TEST_F(SettingsFiles, EmptyFileIsRestoredFromItsBackupAndStays) {
  TPelmorIni stored;
  stored.PosX = 123;
  stored.Save();
  const std::string saved = ReadFile(Pelmor());
  // A file of zero bytes counts as missing: the backup is copied over it, so the file itself is
  // whole again after the read.
  WriteFile(Pelmor(), "");
  TPelmorIni back;
  back.Read();
  EXPECT_EQ(back.PosX, 123);
  EXPECT_EQ(ReadFile(Pelmor()), saved);

  fs::remove(System());
  TJIVSystemIni system;
  system.BandsNum(7);
  system.Save();
  // Only the backup made by the save remains, so the value read next can have come from nowhere
  // else.
  fs::remove(System());
  TJIVSystemIni systemBack;
  systemBack.Read();
  EXPECT_EQ(systemBack.BandsNum(), 7);
  EXPECT_TRUE(fs::exists(System()));
  EXPECT_THAT(boxes_, IsEmpty());
}

TEST_F(SettingsFiles, StoredValuesThatAreOverriddenOrKept) {
  // bEnableBroadcast never survives; "<>" keeps the 12 default bands, one item leaves one.
  WriteFile(Pelmor(), "object TPelmorIni\r\n  bEnableBroadcast = False\r\nend\r\n");
  TPelmorIni pelmor;
  // Set to false both here and in the file, so true can only come from Read itself.
  pelmor.bEnableBroadcast(false);
  pelmor.Read();
  EXPECT_TRUE(pelmor.bEnableBroadcast());

  WriteFile(System(), "object TJIVSystemIni\r\n  EQBands = <>\r\nend\r\n");
  TJIVSystemIni keep;
  keep.Read();
  // An empty collection in the file is not taken as a wish for no bands; only an item makes the
  // reader clear the defaults.
  EXPECT_THAT(BandCentres(keep), ElementsAreArray(TSystemIniBase::kDefaultBandCentres));

  WriteFile(System(), "object TJIVSystemIni\r\n  EQBands = <\r\n    item\r\n      CenterFreq = 440\r\n    end>\r\nend\r\n");
  TJIVSystemIni one;
  one.Read();
  EXPECT_THAT(BandCentres(one), ElementsAre(440));
}

TEST_F(SettingsFiles, PasswordsOfOutputsAreStoredProtected) {
  TPelmorIni pelmor;
  TBroadcastOutput& output = pelmor.BOutputs().Add();
  output.sPassword("hackme");
  output.sAdminPassword("admin:root");
  pelmor.Save();
  const std::string text = ReadFile(Pelmor());
  // The mark at the start tells a protected value from a plain one when the file is read.
  EXPECT_THAT(text, HasSubstr("sPassword = 'enc1:"));
  EXPECT_THAT(text, Not(HasSubstr("hackme")));
  EXPECT_THAT(text, Not(HasSubstr("admin:root")));
  TPelmorIni back;
  back.Read();
  EXPECT_EQ(back.BOutputs().Items(0).sPassword(), "hackme");
  EXPECT_EQ(back.BOutputs().Items(0).sAdminPassword(), "admin:root");

  // An older file with plain passwords still reads.
  WriteFile(Pelmor(), "object TPelmorIni\r\n  BOutputs = <\r\n    item\r\n      sPassword = 'plain'\r\n    end>\r\nend\r\n");
  TPelmorIni old;
  old.Read();
  // Without the mark the text is taken as it stands; trying to decrypt it would lose the password.
  EXPECT_EQ(old.BOutputs().Items(0).sPassword(), "plain");
}

// Changes one character inside the protected value of the `n`-th (from 0)
// password key named `key` in a settings text, so that it no longer decrypts.
std::string DamagePassword(std::string text, const std::string& key, int n) {
  std::size_t at = 0;
  // Runs n + 1 searches, each starting one character after the last hit. The leading blank ties
  // the match to the start of a key.
  for (int i = 0; i <= n && at != std::string::npos; ++i) at = text.find(" " + key + " = ", at + 1);
  if (at != std::string::npos) at = text.find("'enc1:", at);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no protected " << key << " number " << n;
    return text;
  }
  // From the opening quote: 1 for the quote, 5 for "enc1:", then 20 characters into the protected
  // data.
  char& changed = text[at + 1 + 5 + 20];  // on the value's first line
  // Picks another letter when it is already an A, so the text always changes.
  changed = changed == 'A' ? 'B' : 'A';
  return text;
}

TEST_F(SettingsFiles, PasswordsThatDoNotDecryptAreTakenFromTheBackupOfTheSameOutput) {
  TPelmorIni stored;
  // The two outputs share one admin password but not the server, which is what decides whether a
  // backup value may be used.
  for (const char* server : {"one.example.org:8000/a", "two.example.org:8000/b"}) {
    TBroadcastOutput& output = stored.BOutputs().Add();
    output.sServer(server);
    output.sPassword(std::string("pw of ") + server);
    output.sAdminPassword("admin:secret");
  }
  stored.Save();
  const std::string text = ReadFile(Pelmor());
  // File and backup must start out identical, since both damaged texts are made from this one.
  ASSERT_EQ(ReadFile(Pelmor().string() + ".bak"), text);

  // The first output's password is damaged in the file, the second output's
  // in both the file and the backup, and the second output's admin password
  // in the file only, with that output's server changed since the backup.
  std::string file = DamagePassword(DamagePassword(text, "sPassword", 0), "sPassword", 1);
  file = DamagePassword(file, "sAdminPassword", 1);
  // "two" and "new" are both three letters long. The backup keeps the old server, so the second
  // output no longer matches its counterpart there.
  file.replace(file.find("two.example.org"), 3, "new");
  WriteFile(Pelmor(), file);
  WriteFile(Pelmor().string() + ".bak", DamagePassword(text, "sPassword", 1));

  TPelmorIni back;
  back.Read();
  ASSERT_EQ(back.BOutputs().Count(), 2u);
  EXPECT_EQ(back.BOutputs().Items(0).sPassword(), "pw of one.example.org:8000/a");  // from the backup
  EXPECT_EQ(back.BOutputs().Items(0).sAdminPassword(), "admin:secret");
  EXPECT_EQ(back.BOutputs().Items(1).sPassword(), "");       // damaged in both
  EXPECT_EQ(back.BOutputs().Items(1).sAdminPassword(), "");  // another server now: not taken
  EXPECT_THAT(reports_, Contains("Settings file " + Pelmor().string() +
                                 ": BOutputs.item[0].sPassword did not decrypt; taken from " + Pelmor().string() +
                                 ".bak"));
  // Recovering a password is reported by key and file name only; its value must not show up in any
  // line.
  for (const std::string& line : reports_) {
    EXPECT_THAT(line, Not(HasSubstr("pw of"))) << "a password in the log";
    EXPECT_THAT(line, Not(HasSubstr("admin:secret"))) << "a password in the log";
  }

  // The next save stores the recovered password again.
  back.Save();
  TPelmorIni again;
  again.Read();
  EXPECT_EQ(again.BOutputs().Items(0).sPassword(), "pw of one.example.org:8000/a");
}

TEST_F(SettingsFiles, TwoOutputsWithTheSameEncoderIDInAFileBothLoadUnchanged) {
  std::string text = ReadFile(kFixtures / "pelmor.xml");
  const std::size_t at = text.find("EncoderID = 'WXYZ'");
  ASSERT_NE(at, std::string::npos);
  // 18 is the length of "EncoderID = 'WXYZ'".
  text.replace(at, 18, "EncoderID = 'ABCD'");  // the first output's identity
  WriteFile(Pelmor(), text);
  TPelmorIni back;
  back.Read();
  ASSERT_EQ(back.BOutputs().Count(), 2u);
  EXPECT_EQ(back.BOutputs().Items(0).EncoderID(), "ABCD");
  EXPECT_EQ(back.BOutputs().Items(1).EncoderID(), "ABCD");
  EXPECT_EQ(back.BOutputs().Items(1).sServer().size(), 65u);
  // Giving one of them a new identity on loading would change the text and fail here.
  EXPECT_EQ(TextOf(back), text);  // every key of both outputs as stored
  EXPECT_THAT(reports_, IsEmpty());
}

TEST_F(SettingsFiles, AFileFarLargerThanUsualStillLoads) {
  // A thousand outputs with every text set: the bound the reader puts on a
  // file's parsed form leaves room for settings of any sensible size.
  TPelmorIni stored;
  for (int i = 0; i < 1000; ++i) {
    TBroadcastOutput& output = stored.BOutputs().Add();
    const std::string tag = "output " + std::to_string(i) + " with a longer text";
    output.sServer("stream" + std::to_string(i) + ".example.org:8000/" + tag);
    output.sPassword(tag);
    output.sAdminPassword(tag);
    output.sStreamTitle(tag);
    output.sStreamUrl(tag);
    output.sStreamGenre(tag);
    output.sStreamDescription(tag);
    output.sDisplayName(tag);
    output.sCustomTitleFormat(tag);
    output.sRelayAddress(tag);
    output.sRelayMount(tag);
  }
  stored.Save();
  TPelmorIni back;
  back.Read();
  ASSERT_EQ(back.BOutputs().Count(), 1000u);
  // The last output and one of its protected texts show that nothing was cut off at the end.
  EXPECT_EQ(back.BOutputs().Items(999).sAdminPassword(), "output 999 with a longer text");
  EXPECT_THAT(reports_, IsEmpty());
}

TEST_F(SettingsFiles, ModuleStartRemovesWhatInterruptedSavesLeftUnlessAnotherCopyRuns) {
  // Puts the instance id into the data folder's name, so JivSettingsInitialize arrives at the
  // folder prepared below.
  WriteFile(fs::path(AppFolder) / "uid.ini", "[Settings]\nUID=left\n");
  // A copy, because ending the module clears the global text.
  const std::string app = AppFolder;
  const fs::path data = fs::path(platform::os::AppDataFolder()) / "Harvoli" / "Brenvoy_left";
  fs::create_directories(data);
  // The names to remove: a dot, a settings file or its backup, another dot and exactly six letters
  // or digits.
  const std::vector<std::string> leftovers = {".pelmor.xml.Ab12Cd", ".pelmor.xml.bak.Zz99yy", ".system.ini.q1W2e3",
                                              ".system.ini.bak.000000"};
  // Near misses that must stay: four characters at the end, no leading dot, seven characters, an
  // unrelated file, and a dash among the six.
  const std::vector<std::string> others = {".pelmor.xml.keep", "pelmor.xml.Ab12Cd", ".pelmor.xml.Ab12Cd7",
                                           ".other.ini.Ab12Cd", ".pelmor.xml.Ab-2Cd"};
  for (const auto& name : leftovers) WriteFile(data / name, "cut short");
  for (const auto& name : others) WriteFile(data / name, "not ours to remove");

  // Another copy holds the lock: it may be saving at this very moment.
  DataFolder = data.string() + "/";
  ASSERT_TRUE(CheckSingleInstance());
  // Moving the holder out keeps the lock taken while LockFile is free, so the start below meets it
  // as if another copy had it.
  auto otherCopy = std::move(LockFile);
  JivSettingsInitialize(app);
  for (const auto& name : leftovers) EXPECT_TRUE(fs::exists(data / name)) << name;
  JivSettingsFinalize(false);

  // Lets go of the lock, so the next start gets it and may clean up.
  otherCopy.reset();
  JivSettingsInitialize(app);
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(data / name)) << name;
  for (const auto& name : others) EXPECT_TRUE(fs::exists(data / name)) << name;
  EXPECT_THAT(reports_, Contains("Removed " + (data / ".pelmor.xml.Ab12Cd").string() +
                                 ", left by a save that did not finish"));
}

TEST_F(SettingsFiles, SystemIniSaveFailureIsShown) {
  // A folder with something in it stands where the file belongs and cannot be replaced by one, so
  // the save fails whatever the user's rights are.
  fs::create_directories(System() / "blocked");
  TJIVSystemIni system;
  system.Save();
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_THAT(boxes_[0], HasSubstr("Error|Error saving file (system.ini): "));
  EXPECT_TRUE(boxes_[0].ends_with("."));
  // Exactly one line: the failure is logged once besides being shown.
  EXPECT_THAT(reports_, ElementsAre(HasSubstr("Unable to save settings file")));
}

TEST_F(SettingsFiles, LanguageFolderChoice) {
  // The language from setup.ini counts only if its folder exists under Lang; otherwise "En" is
  // used. Section and key are matched in any case, and blanks around the equals sign do not
  // matter.
  struct Case {
    const char* setup;  // contents of setup.ini, nullptr: no file
    bool makeFolder;
    const char* langDir;
  } cases[] = {
      {"[Setup]\r\nLanguage=De\r\n", true, "De"},
      {"[setup]\r\nlanguage = De\r\n", true, "De"},
      {"[Setup]\r\nLanguage=De\r\n", false, "En"},  // the folder is missing
      {nullptr, false, "En"},
      {"[Other]\r\nLanguage=De\r\n", true, "En"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup ? c.setup : "no setup.ini");
    fs::remove_all(AppFolder);
    fs::create_directories(AppFolder);
    if (c.setup) WriteFile(fs::path(AppFolder) / "setup.ini", c.setup);
    if (c.makeFolder) fs::create_directories(fs::path(AppFolder) / "Lang" / "De");
    // A stored language would win over setup.ini, so no settings file may be present.
    fs::remove(Pelmor());
    TPelmorIni ini;
    ini.Read();
    EXPECT_EQ(ini.LangDir, c.langDir);
  }
  // A stored choice is kept.
  TPelmorIni stored;
  stored.LangDir = "Fr";
  stored.Save();
  TPelmorIni back;
  back.Read();
  // Kept although no such language folder exists: only the first choice is checked against the
  // disk.
  EXPECT_EQ(back.LangDir, "Fr");
}

TEST(ColWidths, SplitLikeACommaText) {
  // Commas and blanks both separate, and quotes hold a piece together, so "1 2" in quotes is one
  // piece. A piece that is no number, is empty or exceeds 32 bits gives -1, so "5," yields 5 and
  // -1, while an empty text yields nothing.
  struct Case {
    const char* text;
    std::vector<std::int32_t> widths;
  } cases[] = {
      {"120,-1,word", {120, -1, -1}},
      {"", {}},
      {"10 20,30", {10, 20, 30}},
      {" 10 , 20 ", {10, 20}},
      {"\"1 2\",3", {-1, 3}},
      {"\"42\",,7", {42, -1, 7}},
      {"5,", {5, -1}},
      {"99999999999,+4", {-1, 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseColWidths(c.text), c.widths) << c.text;
}

TEST_F(SettingsFiles, AssignToCopiesOnlyTheTitleSourceKeys) {
  TPelmorIni source;
  Populate(source);
  source.MetaText = "fixed";
  source.MetaURL = "http://x/";
  source.MetaTextFirstLine = true;
  source.Metafile = "/tmp/t.txt";
  TPelmorIni dest;
  // Copies from the object it is called on into the argument.
  source.AssignTo(dest);
  EXPECT_EQ(dest.MetaType, 4);
  EXPECT_EQ(dest.Metafile, "/tmp/t.txt");
  EXPECT_EQ(dest.MetaText, "fixed");
  EXPECT_EQ(dest.MetaURL, "http://x/");
  EXPECT_TRUE(dest.MetaTextFirstLine);
  EXPECT_EQ(dest.MetaXmlFile, "/home/dj/now.xml");
  EXPECT_EQ(dest.MetaXmlFormat, "%artist% – %title%");
  // The source has 10 here, so 0 shows that the window position was left alone.
  EXPECT_EQ(dest.PosX, 0);
  EXPECT_EQ(dest.BOutputs().Count(), 0u);
  EXPECT_EQ(dest.sStreamTitle(), TBroadcastSettings::kDefaultStreamTitle);
}

TEST_F(SettingsFiles, DeviceIndexByDriverType) {
  std::vector<std::string> calls;
  SetDeviceLookups({
      [&](const std::string& id, const std::string& name) { calls.push_back("rec " + id + "/" + name); return 3; },
      [&](const std::string& id, const std::string& name) { calls.push_back("wasapi " + id + "/" + name); return 4; },
      [&](const std::string& id, const std::string& name) { calls.push_back("asio " + id + "/" + name); return 5; },
  });
  TPelmorIni ini;
  ini.DevID = "hw:1";
  ini.DevName = "USB";
  std::vector<std::int32_t> found;
  // Types 0, 1 and 2 pick the three look-ups in order; any other gives -1 without a call, hence
  // five results but three calls.
  for (int type : {0, 1, 2, 3, -1}) {
    ini.DevType = type;
    found.push_back(ini.GetDevIdx());
  }
  SetDeviceLookups({});
  EXPECT_THAT(found, ElementsAre(3, 4, 5, -1, -1));
  EXPECT_THAT(calls, ElementsAre("rec hw:1/USB", "wasapi hw:1/USB", "asio hw:1/USB"));
  // Without replacements the audio library is asked: an id no device has is not found.
  ini.DevID = "no-such-device-id";
  for (int type : {0, 1, 2}) {
    ini.DevType = type;
    EXPECT_EQ(ini.DevIdx(), -1) << type;
  }
}

TEST_F(SettingsFiles, FormatNames) {
  EXPECT_EQ(GetFormatName(3), "AAC+");
  EXPECT_EQ(GetFormatName(-1), "");
  EXPECT_EQ(GetFormatName(7), "");  // no settings object
  // Names of custom encoders come from this global object. TearDown releases it through
  // JivSettingsFinalize.
  PelmorIni = std::make_unique<TPelmorIni>();
  EXPECT_EQ(GetFormatName(7), "");  // no custom encoders
  PelmorIni->CustomEncoders().Add().Name("Opus HQ");
  // Numbers 0 to 6 are built in, 7 is the first custom encoder, and 8 is past the end and has no
  // name.
  const std::vector<std::string> expected = {"MP3", "OGG", "AAC", "AAC+", "FLAC", "OPUS", "WMA", "Opus HQ", ""};
  for (int i = 0; i < static_cast<int>(expected.size()); ++i) EXPECT_EQ(GetFormatName(i), expected[static_cast<std::size_t>(i)]);
}

TEST_F(SettingsFiles, DataFolderFollowsTheInstanceId) {
  const std::string base = platform::os::AppDataFolder() + "Harvoli/";
  struct Case {
    const char* uidIni;
    const char* folder;
    const char* uid;
  } cases[] = {
      {nullptr, "Brenvoy/", ""},
      {"[Settings]\r\nUID=7F3A\r\n", "Brenvoy_7F3A/", "7F3A"},
      {"[settings]\r\nuid=B2\r\n", "Brenvoy_B2/", "B2"},
      {"[Other]\r\nUID=7F3A\r\n", "Brenvoy/", ""},
      {"[Settings]\r\nUID=../../escape\r\n", "Brenvoy/", ""},  // would leave the Harvoli folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // Removed in each round, so a case without the file does not see the one before.
    fs::remove(fs::path(AppFolder) / "uid.ini");
    if (c.uidIni) WriteFile(fs::path(AppFolder) / "uid.ini", c.uidIni);
    InitDataFolder();
    EXPECT_EQ(DataFolder, base + c.folder);
    // An id that is refused is dropped altogether, not just left out of the folder name.
    EXPECT_EQ(InstanceUID, c.uid);
    EXPECT_TRUE(fs::is_directory(DataFolder));
  }
}

TEST_F(SettingsFiles, SecondInstanceFindsTheLockHeld) {
  WriteFile(fs::path(DataFolder) / "~tmp", "stale contents of a crashed run");
  ASSERT_TRUE(CheckSingleInstance());
  ASSERT_NE(LockFile, nullptr);
  // Taking the lock empties the file; what an earlier run left in it does not block a start.
  EXPECT_EQ(fs::file_size(fs::path(DataFolder) / "~tmp"), 0u);
  EXPECT_THAT(boxes_, IsEmpty());

  // Another copy: its own open of the file finds the lock held.
  auto first = std::move(LockFile);
  // Fails inside the same process because the lock belongs to the open file, not to the process. A
  // lock held per process would be granted a second time here.
  EXPECT_FALSE(CheckSingleInstance());
  EXPECT_EQ(LockFile, nullptr);
  EXPECT_THAT(boxes_, ElementsAre("Brenvoy|Brenvoy is already running."));

  // Released with the holder: the next start gets it, the file stays on disk.
  first.reset();
  EXPECT_TRUE(fs::exists(fs::path(DataFolder) / "~tmp"));
  EXPECT_TRUE(CheckSingleInstance());
  EXPECT_NE(LockFile, nullptr);
}

// Runs the lock probe helper (built beside the test programs) as a second copy.
int RunSecondCopy(const std::string& dataFolder, std::string& output) {
  // Both paths are put in single quotes for the shell, so blanks are fine, but a path must not
  // contain that quote itself.
  const std::string command = "'" + platform::os::ProgramFolder() + "settings_lock_probe' '" + dataFolder + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  char buffer[256];
  output.clear();
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  const int status = ::pclose(pipe);
  // The status from pclose is packed; only a normal exit carries a code. A helper ended by a
  // signal gives -1, like one that could not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SettingsFiles, SecondProcessWithTheSameDataFolderStops) {
  ASSERT_TRUE(CheckSingleInstance());
  std::string output;
  // 3 is the helper's exit code for a lock already taken; it prints the message box text as one
  // line.
  EXPECT_EQ(RunSecondCopy(DataFolder, output), 3);
  EXPECT_EQ(output, "Brenvoy|Brenvoy is already running.\n");
  EXPECT_NE(LockFile, nullptr);  // the first copy keeps its lock

  // Another instance id means another data folder: both run.
  const std::string other = (dir_ / "other").string() + "/";
  fs::create_directories(other);
  EXPECT_EQ(RunSecondCopy(other, output), 0);
  EXPECT_EQ(output, "");

  LockFile.reset();
  // With the lock released, the same folder that was refused before is accepted.
  EXPECT_EQ(RunSecondCopy(DataFolder, output), 0);
}

TEST_F(SettingsFiles, ModuleStartAndEnd) {
  WriteFile(fs::path(AppFolder) / "uid.ini", "[Settings]\nUID=mod\n");
  // The language falls back to "En" without a setup.ini, and the path of its file is checked
  // below.
  fs::create_directories(fs::path(AppFolder) / "Lang" / "En");
  const std::string app = AppFolder;  // the module end clears the folder texts
  JivSettingsInitialize(app);
  ASSERT_NE(PelmorIni, nullptr);
  ASSERT_NE(JIVSystemIni, nullptr);
  EXPECT_TRUE(platform::forms::IsClassRegistered("TPelmorIni"));
  EXPECT_TRUE(platform::forms::IsClassRegistered("TJIVSystemIni"));
  EXPECT_EQ(DataFolder, platform::os::AppDataFolder() + "Harvoli/Brenvoy_mod/");
  EXPECT_EQ(LangFilePath, AppFolder + "Lang/En/pelmor.ini");
  const std::string data = DataFolder;

  // A copy that did not get the lock writes nothing.
  PelmorIni->PosX = 77;
  // False means the settings are not written, so the changed position is lost and no file appears.
  JivSettingsFinalize(false);
  EXPECT_FALSE(fs::exists(data + "pelmor.xml"));
  EXPECT_EQ(PelmorIni, nullptr);
  EXPECT_EQ(DataFolder, "");
  EXPECT_FALSE(platform::forms::IsClassRegistered("TPelmorIni"));

  // Starts again from the constructor values, as the first run left no file to read.
  JivSettingsInitialize(app);
  PelmorIni->PosX = 77;
  JivSettingsFinalize(true);
  for (const char* name : {"pelmor.xml", "pelmor.xml.bak", "system.ini", "system.ini.bak"})
    EXPECT_TRUE(fs::exists(data + name)) << name;
  JivSettingsInitialize(app);
  // The value has gone through the file, since the object that held it was destroyed in between.
  EXPECT_EQ(PelmorIni->PosX, 77);
}

}  // namespace
