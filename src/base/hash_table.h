// Chained hash tables with prime bucket counts that grow with their entries:
// TkvHash keyed by a signed 32-bit number, TkvHash64 by an unsigned 64-bit
// number, and their thread variants with a portal.
//
// Values are untyped pointers the table does not own; a dispose handler, when
// set, is called once with each value that leaves the table (Remove, Clear,
// destruction). Plain tables are not thread-safe; callers of the thread
// variants take the portal (lookups for reading, changes for writing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/read_write_portal.h"

namespace tabulon {

class TkvBaseHashTable {
 public:
  using DisposeHandler = std::function<void(void* value)>;

  // Bucket counts of the size indexes 0 to 15.
  static constexpr std::size_t kSizeCount = 16;
  static constexpr std::size_t kBucketCounts[kSizeCount] = {
      59,    127,   257,    521,    1049,   2099,    4201,    8419,
      16843, 33703, 67409,  134837, 269683, 539389, 1078787, 2157587};

  TkvBaseHashTable(const TkvBaseHashTable&) = delete;
  TkvBaseHashTable& operator=(const TkvBaseHashTable&) = delete;
  // Disposes of every value still held.
  virtual ~TkvBaseHashTable();

  std::size_t Count() const { return count_; }
  std::size_t BucketCount() const { return buckets_.size(); }
  std::size_t SizeIndex() const { return sizeIndex_; }
  bool AtInitialSize() const { return sizeIndex_ == initialIndex_; }

  // Removes every entry, calling the dispose handler once per value. The
  // table is empty before the first handler runs.
  void Clear();

  void SetDisposeHandler(DisposeHandler handler) { dispose_ = std::move(handler); }
  // With shrinking on, a table whose count falls well below its bucket count
  // shrinks one size step at a time, never below its initial size. Off by
  // default.
  void SetShrink(bool shrink) { shrink_ = shrink; }
  bool Shrink() const { return shrink_; }

  // Bucket count of a size index; past 15 each step is 2 * buckets + 1, or
  // 2 * buckets + 3 when the former is divisible by 3.
  static std::size_t BucketCountFor(std::size_t sizeIndex);

 protected:
  // sizeIndex is capped at 15.
  explicit TkvBaseHashTable(std::size_t sizeIndex);

  // The bucket of key among buckets.
  virtual std::size_t BucketOf(std::uint64_t key, std::size_t buckets) const = 0;

  bool AddKey(std::uint64_t key, void* value);
  // Value of key, or null; found tells an entry whose value is null apart.
  void* FindKey(std::uint64_t key, bool* found = nullptr) const;
  bool RemoveKey(std::uint64_t key);
  // Calls visit(key, value) once for every entry present when the walk
  // starts and still present when its turn comes. visit may add and remove
  // entries, the current one included; added entries may or may not be
  // visited.
  void ForEachKey(const std::function<void(std::uint64_t key, void* value)>& visit);

 private:
  struct Node {
    std::uint64_t key;
    void* value;
    std::unique_ptr<Node> next;
  };

  void Rehash(std::size_t sizeIndex);
  void Dispose(void* value);

  std::vector<std::unique_ptr<Node>> buckets_;
  std::size_t count_ = 0;
  std::size_t sizeIndex_;
  std::size_t initialIndex_;
  bool shrink_ = false;
  DisposeHandler dispose_;
};

// Keyed by a signed 32-bit number; the bucket is the key's non-negative
// remainder by the bucket count.
class TkvHash : public TkvBaseHashTable {
 public:
  explicit TkvHash(std::size_t sizeIndex = 0) : TkvBaseHashTable(sizeIndex) {}

  // false (value unchanged) when the key is already there.
  bool Add(std::int32_t key, void* value) { return AddKey(Widen(key), value); }
  void* Find(std::int32_t key) const { return FindKey(Widen(key)); }
  bool Contains(std::int32_t key) const {
    bool found = false;
    FindKey(Widen(key), &found);
    return found;
  }
  // false when the key is absent; otherwise disposes of its value.
  bool Remove(std::int32_t key) { return RemoveKey(Widen(key)); }
  // See ForEachKey: visit may remove entries, every one included.
  void ForEach(const std::function<void(std::int32_t key, void* value)>& visit);

 protected:
  std::size_t BucketOf(std::uint64_t key, std::size_t buckets) const override;

 private:
  static std::uint64_t Widen(std::int32_t key) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(key));
  }
};

// Keyed by an unsigned 64-bit number; the bucket is the key's remainder by
// the bucket count.
class TkvHash64 : public TkvBaseHashTable {
 public:
  explicit TkvHash64(std::size_t sizeIndex = 0) : TkvBaseHashTable(sizeIndex) {}

  bool Add(std::uint64_t key, void* value) { return AddKey(key, value); }
  void* Find(std::uint64_t key) const { return FindKey(key); }
  bool Contains(std::uint64_t key) const {
    bool found = false;
    FindKey(key, &found);
    return found;
  }
  bool Remove(std::uint64_t key) { return RemoveKey(key); }
  void ForEach(const std::function<void(std::uint64_t key, void* value)>& visit) { ForEachKey(visit); }

 protected:
  std::size_t BucketOf(std::uint64_t key, std::size_t buckets) const override;
};

class TkvThreadHash : public TkvHash {
 public:
  using TkvHash::TkvHash;
  void BeginRead() { portal_.BeginRead(); }
  void EndRead() { portal_.EndRead(); }
  void BeginWrite() { portal_.BeginWrite(); }
  void EndWrite() { portal_.EndWrite(); }
  TkvReadWritePortal& Portal() { return portal_; }

 private:
  TkvReadWritePortal portal_;
};

class TkvThreadHash64 : public TkvHash64 {
 public:
  using TkvHash64::TkvHash64;
  void BeginRead() { portal_.BeginRead(); }
  void EndRead() { portal_.EndRead(); }
  void BeginWrite() { portal_.BeginWrite(); }
  void EndWrite() { portal_.EndWrite(); }
  TkvReadWritePortal& Portal() { return portal_; }

 private:
  TkvReadWritePortal portal_;
};

}  // namespace tabulon
