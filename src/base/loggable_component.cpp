/*
 * Passes a component's lines on to the log it is attached to and drops them when there is none.
 * The ordinary writers test the enabled flag first and then load the pointer once, so the null
 * test and the call use the same value; the error writers skip the flag. SetEventLog and
 * ComponentNotice both change that pointer and keep the registration with the log in step with it.
 */
#include "base/loggable_component.h"

#include "base/event_log.h"

namespace tabulon {

TkvLoggableComponent::~TkvLoggableComponent() {
  // The component base unlinks this object from the log as well; clearing
  // the pointer first keeps a late writer from reaching it meanwhile.
  eventLog_.store(nullptr, std::memory_order_release);
}

void TkvLoggableComponent::SetEventLog(TkvBaseLog* log) {
  TkvBaseLog* old = eventLog_.exchange(log, std::memory_order_acq_rel);
  // Setting the log that is already in place ends here, so it is not registered a second time.
  if (old == log) return;
  if (old != nullptr) old->UnregisterDependent(*this);
  if (log != nullptr) log->RegisterDependent(*this);
}

void TkvLoggableComponent::WriteLine(std::string_view text) const {
  if (!EventLogEnabled()) return;
  if (TkvBaseLog* log = EventLog()) log->WriteLine(text);
}

void TkvLoggableComponent::WriteFormattedLine(std::string_view format,
                                              std::initializer_list<TkvFormatArg> args) const {
  if (!EventLogEnabled()) return;
  if (TkvBaseLog* log = EventLog()) log->WriteFormattedLine(format, args);
}

void TkvLoggableComponent::WriteLines(std::span<const std::string> texts) const {
  if (!EventLogEnabled()) return;
  if (TkvBaseLog* log = EventLog()) log->WriteLines(texts);
}

void TkvLoggableComponent::WriteBlock(std::string_view title, std::span<const std::byte> data) const {
  if (!EventLogEnabled()) return;
  if (TkvBaseLog* log = EventLog()) {
    try {
      log->WriteBlock(title, data);
    } catch (...) {
    }
  }
}

void TkvLoggableComponent::WriteErrorLine(std::string_view text) const {
  if (TkvBaseLog* log = EventLog()) log->WriteLine(text);
}

void TkvLoggableComponent::WriteErrorFormattedLine(std::string_view format,
                                                   std::initializer_list<TkvFormatArg> args) const {
  if (TkvBaseLog* log = EventLog()) log->WriteFormattedLine(format, args);
}

void TkvLoggableComponent::ComponentNotice(TkvComponent& sender, const TkvComponentNotice& notice) {
  if (notice.kind != TkvNoticeKind::GoingAway) return;
  TkvBaseLog* expected = EventLog();
  if (expected == nullptr || static_cast<TkvComponent*>(expected) != &sender) return;
  // Clears the pointer only if it still holds the log that is going away. A log set by another
  // thread since the load above stays in place, and nothing is unregistered here.
  if (eventLog_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) {
    sender.UnregisterDependent(*this);
  }
}

}  // namespace tabulon
