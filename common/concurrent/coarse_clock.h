// A cheap reading of the steady clock for deadlines and ends.
//
// CoarseNow is the steady clock as of the kernel's last tick (CLOCK_MONOTONIC_COARSE):
// read from the kernel's shared page alone, without the processor's time-stamp
// counter, whose ordered read waits for the loads before it (over a hundred cycles a
// read under load, against about fifteen). It lags the steady clock by up to a tick;
// a deadline of CoarseNow() + d + CoarseSlack() is never earlier than one of
// steady_clock::now() + d, and at most a few milliseconds later. The wall clock's
// coarse reading (CLOCK_REALTIME_COARSE) moves on the same ticks and takes the same
// slack. Durations that are reported (a request's time) come from the steady clock
// itself.
#pragma once

#include <time.h>

#include <chrono>

namespace tvl::concurrent {

inline std::chrono::steady_clock::time_point CoarseNow() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                      std::chrono::nanoseconds(ts.tv_nsec)));
}

// Two of the coarse clocks' ticks: one they may lag, one more for a tick the kernel
// took late.
inline std::chrono::steady_clock::duration CoarseSlack() {
  static const std::chrono::steady_clock::duration slack = [] {
    timespec res{};
    if (::clock_getres(CLOCK_MONOTONIC_COARSE, &res) != 0 || (res.tv_sec == 0 && res.tv_nsec == 0))
      return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::milliseconds(20));
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        2 * (std::chrono::seconds(res.tv_sec) + std::chrono::nanoseconds(res.tv_nsec)));
  }();
  return slack;
}

}  // namespace tvl::concurrent
