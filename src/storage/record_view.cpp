// Reading a record in place, for walks that look at many records within one
// read: the data block stays pinned across records that share it.
#include "base/exceptions.h"
#include "storage/file_header.h"
#include "storage/record_store.h"
#include "storage/table_file.h"

namespace tabulon {

std::span<const std::byte> TkvRecordStore::ViewRecord(TkvBlockTransaction* txn, std::uint64_t ref,
                                                      TkvBlockHandle& pin) {
  const SlotAddress address = CheckReference(ref);
  if (!pin || pin.Block() != address.block) {
    // The new block is taken before the old one goes, so that a check that
    // raises leaves the pin as it was.
    TkvBlockHandle next = DataBlock(txn, address.block, false);
    pin = std::move(next);
  }
  const std::byte* slot = SlotPointer(pin, address.slot);
  if (slot[0] == kSlotDeleted) RaiseServerError(35, {tableName_, ref});
  if (slot[0] != kSlotInUse) RaiseServerError(37, {file_.FullName(), address.block});
  return {slot + 1, recordLength_};
}

}  // namespace tabulon
