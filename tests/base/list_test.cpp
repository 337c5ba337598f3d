/*
 * Checks the keyed item list, the string and pointer lists and the thread queue. Items are shared
 * pointers and count the lists that hold them, so an item lives until the last list or caller lets
 * go. A sorted list refuses equal keys, while an unsorted one appends in order of arrival. Lookups
 * take a key of the same kind as the items hold: signed, unsigned, text or address. Several tests
 * watch object lifetime through a weak pointer or a counter raised in a destructor.
 */
#include "base/list.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tabulon {
namespace {

// Reads the keys in list order, so a test can compare the whole sequence at once. Each list passed
// in must hold TkvIntListItem objects, since that is the type asked of ItemAs.
std::vector<std::int32_t> IntKeys(const TkvList& list) {
  std::vector<std::int32_t> keys;
  for (int i = 0; i < list.Count(); ++i) keys.push_back(list.ItemAs<TkvIntListItem>(i)->IntKey());
  return keys;
}

TEST(List, SortedInsertKeepsKeyOrderAndRefusesDuplicates) {
  TkvList list;
  for (const int key : {50, 10, 40, 20, 30, -5}) EXPECT_TRUE(list.Insert(std::make_shared<TkvIntListItem>(key)));
  EXPECT_EQ(IntKeys(list), (std::vector<std::int32_t>{-5, 10, 20, 30, 40, 50}));

  auto duplicate = std::make_shared<TkvIntListItem>(30);
  // Index 3 holds key 30 (-5, 10, 20, 30). Comparing the pointer afterwards shows that the refused
  // insert did not swap the held object for the new one.
  TkvListItem* before = list.At(3);
  EXPECT_FALSE(list.Insert(duplicate));
  EXPECT_EQ(list.Count(), 6);
  EXPECT_EQ(list.At(3), before);
  EXPECT_EQ(duplicate->HolderCount(), 0u) << "a refused item is not recorded as held";

  EXPECT_EQ(list.FindIndex(std::int32_t{40}), 4);
  EXPECT_EQ(list.FindIndex(std::int32_t{41}), -1);
  EXPECT_EQ(list.At(6), nullptr);
  EXPECT_EQ(list.At(-1), nullptr);
}

TEST(List, UnsortedListAppendsEvenEqualKeys) {
  TkvList list;
  ASSERT_TRUE(list.SetSorted(false));
  for (const int key : {3, 1, 3, 2}) EXPECT_TRUE(list.Insert(std::make_shared<TkvIntListItem>(key)));
  EXPECT_EQ(IntKeys(list), (std::vector<std::int32_t>{3, 1, 3, 2}));
  // With equal keys at 0 and 2, the search gives the first.
  EXPECT_EQ(list.FindIndex(std::int32_t{3}), 0);
  EXPECT_FALSE(list.SetSorted(true)) << "only an empty list can become sorted";
  list.Clear();
  EXPECT_TRUE(list.SetSorted(true));
}

TEST(List, ItemHeldByTwoListsLivesUntilTheSecondDeletes) {
  TkvList first;
  TkvList second;
  std::weak_ptr<TkvListItem> watch;
  {
    // The inner block ends the test's own ownership, so from then on only the two lists keep the
    // item alive.
    auto item = std::make_shared<TkvStrListItem>("shared");
    watch = item;
    ASSERT_TRUE(first.Insert(item));
    ASSERT_TRUE(second.Insert(item));
    EXPECT_EQ(item->HolderCount(), 2u);
  }
  EXPECT_TRUE(first.Delete(std::string_view("shared")));
  // This has to be an ASSERT: lock() on an expired pointer gives null, and the next lines call
  // through it.
  ASSERT_FALSE(watch.expired()) << "still held by the second list";
  EXPECT_FALSE(watch.lock()->IsHeldBy(first));
  EXPECT_TRUE(watch.lock()->IsHeldBy(second));
  EXPECT_TRUE(second.DeleteAt(0));
  EXPECT_TRUE(watch.expired());
}

TEST(List, RemoveHandsTheItemToTheCaller) {
  TkvList list;
  list.Insert(std::make_shared<TkvWord32ListItem>(7));
  list.Insert(std::make_shared<TkvWord32ListItem>(0xFFFFFFFFu));
  // Remove ends the list's hold but passes ownership on, so the item has no holders and still
  // lives through taken.
  std::shared_ptr<TkvListItem> taken = list.Remove(std::uint32_t{7});
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->HolderCount(), 0u);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Remove(std::uint32_t{7}), nullptr);
  EXPECT_FALSE(list.Delete(std::uint32_t{7}));
  EXPECT_EQ(list.RemoveAt(5), nullptr);
}

TEST(List, KeyKindsCompareAsTheirItemsSay) {
  TkvList sensitive;
  sensitive.Insert(std::make_shared<TkvStrListItem>("beta"));
  sensitive.Insert(std::make_shared<TkvStrListItem>("Alpha"));
  EXPECT_EQ(sensitive.FindIndex(std::string_view("alpha")), -1);
  // "Alpha" was inserted second but comes first, because 'A' (0x41) sorts below 'b' (0x62).
  EXPECT_EQ(sensitive.FindIndex(std::string_view("Alpha")), 0);

  TkvList folded;
  folded.Insert(std::make_shared<TkvUCStrListItem>("beta"));
  EXPECT_FALSE(folded.Insert(std::make_shared<TkvUCStrListItem>("BETA")));
  EXPECT_EQ(folded.FindIndex(std::string_view("BeTa")), 0);

  // Keys are short strings: a longer text is cut to 255 characters.
  TkvStrListItem longKey(std::string(300, 'x'));
  EXPECT_EQ(longKey.KeyText().size(), 255u);

  TkvList selves;
  auto a = std::make_shared<TkvSelfListItem>();
  auto b = std::make_shared<TkvSelfListItem>();
  selves.Insert(a);
  selves.Insert(b);
  // The key is the item's own address, so the order of a and b varies from run to run. The test
  // therefore goes through the found index and expects no fixed position.
  EXPECT_EQ(selves.At(selves.FindIndex(static_cast<const void*>(b.get()))), b.get());
  EXPECT_EQ(selves.IndexOfItem(a.get()), selves.FindIndex(static_cast<const void*>(a.get())));
}

TEST(List, CapacityGrowsInStepsOf64) {
  TkvList list;
  EXPECT_EQ(list.Capacity(), 64);
  for (int i = 0; i < 64; ++i) list.Insert(std::make_shared<TkvIntListItem>(i));
  EXPECT_EQ(list.Capacity(), 64);
  // The 65th item is the first that does not fit, which takes the capacity from 64 to 128. The
  // searches below show that no entry was lost or moved by the growth.
  list.Insert(std::make_shared<TkvIntListItem>(64));
  EXPECT_EQ(list.Capacity(), 128);
  for (int i = 0; i <= 64; ++i) EXPECT_EQ(list.FindIndex(i), i);
}

// An item whose destruction deletes another entry of the same list, as an
// engine object leaving its owner's list does.
class SelfUnlinkingItem : public TkvIntListItem {
 public:
  SelfUnlinkingItem(std::int32_t key, TkvList& list, int& destroyed)
      : TkvIntListItem(key), list_(list), destroyed_(destroyed) {}
  ~SelfUnlinkingItem() override {
    // Calls back into the list while that list may be in the middle of removing this very item.
    // The list must therefore outlive its items' destructors, as must the counter raised next.
    list_.Delete(IntKey() + 1);
    ++destroyed_;
  }

 private:
  TkvList& list_;
  int& destroyed_;
};

TEST(List, DeletesFromDestructorsDuringClearAreIgnored) {
  // Declared outside the block, so it outlives the list and can still be read after the list is
  // gone.
  int destroyed = 0;
  {
    TkvList list;
    for (int i = 0; i < 10; ++i) list.Insert(std::make_shared<SelfUnlinkingItem>(i, list, destroyed));
    list.Clear();
    EXPECT_EQ(destroyed, 10);
    EXPECT_TRUE(list.IsEmpty());
    // Outside Clear the same delete works.
    list.Insert(std::make_shared<SelfUnlinkingItem>(1, list, destroyed));
    list.Insert(std::make_shared<SelfUnlinkingItem>(2, list, destroyed));
    list.Insert(std::make_shared<TkvIntListItem>(9));
    // Deleting 1 runs its destructor, which deletes 2, whose destructor asks for 3 and finds
    // nothing. Only 9 remains, and the counter goes from 10 to 12.
    EXPECT_TRUE(list.Delete(1));
    EXPECT_EQ(IntKeys(list), (std::vector<std::int32_t>{9}));
  }
  EXPECT_EQ(destroyed, 12);
}

TEST(StringList, ValuesCaseAndDuplicates) {
  TkvStringList list;
  EXPECT_TRUE(list.Add("Zulu", 26));
  EXPECT_TRUE(list.Add("alpha", 1));
  EXPECT_TRUE(list.Add("Alpha", 2));
  EXPECT_FALSE(list.Add("alpha", 99));
  EXPECT_EQ(list.Count(), 3);
  // The value is still 1, so the refused Add with 99 did not overwrite it.
  EXPECT_EQ(list.Value(list.IndexOf("alpha")), 1);
  // In byte order the strings stand as "Alpha", "Zulu", "alpha", since capitals sort below small
  // letters.
  EXPECT_EQ(list.String(0), "Alpha");
  EXPECT_TRUE(list.SetValue(list.IndexOf("Zulu"), 0));
  EXPECT_EQ(list.Value(list.IndexOf("Zulu")), 0);
  EXPECT_EQ(list.String(7), "");
  EXPECT_FALSE(list.SetCaseSensitive(false)) << "the order of held strings depends on it";

  list.Clear();
  EXPECT_TRUE(list.SetCaseSensitive(false));
  EXPECT_TRUE(list.Add("alpha", 1));
  EXPECT_FALSE(list.Add("ALPHA", 2));
  EXPECT_EQ(list.IndexOf("Alpha"), 0);
  EXPECT_TRUE(list.Delete("ALPHA"));
  EXPECT_EQ(list.Count(), 0);
}

TEST(PointerList, AppendsSetsAndResizes) {
  TkvPointerList list;
  int a = 0;
  int b = 0;
  EXPECT_EQ(list.Add(&a), 0);
  EXPECT_EQ(list.Add(&b), 1);
  // The same address may be held twice, and Add returns the index of the new entry. The pointers
  // are to local variables, so the list must not free what it holds.
  EXPECT_EQ(list.Add(&a), 2);
  EXPECT_EQ(list.RemoveAt(0), &a);
  EXPECT_EQ(list.At(0), &b);
  list.SetCount(4);
  EXPECT_EQ(list.Count(), 4);
  // Growing from 2 to 4 fills the new slots with null. Index 4 is past the end and also gives
  // null, so only Count tells the two cases apart.
  EXPECT_EQ(list.At(3), nullptr);
  EXPECT_EQ(list.At(4), nullptr);
  list.SetCount(1);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_FALSE(list.DeleteAt(1));
}

TEST(Queue, FirstInFirstOutWithoutFreeing) {
  TkvThreadQueue queue;
  queue.Lock();
  // Enqueue is called with the lock already held by this thread, so it must not block on it. The
  // keys are out of order to show that the queue does not sort.
  for (const int key : {3, 1, 2}) EXPECT_TRUE(queue.Enqueue(std::make_shared<TkvIntListItem>(key)));
  queue.Unlock();
  std::shared_ptr<TkvListItem> first = queue.Dequeue();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(static_cast<TkvIntListItem*>(first.get())->IntKey(), 3);
  // Deleting by key takes 2 from behind 1, so the queue is not limited to removal at the front.
  EXPECT_TRUE(queue.Delete(std::int32_t{2}));
  EXPECT_EQ(queue.Count(), 1);
  // The temporary shared pointer lives to the end of the full expression, which keeps the raw
  // pointer valid for the IntKey call.
  EXPECT_EQ(static_cast<TkvIntListItem*>(queue.Dequeue().get())->IntKey(), 1);
  EXPECT_EQ(queue.Dequeue(), nullptr);
}

}  // namespace
}  // namespace tabulon
