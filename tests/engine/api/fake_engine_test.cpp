// Code in the command handler's place, written against the engine's
// interface library alone: this suite links tabulon_engine_api and
// tabulon_base and nothing of the local engine. A fake engine derived from
// TkvIntermediateServerEngine implements every operation; a fake command
// handler attached to it reaches each operation through the operation
// catalogue, reads the fixed records back through wire_records.h, and walks
// with the engine under TkvBaseEngineManager.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/component_state.h"
#include "base/engine_manager.h"
#include "base/result_codes.h"
#include "engine/api/intermediate_server_engine.h"
#include "engine/api/operation_catalogue.h"
#include "engine/api/wire_records.h"

namespace tabulon {
namespace {

using Op = TkvEngineOperation;
using S = TkvComponentState;

// Every operation notes itself and answers `answer`; the operations that
// answer fixed records write them through the writers.
class RecordingEngine final : public TkvIntermediateServerEngine, public TkvManagedServerEngine {
 public:
  // Destroy is called here, in the most derived destructor, so a virtual call made during it still
  // finds this class and its members whole. In a base destructor the overrides would already be
  // out of reach.
  ~RecordingEngine() override { Destroy(); }

  // Keeps the path for the manager test to compare. It does not go through Answer, so passing on a
  // script file leaves no entry in the list of calls.
  void SetScriptFile(const std::string& path) override { scriptFile = path; }

  // Hands over the operations noted so far and leaves an empty list, so each check sees just what
  // happened since the previous one. A test that forgets to take the calls will find them mixed
  // into its next comparison.
  std::vector<Op> TakeCalls() {
    std::lock_guard lock(mutex_);
    // Taking and emptying happen under one lock, so an operation noted from another thread lands
    // either in the returned list or in the next one and is not lost between the two.
    return std::exchange(calls_, {});
  }

  // Returned by Answer, and so by the operations that end in it. A test sets it to a failure code
  // to see that code come back unchanged. The two statistics operations that take an index give
  // ObjectNotFound instead when the index leads nowhere.
  std::int32_t answer = result::Success;
  std::string scriptFile;

  // ---- The interface ----------------------------------------------------------
  std::int32_t ServerList(std::vector<std::string>& names) override {
    // Results are filled in without looking at answer, so they are set even when the operation
    // then returns a failure code.
    names = {"Fake"};
    return Answer(Op::ServerList);
  }
  // The three log operations return nothing in the interface; the value of Answer is dropped and
  // only the note in the list remains.
  void LogLine(std::string_view) override { Answer(Op::LogLine); }
  void LogBlock(std::string_view, std::span<const std::byte>) override { Answer(Op::LogBlock); }
  void LogFormattedLine(std::string_view, std::initializer_list<TkvFormatArg>) override {
    Answer(Op::LogFormattedLine);
  }
  std::int32_t ClientAdd(std::string_view, std::string_view, std::int32_t, std::uint32_t& clientId,
                         std::uint32_t& passwordHash) override {
    // The same 7 is the client id of the fixture's caller. The password hash is set to zero so
    // that both results have a defined value.
    clientId = 7;
    passwordHash = 0;
    return Answer(Op::ClientAdd);
  }
  std::int32_t ClientAddWithVersion(std::string_view, std::string_view, std::int32_t, std::uint32_t,
                                    std::uint32_t& clientId, std::uint32_t& passwordHash) override {
    clientId = 7;
    passwordHash = 0;
    return Answer(Op::ClientAddWithVersion);
  }
  std::int32_t DatabaseAliasList(const TkvCaller&, std::uint32_t, std::vector<std::byte>& entries) override {
    // Both alias lists are written by one helper and so give identical bytes; they differ in the
    // operation they note.
    WriteAliases(entries);
    return Answer(Op::DatabaseAliasList);
  }
  std::int32_t RecoveryAliasList(const TkvCaller&, std::uint32_t, std::vector<std::byte>& entries) override {
    WriteAliases(entries);
    return Answer(Op::RecoveryAliasList);
  }
  std::int32_t DatabaseTableList(const TkvCaller&, std::uint32_t, std::string_view,
                                 std::vector<std::byte>& entries) override {
    // A test passes one vector to several operations in turn, so the bytes of the previous answer
    // must be gone before a writer is set on it.
    entries.clear();
    TkvTableListWriter(entries).Write(kTable);
    return Answer(Op::DatabaseTableList);
  }
  std::int32_t GetRebuildStatus(const TkvCaller&, std::uint32_t, std::uint32_t, std::vector<std::byte>& status,
                                bool& present) override {
    status.clear();
    TkvRebuildStatusWriter(status).Write(kStatus);
    // The flag travels beside the record and tells the caller that there is a status to read. This
    // engine has one for every id it is asked about.
    present = true;
    return Answer(Op::GetRebuildStatus);
  }
  std::int32_t GetBookmark(const TkvCaller&, std::uint32_t, std::vector<std::byte>& bookmark) override {
    bookmark.clear();
    // The header and the two-byte key go into one bookmark, which the reader test then checks as a
    // whole before it looks at the header.
    TkvBookmarkWriter(bookmark).Write(kBookmark, kKey);
    return Answer(Op::GetBookmark);
  }
  std::int32_t GetServerSystemTime(std::vector<std::byte>& systemTime) override {
    systemTime.clear();
    TkvSystemTimeWriter(systemTime).Write(kTime);
    return Answer(Op::GetServerSystemTime);
  }
  std::int32_t GetServerGUID(TkvGuid& guid) override {
    // GuidOf turns the separate fields into the TkvGuid that is answered, and ReadGuid must give
    // the same fields back. Both identity operations use kGuid, so just the noted operation tells
    // them apart.
    guid = GuidOf(kGuid);
    return Answer(Op::GetServerGUID);
  }
  std::int32_t GetServerID(TkvGuid& guid) override {
    guid = GuidOf(kGuid);
    return Answer(Op::GetServerID);
  }
  std::int32_t ServerStatistics(std::vector<std::byte>& record) override {
    // The name, state and handler count are asked from the engine at the time of the call, so this
    // record follows what the manager and the attached handlers do. Members not set here keep the
    // defaults of the record type.
    TkvServerStatisticsRecord statistics;
    statistics.serverName = Name();
    statistics.version = kServerVersion;
    statistics.state = std::string(ComponentStateText(State()));
    statistics.commandHandlers = CommandHandlerCount();
    record.clear();
    TkvServerStatisticsWriter(record).Write(statistics);
    return Answer(Op::ServerStatistics);
  }
  std::int32_t CmdHandlerStatistics(std::uint32_t handlerIndex, std::uint32_t& transportCount) override {
    // Noted before the lookup, so a call with an index that does not exist still shows up in the
    // list.
    Answer(Op::CmdHandlerStatistics);
    std::uint32_t count = 0;
    // The lambda runs for the handler at this index, and false means there is none. With one
    // handler attached, index 0 gives its transport count and index 1 ends in ObjectNotFound.
    if (!WithCommandHandler(handlerIndex, [&](TkvEngineCommandHandler& h) { count = h.TransportCount(); })) {
      return result::ObjectNotFound;
    }
    // Assigned after the lookup has succeeded, so on ObjectNotFound the caller's variable keeps
    // its earlier value.
    transportCount = count;
    return answer;
  }
  std::int32_t TransportStatistics(std::uint32_t handlerIndex, std::uint32_t transportIndex,
                                   std::vector<std::byte>& record) override {
    Answer(Op::TransportStatistics);
    TkvTransportFigures figures;
    // One flag covers two ways to fail: with no such handler the lambda does not run, and with no
    // such transport TransportFigures returns false. Either way found stays false, which is why
    // the result of WithCommandHandler is not needed here.
    bool found = false;
    WithCommandHandler(handlerIndex,
                       [&](TkvEngineCommandHandler& h) { found = h.TransportFigures(transportIndex, figures); });
    if (!found) return result::ObjectNotFound;
    // The record is cleared once the transport is known to exist; a failed call leaves the
    // caller's bytes as they were.
    record.clear();
    // The handler's figures are copied field by field into the wire record. The last value is not
    // taken from the figures and is fixed at 0.0.
    TkvTransportStatisticsWriter(record).Write(
        {figures.name, figures.stateText, figures.address, figures.clientCount, figures.messageCount, 0.0});
    return answer;
  }
  // Commit and rollback are noted as two operations although one message leads to both, so a test
  // can see which way the commit flag turned.
  std::int32_t EndTransactionCommit(const TkvCaller&, std::uint32_t) override {
    return Answer(Op::EndTransactionCommit);
  }
  std::int32_t EndTransactionRollback(const TkvCaller&, std::uint32_t) override {
    return Answer(Op::EndTransactionRollback);
  }
  std::int32_t StartTransaction(const TkvCaller&, std::uint32_t, bool) override { return Answer(Op::StartTransaction); }
  std::int32_t StartTransactionWith(const TkvCaller&, std::uint32_t, bool, std::span<const std::uint32_t>) override {
    return Answer(Op::StartTransactionWith);
  }
  std::int32_t ClientRemove(const TkvCaller&, std::uint32_t) override { return Answer(Op::ClientRemove); }
  std::int32_t ClientSetTimeout(const TkvCaller&, std::uint32_t, std::int32_t) override {
    return Answer(Op::ClientSetTimeout);
  }
  // Like the other operations that just note themselves, this one leaves its result parameter
  // unnamed and untouched. Callers must therefore give such variables a value beforehand, as Call
  // does with empty braces.
  std::int32_t SessionAdd(const TkvCaller&, std::uint32_t, std::int32_t, std::uint32_t&) override {
    return Answer(Op::SessionAdd);
  }
  std::int32_t SessionCloseInactiveTables(const TkvCaller&, std::uint32_t) override {
    return Answer(Op::SessionCloseInactiveTables);
  }
  std::int32_t SessionCount(const TkvCaller&, std::uint32_t, std::uint32_t&) override {
    return Answer(Op::SessionCount);
  }
  std::int32_t SessionGetCurrent(const TkvCaller&, std::uint32_t, std::uint32_t&) override {
    return Answer(Op::SessionGetCurrent);
  }
  std::int32_t SessionClose(const TkvCaller&, std::uint32_t, std::uint32_t) override {
    return Answer(Op::SessionClose);
  }
  std::int32_t SessionSetCurrent(const TkvCaller&, std::uint32_t, std::uint32_t) override {
    return Answer(Op::SessionSetCurrent);
  }
  std::int32_t SessionSetTimeout(const TkvCaller&, std::uint32_t, std::uint32_t, std::int32_t) override {
    return Answer(Op::SessionSetTimeout);
  }
  std::int32_t DatabaseAddAlias(const TkvCaller&, std::uint32_t, std::string_view, std::string_view, bool) override {
    return Answer(Op::DatabaseAddAlias);
  }
  std::int32_t DatabaseChgAliasPath(const TkvCaller&, std::uint32_t, std::string_view, std::string_view,
                                    bool) override {
    return Answer(Op::DatabaseChgAliasPath);
  }
  std::int32_t DatabaseClose(const TkvCaller&, std::uint32_t) override { return Answer(Op::DatabaseClose); }
  std::int32_t DatabaseDeleteAlias(const TkvCaller&, std::uint32_t, std::string_view) override {
    return Answer(Op::DatabaseDeleteAlias);
  }
  // The path string is left as the caller passed it, so a Success from this engine says nothing
  // about an alias being found.
  std::int32_t DatabaseGetAliasPath(const TkvCaller&, std::uint32_t, std::string_view, std::string&) override {
    return Answer(Op::DatabaseGetAliasPath);
  }
  std::int32_t DatabaseGetFreespace(const TkvCaller&, std::uint32_t, std::uint32_t&) override {
    return Answer(Op::DatabaseGetFreespace);
  }
  std::int32_t DatabaseModifyAlias(const TkvCaller&, std::uint32_t, std::string_view, std::string_view,
                                   std::string_view, bool) override {
    return Answer(Op::DatabaseModifyAlias);
  }
  std::int32_t DatabaseOpen(const TkvCaller&, std::uint32_t, std::string_view, std::uint8_t, std::uint8_t, std::int32_t,
                            std::uint32_t&) override {
    return Answer(Op::DatabaseOpen);
  }
  std::int32_t DatabaseOpenNoAlias(const TkvCaller&, std::uint32_t, std::string_view, std::uint8_t, std::uint8_t,
                                   std::int32_t, std::uint32_t&) override {
    return Answer(Op::DatabaseOpenNoAlias);
  }
  std::int32_t DatabaseSetTimeout(const TkvCaller&, std::uint32_t, std::int32_t) override {
    return Answer(Op::DatabaseSetTimeout);
  }
  std::int32_t DatabaseTableExists(const TkvCaller&, std::uint32_t, std::string_view, bool&) override {
    return Answer(Op::DatabaseTableExists);
  }
  std::int32_t DatabaseTableLockedExclusive(const TkvCaller&, std::uint32_t, std::string_view, bool&) override {
    return Answer(Op::DatabaseTableLockedExclusive);
  }
  std::int32_t AddIndex(const TkvCaller&, std::uint32_t, std::uint32_t, std::string_view,
                        std::span<const std::byte>) override {
    return Answer(Op::AddIndex);
  }
  std::int32_t BuildTable(const TkvCaller&, std::uint32_t, bool, std::span<const std::byte>,
                          std::string_view) override {
    return Answer(Op::BuildTable);
  }
  std::int32_t DeleteTable(const TkvCaller&, std::uint32_t, std::string_view) override {
    return Answer(Op::DeleteTable);
  }
  std::int32_t DropIndex(const TkvCaller&, std::uint32_t, std::uint32_t, std::string_view, std::string_view,
                         std::uint32_t) override {
    return Answer(Op::DropIndex);
  }
  std::int32_t EmptyTable(const TkvCaller&, std::uint32_t, std::uint32_t, std::string_view) override {
    return Answer(Op::EmptyTable);
  }
  std::int32_t GetTableAutoIncValue(const TkvCaller&, std::uint32_t, std::uint32_t&) override {
    return Answer(Op::GetTableAutoIncValue);
  }
  std::int32_t GetTableDictionary(const TkvCaller&, std::uint32_t, std::string_view, std::vector<std::byte>&) override {
    return Answer(Op::GetTableDictionary);
  }
  std::int32_t GetTableRecCount(const TkvCaller&, std::uint32_t, std::uint32_t&) override {
    return Answer(Op::GetTableRecCount);
  }
  std::int32_t GetTableRecCountAsync(const TkvCaller&, std::uint32_t, std::uint32_t&) override {
    return Answer(Op::GetTableRecCountAsync);
  }
  // All three results, the cursor id, the dictionary and the index number, stay as they were. No
  // cursor is opened, and later calls with a cursor id do not depend on this one.
  std::int32_t OpenTable(const TkvCaller&, std::uint32_t, std::string_view, std::string_view, std::uint32_t,
                         std::uint8_t, std::uint8_t, std::int32_t, std::uint32_t&, std::vector<std::byte>&,
                         std::uint32_t&) override {
    return Answer(Op::OpenTable);
  }
  std::int32_t PackTable(const TkvCaller&, std::uint32_t, std::string_view, std::uint32_t&) override {
    return Answer(Op::PackTable);
  }
  std::int32_t ReindexTable(const TkvCaller&, std::uint32_t, std::string_view, std::string_view, std::uint32_t,
                            std::uint32_t&) override {
    return Answer(Op::ReindexTable);
  }
  std::int32_t RenameTable(const TkvCaller&, std::uint32_t, std::string_view, std::string_view) override {
    return Answer(Op::RenameTable);
  }
  std::int32_t RestructureTable(const TkvCaller&, std::uint32_t, std::string_view, std::span<const std::byte>,
                                std::span<const std::string>, std::uint32_t&) override {
    return Answer(Op::RestructureTable);
  }
  std::int32_t SetTableAutoIncValue(const TkvCaller&, std::uint32_t, std::uint32_t) override {
    return Answer(Op::SetTableAutoIncValue);
  }
  std::int32_t GetTableVersion(const TkvCaller&, std::uint32_t, std::string_view, std::uint32_t&) override {
    return Answer(Op::GetTableVersion);
  }
  std::int32_t IsTableLocked(const TkvCaller&, std::uint32_t, std::uint8_t, bool&) override {
    return Answer(Op::IsTableLocked);
  }
  std::int32_t AcqTableLock(const TkvCaller&, std::uint32_t, std::uint8_t) override { return Answer(Op::AcqTableLock); }
  std::int32_t RelTableLock(const TkvCaller&, std::uint32_t, bool, std::uint8_t) override {
    return Answer(Op::RelTableLock);
  }
  std::int32_t CursorClone(const TkvCaller&, std::uint32_t, std::uint8_t, std::uint32_t&) override {
    return Answer(Op::CursorClone);
  }
  std::int32_t CursorClose(const TkvCaller&, std::uint32_t) override { return Answer(Op::CursorClose); }
  std::int32_t CompareBookmarks(const TkvCaller&, std::uint32_t, std::span<const std::byte>, std::span<const std::byte>,
                                std::int32_t&) override {
    return Answer(Op::CompareBookmarks);
  }
  std::int32_t CopyRecords(const TkvCaller&, std::uint32_t, std::uint32_t, bool) override {
    return Answer(Op::CopyRecords);
  }
  std::int32_t DeleteRecords(const TkvCaller&, std::uint32_t) override { return Answer(Op::DeleteRecords); }
  std::int32_t GetBookmarkSize(const TkvCaller&, std::uint32_t, std::uint32_t&) override {
    return Answer(Op::GetBookmarkSize);
  }
  std::int32_t CursorGetBLOBFreeSpace(const TkvCaller&, std::uint32_t, bool, std::vector<std::byte>&) override {
    return Answer(Op::CursorGetBLOBFreeSpace);
  }
  std::int32_t OverrideFilter(const TkvCaller&, std::uint32_t, std::span<const std::byte>, std::int32_t) override {
    return Answer(Op::OverrideFilter);
  }
  std::int32_t ResetRange(const TkvCaller&, std::uint32_t) override { return Answer(Op::ResetRange); }
  std::int32_t RestoreFilter(const TkvCaller&, std::uint32_t) override { return Answer(Op::RestoreFilter); }
  // The range ends are not examined, so default-made ones are accepted, and ResetRange has nothing
  // to undo.
  std::int32_t SetRange(const TkvCaller&, std::uint32_t, bool, const TkvKeyRangeEnd&, const TkvKeyRangeEnd&) override {
    return Answer(Op::SetRange);
  }
  std::int32_t CursorSetTimeout(const TkvCaller&, std::uint32_t, std::int32_t) override {
    return Answer(Op::CursorSetTimeout);
  }
  std::int32_t SetToBegin(const TkvCaller&, std::uint32_t) override { return Answer(Op::SetToBegin); }
  std::int32_t SetToBookmark(const TkvCaller&, std::uint32_t, std::span<const std::byte>) override {
    return Answer(Op::SetToBookmark);
  }
  std::int32_t SetToCursor(const TkvCaller&, std::uint32_t, std::uint32_t) override { return Answer(Op::SetToCursor); }
  std::int32_t SetToEnd(const TkvCaller&, std::uint32_t) override { return Answer(Op::SetToEnd); }
  std::int32_t SetToKey(const TkvCaller&, std::uint32_t, std::uint8_t, bool, std::uint32_t, std::uint32_t,
                        std::span<const std::byte>) override {
    return Answer(Op::SetToKey);
  }
  std::int32_t SwitchToIndex(const TkvCaller&, std::uint32_t, std::string_view, std::uint32_t, bool) override {
    return Answer(Op::SwitchToIndex);
  }
  std::int32_t SetFilter(const TkvCaller&, std::uint32_t, std::span<const std::byte>, std::int32_t) override {
    return Answer(Op::SetFilter);
  }
  std::int32_t RecordDelete(const TkvCaller&, std::uint32_t, std::uint32_t, std::vector<std::byte>&) override {
    return Answer(Op::RecordDelete);
  }
  // The result list is not filled: it does not get one entry per record, whatever count is passed.
  std::int32_t RecordDeleteBatch(const TkvCaller&, std::uint32_t, std::uint32_t, std::span<const std::byte>,
                                 std::uint32_t, std::vector<std::int32_t>&) override {
    return Answer(Op::RecordDeleteBatch);
  }
  std::int32_t RecordExtractKey(const TkvCaller&, std::uint32_t, bool, std::span<const std::byte>,
                                std::vector<std::byte>&) override {
    return Answer(Op::RecordExtractKey);
  }
  std::int32_t RecordGet(const TkvCaller&, std::uint32_t, std::uint8_t, std::vector<std::byte>&) override {
    return Answer(Op::RecordGet);
  }
  // Three results belong to this call: the records, how many were read, and the first error. None
  // is written here, so the returned code is the only outcome.
  std::int32_t RecordGetBatch(const TkvCaller&, std::uint32_t, std::uint32_t, std::uint32_t, std::vector<std::byte>&,
                              std::uint32_t&, std::int32_t&) override {
    return Answer(Op::RecordGetBatch);
  }
  std::int32_t RecordGetForKey(const TkvCaller&, std::uint32_t, bool, std::uint32_t, std::uint32_t,
                               std::span<const std::byte>, bool, std::uint8_t, std::vector<std::byte>&) override {
    return Answer(Op::RecordGetForKey);
  }
  std::int32_t RecordGetNext(const TkvCaller&, std::uint32_t, std::uint8_t, std::vector<std::byte>&) override {
    return Answer(Op::RecordGetNext);
  }
  std::int32_t RecordGetPrev(const TkvCaller&, std::uint32_t, std::uint8_t, std::vector<std::byte>&) override {
    return Answer(Op::RecordGetPrev);
  }
  std::int32_t RecordInsert(const TkvCaller&, std::uint32_t, std::uint8_t, std::span<const std::byte>) override {
    return Answer(Op::RecordInsert);
  }
  std::int32_t RecordInsertBatch(const TkvCaller&, std::uint32_t, std::uint32_t, std::span<const std::byte>,
                                 std::uint32_t, std::vector<std::int32_t>&) override {
    return Answer(Op::RecordInsertBatch);
  }
  std::int32_t RecordIsLocked(const TkvCaller&, std::uint32_t, std::uint8_t, bool&) override {
    return Answer(Op::RecordIsLocked);
  }
  std::int32_t RecordModify(const TkvCaller&, std::uint32_t, std::span<const std::byte>, bool) override {
    return Answer(Op::RecordModify);
  }
  std::int32_t RecordRelLock(const TkvCaller&, std::uint32_t, bool) override { return Answer(Op::RecordRelLock); }
  std::int32_t CreateBLOB(const TkvCaller&, std::uint32_t, std::uint64_t&) override { return Answer(Op::CreateBLOB); }
  std::int32_t DeleteBLOB(const TkvCaller&, std::uint32_t, std::uint64_t) override { return Answer(Op::DeleteBLOB); }
  std::int32_t ListBLOBSegments(const TkvCaller&, std::uint32_t, std::uint64_t, std::vector<std::byte>&) override {
    return Answer(Op::ListBLOBSegments);
  }
  std::int32_t ReadBLOB(const TkvCaller&, std::uint32_t, std::uint64_t, std::uint32_t, std::uint32_t,
                        std::vector<std::byte>&) override {
    return Answer(Op::ReadBLOB);
  }
  std::int32_t FreeBLOB(const TkvCaller&, std::uint32_t, std::uint64_t, bool) override { return Answer(Op::FreeBLOB); }
  std::int32_t GetBLOBLength(const TkvCaller&, std::uint32_t, std::uint64_t, std::uint32_t&) override {
    return Answer(Op::GetBLOBLength);
  }
  std::int32_t TruncateBLOB(const TkvCaller&, std::uint32_t, std::uint64_t, std::uint32_t) override {
    return Answer(Op::TruncateBLOB);
  }
  std::int32_t WriteBLOB(const TkvCaller&, std::uint32_t, std::uint64_t, std::uint32_t,
                         std::span<const std::byte>) override {
    return Answer(Op::WriteBLOB);
  }
  std::int32_t AddFileBLOB(const TkvCaller&, std::uint32_t, std::string_view, std::uint64_t&) override {
    return Answer(Op::AddFileBLOB);
  }
  std::int32_t SQLAlloc(const TkvCaller&, std::uint32_t, std::int32_t, std::uint32_t&) override {
    return Answer(Op::SQLAlloc);
  }
  std::int32_t SQLExec(const TkvCaller&, std::uint32_t, std::uint8_t, std::vector<std::byte>&) override {
    return Answer(Op::SQLExec);
  }
  std::int32_t SQLExecDirect(const TkvCaller&, std::uint32_t, std::int32_t, std::uint8_t, std::string_view,
                             std::vector<std::byte>&) override {
    return Answer(Op::SQLExecDirect);
  }
  std::int32_t SQLFree(const TkvCaller&, std::uint32_t) override { return Answer(Op::SQLFree); }
  std::int32_t SQLPrepare(const TkvCaller&, std::uint32_t, std::string_view, std::vector<std::byte>&) override {
    return Answer(Op::SQLPrepare);
  }
  std::int32_t SQLSetParams(const TkvCaller&, std::uint32_t, std::uint16_t, std::span<const std::byte>,
                            std::vector<std::byte>&) override {
    return Answer(Op::SQLSetParams);
  }
  // Leaves the double unwritten, unlike GetServerSystemTime, which answers the fixed time in
  // kTime.
  std::int32_t GetServerDateTime(double&) override { return Answer(Op::GetServerDateTime); }

  // What the record-answering operations answer.
  static inline const TkvAliasListEntry kAlias{"STANDATA", "/srv/station"};
  // These constants are public because the operations write them and the tests compare with them.
  // Having one definition for both sides means a changed value cannot leave the expectation
  // behind.
  static inline const TkvTableListEntry kTable{"SONGS", "KV2", 8192, 0x5A6B'7C8Du};
  static inline const TkvRebuildStatusRecord kStatus{100, 200, 10, 10, 9, 100, 0, true};
  static inline const TkvBookmarkHeader kBookmark{0, 1, 4, true, 0x40, 0};
  static inline const std::vector<std::byte> kKey{std::byte{'A'}, std::byte{'B'}};
  // All eight values differ from each other, so a field read back from another field's place makes
  // the comparison fail.
  static inline const TkvSystemTimeRecord kTime{2024, 3, 2, 5, 13, 7, 9, 345};
  // Here too no two fields or tail bytes are equal, so exchanged parts would show up after the
  // trip through GuidOf and ReadGuid.
  static inline const TkvGuidFields kGuid{0x01234567u, 0x89AB, 0x4CDE, {0x80, 1, 2, 3, 4, 5, 6, 7}};

 private:
  // The one place where operations are noted. It takes mutex_ itself, and std::mutex cannot be
  // locked twice by one thread, so an operation must not hold the lock when it calls this. The
  // code is read under the same lock and is returned after the note is made.
  std::int32_t Answer(Op op) {
    std::lock_guard lock(mutex_);
    calls_.push_back(op);
    return answer;
  }
  static void WriteAliases(std::vector<std::byte>& entries) {
    // Emptied first, so the list holds exactly one entry however often it is asked for with the
    // same vector.
    entries.clear();
    TkvAliasListWriter(entries).Write(kAlias);
  }

  std::mutex mutex_;
  // Operations in the order they were called, with repeats kept. Guarded by mutex_ in Answer and
  // TakeCalls.
  std::vector<Op> calls_;
};

// A command handler: walks with the engine it is attached to, answers one
// transport's figures, drops its links when the engine or the manager goes,
// and turns a message number into the operation the catalogue names.
class FakeCommandHandler final : public TkvStateComponent,
                                 public TkvEngineCommandHandler,
                                 public TkvEngineManagerClient {
 public:
  ~FakeCommandHandler() override {
    // Leaves the engine before the handler is taken down, so the engine keeps no reference to a
    // dead handler. If the engine went first, its notice has already cleared engine_ and this does
    // nothing.
    SetServerEngine(nullptr);
    Destroy();
  }

  void SetServerEngine(TkvIntermediateServerEngine* engine) {
    // The old engine is left before the new one is joined, and both ties are undone, so the
    // handler is attached to one engine at most. Passing the engine it already has detaches and
    // attaches it again; passing null just detaches.
    if (engine_ != nullptr) {
      engine_->DetachCommandHandler(*this);
      engine_->UnregisterDependent(*this);
    }
    // Changed before the new ties are made, so a notice arriving from then on is compared with the
    // new engine and not with the old one.
    engine_ = engine;
    if (engine_ != nullptr) {
      // The two ties serve different ends. Attaching lets the engine count the handler and reach
      // it by index for the statistics; registering as a dependent brings the notice that the
      // engine is going away.
      engine_->AttachCommandHandler(*this);
      engine_->RegisterDependent(*this);
    }
  }
  TkvIntermediateServerEngine* ServerEngine() const { return engine_; }
  TkvBaseEngineManager* EngineManager() const { return manager_; }

  // The handler is its own component: the object with the state and the object the engine asks for
  // transport figures are the same.
  TkvStateComponent& HandlerComponent() override { return *this; }
  // Must agree with TransportFigures, which accepts index 0 alone.
  std::uint32_t TransportCount() const override { return 1; }
  bool TransportFigures(std::uint32_t index, TkvTransportFigures& figures) const override {
    // For another index the figures are left untouched, and false lets the engine answer
    // ObjectNotFound.
    if (index != 0) return false;
    // The state is the handler's own, so the transport reads "Started" once the manager has
    // started the handler. The name, the address, the 2 clients and the 40 messages are fixed
    // values for the tests to find again.
    figures = {"TCP/IP", std::string(ComponentStateText(State())), "127.0.0.1:25445", 2, 40};
    return true;
  }
  // Stores the link without owning the manager. The manager calls this with null when it goes, so
  // Dispatch stops offering it messages.
  void SetEngineManagerLink(TkvBaseEngineManager* manager) override { manager_ = manager; }

  // The answer of the operation a request message reaches (EndTransaction
  // by its commit flag); the engine manager takes its own messages, which
  // answer 0. Nothing for a message neither takes.
  std::optional<std::int32_t> Dispatch(std::uint32_t message, const TkvCaller& caller, bool commit = true) {
    // The manager is asked first, because stop and start messages belong to it and have no
    // operation to look up. When it takes a message the engine's operations are not called.
    if (manager_ != nullptr && manager_->ProcessCommand(message)) return result::Success;
    const TkvOperationInfo* info = OperationOfMessage(message);
    // An empty optional means that no operation was reached. It cannot be confused with a result
    // code, not even with Success, which the manager's messages give.
    if (info == nullptr || engine_ == nullptr) return std::nullopt;
    Op op = info->operation;
    // The catalogue has one entry for the EndTransaction message, the commit. The flag turns that
    // into a rollback here; for all other messages commit has no effect.
    if (op == Op::EndTransactionCommit && !commit) op = Op::EndTransactionRollback;
    return Call(op, caller);
  }

  // Calls op on the engine with arguments of the right types.
  std::int32_t Call(Op op, const TkvCaller& caller) {
    // Calls go through the base interface and not through the type that engine_ has, so each
    // operation must be callable there. engine_ must not be null: Dispatch checks this, and a test
    // that uses Call directly relies on the fixture having attached the engine.
    TkvBaseServerEngine& engine = *engine_;
    // There is no default case, so a compiler that warns about unhandled enumerators can name an
    // operation that was added without a call here.
    switch (op) {
      // The log operations give no code, so Success stands in for one and they can be checked like
      // the others.
      case Op::LogLine: engine.LogLine("line"); return result::Success;
      case Op::LogBlock: engine.LogBlock("block", {}); return result::Success;
      case Op::LogFormattedLine: engine.LogFormattedLine("%d", {TkvFormatArg(1)}); return result::Success;
      // Cases that declare a variable have their own braces. Without them a later case label would
      // jump past the initialisation, which C++ does not allow.
      case Op::ServerList: {
        std::vector<std::string> names{};
        return engine.ServerList(names);
      }
      // From here on the arguments are fillers, such as 1, true, "X" and empty braces, chosen to
      // fit the parameter types. RecordingEngine ignores them; an engine that checked its ids
      // would refuse most of these calls.
      case Op::EndTransactionCommit: return engine.EndTransactionCommit(caller, 1);
      case Op::EndTransactionRollback: return engine.EndTransactionRollback(caller, 1);
      case Op::StartTransaction: return engine.StartTransaction(caller, 1, true);
      // The empty braces become an empty span, here a transaction that names no tables.
      case Op::StartTransactionWith: return engine.StartTransactionWith(caller, 1, true, {});
      case Op::ClientAdd: {
        // Result variables start at zero because many operations of the fake engine do not write
        // them. They are dropped after the call: just the code and the noted operation are of
        // interest.
        std::uint32_t clientId{};
        std::uint32_t passwordHash{};
        // No caller is passed, since the client id is something this call gives back.
        // ClientAddWithVersion is the same with one number more.
        return engine.ClientAdd("X", "X", 1, clientId, passwordHash);
      }
      case Op::ClientAddWithVersion: {
        std::uint32_t clientId{};
        std::uint32_t passwordHash{};
        return engine.ClientAddWithVersion("X", "X", 1, 1, clientId, passwordHash);
      }
      case Op::ClientRemove: return engine.ClientRemove(caller, 1);
      case Op::ClientSetTimeout: return engine.ClientSetTimeout(caller, 1, 1);
      case Op::SessionAdd: {
        std::uint32_t sessionId{};
        return engine.SessionAdd(caller, 1, 1, sessionId);
      }
      case Op::SessionCloseInactiveTables: return engine.SessionCloseInactiveTables(caller, 1);
      case Op::SessionCount: {
        std::uint32_t count{};
        return engine.SessionCount(caller, 1, count);
      }
      case Op::SessionGetCurrent: {
        std::uint32_t sessionId{};
        return engine.SessionGetCurrent(caller, 1, sessionId);
      }
      case Op::SessionClose: return engine.SessionClose(caller, 1, 1);
      case Op::SessionSetCurrent: return engine.SessionSetCurrent(caller, 1, 1);
      case Op::SessionSetTimeout: return engine.SessionSetTimeout(caller, 1, 1, 1);
      case Op::DatabaseAddAlias: return engine.DatabaseAddAlias(caller, 1, "X", "X", true);
      case Op::DatabaseAliasList: {
        std::vector<std::byte> entries{};
        return engine.DatabaseAliasList(caller, 1, entries);
      }
      case Op::RecoveryAliasList: {
        std::vector<std::byte> entries{};
        return engine.RecoveryAliasList(caller, 1, entries);
      }
      case Op::DatabaseChgAliasPath: return engine.DatabaseChgAliasPath(caller, 1, "X", "X", true);
      case Op::DatabaseClose: return engine.DatabaseClose(caller, 1);
      case Op::DatabaseDeleteAlias: return engine.DatabaseDeleteAlias(caller, 1, "X");
      case Op::DatabaseGetAliasPath: {
        std::string path{};
        return engine.DatabaseGetAliasPath(caller, 1, "X", path);
      }
      case Op::DatabaseGetFreespace: {
        std::uint32_t freeKb{};
        return engine.DatabaseGetFreespace(caller, 1, freeKb);
      }
      case Op::DatabaseModifyAlias: return engine.DatabaseModifyAlias(caller, 1, "X", "X", "X", true);
      case Op::DatabaseOpen: {
        std::uint32_t databaseId{};
        return engine.DatabaseOpen(caller, 1, "X", 1, 1, 1, databaseId);
      }
      case Op::DatabaseOpenNoAlias: {
        std::uint32_t databaseId{};
        return engine.DatabaseOpenNoAlias(caller, 1, "X", 1, 1, 1, databaseId);
      }
      case Op::DatabaseSetTimeout: return engine.DatabaseSetTimeout(caller, 1, 1);
      case Op::DatabaseTableExists: {
        bool exists{};
        return engine.DatabaseTableExists(caller, 1, "X", exists);
      }
      case Op::DatabaseTableList: {
        std::vector<std::byte> entries{};
        return engine.DatabaseTableList(caller, 1, "X", entries);
      }
      case Op::DatabaseTableLockedExclusive: {
        bool locked{};
        return engine.DatabaseTableLockedExclusive(caller, 1, "X", locked);
      }
      case Op::GetRebuildStatus: {
        std::vector<std::byte> status{};
        bool present{};
        // Two results are needed, the bytes and the flag that says whether they hold a status.
        // Here the flag is dropped with the bytes.
        return engine.GetRebuildStatus(caller, 1, 1, status, present);
      }
      case Op::AddIndex: return engine.AddIndex(caller, 1, 1, "X", {});
      case Op::BuildTable: return engine.BuildTable(caller, 1, true, {}, "X");
      case Op::DeleteTable: return engine.DeleteTable(caller, 1, "X");
      case Op::DropIndex: return engine.DropIndex(caller, 1, 1, "X", "X", 1);
      case Op::EmptyTable: return engine.EmptyTable(caller, 1, 1, "X");
      case Op::GetTableAutoIncValue: {
        std::uint32_t value{};
        return engine.GetTableAutoIncValue(caller, 1, value);
      }
      case Op::GetTableDictionary: {
        std::vector<std::byte> dictionary{};
        return engine.GetTableDictionary(caller, 1, "X", dictionary);
      }
      case Op::GetTableRecCount: {
        std::uint32_t count{};
        return engine.GetTableRecCount(caller, 1, count);
      }
      case Op::GetTableRecCountAsync: {
        std::uint32_t rebuildId{};
        return engine.GetTableRecCountAsync(caller, 1, rebuildId);
      }
      case Op::OpenTable: {
        std::uint32_t cursorId{};
        std::vector<std::byte> dictionary{};
        std::uint32_t cursorIndexNumber{};
        // The longest argument list: the literals are the inputs, and the last three variables
        // receive the cursor id, the dictionary and the index number.
        return engine.OpenTable(caller, 1, "X", "X", 1, 1, 1, 1, cursorId, dictionary, cursorIndexNumber);
      }
      case Op::PackTable: {
        std::uint32_t rebuildId{};
        return engine.PackTable(caller, 1, "X", rebuildId);
      }
      case Op::ReindexTable: {
        std::uint32_t rebuildId{};
        return engine.ReindexTable(caller, 1, "X", "X", 1, rebuildId);
      }
      case Op::RenameTable: return engine.RenameTable(caller, 1, "X", "X");
      case Op::RestructureTable: {
        std::uint32_t rebuildId{};
        // The two pairs of empty braces make spans of different types, bytes first and strings
        // second. The parameter types decide that, so exchanging the two would still compile.
        return engine.RestructureTable(caller, 1, "X", {}, {}, rebuildId);
      }
      case Op::SetTableAutoIncValue: return engine.SetTableAutoIncValue(caller, 1, 1);
      case Op::GetTableVersion: {
        std::uint32_t version{};
        return engine.GetTableVersion(caller, 1, "X", version);
      }
      case Op::IsTableLocked: {
        bool locked{};
        return engine.IsTableLocked(caller, 1, 1, locked);
      }
      case Op::AcqTableLock: return engine.AcqTableLock(caller, 1, 1);
      case Op::RelTableLock: return engine.RelTableLock(caller, 1, true, 1);
      case Op::CursorClone: {
        std::uint32_t newCursorId{};
        return engine.CursorClone(caller, 1, 1, newCursorId);
      }
      case Op::CursorClose: return engine.CursorClose(caller, 1);
      case Op::CompareBookmarks: {
        std::int32_t comparison{};
        return engine.CompareBookmarks(caller, 1, {}, {}, comparison);
      }
      case Op::CopyRecords: return engine.CopyRecords(caller, 1, 1, true);
      case Op::DeleteRecords: return engine.DeleteRecords(caller, 1);
      case Op::GetBookmark: {
        std::vector<std::byte> bookmark{};
        return engine.GetBookmark(caller, 1, bookmark);
      }
      case Op::GetBookmarkSize: {
        std::uint32_t size{};
        return engine.GetBookmarkSize(caller, 1, size);
      }
      case Op::CursorGetBLOBFreeSpace: {
        std::vector<std::byte> listing{};
        return engine.CursorGetBLOBFreeSpace(caller, 1, true, listing);
      }
      case Op::OverrideFilter: return engine.OverrideFilter(caller, 1, {}, 1);
      case Op::ResetRange: return engine.ResetRange(caller, 1);
      case Op::RestoreFilter: return engine.RestoreFilter(caller, 1);
      // The type is written out to make a default range end for each side. Both temporaries live
      // until the call returns, which is long enough for the references that take them.
      case Op::SetRange: return engine.SetRange(caller, 1, true, TkvKeyRangeEnd{}, TkvKeyRangeEnd{});
      case Op::CursorSetTimeout: return engine.CursorSetTimeout(caller, 1, 1);
      case Op::SetToBegin: return engine.SetToBegin(caller, 1);
      case Op::SetToBookmark: return engine.SetToBookmark(caller, 1, {});
      case Op::SetToCursor: return engine.SetToCursor(caller, 1, 1);
      case Op::SetToEnd: return engine.SetToEnd(caller, 1);
      case Op::SetToKey: return engine.SetToKey(caller, 1, 1, true, 1, 1, {});
      case Op::SwitchToIndex: return engine.SwitchToIndex(caller, 1, "X", 1, true);
      case Op::SetFilter: return engine.SetFilter(caller, 1, {}, 1);
      case Op::RecordDelete: {
        std::vector<std::byte> record{};
        return engine.RecordDelete(caller, 1, 1, record);
      }
      case Op::RecordDeleteBatch: {
        std::vector<std::int32_t> results{};
        return engine.RecordDeleteBatch(caller, 1, 1, {}, 1, results);
      }
      case Op::RecordExtractKey: {
        std::vector<std::byte> key{};
        return engine.RecordExtractKey(caller, 1, true, {}, key);
      }
      case Op::RecordGet: {
        std::vector<std::byte> record{};
        return engine.RecordGet(caller, 1, 1, record);
      }
      case Op::RecordGetBatch: {
        std::vector<std::byte> records{};
        std::uint32_t countGot{};
        std::int32_t firstError{};
        // The count got and the first error are separate results beside the returned code; with
        // this engine both stay zero.
        return engine.RecordGetBatch(caller, 1, 1, 1, records, countGot, firstError);
      }
      case Op::RecordGetForKey: {
        std::vector<std::byte> record{};
        return engine.RecordGetForKey(caller, 1, true, 1, 1, {}, true, 1, record);
      }
      case Op::RecordGetNext: {
        std::vector<std::byte> record{};
        return engine.RecordGetNext(caller, 1, 1, record);
      }
      case Op::RecordGetPrev: {
        std::vector<std::byte> record{};
        return engine.RecordGetPrev(caller, 1, 1, record);
      }
      case Op::RecordInsert: return engine.RecordInsert(caller, 1, 1, {});
      case Op::RecordInsertBatch: {
        std::vector<std::int32_t> results{};
        return engine.RecordInsertBatch(caller, 1, 1, {}, 1, results);
      }
      case Op::RecordIsLocked: {
        bool locked{};
        return engine.RecordIsLocked(caller, 1, 1, locked);
      }
      case Op::RecordModify: return engine.RecordModify(caller, 1, {}, true);
      case Op::RecordRelLock: return engine.RecordRelLock(caller, 1, true);
      case Op::CreateBLOB: {
        // BLOB numbers are 64 bits wide, unlike the 32-bit ids of cursors, databases and sessions,
        // so the variable must be of this type to bind to the reference.
        std::uint64_t blobNumber{};
        return engine.CreateBLOB(caller, 1, blobNumber);
      }
      case Op::DeleteBLOB: return engine.DeleteBLOB(caller, 1, 1);
      case Op::ListBLOBSegments: {
        std::vector<std::byte> listing{};
        return engine.ListBLOBSegments(caller, 1, 1, listing);
      }
      case Op::ReadBLOB: {
        std::vector<std::byte> data{};
        return engine.ReadBLOB(caller, 1, 1, 1, 1, data);
      }
      case Op::FreeBLOB: return engine.FreeBLOB(caller, 1, 1, true);
      case Op::GetBLOBLength: {
        std::uint32_t length{};
        return engine.GetBLOBLength(caller, 1, 1, length);
      }
      case Op::TruncateBLOB: return engine.TruncateBLOB(caller, 1, 1, 1);
      case Op::WriteBLOB: return engine.WriteBLOB(caller, 1, 1, 1, {});
      case Op::AddFileBLOB: {
        std::uint64_t blobNumber{};
        return engine.AddFileBLOB(caller, 1, "X", blobNumber);
      }
      case Op::SQLAlloc: {
        std::uint32_t statementId{};
        return engine.SQLAlloc(caller, 1, 1, statementId);
      }
      case Op::SQLExec: {
        std::vector<std::byte> reply{};
        return engine.SQLExec(caller, 1, 1, reply);
      }
      case Op::SQLExecDirect: {
        std::vector<std::byte> reply{};
        return engine.SQLExecDirect(caller, 1, 1, 1, "X", reply);
      }
      case Op::SQLFree: return engine.SQLFree(caller, 1);
      case Op::SQLPrepare: {
        std::vector<std::byte> reply{};
        return engine.SQLPrepare(caller, 1, "X", reply);
      }
      case Op::SQLSetParams: {
        std::vector<std::byte> reply{};
        return engine.SQLSetParams(caller, 1, 1, {}, reply);
      }
      case Op::GetServerDateTime: {
        double dateTime{};
        return engine.GetServerDateTime(dateTime);
      }
      case Op::GetServerSystemTime: {
        std::vector<std::byte> systemTime{};
        return engine.GetServerSystemTime(systemTime);
      }
      case Op::GetServerGUID: {
        TkvGuid guid{};
        return engine.GetServerGUID(guid);
      }
      case Op::GetServerID: {
        TkvGuid guid{};
        return engine.GetServerID(guid);
      }
      case Op::ServerStatistics: {
        std::vector<std::byte> record{};
        return engine.ServerStatistics(record);
      }
      case Op::CmdHandlerStatistics: {
        std::uint32_t transportCount{};
        // Here the argument matters: index 0 must exist, or the engine answers ObjectNotFound. It
        // does exist, because this handler is attached to the engine it is calling.
        return engine.CmdHandlerStatistics(0, transportCount);
      }
      case Op::TransportStatistics: {
        std::vector<std::byte> record{};
        // Handler 0 and its transport 0 are this object and the one transport it reports, so the
        // engine calls back into TransportFigures during this call.
        return engine.TransportStatistics(0, 0, record);
      }
    }
    // Reached by a value that has no case above. The test over the whole catalogue expects Success
    // and so would fail for such an operation.
    return result::InvalidParameter;
  }

 protected:
  void ComponentNotice(TkvComponent& sender, const TkvComponentNotice& notice) override {
    // Both conditions are needed: other notices from the engine must not cut the link, nor may the
    // departure of another component. The link is just cleared, without detaching, because the
    // engine is already on its way out.
    if (notice.kind == TkvNoticeKind::GoingAway && &sender == engine_) engine_ = nullptr;
  }

 private:
  // Not owned; null before the first SetServerEngine and again after the engine has gone.
  TkvIntermediateServerEngine* engine_ = nullptr;
  TkvBaseEngineManager* manager_ = nullptr;
};

// Builds a running manager with one recording engine and one handler for each test, so a stop, a
// changed answer or a deleted manager in one test does not reach the next.
class EngineApiAloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manager takes ownership of the engine and returns a reference to it, from which the
    // plain pointer is kept for the tests.
    engine = &manager->AddComponent(std::make_unique<RecordingEngine>(), TkvOwnedKind::ServerEngine);
    // Attached before the start, so the statistics already find the handler at index 0. Adding it
    // to the manager as well is a separate step: that is what makes the manager start and stop it
    // and gives it the link used by Dispatch.
    handler.SetServerEngine(engine);
    manager->AddCommandHandler(handler);
    manager->Startup();
    // A failed ASSERT in SetUp keeps the test body from running, so the tests can take a started
    // engine and handler for granted.
    ASSERT_EQ(engine->State(), S::Started);
    ASSERT_EQ(handler.State(), S::Started);
    // Throws away anything noted during the start, so each test begins with an empty list.
    engine->TakeCalls();
  }

  FakeCommandHandler handler;  // outlives the manager and the engine it owns
  // Held by pointer so that a test can delete the manager halfway and look at what the handler has
  // left.
  std::unique_ptr<TkvBaseEngineManager> manager = std::make_unique<TkvBaseEngineManager>();
  // Belongs to the manager and is invalid once the manager has been reset.
  RecordingEngine* engine = nullptr;
  const TkvCaller caller = TkvCaller::Client(7);
};

TEST_F(EngineApiAloneTest, EveryMessageReachesTheOperationTheCatalogueNames) {
  int reached = 0;
  for (const TkvMessage message : Messages()) {
    const TkvOperationInfo* info = OperationOfMessage(MessageNumber(message));
    // Messages without an operation are passed over here; a few of them are tried at the end of
    // the test.
    if (info == nullptr) continue;
    SCOPED_TRACE(std::string(MessageName(MessageNumber(message))));
    EXPECT_EQ(handler.Dispatch(MessageNumber(message), caller), result::Success);
    // The list must hold exactly one entry, so a message that reached a second operation as well
    // would fail too.
    EXPECT_EQ(engine->TakeCalls(), std::vector<Op>{info->operation});
    ++reached;
  }
  // A lower bound against an empty success: if the lookup found nothing, every message would be
  // skipped and the loop would check nothing.
  EXPECT_GE(reached, 95);
  // In the loop EndTransaction ran with the default flag and reached the commit; with false the
  // same message must reach the rollback.
  EXPECT_EQ(handler.Dispatch(MessageNumber(TkvMessage::EndTransaction), caller, false), result::Success);
  EXPECT_EQ(engine->TakeCalls(), std::vector<Op>{Op::EndTransactionRollback});
  // A failure code passes through unchanged.
  engine->answer = result::UnknownCursorId;
  EXPECT_EQ(handler.Dispatch(MessageNumber(TkvMessage::SetToBegin), caller), result::UnknownCursorId);
  EXPECT_EQ(engine->TakeCalls(), std::vector<Op>{Op::SetToBegin});
  // Messages without an operation reach nothing.
  for (const std::uint32_t number : {0x009u, 0x0FFu, 0x606u, 0x4001u}) {
    // The engine still answers UnknownCursorId at this point, so an empty optional shows that the
    // engine's code was not picked up.
    EXPECT_EQ(handler.Dispatch(number, caller), std::nullopt) << number;
  }
  EXPECT_TRUE(engine->TakeCalls().empty());
}

TEST_F(EngineApiAloneTest, EveryOperationOfTheInterfaceIsCallable) {
  for (const TkvOperationInfo& info : OperationCatalogue()) {
    SCOPED_TRACE(std::string(info.name));
    // Goes to Call without a message number, so operations that the message loop does not reach,
    // such as the rollback, are tried as well. It also shows that each catalogue entry has a case
    // in the switch.
    EXPECT_EQ(handler.Call(info.operation, caller), result::Success);
    EXPECT_EQ(engine->TakeCalls(), std::vector<Op>{info.operation});
  }
}

TEST_F(EngineApiAloneTest, FixedRecordsComeBackThroughTheReaders) {
  std::vector<std::byte> bytes;
  ASSERT_EQ(engine->DatabaseAliasList(caller, 7, bytes), result::Success);
  // One entry is expected. A second entry, or bytes left over from another answer, would make the
  // vectors differ.
  EXPECT_EQ(ReadAliasList(bytes), std::vector<TkvAliasListEntry>{RecordingEngine::kAlias});
  ASSERT_EQ(engine->DatabaseTableList(caller, 1, "", bytes), result::Success);
  EXPECT_EQ(ReadTableList(bytes), std::vector<TkvTableListEntry>{RecordingEngine::kTable});
  bool present = false;
  ASSERT_EQ(engine->GetRebuildStatus(caller, 1, 7, bytes, present), result::Success);
  // The variable started as false, so this shows that the operation set it.
  EXPECT_TRUE(present);
  EXPECT_EQ(ReadRebuildStatus(bytes), RecordingEngine::kStatus);
  ASSERT_EQ(engine->GetBookmark(caller, 1, bytes), result::Success);
  EXPECT_TRUE(BookmarkIsWhole(bytes));
  // The 1 is the second value of kBookmark.
  EXPECT_EQ(ReadBookmarkHeader(bytes)->indexNumber, 1u);
  ASSERT_EQ(engine->GetServerSystemTime(bytes), result::Success);
  EXPECT_EQ(ReadSystemTime(bytes), RecordingEngine::kTime);
  TkvGuid guid{};
  ASSERT_EQ(engine->GetServerID(guid), result::Success);
  EXPECT_EQ(ReadGuid(guid), RecordingEngine::kGuid);

  // The statistics see the attached handler and its transport.
  ASSERT_EQ(engine->ServerStatistics(bytes), result::Success);
  const auto server = ReadServerStatistics(bytes);
  // Stops here if the record could not be read, because the next lines look inside it.
  ASSERT_TRUE(server);
  EXPECT_EQ(server->state, "Started");
  // The one handler was attached in SetUp; being added to the manager does not count it a second
  // time.
  EXPECT_EQ(server->commandHandlers, 1u);
  std::uint32_t transports = 0;
  ASSERT_EQ(engine->CmdHandlerStatistics(0, transports), result::Success);
  EXPECT_EQ(transports, 1u);
  // Index 1 is the first past the single handler. The transport count from the call before stays
  // in the variable.
  EXPECT_EQ(engine->CmdHandlerStatistics(1, transports), result::ObjectNotFound);
  ASSERT_EQ(engine->TransportStatistics(0, 0, bytes), result::Success);
  const auto transport = ReadTransportStatistics(bytes);
  ASSERT_TRUE(transport);
  EXPECT_EQ(transport->name, "TCP/IP");
  EXPECT_EQ(transport->state, "Started");
  EXPECT_EQ(transport->clientCount, 2u);
  // The handler exists this time but has no second transport, so this takes the other way to
  // ObjectNotFound, through the false from TransportFigures.
  EXPECT_EQ(engine->TransportStatistics(0, 1, bytes), result::ObjectNotFound);
}

TEST_F(EngineApiAloneTest, TheManagerWalksTheEngineAndItsHandler) {
  // Stop, start and restart arrive as the engine manager's messages.
  EXPECT_EQ(handler.Dispatch(MessageNumber(TkvMessage::EngineStop), caller), result::Success);
  // The message was taken by the manager, which moved both the engine and the handler to Stopped,
  // though it was the handler that passed the message on.
  EXPECT_EQ(engine->State(), S::Stopped);
  EXPECT_EQ(handler.State(), S::Stopped);
  EXPECT_EQ(handler.Dispatch(MessageNumber(TkvMessage::EngineStartUp), caller), result::Success);
  EXPECT_EQ(engine->State(), S::Started);
  EXPECT_EQ(handler.State(), S::Started);
  manager->SetScriptFile("settings.sc$");
  // The manager hands the path to the engine it owns, and the engine has kept it.
  EXPECT_EQ(engine->scriptFile, "settings.sc$");
  manager->Shutdown();
  // Shutdown goes further than the stop message: both components end in Inactive, not in Stopped.
  EXPECT_EQ(engine->State(), S::Inactive);
  EXPECT_EQ(handler.State(), S::Inactive);
  EXPECT_TRUE(engine->TakeCalls().empty());  // the walk calls no operation

  // When the manager goes, the handler loses both links.
  manager.reset();
  EXPECT_EQ(handler.EngineManager(), nullptr);
  // Deleting the manager also deletes the engine it owns, and the engine's notice clears this
  // link. The fixture's engine pointer must not be used from here on.
  EXPECT_EQ(handler.ServerEngine(), nullptr);
}

}  // namespace
}  // namespace tabulon
