/*
 * Moves server objects from Idle through InUse, ClosePending and Closing to freed, and keeps the
 * parent and child links that closing follows. An operation brackets its work with ActivateLocked
 * and DeactivateLocked, while the closing calls change states across a whole tree and
 * ShouldCloseLocked tells when that tree has gone quiet. Methods ending in Locked take no lock
 * themselves: they recurse through objects that share one client's plain mutex, so the caller must
 * already hold it.
 */
#include "engine/server_object.h"

#include <algorithm>
#include <utility>

#include "engine/database.h"
#include "engine/api/engine_monitor.h"

namespace tabulon {

std::atomic<std::int64_t> TkvServerObject::live_{0};

TkvServerObject::TkvServerObject(TkvServerObjectKind kind, std::shared_ptr<TkvSrClient> owner,
                                 std::int32_t timeoutMs)
    : kind_(kind), owner_(std::move(owner)), timeout_(timeoutMs) {
  live_.fetch_add(1, std::memory_order_acq_rel);
}

TkvServerObject::~TkvServerObject() { live_.fetch_sub(1, std::memory_order_acq_rel); }

// The downcast is unchecked, so a null owner must mean that the object really is a TkvSrClient.
TkvSrClient& TkvServerObject::Client() const {
  if (owner_ != nullptr) return *owner_;
  // Only a client is made without an owner.
  return const_cast<TkvSrClient&>(static_cast<const TkvSrClient&>(*this));
}

std::uint32_t TkvServerObject::OwnerClientId() const { return Client().Id(); }

void TkvServerObject::AttachExtender(std::shared_ptr<TkvBaseEngineExtender> extender) {
  // Null is dropped here, so Extenders() holds no null entries.
  if (extender != nullptr) extenders_.push_back(std::move(extender));
}

bool TkvServerObject::UsableLocked() const {
  return !freed_ && (state_ == TkvServerObjectState::Idle || state_ == TkvServerObjectState::InUse);
}

// Nested calls succeed while the object is InUse, but once a close request has made it
// ClosePending even the running operation cannot go one level deeper. A refusal leaves the depth
// alone, so only a true answer may be paired with DeactivateLocked.
bool TkvServerObject::ActivateLocked() {
  if (!UsableLocked()) return false;
  state_ = TkvServerObjectState::InUse;
  ++depth_;
  return true;
}

bool TkvServerObject::DeactivateLocked() {
  if (depth_ > 0) --depth_;
  // With depth 2 and ClosePending, the first call stops here at depth 1; the second reaches 0,
  // turns the state to Closing and answers true. An object forced to Closing while running matches
  // neither branch below and also answers true at its last level.
  if (depth_ > 0) return false;
  if (state_ == TkvServerObjectState::InUse) {
    state_ = TkvServerObjectState::Idle;
  } else if (state_ == TkvServerObjectState::ClosePending) {
    state_ = TkvServerObjectState::Closing;
  }
  return state_ == TkvServerObjectState::Closing && !freed_;
}

bool TkvServerObject::MayCloseLocked(bool mark) {
  bool may = !freed_ && depth_ == 0 &&
             (state_ == TkvServerObjectState::Idle || state_ == TkvServerObjectState::Closing);
  // Marks are not rolled back: an object stays Closing even if its own condition or a child then
  // makes the answer false. Closing is accepted above, so a later call can still succeed.
  if (may && mark && state_ == TkvServerObjectState::Idle) state_ = TkvServerObjectState::Closing;
  if (may && !MayCloseSelfLocked(mark)) may = false;
  // Every child is asked, so that marking reaches the whole tree.
  for (const Ptr& child : children_) {
    if (!child->MayCloseLocked(mark)) may = false;
  }
  return may;
}

// ClosePending and Closing are left as they are, so asking twice changes nothing.
void TkvServerObject::RequestCloseLocked() {
  if (state_ == TkvServerObjectState::InUse) {
    state_ = TkvServerObjectState::ClosePending;
  } else if (state_ == TkvServerObjectState::Idle) {
    state_ = TkvServerObjectState::Closing;
  }
  for (const Ptr& child : children_) child->RequestCloseLocked();
}

void TkvServerObject::ForceCloseLocked() {
  // The depth is kept, so ShouldCloseLocked still refuses the tree until the running operations
  // have deactivated.
  state_ = TkvServerObjectState::Closing;
  for (const Ptr& child : children_) child->ForceCloseLocked();
}

bool TkvServerObject::ShouldCloseLocked() {
  if (freed_ || depth_ != 0 || state_ != TkvServerObjectState::Closing) return false;
  if (!ShouldCloseSelfLocked()) return false;
  // Nothing is marked here, so unlike MayCloseLocked this may stop at the first child that
  // refuses.
  return std::all_of(children_.begin(), children_.end(), [](const Ptr& c) { return c->ShouldCloseLocked(); });
}

void TkvServerObject::MarkFreedLocked() {
  // This flag alone makes activation and both close checks fail, and keeps DeactivateLocked from
  // reporting the object for freeing a second time.
  freed_ = true;
  state_ = TkvServerObjectState::Closing;
  for (const Ptr& child : children_) child->MarkFreedLocked();
}

void TkvServerObject::CollectTreeLocked(std::vector<Ptr>& out) {
  for (const Ptr& child : children_) child->CollectTreeLocked(out);
  // A session with cursors A and B under one database yields A, B, database, session. The
  // references in out keep the objects alive after the links are cut; shared_from_this requires
  // that a shared_ptr already owns the object.
  out.push_back(shared_from_this());
}

void TkvServerObject::AddChildLocked(Ptr child) {
  // The link upwards is weak because the parent's list owns the child; a strong one would keep
  // both alive forever.
  child->parent_ = weak_from_this();
  children_.push_back(std::move(child));
}

void TkvServerObject::RemoveChildLocked(const TkvServerObject& child) {
  std::erase_if(children_, [&child](const Ptr& c) { return c.get() == &child; });
}

bool TkvServerObject::MayCloseSelfLocked(bool) { return true; }
bool TkvServerObject::ShouldCloseSelfLocked() { return true; }

// ---- TkvSrClient ---------------------------------------------------------------

TkvSrClient::TkvSrClient(std::string name, std::string userId, std::int32_t timeoutMs, std::uint32_t version)
    : TkvServerObject(kKind, nullptr, timeoutMs),
      name_(std::move(name)),
      userId_(std::move(userId)),
      version_(version) {}

void TkvSrClient::SetUserEntry(std::string lastName, std::string firstName, std::uint8_t rights) {
  lastName_ = std::move(lastName);
  firstName_ = std::move(firstName);
  rights_ = rights;
}

void TkvSrClient::SetDefaultSessionLocked(std::shared_ptr<TkvSrSession> session) {
  default_ = session;
  current_ = std::move(session);
}

std::shared_ptr<TkvSrSession> TkvSrClient::FindSessionLocked(std::uint32_t sessionId) const {
  // Sessions without an issued identifier also carry 0, so without this test 0 could match one of
  // them.
  if (sessionId == 0) return nullptr;
  for (const Ptr& child : ChildrenLocked()) {
    if (child->Kind() == TkvServerObjectKind::Session && child->Id() == sessionId) {
      return std::static_pointer_cast<TkvSrSession>(child);
    }
  }
  return nullptr;
}

bool TkvSrClient::TakeFirstSessionLocked() {
  if (firstSessionTaken_) return false;
  firstSessionTaken_ = true;
  return true;
}

// A session holds its client through owner_, so these references form a cycle that keeps both in
// memory until they are reset. The child list is cleared separately.
void TkvSrClient::ForgetSessionsLocked() {
  default_.reset();
  current_.reset();
}

// ---- TkvSrSession ---------------------------------------------------------------

TkvSrSession::TkvSrSession(std::shared_ptr<TkvSrClient> client, std::int32_t timeoutMs, bool isDefault)
    : TkvServerObject(kKind, std::move(client), timeoutMs), isDefault_(isDefault) {}

// ---- TkvSrBaseCursor ----------------------------------------------------------------

TkvSrBaseCursor::TkvSrBaseCursor(std::shared_ptr<TkvSrClient> client, std::int32_t timeoutMs)
    : TkvServerObject(kKind, std::move(client), timeoutMs) {}

bool TkvSrBaseCursor::MayCloseSelfLocked(bool) {
  std::shared_ptr<TkvSrDatabase> database = DatabaseLocked();
  // The flag is set even when the caller only asks without marking. A cursor that has lost its
  // parent finds no database and may close.
  if (database != nullptr && database->HasOpenTransaction() && !TableIsTemporary()) {
    closeAfterTransaction_.store(true, std::memory_order_release);
    return false;
  }
  return true;
}

std::shared_ptr<TkvSrDatabase> TkvSrBaseCursor::DatabaseLocked() const {
  Ptr parent = ParentLocked();
  // The kind test is what makes the static cast below valid.
  if (parent == nullptr || parent->Kind() != TkvServerObjectKind::Database) return nullptr;
  return std::static_pointer_cast<TkvSrDatabase>(parent);
}

}  // namespace tabulon
