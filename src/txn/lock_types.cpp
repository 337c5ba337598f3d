#include "txn/lock_types.h"

#include <array>

namespace tabulon {

namespace {

constexpr std::array<std::string_view, kLockTypeCount> kNames = {
    "None", "Intent Shared", "Intent Exclusive", "Share", "Shared Intent Exclusive", "Update", "Exclusive",
};

// Rows: the requested type; columns: the type somebody else holds.
constexpr bool kCompatible[kLockTypeCount][kLockTypeCount] = {
    {1, 1, 1, 1, 1, 1, 1},  // None
    {1, 1, 1, 1, 1, 0, 0},  // Intent Shared
    {1, 1, 1, 0, 0, 0, 0},  // Intent Exclusive
    {1, 1, 0, 1, 0, 0, 0},  // Share
    {1, 1, 0, 0, 0, 0, 0},  // Shared Intent Exclusive
    {1, 0, 0, 1, 0, 0, 0},  // Update
    {1, 0, 0, 0, 0, 0, 0},  // Exclusive
};

// Rows: the type held; columns: the type asked for.
constexpr std::uint8_t kConversion[kLockTypeCount][kLockTypeCount] = {
    {0, 1, 2, 3, 4, 5, 6},  //
    {1, 1, 2, 3, 4, 5, 6},  //
    {2, 2, 2, 4, 4, 6, 6},  //
    {3, 3, 4, 3, 4, 5, 6},  //
    {4, 4, 4, 4, 4, 4, 6},  //
    {5, 5, 6, 5, 4, 5, 6},  //
    {6, 6, 6, 6, 6, 6, 6},  //
};

int Index(TkvLockType type) { return static_cast<int>(type); }

}  // namespace

std::string_view LockTypeName(TkvLockType type) {
  return IsLockType(Index(type)) ? kNames[Index(type)] : std::string_view();
}

bool LockTypesCompatible(TkvLockType requested, TkvLockType granted) {
  if (!IsLockType(Index(requested)) || !IsLockType(Index(granted))) return false;
  return kCompatible[Index(requested)][Index(granted)];
}

TkvLockType LockConversion(TkvLockType held, TkvLockType requested) {
  if (!IsLockType(Index(held)) || !IsLockType(Index(requested))) return TkvLockType::Exclusive;
  return static_cast<TkvLockType>(kConversion[Index(held)][Index(requested)]);
}

}  // namespace tabulon
