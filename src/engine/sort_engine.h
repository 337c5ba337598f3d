// The sort engine: orders any number of records of one layout by up to 16
// fields in a fixed amount of memory.
//
// TkvSrBaseSortEngine holds what every sort needs: the layout, the sort
// fields and their compare routines. Records compare field by field: a null
// sorts before a value and two nulls are equal; values are compared by the
// compare routine of the field's index helper, with the field's length and
// the case-insensitive flag, exactly as an index on the field orders them;
// a descending field negates the result (so its nulls come last); the first
// field that differs decides.
//
// TkvSrMergeSortEngine collects records in a 1048576-byte buffer. A full
// buffer is sorted and written out as a run (a simple table in temporary
// storage). On the first Get the last buffer becomes a run too, runs are
// merged five at a time into new runs until at most five are left, and Get
// then merges those. Fewer records than fill the buffer never leave memory.
// Runs that meet records equal on every sort field give the one of the
// earlier run first.
//
// Failures: a Put after the first Get raises server error 197; temporary
// storage that fills up raises its general error 0x101 (result 0x3C13); a
// run that fails to read raises server error 197 naming the step
// ("msGetNextRecord.1" while merging runs into runs, "msGetNextRecord.2" in
// the final merge). Runs are freed with the engine, whatever raised. Not
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "storage/data_dictionary.h"
#include "storage/index_helper.h"

namespace tabulon {

class TkvSimpleTableSpace;
class TkvSrSimpleTable;

struct TkvSortField {
  std::int32_t field = 0;        // field number of the layout
  bool descending = false;
  bool caseInsensitive = false;  // as the flag of an index on the field
};

class TkvSrBaseSortEngine {
 public:
  static constexpr std::size_t kMaxSortFields = 16;

  // Raises general error 0x140 for a field number outside the layout and
  // server error 197 for no field or more than 16. The layout is copied.
  TkvSrBaseSortEngine(const TkvDataDictionary& dictionary, std::span<const TkvSortField> fields);
  virtual ~TkvSrBaseSortEngine();
  TkvSrBaseSortEngine(const TkvSrBaseSortEngine&) = delete;
  TkvSrBaseSortEngine& operator=(const TkvSrBaseSortEngine&) = delete;

  // Adds a record (the layout's record length).
  virtual void Put(std::span<const std::byte> record) = 0;
  // Copies the next record in sort order into record (at least the record
  // length) and answers true, or false at the end.
  virtual bool Get(std::span<std::byte> record) = 0;

  // -1, 0 or 1 by the rule above.
  int CompareRecords(const std::byte* a, const std::byte* b) const;

  const TkvDataDictionary& Dictionary() const { return dictionary_; }
  std::uint32_t RecordLength() const { return recordLength_; }

 private:
  struct Key {
    std::int32_t offset;
    std::int32_t length;
    std::int32_t nullByte;
    std::uint8_t nullMask;
    TkvFieldType type;
    TkvHelperCompareFn compare;
    bool descending;
    bool caseInsensitive;
  };

  TkvDataDictionary dictionary_;
  std::uint32_t recordLength_;
  std::vector<Key> keys_;
};

class TkvSrMergeSortEngine : public TkvSrBaseSortEngine {
 public:
  static constexpr std::size_t kBufferBytes = 1048576;
  static constexpr std::size_t kMergeWidth = 5;

  // Runs go to space's temporary storage. bufferBytes is for tests only (a
  // small buffer shows runs and merge passes with few records); the
  // capacity is at least one record.
  TkvSrMergeSortEngine(const TkvDataDictionary& dictionary, std::span<const TkvSortField> fields,
                       TkvSimpleTableSpace& space, std::size_t bufferBytes = kBufferBytes);
  ~TkvSrMergeSortEngine() override;

  void Put(std::span<const std::byte> record) override;
  bool Get(std::span<std::byte> record) override;

  // Records the buffer holds, runs written so far (merge outputs included),
  // runs alive now, and merge passes that wrote a run.
  std::size_t Capacity() const { return capacity_; }
  std::size_t RunsWritten() const { return runsWritten_; }
  std::size_t RunsAlive() const { return runs_.size(); }
  std::size_t MergePasses() const { return mergePasses_; }
  // The size estimate of the last merge output run (bytes).
  std::uint64_t LastMergeEstimate() const { return lastEstimate_; }

 private:
  enum class State : std::uint8_t { New, Filling, Reading };
  struct Run {
    std::unique_ptr<TkvSrSimpleTable> table;
    std::uint64_t ref = 0;  // current record (0: not positioned / ended)
  };

  void SortBuffer();
  void WriteBufferAsRun();
  // Positions every run on its first record.
  void OpenRuns(std::vector<Run>& runs, const char* step);
  // Index of the run with the smallest current record, or runs.size().
  std::size_t SmallestRun(std::vector<Run>& runs, const char* step);
  void Advance(Run& run, const char* step);
  void MergeInto(std::vector<Run>& inputs, TkvSrSimpleTable& output);
  std::unique_ptr<TkvSrSimpleTable> NewRunTable();

  TkvSimpleTableSpace& space_;
  std::size_t capacity_;
  std::vector<std::byte> buffer_;
  std::vector<std::uint32_t> order_;  // slot order after SortBuffer
  std::size_t count_ = 0;
  std::size_t readPos_ = 0;
  std::vector<Run> runs_;
  State state_ = State::New;
  bool fromBuffer_ = false;
  std::size_t runsWritten_ = 0;
  std::size_t mergePasses_ = 0;
  std::uint64_t lastEstimate_ = 0;
};

}  // namespace tabulon
