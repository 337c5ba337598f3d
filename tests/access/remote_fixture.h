// A server in this process (a real engine with real tables in a temporary
// home, the server command handler, a thread pool and a listening
// transport) and a remote engine that reaches it through the in-process
// transport pair.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "access/in_process_transport.h"
#include "access/remote_server_engine.h"
#include "base/elf_hash.h"
#include "base/main_thread_queue.h"
#include "engine/engine_test_util.h"
#include "net/server_command_handler.h"
#include "net/thread_pool.h"

namespace tabulon::test {

// What serves an engine to clients: the server command handler, a thread
// pool and the listening end of the in-process pair. Made before the engine
// starts, so that the engine's walk carries them.
class InProcessFront {
 public:
  explicit InProcessFront(TkvIntermediateServerEngine& served, TkvBaseLog* log = nullptr) {
    handler.SetEventLog(log);
    handler.SetServerEngine(&served);
    handler.SetEngineManager(&manager);
    handler.SetMainThreadQueue(&mainQueue);
    listen.SetThreadPool(&pool);
    listen.SetEnabled(true);
    listen.SetCommandHandler(&handler);
  }
  ~InProcessFront() {
    pool.Destroy();
    listen.SetCommandHandler(nullptr);
    handler.SetServerEngine(nullptr);
    handler.SetEventLog(nullptr);
  }

  TkvMainThreadQueue mainQueue;
  TkvBaseEngineManager manager;
  TkvServerCommandHandler handler;
  TkvThreadPool pool;
  InProcessServerTransport listen;
};

// The server's parts, started; its home holds database folders.
class InProcessServer {
 public:
  InProcessServer() { engine.SetEventLog(&log); }
  ~InProcessServer() {
    front.pool.Destroy();
    engine.Shutdown();
    engine.SetEventLog(nullptr);
  }
  void Start() { engine.Startup(); }

  std::string Home() const { return std::filesystem::canonical(engine.ConfigFolder().path()).string(); }
  std::string Folder(const std::string& name) const {
    const std::string path = Home() + "/" + name;
    std::filesystem::create_directories(path);
    return path;
  }

  CaptureLog log{os::TkvClock::Default()};
  TestEngine engine{Options(nullptr, 0)};
  InProcessFront front{engine, &log};
  InProcessServerTransport& listen = front.listen;
};

class RemoteFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    BeforeStart();
    server.Start();
    ASSERT_EQ(server.engine.State(), TkvComponentState::Started);
    ASSERT_EQ(server.listen.State(), TkvComponentState::Started);
    send = std::make_unique<InProcessSendTransport>(server.listen);
    remote = std::make_unique<TkvRemoteServerEngine>();
    remote->SetTransport(send.get());
    remote->Startup();
    ASSERT_EQ(remote->State(), TkvComponentState::Started);
  }
  virtual void BeforeStart() {}
  void TearDown() override {
    if (HasFailure()) {
      for (const std::string& text : server.log.Texts()) std::cerr << "log: " << text;
    }
    remote.reset();
    send.reset();
  }

  // A client of the remote engine.
  std::uint32_t AddClient(const std::string& user = "user") {
    std::uint32_t id = 0;
    std::uint32_t hash = ElfHash("");
    EXPECT_EQ(remote->ClientAdd("remote", user, 0, id, hash), 0);
    return id;
  }

  InProcessServer server;
  std::unique_ptr<InProcessSendTransport> send;
  std::unique_ptr<TkvRemoteServerEngine> remote;
};

}  // namespace tabulon::test
