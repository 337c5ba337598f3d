// User-defined index libraries: a shared object built beside the tests is
// named in the configuration, loaded, and its routines order the
// user-defined index of a real table; whatever is missing raises server
// error 171.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/exceptions.h"
#include "config_test_util.h"
#include "engine/user_index_library.h"
#include "storage/field_value.h"
#include "storage/key_path.h"
#include "storage/table_store.h"

namespace tabulon {
namespace {

constexpr const char* kLibrary = TABULON_TEST_USER_KEYS_LIBRARY;
constexpr const char* kNoRoutines =
    "A table needed some user defined routines but they were not found in the server configuration";

// The error number and text of what fn raises (0 when nothing).
std::pair<int, std::string> Raised(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const EkvException& e) {
    return {e.ErrorNumber(), e.what()};
  }
  return {0, ""};
}

class UserIndexTest : public test::ConfigFixture {
 protected:
  TkvKeyProcItem Entry(std::string library, std::string compare = "TestCompareKey") const {
    return {dir.str(), "Songs", 1, std::move(library), "TestBuildKey", std::move(compare)};
  }

  static TkvDataDictionary Dictionary() {
    TkvDataDictionary d;
    d.SetTableName("Songs");
    d.AddFieldDesc("Id", "", kvtInt32, 0, 0, false);
    d.AddFieldDesc("Title", "", kvtShortString, 20, 0, false);
    d.AddUserIndex("ByIdDown", "highest first", 0, 4, true, true, false);
    return d;
  }

  void CreateSongs(TkvServerConfiguration& configuration, const std::vector<std::int32_t>& ids) {
    TkvDataDictionary d = Dictionary();
    configuration.AttachUserKeyRoutines(d, dir.str());
    TkvBlockTransaction txn(1);
    auto store = TkvTableStore::Create(bm, dir.str(), d, txn);
    for (std::int32_t id : ids) {
      std::vector<std::byte> record(store->RecordLength());
      d.ClearRecord(record);
      std::byte bytes[4];
      StoreValue(bytes, id);
      d.SetField(record, 0, bytes);
      ASSERT_TRUE(store->InsertRecord(txn, record).ok());
    }
    bm.Commit(txn);
    store->Close();
  }

  // The Id fields along an index of the table.
  static std::vector<std::int32_t> Walk(TkvTableStore& store, std::int32_t index) {
    std::vector<std::int32_t> ids;
    std::vector<std::byte> record(store.RecordLength());
    TkvKeyPath path;
    while (store.NextKey(nullptr, index, path)) {
      store.ReadRecord(nullptr, path.reference, record);
      ids.push_back(LoadValue<std::int32_t>(record.data()));
    }
    return ids;
  }
};

TEST_F(UserIndexTest, TheLibrarysRoutinesOrderTheIndexOfARealTable) {
  {
    // The entry is stored in "KVSINDEX" and read back by the next start.
    auto configuration = Loaded();
    configuration->KeyProcs().Add(Entry(kLibrary));
    ASSERT_EQ(configuration->SaveKeyProcs(), 0);
  }
  auto configuration = Loaded();
  ASSERT_EQ(configuration->KeyProcs().Count(), 1u);
  CreateSongs(*configuration, {5, 1, 9, -3, 7});

  auto store = TkvTableStore::Open(bm, dir.str(), "songs", TkvOpenMode::ReadWrite, TkvShareMode::Exclusive,
                                   os::TkvFileSystem::Default(), configuration->UserRoutineSource(dir.str()));
  EXPECT_EQ(Walk(*store, 0).size(), 5u);
  // Highest first; a record whose routine builds no key is not indexed.
  EXPECT_EQ(Walk(*store, 1), (std::vector<std::int32_t>{9, 7, 5, 1}));
  store->Close();
  store.reset();

  // Without the routines the table cannot be opened.
  EXPECT_EQ(Raised([&] { TkvTableStore::Open(bm, dir.str(), "Songs", TkvOpenMode::ReadOnly, TkvShareMode::Shared); })
                .first,
            171);
}

TEST_F(UserIndexTest, ABareLibraryNameIsTakenFromTheConfigurationFolder) {
  std::filesystem::copy_file(kLibrary, dir.path() / "station_keys.so");
  auto configuration = Loaded();
  configuration->KeyProcs().Add(Entry("station_keys.so"));
  const auto routines = configuration->UserKeyRoutines(dir.str(), "SONGS.KV2", 1);
  ASSERT_NE(routines, nullptr);
  std::uint8_t record[8] = {42, 0, 0, 0};
  std::uint8_t key[4] = {};
  EXPECT_EQ(routines->buildKey(1, record, 8, key, 4), 1);
  EXPECT_EQ(key[0], 42);
  EXPECT_EQ(TkvUserIndexLibrary::LibraryPath("station_keys.so", "/home/x"), "/home/x/station_keys.so");
  EXPECT_EQ(TkvUserIndexLibrary::LibraryPath("/opt/keys.so", "/home/x"), "/opt/keys.so");
}

TEST_F(UserIndexTest, AMissingEntryLibraryOrRoutineRaises171) {
  struct Case {
    const char* what;
    TkvKeyProcItem entry;
    std::int32_t index;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"no entry for the index", Entry(kLibrary), 2, "No user-defined index routines"},
      {"missing library", Entry(dir.file("no_such_library.so")), 1, "cannot be loaded"},
      {"missing routine", Entry(kLibrary, "NoSuchRoutine"), 1, "NoSuchRoutine"},
      {"empty routine name", Entry(kLibrary, ""), 1, "cannot be loaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto configuration = Make();
    configuration->KeyProcs().Add(c.entry);
    const auto [number, text] = Raised([&] { configuration->UserKeyRoutines(dir.str(), "Songs", c.index); });
    EXPECT_EQ(number, 171);
    EXPECT_EQ(text, kNoRoutines);
    EXPECT_TRUE(log.Contains(c.logged));
    // Opening a table through the configuration fails the same way.
    TkvDataDictionary d = Dictionary();
    if (c.index == 1) {
      EXPECT_EQ(Raised([&] { configuration->AttachUserKeyRoutines(d, dir.str()); }).first, 171);
    }
  }
}

}  // namespace
}  // namespace tabulon
