/*
 * Gives the SQL engine owning handles on server cursors and turns the engine's result codes into
 * raised SQL errors. The database proxy opens or creates a cursor and wraps it in a table proxy,
 * which closes it on destruction unless Release or TakeCursor passed it on. Table proxies keep a
 * reference to their database proxy, so it must outlive them. Each one also remembers the index
 * its cursor follows and whether a range is set; ReadRange changes that state, and StartScan and
 * FollowIndex use it to skip engine calls that would change nothing.
 */
#include "sql/sql_proxies.h"

#include <algorithm>
#include <atomic>

#include "base/operation_deadline.h"
#include "base/result_codes.h"
#include "base/texts.h"
#include "sql/sql_errors.h"
#include "storage/dictionary_stream.h"

namespace tabulon {

namespace {

// The most records sent in one insert call: 1200 records go as 512, 512 and 176.
constexpr std::uint32_t kBatchRecords = 512;
// Shared by all statements of the process, hence atomic: two threads creating work tables at once
// draw different numbers.
std::atomic<std::uint32_t> gWorkTableNumber{0};

}  // namespace

// ---- TKVSqlTableProxy ---------------------------------------------------------------

TKVSqlTableProxy::TKVSqlTableProxy(TKVSqlDatabaseProxy& database, std::uint32_t cursorId, TkvDataDictionary layout,
                                   std::string name, bool isResult)
    : database_(database),
      cursorId_(cursorId),
      layout_(std::move(layout)),
      name_(std::move(name)),
      alias_(name_),
      isResult_(isResult) {}

// A destructor may run while an error is already being raised, so a failed close is only logged.
// Cursor 0 means there is nothing to close.
TKVSqlTableProxy::~TKVSqlTableProxy() {
  if (released_ || cursorId_ == 0) return;
  const std::int32_t code = database_.Engine().CursorClose(database_.Caller(), cursorId_);
  if (code != 0) {
    database_.Engine().LogFormattedLine(kSqlTextProxyClose, {GetResultText(code)});
  }
}

// The cursor's number is copied into the field proxy, so one obtained before TakeCursor keeps
// naming the old cursor.
TKVSqlFieldProxy TKVSqlTableProxy::Field(std::int32_t number) const {
  return TKVSqlFieldProxy{number, layout_.FieldTypeOf(number), cursorId_};
}

// The number stays stored, but the caller now has the duty to close the cursor.
std::uint32_t TKVSqlTableProxy::Release() {
  released_ = true;
  return cursorId_;
}

// The span is cut by the layout's record length, and a remainder shorter than one record is not
// sent. Batches inserted before a refusal are not undone here; that is left to the transaction
// level.
void TKVSqlTableProxy::Append(std::span<const std::byte> records) {
  const std::uint32_t length = static_cast<std::uint32_t>(layout_.RecordLength());
  std::vector<std::int32_t> results;
  std::size_t done = 0;
  const std::size_t total = records.size() / length;
  while (done < total) {
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(kBatchRecords, total - done));
    CheckSqlCode(database_.Engine().RecordInsertBatch(database_.Caller(), cursorId_, n,
                                                      records.subspan(done * length, std::size_t{n} * length), length,
                                                      results));
    // The call as a whole can succeed while single records are refused, so each record's own code
    // is checked as well.
    for (const std::int32_t r : results) CheckSqlCode(r);
    done += n;
  }
}

// Two codes come back: the call's own, which raises, and the one that tells why reading stopped.
// The end of the table is a normal answer, and a caller must still process the got records that
// come with false: asking for 100 with 30 left yields those 30.
bool TKVSqlTableProxy::ReadBatch(std::uint32_t count, std::vector<std::byte>& records, std::uint32_t& got) {
  std::int32_t first = 0;
  CheckSqlCode(database_.Engine().RecordGetBatch(database_.Caller(), cursorId_, count,
                                                 static_cast<std::uint32_t>(layout_.RecordLength()), records, got,
                                                 first));
  if (first == 0) return true;
  if (first == result::AtEndOfTable) return false;
  RaiseSqlCode(first);
}

bool TKVSqlTableProxy::ReadBatchMarked(std::uint32_t count, std::vector<std::byte>& records,
                                       std::vector<std::byte>& bookmarks, std::uint32_t& bookmarkSize,
                                       std::uint32_t& got) {
  std::int32_t first = 0;
  CheckSqlCode(database_.Host().RecordGetBatchMarked(database_.Caller(), cursorId_, count,
                                                     static_cast<std::uint32_t>(layout_.RecordLength()), records,
                                                     bookmarks, bookmarkSize, got, first));
  if (first == 0) return true;
  if (first == result::AtEndOfTable) return false;
  RaiseSqlCode(first);
}

bool TKVSqlTableProxy::ReadRange(std::int32_t index, const TkvKeyRangeEnd& start, const TkvKeyRangeEnd& end,
                                 std::uint32_t count, bool withBookmarks, std::vector<std::byte>& records,
                                 std::vector<std::byte>& bookmarks, std::uint32_t& bookmarkSize, std::uint32_t& got) {
  std::int32_t first = 0;
  CheckSqlCode(database_.Host().ReadKeyRange(database_.Caller(), cursorId_, static_cast<std::uint32_t>(index), start,
                                             end, count, static_cast<std::uint32_t>(layout_.RecordLength()),
                                             withBookmarks, records, bookmarks, bookmarkSize, got, first));
  // Noted before the reading code is examined, because the cursor has been moved to the index and
  // range even when the range is empty or reading then raises.
  index_ = index;
  ranged_ = true;
  if (first == 0) return true;
  if (first == result::AtEndOfTable) return false;
  RaiseSqlCode(first);
}

// Does the least work needed: nothing when the index is already followed without a range, a range
// reset when only the range is in the way, and a switch otherwise. Work tables are left alone.
void TKVSqlTableProxy::FollowIndex(std::int32_t index) {
  if (isResult_ || (index == index_ && !ranged_)) return;
  if (index == index_) {
    CheckSqlCode(database_.Engine().ResetRange(database_.Caller(), cursorId_));
  } else {
    CheckSqlCode(database_.Engine().SwitchToIndex(database_.Caller(), cursorId_, "", static_cast<std::uint32_t>(index),
                                                  false));
  }
  // Reached only when the engine accepted the change; after a refusal the remembered state still
  // describes the old index.
  index_ = index;
  ranged_ = false;
}

void TKVSqlTableProxy::StartScan() {
  // The index and range must be settled before going to the beginning, since the beginning is that
  // of whatever the cursor follows. After a ReadRange on index 3 this switches back to index 0;
  // after one on index 0 it only resets the range.
  if (!isResult_ && (index_ != 0 || ranged_)) FollowIndex(0);
  SetToBegin();
}

std::uint32_t TKVSqlTableProxy::CachedRecordCount() {
  if (isResult_) return RecordCount();
  // A negative value means not asked yet; the wider signed type leaves room for it beside every
  // 32-bit count.
  if (cachedCount_ < 0) cachedCount_ = RecordCount();
  return static_cast<std::uint32_t>(cachedCount_);
}

// Only the cursor moves: layout, name and alias stay, which is why both tables must have the same
// layout. Ownership moves with it, so this proxy will close the new cursor and the other one will
// not.
void TKVSqlTableProxy::TakeCursor(TKVSqlTableProxy& other) {
  if (!released_ && cursorId_ != 0) {
    const std::int32_t code = database_.Engine().CursorClose(database_.Caller(), cursorId_);
    if (code != 0) database_.Engine().LogFormattedLine(kSqlTextProxyClose, {GetResultText(code)});
  }
  cursorId_ = other.cursorId_;
  released_ = false;
  other.released_ = true;
}

void TKVSqlTableProxy::SetToBegin() { CheckSqlCode(database_.Engine().SetToBegin(database_.Caller(), cursorId_)); }

std::uint32_t TKVSqlTableProxy::RecordCount() {
  std::uint32_t count = 0;
  CheckSqlCode(database_.Engine().GetTableRecCount(database_.Caller(), cursorId_, count));
  return count;
}

// ---- TKVSqlDatabaseProxy --------------------------------------------------------------

TKVSqlDatabaseProxy::TKVSqlDatabaseProxy(TkvBaseServerEngine& engine, TkvSqlHost& host, std::uint32_t clientId,
                                         std::uint32_t databaseId, TkvSqlDatabaseInfo info,
                                         TkvSqlLayoutCache* layouts)
    : engine_(engine),
      host_(host),
      caller_(TkvCaller::Client(clientId)),
      databaseId_(databaseId),
      info_(std::move(info)),
      layouts_(layouts) {}

std::unique_ptr<TKVSqlTableProxy> TKVSqlDatabaseProxy::OpenTable(const std::string& name, bool forWriting) {
  std::uint32_t cursor = 0;
  std::vector<std::byte> stream;
  std::uint32_t index = 0;
  // The cursor's time-out is what is left of the statement's, so that
  // waiting for a table another client holds ends with the statement.
  std::int32_t timeout = 0;
  if (TkvOperationDeadline::IsSet()) {
    // At least 1 is passed, so a deadline that has run out is not mistaken for the 0 that stands
    // for no deadline. The upper limit keeps the signed value from turning negative.
    timeout = static_cast<std::int32_t>(std::min<std::uint32_t>(std::max<std::uint32_t>(TkvOperationDeadline::RemainingMs(), 1),
                                                                0x7FFF'FFFF));
  }
  const std::int32_t code = engine_.OpenTable(caller_, databaseId_, name, "", 0,
                                              forWriting ? kOpenReadWrite : kOpenReadOnly, kShareShared, timeout,
                                              cursor, stream, index);
  CheckSqlCode(code);
  TkvDataDictionary layout;
  // No proxy owns the cursor yet, so it has to be closed by hand when the layout cannot be loaded;
  // otherwise it would stay open.
  try {
    if (layouts_ != nullptr) {
      layout = layouts_->Layout(name, stream);
    } else {
      LoadDictionary(layout, stream);
    }
  } catch (...) {
    engine_.CursorClose(caller_, cursor);
    throw;
  }
  return std::make_unique<TKVSqlTableProxy>(*this, cursor, std::move(layout), name, false);
}

std::unique_ptr<TKVSqlTableProxy> TKVSqlDatabaseProxy::CreateTable(const TkvSqlFieldDefList& defs, bool resultSet) {
  // The counter returns its value before the increment, so the first work table is "$SQL1".
  const std::string name = "$SQL" + std::to_string(gWorkTableNumber.fetch_add(1) + 1);
  TkvDataDictionary layout = defs.Layout(name);
  std::uint32_t cursor = 0;
  CheckSqlCode(host_.CreateSimpleTable(caller_, databaseId_, SaveDictionary(layout), resultSet, cursor));
  // The last argument marks a work table, not a client result: it is true for intermediate tables
  // too, which is what stops index switching on them and keeps their record count current. The
  // resultSet choice goes to the host alone.
  return std::make_unique<TKVSqlTableProxy>(*this, cursor, std::move(layout), name, true);
}

// A level begun here is ended by CommitLevel or RollbackLevel; starting and committing raise when
// the engine refuses.
void TKVSqlDatabaseProxy::StartLevel() { CheckSqlCode(engine_.StartTransaction(caller_, databaseId_, false)); }

void TKVSqlDatabaseProxy::CommitLevel() { CheckSqlCode(engine_.EndTransactionCommit(caller_, databaseId_)); }

// The engine's code is dropped, so a failing rollback does not replace the error that led to it.
void TKVSqlDatabaseProxy::RollbackLevel() noexcept { engine_.EndTransactionRollback(caller_, databaseId_); }

}  // namespace tabulon
