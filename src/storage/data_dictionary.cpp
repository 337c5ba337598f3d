/*
 * Builds and checks a table's description in memory, and reads and writes single fields in record
 * buffers laid out by it. Create sets up the data file and index 0. The Add methods check their
 * arguments and append a descriptor, and where files or fields change, Recompute refreshes the
 * offsets, logical length, BLOB file and default list that the record methods rely on.
 * Descriptors, bound helpers and user routines of indexes sit in three vectors that must keep the
 * same length and order. Once the built flag is set, the methods guarded by CheckChangeAllowed
 * raise, while record access and attaching key routines still work.
 */
#include "storage/data_dictionary.h"

#include <algorithm>
#include <cstring>

#include "base/exceptions.h"
#include "base/texts.h"
#include "os/code_page.h"
#include "storage/index_helper.h"

namespace tabulon {

namespace {

constexpr int kErrItemMissing = 0x140;
constexpr int kErrNoFields = 0x143;
constexpr int kErrKeyFieldMissing = 0x144;
constexpr int kErrUnknownType = 0x145;
constexpr int kErrRecordTooLong = 0x146;
constexpr int kErrBuilt = 0x148;
constexpr int kErrSecondBlobFile = 0x14A;
constexpr int kErrFileMissing = 0x14C;
constexpr int kErrTableName = 0x14D;
constexpr int kErrExtension = 0x14E;
constexpr int kErrExtensionInUse = 0x14F;
constexpr int kErrSecondDataFile = 0x150;
constexpr int kErrNoKeyFields = 0x151;
// The number passed after the table name is the 1-based position of the rejected argument:
// AddFieldDesc gives 1 for the name, 4 for the units and 7 for the validity record. AddFileDesc
// gives 0 when the file limit is reached, which no single argument causes.
constexpr int kErrParameter = 0x152;
constexpr int kErrBlockSize = 0x153;
constexpr int kErrKeyLength = 0x154;
constexpr int kErrFieldName = 0x155;
constexpr int kErrIndexName = 0x156;
constexpr int kServerTooManyIndexes = 82;

// Must stay equal to the largest size IsAllowedBlockSize accepts. AddFieldDesc measures records
// against it and not against file 0's current block, because SetBlockSize may still enlarge that
// one.
constexpr std::int64_t kLargestBlock = 65536;

// The journal's files carry this extension; no table file may.
bool IsJournalExtension(std::string_view extension) { return NamesEqual(extension, "KV$"); }

// Works in 64 bits so that a sum that is too long can be compared with the limit before it is
// narrowed. One 1-byte field gives max(1, 8) + 1 = 9; nine fields totalling 40 bytes give 40 + 2 =
// 42.
std::int64_t RecordLengthFor(std::int64_t logical, std::int64_t fieldCount) {
  return std::max<std::int64_t>(logical, 8) + (fieldCount + 7) / 8;
}

// A composite key reserves one bit per key field, rounded up to bytes: 1 to 8 fields take 1 byte,
// 9 to 16 take 2. AddCompositeIndex and ValidateDictionary both start their key length from this,
// so they must keep using the same rule.
std::int32_t KeyNullBytes(std::int32_t keyFields) { return (keyFields + 7) / 8; }

// Bit i sits in byte i / 8 under mask 1 << (i % 8); for i = 10 that is byte 1, mask 0x04. TestBit
// must use the same numbering. Neither checks the range, so callers validate the field number and
// record size first.
void SetBit(std::byte* area, std::int32_t i, bool on) {
  const auto mask = static_cast<std::byte>(1u << (i % 8));
  if (on) {
    area[i / 8] |= mask;
  } else {
    area[i / 8] &= ~mask;
  }
}

bool TestBit(const std::byte* area, std::int32_t i) {
  return (area[i / 8] & static_cast<std::byte>(1u << (i % 8))) != std::byte{0};
}

}  // namespace

bool IsAllowedBlockSize(std::int64_t size) {
  return size == 4096 || size == 8192 || size == 16384 || size == 32768 || size == 65536;
}

bool HasControlCharacter(std::string_view name) {
  for (char c : name) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the b < 0x20 test, so
    // accented letters would be refused without this cast.
    const auto b = static_cast<std::uint8_t>(c);
    if (b < 0x20 || b == 0x7F || b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D) return true;
  }
  return false;
}

// The length is counted in bytes, which equals characters in Windows-1252. The same test serves
// table names with a limit of 31 and extensions with a limit of 3.
bool IsValidName(std::string_view name, std::int32_t maxLength) {
  if (name.empty() || name.size() > static_cast<std::size_t>(maxLength)) return false;
  return name.find_first_of("\"*./:<>?\\|") == std::string_view::npos && !HasControlCharacter(name);
}

bool IsValidTableName(std::string_view name) { return IsValidName(name, kMaxNameLength); }

bool IsValidFieldOrIndexName(std::string_view name) {
  return !name.empty() && name.size() <= static_cast<std::size_t>(kMaxNameLength) && !HasControlCharacter(name);
}

// Folding maps one byte to one byte, so names of different length can't be equal and the early
// size test is exact. Two empty names compare equal.
bool NamesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (os::Cp1252Upper(static_cast<std::uint8_t>(a[i])) != os::Cp1252Upper(static_cast<std::uint8_t>(b[i]))) {
      return false;
    }
  }
  return true;
}

TkvDataDictionary::TkvDataDictionary(std::int32_t blockSize) { Create(blockSize); }

// The block size is checked before anything is cleared, so a refused size leaves the dictionary
// untouched. File 0 must exist from here on because BlockSize reads files_.front().
void TkvDataDictionary::Create(std::int32_t blockSize) {
  if (!IsAllowedBlockSize(blockSize)) RaiseGeneralError(kErrBlockSize, {blockSize});
  encrypted_ = false;
  built_ = false;
  files_.clear();
  fields_.clear();
  indexes_.clear();
  helpers_.clear();
  userRoutines_.clear();

  TkvFileDesc data;
  data.number = 0;
  data.description = std::string(GetText(TkvTextTable::General, 0x1B1));
  data.extension = "KV2";
  data.blockSize = blockSize;
  data.type = kFileData;
  files_.push_back(std::move(data));

  TkvIndexDesc sequential;
  sequential.number = 0;
  sequential.name = std::string(GetText(TkvTextTable::General, 0x1B0));
  sequential.fileNumber = 0;
  sequential.keyLength = 8;
  sequential.fieldCount = 0;
  sequential.allowDuplicates = false;
  sequential.ascending = true;
  indexes_.push_back(std::move(sequential));
  // Index 0 has no key fields and no routines, yet it needs its empty slots: helpers_ and
  // userRoutines_ are addressed by index number.
  helpers_.emplace_back();
  userRoutines_.emplace_back();
  Recompute();
}

// Called first in the changing methods, before any argument check, so a built table reports 0x148
// whatever the arguments are. Create doesn't call it and resets the flag itself.
void TkvDataDictionary::CheckChangeAllowed() const {
  if (built_) RaiseGeneralError(kErrBuilt, {tableName_});
}

void TkvDataDictionary::RaiseItem(std::int32_t item) const { RaiseGeneralError(kErrItemMissing, {tableName_, item}); }

// Must run after each change to fields_ or files_. Offsets are running sums: fields of 2, 4 and 1
// bytes get offsets 0, 2 and 6, with a logical length of 7. Nothing here depends on the indexes,
// so the index methods needn't call it.
void TkvDataDictionary::Recompute() {
  std::int64_t logical = 0;
  defaultFields_.clear();
  for (auto& field : fields_) {
    field.offset = static_cast<std::int32_t>(logical);
    logical += field.length;
    // The type is tested as well as the flag, so a field enters the list only if its default may
    // take effect. ApplyDefaults and ApplyDefault dereference validity without a test because of
    // this condition.
    if (field.validity && field.validity->hasDefault && DefaultAllowed(field.type)) {
      defaultFields_.push_back(field.number);
    }
  }
  logicalLength_ = static_cast<std::int32_t>(logical);
  blobFile_ = -1;
  for (const auto& file : files_) {
    if (file.type == kFileBlob) {
      blobFile_ = file.number;
      break;
    }
  }
}

std::int32_t TkvDataDictionary::RecordLength() const {
  return static_cast<std::int32_t>(RecordLengthFor(logicalLength_, FieldCount()));
}

std::int32_t TkvDataDictionary::AutoIncField() const {
  for (const auto& field : fields_) {
    if (field.type == kvtAutoInc) return field.number;
  }
  return -1;
}

// All checks come before the push_back, so a refused file changes nothing. The new file's number
// is its position in files_, and files are never removed here, so it stays valid until Create
// starts over.
std::int32_t TkvDataDictionary::AddFileDesc(std::string_view description, std::string_view extension,
                                            std::int32_t blockSize, std::uint8_t type) {
  CheckChangeAllowed();
  if (type == kFileData) RaiseGeneralError(kErrSecondDataFile, {tableName_});
  // blobFile_ is current because Recompute follows every successful addition.
  if (type == kFileBlob && blobFile_ >= 0) RaiseGeneralError(kErrSecondBlobFile, {tableName_});
  if (type != kFileIndex && type != kFileBlob) RaiseGeneralError(kErrParameter, {tableName_, 4});
  if (!IsValidName(extension, kMaxExtensionLength) || IsJournalExtension(extension)) {
    RaiseGeneralError(kErrExtension, {tableName_, extension});
  }
  // The search includes file 0, so its own extension is taken too, in any letter case.
  if (FindFileByExtension(extension) >= 0) RaiseGeneralError(kErrExtensionInUse, {tableName_, extension});
  if (!IsAllowedBlockSize(blockSize)) RaiseGeneralError(kErrBlockSize, {blockSize});
  if (description.size() > static_cast<std::size_t>(kMaxDescriptionLength)) {
    RaiseGeneralError(kErrParameter, {tableName_, 1});
  }
  if (FileCount() >= kMaxFiles) RaiseGeneralError(kErrParameter, {tableName_, 0});

  TkvFileDesc file;
  file.number = FileCount();
  file.description = std::string(description);
  file.extension = std::string(extension);
  file.blockSize = blockSize;
  file.type = type;
  files_.push_back(std::move(file));
  Recompute();
  return files_.back().number;
}

// The field goes to the end of the record, so offsets of existing fields don't move, though the
// null-flag area behind them does. Record buffers filled under the old layout don't fit the new
// one.
std::int32_t TkvDataDictionary::AddFieldDesc(std::string_view name, std::string_view description, TkvFieldType type,
                                             std::int32_t units, std::int32_t decimals, bool required,
                                             const TkvValidityRecord* validity) {
  CheckChangeAllowed();
  const int code = static_cast<int>(type);
  if (!IsValidFieldType(code)) RaiseGeneralError(kErrUnknownType, {code});
  if (!IsValidFieldOrIndexName(name)) RaiseGeneralError(kErrParameter, {tableName_, 1});
  if (FindField(name) >= 0) RaiseGeneralError(kErrFieldName, {tableName_, name});
  if (description.size() > static_cast<std::size_t>(kMaxDescriptionLength)) {
    RaiseGeneralError(kErrParameter, {tableName_, 2});
  }
  // The length is derived from the normalised units, not from the caller's, so the stored units,
  // decimals and length agree.
  const TkvFieldUnits normal = NormaliseFieldUnits(code, units, decimals);
  const std::optional<std::int64_t> length = FieldLengthFor(code, normal.units);
  if (!length) RaiseGeneralError(kErrParameter, {tableName_, 4});
  if (FieldCount() >= kMaxFields ||
      RecordLengthFor(std::int64_t{logicalLength_} + *length, FieldCount() + 1) > kLargestBlock - kBlockOverhead) {
    RaiseGeneralError(kErrRecordTooLong, {tableName_});
  }

  TkvFieldDesc field;
  field.number = FieldCount();
  field.name = std::string(name);
  field.description = std::string(description);
  field.units = normal.units;
  field.decimals = normal.decimals;
  field.length = static_cast<std::int32_t>(*length);
  field.type = type;
  field.required = required && type != kvtAutoInc;
  if (validity) {
    // Works on a copy, so the caller's record keeps its flags and unpadded values.
    TkvValidityRecord v = *validity;
    if (v.picture.size() > static_cast<std::size_t>(kMaxPictureLength)) {
      RaiseGeneralError(kErrParameter, {tableName_, 7});
    }
    // Must precede the fit calls: with the flag off, a default the type can't take is dropped and
    // its size isn't checked.
    if (!DefaultAllowed(code)) v.hasDefault = false;
    // A flagged value holds the field's bytes (zero-padded); the 256-byte
    // area of the stored form is the most a value may have.
    auto fit = [&](bool flagged, std::vector<std::byte>& area) {
      if (!flagged) {
        area.clear();
        return;
      }
      if (*length > kMaxValueAreaLength || area.size() > static_cast<std::size_t>(*length)) {
        RaiseGeneralError(kErrParameter, {tableName_, 7});
      }
      area.resize(static_cast<std::size_t>(*length), std::byte{0});
    };
    fit(v.hasMinimum, v.minimum);
    fit(v.hasMaximum, v.maximum);
    fit(v.hasDefault, v.defaultValue);
    field.validity = std::move(v);
  }
  fields_.push_back(std::move(field));
  Recompute();
  return fields_.back().number;
}

// Helpers and names are collected in local vectors and stored only after the last check, so an
// error at any key field leaves the dictionary as it was. The order of keyFields is kept as the
// order of the key.
std::int32_t TkvDataDictionary::AddCompositeIndex(std::string_view name, std::string_view description,
                                                  std::int32_t fileNumber, std::span<const std::int32_t> keyFields,
                                                  std::span<const std::string> helperNames, bool allowDuplicates,
                                                  bool ascending, bool caseInsensitive) {
  CheckChangeAllowed();
  if (!IsValidFieldOrIndexName(name)) RaiseGeneralError(kErrParameter, {tableName_, 1});
  if (FindIndex(name) >= 0) RaiseGeneralError(kErrIndexName, {tableName_, name});
  if (description.size() > static_cast<std::size_t>(kMaxDescriptionLength)) {
    RaiseGeneralError(kErrParameter, {tableName_, 2});
  }
  // An index lives in the data file or an index file, never in the BLOB file.
  if (fileNumber < 0 || fileNumber >= FileCount() || files_[static_cast<std::size_t>(fileNumber)].type == kFileBlob) {
    RaiseGeneralError(kErrFileMissing, {tableName_, fileNumber});
  }
  if (keyFields.empty()) RaiseGeneralError(kErrNoKeyFields, {tableName_});
  if (keyFields.size() > static_cast<std::size_t>(kMaxKeyFields)) RaiseGeneralError(kErrParameter, {tableName_, 4});
  if (!helperNames.empty() && helperNames.size() != keyFields.size()) {
    RaiseGeneralError(kErrParameter, {tableName_, 5});
  }
  const auto count = static_cast<std::int32_t>(keyFields.size());
  // Key length is the null bytes plus the field lengths: two fields of 4 and 20 bytes give 1 + 4 +
  // 20 = 25. The sum is 64-bit, so it can be tested against 1024 before it is narrowed.
  std::int64_t keyLength = KeyNullBytes(count);
  std::vector<const TkvSrIndexHelper*> bound;
  std::vector<std::string> names;
  for (std::int32_t i = 0; i < count; ++i) {
    const std::int32_t f = keyFields[static_cast<std::size_t>(i)];
    if (f < 0 || f >= FieldCount()) RaiseGeneralError(kErrKeyFieldMissing, {tableName_, f});
    const auto& field = fields_[static_cast<std::size_t>(f)];
    std::string helperName = helperNames.empty() ? std::string() : helperNames[static_cast<std::size_t>(i)];
    // Only the address is kept, so the registry's helper must outlive this dictionary and its
    // copies. An empty name is passed on with the field's type to select the helper.
    bound.push_back(&TkvIndexHelperRegistry::Instance().Lookup(helperName, field.type));
    names.push_back(std::move(helperName));
    keyLength += field.length;
  }
  if (keyLength > kMaxKeyLength) RaiseGeneralError(kErrKeyLength, {static_cast<long long>(keyLength)});
  // Index 0 counts towards the 256, which leaves room for 255 added indexes.
  if (IndexCount() >= kMaxIndexes) RaiseServerError(kServerTooManyIndexes, {tableName_});

  TkvIndexDesc index;
  index.number = IndexCount();
  index.name = std::string(name);
  index.description = std::string(description);
  index.fileNumber = fileNumber;
  index.keyLength = static_cast<std::int32_t>(keyLength);
  index.fieldCount = count;
  index.keyFields.assign(keyFields.begin(), keyFields.end());
  index.helperNames = std::move(names);
  index.allowDuplicates = allowDuplicates;
  index.ascending = ascending;
  index.caseInsensitive = caseInsensitive;
  indexes_.push_back(std::move(index));
  helpers_.push_back(std::move(bound));
  userRoutines_.emplace_back();
  return indexes_.back().number;
}

// There are no key fields to derive a length from, so the caller's key length is stored as given
// once it is within 1 to 1024.
std::int32_t TkvDataDictionary::AddUserIndex(std::string_view name, std::string_view description,
                                             std::int32_t fileNumber, std::int32_t keyLength, bool allowDuplicates,
                                             bool ascending, bool caseInsensitive) {
  CheckChangeAllowed();
  if (!IsValidFieldOrIndexName(name)) RaiseGeneralError(kErrParameter, {tableName_, 1});
  if (FindIndex(name) >= 0) RaiseGeneralError(kErrIndexName, {tableName_, name});
  if (description.size() > static_cast<std::size_t>(kMaxDescriptionLength)) {
    RaiseGeneralError(kErrParameter, {tableName_, 2});
  }
  if (fileNumber < 0 || fileNumber >= FileCount() || files_[static_cast<std::size_t>(fileNumber)].type == kFileBlob) {
    RaiseGeneralError(kErrFileMissing, {tableName_, fileNumber});
  }
  if (keyLength < 1 || keyLength > kMaxKeyLength) RaiseGeneralError(kErrKeyLength, {keyLength});
  if (IndexCount() >= kMaxIndexes) RaiseServerError(kServerTooManyIndexes, {tableName_});

  TkvIndexDesc index;
  index.number = IndexCount();
  index.name = std::string(name);
  index.description = std::string(description);
  index.fileNumber = fileNumber;
  index.keyLength = keyLength;
  index.fieldCount = kUserDefinedKey;
  index.allowDuplicates = allowDuplicates;
  index.ascending = ascending;
  index.caseInsensitive = caseInsensitive;
  indexes_.push_back(std::move(index));
  // Both slots are added empty to keep the three vectors in step. UserKeyRoutines returns null for
  // this index until SetUserKeyRoutines attaches something.
  helpers_.emplace_back();
  userRoutines_.emplace_back();
  return indexes_.back().number;
}

// Index 0 can't be removed. Of indexes 0 to 4, removing 2 turns 3 into 2 and 4 into 3, so index
// numbers held by a caller must be looked up again. Attached routines and helpers move along with
// their index.
void TkvDataDictionary::RemoveIndex(std::int32_t number) {
  CheckChangeAllowed();
  if (number < 1 || number >= IndexCount()) RaiseItem(number);
  const auto at = static_cast<std::ptrdiff_t>(number);
  indexes_.erase(indexes_.begin() + at);
  helpers_.erase(helpers_.begin() + at);
  userRoutines_.erase(userRoutines_.begin() + at);
  for (std::size_t i = 0; i < indexes_.size(); ++i) indexes_[i].number = static_cast<std::int32_t>(i);
}

void TkvDataDictionary::SetBlockSize(std::int32_t blockSize) {
  CheckChangeAllowed();
  if (!IsAllowedBlockSize(blockSize)) return;
  // Going from 8192 to 4096 needs a record of at most 4096 - 36 = 4060 bytes. Going up is accepted
  // even if the record is still too long for the new size; ValidateDictionary judges that later.
  // Other files keep their block size.
  if (blockSize > BlockSize() || RecordLength() <= blockSize - kBlockOverhead) files_.front().blockSize = blockSize;
}

void TkvDataDictionary::SetEncrypted(bool encrypted) {
  CheckChangeAllowed();
  encrypted_ = encrypted;
}

void TkvDataDictionary::SetTableName(std::string_view name) {
  CheckChangeAllowed();
  if (!IsValidTableName(name)) RaiseGeneralError(kErrTableName, {name});
  tableName_ = std::string(name);
}

// Stops at the first problem found, so the order of the checks decides which error is reported. It
// changes nothing.
void TkvDataDictionary::ValidateDictionary() const {
  if (fields_.empty()) RaiseGeneralError(kErrNoFields, {tableName_});
  if (RecordLength() > BlockSize() - kBlockOverhead) RaiseGeneralError(kErrRecordTooLong, {tableName_});
  if (IndexCount() > kMaxIndexes) RaiseServerError(kServerTooManyIndexes, {tableName_});
  for (const auto& file : files_) {
    if (IsJournalExtension(file.extension)) RaiseGeneralError(kErrExtension, {tableName_, file.extension});
  }
  // Starts at 1 because index 0 has a field count of 0 and would fail the key-field check below.
  for (std::size_t i = 1; i < indexes_.size(); ++i) {
    const auto& index = indexes_[i];
    if (index.fileNumber < 0 || index.fileNumber >= FileCount()) {
      RaiseGeneralError(kErrFileMissing, {tableName_, index.fileNumber});
    }
    if (index.IsUserDefined()) {
      if (index.keyLength < 1 || index.keyLength > kMaxKeyLength) RaiseGeneralError(kErrKeyLength, {index.keyLength});
      // A user-defined index has no key fields, so its stored key length can't be recomputed and
      // only its range is checked.
      continue;
    }
    if (index.fieldCount <= 0) RaiseGeneralError(kErrNoKeyFields, {tableName_});
    if (index.fieldCount > kMaxKeyFields) RaiseGeneralError(kErrParameter, {tableName_, 4});
    std::int64_t keyLength = KeyNullBytes(index.fieldCount);
    for (std::int32_t f : index.keyFields) {
      if (f < 0 || f >= FieldCount()) RaiseGeneralError(kErrKeyFieldMissing, {tableName_, f});
      keyLength += fields_[static_cast<std::size_t>(f)].length;
    }
    // The key length is derived, never stored independently: a key longer
    // than 1024 bytes would leave a B-tree node without room for one key.
    if (keyLength != index.keyLength || keyLength > kMaxKeyLength) {
      RaiseGeneralError(kErrKeyLength, {static_cast<long long>(keyLength)});
    }
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    for (std::size_t j = i + 1; j < fields_.size(); ++j) {
      if (NamesEqual(fields_[i].name, fields_[j].name)) RaiseGeneralError(kErrFieldName, {tableName_, fields_[j].name});
    }
  }
  // Index 0 takes part here, so no other index may carry its name.
  for (std::size_t i = 0; i < indexes_.size(); ++i) {
    for (std::size_t j = i + 1; j < indexes_.size(); ++j) {
      if (NamesEqual(indexes_[i].name, indexes_[j].name)) {
        RaiseGeneralError(kErrIndexName, {tableName_, indexes_[j].name});
      }
    }
  }
}

// Offsets need no comparison: equal lengths in the same order give equal offsets. Names, required
// flags and validity are ignored. blobFields is filled along the way, so after a false result it
// may hold only part of the list.
bool TkvDataDictionary::IsCompatibleWith(const TkvDataDictionary& other, std::vector<std::int32_t>* blobFields) const {
  if (blobFields) blobFields->clear();
  if (FieldCount() != other.FieldCount()) return false;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const auto& a = fields_[i];
    const auto& b = other.fields_[i];
    if (a.length != b.length || a.type != b.type || a.units != b.units || a.decimals != b.decimals) return false;
    if (blobFields && IsBlobType(a.type)) blobFields->push_back(a.number);
  }
  return true;
}

// The map needs one entry for each field of this dictionary, and its targets may be in any order,
// so matching fields can lie at different offsets. blobFields receives this dictionary's numbers,
// without the BLOB fields that are mapped to none.
bool TkvDataDictionary::IsCompatibleWith(const TkvDataDictionary& other, std::span<const std::int32_t> fieldMap,
                                         std::vector<std::int32_t>* blobFields) const {
  if (blobFields) blobFields->clear();
  if (fieldMap.size() != fields_.size()) return false;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const std::int32_t j = fieldMap[i];
    if (j < 0) continue;
    if (j >= other.FieldCount()) return false;
    const auto& a = fields_[i];
    const auto& b = other.fields_[static_cast<std::size_t>(j)];
    if (a.length != b.length || a.type != b.type || a.units != b.units || a.decimals != b.decimals) return false;
    if (blobFields && IsBlobType(a.type)) blobFields->push_back(a.number);
  }
  return true;
}

// The reference points into fields_, so adding a field or calling Create can invalidate it. The
// same holds for Index and File with their vectors, and for the pointer from FieldValidity.
const TkvFieldDesc& TkvDataDictionary::Field(std::int32_t number) const {
  if (number < 0 || number >= FieldCount()) RaiseItem(number);
  return fields_[static_cast<std::size_t>(number)];
}

const TkvIndexDesc& TkvDataDictionary::Index(std::int32_t number) const {
  if (number < 0 || number >= IndexCount()) RaiseItem(number);
  return indexes_[static_cast<std::size_t>(number)];
}

const TkvFileDesc& TkvDataDictionary::File(std::int32_t number) const {
  if (number < 0 || number >= FileCount()) RaiseItem(number);
  return files_[static_cast<std::size_t>(number)];
}

const TkvValidityRecord* TkvDataDictionary::FieldValidity(std::int32_t number) const {
  const auto& field = Field(number);
  return field.validity ? &*field.validity : nullptr;
}

const TkvSrIndexHelper& TkvDataDictionary::KeyFieldHelper(std::int32_t index, std::int32_t keyField) const {
  // Called only for its range check, which must come before helpers_ is addressed.
  Index(index);
  const auto& bound = helpers_[static_cast<std::size_t>(index)];
  // Index 0 and user-defined indexes have no bound helpers, so every key field number raises for
  // them.
  if (keyField < 0 || keyField >= static_cast<std::int32_t>(bound.size())) RaiseItem(keyField);
  return *bound[static_cast<std::size_t>(keyField)];
}

std::int32_t TkvDataDictionary::FindField(std::string_view name) const {
  for (const auto& field : fields_) {
    if (NamesEqual(field.name, name)) return field.number;
  }
  return -1;
}

std::int32_t TkvDataDictionary::FindIndex(std::string_view name) const {
  for (const auto& index : indexes_) {
    if (NamesEqual(index.name, name)) return index.number;
  }
  return -1;
}

std::int32_t TkvDataDictionary::FindFileByExtension(std::string_view extension) const {
  for (const auto& file : files_) {
    if (NamesEqual(file.extension, extension)) return file.number;
  }
  return -1;
}

// Skips CheckChangeAllowed on purpose of use: routines are attached to tables already built. An
// index that is out of range and one that isn't user-defined raise the same error.
void TkvDataDictionary::SetUserKeyRoutines(std::int32_t index, std::shared_ptr<const TkvUserKeyRoutines> routines) {
  if (!Index(index).IsUserDefined()) RaiseItem(index);
  userRoutines_[static_cast<std::size_t>(index)] = std::move(routines);
}

// The raw pointer stays valid only while this dictionary, a copy of it or another owner still
// holds the routines.
const TkvUserKeyRoutines* TkvDataDictionary::UserKeyRoutines(std::int32_t index) const {
  Index(index);
  return userRoutines_[static_cast<std::size_t>(index)].get();
}

// Only a minimum is required. A longer buffer is accepted, and the bytes past RecordLength are
// left alone.
void TkvDataDictionary::CheckRecord(std::span<const std::byte> record) const {
  if (record.size() < static_cast<std::size_t>(RecordLength())) RaiseGeneralError(kErrParameter, {tableName_, 1});
}

void TkvDataDictionary::ClearRecord(std::span<std::byte> record) const {
  CheckRecord(record);
  std::memset(record.data(), 0, static_cast<std::size_t>(RecordLength()));
  // The flags start at the logical length even when it is below 8. With one 1-byte field the
  // record has 9 bytes, the flag byte is byte 1, and bytes 2 to 8 stay zero.
  std::byte* nulls = record.data() + logicalLength_;
  // Must follow the memset, which also covers the flag area. Bits past the last field stay clear:
  // ten fields give the flag bytes 0xFF and 0x03.
  for (std::int32_t i = 0; i < FieldCount(); ++i) SetBit(nulls, i, true);
}

// The bytes are copied whether or not the field is null, so the caller must use the return value
// to tell a null from a stored zero. A 4-byte field read into 6 bytes fills 4 and zeroes 2.
bool TkvDataDictionary::GetField(std::span<const std::byte> record, std::int32_t field,
                                 std::span<std::byte> value) const {
  const auto& f = Field(field);
  CheckRecord(record);
  const std::size_t n = std::min(value.size(), static_cast<std::size_t>(f.length));
  std::memcpy(value.data(), record.data() + f.offset, n);
  if (value.size() > n) std::memset(value.data() + n, 0, value.size() - n);
  return !TestBit(record.data() + logicalLength_, field);
}

// The value must not overlap the field's own bytes, since memcpy doesn't allow it. Zeroing the
// tail removes the remains of a longer earlier value.
void TkvDataDictionary::SetField(std::span<std::byte> record, std::int32_t field,
                                 std::span<const std::byte> value) const {
  const auto& f = Field(field);
  CheckRecord(record);
  const std::size_t n = std::min(value.size(), static_cast<std::size_t>(f.length));
  std::memcpy(record.data() + f.offset, value.data(), n);
  std::memset(record.data() + f.offset + n, 0, static_cast<std::size_t>(f.length) - n);
  SetBit(record.data() + logicalLength_, field, false);
}

// With null false the field ends up present with all bytes zero; its former value isn't kept.
// Zeroing on null keeps the rule that a null field's bytes are zero.
void TkvDataDictionary::SetFieldNull(std::span<std::byte> record, std::int32_t field, bool null) const {
  const auto& f = Field(field);
  CheckRecord(record);
  std::memset(record.data() + f.offset, 0, static_cast<std::size_t>(f.length));
  SetBit(record.data() + logicalLength_, field, null);
}

bool TkvDataDictionary::IsFieldNull(std::span<const std::byte> record, std::int32_t field) const {
  // Checks the field number before the empty-record shortcut, so a wrong number raises even when
  // there is no record. The record methods that go straight to CheckRecord raise on an empty span
  // instead.
  Field(field);
  if (record.empty()) return true;
  CheckRecord(record);
  return TestBit(record.data() + logicalLength_, field);
}

// For an empty record the result is false if any field is required and true otherwise, because
// IsFieldNull answers true for it.
bool TkvDataDictionary::HasRequiredFields(std::span<const std::byte> record) const {
  for (const auto& f : fields_) {
    if (f.required && IsFieldNull(record, f.number)) return false;
  }
  return true;
}

void TkvDataDictionary::ApplyDefaults(std::span<std::byte> record) const {
  CheckRecord(record);
  for (std::int32_t number : defaultFields_) {
    // Fields that already have a value are left alone. SetField clears the null flag, so a second
    // call changes nothing.
    if (IsFieldNull(record, number)) SetField(record, number, Field(number).validity->defaultValue);
  }
}

// Unlike ApplyDefaults, this doesn't look at the null flag: a value already in the field is
// replaced by the default, or by null if the field isn't in the default list.
void TkvDataDictionary::ApplyDefault(std::span<std::byte> record, std::int32_t field) const {
  Field(field);
  CheckRecord(record);
  if (std::find(defaultFields_.begin(), defaultFields_.end(), field) != defaultFields_.end()) {
    SetField(record, field, Field(field).validity->defaultValue);
  } else {
    SetFieldNull(record, field, true);
  }
}

// Names are compared byte for byte here, not through NamesEqual, so tables named "Abc" and "ABC"
// differ. Logical length, BLOB file and default list are left out because Recompute derives them
// from the fields and files compared.
bool TkvDataDictionary::operator==(const TkvDataDictionary& other) const {
  return tableName_ == other.tableName_ && encrypted_ == other.encrypted_ && files_ == other.files_ &&
         fields_ == other.fields_ && indexes_ == other.indexes_;
}

}  // namespace tabulon
