// The remote engine's table and rebuild operations.
#include "access/remote_engine_calls.h"
#include "storage/dictionary_stream.h"

namespace tabulon {

// Looks the rebuild up through the client instead of a database or cursor, and waits for the
// client's own timeout. The two outputs are written together only when a status arrives; for an
// unknown rebuild just present changes, and on a nonzero return both keep what the caller had in
// them.
std::int32_t TkvRemoteServerEngine::GetRebuildStatus(const TkvCaller& caller, std::uint32_t rebuildId,
                                                     std::uint32_t clientId, std::vector<std::byte>& status,
                                                     bool& present) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto client = ClientFor(caller, clientId, code);
    if (!client) return code;
    msg::GetRebuildStatusRequest request;
    request.rebuildId = rebuildId;
    msg::GetRebuildStatusReply reply;
    code = Call(*client, request, reply, 0, client->TimeOut());
    // The server answers an unknown rebuild 8712; the interface answers it
    // as success with present false.
    if (code == result::ObjectNotFound) {
      present = false;
      return 0;
    }
    if (code != 0) return code;
    // Checked before anything is moved out, so a status of the wrong length leaves both outputs as
    // they were. Callers can therefore count on exactly kRebuildStatusSize bytes whenever present
    // is true.
    if (reply.status.size() != kRebuildStatusSize) return kBadReplyResult;
    status = std::move(reply.status);
    present = true;
    return 0;
  });
}

// Adds the index on the server first, then brings the proxy cursor's dictionary up to date if a
// cursor was named. The result is that of the add alone: once the server has accepted the index, a
// refresh that does not succeed still returns 0.
std::int32_t TkvRemoteServerEngine::AddIndex(const TkvCaller& caller, std::uint32_t databaseId,
                                             std::uint32_t cursorId, std::string_view tableName,
                                             std::span<const std::byte> indexDescriptor) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto database = DatabaseFor(caller, databaseId, code);
    if (!database) return code;
    std::shared_ptr<TKVProxyCursor> cursor;
    // Cursor id 0 means no cursor: the lookup is skipped and the table is known by its name only.
    // Otherwise the lookup runs as the client that owns the database, not as the original caller,
    // so the cursor is judged against that client. CursorFor has set code by the time the null
    // pointer is seen.
    if (cursorId != 0 && !(cursor = CursorFor(TkvCaller::Client(database->Client().Id()), cursorId, code))) {
      return code;
    }
    msg::AddIndexRequest request;
    request.databaseId = databaseId;
    request.cursorId = cursorId;
    request.tableName = tableName;
    request.indexDescriptor.assign(indexDescriptor.begin(), indexDescriptor.end());
    code = CallNoData(database->Client(), request, cursorId, database->TimeOut());
    // Without a cursor there is no local dictionary to refresh, so the server's answer is final
    // here.
    if (code != 0 || !cursor) return code;
    // The cursor's copy of the dictionary follows the table's.
    std::vector<std::byte> stream;
    // This is a second, complete request with its own Guarded, made after the add has been
    // answered. It asks for the cursor's stored table name, not the tableName argument, because
    // the copy being replaced belongs to the cursor. The stream it returns has already passed the
    // whole-dictionary test.
    if (GetTableDictionary(TkvCaller::Client(database->Client().Id()), databaseId, cursor->TableName(), stream) == 0) {
      // The stream is loaded into a separate dictionary and handed over only when loading has
      // finished. An exception on the way leaves the cursor with its former dictionary instead of
      // a half-filled one.
      TkvDataDictionary loaded(4096);
      try {
        loaded.SetTableName(cursor->TableName());
        LoadDictionary(loaded, stream);
        // The cursor stays on the index it was using: one positioned on index 2 is still on 2
        // after the add. DropIndex differs here and passes 0.
        cursor->ReplaceDictionary(loaded, cursor->IndexNumber());
      } catch (const std::exception&) {
      }
    }
    return code;
  });
}

// The database id settles both the connection used and the timeout. The dictionary bytes are
// copied into the request without being parsed, and since no cursor takes part the object id
// passed along is 0.
std::int32_t TkvRemoteServerEngine::BuildTable(const TkvCaller& caller, std::uint32_t databaseId, bool overwrite,
                                               std::span<const std::byte> dictionary, std::string_view tableName) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto database = DatabaseFor(caller, databaseId, code);
    if (!database) return code;
    msg::BuildTableRequest request;
    request.databaseId = databaseId;
    request.overwrite = overwrite;
    request.tableName = tableName;
    request.dictionary.assign(dictionary.begin(), dictionary.end());
    return CallNoData(database->Client(), request, 0, database->TimeOut());
  });
}

// Works by name within the database and reports the server's code unchanged. The local proxy lists
// are not altered by a deletion; entries leave them through the Forget methods only.
std::int32_t TkvRemoteServerEngine::DeleteTable(const TkvCaller& caller, std::uint32_t databaseId,
                                                std::string_view tableName) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto database = DatabaseFor(caller, databaseId, code);
    if (!database) return code;
    msg::DeleteTableRequest request;
    request.databaseId = databaseId;
    request.tableName = tableName;
    return CallNoData(database->Client(), request, 0, database->TimeOut());
  });
}

// Follows the same path as AddIndex: resolve the database, resolve the optional cursor, send, then
// refresh the cursor's dictionary. The index is described by name and by number, and both are sent
// as given; nothing here checks that they agree.
std::int32_t TkvRemoteServerEngine::DropIndex(const TkvCaller& caller, std::uint32_t databaseId,
                                              std::uint32_t cursorId, std::string_view tableName,
                                              std::string_view indexName, std::uint32_t indexNumber) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto database = DatabaseFor(caller, databaseId, code);
    if (!database) return code;
    std::shared_ptr<TKVProxyCursor> cursor;
    // As in AddIndex, the cursor is resolved as the database's client, and an id of 0 skips the
    // step.
    if (cursorId != 0 && !(cursor = CursorFor(TkvCaller::Client(database->Client().Id()), cursorId, code))) {
      return code;
    }
    msg::DropIndexRequest request;
    request.databaseId = databaseId;
    request.cursorId = cursorId;
    request.tableName = tableName;
    request.indexName = indexName;
    request.indexId = indexNumber;
    code = CallNoData(database->Client(), request, cursorId, database->TimeOut());
    // A refused drop must not touch the cursor, so the refresh below is reached only with code 0
    // and a cursor at hand.
    if (code != 0 || !cursor) return code;
    std::vector<std::byte> stream;
    if (GetTableDictionary(TkvCaller::Client(database->Client().Id()), databaseId, cursor->TableName(), stream) == 0) {
      TkvDataDictionary loaded(4096);
      try {
        loaded.SetTableName(cursor->TableName());
        LoadDictionary(loaded, stream);
        // The number the cursor held may no longer name the same index, or any index, once one has
        // been removed. The cursor is therefore put on index 0: one that was on index 3 of 4 would
        // otherwise point past the three that remain.
        cursor->ReplaceDictionary(loaded, 0);
      } catch (const std::exception&) {
      }
    }
    return code;
  });
}

// Takes one of two routes, chosen by cursorId. The request is filled in before the choice because
// it carries both ids either way.
std::int32_t TkvRemoteServerEngine::EmptyTable(const TkvCaller& caller, std::uint32_t databaseId,
                                               std::uint32_t cursorId, std::string_view tableName) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    msg::EmptyTableRequest request;
    request.databaseId = databaseId;
    request.cursorId = cursorId;
    request.tableName = tableName;
    // Through a cursor the cursor names the table (and its database).
    if (cursorId != 0) {
      // On this route databaseId is sent but never looked up locally. With cursorId 7 and
      // databaseId 0 the call still goes out, on the connection of cursor 7 and with that cursor's
      // timeout, where the other route would have to find database 0 first.
      const auto cursor = CursorFor(caller, cursorId, code);
      if (!cursor) return code;
      return CallNoData(cursor->Client(), request, cursorId, cursor->TimeOut());
    }
    const auto database = DatabaseFor(caller, databaseId, code);
    if (!database) return code;
    return CallNoData(database->Client(), request, 0, database->TimeOut());
  });
}

// The owner of the cursor supplies the connection, so no database id is needed. The output is
// assigned only when the code is 0; after a failure the caller's variable holds its earlier value.
std::int32_t TkvRemoteServerEngine::GetTableAutoIncValue(const TkvCaller& caller, std::uint32_t cursorId,
                                                         std::uint32_t& value) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    msg::GetTableAutoIncValueRequest request;
    request.cursorId = cursorId;
    msg::GetTableAutoIncValueReply reply;
    code = Call(cursor->Client(), request, reply, cursorId, cursor->TimeOut());
    if (code == 0) value = reply.value;
    return code;
  });
}

// Serves outside callers and also the dictionary refresh in AddIndex and DropIndex, which rely on
// getting either a whole stream or a nonzero code.
std::int32_t TkvRemoteServerEngine::GetTableDictionary(const TkvCaller& caller, std::uint32_t databaseId,
                                                       std::string_view tableName,
                                                       std::vector<std::byte>& dictionary) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto database = DatabaseFor(caller, databaseId, code);
    if (!database) return code;
    msg::GetTableDictionaryRequest request;
    request.databaseId = databaseId;
    request.tableName = tableName;
    msg::GetTableDictionaryReply reply;
    code = Call(database->Client(), request, reply, 0, database->TimeOut());
    if (code != 0) return code;
    // The stream must be one whole dictionary.
    if (DictionaryStreamLength(reply.dictionary) != reply.dictionary.size()) return kBadReplyResult;
    dictionary = std::move(reply.dictionary);
    return 0;
  });
}

// Asks the server each time; no count is kept on the proxy cursor. The output changes only on
// success.
std::int32_t TkvRemoteServerEngine::GetTableRecCount(const TkvCaller& caller, std::uint32_t cursorId,
                                                     std::uint32_t& count) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    msg::GetTableRecCountRequest request;
    request.cursorId = cursorId;
    msg::GetTableRecCountReply reply;
    code = Call(cursor->Client(), request, reply, cursorId, cursor->TimeOut());
    if (code == 0) count = reply.count;
    return code;
  });
}

// The reply brings a rebuild id in place of a count. That is the kind of id GetRebuildStatus
// takes, so success here means the request was accepted, not that a count is ready.
std::int32_t TkvRemoteServerEngine::GetTableRecCountAsync(const TkvCaller& caller, std::uint32_t cursorId,
                                                          std::uint32_t& rebuildId) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    msg::GetTableRecCountAsyncRequest request;
    request.cursorId = cursorId;
    msg::GetTableRecCountAsyncReply reply;
    code = Call(cursor->Client(), request, reply, cursorId, cursor->TimeOut());
    if (code == 0) rebuildId = reply.rebuildId;
    return code;
  });
}

// Opens the cursor on the server, registers a proxy for it, and only then fills the three outputs.
// A caller that gets 0 can use cursorId at once with the other cursor methods; on any other result
// the outputs are unchanged.
std::int32_t TkvRemoteServerEngine::OpenTable(const TkvCaller& caller, std::uint32_t databaseId,
                                              std::string_view tableName, std::string_view indexName,
                                              std::uint32_t indexNumber, std::uint8_t openMode,
                                              std::uint8_t shareMode, std::int32_t timeoutMs,
                                              std::uint32_t& cursorId, std::vector<std::byte>& dictionary,
                                              std::uint32_t& cursorIndexNumber) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto database = DatabaseFor(caller, databaseId, code);
    if (!database) return code;
    msg::OpenTableRequest request;
    request.databaseId = databaseId;
    request.tableName = tableName;
    request.indexName = indexName;
    request.indexNumber = indexNumber;
    request.openMode = openMode;
    request.shareMode = shareMode;
    // This timeout is for the new cursor: it is sent to the server and also stored on the proxy
    // below. The open request itself is made with the database's timeout.
    request.timeoutMs = timeoutMs;
    msg::OpenTableReply reply;
    code = Call(database->Client(), request, reply, 0, database->TimeOut());
    if (code != 0) return code;
    // AddCursor reads reply.dictionary through a span, so it has to run before the vector is moved
    // to the caller. It refuses a stream that does not load and an index number outside the loaded
    // dictionary.
    code = AddCursor(database, reply.cursorId, std::string(tableName), reply.dictionary, reply.indexNumber, timeoutMs,
                     openMode, shareMode);
    if (code != 0) {
      // The server opened a cursor this engine cannot describe: close it.
      msg::CursorCloseRequest close;
      close.cursorId = reply.cursorId;
      // The caller never learns this cursor id, so nobody else could close it. The result of the
      // close is dropped on purpose: what is returned is the reason the cursor could not be
      // registered.
      CallNoData(database->Client(), close, reply.cursorId, database->TimeOut());
      return code;
    }
    cursorId = reply.cursorId;
    dictionary = std::move(reply.dictionary);
    cursorIndexNumber = reply.indexNumber;
    return 0;
  });
}

// Returns once the server has answered with a rebuild id; the progress of the work is then asked
// for with GetRebuildStatus. The id is written only on success.
std::int32_t TkvRemoteServerEngine::PackTable(const TkvCaller& caller, std::uint32_t databaseId,
                                              std::string_view tableName, std::uint32_t& rebuildId) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto database = DatabaseFor(caller, databaseId, code);
    if (!database) return code;
    msg::PackTableRequest request;
    request.databaseId = databaseId;
    request.tableName = tableName;
    msg::PackTableReply reply;
    code = Call(database->Client(), request, reply, 0, database->TimeOut());
    if (code == 0) rebuildId = reply.rebuildId;
    return code;
  });
}

// Like PackTable, this hands back a rebuild id to follow, here for one index. The name and number
// are both forwarded without being compared with any local dictionary.
std::int32_t TkvRemoteServerEngine::ReindexTable(const TkvCaller& caller, std::uint32_t databaseId,
                                                 std::string_view tableName, std::string_view indexName,
                                                 std::uint32_t indexNumber, std::uint32_t& rebuildId) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto database = DatabaseFor(caller, databaseId, code);
    if (!database) return code;
    msg::ReindexTableRequest request;
    request.databaseId = databaseId;
    request.tableName = tableName;
    request.indexName = indexName;
    request.indexNumber = indexNumber;
    msg::ReindexTableReply reply;
    code = Call(database->Client(), request, reply, 0, database->TimeOut());
    if (code == 0) rebuildId = reply.rebuildId;
    return code;
  });
}

// Neither name is examined here, so a missing old table or a new name already in use can only show
// up as the code the server returns.
std::int32_t TkvRemoteServerEngine::RenameTable(const TkvCaller& caller, std::uint32_t databaseId,
                                                std::string_view oldName, std::string_view newName) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto database = DatabaseFor(caller, databaseId, code);
    if (!database) return code;
    msg::RenameTableRequest request;
    request.databaseId = databaseId;
    request.oldName = oldName;
    request.newName = newName;
    return CallNoData(database->Client(), request, 0, database->TimeOut());
  });
}

// Checks the caller's dictionary and field map locally before sending, so bad input costs no
// request. The database is resolved first, which means an unknown database is reported ahead of an
// invalid parameter.
std::int32_t TkvRemoteServerEngine::RestructureTable(const TkvCaller& caller, std::uint32_t databaseId,
                                                     std::string_view tableName,
                                                     std::span<const std::byte> newDictionary,
                                                     std::span<const std::string> fieldMap,
                                                     std::uint32_t& rebuildId) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto database = DatabaseFor(caller, databaseId, code);
    if (!database) return code;
    // The stream is self-delimiting on the wire: only a whole one can go.
    if (DictionaryStreamLength(newDictionary) != newDictionary.size()) return result::InvalidParameter;
    msg::RestructureTableRequest request;
    request.databaseId = databaseId;
    request.tableName = tableName;
    request.dictionary.assign(newDictionary.begin(), newDictionary.end());
    request.fieldMap.assign(fieldMap.begin(), fieldMap.end());
    // Each entry may have at most 255 bytes: 255 passes, 256 is refused. The size is in bytes, so
    // text with multi-byte characters reaches the limit with fewer characters. An empty map
    // passes, and a refusal leaves only the unsent local request behind.
    for (const std::string& text : fieldMap) {
      if (text.size() > 255) return result::InvalidParameter;
    }
    msg::RestructureTableReply reply;
    code = Call(database->Client(), request, reply, 0, database->TimeOut());
    if (code == 0) rebuildId = reply.rebuildId;
    return code;
  });
}

// Counterpart of GetTableAutoIncValue. The value is sent without a range check, and nothing is
// remembered on the proxy, so a later read asks the server again.
std::int32_t TkvRemoteServerEngine::SetTableAutoIncValue(const TkvCaller& caller, std::uint32_t cursorId,
                                                         std::uint32_t value) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    msg::SetTableAutoIncValueRequest request;
    request.cursorId = cursorId;
    request.value = value;
    return CallNoData(cursor->Client(), request, cursorId, cursor->TimeOut());
  });
}

// Needs only the table's name within a database, not an open cursor. The version is assigned on
// success alone.
std::int32_t TkvRemoteServerEngine::GetTableVersion(const TkvCaller& caller, std::uint32_t databaseId,
                                                    std::string_view tableName, std::uint32_t& version) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto database = DatabaseFor(caller, databaseId, code);
    if (!database) return code;
    msg::GetTableVersionRequest request;
    request.databaseId = databaseId;
    request.tableName = tableName;
    msg::GetTableVersionReply reply;
    code = Call(database->Client(), request, reply, 0, database->TimeOut());
    if (code == 0) version = reply.version;
    return code;
  });
}

// The answer comes from the server because the proxy keeps no record of locks. A nonzero return
// says nothing about the lock: locked then still holds the caller's earlier value.
std::int32_t TkvRemoteServerEngine::IsTableLocked(const TkvCaller& caller, std::uint32_t cursorId,
                                                  std::uint8_t lockType, bool& locked) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    msg::IsTableLockedRequest request;
    request.cursorId = cursorId;
    request.lockType = lockType;
    msg::IsTableLockedReply reply;
    code = Call(cursor->Client(), request, reply, cursorId, cursor->TimeOut());
    if (code == 0) locked = reply.flag;
    return code;
  });
}

// The lock type is passed through uninterpreted, and success is not noted locally. The cursor's
// timeout applies to the request.
std::int32_t TkvRemoteServerEngine::AcqTableLock(const TkvCaller& caller, std::uint32_t cursorId,
                                                 std::uint8_t lockType) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    msg::AcqTableLockRequest request;
    request.cursorId = cursorId;
    request.lockType = lockType;
    return CallNoData(cursor->Client(), request, cursorId, cursor->TimeOut());
  });
}

// Both allLocks and lockType are sent in every case; how they combine is not decided here.
std::int32_t TkvRemoteServerEngine::RelTableLock(const TkvCaller& caller, std::uint32_t cursorId, bool allLocks,
                                                 std::uint8_t lockType) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    msg::RelTableLockRequest request;
    request.cursorId = cursorId;
    request.allLocks = allLocks;
    request.lockType = lockType;
    return CallNoData(cursor->Client(), request, cursorId, cursor->TimeOut());
  });
}

}  // namespace tabulon
