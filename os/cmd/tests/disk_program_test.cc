// The disk, fan and metrics route groups through the real program as `make run`
// starts it: a sandbox root with the virtual appliance, normal mode.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "common/sutils/cmd.h"
#include "os/cmd/server.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/system_pool.h"
#include "os/cmd/tests/test_util.h"

extern char** environ;

namespace tvl::cmd {
namespace {

using namespace testutil;

TEST(DiskProgramTest, DiskFanAndMetricsRoutesAnswerThroughTheProgram) {
  TempRoot root;
  root.Write("/tarvelle-mode", "3");
  ASSERT_TRUE(MakeSystemPool(root));
  root.Write("/tarvelle/app/tarvelle/smart-metric.sh", "#!/bin/sh\necho 'smartmon_device_smart_healthy{disk=\"/dev/sda\"} 1'\n");
  ::chmod((root / "/tarvelle/app/tarvelle/smart-metric.sh").c_str(), 0755);
  const int port = FreePort();
  OSProgram program(root, {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port)});
  ASSERT_GT(program.pid(), 0);
  ASSERT_TRUE(WaitReady(port, std::chrono::seconds(120))) << root.Read("/stderr.txt");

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

// The disk bay of every disk, keyed by its device name, from the members of a pool's
// vdev tree.
void CollectBays(const nlohmann::json& vdevs, std::map<std::string, int64_t>& out) {
  for (const auto& v : vdevs) {
    if (v.contains("diskInfo") && v["diskInfo"].is_object()) out[v["diskInfo"].value("name", "")] = v.value("slotNum", 0);
    if (v.contains("vdevs")) CollectBays(v["vdevs"], out);
  }
}

// The virtual appliance's four disks sit in bays 1 to 4, and both disk routes say so.
TEST(DiskProgramTest, BothDiskRoutesNumberTheFourBays) {
  TempRoot root;
  root.Write("/tarvelle-mode", "3");
  ASSERT_TRUE(MakeSystemPool(root, std::vector<std::string>{"sda", "sdb", "sdc", "sdd"}));
  const int port = FreePort();
  OSProgram program(root, {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port)});
  ASSERT_GT(program.pid(), 0);
  ASSERT_TRUE(WaitReady(port, std::chrono::seconds(120))) << root.Read("/stderr.txt");
  const std::map<std::string, int64_t> want = {{"sda", 1}, {"sdb", 2}, {"sdc", 3}, {"sdd", 4}};

  auto info = Json(Request(port, "GET", "/os/disk/info"));
  ASSERT_EQ(Code(info), "A00200") << info.dump();
  std::map<std::string, int64_t> disks;
  for (const auto& d : info["data"]) disks[d["diskInfo"].value("name", "")] = d.value("slotNum", 0);
  EXPECT_EQ(disks, want) << info.dump();

  auto pools = Json(Request(port, "GET", "/os/disk/pool/info"));
  ASSERT_EQ(Code(pools), "A00200") << pools.dump();
  std::map<std::string, int64_t> members;
  for (const auto& p : pools["data"]) CollectBays(p["vdevs"], members);
  EXPECT_EQ(members, want) << pools.dump();
}

// The database cluster is written by the user postgres, who must walk down to it: a
// root it cannot enter gets the search bit (the root is the sandbox's own), but a
// folder above the root is never changed, and the first pool then fails saying so.
TEST(DiskProgramTest, FirstPoolSaysWhyTheDatabaseCannotStartAboveTheRoot) {
  char locked[] = "/tmp/tvl-locked-XXXXXX";
  ASSERT_NE(::mkdtemp(locked), nullptr);
  ASSERT_EQ(::chmod(locked, 0700), 0);
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{locked};
  {
    TempRoot root(locked);
    root.Write("/tarvelle-mode", "2");
    ASSERT_TRUE(SimInit(root));
    const int port = FreePort();
    OSProgram program(root, {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port),
                             "KUP_LISTEN=127.0.0.1:" + std::to_string(FreePort())});
    ASSERT_TRUE(WaitReady(port, std::chrono::seconds(120))) << root.Read("/stderr.txt");
    const std::string json = "Content-Type: application/json\r\n";
    ASSERT_EQ(Code(Json(Request(port, "POST", "/os/user/register", json,
                                R"({"username":"alice","password":"alice-pw"})"))),
              "A00200");
    const std::string alice = json + "x-username: alice\r\nx-group-name: alice\r\nx-namespace: main\r\n";
    auto made = Json(LongPost(port, "/os/disk/pool/create", alice,
                              R"({"devices":["sda","sdb"],"parityShards":1,"password":"alice-pw"})"));
    EXPECT_EQ(Code(made), "A00500") << made.dump();
    const std::string msg = made.is_object() ? made.value("msg", "") : "";
    EXPECT_TRUE(msg.starts_with("存储池创建失败: ")) << msg;
    EXPECT_NE(msg.find(std::string(locked) + " "), std::string::npos) << msg;
    EXPECT_NE(root.OsLog().find(std::string("无法进入目录 ") + locked), std::string::npos);
    EXPECT_TRUE(root.Read("/tarvelle-mode").starts_with("2"));
    struct stat st {};
    ASSERT_EQ(::stat(locked, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);  // above the root: left as it was
    EXPECT_EQ(program.Stop(), 0);
  }
}

// A new appliance as `make run` starts it: the first account, then the system pool
// through the route, which brings normal mode and the database on the pool.
TEST(DiskProgramTest, PoolRoutesTakeANewApplianceToNormalMode) {
  TempRoot root;
  // The database cluster made on the new pool is written by the user postgres, who
  // must be able to walk down into the root.
  std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
  root.Write("/tarvelle-mode", "2");
  ASSERT_TRUE(SimInit(root));
  const int port = FreePort();
  OSProgram program(root, {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port),
                           "KUP_LISTEN=127.0.0.1:" + std::to_string(FreePort())});
  ASSERT_GT(program.pid(), 0);
  ASSERT_TRUE(WaitReady(port, std::chrono::seconds(120))) << root.Read("/stderr.txt");
  const std::string json = "Content-Type: application/json\r\n";
  auto first = Json(Request(port, "POST", "/os/user/register", json, R"({"username":"alice","password":"alice-pw"})"));
  ASSERT_EQ(Code(first), "A00200") << first.dump();
  ASSERT_EQ(first["data"], true) << first.dump();
  auto second = Json(Request(port, "POST", "/os/user/register", json, R"({"username":"bob","password":"bob-pw"})"));
  ASSERT_EQ(Code(second), "A00200") << second.dump();
  ASSERT_EQ(second["data"], false) << second.dump();
  const std::string alice = json + "x-username: alice\r\nx-group-name: alice\r\nx-namespace: main\r\n";
  const std::string bob = json + "x-username: bob\r\nx-group-name: bob\r\nx-namespace: main\r\n";

  auto check = Json(Request(port, "GET", "/os/disk/pool/check?devices=sda,sdb"));
  ASSERT_EQ(Code(check), "A00200") << check.dump();
  EXPECT_EQ(check["data"], false) << check.dump();
  const std::string create = R"({"devices":["sda","sdb"],"parityShards":1,"password":"alice-pw"})";
  EXPECT_EQ(Code(Json(Request(port, "POST", "/os/disk/pool/create", bob, create))), "A00403");
  auto wrong = Json(LongPost(port, "/os/disk/pool/create", alice,
                             R"({"devices":["sda","sdb"],"parityShards":1,"password":"nope"})"));
  EXPECT_NE(Code(wrong), "A00200") << wrong.dump();
  EXPECT_NE(Code(wrong), "") << "an envelope";
  EXPECT_TRUE(root.Read("/tarvelle-mode").starts_with("2"));

  auto made = Json(LongPost(port, "/os/disk/pool/create", alice, create));
  ASSERT_EQ(Code(made), "A00200") << made.dump() << "\n" << root.OsLog();
  EXPECT_TRUE(root.Read("/tarvelle-mode").starts_with("3"));
  auto list = Json(Request(port, "GET", "/os/disk/pool/list", alice));
  ASSERT_EQ(Code(list), "A00200") << list.dump();
  ASSERT_EQ(list["data"].size(), 1u) << list.dump();
  EXPECT_EQ(list["data"][0]["poolName"], "syspool");
  auto info = Json(Request(port, "GET", "/os/disk/pool/info"));
  ASSERT_EQ(Code(info), "A00200") << info.dump();
  EXPECT_EQ(info["data"][0]["state"], "ONLINE");
  EXPECT_EQ(info["data"][0]["vdevs"][0]["vdevType"], "mirror");
  // The database runs on the pool: the task routes answer from it.
  auto types = Json(Request(port, "GET", "/os/task/type/list"));
  EXPECT_EQ(Code(types), "A00200") << types.dump();

  // A member registered now gets both spaces on the pool, and loses them when the
  // account is closed.
  auto datasets = [&root] {
    sutils::ScopedRoot scoped(root.path());
    return sutils::RunCmdWithRes(sutils::Cmd("zfs", {"list", "-H", "-o", "name"})).out;
  };
  auto carol = Json(Request(port, "POST", "/os/user/register", json, R"({"username":"carol","password":"carol-pw"})"));
  ASSERT_EQ(Code(carol), "A00200") << carol.dump() << "\n" << root.OsLog();
  EXPECT_NE(datasets().find("syspool/carol/main\n"), std::string::npos) << datasets();
  EXPECT_NE(datasets().find("syspool/carol/private\n"), std::string::npos) << datasets();
  EXPECT_TRUE(std::filesystem::is_directory(root.path() + "/home/carol"));
  auto users = Json(Request(port, "GET", "/os/user/list", alice));
  ASSERT_EQ(Code(users), "A00200") << users.dump();
  bool quota_listed = false;
  for (const auto& u : users["data"]) {
    if (u["username"] == "carol") quota_listed = u["userStorageQuota"].size() == 1;
  }
  EXPECT_TRUE(quota_listed) << "one quota per pool: " << users.dump();
  auto closed = Json(Request(port, "POST", "/os/user/close", json, R"({"username":"carol","password":"carol-pw"})"));
  ASSERT_EQ(Code(closed), "A00200") << closed.dump();
  EXPECT_EQ(datasets().find("syspool/carol/"), std::string::npos) << datasets();
  EXPECT_EQ(program.Stop(), 0);
}

}  // namespace
}  // namespace tvl::cmd
