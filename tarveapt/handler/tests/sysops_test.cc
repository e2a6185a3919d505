// The system operations and support mode on a web application of the test: a sandbox
// root, the unit and power calls recorded, the one-second pause held by the test, the
// support tunnel run for real (the virtual appliance's frpc stand-in) under a
// supervisor of the test.
#include "tarveapt/handler/sysops.h"

#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "common/osentity/system_mode.h"
#include "common/sutils/root.h"
#include "common/web/client.h"
#include "common/web/server.h"
#include "tarveapt/i18n/i18n.h"
#include "tarveapt/testing/kup_testing.h"

namespace tvl::kup::handler {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Returns -1 when the file cannot be examined, so a missing file never compares equal to an
// expected mode such as 0600.
int Mode(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// The frpc stand-in's start records for this root.
std::vector<json> FrpcRecords(const std::string& root, const std::string& event) {
  std::vector<json> out;
  std::ifstream in(root + "/sim/frpc.log");
  std::string line;
  while (std::getline(in, line)) {
    // Parsing without exceptions lets a line that is not complete JSON, such as one still being
    // written by the running process, be skipped.
    auto j = json::parse(line, nullptr, false);
    if (!j.is_discarded() && j["event"] == event) out.push_back(j);
  }
  return out;
}

// Sends real HTTP requests through a server on the loopback address to a SystemOps whose
// dependencies are replaced by recorders. Handler threads and background tasks record calls while
// the test reads them, so mu_ guards calls_ and paused_open_. Tests look for text such as
// "systemctl start ssh" in the recorded list.
class SystemOpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The controller is global to the process, so it is loaded only if nothing has set it yet.
    if (localize::Controller == nullptr) (void)i18n::Load(*localize::NewInstance());
  }

  void SetUp() override {
    root_.Write("/tarvelle/app/frp/frpc", "");
    // copy_file creates no parent folders, hence the empty file written first; overwrite_existing
    // is then needed to replace it. TARVELLE_SOURCE_DIR must be set in the environment.
    fs::copy_file(std::string(std::getenv("TARVELLE_SOURCE_DIR")) + "/platform/sim/frpc",
                  root_.Path() + "/tarvelle/app/frp/frpc", fs::copy_options::overwrite_existing);
    daemon::Supervisor::Config cfg;
    cfg.run_health_check = false;
    cfg.stop_wait = std::chrono::milliseconds(200);
    sup_ = std::make_unique<daemon::Supervisor>(cfg);

    SysOpsDeps d;
    d.restart_tarvelle = [this] { return Record("restart tarvelle"); };
    d.force_reboot = [this] { (void)Record("reboot -f"); };
    d.reboot = [this] { (void)Record("reboot"); };
    d.stop_nats = [this] { return Record("stop nats"); };
    d.set_system_mode = [this](long m) { return Record("mode " + std::to_string(m)); };
    // Joins the arguments with spaces: {"stop", "ssh.socket"} is recorded as "systemctl stop
    // ssh.socket".
    d.systemctl = [this](const std::vector<std::string>& args) {
      std::string s = "systemctl";
      for (const auto& a : args) s += " " + a;
      (void)Record(s);
    };
    // Holds a delayed operation until OpenPause. The predicate lets a task that arrives after the
    // opening pass at once, and the 30-second limit keeps a test that never opens the pause from
    // hanging for good.
    d.pause = [this] {
      std::unique_lock l(mu_);
      cv_.wait_for(l, std::chrono::seconds(30), [this] { return paused_open_; });
    };
    d.supervisor = sup_.get();
    d.relay_host = "relay.example.test";
    d.support_domain = "support.example.test";
    ops_ = std::make_unique<SystemOps>(d);

    app_ = std::make_shared<web::App>();
    app_->SetLanguageFunc([](web::Context& c) { return localize::RequestLanguageOf(c); });
    ops_->Register(app_->Root());
    web::ServerOptions opts;
    opts.io_threads = 2;
    opts.handler_threads = 4;
    server_ = std::make_unique<web::Server>(app_, opts);
    // Port 0 lets the system choose a free port, so parallel runs do not collide.
    auto p = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(p.has_value());
    port_ = *p;
    server_->Start();
  }
  // The order matters. The pause opens first, or destroying ops_ would wait for held tasks; the
  // server stops before ops_ goes, because its routes call into it; and the supervisor goes last,
  // because tunnel tasks reach it through a plain pointer.
  void TearDown() override {
    OpenPause();
    server_->Shutdown(std::chrono::milliseconds(3000));
    ops_.reset();
    (void)sup_->StopAll();
    sup_.reset();
  }

  // Always reports success, so the operations follow their normal path.
  Status Record(std::string what) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(what));
    return Ok();
  }
  // Returns a copy, so a test can search it without the lock while tasks go on recording.
  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  // There is no closing again: for the rest of the test, delayed operations run without being
  // held.
  void OpenPause() {
    std::lock_guard l(mu_);
    paused_open_ = true;
    cv_.notify_all();
  }

  // Expects HTTP 200 even for refused operations, since refusals are told apart by "code" in the
  // body. A failed request is reported and yields null.
  json Call(const std::string& method, const std::string& path) {
    web::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    auto r = client_.Do(std::move(req));
    EXPECT_TRUE(r.has_value());
    if (!r) return nullptr;
    EXPECT_EQ((*r)->Status(), 200);
    auto j = (*r)->JSON();
    EXPECT_TRUE(j.has_value());
    return j ? *j : json();
  }
  // The live pid of the tunnel's process, 0 when none.
  pid_t TunnelPid() {
    // The order follows the launch: first the queued start must have handed its record to the
    // supervisor, then the supervisor must have finished. This also waits for held operations, so
    // a test with a pending restart or reboot has to call OpenPause first.
    ops_->Settle();
    sup_->Settle();
    return sup_->Pid(kSupportChild).value_or(0);
  }

  // Declared first and so destroyed last, after the members that work inside the sandbox.
  testing::TempRoot root_;
  std::unique_ptr<daemon::Supervisor> sup_;
  std::unique_ptr<SystemOps> ops_;
  std::shared_ptr<web::App> app_;
  std::unique_ptr<web::Server> server_;
  web::Client client_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool paused_open_ = false;
  std::vector<std::string> calls_;
};

// Compares the whole text, so a changed key, order or blank line fails here.
TEST(SupportRelayConfigTest, NamesTheProxyAndDomainAfterTheId) {
  EXPECT_EQ(SupportRelayConfig("abc", "relay.example", "support.example"),
            "serverAddr = \"relay.example\"\n"
            "serverPort = 7000\n"
            "transport.protocol = \"quic\"\n"
            "transport.poolCount = 50\n"
            "\n"
            "[[proxies]]\n"
            "name = \"abcrecover\"\n"
            "type = \"tcpmux\"\n"
            "multiplexer = \"httpconnect\"\n"
            "customDomains = [\"abc.support.example\"]\n"
            "localIP = \"127.0.0.1\"\n"
            "localPort = 22\n"
            "transport.bandwidthLimit = \"10MB\"\n"
            "\n");
}

TEST_F(SystemOpsTest, RestartAndRebootAnswerFirstAndActAfterThePause) {
  struct Case {
    const char* path;
    const char* call;
  } cases[] = {{"/restart", "restart tarvelle"}, {"/reboot", "reboot -f"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto j = Call("POST", c.path);
    EXPECT_EQ(j["code"], "A00200");
    EXPECT_EQ(j["msg"], "ok");
    auto calls = Calls();
    // Not a race: the task is held in the pause until OpenPause below, so a call recorded now
    // would mean that the pause was skipped.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), c.call), 0) << "acted before the answer";
  }
  OpenPause();
  ops_->Settle();
  auto calls = Calls();
  // Counting, rather than searching, also catches an operation that ran twice.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "restart tarvelle"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "reboot -f"), 1);
}

// Disable serves as the probe because it makes the serial check and can be repeated with no tunnel
// running. The rows show that the stored serial is trimmed while the parameter is not: " SN123 \n"
// on disk accepts "SN123", but " SN123" in the query is refused.
TEST_F(SystemOpsTest, SerialCheck) {
  struct Case {
    const char* serial;  // nullptr: no serial file
    const char* sn;      // nullptr: no parameter
    bool allowed;
  } cases[] = {
      {nullptr, nullptr, true},      {"", nullptr, true},         {"SN123\n", "SN123", true},
      {"SN123", "SN124", false},     {"SN123", " SN123", false},  {"SN123", nullptr, false},
      {" SN123 \n", "SN123", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.serial ? c.serial : "<none>") + " / " + (c.sn ? c.sn : "<none>"));
    // Clears the previous row's serial, so that a nullptr row really runs without the file.
    fs::remove(root_.Path() + "/oem/tarvelle-sn");
    if (c.serial) root_.Write("/oem/tarvelle-sn", c.serial);
    std::string sn = c.sn ? c.sn : "";
    // A URL cannot carry a raw space, so " SN123" is sent as "%20SN123".
    if (!sn.empty() && sn[0] == ' ') sn = "%20" + sn.substr(1);
    std::string q = c.sn ? "?lang=en-US&sn=" + sn : "?lang=en-US";
    auto j = Call("POST", "/tarvelle/support/mode/disable" + q);
    if (c.allowed) {
      EXPECT_EQ(j["code"], "A00200");
    } else {
      EXPECT_EQ(j["code"], "A00500");
      EXPECT_EQ(j["msg"], "The serial number does not match");
    }
  }
  // A refused reset changes nothing.
  root_.Write("/oem/tarvelle-sn", "SN123");
  root_.Write("/userdata/tarvelle/keep", "x");
  auto j = Call("POST", "/tarvelle/hard/reset?sn=nope");
  EXPECT_EQ(j["code"], "A00500");
  EXPECT_TRUE(fs::exists(root_.Path() + "/userdata/tarvelle/keep"));
  // Setting the mode is the first thing a reset does after the serial check, so no "mode" entry
  // shows that it stopped at the check.
  auto calls = Calls();
  EXPECT_TRUE(std::none_of(calls.begin(), calls.end(), [](const std::string& s) { return s.starts_with("mode"); }));
}

// One continuous sequence in which each step starts from the state the previous one left: off, on,
// on, off, on.
TEST_F(SystemOpsTest, SupportModeTransitions) {
  const std::string marker = root_.Path() + kSupportMarker;
  const std::string config = root_.Path() + kSupportConfig;
  const std::string copy = root_.Path() + kRecoverProxyPath;

  EXPECT_EQ(Call("GET", "/tarvelle/support/mode")["data"]["supportEnabled"], false);

  // Off -> on: a new id, the configuration, the marker, the tunnel.
  auto on = Call("POST", "/tarvelle/support/mode/enable");
  ASSERT_EQ(on["code"], "A00200");
  std::string id = on["data"];
  // The text form of a UUID has 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(root_.Read(kSupportMarker), id);
  EXPECT_EQ(Mode(marker), 0600);
  EXPECT_EQ(Mode(config), 0600);
  EXPECT_EQ(root_.Read(kSupportConfig), SupportRelayConfig(id, "relay.example.test", "support.example.test"));
  EXPECT_EQ(Call("GET", "/tarvelle/support/mode")["data"]["supportEnabled"], true);
  // The answer comes before the launch, so the test waits for the record that the started process
  // writes itself.
  ASSERT_TRUE(testing::WaitFor([&] { return FrpcRecords(root_.Path(), "start").size() == 1; }));
  auto start = FrpcRecords(root_.Path(), "start")[0];
  EXPECT_EQ(start["program"], "recover-proxy");
  EXPECT_EQ(start["config"], config);
  pid_t pid = TunnelPid();
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(fs::exists(copy));
  auto calls = Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "systemctl start ssh"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "systemctl start sshd"), calls.end());

  // On -> on: the same id, the tunnel untouched.
  auto again = Call("POST", "/tarvelle/support/mode/enable");
  EXPECT_EQ(again["data"], id);
  // The same pid and, below, still a single start record show that the second enable did not
  // restart the tunnel.
  EXPECT_EQ(TunnelPid(), pid);
  EXPECT_EQ(FrpcRecords(root_.Path(), "start").size(), 1u);

  // On -> off: tunnel, marker, configuration and copy gone; the SSH units stopped.
  EXPECT_EQ(Call("POST", "/tarvelle/support/mode/disable")["code"], "A00200");
  EXPECT_EQ(TunnelPid(), 0);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(config));
  EXPECT_FALSE(fs::exists(copy));
  calls = Calls();
  for (const char* unit : {"systemctl stop ssh.socket", "systemctl stop ssh", "systemctl stop sshd"}) {
    EXPECT_NE(std::find(calls.begin(), calls.end(), unit), calls.end()) << unit;
  }
  EXPECT_EQ(Call("GET", "/tarvelle/support/mode")["data"]["supportEnabled"], false);

  // Off -> on again: a new id.
  auto third = Call("POST", "/tarvelle/support/mode/enable");
  // Disabling removed the marker, so no stored id is left to return.
  EXPECT_NE(third["data"], id);
  EXPECT_GT(TunnelPid(), 0);
}

// The queued start may run before or after the disable. If before, the disable stops the process;
// if after, the outdated number makes the start give up. In the first round enabling takes 1 and
// disabling raises the counter to 2. Several rounds give both orders a chance, and each must end
// without a tunnel.
TEST_F(SystemOpsTest, EnableThenDisableAtOnceLeavesNoTunnel) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(ops_->doEnableSupportMode("id-" + std::to_string(i), false));
    ops_->doDisableSupportMode();
  }
  ops_->Settle();
  EXPECT_EQ(TunnelPid(), 0);
  EXPECT_FALSE(fs::exists(root_.Path() + kSupportMarker));
}

TEST_F(SystemOpsTest, AFailedConfigurationWriteLeavesNoMarker) {
  // The support folder is a file: nothing can be written below it.
  fs::remove_all(root_.Path() + kSupportDir);
  // With a plain file in the folder's place the configuration write fails, and enabling returns
  // before it reaches the marker.
  root_.Write(kSupportDir, "not a folder");
  auto j = Call("POST", "/tarvelle/support/mode/enable?lang=en-US");
  EXPECT_EQ(j["code"], "A00500");
  EXPECT_EQ(j["msg"], "Enabling support mode failed");
  fs::remove(root_.Path() + kSupportDir);
  EXPECT_FALSE(fs::exists(root_.Path() + kSupportMarker));
  // The next enable starts from scratch.
  fs::create_directories(root_.Path() + kSupportDir);
  // The recreated folder holds no frpc, yet the answer is success, because it covers the two file
  // writes and not the launch.
  EXPECT_EQ(Call("POST", "/tarvelle/support/mode/enable")["code"], "A00200");
}

TEST_F(SystemOpsTest, HardResetWipesOnlyTheSandboxAndRebootsAfterTheAnswer) {
  // A folder beyond the sandbox and, below, a neighbour of the wiped folder under /userdata mark
  // the limits that the reset must respect.
  std::string outside = testing::MakeTempDir("reset-outside");
  std::ofstream(outside + "/precious") << "keep";
  root_.Write("/userdata/tarvelle/system.db", "data");
  root_.Write("/userdata/tarvelle/secret/key.pem", "key");
  root_.Write("/userdata/other/keep", "other");
  root_.Write("/root/tarvelle.backup", "backup");
  root_.Write("/tarvelle/app/tvlserver/caddy.json", "{}");
  ASSERT_EQ(Call("POST", "/tarvelle/support/mode/enable")["code"], "A00200");
  // Makes sure that a live tunnel exists, so that the later check proves the reset stopped it.
  ASSERT_GT(TunnelPid(), 0);

  auto j = Call("POST", "/tarvelle/hard/reset");
  EXPECT_EQ(j["code"], "A00200");
  // Answered after the wipe.
  EXPECT_FALSE(fs::exists(root_.Path() + "/userdata/tarvelle"));
  EXPECT_FALSE(fs::exists(root_.Path() + "/root/tarvelle.backup"));
  EXPECT_FALSE(fs::exists(root_.Path() + "/tarvelle/app/tvlserver"));
  EXPECT_FALSE(fs::exists(root_.Path() + kSupportMarker));
  EXPECT_FALSE(fs::exists(root_.Path() + kSupportConfig));
  // TunnelPid cannot be used here: it would also wait for the reboot, which is still held in the
  // pause.
  sup_->Settle();
  EXPECT_FALSE(sup_->Pid(kSupportChild).has_value());
  EXPECT_TRUE(fs::exists(root_.Path() + "/userdata/other/keep"));
  EXPECT_TRUE(fs::exists(outside + "/precious"));
  auto calls = Calls();
  // The recorder writes the number of the initial mode, which the reset sets.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "mode 2"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "stop nats"), calls.end());
  // Everything else is done by now; the reboot alone waits for the pause to open.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "reboot"), 0);
  OpenPause();
  ops_->Settle();
  calls = Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "reboot"), 1);
  fs::remove_all(outside);
}

}  // namespace
}  // namespace tvl::kup::handler
