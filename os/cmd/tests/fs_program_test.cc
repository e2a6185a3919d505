// The file routes ("/os/fs") through the real program as `make run` starts it: a
// sandbox root with the virtual appliance, normal mode.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/sutils/cmd.h"
#include "os/cmd/server.h"
#include "os/cmd/tests/test_util.h"

extern char** environ;

namespace tvl::cmd {
namespace {

using namespace testutil;

nlohmann::json Json(const RawReply& r) { return nlohmann::json::parse(r.body, nullptr, false); }

TEST(FSProgramTest, FileRoutesAnswerThroughTheProgram) {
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

  const std::string who = "x-username: alice\r\nx-namespace: main\r\n";
  struct Case {
    std::string method, target, body, code;
  } cases[] = {
      {"GET", "/os/fs/file/info/by/inode?inode=abc", "", "A00400"},
      {"POST", "/os/fs/file/infos/total", "not json", "A00400"},
      {"POST", "/os/fs/file/infos", "not json", "A00500"},
      {"POST", "/os/fs/rename/trash", "{\"paths\":[]}", "A00400"},
      {"POST", "/os/fs/file/chtimes?path=/a&atime=1", "", "A00400"},
  };
  for (const auto& c : cases) {
    for (auto [lang, text] : {std::pair{"en-US", "Parameter error"}, std::pair{"zh-CN", "参数错误"}}) {
      auto r = Json(Request(port, c.method, c.target, who + "Accept-Language: " + lang + "\r\n", c.body));
      EXPECT_EQ(r.value("code", ""), c.code) << c.target << " " << r.dump();
      if (c.code == "A00400") {
        EXPECT_EQ(r.value("msg", ""), text) << c.target;
      }
    }
  }
  // A pool name or owner that is not a valid name never becomes a path or a table.
  for (std::string h : {"x-username: alice\r\nx-namespace: main\r\nx-pool-name: ../../etc\r\n",
                        "x-username: ../root\r\nx-namespace: main\r\n"}) {
    auto r = Json(Request(port, "POST", "/os/fs/trash/empty", h));
    EXPECT_EQ(r.value("code", ""), "A00400") << h << r.dump();
  }
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/etc/.Trash"));
}

}  // namespace
}  // namespace tvl::cmd
