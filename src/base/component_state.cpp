#include "base/component_state.h"

namespace tabulon {

namespace {

constexpr std::array<std::string_view, kComponentStateCount> kStateTexts = {
    "Inactive",      "Initializing", "Starting", "Started",
    "Shutting down", "Stopping",     "Stopped",  "Driver not installed",
    "Failed",
};

// Row = current state, column = target state, cell = the state entered next.
// A walk never jumps: start passes Initializing and Starting, shutdown passes
// ShuttingDown, stop passes Stopping, and Unsupported and Failed are sinks.
constexpr std::uint8_t kNext[kComponentStateCount][kComponentStateCount] = {
    //         0  1  2  3  4  5  6  7  8   (target)
    /* 0 */ {0, 1, 1, 1, 1, 1, 1, 7, 8},
    /* 1 */ {0, 2, 2, 2, 2, 2, 2, 0, 0},
    /* 2 */ {0, 3, 2, 3, 3, 3, 3, 0, 0},
    /* 3 */ {4, 5, 5, 3, 4, 5, 5, 0, 0},
    /* 4 */ {0, 0, 0, 0, 4, 0, 0, 0, 0},
    /* 5 */ {6, 6, 6, 6, 6, 5, 6, 0, 0},
    /* 6 */ {1, 1, 1, 1, 1, 1, 6, 0, 0},
    /* 7 */ {7, 7, 7, 7, 7, 7, 7, 7, 7},
    /* 8 */ {8, 8, 8, 8, 8, 8, 8, 8, 8},
};

}  // namespace

std::string_view ComponentStateText(std::uint8_t value) {
  if (value & 0x80) value &= 0x7F;
  if (!IsComponentState(value)) return {};
  return kStateTexts[value];
}

TkvComponentState NextComponentState(TkvComponentState current, TkvComponentState target) {
  const auto row = static_cast<std::uint8_t>(current);
  const auto column = static_cast<std::uint8_t>(target);
  // A byte that is no state (only reachable through a cast) ends the walk.
  if (!IsComponentState(row) || !IsComponentState(column)) return current;
  return static_cast<TkvComponentState>(kNext[row][column]);
}

}  // namespace tabulon
