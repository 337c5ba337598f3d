/*
 * Checks a client's rights before an action on a client, database or cursor goes ahead. The
 * monitor attaches an extender to each such object, except cursors over temporary tables; the
 * extender's Notify asks whether the engine is secure and compares the client's rights with those
 * the action table names. The question is asked anew at each notification, so the answer isn't
 * fixed when the object is made.
 */
#include "engine/security_monitor.h"

#include "base/result_codes.h"
#include "engine/server_engine.h"
#include "engine/server_object.h"

namespace tabulon {

namespace {

TkvEngineActionSet TableActions() {
  TkvEngineActionSet set;
  for (const TkvActionRights& entry : kActionRights) set.Add(entry.action);
  return set;
}

}  // namespace

// The first entry for the action counts; an action without one needs no rights.
std::uint8_t RightsForAction(int action) {
  for (const TkvActionRights& entry : kActionRights) {
    if (entry.action == action) return entry.rights;
  }
  return 0;
}

// Every needed bit must be present: needed 6 with client rights 2 leaves 2, not 6, and is refused.
std::int32_t CheckRights(bool secure, std::uint8_t clientRights, int action) {
  if (!secure) return result::Success;
  const std::uint8_t needed = RightsForAction(action);
  if ((clientRights & needed) == needed) return result::Success;
  return result::InsufficientRights;
}

TkvSecurityExtender::TkvSecurityExtender(TkvSecureQuery isSecure)
    : TkvBaseEngineExtender(TableActions()), isSecure_(std::move(isSecure)) {}

std::int32_t TkvSecurityExtender::Notify(TkvServerObject& object, int action) {
  try {
    // An empty query counts as not secure, and is tested first because calling it would throw.
    const bool secure = isSecure_ && isSecure_();
    if (!secure) return result::Success;
    return CheckRights(true, object.Client().Rights(), action);
  } catch (...) {
    // An exception from the query or the rights lookup is answered as a result code and doesn't
    // leave Notify.
    return ExceptionToResult(std::current_exception());
  }
}

TkvSecurityMonitor::TkvSecurityMonitor(TkvSecureQuery isSecure) : isSecure_(std::move(isSecure)) {
  MutableInterest().Add(TkvServerObjectKind::Client);
  MutableInterest().Add(TkvServerObjectKind::Database);
  MutableInterest().Add(TkvServerObjectKind::Cursor);
}

std::shared_ptr<TkvBaseEngineExtender> TkvSecurityMonitor::MakeExtender(TkvServerObject& object) {
  switch (object.Kind()) {
    case TkvServerObjectKind::Client:
    case TkvServerObjectKind::Database:
      break;
    case TkvServerObjectKind::Cursor:
      // Temporary tables (sort results, pack work tables) belong to the
      // server's own work on the client's behalf.
      if (static_cast<TkvSrBaseCursor&>(object).OverTemporaryTable()) return nullptr;
      break;
    default:
      return nullptr;
  }
  // A copy, since the monitor needs its own query again for the next object.
  TkvSecureQuery query = isSecure_;
  if (!query) {
    // The configuration lives as long as the engine, which outlives every
    // object it made.
    if (auto* engine = dynamic_cast<TkvServerEngine*>(ServerEngine())) {
      const TkvServerConfiguration* configuration = &engine->Configuration();
      // The lambda holds the configuration's address and not its present setting, so IsSecure is
      // read at each call.
      query = [configuration] { return configuration->IsSecure(); };
    }
  }
  return std::make_shared<TkvSecurityExtender>(std::move(query));
}

}  // namespace tabulon
