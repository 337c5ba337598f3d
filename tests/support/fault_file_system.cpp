/*
 * Numbers the operations that change a disk, fails chosen ones, and remembers enough old data to
 * take unsynced changes back after a simulated power loss. A mutating call locks the shared state,
 * asks Count for a verdict, records in lazy mode what an undo will need, and only then forwards to
 * the base, because the old bytes can no longer be read afterwards. The file system object and its
 * open handles share one State, and handles on the same file share a Node holding its old sectors
 * and length. A successful Sync forgets a node's old data, and SyncFolder forgets folder changes
 * that wait for no other folder. PowerLoss kills the handles, undoes folder changes newest first,
 * restores file data and then resets the bookkeeping.
 */
#include "support/fault_file_system.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <random>

namespace tabulon::os {

namespace {

// Unit in which old data is saved and torn. It must stay a power of two, because a short write
// rounds down with the mask kSector - 1.
constexpr std::uint64_t kSector = 512;

// What the lazy disk knows about one file: where it is now and what its
// durable content was before the unsynced changes.
struct Node {
  std::string path;  // name key (canonical folder + name); empty while removed
  bool gone = false;  // its creation was undone by a power loss
  bool dirty = false;  // changed since its last Sync
  // Has meaning only while dirty is set: MarkDirty takes it from the file at the first change
  // after a Sync, and write-through writes can raise it later.
  std::uint64_t durableLength = 0;
  // Durable content of every sector changed since the last Sync, 512 bytes
  // each, zero past the end of the file as it was when the sector was saved.
  std::map<std::uint64_t, std::vector<std::byte>> saved;
  // Content and mode when it was removed or replaced by a rename.
  std::vector<std::byte> content;
  unsigned mode = 0644;
};

enum class PendingKind : std::uint8_t { CreateFile, RemoveFile, Rename, CreateFolder, RemoveFolder };

// A folder change that has not been made durable by SyncFolder yet.
struct Pending {
  PendingKind kind;
  // Null for a folder rename and for folder creation or removal.
  std::shared_ptr<Node> node;      // the file created, removed or renamed
  // Null when nothing was replaced or its content could not be captured; Undo then brings nothing
  // back at the target name.
  std::shared_ptr<Node> replaced;  // the file a rename replaced
  std::string from;
  std::string to;                  // the path for single-path changes
  // The change counts as durable once this list is empty. A rename from /a/x to /b/x starts with
  // /a and /b, so syncing one of them is not enough.
  std::vector<std::string> folders;  // folders still to be synced
  bool isFolder = false;
  unsigned mode = 0755;
};

// What Count tells its caller to do. A nonzero error means fail without touching the base;
// shortWrite leaves error at 0, since Write still has to store half before it reports ENOSPC
// itself.
struct Verdict {
  int error = 0;
  bool shortWrite = false;
};

class FaultFile;

}  // namespace

// Held by shared pointer from the file system and from each handle, so it lives as long as either.
// Its methods do not lock: callers must already hold mutex, which is not recursive.
struct TkvFaultFileSystem::State {
  explicit State(TkvFileSystem& b) : base(b) {}

  TkvFileSystem& base;
  mutable std::mutex mutex;
  std::string filter;
  std::uint64_t count = 0;
  struct Armed {
    // Compared with count, which runs on from construction or the last PowerLoss and does not
    // restart when a fault is armed.
    std::uint64_t at;
    TkvFault fault;
    bool sticky;
  };
  std::optional<Armed> armed;
  bool killed = false;
  bool lazy = false;
  std::vector<TkvFaultOperation> log;
  std::vector<std::shared_ptr<Node>> nodes;  // in order of first use
  std::vector<Pending> pending;
  // Plain pointers, not owned. A handle adds itself when constructed and leaves in Close or its
  // destructor.
  std::vector<FaultFile*> open;

  // Only the folder part is made canonical; the last name is kept as given, so a key can be built
  // for a file that does not exist yet.
  std::string Key(const std::string& path) {
    std::string folder = FolderOf(path);
    return JoinPath(base.Canonical(folder.empty() ? "." : folder), NameOf(path));
  }

  std::shared_ptr<Node> Find(const std::string& key) {
    for (auto& node : nodes) {
      if (!node->gone && node->path == key) return node;
    }
    return nullptr;
  }

  // Find returns the first node with a matching path, so the old node must give up the name before
  // the new one takes it. Pending changes that hold the old node keep it.
  std::shared_ptr<Node> NewNode(const std::string& key) {
    // A node left at this name belongs to a file that has gone meanwhile.
    if (auto old = Find(key)) old->path.clear();
    auto node = std::make_shared<Node>();
    node->path = key;
    nodes.push_back(node);
    return node;
  }

  std::shared_ptr<Node> NodeAt(const std::string& key) {
    if (auto node = Find(key)) return node;
    return NewNode(key);
  }

  Verdict Count(const char* kind, const std::string& path, std::uint64_t offset = 0,
                std::uint64_t length = 0, const std::string* other = nullptr) {
    const bool matches = filter.empty() || path.find(filter) != std::string::npos ||
                         (other && other->find(filter) != std::string::npos);
    // An operation outside the filter takes no number and is not logged, but it still fails once
    // the disk is killed.
    if (!matches) return killed ? Verdict{EIO} : Verdict{};
    // The number is taken before the verdict, so operations that are made to fail are counted and
    // logged too.
    const std::uint64_t n = ++count;
    log.push_back({n, kind, other ? path + " -> " + *other : path, offset, length});
    if (killed) return {EIO};
    if (!armed) return {};
    // With a one-shot fault at 3, operation 3 fails and 4 passes; a sticky one fails both. Kill
    // also fires when armed at a number already passed: armed at 2 while count is 5, it hits
    // operation 6.
    const bool hit = n == armed->at ||
                     (n > armed->at && (armed->sticky || armed->fault == TkvFault::Kill));
    if (!hit) return {};
    switch (armed->fault) {
      case TkvFault::Kill: killed = true; return {EIO};
      case TkvFault::NoSpace: return {ENOSPC};
      case TkvFault::IoError: return {EIO};
      case TkvFault::ShortWrite:
        return std::string_view(kind) == "Write" ? Verdict{0, true} : Verdict{ENOSPC};
    }
    return {};
  }

  // Moves every node at from, or below it when from is a folder, to to.
  void MovePaths(const std::string& from, const std::string& to) {
    if (from == to) return;
    // The slash keeps a sibling such as /a/bc from matching /a/b. Moving /a/b to /a/c turns /a/b/x
    // into /a/c/x, as substr keeps the "/x".
    const std::string prefix = from + "/";
    for (auto& node : nodes) {
      if (node->path == from) {
        node->path = to;
      } else if (node->path.compare(0, prefix.size(), prefix) == 0) {
        node->path = to + node->path.substr(from.size());
      }
    }
  }

  // Appends in the order the changes happened, which PowerLoss relies on when it walks the list
  // backwards. A rename inside one folder names that folder twice and is reduced to one entry.
  void AddPending(Pending p) {
    std::sort(p.folders.begin(), p.folders.end());
    p.folders.erase(std::unique(p.folders.begin(), p.folders.end()), p.folders.end());
    pending.push_back(std::move(p));
  }

  TkvFile* OpenHandleOf(const std::shared_ptr<Node>& node);
  bool ReadAll(TkvFile& file, std::vector<std::byte>& content);
  bool Capture(const std::shared_ptr<Node>& node, const std::string& path);
  TkvIoStatus MarkDirty(Node& node, TkvFile& file);
  TkvIoStatus SaveSector(Node& node, TkvFile& file, std::uint64_t sector);
  TkvIoStatus PrepareWrite(Node& node, TkvFile& file, std::uint64_t offset, std::uint64_t length);
  TkvIoStatus PrepareShrink(Node& node, TkvFile& file, std::uint64_t size);
  void NoteDurableWrite(Node& node, std::uint64_t offset, std::span<const std::byte> data);

  TkvIoStatus Recreate(const std::string& path, const std::vector<std::byte>& content, unsigned mode);
  TkvIoStatus Undo(const Pending& p);
  TkvIoStatus RestoreData(Node& node, TkvPowerLossMode mode, std::mt19937_64& random);
};

namespace {

// An open file that refers to its node rather than to a name, so it still finds its unsynced
// record after a rename. Construct it with the mutex held, but do not destroy it that way, since
// the destructor takes the mutex.
class FaultFile final : public TkvFile {
 public:
  FaultFile(std::shared_ptr<TkvFaultFileSystem::State> state, std::shared_ptr<Node> node,
            std::unique_ptr<TkvFile> base, bool writeThrough)
      : state_(std::move(state)), node_(std::move(node)), base_(std::move(base)),
        writeThrough_(writeThrough) {
    state_->open.push_back(this);  // the caller holds the mutex
  }

  ~FaultFile() override {
    std::lock_guard lock(state_->mutex);
    auto& open = state_->open;
    open.erase(std::remove(open.begin(), open.end(), this), open.end());
    base_->Close();
  }

  TkvIoStatus Read(std::uint64_t offset, std::span<std::byte> data) override {
    std::lock_guard lock(state_->mutex);
    // Only a power loss sets dead_. Reads are not counted and do not ask about a Kill, so they go
    // on working after one.
    if (dead_) return TkvIoStatus::Fail(EIO);
    return base_->Read(offset, data);
  }

  TkvIoStatus Write(std::uint64_t offset, std::span<const std::byte> data) override {
    std::lock_guard lock(state_->mutex);
    if (dead_) return TkvIoStatus::Fail(EIO);
    Verdict v = state_->Count("Write", CountedPath(), offset, data.size());
    if (v.error) return TkvIoStatus::Fail(v.error);
    auto part = data;
    // Half the size, rounded down to whole sectors: 3000 bytes give 1500 and then 1024, and
    // anything under 1024 bytes stores nothing.
    if (v.shortWrite) part = data.first((data.size() / 2) & ~(kSector - 1));
    // The old sectors must be saved before the base write overwrites them. An empty part has to be
    // skipped, because PrepareWrite computes offset + length - 1.
    if (state_->lazy && !writeThrough_ && !part.empty()) {
      TkvIoStatus prepared = state_->PrepareWrite(*node_, *base_, offset, part.size());
      if (!prepared.ok()) return prepared;
    }
    TkvIoStatus status = base_->Write(offset, part);
    // Only the bytes the base reports as written become durable, even when the write failed part
    // way.
    if (state_->lazy && writeThrough_) state_->NoteDurableWrite(*node_, offset, part.first(status.bytes));
    if (status.ok() && v.shortWrite) return {ENOSPC, part.size()};
    return status;
  }

  TkvIoStatus Sync() override {
    std::lock_guard lock(state_->mutex);
    if (dead_) return TkvIoStatus::Fail(EIO);
    Verdict v = state_->Count("Sync", CountedPath());
    if (v.error) return TkvIoStatus::Fail(v.error);
    TkvIoStatus status = base_->Sync();
    // A failed or faulted Sync keeps the saved sectors, so a later power loss still reverts the
    // data.
    if (status.ok()) {
      node_->dirty = false;
      node_->saved.clear();
    }
    return status;
  }

  TkvIoStatus SetEnd(std::uint64_t size) override {
    std::lock_guard lock(state_->mutex);
    if (dead_) return TkvIoStatus::Fail(EIO);
    Verdict v = state_->Count("SetEnd", CountedPath(), size);
    if (v.error) return TkvIoStatus::Fail(v.error);
    if (state_->lazy) {
      // Growing the file comes through here as well; what matters then is the old length that
      // MarkDirty records.
      TkvIoStatus prepared = state_->PrepareShrink(*node_, *base_, size);
      if (!prepared.ok()) return prepared;
    }
    return base_->SetEnd(size);
  }

  TkvIoStatus Allocate(std::uint64_t size) override {
    std::lock_guard lock(state_->mutex);
    if (dead_) return TkvIoStatus::Fail(EIO);
    Verdict v = state_->Count("Allocate", CountedPath(), 0, size);
    if (v.error) return TkvIoStatus::Fail(v.error);
    if (state_->lazy) {
      // Saves no sectors, only the length, which is enough to cut the file back.
      TkvIoStatus marked = state_->MarkDirty(*node_, *base_);
      if (!marked.ok()) return marked;
    }
    return base_->Allocate(size);
  }

  TkvIoStatus Size(std::uint64_t& size) override {
    std::lock_guard lock(state_->mutex);
    if (dead_) return TkvIoStatus::Fail(EIO);
    return base_->Size(size);
  }

  TkvIoStatus Close() override {
    std::lock_guard lock(state_->mutex);
    auto& open = state_->open;
    open.erase(std::remove(open.begin(), open.end(), this), open.end());
    TkvIoStatus status = base_->Close();
    // Kill has already closed the base file of a dead handle, so the result of this second close
    // is dropped.
    return dead_ ? TkvIoStatus::Ok() : status;
  }

  const std::string& Path() const override { return base_->Path(); }
  TkvFileAccess Access() const override { return base_->Access(); }

  // Called with the mutex held.
  void Kill() {
    // Leaves the open list alone, because PowerLoss is iterating over it and clears it afterwards.
    base_->Close();
    dead_ = true;
  }
  TkvFile& Base() { return *base_; }
  const std::shared_ptr<Node>& NodeOf() const { return node_; }

 private:
  // The node's path follows renames. Once the file is removed that path is empty, and the name it
  // was opened under is used for counting and filtering.
  const std::string& CountedPath() const { return node_->path.empty() ? base_->Path() : node_->path; }

  std::shared_ptr<TkvFaultFileSystem::State> state_;
  std::shared_ptr<Node> node_;
  std::unique_ptr<TkvFile> base_;
  bool writeThrough_;
  bool dead_ = false;
};

}  // namespace

// Matches by node, not by name. The handle stays owned by its FaultFile, so the pointer is good
// only while the mutex is held.
TkvFile* TkvFaultFileSystem::State::OpenHandleOf(const std::shared_ptr<Node>& node) {
  for (FaultFile* file : open) {
    if (file->NodeOf() == node) return &file->Base();
  }
  return nullptr;
}

bool TkvFaultFileSystem::State::ReadAll(TkvFile& file, std::vector<std::byte>& content) {
  std::uint64_t size = 0;
  if (!file.Size(size).ok()) return false;
  content.resize(size);
  TkvIoStatus status = file.Read(0, content);
  if (!status.ok()) return false;
  // The file may deliver fewer bytes than its size said; only what was read is kept.
  content.resize(status.bytes);
  return true;
}

// Remembers the content of the file at path before it is removed or
// replaced, reading through an open handle when there is one (an exclusive
// open would refuse a second one).
bool TkvFaultFileSystem::State::Capture(const std::shared_ptr<Node>& node, const std::string& path) {
  // False for a missing file or a folder, and the callers then record no content to bring back.
  // What is captured is the current content, unsynced bytes included: the node keeps its saved
  // sectors, so PowerLoss first recreates the file from this copy and then RestoreData puts the
  // durable sectors over it.
  TkvFileInfo info;
  if (!base.Info(path, info).ok() || info.isFolder) return false;
  node->mode = info.mode;
  if (TkvFile* handle = OpenHandleOf(node)) return ReadAll(*handle, node->content);
  TkvIoStatus status;
  auto file = base.Open(path, {TkvFileAccess::ReadOnly, TkvFileShare::Shared, TkvFileCreate::OpenExisting},
                        status);
  return file && ReadAll(*file, node->content);
}

TkvIoStatus TkvFaultFileSystem::State::MarkDirty(Node& node, TkvFile& file) {
  // Only the first change after a Sync may record the length; a later one would take an unsynced
  // length for the durable one.
  if (node.dirty) return TkvIoStatus::Ok();
  std::uint64_t size = 0;
  TkvIoStatus status = file.Size(size);
  if (!status.ok()) return status;
  node.dirty = true;
  node.durableLength = size;
  node.saved.clear();
  return TkvIoStatus::Ok();
}

TkvIoStatus TkvFaultFileSystem::State::SaveSector(Node& node, TkvFile& file, std::uint64_t sector) {
  // The first copy wins, since by a second write the file already holds unsynced bytes in this
  // sector.
  if (node.saved.count(sector)) return TkvIoStatus::Ok();
  std::vector<std::byte> old(kSector);
  TkvIoStatus status = file.Read(sector * kSector, old);
  if (!status.ok()) return status;
  // In a 700-byte file, sector 1 yields 188 bytes and the other 324 become zero.
  std::fill(old.begin() + static_cast<std::ptrdiff_t>(status.bytes), old.end(), std::byte{0});
  node.saved.emplace(sector, std::move(old));
  return TkvIoStatus::Ok();
}

TkvIoStatus TkvFaultFileSystem::State::PrepareWrite(Node& node, TkvFile& file, std::uint64_t offset,
                                                    std::uint64_t length) {
  TkvIoStatus status = MarkDirty(node, file);
  // Covers each sector the write touches: offset 1000 with length 100 ends at byte 1099 and saves
  // sectors 1 and 2. The length must not be 0. The first failure stops the loop, and the caller
  // then refuses the write.
  for (std::uint64_t s = offset / kSector; status.ok() && s <= (offset + length - 1) / kSector; ++s) {
    status = SaveSector(node, file, s);
  }
  return status;
}

TkvIoStatus TkvFaultFileSystem::State::PrepareShrink(Node& node, TkvFile& file, std::uint64_t size) {
  TkvIoStatus status = MarkDirty(node, file);
  std::uint64_t current = 0;
  if (status.ok()) status = file.Size(current);
  // Only bytes of the durable length can be lost by cutting the file.
  const std::uint64_t end = std::min(current, node.durableLength);
  // Starts at the sector containing the cut. Cutting 1500 durable bytes to 600 saves sectors 1 and
  // 2, the first of them whole although its first 88 bytes stay in the file.
  for (std::uint64_t s = size / kSector; status.ok() && s * kSector < end; ++s) {
    status = SaveSector(node, file, s);
  }
  return status;
}

// A write-through write is durable when it returns: it becomes part of the
// content that a power loss restores.
void TkvFaultFileSystem::State::NoteDurableWrite(Node& node, std::uint64_t offset,
                                                 std::span<const std::byte> data) {
  // On a clean node the file itself is the durable content, so there is no copy to update.
  if (!node.dirty || data.empty()) return;
  // Sectors without a saved copy need nothing, as the file already holds their durable bytes. For
  // a write of 1000 bytes at 600, saved sector 1 (bytes 512 to 1023) gets data bytes 0 to 423 at
  // positions 88 to 511; a sector outside the write gives from >= to and is left alone.
  for (auto& [sector, old] : node.saved) {
    const std::uint64_t start = sector * kSector;
    const std::uint64_t from = std::max(start, offset);
    const std::uint64_t to = std::min(start + kSector, offset + data.size());
    for (std::uint64_t i = from; i < to; ++i) old[i - start] = data[i - offset];
  }
  node.durableLength = std::max(node.durableLength, offset + data.size());
}

TkvIoStatus TkvFaultFileSystem::State::Recreate(const std::string& path, const std::vector<std::byte>& content,
                                                unsigned mode) {
  TkvIoStatus status;
  // Created with 0600 so that it can be written whatever its final mode is; the captured mode is
  // set after the close.
  auto file = base.Open(path, {TkvFileAccess::ReadWrite, TkvFileShare::Shared, TkvFileCreate::CreateAlways, false, 0600},
                        status);
  if (!file) return status;
  status = file->Write(0, content);
  TkvIoStatus closed = file->Close();
  if (status.ok()) status = closed;
  TkvIoStatus moded = base.SetMode(path, mode);
  return status.ok() ? moded : status;
}

// Takes back one change, assuming all newer recorded ones are undone already, so that the path
// strings stored in p are valid again. Node paths are updated even when the base call fails, and
// the caller goes on with older changes.
TkvIoStatus TkvFaultFileSystem::State::Undo(const Pending& p) {
  switch (p.kind) {
    case PendingKind::CreateFile: {
      // An empty path means the file was removed and no newer undo brought it back.
      if (p.node->path.empty()) return TkvIoStatus::Ok();
      TkvIoStatus status = base.Remove(p.node->path);
      p.node->path.clear();
      // Find and the data restore in PowerLoss skip the node from here on.
      p.node->gone = true;
      return status;
    }
    case PendingKind::RemoveFile: {
      TkvIoStatus status = Recreate(p.to, p.node->content, p.node->mode);
      p.node->path = p.to;
      return status;
    }
    case PendingKind::Rename: {
      TkvIoStatus status;
      if (p.isFolder) {
        status = base.Rename(p.to, p.from, false);
        MovePaths(p.to, p.from);
      } else if (!p.node->path.empty()) {
        // Starts from the node's present path, which may differ from p.to. If /a/x became /b/y and
        // then /b/z, and only /b was synced, the second rename is durable and forgotten while the
        // first still waits for /a, so the file goes from /b/z back to /a/x.
        status = base.Rename(p.node->path, p.from, false);
        p.node->path = p.from;
      }
      // Must follow the rename back: Recreate uses CreateAlways and would otherwise overwrite the
      // renamed file still standing at p.to.
      if (p.replaced) {
        TkvIoStatus recreated = Recreate(p.to, p.replaced->content, p.replaced->mode);
        p.replaced->path = p.to;
        if (status.ok()) status = recreated;
      }
      return status;
    }
    // Newest first matters here, as unsynced files made inside the folder later have to be gone
    // before it can be removed.
    case PendingKind::CreateFolder:
      return base.RemoveFolder(p.to);
    case PendingKind::RemoveFolder:
      return base.CreateFolder(p.to, p.mode);
  }
  return TkvIoStatus::Ok();
}

TkvIoStatus TkvFaultFileSystem::State::RestoreData(Node& node, TkvPowerLossMode mode, std::mt19937_64& random) {
  const TkvOpenOptions options{TkvFileAccess::ReadWrite, TkvFileShare::Shared, TkvFileCreate::OpenExisting};
  TkvIoStatus status;
  auto file = base.Open(node.path, options, status);
  if (!file) return status;
  // A file without write permission opens read-only; lend it the
  // permission for the repair.
  std::optional<unsigned> oldMode;
  if (file->Access() != TkvFileAccess::ReadWrite) {
    TkvFileInfo info;
    if (!base.Info(node.path, info).ok()) return TkvIoStatus::Fail(EACCES);
    // Closes the read-only handle before the file is opened again for writing.
    file.reset();
    oldMode = info.mode;
    // Adds the owner's write bit, for example 0444 becomes 0644. The old mode is put back at the
    // end or when the second open fails.
    base.SetMode(node.path, info.mode | 0200);
    file = base.Open(node.path, options, status);
    if (!file) {
      base.SetMode(node.path, *oldMode);
      return status;
    }
  }
  std::uint64_t current = 0;
  status = file->Size(current);
  const bool tear = mode == TkvPowerLossMode::Tear;
  // Drop always takes the durable length; Tear tosses a coin between that and the current one.
  // Random numbers are drawn only in Tear.
  const std::uint64_t length = status.ok() && tear && (random() & 1) ? current : node.durableLength;
  // The length is set before the sectors are written, so bytes that were cut off have room to
  // return.
  if (status.ok()) status = file->SetEnd(length);
  for (auto& [sector, old] : node.saved) {
    if (!status.ok()) break;
    const std::uint64_t start = sector * kSector;
    // Writing a sector at or past the chosen end would make the file longer again.
    if (start >= length) continue;
    if (tear && (random() & 1)) continue;  // this sector made it to the disk
    // The last sector is clipped to the chosen length: at 700 bytes, only 188 bytes of sector 1
    // are written.
    std::vector<std::byte> bytes(old.begin(), old.begin() + static_cast<std::ptrdiff_t>(
                                                              std::min(kSector, length - start)));
    // Bytes past the durable length never had durable content.
    for (std::uint64_t i = 0; i < bytes.size(); ++i) {
      if (start + i >= node.durableLength) bytes[i] = std::byte{0};
    }
    status = file->Write(start, bytes);
  }
  TkvIoStatus closed = file->Close();
  if (oldMode) base.SetMode(node.path, *oldMode);
  return status.ok() ? closed : status;
}

TkvFaultFileSystem::TkvFaultFileSystem(TkvFileSystem& base) : state_(std::make_shared<State>(base)) {}

// Undoes nothing and closes no files; handles still open keep the State alive through their own
// pointer.
TkvFaultFileSystem::~TkvFaultFileSystem() = default;

void TkvFaultFileSystem::SetPathFilter(std::string filter) {
  std::lock_guard lock(state_->mutex);
  state_->filter = std::move(filter);
}

// The number is absolute, so to hit the next counted operation pass OperationCount() + 1.
void TkvFaultFileSystem::InjectFault(std::uint64_t operation, TkvFault fault, bool sticky) {
  std::lock_guard lock(state_->mutex);
  state_->armed = State::Armed{operation, fault, sticky};
}

// Does not revive a killed disk; only PowerLoss resets that.
void TkvFaultFileSystem::ClearFault() {
  std::lock_guard lock(state_->mutex);
  state_->armed.reset();
}

std::uint64_t TkvFaultFileSystem::OperationCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->count;
}

bool TkvFaultFileSystem::Killed() const {
  std::lock_guard lock(state_->mutex);
  return state_->killed;
}

std::vector<TkvFaultOperation> TkvFaultFileSystem::Operations() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

void TkvFaultFileSystem::SetLazyDisk(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->lazy = on;
}

std::size_t TkvFaultFileSystem::UnsyncedCount() const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = state_->pending.size();
  for (auto& node : state_->nodes) {
    // A removed file has no path and is left out here; its removal, if recorded, is already
    // counted in pending.
    if (node->dirty && !node->gone && !node->path.empty()) ++n;
  }
  return n;
}

TkvIoStatus TkvFaultFileSystem::PowerLoss(TkvPowerLossMode mode, std::uint64_t seed) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  // The handles go first, because their share locks could make the base refuse the opens that the
  // restore needs.
  for (FaultFile* file : s.open) file->Kill();
  s.open.clear();

  TkvIoStatus first;
  // Keeps the first failure and lets the undo go on, so one bad file does not leave the others
  // unrestored.
  auto note = [&first](TkvIoStatus status) {
    if (first.ok() && !status.ok()) first = status;
  };
  // Folder changes first, newest first, so that every file is back under
  // the name its durable content belongs to; then the content.
  for (auto it = s.pending.rbegin(); it != s.pending.rend(); ++it) note(s.Undo(*it));
  // One generator serves all nodes in order of first use, so the same operations with the same
  // seed tear the same way.
  std::mt19937_64 random(seed);
  for (auto& node : s.nodes) {
    if (node->dirty && !node->gone && !node->path.empty()) note(s.RestoreData(*node, mode, random));
  }

  s.count = 0;
  s.armed.reset();
  s.killed = false;
  s.log.clear();
  s.nodes.clear();
  s.pending.clear();
  return first;
}

std::unique_ptr<TkvFile> TkvFaultFileSystem::Open(const std::string& path, const TkvOpenOptions& options,
                                                  TkvIoStatus& status) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  const std::string key = s.Key(path);
  // Asked before the open, which may create the file and so hide the difference.
  const bool existed = s.base.Exists(path);
  const bool truncates = options.create == TkvFileCreate::CreateAlways && existed;
  const bool creates = options.create == TkvFileCreate::CreateNew ||
                       options.create == TkvFileCreate::CreateAlways ||
                       (options.create == TkvFileCreate::OpenAlways && !existed);
  // The verdict comes before the base is called, so an open that the base then refuses has still
  // taken a number.
  if (creates) {
    Verdict v = s.Count(truncates ? "Truncate" : "Create", key);
    if (v.error) {
      status = TkvIoStatus::Fail(v.error);
      return nullptr;
    }
  }
  // The truncation is done here, after the share lock is held, so that the
  // lazy disk can remember the content it cuts.
  TkvOpenOptions baseOptions = options;
  const bool truncateHere = truncates && options.access == TkvFileAccess::ReadWrite;
  // OpenAlways makes the base open the existing file without cutting it.
  if (truncateHere) baseOptions.create = TkvFileCreate::OpenAlways;
  auto file = s.base.Open(path, baseOptions, status);
  if (!file) return nullptr;

  // An existing file keeps its node, so several handles share one unsynced record; a newly created
  // one must not inherit a record left at that name.
  auto node = existed ? s.NodeAt(key) : s.NewNode(key);
  if (truncateHere) {
    if (file->Access() != TkvFileAccess::ReadWrite) {
      status = TkvIoStatus::Fail(EACCES);  // a read-only file cannot be truncated
      return nullptr;
    }
    if (s.lazy) status = s.PrepareShrink(*node, *file, 0);
    if (status.ok()) status = file->SetEnd(0);
    if (!status.ok()) return nullptr;
  }
  // Dirty from the start with durable length 0: if the folder is synced but the file is not, a
  // power loss leaves the file in place but empty.
  if (!existed && s.lazy) {
    node->dirty = true;
    node->durableLength = 0;
    node->saved.clear();
    s.AddPending({PendingKind::CreateFile, node, nullptr, "", key, {FolderOf(key)}});
  }
  return std::make_unique<FaultFile>(state_, node, std::move(file), options.writeThrough);
}

TkvIoStatus TkvFaultFileSystem::Remove(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  const std::string key = s.Key(path);
  Verdict v = s.Count("Remove", key);
  if (v.error) return TkvIoStatus::Fail(v.error);
  std::shared_ptr<Node> node = s.Find(key);
  bool captured = false;
  if (s.lazy) {
    if (!node) node = s.NewNode(key);
    // Has to come before the base removal, after which the content could no longer be read by
    // name.
    captured = s.Capture(node, path);
  }
  TkvIoStatus status = s.base.Remove(path);
  if (!status.ok()) return status;
  if (node) node->path.clear();
  // Without captured content nothing could be recreated, so no undo is recorded.
  if (captured) s.AddPending({PendingKind::RemoveFile, node, nullptr, "", key, {FolderOf(key)}});
  return status;
}

TkvIoStatus TkvFaultFileSystem::Rename(const std::string& from, const std::string& to, bool noReplace) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  const std::string keyFrom = s.Key(from);
  const std::string keyTo = s.Key(to);
  Verdict v = s.Count("Rename", keyFrom, 0, 0, &keyTo);
  if (v.error) return TkvIoStatus::Fail(v.error);

  TkvFileInfo fromInfo;
  // Looked up before the rename, while the old name still exists.
  const bool isFolder = s.base.Info(from, fromInfo).ok() && fromInfo.isFolder;
  std::shared_ptr<Node> replaced = keyTo != keyFrom ? s.Find(keyTo) : nullptr;
  bool captured = false;
  // With noReplace a successful rename replaces nothing, so there is no content to keep.
  if (s.lazy && !noReplace && keyTo != keyFrom && s.base.Exists(to)) {
    if (!replaced) replaced = s.NewNode(keyTo);
    captured = s.Capture(replaced, to);
  }
  TkvIoStatus status = s.base.Rename(from, to, noReplace);
  if (!status.ok()) return status;
  if (keyTo == keyFrom) return status;

  // Must happen before MovePaths, or two nodes would carry the target name.
  if (replaced) replaced->path.clear();
  // In lazy mode a node is made even for a file not seen before, so that Undo can follow it
  // through later renames.
  std::shared_ptr<Node> node = isFolder ? nullptr : (s.lazy ? s.NodeAt(keyFrom) : s.Find(keyFrom));
  s.MovePaths(keyFrom, keyTo);
  if (s.lazy) {
    Pending p{PendingKind::Rename, node, captured ? replaced : nullptr, keyFrom, keyTo,
              {FolderOf(keyFrom), FolderOf(keyTo)}};
    p.isFolder = isFolder;
    s.AddPending(std::move(p));
  }
  return status;
}

TkvIoStatus TkvFaultFileSystem::SyncFolder(const std::string& folder) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  const std::string key = s.base.Canonical(folder.empty() ? "." : folder);
  Verdict v = s.Count("SyncFolder", key);
  if (v.error) return TkvIoStatus::Fail(v.error);
  TkvIoStatus status = s.base.SyncFolder(folder);
  if (!status.ok()) return status;
  // A rename between two folders loses one name here and stays pending until the other folder is
  // synced too; until then a power loss undoes all of it.
  for (auto& p : s.pending) std::erase(p.folders, key);
  std::erase_if(s.pending, [](const Pending& p) { return p.folders.empty(); });
  return status;
}

TkvIoStatus TkvFaultFileSystem::CreateFolder(const std::string& folder, unsigned mode) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  Verdict v = s.Count("CreateFolder", s.base.Canonical(folder));
  if (v.error) return TkvIoStatus::Fail(v.error);
  std::vector<std::string> missing;
  // Collects the missing folders before the base creates them, outermost first, so that the undo
  // removes the innermost first. For a/b/c it tests a, a/b and a/b/c. Starting at 1 passes over a
  // leading slash, and prefixes ending in a slash, as from a/b/ or a//b, are skipped.
  for (std::size_t pos = folder.find('/', 1);; pos = folder.find('/', pos + 1)) {
    std::string prefix = folder.substr(0, pos);
    if (!prefix.empty() && prefix.back() != '/' && !s.base.Exists(prefix)) missing.push_back(prefix);
    if (pos == std::string::npos) break;
  }
  TkvIoStatus status = s.base.CreateFolder(folder, mode);
  if (!status.ok() || !s.lazy) return status;
  for (auto& prefix : missing) {
    const std::string key = s.base.Canonical(prefix);
    s.AddPending({PendingKind::CreateFolder, nullptr, nullptr, "", key, {FolderOf(key)}});
  }
  return status;
}

TkvIoStatus TkvFaultFileSystem::RemoveFolder(const std::string& folder) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  const std::string key = s.base.Canonical(folder);
  Verdict v = s.Count("RemoveFolder", key);
  if (v.error) return TkvIoStatus::Fail(v.error);
  TkvFileInfo info;
  // Read while the folder still exists, so that Undo can create it again with the same mode; 0755
  // stands in when it cannot be read.
  const unsigned mode = s.base.Info(folder, info).ok() ? info.mode : 0755;
  TkvIoStatus status = s.base.RemoveFolder(folder);
  if (!status.ok() || !s.lazy) return status;
  Pending p{PendingKind::RemoveFolder, nullptr, nullptr, "", key, {FolderOf(key)}};
  p.mode = mode;
  s.AddPending(std::move(p));
  return status;
}

// Queries like this one go straight to the base: they take no number and keep answering after a
// Kill.
bool TkvFaultFileSystem::Exists(const std::string& path) { return state_->base.Exists(path); }

TkvIoStatus TkvFaultFileSystem::Info(const std::string& path, TkvFileInfo& info) {
  return state_->base.Info(path, info);
}

TkvIoStatus TkvFaultFileSystem::SetMode(const std::string& path, unsigned mode) {
  {
    std::lock_guard lock(state_->mutex);
    // A mode change takes no number and is not recorded as unsynced, but as it alters the disk it
    // must fail after a Kill.
    if (state_->killed) return TkvIoStatus::Fail(EIO);
  }
  return state_->base.SetMode(path, mode);
}

TkvIoStatus TkvFaultFileSystem::ListFolder(const std::string& folder, std::vector<TkvFolderEntry>& entries) {
  return state_->base.ListFolder(folder, entries);
}

TkvIoStatus TkvFaultFileSystem::FreeSpace(const std::string& path, std::uint64_t& bytes) {
  return state_->base.FreeSpace(path, bytes);
}

std::uint64_t TkvFaultFileSystem::MaxFileSize(const std::string& path) { return state_->base.MaxFileSize(path); }

TkvNameMatch TkvFaultFileSystem::FindName(const std::string& folder, std::string_view name, std::string& actual) {
  return state_->base.FindName(folder, name, actual);
}

std::string TkvFaultFileSystem::Canonical(const std::string& path) { return state_->base.Canonical(path); }

}  // namespace tabulon::os
