/*
 * Joins the packets of a request into one record. A message that fits its first packet is handed
 * out at once; a longer one waits in partials_ until Add has appended enough data to reach the
 * announced total. usage_ keeps the count and the announced bytes of each connection's partials,
 * and must change together with partials_ under mutex_, or the caps would drift from what is
 * really held.
 */
#include "net/data_message_queue.h"

#include <algorithm>

#include "net/base_connection.h"

namespace tabulon {

namespace {

// What a first packet reserves: a message that arrives in full never
// reallocates at the common sizes, and a header that announces more than it
// sends costs no more than this.
constexpr std::size_t kInitialReserve = 64 * 1024;

TkvRequestPtr NewRecord(const std::shared_ptr<TkvBaseConnection>& connection, const TkvPacketHeader& header,
                        std::uint32_t nowTick) {
  auto record = std::make_unique<TkvRequestRecord>();
  record->messageNumber = header.messageNumber;
  record->clientId = header.clientId;
  record->requestId = header.requestId;
  record->result = header.result;
  record->Stamp(nowTick, header.timeoutMs);
  record->connection = connection;
  // Taken from the connection, not from the packet header, whose clientId is kept beside it;
  // without a connection it is 0.
  record->boundClientId = connection != nullptr ? connection->ClientId() : 0;
  return record;
}

}  // namespace

TkvDataMessageQueue::TkvDataMessageQueue(TkvAssemblyLimits limits) : limits_(limits) {}

TkvAssembly TkvDataMessageQueue::Add(const std::shared_ptr<TkvBaseConnection>& connection,
                                     const TkvPacketHeader& header, std::span<const std::byte> data,
                                     std::uint32_t nowTick, TkvRequestPtr& record) {
  const TkvBaseConnection* owner = connection.get();
  const Key key{owner, header.messageNumber, header.requestId};
  std::lock_guard lock(mutex_);

  if (header.first) {
    // A new first packet ends whatever partial message had its key.
    if (auto old = partials_.find(key); old != partials_.end()) ForgetLocked(old);
    const std::size_t total = header.totalLength;
    if (total > limits_.maxMessageBytes) return TkvAssembly::Refused;
    // Data past the total is cut: with a total of 100 and 120 bytes received, 100 are kept. A
    // total of 0 makes the message complete at once with no data.
    const std::span<const std::byte> taken = data.first(std::min(data.size(), total));
    if (taken.size() == total) {
      // The common case: a message in one packet never becomes partial.
      record = NewRecord(connection, header, nowTick);
      record->data.assign(taken.begin(), taken.end());
      return TkvAssembly::Complete;
    }
    Usage& usage = usage_[owner];
    // Subtracting from the limit avoids overflow, as announced never exceeds it. With a limit of
    // 64 MiB and 40 MiB announced, a message of 30 MiB is refused because 24 MiB are left.
    if (usage.count >= limits_.maxPartialsPerConnection || total > limits_.maxMessageBytes - usage.announced) {
      // The lookup above may have created this entry; an empty one is not kept.
      if (usage.count == 0) usage_.erase(owner);
      return TkvAssembly::Refused;
    }
    Partial partial;
    partial.record = NewRecord(connection, header, nowTick);
    partial.total = total;
    partial.record->data.reserve(std::min(total, kInitialReserve));
    partial.record->data.assign(taken.begin(), taken.end());
    usage.count += 1;
    usage.announced += total;
    partials_.emplace(key, std::move(partial));
    return TkvAssembly::Partial;
  }

  auto it = partials_.find(key);
  if (it == partials_.end()) return TkvAssembly::Ignored;
  std::vector<std::byte>& bytes = it->second.record->data;
  // Greater than 0, since a full partial is removed at once. Data is appended in the order of
  // arrival.
  const std::size_t room = it->second.total - bytes.size();
  const std::span<const std::byte> taken = data.first(std::min(data.size(), room));
  bytes.insert(bytes.end(), taken.begin(), taken.end());
  if (bytes.size() < it->second.total) return TkvAssembly::Partial;
  record = std::move(it->second.record);
  ForgetLocked(it);
  return TkvAssembly::Complete;
}

// Owner and total come from the entry itself, so the usage is settled before the erase.
void TkvDataMessageQueue::ForgetLocked(std::map<Key, Partial>::iterator it) {
  const TkvBaseConnection* owner = std::get<0>(it->first);
  if (auto usage = usage_.find(owner); usage != usage_.end()) {
    usage->second.count -= 1;
    usage->second.announced -= it->second.total;
    if (usage->second.count == 0) usage_.erase(usage);
  }
  partials_.erase(it);
}

void TkvDataMessageQueue::DropConnection(const TkvBaseConnection* connection) {
  std::lock_guard lock(mutex_);
  // Keys sort by connection first and 0, 0 is the lowest pair, so this finds the connection's
  // first partial and the rest follow it directly.
  auto it = partials_.lower_bound(Key{connection, 0, 0});
  while (it != partials_.end() && std::get<0>(it->first) == connection) it = partials_.erase(it);
  usage_.erase(connection);
}

std::size_t TkvDataMessageQueue::PartialCount() const {
  std::lock_guard lock(mutex_);
  return partials_.size();
}

std::size_t TkvDataMessageQueue::PartialCount(const TkvBaseConnection* connection) const {
  std::lock_guard lock(mutex_);
  auto it = usage_.find(connection);
  return it == usage_.end() ? 0 : it->second.count;
}

std::size_t TkvDataMessageQueue::AnnouncedBytes(const TkvBaseConnection* connection) const {
  std::lock_guard lock(mutex_);
  auto it = usage_.find(connection);
  return it == usage_.end() ? 0 : it->second.announced;
}

}  // namespace tabulon
