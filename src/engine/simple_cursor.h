// TkvSrSimpleCursor: a cursor over a simple table, walking it in record
// order. It has the position of a stored-table cursor (before the first
// record, after the last, on a record, on the crack of a record deleted
// under it) without key path, key buffers or range; key and range
// operations are refused by the engine with server errors 192 and 194.
//
// Because its table is temporary, the cursor may close inside an open
// transaction of its database and gets no security extender. Its bookmark
// is the 24-byte header alone: check value, index 0, position and record
// reference, key length 0.
//
// TkvSrSQLResultSet is the kind the SQL engine hands to clients for a
// statement's result; it behaves as a simple cursor.
//
// A cursor is used under its client's padlock, like every engine object.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/api/engine_types.h"
#include "engine/server_object.h"

namespace tabulon {

class TkvSrSimpleTable;
class TkvSrDatabase;

class TkvSrSimpleCursor : public TkvSrBaseCursor {
 public:
  static constexpr std::uint32_t kBookmarkSize = static_cast<std::uint32_t>(kBookmarkHeaderSize);

  TkvSrSimpleCursor(std::shared_ptr<TkvSrClient> client, std::int32_t timeoutMs,
                    std::shared_ptr<TkvSrSimpleTable> table, bool writable);
  ~TkvSrSimpleCursor() override;

  // The table (null once the cursor is released).
  const std::shared_ptr<TkvSrSimpleTable>& Table() const { return table_; }
  // Gives up the table (the cursor is being freed); the table goes with
  // its last cursor.
  void Release() { table_.reset(); }
  bool Writable() const { return writable_; }
  // The record read last (the table's record length).
  const std::vector<std::byte>& RecordBuffer() const { return record_; }
  // The database the cursor belongs to (null once unlinked).
  std::shared_ptr<TkvSrDatabase> Database() const;
  // The class name the refusal texts give for the table.
  static constexpr const char* kTableClass = "TkvSrSimpleTable";

  void SetToBegin();
  void SetToEnd();
  // The next (previous) record into the record buffer: 0, 8706 at the end
  // (cursor after the last), 8705 at the beginning (before the first).
  std::int32_t Step(bool forward);
  // The record stood on into the record buffer: 0; 8706 after the last,
  // 8705 before the first, 8708 on the crack of a deleted record.
  std::int32_t ReadCurrent();
  // Appends record (the record length, else InvalidParameter) and stands
  // on it.
  std::int32_t Insert(std::span<const std::byte> record);
  // Replaces the record stood on (8708 when it was deleted under the
  // cursor, 8709 off a record).
  std::int32_t Modify(std::span<const std::byte> record);
  // Deletes the record stood on; the cursor is left on its crack.
  std::int32_t Delete();
  std::uint64_t Reference() const { return onRecord_ ? ref_ : 0; }

  std::vector<std::byte> Bookmark() const;
  // 10021 for a bookmark that is not one of a simple cursor or whose check
  // value fails; a bookmarked record that is gone leaves the cursor on its
  // crack.
  std::int32_t SetToBookmark(std::span<const std::byte> bookmark);
  // BOF first, EOF last, then by reference (a crack after its record's
  // predecessor); 10021 for a bookmark that does not fit.
  std::int32_t CompareBookmarks(std::span<const std::byte> first, std::span<const std::byte> second,
                                std::int32_t& comparison) const;
  std::uint32_t RecordCount() const;

 protected:
  bool TableIsTemporary() const override { return true; }

 private:
  enum class Where : std::uint8_t { BeforeFirst = 1, AfterLast = 2, Crack = 3, OnRecord = 4 };

  std::shared_ptr<TkvSrSimpleTable> table_;
  const bool writable_;
  std::vector<std::byte> record_;
  Where where_ = Where::BeforeFirst;
  bool onRecord_ = false;
  // The record stood on, or on a crack the record deleted there.
  std::uint64_t ref_ = 0;
};

class TkvSrSQLResultSet : public TkvSrSimpleCursor {
 public:
  using TkvSrSimpleCursor::TkvSrSimpleCursor;
};

}  // namespace tabulon
