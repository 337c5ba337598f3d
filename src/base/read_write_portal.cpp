#include "base/read_write_portal.h"

#include <algorithm>
#include <vector>

#include "base/exceptions.h"

namespace tabulon {
namespace {

std::atomic<std::uint64_t> g_nextPortalId{1};

// What the calling thread holds of one portal. Kept per thread, so nested
// reads and writes are counted without touching shared state, and a thread
// that already reads is recognised while a writer waits.
struct Hold {
  std::uint64_t portal = 0;
  int reads = 0;         // read depth of a reader (0 for the writer)
  bool slow = false;     // admitted under the mutex rather than the gate
  bool writer = false;   // the thread owns the write side
  int writeDepth = 0;    // nesting of BeginWrite by the owner
  int writerReads = 0;   // reads nested inside the owner's write
};

// A thread rarely holds more than a few portals at once; records go away
// when the thread lets go of the portal.
thread_local std::vector<Hold> t_holds;

Hold* FindHold(std::uint64_t portal) {
  for (Hold& h : t_holds) {
    if (h.portal == portal) return &h;
  }
  return nullptr;
}

Hold& MakeHold(std::uint64_t portal) {
  if (Hold* h = FindHold(portal)) return *h;
  t_holds.push_back(Hold{portal});
  return t_holds.back();
}

void DropHoldIfIdle(std::uint64_t portal) {
  const auto it = std::find_if(t_holds.begin(), t_holds.end(), [&](const Hold& h) { return h.portal == portal; });
  if (it != t_holds.end() && it->reads == 0 && !it->writer) {
    *it = t_holds.back();
    t_holds.pop_back();
  }
}

}  // namespace

TkvReadWritePortal::TkvReadWritePortal() : id_(g_nextPortalId.fetch_add(1, std::memory_order_relaxed)) {}

TkvReadWritePortal::~TkvReadWritePortal() = default;

void TkvReadWritePortal::BeginRead() {
  if (Hold* h = FindHold(id_)) {
    if (h->writer) {
      ++h->writerReads;
      return;
    }
    if (h->reads > 0) {
      // Queuing a nested read behind a waiting writer would deadlock: the
      // writer waits for this very thread to finish its outer read.
      ++h->reads;
      return;
    }
  }
  if (gateOpen_.load()) {
    fastReaders_.fetch_add(1);
    if (gateOpen_.load()) {
      Hold& h = MakeHold(id_);
      h.reads = 1;
      h.slow = false;
      return;
    }
    LeaveFastRead();  // a writer closed the gate meanwhile: queue instead
  }
  std::unique_lock lock(mutex_);
  if (writerActive_ || !waitingWriters_.empty()) {
    ++waitingReaders_;
    const std::uint64_t release = readerRelease_;
    readersGo_.wait(lock, [&] { return readerRelease_ != release; });
    // The releasing writer already counted this thread in slowReaders_.
  } else {
    ++slowReaders_;
  }
  Hold& h = MakeHold(id_);
  h.reads = 1;
  h.slow = true;
}

void TkvReadWritePortal::EndRead() {
  Hold* h = FindHold(id_);
  if (h == nullptr) return;  // not reading: nothing to end
  if (h->writer) {
    if (h->writerReads > 0) --h->writerReads;
    return;
  }
  if (h->reads == 0 || --h->reads > 0) return;
  const bool slow = h->slow;
  DropHoldIfIdle(id_);
  if (!slow) {
    LeaveFastRead();
    return;
  }
  std::lock_guard lock(mutex_);
  if (slowReaders_ > 0) --slowReaders_;
  GrantWriterIfClear();
}

void TkvReadWritePortal::LeaveFastRead() {
  // The last fast reader out wakes a writer that waits for the drain.
  if (fastReaders_.fetch_sub(1) == 1 && !gateOpen_.load()) {
    std::lock_guard lock(mutex_);
    GrantWriterIfClear();
  }
}

void TkvReadWritePortal::BeginWrite() {
  const std::thread::id self = std::this_thread::get_id();
  if (Hold* h = FindHold(id_)) {
    if (h->writer) {
      ++h->writeDepth;
      return;
    }
    if (h->reads > 0) {
      RaiseInternalError("BeginWrite by a thread that is reading the same portal would wait for itself");
    }
  }
  {
    std::unique_lock lock(mutex_);
    gateOpen_.store(false);  // before looking at the fast readers
    if (writerActive_ || slowReaders_ > 0 || fastReaders_.load() > 0 || !waitingWriters_.empty()) {
      waitingWriters_.push_back(self);
      // GrantFirstWriter makes this thread the owner before waking it, so
      // no other thread can count as the writer in between.
      writersGo_.wait(lock, [&] { return writerActive_ && writer_ == self; });
    } else {
      writerActive_ = true;
      writer_ = self;
    }
  }
  Hold& h = MakeHold(id_);
  h.writer = true;
  h.writeDepth = 1;
  h.writerReads = 0;
}

void TkvReadWritePortal::EndWrite() {
  Hold* h = FindHold(id_);
  if (h == nullptr || !h->writer) return;  // only the writer can end a write
  if (--h->writeDepth > 0) return;
  h->writer = false;
  h->writerReads = 0;
  DropHoldIfIdle(id_);

  std::lock_guard lock(mutex_);
  if (waitingReaders_ > 0) {
    slowReaders_ += waitingReaders_;
    waitingReaders_ = 0;
    ++readerRelease_;
    writerActive_ = false;
    writer_ = std::thread::id();
    readersGo_.notify_all();
  } else if (!waitingWriters_.empty()) {
    GrantFirstWriter();
  } else {
    writerActive_ = false;
    writer_ = std::thread::id();
  }
  UpdateGate();
}

void TkvReadWritePortal::GrantWriterIfClear() {
  if (!writerActive_ && slowReaders_ == 0 && fastReaders_.load() == 0 && !waitingWriters_.empty()) {
    GrantFirstWriter();
  }
}

void TkvReadWritePortal::GrantFirstWriter() {
  writerActive_ = true;
  writer_ = waitingWriters_.front();
  waitingWriters_.pop_front();
  writersGo_.notify_all();
}

void TkvReadWritePortal::UpdateGate() { gateOpen_.store(!writerActive_ && waitingWriters_.empty()); }

int TkvReadWritePortal::ActiveReaders() const {
  std::lock_guard lock(mutex_);
  return slowReaders_ + static_cast<int>(fastReaders_.load());
}

int TkvReadWritePortal::WaitingReaders() const {
  std::lock_guard lock(mutex_);
  return waitingReaders_;
}

int TkvReadWritePortal::WaitingWriters() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(waitingWriters_.size());
}

bool TkvReadWritePortal::IsWriting() const {
  const Hold* h = FindHold(id_);
  return h != nullptr && h->writer;
}

bool TkvReadWritePortal::HasWriter() const {
  std::lock_guard lock(mutex_);
  return writerActive_;
}

}  // namespace tabulon
