/*
 * Puts the handler's own attach and detach events on each transport while keeping the attach
 * handler it had before. AddTransport saves and replaces it, ChainedAttach runs it ahead of
 * AttachEvent, and RemoveTransport puts it back. The saved handlers are keyed by transport
 * address, so a transport must not move while joined.
 */
#include "net/server_command_handler.h"

namespace tabulon {

TkvServerCommandHandler::TkvServerCommandHandler(os::TkvClock* clock) : TkvIntermediateCommandHandler(clock) {}

TkvServerCommandHandler::~TkvServerCommandHandler() {
  // The transports that are still registered get their own handlers back.
  for (TkvBaseTransport* transport : Transports()) transport->SetCommandHandler(nullptr);
}

std::uint64_t TkvServerCommandHandler::KeyOf(const TkvBaseTransport& transport) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&transport));
}

void TkvServerCommandHandler::AddTransport(TkvBaseTransport& transport) {
  {
    std::lock_guard lock(earlierMutex_);
    // Without this return a second add would save the handler's own lambda as the earlier one, and
    // an attach would call itself without end.
    if (earlier_.Contains(KeyOf(transport))) return;
    kept_.push_back(transport.OnAddClient());
    // List nodes keep their address as others come and go, so the hash can hold a pointer.
    earlier_.Add(KeyOf(transport), &kept_.back());
  }
  transport.SetOnAddClient([this](TkvBaseTransport& listener, const TkvAttachRequest& request,
                                  TkvAttachAnswer& answer) { ChainedAttach(listener, request, answer); });
  transport.SetOnRemoveClient([this](TkvBaseTransport& listener, std::uint32_t clientId, std::int32_t& result) {
    DetachEvent(listener, clientId, result);
  });
  TkvIntermediateCommandHandler::AddTransport(transport);
}

void TkvServerCommandHandler::RemoveTransport(TkvBaseTransport& transport) {
  TkvIntermediateCommandHandler::RemoveTransport(transport);
  TkvAddClientHandler restored;
  {
    std::lock_guard lock(earlierMutex_);
    auto* kept = static_cast<TkvAddClientHandler*>(earlier_.Find(KeyOf(transport)));
    if (kept == nullptr) return;
    // Moved out first, since remove_if destroys the node, which it finds by address.
    restored = std::move(*kept);
    earlier_.Remove(KeyOf(transport));
    kept_.remove_if([kept](const TkvAddClientHandler& h) { return &h == kept; });
  }
  transport.SetOnAddClient(std::move(restored));
  transport.SetOnRemoveClient(nullptr);
}

void TkvServerCommandHandler::ChainedAttach(TkvBaseTransport& listener, const TkvAttachRequest& request,
                                            TkvAttachAnswer& answer) {
  TkvAddClientHandler earlier;
  {
    std::lock_guard lock(earlierMutex_);
    // Copied, so it runs without the lock and outlives a removal meanwhile.
    if (auto* kept = static_cast<TkvAddClientHandler*>(earlier_.Find(KeyOf(listener)))) earlier = *kept;
  }
  if (earlier) {
    earlier(listener, request, answer);
    if (answer.result != 0) return;
  }
  AttachEvent(listener, request, answer);
}

}  // namespace tabulon
