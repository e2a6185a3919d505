// The write routes of the File API through a real HTTP server on 127.0.0.1, over the
// pool backends of a sandbox root, with the OS service played by the shared stand-in.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "common/sutils/escape.h"
#include "common/sutils/testing/files.h"
#include "common/tvlerrors/error.h"
#include "common/web/app.h"
#include "common/web/client.h"
#include "common/web/testing/route_server.h"
#include "core/internal/i18n/i18n.h"
#include "core/modules/tvlcore/cmd/stratafs/sfsapi.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/spaces_fixture.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace tvl::stratafs::sfsapi {
namespace {

namespace stdfs = std::filesystem;

// The answer to one request. A request that got no answer leaves the defaults, status 0 and an
// empty body. Json() parses without exceptions, so text that is not JSON gives a discarded value
// rather than a throw.
struct Reply {
  int status = 0;
  std::string body;
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
  // Gives an empty string when the body is not an object or has no code, so a broken answer fails
  // the caller's comparison as a plain mismatch instead of ending the test with an exception.
  std::string Code() const {
    auto j = Json();
    return j.is_object() && j.contains("code") ? j["code"].get<std::string>() : "";
  }
};

// The text of a message key in the default language.
std::string Msg(std::string_view key) { return core::i18n::Tr("", key); }

using sutils::testing::ReadAll;

// Every path under `dir` with its content (files) or "<dir>"/"<link:...>".
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  // With an error code the iterator does not throw: a folder that cannot be opened gives an empty
  // map, and a failed step ends the walk early. A caller that compares two trees must therefore
  // check that the first is not empty.
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(dir, ec); it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto& p = it->path();
    // Links are tested first because is_directory() follows them, and a link to a folder would
    // then be recorded as a folder. The walk does not descend through links, so what a link points
    // to is listed only under its own path.
    if (it->is_symlink()) {
      out[p.string()] = "<link:" + stdfs::read_symlink(p).string() + ">";
    } else if (it->is_directory()) {
      out[p.string()] = "<dir>";
    } else {
      out[p.string()] = ReadAll(p.string());
    }
  }
  return out;
}

// Runs the handlers behind a live HTTP server over a sandbox that holds a space for alice and one
// for bob. Tests send requests with Post, then look at the disk through Get and Has, or at the
// requests that os_ recorded.
class SfsWriteTest : public testing::SpacesTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base only returns from the base's own SetUp. The macro makes this one
    // return too, so that nothing below is built on a root_ that was not set up.
    ASSERT_NO_FATAL_FAILURE(SpacesTest::SetUp());
    space_ = root_ + "/home/alice/main/syspool";
    stdfs::create_directories(space_ + "/docs/sub");
    stdfs::create_directories(space_ + "/empty");
    Put("/docs/a.txt", "hello world, alice");
    stdfs::create_directories(root_ + "/home/bob/main/syspool/bobdir");
    std::ofstream(root_ + "/home/bob/main/syspool/secret.txt") << "BOB-SECRET";
    std::ofstream(root_ + "/home/bob/main/syspool/bobdir/inner.txt") << "BOB-SECRET-2";
    stdfs::create_symlink("../../../bob/main/syspool/secret.txt", space_ + "/docs/out-file");
    stdfs::create_symlink("../../../bob/main/syspool/bobdir", space_ + "/docs/out-dir");

    auto app = std::make_shared<web::App>();
    // Both prefixes get the same handlers, so a test may use either one for these routes. The
    // helper, trash and history routes further down exist under /tvl/v2/fs only.
    for (const char* prefix : {"/tvl/v2/fs", "/tvl/v2/app/fs"}) {
      auto& g = app->Root().Group(prefix);
      g.POST("/object", PutObject);
      g.POST("/chtimes", Chtimes);
      g.POST("/mkdir", Mkdir);
      g.POST("/mkdir/all", MkdirAll);
      g.POST("/remove", Remove);
      g.POST("/remove/all", RemoveAll);
      g.POST("/rename", Rename);
      g.POST("/copy", Copy);
    }
    auto& fsg = app->Root().Group("/tvl/v2/fs");
    fsg.GET("/helper/list", FSList);
    fsg.POST("/helper/destroy", FSDestroy);
    fsg.POST("/trash/move", MoveToTrash);
    fsg.POST("/trash/empty", EmptyTrashBin);
    fsg.POST("/trash/restore", RestoreTrashFile);
    fsg.GET("/upload/history", FileUploadHistory);
    fsg.GET("/download/history", FileDownloadHistory);
    // The administrator is whoever has the username "admin". These settings, like the copy
    // starter, live outside the fixture and would carry over to the next test, so TearDown has to
    // reset them.
    SetMountRoutesEnv({nullptr, [](const web::Context& c) { return c.Username() == "admin"; }});
    web::ServerOptions opts;
    opts.handler_threads = 8;
    server_.emplace(app, opts);
    port_ = server_->Port();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    // The server goes first, while the handlers' settings and the sandbox are still there. The
    // copy starter must be cleared after it because a test may have installed a lambda that refers
    // to its own local variables, which are already gone by now.
    server_.reset();
    SetCopyStarter(nullptr);
    SetMountRoutesEnv({});
    SpacesTest::TearDown();
  }
  // Replaces the whole file. Parent folders are not created: without them the stream fails to open
  // and nothing is written, with no error. The temporary stream closes at the end of the
  // statement, so the next request sees the full text.
  void Put(const std::string& rel, const std::string& text) { std::ofstream(space_ + rel, std::ios::binary) << text; }
  std::string Get(const std::string& rel) { return ReadAll(space_ + rel); }
  // Looks at the entry itself without following a link, so a link counts as present even when its
  // target does not exist.
  bool Has(const std::string& rel) { return stdfs::exists(stdfs::symlink_status(space_ + rel)); }

  // Sends one request and waits for its whole answer, so the effects of a handler can be checked
  // as soon as this returns. The owner's headers decide whose space the request works on; alice is
  // the default.
  Reply Post(const std::string& target, const std::string& body = "", web::Headers owner = Alice()) {
    web::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port_) + target;
    req.headers = owner;
    req.body = body;
    auto r = client_.Do(std::move(req));
    EXPECT_TRUE(r) << target;
    // The failure is already recorded by the check above. The empty Reply lets the calling test go
    // on, and its Code() of "" matches none of the expected codes.
    if (!r) return {};
    Reply out{(*r)->Status(), ""};
    if (auto all = (*r)->ReadAll(); all) out.body = *all;
    return out;
  }
  static web::Headers Alice() {
    web::Headers h;
    h.Set("x-username", "alice");
    h.Set("x-group-name", "alice");
    h.Set("x-namespace", "main");
    return h;
  }
  // Escapes the whole UFI, so that characters such as & or % in it stay part of the value and do
  // not end or change the parameter.
  static std::string Q(const std::string& ufi_text) { return "ufi=" + sutils::QueryEscape(ufi_text); }
  static std::string Raw(const std::string& path) { return "/ufi/pool-raw/syspool" + path; }

  std::string space_;
  // Optional because the server can only start once SetUp has registered the routes, and because
  // TearDown must stop it before the members are destroyed.
  std::optional<web::testing::RouteServer> server_;
  web::Client client_;
  int port_ = 0;
};

TEST_F(SfsWriteTest, PutObjectCoverOffsetAndExistingFiles) {
  // The two letters show which part of the old file survives. A resume at offset 100 with the 4
  // bytes "TAIL" must leave 104 bytes: the 100 a's, then TAIL, with the 50 b's cut off.
  const std::string old150 = std::string(100, 'a') + std::string(50, 'b');
  // One upload to /up/deep/f.bin. Without an offset, cover=false writes over the head and keeps
  // the rest: "ab" onto "0123456789" gives "ab23456789". With an offset the file is cut after the
  // new bytes, whatever cover says. A parameter that does not parse must leave the file as it was.
  struct Case {
    std::string name;
    std::optional<std::string> before;  // nullopt: no file
    std::string query;                  // beyond the UFI
    std::string body;
    std::string code;
    std::optional<std::string> after;  // nullopt: still no file
  } cases[] = {
      {"new empty", std::nullopt, "", "", "A00200", ""},
      {"new body", std::nullopt, "", "fresh", "A00200", "fresh"},
      {"empties an existing file", "old content", "", "", "A00200", ""},
      {"replaces an existing file", "old content", "&cover=true", "new", "A00200", "new"},
      {"no cover overwrites the head", "0123456789", "&cover=false", "ab", "A00200", "ab23456789"},
      {"resume without cover keeps the head", old150, "&offset=100&cover=false", "TAIL", "A00200",
       std::string(100, 'a') + "TAIL"},
      {"resume with cover keeps the head", old150, "&offset=100&cover=true", "TAIL", "A00200",
       std::string(100, 'a') + "TAIL"},
      {"resume with default cover keeps the head", old150, "&offset=100", "TAIL", "A00200",
       std::string(100, 'a') + "TAIL"},
      {"resume of a missing file", std::nullopt, "&offset=100&cover=false", "TAIL", "A00500", std::nullopt},
      {"bad offset", "keep", "&offset=x", "zz", "A00400", "keep"},
      {"bad cover", "keep", "&cover=maybe", "zz", "A00400", "keep"},
      {"bad mtime", "keep", "&mtime=1e9", "zz", "A00400", "keep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Each case starts with neither the file nor its folders. A case with no earlier file thus
    // also checks that a new upload creates /up/deep itself.
    stdfs::remove_all(space_ + "/up", ec);
    if (c.before) {
      stdfs::create_directories(space_ + "/up/deep");
      Put("/up/deep/f.bin", *c.before);
    }
    auto r = Post("/tvl/v2/fs/object?" + Q(Raw("/up/deep/f.bin")) + c.query, c.body);
    // The HTTP status is 200 for refused uploads too; success or failure is told only by the code
    // in the body.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Code(), c.code) << r.body;
    if (c.after) {
      EXPECT_EQ(Get("/up/deep/f.bin"), *c.after);
    } else {
      EXPECT_FALSE(Has("/up/deep/f.bin"));
    }
  }
  // The resume of a missing file makes no folder either.
  auto miss = Post("/tvl/v2/fs/object?" + Q(Raw("/nowhere/f.bin")) + "&offset=5", "x");
  EXPECT_EQ(miss.Json()["msg"], Msg("error.fs.path_open_fail"));
  EXPECT_FALSE(Has("/nowhere"));
}

TEST_F(SfsWriteTest, PutObjectSetsTimesOfNewUploadsOnly) {
  // Drops the requests recorded so far, so that the count of chtimes calls below belongs to this
  // upload alone.
  os_.Clear();
  auto r = Post("/tvl/v2/fs/object?" + Q(Raw("/t/new.txt")) + "&atime=1600000000000&mtime=1600000001000", "x");
  EXPECT_EQ(r.Code(), "A00200");
  auto calls = os_.RequestsTo("/os/fs/file/chtimes");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].raw_query.find("atime=1600000000000"), std::string::npos);
  EXPECT_NE(calls[0].raw_query.find("mtime=1600000001000"), std::string::npos);
  EXPECT_NE(calls[0].raw_query.find("new.txt"), std::string::npos);

  // Default times: the request's own.
  os_.Clear();
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(Post("/tvl/v2/fs/object?" + Q(Raw("/t/now.txt")), "").Code(), "A00200");
  calls = os_.RequestsTo("/os/fs/file/chtimes");
  ASSERT_EQ(calls.size(), 1u);
  auto pos = calls[0].raw_query.find("mtime=");
  ASSERT_NE(pos, std::string::npos);
  // Skips the 6 characters of "mtime=". The number ends at the first character that is not a
  // digit, so parameters after it do no harm.
  int64_t m = std::stoll(calls[0].raw_query.substr(pos + 6));
  EXPECT_GE(m, before);
  // The time is in milliseconds, so this allows one minute for a slow machine. A value in seconds
  // would fail the lower bound.
  EXPECT_LE(m, before + 60000);

  os_.Clear();
  // A resume at offset 1 adds "y" after the "x" of the first upload. It continues an existing
  // file, so no times may be sent to the OS service.
  EXPECT_EQ(Post("/tvl/v2/fs/object?" + Q(Raw("/t/new.txt")) + "&offset=1&cover=false", "y").Code(), "A00200");
  EXPECT_TRUE(os_.RequestsTo("/os/fs/file/chtimes").empty());
  EXPECT_EQ(Get("/t/new.txt"), "xy");
}

TEST_F(SfsWriteTest, PutObjectStreamsALargeBody) {
  std::string big(12u << 20, '\0');
  // The first term repeats every 256 bytes; the second shifts the pattern every 4093 bytes, so
  // that blocks at larger distances differ. Position 0 gives 0 but position 4096 gives 1, and a
  // block written at the wrong place or twice is noticed.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
  auto r = Post("/tvl/v2/app/fs/object?" + Q(Raw("/big/file.bin")), big);
  EXPECT_EQ(r.Code(), "A00200");
  // Compared inside EXPECT_TRUE so that a failure does not print two values of 12 MiB.
  EXPECT_TRUE(Get("/big/file.bin") == big);
  // A resume from the middle gives the same file.
  Put("/big/file.bin", big.substr(0, 5000000));
  // The file was just cut to its first 5000000 bytes, so the offset equals its length and the
  // remaining 7582912 bytes go right at its end.
  r = Post("/tvl/v2/fs/object?" + Q(Raw("/big/file.bin")) + "&offset=5000000&cover=false", big.substr(5000000));
  EXPECT_EQ(r.Code(), "A00200");
  EXPECT_TRUE(Get("/big/file.bin") == big);
  // Sizes about the body's piece size, each stored as sent.
  for (size_t n : {size_t(0), size_t(1), (size_t(1) << 20) - 1, (size_t(1) << 20) + 1}) {
    SCOPED_TRACE(n);
    // The size is part of the name, so each upload makes a new file and cannot pass on content
    // left by the one before.
    std::string path = "/big/sized" + std::to_string(n) + ".bin";
    EXPECT_EQ(Post("/tvl/v2/fs/object?" + Q(Raw(path)), big.substr(0, n)).Code(), "A00200");
    EXPECT_TRUE(Get(path) == big.substr(0, n));
  }
}

TEST_F(SfsWriteTest, PutObjectOntoAFolderOrThroughALinkFails) {
  // Targets that cannot be opened as a plain file of the space: a folder, with and without an
  // offset, a link, a path that leads through a link, and a path that uses a file as a folder.
  // Each must give an error code and write nothing.
  struct Case {
    std::string path, query, code;
  } cases[] = {
      {"/docs", "", "A00500"},
      {"/docs", "&offset=3", "A00500"},
      {"/docs/out-file", "", "A00500"},
      {"/docs/out-dir/new.txt", "", "A00500"},
      {"/docs/a.txt/child", "", "A00500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + c.query);
    auto r = Post("/tvl/v2/fs/object?" + Q(Raw(c.path)) + c.query, "PWNED");
    EXPECT_EQ(r.Code(), c.code) << r.body;
  }
  EXPECT_EQ(ReadAll(root_ + "/home/bob/main/syspool/secret.txt"), "BOB-SECRET");
  EXPECT_FALSE(stdfs::exists(root_ + "/home/bob/main/syspool/bobdir/new.txt"));
  // The last case named a.txt as a folder; the refusal must not have replaced or emptied the file.
  EXPECT_EQ(Get("/docs/a.txt"), "hello world, alice");
}

TEST_F(SfsWriteTest, FoldersAndRemoval) {
  // Makes /docs/sub non-empty, so that /remove has to refuse it while /remove/all takes it with
  // its content.
  Put("/docs/sub/f.txt", "f");
  // The cases share one tree and depend on their order: the second /mkdir of /m1 fails because the
  // first made it, and /m2/missing/child fails until /mkdir/all builds the parents. The root of
  // the space can be removed by neither route.
  struct Case {
    std::string route, path, code, msg;
    bool exists_after;
  } cases[] = {
      {"/mkdir", "/m1", "A00200", "ok", true},
      {"/mkdir", "/m2/missing/child", "A00500", "error.fs.dir_create_fail", false},
      {"/mkdir/all", "/m2/missing/child", "A00200", "ok", true},
      {"/mkdir", "/m1", "A00500", "error.fs.dir_create_fail", true},
      {"/mkdir/all", "/docs/a.txt/x", "A00500", "error.fs.dir_create_fail", false},
      {"/remove", "/docs/sub", "A00500", "error.fs.path_remove_fail", true},
      {"/remove/all", "/docs/sub", "A00200", "ok", false},
      {"/remove", "/empty", "A00200", "ok", false},
      {"/remove", "/docs/a.txt", "A00200", "ok", false},
      {"/remove", "/gone", "A00500", "error.fs.path_remove_fail", false},
      {"/remove", "/", "A00500", "error.fs.path_remove_fail", true},
      {"/remove/all", "/", "A00500", "error.fs.path_remove_fail", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.path);
    auto r = Post("/tvl/v2/fs" + c.route + "?" + Q(Raw(c.path)));
    EXPECT_EQ(r.Code(), c.code) << r.body;
    // The table holds "ok" as literal text but failures as message keys, which are looked up here.
    // A changed translation therefore does not break the test.
    EXPECT_EQ(r.Json()["msg"], c.msg == "ok" ? "ok" : Msg(c.msg));
    EXPECT_EQ(Has(c.path), c.exists_after);
  }
  EXPECT_TRUE(stdfs::is_directory(space_ + "/m2/missing/child"));
  // The new folder has mode 755: full rights for the owner, read and enter for group and others.
  // The mask leaves out special bits such as setgid, which a folder may inherit.
  EXPECT_EQ((stdfs::status(space_ + "/m1").permissions() & stdfs::perms::all),
            stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                stdfs::perms::others_read | stdfs::perms::others_exec);
  // No UFI, or one whose mount cannot be loaded: the parameter error.
  for (const char* route : {"/mkdir", "/mkdir/all", "/remove", "/remove/all", "/chtimes", "/object"}) {
    EXPECT_EQ(Post(std::string("/tvl/v2/fs") + route).Code(), "A00400") << route;
    EXPECT_EQ(Post(std::string("/tvl/v2/fs") + route + "?" + Q("/ufi/no-such-type/x/a")).Code(), "A00400") << route;
  }
}

TEST_F(SfsWriteTest, Chtimes) {
  os_.Clear();
  EXPECT_EQ(Post("/tvl/v2/fs/chtimes?" + Q(Raw("/docs/a.txt")) + "&atime=1000&mtime=2000").Code(), "A00200");
  auto calls = os_.RequestsTo("/os/fs/file/chtimes");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].raw_query.find("mtime=2000"), std::string::npos);
  // From here on the OS service answers this route with a failure. The handler must report its own
  // write error and not pass on the service's text "no such file".
  os_.Set("/os/fs/file/chtimes", testing::Envelope("A00500", nullptr, "no such file"));
  auto r = Post("/tvl/v2/fs/chtimes?" + Q(Raw("/docs/missing")) + "&atime=1000&mtime=2000");
  EXPECT_EQ(r.Code(), "A00500");
  EXPECT_EQ(r.Json()["msg"], Msg("error.fs.file_write_err"));
}

TEST_F(SfsWriteTest, RenameFormsAndCopy) {
  // The trash form takes only trash items.
  struct Case {
    std::string query, code;
  } cases[] = {
      {"ufi1=" + sutils::QueryEscape("/ufi/pool-meta/syspool/docs/a.txt") + "&ufi2=" +
           sutils::QueryEscape("/ufi/pool-meta/syspool/docs/b.txt"),
       "A00400"},
      {"ufi1=" + sutils::QueryEscape(Raw("/docs/a.txt")) + "&ufi2=" + sutils::QueryEscape(Raw("/docs/b.txt")),
       "A00400"},
      {"ufi1=bad&ufi2=" + sutils::QueryEscape(Raw("/docs/b.txt")), "A00400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Post("/tvl/v2/fs/rename?" + c.query).Code(), c.code);
  }
  EXPECT_TRUE(Has("/docs/a.txt"));
  EXPECT_FALSE(Has("/docs/b.txt"));

  // The body forms go to the copy starter; without one they are not implemented.
  std::string body = R"({"srcUFIs":["/ufi/pool-raw/syspool/docs/a.txt"],"destUFI":"/ufi/pool-raw/syspool/empty",
                         "preferRename":true})";
  // No starter has been installed yet in this test, which is why this request has to come before
  // SetCopyStarter below.
  auto none = Post("/tvl/v2/fs/copy", body);
  EXPECT_EQ(none.Code(), "A00500");
  EXPECT_EQ(none.Json()["msg"], "未实现");

  // Holds the flag of each call that reached the starter, in order. Handler threads fill it, but
  // Post waits for each answer, so no two calls overlap and the list is complete when it is read.
  std::vector<bool> seen;
  SetCopyStarter([&](web::Context&, const nlohmann::json& b, bool prefer_rename) -> Status {
    seen.push_back(prefer_rename);
    // An error from the starter must reach the client with its own code and message.
    if (b.contains("fail")) return std::unexpected(I18nError("A00400", "error.fs.cover_path"));
    return Ok();
  });
  EXPECT_EQ(Post("/tvl/v2/fs/copy", body).Code(), "A00200");
  EXPECT_EQ(Post("/tvl/v2/fs/rename", body).Code(), "A00200");
  // With ufi1 but no ufi2 this is not the trash form, so the request is handled by its body like a
  // plain rename.
  EXPECT_EQ(Post("/tvl/v2/fs/rename?ufi1=" + sutils::QueryEscape(Raw("/docs/a.txt")), body).Code(), "A00200");
  auto failed = Post("/tvl/v2/app/fs/copy", R"({"fail":1})");
  EXPECT_EQ(failed.Code(), "A00400");
  EXPECT_EQ(failed.Json()["msg"], Msg("error.fs.cover_path"));
  EXPECT_EQ(Post("/tvl/v2/fs/copy", "not json").Code(), "A00400");
  // The flag follows the route and not the body: the first copy gives false although its body says
  // preferRename true. Then come two renames with true and the failing copy with false. The body
  // that is not JSON adds no entry, as it is refused before the starter is called.
  EXPECT_EQ(seen, (std::vector<bool>{false, true, true, false}));
}

TEST_F(SfsWriteTest, AttackCorpusWritesNothingOutsideTheSpace) {
  // UFIs that try to leave the space or upset path handling: parent steps in plain and
  // percent-encoded form, links, doubled slashes, an encoded zero byte, absolute paths and other
  // storage types. The names of 300 and 5000 characters are longer than Linux allows for one file
  // name (255 bytes) and for a path (4096).
  std::vector<std::string> ufis = {
      Raw("/.."), Raw("/../../bob/main/syspool/secret.txt"), "/ufi/pool-raw/../bob/main/syspool/secret.txt",
      "/ufi/pool-raw/..%2F..%2Fbob/secret.txt", Raw("/docs/out-file"), Raw("/docs/out-dir"),
      Raw("/docs/out-dir/inner.txt"), Raw("/docs/out-dir/new.txt"), "/ufi/pool-raw//home/bob/main/syspool/secret.txt",
      "/ufi/pool-raw/syspool/%00/../secret.txt", Raw("/" + std::string(300, 'n')),
      Raw("/" + std::string(5000, 'p')), "/ufi/pool-meta/../../bob", "/ufi/pool-raw/%2e%2e/secret.txt",
      "/etc/passwd", "/ufi/pool-raw/syspool/../../../../../../etc/passwd", Raw("/docs/out-dir/../secret.txt"),
      "/ufi/pool-trash/../../bob/main/syspool/secret.txt",
  };
  // The owner's headers also go into the choice of the space, so they are varied too: a namespace
  // with a parent step that would collapse to "main", and a username that would step across to
  // bob.
  std::vector<web::Headers> owners = {Alice()};
  web::Headers evil = Alice();
  evil.Set("x-namespace", "x/../main");
  owners.push_back(evil);
  web::Headers other = Alice();
  other.Set("x-username", "../bob");
  other.Set("x-group-name", "");
  owners.push_back(other);

  // Everything in the sandbox outside alice's space, before.
  auto outside = [&] {
    // Alice's own space is left out because some of these requests may rightly change it. What
    // remains includes bob's space and the folders above both.
    auto all = Tree(root_);
    std::erase_if(all, [&](const auto& kv) { return kv.first.starts_with(space_); });
    return all;
  };
  auto before = outside();
  // Tree gives an empty map for a folder it cannot read, and two empty maps would compare equal
  // and prove nothing.
  ASSERT_FALSE(before.empty());
  for (const char* prefix : {"/tvl/v2/fs", "/tvl/v2/app/fs"}) {
    for (const auto& owner : owners) {
      for (const auto& u : ufis) {
        SCOPED_TRACE(std::string(prefix) + " " + u.substr(0, 80) + " ns=" + owner.Get("x-namespace"));
        // Each UFI goes out escaped and as it stands. Escaped, "%2e%2e" reaches the handler as
        // those six characters; unescaped, the decoding of the query already turns it into "..".
        for (const std::string& q : {Q(u), "ufi=" + u}) {
          // Each entry ends in ? or & so that the UFI parameter can follow directly. The answers
          // are not compared, since a request may succeed inside the space; what counts is the
          // tree on disk afterwards.
          for (const char* route : {"/object?", "/object?cover=false&", "/object?offset=2&cover=false&",
                                    "/chtimes?atime=0&mtime=0&", "/mkdir?", "/mkdir/all?", "/remove?",
                                    "/remove/all?"}) {
            (void)Post(std::string(prefix) + route + q, "PWNED", owner);
          }
          // A new name of the trash form, from a trash item and to one.
          std::string in_trash = "/ufi/pool-trash/syspool/x";
          std::string raw_u = u;
          // The trash form takes a source and a target, so each UFI is tried in both places, with
          // a trash item as the other side.
          for (const auto& [a, b] : {std::pair{in_trash, raw_u}, std::pair{raw_u, in_trash}}) {
            (void)Post(std::string(prefix) + "/rename?ufi1=" + sutils::QueryEscape(a) + "&ufi2=" +
                           sutils::QueryEscape(b),
                       "", owner);
          }
        }
      }
    }
  }
  auto after = outside();
  // The maps hold names, file contents and link targets, so this finds a file that was added,
  // removed or changed. Modes and times are not part of it.
  EXPECT_EQ(after, before);
  EXPECT_EQ(ReadAll(root_ + "/home/bob/main/syspool/secret.txt"), "BOB-SECRET");
  EXPECT_EQ(ReadAll(root_ + "/home/bob/main/syspool/bobdir/inner.txt"), "BOB-SECRET-2");
}

TEST_F(SfsWriteTest, TrashRoutesTakeOnePoolAndNoTrashItemsToMove) {
  // Builds the request body. Both keys are present in it even when a list is empty, so "move of
  // nothing" sends an empty array and not a missing key.
  auto body = [](std::vector<std::string> ufis, std::vector<std::string> paths = {}) {
    return nlohmann::json{{"ufis", ufis}, {"paths", paths}}.dump();
  };
  // os_calls is how many requests may reach the OS service: one for the whole list of items, or
  // none when any item is refused. One bad UFI among good ones thus moves nothing, not even the
  // good ones.
  struct Case {
    std::string name, route, body, code;
    size_t os_calls;
  } cases[] = {
      {"move", "/trash/move", body({"/ufi/pool-meta/syspool/docs/a.txt", "/ufi/pool-raw/syspool/empty"}), "A00200", 1},
      {"move with one bad UFI", "/trash/move", body({"/ufi/pool-meta/syspool/docs/a.txt", "bad"}), "A00400", 0},
      {"move across pools", "/trash/move", body({"/ufi/pool-meta/syspool/a", "/ufi/pool-meta/other/b"}), "A00400", 0},
      {"move of a device file", "/trash/move", body({"/ufi/pool-meta/syspool/a", "/ufi/usb/syspool/b"}), "A00400", 0},
      {"move of a trash item", "/trash/move", body({"/ufi/pool-trash/syspool/a"}), "A00400", 0},
      {"move of a snapshot item", "/trash/move", body({"/ufi/pool-meta/syspool/a", "/ufi/pool-snapshot/syspool/b"}),
       "A00400", 0},
      {"move of nothing", "/trash/move", body({}), "A00400", 0},
      {"move without a body", "/trash/move", "", "A00400", 0},
      {"restore", "/trash/restore", body({"/ufi/pool-trash/syspool/y"}, {"/x"}), "A00200", 1},
      {"restore across pools", "/trash/restore", body({"/ufi/pool-trash/syspool/y", "/ufi/pool-trash/p2/z"}), "A00400",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    os_.Clear();
    auto r = Post("/tvl/v2/fs" + c.route, c.body);
    EXPECT_EQ(r.Code(), c.code) << r.body;
    // Counts both routes together, so a request sent to the wrong one of the two shows up in the
    // refused cases as well.
    size_t calls = os_.RequestsTo("/os/fs/rename/trash").size() + os_.RequestsTo("/os/fs/trash/file/restore").size();
    EXPECT_EQ(calls, c.os_calls);
  }
  // What reached the OS service: the paths in order, the pool of the first UFI.
  os_.Clear();
  ASSERT_EQ(Post("/tvl/v2/fs/trash/restore", body({"/ufi/pool-trash/syspool/y"}, {"/x"})).Code(), "A00200");
  auto rq = os_.RequestsTo("/os/fs/trash/file/restore");
  ASSERT_EQ(rq.size(), 1u);
  // The path given in the body comes first, followed by the path of the trash item inside its
  // pool: "/x", then "/y" from /ufi/pool-trash/syspool/y.
  EXPECT_EQ(nlohmann::json::parse(rq[0].body)["paths"], nlohmann::json({"/x", "/y"}));
  EXPECT_EQ(rq[0].headers.Get("x-pool-name"), "syspool");
  os_.Clear();
  ASSERT_EQ(Post("/tvl/v2/fs/trash/move", body({"/ufi/pool-meta/syspool/docs/a.txt", "/ufi/pool-raw/syspool/empty"}))
                .Code(),
            "A00200");
  auto mv = os_.RequestsTo("/os/fs/rename/trash");
  ASSERT_EQ(mv.size(), 1u);
  // pool-meta and pool-raw items may be mixed as long as they name the same pool. Each is reduced
  // to its path within the pool, and the order of the request is kept.
  EXPECT_EQ(nlohmann::json::parse(mv[0].body)["paths"], nlohmann::json({"/docs/a.txt", "/empty"}));

  // Failures of the OS service.
  os_.Set("/os/fs/rename/trash", testing::Envelope("A00500", nullptr, "disk gone"));
  os_.Set("/os/fs/trash/file/restore", testing::Envelope("A00500", nullptr, "name taken"));
  os_.Set("/os/fs/trash/empty", testing::Envelope("A00500", nullptr, "busy"));
  auto m = Post("/tvl/v2/fs/trash/move", body({"/ufi/pool-meta/syspool/a"}));
  EXPECT_EQ(m.Json()["msg"], Msg("error.fs.path_remove_fail"));
  auto rs = Post("/tvl/v2/fs/trash/restore", body({"/ufi/pool-trash/syspool/a"}));
  EXPECT_EQ(rs.Code(), "A00500");
  EXPECT_EQ(rs.Json()["msg"], "name taken");
  auto e = Post("/tvl/v2/fs/trash/empty?poolName=syspool");
  EXPECT_EQ(e.Json()["msg"], Msg("error.fs.path_remove_fail"));
}

TEST_F(SfsWriteTest, MountListAndDestroy) {
  // One pool of size 1000 with 400 allocated; the checks below expect these two numbers as total
  // and used in the listed entry.
  os_.Set("/os/disk/pool/list",
          testing::Envelope("A00200", nlohmann::json::array({{{"poolName", "syspool"},
                                                               {"poolLabel", "System pool"},
                                                               {"size", 1000},
                                                               {"allocated", 400},
                                                               {"free", 600}}})));
  auto get = [&](const std::string& target) {
    web::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + target;
    req.headers = Alice();
    auto r = client_.Do(std::move(req));
    EXPECT_TRUE(r);
    return nlohmann::json::parse(*(*r)->ReadAll(), nullptr, false);
  };
  os_.Clear();
  // The types come as a comma-separated list, and the parameter is given twice. The empty second
  // one must add no entry, so exactly two remain, in the order asked for.
  auto two = get("/tvl/v2/fs/helper/list?storageTypes=pool-meta,pool-raw&storageTypes=");
  ASSERT_EQ(two["data"].size(), 2u);
  EXPECT_EQ(two["data"][0]["storageType"], "pool-meta");
  EXPECT_EQ(two["data"][1]["storageType"], "pool-raw");
  EXPECT_EQ(two["data"][0]["uuid"], "syspool");
  EXPECT_EQ(two["data"][0]["name"], "System pool");
  EXPECT_EQ(two["data"][0]["total"], 1000);
  EXPECT_EQ(two["data"][0]["used"], 400);
  // Both storage types describe the same pools, so one request to the OS service has to serve the
  // two of them.
  EXPECT_EQ(os_.RequestsTo("/os/disk/pool/list").size(), 1u);
  // With nothing to list, data is null and not an empty array.
  EXPECT_TRUE(get("/tvl/v2/fs/helper/list")["data"].is_null());
  EXPECT_TRUE(get("/tvl/v2/fs/helper/list?storageType=usb")["data"].is_null());

  // Pools are never unmounted; shared devices only by the administrator.
  web::Headers admin = Alice();
  // This name is what the check installed in SetUp compares with, so these headers pass as the
  // administrator's.
  admin.Set("x-username", "admin");
  admin.Set("x-group-name", "admin");
  // The codes tell apart how far a request got. For the same usb device alice gets A00500, refused
  // for lack of rights, while the administrator gets A00400 because the device is not found. An
  // unknown storage type gives A00400 to alice as well.
  struct Case {
    std::string query;
    web::Headers who;
    std::string code;
  } cases[] = {
      {"storageType=pool-meta&uuid=syspool", Alice(), "A00200"},
      {"storageType=usb&uuid=U1", Alice(), "A00500"},
      {"storageType=raw-disk&uuid=U1", Alice(), "A00500"},
      {"storageType=nosuch&uuid=U1", Alice(), "A00400"},
      {"storageType=usb&uuid=U1", admin, "A00400"},  // the administrator passes; no such device
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " " + c.who.Get("x-username"));
    EXPECT_EQ(Post("/tvl/v2/fs/helper/destroy?" + c.query, "", c.who).Code(), c.code);
  }
}

}  // namespace
}  // namespace tvl::stratafs::sfsapi
