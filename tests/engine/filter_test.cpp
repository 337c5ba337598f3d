#include "engine/filter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "os/clock.h"
#include "storage/dictionary_test_util.h"
#include "storage/field_value.h"

namespace tabulon {
namespace {

using testing::Bytes;
using testing::ExtendedBytes;
using testing::NullBytes;
using testing::ShortBytes;
using testing::ValueBytes;
using testing::WideBytes;

// --- a small builder of filter blocks ---------------------------------------

// One node of an expression; children are written after their parent, so the
// root lands at offset 0 of the node area.
struct Expr {
  std::uint32_t nodeClass = 0;
  std::uint32_t op = 0;
  std::vector<std::uint16_t> leading;  // operands before the child offsets
  std::vector<Expr> children;
  bool constant = false;
  std::uint16_t constantType = 0;
  Bytes literal;
  int declaredSize = -1;  // a constant's size field when it should lie
};

Expr Make(std::uint32_t nodeClass, std::uint32_t op, std::vector<std::uint16_t> leading,
          std::vector<Expr> children) {
  Expr e;
  e.nodeClass = nodeClass;
  e.op = op;
  e.leading = std::move(leading);
  e.children = std::move(children);
  return e;
}

Expr Field(std::uint16_t number) { return Make(4, 0, {number}, {}); }
Expr Const(std::uint16_t type, Bytes value, int declaredSize = -1) {
  Expr e = Make(5, 0, {}, {});
  e.constant = true;
  e.constantType = type;
  e.literal = std::move(value);
  e.declaredSize = declaredSize;
  return e;
}
Expr Cmp(std::uint32_t op, Expr l, Expr r, bool caseInsensitive = false, std::uint16_t partial = 0) {
  return Make(3, op, {static_cast<std::uint16_t>(caseInsensitive ? 1 : 0), partial}, {std::move(l), std::move(r)});
}
Expr Bin(std::uint32_t op, Expr l, Expr r) { return Make(2, op, {}, {std::move(l), std::move(r)}); }
Expr And(Expr l, Expr r) { return Bin(10, std::move(l), std::move(r)); }
Expr Or(Expr l, Expr r) { return Bin(11, std::move(l), std::move(r)); }
Expr Unary(std::uint32_t op, Expr x) { return Make(1, op, {}, {std::move(x)}); }
Expr Not(Expr x) { return Unary(9, std::move(x)); }
Expr IsNull(Expr x) { return Unary(1, std::move(x)); }
Expr NotNull(Expr x) { return Unary(2, std::move(x)); }
Expr Continue(bool flag) { return Make(7, 0, {static_cast<std::uint16_t>(flag ? 1 : 0)}, {}); }
Expr OtherClass(std::uint32_t nodeClass) { return Make(nodeClass, 0, {}, {}); }

constexpr std::uint32_t kEq = 3, kNe = 4, kGt = 5, kLt = 6, kGe = 7, kLe = 8, kLike = 30;

void Put16(Bytes& b, std::size_t at, std::uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void Put32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
std::uint16_t Get16(const Bytes& b, std::size_t at) {
  std::uint16_t v;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}

class BlockWriter {
 public:
  Bytes Block(const Expr& root, std::uint16_t version = kFilterFormatVersion) {
    nodes_.clear();
    literals_.clear();
    count_ = 0;
    Write(root);
    Bytes b(kFilterHeaderSize);
    const auto nodeStart = static_cast<std::uint16_t>(kFilterHeaderSize);
    const auto literalStart = static_cast<std::uint16_t>(nodeStart + nodes_.size());
    Put16(b, 0, version);
    Put16(b, 2, static_cast<std::uint16_t>(literalStart + literals_.size()));
    Put16(b, 4, count_);
    Put16(b, 6, nodeStart);
    Put16(b, 8, literalStart);
    b.insert(b.end(), nodes_.begin(), nodes_.end());
    b.insert(b.end(), literals_.begin(), literals_.end());
    return b;
  }

 private:
  std::uint16_t Write(const Expr& e) {
    const auto at = static_cast<std::uint16_t>(nodes_.size());
    ++count_;
    const std::size_t operands = e.constant ? 3 : e.leading.size() + e.children.size();
    nodes_.resize(at + 8 + 2 * operands);
    Put32(nodes_, at, e.nodeClass);
    Put32(nodes_, at + 4, e.op);
    std::size_t pos = at + 8;
    if (e.constant) {
      Put16(nodes_, pos, e.constantType);
      Put16(nodes_, pos + 2,
            static_cast<std::uint16_t>(e.declaredSize >= 0 ? e.declaredSize : static_cast<int>(e.literal.size())));
      Put16(nodes_, pos + 4, static_cast<std::uint16_t>(literals_.size()));
      literals_.insert(literals_.end(), e.literal.begin(), e.literal.end());
      return at;
    }
    for (const std::uint16_t v : e.leading) {
      Put16(nodes_, pos, v);
      pos += 2;
    }
    for (const Expr& child : e.children) {
      const std::uint16_t offset = Write(child);
      Put16(nodes_, pos, offset);
      pos += 2;
    }
    return at;
  }

  Bytes nodes_;
  Bytes literals_;
  std::uint16_t count_ = 0;
};

Bytes BlockOf(const Expr& root) { return BlockWriter().Block(root); }

// --- the table the filters run against --------------------------------------

// Filter field numbers (1-based) of the test table.
enum FieldNo : std::uint16_t {
  fInt32 = 1, fWord32, fByte, fComp, fDouble, fSingle, fExtended, fCurrency, fDate, fTime, fDateTime, fBool,
  fAnsi, fNullAnsi, fWide, fChar, fBytes, fShort, fInt32b,
};

TkvDataDictionary TestDictionary() {
  TkvDataDictionary d;
  d.SetTableName("FILTERED");
  d.AddFieldDesc("I32", "", kvtInt32, 0, 0, false);
  d.AddFieldDesc("W32", "", kvtWord32, 0, 0, false);
  d.AddFieldDesc("B8", "", kvtByte, 0, 0, false);
  d.AddFieldDesc("COMP", "", kvtComp, 0, 0, false);
  d.AddFieldDesc("DBL", "", kvtDouble, 0, 0, false);
  d.AddFieldDesc("SGL", "", kvtSingle, 0, 0, false);
  d.AddFieldDesc("EXT", "", kvtExtended, 0, 0, false);
  d.AddFieldDesc("CUR", "", kvtCurrency, 0, 0, false);
  d.AddFieldDesc("DATE", "", kvtStDate, 0, 0, false);
  d.AddFieldDesc("TIME", "", kvtStTime, 0, 0, false);
  d.AddFieldDesc("DT", "", kvtDateTime, 0, 0, false);
  d.AddFieldDesc("BOOL", "", kvtBoolean, 0, 0, false);
  d.AddFieldDesc("ANSI", "", kvtShortAnsiStr, 20, 0, false);
  d.AddFieldDesc("NANSI", "", kvtNullAnsiStr, 20, 0, false);
  d.AddFieldDesc("WIDE", "", kvtWideString, 20, 0, false);
  d.AddFieldDesc("CH", "", kvtChar, 0, 0, false);
  d.AddFieldDesc("BYTES", "", kvtByteArray, 4, 0, false);
  d.AddFieldDesc("SHORT", "", kvtShortString, 10, 0, false);
  d.AddFieldDesc("I32B", "", kvtInt32, 0, 0, false);
  return d;
}

std::int32_t StDate(int y, unsigned m, unsigned d) {
  return static_cast<std::int32_t>(DaysFromCivil(y, m, d) - kStDateEpoch);
}
double StoredDateTime(int y, unsigned m, unsigned d, double fraction = 0) {
  return static_cast<double>(DaysFromCivil(y, m, d) - kDateTimeEpoch) + fraction;
}
Bytes Cp(std::string_view s) { return testing::ToBytes(s); }

class FilterTest : public ::testing::Test {
 protected:
  FilterTest() : dict_(TestDictionary()), record_(static_cast<std::size_t>(dict_.RecordLength())) {
    dict_.ClearRecord(record_);
  }

  void Set(FieldNo f, const Bytes& value) { dict_.SetField(record_, f - 1, value); }
  void SetNull(FieldNo f) { dict_.SetFieldNull(record_, f - 1, true); }

  std::unique_ptr<TkvSrFilter> Compile(const Bytes& block, std::uint32_t timeoutMs = 1000) {
    std::unique_ptr<TkvSrFilter> filter;
    TkvFilterDefect defect = TkvFilterDefect::None;
    const std::int32_t rc = TkvSrFilter::Compile(block, dict_, timeoutMs, clock_, filter, &defect);
    EXPECT_EQ(rc, result::Success);
    EXPECT_EQ(defect, TkvFilterDefect::None);
    return filter;
  }

  // Compiles the expression and evaluates it on the current record.
  bool Passes(const Expr& root) {
    const auto filter = Compile(BlockOf(root));
    if (!filter) return false;
    return filter->Evaluate(record_);
  }

  TkvDataDictionary dict_;
  Bytes record_;
  os::TkvManualClock clock_{1000};
};

// --- comparisons by kind ------------------------------------------------------

bool Expected(std::uint32_t op, int sign) {
  switch (op) {
    case kEq: return sign == 0;
    case kNe: return sign != 0;
    case kGt: return sign > 0;
    case kLt: return sign < 0;
    case kGe: return sign >= 0;
    case kLe: return sign <= 0;
    default: return false;
  }
}

struct KindCase {
  const char* what;
  FieldNo field;
  Bytes fieldValue;
  std::uint16_t constType;
  Bytes constValue;
  int sign;  // how the field compares with the constant
};

TEST_F(FilterTest, EveryOperatorFollowsTheComparisonOfEachKind) {
  const std::int64_t big = std::int64_t{1} << 40;
  const KindCase cases[] = {
      {"int32 below", fInt32, ValueBytes<std::int32_t>(5), kvtInt32, ValueBytes<std::int32_t>(7), -1},
      {"int32 equal", fInt32, ValueBytes<std::int32_t>(5), kvtInt32, ValueBytes<std::int32_t>(5), 0},
      {"int32 above a negative", fInt32, ValueBytes<std::int32_t>(5), kvtInt32, ValueBytes<std::int32_t>(-3), 1},
      {"word32 is unsigned", fWord32, ValueBytes<std::uint32_t>(4000000000u), kvtInt32, ValueBytes<std::int32_t>(-1), 1},
      {"byte is unsigned", fByte, ValueBytes<std::uint8_t>(200), kvtInt8, ValueBytes<std::int8_t>(-56), 1},
      {"comp is a 64-bit integer", fComp, ValueBytes<std::int64_t>(big), kvtInt32, ValueBytes<std::int32_t>(5), 1},
      {"negative comp", fComp, ValueBytes<std::int64_t>(-big), kvtWord16, ValueBytes<std::uint16_t>(1), -1},
      {"comp against comp, exact", fComp, ValueBytes<std::int64_t>(big + 1), kvtComp, ValueBytes<std::int64_t>(big), 1},
      {"integer against float", fInt32, ValueBytes<std::int32_t>(5), kvtDouble, ValueBytes<double>(5.5), -1},
      {"integer equal to float", fInt32, ValueBytes<std::int32_t>(5), kvtDouble, ValueBytes<double>(5.0), 0},
      {"double against single", fDouble, ValueBytes<double>(2.5), kvtSingle, ValueBytes<float>(2.5f), 0},
      {"single against double", fSingle, ValueBytes<float>(-1.0f), kvtDouble, ValueBytes<double>(0.25), -1},
      {"extended", fExtended, ExtendedBytes(1e4000L), kvtDouble, ValueBytes<double>(1e300), 1},
      {"currency is scaled", fCurrency, ValueBytes<std::int64_t>(25000), kvtDouble, ValueBytes<double>(2.5), 0},
      {"currency above an integer", fCurrency, ValueBytes<std::int64_t>(25000), kvtInt32, ValueBytes<std::int32_t>(2), 1},
      {"currency against currency", fCurrency, ValueBytes<std::int64_t>(-1), kvtCurrency, ValueBytes<std::int64_t>(0), -1},
      {"date against date", fDate, ValueBytes(StDate(2024, 3, 1)), kvtStDate, ValueBytes(StDate(2024, 2, 29)), 1},
      {"date at midnight of a date-time", fDate, ValueBytes(StDate(2024, 3, 1)), kvtDateTime,
       ValueBytes(StoredDateTime(2024, 3, 1)), 0},
      {"date before noon of its day", fDate, ValueBytes(StDate(2024, 3, 1)), kvtDateTime,
       ValueBytes(StoredDateTime(2024, 3, 1, 0.5)), -1},
      {"date-time after the date", fDateTime, ValueBytes(StoredDateTime(2024, 3, 1, 0.25)), kvtStDate,
       ValueBytes(StDate(2024, 3, 1)), 1},
      {"time against time", fTime, ValueBytes<std::int32_t>(3600), kvtStTime, ValueBytes<std::int32_t>(7200), -1},
      {"time as a fraction of a day", fTime, ValueBytes<std::int32_t>(43200), kvtDateTime, ValueBytes<double>(0.5), 0},
      {"false before true", fBool, ValueBytes<std::uint8_t>(0), kvtBoolean, ValueBytes<std::uint8_t>(1), -1},
      {"true equals true", fBool, ValueBytes<std::uint8_t>(1), kvtBoolean, ValueBytes<std::uint8_t>(1), 0},
      {"text in the locale's order", fAnsi, ShortBytes("apple", 21), kvtNullAnsiStr, Cp(std::string("Banana\0", 7)), -1},
      {"text not in byte order", fAnsi, ShortBytes("Zebra", 21), kvtNullAnsiStr, Cp(std::string("apple\0", 6)), 1},
      {"accented letter in the locale's order", fNullAnsi, NullBytes("\xE9t\xE9", 21), kvtShortAnsiStr,
       ShortBytes("f", 2), -1},
      {"equal texts of two types", fNullAnsi, NullBytes("Radio", 21), kvtShortString, ShortBytes("Radio", 6), 0},
      {"case counts", fAnsi, ShortBytes("radio", 21), kvtShortAnsiStr, ShortBytes("Radio", 6), -1},
      {"wide text against narrow", fWide, WideBytes(u"\u00c6bler", 42), kvtNullAnsiStr, Cp(std::string("\xC6" "bler")),
       0},
      {"wide text against wide", fWide, WideBytes(u"Oslo", 42), kvtWideString, WideBytes(u"Bergen", 12), 1},
      {"character against text", fChar, Cp("b"), kvtNullAnsiStr, Cp("a"), 1},
      {"bytes over the shorter length", fBytes, Bytes{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}},
       kvtByteArray, Bytes{std::byte{1}, std::byte{2}}, 0},
      {"bytes unsigned", fBytes, Bytes{std::byte{1}, std::byte{0x80}, std::byte{0}, std::byte{0}}, kvtByteArray,
       Bytes{std::byte{1}, std::byte{0x7F}}, 1},
      {"mixed kinds compare bytes", fBool, ValueBytes<std::uint8_t>(1), kvtInt32, ValueBytes<std::int32_t>(2), -1},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.what);
    dict_.ClearRecord(record_);
    Set(c.field, c.fieldValue);
    for (const std::uint32_t op : {kEq, kNe, kGt, kLt, kGe, kLe}) {
      SCOPED_TRACE("operator " + std::to_string(op));
      EXPECT_EQ(Passes(Cmp(op, Field(c.field), Const(c.constType, c.constValue))), Expected(op, c.sign));
      // The same through a binary node, and with the sides swapped.
      EXPECT_EQ(Passes(Bin(op, Field(c.field), Const(c.constType, c.constValue))), Expected(op, c.sign));
      EXPECT_EQ(Passes(Cmp(op, Const(c.constType, c.constValue), Field(c.field))), Expected(op, -c.sign));
    }
  }
}

TEST_F(FilterTest, TextCaseAndPartialLengthFollowTheNode) {
  Set(fAnsi, ShortBytes("Abcdef", 21));
  const auto text = [](std::string_view s) { return Const(kvtNullAnsiStr, Cp(s)); };
  const struct {
    const char* what;
    Expr e;
    bool want;
  } cases[] = {
      {"case-sensitive differs", Cmp(kEq, Field(fAnsi), text("ABCDEF")), false},
      {"case-insensitive equal", Cmp(kEq, Field(fAnsi), text("ABCDEF"), true), true},
      {"binary node is case-sensitive", Bin(kEq, Field(fAnsi), text("ABCDEF")), false},
      {"whole value differs", Cmp(kEq, Field(fAnsi), text("Abcxyz")), false},
      {"partial length equal", Cmp(kEq, Field(fAnsi), text("Abcxyz"), false, 3), true},
      {"partial length too long", Cmp(kEq, Field(fAnsi), text("Abcxyz"), false, 4), false},
      {"partial length and case", Cmp(kEq, Field(fAnsi), text("aBCxyz"), true, 3), true},
      {"partial length below", Cmp(kLt, Field(fAnsi), text("Abd"), false, 3), true},
      {"like over the partial length", Cmp(kLike, Field(fAnsi), text("Abc"), false, 3), true},
      {"like without partial length is equality", Cmp(kLike, Field(fAnsi), text("Abc")), false},
      {"like of the whole value", Cmp(kLike, Field(fAnsi), text("Abcdef")), true},
      {"like ignoring case", Cmp(kLike, Field(fAnsi), text("ABC"), true, 3), true},
      {"binary node ignores partial length", Bin(kLike, Field(fAnsi), text("Abc")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Passes(c.e), c.want);
  }
}

TEST_F(FilterTest, PartialLengthOfWideTextCountsCharacters) {
  // U+1D11E is a surrogate pair: two code units, one character.
  Set(fWide, WideBytes(u"\U0001D11Exy", 42));
  EXPECT_TRUE(Passes(Cmp(kEq, Field(fWide), Const(kvtWideString, WideBytes(u"\U0001D11Exz", 8)), false, 2)));
  EXPECT_FALSE(Passes(Cmp(kEq, Field(fWide), Const(kvtWideString, WideBytes(u"\U0001D11Exz", 8)), false, 3)));
}

TEST_F(FilterTest, EmptyConstantsInAnEmptyLiteralArea) {
  // The only constant has no bytes, so the block has no literal area at all.
  Set(fWide, WideBytes(u"", 42));
  Set(fNullAnsi, NullBytes("", 21));
  EXPECT_TRUE(Passes(Cmp(kEq, Field(fWide), Const(kvtWideString, {}))));
  EXPECT_TRUE(Passes(Cmp(kEq, Const(kvtNullAnsiStr, {}), Field(fNullAnsi))));
  EXPECT_TRUE(Passes(Cmp(kEq, Const(kvtWideString, {}), Field(fNullAnsi))));
  Set(fWide, WideBytes(u"a", 42));
  EXPECT_TRUE(Passes(Cmp(kLt, Const(kvtWideString, {}), Field(fWide), false, 1)));
}

TEST_F(FilterTest, NullsCompareBelowValuesAndEqualToNulls) {
  SetNull(fInt32);
  SetNull(fInt32b);
  const Expr five = Const(kvtInt32, ValueBytes<std::int32_t>(5));
  const Expr minimum = Const(kvtInt32, ValueBytes<std::int32_t>(std::numeric_limits<std::int32_t>::min()));
  EXPECT_TRUE(Passes(Cmp(kLt, Field(fInt32), minimum)));
  EXPECT_FALSE(Passes(Cmp(kEq, Field(fInt32), five)));
  EXPECT_TRUE(Passes(Cmp(kNe, Field(fInt32), five)));
  EXPECT_FALSE(Passes(Cmp(kGe, Field(fInt32), minimum)));
  EXPECT_TRUE(Passes(Cmp(kGt, five, Field(fInt32))));
  EXPECT_TRUE(Passes(Cmp(kEq, Field(fInt32), Field(fInt32b))));
  EXPECT_FALSE(Passes(Cmp(kLt, Field(fInt32), Field(fInt32b))));
  // A zero value is not null.
  Set(fInt32b, ValueBytes<std::int32_t>(0));
  EXPECT_TRUE(Passes(Cmp(kLt, Field(fInt32), Field(fInt32b))));

  EXPECT_TRUE(Passes(IsNull(Field(fInt32))));
  EXPECT_FALSE(Passes(NotNull(Field(fInt32))));
  EXPECT_FALSE(Passes(IsNull(Field(fInt32b))));
  EXPECT_TRUE(Passes(NotNull(Field(fInt32b))));
  EXPECT_FALSE(Passes(IsNull(five)));
  EXPECT_TRUE(Passes(NotNull(five)));
}

TEST_F(FilterTest, LogicalOperatorsAndLeaves) {
  const Expr t = Continue(true);
  const Expr f = Continue(false);
  EXPECT_TRUE(Passes(t));
  EXPECT_FALSE(Passes(f));
  EXPECT_TRUE(Passes(Not(f)));
  EXPECT_FALSE(Passes(Not(t)));
  for (const bool a : {false, true}) {
    for (const bool b : {false, true}) {
      EXPECT_EQ(Passes(And(Continue(a), Continue(b))), a && b);
      EXPECT_EQ(Passes(Or(Continue(a), Continue(b))), a || b);
    }
  }
  // A condition used as a value is a boolean.
  EXPECT_TRUE(Passes(Cmp(kEq, Continue(true), Const(kvtBoolean, ValueBytes<std::uint8_t>(1)))));
  EXPECT_TRUE(Passes(Cmp(kLt, Continue(false), Continue(true))));
  // A value standing as a condition holds only as a true boolean.
  Set(fBool, ValueBytes<std::uint8_t>(1));
  Set(fInt32, ValueBytes<std::int32_t>(1));
  EXPECT_TRUE(Passes(Field(fBool)));
  EXPECT_FALSE(Passes(Field(fInt32)));
  EXPECT_TRUE(Passes(Const(kvtBoolean, ValueBytes<std::uint8_t>(1))));
  SetNull(fBool);
  EXPECT_FALSE(Passes(Field(fBool)));
}

TEST_F(FilterTest, UnknownClassesAndOperatorsAreFalse) {
  EXPECT_FALSE(Passes(OtherClass(6)));
  EXPECT_TRUE(Passes(Not(OtherClass(6))));
  EXPECT_TRUE(Passes(Not(OtherClass(0))));
  EXPECT_TRUE(Passes(Not(OtherClass(0xFFFFFFFFu))));
  // Unknown operators of the unary, binary and compare classes.
  EXPECT_FALSE(Passes(Unary(3, Continue(true))));
  EXPECT_FALSE(Passes(Bin(12, Continue(true), Continue(true))));
  EXPECT_FALSE(Passes(Bin(9, Continue(true), Continue(true))));
  EXPECT_FALSE(Passes(Cmp(10, Continue(true), Continue(true))));
  EXPECT_FALSE(Passes(Cmp(0, Continue(true), Continue(true))));
}

TEST_F(FilterTest, AndOrEvaluateTheRightSideOnlyWhenNeeded) {
  // The right side is a 3-node comparison.
  const Expr right = Cmp(kEq, Field(fInt32), Const(kvtInt32, ValueBytes<std::int32_t>(0)));
  const struct {
    const char* what;
    Expr e;
    bool want;
    std::uint64_t nodes;
  } cases[] = {
      {"false and", And(Continue(false), right), false, 2},
      {"true and", And(Continue(true), right), false, 5},
      {"true or", Or(Continue(true), right), true, 2},
      {"false or", Or(Continue(false), right), false, 5},
  };
  Set(fInt32, ValueBytes<std::int32_t>(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto filter = Compile(BlockOf(c.e));
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->Evaluate(record_), c.want);
    EXPECT_EQ(filter->NodesEvaluated(), c.nodes);
  }
}

TEST_F(FilterTest, ShortRecordPassesNothing) {
  const auto filter = Compile(BlockOf(Continue(true)));
  ASSERT_TRUE(filter);
  EXPECT_TRUE(filter->Evaluate(record_));
  EXPECT_FALSE(filter->Evaluate(std::span<const std::byte>(record_).first(record_.size() - 1)));
}

TEST_F(FilterTest, CopiedFilterEvaluatesAlike) {
  Set(fInt32, ValueBytes<std::int32_t>(9));
  const auto filter = Compile(BlockOf(Cmp(kGt, Field(fInt32), Const(kvtInt32, ValueBytes<std::int32_t>(3)))));
  ASSERT_TRUE(filter);
  const TkvSrFilter copy = *filter;
  EXPECT_TRUE(copy.Evaluate(record_));
  Set(fInt32, ValueBytes<std::int32_t>(2));
  EXPECT_FALSE(copy.Evaluate(record_));
}

// --- blocks that are refused ------------------------------------------------

// Block offsets of a comparison root: operands at 18 (case flag), 20
// (partial), 22 (left), 24 (right); its left field node at 26 (field number
// at 34), its right constant at 36 (type 44, size 46, literal offset 48).
Expr SampleComparison() { return Cmp(kEq, Field(fInt32), Const(kvtInt32, ValueBytes<std::int32_t>(5))); }

Expr Nested(int depth) {
  Expr e = Continue(true);
  for (int i = 1; i < depth; ++i) e = Not(std::move(e));
  return e;
}

TEST_F(FilterTest, MalformedBlocksAreRefused) {
  const Bytes sample = BlockOf(SampleComparison());
  ASSERT_EQ(Get16(sample, 8), 36 + 14);  // the layout the patches below rely on
  ASSERT_TRUE(Compile(sample));

  using Patch = std::function<void(Bytes&)>;
  const struct {
    const char* what;
    Bytes base;
    Patch patch;
    TkvFilterDefect want;
  } cases[] = {
      {"shorter than the header", sample, [](Bytes& b) { b.resize(9); }, TkvFilterDefect::HeaderShort},
      {"total size of the header only", sample, [](Bytes& b) { Put16(b, 2, 10); }, TkvFilterDefect::HeaderShort},
      {"other version", sample, [](Bytes& b) { Put16(b, 0, kFilterFormatVersion + 1); }, TkvFilterDefect::Version},
      {"total size past the bytes", sample, [](Bytes& b) { Put16(b, 2, static_cast<std::uint16_t>(b.size() + 1)); },
       TkvFilterDefect::TotalSize},
      {"bytes cut short", sample, [](Bytes& b) { b.pop_back(); }, TkvFilterDefect::TotalSize},
      {"node area inside the header", sample, [](Bytes& b) { Put16(b, 6, 8); }, TkvFilterDefect::AreaOffsets},
      {"literal area before the node area", sample, [](Bytes& b) { Put16(b, 8, 9); }, TkvFilterDefect::AreaOffsets},
      {"literal area past the end", sample, [](Bytes& b) { Put16(b, 8, static_cast<std::uint16_t>(b.size() + 1)); },
       TkvFilterDefect::AreaOffsets},
      {"no nodes", sample, [](Bytes& b) { Put16(b, 4, 0); }, TkvFilterDefect::NodeCount},
      {"more nodes than the area holds", sample, [](Bytes& b) { Put16(b, 4, 6); }, TkvFilterDefect::NodeCount},
      {"fewer nodes than the tree has", sample, [](Bytes& b) { Put16(b, 4, 2); }, TkvFilterDefect::NodeCount},
      {"node past the node area", sample, [](Bytes& b) { Put16(b, 8, 10 + 16 + 10 + 13); },
       TkvFilterDefect::NodeOutside},
      {"operand past the node area", sample, [](Bytes& b) { Put16(b, 24, 40); }, TkvFilterDefect::NodeOutside},
      {"operand into the middle of a node", sample, [](Bytes& b) { Put16(b, 24, 16 + 2); },
       TkvFilterDefect::OperandNotNodeStart},
      {"operand into the root's operands", sample, [](Bytes& b) { Put16(b, 24, 8); },
       TkvFilterDefect::OperandNotNodeStart},
      // The left side becomes a class-0 node inside the constant's bytes,
      // which the constant then overlaps.
      {"node overlapping a parsed one", sample, [](Bytes& b) { Put16(b, 22, 30); },
       TkvFilterDefect::OperandNotNodeStart},
      {"operand naming the root", sample, [](Bytes& b) { Put16(b, 22, 0); }, TkvFilterDefect::SharedNode},
      {"subtree used twice", sample, [](Bytes& b) { Put16(b, 24, 16); }, TkvFilterDefect::SharedNode},
      {"cycle through a child", BlockOf(Not(Not(Continue(true)))), [](Bytes& b) { Put16(b, 28, 0); },
       TkvFilterDefect::SharedNode},
      {"deeper than the bound", BlockOf(Nested(kMaxFilterDepth + 1)), [](Bytes&) {}, TkvFilterDefect::TooDeep},
      {"field number 0", sample, [](Bytes& b) { Put16(b, 34, 0); }, TkvFilterDefect::FieldNumber},
      {"field number past the last", sample, [](Bytes& b) { Put16(b, 34, fInt32b + 1); }, TkvFilterDefect::FieldNumber},
      {"unknown constant type", sample, [](Bytes& b) { Put16(b, 44, 30); }, TkvFilterDefect::ConstantType},
      {"constant type past the last", sample, [](Bytes& b) { Put16(b, 44, 51); }, TkvFilterDefect::ConstantType},
      {"BLOB constant", sample, [](Bytes& b) { Put16(b, 44, kvtBLOBMemo); }, TkvFilterDefect::ConstantType},
      {"constant size not the type's", sample, [](Bytes& b) { Put16(b, 46, 2); }, TkvFilterDefect::ConstantSize},
      {"literal past the area", sample, [](Bytes& b) { Put16(b, 48, 1); }, TkvFilterDefect::LiteralOutside},
      {"literal offset far outside", sample, [](Bytes& b) { Put16(b, 48, 0xFFFF); }, TkvFilterDefect::LiteralOutside},
      {"literal of a text past the area", BlockOf(Const(kvtNullAnsiStr, Cp("abc"), 4)), [](Bytes&) {},
       TkvFilterDefect::LiteralOutside},
      {"short text length byte past its size", BlockOf(Const(kvtShortAnsiStr, ShortBytes("abc", 3))), [](Bytes&) {},
       TkvFilterDefect::ConstantSize},
      {"short text without its length byte", BlockOf(Const(kvtShortString, {})), [](Bytes&) {},
       TkvFilterDefect::ConstantSize},
      {"wide text of an odd size", BlockOf(Const(kvtWideString, Cp("abc"))), [](Bytes&) {},
       TkvFilterDefect::ConstantSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes block = c.base;
    c.patch(block);
    auto filter = Compile(BlockOf(Continue(true)));  // a filter there before must go
    TkvFilterDefect defect = TkvFilterDefect::None;
    EXPECT_EQ(TkvSrFilter::Compile(block, dict_, 100, clock_, filter, &defect), result::InvalidFilter);
    EXPECT_EQ(defect, c.want);
    EXPECT_FALSE(filter);
  }
}

TEST_F(FilterTest, BlocksAtTheLimitsAreTakenIn) {
  EXPECT_TRUE(Compile(BlockOf(Nested(kMaxFilterDepth))));
  EXPECT_TRUE(Compile(BlockOf(Cmp(kEq, Field(fInt32b), Field(fInt32)))));
  // Bytes after the total size belong to no block.
  Bytes trailing = BlockOf(SampleComparison());
  trailing.resize(trailing.size() + 7, std::byte{0xEE});
  EXPECT_TRUE(Compile(trailing));
  // A node count above the tree's (unreachable nodes) is accepted.
  Bytes extra = BlockOf(SampleComparison());
  Put16(extra, 4, 4);
  EXPECT_TRUE(Compile(extra));
  // Empty texts and a wide character.
  EXPECT_TRUE(Compile(BlockOf(Const(kvtNullAnsiStr, {}))));
  EXPECT_TRUE(Compile(BlockOf(Const(kvtShortAnsiStr, ShortBytes("", 1)))));
  EXPECT_TRUE(Compile(BlockOf(Const(kvtWideChar, WideBytes(u"x", 2)))));
}

TEST(FilterBlockTest, TotalSizeOfTenOrLessMeansNoFilter) {
  EXPECT_TRUE(FilterBlockMeansNoFilter({}));
  Bytes header(10);
  EXPECT_TRUE(FilterBlockMeansNoFilter(header));
  Put16(header, 2, 10);
  EXPECT_TRUE(FilterBlockMeansNoFilter(header));
  Put16(header, 2, 11);
  EXPECT_FALSE(FilterBlockMeansNoFilter(header));
  EXPECT_FALSE(FilterBlockMeansNoFilter(Bytes(3)));
}

// --- the walk's time-out ----------------------------------------------------

TEST_F(FilterTest, WalkEndsOnceTheTimeOutIsReached) {
  const auto filter = Compile(BlockOf(Continue(false)), 100);
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->TimeoutMs(), 100u);
  clock_.SetTick(5000);
  filter->StartWalk();
  EXPECT_FALSE(filter->RecordRejected());
  clock_.Advance(99);
  EXPECT_FALSE(filter->RecordRejected());
  clock_.Advance(1);
  EXPECT_TRUE(filter->RecordRejected());
  clock_.Advance(1000);
  EXPECT_TRUE(filter->RecordRejected());
  // A new walk starts the count again.
  filter->StartWalk();
  EXPECT_FALSE(filter->RecordRejected());

  const auto immediate = Compile(BlockOf(Continue(false)), 0);
  ASSERT_TRUE(immediate);
  immediate->StartWalk();
  EXPECT_TRUE(immediate->RecordRejected());
}

}  // namespace
}  // namespace tabulon
