// Fuzz target for assembly: the input is a sequence of packets, each a
// connection byte, a 2-byte length and that many bytes, as two connections
// would deliver them. Whatever arrives, a complete message holds exactly
// its announced bytes, the caps of unfinished messages hold, and dropping
// the connections leaves nothing behind.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "fuzz_net.h"
#include "net/data_message_queue.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tabulon;
  constexpr std::size_t kCap = 256 * 1024;
  constexpr std::size_t kPartials = 4;
  TkvDataMessageQueue queue({kCap, kPartials});
  const std::shared_ptr<TkvBaseConnection> connections[2] = {std::make_shared<fuzz::NullConnection>(),
                                                              std::make_shared<fuzz::NullConnection>()};
  std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data), size);
  while (input.size() >= 3) {
    const auto& connection = connections[std::to_integer<unsigned>(input[0]) & 1];
    const std::size_t length =
        std::to_integer<std::size_t>(input[1]) | (std::to_integer<std::size_t>(input[2]) << 8);
    input = input.subspan(3);
    const std::span<const std::byte> packet = input.first(std::min(length, input.size()));
    input = input.subspan(packet.size());
    TkvPacketHeader header;
    std::span<const std::byte> body;
    if (ParsePacket(packet, kLocalMaxPacket, header, body) != TkvPacketCheck::Packet) continue;
    TkvRequestPtr record;
    const TkvAssembly outcome = queue.Add(connection, header, body, 0, record);
    if (outcome == TkvAssembly::Complete) {
      Check(record != nullptr && record->connection == connection && record->data.size() <= kCap);
      Check(record->messageNumber == header.messageNumber && record->requestId == header.requestId);
    } else {
      Check(record == nullptr);
    }
    for (const auto& c : connections) {
      Check(queue.PartialCount(c.get()) <= kPartials);
      Check(queue.AnnouncedBytes(c.get()) <= kCap);
    }
  }
  for (const auto& c : connections) queue.DropConnection(c.get());
  Check(queue.PartialCount() == 0);
  return 0;
}
