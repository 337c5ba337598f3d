#include "txn/read_view.h"

#include "txn/transaction_mgr.h"

namespace tabulon {

// The commit portal is the buffer manager's, shared by every folder it
// serves: an outermost commit holds it for writing while it publishes.
TkvSrReadView TkvSrTransactionMgr::BeginRead() { return TkvSrReadView(bm_.CommitPortal()); }

}  // namespace tabulon
