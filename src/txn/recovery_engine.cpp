#include "txn/recovery_engine.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "base/exceptions.h"
#include "os/process_lock.h"
#include "storage/file_header.h"
#include "storage/scramble.h"
#include "storage/table_file.h"
#include "txn/journal_file.h"

namespace tabulon {

namespace {

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = UpperAscii(c);
  return out;
}

std::string FolderArg(const std::string& folder) { return folder.empty() ? "." : folder; }

// A journal may only name a file of its own folder, by its plain name.
bool IsPlainFileName(const std::string& name, std::string& why) {
  if (name.empty()) {
    why = "an empty file name";
    return false;
  }
  if (name == "." || name == "..") {
    why = "the file name \"" + name + "\"";
    return false;
  }
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\') {
      why = "the file name \"" + name + "\" is not a plain name in the folder";
      return false;
    }
    if (u < 0x20 || u == 0x7F) {
      why = "the file name contains a control character";
      return false;
    }
  }
  const std::string upper = Upper(name);
  if (IsJournalFileName(name) || upper == Upper(kTransactionConfigName) || upper == Upper(kFolderLockName)) {
    why = "the file name \"" + name + "\" is not a table file";
    return false;
  }
  return true;
}

// The fields of a file header that recovery relies on.
struct TkvHeaderFacts {
  bool valid = false;
  std::uint32_t used = 0;
  bool encrypted = false;
  std::uint32_t recordLength = 0;
  std::uint32_t lsn = 0;  // of the transaction that last committed the block
};

// The loose reading of a header on disk: its signature and geometry. The
// header a crash left may be the before or the after image, so only what
// both share is relied on.
TkvHeaderFacts HeaderFacts(std::span<const std::byte> image, std::uint32_t blockSize) {
  TkvHeaderFacts facts;
  if (image.size() < 128 || !HasSignature(image.data(), kSigFileHeader)) return facts;
  const std::byte* h = image.data();
  const std::uint32_t size = LoadU32(h + kHdrBlockSize);
  const std::uint32_t encrypted = LoadU32(h + kHdrEncrypted);
  const std::uint32_t used = LoadU32(h + kHdrUsedBlocks);
  if (size != blockSize || LoadU32(h + kHdrBlockShift) != BlockShiftOf(size) || encrypted > 1 || used < 1 ||
      used > 2'147'483'647u) {
    return facts;
  }
  facts.valid = true;
  facts.used = used;
  facts.encrypted = encrypted == 1;
  facts.recordLength = LoadU32(h + kHdrRecordLength);
  facts.lsn = LoadU32(h + kBlkLsn);
  return facts;
}

// A journal's image of block 0 checked as opening the table checks its
// header (TkvFileRecord::CheckHeader); false with why when it fails.
bool CheckHeaderImage(std::span<const std::byte> image, const std::string& name, std::uint64_t maxBlocks,
                      const std::string& what, TkvHeaderFacts& facts, std::string& why) {
  try {
    const TkvFileHeaderInfo info = TkvFileRecord::CheckHeader(image, name, maxBlocks);
    facts.valid = true;
    facts.used = info.usedBlocks;
    facts.encrypted = info.encrypted;
    facts.recordLength = info.recordLength;
    facts.lsn = LoadU32(image.data() + kBlkLsn);
    return true;
  } catch (const std::exception& e) {
    why = what + " is a damaged header (" + e.what() + ")";
    return false;
  }
}

// Whether every byte of image is the fill of a block that a transaction
// added: what a journal holds as the before image of a block that did not
// exist.
bool IsNewBlockImage(std::span<const std::byte> image) {
  return std::all_of(image.begin(), image.end(), [](std::byte b) { return b == kFreshFill; });
}

// What recovery will do to one table file named by a journal.
struct TkvFilePlan {
  std::string name;  // as the journal names it
  std::string path;  // the file in the folder
  bool exists = false;
  std::uint64_t size = 0;  // of the file, when it exists
  std::uint32_t blockSize = 0;
  std::vector<const TkvJournalBlock*> blocks;
  const TkvJournalBlock* header = nullptr;  // block 0, when journaled
  bool created = false;                     // the transaction created the file
  TkvHeaderFacts before;                    // block 0's images
  TkvHeaderFacts after;
  TkvHeaderFacts disk;                      // the header on disk
  std::vector<std::byte> diskHeader;        // its first bytes as read
};

[[noreturn]] void RaiseFileError(int number, const std::string& path, int error) {
  if (number == 6 && error == ENOSPC) RaiseServerError(199);
  RaiseServerError(number, {path, error, os::ErrorText(error)});
}

// The 16-byte block header of one image of a journal block.
void ReadImageHead(os::TkvFile& journal, const TkvJournalBlock& block, bool after,
                   std::span<std::byte, kBlockHeaderSize> head) {
  const os::TkvIoStatus status = journal.Read(after ? block.afterOffset : block.beforeOffset, head);
  if (!status.ok()) RaiseServerError(4, {journal.Path(), status.error, os::ErrorText(status.error)});
  if (status.bytes != head.size()) RaiseServerError(5, {journal.Path(), head.size()});
}

// The checks a transaction's images pass before any is applied.
struct TkvApplyChecks {
  // Fault checks of the content (header images as a table's open checks
  // them, counts, block numbers, blocks a transaction added, a made file's
  // own header); off only to measure what they cost.
  bool images = true;
  // Each named file needs its block 0 images (journals of the older form).
  bool headersRequired = false;
};

// Applies the images of one transaction (the whole journal of the older
// form, or one transaction of a state-2 journal): Plan checks every record
// against its file first, Apply writes.
class TkvJournalApplier {
 public:
  TkvJournalApplier(os::TkvFileSystem& fs, std::string folder, os::TkvFile& journal,
                    std::vector<const TkvJournalBlock*> blocks, TkvApplyChecks checks)
      : fs_(fs), folder_(std::move(folder)), journal_(journal), blocks_(std::move(blocks)), checks_(checks) {}

  // Checks every record against its file; false with why on the first fault.
  // Each file's checks live in PlanFile.
  bool Plan(std::string& why) {
    std::map<std::string, TkvFilePlan> byName;
    for (const TkvJournalBlock* entry : blocks_) {
      const TkvJournalBlock& block = *entry;
      TkvFilePlan& plan = byName[block.name];
      if (plan.blocks.empty()) {
        if (!IsPlainFileName(block.name, why)) return false;
        plan.name = block.name;
        plan.blockSize = block.blockSize;
      } else if (plan.blockSize != block.blockSize) {
        why = "\"" + block.name + "\" has records of block sizes " + std::to_string(plan.blockSize) + " and " +
              std::to_string(block.blockSize);
        return false;
      }
      for (const TkvJournalBlock* seen : plan.blocks) {
        if (seen->block == block.block) {
          why = "block " + std::to_string(block.block) + " of \"" + block.name + "\" appears twice";
          return false;
        }
      }
      plan.blocks.push_back(&block);
      if (block.block == 0) plan.header = &block;
    }
    std::map<std::string, std::string> folded;
    for (auto& [name, plan] : byName) {
      auto [it, added] = folded.emplace(Upper(name), name);
      if (!added) {
        why = "\"" + it->second + "\" and \"" + name + "\" name the same file";
        return false;
      }
      if (!PlanFile(plan, why)) return false;
      plans_.push_back(std::move(plan));
    }
    return true;
  }

  // Writes the chosen images; raises on the first failure.
  void Apply(bool after, TkvTransactionReport& report) {
    for (const TkvFilePlan& plan : plans_) {
      if (!after && plan.created) {
        if (plan.exists) {
          const os::TkvIoStatus status = fs_.Remove(plan.path);
          if (!status.ok() && status.error != ENOENT) {
            RaiseGeneralError(0x111, {status.error, os::ErrorText(status.error)});
          }
          report.deleted.push_back(plan.name);
        }
        continue;
      }
      ApplyFile(plan, after, report);
      report.written.push_back(plan.name);
    }
    const os::TkvIoStatus status = fs_.SyncFolder(FolderArg(folder_));
    if (!status.ok()) RaiseFileError(9, folder_, status.error);
  }

 private:
  bool PlanFile(TkvFilePlan& plan, std::string& why) {
    const std::string bs = std::to_string(plan.blockSize);
    const std::string quoted = "\"" + plan.name + "\"";
    // Every commit of this build journals block 0 of each file it writes (it
    // stamps the header with its number), so a journal of the older form
    // naming a file without it was cut short or had records moved.
    if (plan.header == nullptr && checks_.headersRequired) {
      why = quoted + " has no images of its block 0 (a journal cut short, or records moved from another file)";
      return false;
    }
    std::vector<std::byte> beforeHeader;
    std::vector<std::byte> afterHeader;
    if (plan.header != nullptr) {
      beforeHeader.resize(plan.blockSize);
      afterHeader.resize(plan.blockSize);
      ReadJournalImage(journal_, *plan.header, false, beforeHeader);
      ReadJournalImage(journal_, *plan.header, true, afterHeader);
      // A file the transaction made has no committed block 0: its before
      // image is the fill of a new block. Anything else must be a header.
      if (HasSignature(beforeHeader.data(), kSigFileHeader)) {
        const std::uint32_t size = LoadU32(beforeHeader.data() + kHdrBlockSize);
        if (size != plan.blockSize) {
          why = "the before image of block 0 of " + quoted + " is a header not of " + bs + "-byte blocks (it gives " +
                std::to_string(size) + ")";
          return false;
        }
      } else if (!checks_.images || IsNewBlockImage(beforeHeader)) {
        plan.created = true;
      } else {
        why = "the before image of block 0 of " + quoted +
              " is neither a header nor a new file's block (a damaged journal; nothing is deleted)";
        return false;
      }
      if (!HasSignature(afterHeader.data(), kSigFileHeader) ||
          LoadU32(afterHeader.data() + kHdrBlockSize) != plan.blockSize) {
        why = "the after image of block 0 of " + quoted + " is not a header of " + bs + "-byte blocks";
        return false;
      }
    }

    std::string actual;
    switch (fs_.FindName(FolderArg(folder_), plan.name, actual)) {
      case os::TkvNameMatch::Exact:
      case os::TkvNameMatch::Folded:
        plan.exists = true;
        plan.path = os::JoinPath(folder_, actual);
        break;
      case os::TkvNameMatch::Missing:
        plan.path = os::JoinPath(folder_, plan.name);
        break;
      case os::TkvNameMatch::Ambiguous:
        why = "two files of the folder match " + quoted;
        return false;
    }
    if (plan.exists) {
      os::TkvOpenOptions options;
      options.access = os::TkvFileAccess::ReadOnly;
      options.share = os::TkvFileShare::Shared;
      options.noFollow = true;
      os::TkvIoStatus status;
      auto file = fs_.Open(plan.path, options, status);
      if (file == nullptr) {
        why = quoted + " cannot be opened: " + os::ErrorText(status.error);
        return false;
      }
      std::vector<std::byte>& header = plan.diskHeader;
      header.resize(kHeaderReadSize);
      status = file->Read(0, header);
      if (status.ok()) {
        header.resize(status.bytes);
        status = file->Size(plan.size);
      }
      file->Close();
      if (!status.ok()) {
        why = quoted + " cannot be read: " + os::ErrorText(status.error);
        return false;
      }
      if (header.size() >= 32 && HasSignature(header.data(), kSigFileHeader) &&
          LoadU32(header.data() + kHdrBlockSize) != plan.blockSize) {
        why = quoted + " has blocks of " + std::to_string(LoadU32(header.data() + kHdrBlockSize)) +
              " bytes, the journal " + bs;
        return false;
      }
      plan.disk = HeaderFacts(header, plan.blockSize);
    }

    if (plan.header != nullptr) {
      if (checks_.images) {
        if (!CheckHeaders(plan, beforeHeader, afterHeader, why)) return false;
      } else {
        plan.before = HeaderFacts(beforeHeader, plan.blockSize);
        plan.after = HeaderFacts(afterHeader, plan.blockSize);
        if (!plan.after.valid) {
          why = "the after image of block 0 of " + quoted + " is not a header of " + bs + "-byte blocks";
          return false;
        }
      }
    }
    // A file without a sound header can only be one the transaction made
    // (a crash can leave it empty or half written); the journal then holds
    // its whole header.
    if (!plan.disk.valid && !plan.created) {
      why = quoted + (plan.exists ? " has no sound header" : " does not exist") + " and the journal did not create it";
      return false;
    }
    if (checks_.images && !plan.created) {
      // A commit leaves block 0 out of its journal only when an earlier
      // commit of the same transaction (a subset commit) stamped the header
      // with its number and that header is on disk.
      if (plan.header == nullptr && plan.disk.lsn != TransactionNumber()) {
        why = quoted + " has no images of its block 0 and its header on disk carries transaction " +
              std::to_string(plan.disk.lsn) + ", not the journal's " + std::to_string(TransactionNumber()) +
              " (records moved from another file?)";
        return false;
      }
      // The blocks the before image counts were on disk before the commit.
      const std::uint32_t counted = plan.header != nullptr ? plan.before.used : plan.disk.used;
      if (plan.size < static_cast<std::uint64_t>(counted) * plan.blockSize) {
        why = quoted + " holds " + std::to_string(plan.size / plan.blockSize) + " blocks, fewer than the " +
              std::to_string(counted) + " its header counts";
        return false;
      }
    }
    const std::uint32_t limit = plan.header != nullptr ? std::max(plan.before.used, plan.after.used) : plan.disk.used;
    for (const TkvJournalBlock* block : plan.blocks) {
      if (block->block >= limit) {
        why = "block " + std::to_string(block->block) + " of " + quoted + " lies past its " + std::to_string(limit) +
              " used blocks";
        return false;
      }
    }
    return !checks_.images || CheckBlocks(plan, why);
  }

  // The header images of block 0, checked as opening the table checks its
  // header, and against each other and the file: a commit never changes a
  // file's geometry or encryption and never gives blocks back, and the
  // header on disk is the before or the after image (or, for a file the
  // transaction made, a part of the after image).
  bool CheckHeaders(TkvFilePlan& plan, std::span<const std::byte> beforeHeader,
                    std::span<const std::byte> afterHeader, std::string& why) {
    const std::string quoted = "\"" + plan.name + "\"";
    const std::uint64_t maxSize = fs_.MaxFileSize(plan.path);
    const std::uint64_t maxBlocks = maxSize == 0 ? 2'147'483'647u : maxSize / plan.blockSize;
    if (!plan.created &&
        !CheckHeaderImage(beforeHeader, plan.name, maxBlocks, "the before image of block 0 of " + quoted, plan.before,
                          why)) {
      return false;
    }
    if (!CheckHeaderImage(afterHeader, plan.name, maxBlocks, "the after image of block 0 of " + quoted, plan.after,
                          why)) {
      return false;
    }
    const auto differ = [&](const TkvHeaderFacts& other, const std::string& what) {
      if (other.encrypted != plan.after.encrypted) {
        why = what + " of " + quoted + " is " + (other.encrypted ? "" : "not ") +
              "encrypted, the after image of its block 0 says " + (plan.after.encrypted ? "it is" : "it is not");
        return true;
      }
      if (other.recordLength != plan.after.recordLength) {
        why = what + " of " + quoted + " has records of " + std::to_string(other.recordLength) +
              " bytes, the after image of its block 0 " + std::to_string(plan.after.recordLength);
        return true;
      }
      return false;
    };
    if (!plan.created) {
      if (differ(plan.before, "the before image of block 0")) return false;
      if (plan.after.used < plan.before.used) {
        why = "the after image of block 0 of " + quoted + " gives " + std::to_string(plan.after.used) +
              " used blocks, its before image " + std::to_string(plan.before.used) +
              " (a commit never gives blocks back)";
        return false;
      }
    }
    if (plan.disk.valid) {
      if (differ(plan.disk, "the header on disk")) return false;
      if (plan.disk.used > plan.after.used) {
        why = "the header on disk of " + quoted + " gives " + std::to_string(plan.disk.used) +
              " used blocks, more than the " + std::to_string(plan.after.used) + " of the journal's after image";
        return false;
      }
    }
    if (plan.created && plan.exists) {
      // Only the transaction wrote this file: what it holds of block 0 is
      // the after image or not yet written (zeros), and it holds no block
      // past the after image's count. A live table fails this.
      const std::uint64_t end = static_cast<std::uint64_t>(plan.after.used) * plan.blockSize;
      bool agrees = plan.size <= end;
      for (std::size_t i = 0; agrees && i < plan.diskHeader.size(); ++i) {
        agrees = plan.diskHeader[i] == std::byte{0} || plan.diskHeader[i] == afterHeader[i];
      }
      if (!agrees) {
        why = "the journal says the transaction made " + quoted + ", but the file's own header" +
              (plan.disk.valid ? " (transaction " + std::to_string(plan.disk.lsn) + ", the journal's " +
                                     std::to_string(plan.after.lsn) + ")"
                               : "") +
              " says otherwise; nothing is deleted";
        return false;
      }
    }
    return true;
  }

  // The transaction's number: what its first after image carries (every
  // after image carries it).
  std::uint32_t TransactionNumber() {
    if (!number_) {
      std::array<std::byte, kBlockHeaderSize> head{};
      ReadImageHead(journal_, *blocks_.front(), true, head);
      number_ = LoadU32(head.data() + kBlkLsn);
    }
    return *number_;
  }

  // The images of every block against the file's counts and the
  // transaction: each after image carries its block's number and the one
  // transaction number of all of them; a block the transaction added (at
  // or past the before image's used count, every block of a file it made)
  // has a new block's fill as its before image, and every such block is in
  // the journal, so a journal cut at a record boundary is refused.
  bool CheckBlocks(const TkvFilePlan& plan, std::string& why) {
    const std::string quoted = "\"" + plan.name + "\"";
    const std::uint32_t firstAdded = plan.created ? 0 : plan.before.used;
    std::set<std::uint32_t> added;
    std::array<std::byte, kBlockHeaderSize> head{};
    for (const TkvJournalBlock* block : plan.blocks) {
      const std::string what = "block " + std::to_string(block->block) + " of " + quoted;
      ReadImageHead(journal_, *block, true, head);
      if (LoadU32(head.data() + kBlkNumber) != block->block) {
        why = "the after image of " + what + " carries block number " +
              std::to_string(LoadU32(head.data() + kBlkNumber));
        return false;
      }
      const std::uint32_t lsn = LoadU32(head.data() + kBlkLsn);
      if (lsn != TransactionNumber()) {
        why = "the after image of " + what + " carries transaction " + std::to_string(lsn) + ", the others " +
              std::to_string(TransactionNumber());
        return false;
      }
      if (plan.header != nullptr && block->block >= firstAdded) {
        ReadImageHead(journal_, *block, false, head);
        if (!IsNewBlockImage(head)) {
          why = "the before image of " + what + ", which the transaction added, is not a new block's";
          return false;
        }
        added.insert(block->block);
      }
    }
    if (plan.header != nullptr && added.size() != plan.after.used - firstAdded) {
      std::uint32_t missing = firstAdded;
      while (added.count(missing) != 0) ++missing;
      why = "block " + std::to_string(missing) + " of " + quoted +
            ", which the transaction added, has no images (a journal cut short?)";
      return false;
    }
    return true;
  }

  void ApplyFile(const TkvFilePlan& plan, bool after, TkvTransactionReport& report) {
    os::TkvOpenOptions options;
    options.access = os::TkvFileAccess::ReadWrite;
    options.share = os::TkvFileShare::Exclusive;
    options.create = plan.exists ? os::TkvFileCreate::OpenExisting : os::TkvFileCreate::OpenAlways;
    options.noFollow = true;
    os::TkvIoStatus status;
    auto file = fs_.Open(plan.path, options, status);
    if (file == nullptr) RaiseFileError(1, plan.path, status.error ? status.error : EIO);
    if (file->Access() != os::TkvFileAccess::ReadWrite) RaiseFileError(1, plan.path, EACCES);

    const TkvHeaderFacts& restored = plan.header != nullptr ? (after ? plan.after : plan.before) : plan.disk;
    // The scrambling follows the header being restored and the pad the
    // table's name selects, exactly as opening the table does.
    const bool encrypted = restored.encrypted;
    const bool secondPad = UsesSecondPad(plan.name);
    const std::uint64_t shift = BlockShiftOf(plan.blockSize);
    std::vector<std::byte> image(plan.blockSize);
    const auto write = [&](std::uint64_t offset) {
      status = file->Write(offset, image);
      if (!status.ok()) RaiseFileError(6, plan.path, status.error);
      if (status.bytes != image.size()) RaiseServerError(7, {plan.path, image.size()});
      ++report.blocks;
    };
    for (const TkvJournalBlock* block : plan.blocks) {
      if (block->block == 0 || block->block >= restored.used) continue;
      ReadJournalImage(journal_, *block, after, image);
      const std::uint64_t offset = static_cast<std::uint64_t>(block->block) << shift;
      if (encrypted) ScrambleBlock(image, offset, secondPad);
      write(offset);
    }
    // Block 0 last: it makes the restored blocks reachable.
    if (plan.header != nullptr) {
      ReadJournalImage(journal_, *plan.header, after, image);
      write(0);
      const std::uint64_t end = static_cast<std::uint64_t>(restored.used) << shift;
      std::uint64_t size = 0;
      status = file->Size(size);
      if (!status.ok()) RaiseServerError(8, {plan.path, 0, 0, status.error, os::ErrorText(status.error)});
      if (size > end) {
        status = file->SetEnd(end);
        if (!status.ok()) RaiseFileError(10, plan.path, status.error);
      }
    }
    status = file->Sync();
    if (!status.ok()) RaiseFileError(9, plan.path, status.error);
    status = file->Close();
    if (!status.ok()) RaiseFileError(3, plan.path, status.error);
  }

  os::TkvFileSystem& fs_;
  std::string folder_;
  os::TkvFile& journal_;
  std::vector<const TkvJournalBlock*> blocks_;
  TkvApplyChecks checks_;
  std::optional<std::uint32_t> number_;  // the transaction's, from its after images
  std::vector<TkvFilePlan> plans_;
};

// Journals in the order they were written: by number, others after them.
bool JournalOrder(const std::string& a, const std::string& b) {
  const auto number = [](const std::string& name) -> std::optional<std::uint64_t> {
    const std::string stem = name.substr(0, name.rfind('.'));
    if (stem.empty() || stem.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : stem) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
  };
  const auto na = number(a);
  const auto nb = number(b);
  if (na && nb) return *na != *nb ? *na < *nb : a < b;
  if (na.has_value() != nb.has_value()) return na.has_value();
  return a < b;
}

// ---- state-2 journals ----------------------------------------------------------

// One transaction of a state-2 journal.
struct TkvTxnImages {
  std::uint32_t number = 0;
  std::vector<const TkvJournalBlock*> blocks;
  std::set<std::string> files;  // as JournalNameKey gives them
  bool finished = false;
};

bool Intersect(const std::set<std::string>& a, const std::set<std::string>& b) {
  for (const std::string& name : a) {
    if (b.count(name) != 0) return true;
  }
  return false;
}

// The transactions of a valid journal, in the order they first appear.
std::vector<TkvTxnImages> SplitTransactions(os::TkvFile& journal, const TkvJournalContent& content) {
  std::vector<TkvTxnImages> txns;
  for (const TkvJournalBlock& block : content.blocks) {
    std::byte lsn[4];
    const os::TkvIoStatus status = journal.Read(block.afterOffset + kBlkLsn, lsn);
    if (!status.ok()) RaiseServerError(4, {journal.Path(), status.error, os::ErrorText(status.error)});
    if (status.bytes != sizeof lsn) RaiseServerError(5, {journal.Path(), sizeof lsn});
    const std::uint32_t number = LoadU32(lsn);
    auto it = std::find_if(txns.begin(), txns.end(), [number](const TkvTxnImages& t) { return t.number == number; });
    if (it == txns.end()) {
      txns.push_back({number, {}, {}, false});
      it = txns.end() - 1;
    }
    it->blocks.push_back(&block);
    it->files.insert(JournalNameKey(block.name));
  }
  return txns;
}

// Whether every after image of txn is what its file holds (unscrambled).
// Anything that cannot be read counts as not in place.
bool InPlace(os::TkvFileSystem& fs, const std::string& folder, os::TkvFile& journal, const TkvTxnImages& txn) {
  std::map<std::string, std::vector<const TkvJournalBlock*>> byName;
  for (const TkvJournalBlock* block : txn.blocks) byName[block->name].push_back(block);
  for (const auto& [name, blocks] : byName) {
    std::string actual;
    const os::TkvNameMatch match = fs.FindName(FolderArg(folder), name, actual);
    if (match != os::TkvNameMatch::Exact && match != os::TkvNameMatch::Folded) return false;
    os::TkvOpenOptions options;
    options.access = os::TkvFileAccess::ReadOnly;
    options.share = os::TkvFileShare::Shared;
    options.noFollow = true;
    os::TkvIoStatus status;
    auto file = fs.Open(os::JoinPath(folder, actual), options, status);
    if (file == nullptr) return false;
    const std::uint32_t blockSize = blocks.front()->blockSize;
    std::vector<std::byte> header(kHeaderReadSize);
    status = file->Read(0, header);
    if (!status.ok()) return false;
    header.resize(status.bytes);
    const TkvHeaderFacts facts = HeaderFacts(header, blockSize);
    std::vector<std::byte> disk(blockSize);
    std::vector<std::byte> after(blockSize);
    for (const TkvJournalBlock* block : blocks) {
      if (block->blockSize != blockSize) return false;
      const std::uint64_t offset = static_cast<std::uint64_t>(block->block) << BlockShiftOf(blockSize);
      status = file->Read(offset, disk);
      if (!status.ok() || status.bytes != disk.size()) return false;
      if (block->block != 0) {
        if (!facts.valid) return false;
        if (facts.encrypted) ScrambleBlock(disk, offset, UsesSecondPad(name));
      }
      ReadJournalImage(journal, *block, true, after);
      if (disk != after) return false;
    }
  }
  return true;
}

// Writes state 0 to a journal's header and syncs it.
bool NeutraliseJournal(os::TkvFileSystem& fs, const std::string& path) {
  os::TkvOpenOptions options;
  options.access = os::TkvFileAccess::ReadWrite;
  options.share = os::TkvFileShare::Exclusive;
  options.noFollow = true;
  os::TkvIoStatus status;
  auto file = fs.Open(path, options, status);
  if (file == nullptr || file->Access() != os::TkvFileAccess::ReadWrite) return false;
  const bool done = WriteJournalState(*file, kJournalIncomplete).ok();
  file->Close();
  return done;
}

std::string TransactionsText(const TkvJournalReport& report) {
  std::string text;
  for (const TkvTransactionReport& txn : report.transactions) {
    text += (text.empty() ? "" : "; ") + std::string("transaction ") + std::to_string(txn.number) + " " +
            std::string(JournalActionName(txn.action));
    if (txn.action == TkvJournalAction::Committed || txn.action == TkvJournalAction::RolledBack) {
      text += ", " + std::to_string(txn.blocks) + " blocks";
      if (!txn.deleted.empty()) text += ", " + std::to_string(txn.deleted.size()) + " new files deleted";
    }
  }
  return text;
}

void AddNames(std::vector<std::string>& to, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (std::find(to.begin(), to.end(), name) == to.end()) to.push_back(name);
  }
}

}  // namespace

// A journal file of the folder, read and checked.
struct TkvRecoveryEngine::TkvFound {
  std::string name;
  std::string path;
  std::unique_ptr<os::TkvFile> file;
  TkvJournalReadResult read = TkvJournalReadResult::Unreadable;
  TkvJournalContent content;
  std::string error;
  std::vector<TkvTxnImages> txns;  // a valid state-2 journal's
  std::set<std::string> files;     // every file those name

  bool Checksummed() const { return read == TkvJournalReadResult::Ok && content.state == kJournalChecksummed && content.valid; }
  bool Neutral() const {
    return read == TkvJournalReadResult::Ok &&
           (content.state == kJournalIncomplete || (content.state == kJournalChecksummed && !content.valid));
  }
  bool Broken() const { return read != TkvJournalReadResult::Ok; }
};

namespace {

using TkvFound = TkvRecoveryEngine::TkvFound;

// Opens and reads every journal named, in order.
std::vector<TkvFound> ReadJournals(os::TkvFileSystem& fs, const std::string& folder,
                                   const std::vector<std::string>& names, os::TkvFileShare share) {
  std::vector<TkvFound> found;
  for (const std::string& name : names) {
    TkvFound& f = found.emplace_back();
    f.name = name;
    f.path = os::JoinPath(folder, name);
    os::TkvOpenOptions options;
    options.access = os::TkvFileAccess::ReadOnly;
    options.share = share;
    options.noFollow = true;
    os::TkvIoStatus status;
    f.file = fs.Open(f.path, options, status);
    if (f.file == nullptr) {
      f.error = "cannot open it: " + os::ErrorText(status.error);
      continue;
    }
    f.read = ReadJournal(*f.file, f.content, f.error);
    if (!f.Checksummed()) continue;
    try {
      f.txns = SplitTransactions(*f.file, f.content);
    } catch (const std::exception& e) {
      f.read = TkvJournalReadResult::Unreadable;
      f.error = e.what();
      continue;
    }
    for (const TkvTxnImages& txn : f.txns) f.files.insert(txn.files.begin(), txn.files.end());
  }
  return found;
}

// The valid state-2 journals, oldest first, with their finished
// transactions marked.
std::vector<TkvFound*> MarkFinished(os::TkvFileSystem& fs, const std::string& folder, std::vector<TkvFound>& found) {
  std::vector<TkvFound*> valid;
  for (TkvFound& f : found) {
    if (f.Checksummed()) valid.push_back(&f);
  }
  std::stable_sort(valid.begin(), valid.end(),
                   [](const TkvFound* a, const TkvFound* b) { return a->content.sequence < b->content.sequence; });
  for (std::size_t i = 0; i < valid.size(); ++i) {
    for (TkvTxnImages& txn : valid[i]->txns) {
      for (std::size_t j = i + 1; j < valid.size() && !txn.finished; ++j) {
        if (valid[j]->content.sequence > valid[i]->content.sequence && Intersect(txn.files, valid[j]->files)) {
          txn.finished = true;
        }
      }
      if (!txn.finished) {
        try {
          txn.finished = InPlace(fs, folder, *valid[i]->file, txn);
        } catch (...) {
          txn.finished = false;
        }
      }
    }
  }
  return valid;
}

std::vector<std::string> JournalNames(os::TkvFileSystem& fs, const std::string& folder, std::string& error,
                                      TkvLogSink* log) {
  std::vector<std::string> journals;
  std::vector<os::TkvFolderEntry> entries;
  const os::TkvIoStatus listed = fs.ListFolder(FolderArg(folder), entries);
  if (!listed.ok()) {
    error = "the folder cannot be listed: " + os::ErrorText(listed.error);
    return journals;
  }
  for (const auto& entry : entries) {
    if (entry.isFolder || !IsJournalFileName(entry.name)) continue;
    // A FIFO or device under a journal's name holds no journal and must not
    // be opened (a FIFO would wait for a writer).
    if (!entry.isRegular) {
      if (log != nullptr) log->WriteLine("Recovery skips " + os::JoinPath(folder, entry.name) + ": not a regular file");
      continue;
    }
    journals.push_back(entry.name);
  }
  std::sort(journals.begin(), journals.end(), JournalOrder);
  return journals;
}

}  // namespace

std::string_view JournalActionName(TkvJournalAction action) {
  switch (action) {
    case TkvJournalAction::Committed: return "committed";
    case TkvJournalAction::RolledBack: return "rolled back";
    case TkvJournalAction::Discarded: return "discarded";
    case TkvJournalAction::Kept: return "kept";
    case TkvJournalAction::Invalid: return "invalid";
    case TkvJournalAction::Unreadable: return "unreadable";
    case TkvJournalAction::ApplyFailed: return "not applied";
    case TkvJournalAction::Finished: return "finished";
  }
  return "";
}

TkvRecoveryEngine::TkvRecoveryEngine(os::TkvFileSystem& fileSystem, TkvRecoveryPolicy policy, TkvLogSink* log,
                                     bool echoToStderr)
    : fs_(fileSystem), policy_(policy), log_(log), echo_(echoToStderr) {}

std::vector<TkvFolderRecovery> TkvRecoveryEngine::RecoverJournals(std::span<const TkvRecoveryFolder> folders) {
  std::vector<TkvFolderRecovery> reports;
  reports.reserve(folders.size());
  for (const TkvRecoveryFolder& folder : folders) reports.push_back(RecoverFolder(folder));
  return reports;
}

bool TkvRecoveryEngine::NeedsRecovery(os::TkvFileSystem& fileSystem, const std::string& folder, std::string* reason) {
  std::string error;
  const std::vector<std::string> names = JournalNames(fileSystem, folder, error, nullptr);
  const auto say = [&](const std::string& text) {
    if (reason != nullptr) *reason = text;
    return true;
  };
  if (!error.empty()) return say(error);
  if (names.empty()) return false;
  std::vector<TkvFound> found = ReadJournals(fileSystem, folder, names, os::TkvFileShare::Shared);
  for (const TkvFound& f : found) {
    if (f.Broken()) return say("journal " + f.name + " cannot be checked: " + f.error);
    if (f.content.state == kJournalComplete) return say("journal " + f.name + " waits for recovery");
  }
  for (const TkvFound* f : MarkFinished(fileSystem, folder, found)) {
    for (const TkvTxnImages& txn : f->txns) {
      if (!txn.finished) return say("journal " + f->name + " waits for recovery");
    }
  }
  return false;
}

TkvFolderRecovery TkvRecoveryEngine::RecoverFolder(const TkvRecoveryFolder& folder, bool lockHeld) {
  TkvFolderRecovery result;
  result.name = folder.name;
  result.path = folder.path;
  os::TkvFileInfo info;
  if (!fs_.Info(FolderArg(folder.path), info).ok() || !info.isFolder) {
    result.missing = true;
    return result;
  }
  std::string error;
  const std::vector<std::string> journals = JournalNames(fs_, folder.path, error, log_);
  if (!error.empty()) {
    result.fenced = true;
    result.fenceReason = error;
    return result;
  }
  // Run records of table swaps are recovered after the journals.
  const bool swaps = HasSwapRecords(fs_, folder.path);
  if (journals.empty() && !swaps) return result;

  os::TkvProcessLock lock;
  if (!lockHeld) {
    int lockError = 0;
    switch (lock.TryAcquire(os::JoinPath(folder.path, kFolderLockName), lockError)) {
      case os::TkvLockResult::Acquired: break;
      case os::TkvLockResult::HeldElsewhere:
        result.busy = true;
        result.fenceReason = "another process holds the folder";
        return result;
      case os::TkvLockResult::Failed:
        result.fenced = true;
        result.fenceReason = "the folder's lock file cannot be taken: " + os::ErrorText(lockError);
        return result;
    }
  }
  std::vector<TkvFound> found = ReadJournals(fs_, folder.path, journals, os::TkvFileShare::Exclusive);
  // Journals of the older form, and those that cannot be read, one by one;
  // then the slots together.
  bool blocked = false;
  for (TkvFound& f : found) {
    if (f.Broken()) blocked = true;
    if (f.Broken() || f.content.state == kJournalComplete) RecoverJournal(result, f);
  }
  RecoverChecksummed(result, found, blocked);
  // The swaps, once every journal is dealt with (and neutralised): a swap
  // renames files the journals may name.
  if (swaps && !result.fenced) {
    result.swaps = RecoverSwaps(fs_, folder.path);
    for (const TkvSwapReport& swap : result.swaps) ReportSwap(result, swap);
  }
  return result;
}

void TkvRecoveryEngine::ReportSwap(const TkvFolderRecovery& folder, const TkvSwapReport& swap) {
  std::string text = "Table swap " + swap.file + " in " + folder.path;
  if (!swap.sourceTable.empty()) text += " (table " + swap.sourceTable + ", " + std::string(SwapPhaseName(swap.phase)) + ")";
  text += ": " + std::string(SwapOutcomeName(swap.outcome));
  if (!swap.error.empty()) text += ": " + swap.error;
  if (log_ != nullptr) log_->WriteLine(text);
  if (echo_) std::cerr << text << "\n";
}

void TkvRecoveryEngine::RecoverJournal(TkvFolderRecovery& folder, TkvFound& found) {
  TkvJournalReport report;
  report.file = found.name;
  report.state = found.content.state;
  const std::string& journalName = found.name;
  const auto fence = [&](const std::string& reason) {
    if (!folder.fenced) folder.fenceReason = reason;
    folder.fenced = true;
  };
  if (found.read == TkvJournalReadResult::Unreadable) {
    report.action = TkvJournalAction::Unreadable;
    report.error = found.error;
    fence("journal " + journalName + " cannot be read");
    folder.journals.push_back(report);
    Report(folder, folder.journals.back(), kErrorProcessingFile, kCannotRecover);
    return;
  }
  if (found.read == TkvJournalReadResult::Invalid) {
    report.action = TkvJournalAction::Invalid;
    report.error = found.error;
    fence("journal " + journalName + " is not a valid journal");
    folder.journals.push_back(report);
    Report(folder, folder.journals.back(), kErrorProcessingJournal, kCannotRecover);
    return;
  }
  if (policy_ == TkvRecoveryPolicy::Keep) {
    report.action = TkvJournalAction::Kept;
    fence("journal " + journalName + " is kept by the recovery policy");
    folder.journals.push_back(report);
    Report(folder, folder.journals.back(), kCompleteJournalFound, kRecoveryPossible);
    return;
  }

  const bool after = policy_ == TkvRecoveryPolicy::Commit;
  std::vector<const TkvJournalBlock*> blocks;
  for (const TkvJournalBlock& block : found.content.blocks) blocks.push_back(&block);
  TkvJournalApplier applier(fs_, folder.path, *found.file, std::move(blocks), {imageChecks_, imageChecks_});
  std::string error;
  bool planned = false;
  try {
    planned = applier.Plan(error);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!planned) {
    report.action = TkvJournalAction::Invalid;
    report.error = error;
    fence("journal " + journalName + " failed its checks");
    folder.journals.push_back(report);
    Report(folder, folder.journals.back(), kErrorProcessingJournal, kCannotRecover);
    return;
  }
  TkvTransactionReport applied;
  try {
    applier.Apply(after, applied);
  } catch (const std::exception& e) {
    report.blocks = applied.blocks;
    report.action = TkvJournalAction::ApplyFailed;
    report.error = e.what();
    fence("journal " + journalName + " could not be applied");
    folder.journals.push_back(report);
    Report(folder, folder.journals.back(), kErrorProcessingJournal, kCannotRecover);
    return;
  }
  report.blocks = applied.blocks;
  report.written = applied.written;
  report.deleted = applied.deleted;
  report.action = after ? TkvJournalAction::Committed : TkvJournalAction::RolledBack;
  // Until its deletion is durable the journal could come back and replay
  // over newer blocks, so the folder waits for the next recovery.
  found.file->Close();
  found.file.reset();
  const os::TkvIoStatus removed = fs_.Remove(found.path);
  const os::TkvIoStatus synced = fs_.SyncFolder(FolderArg(folder.path));
  if (!removed.ok() || !synced.ok()) {
    report.error = "the journal could not be deleted: " + os::ErrorText(!removed.ok() ? removed.error : synced.error);
    fence("applied journal " + journalName + " could not be deleted");
  }
  folder.journals.push_back(report);
  Report(folder, folder.journals.back(), kCompleteJournalFound, kRecoveryPossible);
}

void TkvRecoveryEngine::RecoverChecksummed(TkvFolderRecovery& folder, std::vector<TkvFound>& found, bool blocked) {
  const auto fence = [&](const std::string& reason) {
    if (!folder.fenced) folder.fenceReason = reason;
    folder.fenced = true;
  };
  const std::vector<TkvFound*> valid = MarkFinished(fs_, folder.path, found);
  std::vector<TkvJournalReport> reports(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    reports[i].file = valid[i]->name;
    reports[i].state = kJournalChecksummed;
    reports[i].sequence = valid[i]->content.sequence;
    reports[i].action = TkvJournalAction::Finished;
    folder.highestSequence = std::max(folder.highestSequence, valid[i]->content.sequence);
    for (const TkvTxnImages& txn : valid[i]->txns) {
      TkvTransactionReport t;
      t.number = txn.number;
      t.action = txn.finished ? TkvJournalAction::Finished : TkvJournalAction::Kept;
      reports[i].transactions.push_back(t);
    }
  }
  // The transactions to apply: (journal, transaction) of those not finished.
  std::vector<std::pair<std::size_t, std::size_t>> open;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    for (std::size_t t = 0; t < valid[i]->txns.size(); ++t) {
      if (!valid[i]->txns[t].finished) open.emplace_back(i, t);
    }
  }

  // Every valid journal stays (and the folder is fenced) unless all of them
  // could be dealt with.
  bool keep = blocked && !valid.empty();
  if (keep) {
    for (std::size_t i = 0; i < valid.size(); ++i) {
      reports[i].action = TkvJournalAction::Kept;
      reports[i].error = "another journal of the folder cannot be recovered";
    }
    fence("journal " + valid.front()->name + " waits for the other journals of the folder");
  } else if (!open.empty() && policy_ == TkvRecoveryPolicy::Keep) {
    keep = true;
    for (const auto& [i, t] : open) reports[i].action = TkvJournalAction::Kept;
    fence("journal " + valid[open.front().first]->name + " is kept by the recovery policy");
  } else if (!open.empty()) {
    const bool after = policy_ == TkvRecoveryPolicy::Commit;
    std::vector<std::unique_ptr<TkvJournalApplier>> appliers;
    for (const auto& [i, t] : open) {
      auto applier = std::make_unique<TkvJournalApplier>(fs_, folder.path, *valid[i]->file, valid[i]->txns[t].blocks,
                                                         TkvApplyChecks{imageChecks_, false});
      std::string error;
      bool planned = false;
      try {
        planned = applier->Plan(error);
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (!planned) {
        keep = true;
        reports[i].action = TkvJournalAction::Invalid;
        reports[i].transactions[t].action = TkvJournalAction::Invalid;
        reports[i].error = "transaction " + std::to_string(valid[i]->txns[t].number) + ": " + error;
        fence("journal " + valid[i]->name + " failed its checks");
        break;
      }
      appliers.push_back(std::move(applier));
    }
    if (!keep) {
      // Commit in the order written, undo newest first.
      std::vector<std::size_t> order(open.size());
      for (std::size_t k = 0; k < order.size(); ++k) order[k] = after ? k : order.size() - 1 - k;
      for (const std::size_t k : order) {
        const auto [i, t] = open[k];
        TkvTransactionReport& txn = reports[i].transactions[t];
        try {
          appliers[k]->Apply(after, txn);
        } catch (const std::exception& e) {
          keep = true;
          txn.action = TkvJournalAction::ApplyFailed;
          reports[i].action = TkvJournalAction::ApplyFailed;
          reports[i].error = "transaction " + std::to_string(txn.number) + ": " + e.what();
          fence("journal " + valid[i]->name + " could not be applied");
          break;
        }
        txn.action = after ? TkvJournalAction::Committed : TkvJournalAction::RolledBack;
        if (reports[i].action == TkvJournalAction::Finished) reports[i].action = txn.action;
        reports[i].blocks += txn.blocks;
        AddNames(reports[i].written, txn.written);
        AddNames(reports[i].deleted, txn.deleted);
      }
    }
  }

  // Dealt with: each valid journal is neutralised, oldest first (an older
  // one may lean on a newer one), before the folder takes writes.
  std::vector<TkvFound*> gone;
  if (!keep) {
    for (std::size_t i = 0; i < valid.size(); ++i) {
      valid[i]->file->Close();
      valid[i]->file.reset();
      if (!NeutraliseJournal(fs_, valid[i]->path)) {
        reports[i].error = "the journal could not be cleared";
        fence("journal " + valid[i]->name + " could not be cleared after recovery");
        break;
      }
      gone.push_back(valid[i]);
    }
  }
  std::vector<TkvJournalReport> neutral;
  for (TkvFound& f : found) {
    if (!f.Neutral()) continue;
    TkvJournalReport report;
    report.file = f.name;
    report.state = f.content.state;
    report.action = TkvJournalAction::Discarded;
    if (!f.content.incomplete.empty()) report.error = f.content.incomplete;
    neutral.push_back(report);
    gone.push_back(&f);
  }
  bool removedAny = false;
  std::vector<std::string> stayed;
  for (TkvFound* f : gone) {
    if (f->file != nullptr) {
      f->file->Close();
      f->file.reset();
    }
    if (fs_.Remove(f->path).ok()) {
      removedAny = true;
    } else {
      stayed.push_back(f->name);
    }
  }
  // A neutral journal that stays behind is harmless.
  if (removedAny) fs_.SyncFolder(FolderArg(folder.path));
  const auto noteStayed = [&](TkvJournalReport& report) {
    if (std::find(stayed.begin(), stayed.end(), report.file) != stayed.end() && report.error.empty()) {
      report.error = "the neutral journal could not be deleted";
    }
  };
  for (TkvJournalReport& report : reports) {
    noteStayed(report);
    folder.journals.push_back(report);
    const bool failed = report.action == TkvJournalAction::Invalid || report.action == TkvJournalAction::ApplyFailed;
    Report(folder, folder.journals.back(), failed ? kErrorProcessingJournal : kCompleteJournalFound,
           failed ? kCannotRecover : kRecoveryPossible);
  }
  for (TkvJournalReport& report : neutral) {
    noteStayed(report);
    folder.journals.push_back(report);
    Report(folder, folder.journals.back(), kIncompleteJournalFound, kRecoveryImpossible);
  }
}

void TkvRecoveryEngine::Report(const TkvFolderRecovery& folder, const TkvJournalReport& report,
                               std::string_view first, std::string_view second) {
  std::string line(kRecoveryCaption);
  line += ": ";
  line += first;
  line += " ";
  line += second;
  if (!folder.name.empty()) line += " Alias " + folder.name + ",";
  line += " folder " + folder.path + ", file " + report.file + ": " + std::string(JournalActionName(report.action));
  if (report.state == kJournalChecksummed && !report.transactions.empty()) {
    line += " (sequence " + std::to_string(report.sequence) + "; " + TransactionsText(report) + ")";
  } else if (report.action == TkvJournalAction::Committed || report.action == TkvJournalAction::RolledBack) {
    line += " (" + std::to_string(report.blocks) + " blocks";
    if (!report.deleted.empty()) line += ", " + std::to_string(report.deleted.size()) + " new files deleted";
    line += ")";
  }
  if (report.action == TkvJournalAction::Kept) {
    line += policy_ == TkvRecoveryPolicy::Keep ? " (policy keep; the folder refuses writes until recovered)"
                                               : " (the folder refuses writes until recovered)";
  }
  if (!report.error.empty()) line += ": " + report.error;
  if (log_ != nullptr) log_->WriteLine(line);
  if (echo_) std::cerr << line << "\n";
}

}  // namespace tabulon
