/*
 * Group commit over one folder's journal files: commits that arrive together share one journal
 * write and one sync. A commit collects its block images, then queues itself and blocks; one
 * waiting thread leads, takes a slot, writes the whole queue as a single checksummed journal and
 * wakes the rest with success or their own copy of the error. Each commit later reports its table
 * writes durable, keeps the journal for recovery, or gives it up, and a slot is rewritten or
 * cleared in sequence order on the strength of those reports. One mutex guards slots and queue, is
 * released around journal writes, and one condition variable announces state changes.
 */
#include "txn/journal_slots.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/exceptions.h"
#include "storage/file_header.h"
#include "txn/journal_file.h"
#include "txn/txn_settings.h"

namespace tabulon {

namespace {

// Slot sizes are rounded up to a multiple of this, which is also the smallest slot: a requested
// 100000 bytes becomes 131072, and 0 becomes 65536.
constexpr std::uint64_t kGrowthStep = 64 * 1024;
// Bounds the buffer of WriteZeros: filling 262144 to 2621440 takes two writes of 1048576 bytes and
// a last one of 262144.
constexpr std::size_t kZeroChunk = 1024 * 1024;
// Slot numbers tried past a name that is taken (a slot a failed delete left).
constexpr int kNameAttempts = 64;

// Table files named without a folder part give an empty folder text, which the file system calls
// here receive as the current directory.
std::string FolderArg(const std::string& folder) { return folder.empty() ? "." : folder; }

// A full disk is reported as server error 199 whatever number the caller passed, so callers need
// not test for ENOSPC themselves.
[[noreturn]] void RaiseIo(int number, const std::string& path, int error) {
  if (error == ENOSPC) RaiseServerError(199);
  RaiseServerError(number, {path, error, os::ErrorText(error)});
}

// A transfer can succeed and still move fewer bytes than asked. That is raised as error 7, so a
// short journal write is handled as a failed one.
void Check(const os::TkvIoStatus& status, int number, const std::string& path, std::size_t expected) {
  if (!status.ok()) RaiseIo(number, path, status.error);
  if (status.bytes != expected) RaiseServerError(7, {path, expected});
}

// Walks both sets in step, relying on their sorted order, so the cost is linear. For {A, C} and
// {B, C} it skips A, then B, and meets at C; an empty set shares nothing.
bool Intersect(const std::set<std::string>& a, const std::set<std::string>& b) {
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i == *j) return true;
    if (*i < *j) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

// Writes zeros over [from, to), a chunk at a time.
void WriteZeros(os::TkvFile& file, const std::string& path, std::uint64_t from, std::uint64_t to) {
  std::vector<std::byte> zeros(static_cast<std::size_t>(std::min<std::uint64_t>(to - from, kZeroChunk)));
  for (std::uint64_t at = from; at < to;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), to - at));
    Check(file.Write(at, {zeros.data(), n}), 6, path, n);
    at += n;
  }
}

// A copy of failure for one member of a failed group. Each member rethrows
// and releases its exception on its own thread, so they do not share one
// object; a type not listed here is shared as it is.
std::exception_ptr OwnCopy(const std::exception_ptr& failure) {
  // Rethrowing is how the stored exception's type is found. The copy has the type named in the
  // handler, so an object of a derived type is reduced to that type.
  try {
    std::rethrow_exception(failure);
  } catch (const EkvServerException& e) {
    return std::make_exception_ptr(EkvServerException(e));
  } catch (const EkvInternalError& e) {
    return std::make_exception_ptr(EkvInternalError(e));
  } catch (const EkvResultException& e) {
    return std::make_exception_ptr(EkvResultException(e));
  } catch (const std::bad_alloc&) {
    return std::make_exception_ptr(std::bad_alloc());
  } catch (...) {
    return failure;
  }
}

}  // namespace

// ---- one commit ----------------------------------------------------------------

TkvSlotJournal::TkvSlotJournal(TkvJournalSlots& slots, os::TkvFileSystem& fileSystem, std::string folder)
    : slots_(slots), fs_(fileSystem), folder_(std::move(folder)) {}

// Does something only while the state is Written. A commit that was finished, kept or refused
// passes through untouched, so an early exit after MarkComplete still clears its journal.
TkvSlotJournal::~TkvSlotJournal() { Abandon(); }

void TkvSlotJournal::AddImages(const std::string& fileName, std::uint32_t block, std::uint32_t blockSize,
                               std::span<const std::byte> before, std::span<const std::byte> after) {
  // Once the journal is complete the images in it are fixed, and a retried commit may send them
  // again without effect.
  if (complete_ || kept_) return;
  try {
    const std::string folder = os::FolderOf(fileName);
    const std::string name = os::NameOf(fileName);
    // Table files are named from the same folder text as the journal; only
    // another spelling needs the (costly) resolution of both.
    if (folder != folder_ && folder != sameFolder_) {
      // The journal folder is resolved once and cached. sameFolder_ remembers the last other
      // spelling that proved equal, so a run of blocks from one table resolves its folder only
      // once.
      if (canonicalFolder_.empty()) canonicalFolder_ = fs_.Canonical(FolderArg(folder_));
      if (fs_.Canonical(FolderArg(folder)) != canonicalFolder_) {
        RaiseInternalError("a journaled commit changed " + fileName + ", which is outside the journal's folder " +
                           folder_);
      }
      sameFolder_ = folder;
    }
    if (name.empty() || name.size() > kJournalMaxName) {
      RaiseInternalError("file name too long for a journal record: " + fileName);
    }
    // The layout checks name and sizes again, but a failure there fails the whole group. Refusing
    // here hits only the commit at fault, and it also comes before the signature test reads the
    // before image.
    if (!IsValidBlockSize(blockSize) || before.size() != blockSize || after.size() != blockSize) {
      RaiseInternalError("journal images of " + fileName + " do not match the block size");
    }
    // Block 0 of a file this transaction created has no header before it.
    if (block == 0 && !HasSignature(before.data(), kSigFileHeader)) createdFiles_.insert(name);
    // The key ignores case and serves to compare journals by file; the record keeps the name as it
    // was given.
    files_.insert(JournalNameKey(name));
    records_.push_back({name, block, blockSize, before, after});
  } catch (...) {
    // A commit that did not get its images to the journal starts afresh.
    records_.clear();
    files_.clear();
    createdFiles_.clear();
    throw;
  }
}

// Blocks until the images are durable or the write has failed. complete_ is set last, so after an
// exception the commit can be filled again and retried unless it is kept.
void TkvSlotJournal::MarkComplete() {
  if (complete_ || kept_) return;
  if (records_.empty()) {
    // No block of a disk file changed: nothing to journal.
    complete_ = true;
    return;
  }
  try {
    // Before anything is written, so that a refusal leaves no valid journal.
    if (tableGrowth_ > 0) {
      std::uint64_t free = 0;
      // The space check is a precaution: when the query itself fails, the commit goes on. Exactly
      // as much free space as the growth needs is accepted.
      if (fs_.FreeSpace(FolderArg(folder_), free).ok() && free < tableGrowth_) RaiseServerError(199);
    }
    slots_.Write(*this);
  } catch (...) {
    records_.clear();
    files_.clear();
    createdFiles_.clear();
    throw;
  }
  complete_ = true;
}

void TkvSlotJournal::Finish() noexcept {
  // state_ is read here without the mutex. Once Write has returned, only this commit's own Finish,
  // Keep or Abandon changes it further.
  if (kept_ || state_ != State::Written) return;
  if (!createdFiles_.empty() && !fs_.SyncFolder(FolderArg(folder_)).ok()) {
    // The new files' names may not survive a power loss; the journal can
    // recreate them, so it stays.
    Keep();
    // Keep must come first: it takes the slot out of reuse, so the journal that can recreate the
    // files is not overwritten while the fence is being raised.
    needsFence_ = true;
    fenceReason_ = "the tables created by a commit could not be made durable; journal " + SlotName() + " kept";
    return;
  }
  slots_.Finished(*this);
}

// The slot is shared with the rest of the group, so this can block until the other members have
// finished their table writes.
void TkvSlotJournal::Abandon() noexcept {
  if (kept_ || state_ != State::Written) return;
  slots_.Abandon(*this);
}

void TkvSlotJournal::Keep() noexcept {
  // Set before the slots are told and whatever the state is: from here on Finish, Abandon and the
  // destructor do nothing for this commit.
  kept_ = true;
  slots_.Keep(*this);
}

// Takes the slots' mutex, so it must not be called with that mutex held; Finish calls it after
// Keep has released it. The range check answers an empty name before the write and after Close has
// emptied the slots.
std::string TkvSlotJournal::SlotName() const {
  std::lock_guard lock(slots_.mutex_);
  if (slot_ < 0 || static_cast<std::size_t>(slot_) >= slots_.slots_.size()) return {};
  return slots_.slots_[static_cast<std::size_t>(slot_)]->name;
}

// ---- the slots -----------------------------------------------------------------

TkvJournalSlots::TkvJournalSlots(os::TkvFileSystem& fileSystem, std::string folder, TkvLogSink* log,
                                 std::uint64_t slotSize)
    : fs_(fileSystem),
      folder_(std::move(folder)),
      log_(log),
      slotSize_((std::max(slotSize, kGrowthStep) + kGrowthStep - 1) / kGrowthStep * kGrowthStep) {}

TkvJournalSlots::~TkvJournalSlots() { Close(); }

// Called with mutex_ held in several places, so a sink must not call back into methods of the
// slots that lock it.
void TkvJournalSlots::Log(const std::string& text) {
  if (log_ != nullptr) log_->WriteLine(text);
}

void TkvJournalSlots::SetNextSequence(std::uint64_t next) {
  std::lock_guard lock(mutex_);
  // Sequence numbers start at 1 at the lowest, even when 0 is passed.
  nextSequence_ = std::max<std::uint64_t>(next, 1);
}

TkvJournalStats TkvJournalSlots::Stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

// Kept, Writing and Neutralising slots count as live too. They hold back the reuse of newer
// journals just as a valid one does.
bool TkvJournalSlots::LiveLocked(const Slot& slot) const { return slot.state != SlotState::Neutral; }

// Prefers a neutral slot, which costs no journal. Otherwise only the oldest live journal
// qualifies: with sequences 5 and 6 both valid and 5 still pending, the answer is -1 even if 6 is
// finished, because 6 may be what proves 5's transactions finished. A kept slot that is oldest
// blocks the valid ones in the same way. Call with mutex_ held.
int TkvJournalSlots::ReusableLocked() const {
  std::uint64_t oldest = UINT64_MAX;
  for (const auto& slot : slots_) {
    if (LiveLocked(*slot)) oldest = std::min(oldest, slot->sequence);
  }
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i]->state == SlotState::Neutral) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot& slot = *slots_[i];
    if (slot.state == SlotState::Valid && slot.pending == 0 && !slot.abandoned && slot.sequence == oldest) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

int TkvJournalSlots::MakeSlot(std::unique_lock<std::mutex>& lock) {
  // The number is taken under the lock, but the file is made without it so that commits can queue
  // meanwhile. writing_ lets only one leader be here at a time.
  int number = nextNumber_;
  lock.unlock();
  auto slot = std::make_unique<Slot>();
  try {
    os::TkvOpenOptions options;
    options.access = os::TkvFileAccess::ReadWrite;
    options.share = os::TkvFileShare::Exclusive;
    // Never over a file that is there: it may be a journal recovery left.
    options.create = os::TkvFileCreate::CreateNew;
    options.noFollow = true;
    os::TkvIoStatus status;
    // Only a taken name moves on to the next number; any other error ends the search. If J1 to J3
    // exist, J4 is made and nextNumber_ becomes 5.
    for (int attempt = 0; attempt < kNameAttempts; ++attempt, ++number) {
      slot->name = JournalSlotName(number);
      slot->file = fs_.Open(os::JoinPath(folder_, slot->name), options, status);
      if (slot->file != nullptr || status.error != EEXIST) break;
    }
    const std::string path = os::JoinPath(folder_, slot->name);
    if (slot->file == nullptr) RaiseIo(1, path, status.error != 0 ? status.error : EIO);
    slot->number = number;
    try {
      // A neutral header, then zeros to the slot's size, in one write.
      std::vector<std::byte> content(static_cast<std::size_t>(slotSize_));
      StoreJournalHeader(content.data(), kJournalIncomplete);
      Check(slot->file->Write(0, content), 6, path, content.size());
      const os::TkvIoStatus synced = slot->file->Sync();
      if (!synced.ok()) RaiseIo(9, path, synced.error);
      // Syncing the file does not make its directory entry durable. Without the folder sync a
      // power loss could take away the slot together with a journal written to it later.
      const os::TkvIoStatus folderSynced = fs_.SyncFolder(FolderArg(folder_));
      if (!folderSynced.ok()) RaiseIo(9, folder_, folderSynced.error);
    } catch (...) {
      // A slot half made is neutral whatever it holds; it goes.
      slot->file->Close();
      fs_.Remove(path);
      throw;
    }
    slot->size = slotSize_;
  } catch (...) {
    lock.lock();
    // Numbers move on after a failure as well, so the next attempt does not begin with the name
    // that just failed.
    nextNumber_ = std::max(nextNumber_, number + 1);
    throw;
  }
  lock.lock();
  nextNumber_ = std::max(nextNumber_, number + 1);
  ++stats_.slotsMade;
  slots_.push_back(std::move(slot));
  // The index stays good after the lock is released, because slots are only appended until Close
  // clears them all.
  return static_cast<int>(slots_.size() - 1);
}

void TkvJournalSlots::Grow(Slot& slot, std::uint64_t size) {
  // At least doubles, so slowly growing commits do not extend the file each time. From 262144
  // bytes, a journal of 300000 rounds to 327680 but gets 524288; one of 600000 gets 655360.
  const std::uint64_t wanted = std::max((size + kGrowthStep - 1) / kGrowthStep * kGrowthStep, slot.size * 2);
  const std::string path = os::JoinPath(folder_, slot.name);
  // The journal the slot holds lies below its old size and stays as it is.
  WriteZeros(*slot.file, path, slot.size, wanted);
  const os::TkvIoStatus synced = slot.file->Sync();
  if (!synced.ok()) RaiseIo(9, path, synced.error);
  // Updated only after the sync, so a growth that failed is done again from the old end.
  slot.size = wanted;
}

// Returns once the member's images are durable, and otherwise raises. Any waiting thread that
// finds itself queued with nobody writing becomes the leader, so leadership passes on without a
// dedicated thread.
void TkvJournalSlots::Write(TkvSlotJournal& member) {
  std::unique_lock lock(mutex_);
  if (closed_) RaiseInternalError("journal write in " + folder_ + " after its slots closed");
  member.state_ = TkvSlotJournal::State::Queued;
  member.failure_ = nullptr;
  queue_.push_back(&member);
  ++stats_.queued;
  for (;;) {
    switch (member.state_) {
      case TkvSlotJournal::State::Written: return;
      case TkvSlotJournal::State::Failed:
      case TkvSlotJournal::State::Kept: std::rethrow_exception(member.failure_);
      case TkvSlotJournal::State::Queued:
        if (!writing_) {
          // The leader's own member is in the queue, so its state is settled on return, and the
          // loop reads the result like any other member's.
          LeadLocked(lock);
          continue;
        }
        break;
      default: break;
    }
    changed_.wait(lock);
  }
}

// Entered and left with the lock held. Errors do not escape: they are stored in the members, and
// writing_ is reset on both ways out, without which later commits would wait forever.
void TkvJournalSlots::LeadLocked(std::unique_lock<std::mutex>& lock) {
  writing_ = true;
  int index = -1;
  try {
    for (;;) {
      index = ReusableLocked();
      if (index >= 0) break;
      if (slots_.size() < kMaxSlots) {
        index = MakeSlot(lock);
        break;
      }
      // Every slot holds a journal still needed: one of them frees when its
      // commits' table writes are durable.
      changed_.wait(lock);
    }
  } catch (...) {
    // No slot: every commit waiting fails, and nothing was written.
    const std::exception_ptr failure = std::current_exception();
    for (TkvSlotJournal* waiting : queue_) {
      waiting->state_ = TkvSlotJournal::State::Failed;
      waiting->failure_ = OwnCopy(failure);
    }
    queue_.clear();
    stats_.queued = 0;
    writing_ = false;
    changed_.notify_all();
    return;
  }
  // Everybody who arrived meanwhile joins.
  std::vector<TkvSlotJournal*> group;
  // The queue is taken only after a slot is found, so commits that queued while the leader waited
  // or made a file share this write.
  group.swap(queue_);
  stats_.queued = 0;
  Slot& slot = *slots_[static_cast<std::size_t>(index)];
  // State, file names and pending count are set before the lock is released. A Neutralise that
  // runs during the write then sees which files the journal names and waits for it.
  slot.state = SlotState::Writing;
  slot.sequence = nextSequence_++;
  slot.files.clear();
  slot.abandoned = false;
  for (TkvSlotJournal* member : group) {
    member->state_ = TkvSlotJournal::State::Writing;
    slot.files.insert(member->files_.begin(), member->files_.end());
  }
  slot.pending = static_cast<int>(group.size());
  const std::uint64_t sequence = slot.sequence;
  const std::string path = os::JoinPath(folder_, slot.name);
  lock.unlock();

  std::exception_ptr failure;
  bool written = false;
  try {
    TkvJournalLayout layout;
    for (const TkvSlotJournal* member : group) {
      for (const TkvSlotJournal::Record& record : member->records_) {
        layout.AddBlock(record.name, record.block, record.blockSize, record.before, record.after);
      }
    }
    layout.Seal(sequence);
    if (layout.Length() > slot.size) {
      Grow(slot, layout.Length());
      // The lock is released during the write, but the statistics are shared and need it.
      std::lock_guard counted(mutex_);
      ++stats_.grown;
    }
    // The layout refers to the members' images where they lie. They stay in place because their
    // owners are blocked in Write until the states below change.
    Check(slot.file->WriteGather(0, layout.Parts()), 6, path, static_cast<std::size_t>(layout.Length()));
    const os::TkvIoStatus synced = slot.file->Sync();
    if (!synced.ok()) RaiseIo(9, path, synced.error);
    written = true;
  } catch (...) {
    failure = std::current_exception();
  }
  bool neutral = written;
  if (!written) {
    // What reached the slot is unknown: it becomes neutral before anybody
    // is told, so that a commit refused here can never be replayed.
    neutral = WriteJournalState(*slot.file, kJournalIncomplete).ok();
  }

  lock.lock();
  if (written) {
    slot.state = SlotState::Valid;
    for (TkvSlotJournal* member : group) {
      member->state_ = TkvSlotJournal::State::Written;
      member->slot_ = index;
    }
    ++stats_.writes;
    stats_.commits += group.size();
  } else {
    // None of these members reaches Written, so none will report back; a count left here would
    // never fall to zero.
    slot.pending = 0;
    if (neutral) {
      slot.state = SlotState::Neutral;
      slot.files.clear();
    } else {
      slot.state = SlotState::Kept;
      Log("Journal " + path + " of a failed commit could not be cleared; it is kept for recovery");
    }
    for (TkvSlotJournal* member : group) {
      member->state_ = neutral ? TkvSlotJournal::State::Failed : TkvSlotJournal::State::Kept;
      member->failure_ = OwnCopy(failure);
      member->slot_ = index;
      if (!neutral) member->kept_ = true;
    }
  }
  writing_ = false;
  changed_.notify_all();
}

// The wake-up matters to two kinds of waiters: a leader with no reusable slot, and a Neutralise
// waiting for pending to reach zero.
void TkvJournalSlots::Finished(TkvSlotJournal& member) noexcept {
  std::lock_guard lock(mutex_);
  if (member.state_ != TkvSlotJournal::State::Written) return;
  Slot& slot = *slots_[static_cast<std::size_t>(member.slot_)];
  --slot.pending;
  member.state_ = TkvSlotJournal::State::Finished;
  changed_.notify_all();
}

void TkvJournalSlots::Keep(TkvSlotJournal& member) noexcept {
  std::lock_guard lock(mutex_);
  if (member.state_ != TkvSlotJournal::State::Written) return;
  Slot& slot = *slots_[static_cast<std::size_t>(member.slot_)];
  --slot.pending;
  // One member is enough to keep the journal for the whole group. The others can still report
  // Finished, but the slot stays kept.
  slot.state = SlotState::Kept;
  member.state_ = TkvSlotJournal::State::Kept;
  changed_.notify_all();
}

void TkvJournalSlots::Abandon(TkvSlotJournal& member) noexcept {
  std::unique_lock lock(mutex_);
  if (member.state_ != TkvSlotJournal::State::Written) return;
  Slot* slot = slots_[static_cast<std::size_t>(member.slot_)].get();
  // The member's own count goes first, as NeutraliseLocked waits for pending to reach zero and
  // would otherwise wait for this very commit. The abandoned flag stops a leader from rewriting
  // the slot in the meantime.
  --slot->pending;
  slot->abandoned = true;
  member.state_ = TkvSlotJournal::State::Finished;
  changed_.notify_all();
  try {
    NeutraliseLocked(lock, [slot](const Slot& candidate) { return &candidate == slot; });
  } catch (...) {
    // The function cannot throw, so the failure is left in the member, where the caller finds it
    // through NeedsFence.
    member.kept_ = true;
    member.needsFence_ = true;
    member.fenceReason_ = "the journal " + slot->name + " of a commit that did not happen could not be cleared";
  }
}

void TkvJournalSlots::Neutralise(std::span<const std::string> files) {
  std::set<std::string> names;
  for (const std::string& file : files) names.insert(JournalNameKey(file));
  if (names.empty()) return;
  std::unique_lock lock(mutex_);
  NeutraliseLocked(lock, [&names](const Slot& slot) { return Intersect(slot.files, names); });
}

// Each round picks the affected slots afresh, because the lock is released while waiting and while
// clearing. With journals 5 {A}, 6 {A, B} and 7 {B} and a request for B, 6 and 7 match and 5 joins
// through A; they are then cleared as 5, 6, 7, one per round.
template <typename Target>
void TkvJournalSlots::NeutraliseLocked(std::unique_lock<std::mutex>& lock, const Target& target) {
  for (;;) {
    std::vector<Slot*> set;
    for (const auto& slot : slots_) {
      if (LiveLocked(*slot) && target(*slot)) set.push_back(slot.get());
    }
    if (set.empty()) return;
    // An older journal sharing a file with one that goes may lean on it:
    // it goes first.
    for (bool grew = true; grew;) {
      // Repeated until nothing is added, since a slot that joins can bring in still older ones
      // through its other files.
      grew = false;
      for (const auto& slot : slots_) {
        if (!LiveLocked(*slot) || std::find(set.begin(), set.end(), slot.get()) != set.end()) continue;
        for (const Slot* member : set) {
          if (member->sequence > slot->sequence && Intersect(member->files, slot->files)) {
            set.push_back(slot.get());
            grew = true;
            // Leaving the inner loop at once is required: push_back may have invalidated its
            // iterators over set.
            break;
          }
        }
      }
    }
    Slot* oldest = *std::min_element(set.begin(), set.end(),
                                     [](const Slot* a, const Slot* b) { return a->sequence < b->sequence; });
    // Clearing a newer journal past a kept one would break the order, so the request stops here.
    // Older journals cleared in earlier rounds stay cleared.
    if (oldest->state == SlotState::Kept) {
      RaiseServerError(183);
    }
    if (oldest->state != SlotState::Valid || oldest->pending > 0) {
      changed_.wait(lock);
      continue;
    }
    if (!NeutraliseSlot(lock, *oldest)) RaiseServerError(183);
  }
}

bool TkvJournalSlots::NeutraliseSlot(std::unique_lock<std::mutex>& lock, Slot& slot) {
  // Neutralising keeps other threads off the slot while the lock is released: it is not reusable,
  // and other neutralisers wait for the result.
  slot.state = SlotState::Neutralising;
  lock.unlock();
  const bool done = WriteJournalState(*slot.file, kJournalIncomplete).ok();
  lock.lock();
  if (done) {
    slot.state = SlotState::Neutral;
    slot.files.clear();
    slot.pending = 0;
    slot.abandoned = false;
    ++stats_.neutralised;
  } else {
    slot.state = SlotState::Kept;
    Log("Journal " + os::JoinPath(folder_, slot.name) + " could not be cleared; it is kept for recovery");
  }
  changed_.notify_all();
  return done;
}

void TkvJournalSlots::Close() noexcept {
  std::unique_lock lock(mutex_);
  if (closed_) return;
  // Set before any lock release below, so a commit arriving during the clearing is refused in
  // Write.
  closed_ = true;
  std::vector<Slot*> live;
  for (const auto& slot : slots_) {
    if (LiveLocked(*slot)) live.push_back(slot.get());
  }
  std::sort(live.begin(), live.end(), [](const Slot* a, const Slot* b) { return a->sequence < b->sequence; });
  for (Slot* slot : live) {
    // A journal that stays keeps every newer one with it.
    if (slot->state != SlotState::Valid || slot->pending > 0 || !NeutraliseSlot(lock, *slot)) break;
  }
  bool removed = false;
  for (const auto& slot : slots_) {
    const std::string path = os::JoinPath(folder_, slot->name);
    slot->file->Close();
    // Deletion follows only after all clearing is done. A neutral file that survives a failed
    // delete or an unsynced folder counts for nothing in recovery, so these failures are merely
    // logged.
    if (slot->state != SlotState::Neutral) continue;
    const os::TkvIoStatus status = fs_.Remove(path);
    if (status.ok()) {
      removed = true;
    } else {
      Log("Journal " + path + " could not be deleted: " + os::ErrorText(status.error) + "; it is neutral");
    }
  }
  if (removed && !fs_.SyncFolder(FolderArg(folder_)).ok()) {
    Log("The folder " + folder_ + " could not be synced after its journals were deleted");
  }
  slots_.clear();
}

}  // namespace tabulon
