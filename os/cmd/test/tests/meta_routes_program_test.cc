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

TEST(MetaRoutesProgramTest, RestoreAndSelfTestAnswerThroughTheProgram) {
  TempRoot root;
  // A new appliance brought to normal mode as its first user does it: the first
  // account, then the system pool through its route, which puts the database on the
  // pool (made by the user postgres, who must be able to walk down into the root) and
  // the spaces with their metadata tables and monitors on it.
  std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
  root.Write("/tarvelle-mode", "2");
  ASSERT_TRUE(SimInit(root));
  {
    const int setup_port = FreePort();
    OSProgram setup(root, {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(setup_port),
                           "KUP_LISTEN=127.0.0.1:" + std::to_string(FreePort())});
    ASSERT_GT(setup.pid(), 0);
    ASSERT_TRUE(WaitReady(setup_port, 120s)) << root.Read("/stderr.txt");
    const std::string json = "Content-Type: application/json\r\n";
    auto registered =
        Json(Request(setup_port, "POST", "/os/user/register", json, R"({"username":"alice","password":"alice-pw"})"));
    ASSERT_EQ(registered.value("code", ""), "A00200") << registered.dump();
    const std::string create = R"({"devices":["sda","sdb"],"parityShards":1,"password":"alice-pw"})";
    auto made = Json(LongPost(setup_port, "/os/disk/pool/create",
                              json + "x-username: alice\r\nx-group-name: alice\r\nx-namespace: main\r\n", create));
    ASSERT_EQ(Code(made), "A00200") << made.dump() << "\n" << root.OsLog();
  }
  // The pool's creation ends with a restart of the service (asked of the update tool),
  // which comes up in normal mode.
  ASSERT_TRUE(root.Read("/tarvelle-mode").starts_with("3"));
  const int port = FreePort();
  // The self-test keeps its own waits: the first, 10 s, outlasts the 3 s of quiet after
  // which a file's writes count as finished with room for a busy machine.
  OSProgram program(root, {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port)});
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
  const std::string get = "GET /os/test/meta HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::atomic<bool> first_done{false};
  std::thread t([&] {
    (void)RawExchange(port, get, 600s);
    first_done = true;
  });
  const std::string test_folder = root.path() + "/home/group/common/syspool/meta-test";
  bool began = false;
  for (int i = 0; i < 600 && !(began = std::filesystem::exists(test_folder)); ++i) std::this_thread::sleep_for(50ms);
  auto second = Request(port, "GET", "/os/test/meta");
  EXPECT_FALSE(first_done.load()) << "the second call waited for the first run";
  EXPECT_TRUE(began);
  EXPECT_EQ(second.status, 200);
  EXPECT_TRUE(second.body.empty());

  // The run's first step passes: the files, the folder, the link and the hidden file it
  // made through the file system reach the metadata tables, sizes included, through
  // the program's own monitor and pipeline. (The later steps wait fixed times that a
  // loaded test machine does not keep; the handler's tests run them all.)
  auto log = [&root] { return root.OsLog(); };
  auto first_step = [&] {
    const std::string text = log();
    if (text.find("测试[文件新建]通过!!!") != std::string::npos) return 1;
    if (text.find("meta测试失败") != std::string::npos) return -1;
    return 0;
  };
  int step = 0;
  for (int i = 0; i < 1200 && (step = first_step()) == 0; ++i) std::this_thread::sleep_for(50ms);
  const std::string text = log();
  EXPECT_EQ(step, 1) << text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
  // Stopping the program ends the run's exchange.
  program.Stop();
  t.join();
}

}  // namespace
}  // namespace tvl::cmd
