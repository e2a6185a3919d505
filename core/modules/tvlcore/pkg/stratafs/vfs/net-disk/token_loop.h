// The background task of a cloud-drive mount (its token refresh): started once when the
// mount is assembled, asked to stop when the mount goes, and awaited by Destroy.
#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

#include "common/concurrent/safe_go.h"

namespace tvl::stratafs::netdisk {

class TokenLoop {
 public:
  TokenLoop() = default;
  TokenLoop(const TokenLoop&) = delete;
  TokenLoop& operator=(const TokenLoop&) = delete;
  ~TokenLoop() { stop_.request_stop(); }

  // Runs `fn(stop)` on a background task of its own. `fn` keeps its mount alive (it holds
  // a shared pointer), so the loop outlives the task.
  template <class F>
  void Start(F fn) {
    {
      std::lock_guard lk(mu_);
      running_ = true;
    }
    concurrent::SafeGo(stop_.get_token(), [this, fn = std::move(fn)](std::stop_token stop) mutable {
      struct Ended {
        TokenLoop* loop;
        ~Ended() {
          std::lock_guard lk(loop->mu_);
          loop->running_ = false;
          loop->cv_.notify_all();
        }
      } ended{this};
      fn(std::move(stop));
    });
  }

  // Asks the task to stop and waits for its end: at once unless a refresh is under way
  // (bounded by the client's limits).
  void StopAndWait() {
    stop_.request_stop();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !running_; });
  }

 private:
  std::stop_source stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
};

}  // namespace tvl::stratafs::netdisk
