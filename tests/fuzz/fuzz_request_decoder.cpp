// Fuzz target for the request decoder of every message number: the first
// two input bytes choose a message of the catalogue, the rest is its
// request data. Decoding must take any bytes without reading past them; what
// decodes must encode to bytes that decode to the same request, and its log
// lines must be writable.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "engine/api/operation_catalogue.h"
#include "net/message_types.h"

namespace {
void Check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tabulon;
  if (size < 2) return 0;
  const std::span<const tabulon::TkvMessage> messages = Messages();
  const std::size_t choice = (static_cast<std::size_t>(data[0]) | static_cast<std::size_t>(data[1]) << 8);
  const std::uint32_t number = MessageNumber(messages[choice % messages.size()]);
  const std::span<const std::byte> body(reinterpret_cast<const std::byte*>(data + 2), size - 2);
  const bool known = WithMessageType(TkvRequestTypes{}, number, [&](auto type) {
    using Request = decltype(type);
    Request request;
    if (!DecodeMessage(body, request)) return;
    const std::vector<std::byte> encoded = EncodeMessage(request);
    Check(encoded.size() <= body.size());
    Request again;
    Check(DecodeMessage(encoded, again));
    Check(again == request);
    std::vector<std::string> lines;
    TkvMessageLogWriter log(lines);
    LogMessageFields(request, log);
  });
  Check(known);
  return 0;
}
