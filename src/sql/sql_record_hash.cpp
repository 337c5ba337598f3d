/*
 * Keeps the set as an open-addressed hash table in two flat arrays: slot s owns width_ consecutive
 * references in keys_ and one occupied flag in used_. Insert calls Grow before probing, so a
 * quarter of the slots stay free and the linear probes in Insert and Contains end.
 */
#include "sql/sql_record_hash.h"

#include <algorithm>

namespace tabulon {

namespace {

// The shifts fold high bits into the low ones, which are all that Slot keeps.
std::uint64_t Mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace

TkvNRecordHash::TkvNRecordHash(std::size_t width) : width_(std::max<std::size_t>(width, 1)) {}

std::size_t TkvNRecordHash::Slot(std::span<const std::uint64_t> refs, std::size_t capacity) const {
  // Mix(0) is 0, so a zero start would leave leading zero references without effect.
  std::uint64_t h = 0x9E3779B97F4A7C15ULL;
  for (const std::uint64_t r : refs) h = Mix(h ^ r);
  return static_cast<std::size_t>(h) & (capacity - 1);
}

bool TkvNRecordHash::Same(std::size_t slot, std::span<const std::uint64_t> refs) const {
  // Callers must pass exactly width_ references.
  return std::equal(refs.begin(), refs.end(), keys_.begin() + static_cast<std::ptrdiff_t>(slot * width_));
}

void TkvNRecordHash::Grow() {
  const std::size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
  std::vector<std::uint64_t> keys(capacity * width_);
  std::vector<std::uint8_t> used(capacity, 0);
  for (std::size_t s = 0; s < capacity_; ++s) {
    if (used_[s] == 0) continue;
    const std::span<const std::uint64_t> refs(keys_.data() + s * width_, width_);
    // The mask grew, so positions are recomputed; entries are distinct and need no Same test.
    std::size_t at = Slot(refs, capacity);
    while (used[at] != 0) at = (at + 1) & (capacity - 1);
    used[at] = 1;
    std::copy(refs.begin(), refs.end(), keys.begin() + static_cast<std::ptrdiff_t>(at * width_));
  }
  keys_.swap(keys);
  used_.swap(used);
  capacity_ = capacity;
}

bool TkvNRecordHash::Insert(std::span<const std::uint64_t> refs) {
  // With 64 slots the 49th entry grows the table: 49 * 4 = 196 exceeds 192.
  if ((count_ + 1) * 4 > capacity_ * 3) Grow();
  std::size_t at = Slot(refs, capacity_);
  while (used_[at] != 0) {
    if (Same(at, refs)) return false;
    at = (at + 1) & (capacity_ - 1);
  }
  used_[at] = 1;
  std::copy(refs.begin(), refs.end(), keys_.begin() + static_cast<std::ptrdiff_t>(at * width_));
  ++count_;
  return true;
}

bool TkvNRecordHash::Contains(std::span<const std::uint64_t> refs) const {
  // Without slots there is nothing to probe.
  if (capacity_ == 0) return false;
  std::size_t at = Slot(refs, capacity_);
  while (used_[at] != 0) {
    if (Same(at, refs)) return true;
    at = (at + 1) & (capacity_ - 1);
  }
  return false;
}

void TkvNRecordHash::Clear() {
  keys_.clear();
  used_.clear();
  capacity_ = 0;
  count_ = 0;
}

}  // namespace tabulon
