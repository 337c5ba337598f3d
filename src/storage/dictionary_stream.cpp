/*
 * Turns a data dictionary, or a single index descriptor, into a tagged byte stream and back.
 * Saving validates the dictionary and then appends its values in a fixed order through a writer.
 * Loading takes the same values in the same order through a reader that keeps one forward-moving
 * position, rebuilds the dictionary with its own add operations and compares what they derive with
 * what was stored. The reader can also walk a stream without building anything, to find where it
 * ends. Writing, loading and walking each spell out the layout separately, so a change to the
 * layout has to be made in all three.
 */
#include "storage/dictionary_stream.h"

#include <cstring>
#include <string>

#include "base/exceptions.h"
#include "base/format.h"

namespace tabulon {

namespace {

constexpr std::uint8_t kTagInt8 = 2;
constexpr std::uint8_t kTagInt16 = 3;
constexpr std::uint8_t kTagInt32 = 4;
constexpr std::uint8_t kTagString = 6;
constexpr std::uint8_t kTagFalse = 8;
constexpr std::uint8_t kTagTrue = 9;

constexpr int kServerCorruptFile = 32;
// ReadIndex lets these two error numbers through unchanged, while other refusals of an index
// become server error 32.
constexpr int kErrHelperNotRegistered = 0x158;
constexpr int kErrHelperType = 0x159;

// Collects the output in memory. It checks nothing itself, so callers must pass texts short enough
// for the length byte and values that are already valid.
class Writer {
 public:
  // The narrowest width that holds the value is chosen: 127 takes one byte after its tag, 128
  // takes two, and 32768 takes four.
  void Int(std::int32_t v) {
    if (v >= -128 && v <= 127) {
      Byte(kTagInt8);
      Little(static_cast<std::uint32_t>(v), 1);
    } else if (v >= -32768 && v <= 32767) {
      Byte(kTagInt16);
      // The cast keeps the two's complement bits, and Little writes only the low bytes of them:
      // -200 is 0xFFFFFF38 and goes out as 38 FF. Int in the reader restores the sign from the
      // width.
      Little(static_cast<std::uint32_t>(v), 2);
    } else {
      Byte(kTagInt32);
      Little(static_cast<std::uint32_t>(v), 4);
    }
  }
  void Bool(bool v) { Byte(v ? kTagTrue : kTagFalse); }
  void String(std::string_view s) {
    // Every dictionary text is limited far below the length byte's 255.
    Byte(kTagString);
    Byte(static_cast<std::uint8_t>(s.size()));
    for (char c : s) Byte(static_cast<std::uint8_t>(c));
  }
  // No tag or length is written, so a reader must already know the size from the field's length.
  void Raw(const std::vector<std::byte>& bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  // Moves the buffer out, so this is the last call made on a writer.
  std::vector<std::byte> Take() { return std::move(out_); }

 private:
  void Byte(std::uint8_t b) { out_.push_back(static_cast<std::byte>(b)); }
  void Little(std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) Byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::byte> out_;
};

}  // namespace

// Reads a stored dictionary. Every rule is checked as the bytes are taken;
// the first broken one ends the load with server error 32 naming it.
class TkvDictionaryStreamReader {
 public:
  // Checks form only: file number, key length and key field numbers are handed back as read,
  // because there is no dictionary here to compare them with.
  static TkvIndexDesc LoadIndex(std::span<const std::byte> stream, const std::string& tableName) {
    TkvDictionaryStreamReader reader(stream, tableName);
    TkvIndexDesc desc;
    desc.name = reader.String(kMaxNameLength, "an index name");
    desc.description = reader.String(kMaxDescriptionLength, "an index description");
    desc.fileNumber = reader.Int("an index file number");
    desc.keyLength = reader.Int("a key length");
    // The position is kept before the value is taken, so that an error points at the value's tag
    // and not at the byte after it. The same pattern recurs throughout the reader.
    const std::size_t countAt = reader.pos_;
    desc.fieldCount = reader.Int("a key field count");
    // 0 is a descriptor of no kind, which its caller refuses as such.
    if (desc.fieldCount != kUserDefinedKey && (desc.fieldCount < 0 || desc.fieldCount > kMaxKeyFields)) {
      reader.FailAt(countAt, FormatText("an index has 1 to %d key fields, or -1 for a user-defined key; this one %d",
                                        {kMaxKeyFields, desc.fieldCount}));
    }
    // Neither -1 nor 0 enters the loop, so the three flags then follow the count directly.
    for (std::int32_t k = 0; k < desc.fieldCount; ++k) {
      desc.keyFields.push_back(reader.Int("a key field number"));
      // An absent helper is recorded as an empty string, which keeps helperNames in step with
      // keyFields. The peek is unambiguous because what otherwise follows a key field number is
      // another integer or the first boolean flag.
      desc.helperNames.push_back(reader.NextIsString() ? reader.String(kMaxNameLength, "a helper name")
                                                       : std::string());
    }
    desc.allowDuplicates = reader.Bool("an allow-duplicates flag");
    desc.ascending = reader.Bool("an ascending flag");
    desc.caseInsensitive = reader.Bool("a case-insensitive flag");
    if (reader.pos_ != stream.size()) {
      reader.FailAt(reader.pos_, FormatText("%d bytes follow the index descriptor", {stream.size() - reader.pos_}));
    }
    return desc;
  }

  static void Load(TkvDataDictionary& dictionary, std::span<const std::byte> stream) {
    // Name and block size are copied out first, because both the assignment below and the failure
    // path replace the whole dictionary.
    const std::string tableName = dictionary.TableName();
    const std::int32_t blockSize = dictionary.BlockSize();
    try {
      TkvDictionaryStreamReader reader(stream, tableName);
      // Read builds a separate object, so the caller's dictionary is not touched until the entire
      // stream has been accepted.
      dictionary = reader.Read();
    } catch (...) {
      // On failure the old contents are dropped too, not restored: the caller gets a fresh
      // dictionary with the former name and block size, and then the original exception.
      TkvDataDictionary empty(blockSize);
      empty.tableName_ = tableName;
      dictionary = std::move(empty);
      throw;
    }
  }

  // The length of the stream at the start of buffer, read with the same
  // primitives and bounds as a load; nothing when it is not whole.
  static std::optional<std::size_t> Measure(std::span<const std::byte> buffer) {
    // Only library exceptions mean "not a whole stream"; others, such as a failed allocation, pass
    // on to the caller.
    try {
      TkvDictionaryStreamReader reader(buffer, std::string());
      // Skim stops right after the last index, so the position is the stream's length. Bytes
      // behind it are allowed here, whereas Read refuses them.
      reader.Skim();
      return reader.pos_;
    } catch (const EkvException&) {
      return std::nullopt;
    }
  }

 private:
  // The stream is held as a view, so its bytes must stay alive and unchanged while the reader is
  // in use.
  TkvDictionaryStreamReader(std::span<const std::byte> stream, std::string tableName)
      : stream_(stream), tableName_(std::move(tableName)) {}

  // The order is binding: fields are added to a dictionary that already has its files, and index
  // entries are checked against the files and fields read before them.
  TkvDataDictionary Read() {
    const bool encrypted = Bool("the encrypted flag");

    const std::size_t fileCountAt = pos_;
    const std::int32_t fileCount = Int("the file count");
    if (fileCount < 1 || fileCount > kMaxFiles) FailAt(fileCountAt, Counted("file count", fileCount, 1, kMaxFiles));
    TkvDataDictionary dictionary = ReadFiles(fileCount);
    // The flag comes first in the stream but can only be set now, since ReadFiles creates the
    // dictionary.
    dictionary.encrypted_ = encrypted;

    const std::size_t fieldCountAt = pos_;
    const std::int32_t fieldCount = Int("the field count");
    if (fieldCount < 1 || fieldCount > kMaxFields) {
      FailAt(fieldCountAt, Counted("field count", fieldCount, 1, kMaxFields));
    }
    for (std::int32_t i = 0; i < fieldCount; ++i) ReadField(dictionary, i);

    const std::size_t logicalAt = pos_;
    const std::int32_t logical = Int("the logical record length");
    // The length is derived from the fields just added; the stored number serves only as a
    // cross-check and is never adopted.
    if (logical != dictionary.LogicalRecordLength()) {
      FailAt(logicalAt, FormatText("stored logical record length %d, the fields give %d",
                                   {logical, dictionary.LogicalRecordLength()}));
    }

    const std::size_t indexCountAt = pos_;
    const std::int32_t indexCount = Int("the index count");
    if (indexCount < 1 || indexCount > kMaxIndexes) {
      FailAt(indexCountAt, Counted("index count", indexCount, 1, kMaxIndexes));
    }
    // The count includes index 0, which has no entry in the stream. A count of 3 is therefore
    // followed by two entries, and a count of 1 by none.
    for (std::int32_t i = 1; i < indexCount; ++i) ReadIndex(dictionary, i);

    if (pos_ != stream_.size()) FailAt(pos_, FormatText("%d bytes follow the dictionary", {stream_.size() - pos_}));
    // Rules that span the whole dictionary can only be judged once everything is in place, so a
    // refusal here is reported at the end of the stream.
    Apply(pos_, "the dictionary", [&] { dictionary.ValidateDictionary(); });
    return dictionary;
  }

  // Walks the structure Read() takes, checking counts and lengths as it
  // goes, without building anything.
  void Skim() {
    // Each value must be taken in the same order and with the same kind of call as in Read; a
    // mismatch would make the measured length differ from what a load consumes.
    Bool("the encrypted flag");
    const std::int32_t fileCount = Int("the file count");
    // The texts in this walk can stay bare because its one caller, Measure, discards the
    // exception.
    if (fileCount < 1 || fileCount > kMaxFiles) FailAt(pos_, "file count");
    for (std::int32_t i = 0; i < fileCount; ++i) {
      String(kMaxDescriptionLength, "a file description");
      String(kMaxExtensionLength, "a file extension");
      Int("a block size");
      Int("a file type");
    }
    const std::int32_t fieldCount = Int("the field count");
    if (fieldCount < 1 || fieldCount > kMaxFields) FailAt(pos_, "field count");
    for (std::int32_t i = 0; i < fieldCount; ++i) {
      String(kMaxNameLength, "a field name");
      String(kMaxDescriptionLength, "a field description");
      Int("field units");
      Int("field decimals");
      Int("a field offset");
      // Kept, unlike the other numbers of a field, because it gives the size of the untagged
      // values that may follow.
      const std::int32_t length = Int("a field length");
      Int("a field type");
      Bool("a required flag");
      if (Bool("a validity flag")) {
        String(kMaxPictureLength, "a picture");
        // C++ does not fix the order in which these three calls run, but it makes no difference:
        // each takes one byte and only the sum is used. With two flags set and a length of 4, the
        // loop below passes over 8 bytes.
        const int values = int{Bool("a has-minimum flag")} + int{Bool("a has-maximum flag")} +
                           int{Bool("a has-default flag")};
        // The length is judged only when it is about to be used for stepping, and a negative one
        // is refused before the cast to an unsigned size. A field without values may be longer
        // than the limit.
        if (values > 0 && (length < 0 || length > kMaxValueAreaLength)) FailAt(pos_, "a validity value's length");
        for (int v = 0; v < values; ++v) Raw(static_cast<std::size_t>(length), "a validity value");
      }
    }
    Int("the logical record length");
    const std::int32_t indexCount = Int("the index count");
    if (indexCount < 1 || indexCount > kMaxIndexes) FailAt(pos_, "index count");
    for (std::int32_t i = 1; i < indexCount; ++i) {
      String(kMaxNameLength, "an index name");
      String(kMaxDescriptionLength, "an index description");
      Int("an index file number");
      Int("a key length");
      const std::int32_t count = Int("a key field count");
      // A count of 0 is refused here as in ReadIndex, although LoadIndex hands it back to its
      // caller.
      if (count != kUserDefinedKey && (count < 1 || count > kMaxKeyFields)) FailAt(pos_, "a key field count");
      for (std::int32_t k = 0; k < count; ++k) {
        Int("a key field number");
        if (NextIsString()) String(kMaxNameLength, "a helper name");
      }
      Bool("an allow-duplicates flag");
      Bool("an ascending flag");
      Bool("a case-insensitive flag");
    }
  }

  TkvDataDictionary ReadFiles(std::int32_t fileCount) {
    TkvDataDictionary dictionary;
    dictionary.tableName_ = tableName_;
    for (std::int32_t i = 0; i < fileCount; ++i) {
      const std::size_t at = pos_;
      std::string description = String(kMaxDescriptionLength, "a file description");
      std::string extension = String(kMaxExtensionLength, "a file extension");
      const std::size_t sizeAt = pos_;
      const std::int32_t blockSize = Int("a block size");
      const std::size_t typeAt = pos_;
      const std::int32_t type = Int("a file type");
      if (!IsAllowedBlockSize(blockSize)) FailAt(sizeAt, FormatText("file %d has block size %d", {i, blockSize}));
      // File 0 is set up through Create and not AddFileDesc, so its type and extension are checked
      // here. Create must leave an entry at the front of the file list, whose description and
      // extension are then replaced by the stored ones.
      if (i == 0) {
        if (type != kFileData) FailAt(typeAt, FormatText("file 0 has type %d, not the data file's 0", {type}));
        if (!IsValidName(extension, kMaxExtensionLength) || NamesEqual(extension, "KV$")) {
          FailAt(at, "file 0 has the extension \"" + extension + "\"");
        }
        dictionary.Create(blockSize);
        dictionary.files_.front().description = std::move(description);
        dictionary.files_.front().extension = std::move(extension);
        continue;
      }
      // The type is compared at full width before it is narrowed to one byte; after narrowing, a
      // stored 256 would look like 0 and 257 like 1.
      if (type != kFileIndex && type != kFileBlob) FailAt(typeAt, FormatText("file %d has type %d", {i, type}));
      Apply(at, FormatText("file %d", {i}), [&] {
        dictionary.AddFileDesc(description, extension, blockSize, static_cast<std::uint8_t>(type));
      });
    }
    return dictionary;
  }

  // Works in three steps: read the stored description, let AddFieldDesc build the field from its
  // name, type, units and other inputs, then require both to be equal.
  void ReadField(TkvDataDictionary& dictionary, std::int32_t number) {
    const std::size_t at = pos_;
    TkvFieldDesc stored;
    stored.number = number;
    stored.name = String(kMaxNameLength, "a field name");
    stored.description = String(kMaxDescriptionLength, "a field description");
    stored.units = Int("field units");
    stored.decimals = Int("field decimals");
    stored.offset = Int("a field offset");
    stored.length = Int("a field length");
    const std::size_t typeAt = pos_;
    const std::int32_t type = Int("a field type");
    stored.required = Bool("a required flag");
    const bool hasValidity = Bool("a validity flag");
    if (type < 0 || !IsValidFieldType(type)) {
      FailAt(typeAt, FormatText("field %d has the unknown type %d", {number, type}));
    }
    stored.type = static_cast<TkvFieldType>(type);
    // The derived length is 64 bits wide and compared as such, so one too large for 32 bits cannot
    // match by wrapping around. No result means the type does not accept these units.
    const std::optional<std::int64_t> length = FieldLengthFor(type, stored.units);
    if (!length || *length != stored.length) {
      FailAt(at, FormatText("field %d (%s, %s, units %d) has stored length %d, its type gives %s",
                            {number, stored.name, FieldTypeName(type), stored.units, stored.length,
                             length ? std::to_string(*length) : std::string("none")}));
    }
    if (hasValidity) {
      TkvValidityRecord validity;
      validity.picture = String(kMaxPictureLength, "a picture");
      validity.hasMinimum = Bool("a has-minimum flag");
      validity.hasMaximum = Bool("a has-maximum flag");
      validity.hasDefault = Bool("a has-default flag");
      const bool anyValue = validity.hasMinimum || validity.hasMaximum || validity.hasDefault;
      // Tested before any value is read. The limit applies only if at least one value is present,
      // so a long field may still have a validity record with just a picture.
      if (anyValue && stored.length > kMaxValueAreaLength) {
        FailAt(at, FormatText("field %d has validity values but is %d bytes long, more than the %d a value holds",
                              {number, stored.length, kMaxValueAreaLength}));
      }
      if (validity.hasMinimum) validity.minimum = Raw(static_cast<std::size_t>(stored.length), "a minimum value");
      if (validity.hasMaximum) validity.maximum = Raw(static_cast<std::size_t>(stored.length), "a maximum value");
      if (validity.hasDefault) validity.defaultValue = Raw(static_cast<std::size_t>(stored.length), "a default value");
      stored.validity = std::move(validity);
    }
    Apply(at, FormatText("field %d", {number}), [&] {
      // Number, offset and length are not passed on; the dictionary works them out itself, which
      // gives the comparison below something independent to check against.
      dictionary.AddFieldDesc(stored.name, stored.description, stored.type, stored.units, stored.decimals,
                              stored.required, stored.validity ? &*stored.validity : nullptr);
    });
    // Whatever the stream claims must be what the type and the fields
    // before it give; a disagreement means the stream was not written by us.
    const TkvFieldDesc& added = dictionary.fields_.back();
    if (!(added == stored)) {
      std::string what;
      // The first difference found picks the text, so a field with both a wrong offset and wrong
      // units is reported for its offset. The last branch is reached by elimination.
      if (added.offset != stored.offset) {
        what = FormatText("stored offset %d, the fields before it give %d", {stored.offset, added.offset});
      } else if (added.units != stored.units || added.decimals != stored.decimals) {
        what = FormatText("stored units %d and decimals %d, its type allows %d and %d",
                          {stored.units, stored.decimals, added.units, added.decimals});
      } else if (added.required != stored.required) {
        what = "it is stored as required, which its type cannot be";
      } else {
        what = "its validity record holds a value its type cannot have";
      }
      FailAt(at, FormatText("field %d (%s): %s", {number, stored.name, what}));
    }
  }

  void ReadIndex(TkvDataDictionary& dictionary, std::int32_t number) {
    const std::size_t at = pos_;
    const std::string name = String(kMaxNameLength, "an index name");
    const std::string description = String(kMaxDescriptionLength, "an index description");
    const std::size_t fileAt = pos_;
    const std::int32_t file = Int("an index file number");
    const std::size_t keyLengthAt = pos_;
    const std::int32_t keyLength = Int("a key length");
    const std::size_t countAt = pos_;
    const std::int32_t count = Int("a key field count");
    // All four numbers have been taken before the first is judged; the saved positions still let
    // each error point at its own value.
    if (file < 0 || file >= dictionary.FileCount()) {
      FailAt(fileAt, FormatText("index %d is in file %d, which does not exist", {number, file}));
    }
    if (count != kUserDefinedKey && (count < 1 || count > kMaxKeyFields)) {
      FailAt(countAt, FormatText("index %d has %d key fields; an index has 1 to %d, or -1 for a user-defined key",
                                 {number, count, kMaxKeyFields}));
    }
    // For a user-defined key this range check matters most, as the length is passed on as given.
    // For a composite key the length is derived from the fields and compared afterwards.
    if (keyLength < 1 || keyLength > kMaxKeyLength) {
      FailAt(keyLengthAt, FormatText("index %d has key length %d; a key has 1 to %d bytes",
                                     {number, keyLength, kMaxKeyLength}));
    }
    std::vector<std::int32_t> keyFields;
    std::vector<std::string> helpers;
    for (std::int32_t k = 0; k < count; ++k) {
      const std::size_t fieldAt = pos_;
      const std::int32_t field = Int("a key field number");
      // Only fields already in the dictionary count, so valid numbers run from 0 to FieldCount() -
      // 1.
      if (field < 0 || field >= dictionary.FieldCount()) {
        FailAt(fieldAt, FormatText("key field %d of index %d is field %d, which does not exist", {k, number, field}));
      }
      keyFields.push_back(field);
      helpers.push_back(NextIsString() ? String(kMaxNameLength, "a helper name") : std::string());
    }
    const bool allowDuplicates = Bool("an allow-duplicates flag");
    const bool ascending = Bool("an ascending flag");
    const bool caseInsensitive = Bool("a case-insensitive flag");
    // Apply cannot be used here because it would turn every refusal into a stream error, including
    // the two helper errors. Those are rethrown as they are, and Load still empties the dictionary
    // on their way out.
    try {
      if (count == kUserDefinedKey) {
        dictionary.AddUserIndex(name, description, file, keyLength, allowDuplicates, ascending, caseInsensitive);
      } else {
        dictionary.AddCompositeIndex(name, description, file, keyFields, helpers, allowDuplicates, ascending,
                                     caseInsensitive);
      }
    } catch (const EkvServerException& e) {
      FailAt(at, FormatText("index %d: %s", {number, e.what()}));
    } catch (const EkvException& e) {
      // A helper this server does not have is not damage: say so as such.
      if (e.ErrorNumber() == kErrHelperNotRegistered || e.ErrorNumber() == kErrHelperType) throw;
      FailAt(at, FormatText("index %d: %s", {number, e.what()}));
    }
    // The index just added is the last in the list. AddCompositeIndex never receives the stored
    // key length, so a disagreement shows up only here.
    const std::int32_t computed = dictionary.indexes_.back().keyLength;
    if (computed != keyLength) {
      FailAt(keyLengthAt, FormatText("index %d has stored key length %d, its fields give %d",
                                     {number, keyLength, computed}));
    }
  }

  // Runs a dictionary change; its refusal becomes a stream error at at.
  template <typename Change>
  void Apply(std::size_t at, const std::string& what, Change change) {
    // The change runs at once, so callers may capture locals by reference. Only library exceptions
    // are converted; the position reported is the start of the item, not the byte reached.
    try {
      change();
    } catch (const EkvException& e) {
      FailAt(at, what + ": " + e.what());
    }
  }

  // Builds texts such as "file count 300 is outside 1 to 256".
  static std::string Counted(std::string_view what, std::int32_t value, std::int32_t low, std::int32_t high) {
    return FormatText("%s %d is outside %d to %d", {what, value, low, high});
  }

  // Never returns, and the callers depend on that: the code after a failed check goes on as if the
  // value were good.
  [[noreturn]] void FailAt(std::size_t at, const std::string& what) const {
    const std::string detail =
        FormatText("%s: data dictionary stream, byte %d: %s", {tableName_, static_cast<unsigned long long>(at), what});
    RaiseServerError(kServerCorruptFile, {detail});
  }

  // Takes one byte and moves past it even when the caller then rejects the tag, which is why
  // callers save the position first.
  std::uint8_t Tag(const char* what) {
    if (pos_ >= stream_.size()) FailAt(pos_, std::string("the stream ends before ") + what);
    return static_cast<std::uint8_t>(stream_[pos_++]);
  }

  // Accepts any of the three widths whatever the value, so 5 stored in four bytes reads the same
  // as 5 stored in one.
  std::int32_t Int(const char* what) {
    const std::size_t at = pos_;
    const std::uint8_t tag = Tag(what);
    std::size_t bytes = 0;
    switch (tag) {
      case kTagInt8: bytes = 1; break;
      case kTagInt16: bytes = 2; break;
      case kTagInt32: bytes = 4; break;
      default: FailAt(at, FormatText("%s is not an integer (tag %d)", {what, static_cast<int>(tag)}));
    }
    // Written as a subtraction because the position never exceeds the size; the remainder cannot
    // wrap, and no sum can overflow.
    if (stream_.size() - pos_ < bytes) FailAt(at, std::string("the stream ends inside ") + what);
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v |= static_cast<std::uint32_t>(stream_[pos_ + i]) << (8 * i);
    pos_ += bytes;
    // Sign-extend from the width written.
    const unsigned shift = static_cast<unsigned>(32 - 8 * bytes);
    return static_cast<std::int32_t>(v << shift) >> shift;
  }

  // The tag itself is the value, so nothing follows it; any other tag is refused and not treated
  // as true.
  bool Bool(const char* what) {
    const std::size_t at = pos_;
    const std::uint8_t tag = Tag(what);
    if (tag == kTagTrue) return true;
    if (tag != kTagFalse) FailAt(at, FormatText("%s is not a boolean (tag %d)", {what, static_cast<int>(tag)}));
    return false;
  }

  std::string String(std::size_t maxLength, const char* what) {
    const std::size_t at = pos_;
    const std::uint8_t tag = Tag(what);
    if (tag != kTagString) FailAt(at, FormatText("%s is not a text (tag %d)", {what, static_cast<int>(tag)}));
    if (pos_ >= stream_.size()) FailAt(at, std::string("the stream ends inside ") + what);
    const std::size_t length = static_cast<std::uint8_t>(stream_[pos_++]);
    // The limit is tested before the remaining bytes, so an overlong text is reported as such even
    // if the stream also ends early. A length of 0 gives an empty string.
    if (length > maxLength) FailAt(at, FormatText("%s has %d characters, more than %d", {what, length, maxLength}));
    if (stream_.size() - pos_ < length) FailAt(at, std::string("the stream ends inside ") + what);
    std::string s(reinterpret_cast<const char*>(stream_.data() + pos_), length);
    pos_ += length;
    return s;
  }

  // With no tag to check, a wrong length would silently shift everything after it; callers
  // therefore settle the length first. The bytes are copied and do not depend on the stream
  // afterwards.
  std::vector<std::byte> Raw(std::size_t length, const char* what) {
    if (stream_.size() - pos_ < length) FailAt(pos_, std::string("the stream ends inside ") + what);
    std::vector<std::byte> bytes(stream_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                 stream_.begin() + static_cast<std::ptrdiff_t>(pos_ + length));
    pos_ += length;
    return bytes;
  }

  // Looks without consuming, and answers false at the end of the stream so that the next read
  // reports the shortage.
  bool NextIsString() const {
    return pos_ < stream_.size() && static_cast<std::uint8_t>(stream_[pos_]) == kTagString;
  }

  std::span<const std::byte> stream_;
  std::string tableName_;
  // Never passes stream_.size(): each read checks what remains before it advances, and the
  // subtractions in Int, String, Raw and the trailing-byte checks rely on this.
  std::size_t pos_ = 0;
};

namespace {

// Shared by the whole dictionary and the single descriptor, so both store an index identically;
// ReadIndex and LoadIndex must keep to this order.
void WriteIndex(Writer& w, const TkvIndexDesc& index) {
  w.String(index.name);
  w.String(index.description);
  w.Int(index.fileNumber);
  w.Int(index.keyLength);
  w.Int(index.fieldCount);
  // The loop follows keyFields while the count written above is fieldCount. The two must agree, or
  // be -1 with no key fields, for a reader to find its place again.
  for (std::size_t k = 0; k < index.keyFields.size(); ++k) {
    w.Int(index.keyFields[k]);
    // An empty helper is left out entirely, not written as a zero-length text, and the list may be
    // shorter than keyFields.
    if (k < index.helperNames.size() && !index.helperNames[k].empty()) w.String(index.helperNames[k]);
  }
  w.Bool(index.allowDuplicates);
  w.Bool(index.ascending);
  w.Bool(index.caseInsensitive);
}

}  // namespace

std::vector<std::byte> SaveIndexDescriptor(const TkvIndexDesc& index) {
  Writer w;
  WriteIndex(w, index);
  return w.Take();
}

TkvIndexDesc LoadIndexDescriptor(std::span<const std::byte> stream, const std::string& tableName) {
  return TkvDictionaryStreamReader::LoadIndex(stream, tableName);
}

std::vector<std::byte> SaveDictionary(const TkvDataDictionary& dictionary) {
  // Done before the first byte is written, so a dictionary that breaks a rule raises its error and
  // yields no stream.
  dictionary.ValidateDictionary();
  Writer w;
  w.Bool(dictionary.Encrypted());
  w.Int(dictionary.FileCount());
  for (const TkvFileDesc& file : dictionary.Files()) {
    w.String(file.description);
    w.String(file.extension);
    w.Int(file.blockSize);
    w.Int(file.type);
  }
  w.Int(dictionary.FieldCount());
  for (const TkvFieldDesc& field : dictionary.Fields()) {
    w.String(field.name);
    w.String(field.description);
    w.Int(field.units);
    w.Int(field.decimals);
    w.Int(field.offset);
    w.Int(field.length);
    w.Int(field.type);
    w.Bool(field.required);
    w.Bool(field.validity.has_value());
    if (field.validity) {
      const TkvValidityRecord& v = *field.validity;
      w.String(v.picture);
      w.Bool(v.hasMinimum);
      w.Bool(v.hasMaximum);
      w.Bool(v.hasDefault);
      // Each value must be exactly field.length bytes, because the reader takes that many without
      // any marker. The order is minimum, maximum, default, matching the flags.
      if (v.hasMinimum) w.Raw(v.minimum);
      if (v.hasMaximum) w.Raw(v.maximum);
      if (v.hasDefault) w.Raw(v.defaultValue);
    }
  }
  w.Int(dictionary.LogicalRecordLength());
  w.Int(dictionary.IndexCount());
  for (const TkvIndexDesc& index : dictionary.Indexes()) {
    // Index 0 is counted above but skipped here, matching the reader's loop that starts at 1.
    if (index.number != 0) WriteIndex(w, index);
  }
  return w.Take();
}

void LoadDictionary(TkvDataDictionary& dictionary, std::span<const std::byte> stream) {
  TkvDictionaryStreamReader::Load(dictionary, stream);
}

std::optional<std::size_t> DictionaryStreamLength(std::span<const std::byte> buffer) {
  return TkvDictionaryStreamReader::Measure(buffer);
}

}  // namespace tabulon
