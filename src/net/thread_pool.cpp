#include "net/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <utility>

#include "base/exceptions.h"

namespace tabulon {

struct TkvThreadPool::Core {
  std::mutex mutex;
  // The idle list's back is the most recently idled worker.
  std::vector<std::shared_ptr<TkvPooledThread>> busy;
  std::vector<std::shared_ptr<TkvPooledThread>> idle;
  std::deque<TkvThreadRequestItem> queue;
  std::uint32_t maxCount = kDefaultMaxCount;
  std::uint32_t initialCount = kDefaultInitialCount;
  bool initialSet = false;
  bool destroyed = false;
  // For the exception log line; cleared when Destroy ends, so a worker left
  // running past it never reaches the pool.
  TkvThreadPool* pool = nullptr;
  os::TkvEnvironment* environment = nullptr;
  std::condition_variable finished;
};

// A system thread that waits for work or its stop request, runs the item it
// was given and then whatever is queued, and goes idle in the same step in
// which it finds the queue empty. It keeps itself and the pool's core alive
// while it runs, so a worker that outlives Destroy ends safely.
class TkvPooledThread : public std::enable_shared_from_this<TkvPooledThread> {
 public:
  using Core = TkvThreadPool::Core;

  // Starts the thread; with an item it begins busy. Raises
  // std::system_error when no thread can be made, leaving item with the
  // caller. Call under the core's lock.
  static std::shared_ptr<TkvPooledThread> Start(const std::shared_ptr<Core>& core, TkvThreadRequestItem& item) {
    auto worker = std::make_shared<TkvPooledThread>();
    worker->hasWork_ = item.routine != nullptr;
    worker->item_ = std::move(item);
    try {
      worker->thread_ = core->environment->StartThread([worker, core] { worker->Main(*core); });
    } catch (...) {
      item = std::move(worker->item_);
      throw;
    }
    return worker;
  }

  // Gives an idle worker its next item. Call under the core's lock, then
  // Wake() after releasing it, so the worker does not wake only to wait
  // for the lock.
  void Give(TkvThreadRequestItem item) {
    item_ = std::move(item);
    hasWork_ = true;
    posted_.store(true, std::memory_order_release);
  }
  void Wake() { wake_.notify_one(); }
  // Marks the worker terminated and wakes it. Call under the core's lock.
  void RequestStop() {
    stop_ = true;
    wake_.notify_one();
  }
  bool DoneLocked() const { return done_; }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  void Abandon() {
    if (thread_.joinable()) thread_.detach();
  }

 private:
  void Main(Core& core) {
    std::unique_lock lock(core.mutex);
    for (;;) {
      wake_.wait(lock, [this] { return hasWork_ || stop_; });
      // An item already handed over runs even when the stop came with it:
      // the worker was busy with it; only the queue is given up.
      if (!hasWork_) break;
      TkvThreadRequestItem item = std::move(item_);
      hasWork_ = false;
      posted_.store(false, std::memory_order_relaxed);
      lock.unlock();
      Run(core, std::move(item));
      lock.lock();
      if (stop_) break;
      if (!core.queue.empty()) {
        item_ = std::move(core.queue.front());
        core.queue.pop_front();
        hasWork_ = true;
        continue;
      }
      auto self = std::find_if(core.busy.begin(), core.busy.end(), [this](const auto& w) { return w.get() == this; });
      if (self != core.busy.end()) {
        core.idle.push_back(std::move(*self));
        core.busy.erase(self);
      }
      // A worker that has just finished is the likeliest to get the next
      // item: it looks for one a little while before it sleeps, since
      // waking a sleeping thread costs more than a request's round trip.
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + kSpinBeforeSleep;
      while (!posted_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      lock.lock();
    }
    done_ = true;
    core.finished.notify_all();
    lock.unlock();
  }

  static void Run(Core& core, TkvThreadRequestItem item) {
    try {
      item.routine->RunRequest(std::move(item.data));
    } catch (...) {
      const std::string text = "Exception caught in TkvPooledThread.Execute: " + CurrentExceptionText();
      std::lock_guard lock(core.mutex);
      if (core.pool != nullptr) core.pool->WriteLine(text);
    }
  }

  static constexpr std::chrono::microseconds kSpinBeforeSleep{100};

  std::condition_variable wake_;
  bool hasWork_ = false;
  std::atomic<bool> posted_{false};
  bool stop_ = false;
  bool done_ = false;
  TkvThreadRequestItem item_;
  std::thread thread_;
};

TkvThreadPool::TkvThreadPool(os::TkvEnvironment* environment) : core_(std::make_shared<Core>()) {
  core_->pool = this;
  core_->environment = environment != nullptr ? environment : &os::TkvEnvironment::Default();
}

TkvThreadPool::~TkvThreadPool() { Destroy(); }

void TkvThreadPool::ProcessRequest(TkvRequestPtr data, TkvRequestRoutine& routine) {
  TkvThreadRequestItem item{std::move(data), &routine};
  std::unique_lock lock(core_->mutex);
  if (core_->destroyed) {
    lock.unlock();
    return;  // item freed here, outside the lock
  }
  if (!core_->idle.empty()) {
    std::shared_ptr<TkvPooledThread> worker = core_->idle.back();
    core_->idle.pop_back();
    worker->Give(std::move(item));
    core_->busy.push_back(worker);
    lock.unlock();
    worker->Wake();
    return;
  }
  if (core_->busy.size() + core_->idle.size() < core_->maxCount) {
    try {
      core_->busy.push_back(TkvPooledThread::Start(core_, item));
      return;
    } catch (const std::system_error&) {
      // No thread could be made: the item waits for a worker to free.
    }
  }
  core_->queue.push_back(std::move(item));
}

std::uint32_t TkvThreadPool::AvailableCapacity() const {
  std::lock_guard lock(core_->mutex);
  const std::size_t used = core_->busy.size() + core_->idle.size();
  return used >= core_->maxCount ? 0 : static_cast<std::uint32_t>(core_->maxCount - used);
}

std::uint32_t TkvThreadPool::BusyCount() const {
  std::lock_guard lock(core_->mutex);
  return static_cast<std::uint32_t>(core_->busy.size());
}

std::uint32_t TkvThreadPool::IdleCount() const {
  std::lock_guard lock(core_->mutex);
  return static_cast<std::uint32_t>(core_->idle.size());
}

std::size_t TkvThreadPool::QueuedCount() const {
  std::lock_guard lock(core_->mutex);
  return core_->queue.size();
}

std::uint32_t TkvThreadPool::MaxCount() const {
  std::lock_guard lock(core_->mutex);
  return core_->maxCount;
}

void TkvThreadPool::SetMaxCount(std::uint32_t count) {
  std::vector<std::shared_ptr<TkvPooledThread>> stopped;
  {
    std::lock_guard lock(core_->mutex);
    core_->maxCount = count;
    std::size_t total = core_->busy.size() + core_->idle.size();
    while (total > count && !core_->idle.empty()) {
      std::shared_ptr<TkvPooledThread> oldest = std::move(core_->idle.front());
      core_->idle.erase(core_->idle.begin());
      oldest->RequestStop();
      stopped.push_back(std::move(oldest));
      --total;
    }
  }
  // Idle workers end at once; they take the pool's lock on the way out, so
  // they are joined without it.
  for (const auto& worker : stopped) worker->Join();
}

std::uint32_t TkvThreadPool::InitialCount() const {
  std::lock_guard lock(core_->mutex);
  return core_->initialCount;
}

void TkvThreadPool::SetInitialCount(std::uint32_t count) {
  std::lock_guard lock(core_->mutex);
  if (core_->initialSet || core_->destroyed) return;
  core_->initialSet = true;
  core_->initialCount = count;
  const std::size_t total = core_->busy.size() + core_->idle.size();
  const std::size_t room = total >= core_->maxCount ? 0 : core_->maxCount - total;
  const std::size_t make = std::min<std::size_t>(count, room);
  for (std::size_t i = 0; i < make; ++i) {
    TkvThreadRequestItem none;
    try {
      core_->idle.push_back(TkvPooledThread::Start(core_, none));
    } catch (const std::system_error&) {
      break;
    }
  }
}

void TkvThreadPool::Destroy() {
  std::vector<std::shared_ptr<TkvPooledThread>> workers;
  std::deque<TkvThreadRequestItem> queued;
  std::unique_lock lock(core_->mutex);
  if (core_->destroyed) return;
  core_->destroyed = true;
  for (auto* list : {&core_->busy, &core_->idle}) {
    for (auto& worker : *list) {
      worker->RequestStop();
      workers.push_back(std::move(worker));
    }
    list->clear();
  }
  queued.swap(core_->queue);
  const auto allDone = [&] {
    return std::all_of(workers.begin(), workers.end(), [](const auto& w) { return w->DoneLocked(); });
  };
  core_->finished.wait_for(lock, std::chrono::milliseconds(kDestroyWaitMs), allDone);
  std::vector<bool> done;
  done.reserve(workers.size());
  for (const auto& worker : workers) done.push_back(worker->DoneLocked());
  // From here a worker still in its routine cannot reach this pool.
  core_->pool = nullptr;
  lock.unlock();
  for (std::size_t i = 0; i < workers.size(); ++i) {
    if (done[i]) {
      workers[i]->Join();
    } else {
      workers[i]->Abandon();
    }
  }
}

}  // namespace tabulon
