/*
 * Builds a data dictionary from a JSON schema and writes a dictionary back as JSON.
 * DictionaryFromSchema reads the objects through ObjectReader and adds files, then fields, then
 * indexes; that order matters because an index looks up its fields and its file in the dictionary
 * built so far. A refused key or value ends in Fault, with a path put together by Join and Item,
 * and Checked gives the dictionary's own errors the same form. Texts are UTF-8 in the JSON and
 * Windows-1252 in the dictionary: StoredText converts on the way in, ShownText on the way out.
 */
#include "schema.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "base/exceptions.h"
#include "engine/table_names.h"
#include "os/code_page.h"
#include "storage/field_text.h"
#include "storage/field_type.h"

namespace tabulon::kvtool {

namespace {

using nlohmann::json;

// An empty path stands for the top object, whose keys get no leading dot: "" and "fields" give
// "fields", while "fields[1]" and "units" give "fields[1].units".
std::string Join(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : std::string(path) + "." + std::string(key);
}

// The index counts from 0 as in the JSON array, so "fields[1]" is the second field.
std::string Item(std::string_view path, std::size_t index) {
  return std::string(path) + "[" + std::to_string(index) + "]";
}

// Throws and never returns, which lets callers use a value right after the test that guards it.
// The empty path of the top object is shown as "schema".
[[noreturn]] void Fault(const std::string& path, const std::string& message) {
  throw TkvSchemaError((path.empty() ? std::string("schema") : path) + ": " + message);
}

// The words complete "expected ..., found ...". Signed and unsigned integers are separate kinds in
// the JSON library and both fall to the default; a number written as 4096.0 counts as fractional.
const char* JsonKind(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    case json::value_t::number_float: return "a fractional number";
    default: return "a number";
  }
}

// One JSON object of the schema: its keys are checked against the known
// ones, and each value against the JSON type its key wants.
class ObjectReader {
 public:
  // The check for unknown keys runs before a value is read, so a misspelt optional key is refused
  // instead of silently taking its default. The key list is used only inside the constructor and
  // must not be kept, because its array ends with the call. Faults use path_, since path has been
  // moved from.
  ObjectReader(const json& object, std::string path, std::initializer_list<std::string_view> keys)
      : object_(object), path_(std::move(path)) {
    if (!object.is_object()) Fault(path_, std::string("expected an object, found ") + JsonKind(object));
    for (const auto& [key, value] : object.items()) {
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
      std::string known;
      for (std::string_view k : keys) known += (known.empty() ? "" : ", ") + std::string(k);
      Fault(Join(path_, key), "unknown key (known here: " + known + ")");
    }
  }

  const std::string& Path() const { return path_; }
  std::string PathOf(std::string_view key) const { return Join(path_, key); }
  // Gives a pointer into the document, or null when the key is absent. A key written with the
  // value null is present, so the typed readers below refuse it as the wrong type instead of using
  // the fallback.
  const json* Find(std::string_view key) const {
    const auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

  // With required set, an absent key throws, so the result then holds a value and callers may
  // dereference it without a test. An empty string is a value like others here and passes.
  std::optional<std::string> String(std::string_view key, bool required = false) const {
    const json* value = Find(key);
    if (value == nullptr) {
      if (required) Fault(PathOf(key), "is required");
      return std::nullopt;
    }
    if (!value->is_string()) Fault(PathOf(key), std::string("expected a string, found ") + JsonKind(*value));
    return value->get<std::string>();
  }

  bool Bool(std::string_view key, bool fallback) const {
    const json* value = Find(key);
    if (value == nullptr) return fallback;
    if (!value->is_boolean()) Fault(PathOf(key), std::string("expected true or false, found ") + JsonKind(*value));
    return value->get<bool>();
  }

  std::optional<std::int32_t> Int(std::string_view key) const {
    const json* value = Find(key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_number_integer()) {
      Fault(PathOf(key), std::string("expected a whole number, found ") + JsonKind(*value));
    }
    // Read as 64 bits and compared before narrowing, so 2147483648 is refused instead of becoming
    // -2147483648.
    const auto v = value->get<std::int64_t>();
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
      Fault(PathOf(key), std::to_string(v) + " is out of range");
    }
    return static_cast<std::int32_t>(v);
  }

  // An absent optional array comes back as a shared empty one, so callers can loop over the result
  // without a null test. It is static because the function returns a reference; a caller that must
  // tell an absent array from an empty one asks Find, as AddIndex does for the helpers.
  const json& Array(std::string_view key, bool required) const {
    static const json kEmpty = json::array();
    const json* value = Find(key);
    if (value == nullptr) {
      if (required) Fault(PathOf(key), "is required");
      return kEmpty;
    }
    if (!value->is_array()) Fault(PathOf(key), std::string("expected an array, found ") + JsonKind(*value));
    return *value;
  }

 private:
  // Only a reference is held, so the document must outlive the reader. The readers here are locals
  // of functions that receive the JSON by reference, which keeps to this.
  const json& object_;
  std::string path_;
};

// A UTF-8 text of the schema as the stored Windows-1252 bytes.
std::string StoredText(const std::string& path, const std::string& utf8) {
  std::string out;
  if (!os::Utf8ToCp1252(utf8, out).ok) {
    Fault(path, "\"" + os::EscapeControls(utf8) + "\" has a character without a Windows-1252 form");
  }
  return out;
}

// A name of the schema (field, index, extension) as stored: no control
// character (ESC, NUL, ...) may reach a file name, a terminal or a log.
std::string StoredName(const std::string& path, const std::string& utf8) {
  // The control character test looks at the converted bytes, as these are what the dictionary
  // keeps and what file names are made from. The message shows the text with its controls escaped,
  // so the fault itself does not send them to the terminal.
  std::string stored = StoredText(path, utf8);
  if (HasControlCharacter(stored)) {
    Fault(path, "\"" + os::EscapeControls(utf8) + "\" holds a control character, which no name may hold");
  }
  return stored;
}

std::string ShownText(const std::string& stored) { return os::Cp1252ToUtf8(stored); }

// Runs a change of the dictionary; its numbered error becomes a fault of
// the key at path.
template <typename F>
auto Checked(const std::string& path, F&& change) {
  try {
    return change();
  } catch (const EkvException& e) {
    Fault(path, os::Cp1252ToUtf8(e.what()));
  }
}

// Finds the type whose name equals the given one without regard to case, so "KVTINT32" finds
// kvtInt32. Codes that are not valid types are skipped before their name is asked for, and no
// match gives an empty result for the caller to report.
std::optional<TkvFieldType> TypeByName(std::string_view name) {
  for (int code = 0; code < kFieldTypeCount; ++code) {
    if (!IsValidFieldType(code)) continue;
    const std::string_view candidate = FieldTypeName(code);
    // Equal lengths are needed before the loop, which uses one index for both names; it also keeps
    // a mere beginning of a name from matching.
    if (candidate.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      same = os::Cp1252Lower(static_cast<std::uint8_t>(candidate[i])) == os::Cp1252Lower(static_cast<std::uint8_t>(name[i]));
    }
    if (same) return static_cast<TkvFieldType>(code);
  }
  return std::nullopt;
}

// The bytes of a value given in the text form, for a field described by
// field (offset 0).
std::vector<std::byte> ValueBytes(const std::string& path, const TkvFieldDesc& field, const std::string& text) {
  std::vector<std::byte> value(static_cast<std::size_t>(field.length));
  const TkvFieldTextStatus status = ParseFieldText(field, text, value);
  if (!status) Fault(path, status.error);
  return value;
}

void AddFile(TkvDataDictionary& dictionary, const json& value, const std::string& path, std::int32_t blockSize) {
  const ObjectReader file(value, path, {"extension", "type", "blockSize", "description"});
  const std::string extension = StoredName(file.PathOf("extension"), *file.String("extension", true));
  const std::string description = StoredText(file.PathOf("description"), file.String("description").value_or(""));
  const std::string type = file.String("type").value_or("index");
  // The code stands for "index" unless the type is "blob". The comparison is exact, so "Blob" is
  // refused, unlike field type names, which ignore case.
  std::uint8_t code = kFileIndex;
  if (type == "blob") {
    code = kFileBlob;
  } else if (type != "index") {
    Fault(file.PathOf("type"), "\"" + os::EscapeControls(type) + "\" is not a file type (index or blob)");
  }
  // A file without its own size takes the table's. The size is tested here, ahead of the
  // dictionary call, so that the fault names the blockSize key and not just the file.
  const std::int32_t size = file.Int("blockSize").value_or(blockSize);
  if (!IsAllowedBlockSize(size)) {
    Fault(file.PathOf("blockSize"), std::to_string(size) + " is not a block size (4096, 8192, 16384, 32768 or 65536)");
  }
  Checked(path, [&] { return dictionary.AddFileDesc(description, extension, size, code); });
}

void AddField(TkvDataDictionary& dictionary, const json& value, const std::string& path) {
  const ObjectReader field(value, path,
                           {"name", "type", "units", "decimals", "required", "description", "default", "min", "max",
                            "picture"});
  const std::string name = StoredName(field.PathOf("name"), *field.String("name", true));
  const std::string typeName = *field.String("type", true);
  const std::optional<TkvFieldType> type = TypeByName(typeName);
  if (!type) {
    Fault(field.PathOf("type"), "\"" + os::EscapeControls(typeName) +
                                    "\" is not a field type (kvtBoolean ... kvtDateTime, the kvtBLOB types, "
                                    "kvtByteArray, kvtShortString, kvtShortAnsiStr, kvtNullString, kvtNullAnsiStr, "
                                    "kvtWideString)");
  }
  const std::optional<std::int32_t> givenUnits = field.Int("units");
  // Other types may leave out units and go on with 0, which NormaliseFieldUnits then settles. For
  // text and byte arrays the length is the schema's choice, so it has to be written.
  if (!givenUnits && (IsStringType(*type) || *type == kvtByteArray)) {
    Fault(field.PathOf("units"), std::string("is required for a ") + std::string(FieldTypeName(*type)) +
                                     " field (its length in characters or bytes)");
  }
  // The length and the probe use the normalised units, while AddFieldDesc further down receives
  // the units and decimals as the schema gave them.
  const TkvFieldUnits units = NormaliseFieldUnits(*type, givenUnits.value_or(0), field.Int("decimals").value_or(0));
  const std::optional<std::int64_t> length = FieldLengthFor(*type, units.units);
  if (!length) Fault(field.PathOf("units"), std::to_string(units.units) + " is not a length a field of the type can have");

  // Describes the field on its own, before the dictionary has it, so that default, min and max can
  // be parsed into areas that hold just this one value.
  TkvFieldDesc probe;
  probe.name = name;
  probe.type = *type;
  probe.units = units.units;
  probe.decimals = units.decimals;
  probe.length = static_cast<std::int32_t>(*length);

  TkvValidityRecord validity;
  bool hasValidity = false;
  // Handles one of default, min and max. An absent key returns at once and leaves its flag and
  // area untouched, so the length limit and the type test apply only to fields that really give a
  // value. Only the default depends on the type here; min and max go straight on to parsing.
  const auto value_of = [&](std::string_view key, bool& flag, std::vector<std::byte>& area) {
    const std::optional<std::string> text = field.String(key);
    if (!text) return;
    if (*length > kMaxValueAreaLength) {
      Fault(field.PathOf(key), "a field of more than " + std::to_string(kMaxValueAreaLength) +
                                   " bytes can have no default, minimum or maximum");
    }
    if (key == "default" && !DefaultAllowed(*type)) {
      Fault(field.PathOf(key), std::string("a ") + std::string(FieldTypeName(*type)) + " field takes no default");
    }
    area = ValueBytes(field.PathOf(key), probe, *text);
    flag = true;
    hasValidity = true;
  };
  value_of("default", validity.hasDefault, validity.defaultValue);
  value_of("min", validity.hasMinimum, validity.minimum);
  value_of("max", validity.hasMaximum, validity.maximum);
  // A picture has no flag of its own, but it alone is enough to make the validity record count.
  if (const std::optional<std::string> picture = field.String("picture")) {
    validity.picture = StoredText(field.PathOf("picture"), *picture);
    hasValidity = true;
  }
  const std::string description = StoredText(field.PathOf("description"), field.String("description").value_or(""));
  // A field with none of default, min, max and picture is added with a null validity pointer, not
  // with an empty record. SchemaOfDictionary relies on the same distinction when it tests
  // desc.validity.
  Checked(path, [&] {
    return dictionary.AddFieldDesc(name, description, *type, givenUnits.value_or(0), field.Int("decimals").value_or(0),
                                   field.Bool("required", false), hasValidity ? &validity : nullptr);
  });
}

void AddIndex(TkvDataDictionary& dictionary, const json& value, const std::string& path) {
  const ObjectReader index(value, path,
                           {"name", "fields", "unique", "caseInsensitive", "descending", "description", "helpers",
                            "file"});
  const std::string name = StoredName(index.PathOf("name"), *index.String("name", true));
  const json& names = index.Array("fields", true);
  if (names.empty()) Fault(index.PathOf("fields"), "an index needs at least one field");
  std::vector<std::int32_t> keyFields;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string itemPath = Item(index.PathOf("fields"), i);
    if (!names[i].is_string()) Fault(itemPath, std::string("expected a field name, found ") + JsonKind(names[i]));
    // Converted before the lookup because the dictionary holds names as Windows-1252 bytes; a name
    // with an accent would not match in its UTF-8 form.
    const std::string fieldName = StoredText(itemPath, names[i].get<std::string>());
    const std::int32_t number = dictionary.FindField(fieldName);
    if (number < 0) Fault(itemPath, "\"" + os::EscapeControls(names[i].get<std::string>()) + "\" names no field");
    // The field numbers keep the order of the schema's array, which is the order of the fields in
    // the composite key.
    keyFields.push_back(number);
  }
  std::vector<std::string> helpers;
  const json& helperNames = index.Array("helpers", false);
  // Helpers pair with key fields by position, so the counts must agree. Find tells a missing key,
  // which is fine, from a written empty array, which is refused: two fields with "helpers": []
  // compare 0 with 2.
  if (index.Find("helpers") != nullptr && helperNames.size() != names.size()) {
    Fault(index.PathOf("helpers"), "needs one helper name per key field (\"\" for the default)");
  }
  for (std::size_t i = 0; i < helperNames.size(); ++i) {
    const std::string itemPath = Item(index.PathOf("helpers"), i);
    if (!helperNames[i].is_string()) Fault(itemPath, std::string("expected a helper name, found ") + JsonKind(helperNames[i]));
    helpers.push_back(StoredText(itemPath, helperNames[i].get<std::string>()));
  }
  // File 0 is the data file, used when the schema names no file. A named one must already be in
  // the dictionary, and a negative number means it is not.
  std::int32_t fileNumber = 0;
  if (const std::optional<std::string> file = index.String("file")) {
    fileNumber = dictionary.FindFileByExtension(StoredText(index.PathOf("file"), *file));
    if (fileNumber < 0) {
      Fault(index.PathOf("file"), "\"" + os::EscapeControls(*file) + "\" is the extension of no file of the table");
    }
  }
  const std::string description = StoredText(index.PathOf("description"), index.String("description").value_or(""));
  const bool unique = index.Bool("unique", false);
  const bool caseInsensitive = index.Bool("caseInsensitive", false);
  const bool descending = index.Bool("descending", false);
  // The dictionary keeps the opposite senses, duplicates allowed and ascending, so both flags are
  // passed negated. An index that gives neither key allows duplicates and ascends;
  // SchemaOfDictionary negates them back.
  Checked(path, [&] {
    return dictionary.AddCompositeIndex(name, description, fileNumber, keyFields, helpers, !unique, !descending,
                                        caseInsensitive);
  });
}

// The text form of a value area of field, for the schema written back.
std::string ValueText(const TkvFieldDesc& field, const std::vector<std::byte>& area) {
  // A field's offset is its place in the record, but the area holds this value alone, so the copy
  // is read from offset 0.
  TkvFieldDesc probe = field;
  probe.offset = 0;
  // The formatter gets a buffer of the full field length. A shorter area is filled up with zero
  // bytes and a longer one is cut: 10 stored bytes for a field of 40 are followed by 30 zeros.
  std::vector<std::byte> value(static_cast<std::size_t>(field.length), std::byte{0});
  std::copy_n(area.begin(), std::min(area.size(), value.size()), value.begin());
  const TkvFieldText text = FormatFieldText(probe, value);
  if (!text) throw TkvSchemaError(text.error);
  return text.text;
}

}  // namespace

TkvDataDictionary DictionaryFromSchema(const nlohmann::json& schema, const std::string& tableName) {
  const ObjectReader top(schema, "", {"blockSize", "encrypted", "files", "fields", "indexes"});
  const std::int32_t blockSize = top.Int("blockSize").value_or(4096);
  if (!IsAllowedBlockSize(blockSize)) {
    Fault("blockSize", std::to_string(blockSize) + " is not a block size (4096, 8192, 16384, 32768 or 65536)");
  }
  TkvDataDictionary dictionary(blockSize);
  dictionary.SetTableName(tableName);
  dictionary.SetEncrypted(top.Bool("encrypted", false));
  const json& files = top.Array("files", false);
  for (std::size_t i = 0; i < files.size(); ++i) {
    AddFile(dictionary, files[i], Item("files", i), blockSize);
    // File 0 is the data file, so the schema's files[0] is file 1 of the dictionary. The name is
    // tested once the file is added, with the extension as the dictionary holds it.
    const std::string fileName = tableName + "." + dictionary.File(static_cast<std::int32_t>(i) + 1).extension;
    if (IsReservedFolderFileName(fileName)) {
      Fault(Item("files", i) + ".extension",
            "the table's file would be named \"" + os::EscapeControls(ShownText(fileName)) +
                "\", the name of the database folder's transaction numbering file; choose another extension or "
                "table name");
    }
  }
  const json& fields = top.Array("fields", true);
  if (fields.empty()) Fault("fields", "a table needs at least one field");
  for (std::size_t i = 0; i < fields.size(); ++i) AddField(dictionary, fields[i], Item("fields", i));
  const json& indexes = top.Array("indexes", false);
  for (std::size_t i = 0; i < indexes.size(); ++i) AddIndex(dictionary, indexes[i], Item("indexes", i));
  // Rules that concern the dictionary as a whole can be tested only once everything is added. No
  // single key is to blame then, so the fault carries the path "schema".
  Checked("schema", [&] {
    dictionary.ValidateDictionary();
    return 0;
  });
  return dictionary;
}

nlohmann::ordered_json SchemaOfDictionary(const TkvDataDictionary& dictionary) {
  // An ordered_json keeps its keys in the order they are assigned, so the order of the statements
  // below is the order of the output.
  nlohmann::ordered_json schema;
  schema["blockSize"] = dictionary.BlockSize();
  if (dictionary.Encrypted()) schema["encrypted"] = true;
  if (dictionary.FileCount() > 1) {
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    // Starts at 1 because the data file is not an entry of "files"; a dictionary with only that
    // file gets no "files" key.
    for (std::int32_t f = 1; f < dictionary.FileCount(); ++f) {
      const TkvFileDesc& desc = dictionary.File(f);
      nlohmann::ordered_json file;
      file["extension"] = ShownText(desc.extension);
      file["type"] = desc.type == kFileBlob ? "blob" : "index";
      // Left out when equal to the table's size, which is what AddFile takes for a missing key.
      if (desc.blockSize != dictionary.BlockSize()) file["blockSize"] = desc.blockSize;
      if (!desc.description.empty()) file["description"] = ShownText(desc.description);
      files.push_back(std::move(file));
    }
    schema["files"] = std::move(files);
  }
  nlohmann::ordered_json fields = nlohmann::ordered_json::array();
  for (const TkvFieldDesc& desc : dictionary.Fields()) {
    nlohmann::ordered_json field;
    field["name"] = ShownText(desc.name);
    field["type"] = std::string(FieldTypeName(desc.type));
    if (desc.units != 0) field["units"] = desc.units;
    if (desc.decimals != 0) field["decimals"] = desc.decimals;
    if (desc.required) field["required"] = true;
    if (!desc.description.empty()) field["description"] = ShownText(desc.description);
    if (desc.validity) {
      const TkvValidityRecord& v = *desc.validity;
      if (v.hasDefault) field["default"] = ValueText(desc, v.defaultValue);
      if (v.hasMinimum) field["min"] = ValueText(desc, v.minimum);
      if (v.hasMaximum) field["max"] = ValueText(desc, v.maximum);
      if (!v.picture.empty()) field["picture"] = ShownText(v.picture);
    }
    fields.push_back(std::move(field));
  }
  schema["fields"] = std::move(fields);
  nlohmann::ordered_json indexes = nlohmann::ordered_json::array();
  // Index 0 is not written, so an IndexCount() of 1 gives an empty "indexes" array.
  for (std::int32_t i = 1; i < dictionary.IndexCount(); ++i) {
    const TkvIndexDesc& desc = dictionary.Index(i);
    nlohmann::ordered_json index;
    index["name"] = ShownText(desc.name);
    // AddIndex knows neither of these two keys, so a schema holding such an index is refused when
    // read back.
    if (desc.IsUserDefined()) {
      index["userDefined"] = true;
      index["keyLength"] = desc.keyLength;
    } else {
      nlohmann::ordered_json names = nlohmann::ordered_json::array();
      for (std::int32_t field : desc.keyFields) names.push_back(ShownText(dictionary.FieldName(field)));
      index["fields"] = std::move(names);
    }
    // Written even when false, unlike "descending", which appears only when set.
    index["unique"] = !desc.allowDuplicates;
    index["caseInsensitive"] = desc.caseInsensitive;
    if (!desc.ascending) index["descending"] = true;
    if (!desc.description.empty()) index["description"] = ShownText(desc.description);
    // One helper name that is not empty brings the whole list into the output, empty names
    // included, so that each stays at the position of its key field.
    const bool anyHelper = std::any_of(desc.helperNames.begin(), desc.helperNames.end(),
                                       [](const std::string& name) { return !name.empty(); });
    if (anyHelper) {
      nlohmann::ordered_json helpers = nlohmann::ordered_json::array();
      for (const std::string& name : desc.helperNames) helpers.push_back(ShownText(name));
      index["helpers"] = std::move(helpers);
    }
    // 0 is the data file, which a missing "file" key means on reading.
    if (desc.fileNumber != 0) index["file"] = ShownText(dictionary.File(desc.fileNumber).extension);
    indexes.push_back(std::move(index));
  }
  schema["indexes"] = std::move(indexes);
  return schema;
}

}  // namespace tabulon::kvtool
