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
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <openssl/sha.h>

#include "common/db/pg.h"
#include "common/kuputils/kuputils.h"
#include "common/natsasync/base64.h"
#include "common/sutils/cmd.h"
#include "common/sutils/crypto.h"
#include "common/sutils/fileio.h"
#include "common/web/client.h"
#include "core/internal/model/model.h"
#include "imaging/imaging.h"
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

class CoreUnderTheOSServiceTest : public testutil::CoreUnderTheOSService {
 protected:
  // The JSON bodies the root's registry stand-in received on `path`, oldest first.
  std::vector<nlohmann::json> RegistryBodies(const std::string& path) {
    std::vector<nlohmann::json> out;
    std::istringstream requests(root_.Read("/sim/registry/data/requests.jsonl"));
    for (std::string line; std::getline(requests, line);) {
      auto r = nlohmann::json::parse(line, nullptr, false);
      if (!r.is_object() || r.value("path", "") != path) continue;
      auto body = nlohmann::json::parse(r.value("body", ""), nullptr, false);
      if (body.is_object()) out.push_back(std::move(body));
    }
    return out;
  }
};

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
      {"/tvl/tarvelle/status", "GET", "/tvl/tarvelle/status/cpu/all", "", "", "A00404"},
      {"/tvl/tarvelle/status (memory)", "GET", "/tvl/tarvelle/status/mem/all", "", "", "A00404"},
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
      // The device code of a pending cloud-drive login.
      {core, "POST", "/tvl/v2/fs/helper/alipan/verify/cancel?deviceCode=SECRET-DC-19", true},
      // A camera's login: refused as the appliance's own address, and logged as such.
      {core, "GET", "/tvl/nvr/onvif/streaming?url=127.0.0.1:1&username=cam&password=SECRET-PW-20", true},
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
  ASSERT_EQ(secrets.size(), 21u);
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

// The core's lines reach the OS service's log as plain text (the core writes into a
// pipe, not a terminal), each at the level the core gave it.
TEST_F(CoreUnderTheOSServiceTest, TheCoresLinesLandInTheOSLogPlainAndAtTheirOwnLevel) {
  EXPECT_NE(Call(client_, CoreBase(), "GET", "/tvl/no/such/plain/line", {}, "").status, 0);
  const std::string marker = "[404]请求路径不存在:/tvl/no/such/plain/line";
  EXPECT_TRUE(WaitUntil([&] { return root_.OsLog().find(marker) != std::string::npos; }, std::chrono::seconds(30)))
      << root_.OsLog().substr(0, 4000);
  EXPECT_EQ(os_->Stop(), 0);
  os_.reset();
  const std::string text = root_.OsLog();
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << "no terminal code in the OS log";

  // "<time> [LEVL] [id=<pid>-tarvellecore] - [LEVL] <message>": both marks agree.
  const std::regex relayed(R"(^\S+ \S+ \[([A-Z]{4})\] \[id=[0-9]+-tarvellecore\] - \[([A-Z]{4})\] (.*)$)");
  int lines = 0;
  bool marker_seen = false;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, relayed)) continue;
    ++lines;
    const std::string own = m[2].str();
    const bool fault = own == "PANI" || own == "FATA";
    EXPECT_EQ(m[1].str(), fault ? "ERRO" : own) << line;
    if (m[3].str().starts_with(marker)) {
      marker_seen = true;
      EXPECT_EQ(own, "DEBU") << line;
    }
  }
  EXPECT_GT(lines, 1);
  EXPECT_TRUE(marker_seen) << text.substr(0, 4000);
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

// What the set-up and login pages read about the appliance, from the core with the
// real OS service behind it: the summary, a board picture, the certificate
// fingerprint sealed for the serial, and the region chosen by hand; the serial and the
// fans' bench writer need the administrator, the bench readers no login.
TEST_F(CoreUnderTheOSServiceTest, DeviceFactsPicturesFingerprintAndRegion) {
  const std::vector<std::pair<std::string, std::string>> login{{"x-token", token_}, {"x-device-id", "dev1"}};
  // The summary, without a login, with the OS service's own facts.
  auto info = Call(client_, CoreBase(), "GET", "/tvl/tarvelle/device/info", {}, "");
  ASSERT_EQ(info.json.value("code", ""), "A00200") << info.json.dump();
  const auto& d = info.json["data"];
  auto uuid = Call(client_, OSBase(), "GET", "/os/device/uuid", {}, "");
  auto host = Call(client_, OSBase(), "GET", "/os/mdns/get/hostname", {}, "");
  EXPECT_EQ(d["deviceUUID"], uuid.json["data"]) << d.dump();
  EXPECT_EQ(d["hostname"], host.json["data"]) << d.dump();
  EXPECT_FALSE(d["deviceUUID"].get<std::string>().empty());
  EXPECT_TRUE(d["netInfo"].is_array()) << d.dump();
  EXPECT_EQ(d["port"], 40100);
  EXPECT_TRUE(d["mainBoard"].is_object());

  // The built-in logo: a 706 x 268 RGBA PNG.
  web::ClientRequest req;
  req.method = "GET";
  req.url = CoreBase() + "/tvl/assets/mainboard/logo";
  auto logo = client_.Do(std::move(req));
  ASSERT_TRUE(logo.has_value());
  auto bytes = (*logo)->ReadAll();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ((*logo)->Status(), 200);
  EXPECT_EQ((*logo)->ResponseHeaders().Get("Content-Type"), "image/png");
  ASSERT_GE(bytes->size(), 26u);
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t((*bytes)[at])) << 24) | (uint32_t(uint8_t((*bytes)[at + 1])) << 16) |
           (uint32_t(uint8_t((*bytes)[at + 2])) << 8) | uint32_t(uint8_t((*bytes)[at + 3]));
  };
  EXPECT_EQ(bytes->substr(1, 3), "PNG");
  EXPECT_EQ(be32(16), 706u);
  EXPECT_EQ(be32(20), 268u);
  EXPECT_EQ(uint8_t((*bytes)[25]), 6) << "RGBA";

  // The fingerprint of the certificate the OS service wrote at its start, sealed for
  // the serial.
  root_.Write("/oem/tarvelle-sn", "SN-E2E-1\n");
  const std::string cert = root_ / "/userdata/tarvelle/.secret/tvl.cert";
  ASSERT_TRUE(std::filesystem::exists(cert));
  auto der = sutils::RunCmdWithRes(sutils::WithTimeout(
      sutils::Cmd("openssl", {"x509", "-in", cert, "-outform", "DER", "-out", root_ / "/cert.der"}),
      std::chrono::seconds(60)));
  ASSERT_TRUE(der.ok()) << der.err;
  auto sha256 = [](std::string_view s) {
    unsigned char dg[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), dg);
    return std::string(reinterpret_cast<const char*>(dg), sizeof dg);
  };
  const std::string key = sha256("SN-E2E-1");
  auto sealed = sutils::AESEncrypt("SN-E2E-1", key);
  ASSERT_TRUE(sealed.has_value());
  auto hash = Call(client_, CoreBase(), "GET",
                   "/tvl/tarvelle/device/certhash?sn=" + kuputils::QueryEscape(natsasync::Base64Encode(*sealed)), {},
                   "");
  ASSERT_EQ(hash.json.value("code", ""), "A00200") << hash.json.dump();
  auto opened = sutils::AESDecrypt(*natsasync::Base64Decode(hash.json["data"].get<std::string>()), key);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, sutils::HexEncode(sha256(root_.Read("/cert.der"))));

  // The serial and the bench writer need the administrator; the bench readers answer
  // as the OS service does, without a login.
  EXPECT_EQ(Call(client_, CoreBase(), "GET", "/tvl/tarvelle/device/sn", {}, "").json.value("code", ""), "A00401");
  auto sn = Call(client_, CoreBase(), "GET", "/tvl/tarvelle/device/sn", login, "");
  EXPECT_EQ(sn.json.value("data", ""), "SN-E2E-1") << sn.json.dump();
  EXPECT_EQ(Call(client_, CoreBase(), "POST", "/tvl/fan/strategy/bench?sensor=fan1&pwm=255", {}, "")
                .json.value("code", ""),
            "A00401");
  for (const auto& [route, os_route] : std::vector<std::pair<std::string, std::string>>{
           {"/tvl/fan/list/bench", "/os/fan/list"}, {"/tvl/fan/strategy/bench?sensor=fan1", "/os/fan/strategy?sensor=fan1"}}) {
    SCOPED_TRACE(route);
    auto through = Call(client_, CoreBase(), "GET", route, {}, "");
    auto direct = Call(client_, OSBase(), "GET", os_route, {}, "");
    EXPECT_NE(through.json.value("code", ""), "A00401");
    EXPECT_EQ(through.json.value("code", ""), direct.json.value("code", "")) << through.json.dump();
  }

  // The region chosen by hand and read back, as stored.
  EXPECT_EQ(Call(client_, CoreBase(), "POST", "/tvl/v2/registry/region?region=EU", {}, "").json.value("code", ""),
            "A00401");
  auto chosen = Call(client_, CoreBase(), "POST", "/tvl/v2/registry/region?region=EU", login, "");
  EXPECT_EQ(chosen.json.value("code", ""), "A00200") << chosen.json.dump();
  auto selected = Call(client_, CoreBase(), "GET", "/tvl/v2/registry/region/selected", login, "");
  ASSERT_EQ(selected.json.value("code", ""), "A00200") << selected.json.dump();
  EXPECT_EQ(selected.json["data"]["isManual"], true);
  EXPECT_EQ(selected.json["data"]["selection"], "EU");
  EXPECT_EQ(selected.json["data"]["selectRegistryRegion"]["name"], "EU");
  EXPECT_EQ(selected.json["data"], nlohmann::json::parse(root_.Read("/tarvelle/app/registry-region.json")));
  auto region = Call(client_, CoreBase(), "GET", "/tvl/v2/registry/region?region=EU", login, "");
  EXPECT_EQ(region.json["data"]["host"], selected.json["data"]["selectRegistryRegion"]["host"]) << region.json.dump();

  // A member: refused where the administrator is needed; the log history comes from the
  // chosen registry (the root's stand-in) with the caller and whether he is the
  // administrator.
  std::string why;
  const std::string bob = RegisterAndLogin(client_, CoreBase(), "bob002", "bob-pass", "dev2", &why);
  ASSERT_FALSE(bob.empty()) << why;
  const std::vector<std::pair<std::string, std::string>> member{{"x-token", bob}, {"x-device-id", "dev2"}};
  for (const auto& [method, route] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/tvl/tarvelle/device/sn"},
           {"POST", "/tvl/fan/strategy/bench?sensor=fan1&pwm=255"},
           {"POST", "/tvl/v2/registry/region?region=CN"},
           {"POST", "/tvl/tarvelle/device/language?code=en-US"}}) {
    EXPECT_EQ(Call(client_, CoreBase(), method, route, member, "").json.value("code", ""), "A00500") << route;
  }
  const std::string requests = root_ / "/sim/registry/data/requests.jsonl";
  struct Caller {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string user, is_admin;
  } callers[] = {{login, kOwner, "true"}, {member, "bob002", "false"}};
  for (const auto& c : callers) {
    SCOPED_TRACE(c.user);
    std::filesystem::remove(requests);
    auto history = Call(client_, CoreBase(), "GET", "/tvl/tarvelle/device/log/history?page=1&pageSize=10", c.headers, "");
    EXPECT_EQ(history.json.value("code", ""), "A00200") << history.json.dump();
    EXPECT_EQ(history.json["data"]["path"], "/log/list") << history.json.dump();
    std::istringstream lines(root_.Read("/sim/registry/data/requests.jsonl"));
    std::string line, query;
    while (std::getline(lines, line)) {
      auto r = nlohmann::json::parse(line, nullptr, false);
      if (r.is_object() && r.value("path", "") == "/tvl/log/list") query = r.value("query", "");
    }
    EXPECT_NE(query.find("isAdmin=" + c.is_admin), std::string::npos) << query;
    EXPECT_NE(query.find("username=" + c.user), std::string::npos) << query;
    EXPECT_NE(query.find("pageSize=10"), std::string::npos) << query;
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

// A member's space PIN and a password reset by SMS on the appliance as `make run`
// starts it: the PIN reaches the OS service and the pass lets only the device that
// entered it into the private space; the code goes out through the registry
// stand-in of the root (its recorded request gives it) and resets the password.
TEST_F(CoreUnderTheOSServiceTest, APinRoadAndAResetBySmsThroughTheCore) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  auto reg = Call(client_, CoreBase(), "POST", "/tvl/user/register", {},
                  R"({"username":"dora001","password":"dora-pass","mobile":"13812345678"})");
  ASSERT_EQ(reg.json.value("code", ""), "A00200") << reg.json.dump();
  auto login_on = [&](const std::string& device, const std::string& pw) {
    auto r = Call(client_, CoreBase(), "POST", "/tvl/user/login", {{"x-device-id", device}},
                  nlohmann::json{{"username", "dora001"}, {"password", pw}}.dump());
    EXPECT_EQ(r.json.value("code", ""), "A00200") << r.json.dump();
    return r.json.value("code", "") == "A00200" ? r.json["data"].value("token", "") : "";
  };
  const std::string phone = login_on("phone", "dora-pass"), laptop = login_on("laptop", "dora-pass");
  const Headers on_phone{{"x-token", phone}, {"x-device-id", "phone"}, {"x-namespace", "private"}};
  const Headers on_laptop{{"x-token", laptop}, {"x-device-id", "laptop"}, {"x-namespace", "private"}};
  auto code_of = [&](const std::string& method, const std::string& target, const Headers& h, const std::string& body) {
    return Call(client_, CoreBase(), method, target, h, body).json.value("code", "");
  };
  auto into_private = [&](const Headers& h) {
    return code_of("POST", "/tvl/user/token/validate", h, R"({"username":"dora001"})");
  };
  EXPECT_EQ(code_of("GET", "/tvl/user/space/pincode/status", on_phone, ""), "A00998");
  ASSERT_EQ(code_of("POST", "/tvl/user/space/pincode/set?pinCode=8642", on_phone, "{}"), "A00200");
  EXPECT_EQ(code_of("GET", "/tvl/user/space/pincode/status", on_phone, ""), "A00999");
  EXPECT_EQ(into_private(on_phone), "A00999");
  EXPECT_EQ(code_of("POST", "/tvl/user/space/pincode/validate?pinCode=1111", on_phone, "{}"), "A00999");
  auto right = Call(client_, CoreBase(), "POST", "/tvl/user/space/pincode/validate", on_phone, R"({"pinCode":"8642"})");
  ASSERT_EQ(right.json.value("code", ""), "A00200") << right.json.dump();
  EXPECT_EQ(right.json["data"], true);
  EXPECT_EQ(into_private(on_phone), "A00200");
  EXPECT_EQ(into_private(on_laptop), "A00999");
  EXPECT_EQ(code_of("POST", "/tvl/user/space/pincode/cancel", on_phone, "{}"), "A00200");
  EXPECT_EQ(into_private(on_phone), "A00999");

  // The reset: the ways, the SMS through the registry stand-in, the code.
  auto ways = Call(client_, CoreBase(), "GET", "/tvl/user/pwd/reset/check?username=dora001", {}, "");
  EXPECT_EQ(ways.json["data"], nlohmann::json::parse(R"([{"resetWay":"mobile","info":"*******5678"}])")) << ways.json.dump();
  auto sent = Call(client_, CoreBase(), "POST", "/tvl/user/pwd/reset/send?username=dora001&resetWay=mobile", {}, "{}");
  ASSERT_EQ(sent.json.value("code", ""), "A00200") << sent.json.dump() << "\n" << root_.OsLog().substr(0, 4000);
  std::string code;
  for (const auto& body : RegistryBodies("/tvl/user/send/sms")) {
    if (body.value("mobile", "") == "13812345678") code = body.value("verifyCode", "");
  }
  ASSERT_EQ(code.size(), 6u) << root_.Read("/sim/registry/data/requests.jsonl");
  auto reset = Call(client_, CoreBase(), "POST", "/tvl/user/pwd/reset", {},
                    nlohmann::json{{"username", "dora001"}, {"verifyCode", code}, {"password", "dora-new-pw"}}.dump());
  ASSERT_EQ(reset.json.value("code", ""), "A00200") << reset.json.dump();
  EXPECT_FALSE(login_on("tablet", "dora-new-pw").empty());
  auto old = Call(client_, CoreBase(), "POST", "/tvl/user/login", {{"x-device-id", "tablet"}},
                  R"({"username":"dora001","password":"dora-pass"})");
  EXPECT_EQ(old.json.value("code", ""), "A00500");
  // The PIN travelled in bodies: no log of the run holds it.
  EXPECT_EQ(root_.OsLog().find("8642"), std::string::npos);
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

// Once the system pool exists the core is an app of its own: its file-event
// registration is at the OS service (files leaving a space, every media type, low
// priority, described in the device's default language).
TEST_F(CoreUnderTheOSServiceTest, TheCoreRegistersAsAnAppForFilesLeavingItsSpaces) {
  using namespace std::chrono_literals;
  const std::string create = R"({"devices":["sda","sdb"],"parityShards":1,"password":"alice-pw"})";
  auto made = Json(LongPost(core_port_, "/tvl/disk/pool/create",
                            "Content-Type: application/json\r\nx-token: " + token_ + "\r\nx-device-id: dev1\r\n", create));
  ASSERT_EQ(Code(made), "A00200") << made.dump() << "\n" << root_.OsLog();

  nlohmann::json mine;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto list = Call(client_, OSBase(), "GET", "/os/app/event/list", {}, "");
        if (!list.json.is_object() || !list.json["data"].is_array()) return false;
        for (const auto& e : list.json["data"]) {
          if (e.value("appCode", "") == "tarvellecore") mine = e;
        }
        return mine.is_object();
      },
      60s, 200ms))
      << root_.OsLog();
  EXPECT_EQ(mine.value("mediaType", ""), "all") << mine.dump();
  EXPECT_EQ(mine.value("eventType", 0), 2) << mine.dump();
  EXPECT_EQ(mine.value("priority", 0), 3) << mine.dump();
  EXPECT_EQ(mine.value("description", ""), "文件元数据清除") << mine.dump();
}

// One user's devices on the appliance as `make run` starts it: two logins, a revoke
// from the primary device that the other device's next request feels, a hand-over
// whose record the root's registry stand-in received sealed with the new device's
// key (and whose token then works), and an avatar uploaded and served.
TEST_F(CoreUnderTheOSServiceTest, DevicesHandOverAndAvatarOfOneUserThroughTheCore) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  std::string why;
  const std::string phone = RegisterAndLogin(client_, CoreBase(), "erin001", "erin-pass", "phone", &why);
  ASSERT_FALSE(phone.empty()) << why;
  auto in = Call(client_, CoreBase(), "POST", "/tvl/user/login", {{"x-device-id", "laptop"}},
                 R"({"username":"erin001","password":"erin-pass"})");
  const std::string laptop = in.json["data"].value("token", "");
  ASSERT_FALSE(laptop.empty()) << in.json.dump();
  const Headers on_phone{{"x-token", phone}, {"x-device-id", "phone"}};
  const Headers on_laptop{{"x-token", laptop}, {"x-device-id", "laptop"}};
  auto guarded = [&](const Headers& h) { return Code(Call(client_, CoreBase(), "GET", "/tvl/user/info", h, "").json); };

  auto devices = Call(client_, CoreBase(), "GET", "/tvl/user/device/list", on_laptop, "");
  ASSERT_EQ(Code(devices.json), "A00200") << devices.json.dump();
  ASSERT_EQ(devices.json["data"].size(), 2u) << devices.json.dump();
  EXPECT_EQ(devices.json["data"][0].value("loginDevice", ""), "phone");
  EXPECT_EQ(devices.json["data"][0].value("primary", false), true);
  auto info = Call(client_, CoreBase(), "GET", "/tvl/user/info", on_laptop, "");
  EXPECT_EQ(info.json["data"].value("username", ""), "erin001");
  EXPECT_EQ(info.json["data"].value("primary", true), false);

  EXPECT_EQ(Code(Call(client_, CoreBase(), "POST", "/tvl/user/device/revoke", on_laptop, R"({"deviceIds":["phone"]})").json),
            "A00500");
  ASSERT_EQ(guarded(on_laptop), "A00200");
  EXPECT_EQ(Code(Call(client_, CoreBase(), "POST", "/tvl/user/device/revoke", on_phone, R"({"deviceIds":["laptop"]})").json),
            "A00200");
  EXPECT_EQ(guarded(on_laptop), "A00401");
  EXPECT_EQ(guarded(on_phone), "A00200");

  // The hand-over, opened with the key the new device chose.
  const std::string key(32, 'q');
  auto handed = Call(client_, CoreBase(), "POST", "/tvl/user/device/auth", on_phone,
                     nlohmann::json{{"eventId", "ev-77"}, {"key", natsasync::Base64Encode(key)}, {"deviceId", "tablet"},
                                    {"deviceName", "Tablet"}, {"region", ""}}
                         .dump());
  ASSERT_EQ(Code(handed.json), "A00200") << handed.json.dump() << "\n" << root_.OsLog().substr(0, 4000);
  nlohmann::json record;
  for (const auto& body : RegistryBodies("/tvl/user/auth/send")) {
    if (body.value("eventId", "") != "ev-77") continue;
    auto sealed = natsasync::Base64Decode(body.value("encryptedInfo", ""));
    ASSERT_TRUE(sealed.has_value());
    auto plain = sutils::AESDecrypt(*sealed, key);
    ASSERT_TRUE(plain.has_value());
    record = nlohmann::json::parse(*plain, nullptr, false);
  }
  ASSERT_TRUE(record.is_object()) << root_.Read("/sim/registry/data/requests.jsonl");
  EXPECT_EQ(record.value("username", ""), "erin001");
  EXPECT_EQ(record.value("uuid", ""), Call(client_, OSBase(), "GET", "/os/device/uuid", {}, "").json["data"]);
  EXPECT_TRUE(record["IPs"].is_array());
  EXPECT_EQ(guarded({{"x-token", record.value("token", "")}, {"x-device-id", "tablet"}}), "A00200");

  // The avatar: the identicon, then a 1000 x 500 upload stored as 256 x 256.
  auto before = testutil::CallRaw(client_, CoreBase(), "/tvl/user/avatar", on_phone);
  ASSERT_EQ(before.status, 200);
  EXPECT_EQ(before.headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(before.headers.Get("X-Content-Type-Options"), "nosniff");
  ASSERT_TRUE(imaging::Decode(before.body).has_value());
  std::ostringstream jpeg;
  ASSERT_TRUE(imaging::Encode(jpeg, imaging::Image::NewNRGBA(1000, 500), imaging::Format::JPEG).has_value());
  auto up = testutil::CallUpload(client_, CoreBase(), "/tvl/user/avatar", on_phone, "file", "photo.JPG", jpeg.str());
  ASSERT_EQ(Code(up.json), "A00200") << up.json.dump();
  auto after = testutil::CallRaw(client_, CoreBase(), "/tvl/user/avatar", on_phone);
  auto img = imaging::Decode(after.body);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->Width(), 256);
  EXPECT_EQ(img->Height(), 256);
  EXPECT_NE(after.body, before.body);
  EXPECT_EQ(after.body, root_.Read("/tarvelle/system/avatar/user-erin001/default.png"));
}

// The network page, the disk list and the installed apps read through the core from
// the real OS service: each route answers the OS service's data in its own envelope
// (a refusal as "A00500" with the OS service's msg), the relay status and the VPN
// state are built from the switches the OS service reports, and the installed list
// leaves the core out (the stand-in's store list is no list: no app has an update).
TEST_F(CoreUnderTheOSServiceTest, TheNetworkPageDiskListAndInstalledAppsReadTheRealOSService) {
  const std::vector<std::pair<std::string, std::string>> login{{"x-token", token_}, {"x-device-id", "dev1"}};
  const std::vector<std::pair<std::string, std::string>> verified{
      {"x-username", kOwner}, {"x-group-name", kOwner}, {"x-namespace", "main"}};
  auto os = [&](const std::string& route) { return Call(client_, OSBase(), "GET", route, verified, ""); };
  struct Case {
    std::string route, os_route;
    bool never_fails;  // an OS failure shows as an empty list
  } cases[] = {
      {"/tvl/net/info", "/os/ethernet/network/info", false},
      {"/tvl/net/dns/cat", "/os/ethernet/dns/config", false},
      {"/tvl/net/tarve/devices", "/os/mdns/search?name=tarvelle", false},
      {"/tvl/net/frp/strategy", "/os/ethernet/frp/strategy", false},
      {"/tvl/net/frp/list", "/os/ethernet/frp/cluster/list", true},
      {"/tvl/net/ports", "/os/ethernet/ports", true},
      {"/tvl/disk/info", "/os/disk/info", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    auto direct = os(c.os_route);
    auto through = Call(client_, CoreBase(), "GET", c.route, login, "");
    ASSERT_TRUE(direct.json.is_object() && through.json.is_object()) << through.status;
    if (direct.json.value("code", "") != "A00200" && !c.never_fails) {
      EXPECT_EQ(through.json.value("code", ""), "A00500") << through.json.dump();
      EXPECT_EQ(through.json.value("msg", ""), direct.json.value("msg", "")) << through.json.dump();
      continue;
    }
    EXPECT_EQ(through.json.value("code", ""), "A00200") << through.json.dump();
    const auto& want = direct.json["data"];
    const auto& got = through.json["data"];
    if (want.is_array() && !want.empty()) {
      EXPECT_EQ(got.size(), want.size()) << got.dump();
    } else if (want.is_object()) {
      for (const char* k : {"mode", "address"}) {
        if (want.contains(k)) {
          EXPECT_EQ(got[k], want[k]) << k;
        }
      }
    }
  }
  // The disks of the virtual appliance.
  EXPECT_FALSE(os("/os/disk/info").json["data"].empty());

  auto relay = Call(client_, CoreBase(), "GET", "/tvl/net/frp/status", login, "");
  EXPECT_EQ(relay.json.value("code", ""), "A00200") << relay.json.dump();
  auto relay_on = os("/os/ethernet/frp/status").json["data"];
  EXPECT_EQ(relay.json["data"]["isOn"], relay_on.is_boolean() && relay_on.get<bool>()) << relay.json.dump();

  auto vpn = Call(client_, CoreBase(), "GET", "/tvl/net/vpn/status", login, "");
  auto on = os("/os/ethernet/vpn/status"), proxy = os("/os/ethernet/vpn/status/frp/proxy");
  if (on.json["data"].is_boolean() && proxy.json["data"].is_boolean()) {
    EXPECT_EQ(vpn.json.value("code", ""), "A00200") << vpn.json.dump();
    EXPECT_EQ(vpn.json["data"], (nlohmann::json{{"vpn", on.json["data"]},
                                                {"frpProxy", proxy.json["data"]},
                                                {"DDNSProxy", false}}));
  } else {
    EXPECT_EQ(vpn.json.value("code", ""), "A00500") << vpn.json.dump();
  }

  auto apps = Call(client_, CoreBase(), "GET", "/tvl/app/installed/list", login, "");
  auto os_apps = os("/os/app/installed/list");
  ASSERT_EQ(apps.json.value("code", ""), "A00200") << apps.json.dump();
  std::vector<std::string> want, got;
  for (const auto& a : os_apps.json["data"]) {
    if (a.value("appCode", "") != "tarvellecore") want.push_back(a.value("appCode", ""));
  }
  for (const auto& a : apps.json["data"]) {
    got.push_back(a.value("appCode", ""));
    EXPECT_FALSE(a.value("needUpdate", true)) << a.dump();
  }
  EXPECT_EQ(got, want) << os_apps.json.dump();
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
