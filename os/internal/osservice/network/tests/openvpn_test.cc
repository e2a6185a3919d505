// The OpenVPN server of the network handler over a real SQLite system database, a
// runner double that plays `systemctl` and the installation scripts (client-add.sh
// leaves its file as the real one does), and kernel links of its own: switching on
// and off, the sessions of each user, the client configurations and the relay proxy.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/db/crud.h"
#include "common/sutils/root.h"
#include "os/internal/osservice/network/network_handler.h"
#include "os/internal/osservice/network/testing/fakes.h"
#include "os/internal/osservice/setting_keys.h"
#include "os/internal/osservice/sqlite/sqlite_handler.h"
#include "os/internal/osservice/testing/fakes.h"
#include "tarveapt/testing/kup_testing.h"

namespace tvl::osservice {
namespace {

namespace fs = std::filesystem;
namespace kt = ::tvl::kup::testing;
using network::testing::FakeKernel;
using network::testing::ScriptedRunner;

// Key of the status query in ScriptedRunner::answers. It has to equal the handler's command line
// word for word, or SetRunning has no effect.
const std::string kIsActive = "systemctl is-active --system openvpn-server@server";

// The command line a script run leaves in runner->calls. RootPath resolves under the fixture's
// TempRoot, so build the text while a Vpn is alive.
std::string Script(std::string_view path) { return "bash " + sutils::RootPath(path); }

struct Vpn {
  kt::TempRoot root;
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  std::shared_ptr<FakeKernel> kernel = std::make_shared<FakeKernel>();
  std::shared_ptr<fakes::MemSetting> settings = std::make_shared<fakes::MemSetting>();
  std::shared_ptr<Sqlite3Handler> db = std::make_shared<Sqlite3Handler>();
  // The handler gets only a raw pointer to this supervisor, which therefore has to outlive h.
  std::unique_ptr<daemon::Supervisor> sup = [] {
    daemon::Supervisor::Config cfg;
    cfg.run_health_check = false;
    return std::make_unique<daemon::Supervisor>(cfg);
  }();
  std::unique_ptr<NetworkHandler> h;
  int generation = 0;  // client-add.sh writes "generation N" into the file it makes

  Vpn() {
    // ASSERT macros cannot be used in a constructor; the exception fails the test instead.
    if (auto st = db->Init(); !st) throw std::runtime_error(st.error().msg);
    // eth0 has no address: the first listed link with one is eth1
    kernel->AddLink(2, "eth0", std::string("\x02\x00\x00\x00\x00\x10", 6));
    // The length is given because the bytes include zeros: read as a C string, this literal would
    // end after its first byte.
    kernel->AddLink(3, "eth1", std::string("\x02\x00\x00\x00\x00\x11", 6));
    kernel->AddV4(3, std::string("\xc0\xa8\x4d\x42", 4), 24);
    SetRunning(true);
    // The hook runs before the runner picks its answer, so it may still change the answer to the
    // very call it sees. A test that assigns its own hook replaces this one, and client-add.sh
    // then leaves no file.
    runner->before = [this](const network::Call& c) {
      // client-add.sh <user>-<session> leaves "<user>-<session>.ovpn"
      auto a = runner->answers.find(c.String());
      // A command without a scripted answer counts as a success; one set to fail must not leave a
      // file behind.
      bool fails = a != runner->answers.end() && a->second.fails;
      if (c.args.size() == 2 && c.args[0] == sutils::RootPath(kOpenvpnClientAdd) && !fails) {
        fs::create_directories(sutils::RootPath(kOpenvpnUserDir));
        // Opening the stream truncates, so adding the same client again replaces its file. The
        // counter runs across all users: after two clients for alice, bob's first file says
        // "generation 3".
        std::ofstream(sutils::RootPath(std::string(kOpenvpnUserDir) + "/" + c.args[1] + ".ovpn"))
            << "<ca>\ngeneration " << ++generation << "\n</ca>\n";
      }
    };
    NetworkDeps d;
    d.settings = settings;
    d.sqlite = db;
    d.kernel = kernel;
    d.runner = runner;
    d.supervisor = sup.get();
    d.registry_host = [] { return std::string("registry.test"); };
    h = std::make_unique<NetworkHandler>(std::move(d));
  }
  ~Vpn() {
    // The handler goes first, as it still holds the database that is destroyed next.
    h.reset();
    (void)db->Destroy();
  }
  void SetRunning(bool on) {
    // Like the real systemctl is-active, the double prints the state and exits with a failure when
    // the unit is not active.
    runner->answers[kIsActive] = on ? ScriptedRunner::Answer{"active\n", false} : ScriptedRunner::Answer{"inactive\n", true};
  }
  void Fail(std::string_view script, const std::string& arg = "") {
    runner->answers[Script(script) + (arg.empty() ? "" : " " + arg)] = {"script failed", true};
  }
  // The script runs, in order, without the status queries.
  std::vector<std::string> Scripts() {
    // Calls pile up over the fixture's life; a test clears runner->calls to look at one step
    // alone.
    std::vector<std::string> out;
    for (const auto& c : runner->calls) {
      if (c.starts_with("bash ")) out.push_back(c);
    }
    return out;
  }
  // Reads the table itself and not through the handler, so that the tests see what was stored.
  // Ordering by id gives the order of creation; a failed read looks like an empty table.
  std::vector<sqlitemodel::OpenvpnUserSession> Rows() {
    std::vector<sqlitemodel::OpenvpnUserSession> out;
    (void)db->ExecRead(kDBSystem, [&](db::Handle& hd) -> Status {
      auto r = db::Find(hd, sqlitemodel::OpenvpnUserSession::Def(), "ORDER BY id");
      if (r) out = *r;
      return Ok();
    });
    return out;
  }
  // Gives a null value for a key that was never stored, which the tests tell apart from a stored
  // false.
  nlohmann::json Setting(const std::string& g, const std::string& k) { return settings->Value(g, k); }
  std::string File(const std::string& user, const std::string& session) {
    return root.Read(std::string(kOpenvpnUserDir) + "/" + user + "-" + session + ".ovpn");
  }
};

TEST(OpenvpnSwitch, EnableRunsTheScriptsWithTheFirstAddressAndStoresTheSwitch) {
  Vpn v;
  v.SetRunning(false);
  // the unit is active once the server script has run
  v.runner->before = [&](const network::Call& c) {
    // OpenvpnEnable asks for the state again after its scripts. Without this switch to active it
    // would end in the error of the last case in EachFailingStepStopsTheSequence.
    if (!c.args.empty() && c.args[0] == sutils::RootPath(kOpenvpnLoadServer)) v.SetRunning(true);
  };
  ASSERT_TRUE(v.h->OpenvpnEnable());
  EXPECT_EQ(v.Scripts(), (std::vector<std::string>{Script(kOpenvpnLoadIptable) + " 192.168.77.66",
                                                   Script(kOpenvpnInstallRSA) + " 192.168.77.66",
                                                   Script(kOpenvpnLoadServer) + " 192.168.77.66"}));
  EXPECT_EQ(v.Setting("network-openvpn", "enable"), true);
  EXPECT_TRUE(v.h->OpenvpnEnableStatus());
  // the status query is bounded
  EXPECT_EQ(v.runner->limits.front(), std::chrono::milliseconds(5000));

  // already running: nothing runs again
  v.runner->calls.clear();
  ASSERT_TRUE(v.h->OpenvpnEnable());
  EXPECT_TRUE(v.Scripts().empty());

  // off: the uninstall script, the switch stored
  ASSERT_TRUE(v.h->OpenvpnDisable());
  // The repeated enable ran no script, so the uninstall is the whole list even without another
  // clear.
  EXPECT_EQ(v.Scripts(), std::vector<std::string>{Script(kOpenvpnUninstall)});
  EXPECT_EQ(v.Setting("network-openvpn", "enable"), false);

  // off while stopped: nothing runs and the setting keeps its value
  v.SetRunning(false);
  (void)v.settings->SetSetting("network-openvpn", "enable", true);
  v.runner->calls.clear();
  ASSERT_TRUE(v.h->OpenvpnDisable());
  EXPECT_TRUE(v.Scripts().empty());
  // The value was set to true beforehand so that a false written by OpenvpnDisable would show.
  EXPECT_EQ(v.Setting("network-openvpn", "enable"), true);
}

// The runs column counts the failing script too: when the certificate step fails, the iptables
// script and that step have run, which makes 2. The argument is the fixture's address because Fail
// matches the whole command line.
TEST(OpenvpnSwitch, EachFailingStepStopsTheSequence) {
  struct Case {
    std::string_view failing;
    std::string msg;
    size_t runs;
  } cases[] = {
      {kOpenvpnLoadIptable, "初始化openvpn失败,iptable初始化失败", 1},
      {kOpenvpnInstallRSA, "初始化openvpn失败,安装证书失败", 2},
      {kOpenvpnLoadServer, "初始化服务失败", 3},
      {"", "初始化openvpn失败", 3},  // every script ran, the unit is still not active
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    // A fresh fixture per case, so that no recorded call or scripted failure carries over.
    Vpn v;
    v.SetRunning(false);
    if (!c.failing.empty()) v.Fail(c.failing, "192.168.77.66");
    auto st = v.h->OpenvpnEnable();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg, c.msg);
    EXPECT_EQ(v.Scripts().size(), c.runs);
    EXPECT_TRUE(v.Setting("network-openvpn", "enable").is_null());
  }
}

TEST(OpenvpnSwitch, NoAddressOnAnyLinkIsRefusedBeforeAnyScript) {
  Vpn v;
  v.SetRunning(false);
  // The links stay and only their addresses go, so the refusal comes from the missing address.
  v.kernel->addrs.clear();
  auto st = v.h->OpenvpnEnable();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "未获取到IP");
  EXPECT_TRUE(v.Scripts().empty());
}

// Follows three sessions through their life: a and b belong to alice, c to bob. Their files start
// as generations 1, 2 and 3, and later checks use these numbers to tell an untouched file from one
// made again.
TEST(OpenvpnSessions, AddRenameRotateDeleteForTheirOwner) {
  Vpn v;
  auto a = v.h->OpenvpnAddUserSession("alice", "");
  ASSERT_TRUE(a) << a.error().msg;
  auto b = v.h->OpenvpnAddUserSession("alice", "phone");
  ASSERT_TRUE(b);
  auto c = v.h->OpenvpnAddUserSession("bob", "laptop");
  ASSERT_TRUE(c);
  // The length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(a->size(), 36u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(v.Scripts(), (std::vector<std::string>{Script(kOpenvpnClientAdd) + " alice-" + *a,
                                                   Script(kOpenvpnClientAdd) + " alice-" + *b,
                                                   Script(kOpenvpnClientAdd) + " bob-" + *c}));
  auto mine = v.h->OpenvpnGetUserSessions("alice");
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0].SessionID, *a);
  EXPECT_EQ((*mine)[0].Name, *a) << "no name: the label is the session id";
  EXPECT_EQ((*mine)[1].Name, "phone");
  // A Unix time in seconds has ten digits and would fall below this thirteen-digit bound, so the
  // field has to be in milliseconds.
  EXPECT_GT((*mine)[1].CreateTime, 1700000000000);
  auto rows = v.Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].ID + 1, rows[1].ID);

  // another user's id: nothing changes, also with rotate, and nothing runs
  v.runner->calls.clear();
  // Both calls report success although no row matches this user and id, so only the rows, the
  // scripts and bob's file can show that nothing happened.
  EXPECT_TRUE(v.h->OpenvpnUpdateUserSession("alice", *c, "stolen", true));
  EXPECT_TRUE(v.h->OpenvpnDelUserSession("alice", *c));
  EXPECT_TRUE(v.Scripts().empty());
  EXPECT_EQ(v.Rows().size(), 3u);
  EXPECT_EQ(v.Rows()[2].Name, "laptop");
  EXPECT_EQ(v.File("bob", *c), "<ca>\ngeneration 3\n</ca>\n");

  // rename only
  EXPECT_TRUE(v.h->OpenvpnUpdateUserSession("alice", *b, "tablet", false));
  // The client and its file are named after the session id, not the label, so a new label needs no
  // script.
  EXPECT_TRUE(v.Scripts().empty());
  EXPECT_EQ(v.Rows()[1].Name, "tablet");
  // rotate: the client is made again under the same name, its file replaced
  EXPECT_TRUE(v.h->OpenvpnUpdateUserSession("alice", *b, "", true));
  // The deletion comes before the addition because both use the same client name.
  EXPECT_EQ(v.Scripts(), (std::vector<std::string>{Script(kOpenvpnClientDelete) + " alice-" + *b,
                                                   Script(kOpenvpnClientAdd) + " alice-" + *b}));
  // Unlike OpenvpnAddUserSession, where an empty name falls back to the session id.
  EXPECT_EQ(v.Rows()[1].Name, "") << "an empty name stores an empty label";
  // Three additions and this rotation make generation 4.
  EXPECT_EQ(v.File("alice", *b), "<ca>\ngeneration 4\n</ca>\n");

  // a rotation whose new client fails rolls the label back
  v.Fail(kOpenvpnClientAdd, "alice-" + *b);
  auto st = v.h->OpenvpnUpdateUserSession("alice", *b, "kept?", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "初始化用户配置失败");
  EXPECT_EQ(v.Rows()[1].Name, "");
  // The addition is still set to fail, yet the error changes to that of the cleanup: the deletion
  // runs first and ends the rotation.
  v.Fail(kOpenvpnClientDelete, "alice-" + *b);
  st = v.h->OpenvpnUpdateUserSession("alice", *b, "kept?", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "清理用户配置失败");

  // delete by the owner
  v.runner->calls.clear();
  EXPECT_TRUE(v.h->OpenvpnDelUserSession("alice", *a));
  EXPECT_EQ(v.Scripts(), std::vector<std::string>{Script(kOpenvpnClientDelete) + " alice-" + *a});
  // Session b is still there after its two failed rotations.
  EXPECT_EQ(v.h->OpenvpnGetUserSessions("alice")->size(), 1u);
  EXPECT_EQ(v.h->OpenvpnGetUserSessions("bob")->size(), 1u);
  // A user without sessions gets an empty list, not an error.
  EXPECT_TRUE(v.h->OpenvpnGetUserSessions("carol")->empty());
}

TEST(OpenvpnSessions, RefusalsStoreNothing) {
  Vpn v;
  // a failing client script leaves no row
  v.runner->before = [&](const network::Call& c) {
    if (!c.args.empty() && c.args[0] == sutils::RootPath(kOpenvpnClientAdd)) {
      // The failure is scripted from within the call because the new session id, part of the
      // command line, is not known before.
      v.runner->answers[c.String()] = {"easyrsa failed", true};
    }
  };
  auto r = v.h->OpenvpnAddUserSession("alice", "phone");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "初始化用户配置失败");
  EXPECT_TRUE(v.Rows().empty());

  // the server stopped
  v.runner->before = nullptr;
  v.SetRunning(false);
  v.runner->calls.clear();
  r = v.h->OpenvpnAddUserSession("alice", "phone");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "未开启openvpn");
  // No session "x" exists. An unknown id would pass as a success on a running server, so this
  // error shows that the state is checked first.
  auto u = v.h->OpenvpnUpdateUserSession("alice", "x", "y", false);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().msg, "未开启openvpn");
  EXPECT_TRUE(v.Rows().empty());
  EXPECT_TRUE(v.Scripts().empty());

  // user names that could leave the folder or reach a script as an option never run one
  v.SetRunning(true);
  for (const char* bad : {"", "../etc", "-rf", "a/b", "a..b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(v.h->OpenvpnAddUserSession(bad, ""));
    // Adding is refused, while deleting succeeds without doing anything, just as for an id that is
    // not the user's.
    EXPECT_TRUE(v.h->OpenvpnDelUserSession(bad, "0f3e1b52-aaaa-bbbb-cccc-123456789012"));
  }
  EXPECT_TRUE(v.Scripts().empty());
  EXPECT_TRUE(v.Rows().empty());
}

TEST(OpenvpnConf, LanAndRelayConfigurationsEndWithTheSessionFile) {
  Vpn v;
  auto s = v.h->OpenvpnAddUserSession("alice", "phone");
  ASSERT_TRUE(s);
  // Shared by both kinds of configuration, which differ in their remote line alone. It ends with
  // the session's file, "generation 1" for the fixture's first client.
  const std::string fixed_tail =
      "resolv-retry infinite\nnobind\npersist-key\npersist-tun\nremote-cert-tls server\nauth SHA512\n"
      "cipher AES-256-CBC\nignore-unknown-option block-outside-dns\nverb 3\n<ca>\ngeneration 1\n</ca>\n";
  auto lan = v.h->OpenvpnGetLanConf("alice", *s);
  ASSERT_TRUE(lan) << lan.error().msg;
  EXPECT_EQ(*lan, "client\ndev tun\nproto tcp\nremote 192.168.77.66 1194\n" + fixed_tail);

  // through the relay: the proxy switch and a stored port
  auto off = v.h->GetFrpOpenvpnUserConf("alice", *s);
  // The relay path is refused in two stages: first for the switch, then for the missing port. The
  // settings are filled in one at a time so that each message shows up.
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().msg, "转发服务未开启");
  (void)v.settings->SetSetting("network-frp", "openvpn-enable", true);
  auto noport = v.h->GetFrpOpenvpnUserConf("alice", *s);
  ASSERT_FALSE(noport);
  EXPECT_EQ(noport.error().msg, "获取配置失败,请尝试重新开启openvpn转发");
  (void)v.settings->SetSetting("network-frp", "openvpn-server-port", "41194");
  auto frp = v.h->GetFrpOpenvpnUserConf("alice", *s);
  ASSERT_TRUE(frp) << frp.error().msg;
  // The host comes from the fixture's registry_host and the port from the setting, in place of the
  // local address and 1194.
  EXPECT_EQ(*frp, "client\ndev tun\nproto tcp\nremote registry.test 41194\n" + fixed_tail);

  // A foreign session, an unknown id and malformed names all get the same message, so the reply
  // does not tell whether a session exists.
  struct Bad {
    std::string user, session, msg;
  } bad[] = {
      {"bob", *s, "未找到对应openvpn配置"},  // another user's session
      {"alice", "0f3e1b52-0000-0000-0000-000000000000", "未找到对应openvpn配置"},
      {"alice", "../../etc/passwd", "未找到对应openvpn配置"},
      {"../alice", *s, "未找到对应openvpn配置"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.user + " " + b.session);
    auto r = v.h->OpenvpnGetLanConf(b.user, b.session);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, b.msg);
  }
  // The session and its file are still there; the stopped server alone causes the refusal.
  v.SetRunning(false);
  auto stopped = v.h->OpenvpnGetLanConf("alice", *s);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().msg, "未开启openvpn");
}

TEST(OpenvpnProxy, RefusedWhileTheRelayIsDown) {
  Vpn v;
  auto st = v.h->EnableFrpOpenvpnProxy();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "未开启外网访问");
  EXPECT_FALSE(v.h->StatusFrpOpenvpnProxy());
  // The refused call must not leave the switch stored, not even as false.
  EXPECT_TRUE(v.Setting("network-frp", "openvpn-enable").is_null());
}

TEST(OpenvpnInit, StartsOnlyWhenSwitchedOn) {
  Vpn v;
  v.SetRunning(false);
  // A switch that was never stored counts as off: the call succeeds and runs nothing.
  ASSERT_TRUE(v.h->InitOpenvpn());
  EXPECT_TRUE(v.Scripts().empty());
  (void)v.settings->SetSetting("network-openvpn", "enable", true);
  // A failing first script is enough to prove that a start was tried. InitOpenvpn answers with its
  // general message, not the iptables one that OpenvpnEnable gives for the same failure.
  v.Fail(kOpenvpnLoadIptable, "192.168.77.66");
  auto st = v.h->InitOpenvpn();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "初始化openvpn失败");
  // The folder for the client files is there even though the start failed.
  EXPECT_TRUE(fs::is_directory(v.root.Path() + std::string(kOpenvpnUserDir)));
  // The mask keeps only the owner, group and other bits, so a set-group-id bit would not upset the
  // comparison with 0750.
  EXPECT_EQ(fs::status(v.root.Path() + std::string(kOpenvpnUserDir)).permissions() & fs::perms::all,
            fs::perms(0750));
}

}  // namespace
}  // namespace tvl::osservice
