// Announcing blocking calls.
//
// Code that may wait for a while (a database transaction, a child program, a call
// through the blocking HTTP client, a body read, a sleep) marks the wait with a
// ScopedBlocking on the stack:
//
//   {
//     tvl::concurrent::ScopedBlocking blocking;
//     rows = tx.Exec(...);
//   }
//
// The marker itself costs two thread-local reads when nobody watches. A thread
// pool or an event loop that runs such code installs a BlockingObserver on its
// threads and learns at once that the thread stopped working (the web layer's
// handler pool starts another thread in its place instead of guessing from a
// timer). Code that must never wait (a route declared non-blocking, running on an
// I/O thread) runs under a ScopedDisallowBlocking: a marker entered there is a
// programming error, reported through the violation handler (in builds without
// NDEBUG, or after EnableBlockingChecks(true), it throws BlockingViolation, which
// the request guard turns into a failed request that tests see).
//
// Header-only; every function is for the calling thread only unless it says so.
#pragma once

#include <atomic>
#include <stdexcept>

namespace tvl::concurrent {

// Told when the thread it is installed on enters and leaves a blocking section.
// Nested markers report only the outermost one. Called on that thread.
class BlockingObserver {
 public:
  virtual ~BlockingObserver() = default;
  virtual void BlockingStarted() = 0;
  virtual void BlockingEnded() = 0;
};

// Thrown by a ScopedBlocking entered under ScopedDisallowBlocking while checks are on.
class BlockingViolation : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

namespace blocking_internal {
struct ThreadState {
  BlockingObserver* observer = nullptr;
  int depth = 0;       // nested ScopedBlocking
  int disallowed = 0;  // nested ScopedDisallowBlocking
};
inline thread_local ThreadState tls;
#ifdef NDEBUG
inline std::atomic<bool> checks{false};
#else
inline std::atomic<bool> checks{true};
#endif
}  // namespace blocking_internal

// Installs (or, with nullptr, removes) the observer of the calling thread. The
// observer must outlive its installation.
inline void SetBlockingObserver(BlockingObserver* o) { blocking_internal::tls.observer = o; }

// Turns the check of ScopedDisallowBlocking on or off for the whole process
// (default: on without NDEBUG). Thread-safe.
inline void EnableBlockingChecks(bool on) { blocking_internal::checks.store(on, std::memory_order_relaxed); }

// True while the calling thread is inside a ScopedBlocking.
inline bool InBlockingSection() { return blocking_internal::tls.depth > 0; }

class ScopedBlocking {
 public:
  // Throws BlockingViolation when blocking is disallowed here and checks are on.
  ScopedBlocking() {
    auto& t = blocking_internal::tls;
    if (t.disallowed > 0 && blocking_internal::checks.load(std::memory_order_relaxed))
      throw BlockingViolation("a blocking call on a thread that must not block");
    if (t.depth++ == 0 && t.observer) t.observer->BlockingStarted();
  }
  ~ScopedBlocking() {
    auto& t = blocking_internal::tls;
    if (--t.depth == 0 && t.observer) t.observer->BlockingEnded();
  }
  ScopedBlocking(const ScopedBlocking&) = delete;
  ScopedBlocking& operator=(const ScopedBlocking&) = delete;
};

// Marks a section in which nothing may block (see above).
class ScopedDisallowBlocking {
 public:
  ScopedDisallowBlocking() { ++blocking_internal::tls.disallowed; }
  ~ScopedDisallowBlocking() { --blocking_internal::tls.disallowed; }
  ScopedDisallowBlocking(const ScopedDisallowBlocking&) = delete;
  ScopedDisallowBlocking& operator=(const ScopedDisallowBlocking&) = delete;
};

}  // namespace tvl::concurrent
