// The seven lock types, their names, which of them may be held together and
// what a holder ends up with when it asks for another type.
#pragma once

#include <cstdint>
#include <string_view>

namespace tabulon {

// The order matters: a stronger type has a higher number.
enum class TkvLockType : std::uint8_t {
  None = 0,
  IntentShared = 1,
  IntentExclusive = 2,
  Share = 3,
  SharedIntentExclusive = 4,
  Update = 5,
  Exclusive = 6,
};

inline constexpr int kLockTypeCount = 7;

// The raw answer of a lock request.
enum class TkvLockResult : std::uint8_t {
  Granted = 0,
  TimedOut = 1,
  Rejected = 2,
};

// The text messages use for a type ("Intent Shared", "Exclusive"); an empty
// text for a value outside the seven.
std::string_view LockTypeName(TkvLockType type);

// Whether a request for requested may be granted while granted is held by
// somebody else. The table is not symmetric: "Update" may join "Share"
// holders, but "Share" may not join an "Update" holder.
bool LockTypesCompatible(TkvLockType requested, TkvLockType granted);

// The type a holder of held gets when it asks for a stronger type
// requested (a request for a type no stronger than the one held changes
// nothing and never consults the table).
TkvLockType LockConversion(TkvLockType held, TkvLockType requested);

// Whether value names one of the seven types.
constexpr bool IsLockType(int value) { return value >= 0 && value < kLockTypeCount; }

}  // namespace tabulon
