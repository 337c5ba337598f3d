// BLOB messages. "ReadBLOB" asks for no more than a reply can carry.
#include <algorithm>

#include "net/command_operations.h"
#include "net/messages_blob.h"

namespace tabulon {

namespace {

using M = TkvMessage;

// The engine writes the new number straight into the reply. Simple sends that reply only when the
// code is 0; any other code goes out without data.
void CreateBLOB(TkvCommandCall& call) {
  call.Simple<msg::CreateBLOBRequest, msg::CreateBLOBReply>(
      LogTagOf(M::CreateBLOB), [&](const msg::CreateBLOBRequest& r, msg::CreateBLOBReply& reply) {
        return call.engine.CreateBLOB(call.caller, r.cursorId, reply.blobNumber);
      });
}

// The reply parameter is unnamed because the engine call has no output for it; the client learns
// the outcome from the code.
void DeleteBLOB(TkvCommandCall& call) {
  call.Simple<msg::DeleteBLOBRequest, msg::DeleteBLOBReply>(
      LogTagOf(M::DeleteBLOB), [&](const msg::DeleteBLOBRequest& r, auto&) {
        return call.engine.DeleteBLOB(call.caller, r.cursorId, r.blobNumber);
      });
}

// A length above the cap is shortened without an error, so a client that wants more has to read
// again from a later offset.
void ReadBLOB(TkvCommandCall& call) {
  call.Simple<msg::ReadBLOBRequest, msg::ReadBLOBReply>(
      LogTagOf(M::ReadBLOB), [&](const msg::ReadBLOBRequest& r, msg::ReadBLOBReply& reply) {
        // The reply holds the count (4 bytes) and the bytes.
        const std::size_t cap = call.handler.MaxMessageBytes() - 4;
        // With a limit of 1000 bytes the cap is 996: a request for 5000 becomes 996, while one for
        // 200 stays 200.
        const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(r.length, cap));
        return call.engine.ReadBLOB(call.caller, r.cursorId, r.blobNumber, r.offset, length, reply.data);
      });
}

void GetBLOBLength(TkvCommandCall& call) {
  call.Simple<msg::GetBLOBLengthRequest, msg::GetBLOBLengthReply>(
      LogTagOf(M::GetBLOBLength), [&](const msg::GetBLOBLengthRequest& r, msg::GetBLOBLengthReply& reply) {
        return call.engine.GetBLOBLength(call.caller, r.cursorId, r.blobNumber, reply.length);
      });
}

// newLength goes to the engine as decoded; no comparison with the current length is made here.
void TruncateBLOB(TkvCommandCall& call) {
  call.Simple<msg::TruncateBLOBRequest, msg::TruncateBLOBReply>(
      LogTagOf(M::TruncateBLOB), [&](const msg::TruncateBLOBRequest& r, auto&) {
        return call.engine.TruncateBLOB(call.caller, r.cursorId, r.blobNumber, r.newLength);
      });
}

// Unlike a read, a write needs no cap here, since its bytes have already arrived inside the
// decoded request.
void WriteBLOB(TkvCommandCall& call) {
  call.Simple<msg::WriteBLOBRequest, msg::WriteBLOBReply>(
      LogTagOf(M::WriteBLOB), [&](const msg::WriteBLOBRequest& r, auto&) {
        return call.engine.WriteBLOB(call.caller, r.cursorId, r.blobNumber, r.offset, r.data);
      });
}

// The file name is passed on as text and not opened here. As with CreateBLOB, the number reaches
// the client only on code 0.
void AddFileBLOB(TkvCommandCall& call) {
  call.Simple<msg::AddFileBLOBRequest, msg::AddFileBLOBReply>(
      LogTagOf(M::AddFileBLOB), [&](const msg::AddFileBLOBRequest& r, msg::AddFileBLOBReply& reply) {
        return call.engine.AddFileBLOB(call.caller, r.cursorId, r.fileName, reply.blobNumber);
      });
}

// readOnly comes from the request and is handed on unchanged; no record of how the BLOB was opened
// is kept here.
void FreeBLOB(TkvCommandCall& call) {
  call.Simple<msg::FreeBLOBRequest, msg::FreeBLOBReply>(
      LogTagOf(M::FreeBLOB), [&](const msg::FreeBLOBRequest& r, auto&) {
        return call.engine.FreeBLOB(call.caller, r.cursorId, r.blobNumber, r.readOnly);
      });
}

// Addresses a cursor without a BLOB number; inMemory is passed through to the engine, which fills
// the listing.
void CursorGetBLOBFreeSpace(TkvCommandCall& call) {
  call.Simple<msg::CursorGetBLOBFreeSpaceRequest, msg::CursorGetBLOBFreeSpaceReply>(
      LogTagOf(M::CursorGetBLOBFreeSpace),
      [&](const msg::CursorGetBLOBFreeSpaceRequest& r, msg::CursorGetBLOBFreeSpaceReply& reply) {
        return call.engine.CursorGetBLOBFreeSpace(call.caller, r.cursorId, r.inMemory, reply.listing);
      });
}

// The listing is not capped here as the data of ReadBLOB is.
void ListBLOBSegments(TkvCommandCall& call) {
  call.Simple<msg::ListBLOBSegmentsRequest, msg::ListBLOBSegmentsReply>(
      LogTagOf(M::ListBLOBSegments), [&](const msg::ListBLOBSegmentsRequest& r, msg::ListBLOBSegmentsReply& reply) {
        return call.engine.ListBLOBSegments(call.caller, r.cursorId, r.blobNumber, reply.listing);
      });
}

}  // namespace

// The functions above are local to this file, so the table is the only way to reach them. A number
// left out here keeps its null entry, and setting one twice keeps the later function.
void AddBlobOperations(TkvCommandTable& table) {
  table.Set(M::CreateBLOB, CreateBLOB);
  table.Set(M::DeleteBLOB, DeleteBLOB);
  table.Set(M::ReadBLOB, ReadBLOB);
  table.Set(M::GetBLOBLength, GetBLOBLength);
  table.Set(M::TruncateBLOB, TruncateBLOB);
  table.Set(M::WriteBLOB, WriteBLOB);
  table.Set(M::AddFileBLOB, AddFileBLOB);
  table.Set(M::FreeBLOB, FreeBLOB);
  table.Set(M::CursorGetBLOBFreeSpace, CursorGetBLOBFreeSpace);
  table.Set(M::ListBLOBSegments, ListBLOBSegments);
}

}  // namespace tabulon
