// The free space of a BLOB file: deleted segments on a chain through the
// file (header offsets 80 and 88, each segment's next and previous links)
// and, for speed, in a list in memory sorted by size, largest first.
//
// Changes are held back per transaction: a segment a transaction frees, or
// takes from the list, is pending ("add" or "delete") until the transaction
// settles; a commit then puts the freed ones on the list and forgets the
// taken ones, a rollback does the reverse. What a nested level does is kept
// in a log of its own and undone when the level rolls back, so a segment
// never stays on the list (or leaves it) on the strength of a change that
// was rolled back. The chain on disk is changed in the transaction's blocks
// at once and follows the transaction's outcome by itself.
//
// A segment manager is made by its resource manager (blob_resource_mgr.h)
// on first use, reading the list from the chain; every call runs under the
// resource manager's padlock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "storage/blob_blocks.h"

namespace tabulon {

enum class TkvPendingState : std::uint8_t { None, Add, Delete };

// One deleted segment of the sorted list.
struct TkvBLOBSegListItem {
  std::uint32_t size = 0;
  std::uint64_t address = 0;
  TkvPendingState pending = TkvPendingState::None;
};

// A segment granted by NewSegment.
struct TkvBlobGrant {
  std::uint64_t address = kNoSegment;
  std::uint32_t size = 0;
  bool Found() const { return !IsNoSegment(address); }
};

class TkvBaseBLOBSegmentMgr {
 public:
  TkvBaseBLOBSegmentMgr() = default;
  TkvBaseBLOBSegmentMgr(const TkvBaseBLOBSegmentMgr&) = delete;
  TkvBaseBLOBSegmentMgr& operator=(const TkvBaseBLOBSegmentMgr&) = delete;
  virtual ~TkvBaseBLOBSegmentMgr() = default;

  // Reads the list from the file's deleted chain (checked: every entry a
  // deleted segment linked back to the one before, no loop, the header's
  // last entry at the end; server error 51 otherwise).
  void Load(TkvBlobBlocks& blocks);

  // A deleted segment for the transaction of blocks: of the desired size,
  // else of at least minimum (the generations choose differently), split
  // when larger; none when there is no fit. The segment leaves the chain.
  virtual TkvBlobGrant GetRecycledSegment(TkvBlobBlocks& blocks, std::uint32_t minimum, std::uint32_t desired) = 0;
  // A segment of size at the start of a new block; the rest of the block
  // becomes a deleted segment.
  std::uint64_t GetNewSegment(TkvBlobBlocks& blocks, std::uint32_t size);
  // Marks the segment deleted, zeroes it from byte 20, appends it to the
  // chain and holds it pending as "add" for the transaction.
  void FreeSegment(TkvBlobBlocks& blocks, std::uint64_t address);

  // Settling and level ends of a transaction (see the file comment).
  void LevelEnded(const TkvBlockTransaction& txn, int level, bool committed);
  void Settled(const TkvBlockTransaction& txn, bool committed);

  // Diagnostic listings: the list in memory with the calling transaction's
  // pending segments, or the chain on disk.
  std::string DumpInMemory(const TkvBlockTransaction* txn) const;
  std::string DumpOnDisk(TkvBlobBlocks& blocks) const;

  // For tests and the checker: the list in memory, largest first.
  std::vector<TkvBLOBSegListItem> Items() const;
  // The transaction's pending segments in the order they became pending.
  std::vector<TkvBLOBSegListItem> Pending(const TkvBlockTransaction* txn) const;

 protected:
  struct Order {
    bool operator()(const TkvBLOBSegListItem& a, const TkvBLOBSegListItem& b) const {
      return a.size != b.size ? a.size > b.size : a.address < b.address;
    }
  };
  struct PendingChange {
    enum class Kind : std::uint8_t { Added, Removed, TakenFromList } kind;
    int level = 0;
    TkvBLOBSegListItem item;
    std::size_t index = 0;  // Removed: where the item stood
  };
  struct TxnPending {
    std::vector<TkvBLOBSegListItem> items;
    std::vector<PendingChange> log;
  };

  TxnPending& PendingOf(TkvBlobBlocks& blocks);
  // Takes pending segment index (an "add" of the transaction).
  TkvBlobGrant TakePending(TkvBlobBlocks& blocks, std::size_t index, std::uint32_t wanted);
  // Takes a listed segment, split at wanted when larger.
  TkvBlobGrant TakeListed(TkvBlobBlocks& blocks, std::set<TkvBLOBSegListItem, Order>::iterator it,
                          std::uint32_t wanted);
  // Unlinks a deleted segment from the chain on disk.
  void Unlink(TkvBlobBlocks& blocks, std::uint64_t address);
  // Cuts the segment at address (size bytes) to wanted bytes; the rest is
  // freed.
  void Split(TkvBlobBlocks& blocks, std::uint64_t address, std::uint32_t size, std::uint32_t wanted);

  std::set<TkvBLOBSegListItem, Order> list_;
  std::map<const TkvBlockTransaction*, TxnPending> pending_;
};

// The newer generation: minimum and desired sizes.
class TkvBLOBSegmentMgr final : public TkvBaseBLOBSegmentMgr {
 public:
  TkvBlobGrant GetRecycledSegment(TkvBlobBlocks& blocks, std::uint32_t minimum, std::uint32_t desired) override;
};

// The older generation: the desired size alone.
class Tkv210BLOBSegmentMgr final : public TkvBaseBLOBSegmentMgr {
 public:
  TkvBlobGrant GetRecycledSegment(TkvBlobBlocks& blocks, std::uint32_t minimum, std::uint32_t desired) override;
};

}  // namespace tabulon
