// TkvLoggableComponent: a component that can write to the event log.
#pragma once

#include <atomic>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/component.h"
#include "base/format.h"

namespace tabulon {

class TkvBaseLog;

class TkvLoggableComponent : public TkvComponent {
 public:
  TkvLoggableComponent() = default;
  ~TkvLoggableComponent() override;

  // The log this component writes to; may be null. Setting it registers
  // this component with the log, so the pointer is cleared when the log
  // goes away. The log must not be destroyed while a write through this
  // component is running on another thread.
  TkvBaseLog* EventLog() const { return eventLog_.load(std::memory_order_acquire); }
  void SetEventLog(TkvBaseLog* log);

  // Writes reach the log only while this is true (default false).
  bool EventLogEnabled() const { return eventLogEnabled_.load(std::memory_order_acquire); }
  void SetEventLogEnabled(bool value) { eventLogEnabled_.store(value, std::memory_order_release); }

  // One time-stamped line, or the program text format filled with args.
  // Nothing unless EventLogEnabled() and a log is set. Never throw.
  void WriteLine(std::string_view text) const;
  void WriteFormattedLine(std::string_view format, std::initializer_list<TkvFormatArg> args) const;
  // Several lines under the log's one lock (a text starting with a blank is
  // a continuation line), and a hexadecimal dump of data under title; the
  // same condition. Never throw.
  void WriteLines(std::span<const std::string> texts) const;
  void WriteBlock(std::string_view title, std::span<const std::byte> data) const;

  // The error writer: writes whenever a log is set, whatever
  // EventLogEnabled says. For failures the operator must see (a transport
  // that could not start, refused control messages, the server's start and
  // stop), never for ordinary traffic. Never throw.
  void WriteErrorLine(std::string_view text) const;
  void WriteErrorFormattedLine(std::string_view format, std::initializer_list<TkvFormatArg> args) const;

 protected:
  // Clears the log reference when the log goes away. Derived classes that
  // override this call it too.
  void ComponentNotice(TkvComponent& sender, const TkvComponentNotice& notice) override;

 private:
  std::atomic<TkvBaseLog*> eventLog_{nullptr};
  std::atomic<bool> eventLogEnabled_{false};
};

}  // namespace tabulon
