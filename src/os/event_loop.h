// TkvEventLoop: the tree's one event loop, the stand-in for a thread's
// hidden notification window. One thread runs it; it sleeps in epoll until
// something happens (a watched descriptor, a timer, a posted item) and
// never polls busily:
//
//   - sources: descriptors (sockets, a signalfd, ...) watched for reading
//     and writing, each with its handler;
//   - timers: periodic timerfds, each with its handler;
//   - posted items: numbered messages with two parameters (the notification
//     window's messages: 0 is the bare wake-up, 0x13F1 a lost connection,
//     ...) and plain tasks, queued from any thread behind one eventfd and
//     dispatched in posting order.
//
// A transport thread runs one per protocol; the server's main loop is one
// with a signal source added. Handlers run on the loop's thread, one at a
// time; an exception a handler lets escape leaves RunOnce and reaches the
// thread running the loop, which decides whether to go on.
//
// Thread-safety: Post, PostTask, Quit and ModifySource are safe from any
// thread. AddSource, AddTimer and SetTimerInterval are safe from any
// thread; RemoveSource removes a source whose handler may be running only
// when called on the loop's thread (or while no thread runs the loop).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace tabulon::os {

// One posted message: its number and parameters, as the Parts number them.
struct TkvPostedItem {
  std::uint32_t message = 0;  // 0: the wake-up, which asks for nothing
  std::uint64_t wParam = 0;
  std::int64_t lParam = 0;
};

// The events of a source, as bits.
namespace io_events {
inline constexpr std::uint32_t Readable = 1;
inline constexpr std::uint32_t Writable = 2;
inline constexpr std::uint32_t Closed = 4;  // the peer hung up
inline constexpr std::uint32_t Error = 8;
}  // namespace io_events

class TkvEventLoop {
 public:
  using SourceId = std::uint64_t;
  using IoHandler = std::function<void(std::uint32_t events)>;
  using TimerHandler = std::function<void()>;
  using PostHandler = std::function<void(const TkvPostedItem& item)>;
  using Task = std::function<void()>;

  TkvEventLoop() = default;
  TkvEventLoop(const TkvEventLoop&) = delete;
  TkvEventLoop& operator=(const TkvEventLoop&) = delete;
  // Closes the loop's own descriptors (epoll, eventfd, timerfds); the
  // sources' descriptors belong to their owners. Queued items are dropped.
  virtual ~TkvEventLoop() = default;

  // Watches fd for events (Readable, Writable; Closed and Error are always
  // reported). Answers 0 and sets id, or a Winsock error number. The fd
  // stays its owner's; remove the source before closing it.
  virtual int AddSource(int fd, std::uint32_t events, IoHandler handler, SourceId& id) = 0;
  // Changes the events watched (to ask for Writable while output waits).
  virtual int ModifySource(SourceId id, std::uint32_t events) = 0;
  // Stops watching a source or timer; its handler is not called afterwards.
  // Unknown ids are ignored.
  virtual void RemoveSource(SourceId id) = 0;

  // A periodic timer of intervalMs (clamped to 1 to 3 600 000); its
  // handler runs once per expiry, however many expiries passed meanwhile.
  virtual int AddTimer(std::uint32_t intervalMs, TimerHandler handler, SourceId& id) = 0;
  // Restarts the timer with a new interval (clamped as above).
  virtual int SetTimerInterval(SourceId id, std::uint32_t intervalMs) = 0;

  // Receives the posted items (set it before anything is posted).
  virtual void SetPostHandler(PostHandler handler) = 0;
  // Queues an item or a task and wakes the loop. Any thread; never blocks.
  virtual void Post(const TkvPostedItem& item) = 0;
  virtual void PostTask(Task task) = 0;

  // Waits up to timeoutMs (-1: until something happens) and dispatches
  // everything that is ready. Answers the number of events dispatched (0
  // when the time passed without any).
  virtual int RunOnce(int timeoutMs) = 0;
  // RunOnce(-1) until Quit.
  virtual void Run() = 0;
  // Makes Run return after the current dispatch. Any thread.
  virtual void Quit() = 0;
  virtual bool QuitRequested() const = 0;

  // An epoll loop; null and error set (a Winsock error number) when the
  // kernel refuses a descriptor.
  static std::unique_ptr<TkvEventLoop> Create(int& error);
};

}  // namespace tabulon::os
