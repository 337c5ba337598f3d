// TkvServerCommandHandler: the server's command handler. When a transport
// joins it, the handler keeps the transport's own attach handler (if any)
// and installs its attach and detach handlers on the transport; an attach
// then runs the transport's earlier handler first (a non-zero result from
// it is the answer) and then the handler's own attach steps. Detach does
// not chain. A transport that leaves gets its earlier attach handler back.
#pragma once

#include <list>
#include <mutex>

#include "base/hash_table.h"
#include "net/intermediate_command_handler.h"

namespace tabulon {

class TkvServerCommandHandler : public TkvIntermediateCommandHandler {
 public:
  explicit TkvServerCommandHandler(os::TkvClock* clock = nullptr);
  ~TkvServerCommandHandler() override;

  void AddTransport(TkvBaseTransport& transport) override;
  void RemoveTransport(TkvBaseTransport& transport) override;

 private:
  void ChainedAttach(TkvBaseTransport& listener, const TkvAttachRequest& request, TkvAttachAnswer& answer);
  static std::uint64_t KeyOf(const TkvBaseTransport& transport);

  // Transport -> its earlier attach handler: the hash finds the handler
  // kept in the list. Both guarded by their own lock.
  std::mutex earlierMutex_;
  TkvHash64 earlier_;
  std::list<TkvAddClientHandler> kept_;
};

}  // namespace tabulon
