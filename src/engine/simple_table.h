// TkvSrSimpleTable: a table without indexes that lives in the engine's
// temporary storage, walked in record order by simple cursors. SQL result
// sets, the intermediate tables of grouping and the runs of the merge sort
// are simple tables.
//
// Records lie in 65536-byte pages, slot after slot; a record reference is
// the slot number counted from 1, so references ascend in the physical
// order. Pages stay in memory while the space's RAM budget allows; past it a
// table parks its least recently used pages in temporary storage (general
// error 0x101 when that is full, result 0x3C13) and reads them back when
// they are used again.
//
// A simple table carries the temporary and the no-content-locking
// attributes: nothing it holds is part of a database transaction, so its
// writes are neither locked nor undone by a rollback of the client's work,
// and a result a client holds survives whatever that client rolls back.
//
// Not thread-safe: one client works with a table at a time (its cursors run
// under the client's padlock). The space is shared and thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "storage/data_dictionary.h"

namespace tabulon {

class TkvBaseTempStorage;

// The temporary storage and RAM budget shared by the simple tables of one
// engine. The storage is made on first use by the factory (its size is the
// configuration's at that moment).
class TkvSimpleTableSpace {
 public:
  static constexpr std::uint32_t kPageSize = 65536;
  static constexpr std::uint64_t kDefaultRamBudget = 16u * 1024 * 1024;

  using StorageFactory = std::function<std::unique_ptr<TkvBaseTempStorage>()>;

  TkvSimpleTableSpace(StorageFactory factory, std::uint64_t ramBudgetBytes = kDefaultRamBudget);
  ~TkvSimpleTableSpace();
  TkvSimpleTableSpace(const TkvSimpleTableSpace&) = delete;
  TkvSimpleTableSpace& operator=(const TkvSimpleTableSpace&) = delete;

  // The temporary storage (made on first call; raises what making it raises).
  TkvBaseTempStorage& Storage();
  // Drops the storage so that the next use makes it anew (its size may have
  // changed); only while no page is parked, else ignored.
  void ResetStorage();

  std::uint64_t RamBudget() const { return ramBudget_.load(std::memory_order_relaxed); }
  void SetRamBudget(std::uint64_t bytes) { ramBudget_.store(bytes, std::memory_order_relaxed); }
  bool OverBudget() const { return static_cast<std::uint64_t>(resident_.load(std::memory_order_relaxed)) > RamBudget(); }

  // Bookkeeping of the tables.
  void PageResident(std::int64_t delta) { resident_.fetch_add(delta, std::memory_order_relaxed); }
  void PageParked(std::int64_t delta);

  // Room of the temporary storage held for what statements keep in memory
  // (the kept results of SQL sub-queries): held bytes and parked pages
  // together never pass the storage's size. Hold answers false (holding
  // nothing) when bytes do not fit; Park raises general error 0x101 when a
  // page does not.
  bool Hold(std::uint64_t bytes);
  void Unhold(std::uint64_t bytes);
  std::uint64_t HeldBytes() const { return held_.load(); }
  // Whether one more page fits beside what is parked and held.
  bool RoomForPage();

  // Bytes of pages in memory and in temporary storage now, and the most
  // ever parked at once.
  std::uint64_t ResidentBytes() const { return static_cast<std::uint64_t>(resident_.load()); }
  std::uint64_t ParkedBytes() const { return static_cast<std::uint64_t>(parked_.load()); }
  std::uint64_t PeakParkedBytes() const { return peakParked_.load(); }
  void ResetPeak() { peakParked_.store(parked_.load()); }

 private:
  StorageFactory factory_;
  std::mutex mutex_;
  std::unique_ptr<TkvBaseTempStorage> storage_;
  std::atomic<std::uint64_t> ramBudget_;
  std::atomic<std::int64_t> resident_{0};
  std::atomic<std::int64_t> parked_{0};
  std::atomic<std::uint64_t> peakParked_{0};
  std::atomic<std::uint64_t> held_{0};
};

class TkvSrSimpleTable {
 public:
  // dictionary must have no index but the sequential one (server error 192
  // otherwise). The table is empty.
  TkvSrSimpleTable(TkvDataDictionary dictionary, TkvSimpleTableSpace& space);
  // Frees its pages and their slots in temporary storage.
  ~TkvSrSimpleTable();
  TkvSrSimpleTable(const TkvSrSimpleTable&) = delete;
  TkvSrSimpleTable& operator=(const TkvSrSimpleTable&) = delete;

  const TkvDataDictionary& Dictionary() const { return dictionary_; }
  const std::string& Name() const { return dictionary_.TableName(); }
  std::uint32_t RecordLength() const { return recordLength_; }
  // Slots used so far (deleted ones included) and records alive.
  std::uint64_t SlotCount() const { return slots_; }
  std::uint64_t RecordCount() const { return live_; }

  // Adds record (exactly the record length, else general error 0x152) at
  // the end, with the dictionary's defaults applied; answers its reference.
  std::uint64_t Append(std::span<const std::byte> record);
  // Whether ref names a record that is alive.
  bool IsLive(std::uint64_t ref) const;
  // The record's bytes, valid until the next call on this table. ref must
  // be alive (an internal error otherwise).
  std::span<const std::byte> Record(std::uint64_t ref);
  // Replaces the record at ref (alive, exactly the record length).
  void Write(std::uint64_t ref, std::span<const std::byte> record);
  void Delete(std::uint64_t ref);
  // The first live reference after (before) ref; 0 when there is none. 0
  // as the start means before the first (after the last).
  std::uint64_t NextLive(std::uint64_t after) const;
  std::uint64_t PrevLive(std::uint64_t before) const;
  // Deletes every record and frees the pages.
  void Clear();

  // Pages of this table parked in temporary storage now.
  std::size_t ParkedPages() const { return parkedPages_; }

 private:
  struct Page {
    std::unique_ptr<std::byte[]> data;  // null while parked
    std::int64_t slot = -1;             // temporary storage slot while parked
    std::uint64_t lastUse = 0;
  };

  std::byte* PageData(std::size_t page);
  void MakeRoom(std::size_t keep);
  void Park(std::size_t page);
  void FreePages() noexcept;
  std::byte* SlotAddress(std::uint64_t ref);

  TkvDataDictionary dictionary_;
  TkvSimpleTableSpace& space_;
  std::uint32_t recordLength_;
  std::uint32_t perPage_;
  std::vector<Page> pages_;
  std::vector<std::size_t> resident_;  // pages in memory
  std::vector<bool> deleted_;
  std::uint64_t slots_ = 0;
  std::uint64_t live_ = 0;
  std::uint64_t clock_ = 0;
  std::size_t parkedPages_ = 0;
  std::vector<std::byte> scratch_;
};

}  // namespace tabulon
