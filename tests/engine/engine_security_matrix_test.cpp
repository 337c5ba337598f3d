// The rights matrix at operation level: every database, alias and table
// operation that asks the security extenders for an action, run by a client
// of every combination of rights on a secure server. Allowed operations do
// their work; refused ones answer 10498 and change nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "database_test_util.h"
#include "engine/security_monitor.h"

namespace tabulon {
namespace {

using test::DatabaseFixture;
namespace r = user_rights;

// Runs a table of operations for a client of each rights value and compares every answer with what
// the rights predict. SetUp attaches the security monitor to the engine and lists one user per
// rights value, and SubjectWith turns such a user into a client with an open database and cursor.
// The checking flag, which the monitor reads through a callback, is off while subjects are made
// and removed, and on while the cases run. An administrator's client rebuilds table "W" before
// each case and clears up after the alias and rename cases. A second test shows a table that stays
// closed to full rights.
class SecurityMatrixTest : public DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    monitor.SetServerEngine(&engine);
    engine.secure = true;
    for (int rights = 0; rights <= r::All; ++rights) {
      // The name carries the rights value, so "U0" is the user with no rights at all. SubjectWith
      // builds the same name to log in, so the two must stay in step.
      engine.users.push_back({"U" + std::to_string(rights), "", "", 1, static_cast<std::uint8_t>(rights)});
    }
    // Holds the same rights as the last numbered user, but under a name of its own, so that set-up
    // work never runs as the user under test.
    engine.users.push_back({"ADMIN", "", "", 1, r::All});
    folder = Folder("db");
    Alias("DB", folder);
  }
  void TearDown() override {
    // The monitor is a member of this class and is destroyed before the engine, which belongs to
    // the base. It has to be detached first, or the engine would be left with a monitor that is
    // gone.
    monitor.SetServerEngine(nullptr);
    DatabaseFixture::TearDown();
  }

  // Everything one case works with: a client of the rights, its database
  // and a cursor on table "T" of that database.
  struct Subject {
    std::uint32_t client = 0;
    TkvCaller caller = TkvCaller::Client(0);
    std::uint32_t db = 0;
    std::uint32_t cursor = 0;
  };

  // Logs in as the user with these rights and gives it a database and a cursor on "T". The
  // expectations do not stop the function, so after a failed step the identifiers concerned stay
  // 0.
  Subject SubjectWith(int rights) {
    Subject s;
    std::uint32_t hash = 0;
    EXPECT_EQ(engine.ClientAdd("c", "U" + std::to_string(rights), 0, s.client, hash), result::Success);
    s.caller = TkvCaller::Client(s.client);
    // Made while the check is off, so that every subject has them.
    checking = false;
    // With the check on, a client without the Read right would be refused here, and its cursor
    // cases would then fail for lack of a cursor instead of a right.
    EXPECT_EQ(engine.DatabaseOpen(s.caller, s.client, "DB", kOpenReadWrite, kShareShared, 0, s.db), result::Success);
    std::vector<std::byte> dictionary;
    std::uint32_t index = 0;
    engine.BuildTable(s.caller, s.db, true, test::SmallStream("T"), "T");
    EXPECT_EQ(engine.OpenTable(s.caller, s.db, "T", "", 0, kOpenReadWrite, kShareShared, 100, s.cursor, dictionary,
                               index),
              result::Success);
    checking = true;
    return s;
  }
  // Ends a subject made by SubjectWith. The check is off so that removal works the same for a
  // client without any rights, and it is on again before the next subject logs in.
  void Remove(const Subject& s) {
    checking = false;
    EXPECT_EQ(engine.ClientRemove(s.caller, s.client), result::Success);
    checking = true;
  }

  std::string folder;
  // Read by the monitor's callback at the time of each call, so changing it takes effect at once
  // without attaching the monitor again.
  bool checking = true;
  TkvSecurityMonitor monitor{[this] { return checking; }};
};

struct Case {
  const char* operation;
  // A mask of user_rights bits. All of them must be held; one out of two is not enough.
  std::uint8_t needs;
  // Runs the operation for the subject; answers its code. A table named
  // "W" exists (made by the fixture) before each case.
  std::function<std::int32_t(TkvServerEngine&, const test::DatabaseFixture&, std::uint32_t, const TkvCaller&,
                             std::uint32_t, std::uint32_t)>
      run;
};

TEST_F(SecurityMatrixTest, EveryRightAgainstEveryOperation) {
  using E = TkvServerEngine;
  // A second folder, apart from the one behind "DB", for the cases that need another path to open
  // or to point an alias at.
  const std::string other = Folder("other");
  // Set-up and clean-up of each case run as the administrator's client.
  std::uint32_t admin = 0, hash = 0;
  ASSERT_EQ(engine.ClientAdd("a", "ADMIN", 0, admin, hash), result::Success);
  std::uint32_t adminDb = 0;
  ASSERT_EQ(engine.DatabaseOpen(TkvCaller::Client(admin), admin, "DB", kOpenReadWrite, kShareShared, 0, adminDb),
            result::Success);
  const TkvCaller op = TkvCaller::Client(admin);
  // Several lambdas capture the administrator's identifiers and the other folder by reference, so
  // the table must not outlive this test body. New cases must leave the aliases and tables as they
  // found them, because each one runs again for the next subject.
  const Case cases[] = {
      {"DatabaseOpen", r::Read,
       [](E& e, auto&, std::uint32_t c, const TkvCaller& k, std::uint32_t, std::uint32_t) {
         std::uint32_t id = 0;
         return e.DatabaseOpen(k, c, "DB", kOpenReadWrite, kShareShared, 0, id);
       }},
      {"DatabaseOpenNoAlias", r::Read,
       [&](E& e, auto&, std::uint32_t c, const TkvCaller& k, std::uint32_t, std::uint32_t) {
         std::uint32_t id = 0;
         return e.DatabaseOpenNoAlias(k, c, other, kOpenReadWrite, kShareShared, 0, id);
       }},
      {"DatabaseAliasList", r::Read,
       [](E& e, auto&, std::uint32_t c, const TkvCaller& k, std::uint32_t, std::uint32_t) {
         std::vector<std::byte> list;
         return e.DatabaseAliasList(k, c, list);
       }},
      {"DatabaseGetAliasPath", r::Read,
       [](E& e, auto&, std::uint32_t c, const TkvCaller& k, std::uint32_t, std::uint32_t) {
         std::string path;
         return e.DatabaseGetAliasPath(k, c, "DB", path);
       }},
      {"DatabaseAddAlias", r::Insert,
       [&](E& e, auto&, std::uint32_t c, const TkvCaller& k, std::uint32_t, std::uint32_t) {
         const std::int32_t code = e.DatabaseAddAlias(k, c, "NEWALIAS", other, false);
         // The alias has to go, since the next subject with the Insert right adds the same name.
         // After a refusal there is nothing to delete.
         if (code == result::Success) e.DatabaseDeleteAlias(op, admin, "NEWALIAS");
         return code;
       }},
      {"DatabaseDeleteAlias", r::Delete,
       [&](E& e, auto&, std::uint32_t c, const TkvCaller& k, std::uint32_t, std::uint32_t) {
         e.DatabaseAddAlias(op, admin, "GOING", other, false);
         const std::int32_t code = e.DatabaseDeleteAlias(k, c, "GOING");
         // Needed when the subject was refused and the alias is still there. After an allowed
         // delete this call finds no alias, and its answer is ignored.
         e.DatabaseDeleteAlias(op, admin, "GOING");
         return code;
       }},
      {"DatabaseModifyAlias", r::Delete | r::Insert,
       [&](E& e, auto&, std::uint32_t c, const TkvCaller& k, std::uint32_t, std::uint32_t) {
         e.DatabaseAddAlias(op, admin, "MOD", other, false);
         // The code is kept before the clean-up, so the administrator's delete below cannot hide
         // the subject's answer.
         const std::int32_t code = e.DatabaseModifyAlias(k, c, "MOD", "", other, true);
         e.DatabaseDeleteAlias(op, admin, "MOD");
         return code;
       }},
      {"DatabaseChgAliasPath", r::Delete | r::Insert,
       [&](E& e, auto&, std::uint32_t c, const TkvCaller& k, std::uint32_t, std::uint32_t) {
         e.DatabaseAddAlias(op, admin, "CHG", other, false);
         const std::int32_t code = e.DatabaseChgAliasPath(k, c, "CHG", other, true);
         e.DatabaseDeleteAlias(op, admin, "CHG");
         return code;
       }},
      {"DatabaseTableExists", r::Read,
       [](E& e, auto&, std::uint32_t, const TkvCaller& k, std::uint32_t db, std::uint32_t) {
         bool exists = false;
         return e.DatabaseTableExists(k, db, "W", exists);
       }},
      {"DatabaseTableList", r::Read,
       [](E& e, auto&, std::uint32_t, const TkvCaller& k, std::uint32_t db, std::uint32_t) {
         std::vector<std::byte> list;
         return e.DatabaseTableList(k, db, "", list);
       }},
      {"DatabaseTableLockedExclusive", r::Read,
       [](E& e, auto&, std::uint32_t, const TkvCaller& k, std::uint32_t db, std::uint32_t) {
         bool locked = false;
         return e.DatabaseTableLockedExclusive(k, db, "W", locked);
       }},
      {"OpenTable", r::Read,
       [](E& e, auto&, std::uint32_t, const TkvCaller& k, std::uint32_t db, std::uint32_t) {
         std::uint32_t cursor = 0, index = 0;
         std::vector<std::byte> dictionary;
         const std::int32_t code =
             e.OpenTable(k, db, "W", "", 0, kOpenReadWrite, kShareShared, 0, cursor, dictionary, index);
         // A cursor left open would stay on "W" during the later cases, which rebuild, empty,
         // rename and delete that table.
         if (code == result::Success) e.CursorClose(k, cursor);
         return code;
       }},
      {"GetTableDictionary", r::Read,
       [](E& e, auto&, std::uint32_t, const TkvCaller& k, std::uint32_t db, std::uint32_t) {
         std::vector<std::byte> dictionary;
         return e.GetTableDictionary(k, db, "W", dictionary);
       }},
      {"GetTableVersion", r::Read,
       [](E& e, auto&, std::uint32_t, const TkvCaller& k, std::uint32_t db, std::uint32_t) {
         std::uint32_t version = 0;
         return e.GetTableVersion(k, db, "W", version);
       }},
      {"BuildTable", r::Insert,
       [](E& e, auto&, std::uint32_t, const TkvCaller& k, std::uint32_t db, std::uint32_t) {
         return e.BuildTable(k, db, true, test::SmallStream("W"), "W");
       }},
      {"DeleteTable", r::Delete,
       [](E& e, auto&, std::uint32_t, const TkvCaller& k, std::uint32_t db, std::uint32_t) {
         return e.DeleteTable(k, db, "W");
       }},
      {"EmptyTable", r::Delete,
       [](E& e, auto&, std::uint32_t, const TkvCaller& k, std::uint32_t db, std::uint32_t) {
         return e.EmptyTable(k, db, 0, "W");
       }},
      {"RenameTable", r::Update,
       [&](E& e, auto&, std::uint32_t, const TkvCaller& k, std::uint32_t db, std::uint32_t) {
         const std::int32_t code = e.RenameTable(k, db, "W", "W2");
         // Frees the target name for the next subject that may rename. "W" itself is built again
         // before the next case, whether or not the rename took place.
         if (code == result::Success) e.DeleteTable(op, adminDb, "W2");
         return code;
       }},
      {"IsTableLocked", r::Read,
       [](E& e, auto&, std::uint32_t, const TkvCaller& k, std::uint32_t, std::uint32_t cursor) {
         bool locked = false;
         return e.IsTableLocked(k, cursor, kLockRead, locked);
       }},
      // The bulk operations ask for the rights of what they do.
      {"DeleteRecords", r::Delete,
       [](E& e, auto&, std::uint32_t, const TkvCaller& k, std::uint32_t, std::uint32_t cursor) {
         // Works on the subject's own table "T" through its cursor, not on "W".
         return e.DeleteRecords(k, cursor);
       }},
      {"RecordGetBatch", r::Read,
       [](E& e, auto&, std::uint32_t, const TkvCaller& k, std::uint32_t, std::uint32_t cursor) {
         std::vector<std::byte> records;
         std::uint32_t got = 0;
         std::int32_t firstError = 0;
         // Asks for one record with a buffer size of one record length. Only the code of the call
         // itself is judged; firstError is received but not compared.
         return e.RecordGetBatch(k, cursor, 1, static_cast<std::uint32_t>(test::SmallLayout("T").RecordLength()),
                                 records, got, firstError);
       }},
      {"CopyRecords", r::Read | r::Insert,
       [](E& e, auto&, std::uint32_t, const TkvCaller& k, std::uint32_t db, std::uint32_t cursor) {
         std::uint32_t target = 0, index = 0;
         std::vector<std::byte> dictionary;
         std::int32_t code =
             e.OpenTable(k, db, "W", "", 0, kOpenReadWrite, kShareShared, 0, target, dictionary, index);
         // A client without Read is already refused here, with the same code that the copy would
         // give. One with Read but no Insert gets past this point and is refused by CopyRecords.
         if (code != result::Success) return code;
         code = e.CopyRecords(k, cursor, target, false);
         // Runs after a refused copy too, so the second cursor on "W" is closed on both paths.
         e.CursorClose(k, target);
         return code;
       }},
      {"AcqTableLock", r::Read | r::Update,
       [](E& e, auto&, std::uint32_t, const TkvCaller& k, std::uint32_t, std::uint32_t cursor) {
         const std::int32_t code = e.AcqTableLock(k, cursor, kLockWrite);
         // Runs after a refusal as well, and its answer is ignored. What counts is that a granted
         // write lock on "T" does not last into the next case.
         e.RelTableLock(k, cursor, true, kLockWrite);
         return code;
       }},
  };

  // The subject is made once per rights value and serves all cases, so a case that closed its
  // database or cursor would break those after it.
  for (int rights = 0; rights <= r::All; ++rights) {
    const Subject s = SubjectWith(rights);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.operation) + " with rights " + std::to_string(rights));
      // Built anew for each case, because an allowed DeleteTable or RenameTable takes "W" away
      // while a refused one leaves it. The administrator does it, so the subject's rights play no
      // part.
      ASSERT_EQ(engine.BuildTable(TkvCaller::Client(admin), adminDb, true, test::SmallStream("W"), "W"),
                result::Success);
      // Extra rights do no harm, missing ones do. For CopyRecords, which needs Read and Insert, a
      // client with Read alone gives Read, which differs from the mask, so a refusal is expected.
      const bool allowed = (rights & c.needs) == c.needs;
      const std::int32_t code = c.run(engine, *this, s.client, s.caller, s.db, s.cursor);
      EXPECT_EQ(code, allowed ? result::Success : result::InsufficientRights);
    }
    Remove(s);
  }
}

// The "TABULON" alias leads to the home folder; even a client with every
// right cannot reach the configuration tables through it.
TEST_F(SecurityMatrixTest, UserTableIsClosedEvenToTheAdministrator) {
  Alias("TABULON", Home());
  std::uint32_t admin = 0, hash = 0;
  ASSERT_EQ(engine.ClientAdd("a", "ADMIN", 0, admin, hash), result::Success);
  const TkvCaller caller = TkvCaller::Client(admin);
  std::uint32_t db = 0;
  // Opening the database must succeed, so that the refusals below come from the table and not from
  // the alias or folder.
  ASSERT_EQ(engine.DatabaseOpen(caller, admin, "TABULON", kOpenReadWrite, kShareShared, 0, db), result::Success);
  std::uint32_t cursor = 0, index = 0;
  std::vector<std::byte> dictionary;
  // The user holds every right and asks for read-only access, so neither a missing right nor the
  // wish to write explains the refusal.
  EXPECT_EQ(engine.OpenTable(caller, db, "KVSUSER", "", 0, kOpenReadOnly, kShareShared, 0, cursor, dictionary, index),
            result::InsufficientRights);
  EXPECT_EQ(engine.DeleteTable(caller, db, "KVSUSER"), result::InsufficientRights);
}

}  // namespace
}  // namespace tabulon
