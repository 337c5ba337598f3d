/*
 * Tasks pass from posting threads to the draining thread through one deque under one mutex. Tasks
 * and the wake handler run outside that mutex, so they may call back into the queue.
 */
#include "base/main_thread_queue.h"

#include <utility>

namespace tabulon {

void TkvMainThreadQueue::Post(Task task) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    wake = wake_;
  }
  posted_.notify_all();
  if (wake) wake();
}

std::size_t TkvMainThreadQueue::Drain() {
  std::deque<Task> batch;
  {
    std::lock_guard lock(mutex_);
    // Taking the whole deque at once bounds the pass: what a running task posts waits for the next
    // Drain.
    batch.swap(tasks_);
  }
  std::size_t ran = 0;
  for (Task& task : batch) {
    try {
      if (task) task();
    } catch (...) {
      // The posting side decides what a failure means; the loop goes on.
    }
    ++ran;
  }
  return ran;
}

bool TkvMainThreadQueue::WaitForTask(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return posted_.wait_for(lock, limit, [this] { return !tasks_.empty(); });
}

std::size_t TkvMainThreadQueue::Pending() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

void TkvMainThreadQueue::SetWakeHandler(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

}  // namespace tabulon
