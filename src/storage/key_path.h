// TkvKeyPath: where a walk through a B-tree index stands, kept by cursors
// between calls. It records the blocks and positions from the root down to
// the current entry, the position state, the current key and reference
// (to find the place again after the tree changed), and the index header's
// log sequence number and the file's change count when it was made.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "storage/file_header.h"

namespace tabulon {

enum class TkvPathState : std::uint8_t {
  None = 0,         // not positioned
  BeforeFirst = 1,  // before the first key
  GapBefore = 2,    // on the gap before the entry at the position
  GapAfter = 3,     // on the gap after the entry at the position
  OnKey = 4,        // on the entry at the position
  AfterLast = 5,    // after the last key
};

struct TkvKeyPathLevel {
  std::uint32_t block = 0;
  // In the deepest level the entry index; in the levels above it the child
  // index descended into (child c lies between entries c - 1 and c).
  std::uint32_t position = 0;
};

class TkvKeyPath {
 public:
  void Reset() {
    depth = 0;
    state = TkvPathState::None;
    lsn = 0;
    changeCount = 0;
    key.clear();
    reference = 0;
  }
  bool HasEntry() const {
    return state == TkvPathState::GapBefore || state == TkvPathState::GapAfter || state == TkvPathState::OnKey;
  }

  int depth = 0;
  std::array<TkvKeyPathLevel, kMaxTreeDepth> levels{};
  TkvPathState state = TkvPathState::None;
  std::uint32_t lsn = 0;
  std::uint64_t changeCount = 0;
  // The entry at the position (states 2 to 4).
  std::vector<std::byte> key;
  std::uint64_t reference = 0;
};

}  // namespace tabulon
