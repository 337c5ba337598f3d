/*
 * Runs the transactions of one folder, from the number each gets to its commit or rollback. Open
 * takes the folder lock, recovers journals and loads the numbering, and has to come before a
 * transaction starts. A commit goes through CommitBlocks, which drives the buffer manager with or
 * without a journal, and EndOutermost then settles BLOB changes, releases locks and destroys the
 * transaction. When files may be left half written, Fence makes later commits that have pages
 * fail. mutex_ guards the transaction maps, the numbering and the fence; methods ending in Locked
 * expect it held, while commits and rollbacks run outside it.
 */
#include "txn/transaction_mgr.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/exceptions.h"
#include "base/result_codes.h"
#include "storage/file_header.h"
#include "storage/table_file.h"

namespace tabulon {

namespace {

// Four bytes for next_ followed by eight for the bits of renumbered_.
constexpr std::size_t kConfigSize = 12;
// "About half an hour": 1000 added to a packed file time is 31 minutes and
// 16 seconds. A table written that much later than "KVSTRAN.CFG" means the
// numbering was not written back after it.
constexpr std::int64_t kConfigSlackSeconds = 31 * 60 + 16;

// An empty folder name stands for the current directory, which calls on the folder itself need
// spelled out as ".".
std::string FolderArg(const std::string& folder) { return folder.empty() ? "." : folder; }

// Strictly later: seconds decide, nanoseconds break a tie, and equal times give false. So 10 s 5
// ns is later than 10 s 4 ns, but not than 11 s 0 ns.
bool Later(std::int64_t aSeconds, std::int64_t aNanos, std::int64_t bSeconds, std::int64_t bNanos) {
  return aSeconds != bSeconds ? aSeconds > bSeconds : aNanos > bNanos;
}

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  }
  return true;
}

// Compares what follows the last dot, ignoring ASCII case. For "DATA.kv2" the dot is at 4 and 8 -
// 4 - 1 = 3 characters remain, which matches "KV2"; a name without a dot never matches.
bool HasExtension(std::string_view name, std::string_view extension) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || name.size() - dot - 1 != extension.size()) return false;
  for (std::size_t i = 0; i < extension.size(); ++i) {
    if (UpperAscii(name[dot + 1 + i]) != UpperAscii(extension[i])) return false;
  }
  return true;
}

}  // namespace

// ---- transaction ---------------------------------------------------------------

TkvSrTransaction::TkvSrTransaction(TkvSrTransactionMgr& manager, std::uint32_t id, const void* database,
                                   std::uint32_t number, bool failSafe, bool implicit, bool readOnly)
    : manager_(manager),
      id_(id),
      database_(database),
      failSafe_(failSafe),
      implicit_(implicit),
      readOnly_(readOnly),
      block_(number),
      locks_(static_cast<std::int32_t>(number)) {}

TkvSrTransaction::~TkvSrTransaction() = default;

// Answers 2 when a commit is to be journaled and 1 when not. A read-only manager or transaction
// gives 1 even if it was started fail-safe.
int TkvSrTransaction::JournalMode() const {
  const bool journaled =
      !manager_.ReadOnly() && !readOnly_ && (failSafe_ || manager_.Settings().journalEveryCommit);
  return journaled ? 2 : 1;
}

void TkvSrTransaction::NoteCreatedFile(std::string path) {
  // An outermost rollback removes the files listed here from disk, so a path is kept once however
  // often it is noted.
  if (std::find(createdFiles_.begin(), createdFiles_.end(), path) == createdFiles_.end()) {
    createdFiles_.push_back(std::move(path));
  }
}

// ---- manager -------------------------------------------------------------------

TkvSrTransactionMgr::TkvSrTransactionMgr(TkvBufferManager& bufferManager, TkvLockManager& lockManager,
                                         std::string folder, TkvTxnSettings settings, TkvTxnManagerOptions options,
                                         os::TkvFileSystem& fileSystem, os::TkvClock& clock, TkvLogSink* log)
    : bm_(bufferManager),
      lm_(lockManager),
      folder_(std::move(folder)),
      settings_(settings),
      options_(std::move(options)),
      fs_(fileSystem),
      clock_(clock),
      log_(log) {
  recovery_.name = options_.name;
  recovery_.path = folder_;
}

TkvSrTransactionMgr::~TkvSrTransactionMgr() { Close(); }

void TkvSrTransactionMgr::Log(const std::string& text) {
  if (log_ != nullptr) log_->WriteLine(text);
}

// Keeps the first reason when called again, since later failures often follow from the first. It
// locks mutex_ itself, and its callers here do not hold it.
void TkvSrTransactionMgr::Fence(const std::string& reason) {
  std::lock_guard lock(mutex_);
  if (!fenced_) fenceReason_ = reason;
  fenced_ = true;
  Log("Folder " + folder_ + " refuses writes until its journals are recovered: " + reason);
}

bool TkvSrTransactionMgr::Fenced() {
  std::lock_guard lock(mutex_);
  return fenced_;
}

std::string TkvSrTransactionMgr::FenceReason() {
  std::lock_guard lock(mutex_);
  return fenceReason_;
}

// The order matters: the folder lock comes before recovery, so that no journal in use elsewhere is
// touched, and recovery comes before LoadNumbering, which reads numbers from the table files as
// recovery leaves them. open_ is set last, so a failure that throws leaves the manager refusing
// transactions. Calling it on an open manager does nothing.
void TkvSrTransactionMgr::Open() {
  if (open_) return;
  os::TkvFileInfo info;
  if (!fs_.Info(FolderArg(folder_), info).ok() || !info.isFolder) {
    RaiseServerError(1, {folder_, ENOENT, os::ErrorText(ENOENT)});
  }
  if (!options_.readOnly) {
    if (options_.takeFolderLock) {
      int error = 0;
      const std::string lockPath = os::JoinPath(folder_, kFolderLockName);
      switch (folderLock_.TryAcquire(lockPath, error)) {
        case os::TkvLockResult::Acquired: break;
        case os::TkvLockResult::HeldElsewhere: RaiseServerError(160);
        case os::TkvLockResult::Failed: RaiseServerError(1, {lockPath, error, os::ErrorText(error)});
      }
    }
    // A folder opened by path is recovered here like an alias folder at
    // start-up; the lock keeps anybody else's live journal out of reach.
    TkvRecoveryEngine recovery(fs_, settings_.recoveryPolicy, log_);
    recovery_ = recovery.RecoverFolder({options_.name, folder_}, true);
    if (recovery_.fenced) Fence(recovery_.fenceReason);
  } else {
    // A read-only open takes no lock and recovers nothing; one waiting journal is enough to fence
    // the folder, so the scan stops at the first.
    std::vector<os::TkvFolderEntry> entries;
    if (fs_.ListFolder(FolderArg(folder_), entries).ok()) {
      for (const auto& entry : entries) {
        if (!entry.isRegular || !IsJournalFileName(entry.name)) continue;
        Fence("journal " + entry.name + " waits for recovery");
        break;
      }
    }
  }
  LoadNumbering();
  open_ = true;
}

void TkvSrTransactionMgr::Close() noexcept {
  std::vector<std::uint32_t> running;
  {
    std::lock_guard lock(mutex_);
    // Ids are copied first because each finished rollback removes its transaction from order_ and
    // destroys it, which would upset a walk over the list or leave stale pointers.
    for (TkvSrTransaction* txn : order_) running.push_back(txn->Id());
  }
  for (std::uint32_t id : running) {
    try {
      // RollbackTransaction returns after one level when the transaction is nested, so it is
      // repeated until the id is no longer found. An exception gives up on this transaction and
      // the outer loop moves on to the next.
      while (true) {
        TkvSrTransaction* txn = nullptr;
        {
          std::lock_guard lock(mutex_);
          txn = FindLocked(id);
        }
        if (txn == nullptr) break;
        RollbackTransaction(id);
      }
    } catch (...) {
      // Closing goes on; the transaction's pages were released as far as
      // the rollback got.
    }
  }
  // The numbering is written after the rollbacks and before the folder lock goes, so that whoever
  // takes the lock next reads the final next_.
  std::lock_guard lock(mutex_);
  WriteNumberingLocked();
  if (config_ != nullptr) {
    config_->Close();
    config_.reset();
  }
  folderLock_.Release();
  open_ = false;
}

// ---- numbering -----------------------------------------------------------------

std::uint32_t TkvSrTransactionMgr::UnexplainedStampLocked(std::int64_t configSeconds, std::int64_t configNanos) {
  // Every table file's header carries the number of the last transaction
  // that wrote the file. A number at or above next_ means the numbering was
  // not written back after that commit (a crash), unless a renumbering
  // lowered the numbers since: a file not written after "KVSTRAN.CFG"
  // recorded the renumbering keeps its older, higher stamp legitimately.
  std::vector<os::TkvFolderEntry> entries;
  if (!fs_.ListFolder(FolderArg(folder_), entries).ok()) return 0;
  // Stays 0 when no stamp needs explaining, or when the folder cannot be listed.
  std::uint32_t highest = 0;
  for (const auto& entry : entries) {
    // The lock file is held with flock, which the file layer's share check
    // would wait for.
    if (entry.isFolder || entry.isLink || IsJournalFileName(entry.name) || SameName(entry.name, kFolderLockName) ||
        SameName(entry.name, kTransactionConfigName)) {
      continue;
    }
    if (!entry.isRegular) {
      Log("Folder scan of " + folder_ + " skips " + entry.name + ": not a regular file");
      continue;
    }
    const std::string path = os::JoinPath(folder_, entry.name);
    os::TkvOpenOptions options;
    options.access = os::TkvFileAccess::ReadOnly;
    options.share = os::TkvFileShare::Shared;
    options.noFollow = true;
    os::TkvIoStatus status;
    auto file = fs_.Open(path, options, status);
    if (file == nullptr) continue;
    std::byte stamp[kBlockHeaderSize];
    status = file->Read(0, stamp);
    file->Close();
    // Files that are unreadable, shorter than a block header or without the table signature carry
    // no stamp and are passed over.
    if (!status.ok() || status.bytes < sizeof stamp || !HasSignature(stamp, kSigFileHeader)) continue;
    const std::uint32_t number = LoadU32(stamp + kBlkLsn);
    // With next_ at 50 and stamps 40, 57 and 53 read in that order, 40 is below next_, 57 is kept
    // and 53 is not above it. The result is 57, and LoadNumbering goes on at 58.
    if (number < next_ || number <= highest) continue;
    // File times matter just after a renumbering, when renumbered_ is not 0.0. A file whose time
    // cannot be read still counts, which at worst skips some numbers.
    if (renumbered_ != 0.0) {
      os::TkvFileInfo info;
      if (fs_.Info(path, info).ok() && !Later(info.modifiedSeconds, info.modifiedNanos, configSeconds, configNanos)) {
        continue;
      }
    }
    highest = number;
  }
  return highest;
}

// Sets next_ and renumbered_ from the config file if it is present and recent enough, and
// otherwise from NextTransactionNumber. Either result is then checked against the stamps in the
// table headers. A read-only manager asks NextTransactionNumber and never opens the config file.
void TkvSrTransactionMgr::LoadNumbering() {
  std::lock_guard lock(mutex_);
  next_ = 1;
  renumbered_ = 0.0;
  if (options_.readOnly) {
    next_ = NextTransactionNumber(folder_, fs_);
    return;
  }
  std::string actual;
  // A name that differs in case is accepted and used as found, so that a second config file is not
  // created beside it on a case-sensitive file system.
  const os::TkvNameMatch match = fs_.FindName(FolderArg(folder_), kTransactionConfigName, actual);
  const bool exists = match == os::TkvNameMatch::Exact || match == os::TkvNameMatch::Folded;
  const std::string path = os::JoinPath(folder_, exists ? actual : std::string(kTransactionConfigName));
  os::TkvFileInfo configInfo;
  bool valid = exists && fs_.Info(path, configInfo).ok() && configInfo.size > 0;
  if (valid) {
    std::vector<os::TkvFolderEntry> entries;
    if (fs_.ListFolder(FolderArg(folder_), entries).ok()) {
      for (const auto& entry : entries) {
        // One table written too late is enough to discard the config file. The slack is 1876
        // seconds: with the config written at 10:00:00, a table of 10:31:16 with the same
        // nanoseconds still passes, and one of 10:31:17 does not.
        if (!entry.isRegular || !HasExtension(entry.name, "KV2")) continue;
        os::TkvFileInfo info;
        if (fs_.Info(os::JoinPath(folder_, entry.name), info).ok() &&
            Later(info.modifiedSeconds, info.modifiedNanos, configInfo.modifiedSeconds + kConfigSlackSeconds,
                  configInfo.modifiedNanos)) {
          valid = false;
          break;
        }
      }
    }
  }
  os::TkvOpenOptions options;
  options.access = os::TkvFileAccess::ReadWrite;
  options.share = os::TkvFileShare::SharedRead;
  options.writeThrough = true;
  options.noFollow = true;
  os::TkvIoStatus status;
  if (valid) {
    options.create = os::TkvFileCreate::OpenExisting;
    config_ = fs_.Open(path, options, status);
    std::byte bytes[kConfigSize]{};
    if (config_ != nullptr) status = config_->Read(0, bytes);
    if (config_ != nullptr && status.ok() && status.bytes == kConfigSize) {
      next_ = LoadU32(bytes);
      std::uint64_t raw = LoadU64(bytes + 4);
      std::memcpy(&renumbered_, &raw, sizeof renumbered_);
      // Zero is not used as a transaction number, so counting starts at 1.
      if (next_ == 0) next_ = 1;
      // NaN differs from 0.0 and would make UnexplainedStampLocked behave as if a renumbering had
      // taken place.
      if (!(renumbered_ == renumbered_)) renumbered_ = 0.0;  // not a number
    } else {
      valid = false;
      // The handle is closed here because the rebuild below opens the same path again with
      // CreateAlways.
      if (config_ != nullptr) config_->Close();
      config_.reset();
    }
  }
  // The rebuilt numbering is written at once, and the file's new times replace those in
  // configInfo. If the file cannot be created the manager still works: config_ stays null,
  // WriteNumberingLocked does nothing, and the next open has to work out the number again.
  if (!valid) {
    next_ = NextTransactionNumber(folder_, fs_);
    renumbered_ = 0.0;
    options.create = os::TkvFileCreate::CreateAlways;
    config_ = fs_.Open(path, options, status);
    if (config_ == nullptr) {
      Log("The transaction numbering of " + folder_ + " cannot be kept in " + path + ": " +
          os::ErrorText(status.error));
    } else {
      WriteNumberingLocked();
      fs_.Info(path, configInfo);
    }
  }
  const std::uint32_t stamp = UnexplainedStampLocked(configInfo.modifiedSeconds, configInfo.modifiedNanos);
  if (stamp >= next_) {
    Log("The transaction numbering of " + folder_ + " is older than its tables (number " + std::to_string(stamp) +
        " is stamped, the numbering says " + std::to_string(next_) + "); numbering goes on after the stamp");
    // A stamp of kNoActiveNumber is not counted past; next_ stays there and the next
    // AllocateNumberLocked renumbers.
    next_ = stamp == kNoActiveNumber ? stamp : stamp + 1;
  }
}

// Called when the numbering is rebuilt, after a renumbering and at close, but not for each
// transaction. After a crash the file can therefore lag behind the tables, which is what the stamp
// scan in LoadNumbering makes up for.
void TkvSrTransactionMgr::WriteNumberingLocked() noexcept {
  if (options_.readOnly || config_ == nullptr) return;
  std::byte bytes[kConfigSize];
  StoreU32(bytes, next_);
  std::uint64_t raw = 0;
  std::memcpy(&raw, &renumbered_, sizeof raw);
  StoreU64(bytes + 4, raw);
  // A failed write-back only costs the header scan at the next open.
  config_->Write(0, bytes);
}

// With next_ at 7 and journals left for 7 and 8, the result is 9 and next_ becomes 10. Reaching
// kNoActiveNumber renumbers first, so this call can change the numbers of running transactions.
// The limit on attempts turns an endless search into an internal error.
std::uint32_t TkvSrTransactionMgr::AllocateNumberLocked() {
  for (int attempts = 0; attempts < 1'000'000; ++attempts) {
    if (next_ == kNoActiveNumber) RenumberLocked();
    const std::uint32_t number = next_++;
    // A journal left with this number (a delete that failed) is never
    // overwritten: the number is skipped.
    if (!options_.readOnly && fs_.Exists(os::JoinPath(folder_, JournalFileName(number)))) continue;
    return number;
  }
  RaiseInternalError("no free transaction number in " + folder_);
}

void TkvSrTransactionMgr::RenumberLocked() {
  // Running transactions keep their order; the lowest becomes 2.
  std::uint32_t lowest = kNoActiveNumber;
  for (TkvSrTransaction* txn : order_) lowest = std::min(lowest, txn->Number());
  std::uint32_t highest = 1;
  if (lowest != kNoActiveNumber) {
    // The same shift for all keeps order and gaps: running numbers 90 and 93 give a shift of 88
    // and become 2 and 5, so next_ is 6. With nothing running, highest stays 1 and next_ is 2.
    const std::uint32_t shift = lowest - 2;
    for (TkvSrTransaction* txn : order_) {
      const std::uint32_t number = txn->Number() - shift;
      // The block transaction and the lock holder each store the number, so the two are changed
      // together.
      txn->block_.SetNumber(number);
      txn->locks_.SetNumber(static_cast<std::int32_t>(number));
      highest = std::max(highest, number);
    }
  }
  next_ = highest + 1;
  // Set before WriteNumberingLocked so that both values reach the file in one write. That write
  // also renews the file time against which UnexplainedStampLocked judges older, higher stamps.
  renumbered_ = clock_.Now();
  bm_.ResetUnmodifiedLSNs();
  RecomputeLowestLocked();
  WriteNumberingLocked();
  Log("Transactions of " + folder_ + " renumbered; the next number is " + std::to_string(next_));
}

void TkvSrTransactionMgr::RecomputeLowestLocked() {
  // kNoActiveNumber remains when no writing transaction runs; read-only ones do not hold the
  // lowest number down.
  lowest_ = kNoActiveNumber;
  for (TkvSrTransaction* txn : order_) {
    if (!txn->ReadOnly()) lowest_ = std::min(lowest_, txn->Number());
  }
}

std::uint32_t TkvSrTransactionMgr::NextNumber() {
  std::lock_guard lock(mutex_);
  return next_;
}

std::uint32_t TkvSrTransactionMgr::LowestActiveNumber() {
  std::lock_guard lock(mutex_);
  return lowest_;
}

double TkvSrTransactionMgr::LastRenumbering() {
  std::lock_guard lock(mutex_);
  return renumbered_;
}

// ---- transactions ----------------------------------------------------------------

TkvSrTransaction* TkvSrTransactionMgr::FindLocked(std::uint32_t id) {
  // byId_ owns the transaction, so the pointer is good until EndOutermost takes it out of the map.
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : it->second.get();
}

TkvSrTransaction& TkvSrTransactionMgr::StartTransaction(const void* database, bool failSafe, bool implicit) {
  std::lock_guard lock(mutex_);
  if (!open_) RaiseInternalError("transaction started on a closed transaction manager: " + folder_);
  // A database has at most one transaction. Starting again opens a nested level in it and returns
  // the same object, and the failSafe and implicit arguments of that call have no effect.
  auto found = byDatabase_.find(database);
  if (found != byDatabase_.end()) {
    found->second->block_.StartLevel();
    return *found->second;
  }
  const std::uint32_t number = AllocateNumberLocked();
  // Zero is never given out, and after the counter wraps, ids still in use are passed over.
  std::uint32_t id = nextId_++;
  while (id == 0 || byId_.count(id) != 0) id = nextId_++;
  std::unique_ptr<TkvSrTransaction> txn(
      new TkvSrTransaction(*this, id, database, number, failSafe, implicit, options_.readOnly));
  TkvSrTransaction& ref = *txn;
  // byId_ holds the ownership while order_ and byDatabase_ hold plain pointers to the same object,
  // so EndOutermost has to clear all three.
  byId_.emplace(id, std::move(txn));
  order_.push_back(&ref);
  byDatabase_[database] = &ref;
  // A renumbering inside AllocateNumberLocked recomputed lowest_ before this transaction was in
  // order_, so its number is added here.
  if (!options_.readOnly) lowest_ = std::min(lowest_, number);
  return ref;
}

TkvSrTransaction* TkvSrTransactionMgr::TransactionOf(const void* database) {
  std::lock_guard lock(mutex_);
  auto found = byDatabase_.find(database);
  return found == byDatabase_.end() ? nullptr : found->second;
}

TkvSrTransaction* TkvSrTransactionMgr::TransactionAt(std::size_t index) {
  std::lock_guard lock(mutex_);
  // Positions follow the order of starting and move down when an earlier transaction ends; an
  // index past the end gives null.
  return index < order_.size() ? order_[index] : nullptr;
}

std::size_t TkvSrTransactionMgr::TransactionCount() {
  std::lock_guard lock(mutex_);
  return order_.size();
}

// The second part of the answer tells whether the transaction is gone. A nested commit never ends
// it. An outermost one can end it and still report WriteFailure, when the tables were written but
// the journal could not be finished. If it has not ended, the caller can commit again or roll
// back.
TkvTxnCommitAnswer TkvSrTransactionMgr::CommitTransaction(std::uint32_t id) {
  TkvSrTransaction* txn = nullptr;
  {
    std::lock_guard lock(mutex_);
    txn = FindLocked(id);
  }
  if (txn == nullptr) return {result::InvalidHandle, false};
  if (txn->Level() > 0) {
    try {
      bm_.Commit(txn->block_);
    } catch (const std::exception& e) {
      return {ExceptionToResult(e, log_), false};
    }
    return {result::Success, false};
  }
  // Listed before EndOutermost releases the locks, since the BLOB changes of these tables are
  // settled there.
  const std::vector<TkvLockTable*> tables = lm_.TablesWithContentLock(txn->locks_, TkvLockType::Exclusive);
  bool ended = false;
  const std::int32_t result = CommitOutermost(*txn, ended);
  if (ended) EndOutermost(*txn, tables, true);
  return {result, ended};
}

std::int32_t TkvSrTransactionMgr::CommitOutermost(TkvSrTransaction& txn, bool& ended) {
  TkvBlockTransaction& block = txn.block_;
  // A transaction without changed pages writes nothing and may end in a fenced folder.
  if (block.PageCount() > 0 && Fenced()) {
    Log("Commit of transaction " + std::to_string(txn.Number()) + " refused: " + FenceReason());
    return result::WriteFailure;
  }
  const bool journaled = block.PageCount() > 0 && txn.JournalMode() == 2;
  // A journal still attached from a failed attempt was named after the present number, so the
  // number is changed only when there is none.
  if (journaled && txn.journal_ == nullptr) TakeFreeJournalNumber(txn);
  std::exception_ptr failure;
  return CommitBlocks(bm_, block, txn.journal_, journaled, ended, failure);
}

void TkvSrTransactionMgr::TakeFreeJournalNumber(TkvSrTransaction& txn) {
  std::lock_guard lock(mutex_);
  // The journal is named by the number; one left behind under it is never
  // touched, so the transaction takes a free number.
  TkvBlockTransaction& block = txn.block_;
  if (fs_.Exists(os::JoinPath(folder_, JournalFileName(block.Number())))) {
    const std::uint32_t number = AllocateNumberLocked();
    block.SetNumber(number);
    txn.locks_.SetNumber(static_cast<std::int32_t>(number));
    // The new number is higher than the old one unless a renumbering took place, so the lowest may
    // have changed.
    RecomputeLowestLocked();
  }
}

// Shared by outermost, external and subset commits. ended turns true once the buffer manager's
// commit returns, even if finishing the journal then fails, and failure receives the exception of
// the first attempt. The way back from an error depends on how far the writing got: nothing in the
// tables gives the plain error code, while begun table writes give WriteFailure unless a journaled
// second attempt succeeds.
std::int32_t TkvSrTransactionMgr::CommitBlocks(TkvBufferManager& bm, TkvBlockTransaction& block,
                                               std::unique_ptr<TkvJournalFile>& journal, bool journaled, bool& ended,
                                               std::exception_ptr& failure, bool subset) {
  const auto commit = [&] {
    if (subset) {
      bm.CommitAndDropPages(block, true);
    } else {
      bm.Commit(block);
    }
  };
  if (journaled) {
    // A journal emptied after an earlier failure is used again, but the table growth may have
    // changed since and is set anew.
    if (journal == nullptr) journal = std::make_unique<TkvJournalFile>(fs_, folder_, block.Number());
    journal->SetTableGrowth(block.BytesAdded());
    block.SetJournal(journal.get());
  } else {
    block.SetJournal(nullptr);
  }
  const std::string what = "Commit of transaction " + std::to_string(block.Number()) + " in " + folder_;
  try {
    commit();
    ended = true;
    return journaled ? JournalFinished(block, journal) : result::Success;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!journaled) {
    const std::int32_t result = ExceptionToResult(failure, log_);
    // Without table writes the error is an ordinary one and no file has changed, so its own code
    // goes back to the caller.
    if (!block.TableWritesStarted()) return result;
    // The written blocks were put back; when that failed too the files
    // hold a mix of old and new blocks.
    if (block.UndoPending()) Fence(what + " failed while writing the tables and could not put back what it wrote");
    return result::WriteFailure;
  }
  // The journal is completed before tables are written, so an incomplete one shows that they are
  // untouched.
  if (!journal->IsComplete()) {
    // Nothing reached a table: the journal goes back to an empty state-0
    // journal and the transaction may commit again or roll back.
    if (journal->Reset()) return ExceptionToResult(failure, log_);
    journal->Keep();
    Fence(what + " failed and its journal " + journal->Path() + " could not be emptied");
    return result::WriteFailure;
  }
  // Table writes had begun; the complete journal holds every image, so the
  // writes may be done again.
  ExceptionToResult(failure, log_);
  // Repeating is possible because the same images go to the same places again. If this attempt
  // fails too, the journal is kept for recovery and the folder fenced.
  try {
    commit();
    ended = true;
    Log(what + " succeeded on its second attempt");
    return JournalFinished(block, journal);
  } catch (const std::exception& e) {
    ExceptionToResult(e, log_);
  } catch (...) {
  }
  journal->Keep();
  Fence(what + " failed while writing the tables; journal " + journal->Path() + " kept");
  return result::WriteFailure;
}

std::int32_t TkvSrTransactionMgr::JournalFinished(TkvBlockTransaction& block,
                                                  std::unique_ptr<TkvJournalFile>& journal) {
  // The block lets go of the journal first, because the object is destroyed when this method
  // returns. Moving it out also leaves the caller's pointer null, so the next commit makes a new
  // journal.
  block.SetJournal(nullptr);
  const std::unique_ptr<TkvJournalFile> done = std::move(journal);
  if (!done->NeedsFence()) return result::Success;
  // The tables hold the commit, but its complete journal had to stay: what
  // recovery makes of it depends on the policy, so the commit is not
  // reported as done.
  Fence(done->FenceReason());
  return result::WriteFailure;
}

// Commits a block transaction that the caller owns and that never enters byId_ or order_. It has
// to be active and at level 0. Errors are thrown instead of returned: 183 for a fenced folder or a
// write failure, otherwise the original exception.
void TkvSrTransactionMgr::CommitExternal(TkvBufferManager& bm, TkvBlockTransaction& txn, bool failSafe) {
  if (!txn.Active() || txn.Level() != 0) RaiseInternalError("external commit of a transaction that is not outermost");
  if (txn.PageCount() > 0 && Fenced()) RaiseServerError(183);
  {
    std::lock_guard lock(mutex_);
    if (!open_) RaiseInternalError("commit on a closed transaction manager: " + folder_);
    // The number is drawn here, at commit, because the transaction had none from this manager
    // while it ran.
    txn.SetNumber(AllocateNumberLocked());
  }
  const bool journaled =
      txn.PageCount() > 0 && !options_.readOnly && (failSafe || settings_.journalEveryCommit);
  std::unique_ptr<TkvJournalFile> journal;
  bool ended = false;
  std::exception_ptr failure;
  const std::int32_t result = CommitBlocks(bm, txn, journal, journaled, ended, failure);
  // The caller rolls a failed transaction back through its own buffer
  // manager: no journal of this call may stay attached to it.
  txn.SetJournal(nullptr);
  // After success the pointer is null. A journal still here was either kept for recovery, and must
  // stay, or was emptied and is given up.
  if (journal != nullptr && !journal->Kept()) journal->Abandon();
  if (result == result::Success) return;
  // Rethrowing a null exception_ptr is undefined behaviour, so that case is answered with 183 as
  // well.
  if (result == result::WriteFailure || failure == nullptr) RaiseServerError(183);
  std::rethrow_exception(failure);
}

void TkvSrTransactionMgr::EndOutermost(TkvSrTransaction& txn, const std::vector<TkvLockTable*>& tables,
                                       bool committed) {
  // The BLOB segment changes become visible (or go) while the transaction
  // still holds the tables, so no other transaction sees the records
  // without their segments.
  if (blobHandler_ != nullptr) {
    for (TkvLockTable* table : tables) {
      try {
        if (committed) {
          blobHandler_->CommitPending(*table, txn);
        } else {
          blobHandler_->RollbackPending(*table, txn);
        }
      } catch (const std::exception& e) {
        Log("BLOB pending changes of table " + table->Name() + ": " + e.what());
      }
    }
  }
  lm_.ReleaseTransactionLocks(txn.locks_, false);
  // Declared outside the locked block, so the transaction is destroyed after mutex_ is released.
  // The txn reference is dead once this method returns, and callers must not use it again.
  std::unique_ptr<TkvSrTransaction> owned;
  {
    std::lock_guard lock(mutex_);
    auto it = byId_.find(txn.Id());
    if (it != byId_.end()) {
      owned = std::move(it->second);
      byId_.erase(it);
    }
    std::erase(order_, &txn);
    auto db = byDatabase_.find(txn.Database());
    if (db != byDatabase_.end() && db->second == &txn) byDatabase_.erase(db);
    RecomputeLowestLocked();
  }
}

// Undoes one level: a nested call returns after the buffer manager's rollback, and the outermost
// one goes on to end the transaction even if that rollback threw. An unknown id is ignored.
void TkvSrTransactionMgr::RollbackTransaction(std::uint32_t id) {
  TkvSrTransaction* txn = nullptr;
  {
    std::lock_guard lock(mutex_);
    txn = FindLocked(id);
  }
  if (txn == nullptr) return;
  TkvBlockTransaction& block = txn->block_;
  if (txn->Level() > 0) {
    try {
      bm_.Rollback(block);
    } catch (const std::exception& e) {
      ExceptionToResult(e, log_);
    }
    return;
  }
  const std::vector<TkvLockTable*> tables = lm_.TablesWithContentLock(txn->locks_, TkvLockType::Exclusive);
  // A failed commit may have left a journal in journal_; it is attached for the rollback and
  // detached before the transaction is destroyed. Without one this sets null.
  block.SetJournal(txn->journal_.get());
  try {
    bm_.Rollback(block);
  } catch (const std::exception& e) {
    ExceptionToResult(e, log_);
    if (block.UndoPending()) {
      Fence("rollback of transaction " + std::to_string(block.Number()) + " in " + folder_ +
            " could not put back the blocks a failed commit wrote");
    }
  }
  block.SetJournal(nullptr);
  // Files are removed after their pages have been dropped, and one folder sync covers all the
  // removals.
  if (!txn->createdFiles_.empty()) {
    for (const std::string& path : txn->createdFiles_) {
      if (fs_.Exists(path)) fs_.Remove(path);
    }
    fs_.SyncFolder(FolderArg(folder_));
  }
  EndOutermost(*txn, tables, false);
}

// Writes the changes so far but keeps the transaction, its id and its number; EndOutermost is not
// called unless the transaction had already failed.
std::int32_t TkvSrTransactionMgr::SubsetCommit(std::uint32_t id, bool journaled) {
  TkvSrTransaction* txn = nullptr;
  {
    std::lock_guard lock(mutex_);
    txn = FindLocked(id);
  }
  if (txn == nullptr) return result::InvalidHandle;
  if (txn->Failed()) {
    while (true) {
      {
        // The id is looked up again on each pass because the last rollback destroys the object,
        // after which txn must not be read.
        std::lock_guard lock(mutex_);
        if (FindLocked(id) == nullptr) break;
      }
      RollbackTransaction(id);
    }
    return result::TransactionCorrupt;
  }
  TkvBlockTransaction& block = txn->block_;
  if (txn->Level() > 0) {
    try {
      bm_.CommitAndDropPages(block);
    } catch (const std::exception& e) {
      return ExceptionToResult(e, log_);
    }
    return result::Success;
  }
  if (block.PageCount() > 0 && Fenced()) return result::WriteFailure;
  const std::vector<TkvLockTable*> tables = lm_.TablesWithContentLock(txn->locks_, TkvLockType::Exclusive);
  if (journaled && block.PageCount() > 0 && txn->JournalMode() == 2) {
    // Each subset commit has its journal, made and finished as an
    // outermost commit's; the transaction goes on under its number.
    if (txn->journal_ == nullptr) TakeFreeJournalNumber(*txn);
    bool written = false;
    std::exception_ptr failure;
    // The last argument makes CommitBlocks call CommitAndDropPages, on the second attempt as well
    // as the first.
    const std::int32_t code = CommitBlocks(bm_, block, txn->journal_, true, written, failure, true);
    if (code != result::Success) return code;
  } else {
    try {
      bm_.CommitAndDropPages(block);
    } catch (...) {
      const std::int32_t result = ExceptionToResult(std::current_exception(), log_);
      // The same split as in an unjournaled CommitBlocks: no table writes means the plain error
      // code, begun ones mean WriteFailure, with a fence if the old blocks could not be put back.
      if (!block.TableWritesStarted()) return result;
      if (block.UndoPending()) {
        Fence("subset commit of transaction " + std::to_string(block.Number()) + " in " + folder_ +
              " failed while writing the tables and could not put back what it wrote");
      }
      return result::WriteFailure;
    }
  }
  // As at an outermost commit, BLOB changes are settled while the tables are still locked; an
  // exception for one table is logged and the others go on.
  if (blobHandler_ != nullptr) {
    for (TkvLockTable* table : tables) {
      try {
        blobHandler_->CommitPending(*table, *txn);
      } catch (const std::exception& e) {
        Log("BLOB pending changes of table " + table->Name() + ": " + e.what());
      }
    }
  }
  lm_.ReleaseTransactionLocks(txn->locks_, true);
  return result::Success;
}

}  // namespace tabulon
