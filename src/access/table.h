// TkvTable: a table of a data access database, on one engine cursor, with a
// record buffer, field objects by name, editing states, key searches,
// ranges and batches. It finds its database by DatabaseName within the
// session named SessionName.
//
// States: closed, browsing, editing (after Edit) and inserting (after
// Append); Post and Cancel return to browsing; a move while editing or
// inserting posts first. Eof and Bof are true after a move ran past the
// last or first record (the record before stays current and readable),
// and both on an empty table or range.
//
// Every operation ends in engine operations; a result that is not 0 is
// raised as EkvDataAccessError (GetRecordBatch answers its code instead).
// Navigation absorbs 8706 and 8705, Locate and Lookup a record not found.
// Filter is kept but not parsed: no filter text is evaluated by this
// build (no server-side code sets one). One thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/data_value.h"
#include "access/db_list_item.h"
#include "engine/api/base_server_engine.h"
#include "storage/data_dictionary.h"

namespace tabulon {

class TkvDatabase;
class TkvTable;

enum class TkvDataSetState : std::uint8_t { Inactive, Browse, Edit, Insert };
enum class TkvFilterEval : std::uint8_t { Server, Client };

struct TkvLocateOptions {
  bool caseInsensitive = false;
  bool partialKey = false;  // the last value is a prefix of a text field
};

// A field of an open table, by its number in the dictionary.
class TkvField {
 public:
  TkvField(TkvTable& table, std::int32_t number) : table_(&table), number_(number) {}
  const std::string& FieldName() const;
  TkvFieldType DataType() const;
  std::int32_t FieldNo() const { return number_; }
  bool IsNull() const;
  TkvValue Value() const;
  void SetValue(const TkvValue& value);

 private:
  TkvTable* table_;
  std::int32_t number_;
};

// One end of a range as the table keeps it: values of the leading index
// fields.
struct TkvKeyBuffer {
  std::vector<TkvValue> values;
  bool exclusive = false;
  bool given = false;
  bool operator==(const TkvKeyBuffer&) const = default;
};

// Saved ranges: the start and end buffers and the copies last sent.
class TkvTableRangeStack {
 public:
  struct Entry {
    TkvKeyBuffer start, end, sentStart, sentEnd;
  };
  void Push(Entry entry) { entries_.push_back(std::move(entry)); }
  std::optional<Entry> Pop() {
    if (entries_.empty()) return std::nullopt;
    Entry entry = std::move(entries_.back());
    entries_.pop_back();
    return entry;
  }
  void Clear() { entries_.clear(); }
  std::size_t Size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;
};

// The engine side of a table: the cursor and what "OpenTable" answered.
class TkvBaseTable : public TkvDBListItem {
 public:
  TkvBaseTable() : TkvDBListItem(TkvDBListKind::Table) {}
  std::uint32_t CursorId() const { return cursorId_; }
  const TkvDataDictionary& Dictionary() const { return dictionary_; }
  std::int32_t IndexNumber() const { return indexNumber_; }

 protected:
  std::uint32_t cursorId_ = 0;
  TkvDataDictionary dictionary_{4096};
  std::int32_t indexNumber_ = 0;
};

// The record buffer and its state: the record image in the table's layout
// followed by the bookmark of that record.
class TkvDataSet {
 public:
  TkvDataSetState State() const { return state_; }
  bool Eof() const { return eof_; }
  bool Bof() const { return bof_; }
  std::span<const std::byte> RecordImage() const { return record_; }
  const std::vector<std::byte>& Bookmark() const { return bookmark_; }

 protected:
  TkvDataSetState state_ = TkvDataSetState::Inactive;
  bool eof_ = true;
  bool bof_ = true;
  std::vector<std::byte> record_;
  std::vector<std::byte> bookmark_;
  // The buffer before Edit or Append, for Cancel.
  std::vector<std::byte> savedRecord_;
  std::vector<std::byte> savedBookmark_;
};

class TkvTable : public TkvBaseTable, public TkvDataSet {
 public:
  // Asked when a search or walk answers 15444 (the filter timed out):
  // true goes on.
  using TkvFilterTimeoutEvent = std::function<bool(TkvTable& table)>;

  static constexpr std::int32_t kDefaultFilterTimeout = 500;

  TkvTable() = default;
  ~TkvTable() override;

  // ---- Properties ---------------------------------------------------------
  const std::string& DatabaseName() const { return databaseName_; }
  void SetDatabaseName(std::string name);
  const std::string& SessionName() const { return sessionName_; }
  void SetSessionName(std::string name);
  const std::string& TableName() const { return tableName_; }
  void SetTableName(std::string name);
  const std::string& IndexName() const { return indexName_; }
  // The same name again does nothing; on a closed table the name waits for
  // the next open; on an open table pending edits are posted, the range is
  // dropped and the cursor follows the index, keeping the current record
  // current (or, when it has none, from the beginning).
  void SetIndexName(std::string name);
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value) { exclusive_ = value; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value) { readOnly_ = value; }
  std::int32_t Timeout() const { return timeout_; }
  void SetTimeout(std::int32_t value) { timeout_ = value; }
  std::int32_t EffectiveTimeout() const;
  const std::string& Filter() const { return filter_; }
  void SetFilter(std::string text) { filter_ = std::move(text); }
  bool Filtered() const { return filtered_; }
  void SetFiltered(bool value) { filtered_ = value; }
  std::int32_t FilterTimeout() const { return filterTimeout_; }
  void SetFilterTimeout(std::int32_t value) { filterTimeout_ = value; }
  TkvFilterEval FilterEval() const { return filterEval_; }
  void SetFilterEval(TkvFilterEval value) { filterEval_ = value; }
  void SetOnFilterTimeout(TkvFilterTimeoutEvent event) { onFilterTimeout_ = std::move(event); }

  bool Active() const { return cursorId_ != 0; }
  // Opens database, session and client as needed, then the cursor, and
  // moves to the first record.
  void Open();
  // Releases the current record's lock and closes the cursor.
  void Close();
  void SetActive(bool value) { value ? Open() : Close(); }
  TkvDatabase* OwnerDatabase() const { return database_; }

  // ---- Fields -------------------------------------------------------------
  const std::vector<TkvField>& Fields() const { return fields_; }
  TkvField& FieldByName(std::string_view name);
  TkvValue FieldValue(std::string_view name) { return FieldByName(name).Value(); }
  void SetFieldValue(std::string_view name, const TkvValue& value) { FieldByName(name).SetValue(value); }

  // ---- Navigation ------------------------------------------------------------
  void First();
  void Last();
  void Next();
  void Prior();

  // ---- Editing -----------------------------------------------------------------
  void Edit();
  void Append();
  void Post();
  void Cancel();
  void Delete();

  // ---- Searches ------------------------------------------------------------------
  // fieldNames are separated by ";", one value per field. Answers whether
  // a record was found, and makes it current.
  bool Locate(std::string_view fieldNames, const std::vector<TkvValue>& values, TkvLocateOptions options = {});
  // As Locate (case-sensitive, whole values) without moving: the values of
  // the ";"-separated resultFields from the record found, all null when
  // none is.
  std::vector<TkvValue> Lookup(std::string_view fieldNames, const std::vector<TkvValue>& values,
                               std::string_view resultFields);

  // ---- Ranges -------------------------------------------------------------------
  // One value per leading field of the current index, in index order.
  void SetRange(const std::vector<TkvValue>& startValues, const std::vector<TkvValue>& endValues);
  void SetRangeStart(const std::vector<TkvValue>& values, bool exclusive = false);
  void SetRangeEnd(const std::vector<TkvValue>& values, bool exclusive = false);
  // Sends the range when either end differs from what was sent last; the
  // cursor is then before the first record. Answers whether it sent.
  bool ApplyRange();
  void CancelRange();
  bool RangeSet() const { return sentStart_.given || sentEnd_.given; }
  // Saves the range in force, and puts a saved one back (applied).
  void PushRange();
  void PopRange();

  // ---- Whole-table work -----------------------------------------------------------
  // Deletes every record of the range in one engine transaction.
  void DeleteRecords();
  // Empties the table by name (an open table is closed for it and opened
  // again).
  void EmptyTable();
  // Up to count records after the cursor's position into consecutive
  // record-length slots of buffer; answers the engine's code.
  std::int32_t GetRecordBatch(std::uint32_t count, std::vector<std::byte>& buffer, std::uint32_t& countGot);

  std::uint32_t RecordLength() const { return static_cast<std::uint32_t>(dictionary_.RecordLength()); }

  static TkvTable* FindTable(std::string_view sessionName, std::string_view databaseName, std::string_view tableName);

 private:
  friend class TkvField;

  TkvBaseServerEngine& Engine() const;
  TkvCaller Caller() const;
  void CheckActive() const;
  void PostIfEditing();
  // Takes a record the cursor is on into the buffer, with its bookmark.
  void TakeRecord(std::vector<std::byte> record);
  void TakeEmpty();
  // Puts the cursor back on the buffered record after a move ran past.
  void StayOnCurrent();
  void CloseLookupCursor();
  void ClearRangeBuffers();
  std::vector<std::int32_t> ResolveFields(std::string_view names) const;
  const TkvIndexDesc& CurrentIndex() const { return dictionary_.Index(indexNumber_); }
  void FillKeyBuffer(TkvKeyBuffer& buffer, const std::vector<TkvValue>& values, bool exclusive);
  std::vector<std::byte> KeyImage(const TkvKeyBuffer& buffer) const;
  // The search of Locate and Lookup: the record found, or nothing.
  std::optional<std::vector<std::byte>> Search(const std::vector<std::int32_t>& fields,
                                                const std::vector<TkvValue>& values, TkvLocateOptions options,
                                                bool moves);
  std::int32_t GetForKey(std::uint32_t cursor, std::uint32_t fieldCount, std::uint32_t partial,
                         std::span<const std::byte> image, std::vector<std::byte>& record);
  bool IndexServes(const TkvIndexDesc& index, const std::vector<std::int32_t>& fields, bool caseInsensitive) const;
  std::optional<std::vector<std::byte>> Walk(std::uint32_t cursor, const std::vector<std::int32_t>& fields,
                                              const std::vector<TkvValue>& values, TkvLocateOptions options);
  bool Matches(std::span<const std::byte> record, const std::vector<std::int32_t>& fields,
               const std::vector<TkvValue>& values, TkvLocateOptions options) const;

  std::string databaseName_;
  std::string sessionName_;
  std::string tableName_;
  std::string indexName_;
  bool exclusive_ = false;
  bool readOnly_ = false;
  std::int32_t timeout_ = -1;
  std::string filter_;
  bool filtered_ = false;
  std::int32_t filterTimeout_ = kDefaultFilterTimeout;
  TkvFilterEval filterEval_ = TkvFilterEval::Server;
  TkvFilterTimeoutEvent onFilterTimeout_;

  TkvDatabase* database_ = nullptr;
  std::vector<TkvField> fields_;

  TkvKeyBuffer start_, end_, sentStart_, sentEnd_;
  TkvTableRangeStack rangeStack_;

  // The second cursor of Locate, on another index, and the fields it was
  // made for.
  std::uint32_t lookupCursor_ = 0;
  std::vector<std::int32_t> lookupFields_;
  bool lookupCaseInsensitive_ = false;
};

}  // namespace tabulon
