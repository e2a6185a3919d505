// The account routes through the real tarvelleos program, started as `make run` starts
// it (sandbox root, stand-in platform first on PATH), on a free loopback port.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/sutils/cmd.h"
#include "os/cmd/server.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/test_util.h"

extern char** environ;

namespace tvl::cmd {
namespace {

using namespace testutil;

// Parsing is set not to throw: a body that is not JSON becomes a discarded value and a recorded
// failure that prints the text. Refusals are expected with HTTP status 200 too, so callers must
// look at "code".
nlohmann::json OkJson(const RawReply& r) {
  EXPECT_EQ(r.status, 200) << r.head;
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.body;
  return j;
}

// Follows two accounts through registration, login and a space PIN over real HTTP. Alice registers
// first and is the administrator; bob is the ordinary user whose device and space are then used.
TEST(UserRoutesProgram, AccountsThroughTheRealService) {
  TempRoot root;
  root.Write("/tarvelle-mode", "2");
  // The virtual appliance as `make run` makes it: disks, no pool yet.
  ASSERT_TRUE(SimInit(root));
  int port = FreePort();
  OSProgram os(root, {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port)}, {"test"});
  // Nothing may be sent before the program listens. If it does not start or never becomes ready,
  // the test ends here and prints what the program wrote to its error output.
  ASSERT_GT(os.pid(), 0);
  ASSERT_TRUE(WaitReady(port)) << root.Read("/stderr.txt");
  const std::string json = "Content-Type: application/json\r\n";
  // The additional headers are appended as raw text, so each must end with its own "\r\n" or it
  // would run into what follows.
  auto post = [&](const std::string& path, const nlohmann::json& body, const std::string& extra = "") {
    return OkJson(Request(port, "POST", "/os/user" + path, json + extra, body.dump()));
  };
  // A folder an earlier installation left under /home goes with the first registration.
  root.Write("/home/old/file.txt", "left over");
  auto first = post("/register", {{"username", "alice"}, {"password", "alice-pw"}});
  ASSERT_EQ(first["code"], "A00200") << first.dump();
  EXPECT_EQ(first["data"], true);
  EXPECT_EQ(post("/register", {{"username", "bob"}, {"password", "bob-pw"}})["data"], false);
  auto dup = post("/register", {{"username", "bob"}, {"password", "x"}}, "Accept-Language: en-US\r\n");
  EXPECT_EQ(dup["msg"], "User already exists");
  // Sent without a language header, and the text comes back in Chinese. The duplicate above asked
  // for English and got it.
  auto param = post("/register", {{"username", "carol"}});
  EXPECT_EQ(param["code"], "A00400");
  EXPECT_EQ(param["msg"], "参数错误");

  auto login = post("/login", {{"username", "bob"}, {"password", "bob-pw"}, {"deviceId", "phone"}});
  ASSERT_EQ(login["code"], "A00200") << login.dump();
  const std::string token = login["data"]["token"];
  EXPECT_EQ(post("/token/validate", {{"deviceId", "phone"}, {"token", token}})["data"]["username"], "bob");
  auto devices = OkJson(Request(port, "GET", "/os/user/device/list?username=bob"));
  ASSERT_EQ(devices["data"].size(), 1u);
  // Bob's first device becomes the primary one by itself.
  EXPECT_EQ(devices["data"][0]["primary"], true);

  // The owner travels in the headers and the PIN in the query, so these requests need no body.
  const std::string who = "x-username: bob\r\nx-group-name: bob\r\nx-namespace: private\r\n";
  EXPECT_EQ(OkJson(Request(port, "POST", "/os/user/space/pincode/set?pinCode=1234", who))["code"], "A00200");
  auto pin = OkJson(Request(port, "POST", "/os/user/space/pincode/validate?pinCode=1234", who));
  EXPECT_EQ(pin["data"], nlohmann::json({{"ifExist", true}, {"ifPass", true}}));
  EXPECT_EQ(OkJson(Request(port, "GET", "/os/user/name/list"))["data"], nlohmann::json({"alice", "bob"}));
  // The file held "left over" before the first registration, so reading nothing now shows that its
  // content has gone.
  EXPECT_EQ(root.Read("/home/old/file.txt"), "");
}

// One rule is sent twice, differing only in the user header: bob is refused and alice is accepted,
// so the decision rests on the role of the caller. The rule then lets alice use the resource and
// keeps bob out.
TEST(PermissionRoutesProgram, AdministratorRestrictsAResourceThroughTheRealService) {
  TempRoot root;
  root.Write("/tarvelle-mode", "2");
  int port = FreePort();
  OSProgram os(root, {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port)}, {"test"});
  ASSERT_GT(os.pid(), 0);
  ASSERT_TRUE(WaitReady(port)) << root.Read("/stderr.txt");
  const std::string json = "Content-Type: application/json\r\n";
  // The order matters: alice comes first and so becomes the administrator, which leaves bob an
  // ordinary member.
  for (auto* name : {"alice", "bob"}) {
    auto r = OkJson(Request(port, "POST", "/os/user/register", json,
                          nlohmann::json{{"username", name}, {"password", "pw"}}.dump()));
    ASSERT_EQ(r["code"], "A00200") << r.dump();
  }
  const std::string rule = R"({"resourceModule":"ext_storage","resourceName":"usb","strategy":2,"whitelist":["alice"]})";
  auto member = OkJson(Request(port, "POST", "/os/permission/upsert", json + "x-username: bob\r\n", rule));
  EXPECT_EQ(member["code"], "A00403");
  auto admin = OkJson(Request(port, "POST", "/os/permission/upsert", json + "x-username: alice\r\n", rule));
  EXPECT_EQ(admin["code"], "A00200") << admin.dump();
  const std::string q = "?resourceModule=ext_storage&resourceName=usb";
  // Bob is not on the whitelist. A refused permission is a normal answer with data false, not an
  // error code.
  EXPECT_EQ(OkJson(Request(port, "GET", "/os/permission/verify" + q, "x-username: bob\r\n"))["data"], false);
  EXPECT_EQ(OkJson(Request(port, "GET", "/os/permission/users" + q))["data"], nlohmann::json({"alice"}));
}

}  // namespace
}  // namespace tvl::cmd
