/*
 * Collects filter nodes in one flat vector and turns the tree below a chosen root into a single
 * byte block. The factory methods all append through Add, and a handle is simply the position of
 * its node in that vector. Build first walks the tree to fix the node order, then adds up sizes to
 * place every node and literal, and only then writes bytes. It changes no member, so one builder
 * can produce several blocks from different roots.
 */
#include "storage/filter_builder.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "storage/filter_block.h"
#include "storage/field_value.h"

namespace tabulon {

namespace {

using namespace filter_block;

// Class and operator, four bytes each, come before the operands of every node.
constexpr std::size_t kNodeHeader = 8;
constexpr std::size_t kMaxBlock = std::numeric_limits<std::uint16_t>::max();

// Checks before narrowing: 65535 still passes, while 65536 would otherwise wrap to 0 and point at
// the wrong place.
std::uint16_t Offset16(std::size_t value) {
  if (value > kMaxBlock) throw std::length_error("a filter block is limited to 65535 bytes");
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// Operands are checked before the push, so a refused call leaves the builder as it was. A node can
// only name nodes added earlier, which rules out cycles.
TkvFilterNode TkvFilterBuilder::Add(Node node) {
  for (std::uint32_t child : node.children) CheckHandle(TkvFilterNode{child});
  nodes_.push_back(std::move(node));
  return TkvFilterNode{static_cast<std::uint32_t>(nodes_.size() - 1)};
}

void TkvFilterBuilder::CheckHandle(TkvFilterNode node) const {
  if (node.index >= nodes_.size()) throw std::invalid_argument("a filter node of another builder");
}

TkvFilterNode TkvFilterBuilder::Field(std::uint16_t number) {
  return Add(Node{kClassField, 0, {number}, {}, {}});
}

// Keeps its own copy of the bytes, so the caller's buffer may go away before Build.
TkvFilterNode TkvFilterBuilder::Constant(TkvFieldType type, std::span<const std::byte> value) {
  // The size and literal offset are written by Build, where the literal
  // area is laid out.
  return Add(Node{kClassConstant, 0, {static_cast<std::uint16_t>(type)}, {}, {value.begin(), value.end()}});
}

TkvFilterNode TkvFilterBuilder::Constant(const TkvFieldDesc& field, std::span<const std::byte> record) {
  const auto offset = static_cast<std::size_t>(field.offset);
  const auto length = static_cast<std::size_t>(field.length);
  // Must come before subspan, whose behaviour is undefined when the range lies outside the span.
  if (offset + length > record.size()) throw std::invalid_argument("the record image is shorter than its field");
  return Constant(field.type, record.subspan(offset, length));
}

// The flag and partial length go into values and the operands into children, because Build writes
// values first and class 3 expects that order.
TkvFilterNode TkvFilterBuilder::Compare(TkvFilterOp op, TkvFilterNode left, TkvFilterNode right,
                                        bool caseInsensitive, std::uint16_t partialLength) {
  return Add(Node{kClassCompare,
                  static_cast<std::uint32_t>(op),
                  {static_cast<std::uint16_t>(caseInsensitive ? 1 : 0), partialLength},
                  {left.index, right.index},
                  {}});
}

TkvFilterNode TkvFilterBuilder::And(TkvFilterNode left, TkvFilterNode right) {
  return Add(Node{kClassBinary, static_cast<std::uint32_t>(TkvFilterOp::And), {}, {left.index, right.index}, {}});
}

TkvFilterNode TkvFilterBuilder::Or(TkvFilterNode left, TkvFilterNode right) {
  return Add(Node{kClassBinary, static_cast<std::uint32_t>(TkvFilterOp::Or), {}, {left.index, right.index}, {}});
}

TkvFilterNode TkvFilterBuilder::Not(TkvFilterNode operand) {
  return Add(Node{kClassUnary, static_cast<std::uint32_t>(TkvFilterOp::Not), {}, {operand.index}, {}});
}

TkvFilterNode TkvFilterBuilder::IsNull(TkvFilterNode operand) {
  return Add(Node{kClassUnary, static_cast<std::uint32_t>(TkvFilterOp::IsNull), {}, {operand.index}, {}});
}

TkvFilterNode TkvFilterBuilder::IsNotNull(TkvFilterNode operand) {
  return Add(Node{kClassUnary, static_cast<std::uint32_t>(TkvFilterOp::NotNull), {}, {operand.index}, {}});
}

TkvFilterNode TkvFilterBuilder::Continue(bool flag) {
  return Add(Node{kClassContinue, 0, {static_cast<std::uint16_t>(flag ? 1 : 0)}, {}, {}});
}

std::vector<std::byte> TkvFilterBuilder::Build(TkvFilterNode root) const {
  CheckHandle(root);
  // Pre-order from the root, so the root comes first and every node after
  // its parent; the walk keeps its own stack, deep trees included.
  std::vector<std::uint32_t> order;
  std::vector<bool> placed(nodes_.size(), false);
  std::vector<std::uint32_t> stack{root.index};
  while (!stack.empty()) {
    const std::uint32_t index = stack.back();
    stack.pop_back();
    // Catches shared operands: And(x, x) pushes x twice, and the second pop ends here. Sharing
    // among nodes the root does not reach goes unnoticed, as they are never walked.
    if (placed[index]) throw std::invalid_argument("a filter node is the operand of two nodes");
    placed[index] = true;
    order.push_back(index);
    const std::vector<std::uint32_t>& children = nodes_[index].children;
    // Pushed in reverse so that the left operand is popped first: And(a, b) is laid out as and, a,
    // b.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }

  // Node offsets and literal offsets.
  std::vector<std::size_t> nodeOffset(nodes_.size(), 0);
  std::vector<std::size_t> literalOffset(nodes_.size(), 0);
  std::size_t nodeBytes = 0;
  std::size_t literalBytes = 0;
  // Sizing pass. For a field compared with a 4-byte constant, the comparison takes 16 bytes at
  // offset 0, the field 10 at 16 and the constant 14 at 26. That makes 40 node bytes, so literals
  // start at 50 and the block is 54 bytes long.
  for (std::uint32_t index : order) {
    const Node& node = nodes_[index];
    nodeOffset[index] = nodeBytes;
    std::size_t operands = node.values.size() + node.children.size();
    if (node.nodeClass == kClassConstant) operands += 2;  // size and literal offset
    nodeBytes += kNodeHeader + 2 * operands;
    if (node.nodeClass == kClassConstant) {
      literalOffset[index] = literalBytes;
      literalBytes += node.literal.size();
    }
  }
  const std::size_t nodeStart = kFilterHeaderSize;
  const std::size_t literalStart = nodeStart + nodeBytes;
  const std::size_t total = literalStart + literalBytes;
  // Called only for its check, before the block is allocated. No offset or size written below
  // exceeds the total, so the later conversions cannot fail.
  Offset16(total);
  if (order.size() > kMaxBlock) throw std::length_error("a filter block is limited to 65535 nodes");

  std::vector<std::byte> block(total);
  StoreValue<std::uint16_t>(block.data(), kFilterFormatVersion);
  StoreValue<std::uint16_t>(block.data() + 2, Offset16(total));
  StoreValue<std::uint16_t>(block.data() + 4, static_cast<std::uint16_t>(order.size()));
  StoreValue<std::uint16_t>(block.data() + 6, Offset16(nodeStart));
  StoreValue<std::uint16_t>(block.data() + 8, Offset16(literalStart));
  for (std::uint32_t index : order) {
    const Node& node = nodes_[index];
    std::byte* p = block.data() + nodeStart + nodeOffset[index];
    StoreValue<std::uint32_t>(p, node.nodeClass);
    StoreValue<std::uint32_t>(p + 4, node.op);
    p += kNodeHeader;
    for (std::uint16_t value : node.values) {
      StoreValue<std::uint16_t>(p, value);
      p += 2;
    }
    // The pointer is not moved past these two operands because a constant has no children for the
    // loop below to write.
    if (node.nodeClass == kClassConstant) {
      StoreValue<std::uint16_t>(p, Offset16(node.literal.size()));
      StoreValue<std::uint16_t>(p + 2, Offset16(literalOffset[index]));
      if (!node.literal.empty()) {
        std::copy(node.literal.begin(), node.literal.end(), block.begin() + static_cast<std::ptrdiff_t>(
                                                                                 literalStart + literalOffset[index]));
      }
    }
    // Children lie behind their parent, but their offsets are already known from the sizing pass.
    // They are relative to the node area, not to the block.
    for (std::uint32_t child : node.children) {
      StoreValue<std::uint16_t>(p, Offset16(nodeOffset[child]));
      p += 2;
    }
  }
  return block;
}

}  // namespace tabulon
