// The example app on the appliance as `make run` starts it: the real `tarvelleos` on a
// new virtual appliance starts the real `tarvellecore` and, once the first pool exists,
// the example app as a preset app. Asked as the core's app gateway asks it, the app
// writes, reads and probes the owner's files (its remote files reach the core's app
// routes, its probe the OS service's codec route); it has its table in every space of its
// record, in a group space added after its start (the core's "app_migration" on the
// bus) and empties it when "app_cleanup" arrives.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/db/pg.h"
#include "common/natsasync/async.h"
#include "common/natsasync/bus.h"
#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/web/client.h"
#include "core/modules/tvlcore/tests/program_call.h"
#include "os/cmd/server.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/test_util.h"

namespace tvl::sdk {
namespace {

using namespace cmd::testutil;
using namespace std::chrono_literals;
using json = nlohmann::json;
using core::tvlcore::testutil::Call;
using core::tvlcore::testutil::RegisterAndLogin;

constexpr char kCode[] = "sdk-example";
constexpr char kOwner[] = "alice01";

class ExampleOnTheApplianceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("TARVELLE_BUILD_DIR");
    ASSERT_TRUE(build);
    core_port_ = FreePort();
    ASSERT_TRUE(NewApplianceWithCore(root_, core_port_));
    app_port_ = FreePort();
    auto d = PresetExampleDescriptor(std::string(build) + "/bin/sdk-example", app_port_);
    ASSERT_TRUE(d.is_object());
    root_.Write(std::string("/tarvelle/app/miniapp/preset/") + kCode + ".json", d.dump());
    os_port_ = FreePort();
    bouncer_port_ = FreePort();
    nats_port_ = FreePort();
    std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
    std::vector<std::string> settings{std::string(cmd::kListenSetting) + "=127.0.0.1:" + std::to_string(os_port_),
                                      "PGBOUNCER_HOST=127.0.0.1", "PGBOUNCER_PORT=" + std::to_string(bouncer_port_),
                                      "NATS_PORT=" + std::to_string(nats_port_)};
    for (auto& s : CoreListenSettings(core_port_, os_port_)) settings.push_back(std::move(s));
    os_ = std::make_unique<OSProgram>(root_, settings);
    ASSERT_GT(os_->pid(), 0);
    ASSERT_TRUE(WaitReady(os_port_)) << root_.Read("/stderr.txt");
    ASSERT_TRUE(WaitUntil([&] { return Call(client_, Core(), "HEAD", "/tvl/status/ready", {}, "").status == 200; }, 90s))
        << root_.OsLog();
    std::string why;
    token_ = RegisterAndLogin(client_, Core(), kOwner, "alice-pw", "dev1", &why);
    ASSERT_FALSE(token_.empty()) << why;
  }
  void TearDown() override {
    if (os_) { EXPECT_EQ(os_->Stop(), 0); }
    os_.reset();
    for (const char* code : {"tarvellecore", kCode})
      for (pid_t p : AppPids(root_.path(), code)) ::kill(p, SIGKILL);
  }
  std::string Core() const { return "http://127.0.0.1:" + std::to_string(core_port_); }
  std::vector<std::pair<std::string, std::string>> Login() const {
    return {{"x-token", token_}, {"x-device-id", "dev1"}};
  }
  // The example's route with the identity headers the core's app gateway sets for the
  // owner's login. The core does not route "/tvl/faas/<code>" to apps yet (its server
  // host is given no app list), so the test calls the app at its own address.
  core::tvlcore::testutil::Got App(const std::string& method, const std::string& target, const std::string& body = "") {
    return Call(client_, "http://127.0.0.1:" + std::to_string(app_port_), method, target,
                {{"x-username", kOwner}, {"x-group-name", kOwner}, {"x-namespace", "main"}}, body);
  }
  std::unique_ptr<db::PgPool> Database() {
    const std::string password(sutils::TrimSpace(root_.Read("/userdata/tarvelle/.secret/pg-password")));
    auto db = db::PgPool::Open({.conninfo = "host=127.0.0.1 port=" + std::to_string(bouncer_port_) +
                                            " user=postgres dbname=postgres sslmode=disable password=" + password});
    return db ? std::move(*db) : nullptr;
  }
  static bool HasTable(db::PgPool& db, const std::string& schema) {
    auto r = db.Query("SELECT count(*) FROM information_schema.tables WHERE table_schema = ? AND table_name = ?",
                      {schema, "faas_example"});
    return r && r->Int(0, 0) == 1;
  }

  TempRoot root_;
  int os_port_ = 0, core_port_ = 0, bouncer_port_ = 0, nats_port_ = 0, app_port_ = 0;
  std::unique_ptr<OSProgram> os_;
  web::Client client_;
  std::string token_;
};

TEST_F(ExampleOnTheApplianceTest, WritesReadsProbesAndKeepsItsTablePerSpace) {
  const std::string create = R"({"devices":["sda","sdb"],"parityShards":1,"password":"alice-pw"})";
  auto made = Json(LongPost(core_port_, "/tvl/disk/pool/create",
                            "Content-Type: application/json\r\nx-token: " + token_ + "\r\nx-device-id: dev1\r\n", create));
  ASSERT_EQ(Code(made), "A00200") << made.dump() << "\n" << root_.OsLog();

  // The launcher starts the app; its table comes to the owner's space (by the first
  // migration, or by the core's "app_migration" when the owner is enrolled later).
  ASSERT_TRUE(WaitUntil([&] { return Request(app_port_, "HEAD", "/health").status == 200; }, 180s)) << root_.OsLog();
  auto db = Database();
  ASSERT_TRUE(db);
  EXPECT_TRUE(WaitUntil([&] { return HasTable(*db, std::string("tarve_") + kOwner + "_main"); }, 60s))
      << root_.OsLog();

  // Write and read a file of the owner's space through the gateway.
  const std::string ufi = "/ufi/pool-raw/syspool/hello.txt";
  auto mk = App("POST", "/write?ufi=/ufi/pool-raw/syspool/hello.txt", "hello from the app");
  ASSERT_EQ(mk.json.value("code", ""), "A00200") << mk.json.dump() << "\n" << root_.OsLog();
  EXPECT_EQ(mk.json["data"], 18);
  const std::string space = root_.path() + "/home/" + kOwner + "/main/syspool";
  EXPECT_EQ(root_.Read(std::string("/home/") + kOwner + "/main/syspool/hello.txt"), "hello from the app");
  auto got = App("GET", "/read?ufi=/ufi/pool-raw/syspool/hello.txt");
  ASSERT_EQ(got.json.value("code", ""), "A00200") << got.json.dump();
  EXPECT_EQ(got.json["data"], "hello from the app");
  auto missing = App("GET", "/read?ufi=/ufi/pool-raw/syspool/none.txt");
  EXPECT_EQ(missing.json.value("code", ""), "A00500") << missing.json.dump();
  EXPECT_FALSE(missing.json.value("msg", "").empty());

  // A clip made by ffmpeg, probed through the OS service: the three texts as ffprobe
  // writes them.
  const std::string clip = space + "/clip.mp4";
  auto ff = sutils::RunCmd(sutils::WithTimeout(
      sutils::Cmd("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=10",
                             "-c:v", "mpeg4", clip}),
      60s));
  ASSERT_TRUE(ff.has_value()) << ff.error().msg;
  auto probe = sutils::RunCmdWithRes(sutils::WithTimeout(
      sutils::Cmd("ffprobe", {"-v", "error", "-print_format", "json", "-show_format", clip}), 30s));
  ASSERT_TRUE(probe.ok()) << probe.err;
  auto want = json::parse(probe.out, nullptr, false);
  ASSERT_TRUE(want.is_object());
  auto info = App("GET", "/probe?ufi=/ufi/pool-raw/syspool/clip.mp4");
  ASSERT_EQ(info.json.value("code", ""), "A00200") << info.json.dump() << "\n" << root_.OsLog();
  EXPECT_EQ(info.json["data"]["duration"], want["format"]["duration"]);
  EXPECT_EQ(info.json["data"]["size"], want["format"]["size"]);
  EXPECT_EQ(info.json["data"]["bit_rate"], want["format"]["bit_rate"]);
  auto no_clip = App("GET", "/probe?ufi=/ufi/pool-raw/syspool/none.mp4");
  EXPECT_EQ(no_clip.json.value("code", ""), "A00500") << no_clip.json.dump();
  EXPECT_FALSE(no_clip.json.value("msg", "").empty());

  // A group space added after the app's start gets the app's table.
  auto add = Call(client_, Core(), "POST", "/tvl/v2/fs/group/space/add", Login(),
                  R"({"namespaceAlias":"Family","poolName":"syspool"})");
  ASSERT_EQ(add.json.value("code", ""), "A00200") << add.json.dump();
  // The OS service names the space; its schema is the one group schema there is.
  std::string group_schema;
  auto group_table = [&] {
    auto r = db->Query(
        "SELECT table_schema FROM information_schema.tables WHERE table_schema LIKE 'tarve_group_space_%' AND "
        "table_name = 'faas_example'");
    if (!r || r->Empty()) return false;
    group_schema = r->Text(0, 0);
    return true;
  };
  EXPECT_TRUE(WaitUntil(group_table, 60s)) << root_.OsLog();
  ASSERT_FALSE(group_schema.empty());

  // "app_cleanup" for the owner's space empties the table there, and only there.
  const std::string mine = std::string("tarve_") + kOwner + "_main";
  ASSERT_TRUE(db->Exec("INSERT INTO \"" + mine + "\".faas_example (ufi) VALUES (?)", {ufi}));
  ASSERT_TRUE(db->Exec("INSERT INTO \"" + group_schema + "\".faas_example (ufi) VALUES (?)", {ufi}));
  auto nc = natsasync::Dial("nats://127.0.0.1:" + std::to_string(nats_port_), 5s);
  ASSERT_TRUE(nc.has_value()) << nc.error().msg;
  auto bus = natsasync::AsyncHandler::Create(nc->Native());
  ASSERT_TRUE(bus.has_value());
  ASSERT_TRUE((*bus)->PublishAsyncEventRaw(natsasync::kAppConsumer, natsasync::kEventAppCleanup,
                                           json{{"username", kOwner}, {"groupname", kOwner}, {"namespace", "main"}}.dump(),
                                           {kCode}));
  auto rows = [&](const std::string& schema) {
    auto r = db->Query("SELECT count(*) FROM \"" + schema + "\".faas_example");
    return r ? r->Int(0, 0) : -1;
  };
  EXPECT_TRUE(WaitUntil([&] { return rows(mine) == 0; }, 30s)) << root_.OsLog();
  EXPECT_EQ(rows(group_schema), 1);
}

}  // namespace
}  // namespace tvl::sdk
