/*
 * Pins down the settings model: published keys and their order, constructor values, collections,
 * encoder identities, the output lock, the ring buffer and the property copy. Much of it goes
 * through Publish, which hands an object's keys by reference to a PropertyVisitor, so the small
 * visitors here can list, fill, set or dump the keys of a class without knowing it. BaseTypeTest
 * keeps a TBaseTypeModule alive during each test, because the output lock exists only as long as
 * such a module does. The key lists compared here are the order in the settings file, so a
 * reordered Publish fails these tests.
 */
#include "core/model/BaseType.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/util/wox_utils.h"
#include "platform/forms/class_registry.h"

namespace {

using platform::forms::KeyRule;
using platform::forms::PersistentCollection;
using platform::forms::PropertyVisitor;

// Lists the keys a class publishes, with the rule of each.
struct PublishedKey {
  std::string name;
  // Named after the visitor method that was called, which is how a test tells a float key from a
  // double one.
  std::string kind;
  // A copy, since the visitor only gets a reference for the length of the call.
  KeyRule rule;
};

class KeyLister final : public PropertyVisitor {
 public:
  // In the order of the calls, which is the order in which the object publishes its keys.
  std::vector<PublishedKey> keys;
  void Bool(std::string_view k, bool&, const KeyRule& r) override { Add(k, "bool", r); }
  void Int(std::string_view k, std::int32_t&, const KeyRule& r) override { Add(k, "int", r); }
  void Int64(std::string_view k, std::int64_t&, const KeyRule& r) override { Add(k, "int64", r); }
  void Double(std::string_view k, double&, const KeyRule& r) override { Add(k, "double", r); }
  void Single(std::string_view k, float&, const KeyRule& r) override { Add(k, "single", r); }
  void Text(std::string_view k, std::string&, const KeyRule& r) override { Add(k, "text", r); }
  void Enum(std::string_view k, std::int32_t&, std::span<const std::string_view>,
            const KeyRule& r) override {
    Add(k, "enum", r);
  }
  // Lists and collections come without a rule, so a default KeyRule is stored for them.
  void Strings(std::string_view k, std::vector<std::string>&) override { Add(k, "strings", {}); }
  void Collection(std::string_view k, PersistentCollection&) override {
    Add(k, "collection", {});
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& key : keys) names.push_back(key.name);
    return names;
  }
  // Returns the first match, as a reference into keys that a later visit may invalidate. A missing
  // key throws, so the test fails with the key's name instead of reading something unrelated.
  const PublishedKey& Find(std::string_view name) const {
    for (const auto& key : keys) {
      if (key.name == name) return key;
    }
    throw std::runtime_error("no key " + std::string(name));
  }

 private:
  void Add(std::string_view k, const char* kind, const KeyRule& r) {
    keys.push_back({std::string(k), kind, r});
  }
};

// Gives every plain key a value derived from its position, as a file read
// would: texts "<key>-<salt>", numbers position + salt, flags alternating.
class Filler final : public PropertyVisitor {
 public:
  // The salt keeps two fills apart. Choose one that makes the values differ from the
  // constructor's, or a copy that did nothing could pass.
  explicit Filler(int salt) : salt_(salt) {}
  // The counter goes up before use, so the first key has position 1: with salt 7 a flag there
  // becomes true, since 1 + 7 is even.
  void Bool(std::string_view, bool& v, const KeyRule&) override { v = (++n_ + salt_) % 2 == 0; }
  // Position 2 with salt 7 gives 27.
  void Int(std::string_view, std::int32_t& v, const KeyRule&) override { v = ++n_ * 10 + salt_; }
  void Int64(std::string_view, std::int64_t& v, const KeyRule&) override { v = ++n_ + salt_; }
  // Halves, like the quarters used for float, are exact in binary, so equal values also print as
  // equal text in Snapshot.
  void Double(std::string_view, double& v, const KeyRule&) override { v = ++n_ + salt_ + 0.5; }
  void Single(std::string_view, float& v, const KeyRule&) override {
    v = static_cast<float>(++n_ + salt_) + 0.25f;
  }
  void Text(std::string_view k, std::string& v, const KeyRule&) override {
    // Texts do not use the number but still count, so later values keep reflecting the position
    // among the plain keys.
    ++n_;
    v = std::string(k) + "-" + std::to_string(salt_);
  }
  void Enum(std::string_view, std::int32_t& v, std::span<const std::string_view>,
            const KeyRule&) override {
    // The names are not consulted, so the number may lie outside them; that is enough for
    // comparing copies.
    v = ++n_ + salt_;
  }
  // Lists and collections keep what they had; a test that needs them changed does so by hand.
  void Strings(std::string_view, std::vector<std::string>&) override {}
  void Collection(std::string_view, PersistentCollection&) override {}

 private:
  int salt_;
  int n_ = 0;
};

// Sets one text key by name, as the settings reader does.
class SetText final : public PropertyVisitor {
 public:
  SetText(std::string_view key, std::string value) : key_(key), value_(std::move(value)) {}
  void Bool(std::string_view, bool&, const KeyRule&) override {}
  void Int(std::string_view, std::int32_t&, const KeyRule&) override {}
  void Int64(std::string_view, std::int64_t&, const KeyRule&) override {}
  void Double(std::string_view, double&, const KeyRule&) override {}
  void Single(std::string_view, float&, const KeyRule&) override {}
  void Text(std::string_view k, std::string& v, const KeyRule&) override {
    // The comparison is exact and case-sensitive. Other keys are left as they are, and a key that
    // does not exist goes unnoticed.
    if (k == key_) v = value_;
  }
  void Enum(std::string_view, std::int32_t&, std::span<const std::string_view>,
            const KeyRule&) override {}
  void Strings(std::string_view, std::vector<std::string>&) override {}
  void Collection(std::string_view, PersistentCollection&) override {}

 private:
  std::string key_;
  std::string value_;
};

// A textual image of every plain key, for comparing two objects.
std::string Snapshot(platform::forms::Persistent& object) {
  // Publish hands out writable references, so the object cannot be const, although this visitor
  // only reads.
  struct Dumper final : PropertyVisitor {
    std::string out;
    void Bool(std::string_view k, bool& v, const KeyRule&) override { Put(k, v ? "T" : "F"); }
    void Int(std::string_view k, std::int32_t& v, const KeyRule&) override {
      Put(k, std::to_string(v));
    }
    void Int64(std::string_view k, std::int64_t& v, const KeyRule&) override {
      Put(k, std::to_string(v));
    }
    void Double(std::string_view k, double& v, const KeyRule&) override {
      Put(k, std::to_string(v));
    }
    void Single(std::string_view k, float& v, const KeyRule&) override {
      Put(k, std::to_string(v));
    }
    void Text(std::string_view k, std::string& v, const KeyRule&) override { Put(k, v); }
    void Enum(std::string_view k, std::int32_t& v, std::span<const std::string_view>,
              const KeyRule&) override {
      Put(k, std::to_string(v));
    }
    // Left out, so two equal snapshots say nothing about lists and collections; those need checks
    // of their own.
    void Strings(std::string_view, std::vector<std::string>&) override {}
    void Collection(std::string_view, PersistentCollection&) override {}
    void Put(std::string_view k, const std::string& v) {
      // One line per key in publishing order, so a missing or moved key shows up as well as a
      // changed value.
      out += std::string(k) + "=" + v + "\n";
    }
  } dumper;
  object.Publish(dumper);
  return dumper.out;
}

// Compares against plain ASCII bounds, so the locale has no say and accented capitals are refused.
bool IsFourCapitals(const std::string& id) {
  if (id.size() != 4) return false;
  for (char c : id) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

class BaseTypeTest : public testing::Test {
 protected:
  // Declared in the fixture so that the output lock is there before the test body starts and until
  // after it ends.
  TBaseTypeModule module_;
};

// ---------------------------------------------------------------------------

TEST_F(BaseTypeTest, OutputKeysAreInFileOrderWithTheirRules) {
  TBroadcastOutput output;
  KeyLister lister;
  output.Publish(lister);
  const std::vector<std::string> expected = {
      "bEnabled", "bPublic", "sServer", "sPassword", "sAdminPassword", "iFormat", "iBitrate",
      "iEncoding", "iSampleRate", "iChannels", "ReconnectMS", "OverrideInfo", "sStreamTitle",
      "sStreamUrl", "sStreamGenre", "sStreamDescription", "sBroadcastICQ", "sBroadcastAIM",
      "sBroadcastIRC", "sDisplayName", "bDoNotSendMetadata", "bUseCustomTitleFormat",
      "sCustomTitleFormat", "sRelayAddress", "iRelayType", "bUseRelay", "sRelayMount",
      "EncoderID"};
  EXPECT_EQ(lister.Names(), expected);
  for (const auto& key : lister.keys) {
    const bool isPassword = key.name == "sPassword" || key.name == "sAdminPassword";
    // Checked in both directions: the two passwords must be marked secret, and no other key may
    // be.
    EXPECT_EQ(key.rule.secret, isPassword) << key.name;
    EXPECT_FALSE(key.rule.declaredDefault.has_value()) << key.name;
  }
}

TEST_F(BaseTypeTest, SettingsKeysAreInFileOrderWithConstructorTexts) {
  TBroadcastSettings settings;
  KeyLister lister;
  settings.Publish(lister);
  const std::vector<std::string> expected = {
      "bEnableBroadcast", "BOutputs", "sStreamTitle", "sStreamUrl", "sStreamGenre",
      "sStreamDescription", "sBroadcastICQ", "sBroadcastAIM", "sBroadcastIRC", "StationLogo",
      "SendTrackArtwork", "PlayIntro", "IntroFile", "ReconnectImmediatelyFirstTime",
      "InternalServerBufferSizeMs", "EncLame", "EncAacp", "CustomEncoders"};
  EXPECT_EQ(lister.Names(), expected);

  // Texts whose constructor value is not empty carry it, so that an emptied
  // value is still written.
  const struct {
    // The text the key's rule announces, compared with what a fresh object really holds. If the
    // two drift apart, an emptied text could be lost on saving.
    const char* key;
    std::string constructorValue;
    std::string current;
  } texts[] = {
      {"sStreamTitle", "Quorvane Stream", settings.sStreamTitle()},
      {"sStreamUrl", std::string(TBroadcastSettings::kDefaultStreamUrl), settings.sStreamUrl()},
      {"sStreamGenre", "Other", settings.sStreamGenre()},
      {"EncLame", "--cbr --flush -h", settings.EncLame()},
      {"EncAacp", "--he", settings.EncAacp()},
      {"sStreamDescription", "", settings.sStreamDescription()},
      {"IntroFile", "", settings.IntroFile()},
  };
  for (const auto& t : texts) {
    EXPECT_EQ(lister.Find(t.key).rule.textConstructorValue, t.constructorValue) << t.key;
    EXPECT_EQ(t.current, t.constructorValue) << t.key;
  }
  EXPECT_FALSE(settings.sStreamUrl().empty());
  EXPECT_FALSE(settings.bEnableBroadcast());
  EXPECT_TRUE(settings.ReconnectImmediatelyFirstTime());
  EXPECT_EQ(settings.InternalServerBufferSizeMs(), 2000);
}

TEST_F(BaseTypeTest, SystemIniBaseKeysAndTwelveDefaultBands) {
  TSystemIniBase system;
  KeyLister lister;
  system.Publish(lister);
  const std::vector<std::string> expected = {"AllowWinampPlugins", "AllowVstPlugins",
                                             "VSTFolder", "BandsNum", "EQBands", "Bandwidth",
                                             "EQRange"};
  EXPECT_EQ(lister.Names(), expected);
  EXPECT_EQ(lister.Find("Bandwidth").kind, "single");
  EXPECT_EQ(lister.Find("VSTFolder").kind, "strings");

  // Twelve bands exist from the start although BandsNum is 10; the two values are independent.
  const std::vector<std::int32_t> centres = {31,   62,   125,  250,  500,   1000,
                                             2000, 4000, 8000, 16000, 18000, 20000};
  ASSERT_EQ(system.EQBands().Count(), centres.size());
  for (std::size_t i = 0; i < centres.size(); ++i) {
    EXPECT_EQ(system.EQBands().GetItem(i).CenterFreq(), centres[i]);
  }
  EXPECT_EQ(system.BandsNum(), 10);
  EXPECT_FLOAT_EQ(system.Bandwidth(), 2.5f);
  EXPECT_EQ(system.EQRange(), 10);
  EXPECT_TRUE(system.VSTFolder().empty());
  EXPECT_FALSE(system.AllowWinampPlugins());
  EXPECT_FALSE(system.AllowVstPlugins());

  // A reader that finds one band empties the collection and adds one.
  PersistentCollection& bands = system.EQBands();
  // Goes through the base class as a reader does. Clearing must drop the twelve defaults, and
  // adding must not bring them back, hence exactly one band.
  bands.ClearItems();
  bands.AddItem();
  EXPECT_EQ(system.EQBands().Count(), 1u);
}

TEST_F(BaseTypeTest, OutputConstructorValues) {
  TBroadcastOutput output;
  EXPECT_FALSE(output.bEnabled());
  EXPECT_EQ(output.iFormat(), ofMP3);
  EXPECT_EQ(output.iBitrate(), 128);
  EXPECT_EQ(output.iEncoding(), meAuto);
  EXPECT_EQ(output.iSampleRate(), 44100);
  EXPECT_EQ(output.iChannels(), 2);
  EXPECT_EQ(output.ReconnectMS(), 5000);
  EXPECT_EQ(output.iRelayType(), rtShoutcast);
  EXPECT_EQ(output.PeakListeners(), 0);
  EXPECT_EQ(output.LastQMinute, -1);
  ASSERT_TRUE(output.Q);
  // Size is the capacity and Count the filled part, so a new output has room for 60 values and
  // holds none.
  EXPECT_EQ(output.Q->Size(), 60);
  EXPECT_EQ(output.Q->Count(), 0);
  ASSERT_TRUE(output.EncNotifyObj);
  EXPECT_EQ(output.ReaderThrd, nullptr);
  EXPECT_EQ(output.hEncoder, 0u);
}

TEST_F(BaseTypeTest, EncoderIDIsUniqueInsideACollectionAndEmptyWhenDetached) {
  // Outside a collection there is nothing to be unique in, so the identity stays empty and index
  // and ID are both -1.
  TBroadcastOutput detached;
  EXPECT_EQ(detached.EncoderID(), "");
  EXPECT_EQ(detached.Collection(), nullptr);
  EXPECT_EQ(detached.Index(), -1);
  EXPECT_EQ(detached.ID(), -1);

  // With 3000 outputs among 26^4 identities random picks collide often, so
  // only the re-pick keeps them apart.
  TBroadcastOutputs outputs;
  std::set<std::string> seen;
  // 26^4 is 456976, and 3000 picks form about 4.5 million pairs, so some ten collisions are
  // expected without the re-pick. A smaller count would let a missing check pass most of the time.
  for (int i = 0; i < 3000; ++i) {
    TBroadcastOutput& output = outputs.Add();
    EXPECT_TRUE(IsFourCapitals(output.EncoderID())) << output.EncoderID();
    EXPECT_TRUE(seen.insert(output.EncoderID()).second) << "duplicate " << output.EncoderID();
    EXPECT_EQ(output.Collection(), &outputs);
    EXPECT_EQ(output.Index(), i);
  }
}

TEST_F(BaseTypeTest, StoredEncoderIDsReplaceTheFreshOneWithoutADuplicateCheck) {
  TBroadcastOutputs outputs;
  PersistentCollection& asRead = outputs;
  for (int i = 0; i < 2; ++i) {
    // AddItem gives the item a fresh identity first; publishing into this visitor then overwrites
    // it, in the order a file read follows.
    SetText set("EncoderID", "QQQQ");
    asRead.AddItem().Publish(set);
  }
  ASSERT_EQ(outputs.Count(), 2u);
  EXPECT_EQ(outputs.Items(0).EncoderID(), "QQQQ");
  EXPECT_EQ(outputs.Items(1).EncoderID(), "QQQQ");
}

TEST_F(BaseTypeTest, SerialIDsGrowAndAreNeverReused) {
  TBroadcastOutputs outputs;
  const std::int32_t first = outputs.Add().ID();
  const std::int32_t second = outputs.Add().ID();
  EXPECT_GE(first, 0);
  EXPECT_GT(second, first);
  // Removes from the back, so the index of the remaining item does not shift between the two
  // calls.
  outputs.Delete(1);
  outputs.Delete(0);
  // The collection is empty at this point, so an ID taken from the count or from the highest one
  // present would start over and fail.
  EXPECT_GT(outputs.Add().ID(), second);

  TBroadcastOutputs other;  // another collection continues the same count
  // The Add after the deletions took at least second + 1, so the next ID must be beyond that even
  // in another collection.
  EXPECT_GT(other.Add().ID(), second + 1);
}

TEST_F(BaseTypeTest, CollectionMoveDeleteAndIndex) {
  TBroadcastOutputs outputs;
  for (int i = 0; i < 4; ++i) outputs.Add().sDisplayName("o" + std::to_string(i));
  // The second argument is the final index: o0 leaves the front and ends at place 2.
  outputs.Move(0, 2);  // o1 o2 o0 o3
  outputs.Delete(3);   // o1 o2 o0
  ASSERT_EQ(outputs.Count(), 3u);
  const std::vector<std::string> expected = {"o1", "o2", "o0"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(outputs.Items(i).sDisplayName(), expected[i]);
    // The index follows the present position, so it has to be right again after the move and the
    // deletion.
    EXPECT_EQ(outputs.Items(i).Index(), static_cast<std::int32_t>(i));
  }
  EXPECT_THROW(outputs.Items(3), std::out_of_range);
  EXPECT_THROW(outputs.Delete(3), std::out_of_range);
}

TEST_F(BaseTypeTest, IsWMAAndStatsOnly) {
  // IsWMA looks at the first three characters as they stand: lower case or a leading blank makes
  // it false, and nothing need follow "WMA". StatsOnly is true when the server is empty or only
  // blanks and tabs.
  const struct {
    const char* server;
    bool isWMA;
    bool statsOnly;
  } cases[] = {
      {"", false, true},
      {"   ", false, true},
      {" \t ", false, true},
      {"WMA=http://host:8080/point", true, false},
      {"wma=http://host:8080/point", false, false},
      {"WMA", true, false},
      {"WM", false, false},
      {" WMA=8080;5", false, false},
      {"host:8000", false, false},
      {"  host:8000  ", false, false},
  };
  for (const auto& c : cases) {
    TBroadcastOutput output;
    output.sServer(c.server);
    EXPECT_EQ(output.IsWMA(), c.isWMA) << '"' << c.server << '"';
    EXPECT_EQ(output.StatsOnly(), c.statsOnly) << '"' << c.server << '"';
  }
}

TEST_F(BaseTypeTest, OutputsLockIsReentrantAndExcludesOtherThreads) {
  TBroadcastSettings::EnterCS();
  TBroadcastSettings::EnterCS();  // re-entered on the same thread
  std::atomic<bool> otherGotIt{false};
  // The guard blocks in its constructor until this thread has left the lock twice, so the flag
  // cannot be set earlier.
  std::thread other([&] {
    TOutputsLockGuard guard;
    otherGotIt = true;
  });
  // The pauses give the other thread time to reach the lock. A slow machine can only hide an error
  // here, not cause a false failure, as the flag then stays false anyway.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  TBroadcastSettings::LeaveCS();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(otherGotIt.load()) << "one LeaveCS of two released the lock";
  TBroadcastSettings::LeaveCS();
  // Must come after the second LeaveCS; joining while still holding the lock would wait forever.
  other.join();
  EXPECT_TRUE(otherGotIt.load());
}

TEST_F(BaseTypeTest, SystemIniBaseIsRegisteredByClassName) {
  const auto object = platform::forms::CreateRegisteredObject("TSystemIniBase");
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->ClassName(), "TSystemIniBase");
  // The class name is only text, so the cast checks that the factory really built that type.
  EXPECT_NE(dynamic_cast<TSystemIniBase*>(object.get()), nullptr);
}

TEST(BaseTypeModuleTest, TheLockExistsOnlyBetweenModuleStartAndEnd) {
  // This style starts the test program afresh for the dying child instead of only forking, which
  // matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // other threads may run
  // The call runs in a child process, so its end does not touch this one; "output lock" must
  // appear in what the child prints to stderr.
  EXPECT_DEATH(TBroadcastSettings::EnterCS(), "output lock");
  {
    TBaseTypeModule module;
    TOutputsLockGuard guard;
  }
  EXPECT_DEATH(TBroadcastSettings::EnterCS(), "output lock");
}

TEST_F(BaseTypeTest, UpdateEncoderStatus) {
  // An invented address that nothing may dereference: the status depends only on whether the
  // pointer is null.
  auto* const fakeThread = reinterpret_cast<TBroadcastFeedEncoderThrd*>(0x1000);
  // Both switches must be on before the thread matters; then a thread means "active" and none
  // means "idle". With either switch off the status is "off", even while a thread is set.
  const struct {
    bool broadcast;
    bool enabled;
    bool feeding;
    const char* status;
  } cases[] = {
      {true, true, true, "active"},   {true, true, false, "idle"},
      {true, false, true, "off"},     {false, true, true, "off"},
      {false, false, false, "off"},
  };
  for (const auto& c : cases) {
    TBroadcastSettings settings;
    settings.bEnableBroadcast(c.broadcast);
    TBroadcastOutput& output = settings.BOutputs().Add();
    output.bEnabled(c.enabled);
    output.ReaderThrd = c.feeding ? fakeThread : nullptr;
    settings.UpdateEncoderStatus();
    EXPECT_EQ(output.Status, c.status)
        << c.broadcast << " " << c.enabled << " " << c.feeding;
  }
}

// ---------------------------------------------------------------------------
// Ring buffer

TEST(WoxQueueTest, KeepsTheNewestValuesOldestFirst) {
  // With 60 places, the oldest value after n adds is n - 59 once the queue is full: 121 adds leave
  // 62 to 121. The rows sit around the first and second wrap, where an error of one would show.
  const struct {
    int adds;
    int count;
    int oldest;  // value at Items(0): values added are 1, 2, 3, ...
    int newest;
  } cases[] = {
      {1, 1, 1, 1}, {2, 2, 1, 2}, {59, 59, 1, 59}, {60, 60, 1, 60},
      {61, 60, 2, 61}, {120, 60, 61, 120}, {121, 60, 62, 121}, {1000, 60, 941, 1000},
  };
  for (const auto& c : cases) {
    TWoxQueue<TBOListeners> queue;
    queue.SetSize(60);
    for (int v = 1; v <= c.adds; ++v) queue.Add(TBOListeners{v, v * 1.0});
    EXPECT_EQ(queue.Count(), c.count) << c.adds << " adds";
    EXPECT_EQ(queue.Items(0).L, c.oldest) << c.adds << " adds";
    EXPECT_EQ(queue.Items(queue.Count() - 1).L, c.newest) << c.adds << " adds";
    // Neighbours must differ by exactly one, which also catches a gap or repeat where the ring
    // wraps.
    for (int i = 1; i < queue.Count(); ++i) {
      EXPECT_EQ(queue.Items(i).L, queue.Items(i - 1).L + 1);
    }
  }
}

TEST(WoxQueueTest, SizeChangesAndErrors) {
  // A queue starts with size 0 and refuses values until SetSize has been called.
  TWoxQueue<int> queue;
  EXPECT_EQ(queue.Size(), 0);
  EXPECT_EQ(queue.Count(), 0);
  try {
    queue.Add(1);
    FAIL() << "no error for a queue of size 0";
  } catch (const EWoxQueueError& e) {
    EXPECT_STREQ(e.what(), "Queue size is zero.");
  }

  queue.SetSize(3);
  // The fourth value overwrites the first, so the slots hold 4, 2, 3 and the oldest is in slot 1.
  for (int v : {1, 2, 3, 4}) queue.Add(v);
  queue.SetSize(3);  // same size: contents kept
  EXPECT_EQ(queue.Count(), 3);
  EXPECT_EQ(queue.Items(0), 2);
  // Takes the same logical index as Items, so this changes the oldest value, not slot 0.
  queue.SetItems(0, 20);
  EXPECT_EQ(queue.Items(0), 20);

  // Slot = (start 1 + index) mod 3; a negative slot is outside the array.
  try {
    (void)queue.Items(-2);
    FAIL() << "no error for a negative index";
  } catch (const EWoxQueueError& e) {
    // (1 - 2) % 3 is -1 in C++, because the remainder keeps the sign of the dividend. The text
    // gives that slot, the index asked for, the start, and 3, which is both size and count here.
    EXPECT_STREQ(e.what(), "Index out of range (-1 -2/1/3)");
  }

  queue.SetSize(5);  // another size: emptied
  EXPECT_EQ(queue.Size(), 5);
  EXPECT_EQ(queue.Count(), 0);
  queue.Add(7);
  EXPECT_EQ(queue.Count(), 1);
  EXPECT_EQ(queue.Items(0), 7);

  queue.SetSize(0);
  // Shrinking to 0 brings back the initial state, in which adding is an error.
  EXPECT_THROW(queue.Add(1), EWoxQueueError);
}

// ---------------------------------------------------------------------------
// Property copy

TEST_F(BaseTypeTest, CopyTakesStoredKeysAndListenersButNoRunTimeField) {
  TBroadcastOutputs outputs;
  TBroadcastOutput& source = outputs.Add();
  Filler fill(7);
  source.Publish(fill);
  // Neither listener count is a published key, so Filler does not set them and Snapshot does not
  // compare them; they are set and checked by hand.
  source.Listeners(12);
  source.PeakListeners(34);
  source.hEncoder = 99;
  source.MixChan = 98;
  source.SplitChan = 97;
  source.Status = "active";
  source.Q->Add({5, 1.0});

  TBroadcastOutput copy;  // detached
  // Values unlike both the source's and zero, so that copying them and resetting them would each
  // be noticed.
  copy.hEncoder = 5;
  copy.MixChan = 6;
  copy.SplitChan = 4;
  // Remembered to show that the copy keeps its own queue object and does not end up with the
  // source's.
  TWoxQueue<TBOListeners>* const copyQueue = copy.Q.get();
  TCopyObject::Copy(source, copy);

  EXPECT_EQ(Snapshot(copy), Snapshot(source));
  // The identity is a stored key and is taken over as it is, although the destination belongs to
  // no collection.
  EXPECT_EQ(copy.EncoderID(), source.EncoderID());
  EXPECT_EQ(copy.Listeners(), 12);
  EXPECT_EQ(copy.PeakListeners(), 34);
  EXPECT_EQ(copy.hEncoder, 5u);
  EXPECT_EQ(copy.MixChan, 6u);
  EXPECT_EQ(copy.SplitChan, 4u);
  EXPECT_EQ(copy.Q.get(), copyQueue);
  EXPECT_EQ(copy.Q->Count(), 0);
  EXPECT_EQ(copy.Status, "");
  EXPECT_EQ(copy.Collection(), nullptr);
  EXPECT_EQ(copy.ID(), -1);
}

TEST_F(BaseTypeTest, CopyOfSettingsLeavesCollectionsAlone) {
  TSystemIniBase source;
  Filler fill(3);
  source.Publish(fill);
  source.VSTFolder() = {"/a"};
  // Emptied so that the twelve bands left in the destination prove nothing was copied over them.
  source.EQBands().Clear();

  TSystemIniBase dest;
  TCopyObject::Copy(source, dest);
  EXPECT_EQ(Snapshot(dest), Snapshot(source));
  EXPECT_TRUE(dest.VSTFolder().empty());
  EXPECT_EQ(dest.EQBands().Count(), 12u);
}

// Keys named like the component name and the window procedure, in any case,
// between keys that are copied.
class NamedThing final : public platform::forms::Persistent {
 public:
  NamedThing(std::string n, std::string u, std::string w, std::string s, std::string t, std::int32_t num)
      : name(std::move(n)), upperName(std::move(u)), windowProc(std::move(w)), nameSuffix(std::move(s)),
        tail(std::move(t)), number(num) {}
  std::string name, upperName, windowProc, nameSuffix, tail;
  std::int32_t number = 0;
  std::string_view ClassName() const override { return "TNamedThing"; }
  void Publish(PropertyVisitor& v) override {
    v.Text("Name", name);
    v.Int("Number", number);
    v.Text("NAME", upperName);
    v.Text("windowproc", windowProc);
    // Only begins like the excluded key and must be copied, so the exclusion has to compare whole
    // keys, ignoring case.
    v.Text("NameSuffix", nameSuffix);
    v.Text("Tail", tail);
  }
};

TEST_F(BaseTypeTest, CopyLeavesNameAndWindowProcAlone) {
  TCustomEncoder encoder;
  encoder.Name("Opus HQ");
  encoder.CommandLine("opusenc - -");
  encoder.ContentType("audio/ogg");
  TCustomEncoder other;
  other.Name("Mine");
  TCopyObject::Copy(encoder, other);
  EXPECT_EQ(other.Name(), "Mine");
  EXPECT_EQ(other.CommandLine(), "opusenc - -");
  EXPECT_EQ(other.ContentType(), "audio/ogg");

  // Small letters in the source and capitals in the destination show for each field whether it was
  // copied.
  NamedThing source("a", "b", "c", "d", "e", 5);
  NamedThing dest("A", "B", "C", "D", "E", 0);
  TCopyObject::Copy(source, dest);
  EXPECT_EQ(dest.name, "A");
  EXPECT_EQ(dest.upperName, "B");
  EXPECT_EQ(dest.windowProc, "C");
  EXPECT_EQ(dest.nameSuffix, "d");
  EXPECT_EQ(dest.tail, "e");
  EXPECT_EQ(dest.number, 5);
}

}  // namespace
