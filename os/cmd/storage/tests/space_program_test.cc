// The quota and group-space routes through the real program as `make run` starts it:
// the administrator check on the account records, the refusals that come before any
// storage work, and the caller's own group-space rights.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "os/cmd/server.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/test_util.h"

namespace tvl::cmd {
namespace {

using namespace testutil;

// Parses without exceptions: a body that is not JSON gives a discarded value. Refusals also pass
// the status check, because they are sent with 200.
nlohmann::json OkJson(const RawReply& r) {
  EXPECT_EQ(r.status, 200) << r.head;
  return nlohmann::json::parse(r.body, nullptr, false);
}

// Starts the program once and sends all requests to it, so each check runs against the same two
// accounts.
TEST(SpaceProgramTest, GroupSpaceAndQuotaRoutesCheckTheCaller) {
  TempRoot root;
  // Written before the program starts, so that the file is in place from its first moment.
  root.Write("/tarvelle-mode", "2");
  ASSERT_TRUE(SimInit(root));
  const int port = FreePort();
  OSProgram program(root, {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port)});
  ASSERT_GT(program.pid(), 0);
  // Waits up to two minutes for the port to answer, and prints the program's own stderr if it
  // never does.
  ASSERT_TRUE(WaitReady(port, std::chrono::seconds(120))) << root.Read("/stderr.txt");
  const std::string json = "Content-Type: application/json\r\nAccept-Language: en-US\r\n";
  // The accounts are made through the public route. The table below relies on alice passing the
  // administrator check and bob failing it.
  for (const char* u : {"alice", "bob"}) {
    auto r = OkJson(Request(port, "POST", "/os/user/register", json,
                          nlohmann::json{{"username", u}, {"password", std::string(u) + "-pw"}}.dump()));
    ASSERT_EQ(r.value("code", ""), "A00200") << r.dump();
  }
  // Raw header lines, each with its own line ending, appended to the common ones. Each user acts
  // in their own main space.
  const std::string alice = json + "x-username: alice\r\nx-group-name: alice\r\nx-namespace: main\r\n";
  const std::string bob = json + "x-username: bob\r\nx-group-name: bob\r\nx-namespace: main\r\n";

  struct Case {
    const char* method;
    const char* target;
    // Points at one of the two header blocks above, which therefore have to outlive the table.
    const std::string* who;
    std::string body;
    const char* code;
    // nullptr means that the text is not checked for this row.
    const char* msg;
  } cases[] = {
      {"POST", "/os/fs/quota", &bob, R"({"username":"bob","poolName":"syspool","quota":1})", "A00403", "Permission denied"},
      {"POST", "/os/fs/group/space/add", &bob, R"({"namespaceAlias":"x","poolName":"syspool"})", "A00403", nullptr},
      {"POST", "/os/fs/group/space/del?namespace=space_abc", &bob, "", "A00403", nullptr},
      {"POST", "/os/fs/group/space/update", &bob, R"({"namespace":"common"})", "A00403", nullptr},
      {"POST", "/os/fs/group/space/perms?namespace=common", &bob, R"([{"username":"bob","perm":7}])", "A00403", nullptr},
      {"POST", "/os/fs/group/space/del?namespace=common", &alice, "", "A00500", "The common space cannot be deleted"},
      {"POST", "/os/fs/quota", &alice, R"({"username":"bob","poolName":"syspool","quota":"1G"})", "A00400", nullptr},
      {"POST", "/os/fs/group/space/add", &alice, R"({"namespaceAlias":"","poolName":"syspool"})", "A00400", nullptr},
      {"GET", "/os/fs/group/space/info", &alice, "", "A00400", nullptr},
  };
  for (const auto& c : cases) {
    auto r = OkJson(Request(port, c.method, c.target, *c.who, c.body));
    EXPECT_EQ(r.value("code", ""), c.code) << c.target << " " << r.dump();
    // The guard is needed because comparing a std::string with a null pointer is undefined.
    if (c.msg) { EXPECT_EQ(r.value("msg", ""), c.msg) << c.target; }
  }

  // Everyone may use the common space; a named space needs a right.
  auto common = OkJson(Request(port, "GET", "/os/fs/group/space/perm", json + "x-username: bob\r\nx-group-name: group\r\nx-namespace: common\r\n"));
  ASSERT_EQ(common.value("code", ""), "A00200") << common.dump();
  // Only the sign is checked, so the test does not depend on which right the common space grants
  // by default.
  EXPECT_GT(common["data"].get<int>(), 0);
  auto named = OkJson(Request(port, "GET", "/os/fs/group/space/perm", json + "x-username: bob\r\nx-group-name: group\r\nx-namespace: space_abc\r\n"));
  // Having no right is a normal answer with the value 0, not an error. bob was never given one on
  // this space.
  EXPECT_EQ(named["data"], 0) << named.dump();
}

}  // namespace
}  // namespace tvl::cmd
