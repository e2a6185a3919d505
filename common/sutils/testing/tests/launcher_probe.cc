// A test program for the test launcher's own tests (launcher_test.cc), built with the
// same main() as every test program. It runs $TVL_PROBE_START (a shell command that
// starts daemons and records them), then ends as $TVL_PROBE_END says: "exit" (the test
// passes), "crash" (abort) or "hang" (until it is killed). Without TVL_PROBE_START it
// skips.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

TEST(Probe, StartsDaemonsThenEnds) {
  const char* start = std::getenv("TVL_PROBE_START");
  if (start == nullptr) GTEST_SKIP() << "started only by the launcher's tests";
  ASSERT_EQ(std::system(start), 0) << start;
  const char* end_env = std::getenv("TVL_PROBE_END");
  const std::string end = end_env != nullptr ? end_env : "exit";
  if (end == "crash") std::abort();
  if (end == "hang") {
    for (;;) ::pause();
  }
}
