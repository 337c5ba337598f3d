// TkvDataMessageQueue: turns the request packets a transport receives into
// whole request records. Each transport has its own.
//
// The peer is not trusted: a message's total length is checked against
// maxMessageBytes before anything is allocated for it; a connection holds
// at most maxPartialsPerConnection unfinished messages and at most
// maxMessageBytes of their announced data in all; buffers grow with the
// bytes that really arrive, not with what a header announces. Partial
// messages are keyed by (connection, message number, request ID), so two
// connections that present the same client ID cannot mix their data.
//
// Thread-safe: one lock guards the partial messages; the transport thread
// adds packets while another thread may drop a connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <tuple>

#include "net/packet.h"
#include "net/request_record.h"

namespace tabulon {

struct TkvAssemblyLimits {
  static constexpr std::size_t kDefaultMaxMessageBytes = 64u << 20;
  static constexpr std::size_t kDefaultMaxPartials = 16;

  std::size_t maxMessageBytes = kDefaultMaxMessageBytes;
  std::size_t maxPartialsPerConnection = kDefaultMaxPartials;
};

enum class TkvAssembly : std::uint8_t {
  Complete,  // the message is whole; the record is handed out
  Partial,   // more packets are to come
  Refused,   // too large, or the connection's caps are reached: answer 9986
             // without data; later packets of it find no partial and are
             // ignored
  Ignored,   // a later packet without a partial message to join
};

class TkvDataMessageQueue {
 public:
  explicit TkvDataMessageQueue(TkvAssemblyLimits limits = {});
  TkvDataMessageQueue(const TkvDataMessageQueue&) = delete;
  TkvDataMessageQueue& operator=(const TkvDataMessageQueue&) = delete;

  const TkvAssemblyLimits& Limits() const { return limits_; }

  // Takes one request packet (header parsed, data its share of the
  // message) received on connection at the 32-bit tick nowTick.
  //  - A first packet starts a message of the header's total length (a
  //    partial of the same key is replaced); its data is clamped to the
  //    total. A total above maxMessageBytes is refused; so is a first
  //    packet that would leave the connection with more partials, or more
  //    announced bytes, than the caps allow.
  //  - A later packet joins the partial of its key; bytes beyond the total
  //    are dropped; without a partial it is ignored.
  //  - A message is complete when its bytes reach the total; record then
  //    receives it, stamped with the first packet's tick and deadline and
  //    the client bound to the connection when that packet arrived.
  TkvAssembly Add(const std::shared_ptr<TkvBaseConnection>& connection, const TkvPacketHeader& header,
                  std::span<const std::byte> data, std::uint32_t nowTick, TkvRequestPtr& record);

  // Drops every partial message of the connection (it has gone).
  void DropConnection(const TkvBaseConnection* connection);

  // Partial messages held, in all and for one connection, and the bytes
  // their headers announced for that connection.
  std::size_t PartialCount() const;
  std::size_t PartialCount(const TkvBaseConnection* connection) const;
  std::size_t AnnouncedBytes(const TkvBaseConnection* connection) const;

 private:
  using Key = std::tuple<const TkvBaseConnection*, std::uint32_t, std::uint32_t>;
  struct Partial {
    TkvRequestPtr record;
    std::size_t total = 0;
  };
  struct Usage {
    std::size_t count = 0;
    std::size_t announced = 0;
  };

  void ForgetLocked(std::map<Key, Partial>::iterator it);

  const TkvAssemblyLimits limits_;
  mutable std::mutex mutex_;
  std::map<Key, Partial> partials_;
  std::map<const TkvBaseConnection*, Usage> usage_;
};

}  // namespace tabulon
