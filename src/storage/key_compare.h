// Index keys: building a key from a record and comparing two keys.
//
// A key of an index over fields holds the key fields' parts one after
// another, each at its field's full length, then the key's null-flag area
// (1 byte for up to 8 key fields, 2 for 9 to 16; bit i set means key field i
// is null). Index 0's keys are record references (8 bytes, compared as
// unsigned 64-bit numbers); a user-defined index's keys come from its user
// routines.
//
// CompareKeys is the B-tree's inner loop: it never allocates, never takes a
// lock, and makes no virtual call. Everything it needs about the index is
// precomputed once in TkvCompareData.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "storage/data_dictionary.h"
#include "storage/index_helper.h"

namespace tabulon {

// BuildKey's answer for a user-defined index whose build routine built no
// key: the record has no key in that index.
constexpr std::int32_t kNoKeyBuilt = -1;

// Builds the key of index from record into key (at least the index's key
// length; 0x152 otherwise; the record at least RecordLength()). n and p as
// for the compare data: n > 0 takes the first n key fields whole (one fewer
// when p > 0), n = 0 all of them (none when p > 0); with p > 0 the next key
// field contributes p characters (clamped to the field's units). Answers 0,
// result code 0x2710 when p > 0 and that field is not a text, or
// kNoKeyBuilt. Index 0 raises 0x152: its key is the record reference.
std::int32_t BuildKey(const TkvDataDictionary& dictionary, std::span<const std::byte> record, std::int32_t index,
                      std::int32_t n, std::int32_t p, std::span<std::byte> key);
// The whole key (n = 0, p = 0).
inline std::int32_t BuildKey(const TkvDataDictionary& dictionary, std::span<const std::byte> record,
                             std::int32_t index, std::span<std::byte> key) {
  return BuildKey(dictionary, record, index, 0, 0, key);
}

// One key field's place in the key, precomputed for CompareKeys.
struct TkvKeyPart {
  std::int32_t offset = 0;       // in the key
  std::int32_t length = 0;       // bytes compared
  TkvFieldType type = kvtBoolean;
  std::uint8_t nullMask = 0;     // bit of the key field in nullByte
  std::int32_t nullByte = 0;     // offset of its null flag in the key
  TkvHelperCompareFn helperCompare = nullptr;  // null: the default helper
};

// How CompareKeys compares the keys of one index.
class TkvCompareData {
 public:
  enum class Kind : std::uint8_t { RecordReference, UserDefined, Fields };

  // For index of dictionary with n whole fields and partial length p (see
  // BuildKey); the direction and case flag default to the index's own. The
  // dictionary must outlive the compare data and must not be changed
  // meanwhile. An index number out of range raises 0x140; a user-defined
  // index without attached routines raises server error 171.
  TkvCompareData(const TkvDataDictionary& dictionary, std::int32_t index, std::int32_t n = 0, std::int32_t p = 0);
  TkvCompareData(const TkvDataDictionary& dictionary, std::int32_t index, std::int32_t n, std::int32_t p,
                 bool ascending, bool caseInsensitive);

  Kind KeyKind() const { return kind_; }
  std::int32_t KeyLength() const { return keyLength_; }
  std::int32_t IndexNumber() const { return index_; }
  std::int32_t FieldCount() const { return n_; }
  std::int32_t PartialLength() const { return p_; }
  bool Ascending() const { return ascending_; }
  bool CaseInsensitive() const { return caseInsensitive_; }
  const TkvDataDictionary& Dictionary() const { return *dictionary_; }
  // The parts compared in order (whole fields, then the partial one).
  std::span<const TkvKeyPart> Parts() const { return parts_; }

 private:
  friend int CompareKeys(const std::byte* key1, const std::byte* key2, const TkvCompareData& data);

  const TkvDataDictionary* dictionary_;
  Kind kind_ = Kind::Fields;
  std::int32_t index_ = 0;
  std::int32_t n_ = 0;
  std::int32_t p_ = 0;
  std::int32_t keyLength_ = 0;
  bool ascending_ = true;
  bool caseInsensitive_ = false;
  std::vector<TkvKeyPart> parts_;
  TkvUserCompareKeyProc userCompare_ = nullptr;
  TkvUserCompareData userData_{};
  // Holds the user routines' owner while the compare data lives.
  std::shared_ptr<const TkvUserKeyRoutines> userRoutines_;
};

// Compares two keys of data's index (each data.KeyLength() bytes): -1, 0 or
// 1. A null key field sorts before any value in both directions. Raises
// server error 178 for a BLOB part and 325 for an unknown type (a
// dictionary never holds either in a key).
int CompareKeys(const std::byte* key1, const std::byte* key2, const TkvCompareData& data);

// Compares two values of a field type over length bytes: -1, 0 or 1, in
// ascending order. Texts of kvtWideChar, kvtWideString, kvtShortAnsiStr and
// kvtNullAnsiStr follow the installation's collation (StorageCollator);
// the other texts compare bytes, folding only a to z when caseInsensitive.
// Floating values that are neither less nor greater (NaN) are equal. BLOB
// types raise server error 178, unknown types 325. Never allocates for
// values up to 4096 characters; longer wide texts at an odd address are
// copied to an aligned heap buffer for the collator.
int CompareFieldValues(const std::byte* value1, const std::byte* value2, TkvFieldType type, bool caseInsensitive,
                       std::int32_t length);

}  // namespace tabulon
