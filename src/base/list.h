// Keyed lists of items, string lists, pointer lists and queues.
//
// Ownership: lists hold their items through std::shared_ptr. An item lives
// while any list (or any outside owner) holds it, so an item held by two
// lists survives deletion from the first and is freed by deletion from the
// second. Each item also knows which lists hold it. Delete drops a list's
// hold; Remove takes the item out and hands the hold to the caller.
//
// A list is not thread-safe; TkvThreadList and TkvThreadQueue carry a portal
// with which the caller brackets every use.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/read_write_portal.h"

namespace tabulon {

class TkvList;

// A key as lists compare it: a short string, a signed or unsigned 32-bit
// number, or an identity.
using TkvListKey = std::variant<std::string_view, std::int32_t, std::uint32_t, const void*>;

// Base of list items.
class TkvListItem {
 public:
  TkvListItem() = default;
  TkvListItem(const TkvListItem&) = delete;
  TkvListItem& operator=(const TkvListItem&) = delete;
  virtual ~TkvListItem() = default;

  // The item's key. A string key views the item's own storage.
  virtual TkvListKey Key() const = 0;
  // -1, 0 or 1 as the item's key is below, equal to or above key. Keys of
  // different kinds order by kind. The default compares strings
  // case-sensitively.
  virtual int CompareKey(const TkvListKey& key) const;

  // Lists holding the item now (a list holding it twice counts twice).
  // Safe to call while other threads change other lists.
  std::size_t HolderCount() const;
  bool IsHeldBy(const TkvList& list) const;

 private:
  friend class TkvList;
  void AddHolder(const TkvList* list);
  void RemoveHolder(const TkvList* list);

  mutable std::mutex holdersMutex_;
  std::vector<const TkvList*> holders_;
};

// Key: a short string (at most 255 characters; longer texts are cut),
// compared case-sensitively.
class TkvStrListItem : public TkvListItem {
 public:
  static constexpr std::size_t kMaxKeyLength = 255;
  explicit TkvStrListItem(std::string_view key);
  TkvListKey Key() const override { return std::string_view(key_); }
  int CompareKey(const TkvListKey& key) const override;
  const std::string& KeyText() const { return key_; }

 private:
  std::string key_;
};

// The same key compared without regard to case (letters a to z only).
class TkvUCStrListItem : public TkvStrListItem {
 public:
  using TkvStrListItem::TkvStrListItem;
  int CompareKey(const TkvListKey& key) const override;
};

// Key: a signed 32-bit number. The item also carries one untyped pointer
// for its owner's use; the item never frees it.
class TkvIntListItem : public TkvListItem {
 public:
  explicit TkvIntListItem(std::int32_t key, void* data = nullptr) : key_(key), data_(data) {}
  TkvListKey Key() const override { return key_; }
  std::int32_t IntKey() const { return key_; }
  void* Data() const { return data_; }
  void SetData(void* data) { data_ = data; }

 private:
  std::int32_t key_;
  void* data_;
};

// Key: an unsigned 32-bit number.
class TkvWord32ListItem : public TkvListItem {
 public:
  explicit TkvWord32ListItem(std::uint32_t key) : key_(key) {}
  TkvListKey Key() const override { return key_; }
  std::uint32_t WordKey() const { return key_; }

 private:
  std::uint32_t key_;
};

// Key: the item's own identity; find it with TkvListKey{item}.
class TkvSelfListItem : public TkvIntListItem {
 public:
  explicit TkvSelfListItem(void* data = nullptr) : TkvIntListItem(0, data) {}
  TkvListKey Key() const override { return static_cast<const void*>(this); }
};

// An array of items, sorted by key (the default, no duplicate keys) or kept
// in insertion order. Room grows in steps of 64 entries.
class TkvList {
 public:
  static constexpr int kGrowth = 64;

  TkvList();
  TkvList(const TkvList&) = delete;
  TkvList& operator=(const TkvList&) = delete;
  virtual ~TkvList();

  // Adds item: a sorted list puts it in key order and refuses (false, list
  // unchanged) a key it already holds; an unsorted list appends. A null item
  // is refused.
  bool Insert(std::shared_ptr<TkvListItem> item);
  // Index of an item with key, -1 when none (the first such item in an
  // unsorted list).
  int FindIndex(const TkvListKey& key) const;
  // Index of this very item, -1 when the list does not hold it.
  int IndexOfItem(const TkvListItem* item) const;
  // The item at index, null when index is out of range.
  TkvListItem* At(int index) const;
  std::shared_ptr<TkvListItem> SharedAt(int index) const;
  template <typename T>
  T* ItemAs(int index) const {
    return dynamic_cast<T*>(At(index));
  }

  int Count() const { return static_cast<int>(items_.size()); }
  bool IsEmpty() const { return items_.empty(); }

  // Delete drops the list's hold (freeing the item when nothing else holds
  // it); false when there is no such entry. Ignored while Clear() runs, so
  // an item whose destructor deletes itself from the list is harmless.
  bool DeleteAt(int index);
  bool Delete(const TkvListKey& key);
  bool DeleteItem(const TkvListItem* item);
  // Remove takes the entry out and hands it to the caller (null when none).
  std::shared_ptr<TkvListItem> RemoveAt(int index);
  std::shared_ptr<TkvListItem> Remove(const TkvListKey& key);
  // Deletes every entry.
  void Clear();

  bool Sorted() const { return sorted_; }
  // Switching to sorted works only on an empty list (false otherwise);
  // switching to unsorted always works.
  bool SetSorted(bool sorted);
  int Capacity() const { return capacity_; }
  // Reserves room for at least capacity entries; never below Count().
  void SetCapacity(int capacity);

 private:
  int SearchSorted(const TkvListKey& key, bool& found) const;
  std::shared_ptr<TkvListItem> TakeAt(int index);

  std::vector<std::shared_ptr<TkvListItem>> items_;
  int capacity_ = 0;
  bool sorted_ = true;
  bool deleting_ = false;
};

// A list with its own portal; callers bracket each use with the portal
// calls (reads under BeginRead, changes under BeginWrite).
class TkvThreadList : public TkvList {
 public:
  void BeginRead() { portal_.BeginRead(); }
  void EndRead() { portal_.EndRead(); }
  void BeginWrite() { portal_.BeginWrite(); }
  void EndWrite() { portal_.EndWrite(); }
  TkvReadWritePortal& Portal() { return portal_; }

 private:
  TkvReadWritePortal portal_;
};

// Strings in a list, each with a 32-bit value; case-sensitive by default;
// sorted, so a string occurs once.
class TkvStringList {
 public:
  TkvStringList();
  TkvStringList(const TkvStringList&) = delete;
  TkvStringList& operator=(const TkvStringList&) = delete;

  // false when the string is already there (its value is then unchanged).
  bool Add(std::string_view text, std::int32_t value = 0);
  int IndexOf(std::string_view text) const;
  // The string and value at index; "" and 0 out of range.
  std::string_view String(int index) const;
  std::int32_t Value(int index) const;
  bool SetValue(int index, std::int32_t value);
  bool DeleteAt(int index);
  bool Delete(std::string_view text);
  void Clear() { list_.Clear(); }
  int Count() const { return list_.Count(); }

  bool CaseSensitive() const { return caseSensitive_; }
  // Changes the comparison; only an empty list can change it (false
  // otherwise), since the order of its strings depends on it.
  bool SetCaseSensitive(bool caseSensitive);

 private:
  TkvList list_;
  bool caseSensitive_ = true;
};

// An unsorted array of untyped pointers; the list never frees them.
class TkvPointerList {
 public:
  TkvPointerList();
  TkvPointerList(const TkvPointerList&) = delete;
  TkvPointerList& operator=(const TkvPointerList&) = delete;

  // Appends p and answers its index.
  int Add(void* p);
  // Null when index is out of range.
  void* At(int index) const;
  bool Set(int index, void* p);
  bool DeleteAt(int index);
  // Takes the entry out and answers it (null when out of range).
  void* RemoveAt(int index);
  void Clear() { items_.clear(); }
  int Count() const { return static_cast<int>(items_.size()); }
  // Grows with null entries or cuts the end off.
  void SetCount(int count);

 private:
  std::vector<void*> items_;
};

// First in, first out over an unsorted list.
class TkvQueue {
 public:
  TkvQueue();
  TkvQueue(const TkvQueue&) = delete;
  TkvQueue& operator=(const TkvQueue&) = delete;
  virtual ~TkvQueue() = default;

  // Appends item; false for a null item.
  bool Enqueue(std::shared_ptr<TkvListItem> item);
  // Takes the first item out and hands it to the caller; null when empty.
  std::shared_ptr<TkvListItem> Dequeue();
  int Count() const { return list_.Count(); }
  TkvListItem* At(int index) const { return list_.At(index); }
  // Deletes the first item with key; false when none.
  bool Delete(const TkvListKey& key) { return list_.Delete(key); }
  void Clear() { list_.Clear(); }

 private:
  TkvList list_;
};

// A queue with a portal: Lock and Unlock take it for writing around every
// use.
class TkvThreadQueue : public TkvQueue {
 public:
  void Lock() { portal_.BeginWrite(); }
  void Unlock() { portal_.EndWrite(); }
  TkvReadWritePortal& Portal() { return portal_; }

 private:
  TkvReadWritePortal portal_;
};

}  // namespace tabulon
