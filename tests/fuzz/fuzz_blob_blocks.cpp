// Fuzz target for BLOB blocks read from a file: a table whose BLOB file
// holds BLOBs of one and of several lookup segments, file BLOBs, links and
// a deleted chain is built once; each input damages a copy of the BLOB
// file, then the table is checked, and BLOB operations run on numbers from
// the input: lengths, reads and listings without a transaction, and, when
// asked, writes, truncations, frees, deletes and new BLOBs in a
// transaction that is rolled back. Any outcome but a crash, a hang or a
// sanitizer report is fine: damage must surface as an error.
//
// Input: byte 0: bit 0 runs the changes, bit 1 stamps the older layout's
// version into the file first; byte 1: how many numbers follow (at most 4),
// each 8 bytes little-endian (a number whose top byte is 0xAA picks one of
// the fixture's BLOBs by its low byte instead); then 5-byte edits, each an
// offset (modulo the file size) and a byte XORed in there.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "fuzz_files.h"
#include "storage/blob_engine.h"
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
  std::vector<std::byte> blobs;
  std::vector<std::uint64_t> numbers;
};

TkvDataDictionary Dictionary() {
  TkvDataDictionary d(4096);
  d.SetTableName("Fuzz");
  d.AddFileDesc("BLOBs", "BLB", 4096, kFileBlob);
  d.AddFieldDesc("ID", "", kvtAutoInc, 0, 0, false);
  d.AddFieldDesc("Data", "", kvtBLOB, 0, 0, false);
  const std::int32_t byId[] = {0};
  d.AddCompositeIndex("ByID", "", 0, byId, {}, false, true, false);
  return d;
}

std::vector<std::byte> Pattern(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::byte> out(n);
  for (auto& b : out) b = static_cast<std::byte>(rng() & 0xFF);
  return out;
}

const Fixture& Build() {
  static Fixture fixture;
  static const bool built = [](Fixture& f) {
    {
      TkvBufferManager bm(f.folder);
      TkvBlockTransaction txn(1);
      auto store = TkvTableStore::Create(bm, f.folder, Dictionary(), txn);
      TkvBaseBLOBEngine& blobs = store->Blobs();
      const std::size_t sizes[] = {0, 60, 100, 5000, 9000, 30000};
      for (std::size_t i = 0; i < std::size(sizes); ++i) {
        const std::uint64_t number = blobs.CreateBLOB(txn);
        // Written in two pieces, so that the first lookup segment fills.
        const std::vector<std::byte> content = Pattern(sizes[i], static_cast<unsigned>(i));
        const std::size_t first = std::min<std::size_t>(content.size(), 100);
        if (first > 0) blobs.WriteBLOB(txn, number, 0, std::span(content).first(first));
        if (content.size() > first) blobs.WriteBLOB(txn, number, static_cast<std::uint32_t>(first), std::span(content).subspan(first));
        f.numbers.push_back(number);
        std::vector<std::byte> record(static_cast<std::size_t>(store->Dictionary().RecordLength()));
        store->Dictionary().ClearRecord(record);
        std::byte value[8];
        StoreU64(value, number);
        store->Dictionary().SetField(record, 1, value);
        store->InsertRecord(txn, record);
      }
      f.numbers.push_back(blobs.CreateFileBLOB(txn, f.folder + "/outside.bin"));
      f.numbers.push_back(blobs.CreateBLOBLink(txn, "Fuzz", f.numbers[3]));
      // A deleted chain of several segments.
      const std::uint64_t gone = blobs.CreateBLOB(txn);
      blobs.WriteBLOB(txn, gone, 0, Pattern(12000, 99));
      blobs.DeleteBLOB(txn, gone);
      blobs.TruncateBLOB(txn, f.numbers[5], 7000);
      bm.Commit(txn);
    }
    f.data = fuzz::ReadAll(f.folder + "/Fuzz.KV2");
    f.blobs = fuzz::ReadAll(f.folder + "/Fuzz.BLB");
    return true;
  }(fixture);
  (void)built;
  return fixture;
}

template <typename F>
void Try(F&& f) {
  try {
    f();
  } catch (const EkvException&) {
    // Damage surfaces as an engine error; that is the expected outcome.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Fixture& fixture = Build();
  if (size < 2) return 0;
  const bool change = (data[0] & 1) != 0;
  const bool older = (data[0] & 2) != 0;
  const std::size_t count = std::min<std::size_t>(data[1], 4);
  std::size_t at = 2;
  std::vector<std::uint64_t> numbers;
  for (std::size_t i = 0; i < count && at + 8 <= size; ++i, at += 8) {
    std::uint64_t v = 0;
    for (int k = 7; k >= 0; --k) v = v << 8 | data[at + static_cast<std::size_t>(k)];
    if ((v >> 56) == 0xAA) v = fixture.numbers[(v & 0xFF) % fixture.numbers.size()];
    numbers.push_back(v);
  }
  std::vector<std::byte> damaged = fixture.blobs;
  if (older) StoreU32(damaged.data() + kHdrVersion, kOlderBlobVersion);
  for (; at + 5 <= size; at += 5) {
    const std::uint32_t offset = static_cast<std::uint32_t>(data[at]) | (static_cast<std::uint32_t>(data[at + 1]) << 8) |
                                 (static_cast<std::uint32_t>(data[at + 2]) << 16) |
                                 (static_cast<std::uint32_t>(data[at + 3]) << 24);
    damaged[offset % damaged.size()] ^= static_cast<std::byte>(data[at + 4]);
  }
  fuzz::WriteAll(fixture.folder + "/Fuzz.KV2", fixture.data);
  fuzz::WriteAll(fixture.folder + "/Fuzz.BLB", damaged);

  (void)CheckTableReport(fixture.folder + "/Fuzz.KV2");
  // One buffer manager for every input: its image arena is made once, not
  // once per input.
  static TkvBufferManager bm(fixture.folder);
  bm.SetMaxRAMBytes(16 * 4096);
  try {
    auto store = TkvTableStore::Open(bm, fixture.folder, "Fuzz", TkvOpenMode::ReadWrite, TkvShareMode::Exclusive);
    TkvBaseBLOBEngine& blobs = store->Blobs();
    std::vector<std::byte> buffer(20000);
    for (std::uint64_t number : numbers) {
      Try([&] { blobs.GetBLOBLength(nullptr, number, nullptr); });
      Try([&] { blobs.ReadBLOB(nullptr, number, static_cast<std::uint32_t>(number >> 40) & 0x3FFF, buffer, nullptr); });
      Try([&] { blobs.DumpBLOB(nullptr, number); });
    }
    Try([&] { blobs.DumpFreeSegments(nullptr, false); });
    if (change) {
      TkvBlockTransaction txn(2);
      const std::vector<std::byte> bytes = Pattern(6000, 7);
      for (std::uint64_t number : numbers) {
        Try([&] { blobs.WriteBLOB(txn, number, static_cast<std::uint32_t>(number >> 44) & 0xFFF, bytes); });
        Try([&] { blobs.TruncateBLOB(txn, number, static_cast<std::uint32_t>(number >> 48) & 0x3FFF); });
        Try([&] { blobs.FreeEmptyBLOB(txn, number); });
        Try([&] { blobs.DeleteBLOB(txn, number); });
      }
      Try([&] {
        const std::uint64_t fresh = blobs.CreateBLOB(txn);
        blobs.WriteBLOB(txn, fresh, 0, bytes);
        blobs.ReadBLOB(&txn, fresh, 0, buffer, nullptr);
      });
      Try([&] { blobs.DumpFreeSegments(&txn, true); });
      Try([&] { store->DeleteRecord(txn, store->Records().NextRecord(&txn, 0, {})); });
      bm.Rollback(txn);
    }
    store->Close();
  } catch (const EkvException&) {
    // The table could not be opened or closed as damaged.
  }
  return 0;
}
