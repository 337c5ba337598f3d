#include "engine/config_tables.h"

#include <algorithm>
#include <exception>
#include <limits>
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

constexpr std::string_view kTableExtension = ".KV2";

struct FieldSpec {
  std::string_view name;
  TkvFieldType type;
  std::int32_t units;
};

// The stored layouts, fields in order.
constexpr FieldSpec kInfoFields[] = {
    {"ServerName", kvtShortString, 31}, {"MaxRAM", kvtWord32, 0},        {"IsSecure", kvtBoolean, 0},
    {"AutoUp", kvtBoolean, 0},          {"AutoMini", kvtBoolean, 0},     {"DebugLog", kvtBoolean, 0},
    {"UseSingleUser", kvtBoolean, 0},   {"UseIPXSPX", kvtBoolean, 0},    {"IPXSPXLFB", kvtBoolean, 0},
    {"UseTCPIP", kvtBoolean, 0},        {"TCPIPLFB", kvtBoolean, 0},     {"TCPPort", kvtInt32, 0},
    {"UDPPortSr", kvtInt32, 0},         {"UDPPortCl", kvtInt32, 0},      {"IPXSocketSr", kvtInt32, 0},
    {"IPXSocketCl", kvtInt32, 0},       {"SPXSocket", kvtInt32, 0},      {"UseEncrypt", kvtBoolean, 0},
    {"ReadOnly", kvtBoolean, 0},        {"LstMsgIntvl", kvtInt32, 0},    {"KAInterval", kvtInt32, 0},
    {"KARetries", kvtInt32, 0},         {"Priority", kvtInt32, 0},       {"TCPInterface", kvtInt32, 0},
    {"NoAutoSaveCfg", kvtBoolean, 0},   {"TempStoreSize", kvtInt16, 0},  {"CollectEnabld", kvtBoolean, 0},
    {"CollectFreq", kvtInt32, 0},
};
constexpr FieldSpec kAliasFields[] = {
    {"Alias", kvtShortString, 31}, {"Path", kvtShortString, 219}, {"CheckDisk", kvtBoolean, 0}};
constexpr FieldSpec kUserFields[] = {{"User", kvtShortString, 31},     {"LastName", kvtShortString, 31},
                                     {"FirstName", kvtShortString, 31}, {"PwdHash", kvtWord32, 0},
                                     {"Rights", kvtByteArray, 1}};
constexpr FieldSpec kIndexFields[] = {{"Path", kvtShortString, 219},    {"Table", kvtShortString, 31},
                                      {"IndexID", kvtInt32, 0},         {"DLL", kvtShortString, 255},
                                      {"BuildKey", kvtShortString, 31}, {"CompareKey", kvtShortString, 31}};

std::span<const FieldSpec> FieldsOf(TkvConfigTable table) {
  switch (table) {
    case TkvConfigTable::Info: return kInfoFields;
    case TkvConfigTable::Alias: return kAliasFields;
    case TkvConfigTable::User: return kUserFields;
    case TkvConfigTable::Index: return kIndexFields;
  }
  return {};
}

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsUpper(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (UpperAscii(text[i]) != upper[i]) return false;
  }
  return true;
}

std::string FolderArg(const std::string& folder) { return folder.empty() ? "." : folder; }

// A value within [min, max]; nothing otherwise.
std::optional<std::int64_t> InRange(std::optional<std::int64_t> value, std::int64_t min, std::int64_t max) {
  if (value && *value >= min && *value <= max) return value;
  return std::nullopt;
}

template <class T>
void Take(std::optional<std::int64_t> value, T& target) {
  if (value) target = static_cast<T>(*value);
}

void Take(std::optional<bool> value, bool& target) {
  if (value) target = *value;
}

void Take(std::optional<std::string> value, std::string& target) {
  if (value) target = std::move(*value);
}

// Inserts the records of a save into the new copy.
class StoreSink final : public TkvConfigRowSink {
 public:
  StoreSink(TkvTableStore& store, TkvBlockTransaction& txn) : store_(store), txn_(txn) {}
  void Add(const std::function<void(TkvConfigRow&)>& fill) override {
    std::vector<std::byte> record(store_.RecordLength());
    store_.Dictionary().ClearRecord(record);
    TkvConfigRow row(store_.Dictionary(), record);
    fill(row);
    const TkvChangeResult result = store_.InsertRecord(txn_, record);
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
  return "";
}

std::string ConfigTableName(TkvConfigTable table, std::string_view prefix) {
  return std::string(prefix) + std::string(ConfigTableStem(table));
}

bool IsConfigurationTableName(std::string_view tableName) {
  const std::string_view stem = tableName.substr(0, tableName.find('.'));
  if (stem.size() < 4) return false;
  const std::string_view prefix = stem.substr(0, 3);
  if (!EqualsUpper(prefix, kCurrentTablePrefix) && !EqualsUpper(prefix, kSavedTablePrefix) &&
      !EqualsUpper(prefix, kNewTablePrefix)) {
    return false;
  }
  const std::string_view rest = stem.substr(3);
  return EqualsUpper(rest, "ALIAS") || EqualsUpper(rest, "INDEX") || EqualsUpper(rest, "INFO") ||
         EqualsUpper(rest, "USER");
}

TkvDataDictionary ConfigTableDictionary(TkvConfigTable table, std::string_view tableName, bool encrypted) {
  TkvDataDictionary dictionary;
  dictionary.SetTableName(tableName);
  for (const FieldSpec& field : FieldsOf(table)) {
    dictionary.AddFieldDesc(field.name, "", field.type, field.units, 0, false);
  }
  dictionary.SetEncrypted(encrypted);
  return dictionary;
}

// ---- rows -------------------------------------------------------------------------

std::int32_t TkvConfigRow::FieldOf(std::string_view field, std::initializer_list<TkvFieldType> types) const {
  const std::int32_t number = dictionary_.FindField(field);
  if (number < 0) return -1;
  const TkvFieldType type = dictionary_.FieldTypeOf(number);
  if (std::find(types.begin(), types.end(), type) == types.end()) return -1;
  if (dictionary_.IsFieldNull(record_, number)) return -1;
  return number;
}

std::int32_t TkvConfigRow::RequireField(std::string_view field) const {
  const std::int32_t number = dictionary_.FindField(field);
  if (number < 0) RaiseInternalError("configuration field missing: " + std::string(field));
  return number;
}

std::optional<std::string> TkvConfigRow::Text(std::string_view field) const {
  const std::int32_t number = FieldOf(field, {kvtShortString, kvtShortAnsiStr});
  if (number < 0) return std::nullopt;
  const std::int32_t length = dictionary_.FieldLength(number);
  if (length < 1) return std::nullopt;
  const std::byte* bytes = record_.data() + dictionary_.FieldOffset(number);
  // A stored length past the field's room is cut to it.
  const std::size_t count = std::min<std::size_t>(static_cast<std::uint8_t>(bytes[0]),
                                                  static_cast<std::size_t>(length - 1));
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
  switch (dictionary_.FieldTypeOf(number)) {
    case kvtInt16: return LoadValue<std::int16_t>(p);
    case kvtInt32: return LoadValue<std::int32_t>(p);
    case kvtWord32: return LoadValue<std::uint32_t>(p);
    default: return std::nullopt;
  }
}

std::optional<std::uint8_t> TkvConfigRow::Byte(std::string_view field) const {
  const std::int32_t number = FieldOf(field, {kvtByteArray, kvtByte});
  if (number < 0 || dictionary_.FieldLength(number) < 1) return std::nullopt;
  return static_cast<std::uint8_t>(record_[static_cast<std::size_t>(dictionary_.FieldOffset(number))]);
}

void TkvConfigRow::SetText(std::string_view field, std::string_view value) {
  const std::int32_t number = RequireField(field);
  const std::size_t room = static_cast<std::size_t>(std::max(dictionary_.FieldLength(number) - 1, 0));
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
  std::byte bytes[4]{};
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

void ReadGeneralRow(const TkvConfigRow& row, TkvGeneralSettings& s) {
  constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
  if (std::optional<std::string> name = row.Text("ServerName")) {
    name->resize(std::min(name->size(), TkvGeneralSettings::kMaxServerNameLength));
    s.ServerName = std::move(*name);
  }
  // Values a hand-edited or damaged table gives out of their range keep
  // what the settings hold.
  Take(InRange(row.Number("MaxRAM"), 1, std::numeric_limits<std::uint32_t>::max()), s.MaxRAM);
  Take(row.Flag("IsSecure"), s.IsSecure);
  Take(row.Flag("AutoUp"), s.AutoUp);
  Take(row.Flag("AutoMini"), s.AutoMini);
  Take(row.Flag("DebugLog"), s.DebugLog);
  Take(row.Flag("UseSingleUser"), s.UseSingleUser);
  Take(row.Flag("UseIPXSPX"), s.UseIPXSPX);
  Take(row.Flag("IPXSPXLFB"), s.IPXSPXLFB);
  Take(row.Flag("UseTCPIP"), s.UseTCPIP);
  Take(row.Flag("TCPIPLFB"), s.TCPIPLFB);
  Take(InRange(row.Number("TCPPort"), 1, 65535), s.TCPPort);
  Take(InRange(row.Number("UDPPortSr"), 1, 65535), s.UDPPortSr);
  Take(InRange(row.Number("UDPPortCl"), 1, 65535), s.UDPPortCl);
  Take(InRange(row.Number("IPXSocketSr"), 1, 65535), s.IPXSocketSr);
  Take(InRange(row.Number("IPXSocketCl"), 1, 65535), s.IPXSocketCl);
  Take(InRange(row.Number("SPXSocket"), 1, 65535), s.SPXSocket);
  Take(row.Flag("UseEncrypt"), s.UseEncrypt);
  Take(row.Flag("ReadOnly"), s.ReadOnly);
  Take(InRange(row.Number("LstMsgIntvl"), 1000, 86'400'000), s.LstMsgIntvl);
  Take(InRange(row.Number("KAInterval"), 1000, 86'400'000), s.KAInterval);
  Take(InRange(row.Number("KARetries"), 1, 100), s.KARetries);
  Take(InRange(row.Number("Priority"), -2, 2), s.Priority);
  Take(InRange(row.Number("TCPInterface"), kInt32Min, kInt32Max), s.TCPInterface);
  Take(row.Flag("NoAutoSaveCfg"), s.NoAutoSaveCfg);
  Take(InRange(row.Number("TempStoreSize"), 1, 2048), s.TempStoreSize);
  Take(row.Flag("CollectEnabld"), s.CollectEnabld);
  Take(InRange(row.Number("CollectFreq"), 1, kInt32Max), s.CollectFreq);
}

void WriteGeneralRow(TkvConfigRow& row, const TkvGeneralSettings& s) {
  row.SetText("ServerName", s.ServerName);
  row.SetNumber("MaxRAM", s.MaxRAM);
  row.SetFlag("IsSecure", s.IsSecure);
  row.SetFlag("AutoUp", s.AutoUp);
  row.SetFlag("AutoMini", s.AutoMini);
  row.SetFlag("DebugLog", s.DebugLog);
  row.SetFlag("UseSingleUser", s.UseSingleUser);
  row.SetFlag("UseIPXSPX", s.UseIPXSPX);
  row.SetFlag("IPXSPXLFB", s.IPXSPXLFB);
  row.SetFlag("UseTCPIP", s.UseTCPIP);
  row.SetFlag("TCPIPLFB", s.TCPIPLFB);
  row.SetNumber("TCPPort", s.TCPPort);
  row.SetNumber("UDPPortSr", s.UDPPortSr);
  row.SetNumber("UDPPortCl", s.UDPPortCl);
  row.SetNumber("IPXSocketSr", s.IPXSocketSr);
  row.SetNumber("IPXSocketCl", s.IPXSocketCl);
  row.SetNumber("SPXSocket", s.SPXSocket);
  row.SetFlag("UseEncrypt", s.UseEncrypt);
  row.SetFlag("ReadOnly", s.ReadOnly);
  row.SetNumber("LstMsgIntvl", s.LstMsgIntvl);
  row.SetNumber("KAInterval", s.KAInterval);
  row.SetNumber("KARetries", s.KARetries);
  row.SetNumber("Priority", s.Priority);
  row.SetNumber("TCPInterface", s.TCPInterface);
  row.SetFlag("NoAutoSaveCfg", s.NoAutoSaveCfg);
  row.SetNumber("TempStoreSize", s.TempStoreSize);
  row.SetFlag("CollectEnabld", s.CollectEnabld);
  row.SetNumber("CollectFreq", s.CollectFreq);
}

TkvAliasItem ReadAliasRow(const TkvConfigRow& row) {
  TkvAliasItem alias;
  Take(row.Text("Alias"), alias.name);
  Take(row.Text("Path"), alias.path);
  // A table of the older two-field layout has no flag: off.
  Take(row.Flag("CheckDisk"), alias.checkDisk);
  return alias;
}

void WriteAliasRow(TkvConfigRow& row, const TkvAliasItem& alias) {
  row.SetText("Alias", alias.name);
  row.SetText("Path", alias.path);
  row.SetFlag("CheckDisk", alias.checkDisk);
}

TkvUserItem ReadUserRow(const TkvConfigRow& row) {
  TkvUserItem user;
  Take(row.Text("User"), user.userId);
  Take(row.Text("LastName"), user.lastName);
  Take(row.Text("FirstName"), user.firstName);
  // A user without a readable hash has no password rather than the empty one.
  user.pwdHash = kNoPasswordHash;
  if (std::optional<std::int64_t> hash = row.Number("PwdHash")) user.pwdHash = static_cast<std::uint32_t>(*hash);
  if (std::optional<std::uint8_t> rights = row.Byte("Rights")) user.rights = *rights & user_rights::All;
  return user;
}

void WriteUserRow(TkvConfigRow& row, const TkvUserItem& user) {
  row.SetText("User", user.userId);
  row.SetText("LastName", user.lastName);
  row.SetText("FirstName", user.firstName);
  row.SetNumber("PwdHash", user.pwdHash);
  row.SetByte("Rights", user.rights);
}

TkvKeyProcItem ReadKeyProcRow(const TkvConfigRow& row) {
  TkvKeyProcItem item;
  Take(row.Text("Path"), item.path);
  Take(row.Text("Table"), item.table);
  Take(InRange(row.Number("IndexID"), std::numeric_limits<std::int32_t>::min(),
               std::numeric_limits<std::int32_t>::max()),
       item.indexId);
  Take(row.Text("DLL"), item.library);
  Take(row.Text("BuildKey"), item.buildKey);
  Take(row.Text("CompareKey"), item.compareKey);
  return item;
}

void WriteKeyProcRow(TkvConfigRow& row, const TkvKeyProcItem& item) {
  row.SetText("Path", item.path);
  row.SetText("Table", item.table);
  row.SetNumber("IndexID", item.indexId);
  row.SetText("DLL", item.library);
  row.SetText("BuildKey", item.buildKey);
  row.SetText("CompareKey", item.compareKey);
}

// ---- the tables in their folder --------------------------------------------------------

TkvConfigTables::TkvConfigTables(TkvBufferManager& bufferManager, os::TkvFileSystem& fileSystem, std::string folder)
    : bm_(bufferManager), fs_(fileSystem), folder_(std::move(folder)) {}

std::string TkvConfigTables::FileName(std::string_view tableName) const {
  return os::JoinPath(FolderArg(folder_), std::string(tableName) + std::string(kTableExtension));
}

std::optional<std::string> TkvConfigTables::ExistingFile(std::string_view tableName) {
  std::string actual;
  const std::string name = std::string(tableName) + std::string(kTableExtension);
  switch (fs_.FindName(FolderArg(folder_), name, actual)) {
    case os::TkvNameMatch::Exact:
    case os::TkvNameMatch::Folded:
      return os::JoinPath(FolderArg(folder_), actual);
    case os::TkvNameMatch::Missing:
      return std::nullopt;
    case os::TkvNameMatch::Ambiguous:
      break;
  }
  RaiseServerError(1, {FileName(tableName), EEXIST, "several files of the folder differ only in case"});
}

void TkvConfigTables::RemoveIfExists(std::string_view tableName) {
  // Every spelling goes, so that the new copy can be created as named.
  std::vector<os::TkvFolderEntry> entries;
  const os::TkvIoStatus listed = fs_.ListFolder(FolderArg(folder_), entries);
  if (!listed.ok()) RaiseGeneralError(0x111, {listed.error, os::ErrorText(listed.error)});
  const std::string wanted = std::string(tableName) + std::string(kTableExtension);
  for (const os::TkvFolderEntry& entry : entries) {
    if (entry.isFolder || !EqualsUpper(entry.name, wanted)) continue;
    TkvFileRecord::DeleteFile(fs_, os::JoinPath(FolderArg(folder_), entry.name));
  }
}

void TkvConfigTables::Rename(const std::string& from, std::string_view toTable) {
  TkvFileRecord::RenameFile(fs_, from, FileName(toTable));
}

bool TkvConfigTables::RestoreFromSaved(TkvConfigTable table) {
  const std::string current = ConfigTableName(table);
  if (ExistingFile(current)) return false;
  const std::optional<std::string> saved = ExistingFile(ConfigTableName(table, kSavedTablePrefix));
  if (!saved) return false;
  // A save stopped between its two renames: the old table waits complete
  // under its saved name, while the new copy's state is not vouched for.
  Rename(*saved, current);
  fs_.SyncFolder(FolderArg(folder_));
  if (note_) note_("Configuration table " + current + " restored from its saved copy after an interrupted save.");
  return true;
}

bool TkvConfigTables::Read(TkvConfigTable table, const std::function<void(const TkvConfigRow&)>& onRow) {
  RestoreFromSaved(table);
  const std::string current = ConfigTableName(table);
  const std::optional<std::string> file = ExistingFile(current);
  if (!file) return false;
  os::TkvFileInfo info;
  if (fs_.Info(*file, info).ok() && (info.mode & 077) != 0) fs_.SetMode(*file, kConfigTableMode);

  std::unique_ptr<TkvTableStore> store =
      TkvTableStore::Open(bm_, folder_, current, TkvOpenMode::ReadOnly, TkvShareMode::SharedRead, fs_);
  try {
    const TkvDataDictionary& dictionary = store->Dictionary();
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
    throw;
  }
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
    for (const std::string& name : TkvTableStore::FileNames(folder_, dictionary)) {
      txn->NoteCreatedFile(name);
      // Nothing of the table has reached the disk yet: the commit writes it.
      const os::TkvIoStatus status = fs_.SetMode(name, kConfigTableMode);
      if (!status.ok()) RaiseServerError(1, {name, status.error, os::ErrorText(status.error)});
    }
    StoreSink sink(*store, txn->Block());
    fill(sink);
    const TkvTxnCommitAnswer answer = txns.CommitTransaction(txnId);
    if (answer.result != result::Success) {
      discard();
      return answer.result;
    }
    committed = true;
    store->Close();
    store.reset();
  } catch (...) {
    const std::int32_t code = ExceptionToResult(std::current_exception());
    discard();
    return code;
  }

  // The swap.
  bool movedAside = false;
  try {
    if (const std::optional<std::string> existing = ExistingFile(current)) {
      Rename(*existing, saved);
      movedAside = true;
    }
    Rename(FileName(fresh), current);
  } catch (...) {
    const std::int32_t code = ExceptionToResult(std::current_exception());
    try {
      if (movedAside && !ExistingFile(current)) {
        if (const std::optional<std::string> back = ExistingFile(saved)) Rename(*back, current);
      }
      fs_.SyncFolder(FolderArg(folder_));
    } catch (...) {
      // Reading restores it from the saved copy.
    }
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
  if (!synced.ok() && note_) {
    note_("The folder of " + current + " could not be synced after its save: " + os::ErrorText(synced.error) + ".");
  }
  try {
    RemoveIfExists(saved);
    fs_.SyncFolder(FolderArg(folder_));
  } catch (...) {
    // A leftover saved copy goes with the next save.
  }
  return result::Success;
}

}  // namespace tabulon
