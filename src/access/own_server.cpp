/*
 * Checks the listening transport, derives a sending one from its options and gives that to the
 * client together with the log-in.
 */
#include "access/own_server.h"

#include <memory>

#include "access/access_error.h"
#include "access/client.h"
#include "net/legacy_transport.h"

namespace tabulon {

void BindToOwnServer(TkvClient& client, const TkvLegacyTransport& listening, std::string userName,
                     std::string password) {
  // Checked before the client is touched, so a refusal leaves its engine and log-in as they were.
  if (listening.Protocol() != TkvTransportProtocol::SingleUser || listening.Mode() != TkvTransportMode::kvtmListen) {
    RaiseAccessInternal("BindToOwnServer needs the server's listening single-user transport");
  }
  auto transport = std::make_unique<TkvLegacyTransport>();
  transport->SetProtocol(TkvTransportProtocol::SingleUser);
  transport->SetProtocolOptions(listening.ProtocolOptions());
  transport->SetMode(TkvTransportMode::kvtmSend);
  transport->SetEnabled(true);
  // Ownership moves away here, so the transport is configured beforehand.
  client.BindOwnEngine(std::move(transport));
  client.SetUserName(std::move(userName));
  client.SetPassword(std::move(password));
}

}  // namespace tabulon
