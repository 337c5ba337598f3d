// The BLOB engine of both generations: the worked segment cases of the
// layout as one table, crafted structures that must be refused without a
// read past a block, the pending free-segment changes of nested levels and
// rollbacks, the listings' texts, copies, and the checker's view of BLOBs.
#include "storage/blob_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "base/result_codes.h"
#include "blob_file_reader.h"
#include "blob_test_util.h"
#include "storage/table_file.h"

namespace tabulon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using test::BlobTable;
using test::ErrorOf;
using Bytes = std::vector<std::byte>;

// The same size and seed give the same bytes, so a test can check a BLOB's content by building the
// pattern again instead of keeping it.
Bytes Pattern(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  return test::RandomBytes(rng, n);
}

// One segment as the transaction sees it, read straight from its block.
struct RawSegment {
  char mark = 0;
  // The whole segment, its 20-byte head included: a content segment of 4032 carries at most 4012
  // bytes.
  std::uint32_t length = 0;
  std::uint64_t owner = 0;  // lookup and content segments
  std::uint64_t next = 0;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> entries;  // lookup: non-empty entries
};

// Splits the address into a block number (high bits) and an offset in the block (low bits): with
// 4096-byte blocks, 4124 is block 1, offset 28. Nothing is validated here, so callers pass
// addresses of known segments. A null txn reads the committed state.
RawSegment Raw(BlobTable& t, TkvBlockTransaction* txn, std::uint64_t address) {
  TkvFileRecord& file = t.Blobs().File();
  TkvBlockHandle block =
      t.BufferManager().GetBlock(file, static_cast<std::uint32_t>(address >> file.BlockShift()), txn, false);
  const std::byte* s = block.data() + (address & (file.BlockSize() - 1));
  RawSegment raw;
  raw.mark = static_cast<char>(s[0]);
  raw.length = LoadU16(s + 2);
  raw.owner = LoadU64(s + 4);
  raw.next = LoadU64(s + 12);
  if (raw.mark == 'L') {
    // Entries of 12 bytes, an address and a held count, follow the 20-byte head. A 64-byte lookup
    // has room for (64 - 20) / 12 = 3 of them, with 8 bytes left over.
    for (std::uint32_t slot = 0; slot < (raw.length - 20) / 12; ++slot) {
      const std::byte* e = s + 20 + slot * 12;
      // Entries are packed from the front, so the first empty slot ends the list. Empty is either
      // an address of zero or one whose low half is kNoBlock.
      if (LoadU64(e) == 0 || static_cast<std::uint32_t>(LoadU64(e)) == kNoBlock) break;
      raw.entries.emplace_back(LoadU64(e), LoadU32(e + 8));
    }
  }
  return raw;
}

// The lengths of a BLOB's content segments and of what each holds.
struct Shape {
  std::uint32_t lookupLength = 0;
  std::vector<std::uint32_t> segments;
  std::vector<std::uint32_t> held;
};

// Follows the chain of lookup segments from the header and collects the content segments in the
// order of the BLOB's bytes. segments and held run in parallel: the same index describes the same
// segment.
Shape ShapeOf(BlobTable& t, TkvBlockTransaction* txn, std::uint64_t number) {
  Shape shape;
  // The header's first lookup lies at offset 12, where Raw puts "next".
  std::uint64_t lookup = Raw(t, txn, number).next;
  // The hop limit ends the walk when a chain loops, so a broken structure fails a test instead of
  // hanging it.
  for (int hops = 0; !IsNoSegment(lookup) && hops < 100; ++hops) {
    const RawSegment l = Raw(t, txn, lookup);
    // Only the first lookup segment's length is kept; later ones in the chain may differ.
    if (shape.lookupLength == 0) shape.lookupLength = l.length;
    for (const auto& [address, held] : l.entries) {
      shape.segments.push_back(Raw(t, txn, address).length);
      shape.held.push_back(held);
    }
    lookup = l.next;
  }
  return shape;
}

// The buffer starts at the length the BLOB reports and then shrinks to what was really read. A
// short read therefore shows up as a smaller result when a test compares contents.
Bytes ReadAll(TkvBaseBLOBEngine& blobs, TkvBlockTransaction* txn, std::uint64_t number) {
  Bytes out(blobs.GetBLOBLength(txn, number, nullptr));
  out.resize(blobs.ReadBLOB(txn, number, 0, out, nullptr));
  return out;
}

// run gets a fresh table and an open transaction. It may commit that transaction itself; otherwise
// the test commits it afterwards. newer and older say in which generations the expected numbers
// hold.
struct WorkedCase {
  const char* name;
  bool newer;
  bool older;
  std::function<void(BlobTable&, TkvBlockTransaction&)> run;
};

// The worked cases of the layout, each for the generations it holds in.
const WorkedCase kWorkedCases[] = {
    {"4096-byte blocks: largest segment 4032, a content segment carries 4012", true, true,
     [](BlobTable& t, TkvBlockTransaction&) {
       // 4032 is 63 units of 64 bytes; taking off the 20-byte head leaves the 4012 that
       // SegmentShare reports.
       EXPECT_EQ(t.Blobs().File().LargestBlobSegment(), 4032u);
       // The cast to a reference throws for the newer engine, so the generation is asked first.
       if (t.Older()) EXPECT_EQ(dynamic_cast<Tkv210BLOBEngine&>(t.Blobs()).SegmentShare(), 4012u);
     }},
    {"10 000 bytes at once: three content segments in the older layout", false, true,
     [](BlobTable& t, TkvBlockTransaction& txn) {
       const std::uint64_t b = t.Blobs().CreateBLOB(txn);
       t.Blobs().WriteBLOB(txn, b, 0, Pattern(10000));
       const Shape shape = ShapeOf(t, &txn, b);
       // Two full shares leave 10 000 - 2 * 4012 = 1976 bytes. With the head that makes 1996,
       // rounded up to the next multiple of 64: 2048.
       EXPECT_THAT(shape.held, ElementsAre(4012u, 4012u, 1976u));
       EXPECT_THAT(shape.segments, ElementsAre(4032u, 4032u, 2048u));
     }},
    {"10 000 bytes at once in the newer layout: recycled segments first, every one but the last full", true, false,
     [](BlobTable& t, TkvBlockTransaction& txn) {
       const std::uint64_t b = t.Blobs().CreateBLOB(txn);
       t.Blobs().WriteBLOB(txn, b, 0, Pattern(10000));
       // The rest of the header's block, freed by this transaction, is
       // taken before a new block: 3840 bytes carry 3820. Each new segment
       // is asked for the bytes left, so 2168 bytes ask for 2176, which
       // carry 2156, and 12 bytes take a segment of their own.
       const Shape shape = ShapeOf(t, &txn, b);
       EXPECT_THAT(shape.held, ElementsAre(3820u, 4012u, 2156u, 12u));
       // A segment's capacity is its length less the 20-byte head. The last one is left out
       // because it holds only the remaining 12 bytes.
       for (std::size_t i = 0; i + 1 < shape.held.size(); ++i) EXPECT_EQ(shape.held[i], shape.segments[i] - 20);
     }},
    {"a first write of 100 bytes: a 64-byte lookup, a 128-byte content segment; 8 more bytes fit in it", true, true,
     [](BlobTable& t, TkvBlockTransaction& txn) {
       const std::uint64_t b = t.Blobs().CreateBLOB(txn);
       t.Blobs().WriteBLOB(txn, b, 0, Pattern(100));
       Shape shape = ShapeOf(t, &txn, b);
       // One entry needs 20 + 12 = 32 bytes, and the smallest segment is 64. The content segment
       // of 128 can carry 108, so the 100 bytes leave room for exactly 8 more.
       EXPECT_EQ(shape.lookupLength, 64u);
       EXPECT_THAT(shape.segments, ElementsAre(128u));
       EXPECT_THAT(shape.held, ElementsAre(100u));
       // An offset equal to the length is an append and is allowed; only an offset beyond it is
       // refused.
       t.Blobs().WriteBLOB(txn, b, 100, Pattern(8, 2));
       shape = ShapeOf(t, &txn, b);
       EXPECT_THAT(shape.segments, ElementsAre(128u));
       EXPECT_THAT(shape.held, ElementsAre(108u));
     }},
    {"60 bytes into an empty BLOB: a 64-byte segment holding 44, a second for 16", true, false,
     [](BlobTable& t, TkvBlockTransaction& txn) {
       const std::uint64_t b = t.Blobs().CreateBLOB(txn);
       t.Blobs().WriteBLOB(txn, b, 0, Pattern(60));
       const Shape shape = ShapeOf(t, &txn, b);
       // The newer layout rounds the bytes left without adding the head: 60 asks for 64, which
       // carries 44, and the remaining 16 ask for another 64.
       EXPECT_THAT(shape.segments, ElementsAre(64u, 64u));
       EXPECT_THAT(shape.held, ElementsAre(44u, 16u));
     }},
    {"reading at the length returns 0 bytes", true, true,
     [](BlobTable& t, TkvBlockTransaction& txn) {
       const std::uint64_t b = t.Blobs().CreateBLOB(txn);
       t.Blobs().WriteBLOB(txn, b, 0, Pattern(5000));
       Bytes out(10);
       EXPECT_EQ(t.Blobs().ReadBLOB(&txn, b, 5000, out, nullptr), 0u);
       // The buffer has room for 10 bytes, but a read is cut at the BLOB's length: 5000 - 4995 =
       // 5.
       EXPECT_EQ(t.Blobs().ReadBLOB(&txn, b, 4995, out, nullptr), 5u);
     }},
    {"a write past the length raises 53, a truncation past it 52", true, true,
     [](BlobTable& t, TkvBlockTransaction& txn) {
       const std::uint64_t b = t.Blobs().CreateBLOB(txn);
       t.Blobs().WriteBLOB(txn, b, 0, Pattern(10));
       // Offset 10 would append; offset 11 would leave a gap of one byte. The last check shows
       // that neither refusal changed the content.
       EXPECT_EQ(ErrorOf([&] { t.Blobs().WriteBLOB(txn, b, 11, Pattern(1)); }), 53);
       EXPECT_EQ(ErrorOf([&] { t.Blobs().TruncateBLOB(txn, b, 11); }), 52);
       EXPECT_EQ(ReadAll(t.Blobs(), &txn, b), Pattern(10));
     }},
    {"a segment freed and taken again in one transaction is reused first; after a rollback it is free", true, true,
     [](BlobTable& t, TkvBlockTransaction& txn) {
       const std::uint64_t first = t.Blobs().CreateBLOB(txn);
       // This ends the transaction the test handed in, which is why the test asks for Active
       // before it commits.
       t.BufferManager().Commit(txn);
       // The rest of the block is on the list; the freed header is pending.
       TkvBlockTransaction second(t.NextNumber());
       t.Blobs().DeleteBLOB(second, first);
       // Segments freed by the transaction itself are taken before those on the shared list, so
       // the new header lands on the address just freed.
       EXPECT_EQ(t.Blobs().CreateBLOB(second), first);
       t.BufferManager().Rollback(second);
       TkvBlockTransaction third(t.NextNumber());
       // The rollback undoes both the delete and the create, so first is again the live BLOB that
       // was committed. It must not be on the free list, or a later write could take a segment
       // still in use.
       EXPECT_EQ(t.Blobs().KindOf(&third, first), TkvBlobKind::Ordinary);
       TkvBlobBlocks blocks(t.BufferManager(), t.Blobs().File(), &third, t.Store().TableName());
       for (const TkvBLOBSegListItem& item : t.Blobs().ResourceMgr().Items(blocks)) EXPECT_NE(item.address, first);
       t.BufferManager().Rollback(third);
     }},
    {"a new block whose first segment takes 64 bytes leaves a deleted segment of largest - 64", true, true,
     [](BlobTable& t, TkvBlockTransaction& txn) {
       const std::uint64_t b = t.Blobs().CreateBLOB(txn);
       EXPECT_EQ(Raw(t, &txn, b).length, 64u);
       // Segments lie end to end in a block, so the rest starts right behind the 64-byte header:
       // 4032 - 64 = 3968 bytes, marked 'D'.
       const RawSegment rest = Raw(t, &txn, b + 64);
       EXPECT_EQ(rest.mark, 'D');
       EXPECT_EQ(rest.length, 4032u - 64u);
     }},
    {"writing to a file BLOB raises 54", true, true,
     [](BlobTable& t, TkvBlockTransaction& txn) {
       const std::uint64_t b = t.Blobs().CreateFileBLOB(txn, "/srv/music/jingle.wav");
       EXPECT_EQ(ErrorOf([&] { t.Blobs().WriteBLOB(txn, b, 0, Pattern(4)); }), 54);
       // Zero can never lie past a length, so this refusal comes from the kind of BLOB and not
       // from the length test.
       EXPECT_EQ(ErrorOf([&] { t.Blobs().TruncateBLOB(txn, b, 0); }), 54);
       std::string name;
       EXPECT_TRUE(t.Blobs().IsFileBLOB(&txn, b, name));
       EXPECT_EQ(name, "/srv/music/jingle.wav");
       EXPECT_EQ(Raw(t, &txn, b).length, 64u);  // 21 + 21 bytes, rounded up
     }},
};

TEST(BlobEngineTest, WorkedSegmentCasesHoldInTheirGenerations) {
  for (const WorkedCase& c : kWorkedCases) {
    for (bool older : {false, true}) {
      if (older ? !c.older : !c.newer) continue;
      SCOPED_TRACE(std::string(c.name) + (older ? " (older generation)" : " (newer generation)"));
      // The first argument chooses where BLOBs live: true gives them a file of their own, false
      // puts them in the data file.
      BlobTable t(true, older);
      TkvBlockTransaction txn(t.NextNumber());
      c.run(t, txn);
      if (txn.Active()) t.BufferManager().Commit(txn);
      // No record names these BLOBs. The checker reports that as a note, not as a finding, so the
      // list can still be empty.
      EXPECT_THAT(t.Check().findings, IsEmpty());
    }
  }
}

// ---- crafted structures ------------------------------------------------------------

// A committed BLOB of three content segments and its layout, in a table
// closed so that its file can be crafted.
struct Crafted {
  std::uint64_t number = 0;
  std::uint64_t lookup = 0;  // the first lookup segment
  // In the order of the BLOB's bytes, over all lookup segments. The crafted cases use indexes 0 to
  // 2.
  std::vector<std::uint64_t> contents;
};

// 100 bytes, then 8900 more: in the newer layout the first lookup segment
// (three entries) fills and a second one follows.
Crafted MakeCrafted(BlobTable& t) {
  Crafted c;
  TkvBlockTransaction txn(t.NextNumber());
  c.number = t.Blobs().CreateBLOB(txn);
  const Bytes content = Pattern(9000);
  t.Blobs().WriteBLOB(txn, c.number, 0, std::span(content).first(100));
  t.Blobs().WriteBLOB(txn, c.number, 100, std::span(content).subspan(100));
  // A record names it, so the checker sees it in use.
  Bytes record = test::BlobRecord(t.Store().Dictionary(), 1, c.number);
  EXPECT_TRUE(t.Store().InsertRecord(txn, record).ok());
  t.BufferManager().Commit(txn);
  // Read after the commit, with no transaction, and before Close, since Raw needs the open table's
  // buffer manager.
  c.lookup = Raw(t, nullptr, c.number).next;
  for (std::uint64_t l = c.lookup; !IsNoSegment(l); l = Raw(t, nullptr, l).next) {
    for (const auto& [address, held] : Raw(t, nullptr, l).entries) c.contents.push_back(address);
  }
  // The cases index up to contents[2], so fewer than three segments would make them read past the
  // vector.
  EXPECT_GE(c.contents.size(), 3u);
  t.Close();
  return c;
}

// Overwrites fields in a closed table's file. An address is block number times block size plus
// offset, hence also the byte position in the file, and can be passed as at. Each pair is an
// offset from there and a value; width is the size in bytes of every field in the call, and only
// 2, 4 and 8 write anything.
void Patch(const std::string& path, std::uint64_t at, std::initializer_list<std::pair<std::size_t, std::uint64_t>> fields,
           int width = 8) {
  Bytes bytes = test::ReadFileBytes(path);
  for (const auto& [offset, value] : fields) {
    if (width == 8) StoreU64(bytes.data() + at + offset, value);
    if (width == 4) StoreU32(bytes.data() + at + offset, static_cast<std::uint32_t>(value));
    if (width == 2) StoreU16(bytes.data() + at + offset, static_cast<std::uint16_t>(value));
  }
  test::WriteFileBytes(path, bytes);
}

struct CraftedCase {
  const char* name;
  std::function<void(const std::string& path, const Crafted&)> craft;
  int error;  // what a whole read and a delete raise; a write raises it or succeeds
};

// The offsets follow the layout Raw reads: length at 2, owner at 4, next at 12, first lookup entry
// at 20 with its held count at 28. A header instead keeps the BLOB's length at 4 and its segment
// count at 8. Among the errors, 33 is a block past the end, 50 a block of another kind, and 51 a
// broken BLOB structure.
const CraftedCase kCraftedCases[] = {
    {"a lookup chain that loops back to itself",
     [](const std::string& path, const Crafted& c) {
       // Offset 12 is the link to the next lookup segment, which now names the segment itself.
       Patch(path, c.lookup, {{12, c.lookup}});
       // One more entry than the first lookup holds must be found past it.
       Bytes bytes = test::ReadFileBytes(path);
       // The length goes from 9000 to 9010 and the count up by one, so the two still fit each
       // other and the loop is what gets refused.
       StoreU32(bytes.data() + c.number + 4, LoadU32(bytes.data() + c.number + 4) + 10);
       StoreU32(bytes.data() + c.number + 8, static_cast<std::uint32_t>(c.contents.size() + 1));
       test::WriteFileBytes(path, bytes);
     },
     51},
    {"a content segment whose length passes its block",
     [](const std::string& path, const Crafted& c) { Patch(path, c.contents[1], {{2, 4096}}, 2); }, 51},
    {"a content segment of another BLOB",
     [](const std::string& path, const Crafted& c) { Patch(path, c.contents[2], {{4, c.number + 64}}); }, 51},
    {"an entry naming the middle of a segment",
     [](const std::string& path, const Crafted& c) { Patch(path, c.lookup, {{20, c.contents[0] + 8}}); }, 51},
    {"an entry naming a block past the file's end",
     [](const std::string& path, const Crafted& c) { Patch(path, c.lookup, {{20, (std::uint64_t{9999} << 12) + 28}}); },
     33},
    {"an entry naming the dictionary's stream block",
     [](const std::string& path, const Crafted& c) { Patch(path, c.lookup, {{20, (std::uint64_t{1} << 12) + 28}}); }, 50},
    {"a header whose count the length cannot explain",
     [](const std::string& path, const Crafted& c) { Patch(path, c.number, {{8, 1'000'000}}, 4); }, 51},
    {"an entry longer than its segment",
     [](const std::string& path, const Crafted& c) { Patch(path, c.lookup, {{20 + 8, 60000}}, 4); }, 51},
};

TEST(BlobEngineTest, CraftedStructuresAreRefusedWithoutAReadPastABlock) {
  for (const CraftedCase& c : kCraftedCases) {
    for (bool older : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (older ? " (older generation)" : ""));
      // BLOBs in the data file, so that other kinds of block are at hand.
      BlobTable t(false, older);
      const Crafted crafted = MakeCrafted(t);
      c.craft(t.BlobPath(), crafted);
      t.Reopen();
      // 9010 bytes, not 9000, so that the looped case also asks for the bytes its raised length
      // promises.
      Bytes out(9010);
      EXPECT_EQ(ErrorOf([&] { t.Blobs().ReadBLOB(nullptr, crafted.number, 0, out, nullptr); }), c.error);
      TkvBlockTransaction txn(t.NextNumber());
      EXPECT_EQ(ErrorOf([&] { t.Blobs().DeleteBLOB(txn, crafted.number); }), c.error);
      // The refusal left the transaction as it was.
      EXPECT_EQ(txn.PageCount(), 0u);
      // ErrorOf gives -1 when nothing was raised. A write need not meet the damage, so success is
      // accepted, but no other error is.
      const int write = ErrorOf([&] { t.Blobs().WriteBLOB(txn, crafted.number, 0, Pattern(9000, 7)); });
      EXPECT_TRUE(write == -1 || write == c.error) << write;
      // Drops whatever a successful write changed, so the check below judges the crafted file
      // itself.
      t.BufferManager().Rollback(txn);
      EXPECT_THAT(t.Check().findings, ::testing::Not(IsEmpty()));
    }
  }
}

TEST(BlobEngineTest, NumbersThatNameNoHeaderAreRefused) {
  BlobTable t(false, false);
  TkvBlockTransaction txn(t.NextNumber());
  const std::uint64_t b = t.Blobs().CreateBLOB(txn);
  t.Blobs().WriteBLOB(txn, b, 0, Pattern(100));
  // Taken while the BLOB is known to be good; it serves below as a real segment of the wrong kind.
  const std::uint64_t lookup = Raw(t, &txn, b).next;
  t.BufferManager().Commit(txn);
  Bytes out(10);
  const auto read = [&](std::uint64_t n) { return ErrorOf([&] { t.Blobs().ReadBLOB(nullptr, n, 0, out, nullptr); }); };
  // The codes tell the refusals apart: 49 for a number that cannot be a segment's address, 33 for
  // a block past the used ones, 50 for a block of another kind, 51 for a segment that is no
  // header. 48, further down, is a deleted segment.
  EXPECT_EQ(read(0), 49);
  EXPECT_EQ(read(b + 1), 49);                             // not a segment start
  EXPECT_EQ(read((std::uint64_t{1} << 12) + 4090), 49);   // no room for a segment
  // Shifted right by 12 this is 77 * 2^28, about 20 billion, more than a 32-bit block number can
  // express.
  EXPECT_EQ(read(std::uint64_t{77} << 40), 49);           // a block number no file has
  EXPECT_EQ(read((std::uint64_t{500} << 12) + 28), 33);   // past the used blocks
  EXPECT_EQ(read((std::uint64_t{1} << 12) + 28), 50);     // block 1 holds the dictionary stream
  EXPECT_EQ(read(lookup), 51);                            // a lookup segment, not a header
  TkvBlockTransaction second(t.NextNumber());
  t.Blobs().DeleteBLOB(second, b);
  t.BufferManager().Commit(second);
  EXPECT_EQ(read(b), 48);
  TkvBlockTransaction third(t.NextNumber());
  // A second delete gets the same answer as the read. Letting it through would put segments on the
  // free list twice.
  EXPECT_EQ(ErrorOf([&] { t.Blobs().DeleteBLOB(third, b); }), 48);
}

TEST(BlobEngineTest, OffsetPlusCountIsComputedIn64Bits) {
  for (bool older : {false, true}) {
    BlobTable t(true, older);
    TkvBlockTransaction txn(t.NextNumber());
    const std::uint64_t b = t.Blobs().CreateBLOB(txn);
    // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits, which would pass as a
    // length and leave the offset test to answer; the sum is 2^32 + 16.
    EXPECT_EQ(ErrorOf([&] { t.Blobs().WriteBLOB(txn, b, 0xFFFF'FFF0u, Pattern(0x20)); }), 115);
    // This sum is 2^31 + 16, which still fits an unsigned 32-bit number but is negative as a
    // signed one. The BLOB is empty, so the offset alone would raise 53; 115 shows that the sum is
    // tested first.
    EXPECT_EQ(ErrorOf([&] { t.Blobs().WriteBLOB(txn, b, 0x7FFF'FFF0u, Pattern(0x20)); }), 115);
    EXPECT_EQ(t.Blobs().GetBLOBLength(&txn, b, nullptr), 0u);
  }
}

TEST(BlobEngineTest, ADamagedDeletedChainIsRefusedBeforeASegmentIsTaken) {
  BlobTable t(true, false);
  // Outlives the block below, because the address is needed to find the deleted segment in the
  // file.
  std::uint64_t b = 0;
  {
    TkvBlockTransaction txn(t.NextNumber());
    b = t.Blobs().CreateBLOB(txn);
    t.BufferManager().Commit(txn);
  }
  t.Close();
  // The deleted segment behind the header now links to itself.
  Patch(t.BlobPath(), b + 64, {{4, b + 64}});
  // The damage must be in the file before the table opens, so that the engine meets it when it
  // reads the chain.
  t.Reopen();
  TkvBlockTransaction txn(t.NextNumber());
  EXPECT_EQ(ErrorOf([&] { t.Blobs().CreateBLOB(txn); }), 51);
  // Writing to an existing BLOB needs free segments too, so it meets the same damaged chain as
  // CreateBLOB.
  EXPECT_EQ(ErrorOf([&] { t.Blobs().WriteBLOB(txn, b, 0, Pattern(10)); }), 51);
  // Both calls were refused before any block was changed.
  EXPECT_EQ(txn.PageCount(), 0u);
}

// ---- pending changes --------------------------------------------------------------

std::vector<std::uint64_t> Listed(BlobTable& t) {
  TkvBlobBlocks blocks(t.BufferManager(), t.Blobs().File(), nullptr, t.Store().TableName());
  std::vector<std::uint64_t> addresses;
  for (const TkvBLOBSegListItem& item : t.Blobs().ResourceMgr().Items(blocks)) addresses.push_back(item.address);
  std::sort(addresses.begin(), addresses.end());
  return addresses;
}

// Pending segment changes must belong to the level that made them. The test rolls back a level
// that freed and reused segments, then allocates in a new level, where a leftover pending entry
// would hand out gone's live segments.
TEST(BlobEngineTest, ANestedLevelRolledBackTakesItsSegmentChangesWithIt) {
  for (bool older : {false, true}) {
    BlobTable t(false, older);
    std::uint64_t keep = 0;
    std::uint64_t gone = 0;
    {
      TkvBlockTransaction txn(t.NextNumber());
      keep = t.Blobs().CreateBLOB(txn);
      t.Blobs().WriteBLOB(txn, keep, 0, Pattern(7000, 3));
      gone = t.Blobs().CreateBLOB(txn);
      t.Blobs().WriteBLOB(txn, gone, 0, Pattern(3000, 4));
      t.BufferManager().Commit(txn);
    }
    const std::vector<std::uint64_t> before = Listed(t);
    TkvBlockTransaction txn(t.NextNumber());
    txn.StartLevel();
    // The level frees gone's segments and reuses some of them for keep.
    t.Blobs().DeleteBLOB(txn, gone);
    // An append at the length, 7000, which can use the segments the delete has just freed in this
    // level.
    t.Blobs().WriteBLOB(txn, keep, 7000, Pattern(2000, 5));
    // Rolls back the innermost level only; the transaction goes on at level 0 and can start
    // another.
    t.BufferManager().Rollback(txn);  // the nested level
    // The next level must not be handed gone's live segments.
    txn.StartLevel();
    const std::uint64_t fresh = t.Blobs().CreateBLOB(txn);
    t.Blobs().WriteBLOB(txn, fresh, 0, Pattern(5000, 6));
    t.BufferManager().Commit(txn);  // into level 0
    // The first commit only merged the nested level; this one makes the changes permanent.
    t.BufferManager().Commit(txn);
    // gone is whole again, and keep is back to 7000 bytes without the appended 2000. An overlap
    // with fresh would show here, since each BLOB has its own seed.
    EXPECT_EQ(ReadAll(t.Blobs(), nullptr, gone), Pattern(3000, 4));
    EXPECT_EQ(ReadAll(t.Blobs(), nullptr, keep), Pattern(7000, 3));
    EXPECT_EQ(ReadAll(t.Blobs(), nullptr, fresh), Pattern(5000, 6));
    EXPECT_THAT(t.Check().findings, IsEmpty());
    // The list must have changed, because fresh took segments from it.
    EXPECT_NE(Listed(t), before);
  }
}

TEST(BlobEngineTest, ARolledBackTransactionLeavesEveryLiveSegmentOffTheList) {
  for (bool older : {false, true}) {
    BlobTable t(false, older);
    std::vector<std::uint64_t> blobs;
    {
      TkvBlockTransaction txn(t.NextNumber());
      for (unsigned i = 0; i < 6; ++i) {
        blobs.push_back(t.Blobs().CreateBLOB(txn));
        // Lengths from 1500 to 9000, each with its own seed, so the BLOBs have one or several
        // content segments and a mix-up would be noticed.
        t.Blobs().WriteBLOB(txn, blobs.back(), 0, Pattern(1500 * (i + 1), i));
      }
      t.BufferManager().Commit(txn);
    }
    const std::vector<std::uint64_t> listed = Listed(t);
    {
      TkvBlockTransaction txn(t.NextNumber());
      for (std::uint64_t b : blobs) t.Blobs().DeleteBLOB(txn, b);
      t.BufferManager().Rollback(txn);
    }
    // The deletes were pending in the transaction only, so the shared list must be exactly what it
    // was.
    EXPECT_EQ(Listed(t), listed);
    // Every segment taken next comes from the free space, never from a BLOB.
    TkvBlockTransaction txn(t.NextNumber());
    for (unsigned i = 0; i < 6; ++i) t.Blobs().WriteBLOB(txn, t.Blobs().CreateBLOB(txn), 0, Pattern(4000, 50 + i));
    t.BufferManager().Commit(txn);
    // The new BLOBs use seeds 50 to 55, so a live segment handed out by mistake would now hold
    // foreign bytes.
    for (unsigned i = 0; i < blobs.size(); ++i) EXPECT_EQ(ReadAll(t.Blobs(), nullptr, blobs[i]), Pattern(1500 * (i + 1), i));
    EXPECT_THAT(t.Check().findings, IsEmpty());
  }
}

TEST(BlobEngineTest, ASubsetCommitPutsFreedSegmentsOnTheList) {
  BlobTable t(true, false);
  std::uint64_t b = 0;
  {
    TkvBlockTransaction txn(t.NextNumber());
    b = t.Blobs().CreateBLOB(txn);
    t.Blobs().WriteBLOB(txn, b, 0, Pattern(6000));
    t.BufferManager().Commit(txn);
  }
  TkvBlockTransaction txn(t.NextNumber());
  t.Blobs().DeleteBLOB(txn, b);
  // The freed segments wait with the transaction until a commit, so nobody else can take them yet.
  EXPECT_FALSE(t.Blobs().ResourceMgr().Pending(&txn).empty());
  // Commits while the transaction object lives on. The pending changes must move to the shared
  // list here; if they stayed with the transaction, the later rollback would drop them.
  t.BufferManager().CommitAndDropPages(txn);
  EXPECT_TRUE(t.Blobs().ResourceMgr().Pending(&txn).empty());
  const std::vector<std::uint64_t> listed = Listed(t);
  // The header's own segment is freed along with the lookup and content segments.
  EXPECT_TRUE(std::find(listed.begin(), listed.end(), b) != listed.end());
  // A rollback after the subset commit cannot take them back.
  t.BufferManager().Rollback(txn);
  EXPECT_EQ(Listed(t), listed);
  EXPECT_THAT(t.Check().findings, IsEmpty());
}

// ---- listings ------------------------------------------------------------------------

TEST(BlobEngineTest, ListingsUseTheirTexts) {
  BlobTable t(true, false);
  TkvBlockTransaction txn(t.NextNumber());
  const std::uint64_t b = t.Blobs().CreateBLOB(txn);
  // The listing shows a BLOB number as two 32-bit halves, the low one signed.
  const std::string high = std::to_string(b >> 32);
  const std::string low = std::to_string(static_cast<std::int32_t>(b));
  EXPECT_EQ(t.Blobs().DumpBLOB(&txn, b), "Segment list for BLOB " + high + ":" + low +
                                            " \r\nBLOB has been truncated to length zero.\r\n");
  t.Blobs().WriteBLOB(txn, b, 0, Pattern(60));
  const std::string listing = t.Blobs().DumpBLOB(&txn, b);
  // The 60 bytes lie as in the worked case: 44 in the first segment, 16 in the second.
  EXPECT_THAT(listing, HasSubstr("Segment 0, 0:"));
  EXPECT_THAT(listing, HasSubstr(", Len 44\r\nSegment 1, 0:"));
  EXPECT_THAT(listing, ::testing::EndsWith(", Len 16\r\n"));
  const std::uint64_t file = t.Blobs().CreateFileBLOB(txn, "x.wav");
  const std::uint64_t link = t.Blobs().CreateBLOBLink(txn, "Other", b);
  EXPECT_THAT(t.Blobs().DumpBLOB(&txn, file), ::testing::EndsWith(" \r\nThis is a file BLOB.\r\n"));
  EXPECT_THAT(t.Blobs().DumpBLOB(&txn, link), ::testing::EndsWith(" \r\nThis is a BLOB link.\r\n"));
  t.BufferManager().Commit(txn);

  TkvBlockTransaction second(t.NextNumber());
  // Truncating to zero frees the content segments, which gives the transaction something pending
  // to list.
  t.Blobs().TruncateBLOB(second, b, 0);
  const std::string memory = t.Blobs().DumpFreeSegments(&second, true);
  EXPECT_THAT(memory, ::testing::StartsWith("In-memory deleted chain:\r\n0 : Size "));
  EXPECT_THAT(memory, HasSubstr(", Pending: N/A\r\n"));
  // The first pending entry is one of the 64-byte segments. "add" marks a segment that goes on the
  // list at commit, while entries already on the list show N/A.
  EXPECT_THAT(memory, HasSubstr("Transaction list:\r\n0 : Size 64, Offset 0:"));
  EXPECT_THAT(memory, HasSubstr(", Pending: add\r\n"));
  t.BufferManager().Commit(second);
  EXPECT_THAT(t.Blobs().DumpFreeSegments(nullptr, true), ::testing::EndsWith("Transaction list: EMPTY\r\n"));
  // With false the listing starts at the first entry, without the in-memory heading and the
  // transaction part.
  EXPECT_THAT(t.Blobs().DumpFreeSegments(nullptr, false), ::testing::StartsWith("0 : Size "));

  // No BLOB was ever created here, so no block has left a deleted rest behind.
  BlobTable empty(true, false);
  EXPECT_EQ(empty.Blobs().DumpFreeSegments(nullptr, false), "BLOB deleted chain is empty.\r\n");
}

TEST(BlobEngineTest, TheListingNamesABadContentSegmentInItsOwnWords) {
  BlobTable t(true, false);
  const Crafted c = MakeCrafted(t);
  // A width of 2 overwrites the mark and the byte after it; the length at offset 2 stays intact,
  // so only the signature is wrong.
  Patch(t.BlobPath(), c.contents[1], {{0, 'X'}}, 2);
  t.Reopen();
  // Caught by hand instead of through ErrorOf, because the message matters here as well as the
  // code.
  try {
    t.Blobs().DumpBLOB(nullptr, c.number);
    ADD_FAILURE() << "no error";
  } catch (const EkvException& e) {
    EXPECT_EQ(ExceptionToResult(e), result::GeneralBlobError);
    EXPECT_THAT(e.what(), HasSubstr("Invalid signature for content segment, offset: 0,"));
    EXPECT_THAT(e.what(), HasSubstr("signature: X"));
  }
}

// ---- copies ----------------------------------------------------------------------------

TEST(BlobEngineTest, CopyBlobCopiesBytesAndReferencesAcrossGenerations) {
  // The tables differ in generation, block size and place of the BLOBs, so segments cannot be
  // carried over as they are: the copy has to rebuild them from the content.
  BlobTable source(true, false, 4096, "Source");
  BlobTable target(false, true, 8192, "Target");
  std::uint64_t big = 0;
  std::uint64_t file = 0;
  std::uint64_t link = 0;
  const Bytes content = Pattern(2'500'000, 9);
  {
    TkvBlockTransaction txn(source.NextNumber());
    big = source.Blobs().CreateBLOB(txn);
    source.Blobs().WriteBLOB(txn, big, 0, content);
    file = source.Blobs().CreateFileBLOB(txn, "/srv/a.wav");
    // 12345 names no BLOB and need not: a link only stores the table name and the number.
    link = source.Blobs().CreateBLOBLink(txn, "Other", 12345);
    source.BufferManager().Commit(txn);
  }
  TkvBlockTransaction txn(target.NextNumber());
  // The null transaction reads the source's committed state. Every change goes into the target's
  // transaction, so one commit covers all three copies.
  const std::uint64_t bigCopy = CopyBLOB(source.Blobs(), nullptr, big, target.Blobs(), txn);
  const std::uint64_t fileCopy = CopyBLOB(source.Blobs(), nullptr, file, target.Blobs(), txn);
  const std::uint64_t linkCopy = CopyBLOB(source.Blobs(), nullptr, link, target.Blobs(), txn);
  target.BufferManager().Commit(txn);
  EXPECT_EQ(ReadAll(target.Blobs(), nullptr, bigCopy), content);
  std::string name;
  std::uint64_t other = 0;
  EXPECT_TRUE(target.Blobs().IsFileBLOB(nullptr, fileCopy, name));
  EXPECT_EQ(name, "/srv/a.wav");
  EXPECT_TRUE(target.Blobs().IsBLOBLink(nullptr, linkCopy, name, other));
  EXPECT_EQ(name, "Other");
  EXPECT_EQ(other, 12345u);
  // File BLOBs and links have headers of their own and count like ordinary BLOBs.
  EXPECT_EQ(target.Blobs().BlobCount(nullptr), 3u);
}

// ---- the checker -------------------------------------------------------------------------

TEST(BlobEngineTest, TheCheckerNotesUnnamedBlobsAndFindsDanglingNumbers) {
  BlobTable t(true, false);
  std::uint64_t named = 0;
  std::uint64_t unnamed = 0;
  {
    TkvBlockTransaction txn(t.NextNumber());
    named = t.Blobs().CreateBLOB(txn);
    unnamed = t.Blobs().CreateBLOB(txn);
    // The record names only the first BLOB; its second BLOB field holds the number that stands for
    // none.
    Bytes record = test::BlobRecord(t.Store().Dictionary(), 1, named, test::kNoBlobNumber);
    ASSERT_TRUE(t.Store().InsertRecord(txn, record).ok());
    t.BufferManager().Commit(txn);
  }
  TkvCheckReport report = t.Check();
  EXPECT_THAT(report.findings, IsEmpty());
  // A BLOB no record names wastes space but breaks nothing, so it is a note and the findings stay
  // empty.
  EXPECT_THAT(report.notes, ElementsAre("note: BLOB 0:" + std::to_string(unnamed) + " is named by no record"));
  {
    TkvBlockTransaction txn(t.NextNumber());
    // Deletes the BLOB behind the record's back. The record still holds the number, which now
    // leads to a deleted segment, and that is a finding.
    t.Blobs().DeleteBLOB(txn, named);
    t.BufferManager().Commit(txn);
  }
  report = t.Check();
  ASSERT_EQ(report.findings.size(), 1u);
  EXPECT_THAT(report.findings[0], HasSubstr("field Data names BLOB 0:" + std::to_string(named) +
                                            ", which is a deleted segment, not a live BLOB header"));
}

TEST(BlobEngineTest, ARecordDeleteDeletesItsBlobsAndSkipsNumbersWithoutOne) {
  for (bool older : {false, true}) {
    BlobTable t(false, older);
    std::uint64_t data = 0;
    std::uint64_t ref = 0;
    std::uint64_t plain = 0;
    {
      TkvBlockTransaction txn(t.NextNumber());
      data = t.Blobs().CreateBLOB(txn);
      t.Blobs().WriteBLOB(txn, data, 0, Pattern(9000));
      Bytes record = test::BlobRecord(t.Store().Dictionary(), 1, data, test::kNoBlobNumber);
      ref = t.Store().InsertRecord(txn, record).reference;
      // This record names no BLOB at all; deleting it must not try to delete one under that
      // number.
      Bytes other = test::BlobRecord(t.Store().Dictionary(), 2, test::kNoBlobNumber);
      plain = t.Store().InsertRecord(txn, other).reference;
      t.BufferManager().Commit(txn);
    }
    EXPECT_EQ(t.Blobs().BlobCount(nullptr), 1u);
    TkvBlockTransaction txn(t.NextNumber());
    // Only the record is deleted here. The store has to find the BLOB numbers in it and delete
    // those BLOBs in the same transaction.
    t.Store().DeleteRecord(txn, ref);
    t.Store().DeleteRecord(txn, plain);
    t.BufferManager().Commit(txn);
    EXPECT_EQ(t.Blobs().BlobCount(nullptr), 0u);
    // The count alone could be wrong, so the header is asked as well.
    EXPECT_FALSE(t.Blobs().IsLiveBLOB(nullptr, data));
    EXPECT_THAT(t.Check().findings, IsEmpty());
  }
}

TEST(BlobEngineTest, TheCheckerFindsDamageInBlobStorage) {
  const struct {
    const char* name;
    std::function<void(const std::string&, const Crafted&)> craft;
    // A fragment of the message that this damage must bring up.
    const char* finding;
  } cases[] = {
      {"a loop in the lookup chain", [](const std::string& p, const Crafted& c) { Patch(p, c.lookup, {{12, c.lookup}}); },
       "lookup chain"},
      {"a foreign owner", [](const std::string& p, const Crafted& c) { Patch(p, c.contents[0], {{4, 64}}); },
       "belongs to BLOB"},
      {"a segment that does not tile its block",
       [](const std::string& p, const Crafted& c) { Patch(p, c.contents[1], {{2, 100}}, 2); }, "does not tile the block"},
      {"a wrong BLOB count", [](const std::string& p, const Crafted&) { Patch(p, 0, {{kHdrBlobCount, 7}}, 4); },
       "the file header counts 7"},
      {"a deleted chain that skips back",
       [](const std::string& p, const Crafted& c) {
         test::BlobFileReader reader(test::ReadFileBytes(p));
         const auto chain = reader.DeletedChain();
         // In a lambda ASSERT_TRUE leaves only the lambda. The file then stays undamaged, and the
         // check for the finding fails too.
         ASSERT_TRUE(chain && !chain->empty());
         // In a deleted segment offset 12 holds the link back. The first one in the chain has no
         // predecessor, so a link to the BLOB's header contradicts the chain.
         Patch(p, chain->front(), {{12, c.number}});
       },
       "links back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlobTable t(true, false);
    const Crafted crafted = MakeCrafted(t);
    // Shows that the file has no findings before the damage, so whatever is found afterwards comes
    // from the patch.
    EXPECT_THAT(CheckTableReport(t.DataPath()).findings, IsEmpty());
    c.craft(t.BlobPath(), crafted);
    const TkvCheckReport report = CheckTableReport(t.DataPath());
    // One damaged field can upset several checks, so other findings beside the expected one are
    // accepted.
    EXPECT_THAT(report.findings, ::testing::Contains(HasSubstr(c.finding)));
  }
}

}  // namespace
}  // namespace tabulon
