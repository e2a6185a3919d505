// Wrong-guess limits for secrets that visitors type (share verify codes, basic
// authentication): after every `per_round` failures in a row of one key the key is
// locked, first for `first_lock_ms`, each further lock `factor` times longer, never
// longer than `max_lock_ms`. A success
// forgets the key. Keys are chosen by the caller (a share together with a client
// address, so one visitor cannot lock a share for everybody else).
//
// At most `max_keys` keys are remembered: when full, keys with neither a running lock
// nor a wrong guess in their round go first, then the oldest key without a running
// lock, and only when every key is locked the oldest of all. Thread-safe; time comes
// from the clock given at construction.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tvl::attempts {

class AttemptLimiter {
 public:
  struct Policy {
    int per_round = 5;
    int64_t first_lock_ms = 60'000;
    int64_t factor = 5;
    int64_t max_lock_ms = 86'400'000;
    size_t max_keys = 10'000;
  };
  AttemptLimiter(Policy p, std::function<int64_t()> now_ms) : p_(p), now_(std::move(now_ms)) {}
  AttemptLimiter(const AttemptLimiter&) = delete;
  AttemptLimiter& operator=(const AttemptLimiter&) = delete;

  // Milliseconds the key stays locked; 0 when a guess may be tried.
  int64_t LockedFor(std::string_view key);
  // A wrong guess; locks the key when it completes a round.
  void Fail(std::string_view key);
  // A right guess: the key starts afresh.
  void Succeed(std::string_view key);

 private:
  struct Entry {
    int fails = 0;        // in the current round
    int locks = 0;        // locks so far
    int64_t until = 0;    // end of the current lock
    int64_t touched = 0;  // last change
  };
  void MakeRoom(int64_t now);

  Policy p_;
  std::function<int64_t()> now_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> keys_;
};

}  // namespace tvl::attempts
