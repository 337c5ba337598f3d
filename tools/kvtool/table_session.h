// A table opened through a server engine, so that load, dump and find run
// the same code a client's requests run: a client, its session, the
// table's database, and a cursor. Either the session runs its own engine
// inside kvtool on the folder of a table named by its data file (below),
// or it works on a database an engine host opened (engine_host.h: the home
// folder's engine, or a running server through the remote engine).
//
// The engine's configuration lives in memory only: no home folder is read
// or created, nothing of the configuration is saved, and the table's folder
// is the only data root (its temporary storage goes there too). The tool's
// client is the default administrator of a server that is not secure.
//
// Reading runs a read-only engine, which recovers and writes nothing; the
// tool then holds the folder's lock file itself, so that no server or other
// kvtool changes the table meanwhile. Writing runs a normal engine, whose
// transaction manager takes the folder's lock and recovers a journal a
// crash left before anything is read.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/server_engine.h"
#include "engine_host.h"
#include "os/process_lock.h"
#include "storage/blob_text.h"
#include "storage/data_dictionary.h"
#include "table_access.h"

namespace tabulon::kvtool {

// Read and Write open a cursor on the table; Rebuild opens the folder for
// writing and leaves the table closed, for a run that must hold it
// exclusively (pack, reindex, restructure).
enum class TkvSessionMode { Read, Write, Rebuild };

class TkvTableSession {
 public:
  // Opens path's table in mode along the index named indexName (without
  // regard to case; empty: the sequential index 0). command names the
  // command in messages. Ends the command (exit 2) with a message on any
  // failure; an unknown index name lists the table's indexes.
  // fileBlobRoots: the folders file BLOBs may name (absolute); empty: the
  // table's folder.
  TkvTableSession(const TkvTablePath& path, TkvSessionMode mode, const std::string& indexName, std::string command,
                  std::vector<std::string> fileBlobRoots = {});
  // Opens tableName (stored bytes) in the database host opened as
  // databaseId; display names the table in messages. The host keeps its
  // client and the database; the session only closes its cursors.
  TkvTableSession(TkvEngineHost& host, std::uint32_t databaseId, const std::string& tableName, std::string display,
                  TkvSessionMode mode, const std::string& indexName, std::string command);
  // Closes what is still open; failures are not reported.
  ~TkvTableSession();
  TkvTableSession(const TkvTableSession&) = delete;
  TkvTableSession& operator=(const TkvTableSession&) = delete;

  TkvBaseServerEngine& Engine() { return *engine_; }
  TkvCaller Caller() const { return TkvCaller::Client(clientId_); }
  // The engine in this process, or null through a running server.
  TkvServerEngine* LocalEngine() { return host_ != nullptr ? host_->LocalEngine() : ownEngine_.get(); }
  // Whether the table is reached through a running server.
  bool Remote() const { return host_ != nullptr && host_->LocalEngine() == nullptr; }
  std::uint32_t Database() const { return databaseId_; }
  // The cursor on the table (0 in the Rebuild mode).
  std::uint32_t Cursor() const { return cursorId_; }
  std::uint32_t ClientId() const { return clientId_; }
  const TkvDataDictionary& Dictionary() const { return dictionary_; }
  std::int32_t IndexNumber() const { return indexNumber_; }
  const std::string& TableName() const { return path_.tableName; }

  // Another cursor on the table along indexNumber (closed with the session).
  std::uint32_t OpenCursor(std::int32_t indexNumber);
  // Closes cursors, database and client and shuts the engine down. A
  // failure ends the command.
  void Close();

  // The text form (blob_text.h) of the BLOB number names in the table, read
  // through the cursor in pieces of at most 1 MB. Ends the command on failure.
  // Through a running server, whose replies do not tell a file BLOB or a
  // link from an ordinary one, every BLOB is its bytes in base64.
  std::string BlobCellText(std::uint64_t number);
  // Makes the BLOB a cell describes (in the database's transaction, when
  // there is one) and answers its number; the engine's code on failure
  // (through a running server a link answers 0x3001, not offered there).
  std::int32_t StoreBlobCell(const TkvBlobCell& cell, std::uint64_t& number);

  // Whether an engine answer says that a running server cannot be reached
  // any more: the connection gone (292), the transport failing (293) or no
  // reply in time (288).
  static bool ConnectionLost(std::int32_t code);
  // "<text of code> (result <code>)", as UTF-8.
  static std::string ResultText(std::int32_t code);
  // Ends the command when code is not 0: "<what>: <text of code>".
  void Check(std::int32_t code, const std::string& what);
  [[noreturn]] void Fail(const std::string& message);

 private:
  void Open(TkvSessionMode mode, const std::string& indexName, std::vector<std::string> fileBlobRoots);
  void OpenTable(const std::string& indexName);

  void Shutdown() noexcept;

  TkvTablePath path_;
  std::string command_;
  std::string folder_;  // canonical
  os::TkvProcessLock lock_;
  TkvEngineHost* host_ = nullptr;
  std::unique_ptr<TkvServerEngine> ownEngine_;  // the file form's
  TkvBaseServerEngine* engine_ = nullptr;
  std::uint32_t clientId_ = 0;
  std::uint32_t databaseId_ = 0;
  std::uint32_t cursorId_ = 0;
  std::vector<std::uint32_t> otherCursors_;
  TkvDataDictionary dictionary_;
  std::int32_t indexNumber_ = 0;
  std::uint8_t openMode_ = kOpenReadOnly;
  bool rebuild_ = false;
};

}  // namespace tabulon::kvtool
