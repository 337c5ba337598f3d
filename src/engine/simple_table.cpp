/*
 * Keeps fixed-length records in pages and moves those pages between memory and a shared temporary
 * storage as a byte budget demands. Access to record bytes goes through SlotAddress to PageData,
 * which brings the page in, stamps it as used and lets MakeRoom park older pages of the same
 * table. Deletion marks live apart from the pages in deleted_, so walking and deleting load no
 * page. Tables report the pages they load, park or free to the space, whose counters tell when the
 * budget is passed and how much storage may still be held.
 */
#include "engine/simple_table.h"

#include <algorithm>
#include <cstring>

#include "base/exceptions.h"
#include "base/temp_storage.h"

namespace tabulon {

namespace {

constexpr int kIndexesNotSupported = 192;
constexpr int kRecordTooLong = 0x146;
constexpr int kBadRecordLength = 0x152;
constexpr int kStorageFull = 0x101;

}  // namespace

// ---- TkvSimpleTableSpace ------------------------------------------------------

TkvSimpleTableSpace::TkvSimpleTableSpace(StorageFactory factory, std::uint64_t ramBudgetBytes)
    : factory_(std::move(factory)), ramBudget_(ramBudgetBytes) {}

// Defined here because the header only forward-declares the storage class, and unique_ptr needs
// the full type to delete it.
TkvSimpleTableSpace::~TkvSimpleTableSpace() = default;

TkvBaseTempStorage& TkvSimpleTableSpace::Storage() {
  // The lock keeps two tables from running the factory at once. If the factory raises, storage_
  // stays null and the next call tries again.
  std::lock_guard lock(mutex_);
  if (storage_ == nullptr) storage_ = factory_();
  return *storage_;
}

void TkvSimpleTableSpace::ResetStorage() {
  std::lock_guard lock(mutex_);
  // Parked pages remember slot numbers of the present storage, which would mean nothing in a new
  // one.
  if (parked_.load() == 0) storage_.reset();
}

void TkvSimpleTableSpace::PageParked(std::int64_t delta) {
  const std::int64_t now = parked_.fetch_add(delta, std::memory_order_relaxed) + delta;
  std::uint64_t peak = peakParked_.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once this total is stored or another thread
  // has stored one at least as high.
  while (now > 0 && static_cast<std::uint64_t>(now) > peak &&
         !peakParked_.compare_exchange_weak(peak, static_cast<std::uint64_t>(now))) {
  }
}

bool TkvSimpleTableSpace::Hold(std::uint64_t bytes) {
  // Storage takes the same non-recursive mutex, so the size must be fetched before locking.
  const std::uint64_t size = Storage().SizeInBytes();
  std::lock_guard lock(mutex_);
  const std::uint64_t used = static_cast<std::uint64_t>(std::max<std::int64_t>(parked_.load(), 0)) + held_.load();
  // Testing used > size first keeps the subtraction from wrapping. With a size of 1000000, ten
  // parked pages (655360) and 100000 held, 244640 bytes still fit.
  if (used > size || bytes > size - used) return false;
  held_.fetch_add(bytes);
  return true;
}

void TkvSimpleTableSpace::Unhold(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // Taking off no more than is held keeps the unsigned counter from wrapping below zero.
  held_.fetch_sub(std::min(bytes, held_.load()));
}

bool TkvSimpleTableSpace::RoomForPage() {
  const std::uint64_t size = Storage().SizeInBytes();
  std::lock_guard lock(mutex_);
  const std::uint64_t used = static_cast<std::uint64_t>(std::max<std::int64_t>(parked_.load(), 0)) + held_.load();
  return used <= size && size - used >= kPageSize;
}

// ---- TkvSrSimpleTable ---------------------------------------------------------

TkvSrSimpleTable::TkvSrSimpleTable(TkvDataDictionary dictionary, TkvSimpleTableSpace& space)
    : dictionary_(std::move(dictionary)),
      space_(space),
      recordLength_(static_cast<std::uint32_t>(dictionary_.RecordLength())),
      perPage_(0) {
  if (dictionary_.IndexCount() > 1) {
    RaiseServerError(kIndexesNotSupported, {dictionary_.TableName(), "TkvSrSimpleTable"});
  }
  if (recordLength_ == 0 || recordLength_ > TkvSimpleTableSpace::kPageSize) {
    RaiseGeneralError(kRecordTooLong, {dictionary_.TableName()});
  }
  // The length check above makes this at least 1. A record never spans two pages: at length 100 a
  // page takes 655 records and its last 36 bytes stay unused.
  perPage_ = TkvSimpleTableSpace::kPageSize / recordLength_;
  scratch_.resize(recordLength_);
}

TkvSrSimpleTable::~TkvSrSimpleTable() { FreePages(); }

void TkvSrSimpleTable::FreePages() noexcept {
  for (Page& page : pages_) {
    if (page.data != nullptr) {
      page.data.reset();
      space_.PageResident(-static_cast<std::int64_t>(TkvSimpleTableSpace::kPageSize));
    } else if (page.slot >= 0) {
      try {
        space_.Storage().ReleaseSlot(static_cast<std::uint64_t>(page.slot));
      } catch (...) {
        // The slot is lost to this storage; nothing else refers to it.
      }
      page.slot = -1;
      space_.PageParked(-static_cast<std::int64_t>(TkvSimpleTableSpace::kPageSize));
    }
  }
  pages_.clear();
  resident_.clear();
  parkedPages_ = 0;
}

void TkvSrSimpleTable::Park(std::size_t index) {
  Page& page = pages_[index];
  // While bytes are held, a page that would eat into them must be refused; with nothing held,
  // WriteBlock alone decides.
  if (space_.HeldBytes() > 0 && !space_.RoomForPage()) RaiseGeneralError(kStorageFull);
  const std::uint64_t slot =
      space_.Storage().WriteBlock(std::span<const std::byte>(page.data.get(), TkvSimpleTableSpace::kPageSize));
  page.slot = static_cast<std::int64_t>(slot);
  // Memory is given up only after the block is written, so if WriteBlock raises, the page stays
  // resident with its data.
  page.data.reset();
  space_.PageResident(-static_cast<std::int64_t>(TkvSimpleTableSpace::kPageSize));
  space_.PageParked(static_cast<std::int64_t>(TkvSimpleTableSpace::kPageSize));
  ++parkedPages_;
}

// Parks the least recently used resident pages other than keep while the
// space is over its budget; one page always stays.
void TkvSrSimpleTable::MakeRoom(std::size_t keep) {
  // The budget covers all tables together, but a table can park only its own pages; the size test
  // ends the loop when others hold the excess.
  while (space_.OverBudget() && resident_.size() > 1) {
    std::size_t victim = resident_.size();
    for (std::size_t i = 0; i < resident_.size(); ++i) {
      if (resident_[i] == keep) continue;
      if (victim == resident_.size() || pages_[resident_[i]].lastUse < pages_[resident_[victim]].lastUse) victim = i;
    }
    if (victim == resident_.size()) return;
    Park(resident_[victim]);
    // Filling the gap with the last entry is enough, since lastUse and not the order of resident_
    // picks the victim.
    resident_[victim] = resident_.back();
    resident_.pop_back();
  }
}

std::byte* TkvSrSimpleTable::PageData(std::size_t index) {
  Page& page = pages_[index];
  page.lastUse = ++clock_;
  if (page.data != nullptr) return page.data.get();
  auto data = std::make_unique_for_overwrite<std::byte[]>(TkvSimpleTableSpace::kPageSize);
  if (page.slot >= 0) {
    space_.Storage().ReadBlock(static_cast<std::uint64_t>(page.slot),
                               std::span<std::byte>(data.get(), TkvSimpleTableSpace::kPageSize));
    page.slot = -1;
    --parkedPages_;
    space_.PageParked(-static_cast<std::int64_t>(TkvSimpleTableSpace::kPageSize));
  } else {
    std::memset(data.get(), 0, TkvSimpleTableSpace::kPageSize);
  }
  page.data = std::move(data);
  space_.PageResident(static_cast<std::int64_t>(TkvSimpleTableSpace::kPageSize));
  resident_.push_back(index);
  // Passing the page as keep ensures that the pointer returned next still refers to memory.
  MakeRoom(index);
  return page.data.get();
}

std::byte* TkvSrSimpleTable::SlotAddress(std::uint64_t ref) {
  // At 655 records a page, reference 656 is slot 655: page 1, offset 0.
  const std::uint64_t slot = ref - 1;
  const std::size_t page = static_cast<std::size_t>(slot / perPage_);
  return PageData(page) + (slot % perPage_) * recordLength_;
}

std::uint64_t TkvSrSimpleTable::Append(std::span<const std::byte> record) {
  if (record.size() != recordLength_) RaiseGeneralError(kBadRecordLength, {Name(), 2});
  if (slots_ % perPage_ == 0) pages_.emplace_back();
  // Defaults go into this copy, leaving the caller's bytes alone. It also protects a record that
  // points into a page of this table, which SlotAddress may park.
  std::memcpy(scratch_.data(), record.data(), recordLength_);
  if (!dictionary_.DefaultFields().empty()) dictionary_.ApplyDefaults(scratch_);
  std::memcpy(SlotAddress(slots_ + 1), scratch_.data(), recordLength_);
  deleted_.push_back(false);
  ++slots_;
  ++live_;
  return slots_;
}

bool TkvSrSimpleTable::IsLive(std::uint64_t ref) const { return ref >= 1 && ref <= slots_ && !deleted_[ref - 1]; }

std::span<const std::byte> TkvSrSimpleTable::Record(std::uint64_t ref) {
  if (!IsLive(ref)) RaiseInternalError("simple table " + Name() + ": no record " + std::to_string(ref));
  return {SlotAddress(ref), recordLength_};
}

void TkvSrSimpleTable::Write(std::uint64_t ref, std::span<const std::byte> record) {
  if (record.size() != recordLength_) RaiseGeneralError(kBadRecordLength, {Name(), 2});
  if (!IsLive(ref)) RaiseInternalError("simple table " + Name() + ": no record " + std::to_string(ref));
  std::memcpy(SlotAddress(ref), record.data(), recordLength_);
}

void TkvSrSimpleTable::Delete(std::uint64_t ref) {
  if (!IsLive(ref)) RaiseInternalError("simple table " + Name() + ": no record " + std::to_string(ref));
  // The slot is not reused, so other references keep their meaning and a walk can go on from the
  // deleted one.
  deleted_[ref - 1] = true;
  --live_;
}

std::uint64_t TkvSrSimpleTable::NextLive(std::uint64_t after) const {
  for (std::uint64_t ref = after + 1; ref <= slots_; ++ref) {
    if (!deleted_[ref - 1]) return ref;
  }
  return 0;
}

std::uint64_t TkvSrSimpleTable::PrevLive(std::uint64_t before) const {
  // With five slots and 4 deleted, a start of 0 gives 5, 5 gives 3 and 1 gives 0.
  std::uint64_t ref = before == 0 || before > slots_ + 1 ? slots_ : before - 1;
  for (; ref >= 1; --ref) {
    if (!deleted_[ref - 1]) return ref;
  }
  return 0;
}

void TkvSrSimpleTable::Clear() {
  FreePages();
  deleted_.clear();
  // References start again at 1, so those given out earlier must no longer be used.
  slots_ = 0;
  live_ = 0;
}

}  // namespace tabulon
