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
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/system_pool.h"
#include "os/cmd/tests/test_util.h"

extern char** environ;

namespace tvl::cmd {
namespace {

using namespace testutil;

TEST(FSProgramTest, FileRoutesAnswerThroughTheProgram) {
  TempRoot root;
  const int port = FreePort();
  std::optional<OSProgram> program;
  ASSERT_TRUE(StartNormalProgram(root, port, program));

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
