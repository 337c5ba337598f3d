// Reaching this process's own server as a client does, the way the
// plug-ins and the maintenance work on their server's tables: over the
// single-user channel, through a remote engine, so that every request runs
// as a client's request (its rights, its transactions, its locks).
#pragma once

#include <string>

namespace tabulon {

class TkvClient;
class TkvLegacyTransport;

// Binds client to a remote engine of its own over a single-user send-mode
// transport made with the options of listening, the server's own listening
// single-user transport (its socket folder, keep-alive values and
// environment), and sets the log-in: userName and password, both empty by
// default. Opening the client then connects and logs in. Raises an
// internal error (EkvException) when listening is not a single-user
// transport in listen mode: a caller's mistake.
void BindToOwnServer(TkvClient& client, const TkvLegacyTransport& listening, std::string userName = {},
                     std::string password = {});

}  // namespace tabulon
