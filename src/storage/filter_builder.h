// TkvFilterBuilder: makes the filter expression blocks that SetFilter and
// OverrideFilter take (the layout filter.h documents), for code that builds
// a filter from something other than bytes: kvtool's conditions, benchmarks,
// tests.
//
// Nodes are made bottom-up: each call answers a handle, and an operator
// takes the handles of its operands. Build then lays the tree out with the
// chosen root at offset 0 of the node area (every other node after its
// parent), copies the constants into the literal area and writes the header.
// Only the nodes reachable from the root go into the block. Not safe for
// concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "storage/data_dictionary.h"
#include "storage/field_type.h"

namespace tabulon {

// The operators of a filter node.
enum class TkvFilterOp : std::uint32_t {
  IsNull = 1,
  NotNull = 2,
  Equal = 3,
  NotEqual = 4,
  Greater = 5,
  Less = 6,
  GreaterOrEqual = 7,
  LessOrEqual = 8,
  Not = 9,
  And = 10,
  Or = 11,
  Like = 30,
};

// A node made by one builder; valid only with that builder.
struct TkvFilterNode {
  std::uint32_t index = 0;
};

class TkvFilterBuilder {
 public:
  TkvFilterBuilder() = default;

  // A field's value and null state; number is 1-based as the block stores
  // it (the dictionary's field index + 1).
  TkvFilterNode Field(std::uint16_t number);
  // A constant of type whose bytes are value, in the form a record stores a
  // field of that type (the size is value's length).
  TkvFilterNode Constant(TkvFieldType type, std::span<const std::byte> value);
  // A constant of field's type holding the field's bytes in record (a record
  // image of the table's layout, as built with TkvDataDictionary::SetField).
  TkvFilterNode Constant(const TkvFieldDesc& field, std::span<const std::byte> record);
  // A comparison (Equal to LessOrEqual, or Like); partialLength limits a
  // text comparison to so many characters (0 = the whole value).
  TkvFilterNode Compare(TkvFilterOp op, TkvFilterNode left, TkvFilterNode right, bool caseInsensitive = false,
                        std::uint16_t partialLength = 0);
  TkvFilterNode And(TkvFilterNode left, TkvFilterNode right);
  TkvFilterNode Or(TkvFilterNode left, TkvFilterNode right);
  TkvFilterNode Not(TkvFilterNode operand);
  TkvFilterNode IsNull(TkvFilterNode operand);
  TkvFilterNode IsNotNull(TkvFilterNode operand);
  // A node that holds when flag is set.
  TkvFilterNode Continue(bool flag);

  // The block with root as its root. Raises std::invalid_argument when a
  // handle is not this builder's or a node would be the operand of two
  // nodes (the block must be a tree), and std::length_error when the block
  // exceeds the 65535 bytes its 16-bit offsets can address.
  std::vector<std::byte> Build(TkvFilterNode root) const;

 private:
  struct Node {
    std::uint32_t nodeClass = 0;
    std::uint32_t op = 0;
    // Operands that are plain numbers (field number, flags, partial length,
    // constant type) in block order, then the child nodes.
    std::vector<std::uint16_t> values;
    std::vector<std::uint32_t> children;
    std::vector<std::byte> literal;  // class 5
  };

  TkvFilterNode Add(Node node);
  void CheckHandle(TkvFilterNode node) const;

  std::vector<Node> nodes_;
};

}  // namespace tabulon
