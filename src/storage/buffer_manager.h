// TkvBufferManager: the cache through which every block of every table is
// read and written.
//
// A block is cached as a RAM page (TkvbmRAMPage) holding its committed image.
// A transaction that changes a block gets private modified images
// (TkvbmModifiedBlock), one per nesting level, while every other reader goes
// on seeing the committed image. A nested level whose caller declares its
// changes (TkvUndoMode::DeclaredRanges) takes the image of the level below
// over and keeps only the bytes it overwrote, for its rollback. Nothing
// reaches the disk before the outermost commit, which writes every changed
// block (blocks 0 to 2 of a file last), stamps each with the transaction's
// number, and only then makes the new images the committed ones. Memory stays within MaxRAM: clean pages
// of disk files give way (least recently used first: a hit marks its page,
// and a walk that reaches a marked page moves it to the newest end) and
// pages of memory-only files move to temporary storage. Block 0 and a disk file's
// page with modified images never give way; such pages stay off the
// eviction order while they have those images, so a page request costs the
// same however many pages the open transactions hold. A page that is
// handed out and not yet released is never reused; a disk file's clean
// page held 300 000 ms after its last hand-out leaves the cache (its
// memory stays the holder's until the release), a memory-only page never
// while held.
//
// All operations take the manager's padlock, except the release of a
// handle, which only drops the page's use count unless the page waits for
// its last release, and a read of a cached committed block (GetBlock,
// GetHeaderBlock not for update, BlockLSN), which takes no lock when the
// block is cached and its reader has not changed it; block images handed
// out are used by the caller outside the padlock, under the engine's locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/padlock.h"
#include "base/read_write_portal.h"
#include "os/clock.h"
#include "os/file_system.h"
#include "storage/image_arena.h"

namespace tabulon {

class TkvBaseTempStorage;
class TkvBufferManager;
class TkvFileRecord;
struct TkvbmRAMPage;
struct TkvbmModifiedBlock;
struct TkvbmFileCache;

// ---- the journal seam --------------------------------------------------------

// What an outermost commit tells a journal. The commit calls AddImages for
// every changed block of a disk file before it writes any table block, then
// MarkComplete, writes the tables, and calls Finish after the last table
// write. A rollback, or a commit that failed before its writes completed,
// calls Abandon.
class TkvCommitJournal {
 public:
  TkvCommitJournal() = default;
  TkvCommitJournal(const TkvCommitJournal&) = delete;
  TkvCommitJournal& operator=(const TkvCommitJournal&) = delete;
  virtual ~TkvCommitJournal() = default;

  // One block: before is the committed image, after the image to be written
  // (both plain, already stamped with the transaction number).
  virtual void AddImages(const std::string& fileName, std::uint32_t block, std::uint32_t blockSize,
                         std::span<const std::byte> before, std::span<const std::byte> after) = 0;
  // Every image is durable; recovery may now redo the commit.
  virtual void MarkComplete() = 0;
  // The tables hold the commit durably; the journal may go. Must not throw.
  virtual void Finish() noexcept = 0;
  // The commit will not happen; the journal may go. Must not throw.
  virtual void Abandon() noexcept = 0;
};

// A journal that records nothing.
class TkvNoJournal final : public TkvCommitJournal {
 public:
  void AddImages(const std::string&, std::uint32_t, std::uint32_t, std::span<const std::byte>,
                 std::span<const std::byte>) override {}
  void MarkComplete() override {}
  void Finish() noexcept override {}
  void Abandon() noexcept override {}
};

// ---- transactions ------------------------------------------------------------

class TkvBlockTransaction;

// Something that keeps state of its own for a transaction beside the block
// images (the BLOB free-segment lists of a file): a transaction tells every
// participant it enlisted how each nested level and the transaction itself
// end, so that what a rolled-back level did is forgotten with its blocks.
// The buffer manager calls these after it ended the level, without its
// padlock held, from the thread ending the transaction. None may throw.
class TkvTransactionParticipant {
 public:
  TkvTransactionParticipant() = default;
  TkvTransactionParticipant(const TkvTransactionParticipant&) = delete;
  TkvTransactionParticipant& operator=(const TkvTransactionParticipant&) = delete;
  virtual ~TkvTransactionParticipant() = default;

  // Nested level `level` of txn ended: committed into the level below, or
  // rolled back.
  virtual void LevelEnded(const TkvBlockTransaction& txn, int level, bool committed) noexcept = 0;
  // What txn changed so far is on disk (committed: an outermost commit, or a
  // subset commit when the transaction goes on) or undone (an outermost
  // rollback).
  virtual void Settled(const TkvBlockTransaction& txn, bool committed) noexcept = 0;
};

// One nesting level of a block transaction: the modified blocks made at it.
struct TkvSrTransactionLevel {
  int number = 0;
  TkvbmModifiedBlock* first = nullptr;  // intrusive list through levelPrev/levelNext
  TkvbmModifiedBlock* last = nullptr;
};

// The block-level part of a transaction: its number (stamped into every
// block it commits), its changed pages in the order first changed, its
// nesting levels and the bytes its new blocks add to the files. Level 0 is
// open from construction; StartLevel pushes a nested one; the manager's
// Commit and Rollback end the innermost level. Not copyable; used by one
// thread at a time.
class TkvBlockTransaction {
 public:
  explicit TkvBlockTransaction(std::uint32_t number, TkvCommitJournal* journal = nullptr);
  // Rolls back what is still open. A transaction must end before the
  // buffer manager it changed blocks through is destroyed.
  ~TkvBlockTransaction();
  TkvBlockTransaction(const TkvBlockTransaction&) = delete;
  TkvBlockTransaction& operator=(const TkvBlockTransaction&) = delete;

  std::uint32_t Number() const { return number_; }
  void SetNumber(std::uint32_t number) { number_ = number; }
  // The innermost level's number; -1 once the outermost level has ended.
  int Level() const { return static_cast<int>(levels_.size()) - 1; }
  bool Active() const { return !levels_.empty(); }
  void StartLevel();
  std::uint64_t BytesAdded() const { return bytesAdded_; }
  // Counts a new block of a disk file (checked against free space at commit).
  void NoteBytesAdded(std::uint64_t bytes) { bytesAdded_ += bytes; }
  // The journal of the next outermost commit (null: none). Not owned.
  void SetJournal(TkvCommitJournal* journal) { journal_ = journal; }
  TkvCommitJournal* Journal() const { return journal_; }
  // Pages changed so far.
  std::size_t PageCount() const { return pageCount_; }
  // Whether the last outermost commit attempt began writing table blocks
  // (a failure before that point left every file untouched).
  bool TableWritesStarted() const { return writesStarted_; }
  // Whether a failed commit left written blocks it could not put back; a
  // rollback retries them.
  bool UndoPending() const { return !undoPending_.empty(); }

  // Makes participant hear how the transaction's levels and the
  // transaction end (once, however often enlisted). Held weakly: a
  // participant that goes first is skipped.
  void Enlist(const std::shared_ptr<TkvTransactionParticipant>& participant);

 private:
  friend class TkvBufferManager;
  // Tells the participants; after an outermost end they are dropped.
  void NotifyLevelEnded(int level, bool committed) noexcept;
  void NotifySettled(bool committed, bool ended) noexcept;
  std::vector<std::weak_ptr<TkvTransactionParticipant>> participants_;
  std::uint32_t number_;
  TkvCommitJournal* journal_;
  std::vector<TkvSrTransactionLevel> levels_;
  TkvbmRAMPage* firstPage_ = nullptr;  // intrusive list through txPrev/txNext
  TkvbmRAMPage* lastPage_ = nullptr;
  std::size_t pageCount_ = 0;
  std::uint64_t bytesAdded_ = 0;
  TkvBufferManager* manager_ = nullptr;
  // Blocks a failed commit wrote and could not put back; a rollback retries.
  std::vector<TkvbmRAMPage*> undoPending_;
  bool writesStarted_ = false;
};

// ---- block handles -------------------------------------------------------------

// How a nested level keeps what a block held below it, for its rollback.
// WholeImage: the level gets a copy of the block, and the caller may change
// any byte. DeclaredRanges: the level takes the image over and saves only
// the bytes the caller declares through TkvBlockHandle::Changing before it
// changes them; every change must be declared. Outermost levels, and blocks
// of memory-only files, always copy.
enum class TkvUndoMode { WholeImage, DeclaredRanges };

// An image handed out by the manager; releasing it (destructor or Release)
// lets the page be evicted again. Move-only. An image taken for update is
// the transaction's image of its current level: after StartLevel the block
// must be asked for again before it is changed.
class TkvBlockHandle {
 public:
  TkvBlockHandle() = default;
  ~TkvBlockHandle() { Release(); }
  TkvBlockHandle(TkvBlockHandle&& other) noexcept { *this = std::move(other); }
  TkvBlockHandle& operator=(TkvBlockHandle&& other) noexcept;
  TkvBlockHandle(const TkvBlockHandle&) = delete;
  TkvBlockHandle& operator=(const TkvBlockHandle&) = delete;

  std::byte* data() const { return image_; }
  std::uint32_t size() const { return size_; }
  std::span<std::byte> bytes() const { return {image_, size_}; }
  std::uint32_t Block() const { return block_; }
  // The block's log sequence number as BlockLSN answered it for the
  // handle's reader when the handle was handed out.
  std::uint32_t Lsn() const { return lsn_; }
  explicit operator bool() const { return image_ != nullptr; }
  // To be called before bytes [offset, offset + length) of an image taken
  // for update with DeclaredRanges are changed; saves them for a rollback
  // of the level when the level keeps ranges, else does nothing.
  void Changing(std::uint32_t offset, std::uint32_t length);
  void Changing(const std::byte* at, std::size_t length) {
    Changing(static_cast<std::uint32_t>(at - image_), static_cast<std::uint32_t>(length));
  }
  // The same for a move of bytes [offset, offset + length) distance bytes
  // up: declares every byte of [offset, offset + length + distance), so the
  // caller may also write into the first distance bytes after the move.
  // Saves only the distance bytes the move overwrites.
  void ShiftingUp(std::uint32_t offset, std::uint32_t length, std::uint32_t distance);
  void ShiftingUp(const std::byte* at, std::size_t length, std::size_t distance) {
    ShiftingUp(static_cast<std::uint32_t>(at - image_), static_cast<std::uint32_t>(length),
               static_cast<std::uint32_t>(distance));
  }
  void Release() noexcept;

 private:
  friend class TkvBufferManager;
  TkvBufferManager* manager_ = nullptr;
  TkvbmRAMPage* page_ = nullptr;
  std::byte* image_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t block_ = 0;
  std::uint32_t lsn_ = 0;
};

// ---- the manager -------------------------------------------------------------

struct TkvBufferStats {
  std::uint64_t pages = 0;          // pages bound to a block
  std::uint64_t recycled = 0;       // pages waiting for reuse
  std::uint64_t reads = 0;          // blocks read from disk
  std::uint64_t writes = 0;         // blocks written to disk
  std::uint64_t evictions = 0;      // clean pages that gave way
  std::uint64_t movedOut = 0;       // pages of memory-only files moved to temporary storage
  std::uint64_t examined = 0;       // pages the eviction walks looked at
};

class TkvBufferManager {
 public:
  // tempFolder: where temporary storage goes. The file system serves the
  // temporary storage; table files use their own record's.
  explicit TkvBufferManager(std::string tempFolder = ".",
                            os::TkvFileSystem& fileSystem = os::TkvFileSystem::Default(),
                            os::TkvClock& clock = os::TkvClock::Default());
  ~TkvBufferManager();
  TkvBufferManager(const TkvBufferManager&) = delete;
  TkvBufferManager& operator=(const TkvBufferManager&) = delete;

  // Readers of committed content whose one step reads several blocks (a
  // B-tree descent and the record it leads to, outside any transaction)
  // hold this for reading; an outermost commit holds it for writing while
  // it publishes its blocks, so such a step sees either all of a commit or
  // none of it. A thread may not commit while it holds it for reading.
  TkvReadWritePortal& CommitPortal() { return commitPortal_; }

  // Makes the manager serve a file (done by the first block request too).
  void AttachFile(TkvFileRecord& file);
  // Forgets every page of the file: pages of an open transaction leave it.
  void RemoveFile(TkvFileRecord& file);

  // Block 0 of a file. The first request of a disk file reads the whole
  // block (its header must have been checked with ReadHeader).
  TkvBlockHandle GetHeaderBlock(TkvFileRecord& file, TkvBlockTransaction* txn, bool forUpdate,
                                TkvUndoMode mode = TkvUndoMode::WholeImage);
  // Block 0 of a file being created: a page filled with 0x46, taken for
  // update by txn, without reading the disk.
  TkvBlockHandle CreateHeaderBlock(TkvFileRecord& file, TkvBlockTransaction& txn);
  // Any block. A block not cached is read from disk (unscrambled); a block
  // number of 0 or not below the used block count that txn sees raises
  // server error 33. Without a transaction (txn null) only reading is
  // allowed and the committed image is handed out.
  TkvBlockHandle GetBlock(TkvFileRecord& file, std::uint32_t block, TkvBlockTransaction* txn, bool forUpdate,
                          TkvUndoMode mode = TkvUndoMode::WholeImage);
  // A block for txn to fill: its newest image is filled with 0x46. The page
  // is bound without reading when the block lies past the file's committed
  // end; a block below it (a reused free block) is read first, so that its
  // committed image stays the one on disk.
  TkvBlockHandle AddBlock(TkvFileRecord& file, TkvBlockTransaction& txn, std::uint32_t block);
  // Points handle (a block handed out by this manager, still held) at txn's
  // image of its block for update, as GetBlock with forUpdate would hand it
  // out, without looking the block up again.
  void TakeHandleForUpdate(TkvBlockHandle& handle, TkvBlockTransaction& txn,
                           TkvUndoMode mode = TkvUndoMode::WholeImage);
  // Takes an already cached block for update; nothing when it is not cached.
  void TouchBlockForUpdate(TkvFileRecord& file, std::uint32_t block, TkvBlockTransaction& txn);
  // The block's log sequence number as reader sees it: the owning
  // transaction's number while reader itself has the block modified, else
  // offset 12 of its committed image (what every other reader reads).
  std::uint32_t BlockLSN(TkvFileRecord& file, std::uint32_t block, const TkvBlockTransaction* reader);
  // After the transaction numbers start again from 2: every cached
  // committed image no transaction has modified gets number 1, so paths
  // stamped before stay stale and every later commit stamps a new number.
  void ResetUnmodifiedLSNs();

  // Ends the innermost level. At a nested level its images pass to the level
  // below. At the outermost level the changed blocks are written (see the
  // class comment); a failure (server error 199 for disk space, a write
  // error) leaves every change in place as modified images, puts back what
  // was written, and the transaction may be rolled back.
  void Commit(TkvBlockTransaction& txn);
  // Writes what txn changed so far as an outermost commit does, keeps the
  // transaction open, and drops the written clean pages. Without the
  // journal unless useJournal (then through txn's journal, as Commit).
  void CommitAndDropPages(TkvBlockTransaction& txn, bool useJournal = false);
  // The full names of the disk files whose blocks txn has changed (with
  // onlyFile, that file when it is one of them), each once.
  std::vector<std::string> ChangedFiles(TkvBlockTransaction& txn, TkvFileRecord* onlyFile = nullptr);
  // Writes txn's changed blocks of one file at once; they become committed.
  // The write bypasses any journal: callers go through the transaction
  // manager's FlushFile, which first neutralises the journals naming the
  // file.
  void FlushFile(TkvFileRecord& file, TkvBlockTransaction& txn);
  // Ends the innermost level, discarding its images; at the outermost level
  // blocks added in the transaction are forgotten.
  void Rollback(TkvBlockTransaction& txn);

  void SetMaxRAM(std::uint32_t megabytes);
  // A finer limit, for tests and small installations.
  void SetMaxRAMBytes(std::uint64_t bytes);
  std::uint64_t MaxRAMBytes() const { return maxRamBytes_; }
  std::uint64_t RAMInUse() const { return ramInUse_.load(std::memory_order_relaxed); }
  std::uint64_t RAMInUseMB() const { return RAMInUse() / 1'048'576; }
  // Replaces the temporary storage (only while no page is in it).
  void SetTempStorageSize(std::uint32_t megabytes);
  std::uint32_t TempStorageSizeMB() const { return tempStorageMB_; }
  // Frees every recycled page and spare image (flags are accepted for the
  // pools of a later build; this one allocates images from the heap).
  void ReleaseMemory(std::uint32_t poolFlags = 0);

  TkvBufferStats Stats() const;
  // Whether the block of the file is in the cache.
  bool IsCached(TkvFileRecord& file, std::uint32_t block);

 private:
  friend class TkvBlockHandle;
  friend class TkvBlockTransaction;

  TkvbmFileCache& CacheOf(TkvFileRecord& file);
  TkvbmRAMPage* FindPage(TkvFileRecord& file, std::uint32_t block);
  // A page bound to the block. Without a committed image only for a block
  // past the committed end of a disk file, which nobody but its adder sees
  // before the commit makes the written image the committed one.
  TkvbmRAMPage* ObtainPage(TkvFileRecord& file, std::uint32_t block, bool committedImage = true);
  void BindPage(TkvbmRAMPage* page, TkvFileRecord& file, std::uint32_t block);
  void UnbindPage(TkvbmRAMPage* page);
  void RecyclePage(TkvbmRAMPage* page);
  void DestroyPage(TkvbmRAMPage* page);
  bool MayGiveWay(TkvbmRAMPage* page, bool forTrim);
  void MoveOut(TkvbmRAMPage* page);
  void BringBack(TkvbmRAMPage* page);
  void ReadBlockImage(TkvFileRecord& file, std::uint32_t block, std::byte* image);
  void WriteBlockImage(TkvFileRecord& file, std::uint32_t block, const std::byte* image);
  std::uint32_t VisibleUsedBlocks(TkvFileRecord& file, TkvBlockTransaction* txn);
  void TakeForUpdate(TkvbmRAMPage* page, TkvBlockTransaction& txn, TkvUndoMode mode = TkvUndoMode::WholeImage);
  // Gives the level below a level that keeps ranges its own image again;
  // the level then holds a whole copy.
  void EndRanges(TkvbmModifiedBlock* block);
  // A new image holding what the level below a level that keeps ranges
  // held: the level's image with its log undone (and checked).
  TkvImage ImageBelow(TkvbmModifiedBlock* block);
  // Raises when undone, the level's image (with its log undone) is not the
  // image the level began from: a change was made outside the declared
  // ranges. Checked in debug builds, once per level.
  void CheckRanges(TkvbmModifiedBlock* block, const std::byte* undone);
  TkvBlockHandle HandOut(TkvbmRAMPage* page, TkvBlockTransaction* txn);
  void Release(TkvbmRAMPage* page) noexcept;
  // The work of a page's last release (under the padlock, use count 0).
  void FinishRelease(TkvbmRAMPage* page);
  void SweepReleased();
  // Marks a hit (no list change, no padlock needed).
  void TouchLru(TkvbmRAMPage* page);
  // For the walks: a marked page, while chances last, loses its mark and
  // moves to the newest end; true when it did.
  bool SecondChance(TkvbmRAMPage* page, std::uint64_t& chances);
  // Lets ReadCommitted hand out the page's committed image (a disk file's
  // bound page whose committed image is in memory); no-op otherwise.
  void Publish(TkvbmRAMPage* page);
  // Stops that; true when no handle holds the page (checked after, so a
  // lookup racing with it either fails or is seen).
  bool Unpublish(TkvbmRAMPage* page);
  // The committed image of a cached, published block without the padlock;
  // an empty handle when the padlocked path must answer (not cached, not
  // published, txn has the block or the header modified, block past the
  // committed end).
  TkvBlockHandle ReadCommitted(TkvFileRecord& file, std::uint32_t block, const TkvBlockTransaction* txn);
  void LruRemove(TkvbmRAMPage* page);
  void LruAppend(TkvbmRAMPage* page);
  void TxAppend(TkvBlockTransaction& txn, TkvbmRAMPage* page);
  void TxRemove(TkvBlockTransaction& txn, TkvbmRAMPage* page);
  // The page leaves txn's list and has no owner any more (its modified
  // images are gone); a bound page rejoins the eviction order.
  void Disown(TkvBlockTransaction& txn, TkvbmRAMPage* page);
  void LevelAppend(TkvSrTransactionLevel& level, TkvbmModifiedBlock* block);
  void LevelRemove(TkvSrTransactionLevel& level, TkvbmModifiedBlock* block);
  void PopModified(TkvbmRAMPage* page);
  void DropModified(TkvbmRAMPage* page);
  void CommitLevel(TkvBlockTransaction& txn);
  void RollbackLevel(TkvBlockTransaction& txn);
  // Called with lock held; returns with it held. With a portal the journal
  // and table writes run without the padlock and the new images are
  // published under the portal's write side.
  void CommitPages(TkvBlockTransaction& txn, TkvFileRecord* onlyFile, bool useJournal, bool dropPages,
                   std::unique_lock<TkvPadlock>& lock, TkvReadWritePortal* publishPortal);
  void RollbackOutermost(TkvBlockTransaction& txn);
  void RetryUndo(TkvBlockTransaction& txn);
  void Trim();
  TkvImage AllocateImage(std::uint32_t size);
  TkvImage NewImage(std::uint32_t size);
  TkvImage CopyImage(const std::byte* source, std::uint32_t size);
  // Gives the image back to the arena (null: nothing) and counts it out.
  void FreeImage(TkvImage& image);
  void RetireImage(TkvbmRAMPage* page, TkvImage image);
  TkvBaseTempStorage& TempStorage();

  // Taken before padlock_ whenever both are held.
  TkvReadWritePortal commitPortal_;
  mutable TkvPadlock padlock_;
  // Every image comes from here; declared before the pages and spare levels
  // that hold images, so it goes after them.
  TkvImageArena arena_;
  std::string tempFolder_;
  os::TkvFileSystem& fileSystem_;
  os::TkvClock& clock_;
  std::uint64_t maxRamBytes_ = 10ull * 1'048'576;
  // Changed under the padlock; read without it by the statistics and the
  // rebuilds' memory bound, hence atomic.
  std::atomic<std::uint64_t> ramInUse_{0};
  std::uint32_t tempStorageMB_ = 0;
  std::unique_ptr<TkvBaseTempStorage> tempStorage_;

  // Owner of every page. A page is never freed while the manager lives
  // (lookups without the padlock may look at any page they found); a page
  // whose images were freed waits in bare_ to be bound again.
  std::vector<std::unique_ptr<TkvbmRAMPage>> pages_;
  std::vector<TkvbmRAMPage*> bare_;
  TkvbmRAMPage* lruFirst_ = nullptr;                  // oldest
  TkvbmRAMPage* lruLast_ = nullptr;                   // newest
  std::uint64_t lruCount_ = 0;                        // pages on the list
  std::vector<TkvbmRAMPage*> recycled_;
  // Pages unbound while handed out, waiting for their last release.
  std::vector<TkvbmRAMPage*> orphans_;
  std::unordered_map<TkvFileRecord*, std::unique_ptr<TkvbmFileCache>> files_;
  static constexpr std::size_t kSpareModified = 64;
  std::vector<std::unique_ptr<TkvbmModifiedBlock>> spareModified_;
  TkvBufferStats stats_;  // under the padlock, but for writes
  // Blocks written: counted by commits that write without the padlock.
  std::atomic<std::uint64_t> writes_{0};
};

}  // namespace tabulon
