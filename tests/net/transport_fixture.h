// The server side of the transport tests: a real engine with a temporary
// home, the server command handler, a thread pool, and listening
// TkvLegacyTransports on loopback (free ports, the single-user socket in a
// folder of the test's own), started by the engine's walk.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/elf_hash.h"
#include "engine/engine_test_util.h"
#include "engine/songs_fixture.h"
#include "net/base_plugin_command_handler.h"
#include "net/legacy_transport.h"
#include "net/messages.h"
#include "net/net_settings.h"
#include "net/server_command_handler.h"
#include "net/thread_pool.h"
#include "os/clock.h"
#include "support/temp_dir.h"
#include "support/test_environment.h"
#include "wire_client.h"

namespace tabulon::test {

// A plug-in that takes two test messages: kHold blocks its worker until
// released and then answers; kBig answers with the number of bytes its
// request's first four bytes ask for.
class HoldingPlugin : public TkvBasePluginCommandHandler {
 public:
  static constexpr std::uint32_t kHold = 0x4F01;
  static constexpr std::uint32_t kBig = 0x4F02;

  // Runs on a worker thread, so results go out through atomics that a test may poll. Messages
  // other than the two handled here, and a kBig with fewer than 4 data bytes, leave handled
  // untouched and move no counter.
  void ProcessMessage(TkvRequestRecord& record, bool& handled) override {
    if (record.messageNumber == kHold) {
      handled = true;
      // Raised before the wait, so a test can tell that a worker is inside the hold before it
      // acts.
      entered.fetch_add(1);
      {
        std::unique_lock lock(mutex_);
        // The wait tests open_ before sleeping, so a Release that came first is not missed. After
        // 30 seconds it gives up and replies anyway, which keeps a forgotten Release from hanging
        // the run.
        released_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
      }
      // The code is stored before finished goes up, so a test that sees finished rise finds the
      // code already there. With several workers, the last one to reply wins.
      lastReplyCode.store(TkvBaseTransport::Reply(record.messageNumber, 0, record.Data()));
      finished.fetch_add(1);
    } else if (record.messageNumber == kBig && record.DataLength() >= 4) {
      handled = true;
      std::vector<std::byte> data(LoadU32(record.data.data()), std::byte{0x5A});
      lastReplyCode.store(TkvBaseTransport::Reply(record.messageNumber, 0, data));
      finished.fetch_add(1);
    }
  }
  // Opens the hold for good: nothing sets open_ back to false, so a kHold that arrives later
  // answers at once.
  void Release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    released_.notify_all();
  }

  std::atomic<int> entered{0};
  std::atomic<int> finished{0};
  std::atomic<std::int32_t> lastReplyCode{-1};

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool open_ = false;
};

class TransportFixture : public ::testing::Test {
 protected:
  // Wires everything first and starts last. A failed ASSERT here makes GoogleTest skip the test
  // body but still run TearDown.
  void SetUp() override {
    engine.SetEventLog(&log);
    handler.SetEventLog(&log);
    pool.SetEventLog(&log);
    handler.SetServerEngine(&engine);
    handler.SetEngineManager(&manager);
    handler.SetMainThreadQueue(&mainQueue);
    TkvNetSettings settings;
    settings.bindAddress = "127.0.0.1";
    // Port 0 lets the system pick a free port, so tests cannot collide on a fixed one. A test
    // reads the real number from ListenPort() after the start.
    settings.tcpPort = settings.udpServerPort = settings.spxSocket = settings.ipxServerSocket = 0;
    settings.ipxEmulation = true;
    TkvStoredNetSettings stored;
    options = ProtocolOptionsFor(settings, stored, home.str());
    options.ipxPortOffset = 0;
    // Called after the defaults are filled in and before the loop hands options to each transport,
    // so an override has the last word for all of them.
    Configure(options);
    for (TkvTransportProtocol protocol : Protocols()) {
      auto transport = std::make_unique<TkvLegacyTransport>();
      transport->SetProtocol(protocol);
      transport->SetProtocolOptions(options);
      transport->SetProgramFolder(home.str());
      transport->SetMode(TkvTransportMode::kvtmListen);
      transport->SetServerName("TABULON");
      transport->SetEventLog(&log);
      transport->SetEventLogOptions(kvtpLogErrors);
      transport->SetThreadPool(&pool);
      transport->SetEnabled(true);
      transport->SetCommandHandler(&handler);
      transports[protocol] = std::move(transport);
    }
    plugin.SetCommandHandler(&handler);
    // Last hook with everything wired and nothing started yet.
    BeforeStart();
    engine.Startup();
    ASSERT_EQ(engine.State(), TkvComponentState::Started);
    for (auto& [protocol, transport] : transports) {
      // A test whose protocol is meant to fail its start overrides ExpectStarted to skip this
      // check for it.
      if (ExpectStarted(protocol)) {
        ASSERT_EQ(transport->State(), TkvComponentState::Started) << Dump();
      }
    }
  }

  // The order matters. Release comes first so that a worker still blocked in kHold can finish
  // instead of holding up the shutdown, and the pool goes only after the engine has stopped. The
  // links between the objects are cut last, before the members are destroyed.
  void TearDown() override {
    if (HasFailure()) std::cerr << Dump();
    plugin.Release();
    engine.Shutdown();
    pool.Destroy();
    for (auto& [protocol, transport] : transports) transport->SetCommandHandler(nullptr);
    engine.SetEventLog(nullptr);
    handler.SetEventLog(nullptr);
    pool.SetEventLog(nullptr);
    plugin.SetCommandHandler(nullptr);
  }

  // What a test changes before the transports are made and started.
  virtual void Configure(TkvProtocolOptions&) {}
  virtual std::vector<TkvTransportProtocol> Protocols() const { return {TkvTransportProtocol::TcpIp}; }
  virtual bool ExpectStarted(TkvTransportProtocol) const { return true; }
  virtual void BeforeStart() {}

  // Throws std::out_of_range when Protocols() did not list the protocol. The default list holds
  // only TcpIp, so Sup() and Ipx() need an override.
  TkvLegacyTransport& Tcp() { return *transports.at(TkvTransportProtocol::TcpIp); }
  TkvLegacyTransport& Sup() { return *transports.at(TkvTransportProtocol::SingleUser); }
  TkvLegacyTransport& Ipx() { return *transports.at(TkvTransportProtocol::IpxSpx); }
  std::string SocketPath() const { return LocalSocketPath(options.localSocketFolder, kSingleUserSocketName); }

  std::string Dump() const {
    std::string out;
    for (const std::string& text : log.Texts()) out += "log: " + text;
    return out;
  }
  // The home's folder name as an alias's path.
  std::string Folder(const std::string& name) const {
    // canonical resolves symbolic links and throws when the configuration folder does not exist;
    // only the subfolder is created here.
    const std::string path = std::filesystem::canonical(engine.ConfigFolder().path()).string() + "/" + name;
    std::filesystem::create_directories(path);
    return path;
  }

  // Members are destroyed in reverse order: the transports go first, then the pool, handler and
  // engine they point to, then the log, and the temporary folder last of all.
  TempDir home;
  CaptureLog log{os::TkvClock::Default()};
  TestEngine engine{Options(nullptr, 0)};
  TkvMainThreadQueue mainQueue;
  TkvBaseEngineManager manager;
  TkvServerCommandHandler handler;
  TkvThreadPool pool;
  HoldingPlugin plugin;
  TkvProtocolOptions options;
  std::map<TkvTransportProtocol, std::unique_ptr<TkvLegacyTransport>> transports;
};

// A send-mode transport of one protocol pointed at a fixture's server.
inline std::unique_ptr<TkvLegacyTransport> SendModeTransport(TkvTransportProtocol protocol,
                                                              const TkvProtocolOptions& options,
                                                              const std::string& serverName, TkvBaseLog* log) {
  // The caller still has to call Startup, and no pool or command handler is set.
  auto transport = std::make_unique<TkvLegacyTransport>();
  transport->SetProtocol(protocol);
  transport->SetProtocolOptions(options);
  transport->SetMode(TkvTransportMode::kvtmSend);
  // With an empty name the setter is not called, so the transport keeps the name it was made with.
  if (!serverName.empty()) transport->SetServerName(serverName);
  transport->SetEventLog(log);
  transport->SetEventLogOptions(kvtpLogErrors);
  transport->SetEnabled(true);
  return transport;
}

}  // namespace tabulon::test
