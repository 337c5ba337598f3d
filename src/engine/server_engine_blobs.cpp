// The BLOB operations of a cursor: create, delete, free, read, length,
// truncate, write, file BLOBs, and the two listings.
//
// Writes take write access ("Exclusive" on the table's content) under the
// implicit-transaction rule; reads take read access, which outside a
// transaction holds the commit portal for the whole call, so a read or a
// length sees one committed state across every block it touches. The BLOB
// layer (storage/blob_engine.h) does the work in the table's BLOB file with
// the database's transaction.
//
// What a BLOB names outside its table is reached only here: a file BLOB's
// file only while its name still passes the file BLOB rules (path_policy.h)
// and then opened read-only, without waiting and without following a link;
// a link's table only in the folder of the cursor's database, through a
// cursor opened for the call as the cursor's client, so every right and
// lock of an ordinary read applies, and never a link again from there.
#include <algorithm>

#include "base/exceptions.h"
#include "engine/cursor_access.h"
#include "engine/path_policy.h"
#include "engine/server_engine.h"
#include "engine/table_names.h"

namespace tabulon {

// ---- references ------------------------------------------------------------------------

class TkvServerEngine::TkvEngineBlobReferences final : public TkvBlobReferences {
 public:
  // followLinks: links may be followed (once: the linked table's own links
  // raise server error 51).
  TkvEngineBlobReferences(TkvServerEngine& engine, const TkvCaller& caller, const TkvCursorContext& context,
                          bool followLinks)
      : engine_(engine), caller_(caller), context_(context), followLinks_(followLinks) {}

  std::unique_ptr<os::TkvFile> OpenFileBlob(const std::string& name) override {
    std::string canonical;
    // The stored name passed these rules when it was added; a name that no
    // longer comes out the same (a folder swapped for a link, a root taken
    // away) is refused.
    if (CanonicalFileBlobPath(engine_.Configuration(), name, canonical) != result::Success || canonical != name) {
      RaiseResultError(result::FileBlobOpenFailed);
    }
    return OpenOutsideFile(engine_.Configuration().FileSystem(), name);
  }

  std::uint32_t LinkLength(const std::string& table, std::uint64_t number) override {
    RefuseLink(number);
    std::uint32_t length = 0;
    engine_.ReadLinkedBlob(caller_, context_, table, number, 0, {}, &length);
    return length;
  }

  std::size_t LinkRead(const std::string& table, std::uint64_t number, std::uint32_t offset,
                       std::span<std::byte> out) override {
    RefuseLink(number);
    return engine_.ReadLinkedBlob(caller_, context_, table, number, offset, out, nullptr);
  }

 private:
  void RefuseLink(std::uint64_t number) const {
    if (!followLinks_) {
      RaiseServerError(51, {context_.table->Name(), static_cast<std::int32_t>(number >> 32),
                            static_cast<std::int32_t>(number), std::string(" A link leads to another link.")});
    }
  }

  TkvServerEngine& engine_;
  TkvCaller caller_;
  const TkvCursorContext& context_;
  bool followLinks_;
};

std::size_t TkvServerEngine::ReadLinkedBlob(const TkvCaller& caller, const TkvCursorContext& context,
                                            const std::string& table, std::uint64_t number, std::uint32_t offset,
                                            std::span<std::byte> out, std::uint32_t* length) {
  if (!IsTableName(table)) RaiseResultError(result::InvalidTableName);
  std::uint32_t cursorId = 0;
  std::vector<std::byte> dictionary;
  std::uint32_t index = 0;
  const std::int32_t opened = OpenTable(caller, context.database->Id(), table, "", 0, kOpenReadOnly, kShareShared, 0,
                                        cursorId, dictionary, index);
  if (opened != result::Success) RaiseResultError(opened);
  struct Closer {
    TkvServerEngine& engine;
    const TkvCaller& caller;
    std::uint32_t id;
    ~Closer() { engine.CursorClose(caller, id); }
  } closer{*this, caller, cursorId};
  std::shared_ptr<TkvSrBaseCursor> base = Resolve<TkvSrBaseCursor>(caller, cursorId);
  TkvCursorContext other;
  if (base == nullptr || !BindCursor(*base, other)) RaiseResultError(result::UnknownCursorId);
  // The caller's rights on the linked table are asked as for a read there.
  const int action = length != nullptr ? engine_action::BlobLength : engine_action::BlobRead;
  if (const std::int32_t refusal = Notify(*base, action, action + 2); refusal != result::Success) {
    RaiseResultError(refusal);
  }
  TkvEngineBlobReferences references(*this, caller, other, false);
  const TkvReadBracket txn = ReadAccess(other, other.Transaction());
  if (length != nullptr) {
    *length = other.Store().Blobs().GetBLOBLength(txn, number, &references);
    return 0;
  }
  return other.Store().Blobs().ReadBLOB(txn, number, offset, out, &references);
}

// ---- the frames ------------------------------------------------------------------------------

template <class Work>
std::int32_t TkvServerEngine::RunBlobWrite(const TkvCaller& caller, std::uint32_t cursorId, int action, Work&& work) {
  return RunOperation<TkvSrBaseCursor>(
      caller, cursorId, TkvFrame{}.Action(action, action + 2), [&](TkvSrBaseCursor& base) -> std::int32_t {
        TkvCursorContext context;
        if (!BindCursor(base, context)) return result::UnknownCursorId;
        std::int32_t code = result::Success;
        try {
          if (!context.cursor->Writable()) {
            code = result::TableReadOnly;
          } else if ((code = ClientTableLockCheck(context)) == result::Success) {
            code = RunWrite(context, [&](TkvSrTransaction& txn, bool) -> std::int32_t {
              WriteAccess(context, txn);
              return work(context, txn);
            });
          }
        } catch (...) {
          Notify(base, action + 2);
          throw;
        }
        Notify(base, code == result::Success ? action + 1 : action + 2);
        return code;
      });
}

template <class Work>
std::int32_t TkvServerEngine::RunBlobRead(const TkvCaller& caller, std::uint32_t cursorId, int action, Work&& work) {
  return RunOperation<TkvSrBaseCursor>(
      caller, cursorId, TkvFrame{}.Action(action, action + 2), [&](TkvSrBaseCursor& base) -> std::int32_t {
        TkvCursorContext context;
        if (!BindCursor(base, context)) return result::UnknownCursorId;
        std::int32_t code = result::Success;
        try {
          const TkvReadBracket txn = ReadAccess(context, context.Transaction());
          TkvEngineBlobReferences references(*this, caller, context, true);
          code = work(context, static_cast<TkvBlockTransaction*>(txn), references);
        } catch (...) {
          Notify(base, action + 2);
          throw;
        }
        Notify(base, code == result::Success ? action + 1 : action + 2);
        return code;
      });
}

// ---- the operations ---------------------------------------------------------------------------

std::int32_t TkvServerEngine::CreateBLOB(const TkvCaller& caller, std::uint32_t cursorId, std::uint64_t& blobNumber) {
  std::uint64_t created = 0;
  const std::int32_t code = RunBlobWrite(caller, cursorId, engine_action::BlobCreate,
                                         [&](const TkvCursorContext& context, TkvSrTransaction& txn) {
                                           created = context.Store().Blobs().CreateBLOB(txn.Block());
                                           return result::Success;
                                         });
  if (code == result::Success) blobNumber = created;
  return code;
}

std::int32_t TkvServerEngine::DeleteBLOB(const TkvCaller& caller, std::uint32_t cursorId, std::uint64_t blobNumber) {
  return RunBlobWrite(caller, cursorId, engine_action::BlobDelete,
                      [&](const TkvCursorContext& context, TkvSrTransaction& txn) {
                        context.Store().Blobs().DeleteBLOB(txn.Block(), blobNumber);
                        return result::Success;
                      });
}

std::int32_t TkvServerEngine::FreeBLOB(const TkvCaller& caller, std::uint32_t cursorId, std::uint64_t blobNumber,
                                       bool readOnly) {
  if (readOnly) {
    // Nothing to give back: the frame alone, for the identifier's answer.
    return RunOperation<TkvSrBaseCursor>(caller, cursorId, TkvFrame{},
                                         [](TkvSrBaseCursor&) { return result::Success; });
  }
  bool freed = false;
  const std::int32_t code = RunBlobWrite(caller, cursorId, engine_action::BlobFree,
                                         [&](const TkvCursorContext& context, TkvSrTransaction& txn) {
                                           freed = context.Store().Blobs().FreeEmptyBLOB(txn.Block(), blobNumber);
                                           return result::Success;
                                         });
  // The freeing is committed (an implicit transaction ends with the call);
  // the answer tells the client that its BLOB is gone.
  if (code == result::Success && freed) return result::BlobModified;
  return code;
}

std::int32_t TkvServerEngine::GetBLOBLength(const TkvCaller& caller, std::uint32_t cursorId, std::uint64_t blobNumber,
                                            std::uint32_t& length) {
  std::uint32_t found = 0;
  const std::int32_t code =
      RunBlobRead(caller, cursorId, engine_action::BlobLength,
                  [&](const TkvCursorContext& context, TkvBlockTransaction* txn, TkvBlobReferences& references) {
                    found = context.Store().Blobs().GetBLOBLength(txn, blobNumber, &references);
                    return result::Success;
                  });
  if (code == result::Success) length = found;
  return code;
}

std::int32_t TkvServerEngine::ReadBLOB(const TkvCaller& caller, std::uint32_t cursorId, std::uint64_t blobNumber,
                                       std::uint32_t offset, std::uint32_t length, std::vector<std::byte>& data) {
  std::vector<std::byte> read;
  const std::int32_t code =
      RunBlobRead(caller, cursorId, engine_action::BlobRead,
                  [&](const TkvCursorContext& context, TkvBlockTransaction* txn, TkvBlobReferences& references) {
                    TkvBaseBLOBEngine& blobs = context.Store().Blobs();
                    // The buffer never grows past what lies beyond the
                    // offset, whatever length the client asks for.
                    const std::uint32_t total = blobs.GetBLOBLength(txn, blobNumber, &references);
                    read.resize(offset < total ? std::min(length, total - offset) : 0);
                    read.resize(blobs.ReadBLOB(txn, blobNumber, offset, read, &references));
                    return result::Success;
                  });
  if (code == result::Success) data = std::move(read);
  return code;
}

std::int32_t TkvServerEngine::TruncateBLOB(const TkvCaller& caller, std::uint32_t cursorId, std::uint64_t blobNumber,
                                           std::uint32_t newLength) {
  return RunBlobWrite(caller, cursorId, engine_action::BlobTruncate,
                      [&](const TkvCursorContext& context, TkvSrTransaction& txn) {
                        context.Store().Blobs().TruncateBLOB(txn.Block(), blobNumber, newLength);
                        return result::Success;
                      });
}

std::int32_t TkvServerEngine::WriteBLOB(const TkvCaller& caller, std::uint32_t cursorId, std::uint64_t blobNumber,
                                        std::uint32_t offset, std::span<const std::byte> data) {
  if (data.empty()) {
    return RunOperation<TkvSrBaseCursor>(caller, cursorId, TkvFrame{},
                                         [](TkvSrBaseCursor&) { return result::Success; });
  }
  return RunBlobWrite(caller, cursorId, engine_action::BlobWrite,
                      [&](const TkvCursorContext& context, TkvSrTransaction& txn) {
                        context.Store().Blobs().WriteBLOB(txn.Block(), blobNumber, offset, data);
                        return result::Success;
                      });
}

std::int32_t TkvServerEngine::AddFileBLOB(const TkvCaller& caller, std::uint32_t cursorId, std::string_view fileName,
                                          std::uint64_t& blobNumber) {
  std::uint64_t created = 0;
  const std::int32_t code = RunBlobWrite(
      caller, cursorId, engine_action::FileBlobAdd, [&](const TkvCursorContext& context, TkvSrTransaction& txn) {
        std::string canonical;
        if (const std::int32_t refused = CanonicalFileBlobPath(Configuration(), fileName, canonical);
            refused != result::Success) {
          return refused;
        }
        // The file must be there and open as a regular file now, as it must
        // at every later read.
        TkvEngineBlobReferences references(*this, caller, context, false);
        std::unique_ptr<os::TkvFile> file = references.OpenFileBlob(canonical);
        file->Close();
        created = context.Store().Blobs().CreateFileBLOB(txn.Block(), canonical);
        return result::Success;
      });
  if (code == result::Success) blobNumber = created;
  return code;
}

std::int32_t TkvServerEngine::DescribeBLOB(const TkvCaller& caller, std::uint32_t cursorId, std::uint64_t blobNumber,
                                           TkvBlobDescription& description) {
  TkvBlobDescription found;
  const std::int32_t code =
      RunBlobRead(caller, cursorId, engine_action::BlobRead,
                  [&](const TkvCursorContext& context, TkvBlockTransaction* txn, TkvBlobReferences& references) {
                    TkvBaseBLOBEngine& blobs = context.Store().Blobs();
                    found.kind = blobs.KindOf(txn, blobNumber);
                    if (found.kind == TkvBlobKind::Link) {
                      blobs.IsBLOBLink(txn, blobNumber, found.linkTable, found.linkNumber);
                      return result::Success;
                    }
                    if (found.kind == TkvBlobKind::File) blobs.IsFileBLOB(txn, blobNumber, found.fileName);
                    found.length = blobs.GetBLOBLength(txn, blobNumber, &references);
                    return result::Success;
                  });
  if (code == result::Success) description = std::move(found);
  return code;
}

std::int32_t TkvServerEngine::AddBLOBLink(const TkvCaller& caller, std::uint32_t cursorId, std::string_view table,
                                          std::uint64_t number, std::uint64_t& blobNumber) {
  std::uint64_t created = 0;
  const std::int32_t code = RunBlobWrite(
      caller, cursorId, engine_action::BlobCreate, [&](const TkvCursorContext& context, TkvSrTransaction& txn) {
        // The target is looked at as a read of it would be: a link there
        // raises server error 51, a bad number the BLOB layer's code.
        std::uint32_t length = 0;
        ReadLinkedBlob(caller, context, std::string(table), number, 0, {}, &length);
        created = context.Store().Blobs().CreateBLOBLink(txn.Block(), table, number);
        return result::Success;
      });
  if (code == result::Success) blobNumber = created;
  return code;
}

std::int32_t TkvServerEngine::ListBLOBSegments(const TkvCaller& caller, std::uint32_t cursorId,
                                               std::uint64_t blobNumber, std::vector<std::byte>& listing) {
  return RunOperation<TkvSrBaseCursor>(caller, cursorId, TkvFrame{}, [&](TkvSrBaseCursor& base) -> std::int32_t {
    TkvCursorContext context;
    if (!BindCursor(base, context)) return result::UnknownCursorId;
    const TkvReadBracket txn = ReadAccess(context, context.Transaction());
    const std::string text = context.Store().Blobs().DumpBLOB(txn, blobNumber);
    const auto* bytes = reinterpret_cast<const std::byte*>(text.data());
    listing.assign(bytes, bytes + text.size());
    return result::Success;
  });
}

std::int32_t TkvServerEngine::CursorGetBLOBFreeSpace(const TkvCaller& caller, std::uint32_t cursorId, bool inMemory,
                                                     std::vector<std::byte>& listing) {
  return RunOperation<TkvSrBaseCursor>(caller, cursorId, TkvFrame{}, [&](TkvSrBaseCursor& base) -> std::int32_t {
    TkvCursorContext context;
    if (!BindCursor(base, context)) return result::UnknownCursorId;
    TkvSrTransactionMgr& txns = context.Transactions();
    TkvSrTransaction* own = context.Transaction();
    // Without a transaction of the database the listing runs in one of its
    // own that changes nothing and is always rolled back.
    TkvSrTransaction& txn = own != nullptr ? *own : txns.StartTransaction(context.database.get(), false, true);
    const std::uint32_t id = txn.Id();
    std::string text;
    try {
      const TkvReadBracket read = ReadAccess(context, &txn);
      TkvBaseBLOBEngine& blobs = context.Store().Blobs();
      // One file of the table holds its BLOBs.
      text = os::NameOf(blobs.File().FullName()) + "\r\n" + blobs.DumpFreeSegments(read, inMemory);
    } catch (...) {
      if (own == nullptr) txns.RollbackTransaction(id);
      throw;
    }
    if (own == nullptr) txns.RollbackTransaction(id);
    const auto* bytes = reinterpret_cast<const std::byte*>(text.data());
    listing.assign(bytes, bytes + text.size());
    return result::Success;
  });
}

}  // namespace tabulon
