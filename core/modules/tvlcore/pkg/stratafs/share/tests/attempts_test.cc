// The guess limits on a clock the test moves.
#include <gtest/gtest.h>

#include "core/modules/tvlcore/pkg/stratafs/share/attempts.h"

namespace tvl::stratafs::sfsshare {
namespace {

// Each test hands AttemptLimiter a clock lambda that reads the local variable now, so no test
// sleeps and lock lengths are compared to the millisecond. Fail and Succeed change a key's state,
// and LockedFor returns the milliseconds left, with 0 for a free key.
TEST(AttemptLimiterTest, LocksAfterEveryRoundLongerEachTimeUpToTheCap) {
  int64_t now = 1'000'000;
  AttemptLimiter l({.per_round = 3, .first_lock_ms = 1000, .factor = 10, .max_lock_ms = 50'000},
                   [&] { return now; });
  // The lock grows by factor 10 from 1000 to 10'000; the next step, 100'000, is cut to max_lock_ms
  // and stays at 50'000.
  const int64_t want[] = {1000, 10'000, 50'000, 50'000};
  for (int64_t lock : want) {
    SCOPED_TRACE(lock);
    for (int i = 0; i < 2; ++i) l.Fail("s|a");
    EXPECT_EQ(l.LockedFor("s|a"), 0) << "the round is not complete";
    l.Fail("s|a");
    EXPECT_EQ(l.LockedFor("s|a"), lock);
    EXPECT_EQ(l.LockedFor("s|b"), 0) << "another address is not locked";
    EXPECT_EQ(l.LockedFor("t|a"), 0) << "another share is not locked";
    now += lock - 1;
    EXPECT_EQ(l.LockedFor("s|a"), 1);
    now += 1;
    EXPECT_EQ(l.LockedFor("s|a"), 0) << "the lock ends";
  }
}

TEST(AttemptLimiterTest, ASuccessForgetsTheKey) {
  int64_t now = 5;
  AttemptLimiter l({.per_round = 2, .first_lock_ms = 100}, [&] { return now; });
  l.Fail("k");
  l.Succeed("k");
  // With per_round 2 this call would lock if the failure before Succeed still counted.
  l.Fail("k");
  EXPECT_EQ(l.LockedFor("k"), 0);
  l.Fail("k");
  EXPECT_EQ(l.LockedFor("k"), 100);
}

TEST(AttemptLimiterTest, KeepsAtMostItsKeysAndDropsSpentOnesFirst) {
  int64_t now = 0;
  AttemptLimiter l({.per_round = 2, .first_lock_ms = 1000, .max_keys = 3}, [&] { return now; });
  l.Fail("locked");
  l.Fail("locked");  // locked until 1000
  now = 10;
  l.Fail("a");
  now = 20;
  l.Fail("b");
  now = 30;
  l.Fail("c");  // full: the oldest with a count goes ("a"), never the running lock
  // Locked at 0 for 1000 ms and read at 30.
  EXPECT_EQ(l.LockedFor("locked"), 970);
  l.Fail("b");
  EXPECT_EQ(l.LockedFor("b"), 1000) << "b kept its count";
}

}  // namespace
}  // namespace tvl::stratafs::sfsshare
