// The sync-space routes ("/os/sync") through the real program as `make run` starts it:
// a sandbox root with the virtual appliance, normal mode.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "os/cmd/server.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/system_pool.h"
#include "os/cmd/tests/test_util.h"

namespace tvl::cmd {
namespace {

using namespace testutil;

// The steps build on one another: a single space is added, refused as a duplicate, listed, read
// and removed, so their order cannot be changed.
TEST(SyncProgramTest, SyncRoutesAnswerThroughTheProgram) {
  TempRoot root;
  // The mode file, the system pool and alice's folder are laid out before the program starts, so
  // it finds them from its first moment.
  root.Write("/tarvelle-mode", "3");
  ASSERT_TRUE(MakeSystemPool(root));
  // The path is made of user, namespace, pool and folder; the add request names the same place as
  // "/ufi/pool-raw/syspool/docs".
  std::filesystem::create_directories(root.path() + "/home/alice/main/syspool/docs");
  const int port = FreePort();
  OSProgram program(root, {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port)});
  ASSERT_GT(program.pid(), 0);
  // Start-up may take up to two minutes. If the program never gets ready, its own error output is
  // shown with the failure.
  ASSERT_TRUE(WaitReady(port, std::chrono::seconds(120))) << root.Read("/stderr.txt");

  // Each header line ends with its own line break, so that a test can append Accept-Language
  // directly.
  const std::string alice = "x-username: alice\r\nx-namespace: main\r\n";
  const std::string bob = "x-username: bob\r\nx-namespace: main\r\n";
  struct Case {
    std::string method, target, body;
  } cases[] = {
      {"POST", "/os/sync/space/add", "not json"},
      {"POST", "/os/sync/space/add", "{}"},
      {"POST", "/os/sync/space/modify", "{\"ignoreRule\":\"*.tmp\"}"},
      {"POST", "/os/sync/space/remove?spaceId=0", ""},
      {"GET", "/os/sync/space/info?spaceId=x", ""},
      {"GET", "/os/sync/space/trace?spaceId=1", ""},
      {"GET", "/os/sync/space/trace/list", ""},
      {"GET", "/os/sync/space/history/list", ""},
  };
  for (const auto& c : cases) {
    for (auto [lang, text] : {std::pair{"en-US", "Parameter error"}, std::pair{"zh-CN", "参数错误"}}) {
      auto r = Json(Request(port, c.method, c.target, alice + "Accept-Language: " + lang + "\r\n", c.body));
      // A missing key reads as an empty string and fails the comparison, with the whole reply
      // printed.
      EXPECT_EQ(r.value("code", ""), "A00400") << c.target << " " << r.dump();
      EXPECT_EQ(r.value("msg", ""), text) << c.target;
    }
  }

  const std::string add = R"({"ufi":"/ufi/pool-raw/syspool/docs","ignoreRule":"*.tmp"})";
  auto added = Json(Request(port, "POST", "/os/sync/space/add", alice, add));
  // Fatal, because the steps below need this space and its id.
  ASSERT_EQ(added.value("code", ""), "A00200") << added.dump();
  for (auto [lang, text] : {std::pair{"en-US", "A sync space for this folder already exists"},
                            std::pair{"zh-CN", "该同步空间已存在"}}) {
    auto again = Json(Request(port, "POST", "/os/sync/space/add", alice + "Accept-Language: " + lang + "\r\n", add));
    EXPECT_EQ(again.value("code", ""), "A00500");
    EXPECT_EQ(again.value("msg", ""), text);
  }
  auto list = Json(Request(port, "GET", "/os/sync/space/list", alice));
  ASSERT_EQ(list["data"].size(), 1u) << list.dump();
  EXPECT_EQ(list["data"][0]["ufi"], "/ufi/pool-raw/syspool/docs");
  const std::string id = std::to_string(list["data"][0]["spaceId"].get<uint64_t>());
  EXPECT_TRUE(Json(Request(port, "GET", "/os/sync/space/list", bob))["data"].empty());

  auto info = Json(Request(port, "GET", "/os/sync/space/info?spaceId=" + id, alice));
  // The folder is empty, so the total is 0 whether or not the scan has ended; from outside the
  // program the test has no way to wait for it.
  EXPECT_EQ(info["data"]["total"], 0) << info.dump();
  auto hist = Json(Request(port, "GET", "/os/sync/space/history/list?spaceId=" + id, alice));
  EXPECT_EQ(hist["data"]["total"], 0) << hist.dump();
  // bob tries first, and alice's success afterwards shows that the space survived his attempt.
  auto other = Json(Request(port, "POST", "/os/sync/space/remove?spaceId=" + id, bob));
  EXPECT_EQ(other.value("code", ""), "A00500");
  auto removed = Json(Request(port, "POST", "/os/sync/space/remove?spaceId=" + id, alice));
  EXPECT_EQ(removed.value("code", ""), "A00200") << removed.dump();
  EXPECT_TRUE(Json(Request(port, "GET", "/os/sync/space/list", alice))["data"].empty());
}

}  // namespace
}  // namespace tvl::cmd
