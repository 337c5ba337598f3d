#include "storage/buffer_manager.h"

#include <algorithm>
#include <optional>
#include <array>
#include <cstring>
#include <mutex>

#include "base/exceptions.h"
#include "base/temp_storage.h"
#include "storage/file_header.h"
#include "storage/scramble.h"
#include "storage/table_file.h"

namespace tabulon {

// ---- internal structures -------------------------------------------------------

// A block's image at one level. A level that keeps ranges has taken over
// the image of the level below (whose image is then null) and saved, in
// undo, the bytes each change overwrote: undone from the newest entry back,
// they give the image below back exactly.
struct TkvbmModifiedBlock {
  TkvbmRAMPage* page = nullptr;
  int level = 0;
  bool ranges = false;
  TkvImage image;
  std::int64_t tempSlot = -1;  // slot in temporary storage while moved out
  std::unique_ptr<TkvbmModifiedBlock> older;
  TkvbmModifiedBlock* levelPrev = nullptr;
  TkvbmModifiedBlock* levelNext = nullptr;
  // Entries read back from the log's end: the saved bytes, then the offset,
  // length and shift of the change (4 bytes each). Shift 0: the bytes saved
  // are those of [offset, offset + length). Shift d: bytes [offset, offset +
  // length) moved d bytes up, and the d bytes saved are those the move
  // overwrote past the range's end.
  std::vector<std::byte> undo;
#ifndef NDEBUG
  // The image below as it was when the ranges began; every level end checks
  // that undoing the log gives it back, so a change made without declaring
  // its range is caught.
  std::unique_ptr<std::byte[]> expected;
#endif
};

namespace {

constexpr std::size_t kUndoTrailer = 12;

void AppendUndo(std::vector<std::byte>& undo, const std::byte* saved, std::uint32_t savedLength,
                std::uint32_t offset, std::uint32_t length, std::uint32_t shift) {
  std::byte trailer[kUndoTrailer];
  StoreU32(trailer, offset);
  StoreU32(trailer + 4, length);
  StoreU32(trailer + 8, shift);
  undo.insert(undo.end(), saved, saved + savedLength);
  undo.insert(undo.end(), trailer, trailer + kUndoTrailer);
}

// Undoes the logged changes, newest first.
void ApplyUndo(const std::vector<std::byte>& undo, std::byte* image, std::uint32_t size) {
  std::size_t end = undo.size();
  while (end > 0) {
    if (end < kUndoTrailer) RaiseInternalError("undo log damaged");
    const std::byte* trailer = undo.data() + end - kUndoTrailer;
    const std::uint32_t offset = LoadU32(trailer);
    const std::uint32_t length = LoadU32(trailer + 4);
    const std::uint32_t shift = LoadU32(trailer + 8);
    const std::uint32_t saved = shift == 0 ? length : shift;
    if (end - kUndoTrailer < saved || offset > size || length > size - offset || shift > size - offset - length) {
      RaiseInternalError("undo log damaged");
    }
    const std::byte* bytes = trailer - saved;
    if (shift == 0) {
      std::memcpy(image + offset, bytes, length);
    } else {
      std::memmove(image + offset, image + offset + shift, length);
      std::memcpy(image + offset + length, bytes, shift);
    }
    end -= kUndoTrailer + saved;
  }
}

}  // namespace

// Every block request reads and writes the first group of members, so they
// share one cache line: a lookup of a block not touched lately costs one
// miss for its page, not three.
//
// A request for a cached committed image takes no lock (ReadCommitted): it
// counts itself in useCount, then checks that the page is still published
// for the file and block (servedBy, servedBlock) and takes committedView.
// Whoever unpublishes a page clears servedBy before it looks at the use
// count, and a commit that replaces the committed image stores the new
// committedView before it looks at the use count (both sequentially
// consistent), so either the reader sees the change or the writer sees the
// reader and keeps what it reads alive (the page held, the old image
// retired until the release).
struct alignas(64) TkvbmRAMPage {
  std::atomic<TkvbmFileCache*> servedBy{nullptr};  // set while the committed image is read without the padlock
  std::atomic<std::uint32_t> servedBlock{0};
  std::atomic<int> useCount{0};
  std::atomic<std::byte*> committedView{nullptr};  // committed.get() while published
  std::atomic<std::uint32_t> committedLsn{0};      // offset 12 of the committed image while published
  // Counts every publication and unpublication, so that BlockLSN can read
  // committedLsn without holding the page and tell whether the page was
  // published for the same block throughout.
  std::atomic<std::uint32_t> publications{0};
  // The transaction whose modified images these are. Written under the
  // padlock, read without it only to compare with the reader's own.
  std::atomic<TkvBlockTransaction*> owner{nullptr};
  // The clock's tick at the last hand-out.
  std::atomic<std::uint64_t> lastUse{0};
  // Set by every hand-out; the eviction walk clears it and gives the page
  // another round at the newest end instead of moving it on every hit.
  std::atomic<bool> referenced{false};
  // Set under the padlock while the last release has work to do (images
  // retired, or the page orphaned, while handed out). A release that finds
  // it clear only drops the use count and never takes the padlock.
  std::atomic<bool> releaseWork{false};
  TkvFileRecord* file = nullptr;  // null: recycled, or orphaned while still handed out
  TkvImage committed;
  std::unique_ptr<TkvbmModifiedBlock> newest;
  std::uint32_t block = 0;
  std::uint32_t blockSize = 0;
  bool fresh = false;
  bool ordinary = true;  // a disk file's page
  bool movedOut = false;
  bool inLru = false;
  bool inRecycle = false;
  bool inOrphans = false;
  // The rest is used by list changes, eviction and temporary storage.
  std::int64_t tempSlot = -1;
  std::byte* lastHandedOut = nullptr;
  TkvbmRAMPage* lruPrev = nullptr;
  TkvbmRAMPage* lruNext = nullptr;
  TkvbmRAMPage* txPrev = nullptr;
  TkvbmRAMPage* txNext = nullptr;
  // Images replaced while the page was handed out; freed at the last release.
  std::vector<TkvImage> retired;
};

namespace {

// How long a page may stay held before it may give way all the same, so
// that a forgotten release cannot pin a cached block for ever.
constexpr std::uint64_t kLongHoldMs = 300'000;

int Holders(const TkvbmRAMPage* page, std::memory_order order = std::memory_order_seq_cst) {
  return page->useCount.load(order);
}

// Four-step radix table of a file's pages by block number, one byte per step
// from the high byte down. Lookups run without the padlock, so a node, once
// made, stays until the file leaves the manager (the file cache owns every
// node); links are atomic and changed only under the padlock.
struct TkvbmLeafNode {
  std::array<std::atomic<TkvbmRAMPage*>, 256> pages{};
};
struct TkvbmMidNode {
  std::array<std::atomic<TkvbmLeafNode*>, 256> children{};
};
struct TkvbmUpperNode {
  std::array<std::atomic<TkvbmMidNode*>, 256> children{};
};

template <typename Node>
Node* Child(std::atomic<Node*>& link, std::vector<std::unique_ptr<Node>>& owned) {
  Node* node = link.load(std::memory_order_relaxed);
  if (node == nullptr) {
    owned.push_back(std::make_unique<Node>());
    node = owned.back().get();
    link.store(node, std::memory_order_release);
  }
  return node;
}

}  // namespace

struct TkvbmFileCache {
  TkvFileRecord* file = nullptr;
  std::atomic<TkvbmRAMPage*> header{nullptr};
  // The used block count of the header's committed image, for lookups
  // without the padlock (0 until known).
  std::atomic<std::uint32_t> committedUsed{0};
  std::array<std::atomic<TkvbmUpperNode*>, 256> roots{};
  std::size_t pageCount = 0;
  std::vector<std::unique_ptr<TkvbmUpperNode>> uppers;
  std::vector<std::unique_ptr<TkvbmMidNode>> mids;
  std::vector<std::unique_ptr<TkvbmLeafNode>> leaves;

  // Safe without the padlock.
  TkvbmRAMPage* Find(std::uint32_t block) const {
    const TkvbmUpperNode* upper = roots[block >> 24].load(std::memory_order_acquire);
    if (upper == nullptr) return nullptr;
    const TkvbmMidNode* mid = upper->children[(block >> 16) & 0xFF].load(std::memory_order_acquire);
    if (mid == nullptr) return nullptr;
    const TkvbmLeafNode* leaf = mid->children[(block >> 8) & 0xFF].load(std::memory_order_acquire);
    if (leaf == nullptr) return nullptr;
    return leaf->pages[block & 0xFF].load(std::memory_order_acquire);
  }

  void Insert(std::uint32_t block, TkvbmRAMPage* page) {
    TkvbmUpperNode* upper = Child(roots[block >> 24], uppers);
    TkvbmMidNode* mid = Child(upper->children[(block >> 16) & 0xFF], mids);
    TkvbmLeafNode* leaf = Child(mid->children[(block >> 8) & 0xFF], leaves);
    auto& slot = leaf->pages[block & 0xFF];
    if (slot.load(std::memory_order_relaxed) == nullptr) ++pageCount;
    slot.store(page, std::memory_order_release);
  }

  void Erase(std::uint32_t block) {
    TkvbmUpperNode* upper = roots[block >> 24].load(std::memory_order_relaxed);
    if (upper == nullptr) return;
    TkvbmMidNode* mid = upper->children[(block >> 16) & 0xFF].load(std::memory_order_relaxed);
    if (mid == nullptr) return;
    TkvbmLeafNode* leaf = mid->children[(block >> 8) & 0xFF].load(std::memory_order_relaxed);
    if (leaf == nullptr) return;
    auto& slot = leaf->pages[block & 0xFF];
    if (slot.load(std::memory_order_relaxed) == nullptr) return;
    slot.store(nullptr, std::memory_order_release);
    --pageCount;
  }

  template <typename F>
  void ForEach(F&& f) const {
    for (const auto& leaf : leaves) {
      for (const auto& slot : leaf->pages) {
        if (TkvbmRAMPage* page = slot.load(std::memory_order_relaxed)) f(page);
      }
    }
  }
};

// ---- transaction -------------------------------------------------------------

TkvBlockTransaction::TkvBlockTransaction(std::uint32_t number, TkvCommitJournal* journal)
    : number_(number), journal_(journal) {
  levels_.push_back(TkvSrTransactionLevel{0, nullptr, nullptr});
}

TkvBlockTransaction::~TkvBlockTransaction() {
  if (manager_ != nullptr) {
    try {
      while (Active()) manager_->Rollback(*this);
    } catch (...) {
      // Nothing can be reported from here; the pages were released as far as
      // the rollback got.
    }
  }
  // A transaction that never reached a block still forgets what it asked
  // its participants to keep.
  if (Active()) NotifySettled(false, true);
}

void TkvBlockTransaction::Enlist(const std::shared_ptr<TkvTransactionParticipant>& participant) {
  for (const std::weak_ptr<TkvTransactionParticipant>& known : participants_) {
    if (!known.owner_before(participant) && !participant.owner_before(known)) return;
  }
  participants_.push_back(participant);
}

void TkvBlockTransaction::NotifyLevelEnded(int level, bool committed) noexcept {
  for (const std::weak_ptr<TkvTransactionParticipant>& weak : participants_) {
    if (std::shared_ptr<TkvTransactionParticipant> participant = weak.lock()) {
      participant->LevelEnded(*this, level, committed);
    }
  }
}

void TkvBlockTransaction::NotifySettled(bool committed, bool ended) noexcept {
  // Copied first: a participant may enlist again while it hears the news.
  const std::vector<std::weak_ptr<TkvTransactionParticipant>> participants = participants_;
  if (ended) participants_.clear();
  for (const std::weak_ptr<TkvTransactionParticipant>& weak : participants) {
    if (std::shared_ptr<TkvTransactionParticipant> participant = weak.lock()) participant->Settled(*this, committed);
  }
}

void TkvBlockTransaction::StartLevel() {
  if (!Active()) RaiseInternalError("StartLevel on a transaction that has ended");
  const int number = Level() + 1;
  if (number >= 32) RaiseInternalError("more than 32 nested transaction levels");
  levels_.push_back(TkvSrTransactionLevel{number, nullptr, nullptr});
}

// ---- handle ------------------------------------------------------------------

TkvBlockHandle& TkvBlockHandle::operator=(TkvBlockHandle&& other) noexcept {
  if (this != &other) {
    Release();
    manager_ = other.manager_;
    page_ = other.page_;
    image_ = other.image_;
    size_ = other.size_;
    block_ = other.block_;
    lsn_ = other.lsn_;
    other.manager_ = nullptr;
    other.page_ = nullptr;
    other.image_ = nullptr;
  }
  return *this;
}

void TkvBlockHandle::Release() noexcept {
  if (manager_ != nullptr && page_ != nullptr) manager_->Release(page_);
  manager_ = nullptr;
  page_ = nullptr;
  image_ = nullptr;
}

namespace {

// The level that keeps ranges for the image handed out, if there is one.
// Only the transaction that owns the page changes its chain of images, and
// the caller is its thread: the chain is read without the padlock.
TkvbmModifiedBlock* RangesOf(TkvbmRAMPage* page, const std::byte* image) {
  if (page == nullptr) return nullptr;
  TkvbmModifiedBlock* block = page->newest.get();
  return block != nullptr && block->ranges && block->image.get() == image ? block : nullptr;
}

}  // namespace

void TkvBlockHandle::Changing(std::uint32_t offset, std::uint32_t length) {
  TkvbmModifiedBlock* block = RangesOf(page_, image_);
  if (block == nullptr) return;
  if (offset > size_ || length > size_ - offset) {
    RaiseInternalError("change declared past the end of block " + std::to_string(block_));
  }
  AppendUndo(block->undo, image_ + offset, length, offset, length, 0);
}

void TkvBlockHandle::ShiftingUp(std::uint32_t offset, std::uint32_t length, std::uint32_t distance) {
  TkvbmModifiedBlock* block = RangesOf(page_, image_);
  if (block == nullptr) return;
  if (offset > size_ || length > size_ - offset || distance > size_ - offset - length) {
    RaiseInternalError("move declared past the end of block " + std::to_string(block_));
  }
  if (distance == 0) return;
  AppendUndo(block->undo, image_ + offset + length, distance, offset, length, distance);
}

// ---- manager -----------------------------------------------------------------

TkvBufferManager::TkvBufferManager(std::string tempFolder, os::TkvFileSystem& fileSystem, os::TkvClock& clock)
    : tempFolder_(std::move(tempFolder)), fileSystem_(fileSystem), clock_(clock) {}

TkvBufferManager::~TkvBufferManager() {
  std::lock_guard lock(padlock_);
  for (auto& [file, cache] : files_) file->BindCache(nullptr, nullptr);
  files_.clear();
  pages_.clear();
}

TkvImage TkvBufferManager::AllocateImage(std::uint32_t size) {
  TkvImage image = arena_.Take(size);
  ramInUse_.fetch_add(size, std::memory_order_relaxed);
  return image;
}

TkvImage TkvBufferManager::NewImage(std::uint32_t size) {
  auto image = AllocateImage(size);
  std::memset(image.get(), std::to_integer<int>(kFreshFill), size);
  return image;
}

TkvImage TkvBufferManager::CopyImage(const std::byte* source, std::uint32_t size) {
  auto image = AllocateImage(size);
  std::memcpy(image.get(), source, size);
  return image;
}

void TkvBufferManager::FreeImage(TkvImage& image) {
  if (image == nullptr) return;
  ramInUse_.fetch_sub(image.get_deleter().size, std::memory_order_relaxed);
  image.reset();
}

void TkvBufferManager::RetireImage(TkvbmRAMPage* page, TkvImage image) {
  if (image == nullptr) return;
  if (Holders(page) > 0) {
    page->retired.push_back(std::move(image));
    page->releaseWork.store(true, std::memory_order_release);
  } else {
    FreeImage(image);
  }
}

TkvBaseTempStorage& TkvBufferManager::TempStorage() {
  if (tempStorage_ == nullptr) {
    tempStorage_ = std::make_unique<TkvTempStorageMM>(tempFolder_, kTemporaryBlockSize,
                                                      static_cast<std::uint64_t>(tempStorageMB_) * 1'048'576,
                                                      fileSystem_);
  }
  return *tempStorage_;
}

void TkvBufferManager::AttachFile(TkvFileRecord& file) {
  std::lock_guard lock(padlock_);
  CacheOf(file);
}

TkvbmFileCache& TkvBufferManager::CacheOf(TkvFileRecord& file) {
  if (file.Cache() != nullptr) {
    if (file.Manager() != this) RaiseInternalError("file is served by another buffer manager: " + file.FullName());
    return *file.Cache();
  }
  auto cache = std::make_unique<TkvbmFileCache>();
  cache->file = &file;
  TkvbmFileCache* raw = cache.get();
  files_.emplace(&file, std::move(cache));
  file.BindCache(this, raw);
  return *raw;
}

TkvbmRAMPage* TkvBufferManager::FindPage(TkvFileRecord& file, std::uint32_t block) {
  TkvbmFileCache& cache = CacheOf(file);
  return block == 0 ? cache.header.load(std::memory_order_relaxed) : cache.Find(block);
}

TkvBlockHandle TkvBufferManager::ReadCommitted(TkvFileRecord& file, std::uint32_t block,
                                               const TkvBlockTransaction* txn) {
  TkvbmFileCache* cache = file.Cache();
  if (cache == nullptr || file.Manager() != this) return {};
  TkvbmRAMPage* header = cache->header.load(std::memory_order_acquire);
  if (header == nullptr) return {};
  TkvbmRAMPage* page = header;
  if (block != 0) {
    // The used block count txn sees is the committed one unless txn has
    // changed the header (then the padlocked path answers).
    if (txn != nullptr && header->owner.load(std::memory_order_relaxed) == txn) return {};
    if (block >= cache->committedUsed.load(std::memory_order_acquire)) return {};
    page = cache->Find(block);
    if (page == nullptr) return {};
  }
  page->useCount.fetch_add(1, std::memory_order_seq_cst);
  if (page->servedBy.load(std::memory_order_seq_cst) != cache ||
      page->servedBlock.load(std::memory_order_relaxed) != block ||
      (txn != nullptr && page->owner.load(std::memory_order_relaxed) == txn)) {
    Release(page);
    return {};
  }
  std::byte* image = page->committedView.load(std::memory_order_seq_cst);
  page->lastUse.store(clock_.TickMs(), std::memory_order_relaxed);
  TouchLru(page);
  TkvBlockHandle handle;
  handle.manager_ = this;
  handle.page_ = page;
  handle.image_ = image;
  handle.size_ = page->blockSize;
  handle.block_ = block;
  handle.lsn_ = LoadU32(image + kBlkLsn);
  return handle;
}

// ---- lists -------------------------------------------------------------------

void TkvBufferManager::LruRemove(TkvbmRAMPage* page) {
  if (!page->inLru) return;
  (page->lruPrev ? page->lruPrev->lruNext : lruFirst_) = page->lruNext;
  (page->lruNext ? page->lruNext->lruPrev : lruLast_) = page->lruPrev;
  page->lruPrev = page->lruNext = nullptr;
  page->inLru = false;
  --lruCount_;
}

void TkvBufferManager::LruAppend(TkvbmRAMPage* page) {
  // Block 0 of every file stays in memory while the file is served, so it
  // never enters the eviction order.
  if (page->inLru || page->block == 0) return;
  page->lruPrev = lruLast_;
  page->lruNext = nullptr;
  (lruLast_ ? lruLast_->lruNext : lruFirst_) = page;
  lruLast_ = page;
  page->inLru = true;
  page->referenced.store(false, std::memory_order_relaxed);
  ++lruCount_;
}

// A hit marks the page; the walks move a marked page to the newest end when
// they reach it, as a move on every hit would have, without a shared lock
// on the hit.
void TkvBufferManager::TouchLru(TkvbmRAMPage* page) {
  if (!page->referenced.load(std::memory_order_relaxed)) page->referenced.store(true, std::memory_order_relaxed);
}

bool TkvBufferManager::SecondChance(TkvbmRAMPage* page, std::uint64_t& chances) {
  if (chances == 0 || !page->referenced.load(std::memory_order_relaxed)) return false;
  --chances;
  LruRemove(page);
  LruAppend(page);
  return true;
}

void TkvBufferManager::Publish(TkvbmRAMPage* page) {
  if (!page->ordinary || page->file == nullptr || page->committed == nullptr || page->movedOut) return;
  TkvbmFileCache* cache = page->file->Cache();
  if (cache == nullptr || page->servedBy.load(std::memory_order_relaxed) == cache) return;
  page->servedBlock.store(page->block, std::memory_order_relaxed);
  page->committedView.store(page->committed.get(), std::memory_order_relaxed);
  page->committedLsn.store(LoadU32(page->committed.get() + kBlkLsn), std::memory_order_relaxed);
  page->publications.fetch_add(1, std::memory_order_release);
  page->servedBy.store(cache, std::memory_order_seq_cst);
}

bool TkvBufferManager::Unpublish(TkvbmRAMPage* page) {
  page->servedBy.store(nullptr, std::memory_order_seq_cst);
  page->publications.fetch_add(1, std::memory_order_release);
  return Holders(page) == 0;
}

namespace {

// The committed log sequence number of a page published for the block of
// cache, read without holding the page; false when it was not published
// for that block throughout.
bool PublishedLsn(const TkvbmRAMPage* page, const TkvbmFileCache* cache, std::uint32_t block, std::uint32_t& lsn) {
  const std::uint32_t before = page->publications.load(std::memory_order_acquire);
  if (page->servedBy.load(std::memory_order_acquire) != cache ||
      page->servedBlock.load(std::memory_order_acquire) != block) {
    return false;
  }
  lsn = page->committedLsn.load(std::memory_order_acquire);
  std::atomic_thread_fence(std::memory_order_acquire);
  return page->publications.load(std::memory_order_relaxed) == before;
}

}  // namespace

void TkvBufferManager::TxAppend(TkvBlockTransaction& txn, TkvbmRAMPage* page) {
  page->txPrev = txn.lastPage_;
  page->txNext = nullptr;
  (txn.lastPage_ ? txn.lastPage_->txNext : txn.firstPage_) = page;
  txn.lastPage_ = page;
  ++txn.pageCount_;
}

void TkvBufferManager::Disown(TkvBlockTransaction& txn, TkvbmRAMPage* page) {
  page->owner = nullptr;
  TxRemove(txn, page);
  // Back in the eviction order, at the newest end: the commit or rollback
  // that ended its modified images is its latest use.
  if (page->file != nullptr && !page->movedOut) LruAppend(page);
}

void TkvBufferManager::TxRemove(TkvBlockTransaction& txn, TkvbmRAMPage* page) {
  (page->txPrev ? page->txPrev->txNext : txn.firstPage_) = page->txNext;
  (page->txNext ? page->txNext->txPrev : txn.lastPage_) = page->txPrev;
  page->txPrev = page->txNext = nullptr;
  --txn.pageCount_;
}

void TkvBufferManager::LevelAppend(TkvSrTransactionLevel& level, TkvbmModifiedBlock* block) {
  block->levelPrev = level.last;
  block->levelNext = nullptr;
  (level.last ? level.last->levelNext : level.first) = block;
  level.last = block;
}

void TkvBufferManager::LevelRemove(TkvSrTransactionLevel& level, TkvbmModifiedBlock* block) {
  (block->levelPrev ? block->levelPrev->levelNext : level.first) = block->levelNext;
  (block->levelNext ? block->levelNext->levelPrev : level.last) = block->levelPrev;
  block->levelPrev = block->levelNext = nullptr;
}

// Removes the page's newest modified block (its level list entry included).
void TkvBufferManager::PopModified(TkvbmRAMPage* page) {
  if (page->newest == nullptr) return;
  if (page->newest->ranges) {
    // A rollback: the image goes back to the level below with the saved
    // bytes put back (checked before anything moves).
    ApplyUndo(page->newest->undo, page->newest->image.get(), page->blockSize);
    CheckRanges(page->newest.get(), page->newest->image.get());
  }
  std::unique_ptr<TkvbmModifiedBlock> top = std::move(page->newest);
  TkvBlockTransaction* txn = page->owner;
  if (txn != nullptr && top->level >= 0 && top->level < static_cast<int>(txn->levels_.size())) {
    LevelRemove(txn->levels_[static_cast<std::size_t>(top->level)], top.get());
  }
  if (top->tempSlot >= 0 && tempStorage_ != nullptr) tempStorage_->ReleaseSlot(static_cast<std::uint64_t>(top->tempSlot));
  page->newest = std::move(top->older);
  if (top->ranges) {
    page->newest->image = std::move(top->image);
  } else {
    RetireImage(page, std::move(top->image));
  }
  // Kept for the next level's change: a load in one transaction starts and
  // ends a level per record.
  if (spareModified_.size() < kSpareModified) {
    std::vector<std::byte> undo = std::move(top->undo);
    undo.clear();
    *top = TkvbmModifiedBlock{};
    top->undo = std::move(undo);
    spareModified_.push_back(std::move(top));
  }
}

void TkvBufferManager::DropModified(TkvbmRAMPage* page) {
  // Every level goes, so no level's image needs its bytes put back.
  while (page->newest != nullptr) {
    page->newest->ranges = false;
    PopModified(page);
  }
}

void TkvBufferManager::CheckRanges([[maybe_unused]] TkvbmModifiedBlock* block,
                                   [[maybe_unused]] const std::byte* undone) {
#ifndef NDEBUG
  if (block->expected != nullptr && std::memcmp(undone, block->expected.get(), block->page->blockSize) != 0) {
    block->expected.reset();
    RaiseInternalError("block " + std::to_string(block->page->block) + " of " +
                       (block->page->file != nullptr ? block->page->file->FullName() : std::string("?")) +
                       " was changed outside the ranges declared for it");
  }
#endif
}

TkvImage TkvBufferManager::ImageBelow(TkvbmModifiedBlock* block) {
  const std::uint32_t size = block->page->blockSize;
  TkvImage below = CopyImage(block->image.get(), size);
  try {
    ApplyUndo(block->undo, below.get(), size);
    CheckRanges(block, below.get());
  } catch (...) {
    FreeImage(below);
    throw;
  }
  return below;
}

void TkvBufferManager::EndRanges(TkvbmModifiedBlock* block) {
  if (!block->ranges) return;
  block->older->image = ImageBelow(block);
  block->undo.clear();
  block->ranges = false;
#ifndef NDEBUG
  block->expected.reset();
#endif
}

// ---- pages -------------------------------------------------------------------

void TkvBufferManager::BindPage(TkvbmRAMPage* page, TkvFileRecord& file, std::uint32_t block) {
  TkvbmFileCache& cache = CacheOf(file);
  page->file = &file;
  page->block = block;
  page->ordinary = !file.IsTemporary();
  page->fresh = false;
  page->movedOut = false;
  page->tempSlot = -1;
  page->owner = nullptr;
  if (block == 0) {
    cache.header.store(page, std::memory_order_release);
  } else {
    cache.Insert(block, page);
  }
  LruAppend(page);
  ++stats_.pages;
}

void TkvBufferManager::UnbindPage(TkvbmRAMPage* page) {
  if (page->file == nullptr) return;
  Unpublish(page);
  TkvbmFileCache* cache = page->file->Cache();
  if (cache != nullptr) {
    if (page->block == 0) {
      if (cache->header.load(std::memory_order_relaxed) == page) cache->header.store(nullptr);
    } else {
      cache->Erase(page->block);
    }
  }
  LruRemove(page);
  if (page->movedOut) {
    if (page->tempSlot >= 0 && tempStorage_ != nullptr) tempStorage_->ReleaseSlot(static_cast<std::uint64_t>(page->tempSlot));
    page->tempSlot = -1;
    page->movedOut = false;
  }
  page->file = nullptr;
  page->fresh = false;
  --stats_.pages;
}

void TkvBufferManager::RecyclePage(TkvbmRAMPage* page) {
  UnbindPage(page);
  if (page->inRecycle) return;
  // A page still handed out stays as it is until its last release.
  if (Holders(page) > 0) {
    if (!page->inOrphans) {
      page->inOrphans = true;
      orphans_.push_back(page);
    }
    page->releaseWork.store(true, std::memory_order_release);
    return;
  }
  page->inRecycle = true;
  recycled_.push_back(page);
}

void TkvBufferManager::FinishRelease(TkvbmRAMPage* page) {
  for (TkvImage& image : page->retired) FreeImage(image);
  page->retired.clear();
  if (page->inOrphans) {
    page->inOrphans = false;
    std::erase(orphans_, page);
  }
  if (page->file == nullptr && !page->inRecycle) {
    page->inRecycle = true;
    recycled_.push_back(page);
  }
  page->releaseWork.store(false, std::memory_order_relaxed);
}

void TkvBufferManager::SweepReleased() {
  // A release that raced with a retirement or an orphaning left its work
  // undone; the use count tells when the page is free again.
  for (std::size_t i = orphans_.size(); i-- > 0;) {
    TkvbmRAMPage* page = orphans_[i];
    if (Holders(page, std::memory_order_acquire) == 0) FinishRelease(page);
  }
}

void TkvBufferManager::DestroyPage(TkvbmRAMPage* page) {
  UnbindPage(page);
  DropModified(page);
  FreeImage(page->committed);
  for (TkvImage& image : page->retired) FreeImage(image);
  page->retired.clear();
  // The page itself stays for the next page made: a lookup without the
  // padlock may still be about to look at it.
  bare_.push_back(page);
}

bool TkvBufferManager::MayGiveWay(TkvbmRAMPage* page, bool /*forTrim*/) {
  ++stats_.examined;
  if (page->file == nullptr || page->block == 0) return false;
  if (Holders(page, std::memory_order_acquire) > 0) {
    // A held page gives way once its last hand-out is 300 000 ms old, and
    // only a disk file's clean page: it is unbound, and its memory stays the
    // late holder's until the release. A memory-only page's images would go
    // to temporary storage under its holder, so it never gives way while held.
    if (!page->ordinary || page->newest != nullptr) return false;
    const std::uint64_t now = clock_.TickMs();
    const std::uint64_t last = page->lastUse.load(std::memory_order_relaxed);
    return now >= last && now - last >= kLongHoldMs;
  }
  if (!page->retired.empty()) FinishRelease(page);
  if (page->ordinary) return page->newest == nullptr;
  if (page->movedOut || tempStorageMB_ == 0) return false;
  std::uint64_t images = 1;
  for (auto* mb = page->newest.get(); mb != nullptr; mb = mb->older.get()) ++images;
  return TempStorage().HasRoom(images);
}

void TkvBufferManager::MoveOut(TkvbmRAMPage* page) {
  TkvBaseTempStorage& storage = TempStorage();
  std::vector<std::uint64_t> slots;
  try {
    slots.push_back(storage.WriteBlock({page->committed.get(), page->blockSize}));
    for (auto* mb = page->newest.get(); mb != nullptr; mb = mb->older.get()) {
      slots.push_back(storage.WriteBlock({mb->image.get(), page->blockSize}));
    }
  } catch (...) {
    for (std::uint64_t slot : slots) storage.ReleaseSlot(slot);
    throw;
  }
  std::size_t next = 0;
  page->tempSlot = static_cast<std::int64_t>(slots[next++]);
  FreeImage(page->committed);
  for (auto* mb = page->newest.get(); mb != nullptr; mb = mb->older.get()) {
    mb->tempSlot = static_cast<std::int64_t>(slots[next++]);
    FreeImage(mb->image);
  }
  page->movedOut = true;
  LruRemove(page);
  ++stats_.movedOut;
}

void TkvBufferManager::BringBack(TkvbmRAMPage* page) {
  if (!page->movedOut) return;
  if (tempStorage_ == nullptr) RaiseInternalError("temporary storage missing for a memory-only file");
  page->committed = NewImage(page->blockSize);
  tempStorage_->ReadBlock(static_cast<std::uint64_t>(page->tempSlot), {page->committed.get(), page->blockSize});
  page->tempSlot = -1;
  for (auto* mb = page->newest.get(); mb != nullptr; mb = mb->older.get()) {
    mb->image = NewImage(page->blockSize);
    tempStorage_->ReadBlock(static_cast<std::uint64_t>(mb->tempSlot), {mb->image.get(), page->blockSize});
    mb->tempSlot = -1;
  }
  page->movedOut = false;
  LruAppend(page);
}

TkvbmRAMPage* TkvBufferManager::ObtainPage(TkvFileRecord& file, std::uint32_t block, bool committedImage) {
  const std::uint32_t size = file.BlockSize();
  if (size == 0) RaiseInternalError("block requested before the file's header was read: " + file.FullName());
  TkvbmRAMPage* page = nullptr;
  if (recycled_.empty() && !orphans_.empty()) SweepReleased();
  if (!recycled_.empty()) {
    page = recycled_.back();
    recycled_.pop_back();
    page->inRecycle = false;
  } else if (ramInUse_ + size > maxRamBytes_) {
    // Pages with modified images of disk files are not on the list, so the
    // walk passes only pages that are held, marked by a hit since the walk
    // last came by (each moves to the newest end once per walk), or
    // memory-only.
    std::uint64_t chances = lruCount_;
    for (TkvbmRAMPage* candidate = lruFirst_; candidate != nullptr;) {
      TkvbmRAMPage* next = candidate->lruNext;
      if (SecondChance(candidate, chances)) {
        ++stats_.examined;
        if (next == nullptr) next = candidate;  // the last one: looked at again, unmarked
        candidate = next;
        continue;
      }
      if (!MayGiveWay(candidate, false)) {
        candidate = next;
        continue;
      }
      if (candidate->ordinary && Holders(candidate) > 0) {
        // Held too long: it leaves the cache, and a new page is made.
        RecyclePage(candidate);
        ++stats_.evictions;
      } else if (candidate->ordinary) {
        if (!Unpublish(candidate)) {
          // A lookup without the padlock took it meanwhile.
          Publish(candidate);
          candidate = next;
          continue;
        }
        UnbindPage(candidate);
        page = candidate;
        ++stats_.evictions;
      } else {
        MoveOut(candidate);
      }
      break;
    }
  }
  if (page == nullptr && !bare_.empty()) {
    page = bare_.back();
    bare_.pop_back();
  }
  if (page == nullptr) {
    auto made = std::make_unique<TkvbmRAMPage>();
    page = made.get();
    pages_.push_back(std::move(made));
  }
  if (!committedImage || page->committed == nullptr || page->blockSize != size) {
    FreeImage(page->committed);
    page->blockSize = size;
    if (committedImage) page->committed = NewImage(size);
  } else {
    // A reused page never carries another block's bytes.
    std::memset(page->committed.get(), std::to_integer<int>(kFreshFill), size);
  }
  page->lastHandedOut = nullptr;
  BindPage(page, file, block);
  return page;
}

void TkvBufferManager::ReadBlockImage(TkvFileRecord& file, std::uint32_t block, std::byte* image) {
  const std::uint32_t size = file.BlockSize();
  file.ReadExact(static_cast<std::uint64_t>(block) << file.BlockShift(), {image, size});
  if (file.Encrypted() && block != 0) {
    ScrambleBlock({image, size}, static_cast<std::uint64_t>(block) << file.BlockShift(), file.SecondPad());
  }
  ++stats_.reads;
}

void TkvBufferManager::WriteBlockImage(TkvFileRecord& file, std::uint32_t block, const std::byte* image) {
  const std::uint32_t size = file.BlockSize();
  const std::uint64_t offset = static_cast<std::uint64_t>(block) << file.BlockShift();
  if (file.Encrypted() && block != 0) {
    // Commits write their blocks without the padlock, several at once (each
    // its own files): every thread scrambles into a copy of its own.
    thread_local std::vector<std::byte> scratch;
    if (scratch.size() < size) scratch.resize(size);
    ScrambleCopy({image, size}, {scratch.data(), size}, offset, file.SecondPad());
    file.WriteExact(offset, {scratch.data(), size});
  } else {
    file.WriteExact(offset, {image, size});
  }
  writes_.fetch_add(1, std::memory_order_relaxed);
}

std::uint32_t TkvBufferManager::VisibleUsedBlocks(TkvFileRecord& file, TkvBlockTransaction* txn) {
  TkvbmRAMPage* header = CacheOf(file).header;
  if (header == nullptr) {
    TkvBlockHandle loaded = GetHeaderBlock(file, nullptr, false);
    header = CacheOf(file).header;
  }
  const std::byte* image =
      (txn != nullptr && header->owner == txn && header->newest) ? header->newest->image.get() : header->committed.get();
  return LoadU32(image + kHdrUsedBlocks);
}

void TkvBufferManager::TakeForUpdate(TkvbmRAMPage* page, TkvBlockTransaction& txn, TkvUndoMode mode) {
  if (!txn.Active()) RaiseInternalError("block taken for update without a transaction");
  if (page->owner != nullptr && page->owner != &txn) {
    RaiseInternalError("block " + std::to_string(page->block) + " of " + page->file->FullName() +
                       " is modified by another transaction");
  }
  if (txn.manager_ == nullptr) txn.manager_ = this;
  if (txn.manager_ != this) RaiseInternalError("transaction used with two buffer managers");
  BringBack(page);
  const int level = txn.Level();
  TkvbmModifiedBlock* newest = page->newest.get();
  // A caller that does not declare its changes needs a level with a whole
  // copy, and so does the level below once that level ends.
  if (mode == TkvUndoMode::WholeImage && newest != nullptr && newest->ranges) EndRanges(newest);
  if (newest != nullptr && newest->level == level) return;
  std::unique_ptr<TkvbmModifiedBlock> block;
  if (spareModified_.empty()) {
    block = std::make_unique<TkvbmModifiedBlock>();
  } else {
    block = std::move(spareModified_.back());
    spareModified_.pop_back();
  }
  block->page = page;
  block->level = level;
  if (mode == TkvUndoMode::DeclaredRanges && newest != nullptr && page->ordinary) {
    // A nested level over an image of this transaction: it takes that image
    // over and saves only what its changes overwrite.
    block->ranges = true;
#ifndef NDEBUG
    block->expected = std::make_unique_for_overwrite<std::byte[]>(page->blockSize);
    std::memcpy(block->expected.get(), newest->image.get(), page->blockSize);
#endif
    block->image = std::move(newest->image);
  } else {
    const std::byte* source = newest != nullptr ? newest->image.get() : page->committed.get();
    block->image = source != nullptr ? CopyImage(source, page->blockSize) : NewImage(page->blockSize);
  }
  const bool first = newest == nullptr;
  block->older = std::move(page->newest);
  LevelAppend(txn.levels_.back(), block.get());
  page->newest = std::move(block);
  if (first) {
    page->owner = &txn;
    TxAppend(txn, page);
    // A disk file's page with modified images cannot give way: it leaves
    // the eviction order until Disown, so that a transaction's own pages
    // never lengthen the walk of a page request.
    if (page->ordinary) LruRemove(page);
  }
}

TkvBlockHandle TkvBufferManager::HandOut(TkvbmRAMPage* page, TkvBlockTransaction* txn) {
  if (page->movedOut) BringBack(page);
  std::byte* image =
      (txn != nullptr && page->owner == txn && page->newest) ? page->newest->image.get() : page->committed.get();
  if (image == nullptr) RaiseInternalError("block handed out before its first commit: " + std::to_string(page->block));
  if (page->releaseWork.load(std::memory_order_relaxed) && Holders(page, std::memory_order_acquire) == 0) {
    FinishRelease(page);
  }
  page->useCount.fetch_add(1, std::memory_order_relaxed);
  page->lastUse.store(clock_.TickMs(), std::memory_order_relaxed);
  page->lastHandedOut = image;
  TkvBlockHandle handle;
  handle.manager_ = this;
  handle.page_ = page;
  handle.image_ = image;
  handle.size_ = page->blockSize;
  handle.block_ = page->block;
  handle.lsn_ = txn != nullptr && page->owner == txn ? txn->Number() : LoadU32(page->committed.get() + kBlkLsn);
  return handle;
}

void TkvBufferManager::Release(TkvbmRAMPage* page) noexcept {
  // Most releases only drop the count: the page stays bound and nothing
  // waits for its last release. The padlock is taken only for that work.
  // After the count is dropped the page is not touched again: it may be
  // evicted at once.
  int count = page->useCount.load(std::memory_order_acquire);
  while (count > 1 || (count == 1 && !page->releaseWork.load(std::memory_order_acquire))) {
    if (page->useCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) return;
  }
  if (count <= 0) return;  // a double release; nothing to undo
  std::lock_guard lock(padlock_);
  if (page->useCount.load() <= 0) return;
  if (page->useCount.fetch_sub(1) != 1) return;
  FinishRelease(page);
}

// ---- block requests ------------------------------------------------------------

TkvBlockHandle TkvBufferManager::GetHeaderBlock(TkvFileRecord& file, TkvBlockTransaction* txn, bool forUpdate,
                                                TkvUndoMode mode) {
  if (!forUpdate) {
    if (TkvBlockHandle handle = ReadCommitted(file, 0, txn)) return handle;
  }
  std::lock_guard lock(padlock_);
  TkvbmFileCache& cache = CacheOf(file);
  if (cache.header.load(std::memory_order_relaxed) == nullptr) {
    if (file.IsTemporary()) RaiseInternalError("memory-only file without a header: " + file.FullName());
    if (file.BlockSize() == 0) file.ReadHeader();
    TkvbmRAMPage* page = ObtainPage(file, 0);
    try {
      ReadBlockImage(file, 0, page->committed.get());
    } catch (...) {
      RecyclePage(page);
      throw;
    }
    cache.committedUsed.store(LoadU32(page->committed.get() + kHdrUsedBlocks), std::memory_order_release);
  }
  TkvbmRAMPage* header = cache.header.load(std::memory_order_relaxed);
  if (forUpdate) {
    if (txn == nullptr) RaiseInternalError("header taken for update without a transaction");
    TakeForUpdate(header, *txn, mode);
  }
  if (!header->fresh) Publish(header);
  return HandOut(header, txn);
}

TkvBlockHandle TkvBufferManager::CreateHeaderBlock(TkvFileRecord& file, TkvBlockTransaction& txn) {
  std::lock_guard lock(padlock_);
  TkvbmFileCache& cache = CacheOf(file);
  if (cache.header.load(std::memory_order_relaxed) != nullptr) {
    RaiseInternalError("header created twice: " + file.FullName());
  }
  TkvbmRAMPage* page = ObtainPage(file, 0);
  page->fresh = true;
  TakeForUpdate(page, txn);
  return HandOut(page, &txn);
}

TkvBlockHandle TkvBufferManager::GetBlock(TkvFileRecord& file, std::uint32_t block, TkvBlockTransaction* txn,
                                          bool forUpdate, TkvUndoMode mode) {
  if (block == 0) return GetHeaderBlock(file, txn, forUpdate, mode);
  if (!forUpdate) {
    if (TkvBlockHandle handle = ReadCommitted(file, block, txn)) return handle;
  }
  std::lock_guard lock(padlock_);
  if (forUpdate && txn == nullptr) RaiseInternalError("block taken for update without a transaction");
  if (block >= VisibleUsedBlocks(file, txn)) RaiseServerError(33, {file.FullName(), block});
  TkvbmRAMPage* page = FindPage(file, block);
  if (page == nullptr) {
    if (file.IsTemporary()) RaiseServerError(33, {file.FullName(), block});
    page = ObtainPage(file, block);
    try {
      ReadBlockImage(file, block, page->committed.get());
    } catch (...) {
      RecyclePage(page);
      throw;
    }
  } else {
    if (page->movedOut) BringBack(page);
    TouchLru(page);
  }
  if (forUpdate) TakeForUpdate(page, *txn, mode);
  if (!page->fresh) Publish(page);
  return HandOut(page, txn);
}

TkvBlockHandle TkvBufferManager::AddBlock(TkvFileRecord& file, TkvBlockTransaction& txn, std::uint32_t block) {
  std::lock_guard lock(padlock_);
  if (block == 0) RaiseInternalError("AddBlock for block 0");
  TkvbmRAMPage* page = FindPage(file, block);
  if (page == nullptr) {
    TkvbmRAMPage* header = CacheOf(file).header;
    const std::uint32_t committedUsed =
        header != nullptr && header->committed && !header->fresh ? LoadU32(header->committed.get() + kHdrUsedBlocks)
                                                                 : 0;
    const bool committedBefore = !file.IsTemporary() && block < committedUsed;
    // A disk block past the committed end gets no committed image: its
    // first image is made for this transaction, and its commit makes it the
    // committed one. That spares a 4 KB image, and its first touch, per
    // block a load adds.
    page = ObtainPage(file, block, committedBefore || file.IsTemporary());
    if (committedBefore) {
      // A block taken back from the free chain: its committed image is the
      // one on disk, so a rollback or a journal's before image stays true.
      try {
        ReadBlockImage(file, block, page->committed.get());
      } catch (...) {
        RecyclePage(page);
        throw;
      }
    } else {
      page->fresh = true;
    }
  } else {
    BringBack(page);
    TouchLru(page);
  }
  TakeForUpdate(page, txn);
  std::memset(page->newest->image.get(), std::to_integer<int>(kFreshFill), page->blockSize);
  return HandOut(page, &txn);
}

void TkvBufferManager::TakeHandleForUpdate(TkvBlockHandle& handle, TkvBlockTransaction& txn, TkvUndoMode mode) {
  std::lock_guard lock(padlock_);
  TkvbmRAMPage* page = handle.page_;
  if (handle.manager_ != this || page == nullptr || page->file == nullptr || page->block != handle.block_) {
    RaiseInternalError("block handle taken for update after its page left the cache");
  }
  TakeForUpdate(page, txn, mode);
  // The handle's use count already holds the page; only the image changes.
  handle.image_ = page->newest->image.get();
  handle.lsn_ = txn.Number();
}

void TkvBufferManager::TouchBlockForUpdate(TkvFileRecord& file, std::uint32_t block, TkvBlockTransaction& txn) {
  std::lock_guard lock(padlock_);
  TkvbmRAMPage* page = FindPage(file, block);
  if (page != nullptr) TakeForUpdate(page, txn);
}

std::uint32_t TkvBufferManager::BlockLSN(TkvFileRecord& file, std::uint32_t block,
                                         const TkvBlockTransaction* reader) {
  // A published page answers without the padlock and without being held.
  if (TkvbmFileCache* cache = file.Cache(); cache != nullptr && file.Manager() == this) {
    const TkvbmRAMPage* page = block == 0 ? cache->header.load(std::memory_order_acquire) : cache->Find(block);
    // Only the reader's own thread makes the reader a page's owner or ends that.
    if (page != nullptr && (reader == nullptr || page->owner.load(std::memory_order_relaxed) != reader)) {
      std::uint32_t lsn = 0;
      if (PublishedLsn(page, cache, block, lsn)) return lsn;
    }
  }
  std::lock_guard lock(padlock_);
  TkvbmRAMPage* page = FindPage(file, block);
  // Another transaction's uncommitted number must not stand for what this
  // reader saw: once that transaction commits, the committed image carries
  // the same number, and a path stamped with it would look current.
  if (page != nullptr && reader != nullptr && page->owner.load() == reader) return reader->Number();
  // A cached committed image answers under the padlock without a hand-out.
  if (page != nullptr && !page->movedOut && page->committed != nullptr) {
    return LoadU32(page->committed.get() + kBlkLsn);
  }
  TkvBlockHandle handle = GetBlock(file, block, nullptr, false);
  return LoadU32(handle.data() + kBlkLsn);
}

void TkvBufferManager::ResetUnmodifiedLSNs() {
  std::lock_guard lock(padlock_);
  auto reset = [](TkvbmRAMPage* page) {
    if (page->owner == nullptr && !page->movedOut && page->committed != nullptr) {
      StoreU32(page->committed.get() + kBlkLsn, 1);
      page->committedLsn.store(1, std::memory_order_release);
    }
  };
  for (auto& [file, cache] : files_) {
    if (TkvbmRAMPage* header = cache->header.load(std::memory_order_relaxed)) reset(header);
    cache->ForEach(reset);
  }
}

bool TkvBufferManager::IsCached(TkvFileRecord& file, std::uint32_t block) {
  std::lock_guard lock(padlock_);
  return FindPage(file, block) != nullptr;
}

TkvBufferStats TkvBufferManager::Stats() const {
  std::lock_guard lock(padlock_);
  TkvBufferStats stats = stats_;
  stats.writes = writes_.load(std::memory_order_relaxed);
  stats.recycled = recycled_.size();
  return stats;
}

// ---- commit and rollback -------------------------------------------------------

void TkvBufferManager::CommitLevel(TkvBlockTransaction& txn) {
  const int level = txn.Level();
  TkvSrTransactionLevel& current = txn.levels_.back();
  TkvSrTransactionLevel& below = txn.levels_[static_cast<std::size_t>(level - 1)];
  for (TkvbmModifiedBlock* mb = current.first; mb != nullptr;) {
    TkvbmModifiedBlock* next = mb->levelNext;
    TkvbmRAMPage* page = mb->page;
    BringBack(page);
    TkvbmModifiedBlock* older = mb->older.get();
    if (older != nullptr && older->level == level - 1) {
      if (mb->ranges) {
        // The image goes back below as it is; its saved bytes join the
        // log of the level below when that level keeps ranges too.
#ifndef NDEBUG
        TkvImage checked = ImageBelow(mb);
        FreeImage(checked);
#endif
        // Joined before anything moves, so a failure leaves both levels whole.
        if (older->ranges) older->undo.insert(older->undo.end(), mb->undo.begin(), mb->undo.end());
        older->image = std::move(mb->image);
        mb->ranges = false;
        // A long-lived level gathers the logs of every level committed onto
        // it; past a block's worth, a whole copy is cheaper to keep.
        if (older->ranges && older->undo.size() > page->blockSize) EndRanges(older);
      } else {
        // The level's image replaces the one below; the older image goes.
        // A level below that keeps ranges could not undo this level's
        // changes, so it first gets its own whole copy.
        EndRanges(older);
        older->image.swap(mb->image);
      }
      PopModified(page);
    } else {
      LevelRemove(current, mb);
      mb->level = level - 1;
      LevelAppend(below, mb);
    }
    mb = next;
  }
  txn.levels_.pop_back();
}

void TkvBufferManager::RollbackLevel(TkvBlockTransaction& txn) {
  TkvSrTransactionLevel& current = txn.levels_.back();
  while (current.first != nullptr) {
    TkvbmRAMPage* page = current.first->page;
    if (page->newest.get() != current.first) RaiseInternalError("modified block is not its page's newest");
    PopModified(page);
    if (page->newest == nullptr) {
      Disown(txn, page);
      if (page->fresh) RecyclePage(page);
    }
  }
  txn.levels_.pop_back();
}

void TkvBufferManager::RetryUndo(TkvBlockTransaction& txn) {
  while (!txn.undoPending_.empty()) {
    TkvbmRAMPage* page = txn.undoPending_.back();
    if (page->file != nullptr && page->committed != nullptr) {
      WriteBlockImage(*page->file, page->block, page->committed.get());
    }
    txn.undoPending_.pop_back();
  }
}

void TkvBufferManager::RollbackOutermost(TkvBlockTransaction& txn) {
  if (txn.journal_ != nullptr) txn.journal_->Abandon();
  std::exception_ptr undoFailure;
  try {
    RetryUndo(txn);
  } catch (...) {
    undoFailure = std::current_exception();
  }
  while (txn.firstPage_ != nullptr) {
    TkvbmRAMPage* page = txn.firstPage_;
    DropModified(page);
    Disown(txn, page);
    if (page->fresh) RecyclePage(page);
  }
  txn.levels_.clear();
  txn.bytesAdded_ = 0;
  Trim();
  if (undoFailure) std::rethrow_exception(undoFailure);
}

void TkvBufferManager::CommitPages(TkvBlockTransaction& txn, TkvFileRecord* onlyFile, bool useJournal,
                                   bool dropPages, std::unique_lock<TkvPadlock>& lock,
                                   TkvReadWritePortal* publishPortal) {
  txn.writesStarted_ = false;
  std::vector<TkvbmRAMPage*> pages;
  for (TkvbmRAMPage* page = txn.firstPage_; page != nullptr; page = page->txNext) {
    if (onlyFile == nullptr || page->file == onlyFile) pages.push_back(page);
  }
  if (pages.empty()) return;

  // Every written file's header carries the transaction's number.
  std::vector<TkvFileRecord*> files;
  for (TkvbmRAMPage* page : pages) {
    if (page->ordinary && std::find(files.begin(), files.end(), page->file) == files.end()) {
      files.push_back(page->file);
    }
  }
  for (TkvFileRecord* file : files) {
    TkvbmRAMPage* header = CacheOf(*file).header;
    if (header == nullptr) {
      TkvBlockHandle loaded = GetHeaderBlock(*file, nullptr, false);
      header = CacheOf(*file).header;
    }
    if (header->owner == &txn) continue;
    // Any other number, lower too: key paths built on the header's number
    // must all look stale once this commit is published, also when a
    // younger transaction committed to the file first or the numbers were
    // renumbered.
    if (LoadU32(header->committed.get() + kBlkLsn) != txn.Number()) {
      TakeForUpdate(header, txn);
      pages.push_back(header);
    }
  }

  if (txn.bytesAdded_ > 0 && !files.empty()) {
    if (files.front()->FreeSpace() < txn.bytesAdded_) RaiseServerError(199);
  }

  // Blocks 0 to 2 hold the file's roots (header, index header, first data
  // block of a new table); writing them last keeps a torn commit's new
  // blocks unreachable.
  {
    std::vector<TkvbmRAMPage*> ordered;
    ordered.reserve(pages.size());
    for (TkvbmRAMPage* page : pages) {
      if (page->block > 2) ordered.push_back(page);
    }
    for (TkvbmRAMPage* page : pages) {
      if (page->block <= 2) ordered.push_back(page);
    }
    pages.swap(ordered);
  }
  for (TkvbmRAMPage* page : pages) {
    BringBack(page);
    if (page->newest == nullptr) RaiseInternalError("committing a page without a modified image");
    StoreU32(page->newest->image.get() + kBlkLsn, txn.Number());
  }

  // The journal and table writes run without the padlock when the commit
  // publishes through the portal, so readers and other transactions go on
  // meanwhile. The pages stay this transaction's: an ordinary page with a
  // modified image is never evicted, memory-only pages are pinned, and
  // readers keep reading the committed images until phase two swaps them.
  const bool unlocked = publishPortal != nullptr;
  std::vector<TkvbmRAMPage*> pinned;
  if (unlocked) {
    for (TkvbmRAMPage* page : pages) {
      if (page->ordinary) continue;
      page->useCount.fetch_add(1);
      pinned.push_back(page);
    }
    lock.unlock();
  }
  struct Relock {
    Relock(TkvBufferManager& owner, std::unique_lock<TkvPadlock>& held, std::vector<TkvbmRAMPage*>& pins)
        : manager(owner), lock(held), pinned(pins) {}
    Relock(const Relock&) = delete;
    Relock& operator=(const Relock&) = delete;
    TkvBufferManager& manager;
    std::unique_lock<TkvPadlock>& lock;
    std::vector<TkvbmRAMPage*>& pinned;
    ~Relock() {
      if (!lock.owns_lock()) lock.lock();
      for (TkvbmRAMPage* page : pinned) {
        if (page->useCount.fetch_sub(1) == 1 && page->releaseWork.load()) manager.FinishRelease(page);
      }
      pinned.clear();
    }
  };
  std::optional<Relock> relock;
  if (unlocked) relock.emplace(*this, lock, pinned);

  // A block added past the committed end has no committed image; what it
  // held before, for the journal or to put back, is the fill of a new block.
  std::vector<std::byte> fill;
  auto before = [&fill](const TkvbmRAMPage* page) -> const std::byte* {
    if (page->committed != nullptr) return page->committed.get();
    if (fill.size() < page->blockSize) fill.resize(page->blockSize, kFreshFill);
    return fill.data();
  };
  TkvCommitJournal* journal = useJournal ? txn.journal_ : nullptr;
  if (journal != nullptr) {
    for (TkvbmRAMPage* page : pages) {
      if (!page->ordinary) continue;
      journal->AddImages(page->file->FullName(), page->block, page->blockSize, {before(page), page->blockSize},
                         {page->newest->image.get(), page->blockSize});
    }
    journal->MarkComplete();
  }

  // Phase one: every block reaches its file. A failure puts back what was
  // written so the files stay as they were and the transaction can go on or
  // be rolled back.
  std::vector<std::pair<TkvFileRecord*, std::uint64_t>> sizes;
  for (TkvFileRecord* file : files) sizes.emplace_back(file, file->Size());
  std::vector<TkvbmRAMPage*> written;
  txn.writesStarted_ = true;
  try {
    for (TkvbmRAMPage* page : pages) {
      if (!page->ordinary) continue;
      // Noted before the write: a write that fails part-way may have
      // changed the block, so it is put back with the others.
      written.push_back(page);
      WriteBlockImage(*page->file, page->block, page->newest->image.get());
    }
    if (journal != nullptr || onlyFile != nullptr) {
      for (TkvFileRecord* file : files) file->Flush();
    } else {
      for (TkvFileRecord* file : files) {
        if (file->WriteThrough()) file->Flush();
      }
    }
  } catch (...) {
    for (TkvbmRAMPage* page : written) {
      std::uint64_t oldSize = 0;
      for (const auto& [file, size] : sizes) {
        if (file == page->file) oldSize = size;
      }
      const std::uint64_t end = (static_cast<std::uint64_t>(page->block) + 1) << page->file->BlockShift();
      if (end > oldSize) continue;  // cut off below
      try {
        WriteBlockImage(*page->file, page->block, before(page));
      } catch (...) {
        txn.undoPending_.push_back(page);
      }
    }
    for (const auto& [file, size] : sizes) {
      try {
        if (file->Size() > size) file->SetEnd(size);
      } catch (...) {
        // The header still counts the old blocks; the tail is unreachable.
      }
    }
    throw;
  }

  // Phase two: the written images become the committed ones, all at once
  // for a reader holding the portal. The portal comes before the padlock.
  std::optional<TkvPortalWriteLock> publish;
  if (unlocked) {
    publish.emplace(*publishPortal);
    relock.reset();
  }
  for (TkvbmRAMPage* page : pages) {
    TkvImage old = std::move(page->committed);
    page->committed = std::move(page->newest->image);
    page->newest->image = std::move(old);
    // Before the old image is retired or freed: a lookup without the padlock
    // that still takes the old one is seen holding the page.
    page->committedLsn.store(LoadU32(page->committed.get() + kBlkLsn), std::memory_order_release);
    page->committedView.store(page->committed.get(), std::memory_order_seq_cst);
    if (page->block == 0 && page->ordinary) {
      page->file->Cache()->committedUsed.store(LoadU32(page->committed.get() + kHdrUsedBlocks),
                                               std::memory_order_release);
    }
    DropModified(page);
    Disown(txn, page);
    page->fresh = false;
  }
  txn.undoPending_.clear();
  if (journal != nullptr) {
    // The journal's last writes and syncs need neither lock.
    if (unlocked) {
      lock.unlock();
      publish.reset();
    }
    journal->Finish();
    if (unlocked) lock.lock();
  }
  publish.reset();
  if (dropPages) {
    for (TkvbmRAMPage* page : pages) {
      if (page->block != 0 && page->ordinary && Holders(page) == 0 && page->retired.empty()) {
        RecyclePage(page);
      }
    }
  }
}

void TkvBufferManager::Commit(TkvBlockTransaction& txn) {
  const int level = txn.Level();
  {
    std::unique_lock lock(padlock_);
    if (!txn.Active()) RaiseInternalError("commit of a transaction that has ended");
    if (level > 0) {
      // A nested level's commit changes nothing a reader of committed
      // content sees.
      CommitLevel(txn);
    } else {
      CommitPages(txn, nullptr, true, false, lock, &commitPortal_);
      txn.levels_.clear();
      txn.bytesAdded_ = 0;
      Trim();
    }
  }
  if (level > 0) {
    txn.NotifyLevelEnded(level, true);
  } else {
    txn.NotifySettled(true, true);
  }
}

void TkvBufferManager::CommitAndDropPages(TkvBlockTransaction& txn, bool useJournal) {
  const int level = txn.Level();
  {
    std::unique_lock lock(padlock_);
    if (!txn.Active()) RaiseInternalError("commit of a transaction that has ended");
    if (level > 0) {
      CommitLevel(txn);
      txn.StartLevel();
    } else {
      CommitPages(txn, nullptr, useJournal, true, lock, &commitPortal_);
      txn.bytesAdded_ = 0;
      Trim();
    }
  }
  if (level > 0) {
    txn.NotifyLevelEnded(level, true);
  } else {
    txn.NotifySettled(true, false);
  }
}

std::vector<std::string> TkvBufferManager::ChangedFiles(TkvBlockTransaction& txn, TkvFileRecord* onlyFile) {
  std::lock_guard lock(padlock_);
  std::vector<TkvFileRecord*> files;
  for (TkvbmRAMPage* page = txn.firstPage_; page != nullptr; page = page->txNext) {
    if (!page->ordinary || page->file == nullptr || (onlyFile != nullptr && page->file != onlyFile)) continue;
    if (std::find(files.begin(), files.end(), page->file) == files.end()) files.push_back(page->file);
  }
  std::vector<std::string> names;
  names.reserve(files.size());
  for (TkvFileRecord* file : files) names.push_back(file->FullName());
  return names;
}

void TkvBufferManager::FlushFile(TkvFileRecord& file, TkvBlockTransaction& txn) {
  std::unique_lock lock(padlock_);
  if (!txn.Active()) RaiseInternalError("flush of a transaction that has ended");
  if (txn.Level() > 0) RaiseInternalError("FlushFile inside a nested transaction level");
  CommitPages(txn, &file, false, false, lock, nullptr);
  Trim();
}

void TkvBufferManager::Rollback(TkvBlockTransaction& txn) {
  const int level = txn.Level();
  std::exception_ptr failure;
  {
    std::lock_guard lock(padlock_);
    if (!txn.Active()) return;
    if (level > 0) {
      RollbackLevel(txn);
    } else {
      try {
        RollbackOutermost(txn);
      } catch (...) {
        // The transaction has ended all the same.
        failure = std::current_exception();
      }
    }
  }
  if (level > 0) {
    txn.NotifyLevelEnded(level, false);
  } else {
    txn.NotifySettled(false, true);
  }
  if (failure) std::rethrow_exception(failure);
}

void TkvBufferManager::RemoveFile(TkvFileRecord& file) {
  std::lock_guard lock(padlock_);
  if (file.Cache() == nullptr || file.Manager() != this) return;
  TkvbmFileCache& cache = *file.Cache();
  std::vector<TkvbmRAMPage*> pages;
  if (TkvbmRAMPage* header = cache.header.load(std::memory_order_relaxed)) pages.push_back(header);
  cache.ForEach([&](TkvbmRAMPage* page) { pages.push_back(page); });
  for (TkvbmRAMPage* page : pages) {
    if (page->owner != nullptr) {
      TkvBlockTransaction* txn = page->owner;
      DropModified(page);
      Disown(*txn, page);
      std::erase(txn->undoPending_, page);
    }
    RecyclePage(page);
  }
  file.BindCache(nullptr, nullptr);
  files_.erase(&file);
}

// ---- memory ------------------------------------------------------------------

void TkvBufferManager::Trim() {
  if (!orphans_.empty()) SweepReleased();
  while (ramInUse_ > maxRamBytes_ && !recycled_.empty()) {
    TkvbmRAMPage* page = recycled_.back();
    recycled_.pop_back();
    page->inRecycle = false;
    DestroyPage(page);
  }
  std::uint64_t chances = lruCount_;
  for (TkvbmRAMPage* page = lruFirst_; page != nullptr && ramInUse_ > maxRamBytes_;) {
    TkvbmRAMPage* next = page->lruNext;
    if (SecondChance(page, chances)) {
      ++stats_.examined;
      page = next != nullptr ? next : page;
      continue;
    }
    if (MayGiveWay(page, true)) {
      if (page->ordinary && Holders(page) > 0) {
        // Freed at its last release.
        RecyclePage(page);
        ++stats_.evictions;
      } else if (page->ordinary) {
        if (Unpublish(page)) {
          DestroyPage(page);
          ++stats_.evictions;
        } else {
          Publish(page);  // taken meanwhile by a lookup without the padlock
        }
      } else {
        try {
          MoveOut(page);
        } catch (...) {
          // Temporary storage failing: the page stays in memory.
        }
      }
    }
    page = next;
  }
}

void TkvBufferManager::SetMaxRAM(std::uint32_t megabytes) { SetMaxRAMBytes(static_cast<std::uint64_t>(megabytes) * 1'048'576); }

void TkvBufferManager::SetMaxRAMBytes(std::uint64_t bytes) {
  std::lock_guard lock(padlock_);
  maxRamBytes_ = bytes;
  Trim();
}

void TkvBufferManager::SetTempStorageSize(std::uint32_t megabytes) {
  std::lock_guard lock(padlock_);
  for (const auto& page : pages_) {
    if (page->movedOut) RaiseInternalError("temporary storage replaced while pages are in it");
  }
  tempStorage_.reset();
  tempStorageMB_ = megabytes;
}

void TkvBufferManager::ReleaseMemory(std::uint32_t /*poolFlags*/) {
  std::lock_guard lock(padlock_);
  spareModified_.clear();
  SweepReleased();
  while (!recycled_.empty()) {
    TkvbmRAMPage* page = recycled_.back();
    recycled_.pop_back();
    page->inRecycle = false;
    DestroyPage(page);
  }
  arena_.ReleaseUnused();
}

}  // namespace tabulon
