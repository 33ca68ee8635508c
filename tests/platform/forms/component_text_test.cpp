// The component text writer and reader on a small object that uses every kind
// of key: exact written text, what the reader accepts, what it skips and
// rejects, and that a syntax error sets nothing.
#include "platform/forms/component_text.h"

#include <array>
#include <cstdio>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/scoped_locale.h"

namespace platform::forms {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The item type of the collection. CenterFreq is written even at its starting value of 7, while an
// empty Label is left out.
class Band : public Persistent {
 public:
  std::int32_t freq = 7;
  std::string label;
  std::string_view ClassName() const override { return "TBand"; }
  void Publish(PropertyVisitor& v) override {
    v.Int("CenterFreq", freq);
    v.Text("Label", label);
  }
};

// Owns its items through pointers, so the references given out by ItemAt and AddItem stay valid
// when the vector grows.
class Bands : public PersistentCollection {
 public:
  std::vector<std::unique_ptr<Band>> items;
  std::size_t Count() const override { return items.size(); }
  // An index past the end throws instead of reading foreign memory.
  Persistent& ItemAt(std::size_t i) override { return *items.at(i); }
  Persistent& AddItem() override { return *items.emplace_back(std::make_unique<Band>()); }
  void ClearItems() override { items.clear(); }
  // Reduces the items to one number each, so that a test can compare count, order and contents in
  // one step.
  std::vector<int> Freqs() const {
    std::vector<int> out;
    for (const auto& b : items) out.push_back(b->freq);
    return out;
  }
};

// The stored number is the index into this list: 2 is written as pkVST.
constexpr std::array<std::string_view, 3> kKinds = {"pkNone", "pkDSP", "pkVST"};

class Sample : public Persistent {
 public:
  // Two items from the start let the tests tell a collection that was left alone from one that was
  // replaced.
  Sample() {
    bands.AddItem();
    bands.AddItem();
  }
  bool flag = false;
  std::int32_t number = 0;
  std::int32_t withDefault = 5;
  std::int64_t big = 0;
  double ratio = 0;
  float single = 0;
  std::string name;
  std::string title = "Default title";
  std::int32_t kind = 0;
  std::vector<std::string> folders;
  Bands bands;
  std::string password;
  // Counts the Loaded calls: one after a text that was read, none after one that was refused.
  int loadedCalls = 0;

  std::string_view ClassName() const override { return "TSample"; }
  // Decides the order of the written keys, and also the order in which rejected values are
  // reported.
  void Publish(PropertyVisitor& v) override {
    v.Bool("Flag", flag);
    v.Int("Number", number);
    // A value equal to the declared default is not written. The default must match the field's
    // starting value of 5, or a fresh object would not get the omitted value back.
    KeyRule defaultFive;
    defaultFive.declaredDefault = 5;
    v.Int("WithDefault", withDefault, defaultFive);
    v.Int64("Big", big);
    v.Double("Ratio", ratio);
    v.Single("Single", single);
    v.Text("Name", name);
    // Empty texts are normally left out. Knowing the constructor's text, the writer stores an
    // emptied title as ''; otherwise the next load would bring "Default title" back.
    KeyRule titleRule;
    titleRule.textConstructorValue = "Default title";
    v.Text("Title", title, titleRule);
    v.Enum("Kind", kind, kKinds);
    v.Strings("Folders", folders);
    v.Collection("Bands", bands);
    KeyRule secret;
    secret.secret = true;
    v.Text("Password", password, secret);
  }
  void Loaded() override { ++loadedCalls; }
};

// Takes a reference that is not const, because Publish hands out the fields themselves. A failed
// write is noted as a test failure and the text written so far is returned.
std::string Write(Persistent& object) {
  std::string text;
  SaveResult result = WriteComponentText(object, text);
  EXPECT_TRUE(result.ok) << result.error;
  return text;
}

std::string Wrap(const std::string& body) { return "object TSample\r\n" + body + "end\r\n"; }

// What a fresh Sample writes between its first and last line. Numbers, flags, names and the
// collection appear even at their starting values.
const std::string kConstructorBody =
    "  Flag = False\r\n"
    "  Number = 0\r\n"
    "  Big = 0\r\n"
    "  Title = 'Default title'\r\n"
    "  Kind = pkNone\r\n"
    "  Bands = <\r\n"
    "    item\r\n"
    "      CenterFreq = 7\r\n"
    "    end\r\n"
    "    item\r\n"
    "      CenterFreq = 7\r\n"
    "    end>\r\n";

TEST(ComponentTextWrite, ConstructorValuesWriteOnlyTheKeysThatAreAlwaysStored) {
  Sample sample;
  // No empty text, no 0 float, no empty list, WithDefault equal to its declared default.
  EXPECT_EQ(Write(sample), Wrap(kConstructorBody));
}

TEST(ComponentTextWrite, EveryKindOfValue) {
  Sample sample;
  sample.flag = true;
  sample.number = -42;
  // One off the declared default of 5, so this time the key appears.
  sample.withDefault = 6;
  // Past the 32-bit range, so a value cut to 32 bits would show.
  sample.big = 5000000000;
  sample.ratio = 44.1;
  sample.single = 2.5f;
  sample.name = "a'b";
  sample.title.clear();  // emptied by the user: written so that it stays empty
  sample.kind = 2;
  // An empty entry inside a list must be kept, unlike a text key that is empty.
  sample.folders = {"/opt/vst", ""};
  // An emptied collection is written as <>, not left out.
  sample.bands.ClearItems();
  EXPECT_EQ(Write(sample), Wrap("  Flag = True\r\n"
                                "  Number = -42\r\n"
                                "  WithDefault = 6\r\n"
                                "  Big = 5000000000\r\n"
                                "  Ratio = 44.100000000000000000\r\n"
                                "  Single = 2.500000000000000000\r\n"
                                "  Name = 'a'#39'b'\r\n"
                                "  Title = ''\r\n"
                                "  Kind = pkVST\r\n"
                                "  Folders.Strings = (\r\n"
                                "    '/opt/vst'\r\n"
                                "    '')\r\n"
                                "  Bands = <>\r\n"));
}

struct FloatCase {
  double value;
  const char* written;
};

// Two roundings follow each other: first to 16 significant digits, then to 18 decimals. 1/3
// becomes 0.3333333333333333 and gets two zeros. 1.2345678901234568e-5 becomes
// 0.00001234567890123457, which has 20 decimals, and is then rounded to 0.000012345678901235.
TEST(ComponentTextWrite, FloatsAreRoundedTo16DigitsAndWrittenWith18Decimals) {
  const FloatCase cases[] = {
      {2.5, "2.500000000000000000"},
      {-1.5, "-1.500000000000000000"},
      {0.1, "0.100000000000000000"},  // 0.1000000000000000055... rounds away at 16 digits
      {1.0 / 3.0, "0.333333333333333300"},
      {123456789.123456789, "123456789.123456800000000000"},
      {0.199526231496888, "0.199526231496888000"},
      {1e-5, "0.000010000000000000"},
      {1.23456789012345678e-5, "0.000012345678901235"},  // second rounding at the 18th decimal
      {9.9999999999999999e-19, "0.000000000000000001"},
      {1e20, "100000000000000000000.000000000000000000"},
      {static_cast<double>(44.1f), "44.099998474121090000"},
  };
  for (const auto& c : cases) {
    Sample sample;
    sample.ratio = c.value;
    std::string text = Write(sample);
    EXPECT_THAT(text, HasSubstr(std::string("  Ratio = ") + c.written + "\r\n")) << c.value;
    Sample back;
    ASSERT_TRUE(ReadComponentText(back, text).Ok());
    // Compared with the written number and not with the original, because the rounding may have
    // dropped digits.
    EXPECT_DOUBLE_EQ(back.ratio, std::stod(c.written)) << c.written;
  }
}

// Printable ASCII except the quote goes inside quotes; other characters become # and the number of
// their UTF-16 unit. The space in the third case gets a quoted run of its own between two codes.
TEST(ComponentTextWrite, TextRunsAndCodes) {
  struct Case {
    std::u8string text;
    const char* written;
  } cases[] = {
      {u8"abc", "'abc'"},
      {u8"it's", "'it'#39's'"},
      {u8"Я есть", "#1071' '#1077#1089#1090#1100"},  // starts with a coded character
      {u8"tab\t", "'tab'#9"},                         // ends with one
      {u8"''", "#39#39"},
      {u8"~\x7f", "'~\x7f'"},  // 127 is written inside quotes
      {u8"é", "#233"},
      {u8"\U0001F600", "#55357#56832"},  // UTF-16 code units of a character past U+FFFF
  };
  for (const auto& c : cases) {
    Sample sample;
    // The literals consist of char8_t, which cannot be assigned to a std::string directly, so the
    // bytes are copied one by one.
    sample.name.assign(c.text.begin(), c.text.end());
    std::string text = Write(sample);
    EXPECT_THAT(text, HasSubstr(std::string("  Name = ") + c.written + "\r\n"));
    Sample back;
    ASSERT_TRUE(ReadComponentText(back, text).Ok());
    EXPECT_EQ(back.name, sample.name);
  }
}

// Exactly 64 characters stay on the line of the key. From 65 on, the value starts on the next line
// and its pieces are joined by "+".
TEST(ComponentTextWrite, LongTextsAreSplitEvery64Characters) {
  Sample sample;
  sample.name = std::string(64, 'x');
  EXPECT_THAT(Write(sample), HasSubstr("  Name = '" + std::string(64, 'x') + "'\r\n"));

  sample.name = std::string(64, 'x') + "y";
  // The line of the key keeps its space after the equals sign, even with no value behind it.
  EXPECT_THAT(Write(sample), HasSubstr("  Name = \r\n"
                                       "    '" + std::string(64, 'x') + "' +\r\n"
                                       "    'y'\r\n"));

  // Coded characters count as one; each line starts its own quoted run.
  sample.name = std::string(63, 'x') + "'" + std::string(64, 'z');
  EXPECT_THAT(Write(sample), HasSubstr("  Name = \r\n"
                                       "    '" + std::string(63, 'x') + "'#39 +\r\n"
                                       "    '" + std::string(64, 'z') + "'\r\n"));
  Sample back;
  ASSERT_TRUE(ReadComponentText(back, Write(sample)).Ok());
  EXPECT_EQ(back.name, sample.name);

  // Entries of a list follow the same rule one level deeper.
  sample.folders = {std::string(65, 'f')};
  // A split entry starts with a line holding only the indentation of the list, and its pieces are
  // indented by two more spaces.
  EXPECT_THAT(Write(sample), HasSubstr("  Folders.Strings = (\r\n"
                                       "    \r\n"
                                       "      '" + std::string(64, 'f') + "' +\r\n"
                                       "      'f')\r\n"));
  ASSERT_TRUE(ReadComponentText(back, Write(sample)).Ok());
  EXPECT_EQ(back.folders, sample.folders);
}

TEST(ComponentTextRead, RoundTripOfEveryKind) {
  Sample sample;
  sample.flag = true;
  // The smallest 32-bit number: its magnitude, 2147483648, does not fit in the type, so a reader
  // that negates at the end in 32 bits would fail.
  sample.number = std::numeric_limits<std::int32_t>::min();
  sample.withDefault = 5;
  sample.big = -7;
  sample.ratio = 1.0 / 7.0;
  sample.single = 0.3f;
  sample.name = "Радио \"x\" 'y'";
  sample.title = "";
  sample.kind = 1;
  sample.folders = {"a", "", "c d"};
  sample.bands.items[0]->freq = 31;
  sample.bands.items[1]->freq = 62;
  sample.bands.items[1]->label = "low";
  sample.bands.AddItem();
  Sample back;
  back.withDefault = 9;  // not written (equal to its default): the reader leaves it alone
  LoadResult result = ReadComponentText(back, Write(sample));
  ASSERT_TRUE(result.Ok()) << result.error;
  EXPECT_THAT(result.report.skippedKeys, IsEmpty());
  EXPECT_THAT(result.report.rejectedKeys, IsEmpty());
  EXPECT_EQ(back.flag, true);
  EXPECT_EQ(back.number, sample.number);
  // A key missing from the text leaves the field as it was; the reader does not put the declared
  // default in.
  EXPECT_EQ(back.withDefault, 9);
  EXPECT_EQ(back.big, -7);
  // Sixteen digits do not give back every double exactly: 1/7 is off by about 5e-17 after the
  // round trip.
  EXPECT_NEAR(back.ratio, 1.0 / 7.0, 1e-16);
  // A float needs at most 9 significant digits, so this one comes back exactly.
  EXPECT_EQ(back.single, 0.3f);
  EXPECT_EQ(back.name, sample.name);
  EXPECT_EQ(back.title, "");
  EXPECT_EQ(back.kind, 1);
  EXPECT_EQ(back.folders, sample.folders);
  // The two items made by the constructor were replaced, not added to. The third was written with
  // its starting value.
  EXPECT_THAT(back.bands.Freqs(), ElementsAre(31, 62, 7));
  EXPECT_EQ(back.bands.items[1]->label, "low");
  EXPECT_EQ(back.loadedCalls, 1);
}

// The name is built from several pieces: 'it''s' gives it's, #32 a space, #33 the exclamation
// mark, and codes join onto quoted runs with or without "+".
TEST(ComponentTextRead, AcceptsFreeLayoutAnyCaseDoubledQuotesAndJoins) {
  const std::string text =
      "OBJECT TSample Flag=true\n"
      "\tNumber =\n   12 ratio = 3 Single = 1.5e1\r\n"
      "Name = 'it''s' + #32\n + 'a'#33 +'b'\n"
      "kind=PKDSP Folders.Strings=('x' 'y''z')\n"
      "Bands = < ITEM CenterFreq = 1 End Item end >\n"
      "End";
  Sample back;
  LoadResult result = ReadComponentText(back, text);
  ASSERT_TRUE(result.Ok()) << result.error;
  EXPECT_TRUE(back.flag);
  EXPECT_EQ(back.number, 12);
  EXPECT_EQ(back.ratio, 3.0);  // an integer where a float is expected
  EXPECT_EQ(back.single, 15.0f);
  EXPECT_EQ(back.name, "it's a!b");
  // Enum names are matched without regard to case, like the keywords.
  EXPECT_EQ(back.kind, 1);
  EXPECT_THAT(back.folders, ElementsAre("x", "y'z"));
  EXPECT_THAT(back.bands.Freqs(), ElementsAre(1, 7));  // the second item keeps its constructor value
}

TEST(ComponentTextRead, EmptyCollectionKeepsWhatTheConstructorMade) {
  Sample back;
  // Marks the existing item, so that the next check can tell it apart from one made anew.
  back.bands.items[0]->freq = 99;
  ASSERT_TRUE(ReadComponentText(back, Wrap("  Bands = <>\r\n")).Ok());
  // An empty collection in the text does not clear the object's items.
  EXPECT_THAT(back.bands.Freqs(), ElementsAre(99, 7));
  ASSERT_TRUE(ReadComponentText(back, Wrap("  Bands = <\r\n    item\r\n      CenterFreq = 3\r\n    end>\r\n")).Ok());
  // As soon as the text holds one item, all earlier ones go.
  EXPECT_THAT(back.bands.Freqs(), ElementsAre(3));
}

// The rejection comes before the old items are cleared, so the two from the constructor remain,
// and it costs only this key.
TEST(ComponentTextRead, CollectionWithAnEnormousNumberOfItemsIsRejected) {
  std::string items;
  for (int i = 0; i < 10001; ++i) items += "item end ";
  Sample back;
  LoadResult result = ReadComponentText(back, "object TSample Number = 1 Bands = <" + items + "> end");
  ASSERT_TRUE(result.Ok());
  EXPECT_EQ(back.number, 1);
  EXPECT_THAT(back.bands.Freqs(), ElementsAre(7, 7));
  EXPECT_THAT(result.report.rejectedKeys, ElementsAre("Bands: too many items"));
}

TEST(ComponentTextRead, EncodingOfTextBytes) {
  Sample back;
  // UTF-8 byte-order mark: bytes inside quotes are UTF-8.
  ASSERT_TRUE(ReadComponentText(back, "\xEF\xBB\xBFobject TSample Name = 'caf\xC3\xA9' end").Ok());
  EXPECT_EQ(back.name, "café");
  // No mark: Windows-1252.
  ASSERT_TRUE(ReadComponentText(back, "object TSample Name = 'caf\xE9 \x80' end").Ok());
  EXPECT_EQ(back.name, "café €");
  // UTF-16 is refused as a whole.
  back.number = 3;
  // The length is given explicitly, because the text contains zero bytes at which a plain literal
  // would end.
  LoadResult result = ReadComponentText(back, std::string("\xFF\xFEo\0b\0", 6));
  EXPECT_EQ(result.status, LoadStatus::Unsupported);
  EXPECT_EQ(back.number, 3);
  // The mark of the other UTF-16 byte order, refused in the same way.
  EXPECT_EQ(ReadComponentText(back, "\xFE\xFF").status, LoadStatus::Unsupported);
}

// A wrong value costs only its own key, and the load still counts as successful. Unknown keys are
// skipped whatever form their value has, so the reader must parse lists, sets, binary data and
// items it has no use for.
TEST(ComponentTextRead, UnknownKeysAndWrongValuesAreSkippedAndTheRestLoads) {
  const std::string text = Wrap(
      "  Flag = True\r\n"
      "  Unknown = 'x'\r\n"
      "  UnknownList.Strings = ('a')\r\n"
      "  UnknownSet = [a, b]\r\n"
      "  UnknownBinary = {0AFF 12}\r\n"
      "  UnknownItems = <item A = 1 end>\r\n"
      "  Number = 'twelve'\r\n"                                       // wrong kind
      "  Big = 99999999999999999999999999\r\n"                        // enormous
      "  WithDefault = 3000000000\r\n"                                // past 32 bits
      "  Ratio = 1e999\r\n"                                           // enormous float
      "  Single = 1e300\r\n"                                          // past 32-bit float
      "  Name = 'ok'\r\n"
      "  Title = #70000\r\n"                                          // no UTF-16 code unit
      "  Kind = pkOther\r\n"                                          // unknown name
      "  Folders.Strings = ('a' 12)\r\n"                              // a number in a text list
      "  Bands = <item CenterFreq = 5 Extra = 1 Label = True end>\r\n");
  Sample back;
  LoadResult result = ReadComponentText(back, text);
  ASSERT_TRUE(result.Ok()) << result.error;
  EXPECT_TRUE(back.flag);
  EXPECT_EQ(back.name, "ok");
  // Rejected values leave what the constructor set: WithDefault stays 5, since 3000000000 is past
  // the largest 32-bit value, 2147483647.
  EXPECT_EQ(back.number, 0);
  EXPECT_EQ(back.big, 0);
  EXPECT_EQ(back.withDefault, 5);
  EXPECT_EQ(back.ratio, 0);
  EXPECT_EQ(back.single, 0);
  EXPECT_EQ(back.title, "Default title");
  EXPECT_EQ(back.kind, 0);
  // One entry of the wrong kind rejects the whole list; the valid 'a' before it is not kept.
  EXPECT_THAT(back.folders, IsEmpty());
  // Inside an item the same rule holds key by key: CenterFreq is set although Label was rejected.
  EXPECT_THAT(back.bands.Freqs(), ElementsAre(5));
  EXPECT_EQ(back.loadedCalls, 1);
  // The keys left over in an item are reported before those of the object around it, and each
  // carries the path to its place.
  EXPECT_THAT(result.report.skippedKeys,
              ElementsAre("Bands.item[0].Extra: unknown key", "Unknown: unknown key", "UnknownList.Strings: unknown key", "UnknownSet: unknown key",
                          "UnknownBinary: unknown key", "UnknownItems: unknown key"));
  // Rejected values come in the order of Publish and not of the text, which is why WithDefault
  // stands before Big.
  EXPECT_THAT(result.report.rejectedKeys,
              ElementsAre("Number: not an integer", "WithDefault: number out of range",
                          "Big: number out of range", "Ratio: number out of range",
                          "Single: number out of range", "Title: bytes that are not text",
                          "Kind: not one of the names of this key", "Folders.Strings: not a list of texts",
                          "Bands.item[0].Label: not a text"));
}

TEST(ComponentTextRead, BytesThatAreNoTextRejectOnlyTheirValue) {
  const char* texts[] = {
      "\xEF\xBB\xBFobject TSample Name = 'bad \xC3' Number = 4 end",       // cut UTF-8 sequence
      "\xEF\xBB\xBFobject TSample Name = 'bad \xED\xA0\x80' Number = 4 end",  // encoded surrogate
      "object TSample Name = 'bad \x81' Number = 4 end",                    // undefined in Windows-1252
      "object TSample Name = #55296 Number = 4 end",                        // unpaired surrogate
  };
  for (const char* text : texts) {
    Sample back;
    LoadResult result = ReadComponentText(back, text);
    ASSERT_TRUE(result.Ok()) << text;
    EXPECT_EQ(back.name, "");
    // Number follows the bad text, so reading it shows that the parser found the end of that
    // value.
    EXPECT_EQ(back.number, 4);
    EXPECT_THAT(result.report.rejectedKeys, ElementsAre("Name: bytes that are not text")) << text;
  }
}

TEST(ComponentTextRead, SyntaxErrorAnywhereSetsNothing) {
  Sample sample;
  sample.flag = true;
  sample.number = 77;
  sample.name = std::string(100, 'n');
  sample.folders = {"a"};
  // The 100 letters make the name span two lines, which gives the cuts below a split text to work
  // on.
  const std::string good = Write(sample);
  std::vector<std::string> damaged = {
      "",
      "object",
      good.substr(0, good.size() - 6),  // cut short before the final end
      good.substr(0, good.find("'n") + 10),  // cut inside a text
      Wrap("  Flag = True\r\n  Number 5\r\n"),
      Wrap("  Flag = True\r\n  Name = 'open\r\n"),
      Wrap("  Name = 'a' +\r\n"),
      Wrap("  Number = 12abc\r\n"),
      Wrap("  Bands = <item CenterFreq = 1>\r\n"),
      Wrap("  Flag = True\r\n") + "trailing",
      std::string("object TSample\r\n  Flag = True\r\n\0\0\0\0", 28),
      "object TSample Name = 'caf\xC3\xA9' \xC3\xA9 end",  // non-ASCII outside quotes
      // Nesting far deeper than any settings file is refused rather than recursed into.
      "object TSample Big = " + std::string(200, '(') + std::string(200, ')') + " end",
  };
  for (const std::string& text : damaged) {
    Sample back;
    LoadResult result = ReadComponentText(back, text);
    EXPECT_EQ(result.status, LoadStatus::SyntaxError) << text;
    EXPECT_FALSE(result.error.empty());
    // Several of the texts hold a valid Flag = True before the damage. It must not arrive, so the
    // whole text has to be parsed before the first field is set.
    EXPECT_FALSE(back.flag);
    EXPECT_EQ(back.number, 0);
    EXPECT_EQ(back.name, "");
    EXPECT_EQ(back.loadedCalls, 0);
  }
}

// Damage of every kind at every place: the reader never crashes, and either
// reads the text or sets nothing at all.
TEST(ComponentTextRead, DamagedTextsNeverHalfLoad) {
  Sample sample;
  sample.flag = true;
  sample.number = 5;
  sample.name = "Радио " + std::string(70, 'r') + "'";
  sample.ratio = 2.25;
  sample.folders = {"a", "b"};
  const std::string good = Write(sample);
  // A fixed seed gives the same 3000 texts in every run, so a failure can be repeated.
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    // Unsigned arithmetic wraps at 2^32 by definition, which the generator relies on.
    seed = seed * 1664525u + 1013904223u;
    // The lowest bits of such a generator repeat after a few steps; taken directly, the remainder
    // by 4 below would run through a fixed cycle.
    return seed >> 8;
  };
  // Mostly characters with a meaning in the format, together with a zero byte and bytes that break
  // UTF-8.
  const char noise[] = {'\'', '#', '+', '<', '>', '(', ')', '=', '\0', '\xC3', '\xFF', ' ', '\n', 'x', '9', '$', '{'};
  for (int round = 0; round < 3000; ++round) {
    std::string text = good;
    const int edits = 1 + static_cast<int>(next() % 3);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = next() % text.size();
      // Four kinds of damage: replace one byte, remove one to eight, insert one, or cut off the
      // rest.
      switch (next() % 4) {
        case 0: text[at] = noise[next() % sizeof noise]; break;
        case 1: text.erase(at, 1 + next() % 8); break;
        case 2: text.insert(at, 1, noise[next() % sizeof noise]); break;
        case 3: text.resize(at); break;
      }
      // Without this, the next edit would take a remainder by a size of 0.
      if (text.empty()) text = "o";
    }
    Sample back;
    LoadResult result = ReadComponentText(back, text);
    // Some edits leave a valid text, such as a changed letter inside a quoted name. What was read
    // is then not compared, only that loading was completed once.
    if (result.Ok()) {
      EXPECT_EQ(back.loadedCalls, 1);
      continue;
    }
    ASSERT_TRUE(result.status == LoadStatus::SyntaxError || result.status == LoadStatus::Unsupported) << text;
    EXPECT_EQ(back.loadedCalls, 0) << text;
    // Comparing the written form with that of a fresh object covers every published field that
    // would be written. The new Sample is reached through a pointer because Write does not accept
    // a temporary.
    EXPECT_EQ(Write(back), Write(*std::make_unique<Sample>())) << text;
  }
}

// Writes and reads numbers under a locale whose decimal separator is a comma.
TEST(ComponentTextLocale, NumbersIgnoreADecimalCommaLocale) {
  brenvoy::test::CommaLocale comma;
  // Without such a C locale the proof is left out, but the number checks still run.
  if (comma.Active()) {
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 44.1);
    ASSERT_STREQ(probe, "44,1");  // the locale is really in force
  }
  Sample sample;
  sample.ratio = 44.1;
  sample.single = 0.5f;
  std::string text = Write(sample);
  EXPECT_THAT(text, HasSubstr("  Ratio = 44.100000000000000000\r\n"));
  EXPECT_THAT(text, HasSubstr("  Single = 0.500000000000000000\r\n"));
  Sample back;
  ASSERT_TRUE(ReadComponentText(back, text).Ok());
  // Exact equality holds here, because 16 digits are enough to give 44.1 back as the same double.
  EXPECT_EQ(back.ratio, 44.1);
  EXPECT_EQ(back.single, 0.5f);
  // Read from a hand-written text as well, so that a writer and a reader wrong in the same way
  // cannot hide each other.
  ASSERT_TRUE(ReadComponentText(back, "object TSample Ratio = 44.1 end").Ok());
  EXPECT_EQ(back.ratio, 44.1);
  // Stands at the end, because GTEST_SKIP leaves the test at once and the checks above should
  // count first.
  if (!comma.Active()) GTEST_SKIP() << "no decimal-comma C locale could be made; C++ locale checked only";
}

}  // namespace
}  // namespace platform::forms
