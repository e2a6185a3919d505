// The example app as `make run` runs apps: the real `tarvelleos` on a new virtual
// appliance with the app's descriptor in its preset folder. Its launcher starts the
// app once the first storage pool (the system pool) exists; the app learns its record,
// registers its file-event preference and serves; a video copied into a space reaches
// its handler through the OS service's own monitor and delivery, which records the
// reply; SIGTERM ends it cleanly.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/cmd/server.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/test_util.h"
#include "sdk/ability/file_event_monitor.h"
#include "sdk/log/log.h"
#include "sdk/restclient/app_info.h"
#include "sdk/restclient/client.h"
#include "sdk/testing/stand_in.h"
#include "sdk/utils/utils.h"

namespace tvl::sdk {
namespace {

using namespace cmd::testutil;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr char kCode[] = "sdk-example";

bool Alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  auto close = stat.rfind(')');
  return !stat.empty() && close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

TEST(ExampleApp, RunsUnderTheOSServicesLauncherAndAnswersFileEvents) {
  const char* build = std::getenv("TARVELLE_BUILD_DIR");
  ASSERT_TRUE(build);
  TempRoot root;
  std::filesystem::permissions(root.path(), std::filesystem::perms(0755));  // PostgreSQL walks down into it
  root.Write("/tarvelle-mode", "2");
  ASSERT_TRUE(SimInit(root));
  const int app_port = FreePort();
  const std::string app_addr = "127.0.0.1:" + std::to_string(app_port);
  auto descriptor = PresetExampleDescriptor(std::string(build) + "/bin/sdk-example", app_port);
  ASSERT_TRUE(descriptor.is_object()) << "the descriptor template";
  root.Write(std::string("/tarvelle/app/miniapp/preset/") + kCode + ".json", descriptor.dump());
  const int port = FreePort();
  OSProgram os(root, {std::string(cmd::kListenSetting) + "=127.0.0.1:" + std::to_string(port),
                      "KUP_LISTEN=127.0.0.1:" + std::to_string(FreePort()), "PGBOUNCER_HOST=127.0.0.1"});
  ASSERT_GT(os.pid(), 0);
  ASSERT_TRUE(WaitReady(port, 120s)) << root.Read("/stderr.txt");
  const std::string json_type = "Content-Type: application/json\r\n";
  const std::string who = "x-username: alice\r\nx-group-name: alice\r\nx-namespace: main\r\n";

  // A new appliance starts only the core server: not the app.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(AppPids(root.path(), kCode).empty()) << "started before the system pool";

  ASSERT_EQ(Code(Json(Request(port, "POST", "/os/user/register", json_type,
                              R"({"username":"alice","password":"alice-pw"})"))),
            "A00200");
  auto made = Json(LongPost(port, "/os/disk/pool/create", json_type + who,
                            R"({"devices":["sda","sdb"],"parityShards":1,"password":"alice-pw"})"));
  ASSERT_EQ(Code(made), "A00200") << made.dump() << "\n" << root.OsLog();

  // The launcher starts it; it answers its health route.
  auto health = [&] { return Request(app_port, "HEAD", "/health").status == 200; };
  ASSERT_TRUE(WaitUntil([&] { return AppPids(root.path(), kCode).size() == 1 && health(); }, 180s))
      << root.OsLog();
  const pid_t app_pid = AppPids(root.path(), kCode).front();

  // Its preference is registered, with the code and priority the SDK computed.
  auto list = Json(Request(port, "GET", "/os/app/event/list"));
  ASSERT_EQ(Code(list), "A00200") << list.dump();
  json mine;
  for (const auto& e : list["data"])
    if (e.value("appCode", "") == kCode) mine = e;
  ASSERT_TRUE(mine.is_object()) << list.dump();
  EXPECT_EQ(mine.value("eventCode", ""), utils::MD5Hex("sdk-example1video"));
  EXPECT_EQ(mine.value("mediaType", ""), "video");
  EXPECT_EQ(mine.value("eventType", 0), 1);
  EXPECT_EQ(mine.value("priority", 0), 3);

  // The record as the SDK reads it from the real service, and its refusals.
  std::string db_password;
  {
    testing::ScopedEnvironment env({{"TARVELLE_OS_LISTEN", "127.0.0.1:" + std::to_string(port)}});
    restclient::InitHttpClient();
    std::mutex mu;
    std::vector<std::string> lines;
    log::SetSink([&](const log::Entry& e) {
      std::lock_guard lk(mu);
      lines.emplace_back(e.message);
    });
    auto info = restclient::GetAppInfo(kCode);
    ASSERT_TRUE(info.has_value()) << info.error().msg;
    EXPECT_EQ(info->AppAddr, app_addr);
    EXPECT_FALSE(info->AppDSN.empty()) << "the database is up";
    if (auto at = info->AppDSN.find("password="); at != std::string::npos) {
      db_password = info->AppDSN.substr(at + 9, info->AppDSN.find(' ', at) - at - 9);
    }
    auto unknown = restclient::GetAppInfo("no-such-app");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().msg, "app not exist");
    {
      std::lock_guard lk(mu);
      EXPECT_TRUE(lines.empty()) << "an unknown app is not logged";
    }
    auto missing = restclient::GetAppInfo("");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().msg, "参数错误");
    log::SetSink(nullptr);
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(lines, std::vector<std::string>{"GetAppInfo err: 参数错误"});
    }

    // The service refuses the preferences of an app it does not know, with the text
    // that ends such an app's start; the example's own registration stays.
    std::vector<ability::PreferOptions> ghost(1);
    ghost[0].MediaType = "video";
    ghost[0].FileEventType = 1;
    ghost[0].Priority = 3;
    auto refused = ability::registerAppEvent("no-such-app", ghost);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().msg, "app不存在");
    auto still = Json(Request(port, "GET", "/os/app/event/list"));
    bool kept = false;
    for (const auto& e : still["data"]) {
      kept = kept || e.value("appCode", "") == kCode;
      EXPECT_NE(e.value("appCode", ""), "no-such-app");
    }
    EXPECT_TRUE(kept) << still.dump();
  }

  // A video copied into alice's space: the OS service's monitor sees it, its delivery
  // reaches the app's handler, and the reply (status 1, the UFI) is recorded.
  const std::string space = root.path() + "/home/alice/main/syspool";
  ASSERT_TRUE(std::filesystem::is_directory(space)) << space;
  std::ofstream(space + "/clip.mp4", std::ios::binary) << std::string(4096, '\x42');
  json row;
  auto delivered = [&] {
    auto events = Json(Request(port, "GET", "/os/fs/event/list?appCode=sdk-example&pageSize=100", who));
    if (Code(events) != "A00200") return false;
    for (const auto& r : events["data"]["data"]) {
      const std::string ufi = r.value("ufi", "");
      if (ufi.starts_with("/ufi/") && ufi.ends_with("/syspool/clip.mp4") && r.value("status", 0) == 4) {
        row = r;
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(WaitUntil(delivered, 240s, 500ms)) << root.OsLog();
  EXPECT_EQ(row.value("resMsg", ""), row.value("ufi", "")) << "the handler's text: the event's UFI";
  EXPECT_EQ(row.value("eventCode", ""), utils::MD5Hex("sdk-example1video"));

  // SIGTERM: the app stops cleanly.
  ::kill(app_pid, SIGTERM);
  ASSERT_TRUE(WaitUntil([&] { return !Alive(app_pid); }, 20s));
  const std::string log = root.OsLog();
  EXPECT_NE(log.find("收到退出信号, 准备关闭服务..."), std::string::npos) << log;
  EXPECT_EQ(log.find("level=fatal"), std::string::npos) << log;
  ASSERT_FALSE(db_password.empty());
  EXPECT_EQ(log.find(db_password), std::string::npos) << "the app logged its database password";

  EXPECT_EQ(os.Stop(), 0);
  for (pid_t p : AppPids(root.path(), kCode)) ::kill(p, SIGKILL);
}

}  // namespace
}  // namespace tvl::sdk
