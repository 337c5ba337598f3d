/*
 * Pins down the two functions over TkvComponentState: the text shown for a state, and the single
 * step that leads from a current state towards a target. A caller reaches a target by applying
 * NextComponentState repeatedly, so the table describes whole walks through their single steps.
 */
#include "base/component_state.h"

#include <gtest/gtest.h>

#include <string>

namespace tabulon {
namespace {

using S = TkvComponentState;

TEST(ComponentStateText, NamesEveryStateAsTheConsoleShowsIt) {
  const struct {
    std::uint8_t value;
    const char* text;
  } cases[] = {
      {0, "Inactive"},      {1, "Initializing"}, {2, "Starting"},
      {3, "Started"},       {4, "Shutting down"}, {5, "Stopping"},
      {6, "Stopped"},       {7, "Driver not installed"}, {8, "Failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ComponentStateText(c.value), c.text) << int(c.value);
    EXPECT_EQ(ComponentStateText(static_cast<S>(c.value)), c.text) << int(c.value);
  }
}

// With the high bit set, the low seven bits choose the text: 0x83 gives 3, "Started", while 0x89
// gives 9, which is no state.
TEST(ComponentStateText, HighBitShowsTheLowSevenBitsOthersShowNothing) {
  EXPECT_EQ(ComponentStateText(0x80), "Inactive");
  EXPECT_EQ(ComponentStateText(0x83), "Started");
  EXPECT_EQ(ComponentStateText(0x88), "Failed");
  EXPECT_EQ(ComponentStateText(0x89), "");
  EXPECT_EQ(ComponentStateText(0xFF), "");
  EXPECT_EQ(ComponentStateText(9), "");
  EXPECT_EQ(ComponentStateText(0x7F), "");
}

// From Inactive (0) to Started (3) the steps are 1, 2, 3; from Started back to Inactive they are
// 4, 0. Rows 7 and 8 hold only their own number, so no target leads out of those states.
TEST(NextComponentState, FollowsTheNextStateTable) {
  // Row = current, column = target.
  const int table[9][9] = {
      {0, 1, 1, 1, 1, 1, 1, 7, 8}, {0, 2, 2, 2, 2, 2, 2, 0, 0}, {0, 3, 2, 3, 3, 3, 3, 0, 0},
      {4, 5, 5, 3, 4, 5, 5, 0, 0}, {0, 0, 0, 0, 4, 0, 0, 0, 0}, {6, 6, 6, 6, 6, 5, 6, 0, 0},
      {1, 1, 1, 1, 1, 1, 6, 0, 0}, {7, 7, 7, 7, 7, 7, 7, 7, 7}, {8, 8, 8, 8, 8, 8, 8, 8, 8},
  };
  for (int current = 0; current < 9; ++current) {
    for (int target = 0; target < 9; ++target) {
      EXPECT_EQ(static_cast<int>(NextComponentState(static_cast<S>(current), static_cast<S>(target))),
                table[current][target])
          << "current " << current << " target " << target;
    }
  }
}

// Answering the current value unchanged keeps an unknown byte from indexing outside the table.
TEST(NextComponentState, AByteThatIsNoStateEndsTheWalk) {
  EXPECT_EQ(NextComponentState(static_cast<S>(9), S::Started), static_cast<S>(9));
  EXPECT_EQ(NextComponentState(S::Inactive, static_cast<S>(200)), S::Inactive);
}

}  // namespace
}  // namespace tabulon
