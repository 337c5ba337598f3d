// TkvRemoteServerEngine: a server engine that holds no data. Every
// operation of the engine interface that has a message is one request with
// the message of the same name through a send-mode transport, its data
// written and its reply read with the message codec (net/messages.h), so
// that the data access layer works on it exactly as on the local engine.
//
// Identifiers are the server's. The engine keeps a proxy per object its
// clients were given (proxy_objects.h) and resolves every identifier among
// the proxies of the caller's client: another proxy client's object answers
// the kind's unknown code (15504, 15505, 15508, 15511; a statement 0x2706)
// without a request. A request goes through the proxy client that owns the
// addressed object; an internal caller addresses any proxy.
//
// Requests follow the client's reply queue: a kept sub-reply of a combined
// reply answers a call only for the cursor its request addressed (a kept
// record never answers a read that asks a write lock), everything else in
// the queue is dropped before a request goes; no reply answers 0x2A04, a
// reply of another number 0x2A08. Replies are outside input: a reply whose
// data does not decode, or whose record, bookmark or batch does not have
// the expected length, answers 293 and copies nothing.
//
// With a client's connection gone (the transport reported it lost, or a
// request answered 292) every request of that client answers 292 without
// being sent, except the closing operations (CursorClose, DatabaseClose,
// SessionClose, ClientRemove), which answer success: their objects went
// with the connection.
//
// Operations without a message: RecoveryAliasList answers 0x3001;
// GetBookmarkSize is the key length of the cursor's index + 24, from the
// proxy's copy of the dictionary; SessionCount counts the client's proxy
// sessions; ServerList answers the transport's server name; the log
// writers are this engine's own.
//
// Thread-safety: every operation may be called from any thread; the
// operations of one proxy client are serialised (one request at a time),
// those of different clients run at once. Operations answer codes and never
// throw.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access/proxy_objects.h"
#include "engine/api/intermediate_server_engine.h"
#include "net/base_transport.h"
#include "net/client_reply_queue.h"
#include "net/guarded_link.h"

namespace tabulon {

class TkvRemoteServerEngine : public TkvIntermediateServerEngine {
 public:
  // The internal error a request answers when replies piled up in its
  // client's queue ("Too many messages in the queue").
  static constexpr std::string_view kTooManyMessagesText = "Too many messages in the queue";
  // The largest batch insert, in bytes of records, a request may carry.
  static constexpr std::size_t kMaxInsertBatchBytes = 65500;

  TkvRemoteServerEngine();
  // Leaves the process-wide list and its transport; the proxies go with it
  // (connections still open are hung up).
  ~TkvRemoteServerEngine() override;

  // ---- Transport ------------------------------------------------------------
  // The send-mode transport the requests go through. Setting another one
  // first takes the engine to Inactive, then unregisters from the old and
  // registers with the new one (its going-away and state notices, and its
  // lost-connection slot). A transport that goes away or goes Inactive takes
  // the engine Inactive; one that goes away is forgotten.
  TkvBaseTransport* Transport() const { return transport_.Peek(); }
  void SetTransport(TkvBaseTransport* transport);

  // The remote engines of this process, in the order they were made.
  static std::vector<TkvRemoteServerEngine*> Engines();

  // Number of proxy clients (connections) the engine holds.
  std::size_t ProxyClientCount() const;

  // ---- The engine interface -------------------------------------------------
  std::int32_t ServerList(std::vector<std::string>& names) override;
  std::int32_t EndTransactionCommit(const TkvCaller& caller, std::uint32_t databaseId) override;
  std::int32_t EndTransactionRollback(const TkvCaller& caller, std::uint32_t databaseId) override;
  std::int32_t StartTransaction(const TkvCaller& caller, std::uint32_t databaseId, bool failSafe) override;
  std::int32_t StartTransactionWith(const TkvCaller& caller, std::uint32_t databaseId, bool failSafe, std::span<const std::uint32_t> cursorIds) override;
  std::int32_t ClientAdd(std::string_view clientName, std::string_view userId, std::int32_t timeoutMs, std::uint32_t& clientId, std::uint32_t& passwordHash) override;
  std::int32_t ClientAddWithVersion(std::string_view clientName, std::string_view userId, std::int32_t timeoutMs, std::uint32_t clientVersion, std::uint32_t& clientId, std::uint32_t& passwordHash) override;
  std::int32_t ClientRemove(const TkvCaller& caller, std::uint32_t clientId) override;
  std::int32_t ClientSetTimeout(const TkvCaller& caller, std::uint32_t clientId, std::int32_t timeoutMs) override;
  std::int32_t SessionAdd(const TkvCaller& caller, std::uint32_t clientId, std::int32_t timeoutMs, std::uint32_t& sessionId) override;
  std::int32_t SessionCloseInactiveTables(const TkvCaller& caller, std::uint32_t clientId) override;
  std::int32_t SessionCount(const TkvCaller& caller, std::uint32_t clientId, std::uint32_t& count) override;
  std::int32_t SessionGetCurrent(const TkvCaller& caller, std::uint32_t clientId, std::uint32_t& sessionId) override;
  std::int32_t SessionClose(const TkvCaller& caller, std::uint32_t clientId, std::uint32_t sessionId) override;
  std::int32_t SessionSetCurrent(const TkvCaller& caller, std::uint32_t clientId, std::uint32_t sessionId) override;
  std::int32_t SessionSetTimeout(const TkvCaller& caller, std::uint32_t clientId, std::uint32_t sessionId, std::int32_t timeoutMs) override;
  std::int32_t DatabaseAddAlias(const TkvCaller& caller, std::uint32_t clientId, std::string_view alias, std::string_view path, bool checkDisk) override;
  std::int32_t DatabaseAliasList(const TkvCaller& caller, std::uint32_t clientId, std::vector<std::byte>& entries) override;
  std::int32_t RecoveryAliasList(const TkvCaller& caller, std::uint32_t clientId, std::vector<std::byte>& entries) override;
  std::int32_t DatabaseChgAliasPath(const TkvCaller& caller, std::uint32_t clientId, std::string_view alias, std::string_view newPath, bool checkDisk) override;
  std::int32_t DatabaseClose(const TkvCaller& caller, std::uint32_t databaseId) override;
  std::int32_t DatabaseDeleteAlias(const TkvCaller& caller, std::uint32_t clientId, std::string_view alias) override;
  std::int32_t DatabaseGetAliasPath(const TkvCaller& caller, std::uint32_t clientId, std::string_view alias, std::string& path) override;
  std::int32_t DatabaseGetFreespace(const TkvCaller& caller, std::uint32_t databaseId, std::uint32_t& freeKb) override;
  std::int32_t DatabaseModifyAlias(const TkvCaller& caller, std::uint32_t clientId, std::string_view alias, std::string_view newName, std::string_view newPath, bool checkDisk) override;
  std::int32_t DatabaseOpen(const TkvCaller& caller, std::uint32_t clientId, std::string_view alias, std::uint8_t openMode, std::uint8_t shareMode, std::int32_t timeoutMs, std::uint32_t& databaseId) override;
  std::int32_t DatabaseOpenNoAlias(const TkvCaller& caller, std::uint32_t clientId, std::string_view path, std::uint8_t openMode, std::uint8_t shareMode, std::int32_t timeoutMs, std::uint32_t& databaseId) override;
  std::int32_t DatabaseSetTimeout(const TkvCaller& caller, std::uint32_t databaseId, std::int32_t timeoutMs) override;
  std::int32_t DatabaseTableExists(const TkvCaller& caller, std::uint32_t databaseId, std::string_view tableName, bool& exists) override;
  std::int32_t DatabaseTableList(const TkvCaller& caller, std::uint32_t databaseId, std::string_view mask, std::vector<std::byte>& entries) override;
  std::int32_t DatabaseTableLockedExclusive(const TkvCaller& caller, std::uint32_t databaseId, std::string_view tableName, bool& locked) override;
  std::int32_t GetRebuildStatus(const TkvCaller& caller, std::uint32_t rebuildId, std::uint32_t clientId, std::vector<std::byte>& status, bool& present) override;
  std::int32_t AddIndex(const TkvCaller& caller, std::uint32_t databaseId, std::uint32_t cursorId, std::string_view tableName, std::span<const std::byte> indexDescriptor) override;
  std::int32_t BuildTable(const TkvCaller& caller, std::uint32_t databaseId, bool overwrite, std::span<const std::byte> dictionary, std::string_view tableName) override;
  std::int32_t DeleteTable(const TkvCaller& caller, std::uint32_t databaseId, std::string_view tableName) override;
  std::int32_t DropIndex(const TkvCaller& caller, std::uint32_t databaseId, std::uint32_t cursorId, std::string_view tableName, std::string_view indexName, std::uint32_t indexNumber) override;
  std::int32_t EmptyTable(const TkvCaller& caller, std::uint32_t databaseId, std::uint32_t cursorId, std::string_view tableName) override;
  std::int32_t GetTableAutoIncValue(const TkvCaller& caller, std::uint32_t cursorId, std::uint32_t& value) override;
  std::int32_t GetTableDictionary(const TkvCaller& caller, std::uint32_t databaseId, std::string_view tableName, std::vector<std::byte>& dictionary) override;
  std::int32_t GetTableRecCount(const TkvCaller& caller, std::uint32_t cursorId, std::uint32_t& count) override;
  std::int32_t GetTableRecCountAsync(const TkvCaller& caller, std::uint32_t cursorId, std::uint32_t& rebuildId) override;
  std::int32_t OpenTable(const TkvCaller& caller, std::uint32_t databaseId, std::string_view tableName, std::string_view indexName, std::uint32_t indexNumber, std::uint8_t openMode, std::uint8_t shareMode, std::int32_t timeoutMs, std::uint32_t& cursorId, std::vector<std::byte>& dictionary, std::uint32_t& cursorIndexNumber) override;
  std::int32_t PackTable(const TkvCaller& caller, std::uint32_t databaseId, std::string_view tableName, std::uint32_t& rebuildId) override;
  std::int32_t ReindexTable(const TkvCaller& caller, std::uint32_t databaseId, std::string_view tableName, std::string_view indexName, std::uint32_t indexNumber, std::uint32_t& rebuildId) override;
  std::int32_t RenameTable(const TkvCaller& caller, std::uint32_t databaseId, std::string_view oldName, std::string_view newName) override;
  std::int32_t RestructureTable(const TkvCaller& caller, std::uint32_t databaseId, std::string_view tableName, std::span<const std::byte> newDictionary, std::span<const std::string> fieldMap, std::uint32_t& rebuildId) override;
  std::int32_t SetTableAutoIncValue(const TkvCaller& caller, std::uint32_t cursorId, std::uint32_t value) override;
  std::int32_t GetTableVersion(const TkvCaller& caller, std::uint32_t databaseId, std::string_view tableName, std::uint32_t& version) override;
  std::int32_t IsTableLocked(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType, bool& locked) override;
  std::int32_t AcqTableLock(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType) override;
  std::int32_t RelTableLock(const TkvCaller& caller, std::uint32_t cursorId, bool allLocks, std::uint8_t lockType) override;
  std::int32_t CursorClone(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t openMode, std::uint32_t& newCursorId) override;
  std::int32_t CursorClose(const TkvCaller& caller, std::uint32_t cursorId) override;
  std::int32_t CompareBookmarks(const TkvCaller& caller, std::uint32_t cursorId, std::span<const std::byte> bookmark1, std::span<const std::byte> bookmark2, std::int32_t& comparison) override;
  std::int32_t CopyRecords(const TkvCaller& caller, std::uint32_t sourceCursorId, std::uint32_t destinationCursorId, bool copyBlobs) override;
  std::int32_t DeleteRecords(const TkvCaller& caller, std::uint32_t cursorId) override;
  std::int32_t GetBookmark(const TkvCaller& caller, std::uint32_t cursorId, std::vector<std::byte>& bookmark) override;
  std::int32_t GetBookmarkSize(const TkvCaller& caller, std::uint32_t cursorId, std::uint32_t& size) override;
  std::int32_t CursorGetBLOBFreeSpace(const TkvCaller& caller, std::uint32_t cursorId, bool inMemory, std::vector<std::byte>& listing) override;
  std::int32_t OverrideFilter(const TkvCaller& caller, std::uint32_t cursorId, std::span<const std::byte> filter, std::int32_t timeoutMs) override;
  std::int32_t ResetRange(const TkvCaller& caller, std::uint32_t cursorId) override;
  std::int32_t RestoreFilter(const TkvCaller& caller, std::uint32_t cursorId) override;
  std::int32_t SetRange(const TkvCaller& caller, std::uint32_t cursorId, bool directKey, const TkvKeyRangeEnd& start, const TkvKeyRangeEnd& end) override;
  std::int32_t CursorSetTimeout(const TkvCaller& caller, std::uint32_t cursorId, std::int32_t timeoutMs) override;
  std::int32_t SetToBegin(const TkvCaller& caller, std::uint32_t cursorId) override;
  std::int32_t SetToBookmark(const TkvCaller& caller, std::uint32_t cursorId, std::span<const std::byte> bookmark) override;
  std::int32_t SetToCursor(const TkvCaller& caller, std::uint32_t destinationCursorId, std::uint32_t sourceCursorId) override;
  std::int32_t SetToEnd(const TkvCaller& caller, std::uint32_t cursorId) override;
  std::int32_t SetToKey(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t searchAction, bool directKey, std::uint32_t fieldCount, std::uint32_t partialLength, std::span<const std::byte> key) override;
  std::int32_t SwitchToIndex(const TkvCaller& caller, std::uint32_t cursorId, std::string_view indexName, std::uint32_t indexNumber, bool positionOnRecord) override;
  std::int32_t SetFilter(const TkvCaller& caller, std::uint32_t cursorId, std::span<const std::byte> filter, std::int32_t timeoutMs) override;
  std::int32_t RecordDelete(const TkvCaller& caller, std::uint32_t cursorId, std::uint32_t recordLength, std::vector<std::byte>& record) override;
  std::int32_t RecordDeleteBatch(const TkvCaller& caller, std::uint32_t cursorId, std::uint32_t count, std::span<const std::byte> bookmarks, std::uint32_t bookmarkSize, std::vector<std::int32_t>& results) override;
  std::int32_t RecordExtractKey(const TkvCaller& caller, std::uint32_t cursorId, bool forCurrentRecord, std::span<const std::byte> record, std::vector<std::byte>& key) override;
  std::int32_t RecordGet(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType, std::vector<std::byte>& record) override;
  std::int32_t RecordGetBatch(const TkvCaller& caller, std::uint32_t cursorId, std::uint32_t countWanted, std::uint32_t recordLength, std::vector<std::byte>& records, std::uint32_t& countGot, std::int32_t& firstError) override;
  std::int32_t RecordGetForKey(const TkvCaller& caller, std::uint32_t cursorId, bool directKey, std::uint32_t fieldCount, std::uint32_t partialLength, std::span<const std::byte> key, bool firstCall, std::uint8_t lockType, std::vector<std::byte>& record) override;
  std::int32_t RecordGetNext(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType, std::vector<std::byte>& record) override;
  std::int32_t RecordGetPrev(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType, std::vector<std::byte>& record) override;
  std::int32_t RecordInsert(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType, std::span<const std::byte> record) override;
  std::int32_t RecordInsertBatch(const TkvCaller& caller, std::uint32_t cursorId, std::uint32_t count, std::span<const std::byte> records, std::uint32_t recordLength, std::vector<std::int32_t>& results) override;
  std::int32_t RecordIsLocked(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType, bool& locked) override;
  std::int32_t RecordModify(const TkvCaller& caller, std::uint32_t cursorId, std::span<const std::byte> record, bool releaseLock) override;
  std::int32_t RecordRelLock(const TkvCaller& caller, std::uint32_t cursorId, bool allLocks) override;
  std::int32_t CreateBLOB(const TkvCaller& caller, std::uint32_t cursorId, std::uint64_t& blobNumber) override;
  std::int32_t DeleteBLOB(const TkvCaller& caller, std::uint32_t cursorId, std::uint64_t blobNumber) override;
  std::int32_t ListBLOBSegments(const TkvCaller& caller, std::uint32_t cursorId, std::uint64_t blobNumber, std::vector<std::byte>& listing) override;
  std::int32_t ReadBLOB(const TkvCaller& caller, std::uint32_t cursorId, std::uint64_t blobNumber, std::uint32_t offset, std::uint32_t length, std::vector<std::byte>& data) override;
  std::int32_t FreeBLOB(const TkvCaller& caller, std::uint32_t cursorId, std::uint64_t blobNumber, bool readOnly) override;
  std::int32_t GetBLOBLength(const TkvCaller& caller, std::uint32_t cursorId, std::uint64_t blobNumber, std::uint32_t& length) override;
  std::int32_t TruncateBLOB(const TkvCaller& caller, std::uint32_t cursorId, std::uint64_t blobNumber, std::uint32_t newLength) override;
  std::int32_t WriteBLOB(const TkvCaller& caller, std::uint32_t cursorId, std::uint64_t blobNumber, std::uint32_t offset, std::span<const std::byte> data) override;
  std::int32_t AddFileBLOB(const TkvCaller& caller, std::uint32_t cursorId, std::string_view fileName, std::uint64_t& blobNumber) override;
  std::int32_t SQLAlloc(const TkvCaller& caller, std::uint32_t databaseId, std::int32_t timeoutMs, std::uint32_t& statementId) override;
  std::int32_t SQLExec(const TkvCaller& caller, std::uint32_t statementId, std::uint8_t openMode, std::vector<std::byte>& reply) override;
  std::int32_t SQLExecDirect(const TkvCaller& caller, std::uint32_t databaseId, std::int32_t timeoutMs, std::uint8_t openMode, std::string_view text, std::vector<std::byte>& reply) override;
  std::int32_t SQLFree(const TkvCaller& caller, std::uint32_t statementId) override;
  std::int32_t SQLPrepare(const TkvCaller& caller, std::uint32_t statementId, std::string_view text, std::vector<std::byte>& reply) override;
  std::int32_t SQLSetParams(const TkvCaller& caller, std::uint32_t statementId, std::uint16_t parameterCount, std::span<const std::byte> parameterBlock, std::vector<std::byte>& reply) override;
  std::int32_t GetServerDateTime(double& dateTime) override;
  std::int32_t GetServerSystemTime(std::vector<std::byte>& systemTime) override;
  std::int32_t GetServerGUID(TkvGuid& guid) override;
  std::int32_t GetServerID(TkvGuid& guid) override;
  std::int32_t ServerStatistics(std::vector<std::byte>& record) override;
  std::int32_t CmdHandlerStatistics(std::uint32_t handlerIndex, std::uint32_t& transportCount) override;
  std::int32_t TransportStatistics(std::uint32_t handlerIndex, std::uint32_t transportIndex, std::vector<std::byte>& record) override;

 protected:
  void ComponentNotice(TkvComponent& sender, const TkvComponentNotice& notice) override;

 private:

  // The proxies, resolved for caller; null with code set when the
  // identifier names no proxy the caller may use (or the engine is not
  // Started, unless a closing operation asks).
  std::shared_ptr<TKVProxyClient> ClientFor(const TkvCaller& caller, std::uint32_t clientId, std::int32_t& code,
                                            bool anyState = false) const;
  std::shared_ptr<TKVProxySession> SessionFor(const TkvCaller& caller, std::uint32_t clientId,
                                              std::uint32_t sessionId, std::int32_t& code) const;
  std::shared_ptr<TKVProxyDatabase> DatabaseFor(const TkvCaller& caller, std::uint32_t databaseId,
                                                std::int32_t& code, bool anyState = false) const;
  std::shared_ptr<TKVProxyCursor> CursorFor(const TkvCaller& caller, std::uint32_t cursorId, std::int32_t& code,
                                            bool anyState = false) const;
  std::shared_ptr<TkvProxySQLStmt> StatementFor(const TkvCaller& caller, std::uint32_t statementId,
                                                std::int32_t& code) const;
  // Any live proxy client, for the server-information requests, which
  // address no object (292 when none is connected).
  std::shared_ptr<TKVProxyClient> AnyClient(std::int32_t& code) const;

 public:
  // How a request treats a kept sub-reply of its number.
  enum class TkvKeptUse : std::uint8_t { Take, Drop };

  // The request routine of a proxy client: one request of message number
  // with data for the object objectId (a cursor, 0 for none), waiting
  // timeoutMs + 500 ms. Answers the reply's result, or the routine's own
  // code (292, 288, 293, 0x2A04, 0x2A08); reply holds the reply (or the
  // first step of a combined one).
  std::int32_t RequestFor(TKVProxyClient& client, std::uint32_t messageNumber, std::span<const std::byte> data,
                          std::uint32_t objectId, std::int32_t timeoutMs, TkvReply& reply,
                          TkvKeptUse kept = TkvKeptUse::Take);

 private:
  // Runs work, answering what it answers; an exception answers its code
  // (293 for anything that is not an engine exception).
  std::int32_t Guarded(const std::function<std::int32_t()>& work) noexcept;

  // Frees the proxies of one client, one session or one database.
  void ForgetClient(std::uint32_t clientId);
  void ForgetSession(TKVProxyClient& client, std::uint32_t sessionId);
  void ForgetDatabase(std::uint32_t databaseId);
  void ForgetCursor(std::uint32_t cursorId);
  void ForgetStatement(std::uint32_t statementId);

  // A lost connection reported by the transport.
  void ConnectionLost(std::uint32_t clientId);
  void Attach(TkvBaseTransport* transport);
  void Detach(TkvBaseTransport* transport);

  // Makes the cursor proxy for an "OpenTable" or "CursorClone" reply.
  std::int32_t AddCursor(const std::shared_ptr<TKVProxyDatabase>& database, std::uint32_t cursorId,
                         std::string tableName, std::span<const std::byte> dictionary, std::uint32_t indexNumber,
                         std::int32_t timeoutMs, std::uint8_t openMode, std::uint8_t shareMode,
                         bool simple = false);

  // A statement's reply: its stream (also with a failure, the listing),
  // and for a result cursor the cursor's proxy.
  std::int32_t TakeStatementReply(const std::shared_ptr<TKVProxyDatabase>& database, std::int32_t code,
                                  const TkvReply& answer, std::uint8_t openMode, std::vector<std::byte>& reply);

  template <class Request, class Reply>
  std::int32_t Call(TKVProxyClient& client, const Request& request, Reply& reply, std::uint32_t objectId,
                    std::int32_t timeoutMs, TkvKeptUse kept = TkvKeptUse::Take);
  template <class Request>
  std::int32_t CallNoData(TKVProxyClient& client, const Request& request, std::uint32_t objectId,
                          std::int32_t timeoutMs);
  // A read of one record (RecordGet, RecordGetNext, RecordGetPrev).
  template <class Request>
  std::int32_t ReadRecord(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType,
                          std::vector<std::byte>& record);

  mutable TkvGuardedLink<TkvBaseTransport> transport_;
  std::mutex transportChange_;

  mutable std::shared_mutex listsMutex_;
  std::map<std::uint32_t, std::shared_ptr<TKVProxyClient>> clients_;
  std::map<std::uint32_t, std::shared_ptr<TKVProxySession>> sessions_;
  std::map<std::uint32_t, std::shared_ptr<TKVProxyDatabase>> databases_;
  std::map<std::uint32_t, std::shared_ptr<TKVProxyCursor>> cursors_;
  std::map<std::uint32_t, std::shared_ptr<TkvProxySQLStmt>> statements_;
};

}  // namespace tabulon
