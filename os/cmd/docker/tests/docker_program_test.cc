// The "/os/docker" routes through the real tarvelleos as `make run` starts it: normal
// mode on the virtual appliance with its system pool, so that the program starts the
// real containerd and its container handler becomes ready.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sutils/cmd.h"
#include "os/cmd/server.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/system_pool.h"
#include "os/cmd/tests/test_util.h"

namespace tvl::cmd {
namespace {

using namespace testutil;
using json = nlohmann::json;

// Removes, when it goes, the containers and tasks that a test left in a runtime
// namespace of the program's containerd, while the daemon still runs: a task's shim
// would outlive the daemon (it is not stopped with it).
class LeftContainers {
 public:
  LeftContainers(const TempRoot& root, std::string ns)
      : socket_(root.path() + "/run/containerd/containerd.sock"), ns_(std::move(ns)) {}
  ~LeftContainers() {
    std::istringstream ids(Ctr({"containers", "ls", "-q"}));
    for (std::string id; std::getline(ids, id);) {
      if (id.empty()) continue;
      (void)Ctr({"tasks", "delete", "--force", id});  // kills the task and waits for it
      (void)Ctr({"containers", "delete", id});
    }
  }
  LeftContainers(const LeftContainers&) = delete;
  LeftContainers& operator=(const LeftContainers&) = delete;

 private:
  std::string Ctr(std::vector<std::string> args) const {
    std::vector<std::string> all = {"--address", socket_, "--namespace", ns_};
    all.insert(all.end(), args.begin(), args.end());
    return sutils::RunCmdWithRes(sutils::WithTimeout(sutils::Cmd("ctr", std::move(all)), std::chrono::seconds(60))).out;
  }
  std::string socket_, ns_;
};

TEST(DockerProgram, ContainersOfASpaceThroughTheRealService) {
  TempRoot root;
  root.Write("/tarvelle-mode", "3");
  ASSERT_TRUE(MakeSystemPool(root));
  // An image archive in alice's space, as a user would have uploaded it.
  const std::string images = root.path() + "/home/alice/main/syspool/images";
  std::filesystem::create_directories(images);
  const std::string mkimage = std::string(std::getenv("TARVELLE_SOURCE_DIR")) + "/platform/sim/mkimage";
  ASSERT_TRUE(sutils::RunCmd(sutils::Cmd(mkimage, {images + "/busybox.tar", "docker.io/library/busybox:latest"})));

  const int port = FreePort();
  OSProgram program(root, {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port)});
  ASSERT_GT(program.pid(), 0);
  ASSERT_TRUE(WaitReady(port, std::chrono::seconds(120))) << root.Read("/stderr.txt");
  // gone before the program: whatever a failed step below left behind
  LeftContainers left(root, "alice-main");

  const std::string alice = "x-username: alice\r\nx-namespace: main\r\nAccept-Language: en-US\r\n";
  auto call = [&](const std::string& method, const std::string& target, const std::string& headers,
                  const std::string& body = "") {
    auto r = Json(Request(port, method, "/os/docker" + target, headers, body));
    EXPECT_TRUE(r.is_object()) << target;
    return r.is_object() ? r : json::object();
  };

  auto bad = call("POST", "/compose/start?projectId=0", "Accept-Language: zh-CN\r\n");
  EXPECT_EQ(bad["code"], "A00400");
  EXPECT_EQ(bad["msg"], "参数错误");

  // The handler comes up once containerd answers.
  ASSERT_TRUE(WaitUntil([&] { return Code(call("GET", "/image/list", alice)) == "A00200"; }, std::chrono::seconds(60)))
      << root.OsLog();
  auto loaded = call("POST", "/image/load?ufi=/ufi/pool/syspool/images/busybox.tar", alice);
  ASSERT_EQ(loaded["code"], "A00200") << loaded.dump();
  auto list = call("GET", "/image/list", alice);
  ASSERT_EQ(list["data"].size(), 1u) << list.dump();
  EXPECT_EQ(list["data"][0]["imageName"], "busybox");

  json body = {{"containerParams",
                {{"name", "web"}, {"imageName", "busybox"}, {"commands", {"sh", "-c", "trap 'exit 0' TERM; while :; do sleep 1; done"}},
                 {"mounts", {{{"source", "appdata"}, {"destination", "/data"}}}}}},
               {"customData", {{"projectName", "demo"}}}};
  auto made = call("POST", "/container/create", alice, body.dump());
  ASSERT_EQ(made["code"], "A00200") << made.dump();
  const std::string id = made["data"];
  EXPECT_TRUE(std::filesystem::is_directory(root.path() + "/home/alice/main/syspool/appdata"));
  auto started = call("POST", "/container/operate?command=start&containerId=" + id, alice);
  EXPECT_EQ(started["code"], "A00200") << started.dump();
  auto ctrs = call("GET", "/container/list", alice);
  ASSERT_EQ(ctrs["data"].size(), 1u) << ctrs.dump();
  EXPECT_EQ(ctrs["data"][0]["status"], "Up");
  EXPECT_EQ(ctrs["data"][0]["customData"]["projectName"], "demo");
  // The group's space sees none of alice's containers.
  EXPECT_EQ(call("GET", "/container/list", "x-username: alice\r\nx-namespace: common\r\n")["data"], json::array());

  EXPECT_EQ(call("POST", "/namespace/remove", "x-username: alice\r\n")["code"], "A00200");
  EXPECT_EQ(call("GET", "/container/list", alice)["data"], json::array());
  EXPECT_EQ(call("GET", "/image/list", alice)["data"], json::array());
}

}  // namespace
}  // namespace tvl::cmd
