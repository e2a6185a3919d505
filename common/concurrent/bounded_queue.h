// A bounded queue of shared items between one producer and one consumer thread:
// Push waits while the queue is full, Pop while it is empty; Close wakes both, after
// which Push refuses and Pop drains what is left, then gives nullptr.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace tvl::concurrent {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t cap) : cap_(cap) {}
  // False once closed (the item is dropped).
  bool Push(std::shared_ptr<T> item) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return q_.size() < cap_ || closed_; });
    if (closed_) return false;
    q_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }
  // The next item; nullptr once closed and empty.
  std::shared_ptr<T> Pop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return nullptr;
    auto item = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return item;
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<T>> q_;
  size_t cap_;
  bool closed_ = false;
};

}  // namespace tvl::concurrent
