// Waiting in tests for something another thread or process brings about.
//
//   ASSERT_TRUE(tvl::sutils::testing::WaitUntil([&] { return seen.load() == 3; }));
//
// The condition is asked again every `poll` until it holds or `limit` has passed; it
// is asked once more at the end, so a condition that came true at the last moment
// counts. Use it only where no event can be waited on directly.
#pragma once

#include <chrono>
#include <thread>

namespace tvl::sutils::testing {

template <class Pred>
bool WaitUntil(Pred&& pred, std::chrono::milliseconds limit = std::chrono::seconds(10),
               std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(poll);
  }
  return pred();
}

}  // namespace tvl::sutils::testing
