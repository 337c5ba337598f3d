// Several clients work on one table at once: each writer thread has its own
// client, database and three cursors (sequential, by ID, by title) and runs
// client transactions of random inserts, changes, deletes, walks, bookmark
// returns and counts, committing some and rolling back the others. A model
// of the table (std::map) changes only when a commit succeeds; commit and
// check run under one mutex of the test, and after every commit full walks
// along every index must show exactly the model. Inside a transaction every
// answer is checked against the model overlaid with the transaction's own
// changes (a content lock keeps other writers out while the transaction
// holds it). Lock conflicts are expected and roll the transaction back. At
// the end the table's files must pass the integrity check behind
// "kvtool check".
//
// The runs are deterministic in their seeds (TABULON_PROPERTY_SEED
// overrides the base seed) and bounded in transactions; the threads'
// interleaving is not, so a finding names the seed and the operations of
// the transaction that met it. Runs with a planted engine fault (a lost
// commit, a rollback that keeps its changes, an index key that goes
// missing) must be reported, so the checks are known to bite. A second
// group adds reader threads that walk outside any transaction while the
// writers commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/cursor_access.h"
#include "engine_test_util.h"
#include "storage/dictionary_stream.h"
#include "storage/table_check.h"

namespace tabulon {
namespace {

constexpr std::int32_t kIdSpace = 80;  // small, so that inserts and changes meet taken keys
constexpr int kTitleCount = 12;
constexpr int kWriters = 3;
constexpr int kTransactionsPerWriter = 80;
constexpr std::int32_t kTimeoutMs = 400;
// Index numbers of the layout; 0 is the sequential path.
constexpr int kById = 1;
constexpr int kByTitle = 2;

struct Song {
  std::int32_t id = 0;
  std::string title;
  std::int32_t value = 0;
  bool operator==(const Song&) const = default;
};

std::string Describe(const Song& s) {
  return "{" + std::to_string(s.id) + "," + s.title + "," + std::to_string(s.value) + "}";
}
std::string Describe(const std::vector<Song>& songs) {
  std::string text;
  for (const Song& s : songs) text += Describe(s);
  return text;
}

using Model = std::map<std::int32_t, Song>;

// "SONGS": a unique index on ID, a title index with duplicates, an
// unindexed value and a check word over the other three, so that a torn or
// mixed-up record shows.
TkvDataDictionary Layout() {
  TkvDataDictionary d(4096);
  d.SetTableName("SONGS");
  d.AddFieldDesc("ID", "", kvtInt32, 0, 0, false);
  d.AddFieldDesc("Title", "", kvtShortString, 20, 0, false);
  d.AddFieldDesc("Value", "", kvtInt32, 0, 0, false);
  d.AddFieldDesc("Check", "", kvtInt32, 0, 0, false);
  const std::int32_t byId[] = {0};
  const std::int32_t byTitle[] = {1};
  d.AddCompositeIndex("ByID", "", 0, byId, {}, false, true, false);
  d.AddCompositeIndex("ByTitle", "", 0, byTitle, {}, true, true, false);
  return d;
}

std::int32_t CheckWord(const Song& s) {
  std::uint32_t h = 2166136261u;
  auto mix = [&](std::uint32_t v) { h = (h ^ v) * 16777619u; };
  mix(static_cast<std::uint32_t>(s.id));
  for (char c : s.title) mix(static_cast<unsigned char>(c));
  mix(static_cast<std::uint32_t>(s.value));
  return static_cast<std::int32_t>(h);
}

class Codec {
 public:
  Codec() : layout_(Layout()) {}
  std::size_t Length() const { return static_cast<std::size_t>(layout_.RecordLength()); }

  std::vector<std::byte> Encode(const Song& s) const {
    std::vector<std::byte> record(Length());
    layout_.ClearRecord(record);
    SetInt(record, 0, s.id);
    std::vector<std::byte> text(s.title.size() + 1);
    text[0] = static_cast<std::byte>(s.title.size());
    std::memcpy(text.data() + 1, s.title.data(), s.title.size());
    layout_.SetField(record, 1, text);
    SetInt(record, 2, s.value);
    SetInt(record, 3, CheckWord(s));
    return record;
  }
  // The song of a record; false when its length or check word is wrong.
  bool Decode(const std::vector<std::byte>& record, Song& s) const {
    if (record.size() != Length()) return false;
    s.id = GetInt(record, 0);
    std::byte text[21]{};
    layout_.GetField(record, 1, text);
    const auto length = std::min<std::size_t>(static_cast<std::size_t>(text[0]), 20);
    s.title.assign(reinterpret_cast<const char*>(text + 1), length);
    s.value = GetInt(record, 2);
    return GetInt(record, 3) == CheckWord(s);
  }

 private:
  void SetInt(std::vector<std::byte>& record, std::int32_t field, std::int32_t v) const {
    std::byte bytes[4];
    std::memcpy(bytes, &v, 4);
    layout_.SetField(record, field, bytes);
  }
  std::int32_t GetInt(const std::vector<std::byte>& record, std::int32_t field) const {
    std::byte bytes[4]{};
    layout_.GetField(record, field, bytes);
    std::int32_t v = 0;
    std::memcpy(&v, bytes, 4);
    return v;
  }
  TkvDataDictionary layout_;
};

bool IsLockConflict(std::int32_t code) {
  return code == result::RecordLocked || code == result::FileLocked || code == result::DeadlockVictim ||
         code == result::TimeAllottedExceeded;
}

// A fault planted in the engine, to show that the run notices it.
enum class Fault { None, LoseCommit, KeepRollback, DropTitleKey };

class PropertyEngine : public test::TestEngine {
 public:
  PropertyEngine() : TestEngine(test::Options(nullptr, 0)) {}

  Fault fault = Fault::None;

  std::int32_t EndTransactionCommit(const TkvCaller& caller, std::uint32_t databaseId) override {
    // Every second commit throws its changes away and answers success.
    if (fault == Fault::LoseCommit && commits_.fetch_add(1) % 2 == 1) {
      return TestEngine::EndTransactionRollback(caller, databaseId);
    }
    return TestEngine::EndTransactionCommit(caller, databaseId);
  }
  std::int32_t EndTransactionRollback(const TkvCaller& caller, std::uint32_t databaseId) override {
    if (fault == Fault::KeepRollback) return TestEngine::EndTransactionCommit(caller, databaseId);
    return TestEngine::EndTransactionRollback(caller, databaseId);
  }
  std::int32_t RecordInsert(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType,
                            std::span<const std::byte> record) override {
    const std::int32_t code = TestEngine::RecordInsert(caller, cursorId, lockType, record);
    // Every third insert loses its title key behind the engine's back.
    if (code == result::Success && fault == Fault::DropTitleKey && inserts_.fetch_add(1) % 3 == 2) {
      DropTitleKey(cursorId);
    }
    return code;
  }

 private:
  void DropTitleKey(std::uint32_t cursorId) {
    auto base = std::static_pointer_cast<TkvSrBaseCursor>(ListOf(TkvServerObjectKind::Cursor).Resolve(cursorId));
    TkvCursorContext context;
    if (base == nullptr || !BindCursor(*base, context)) return;
    TkvSrTransaction* txn = context.Transaction();
    if (txn == nullptr) return;
    TkvTableStore& store = context.Store();
    std::vector<std::byte> key(store.Index(kByTitle).KeyLength(&txn->Block()));
    store.BuildIndexKey(context.cursor->RecordBuffer(), kByTitle, key);
    store.Index(kByTitle).DeleteKey(txn->Block(), key.data(), context.cursor->Reference());
  }

  std::atomic<int> commits_{0};
  std::atomic<int> inserts_{0};
};

// What the run found wrong; the first finding stops every thread.
class Findings {
 public:
  void Add(std::string text) {
    std::lock_guard lock(mutex_);
    if (list_.size() < 20) list_.push_back(std::move(text));
    stop_.store(true);
  }
  bool Stopped() const { return stop_.load(); }
  std::vector<std::string> List() const {
    std::lock_guard lock(mutex_);
    return list_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> list_;
  std::atomic<bool> stop_{false};
};

// A client with one database on the table's folder and a cursor on each
// index.
struct Seat {
  std::uint32_t client = 0;
  std::uint32_t database = 0;
  std::uint32_t cursors[3] = {};
  TkvCaller caller = TkvCaller::Client(0);
};

struct Walked {
  std::int32_t code = result::Success;  // the answer that ended the walk other than at its end
  std::vector<Song> songs;
  bool torn = false;                    // a record failed its check word
};

class PropertyRun {
 public:
  // readers: threads that walk outside any transaction meanwhile.
  PropertyRun(PropertyEngine& engine, std::uint32_t seed, int readers)
      : engine_(engine), seed_(seed), readers_(readers) {}

  // Builds the table and opens the seats; false (with a finding) on failure.
  bool Prepare() {
    folder_ = std::filesystem::canonical(engine_.ConfigFolder().path()).string() + "/songs";
    std::filesystem::create_directories(folder_);
    std::uint32_t hash = 0;
    if (engine_.ClientAdd("admin", "user", kTimeoutMs, admin_, hash) != result::Success ||
        engine_.DatabaseAddAlias(TkvCaller::Internal(), admin_, "SONGS", folder_, false) != result::Success) {
      findings_.Add("could not add the alias");
      return false;
    }
    std::uint32_t db = 0;
    const TkvCaller adminCaller = TkvCaller::Client(admin_);
    if (engine_.DatabaseOpen(adminCaller, admin_, "SONGS", kOpenReadWrite, kShareShared, kTimeoutMs, db) !=
            result::Success ||
        engine_.BuildTable(adminCaller, db, false, SaveDictionary(Layout()), "SONGS") != result::Success ||
        engine_.DatabaseClose(adminCaller, db) != result::Success) {
      findings_.Add("could not build the table");
      return false;
    }
    for (int i = 0; i < kWriters + readers_ + 1; ++i) {
      Seat seat;
      if (!OpenSeat("seat" + std::to_string(i), seat)) return false;
      seats_.push_back(seat);
    }
    return true;
  }

  // Runs the writers and the reader to their end, then checks once more.
  void Run() {
    std::vector<std::thread> threads;
    std::atomic<int> writersLeft{kWriters};
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([this, w, &writersLeft] {
        Writer(w);
        writersLeft.fetch_sub(1);
      });
    }
    for (int r = 0; r < readers_; ++r) threads.emplace_back([this, r, &writersLeft] { Reader(r, writersLeft); });
    for (std::thread& t : threads) t.join();
    std::lock_guard lock(commitMutex_);
    CheckCommitted("final check", seats_.back(), seats_[0]);
  }

  // Closes every client and stops the engine, so that the table files are
  // complete; then the integrity check.
  void Finish() {
    for (const Seat& seat : seats_) engine_.ClientRemove(seat.caller, seat.client);
    engine_.ClientRemove(TkvCaller::Client(admin_), admin_);
    engine_.Shutdown();
    for (const std::string& finding : CheckTable(folder_ + "/SONGS.KV2")) findings_.Add("table check: " + finding);
  }

  Findings& findings() { return findings_; }
  int Commits() const { return commits_.load(); }
  int Rollbacks() const { return rollbacks_.load(); }
  int Conflicts() const { return conflicts_.load(); }

 private:
  bool OpenSeat(const std::string& name, Seat& seat) {
    std::uint32_t hash = 0;
    if (engine_.ClientAdd(name, "user", kTimeoutMs, seat.client, hash) != result::Success) {
      findings_.Add("ClientAdd failed");
      return false;
    }
    seat.caller = TkvCaller::Client(seat.client);
    if (engine_.DatabaseOpen(seat.caller, seat.client, "SONGS", kOpenReadWrite, kShareShared, kTimeoutMs,
                             seat.database) != result::Success) {
      findings_.Add("DatabaseOpen failed");
      return false;
    }
    for (int index = 0; index < 3; ++index) {
      std::vector<std::byte> dictionary;
      std::uint32_t number = 0;
      const std::int32_t code =
          engine_.OpenTable(seat.caller, seat.database, "SONGS", "", static_cast<std::uint32_t>(index),
                            kOpenReadWrite, kShareShared, kTimeoutMs, seat.cursors[index], dictionary, number);
      if (code != result::Success || number != static_cast<std::uint32_t>(index)) {
        findings_.Add("OpenTable on index " + std::to_string(index) + " answered " + std::to_string(code));
        return false;
      }
    }
    return true;
  }

  // ---- walking ----------------------------------------------------------

  Walked Walk(const Seat& seat, int index, bool forward) {
    Walked walked;
    const std::uint32_t cursor = seat.cursors[index];
    walked.code = forward ? engine_.SetToBegin(seat.caller, cursor) : engine_.SetToEnd(seat.caller, cursor);
    if (walked.code != result::Success) return walked;
    const std::int32_t end = forward ? result::AtEndOfTable : result::AtBeginningOfTable;
    std::vector<std::byte> record;
    for (;;) {
      const std::int32_t code = forward ? engine_.RecordGetNext(seat.caller, cursor, kLockNone, record)
                                        : engine_.RecordGetPrev(seat.caller, cursor, kLockNone, record);
      if (code == end) break;
      if (code != result::Success) {
        walked.code = code;
        break;
      }
      Song song;
      if (!codec_.Decode(record, song)) walked.torn = true;
      walked.songs.push_back(song);
      if (walked.songs.size() > static_cast<std::size_t>(kIdSpace) * 4) {
        walked.code = -1;  // a walk that never ends
        break;
      }
    }
    if (!forward) std::reverse(walked.songs.begin(), walked.songs.end());
    return walked;
  }

  // What a walk along index must have met when the table holds view; empty
  // when it did.
  static std::string Compare(const Walked& walked, int index, const Model& view) {
    if (walked.torn) return "a record failed its check word: " + Describe(walked.songs);
    std::vector<Song> expected;
    for (const auto& [id, song] : view) expected.push_back(song);
    std::vector<Song> got = walked.songs;
    if (index == kById) {
      if (got != expected) return "ById walk " + Describe(got) + " expected " + Describe(expected);
      return {};
    }
    if (index == kByTitle) {
      for (std::size_t i = 1; i < got.size(); ++i) {
        if (got[i - 1].title > got[i].title) return "ByTitle walk out of order: " + Describe(got);
      }
    }
    // Records of equal title (and the sequential path) have no order the
    // model knows: compare as sets.
    std::sort(got.begin(), got.end(), [](const Song& a, const Song& b) { return a.id < b.id; });
    if (got != expected) {
      return "index " + std::to_string(index) + " walk " + Describe(walked.songs) + " expected " + Describe(expected);
    }
    return {};
  }

  // Full walks along every index outside any transaction, and the record
  // count, against the model. Runs under the commit mutex. own is the seat
  // that committed: its cursors walk too, after the walks of other clients
  // changed the indexes under them.
  void CheckCommitted(const std::string& what, const Seat& checker, const Seat& own) {
    auto report = [&](const std::string& text) { findings_.Add(what + ": " + text); };
    for (int index = 0; index < 3; ++index) {
      for (bool forward : {true, false}) {
        const Walked walked = Walk(checker, index, forward);
        if (walked.code != result::Success) {
          report("committed walk on index " + std::to_string(index) + " answered " + std::to_string(walked.code));
          return;
        }
        if (std::string diff = Compare(walked, index, model_); !diff.empty()) return report("committed " + diff);
      }
    }
    const Walked ownWalk = Walk(own, kByTitle, true);
    if (ownWalk.code != result::Success) return report("own walk answered " + std::to_string(ownWalk.code));
    if (std::string diff = Compare(ownWalk, kByTitle, model_); !diff.empty()) return report("own " + diff);
    std::uint32_t count = 0;
    const std::int32_t code = engine_.GetTableRecCount(checker.caller, checker.cursors[kById], count);
    if (code != result::Success || count != model_.size()) {
      report("record count " + std::to_string(count) + " (answer " + std::to_string(code) + "), model " +
             std::to_string(model_.size()));
    }
  }

  // ---- writers ----------------------------------------------------------

  struct Transaction {
    const Seat* seat = nullptr;
    std::map<std::int32_t, std::optional<Song>> changes;  // own changes; nullopt: deleted
    std::vector<std::string> log;                         // the operations so far, for findings
  };

  enum class Step { Go, Abort, Stop };

  // The committed model overlaid with the transaction's own changes. Call
  // only after an operation of the transaction has taken its content lock:
  // from then on no other client commits to the table.
  Model View(const Transaction& txn) {
    Model view;
    {
      std::lock_guard lock(commitMutex_);
      view = model_;
    }
    for (const auto& [id, change] : txn.changes) {
      if (change.has_value()) {
        view[id] = *change;
      } else {
        view.erase(id);
      }
    }
    return view;
  }

  Step Fail(Transaction& txn, const std::string& text) {
    std::string ops;
    for (const std::string& op : txn.log) ops += "\n    " + op;
    findings_.Add("seed " + std::to_string(seed_) + " seat " + std::to_string(txn.seat->client) + ": " + text +
                  "; operations of the transaction:" + ops);
    return Step::Stop;
  }

  // A lock conflict ends the transaction; anything else unexpected is a
  // finding.
  Step Unexpected(Transaction& txn, const std::string& what, std::int32_t code) {
    if (IsLockConflict(code)) {
      conflicts_.fetch_add(1);
      return Step::Abort;
    }
    return Fail(txn, what + " answered " + std::to_string(code));
  }

  // Moves the cursor of index onto the n-th record (from 1) of its walk and
  // checks the records passed against the view. found is false when the
  // table has fewer records.
  Step Position(Transaction& txn, int index, std::size_t n, Song& on, bool& found) {
    const Seat& seat = *txn.seat;
    const std::uint32_t cursor = seat.cursors[index];
    found = false;
    if (const std::int32_t code = engine_.SetToBegin(seat.caller, cursor); code != result::Success) {
      return Unexpected(txn, "SetToBegin", code);
    }
    std::vector<Song> passed;
    std::vector<std::byte> record;
    while (passed.size() < n) {
      const std::int32_t code = engine_.RecordGetNext(seat.caller, cursor, kLockNone, record);
      if (code == result::AtEndOfTable) break;
      if (code != result::Success) return Unexpected(txn, "RecordGetNext", code);
      Song song;
      if (!codec_.Decode(record, song)) return Fail(txn, "a record failed its check word");
      passed.push_back(song);
    }
    const Model view = View(txn);
    if (passed.size() < n && passed.size() != view.size()) {
      return Fail(txn, "walk on index " + std::to_string(index) + " ended after " + Describe(passed) +
                           ", the view holds " + std::to_string(view.size()));
    }
    if (passed.size() > view.size()) {
      return Fail(txn, "walk on index " + std::to_string(index) + " met " + Describe(passed) + ", more than the " +
                           std::to_string(view.size()) + " records of the view");
    }
    for (std::size_t i = 0; i < passed.size(); ++i) {
      const auto it = view.find(passed[i].id);
      if (it == view.end() || it->second != passed[i]) {
        return Fail(txn, "walk on index " + std::to_string(index) + " met " + Describe(passed[i]) +
                             " which the view does not hold");
      }
      if (index == kById && std::next(view.begin(), static_cast<std::ptrdiff_t>(i))->first != passed[i].id) {
        return Fail(txn, "ById walk out of order: " + Describe(passed));
      }
    }
    if (passed.size() == n) {
      on = passed.back();
      found = true;
    }
    return Step::Go;
  }

  // The cursor's current record must be expected.
  Step ExpectCurrent(Transaction& txn, std::uint32_t cursor, const Song& expected, const std::string& after) {
    std::vector<std::byte> record;
    const std::int32_t code = engine_.RecordGet(txn.seat->caller, cursor, kLockNone, record);
    if (code != result::Success) return Unexpected(txn, "RecordGet after " + after, code);
    Song got;
    if (!codec_.Decode(record, got) || got != expected) {
      return Fail(txn, "after " + after + " the current record is " + Describe(got) + ", expected " +
                           Describe(expected));
    }
    return Step::Go;
  }

  Song RandomSong(std::mt19937& random, std::int32_t id) {
    Song s;
    s.id = id;
    s.title = "t" + std::to_string(10 + static_cast<int>(random() % kTitleCount));
    s.value = static_cast<std::int32_t>(random() % 100000);
    return s;
  }

  Step Operation(Transaction& txn, std::mt19937& random) {
    const Seat& seat = *txn.seat;
    const int index = static_cast<int>(random() % 3);
    const std::uint32_t cursor = seat.cursors[index];
    const std::size_t n = 1 + random() % (kIdSpace / 2);
    const std::string where = " via index " + std::to_string(index);
    switch (random() % 9) {
      case 0:
      case 1:
      case 2: {  // insert
        const Song song = RandomSong(random, static_cast<std::int32_t>(1 + random() % kIdSpace));
        txn.log.push_back("insert " + Describe(song) + where);
        const std::int32_t code = engine_.RecordInsert(seat.caller, cursor, kLockNone, codec_.Encode(song));
        if (code != result::Success && code != result::KeyViolation) return Unexpected(txn, "RecordInsert", code);
        const Model view = View(txn);
        const std::int32_t expected = view.count(song.id) != 0 ? result::KeyViolation : result::Success;
        if (code != expected) {
          return Fail(txn, "RecordInsert answered " + std::to_string(code) + ", expected " + std::to_string(expected));
        }
        if (code != result::Success) return Step::Go;
        txn.changes[song.id] = song;
        return ExpectCurrent(txn, cursor, song, "insert");
      }
      case 3:
      case 4: {  // change, sometimes the key
        Song old;
        bool found = false;
        txn.log.push_back("position on record " + std::to_string(n) + where);
        if (Step step = Position(txn, index, n, old, found); step != Step::Go || !found) return step;
        Song changed = RandomSong(random, random() % 3 == 0 ? static_cast<std::int32_t>(1 + random() % kIdSpace)
                                                            : old.id);
        txn.log.push_back("modify " + Describe(old) + " to " + Describe(changed));
        const std::int32_t code = engine_.RecordModify(seat.caller, cursor, codec_.Encode(changed), false);
        if (code != result::Success && code != result::KeyViolation) return Unexpected(txn, "RecordModify", code);
        const Model view = View(txn);
        const std::int32_t expected =
            changed.id != old.id && view.count(changed.id) != 0 ? result::KeyViolation : result::Success;
        if (code != expected) {
          return Fail(txn, "RecordModify answered " + std::to_string(code) + ", expected " + std::to_string(expected));
        }
        if (code != result::Success) return Step::Go;
        if (changed.id != old.id) txn.changes[old.id] = std::nullopt;
        txn.changes[changed.id] = changed;
        return ExpectCurrent(txn, cursor, changed, "modify");
      }
      case 5: {  // delete
        Song old;
        bool found = false;
        txn.log.push_back("position on record " + std::to_string(n) + where);
        if (Step step = Position(txn, index, n, old, found); step != Step::Go || !found) return step;
        txn.log.push_back("delete " + Describe(old));
        std::vector<std::byte> deleted;
        const std::int32_t code =
            engine_.RecordDelete(seat.caller, cursor, static_cast<std::uint32_t>(codec_.Length()), deleted);
        if (code != result::Success) return Unexpected(txn, "RecordDelete", code);
        Song got;
        if (!codec_.Decode(deleted, got) || got != old) {
          return Fail(txn, "RecordDelete answered the record " + Describe(got) + " for " + Describe(old));
        }
        txn.changes[old.id] = std::nullopt;
        std::vector<std::byte> record;
        if (const std::int32_t after = engine_.RecordGet(seat.caller, cursor, kLockNone, record);
            after != result::RecordDeleted) {
          return Fail(txn, "RecordGet on the deleted record answered " + std::to_string(after));
        }
        return Step::Go;
      }
      case 6: {  // full walk, either way
        const bool forward = random() % 2 == 0;
        txn.log.push_back(std::string("walk ") + (forward ? "forward" : "backward") + where);
        const Walked walked = Walk(seat, index, forward);
        if (walked.code != result::Success) return Unexpected(txn, "walk", walked.code);
        if (std::string diff = Compare(walked, index, View(txn)); !diff.empty()) return Fail(txn, diff);
        return Step::Go;
      }
      case 7: {  // back to a bookmark
        Song on;
        bool found = false;
        txn.log.push_back("position on record " + std::to_string(n) + where);
        if (Step step = Position(txn, index, n, on, found); step != Step::Go || !found) return step;
        std::vector<std::byte> bookmark;
        if (const std::int32_t code = engine_.GetBookmark(seat.caller, cursor, bookmark); code != result::Success) {
          return Unexpected(txn, "GetBookmark", code);
        }
        txn.log.push_back("bookmark on " + Describe(on) + ", away, back");
        const std::int32_t away = random() % 2 == 0 ? engine_.SetToEnd(seat.caller, cursor)
                                                    : engine_.SetToBegin(seat.caller, cursor);
        if (away != result::Success) return Unexpected(txn, "SetToEnd/SetToBegin", away);
        if (const std::int32_t code = engine_.SetToBookmark(seat.caller, cursor, bookmark); code != result::Success) {
          return Unexpected(txn, "SetToBookmark", code);
        }
        return ExpectCurrent(txn, cursor, on, "SetToBookmark");
      }
      default: {  // record count
        txn.log.push_back("count" + where);
        std::uint32_t count = 0;
        const std::int32_t code = engine_.GetTableRecCount(seat.caller, cursor, count);
        if (code != result::Success) return Unexpected(txn, "GetTableRecCount", code);
        const std::size_t expected = View(txn).size();
        if (count != expected) {
          return Fail(txn, "GetTableRecCount answered " + std::to_string(count) + ", the view holds " +
                               std::to_string(expected));
        }
        return Step::Go;
      }
    }
  }

  void Writer(int w) {
    const Seat& seat = seats_[static_cast<std::size_t>(w)];
    const Seat& checker = seats_.back();
    std::mt19937 random(seed_ * 7919u + static_cast<std::uint32_t>(w));
    for (int t = 0; t < kTransactionsPerWriter && !findings_.Stopped(); ++t) {
      Transaction txn;
      txn.seat = &seat;
      txn.log.push_back("transaction " + std::to_string(t));
      if (const std::int32_t code = engine_.StartTransaction(seat.caller, seat.database, false);
          code != result::Success) {
        Fail(txn, "StartTransaction answered " + std::to_string(code));
        return;
      }
      Step step = Step::Go;
      const int operations = 1 + static_cast<int>(random() % 6);
      for (int i = 0; i < operations && step == Step::Go && !findings_.Stopped(); ++i) step = Operation(txn, random);
      if (step == Step::Stop || findings_.Stopped()) {
        engine_.EndTransactionRollback(seat.caller, seat.database);
        return;
      }
      if (step == Step::Go && random() % 100 < 65) {
        txn.log.push_back("commit");
        std::lock_guard lock(commitMutex_);
        const std::int32_t code = engine_.EndTransactionCommit(seat.caller, seat.database);
        if (code != result::Success) {
          Fail(txn, "EndTransactionCommit answered " + std::to_string(code));
          return;
        }
        commits_.fetch_add(1);
        for (const auto& [id, change] : txn.changes) {
          if (change.has_value()) {
            model_[id] = *change;
          } else {
            model_.erase(id);
          }
        }
        std::string ops;
        for (const std::string& op : txn.log) ops += "\n    " + op;
        CheckCommitted("after a commit of seed " + std::to_string(seed_) + " seat " + std::to_string(seat.client) +
                           ":" + ops + "\n  ",
                       checker, seat);
        continue;
      }
      txn.log.push_back("rollback");
      if (const std::int32_t code = engine_.EndTransactionRollback(seat.caller, seat.database);
          code != result::Success) {
        Fail(txn, "EndTransactionRollback answered " + std::to_string(code));
        return;
      }
      rollbacks_.fetch_add(1);
    }
  }

  // ---- reader -------------------------------------------------------------

  // Walks outside any transaction while the writers work: it sees committed
  // records only, each whole, in index order; a bookmark brings it back to
  // its record or onto the crack where the record was.
  void Reader(int r, const std::atomic<int>& writersLeft) {
    const Seat& seat = seats_[static_cast<std::size_t>(kWriters + r)];
    std::mt19937 random(seed_ * 104729u + static_cast<std::uint32_t>(r));
    while (writersLeft.load() > 0 && !findings_.Stopped()) {
      const int index = static_cast<int>(random() % 3);
      const bool forward = random() % 2 == 0;
      const Walked walked = Walk(seat, index, forward);
      const std::string what = "reader walk on index " + std::to_string(index) + (forward ? " forward" : " backward");
      if (walked.code != result::Success) {
        findings_.Add(what + " answered " + std::to_string(walked.code));
        return;
      }
      if (walked.torn) {
        findings_.Add(what + " met a record that failed its check word");
        return;
      }
      for (std::size_t i = 1; i < walked.songs.size(); ++i) {
        const Song& a = walked.songs[i - 1];
        const Song& b = walked.songs[i];
        if ((index == kById && a.id >= b.id) || (index == kByTitle && a.title > b.title)) {
          findings_.Add(what + " out of order: " + Describe(walked.songs));
          return;
        }
      }
      if (walked.songs.empty()) continue;
      // A bookmark on a record, a step away and back.
      const std::uint32_t cursor = seat.cursors[index];
      std::vector<std::byte> record;
      std::int32_t code = engine_.SetToBegin(seat.caller, cursor);
      if (code == result::Success) code = engine_.RecordGetNext(seat.caller, cursor, kLockNone, record);
      if (code == result::AtEndOfTable) continue;
      Song on;
      if (code != result::Success || !codec_.Decode(record, on)) {
        findings_.Add("reader: first record answered " + std::to_string(code));
        return;
      }
      std::vector<std::byte> bookmark;
      if ((code = engine_.GetBookmark(seat.caller, cursor, bookmark)) != result::Success ||
          (code = engine_.SetToEnd(seat.caller, cursor)) != result::Success ||
          (code = engine_.SetToBookmark(seat.caller, cursor, bookmark)) != result::Success) {
        findings_.Add("reader: bookmark round trip answered " + std::to_string(code));
        return;
      }
      code = engine_.RecordGet(seat.caller, cursor, kLockNone, record);
      Song back;
      if (code == result::Success && (!codec_.Decode(record, back) || (back.id != on.id && index == kById))) {
        findings_.Add("reader: bookmark on " + Describe(on) + " came back to " + Describe(back));
        return;
      }
      // Meanwhile the record may have been deleted or changed by a commit.
      if (code != result::Success && code != result::RecordDeleted && code != result::RecordAccessedDeleted) {
        findings_.Add("reader: RecordGet at the bookmark answered " + std::to_string(code));
        return;
      }
    }
  }

  PropertyEngine& engine_;
  const std::uint32_t seed_;
  Codec codec_;
  std::string folder_;
  std::uint32_t admin_ = 0;
  const int readers_;
  std::vector<Seat> seats_;  // writers, then the readers, then the checker
  std::mutex commitMutex_;   // commit, model update and check run as one
  Model model_;
  Findings findings_;
  std::atomic<int> commits_{0};
  std::atomic<int> rollbacks_{0};
  std::atomic<int> conflicts_{0};
};

std::uint32_t BaseSeed() {
  if (const char* text = std::getenv("TABULON_PROPERTY_SEED")) return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
  return 20261215u;
}

std::string Joined(const std::vector<std::string>& list) {
  std::string text;
  for (const std::string& line : list) text += line + "\n";
  return text;
}

struct Case {
  Fault fault = Fault::None;
  std::uint32_t seedOffset = 0;
  int readers = 0;
  const char* name = "";
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name << " with " << c.readers << " reader(s)"; }

class CursorPropertyTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    engine.SetEventLog(&log);
    engine.SetEventLogEnabled(true);
    engine.Startup();
    ASSERT_EQ(engine.State(), TkvComponentState::Started);
  }
  void TearDown() override { engine.SetEventLog(nullptr); }

  test::CaptureLog log{os::TkvClock::Default()};
  PropertyEngine engine;
};

// The sound engine must pass; an engine with a planted fault must be
// reported, which shows the checks bite.
TEST_P(CursorPropertyTest, ConcurrentTransactionsMatchTheModelAfterEveryCommit) {
  const Case& c = GetParam();
  engine.fault = c.fault;
  const std::uint32_t seed = BaseSeed() + c.seedOffset;
  PropertyRun run(engine, seed, c.readers);
  ASSERT_TRUE(run.Prepare()) << Joined(run.findings().List());
  run.Run();
  run.Finish();
  if (c.fault != Fault::None) {
    EXPECT_FALSE(run.findings().List().empty()) << "the planted fault went unnoticed";
    return;
  }
  EXPECT_TRUE(run.findings().List().empty()) << "seed " << seed << "\n"
                                             << Joined(run.findings().List()) << "engine log:\n"
                                             << Joined(log.Texts());
  // The run did real work on both sides of the commit.
  EXPECT_GT(run.Commits(), kWriters * kTransactionsPerWriter / 4);
  EXPECT_GT(run.Rollbacks(), 0);
  RecordProperty("commits", run.Commits());
  RecordProperty("rollbacks", run.Rollbacks());
  RecordProperty("lock_conflicts", run.Conflicts());
}

INSTANTIATE_TEST_SUITE_P(Runs, CursorPropertyTest,
                         ::testing::Values(Case{Fault::None, 0, 0, "Sound0"}, Case{Fault::None, 1, 0, "Sound1"},
                                           Case{Fault::LoseCommit, 0, 0, "LostCommit"},
                                           Case{Fault::KeepRollback, 0, 0, "RollbackKept"},
                                           Case{Fault::DropTitleKey, 0, 0, "MissingIndexKey"}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The same runs with two more clients walking outside any transaction
// while the writers commit: each walk must meet whole records in index
// order, and a bookmark must lead back to its record or its crack.
INSTANTIATE_TEST_SUITE_P(ReadersOutsideTransactions, CursorPropertyTest,
                         ::testing::Values(Case{Fault::None, 0, 2, "Sound0"}, Case{Fault::None, 1, 2, "Sound1"}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tabulon
