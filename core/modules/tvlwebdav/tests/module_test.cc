// The module on a real module server, behind basic authentication as a share's route
// puts it: the folder page and its escaping, what goes to the protocol handler, paths
// that try to climb out of the share, locks across a reload, storage without a host
// folder, a storage that cannot be mounted, and the settings it refuses.
#include "core/modules/tvlwebdav/module.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "common/bcrypt/bcrypt.h"
#include "common/sutils/root.h"
#include "common/sutils/testing/ports.h"
#include "common/web/client.h"
#include "common/web/testing/basic_auth.h"
#include "common/web/modserver/server.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/spaces_fixture.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/mounted-fs/mounted_fs.h"
#include "core/modules/tvlwebdav/page.h"

namespace tvl::tvlwebdav {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

// Share settings are built with Webdav and ShareRoute, loaded into a live server with Load, and
// then exercised over loopback with Do, which returns status, headers and body for the checks. The
// fixture plants one folder tree before the routes are loaded, so a test mainly chooses which
// folder is shared and how it is asked for. The port, the registry and the server object last for
// one test, and a second Load in the same test reconfigures the same server. The page tests at the
// end skip the server and call the page functions directly.
constexpr std::string_view kUser = "alice.123";
constexpr std::string_view kPass = "654321";

using web::testing::Base64;

// Hashed once and kept, because bcrypt salts its output: two calls would give two different
// strings, while the route's account and the module's gen_password are meant to carry the same
// one. Cost 4 is the lowest bcrypt accepts and keeps the tests quick.
const std::string& HashBase64() {
  static const std::string h = Base64(*bcrypt::HashPassword(kPass, 4));
  return h;
}

// The module's settings of a share of alice's folder `pufi`.
json Webdav(const std::string& id, const std::string& pufi) {
  // The gen_ pair is the login a client sends; username, groupname and namespace name the folder's
  // owner. With alice and main, "/ufi/pool-raw/syspool/docs" is the folder
  // /home/alice/main/syspool/docs that SetUp fills.
  return {{"handler", "tvl_webdav"}, {"id", id},          {"gen_username", kUser}, {"gen_password", HashBase64()},
          {"username", "alice"},     {"groupname", "alice"}, {"namespace", "main"}, {"pufi", pufi}};
}

// A route of the shares' shape: authentication, then the module.
json ShareRoute(const json& webdav) {
  json auth = {{"handler", "authentication"},
               {"providers",
                {{"http_basic", {{"accounts", json::array({{{"username", kUser}, {"password", HashBase64()}}})}}}}}};
  std::string id = webdav["id"];
  return {{"group", id},
          {"match", json::array({{{"path", json::array({"/webdav/" + id, "/webdav/" + id + "/*"})}}})},
          {"handle", json::array({auth, webdav})},
          {"terminal", true}};
}

// A storage kind that is a host folder but no pool: "/srv/dav" as storage "D1".
class HostDirFS : public stratafs::mountedfs::MountedFS {
 public:
  // Both arguments are ignored, so whatever settings the mount passes in, the result is the fixed
  // folder.
  Status Assemble(std::string_view, const json&) override {
    return MountedFS::Assemble("D1", {{"storageType", "test-dir"}, {"uuid", "D1"}, {"root", "/srv/dav"}});
  }
  // Keeps the base's description but sets its UUID to "D1", the same name as in the path
  // "/ufi/test-dir/D1/" that the test shares.
  std::shared_ptr<stratafs::fs::FSDescription> Description() override {
    auto d = MountedFS::Description();
    d->UUID = "D1";
    return d;
  }
};

class WebdavModuleTest : public stratafs::testing::SpacesTest {
 protected:
  void SetUp() override {
    SpacesTest::SetUp();
    home_ = sutils::RootPath("/home/alice/main/syspool");
    // Lies beside docs, one level above the folder the tests share, so its name or text in a reply
    // means that a path got out.
    stratafs::testing::Put(home_ + "/secret.txt", "top secret");
    // The sizes are checked later: "hello" gives a content length of 5 and "bee" a size column of
    // 3.
    stratafs::testing::Put(home_ + "/docs/a.txt", "hello");
    stratafs::testing::Put(home_ + "/docs/.hidden", "h");
    stratafs::testing::Put(home_ + "/docs/sub/b.txt", "bee");
    // The folder name holds the five characters that HTML text or attributes need escaped: <, >,
    // &, the double quote and the single quote.
    stratafs::testing::Put(home_ + "/docs/a<b>&\"c'/in.txt", "in");
    // Relative to docs this link leads to home_, so docs/up/secret.txt is the secret file without
    // a ".." in the request. The next link leaves the share by an absolute target.
    stdfs::create_symlink("..", home_ + "/docs/up");
    stdfs::create_symlink("/etc", home_ + "/docs/etc");
    // Routes say just "tvl_webdav"; the registry holds the module under the full name with the
    // "http.handlers." prefix. Registration has to come before the first Load, which builds
    // handlers from these names.
    reg_.Handler("http.handlers.tvl_webdav", web::modserver::New<ServerWebdavModules>);
    web::modserver::RegisterStandardModules(reg_);
    port_ = sutils::testing::FreeServerPort();
  }
  void TearDown() override {
    // The server goes first, while the folders it serves still exist; the base class then clears
    // its own setup.
    server_.reset();
    SpacesTest::TearDown();
  }

  // Wraps the routes in a complete configuration with one loopback listener and no admin endpoint.
  // The status is returned and not asserted here, because some tests expect a refusal and read its
  // message.
  Status Load(json routes) {
    json cfg = {{"admin", {{"disabled", true}}},
                {"servers",
                 {{"srv0", {{"listen", json::array({{{"address", "127.0.0.1:" + std::to_string(port_)}}})},
                            {"routes", std::move(routes)}}}}}};
    // Created on the first call and reused afterwards, so a second Load is a reload of a running
    // server, which the lock test depends on.
    if (!server_) server_ = std::make_unique<web::modserver::ModServer>(reg_);
    return server_->Load(cfg);
  }

  struct Reply {
    int status = 0;
    std::string body;
    web::Headers headers;
  };
  // Sends one request and reads the whole reply. When no reply arrives the result has status 0,
  // which no HTTP answer carries, so a status check tells that case apart.
  Reply Do(const std::string& method, const std::string& path, const std::string& body = "",
           std::map<std::string, std::string> headers = {}, bool auth = true) {
    web::ClientRequest req;
    req.method = method;
    // The path is appended as given, percent escapes included, so callers choose the exact
    // spelling and must encode special characters themselves.
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    if (auth) req.headers.Set("Authorization", web::testing::BasicAuthorization(kUser, kPass));
    for (const auto& [k, v] : headers) req.headers.Set(k, v);
    req.body = body;
    auto r = client_.Do(std::move(req));
    if (!r) return {};
    Reply out{(*r)->Status(), "", (*r)->ResponseHeaders()};
    if (auto b = (*r)->ReadAll()) out.body = *b;
    return out;
  }

  std::string home_;
  int port_ = 0;
  web::modserver::Registry reg_;
  std::unique_ptr<web::modserver::ModServer> server_;
  web::Client client_;
};

TEST_F(WebdavModuleTest, AGetOnAFolderAnswersItsPageAndEverythingElseGoesToTheProtocol) {
  ASSERT_TRUE(Load(json::array({ShareRoute(Webdav("1a2b3c4d", "/ufi/pool-raw/syspool/docs"))})));
  // The links are absolute from the server's root, which makes them work for both spellings: a
  // relative "a.txt" on the page without the final slash would resolve to /webdav/a.txt. The title
  // repeats the path as it was requested.
  for (std::string path : {"/webdav/1a2b3c4d", "/webdav/1a2b3c4d/"}) {
    SCOPED_TRACE(path);
    auto r = Do("GET", path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("<title>Index of " + path + "</title>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<a href=\"/webdav/1a2b3c4d/a.txt\">a.txt</a>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(">.hidden</a>"), std::string::npos) << "hidden entries are listed";
    EXPECT_NE(r.body.find("<a href=\"/webdav/1a2b3c4d/sub/\">sub/</a>"), std::string::npos);
    // The share's top page must not offer a way up, nor list the file next to docs; the page of
    // sub, one level down, does have the parent link.
    EXPECT_EQ(r.body.find("Parent Directory"), std::string::npos);
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
  }
  auto sub = Do("GET", "/webdav/1a2b3c4d/sub/");
  EXPECT_EQ(sub.status, 200);
  EXPECT_NE(sub.body.find("Parent Directory"), std::string::npos);
  EXPECT_NE(sub.body.find("<a href=\"/webdav/1a2b3c4d/sub/b.txt\">b.txt</a>"), std::string::npos);
  // In a breadcrumb the slash follows the closing tag, whereas a folder entry in the listing has
  // it inside the link; the two checks would otherwise look alike.
  EXPECT_NE(sub.body.find("<a href=\"/webdav/1a2b3c4d/sub/\">sub</a>/"), std::string::npos) << "breadcrumb";
  // Expects a modification time down to the second, directly followed by the size cell with 3, the
  // length of "bee".
  EXPECT_TRUE(std::regex_search(sub.body, std::regex(R"(<td class="mono">\d{4}-\d\d-\d\d \d\d:\d\d:\d\d</td><td align="right" class="mono">3</td>)")))
      << sub.body;

  auto file = Do("GET", "/webdav/1a2b3c4d/a.txt");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "hello");
  EXPECT_FALSE(file.headers.Get("ETag").empty());
  // The page belongs to GET alone: a HEAD on the same folder must not carry the page's content
  // type.
  auto head = Do("HEAD", "/webdav/1a2b3c4d/sub/");
  EXPECT_NE(head.headers.Get("Content-Type"), "text/html; charset=utf-8");
  auto find = Do("PROPFIND", "/webdav/1a2b3c4d/", "", {{"Depth", "1"}});
  EXPECT_EQ(find.status, 207);
  EXPECT_NE(find.body.find("<D:href>/webdav/1a2b3c4d/sub/</D:href>"), std::string::npos) << find.body;
  EXPECT_NE(find.body.find("<D:getcontentlength>5</D:getcontentlength>"), std::string::npos);
  // Depth 1 is served above, but a walk of the whole tree is refused; WebDAV allows a server to
  // answer such a PROPFIND with 403.
  EXPECT_EQ(Do("PROPFIND", "/webdav/1a2b3c4d/", "", {{"Depth", "infinity"}}).status, 403);
  auto options = Do("OPTIONS", "/webdav/1a2b3c4d/sub/");
  EXPECT_EQ(options.status, 200);
  // Class 2 in this header tells clients that locking is supported.
  EXPECT_EQ(options.headers.Get("DAV"), "1, 2");
  EXPECT_EQ(Do("GET", "/webdav/1a2b3c4d/", "", {}, false).status, 401) << "the route asks for credentials";
}

TEST_F(WebdavModuleTest, NoPathLeadsAboveTheSharedFolder) {
  ASSERT_TRUE(Load(json::array({ShareRoute(Webdav("1a2b3c4d", "/ufi/pool-raw/syspool/docs"))})));
  // The same escapes in several spellings: plain dots, dots encoded in lower and upper case, an
  // encoded slash, and the two links from SetUp. For example sub/../../secret.txt goes from
  // docs/sub to docs and then to the folder holding the secret.
  const char* paths[] = {"/webdav/1a2b3c4d/../secret.txt",       "/webdav/1a2b3c4d/%2e%2e/secret.txt",
                         "/webdav/1a2b3c4d/sub/../../secret.txt", "/webdav/1a2b3c4d/sub/%2E%2E/%2e%2e/secret.txt",
                         "/webdav/1a2b3c4d/..%2fsecret.txt",      "/webdav/1a2b3c4d/up/secret.txt",
                         "/webdav/1a2b3c4d/etc/passwd",           "/webdav/1a2b3c4d/etc/"};
  for (const char* p : paths) {
    SCOPED_TRACE(p);
    // Both methods are tried because a folder GET is answered by the page and PROPFIND by the
    // protocol handler, so each could leak by itself.
    for (const char* method : {"GET", "PROPFIND"}) {
      auto r = Do(method, p, "", {{"Depth", "1"}});
      EXPECT_EQ(r.body.find("top secret"), std::string::npos);
      EXPECT_EQ(r.body.find("root:"), std::string::npos);
      // The "<" after the name catches it where a tag closes, as in a listing link or an href
      // element. "root:" and "passwd" do the same job for the content and the listing of /etc.
      EXPECT_EQ(r.body.find("secret.txt<"), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find("passwd"), std::string::npos) << r.body;
    }
  }
  // The page of a link above the share is never shown; ".." at the root is the root.
  auto up = Do("GET", "/webdav/1a2b3c4d/up/");
  EXPECT_EQ(up.body.find("Index of"), std::string::npos) << up.body;
  auto root = Do("GET", "/webdav/1a2b3c4d/%2e%2e/");
  // The status is left open, since refusing the path is acceptable too; a 200 must show the
  // share's own files.
  if (root.status == 200) {
    EXPECT_NE(root.body.find("a.txt"), std::string::npos);
  }
  // Writes stay inside too.
  auto put = Do("PUT", "/webdav/1a2b3c4d/%2e%2e/%2e%2e/made.txt", "x");
  // Counted from docs, one ".." reaches syspool and two reach main, so both places are checked. If
  // the server reports 201, the file must have landed in docs itself.
  EXPECT_FALSE(stdfs::exists(home_ + "/made.txt"));
  EXPECT_FALSE(stdfs::exists(sutils::RootPath("/home/alice/main/made.txt")));
  if (put.status == 201) {
    EXPECT_TRUE(stdfs::exists(home_ + "/docs/made.txt"));
  }
}

TEST_F(WebdavModuleTest, XMLBodiesAreReadUpToTheirBound) {
  ASSERT_TRUE(Load(json::array({ShareRoute(Webdav("1a2b3c4d", "/ufi/pool-raw/syspool/docs"))})));
  // One byte over the bound. Blanks are no XML document either, so the exact 413 shows that the
  // size was the reason and not a parse error.
  const std::string big(DavHandler::kMaxXMLBody + 1, ' ');
  for (const char* method : {"PROPFIND", "PROPPATCH", "LOCK"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(Do(method, "/webdav/1a2b3c4d/a.txt", big, {{"Depth", "0"}}).status, 413);
  }
  EXPECT_EQ(Do("GET", "/webdav/1a2b3c4d/a.txt").body, "hello");
}

TEST_F(WebdavModuleTest, NamesWithMarkupKeepThePageIntact) {
  ASSERT_TRUE(Load(json::array({ShareRoute(Webdav("1a2b3c4d", "/ufi/pool-raw/syspool/docs"))})));
  auto root = Do("GET", "/webdav/1a2b3c4d/");
  // One name, two encodings: a<b>&"c' becomes a%3Cb%3E%26%22c%27 in the address and
  // a&lt;b&gt;&amp;&#34;c&#39; in the visible text. Swapping them would break the link or let the
  // name act as markup.
  EXPECT_NE(root.body.find("<a href=\"/webdav/1a2b3c4d/a%3Cb%3E%26%22c%27/\">a&lt;b&gt;&amp;&#34;c&#39;/</a>"),
            std::string::npos)
      << root.body;
  auto in = Do("GET", "/webdav/1a2b3c4d/a%3Cb%3E%26%22c%27/");
  ASSERT_EQ(in.status, 200);
  // On the folder's own page the name comes back in the title and the breadcrumb, taken from the
  // request path, so escaping the entries alone would not be enough.
  EXPECT_EQ(in.body.find("<b>"), std::string::npos) << in.body;
  EXPECT_EQ(in.body.find("\"c'"), std::string::npos);
  EXPECT_NE(in.body.find("<a href=\"/webdav/1a2b3c4d/a%3Cb%3E%26%22c%27/\">a&lt;b&gt;&amp;&#34;c&#39;</a>/"),
            std::string::npos)
      << "breadcrumb";
  EXPECT_NE(in.body.find("<title>Index of /webdav/1a2b3c4d/a&lt;b&gt;&amp;&#34;c&#39;/</title>"), std::string::npos);
  EXPECT_NE(in.body.find("<a href=\"/webdav/1a2b3c4d/a%3Cb%3E%26%22c%27/in.txt\">in.txt</a>"), std::string::npos);
}

TEST_F(WebdavModuleTest, LocksEndWithTheLoadThatMadeThem) {
  json routes = json::array({ShareRoute(Webdav("1a2b3c4d", "/ufi/pool-raw/syspool/docs"))});
  ASSERT_TRUE(Load(routes));
  const std::string lockinfo =
      "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
      "<D:locktype><D:write/></D:locktype><D:owner>me</D:owner></D:lockinfo>";
  auto lock = Do("LOCK", "/webdav/1a2b3c4d/a.txt", lockinfo, {{"Depth", "0"}});
  ASSERT_EQ(lock.status, 200) << lock.body;
  // The header value includes its angle brackets, so it can be placed in the If header below as it
  // is, with just the parentheses added.
  std::string token = lock.headers.Get("Lock-Token");
  ASSERT_TRUE(token.starts_with("<opaquelocktoken:")) << token;
  // Valid credentials do not help against the lock: without the token the write gets 423, with it
  // 204, the answer for replacing an existing file.
  EXPECT_EQ(Do("PUT", "/webdav/1a2b3c4d/a.txt", "other").status, 423);
  EXPECT_EQ(Do("PUT", "/webdav/1a2b3c4d/a.txt", "mine", {{"If", "(" + token + ")"}}).status, 204);
  // Another share's start reloads the server: the lock is gone.
  routes.push_back(ShareRoute(Webdav("99999999", "/ufi/pool-raw/syspool/docs/sub")));
  ASSERT_TRUE(Load(routes));
  // The same request that got 423 before the reload.
  EXPECT_EQ(Do("PUT", "/webdav/1a2b3c4d/a.txt", "other").status, 204);
  EXPECT_EQ(Do("GET", "/webdav/1a2b3c4d/a.txt").body, "other");
}

TEST_F(WebdavModuleTest, StorageOutsideThePoolsGetsNoPage) {
  const std::string dir = sutils::RootPath("/srv/dav");
  stratafs::testing::Put(dir + "/f.txt", "far");
  // The kind has to be registered before a request mounts "/ufi/test-dir/D1/"; the next test shows
  // what an unknown kind does.
  stratafs::vfs::RegisterBackend("test-dir", {[] { return stratafs::fs::FSPtr(std::make_shared<HostDirFS>()); }, nullptr});
  // The same folder would exist where a pool's would be: still no page.
  stdfs::create_directories(sutils::RootPath("/home/alice/main/D1"));
  ASSERT_TRUE(Load(json::array({ShareRoute(Webdav("1a2b3c4d", "/ufi/test-dir/D1/"))})));
  auto get = Do("GET", "/webdav/1a2b3c4d/");
  EXPECT_EQ(get.body.find("Index of"), std::string::npos) << get.body;
  // Without a page, the folder GET reaches the protocol handler, which answers 405 for a folder.
  // The listing by PROPFIND and the file GET below show that the share itself works.
  EXPECT_EQ(get.status, 405);
  auto find = Do("PROPFIND", "/webdav/1a2b3c4d/", "", {{"Depth", "1"}});
  EXPECT_EQ(find.status, 207);
  EXPECT_NE(find.body.find("/webdav/1a2b3c4d/f.txt"), std::string::npos) << find.body;
  EXPECT_EQ(Do("GET", "/webdav/1a2b3c4d/f.txt").body, "far");
}

TEST_F(WebdavModuleTest, AStorageThatCannotBeMountedFailsItsRequestsNotTheLoad) {
  // The path is well formed, so the settings are accepted; the missing storage kind shows up when
  // a request needs the mount. One broken share therefore does not keep the other routes from
  // loading.
  ASSERT_TRUE(Load(json::array({ShareRoute(Webdav("1a2b3c4d", "/ufi/no-such-kind/X/"))})));
  auto r = Do("PROPFIND", "/webdav/1a2b3c4d/", "", {{"Depth", "0"}});
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find("未找到对应文件系统"), std::string::npos) << r.body;
}

TEST_F(WebdavModuleTest, RefusesSettingsItCannotServe) {
  struct Case {
    const char* name;
    // Spoils one setting of an otherwise good set, so the error can be traced to that change. An
    // empty value and an absent key count as the same mistake.
    std::function<void(json&)> change;
    std::string error;
  } cases[] = {
      {"no id", [](json& s) { s["id"] = ""; }, "webdav参数不全"},
      {"no user name", [](json& s) { s.erase("gen_username"); }, "webdav参数不全"},
      {"no password", [](json& s) { s["gen_password"] = ""; }, "webdav参数不全"},
      {"bad pufi", [](json& s) { s["pufi"] = "/nope"; }, "ufi format error"},
      {"not a text", [](json& s) { s["namespace"] = 3; }, "\"namespace\" is not a text"},
      {"unknown key", [](json& s) { s["root"] = "/"; }, "unknown setting \"root\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json s = Webdav("1a2b3c4d", "/ufi/pool-raw/syspool/docs");
    c.change(s);
    json route = ShareRoute(Webdav("1a2b3c4d", "/ufi/pool-raw/syspool/docs"));
    // The route is built from good settings and the spoiled ones are put in afterwards, at the
    // module's index. ShareRoute takes the id from its argument, so building from the spoiled set
    // would also change the path and the group.
    route["handle"][1] = s;
    auto st = Load(json::array({route}));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().msg.find(c.error), std::string::npos) << st.error().msg;
  }
}

TEST(WebdavPageTest, AFolderThatCannotBeReadAnswers500) {
  char tmpl[] = "/tmp/webdav-page.XXXXXX";
  // A regular file opens fine but cannot be read as a directory, which makes the listing fail
  // without depending on permissions. The array must be writable because mkstemp fills in the X
  // characters.
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  web::Context ctx;
  ctx.InitRequest("GET", "/webdav/x/", {}, "127.0.0.1:1", false);
  auto st = ListDirectory(ctx, fd, "/webdav/x/", "/", "/webdav/x");
  ::close(fd);
  ::unlink(tmpl);
  // The failure is reported twice: as the returned status for the caller, and as a finished 500
  // reply in the context.
  EXPECT_FALSE(st);
  EXPECT_EQ(ctx.Status(), 500);
  EXPECT_EQ(ctx.ResponseBody(), "无法读取目录");
}

TEST(WebdavPageTest, BreadcrumbsLinkEveryLevel) {
  // The share's root has no levels to show. Deeper paths build up: for /a/b the second link
  // contains the first level as well.
  EXPECT_EQ(GenerateBreadcrumbs("/webdav/x", "/"), "");
  EXPECT_EQ(GenerateBreadcrumbs("/webdav/x", "/a/b"), "<a href=\"/webdav/x/a/\">a</a>/<a href=\"/webdav/x/a/b/\">b</a>/");
  // A space is encoded in the address and stays a space in the text, while & is changed in both,
  // to %26 and to &amp;.
  EXPECT_EQ(GenerateBreadcrumbs("/webdav/x", "/a b/&"),
            "<a href=\"/webdav/x/a%20b/\">a b</a>/<a href=\"/webdav/x/a%20b/%26/\">&amp;</a>/");
}

}  // namespace
}  // namespace tvl::tvlwebdav
