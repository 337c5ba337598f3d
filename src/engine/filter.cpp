/*
 * Turns a client's byte block into a flat list of nodes and tests records against it. Compile runs
 * the compiler class, which checks offsets, sizes and types up front and copies the literal area,
 * so that evaluation can index nodes and literals without checking them again. Evaluate checks the
 * record's length, then takes either a short path for one integer field against one integer
 * constant or a recursive walk from node 0. Comparisons on both paths become an order of -1, 0 or
 * 1 that MapComparison turns into a truth. The time-out is separate state: StartWalk has to run
 * before RecordRejected is asked.
 */
#include "engine/filter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "os/code_page.h"
#include "os/collation.h"
#include "storage/field_value.h"
#include "storage/storage_settings.h"

namespace tabulon {

namespace {

using namespace filter_block;

// These values are read straight from a node's operator field, so changing one changes which
// blocks are understood.
constexpr std::uint32_t kOpIsNull = 1;
constexpr std::uint32_t kOpNotNull = 2;
constexpr std::uint32_t kOpEqual = 3;
constexpr std::uint32_t kOpNotEqual = 4;
constexpr std::uint32_t kOpGreater = 5;
constexpr std::uint32_t kOpLess = 6;
constexpr std::uint32_t kOpGreaterOrEqual = 7;
constexpr std::uint32_t kOpLessOrEqual = 8;
constexpr std::uint32_t kOpNot = 9;
constexpr std::uint32_t kOpAnd = 10;
constexpr std::uint32_t kOpOr = 11;
constexpr std::uint32_t kOpLike = 30;

// A 32-bit class and a 32-bit operator; the 16-bit operands follow directly.
constexpr std::uint32_t kNodeHeader = 8;

// Bytes a node of the class takes: the header and its operands.
std::uint32_t NodeSize(std::uint32_t nodeClass) {
  // A comparison node has four 16-bit operands and so takes 8 + 8 = 16 bytes. A class without a
  // case counts as a bare header: Parse accepts it, and as a condition it yields false.
  switch (nodeClass) {
    case kClassUnary:
    case kClassField:
    case kClassContinue: return kNodeHeader + 2;
    case kClassBinary: return kNodeHeader + 4;
    case kClassConstant: return kNodeHeader + 6;
    case kClassCompare: return kNodeHeader + 8;
    default: return kNodeHeader;
  }
}

std::uint16_t Load16(const std::byte* p) { return LoadValue<std::uint16_t>(p); }
std::uint32_t Load32(const std::byte* p) { return LoadValue<std::uint32_t>(p); }

// Relies on the numbering: 3 to 8 are all comparisons, and kOpLike stands apart at 30.
bool IsComparisonOp(std::uint32_t op) {
  return (op >= kOpEqual && op <= kOpLessOrEqual) || op == kOpLike;
}

// Only the sign of r matters. kOpLike is answered as equality, so it is the partial length of a
// comparison node that makes it match on leading characters.
bool MapComparison(std::uint32_t op, int r) {
  switch (op) {
    case kOpEqual:
    case kOpLike: return r == 0;
    case kOpNotEqual: return r != 0;
    case kOpGreater: return r > 0;
    case kOpLess: return r < 0;
    case kOpGreaterOrEqual: return r >= 0;
    case kOpLessOrEqual: return r <= 0;
    default: return false;
  }
}

}  // namespace

// Has to be asked before Compile, which refuses such blocks as HeaderShort. A size field of 10
// means no filter, one of 11 is a filter to be compiled.
bool FilterBlockMeansNoFilter(std::span<const std::byte> block) {
  if (block.empty()) return true;
  // A block too short to carry the size field is malformed, not "none":
  // compiling it refuses it.
  if (block.size() < 4) return false;
  return Load16(block.data() + 2) <= kFilterHeaderSize;
}

// Parses the block into the filter's node list, checking every offset
// before it is followed.
class TkvFilterCompiler {
 public:
  TkvFilterCompiler(std::span<const std::byte> block, const TkvDataDictionary& dictionary, TkvSrFilter& filter)
      : block_(block), dictionary_(dictionary), filter_(filter) {}

  // Good for one call, since it narrows block_ and fills the filter as it goes. On a defect the
  // filter may be half filled and must be dropped, as Compile does.
  TkvFilterDefect Run() {
    // The header is five 16-bit fields: version, total size, node count, node area offset and
    // literal area offset. This check comes first because the loads below reach up to byte 9.
    if (block_.size() < kFilterHeaderSize) return TkvFilterDefect::HeaderShort;
    if (Load16(block_.data()) != kFilterFormatVersion) return TkvFilterDefect::Version;
    const std::uint32_t total = Load16(block_.data() + 2);
    if (total <= kFilterHeaderSize) return TkvFilterDefect::HeaderShort;
    if (total > block_.size()) return TkvFilterDefect::TotalSize;
    // Bytes handed over beyond the claimed total are ignored, and the area offsets are measured
    // against the total.
    block_ = block_.first(total);
    nodeCount_ = Load16(block_.data() + 4);
    const std::uint32_t nodeStart = Load16(block_.data() + 6);
    const std::uint32_t literalStart = Load16(block_.data() + 8);
    // Equal offsets pass here. A literal area starting at the total is simply empty, which suits a
    // filter without constants.
    if (nodeStart < kFilterHeaderSize || literalStart < nodeStart || literalStart > total) {
      return TkvFilterDefect::AreaOffsets;
    }
    nodes_ = block_.subspan(nodeStart, literalStart - nodeStart);
    literals_ = block_.subspan(literalStart);
    // The smallest node is a bare header, so a count of 5 needs at least 40 bytes of node area.
    if (nodeCount_ == 0 || static_cast<std::size_t>(nodeCount_) * kNodeHeader > nodes_.size()) {
      return TkvFilterDefect::NodeCount;
    }
    claims_.assign(nodes_.size(), -1);
    // The count is a ceiling: Parse refuses a node beyond it, while a tree with fewer nodes
    // passes.
    filter_.nodes_.reserve(nodeCount_);
    std::int32_t root = -1;
    // The root sits at offset 0 of the node area and, being parsed first, becomes index 0, where
    // Evaluate starts.
    if (const TkvFilterDefect d = Parse(0, 1, root); d != TkvFilterDefect::None) return d;
    // Constants keep offsets relative to the literal area, so they stay right in this copy after
    // the caller's block is gone.
    filter_.literals_.assign(literals_.begin(), literals_.end());
    filter_.recordLength_ = dictionary_.RecordLength();
    return TkvFilterDefect::None;
  }

 private:
  // Parses the node at offset of the node area, depth nodes below the root
  // counting itself, and its operands; index receives its place in the list.
  TkvFilterDefect Parse(std::uint32_t offset, int depth, std::int32_t& index) {
    // Tested before anything else, so the recursion here and later in the evaluator stays bounded.
    if (depth > kMaxFilterDepth) return TkvFilterDefect::TooDeep;
    // With a 12-byte node parsed at offset 0, an operand of 0 is a SharedNode and an operand of 4
    // points into its middle.
    if (offset < claims_.size() && claims_[offset] >= 0) {
      return starts_[static_cast<std::size_t>(claims_[offset])] == offset ? TkvFilterDefect::SharedNode
                                                                          : TkvFilterDefect::OperandNotNodeStart;
    }
    // The header has to fit before the class can be read; the full size is checked once the class
    // is known. Offsets come from 16-bit fields, so these sums cannot wrap.
    if (offset + kNodeHeader > nodes_.size()) return TkvFilterDefect::NodeOutside;
    const std::byte* p = nodes_.data() + offset;
    const std::uint32_t nodeClass = Load32(p);
    const std::uint32_t size = NodeSize(nodeClass);
    if (offset + size > nodes_.size()) return TkvFilterDefect::NodeOutside;
    // A node overlapping one parsed before means an operand points into the
    // middle of a node (or a node into its operand's middle).
    for (std::uint32_t i = offset; i < offset + size; ++i) {
      if (claims_[i] >= 0) return TkvFilterDefect::OperandNotNodeStart;
    }
    if (filter_.nodes_.size() >= nodeCount_) return TkvFilterDefect::NodeCount;

    // The index is taken and the bytes are claimed before the operands are parsed. A parent
    // therefore precedes its children in the list, and an operand leading back to this node is
    // caught as shared.
    index = static_cast<std::int32_t>(filter_.nodes_.size());
    std::fill(claims_.begin() + offset, claims_.begin() + offset + size, index);
    starts_.push_back(offset);
    filter_.nodes_.emplace_back();
    // Built in a local and stored by index at the end, so no reference into the list is held while
    // the operands append to it.
    TkvSrFilter::Node node;
    node.nodeClass = nodeClass;
    // The operator is not checked here. One that does not suit an operator node's class makes that
    // node evaluate to false.
    node.op = Load32(p + 4);
    const std::byte* operands = p + kNodeHeader;

    switch (nodeClass) {
      case kClassUnary:
        if (const auto d = Parse(Load16(operands), depth + 1, node.left); d != TkvFilterDefect::None) return d;
        break;
      case kClassBinary:
        if (const auto d = Parse(Load16(operands), depth + 1, node.left); d != TkvFilterDefect::None) return d;
        if (const auto d = Parse(Load16(operands + 2), depth + 1, node.right); d != TkvFilterDefect::None) return d;
        break;
      // The operands are the case flag, the partial length, the left side and the right side, in
      // that order.
      case kClassCompare:
        node.caseInsensitive = Load16(operands) != 0;
        node.partialLength = Load16(operands + 2);
        if (const auto d = Parse(Load16(operands + 4), depth + 1, node.left); d != TkvFilterDefect::None) return d;
        if (const auto d = Parse(Load16(operands + 6), depth + 1, node.right); d != TkvFilterDefect::None) return d;
        break;
      case kClassField:
        if (const auto d = TakeField(Load16(operands), node); d != TkvFilterDefect::None) return d;
        break;
      case kClassConstant:
        if (const auto d = TakeConstant(Load16(operands), Load16(operands + 2), Load16(operands + 4), node);
            d != TkvFilterDefect::None) {
          return d;
        }
        break;
      case kClassContinue: node.flag = Load16(operands) != 0; break;
      default: break;
    }
    filter_.nodes_[static_cast<std::size_t>(index)] = node;
    return TkvFilterDefect::None;
  }

  // Field numbers count from 1. The null flags follow the logical record, one bit per field from
  // the lowest bit up: field 10 has index 9, so its flag is in the second flag byte (9 / 8 = 1)
  // under mask 2 (1 << 1).
  TkvFilterDefect TakeField(std::uint32_t number, TkvSrFilter::Node& node) const {
    if (number == 0 || number > static_cast<std::uint32_t>(dictionary_.FieldCount())) {
      return TkvFilterDefect::FieldNumber;
    }
    const auto field = static_cast<std::int32_t>(number - 1);
    const TkvFieldDesc& desc = dictionary_.Field(field);
    node.type = desc.type;
    node.offset = desc.offset;
    node.length = desc.length;
    node.nullByte = dictionary_.LogicalRecordLength() + field / 8;
    node.nullMask = static_cast<std::uint8_t>(1u << (field % 8));
    return TkvFilterDefect::None;
  }

  // Establishes what the evaluator later takes for granted: a constant has a readable type, the
  // right size for it, and lies wholly inside the literal area.
  TkvFilterDefect TakeConstant(std::uint32_t type, std::uint32_t size, std::uint32_t offset,
                               TkvSrFilter::Node& node) const {
    if (!IsValidFieldType(static_cast<int>(type)) || IsBlobType(static_cast<int>(type))) {
      return TkvFilterDefect::ConstantType;
    }
    // A positive length is the exact size the type must have; other types are checked by the rules
    // below.
    const std::int32_t fixed = FixedFieldLength(static_cast<int>(type));
    if (fixed > 0 && size != static_cast<std::uint32_t>(fixed)) return TkvFilterDefect::ConstantSize;
    // A short string needs at least its length byte. Null-terminated and wide strings may have
    // size 0 and then read as empty text.
    if ((type == kvtByteArray || IsShortStringType(static_cast<int>(type))) && size == 0) {
      return TkvFilterDefect::ConstantSize;
    }
    if (type == kvtWideString && size % 2 != 0) return TkvFilterDefect::ConstantSize;
    if (offset + size > literals_.size()) return TkvFilterDefect::LiteralOutside;
    // The first byte is the character count, which must fit in the rest: with a size of 6, a count
    // of 5 passes and 6 is refused. Size 0 was refused above, so size - 1 cannot wrap, and the
    // range check has made the byte readable.
    if (IsShortStringType(static_cast<int>(type)) &&
        static_cast<std::uint8_t>(literals_[offset]) > size - 1) {
      return TkvFilterDefect::ConstantSize;
    }
    node.type = static_cast<TkvFieldType>(type);
    node.offset = static_cast<std::int32_t>(offset);
    node.length = static_cast<std::int32_t>(size);
    return TkvFilterDefect::None;
  }

  std::span<const std::byte> block_;
  const TkvDataDictionary& dictionary_;
  TkvSrFilter& filter_;
  std::uint32_t nodeCount_ = 0;
  std::span<const std::byte> nodes_;
  std::span<const std::byte> literals_;
  // Per byte of the node area: the index of the node that covers it, or -1.
  std::vector<std::int32_t> claims_;
  // Per node index: its offset in the node area.
  std::vector<std::uint32_t> starts_;
};

namespace {

// The kinds values are compared as, in the order they are tried.
enum class Kind : std::uint8_t { Integer, Float, DateTime, Boolean, Text, Bytes };

// The order of the tests decides: kvtComp is taken as an integer before the floating types are
// looked at, and whatever matches no test is compared as bytes.
Kind KindOf(TkvFieldType type) {
  if (IsIntegerType(type) || type == kvtComp) return Kind::Integer;
  if (IsFloatType(type) || type == kvtCurrency) return Kind::Float;
  if (type == kvtStDate || type == kvtStTime || type == kvtDateTime) return Kind::DateTime;
  if (type == kvtBoolean) return Kind::Boolean;
  if (type == kvtChar || type == kvtWideChar || IsStringType(type)) return Kind::Text;
  return Kind::Bytes;
}

// A value an operand yields: a field's bytes in the record, a constant's in
// the literal area, or the truth of a condition as a boolean.
struct Value {
  // Set only for a field whose null bit is on. data still points at the field's bytes then, so
  // null has to be checked first.
  bool null = false;
  TkvFieldType type = kvtBoolean;
  // Borrowed from the record, the filter's literals or one of the two constant bytes below; a
  // Value must not outlive its source.
  const std::byte* data = nullptr;
  std::int32_t length = 0;
};

// Static bytes for the truth of a condition to point at, since a Value holds no storage of its
// own.
constexpr std::byte kFalseByte{0};
constexpr std::byte kTrueByte{1};

// Compares instead of subtracting, which could overflow for 64-bit values that lie far apart.
template <typename T>
int Three(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Widens to signed 64 bits, so a kvtWord32 of 4294967295 stays above a kvtInt32 of -1. The type
// alone sets how many bytes are read; v.length is not looked at.
std::int64_t IntegerOf(const Value& v) {
  switch (v.type) {
    case kvtByte: return LoadValue<std::uint8_t>(v.data);
    case kvtWord16: return LoadValue<std::uint16_t>(v.data);
    case kvtWord32:
    case kvtAutoInc: return LoadValue<std::uint32_t>(v.data);
    case kvtInt8: return LoadValue<std::int8_t>(v.data);
    case kvtInt16: return LoadValue<std::int16_t>(v.data);
    case kvtInt32: return LoadValue<std::int32_t>(v.data);
    default: return LoadValue<std::int64_t>(v.data);  // kvtComp
  }
}

// Integers convert exactly: long double carries 64 bits of mantissa.
long double FloatOf(const Value& v) {
  switch (v.type) {
    case kvtSingle: return LoadValue<float>(v.data);
    case kvtDouble: return LoadValue<double>(v.data);
    case kvtExtended: return LoadExtended(v.data);
    // The stored integer counts ten-thousandths: 12500 becomes 1.25.
    case kvtCurrency: return static_cast<long double>(LoadValue<std::int64_t>(v.data)) / 10000.0L;
    default: return static_cast<long double>(IntegerOf(v));
  }
}

// Dates, times and date-times on the date-time scale (days, the time of
// day as the fraction), so that a date compares correctly with a date-time.
double DateTimeOf(const Value& v) {
  switch (v.type) {
    case kvtStDate: return static_cast<double>(StDateToDateTimeDays(LoadValue<std::int32_t>(v.data)));
    // 43200 seconds become 0.5. With no date part, a time lies on day 0 of the scale.
    case kvtStTime: return LoadValue<std::int32_t>(v.data) / 86400.0;
    default: return LoadValue<double>(v.data);  // kvtDateTime
  }
}

// The characters of a text value, Windows-1252 bytes or UTF-16 code units,
// cut to limit characters when limit is not 0.
class TextOf {
 public:
  // Narrow text stays a view of the value's bytes, while wide text is copied. A zero first
  // character makes a single-character type empty text.
  TextOf(const Value& v, std::uint32_t limit) {
    const auto* p = v.data;
    const auto n = static_cast<std::size_t>(std::max(v.length, 0));
    switch (v.type) {
      case kvtChar: SetNarrow(p, p[0] != std::byte{0} ? 1 : 0, limit); break;
      case kvtShortString:
      case kvtShortAnsiStr:
        // A constant's count byte was checked when compiling, but a record's was not, so it is
        // capped: in an 11-byte field a count of 200 gives 10 characters.
        SetNarrow(p + 1, n > 0 ? std::min<std::size_t>(static_cast<std::uint8_t>(p[0]), n - 1) : 0, limit);
        break;
      case kvtNullString:
      case kvtNullAnsiStr: {
        // The text ends at the first zero, or fills the whole length when there is none.
        const void* zero = n > 0 ? std::memchr(p, 0, n) : nullptr;
        SetNarrow(p, zero ? static_cast<std::size_t>(static_cast<const std::byte*>(zero) - p) : n, limit);
        break;
      }
      case kvtWideChar: SetWide(p, (p[0] != std::byte{0} || p[1] != std::byte{0}) ? 1 : 0, limit); break;
      default: {  // kvtWideString
        // Both bytes of a unit must be zero to end the text, since a unit such as U+0100 has one
        // zero byte of its own. An odd last byte is left out.
        std::size_t units = 0;
        while (units < n / 2 && (p[2 * units] != std::byte{0} || p[2 * units + 1] != std::byte{0})) ++units;
        SetWide(p, units, limit);
        break;
      }
    }
  }
  // wideView_ may point into this object's own stack_ or converted_, so a copied view would refer
  // to the source's buffers.
  TextOf(const TextOf&) = delete;
  TextOf& operator=(const TextOf&) = delete;

  bool Wide() const { return wide_; }
  std::string_view Narrow() const { return narrow_; }
  // The text as UTF-16, converting a Windows-1252 one.
  std::u16string_view Utf16() {
    // Converted on first use and kept, because the returned view points into converted_. That
    // buffer is free here: SetWide uses it only for wide texts.
    if (!wide_ && converted_.empty() && !narrow_.empty()) converted_ = os::Cp1252ToUtf16(narrow_);
    return wide_ ? wideView_ : std::u16string_view(converted_);
  }

 private:
  // Wide texts up to this many code units are held without a heap allocation.
  static constexpr std::size_t kStackUnits = 256;

  // One byte is one character in Windows-1252, so the limit applies to bytes directly.
  void SetNarrow(const std::byte* p, std::size_t n, std::uint32_t limit) {
    if (limit > 0) n = std::min<std::size_t>(n, limit);
    narrow_ = {reinterpret_cast<const char*>(p), n};
  }

  // Copies the code units out: a record's or literal's are not aligned for
  // char16_t. A limit counts characters, so a surrogate pair stays whole.
  void SetWide(const std::byte* p, std::size_t units, std::uint32_t limit) {
    wide_ = true;
    char16_t* out = stack_.data();
    if (units > kStackUnits) {
      converted_.resize(units);
      out = converted_.data();
    }
    // An empty constant may sit in an empty literal area, whose data is null.
    if (units > 0) std::memcpy(out, p, units * 2);
    // A letter, a surrogate pair and another letter are 4 units; a limit of 2 keeps the first 3. A
    // surrogate without its partner counts as one character.
    if (limit > 0) {
      std::size_t i = 0;
      for (std::uint32_t chars = 0; i < units && chars < limit; ++chars) {
        const bool pair = out[i] >= 0xD800 && out[i] <= 0xDBFF && i + 1 < units && out[i + 1] >= 0xDC00 &&
                          out[i + 1] <= 0xDFFF;
        i += pair ? 2 : 1;
      }
      units = i;
    }
    wideView_ = {out, units};
  }

  bool wide_ = false;
  std::string_view narrow_;
  std::array<char16_t, kStackUnits> stack_;
  std::u16string converted_;
  std::u16string_view wideView_;
};

// Both sides are cut before they are collated, so with a partial length of 3 "Smith" and "Smi" are
// equal. Two narrow texts go to the collator unconverted; one wide side brings both to UTF-16.
int CompareTexts(const Value& a, const Value& b, bool caseInsensitive, std::uint32_t partial) {
  TextOf ta(a, partial);
  TextOf tb(b, partial);
  const os::TkvCollator& collator = StorageCollator(caseInsensitive);
  if (!ta.Wide() && !tb.Wide()) return collator.Compare(ta.Narrow(), tb.Narrow());
  return collator.Compare(ta.Utf16(), tb.Utf16());
}

// Bytes 01 02 and 01 02 03 compare equal, as only the first two are looked at. A length of 0
// returns before memcmp, because data may then be null.
int CompareBytes(const Value& a, const Value& b) {
  const auto n = static_cast<std::size_t>(std::min(a.length, b.length));
  if (n == 0) return 0;
  const int r = std::memcmp(a.data, b.data, n);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// -1, 0 or 1: nulls below values, then by the first kind both sides share.
int CompareValues(const Value& a, const Value& b, bool caseInsensitive, std::uint32_t partial) {
  // A null field therefore passes "< 5" and "<> 5" but fails ">= 5", and two nulls satisfy "=".
  if (a.null || b.null) return a.null == b.null ? 0 : (a.null ? -1 : 1);
  const Kind ka = KindOf(a.type);
  const Kind kb = KindOf(b.type);
  const auto numeric = [](Kind k) { return k == Kind::Integer || k == Kind::Float; };
  // Tested ahead of the mixed numeric case so that two integers are compared as 64-bit values
  // without going through floating point.
  if (ka == Kind::Integer && kb == Kind::Integer) return Three(IntegerOf(a), IntegerOf(b));
  // Values that are neither less nor greater (NaN) compare equal.
  if (numeric(ka) && numeric(kb)) return Three(FloatOf(a), FloatOf(b));
  if (ka == Kind::DateTime && kb == Kind::DateTime) return Three(DateTimeOf(a), DateTimeOf(b));
  if (ka == Kind::Boolean && kb == Kind::Boolean) {
    // Any byte other than zero is true, so 1 and 255 are equal.
    return Three(a.data[0] != std::byte{0}, b.data[0] != std::byte{0});
  }
  if (ka == Kind::Text && kb == Kind::Text) return CompareTexts(a, b, caseInsensitive, partial);
  // Also taken when the kinds differ, such as a boolean against a text: the stored bytes are
  // compared as they are.
  return CompareBytes(a, b);
}

}  // namespace

// Walks the compiled tree for one record. Recursion is bounded by the depth
// the compiler allowed.
class TkvFilterEvaluator {
 public:
  // Borrows the filter and the record for a single evaluation. The record's length is not checked
  // here; Evaluate has done so.
  TkvFilterEvaluator(const TkvSrFilter& filter, std::span<const std::byte> record)
      : filter_(filter), record_(record) {}

  // Each call counts its own node, and operands are counted when they are reached in turn, so a
  // skipped right side adds nothing.
  bool Condition(std::int32_t index) {
    ++filter_.nodesEvaluated_;
    const TkvSrFilter::Node& node = filter_.nodes_[static_cast<std::size_t>(index)];
    switch (node.nodeClass) {
      case kClassUnary:
        if (node.op == kOpIsNull) return IsNull(node.left);
        if (node.op == kOpNotNull) return !IsNull(node.left);
        if (node.op == kOpNot) return !Condition(node.left);
        return false;
      case kClassBinary:
        if (node.op == kOpAnd) return Condition(node.left) && Condition(node.right);
        if (node.op == kOpOr) return Condition(node.left) || Condition(node.right);
        if (!IsComparisonOp(node.op)) return false;
        // A binary node carries no text options, so its texts are compared with case and at full
        // length.
        return MapComparison(node.op, CompareValues(ValueOf(node.left), ValueOf(node.right), false, 0));
      case kClassCompare:
        if (!IsComparisonOp(node.op)) return false;
        return MapComparison(node.op, CompareValues(ValueOf(node.left), ValueOf(node.right), node.caseInsensitive,
                                                    node.partialLength));
      case kClassField:
      case kClassConstant: {
        // A value standing as a condition holds when it is a true boolean.
        const Value v = Leaf(node);
        // The type is tested before the byte is read: an empty string constant may have no byte to
        // read.
        return !v.null && v.type == kvtBoolean && v.data[0] != std::byte{0};
      }
      case kClassContinue: return node.flag;
      default: return false;
    }
  }

 private:
  // Only a field can be null. A constant or a condition as operand answers false, and its own
  // operands are not evaluated.
  bool IsNull(std::int32_t index) {
    ++filter_.nodesEvaluated_;
    const TkvSrFilter::Node& node = filter_.nodes_[static_cast<std::size_t>(index)];
    return node.nodeClass == kClassField && FieldIsNull(node);
  }

  bool FieldIsNull(const TkvSrFilter::Node& node) const {
    return (static_cast<std::uint8_t>(record_[static_cast<std::size_t>(node.nullByte)]) & node.nullMask) != 0;
  }

  Value Leaf(const TkvSrFilter::Node& node) const {
    if (node.nodeClass == kClassField) {
      return {FieldIsNull(node), node.type, record_.data() + node.offset, node.length};
    }
    return {false, node.type, filter_.literals_.data() + node.offset, node.length};
  }

  // An operand's value: fields and constants as they are, anything else
  // as the boolean of its condition.
  Value ValueOf(std::int32_t index) {
    const TkvSrFilter::Node& node = filter_.nodes_[static_cast<std::size_t>(index)];
    if (node.nodeClass == kClassField || node.nodeClass == kClassConstant) {
      ++filter_.nodesEvaluated_;
      return Leaf(node);
    }
    // Condition counts the node itself, which is why only the leaf branch above adds to the
    // counter.
    return {false, kvtBoolean, Condition(index) ? &kTrueByte : &kFalseByte, 1};
  }

  const TkvSrFilter& filter_;
  std::span<const std::byte> record_;
};

std::int32_t TkvSrFilter::Compile(std::span<const std::byte> block, const TkvDataDictionary& dictionary,
                                  std::uint32_t timeoutMs, os::TkvClock& clock,
                                  std::unique_ptr<TkvSrFilter>& filter, TkvFilterDefect* defect) noexcept {
  filter.reset();
  if (defect) *defect = TkvFilterDefect::None;
  try {
    // Built under a local pointer, so the caller's filter stays empty on every failing path.
    auto made = std::make_unique<TkvSrFilter>(Key{}, clock, timeoutMs);
    const TkvFilterDefect found = TkvFilterCompiler(block, dictionary, *made).Run();
    // Not reached when parsing throws: defect then still says None and only the result code tells
    // of the failure.
    if (defect) *defect = found;
    if (found != TkvFilterDefect::None) return result::InvalidFilter;
    // Needs the nodes and the copied literals in place, hence after Run.
    made->PrepareIntegerTest();
    filter = std::move(made);
    return result::Success;
  } catch (...) {
    return ExceptionToResult(std::current_exception());
  }
}

// Looks for a root comparison with an integer field on one side and an integer constant on the
// other. The test becomes active only in the last step, so each early return leaves the filter to
// the tree walk.
void TkvSrFilter::PrepareIntegerTest() {
  integerTest_ = {};
  const Node& root = nodes_[0];
  if ((root.nodeClass != kClassBinary && root.nodeClass != kClassCompare) || !IsComparisonOp(root.op)) return;
  const Node& left = nodes_[static_cast<std::size_t>(root.left)];
  const Node& right = nodes_[static_cast<std::size_t>(root.right)];
  const bool fieldOnLeft = left.nodeClass == kClassField && right.nodeClass == kClassConstant;
  const bool fieldOnRight = left.nodeClass == kClassConstant && right.nodeClass == kClassField;
  if (!fieldOnLeft && !fieldOnRight) return;
  const Node& field = fieldOnLeft ? left : right;
  const Node& constant = fieldOnLeft ? right : left;
  if (KindOf(field.type) != Kind::Integer || KindOf(constant.type) != Kind::Integer) return;
  integerTest_.fieldOnLeft = fieldOnLeft;
  integerTest_.op = root.op;
  integerTest_.type = field.type;
  integerTest_.offset = field.offset;
  integerTest_.nullByte = field.nullByte;
  integerTest_.nullMask = field.nullMask;
  // Decoded once here, so that each record only needs its field loaded.
  integerTest_.constant = IntegerOf({false, constant.type, literals_.data() + constant.offset, constant.length});
  integerTest_.active = true;
}

bool TkvSrFilter::Evaluate(std::span<const std::byte> record) const {
  // The field and null-flag reads on both paths depend on this check.
  if (record.size() < static_cast<std::size_t>(recordLength_)) return false;
  if (integerTest_.active) {
    // What the tree walk does for this shape: the root and its two leaves
    // are evaluated, a null field sorts below the constant.
    const IntegerTest& t = integerTest_;
    nodesEvaluated_ += 3;
    int order = -1;
    if ((static_cast<std::uint8_t>(record[static_cast<std::size_t>(t.nullByte)]) & t.nullMask) == 0) {
      // The length of 0 does no harm, as IntegerOf goes by the type alone.
      order = Three(IntegerOf({false, t.type, record.data() + t.offset, 0}), t.constant);
    }
    // The order is field against constant, so it is turned round when the constant stands on the
    // left. For "5 < field" with a field of 7 the order is 1, negated to -1, and "less" holds.
    return MapComparison(t.op, t.fieldOnLeft ? order : -order);
  }
  return TkvFilterEvaluator(*this, record).Condition(0);
}

// Restarts the rejection count too, so that each walk begins with the stretch in which every
// rejection reads the clock.
void TkvSrFilter::StartWalk() {
  rejected_ = 0;
  if (timeoutMs_ != kNoTimeLimit) walkStart_ = clock_->TickMs();
}

bool TkvSrFilter::RecordRejected() {
  if (timeoutMs_ == kNoTimeLimit) return false;
  ++rejected_;
  // Rejections 1 to 64 read the clock, 65 to 127 return here, and 128 reads it again.
  if (rejected_ > kLookEveryRejection && rejected_ % kLookInterval != 0) return false;
  const std::uint64_t now = clock_->TickMs();
  // A clock that has gone backwards counts as no time spent; the unsigned difference would
  // otherwise be huge and end the walk.
  const std::uint64_t spent = now >= walkStart_ ? now - walkStart_ : 0;
  return spent >= timeoutMs_;
}

}  // namespace tabulon
