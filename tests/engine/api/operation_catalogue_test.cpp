// The operation catalogue: one entry per operation in slot order, message
// numbers that lead back to the operation they were given for, names that
// agree with the protocol's, and the typed mode bytes.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "engine/api/operation_catalogue.h"

namespace tabulon {
namespace {

using Op = TkvEngineOperation;

// Slot order lets an operation's numeric value serve as its index. Entry i must hold operation i,
// and OperationInfo must return that very entry, which is why addresses are compared and not
// contents.
TEST(OperationCatalogue, HasEveryOperationOnceInSlotOrderWithADistinctName) {
  const auto catalogue = OperationCatalogue();
  // The loop runs over the catalogue itself, so an entry missing at the end would go unseen there.
  // The size is asserted first for that reason.
  ASSERT_EQ(catalogue.size(), kEngineOperationCount);
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(catalogue[i].operation), i);
    EXPECT_EQ(&OperationInfo(catalogue[i].operation), &catalogue[i]);
    EXPECT_FALSE(catalogue[i].logTag.empty()) << catalogue[i].name;
    // insert answers false in second when the name is already in the set, so a duplicate fails at
    // the later of the two entries.
    EXPECT_TRUE(names.insert(catalogue[i].name).second) << catalogue[i].name;
  }
  EXPECT_EQ(OperationInfo(Op::ServerList).name, "ServerList");
  EXPECT_EQ(OperationInfo(Op::TransportStatistics).name, "TransportStatistics");
}

// A message reached by an operation leads back to it; only EndTransaction is
// shared (its commit flag chooses), answered as the commit.
TEST(OperationCatalogue, EveryMessageLeadsBackToItsOperation) {
  std::map<std::uint32_t, int> uses;
  for (const TkvOperationInfo& info : OperationCatalogue()) {
    // Two pairs of fields must agree in every entry: a message is present exactly when the reach
    // is not None, and an alternate message exactly when there is an alternate log tag.
    EXPECT_EQ(info.message.has_value(), info.reach != TkvOperationReach::None) << info.name;
    EXPECT_EQ(info.alternateMessage.has_value(), !info.alternateLogTag.empty()) << info.name;
    for (const auto& message : {info.message, info.alternateMessage}) {
      if (!message) continue;
      // Main and alternate messages are counted alike, so uses ends up telling how many catalogue
      // fields name each number.
      ++uses[MessageNumber(*message)];
      const TkvOperationInfo* back = OperationOfMessage(MessageNumber(*message));
      ASSERT_NE(back, nullptr) << info.name;
      if (info.operation == Op::EndTransactionRollback) {
        EXPECT_EQ(back->operation, Op::EndTransactionCommit);
      } else {
        EXPECT_EQ(back->operation, info.operation) << info.name;
      }
    }
  }
  // EndTransaction must be named twice, by the commit and by the rollback, and every other number
  // once. Giving a new operation a number already in use raises that count to 2 and fails here.
  for (const auto& [number, count] : uses) {
    EXPECT_EQ(count, number == MessageNumber(TkvMessage::EndTransaction) ? 2 : 1) << MessageName(number);
  }
}

// The log tag is the message's name except where the command handler logs
// something else; so a message given to the wrong operation shows here.
TEST(OperationCatalogue, LogTagsAreTheMessageNamesSaveTheKnownFew) {
  const std::map<Op, std::pair<std::string_view, std::string_view>> differing = {
      {Op::EndTransactionCommit, {"EndTransaction", "EndTransaction"}},
      {Op::ClientAddWithVersion, {"AddClientEvent", "Attach"}},
      {Op::ClientRemove, {"DetachServer - just in case", "DetachServer"}},
      {Op::DatabaseTableLockedExclusive, {"DatabaseTableLockedExclusive", "DatabaseTableIsLocked"}},
  };
  for (const TkvOperationInfo& info : OperationCatalogue()) {
    // An operation without a message has no protocol name to compare with, so its tag is not
    // checked here.
    if (!info.message) continue;
    const std::string_view messageName = MessageName(MessageNumber(*info.message));
    if (info.operation == Op::EndTransactionRollback || differing.contains(info.operation)) {
      // The rollback is looked up under the commit's key, so one row of the map serves both. at()
      // cannot throw here, since the key is either that row or one just found by contains.
      const Op key = info.operation == Op::EndTransactionRollback ? Op::EndTransactionCommit : info.operation;
      EXPECT_EQ(info.logTag, differing.at(key).first);
      EXPECT_EQ(messageName, differing.at(key).second);
      continue;
    }
    EXPECT_EQ(info.logTag, info.name);
    EXPECT_EQ(messageName, info.name) << "message " << MessageNumber(*info.message);
  }
  const TkvOperationInfo& forKey = OperationInfo(Op::RecordGetForKey);
  EXPECT_EQ(forKey.alternateLogTag, MessageName(MessageNumber(*forKey.alternateMessage)));
  EXPECT_EQ(MessageNumber(*forKey.alternateMessage), 0x80Cu);
  // For this operation the alternate tag is compared with a literal, not with the name of its
  // alternate message.
  EXPECT_EQ(OperationInfo(Op::ClientRemove).alternateLogTag, "RemoveClientEvent");
}

TEST(OperationCatalogue, MessagesWithoutAnOperationAndUnknownNumbers) {
  // Having a name and having an operation are separate matters: 0x4001 gives no operation here,
  // yet MessageName below calls it Plugin. A null result therefore does not mean that the number
  // is unknown.
  for (const std::uint32_t number : {0x009u, 0x00Au, 0x00Du, 0x0FFu, 0xA00u, 0xA03u, 0xB00u, 0x4001u, 0x606u, 0u}) {
    EXPECT_EQ(OperationOfMessage(number), nullptr) << number;
  }
  // 0x606 and 0x10F lie inside the catalogue's ranges but name nothing.
  EXPECT_EQ(MessageName(0x606), "");
  EXPECT_EQ(MessageName(0x10F), "");
  EXPECT_EQ(MessageName(0x10E), "DatabaseTableIsLocked");
  EXPECT_EQ(MessageName(0x4001), "Plugin");
  // Starting from 0 and asking for strictly greater numbers demands ascending order without
  // duplicates, and also rules out a message numbered 0.
  std::uint32_t previous = 0;
  for (const TkvMessage message : Messages()) {
    EXPECT_GT(MessageNumber(message), previous);
    EXPECT_FALSE(MessageName(MessageNumber(message)).empty());
    previous = MessageNumber(message);
  }
}

TEST(OperationCatalogue, TypedModeBytes) {
  // The counter is wider than a byte on purpose: a std::uint8_t would wrap from 255 to 0 and the
  // loop would not end.
  for (unsigned raw = 0; raw < 256; ++raw) {
    const auto byte = static_cast<std::uint8_t>(raw);
    EXPECT_EQ(OpenModeOf(byte).has_value(), raw <= 1) << raw;
    EXPECT_EQ(ShareModeOf(byte).has_value(), raw <= 1) << raw;
    EXPECT_EQ(ClientLockTypeOf(byte).has_value(), raw <= 2) << raw;
    // The accepted search actions have a gap: 0, 2 and 3 are valid but 1 is not, so a plain upper
    // bound would not do for this conversion.
    EXPECT_EQ(SearchActionOf(byte).has_value(), raw == 0 || raw == 2 || raw == 3) << raw;
    // An accepted byte must keep its value through the enum, so casting the mode back gives the
    // byte that came in.
    if (const auto mode = OpenModeOf(byte)) {
      EXPECT_EQ(static_cast<unsigned>(*mode), raw);
    }
    if (const auto action = SearchActionOf(byte)) {
      EXPECT_EQ(static_cast<unsigned>(*action), raw);
    }
  }
  EXPECT_EQ(OpenModeOf(1), TkvClientOpenMode::ReadWrite);
  EXPECT_EQ(ShareModeOf(0), TkvClientShareMode::Exclusive);
  EXPECT_EQ(ClientLockTypeOf(2), TkvClientLockType::Write);
  EXPECT_EQ(SearchActionOf(3), TkvSearchAction::GreaterOrEqual);
}

TEST(OperationCatalogue, ModeRulesAreFoundByOperationAndByte) {
  for (const TkvModeRule& rule : ModeRules()) {
    // The address is compared, so each pair of operation and byte may have one rule at most. With
    // two rules for a pair, the lookup could return just one of them and the other would fail.
    EXPECT_EQ(ModeRuleOf(rule.operation, rule.byte), &rule);
    EXPECT_FALSE(rule.note.empty());
    // A refusal has to carry a code other than zero. Rules with another handling are not held to
    // this.
    if (rule.handling == TkvOutOfRangeHandling::Refused) {
      EXPECT_NE(rule.code, 0);
    }
  }
  EXPECT_EQ(ModeRuleOf(Op::RecordModify, TkvModeByte::LockType), nullptr);
}

}  // namespace
}  // namespace tabulon
