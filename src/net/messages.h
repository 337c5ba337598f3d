// The message codec: for every message of the catalogue
// (engine/api/operation_catalogue.h) a request type and a reply type in
// namespace tabulon::msg, named after the message ("msg::RecordGetRequest",
// "msg::RecordGetReply"), each with its fields in wire order. Encode with
// EncodeMessage, decode with DecodeMessage (message_codec.h).
//
// The command handler decodes requests and encodes replies; the remote
// engine encodes requests and decodes replies with the same types.
//
// Layouts this codec settles where the catalogue leaves them open:
//  - "StartTransactionWith": a 32-bit count and that many 32-bit cursor IDs
//    after the fail-safe flag;
//  - "RestructureTable": the dictionary's stored form (self-delimiting),
//    then, when bytes follow, a 32-bit count of field-map texts, each a
//    length byte and its characters;
//  - "AddIndex": one index descriptor in its stored form, to the end;
//  - "RecordGetForKey2": the first-call flag right after the bookmark size;
//  - "RecordInsertBatch", "RecordDeleteBatch": one 32-bit result per item;
//  - "ClientSetTimeout" is answered (without data) like every operation;
//    only 2, 4, the keep-alive and 0x0A00 to 0x0A03 go unanswered;
//  - "GetRebuildStatus" of an unknown rebuild answers 8712 without data;
//  - a refused attach is answered with its 25 bytes, client ID 0,
//    connection code 0 and the secure flag off.
#pragma once

#include "net/message_codec.h"
#include "net/messages_blob.h"
#include "net/messages_connection.h"
#include "net/messages_cursor.h"
#include "net/messages_database.h"
#include "net/messages_rebuild.h"
#include "net/messages_record.h"
#include "net/messages_server.h"
#include "net/messages_session.h"
#include "net/messages_sql.h"
#include "net/messages_table.h"
#include "net/messages_transaction.h"
