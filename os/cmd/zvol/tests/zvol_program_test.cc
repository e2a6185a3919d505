// The volume routes through the real program as `make run` starts it, with the real
// iSCSI target daemon behind the systemctl stand-in when it is installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/sutils/cmd.h"
#include "common/sutils/testing/ports.h"
#include "os/cmd/server.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/test_util.h"

namespace tvl::cmd {
namespace {

using namespace testutil;
namespace fs = std::filesystem;

// A body that is not JSON gives a discarded value instead of an exception.
nlohmann::json OkJson(const RawReply& r) {
  EXPECT_EQ(r.status, 200) << r.head;
  return nlohmann::json::parse(r.body, nullptr, false);
}

// Runs a storage command against the same root as the program, so both see the same pools. The
// first argument is the command, so the list must not be empty. True means that it ended well
// within 60 seconds.
bool Sim(const TempRoot& root, std::vector<std::string> args) {
  auto c = sutils::Cmd(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
  c.env = std::vector<std::string>{"TARVELLE_ROOT=" + root.path(), std::string("PATH=") + std::getenv("PATH")};
  return sutils::RunCmd(sutils::WithTimeout(std::move(c), std::chrono::seconds(60))).has_value();
}

// Alice goes through refusals, creation, listing and deletion, and bob tries to reach her volume
// in between. Each step is checked in the reply and, where it leaves a trace, also on disk.
TEST(ZVOLProgramTest, VolumesOfTheCallerOnly) {
  TempRoot root;
  root.Write("/tarvelle-mode", "3");
  ASSERT_TRUE(SimInit(root));
  // The pool and a dataset for each owner are made before the program starts. The volume is later
  // looked for below the owner's dataset, as "syspool/alice/main/" and its name.
  ASSERT_TRUE(Sim(root, {"zpool", "create", "-f", "syspool", "/dev/sdb"}));
  ASSERT_TRUE(Sim(root, {"zfs", "create", "-p", "-o", "mountpoint=none", "syspool/alice/main"}));
  ASSERT_TRUE(Sim(root, {"zfs", "create", "-p", "-o", "mountpoint=none", "syspool/bob/main"}));
  // Without the daemon installed, only the question put to it is left out; the rest of the test
  // runs all the same.
  const bool real_tgt = ::access("/usr/sbin/tgtd", X_OK) == 0;
  const int port = FreePort();
  // The portal is given up and bound again when the daemon restarts at a change.
  const int portal = sutils::testing::FreeServerPort();
  const int ctl = portal;  // below 32768, as tgtd's control ports must be; a local socket, not TCP
  std::vector<std::string> env{std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port)};
  if (real_tgt) {
    // The program's environment carries the two ports, so the daemon stays off its usual ones and
    // the query further down can reach it.
    env.push_back("TGT_PORT=" + std::to_string(portal));
    env.push_back("TGT_CONTROL_PORT=" + std::to_string(ctl));
  }
  OSProgram program(root, env);
  ASSERT_GT(program.pid(), 0);
  ASSERT_TRUE(WaitReady(port, std::chrono::seconds(120))) << root.Read("/stderr.txt");
  const std::string alice = "x-username: alice\r\nx-group-name: alice\r\nx-namespace: main\r\n";
  const std::string bob = "x-username: bob\r\nx-group-name: bob\r\nx-namespace: main\r\n";

  // Each row gets one stage further or fails in another way: no pool, no size, a size that is not
  // a number, then a pool that decodes to "../x". A null msg means that only the code is compared.
  struct Case {
    const char* method;
    const char* target;
    const char* code;
    const char* msg;
  } refused[] = {
      {"POST", "/os/zvol/create", "A00500", "pool name is required"},
      {"POST", "/os/zvol/create?poolName=syspool", "A00500", "size is required"},
      {"POST", "/os/zvol/create?poolName=syspool&size=lots", "A00500", "failed to create zvol"},
      {"POST", "/os/zvol/create?poolName=..%2Fx&size=1G", "A00400", nullptr},
      {"GET", "/os/zvol/list", "A00500", "pool name is required"},
      {"POST", "/os/zvol/delete?poolName=syspool", "A00500", "zvol name is required"},
      {"POST", "/os/zvol/delete?poolName=syspool&zvolName=..%2Fmain", "A00500", "failed to find zvol"},
  };
  for (const auto& c : refused) {
    auto r = OkJson(Request(port, c.method, c.target, alice));
    EXPECT_EQ(r.value("code", ""), c.code) << c.target << " " << r.dump();
    if (c.msg) { EXPECT_EQ(r.value("msg", ""), c.msg) << c.target; }
  }
  // The size that is not a number left nothing behind.
  EXPECT_TRUE(OkJson(Request(port, "GET", "/os/zvol/list?poolName=syspool", alice))["data"].empty());

  auto made = OkJson(Request(port, "POST", "/os/zvol/create?poolName=syspool&size=64MiB", alice));
  ASSERT_EQ(made.value("code", ""), "A00200") << made.dump() << root.Read("/stderr.txt");
  // The request carries no name; the server picks one, so the later steps have to take it from the
  // reply.
  const std::string name = made["data"]["zvolName"];
  // 64 MiB is 64 times 2 to the 20th, or 67108864 bytes.
  EXPECT_EQ(made["data"]["sizeInBytes"], 64u << 20);
  EXPECT_EQ(made["data"]["chapUser"], name);
  // Kept for the listing below, which must show the owner this same secret again.
  const std::string secret = made["data"]["chapSecret"];
  EXPECT_EQ(secret.size(), 16u);
  // The target's configuration file, named after pool and volume. It must appear with the
  // creation, outlast bob's attempt and vanish with the deletion.
  const std::string conf = "/etc/tgt/conf.d/syspool-" + name + ".conf";
  EXPECT_TRUE(fs::exists(root / conf));

  auto list = OkJson(Request(port, "GET", "/os/zvol/list?poolName=syspool", alice));
  ASSERT_EQ(list["data"].size(), 1u) << list.dump();
  EXPECT_EQ(list["data"][0]["zvolName"], name);
  EXPECT_EQ(list["data"][0]["chapSecret"], secret);
  EXPECT_EQ(list["data"][0]["ugn"]["username"], "alice");

  if (real_tgt) {
    // Asks the daemon itself whether it offers the target, since a file on disk does not prove
    // that it was loaded.
    auto show = sutils::RunCmdWithRes(sutils::WithTimeout(
        sutils::Cmd("tgtadm", {"-C", std::to_string(ctl), "--lld", "iscsi", "--op", "show", "--mode", "target"}),
        std::chrono::seconds(10)));
    EXPECT_NE(show.out.find(list["data"][0]["iqn"].get<std::string>()), std::string::npos) << show.out << show.err;
  }

  // Another owner neither sees nor deletes it.
  EXPECT_TRUE(OkJson(Request(port, "GET", "/os/zvol/list?poolName=syspool", bob))["data"].empty());
  // The right name with the wrong owner. File and dataset are checked afterwards, because a
  // refusal that came after part of the removal would give the same reply.
  auto foreign = OkJson(Request(port, "POST", "/os/zvol/delete?poolName=syspool&zvolName=" + name, bob));
  EXPECT_EQ(foreign.value("msg", ""), "failed to find zvol");
  EXPECT_TRUE(fs::exists(root / conf));
  EXPECT_TRUE(Sim(root, {"zfs", "list", "-H", "syspool/alice/main/" + name}));

  // The same request with alice's headers goes through, so only the owner made the difference.
  auto del = OkJson(Request(port, "POST", "/os/zvol/delete?poolName=syspool&zvolName=" + name, alice));
  ASSERT_EQ(del.value("code", ""), "A00200") << del.dump() << "\n"
                                              << root.OsLog() << "\n"
                                              << root.Read("/run/sim/tgtd.log");
  EXPECT_FALSE(fs::exists(root / conf));
  EXPECT_TRUE(OkJson(Request(port, "GET", "/os/zvol/list?poolName=syspool", alice))["data"].empty());
}

}  // namespace
}  // namespace tvl::cmd
