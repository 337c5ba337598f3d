// The filter expression block of "SetFilter" and "OverrideFilter": its
// layout and numbers, shared by the engine, which evaluates blocks
// (engine/filter.h), and by the code that builds them
// (storage/filter_builder.h).
//
// Block layout (numbers little-endian, offsets in bytes):
//
//   0  u16  format version (kFilterFormatVersion)
//   2  u16  total size of the block
//   4  u16  node count
//   6  u16  offset of the node area from the start of the block
//   8  u16  offset of the literal area from the start of the block
//
// The node area runs from its offset up to the literal area, the literal
// area from its offset up to the total size. A node is addressed by its
// offset from the start of the node area; the root is at offset 0. Every
// node starts with its class (u32) and operator (u32); its operands (u16
// each) follow:
//
//   class 1 unary     operand node            op 1 is null, 2 is not null, 9 not
//   class 2 binary    left, right             op 10 and, 11 or, else a comparison
//                                             (case-sensitive, whole value)
//   class 3 compare   case-insensitive flag, partial length, left, right
//                                             op 3 =, 4 <>, 5 >, 6 <, 7 >=, 8 <=,
//                                             30 like (equal over the partial length)
//   class 4 field     field number (1-based)
//   class 5 constant  data type, size, literal offset
//   class 7 continue  flag (true when not 0)
//
// Any other class is a leaf that evaluates to false; it takes the 8 bytes
// of class and operator and its operands, if any, are not read.
//
// Constants: the data type is a TkvFieldType code and the literal holds the
// value as a record stores a field of that type. Fixed-size types take
// exactly their record length; kvtShortString and kvtShortAnsiStr take at
// least the length byte, which may not claim more characters than follow;
// the zero-terminated texts take 0 or more bytes (the text ends at the first
// zero or the end of the literal); kvtWideString takes an even number of
// bytes; kvtByteArray 1 or more. BLOB types and codes that are no field type
// are refused.
//
// Shape: the nodes reachable from the root must form a tree. Each node is
// the operand of at most one other node and never of itself or an ancestor,
// so a block can neither loop nor make the evaluation grow exponentially by
// sharing subtrees; no two reachable nodes may overlap; the tree is at most
// kMaxFilterDepth nodes deep and has at most "node count" nodes. Bytes
// handed over past the total size are not part of the block.
#pragma once

#include <cstdint>

namespace tabulon {

constexpr std::uint16_t kFilterFormatVersion = 1;

// The node classes of the block.
namespace filter_block {
inline constexpr std::uint32_t kClassUnary = 1;
inline constexpr std::uint32_t kClassBinary = 2;
inline constexpr std::uint32_t kClassCompare = 3;
inline constexpr std::uint32_t kClassField = 4;
inline constexpr std::uint32_t kClassConstant = 5;
inline constexpr std::uint32_t kClassContinue = 7;
}  // namespace filter_block
// Bytes of the block header; a block whose total-size field is this or less
// carries no expression.
constexpr std::uint16_t kFilterHeaderSize = 10;
// Nodes on the longest path from the root, the root included.
constexpr int kMaxFilterDepth = 256;

}  // namespace tabulon
