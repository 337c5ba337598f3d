// Journal recovery: what it does with complete, incomplete, kept and
// crafted journals, the folders it is given, and the scrambling of the
// blocks it restores.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "base/crc32c.h"
#include "os/process_lock.h"
#include "support/temp_dir.h"
#include "txn_test_util.h"

namespace tabulon::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The same transaction committed: the after-state.
void CommitSameTransaction(const std::string& folder, const std::string& table = "Songs", int rows = 50) {
  TestWorld world(os::TkvFileSystem::Default(), folder);
  world.tm.Open();
  world.songs = TkvTableStore::Open(world.bm, folder, table, TkvOpenMode::ReadWrite, TkvShareMode::Exclusive,
                                    world.fs);
  TkvSrTransaction& txn = world.tm.StartTransaction(&world.database, true, false);
  // Row numbers start at 1000, clear of the rows the fixture has already built. With the defaults
  // this adds 1000 to 1049, so a 60-row table ends at 110 rows.
  InsertSongs(*world.songs, txn.Block(), 1000, rows, "Lost");
  // A failed ASSERT returns from this helper only. The calling test runs on, and a bad commit here
  // also shows up there as a snapshot that does not match.
  ASSERT_EQ(world.tm.CommitTransaction(txn.Id()).result, 0);
}

// A journal taken apart into records, changed and put together again.
struct TkvJournalRecord {
  std::string name;
  std::uint32_t block = 0;
  std::uint32_t blockSize = 0;
  // 1 marks a before image, the block as rollback needs it, and 0 an after image, the block as the
  // commit left it.
  std::uint32_t tag = 0;
  // Holds blockSize bytes after parsing. BuildJournal writes the two independently, so an edit
  // that changes one must change the other or every later record shifts.
  Bytes image;
};

// Walks the records by their own sizes and checks neither signatures nor that an image fits, so
// the input must be a sound journal without a tail. The trailer in the first record's header is
// not kept: a journal rebuilt from these records has none until Seal writes a new one.
std::vector<TkvJournalRecord> ParseRecords(const Bytes& journal) {
  std::vector<TkvJournalRecord> records;
  std::size_t offset = kJournalHeaderSize;
  // Fewer bytes than one record header end the walk, so a journal of the header alone gives no
  // records.
  while (offset + kJournalRecordHeaderSize <= journal.size()) {
    const std::byte* h = journal.data() + offset;
    TkvJournalRecord r;
    // The name is read up to its first zero byte, so the fixed field must hold a terminator.
    r.name = reinterpret_cast<const char*>(h + 16);
    r.block = LoadU32(h + 4);
    r.blockSize = LoadU32(h + 8);
    r.tag = LoadU32(h + 12);
    const std::byte* image = h + kJournalRecordHeaderSize;
    r.image.assign(image, image + r.blockSize);
    // The next header follows the image directly. With 4096-byte blocks each step is the record
    // header size plus 4096.
    offset += kJournalRecordHeaderSize + r.blockSize;
    records.push_back(std::move(r));
  }
  return records;
}

// Gives a journal of this build's form its trailer (sequence 7, its whole
// size as the length) and a CRC32C that matches.
void Seal(Bytes& journal) {
  StoreU32(journal.data() + 4, kJournalChecksummed);
  // The trailer lies inside the header of the first record, not in the journal header, so there
  // must be at least one record to seal.
  std::byte* first = journal.data() + kJournalHeaderSize;
  std::memcpy(first + kJournalTrailerOffset, "JSEQ", 4);
  StoreU64(first + kJournalSequenceOffset, 7);
  StoreU64(first + kJournalLengthOffset, journal.size());
  // The checksum covers its own field, which therefore has to be zero while it is computed. The
  // state, length and sequence are covered too, so they are stored first and any later edit needs
  // another Seal.
  StoreU32(first + kJournalCrcOffset, 0);
  StoreU32(first + kJournalCrcOffset, Crc32c(journal));
}

// Writes whatever it is given without checking it, which is how the tests get journals that are
// well formed in all but one respect. Only the checksummed state gets a trailer. A state such as 7
// or incomplete is written as it stands, with no marker, length or CRC.
Bytes BuildJournal(std::uint32_t state, const std::vector<TkvJournalRecord>& records) {
  Bytes out(kJournalHeaderSize);
  std::memcpy(out.data(), "JKVH", 4);
  StoreU32(out.data() + 4, state);
  for (const TkvJournalRecord& r : records) {
    Bytes header(kJournalRecordHeaderSize);
    std::memcpy(header.data(), "JFRH", 4);
    StoreU32(header.data() + 4, r.block);
    StoreU32(header.data() + 8, r.blockSize);
    StoreU32(header.data() + 12, r.tag);
    // A name longer than the field is cut to it. A shorter one relies on the zero fill of the
    // header for its terminator.
    std::memcpy(header.data() + 16, r.name.data(), std::min<std::size_t>(r.name.size(), kJournalNameField));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), r.image.begin(), r.image.end());
  }
  // Sealing comes last because the length and the CRC must take in every record appended above.
  if (state == kJournalChecksummed) Seal(out);
  return out;
}

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder sits one level below the temporary directory, so a name such as "../Songs.KV2"
    // that was wrongly followed would land in dir_, where a test can look for it.
    folder_ = (dir_.path() / "db").string();
    std::filesystem::create_directory(folder_);
    BuildSongs(folder_, 60);
  }

  // Uses a new engine for each call, so no result carries over from one policy or case to the
  // next. The alias SONGS given here is the one the log line checks expect.
  TkvFolderRecovery Recover(TkvRecoveryPolicy policy, TkvLogSink* log = nullptr) {
    TkvRecoveryEngine engine(os::TkvFileSystem::Default(), policy, log, false);
    return engine.RecoverFolder({"SONGS", folder_});
  }

  TempDir dir_;
  std::string folder_;
};

// Each case turns the records of one sound journal into the bytes of a damaged one, often through
// BuildJournal. Recovery then has to name the fault, apply no block and leave every file, the
// journal included, byte for byte as it was.
TEST_F(RecoveryTest, CraftedJournalsOfTheOlderFormWriteNothingAndFenceTheFolder) {
  const std::string slot = CrashWithCompleteJournal(folder_);
  ASSERT_FALSE(slot.empty());
  // The same journal in the older form, under a name of that form.
  Snapshot crashed = TakeSnapshot(folder_, false);
  const std::string journal = "5.KV$";
  const Bytes original = ToOlderForm(crashed.at(slot));
  // The slot has to go, or the folder would hold two journals and the check for exactly one report
  // would fail.
  crashed.erase(slot);
  crashed[journal] = original;
  std::filesystem::create_symlink(folder_ + "/Songs.KV2", folder_ + "/Link.KV2");

  using Edit = std::function<Bytes(std::vector<TkvJournalRecord>)>;
  const auto rename = [](std::vector<TkvJournalRecord> records, const std::string& from, const std::string& to) {
    // Renames every record of the file, both before and after images, so that the pairs still
    // match and the name is the only thing left to object to.
    for (auto& r : records) {
      if (r.name == from) r.name = to;
    }
    return BuildJournal(kJournalComplete, records);
  };
  // From folder_ the name "../Songs.KV2" resolves to this same path. One existence check in the
  // loop therefore covers both the climbing and the absolute name.
  const std::string outside = (dir_.path() / "Songs.KV2").string();
  struct Case {
    const char* what;
    // The records come by value, so an edit may change them freely. Edits that work on raw bytes
    // ignore them and start from the original journal.
    Edit edit;
    const char* why;
  };
  const Case cases[] = {
      {"a name climbing out of the folder",
       [&](auto r) { return rename(r, "Songs.KV2", "../Songs.KV2"); }, "not a plain name"},
      {"an absolute name", [&](auto r) { return rename(r, "Songs.KV2", outside); }, "not a plain name"},
      {"an absolute name of the folder's own file",
       [&](auto r) { return rename(r, "Songs.KV2", folder_ + "/Songs.KV2"); }, "not a plain name"},
      {"a truncated tail",
       [&](auto) { return Bytes(original.begin(), original.end() - 100); }, "truncated"},
      {"a tail cut inside a record header",
       [&](auto r) {
         Bytes b = BuildJournal(kJournalComplete, r);
         // Dropping the last image and 200 bytes more leaves the journal ending inside the last
         // record's header, provided that header is longer than 200 bytes.
         b.resize(b.size() - r.back().blockSize - 200);
         return b;
       },
       "truncated"},
      {"a padded tail",
       [&](auto) {
         Bytes b = original;
         // The added bytes begin where the next record would, so recovery looks for a record
         // signature there and finds none.
         b.resize(b.size() + 4096);
         return b;
       },
       "signature"},
      {"a damaged record signature",
       [&](auto) {
         Bytes b = original;
         // Changes the second letter of the first record's signature: "JFRH" becomes "JXRH".
         b[kJournalHeaderSize + 1] = std::byte{'X'};
         return b;
       },
       "signature"},
      {"an after image first",
       [&](auto r) {
         // Records come in pairs, the before image of a block and then its after image. Swapping
         // the first two puts an after image where a before image must stand.
         std::swap(r[0], r[1]);
         return BuildJournal(kJournalComplete, r);
       },
       "after image"},
      {"a state of 7",
       [&](auto r) { return BuildJournal(7, r); }, "state"},
      {"block sizes that do not match the file",
       [&](auto r) {
         for (auto& rec : r) {
           if (rec.name == "Songs.IDX") {
             rec.blockSize = 8192;
             rec.image.resize(8192);
             // The header images are changed to agree with the new size (a shift of 13 gives
             // 8192), so the journal is consistent in itself and only the comparison with the file
             // on disk can refuse it.
             if (rec.block == 0) {
               StoreU32(rec.image.data() + kHdrBlockSize, 8192);
               StoreU32(rec.image.data() + kHdrBlockShift, 13);
             }
           }
         }
         return BuildJournal(kJournalComplete, r);
       },
       "has blocks of 4096 bytes, the journal 8192"},
      {"a header image of another block size",
       [&](auto r) {
         // Here the records grow to 8192 bytes but the header image keeps its old block size. The
         // journal contradicts itself, and that is the error expected instead of the mismatch with
         // the file.
         for (auto& rec : r) {
           if (rec.name == "Songs.IDX") {
             rec.blockSize = 8192;
             rec.image.resize(8192);
           }
         }
         return BuildJournal(kJournalComplete, r);
       },
       "not of 8192-byte blocks"},
      {"a file the journal did not create and that does not exist",
       [&](auto r) { return rename(r, "Songs.IDX", "Other.IDX"); }, "does not exist"},
      {"a symbolic link", [&](auto r) { return rename(r, "Songs.KV2", "Link.KV2"); }, "cannot be opened"},
      {"the numbering file", [&](auto r) { return rename(r, "Songs.IDX", "KVSTRAN.CFG"); }, "not a table file"},
      {"a control character", [&](auto r) { return rename(r, "Songs.IDX", "So\nngs.IDX"); }, "control"},
      {"a block twice",
       [&](auto r) {
         // Appends the first before and after pair again as a whole, so the order of the images
         // stays right and the repeated block is the only fault.
         r.push_back(r[0]);
         r.push_back(r[1]);
         return BuildJournal(kJournalComplete, r);
       },
       "twice"},
      {"a block past the used blocks",
       [&](auto r) {
         for (std::size_t i = 0; i + 1 < r.size(); i += 2) {
           // Block 0 is passed over so that the header images stay intact. Both images of the
           // chosen block move to 5000 together, which keeps them a matching pair.
           if (r[i].name == "Songs.IDX" && r[i].block != 0) {
             r[i].block = r[i + 1].block = 5000;
             break;
           }
         }
         return BuildJournal(kJournalComplete, r);
       },
       "past"},
  };
  for (const Case& c : cases) {
    Snapshot crafted = crashed;
    // The original is parsed again for each case, so no edit sees what an earlier one did.
    crafted[journal] = c.edit(ParseRecords(original));
    RestoreSnapshot(folder_, crafted);
    // Made after the restore, since the snapshot does not contain the link, and before recovery,
    // since the symbolic link case needs it.
    std::filesystem::create_symlink(folder_ + "/Songs.KV2", folder_ + "/Link.KV2");
    CapturingLog log;
    const TkvFolderRecovery report = Recover(TkvRecoveryPolicy::Commit, &log);
    EXPECT_TRUE(report.fenced) << c.what;
    ASSERT_EQ(report.journals.size(), 1u) << c.what;
    EXPECT_EQ(report.journals[0].action, TkvJournalAction::Invalid) << c.what;
    EXPECT_THAT(report.journals[0].error, HasSubstr(c.why)) << c.what;
    EXPECT_EQ(report.journals[0].blocks, 0u) << c.what;
    Snapshot now = TakeSnapshot(folder_, false);
    // The link is not part of the crafted snapshot, so it is taken out before comparing. The
    // journal stays in the comparison, which proves that it was kept.
    now.erase("Link.KV2");
    EXPECT_TRUE(now == crafted) << c.what << ": " << Difference(now, crafted);
    EXPECT_FALSE(std::filesystem::exists(outside)) << c.what;
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_THAT(log.lines[0], HasSubstr("Korvid Journal Recovery: Error processing journal file! Cannot recover!"));
    // create_symlink throws if the path already exists, so the link is cleared before the next
    // case makes it again.
    std::filesystem::remove(folder_ + "/Link.KV2");
  }
}

// Separates two outcomes for the checksummed form. A journal whose seal holds but whose content is
// wrong is refused and fences the folder. One whose marker, length or CRC fails counts as a write
// that never finished and is discarded. Both policies must give the same result, as neither has
// anything to apply.
TEST_F(RecoveryTest, CraftedChecksummedJournalsAreRefusedWholeAndTornOnesDiscarded) {
  const std::string journal = CrashWithCompleteJournal(folder_);
  ASSERT_EQ(journal, "J1.KV$");
  const Snapshot crashed = TakeSnapshot(folder_, false);
  const Bytes slot = crashed.at(journal);
  // The slot file can be longer than the journal in it, so the length is read from the trailer,
  // past the 8 bytes of the journal header. Parsing the whole slot could take its tail for
  // records.
  const std::size_t length = static_cast<std::size_t>(LoadU64(slot.data() + 8 + kJournalLengthOffset));
  const Bytes journalBytes(slot.begin(), slot.begin() + static_cast<std::ptrdiff_t>(length));
  const auto records = [&] { return ParseRecords(journalBytes); };
  // Sealed after the edit, so marker, length and CRC all hold and the refusal has to come from the
  // checks on the content.
  const auto rebuilt = [](std::vector<TkvJournalRecord> r) { return BuildJournal(kJournalChecksummed, r); };
  struct Case {
    const char* what;
    std::function<Bytes()> make;
    bool refused;     // invalid: fenced and kept; otherwise a torn write, discarded
    const char* why;  // in the error
  };
  const Case cases[] = {
      {"a name climbing out of the folder, sealed",
       [&] {
         auto r = records();
         for (auto& rec : r) {
           if (rec.name == "Songs.KV2") rec.name = "../Songs.KV2";
         }
         return rebuilt(r);
       },
       true, "not a plain name"},
      {"a block past the used blocks, sealed",
       [&] {
         auto r = records();
         for (std::size_t i = 0; i + 1 < r.size(); i += 2) {
           if (r[i].name == "Songs.IDX" && r[i].block != 0) {
             r[i].block = r[i + 1].block = 5000;
             break;
           }
         }
         return rebuilt(r);
       },
       true, "past"},
      {"an after image first, sealed",
       [&] {
         auto r = records();
         std::swap(r[0], r[1]);
         return rebuilt(r);
       },
       true, "after image"},
      {"a damaged record signature, sealed",
       [&] {
         Bytes b = journalBytes;
         // Hits the signature of the second record: past the journal header, the first record's
         // header and its 4096-byte image, then one byte on. The first record is left alone
         // because it carries the trailer.
         b[kJournalHeaderSize + kJournalRecordHeaderSize + 4096 + 1] = std::byte{'X'};
         Seal(b);
         return b;
       },
       true, "signature"},
      {"one byte of an image changed", [&] {
         Bytes b = slot;
         // Counted back from the journal's length and not from the end of the slot, so the byte
         // lies in the last image, where the CRC covers it. XOR with a nonzero value is certain to
         // change it.
         b[length - 10] ^= std::byte{0x20};
         return b;
       },
       false, "CRC32C"},
      {"cut before its length", [&] { return Bytes(slot.begin(), slot.begin() + static_cast<std::ptrdiff_t>(length) - 1); },
       false, "length"},
      {"its sequence marker lost", [&] {
         Bytes b = slot;
         // Clears the four marker bytes only. The length and CRC behind them are still there, but
         // the missing marker alone must make the journal count as torn.
         std::memset(b.data() + 8 + kJournalTrailerOffset, 0, 4);
         return b;
       },
       false, "marker"},
  };
  for (const Case& c : cases) {
    for (TkvRecoveryPolicy policy : {TkvRecoveryPolicy::Commit, TkvRecoveryPolicy::Rollback}) {
      Snapshot crafted = crashed;
      crafted[journal] = c.make();
      RestoreSnapshot(folder_, crafted);
      CapturingLog log;
      const TkvFolderRecovery report = Recover(policy, &log);
      ASSERT_EQ(report.journals.size(), 1u) << c.what;
      EXPECT_THAT(report.journals[0].error, HasSubstr(c.why)) << c.what;
      EXPECT_EQ(report.journals[0].blocks, 0u) << c.what;
      Snapshot now = TakeSnapshot(folder_, false);
      // A refused journal is still in the folder, so the whole snapshot must equal the crafted
      // one, under Rollback as well as Commit.
      if (c.refused) {
        EXPECT_TRUE(report.fenced) << c.what;
        EXPECT_EQ(report.journals[0].action, TkvJournalAction::Invalid) << c.what;
        EXPECT_TRUE(now == crafted) << c.what << ": " << Difference(now, crafted);
        EXPECT_THAT(log.lines[0], HasSubstr("Error processing journal file! Cannot recover!")) << c.what;
      } else {
        // Its write was cut short: its commit never reached a table.
        EXPECT_FALSE(report.fenced) << c.what;
        EXPECT_EQ(report.journals[0].action, TkvJournalAction::Discarded) << c.what;
        // The journal is the one file recovery may remove here. Taking it out of the expected
        // snapshot makes the comparison prove that no table changed.
        crafted.erase(journal);
        EXPECT_TRUE(now == crafted) << c.what << ": " << Difference(now, crafted);
        EXPECT_THAT(log.lines[0], HasSubstr("Incomplete journal file found! Recovery is impossible!")) << c.what;
      }
    }
  }
}

// Damaged journals as a hostile-input campaign made them, each in both
// journal forms: the older one ("5.KV$", no checksum) and this build's
// (re-sealed, since a checksum only proves that the writer wrote it). Each
// is refused whole: nothing written, nothing deleted, the journal kept and
// the folder fenced.
TEST_F(RecoveryTest, DamagedJournalsAreRefusedWholeInEitherForm) {
  // A second live table gives the edits another real file to name. It is built before the crash so
  // that the snapshot holds it.
  BuildSongs(folder_, 30, false, "Other");
  const std::string slot = CrashWithCompleteJournal(folder_);
  ASSERT_EQ(slot, "J1.KV$");
  const Snapshot crashed = TakeSnapshot(folder_, false);
  const Bytes& slotBytes = crashed.at(slot);
  const std::size_t length = static_cast<std::size_t>(LoadU64(slotBytes.data() + 8 + kJournalLengthOffset));
  const Bytes journalBytes(slotBytes.begin(), slotBytes.begin() + static_cast<std::ptrdiff_t>(length));
  // Finds one image by file, block and tag and returns it by reference, so the edit changes the
  // record itself. If there is none it reports a failure and hands back the first image, which
  // lets the edit finish but needs a list that is not empty.
  const auto image = [](std::vector<TkvJournalRecord>& records, const std::string& name, std::uint32_t block,
                        std::uint32_t tag) -> Bytes& {
    for (TkvJournalRecord& r : records) {
      if (r.name == name && r.block == block && r.tag == tag) return r.image;
    }
    ADD_FAILURE() << "no record of block " << block << " of " << name;
    return records.front().image;
  };
  using Edit = std::function<void(std::vector<TkvJournalRecord>&)>;
  struct Case {
    const char* what;
    Edit edit;
    // Rollback is chosen where the before images are damaged and Commit where the after images
    // are, so that each case runs under the policy that would use the damaged image.
    TkvRecoveryPolicy policy;
    const char* why;
    // A state-2 journal cut short (not re-sealed) is a torn write: it is
    // discarded, and nothing is applied either.
    bool checksummedIsTorn = false;
  };
  const Case cases[] = {
      {"four damaged bytes in the before image of block 0 (rollback deleted the live table)",
       [&](auto& r) {
         Bytes& b = image(r, "Songs.KV2", 0, 1);
         for (int i = 0; i < 4; ++i) b[i] ^= std::byte{0x5A};
       },
       TkvRecoveryPolicy::Rollback, "is neither a header nor a new file's block"},
      {"a before image that looks like a new file's, while the file is a live table",
       [&](auto& r) {
         for (TkvJournalRecord& rec : r) {
           // The fill is what blocks of a newly made file hold as their before images. Taken at
           // its word, it would say that the commit made this table, and rollback deletes such
           // tables.
           if (rec.name == "Songs.KV2" && rec.tag == 1) std::fill(rec.image.begin(), rec.image.end(), kFreshFill);
         }
       },
       TkvRecoveryPolicy::Rollback, "but the file's own header (transaction"},
      {"an after image of block 0 claiming fewer used blocks (the file was cut to them)",
       [&](auto& r) {
         // As in a commit that added no block: its blocks all lie below
         // the count of the before image.
         const std::uint32_t used = LoadU32(image(r, "Songs.KV2", 0, 1).data() + kHdrUsedBlocks);
         // The old count is read before the records at or past it are dropped. Without those, the
         // lowered count set next is the claim left to judge.
         std::erase_if(r, [&](const TkvJournalRecord& rec) { return rec.name == "Songs.KV2" && rec.block >= used; });
         StoreU32(image(r, "Songs.KV2", 0, 0).data() + kHdrUsedBlocks, 2);
       },
       TkvRecoveryPolicy::Commit, "after image of block 0 of \"Songs.KV2\""},
      {"a record count of 0xFFFFFFFF",
       [&](auto& r) { StoreU32(image(r, "Songs.KV2", 0, 0).data() + kHdrRecordCount, 0xFFFF'FFFFu); },
       TkvRecoveryPolicy::Commit, "the after image of block 0 of \"Songs.KV2\" is a damaged header"},
      {"an encrypted flag flipped",
       [&](auto& r) { StoreU32(image(r, "Songs.KV2", 0, 0).data() + kHdrEncrypted, 1); },
       TkvRecoveryPolicy::Commit, "is not encrypted, the after image of its block 0 says it is"},
      {"a journal cut at a record boundary",
       [&](auto& r) { r.resize(2); }, TkvRecoveryPolicy::Commit, "has no images of its block 0", true},
      {"a record moved to another file's name",
       [&](auto& r) {
         for (std::size_t i = 0; i + 1 < r.size(); i += 2) {
           // A block other than 0 is needed: Other.IDX then has images of a data block but none of
           // its header, which is what the expected error names. Moving both images keeps the pair
           // whole.
           if (r[i].name == "Songs.IDX" && r[i].block != 0) {
             r[i].name = r[i + 1].name = "Other.IDX";
             return;
           }
         }
         ADD_FAILURE() << "no block of Songs.IDX past its header";
       },
       TkvRecoveryPolicy::Commit, "\"Other.IDX\" has no images of its block 0"},
      {"an after image carrying another block's number",
       [&](auto& r) {
         for (std::size_t i = 0; i + 1 < r.size(); i += 2) {
           if (r[i].block > 2) {
             // Only the number stored inside the after image is raised. The record's own block
             // field still has the right one, so the two disagree: for block 3 the image says 4.
             StoreU32(r[i + 1].image.data() + kBlkNumber, r[i].block + 1);
             return;
           }
         }
       },
       TkvRecoveryPolicy::Commit, "carries block number"},
  };
  for (const Case& c : cases) {
    for (const bool checksummed : {false, true}) {
      const std::string what = std::string(c.what) + (checksummed ? ", state 2" : ", state 1");
      std::vector<TkvJournalRecord> records = ParseRecords(journalBytes);
      c.edit(records);
      Snapshot crafted = crashed;
      // The slot is removed first even when it is written again below, so the older form is tested
      // with its own journal as the only one.
      crafted.erase(slot);
      std::string journal = "5.KV$";
      if (!checksummed) {
        crafted[journal] = BuildJournal(kJournalComplete, records);
      } else if (!c.checksummedIsTorn) {
        journal = slot;
        crafted[journal] = BuildJournal(kJournalChecksummed, records);
      } else {
        // The slot as a crash leaves it when its write stops at that
        // record: the trailer still gives the whole length.
        journal = slot;
        // Building with the incomplete state skips Seal. The copy on the next line then puts back
        // the original journal header and first record header, and with them state 2 and the
        // length of the full journal. With two records left, that length goes past the end of the
        // file.
        Bytes cut = BuildJournal(kJournalIncomplete, records);
        std::memcpy(cut.data(), journalBytes.data(), kJournalHeaderSize + kJournalRecordHeaderSize);
        crafted[journal] = cut;
      }
      RestoreSnapshot(folder_, crafted);
      CapturingLog log;
      const TkvFolderRecovery report = Recover(c.policy, &log);
      ASSERT_EQ(report.journals.size(), 1u) << what;
      EXPECT_EQ(report.journals[0].blocks, 0u) << what;
      // No file may be deleted in any case, including those whose before images pass the table off
      // as a new file.
      EXPECT_THAT(report.journals[0].deleted, IsEmpty()) << what;
      const Snapshot now = TakeSnapshot(folder_, false);
      if (checksummed && c.checksummedIsTorn) {
        EXPECT_EQ(report.journals[0].action, TkvJournalAction::Discarded) << what;
        crafted.erase(journal);
        EXPECT_TRUE(now == crafted) << what << ": " << Difference(now, crafted);
        continue;
      }
      EXPECT_TRUE(report.fenced) << what;
      EXPECT_EQ(report.journals[0].action, TkvJournalAction::Invalid) << what;
      EXPECT_THAT(report.journals[0].error, HasSubstr(c.why)) << what;
      EXPECT_TRUE(now == crafted) << what << ": " << Difference(now, crafted);
      ASSERT_FALSE(log.lines.empty()) << what;
      EXPECT_THAT(log.lines[0], HasSubstr("Error processing journal file! Cannot recover!")) << what;
    }
  }
}

// A table the undone commit made is still deleted on rollback, in either
// form: the journal proves it made the file and the file agrees.
TEST_F(RecoveryTest, RollbackDeletesATableTheUndoneCommitMade) {
  const Snapshot before = TakeSnapshot(folder_);
  {
    os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
    TestWorld world(fault, folder_);
    world.tm.Open();
    TkvSrTransaction& txn = world.tm.StartTransaction(&world.database, true, false);
    auto table = TkvTableStore::Create(world.bm, folder_, SongDictionary("Fresh", true), txn.Block(), false, fault);
    InsertSongs(*table, txn.Block(), 0, 40, "New");
    // Killed once half of its table writes are made.
    fault.SetPathFilter("Fresh.");
    // Set only after the table is created and filled, so that earlier writes cannot use up the
    // count. The fault then strikes inside the commit, with its journal complete and its tables
    // partly written.
    fault.InjectFault(3, os::TkvFault::Kill);
    EXPECT_EQ(world.tm.CommitTransaction(txn.Id()).result, result::WriteFailure);
  }
  const std::vector<std::string> journals = JournalsIn(folder_);
  ASSERT_EQ(journals.size(), 1u);
  const Snapshot crashed = TakeSnapshot(folder_, false);
  // The new table must have reached the folder, or rollback would have nothing to delete and the
  // test would prove nothing.
  ASSERT_EQ(crashed.count("Fresh.KV2"), 1u);
  for (const bool checksummed : {true, false}) {
    Snapshot start = crashed;
    if (!checksummed) {
      start.erase(journals[0]);
      start["9.KV$"] = ToOlderForm(crashed.at(journals[0]));
    }
    RestoreSnapshot(folder_, start);
    const TkvFolderRecovery report = Recover(TkvRecoveryPolicy::Rollback);
    EXPECT_TRUE(report.Clean()) << report.fenceReason;
    ASSERT_EQ(report.journals.size(), 1u);
    EXPECT_EQ(report.journals[0].action, TkvJournalAction::RolledBack) << report.journals[0].error;
    EXPECT_THAT(report.journals[0].deleted, ::testing::UnorderedElementsAre("Fresh.KV2", "Fresh.IDX"));
    // Equality with the snapshot taken before the transaction shows that both files are gone and
    // that Songs was not touched.
    EXPECT_TRUE(TakeSnapshot(folder_) == before) << Difference(TakeSnapshot(folder_), before);
  }
}

// The last commit of a transaction after its subset commit leaves block 0
// out of the journal for a file whose header already carries its number
// and changes nowhere else: such a journal is recovered, not refused.
TEST_F(RecoveryTest, AJournalWithoutTheHeaderAnEarlierCommitOfItsTransactionStampedIsRecovered) {
  Snapshot beforeLast;
  {
    os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
    TestWorld world(fault, folder_);
    world.tm.Open();
    world.songs =
        TkvTableStore::Open(world.bm, folder_, "Songs", TkvOpenMode::ReadWrite, TkvShareMode::Exclusive, fault);
    TkvSrTransaction& txn = world.tm.StartTransaction(&world.database, true, false);
    InsertSongs(*world.songs, txn.Block(), 1000, 5, "Bulk");
    ASSERT_EQ(world.tm.SubsetCommit(txn.Id()), 0);
    // This is the state that rolling back the last commit must return to. The five rows of the
    // subset commit are already part of it, so it is not the state from before the transaction.
    beforeLast = TakeSnapshot(folder_);
    // One record's Artist changed in place: a data block and an index node.
    const std::uint64_t ref = References(*world.songs, &txn.Block()).front();
    Bytes record(world.songs->RecordLength());
    world.songs->ReadRecord(&txn.Block(), ref, record);
    const std::string artist = "Changed";
    // The field takes its length in the first byte and the text after it. "Changed" has 7 letters,
    // so the buffer is 8 bytes and starts with 7.
    Bytes text(artist.size() + 1);
    text[0] = static_cast<std::byte>(artist.size());
    std::memcpy(text.data() + 1, artist.data(), artist.size());
    world.songs->Dictionary().SetField(record, 2, text);
    ASSERT_TRUE(world.songs->UpdateRecord(txn.Block(), ref, record).ok());
    fault.SetPathFilter("Songs.");
    // Kills the first write to a Songs file, so the journal is complete but none of the last
    // commit's blocks reach the table.
    fault.InjectFault(1, os::TkvFault::Kill);
    EXPECT_EQ(world.tm.CommitTransaction(txn.Id()).result, result::WriteFailure);
  }
  const std::vector<std::string> journals = ValidJournalsIn(folder_);
  ASSERT_EQ(journals.size(), 1u);
  const Snapshot crashed = TakeSnapshot(folder_, false);
  // Confirms that the tables still hold the subset commit's state, so whatever Commit recovers
  // later comes from the journal alone.
  ASSERT_TRUE(TakeSnapshot(folder_) == beforeLast);
  const Bytes& slot = crashed.at(journals[0]);
  const std::size_t length = static_cast<std::size_t>(LoadU64(slot.data() + 8 + kJournalLengthOffset));
  for (const TkvJournalRecord& r : ParseRecords(Bytes(slot.begin(), slot.begin() + static_cast<std::ptrdiff_t>(length)))) {
    // Guards the premise. If the journal did carry block 0, the test would pass without touching
    // the rule it is about.
    ASSERT_NE(r.block, 0u) << "the case needs a journal without block 0 of " << r.name;
  }
  for (const TkvRecoveryPolicy policy : {TkvRecoveryPolicy::Commit, TkvRecoveryPolicy::Rollback}) {
    RestoreSnapshot(folder_, crashed);
    const TkvFolderRecovery report = Recover(policy);
    EXPECT_TRUE(report.Clean()) << report.fenceReason;
    ASSERT_EQ(report.journals.size(), 1u);
    const bool commit = policy == TkvRecoveryPolicy::Commit;
    EXPECT_EQ(report.journals[0].action, commit ? TkvJournalAction::Committed : TkvJournalAction::RolledBack)
        << report.journals[0].error;
    // Only rollback may give back the earlier state. After Commit the snapshots must differ, since
    // the changed artist has been applied.
    EXPECT_EQ(TakeSnapshot(folder_) == beforeLast, !commit);
    EXPECT_THAT(CheckFolder(folder_), IsEmpty());
  }
  // The same journal naming another table's file is refused.
  Snapshot moved = crashed;
  std::vector<TkvJournalRecord> records =
      ParseRecords(Bytes(slot.begin(), slot.begin() + static_cast<std::ptrdiff_t>(length)));
  BuildSongs(folder_, 30, false, "Other");
  // The folder has been recovered by now, so only the files of the second table are copied from
  // it. Songs stays in its crashed state from the earlier snapshot.
  for (const auto& [name, bytes] : TakeSnapshot(folder_)) {
    if (name.rfind("Other.", 0) == 0) moved[name] = bytes;
  }
  for (TkvJournalRecord& r : records) {
    // The records of Songs.IDX keep their name. Other.KV2 was never stamped by this transaction,
    // so the missing block 0 that is accepted for Songs.KV2 must be refused for it.
    if (r.name == "Songs.KV2") r.name = "Other.KV2";
  }
  moved[journals[0]] = BuildJournal(kJournalChecksummed, records);
  RestoreSnapshot(folder_, moved);
  const TkvFolderRecovery refused = Recover(TkvRecoveryPolicy::Commit);
  EXPECT_TRUE(refused.fenced);
  ASSERT_EQ(refused.journals.size(), 1u);
  EXPECT_EQ(refused.journals[0].action, TkvJournalAction::Invalid);
  EXPECT_THAT(refused.journals[0].error, HasSubstr("\"Other.KV2\" has no images of its block 0"));
  EXPECT_TRUE(TakeSnapshot(folder_, false) == moved);
}

TEST_F(RecoveryTest, ACompleteJournalIsCommittedOrRolledBackByPolicy) {
  const Snapshot before = TakeSnapshot(folder_);
  const Snapshot initial = TakeSnapshot(folder_, false);
  CommitSameTransaction(folder_);
  const Snapshot after = TakeSnapshot(folder_);
  // The crash has to start from the same bytes as the commit did. Only then can the recovered
  // folder be compared with the committed one byte for byte.
  RestoreSnapshot(folder_, initial);
  const std::string journal = CrashWithCompleteJournal(folder_);
  const Snapshot crashed = TakeSnapshot(folder_, false);

  CapturingLog log;
  TkvFolderRecovery report = Recover(TkvRecoveryPolicy::Commit, &log);
  EXPECT_TRUE(report.Clean());
  ASSERT_EQ(report.journals.size(), 1u);
  EXPECT_EQ(report.journals[0].action, TkvJournalAction::Committed);
  EXPECT_GT(report.journals[0].blocks, 0u);
  EXPECT_EQ(TakeSnapshot(folder_), after) << Difference(TakeSnapshot(folder_), after);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_THAT(log.lines[0], HasSubstr("Complete journal file found! Recovery is possible! Alias SONGS,"));
  EXPECT_THAT(log.lines[0], HasSubstr(journal + ": committed"));

  // The first recovery used up the journal, so the crashed state is put back before the other
  // policy is tried.
  RestoreSnapshot(folder_, crashed);
  report = Recover(TkvRecoveryPolicy::Rollback);
  ASSERT_EQ(report.journals.size(), 1u);
  EXPECT_EQ(report.journals[0].action, TkvJournalAction::RolledBack);
  EXPECT_EQ(TakeSnapshot(folder_), before) << Difference(TakeSnapshot(folder_), before);
  EXPECT_THAT(JournalsIn(folder_), IsEmpty());
  EXPECT_THAT(CheckFolder(folder_), IsEmpty());
}

TEST_F(RecoveryTest, AJournalOfTheOlderFormIsStillCommittedOrRolledBackByPolicy) {
  const Snapshot before = TakeSnapshot(folder_);
  const Snapshot initial = TakeSnapshot(folder_, false);
  CommitSameTransaction(folder_);
  const Snapshot after = TakeSnapshot(folder_);
  RestoreSnapshot(folder_, initial);
  // What a crash of an older build leaves: "<number>.KV$" in state 1.
  const std::string slot = CrashWithCompleteJournal(folder_);
  const Bytes older = ToOlderForm(ReadFileBytes(folder_ + "/" + slot));
  std::filesystem::remove(folder_ + "/" + slot);
  WriteFileBytes(folder_ + "/12.KV$", older);
  const Snapshot crashed = TakeSnapshot(folder_, false);
  for (TkvRecoveryPolicy policy : {TkvRecoveryPolicy::Commit, TkvRecoveryPolicy::Rollback}) {
    RestoreSnapshot(folder_, crashed);
    const TkvFolderRecovery report = Recover(policy);
    EXPECT_TRUE(report.Clean());
    ASSERT_EQ(report.journals.size(), 1u);
    EXPECT_EQ(report.journals[0].file, "12.KV$");
    EXPECT_EQ(report.journals[0].state, kJournalComplete);
    // A journal of the older form gives recovery no transactions to report, and the list stays
    // empty under both policies.
    EXPECT_TRUE(report.journals[0].transactions.empty());
    const bool commit = policy == TkvRecoveryPolicy::Commit;
    EXPECT_EQ(report.journals[0].action, commit ? TkvJournalAction::Committed : TkvJournalAction::RolledBack);
    EXPECT_EQ(TakeSnapshot(folder_), commit ? after : before);
    EXPECT_THAT(JournalsIn(folder_), IsEmpty());
    EXPECT_THAT(CheckFolder(folder_), IsEmpty());
  }
}

TEST_F(RecoveryTest, AnIncompleteJournalIsDeletedWithoutTouchingATable) {
  const Snapshot before = TakeSnapshot(folder_);
  const std::string journal = CrashWithCompleteJournal(folder_);
  Bytes bytes = ReadFileBytes(folder_ + "/" + journal);
  // Only the state word changes. The records and the trailer stay as written, so the state alone
  // must be enough to keep recovery from applying them.
  StoreU32(bytes.data() + 4, kJournalIncomplete);
  WriteFileBytes(folder_ + "/" + journal, bytes);
  // Leftovers of a crash while a journal was being made.
  WriteFileBytes(folder_ + "/77.KV$", Bytes(3));
  // Three bytes are less than a journal header and eight are just its size without a signature.
  // Both count as unfinished and are discarded, which makes three reports with the slot.
  WriteFileBytes(folder_ + "/78.KV$", Bytes(8));
  CapturingLog log;
  const TkvFolderRecovery report = Recover(TkvRecoveryPolicy::Commit, &log);
  EXPECT_TRUE(report.Clean());
  ASSERT_EQ(report.journals.size(), 3u);
  for (const auto& j : report.journals) EXPECT_EQ(j.action, TkvJournalAction::Discarded) << j.file;
  EXPECT_EQ(TakeSnapshot(folder_), before);
  EXPECT_THAT(JournalsIn(folder_), IsEmpty());
  EXPECT_THAT(log.lines[0], HasSubstr("Incomplete journal file found! Recovery is impossible!"));
}

TEST_F(RecoveryTest, TheKeepPolicyAppliesNothingAndTheFolderRefusesWritesUntilRecovered) {
  const std::string journal = CrashWithCompleteJournal(folder_);
  const Snapshot crashed = TakeSnapshot(folder_);
  TkvTxnSettings keep;
  keep.recoveryPolicy = TkvRecoveryPolicy::Keep;
  {
    TestWorld world(os::TkvFileSystem::Default(), folder_, keep);
    world.tm.Open();
    EXPECT_TRUE(world.tm.Fenced());
    EXPECT_THAT(world.tm.FenceReason(), HasSubstr("kept by the recovery policy"));
    ASSERT_EQ(world.tm.Recovery().journals.size(), 1u);
    EXPECT_EQ(world.tm.Recovery().journals[0].action, TkvJournalAction::Kept);
    world.OpenSongs();
    // Reading goes on; a commit that would write is refused and may be
    // rolled back.
    TkvSrTransaction& reader = world.tm.StartTransaction(&world.database, false, true);
    // The count is the fixture's 60 rows: the 50 in the journal are visible to no reader while it
    // is kept.
    EXPECT_EQ(world.songs->RecordCount(&reader.Block()), 60u);
    EXPECT_EQ(world.tm.CommitTransaction(reader.Id()).result, 0);
    TkvSrTransaction& writer = world.tm.StartTransaction(&world.database, false, false);
    InsertSongs(*world.songs, writer.Block(), 5000, 1, "Refused");
    EXPECT_EQ(world.tm.CommitTransaction(writer.Id()).result, result::WriteFailure);
    world.tm.RollbackTransaction(writer.Id());
  }
  // Taken after the manager has closed, so it also covers its shutdown: neither the refused row
  // nor the kept journal may have changed a table.
  EXPECT_EQ(TakeSnapshot(folder_), crashed);
  EXPECT_THAT(JournalsIn(folder_), ::testing::ElementsAre(journal));

  // Recovery with another policy (what "kvtool recover" runs) clears it.
  EXPECT_TRUE(Recover(TkvRecoveryPolicy::Commit).Clean());
  TestWorld world(os::TkvFileSystem::Default(), folder_);
  world.tm.Open();
  EXPECT_FALSE(world.tm.Fenced());
  world.OpenSongs();
  // 60 rows from the fixture and 50 from the journal, with the refused row absent.
  EXPECT_EQ(world.songs->RecordCount(nullptr), 110u);
}

TEST_F(RecoveryTest, AFolderOpenedByPathIsRecoveredWhenItsManagerOpens) {
  CrashWithCompleteJournal(folder_);
  TestWorld world(os::TkvFileSystem::Default(), folder_);
  world.tm.Open();
  EXPECT_FALSE(world.tm.Fenced());
  ASSERT_EQ(world.tm.Recovery().journals.size(), 1u);
  EXPECT_EQ(world.tm.Recovery().journals[0].action, TkvJournalAction::Committed);
  world.OpenSongs();
  EXPECT_EQ(world.songs->RecordCount(nullptr), 110u);
  // The store is closed before CheckFolder goes through the table's files.
  world.songs.reset();
  EXPECT_THAT(CheckFolder(folder_), IsEmpty());
}

TEST_F(RecoveryTest, StartUpRecoversTheListedFoldersInOrderAndSkipsMissingOnes) {
  const std::string second = (dir_.path() / "second").string();
  std::filesystem::create_directory(second);
  BuildSongs(second, 10);
  CrashWithCompleteJournal(folder_);
  // Only five rows here, enough to leave a second journal with something to commit.
  CrashWithCompleteJournal(second, "Songs", 5);
  CapturingLog log;
  TkvRecoveryEngine engine(os::TkvFileSystem::Default(), TkvRecoveryPolicy::Commit, &log, false);
  const std::vector<TkvRecoveryFolder> folders = {
      {"SONGS", folder_}, {"GONE", (dir_.path() / "gone").string()}, {"SECOND", second}};
  const std::vector<TkvFolderRecovery> reports = engine.RecoverJournals(folders);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].name, "SONGS");
  EXPECT_TRUE(reports[1].missing);
  // A missing folder is reported in its place in the list but is not an error: it neither fences
  // nor stops the folders after it.
  EXPECT_TRUE(reports[1].Clean());
  EXPECT_EQ(reports[2].name, "SECOND");
  for (const auto& r : {reports[0], reports[2]}) {
    ASSERT_EQ(r.journals.size(), 1u);
    EXPECT_EQ(r.journals[0].action, TkvJournalAction::Committed);
  }
  // One line for each journal handled. The missing folder writes none, so SECOND comes directly
  // after SONGS.
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_THAT(log.lines[0], HasSubstr("Alias SONGS"));
  EXPECT_THAT(log.lines[1], HasSubstr("Alias SECOND"));
}

TEST_F(RecoveryTest, AFolderAnotherProcessHoldsIsLeftAlone) {
  const std::string journal = CrashWithCompleteJournal(folder_);
  const Snapshot crashed = TakeSnapshot(folder_, false);
  // The holder must live until recovery has returned, as the lock is what makes the folder busy.
  os::TkvProcessLock holder;
  int error = 0;
  ASSERT_EQ(holder.TryAcquire(folder_ + "/tabulon.lock", error), os::TkvLockResult::Acquired);
  const TkvFolderRecovery report = Recover(TkvRecoveryPolicy::Commit);
  EXPECT_TRUE(report.busy);
  // Busy is not clean: the journal is still waiting, so a caller must not take the folder for a
  // recovered one.
  EXPECT_FALSE(report.Clean());
  EXPECT_THAT(report.journals, IsEmpty());
  EXPECT_EQ(TakeSnapshot(folder_, false), crashed);
}

class ScrambledRecoveryTest : public RecoveryTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ScrambledRecoveryTest, RestoredBlocksAreScrambledWithThePadTheTableOpensWith) {
  const std::string table = GetParam();
  const std::string committedFolder = (dir_.path() / "committed").string();
  std::filesystem::create_directory(committedFolder);
  const std::string crashedFolder = (dir_.path() / "crashed").string();
  std::filesystem::create_directory(crashedFolder);
  // Both folders start with the same 40 rows, so any difference at the end comes from how the
  // second transaction reached the disk: by an ordinary commit or by recovery.
  for (const std::string& folder : {committedFolder, crashedFolder}) BuildSongs(folder, 40, true, table);
  CommitSameTransaction(committedFolder, table, 80);
  CrashWithCompleteJournal(crashedFolder, table, 80);
  TkvRecoveryEngine engine(os::TkvFileSystem::Default(), TkvRecoveryPolicy::Commit, nullptr, false);
  EXPECT_TRUE(engine.RecoverFolder({"", crashedFolder}).Clean());
  // The raw bytes are compared, so a block restored with the wrong pad fails here even if its
  // content were right.
  EXPECT_EQ(TakeSnapshot(crashedFolder), TakeSnapshot(committedFolder))
      << Difference(TakeSnapshot(crashedFolder), TakeSnapshot(committedFolder));
  EXPECT_THAT(CheckFolder(crashedFolder), IsEmpty());
  TestWorld world(os::TkvFileSystem::Default(), crashedFolder);
  world.tm.Open();
  auto store = TkvTableStore::Open(world.bm, crashedFolder, table, TkvOpenMode::ReadOnly, TkvShareMode::Shared);
  const std::vector<std::string> titles = Titles(*store, nullptr);
  // Opening the table and reading its titles shows that the restored blocks can be read back: 40
  // rows built and 80 committed give 120. The last is 1000 + 80 - 1 = 1079.
  ASSERT_EQ(titles.size(), 120u);
  EXPECT_EQ(titles.back(), "Lost 1079");
}

// Runs the test once for each table name, so the pad is checked for an ordinary table and for
// KVSUSER.
INSTANTIATE_TEST_SUITE_P(Pads, ScrambledRecoveryTest, ::testing::Values("Songs", "KVSUSER"));

}  // namespace
}  // namespace tabulon::test
