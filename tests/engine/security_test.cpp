// The security check: every right against every action through the
// operation frame, the monitor's choice of objects, log-ins against the
// configuration's users, and the configuration tables closed to clients.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <utility>

#include "base/result_codes.h"
#include "config_test_util.h"
#include "engine/config_tables.h"
#include "engine/path_policy.h"
#include "engine/security_monitor.h"
#include "engine_test_util.h"
#include "storage/scramble.h"

namespace tabulon {
namespace {

using test::TestEngine;

// The rights each action needs, as the operator documentation lists them;
// every other action code needs none.
const std::map<int, std::uint8_t>& NeededRights() {
  using namespace user_rights;
  // Built on the first call and then handed out by reference, so find() and end() from separate
  // calls belong to the same map. The keys are bare action codes, which keeps this list
  // independent of the engine's own table.
  static const std::map<int, std::uint8_t> table = {
      {0, Read},   {2, Insert},  {5, Read | Update}, {8, Delete},
      {11, Read},  {12, Update}, {14, Delete},       {16, Insert},
      {18, Read | Insert | Update | Delete},         {20, Update | Delete},
      {22, Read | Insert | Update},                  {24, Read | Insert | Update},
      {26, Read | Update},       {29, Read},         {32, Delete},
      {34, Insert}, {45, Insert}, {48, Read},        {51, Update},
      {54, Delete}, {57, Update}, {60, Read},        {66, Insert}};
  return table;
}

// Runs the monitor against an engine whose user list has one user for each combination of rights.
// Members are destroyed in reverse order, so the monitor goes before the engine, and the flag its
// lambda reads outlives both.
class SecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.Startup();
    ASSERT_EQ(engine.State(), TkvComponentState::Started);
    monitor.SetServerEngine(&engine);
    engine.secure = true;
    // The user's name carries the bit mask in decimal: U0 has no right at all. ClientWith builds
    // the same name, so both must change together.
    for (int rights = 0; rights <= user_rights::All; ++rights) {
      engine.users.push_back({"U" + std::to_string(rights), "", "", 1, static_cast<std::uint8_t>(rights)});
    }
  }
  void TearDown() override { monitor.SetServerEngine(nullptr); }

  // A client of the user with these rights, and a database of its session.
  std::pair<std::uint32_t, std::shared_ptr<test::TestDatabase>> ClientWith(int rights) {
    // The steps build on one another: the client's id makes the caller that opens the session, and
    // the session is where the database is added.
    std::uint32_t id = 0, hash = 0;
    EXPECT_EQ(engine.ClientAdd("c", "U" + std::to_string(rights), 0, id, hash), result::Success);
    std::uint32_t session = 0;
    EXPECT_EQ(engine.SessionAdd(TkvCaller::Client(id), id, 0, session), result::Success);
    return {id, engine.AddDatabase(session)};
  }

  // What the monitor asks through its lambda when it checks, so a test can switch security off
  // midway. It is not engine.secure, a flag of the engine that SetUp turns on and the tests leave
  // alone.
  bool secure = true;
  TestEngine engine{test::Options(nullptr, 0)};
  TkvSecurityMonitor monitor{[this] { return secure; }};
};

TEST_F(SecurityTest, EveryRightAgainstEveryAction) {
  for (int rights = 0; rights <= user_rights::All; ++rights) {
    auto [clientId, database] = ClientWith(rights);
    ASSERT_NE(database, nullptr);
    const TkvCaller caller = TkvCaller::Client(clientId);
    for (int action = 0; action < engine_action::kSetSize; ++action) {
      SCOPED_TRACE("rights " + std::to_string(rights) + ", action " + std::to_string(action));
      const auto needed = NeededRights().find(action);
      // All the needed bits must be held, not just one of them. Action 5 needs Read and Update: a
      // user with Read alone gives rights & needed == Read, which differs from needed, so
      // InsufficientRights is expected.
      const bool allowed = needed == NeededRights().end() || (rights & needed->second) == needed->second;
      const std::int32_t expected = allowed ? result::Success : result::InsufficientRights;
      // The database's check takes the rights of the client owning it.
      EXPECT_EQ(engine.RunOnClient(caller, clientId, [] { return 0; }, action), expected);
      EXPECT_EQ(engine.RunOnDatabase(caller, database->Id(), [] { return 0; }, action), expected);
    }
  }
}

TEST_F(SecurityTest, ClientWithoutDeleteCanReadButNotDelete) {
  auto [clientId, database] = ClientWith(user_rights::Read | user_rights::Insert | user_rights::Update);
  const TkvCaller caller = TkvCaller::Client(clientId);
  EXPECT_EQ(engine.RunOnDatabase(caller, database->Id(), [] { return 0; }, engine_action::TableDelete),
            result::InsufficientRights);
  EXPECT_EQ(engine.RunOnDatabase(caller, database->Id(), [] { return 0; }, engine_action::RecordDelete),
            result::InsufficientRights);
  EXPECT_EQ(engine.RunOnDatabase(caller, database->Id(), [] { return 0; }, engine_action::RecordRead), 0);
  // The same client on a server that is not secure: everything goes.
  secure = false;
  EXPECT_EQ(engine.RunOnDatabase(caller, database->Id(), [] { return 0; }, engine_action::TableDelete), 0);
}

TEST_F(SecurityTest, TheExtenderHearsExactlyTheActionsOfTheTable) {
  auto [clientId, database] = ClientWith(0);
  ASSERT_EQ(database->Extenders().size(), 1u);
  const TkvEngineActionSet& set = database->Extenders()[0]->Actions();
  for (int action = 0; action < engine_action::kSetSize; ++action) {
    EXPECT_EQ(set.Holds(action), NeededRights().count(action) == 1) << action;
    // at() throws for a code that is not in the map, so count() guards it. For such codes
    // RightsForAction has to give 0.
    EXPECT_EQ(RightsForAction(action), NeededRights().count(action) ? NeededRights().at(action) : 0) << action;
  }
  // Changing an alias's path asks what modifying an alias asks.
  EXPECT_EQ(kChangeAliasPathActions[0][0], engine_action::AliasDelete);
  // Each row holds a step's action and the code for its failure: row 0 the delete, row 1 the add.
  EXPECT_EQ(kChangeAliasPathActions[0][1], engine_action::AliasDeleteFailed);
  EXPECT_EQ(kChangeAliasPathActions[1][0], engine_action::AliasAdd);
  EXPECT_EQ(kChangeAliasPathActions[1][1], engine_action::AliasAddFailed);
}

// Says that its table is temporary without one being built, so the monitor's choice can be tried
// on a cursor constructed by hand.
class TemporaryCursor : public TkvSrBaseCursor {
 public:
  using TkvSrBaseCursor::TkvSrBaseCursor;

 protected:
  bool TableIsTemporary() const override { return true; }
};

TEST_F(SecurityTest, CursorsOverTemporaryTablesAreNotChecked) {
  auto [clientId, database] = ClientWith(0);
  auto stored = engine.AddCursor(database);
  ASSERT_EQ(stored->Extenders().size(), 1u);
  EXPECT_EQ(engine.RunOnCursor(TkvCaller::Client(clientId), stored->Id(), [] { return 0; }), 0);
  // The pointer from shared_from_this() is cast to the client type that owns cursors. The static
  // cast checks nothing, so it relies on Client() really being a TkvSrClient.
  auto owner = std::static_pointer_cast<TkvSrClient>(database->Client().shared_from_this());
  TemporaryCursor temporary(owner, 0);
  EXPECT_EQ(monitor.MakeExtender(temporary), nullptr);
  EXPECT_EQ(monitor.ClassName(), "TkvSecurityMonitor");
}

// ---- log-ins against the configuration's users ------------------------------------------

// The engine with its real configuration seams and the frame opened.
class FrameEngine : public TkvServerEngine {
 public:
  using TkvServerEngine::TkvServerEngine;
  // Shuts the engine down while the object is still a whole FrameEngine, before the base class
  // destructor starts.
  ~FrameEngine() override { Destroy(); }
  std::int32_t RunOnClient(const TkvCaller& caller, std::uint32_t id, int action) {
    return RunOperation<TkvSrClient>(caller, id, TkvFrame{}.Action(action), [](TkvSrClient&) { return 0; });
  }
};

// The engine takes its users and its secure setting from a real configuration with a temporary
// folder. The folder is declared before the engine, so it is still there while the engine shuts
// down.
class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TkvServerEngineOptions options = test::Options(nullptr, 0);
    options.configDir = folder.str();
    engine = std::make_unique<FrameEngine>(options);
    engine->Startup();
    ASSERT_EQ(engine->State(), TkvComponentState::Started);
    engine->Configuration().ChangeGeneral([](TkvGeneralSettings& g) { g.IsSecure = true; });
  }
  std::int32_t Add(std::string_view user, std::uint32_t& hash) {
    std::uint32_t id = 0;
    return engine->ClientAdd("c", user, 0, id, hash);
  }

  test::TempDir folder;
  std::unique_ptr<FrameEngine> engine;
};

TEST_F(LoginTest, AUserWithoutPasswordNeverLogsIn) {
  // The default administrator got no initial password.
  ASSERT_EQ(engine->Configuration().Users().PasswordHashOf("ADMIN"), kNoPasswordHash);
  // A marker value: it must still be there after the refusal, which shows that a failed log-in
  // does not write the hash.
  std::uint32_t hash = 7;
  EXPECT_EQ(Add("ADMIN", hash), result::UnknownUserOrPassword);
  EXPECT_EQ(hash, 7u);
  EXPECT_EQ(engine->ClientCount(), 0u);

  engine->Configuration().Users().Add({"bob", "", "", PasswordHash("pw"), user_rights::Read});
  // The entry was added as "bob" and is found as "BOB", so case does not matter. The call hands
  // back the hash stored in the entry.
  EXPECT_EQ(Add("BOB", hash), 0);
  EXPECT_EQ(hash, PasswordHash("pw"));
  EXPECT_EQ(Add("nobody", hash), result::UnknownUserOrPassword);
  // Nobody at all is listed: still nobody gets in.
  engine->Configuration().Users().Clear();
  // The user bob got in a moment ago, so this shows that a log-in goes by the list as it is now.
  EXPECT_EQ(Add("bob", hash), result::UnknownUserOrPassword);
  EXPECT_EQ(Add("", hash), result::UnknownUserOrPassword);
}

TEST_F(LoginTest, ANonSecureServerTakesAnyUserWithHashZero) {
  engine->Configuration().ChangeGeneral([](TkvGeneralSettings& g) { g.IsSecure = false; });
  std::uint32_t hash = 7;
  EXPECT_EQ(Add("whoever", hash), 0);
  EXPECT_EQ(hash, 0u);
}

TEST_F(LoginTest, ClientsCarryTheRightsOfTheirUserEntry) {
  // Read and Update without Insert or Delete: enough for ClientRead, not for AliasDelete or
  // AliasAdd. The entry must exist before the log-in, or the secure server refuses the name.
  engine->Configuration().Users().Add({"ed", "Editor", "Ed", PasswordHash("x"), user_rights::Read | user_rights::Update});
  TkvSecurityMonitor monitor;  // asks the engine's configuration
  monitor.SetServerEngine(engine.get());
  std::uint32_t id = 0, hash = 0;
  ASSERT_EQ(engine->ClientAdd("c", "ed", 0, id, hash), 0);
  const TkvCaller caller = TkvCaller::Client(id);
  EXPECT_EQ(engine->RunOnClient(caller, id, engine_action::ClientRead), 0);
  EXPECT_EQ(engine->RunOnClient(caller, id, engine_action::AliasDelete), result::InsufficientRights);
  EXPECT_EQ(engine->RunOnClient(caller, id, engine_action::AliasAdd), result::InsufficientRights);
  // The check follows the setting as it is now.
  engine->Configuration().ChangeGeneral([](TkvGeneralSettings& g) { g.IsSecure = false; });
  EXPECT_EQ(engine->RunOnClient(caller, id, engine_action::AliasDelete), 0);
  monitor.SetServerEngine(nullptr);
}

// ---- the configuration tables are closed to clients --------------------------------------

TEST(ConfigurationTableTest, TheTablesAreKnownByNameInAnyCaseAndByFolder) {
  struct Case {
    const char* name;
    bool configuration;
  };
  // The true names join KVS, SAV or XXS with INFO, ALIAS, USER or INDEX, whatever the case or
  // extension. The false ones include near misses: a letter too many (KVSUSERS), one too few
  // (KVSINF), a letter in front (XKVSUSER), another prefix (ABCALIAS) and a separator (KVS_USER).
  const std::vector<Case> names = {
      {"KVSINFO", true},   {"kvsalias", true}, {"KvSuSeR", true},   {"KVSINDEX", true}, {"SAVALIAS", true},
      {"savinfo", true},   {"XXSUSER", true},  {"xxsIndex", true},  {"KVSUSER.KV2", true}, {"kvsuser.xyz", true},
      {"KVSUSERS", false}, {"KVS", false},     {"KVSINF", false},   {"XKVSUSER", false}, {"ABCALIAS", false},
      {"KVS_USER", false}, {"", false},        {"SONGS", false},    {"KVSALIASX.KV2", false}};
  for (const Case& c : names) {
    EXPECT_EQ(IsConfigurationTableName(c.name), c.configuration) << c.name;
    // The same names choose the second scrambling pad, so a save copy reads
    // with the pad it was written with.
    const std::string name(c.name);
    // A name without a dot gets an extension: SONGS becomes /home/SONGS.KV2, while kvsuser.xyz
    // keeps its own. The empty name becomes /home/.KV2, which must not pick the second pad.
    const std::string file = "/home/" + name + (name.find('.') == std::string::npos ? ".KV2" : "");
    EXPECT_EQ(UsesSecondPad(file), c.configuration) << file;
  }

  test::TempDir home;
  test::TempDir elsewhere;
  std::filesystem::create_directory(home.path() / "station");
  std::filesystem::create_directory_symlink(home.path(), elsewhere.path() / "link");
  TkvBufferManager bm(home.str());
  TkvServerConfiguration configuration(bm);
  configuration.SetConfigDir(home.str());
  // One folder spelled in four ways, then two others. The folder "station" lies inside the
  // configuration folder, which is not enough: the table must be in that very folder.
  const std::vector<std::pair<std::string, bool>> folders = {
      {home.str(), true},
      {home.str() + "/.", true},
      {home.str() + "/station/..", true},
      {elsewhere.file("link"), true},  // the same folder through a link
      {home.file("station"), false},
      {elsewhere.str(), false}};
  for (const auto& [folder, same] : folders) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(configuration.IsConfigurationTable(folder, "kvsUser"), same);
    EXPECT_EQ(configuration.IsConfigurationTable(folder, "XXSINFO"), same);
    // Folder and name must both fit: SONGS stays an ordinary table even in the configuration
    // folder.
    EXPECT_FALSE(configuration.IsConfigurationTable(folder, "SONGS"));
  }
}

TEST(ConfigurationTableTest, AFolderIsTheSameByCanonicalPathOrByDeviceAndInode) {
  auto id = [](std::string path, bool known, std::uint64_t device, std::uint64_t inode) {
    return TkvFolderIdentity{std::move(path), known, device, inode};
  };
  struct Case {
    const char* what;
    TkvFolderIdentity a;
    TkvFolderIdentity b;
    bool same;
  };
  // Equal canonical paths settle it, whatever the ids say: /home with inode 100 and /home with
  // inode 101 are the same. For different paths both ids must be known and both device and inode
  // must agree, so 8/100 against 8/100 fails when one side is marked unknown.
  const Case cases[] = {
      {"one path, one file", id("/home", true, 8, 100), id("/home", true, 8, 100), true},
      {"one path, ids unknown", id("/home", false, 0, 0), id("/home", true, 8, 100), true},
      {"one path, replaced since", id("/home", true, 8, 100), id("/home", true, 8, 101), true},
      {"a bind mount", id("/home", true, 8, 100), id("/mnt/home", true, 8, 100), true},
      {"same inode on another device", id("/home", true, 8, 100), id("/mnt/home", true, 9, 100), false},
      {"another inode on the device", id("/home", true, 8, 100), id("/srv", true, 8, 101), false},
      {"unknown ids never match", id("/home", false, 0, 0), id("/srv", false, 0, 0), false},
      {"one id unknown", id("/home", true, 8, 100), id("/srv", false, 8, 100), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameFolder(c.a, c.b), c.same) << c.what;
    EXPECT_EQ(SameFolder(c.b, c.a), c.same) << c.what;
  }

  // Read from real folders: a link gives another path but the same file.
  test::TempDir home;
  test::TempDir elsewhere;
  std::filesystem::create_directory(home.path() / "station");
  std::filesystem::create_directory_symlink(home.path(), elsewhere.path() / "link");
  os::TkvFileSystem& fs = os::TkvFileSystem::Default();
  const TkvFolderIdentity real = FolderIdentity(fs, home.str());
  const TkvFolderIdentity linked = FolderIdentity(fs, elsewhere.file("link"));
  EXPECT_TRUE(real.hasFileId);
  EXPECT_EQ(real.canonical, linked.canonical);
  EXPECT_EQ(std::pair(real.device, real.inode), std::pair(linked.device, linked.inode));
  EXPECT_FALSE(SameFolder(real, FolderIdentity(fs, home.file("station"))));
  const TkvFolderIdentity missing = FolderIdentity(fs, home.file("missing"));
  EXPECT_FALSE(missing.hasFileId);
  // A folder that does not exist still gets a path, its parent's canonical path with the name
  // added, but no file id. It can therefore match by path alone.
  EXPECT_EQ(missing.canonical, real.canonical + "/missing");
}

}  // namespace
}  // namespace tabulon
