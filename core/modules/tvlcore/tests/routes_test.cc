// The route table as the core server serves it: the access matrix over every row, and
// every forward row through a running server to a recording OS service.
#include <fcntl.h>

#include <algorithm>
#include <set>

#include "common/web/client.h"
#include "common/web/testing/route_server.h"
#include "core/internal/tarvehttp/request.h"
#include "core/internal/tarvehttp/testing/recording_server.h"
#include "core/modules/tvlcore/routes.h"
#include "core/modules/tvlcore/tests/check_fixture.h"
#include "core/modules/tvlcore/tests/space_levels.h"
#include "core/modules/tvlcore/tvlcore.h"

namespace tvl::core::tvlcore {
namespace {

using H = std::vector<std::pair<std::string, std::string>>;

std::string Key(std::string_view m, std::string_view p) { return std::string(m) + " " + std::string(p); }

// A concrete path for a row (parameters filled in).
std::string Concrete(std::string_view path) { return testing::ConcretePath(path); }

class AccessMatrixTest : public testing::CheckFixture {
 protected:
  void SetUp() override {
    CheckFixture::SetUp();
    os->Login("tok-old", "dev-o", "alice", now - 1);       // expired
    os->Login("tok-revoked", "dev-r", "alice", now + 3'600'000);
    app = BuildApp();
  }
  std::shared_ptr<web::App> app;
};

TEST_F(AccessMatrixTest, EveryRouteIsPublicForAListedReasonOrRefusesWithoutAValidToken) {
  // The revoked pair was valid once and is cached; the OS service then drops it.
  ASSERT_TRUE(verifier.ValidateToken("tok-revoked", "dev-r"));
  {
    std::lock_guard lk(os->mu);
    os->tokens.erase("tok-revoked_dev-r");
  }
  now += 60'000;

  std::set<std::string> listed;
  for (const auto& p : PublicRoutes()) {
    EXPECT_FALSE(p.reason.empty()) << Key(p.method, p.path);
    listed.insert(Key(p.method, p.path));
  }
  std::set<std::string> public_rows;
  ASSERT_FALSE(RouteTable().empty());
  for (const Row& row : RouteTable()) {
    const std::string key = Key(row.method, row.path);
    const std::string path = Concrete(row.path);
    if (!RowNeedsLogin(row)) {
      public_rows.insert(key);
      EXPECT_TRUE(listed.count(key)) << key << " asks for no login and is not listed with a reason";
      continue;
    }
    struct Caller {
      std::string name;
      H headers;
    } refused[] = {
        {"no token", {}},
        {"expired token", {{"x-token", "tok-old"}, {"x-device-id", "dev-o"}}},
        {"revoked token", {{"x-token", "tok-revoked"}, {"x-device-id", "dev-r"}}},
        {"token of another device", {{"x-token", "tok-alice"}, {"x-device-id", "dev-b"}}},
    };
    for (const auto& c : refused) {
      auto a = Serve(*app, std::string(row.method), path, c.headers);
      EXPECT_EQ(a.body["code"], "A00401") << key << " with " << c.name << ": " << a.raw;
    }
    if (RowNeedsAdmin(row)) {
      auto a = Serve(*app, std::string(row.method), path, {{"x-token", "tok-bob"}, {"x-device-id", "dev-b"}});
      EXPECT_EQ(a.body["code"], "A00500") << key << " with a member's token: " << a.raw;
    }
  }
  for (const auto& l : listed) EXPECT_TRUE(public_rows.count(l)) << l << " is listed but not a public row";
}

TEST_F(AccessMatrixTest, RowsWithoutTheirHandlerAnswerNotFoundBehindTheirChecks) {
  // Rows judged by a check of their own kind (app gate, remote caller, share code,
  // one-time link) refuse a logged-in user's request before the handler; their tests
  // show them.
  auto own_kind = [](const Row& r) {
    for (const auto* list : {&r.own, &r.group}) {
      for (auto c : *list) {
        if (c == Check::kAppGate || c == Check::kRemoteCaller || c == Check::kShareCode ||
            c == Check::kShareCodeNoVerify || c == Check::kOnceLink) {
          return true;
        }
      }
    }
    return false;
  };
  for (const Row& row : RouteTable()) {
    if (!row.os_path.empty() || row.handler || own_kind(row)) continue;
    H h = {{"x-token", "tok-alice"}, {"x-device-id", "dev-a"}};
    auto a = Serve(*app, std::string(row.method), Concrete(row.path), h);
    EXPECT_EQ(a.status, 404) << Key(row.method, row.path);
    EXPECT_EQ(a.body["code"], "A00404") << Key(row.method, row.path);
  }
}

// The mount, history and metadata-restore rows of a space check the caller's bits on
// a group space like the object routes do: a login alone would let any user read the
// history of, or unmount and rebuild, a group space they hold no right on.
TEST_F(AccessMatrixTest, SpaceRowsCheckTheGroupSpaceBits) {
  {
    std::lock_guard lk(os->mu);
    os->perms["bob"] = 1;  // read only; alice is the administrator, bits asked all the same
  }
  // A forward that passes goes to an OS service that is not there (never to one that
  // happens to run on this machine).
  std::string gone;
  {
    tarvehttp::testing::RecordingServer stopped;
    gone = stopped.Base();
  }
  tarvehttp::SetOSSettings({gone, std::chrono::milliseconds(2000)});
  struct Case {
    std::string method, path;
    bool writes;
  } cases[] = {
      {"GET", "/tvl/v2/fs/helper/list", false},      {"POST", "/tvl/v2/fs/helper/destroy", true},
      {"GET", "/tvl/v2/fs/upload/history", false},   {"GET", "/tvl/v2/fs/download/history", false},
      {"POST", "/tvl/v2/fs/restore/meta", true},
  };
  const H group{{"x-namespace", "common"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto none = Serve(*app, c.method, c.path, {{"x-token", "tok-alice"}, {"x-device-id", "dev-a"}, group[0]});
    EXPECT_EQ(none.body["code"], "A00403") << none.raw;  // alice has no bits on the space
    auto reader = Serve(*app, c.method, c.path, {{"x-token", "tok-bob"}, {"x-device-id", "dev-b"}, group[0]});
    if (c.writes) {
      EXPECT_EQ(reader.body["code"], "A00403") << reader.raw;
    } else {
      EXPECT_NE(reader.body["code"], "A00403") << reader.raw;
      EXPECT_NE(reader.body["code"], "A00401") << reader.raw;
    }
    // In the caller's own space no bits are asked.
    auto own = Serve(*app, c.method, c.path, {{"x-token", "tok-bob"}, {"x-device-id", "dev-b"}});
    EXPECT_NE(own.body["code"], "A00403") << own.raw;
  }
  tarvehttp::SetOSSettings({});
}

// Every row that takes the caller's space from "x-namespace", for members who hold no
// right, read, read and write, or every right on the group space they name: a right
// too small answers "A00403" before the handler; enough lets the request through.
// (The handlers are replaced by a recorder: the checks of each row are the subject.)
TEST_F(AccessMatrixTest, GroupSpaceRowsNeedTheMembersRightsAsATable) {
  struct Member {
    std::string name;
    osconst::VFSPerm perm;
  } members[] = {{"carol", 0}, {"dave", 1}, {"erin", 3}, {"frank", 7}};
  for (const auto& m : members) {
    os->Login("tok-" + m.name, "dev-" + m.name, m.name, now + 3'600'000);
    std::lock_guard lk(os->mu);
    os->perms[m.name] = m.perm;
  }
  std::vector<Row> rows;
  for (Row row : RouteTable()) {
    row.os_path = "";
    row.handler = Reach();
    rows.push_back(std::move(row));
  }
  web::App recorded;
  recorded.Use(StripIdentity());
  RegisterRows(recorded, rows);

  std::set<std::string> seen_write, seen_remove;
  int checked = 0;
  for (const Row& row : RouteTable()) {
    if (!RowNeedsLogin(row) || RowNeedsAdmin(row)) continue;
    const std::string key = Key(row.method, row.path);
    const osconst::VFSPerm need = testing::SpaceLevel(key);
    if (need == 4) seen_remove.insert(key);
    if (need == 2) seen_write.insert(key);
    ++checked;
    for (const auto& m : members) {
      for (const std::string ns : {"common", "space_1a2"}) {
        auto a = Serve(recorded, std::string(row.method), Concrete(row.path),
                       {{"x-token", "tok-" + m.name}, {"x-device-id", "dev-" + m.name}, {"x-namespace", ns}});
        const bool allowed = (m.perm & need) != 0;
        EXPECT_EQ(a.reached, allowed) << key << " for " << m.name << " on " << ns << ": " << a.raw;
        if (!allowed) {
          EXPECT_EQ(a.body["code"], "A00403") << key << " for " << m.name << ": " << a.raw;
        } else {
          EXPECT_EQ(a.seen.Get("x-namespace"), ns) << key;
          EXPECT_EQ(a.seen.Get("x-group-name"), "group") << key;
        }
      }
    }
  }
  EXPECT_GT(checked, 200);
  // Every row the lists name is a row of the table with a login check.
  EXPECT_EQ(seen_write, testing::WriteRows());
  EXPECT_EQ(seen_remove, testing::RemoveRows());
}

// A handle that can write needs write on the group space: the open's level follows
// its flags. A preview or thumbnail open reads whatever the flags say.
TEST_F(AccessMatrixTest, FileOpenNeedsWriteForFlagsThatChangeTheFile) {
  for (auto [user, perm] : {std::pair{"dave", osconst::VFSPerm{1}}, std::pair{"erin", osconst::VFSPerm{3}}}) {
    os->Login(std::string("tok-") + user, std::string("dev-") + user, user, now + 3'600'000);
    std::lock_guard lk(os->mu);
    os->perms[user] = perm;
  }
  std::vector<Row> rows;
  for (Row row : RouteTable()) {
    if (row.path != "/tvl/v2/file/open") continue;
    row.handler = Reach();
    rows.push_back(std::move(row));
  }
  ASSERT_EQ(rows.size(), 1u);
  web::App recorded;
  recorded.Use(StripIdentity());
  RegisterRows(recorded, rows);
  struct Case {
    std::string name, query;
    bool writes;
  } cases[] = {
      {"no flag", "", false},
      {"O_RDONLY", "&flag=0", false},
      {"O_RDONLY with O_NOFOLLOW and O_CLOEXEC", "&flag=" + std::to_string(O_NOFOLLOW | O_CLOEXEC), false},
      {"a flag that does not parse", "&flag=rw", false},
      {"O_WRONLY", "&flag=" + std::to_string(O_WRONLY), true},
      {"O_RDWR", "&flag=" + std::to_string(O_RDWR), true},
      {"O_RDWR with O_TRUNC", "&flag=" + std::to_string(O_RDWR | O_TRUNC), true},
      {"O_WRONLY with O_CREAT", "&flag=" + std::to_string(O_WRONLY | O_CREAT), true},
      {"O_CREAT alone", "&flag=" + std::to_string(O_CREAT), true},
      {"O_TRUNC alone", "&flag=" + std::to_string(O_TRUNC), true},
      {"O_APPEND alone", "&flag=" + std::to_string(O_APPEND), true},
      {"the preview, flags ignored", "&avatar=true&flag=" + std::to_string(O_RDWR | O_TRUNC), false},
      {"a thumbnail, flags ignored", "&thumbnailType=pixel300&flag=" + std::to_string(O_RDWR), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = "/tvl/v2/file/open?ufi=/ufi/pool-raw/syspool/a.txt" + c.query;
    auto reader = Serve(recorded, "GET", target, {{"x-token", "tok-dave"}, {"x-device-id", "dev-dave"},
                                                  {"x-namespace", "common"}});
    EXPECT_EQ(reader.reached, !c.writes) << reader.raw;
    if (c.writes) { EXPECT_EQ(reader.body["code"], "A00403") << reader.raw; }
    auto writer = Serve(recorded, "GET", target, {{"x-token", "tok-erin"}, {"x-device-id", "dev-erin"},
                                                  {"x-namespace", "common"}});
    EXPECT_TRUE(writer.reached) << writer.raw;
    // In the caller's own space no bits are asked.
    auto own = Serve(recorded, "GET", target, {{"x-token", "tok-dave"}, {"x-device-id", "dev-dave"}});
    EXPECT_TRUE(own.reached) << own.raw;
  }
}

TEST_F(AccessMatrixTest, EveryRowKeepsItsChecksInPowerSave) {
  mode = 99;
  for (const Row& row : RouteTable()) {
    if (!RowNeedsLogin(row)) continue;
    bool own_login = false;
    for (auto c : row.own) own_login = own_login || IsLoginCheck(c);
    auto a = Serve(*app, std::string(row.method), Concrete(row.path));
    // An own login check answers first; otherwise the interceptor may answer first.
    if (own_login) {
      EXPECT_EQ(a.body["code"], "A00401") << Key(row.method, row.path);
    } else {
      EXPECT_TRUE(a.body["code"] == "A00401" || a.body["code"] == "A00997") << Key(row.method, row.path);
    }
  }
}

// Every forward row, through a running core server, to a recording OS service.
class ForwardTest : public testing::CheckFixture {
 protected:
  void SetUp() override {
    CheckFixture::SetUp();
    tarvehttp::SetOSSettings({os_server.Base(), std::chrono::milliseconds(5000)});
    web::ServerOptions opts;
    opts.io_threads = 2;
    opts.handler_threads = 4;
    server.emplace(BuildApp(), opts);
    port = server->Port();
    ASSERT_GT(port, 0);
  }
  void TearDown() override {
    server.reset();
    tarvehttp::SetOSSettings({});
    CheckFixture::TearDown();
  }
  std::string URL(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

  tarvehttp::testing::RecordingServer os_server;
  std::optional<web::testing::RouteServer> server;
  int port = 0;
  web::Client client;
};

TEST_F(ForwardTest, EachForwardRowReachesItsOSRouteUnchangedAndItsReplyComesBack) {
  int forwards = 0;
  for (const Row& row : RouteTable()) {
    if (row.os_path.empty()) continue;
    ++forwards;
    tarvehttp::testing::Reply reply = tarvehttp::testing::Envelope("A00200", {{"row", std::string(row.path)}});
    reply.status = 201;
    reply.headers = {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-Reply", "r"}};
    os_server.Set(std::string(row.os_path), reply);
    os_server.Clear();

    web::ClientRequest req;
    req.method = std::string(row.method);
    req.url = URL(Concrete(row.path)) + "?b=2&a=1";
    req.headers.Add("x-token", "tok-alice");
    req.headers.Add("x-device-id", "dev-a");
    req.headers.Add("x-username", "bob");  // never believed
    req.headers.Add("X-Tag", "x");
    req.headers.Add("X-Tag", "y");
    req.body = "{\"k\":\"v\"}";
    req.headers.Add("Content-Type", "application/json");
    auto resp = client.Do(req);
    const std::string key = Key(row.method, row.path);
    ASSERT_TRUE(resp.has_value()) << key << ": " << resp.error().Text();
    EXPECT_EQ((*resp)->Status(), 201) << key;
    EXPECT_EQ((*resp)->ResponseHeaders().Values("Set-Cookie"), std::vector<std::string>{"a=1"}) << key;
    EXPECT_EQ((*resp)->ResponseHeaders().Get("X-Reply"), "r") << key;
    auto body = (*resp)->ReadAll();
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(nlohmann::json::parse(*body)["data"]["row"], std::string(row.path)) << key;

    auto reqs = os_server.Requests();
    ASSERT_EQ(reqs.size(), 1u) << key;
    const auto& r = reqs[0];
    // The request's own method, or the one its OS route takes (a row that says so).
    const std::string_view sent = ForwardMethod(row);
    EXPECT_EQ(r.method, sent) << key;
    EXPECT_EQ(r.path, tarvehttp::CleanPath(row.os_path)) << key;
    EXPECT_EQ(r.raw_query, "a=1&b=2") << key;
    EXPECT_EQ(r.headers.Values("X-Tag"), std::vector<std::string>{"x, y"}) << key;
    if (RowNeedsLogin(row)) {
      EXPECT_EQ(r.headers.Get("x-username"), "alice") << key;
      EXPECT_EQ(r.headers.Get("x-namespace"), "main") << key;
    } else {
      for (auto h : web::kIdentityHeaders) EXPECT_FALSE(r.headers.Has(h)) << key << " carried " << h;
    }
    if (sent == "GET" || sent == "HEAD") {
      EXPECT_EQ(r.body, "") << key;
    } else {
      EXPECT_EQ(r.body, "{\"k\":\"v\"}") << key;
    }
  }
  EXPECT_GT(forwards, 0);
}

// What a client sends under the identity names never reaches the OS service: a login
// row forwards the verified identity alone, whatever the names' case or the "x-"
// fields around them, and a row without a login forwards none; the client's other
// "x-" fields go along as sent. A name given twice is refused before any check.
TEST_F(ForwardTest, OnlyTheVerifiedIdentityReachesTheOSService) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const Row* open = nullptr;  // a forward row with no check at all
  for (const Row& row : RouteTable()) {
    if (!row.os_path.empty() && row.own.empty() && row.group.empty() && row.method == "GET") {
      open = &row;
      break;
    }
  }
  ASSERT_NE(open, nullptr);
  const Fields login = {{"x-token", "tok-alice"}, {"x-device-id", "dev-a"}};
  struct Case {
    std::string name;
    Fields sent;
    Fields others;  // the client's other "x-" fields, as the OS service must get them
    int status = 200;
  } cases[] = {
      {"nothing but the login", {}, {}},
      {"every other identity name claimed",
       {{"x-username", "mallory"}, {"x-group-name", "mallory"}, {"x-namespace", "main"}, {"x-uuid", "u"}}, {}},
      {"names in upper and mixed case",
       {{"X-USERNAME", "mallory"}, {"X-Group-Name", "g"}, {"X-UUID", "u"}, {"x-Namespace", "main"}}, {}},
      {"beside other x- fields",
       {{"x-request-id", "r1"}, {"x-username", "mallory"}, {"x-usernames", "kept"}, {"X-Trace", "t"}, {"x-uuid", "u"}},
       {{"x-request-id", "r1"}, {"x-usernames", "kept"}, {"X-Trace", "t"}}},
      {"other x- fields alone", {{"x-a", "1"}, {"X-Tokens", "2"}}, {{"x-a", "1"}, {"X-Tokens", "2"}}},
      {"a name twice", {{"x-username", "mallory"}, {"X-Username", "eve"}}, {}, 400},
      {"a name twice in one case", {{"x-uuid", "u1"}, {"x-uuid", "u2"}}, {}, 400},
  };
  for (const auto& c : cases) {
    for (const Row* row : {static_cast<const Row*>(nullptr), open}) {
      const bool checked = row == nullptr;  // the login row GET /tvl/fan/list
      const std::string path = checked ? "/tvl/fan/list" : Concrete(row->path);
      const std::string os_path = checked ? "/os/fan/list" : tarvehttp::CleanPath(row->os_path);
      const std::string why = c.name + " on " + path;
      os_server.Set(os_path, tarvehttp::testing::Envelope("A00200", nullptr));
      os_server.Clear();
      web::ClientRequest req;
      req.method = "GET";
      req.url = URL(path);
      for (const auto& [k, v] : login) req.headers.Add(k, v);
      for (const auto& [k, v] : c.sent) req.headers.Add(k, v);
      auto resp = client.Do(req);
      ASSERT_TRUE(resp.has_value()) << why << ": " << resp.error().Text();
      EXPECT_EQ((*resp)->Status(), c.status) << why;
      (void)(*resp)->ReadAll();
      auto reqs = os_server.Requests();
      if (c.status != 200) {
        EXPECT_TRUE(reqs.empty()) << why;
        continue;
      }
      ASSERT_EQ(reqs.size(), 1u) << why;
      // The client's other "x-" fields stay where they were; the verified identity
      // follows them, in the order the login check sets it.
      Fields identity, others, in_order;
      for (const auto& [k, v] : reqs[0].headers.Fields()) {
        const bool is_identity = std::ranges::any_of(web::kIdentityHeaders, [&](std::string_view n) { return web::EqualFold(k, n); });
        const bool is_x = k.size() > 2 && (k[0] == 'x' || k[0] == 'X') && k[1] == '-';
        if (is_identity) identity.emplace_back(k, v);
        else if (is_x) others.emplace_back(k, v);
        if (is_identity || is_x) in_order.emplace_back(k, v);
      }
      const Fields verified = {{"x-username", "alice"}, {"x-group-name", "alice"}, {"x-namespace", "main"},
                               {"x-token", "tok-alice"}, {"x-device-id", "dev-a"}};
      EXPECT_EQ(identity, checked ? verified : Fields{}) << why;
      EXPECT_EQ(others, c.others) << why;
      Fields want = c.others;
      if (checked) want.insert(want.end(), verified.begin(), verified.end());
      EXPECT_EQ(in_order, want) << why;
    }
  }
}

TEST_F(ForwardTest, OSServiceStoppedAnswersTheRequestError) {
  std::string base;
  {
    tarvehttp::testing::RecordingServer gone;
    base = gone.Base();
  }
  tarvehttp::SetOSSettings({base, std::chrono::milliseconds(2000)});
  for (const Row& row : RouteTable()) {
    if (row.os_path.empty()) continue;
    web::ClientRequest req;
    req.method = std::string(row.method);
    req.url = URL(Concrete(row.path));
    req.headers.Add("x-token", "tok-alice");
    req.headers.Add("x-device-id", "dev-a");
    auto resp = client.Do(req);
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ((*resp)->Status(), 200) << row.path;
    auto j = (*resp)->JSON();
    ASSERT_TRUE(j.has_value()) << row.path;
    EXPECT_EQ((*j)["code"], "A00600");
    EXPECT_EQ((*j)["msg"], "请求错误，请重试");
    EXPECT_TRUE((*j)["data"].is_null());
    break;  // one row shows it; the forward path is shared
  }
}

}  // namespace
}  // namespace tvl::core::tvlcore
