/*
 * Opens one table through a server engine and keeps the client, database, cursor and dictionary a
 * command needs. The file form checks the folder, deals with its lock, starts an engine in this
 * process and adds a client; the host form borrows all of that. Both meet in OpenTable, which
 * loads the dictionary, resolves the index name and opens the cursor. Engine answers go through
 * Check, which ends the command on failure. Shutdown is the common way out for Close, Fail and the
 * destructor, and a null engine_ marks a session already released.
 */
#include "table_session.h"

#include <iostream>

#include "base/result_codes.h"
#include "base/texts.h"
#include "net/base_transport.h"
#include "exit_codes.h"
#include "os/code_page.h"
#include "os/file_system.h"
#include "record_printer.h"
#include "storage/dictionary_stream.h"
#include "txn/txn_settings.h"

namespace tabulon::kvtool {

namespace {

// Room for the pages of a large load or walk, as the storage-level commands
// have.
constexpr std::uint32_t kToolRamMegabytes = 256;

}  // namespace

TkvTableSession::TkvTableSession(const TkvTablePath& path, TkvSessionMode mode, const std::string& indexName,
                                 std::string command, std::vector<std::string> fileBlobRoots)
    : path_(path), command_(std::move(command)) {
  Open(mode, indexName, std::move(fileBlobRoots));
}

TkvTableSession::TkvTableSession(TkvEngineHost& host, std::uint32_t databaseId, const std::string& tableName,
                                 std::string display, TkvSessionMode mode, const std::string& indexName,
                                 std::string command)
    : command_(std::move(command)), host_(&host), engine_(&host.Engine()), clientId_(host.ClientId()),
      databaseId_(databaseId) {
  // folder_ and path_.folder stay empty in this form, and dataFile is only the name shown in
  // messages. The open mode and rebuild_ must be set before OpenTable, which reads both.
  path_.tableName = tableName;
  path_.dataFile = std::move(display);
  openMode_ = mode == TkvSessionMode::Read ? kOpenReadOnly : kOpenReadWrite;
  rebuild_ = mode == TkvSessionMode::Rebuild;
  OpenTable(indexName);
}

TkvTableSession::~TkvTableSession() { Shutdown(); }

void TkvTableSession::Open(TkvSessionMode mode, const std::string& indexName, std::vector<std::string> fileBlobRoots) {
  os::TkvFileSystem& fs = os::TkvFileSystem::Default();
  os::TkvFileInfo info;
  if (!fs.Info(path_.folder, info).ok() || !info.isFolder) {
    Fail(os::EscapeControls(path_.dataFile) + ": the folder " + os::EscapeControls(path_.folder) + " does not exist");
  }
  // Lock file, data root and database open all use this one canonical form of the folder.
  const std::string folder = fs.Canonical(path_.folder);
  if (!fs.Info(path_.dataFile, info).ok() || info.isFolder) {
    Fail(os::EscapeControls(path_.dataFile) + ": the table does not exist");
  }

  folder_ = folder;
  if (mode == TkvSessionMode::Read) {
    // A read-only engine takes no lock of its own.
    int error = 0;
    const std::string lockFile = os::JoinPath(folder, std::string(kFolderLockName));
    // The two refusals have no break because Fail does not return.
    switch (lock_.TryAcquire(lockFile, error)) {
      case os::TkvLockResult::Acquired:
        break;
      case os::TkvLockResult::HeldElsewhere:
        Fail(FolderInUseText(folder));
      case os::TkvLockResult::Failed:
        Fail("cannot take the lock file " + os::EscapeControls(lockFile) + ": " + os::ErrorText(error));
    }
  } else if (FolderLockHeld(folder)) {
    // The engine takes the lock itself when it first writes; refused the
    // same way, in the same words, before it starts.
    Fail(FolderInUseText(folder));
  }

  TkvServerEngineOptions options;
  // Temporary storage beside the table, as the storage-level commands keep
  // it; the configuration itself never touches the folder.
  options.configDir = folder;
  options.configuration.inMemory = true;
  options.configuration.dataRoots = {folder};
  options.configuration.fileBlobRoots = std::move(fileBlobRoots);
  ownEngine_ = std::make_unique<TkvServerEngine>(std::move(options));
  // Set before Startup, because Shutdown does nothing while engine_ is null: a start that fails
  // must still be shut down by Fail.
  engine_ = ownEngine_.get();
  ownEngine_->SetName("ServerEngine");
  ownEngine_->SetMaxRAM(kToolRamMegabytes);
  if (mode == TkvSessionMode::Read) ownEngine_->SetReadOnly(true);
  ownEngine_->Startup();
  if (ownEngine_->State() != TkvComponentState::Started) {
    Fail("the engine could not start on " + os::EscapeControls(folder));
  }

  std::uint32_t hash = 0;
  // Fills clientId_, on which Caller() rests, so the client has to come before the session and the
  // database.
  Check(engine_->ClientAdd("kvtool", ownEngine_->Configuration().DefaultAdministrator().userId, 0, clientId_, hash),
        "adding the tool's client");
  // The session number is not kept, since removing the client in Shutdown frees what belongs to
  // it.
  std::uint32_t sessionId = 0;
  Check(engine_->SessionAdd(Caller(), clientId_, 0, sessionId), "adding the tool's session");
  openMode_ = mode == TkvSessionMode::Read ? kOpenReadOnly : kOpenReadWrite;
  rebuild_ = mode == TkvSessionMode::Rebuild;
  Check(engine_->DatabaseOpenNoAlias(Caller(), clientId_, folder, openMode_, kShareShared, 0, databaseId_),
        "opening the folder " + os::EscapeControls(folder));
  OpenTable(indexName);
}

// The dictionary comes first because the index name can be resolved only through it, and the
// cursor is opened along the index found.
void TkvTableSession::OpenTable(const std::string& indexName) {
  std::vector<std::byte> stream;
  Check(engine_->GetTableDictionary(Caller(), databaseId_, path_.tableName, stream),
        os::EscapeControls(path_.dataFile));
  try {
    LoadDictionary(dictionary_, stream);
  } catch (const std::exception& e) {
    Fail(os::EscapeControls(path_.dataFile) + ": its dictionary cannot be read: " + FailureText(e));
  }
  if (!indexName.empty()) {
    std::string stored;
    // A name that Windows-1252 cannot hold cannot be a stored one, so it stays at -1 and is
    // reported like an unknown name. An empty indexName skips this block and leaves index 0.
    indexNumber_ = -1;
    if (os::Utf8ToCp1252(indexName, stored).ok && !stored.empty()) indexNumber_ = dictionary_.FindIndex(stored);
    if (indexNumber_ < 0) {
      std::string names;
      for (const TkvIndexDesc& desc : dictionary_.Indexes()) names += "\n  " + DisplayText(desc.name);
      Fail("the table has no index \"" + os::EscapeControls(indexName) + "\"; its indexes are:" + names);
    }
  }
  // In a rebuild cursorId_ stays 0, the mark for "no cursor" that Close and Shutdown test.
  if (!rebuild_) cursorId_ = OpenCursor(indexNumber_);
}

std::uint32_t TkvTableSession::OpenCursor(std::int32_t indexNumber) {
  std::uint32_t cursorId = 0;
  std::vector<std::byte> stream;
  std::uint32_t followed = 0;
  Check(engine_->OpenTable(Caller(), databaseId_, path_.tableName, "", static_cast<std::uint32_t>(indexNumber),
                           openMode_, kShareShared, 0, cursorId, stream, followed),
        os::EscapeControls(path_.dataFile));
  // OpenTable stores the first cursor in cursorId_ after this returns, so the field is still 0 on
  // that call. Cursors opened after it are collected here to be closed with the session.
  if (cursorId_ != 0) otherCursors_.push_back(cursorId);
  return cursorId;
}

void TkvTableSession::Close() {
  if (engine_ == nullptr) return;
  std::int32_t code = result::Success;
  // Keeps the first failure and lets the remaining steps run: answers 0, 5, 7 report 5. Cursors
  // are closed before the database they belong to.
  auto keep = [&code](std::int32_t next) {
    if (code == result::Success) code = next;
  };
  for (std::uint32_t cursor : otherCursors_) keep(engine_->CursorClose(Caller(), cursor));
  otherCursors_.clear();
  if (cursorId_ != 0) keep(engine_->CursorClose(Caller(), cursorId_));
  cursorId_ = 0;
  // A host's database stays the host's.
  if (databaseId_ != 0 && host_ == nullptr) keep(engine_->DatabaseClose(Caller(), databaseId_));
  databaseId_ = 0;
  // Comes before the report because ExitWith does not return. It also clears engine_, which turns
  // a second Close and the destructor into no-ops.
  Shutdown();
  if (code != result::Success) {
    std::cout.flush();
    std::cerr << "kvtool " << command_ << ": closing " << os::EscapeControls(path_.dataFile) << ": "
              << ResultText(code) << "\n";
    ExitWith(kExitError);
  }
}

// Failures are ignored here, since this also runs from the destructor and on the way to an error
// message.
void TkvTableSession::Shutdown() noexcept {
  if (engine_ == nullptr) return;
  if (host_ != nullptr) {
    // The host's client stays; only the session's cursors go.
    for (std::uint32_t cursor : otherCursors_) engine_->CursorClose(Caller(), cursor);
    otherCursors_.clear();
    if (cursorId_ != 0) engine_->CursorClose(Caller(), cursorId_);
    cursorId_ = 0;
    engine_ = nullptr;
    return;
  }
  // Removing the client frees whatever it still has open; a transaction
  // left open rolls back.
  if (clientId_ != 0) engine_->ClientRemove(TkvCaller::Internal(), clientId_);
  clientId_ = 0;
  ownEngine_->Shutdown();
  engine_ = nullptr;
  ownEngine_.reset();
  lock_.Release();
}

std::string TkvTableSession::BlobCellText(std::uint64_t number) {
  // Shows the number as its upper and lower 32 bits: 0x0000000300000007 reads "BLOB 3:7".
  const std::string name = "BLOB " + std::to_string(number >> 32) + ":" + std::to_string(static_cast<std::uint32_t>(number));
  TkvServerEngine* local = LocalEngine();
  TkvServerEngine::TkvBlobDescription description;
  // Through a running server nothing can be described, so description keeps its initial state and
  // the BLOB is read as ordinary bytes.
  if (local != nullptr) Check(local->DescribeBLOB(Caller(), cursorId_, number, description), "reading " + name);
  TkvBlobCell cell;
  if (description.kind == TkvBlobKind::File) {
    cell.kind = TkvBlobCell::Kind::File;
    cell.name = description.fileName;
  } else if (description.kind == TkvBlobKind::Link) {
    cell.kind = TkvBlobCell::Kind::Link;
    cell.name = description.linkTable;
    cell.number = description.linkNumber;
  } else {
    std::string text;
    Check(ReadBlobBase64(*engine_, Caller(), cursorId_, number, text), "reading " + name);
    return text;
  }
  return FormatBlobCell(cell);
}

// File and link cells are made by one engine call each; ordinary bytes leave the switch and are
// created and written below.
std::int32_t TkvTableSession::StoreBlobCell(const TkvBlobCell& cell, std::uint64_t& number) {
  switch (cell.kind) {
    case TkvBlobCell::Kind::File: return engine_->AddFileBLOB(Caller(), cursorId_, cell.name, number);
    case TkvBlobCell::Kind::Link: {
      TkvServerEngine* local = LocalEngine();
      if (local == nullptr) return result::CapabilityNotSupported;
      return local->AddBLOBLink(Caller(), cursorId_, cell.name, cell.number, number);
    }
    case TkvBlobCell::Kind::Ordinary: break;
  }
  if (const std::int32_t code = engine_->CreateBLOB(Caller(), cursorId_, number); code != result::Success) return code;
  const std::span<const std::byte> bytes(cell.bytes);
  // Each piece is written at its own offset and the last takes what remains: with pieces of P
  // bytes, 2P + 10 bytes go out at 0, P and 2P. An empty cell skips the loop and leaves a BLOB
  // without bytes. Offsets are sent as 32 bits, which bounds the size of a cell. After a failed
  // write number is already set, so it counts only with a success answer.
  for (std::size_t offset = 0; offset < bytes.size(); offset += kBlobCopyPiece) {
    const std::int32_t code = engine_->WriteBLOB(Caller(), cursorId_, number, static_cast<std::uint32_t>(offset),
                                                 bytes.subspan(offset, std::min<std::size_t>(kBlobCopyPiece, bytes.size() - offset)));
    if (code != result::Success) return code;
  }
  return result::Success;
}

bool TkvTableSession::ConnectionLost(std::int32_t code) {
  return code == TkvBaseTransport::kConnectionGoneResult || code == TkvBaseTransport::kNotStartedResult ||
         code == TkvBaseTransport::kTimedOutResult;
}

std::string TkvTableSession::ResultText(std::int32_t code) {
  return os::EscapeControls(os::Cp1252ToUtf8(GetResultText(code))) + " (result " + std::to_string(code) + ")";
}

// Returns only on success, so callers may use the results of the engine call without a test of
// their own.
void TkvTableSession::Check(std::int32_t code, const std::string& what) {
  if (code == result::Success) return;
  if (host_ != nullptr) {
    // The host tells a lost server apart.
    Shutdown();
    host_->Check(code, what);
  }
  // The engine's refusal when another process took the folder meanwhile.
  if (code == result::ExclusiveUseDenied && !folder_.empty() && FolderLockHeld(folder_)) Fail(FolderInUseText(folder_));
  Fail(what + ": " + ResultText(code));
}

void TkvTableSession::Fail(const std::string& message) {
  // Needed here because a failure inside a constructor does not run this object's destructor, and
  // the engine and the lock would otherwise not be released in order.
  Shutdown();
  FailWith(command_, message);
}

}  // namespace tabulon::kvtool
