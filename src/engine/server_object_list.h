// TkvServerObjectList: the engine's list of the live objects of one kind,
// together with the registry that resolves their identifiers.
//
// An object is listed from the time it is added until it is freed; it is
// resolvable from the time it is added until it is unregistered (a client
// leaves the registry as soon as ClientRemove arrives, before it is freed)
// or removed. Lookups take the read side of the list's portal, changes the
// write side. Resolving hands out a shared_ptr, so the object stays in
// memory while the resolver uses it, whatever happens to the list.
//
// TkvIdIssuer hands out identifiers that no live object holds, one counter
// for all kinds, so that a value never names objects of two kinds at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/read_write_portal.h"
#include "engine/server_object.h"

namespace tabulon {

class TkvIdIssuer {
 public:
  // The first value issued follows last (0: starts at 1).
  explicit TkvIdIssuer(std::uint32_t last = 0) : next_(last) {}

  // A value in 1 to kLastEngineId (engine_types.h) that no issued,
  // unreleased value equals.
  std::uint32_t Issue();
  // The value may be issued again.
  void Release(std::uint32_t id);
  std::size_t LiveCount() const;

 private:
  mutable std::mutex mutex_;
  std::uint32_t next_ = 0;
  std::unordered_set<std::uint32_t> live_;
};

class TkvServerObjectList {
 public:
  TkvServerObjectList() = default;
  TkvServerObjectList(const TkvServerObjectList&) = delete;
  TkvServerObjectList& operator=(const TkvServerObjectList&) = delete;

  // Lists and registers object under its Id(). An entry of the same id is
  // an internal error.
  void Add(TkvServerObject::Ptr object);
  // The registered object with the id, or null.
  TkvServerObject::Ptr Resolve(std::uint32_t id) const;
  // Takes the id out of the registry; the object stays listed. Answers the
  // object, or null when the id was not registered.
  TkvServerObject::Ptr Unregister(std::uint32_t id);
  // Unlists the object (when it is the one listed under its id).
  void Remove(const TkvServerObject& object);
  // Listed objects, registered or not.
  std::size_t Count() const;
  // Every listed object, in the order they were added.
  std::vector<TkvServerObject::Ptr> Snapshot() const;

 private:
  struct Entry {
    TkvServerObject::Ptr object;
    std::uint64_t order = 0;
    bool registered = true;
  };
  mutable TkvReadWritePortal portal_;
  std::unordered_map<std::uint32_t, Entry> entries_;
  std::uint64_t nextOrder_ = 0;
};

}  // namespace tabulon
