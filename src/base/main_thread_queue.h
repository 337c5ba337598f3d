// TkvMainThreadQueue: work that other threads hand to the main (console)
// thread. The engine's garbage collection posts its notice here from its
// timer thread; the main thread's loop drains the queue, so the handlers
// run on the main thread only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace tabulon {

class TkvMainThreadQueue {
 public:
  using Task = std::function<void()>;

  TkvMainThreadQueue() = default;
  TkvMainThreadQueue(const TkvMainThreadQueue&) = delete;
  TkvMainThreadQueue& operator=(const TkvMainThreadQueue&) = delete;

  // Queues task; any thread. Calls the wake handler, if set, afterwards.
  void Post(Task task);
  // Runs every task queued now, in order, on the calling thread, and
  // answers how many ran. A task that throws is dropped; the rest run.
  std::size_t Drain();
  // Waits until a task is queued or the time is up; answers whether one is.
  bool WaitForTask(std::chrono::milliseconds limit);
  std::size_t Pending() const;

  // Called after each Post, on the posting thread, so that an event loop
  // can wake its main thread (an eventfd write, for instance). Set it before
  // other threads post.
  void SetWakeHandler(std::function<void()> wake);

 private:
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<Task> tasks_;
  std::function<void()> wake_;
};

}  // namespace tabulon
