/*
 * Sorts records by collecting them in a buffer, spilling sorted runs to simple tables when it
 * overflows, and merging the runs on reading. Put fills the buffer and spills it through
 * SortBuffer and WriteBufferAsRun. The first Get ends the filling for good and picks one of two
 * ways: reading the sorted buffer directly, or merging runs until few enough remain to be read
 * side by side. Both the buffer sort and the merges order records through CompareRecords. The
 * position of a run in runs_ carries meaning, as it settles ties between equal records.
 */
#include "engine/sort_engine.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <utility>

#include "base/exceptions.h"
#include "engine/simple_table.h"

namespace tabulon {

namespace {

constexpr int kSortFailure = 197;
constexpr std::size_t kSmallPartition = 15;

// Shared by all engines of the process, so that sorts going on at the same time give their run
// tables different names.
std::atomic<std::uint32_t> gRunNumber{0};

}  // namespace

// ---- TkvSrBaseSortEngine ------------------------------------------------------

TkvSrBaseSortEngine::TkvSrBaseSortEngine(const TkvDataDictionary& dictionary, std::span<const TkvSortField> fields)
    : dictionary_(dictionary), recordLength_(static_cast<std::uint32_t>(dictionary.RecordLength())) {
  if (fields.empty() || fields.size() > kMaxSortFields) RaiseServerError(kSortFailure, {"Create"});
  const std::int32_t nullArea = dictionary_.LogicalRecordLength();
  for (const TkvSortField& f : fields) {
    const TkvFieldDesc& desc = dictionary_.Field(f.field);
    // Looked up once per sort field, so that comparing records needs no registry access.
    const TkvSrIndexHelper& helper = TkvIndexHelperRegistry::Instance().Lookup("", desc.type);
    // Null bits follow the logical record, one per field from the lowest bit up: field 10 is mask
    // 4 in the second null byte.
    keys_.push_back(Key{desc.offset, desc.length, nullArea + f.field / 8,
                        static_cast<std::uint8_t>(1u << (f.field % 8)), desc.type, helper.Compare(), f.descending,
                        f.caseInsensitive});
  }
}

TkvSrBaseSortEngine::~TkvSrBaseSortEngine() = default;

int TkvSrBaseSortEngine::CompareRecords(const std::byte* a, const std::byte* b) const {
  for (const Key& key : keys_) {
    const bool nullA = (static_cast<std::uint8_t>(a[key.nullByte]) & key.nullMask) != 0;
    const bool nullB = (static_cast<std::uint8_t>(b[key.nullByte]) & key.nullMask) != 0;
    int c = 0;
    if (nullA || nullB) {
      // The value bytes of a null field are not looked at, so whatever they contain cannot affect
      // the order.
      c = nullA == nullB ? 0 : (nullA ? -1 : 1);
    } else {
      c = key.compare(a + key.offset, b + key.offset, key.length, key.type, key.caseInsensitive);
    }
    if (c != 0) return key.descending ? -c : c;
  }
  return 0;
}

// ---- TkvSrMergeSortEngine -----------------------------------------------------

TkvSrMergeSortEngine::TkvSrMergeSortEngine(const TkvDataDictionary& dictionary, std::span<const TkvSortField> fields,
                                           TkvSimpleTableSpace& space, std::size_t bufferBytes)
    : TkvSrBaseSortEngine(dictionary, fields), space_(space) {
  // With the default buffer and a record length of 100 this is 10485. The floor of 1 lets a record
  // longer than bufferBytes still be sorted.
  capacity_ = std::max<std::size_t>(1, bufferBytes / RecordLength());
}

TkvSrMergeSortEngine::~TkvSrMergeSortEngine() = default;

std::unique_ptr<TkvSrSimpleTable> TkvSrMergeSortEngine::NewRunTable() {
  TkvDataDictionary layout = Dictionary();
  layout.SetTableName("$SORT" + std::to_string(gRunNumber.fetch_add(1) + 1));
  return std::make_unique<TkvSrSimpleTable>(std::move(layout), space_);
}

void TkvSrMergeSortEngine::Put(std::span<const std::byte> record) {
  if (state_ == State::Reading) RaiseServerError(kSortFailure, {"Put"});
  // A longer span is accepted, but only its first RecordLength bytes are taken.
  if (record.size() < RecordLength()) RaiseServerError(kSortFailure, {"Put"});
  if (state_ == State::New) {
    buffer_.resize(capacity_ * RecordLength());
    state_ = State::Filling;
  }
  // Checking before the copy means that a full buffer is spilled only when another record follows;
  // exactly capacity_ records still sort in memory.
  if (count_ == capacity_) WriteBufferAsRun();
  std::memcpy(buffer_.data() + count_ * RecordLength(), record.data(), RecordLength());
  ++count_;
}

// An iterative quicksort of the slot order with an explicit stack: a
// partition of more than 15 records takes the median of its first, middle
// and last record as pivot, and the smaller side is sorted next while the
// larger waits on the stack (so the stack stays logarithmic).
void TkvSrMergeSortEngine::SortBuffer() {
  // Only slot numbers are moved during the sort; the records stay where Put placed them, and
  // readers go through order_.
  order_.resize(count_);
  for (std::size_t i = 0; i < count_; ++i) order_[i] = static_cast<std::uint32_t>(i);
  const std::size_t length = RecordLength();
  const std::byte* base = buffer_.data();
  auto rec = [&](std::uint32_t slot) { return base + slot * length; };
  auto less = [&](std::uint32_t x, std::uint32_t y) { return CompareRecords(rec(x), rec(y)) < 0; };

  std::vector<std::pair<std::size_t, std::size_t>> stack;  // [lo, hi] inclusive
  if (count_ > 1) stack.emplace_back(0, count_ - 1);
  while (!stack.empty()) {
    auto [lo, hi] = stack.back();
    stack.pop_back();
    while (lo < hi) {
      const std::size_t n = hi - lo + 1;
      if (n <= kSmallPartition) {
        // Insertion sort finishes a small partition.
        for (std::size_t i = lo + 1; i <= hi; ++i) {
          const std::uint32_t v = order_[i];
          std::size_t j = i;
          while (j > lo && less(v, order_[j - 1])) {
            order_[j] = order_[j - 1];
            --j;
          }
          order_[j] = v;
        }
        break;
      }
      const std::size_t mid = lo + n / 2;
      // These three swaps leave the low end no greater and the high end no less than the pivot, so
      // the scans below stop without bounds checks.
      if (less(order_[mid], order_[lo])) std::swap(order_[mid], order_[lo]);
      if (less(order_[hi], order_[lo])) std::swap(order_[hi], order_[lo]);
      if (less(order_[hi], order_[mid])) std::swap(order_[hi], order_[mid]);
      // Kept as a slot number, not a position, because partitioning may move the entry at mid.
      const std::uint32_t pivot = order_[mid];
      std::size_t i = lo;
      std::size_t j = hi;
      // Both scans also stop at records equal to the pivot, which keeps many duplicates from
      // piling up on one side. Swapping them can change the order of equal records within a
      // buffer.
      while (i <= j) {
        while (less(order_[i], pivot)) ++i;
        while (less(pivot, order_[j])) --j;
        if (i <= j) {
          std::swap(order_[i], order_[j]);
          ++i;
          // j is unsigned, so a step below 0 would wrap to a huge index.
          if (j == 0) break;
          --j;
        }
      }
      // [lo, j] and [i, hi] remain.
      const std::size_t leftSize = j >= lo ? j - lo + 1 : 0;
      // An entry left between j and i equals the pivot and is already in its final place.
      const std::size_t rightSize = hi >= i ? hi - i + 1 : 0;
      if (leftSize < rightSize) {
        if (rightSize > 1) stack.emplace_back(i, hi);
        // With nothing left to sort on the smaller side, the break returns to the stack, where the
        // larger side was just put.
        if (leftSize <= 1) break;
        hi = j;
      } else {
        if (leftSize > 1) stack.emplace_back(lo, j);
        if (rightSize <= 1) break;
        lo = i;
      }
    }
  }
}

void TkvSrMergeSortEngine::WriteBufferAsRun() {
  SortBuffer();
  Run run;
  run.table = NewRunTable();
  const std::size_t length = RecordLength();
  for (std::size_t i = 0; i < count_; ++i) {
    run.table->Append(std::span<const std::byte>(buffer_.data() + order_[i] * length, length));
  }
  // Appending at the back keeps runs_ in the order their records were put, which the tie rule in
  // SmallestRun relies on.
  runs_.push_back(std::move(run));
  ++runsWritten_;
  count_ = 0;
}

void TkvSrMergeSortEngine::Advance(Run& run, const char* step) {
  try {
    // An ended run must not be advanced again: its ref is 0, from which NextLive would start over
    // at the first record.
    run.ref = run.table->NextLive(run.ref);
  } catch (...) {
    RaiseServerError(kSortFailure, {step});
  }
}

void TkvSrMergeSortEngine::OpenRuns(std::vector<Run>& runs, const char* step) {
  for (Run& run : runs) {
    run.ref = 0;
    Advance(run, step);
  }
}

std::size_t TkvSrMergeSortEngine::SmallestRun(std::vector<Run>& runs, const char* step) {
  // A record read from one run stays valid while other runs are read: a
  // table parks only its own pages.
  std::size_t best = runs.size();
  std::span<const std::byte> bestRecord;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (runs[i].ref == 0) continue;
    std::span<const std::byte> record;
    try {
      record = runs[i].table->Record(runs[i].ref);
    } catch (...) {
      RaiseServerError(kSortFailure, {step});
    }
    // The strict comparison leaves a tie with the lower index, that is, the earlier run.
    if (best == runs.size() || CompareRecords(record.data(), bestRecord.data()) < 0) {
      best = i;
      bestRecord = record;
    }
  }
  return best;
}

void TkvSrMergeSortEngine::MergeInto(std::vector<Run>& inputs, TkvSrSimpleTable& output) {
  OpenRuns(inputs, "msGetNextRecord.1");
  std::vector<std::byte> record(RecordLength());
  for (;;) {
    const std::size_t i = SmallestRun(inputs, "msGetNextRecord.1");
    if (i == inputs.size()) break;
    std::span<const std::byte> source;
    try {
      source = inputs[i].table->Record(inputs[i].ref);
    } catch (...) {
      RaiseServerError(kSortFailure, {"msGetNextRecord.1"});
    }
    std::memcpy(record.data(), source.data(), record.size());
    // Append stands outside the try, so an error it raises, such as full temporary storage,
    // reaches the caller unchanged instead of as 197.
    output.Append(record);
    Advance(inputs[i], "msGetNextRecord.1");
  }
}

bool TkvSrMergeSortEngine::Get(std::span<std::byte> record) {
  if (record.size() < RecordLength()) RaiseServerError(kSortFailure, {"Get"});
  if (state_ != State::Reading) {
    // Set before any sorting or merging, so Put is refused from here on even if that work raises.
    state_ = State::Reading;
    if (runs_.empty()) {
      SortBuffer();
      fromBuffer_ = true;
      readPos_ = 0;
    } else {
      if (count_ > 0) WriteBufferAsRun();
      // Every record is in a run by now, so the buffer's memory is given back before merging
      // starts.
      buffer_.clear();
      buffer_.shrink_to_fit();
      order_.clear();
      order_.shrink_to_fit();
      // Each pass replaces five runs with one: 12 runs become 8, then 4, and the loop ends after
      // two passes.
      while (runs_.size() > kMergeWidth) {
        std::vector<Run> inputs;
        for (std::size_t i = 0; i < kMergeWidth; ++i) inputs.push_back(std::move(runs_[i]));
        runs_.erase(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(kMergeWidth));
        // The output's size estimate: per input run, its records over the
        // records of a 65536-byte block, in 16384-byte steps, plus 49152.
        const std::uint64_t perBlock = std::max<std::uint64_t>(1, 65536 / RecordLength());
        std::uint64_t estimate = 0;
        // At a record length of 100, perBlock is 655; a run of 10485 records counts 16 * 16384 +
        // 49152 = 311296 bytes, and five such runs 1556480. The merge itself does not use the
        // figure.
        for (const Run& run : inputs) estimate += run.table->RecordCount() / perBlock * 16384 + 49152;
        lastEstimate_ = estimate;
        Run merged;
        merged.table = NewRunTable();
        MergeInto(inputs, *merged.table);
        // Frees the input tables with their pages and slots before the next pass needs room.
        inputs.clear();
        // The merged run takes the place of the five it replaces, so that
        // runs stay in the order their records were put.
        runs_.insert(runs_.begin(), std::move(merged));
        ++runsWritten_;
        ++mergePasses_;
      }
      OpenRuns(runs_, "msGetNextRecord.2");
    }
  }
  if (fromBuffer_) {
    // This also covers a Get without any Put, and repeated calls after the end keep answering
    // false.
    if (readPos_ >= count_) return false;
    std::memcpy(record.data(), buffer_.data() + order_[readPos_] * RecordLength(), RecordLength());
    ++readPos_;
    return true;
  }
  const std::size_t i = SmallestRun(runs_, "msGetNextRecord.2");
  // Ended runs are erased below, so this is reached once none is left; further calls find runs_
  // empty and answer false again.
  if (i == runs_.size()) {
    runs_.clear();
    return false;
  }
  std::span<const std::byte> source;
  try {
    source = runs_[i].table->Record(runs_[i].ref);
  } catch (...) {
    RaiseServerError(kSortFailure, {"msGetNextRecord.2"});
  }
  std::memcpy(record.data(), source.data(), RecordLength());
  Advance(runs_[i], "msGetNextRecord.2");
  // Dropping an ended run frees its storage at once. erase keeps the others in order, which a swap
  // with the last run would not, and ties depend on it.
  if (runs_[i].ref == 0) runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(i));
  return true;
}

}  // namespace tabulon
