/*
 * Multiplexes descriptors, periodic timers and posted work on one level-triggered epoll set.
 * Registration stores a source under a fresh id and gives epoll that id as its data; RunOnce turns
 * each reported id back into a handler and calls it with no lock held, so handlers may call back
 * into the loop. Posted work goes through a queue of its own, whose eventfd carries the reserved
 * id and leads to DrainPosted. One mutex guards the sources and the post handler, another the
 * queue, and the two are not held together.
 */
#include "os/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <variant>

#include "os/socket_errors.h"

namespace tabulon::os {

namespace {

constexpr std::uint32_t kMaxTimerMs = 3'600'000;
constexpr int kBatch = 64;
// The eventfd's own id; sources count from 1.
constexpr TkvEventLoop::SourceId kWakeId = 0;

// EPOLLRDHUP is requested even for an empty mask, so a peer's hang-up is still noticed; the kernel
// reports EPOLLHUP and EPOLLERR unasked.
std::uint32_t ToEpoll(std::uint32_t events) {
  std::uint32_t e = EPOLLRDHUP;
  if ((events & io_events::Readable) != 0) e |= EPOLLIN;
  if ((events & io_events::Writable) != 0) e |= EPOLLOUT;
  return e;
}

// Bits combine: EPOLLIN with EPOLLRDHUP gives Readable | Closed (5), so a handler can still read
// the last data before it closes.
std::uint32_t FromEpoll(std::uint32_t e) {
  std::uint32_t events = 0;
  if ((e & EPOLLIN) != 0) events |= io_events::Readable;
  if ((e & EPOLLOUT) != 0) events |= io_events::Writable;
  if ((e & (EPOLLHUP | EPOLLRDHUP)) != 0) events |= io_events::Closed;
  if ((e & EPOLLERR) != 0) events |= io_events::Error;
  return events;
}

// The lower clamp matters because an all-zero it_value would disarm the timerfd. 2500 ms becomes 2
// s and 500,000,000 ns, and the first expiry comes one full period after arming.
itimerspec Period(std::uint32_t ms) {
  ms = std::clamp<std::uint32_t>(ms, 1, kMaxTimerMs);
  itimerspec period{};
  period.it_interval.tv_sec = static_cast<time_t>(ms / 1000);
  period.it_interval.tv_nsec = static_cast<long>(ms % 1000) * 1'000'000L;
  period.it_value = period.it_interval;
  return period;
}

class TkvEpollLoop final : public TkvEventLoop {
 public:
  int Open() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    // Descriptors opened before a failing step are left to the destructor, which runs when Create
    // drops the loop.
    if (epoll_ < 0) return WinsockErrorOf(errno);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) return WinsockErrorOf(errno);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeId;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) return WinsockErrorOf(errno);
    return 0;
  }

  ~TkvEpollLoop() override {
    for (auto& [id, source] : sources_) {
      if (source.timer && source.fd >= 0) ::close(source.fd);
    }
    if (wake_ >= 0) ::close(wake_);
    if (epoll_ >= 0) ::close(epoll_);
  }

  int AddSource(int fd, std::uint32_t events, IoHandler handler, SourceId& id) override {
    Source source;
    source.fd = fd;
    source.io = std::make_shared<IoHandler>(std::move(handler));
    return Register(std::move(source), ToEpoll(events), id);
  }

  int ModifySource(SourceId id, std::uint32_t events) override {
    std::lock_guard lock(mutex_);
    auto it = sources_.find(id);
    // Timers are refused, since their mask must stay EPOLLIN. For other sources the new mask
    // replaces the old one: passing Writable alone stops Readable.
    if (it == sources_.end() || it->second.timer) return wsa::InvalidArgument;
    epoll_event ev{};
    ev.events = ToEpoll(events);
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, it->second.fd, &ev) != 0) return WinsockErrorOf(errno);
    return 0;
  }

  void RemoveSource(SourceId id) override {
    std::lock_guard lock(mutex_);
    auto it = sources_.find(id);
    if (it == sources_.end()) return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    if (it->second.timer) ::close(it->second.fd);
    sources_.erase(it);
  }

  int AddTimer(std::uint32_t intervalMs, TimerHandler handler, SourceId& id) override {
    const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) return WinsockErrorOf(errno);
    const itimerspec period = Period(intervalMs);
    if (::timerfd_settime(fd, 0, &period, nullptr) != 0) {
      const int e = WinsockErrorOf(errno);
      ::close(fd);
      return e;
    }
    Source source;
    source.fd = fd;
    source.timer = true;
    source.tick = std::make_shared<TimerHandler>(std::move(handler));
    const int e = Register(std::move(source), EPOLLIN, id);
    // Source does not own its descriptor, so a failed registration leaves the timerfd to be closed
    // here.
    if (e != 0) ::close(fd);
    return e;
  }

  int SetTimerInterval(SourceId id, std::uint32_t intervalMs) override {
    std::lock_guard lock(mutex_);
    auto it = sources_.find(id);
    if (it == sources_.end() || !it->second.timer) return wsa::InvalidArgument;
    const itimerspec period = Period(intervalMs);
    if (::timerfd_settime(it->second.fd, 0, &period, nullptr) != 0) return WinsockErrorOf(errno);
    return 0;
  }

  void SetPostHandler(PostHandler handler) override {
    std::lock_guard lock(mutex_);
    postHandler_ = std::make_shared<PostHandler>(std::move(handler));
  }

  void Post(const TkvPostedItem& item) override { Enqueue(Posted(item)); }
  void PostTask(Task task) override { Enqueue(Posted(std::move(task))); }

  int RunOnce(int timeoutMs) override {
    epoll_event events[kBatch];
    int n = 0;
    for (;;) {
      // At most kBatch events are taken per round; sources still ready are reported by the next
      // wait.
      n = ::epoll_wait(epoll_, events, kBatch, timeoutMs);
      if (n >= 0 || errno != EINTR) break;
    }
    int dispatched = 0;
    for (int i = 0; i < n; ++i) {
      const SourceId id = events[i].data.u64;
      if (id == kWakeId) {
        dispatched += DrainPosted();
        continue;
      }
      std::shared_ptr<IoHandler> io;
      std::shared_ptr<TimerHandler> tick;
      int timerFd = -1;
      {
        std::lock_guard lock(mutex_);
        auto it = sources_.find(id);
        // An earlier handler in this batch may have removed the source. Ids are not reused, so a
        // stale event cannot reach a newer source that got the same descriptor number.
        if (it == sources_.end()) continue;
        // Copying the shared pointers keeps the handler alive while it runs, even if it removes
        // its own source.
        io = it->second.io;
        tick = it->second.tick;
        if (it->second.timer) timerFd = it->second.fd;
      }
      ++dispatched;
      if (tick != nullptr) {
        std::uint64_t expirations = 0;
        // Reading resets the expiry count; otherwise the descriptor would stay ready. Three missed
        // periods thus give one call. EAGAIN means the timer was rearmed after epoll reported it,
        // so there is no expiry to deliver.
        if (::read(timerFd, &expirations, sizeof expirations) < 0 && errno == EAGAIN) continue;
        (*tick)();
      } else if (io != nullptr) {
        (*io)(FromEpoll(events[i].events));
      }
    }
    return dispatched;
  }

  void Run() override {
    while (!quit_.load(std::memory_order_acquire)) RunOnce(-1);
  }

  void Quit() override {
    // The flag is set before the wake-up; in the other order the loop could consume the wake-up,
    // still see false and sleep again. It is not reset, so a later Run returns at once.
    quit_.store(true, std::memory_order_release);
    Wake();
  }

  bool QuitRequested() const override { return quit_.load(std::memory_order_acquire); }

 private:
  struct Source {
    int fd = -1;
    bool timer = false;
    std::shared_ptr<IoHandler> io;
    std::shared_ptr<TimerHandler> tick;
  };
  using Posted = std::variant<TkvPostedItem, Task>;

  int Register(Source source, std::uint32_t epollEvents, SourceId& id) {
    // Held from the epoll call to the id assignment: an event that fires at once makes the loop
    // thread wait here, so it finds the source in the map and the caller's id already set.
    std::lock_guard lock(mutex_);
    const SourceId assigned = ++nextId_;
    epoll_event ev{};
    ev.events = epollEvents;
    ev.data.u64 = assigned;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, source.fd, &ev) != 0) return WinsockErrorOf(errno);
    sources_.emplace(assigned, std::move(source));
    id = assigned;
    return 0;
  }

  void Enqueue(Posted item) {
    {
      std::lock_guard lock(postedMutex_);
      posted_.push_back(std::move(item));
    }
    Wake();
  }

  void Wake() {
    const std::uint64_t one = 1;
    // A full counter (never reached in practice) still leaves it readable.
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }

  int DrainPosted() {
    std::uint64_t count = 0;
    // The counter is cleared before the queue is taken. A post landing in between joins this batch
    // and causes at most one empty round; clearing afterwards could swallow its wake-up and leave
    // the item waiting.
    [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof count);
    std::deque<Posted> batch;
    {
      std::lock_guard lock(postedMutex_);
      // Swapping frees the lock before anything runs, so tasks can post; what they post waits for
      // a later round.
      batch.swap(posted_);
    }
    std::shared_ptr<PostHandler> handler;
    {
      std::lock_guard lock(mutex_);
      handler = postHandler_;
    }
    int dispatched = 0;
    while (!batch.empty()) {
      Posted item = std::move(batch.front());
      batch.pop_front();
      ++dispatched;
      try {
        if (auto* task = std::get_if<Task>(&item)) {
          // An empty task is skipped, because calling an empty std::function throws.
          if (*task) (*task)();
        } else if (handler != nullptr && *handler) {
          (*handler)(std::get<TkvPostedItem>(item));
        }
      } catch (...) {
        // The items after the one that raised still run when the loop
        // goes on: put them back first.
        std::lock_guard lock(postedMutex_);
        // Moving from the back to the front keeps posting order: with B, C left and D newly
        // queued, the queue becomes B, C, D. The item that raised was already popped and is not
        // run again.
        while (!batch.empty()) {
          posted_.push_front(std::move(batch.back()));
          batch.pop_back();
        }
        // The eventfd was already read, so without a new wake-up the restored items could wait
        // indefinitely.
        Wake();
        throw;
      }
    }
    return dispatched;
  }

  int epoll_ = -1;
  int wake_ = -1;
  std::atomic<bool> quit_{false};
  // Guards sources_, nextId_ and postHandler_.
  std::mutex mutex_;
  std::unordered_map<SourceId, Source> sources_;
  SourceId nextId_ = 0;
  std::shared_ptr<PostHandler> postHandler_;
  std::mutex postedMutex_;
  std::deque<Posted> posted_;
};

}  // namespace

std::unique_ptr<TkvEventLoop> TkvEventLoop::Create(int& error) {
  auto loop = std::make_unique<TkvEpollLoop>();
  error = loop->Open();
  if (error != 0) return nullptr;
  return loop;
}

}  // namespace tabulon::os
