// TkvNRecordHash: a set of combinations of N record references, one per
// table of a join. The joiner keeps one to drop the rows an earlier OR-term
// emitted, and one per preserved side of an outer join for the records that
// found a partner. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tabulon {

class TkvNRecordHash {
 public:
  // width: references per combination (1 or more).
  explicit TkvNRecordHash(std::size_t width);

  // Adds the combination (width references); false when it was there.
  bool Insert(std::span<const std::uint64_t> refs);
  bool Contains(std::span<const std::uint64_t> refs) const;
  std::size_t Count() const { return count_; }
  std::size_t Width() const { return width_; }
  void Clear();

 private:
  std::size_t Slot(std::span<const std::uint64_t> refs, std::size_t capacity) const;
  bool Same(std::size_t slot, std::span<const std::uint64_t> refs) const;
  void Grow();

  std::size_t width_;
  std::size_t count_ = 0;
  std::size_t capacity_ = 0;            // slots, a power of two
  std::vector<std::uint64_t> keys_;     // capacity_ * width_
  std::vector<std::uint8_t> used_;      // capacity_
};

}  // namespace tabulon
