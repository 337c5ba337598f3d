/*
 * Stores untyped pointers under 64-bit keys in singly linked bucket chains. Adding, finding and
 * removing each ask the derived class's BucketOf for a chain and then walk it comparing full keys,
 * while Rehash moves the nodes into a larger or smaller bucket array. Values leave through the
 * optional dispose handler, which runs only after the entry has been unlinked and counted out.
 */
#include "base/hash_table.h"

#include <algorithm>

namespace tabulon {

// sizeIndex_ is declared before initialIndex_, so the capped value is ready when initialIndex_
// copies it.
TkvBaseHashTable::TkvBaseHashTable(std::size_t sizeIndex)
    : sizeIndex_(std::min(sizeIndex, kSizeCount - 1)), initialIndex_(sizeIndex_) {
  buckets_.resize(BucketCountFor(sizeIndex_));
}

TkvBaseHashTable::~TkvBaseHashTable() { Clear(); }

std::size_t TkvBaseHashTable::BucketCountFor(std::size_t sizeIndex) {
  if (sizeIndex < kSizeCount) return kBucketCounts[sizeIndex];
  std::size_t buckets = kBucketCounts[kSizeCount - 1];
  // Index 16 takes one step past the table: 2 * 2157587 + 1 = 4315175.
  for (std::size_t i = kSizeCount - 1; i < sizeIndex; ++i) {
    buckets = 2 * buckets + 1;
    if (buckets % 3 == 0) buckets += 2;
  }
  return buckets;
}

void TkvBaseHashTable::Dispose(void* value) {
  if (dispose_) dispose_(value);
}

bool TkvBaseHashTable::AddKey(std::uint64_t key, void* value) {
  std::unique_ptr<Node>& head = buckets_[BucketOf(key, buckets_.size())];
  for (const Node* n = head.get(); n != nullptr; n = n->next.get()) {
    if (n->key == key) return false;
  }
  // The new node takes over the old chain and becomes its head, so no tail walk is needed.
  auto node = std::make_unique<Node>(Node{key, value, std::move(head)});
  head = std::move(node);
  ++count_;
  // With 59 buckets the 237th entry exceeds 4 * 59 = 236 and moves the table to 127. Rehash
  // replaces the bucket array, so head must not be used afterwards.
  if (count_ > 4 * buckets_.size()) Rehash(sizeIndex_ + 1);
  return true;
}

void* TkvBaseHashTable::FindKey(std::uint64_t key, bool* found) const {
  for (const Node* n = buckets_[BucketOf(key, buckets_.size())].get(); n != nullptr; n = n->next.get()) {
    if (n->key == key) {
      if (found) *found = true;
      return n->value;
    }
  }
  if (found) *found = false;
  return nullptr;
}

bool TkvBaseHashTable::RemoveKey(std::uint64_t key) {
  // link addresses the owning pointer, not the node, so the head and later nodes are unlinked the
  // same way.
  std::unique_ptr<Node>* link = &buckets_[BucketOf(key, buckets_.size())];
  while (*link && (*link)->key != key) link = &(*link)->next;
  if (!*link) return false;
  std::unique_ptr<Node> node = std::move(*link);
  *link = std::move(node->next);
  --count_;
  // At 127 buckets this needs 21 entries or fewer, far below the 236 that 59 buckets hold before
  // growing, so the size does not flip back and forth.
  if (shrink_ && sizeIndex_ > initialIndex_ && count_ > 10 && 6 * count_ < buckets_.size()) {
    Rehash(sizeIndex_ - 1);
  }
  // The table is consistent before the handler runs, so the handler may use it.
  void* value = node->value;
  node.reset();
  Dispose(value);
  return true;
}

void TkvBaseHashTable::Clear() {
  std::vector<void*> values;
  values.reserve(count_);
  for (std::unique_ptr<Node>& head : buckets_) {
    // Unlinked one by one: a long chain must not be freed recursively.
    while (head) {
      std::unique_ptr<Node> node = std::move(head);
      head = std::move(node->next);
      values.push_back(node->value);
    }
  }
  count_ = 0;
  for (void* value : values) Dispose(value);
}

void TkvBaseHashTable::ForEachKey(const std::function<void(std::uint64_t key, void* value)>& visit) {
  // Walk a snapshot of the keys and look each one up again: the visitor may
  // remove any entry or make the table grow, and no node pointer survives that.
  std::vector<std::uint64_t> keys;
  keys.reserve(count_);
  for (const std::unique_ptr<Node>& head : buckets_) {
    for (const Node* n = head.get(); n != nullptr; n = n->next.get()) keys.push_back(n->key);
  }
  for (const std::uint64_t key : keys) {
    // A null value is a legal entry, so presence is judged by the flag.
    bool found = false;
    void* value = FindKey(key, &found);
    if (found) visit(key, value);
  }
}

void TkvBaseHashTable::Rehash(std::size_t sizeIndex) {
  // Allocated before any node moves; relinking then reuses the existing nodes.
  std::vector<std::unique_ptr<Node>> fresh(BucketCountFor(sizeIndex));
  for (std::unique_ptr<Node>& head : buckets_) {
    while (head) {
      std::unique_ptr<Node> node = std::move(head);
      head = std::move(node->next);
      std::unique_ptr<Node>& target = fresh[BucketOf(node->key, fresh.size())];
      node->next = std::move(target);
      target = std::move(node);
    }
  }
  buckets_.swap(fresh);
  sizeIndex_ = sizeIndex;
}

// ---- TkvHash ----

std::size_t TkvHash::BucketOf(std::uint64_t key, std::size_t buckets) const {
  // Narrowing restores the sign: key -1 arrives as 0xFFFFFFFF, becomes -1 again, and with 59
  // buckets lands in bucket 58.
  const auto signedKey = static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(key)));
  const auto count = static_cast<std::int64_t>(buckets);
  // A negative key has a negative remainder in C++; fold it into range.
  std::int64_t r = signedKey % count;
  if (r < 0) r += count;
  return static_cast<std::size_t>(r);
}

void TkvHash::ForEach(const std::function<void(std::int32_t key, void* value)>& visit) {
  ForEachKey([&](std::uint64_t key, void* value) {
    visit(static_cast<std::int32_t>(static_cast<std::uint32_t>(key)), value);
  });
}

// ---- TkvHash64 ----

std::size_t TkvHash64::BucketOf(std::uint64_t key, std::size_t buckets) const {
  return static_cast<std::size_t>(key % buckets);
}

}  // namespace tabulon
