// Reading a leaf of an index in place, for walks that look at many entries
// within one read (a filtered cursor step): the leaf is pinned once instead
// of being asked for again for every entry.
#include <cstring>

#include "base/exceptions.h"
#include "storage/btree.h"
#include "storage/file_header.h"
#include "storage/table_file.h"

namespace tabulon {

bool TkvBTree::OpenPathLeaf(TkvBlockTransaction* txn, const TkvKeyPath& path, TkvLeafView& view) {
  if (path.state != TkvPathState::OnKey || path.depth < 1 || path.depth > kMaxTreeDepth) return false;
  const Definition d = LoadDefinition(txn);
  if (PathIsStale(txn, path)) return false;
  const TkvKeyPathLevel& top = path.levels[static_cast<std::size_t>(path.depth - 1)];
  if (top.block == 0 || top.block == kNoBlock) RaiseServerError(33, {file_.FullName(), top.block});
  TkvBlockHandle handle = bm_.GetBlock(file_, top.block, txn, false);
  const std::byte* b = handle.data();
  // The checks of every node a walk loads: the count and geometry decide
  // how far the entries are read.
  CheckNode(d, b, top.block, 0);
  if (std::to_integer<std::uint32_t>(b[kNdLeaf]) != 1) return false;
  const std::uint32_t count = LoadU32(b + kNdCount);
  if (top.position >= count) RaiseBadNode(top.block);
  view.refs_ = b + kNdArrays;
  view.keys_ = d.referencesOnly ? view.refs_ : view.refs_ + 8 * static_cast<std::size_t>(d.leafCapacity);
  view.keyStride_ = d.referencesOnly ? 8 : d.keyLength;
  view.keyLength_ = d.keyLength;
  view.count_ = count;
  view.position_ = top.position;
  view.handle_ = std::move(handle);
  return true;
}

void TkvBTree::MovePathInLeaf(TkvKeyPath& path, const TkvLeafView& view, std::uint32_t position) const {
  if (position >= view.count_ || path.depth < 1 ||
      path.levels[static_cast<std::size_t>(path.depth - 1)].block != view.handle_.Block()) {
    RaiseInternalError("key path moved outside the leaf it stands in");
  }
  path.levels[static_cast<std::size_t>(path.depth - 1)].position = position;
  path.state = TkvPathState::OnKey;
  path.reference = view.Reference(position);
  path.key.assign(view.Key(position), view.Key(position) + view.keyLength_);
}

}  // namespace tabulon
