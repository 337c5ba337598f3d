// B-tree indexes: the index header block of a file (key length, flags,
// root, key count and node count of up to 256 indexes) and the trees of
// keys and record references in "KVIH" node blocks.
//
// Insertion splits or rotates full nodes on the way down and deletion fills
// thin nodes on the way down, so neither ever climbs back. Keys compare
// through a TkvIndexCompare, so the tree knows nothing of the dictionary;
// index 0 stores record references only and compares them as unsigned
// 64-bit numbers. Equal keys of an index with duplicates are ordered by
// their reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "storage/buffer_manager.h"
#include "storage/key_path.h"

namespace tabulon {

class TkvFileRecord;

// How two keys of an index compare: -1, 0 or 1. partial marks a search
// compare that looks at fewer fields or a partial last field than the
// index's order (it then matches a range of keys).
struct TkvIndexCompare {
  using Function = int (*)(const void* context, const std::byte* a, const std::byte* b, std::uint32_t keyLength);
  Function function = nullptr;
  const void* context = nullptr;
  bool partial = false;

  int operator()(const std::byte* a, const std::byte* b, std::uint32_t keyLength) const {
    return function(context, a, b, keyLength);
  }
  // Unsigned bytes over the key length.
  static TkvIndexCompare Memory();
  // 8-byte little-endian record references as unsigned 64-bit numbers.
  static TkvIndexCompare References();
};

// Modes of FindKey.
enum class TkvFindMode : int {
  Exact = 0,         // the key must be found
  Nearest = 1,       // found, or the gap where it would be
  After = 2,         // after the last equal key
  AtOrAfter = 3,     // the first equal key, or the gap where it would be
};

struct TkvFindResult {
  bool positioned = false;  // the path stands on an entry or a gap next to one
  bool exact = false;       // the key (and reference, where they decide) was found
};

struct TkvIndexHeaderEntry {
  std::uint16_t keyLength = 0;
  std::uint8_t flags = 0;
  std::uint32_t keyCount = 0;
  std::uint32_t root = 0xFFFF'FFFFu;
  std::uint32_t nodeCount = 0;
};

// The leaf a key path stands in, open for a walk that reads its entries in
// place: the block stays pinned while the view lives. Valid only while
// nothing changes the index (within one read bracket of the engine).
class TkvLeafView {
 public:
  std::uint32_t Count() const { return count_; }
  // The entry the path stood on when the view was opened.
  std::uint32_t Position() const { return position_; }
  std::uint64_t Reference(std::uint32_t i) const { return LoadU64(refs_ + 8 * static_cast<std::size_t>(i)); }
  const std::byte* Key(std::uint32_t i) const { return keys_ + static_cast<std::size_t>(i) * keyStride_; }
  std::uint32_t KeyLength() const { return keyLength_; }

 private:
  friend class TkvBTree;
  TkvBlockHandle handle_;
  const std::byte* refs_ = nullptr;
  const std::byte* keys_ = nullptr;
  std::uint32_t count_ = 0;
  std::uint32_t position_ = 0;
  std::uint32_t keyLength_ = 0;
  std::uint32_t keyStride_ = 0;
};

// One index of a file. Holds references only; the buffer manager and the
// file record must outlive it. Every operation works within the caller's
// transaction (null: the committed content, for reading).
class TkvBTree {
 public:
  // Server error 81 for an index number of 256 or more.
  TkvBTree(TkvBufferManager& bm, TkvFileRecord& file, std::uint32_t index, TkvIndexCompare compare,
           std::string tableName);

  // ---- the index header block ----

  // Makes the file's index header block (all indexes empty) and records it
  // at header offset 108. Answers its block number.
  static std::uint32_t CreateIndexHeader(TkvBufferManager& bm, TkvFileRecord& file, TkvBlockTransaction& txn);
  // Declares an index in the header: index 0 stores references (flags 2,
  // key length 8); others take keyLength (1 to 1024) and flag 1 when
  // duplicates are allowed. The tree starts empty.
  static void AddIndexToFile(TkvBufferManager& bm, TkvFileRecord& file, TkvBlockTransaction& txn,
                             std::uint32_t index, bool isIndex0, bool allowDuplicates, std::uint32_t keyLength);
  // Removes an index's entry; higher ones move down by one. The tree's
  // nodes must have been freed (ClearIndex) first.
  static void RemoveIndexFromFile(TkvBufferManager& bm, TkvFileRecord& file, TkvBlockTransaction& txn,
                                  std::uint32_t index);
  static TkvIndexHeaderEntry ReadIndexHeader(TkvBufferManager& bm, TkvFileRecord& file, TkvBlockTransaction* txn,
                                             std::uint32_t index);
  // Largest key count m of a node (odd).
  static std::uint32_t LeafCapacity(std::uint32_t blockSize, std::uint32_t keyLength, bool referencesOnly);
  static std::uint32_t InnerCapacity(std::uint32_t blockSize, std::uint32_t keyLength, bool referencesOnly);

  // ---- keys ----

  // Inserts key (ignored for index 0, whose key is the reference) with ref.
  // False, with nothing changed, when the key (with the same reference, for
  // duplicates) is already there.
  // With placed, a key that goes in leaves placed on its entry exactly as
  // FindKey with TkvFindMode::Nearest for the same key and reference would.
  bool InsertKey(TkvBlockTransaction& txn, const std::byte* key, std::uint64_t ref,
                 TkvKeyPath* placed = nullptr);
  // Makes a path that this tree's InsertKey placed in txn current again
  // after later changes in txn to other indexes of the same file (which
  // leave this tree's nodes alone).
  void RestampPlacedPath(TkvBlockTransaction& txn, TkvKeyPath& path);
  // False, with nothing changed, when the entry is not there.
  bool DeleteKey(TkvBlockTransaction& txn, const std::byte* key, std::uint64_t ref);
  // Frees every node; the index is empty afterwards.
  void ClearIndex(TkvBlockTransaction& txn);
  // Positions path by key (and ref where duplicates need it; 0 for any).
  // search replaces the index's compare for this search (partial keys).
  TkvFindResult FindKey(TkvBlockTransaction* txn, const std::byte* key, std::uint64_t ref, TkvFindMode mode,
                        TkvKeyPath& path, const TkvIndexCompare* search = nullptr);
  // Steps to the next or previous entry; false at the end (state 5) or the
  // start (state 1). A path made before the index changed is found again
  // from its current key and reference first.
  bool NextKey(TkvBlockTransaction* txn, TkvKeyPath& path);
  bool PriorKey(TkvBlockTransaction* txn, TkvKeyPath& path);

  // Opens the leaf the path stands in when it stands on an entry of a leaf
  // and is current (made or walked since the index last changed); false
  // otherwise, with view unchanged. The leaf is checked as a walk checks it.
  bool OpenPathLeaf(TkvBlockTransaction* txn, const TkvKeyPath& path, TkvLeafView& view);
  // Puts path on entry position of view, which path's leaf must be: what
  // NextKey or PriorKey would leave after walking to that entry.
  void MovePathInLeaf(TkvKeyPath& path, const TkvLeafView& view, std::uint32_t position) const;

  std::uint32_t KeyCount(TkvBlockTransaction* txn);
  std::uint32_t NodeCount(TkvBlockTransaction* txn);
  // The index's declaration as txn sees it (null: committed).
  std::uint32_t KeyLength(TkvBlockTransaction* txn = nullptr) { return LoadDefinition(txn).keyLength; }
  bool AllowsDuplicates(TkvBlockTransaction* txn = nullptr) { return LoadDefinition(txn).duplicates; }
  bool ReferencesOnly(TkvBlockTransaction* txn = nullptr) { return LoadDefinition(txn).referencesOnly; }
  std::uint32_t Index() const { return index_; }

 private:
  class Node;
  struct Search {
    std::uint32_t position = 0;
    bool found = false;
  };

  // The index's declaration as one transaction sees it, with its root. A
  // value of the operation that read it: the tree object is shared by the
  // cursors of every transaction, and a declaration read through one
  // transaction's images must never become another's.
  struct Definition {
    std::uint32_t keyLength = 0;
    bool duplicates = false;
    bool referencesOnly = false;
    std::uint32_t leafCapacity = 0;
    std::uint32_t innerCapacity = 0;
    TkvIndexCompare compare;
    std::uint32_t root = 0xFFFF'FFFFu;
  };

  // Reads the index's declaration as txn sees it.
  Definition LoadDefinition(TkvBlockTransaction* txn);
  // The same from an index header block already handed out.
  Definition ReadDefinition(const TkvBlockHandle& ih) const;
  TkvBlockHandle IndexHeader(TkvBlockTransaction* txn, bool forUpdate);
  Node LoadNode(const Definition& d, TkvBlockTransaction* txn, std::uint32_t block, bool forUpdate,
                std::uint32_t expectedLevel);
  Node NewNode(const Definition& d, TkvBlockTransaction& txn, bool leaf, std::uint32_t level);
  Search SearchNode(const Node& node, const std::byte* key, std::uint64_t ref, bool useRef,
                    const TkvIndexCompare& compare) const;
  bool Contains(const Definition& d, TkvBlockTransaction& txn, const std::byte* key, std::uint64_t ref);
  enum class Probe : std::uint8_t { Present, Inserted, NeedsDescent };
  Probe ProbeInsert(const Definition& d, TkvBlockTransaction& txn, const std::byte* key, std::uint64_t ref,
                    TkvKeyPath* placed);
  void SplitChild(const Definition& d, TkvBlockTransaction& txn, Node& parent, std::uint32_t position, Node& child);
  void Merge(TkvBlockTransaction& txn, Node& parent, std::uint32_t separator, Node& left, Node& right);
  void MoveRight(Node& parent, std::uint32_t separator, Node& left, Node& right, std::uint32_t n);
  void MoveLeft(Node& parent, std::uint32_t separator, Node& left, Node& right, std::uint32_t n);
  void AdjustCounts(TkvBlockTransaction& txn, std::int32_t keys, std::int32_t nodes);
  void SetRoot(TkvBlockTransaction& txn, std::uint32_t root);
  static const std::byte* KeyOf(const Definition& d, const std::byte* key, std::uint64_t ref, std::byte* buffer);

  // Path walking.
  bool PathIsStale(TkvBlockTransaction* txn, const TkvKeyPath& path);
  void Rebuild(TkvBlockTransaction* txn, TkvKeyPath& path);
  bool First(const Definition& d, TkvBlockTransaction* txn, TkvKeyPath& path);
  bool Last(const Definition& d, TkvBlockTransaction* txn, TkvKeyPath& path);
  bool Advance(const Definition& d, TkvBlockTransaction* txn, TkvKeyPath& path);
  bool Retreat(const Definition& d, TkvBlockTransaction* txn, TkvKeyPath& path);
  void DescendEdge(const Definition& d, TkvBlockTransaction* txn, TkvKeyPath& path, std::uint32_t block,
                   std::uint32_t level, bool leftmost);
  void LoadCurrent(const Definition& d, TkvBlockTransaction* txn, TkvKeyPath& path);
  void SetCurrent(TkvKeyPath& path, const Node& node, std::uint32_t position) const;
  void Stamp(TkvBlockTransaction* txn, TkvKeyPath& path);

  [[noreturn]] void RaiseBadNode(std::uint32_t block) const;
  // Raises server error 80 unless b is a sound node of this index as d
  // declares it, numbered block, at expectedLevel when that is not 0;
  // answers its capacity.
  std::uint32_t CheckNode(const Definition& d, const std::byte* b, std::uint32_t block,
                          std::uint32_t expectedLevel) const;

  // Fixed at construction; the declaration read from the file is never kept
  // here (see Definition), so the tree may be used by many threads at once.
  TkvBufferManager& bm_;
  TkvFileRecord& file_;
  const std::uint32_t index_;
  TkvIndexCompare compare_;
  const std::string tableName_;
  // The file's index header block once found (0 before); shared by the
  // threads that use the tree.
  std::atomic<std::uint32_t> headerBlock_{0};
};

}  // namespace tabulon
