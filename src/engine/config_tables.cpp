/*
 * Turns the server's configuration entries into records of four small tables and back, and
 * replaces a table as a whole on save. One field list per entry type, VisitFields, is walked by
 * three visitors: the first builds the table's layout, the second fills an entry from a record,
 * the third fills a record from an entry. Reading first puts back a table left under its saved
 * name, then hands the caller a row view over one reused buffer. Saving clears leftovers, fills
 * and commits a new copy, closes it and then swaps the names. The order of these steps matters,
 * because an interrupted save is recovered by the file names it leaves behind.
 */
#include "engine/config_tables.h"

#include <algorithm>
#include <cerrno>
#include <concepts>
#include <exception>
#include <limits>
#include <type_traits>
#include <utility>

#include "base/exceptions.h"
#include "base/result_codes.h"
#include "os/code_page.h"
#include "storage/field_value.h"
#include "storage/key_path.h"
#include "storage/table_store.h"
#include "txn/transaction_mgr.h"

namespace tabulon {

namespace {

// Written in upper case because RemoveIfExists compares whole file names through EqualsUpper,
// which folds just the name found in the folder.
constexpr std::string_view kTableExtension = ".KV2";

// Folds ASCII letters without asking the locale; all other bytes, such as those of a UTF-8
// sequence, pass unchanged.
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Folds text but not upper, so the second argument must already be in upper case: ("kvs", "KVS")
// matches, ("KVS", "kvs") does not.
bool EqualsUpper(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (UpperAscii(text[i]) != upper[i]) return false;
  }
  return true;
}

// An empty folder means the current directory. The file system calls and path joins get "." for
// it, while the table store is handed folder_ as it stands.
std::string FolderArg(const std::string& folder) { return folder.empty() ? "." : folder; }

// A value within [min, max]; nothing otherwise.
std::optional<std::int64_t> InRange(std::optional<std::int64_t> value, std::int64_t min, std::int64_t max) {
  // Both ends belong to the range. A value outside is dropped, not clamped: 70000 against 1 to
  // 65535 gives nothing, so the member keeps its value instead of becoming 65535.
  if (value && *value >= min && *value <= max) return value;
  return std::nullopt;
}

// The cast has no check of its own. The value must already lie within what T can hold, which
// RowReader::Number ensures before it calls this.
template <class T>
void Take(std::optional<std::int64_t> value, T& target) {
  if (value) target = static_cast<T>(*value);
}

// Needed beside the template: an optional<bool> would convert to an optional<int64_t>, and this
// exact match keeps flags out of the number path.
void Take(std::optional<bool> value, bool& target) {
  if (value) target = *value;
}

void Take(std::optional<std::string> value, std::string& target) {
  if (value) target = std::move(*value);
}

// ---- the fields of each entry --------------------------------------------------------
//
// Each entry lists its stored fields once, in their stored order, with the
// member each one holds. The table's layout, the reader and the writer all
// walk that one list, so they cannot disagree on a name, a type or the
// order. A visitor has Text(name, units, member), Flag(name, member),
// Number(name, stored type, member, accepted) and Byte(name, member).

// The values a reader takes from a number field; beyond them the member
// keeps its value. By default: all that the member can hold.
struct Accepted {
  // A designated initialiser may set one end and leave the other open: {.min = 1} keeps the
  // largest max, which RowReader::Number then lowers to the limit of the member's type.
  std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
};

// Shared by the TCP and UDP ports and the IPX and SPX sockets; 0 is outside, so a stored 0 leaves
// the member as it was.
constexpr Accepted kPort{.min = 1, .max = 65535};
// One second to one day: 24 * 60 * 60 * 1000 = 86,400,000.
constexpr Accepted kMilliseconds{.min = 1000, .max = 86'400'000};

// Entry is Target, read (mutable) or written (const).
template <class Entry, class Target>
concept EntryOf = std::same_as<std::remove_const_t<Entry>, Target>;

// The order of the calls is the stored order, and the names are the keys by which a record is
// read. After a name is changed here, values stored under the old one are no longer found and the
// members keep what they had.
template <class Fields, EntryOf<TkvGeneralSettings> Settings>
void VisitFields(Fields& f, Settings& s) {
  f.Text("ServerName", 31, s.ServerName);
  // A stored 0 is not taken over. The upper end is left to the member's type.
  f.Number("MaxRAM", kvtWord32, s.MaxRAM, {.min = 1});
  f.Flag("IsSecure", s.IsSecure);
  f.Flag("AutoUp", s.AutoUp);
  f.Flag("AutoMini", s.AutoMini);
  f.Flag("DebugLog", s.DebugLog);
  f.Flag("UseSingleUser", s.UseSingleUser);
  f.Flag("UseIPXSPX", s.UseIPXSPX);
  f.Flag("IPXSPXLFB", s.IPXSPXLFB);
  f.Flag("UseTCPIP", s.UseTCPIP);
  f.Flag("TCPIPLFB", s.TCPIPLFB);
  f.Number("TCPPort", kvtInt32, s.TCPPort, kPort);
  f.Number("UDPPortSr", kvtInt32, s.UDPPortSr, kPort);
  f.Number("UDPPortCl", kvtInt32, s.UDPPortCl, kPort);
  f.Number("IPXSocketSr", kvtInt32, s.IPXSocketSr, kPort);
  f.Number("IPXSocketCl", kvtInt32, s.IPXSocketCl, kPort);
  f.Number("SPXSocket", kvtInt32, s.SPXSocket, kPort);
  f.Flag("UseEncrypt", s.UseEncrypt);
  f.Flag("ReadOnly", s.ReadOnly);
  f.Number("LstMsgIntvl", kvtInt32, s.LstMsgIntvl, kMilliseconds);
  f.Number("KAInterval", kvtInt32, s.KAInterval, kMilliseconds);
  f.Number("KARetries", kvtInt32, s.KARetries, {.min = 1, .max = 100});
  // Five steps, both ends included: a stored 3 or -3 leaves the member alone.
  f.Number("Priority", kvtInt32, s.Priority, {.min = -2, .max = 2});
  // No limits are given, so any stored number that fits the member's type is taken.
  f.Number("TCPInterface", kvtInt32, s.TCPInterface);
  f.Flag("NoAutoSaveCfg", s.NoAutoSaveCfg);
  f.Number("TempStoreSize", kvtInt16, s.TempStoreSize, {.min = 1, .max = 2048});
  f.Flag("CollectEnabld", s.CollectEnabld);
  f.Number("CollectFreq", kvtInt32, s.CollectFreq, {.min = 1});
}

template <class Fields, EntryOf<TkvAliasItem> Alias>
void VisitFields(Fields& f, Alias& alias) {
  f.Text("Alias", 31, alias.name);
  f.Text("Path", 219, alias.path);
  // A table of the older two-field layout has no flag: off.
  f.Flag("CheckDisk", alias.checkDisk);
}

template <class Fields, EntryOf<TkvUserItem> User>
void VisitFields(Fields& f, User& user) {
  f.Text("User", 31, user.userId);
  f.Text("LastName", 31, user.lastName);
  f.Text("FirstName", 31, user.firstName);
  // A user without a readable hash keeps the entry's default: no password
  // (rather than the empty one).
  f.Number("PwdHash", kvtWord32, user.pwdHash);
  // The byte is passed through whole in both directions; ReadUserRow drops bits outside the known
  // rights once the list has been walked.
  f.Byte("Rights", user.rights);
}

template <class Fields, EntryOf<TkvKeyProcItem> KeyProc>
void VisitFields(Fields& f, KeyProc& item) {
  f.Text("Path", 219, item.path);
  f.Text("Table", 31, item.table);
  f.Number("IndexID", kvtInt32, item.indexId);
  f.Text("DLL", 255, item.library);
  f.Text("BuildKey", 31, item.buildKey);
  f.Text("CompareKey", 31, item.compareKey);
}

// Adds the fields to a layout.
class LayoutBuilder {
 public:
  // Keeps a reference, so the dictionary must outlive the builder; AddFields holds both within one
  // call.
  explicit LayoutBuilder(TkvDataDictionary& dictionary) : dictionary_(dictionary) {}
  // The member's value is ignored by this visitor; just the name, type and size go into the
  // layout.
  void Text(std::string_view name, std::int32_t units, const std::string&) { Add(name, kvtShortString, units); }
  void Flag(std::string_view name, bool) { Add(name, kvtBoolean, 0); }
  template <class T>
  void Number(std::string_view name, TkvFieldType type, T, Accepted = {}) {
    Add(name, type, 0);
  }
  // Stored as a byte array of one unit. TkvConfigRow::Byte accepts that type as well as kvtByte.
  void Byte(std::string_view name, std::uint8_t) { Add(name, kvtByteArray, 1); }

 private:
  void Add(std::string_view name, TkvFieldType type, std::int32_t units) {
    // Called in the order of the VisitFields list, which thereby becomes the field order of the
    // table.
    dictionary_.AddFieldDesc(name, "", type, units, 0, false);
  }
  TkvDataDictionary& dictionary_;
};

// Takes what a record holds into the members.
class RowReader {
 public:
  explicit RowReader(const TkvConfigRow& row) : row_(row) {}
  // The size from the list is ignored when reading: the row takes the field's length from the
  // dictionary of the table at hand, so a table written with another size is read by its own
  // layout.
  void Text(std::string_view name, std::int32_t, std::string& target) const { Take(row_.Text(name), target); }
  void Flag(std::string_view name, bool& target) const { Take(row_.Flag(name), target); }
  // Values a hand-edited or damaged table gives out of range keep what the
  // member holds.
  template <class T>
  void Number(std::string_view name, TkvFieldType, T& target, Accepted accepted = {}) const {
    // The accepted range is cut down to what T can hold before the cast in Take. With kPort and a
    // signed 16-bit member, max becomes 32767; a stored 40000 is then dropped rather than wrapped
    // to a negative number.
    const std::int64_t min = std::max<std::int64_t>(accepted.min, std::numeric_limits<T>::min());
    const std::int64_t max = std::min<std::int64_t>(accepted.max, std::numeric_limits<T>::max());
    Take(InRange(row_.Number(name), min, max), target);
  }
  void Byte(std::string_view name, std::uint8_t& target) const {
    if (std::optional<std::uint8_t> value = row_.Byte(name)) target = *value;
  }

 private:
  const TkvConfigRow& row_;
};

// Stores the members in a record.
class RowWriter {
 public:
  explicit RowWriter(TkvConfigRow& row) : row_(row) {}
  void Text(std::string_view name, std::int32_t, const std::string& value) { row_.SetText(name, value); }
  void Flag(std::string_view name, bool value) { row_.SetFlag(name, value); }
  template <class T>
  void Number(std::string_view name, TkvFieldType, T value, Accepted = {}) {
    // The accepted range plays no part in writing; it is applied when the record is read back.
    row_.SetNumber(name, static_cast<std::int64_t>(value));
  }
  void Byte(std::string_view name, std::uint8_t value) { row_.SetByte(name, value); }

 private:
  TkvConfigRow& row_;
};

// The blank entry gives the visitor members to bind to, from which the number types are deduced.
// It is const, which EntryOf admits just like the mutable entry of ReadFields.
template <class Entry>
void AddFields(TkvDataDictionary& dictionary) {
  LayoutBuilder builder(dictionary);
  const Entry blank{};
  VisitFields(builder, blank);
}

// Fields that give nothing leave the entry untouched, so the caller must pass one that already
// holds the wanted fallback values.
template <class Entry>
void ReadFields(const TkvConfigRow& row, Entry& entry) {
  RowReader reader(row);
  VisitFields(reader, entry);
}

template <class Entry>
void WriteFields(TkvConfigRow& row, const Entry& entry) {
  RowWriter writer(row);
  VisitFields(writer, entry);
}

// Inserts the records of a save into the new copy.
class StoreSink final : public TkvConfigRowSink {
 public:
  // Holds references to the store and the transaction of the running save, so a sink must not be
  // kept after the fill callback returns.
  StoreSink(TkvTableStore& store, TkvBlockTransaction& txn) : store_(store), txn_(txn) {}
  void Add(const std::function<void(TkvConfigRow&)>& fill) override {
    std::vector<std::byte> record(store_.RecordLength());
    // The record is cleared before fill runs, so a field that fill does not set has the cleared
    // state and no stray bytes.
    store_.Dictionary().ClearRecord(record);
    TkvConfigRow row(store_.Dictionary(), record);
    fill(row);
    const TkvChangeResult result = store_.InsertRecord(txn_, record);
    // The exception leaves the fill callback and reaches Save, which discards the copy; a table
    // lacking a refused record is therefore not swapped in.
    if (!result.ok()) RaiseInternalError("configuration record refused by " + store_.TableName());
  }

 private:
  TkvTableStore& store_;
  TkvBlockTransaction& txn_;
};

}  // namespace

// ---- names and layouts ------------------------------------------------------------

std::string_view ConfigTableStem(TkvConfigTable table) {
  switch (table) {
    case TkvConfigTable::Info: return "INFO";
    case TkvConfigTable::Alias: return "ALIAS";
    case TkvConfigTable::User: return "USER";
    case TkvConfigTable::Index: return "INDEX";
  }
  // Reached with a value outside the enumeration; ConfigTableName then answers the bare prefix.
  return "";
}

std::string ConfigTableName(TkvConfigTable table, std::string_view prefix) {
  return std::string(prefix) + std::string(ConfigTableStem(table));
}

bool IsConfigurationTableName(std::string_view tableName) {
  // Without a dot, find gives npos and the whole name is kept. Cutting at the first dot also
  // covers files set aside by MoveAside: "KVSUSER.1.BAD" becomes "KVSUSER" and matches. A folder
  // in front of the name is not stripped.
  const std::string_view stem = tableName.substr(0, tableName.find('.'));
  // Three characters are the prefix, so at least one more is needed for a stem; substr(3) below
  // would throw on fewer than three.
  if (stem.size() < 4) return false;
  const std::string_view prefix = stem.substr(0, 3);
  if (!EqualsUpper(prefix, kCurrentTablePrefix) && !EqualsUpper(prefix, kSavedTablePrefix) &&
      !EqualsUpper(prefix, kNewTablePrefix)) {
    return false;
  }
  const std::string_view rest = stem.substr(3);
  // These names must stay the same as those of ConfigTableStem; a table added there without being
  // added here would not be recognised.
  return EqualsUpper(rest, "ALIAS") || EqualsUpper(rest, "INDEX") || EqualsUpper(rest, "INFO") ||
         EqualsUpper(rest, "USER");
}

TkvDataDictionary ConfigTableDictionary(TkvConfigTable table, std::string_view tableName, bool encrypted) {
  TkvDataDictionary dictionary;
  dictionary.SetTableName(tableName);
  // The entry type chosen here must be the one whose row reader and writer are used with the
  // table, since both sides look fields up by name.
  switch (table) {
    case TkvConfigTable::Info: AddFields<TkvGeneralSettings>(dictionary); break;
    case TkvConfigTable::Alias: AddFields<TkvAliasItem>(dictionary); break;
    case TkvConfigTable::User: AddFields<TkvUserItem>(dictionary); break;
    case TkvConfigTable::Index: AddFields<TkvKeyProcItem>(dictionary); break;
  }
  dictionary.SetEncrypted(encrypted);
  return dictionary;
}

// ---- rows -------------------------------------------------------------------------

std::int32_t TkvConfigRow::FieldOf(std::string_view field, std::initializer_list<TkvFieldType> types) const {
  // A missing field, one of another type and a null one all give -1, so the readers need a single
  // test and their callers see one kind of absence.
  const std::int32_t number = dictionary_.FindField(field);
  if (number < 0) return -1;
  const TkvFieldType type = dictionary_.FieldTypeOf(number);
  if (std::find(types.begin(), types.end(), type) == types.end()) return -1;
  if (dictionary_.IsFieldNull(record_, number)) return -1;
  return number;
}

std::int32_t TkvConfigRow::RequireField(std::string_view field) const {
  // Writers work on a layout built from the same field list, so a name that is not found is a
  // programming error and raises, where a reader would just give nothing.
  const std::int32_t number = dictionary_.FindField(field);
  if (number < 0) RaiseInternalError("configuration field missing: " + std::string(field));
  return number;
}

std::optional<std::string> TkvConfigRow::Text(std::string_view field) const {
  const std::int32_t number = FieldOf(field, {kvtShortString, kvtShortAnsiStr});
  if (number < 0) return std::nullopt;
  const std::int32_t length = dictionary_.FieldLength(number);
  // A field without room for its length byte must not be read at all.
  if (length < 1) return std::nullopt;
  const std::byte* bytes = record_.data() + dictionary_.FieldOffset(number);
  // A stored length past the field's room is cut to it.
  const std::size_t count = std::min<std::size_t>(static_cast<std::uint8_t>(bytes[0]),
                                                  static_cast<std::size_t>(length - 1));
  // The first byte is the length and the characters follow. In a field of 32 bytes a length byte
  // of 200 gives min(200, 31) = 31 characters, so the copy stays inside the field.
  return std::string(reinterpret_cast<const char*>(bytes + 1), count);
}

std::optional<bool> TkvConfigRow::Flag(std::string_view field) const {
  const std::int32_t number = FieldOf(field, {kvtBoolean});
  if (number < 0) return std::nullopt;
  return record_[static_cast<std::size_t>(dictionary_.FieldOffset(number))] != std::byte{0};
}

std::optional<std::int64_t> TkvConfigRow::Number(std::string_view field) const {
  const std::int32_t number = FieldOf(field, {kvtInt16, kvtInt32, kvtWord32});
  if (number < 0) return std::nullopt;
  const std::byte* p = record_.data() + dictionary_.FieldOffset(number);
  // The field's own type decides the sign: four bytes of FF give -1 from kvtInt32 but 4294967295
  // from kvtWord32. FieldOf has admitted just these three types, so the default is not reached.
  switch (dictionary_.FieldTypeOf(number)) {
    case kvtInt16: return LoadValue<std::int16_t>(p);
    case kvtInt32: return LoadValue<std::int32_t>(p);
    case kvtWord32: return LoadValue<std::uint32_t>(p);
    default: return std::nullopt;
  }
}

std::optional<std::uint8_t> TkvConfigRow::Byte(std::string_view field) const {
  const std::int32_t number = FieldOf(field, {kvtByteArray, kvtByte});
  // From a longer byte array just the first byte is taken.
  if (number < 0 || dictionary_.FieldLength(number) < 1) return std::nullopt;
  return static_cast<std::uint8_t>(record_[static_cast<std::size_t>(dictionary_.FieldOffset(number))]);
}

void TkvConfigRow::SetText(std::string_view field, std::string_view value) {
  const std::int32_t number = RequireField(field);
  // One byte of the field is the length. The max with 0 comes before the cast, because a negative
  // number would turn into a huge size.
  const std::size_t room = static_cast<std::size_t>(std::max(dictionary_.FieldLength(number) - 1, 0));
  // The length must also fit its single byte, hence 255. Forty characters for a field of 32 bytes
  // are cut to 31.
  const std::size_t count = std::min({value.size(), room, std::size_t{255}});
  std::vector<std::byte> bytes(count + 1);
  bytes[0] = static_cast<std::byte>(count);
  std::copy_n(reinterpret_cast<const std::byte*>(value.data()), count, bytes.begin() + 1);
  dictionary_.SetField(record_, number, bytes);
}

void TkvConfigRow::SetFlag(std::string_view field, bool value) {
  const std::byte byte = value ? std::byte{1} : std::byte{0};
  dictionary_.SetField(record_, RequireField(field), {&byte, 1});
}

void TkvConfigRow::SetNumber(std::string_view field, std::int64_t value) {
  const std::int32_t number = RequireField(field);
  // Four bytes hold the widest of the three types; SetField is given just as many of them as the
  // field is long.
  std::byte bytes[4]{};
  // A value wider than the field loses its high bits here without an error, so the members written
  // must fit the types in the VisitFields list.
  switch (dictionary_.FieldTypeOf(number)) {
    case kvtInt16: StoreValue(bytes, static_cast<std::int16_t>(value)); break;
    case kvtInt32: StoreValue(bytes, static_cast<std::int32_t>(value)); break;
    case kvtWord32: StoreValue(bytes, static_cast<std::uint32_t>(value)); break;
    default: RaiseInternalError("configuration field is not a number: " + std::string(field));
  }
  dictionary_.SetField(record_, number, {bytes, static_cast<std::size_t>(dictionary_.FieldLength(number))});
}

void TkvConfigRow::SetByte(std::string_view field, std::uint8_t value) {
  const std::byte byte{value};
  dictionary_.SetField(record_, RequireField(field), {&byte, 1});
}

// ---- mapping ------------------------------------------------------------------------

void ReadGeneralRow(const TkvConfigRow& row, TkvGeneralSettings& settings) {
  // The settings are updated in place: what the record lacks, or holds out of range, stays as the
  // caller passed it in. The entry readers below start from a default entry instead.
  ReadFields(row, settings);
  // A table of another layout may hold a longer name than the settings keep.
  if (settings.ServerName.size() > TkvGeneralSettings::kMaxServerNameLength) {
    settings.ServerName.resize(TkvGeneralSettings::kMaxServerNameLength);
  }
}

void WriteGeneralRow(TkvConfigRow& row, const TkvGeneralSettings& settings) { WriteFields(row, settings); }

TkvAliasItem ReadAliasRow(const TkvConfigRow& row) {
  TkvAliasItem alias;
  ReadFields(row, alias);
  return alias;
}

void WriteAliasRow(TkvConfigRow& row, const TkvAliasItem& alias) { WriteFields(row, alias); }

TkvUserItem ReadUserRow(const TkvConfigRow& row) {
  TkvUserItem user;
  ReadFields(row, user);
  // A damaged or foreign byte may have further bits set; they are masked off so that the entry
  // holds known rights alone.
  user.rights &= user_rights::All;
  return user;
}

void WriteUserRow(TkvConfigRow& row, const TkvUserItem& user) { WriteFields(row, user); }

TkvKeyProcItem ReadKeyProcRow(const TkvConfigRow& row) {
  TkvKeyProcItem item;
  ReadFields(row, item);
  return item;
}

void WriteKeyProcRow(TkvConfigRow& row, const TkvKeyProcItem& item) { WriteFields(row, item); }

// ---- the tables in their folder --------------------------------------------------------

TkvConfigTables::TkvConfigTables(TkvBufferManager& bufferManager, os::TkvFileSystem& fileSystem, std::string folder)
    : bm_(bufferManager), fs_(fileSystem), folder_(std::move(folder)) {}

// Composes the name without looking into the folder. A file found on disk may be spelled in
// another case, so its path has to come from ExistingFile.
std::string TkvConfigTables::FileName(std::string_view tableName) const {
  return os::JoinPath(FolderArg(folder_), std::string(tableName) + std::string(kTableExtension));
}

std::optional<std::string> TkvConfigTables::ExistingFile(std::string_view tableName) {
  std::string actual;
  const std::string name = std::string(tableName) + std::string(kTableExtension);
  // actual receives the spelling used in the folder, so that a later rename or mode change
  // addresses the file that is there.
  switch (fs_.FindName(FolderArg(folder_), name, actual)) {
    case os::TkvNameMatch::Exact:
    case os::TkvNameMatch::Folded:
      return os::JoinPath(FolderArg(folder_), actual);
    case os::TkvNameMatch::Missing:
      return std::nullopt;
    case os::TkvNameMatch::Ambiguous:
      break;
  }
  // With several spellings of one table there is no telling which is current, so the call fails
  // rather than picking one.
  RaiseServerError(1, {FileName(tableName), EEXIST, "several files of the folder differ only in case"});
}

void TkvConfigTables::RemoveIfExists(std::string_view tableName) {
  // Every spelling goes, so that the new copy can be created as named.
  std::vector<os::TkvFolderEntry> entries;
  // The folder is listed instead of asking ExistingFile, which raises as soon as two spellings
  // exist, and those are what has to be cleared away here.
  const os::TkvIoStatus listed = fs_.ListFolder(FolderArg(folder_), entries);
  if (!listed.ok()) RaiseGeneralError(0x111, {listed.error, os::ErrorText(listed.error)});
  const std::string wanted = std::string(tableName) + std::string(kTableExtension);
  for (const os::TkvFolderEntry& entry : entries) {
    if (entry.isFolder || !EqualsUpper(entry.name, wanted)) continue;
    TkvFileRecord::DeleteFile(fs_, os::JoinPath(FolderArg(folder_), entry.name));
  }
}

// from is a full path as found on disk and toTable a bare table name. The target gets the standard
// spelling, so "kvsuser.kv2" moved aside becomes "SAVUSER.KV2".
void TkvConfigTables::Rename(const std::string& from, std::string_view toTable) {
  TkvFileRecord::RenameFile(fs_, from, FileName(toTable));
}

bool TkvConfigTables::RestoreFromSaved(TkvConfigTable table) {
  const std::string current = ConfigTableName(table);
  // A current table wins: a saved copy beside it is a leftover of a finished swap and must not
  // replace it.
  if (ExistingFile(current)) return false;
  const std::optional<std::string> saved = ExistingFile(ConfigTableName(table, kSavedTablePrefix));
  if (!saved) return false;
  // A save stopped between its two renames: the old table waits complete
  // under its saved name, while the new copy's state is not vouched for.
  Rename(*saved, current);
  fs_.SyncFolder(FolderArg(folder_));
  // Calling an empty std::function would throw, so the note is sent just when a receiver has been
  // set.
  if (note_) note_("Configuration table " + current + " restored from its saved copy after an interrupted save.");
  return true;
}

std::string TkvConfigTables::MoveAside(TkvConfigTable table) {
  const std::string name = ConfigTableName(table);
  const std::optional<std::string> file = ExistingFile(name);
  if (!file) RaiseGeneralError(0x112, {ENOENT, os::ErrorText(ENOENT)});
  // Tries the numbers upwards: with "KVSUSER.1.BAD" in the folder, n = 2 gives "KVSUSER.2.BAD".
  for (int n = 1;; ++n) {
    const std::string aside = os::JoinPath(FolderArg(folder_), name + "." + std::to_string(n) + ".BAD");
    std::string actual;
    // Any match counts as taken, also one that differs in case or is ambiguous.
    if (fs_.FindName(FolderArg(folder_), os::NameOf(aside), actual) != os::TkvNameMatch::Missing) continue;
    const os::TkvIoStatus moved = fs_.Rename(*file, aside, true);
    // Someone took the name between the look and the rename: the next one.
    if (moved.error == EEXIST) continue;
    if (!moved.ok()) RaiseGeneralError(0x112, {moved.error, os::ErrorText(moved.error)});
    fs_.SyncFolder(FolderArg(folder_));
    return aside;
  }
}

bool TkvConfigTables::Read(TkvConfigTable table, const std::function<void(const TkvConfigRow&)>& onRow) {
  // Must come before the look for the file; otherwise an interrupted save would appear as a
  // missing table and the answer would be false.
  RestoreFromSaved(table);
  const std::string current = ConfigTableName(table);
  const std::optional<std::string> file = ExistingFile(current);
  if (!file) return false;
  os::TkvFileInfo info;
  // 077 covers the group and other bits: 0644 & 077 = 044 is tightened, 0600 & 077 = 0 is left. If
  // the mode cannot be read or changed, reading goes on.
  if (fs_.Info(*file, info).ok() && (info.mode & 077) != 0) fs_.SetMode(*file, kConfigTableMode);

  std::unique_ptr<TkvTableStore> store =
      TkvTableStore::Open(bm_, folder_, current, TkvOpenMode::ReadOnly, TkvShareMode::SharedRead, fs_);
  try {
    const TkvDataDictionary& dictionary = store->Dictionary();
    // One buffer serves all records, so the row given to onRow is valid during that call alone; a
    // callback has to copy what it keeps.
    std::vector<std::byte> record(store->RecordLength());
    TkvKeyPath path;
    while (store->NextKey(nullptr, 0, path)) {
      store->ReadRecord(nullptr, path.reference, record);
      const TkvConfigRow row(dictionary, record);
      onRow(row);
    }
  } catch (...) {
    try {
      store->Close();
    } catch (...) {
      // The first failure is the one to report.
    }
    // The inner handler has ended by now, so this rethrows the failure of the read and not one
    // from Close.
    throw;
  }
  // Outside the try block, so after a complete read a failure to close does reach the caller.
  store->Close();
  return true;
}

std::int32_t TkvConfigTables::Save(TkvConfigTable table, bool encrypted, TkvSrTransactionMgr& txns,
                                   const std::function<void(TkvConfigRowSink&)>& fill) {
  const std::string current = ConfigTableName(table);
  const std::string saved = ConfigTableName(table, kSavedTablePrefix);
  const std::string fresh = ConfigTableName(table, kNewTablePrefix);
  try {
    // The old table must be in place before its saved name is reused.
    RestoreFromSaved(table);
    // After the restore, a saved copy can just be a leftover beside a current table, so deleting
    // it loses nothing.
    RemoveIfExists(saved);
    RemoveIfExists(fresh);
  } catch (...) {
    return ExceptionToResult(std::current_exception());
  }

  // The new copy, filled and committed in one implicit transaction.
  const TkvDataDictionary dictionary = ConfigTableDictionary(table, fresh, encrypted);
  std::unique_ptr<TkvTableStore> store;
  TkvSrTransaction* txn = nullptr;
  std::uint32_t txnId = 0;
  bool committed = false;
  // Undoes whatever has been reached so far: the transaction is rolled back while the store is
  // open, the store is closed, and last the files are deleted. The null tests cover a failure
  // before either existed.
  auto discard = [&] {
    if (txn != nullptr && !committed) txns.RollbackTransaction(txnId);
    if (store != nullptr) {
      try {
        store->Close();
      } catch (...) {
        // Closing a copy that is thrown away.
      }
      store.reset();
    }
    try {
      RemoveIfExists(fresh);
    } catch (...) {
      // A leftover copy is deleted by the next save.
    }
  };
  try {
    // Fail-safe: the copy's commit is journaled whatever the folder's
    // settings say, so a crash inside it is recovered, not half written.
    txn = &txns.StartTransaction(this, true, true);
    txnId = txn->Id();
    store = TkvTableStore::Create(bm_, folder_, dictionary, txn->Block(), false, fs_, TkvShareMode::Exclusive);
    // The mode is set on each file before fill adds a record, and a failure to set it ends the
    // save.
    for (const std::string& name : TkvTableStore::FileNames(folder_, dictionary)) {
      txn->NoteCreatedFile(name);
      // Nothing of the table has reached the disk yet: the commit writes it.
      const os::TkvIoStatus status = fs_.SetMode(name, kConfigTableMode);
      if (!status.ok()) RaiseServerError(1, {name, status.error, os::ErrorText(status.error)});
    }
    StoreSink sink(*store, txn->Block());
    fill(sink);
    const TkvTxnCommitAnswer answer = txns.CommitTransaction(txnId);
    // A commit can fail by its answer as well as by an exception. committed is still false here,
    // so discard rolls the transaction back.
    if (answer.result != result::Success) {
      discard();
      return answer.result;
    }
    // Set before Close, because an exception from Close runs discard, which must not roll back a
    // committed transaction.
    committed = true;
    // The copy is closed before its file is renamed below.
    store->Close();
    store.reset();
  } catch (...) {
    // Taken before discard, so that the caller gets the code of the first failure.
    const std::int32_t code = ExceptionToResult(std::current_exception());
    discard();
    return code;
  }

  // The swap.
  bool movedAside = false;
  try {
    // On a first save there is no current table; movedAside stays false and the second rename
    // alone puts the copy in place.
    if (const std::optional<std::string> existing = ExistingFile(current)) {
      Rename(*existing, saved);
      movedAside = true;
    }
    Rename(FileName(fresh), current);
  } catch (...) {
    const std::int32_t code = ExceptionToResult(std::current_exception());
    try {
      // Put back just when the first rename was done and nothing holds the current name. If
      // KVSUSER went to SAVUSER and XXSUSER to KVSUSER then failed, SAVUSER goes back to KVSUSER.
      if (movedAside && !ExistingFile(current)) {
        if (const std::optional<std::string> back = ExistingFile(saved)) Rename(*back, current);
      }
      fs_.SyncFolder(FolderArg(folder_));
    } catch (...) {
      // Reading restores it from the saved copy.
    }
    // A separate try block, so the new copy is deleted even when putting the old table back has
    // failed.
    try {
      RemoveIfExists(fresh);
    } catch (...) {
      // Deleted by the next save.
    }
    return code;
  }
  // The new table is in place. Should the renames not reach the disk, a
  // crash brings back the old table (both renames lost) or its saved copy
  // (the second lost), which reading restores.
  const os::TkvIoStatus synced = fs_.SyncFolder(FolderArg(folder_));
  // The swap has already happened, so a failed sync is noted but does not make the save fail.
  if (!synced.ok() && note_) {
    note_("The folder of " + current + " could not be synced after its save: " + os::ErrorText(synced.error) + ".");
  }
  try {
    // Comes after the sync: until the renames are on disk, the saved copy is what a crash would
    // fall back on.
    RemoveIfExists(saved);
    fs_.SyncFolder(FolderArg(folder_));
  } catch (...) {
    // A leftover saved copy goes with the next save.
  }
  return result::Success;
}

}  // namespace tabulon
