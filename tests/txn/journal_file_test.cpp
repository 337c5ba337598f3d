// The journal file: the stored layout of this build's checksummed journals,
// the operations a journaled commit makes (one write and one sync of its
// slot, the slot made once), and how a reader tells an incomplete journal
// (of either form) from a damaged complete one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "base/crc32c.h"
#include "support/temp_dir.h"
#include "txn_test_util.h"

namespace tabulon::test {
namespace {

using ::testing::ElementsAreArray;

// Checks the journal at the level of bytes and file operations. The fixture builds a small song
// table, and a commit killed at its first table write leaves a journal behind. Tests decode that
// file by fixed offsets, or write altered copies back to the same path and read them again through
// the class below. One test records the operations of two live commits instead, and another adds
// images to a journal directly. Reading gives two separate answers: the result, and whether the
// content is valid.
class MemoryJournal {
 public:
  explicit MemoryJournal(const std::string& path) : path_(path) {}
  // Opens the file anew on each call, so a test may replace the bytes at the path between two
  // reads with the same reader.
  TkvJournalReadResult Read(TkvJournalContent& content, std::string& error) {
    os::TkvOpenOptions options;
    options.access = os::TkvFileAccess::ReadOnly;
    os::TkvIoStatus status;
    auto file = os::TkvFileSystem::Default().Open(path_, options, status);
    EXPECT_NE(file, nullptr);
    return ReadJournal(*file, content, error);
  }

 private:
  std::string path_;
};

class JournalFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.str();
    BuildSongs(folder_, 10);
  }
  // The journal a commit of rows killed at its first table write leaves.
  std::string CrashedJournal(int rows) { return folder_ + "/" + CrashWithCompleteJournal(folder_, "Songs", rows); }

  TempDir dir_;
  std::string folder_;
};

// 0xE3069283 is the well-known CRC-32C check value of the nine digits. The pieces of 2, 0 and 7
// bytes show that an empty update leaves the running value alone.
TEST(Crc32cTest, GivesTheCastagnoliCheckValueInAnyPieces) {
  const std::string text = "123456789";
  const auto* bytes = reinterpret_cast<const std::byte*>(text.data());
  EXPECT_EQ(Crc32c({bytes, text.size()}), 0xE306'9283u);
  TkvCrc32c pieces;
  pieces.Update({bytes, 2});
  pieces.Update({bytes + 2, 0});
  pieces.Update({bytes + 2, 7});
  EXPECT_EQ(pieces.Value(), 0xE306'9283u);
  // Two odd-sized pieces, 50,001 and 50,002 bytes, so the second starts at an odd offset of the
  // buffer; the sum must still equal that of one pass.
  std::vector<std::byte> long_(100'003, std::byte{0xA5});
  TkvCrc32c split;
  split.Update({long_.data(), 50'001});
  split.Update({long_.data() + 50'001, 50'002});
  EXPECT_EQ(split.Value(), Crc32c(long_));
}

TEST_F(JournalFileTest, ACommitWritesAChecksummedJournalInTheDocumentedLayout) {
  // Must be read before the crash: it is the number the killed commit will take, compared below
  // with the one in the after images.
  const std::uint32_t number = NextTransactionNumber(folder_);
  const std::string path = CrashedJournal(1);
  EXPECT_EQ(os::NameOf(path), "J1.KV$");
  const Bytes bytes = ReadFileBytes(path);
  // At least the 8-byte header and one before/after pair: 8 + 2 * 4372 = 8752 bytes. Stopping here
  // otherwise keeps the fixed offsets below inside the buffer.
  ASSERT_GE(bytes.size(), 8u + 2 * (276 + 4096));
  EXPECT_EQ(std::memcmp(bytes.data(), "JKVH", 4), 0);
  EXPECT_EQ(LoadU32(bytes.data() + 4), kJournalChecksummed);
  // The trailer in the last 24 bytes of the first record header.
  const std::byte* first = bytes.data() + 8;
  // The trailer's fields, counted from the record header: mark at 252, sequence at 256, length at
  // 264, checksum at 272, ending at 276 where the image begins.
  EXPECT_EQ(std::memcmp(first + 252, "JSEQ", 4), 0);
  EXPECT_GE(LoadU64(first + 256), 1u);
  const std::uint64_t length = LoadU64(first + 264);
  ASSERT_LE(length, bytes.size());
  // The journal's own length is 8 + 4372 per record, so it seldom ends on a block boundary: four
  // records take 17,496 bytes, and the next multiple of 4096 is 20,480.
  EXPECT_EQ(bytes.size() % 4096, 0u) << "the slot keeps its size beyond the journal";
  // Only the first length bytes are copied, because the checksum leaves out the rest of the slot.
  // Its own field, at 8 + 272, has to be zero while the sum is taken.
  Bytes zeroed(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
  StoreU32(zeroed.data() + 8 + 272, 0);
  EXPECT_EQ(LoadU32(first + 272), Crc32c(zeroed)) << "CRC32C over header and records with its field at zero";

  std::size_t offset = 8;
  int records = 0;
  // Steps from header to header by 276 + 4096 bytes: 8, 4380, 8752 and so on. Landing exactly on
  // the length afterwards shows that no partial record and no gap is counted in it.
  while (offset < length) {
    const std::byte* h = bytes.data() + offset;
    EXPECT_EQ(std::memcmp(h, "JFRH", 4), 0);
    const std::uint32_t size = LoadU32(h + 8);
    EXPECT_EQ(size, 4096u);
    EXPECT_EQ(LoadU32(h + 12), records % 2 == 0 ? 1u : 0u) << "before image, then after image";
    const std::string name(reinterpret_cast<const char*>(h + 16));
    EXPECT_TRUE(name == "Songs.KV2" || name == "Songs.IDX") << name;
    // In the first record the zero fill stops at 252, where the trailer begins; the other headers
    // are zero up to their end at 276.
    const std::size_t zeroEnd = records == 0 ? 252 : 276;
    for (std::size_t i = 16 + name.size(); i < zeroEnd; ++i) ASSERT_EQ(h[i], std::byte{0}) << "zero-filled header";
    // The after image carries the transaction's number.
    if (records % 2 == 1) {
      EXPECT_EQ(LoadU32(h + 276 + kBlkLsn), number);
    }
    offset += 276 + size;
    ++records;
  }
  EXPECT_EQ(offset, length);
  EXPECT_GE(records, 4);
}

// The fault file system injects nothing here and serves as a recorder. Both rounds share one open
// manager, so the second shows what a commit costs once the slot exists.
TEST_F(JournalFileTest, AJournaledCommitWritesItsSlotOnceAndSyncsItOnceTheSlotMadeOnlyOnce) {
  os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
  std::vector<std::vector<std::string>> commits;
  {
    TestWorld world(fault, folder_);
    world.tm.Open();
    world.OpenSongs();
    for (int round = 0; round < 2; ++round) {
      TkvSrTransaction& txn = world.tm.StartTransaction(&world.database, false, false);
      InsertSongs(*world.songs, txn.Block(), 100 + round, 1, "One");
      // Taken after the insert, so that only operations made by the commit itself are compared.
      const std::uint64_t base = fault.OperationCount();
      ASSERT_EQ(world.tm.CommitTransaction(txn.Id()).result, 0);
      std::vector<std::string> steps;
      for (const auto& op : fault.Operations()) {
        if (op.number <= base) continue;
        const std::string name = os::NameOf(op.path);
        std::string step = IsJournalFileName(name) ? op.kind + " journal" : op.kind + " " + name;
        if (op.kind == "SyncFolder") step = "SyncFolder";
        if (op.kind == "Write" && !IsJournalFileName(name)) step = "Write table";
        // Folds a run of table writes into one step, since the number of blocks is not the point.
        // Other repeats stay: a second journal write or sync in a row would appear twice and fail
        // the comparison.
        if (steps.empty() || steps.back() != step || step != "Write table") steps.push_back(step);
      }
      commits.push_back(steps);
    }
    const std::uint64_t base = fault.OperationCount();
    world.songs.reset();
    world.tm.Close();
    std::vector<std::string> close;
    for (const auto& op : fault.Operations()) {
      // Table operations made while closing are left out; only the slot's and the folder's matter
      // here.
      if (op.number > base && (IsJournalFileName(os::NameOf(op.path)) || op.kind == "SyncFolder")) {
        close.push_back(op.kind + " " + os::NameOf(op.path));
      }
    }
    // Closing the manager neutralises the slot, deletes it and syncs the
    // folder once.
    const std::vector<std::string> expected = {"Write J1.KV$", "Sync J1.KV$", "Remove J1.KV$",
                                               "SyncFolder " + os::NameOf(folder_)};
    EXPECT_THAT(close, ElementsAreArray(expected));
  }
  // The first journaled commit makes the slot: written to its size, synced,
  // the folder synced. Every commit: one journal write, one sync, the
  // table blocks, one sync of the table file (the index file is another).
  EXPECT_THAT(commits[0], ElementsAreArray({"Create journal", "Write journal", "Sync journal", "SyncFolder",
                                            "Write journal", "Sync journal", "Write table", "Sync Songs.KV2",
                                            "Sync Songs.IDX"}));
  EXPECT_THAT(commits[1],
              ElementsAreArray({"Write journal", "Sync journal", "Write table", "Sync Songs.KV2", "Sync Songs.IDX"}));
  EXPECT_THAT(JournalsIn(folder_), ::testing::IsEmpty());
}

TEST_F(JournalFileTest, AnyCutOrTornPieceOfAChecksummedJournalIsIncompleteButItsSlackIsIgnored) {
  const std::string path = CrashedJournal(20);
  const Bytes complete = ReadFileBytes(path);
  // The length and sequence offsets count from the first record header, hence the 8 added for the
  // file header.
  const std::uint64_t length = LoadU64(complete.data() + 8 + kJournalLengthOffset);
  MemoryJournal reader(path);
  TkvJournalContent content;
  std::string error;
  // The undamaged file must read as valid first, otherwise the cases below would prove nothing
  // about their damage.
  ASSERT_EQ(reader.Read(content, error), TkvJournalReadResult::Ok) << error;
  ASSERT_TRUE(content.valid);
  EXPECT_EQ(content.state, kJournalChecksummed);
  ASSERT_GE(content.blocks.size(), 2u);
  // Between a block's two images lie the 4096 bytes of the first and the 276-byte header of the
  // second record.
  EXPECT_EQ(content.blocks[0].afterOffset, content.blocks[0].beforeOffset + 276 + 4096);

  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
  };
  const std::size_t last = static_cast<std::size_t>(length) - 1;
  const Case cases[] = {
      {"cut inside the header", [](Bytes& b) { b.resize(6); }},
      {"cut inside the first record", [](Bytes& b) { b.resize(8 + 100); }},
      {"cut before the length", [&](Bytes& b) { b.resize(static_cast<std::size_t>(length) - 1); }},
      {"the first record header old", [](Bytes& b) { std::memset(b.data() + 8 + 252, 0, 24); }},
      {"a sector of an image old", [](Bytes& b) { std::memset(b.data() + 8 + 276 + 1024, 0x46, 512); }},
      {"the last byte changed", [&](Bytes& b) { b[last] ^= std::byte{1}; }},
      {"a length past the file", [](Bytes& b) { StoreU64(b.data() + 8 + kJournalLengthOffset, b.size() + 1); }},
      {"a sequence changed", [](Bytes& b) { b[8 + kJournalSequenceOffset] ^= std::byte{4}; }},
  };
  // Each case damages a fresh copy, so damage never adds up. The result stays Ok: a checksummed
  // journal that does not check out counts as unfinished, not as an error.
  for (const Case& c : cases) {
    Bytes damaged = complete;
    c.damage(damaged);
    WriteFileBytes(path, damaged);
    EXPECT_EQ(reader.Read(content, error), TkvJournalReadResult::Ok) << c.what << ": " << error;
    EXPECT_FALSE(content.valid) << c.what;
    // The state occupies bytes 4 to 7, so the cut to 6 bytes leaves only half of it; a reason is
    // asked for only where the state was read as checksummed.
    if (content.state == kJournalChecksummed) {
      EXPECT_FALSE(content.incomplete.empty()) << c.what;
    }
    // The content object is reused and held blocks after the first read, so this also shows that a
    // failed read leaves none of them behind.
    EXPECT_TRUE(content.blocks.empty()) << c.what;
  }
  // What lies past the length is the slot's slack.
  Bytes slack = complete;
  ASSERT_GT(slack.size(), length);
  // Changes the first byte past the length, then lengthens the file by 4096 bytes; neither may
  // affect the checksum.
  slack[static_cast<std::size_t>(length)] = std::byte{0x77};
  slack.resize(slack.size() + 4096, std::byte{0x55});
  WriteFileBytes(path, slack);
  ASSERT_EQ(reader.Read(content, error), TkvJournalReadResult::Ok) << error;
  EXPECT_TRUE(content.valid);
}

TEST_F(JournalFileTest, APrefixOfAnIncompleteJournalIsIncompleteAndAPrefixOfAnOlderFormOneIsInvalid) {
  const std::string path = CrashedJournal(20);
  const Bytes complete = ToOlderForm(ReadFileBytes(path));
  Bytes incomplete = complete;
  // The two copies differ only in the state word, so any difference in the answers below comes
  // from it alone.
  StoreU32(incomplete.data() + 4, kJournalIncomplete);
  WriteFileBytes(path, complete);
  MemoryJournal reader(path);
  TkvJournalContent content;
  std::string error;
  ASSERT_EQ(reader.Read(content, error), TkvJournalReadResult::Ok) << error;
  EXPECT_EQ(content.state, kJournalComplete);
  EXPECT_TRUE(content.valid);
  ASSERT_GE(content.blocks.size(), 2u);
  EXPECT_EQ(content.blocks[0].afterOffset, content.blocks[0].beforeOffset + 276 + 4096);

  // Cuts inside the 8-byte header, right after it, inside the first record header, right after
  // that at 284, halfway, and one byte short of the end.
  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{7}, std::size_t{8}, std::size_t{100},
                          std::size_t{8 + 276}, complete.size() / 2, complete.size() - 1}) {
    WriteFileBytes(path, Bytes(incomplete.begin(), incomplete.begin() + static_cast<std::ptrdiff_t>(cut)));
    EXPECT_EQ(reader.Read(content, error), TkvJournalReadResult::Ok) << "incomplete cut at " << cut << ": " << error;
    EXPECT_EQ(content.state, kJournalIncomplete);
    EXPECT_FALSE(content.valid);
    if (cut < 8) continue;
    WriteFileBytes(path, Bytes(complete.begin(), complete.begin() + static_cast<std::ptrdiff_t>(cut)));
    const TkvJournalReadResult read = reader.Read(content, error);
    if (cut == 8) {
      EXPECT_EQ(read, TkvJournalReadResult::Ok) << "a complete journal without records";
    } else {
      // This form's header already claims completeness, so missing records mean damage and not an
      // unfinished write.
      EXPECT_EQ(read, TkvJournalReadResult::Invalid) << "complete cut at " << cut;
    }
  }
  // Eight zero bytes carry neither the mark nor a state, and must read as incomplete, not as
  // damaged.
  WriteFileBytes(path, Bytes(8));
  EXPECT_EQ(reader.Read(content, error), TkvJournalReadResult::Ok) << "a header lost to a power cut";
  EXPECT_EQ(content.state, kJournalIncomplete);
}

TEST_F(JournalFileTest, OnlyFilesOfTheJournalsOwnFolderAreJournaled) {
  const Bytes image(4096, std::byte{0x11});
  TkvJournalSlots slots(os::TkvFileSystem::Default(), folder_);
  TkvSlotJournal journal(slots, os::TkvFileSystem::Default(), folder_);
  // Another spelling of the same folder is the same folder.
  journal.AddImages(folder_ + "/./Songs.KV2", 3, 4096, image, image);
  journal.AddImages(folder_ + "/Songs.KV2", 4, 4096, image, image);
  // This folder lies inside the journal's own, so a path that merely begins with the journal's
  // folder is not enough to be accepted.
  const std::string other = (dir_.path() / "other").string();
  std::filesystem::create_directory(other);
  EXPECT_THAT(MessageOf([&] { journal.AddImages(other + "/Songs.KV2", 5, 4096, image, image); }),
              ::testing::HasSubstr("outside the journal's folder"));
  // The name field runs from 16 to 252 in the first record header, 236 bytes, and the name ends
  // with a zero byte: 235 characters fit, 236 do not.
  EXPECT_THAT(MessageOf([&] { journal.AddImages(folder_ + "/" + std::string(236, 'N'), 5, 4096, image, image); }),
              ::testing::HasSubstr("too long"));
  // The images were never committed; after the journal is abandoned and the slots are closed, no
  // journal file may remain.
  journal.Abandon();
  slots.Close();
  EXPECT_THAT(JournalsIn(folder_), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tabulon::test
