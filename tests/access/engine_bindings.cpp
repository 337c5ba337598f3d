// The bindings the engine's bound suites run on in this program: the remote
// engine reaching the local engine through the in-process transport pair,
// over the single-user channel and over TCP/IP on loopback.
#include <filesystem>
#include <memory>

#include "access/loopback_front.h"
#include "access/remote_fixture.h"
#include "engine/database_test_util.h"

namespace tabulon::test {

namespace {

class InProcessBinding : public TkvEngineBinding {
 public:
  // The remote engine exists from the start (the fixture refers to it);
  // it starts once the local engine has.
  explicit InProcessBinding(TkvServerEngine& server)
      : server_(server),
        front_(server),
        send_(std::make_unique<InProcessSendTransport>(front_.listen)),
        remote_(std::make_unique<TkvRemoteServerEngine>()) {
    remote_->SetTransport(send_.get());
  }
  // The remote clients go, then the local engine stops, so that its
  // command handler may leave it.
  ~InProcessBinding() override {
    remote_.reset();
    send_.reset();
    front_.pool.Destroy();
    server_.Shutdown();
  }
  void AfterStartup() override { remote_->Startup(); }
  TkvBaseServerEngine& Engine() override { return *remote_; }

 private:
  TkvServerEngine& server_;
  InProcessFront front_;
  std::unique_ptr<InProcessSendTransport> send_;
  std::unique_ptr<TkvRemoteServerEngine> remote_;
};

// The remote engine over a real send-mode transport to the local engine's
// listening one.
class LoopbackBinding : public TkvEngineBinding {
 public:
  LoopbackBinding(TestEngine& server, TkvTransportProtocol protocol)
      : server_(server),
        protocol_(protocol),
        front_(server, std::filesystem::canonical(server.ConfigFolder().path()).string()),
        remote_(std::make_unique<TkvRemoteServerEngine>()) {}
  ~LoopbackBinding() override {
    remote_.reset();
    if (send_ != nullptr) {
      send_->Shutdown();
      send_->Destroy();
    }
    send_.reset();
    front_.pool.Destroy();
    server_.Shutdown();
  }
  void AfterStartup() override {
    // The server's port is known once its walk has started the transport.
    send_ = front_.SendTransport(protocol_);
    send_->Startup();
    remote_->SetTransport(send_.get());
    remote_->Startup();
  }
  TkvBaseServerEngine& Engine() override { return *remote_; }

 private:
  TestEngine& server_;
  TkvTransportProtocol protocol_;
  LoopbackFront front_;
  std::unique_ptr<TkvLegacyTransport> send_;
  std::unique_ptr<TkvRemoteServerEngine> remote_;
};

}  // namespace

std::vector<TkvEngineBindingParam> EngineBindings() {
  return {{"InProcess", [](TkvServerEngine& server) { return std::make_unique<InProcessBinding>(server); }},
          {"SingleUser",
           [](TkvServerEngine& server) {
             return std::make_unique<LoopbackBinding>(static_cast<TestEngine&>(server),
                                                      TkvTransportProtocol::SingleUser);
           }},
          {"TcpIp", [](TkvServerEngine& server) {
             return std::make_unique<LoopbackBinding>(static_cast<TestEngine&>(server), TkvTransportProtocol::TcpIp);
           }}};
}

}  // namespace tabulon::test
