/*
 * Implements a shared-ownership item list, sorted or in insertion order, with a string list and a
 * queue built on it, and a separate array of raw pointers. Sorted lookups use a binary search that
 * asks each visited item to compare itself with the key, so the items decide the ordering.
 * Inserting, taking out and clearing change the array and the items' holder records together. The
 * lists take no lock; only the holder records are guarded, because one item may sit in lists used
 * by different threads.
 */
#include "base/list.h"

#include <algorithm>
#include <functional>

#include "base/helpers.h"

namespace tabulon {
namespace {

// Orders two keys; keys of different kinds order by kind.
int CompareKeys(const TkvListKey& a, const TkvListKey& b, bool ignoreCase) {
  // Kinds rank in the order of the variant's alternatives: string, int32, uint32, pointer. So
  // int32 5 and uint32 5 are different keys. Past this line both hold the same kind, which
  // std::get below relies on.
  if (a.index() != b.index()) return a.index() < b.index() ? -1 : 1;
  return std::visit(
      [&](const auto& left) -> int {
        using T = std::decay_t<decltype(left)>;
        const T& right = std::get<T>(b);
        if constexpr (std::is_same_v<T, std::string_view>) {
          return ignoreCase ? CompareShortStringNoCase(left, right, TkvStrListItem::kMaxKeyLength)
                            : CompareShortString(left, right, TkvStrListItem::kMaxKeyLength);
        } else if constexpr (std::is_same_v<T, const void*>) {
          // Plain < on pointers to unrelated objects has no specified result; std::less gives the
          // total order that binary search needs.
          if (std::less<const void*>()(left, right)) return -1;
          return std::less<const void*>()(right, left) ? 1 : 0;
        } else {
          return left < right ? -1 : (right < left ? 1 : 0);
        }
      },
      a);
}

// An entry of a TkvStringList: the string, its value and the list's
// comparison.
class TkvStringListEntry : public TkvStrListItem {
 public:
  TkvStringListEntry(std::string_view text, std::int32_t value, bool caseSensitive)
      : TkvStrListItem(text), value_(value), caseSensitive_(caseSensitive) {}
  int CompareKey(const TkvListKey& key) const override {
    return CompareKeys(Key(), key, !caseSensitive_);
  }
  std::int32_t value_;

 private:
  // Copied at creation; SetCaseSensitive changes the rule only on an empty list, so all entries of
  // one list agree.
  bool caseSensitive_;
};

}  // namespace

// ---- TkvListItem ----

int TkvListItem::CompareKey(const TkvListKey& key) const { return CompareKeys(Key(), key, false); }

std::size_t TkvListItem::HolderCount() const {
  std::lock_guard lock(holdersMutex_);
  return holders_.size();
}

bool TkvListItem::IsHeldBy(const TkvList& list) const {
  std::lock_guard lock(holdersMutex_);
  return std::find(holders_.begin(), holders_.end(), &list) != holders_.end();
}

void TkvListItem::AddHolder(const TkvList* list) {
  std::lock_guard lock(holdersMutex_);
  holders_.push_back(list);
}

void TkvListItem::RemoveHolder(const TkvList* list) {
  std::lock_guard lock(holdersMutex_);
  const auto it = std::find(holders_.begin(), holders_.end(), list);
  // Erases a single record, since an item inserted twice in an unsorted list has two.
  if (it != holders_.end()) holders_.erase(it);
}

TkvStrListItem::TkvStrListItem(std::string_view key)
    : key_(key.substr(0, std::min(key.size(), kMaxKeyLength))) {}

int TkvStrListItem::CompareKey(const TkvListKey& key) const { return CompareKeys(Key(), key, false); }

int TkvUCStrListItem::CompareKey(const TkvListKey& key) const { return CompareKeys(Key(), key, true); }

// ---- TkvList ----

TkvList::TkvList() { SetCapacity(kGrowth); }

TkvList::~TkvList() { Clear(); }

// When nothing matches, low is the place where key belongs: searching 25 among 10, 20, 30 tests
// 20, then 30, and answers 2. An empty list starts with high = -1 and answers 0. All items of a
// sorted list must compare by the same rule, or the search may go to the wrong half.
int TkvList::SearchSorted(const TkvListKey& key, bool& found) const {
  int low = 0;
  int high = Count() - 1;
  while (low <= high) {
    const int mid = low + (high - low) / 2;
    const int c = items_[mid]->CompareKey(key);
    if (c < 0) {
      low = mid + 1;
    } else if (c > 0) {
      high = mid - 1;
    } else {
      found = true;
      return mid;
    }
  }
  found = false;
  return low;
}

bool TkvList::Insert(std::shared_ptr<TkvListItem> item) {
  if (!item) return false;
  int at = Count();
  if (sorted_) {
    bool found = false;
    at = SearchSorted(item->Key(), found);
    if (found) return false;
  }
  if (Count() == capacity_) SetCapacity(capacity_ + kGrowth);
  // Kept because item is null after the move; the array's hold keeps the object alive.
  TkvListItem* raw = item.get();
  items_.insert(items_.begin() + at, std::move(item));
  raw->AddHolder(this);
  return true;
}

int TkvList::FindIndex(const TkvListKey& key) const {
  if (sorted_) {
    bool found = false;
    const int at = SearchSorted(key, found);
    return found ? at : -1;
  }
  for (int i = 0; i < Count(); ++i) {
    if (items_[i]->CompareKey(key) == 0) return i;
  }
  return -1;
}

int TkvList::IndexOfItem(const TkvListItem* item) const {
  if (item == nullptr) return -1;
  // Keys are unique in a sorted list, so one search is enough, but it may find another object with
  // an equal key; the pointer test tells them apart. item must still be alive, as its key is read.
  if (sorted_) {
    const int at = FindIndex(item->Key());
    return (at >= 0 && items_[at].get() == item) ? at : -1;
  }
  for (int i = 0; i < Count(); ++i) {
    if (items_[i].get() == item) return i;
  }
  return -1;
}

TkvListItem* TkvList::At(int index) const {
  return (index >= 0 && index < Count()) ? items_[index].get() : nullptr;
}

std::shared_ptr<TkvListItem> TkvList::SharedAt(int index) const {
  return (index >= 0 && index < Count()) ? items_[index] : nullptr;
}

// The range check also serves callers that pass on FindIndex's -1: not found becomes null here and
// false in Delete.
std::shared_ptr<TkvListItem> TkvList::TakeAt(int index) {
  if (index < 0 || index >= Count()) return nullptr;
  std::shared_ptr<TkvListItem> item = std::move(items_[index]);
  items_.erase(items_.begin() + index);
  item->RemoveHolder(this);
  return item;
}

bool TkvList::DeleteAt(int index) {
  if (deleting_) return false;
  // The hold ends only after the list is consistent again, because freeing
  // the item may run code that looks at this list.
  return TakeAt(index) != nullptr;
}

bool TkvList::Delete(const TkvListKey& key) {
  if (deleting_) return false;
  return DeleteAt(FindIndex(key));
}

bool TkvList::DeleteItem(const TkvListItem* item) {
  if (deleting_) return false;
  return DeleteAt(IndexOfItem(item));
}

std::shared_ptr<TkvListItem> TkvList::RemoveAt(int index) { return TakeAt(index); }

std::shared_ptr<TkvListItem> TkvList::Remove(const TkvListKey& key) { return TakeAt(FindIndex(key)); }

void TkvList::Clear() {
  if (deleting_) return;
  std::vector<std::shared_ptr<TkvListItem>> doomed;
  // Emptying the list first means an item's destructor that looks at it finds none of the old
  // entries. The swap takes the buffer along, hence the new reserve. Holder records go before the
  // holds do, so an item kept alive elsewhere no longer counts this list.
  doomed.swap(items_);
  items_.reserve(capacity_);
  for (const auto& item : doomed) item->RemoveHolder(this);
  deleting_ = true;
  doomed.clear();
  deleting_ = false;
}

bool TkvList::SetSorted(bool sorted) {
  if (sorted && !sorted_ && !IsEmpty()) return false;
  sorted_ = sorted;
  return true;
}

// Lowering never drops entries: asking for 10 with 70 held gives 70, and the next Insert raises it
// to 134.
void TkvList::SetCapacity(int capacity) {
  capacity_ = std::max(capacity, Count());
  items_.reserve(static_cast<std::size_t>(capacity_));
}

// ---- TkvStringList ----

TkvStringList::TkvStringList() = default;

// The entry cuts text at 255 characters, so texts that differ only after that are one string here
// and the second is refused.
bool TkvStringList::Add(std::string_view text, std::int32_t value) {
  return list_.Insert(std::make_shared<TkvStringListEntry>(text, value, caseSensitive_));
}

int TkvStringList::IndexOf(std::string_view text) const { return list_.FindIndex(text); }

// The view points into the entry's own storage, so it must not be used after the entry is deleted.
std::string_view TkvStringList::String(int index) const {
  const auto* entry = list_.ItemAs<TkvStringListEntry>(index);
  return entry ? std::string_view(entry->KeyText()) : std::string_view();
}

std::int32_t TkvStringList::Value(int index) const {
  const auto* entry = list_.ItemAs<TkvStringListEntry>(index);
  return entry ? entry->value_ : 0;
}

bool TkvStringList::SetValue(int index, std::int32_t value) {
  auto* entry = list_.ItemAs<TkvStringListEntry>(index);
  if (entry == nullptr) return false;
  entry->value_ = value;
  return true;
}

bool TkvStringList::DeleteAt(int index) { return list_.DeleteAt(index); }

bool TkvStringList::Delete(std::string_view text) { return list_.Delete(text); }

bool TkvStringList::SetCaseSensitive(bool caseSensitive) {
  if (caseSensitive == caseSensitive_) return true;
  if (list_.Count() != 0) return false;
  caseSensitive_ = caseSensitive;
  return true;
}

// ---- TkvPointerList ----

TkvPointerList::TkvPointerList() { items_.reserve(TkvList::kGrowth); }

int TkvPointerList::Add(void* p) {
  items_.push_back(p);
  return Count() - 1;
}

void* TkvPointerList::At(int index) const {
  return (index >= 0 && index < Count()) ? items_[index] : nullptr;
}

bool TkvPointerList::Set(int index, void* p) {
  if (index < 0 || index >= Count()) return false;
  items_[index] = p;
  return true;
}

bool TkvPointerList::DeleteAt(int index) {
  if (index < 0 || index >= Count()) return false;
  items_.erase(items_.begin() + index);
  return true;
}

// Out of range, At answers null and DeleteAt changes nothing, so no check is needed here. A stored
// null looks the same to the caller.
void* TkvPointerList::RemoveAt(int index) {
  void* p = At(index);
  DeleteAt(index);
  return p;
}

// A negative count is taken as 0; casting -1 directly would ask for a huge size.
void TkvPointerList::SetCount(int count) { items_.resize(static_cast<std::size_t>(std::max(count, 0)), nullptr); }

// ---- TkvQueue ----

TkvQueue::TkvQueue() { list_.SetSorted(false); }

bool TkvQueue::Enqueue(std::shared_ptr<TkvListItem> item) { return list_.Insert(std::move(item)); }

// Index 0 is the oldest item because the unsorted list appends. Each call shifts the rest down, so
// its cost grows with the queue's length.
std::shared_ptr<TkvListItem> TkvQueue::Dequeue() { return list_.RemoveAt(0); }

}  // namespace tabulon
