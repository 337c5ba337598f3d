// The data access layer over every binding: a client bound to the local
// engine of an in-process server, or to a remote engine that reaches the
// same server through the in-process transport pair, the single-user
// channel or TCP/IP on loopback. Every test of the fixture runs on each
// and must see the same.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "access/access_error.h"
#include "access/client.h"
#include "access/database.h"
#include "access/loopback_front.h"
#include "access/remote_fixture.h"
#include "access/session.h"
#include "access/table.h"
#include "storage/dictionary_stream.h"

namespace tabulon::test {

enum class TkvBinding { Local, Remote, SingleUser, TcpIp };

inline std::string BindingName(const ::testing::TestParamInfo<TkvBinding>& info) {
  switch (info.param) {
    case TkvBinding::Local: return "Local";
    case TkvBinding::Remote: return "Remote";
    case TkvBinding::SingleUser: return "SingleUser";
    case TkvBinding::TcpIp: return "TcpIp";
  }
  return "?";
}

// "SONGS": ID (unique), Title, Artist, Year; indexes ByID, ByTitle
// (duplicates), ByArtistTitle, ByTitleCI (case-insensitive); Year has none.
inline TkvDataDictionary AccessSongsLayout() {
  TkvDataDictionary d(4096);
  d.SetTableName("SONGS");
  d.AddFieldDesc("ID", "", kvtInt32, 0, 0, false);
  d.AddFieldDesc("Title", "", kvtShortString, 20, 0, false);
  d.AddFieldDesc("Artist", "", kvtShortString, 20, 0, false);
  d.AddFieldDesc("Year", "", kvtInt16, 0, 0, false);
  // Index fields are given by position in the order added above: ID 0, Title 1, Artist 2. So {2,
  // 1} sorts by Artist first, then Title.
  const std::int32_t byId[] = {0};
  const std::int32_t byTitle[] = {1};
  const std::int32_t byArtistTitle[] = {2, 1};
  d.AddCompositeIndex("ByID", "", 0, byId, {}, false, true, false);
  d.AddCompositeIndex("ByTitle", "", 0, byTitle, {}, true, true, false);
  d.AddCompositeIndex("ByArtistTitle", "", 0, byArtistTitle, {}, true, true, false);
  d.AddCompositeIndex("ByTitleCI", "", 0, byTitle, {}, true, true, true);
  return d;
}

// SetUp starts the server, builds "SONGS" on it directly, and then only names the client, session,
// database and table objects; a test opens what it needs. The binding shows up in one place,
// Engine(), so the test bodies run unchanged on each of them.
class AccessFixture : public ::testing::TestWithParam<TkvBinding> {
 protected:
  void SetUp() override {
    const bool real = GetParam() == TkvBinding::SingleUser || GetParam() == TkvBinding::TcpIp;
    // The real transports listen from the engine's start.
    if (real) loopback = std::make_unique<LoopbackFront>(server.engine, server.Home(), &server.log);
    server.Start();
    // A fatal failure here leaves SetUp at once and the test body is skipped, but TearDown still
    // runs and prints the server's log.
    ASSERT_EQ(server.engine.State(), TkvComponentState::Started);
    // Local matches neither branch and leaves remote null, which is how Engine() knows to answer
    // the server's own engine.
    if (GetParam() == TkvBinding::Remote) {
      send = std::make_unique<InProcessSendTransport>(server.listen);
      remote = std::make_unique<TkvRemoteServerEngine>();
      remote->SetTransport(send.get());
      remote->Startup();
    } else if (real) {
      realSend = loopback->SendTransport(
          GetParam() == TkvBinding::TcpIp ? TkvTransportProtocol::TcpIp : TkvTransportProtocol::SingleUser);
      realSend->Startup();
      remote = std::make_unique<TkvRemoteServerEngine>();
      remote->SetTransport(realSend.get());
      remote->Startup();
    }
    // The table is built by a short-lived client working straight on the server's engine, whatever
    // the binding, and that client is removed before the test's own one appears.
    std::uint32_t setup = tabulon::test::AddClient(server.engine);
    ASSERT_EQ(server.engine.DatabaseAddAlias(TkvCaller::Internal(), setup, "DB1", server.Folder("db1"), false), 0);
    std::uint32_t database = 0;
    ASSERT_EQ(server.engine.DatabaseOpen(TkvCaller::Client(setup), setup, "DB1", kOpenReadWrite, kShareShared, 0,
                                         database),
              0);
    ASSERT_EQ(server.engine.BuildTable(TkvCaller::Client(setup), database, false, SaveDictionary(layout), "SONGS"),
              0);
    ASSERT_EQ(server.engine.ClientRemove(TkvCaller::Client(setup), setup), 0);

    client.SetClientName("Client1");
    // Must come after the branches above, since Engine() answers the remote engine only once it
    // has been made.
    client.SetServerEngine(Engine());
    session.SetSessionName("Session1");
    session.SetClientName("Client1");
    db.SetDatabaseName("DB1");
    db.SetSessionName("Session1");
    table.SetDatabaseName("DB1");
    table.SetSessionName("Session1");
    table.SetTableName("SONGS");
    table.SetIndexName("ByID");
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const std::string& text : server.log.Texts()) std::cerr << "log: " << text;
    }
    // Closes from the table outwards to the client, while the engine can still be reached. The
    // client then lets go of the engine before remote is destroyed, and remote goes before the
    // transport it was given as a bare pointer.
    table.Close();
    db.Close();
    session.Close();
    client.Close();
    client.SetServerEngine(nullptr);
    remote.reset();
    send.reset();
    if (realSend != nullptr) {
      realSend->Shutdown();
      realSend->Destroy();
      realSend.reset();
    }
    if (loopback != nullptr) {
      // Its handler leaves a stopped engine only.
      loopback->pool.Destroy();
      // Both pools go before the engine shuts down, and the front itself is destroyed only after
      // that.
      server.front.pool.Destroy();
      server.engine.Shutdown();
      loopback.reset();
    }
  }

  TkvBaseServerEngine* Engine() {
    // The cast gives both arms of the conditional a common pointer type.
    return remote != nullptr ? static_cast<TkvBaseServerEngine*>(remote.get()) : &server.engine;
  }

  // Leaves the table browsing on the new record.
  void AddSong(std::int32_t id, const std::string& title, const std::string& artist = "A", int year = 2000) {
    table.Append();
    table.SetFieldValue("ID", TkvValue::Integer(id));
    table.SetFieldValue("Title", TkvValue::Text(title));
    table.SetFieldValue("Artist", TkvValue::Text(artist));
    table.SetFieldValue("Year", TkvValue::Integer(year));
    table.Post();
  }
  std::int64_t Id() { return table.FieldValue("ID").AsInteger(); }
  // Walks in the order of the current index and within the range that is set. It moves the cursor
  // and leaves it at Eof, so a test that needs a position must set one afterwards.
  std::vector<std::int64_t> Ids() {
    std::vector<std::int64_t> ids;
    table.First();
    while (!table.Eof()) {
      ids.push_back(Id());
      table.Next();
    }
    return ids;
  }

  // Members are destroyed in reverse order: the access objects first, then the remote engine, then
  // the transports, and the server last.
  InProcessServer server;
  std::unique_ptr<LoopbackFront> loopback;
  std::unique_ptr<TkvLegacyTransport> realSend;
  std::unique_ptr<InProcessSendTransport> send;
  std::unique_ptr<TkvRemoteServerEngine> remote;
  TkvDataDictionary layout = AccessSongsLayout();
  TkvClient client;
  TkvSession session;
  TkvDatabase db;
  TkvTable table;
};

// Raises and answers the code of what fn raised (0 when nothing).
template <class Fn>
std::int32_t RaisedCode(Fn&& fn) {
  // An exception of another type is not caught here and fails the test that called.
  try {
    fn();
  } catch (const EkvDataAccessError& e) {
    return e.Code();
  }
  return 0;
}

}  // namespace tabulon::test
