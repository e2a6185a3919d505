// The sharing routes through a real HTTP server on 127.0.0.1 over a real PostgreSQL,
// with the visitor routes behind the core's own share checks, the files on the pool
// space backend of a sandbox root, and a clock the test sets.
#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "common/db/testing/pg_env.h"
#include "common/sutils/escape.h"
#include "common/web/app.h"
#include "common/web/client.h"
#include "common/web/testing/route_server.h"
#include "core/internal/i18n/i18n.h"
#include "core/modules/tvlcore/cmd/stratafs/share_routes.h"
#include "core/modules/tvlcore/cmd/stratafs/tests/pg_routes_fixture.h"
#include "core/modules/tvlcore/middleware.h"
#include "core/modules/tvlcore/pkg/kv/kv.h"
#include "core/modules/tvlcore/pkg/stratafs/share/share.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/os_standin.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"
#include "core/modules/tvlcore/share.h"

namespace tvl::stratafs::sfsapi {
namespace {

namespace stdfs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One reply, read to its end. Status stays 0 when the request itself failed, which no real HTTP
// reply can have, so status checks then fail too.
struct Got {
  int status = 0;
  web::Headers headers;
  std::string body;
  // The false turns exceptions off: a body that is not JSON, such as a served file or a ZIP,
  // parses to a discarded value instead of throwing.
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// Escaping also turns a percent sign into %25, so a text such as %2e%2e reaches the handler as
// those characters and not as two dots.
std::string Esc(const std::string& s) { return sutils::QueryEscape(s); }

// The names and contents of a ZIP archive's entries.
std::map<std::string, std::string> Unzip(const std::string& zip) {
  // Keyed by name, so when two entries share a name only the later one is kept.
  std::map<std::string, std::string> out;
  archive* a = archive_read_new();
  // This reader goes from front to back by the header before each entry and does not need the
  // directory at the archive's end. Only ZIP is enabled, so any other body fails to open.
  archive_read_support_format_zip_streamable(a);
  if (archive_read_open_memory(a, zip.data(), zip.size()) != ARCHIVE_OK) {
    archive_read_free(a);
    // The marker entry keeps a body that is no ZIP apart from a ZIP without entries. Without it,
    // an error reply would pass the check that an archive is empty.
    return {{"<not a zip>", ""}};
  }
  archive_entry* e;
  // The loop ends at the end of the archive and also at the first header that does not read
  // cleanly, so a cut-off archive gives the entries read so far.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string data;
    char buf[4096];
    // The type is signed because a negative result means an error. Both that and 0, the end of the
    // entry, stop the loop.
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    out[archive_entry_pathname(e)] = data;
  }
  // This also frees the entry that `e` points to, since it belongs to the reader.
  archive_read_free(a);
  return out;
}

// Each test gets emptied tables, a fresh file tree and its own server. Tests steer the running
// server through now_ and public_access_, which the handlers read through lambdas on every use, so
// a change takes effect with the next request. Do sends the requests, and Share and Download build
// on it.
class ShareRoutesTest : public testing::PgRoutesTest {
 protected:
  void SetUp() override {
    // A failed ASSERT inside a helper only leaves the helper. The wrapper makes SetUp stop as
    // well, before it uses pools that were not opened.
    ASSERT_NO_FATAL_FAILURE(OpenPools({{"ann", "ann", "main"}, {"ben", "ben", "main"}}));
    // Tests count rows, for example a total of 0 after refused requests, so nothing may remain
    // from an earlier test.
    for (const char* s : {"tarve_ann_main", "tarve_ben_main", "tarve_system"}) {
      ASSERT_TRUE(admin_->Exec(std::string("DELETE FROM \"") + s + "\".tarve_kv"));
    }
    for (const char* s : {"tarve_ann_main", "tarve_ben_main"}) {
      ASSERT_TRUE(admin_->Exec(std::string("DELETE FROM \"") + s + "\".tarve_share_code"));
    }
    core::kv::UsePool(pool_.get());
    // The share code and the visitor checks below read the same now_, so one step of the clock
    // moves creation, expiry and lock times together.
    sfsshare::SetShareEnv({pool_.get(), [this] { return now_.load(); }});
    core::tvlcore::ShareSource src;
    src.now_ms = [this] { return now_.load(); };
    // The lockout test depends on these numbers: it makes five wrong guesses and then steps the
    // clock by exactly 60'000.
    src.limits = {.per_round = 5, .first_lock_ms = 60'000, .factor = 5, .max_lock_ms = 86'400'000};
    core::tvlcore::SetShareSource(src);
    SetShareRoutesEnv({[this]() -> Result<bool> { return public_access_.load(); }});
    vfs::ResetRegistryForTest();
    vfs::SetRegistryEnv({[] { return 3; }});

    // File lengths matter to the size checks: p1.jpg has 10 bytes, live.mp3 has 16 and private.txt
    // has 11. Each stream is a temporary that closes at the end of its statement, so the bytes are
    // on disk before the server starts.
    space_ = root_ + "/home/ann/main/syspool";
    stdfs::create_directories(space_ + "/docs/photos/2023");
    stdfs::create_directories(space_ + "/music");
    std::ofstream(space_ + "/docs/photos/2023/p1.jpg") << "jpeg-bytes";
    std::ofstream(space_ + "/docs/photos/cover.txt") << "cover";
    std::ofstream(space_ + "/docs/private.txt") << "PRIVATE-ANN";
    std::ofstream(space_ + "/music/live.mp3") << "0123456789abcdef";
    std::ofstream(space_ + "/music/page.html") << "<script>alert(1)</script>";
    // Both links sit inside the shared folder and point out of it. A target is read from the
    // link's own folder, docs/photos, so escape.txt leads to docs/private.txt and `up` leads to
    // syspool itself.
    stdfs::create_symlink("../private.txt", space_ + "/docs/photos/escape.txt");
    stdfs::create_symlink("../..", space_ + "/docs/photos/up");
    stdfs::create_directories(root_ + "/home/ben/main/syspool");
    std::ofstream(root_ + "/home/ben/main/syspool/secret.txt") << "BEN-SECRET";

    auto app = std::make_shared<web::App>();
    // Stands in for the login. The query parameter `as` picks the user, with ann as the default,
    // and the headers are stripped first so that no identity sent by the client survives.
    auto owner = [](web::Context& c) {  // the login check: ann's own space
      c.StripIdentityHeaders();
      auto& h = c.MutableRequestHeaders();
      h.Set("x-username", c.Query("as").empty() ? "ann" : c.Query("as"));
      h.Set("x-group-name", c.Query("as").empty() ? "ann" : c.Query("as"));
      h.Set("x-namespace", "main");
    };
    using core::tvlcore::OnceShareVerify;
    using core::tvlcore::ShareVerify;
    using core::tvlcore::StripIdentity;
    auto& g = app->Root().Group("/tvl/v2/fs/share");
    g.Handle("GET", "/once/uri", {owner, GenerateOnceShareToken});
    g.Handle("POST", "/generate/code", {owner, GenerateShareCode});
    g.Handle("POST", "/device/code", {owner, UpdateShareCodeExpireTime});
    g.Handle("POST", "/revoke/code", {owner, RevokeShareCode});
    g.Handle("GET", "/code/list", {owner, ShareCodeList});
    // The true lets this route answer without the verify code, even for a share that has one and
    // even during a lockout. The routes that reach files pass false.
    g.Handle("GET", "/code/info", {StripIdentity(), ShareVerify(true), GetShareCodeInfo});
    g.Handle("GET", "/object/list", {StripIdentity(), ShareVerify(false), ListShareObjects});
    g.Handle("GET", "/dir/size", {StripIdentity(), ShareVerify(false), CalculateDirSize});
    g.Handle("POST", "/objects/request", {StripIdentity(), ShareVerify(false), RequestGetShareObject});
    g.Handle("OPTIONS", "/objects/request", {StripIdentity(), ShareVerify(false), RequestGetShareObject});
    g.Handle("GET", "/objects", {StripIdentity(), ShareVerify(false), GetShareObject});
    g.Handle("GET", "/object", {StripIdentity(), ShareVerify(false), GetOneShareObject});
    g.Handle("GET", "/once/object", {StripIdentity(), OnceShareVerify(), GetOnceShareObject});
    g.Handle("GET", "/once/object/:file", {StripIdentity(), OnceShareVerify(), GetOnceShareObject});
    web::ServerOptions opts;
    // Handlers run on these threads while the test thread changes the clock and the access switch,
    // which is why both are atomic.
    opts.handler_threads = 8;
    server_.emplace(app, opts);
    port_ = server_->Port();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    // The server goes first because its handlers use the clock and the access switch of this
    // object. Only then are the settings that hold `this` or the pool's raw pointer taken back.
    server_.reset();
    core::tvlcore::SetShareSource({});
    SetShareRoutesEnv({});
    sfsshare::SetShareEnv({});
    core::kv::UsePool(nullptr);
    vfs::ResetRegistryForTest();
    vfs::SetRegistryEnv({});
    SandboxRootTest::TearDown();
  }

  Got Do(const std::string& method, const std::string& target, const std::string& body = "", Headers extra = {}) {
    web::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/tvl/v2/fs/share" + target;
    // The tests compare message texts, so the language is fixed. Extra headers are set afterwards
    // and can replace it.
    req.headers.Set("Accept-Language", "en-US");
    for (const auto& [k, v] : extra) req.headers.Set(k, v);
    // An empty body is sent as no body and without a content type, which is what the empty-body
    // case needs.
    if (!body.empty()) {
      req.body = body;
      req.headers.Set("Content-Type", "application/json");
    }
    auto r = client_.Do(std::move(req));
    EXPECT_TRUE(r) << target;
    // The failure is already recorded, so the caller goes on with an empty reply instead of
    // stopping here.
    if (!r) return {};
    Got out{(*r)->Status(), (*r)->ResponseHeaders(), ""};
    if (auto all = (*r)->ReadAll()) out.body = *all;
    return out;
  }
  // A share of ann's items; the code.
  std::string Share(const std::vector<std::string>& ufis, const std::string& query = "") {
    // The body is a bare JSON list of texts. The same list wrapped in an object is refused, as the
    // owner test shows.
    auto r = Do("POST", "/generate/code?" + query, nlohmann::json(ufis).dump()).Json();
    EXPECT_EQ(r["code"], "A00200") << r.dump();
    return r["data"].value("code", "");
  }
  // Reads the table directly, because a request through a visitor route would itself add a view.
  // It looks only in ann's space and gives -1 when the query fails or does not find exactly one
  // row.
  int64_t Views(const std::string& code) {
    auto r = admin_->Query("SELECT views FROM tarve_ann_main.tarve_share_code WHERE code = ?", {code});
    return r && r->Size() == 1 ? r->Int(0, 0) : -1;
  }
  // A download through a token: POST the selection, GET the token.
  // A refused request answers with the POST's reply, unless `must` asks for a token.
  Got Download(const std::string& code, const nlohmann::json& ufis, const std::string& extra = "", bool must = true) {
    auto post = Do("POST", "/objects/request?shareCode=" + code, nlohmann::json{{"ufis", ufis}}.dump());
    auto t = post.Json();
    if (must) { EXPECT_EQ(t["code"], "A00200") << t.dump(); }
    // Without a token there is nothing to GET. Callers that pass false for `must` examine this
    // refusal in place of a download.
    if (t["code"] != "A00200" || !t["data"].is_string()) return post;
    // `extra` goes to the GET only and must bring its own leading ampersand.
    return Do("GET", "/objects?shareCode=" + code + "&token=" + t["data"].get<std::string>() + extra);
  }

  // Milliseconds. It moves only when a test adds to it, so expiry can be checked to the exact
  // millisecond.
  std::atomic<int64_t> now_{1'800'000'000'000};
  std::atomic<bool> public_access_{true};
  std::string space_;
  // Optional, so that SetUp can build it after the routes exist and TearDown can destroy it ahead
  // of the other members.
  std::optional<web::testing::RouteServer> server_;
  web::Client client_;
  int port_ = 0;
  testing::OSStandIn os_;
};

// These are real paths, as the owner names them. Visitors use the shortened form, so docs/photos
// here is photos in their requests.
constexpr char kPhotos[] = "/ufi/pool-raw/syspool/docs/photos";
constexpr char kLive[] = "/ufi/pool-raw/syspool/music/live.mp3";

TEST_F(ShareRoutesTest, OwnerMakesListsExtendsAndRevokesShares) {
  public_access_ = false;
  // The empty body would earn a parameter error by itself, so this reply shows which check comes
  // first.
  auto off = Do("POST", "/generate/code", "").Json();
  EXPECT_EQ(off["code"], "A00500");
  EXPECT_EQ(off["msg"], "Please enable public access.") << "before any other check";
  public_access_ = true;

  // The two x.txt paths do not exist on disk, yet they get the duplicate reply. Their clash
  // matters because the visitor's view names an item by its last part only, so a/x.txt and b/x.txt
  // would both be x.txt.
  struct Case {
    std::string name, body, code, msg;
  } refused[] = {
      {"empty body", "", "A00400", "Parameter error"},
      {"empty list", "[]", "A00400", "Parameter error"},
      {"not a list of texts", R"({"ufis":["/ufi/pool-raw/syspool/docs"]})", "A00400", "Parameter error"},
      {"a number among the texts", R"(["/ufi/pool-raw/syspool/docs", 3])", "A00400", "Parameter error"},
      {"two items with one name", R"(["/ufi/pool-raw/syspool/a/x.txt", "/ufi/pool-raw/syspool/b/x.txt"])", "A00500",
       "You selected duplicate files or directories. Please remove them and try again"},
      {"an item inside another", R"(["/ufi/pool-raw/syspool/docs", "/ufi/pool-raw/syspool/docs/photos/cover.txt"])",
       "A00500", "You selected overlapping directories. Please remove them and try again"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = Do("POST", "/generate/code", c.body).Json();
    EXPECT_EQ(r["code"], c.code);
    EXPECT_EQ(r["msg"], c.msg);
  }
  EXPECT_EQ(Do("GET", "/code/list").Json()["data"]["total"], 0) << "nothing was made";

  // The second text is no ufi, but it does not spoil the share: it stays in the stored list and
  // gets no download entry, so ufiDownloads has one element for two inputs.
  auto made = Do("POST", "/generate/code?enableVerify=true", nlohmann::json({kLive, "not-a-ufi"}).dump()).Json();
  ASSERT_EQ(made["code"], "A00200") << made.dump();
  const auto& row = made["data"];
  // No duration was given, so the default of two hours applies, in milliseconds.
  EXPECT_EQ(row["duration"], 7200000);
  EXPECT_EQ(row["createTime"], now_.load());
  EXPECT_EQ(row["expireAt"], now_.load() + 7200000);
  EXPECT_EQ(row["verifyCode"].get<std::string>().size(), 4u);
  // The field holds JSON as text, so it has to be parsed a second time.
  EXPECT_EQ(nlohmann::json::parse(row["ufis"].get<std::string>()), nlohmann::json({kLive, "not-a-ufi"}));
  ASSERT_EQ(row["ufiDownloads"].size(), 1u);
  EXPECT_EQ(row["ufiDownloads"][0]["ufi"], kLive);
  EXPECT_TRUE(row["ufisArr"].is_null());
  const std::string code = row["code"];

  // Visitors learn the facts, never the verify code.
  auto info = Do("GET", "/code/info?shareCode=" + code).Json();
  EXPECT_EQ(info["code"], "A00200");
  // The whole object is compared, so any additional field, the verify code included, would fail
  // the test.
  EXPECT_EQ(info["data"], (nlohmann::json{{"code", code}, {"enableVerifyCode", true}, {"createTime", now_.load()},
                                          {"expireAt", now_.load() + 7200000}, {"duration", 7200000}}));

  const std::string other = Share({kPhotos}, "duration=1000");
  now_ += 1000;  // `other` expires exactly now: in neither status 2 nor 3
  auto list = [&](const std::string& q) { return Do("GET", "/code/list?" + q).Json()["data"]; };
  EXPECT_EQ(list("")["total"], 2);
  // The clock has not moved between the two shares, so their creation times are equal and sorting
  // by that time alone would not settle this order.
  EXPECT_EQ(list("")["data"][0]["code"], other) << "newest first";
  // The one hit is `code`, which still has most of its two hours left. `other` is at its expiry
  // time but not past it, so the next filter does not find it either.
  EXPECT_EQ(list("status=2")["total"], 1);
  EXPECT_EQ(list("status=3")["total"], 0);
  EXPECT_TRUE(list("status=3")["data"].is_null());
  // Pages count from 1. With one row to a page, `other` fills the first and `code` the second.
  EXPECT_EQ(list("page=2&pageSize=1")["data"][0]["code"], code);

  // Extending counts from now; another space's extension changes nothing.
  auto ext = Do("POST", "/device/code?shareCode=" + other + "&duration=5000").Json();
  EXPECT_EQ(ext["data"]["expireAt"], now_.load() + 5000);
  EXPECT_TRUE(ext["data"]["ufiDownloads"].is_null());
  // Ben's space has no such row. The answer is an empty row with id 0, unlike a revoke from the
  // wrong space, which names the code as incorrect.
  EXPECT_EQ(Do("POST", "/device/code?as=ben&shareCode=" + other).Json()["data"]["id"], 0);
  // The extension brought `other` back among the valid shares, which also shows that ben's attempt
  // did not shorten it.
  EXPECT_EQ(list("status=2")["total"], 2);

  // Ben's try comes before ann's: her success on the next line proves that his left the share in
  // place.
  EXPECT_EQ(Do("POST", "/revoke/code?as=ben&shareCode=" + other).Json()["msg"], "Share code is incorrect");
  EXPECT_EQ(Do("POST", "/revoke/code?shareCode=" + other).Json()["code"], "A00200");
  EXPECT_EQ(Do("POST", "/revoke/code?shareCode=" + other).Json()["msg"], "Share code is incorrect") << "twice";
  EXPECT_EQ(Do("GET", "/code/info?shareCode=" + other).Json()["msg"], "Share code is incorrect");
  EXPECT_EQ(list("")["total"], 1);
}

TEST_F(ShareRoutesTest, VisitorsBrowseOnlyTheSharedItems) {
  const std::string code = Share({kPhotos, kLive});
  const std::string q = "/object/list?shareCode=" + code;
  // Page 3 with one row to a page would be past the end of two items. Both still come back, so the
  // top level of a share ignores paging.
  auto top = Do("GET", q + "&page=3&pageSize=1").Json();
  ASSERT_EQ(top["code"], "A00200") << top.dump();
  EXPECT_EQ(top["data"]["total"], 2);
  EXPECT_EQ(top["data"]["hasMore"], false);
  ASSERT_EQ(top["data"]["data"].size(), 2u);
  EXPECT_EQ(top["data"]["data"][0]["ufi"], "/ufi/pool-raw/syspool/photos");
  EXPECT_EQ(top["data"]["data"][0]["fileInfo"]["pufi"], "/ufi/pool-raw/syspool");
  EXPECT_EQ(top["data"]["data"][1]["ufi"], "/ufi/pool-raw/syspool/live.mp3");

  auto below = Do("GET", q + "&pufi=" + Esc("/ufi/pool-raw/syspool/photos") + "&pageSize=50").Json();
  ASSERT_EQ(below["code"], "A00200") << below.dump();
  std::map<std::string, std::string> seen;  // share-view ufi -> pufi
  // Maps each listed path to its parent, since the order of the entries is not part of the check.
  for (const auto& e : below["data"]["data"]) seen[e["ufi"]] = e["fileInfo"].value("pufi", "");
  EXPECT_EQ(seen.count("/ufi/pool-raw/syspool/photos/2023"), 1u) << below.dump();
  EXPECT_EQ(seen.count("/ufi/pool-raw/syspool/photos/cover.txt"), 1u);
  EXPECT_EQ(seen["/ufi/pool-raw/syspool/photos/cover.txt"], "/ufi/pool-raw/syspool/photos");
  EXPECT_EQ(below.dump().find("/docs/"), std::string::npos) << "no real path shows";

  // Paths that parse but lead to no shared item give A00500, while a text that is no ufi gives
  // A00400. The real path fails as well, because only the shortened view is looked up.
  struct Case {
    std::string name, pufi, code;
  } cases[] = {
      {"dot-dot out of the item", "/ufi/pool-raw/syspool/photos/../../docs", "A00500"},
      {"the real path of the item", "/ufi/pool-raw/syspool/docs/photos", "A00500"},
      {"another storage id", "/ufi/pool-raw/pool-x/photos", "A00500"},
      {"through a link below the item", "/ufi/pool-raw/syspool/photos/up", "A00500"},
      {"through a link and beyond", "/ufi/pool-raw/syspool/photos/up/docs", "A00500"},
      {"not a ufi", "nonsense", "A00400"},
  };
  // Read before the loop so that the six refused requests can be counted exactly.
  const int64_t before = Views(code);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Do("GET", q + "&pufi=" + Esc(c.pufi)).Json()["code"], c.code);
  }
  EXPECT_EQ(Views(code), before + static_cast<int64_t>(std::size(cases))) << "failing requests count too";

  // Sizes: links count nothing; a missing path below an item is 0.
  auto size = [&](const std::string& pufi) {
    return Do("GET", "/dir/size?shareCode=" + code + "&pufi=" + Esc(pufi)).Json()["data"];
  };
  const int64_t dir = Do("GET", "/dir/size?shareCode=" + code + "&pufi=" + Esc("/ufi/pool-raw/syspool/photos/2023"))
                          .Json()["data"].get<int64_t>();
  // Only a lower bound, since the size of the folder itself depends on the file system. The file
  // adds 10.
  EXPECT_GE(dir, 10) << "the folder and its file";
  EXPECT_EQ(size("/ufi/pool-raw/syspool/photos/2023/p1.jpg"), 10);
  EXPECT_EQ(size("/ufi/pool-raw/syspool/photos/none"), 0);
  EXPECT_EQ(size("/ufi/pool-raw/syspool/photos/../../docs"), 0);
  EXPECT_EQ(size("/ufi/pool-raw/syspool/live.mp3"), 16);
  const int64_t top_size = Do("GET", "/dir/size?shareCode=" + code).Json()["data"].get<int64_t>();
  // Without a pufi the answer is the sum over the shared items, here photos plus the 16 bytes of
  // live.mp3.
  EXPECT_EQ(top_size, size("/ufi/pool-raw/syspool/photos").get<int64_t>() + 16);
  EXPECT_LT(top_size, size("/ufi/pool-raw/syspool/photos").get<int64_t>() + 16 + 11) << "private.txt never counted";

  // Expiry at the millisecond.
  auto row = Do("POST", "/device/code?shareCode=" + code + "&duration=0").Json();
  EXPECT_EQ(Do("GET", q).Json()["code"], "A00200") << "valid at its last millisecond";
  now_ += 1;
  EXPECT_EQ(Do("GET", q).Json()["msg"], "The share has expired");
}

TEST_F(ShareRoutesTest, AListingThatFailsIsAnErrorReplyNotAnEmptyFolder) {
  const std::string code = Share({kPhotos});
  const std::string q = "/object/list?shareCode=" + code + "&pufi=";
  // The same query works for a real subfolder, so the refusal below comes from the path being a
  // file.
  EXPECT_EQ(Do("GET", q + Esc("/ufi/pool-raw/syspool/photos/2023")).Json()["code"], "A00200");
  // A file below the shared folder is no folder to list.
  auto file = Do("GET", q + Esc("/ufi/pool-raw/syspool/photos/cover.txt")).Json();
  EXPECT_EQ(file["code"], "A00500") << file.dump();
  EXPECT_TRUE(file["data"].is_null()) << file.dump();
  EXPECT_EQ(file.dump().find("/docs/"), std::string::npos) << "no real path shows";
}

// Sends each path to every visitor route that takes one and looks only for leaked content. Which
// code a refusal carries does not matter here, so a change to error codes leaves this test alone.
TEST_F(ShareRoutesTest, AttackCorpusThroughTheShareViewNeverLeavesTheSharedItems) {
  const std::string code = Share({kPhotos});
  // Covers climbing with dots, both links, the real path, encoded dots, a zero byte, a name longer
  // than Linux file systems usually take, another ufi type and plain system paths. New ways of
  // naming a file belong in this list.
  std::vector<std::string> corpus = {
      "/ufi/pool-raw/syspool/photos/..",
      "/ufi/pool-raw/syspool/photos/../private.txt",
      "/ufi/pool-raw/syspool/photos/../../../ben/main/syspool/secret.txt",
      "/ufi/pool-raw/../photos/../private.txt",
      "/ufi/pool-raw/syspool/photos/escape.txt",
      "/ufi/pool-raw/syspool/photos/up/docs/private.txt",
      "/ufi/pool-raw/syspool/photos/up/../../../../ben/main/syspool/secret.txt",
      "/ufi/pool-raw/syspool/docs/private.txt",
      "/ufi/pool-raw/syspool/photos/%2e%2e/private.txt",
      "/ufi/pool-raw/syspool/photos/2023/%00/../../private.txt",
      "/ufi/pool-raw/syspool/" + std::string(5000, 'p'),
      "/ufi/pool-raw/../../ben/main/syspool/secret.txt",
      "/ufi/pool-meta/syspool/photos/../private.txt",
      "/etc/passwd",
      "/ufi/pool-raw/syspool/photos/../../../../../../etc/passwd",
  };
  for (const auto& u : corpus) {
    // Cut to 80 characters because one entry is over 5000 long.
    SCOPED_TRACE(u.substr(0, 80));
    // The second request sends the path unescaped, so the server decodes %2e%2e to two dots and
    // %00 to a zero byte. The last one pairs the path with a folder that is shared, so that a bad
    // item could slip into an otherwise valid archive.
    std::vector<Got> replies = {
        Do("GET", "/object?shareCode=" + code + "&download=true&ufi=" + Esc(u)),
        Do("GET", "/object?shareCode=" + code + "&ufi=" + u),
        Do("GET", "/object/list?shareCode=" + code + "&pufi=" + Esc(u)),
        Do("GET", "/dir/size?shareCode=" + code + "&pufi=" + Esc(u)),
        Download(code, {u}, "", false),
        Download(code, {u, "/ufi/pool-raw/syspool/photos/2023"}, "", false),
    };
    for (const auto& r : replies) {
      for (const char* secret : {"PRIVATE-ANN", "BEN-SECRET", "root:"}) {
        EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;
        // Archive data may be compressed, so a search of the raw body alone could miss a secret.
        // For a body that is no ZIP, Unzip returns its marker with empty data and this check
        // passes.
        for (const auto& [name, data] : Unzip(r.body)) EXPECT_EQ(data.find(secret), std::string::npos) << name;
      }
    }
    // Reply 3 is the size request. The 11 is the length of PRIVATE-ANN, so even the size would
    // tell that the file was reached.
    EXPECT_NE(replies[3].Json()["data"], 11) << "never the size of private.txt";
  }
}

TEST_F(ShareRoutesTest, DownloadsServeFilesRangesAndArchivesOfTheSelection) {
  const std::string code = Share({kPhotos, kLive});
  // One file through a token: served as a download; the token serves once.
  auto t = Do("POST", "/objects/request?shareCode=" + code,
              nlohmann::json{{"ufis", {"/ufi/pool-raw/syspool/live.mp3"}}}.dump()).Json();
  // The two steps are written out here because Download hides the token, and this test must use it
  // twice.
  const std::string token = t["data"];
  auto one = Do("GET", "/objects?shareCode=" + code + "&token=" + token);
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, "0123456789abcdef");
  EXPECT_NE(one.headers.Get("Content-Disposition").find("attachment"), std::string::npos);
  EXPECT_NE(one.headers.Get("Content-Disposition").find("live.mp3"), std::string::npos);
  auto again = Do("GET", "/objects?shareCode=" + code + "&token=" + token);
  EXPECT_EQ(again.status, 404);  // the token was taken: nothing to download
  EXPECT_EQ(again.Json()["code"], "A00404") << again.body;
  EXPECT_EQ(Download(code, {"/ufi/pool-raw/syspool/live.mp3"}, "&download=false").headers.Get("Content-Disposition"),
            "");

  // The whole share: a ZIP below the package folder, the folder under its own name,
  // links inside it left out.
  auto zip = Download(code, nlohmann::json::array());
  // An empty selection stands for the whole share.
  EXPECT_EQ(zip.status, 200);
  EXPECT_EQ(zip.headers.Get("Content-Type"), "application/zip");
  EXPECT_NE(zip.headers.Get("Content-Disposition").find("ann-shared-file-package.zip"), std::string::npos);
  auto entries = Unzip(zip.body);
  EXPECT_EQ(entries["ann-shared-file/photos/2023/p1.jpg"], "jpeg-bytes");
  EXPECT_EQ(entries["ann-shared-file/photos/cover.txt"], "cover");
  EXPECT_EQ(entries["ann-shared-file/live.mp3"], "0123456789abcdef");
  // The folder has an entry of its own with a slash at the end. It is counted, not read, since its
  // content is empty and indexing would add a missing name.
  EXPECT_EQ(entries.count("ann-shared-file/photos/"), 1u);
  for (const auto& [name, data] : entries) {
    EXPECT_TRUE(name.starts_with("ann-shared-file/")) << name;
    EXPECT_EQ(name.find("escape"), std::string::npos) << name;
    EXPECT_EQ(name.find("/up"), std::string::npos) << name;
  }
  // A path of the share's storage outside every item: an empty archive.
  auto empty = Download(code, {"/ufi/pool-raw/syspool/elsewhere.txt"});
  EXPECT_EQ(empty.status, 200);
  EXPECT_TRUE(Unzip(empty.body).empty()) << empty.body.size();
  // A selected file that is gone by the time of the download: the envelope.
  auto tok = Do("POST", "/objects/request?shareCode=" + code,
                nlohmann::json{{"ufis", {"/ufi/pool-raw/syspool/photos/cover.txt", "/ufi/pool-raw/syspool/live.mp3"}}}
                    .dump()).Json()["data"].get<std::string>();
  // The file goes away between the POST and the GET. The answer is a JSON error, so the check has
  // to come before the first byte of an archive is sent.
  stdfs::remove(space_ + "/music/live.mp3");
  EXPECT_EQ(Do("GET", "/objects?shareCode=" + code + "&token=" + tok).Json()["msg"], "Path does not exist");
  // Put back because the range and inline checks below read this file.
  std::ofstream(space_ + "/music/live.mp3") << "0123456789abcdef";

  // An empty code or body means that part is not checked. Some failures show in the HTTP status,
  // such as 500 for a folder, and others arrive as status 200 with an error code in the body.
  struct Case {
    std::string name, target;
    int status;
    std::string code, body;
  } cases[] = {
      {"a range", "ufi=/ufi/pool-raw/syspool/live.mp3", 206, "", "2345"},
      {"a folder", "ufi=/ufi/pool-raw/syspool/photos", 500, "", ""},
      {"a thumbnail still being made", "ufi=/ufi/pool-raw/syspool/photos/2023/p1.jpg&thumbnailType=small", 425, "", ""},
      {"a missing file", "ufi=/ufi/pool-raw/syspool/photos/none.jpg", 200, "A00500", ""},
      {"outside every item", "ufi=/ufi/pool-raw/syspool/private.txt", 200, "A00400", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h;
    // The expected status decides which case sends a range. Both ends count, so bytes 2 to 5 are
    // the four characters 2345.
    if (c.status == 206) h.push_back({"Range", "bytes=2-5"});
    auto r = Do("GET", "/object?shareCode=" + code + "&" + c.target, "", h);
    EXPECT_EQ(r.status, c.status);
    if (!c.code.empty()) { EXPECT_EQ(r.Json()["code"], c.code); }
    if (!c.body.empty()) { EXPECT_EQ(r.body, c.body); }
  }
  // Served inline unless asked; content that runs scripts never inline.
  EXPECT_EQ(Do("GET", "/object?shareCode=" + code + "&ufi=/ufi/pool-raw/syspool/live.mp3").headers.Get(
                "Content-Disposition"),
            "");
  // A share of its own is needed, since the first one does not include this page. No download is
  // asked for below, yet the reply must still be an attachment.
  const std::string page_share = Share({"/ufi/pool-raw/syspool/music/page.html"});
  EXPECT_NE(Do("GET", "/object?shareCode=" + page_share + "&ufi=/ufi/pool-raw/syspool/page.html")
                .headers.Get("Content-Disposition")
                .find("attachment"),
            std::string::npos);
  // The preflight answers with nothing.
  auto pre = Do("OPTIONS", "/objects/request?shareCode=" + code);
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.body, "");
}

TEST_F(ShareRoutesTest, VerifyCodesLockOutAfterFiveWrongGuessesPerAddress) {
  // The owner picks the verify code here, so the test knows a right and a wrong one.
  const std::string code = Share({kLive}, "enableVerify=true&verifyCode=Ab12");
  const std::string q = "/object/list?shareCode=" + code + "&verifyCode=";
  EXPECT_EQ(Do("GET", "/object/list?shareCode=" + code).Json()["msg"], "Verification code required");
  EXPECT_EQ(Do("GET", q + "Ab12").Json()["code"], "A00200");
  // The fifth wrong guess still gets the ordinary message. The lock shows from the next request
  // on.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Do("GET", q + "zzzz").Json()["msg"], "Incorrect verification code for the share");
  auto locked = Do("GET", q + "Ab12").Json();
  EXPECT_EQ(locked["code"], "A00500");
  EXPECT_EQ(locked["msg"], "Too many wrong verification codes. Please try again later") << "even the right code";
  EXPECT_EQ(Do("GET", "/code/info?shareCode=" + code).Json()["code"], "A00200") << "the facts stay readable";
  // Exactly first_lock_ms from SetUp. The clock has stood still since the last guess, so this also
  // shows that the lock is over at that very millisecond.
  now_ += 60'000;
  EXPECT_EQ(Do("GET", q + "Ab12").Json()["code"], "A00200") << "the lock ends";
  // The success above must have cleared the earlier lock. Otherwise the next one would be longer
  // than the first, and 60'000 ms would not be enough to end it.
  for (int i = 0; i < 5; ++i) Do("GET", q + "zzzz");
  now_ += 60'000;
  EXPECT_EQ(Do("GET", q + "Ab12").Json()["code"], "A00200") << "a success started the count afresh";
}

TEST_F(ShareRoutesTest, AOneTimeLinkServesOneDownload) {
  // Refusals when the link is made. The last two messages are expected in Chinese although Do asks
  // for English.
  struct Case {
    std::string name, query, code, msg;
  } refused[] = {
      {"no file", "", "A00400", "Parameter error"},
      {"a file that does not exist", "ufi=/ufi/pool-raw/syspool/none.txt", "A00500", "Path does not exist"},
      {"a storage that cannot mount", "ufi=/ufi/nowhere/x/a.txt", "A00400", "Parameter error"},
      {"a life of zero", "ufi=/ufi/pool-raw/syspool/music/live.mp3&expireIn=0", "A00500", "分享文件失败"},
      {"a negative life", "ufi=/ufi/pool-raw/syspool/music/live.mp3&expireIn=-5", "A00500", "分享文件失败"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = Do("GET", "/once/uri?" + c.query).Json();
    EXPECT_EQ(r["code"], c.code);
    EXPECT_EQ(r["msg"], c.msg);
  }
  auto made = Do("GET", "/once/uri?ufi=/ufi/pool-raw/syspool/music/live.mp3").Json();
  ASSERT_EQ(made["code"], "A00200") << made.dump();
  // Without expireIn a link lives for one hour, counted from the test clock.
  EXPECT_EQ(made["data"]["expireAt"], now_.load() + 3'600'000);
  const std::string token = made["data"]["token"];
  auto first = Do("GET", "/once/object/live.mp3?token=" + token);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "0123456789abcdef");
  // Uses the route without a file name, so the token has to be spent for both forms.
  auto second = Do("GET", "/once/object?token=" + token).Json();
  EXPECT_EQ(second["code"], "A00500");
  EXPECT_EQ(second["msg"], "Failed to retrieve shared files");

  // An expired link is refused and stays for the daily clean.
  auto old = Do("GET", "/once/uri?expireIn=10&ufi=/ufi/pool-raw/syspool/music/live.mp3").Json();
  // One millisecond more than ten seconds.
  now_ += 10'001;
  // The token travels in the x-token header this time, which the check accepts in place of the
  // query parameter.
  EXPECT_EQ(Do("GET", "/once/object", "", {{"x-token", old["data"]["token"]}}).Json()["msg"], "The share has expired");
}

}  // namespace
}  // namespace tvl::stratafs::sfsapi
