// What serves an engine to clients over the real transports on loopback:
// the server command handler, a thread pool and listening transports (TCP/IP
// on 127.0.0.1 at a free port, the single-user channel in the socket folder
// the home folder's settings give), made before the engine starts so that
// its walk starts them. The send-mode transports of clients come from here
// too, pointed at them.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/main_thread_queue.h"
#include "engine/api/intermediate_server_engine.h"
#include "net/legacy_transport.h"
#include "net/net_settings.h"
#include "net/server_command_handler.h"
#include "net/thread_pool.h"

namespace tabulon::test {

class LoopbackFront {
 public:
  // home: the served engine's home folder, whose single-user socket folder
  // this is (as the server program computes it).
  LoopbackFront(TkvIntermediateServerEngine& served, const std::string& home, TkvBaseLog* log = nullptr) {
    handler.SetEventLog(log);
    handler.SetServerEngine(&served);
    handler.SetEngineManager(&manager);
    handler.SetMainThreadQueue(&mainQueue);
    pool.SetEventLog(log);
    TkvNetSettings settings;
    settings.bindAddress = "127.0.0.1";
    settings.tcpPort = settings.udpServerPort = 0;
    options = ProtocolOptionsFor(settings, TkvStoredNetSettings{}, home);
    for (TkvTransportProtocol protocol : {TkvTransportProtocol::TcpIp, TkvTransportProtocol::SingleUser}) {
      auto transport = std::make_unique<TkvLegacyTransport>();
      transport->SetProtocol(protocol);
      transport->SetProtocolOptions(options);
      transport->SetProgramFolder(home);
      transport->SetMode(TkvTransportMode::kvtmListen);
      transport->SetServerName("TABULON");
      transport->SetEventLog(log);
      transport->SetEventLogOptions(kvtpLogErrors);
      transport->SetThreadPool(&pool);
      transport->SetEnabled(true);
      transport->SetCommandHandler(&handler);
      listening[protocol] = std::move(transport);
    }
  }
  ~LoopbackFront() {
    pool.Destroy();
    for (auto& [protocol, transport] : listening) transport->SetCommandHandler(nullptr);
    handler.SetServerEngine(nullptr);
    handler.SetEventLog(nullptr);
    pool.SetEventLog(nullptr);
  }
  LoopbackFront(const LoopbackFront&) = delete;
  LoopbackFront& operator=(const LoopbackFront&) = delete;

  TkvLegacyTransport& Listening(TkvTransportProtocol protocol) { return *listening.at(protocol); }
  // "127.0.0.1:PORT" of the started TCP/IP transport.
  std::string TcpServerName() {
    return "127.0.0.1:" + std::to_string(Listening(TkvTransportProtocol::TcpIp).ListenPort());
  }

  // A send-mode transport of protocol pointed at this server (inactive).
  std::unique_ptr<TkvLegacyTransport> SendTransport(TkvTransportProtocol protocol, TkvBaseLog* log = nullptr) {
    auto transport = std::make_unique<TkvLegacyTransport>();
    transport->SetProtocol(protocol);
    transport->SetProtocolOptions(options);
    transport->SetMode(TkvTransportMode::kvtmSend);
    if (protocol == TkvTransportProtocol::TcpIp) transport->SetServerName(TcpServerName());
    transport->SetEventLog(log);
    transport->SetEventLogOptions(kvtpLogErrors);
    transport->SetEnabled(true);
    return transport;
  }

  // Hangs up every connection the server holds on protocol.
  void HangUpAll(TkvTransportProtocol protocol) {
    const std::shared_ptr<TkvBaseCommsProtocol> object = Listening(protocol).ProtocolObject();
    if (object == nullptr) return;
    for (const auto& connection : object->Connections()) object->HangUp(connection);
  }

  TkvMainThreadQueue mainQueue;
  TkvBaseEngineManager manager;
  TkvServerCommandHandler handler;
  TkvThreadPool pool;
  TkvProtocolOptions options;
  std::map<TkvTransportProtocol, std::unique_ptr<TkvLegacyTransport>> listening;
};

}  // namespace tabulon::test
