// The disk, fan and metrics route groups through the real program as `make run`
// starts it: a sandbox root with the virtual appliance, normal mode.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "common/sutils/cmd.h"
#include "os/cmd/server.h"
#include "os/cmd/tests/test_util.h"

extern char** environ;

namespace tvl::cmd {
namespace {

using namespace testutil;

nlohmann::json Json(const RawReply& r) { return nlohmann::json::parse(r.body, nullptr, false); }

TEST(DiskProgramTest, DiskFanAndMetricsRoutesAnswerThroughTheProgram) {
  TempRoot root;
  root.Write("/tarvelle-mode", "3");
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    if (kv.starts_with("TARVELLE_ROOT=") || kv.starts_with(std::string(kListenSetting) + "=")) continue;
    env_s.push_back(kv);
  }
  const int port = FreePort();
  env_s.push_back("TARVELLE_ROOT=" + root.path());
  env_s.push_back("NATS_PORT=" + std::to_string(FreePort()));
  env_s.push_back(std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port));
  auto init = sutils::Cmd("simctl", {"init"});
  init.env = env_s;
  ASSERT_TRUE(sutils::RunCmd(init));
  root.Write("/tarvelle/app/tarvelle/smart-metric.sh", "#!/bin/sh\necho 'smartmon_device_smart_healthy{disk=\"/dev/sda\"} 1'\n");
  ::chmod((root / "/tarvelle/app/tarvelle/smart-metric.sh").c_str(), 0755);

  const char* build = std::getenv("TARVELLE_BUILD_DIR");
  std::string bin = std::string(build ? build : TVL_TEST_BUILD_DIR) + "/bin/tarvelleos";
  std::vector<char*> argv{bin.data(), nullptr}, envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, (root.path() + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  struct Cleanup {
    pid_t pid;
    std::vector<std::string> env;
    ~Cleanup() {
      ::kill(pid, SIGTERM);
      int st = 0;
      if (!WaitUntil([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, std::chrono::seconds(15))) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      auto stop = sutils::Cmd("simctl", {"stop-all"});
      stop.env = env;
      (void)sutils::RunCmd(sutils::WithTimeout(std::move(stop), std::chrono::seconds(30)));
    }
  } cleanup{pid, env_s};
  ASSERT_TRUE(WaitReady(port, std::chrono::seconds(30))) << root.Read("/stderr.txt");

  auto info = Json(Request(port, "GET", "/os/disk/info"));
  ASSERT_EQ(info.value("code", ""), "A00200") << info.dump();
  std::vector<std::string> names;
  for (const auto& d : info["data"]) names.push_back(d["diskInfo"]["name"]);
  EXPECT_EQ(names.size(), 4u) << info.dump();

  // Without an administrator account behind the caller, a change is refused.
  auto mount = Json(Request(port, "POST", "/os/disk/mount?deviceName=sdb", "x-username: ann\r\n"));
  EXPECT_EQ(mount.value("code", ""), "A00403") << mount.dump();
  auto bad = Json(Request(port, "GET", "/os/disk/info/by/name?deviceName=../sda"));
  EXPECT_EQ(bad.value("code", ""), "A00400");

  // The fan controller finds the virtual chip's connected fan.
  nlohmann::json fans;
  EXPECT_TRUE(WaitUntil([&] {
    fans = Json(Request(port, "GET", "/os/fan/list"));
    return fans.value("code", "") == "A00200";
  }, std::chrono::seconds(20))) << fans.dump();
  EXPECT_EQ(fans["data"][0]["sensor"], "fan1");

  auto metrics = Request(port, "GET", "/os/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.body, "smartmon_device_smart_healthy{disk=\"/dev/sda\"} 1");
}

}  // namespace
}  // namespace tvl::cmd
