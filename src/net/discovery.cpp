/*
 * Builds and reads the two discovery datagrams and runs the client's search on the calling thread.
 * DiscoverServers sends what DiscoveryQuery builds, then an event loop passes received datagrams
 * through ParseDiscoveryAnswer until the deadline. IsDiscoveryQuery and DiscoveryAnswer are the
 * counterparts for the side that answers.
 */
#include "net/discovery.h"

#include <algorithm>
#include <chrono>

#include "engine/api/record_writer.h"
#include "net/wire_reader.h"
#include "os/event_loop.h"
#include "os/socket_errors.h"
#include "storage/file_header.h"

namespace tabulon {

bool IsDiscoveryQuery(std::span<const std::byte> datagram) {
  // The size test comes first, so LoadU32 is not reached with fewer than four bytes.
  return datagram.size() == kDiscoveryQuerySize && LoadU32(datagram.data()) == kDiscoveryQuery;
}

std::vector<std::byte> DiscoveryQuery() {
  std::vector<std::byte> out;
  TkvRecordWriter(out).UInt32(kDiscoveryQuery);
  return out;
}

std::vector<std::byte> DiscoveryAnswer(const std::string& serverName, const std::string& networkName) {
  std::vector<std::byte> out;
  TkvRecordWriter w(out);
  w.UInt32(kDiscoveryAnswer);
  w.ShortString(serverName, 32);
  w.ShortString(networkName, 32);
  return out;
}

bool ParseDiscoveryAnswer(std::span<const std::byte> datagram, std::string& found) {
  if (datagram.size() != kDiscoveryAnswerSize) return false;
  TkvWireReader r(datagram);
  std::uint32_t tag = 0;
  std::string server;
  std::string network;
  if (!r.UInt32(tag) || tag != kDiscoveryAnswer || !r.ShortString(server, 32) || !r.ShortString(network, 32)) {
    return false;
  }
  // Written only after every field has decoded, so a rejected datagram leaves the caller's string
  // as it was.
  found = server + "@" + network;
  return true;
}

std::int32_t DiscoverServers(os::TkvEnvironment& environment, const os::TkvSocketAddress& target,
                             const os::TkvSocketAddress& answerAt, bool broadcast, std::uint32_t timeoutMs,
                             std::vector<std::string>& found) {
  std::unique_ptr<os::TkvSocket> socket;
  if (const int e = environment.Network().OpenUdp(answerAt, broadcast, socket); e != 0) return e;
  const std::vector<std::byte> query = DiscoveryQuery();
  if (const os::TkvIoResult r = socket->SendTo(query, target); r.error != 0) return r.error;
  int error = 0;
  // Declared after socket and so destroyed before it, on the early returns too; the handler added
  // below refers to the socket.
  std::unique_ptr<os::TkvEventLoop> loop = environment.CreateEventLoop(error);
  if (loop == nullptr) return error;
  os::TkvEventLoop::SourceId id = 0;
  // The extra byte makes an overlong datagram noticeable: one cut to 68 bytes would pass the size
  // test in ParseDiscoveryAnswer.
  std::byte buffer[kDiscoveryAnswerSize + 1];
  const int added = loop->AddSource(socket->Handle(), os::io_events::Readable, [&](std::uint32_t) {
    // Reads until ReceiveFrom reports an error, so one wake-up can take in several answers.
    for (;;) {
      os::TkvSocketAddress from;
      const os::TkvIoResult r = socket->ReceiveFrom(buffer, from);
      if (r.error != 0) return;
      std::string text;
      if (r.bytes <= sizeof buffer && ParseDiscoveryAnswer(std::span<const std::byte>(buffer, r.bytes), text) &&
          std::find(found.begin(), found.end(), text) == found.end()) {
        found.push_back(std::move(text));
      }
    }
  }, id);
  if (added != 0) return added;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Worked out anew on each pass, because RunOnce may return before its limit. The cast drops
    // fractions: 0.6 ms left counts as 0 and ends the search.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    loop->RunOnce(static_cast<int>(left.count()));
  }
  loop->RemoveSource(id);
  return 0;
}

}  // namespace tabulon
