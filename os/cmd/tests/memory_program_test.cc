// The OS service's resident memory after large request bodies, through the real
// program as `make run` starts it: a sandbox root with the virtual appliance, normal
// mode.
#include <chrono>

#include <gtest/gtest.h>

#include "common/sutils/testing/processes.h"
#include "common/sutils/testing/sanitizers.h"
#include "os/cmd/server.h"
#include "os/cmd/tests/large_bodies.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/system_pool.h"
#include "os/cmd/tests/test_util.h"

namespace tvl::cmd {
namespace {

using namespace testutil;
using namespace std::chrono_literals;
using sutils::testing::ResidentKiB;

TEST(OSMemoryProgramTest, MemoryOfLargeBodiesGoesBackToTheSystem) {
  TempRoot root;
  const int port = FreePort();
  std::optional<OSProgram> program;
  ASSERT_TRUE(StartNormalProgram(root, port, program));

  const std::string who = "x-username: alice\r\nx-namespace: main\r\n";
  constexpr size_t kBody = 7u << 20;
  // One of each first: what stays for good (pool session, caches) is made here.
  ASSERT_EQ(SendLargeListings(port, who, 1, 2, kBody), 2);
  const int64_t idle = ResidentKiB(program->pid());
  ASSERT_GT(idle, 0);
  // Both kinds are answered with an envelope, every one of them.
  EXPECT_EQ(SendLargeListings(port, who, 10, 15, kBody), 150);
  // Freed memory goes back after the allocator's decay time: awaited, bounded (not
  // under the sanitizers, whose allocators keep freed blocks back).
  const int64_t bound = idle + 100 * 1024;
  const int64_t now =
      sutils::testing::ResidentKiBOnceAtMost(program->pid(), bound, sutils::testing::kMemoryFiguresHold ? 90s : 0s);
  if (sutils::testing::kMemoryFiguresHold) {
    EXPECT_LE(now, bound) << "idle " << idle << " KiB";
  }
  // Still serving afterwards.
  EXPECT_EQ(Code(Json(Request(port, "POST", "/os/fs/file/infos", who, R"({"parentPath":"/","page":1,"pageSize":10})"))),
            "A00200");
}

}  // namespace
}  // namespace tvl::cmd
