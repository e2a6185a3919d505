// A lock for state held a moment at a time, by threads that seldom meet on it.
#pragma once

#include <atomic>
#include <thread>

namespace tvl::concurrent {

// Taking it free is one atomic exchange and giving it back one store, where a
// std::mutex costs a library call and its checks each way. Hold it only for a few
// instructions or one short system call, never across a wait. A taker that finds it
// held spins a little, then yields the processor until it is free: its holder may
// have lost its CPU. Meets the Lockable requirements (std::lock_guard, std::unique_lock).
class SpinLock {
 public:
  bool try_lock() noexcept { return !held_.exchange(true, std::memory_order_acquire); }
  void lock() noexcept {
    for (int spins = 0; !try_lock();) {
      while (held_.load(std::memory_order_relaxed)) {
        if (spins < 200) {
          ++spins;
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

}  // namespace tvl::concurrent
