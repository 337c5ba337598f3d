/*
 * Builds index keys from records and orders two keys or two field values. BuildKey puts the key
 * fields' parts at fixed offsets and closes the key with null flags. The TkvCompareData
 * constructor walks the same fields to the same offsets and stores them as parts, which
 * CompareKeys then follows without going back to the dictionary. The two walks share WholeFields
 * and PartialBytes, so a layout change in one must be made in the other. Parts of the default
 * helper end in CompareFieldValues, parts of another helper in that helper's own routine.
 */
#include "storage/key_compare.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/exceptions.h"
#include "base/helpers.h"
#include "os/collation.h"
#include "storage/field_value.h"
#include "storage/storage_settings.h"

namespace tabulon {

namespace {

// Raised with the table name and a number: 1 for a short record, 2 for index 0, 4 for a negative n
// or p, 6 for a short key buffer.
constexpr int kErrParameter = 0x152;
// BuildKey returns this as its result; it is not raised.
constexpr std::int32_t kInvalidFieldType = 0x2710;
constexpr int kServerCompareBlob = 178;
constexpr int kServerNoUserRoutines = 171;
constexpr int kServerUnknownType = 325;

// Compares with less-than alone and does not subtract, so unsigned and extreme values cannot wrap.
// Two values of which neither is less give 0.
template <typename T>
int Three(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Takes an unsigned byte so that bytes from 128 up fail the range test and stay as they are; 'a'
// (97) becomes 65.
std::uint8_t FoldAscii(std::uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<std::uint8_t>(c - 32) : c; }

std::string_view Bytes(const std::byte* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// Characters of a short string, cut to length - 1.
std::string_view ShortText(const std::byte* p, std::int32_t length) {
  if (length <= 1) return {};
  // The length byte is capped by the room behind it: with length 11, a stored 200 is read as 10
  // characters.
  const std::size_t n = std::min<std::size_t>(static_cast<std::uint8_t>(p[0]), static_cast<std::size_t>(length - 1));
  return Bytes(p + 1, n);
}

// Characters of a zero-terminated string within length bytes.
std::string_view NullText(const std::byte* p, std::int32_t length) {
  if (length <= 0) return {};
  // A text that fills its field has no terminator, so without a zero the full length counts.
  const void* zero = std::memchr(p, 0, static_cast<std::size_t>(length));
  const std::size_t n = zero ? static_cast<std::size_t>(static_cast<const std::byte*>(zero) - p)
                             : static_cast<std::size_t>(length);
  return Bytes(p, n);
}

// Code units of a zero-terminated UTF-16 text within maxUnits.
std::size_t WideUnits(const std::byte* p, std::size_t maxUnits) {
  for (std::size_t i = 0; i < maxUnits; ++i) {
    // Both bytes must be zero to end the text, since a letter such as A has one zero byte of its
    // own. Reading bytes also spares an alignment demand on p.
    if (p[2 * i] == std::byte{0} && p[2 * i + 1] == std::byte{0}) return i;
  }
  return maxUnits;
}

// A UTF-16 text of a record or key as a view the collator can read. Texts
// up to kStackUnits are copied into the holder's own aligned buffer; longer
// ones are used in place when aligned and copied to the heap otherwise.
// Keys are at most 1024 bytes, so a key comparison never reaches the heap.
class WideView {
 public:
  static constexpr std::size_t kStackUnits = 2048;

  WideView(const std::byte* p, std::size_t units) {
    if (units <= kStackUnits) {
      // Copied because p may sit at an odd address, where a char16_t view is not allowed.
      std::memcpy(stack_.data(), p, units * 2);
      view_ = {stack_.data(), units};
    } else if (reinterpret_cast<std::uintptr_t>(p) % alignof(char16_t) == 0) {
      // Here the view refers to the caller's bytes, which must outlive this object.
      view_ = {reinterpret_cast<const char16_t*>(p), units};
    } else {
      heap_ = std::make_unique<char16_t[]>(units);
      std::memcpy(heap_.get(), p, units * 2);
      view_ = {heap_.get(), units};
    }
  }
  std::u16string_view view() const { return view_; }

 private:
  // Left uninitialised on purpose of cost: the constructor fills just the units that view_ covers.
  std::array<char16_t, kStackUnits> stack_;
  std::unique_ptr<char16_t[]> heap_;
  // May point into stack_ of this same object, so a WideView must stay where it was built; a moved
  // one would still refer to the old buffer.
  std::u16string_view view_;
};

int CompareNoCaseAsciiBytes(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The cast to unsigned puts bytes from 128 up after ASCII whether or not char is signed.
    const auto ca = FoldAscii(static_cast<std::uint8_t>(a[i]));
    const auto cb = FoldAscii(static_cast<std::uint8_t>(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  // With an equal common prefix the shorter text comes first: "ab" sorts before "ABC".
  return Three(a.size(), b.size());
}

int CompareBytes(std::string_view a, std::string_view b, bool caseInsensitive) {
  if (caseInsensitive) return CompareNoCaseAsciiBytes(a, b);
  const std::size_t n = std::min(a.size(), b.size());
  // An empty view may hold a null pointer, which memcmp must not be given even for zero bytes.
  if (n > 0) {
    const int r = std::memcmp(a.data(), b.data(), n);
    if (r != 0) return r < 0 ? -1 : 1;
  }
  return Three(a.size(), b.size());
}

// The number of whole key fields for n and p (BuildKey step 2).
std::int32_t WholeFields(std::int32_t count, std::int32_t n, std::int32_t p) {
  // A partial length keeps one field back from the whole ones. With 3 key fields, n 2 and p 4 give
  // 2 whole fields and a partial third; n 3 and p 4 also give 2, while n 5 and p 0 give 3.
  if (n > 0) return std::min(n, p > 0 ? count - 1 : count);
  return p > 0 ? 0 : count;
}

// Bytes of a partial text key part of p characters.
std::int32_t PartialBytes(TkvFieldType type, std::int32_t p) {
  // For 5 characters this is 10 bytes in a wide string, 6 in a short string because of its length
  // byte, and 5 in the other texts.
  if (type == kvtWideString) return 2 * p;
  if (IsShortStringType(type)) return p + 1;
  return p;
}

}  // namespace

// Values of fixed size ignore length; it matters for byte arrays and for the string types, where
// it also cuts the text and so makes partial comparison work.
int CompareFieldValues(const std::byte* a, const std::byte* b, TkvFieldType type, bool caseInsensitive,
                       std::int32_t length) {
  switch (type) {
    // Compares truth, not bytes: 1 and 255 are both true and equal.
    case kvtBoolean: return Three(a[0] != std::byte{0}, b[0] != std::byte{0});
    case kvtChar: {
      auto ca = static_cast<std::uint8_t>(a[0]);
      auto cb = static_cast<std::uint8_t>(b[0]);
      if (caseInsensitive) {
        ca = FoldAscii(ca);
        cb = FoldAscii(cb);
      }
      return Three(ca, cb);
    }
    case kvtByte: return Three(static_cast<std::uint8_t>(a[0]), static_cast<std::uint8_t>(b[0]));
    case kvtWideChar: {
      const auto ca = LoadValue<char16_t>(a);
      const auto cb = LoadValue<char16_t>(b);
      // A zero character goes to the collator as an empty text, not as a text of one unit.
      return StorageCollator(caseInsensitive)
          .Compare(std::u16string_view(&ca, ca != 0 ? 1 : 0), std::u16string_view(&cb, cb != 0 ? 1 : 0));
    }
    case kvtWord16: return Three(LoadValue<std::uint16_t>(a), LoadValue<std::uint16_t>(b));
    case kvtWord32:
    case kvtAutoInc: return Three(LoadValue<std::uint32_t>(a), LoadValue<std::uint32_t>(b));
    case kvtInt8: return Three(LoadValue<std::int8_t>(a), LoadValue<std::int8_t>(b));
    case kvtInt16: return Three(LoadValue<std::int16_t>(a), LoadValue<std::int16_t>(b));
    case kvtInt32:
    case kvtStDate:
    case kvtStTime: return Three(LoadValue<std::int32_t>(a), LoadValue<std::int32_t>(b));
    case kvtSingle: return Three(LoadValue<float>(a), LoadValue<float>(b));
    case kvtDouble:
    case kvtDateTime: return Three(LoadValue<double>(a), LoadValue<double>(b));
    case kvtExtended: return Three(LoadExtended(a), LoadExtended(b));
    // Compared as signed 64-bit integers, so no precision is lost to a floating conversion.
    case kvtComp:
    case kvtCurrency: return Three(LoadValue<std::int64_t>(a), LoadValue<std::int64_t>(b));
    case kvtBLOB:
    case kvtBLOBMemo:
    case kvtBLOBFmtMemo:
    case kvtBLOBOLEObj:
    case kvtBLOBGraphic:
    case kvtBLOBDBSOLEObj:
    case kvtBLOBTypedBin:
    case kvtBLOBFile: RaiseServerError(kServerCompareBlob);
    case kvtByteArray:
      return length > 0 ? CompareMemory(a, b, static_cast<std::size_t>(length)) : 0;
    case kvtShortString: return CompareBytes(ShortText(a, length), ShortText(b, length), caseInsensitive);
    case kvtNullString: return CompareBytes(NullText(a, length), NullText(b, length), caseInsensitive);
    case kvtShortAnsiStr: return StorageCollator(caseInsensitive).Compare(ShortText(a, length), ShortText(b, length));
    case kvtNullAnsiStr: return StorageCollator(caseInsensitive).Compare(NullText(a, length), NullText(b, length));
    case kvtWideString: {
      // Halving drops an odd last byte: 21 bytes hold 10 units.
      const std::size_t maxUnits = length > 0 ? static_cast<std::size_t>(length) / 2 : 0;
      const WideView va(a, WideUnits(a, maxUnits));
      const WideView vb(b, WideUnits(b, maxUnits));
      return StorageCollator(caseInsensitive).Compare(va.view(), vb.view());
    }
    default: RaiseServerError(kServerUnknownType, {static_cast<int>(type)});
  }
}

std::int32_t BuildKey(const TkvDataDictionary& dictionary, std::span<const std::byte> record, std::int32_t index,
                      std::int32_t n, std::int32_t p, std::span<std::byte> key) {
  const TkvIndexDesc& desc = dictionary.Index(index);
  if (index == 0 || n < 0 || p < 0) RaiseGeneralError(kErrParameter, {dictionary.TableName(), index == 0 ? 2 : 4});
  if (key.size() < static_cast<std::size_t>(desc.keyLength)) RaiseGeneralError(kErrParameter, {dictionary.TableName(), 6});
  // The field reads below use raw offsets without a bounds check, so the record must cover the
  // full record length.
  if (record.size() < static_cast<std::size_t>(dictionary.RecordLength())) {
    RaiseGeneralError(kErrParameter, {dictionary.TableName(), 1});
  }
  // Null fields, fields left out and the rest of a partial part are not written later. Zeroing
  // keeps leftovers of the caller's buffer out of the key; bytes past keyLength stay untouched.
  std::memset(key.data(), 0, static_cast<std::size_t>(desc.keyLength));

  if (desc.IsUserDefined()) {
    const TkvUserKeyRoutines* routines = dictionary.UserKeyRoutines(index);
    if (!routines || !routines->buildKey) RaiseServerError(kServerNoUserRoutines);
    const std::int32_t built =
        routines->buildKey(index, reinterpret_cast<const std::uint8_t*>(record.data()), dictionary.RecordLength(),
                           reinterpret_cast<std::uint8_t*>(key.data()), desc.keyLength);
    // The routine's answer is a success flag: zero means the record has no key here. n and p play
    // no part in a user-built key.
    return built != 0 ? 0 : kNoKeyBuilt;
  }

  const std::int32_t count = desc.fieldCount;
  // The flags take the last bytes of the key: with 10 key fields and a key length of 50 they need
  // 17 / 8 = 2 bytes and start at offset 48.
  const std::int32_t nullOffset = desc.keyLength - (count + 7) / 8;
  std::byte* nulls = key.data() + nullOffset;
  // Fields start as null and lose the flag once their value is written, so those beyond n remain
  // marked null. Key field 9 is bit 1 of the second byte.
  for (std::int32_t i = 0; i < count; ++i) nulls[i / 8] |= static_cast<std::byte>(1u << (i % 8));
  auto clearNull = [&](std::int32_t i) { nulls[i / 8] &= ~static_cast<std::byte>(1u << (i % 8)); };

  const std::int32_t whole = WholeFields(count, n, p);
  std::int32_t keyOffset = 0;
  for (std::int32_t i = 0; i < whole; ++i) {
    const TkvFieldDesc& field = dictionary.Field(desc.keyFields[static_cast<std::size_t>(i)]);
    if (!dictionary.IsFieldNull(record, field.number)) {
      dictionary.KeyFieldHelper(index, i).Build()(record.data() + field.offset, key.data() + keyOffset, field.length,
                                                  field.type);
      clearNull(i);
    }
    // Advances for a null field too, because CompareKeys expects the later fields at fixed
    // offsets.
    keyOffset += field.length;
  }
  if (p == 0 || whole >= count) return 0;

  const TkvFieldDesc& field = dictionary.Field(desc.keyFields[static_cast<std::size_t>(whole)]);
  // The index decides whether a partial key is possible, not the record.
  if (!IsStringType(field.type)) return kInvalidFieldType;
  if (dictionary.IsFieldNull(record, field.number)) return 0;
  // A partial length past the field is the whole field.
  const std::int32_t chars = std::min(p, field.units);
  // The helper writes a full field length, so it works in a scratch buffer and just the leading
  // bytes reach the key. The cut applies to the helper's output: with NumbersOnly, "A1-23" becomes
  // "123", and p 2 keeps "12".
  std::array<std::byte, kMaxKeyLength> part{};
  dictionary.KeyFieldHelper(index, whole).Build()(record.data() + field.offset, part.data(), field.length,
                                                  field.type);
  std::byte* out = key.data() + keyOffset;
  const std::int32_t bytes = std::min(PartialBytes(field.type, chars), field.length);
  std::memcpy(out, part.data(), static_cast<std::size_t>(bytes));
  if (IsShortStringType(field.type)) {
    // A text shorter than the partial length keeps its own length; bytes
    // past it are not part of the value.
    const std::int32_t live = std::min<std::int32_t>(static_cast<std::uint8_t>(part[0]), chars);
    // The copied length byte still gives the uncut length, 3 in the example above; it is lowered
    // to the 2 characters kept.
    out[0] = static_cast<std::byte>(live);
    std::memset(out + 1 + live, 0, static_cast<std::size_t>(bytes - 1 - live));
  }
  clearNull(whole);
  return 0;
}

TkvCompareData::TkvCompareData(const TkvDataDictionary& dictionary, std::int32_t index, std::int32_t n,
                               std::int32_t p)
    : TkvCompareData(dictionary, index, n, p, dictionary.Index(index).ascending,
                     dictionary.Index(index).caseInsensitive) {}

// Negative n and p count as 0 here, whereas BuildKey raises 0x152 for them.
TkvCompareData::TkvCompareData(const TkvDataDictionary& dictionary, std::int32_t index, std::int32_t n,
                               std::int32_t p, bool ascending, bool caseInsensitive)
    : dictionary_(&dictionary),
      index_(index),
      n_(std::max(n, 0)),
      p_(std::max(p, 0)),
      ascending_(ascending),
      caseInsensitive_(caseInsensitive) {
  const TkvIndexDesc& desc = dictionary.Index(index);
  keyLength_ = desc.keyLength;
  if (index == 0) {
    kind_ = Kind::RecordReference;
    return;
  }
  if (desc.IsUserDefined()) {
    kind_ = Kind::UserDefined;
    const TkvUserKeyRoutines* routines = dictionary.UserKeyRoutines(index);
    if (!routines || !routines->compareKey) RaiseServerError(kServerNoUserRoutines);
    userCompare_ = routines->compareKey;
    // Keep the library alive as long as this compare data can call it.
    userRoutines_ = std::shared_ptr<const TkvUserKeyRoutines>(routines->owner, routines);
    userData_.structSize = static_cast<std::int32_t>(sizeof(TkvUserCompareData));
    userData_.indexNumber = index;
    userData_.keyLength = keyLength_;
    userData_.fieldCount = n_;
    userData_.partialLength = p_;
    // The user routine learns the direction from this field; CompareKeys does not reverse its
    // answer.
    userData_.ascending = ascending ? 1 : 0;
    userData_.caseInsensitive = caseInsensitive ? 1 : 0;
    return;
  }

  kind_ = Kind::Fields;
  const std::int32_t count = desc.fieldCount;
  // Must stay the same formula as in BuildKey, or the flags would be read from value bytes.
  const std::int32_t nullOffset = desc.keyLength - (count + 7) / 8;
  const std::int32_t whole = WholeFields(count, n_, p_);
  std::int32_t keyOffset = 0;
  // Runs one field past the whole ones to reach the partial field: with 3 fields, n 1 and p 4,
  // field 0 is whole and field 1 partial. When p is 0 that extra pass adds no part.
  for (std::int32_t i = 0; i < count && i <= whole; ++i) {
    const TkvFieldDesc& field = dictionary.Field(desc.keyFields[static_cast<std::size_t>(i)]);
    TkvKeyPart part;
    part.offset = keyOffset;
    part.type = field.type;
    part.nullByte = nullOffset + i / 8;
    part.nullMask = static_cast<std::uint8_t>(1u << (i % 8));
    const TkvSrIndexHelper& helper = dictionary.KeyFieldHelper(index, i);
    // Null makes CompareKeys call CompareFieldValues directly, also for a differently named helper
    // that shares the default compare routine.
    part.helperCompare = helper.Compare() == DefaultHelperCompare ? nullptr : helper.Compare();
    if (i < whole) {
      part.length = field.length;
      parts_.push_back(part);
    } else if (p_ > 0 && IsStringType(field.type)) {
      // Only a text field can be compared on a leading part.
      part.length = std::min(PartialBytes(field.type, std::min(p_, field.units)), field.length);
      // The shorter length makes full keys match a partial one: for a short string p 2 gives 3
      // bytes, so ShortText cuts a stored "SMITH" to "SM".
      parts_.push_back(part);
    }
    keyOffset += field.length;
  }
}

// The first differing part decides. A result of 0 means equal on the parts compared; the keys may
// still differ in fields beyond n or past the partial length.
int CompareKeys(const std::byte* key1, const std::byte* key2, const TkvCompareData& data) {
  switch (data.kind_) {
    case TkvCompareData::Kind::RecordReference: {
      const int r = Three(LoadValue<std::uint64_t>(key1), LoadValue<std::uint64_t>(key2));
      return data.ascending_ ? r : -r;
    }
    case TkvCompareData::Kind::UserDefined: {
      const std::int32_t r = data.userCompare_(reinterpret_cast<const std::uint8_t*>(key1),
                                               reinterpret_cast<const std::uint8_t*>(key2), &data.userData_);
      // Reduces the routine's answer to its sign, leaving the direction as the routine applied it.
      return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    case TkvCompareData::Kind::Fields: break;
  }
  for (const TkvKeyPart& part : data.parts_) {
    const auto mask = static_cast<std::byte>(part.nullMask);
    // The flags are tested before the values because BuildKey leaves zeros in a null part, which
    // would otherwise equal a real 0 or an empty text.
    const bool null1 = (key1[part.nullByte] & mask) != std::byte{0};
    const bool null2 = (key2[part.nullByte] & mask) != std::byte{0};
    // Nulls come first whatever the direction.
    if (null1 || null2) {
      if (null1 && null2) continue;
      return null1 ? -1 : 1;
    }
    const std::byte* a = key1 + part.offset;
    const std::byte* b = key2 + part.offset;
    const int r = part.helperCompare
                      ? part.helperCompare(a, b, part.length, part.type, data.caseInsensitive_)
                      : CompareFieldValues(a, b, part.type, data.caseInsensitive_, part.length);
    // Helpers answer in ascending order, so a descending index turns the sign here. The null
    // results above return earlier and escape the reversal.
    if (r != 0) return data.ascending_ ? r : -r;
  }
  return 0;
}

}  // namespace tabulon
