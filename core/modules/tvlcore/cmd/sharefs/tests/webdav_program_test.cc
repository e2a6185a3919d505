// The WebDAV share routes through the real tarvellecore program as the run script
// starts it, in normal mode on a real PostgreSQL, with the OS stand-in's user "ann"
// (token "tok"): shares of ann's folders answer litmus and cadaver under the listed
// credentials, their routes and stored rows hold no plain password, owners see and
// stop only their own shares, and the shares come back after a restart.
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/bcrypt/bcrypt.h"
#include "common/natsasync/base64.h"
#include "common/web/testing/basic_auth.h"
#include "core/modules/tvlcore/cmd/sharefs/tests/envelope_reply.h"
#include "core/modules/tvlcore/cmd/stratafs/tests/pg_program_fixture.h"

namespace tvl::core::sharefs {
namespace {

using json = nlohmann::json;
using stratafs::testing::Envelope;
namespace stdfs = std::filesystem;

constexpr const char* kDocs = "/ufi/pool-raw/syspool/docs";

// Gives the command's own exit code, or -1 when a signal ended the shell or it could not be run.
// WEXITSTATUS means something only after WIFEXITED holds. Commands under "timeout" give 124 when
// the time runs out, so a hung client shows as a plain mismatch with 0.
int Shell(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A file that cannot be opened reads as an empty string, not as an error; ConfigRoute then parses
// it to a discarded value and finds no route.
std::string FileText(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each entry carries the same IPv6 address, so an empty ipv4 stands for an interface with IPv6
// alone. The order of the arguments is kept, which the test of the first interface depends on.
json Nics(std::initializer_list<std::pair<const char*, const char*>> nics) {
  json out = json::array();
  for (auto [name, ipv4] : nics) out.push_back({{"name", name}, {"ipv4", ipv4}, {"ip", "fe80::1"}});
  return out;
}

class WebdavRoutesProgramTest : public stratafs::PgProgramTest {
 protected:
  // The OS answers are set before the base SetUp so that they are there when the program first
  // asks. The fatal-failure wrappers matter: an ASSERT inside a called function ends just that
  // function, and the test would otherwise go on with a half-made fixture.
  void SetUp() override {
    // The administrator and the common group space, for the spaces of the start.
    os_.Set("/os/user/search/user", Envelope("A00200", {{"username", "ann"}, {"admin", true}}));
    // The inner braces make one object and json::array keeps the list around it an array:
    // [{"namespace":"common"}].
    os_.Set("/os/fs/group/space/list", Envelope("A00200", json::array({{{"namespace", "common"}}})));
    // With this value ann may use the group space; StartsThatAreRefusedChangeNothing sets 0
    // instead and gets A00403.
    os_.Set("/os/fs/group/space/perm", Envelope("A00200", 7));
    os_.Set("/os/ethernet/network/info", Envelope("A00200", Nics({{"eth0", "192.168.1.20"}})));
    ASSERT_NO_FATAL_FAILURE(PgProgramTest::SetUp());
    // In the group space, /ufi/pool-raw/syspool/shared stands for this folder. In ann's own space
    // the same kind of path leads below home/ann/main/syspool, so one pufi names different folders
    // depending on the namespace header.
    stdfs::create_directories(root_ / "home/group/common/syspool/shared");
    ASSERT_NO_FATAL_FAILURE(AwaitTable());
  }

  using Reply = sharefs::testing::EnvelopeReply;
  // A share route as ann in a space: "main", or a group space with its group name.
  Reply Post(const std::string& target, const std::string& ns = "", const std::string& group = "") {
    web::ClientRequest req;
    req.method = "POST";
    req.url = core_.Url(target);
    req.headers.Set("Accept-Language", "en-US");
    req.headers.Set("x-token", "tok");
    req.headers.Set("x-device-id", "dev1");
    // Without these headers the request falls in ann's own space: a share started that way is
    // listed with namespace "main" and groupname "ann".
    if (!ns.empty()) req.headers.Set("x-namespace", ns);
    if (!group.empty()) req.headers.Set("x-group-name", group);
    return sharefs::testing::Exchange(client_, std::move(req));
  }
  // The path goes into the query as it is, without escaping, so it must hold no characters such as
  // "&", "#" or spaces.
  Reply Start(const std::string& pufi, const std::string& ns = "", const std::string& group = "") {
    return Post("/tvl/fs/webdav/start?pufi=" + pufi, ns, group);
  }
  // A failed call is recorded but does not stop the test, and its data is returned all the same.
  // With no shares the data is null rather than an empty array; size() of a null value is 0, so
  // counts still work.
  json List(const std::string& ns = "", const std::string& group = "") {
    auto r = Post("/tvl/fs/webdav/list", ns, group);
    EXPECT_EQ(r.code, "A00200") << r.body;
    return r.data;
  }
  // The table is made by a background task of the start; until then the routes say so.
  void AwaitTable() {
    // Any code but A00200 counts as "not yet", and success returns from inside the loop, so FAIL
    // is reached only once the 60 seconds are over. FAIL needs a void function, and callers wrap
    // the call to stop with it. The steady clock keeps the deadline right if the system time is
    // changed.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60); std::chrono::steady_clock::now() < end;) {
      if (Post("/tvl/fs/webdav/list").code == "A00200") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the share table never appeared:\n" << core_.StderrTail();
  }
  // The one share of the list that is not in `known`.
  json NewShare(const json& list, const std::set<std::string>& known = {}) {
    // A null list, or one with nothing new, gives null; callers check is_object() before they use
    // the fields. Passing the known ids avoids relying on the order of the list.
    if (!list.is_array()) return nullptr;
    for (const auto& s : list)
      if (!known.contains(s.value("id", ""))) return s;
    return nullptr;
  }

  // The status of a request to a share's folder, with or without its credentials.
  int Dav(const json& share, const std::string& method = "PROPFIND", bool auth = true, const std::string& path = "/") {
    // The credentials are taken from the share object itself, so a test can alter a copy of it to
    // try a wrong password. A request that gets no response gives -1, which equals no HTTP status.
    web::ClientRequest req;
    req.method = method;
    req.url = core_.Url("/webdav/" + share.value("id", "") + path);
    // Depth 0 asks about the folder itself; a PROPFIND without the header means the whole tree
    // below it.
    if (method == "PROPFIND") req.headers.Set("Depth", "0");
    if (auth) {
      req.headers.Set("Authorization",
                      web::testing::BasicAuthorization(share.value("username", ""), share.value("password", "")));
    }
    auto r = client_.Do(std::move(req));
    if (!r) return -1;
    (void)(*r)->ReadAll();
    return (*r)->Status();
  }

  // The start notices the OS service was given, in order: the notice with the query.
  std::vector<json> WebdavNotices() {
    std::vector<json> out;
    for (const auto& r : os_.RequestsTo("/os/notify/publish/to/user")) {
      auto n = json::parse(r.body, nullptr, false);
      // The order of the checks counts: value() throws on anything but an object, so the discarded
      // result of a bad body must be caught first. Indexing a missing "payload" adds a null, which
      // then fails is_object() and skips the request.
      if (!n.is_object() || n.value("eventName", "") != "server_notice" || !n["payload"].is_object() ||
          n["payload"].value("title", "") != "WebDAV服务已开启") {
        continue;
      }
      // The user a notice is meant for is in the query, not in the body, so it is kept beside the
      // notice for the restart test.
      n["query"] = r.raw_query;
      out.push_back(std::move(n));
    }
    return out;
  }

  stdfs::path ConfigFile() const { return root_ / "tarvelle/app/tvlserver/tvlserver.json"; }
  // Searches the whole config for an object whose "group" is the id and that has a "handle", so
  // the test does not depend on where the server nests its routes. No match, or a file that does
  // not parse, gives null. The id must not be empty: objects without a "group" read as "" and
  // would match it.
  json ConfigRoute(const std::string& id) {
    auto cfg = json::parse(FileText(ConfigFile()), nullptr, false);
    json found;
    // A std::function, because the lambda calls itself and needs a name with a known type to
    // capture.
    std::function<void(const json&)> walk = [&](const json& j) {
      if (j.is_object()) {
        if (j.value("group", "") == id && j.contains("handle")) found = j;
        for (const auto& [k, v] : j.items()) walk(v);
      } else if (j.is_array()) {
        for (const auto& v : j) walk(v);
      }
    };
    walk(cfg);
    return found;
  }
  // Each result is "key=value", so a test can search one string for either part. A failed query
  // gives an empty vector, the same as no rows.
  std::vector<std::string> StoredValues(const std::string& schema) {
    std::vector<std::string> out;
    auto r = admin_->Query("SELECT k || '=' || v FROM \"" + schema +
                           "\".tarve_kv WHERE app_code = 'webdav-app' AND key_type = 'webdav-persist' ORDER BY k", {});
    if (r)
      for (int i = 0; i < r->Size(); ++i) out.push_back(r->Text(i, 0));
    return out;
  }
  void Restart() {
    core_.Stop();
    const auto* pg = db::testing::SharedPg();
    core_.Start(root_, os_.Base(), {{"PGBOUNCER_HOST", "127.0.0.1"}, {"PGBOUNCER_PORT", std::to_string(pg->bouncer_port)}});
    ASSERT_NO_FATAL_FAILURE(AwaitTable());
  }
};

TEST_F(WebdavRoutesProgramTest, AShareStartsAnswersClientsAndStops) {
  ASSERT_EQ(Post("/tvl/fs/webdav/list").data, nullptr);
  auto r = Start(kDocs);
  ASSERT_EQ(r.code, "A00200") << r.body << core_.StderrTail();
  // Starting returns no data: the id and the credentials are learnt from the list.
  EXPECT_EQ(r.data, nullptr);
  const json share = NewShare(List());
  ASSERT_TRUE(share.is_object());
  const std::string id = share["id"], user = share["username"], pass = share["password"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}"))) << id;
  EXPECT_TRUE(std::regex_match(user, std::regex("ann\\.[0-9]{3}"))) << user;
  EXPECT_TRUE(std::regex_match(pass, std::regex("[0-9]{6}"))) << pass;
  EXPECT_EQ(share["ugn"], json({{"username", "ann"}, {"groupname", "ann"}, {"namespace", "main"}}));
  EXPECT_EQ(share["pufi"], kDocs);
  // The address is that of eth0 in the answer set by SetUp.
  EXPECT_EQ(share["localURLs"], json::array({"http://192.168.1.20:40100/webdav/" + id}));

  // The route as the server runs it: no plain password, the file private.
  const json route = ConfigRoute(id);
  ASSERT_TRUE(route.is_object()) << FileText(ConfigFile());
  EXPECT_EQ(route["match"], json::parse(R"([{"path":["/webdav/)" + id + R"(/*","/webdav/)" + id + R"("]}])"));
  EXPECT_EQ(route["terminal"], true);
  // The size is asserted before indexing, and the order is part of the check: the login handler
  // stands ahead of the one that serves the folder.
  ASSERT_EQ(route["handle"].size(), 2u);
  const json& auth = route["handle"][0];
  EXPECT_EQ(auth["handler"], "authentication");
  const json accounts = auth["providers"]["http_basic"]["accounts"];
  ASSERT_EQ(accounts.size(), 1u) << auth;
  EXPECT_EQ(accounts[0]["username"], user);
  // Two layers: the config holds Base64, which decodes to a bcrypt string. Its prefix "$2b$10$"
  // names the variant and cost 10, that is 2^10 = 1024 rounds.
  const std::string b64 = accounts[0]["password"];
  auto hash = natsasync::Base64Decode(b64);
  ASSERT_TRUE(hash) << b64;
  EXPECT_TRUE(bcrypt::ComparePassword(*hash, pass));
  EXPECT_TRUE(hash->starts_with("$2b$10$")) << *hash;
  EXPECT_FALSE(auth["providers"]["http_basic"].contains("hash"));
  EXPECT_FALSE(auth["providers"]["http_basic"].contains("realm"));
  EXPECT_EQ(route["handle"][1], json({{"handler", "tvl_webdav"}, {"id", id}, {"gen_username", user}, {"gen_password", b64},
                                      {"username", "ann"}, {"groupname", "ann"}, {"namespace", "main"}, {"pufi", kDocs}}));
  // The quotes make this a search for a whole JSON string; six digits that happen to occur inside
  // a longer value do not count.
  EXPECT_EQ(FileText(ConfigFile()).find("\"" + pass + "\""), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(ConfigFile().c_str(), &st), 0);
  // The mask drops the file type bits; 0600 lets the owner read and write and nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The stored row keeps the password sealed.
  auto rows = StoredValues("tarve_ann_main");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].find("\"" + pass + "\""), std::string::npos) << rows[0];
  EXPECT_NE(rows[0].find("passwordSealed"), std::string::npos) << rows[0];
  // Nor does the log: no run of digits there is the password.
  EXPECT_FALSE(std::regex_search(FileText(root_ / "stderr.txt"), std::regex("(^|[^0-9])" + pass + "([^0-9]|$)")));

  // Clients: litmus' basic suite, a cadaver session, nothing without credentials.
  const std::string url = core_.Url("/webdav/" + id + "/");
  const stdfs::path out = root_ / "client.out";
  // litmus writes its own logs to the current directory, hence the cd into the root, which goes
  // with the test. The paths are not quoted for the shell, so the root must have no spaces in its
  // name.
  EXPECT_EQ(Shell("cd " + root_.string() + " && TESTS=basic timeout 120 litmus " + url + " " + user + " " + pass + " >" +
                  out.string() + " 2>&1"),
            0)
      << FileText(out);
  // "0 failed" passes, while "1 failed" or "10 failed" matches.
  EXPECT_FALSE(std::regex_search(FileText(out), std::regex("[1-9][0-9]* failed"))) << FileText(out);
  // HOME points at the root in the cadaver call below, so the client finds this login there. The
  // temporary stream closes at the end of the statement, so the file is complete before chmod and
  // cadaver touch it.
  std::ofstream(root_ / ".netrc") << "machine 127.0.0.1 login " << user << " password " << pass << "\n";
  ::chmod((root_ / ".netrc").c_str(), 0600);
  std::ofstream(root_ / "cadaver.in") << "ls trip\nget notes.txt " << (root_ / "got.txt").string() << "\nquit\n";
  EXPECT_EQ(Shell("HOME=" + root_.string() + " timeout 60 cadaver " + url + " <" + (root_ / "cadaver.in").string() + " >" +
                  out.string() + " 2>&1"),
            0)
      << FileText(out);
  // The listing and the fetched file show that the session really reached the folder, which the
  // exit code by itself would not.
  EXPECT_NE(FileText(out).find("day1.txt"), std::string::npos) << FileText(out);
  EXPECT_EQ(FileText(root_ / "got.txt"), "PRIVATE-NOTES") << FileText(out);
  EXPECT_EQ(Dav(share, "PROPFIND", false), 401);
  EXPECT_EQ(Dav(share, "GET", false, "/notes.txt"), 401);

  // The same folder again: a second share with its own id and credentials.
  ASSERT_EQ(Start(kDocs).code, "A00200");
  const json second = NewShare(List(), {id});
  ASSERT_TRUE(second.is_object());
  EXPECT_NE(second["username"], user);
  EXPECT_NE(second["id"], id);
  EXPECT_EQ(List().size(), 2u);
  // 207 Multi-Status is the success answer to a PROPFIND.
  EXPECT_EQ(Dav(share), 207);
  EXPECT_EQ(Dav(second), 207);
  json swapped = second;
  // The second share's user name goes with the first one's password. Both are six random-looking
  // digits: if they were equal, the swap would be a valid login, so a fixed value is used then.
  swapped["password"] = second["password"] == pass ? "000000" : pass;
  EXPECT_EQ(Dav(swapped), 401) << "each share takes only its own password";

  // Stopping the first leaves the second.
  r = Post("/tvl/fs/webdav/stop?id=" + id);
  ASSERT_EQ(r.code, "A00200") << r.body;
  EXPECT_EQ(r.data, nullptr);
  ASSERT_EQ(List().size(), 1u);
  EXPECT_EQ(List()[0]["id"], second["id"]);
  EXPECT_NE(Dav(share), 207);
  EXPECT_EQ(Dav(second), 207);
  EXPECT_FALSE(ConfigRoute(id).is_object());
  EXPECT_EQ(StoredValues("tarve_ann_main").size(), 1u);
  // Stopping a share twice is an error, not a silent success.
  r = Post("/tvl/fs/webdav/stop?id=" + id);
  EXPECT_EQ(r.code, "A00500");
  EXPECT_EQ(r.msg, "不存在Webdav服务");
}

TEST_F(WebdavRoutesProgramTest, StartsThatAreRefusedChangeNothing) {
  const std::string before = FileText(ConfigFile());
  // A group space without rights (the answer is kept for a while: asked first here).
  os_.Set("/os/fs/group/space/perm", Envelope("A00200", 0));
  // The rights are checked before the id: stopping an unknown share gives A00403 here, not the
  // A00500 of a share that does not exist.
  for (const char* route : {"start?pufi=/ufi/pool-raw/syspool/shared", "stop?id=0a1b2c3d", "list"}) {
    auto r = Post(std::string("/tvl/fs/webdav/") + route, "common", "group");
    EXPECT_EQ(r.code, "A00403") << route << r.body;
  }
  struct Case {
    std::string pufi, lang, msg;
  } cases[] = {
      {"/ufi/pool-raw/syspool/docs/notes.txt", "en-US", "File operation not supported"},
      {"/ufi/pool-raw/syspool/missing", "en-US", "Failed to open file or directory"},
      {"not-a-ufi", "en-US", "Failed to open file or directory"},
      {"/ufi/pool-raw/syspool/docs/notes.txt", "zh-CN", "不支持对文件操作"},
  };
  // These requests are built by hand because Start fixes the language to en-US. The first and last
  // cases differ in the language alone and show that the message follows it.
  for (const auto& c : cases) {
    web::ClientRequest req;
    req.method = "POST";
    req.url = core_.Url("/tvl/fs/webdav/start?pufi=" + c.pufi);
    req.headers.Set("Accept-Language", c.lang);
    req.headers.Set("x-token", "tok");
    req.headers.Set("x-device-id", "dev1");
    auto got = client_.Do(std::move(req));
    ASSERT_TRUE(got);
    auto j = json::parse(*(*got)->ReadAll(), nullptr, false);
    EXPECT_EQ(j.value("code", ""), "A00500") << c.pufi;
    EXPECT_EQ(j.value("msg", ""), c.msg) << c.pufi;
  }
  EXPECT_EQ(List(), nullptr);
  // The whole text is compared, so even a rewrite that leaves out the share but alters the file
  // would show.
  EXPECT_EQ(FileText(ConfigFile()), before);
  EXPECT_TRUE(StoredValues("tarve_ann_main").empty());
}

TEST_F(WebdavRoutesProgramTest, TheListNamesTheFirstInterfaceWithAnIPv4Address) {
  ASSERT_EQ(Start(kDocs).code, "A00200");
  const std::string id = NewShare(List())["id"];
  struct Case {
    const char* name;
    tarvehttp::testing::Reply answer;
    std::string code, msg;
    json urls;
  } cases[] = {
      {"IPv6 only first", Envelope("A00200", Nics({{"wg0", ""}, {"eth1", "10.0.0.7"}, {"eth0", "10.0.0.8"}})), "A00200", "ok",
       json::array({"http://10.0.0.7:40100/webdav/" + id})},
      {"no IPv4", Envelope("A00200", Nics({{"wg0", ""}})), "A00200", "ok", nullptr},
      {"no interfaces", Envelope("A00200", json::array()), "A00500", "获取网络信息失败", nullptr},
      {"the OS service fails", Envelope("A00500", nullptr, "down"), "A00500", "获取网络信息失败", nullptr},
  };
  for (const auto& c : cases) {
    os_.Set("/os/ethernet/network/info", c.answer);
    auto r = Post("/tvl/fs/webdav/list");
    EXPECT_EQ(r.code, c.code) << c.name << r.body;
    EXPECT_EQ(r.msg, c.msg) << c.name;
    if (c.code == "A00200") {
      ASSERT_EQ(r.data.size(), 1u) << c.name;
      EXPECT_EQ(r.data[0]["localURLs"], c.urls) << c.name;
    } else {
      EXPECT_EQ(r.data, nullptr) << c.name;
    }
  }
}

TEST_F(WebdavRoutesProgramTest, OwnersSeeAndStopOnlyTheirOwnShares) {
  const std::string common = "/ufi/pool-raw/syspool/shared";
  ASSERT_EQ(Start(kDocs).code, "A00200");
  const json mine = NewShare(List());
  ASSERT_EQ(Start(common, "common", "group").code, "A00200");
  const json group = NewShare(List("common", "group"));
  ASSERT_TRUE(group.is_object());
  EXPECT_EQ(group["ugn"], json({{"username", "ann"}, {"groupname", "group"}, {"namespace", "common"}}));
  EXPECT_TRUE(stdfs::exists(root_ / "home/group/common/syspool/shared"));

  // An id of one space, stopped from the other: not found there, still running.
  auto r = Post("/tvl/fs/webdav/stop?id=" + mine["id"].get<std::string>(), "common", "group");
  EXPECT_EQ(r.code, "A00500");
  EXPECT_EQ(r.msg, "不存在Webdav服务");
  r = Post("/tvl/fs/webdav/stop?id=" + group["id"].get<std::string>());
  EXPECT_EQ(r.msg, "不存在Webdav服务");
  EXPECT_EQ(Dav(group), 207);
  EXPECT_EQ(Dav(mine), 207);
  EXPECT_EQ(List().size(), 1u);
  EXPECT_EQ(List("common", "group").size(), 1u);
}

TEST_F(WebdavRoutesProgramTest, SharesComeBackAfterARestart) {
  stdfs::create_directories(root_ / "home/ann/main/syspool/later");
  ASSERT_EQ(Start(kDocs).code, "A00200");
  const json docs = NewShare(List());
  ASSERT_EQ(Start("/ufi/pool-raw/syspool/later").code, "A00200");
  const json later = NewShare(List(), {docs["id"]});
  ASSERT_EQ(Start("/ufi/pool-raw/syspool/shared", "common", "group").code, "A00200");
  const json group = NewShare(List("common", "group"));
  ASSERT_TRUE(later.is_object() && group.is_object());
  // A value that is not JSON beside the shares, and rows of another app in two spaces.
  for (const char* schema : {"tarve_ann_main", "tarve_group_common"}) {
    // These rows have the shares' key_type but another app_code, so a restore that selected by
    // key_type alone would pick them up or remove them.
    ASSERT_TRUE(admin_->Exec(std::string("INSERT INTO \"") + schema +
                             "\".tarve_kv (created_at, updated_at, app_code, key_type, k, v) VALUES "
                             "(0, 0, 'notes', 'webdav-persist', 'n1', '\"keep\"')"));
  }
  // The value is a quoted string whose text, {not json, does not parse as a share.
  ASSERT_TRUE(admin_->Exec("INSERT INTO \"tarve_ann_main\".tarve_kv (created_at, updated_at, app_code, key_type, k, v) "
                           "VALUES (0, 0, 'webdav-app', 'webdav-persist', 'broken1', '\"{not json\"')"));
  // Removed while the share is still running, so the restore meets a stored share without a
  // folder.
  stdfs::remove_all(root_ / "home/ann/main/syspool/later");
  const size_t notices = WebdavNotices().size();

  ASSERT_NO_FATAL_FAILURE(Restart());
  // Every share under the same id and credentials; the one without its folder too.
  // The restore goes on after the table is there: the list is awaited.
  json list;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60); std::chrono::steady_clock::now() < end;) {
    list = List();
    if (list.size() == 2 && List("common", "group").size() == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(list.size(), 2u) << list;
  ASSERT_EQ(List("common", "group").size(), 1u);
  // Copies, because localURLs is erased: it depends on the network at the time of listing. All the
  // rest, the id and credentials included, must be equal.
  for (json s : {docs, later, group}) {
    s.erase("localURLs");
    bool found = false;
    for (json l : s["ugn"]["namespace"] == "common" ? List("common", "group") : list) {
      l.erase("localURLs");
      found = found || l == s;
    }
    EXPECT_TRUE(found) << s << "\n" << list;
  }
  // A share is in the table before its route: the routes are awaited, the group
  // space's last (the restore goes space after space, share after share).
  for (const json& s : {docs, group}) {
    // Only 404 is waited out; any other status ends the loop and is judged below. The share
    // "later" is left out because 404 is its expected answer while the folder is missing.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         Dav(s) == 404 && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_EQ(Dav(docs), 207);
  EXPECT_EQ(Dav(group), 207);
  // The share whose folder is missing runs and keeps its row; once the folder is
  // there it answers.
  EXPECT_EQ(Dav(later), 404);
  // A 404 could also mean that the route is not there; finding it in the config shows that the
  // missing folder is the cause.
  EXPECT_TRUE(ConfigRoute(later["id"]).is_object());
  // No restart or new start follows, so the folder must be looked up when a request comes in.
  stdfs::create_directories(root_ / "home/ann/main/syspool/later");
  EXPECT_EQ(Dav(later), 207) << "the folder is there now";
  // Each owner heard again of each share.
  std::vector<json> heard;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < end;) {
    heard = WebdavNotices();
    // The loop ends at three or more and the assertion after it wants exactly three, so a share
    // announced twice before the loop ends is noticed.
    if (heard.size() >= notices + 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(heard.size(), notices + 3);
  for (size_t i = notices; i < heard.size(); ++i) {
    EXPECT_EQ(heard[i]["query"], "username=ann");
    EXPECT_EQ(heard[i]["payload"].value("source", ""), "system") << heard[i];
    EXPECT_EQ(heard[i]["payload"].value("type", ""), "normal") << heard[i];
    EXPECT_TRUE(heard[i]["payload"].value("content", "").starts_with("WebDAV服务已开启 /ufi/pool-raw/syspool/")) << heard[i];
  }
  // The broken value is gone; the other app's rows and the shares' rows stay.
  auto rows = StoredValues("tarve_ann_main");
  // The two rows are those of "docs" and "later"; the search for "broken1" works because
  // StoredValues puts the key in the string.
  EXPECT_EQ(rows.size(), 2u);
  for (const auto& row : rows) EXPECT_EQ(row.find("broken1"), std::string::npos) << row;
  EXPECT_EQ(StoredValues("tarve_group_common").size(), 1u);
  for (const char* schema : {"tarve_ann_main", "tarve_group_common"}) {
    auto r = admin_->Query(std::string("SELECT v FROM \"") + schema + "\".tarve_kv WHERE app_code = 'notes'", {});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->Size(), 1) << schema;
    EXPECT_EQ(r->Text(0, 0), "\"keep\"");
  }
}

TEST(WebdavRoutesOutsideNormalModeTest, EveryRouteSaysThereIsNoTable) {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char t[] = "/tmp/core-davmode.XXXXXX";
  const stdfs::path root = ::mkdtemp(t);
  std::ofstream(root / "tarvelle-mode") << "2";
  stratafs::testing::OSStandIn os;
  // The token is valid here, so the error expected below comes from the routes themselves and not
  // from a refused login.
  os.Set("/os/user/token/validate",
         Envelope("A00200", {{"username", "ann"}, {"token", "tok"}, {"expireAt", 4102444800000}}));
  os.Set("/os/ethernet/network/info", Envelope("A00200", Nics({{"eth0", "192.168.1.20"}})));
  stratafs::testing::CoreProgram core;
  core.Start(root, os.Base());
  // Start reports its failures through the test framework rather than a return value, so they are
  // looked up before any request is sent.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  web::Client c;
  for (const char* route : {"/tvl/fs/webdav/start?pufi=/ufi/pool-raw/syspool", "/tvl/fs/webdav/stop?id=0a1b2c3d",
                            "/tvl/fs/webdav/list"}) {
    web::ClientRequest req;
    req.method = "POST";
    req.url = core.Url(route);
    req.headers.Set("x-token", "tok");
    req.headers.Set("x-device-id", "dev1");
    auto r = c.Do(std::move(req));
    ASSERT_TRUE(r) << route;
    auto j = json::parse(*(*r)->ReadAll(), nullptr, false);
    EXPECT_EQ(j.value("code", ""), "A00500") << route;
    EXPECT_EQ(j.value("msg", ""), "当前未有WebDav服务") << route;
  }
  core.Stop();
  std::error_code ec;
  // The program is stopped first so that it no longer writes below the root. With the error_code a
  // failed removal neither throws nor fails the test.
  stdfs::remove_all(root, ec);
}

}  // namespace
}  // namespace tvl::core::sharefs
