// The archive routes through a real HTTP server on 127.0.0.1, with pool spaces of a
// sandbox root and the extract and compress tasks run by the real task-center client
// over a real NATS server.
#include <archive.h>
#include <archive_entry.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/sutils/testing/files.h"
#include "common/web/app.h"
#include "common/web/client.h"
#include "common/web/testing/route_server.h"
#include "core/internal/i18n/i18n.h"
#include "core/modules/tvlcore/cmd/stratafs/archiver/archive_routes.h"
#include "core/modules/tvlcore/pkg/stratafs/task/archive.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/task_center_fixture.h"

namespace tvl::stratafs::sfsapi {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using sutils::testing::ReadAll;
using testing::Put;

// A ZIP through libarchive; names given as raw bytes are stored as they are.
struct Item {
  std::string name, data;
  bool dir = false;
};
std::string Zip(const std::vector<Item>& items) {
  // libarchive writes into this fixed 1 MiB buffer and does not grow it, so a test archive has to
  // fit; the largest entry here has 300000 bytes.
  std::string out(1 << 20, '\0');
  size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& it : items) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, it.name.c_str());
    archive_entry_set_filetype(e, it.dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, it.dir ? 0755 : 0644);
    // Type, permissions and size must be set before the header is written, because the header
    // carries them.
    archive_entry_set_size(e, static_cast<la_int64_t>(it.data.size()));
    archive_write_header(a, e);
    if (!it.data.empty()) archive_write_data(a, it.data.data(), it.data.size());
    archive_entry_free(e);
  }
  // Closing writes the ZIP's central directory, so the output may be cut to its used length only
  // afterwards.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// One reply in the forms the tests compare: the raw body for entry downloads, the parsed JSON for
// envelopes, and the Content-Length text.
struct Answer {
  int status = 0;
  std::string body;
  nlohmann::json json;
  std::string length;
};

// Runs the handlers behind a local HTTP server with both task processors started, so a test can
// post a request, wait for the queued task and then look at the files on disk under space_.
class ArchiveRoutesTest : public testing::TaskCenterTest {
 protected:
  void SetUp() override {
    // A fatal failure inside StartTaskCenter would merely leave that function; the macro makes
    // SetUp stop as well.
    ASSERT_NO_FATAL_FAILURE(StartTaskCenter(
        {std::make_shared<task::UncompressTaskProcessor>(), std::make_shared<task::CompressTaskProcessor>()}));
    // The disk folder behind the UFIs that Raw builds, for the owner alice in "main" that Call
    // sends.
    space_ = root_ + "/home/alice/main/syspool";
    stdfs::create_directories(space_);
    task::ArchiveLimits lim;
    lim.scratch_dir = "/scratch";
    task::SetArchiveLimits(lim);

    task::ArchiveEnv env;
    // The callback captures this fixture, so TearDown has to replace the environment before the
    // fixture is gone.
    env.request_task = [this](std::shared_ptr<taskcenter::TaskDO> t) { return RequestTask(t); };
    task::SetArchiveEnv(env);

    auto app = std::make_shared<web::App>();
    // Requests without a language header fall back to "zh-CN", which is why the error texts below
    // are compared with that language.
    app->SetLanguageFunc([](web::Context& c) {
      std::string l = c.Header("Accept-Language");
      return l.empty() ? std::string("zh-CN") : l;
    });
    // The handlers are mounted directly, with no login step; the identity headers set in Call
    // decide whose space is used.
    auto& g = app->Root().Group("/tvl/v2/fs/archiver");
    g.POST("/extract", Extract);
    g.POST("/extract/one", StreamingExtractOne);
    g.POST("/preview", Preview);
    g.POST("/check", ArchiverRootCheck);
    g.POST("/compress", Compress);
    server_.emplace(app, web::ServerOptions{});
    port_ = server_->Port();
    ASSERT_GT(port_, 0);
  }
  // The server goes first so that no request arrives while the task center stops. The environment
  // and limits are then set back to default values, and the base class cleans up last.
  void TearDown() override {
    server_.reset();
    StopTaskCenter();
    task::SetArchiveEnv({});
    task::SetArchiveLimits({});
    TaskCenterTest::TearDown();
  }

  // Posts as alice. A failed transfer is recorded as a test failure and gives an Answer with
  // status 0 instead of ending the test.
  Answer Call(const std::string& target, const std::string& body = "", const std::string& lang = "") {
    web::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/tvl/v2/fs/archiver" + target;
    req.headers.Set("x-username", "alice");
    req.headers.Set("x-group-name", "alice");
    req.headers.Set("x-namespace", "main");
    if (!lang.empty()) req.headers.Set("Accept-Language", lang);
    if (!body.empty()) {
      req.headers.Set("Content-Type", "application/json");
      req.body = body;
    }
    Answer a;
    auto r = client_.Do(std::move(req));
    EXPECT_TRUE(r);
    if (!r) return a;
    a.status = (*r)->Status();
    a.length = (*r)->ResponseHeaders().Get("Content-Length");
    a.body = (*r)->ReadAll().value_or("");
    // Parsing without exceptions is needed because downloads are not JSON: a body such as "alpha"
    // yields a discarded value. Index the result just for envelope replies.
    a.json = nlohmann::json::parse(a.body, nullptr, false);
    return a;
  }
  static std::string Raw(const std::string& p) { return "/ufi/pool-raw/syspool" + p; }
  std::string space_;
  // Optional because the server can be built only once SetUp has the app, and so that TearDown can
  // stop it early.
  std::optional<web::testing::RouteServer> server_;
  web::Client client_;
  int port_ = 0;
};

TEST_F(ArchiveRoutesTest, PreviewListsEntriesAndCheckTellsASingleEntry) {
  Put(space_ + "/one.zip", Zip({{"a.txt", "alpha"}}));
  Put(space_ + "/tree.zip", Zip({{"dir/", "", true}, {"dir/photo.jpg", "jpeg!"}}));
  // The name is stored as raw GBK bytes; the listing must give it back as readable UTF-8, checked
  // below.
  Put(space_ + "/gbk.zip", Zip({{"\xce\xc4\xb5\xb5.txt", "gbk"}}));
  Put(space_ + "/empty.zip", Zip({}));

  auto p = Call("/preview?ufi=" + Raw("/tree.zip"));
  ASSERT_EQ(p.json["code"], "A00200") << p.body;
  ASSERT_EQ(p.json["data"].size(), 2u);
  const auto& dir = p.json["data"][0];
  EXPECT_EQ(dir["name"], "dir");
  EXPECT_EQ(dir["type"], 2);
  EXPECT_EQ(dir["isDir"], true);
  EXPECT_EQ(dir["pufi"], ".");
  const auto& photo = p.json["data"][1];
  EXPECT_EQ(photo["name"], "photo.jpg");
  EXPECT_EQ(photo["type"], 1);
  EXPECT_EQ(photo["mime"], "image/jpeg");
  EXPECT_EQ(photo["size"], 5);
  EXPECT_EQ(photo["ufi"], "dir/photo.jpg");
  EXPECT_EQ(photo["pufi"], "dir");
  // The listing does not fill in a modification time, so the field keeps its zero.
  EXPECT_EQ(photo["mtime"], 0);

  EXPECT_EQ(Call("/preview?ufi=" + Raw("/gbk.zip")).json["data"][0]["name"], "文档.txt");
  EXPECT_TRUE(Call("/preview?ufi=" + Raw("/empty.zip")).json["data"].is_null());

  // One, two and zero entries: the route answers true below two, so the empty archive counts as
  // mono.
  struct Case {
    std::string archive;
    bool mono;
  } cases[] = {{"/one.zip", true}, {"/tree.zip", false}, {"/empty.zip", true}};
  for (const auto& c : cases) {
    auto r = Call("/check?ufi=" + Raw(c.archive));
    EXPECT_EQ(r.json["code"], "A00200") << r.body;
    EXPECT_EQ(r.json["data"]["isMono"], c.mono) << c.archive;
  }
  // No archive named, or one that cannot be read.
  Put(space_ + "/plain.txt", "no archive");
  // A missing "ufi" is caught by the handler as a parameter error, while an unreadable or missing
  // archive fails in the walk. For "/extract/one" that is the first walk, before a reply has
  // started, so it still gets an envelope.
  for (const std::string t : {"/preview", "/check", "/extract/one"}) {
    EXPECT_EQ(Call(t).json["code"], "A00400") << t;
    auto bad = Call(t + "?ufi=" + Raw("/plain.txt"));
    EXPECT_EQ(bad.json["code"], "A00500") << t << bad.body;
    EXPECT_EQ(Call(t + "?ufi=" + Raw("/missing.zip")).json["code"], "A00500") << t;
  }
}

TEST_F(ArchiveRoutesTest, ExtractOneAnswersTheEntryOrNothing) {
  // Larger than the 64 KiB copy buffer, so the download takes at least five reads and must join
  // the pieces without loss.
  std::string big(300000, 'x');
  Put(space_ + "/t.zip", Zip({{"dir/", "", true}, {"dir/a.txt", "alpha"}, {"big.bin", big}}));
  auto a = Call("/extract/one?ufi=" + Raw("/t.zip") + "&innerPath=dir/a.txt");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "alpha");
  EXPECT_EQ(a.length, "5");
  auto b = Call("/extract/one?ufi=" + Raw("/t.zip") + "&innerPath=big.bin");
  EXPECT_EQ(b.body, big);
  EXPECT_EQ(b.length, std::to_string(big.size()));
  // An unknown entry name is not an error: the reply is 200 with an empty body.
  auto none = Call("/extract/one?ufi=" + Raw("/t.zip") + "&innerPath=nothing.txt");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "");
}

TEST_F(ArchiveRoutesTest, ExtractQueuesTheTaskIntoTheFolderOrAPackageFolder) {
  Put(space_ + "/photos.zip", Zip({{"p1.jpg", "one"}, {"sub/p2.jpg", "two"}}));
  // Neither "albums" nor "albums/photos" exists yet, so this also covers a destination that the
  // task has to create.
  auto r = Call("/extract?srcUFI=" + Raw("/photos.zip") + "&destPUFI=" + Raw("/albums") + "&package=true");
  ASSERT_EQ(r.json["code"], "A00200") << r.body;
  // The reply arrives once the task is queued; reading the files before this wait would race with
  // the extraction.
  ASSERT_EQ(WaitLastTask(), "success");
  EXPECT_EQ(ReadAll(space_ + "/albums/photos/sub/p2.jpg"), "two");
  // Into an existing folder: merged.
  Put(space_ + "/here/old.txt", "old");
  ASSERT_EQ(Call("/extract?srcUFI=" + Raw("/photos.zip") + "&destPUFI=" + Raw("/here")).json["code"], "A00200");
  ASSERT_EQ(WaitLastTask(), "success");
  EXPECT_EQ(ReadAll(space_ + "/here/p1.jpg"), "one");
  EXPECT_EQ(ReadAll(space_ + "/here/old.txt"), "old");

  // A valid ZIP whose name has no dot, so the package case below is refused for its name, not its
  // content.
  Put(space_ + "/noext", Zip({{"x", "x"}}));
  Put(space_ + "/afile.txt", "a file");
  struct Case {
    std::string what, query, code, key;
  } cases[] = {
      {"no source", "?destPUFI=" + Raw("/x"), "A00400", "error.common.param_err"},
      {"no destination", "?srcUFI=" + Raw("/photos.zip"), "A00400", "error.common.param_err"},
      {"package without extension", "?srcUFI=" + Raw("/noext") + "&destPUFI=" + Raw("/x") + "&package=true", "A00500",
       "error.fs.archiver_format_err"},
      {"destination is a file", "?srcUFI=" + Raw("/photos.zip") + "&destPUFI=" + Raw("/afile.txt"), "A00500",
       "error.fs.dest_path_exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = Call("/extract" + c.query);
    EXPECT_EQ(got.json["code"], c.code) << got.body;
    EXPECT_EQ(got.json["msg"], core::i18n::Tr("zh-CN", c.key));
  }
  // The text is not empty and so passes the parameter check; the failure comes from starting the
  // task, hence "A00500" and not "A00400". No destination folder may be left behind.
  auto bad = Call("/extract?srcUFI=nonsense&destPUFI=" + Raw("/x"));
  EXPECT_EQ(bad.json["code"], "A00500");
  EXPECT_FALSE(stdfs::exists(space_ + "/x"));
}

TEST_F(ArchiveRoutesTest, CompressNamesNewArchivesAfterTheSourceOrTheDefaultName) {
  Put(space_ + "/a.txt", "alpha");
  Put(space_ + "/b.txt", "beta");
  // Each round leaves its archive in place, so the next one finds that name taken and moves to the
  // next number. Waiting for the task matters, since names are chosen by what already exists on
  // disk.
  for (const char* want : {"a.txt.zip", "a 2.txt.zip", "a 3.txt.zip"}) {
    auto r = Call("/compress", nlohmann::json{{"srcUFIs", {Raw("/a.txt")}}, {"destPUFI", Raw("/")}}.dump());
    ASSERT_EQ(r.json["code"], "A00200") << r.body;
    ASSERT_EQ(WaitLastTask(), "success");
    EXPECT_TRUE(stdfs::exists(space_ + "/" + want)) << want;
  }
  // Two sources share no single name, so the default is used, in the language of this request and
  // not the fallback.
  auto two = Call("/compress", nlohmann::json{{"srcUFIs", {Raw("/a.txt"), Raw("/b.txt")}}, {"destPUFI", Raw("/")}}.dump(),
                  "en-US");
  ASSERT_EQ(two.json["code"], "A00200") << two.body;
  ASSERT_EQ(WaitLastTask(), "success");
  EXPECT_TRUE(stdfs::exists(space_ + "/" + core::i18n::Tr("en-US", "message.fs.archiver_default_name") + ".zip"));

  // The first four fail as parameter errors; the unmountable destination is noticed while a name
  // is being chosen. The last case relies on "a.txt.zip" from the first round above: a name given
  // by the caller is refused when taken, not numbered.
  struct Case {
    std::string what, body, code;
  } cases[] = {
      {"not JSON", "{", "A00400"},
      {"no sources", nlohmann::json{{"srcUFIs", nlohmann::json::array()}, {"destPUFI", Raw("/")}}.dump(), "A00400"},
      {"no destination", nlohmann::json{{"srcUFIs", {Raw("/a.txt")}}}.dump(), "A00400"},
      {"unmountable destination", nlohmann::json{{"srcUFIs", {Raw("/a.txt")}}, {"destPUFI", "/ufi/nowhere/x/"}}.dump(),
       "A00400"},
      {"archive exists",
       nlohmann::json{{"srcUFIs", {Raw("/a.txt")}}, {"destPUFI", Raw("/")}, {"destFilename", "a.txt.zip"}}.dump(),
       "A00500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Call("/compress", c.body).json["code"], c.code);
  }
}

}  // namespace
}  // namespace tvl::stratafs::sfsapi
