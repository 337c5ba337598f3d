/*
 * Keeps each index as a B-tree whose entries lie in inner nodes as well as in leaves. One index
 * header block, shared by the file's indexes, holds each tree's root and counts; tree operations
 * read their definition there and load existing nodes through LoadNode, which checks them.
 * InsertKey and DeleteKey work from the root down, making room in a full node or filling a thin
 * one before stepping into it, so no change has to travel back up. Walks use a TkvKeyPath stamped
 * with the header's LSN and the file's index change count, and a stale path is searched again.
 */
#include "storage/btree.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/exceptions.h"
#include "storage/block_ops.h"
#include "storage/file_header.h"
#include "storage/table_file.h"

namespace tabulon {

namespace {

int CompareMemoryKeys(const void*, const std::byte* a, const std::byte* b, std::uint32_t keyLength) {
  const int c = std::memcmp(a, b, keyLength);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int CompareReferenceKeys(const void*, const std::byte* a, const std::byte* b, std::uint32_t) {
  // References are compared as numbers, so their order does not depend on how the bytes are laid
  // out.
  const std::uint64_t x = LoadU64(a);
  const std::uint64_t y = LoadU64(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

int CompareRefs(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

std::uint32_t Capacity(std::uint32_t blockSize, std::uint32_t entry) {
  std::uint32_t m = (blockSize - static_cast<std::uint32_t>(kNdArrays)) / entry;
  // The capacity is kept odd, 2h + 1, so that a full node splits into h entries, one middle entry
  // and h entries, and a merge fills a node exactly. With 4000 bytes after kNdArrays, 16-byte
  // entries give 250, lowered to 249.
  if (m % 2 == 0) --m;
  return m;
}

}  // namespace

TkvIndexCompare TkvIndexCompare::Memory() { return {&CompareMemoryKeys, nullptr, false}; }
TkvIndexCompare TkvIndexCompare::References() { return {&CompareReferenceKeys, nullptr, false}; }

std::uint32_t TkvBTree::LeafCapacity(std::uint32_t blockSize, std::uint32_t keyLength, bool referencesOnly) {
  return Capacity(blockSize, 8 + (referencesOnly ? 0 : keyLength));
}

std::uint32_t TkvBTree::InnerCapacity(std::uint32_t blockSize, std::uint32_t keyLength, bool referencesOnly) {
  // An inner entry costs 12 bytes besides its key: the 8-byte reference and a 4-byte child number.
  return Capacity(blockSize, 12 + (referencesOnly ? 0 : keyLength));
}

// A node block handed out by the buffer manager, with its array offsets.
// Entries are (reference, key) pairs in two parallel arrays; an index of
// references keeps only the reference array, which is then also the key.
class TkvBTree::Node {
 public:
  Node() = default;
  Node(TkvBlockHandle handle, std::uint32_t capacity, std::uint32_t keyLength, bool referencesOnly)
      : handle_(std::move(handle)), p_(handle_.data()), capacity_(capacity), keyLength_(keyLength),
        referencesOnly_(referencesOnly) {
    // In an inner node the child numbers come before the references, in a leaf the references come
    // first. The offsets follow from the capacity, not the count, so the arrays stay in place as
    // entries come and go.
    leaf_ = std::to_integer<int>(p_[kNdLeaf]) == 1;
    refs_ = leaf_ ? kNdArrays : kNdArrays + 4 * static_cast<std::size_t>(capacity);
    keys_ = referencesOnly ? refs_ : refs_ + 8 * static_cast<std::size_t>(capacity);
  }

  std::uint32_t Block() const { return handle_.Block(); }
  // Makes this node txn's image for update; its content is the same bytes
  // it was checked with.
  void TakeForUpdate(TkvBufferManager& bm, TkvBlockTransaction& txn,
                     TkvUndoMode mode = TkvUndoMode::WholeImage) {
    bm.TakeHandleForUpdate(handle_, txn, mode);
    // The handle may point at another image after it is taken for update, so the pointer is
    // fetched again. Pointers got earlier from Ref or Key must not be used past this call.
    p_ = handle_.data();
  }
  // Declares, for a node taken with DeclaredRanges, the change that makes
  // room at entry at among count entries (the entries from at on move up
  // one place) and the count's change.
  void OpeningEntry(std::uint32_t at, std::uint32_t count) {
    handle_.Changing(p_ + kNdCount, 4);
    // With 5 entries and room wanted at 2, entries 2 to 4 are declared, 24 bytes of references
    // moving up by 8. This must come before CopyEntries moves them. An append at 5 declares a
    // shift of no bytes.
    handle_.ShiftingUp(Ref(at), 8 * static_cast<std::size_t>(count - at), 8);
    if (!referencesOnly_) handle_.ShiftingUp(Key(at), keyLength_ * static_cast<std::size_t>(count - at), keyLength_);
  }
  bool Leaf() const { return leaf_; }
  std::uint32_t Level() const { return std::to_integer<std::uint32_t>(p_[kNdLevel]); }
  std::uint32_t Count() const { return LoadU32(p_ + kNdCount); }
  void SetCount(std::uint32_t n) { StoreU32(p_ + kNdCount, n); }
  std::uint32_t Capacity() const { return capacity_; }
  // The least number of entries DeleteKey leaves in a node other than the root. The division
  // rounds down, so a capacity of 249 gives 124.
  std::uint32_t Half() const { return capacity_ / 2; }
  std::uint32_t KeyLength() const { return keyLength_; }

  std::byte* Ref(std::uint32_t i) const { return p_ + refs_ + 8 * static_cast<std::size_t>(i); }
  std::uint64_t RefAt(std::uint32_t i) const { return LoadU64(Ref(i)); }
  std::byte* Key(std::uint32_t i) const {
    return referencesOnly_ ? Ref(i) : p_ + keys_ + keyLength_ * static_cast<std::size_t>(i);
  }
  std::uint32_t Child(std::uint32_t c) const { return LoadU32(p_ + kNdChild0 + 4 * static_cast<std::size_t>(c)); }
  void SetChild(std::uint32_t c, std::uint32_t block) { StoreU32(p_ + kNdChild0 + 4 * static_cast<std::size_t>(c), block); }

  void SetEntry(std::uint32_t i, const std::byte* key, std::uint64_t ref) {
    StoreU64(Ref(i), ref);
    if (!referencesOnly_) std::memcpy(Key(i), key, keyLength_);
  }
  // Copies n entries from another node (or this one; ranges may overlap).
  void CopyEntries(std::uint32_t to, const Node& from, std::uint32_t at, std::uint32_t n) {
    if (n == 0) return;
    std::memmove(Ref(to), from.Ref(at), 8 * static_cast<std::size_t>(n));
    if (!referencesOnly_) std::memmove(Key(to), from.Key(at), keyLength_ * static_cast<std::size_t>(n));
  }
  // A node with n entries has n + 1 children, child i lying before entry i. Callers therefore pass
  // other counts here than to CopyEntries.
  void CopyChildren(std::uint32_t to, const Node& from, std::uint32_t at, std::uint32_t n) {
    if (n == 0) return;
    std::memmove(p_ + kNdChild0 + 4 * static_cast<std::size_t>(to),
                 from.p_ + kNdChild0 + 4 * static_cast<std::size_t>(at), 4 * static_cast<std::size_t>(n));
  }
  void SwapEntry(std::uint32_t i, Node& other, std::uint32_t j) {
    std::byte ref[8];
    std::memcpy(ref, Ref(i), 8);
    std::memcpy(Ref(i), other.Ref(j), 8);
    std::memcpy(other.Ref(j), ref, 8);
    // With references only, Key and Ref are the same bytes, so swapping the keys too would undo
    // the swap just made.
    if (referencesOnly_) return;
    for (std::uint32_t b = 0; b < keyLength_; ++b) std::swap(Key(i)[b], other.Key(j)[b]);
  }

 private:
  // Must stay declared before p_: members are initialized in this order, and the constructor takes
  // p_ from the handle already moved in here.
  TkvBlockHandle handle_;
  std::byte* p_ = nullptr;
  std::uint32_t capacity_ = 0;
  std::uint32_t keyLength_ = 0;
  bool referencesOnly_ = false;
  bool leaf_ = false;
  std::size_t refs_ = 0;
  std::size_t keys_ = 0;
};

TkvBTree::TkvBTree(TkvBufferManager& bm, TkvFileRecord& file, std::uint32_t index, TkvIndexCompare compare,
                   std::string tableName)
    : bm_(bm), file_(file), index_(index), compare_(compare), tableName_(std::move(tableName)) {
  if (index >= kIndexSlots) RaiseServerError(81, {index});
  // A comparison without a function falls back to plain byte order, so compare_ can be called from
  // here on.
  if (compare_.function == nullptr) compare_ = TkvIndexCompare::Memory();
}

void TkvBTree::RaiseBadNode(std::uint32_t block) const { RaiseServerError(80, {file_.FullName(), block}); }

// ---- the index header ------------------------------------------------------------

std::uint32_t TkvBTree::CreateIndexHeader(TkvBufferManager& bm, TkvFileRecord& file, TkvBlockTransaction& txn) {
  TkvBlockHandle block = NewBlock(bm, file, txn);
  std::byte* b = block.data();
  StoreSignature(b, kSigIndexBlock);
  StoreU32(b + kBlkNext, kNoBlock);
  b[kIdxKind] = std::byte{kIdxKindHeader};
  // NewBlock's fill is not zero, so bytes meant to be zero are written one by one or by range.
  std::memset(b + 17, 0, 3);
  StoreU16(b + 20, 0xFFFF);
  StoreU16(b + 22, 0);
  StoreU32(b + 24, 0);
  StoreU32(b + 28, 0);
  StoreU32(b + 32, kNoBlock);
  // A zero key length marks a slot that holds no index: ReadDefinition raises server error 80 for
  // it until AddIndexToFile fills the slot.
  std::memset(b + kIhKeyLengths, 0, kIhRoots - kIhKeyLengths);
  for (std::uint32_t i = 0; i < kIndexSlots; ++i) StoreU32(b + kIhRoots + 4 * i, kNoBlock);
  std::memset(b + kIhNodeCounts, 0, 4 * kIndexSlots);
  TkvBlockHandle header = bm.GetHeaderBlock(file, &txn, true);
  StoreU32(header.data() + kHdrIndexHeaderBlock, block.Block());
  return block.Block();
}

namespace {

// The file's index header block, checked. known, when not 0, is its number
// as found before (a file's index header never moves).
TkvBlockHandle OpenIndexHeader(TkvBufferManager& bm, TkvFileRecord& file, TkvBlockTransaction* txn,
                               bool forUpdate, std::uint32_t known = 0) {
  std::uint32_t block = known;
  if (block == 0) {
    TkvBlockHandle header = bm.GetHeaderBlock(file, txn, false);
    block = LoadU32(header.data() + kHdrIndexHeaderBlock);
  }
  // kNoBlock is what InitFileHeader stores, so error 80 here also means that CreateIndexHeader has
  // not yet run for the file.
  if (block == kNoBlock) RaiseServerError(80, {file.FullName(), block});
  if (block == 0) RaiseServerError(33, {file.FullName(), block});
  // Taken for update before it is checked: a damaged block raises, and the
  // caller's rollback drops the copy.
  TkvBlockHandle handle = bm.GetBlock(file, block, txn, forUpdate);
  const std::byte* b = handle.data();
  if (!HasSignature(b, kSigIndexBlock) || LoadU32(b + kBlkNumber) != block ||
      std::to_integer<int>(b[kIdxKind]) != kIdxKindHeader) {
    RaiseServerError(80, {file.FullName(), block});
  }
  return handle;
}

}  // namespace

// Fills one slot with an empty tree; the first InsertKey makes the root leaf. For a reference
// index keyLength and allowDuplicates are ignored: the key is the 8-byte reference itself, which
// leaves no room for duplicates. Noting the change makes paths stamped earlier stale.
void TkvBTree::AddIndexToFile(TkvBufferManager& bm, TkvFileRecord& file, TkvBlockTransaction& txn,
                              std::uint32_t index, bool isIndex0, bool allowDuplicates, std::uint32_t keyLength) {
  if (index >= kIndexSlots) RaiseServerError(81, {index});
  if (!isIndex0 && (keyLength == 0 || keyLength > kIndexMaxKeyLength)) RaiseGeneralError(0x154, {keyLength});
  TkvBlockHandle ih = OpenIndexHeader(bm, file, &txn, true);
  std::byte* b = ih.data();
  StoreU16(b + kIhKeyLengths + 2 * index, static_cast<std::uint16_t>(isIndex0 ? 8 : keyLength));
  b[kIhFlags + index] =
      std::byte{static_cast<std::uint8_t>(isIndex0 ? kIndexFlagReferences : (allowDuplicates ? kIndexFlagDuplicates : 0))};
  StoreU32(b + kIhKeyCounts + 4 * index, 0);
  StoreU32(b + kIhRoots + 4 * index, kNoBlock);
  StoreU32(b + kIhNodeCounts + 4 * index, 0);
  if (isIndex0) {
    TkvBlockHandle header = bm.GetHeaderBlock(file, &txn, true);
    StoreU32(header.data() + kHdrHasIndex0, 1);
  }
  file.NoteIndexChange();
}

// Closes the gap by moving the later slots down, so removing slot 2 turns index 3 into index 2. A
// TkvBTree made for a later slot then names another index. The tree's blocks are not freed here;
// ClearIndex does that and needs the root still recorded.
void TkvBTree::RemoveIndexFromFile(TkvBufferManager& bm, TkvFileRecord& file, TkvBlockTransaction& txn,
                                   std::uint32_t index) {
  if (index >= kIndexSlots) RaiseServerError(81, {index});
  TkvBlockHandle ih = OpenIndexHeader(bm, file, &txn, true);
  std::byte* b = ih.data();
  // For the last slot this is 0 and the moves copy nothing. The five arrays must shift alike, or a
  // slot would mix the values of two indexes.
  const std::uint32_t moved = kIndexSlots - 1 - index;
  std::memmove(b + kIhKeyLengths + 2 * index, b + kIhKeyLengths + 2 * (index + 1), 2 * moved);
  std::memmove(b + kIhFlags + index, b + kIhFlags + index + 1, moved);
  std::memmove(b + kIhKeyCounts + 4 * index, b + kIhKeyCounts + 4 * (index + 1), 4 * moved);
  std::memmove(b + kIhRoots + 4 * index, b + kIhRoots + 4 * (index + 1), 4 * moved);
  std::memmove(b + kIhNodeCounts + 4 * index, b + kIhNodeCounts + 4 * (index + 1), 4 * moved);
  const std::uint32_t last = kIndexSlots - 1;
  StoreU16(b + kIhKeyLengths + 2 * last, 0);
  b[kIhFlags + last] = std::byte{0};
  StoreU32(b + kIhKeyCounts + 4 * last, 0);
  StoreU32(b + kIhRoots + 4 * last, kNoBlock);
  StoreU32(b + kIhNodeCounts + 4 * last, 0);
  file.NoteIndexChange();
}

// Gives the stored values as they are. The checks of key length and flags are made in
// ReadDefinition, which the tree operations use.
TkvIndexHeaderEntry TkvBTree::ReadIndexHeader(TkvBufferManager& bm, TkvFileRecord& file, TkvBlockTransaction* txn,
                                              std::uint32_t index) {
  if (index >= kIndexSlots) RaiseServerError(81, {index});
  TkvBlockHandle ih = OpenIndexHeader(bm, file, txn, false);
  const std::byte* b = ih.data();
  TkvIndexHeaderEntry entry;
  entry.keyLength = LoadU16(b + kIhKeyLengths + 2 * index);
  entry.flags = std::to_integer<std::uint8_t>(b[kIhFlags + index]);
  entry.keyCount = LoadU32(b + kIhKeyCounts + 4 * index);
  entry.root = LoadU32(b + kIhRoots + 4 * index);
  entry.nodeCount = LoadU32(b + kIhNodeCounts + 4 * index);
  return entry;
}

TkvBTree::Definition TkvBTree::LoadDefinition(TkvBlockTransaction* txn) {
  TkvBlockHandle ih = IndexHeader(txn, false);
  return ReadDefinition(ih);
}

TkvBTree::Definition TkvBTree::ReadDefinition(const TkvBlockHandle& ih) const {
  const std::byte* b = ih.data();
  Definition d;
  d.keyLength = LoadU16(b + kIhKeyLengths + 2 * index_);
  const auto flags = std::to_integer<std::uint8_t>(b[kIhFlags + index_]);
  d.referencesOnly = (flags & kIndexFlagReferences) != 0;
  // A key length the blocks cannot hold, or a reference index whose keys are
  // not 8 bytes, is a damaged header.
  if (d.keyLength == 0 || d.keyLength > kIndexMaxKeyLength || (d.referencesOnly && d.keyLength != 8)) {
    RaiseServerError(80, {file_.FullName(), ih.Block()});
  }
  // In a reference index the reference is the whole key, so there is no second value to tell equal
  // keys apart and the duplicates flag is not considered.
  d.duplicates = !d.referencesOnly && (flags & kIndexFlagDuplicates) != 0;
  d.leafCapacity = LeafCapacity(file_.BlockSize(), d.keyLength, d.referencesOnly);
  d.innerCapacity = InnerCapacity(file_.BlockSize(), d.keyLength, d.referencesOnly);
  // The comparison given to the constructor applies to stored keys only; a reference index orders
  // by number whatever was passed.
  d.compare = d.referencesOnly ? TkvIndexCompare::References() : compare_;
  d.root = LoadU32(b + kIhRoots + 4 * index_);
  return d;
}

// Remembers the header block's number to spare reading the file header each time. Relaxed order is
// enough, since the number stands alone and OpenIndexHeader checks the block on each use. Stamp
// and PathIsStale read the remembered number, so this must have run before them.
TkvBlockHandle TkvBTree::IndexHeader(TkvBlockTransaction* txn, bool forUpdate) {
  TkvBlockHandle ih = OpenIndexHeader(bm_, file_, txn, forUpdate, headerBlock_.load(std::memory_order_relaxed));
  headerBlock_.store(ih.Block(), std::memory_order_relaxed);
  return ih;
}

// The index header is shared by every index of the file and changed by most
// inserts, so its changes are declared: a nested level saves the few bytes
// it changes instead of copying the block.
void TkvBTree::AdjustCounts(TkvBlockTransaction& txn, std::int32_t keys, std::int32_t nodes) {
  TkvBlockHandle ih = IndexHeader(&txn, false);
  bm_.TakeHandleForUpdate(ih, txn, TkvUndoMode::DeclaredRanges);
  std::byte* keyCount = ih.data() + kIhKeyCounts + 4 * index_;
  std::byte* nodeCount = ih.data() + kIhNodeCounts + 4 * index_;
  ih.Changing(keyCount, 4);
  ih.Changing(nodeCount, 4);
  // A decrease relies on unsigned wrap-around: -1 becomes 0xFFFFFFFF, and 5 plus that is 4.
  StoreU32(keyCount, LoadU32(keyCount) + static_cast<std::uint32_t>(keys));
  StoreU32(nodeCount, LoadU32(nodeCount) + static_cast<std::uint32_t>(nodes));
}

// Only the root link changes here. Callers adjust the counts and free or link the nodes
// themselves.
void TkvBTree::SetRoot(TkvBlockTransaction& txn, std::uint32_t root) {
  TkvBlockHandle ih = IndexHeader(&txn, false);
  bm_.TakeHandleForUpdate(ih, txn, TkvUndoMode::DeclaredRanges);
  std::byte* at = ih.data() + kIhRoots + 4 * index_;
  ih.Changing(at, 4);
  StoreU32(at, root);
}

// An expectedLevel of 0 accepts any level and is used for a root or a node already on a path.
// Descents pass the parent's level minus 1; an inner node's level is at least 2, so that value
// never becomes 0 by accident.
TkvBTree::Node TkvBTree::LoadNode(const Definition& d, TkvBlockTransaction* txn, std::uint32_t block,
                                  bool forUpdate, std::uint32_t expectedLevel) {
  if (block == 0 || block == kNoBlock) RaiseServerError(33, {file_.FullName(), block});
  // Taken for update before it is checked: a damaged node raises, and the
  // caller's rollback drops the copy.
  TkvBlockHandle handle = bm_.GetBlock(file_, block, txn, forUpdate);
  const std::uint32_t capacity = CheckNode(d, handle.data(), block, expectedLevel);
  return Node(std::move(handle), capacity, d.keyLength, d.referencesOnly);
}

// Levels count up from the leaves, which are level 1. As each step of a descent must find a level
// one lower, a link that leads back up or sideways raises and a descent cannot run in circles. The
// capacity returned is the one computed from the definition, which the stored one must equal.
std::uint32_t TkvBTree::CheckNode(const Definition& d, const std::byte* b, std::uint32_t block,
                                  std::uint32_t expectedLevel) const {
  const auto leaf = std::to_integer<std::uint32_t>(b[kNdLeaf]);
  const auto level = std::to_integer<std::uint32_t>(b[kNdLevel]);
  const std::uint32_t capacity = leaf == 1 ? d.leafCapacity : d.innerCapacity;
  // Every value that later sizes a copy or picks a block is checked here:
  // a key count above the capacity would read and write past the block.
  if (!HasSignature(b, kSigIndexBlock) || LoadU32(b + kBlkNumber) != block ||
      std::to_integer<int>(b[kIdxKind]) != kIdxKindNode || leaf > 1 || level < 1 ||
      level > static_cast<std::uint32_t>(kMaxTreeDepth) || (leaf == 1) != (level == 1) ||
      std::to_integer<int>(b[kNdRefsOnly]) != (d.referencesOnly ? 1 : 0) || LoadU16(b + kNdKeyLength) != d.keyLength ||
      LoadU32(b + kNdCapacity) != capacity || LoadU32(b + kNdCount) > capacity ||
      (expectedLevel != 0 && level != expectedLevel)) {
    RaiseBadNode(block);
  }
  return capacity;
}

// Makes an empty node and counts it, but links it to nothing: the caller sets its entries and
// children and records it in a parent or as the root.
TkvBTree::Node TkvBTree::NewNode(const Definition& d, TkvBlockTransaction& txn, bool leaf, std::uint32_t level) {
  if (level > static_cast<std::uint32_t>(kMaxTreeDepth)) RaiseServerError(80, {file_.FullName(), 0});
  TkvBlockHandle handle = NewBlock(bm_, file_, txn);
  std::byte* b = handle.data();
  const std::uint32_t capacity = leaf ? d.leafCapacity : d.innerCapacity;
  StoreSignature(b, kSigIndexBlock);
  StoreU32(b + kBlkNext, kNoBlock);
  b[kIdxKind] = std::byte{kIdxKindNode};
  b[kNdLeaf] = std::byte{static_cast<std::uint8_t>(leaf ? 1 : 0)};
  b[kNdLevel] = std::byte{static_cast<std::uint8_t>(level)};
  b[kNdRefsOnly] = std::byte{static_cast<std::uint8_t>(d.referencesOnly ? 1 : 0)};
  // CheckNode does not compare this number, so nodes stay readable after RemoveIndexFromFile has
  // moved their index to another slot.
  StoreU16(b + kNdIndex, static_cast<std::uint16_t>(index_));
  StoreU16(b + kNdKeyLength, static_cast<std::uint16_t>(d.keyLength));
  StoreU32(b + kNdCount, 0);
  StoreU32(b + kNdCapacity, capacity);
  StoreU32(b + kNdChild0, kNoBlock);
  AdjustCounts(txn, 0, 1);
  return Node(std::move(handle), capacity, d.keyLength, d.referencesOnly);
}

// For a reference index the caller's key is ignored and the reference is written to buffer, which
// needs 8 bytes and must live as long as the returned pointer is used.
const std::byte* TkvBTree::KeyOf(const Definition& d, const std::byte* key, std::uint64_t ref, std::byte* buffer) {
  if (!d.referencesOnly) return key;
  StoreU64(buffer, ref);
  return buffer;
}

// A binary search. When nothing matches, the position is both where the key would be inserted and
// the child to descend into: among 10, 20, 30 the key 25 gives 2, and child 2 lies between 20 and
// 30. Without useRef, a match may be any one of several equal keys.
TkvBTree::Search TkvBTree::SearchNode(const Node& node, const std::byte* key, std::uint64_t ref, bool useRef,
                                      const TkvIndexCompare& compare) const {
  // Signed and wider than the count, because high becomes -1 for an empty node or a key below the
  // first entry.
  std::int64_t low = 0;
  std::int64_t high = static_cast<std::int64_t>(node.Count()) - 1;
  while (low <= high) {
    const std::int64_t mid = (low + high) / 2;
    const auto m = static_cast<std::uint32_t>(mid);
    // The keys the next step may compare are fetched while this one is:
    // a node's keys are mostly not in the processor's cache, and a search
    // otherwise waits for memory once per step.
    if (high - low >= 2) {
      // With low 0 and high 2 the middle is 1, and entries 0 and 2 are the two the next step may
      // ask for. A shorter range would have no entry on the lower side.
      __builtin_prefetch(node.Key(static_cast<std::uint32_t>((low + mid - 1) / 2)));
      __builtin_prefetch(node.Key(static_cast<std::uint32_t>((mid + 1 + high) / 2)));
    }
    int c = compare(key, node.Key(m), node.KeyLength());
    if (c == 0 && useRef) c = CompareRefs(ref, node.RefAt(m));
    if (c == 0) return {m, true};
    if (c < 0) {
      high = mid - 1;
    } else {
      low = mid + 1;
    }
  }
  return {static_cast<std::uint32_t>(low), false};
}

// Read-only, so DeleteKey can learn that a key is missing before it changes a node.
bool TkvBTree::Contains(const Definition& d, TkvBlockTransaction& txn, const std::byte* key, std::uint64_t ref) {
  std::uint32_t block = d.root;
  std::uint32_t expected = 0;
  while (block != kNoBlock) {
    Node node = LoadNode(d, &txn, block, false, expected);
    const Search s = SearchNode(node, key, ref, d.duplicates, d.compare);
    if (s.found) return true;
    if (node.Leaf()) return false;
    expected = node.Level() - 1;
    block = node.Child(s.position);
  }
  return false;
}

// ---- insertion -------------------------------------------------------------------

void TkvBTree::SplitChild(const Definition& d, TkvBlockTransaction& txn, Node& parent, std::uint32_t position,
                          Node& child) {
  // Needs a full child and a parent with room. At capacity 5, h is 2: entries 0 and 1 stay, entry
  // 2 goes up to the parent, and entries 3 and 4 go to the new node together with children 3 to 5.
  const std::uint32_t h = child.Half();
  Node right = NewNode(d, txn, child.Leaf(), child.Level());
  right.CopyEntries(0, child, h + 1, h);
  if (!child.Leaf()) right.CopyChildren(0, child, h + 1, h + 1);
  right.SetCount(h);
  // The middle entry moves up with the new node as the child after it.
  const std::uint32_t count = parent.Count();
  parent.CopyEntries(position + 1, parent, position, count - position);
  parent.CopyChildren(position + 2, parent, position + 1, count - position);
  parent.CopyEntries(position, child, h, 1);
  parent.SetChild(position + 1, right.Block());
  parent.SetCount(count + 1);
  // Lowering the count is what removes the moved entries from child; their bytes stay behind
  // unused.
  child.SetCount(h);
}

// Moves n entries from the end of left to the front of right, through the
// parent's separator.
void TkvBTree::MoveRight(Node& parent, std::uint32_t separator, Node& left, Node& right, std::uint32_t n) {
  const std::uint32_t lc = left.Count();
  const std::uint32_t rc = right.Count();
  // With 5 entries on the left, 1 on the right and n 2: the right one moves to place 2, the
  // separator to 1, left entry 4 to 0, and left entry 3 becomes the separator, leaving 3 and 3.
  // The right node must shift first and the separator be copied before it is replaced, or entries
  // would be lost.
  right.CopyEntries(n, right, 0, rc);
  right.CopyEntries(n - 1, parent, separator, 1);
  right.CopyEntries(0, left, lc - n + 1, n - 1);
  parent.CopyEntries(separator, left, lc - n, 1);
  if (!left.Leaf()) {
    // The right node's children all move up by n, then the last n children of left fill the gap,
    // so each entry that moved keeps the subtrees on its two sides.
    right.CopyChildren(n, right, 0, rc + 1);
    right.CopyChildren(0, left, lc - n + 1, n);
  }
  left.SetCount(lc - n);
  right.SetCount(rc + n);
}

// Moves n entries from the front of right to the end of left, through the
// parent's separator.
void TkvBTree::MoveLeft(Node& parent, std::uint32_t separator, Node& left, Node& right, std::uint32_t n) {
  const std::uint32_t lc = left.Count();
  const std::uint32_t rc = right.Count();
  // The mirror of MoveRight. With 1 entry on the left, 5 on the right and n 2: the separator goes
  // to left 1, right entry 0 to left 2, and right entry 1 becomes the separator, leaving 3 and 3.
  // The right node closes up last, after its front entries have been copied out.
  left.CopyEntries(lc, parent, separator, 1);
  left.CopyEntries(lc + 1, right, 0, n - 1);
  parent.CopyEntries(separator, right, n - 1, 1);
  if (!left.Leaf()) {
    left.CopyChildren(lc + 1, right, 0, n);
    right.CopyChildren(0, right, n, rc - n + 1);
  }
  right.CopyEntries(0, right, n, rc - n);
  left.SetCount(lc + n);
  right.SetCount(rc - n);
}

// Changes the tree only when the leaf can take the key and no node on the way is full. In the
// other cases InsertKey must drop the path, which may be partly filled. The stamps are also left
// to InsertKey, because the index header changes after this returns.
TkvBTree::Probe TkvBTree::ProbeInsert(const Definition& d, TkvBlockTransaction& txn, const std::byte* key,
                                      std::uint64_t ref, TkvKeyPath* placed) {
  std::uint32_t block = d.root;
  std::uint32_t expected = 0;
  bool full = false;
  int depth = 0;
  for (;;) {
    if (depth >= kMaxTreeDepth) RaiseBadNode(block);
    Node node = LoadNode(d, &txn, block, false, expected);
    const Search s = SearchNode(node, key, ref, d.duplicates, d.compare);
    if (s.found) return Probe::Present;
    // The descent FindKey would make: an inserted key lies in a leaf, so
    // no inner node on the way holds it.
    if (placed != nullptr) placed->levels[static_cast<std::size_t>(depth)] = {block, s.position};
    ++depth;
    // Any full node on the way counts, not just the leaf, since the splitting descent would
    // reshape that node too.
    full = full || node.Count() == node.Capacity();
    if (node.Leaf()) {
      if (full) return Probe::NeedsDescent;
      // No node on the way is full, so the splitting descent would change
      // this leaf alone, at this position.
      node.TakeForUpdate(bm_, txn, TkvUndoMode::DeclaredRanges);
      const std::uint32_t count = node.Count();
      node.OpeningEntry(s.position, count);
      node.CopyEntries(s.position + 1, node, s.position, count - s.position);
      node.SetEntry(s.position, key, ref);
      node.SetCount(count + 1);
      if (placed != nullptr) {
        placed->depth = depth;
        placed->state = TkvPathState::OnKey;
        SetCurrent(*placed, node, s.position);
      }
      return Probe::Inserted;
    }
    expected = node.Level() - 1;
    block = node.Child(s.position);
  }
}

// Returns false and changes nothing if the entry is there already. Without duplicates an equal key
// is enough for that, whatever its reference; with duplicates both key and reference must match.
// When placed is given, it ends up standing on the new entry, or on the first equal key if
// duplicates are allowed and ref is 0.
bool TkvBTree::InsertKey(TkvBlockTransaction& txn, const std::byte* key, std::uint64_t ref, TkvKeyPath* placed) {
  // The index header read for the root is the one whose key count changes:
  // held through the insert, it is taken for update only once the key goes in.
  TkvBlockHandle ih = IndexHeader(&txn, false);
  const Definition d = ReadDefinition(ih);
  const std::uint32_t root = d.root;
  const std::byte* given = key;
  std::byte buffer[8];
  key = KeyOf(d, key, ref, buffer);

  // One read-only descent answers whether the key is present and, in the
  // common case, inserts it; only a path through a full node takes the
  // splitting descent below.
  if (root != kNoBlock) {
    // With duplicates and no reference FindKey would stand on the first
    // equal key; that path is found by a search below instead.
    TkvKeyPath* probePath = placed != nullptr && !(d.duplicates && ref == 0) ? placed : nullptr;
    if (probePath != nullptr) probePath->Reset();
    const Probe probe = ProbeInsert(d, txn, key, ref, probePath);
    if (probe == Probe::Present) {
      if (probePath != nullptr) probePath->Reset();
      return false;
    }
    if (probe == Probe::Inserted) {
      file_.NoteIndexChange();
      bm_.TakeHandleForUpdate(ih, txn, TkvUndoMode::DeclaredRanges);
      std::byte* b = ih.data();
      ih.Changing(b + kIhKeyCounts + 4 * index_, 4);
      StoreU32(b + kIhKeyCounts + 4 * index_, LoadU32(b + kIhKeyCounts + 4 * index_) + 1);
      if (probePath != nullptr) {
        // Stamped only after the change was noted and the header taken for update. A stamp taken
        // earlier would make the new path look stale at its first use.
        probePath->lsn = ih.Lsn();
        probePath->changeCount = file_.IndexChangeCount();
      } else if (placed != nullptr) {
        ih.Release();
        FindKey(&txn, given, ref, TkvFindMode::Nearest, *placed);
      }
      return true;
    }
  }
  // The calls below open and change the index header themselves, so the handle is given up here.
  ih.Release();
  file_.NoteIndexChange();
  if (root == kNoBlock) {
    Node leaf = NewNode(d, txn, true, 1);
    leaf.SetEntry(0, key, ref);
    leaf.SetCount(1);
    SetRoot(txn, leaf.Block());
    AdjustCounts(txn, 1, 0);
    leaf = Node();
    if (placed != nullptr) FindKey(&txn, given, ref, TkvFindMode::Nearest, *placed);
    return true;
  }
  // Nodes are read first and taken for update only when they change: most
  // nodes on the way only lead to the leaf.
  Node node = LoadNode(d, &txn, root, false, 0);
  // The one place where the tree grows taller. The new top starts with no entries and the old root
  // as child 0, and SplitChild gives it its first entry. NewNode raises if this would pass
  // kMaxTreeDepth.
  if (node.Count() == node.Capacity()) {
    node.TakeForUpdate(bm_, txn);
    Node top = NewNode(d, txn, false, node.Level() + 1);
    top.SetChild(0, node.Block());
    SplitChild(d, txn, top, 0, node);
    SetRoot(txn, top.Block());
    node = std::move(top);
  }
  // On arrival at a node it has room for one more entry, so a child below it can be split without
  // touching the levels above. After a rotation or split the same node is searched again, because
  // its separators have changed and the key may now belong in the neighbour.
  for (;;) {
    const Search s = SearchNode(node, key, ref, d.duplicates, d.compare);
    // ProbeInsert has already found the entry absent, so meeting it here means the tree
    // contradicts itself.
    if (s.found) RaiseServerError(85);
    const std::uint32_t p = s.position;
    if (node.Leaf()) {
      node.TakeForUpdate(bm_, txn, TkvUndoMode::DeclaredRanges);
      const std::uint32_t count = node.Count();
      node.OpeningEntry(p, count);
      node.CopyEntries(p + 1, node, p, count - p);
      node.SetEntry(p, key, ref);
      node.SetCount(count + 1);
      break;
    }
    const std::uint32_t below = node.Level() - 1;
    Node child = LoadNode(d, &txn, node.Child(p), false, below);
    if (child.Count() == child.Capacity()) {
      node.TakeForUpdate(bm_, txn);
      child.TakeForUpdate(bm_, txn);
      // Moving entries to a sibling with room keeps nodes fuller than a split.
      if (p < node.Count()) {
        Node right = LoadNode(d, &txn, node.Child(p + 1), false, below);
        // Two free places are asked for, not one. At capacity 9, a child with 9 and a sibling with
        // 8 would become 8 and 9, and the key might then belong in the sibling that had just been
        // filled.
        if (right.Count() + 1 < right.Capacity()) {
          right.TakeForUpdate(bm_, txn);
          // Moves half the difference: 7 and 3 entries become 5 and 5.
          MoveRight(node, p, child, right, std::max<std::uint32_t>(1, (child.Count() - right.Count()) / 2));
          continue;
        }
      }
      if (p > 0) {
        Node left = LoadNode(d, &txn, node.Child(p - 1), false, below);
        if (left.Count() + 1 < left.Capacity()) {
          left.TakeForUpdate(bm_, txn);
          MoveLeft(node, p - 1, left, child, std::max<std::uint32_t>(1, (child.Count() - left.Count()) / 2));
          continue;
        }
      }
      // Both halves have room now, so the next round steps down into one of them.
      SplitChild(d, txn, node, p, child);
      continue;
    }
    node = std::move(child);
  }
  node = Node();
  AdjustCounts(txn, 1, 0);
  // Rotations and splits moved entries on the way; the path is searched.
  if (placed != nullptr) FindKey(&txn, given, ref, TkvFindMode::Nearest, *placed);
  return true;
}

// Renews the stamp without looking at the nodes. The caller must know that nothing since the path
// was made has moved its entry, because NextKey and PriorKey will then use the path without a new
// search.
void TkvBTree::RestampPlacedPath(TkvBlockTransaction& txn, TkvKeyPath& path) { Stamp(&txn, path); }

// ---- deletion --------------------------------------------------------------------

void TkvBTree::Merge(TkvBlockTransaction& txn, Node& parent, std::uint32_t separator, Node& left, Node& right) {
  // Both nodes must hold exactly half: at capacity 5, 2 entries, the separator and 2 more fill
  // left to 5. With more than that the copies would run past the arrays.
  const std::uint32_t h = left.Half();
  if (left.Count() != h || right.Count() != right.Half() || left.Leaf() != right.Leaf()) {
    RaiseServerError(83, {tableName_, left.Block(), right.Block()});
  }
  left.CopyEntries(h, parent, separator, 1);
  left.CopyEntries(h + 1, right, 0, h);
  if (!left.Leaf()) left.CopyChildren(h + 1, right, 0, h + 1);
  left.SetCount(2 * h + 1);
  const std::uint32_t count = parent.Count();
  // The separator leaves the parent together with the child after it, which is right; left stays
  // in place as the child before.
  parent.CopyEntries(separator, parent, separator + 1, count - separator - 1);
  parent.CopyChildren(separator + 1, parent, separator + 2, count - separator - 1);
  parent.SetCount(count - 1);
  const std::uint32_t freed = right.Block();
  // The handle is dropped before its block goes onto the free chain, so the number is saved first.
  right = Node();
  FreeBlock(bm_, file_, txn, freed);
  AdjustCounts(txn, 0, -1);
}

// Matches like InsertKey: by key alone, or by key and reference when duplicates are allowed. A
// missing entry returns false before any change. Otherwise the descent keeps each node it enters,
// the root aside, above half full, so that losing an entry to a merge or a deletion needs no
// repair above.
bool TkvBTree::DeleteKey(TkvBlockTransaction& txn, const std::byte* key, std::uint64_t ref) {
  const Definition d = LoadDefinition(&txn);
  const std::uint32_t root = d.root;
  std::byte buffer[8];
  key = KeyOf(d, key, ref, buffer);
  if (!Contains(d, txn, key, ref)) return false;
  file_.NoteIndexChange();

  Node node = LoadNode(d, &txn, root, true, 0);
  for (;;) {
    const Search s = SearchNode(node, key, ref, d.duplicates, d.compare);
    const std::uint32_t p = s.position;
    if (node.Leaf()) {
      if (!s.found) RaiseServerError(84);
      const std::uint32_t count = node.Count();
      node.CopyEntries(p, node, p + 1, count - p - 1);
      node.SetCount(count - 1);
      break;
    }
    const std::uint32_t below = node.Level() - 1;
    if (s.found) {
      Node after = LoadNode(d, &txn, node.Child(p + 1), true, below);
      if (after.Count() > after.Half()) {
        // Exchange with the smallest entry below; it is then deleted there.
        if (after.Leaf()) {
          // The key is now smaller than all else under after, so the searches that follow turn to
          // child 0 until they meet it at the front of the leftmost leaf.
          node.SwapEntry(p, after, 0);
        } else {
          std::uint32_t level = below;
          std::uint32_t block = after.Child(0);
          for (;;) {
            --level;
            Node n = LoadNode(d, &txn, block, false, level);
            if (n.Leaf()) {
              // The inner nodes on this way are only read; the leaf is loaded again for update
              // because it takes part in the exchange.
              n = LoadNode(d, &txn, block, true, level);
              if (n.Count() == 0) RaiseBadNode(block);
              node.SwapEntry(p, n, 0);
              break;
            }
            block = n.Child(0);
          }
        }
        node = std::move(after);
        continue;
      }
      Node before = LoadNode(d, &txn, node.Child(p), true, below);
      if (before.Count() > before.Half()) {
        // Exchange with the largest entry below.
        if (before.Leaf()) {
          // Here the key becomes the largest under before, so the later searches keep to the last
          // child and find it at the end of the last leaf.
          node.SwapEntry(p, before, before.Count() - 1);
        } else {
          std::uint32_t level = below;
          std::uint32_t block = before.Child(before.Count());
          for (;;) {
            --level;
            Node n = LoadNode(d, &txn, block, false, level);
            if (n.Leaf()) {
              n = LoadNode(d, &txn, block, true, level);
              if (n.Count() == 0) RaiseBadNode(block);
              node.SwapEntry(p, n, n.Count() - 1);
              break;
            }
            block = n.Child(n.Count());
          }
        }
        node = std::move(before);
        continue;
      }
      // Neither neighbour can spare an entry, so they merge around the key. It drops to place h of
      // the merged node, where the next round finds it again, one level lower.
      Merge(txn, node, p, before, after);
      node = std::move(before);
      continue;
    }
    Node child = LoadNode(d, &txn, node.Child(p), true, below);
    if (child.Count() > child.Half()) {
      node = std::move(child);
      continue;
    }
    // A thin child is filled before the descent, so the deletion below can
    // never leave a node under half full.
    if (p < node.Count()) {
      Node right = LoadNode(d, &txn, node.Child(p + 1), true, below);
      if (right.Count() > right.Half()) {
        // At least one entry must move: with 3 on the right and 2 in the child, half the
        // difference is 0, and the child would stay thin for ever.
        MoveLeft(node, p, child, right, std::max<std::uint32_t>(1, (right.Count() - child.Count()) / 2));
        continue;
      }
      if (p > 0) {
        Node left = LoadNode(d, &txn, node.Child(p - 1), true, below);
        if (left.Count() > left.Half()) {
          MoveRight(node, p - 1, left, child, std::max<std::uint32_t>(1, (left.Count() - child.Count()) / 2));
          continue;
        }
      }
      // No sibling can give an entry, so two half-full nodes become one. This node loses its
      // separator and is searched again, since the children have new positions.
      Merge(txn, node, p, child, right);
      continue;
    }
    // The child is the last one, so only its left sibling can help.
    Node left = LoadNode(d, &txn, node.Child(p - 1), true, below);
    if (left.Count() > left.Half()) {
      MoveRight(node, p - 1, left, child, std::max<std::uint32_t>(1, (left.Count() - child.Count()) / 2));
      continue;
    }
    Merge(txn, node, p - 1, left, child);
  }
  node = Node();

  Node top = LoadNode(d, &txn, root, false, 0);
  // The one place where the tree loses height. A merge under a root with a single entry leaves it
  // with none and one child, which becomes the root. An empty leaf stays as root, and DescendEdge
  // and FindKey allow for it.
  if (top.Count() == 0 && !top.Leaf()) {
    const std::uint32_t child = top.Child(0);
    top = Node();
    SetRoot(txn, child);
    FreeBlock(bm_, file_, txn, root);
    AdjustCounts(txn, 0, -1);
  }
  AdjustCounts(txn, -1, 0);
  return true;
}

// Collects every node before freeing the first, so a damaged tree raises while its blocks are
// still in place. Key length, flags and slot remain, and the index can take keys again afterwards.
void TkvBTree::ClearIndex(TkvBlockTransaction& txn) {
  const Definition d = LoadDefinition(&txn);
  const std::uint32_t root = d.root;
  file_.NoteIndexChange();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pending;  // block, expected level
  if (root != kNoBlock) pending.emplace_back(root, 0);
  std::vector<std::uint32_t> nodes;
  while (!pending.empty()) {
    const auto [block, level] = pending.back();
    pending.pop_back();
    Node node = LoadNode(d, &txn, block, false, level);
    nodes.push_back(block);
    // More nodes than blocks means the tree shares or loops.
    {
      TkvBlockHandle header = bm_.GetHeaderBlock(file_, &txn, false);
      // Block 0 is never a node, so with 10 blocks used a tree can have at most 9 nodes and the
      // tenth raises.
      if (nodes.size() >= LoadU32(header.data() + kHdrUsedBlocks)) RaiseBadNode(block);
    }
    if (!node.Leaf()) {
      for (std::uint32_t c = 0; c <= node.Count(); ++c) pending.emplace_back(node.Child(c), node.Level() - 1);
    }
  }
  for (std::uint32_t block : nodes) FreeBlock(bm_, file_, txn, block);
  TkvBlockHandle ih = IndexHeader(&txn, true);
  StoreU32(ih.data() + kIhRoots + 4 * index_, kNoBlock);
  StoreU32(ih.data() + kIhKeyCounts + 4 * index_, 0);
  StoreU32(ih.data() + kIhNodeCounts + 4 * index_, 0);
}

std::uint32_t TkvBTree::KeyCount(TkvBlockTransaction* txn) {
  return ReadIndexHeader(bm_, file_, txn, index_).keyCount;
}

std::uint32_t TkvBTree::NodeCount(TkvBlockTransaction* txn) {
  return ReadIndexHeader(bm_, file_, txn, index_).nodeCount;
}

// ---- searching and walking -------------------------------------------------------

void TkvBTree::Stamp(TkvBlockTransaction* txn, TkvKeyPath& path) {
  // The change count belongs to the file, not to this index, so a change in any of its indexes
  // makes the path stale. That costs a new search but loses no position.
  path.lsn = bm_.BlockLSN(file_, headerBlock_.load(std::memory_order_relaxed), txn);
  path.changeCount = file_.IndexChangeCount();
}

bool TkvBTree::PathIsStale(TkvBlockTransaction* txn, const TkvKeyPath& path) {
  return path.lsn != bm_.BlockLSN(file_, headerBlock_.load(std::memory_order_relaxed), txn) ||
         path.changeCount != file_.IndexChangeCount();
}

// Copies key and reference into the path, so they outlive the node's handle and can be searched
// for again by Rebuild.
void TkvBTree::SetCurrent(TkvKeyPath& path, const Node& node, std::uint32_t position) const {
  if (position >= node.Count()) RaiseBadNode(node.Block());
  path.reference = node.RefAt(position);
  path.key.assign(node.Key(position), node.Key(position) + node.KeyLength());
}

void TkvBTree::LoadCurrent(const Definition& d, TkvBlockTransaction* txn, TkvKeyPath& path) {
  const TkvKeyPathLevel& top = path.levels[static_cast<std::size_t>(path.depth - 1)];
  SetCurrent(path, LoadNode(d, txn, top.block, false, 0), top.position);
}

// Finds the key and leaves path on it or in a gap beside a neighbour. In the result, exact says
// whether an equal key was met; the value before it says whether the path stands at an entry. A
// miss in Exact mode leaves the path reset, with only its stamps set.
TkvFindResult TkvBTree::FindKey(TkvBlockTransaction* txn, const std::byte* key, std::uint64_t ref, TkvFindMode mode,
                                TkvKeyPath& path, const TkvIndexCompare* search) {
  // The index header gives the root and, as handed out, the number the path
  // is stamped with (what BlockLSN answers for txn).
  Definition d;
  std::uint32_t lsn = 0;
  {
    TkvBlockHandle ih = IndexHeader(txn, false);
    d = ReadDefinition(ih);
    lsn = ih.Lsn();
  }
  std::uint32_t block = d.root;
  // A search comparison given by the caller is ignored for a reference index, whose keys are plain
  // numbers.
  const TkvIndexCompare& compare = (search != nullptr && !d.referencesOnly) ? *search : d.compare;
  const bool partial = search != nullptr && search->partial && !d.referencesOnly;
  std::byte buffer[8];
  key = KeyOf(d, key, ref, buffer);
  path.Reset();
  path.lsn = lsn;
  path.changeCount = file_.IndexChangeCount();
  if (block == kNoBlock) {
    path.state = mode == TkvFindMode::Exact ? TkvPathState::None : TkvPathState::AfterLast;
    return {};
  }
  // A ref of 0 stands for no reference, and a partial key can match many entries; in both cases
  // equal keys are not told apart here and the first of them is looked up at the end.
  const bool useRef = d.duplicates && ref != 0 && !partial;
  // Each node's count is kept on the way down, so the climb after the leaf's end needs no second
  // read of the ancestors.
  std::array<std::uint32_t, kMaxTreeDepth> counts{};
  std::uint32_t expected = 0;
  bool found = false;
  // Whether the path's current entry was taken from the last node read
  // (otherwise it is an ancestor's, read again below).
  bool current = false;
  for (;;) {
    if (path.depth >= kMaxTreeDepth) RaiseBadNode(block);
    Node node = LoadNode(d, txn, block, false, expected);
    const Search s = SearchNode(node, key, ref, useRef, compare);
    path.levels[static_cast<std::size_t>(path.depth)] = {block, s.position};
    counts[static_cast<std::size_t>(path.depth)] = node.Count();
    ++path.depth;
    if (s.found) {
      found = true;
      path.state = TkvPathState::OnKey;
      SetCurrent(path, node, s.position);
      current = true;
      break;
    }
    if (node.Leaf()) {
      if (mode == TkvFindMode::Exact) {
        path.Reset();
        path.lsn = lsn;
        path.changeCount = file_.IndexChangeCount();
        return {};
      }
      if (s.position < node.Count()) {
        path.state = TkvPathState::GapBefore;
        SetCurrent(path, node, s.position);
        current = true;
        break;
      }
      // Past the leaf's end: the next greater key is the separator of the
      // first ancestor that has one after the child descended into.
      int level = path.depth - 2;
      // If the root was left through child 1 of 3 entries, its entry 1 is the next greater key and
      // the path is cut back to depth 1. If it was left through child 3, nothing greater exists
      // there and the climb goes on.
      while (level >= 0 && path.levels[static_cast<std::size_t>(level)].position >=
                               counts[static_cast<std::size_t>(level)]) {
        --level;
      }
      if (level >= 0) {
        path.depth = level + 1;
        path.state = TkvPathState::GapBefore;
      } else if (node.Count() > 0) {
        // No greater key exists, so the path stands after the index's last entry: NextKey then
        // ends the walk and PriorKey returns that entry.
        path.levels[static_cast<std::size_t>(path.depth - 1)].position = node.Count() - 1;
        path.state = TkvPathState::GapAfter;
        SetCurrent(path, node, node.Count() - 1);
        current = true;
      } else {
        // Only a root leaf emptied by DeleteKey comes here as a sound tree; there is no neighbour
        // to stand beside.
        path.depth = 0;
        path.state = TkvPathState::AfterLast;
        return {};
      }
      break;
    }
    expected = node.Level() - 1;
    block = node.Child(s.position);
  }
  if (!current) LoadCurrent(d, txn, path);

  if (found && mode == TkvFindMode::After) {
    // Past every equal key: the path ends on the gap before the next one.
    while (NextKey(txn, path)) {
      // The same comparison as in the search is used, so with a partial key the whole group that
      // matches is passed over.
      if (compare(key, path.key.data(), d.keyLength) != 0) {
        path.state = TkvPathState::GapBefore;
        return {true, true};
      }
    }
    return {false, true};
  }
  if (found && ((d.duplicates && ref == 0) || partial)) {
    // Back to the first of the equal keys.
    while (PriorKey(txn, path)) {
      if (compare(key, path.key.data(), d.keyLength) != 0) break;
    }
    // The walk back went one entry too far, or to the state before the first key; one step forward
    // lands on the first equal key in both cases.
    NextKey(txn, path);
  }
  return {true, found};
}

// Finds a stale path's place again by its saved entry. If that entry is gone, the path stands in
// the gap before the next one: after 20 is deleted from 10, 20, 30, NextKey gives 30 and PriorKey
// gives 10, so nothing is skipped.
void TkvBTree::Rebuild(TkvBlockTransaction* txn, TkvKeyPath& path) {
  const TkvPathState old = path.state;
  const std::vector<std::byte> key = path.key;
  const std::uint64_t ref = path.reference;
  // FindKey resets the path before it fills it, which is why key, reference and state were copied
  // out above.
  const TkvFindResult result = FindKey(txn, key.data(), ref, TkvFindMode::Nearest, path);
  // Found again: the same gap next to it, or the key itself.
  if (result.exact && (old == TkvPathState::GapBefore || old == TkvPathState::GapAfter)) path.state = old;
}

void TkvBTree::DescendEdge(const Definition& d, TkvBlockTransaction* txn, TkvKeyPath& path, std::uint32_t block,
                           std::uint32_t level, bool leftmost) {
  for (;;) {
    if (path.depth >= kMaxTreeDepth) RaiseBadNode(block);
    Node node = LoadNode(d, txn, block, false, level);
    if (node.Leaf()) {
      if (node.Count() == 0) {
        // Only an empty root leaf may hold no keys.
        if (path.depth != 0) RaiseBadNode(block);
        // The state matches the direction of the walk, so a further step the same way returns
        // false instead of starting over.
        path.state = leftmost ? TkvPathState::AfterLast : TkvPathState::BeforeFirst;
        return;
      }
      path.levels[static_cast<std::size_t>(path.depth++)] = {block, leftmost ? 0 : node.Count() - 1};
      path.state = TkvPathState::OnKey;
      SetCurrent(path, node, leftmost ? 0 : node.Count() - 1);
      return;
    }
    // In the last child's case this is the entry count, one past the last entry. An inner level of
    // a path thus holds a child number, which Advance and Retreat read when they climb.
    const std::uint32_t child = leftmost ? 0 : node.Count();
    path.levels[static_cast<std::size_t>(path.depth++)] = {block, child};
    level = node.Level() - 1;
    block = node.Child(child);
  }
}

bool TkvBTree::First(const Definition& d, TkvBlockTransaction* txn, TkvKeyPath& path) {
  const std::uint32_t root = d.root;
  path.depth = 0;
  if (root == kNoBlock) {
    path.state = TkvPathState::AfterLast;
    return false;
  }
  DescendEdge(d, txn, path, root, 0, true);
  return path.state == TkvPathState::OnKey;
}

bool TkvBTree::Last(const Definition& d, TkvBlockTransaction* txn, TkvKeyPath& path) {
  const std::uint32_t root = d.root;
  path.depth = 0;
  if (root == kNoBlock) {
    path.state = TkvPathState::BeforeFirst;
    return false;
  }
  DescendEdge(d, txn, path, root, 0, false);
  return path.state == TkvPathState::OnKey;
}

// Moves from the entry the path stands on to the next in key order. After an inner entry that is
// the front of the subtree to its right; after a leaf's last entry it is an ancestor's entry.
bool TkvBTree::Advance(const Definition& d, TkvBlockTransaction* txn, TkvKeyPath& path) {
  if (path.depth < 1 || path.depth > kMaxTreeDepth) RaiseBadNode(0);
  // A path is walked only while it is current (NextKey rebuilds a stale
  // one first), so its nodes still have the levels they were found at.
  TkvKeyPathLevel& top = path.levels[static_cast<std::size_t>(path.depth - 1)];
  Node node = LoadNode(d, txn, top.block, false, 0);
  if (top.position >= node.Count()) RaiseBadNode(top.block);
  if (!node.Leaf()) {
    // The following child's leftmost entry.
    const std::uint32_t child = top.position + 1;
    // The level now names the child being entered, not the entry just left. A later climb out of
    // that subtree would otherwise return the same entry again.
    top.position = child;
    DescendEdge(d, txn, path, node.Child(child), node.Level() - 1, true);
    if (path.state != TkvPathState::OnKey) RaiseBadNode(node.Child(child));
    return true;
  }
  if (top.position + 1 < node.Count()) {
    ++top.position;
    path.state = TkvPathState::OnKey;
    SetCurrent(path, node, top.position);
    return true;
  }
  // Entry i follows child i, so the child number stored in a level is also the number of the next
  // entry. When it equals the count, the walk came from the last child and must climb further.
  for (int level = path.depth - 2; level >= 0; --level) {
    const TkvKeyPathLevel& up = path.levels[static_cast<std::size_t>(level)];
    Node parent = LoadNode(d, txn, up.block, false, 0);
    if (up.position > parent.Count()) RaiseBadNode(up.block);
    if (up.position < parent.Count()) {
      path.depth = level + 1;
      path.state = TkvPathState::OnKey;
      SetCurrent(path, parent, up.position);
      return true;
    }
  }
  path.state = TkvPathState::AfterLast;
  return false;
}

// The mirror of Advance. The child before an inner entry has the same number as the entry, so the
// level needs no change before descending.
bool TkvBTree::Retreat(const Definition& d, TkvBlockTransaction* txn, TkvKeyPath& path) {
  if (path.depth < 1 || path.depth > kMaxTreeDepth) RaiseBadNode(0);
  TkvKeyPathLevel& top = path.levels[static_cast<std::size_t>(path.depth - 1)];
  Node node = LoadNode(d, txn, top.block, false, 0);
  if (top.position >= node.Count()) RaiseBadNode(top.block);
  if (!node.Leaf()) {
    // The rightmost entry of the child before this entry.
    const std::uint32_t child = top.position;
    DescendEdge(d, txn, path, node.Child(child), node.Level() - 1, false);
    if (path.state != TkvPathState::OnKey) RaiseBadNode(node.Child(child));
    return true;
  }
  if (top.position > 0) {
    --top.position;
    path.state = TkvPathState::OnKey;
    SetCurrent(path, node, top.position);
    return true;
  }
  for (int level = path.depth - 2; level >= 0; --level) {
    TkvKeyPathLevel& up = path.levels[static_cast<std::size_t>(level)];
    Node parent = LoadNode(d, txn, up.block, false, 0);
    if (up.position > parent.Count()) RaiseBadNode(up.block);
    if (up.position > 0) {
      // Coming up from child 2, the entry before it is entry 1. The lowered position then names
      // the entry the path stands on.
      --up.position;
      path.depth = level + 1;
      path.state = TkvPathState::OnKey;
      SetCurrent(path, parent, up.position);
      return true;
    }
  }
  path.state = TkvPathState::BeforeFirst;
  return false;
}

bool TkvBTree::NextKey(TkvBlockTransaction* txn, TkvKeyPath& path) {
  // The declaration and root as txn sees them (which also finds the index
  // header block the staleness test reads).
  const Definition d = LoadDefinition(txn);
  if (path.state == TkvPathState::AfterLast) return false;
  // Rebuild can change the state, so it must run before the switch looks at it.
  if (path.HasEntry() && PathIsStale(txn, path)) Rebuild(txn, path);
  bool result = false;
  switch (path.state) {
    case TkvPathState::None:
    case TkvPathState::BeforeFirst: result = First(d, txn, path); break;
    // The gap lies just before the saved entry, so that entry itself is next and the path need not
    // move.
    case TkvPathState::GapBefore:
      path.state = TkvPathState::OnKey;
      LoadCurrent(d, txn, path);
      result = true;
      break;
    case TkvPathState::GapAfter:
    case TkvPathState::OnKey: result = Advance(d, txn, path); break;
    // Reached when Rebuild found the index without a single key.
    case TkvPathState::AfterLast: result = false; break;
  }
  // Stamped after each step, even a failed one, so the next call can trust the path's nodes unless
  // an index has changed since.
  Stamp(txn, path);
  return result;
}

// The mirror of NextKey: a path with no position starts from the last key, and one already before
// the first stays there.
bool TkvBTree::PriorKey(TkvBlockTransaction* txn, TkvKeyPath& path) {
  // The declaration and root as txn sees them (which also finds the index
  // header block the staleness test reads).
  const Definition d = LoadDefinition(txn);
  if (path.state == TkvPathState::BeforeFirst) return false;
  if (path.HasEntry() && PathIsStale(txn, path)) Rebuild(txn, path);
  bool result = false;
  switch (path.state) {
    case TkvPathState::None:
    case TkvPathState::AfterLast: result = Last(d, txn, path); break;
    case TkvPathState::GapAfter:
      path.state = TkvPathState::OnKey;
      LoadCurrent(d, txn, path);
      result = true;
      break;
    // The saved entry lies after the gap, so the one before it is wanted, just as when standing on
    // the key.
    case TkvPathState::GapBefore:
    case TkvPathState::OnKey: result = Retreat(d, txn, path); break;
    case TkvPathState::BeforeFirst: result = false; break;
  }
  Stamp(txn, path);
  return result;
}

}  // namespace tabulon
