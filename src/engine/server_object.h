// The objects a client addresses: TkvServerObject and its kinds TkvSrClient,
// TkvSrSession, TkvSrDatabase and the cursor base TkvSrBaseCursor.
//
// Ownership and lifetime. The engine's object lists and registries hold
// objects by shared_ptr; a client holds its sessions, a session its
// databases, a database its cursors. Every object other than a client holds
// its client (whose padlock it uses), so an object that a thread has
// resolved keeps its client alive however the tree is closed meanwhile.
// Freeing an object takes it out of the lists and out of its parent, and
// clears its own children; its memory goes when the last reference does.
//
// Locks of one client. The padlock (re-entrant) serialises the client's
// operations and is held for their whole run. The tree lock (a plain mutex,
// held only briefly, never while waiting for anything) guards, for every
// object of the client, the state, the activation depth, the freed mark and
// the child lists, so that closing operations and garbage collection, which
// do not take the padlock, can change them while an operation runs. Order:
// padlock before tree lock; neither is taken while an engine list is
// write-locked.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/padlock.h"
#include "engine/api/engine_types.h"

namespace tabulon {

class TkvBaseEngineExtender;
class TkvSrClient;
class TkvSrDatabase;
class TkvSrSession;

class TkvServerObject : public std::enable_shared_from_this<TkvServerObject> {
 public:
  using Ptr = std::shared_ptr<TkvServerObject>;

  TkvServerObject(const TkvServerObject&) = delete;
  TkvServerObject& operator=(const TkvServerObject&) = delete;
  virtual ~TkvServerObject();

  TkvServerObjectKind Kind() const { return kind_; }
  // The identifier the engine issued (0 until the engine gives one).
  std::uint32_t Id() const { return id_.load(std::memory_order_acquire); }
  void SetId(std::uint32_t id) { id_.store(id, std::memory_order_release); }

  // The client the object belongs to (the object itself for a client).
  TkvSrClient& Client() const;
  std::uint32_t OwnerClientId() const;

  // The object's operation time-out in ms; 0 or less means no limit.
  std::int32_t Timeout() const { return timeout_.load(std::memory_order_acquire); }
  void SetTimeout(std::int32_t ms) { timeout_.store(ms, std::memory_order_release); }

  // Extenders, attached only before the object becomes visible to clients;
  // read without a lock afterwards.
  void AttachExtender(std::shared_ptr<TkvBaseEngineExtender> extender);
  const std::vector<std::shared_ptr<TkvBaseEngineExtender>>& Extenders() const { return extenders_; }

  // ---- Under the client's tree lock ---------------------------------------

  TkvServerObjectState StateLocked() const { return state_; }
  int ActiveDepthLocked() const { return depth_; }
  bool FreedLocked() const { return freed_; }
  // Whether a request may use the object: not freed, not ClosePending and
  // not Closing.
  bool UsableLocked() const;
  const std::vector<Ptr>& ChildrenLocked() const { return children_; }
  Ptr ParentLocked() const { return parent_.lock(); }

  // Activation by an operation (the caller holds the client's padlock):
  // refuses an object that is not usable; otherwise InUse and one level
  // deeper. Re-entrant on the same thread.
  bool ActivateLocked();
  // Ends one activation level; at the last level InUse becomes Idle and
  // ClosePending becomes Closing. Answers whether the object is now an
  // unfreed Closing object without a running operation, which the caller
  // then tries to free.
  bool DeactivateLocked();

  // The closing protocol, applied to the object and its whole tree.
  // May close: every object of the tree is Idle or Closing, none has a
  // running operation, and each one's own condition (MayCloseSelfLocked)
  // holds; with mark, Idle objects become Closing on the way.
  bool MayCloseLocked(bool mark);
  // Request close: InUse becomes ClosePending, Idle becomes Closing.
  void RequestCloseLocked();
  // Force close: every object Closing, whatever it is doing. Objects with a
  // running operation stay until that operation ends.
  void ForceCloseLocked();
  // Should close: every object of the tree is Closing without a running
  // operation, and each one's own condition (ShouldCloseSelfLocked) holds.
  bool ShouldCloseLocked();
  // Marks the object and its tree freed, so that nothing activates, closes
  // or frees any of them again.
  void MarkFreedLocked();
  // The tree below and including the object, children before parents.
  void CollectTreeLocked(std::vector<Ptr>& out);

  void AddChildLocked(Ptr child);
  void RemoveChildLocked(const TkvServerObject& child);
  void ClearChildrenLocked() { children_.clear(); }

  // Objects made and not yet destroyed, of every engine (leak checks).
  static std::int64_t LiveCount() { return live_.load(std::memory_order_acquire); }

 protected:
  // owner is the client of a non-client object (required), null for a
  // client.
  TkvServerObject(TkvServerObjectKind kind, std::shared_ptr<TkvSrClient> owner, std::int32_t timeoutMs);

  // The object's own part of "may close" and "should close"; called under
  // the tree lock, so they must not wait for anything. A database asks its
  // statements, a cursor whether a transaction holds it open.
  virtual bool MayCloseSelfLocked(bool mark);
  virtual bool ShouldCloseSelfLocked();

 private:
  const TkvServerObjectKind kind_;
  std::shared_ptr<TkvSrClient> owner_;  // null for a client
  std::atomic<std::uint32_t> id_{0};
  std::atomic<std::int32_t> timeout_;
  std::vector<std::shared_ptr<TkvBaseEngineExtender>> extenders_;

  TkvServerObjectState state_ = TkvServerObjectState::Idle;
  int depth_ = 0;
  bool freed_ = false;
  std::weak_ptr<TkvServerObject> parent_;
  std::vector<Ptr> children_;

  static std::atomic<std::int64_t> live_;
};

// One connected client.
class TkvSrClient : public TkvServerObject {
 public:
  static constexpr TkvServerObjectKind kKind = TkvServerObjectKind::Client;
  static constexpr std::size_t kMaxNameLength = 31;

  TkvSrClient(std::string name, std::string userId, std::int32_t timeoutMs, std::uint32_t version);

  const std::string& Name() const { return name_; }
  const std::string& UserId() const { return userId_; }
  std::uint32_t Version() const { return version_; }
  // From the user entry on a secure server; set before the client is added.
  const std::string& LastName() const { return lastName_; }
  const std::string& FirstName() const { return firstName_; }
  std::uint8_t Rights() const { return rights_; }
  void SetUserEntry(std::string lastName, std::string firstName, std::uint8_t rights);

  TkvPadlock& Padlock() const { return padlock_; }
  std::mutex& TreeMutex() const { return treeMutex_; }

  // Whether the client is in the engine's lists.
  bool Added() const { return added_.load(std::memory_order_acquire); }
  void SetAdded(bool value) { added_.store(value, std::memory_order_release); }

  // ---- Under the tree lock -------------------------------------------------
  std::shared_ptr<TkvSrSession> DefaultSessionLocked() const { return default_; }
  std::shared_ptr<TkvSrSession> CurrentSessionLocked() const { return current_; }
  void SetDefaultSessionLocked(std::shared_ptr<TkvSrSession> session);
  void SetCurrentSessionLocked(std::shared_ptr<TkvSrSession> session) { current_ = std::move(session); }
  // The session of the client with the identifier, or null.
  std::shared_ptr<TkvSrSession> FindSessionLocked(std::uint32_t sessionId) const;
  // Answers true once: the first SessionAdd hands out the default session.
  bool TakeFirstSessionLocked();
  // Drops the references to sessions (when the client is freed).
  void ForgetSessionsLocked();

 private:
  const std::string name_;
  const std::string userId_;
  const std::uint32_t version_;
  std::string lastName_;
  std::string firstName_;
  std::uint8_t rights_ = 0;
  mutable TkvPadlock padlock_;
  mutable std::mutex treeMutex_;
  std::atomic<bool> added_{false};
  std::shared_ptr<TkvSrSession> default_;
  std::shared_ptr<TkvSrSession> current_;
  bool firstSessionTaken_ = false;
};

// One session of a client; its children are its databases.
class TkvSrSession : public TkvServerObject {
 public:
  static constexpr TkvServerObjectKind kKind = TkvServerObjectKind::Session;

  TkvSrSession(std::shared_ptr<TkvSrClient> client, std::int32_t timeoutMs, bool isDefault);

  bool IsDefault() const { return isDefault_; }

 private:
  const bool isDefault_;
};

// TkvSrDatabase, one open database of a session, is in database.h.

// Base of the cursors of a database.
class TkvSrBaseCursor : public TkvServerObject {
 public:
  static constexpr TkvServerObjectKind kKind = TkvServerObjectKind::Cursor;

  TkvSrBaseCursor(std::shared_ptr<TkvSrClient> client, std::int32_t timeoutMs);

  // Whether the cursor waits for its database's transaction to end before
  // it closes.
  bool CloseAfterTransaction() const { return closeAfterTransaction_.load(std::memory_order_acquire); }
  // Whether the cursor's table is temporary (its main file carries the
  // temporary attribute); the security monitor checks no such cursor.
  bool OverTemporaryTable() const { return TableIsTemporary(); }

 protected:
  // A cursor may close inside an open transaction of its database only when
  // its table is temporary; otherwise it remembers to close when the
  // transaction ends.
  bool MayCloseSelfLocked(bool mark) override;
  // Whether the table's files carry the temporary attribute.
  virtual bool TableIsTemporary() const { return false; }
  // The database the cursor belongs to (its parent), if still linked.
  std::shared_ptr<TkvSrDatabase> DatabaseLocked() const;

 private:
  std::atomic<bool> closeAfterTransaction_{false};
};

}  // namespace tabulon
