// "tarvelleos --print-routes" against the program: what the listing names, the started
// program answers, and the listing leads to the source line of each registration.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/sutils/cmd.h"
#include "common/web/testing/route_listing.h"
#include "os/cmd/server.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/test_util.h"

namespace tvl::cmd {
namespace {

using namespace testutil;

using web::RouteInfo;

// The listing of the program for the root's mode; a failed run fails the test.
std::vector<RouteInfo> PrintRoutes(const TempRoot& root) {
  const char* build = std::getenv("TARVELLE_BUILD_DIR");
  auto c = sutils::Cmd(std::string(build ? build : TVL_TEST_BUILD_DIR) + "/bin/tarvelleos", {"--print-routes"});
  c.env = std::vector<std::string>{"TARVELLE_ROOT=" + root.path(), std::string("PATH=") + std::getenv("PATH")};
  auto r = sutils::RunCmdWithRes(sutils::WithTimeout(std::move(c), std::chrono::seconds(60)));
  EXPECT_TRUE(r.ok()) << r.err;
  return web::testing::ParseRouteListing(r.out);
}

// The route's group: its first two segments ("/os/fan").
std::string GroupOf(const std::string& path) {
  size_t second = path.find('/', 1);
  size_t third = second == std::string::npos ? std::string::npos : path.find('/', second + 1);
  return path.substr(0, third);
}

bool PlainGet(const RouteInfo& r) { return r.method == "GET" && r.path.find_first_of(":*") == std::string::npos; }

TEST(RouteListingTest, EveryLineLeadsToItsRegistration) {
  TempRoot root;
  root.Write("/tarvelle-mode", "2");
  auto routes = PrintRoutes(root);
  ASSERT_GT(routes.size(), 100u) << "the normal road's table";
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& r : routes) {
    SCOPED_TRACE(r.method + " " + r.path);
    EXPECT_TRUE(seen.emplace(r.method, r.path).second) << "listed once";
    EXPECT_TRUE(r.path == "/api/v2/alerts" || r.path.starts_with("/os/")) << "the whole path, groups included";
    EXPECT_FALSE(r.file.starts_with("/")) << "a path below the source tree";
    EXPECT_FALSE(r.file.starts_with("common/web/")) << "the registration's own line, not the web layer's";
    EXPECT_GE(web::testing::SourceLines(r.file), r.line) << r.file;
    EXPECT_GT(r.line, 0u);
  }
  EXPECT_TRUE(seen.contains({"HEAD", "/os/status/ready"}));
  EXPECT_TRUE(seen.contains({"POST", "/api/v2/alerts"}));
}

TEST(RouteListingTest, EachModeListsTheTableItServes) {
  struct Case {
    const char* mode;
    std::string method, path;
    std::vector<std::string> checks;
    bool normal;
  } cases[] = {
      {"1", "POST", "/os/board/config", {"LoopbackOnly"}, false},
      {"12", "*", "/os/combine/finish", {"LoopbackOnly"}, false},
      {"3", "GET", "/os/fan/list", {}, true},
      {"garbage", "GET", "/os/fan/list", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TempRoot root;
    root.Write("/tarvelle-mode", c.mode);
    auto routes = PrintRoutes(root);
    bool found = false, has_fan = false;
    for (const auto& r : routes) {
      if (r.method == c.method && r.path == c.path) {
        found = true;
        EXPECT_EQ(r.checks, c.checks);
      }
      has_fan = has_fan || r.path.starts_with("/os/fan/");
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(has_fan, c.normal) << "the factory roads serve none of the normal groups";
  }
}

// One route of every group, in the listing's order the first GET without parameters
// (or the group's first route where it has none), asked of the started program: each
// is answered by its route, never by the not-found handler, which logs every path it
// answers.
TEST(RouteListingTest, TheStartedProgramAnswersASampleOfEveryGroup) {
  TempRoot root;
  root.Write("/tarvelle-mode", "2");
  auto routes = PrintRoutes(root);
  ASSERT_FALSE(routes.empty());
  std::map<std::string, RouteInfo> sample;
  for (const auto& r : routes) {
    auto [it, fresh] = sample.emplace(GroupOf(r.path), r);
    if (!fresh && PlainGet(r) && !PlainGet(it->second)) it->second = r;
  }
  ASSERT_GT(sample.size(), 15u);

  const int port = FreePort();
  OSProgram p(root, {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port)}, {"test"});
  ASSERT_GT(p.pid(), 0);
  ASSERT_TRUE(WaitReady(port)) << root.Read("/stderr.txt");
  std::vector<std::string> asked;
  for (const auto& [group, r] : sample) {
    SCOPED_TRACE(group + ": " + r.method + " " + r.path);
    const std::string method = r.method == "*" ? "GET" : r.method;
    const std::string target = web::testing::TargetOf(r.path);
    auto reply = Request(port, method, target);
    EXPECT_GT(reply.status, 0) << "answered";
    asked.push_back(target);
  }
  // A path the listing does not hold goes to the not-found handler.
  EXPECT_EQ(Request(port, "GET", "/os/fan/not/listed").status, 404);
  EXPECT_EQ(p.Stop(), 0);
  const std::string log = root.OsLog();
  EXPECT_NE(log.find("[404]请求路径不存在:/os/fan/not/listed"), std::string::npos);
  for (const auto& target : asked) {
    EXPECT_EQ(log.find("[404]请求路径不存在:" + target + "\n"), std::string::npos) << target << " is served";
    EXPECT_EQ(log.find("[404]请求路径不存在:" + target + " "), std::string::npos) << target << " is served";
  }
}

}  // namespace
}  // namespace tvl::cmd
