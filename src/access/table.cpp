// TkvTable: opening and closing, fields, navigation, editing and the
// whole-table operations. Searches and ranges are in table_search.cpp.
#include "access/table.h"

#include "access/access_error.h"
#include "access/database.h"
#include "access/field_translation.h"
#include "access/session.h"
#include "base/result_codes.h"
#include "storage/dictionary_stream.h"

namespace tabulon {

namespace {

// Codes 0x2200 to 0x22FF, both ends included: 0x2200 passes, 0x2300 does not. Delete uses it to
// accept that the record is already gone.
bool NotFoundClass(std::int32_t code) { return code >= 0x2200 && code <= 0x22FF; }

}  // namespace

// ---- TkvField -------------------------------------------------------------------------

const std::string& TkvField::FieldName() const { return table_->dictionary_.FieldName(number_); }
TkvFieldType TkvField::DataType() const { return table_->dictionary_.FieldTypeOf(number_); }
// Reads the table's record buffer at the moment of the call, so the same field object follows the
// table from record to record.
bool TkvField::IsNull() const { return table_->dictionary_.IsFieldNull(table_->record_, number_); }
TkvValue TkvField::Value() const { return ReadFieldValue(table_->dictionary_, table_->record_, number_); }

void TkvField::SetValue(const TkvValue& value) {
  // Only the buffer changes here; the engine sees the value when Post sends the whole record.
  if (table_->state_ != TkvDataSetState::Edit && table_->state_ != TkvDataSetState::Insert) {
    RaiseAccessError(access_text::NotEditing);
  }
  WriteFieldValue(table_->dictionary_, table_->record_, number_, value);
}

// ---- Properties ------------------------------------------------------------------------

TkvTable::~TkvTable() {
  try {
    Close();
  } catch (...) {
  }
}

TkvTable* TkvTable::FindTable(std::string_view sessionName, std::string_view databaseName,
                              std::string_view tableName) {
  return static_cast<TkvTable*>(TkvDBListItem::Find(TkvDBListKind::Table, [&](TkvDBListItem& item) {
    auto& table = static_cast<TkvTable&>(item);
    // Table and database name must both match, while an empty session name accepts a table of any
    // session.
    return SameName(table.TableName(), tableName) && SameName(table.DatabaseName(), databaseName) &&
           (sessionName.empty() || SameName(table.SessionName(), sessionName));
  }));
}

void TkvTable::SetDatabaseName(std::string name) {
  // Close does not post, so changing a name during an edit discards that edit.
  if (Active()) Close();
  databaseName_ = std::move(name);
}

void TkvTable::SetSessionName(std::string name) {
  if (Active()) Close();
  sessionName_ = std::move(name);
}

void TkvTable::SetTableName(std::string name) {
  if (Active()) Close();
  tableName_ = std::move(name);
}

std::int32_t TkvTable::EffectiveTimeout() const {
  // The table's own time-out wins, then that of its database; 10000 ms applies when no database is
  // found. While closed, the database is looked up by name, as Open would do.
  if (timeout_ != -1) return timeout_;
  const TkvDatabase* database = database_ != nullptr ? database_ : TkvDatabase::FindDatabase(sessionName_, databaseName_);
  return database != nullptr ? database->EffectiveTimeout() : 10000;
}

// Needs database_ set, which holds from Open until Close; the same goes for Caller.
TkvBaseServerEngine& TkvTable::Engine() const { return database_->Engine(); }
TkvCaller TkvTable::Caller() const { return database_->Caller(); }

void TkvTable::CheckActive() const {
  if (!Active()) RaiseAccessError(access_text::TableMustBeOpen);
}

TkvField& TkvTable::FieldByName(std::string_view name) {
  CheckActive();
  // The reference answered is good only until Close, which empties fields_.
  for (TkvField& field : fields_) {
    if (SameName(field.FieldName(), name)) return field;
  }
  RaiseEngineError(result::InvalidFieldName);
}

// ---- Opening and closing ---------------------------------------------------------------

void TkvTable::Open() {
  if (Active()) return;
  if (tableName_.empty()) RaiseAccessError(access_text::NoTableName);
  TkvDatabase* database = databaseName_.empty() ? nullptr : TkvDatabase::FindDatabase(sessionName_, databaseName_);
  if (database == nullptr) RaiseAccessError(access_text::NoDatabase);
  database->Open();
  // Set ahead of the OpenTable call because Engine and Caller dereference it; the failure paths
  // below set it back to null.
  database_ = database;
  std::uint32_t cursor = 0;
  std::vector<std::byte> stream;
  std::uint32_t index = 0;
  const std::int32_t code =
      Engine().OpenTable(Caller(), database->DatabaseId(), tableName_, indexName_, 0,
                         readOnly_ ? kOpenReadOnly : kOpenReadWrite, exclusive_ ? kShareExclusive : kShareShared,
                         EffectiveTimeout(), cursor, stream, index);
  if (code != 0) {
    database_ = nullptr;
    RaiseEngineError(code);
  }
  // Decoded into a local first, so a bad stream leaves dictionary_ as it was. The engine has
  // already opened the cursor by then, so it must be closed here or it would stay open with nobody
  // holding its identifier.
  TkvDataDictionary loaded(4096);
  try {
    LoadDictionary(loaded, stream);
  } catch (...) {
    Engine().CursorClose(Caller(), cursor);
    database_ = nullptr;
    throw;
  }
  dictionary_ = std::move(loaded);
  cursorId_ = cursor;
  indexNumber_ = static_cast<std::int32_t>(index);
  fields_.clear();
  for (std::int32_t i = 0; i < dictionary_.FieldCount(); ++i) fields_.emplace_back(*this, i);
  ClearRangeBuffers();
  state_ = TkvDataSetState::Browse;
  // Comes last because it reads through cursorId_ and, for an empty table, sizes the buffer from
  // dictionary_.
  First();
}

void TkvTable::Close() {
  if (!Active()) return;
  CloseLookupCursor();
  // The members are reset before the engine is called, so the table is already closed if a call
  // below raises. Cursor and database are kept in locals for those calls.
  const std::uint32_t cursor = cursorId_;
  TkvDatabase* database = database_;
  cursorId_ = 0;
  database_ = nullptr;
  state_ = TkvDataSetState::Inactive;
  eof_ = bof_ = true;
  record_.clear();
  bookmark_.clear();
  fields_.clear();
  rangeStack_.Clear();
  // With the database no longer connected there is nothing to release, and no request is made.
  if (database != nullptr && database->Connected()) {
    // The lock of the current record goes first; a cursor without one
    // answers its code, which changes nothing here.
    database->Engine().RecordRelLock(database->Caller(), cursor, false);
    database->Engine().CursorClose(database->Caller(), cursor);
  }
}

// ---- The record buffer -------------------------------------------------------------------

void TkvTable::TakeRecord(std::vector<std::byte> record) {
  record_ = std::move(record);
  // The old bookmark belongs to the previous record. If GetBookmark fails it stays empty, which
  // StayOnCurrent takes as having no place to return to.
  bookmark_.clear();
  std::vector<std::byte> bookmark;
  if (Engine().GetBookmark(Caller(), cursorId_, bookmark) == 0) bookmark_ = std::move(bookmark);
  eof_ = bof_ = false;
}

void TkvTable::TakeEmpty() {
  // The buffer keeps its full record length even without a record, so fields can still be read
  // from it. Both flags set together mean that there is no current record.
  record_.assign(static_cast<std::size_t>(dictionary_.RecordLength()), std::byte{0});
  dictionary_.ClearRecord(record_);
  bookmark_.clear();
  eof_ = bof_ = true;
}

void TkvTable::StayOnCurrent() {
  // The answer is ignored: if the bookmark can't be found again, the buffer still shows the
  // record.
  if (!bookmark_.empty()) Engine().SetToBookmark(Caller(), cursorId_, bookmark_);
}

void TkvTable::PostIfEditing() {
  if (state_ == TkvDataSetState::Edit || state_ == TkvDataSetState::Insert) Post();
}

// ---- Navigation -----------------------------------------------------------------------------

void TkvTable::First() {
  CheckActive();
  PostIfEditing();
  CheckEngine(Engine().SetToBegin(Caller(), cursorId_));
  std::vector<std::byte> record;
  const std::int32_t code = Engine().RecordGetNext(Caller(), cursorId_, kLockNone, record);
  // Nothing after the beginning means there are no records to show, which is not an error.
  if (code == result::AtEndOfTable) return TakeEmpty();
  CheckEngine(code);
  TakeRecord(std::move(record));
}

void TkvTable::Last() {
  CheckActive();
  PostIfEditing();
  CheckEngine(Engine().SetToEnd(Caller(), cursorId_));
  std::vector<std::byte> record;
  const std::int32_t code = Engine().RecordGetPrev(Caller(), cursorId_, kLockNone, record);
  if (code == result::AtBeginningOfTable) return TakeEmpty();
  CheckEngine(code);
  TakeRecord(std::move(record));
}

void TkvTable::Next() {
  CheckActive();
  PostIfEditing();
  // Only eof_ set means an earlier Next already ran past the last record. With both set the table
  // was empty, and the read is tried again in case a record has come since.
  if (eof_ && !bof_) return;
  std::vector<std::byte> record;
  const std::int32_t code = Engine().RecordGetNext(Caller(), cursorId_, kLockNone, record);
  if (code == result::AtEndOfTable) {
    // The last record stays current, and the cursor on it.
    StayOnCurrent();
    // Set only by a read that fails, not on reaching the last record. With three records, two
    // calls after First show the third with eof_ false, the next call keeps it and sets eof_, and
    // a further one returns without a read.
    eof_ = true;
    return;
  }
  CheckEngine(code);
  TakeRecord(std::move(record));
}

void TkvTable::Prior() {
  CheckActive();
  PostIfEditing();
  // The mirror of the test in Next: an empty table, with both flags set, still tries the read.
  if (bof_ && !eof_) return;
  std::vector<std::byte> record;
  const std::int32_t code = Engine().RecordGetPrev(Caller(), cursorId_, kLockNone, record);
  if (code == result::AtBeginningOfTable) {
    StayOnCurrent();
    bof_ = true;
    return;
  }
  CheckEngine(code);
  TakeRecord(std::move(record));
}

// ---- Editing ----------------------------------------------------------------------------------

void TkvTable::Edit() {
  CheckActive();
  if (state_ == TkvDataSetState::Edit || state_ == TkvDataSetState::Insert) return;
  std::vector<std::byte> record;
  // Reads the record again under a write lock, so editing starts from what the engine holds now. A
  // refused lock raises with the state still Browse.
  CheckEngine(Engine().RecordGet(Caller(), cursorId_, kLockWrite, record));
  savedRecord_ = record_;
  savedBookmark_ = bookmark_;
  record_ = std::move(record);
  state_ = TkvDataSetState::Edit;
}

void TkvTable::Append() {
  CheckActive();
  PostIfEditing();
  // Saved after PostIfEditing, so Cancel goes back to the record just posted and not to the one
  // before that edit.
  savedRecord_ = record_;
  savedBookmark_ = bookmark_;
  record_.assign(static_cast<std::size_t>(dictionary_.RecordLength()), std::byte{0});
  dictionary_.ClearRecord(record_);
  state_ = TkvDataSetState::Insert;
}

void TkvTable::Post() {
  CheckActive();
  std::int32_t code = 0;
  if (state_ == TkvDataSetState::Edit) {
    // The last argument releases the write lock taken by Edit together with the write.
    code = Engine().RecordModify(Caller(), cursorId_, record_, true);
  } else if (state_ == TkvDataSetState::Insert) {
    code = Engine().RecordInsert(Caller(), cursorId_, kLockWrite, record_);
  } else {
    RaiseAccessError(access_text::NotEditing);
  }
  // A refused write leaves the state and the buffer as they were.
  CheckEngine(code);
  state_ = TkvDataSetState::Browse;
  // The engine put the cursor on the written record; read it as stored.
  std::vector<std::byte> stored;
  if (Engine().RecordGet(Caller(), cursorId_, kLockNone, stored) == 0) {
    TakeRecord(std::move(stored));
  } else {
    eof_ = bof_ = false;
  }
}

void TkvTable::Cancel() {
  CheckActive();
  if (state_ != TkvDataSetState::Edit && state_ != TkvDataSetState::Insert) return;
  // After Edit this releases the lock Edit took.
  if (state_ == TkvDataSetState::Edit) Engine().RecordRelLock(Caller(), cursorId_, false);
  record_ = std::move(savedRecord_);
  bookmark_ = std::move(savedBookmark_);
  state_ = TkvDataSetState::Browse;
  // Must follow the restored bookmark_, which it uses. After an Append to an empty table that
  // bookmark is empty and the cursor is left alone.
  StayOnCurrent();
}

void TkvTable::Delete() {
  CheckActive();
  // A record being inserted is not in the table yet, so dropping the buffer is all there is to do.
  if (state_ == TkvDataSetState::Insert) return Cancel();
  state_ = TkvDataSetState::Browse;
  std::vector<std::byte> none;
  const std::int32_t code = Engine().RecordDelete(Caller(), cursorId_, 0, none);
  // An already missing record counts as deleted, and the move to a neighbour goes on.
  if (code != 0 && !NotFoundClass(code)) RaiseEngineError(code);
  // The next record becomes current; after the last one the one before.
  std::vector<std::byte> record;
  // With records A, B and C, deleting A shows B. Deleting C finds nothing after it, so B is read
  // backwards and eof_ is set.
  std::int32_t read = Engine().RecordGetNext(Caller(), cursorId_, kLockNone, record);
  if (read == result::AtEndOfTable) {
    read = Engine().RecordGetPrev(Caller(), cursorId_, kLockNone, record);
    if (read == result::AtBeginningOfTable) return TakeEmpty();
    CheckEngine(read);
    TakeRecord(std::move(record));
    // Set after TakeRecord, which clears both flags.
    eof_ = true;
    return;
  }
  CheckEngine(read);
  TakeRecord(std::move(record));
}

// ---- Whole-table work --------------------------------------------------------------------------

void TkvTable::DeleteRecords() {
  CheckActive();
  // A refused post raises here, before anything is deleted.
  PostIfEditing();
  CheckEngine(Engine().DeleteRecords(Caller(), cursorId_));
  First();
}

void TkvTable::EmptyTable() {
  if (tableName_.empty()) RaiseAccessError(access_text::NoTableName);
  const bool wasOpen = Active();
  // Copied because Close sets database_ to null.
  TkvDatabase* database = database_;
  if (wasOpen) {
    PostIfEditing();
    Close();
  } else {
    database = databaseName_.empty() ? nullptr : TkvDatabase::FindDatabase(sessionName_, databaseName_);
    if (database == nullptr) RaiseAccessError(access_text::NoDatabase);
    database->Open();
  }
  // The table is named by database and name, with 0 for the cursor, as its own cursor is closed by
  // now. A refusal raises before the reopening, so the table then stays closed.
  CheckEngine(database->Engine().EmptyTable(database->Caller(), database->DatabaseId(), 0, tableName_));
  if (wasOpen) Open();
}

std::int32_t TkvTable::GetRecordBatch(std::uint32_t count, std::vector<std::byte>& buffer, std::uint32_t& countGot) {
  CheckActive();
  std::int32_t firstError = 0;
  countGot = 0;
  // Answers the engine's code instead of raising it; only a closed table raises. The record
  // buffer, bookmark and flags are left as they were.
  return Engine().RecordGetBatch(Caller(), cursorId_, count, RecordLength(), buffer, countGot, firstError);
}

}  // namespace tabulon
