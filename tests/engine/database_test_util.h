// Pieces shared by the database, alias and table tests: a started engine
// whose home folder holds database folders, a client, and a small table
// layout.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "engine/server_engine.h"
#include "engine_test_util.h"
#include "storage/data_dictionary.h"
#include "storage/dictionary_stream.h"

namespace tabulon::test {

// A layout of two fields with a unique index; with indexFile the index
// lives in a second file "IDX".
inline TkvDataDictionary SmallLayout(const std::string& name, bool indexFile = false) {
  TkvDataDictionary d(4096);
  d.SetTableName(name);
  std::int32_t file = 0;
  if (indexFile) file = d.AddFileDesc("Indexes", "IDX", 4096, kFileIndex);
  d.AddFieldDesc("ID", "", kvtInt32, 0, 0, false);
  d.AddFieldDesc("Title", "", kvtShortString, 20, 0, false);
  const std::int32_t byId[] = {0};
  d.AddCompositeIndex("ByID", "", file, byId, {}, false, true, false);
  return d;
}

inline std::vector<std::byte> SmallStream(const std::string& name = "T", bool indexFile = false) {
  return SaveDictionary(SmallLayout(name, indexFile));
}

// Every table operation of a client on the configuration tables (and their
// save copies) in database answers 10498.
inline void ExpectConfigurationTablesClosed(TkvBaseServerEngine& engine, const TkvCaller& caller, std::uint32_t database) {
  const std::vector<std::byte> stream = SmallStream("KVSUSER");
  for (const char* name : {"KVSUSER", "kvsinfo", "XXSALIAS", "SAVUSER"}) {
    SCOPED_TRACE(name);
    std::uint32_t cursor = 0;
    std::vector<std::byte> bytes;
    std::uint32_t index = 0;
    EXPECT_EQ(engine.OpenTable(caller, database, name, "", 0, kOpenReadOnly, kShareShared, 0, cursor, bytes, index),
              result::InsufficientRights);
    EXPECT_EQ(engine.GetTableDictionary(caller, database, name, bytes), result::InsufficientRights);
    EXPECT_EQ(engine.BuildTable(caller, database, true, stream, name), result::InsufficientRights);
    EXPECT_EQ(engine.DeleteTable(caller, database, name), result::InsufficientRights);
    EXPECT_EQ(engine.EmptyTable(caller, database, 0, name), result::InsufficientRights);
    EXPECT_EQ(engine.RenameTable(caller, database, name, "STOLEN"), result::InsufficientRights);
  }
}

// How a test reaches the engine: the local engine itself (no binding), or
// an engine that carries every operation to it (the remote engine over a
// transport). A binding is made before the local engine starts.
class TkvEngineBinding {
 public:
  virtual ~TkvEngineBinding() = default;
  // Called once the local engine has started.
  virtual void AfterStartup() {}
  virtual TkvBaseServerEngine& Engine() = 0;
};

// One binding the bound suites run on; make is null for the local engine.
struct TkvEngineBindingParam {
  std::string name;
  std::function<std::unique_ptr<TkvEngineBinding>(TkvServerEngine& server)> make;
};

// The bindings this test program runs the bound suites on: defined once in
// each program that compiles them (the engine's own suite runs them on the
// local engine, the access suite on the remote engine).
std::vector<TkvEngineBindingParam> EngineBindings();
inline void PrintTo(const TkvEngineBindingParam& param, std::ostream* out) { *out << param.name; }
inline std::string BindingParamName(const ::testing::TestParamInfo<TkvEngineBindingParam>& info) {
  return info.param.name;
}

// A started engine with one client; database folders live in the home
// folder (the configuration folder, the default data root).
class DatabaseFixture : public ::testing::Test {
 protected:
  explicit DatabaseFixture(TkvServerEngineOptions options = Options(nullptr, 0)) : engine(std::move(options)) {}

  void SetUp() override {
    engine.SetEventLog(&log);
    engine.SetEventLogEnabled(true);
    engine.Startup();
    ASSERT_EQ(engine.State(), TkvComponentState::Started);
    if (binding_ != nullptr) binding_->AfterStartup();
    client = AddClient(Api());
    caller = TkvCaller::Client(client);
  }

  // The engine the test works through: the binding's, else the local one.
  TkvBaseServerEngine& Api() { return binding_ != nullptr ? binding_->Engine() : engine; }

  // The engine's home folder (its own temporary folder unless the options
  // named one).
  std::string Home() const { return std::filesystem::canonical(engine.ConfigDir()).string(); }
  // A folder below the home folder, made when missing.
  std::string Folder(const std::string& name) const {
    const std::string path = Home() + "/" + name;
    std::filesystem::create_directories(path);
    return path;
  }
  // An alias registered by the engine itself (not confined): through the
  // local engine, whose own callers are its alone.
  void Alias(const std::string& name, const std::string& path) {
    ASSERT_EQ(engine.DatabaseAddAlias(TkvCaller::Internal(), client, name, path, false), result::Success);
  }
  std::uint32_t Open(const std::string& alias, std::uint8_t openMode = kOpenReadWrite,
                     std::uint8_t shareMode = kShareShared) {
    std::uint32_t id = 0;
    EXPECT_EQ(Api().DatabaseOpen(caller, client, alias, openMode, shareMode, 0, id), result::Success);
    return id;
  }
  std::int32_t Build(std::uint32_t database, const std::string& name, bool overwrite = false,
                     bool indexFile = false) {
    const std::vector<std::byte> stream = SmallStream(name, indexFile);
    return Api().BuildTable(caller, database, overwrite, stream, name);
  }
  std::int32_t OpenTable(std::uint32_t database, const std::string& name, std::uint32_t& cursor,
                         std::uint8_t openMode = kOpenReadWrite, std::uint8_t shareMode = kShareShared,
                         std::int32_t timeoutMs = 0) {
    std::vector<std::byte> dictionary;
    std::uint32_t index = 0;
    return Api().OpenTable(caller, database, name, "", 0, openMode, shareMode, timeoutMs, cursor, dictionary,
                           index);
  }
  bool Exists(const std::string& path) const { return std::filesystem::exists(path); }

  void TearDown() override {
    // What the engine logged tells why an operation failed.
    if (HasFailure()) {
      for (const std::string& text : log.Texts()) std::cerr << "log: " << text << "\n";
    }
    engine.SetEventLog(nullptr);
  }

  CaptureLog log{os::TkvClock::Default()};
  TestEngine engine;
  std::uint32_t client = 0;
  TkvCaller caller = TkvCaller::Client(0);
  // Set by a bound fixture before SetUp; owned by it.
  TkvEngineBinding* binding_ = nullptr;
};

// Base made a suite that runs on every binding of EngineBindings(): inside
// its tests `engine` is the engine under test (the local engine is
// `server()`).
template <class Base>
class TkvBound : public Base, public ::testing::WithParamInterface<TkvEngineBindingParam> {
 protected:
  template <class... A>
  explicit TkvBound(A&&... args)
      : Base(std::forward<A>(args)...),
        owned_(GetParam().make ? GetParam().make(Base::engine) : nullptr),
        engine(owned_ ? owned_->Engine() : static_cast<TkvBaseServerEngine&>(Base::engine)) {
    Base::binding_ = owned_.get();
  }
  ~TkvBound() override { Base::binding_ = nullptr; }
  void TearDown() override {
    Base::TearDown();
    // The binding's clients go before the local engine does.
    Base::binding_ = nullptr;
    owned_.reset();
  }
  TestEngine& server() { return Base::engine; }
  bool Remote() const { return owned_ != nullptr; }

  std::unique_ptr<TkvEngineBinding> owned_;
  TkvBaseServerEngine& engine;
};

}  // namespace tabulon::test
