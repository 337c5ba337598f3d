// Fuzz target for table files read from disk: a small valid table (data
// file and index file, several levels of B-tree, free blocks, deleted
// slots) is built once; each input damages a copy of one of its files and
// the damaged table is opened, checked, walked along every index both ways
// and changed in a transaction that is rolled back. Any outcome but a crash,
// a hang or a sanitizer report is fine: damage must surface as an error.
//
// Input: byte 0 picks the file (bit 0: the index file) and whether the
// change step runs (bit 1); then 5-byte edits, each a little-endian offset
// (taken modulo the file size) and a byte XORed in there.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "fuzz_files.h"
#include "storage/data_dictionary.h"
#include "storage/file_header.h"
#include "storage/table_check.h"
#include "storage/table_store.h"

namespace {

using namespace tabulon;

struct Fixture {
  fuzz::FuzzFolder home;
  std::string folder = home.Path();
  std::vector<std::byte> data;
  std::vector<std::byte> index;
};

TkvDataDictionary Dictionary() {
  TkvDataDictionary d(4096);
  d.SetTableName("Fuzz");
  const std::int32_t file = d.AddFileDesc("Indexes", "IDX", 4096, kFileIndex);
  d.AddFieldDesc("ID", "", kvtAutoInc, 0, 0, false);
  d.AddFieldDesc("Name", "", kvtShortString, 60, 0, false);
  d.AddFieldDesc("Year", "", kvtInt32, 10, 0, false);
  const std::int32_t byId[] = {0};
  const std::int32_t byName[] = {1};
  const std::int32_t byYear[] = {2, 1};
  d.AddCompositeIndex("ByID", "", 0, byId, {}, false, true, false);
  d.AddCompositeIndex("ByName", "", 0, byName, {}, true, true, true);
  d.AddCompositeIndex("ByYear", "", file, byYear, {}, true, false, false);
  return d;
}

std::vector<std::byte> Record(const TkvDataDictionary& d, int i) {
  std::vector<std::byte> record(static_cast<std::size_t>(d.RecordLength()));
  d.ClearRecord(record);
  std::string name = "Name " + std::to_string(i * 7919 % 1000);
  std::vector<std::byte> text(name.size() + 1);
  text[0] = static_cast<std::byte>(name.size());
  for (std::size_t k = 0; k < name.size(); ++k) text[k + 1] = static_cast<std::byte>(name[k]);
  d.SetField(record, 1, text);
  std::byte year[4];
  StoreU32(year, static_cast<std::uint32_t>(1900 + i % 50));
  d.SetField(record, 2, year);
  return record;
}

const Fixture& Build() {
  static Fixture fixture;
  static const bool built = [](Fixture& f) {
    {
      TkvBufferManager bm(f.folder);
      TkvBlockTransaction txn(1);
      auto store = TkvTableStore::Create(bm, f.folder, Dictionary(), txn);
      std::vector<std::uint64_t> refs;
      for (int i = 0; i < 300; ++i) {
        auto record = Record(store->Dictionary(), i);
        refs.push_back(store->InsertRecord(txn, record).reference);
      }
      for (std::size_t i = 0; i < refs.size(); i += 3) store->DeleteRecord(txn, refs[i]);
      bm.Commit(txn);
    }
    f.data = fuzz::ReadAll(f.folder + "/Fuzz.KV2");
    f.index = fuzz::ReadAll(f.folder + "/Fuzz.IDX");
    return true;
  }(fixture);
  (void)built;
  return fixture;
}

void Walk(TkvTableStore& store, std::int32_t index, bool backward) {
  TkvKeyPath path;
  std::vector<std::byte> record(store.RecordLength());
  // A damaged tree may repeat keys; its walk is finite but bounded here too.
  for (int steps = 0; steps < 5000; ++steps) {
    if (!(backward ? store.PriorKey(nullptr, index, path) : store.NextKey(nullptr, index, path))) return;
    store.ReadRecord(nullptr, path.reference, record);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Fixture& fixture = Build();
  const bool indexFile = size > 0 && (data[0] & 1) != 0;
  const bool change = size > 0 && (data[0] & 2) != 0;
  std::vector<std::byte> damaged = indexFile ? fixture.index : fixture.data;
  for (std::size_t at = 1; at + 5 <= size && !damaged.empty(); at += 5) {
    const std::uint32_t offset = static_cast<std::uint32_t>(data[at]) | (static_cast<std::uint32_t>(data[at + 1]) << 8) |
                                 (static_cast<std::uint32_t>(data[at + 2]) << 16) |
                                 (static_cast<std::uint32_t>(data[at + 3]) << 24);
    damaged[offset % damaged.size()] ^= static_cast<std::byte>(data[at + 4]);
  }
  fuzz::WriteAll(fixture.folder + "/Fuzz.KV2", indexFile ? fixture.data : damaged);
  fuzz::WriteAll(fixture.folder + "/Fuzz.IDX", indexFile ? damaged : fixture.index);

  (void)CheckTable(fixture.folder + "/Fuzz.KV2");
  try {
    TkvBufferManager bm(fixture.folder);
    bm.SetMaxRAMBytes(16 * 4096);
    auto store = TkvTableStore::Open(bm, fixture.folder, "Fuzz", TkvOpenMode::ReadWrite, TkvShareMode::Exclusive);
    for (std::int32_t i = 0; i < store->IndexCount(); ++i) {
      try {
        Walk(*store, i, false);
        Walk(*store, i, true);
      } catch (const EkvException&) {
      }
    }
    if (change) {
      TkvBlockTransaction txn(100);
      try {
        for (int i = 0; i < 12; ++i) {
          auto record = Record(store->Dictionary(), 5000 + i);
          store->InsertRecord(txn, record);
        }
        TkvKeyPath path;
        for (int i = 0; i < 12 && store->NextKey(&txn, 2, path); ++i) store->DeleteRecord(txn, path.reference);
      } catch (const EkvException&) {
      }
      bm.Rollback(txn);
    }
  } catch (const EkvException&) {
  }
  return 0;
}
