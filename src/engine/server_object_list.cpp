/*
 * Issues identifiers and maps them to live objects, with being listed kept apart from being
 * resolvable. An object needs its identifier before Add; Unregister then hides it from Resolve
 * while Count and Snapshot still see it, until Remove erases the entry. The issuer has its own
 * mutex and knows nothing of the lists, so releasing an identifier is a separate step.
 */
#include "engine/server_object_list.h"

#include <algorithm>
#include <string>

#include "base/exceptions.h"
#include "engine/api/engine_types.h"

namespace tabulon {

std::uint32_t TkvIdIssuer::Issue() {
  std::lock_guard lock(mutex_);
  for (;;) {
    // 0 names nothing; values above kLastEngineId belong to the
    // transports' connections (and 0xFFFFFFFF is the failed rebuild).
    if (next_ >= kLastEngineId) next_ = 0;
    const std::uint32_t id = ++next_;
    // After kLastEngineId the search restarts at 1; if 1 is still live the insert fails and 2 is
    // tried.
    if (live_.insert(id).second) return id;
  }
}

void TkvIdIssuer::Release(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  live_.erase(id);
}

std::size_t TkvIdIssuer::LiveCount() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

void TkvServerObjectList::Add(TkvServerObject::Ptr object) {
  TkvPortalWriteLock lock(portal_);
  const std::uint32_t id = object->Id();
  auto [it, inserted] = entries_.try_emplace(id);
  // try_emplace leaves an existing entry untouched, so the object listed first survives the error.
  if (!inserted) RaiseInternalError("engine object list: identifier " + std::to_string(id) + " listed twice");
  it->second.object = std::move(object);
  it->second.order = nextOrder_++;
}

TkvServerObject::Ptr TkvServerObjectList::Resolve(std::uint32_t id) const {
  TkvPortalReadLock lock(portal_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.registered) return nullptr;
  return it->second.object;
}

// The test and the change share one write lock, so of several callers racing on an id just one
// gets the object.
TkvServerObject::Ptr TkvServerObjectList::Unregister(std::uint32_t id) {
  TkvPortalWriteLock lock(portal_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.registered) return nullptr;
  it->second.registered = false;
  return it->second.object;
}

void TkvServerObjectList::Remove(const TkvServerObject& object) {
  // The last reference may go with the entry; let it go outside the lock.
  TkvServerObject::Ptr dropped;
  // Declared after dropped and so destroyed before it: the portal is released before a destructor
  // can run.
  TkvPortalWriteLock lock(portal_);
  auto it = entries_.find(object.Id());
  // Comparing addresses keeps an object from removing another that is listed under the same id.
  if (it != entries_.end() && it->second.object.get() == &object) {
    dropped = std::move(it->second.object);
    entries_.erase(it);
  }
}

std::size_t TkvServerObjectList::Count() const {
  TkvPortalReadLock lock(portal_);
  return entries_.size();
}

std::vector<TkvServerObject::Ptr> TkvServerObjectList::Snapshot() const {
  std::vector<std::pair<std::uint64_t, TkvServerObject::Ptr>> ordered;
  {
    TkvPortalReadLock lock(portal_);
    ordered.reserve(entries_.size());
    for (const auto& [id, entry] : entries_) ordered.emplace_back(entry.order, entry.object);
  }
  // The map has no useful order, so the numbers given by Add restore it; sorting the copies needs
  // no lock.
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<TkvServerObject::Ptr> out;
  out.reserve(ordered.size());
  for (auto& [order, object] : ordered) out.push_back(std::move(object));
  return out;
}

}  // namespace tabulon
