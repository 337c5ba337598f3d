/*
 * Turns field values into index key bytes and compares such keys, through helpers that are looked
 * up by name. The registry is one shared instance that starts with two built-in helpers and
 * accepts more through Register. Registration locks the mutex exclusively and searches share it.
 * Each helper is a separate heap object and nothing here removes one, so references handed out
 * stay valid while the list grows.
 */
#include "storage/index_helper.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/exceptions.h"
#include "storage/data_dictionary.h"
#include "storage/key_compare.h"

namespace tabulon {

namespace {

constexpr int kErrAlreadyRegistered = 0x157;
constexpr int kErrNotRegistered = 0x158;
constexpr int kErrTypeUnsupported = 0x159;

// Both ends are included, one bit per type code.
constexpr TkvFieldTypeSet TypeRange(int first, int last) {
  TkvFieldTypeSet set = 0;
  for (int code = first; code <= last; ++code) set |= FieldTypeBit(code);
  return set;
}

constexpr TkvFieldTypeSet kDefaultTypes = TypeRange(kvtBoolean, kvtDateTime) | TypeRange(kvtByteArray, kvtWideString);
constexpr TkvFieldTypeSet kNumbersOnlyTypes = FieldTypeBit(kvtShortString) | FieldTypeBit(kvtShortAnsiStr);

// Characters of a short string value, cut to the field.
std::size_t ShortStringChars(const std::byte* value, std::int32_t length) {
  // The field length counts the length byte, so a field of 21 holds at most 20 characters and a
  // stored count of 200 is cut to 20.
  if (length <= 1) return 0;
  return std::min<std::size_t>(static_cast<std::uint8_t>(value[0]), static_cast<std::size_t>(length - 1));
}

}  // namespace

void DefaultHelperBuild(const std::byte* value, std::byte* out, std::int32_t length, TkvFieldType type) {
  if (length <= 0) return;
  if (IsShortStringType(type)) {
    // Only the live characters: bytes past the length byte's count may hold
    // whatever an older, longer value left, and must not reach the key.
    const std::size_t n = ShortStringChars(value, length);
    out[0] = static_cast<std::byte>(n);
    std::memcpy(out + 1, value + 1, n);
    // Zero padding gives equal strings identical key bytes: "ab" in a field of 6 becomes 2, a, b,
    // 0, 0, 0.
    std::memset(out + 1 + n, 0, static_cast<std::size_t>(length) - 1 - n);
    return;
  }
  std::memcpy(out, value, static_cast<std::size_t>(length));
}

int DefaultHelperCompare(const std::byte* a, const std::byte* b, std::int32_t length, TkvFieldType type,
                         bool caseInsensitive) {
  return CompareFieldValues(a, b, type, caseInsensitive, length);
}

// Short strings keep only their digits and bytes of value 254, in their original order: "a1-2" in
// a field of 6 becomes 2, '1', '2', 0, 0, 0. Other types are built as the default helper does.
void NumbersOnlyBuild(const std::byte* value, std::byte* out, std::int32_t length, TkvFieldType type) {
  if (length <= 0) return;
  if (!IsShortStringType(type)) {
    DefaultHelperBuild(value, out, length, type);
    return;
  }
  const std::size_t n = ShortStringChars(value, length);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<std::uint8_t>(value[1 + i]);
    if ((c >= '0' && c <= '9') || c == 254) out[1 + kept++] = static_cast<std::byte>(c);
  }
  // Written after the loop because the count is known only then.
  out[0] = static_cast<std::byte>(kept);
  std::memset(out + 1 + kept, 0, static_cast<std::size_t>(length) - 1 - kept);
}

TkvIndexHelperRegistry& TkvIndexHelperRegistry::Instance() {
  // A local static is initialised once, even when several threads make the first call together.
  static TkvIndexHelperRegistry registry;
  return registry;
}

TkvIndexHelperRegistry::TkvIndexHelperRegistry() {
  helpers_.push_back(std::make_unique<TkvSrIndexHelper>("", kDefaultTypes, DefaultHelperBuild, DefaultHelperCompare));
  helpers_.push_back(
      std::make_unique<TkvSrIndexHelper>("NumbersOnly", kNumbersOnlyTypes, NumbersOnlyBuild, DefaultHelperCompare));
}

const TkvSrIndexHelper& TkvIndexHelperRegistry::Register(std::string_view name, TkvFieldTypeSet types,
                                                         TkvHelperBuildFn build, TkvHelperCompareFn compare) {
  // Held from the duplicate search to the insertion, so two threads cannot both register the same
  // name.
  std::unique_lock lock(mutex_);
  for (const auto& helper : helpers_) {
    if (NamesEqual(helper->Name(), name)) RaiseGeneralError(kErrAlreadyRegistered, {name});
  }
  if (!build || !compare || name.size() > static_cast<std::size_t>(kMaxNameLength)) {
    RaiseGeneralError(0x152, {name, 1});
  }
  helpers_.push_back(std::make_unique<TkvSrIndexHelper>(std::string(name), types, build, compare));
  return *helpers_.back();
}

const TkvSrIndexHelper* TkvIndexHelperRegistry::Find(std::string_view name) const {
  std::shared_lock lock(mutex_);
  for (const auto& helper : helpers_) {
    if (NamesEqual(helper->Name(), name)) return helper.get();
  }
  return nullptr;
}

// Takes no lock itself; Find has released its shared lock by the time the helper is used here. An
// unknown name and an unsupported type raise different errors.
const TkvSrIndexHelper& TkvIndexHelperRegistry::Lookup(std::string_view name, int typeCode) const {
  const TkvSrIndexHelper* helper = Find(name);
  if (!helper) RaiseGeneralError(kErrNotRegistered, {name});
  if (!helper->Supports(typeCode)) RaiseGeneralError(kErrTypeUnsupported, {name, FieldTypeName(typeCode)});
  return *helper;
}

}  // namespace tabulon
