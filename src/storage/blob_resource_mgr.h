// The resource manager of one BLOB file: hands out and takes back segments
// through the file's segment manager (blob_segment_mgr.h), which it makes on
// first use, under a padlock that serialises segment allocation per file.
//
// It is the file's participant in every transaction that takes or frees a
// segment (TkvBlockTransaction::Enlist): the transaction, not the locks it
// happens to hold, tells it how each level and the transaction end, so the
// pending changes of every BLOB file a transaction touched are applied or
// dropped, whatever kind of table the file belongs to.
//
// Two generations: TkvBLOBResourceMgr (files created by a version above
// 21000) asks for a minimum and a desired size, Tkv210BLOBResourceMgr for
// the desired size alone. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/blob_segment_mgr.h"

namespace tabulon {

class TkvBaseBLOBResourceMgr : public TkvTransactionParticipant,
                               public std::enable_shared_from_this<TkvBaseBLOBResourceMgr> {
 public:
  // Made through MakeBLOBResourceMgr, owned by a shared pointer.
  ~TkvBaseBLOBResourceMgr() override = default;

  // A segment of at least minimum (rounded up to 64) and at most desired
  // bytes for the transaction of blocks: a recycled one when the lists have
  // one, else the start of a new block. Server errors 184 and 199 when no
  // block can be had; a desired size above the largest segment is an
  // internal error.
  TkvBlobGrant NewSegment(TkvBlobBlocks& blocks, std::uint32_t minimum, std::uint32_t desired);
  // Frees a segment (see TkvBaseBLOBSegmentMgr::FreeSegment).
  void FreeSegment(TkvBlobBlocks& blocks, std::uint64_t address);
  // Applies (committed) or drops what txn left pending.
  void CommitPending(const TkvBlockTransaction& txn) { Settled(txn, true); }
  void RollbackPending(const TkvBlockTransaction& txn) { Settled(txn, false); }

  // "In-memory deleted chain: ..." (the list and txn's pending segments) or
  // the chain on disk as blocks sees it.
  std::string DumpFreeSegments(TkvBlobBlocks& blocks, bool inMemory);
  // Whether the segment manager has been made.
  bool SegmentMgrMade() const;
  // The list in memory, made first when needed (for tests).
  std::vector<TkvBLOBSegListItem> Items(TkvBlobBlocks& blocks);
  std::vector<TkvBLOBSegListItem> Pending(const TkvBlockTransaction* txn) const;
  virtual bool OlderGeneration() const = 0;

  void LevelEnded(const TkvBlockTransaction& txn, int level, bool committed) noexcept override;
  void Settled(const TkvBlockTransaction& txn, bool committed) noexcept override;

 protected:
  TkvBaseBLOBResourceMgr() = default;
  virtual std::unique_ptr<TkvBaseBLOBSegmentMgr> MakeSegmentMgr() const = 0;
  // The sizes asked of the segment manager.
  virtual void RoundSizes(std::uint32_t largest, std::uint32_t& minimum, std::uint32_t& desired) const = 0;

 private:
  TkvBaseBLOBSegmentMgr& SegmentsLocked(TkvBlobBlocks& blocks);

  mutable std::mutex padlock_;
  bool made_ = false;
  std::unique_ptr<TkvBaseBLOBSegmentMgr> segments_;
};

class TkvBLOBResourceMgr final : public TkvBaseBLOBResourceMgr {
 public:
  bool OlderGeneration() const override { return false; }

 protected:
  std::unique_ptr<TkvBaseBLOBSegmentMgr> MakeSegmentMgr() const override;
  void RoundSizes(std::uint32_t largest, std::uint32_t& minimum, std::uint32_t& desired) const override;
};

class Tkv210BLOBResourceMgr final : public TkvBaseBLOBResourceMgr {
 public:
  bool OlderGeneration() const override { return true; }

 protected:
  std::unique_ptr<TkvBaseBLOBSegmentMgr> MakeSegmentMgr() const override;
  void RoundSizes(std::uint32_t largest, std::uint32_t& minimum, std::uint32_t& desired) const override;
};

// The resource manager for a file of the given creating version.
std::shared_ptr<TkvBaseBLOBResourceMgr> MakeBLOBResourceMgr(std::uint32_t creatingVersion);

}  // namespace tabulon
