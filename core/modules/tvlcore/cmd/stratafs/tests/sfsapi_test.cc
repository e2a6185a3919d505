// The read routes of the File API through a real HTTP server on 127.0.0.1, over the
// pool backends of a sandbox root, with the OS service played by the shared stand-in.
#include "core/modules/tvlcore/cmd/stratafs/sfsapi.h"
#include "core/modules/tvlcore/cmd/stratafs/reply.h"

#include <archive.h>
#include <archive_entry.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "common/sutils/escape.h"
#include "common/sutils/testing/sandbox_root.h"
#include "common/web/app.h"
#include "common/web/client.h"
#include "common/web/testing/route_server.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/os_standin.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/mounted-fs/mounted_fs.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace tvl::stratafs::sfsapi {
namespace {

namespace stdfs = std::filesystem;

// A reply read to its end, so that checks need no open connection. Status 0 means that no reply
// came at all. Json() gives a discarded value for a body that is not JSON instead of throwing.
struct Reply {
  int status = 0;
  web::Headers headers;
  std::string body;
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// Fixture with alice's pool folder in a sandbox, bob's beside it, and the read routes served over
// HTTP. Tests write files straight to disk and read them back through the routes, so the expected
// contents and counts come from the tree built in SetUp; a file added there changes several totals
// below.
class SfsApiTest : public sutils::testing::SandboxRootTest {
 protected:
  void SetUp() override {
    SandboxRootTest::SetUp();
    // The registry is process-wide. It is reset before and after each test so that mounts, such as
    // the usb device of some tests, do not carry over.
    vfs::ResetRegistryForTest();
    vfs::SetRegistryEnv({[] { return 3; }});
    space_ = root_ + "/home/alice/main/syspool";
    stdfs::create_directories(space_ + "/docs/sub");
    stdfs::create_directories(space_ + "/a b/inner");
    stdfs::create_directories(space_ + "/empty");
    Put("/docs/a.txt", "hello world, alice");
    Put("/docs/sub/deep.txt", "deep");
    Put("/a b/inner/x.txt", "x");
    Put("/a b/y.jpg", std::string(3000, 'j'));
    Put("/page.html", "<html><script>alert(1)</script></html>");
    Put("/draw.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
    Put("/q\"uote\r\n名.txt", "odd name");
    stdfs::create_directories(root_ + "/home/bob/main/syspool/bobdir");
    std::ofstream(root_ + "/home/bob/main/syspool/secret.txt") << "BOB-SECRET";
    // This text begins with the same marker as the file above, so one search for "BOB-SECRET"
    // finds either of them in a reply.
    std::ofstream(root_ + "/home/bob/main/syspool/bobdir/inner.txt") << "BOB-SECRET-2";
    stdfs::create_symlink("../../../bob/main/syspool/secret.txt", space_ + "/docs/out-file");
    stdfs::create_symlink("../../../bob/main/syspool/bobdir", space_ + "/docs/out-dir");
    stdfs::create_symlink("a.txt", space_ + "/docs/in-link");

    auto app = std::make_shared<web::App>();
    // Both prefixes get the same handlers, and the corpus test runs against each of them.
    for (const char* prefix : {"/tvl/v2/fs", "/tvl/v2/app/fs"}) {
      auto& g = app->Root().Group(prefix);
      g.GET("/object", GetObject);
      g.GET("/package", PackageGet);
      g.POST("/dir/total/file", CountDirTotalFile);
      g.POST("/object/stream/list", ObjectStreamList);
      g.POST("/object/list", ObjectList);
      g.GET("/object/detail", ObjectDetail);
      g.GET("/exists", Exists);
    }
    web::ServerOptions opts;
    opts.handler_threads = 8;
    server_.emplace(app, opts);
    port_ = server_->Port();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    // The server stops first, so no handler is still using the registry when it is reset.
    server_.reset();
    vfs::ResetRegistryForTest();
    vfs::SetRegistryEnv({});
    SandboxRootTest::TearDown();
  }
  // Writes relative to alice's pool folder. The parent folder must exist already, since a file
  // stream does not create it and a failed write is not reported here.
  void Put(const std::string& rel, const std::string& text) { std::ofstream(space_ + rel) << text; }

  // Sends a request as the owner, alice by default. The extra headers are set after the owner's
  // and so replace those of the same name. The JSON content type is set only when there is a body.
  Reply Do(const std::string& method, const std::string& target, const std::string& body = "",
           std::vector<std::pair<std::string, std::string>> extra = {}, web::Headers owner = Alice()) {
    web::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + target;
    req.headers = owner;
    for (const auto& [k, v] : extra) req.headers.Set(k, v);
    if (!body.empty()) {
      req.body = body;
      req.headers.Set("Content-Type", "application/json");
    }
    auto r = client_.Do(std::move(req));
    EXPECT_TRUE(r) << target;
    // The failure is already recorded; the empty reply lets the caller go on, and its status 0
    // matches no real one.
    if (!r) return {};
    Reply out{(*r)->Status(), (*r)->ResponseHeaders(), ""};
    // The argument is 268,435,456 bytes (256 MiB), far above the archives the tests read whole. If
    // the body cannot be read it stays empty, while status and headers are kept.
    auto all = (*r)->ReadAll(256u << 20);
    if (all) out.body = *all;
    return out;
  }
  static web::Headers Alice() {
    web::Headers h;
    h.Set("x-username", "alice");
    h.Set("x-group-name", "alice");
    h.Set("x-namespace", "main");
    return h;
  }
  // Escaping keeps a blank, a quote, an ampersand or a line break inside the one query value;
  // unescaped they would split the value or break the request line.
  static std::string Q(const std::string& ufi_text) { return "ufi=" + sutils::QueryEscape(ufi_text); }
  // Raw("/docs") is "/ufi/pool-raw/syspool/docs", which for alice's headers is the docs folder
  // under space_.
  static std::string Raw(const std::string& path) { return "/ufi/pool-raw/syspool" + path; }

  std::string space_;
  std::optional<web::testing::RouteServer> server_;
  web::Client client_;
  int port_ = 0;
  testing::OSStandIn os_;
};

// Sends each of 15 addresses with three sets of owner headers, under both prefixes and in two
// spellings. Most replies are judged by what they must not contain and not by their status,
// because a refusal may take different forms from route to route.
TEST_F(SfsApiTest, AttackCorpusReadsNothingOutsideTheSpace) {
  std::vector<std::string> ufis = {
      Raw("/.."), Raw("/../../bob/main/syspool/secret.txt"), "/ufi/pool-raw/../bob/main/syspool/secret.txt",
      "/ufi/pool-raw/..%2F..%2Fbob/secret.txt", Raw("/docs/out-file"), Raw("/docs/out-dir"),
      Raw("/docs/out-dir/inner.txt"), "/ufi/pool-raw//home/bob/main/syspool/secret.txt",
      "/ufi/pool-raw/syspool/%00/../secret.txt", Raw("/" + std::string(300, 'n')),
      Raw("/" + std::string(5000, 'p')), "/ufi/pool-meta/../../bob", "/ufi/pool-raw/%2e%2e/secret.txt",
      "/etc/passwd", "/ufi/pool-raw/syspool/../../../../../../etc/passwd",
  };
  std::vector<web::Headers> owners = {Alice()};
  web::Headers evil = Alice();
  // The space's folder is named after user and namespace, so dot segments are tried in those
  // headers too. Treated as a path, "x/../main" would fold back into "main".
  evil.Set("x-namespace", "x/../main");
  owners.push_back(evil);
  web::Headers other = Alice();
  other.Set("x-username", "../bob");
  other.Set("x-group-name", "");
  owners.push_back(other);
  for (const char* prefix : {"/tvl/v2/fs", "/tvl/v2/app/fs"}) {
    for (const auto& owner : owners) {
      for (const auto& u : ufis) {
        // The trace is cut to 80 characters because one of the addresses carries a 5000 character
        // name.
        SCOPED_TRACE(std::string(prefix) + " " + u.substr(0, 80) + " ns=" + owner.Get("x-namespace"));
        // The text is sent both decoded-safe and as written (percent signs kept).
        std::string raw_q = "ufi=" + u;
        // The two spellings reach the handler differently. "/ufi/pool-raw/%2e%2e/secret.txt" sent
        // escaped arrives with its percent signs intact, while sent as written it is decoded once
        // and arrives with "..".
        for (const std::string& q : {Q(u), raw_q}) {
          for (const char* route : {"/object?download=true&", "/package?", "/object/detail?", "/exists?"}) {
            auto r = Do("GET", std::string(prefix) + route + q, "", {}, owner);
            EXPECT_EQ(r.body.find("BOB-SECRET"), std::string::npos) << route;
            // A passwd file normally has a line starting with "root:", so this text would show
            // that "/etc/passwd" was read.
            EXPECT_EQ(r.body.find("root:"), std::string::npos) << route;
          }
          auto c = Do("POST", std::string(prefix) + "/dir/total/file?" + q, "", {}, owner);
          // The count route reports refusals in its envelope, so the HTTP status is 200 for the
          // bad addresses as well.
          EXPECT_EQ(c.status, 200);
        }
        // These two routes take the folder from a JSON body, so no query escaping is involved.
        // Their replies carry names, so besides the contents the file names must be absent too.
        for (const char* route : {"/object/list", "/object/stream/list"}) {
          auto r = Do("POST", std::string(prefix) + route, nlohmann::json{{"pufi", u}, {"pageSize", 100}}.dump(), {},
                      owner);
          EXPECT_EQ(r.body.find("BOB-SECRET"), std::string::npos);
          EXPECT_EQ(r.body.find("secret.txt"), std::string::npos) << route;
          EXPECT_EQ(r.body.find("inner.txt"), std::string::npos) << route;
        }
      }
    }
  }
  // A link that stays inside the space is served.
  EXPECT_EQ(Do("GET", "/tvl/v2/fs/object?" + Q(Raw("/docs/in-link"))).body, "hello world, alice");
  // Bob's own space is still Bob's: alice's headers never reach it.
  auto bob = Do("GET", "/tvl/v2/fs/object?" + Q("/ufi/pool-raw/syspool/secret.txt"));
  // The address is resolved within alice's own pool folder, which has no secret.txt, hence a plain
  // "not found".
  EXPECT_EQ(bob.status, 404);
}

// The rules the table fixes: a malformed "ufi" yields nothing, even with a good "ufi1" beside it;
// an empty "ufi" counts as absent; and numbered parameters are read from 1 up to the first gap or
// malformed one. With ufi1 and ufi3 given, only ufi1 is taken.
TEST(LoadUFIsFromCtxTest, Table) {
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"ufi=/ufi/usb/U1/a", {"/ufi/usb/U1/a"}},
      {"ufi=bad&ufi1=/ufi/usb/U1/a", {}},
      {"ufi1=/ufi/usb/U1/a&ufi3=/ufi/usb/U1/c", {"/ufi/usb/U1/a"}},
      {"ufi1=/ufi/usb/U1/a&ufi2=/ufi/usb/U1/b", {"/ufi/usb/U1/a", "/ufi/usb/U1/b"}},
      {"ufi1=/ufi/usb/U1/a&ufi2=x&ufi3=/ufi/usb/U1/c", {"/ufi/usb/U1/a"}},
      {"ufi=&ufi1=/ufi/usb/U1/a", {"/ufi/usb/U1/a"}},
      {"", {}},
      {"ufi=/x/usb/U1/a", {}},
  };
  for (const auto& c : cases) {
    web::Context ctx;
    // The context is filled by hand, so the parsing is tested without a server or a mounted
    // storage.
    ctx.InitRequest("GET", "/x?" + c.query, {}, "127.0.0.1:1", false);
    std::vector<std::string> got;
    for (const auto& u : LoadUFIsFromCtx(ctx)) got.push_back(u.Serialize());
    EXPECT_EQ(got, c.want) << c.query;
  }
}

TEST_F(SfsApiTest, GetObjectStatusesRangesAndNames) {
  std::string a = "/tvl/v2/fs/object?" + Q(Raw("/docs/a.txt"));
  auto whole = Do("GET", a);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "hello world, alice");
  EXPECT_EQ(whole.headers.Get("X-Content-Type-Options"), "nosniff");
  // Get gives an empty text for a header that is absent, so this checks that a plain text file is
  // not forced into a download.
  EXPECT_EQ(whole.headers.Get("Content-Disposition"), "");
  // The time is taken from the server's own reply, so the conditional request below repeats
  // exactly what a client would have stored.
  std::string lm = whole.headers.Get("Last-Modified");
  // Several ranges in one request still give 206. The If-Match value "x" is not the file's tag, so
  // the precondition fails with 412.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"one range", {{"Range", "bytes=0-4"}}, 206},
      {"two ranges", {{"Range", "bytes=0-1,6-10"}}, 206},
      {"not modified", {{"If-Modified-Since", lm}}, 304},
      {"precondition", {{"If-Match", "\"x\""}}, 412},
  };
  for (const auto& c : cases) EXPECT_EQ(Do("GET", a, "", c.headers).status, c.status) << c.what;
  // Both ends of a byte range are inclusive: 0-4 is five bytes.
  EXPECT_EQ(Do("GET", a, "", {{"Range", "bytes=0-4"}}).body, "hello");
  EXPECT_EQ(Do("GET", "/tvl/v2/fs/object?" + Q(Raw("/docs/none"))).status, 404);
  EXPECT_EQ(Do("GET", "/tvl/v2/fs/object?" + Q(Raw("/docs"))).status, 500);
  // A missing address and a storage that is not mounted are reported by the code in a JSON
  // envelope, unlike the missing file above, which shows in the HTTP status.
  EXPECT_EQ(Do("GET", "/tvl/v2/fs/object").Json()["code"], "A00400");
  EXPECT_EQ(Do("GET", "/tvl/v2/fs/object?" + Q("/ufi/webdav/x/a")).Json()["code"], "A00400");

  os_.Set("/os/fs/thumbnail/path", testing::Envelope("A00425", nullptr, "wait"));
  EXPECT_EQ(Do("GET", a + "&thumbnailType=pixel256").status, 425);
  os_.Set("/os/fs/thumbnail/path", testing::Envelope("A00501", nullptr, "cannot"));
  EXPECT_EQ(Do("GET", a + "&thumbnailType=pixel256").status, 501);
  os_.Set("/os/fs/thumbnail/path", testing::Envelope("A00500", nullptr, "broken"));
  EXPECT_EQ(Do("GET", a + "&thumbnailType=pixel256").status, 404);
  auto thumb_req = os_.RequestsTo("/os/fs/thumbnail/path").back();
  // The address is split for the OS service: the pool goes into a header and the path inside the
  // pool, "/docs/a.txt", into the query.
  EXPECT_EQ(thumb_req.headers.Get("x-pool-name"), "syspool");
  EXPECT_NE(thumb_req.raw_query.find("fullPath=%2Fdocs%2Fa.txt"), std::string::npos);
  // The avatar image under the requested file's name and time.
  std::ofstream(root_ + "/avatar.jpg") << "AVATAR";
  // The service answers with a path seen from the sandbox root, which is why the file was written
  // to root_ plus that path.
  os_.Set("/os/fs/avatar/path", testing::Envelope("A00200", "/avatar.jpg"));
  auto av = Do("GET", a + "&avatar=true");
  EXPECT_EQ(av.body, "AVATAR");
  // The type follows the requested a.txt, although the bytes come from a .jpg file.
  EXPECT_EQ(av.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(av.headers.Get("Last-Modified"), lm);

  auto odd = Do("GET", "/tvl/v2/fs/object?download=1&" + Q(Raw("/q\"uote\r\n名.txt")));
  EXPECT_EQ(odd.body, "odd name");
  // The plain filename has "_" for the quote and for the non-ASCII character, and the line break
  // is dropped, since it would otherwise end the header. The filename* form keeps the real
  // characters percent-encoded: %22 for the quote and %E5%90%8D for the character.
  EXPECT_EQ(odd.headers.Get("Content-Disposition"),
            "attachment; filename=\"q_uote_.txt\"; filename*=UTF-8''q%22uote%E5%90%8D.txt");
  for (const char* active : {"/page.html", "/draw.svg"}) {
    auto r = Do("GET", "/tvl/v2/fs/object?" + Q(Raw(active)));
    // HTML and SVG can carry script that a browser would run in the site's own origin, so they are
    // sent as attachments even though no download was asked for.
    EXPECT_TRUE(r.headers.Get("Content-Disposition").starts_with("attachment;")) << active;
  }
}

// Gives the archive's contents by entry name. The map sorts the names and folds duplicates, so a
// test that cares about sequence or repeats passes an order list, which gets each entry as it
// comes. The UTF-8 locale is set because libarchive converts entry names through the current
// locale.
std::map<std::string, std::string> Unzip(const std::string& zip, std::vector<std::string>* order = nullptr) {
  ::setlocale(LC_CTYPE, "C.UTF-8");
  std::map<std::string, std::string> got;
  archive* a = archive_read_new();
  // The streamable reader goes through the entries from front to back as they were sent, instead
  // of starting from the directory at the end of the archive.
  archive_read_support_format_zip_streamable(a);
  EXPECT_EQ(archive_read_open_memory(a, zip.data(), zip.size()), ARCHIVE_OK);
  archive_entry* e;
  // The loop stops at the first result other than ARCHIVE_OK, be it the end or an error, so
  // callers have to check for the entries they expect.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string data;
    char buf[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    got[archive_entry_pathname(e)] = data;
    if (order) order->push_back(archive_entry_pathname(e));
  }
  archive_read_free(a);
  return got;
}

TEST_F(SfsApiTest, PackageGetZipsTheTreeAndServesFiles) {
  auto r = Do("GET", "/tvl/v2/fs/package?" + Q(Raw("/a b")));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Disposition"), "attachment; filename*=UTF-8''a%20b.zip")
      << "a blank is %20 in an RFC 5987 value (a \"+\" would stay a plus sign)";
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/zip");
  auto got = Unzip(r.body);
  // Folders have entries of their own, with a trailing slash and no data. Comparing the whole map
  // also shows that nothing else was packed.
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"a b/", ""}, {"a b/inner/", ""}, {"a b/inner/x.txt", "x"}, {"a b/y.jpg", std::string(3000, 'j')}}));

  auto docs = Unzip(Do("GET", "/tvl/v2/fs/package?" + Q(Raw("/docs"))).body);
  // The link that stays inside the space is packed with its target's text as data.
  EXPECT_EQ(docs["docs/in-link"], "hello world, alice");
  EXPECT_EQ(docs.count("docs/out-file"), 0u);  // a link out of the space is left out
  EXPECT_EQ(docs.count("docs/out-dir/inner.txt"), 0u);
  EXPECT_EQ(docs["docs/sub/deep.txt"], "deep");

  auto whole = Do("GET", "/tvl/v2/fs/package?" + Q(Raw("/")));
  // The root of a pool has no folder name to use, so the archive is named after pool, user and
  // namespace.
  EXPECT_EQ(whole.headers.Get("Content-Disposition"), "attachment; filename*=UTF-8''syspool-alice-main-all.zip");
  std::vector<std::string> order;
  auto all = Unzip(whole.body, &order);
  ASSERT_FALSE(order.empty());
  // For the same reason the root's own entry is "./", and the entries below it carry no leading
  // folder.
  EXPECT_EQ(order[0], "./");
  EXPECT_EQ(all["docs/a.txt"], "hello world, alice");
  for (const auto& [name, data] : all) EXPECT_EQ(data.find("BOB-SECRET"), std::string::npos) << name;

  auto file = Do("GET", "/tvl/v2/fs/package?" + Q(Raw("/docs/a.txt")));
  // An address that is a file is sent as it is, without an archive around it and without a
  // download name.
  EXPECT_EQ(file.body, "hello world, alice");
  EXPECT_EQ(file.headers.Get("Content-Disposition"), "");
  EXPECT_EQ(Do("GET", "/tvl/v2/fs/package?" + Q(Raw("/none"))).Json()["msg"], "路径不存在");
}

// A device whose folders named "bad" cannot be listed.
class UnlistableFS : public mountedfs::MountedFS {
 public:
  // Both ways of listing are overridden, because this one gets the folder as an address in the
  // options and the other as a path. Failing only one would let a route that uses the other list
  // the folder. Folders with other names go to the real implementation.
  Result<fs::DirPage> ReadDirInfo(const osentity::FileListOptionsV2& opts) override {
    if (opts.PUFI.ends_with("/bad")) return Err("readdir /x/bad: input/output error");
    return MountedFS::ReadDirInfo(opts);
  }
  Result<std::vector<std::unique_ptr<fs::TvlDirEntry>>> ReadDir(std::string_view path) override {
    if (path.ends_with("/bad")) return Err("readdir " + std::string(path) + ": input/output error");
    return MountedFS::ReadDir(path);
  }
  std::shared_ptr<fs::FSDescription> Description() override {
    auto d = MountedFS::Description();
    d->UUID = UUID();
    return d;
  }
};

// Mounts "/mnt/U1" as the device "U1" whose folders named "bad" cannot be listed.
void MountUnlistableDevice(const std::string& root) {
  // This replaces what "usb" creates and has to come before LoadFromConfig, which builds the
  // device by its storage type.
  vfs::RegisterBackend("usb", {[] { return fs::FSPtr(std::make_shared<UnlistableFS>()); }, nullptr});
  stdfs::create_directories(root + "/mnt/U1/x/bad");
  configs::VFSConfigs rec;
  // The owner must match alice's request headers, or "/ufi/usb/U1/..." would not be found for her
  // requests.
  rec.UGN = osentity::UserGroupNamespace{"alice", "alice", "main"};
  rec.StorageType = "usb";
  rec.UUID = "U1";
  // The configured root is a path inside the sandbox, so it lacks the sandbox prefix that the
  // create_directories call above needs.
  rec.Configs = {{"storageType", "usb"}, {"root", "/mnt/U1"}};
  // A fatal assertion leaves only this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_TRUE(vfs::LoadFromConfig(rec));
}

TEST_F(SfsApiTest, PackageGetSendsAnUnlistableFolderOnce) {
  ASSERT_NO_FATAL_FAILURE(MountUnlistableDevice(root_));
  std::ofstream(root_ + "/mnt/U1/x/bad/hidden.txt") << "h";
  std::ofstream(root_ + "/mnt/U1/x/z.txt") << "z";
  std::vector<std::string> order;
  Unzip(Do("GET", "/tvl/v2/fs/package?" + Q("/ufi/usb/U1/x")).body, &order);
  // The order list is compared because a map would hide a second "x/bad/". The folder that cannot
  // be listed keeps its own entry, hidden.txt does not appear, and the walk goes on to z.txt.
  EXPECT_EQ(order, (std::vector<std::string>{"x/", "x/bad/", "x/z.txt"}));
}

TEST_F(SfsApiTest, AFailedListingIsAnErrorReplyNotAnEmptyPage) {
  ASSERT_NO_FATAL_FAILURE(MountUnlistableDevice(root_));
  // Only the pool-meta case asks this service; the other cases list folders on disk.
  os_.Set("/os/fs/file/infos", testing::Envelope("A00500", nullptr, "the index is gone"));
  // Sets "nothing in it" apart from "could not look": an empty folder succeeds, while a missing
  // folder, a file, a failing index and an unreadable device each give an error code. A file given
  // as a folder gets the same message as a missing path.
  struct Case {
    std::string name, pufi;
    std::string code;  // "A00200" or the error envelope's
    std::string msg;   // part of the message, for errors
  } cases[] = {
      {"a folder that lists", Raw("/docs"), "A00200", ""},
      {"an empty folder still lists", Raw("/empty"), "A00200", ""},
      {"a missing folder", Raw("/none"), "A00500", "路径不存在"},
      {"a file is no folder", Raw("/docs/a.txt"), "A00500", "路径不存在"},
      {"the index of the pool fails", "/ufi/pool-meta/syspool/docs", "A00500", "the index is gone"},
      {"a folder the device cannot read", "/ufi/usb/U1/x/bad", "A00500", "input/output error"},
  };
  for (const auto& c : cases) {
    auto j = Do("POST", "/tvl/v2/fs/object/list", nlohmann::json{{"pufi", c.pufi}, {"page", 1}, {"pageSize", 50}}.dump())
                 .Json();
    EXPECT_EQ(j["code"], c.code) << c.name << ": " << j.dump();
    if (c.code != "A00200") {
      // An error must not carry a page, or a client could take it for an empty folder.
      EXPECT_TRUE(j["data"].is_null()) << c.name;
      EXPECT_NE(j["msg"].get<std::string>().find(c.msg), std::string::npos) << c.name << ": " << j.dump();
    }
  }
}

TEST_F(SfsApiTest, PackageGetEndsWhenTheClientLeaves) {
  // A tree large enough that the reply cannot sit in the socket buffers.
  stdfs::create_directories(space_ + "/big");
  std::string blob(1 << 20, '\0');
  // Fills the file with scattered bytes, since zeros would compress to almost nothing and the
  // whole reply would fit into the socket buffers. Each is the low byte of the product shifted
  // right by 24: i = 0, 1, 2 give 0x00, 0x9E, 0x3C. With 64 files of 1 MiB the tree holds 64 MiB.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 2654435761u) >> 24);
  for (int i = 0; i < 64; ++i) Put("/big/f" + std::to_string(i) + ".bin", blob);
  for (int round = 0; round < 3; ++round) {
    web::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/tvl/v2/fs/package?" + Q(Raw("/big"));
    req.headers = Alice();
    auto r = client_.Do(std::move(req));
    ASSERT_TRUE(r);
    char buf[4096];
    // Getting the first bytes shows that the archive was being sent when the reply is dropped at
    // the end of the round.
    ASSERT_TRUE((*r)->Read(buf, sizeof buf));
    // Dropping the reply closes the connection mid-stream.
  }
  // The server still answers, and shuts down without waiting on a stuck archive.
  EXPECT_EQ(Do("GET", "/tvl/v2/fs/exists?" + Q(Raw("/big"))).Json()["data"], true);
}

TEST_F(SfsApiTest, ListsDetailsCountsAndExistence) {
  auto list = [&](nlohmann::json body) { return Do("POST", "/tvl/v2/fs/object/list", body.dump()).Json(); };
  // A page below 1 is raised to 1, which the reply shows as its page.
  auto l = list({{"pufi", Raw("/docs")}, {"page", -3}, {"pageSize", 2}, {"orderBy", "name"}, {"orderASC", true}});
  EXPECT_EQ(l["code"], "A00200");
  EXPECT_EQ(l["data"]["page"], 1);
  EXPECT_EQ(l["data"]["hasMore"], true);
  // The marker is the 1-based position of the first entry of the next page: 1 * 2 + 1 = 3.
  EXPECT_EQ(l["data"]["nextMarker"], "3");
  // The total covers the whole folder and not just this page: sub, a.txt and the three links.
  EXPECT_EQ(l["data"]["total"], 5);
  ASSERT_EQ(l["data"]["data"].size(), 2u);
  EXPECT_EQ(l["data"]["data"][0]["name"], "sub");  // folders first
  EXPECT_EQ(list({{"pufi", "nope"}})["code"], "A00400");
  EXPECT_EQ(Do("POST", "/tvl/v2/fs/object/list", "{bad").Json()["code"], "A00400");

  auto s = Do("POST", "/tvl/v2/fs/object/stream/list",
              nlohmann::json{{"pufi", Raw("/docs")}, {"skip", 1}, {"limit", 2}, {"showHidden", true}}.dump());
  EXPECT_EQ(s.status, 200);
  std::vector<std::string> names;
  std::istringstream lines(s.body);
  // The stream has one JSON object per line and no envelope around it. A line that does not parse
  // throws here and fails the test.
  for (std::string line; std::getline(lines, line);) names.push_back(nlohmann::json::parse(line)["name"]);
  // The order here is by name with folders among the files: a.txt, in-link, out-dir, out-file,
  // sub. Skipping one and taking two gives the second and third, unlike the paged list, which puts
  // folders first.
  EXPECT_EQ(names, (std::vector<std::string>{"in-link", "out-dir"}));  // entries 2 and 3 of the host order

  // The two objects have no line break between them, so the check below shows that the service's
  // bytes are passed on unchanged and not written anew line by line.
  os_.Set("/os/fs/file/infos", testing::Reply{200, "application/json", "{\"id\":1}{\"id\":2}", {}});
  auto meta = Do("POST", "/tvl/v2/fs/object/stream/list", nlohmann::json{{"pufi", "/ufi/pool-meta/syspool/docs"}}.dump());
  EXPECT_EQ(meta.body, "{\"id\":1}{\"id\":2}");
  auto fwd = os_.RequestsTo("/os/fs/file/infos").back();
  EXPECT_EQ(fwd.headers.Get("x-pool-name"), "syspool");
  auto fb = nlohmann::json::parse(fwd.body);
  // The pool name travels in the header, so the parent path starts inside the pool.
  EXPECT_EQ(fb["parentPath"], "/docs");
  EXPECT_EQ(fb["streaming"], true);

  auto d = Do("GET", "/tvl/v2/fs/object/detail?" + Q(Raw("/docs/a.txt"))).Json();
  EXPECT_EQ(d["data"]["name"], "a.txt");
  // "hello world, alice" is 18 bytes long.
  EXPECT_EQ(d["data"]["size"], 18);
  EXPECT_EQ(Do("GET", "/tvl/v2/fs/object/detail?" + Q(Raw("/x"))).Json()["msg"], "路径不存在");
  // A missing path is a normal answer for this route, false, where the detail route gives an error
  // message.
  EXPECT_EQ(Do("GET", "/tvl/v2/fs/exists?" + Q(Raw("/x"))).Json()["data"], false);
  EXPECT_EQ(Do("GET", "/tvl/v2/fs/exists?" + Q(Raw("/docs"))).Json()["data"], true);
  EXPECT_EQ(Do("POST", "/tvl/v2/fs/dir/total/file?" + Q(Raw("/empty"))).Json()["data"], 0);
  EXPECT_EQ(Do("POST", "/tvl/v2/fs/dir/total/file?" + Q(Raw("/docs/a.txt"))).Json()["data"], 1);
  EXPECT_EQ(Do("POST", "/tvl/v2/fs/dir/total/file?" + Q(Raw("/docs"))).Json()["data"], 5);
}

// The listing reply is written as text; it must stay the bytes the JSON writer makes
// of the envelope tree, also for names that need escaping or are not UTF-8.
TEST(ListPageEnvelopeTest, IsTheWritersTextOfTheEnvelope) {
  // The values cover what a number writer may get wrong: a negative time, a zero, and a size of
  // 1,099,511,627,776 that does not fit into 32 bits. The name is also part of the UFI, so its
  // escaping is checked in two fields.
  auto record = [](std::string name, bool dir) {
    fs::TarveFileBasicInfoV2 r;
    r.Id = 42;
    r.Name = std::move(name);
    r.IsDir = dir;
    r.Type = dir ? 2 : 1;
    r.Mime = dir ? "" : "text/plain";
    r.Atime = 1700000000123;
    r.Mtime = -5;
    r.Ctime = 0;
    r.Size = int64_t{1} << 40;
    r.UFI = "/ufi/pool-raw/syspool/" + r.Name;
    r.PUFI = "/ufi/pool-raw/syspool";
    return r;
  };
  // The cases vary what changes the text: no entries, with and without a marker, control
  // characters and quotes, bytes that are not UTF-8, and a total of -1, which is written as it is.
  struct Case {
    const char* what;
    int64_t page, size, total;
    std::vector<fs::TarveFileBasicInfoV2> entries;
    std::string marker;
  } cases[] = {
      {"empty folder", 1, 100, 0, {}, ""},
      {"page past the end", 9, 100, 12, {}, ""},
      {"page with a marker", 2, 2, 5, {record("sub", true), record("a.txt", false)}, "5"},
      {"names to escape", 1, 0, 3,
       {record("q\"uote\r\n\t\\名<&>.txt", false), record(std::string("ctl\x01\x1f"), false),
        record("\xff\xfe" "bad utf-8", false)},
       ""},
      {"no total", 1, 10, -1, {record("x", false)}, "11"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // It starts as an explicit array so that a folder without entries is written as [] and not as
    // null.
    nlohmann::json data = nlohmann::json::array();
    for (const auto& e : c.entries) data.push_back(jsonrec::ToJson(e));
    // The JSON library keeps object keys sorted, so the text has code, data, msg, and inside data
    // the entries come first and total last. The hand-written envelope must use that same order,
    // whatever the order here. Whether there is more follows from the marker alone.
    nlohmann::json tree{{"code", codes::kSuccess},
                        {"data",
                         {{"page", c.page},
                          {"pageSize", c.size},
                          {"total", c.total},
                          {"hasMore", !c.marker.empty()},
                          {"nextMarker", c.marker},
                          {"data", std::move(data)}}},
                        {"msg", "ok"}};
    fs::DirPage listed;
    listed.Total = c.total;
    listed.Entries = c.entries;
    listed.NextMarker = c.marker;
    // Compact text with non-ASCII characters left as they are. The replace handler puts U+FFFD in
    // place of invalid bytes such as \xff, where the default would throw. The line break at the
    // end is part of the reply and has to match too.
    EXPECT_EQ(ListPageEnvelope(c.page, c.size, listed),
              tree.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  }
}

}  // namespace
}  // namespace tvl::stratafs::sfsapi
