// TkvJournalSlots: the journal files of one folder's transaction manager
// ("slots", named "J<n>.KV$") and the group commit that fills them;
// TkvSlotJournal: one journaled commit's side of them, the buffer manager's
// journal seam.
//
// A journaled commit hands its images to the slots, which make them durable
// with one vectored write and one fdatasync of a state-2 journal (see
// journal_file.h). Commits that arrive while a write is in flight wait and
// share the next one: the first of them writes for all. Their files are
// disjoint, because each holds the content locks of the tables it writes,
// and each then writes and syncs its own tables. A group never spans
// folders: every folder has its own slots.
//
// A slot is made when a write needs one: written to its size with zeros
// (not fallocate, whose unwritten extents would make the first journal
// write a metadata change), then synced with its folder, once. A journal
// larger than its slot grows the slot the same way first.
//
// Reuse is oldest first. A slot is rewritten only when it is neutral, or
// when it holds the folder's oldest valid journal and every commit in it
// has its table writes durable (Finished); otherwise another slot is made
// (up to kMaxSlots) or the writer waits. Recovery counts a transaction as
// finished when a journal with a higher sequence names one of its files (a
// later commit could write that file only after this one's tables were
// durable), so a journal must stay while an older valid one may lean on it.
//
// Neutralising a slot is writing state 0 to its header and syncing it. It is
// lazy: Neutralise does it for the slots that name files about to be
// written without a journal, deleted, renamed or recreated, and for every
// older valid slot that shares a file with one it neutralises (which might
// lean on it), oldest first, each once its commits are durable. Close
// neutralises every slot, oldest first, deletes them and syncs the folder.
//
// Failures: a write or sync of a journal that fails leaves no valid journal
// (its slot is neutralised at once); when even that fails, the slot is kept
// and every member of its group is told so (Kept): the folder must then be
// fenced. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/log_sink.h"
#include "os/file_system.h"
#include "storage/buffer_manager.h"

namespace tabulon {

class TkvJournalSlots;

// Counts since the slots were made; for tests and benchmarks.
struct TkvJournalStats {
  std::uint64_t writes = 0;        // journal writes (one per group)
  std::uint64_t commits = 0;       // commits made durable by them
  std::uint64_t slotsMade = 0;     // slot files created
  std::uint64_t grown = 0;         // slot growths
  std::uint64_t neutralised = 0;   // state-0 writes
  std::uint64_t queued = 0;        // commits waiting for a journal write now
};

// One journaled commit. Its images stay referenced, not copied, until the
// write that takes them is durable: the commit that owns them waits for it.
class TkvSlotJournal final : public TkvCommitJournal {
 public:
  // slots, fileSystem must outlive it; folder is the folder's path as the
  // manager knows it (table files named by another spelling of it are
  // resolved once).
  TkvSlotJournal(TkvJournalSlots& slots, os::TkvFileSystem& fileSystem, std::string folder);
  // Gives up a part that is neither finished nor kept (as Abandon).
  ~TkvSlotJournal() override;

  // Bytes the tables will grow by; MarkComplete refuses (server error 199)
  // before anything is written when the disk has less free.
  void SetTableGrowth(std::uint64_t bytes) { tableGrowth_ = bytes; }

  // The seam. AddImages refuses a file outside the folder or a name too long
  // for the record (internal error); the same block given again replaces
  // its images. MarkComplete writes them (sharing the write with others);
  // once it has returned, later AddImages and MarkComplete calls are ignored
  // (a commit retried after a failed table write sends the same images).
  // A MarkComplete that raises left no valid journal of this commit, unless
  // Kept() says otherwise.
  void AddImages(const std::string& fileName, std::uint32_t block, std::uint32_t blockSize,
                 std::span<const std::byte> before, std::span<const std::byte> after) override;
  void MarkComplete() override;
  // Syncs the folder when the commit created a table file, then tells the
  // slots the commit's table writes are durable.
  void Finish() noexcept override;
  // The commit will not happen: a journal already written is neutralised.
  void Abandon() noexcept override;

  // Whether MarkComplete returned: table writes may have begun.
  bool IsComplete() const { return complete_; }
  // From now on the journal stays as it is (recovery will deal with it).
  void Keep() noexcept;
  bool Kept() const { return kept_; }
  // Set when Finish could not make new table files durable, or Abandon
  // could not neutralise: the folder must refuse writes until recovery.
  bool NeedsFence() const { return needsFence_; }
  const std::string& FenceReason() const { return fenceReason_; }
  // The slot's file name ("J<n>.KV$"), once written; empty before.
  std::string SlotName() const;

 private:
  friend class TkvJournalSlots;
  struct Record {
    std::string name;
    std::uint32_t block = 0;
    std::uint32_t blockSize = 0;
    std::span<const std::byte> before;
    std::span<const std::byte> after;
  };
  enum class State : std::uint8_t { Idle, Queued, Writing, Written, Failed, Finished, Kept };

  TkvJournalSlots& slots_;
  os::TkvFileSystem& fs_;
  std::string folder_;
  std::string canonicalFolder_;
  std::string sameFolder_;
  std::uint64_t tableGrowth_ = 0;
  std::vector<Record> records_;
  std::set<std::string> files_;         // the names written, upper-cased
  std::set<std::string> createdFiles_;  // files the commit makes
  bool complete_ = false;
  bool kept_ = false;
  bool needsFence_ = false;
  std::string fenceReason_;
  // Guarded by the slots' mutex.
  State state_ = State::Idle;
  int slot_ = -1;
  std::exception_ptr failure_;
};

class TkvJournalSlots {
 public:
  static constexpr std::size_t kMaxSlots = 8;
  static constexpr std::uint64_t kDefaultSlotSize = 256 * 1024;

  // fileSystem must outlive the slots; log may be null. A new slot is
  // written to slotSize bytes (at least 64 KiB). No file is made before the
  // first write.
  TkvJournalSlots(os::TkvFileSystem& fileSystem, std::string folder, TkvLogSink* log = nullptr,
                  std::uint64_t slotSize = kDefaultSlotSize);
  // Closes (see Close).
  ~TkvJournalSlots();
  TkvJournalSlots(const TkvJournalSlots&) = delete;
  TkvJournalSlots& operator=(const TkvJournalSlots&) = delete;

  // Journals get sequence numbers from next on (recovery found next - 1 as
  // the highest). Before the first write.
  void SetNextSequence(std::uint64_t next);

  // Neutralises, oldest first, every valid slot naming one of files (full
  // paths or plain names, compared without regard to case) and every older
  // valid slot sharing a file with one it neutralises; each waits until its
  // commits' table writes are durable. Raises server error 183 when a slot
  // to neutralise is kept or its state-0 write fails (it is then kept): the
  // folder must be fenced.
  void Neutralise(std::span<const std::string> files);

  // Neutralises every slot oldest first, deletes them and syncs the folder.
  // A slot that is kept, or that cannot be neutralised, stays, and so does
  // every newer one. Commits must have ended. Idempotent.
  void Close() noexcept;

  TkvJournalStats Stats() const;
  const std::string& Folder() const { return folder_; }

 private:
  friend class TkvSlotJournal;
  enum class SlotState : std::uint8_t { Neutral, Writing, Valid, Neutralising, Kept };
  struct Slot {
    int number = 0;
    std::string name;
    std::unique_ptr<os::TkvFile> file;
    std::uint64_t size = 0;
    std::uint64_t sequence = 0;
    SlotState state = SlotState::Neutral;
    std::set<std::string> files;  // upper-cased plain names
    int pending = 0;              // members whose table writes are not yet durable
    bool abandoned = false;       // a member gave up: neutralise before reuse
  };

  // The member's images durable in a slot (see the class comment).
  void Write(TkvSlotJournal& member);
  void Finished(TkvSlotJournal& member) noexcept;
  void Keep(TkvSlotJournal& member) noexcept;
  // Neutralises the member's slot when its journal was written.
  void Abandon(TkvSlotJournal& member) noexcept;

  void LeadLocked(std::unique_lock<std::mutex>& lock);
  // A slot that may be rewritten now, or -1.
  int ReusableLocked() const;
  bool LiveLocked(const Slot& slot) const;
  // Makes a new slot (with the lock released); raises the file layer's
  // errors.
  int MakeSlot(std::unique_lock<std::mutex>& lock);
  void Grow(Slot& slot, std::uint64_t size);
  template <typename Target>
  void NeutraliseLocked(std::unique_lock<std::mutex>& lock, const Target& target);
  // State 0 and a sync (lock released meanwhile); false when it failed, the
  // slot is then kept.
  bool NeutraliseSlot(std::unique_lock<std::mutex>& lock, Slot& slot);
  void Log(const std::string& text);

  os::TkvFileSystem& fs_;
  std::string folder_;
  TkvLogSink* log_;
  std::uint64_t slotSize_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<TkvSlotJournal*> queue_;
  bool writing_ = false;
  bool closed_ = false;
  int nextNumber_ = 1;
  std::uint64_t nextSequence_ = 1;
  TkvJournalStats stats_;
};

}  // namespace tabulon
