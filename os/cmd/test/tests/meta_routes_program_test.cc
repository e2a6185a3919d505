// The metadata restore and self-test routes through the real program as `make run`
// starts it: a sandbox root with the virtual appliance, normal mode.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "os/cmd/server.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/test_util.h"

namespace tvl::cmd {
namespace {

using namespace testutil;
using namespace std::chrono_literals;

nlohmann::json Json(const RawReply& r) { return nlohmann::json::parse(r.body, nullptr, false); }

TEST(MetaRoutesProgramTest, RestoreAndSelfTestAnswerThroughTheProgram) {
  TempRoot root;
  root.Write("/tarvelle-mode", "3");
  ASSERT_TRUE(SimInit(root));
  const int port = FreePort();
  // The self-test's waits shortened to a fifth (its first wait 2 s).
  OSProgram program(root, {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port),
                           "TARVELLE_META_TEST_WAIT_PERCENT=20"});
  ASSERT_GT(program.pid(), 0);
  ASSERT_TRUE(WaitReady(port, 120s)) << root.Read("/stderr.txt");

  const std::string who = "x-username: alice\r\nx-group-name: alice\r\nx-namespace: main\r\n";
  struct Case {
    std::string target, headers, code, msg;
  } cases[] = {
      {"/os/storage/restore/meta", who, "A00400", "参数错误"},
      {"/os/storage/restore/meta?ufi=", who, "A00400", "参数错误"},
      {"/os/storage/restore/meta?ufi=nonsense", who, "A00400", "参数错误"},
      {"/os/storage/restore/meta?ufi=/ufi/pool-meta/../etc", who, "A00400", "参数错误"},
      {"/os/storage/restore/meta?ufi=/ufi/pool-meta/./x", who, "A00400", "参数错误"},
      {"/os/storage/restore/meta?ufi=/ufi/pool-meta/Bad%20Pool/x", who, "A00400", "参数错误"},
      {"/os/storage/restore/meta?ufi=/ufi/pool-meta/syspool/a", "x-username: ../root\r\nx-namespace: main\r\n",
       "A00400", "参数错误"},
      // A path that climbs is cleaned below the space's root; the work runs later.
      {"/os/storage/restore/meta?ufi=/ufi/pool-meta/syspool/../../../etc", who, "A00200", "ok"},
      {"/os/storage/restore/meta?ufi=/ufi/pool-meta/syspool/&onlyMeta=true", who, "A00200", "ok"},
  };
  for (const auto& c : cases) {
    auto r = Json(Request(port, "POST", c.target, c.headers));
    EXPECT_EQ(r.value("code", ""), c.code) << c.target << " " << r.dump();
    EXPECT_EQ(r.value("msg", ""), c.msg) << c.target;
  }
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/etc/.Trash"));

  // One self-test at a time: a call while one runs ends at once. The first run has
  // begun once its test folder exists.
  RawReply first;
  std::atomic<bool> first_done{false};
  std::thread t([&] {
    first = Request(port, "GET", "/os/test/meta");
    first_done = true;
  });
  const std::string test_folder = root.path() + "/home/group/common/syspool/meta-test";
  bool began = false;
  for (int i = 0; i < 600 && !(began = std::filesystem::exists(test_folder)); ++i) std::this_thread::sleep_for(50ms);
  auto second = Request(port, "GET", "/os/test/meta");
  bool first_still_running = !first_done.load();
  t.join();
  ASSERT_TRUE(began);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(first.status, 200);
  EXPECT_TRUE(first_still_running) << "the second call waited for the first run";
  EXPECT_TRUE(second.body.empty());
}

}  // namespace
}  // namespace tvl::cmd
