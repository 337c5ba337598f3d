// The process-wide registry of index helpers. A helper builds and compares
// one key field's part of an index key; every key field of a dictionary is
// bound to one by name when the dictionary is loaded or the index added.
// Two helpers are always registered: the default helper (empty name) for the
// types 0 to 17 and 45 to 50, and "NumbersOnly" for the two short-string
// types, which keys a text by its digits alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "storage/field_type.h"

namespace tabulon {

// Builds a key field's part: writes exactly length bytes at out from the
// field value of length bytes at value.
using TkvHelperBuildFn = void (*)(const std::byte* value, std::byte* out, std::int32_t length, TkvFieldType type);
// Compares two key field parts of length bytes: -1, 0 or 1 (ascending
// order; the caller applies the index's direction).
using TkvHelperCompareFn = int (*)(const std::byte* a, const std::byte* b, std::int32_t length, TkvFieldType type,
                                   bool caseInsensitive);

// A set of field types as one bit per type code.
using TkvFieldTypeSet = std::uint64_t;
constexpr TkvFieldTypeSet FieldTypeBit(int code) { return TkvFieldTypeSet{1} << code; }

class TkvSrIndexHelper {
 public:
  TkvSrIndexHelper(std::string name, TkvFieldTypeSet types, TkvHelperBuildFn build, TkvHelperCompareFn compare)
      : name_(std::move(name)), types_(types), build_(build), compare_(compare) {}

  const std::string& Name() const { return name_; }
  bool Supports(int typeCode) const {
    return typeCode >= 0 && typeCode < kFieldTypeCount && (types_ & FieldTypeBit(typeCode)) != 0;
  }
  TkvHelperBuildFn Build() const { return build_; }
  TkvHelperCompareFn Compare() const { return compare_; }
  // The default helper: key parts are the field values, compared by
  // CompareFieldValues.
  bool IsDefault() const { return name_.empty(); }

 private:
  std::string name_;
  TkvFieldTypeSet types_;
  TkvHelperBuildFn build_;
  TkvHelperCompareFn compare_;
};

// Thread-safe: registration takes the write lock, look-ups the read lock.
// Helpers are never removed, so a helper reference stays valid for the life
// of the process.
class TkvIndexHelperRegistry {
 public:
  // The registry with the two built-in helpers.
  static TkvIndexHelperRegistry& Instance();

  TkvIndexHelperRegistry();
  TkvIndexHelperRegistry(const TkvIndexHelperRegistry&) = delete;
  TkvIndexHelperRegistry& operator=(const TkvIndexHelperRegistry&) = delete;

  // Adds a helper. A name already registered (without regard to case)
  // raises general error 0x157.
  const TkvSrIndexHelper& Register(std::string_view name, TkvFieldTypeSet types, TkvHelperBuildFn build,
                                   TkvHelperCompareFn compare);
  // The helper of name (without regard to case) for a field of typeCode.
  // An unknown name raises general error 0x158, a type the helper does not
  // support 0x159 with the type's enumerator name.
  const TkvSrIndexHelper& Lookup(std::string_view name, int typeCode) const;
  // The helper of name, or null.
  const TkvSrIndexHelper* Find(std::string_view name) const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<std::unique_ptr<TkvSrIndexHelper>> helpers_;
};

// The default helper's routines: a verbatim copy (for the short-string
// types the length byte and the characters, the rest zeroed) and
// CompareFieldValues.
void DefaultHelperBuild(const std::byte* value, std::byte* out, std::int32_t length, TkvFieldType type);
int DefaultHelperCompare(const std::byte* a, const std::byte* b, std::int32_t length, TkvFieldType type,
                         bool caseInsensitive);

// "NumbersOnly": a short string's characters 0 to 9 and byte 254, in order,
// as a short string of the same field length (the rest zeroed).
void NumbersOnlyBuild(const std::byte* value, std::byte* out, std::int32_t length, TkvFieldType type);

}  // namespace tabulon
