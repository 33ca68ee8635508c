// The item record list and the track bar's value text: what the custom
// controls compute without a widget.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/scoped_locale.h"
#include "ui/controls/TBar.h"
#include "ui/controls/WoxListView.h"

namespace {

// ---------------------------------------------------------------------------
// Item records

std::unique_ptr<TVirtualItem> Item(const std::string& caption, int id = 0) {
  auto item = std::make_unique<TVirtualItem>();
  item->Caption = caption;
  item->ItemID = id;
  return item;
}

// Reads the list through Count and Get, so one comparison checks both the length and the order.
std::vector<std::string> Captions(const TPVItemList& list) {
  std::vector<std::string> captions;
  for (int i = 0; i < list.Count(); ++i) captions.push_back(list.Get(i)->Caption);
  return captions;
}

TEST(PVItemListTest, AddInsertDeleteExchangeAndIndexOf) {
  TPVItemList list;
  EXPECT_EQ(list.Add(Item("a")), 0);
  EXPECT_EQ(list.Add(Item("b")), 1);
  list.Insert(0, Item("first"));
  list.Insert(3, Item("last"));  // at Count: appends
  EXPECT_EQ(Captions(list), (std::vector<std::string>{"first", "a", "b", "last"}));

  // The raw pointer serves as the record's identity: the list keeps owning the record while the
  // test follows it through the exchange and the deletion.
  const PVItem b = list.Get(2);
  EXPECT_EQ(list.IndexOf(b), 2);
  list.Exchange(0, 2);
  EXPECT_EQ(Captions(list), (std::vector<std::string>{"b", "a", "first", "last"}));
  EXPECT_EQ(list.IndexOf(b), 0);

  // Delete hands the record back: the same record, still alive.
  TVirtualItemPtr taken = list.Delete(0);
  EXPECT_EQ(taken.get(), b);
  EXPECT_EQ(taken->Caption, "b");
  EXPECT_EQ(list.IndexOf(b), -1);
  EXPECT_EQ(Captions(list), (std::vector<std::string>{"a", "first", "last"}));
  EXPECT_EQ(list.IndexOf(nullptr), -1);
}

// Get, Delete and Exchange accept 0 to Count - 1, while Insert also accepts Count itself. With two
// records, index 2 is already refused by Get, but Insert refuses only from 3 on.
TEST(PVItemListTest, IndexesOutsideTheListThrow) {
  TPVItemList list;
  list.Add(Item("a"));
  list.Add(Item("b"));
  EXPECT_THROW(list.Get(-1), std::out_of_range);
  EXPECT_THROW(list.Get(2), std::out_of_range);
  EXPECT_THROW(list[5], std::out_of_range);
  EXPECT_THROW(list.Insert(3, Item("x")), std::out_of_range);
  EXPECT_THROW(list.Insert(-1, Item("x")), std::out_of_range);
  // Delete returns the record's owner, so the cast marks the result as dropped on purpose.
  EXPECT_THROW((void)list.Delete(2), std::out_of_range);
  // Each of the two calls has one good and one bad index, so both arguments must be checked before
  // anything is swapped.
  EXPECT_THROW(list.Exchange(0, 2), std::out_of_range);
  EXPECT_THROW(list.Exchange(-1, 0), std::out_of_range);
  // Nothing changed on the way.
  EXPECT_EQ(Captions(list), (std::vector<std::string>{"a", "b"}));
  EXPECT_THROW(TPVItemList().Get(0), std::out_of_range);
}

TEST(PVItemListTest, ClearHandsTheRecordsBackAndFullClearFreesThem) {
  TPVItemList list;
  list.Add(Item("a"));
  list.Add(Item("b"));
  const PVItem a = list.Get(0);
  // Ownership moves to the returned vector in list order. The records are not copied, which is why
  // the address taken before still matches.
  std::vector<TVirtualItemPtr> taken = list.Clear();
  EXPECT_EQ(list.Count(), 0);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].get(), a);
  EXPECT_EQ(taken[1]->Caption, "b");

  // Freed records leave no trace for the address checker to find.
  list.Add(Item("c"));
  list.Add(Item("d"));
  list.FullClear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Add(Item("e")), 0);
}

// The ids are 2, 1, 2, 1 for c, a, d, b. Sorting by id must give a, b and then c, d, each pair in
// the order it was added; an unstable sort could swap them. The second comparison has its operands
// reversed, which gives descending captions.
TEST(PVItemListTest, SortListOrdersByTheComparisonAndKeepsEqualOnesInOrder) {
  TPVItemList list;
  list.Add(Item("c", 2));
  list.Add(Item("a", 1));
  list.Add(Item("d", 2));
  list.Add(Item("b", 1));
  list.SortList([](const TVirtualItem& x, const TVirtualItem& y) { return x.ItemID - y.ItemID; });
  EXPECT_EQ(Captions(list), (std::vector<std::string>{"a", "b", "c", "d"}));
  list.SortList([](const TVirtualItem& x, const TVirtualItem& y) { return y.Caption.compare(x.Caption); });
  EXPECT_EQ(Captions(list), (std::vector<std::string>{"d", "c", "b", "a"}));
}

TEST(PVItemListTest, SharedItemListLivesFromModuleStartToModuleEnd) {
  // The list is a global, so a module still alive from elsewhere would already fail here, before
  // the test adds its own.
  ASSERT_EQ(SharedItemList, nullptr);
  {
    TWoxListViewModule module;
    ASSERT_NE(SharedItemList, nullptr);
    SharedItemList->Add(Item("kept until the end"));
    EXPECT_EQ(SharedItemList->Count(), 1);
  }
  EXPECT_EQ(SharedItemList, nullptr);
}

// ---------------------------------------------------------------------------
// Track bar value text

TEST(TrackBarTextTest, ValueWithDecimalsUnitAndSign) {
  // The sign flag puts a plus before zero and positive values; a negative value keeps its minus.
  // 2.25 is exact in binary, so its row is a true tie and not a number slightly to one side.
  const struct {
    double value;
    int decimals;
    const char* unit;
    bool sign;
    const char* text;
  } cases[] = {
      {5.0, 1, "", false, "5.0 "},  // no unit: the number and a space
      {5.0, 0, "Hz", false, "5 Hz"},
      {-3.25, 2, "dB", true, "-3.25 dB"},
      {0.0, 1, "dB", true, "+0.0 dB"},
      {12.5, 1, "dB", true, "+12.5 dB"},
      {2.25, 1, "", false, "2.2 "},  // the exact half goes to the even digit
      {1234.5678, 3, "ms", false, "1234.568 ms"},
      {7.0, -1, "x", false, "7 x"},  // negative decimals: none
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatBarValue(c.value, c.decimals, c.unit, c.sign), c.text);
  }
}

// The comma locale must be in force before the text is formatted. Without such a locale the check
// would pass for any implementation, so the test is skipped.
TEST(TrackBarTextTest, DecimalPointWhateverTheLocale) {
  brenvoy::test::CommaLocale comma;
  if (!comma.Active()) GTEST_SKIP() << "no locale with a decimal comma";
  EXPECT_EQ(FormatBarValue(1.5, 1, "dB", false), "1.5 dB");
}

}  // namespace
