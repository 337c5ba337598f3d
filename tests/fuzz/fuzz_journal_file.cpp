// Journal files are read after a crash, whatever a torn write or a damaged
// disk left, and recovery applies what they hold to the tables.
//
// Reading: any bytes must be answered (incomplete, invalid, unreadable or a
// sound journal) without a read past the file. A journal taken as valid
// must hold what it says: its records inside the file (or inside the length
// a state-2 trailer gives), each before image followed by its after image,
// and a state-2 journal's CRC32C matching its bytes.
//
// Recovery: the input is also put into a temporary folder as a journal of
// the form its state says ("5.KV$" for state 1, the slot "J1.KV$"
// otherwise) beside a small table ("Fuzz", 40 rows, with an index file) as
// it was before a commit that added 30 rows to it and made the table
// "Made"; an empty "Made.KV2" and "Made.IDX" lie there as a crash leaves
// them. Recovery runs under the commit and under the rollback policy. Then:
//   - a journal refused, discarded, or whose transactions were all in
//     place, changed no table file;
//   - a journal applied left every table file it wrote with a header that
//     opens and exactly its header's used blocks, and deleted only the files
//     of the made table;
//   - a journal whose records are those of the real commit (the same
//     blocks, the same images, in any order), when applied, gave exactly
//     the state after (commit) or before (rollback) that commit, and `check`
//     finds nothing there.
// A journal whose images differ from the real commit's can be applied and
// still leave damage that only `check` sees (a changed key inside an index
// node, a block left out of an older-form journal, which carries no
// checksum): recovery checks the headers, counts and layout, not every
// record, so only the structural outcome is asserted for it.
//
// The seeds journal_file/commit_state2 and commit_state1 are this real
// commit's journal in both forms: TABULON_FUZZ_WRITE_SEEDS=<folder> makes
// the target write them there.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "base/crc32c.h"
#include "fuzz_files.h"
#include "storage/buffer_manager.h"
#include "storage/file_header.h"
#include "storage/storage_test_util.h"
#include "storage/table_check.h"
#include "storage/table_file.h"
#include "storage/table_store.h"
#include "support/bytes_file.h"
#include "txn/journal_file.h"
#include "txn/lock_manager.h"
#include "txn/recovery_engine.h"
#include "txn/transaction_mgr.h"

namespace {

using namespace tabulon;

using Bytes = std::vector<std::byte>;
using Files = std::map<std::string, Bytes>;

Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Bytes bytes(chars.size());
  if (!bytes.empty()) std::memcpy(bytes.data(), chars.data(), chars.size());
  return bytes;
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool IsTable(const std::string& name) {
  return !IsJournalFileName(name) && name != kTransactionConfigName && name != kFolderLockName;
}

// The table files of folder.
Files TableFiles(const std::string& folder) {
  Files files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && IsTable(name)) files[name] = ReadBytes(entry.path().string());
  }
  return files;
}

// Makes folder hold exactly files (and nothing else).
void PutFiles(const std::string& folder, const Files& files) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) std::filesystem::remove_all(entry.path());
  for (const auto& [name, bytes] : files) WriteBytes(folder + "/" + name, bytes);
}

// One record of a journal: (file, block, 1 before / 0 after) -> image.
using Images = std::map<std::tuple<std::string, std::uint32_t, bool>, Bytes>;

Images ImagesOf(os::TkvFile& file, const TkvJournalContent& content) {
  Images images;
  for (const TkvJournalBlock& block : content.blocks) {
    for (const bool after : {false, true}) {
      Bytes image(block.blockSize);
      ReadJournalImage(file, block, after, image);
      images[{block.name, block.block, !after}] = std::move(image);
    }
  }
  return images;
}

struct Fixture {
  fuzz::FuzzFolder home;
  std::string folder = home.Path() + "/db";
  Files before;         // the tables before the commit (an empty made table)
  Files after;          // and after it
  Bytes checksummed;    // its journal as this build writes it
  Bytes older;          // and in the older form
  Images images;        // its images
};

// The tables, the real commit and its journal, made once.
const Fixture& Build() {
  static Fixture fixture;
  static const bool built = [](Fixture& f) {
    std::filesystem::create_directory(f.folder);
    const auto insert = [](TkvTableStore& table, TkvBlockTransaction& txn, int first, int count) {
      for (int i = first; i < first + count; ++i) {
        Bytes record = test::SongRecord(table.Dictionary(), 0, "Title " + std::to_string(i * 7919 % 1000),
                                              "Artist " + std::to_string(i % 7), 1980 + i % 30);
        if (!table.InsertRecord(txn, record).ok()) std::abort();
      }
    };
    int database = 0;
    {
      TkvBufferManager bm(f.folder);
      TkvLockManager lm;
      TkvSrTransactionMgr tm(bm, lm, f.folder);
      tm.Open();
      TkvSrTransaction& txn = tm.StartTransaction(&database, true, false);
      auto table = TkvTableStore::Create(bm, f.folder, test::SongDictionary("Fuzz"), txn.Block(), false);
      insert(*table, txn.Block(), 0, 40);
      if (tm.CommitTransaction(txn.Id()).result != 0) std::abort();
      table.reset();
      tm.Close();
    }
    f.before = TableFiles(f.folder);
    f.before["Made.KV2"] = {};
    f.before["Made.IDX"] = {};
    {
      TkvBufferManager bm(f.folder);
      TkvLockManager lm;
      TkvSrTransactionMgr tm(bm, lm, f.folder);
      tm.Open();
      auto table = TkvTableStore::Open(bm, f.folder, "Fuzz", TkvOpenMode::ReadWrite, TkvShareMode::Exclusive);
      TkvSrTransaction& txn = tm.StartTransaction(&database, true, false);
      insert(*table, txn.Block(), 1000, 30);
      auto made = TkvTableStore::Create(bm, f.folder, test::SongDictionary("Made"), txn.Block(), false);
      insert(*made, txn.Block(), 2000, 10);
      if (tm.CommitTransaction(txn.Id()).result != 0) std::abort();
      // The slot stays valid until it is needed again or the manager closes.
      const Bytes slot = ReadBytes(f.folder + "/J1.KV$");
      if (slot.size() < kJournalHeaderSize + kJournalRecordHeaderSize) std::abort();
      const std::uint64_t length = LoadU64(slot.data() + kJournalHeaderSize + kJournalLengthOffset);
      if (length > slot.size()) std::abort();
      f.checksummed.assign(slot.begin(), slot.begin() + static_cast<std::ptrdiff_t>(length));
      f.after = TableFiles(f.folder);
      made.reset();
      table.reset();
      tm.Close();
    }
    f.older = f.checksummed;
    StoreU32(f.older.data() + 4, kJournalComplete);
    std::memset(f.older.data() + kJournalHeaderSize + kJournalTrailerOffset, 0, 24);
    os::TkvBytesFile file(f.checksummed, "J1.KV$");
    TkvJournalContent content;
    std::string error;
    if (ReadJournal(file, content, error) != TkvJournalReadResult::Ok || !content.valid) std::abort();
    f.images = ImagesOf(file, content);
    if (const char* seeds = std::getenv("TABULON_FUZZ_WRITE_SEEDS")) {
      WriteBytes(std::string(seeds) + "/commit_state2", f.checksummed);
      WriteBytes(std::string(seeds) + "/commit_state1", f.older);
    }
    return true;
  }(fixture);
  (void)built;
  return fixture;
}

bool Applied(TkvJournalAction action) {
  return action == TkvJournalAction::Committed || action == TkvJournalAction::RolledBack;
}

// A table file as recovery must leave it: a header that opens, and exactly
// the blocks it counts.
bool Sound(const Bytes& file) {
  if (file.size() < kHeaderReadSize) return false;
  try {
    const TkvFileHeaderInfo info =
        TkvFileRecord::CheckHeader({file.data(), kHeaderReadSize}, "fuzz", 2'147'483'647u);
    return file.size() == static_cast<std::uint64_t>(info.usedBlocks) * info.blockSize;
  } catch (...) {
    return false;
  }
}

void Recover(const Fixture& f, std::span<const std::byte> journal, const std::string& name, bool real,
             TkvRecoveryPolicy policy) {
  PutFiles(f.folder, f.before);
  WriteBytes(f.folder + "/" + name, Bytes(journal.begin(), journal.end()));
  TkvRecoveryEngine engine(os::TkvFileSystem::Default(), policy, nullptr, false);
  const TkvFolderRecovery report = engine.RecoverFolder({"", f.folder});
  const Files now = TableFiles(f.folder);
  bool applied = false;
  std::set<std::string> written;
  std::set<std::string> deleted;
  for (const TkvJournalReport& j : report.journals) {
    // The disk is sound: a journal that passed its checks must apply.
    if (j.action == TkvJournalAction::ApplyFailed) std::abort();
    if (Applied(j.action)) applied = true;
    written.insert(j.written.begin(), j.written.end());
    deleted.insert(j.deleted.begin(), j.deleted.end());
  }
  if (!applied) {
    if (now != f.before) std::abort();
    return;
  }
  for (const std::string& name : deleted) {
    if (name != "Made.KV2" && name != "Made.IDX") std::abort();
    if (now.count(name) != 0) std::abort();
  }
  for (const std::string& name : written) {
    const auto it = now.find(name);
    if (it == now.end() || !Sound(it->second)) std::abort();
  }
  if (real) {
    const bool commit = policy == TkvRecoveryPolicy::Commit;
    Files expected = commit ? f.after : f.before;
    if (!commit) {
      expected.erase("Made.KV2");
      expected.erase("Made.IDX");
    }
    if (now != expected) std::abort();
    for (const auto& [name, bytes] : now) {
      if (name.size() > 4 && name.substr(name.size() - 4) == ".KV2" &&
          !CheckTable(f.folder + "/" + name).empty()) {
        std::abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Fixture& fixture = Build();
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  os::TkvBytesFile file(bytes, "fuzz.KV$");
  TkvJournalContent content;
  std::string error;
  const TkvJournalReadResult read = ReadJournal(file, content, error);
  bool real = false;
  if (read == TkvJournalReadResult::Ok && content.valid) {
    std::uint64_t end = size;
    if (content.state == kJournalChecksummed) {
      end = LoadU64(bytes.data() + kJournalHeaderSize + kJournalLengthOffset);
      if (end > size) std::abort();
      std::vector<std::byte> zeroed(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end));
      StoreU32(zeroed.data() + kJournalHeaderSize + kJournalCrcOffset, 0);
      if (Crc32c(zeroed) != LoadU32(bytes.data() + kJournalHeaderSize + kJournalCrcOffset)) std::abort();
    } else if (content.state != kJournalComplete) {
      std::abort();
    }
    for (const TkvJournalBlock& block : content.blocks) {
      if (!IsValidBlockSize(block.blockSize)) std::abort();
      if (block.afterOffset != block.beforeOffset + kJournalRecordHeaderSize + block.blockSize) std::abort();
      if (block.afterOffset + block.blockSize > end) std::abort();
    }
    // The real commit's records, perhaps in another order.
    real = ImagesOf(file, content) == fixture.images && content.blocks.size() * 2 == fixture.images.size();
  }
  // Journals of the older form are recovered under their own name; any
  // other state as a slot.
  const bool older = size >= kJournalHeaderSize && LoadU32(bytes.data() + 4) == kJournalComplete;
  const std::string name = older ? "5.KV$" : "J1.KV$";
  for (const TkvRecoveryPolicy policy : {TkvRecoveryPolicy::Commit, TkvRecoveryPolicy::Rollback}) {
    Recover(fixture, bytes, name, real, policy);
  }
  return 0;
}
