// Monitors and extenders: the hooks through which a component (the security
// check) watches the engine's objects.
//
// A monitor registers with one server engine and declares the object kinds
// it is interested in. When the engine makes an object of such a kind it asks
// the monitor for an extender; the extender is attached to that object for
// its life and hears the actions of the operations on it.
#pragma once

#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>

#include "base/component_state.h"
#include "base/loggable_component.h"
#include "engine/api/engine_types.h"

namespace tabulon {

class TkvBaseServerEngine;
class TkvServerObject;

// A set of action codes (0 to 79). The empty set stands for every action.
class TkvEngineActionSet {
 public:
  TkvEngineActionSet() = default;
  TkvEngineActionSet(std::initializer_list<int> actions);

  // Codes outside 0..79 are ignored.
  void Add(int action);
  void Remove(int action);
  // Whether the code is in the set (never for codes outside 0..79).
  bool Holds(int action) const;
  bool IsEmpty() const { return bits_.none(); }
  // Whether an extender with this set hears the action: an empty set hears
  // every action below 80, a non-empty one only its own.
  bool Hears(int action) const;

 private:
  std::bitset<engine_action::kSetSize> bits_;
};

// A hook attached to one engine object at creation. Extenders are shared by
// the object and whoever made them; they must be safe to call from any
// thread (the object's operations are serialised by its client's padlock,
// but different objects run in parallel).
class TkvBaseEngineExtender {
 public:
  TkvBaseEngineExtender() = default;
  explicit TkvBaseEngineExtender(TkvEngineActionSet actions) : actions_(actions) {}
  TkvBaseEngineExtender(const TkvBaseEngineExtender&) = delete;
  TkvBaseEngineExtender& operator=(const TkvBaseEngineExtender&) = delete;
  virtual ~TkvBaseEngineExtender() = default;

  const TkvEngineActionSet& Actions() const { return actions_; }

  // The object is about to perform (or has performed, or failed) the action.
  // Answers 0 to allow, or the result code that ends the operation. Must not
  // throw (an exception is turned into its result code by the engine).
  virtual std::int32_t Notify(TkvServerObject& object, int action) = 0;

 protected:
  void SetActions(TkvEngineActionSet actions) { actions_ = actions; }

 private:
  TkvEngineActionSet actions_;
};

// Which object kinds a monitor watches.
class TkvInterestStructure {
 public:
  void Add(TkvServerObjectKind kind) { kinds_.set(static_cast<std::size_t>(kind)); }
  void Remove(TkvServerObjectKind kind) { kinds_.reset(static_cast<std::size_t>(kind)); }
  bool Holds(TkvServerObjectKind kind) const { return kinds_.test(static_cast<std::size_t>(kind)); }

 private:
  std::bitset<kServerObjectKindCount> kinds_;
};

class TkvBaseEngineMonitor : public TkvLoggableComponent {
 public:
  TkvBaseEngineMonitor() = default;
  // Unregisters from its engine.
  ~TkvBaseEngineMonitor() override;

  // The engine watched. Setting it unregisters from the previous engine and
  // registers with the new one (null: none). Called on the console thread.
  TkvBaseServerEngine* ServerEngine() const { return engine_; }
  void SetServerEngine(TkvBaseServerEngine* engine);

  const TkvInterestStructure& Interest() const { return interest_; }

  // The name that log lines about this monitor show.
  virtual std::string ClassName() const { return "TkvBaseEngineMonitor"; }

  // Makes the extender for a newly made object of a kind this monitor is
  // interested in; null for none. The object is not yet visible to clients.
  // May throw: the engine logs "Monitor [%s] exception, ...: %s" and makes
  // the object without this monitor's extender.
  virtual std::shared_ptr<TkvBaseEngineExtender> MakeExtender(TkvServerObject& object) = 0;

  // The engine's walk sets every monitor to each state it steps through,
  // last registered first. Raising aborts the engine's walk.
  virtual void SetMonitorState(TkvComponentState state) { state_ = state; }
  TkvComponentState MonitorState() const { return state_; }

 protected:
  TkvInterestStructure& MutableInterest() { return interest_; }
  void ComponentNotice(TkvComponent& sender, const TkvComponentNotice& notice) override;

 private:
  TkvBaseServerEngine* engine_ = nullptr;
  TkvInterestStructure interest_;
  TkvComponentState state_ = TkvComponentState::Inactive;
};

// Asks the extenders of one object, in the order they were attached, about
// action: an extender whose set does not hear the action is skipped; the
// first non-zero answer makes every extender before it (whatever its set)
// hear failAction, and is the answer. 0 when all allow. An extender that
// throws answers the exception's result code.
std::int32_t NotifyExtenders(std::span<const std::shared_ptr<TkvBaseEngineExtender>> extenders,
                             TkvServerObject& object, int action, int failAction);

}  // namespace tabulon
