#include "txn/recovery_engine.h"

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <map>
#include <memory>
#include <optional>

#include "base/exceptions.h"
#include "os/process_lock.h"
#include "storage/file_header.h"
#include "storage/scramble.h"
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
};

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
  return facts;
}

// What recovery will do to one table file named by a journal.
struct TkvFilePlan {
  std::string name;  // as the journal names it
  std::string path;  // the file in the folder
  bool exists = false;
  std::uint32_t blockSize = 0;
  std::vector<const TkvJournalBlock*> blocks;
  const TkvJournalBlock* header = nullptr;  // block 0, when journaled
  bool created = false;                     // the transaction created the file
  TkvHeaderFacts before;                    // block 0's images
  TkvHeaderFacts after;
  TkvHeaderFacts disk;                      // the header on disk
};

[[noreturn]] void RaiseFileError(int number, const std::string& path, int error) {
  if (number == 6 && error == ENOSPC) RaiseServerError(199);
  RaiseServerError(number, {path, error, os::ErrorText(error)});
}

class TkvJournalApplier {
 public:
  TkvJournalApplier(os::TkvFileSystem& fs, std::string folder, os::TkvFile& journal, const TkvJournalContent& content)
      : fs_(fs), folder_(std::move(folder)), journal_(journal), content_(content) {}

  // Checks every record against its file; false with why on the first fault.
  bool Plan(std::string& why) {
    std::map<std::string, TkvFilePlan> byName;
    for (const TkvJournalBlock& block : content_.blocks) {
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
  void Apply(bool after, TkvJournalReport& report) {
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
    if (plan.header != nullptr) {
      std::vector<std::byte> image(plan.blockSize);
      ReadJournalImage(journal_, *plan.header, false, image);
      plan.before = HeaderFacts(image, plan.blockSize);
      if (!plan.before.valid) {
        if (HasSignature(image.data(), kSigFileHeader)) {
          why = "the before image of block 0 of \"" + plan.name + "\" is a damaged header or not of " + bs +
                "-byte blocks";
          return false;
        }
        plan.created = true;
      }
      ReadJournalImage(journal_, *plan.header, true, image);
      plan.after = HeaderFacts(image, plan.blockSize);
      if (!plan.after.valid) {
        why = "the after image of block 0 of \"" + plan.name + "\" is not a header of " + bs + "-byte blocks";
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
        why = "two files of the folder match \"" + plan.name + "\"";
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
        why = "\"" + plan.name + "\" cannot be opened: " + os::ErrorText(status.error);
        return false;
      }
      std::vector<std::byte> header(kHeaderReadSize);
      status = file->Read(0, header);
      file->Close();
      if (!status.ok()) {
        why = "\"" + plan.name + "\" cannot be read: " + os::ErrorText(status.error);
        return false;
      }
      header.resize(status.bytes);
      if (status.bytes >= 32 && HasSignature(header.data(), kSigFileHeader) &&
          LoadU32(header.data() + kHdrBlockSize) != plan.blockSize) {
        why = "\"" + plan.name + "\" has blocks of " + std::to_string(LoadU32(header.data() + kHdrBlockSize)) +
              " bytes, the journal " + bs;
        return false;
      }
      plan.disk = HeaderFacts(header, plan.blockSize);
    }
    // A file without a sound header can only be one the transaction made
    // (a crash can leave it empty or half written); the journal then holds
    // its whole header.
    if (!plan.disk.valid && !plan.created) {
      why = "\"" + plan.name + (plan.exists ? "\" has no sound header" : "\" does not exist") +
            " and the journal did not create it";
      return false;
    }
    const std::uint32_t limit = plan.header != nullptr ? std::max(plan.before.used, plan.after.used) : plan.disk.used;
    for (const TkvJournalBlock* block : plan.blocks) {
      if (block->block >= limit) {
        why = "block " + std::to_string(block->block) + " of \"" + plan.name + "\" lies past its " +
              std::to_string(limit) + " used blocks";
        return false;
      }
    }
    return true;
  }

  void ApplyFile(const TkvFilePlan& plan, bool after, TkvJournalReport& report) {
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
  const TkvJournalContent& content_;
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

TkvFolderRecovery TkvRecoveryEngine::RecoverFolder(const TkvRecoveryFolder& folder, bool lockHeld) {
  TkvFolderRecovery result;
  result.name = folder.name;
  result.path = folder.path;
  os::TkvFileInfo info;
  if (!fs_.Info(FolderArg(folder.path), info).ok() || !info.isFolder) {
    result.missing = true;
    return result;
  }
  std::vector<os::TkvFolderEntry> entries;
  const os::TkvIoStatus listed = fs_.ListFolder(FolderArg(folder.path), entries);
  if (!listed.ok()) {
    result.fenced = true;
    result.fenceReason = "the folder cannot be listed: " + os::ErrorText(listed.error);
    return result;
  }
  std::vector<std::string> journals;
  for (const auto& entry : entries) {
    if (entry.isFolder || !IsJournalFileName(entry.name)) continue;
    // A FIFO or device under a journal's name holds no journal and must not
    // be opened (a FIFO would wait for a writer).
    if (!entry.isRegular) {
      if (log_ != nullptr) {
        log_->WriteLine("Recovery skips " + os::JoinPath(folder.path, entry.name) + ": not a regular file");
      }
      continue;
    }
    journals.push_back(entry.name);
  }
  const bool swaps = HasSwapRecords(fs_, folder.path);
  if (journals.empty() && !swaps) return result;
  std::sort(journals.begin(), journals.end(), JournalOrder);

  os::TkvProcessLock lock;
  if (!lockHeld) {
    int error = 0;
    switch (lock.TryAcquire(os::JoinPath(folder.path, kFolderLockName), error)) {
      case os::TkvLockResult::Acquired: break;
      case os::TkvLockResult::HeldElsewhere:
        result.busy = true;
        result.fenceReason = "another process holds the folder";
        return result;
      case os::TkvLockResult::Failed:
        result.fenced = true;
        result.fenceReason = "the folder's lock file cannot be taken: " + os::ErrorText(error);
        return result;
    }
  }
  for (const std::string& journal : journals) RecoverJournal(result, journal);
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

void TkvRecoveryEngine::RecoverJournal(TkvFolderRecovery& folder, const std::string& journalName) {
  TkvJournalReport report;
  report.file = journalName;
  const std::string path = os::JoinPath(folder.path, journalName);
  const auto fence = [&](const std::string& reason) {
    if (!folder.fenced) folder.fenceReason = reason;
    folder.fenced = true;
  };

  os::TkvOpenOptions options;
  options.access = os::TkvFileAccess::ReadOnly;
  options.share = os::TkvFileShare::Exclusive;
  options.noFollow = true;
  os::TkvIoStatus status;
  std::unique_ptr<os::TkvFile> journal = fs_.Open(path, options, status);
  TkvJournalContent content;
  std::string error;
  TkvJournalReadResult read = TkvJournalReadResult::Unreadable;
  if (journal == nullptr) {
    error = "cannot open it: " + os::ErrorText(status.error);
  } else {
    read = ReadJournal(*journal, content, error);
  }
  report.state = content.state;
  if (read == TkvJournalReadResult::Unreadable) {
    report.action = TkvJournalAction::Unreadable;
    report.error = error;
    fence("journal " + journalName + " cannot be read");
    folder.journals.push_back(report);
    Report(folder, folder.journals.back(), kErrorProcessingFile, kCannotRecover);
    return;
  }
  if (read == TkvJournalReadResult::Invalid) {
    report.action = TkvJournalAction::Invalid;
    report.error = error;
    fence("journal " + journalName + " is not a valid journal");
    folder.journals.push_back(report);
    Report(folder, folder.journals.back(), kErrorProcessingJournal, kCannotRecover);
    return;
  }

  const auto deleteJournal = [&]() {
    journal->Close();
    journal.reset();
    const os::TkvIoStatus removed = fs_.Remove(path);
    const os::TkvIoStatus synced = fs_.SyncFolder(FolderArg(folder.path));
    if (!removed.ok() || !synced.ok()) {
      report.error = "the journal could not be deleted: " + os::ErrorText(!removed.ok() ? removed.error : synced.error);
      return false;
    }
    return true;
  };

  if (content.state == kJournalIncomplete) {
    // Its commit never reached the tables: nothing to apply. A state-0
    // journal that stays behind is harmless.
    report.action = TkvJournalAction::Discarded;
    deleteJournal();
    folder.journals.push_back(report);
    Report(folder, folder.journals.back(), kIncompleteJournalFound, kRecoveryImpossible);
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
  TkvJournalApplier applier(fs_, folder.path, *journal, content);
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
  try {
    applier.Apply(after, report);
  } catch (const std::exception& e) {
    report.action = TkvJournalAction::ApplyFailed;
    report.error = e.what();
    fence("journal " + journalName + " could not be applied");
    folder.journals.push_back(report);
    Report(folder, folder.journals.back(), kErrorProcessingJournal, kCannotRecover);
    return;
  }
  report.action = after ? TkvJournalAction::Committed : TkvJournalAction::RolledBack;
  // Until its deletion is durable the journal could come back and replay
  // over newer blocks, so the folder waits for the next recovery.
  if (!deleteJournal()) fence("applied journal " + journalName + " could not be deleted");
  folder.journals.push_back(report);
  Report(folder, folder.journals.back(), kCompleteJournalFound, kRecoveryPossible);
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
  if (report.action == TkvJournalAction::Committed || report.action == TkvJournalAction::RolledBack) {
    line += " (" + std::to_string(report.blocks) + " blocks";
    if (!report.deleted.empty()) line += ", " + std::to_string(report.deleted.size()) + " new files deleted";
    line += ")";
  }
  if (report.action == TkvJournalAction::Kept) line += " (policy keep; the folder refuses writes until recovered)";
  if (!report.error.empty()) line += ": " + report.error;
  if (log_ != nullptr) log_->WriteLine(line);
  if (echo_) std::cerr << line << "\n";
}

}  // namespace tabulon
