// The proxies of a remote server engine: one per object the server issued
// to this process's clients, each holding the server's identifier and, for
// requests, the proxy client it belongs to.
//
// A proxy client carries one connection of the engine's transport. Its
// request mutex makes one request at a time per client (the server works
// one request of a client at a time anyway); different proxy clients send
// at once through the same transport. The other fields are guarded by the
// engine's proxy lists, except the atomics and what a field's comment says.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "net/client_reply_queue.h"
#include "storage/data_dictionary.h"

namespace tabulon {

class TKVProxyClient {
 public:
  TKVProxyClient(std::uint32_t clientId, std::string name, std::int32_t timeoutMs)
      : id_(clientId), name_(std::move(name)), timeoutMs_(timeoutMs) {}
  TKVProxyClient(const TKVProxyClient&) = delete;
  TKVProxyClient& operator=(const TKVProxyClient&) = delete;

  std::uint32_t Id() const { return id_; }
  const std::string& Name() const { return name_; }
  std::int32_t TimeOut() const { return timeoutMs_.load(std::memory_order_relaxed); }
  void SetTimeOut(std::int32_t value) { timeoutMs_.store(value, std::memory_order_relaxed); }

  // Set when the transport reports the connection lost, or a request
  // answered 292; never cleared (a new connection is a new client).
  bool ConnectionGone() const { return gone_.load(std::memory_order_acquire); }
  void MarkConnectionGone() { gone_.store(true, std::memory_order_release); }

  // The replies of this client, kept sub-replies of combined replies
  // included. Used under RequestMutex().
  TkvClientReplyQueue& Replies() { return replies_; }
  std::mutex& RequestMutex() { return request_; }

  // The session the server counts as current (0: the client's default
  // session, whose identifier may not be known yet) and the default
  // session's identifier (0 until a reply named it). Under the engine's
  // list lock.
  std::uint32_t currentSession = 0;
  std::uint32_t defaultSession = 0;
  // Whether a "SessionAdd" answered already (the first one hands out the
  // default session).
  bool sessionAdded = false;

 private:
  const std::uint32_t id_;
  const std::string name_;
  std::atomic<std::int32_t> timeoutMs_;
  std::atomic<bool> gone_{false};
  TkvClientReplyQueue replies_;
  std::mutex request_;
};

class TKVProxySession {
 public:
  TKVProxySession(std::shared_ptr<TKVProxyClient> client, std::uint32_t id) : client_(std::move(client)), id_(id) {}
  TKVProxyClient& Client() const { return *client_; }
  const std::shared_ptr<TKVProxyClient>& ClientPtr() const { return client_; }
  std::uint32_t Id() const { return id_; }

 private:
  std::shared_ptr<TKVProxyClient> client_;
  std::uint32_t id_;
};

class TKVProxyDatabase {
 public:
  TKVProxyDatabase(std::shared_ptr<TKVProxyClient> client, std::uint32_t id, std::uint32_t sessionId,
                   std::int32_t timeoutMs)
      : client_(std::move(client)), id_(id), sessionId_(sessionId), timeoutMs_(timeoutMs) {}
  TKVProxyClient& Client() const { return *client_; }
  const std::shared_ptr<TKVProxyClient>& ClientPtr() const { return client_; }
  std::uint32_t Id() const { return id_; }
  // The session the database was opened in (0: the default session).
  std::uint32_t SessionId() const { return sessionId_; }
  std::int32_t TimeOut() const { return timeoutMs_.load(std::memory_order_relaxed); }
  void SetTimeOut(std::int32_t value) { timeoutMs_.store(value, std::memory_order_relaxed); }

 private:
  std::shared_ptr<TKVProxyClient> client_;
  std::uint32_t id_;
  std::uint32_t sessionId_;
  std::atomic<std::int32_t> timeoutMs_;
};

class TKVProxyCursor {
 public:
  // The table's dictionary is a private copy made with a 4096-byte block
  // size and filled from the server's reply.
  // A simple cursor (a result set of SQL) has bookmarks of the bare
  // 24-byte header.
  TKVProxyCursor(std::shared_ptr<TKVProxyDatabase> database, std::uint32_t id, std::string tableName,
                 const TkvDataDictionary& dictionary, std::int32_t indexNumber, std::int32_t timeoutMs,
                 std::uint8_t openMode, std::uint8_t shareMode, bool simple = false);
  bool Simple() const { return simple_; }
  TKVProxyClient& Client() const { return database_->Client(); }
  const std::shared_ptr<TKVProxyClient>& ClientPtr() const { return database_->ClientPtr(); }
  TKVProxyDatabase& Database() const { return *database_; }
  const std::shared_ptr<TKVProxyDatabase>& DatabasePtr() const { return database_; }
  std::uint32_t Id() const { return id_; }
  const std::string& TableName() const { return tableName_; }
  const TkvDataDictionary& Dictionary() const { return dictionary_; }
  std::uint32_t RecordLength() const { return recordLength_; }
  std::uint8_t OpenMode() const { return openMode_; }
  std::uint8_t ShareMode() const { return shareMode_; }
  std::int32_t TimeOut() const { return timeoutMs_.load(std::memory_order_relaxed); }
  void SetTimeOut(std::int32_t value) { timeoutMs_.store(value, std::memory_order_relaxed); }

  // The index the cursor follows. Used by the cursor's own client only
  // (under its request mutex).
  std::int32_t IndexNumber() const { return indexNumber_; }
  const std::string& IndexName() const { return indexName_; }
  void SetIndex(std::int32_t number);
  // The size of the cursor's bookmarks: its index's key length + 24.
  std::uint32_t BookmarkSize() const;
  // Replaces the dictionary (an index was added or dropped through the
  // cursor), keeping the index it follows by name when it still exists.
  void ReplaceDictionary(const TkvDataDictionary& dictionary, std::int32_t indexNumber);

 private:
  std::shared_ptr<TKVProxyDatabase> database_;
  std::uint32_t id_;
  std::string tableName_;
  TkvDataDictionary dictionary_{4096};
  std::uint32_t recordLength_ = 0;
  std::int32_t indexNumber_ = 0;
  std::string indexName_;
  std::atomic<std::int32_t> timeoutMs_;
  std::uint8_t openMode_;
  std::uint8_t shareMode_;
  bool simple_;
};

class TkvProxySQLStmt {
 public:
  TkvProxySQLStmt(std::shared_ptr<TKVProxyDatabase> database, std::uint32_t id)
      : database_(std::move(database)), id_(id) {}
  TKVProxyClient& Client() const { return database_->Client(); }
  const std::shared_ptr<TKVProxyClient>& ClientPtr() const { return database_->ClientPtr(); }
  TKVProxyDatabase& Database() const { return *database_; }
  const std::shared_ptr<TKVProxyDatabase>& DatabasePtr() const { return database_; }
  std::uint32_t Id() const { return id_; }

 private:
  std::shared_ptr<TKVProxyDatabase> database_;
  std::uint32_t id_;
};

}  // namespace tabulon
