// Blocks made by TkvFilterBuilder are taken in by the filter compiler and
// select the records they describe.
#include "storage/filter_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/filter.h"
#include "os/clock.h"
#include "storage/field_text.h"
#include "storage/field_value.h"

namespace tabulon {
namespace {

using Bytes = std::vector<std::byte>;

// Builds filter blocks with TkvFilterBuilder, compiles them against a small dictionary and checks
// which of four fixed records pass. The fixture's helpers turn text into records and constants,
// and Passing joins compiling and evaluating into one list of results in row order. Other tests
// look at the block's header and at input the builder refuses. These field numbers start at 1 and
// must follow the order in which Dictionary adds its fields, while the dictionary's own index
// starts at 0.
enum FieldNo : std::uint16_t { fId = 1, fTitle, fPrice, fDay, fFlag };

TkvDataDictionary Dictionary() {
  TkvDataDictionary d;
  d.SetTableName("SONGS");
  d.AddFieldDesc("ID", "", kvtInt32, 0, 0, false);
  d.AddFieldDesc("Title", "", kvtShortString, 20, 0, false);
  d.AddFieldDesc("Price", "", kvtCurrency, 0, 0, false);
  d.AddFieldDesc("Day", "", kvtStDate, 0, 0, false);
  d.AddFieldDesc("Flag", "", kvtBoolean, 0, 0, false);
  return d;
}

class FilterBuilderTest : public ::testing::Test {
 protected:
  FilterBuilderTest() : dict_(Dictionary()) {}

  // A record from text values in field order; an empty optional is null.
  Bytes Record(const std::vector<const char*>& values) {
    // Parsing goes into a scratch buffer as large as the record, since ParseFieldText puts a value
    // at its field's offset. SetField then copies just that slice into the real record.
    Bytes record(static_cast<std::size_t>(dict_.RecordLength()));
    Bytes scratch(record.size());
    dict_.ClearRecord(record);
    for (std::size_t f = 0; f < values.size(); ++f) {
      // A skipped field keeps the state ClearRecord gave it, which the filters see as null.
      if (values[f] == nullptr) continue;
      const TkvFieldDesc& field = dict_.Field(static_cast<std::int32_t>(f));
      const TkvFieldTextStatus status = ParseFieldText(field, values[f], scratch);
      EXPECT_TRUE(status) << status.error;
      dict_.SetField(record, static_cast<std::int32_t>(f),
                     std::span<const std::byte>(scratch).subspan(static_cast<std::size_t>(field.offset),
                                                                 static_cast<std::size_t>(field.length)));
    }
    return record;
  }

  // A constant of field number's type from its text.
  TkvFilterNode Value(TkvFilterBuilder& b, std::uint16_t number, const char* text) {
    // Turns the filter's field number into the dictionary's index: fTitle is 2 and lies at index
    // 1.
    const TkvFieldDesc& field = dict_.Field(number - 1);
    Bytes scratch(static_cast<std::size_t>(dict_.RecordLength()));
    EXPECT_TRUE(ParseFieldText(field, text, scratch));
    // The whole scratch record is handed over, and the field tells which bytes form the constant.
    // An Int32 thus adds 4 bytes to the block, not a full record.
    return b.Constant(field, scratch);
  }

  TkvFilterNode Equal(TkvFilterBuilder& b, std::uint16_t number, const char* text) {
    return b.Compare(TkvFilterOp::Equal, b.Field(number), Value(b, number, text));
  }

  // Expects the block to be accepted with no defect. A failed expectation does not stop the test,
  // so callers must be ready for a null filter.
  std::unique_ptr<TkvSrFilter> Compile(const Bytes& block) {
    std::unique_ptr<TkvSrFilter> filter;
    TkvFilterDefect defect = TkvFilterDefect::None;
    EXPECT_EQ(TkvSrFilter::Compile(block, dict_, 1000, clock_, filter, &defect), result::Success);
    EXPECT_EQ(defect, TkvFilterDefect::None);
    return filter;
  }

  // Which of rows_ pass the block.
  std::vector<bool> Passing(const Bytes& block) {
    std::vector<bool> passing;
    const std::unique_ptr<TkvSrFilter> filter = Compile(block);
    // The empty list differs from every four-element expectation, so a block that does not compile
    // also fails the comparison instead of dereferencing null.
    if (filter == nullptr) return passing;
    for (const Bytes& row : rows_) passing.push_back(filter->Evaluate(row));
    return passing;
  }

  // Must stay declared before rows_, whose initializer calls Record and so needs the finished
  // dictionary.
  TkvDataDictionary dict_;
  os::TkvManualClock clock_{1000};
  std::vector<Bytes> rows_ = {
      Record({"1", "Apple", "1.25", "2024-02-29", "true"}),
      Record({"2", "apple pie", "3", "2024-03-01", "false"}),
      Record({"3", "Zebra", nullptr, nullptr, "true"}),
      Record({"4", nullptr, "1.25", "2023-12-31", nullptr}),
  };
};

TEST_F(FilterBuilderTest, AndOfEqualitiesSelectsTheRecordsWhereAllHold) {
  TkvFilterBuilder b;
  // The price holds for rows 1 and 4 and the flag for rows 1 and 3, which leaves row 1. Row 4 has
  // a null flag, which does not equal true.
  const TkvFilterNode price = Equal(b, fPrice, "1.25");
  const TkvFilterNode flag = Equal(b, fFlag, "true");
  EXPECT_EQ(Passing(b.Build(b.And(price, flag))), (std::vector<bool>{true, false, false, false}));

  // Three conditions chained, the text one matched whole and with case.
  TkvFilterBuilder c;
  const TkvFilterNode all = c.And(c.And(Equal(c, fId, "1"), Equal(c, fTitle, "Apple")), Equal(c, fDay, "2024-02-29"));
  EXPECT_EQ(Passing(c.Build(all)), (std::vector<bool>{true, false, false, false}));
  TkvFilterBuilder d;
  // Neither "Apple" nor "apple pie" passes: the first differs in case, the second is longer.
  EXPECT_EQ(Passing(d.Build(Equal(d, fTitle, "apple"))), (std::vector<bool>{false, false, false, false}));
}

TEST_F(FilterBuilderTest, OperatorsNullTestsAndTextOptionsEvaluateAsTheBlockSays) {
  struct Case {
    const char* name;
    std::function<TkvFilterNode(TkvFilterBuilder&)> make;
    std::vector<bool> expected;
  };
  // In the "not" case row 4 passes although its flag is null: the equality is false for a null,
  // and the negation makes it true. Null is thus no third state that would keep the row out.
  const std::vector<Case> cases = {
      {"greater", [&](TkvFilterBuilder& b) { return b.Compare(TkvFilterOp::Greater, b.Field(fId), Value(b, fId, "2")); },
       {false, false, true, true}},
      {"less or equal on dates",
       [&](TkvFilterBuilder& b) {
         // Row 1 is equal, row 2 is a day later, and row 4 is earlier.
         return b.Compare(TkvFilterOp::LessOrEqual, b.Field(fDay), Value(b, fDay, "2024-02-29"));
       },
       // A null is below every value.
       {true, false, true, true}},
      {"is null", [&](TkvFilterBuilder& b) { return b.IsNull(b.Field(fPrice)); }, {false, false, true, false}},
      {"is not null", [&](TkvFilterBuilder& b) { return b.IsNotNull(b.Field(fTitle)); }, {true, true, true, false}},
      {"not", [&](TkvFilterBuilder& b) { return b.Not(Equal(b, fFlag, "true")); }, {false, true, false, true}},
      {"or", [&](TkvFilterBuilder& b) { return b.Or(Equal(b, fId, "4"), Equal(b, fId, "2")); },
       {false, true, false, true}},
      {"like, case-insensitive, five characters",
       [&](TkvFilterBuilder& b) {
         // Only the first five characters count, so "APPLE sauce" is compared as "APPLE" and, with
         // case ignored, matches both "Apple" and "apple pie".
         return b.Compare(TkvFilterOp::Like, b.Field(fTitle), Value(b, fTitle, "APPLE sauce"), true, 5);
       },
       {true, true, false, false}},
      {"continue", [&](TkvFilterBuilder& b) { return b.Continue(true); }, {true, true, true, true}},
      {"stopped", [&](TkvFilterBuilder& b) { return b.Continue(false); }, {false, false, false, false}},
  };
  for (const Case& c : cases) {
    // A new builder for each case, because node handles are only meaningful to the builder that
    // made them.
    TkvFilterBuilder b;
    EXPECT_EQ(Passing(b.Build(c.make(b))), c.expected) << c.name;
  }
}

TEST_F(FilterBuilderTest, BuildPutsTheRootFirstAndLeavesUnusedNodesOut) {
  TkvFilterBuilder b;
  // Made first on purpose, so that the root is not the first node created and Build has to put it
  // in front itself.
  const TkvFilterNode unused = Equal(b, fId, "3");
  const TkvFilterNode root = b.Or(Equal(b, fId, "1"), Equal(b, fTitle, "Zebra"));
  const Bytes block = b.Build(root);
  // Header: version, total size, node count (one or, two compares, two
  // fields, two constants), node area right after the header.
  EXPECT_EQ(LoadValue<std::uint16_t>(block.data()), kFilterFormatVersion);
  EXPECT_EQ(LoadValue<std::uint16_t>(block.data() + 2), block.size());
  // The unused comparison and its two operands would bring the count to 10 if Build wrote every
  // node it holds.
  EXPECT_EQ(LoadValue<std::uint16_t>(block.data() + 4), 7);
  EXPECT_EQ(LoadValue<std::uint16_t>(block.data() + 6), kFilterHeaderSize);
  EXPECT_EQ(LoadValue<std::uint32_t>(block.data() + kFilterHeaderSize), 2u);  // the "or" at offset 0
  // Literal area: an Int32 (4 bytes) and a ShortString of 20 (21 bytes).
  EXPECT_EQ(block.size() - LoadValue<std::uint16_t>(block.data() + 8), 4u + 21u);
  EXPECT_EQ(Passing(block), (std::vector<bool>{true, false, true, false}));
  // The unused node can still root a block of its own.
  EXPECT_EQ(Passing(b.Build(unused)), (std::vector<bool>{false, false, true, false}));
}

TEST_F(FilterBuilderTest, RefusesSharedNodesForeignHandlesAndOversizedBlocks) {
  TkvFilterBuilder b;
  const TkvFilterNode field = b.Field(fId);
  // One field node serves as both operands. Compare accepts this, and Build is the step that
  // refuses a node with two parents.
  const TkvFilterNode shared = b.Compare(TkvFilterOp::Equal, field, field);
  EXPECT_THROW(b.Build(shared), std::invalid_argument);
  EXPECT_THROW(b.Build(TkvFilterNode{99}), std::invalid_argument);
  // A handle the builder never gave out is refused as soon as a new node refers to it, not only
  // when the block is built.
  EXPECT_THROW(b.Not(TkvFilterNode{99}), std::invalid_argument);

  TkvFilterBuilder big;
  // Each constant fits alone, but two make 80000 bytes, more than the 65535 that the header's
  // 16-bit total size can hold.
  const Bytes text(40000, std::byte{'x'});
  const TkvFilterNode left = big.Constant(kvtByteArray, text);
  const TkvFilterNode right = big.Constant(kvtByteArray, text);
  EXPECT_THROW(big.Build(big.Compare(TkvFilterOp::Equal, left, right)), std::length_error);
}

TEST_F(FilterBuilderTest, DeepTreesWithinTheDepthLimitCompile) {
  TkvFilterBuilder b;
  TkvFilterNode node = Equal(b, fFlag, "true");
  // The comparison and its two operands take two levels; nots fill the rest.
  for (int i = 0; i < kMaxFilterDepth - 2; ++i) node = b.Not(node);
  // An even number of nots keeps the condition as it was.
  EXPECT_EQ(Passing(b.Build(node)), (std::vector<bool>{true, false, true, false}));
}

}  // namespace
}  // namespace tabulon
