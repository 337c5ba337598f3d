/*
 * Exercises TkvFileRecord and the table header on real files in a temporary directory: creation,
 * opening, name lookup, sharing, error numbers and the choice of the next transaction number.
 * Where a test needs a sound table, CreateRawTable makes it in a scope of its own, which closes
 * the file before it is opened again or rewritten. ErrorOf turns a raised exception into its
 * number, with -1 for a call that raised nothing.
 */
#include "storage/table_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "storage/file_header.h"
#include "storage_test_util.h"
#include "support/temp_dir.h"

namespace tabulon {
namespace {

using test::CreateRawTable;
using test::ErrorOf;
using test::MessageOf;
using test::ReadFileBytes;
using test::WriteFileBytes;

TEST(TableFileTest, NewFileHeaderHoldsTheCreationValuesAndFillElsewhere) {
  test::TempDir dir;
  const std::string path = dir.file("T.KV2");
  {
    TkvBufferManager bm(dir.str());
    TkvFileRecord file(path);
    file.Create(TkvShareMode::Exclusive);
    TkvBlockTransaction txn(1);
    TkvNewFileHeader values;
    values.blockSize = 4096;
    values.recordLength = 100;
    values.indexCount = 3;
    values.fieldCount = 7;
    InitFileHeader(bm, file, txn, values);
    bm.Commit(txn);
  }
  const auto bytes = ReadFileBytes(path);
  ASSERT_EQ(bytes.size(), 4096u);
  const std::byte* h = bytes.data();
  // H is no hexadecimal digit, so the escape ends after 02 and the literal is four bytes.
  EXPECT_EQ(std::memcmp(h, "KV\x02H", 4), 0);
  struct Field {
    std::size_t offset;
    std::uint32_t value;
  };
  // Some values follow from others: 4096 is 2 to the power 12, slot length 101 is the record's 100
  // plus one status byte, and 40 such slots fit in the 4064 bytes a block has left after its first
  // 32. Offsets 52, 84 and 92 are left out, so the loop below expects fill there.
  const Field fields[] = {
      {4, 0xFFFFFFFFu}, {8, 0}, {12, 1 /* the committing transaction */}, {16, 4096}, {20, 0}, {24, 12},
      {28, 1}, {32, 0}, {36, 0xFFFFFFFFu}, {40, 0}, {44, 0}, {48, 0xFFFFFFFFu}, {56, 100}, {60, 101},
      {64, 40}, {68, 0xFFFFFFFFu}, {72, 0xFFFFFFFFu}, {76, 0}, {80, 0xFFFFFFFFu}, {88, 0xFFFFFFFFu}, {96, 0},
      {100, 3}, {104, 1}, {108, 0xFFFFFFFFu}, {112, 7}, {116, 0}, {120, 41300}};
  std::vector<bool> set(4096, false);
  for (const Field& f : fields) {
    EXPECT_EQ(LoadU32(h + f.offset), f.value) << "offset " << f.offset;
    for (std::size_t i = 0; i < 4; ++i) set[f.offset + i] = true;
  }
  for (std::size_t i = 0; i < 4; ++i) set[i] = true;
  for (std::size_t i = 0; i < 4096; ++i) {
    if (!set[i]) {
      ASSERT_EQ(h[i], std::byte{0x46}) << "byte " << i;
    }
  }
}

TEST(TableFileTest, ForeignAndOldAndNewerFilesAreRefused) {
  test::TempDir dir;
  const std::string path = dir.file("T.KV2");
  {
    TkvBufferManager bm(dir.str());
    TkvFileRecord file(path);
    CreateRawTable(bm, file, 1, 4096, 20);
  }
  const auto good = ReadFileBytes(path);
  // Writes the bytes at once but returns the opening as a callable, so that ErrorOf can run it.
  // Each run makes its own TkvFileRecord, which is gone before the next bytes are written.
  const auto open = [&](const std::vector<std::byte>& bytes) {
    WriteFileBytes(path, bytes);
    return [&path] {
      TkvFileRecord file(path);
      file.Open(TkvOpenMode::ReadWrite, TkvShareMode::Exclusive);
      file.ReadHeader();
    };
  };
  auto first = good;
  std::memcpy(first.data(), "KVFH", 4);
  EXPECT_EQ(ErrorOf(open(first)), 113);

  std::vector<std::byte> foreign(5000, std::byte{'x'});
  EXPECT_EQ(ErrorOf(open(foreign)), 32);
  EXPECT_EQ(ErrorOf(open(std::vector<std::byte>(10))), 32);

  auto newer = good;
  StoreU32(newer.data() + kHdrVersion, 50000);
  WriteFileBytes(path, newer);
  const std::string text = MessageOf(open(newer));
  // Version 50000 is shown as 5.0000. The message has to name both the file's version and 4.1300,
  // which a new header stores as 41300.
  EXPECT_NE(text.find("5.0000"), std::string::npos) << text;
  EXPECT_NE(text.find("4.1300"), std::string::npos) << text;
  EXPECT_EQ(ErrorOf(open(newer)), 200);

  EXPECT_EQ(ErrorOf(open(good)), -1);
}

// Values used later as divisors, counts or block numbers are checked at open.
TEST(TableFileTest, DamagedHeaderFieldsAnswerCorruptFile) {
  test::TempDir dir;
  const std::string path = dir.file("T.KV2");
  {
    TkvBufferManager bm(dir.str());
    TkvFileRecord file(path);
    CreateRawTable(bm, file, 1, 4096, 20);
  }
  const auto good = ReadFileBytes(path);
  struct Damage {
    const char* what;
    std::size_t offset;
    std::uint32_t value;
  };
  // Each row overwrites one 32-bit field of a sound header. Some values are wrong only beside
  // another field: shift 13 means 8192 while the size says 4096, slot length 30 does not match a
  // record of 20, which needs 21, and 300 slots of 21 bytes would take 6300 bytes.
  const Damage cases[] = {
      {"next block", kBlkNext, 5},
      {"block number", kBlkNumber, 1},
      {"block size", kHdrBlockSize, 5000},
      {"block shift", kHdrBlockShift, 13},
      {"encrypted flag", kHdrEncrypted, 7},
      {"slot length 0", kHdrSlotLength, 0},
      {"record length", kHdrRecordLength, 0},
      {"slot vs record length", kHdrSlotLength, 30},
      {"records per block", kHdrRecordsPerBlock, 300},
      {"used blocks 0", kHdrUsedBlocks, 0},
      {"free count", kHdrFreeCount, 9},
      {"first free without count", kHdrFirstFree, 1},
      {"first data block", kHdrFirstDataBlock, 77},
      {"index header block", kHdrIndexHeaderBlock, 99},
      {"index count", kHdrIndexCount, 400},
      {"dictionary stream", kHdrDictionaryStream, 1000},
      {"record count", kHdrRecordCount, 0x7FFFFFFF},
  };
  for (const Damage& d : cases) {
    auto bytes = good;
    StoreU32(bytes.data() + d.offset, d.value);
    WriteFileBytes(path, bytes);
    TkvFileRecord file(path);
    // Opening stays outside ErrorOf, so the 32 has to come from ReadHeader.
    file.Open(TkvOpenMode::ReadOnly, TkvShareMode::Shared);
    EXPECT_EQ(ErrorOf([&] { file.ReadHeader(); }), 32) << d.what;
  }
}

TEST(TableFileTest, NamesAreFoundWithoutCaseAndAmbiguityIsRefused) {
  test::TempDir dir;
  {
    TkvBufferManager bm(dir.str());
    TkvFileRecord file(dir.file("Music.KV2"));
    CreateRawTable(bm, file, 1, 4096, 20);
  }
  {
    TkvFileRecord file(dir.file("MUSIC.kv2"));
    file.Open(TkvOpenMode::ReadWrite, TkvShareMode::Exclusive);
    // The record takes on the name as it stands in the directory, not as it was asked for.
    EXPECT_EQ(file.FullName(), dir.file("Music.KV2"));
    EXPECT_EQ(file.ReadHeader().blockSize, 4096u);
  }
  // Creating a case variant of an existing file is refused.
  EXPECT_EQ(ErrorOf([&] { TkvFileRecord(dir.file("music.kv2")).Create(TkvShareMode::Exclusive); }), 1);
  // Two case variants make a lookup ambiguous.
  WriteFileBytes(dir.file("MUSIC.KV2"), ReadFileBytes(dir.file("Music.KV2")));
  // Neither file has exactly the name asked for, and both match it without case. The directory
  // must tell case apart for the two to exist side by side.
  EXPECT_EQ(ErrorOf([&] { TkvFileRecord(dir.file("music.kv2")).Open(TkvOpenMode::ReadOnly, TkvShareMode::Shared); }),
            1);
  // The journal extension is never a table.
  for (const char* name : {"T.KV$", "T.kv$"}) {
    EXPECT_EQ(ErrorOf([&] { TkvFileRecord(dir.file(name)).Create(TkvShareMode::Exclusive); }), 1) << name;
  }
  EXPECT_EQ(ErrorOf([&] { TkvFileRecord(dir.file("Missing.KV2")).Open(TkvOpenMode::ReadOnly, TkvShareMode::Shared); }),
            1);
}

TEST(TableFileTest, ShareModesAndReadOnlyFiles) {
  test::TempDir dir;
  const std::string path = dir.file("T.KV2");
  {
    TkvBufferManager bm(dir.str());
    TkvFileRecord file(path);
    CreateRawTable(bm, file, 1, 4096, 20);
  }
  {
    // The holder closes at the end of this scope; otherwise its exclusive hold would also stand in
    // the way of the open further down.
    TkvFileRecord holder(path);
    holder.Open(TkvOpenMode::ReadWrite, TkvShareMode::Exclusive);
    EXPECT_EQ(ErrorOf([&] { TkvFileRecord(path).Open(TkvOpenMode::ReadOnly, TkvShareMode::Shared); }), 1);
  }
  ASSERT_TRUE(os::TkvFileSystem::Default().SetMode(path, 0444).ok());
  TkvFileRecord file(path);
  // Read-write and exclusive are asked for, but a file without write permission is opened
  // read-only and shared instead of failing; the write then gives error 6.
  file.Open(TkvOpenMode::ReadWrite, TkvShareMode::Exclusive);
  EXPECT_TRUE(file.ReadOnly());
  EXPECT_EQ(file.Share(), TkvShareMode::Shared);
  std::byte block[16]{};
  EXPECT_EQ(ErrorOf([&] { file.WriteExact(0, block); }), 6);
}

TEST(TableFileTest, FileLayerErrorsCarryNameAndSystemText) {
  test::TempDir dir;
  TkvFileRecord file(dir.file("T.KV2"));
  file.Create(TkvShareMode::Exclusive);
  std::byte data[64]{};
  EXPECT_EQ(ErrorOf([&] { file.ReadExact(0, data); }), 5);
  file.Close();
  const std::string text = MessageOf([&] { file.WriteExact(0, data); });
  EXPECT_NE(text.find("T.KV2"), std::string::npos) << text;
  EXPECT_EQ(ErrorOf([&] { file.WriteExact(0, data); }), 6);
  EXPECT_EQ(ErrorOf([&] { TkvFileRecord::DeleteFile(os::TkvFileSystem::Default(), dir.file("none")); }), 0x111);
  EXPECT_EQ(ErrorOf([&] {
              TkvFileRecord::RenameFile(os::TkvFileSystem::Default(), dir.file("none"), dir.file("other"));
            }),
            0x112);
}

TEST(TableFileTest, NextTransactionNumberFollowsTheHighestHeaderStamp) {
  test::TempDir dir;
  EXPECT_EQ(NextTransactionNumber(dir.str()), 1u);
  {
    TkvBufferManager bm(dir.str());
    TkvFileRecord a(dir.file("A.KV2"));
    CreateRawTable(bm, a, 17, 4096, 20);
    TkvFileRecord b(dir.file("B.kv2"));
    CreateRawTable(bm, b, 41, 4096, 20);
    TkvFileRecord c(dir.file("C.DAT"));
    CreateRawTable(bm, c, 99, 4096, 20);  // not a table name: not counted
  }
  WriteFileBytes(dir.file("Broken.KV2"), std::vector<std::byte>(3));
  // 42 is one more than the 41 in B.kv2, whose lower-case extension counts too. Had C.DAT counted,
  // the answer would be 100. The 3-byte Broken.KV2 is passed over without an error.
  EXPECT_EQ(NextTransactionNumber(dir.str()), 42u);
}

}  // namespace
}  // namespace tabulon
