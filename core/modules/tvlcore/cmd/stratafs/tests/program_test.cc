// The read routes through the real tarvellecore program as the run script starts it:
// its own sandbox root, free ports, and the OS service played by the shared stand-in.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/natsasync/testing/nats_server.h"
#include "common/web/client.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/os_standin.h"

extern char** environ;

namespace tvl::stratafs {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class CoreProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/sfs-core.XXXXXX";
    root_ = ::mkdtemp(t);
    stdfs::create_directories(root_ / "home/alice/main/syspool/docs");
    std::ofstream(root_ / "home/alice/main/syspool/docs/hello.txt") << "hello from the pool";
    stdfs::create_directories(root_ / "home/bob/main/syspool");
    std::ofstream(root_ / "home/bob/main/syspool/bob.txt") << "BOB-SECRET";
    os_.Set("/os/user/token/validate",
            testing::Envelope("A00200", {{"username", "alice"}, {"token", "tok"}, {"expireAt", 4102444800000}}));
    http_ = natsasync::testing::FreePort();
    const char* build = std::getenv("TARVELLE_BUILD_DIR");
    std::string bin = std::string(build ? build : ".") + "/bin/tarvellecore";
    std::vector<std::string> argv_s{bin, "run"}, env_s;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      if (kv.starts_with("TARVELLE_ROOT=") || kv.starts_with("TVL_CORE_") || kv.starts_with("DBUS_")) continue;
      env_s.push_back(kv);
    }
    env_s.push_back("TARVELLE_ROOT=" + root_.string());
    env_s.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root_ / "no-bus").string());
    env_s.push_back("TVL_CORE_HTTP_LISTEN=127.0.0.1:" + std::to_string(http_));
    env_s.push_back("TVL_CORE_HTTPS_LISTEN=127.0.0.1:" + std::to_string(natsasync::testing::FreePort()));
    env_s.push_back("TVL_CORE_ADMIN_LISTEN=127.0.0.1:" + std::to_string(natsasync::testing::FreePort()));
    env_s.push_back("TVL_CORE_OS_URL=" + os_.Base());
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (root_ / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (root_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      web::ClientRequest req;
      req.method = "HEAD";
      req.url = Url("/tvl/status/ready");
      if (auto r = client_.Do(std::move(req)); r && (*r)->Status() == 200) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "tarvellecore did not become ready";
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      for (int i = 0; i < 300 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(http_) + path; }
  std::pair<int, std::string> Get(const std::string& path, bool login = true) {
    web::ClientRequest req;
    req.url = Url(path);
    if (login) {
      req.headers.Set("x-token", "tok");
      req.headers.Set("x-device-id", "dev1");
    }
    // Claimed identity headers of the client never count.
    req.headers.Set("x-username", "bob");
    auto r = client_.Do(std::move(req));
    if (!r) return {0, ""};
    auto body = (*r)->ReadAll();
    return {(*r)->Status(), body ? *body : ""};
  }

  stdfs::path root_;
  pid_t pid_ = -1;
  int http_ = 0;
  testing::OSStandIn os_;
  web::Client client_;
};

TEST_F(CoreProgramTest, LoggedInUserListsAndDownloadsThroughTheCoreServer) {
  auto file = Get("/tvl/v2/fs/object?ufi=/ufi/pool-raw/syspool/docs/hello.txt");
  EXPECT_EQ(file.first, 200);
  EXPECT_EQ(file.second, "hello from the pool");
  EXPECT_EQ(Get("/tvl/v2/fs/object?ufi=/ufi/pool-raw/syspool/bob.txt").first, 404);
  auto no_login = nlohmann::json::parse(Get("/tvl/v2/fs/object?ufi=/ufi/pool-raw/syspool/docs/hello.txt", false).second,
                                        nullptr, false);
  EXPECT_EQ(no_login["code"], "A00401");

  web::ClientRequest req;
  req.method = "POST";
  req.url = Url("/tvl/v2/fs/object/list");
  req.headers.Set("x-token", "tok");
  req.headers.Set("x-device-id", "dev1");
  req.headers.Set("Content-Type", "application/json");
  req.body = R"({"pufi":"/ufi/pool-raw/syspool/docs","page":1,"pageSize":10})";
  auto r = client_.Do(std::move(req));
  ASSERT_TRUE(r);
  auto list = nlohmann::json::parse(*(*r)->ReadAll(), nullptr, false);
  EXPECT_EQ(list["code"], "A00200");
  ASSERT_EQ(list["data"]["data"].size(), 1u);
  EXPECT_EQ(list["data"]["data"][0]["name"], "hello.txt");
  EXPECT_EQ(list["data"]["data"][0]["ufi"], "/ufi/pool-raw/syspool/docs/hello.txt");
  auto zip = Get("/tvl/v2/fs/package?ufi=/ufi/pool-raw/syspool/docs");
  EXPECT_EQ(zip.first, 200);
  EXPECT_TRUE(zip.second.starts_with("PK\x03\x04"));
}

}  // namespace
}  // namespace tvl::stratafs
