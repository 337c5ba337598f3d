// The data dictionary of a table: its files, fields and indexes, the record
// layout they fix (field offsets, null-flag area, record length) and the
// layout of index keys.
//
// A dictionary is a value: copy it freely. Names are Windows-1252 bytes and
// are compared without regard to case (Windows-1252 case folding). Failures
// raise EkvException (general errors 0x140 to 0x161, the table name first
// where the text takes it) or EkvServerException (server error 82); a failed
// change leaves the dictionary as it was.
//
// Record layout: fields lie one after another in field order without
// alignment; L, the logical record length, is the sum of the field lengths.
// The null-flag area follows at offset L with (field count + 7) / 8 bytes;
// bit i (byte i / 8, bit i % 8, least significant first) set means field i
// is null, and a null field's bytes are zero. The record length is
// max(L, 8) + (field count + 7) / 8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/field_type.h"
#include "storage/user_index_abi.h"

namespace tabulon {

class TkvSrIndexHelper;

// Limits of the dictionary.
constexpr std::int32_t kMaxNameLength = 31;          // table, field, index and helper names
constexpr std::int32_t kMaxDescriptionLength = 63;   // descriptions
constexpr std::int32_t kMaxExtensionLength = 3;      // file extensions
constexpr std::int32_t kMaxPictureLength = 175;      // validity picture text
constexpr std::int32_t kMaxValueAreaLength = 256;    // minimum, maximum and default values
constexpr std::int32_t kMaxKeyFields = 16;
constexpr std::int32_t kMaxKeyLength = 1024;
constexpr std::int32_t kMaxIndexes = 256;            // index 0 included
constexpr std::int32_t kMaxFiles = 256;
constexpr std::int32_t kMaxFields = 4096;
constexpr std::int32_t kBlockOverhead = 36;          // a record may take block size minus this
constexpr std::int32_t kUserDefinedKey = -1;         // field count of a user-defined index

// File types.
constexpr std::uint8_t kFileData = 0;
constexpr std::uint8_t kFileIndex = 1;
constexpr std::uint8_t kFileBlob = 2;

// The block sizes a file may have.
bool IsAllowedBlockSize(std::int64_t size);

// True when name holds a control character: C0 (NUL included), DEL, or one
// of the five bytes Windows-1252 leaves undefined (they map to C1 controls).
// No stored name may: a name reaches file names, terminals and logs.
bool HasControlCharacter(std::string_view name);
// The name rule of tables and extensions: 1 to maxLength characters, no
// control character and none of " * . / : < > ? \ |.
bool IsValidName(std::string_view name, std::int32_t maxLength = kMaxNameLength);
// The same rule for a table name (which names files).
bool IsValidTableName(std::string_view name);
// The rule of field and index names: 1 to 31 characters, no control
// character (other characters pass).
bool IsValidFieldOrIndexName(std::string_view name);
// Names compared with Windows-1252 case folding.
bool NamesEqual(std::string_view a, std::string_view b);

// Minimum, maximum and default of a field. Each value area holds the
// field's length of bytes (at most kMaxValueAreaLength); only the default
// takes effect, the others and the picture are kept and handed back.
struct TkvValidityRecord {
  bool hasMinimum = false;
  bool hasMaximum = false;
  bool hasDefault = false;
  std::vector<std::byte> minimum;
  std::vector<std::byte> maximum;
  std::vector<std::byte> defaultValue;
  std::string picture;
  bool operator==(const TkvValidityRecord&) const = default;
};

struct TkvFieldDesc {
  std::int32_t number = 0;
  std::string name;
  std::string description;
  std::int32_t units = 0;
  std::int32_t decimals = 0;
  std::int32_t offset = 0;
  std::int32_t length = 0;
  std::optional<TkvValidityRecord> validity;
  TkvFieldType type = kvtBoolean;
  bool required = false;
  bool operator==(const TkvFieldDesc&) const = default;
};

struct TkvFileDesc {
  std::int32_t number = 0;
  std::string description;
  std::string extension;
  std::int32_t blockSize = 4096;
  std::uint8_t type = kFileData;
  bool operator==(const TkvFileDesc&) const = default;
};

struct TkvIndexDesc {
  std::int32_t number = 0;
  std::string name;
  std::string description;
  std::int32_t fileNumber = 0;
  std::int32_t keyLength = 0;
  std::int32_t fieldCount = 0;             // 1..16, or kUserDefinedKey
  std::vector<std::int32_t> keyFields;     // fieldCount entries
  std::vector<std::string> helperNames;    // fieldCount entries; empty = default helper
  bool allowDuplicates = false;
  bool ascending = true;
  bool caseInsensitive = false;
  bool IsUserDefined() const { return fieldCount == kUserDefinedKey; }
  bool operator==(const TkvIndexDesc&) const = default;
};

// The two routines of a user-defined index, as the engine resolves them from
// the server configuration. owner keeps whatever provides them (the loaded
// library) alive while a dictionary refers to them.
struct TkvUserKeyRoutines {
  TkvUserBuildKeyProc buildKey = nullptr;
  TkvUserCompareKeyProc compareKey = nullptr;
  std::shared_ptr<const void> owner;
};

class TkvDataDictionary {
 public:
  // An empty dictionary: file 0 ("KV2", the given block size) and index 0.
  // A block size that is not allowed raises 0x153.
  explicit TkvDataDictionary(std::int32_t blockSize = 4096);

  // Starts over as an empty dictionary with file 0 of blockSize (0x153 when
  // not allowed). Keeps the table name; clears the built flag.
  void Create(std::int32_t blockSize);

  // --- changes (each raises 0x148 once the table is built) ---

  // Adds a file of type 1 (index) or 2 (BLOB): a second data file raises
  // 0x150, a second BLOB file 0x14A, an invalid extension or "KV$" (the
  // journal's, any case) 0x14E, an extension in use 0x14F, a block size
  // not allowed 0x153. Returns the file number.
  std::int32_t AddFileDesc(std::string_view description, std::string_view extension, std::int32_t blockSize,
                           std::uint8_t type);
  // Adds a field at the end of the record. Units and decimals are
  // normalised for the type; kvtAutoInc is never required and takes no
  // default (nor do BLOBs and byte arrays). Raises 0x145 for a type code
  // not accepted, 0x155 for a name in use, 0x152 for a name of 0 or more
  // than 31 characters, a description over 63, units no field of the type
  // can have, a validity value longer than the field (or any value on a
  // field over 256 bytes) or a picture over 175 characters, and 0x146 when
  // the record could not fit even the largest block or the dictionary
  // would pass 4096 fields (the block of file 0 is checked by
  // ValidateDictionary). Returns the field number.
  std::int32_t AddFieldDesc(std::string_view name, std::string_view description, TkvFieldType type,
                            std::int32_t units, std::int32_t decimals, bool required,
                            const TkvValidityRecord* validity = nullptr);
  // Adds an index over 1 to 16 fields (0x151 for none, 0x152 for more or
  // for helper names not matching the key fields), each bound to the
  // helper named for it (0x158, 0x159). Raises 0x156 for a name in use,
  // 0x14C for a file that is not the data file or an index file, 0x144 for a
  // key field that does not exist, 0x154 when the key would be longer than
  // 1024 bytes, server error 82 past 256 indexes. Returns the index number.
  std::int32_t AddCompositeIndex(std::string_view name, std::string_view description, std::int32_t fileNumber,
                                 std::span<const std::int32_t> keyFields, std::span<const std::string> helperNames,
                                 bool allowDuplicates, bool ascending, bool caseInsensitive);
  // Adds an index whose keys come from user routines; key length 1 to 1024
  // (0x154). Other checks as above.
  std::int32_t AddUserIndex(std::string_view name, std::string_view description, std::int32_t fileNumber,
                            std::int32_t keyLength, bool allowDuplicates, bool ascending, bool caseInsensitive);
  // Removes index number (1 or more; 0x140 otherwise); the following
  // indexes move down and are renumbered.
  void RemoveIndex(std::int32_t number);
  // Changes file 0's block size when allowed and either larger than now or
  // still large enough for the record; ignored otherwise.
  void SetBlockSize(std::int32_t blockSize);
  void SetEncrypted(bool encrypted);
  void SetTableName(std::string_view name);

  // The table is built: every later change raises 0x148.
  void SetBuilt(bool built) { built_ = built; }
  bool IsBuilt() const { return built_; }

  // Checks the dictionary before it is saved or a table is built: fields
  // present (0x143), record length within file 0's block less 36 (0x146),
  // at most 256 indexes (server 82), every index's fields (0x151, 0x144,
  // 0x152 for more than 16), key length as computed and at most 1024
  // (0x154), files (0x14E for "KV$"), unique field and index names (0x155,
  // 0x156).
  void ValidateDictionary() const;

  // Whether other has the same record layout: the same field count and per
  // field the same length, type, units and decimals. blobFields (when
  // given) receives the numbers of the BLOB fields.
  bool IsCompatibleWith(const TkvDataDictionary& other, std::vector<std::int32_t>* blobFields = nullptr) const;
  // The same through a map: fieldMap[i] is the field of other that field i
  // of this dictionary corresponds to, or -1 for none (skipped).
  bool IsCompatibleWith(const TkvDataDictionary& other, std::span<const std::int32_t> fieldMap,
                        std::vector<std::int32_t>* blobFields = nullptr) const;

  // --- the dictionary as a whole ---
  const std::string& TableName() const { return tableName_; }
  bool Encrypted() const { return encrypted_; }
  std::int32_t FieldCount() const { return static_cast<std::int32_t>(fields_.size()); }
  std::int32_t IndexCount() const { return static_cast<std::int32_t>(indexes_.size()); }
  std::int32_t FileCount() const { return static_cast<std::int32_t>(files_.size()); }
  // L: the sum of the field lengths.
  std::int32_t LogicalRecordLength() const { return logicalLength_; }
  // Bytes of the null-flag area: (field count + 7) / 8.
  std::int32_t NullFlagBytes() const { return (FieldCount() + 7) / 8; }
  // max(L, 8) + null-flag bytes.
  std::int32_t RecordLength() const;
  // The file of type 2, or -1.
  std::int32_t BlobFileNumber() const { return blobFile_; }
  std::int32_t BlockSize() const { return files_.front().blockSize; }
  // Fields whose validity record carries a default that takes effect.
  const std::vector<std::int32_t>& DefaultFields() const { return defaultFields_; }
  // The first kvtAutoInc field, or -1.
  std::int32_t AutoIncField() const;

  const std::vector<TkvFieldDesc>& Fields() const { return fields_; }
  const std::vector<TkvIndexDesc>& Indexes() const { return indexes_; }
  const std::vector<TkvFileDesc>& Files() const { return files_; }

  // --- lookups by number (general error 0x140 when out of range) ---
  const TkvFieldDesc& Field(std::int32_t number) const;
  const TkvIndexDesc& Index(std::int32_t number) const;
  const TkvFileDesc& File(std::int32_t number) const;
  const std::string& FieldName(std::int32_t number) const { return Field(number).name; }
  TkvFieldType FieldTypeOf(std::int32_t number) const { return Field(number).type; }
  std::int32_t FieldUnits(std::int32_t number) const { return Field(number).units; }
  std::int32_t FieldDecimals(std::int32_t number) const { return Field(number).decimals; }
  std::int32_t FieldOffset(std::int32_t number) const { return Field(number).offset; }
  std::int32_t FieldLength(std::int32_t number) const { return Field(number).length; }
  bool FieldRequired(std::int32_t number) const { return Field(number).required; }
  const TkvValidityRecord* FieldValidity(std::int32_t number) const;
  bool IndexIsUserDefined(std::int32_t number) const { return Index(number).IsUserDefined(); }
  // The helper bound to key field keyField of index number (0x140 when out
  // of range).
  const TkvSrIndexHelper& KeyFieldHelper(std::int32_t index, std::int32_t keyField) const;

  // --- lookups by name, without regard to case: the number or -1 ---
  std::int32_t FindField(std::string_view name) const;
  std::int32_t FindIndex(std::string_view name) const;
  std::int32_t FindFileByExtension(std::string_view extension) const;

  // --- user-defined key routines (the engine attaches them at open) ---
  // Attaches (or with null detaches) the routines of index number, which
  // must be user-defined (0x140 otherwise). Not a change of the dictionary:
  // allowed on a built table, ignored by comparison and saving.
  void SetUserKeyRoutines(std::int32_t index, std::shared_ptr<const TkvUserKeyRoutines> routines);
  const TkvUserKeyRoutines* UserKeyRoutines(std::int32_t index) const;

  // --- record operations on a caller's buffer of at least RecordLength()
  // bytes (a shorter one raises 0x152; an empty span is "no record") ---
  // Zeroes the fields and sets every null flag.
  void ClearRecord(std::span<std::byte> record) const;
  // Copies the field's bytes into value (up to value.size(), rest of value
  // zeroed) and answers whether the field has a value (false: null).
  bool GetField(std::span<const std::byte> record, std::int32_t field, std::span<std::byte> value) const;
  // Copies value into the field (a shorter value is zero-padded, a longer
  // one cut) and clears its null flag.
  void SetField(std::span<std::byte> record, std::int32_t field, std::span<const std::byte> value) const;
  // Sets or clears the null flag; zeroes the field's bytes either way.
  void SetFieldNull(std::span<std::byte> record, std::int32_t field, bool null) const;
  // Whether the field is null; an empty record counts as null.
  bool IsFieldNull(std::span<const std::byte> record, std::int32_t field) const;
  // Whether every required field has a value.
  bool HasRequiredFields(std::span<const std::byte> record) const;
  // Gives each null field of the default list its default.
  void ApplyDefaults(std::span<std::byte> record) const;
  // The same for one field; a field without a default is set null.
  void ApplyDefault(std::span<std::byte> record, std::int32_t field) const;

  // Equal when the table name, encrypted flag and every file, field and
  // index descriptor are equal (bound helpers follow from the names;
  // attached user routines and the built flag are not compared).
  bool operator==(const TkvDataDictionary& other) const;

 private:
  // The stream reader sets file 0's stored description and extension.
  friend class TkvDictionaryStreamReader;

  void CheckChangeAllowed() const;
  void CheckRecord(std::span<const std::byte> record) const;
  void Recompute();
  [[noreturn]] void RaiseItem(std::int32_t item) const;

  std::string tableName_;
  bool encrypted_ = false;
  bool built_ = false;
  std::vector<TkvFileDesc> files_;
  std::vector<TkvFieldDesc> fields_;
  std::vector<TkvIndexDesc> indexes_;
  std::int32_t logicalLength_ = 0;
  std::int32_t blobFile_ = -1;
  std::vector<std::int32_t> defaultFields_;
  // Per index, per key field: the bound helper.
  std::vector<std::vector<const TkvSrIndexHelper*>> helpers_;
  // Per index: the attached user routines (user-defined indexes only).
  std::vector<std::shared_ptr<const TkvUserKeyRoutines>> userRoutines_;
};

}  // namespace tabulon
