// Table messages.
#include "net/command_operations.h"
#include "net/messages_table.h"

namespace tabulon {

namespace {

using M = TkvMessage;

// Each handler here has the same shape: Simple is given the request and reply types, the log tag
// and a lambda that makes one engine call with call.caller first and returns its result. Values
// for the client leave through references into reply, so an engine argument that names a reply
// field is where an answer goes.
void OpenTable(TkvCommandCall& call) {
  call.Simple<msg::OpenTableRequest, msg::OpenTableReply>(
      LogTagOf(M::OpenTable), [&](const msg::OpenTableRequest& r, msg::OpenTableReply& reply) {
        // indexNumber travels both ways: r.indexNumber is the number asked for, and
        // reply.indexNumber takes the one the engine gives back along with the cursor and the
        // dictionary.
        return call.engine.OpenTable(call.caller, r.databaseId, r.tableName, r.indexName, r.indexNumber, r.openMode,
                                     r.shareMode, r.timeoutMs, reply.cursorId, reply.dictionary, reply.indexNumber);
      });
}

// Nothing is written into this reply, so the lambda takes it as auto& and leaves it unnamed; the
// engine's result is all it produces.
void AcqTableLock(TkvCommandCall& call) {
  call.Simple<msg::AcqTableLockRequest, msg::AcqTableLockReply>(
      LogTagOf(M::AcqTableLock), [&](const msg::AcqTableLockRequest& r, auto&) {
        return call.engine.AcqTableLock(call.caller, r.cursorId, r.lockType);
      });
}

void RelTableLock(TkvCommandCall& call) {
  call.Simple<msg::RelTableLockRequest, msg::RelTableLockReply>(
      LogTagOf(M::RelTableLock), [&](const msg::RelTableLockRequest& r, auto&) {
        // Both allLocks and lockType go to the engine as received; the handler does not drop
        // lockType when allLocks is set.
        return call.engine.RelTableLock(call.caller, r.cursorId, r.allLocks, r.lockType);
      });
}

void IsTableLocked(TkvCommandCall& call) {
  call.Simple<msg::IsTableLockedRequest, msg::IsTableLockedReply>(
      LogTagOf(M::IsTableLocked), [&](const msg::IsTableLockedRequest& r, msg::IsTableLockedReply& reply) {
        // The lock state comes back in reply.flag, apart from the returned result, so a failed
        // call and an unlocked table stay distinct.
        return call.engine.IsTableLocked(call.caller, r.cursorId, r.lockType, reply.flag);
      });
}

void GetTableDictionary(TkvCommandCall& call) {
  call.Simple<msg::GetTableDictionaryRequest, msg::GetTableDictionaryReply>(
      LogTagOf(M::GetTableDictionary),
      [&](const msg::GetTableDictionaryRequest& r, msg::GetTableDictionaryReply& reply) {
        return call.engine.GetTableDictionary(call.caller, r.databaseId, r.tableName, reply.dictionary);
      });
}

void BuildTable(TkvCommandCall& call) {
  call.Simple<msg::BuildTableRequest, msg::BuildTableReply>(
      LogTagOf(M::BuildTable), [&](const msg::BuildTableRequest& r, auto&) {
        // overwrite is forwarded untouched: this handler does not look for an existing table of
        // that name, it leaves that case to the engine.
        return call.engine.BuildTable(call.caller, r.databaseId, r.overwrite, r.dictionary, r.tableName);
      });
}

void DeleteTable(TkvCommandCall& call) {
  call.Simple<msg::DeleteTableRequest, msg::DeleteTableReply>(
      LogTagOf(M::DeleteTable), [&](const msg::DeleteTableRequest& r, auto&) {
        return call.engine.DeleteTable(call.caller, r.databaseId, r.tableName);
      });
}

void RenameTable(TkvCommandCall& call) {
  call.Simple<msg::RenameTableRequest, msg::RenameTableReply>(
      LogTagOf(M::RenameTable), [&](const msg::RenameTableRequest& r, auto&) {
        return call.engine.RenameTable(call.caller, r.databaseId, r.oldName, r.newName);
      });
}

void GetTableRecCount(TkvCommandCall& call) {
  call.Simple<msg::GetTableRecCountRequest, msg::GetTableRecCountReply>(
      LogTagOf(M::GetTableRecCount), [&](const msg::GetTableRecCountRequest& r, msg::GetTableRecCountReply& reply) {
        return call.engine.GetTableRecCount(call.caller, r.cursorId, reply.count);
      });
}

void EmptyTable(TkvCommandCall& call) {
  call.Simple<msg::EmptyTableRequest, msg::EmptyTableReply>(
      LogTagOf(M::EmptyTable), [&](const msg::EmptyTableRequest& r, auto&) {
        // Database, cursor and name are all passed on, with no choice made here between the cursor
        // and the name; AddIndex and DropIndex do the same.
        return call.engine.EmptyTable(call.caller, r.databaseId, r.cursorId, r.tableName);
      });
}

void AddIndex(TkvCommandCall& call) {
  call.Simple<msg::AddIndexRequest, msg::AddIndexReply>(
      LogTagOf(M::AddIndex), [&](const msg::AddIndexRequest& r, auto&) {
        return call.engine.AddIndex(call.caller, r.databaseId, r.cursorId, r.tableName, r.indexDescriptor);
      });
}

void DropIndex(TkvCommandCall& call) {
  call.Simple<msg::DropIndexRequest, msg::DropIndexReply>(
      LogTagOf(M::DropIndex), [&](const msg::DropIndexRequest& r, auto&) {
        // The request carries both a name and a number for the index, and the handler forwards the
        // two without preferring one.
        return call.engine.DropIndex(call.caller, r.databaseId, r.cursorId, r.tableName, r.indexName, r.indexId);
      });
}

void SetTableAutoIncValue(TkvCommandCall& call) {
  call.Simple<msg::SetTableAutoIncValueRequest, msg::SetTableAutoIncValueReply>(
      LogTagOf(M::SetTableAutoIncValue), [&](const msg::SetTableAutoIncValueRequest& r, auto&) {
        return call.engine.SetTableAutoIncValue(call.caller, r.cursorId, r.value);
      });
}

void GetTableAutoIncValue(TkvCommandCall& call) {
  call.Simple<msg::GetTableAutoIncValueRequest, msg::GetTableAutoIncValueReply>(
      LogTagOf(M::GetTableAutoIncValue),
      [&](const msg::GetTableAutoIncValueRequest& r, msg::GetTableAutoIncValueReply& reply) {
        return call.engine.GetTableAutoIncValue(call.caller, r.cursorId, reply.value);
      });
}

void GetTableRecCountAsync(TkvCommandCall& call) {
  call.Simple<msg::GetTableRecCountAsyncRequest, msg::GetTableRecCountAsyncReply>(
      LogTagOf(M::GetTableRecCountAsync),
      [&](const msg::GetTableRecCountAsyncRequest& r, msg::GetTableRecCountAsyncReply& reply) {
        // Replies with a rebuildId in place of the count that GetTableRecCount gives, so the
        // client gets no number of records from this reply.
        return call.engine.GetTableRecCountAsync(call.caller, r.cursorId, reply.rebuildId);
      });
}

void GetTableVersion(TkvCommandCall& call) {
  call.Simple<msg::GetTableVersionRequest, msg::GetTableVersionReply>(
      LogTagOf(M::GetTableVersion), [&](const msg::GetTableVersionRequest& r, msg::GetTableVersionReply& reply) {
        return call.engine.GetTableVersion(call.caller, r.databaseId, r.tableName, reply.version);
      });
}

}  // namespace

// Binds each message to its handler. The message is named twice, here and in the handler's
// LogTagOf, and the two must agree or the log would tag one message as another. A handler added
// above also needs a line here, since the anonymous namespace keeps it out of reach of other
// files.
void AddTableOperations(TkvCommandTable& table) {
  table.Set(M::OpenTable, OpenTable);
  table.Set(M::AcqTableLock, AcqTableLock);
  table.Set(M::RelTableLock, RelTableLock);
  table.Set(M::IsTableLocked, IsTableLocked);
  table.Set(M::GetTableDictionary, GetTableDictionary);
  table.Set(M::BuildTable, BuildTable);
  table.Set(M::DeleteTable, DeleteTable);
  table.Set(M::RenameTable, RenameTable);
  table.Set(M::GetTableRecCount, GetTableRecCount);
  table.Set(M::EmptyTable, EmptyTable);
  table.Set(M::AddIndex, AddIndex);
  table.Set(M::DropIndex, DropIndex);
  table.Set(M::SetTableAutoIncValue, SetTableAutoIncValue);
  table.Set(M::GetTableAutoIncValue, GetTableAutoIncValue);
  table.Set(M::GetTableRecCountAsync, GetTableRecCountAsync);
  table.Set(M::GetTableVersion, GetTableVersion);
}

}  // namespace tabulon
