#include "engine/rebuild_thread.h"

#include <algorithm>
#include <exception>

#include "base/exceptions.h"
#include "base/result_codes.h"
#include "engine/cursor.h"
#include "engine/cursor_access.h"
#include "engine/database.h"
#include "engine/folder.h"
#include "engine/table_cache.h"
#include "os/clock.h"
#include "os/environment.h"
#include "storage/blob_engine.h"
#include "storage/file_header.h"
#include "storage/table_store.h"
#include "txn/lock_manager.h"
#include "txn/table_swap.h"
#include "txn/transaction_mgr.h"

namespace tabulon {

namespace {

// A batch holds about a megabyte of records.
constexpr std::uint32_t kBatchBytes = 1'048'576;
// The status follows the run every this many source records.
constexpr std::uint32_t kStatusInterval = 10;
// "A transaction failed during commit, probably due to running out of disk
// space, or other disk problem"
constexpr int kCommitFailedError = 183;
// "Key was found in index when attempting to add it"
constexpr int kKeyFoundError = 85;

std::uint32_t Tick(TkvSrRebuildHost& host) { return static_cast<std::uint32_t>(host.RebuildClock().TickMs()); }

std::uint32_t BatchSize(std::uint32_t recordLength) { return std::max<std::uint32_t>(1, kBatchBytes / recordLength); }

// A batch ends early once this many BLOB bytes were copied in it.
constexpr std::uint64_t kBatchBlobBytes = 10'485'760;

// A copy of BLOB number of source in destination under a new number;
// blobBytes counts an ordinary BLOB's bytes (file BLOBs and links are new
// references to what they name).
std::uint64_t CopyBlobInto(TkvTableStore& source, std::uint64_t number, TkvTableStore& destination,
                           TkvBlockTransaction& txn, std::uint64_t& blobBytes) {
  if (source.Blobs().KindOf(nullptr, number) == TkvBlobKind::Ordinary) {
    blobBytes += source.Blobs().GetBLOBLength(nullptr, number, nullptr);
  }
  return CopyBLOB(source.Blobs(), nullptr, number, destination.Blobs(), txn);
}

void SetBlobNumber(const TkvDataDictionary& layout, std::span<std::byte> record, std::int32_t field,
                   std::uint64_t number) {
  std::byte value[8];
  StoreU64(value, number);
  layout.SetField(record, field, value);
}

// The transaction of a run on its private database, rolled back unless it
// was committed.
class TkvRunTransaction {
 public:
  TkvRunTransaction(TkvSrTransactionMgr& txns, const TkvSrDatabase* database)
      : txns_(txns), txn_(&txns.StartTransaction(database, false, false)), id_(txn_->Id()) {}
  ~TkvRunTransaction() {
    if (txn_ != nullptr) txns_.RollbackTransaction(id_);
  }
  TkvRunTransaction(const TkvRunTransaction&) = delete;
  TkvRunTransaction& operator=(const TkvRunTransaction&) = delete;

  TkvBlockTransaction& Block() { return txn_->Block(); }
  TkvLockTransaction& Locks() { return txn_->Locks(); }
  // A subset commit; a failure raises server error 183.
  void CommitSubset(bool journaled) {
    if (txns_.SubsetCommit(id_, journaled) != result::Success) {
      // A subset commit that failed may have rolled the transaction back.
      if (txns_.TransactionOf(txn_->Database()) == nullptr) txn_ = nullptr;
      RaiseServerError(kCommitFailedError);
    }
  }
  void Commit() {
    const TkvTxnCommitAnswer answer = txns_.CommitTransaction(id_);
    if (answer.ended) txn_ = nullptr;
    if (answer.result != result::Success) RaiseServerError(kCommitFailedError);
  }

 private:
  TkvSrTransactionMgr& txns_;
  TkvSrTransaction* txn_;
  std::uint32_t id_;
};

}  // namespace

TkvSrRebuildContext::TkvSrRebuildContext() = default;
TkvSrRebuildContext::~TkvSrRebuildContext() = default;

// ---- base ------------------------------------------------------------------------

TkvSrRebuildBaseThread::TkvSrRebuildBaseThread(TkvSrRebuildHost& host, std::unique_ptr<TkvSrRebuildContext> context)
    : host_(host),
      context_(std::move(context)),
      id_(context_->id),
      clientId_(context_->status->ClientId()),
      kind_(context_->kind) {}

TkvSrRebuildBaseThread::~TkvSrRebuildBaseThread() {
  Cancel();
  Join();
}

void TkvSrRebuildBaseThread::Start(os::TkvEnvironment& environment) {
  try {
    thread_ = environment.StartThread([this] { Execute(); });
  } catch (...) {
    host_.EndRebuild(*context_);
    context_->status->Finish(ExceptionToResult(std::current_exception(), nullptr), 0, 0, Tick(host_));
    done_.store(true, std::memory_order_release);
    throw;
  }
}

void TkvSrRebuildBaseThread::Cancel() {
  if (cancel_.exchange(true, std::memory_order_acq_rel) || Done()) return;
  if (TkvRebuildProbe* probe = host_.RebuildProbe()) probe->CancelAsked(id_);
}

void TkvSrRebuildBaseThread::Join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TkvSrRebuildBaseThread::Progress(std::uint32_t read, std::uint32_t written) {
  const bool moved = read != read_;
  read_ = read;
  written_ = written;
  if (!moved) return;
  if (read % kStatusInterval == 0) context_->status->Progress(read, written, Tick(host_));
  if (TkvRebuildProbe* probe = host_.RebuildProbe()) probe->AtRecord(id_, read);
}

void TkvSrRebuildBaseThread::Execute() noexcept {
  std::int32_t code = result::Success;
  try {
    code = Run();
  } catch (...) {
    code = ExceptionToResult(std::current_exception(), nullptr);
    host_.RebuildLog("Rebuild " + std::to_string(id_) + " failed: " + CurrentExceptionText());
  }
  // Whatever happened, the run gives up what it holds before its status
  // says it has finished.
  host_.EndRebuild(*context_);
  context_->status->Finish(code, read_, written_, Tick(host_));
  context_->source.reset();
  context_->destination.reset();
  context_->database.reset();
  context_->folder.reset();
  done_.store(true, std::memory_order_release);
}

// ---- pack and restructure ------------------------------------------------------------

std::int32_t TkvSrPackThread::BuildRecord(std::uint32_t, std::span<const std::byte> source,
                                          std::vector<std::byte>& destination, TkvBlockTransaction& txn,
                                          std::uint64_t& blobBytes) {
  destination.assign(source.begin(), source.end());
  TkvSrRebuildContext& context = Context();
  TkvTableStore& from = context.source->Table()->Store();
  TkvTableStore& to = context.destination->Table()->Store();
  const TkvDataDictionary& layout = from.Dictionary();
  for (const TkvFieldDesc& field : layout.Fields()) {
    if (!IsBlobType(field.type) || layout.IsFieldNull(source, field.number)) continue;
    const std::optional<std::uint64_t> number = from.BlobNumberOf(source, field.number);
    if (!number) continue;  // a number whose low half is -1 names no BLOB
    SetBlobNumber(layout, destination, field.number, CopyBlobInto(from, *number, to, txn, blobBytes));
  }
  return result::Success;
}

std::int32_t TkvSrPackThread::Run() {
  TkvSrRebuildContext& context = Context();
  TkvTableStore& source = context.source->Table()->Store();
  TkvTableStore& destination = context.destination->Table()->Store();
  TkvSrTransactionMgr& txns = context.folder->TransactionManager();
  const std::uint32_t batch = BatchSize(source.RecordLength());
  const std::uint64_t ceiling = Host().RebuildRamCeiling();
  const std::int32_t autoInc = destination.Dictionary().AutoIncField();

  std::vector<std::byte> record(source.RecordLength());
  std::vector<std::byte> built;
  std::uint32_t read = 0;
  std::uint32_t written = 0;
  std::uint32_t sinceCommit = 0;
  std::uint64_t blobBytes = 0;
  {
    TkvRunTransaction txn(txns, context.database.get());
    // BLOB segment changes take effect per "Exclusive" content lock: the
    // run takes it on a destination with BLOBs (nobody else can want it).
    if (context.destination->Table()->HasBlobFields()) {
      context.folder->LockManager().AcquireContentLockOrRaise(context.destination->Table()->LockTable(), txn.Locks(),
                                                              TkvLockType::Exclusive);
    }
    std::uint64_t ref = 0;
    for (;;) {
      ref = source.Records().NextRecord(nullptr, ref, record);
      if (ref == 0) break;
      ++read;
      const std::int32_t code = BuildRecord(read, record, built, txn.Block(), blobBytes);
      if (code != result::Success) {
        Progress(read, written);
        return code;
      }
      const TkvChangeResult inserted = destination.InsertRecord(txn.Block(), built);
      if (!inserted.ok()) {
        Progress(read, written);
        return inserted.result;
      }
      ++written;
      ++sinceCommit;
      Progress(read, written);
      if (sinceCommit >= batch || blobBytes >= kBatchBlobBytes || Host().RebuildRamInUse() >= ceiling) {
        if (Cancelled()) return result::OperationCancelled;
        txn.CommitSubset(false);
        sinceCommit = 0;
        blobBytes = 0;
      }
    }
    // The counter never goes back: the records copied moved it past every
    // value they carry, and the source's own counter (which may stand past
    // deleted records) carries over when the values come from it.
    if (autoInc >= 0 && context.carriesCounter) {
      const std::uint32_t counter = source.ReadAutoIncrement(nullptr);
      if (counter > destination.ReadAutoIncrement(&txn.Block())) destination.WriteAutoIncrement(txn.Block(), counter);
    }
    txn.Commit();
  }
  // The swap starts only once the copy is durable.
  for (std::int32_t i = 0; i < destination.FileCount(); ++i) destination.File(i).Flush();
  if (Cancelled()) return result::OperationCancelled;
  if (TkvRebuildProbe* probe = Host().RebuildProbe()) probe->BeforeSwap(Id());
  if (Cancelled()) return result::OperationCancelled;
  Host().SwapRebuildTables(context);
  return result::Success;
}

std::int32_t TkvSrRestructureThread::BuildRecord(std::uint32_t number, std::span<const std::byte> source,
                                                 std::vector<std::byte>& destination, TkvBlockTransaction& txn,
                                                 std::uint64_t& blobBytes) {
  TkvSrRebuildContext& context = Context();
  if (!context.mapped) return TkvSrPackThread::BuildRecord(number, source, destination, txn, blobBytes);
  TkvTableStore& from = context.source->Table()->Store();
  TkvTableStore& to = context.destination->Table()->Store();
  const TkvDataDictionary& oldLayout = from.Dictionary();
  const TkvDataDictionary& newLayout = to.Dictionary();
  destination.resize(static_cast<std::size_t>(newLayout.RecordLength()));
  std::size_t failed = 0;
  const std::int32_t code = context.map.Apply(oldLayout, newLayout, source, destination, failed);
  if (code != result::Success) {
    const TkvSrFieldMapListItem& item = context.map.Items()[failed];
    Host().RebuildLog("Restructure of table " + context.source->Table()->Name() + ": record " +
                      std::to_string(number) + ", field " + item.source.desc.name + " to " + item.target.desc.name +
                      ": the value does not fit the new field; the table is left as it was");
    return code;
  }
  // The BLOB fields of the new layout, which the map leaves to the copy.
  for (const TkvSrFieldMapListItem& item : context.map.Items()) {
    if (!IsBlobType(item.target.desc.type) || oldLayout.IsFieldNull(source, item.source.field)) continue;
    if (IsBlobType(item.source.desc.type)) {
      const std::optional<std::uint64_t> old = from.BlobNumberOf(source, item.source.field);
      if (!old) continue;
      SetBlobNumber(newLayout, destination, item.target.field, CopyBlobInto(from, *old, to, txn, blobBytes));
      continue;
    }
    const std::span<const std::byte> field =
        source.subspan(static_cast<std::size_t>(item.source.desc.offset), static_cast<std::size_t>(item.source.desc.length));
    const std::optional<std::span<const std::byte>> bytes = BlobTargetBytes(field, item.source.desc.type);
    if (!bytes) continue;  // an empty text leaves the BLOB null
    const std::uint64_t made = to.Blobs().CreateBLOB(txn);
    to.Blobs().WriteBLOB(txn, made, 0, *bytes);
    blobBytes += bytes->size();
    SetBlobNumber(newLayout, destination, item.target.field, made);
  }
  return result::Success;
}

// ---- reindex -----------------------------------------------------------------------------

std::int32_t TkvSrReindexThread::Run() {
  TkvSrRebuildContext& context = Context();
  TkvTableStore& store = context.source->Table()->Store();
  TkvSrTransactionMgr& txns = context.folder->TransactionManager();
  const std::uint32_t batch = BatchSize(store.RecordLength());
  const std::uint64_t ceiling = Host().RebuildRamCeiling();
  const std::int32_t index = context.index;
  TkvBTree& tree = store.Index(index);
  std::vector<std::byte> record(store.RecordLength());
  std::vector<std::byte> key(index == 0 ? 8 : static_cast<std::size_t>(store.Dictionary().Index(index).keyLength));
  std::uint32_t read = 0;
  std::uint32_t written = 0;
  std::uint32_t sinceCommit = 0;

  TkvRunTransaction txn(txns, context.database.get());
  tree.ClearIndex(txn.Block());
  txn.CommitSubset(context.journaled);
  std::uint64_t ref = 0;
  for (;;) {
    ref = store.Records().NextRecord(&txn.Block(), ref, record);
    if (ref == 0) break;
    ++read;
    bool added = true;
    if (index == 0) {
      added = tree.InsertKey(txn.Block(), nullptr, ref);
      if (!added) RaiseServerError(kKeyFoundError);
    } else if (store.BuildIndexKey(record, index, key)) {
      added = tree.InsertKey(txn.Block(), key.data(), ref);
      if (!added) {
        Progress(read, written);
        return result::KeyViolation;
      }
    } else {
      added = false;  // a user-defined index that builds no key for it
    }
    if (added) ++written;
    ++sinceCommit;
    Progress(read, written);
    // As for a copy, the cache's RAM limit ends a batch early: the keys of
    // a large table never wait in memory all at once.
    if (sinceCommit >= batch || Host().RebuildRamInUse() >= ceiling) {
      if (Cancelled()) return result::OperationCancelled;
      txn.CommitSubset(context.journaled);
      sinceCommit = 0;
    }
  }
  // The end of the table ends the last batch: a stop asked for meanwhile
  // is honoured there too.
  if (Cancelled()) return result::OperationCancelled;
  txn.Commit();
  return result::Success;
}

// ---- background count ----------------------------------------------------------------------

std::int32_t TkvSrGetRecordCountThread::Run() {
  TkvSrRebuildContext& context = Context();
  TkvSrCursor& clone = *context.source;
  TkvSrTransactionMgr& txns = context.folder->TransactionManager();
  clone.SetToBegin();
  std::uint32_t count = 0;
  for (;;) {
    if (Cancelled()) return result::OperationCancelled;
    std::int32_t code;
    {
      // The committed content, as a reader outside a transaction sees it.
      const TkvReadBracket committed(nullptr, txns.BeginRead());
      code = clone.Step(committed, true);
    }
    if (code == result::AtEndOfTable) break;
    if (code != result::Success) return code;
    ++count;
    Progress(count, count);
  }
  return result::Success;
}

}  // namespace tabulon
