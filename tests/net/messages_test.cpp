// The codec against byte fixtures written by hand from the message tables,
// one request and one reply of each group: encoding writes the fixture byte
// for byte, decoding reads it back, and a fixture cut short is refused.
#include <gtest/gtest.h>

#include "engine/api/operation_catalogue.h"
#include "net/message_types.h"
#include "net/messages.h"
#include "net_test_util.h"
#include "storage/data_dictionary.h"
#include "storage/dictionary_stream.h"

namespace tabulon {
namespace {

using test::Concat;
using test::Hex;

// Pads short strings to their fixed field size, and also serves as plain data.
std::vector<std::byte> Zeros(std::size_t n) { return std::vector<std::byte>(n); }

// Encode gives the fixture, decode gives the value, and every shorter prefix
// of a fixture without a field to its end is refused.
template <class M>
void ExpectFixture(const M& value, const std::vector<std::byte>& fixture, bool fixedSize = true) {
  // Comparing with handwritten bytes catches a mistake that encoder and decoder share, which a
  // round trip alone would hide.
  EXPECT_EQ(EncodeMessage(value), fixture);
  M decoded;
  ASSERT_TRUE(DecodeMessage(fixture, decoded));
  EXPECT_TRUE(decoded == value);
  // A message whose last field runs to the end can still be valid when shortened, so its prefixes
  // are not tried.
  if (!fixedSize) return;
  // Starts at the empty message and stops one byte short of the whole fixture.
  for (std::size_t n = 0; n < fixture.size(); ++n) {
    M cut;
    EXPECT_FALSE(DecodeMessage(std::span(fixture).first(n), cut)) << "cut at " << n;
  }
}

TEST(MessagesTest, EveryCatalogueMessageHasARequestAndAReplyType) {
  // The empty lambda does nothing; only whether a type is found for the number matters. A message
  // added to the catalogue without a request or reply type fails here under its name.
  for (TkvMessage message : Messages()) {
    const std::uint32_t number = MessageNumber(message);
    EXPECT_TRUE(WithMessageType(TkvRequestTypes{}, number, [](auto) {})) << MessageName(number);
    EXPECT_TRUE(WithMessageType(TkvReplyTypes{}, number, [](auto) {})) << MessageName(number);
  }
}

TEST(MessagesTest, AttachRequestAndReply) {
  msg::AttachRequest request;
  request.clientName = "tests";
  request.userName = "ADMIN";
  request.timeoutMs = 10000;
  request.clientVersion = 41300;
  // Each name takes 32 bytes, a length byte, the characters and zeros: 1 + 5 + 26. With two 4-byte
  // numbers the request is 72 bytes. Hex skips the notes after the slashes up to the end of the
  // line.
  ExpectFixture(request, Concat({Hex("05 74 65 73 74 73  // client name \"tests\""), Zeros(26),
                                 Hex("05 41 44 4d 49 4e  // user name \"ADMIN\""), Zeros(26),
                                 Hex("10 27 00 00        // time-out 10000 ms"),
                                 Hex("54 a1 00 00        // client version 41300")}));
  EXPECT_EQ(EncodeMessage(request).size(), 72u);

  msg::AttachReply reply;
  reply.clientId = 7;
  reply.serverVersion = 41300;
  // Four different bytes, so a wrong byte order cannot go unnoticed.
  reply.connectionCode = 0x12345678;
  reply.lastMessageIntervalMs = 30000;
  reply.keepAliveIntervalMs = 5000;
  reply.keepAliveRetries = 3;
  reply.secure = true;
  // Six 4-byte numbers and one flag byte, 25 bytes in all, with no padding after the flag.
  ExpectFixture(reply, Hex(R"(
    07 00 00 00   // client ID
    54 a1 00 00   // server version 41300
    78 56 34 12   // connection code
    30 75 00 00   // last-message interval 30000 ms
    88 13 00 00   // keep-alive interval 5000 ms
    03 00 00 00   // keep-alive retries
    01            // secure flag
  )"));
}

TEST(MessagesTest, SessionGroup) {
  msg::SessionSetTimeoutRequest request;
  request.sessionId = 0x0102;
  request.timeoutMs = -1;
  // Two fields share one literal here, so the \n is needed to end the first note; without it the
  // second field would be read as part of the note. The time-out is signed, and -1 is stored as
  // four ff bytes.
  ExpectFixture(request, Hex("02 01 00 00  // session ID\n ff ff ff ff  // time-out -1"));
  msg::SessionAddReply reply;
  reply.sessionId = 9;
  ExpectFixture(reply, Hex("09 00 00 00  // session ID"));
}

TEST(MessagesTest, DatabaseGroupWithTheOlderAliasForm) {
  msg::DatabaseOpenRequest open;
  open.alias = "DB1";
  open.openMode = 1;
  open.shareMode = 0;
  open.timeoutMs = 5000;
  // The alias fills 32 bytes (1 + 3 + 28), the two modes take one byte each and the time-out four:
  // 38 bytes.
  ExpectFixture(open, Concat({Hex("03 44 42 31  // alias \"DB1\""), Zeros(28),
                              Hex("01           // open mode: read-write\n"
                                  "00           // share mode: exclusive\n"
                                  "88 13 00 00  // time-out 5000")}));
  msg::DatabaseOpenReply opened;
  opened.databaseId = 0xABCD;
  ExpectFixture(opened, Hex("cd ab 00 00  // database ID"));

  const std::vector<std::byte> alias = Concat({Hex("02 41 42  // alias \"AB\""), Zeros(29)});
  // A path field is 220 bytes: the length byte, four characters and 215 zeros.
  const std::vector<std::byte> path = Concat({Hex("04 2f 64 62 31  // path \"/db1\""), Zeros(215)});
  msg::DatabaseAddAliasRequest current;
  current.alias = "AB";
  current.path = "/db1";
  current.checkDisk = true;
  const std::vector<std::byte> currentBytes = Concat({alias, path, Hex("01  // check-disk flag")});
  // The full form is 32 + 220 + 1 = 253 bytes. The helper's prefix check is off because one prefix
  // is valid, and the loop below covers that.
  ExpectFixture(current, currentBytes, false);
  // Cut short it is refused, except at exactly 252 bytes: the older form.
  for (std::size_t n = 0; n < currentBytes.size(); ++n) {
    msg::DatabaseAddAliasRequest cut;
    // Without its last byte the current form is exactly the older one, so length alone tells them
    // apart.
    EXPECT_EQ(DecodeMessage(std::span(currentBytes).first(n), cut), n == 252) << "cut at " << n;
  }
  msg::DatabaseAddAliasRequest old;
  old.alias = "AB";
  old.path = "/db1";
  // Makes the encoder leave out the check-disk byte.
  old.oldForm = true;
  const std::vector<std::byte> oldBytes = Concat({alias, path});
  ASSERT_EQ(oldBytes.size(), 252u);
  EXPECT_EQ(EncodeMessage(old), oldBytes);
  msg::DatabaseAddAliasRequest decoded;
  ASSERT_TRUE(DecodeMessage(oldBytes, decoded));
  EXPECT_TRUE(decoded.oldForm);
  // The older form has no such byte, so the decoded flag stays false.
  EXPECT_FALSE(decoded.checkDisk);

  msg::DatabaseModifyAliasRequest modify;
  // 4 + 32 + 32 + 220 = 288 bytes, the length by which the decoder knows the older form here. The
  // 32 zeros are a short string of length 0.
  ASSERT_TRUE(DecodeMessage(Concat({Hex("05 00 00 00  // client ID field"), alias, Zeros(32), path}), modify));
  EXPECT_TRUE(modify.oldForm);  // 288 bytes
  EXPECT_EQ(modify.clientId, 5u);
}

TEST(MessagesTest, TableGroup) {
  msg::OpenTableRequest request;
  request.databaseId = 2;
  request.tableName = "SONGS";
  request.indexName = "ByID";
  request.indexNumber = 0;
  request.openMode = 1;
  request.shareMode = 1;
  request.timeoutMs = 0;
  // Both names are padded to 32 bytes, also when they differ in length: 1 + 5 + 26 and 1 + 4 + 27.
  ExpectFixture(request, Concat({Hex("02 00 00 00  // database ID"),
                                 Hex("05 53 4f 4e 47 53  // table name \"SONGS\""), Zeros(26),
                                 Hex("04 42 79 49 44     // index name \"ByID\""), Zeros(27),
                                 Hex("00 00 00 00  // index number\n01  // open mode\n01  // share mode\n"
                                     "00 00 00 00  // time-out")}));
  msg::OpenTableReply reply;
  reply.cursorId = 0x11;
  reply.dictionary = Hex("08 02 01");
  reply.indexNumber = 1;
  // The dictionary carries no length of its own: the cursor ID is the first four bytes, the index
  // number the last four, and what lies between is the dictionary. A shortened reply can therefore
  // still decode, with other values.
  ExpectFixture(reply,
                Hex("11 00 00 00  // cursor ID\n08 02 01  // the dictionary's stored form\n"
                    "01 00 00 00  // index number, the last four bytes"),
                false);
  msg::OpenTableReply tooShort;
  // Seven bytes cannot hold the two 4-byte numbers, even with an empty dictionary between them.
  EXPECT_FALSE(DecodeMessage(Hex("11 00 00 00 01 00 00"), tooShort));
}

TEST(MessagesTest, RebuildGroupCarriesTheDictionaryThenTheFieldMap) {
  TkvDataDictionary d(4096);
  d.SetTableName("T");
  d.AddFieldDesc("ID", "", kvtInt32, 0, 0, false);
  // Has to be a real stream, because no length stands before it in the request and the decoder
  // must find its end to reach the field map.
  const std::vector<std::byte> stream = SaveDictionary(d);
  msg::RestructureTableRequest request;
  request.databaseId = 4;
  request.tableName = "T";
  request.dictionary = stream;
  request.fieldMap = {"ID=ID", "X"};
  const std::vector<std::byte> framing = Concat({Hex("04 00 00 00  // database ID"),
                                                 Hex("01 54  // table name \"T\""), Zeros(30)});
  const std::vector<std::byte> fieldMap = Hex(R"(
    02 00 00 00          // two field-map texts
    05 49 44 3d 49 44    // "ID=ID"
    01 58                // "X"
  )");
  // The prefix that ends right after the dictionary is itself a valid request, so the prefixes are
  // not tried.
  ExpectFixture(request, Concat({framing, stream, fieldMap}), false);
  // Without a field map nothing follows the dictionary.
  request.fieldMap.clear();
  ExpectFixture(request, Concat({framing, stream}), false);
  // A dictionary cut short, or a count the texts are not there for.
  msg::RestructureTableRequest bad;
  EXPECT_FALSE(DecodeMessage(Concat({framing, std::span(stream).first(stream.size() - 1)}), bad));
  // The count says nine texts, but only one follows.
  EXPECT_FALSE(DecodeMessage(Concat({framing, stream, Hex("09 00 00 00  01 58")}), bad));

  msg::GetRebuildStatusReply status;
  // The status is passed through as it is, to the end of the message, so any bytes will do.
  status.status = Zeros(30);
  ExpectFixture(status, Zeros(30), false);
}

TEST(MessagesTest, TransactionGroupCarriesACountedListOfCursors) {
  msg::StartTransactionWithRequest request;
  request.databaseId = 3;
  request.failSafe = true;
  request.cursorIds = {0x21, 0x22};
  // The count fixes the length, so a list cut anywhere, even between two IDs, must be refused.
  ExpectFixture(request, Hex(R"(
    03 00 00 00   // database ID
    01            // fail-safe
    02 00 00 00   // count
    21 00 00 00   // cursor IDs
    22 00 00 00
  )"));
  msg::StartTransactionWithRequest lying;
  // The count 0x3fffffff needs 4294967292 bytes of IDs. Adding the 9 bytes before them passes 2^32
  // and would wrap to 5 in 32 bits, which would look as if it fitted.
  EXPECT_FALSE(DecodeMessage(Hex("03 00 00 00  01  ff ff ff 3f  21 00 00 00"), lying));
}

TEST(MessagesTest, BlobGroup) {
  msg::WriteBLOBRequest write;
  write.cursorId = 1;
  // Both halves are non-zero, so a swap of the halves or a loss of the upper four bytes shows.
  write.blobNumber = 0x0000'0002'0000'0010ull;
  write.offset = 100;
  write.data = Hex("aa bb");
  // The length is written from the data's size and is not a field the caller sets.
  ExpectFixture(write, Hex(R"(
    01 00 00 00               // cursor ID
    10 00 00 00 02 00 00 00   // BLOB number, 8 bytes
    64 00 00 00               // offset 100
    02 00 00 00               // length
    aa bb                     // the bytes
  )"));
  msg::ReadBLOBReply read;
  read.data = Hex("01 02 03");
  ExpectFixture(read, Hex("03 00 00 00  // bytes read\n 01 02 03  // the bytes"));
}

TEST(MessagesTest, CursorGroup) {
  msg::SetRangeRequest request;
  request.cursorId = 5;
  request.directKey = true;
  request.fieldCount1 = 1;
  request.partialLength1 = 0;
  request.key1 = Hex("0a 00");
  request.inclusive1 = true;
  request.fieldCount2 = 2;
  request.partialLength2 = 3;
  request.inclusive2 = false;
  // Both key lengths stand in the fixed part and the key bytes come after all of it. Key 2 is left
  // empty: its length is 0 and no bytes follow key 1, yet its field count and partial length are
  // still sent.
  ExpectFixture(request, Hex(R"(
    05 00 00 00   // cursor ID
    01            // direct-key flag
    01 00 00 00   // field count 1
    00 00 00 00   // partial length 1
    02 00 00 00   // key length 1
    01            // key-inclusive 1
    02 00 00 00   // field count 2
    03 00 00 00   // partial length 2
    00 00 00 00   // key length 2: no key 2
    00            // key-inclusive 2
    0a 00         // key 1
  )"));
  msg::CompareBookmarksReply reply;
  reply.comparison = -1;
  ExpectFixture(reply, Hex("ff ff ff ff  // comparison"));
}

TEST(MessagesTest, RecordGroup) {
  msg::RecordGetForKey2Request request;
  request.cursorId = 6;
  request.directKey = false;
  request.fieldCount = 1;
  request.partialLength = 0;
  request.recordLength = 26;
  request.bookmarkSize = 28;
  request.firstCall = false;
  request.key = Hex("14 00 00 00");
  // The data length is not next to its data: the bookmark size and the first-call flag come
  // between them.
  ExpectFixture(request, Hex(R"(
    06 00 00 00   // cursor ID
    00            // direct-key flag
    01 00 00 00   // field count
    00 00 00 00   // partial length
    1a 00 00 00   // record length 26
    04 00 00 00   // data length
    1c 00 00 00   // bookmark size 28
    00            // first-call flag, before the key data
    14 00 00 00   // key data
  )"));
  msg::RecordInsertBatchReply reply;
  reply.results = {0, 9729};
  // There is no count; the number of results is the length divided by four. The first four bytes
  // alone are a valid reply with one result, hence no prefix check.
  ExpectFixture(reply, Hex("00 00 00 00  // result of record 1\n 01 26 00 00  // result of record 2: 9729"), false);
  msg::RecordInsertBatchReply odd;
  // Five bytes are one result and a left-over byte, which is refused and not ignored.
  EXPECT_FALSE(DecodeMessage(Hex("00 00 00 00 01"), odd));
}

TEST(MessagesTest, SqlGroup) {
  msg::SQLExecDirectRequest request;
  request.databaseId = 2;
  request.timeoutMs = 1000;
  request.openMode = 0;
  request.text = "SELECT 1";
  // The text has no length byte and no terminator, so a cut inside it only gives a shorter query.
  ExpectFixture(request,
                Hex("02 00 00 00  // database ID\n e8 03 00 00  // time-out\n 00  // open mode\n"
                    "53 45 4c 45 43 54 20 31  // query text to the end"),
                false);
  msg::SQLAllocReply reply;
  reply.statementId = 0x30;
  ExpectFixture(reply, Hex("30 00 00 00  // statement ID"));
}

TEST(MessagesTest, StatisticsGroup) {
  msg::TransportStatisticsRequest request;
  // The two indexes differ, so a swap of the fields would be caught.
  request.handlerIndex = 0;
  request.transportIndex = 2;
  ExpectFixture(request, Hex("00 00 00 00  // command handler index\n 02 00 00 00  // transport index"));
  msg::ServerIsReadOnlyReply reply;
  reply.readOnly = true;
  ExpectFixture(reply, Hex("01  // read-only flag"));
}

TEST(MessagesTest, StringsAndLengthsFromOutsideAreChecked) {
  msg::DatabaseDeleteAliasRequest alias;
  EXPECT_FALSE(DecodeMessage(Concat({Hex("20"), Zeros(31)}), alias));                      // length 32 in 32
  // The length 2 covers the letter and the zero byte after it, so the zero counts as content and
  // not as padding.
  EXPECT_FALSE(DecodeMessage(Concat({Hex("02 41 00"), Zeros(29)}), alias));                // a NUL
  msg::SetToBookmarkRequest bookmark;
  EXPECT_FALSE(DecodeMessage(Hex("01 00 00 00  ff ff ff ff  00 00"), bookmark));          // 4 GiB announced
  msg::RecordDeleteBatchRequest batch;
  // In 32 bits the product is 0, which the single byte that follows would satisfy, so the check
  // has to use a wider type or a division.
  EXPECT_FALSE(DecodeMessage(Hex("01 00 00 00  00 00 01 00  00 00 01 00  00"), batch));   // 2^16 x 2^16
  msg::AddFileBLOBRequest file;
  // Five characters are announced and two are there.
  EXPECT_FALSE(DecodeMessage(Hex("01 00 00 00  05 61 62"), file));
}

}  // namespace
}  // namespace tabulon
