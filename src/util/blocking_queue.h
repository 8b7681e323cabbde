// BlockingQueue: an unbounded first-in-first-out queue between threads.
//
// Thread-safe. put() never blocks; get() waits up to a time-out for an item. Waiting uses the
// real steady clock of the condition variable: a consumer's wait is a hand-over point, not a
// timing rule, so tests never need to move it with the fake clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace orvanta {

template <typename T>
class BlockingQueue {
 public:
  BlockingQueue() = default;
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  void put(T item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
  }

  // Waits up to `timeout` for an item; nullopt when none arrived.
  template <typename Rep, typename Period>
  std::optional<T> get(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [this] { return !items_.empty(); })) return std::nullopt;
    return pop_front_locked();
  }

  // Waits until an item arrives.
  T get() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !items_.empty(); });
    return *pop_front_locked();
  }

  std::optional<T> try_get() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return pop_front_locked();
  }

  // Removes and returns every waiting item, oldest first.
  std::vector<T> drain() {
    std::lock_guard lock(mutex_);
    std::vector<T> out(std::make_move_iterator(items_.begin()),
                       std::make_move_iterator(items_.end()));
    items_.clear();
    return out;
  }

  // A copy of the items waiting, oldest first, leaving them in place.
  std::vector<T> snapshot() const {
    std::lock_guard lock(mutex_);
    return std::vector<T>(items_.begin(), items_.end());
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  bool empty() const { return size() == 0; }

 private:
  std::optional<T> pop_front_locked() {
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;  // guarded by mutex_
};

}  // namespace orvanta
