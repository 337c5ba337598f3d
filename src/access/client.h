// TkvClient: the client object of the data access layer, bound to a server
// engine (the local engine or a remote one). Opening it adds an engine
// client; its sessions find it by ClientName.
//
// Opening (Active true):
//  1. Without a bound engine the client makes its own remote engine with a
//     send-mode transport: the protocol and server name come from the
//     client configuration file ("KV2.INI", section "Client
//     Configuration", keys "Protocol" and "ServerName"), the transport from
//     the process's transport maker (SetTransportMaker).
//  2. A remote engine's transport is started first; with no server name
//     known the open fails with 11278.
//  3. An engine that is Inactive or Stopped is started.
//  4. The client computes the ELF hash of Password and adds an engine
//     client (the form without version) with ClientName, UserName and
//     TimeOut. When the engine answers another hash than the one computed,
//     the answer is 10036; so is a refused log-in. On 10036 the log-in event
//     is asked for another user name and password, up to PasswordRetries
//     times.
// Failures raise EkvDataAccessError. One thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "access/db_list_item.h"
#include "engine/api/base_server_engine.h"

namespace tabulon {

class TkvBaseTransport;
class TkvRemoteServerEngine;

class TkvBaseClient : public TkvDBListItem {
 public:
  TkvBaseClient() : TkvDBListItem(TkvDBListKind::Client) {}

  // The bound engine (null: none). Setting another engine first closes the
  // client; setting none unbinds.
  TkvBaseServerEngine* ServerEngine() const { return engine_; }
  void SetServerEngine(TkvBaseServerEngine* engine);

  // The engine client's identifier while Active, else 0.
  std::uint32_t ClientId() const { return clientId_; }
  TkvCaller Caller() const { return TkvCaller::Client(clientId_); }

  virtual bool Active() const { return clientId_ != 0; }
  virtual void Open() = 0;
  virtual void Close() = 0;
  void SetActive(bool value) { value ? Open() : Close(); }

 protected:
  TkvBaseServerEngine* engine_ = nullptr;
  std::uint32_t clientId_ = 0;
};

class TkvClient : public TkvBaseClient {
 public:
  // What makes the send-mode transport of a client's own remote engine from
  // the client configuration's protocol and server name; null: none can be
  // made.
  using TkvTransportMaker =
      std::function<std::unique_ptr<TkvBaseTransport>(const std::string& protocol, const std::string& serverName)>;
  // Asked for another log-in after 10036; answers false to give up.
  using TkvLoginEvent = std::function<bool(TkvClient& client, std::string& userName, std::string& password)>;

  static constexpr std::int32_t kDefaultTimeOut = 10000;

  TkvClient();
  // Closes the client (failures are swallowed).
  ~TkvClient() override;

  const std::string& ClientName() const { return name_; }
  // Renaming an open client closes it first.
  void SetClientName(std::string name);
  std::int32_t TimeOut() const { return timeOut_; }
  void SetTimeOut(std::int32_t value) { timeOut_ = value; }
  const std::string& UserName() const { return userName_; }
  void SetUserName(std::string name) { userName_ = std::move(name); }
  // The password whose hash proves the log-in (empty by default). Never
  // logged.
  void SetPassword(std::string password) { password_ = std::move(password); }
  int PasswordRetries() const { return passwordRetries_; }
  void SetPasswordRetries(int value) { passwordRetries_ = value; }
  void SetOnLogin(TkvLoginEvent event) { onLogin_ = std::move(event); }
  // The client configuration file read when the client makes its own
  // engine.
  void SetConfigFile(std::string path) { configFile_ = std::move(path); }

  static void SetTransportMaker(TkvTransportMaker maker);
  // Binds the client to a remote engine of its own over transport (send
  // mode, not yet started; never null), which the client then owns with
  // the engine; an open client is closed first. Opening starts both.
  void BindOwnEngine(std::unique_ptr<TkvBaseTransport> transport);

  void Open() override;
  // Closes every session of this client, then removes the engine client.
  void Close() override;

  // The client named name, or null.
  static TkvClient* FindClient(std::string_view name);

 private:
  void MakeOwnEngine();

  std::string name_;
  std::int32_t timeOut_ = kDefaultTimeOut;
  std::string userName_;
  std::string password_;
  int passwordRetries_ = 3;
  TkvLoginEvent onLogin_;
  std::string configFile_ = "KV2.INI";
  // The engine this client made itself, with its transport.
  std::unique_ptr<TkvBaseTransport> ownTransport_;
  std::unique_ptr<TkvRemoteServerEngine> ownEngine_;
};

}  // namespace tabulon
