// The server-side filter of a cursor: an expression tree, handed over by the
// client as one byte block, that every record must satisfy before the cursor
// stops on it, and the time-out that bounds a walk over rejected records.
//
// The block layout is storage/filter_block.h.
//
// Evaluation: "and" looks at its right side only when the left is true,
// "or" only when it is false. A comparison takes both sides as values: a
// field's value and null state, a constant (never null), or the truth of
// any other node as a boolean. A null side is below a value and equal to
// another null. Otherwise both sides are compared as the first kind they
// share: integers (the integer types and kvtComp); numbers (integers, the
// floating types, kvtCurrency / 10000); dates and times on the date-time
// scale (a kvtStDate as its day, a kvtStTime as seconds / 86400, a
// kvtDateTime as stored); booleans (false first); texts (kvtChar,
// kvtWideChar and the string types) through the storage collator, ignoring
// case when the node says so and cut to the partial length in characters
// when it is not 0; anything else byte by byte over the shorter length. A
// field or constant standing as a condition holds when it is a true
// boolean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result_codes.h"
#include "os/clock.h"
#include "storage/data_dictionary.h"
#include "storage/filter_block.h"

namespace tabulon {


// Why a block was refused; None when it was taken in.
enum class TkvFilterDefect : std::uint8_t {
  None,
  HeaderShort,         // fewer bytes than the header, or a total size of 10 or less
  Version,             // not kFilterFormatVersion
  TotalSize,           // the total-size field claims more bytes than were handed over
  AreaOffsets,         // node or literal area outside the block, or out of order
  NodeCount,           // 0, more than the node area can hold, or fewer than the tree has
  NodeOutside,         // a node reaching past the end of the node area
  OperandNotNodeStart, // an operand pointing into the middle of another node, or
                       // at a node that would overlap one
  SharedNode,          // a node used twice, which includes every cycle
  TooDeep,             // deeper than kMaxFilterDepth
  FieldNumber,         // field number 0 or past the last field
  ConstantType,        // a constant type that is no field type, or a BLOB type
  ConstantSize,        // a constant size that does not fit its type
  LiteralOutside,      // a constant reaching past the end of the literal area
};

// Whether a SetFilter or OverrideFilter block stands for "no filter": no
// block at all, or a total-size field of 10 or less.
bool FilterBlockMeansNoFilter(std::span<const std::byte> block);

// A compiled filter. Copyable (a cloned cursor copies its filter); one
// cursor's at a time, not safe for concurrent use.
class TkvSrFilter {
 public:
  // Parses and checks block against dictionary. On success answers 0 and
  // sets filter; otherwise answers result::InvalidFilter (10007), or the
  // converted exception code when the block cannot be taken in (out of
  // memory), leaves filter empty and, when defect is given, tells why. The
  // filter keeps what it needs of the dictionary and the block; it keeps a
  // reference to clock, which must outlive it. Never throws.
  static std::int32_t Compile(std::span<const std::byte> block, const TkvDataDictionary& dictionary,
                              std::uint32_t timeoutMs, os::TkvClock& clock, std::unique_ptr<TkvSrFilter>& filter,
                              TkvFilterDefect* defect = nullptr) noexcept;

  // Whether record passes. A record shorter than the dictionary's record
  // length passes nothing. May raise std::bad_alloc for very long texts
  // compared across code pages; nothing else.
  bool Evaluate(std::span<const std::byte> record) const;

  // The time-out that stands for none: a walk with it never looks at the
  // clock.
  static constexpr std::uint32_t kNoTimeLimit = 0xFFFF'FFFFu;

  // Notes the start of a walk.
  void StartWalk();
  // Called for each record the walk rejects: true once the time-out has
  // been reached since StartWalk (the walk then ends with
  // result::FilterTimedOut). A time-out of 0 ends the walk at the first
  // rejected record. The clock is read for each of the first
  // kLookEveryRejection rejections of a walk and then for every
  // kLookInterval-th, so that a long walk over cheap rejections does not
  // spend its time reading the clock; the walk then ends at most that many
  // records after the time-out.
  static constexpr std::uint32_t kLookEveryRejection = 64;
  static constexpr std::uint32_t kLookInterval = 64;
  bool RecordRejected();

  std::uint32_t TimeoutMs() const { return timeoutMs_; }
  void SetTimeoutMs(std::uint32_t ms) { timeoutMs_ = ms; }
  // Nodes evaluated over the filter's life (short-circuited ones are not).
  std::uint64_t NodesEvaluated() const { return nodesEvaluated_; }

  // Made only by Compile.
  class Key {
    friend class TkvSrFilter;
    Key() = default;
  };
  TkvSrFilter(Key, os::TkvClock& clock, std::uint32_t timeoutMs) : clock_(&clock), timeoutMs_(timeoutMs) {}

  // One node as compiled: operands are indexes into the node list, field
  // nodes carry their place in the record, constants their place in the
  // kept literal area.
  struct Node {
    std::uint32_t nodeClass = 0;
    std::uint32_t op = 0;
    std::int32_t left = -1;   // class 1's operand, class 2 and 3's left side
    std::int32_t right = -1;
    bool caseInsensitive = false;  // class 3
    std::uint16_t partialLength = 0;  // class 3
    bool flag = false;  // class 7
    TkvFieldType type = kvtBoolean;  // classes 4 and 5
    std::int32_t offset = 0;  // class 4: in the record; class 5: in the literal area
    std::int32_t length = 0;
    std::int32_t nullByte = -1;  // class 4: offset of the null flag in the record
    std::uint8_t nullMask = 0;
  };

 private:
  friend class TkvFilterCompiler;
  friend class TkvFilterEvaluator;

  // The common filter "integer field <op> integer constant" evaluated
  // without walking the tree (set by Compile when the root has that shape).
  struct IntegerTest {
    bool active = false;
    bool fieldOnLeft = true;
    std::uint32_t op = 0;
    TkvFieldType type = kvtInt32;
    std::int32_t offset = 0;
    std::int32_t nullByte = 0;
    std::uint8_t nullMask = 0;
    std::int64_t constant = 0;
  };
  void PrepareIntegerTest();

  os::TkvClock* clock_;
  std::uint32_t timeoutMs_ = 0;
  std::uint64_t walkStart_ = 0;
  std::uint32_t rejected_ = 0;  // in the current walk
  std::int32_t recordLength_ = 0;
  std::vector<Node> nodes_;          // nodes_[0] is the root
  std::vector<std::byte> literals_;  // the literal area
  IntegerTest integerTest_;
  mutable std::uint64_t nodesEvaluated_ = 0;
};

}  // namespace tabulon
