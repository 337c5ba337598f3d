// The configuration tables: layouts, loading, saving through the XXS/SAV
// swap, crash safety of the swap, the default administrator, and the
// engine properties that live in the general settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "base/elf_hash.h"
#include "base/result_codes.h"
#include "config_test_util.h"
#include "engine/config_tables.h"
#include "engine_test_util.h"
#include "support/fault_file_system.h"
#include "support/test_environment.h"
#include "os/forwarding_file_system.h"
#include "storage/scramble.h"
#include "storage/storage_settings.h"
#include "storage/table_store.h"
#include "txn/txn_settings.h"

namespace tabulon {
namespace {

using test::ConfigFixture;

class ConfigurationTest : public ConfigFixture {};

// The stored layout of each table, field by field.
TEST_F(ConfigurationTest, TablesHaveTheirFieldsInOrderWithTheirTypes) {
  struct Field {
    const char* name;
    TkvFieldType type;
    std::int32_t length;
  };
  const std::vector<Field> info = {
      {"ServerName", kvtShortString, 32}, {"MaxRAM", kvtWord32, 4},        {"IsSecure", kvtBoolean, 1},
      {"AutoUp", kvtBoolean, 1},          {"AutoMini", kvtBoolean, 1},     {"DebugLog", kvtBoolean, 1},
      {"UseSingleUser", kvtBoolean, 1},   {"UseIPXSPX", kvtBoolean, 1},    {"IPXSPXLFB", kvtBoolean, 1},
      {"UseTCPIP", kvtBoolean, 1},        {"TCPIPLFB", kvtBoolean, 1},     {"TCPPort", kvtInt32, 4},
      {"UDPPortSr", kvtInt32, 4},         {"UDPPortCl", kvtInt32, 4},      {"IPXSocketSr", kvtInt32, 4},
      {"IPXSocketCl", kvtInt32, 4},       {"SPXSocket", kvtInt32, 4},      {"UseEncrypt", kvtBoolean, 1},
      {"ReadOnly", kvtBoolean, 1},        {"LstMsgIntvl", kvtInt32, 4},    {"KAInterval", kvtInt32, 4},
      {"KARetries", kvtInt32, 4},         {"Priority", kvtInt32, 4},       {"TCPInterface", kvtInt32, 4},
      {"NoAutoSaveCfg", kvtBoolean, 1},   {"TempStoreSize", kvtInt16, 2},  {"CollectEnabld", kvtBoolean, 1},
      {"CollectFreq", kvtInt32, 4}};
  const std::vector<Field> alias = {{"Alias", kvtShortString, 32}, {"Path", kvtShortString, 220},
                                    {"CheckDisk", kvtBoolean, 1}};
  const std::vector<Field> user = {{"User", kvtShortString, 32},      {"LastName", kvtShortString, 32},
                                   {"FirstName", kvtShortString, 32}, {"PwdHash", kvtWord32, 4},
                                   {"Rights", kvtByteArray, 1}};
  const std::vector<Field> index = {{"Path", kvtShortString, 220},    {"Table", kvtShortString, 32},
                                    {"IndexID", kvtInt32, 4},         {"DLL", kvtShortString, 256},
                                    {"BuildKey", kvtShortString, 32}, {"CompareKey", kvtShortString, 32}};

  auto configuration = Loaded();
  ASSERT_EQ(configuration->SaveUsers(), 0);
  ASSERT_EQ(configuration->SaveKeyProcs(), 0);
  configuration.reset();

  const std::vector<std::pair<std::string, const std::vector<Field>*>> tables = {
      {"KVSINFO", &info}, {"KVSALIAS", &alias}, {"KVSUSER", &user}, {"KVSINDEX", &index}};
  for (const auto& [name, fields] : tables) {
    SCOPED_TRACE(name);
    auto store = TkvTableStore::Open(bm, dir.str(), name, TkvOpenMode::ReadOnly, TkvShareMode::Shared);
    const TkvDataDictionary& d = store->Dictionary();
    ASSERT_EQ(d.FieldCount(), static_cast<std::int32_t>(fields->size()));
    EXPECT_EQ(d.IndexCount(), 1);  // only the sequential index
    EXPECT_TRUE(d.Encrypted());    // UseEncrypt is on by default
    for (std::size_t i = 0; i < fields->size(); ++i) {
      const TkvFieldDesc& f = d.Field(static_cast<std::int32_t>(i));
      EXPECT_EQ(f.name, (*fields)[i].name);
      EXPECT_EQ(f.type, (*fields)[i].type) << f.name;
      EXPECT_EQ(f.length, (*fields)[i].length) << f.name;
    }
    store->Close();
  }
}

TEST_F(ConfigurationTest, EverythingSavedIsLoadedAgain) {
  TkvGeneralSettings general;
  general.ServerName = "STUDIO";
  general.MaxRAM = 123;
  general.UseTCPIP = true;
  general.TCPPort = 30000;
  general.KARetries = 9;
  general.Priority = -1;
  general.TCPInterface = -1;
  general.TempStoreSize = 64;
  general.CollectEnabld = true;
  general.CollectFreq = 45000;
  general.IsSecure = true;
  const TkvUserItem bob{"bob", "Builder", "Bob", PasswordHash("can we fix it"), user_rights::Read | user_rights::Insert};
  const TkvKeyProcItem proc{dir.str(), "SONGS", 2, "libkeys.so", "Build", "Compare"};
  {
    auto configuration = Loaded();
    configuration->SetGeneral(general);
    ASSERT_EQ(configuration->Aliases().Add({"MUSIC", dir.str(), true}), 0);
    ASSERT_EQ(configuration->Aliases().Add({"music", dir.str(), false}), result::NameNotUnique);
    // The stored users replace the default administrator.
    configuration->Users().Clear();
    configuration->Users().Add(bob);
    configuration->KeyProcs().Add(proc);
    ASSERT_EQ(configuration->SaveGeneralSettings(), 0);
    ASSERT_EQ(configuration->SaveAliases(), 0);
    ASSERT_EQ(configuration->SaveUsers(), 0);
    ASSERT_EQ(configuration->SaveKeyProcs(), 0);
  }
  auto configuration = Loaded();
  EXPECT_EQ(configuration->General(), general);
  EXPECT_EQ(bm.MaxRAMBytes(), 123ull * 1'048'576);
  EXPECT_EQ(bm.TempStorageSizeMB(), 64u);
  EXPECT_EQ(configuration->Aliases().Items(), (std::vector<TkvAliasItem>{{"MUSIC", dir.str(), true}}));
  EXPECT_EQ(configuration->Aliases().Path("Music"), dir.str());
  EXPECT_TRUE(configuration->Aliases().CheckDisk("music"));
  // A stored user list gets no default administrator.
  EXPECT_EQ(configuration->Users().Items(), std::vector<TkvUserItem>{bob});
  EXPECT_EQ(configuration->Users().PasswordHashOf("BOB"), PasswordHash("can we fix it"));
  EXPECT_EQ(configuration->Users().PasswordHashOf(""), 0u);
  EXPECT_EQ(configuration->Users().PasswordHashOf("nobody"), kNoPasswordHash);
  EXPECT_EQ(configuration->KeyProcs().Items(), std::vector<TkvKeyProcItem>{proc});
  EXPECT_TRUE(configuration->KeyProcs().Find(dir.str(), "songs.KV2", 2).has_value());
  EXPECT_FALSE(configuration->KeyProcs().Find(dir.str(), "songs", 3).has_value());
}

TEST_F(ConfigurationTest, AnEmptyUserListGetsOneAdministratorKeptInMemoryOnly) {
  auto configuration = Loaded();
  ASSERT_EQ(configuration->Users().Count(), 1u);
  const TkvUserItem admin = *configuration->Users().At(0);
  EXPECT_EQ(admin.userId, "ADMIN");
  EXPECT_EQ(admin.lastName, "Administrator");
  EXPECT_EQ(admin.firstName, "");
  EXPECT_EQ(admin.rights, user_rights::All);
  // No initial password is set: the administrator cannot log in, and the
  // log says so without any hash.
  EXPECT_EQ(admin.pwdHash, kNoPasswordHash);
  EXPECT_TRUE(log.Contains("has no password and cannot log in"));
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("4294967295"), std::string::npos) << line;
  // Loading saves the general settings and the aliases, not the users.
  EXPECT_TRUE(Exists("KVSINFO.KV2"));
  EXPECT_TRUE(Exists("KVSALIAS.KV2"));
  EXPECT_FALSE(Exists("KVSUSER.KV2"));
  configuration.reset();

  TkvConfigurationOptions options;
  options.adminUserId = "CHIEF";
  options.adminPasswordHash = PasswordHash("s3cret");
  configuration = Loaded(options);
  ASSERT_EQ(configuration->Users().Count(), 1u);
  EXPECT_EQ(configuration->Users().Find("chief")->pwdHash, PasswordHash("s3cret"));
  EXPECT_FALSE(configuration->Users().Find("ADMIN").has_value());
}

TEST_F(ConfigurationTest, AStoredAdministratorWithoutPasswordTakesTheInitialPasswordOnceSet) {
  {
    auto configuration = Loaded();
    ASSERT_EQ(configuration->SaveUsers(), 0);  // the administrator without password is stored
  }
  TkvConfigurationOptions options;
  options.adminPasswordHash = PasswordHash("later");
  auto configuration = Loaded(options);
  EXPECT_EQ(configuration->Users().PasswordHashOf("admin"), PasswordHash("later"));
}

TEST_F(ConfigurationTest, NoAutoSaveCfgAndReadOnlyWriteNothing) {
  for (const bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "ReadOnly" : "NoAutoSaveCfg");
    test::TempDir folder;
    TkvBufferManager manager(folder.str());
    {
      TkvServerConfiguration configuration(manager);
      configuration.SetConfigDir(folder.str());
      configuration.ChangeGeneral([&](TkvGeneralSettings& g) { (readOnly ? g.ReadOnly : g.NoAutoSaveCfg) = true; });
      configuration.Load("", "ServerEngine");
      ASSERT_EQ(configuration.Aliases().Add({"NEWS", folder.str(), false}), 0);
      EXPECT_EQ(configuration.SaveAliases(), 0);
      EXPECT_EQ(configuration.SaveUsers(), 0);
      EXPECT_EQ(configuration.SaveGeneralSettings(), 0);
      EXPECT_EQ(configuration.Aliases().Path("NEWS"), folder.str());  // the running server has it
    }
    std::vector<os::TkvFolderEntry> entries;
    ASSERT_TRUE(os::TkvFileSystem::Default().ListFolder(folder.str(), entries).ok());
    EXPECT_TRUE(entries.empty()) << entries.front().name;  // not a table, not a lock file, not a journal
    // After a restart the alias is gone.
    TkvServerConfiguration restarted(manager);
    restarted.SetConfigDir(folder.str());
    restarted.Load("", "ServerEngine");
    EXPECT_EQ(restarted.Aliases().Count(), 0u);
  }
}

TEST_F(ConfigurationTest, TablesAndTheirCopiesArePrivateToTheServer) {
  auto configuration = Loaded();
  ASSERT_EQ(configuration->SaveUsers(), 0);
  ASSERT_EQ(configuration->SaveKeyProcs(), 0);
  EXPECT_EQ(TableFiles(), (std::vector<std::string>{"KVSALIAS.KV2", "KVSINDEX.KV2", "KVSINFO.KV2", "KVSUSER.KV2"}));
  for (const std::string& name : TableFiles()) EXPECT_EQ(Mode(name), 0600u) << name;
  configuration.reset();
  // A table left readable by others (an older installation) is tightened
  // when it is read.
  ASSERT_TRUE(os::TkvFileSystem::Default().SetMode(dir.file("KVSUSER.KV2"), 0644).ok());
  configuration = Loaded();
  EXPECT_EQ(Mode("KVSUSER.KV2"), 0600u);
}

// Every file of the folder with its bytes.
std::map<std::string, std::string> FolderBytes(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

// The names of the files of two folder images whose bytes differ, or which
// only one of them has.
std::vector<std::string> Changed(const std::map<std::string, std::string>& a,
                                 const std::map<std::string, std::string>& b) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : a) {
    if (!b.count(name) || b.at(name) != bytes) names.push_back(name);
  }
  for (const auto& [name, bytes] : b) {
    if (!a.count(name)) names.push_back(name);
  }
  return names;
}

// A configuration table that exists but cannot be read stops the load
// with a message that names the file, the setting that may be wrong and
// the operator's action, and nothing in the folder changes: starting with
// the part empty would let the next save replace what the table holds.
TEST_F(ConfigurationTest, AnUnreadableTableStopsTheLoadAndChangesNothing) {
  struct Case {
    const char* name;
    const char* table;  // the file that cannot be read
    std::function<void()> damage;
    bool otherSeeds = false;
  };
  const Case cases[] = {
      {"garbage", "KVSALIAS.KV2", [this] { WriteText("KVSALIAS.KV2", std::string(5000, 'x')); }},
      {"cut after its header", "KVSUSER.KV2", [this] { std::filesystem::resize_file(dir.file("KVSUSER.KV2"), 4096); }},
      {"other scrambling seeds", "KVSINFO.KV2", [] {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove_all(entry);
    {
      auto configuration = Loaded();
      ASSERT_EQ(configuration->Aliases().Add({"MUSIC", dir.str(), false}), 0);
      ASSERT_EQ(configuration->SaveAliases(), 0);
      ASSERT_EQ(configuration->SaveUsers(), 0);
    }
    c.damage();
    const TkvStorageSettings defaults;
    if (c.otherSeeds) {
      TkvStorageSettings other = defaults;
      other.secondPadSeeds = {1, 2, 3, 4};
      std::string error;
      ASSERT_TRUE(SetStorageSettings(other, error)) << error;
      RefreshScramblePads();
    }
    const auto before = FolderBytes(dir.str());
    // A buffer manager of its own, as a new process would have: nothing of
    // the tables is cached from writing them.
    TkvBufferManager fresh(dir.str());
    auto configuration = std::make_unique<TkvServerConfiguration>(fresh);
    configuration->SetConfigDir(dir.str());
    configuration->SetLog(log.Sink());
    std::string message;
    try {
      configuration->Load("", "ServerEngine");
    } catch (const std::exception& e) {
      message = e.what();
    }
    EXPECT_FALSE(configuration->Loaded());
    EXPECT_NE(message.find("(" + dir.file(c.table) + ") cannot be read"), std::string::npos) << message;
    EXPECT_NE(message.find("Nothing was changed"), std::string::npos) << message;
    EXPECT_NE(message.find("config_scramble_seeds"), std::string::npos) << message;
    EXPECT_NE(message.find("kvtool --home " + dir.str() + " repair-config"), std::string::npos) << message;
    EXPECT_TRUE(log.Contains(message));
    configuration.reset();
    EXPECT_EQ(Changed(FolderBytes(dir.str()), before), std::vector<std::string>{});
    std::string error;
    ASSERT_TRUE(SetStorageSettings(defaults, error)) << error;
    RefreshScramblePads();
  }
}

// The operator's action: the table goes aside under the first free number,
// never over an older copy, and the load starts with that part empty.
TEST_F(ConfigurationTest, MovingATableAsideNeverReplacesAnOlderCopy) {
  {
    auto configuration = Loaded();
    ASSERT_EQ(configuration->Aliases().Add({"MUSIC", dir.str(), false}), 0);
    ASSERT_EQ(configuration->SaveAliases(), 0);
  }
  WriteText("KVSALIAS.KV2", std::string(5000, 'x'));
  WriteText("KVSALIAS.2.BAD", "an older copy");
  TkvConfigTables tables(bm, os::TkvFileSystem::Default(), dir.str());
  EXPECT_EQ(tables.MoveAside(TkvConfigTable::Alias), dir.file("KVSALIAS.1.BAD"));
  EXPECT_FALSE(Exists("KVSALIAS.KV2"));
  auto configuration = Loaded();
  EXPECT_EQ(configuration->Aliases().Count(), 0u);
  configuration.reset();
  WriteText("KVSALIAS.KV2", std::string(4096, 'y'));
  EXPECT_EQ(tables.MoveAside(TkvConfigTable::Alias), dir.file("KVSALIAS.3.BAD"));
  const auto files = FolderBytes(dir.str());
  EXPECT_EQ(files.at("KVSALIAS.1.BAD"), std::string(5000, 'x'));
  EXPECT_EQ(files.at("KVSALIAS.2.BAD"), "an older copy");
  EXPECT_EQ(files.at("KVSALIAS.3.BAD"), std::string(4096, 'y'));
}

// Crash safety of the swap. The fault file system counts the disk-changing
// operations of a save; the same save from the same state makes the same
// ones, so a first run finds the number of the rename of the new copy and
// a second run faults exactly there.
class ConfigurationSwapTest : public ConfigFixture {
 protected:
  // Saves the aliases {MUSIC} with a configuration over fs.
  static void SaveOne(TkvServerConfiguration& configuration) {
    {
      TkvPortalWriteLock lock(configuration.Aliases().Portal());
      configuration.Aliases().ClearLocked();
      ASSERT_EQ(configuration.Aliases().AddLocked({"MUSIC", "/music", false}), 0);
    }
    ASSERT_EQ(configuration.SaveAliases(), 0);
  }
  static void AddNews(TkvServerConfiguration& configuration) {
    ASSERT_EQ(configuration.Aliases().Add({"NEWS", "/news", false}), 0);
  }
  // The number, counted from start, of the rename of "XXSALIAS" in ops.
  static std::uint64_t SecondRename(const std::vector<os::TkvFaultOperation>& ops, std::uint64_t start) {
    for (const os::TkvFaultOperation& op : ops) {
      if (op.number > start && op.kind == "Rename" && op.path.find("XXSALIAS") != std::string::npos) {
        return op.number - start;
      }
    }
    return 0;
  }
  std::vector<std::string> AliasNamesAfterRestart() {
    auto configuration = Loaded();
    std::vector<std::string> names;
    for (const TkvAliasItem& item : configuration->Aliases().Items()) names.push_back(item.name);
    return names;
  }

  os::TkvFaultFileSystem fault{os::TkvFileSystem::Default()};
  os::TkvTestEnvironment faultEnvironment{&fault};
};

TEST_F(ConfigurationSwapTest, ASaveKilledBetweenItsRenamesIsUndoneWhenLoading) {
  {
    TkvConfigurationOptions options;
    options.environment = &faultEnvironment;
    auto configuration = Loaded(options);
    SaveOne(*configuration);
    // A probe run of the save to be killed.
    std::uint64_t start = fault.OperationCount();
    AddNews(*configuration);
    ASSERT_EQ(configuration->SaveAliases(), 0);
    const std::uint64_t offset = SecondRename(fault.Operations(), start);
    ASSERT_GT(offset, 0u);
    // Back to the same state, then the real run, killed at that rename.
    SaveOne(*configuration);
    start = fault.OperationCount();
    AddNews(*configuration);
    fault.InjectFault(start + offset, os::TkvFault::Kill);
    EXPECT_NE(configuration->SaveAliases(), 0);
    ASSERT_TRUE(fault.Killed());
    const std::vector<os::TkvFaultOperation> ops = fault.Operations();
    const auto killed = std::find_if(ops.begin(), ops.end(), [&](const auto& op) { return op.number == start + offset; });
    ASSERT_NE(killed, ops.end());
    EXPECT_EQ(killed->kind, "Rename");
    EXPECT_NE(killed->path.find("XXSALIAS.KV2 -> "), std::string::npos) << killed->path;
  }
  // What the crash left: the old table under its saved name, the new copy.
  EXPECT_FALSE(Exists("KVSALIAS.KV2"));
  EXPECT_TRUE(Exists("SAVALIAS.KV2"));
  EXPECT_TRUE(Exists("XXSALIAS.KV2"));

  // The restart restores the old table rather than starting empty.
  EXPECT_EQ(AliasNamesAfterRestart(), std::vector<std::string>{"MUSIC"});
  EXPECT_TRUE(log.Contains("KVSALIAS restored from its saved copy"));
  EXPECT_TRUE(Exists("KVSALIAS.KV2"));
  EXPECT_FALSE(Exists("SAVALIAS.KV2"));
  EXPECT_EQ(Mode("KVSALIAS.KV2"), 0600u);
}

// A save killed once its journal is complete leaves that journal in the
// configuration folder. The next load recovers it before reading the
// tables, also when that load saves nothing (and so would never open the
// folder's transaction manager on its own).
TEST_F(ConfigurationSwapTest, AJournalLeftByASaveIsRecoveredBeforeTheTablesAreRead) {
  auto journalNames = [&] {
    std::vector<std::string> names;
    std::vector<os::TkvFolderEntry> entries;
    EXPECT_TRUE(os::TkvFileSystem::Default().ListFolder(dir.str(), entries).ok());
    for (const auto& entry : entries) {
      if (IsJournalFileName(entry.name)) names.push_back(entry.name);
    }
    return names;
  };
  {
    TkvConfigurationOptions options;
    options.environment = &faultEnvironment;
    auto configuration = Loaded(options);
    SaveOne(*configuration);
    // A probe run finds the first operation after the journal's second sync
    // (its records, then its complete state).
    std::uint64_t start = fault.OperationCount();
    AddNews(*configuration);
    ASSERT_EQ(configuration->SaveAliases(), 0);
    std::uint64_t offset = 0;
    int journalSyncs = 0;
    for (const os::TkvFaultOperation& op : fault.Operations()) {
      if (op.number <= start) continue;
      if (journalSyncs == 2) {
        offset = op.number - start;
        break;
      }
      if (op.kind == "Sync" && op.path.size() > 4 && op.path.substr(op.path.size() - 4) == ".KV$") ++journalSyncs;
    }
    ASSERT_GT(offset, 0u);
    SaveOne(*configuration);
    start = fault.OperationCount();
    AddNews(*configuration);
    fault.InjectFault(start + offset, os::TkvFault::Kill);
    EXPECT_NE(configuration->SaveAliases(), 0);
    ASSERT_TRUE(fault.Killed());
  }
  ASSERT_EQ(journalNames().size(), 1u);

  // The restart removes the recovered journal before it opens any
  // configuration table to read it.
  class OpenOrder final : public os::TkvForwardingFileSystem {
   public:
    using TkvForwardingFileSystem::TkvForwardingFileSystem;
    std::unique_ptr<os::TkvFile> Open(const std::string& path, const os::TkvOpenOptions& options,
                                      os::TkvIoStatus& status) override {
      events.push_back("open " + path.substr(path.find_last_of('/') + 1));
      return Base().Open(path, options, status);
    }
    os::TkvIoStatus Remove(const std::string& path) override {
      events.push_back("remove " + path.substr(path.find_last_of('/') + 1));
      return Base().Remove(path);
    }
    std::vector<std::string> events;
  };
  const std::string journal = journalNames().front();
  OpenOrder order{os::TkvFileSystem::Default()};
  os::TkvTestEnvironment orderEnvironment(&order);
  TkvConfigurationOptions options;
  options.environment = &orderEnvironment;
  auto configuration = Make(options);
  configuration->Load("", "ServerEngine");
  const auto removed = std::find(order.events.begin(), order.events.end(), "remove " + journal);
  const auto firstRead = std::find(order.events.begin(), order.events.end(), "open KVSALIAS.KV2");
  ASSERT_NE(removed, order.events.end());
  ASSERT_NE(firstRead, order.events.end());
  EXPECT_LT(removed - order.events.begin(), firstRead - order.events.begin());
  EXPECT_TRUE(journalNames().empty());
  EXPECT_TRUE(log.Contains("Complete journal file found!"));
  std::vector<std::string> names;
  for (const TkvAliasItem& item : configuration->Aliases().Items()) names.push_back(item.name);
  EXPECT_EQ(names, std::vector<std::string>{"MUSIC"});
}

TEST_F(ConfigurationSwapTest, ASaveFailingHalfWayLeavesThePreviousTable) {
  {
    TkvConfigurationOptions options;
    options.environment = &faultEnvironment;
    auto configuration = Loaded(options);
    SaveOne(*configuration);
    std::uint64_t start = fault.OperationCount();
    AddNews(*configuration);
    ASSERT_EQ(configuration->SaveAliases(), 0);
    const std::uint64_t offset = SecondRename(fault.Operations(), start);
    ASSERT_GT(offset, 0u);
    SaveOne(*configuration);
    start = fault.OperationCount();
    AddNews(*configuration);
    fault.InjectFault(start + offset, os::TkvFault::IoError);
    EXPECT_NE(configuration->SaveAliases(), 0);
    EXPECT_FALSE(fault.Killed());
    // The running server keeps its list; the table is the one before.
    EXPECT_EQ(configuration->Aliases().Count(), 2u);
  }
  EXPECT_TRUE(Exists("KVSALIAS.KV2"));
  EXPECT_FALSE(Exists("SAVALIAS.KV2"));
  EXPECT_FALSE(Exists("XXSALIAS.KV2"));
  EXPECT_TRUE(log.Contains("KVSALIAS could not be saved"));
  EXPECT_EQ(AliasNamesAfterRestart(), std::vector<std::string>{"MUSIC"});
}

TEST_F(ConfigurationSwapTest, EveryOperationOfASaveMayFailWithoutLosingTheTable) {
  // Each run starts from the same state: a configuration just loaded over
  // the fault layer, the table holding {MUSIC}; then NEWS is added and
  // saved with a fault at one operation of the save.
  auto run = [&](std::uint64_t faultAt) -> std::pair<std::uint64_t, std::int32_t> {
    TkvConfigurationOptions options;
    options.environment = &faultEnvironment;
    auto configuration = Loaded(options);
    SaveOne(*configuration);
    const std::uint64_t start = fault.OperationCount();
    AddNews(*configuration);
    if (faultAt > 0) fault.InjectFault(start + faultAt, os::TkvFault::IoError);
    const std::int32_t code = configuration->SaveAliases();
    fault.ClearFault();
    return {fault.OperationCount() - start, code};
  };
  const auto [length, probe] = run(0);
  ASSERT_EQ(probe, 0);
  ASSERT_GT(length, 3u);
  for (std::uint64_t at = 1; at <= length; ++at) {
    SCOPED_TRACE(at);
    const std::int32_t code = run(at).second;
    // Whatever failed, the table is one of the two states, complete: the
    // new one exactly when the save answered success.
    TkvConfigTables tables(bm, os::TkvFileSystem::Default(), dir.str());
    std::size_t rows = 0;
    ASSERT_TRUE(tables.Read(TkvConfigTable::Alias, [&](const TkvConfigRow&) { ++rows; }));
    EXPECT_EQ(rows, code == 0 ? 2u : 1u) << "result " << code;
  }
}

// ---- the engine's side ----------------------------------------------------------

TEST(EngineConfigurationTest, CollectAndMaxRamSaveTheGeneralSettingsOnceLoaded) {
  test::TempDir folder;
  TkvServerEngineOptions options;
  options.configDir = folder.str();
  auto engine = std::make_unique<test::TestEngine>(options);
  // Before loading nothing is written; the values are where loading starts.
  engine->SetMaxRAM(50);
  engine->SetCollectGarbage(true);
  EXPECT_FALSE(os::TkvFileSystem::Default().Exists(folder.file("KVSINFO.KV2")));
  engine->Startup();
  ASSERT_EQ(engine->State(), TkvComponentState::Started);
  EXPECT_TRUE(engine->Configuration().Loaded());
  EXPECT_EQ(engine->MaxRAM(), 50u);
  EXPECT_TRUE(engine->CollectTimerActive());
  engine->SetMaxRAM(77);
  engine->SetCollectFrequency(60000);
  engine->SetCollectGarbage(false);
  EXPECT_EQ(engine->BufferManager().MaxRAMBytes(), 77ull * 1'048'576);
  engine->Shutdown();
  engine.reset();

  TkvBufferManager bm(folder.str());
  TkvServerConfiguration configuration(bm);
  configuration.SetConfigDir(folder.str());
  configuration.Load("", "ServerEngine");
  EXPECT_EQ(configuration.General().MaxRAM, 77u);
  EXPECT_EQ(configuration.General().CollectFreq, 60000);
  EXPECT_FALSE(configuration.General().CollectEnabld);
}

TEST(EngineConfigurationTest, ReadOnlyAndNoAutoSaveAreGeneralSettings) {
  test::TestEngine engine;
  engine.Configuration().ChangeGeneral([](TkvGeneralSettings& g) { g.ReadOnly = true; });
  EXPECT_TRUE(engine.IsReadOnly());
  engine.SetReadOnly(false);
  EXPECT_FALSE(engine.Configuration().General().ReadOnly);
  engine.SetNoAutoSaveCfg(true);
  EXPECT_TRUE(engine.Configuration().NoAutoSaveCfg());
}

}  // namespace
}  // namespace tabulon
