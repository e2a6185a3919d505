// Claims of one task made at the same moment from several threads, for the stores'
// tests: exactly one of them may win.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "common/tvlerrors/error.h"

namespace tvl::taskcenter::testing {

struct ClaimRace {
  int won = 0;
  int lost = 0;    // answered false: a losing claim is an answer, not an error
  int failed = 0;  // answered with an error
};

// Starts `workers` threads that wait for one signal and then each call `claim` once.
inline ClaimRace RaceClaims(int workers, const std::function<tvl::Result<bool>()>& claim) {
  std::atomic<int> won{0}, lost{0}, failed{0};
  std::atomic<bool> go{false};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < workers; ++i) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        auto r = claim();
        ++(!r ? failed : *r ? won : lost);
      });
    }
    go = true;
  }
  return {won.load(), lost.load(), failed.load()};
}

}  // namespace tvl::taskcenter::testing
