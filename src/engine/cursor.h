// TkvSrCursor: a cursor over a stored table of the cache. "OpenTable" makes
// it with the table's open lock taken and the index chosen; the record
// operations that move it and read through it come with the cursor work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/server_object.h"
#include "txn/lock_types.h"

namespace tabulon {

class TkvSrTable;

class TkvSrCursor : public TkvSrBaseCursor {
 public:
  TkvSrCursor(std::shared_ptr<TkvSrClient> client, std::int32_t timeoutMs, std::shared_ptr<TkvSrTable> table,
              std::int32_t indexNumber, std::uint8_t openMode, std::uint8_t shareMode, bool writable);
  ~TkvSrCursor() override;

  // The table (null once the cursor is released).
  const std::shared_ptr<TkvSrTable>& Table() const { return table_; }
  std::int32_t IndexNumber() const { return indexNumber_; }
  std::uint8_t OpenMode() const { return openMode_; }
  std::uint8_t ShareMode() const { return shareMode_; }
  bool Writable() const { return writable_; }
  std::vector<std::byte>& RecordBuffer() { return record_; }

  // The key of the cursor's table locks in the folder's lock manager: the
  // open lock and the client's table locks of "AcqTableLock" are grants of
  // one lock, so that they never wait for each other.
  const void* LockKey() const { return this; }
  // The open lock taken (its type), or none.
  void SetOpenLock(TkvLockType type) { openLock_ = type; }
  TkvLockType OpenLock() const { return openLock_; }
  // Grants of "AcqTableLock" not yet released.
  int ClientLockGrants() const { return clientGrants_; }
  void SetClientLockGrants(int grants) { clientGrants_ = grants; }

  // Gives up the table: every table lock of the cursor, its place in the
  // table's cursor list and its exclusive hold. Answers whether the table
  // was held exclusively by this cursor (the cache is then cleaned).
  // Idempotent.
  bool Release();

 private:
  std::shared_ptr<TkvSrTable> table_;
  const std::int32_t indexNumber_;
  const std::uint8_t openMode_;
  const std::uint8_t shareMode_;
  const bool writable_;
  std::vector<std::byte> record_;
  TkvLockType openLock_ = TkvLockType::None;
  int clientGrants_ = 0;
};

}  // namespace tabulon
