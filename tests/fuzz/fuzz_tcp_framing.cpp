// Fuzz target for a stream connection's receiving path: the input is a
// scrambler seed (4 bytes), a cut seed (1 byte) and a byte stream. The
// stream is cut at pseudo-random points, framed, each packet unscrambled
// and parsed, and the requests assembled by a TkvDataMessageQueue, as the
// TCP/IP protocol and its transport do. Whatever arrives: every frame is a
// keep-alive or a packet whose length is its header's, a bad length stops
// the stream, a complete message holds exactly the bytes its first packet
// announced, and the caps of unfinished messages hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "fuzz_net.h"
#include "net/data_message_queue.h"
#include "net/scrambler.h"
#include "net/stream_framer.h"
#include "storage/file_header.h"

namespace {

// A broken rule names its line before the run stops.
void Check(bool condition, int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_tcp_framing: check at line %d failed\n", line);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tabulon;
  if (size < 5) return 0;
  constexpr std::size_t kCap = 256 * 1024;
  constexpr std::size_t kPartials = 4;
  const std::uint32_t seed = LoadU32(reinterpret_cast<const std::byte*>(data));
  std::uint32_t cut = data[4] | 1u;
  const TkvScrambler scrambler(seed);
  TkvDataMessageQueue queue({kCap, kPartials});
  const std::shared_ptr<TkvBaseConnection> connection = std::make_shared<fuzz::NullConnection>(kNetworkMaxPacket);
  TkvStreamFramer framer(kNetworkMaxPacket);
  std::span<const std::byte> stream(reinterpret_cast<const std::byte*>(data) + 5, size - 5);
  bool open = true;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> announced;
  auto on = [&](TkvFrameKind kind, std::span<std::byte> frame, std::uint32_t length) {
    if (kind == TkvFrameKind::BadLength) {
      Check(length < kPacketHeaderSize || length > kNetworkMaxPacket);
      open = false;
      return;
    }
    if (kind == TkvFrameKind::KeepAlive) {
      Check(IsKeepAlive(frame));
      return;
    }
    Check(frame.size() == length && LoadU32(frame.data() + 4) == length);
    scrambler.Apply(frame);
    TkvPacketHeader header;
    std::span<const std::byte> body;
    if (ParsePacket(frame, kNetworkMaxPacket, header, body) != TkvPacketCheck::Packet) return;
    Check(body.size() + kPacketHeaderSize == frame.size());
    // A message's size is the one its first packet announced; the total a
    // later packet carries means nothing.
    const std::pair<std::uint32_t, std::uint32_t> key{header.messageNumber, header.requestId};
    if (header.first) announced[key] = header.totalLength;
    TkvRequestPtr record;
    if (queue.Add(connection, header, body, 0, record) == TkvAssembly::Complete) {
      Check(record != nullptr && announced.count(key) != 0 && record->DataLength() == announced[key]);
    }
    Check(queue.PartialCount(connection.get()) <= kPartials);
    Check(queue.AnnouncedBytes(connection.get()) <= kCap);
  };
  while (open && !stream.empty()) {
    // A small linear generator picks where the reads end.
    cut = cut * 1103515245u + 12345u;
    const std::size_t piece = std::min<std::size_t>(stream.size(), 1 + (cut >> 16) % 97);
    if (!framer.Feed(stream.first(piece), on)) open = false;
    stream = stream.subspan(piece);
  }
  queue.DropConnection(connection.get());
  Check(queue.PartialCount() == 0);
  return 0;
}
