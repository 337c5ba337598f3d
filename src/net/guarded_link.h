// TkvGuardedLink: a pointer to another component that requests use on many
// threads at once and that is changed rarely (set while inactive, cleared
// when the component goes away). A request holds a Use for as long as it
// works through the pointer; changing the pointer waits until every Use of
// the old value has ended, so the component is never dropped under a
// request. A Use costs two atomic operations and never blocks; only the
// change waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tabulon {

template <class T>
class TkvGuardedLink {
 public:
  TkvGuardedLink() = default;
  TkvGuardedLink(const TkvGuardedLink&) = delete;
  TkvGuardedLink& operator=(const TkvGuardedLink&) = delete;

  class Use {
   public:
    explicit Use(TkvGuardedLink& link) : link_(link) {
      // Counted in the current epoch; a change that flips the epoch
      // meanwhile sends the use to the new one, so a change waits only for
      // uses that may have seen the old value.
      for (;;) {
        epoch_ = link_.epoch_.load(std::memory_order_seq_cst);
        link_.users_[epoch_].fetch_add(1, std::memory_order_seq_cst);
        if (link_.epoch_.load(std::memory_order_seq_cst) == epoch_) break;
        link_.Leave(epoch_);
      }
      value_ = link_.value_.load(std::memory_order_seq_cst);
    }
    ~Use() { link_.Leave(epoch_); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    T* get() const { return value_; }
    T* operator->() const { return value_; }
    explicit operator bool() const { return value_ != nullptr; }

   private:
    TkvGuardedLink& link_;
    unsigned epoch_ = 0;
    T* value_ = nullptr;
  };

  // The value now, without holding it (for a look that does not use it).
  T* Peek() const { return value_.load(std::memory_order_acquire); }

  // Sets the link and waits until no Use that may have seen the old value
  // remains (later uses do not hold it up); answers the old value. Must not
  // be called while the calling thread holds a Use of this link. Changes
  // are serialised with each other.
  T* Exchange(T* value) {
    std::lock_guard serial(changeMutex_);
    T* old = value_.exchange(value, std::memory_order_seq_cst);
    const unsigned previous = epoch_.load(std::memory_order_seq_cst);
    waiting_.store(true, std::memory_order_seq_cst);
    epoch_.store(previous ^ 1u, std::memory_order_seq_cst);
    {
      std::unique_lock lock(mutex_);
      drained_.wait(lock, [&] { return users_[previous].load(std::memory_order_seq_cst) == 0; });
    }
    waiting_.store(false, std::memory_order_seq_cst);
    return old;
  }

 private:
  void Leave(unsigned epoch) {
    if (users_[epoch].fetch_sub(1, std::memory_order_seq_cst) == 1 && waiting_.load(std::memory_order_seq_cst)) {
      std::lock_guard lock(mutex_);
      drained_.notify_all();
    }
  }

  std::atomic<T*> value_{nullptr};
  std::atomic<unsigned> epoch_{0};
  std::atomic<std::uint32_t> users_[2] = {0, 0};
  std::atomic<bool> waiting_{false};
  std::mutex changeMutex_;
  std::mutex mutex_;
  std::condition_variable drained_;
};

}  // namespace tabulon
