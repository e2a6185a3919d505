// The core's route groups against the real OS service, both started as `make run`
// starts them: `tarvelleos` on a new appliance (system mode 2, the virtual disks) with
// the core's preset descriptor in its root, and `tarvellecore` started from it by the
// OS service's app daemon (its own sandbox root, free loopback ports). One request per
// route group, with the administrator's token; every forward row's OS route taken
// with the method the forward sends.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/db/pg.h"
#include "common/sutils/fileio.h"
#include "common/web/client.h"
#include "core/internal/model/model.h"
#include "core/internal/tarvehttp/request.h"
#include "core/modules/tvlcore/routes.h"
#include "os/cmd/routes.h"
#include "os/cmd/server.h"
#include "os/cmd/tests/program.h"
#include "core/modules/tvlcore/tests/core_under_os.h"
#include "core/modules/tvlcore/tests/program_call.h"
#include "core/modules/tvlcore/tests/space_levels.h"
#include "os/cmd/tests/test_util.h"
#include "os/internal/application/application.h"

namespace tvl::core::tvlcore {
namespace {

using namespace cmd::testutil;

using testutil::Call;
using testutil::Got;
using testutil::RegisterAndLogin;

using testutil::kOwner;

class CoreUnderTheOSServiceTest : public testutil::CoreUnderTheOSService {};

// Each group's request passes the core's checks with the administrator's token and
// comes back from the OS service: the same status, code and message as the OS route
// gives the verified caller when asked directly. A group whose handlers are not built
// yet (no OS route given) answers "A00404" behind its checks.
TEST_F(CoreUnderTheOSServiceTest, OneRequestPerForwardingGroupReachesTheOSService) {
  // The codes are the OS service's own answers on a new appliance: without a pool
  // some routes refuse ("A00500" with the reason), and requests without the route's
  // parameters get its parameter error ("A00400").
  struct Case {
    std::string group, method, route, os_route, body, code;
    std::string os_method = "";  // the forward's own method when the OS route takes another
  } cases[] = {
      {"/tvl/tarvelle/device", "GET", "/tvl/tarvelle/device/timezone", "/os/system/timezone", "", "A00200"},
      {"/tvl/fan", "GET", "/tvl/fan/list", "/os/fan/list", "", "A00200"},
      {"/tvl/user", "GET", "/tvl/user/list", "/os/user/list", "", "A00200"},
      {"/tvl/permission", "GET", "/tvl/permission/verify?resourceModule=ext_storage&resourceName=usb",
       "/os/permission/verify?resourceModule=ext_storage&resourceName=usb", "", "A00200"},
      {"/tvl/notify", "GET", "/tvl/notify/latest", "/os/notify/latest", "", "A00200"},
      {"/tvl/fs (space usage)", "GET", "/tvl/fs/use/status", "/os/fs/use/status", "", "A00200"},
      {"/tvl/fs (quota)", "POST", "/tvl/fs/quota", "/os/fs/quota", R"({"username":"alice01","poolName":"syspool","quota":1})",
       "A00500"},
      {"/tvl/fs/snapshot", "GET", "/tvl/fs/snapshot/list", "/os/fs/snapshot/list", "", "A00200"},
      {"/tvl/fs (video cache)", "POST", "/tvl/fs/vod/cache/clean", "/os/codec/cache/clean", "{}", "A00400", "GET"},
      {"/tvl/fs (video)", "GET", "/tvl/fs/vod/stream/list", "/os/codec/stream/list", "", "A00400"},
      // No database before the first pool: the event list says so, as the task list.
      {"/tvl/event", "GET", "/tvl/event/list", "/os/fs/event/list", "", "A00500"},
      {"/tvl/disk", "GET", "/tvl/disk/info/by/name?deviceName=sda", "/os/disk/info/by/name?deviceName=sda", "",
       "A00200"},
      {"/tvl/sync", "GET", "/tvl/sync/space/list", "/os/sync/space/list", "", "A00200"},
      {"/tvl/zvol", "GET", "/tvl/zvol/list", "/os/zvol/list", "", "A00500"},
      {"/tvl/net", "GET", "/tvl/net/vpn/user/config", "/os/ethernet/vpn/user/config", "", "A00400"},
      {"/tvl/net (VPN sessions)", "POST", "/tvl/net/vpn/user/session/list", "/os/ethernet/vpn/user/sessions", "{}",
       "A00200", "GET"},
      {"/tvl/docker", "GET", "/tvl/docker/registry/list", "/os/docker/registry/list", "", "A00200"},
      {"/tvl/app", "GET", "/tvl/app/config?appCode=photos", "/os/app/event/config?appCode=photos", "", "A00200"},
      {"/tvl/task", "GET", "/tvl/task/type/list", "/os/task/type/list", "", "A00500"},
      {"/tvl/prometheus", "GET", "/tvl/prometheus/rules", "/os/prometheus/rules", "", "A00200"},
      {"/tvl/v2/fs/group", "GET", "/tvl/v2/fs/group/space/list", "/os/fs/group/space/list", "", "A00200"},
      {"/tvl/v2/fs (metadata restore)", "POST", "/tvl/v2/fs/restore/meta", "/os/storage/restore/meta", "{}",
       "A00400"},
      // Not built yet.
      {"/tvl/admin", "POST", "/tvl/admin/weston/backdrop", "", "{}", "A00404"},
      {"/tvl/tarvelle/update", "GET", "/tvl/tarvelle/update/download", "", "", "A00404"},
      {"/tvl/tarvelle/status", "GET", "/tvl/tarvelle/status/cpu/all", "", "", "A00404"},
      {"/tvl/msg", "GET", "/tvl/msg/user/list", "", "", "A00404"},
      {"/tvl/fs (LAN file services)", "POST", "/tvl/fs/nfs/info", "", "{}", "A00404"},
      {"/tvl/download", "GET", "/tvl/download/active", "", "", "A00404"},
      {"/tvl/nvr", "GET", "/tvl/nvr/camera/list", "", "", "A00404"},
      {"/tvl/v2/registry", "GET", "/tvl/v2/registry/region/selected", "", "", "A00404"},
  };
  const std::vector<std::pair<std::string, std::string>> login{{"x-token", token_}, {"x-device-id", "dev1"}};
  const std::vector<std::pair<std::string, std::string>> verified{
      {"x-username", kOwner}, {"x-group-name", kOwner}, {"x-namespace", "main"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group + ": " + c.method + " " + c.route);
    auto refused = Call(client_, CoreBase(), c.method, c.route, {}, c.body);
    EXPECT_EQ(refused.json.value("code", ""), "A00401") << refused.json.dump();
    auto through = Call(client_, CoreBase(), c.method, c.route, login, c.body);
    if (c.os_route.empty()) {
      EXPECT_EQ(through.status, 404);
      EXPECT_EQ(through.json.value("code", ""), c.code) << through.json.dump();
      continue;
    }
    auto direct = Call(client_, OSBase(), c.os_method.empty() ? c.method : c.os_method, c.os_route, verified, c.body);
    ASSERT_TRUE(through.json.is_object()) << through.status;
    ASSERT_TRUE(direct.json.is_object()) << direct.status;
    EXPECT_EQ(through.json.value("code", ""), c.code) << through.json.dump();
    EXPECT_EQ(through.status, direct.status);
    EXPECT_EQ(through.json.value("code", ""), direct.json.value("code", ""));
    EXPECT_EQ(through.json.value("msg", ""), direct.json.value("msg", ""));
  }
}

// A member with no right on a named group space: every row that takes the caller's
// space answers "A00403" for it, the OS service's own record of his rights deciding
// (none: the space grants him nothing), before any handler or forward runs.
TEST_F(CoreUnderTheOSServiceTest, AMemberWithoutARightIsRefusedOnEveryRowOfAGroupSpace) {
  std::string why;
  const std::string bob = RegisterAndLogin(client_, CoreBase(), "bob002", "bob-pass", "dev2", &why);
  ASSERT_FALSE(bob.empty()) << why;
  auto rights = Call(client_, OSBase(), "GET", "/os/fs/group/space/perm",
                     {{"x-username", "bob002"}, {"x-group-name", "group"}, {"x-namespace", "space_1a2"}}, "");
  ASSERT_EQ(rights.json.value("code", ""), "A00200") << rights.json.dump();
  ASSERT_EQ(rights.json["data"], 0) << rights.json.dump();
  int rows = 0;
  for (const Row& row : RouteTable()) {
    if (!RowNeedsLogin(row) || RowNeedsAdmin(row)) continue;
    ++rows;
    const std::string key = std::string(row.method) + " " + std::string(row.path);
    auto got = Call(client_, CoreBase(), std::string(row.method), testing::ConcretePath(row.path),
                    {{"x-token", bob}, {"x-device-id", "dev2"}, {"x-namespace", "space_1a2"}}, "{}");
    EXPECT_EQ(got.json.value("code", ""), "A00403") << key << ": " << got.json.dump();
  }
  EXPECT_GT(rows, 200);
}

// Secrets sent by query (login and one-time-link tokens, passwords, PINs, share and
// verify codes, OAuth2 secrets), to the core and to the OS service, on routes that
// answer, that refuse and that do not exist: none of them reaches any file the run
// writes (the logs of both programs, the core's own server log and access log).
TEST_F(CoreUnderTheOSServiceTest, NoSecretSentByQueryReachesTheLogs) {
  struct Sent {
    std::string base, method, target;
    bool login;
  };
  const std::string core = CoreBase(), os = OSBase();
  const std::vector<Sent> sent = {
      // The login page's avatar link: a live login token by query.
      {core, "GET", "/tvl/user/avatar?token=" + token_ + "&deviceId=dev1", false},
      {core, "GET", "/tvl/no/such/route?token=SECRET-TOKEN-1&password=SECRET-PW-2&pinCode=SECRET-PIN-3", false},
      {core, "GET", "/tvl/no/such/route?token=" + token_ + "&deviceId=dev1", false},
      {core, "POST", "/tvl/user/space/pincode/validate?pinCode=SECRET-PIN-4", true},
      {core, "POST", "/tvl/user/space/pincode/set?pinCode=SECRET-PIN-5", true},
      {core, "GET", "/tvl/v2/fs/share/once/object/a.pdf?token=SECRET-ONCE-6", false},
      {core, "GET", "/tvl/v2/fs/share/once/object?token=SECRET-ONCE-7", false},
      {core, "GET", "/tvl/v2/fs/share/object/list?shareCode=SECRET-SHARE-8&verifyCode=SECRET-VC-9", false},
      {core, "POST", "/tvl/user/login?password=SECRET-PW-10", false},
      {core, "GET", "/tvl/oauth/token?grant_type=password&password=SECRET-PW-11&client_secret=SECRET-CS-12", false},
      {core, "GET", "/tvl/oauth/token?grant_type=refresh_token&refresh_token=SECRET-RT-13", false},
      {core, "GET", "/tvl/task/list?token=SECRET-TOKEN-14&deviceId=dev1", false},
      {os, "GET", "/os/no/such/route?token=SECRET-TOKEN-15&password=SECRET-PW-16", false},
      {os, "POST", "/os/user/space/pincode/validate?pinCode=SECRET-PIN-17", false},
      // The marker the test waits for: its 404 line comes last.
      {core, "GET", "/tvl/the/last/request?token=SECRET-TOKEN-18", false},
  };
  const std::vector<std::pair<std::string, std::string>> login{{"x-token", token_}, {"x-device-id", "dev1"}};
  const std::vector<std::pair<std::string, std::string>> space{
      {"x-username", "alice"}, {"x-group-name", "alice"}, {"x-namespace", "private"}};
  for (const auto& s : sent) {
    auto headers = s.login ? login : std::vector<std::pair<std::string, std::string>>{};
    if (s.base == os) headers = space;
    auto got = Call(client_, s.base, s.method, s.target, headers, "{}");
    EXPECT_NE(got.status, 0) << s.target;
  }
  // The core's lines reach the OS service's log through its supervisor.
  EXPECT_TRUE(WaitUntil([&] { return root_.OsLog().find("/tvl/the/last/request") != std::string::npos; },
                        std::chrono::seconds(30)))
      << root_.OsLog().substr(0, 4000);
  EXPECT_EQ(os_->Stop(), 0);
  os_.reset();
  for (pid_t p : AppPids(root_.path(), "tarvellecore")) ::kill(p, SIGKILL);

  // The live token, and every value that begins with "SECRET-".
  std::vector<std::string> secrets{token_};
  for (const auto& s : sent) {
    for (auto at = s.target.find("SECRET-"); at != std::string::npos; at = s.target.find("SECRET-", at + 1)) {
      secrets.push_back(s.target.substr(at, s.target.find('&', at) - at));
    }
  }
  ASSERT_EQ(secrets.size(), 19u);
  int files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(
           root_.path(), std::filesystem::directory_options::skip_permission_denied)) {
    std::error_code ec;
    if (!e.is_regular_file(ec) || e.file_size(ec) > (32u << 20)) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    ++files;
    for (const auto& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << e.path() << " holds " << secret;
    }
  }
  EXPECT_GT(files, 0);
  EXPECT_NE(root_.OsLog().find("/tvl/the/last/request"), std::string::npos) << "the logs were read";
}

// The routes the core answers itself on a typed OS call: a refusal of the OS service
// comes back as "A00500" with the OS service's own message.
TEST_F(CoreUnderTheOSServiceTest, CoreHandlersPassTheOSServicesRefusalOn) {
  struct Case {
    std::string method, route, os_route, body;
  } cases[] = {
      // Without a password and devices the OS service refuses the pool.
      {"POST", "/tvl/disk/pool/create", "/os/disk/pool/create", "{}"},
      // Without a "ufi" it refuses the transcoded file.
      {"GET", "/tvl/fs/vod/trans/file", "/os/codec/trans/file", ""},
  };
  const std::vector<std::pair<std::string, std::string>> login{{"x-token", token_}, {"x-device-id", "dev1"}};
  const std::vector<std::pair<std::string, std::string>> verified{
      {"x-username", kOwner}, {"x-group-name", kOwner}, {"x-namespace", "main"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.route);
    auto direct = Call(client_, OSBase(), c.method, c.os_route, verified, c.body);
    ASSERT_TRUE(direct.json.is_object()) << direct.status;
    EXPECT_NE(direct.json.value("code", ""), "A00200") << direct.json.dump();
    auto through = Call(client_, CoreBase(), c.method, c.route, login, c.body);
    EXPECT_EQ(through.status, 200);
    EXPECT_EQ(through.json.value("code", ""), "A00500") << through.json.dump();
    EXPECT_EQ(through.json.value("msg", ""), direct.json.value("msg", "")) << through.json.dump();
  }
}

// The key-value routes on a new appliance, whose database is not open before the
// system is set up: every call answers the pool's error, a read as well as a write
// (an absent key would be "A00200" without data); a list without app code is refused
// before the database is asked.
TEST_F(CoreUnderTheOSServiceTest, KeyValueRoutesAnswerTheUnopenedDatabase) {
  struct Case {
    std::string method, route, body, code, msg;
  } cases[] = {
      {"POST", "/tvl/kv/put", R"({"appCode":"notes","type":"cfg","key":"k","value":"v"})", "A00500",
       "数据库连接池未初始化"},
      {"POST", "/tvl/kv/delete?appCode=notes&type=cfg&key=k", "{}", "A00500", "数据库连接池未初始化"},
      {"GET", "/tvl/kv/value?appCode=notes&type=cfg&key=k", "", "A00500", "数据库连接池未初始化"},
      {"GET", "/tvl/kv/values?appCode=notes&type=cfg", "", "A00500", "数据库连接池未初始化"},
      {"GET", "/tvl/kv/values?type=cfg", "", "A00400", "Parameter error"},
  };
  const std::vector<std::pair<std::string, std::string>> login{
      {"x-token", token_}, {"x-device-id", "dev1"}, {"Accept-Language", "en-US"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.route);
    auto refused = Call(client_, CoreBase(), c.method, c.route, {}, c.body);
    EXPECT_EQ(refused.json.value("code", ""), "A00401") << refused.json.dump();
    auto got = Call(client_, CoreBase(), c.method, c.route, login, c.body);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.json.value("code", ""), c.code) << got.json.dump();
    EXPECT_EQ(got.json.value("msg", ""), c.msg) << got.json.dump();
  }
}

// A new user's road on the appliance as `make run` starts it: the owner registered
// through the core first and is the administrator; a member registers and logs in
// through the core, bound to this appliance, checks its token (which the OS service
// then renews), logs out by query and by header, and closes its own account.
TEST_F(CoreUnderTheOSServiceTest, ANewUsersRoadThroughTheCore) {
  using namespace std::chrono_literals;
  auto admin = Call(client_, OSBase(), "GET", "/os/user/search/user?admin=true&username=", {}, "");
  ASSERT_TRUE(admin.json["data"].is_object()) << admin.json.dump();
  EXPECT_EQ(admin.json["data"].value("username", ""), kOwner);
  const auto uuid_reply = Call(client_, OSBase(), "GET", "/os/device/uuid", {}, "");
  ASSERT_TRUE(uuid_reply.json["data"].is_string()) << uuid_reply.json.dump();
  const std::string uuid = uuid_reply.json["data"];
  ASSERT_FALSE(uuid.empty());

  auto reg = Call(client_, CoreBase(), "POST", "/tvl/user/register", {}, R"({"username":"Bob001","password":"bob-pass"})");
  ASSERT_EQ(reg.json.value("code", ""), "A00200") << reg.json.dump();
  auto member = Call(client_, OSBase(), "GET", "/os/user/search/user?admin=false&username=bob001", {}, "");
  ASSERT_TRUE(member.json["data"].is_object()) << member.json.dump();
  EXPECT_EQ(member.json["data"].value("admin", true), false);

  using Headers = std::vector<std::pair<std::string, std::string>>;
  const std::string account = R"({"username":"BOB001","password":"bob-pass"})";
  // The code of the core's token check of a login, for the name in its body.
  auto check_code = [&](const Headers& login, const std::string& name) {
    return Call(client_, CoreBase(), "POST", "/tvl/user/token/validate", login,
                nlohmann::json{{"username", name}}.dump())
        .json.value("code", "");
  };
  auto login_on = [&](const std::string& device) {
    auto r = Call(client_, CoreBase(), "POST", "/tvl/user/login", {{"x-device-id", device}}, account);
    EXPECT_EQ(r.json.value("code", ""), "A00200") << r.json.dump();
    return Headers{{"x-token", r.json["data"].value("token", "")}, {"x-device-id", device}};
  };
  auto elsewhere = Call(client_, CoreBase(), "POST", "/tvl/user/login", {{"x-device-id", "phone"}, {"x-uuid", "other"}},
                        account);
  EXPECT_EQ(elsewhere.json.value("code", ""), "A00996") << elsewhere.json.dump();
  auto in = Call(client_, CoreBase(), "POST", "/tvl/user/login", {{"x-device-id", "phone"}, {"x-uuid", uuid}}, account);
  ASSERT_EQ(in.json.value("code", ""), "A00200") << in.json.dump();
  ASSERT_EQ(in.json["data"].value("username", ""), "bob001");
  const std::string token = in.json["data"].value("token", "");
  const int64_t first_expiry = in.json["data"].value("expireAt", int64_t{0});
  const Headers phone{{"x-token", token}, {"x-device-id", "phone"}, {"x-uuid", uuid}};
  EXPECT_EQ(check_code(phone, "bob001"), "A00200");
  auto os_expiry = [&] {
    auto v = Call(client_, OSBase(), "POST", "/os/user/token/validate", {},
                  nlohmann::json{{"token", token}, {"deviceId", "phone"}}.dump());
    return v.json.is_object() && v.json["data"].is_object() ? v.json["data"].value("expireAt", int64_t{0}) : int64_t{0};
  };
  EXPECT_TRUE(WaitUntil([&] { return os_expiry() > first_expiry; }, 20s)) << "renewed at the OS service";
  EXPECT_EQ(check_code(phone, "BOB001"), "A00401");

  // Out by query: the device's next guarded request is refused.
  auto out = Call(client_, CoreBase(), "POST", "/tvl/user/logout?token=" + token + "&deviceId=phone", {}, "{}");
  EXPECT_EQ(out.json.value("code", ""), "A00200") << out.json.dump();
  EXPECT_EQ(check_code(phone, "bob001"), "A00401");
  // Out by header, the same.
  const Headers laptop = login_on("laptop");
  EXPECT_EQ(Call(client_, CoreBase(), "POST", "/tvl/user/logout", laptop, "{}").json.value("code", ""), "A00200");
  EXPECT_EQ(check_code(laptop, "bob001"), "A00401");

  // Closing the account: the OS service checks the password, then the account goes.
  const Headers as_bob = login_on("phone");
  auto wrong = Call(client_, CoreBase(), "POST", "/tvl/user/close", as_bob, R"({"username":"bob001","password":"nope"})");
  EXPECT_EQ(wrong.json.value("code", ""), "A00500") << wrong.json.dump();
  EXPECT_NE(wrong.json.value("msg", ""), "");
  auto other = Call(client_, CoreBase(), "POST", "/tvl/user/close", as_bob,
                    nlohmann::json{{"username", kOwner}, {"password", "alice-pw"}}.dump());
  EXPECT_EQ(other.json.value("code", ""), "A00400") << other.json.dump();
  auto closed = Call(client_, CoreBase(), "POST", "/tvl/user/close", as_bob, R"({"username":"bob001","password":"bob-pass"})");
  ASSERT_EQ(closed.json.value("code", ""), "A00200") << closed.json.dump();
  EXPECT_EQ(check_code(as_bob, "bob001"), "A00401");
  EXPECT_TRUE(Call(client_, OSBase(), "GET", "/os/user/search/user?admin=false&username=bob001", {}, "")
                  .json["data"]
                  .is_null());
  EXPECT_EQ(Call(client_, CoreBase(), "POST", "/tvl/user/login", {{"x-device-id", "phone"}}, account).json.value("code", ""),
            "A00500");
}

// The new appliance's owner creates the system pool through the core, which takes the
// appliance to normal mode with its database; a user who registers then gets the
// core's tables in both of its spaces, and the preset apps (the core itself here) are
// enrolled for them.
TEST_F(CoreUnderTheOSServiceTest, OnceThereIsAPoolANewUsersSpacesGetTheCoresTables) {
  using namespace std::chrono_literals;
  const std::string create = R"({"devices":["sda","sdb"],"parityShards":1,"password":"alice-pw"})";
  auto made = Json(LongPost(core_port_, "/tvl/disk/pool/create",
                            "Content-Type: application/json\r\nx-token: " + token_ + "\r\nx-device-id: dev1\r\n", create));
  ASSERT_EQ(Code(made), "A00200") << made.dump() << "\n" << root_.OsLog();
  ASSERT_TRUE(root_.Read("/tarvelle-mode").starts_with("3"));

  auto reg = Call(client_, CoreBase(), "POST", "/tvl/user/register", {}, R"({"username":"carol01","password":"carol-pw"})");
  ASSERT_EQ(reg.json.value("code", ""), "A00200") << reg.json.dump();

  const std::string password(sutils::TrimSpace(root_.Read("/userdata/tarvelle/.secret/pg-password")));
  ASSERT_FALSE(password.empty());
  auto db = db::PgPool::Open({.conninfo = "host=127.0.0.1 port=" + std::to_string(bouncer_port_) +
                                          " user=postgres dbname=postgres sslmode=disable password=" + password});
  ASSERT_TRUE(db.has_value()) << db.error().msg;
  // How many of the core's space tables the schema has.
  auto tables = [&](const std::string& schema) {
    size_t found = 0;
    for (const db::TableDef* t : model::SpaceTables()) {
      auto n = (*db)->Query("SELECT count(*) FROM information_schema.tables WHERE table_schema = ? AND table_name = ?",
                            {schema, t->name});
      if (n && n->Int(0, 0) == 1) ++found;
    }
    return found;
  };
  const size_t all = model::SpaceTables().size();
  EXPECT_TRUE(WaitUntil([&] { return tables("tarve_carol01_main") == all && tables("tarve_carol01_private") == all; },
                        60s))
      << root_.OsLog();
  // The enrolment follows the tables on the same task: wait for it as well.
  Got enrolled;
  EXPECT_TRUE(WaitUntil(
      [&] {
        enrolled = Call(client_, OSBase(), "GET", "/os/app/installed/list",
                        {{"x-username", "carol01"}, {"x-group-name", "carol01"}, {"x-namespace", "main"}}, "");
        return enrolled.json.dump().find("\"tarvellecore\"") != std::string::npos;
      },
      60s))
      << enrolled.json.dump();
}

// Every forward row reaches a route of the OS service's own table, with the method the
// forward sends (a route the OS service serves under another method only would answer
// the row's callers "not found").
TEST(CoreForwardRows, EachOSRouteIsServedWithTheMethodTheForwardSends) {
  web::App os;
  static const osservice::TvlService kNoServices;
  static const application::Application kNoLayer(kNoServices);
  cmd::addRouter(os, kNoServices, kNoLayer);
  int forwards = 0;
  for (const Row& row : RouteTable()) {
    if (row.os_path.empty()) continue;
    ++forwards;
    web::Context c;
    c.InitRequest(std::string(ForwardMethod(row)), tarvehttp::CleanPath(row.os_path), {}, "127.0.0.1:5000", false);
    EXPECT_TRUE(os.Match(c).Found()) << row.method << " " << row.path << " forwards " << ForwardMethod(row) << " "
                                     << row.os_path << ", which the OS service does not serve";
  }
  EXPECT_GT(forwards, 100);
  // The table of the OS service is what decides: a method it does not take is no route.
  web::Context wrong;
  wrong.InitRequest("GET", "/os/fs/quota", {}, "127.0.0.1:5000", false);
  EXPECT_FALSE(os.Match(wrong).Found());
}

}  // namespace
}  // namespace tvl::core::tvlcore
