// An ErrGroup whose members run at most `limit` at once: Go waits until a running
// member has ended. A member that crashes is reported like SafeGo's and counts as
// having returned no error (SafeGoWithErrGroup). Wait returns the first error.
//
//   tvl::concurrent::BoundedGroup g(4);
//   for (auto& s : spaces) g.Go([&s] { return Migrate(s); });   // waits while 4 run
//   tvl::Status first = g.Wait();
//
// Go and Wait are called by the owner's thread; the destructor waits like Wait.
#pragma once

#include <cstddef>
#include <functional>
#include <semaphore>

#include "common/concurrent/safe_go.h"

namespace tvl::concurrent {

class BoundedGroup {
 public:
  explicit BoundedGroup(std::ptrdiff_t limit) : slots_(limit < 1 ? 1 : limit) {}
  BoundedGroup(const BoundedGroup&) = delete;
  BoundedGroup& operator=(const BoundedGroup&) = delete;
  ~BoundedGroup() { (void)Wait(); }

  void Go(std::function<Status()> task) {
    slots_.acquire();
    SafeGoWithErrGroup(group_, [this, task = std::move(task)]() -> Status {
      struct Release {
        std::counting_semaphore<>& s;
        ~Release() { s.release(); }
      } release{slots_};
      return task();
    });
  }
  Status Wait() { return group_.Wait(); }

 private:
  std::counting_semaphore<> slots_;
  ErrGroup group_;  // after the slots: its destructor waits for members using them
};

}  // namespace tvl::concurrent
