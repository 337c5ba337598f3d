// The nine run states that every server component walks through, their
// display texts, and the next-state table that every walk follows one step
// at a time.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tabulon {

enum class TkvComponentState : std::uint8_t {
  Inactive = 0,
  Initializing = 1,
  Starting = 2,
  Started = 3,
  ShuttingDown = 4,
  Stopping = 5,
  Stopped = 6,
  Unsupported = 7,
  Failed = 8,
};

inline constexpr int kComponentStateCount = 9;

// Every state in value order, for loops over the table.
inline constexpr std::array<TkvComponentState, kComponentStateCount> kAllComponentStates = {
    TkvComponentState::Inactive,    TkvComponentState::Initializing, TkvComponentState::Starting,
    TkvComponentState::Started,     TkvComponentState::ShuttingDown, TkvComponentState::Stopping,
    TkvComponentState::Stopped,     TkvComponentState::Unsupported,  TkvComponentState::Failed,
};

// The text the console shows for a state byte ("Shutting down", "Driver not
// installed"). A value with bit 7 set shows as its low seven bits; any other
// value outside 0..8 shows an empty text.
std::string_view ComponentStateText(std::uint8_t value);
inline std::string_view ComponentStateText(TkvComponentState state) {
  return ComponentStateText(static_cast<std::uint8_t>(state));
}

// The state a walk from current towards target enters next. Equals current
// when the walk ends there (target reached, or a sink such as Failed).
TkvComponentState NextComponentState(TkvComponentState current, TkvComponentState target);

// Whether value names one of the nine states.
constexpr bool IsComponentState(std::uint8_t value) { return value < kComponentStateCount; }

}  // namespace tabulon
