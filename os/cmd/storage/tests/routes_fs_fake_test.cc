// The file routes served for real on 127.0.0.1 over the pool file system's test double:
// what each route asks of the session, in which order, and how it answers, without a
// disk or a database (routes_fs_test.cc runs the same routes on the real handler).
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/web/app.h"
#include "common/web/client.h"
#include "common/web/server.h"
#include "os/cmd/i18n.h"
#include "os/cmd/storage/routes_fs.h"
#include "os/cmd/storage/tests/fs_param_cases.h"
#include "os/internal/osservice/testing/fakes.h"

namespace tvl::storageroutes {
namespace {

using osservice::fakes::FakeSession;
using osservice::fakes::FakeTvlFS;
using osservice::fakes::Journal;

// Runs a real server on the loopback address in front of a fake file system. Tests send requests
// through Call and then look straight into the fake session, so they check both the reply and what
// it did to files, rows and journal.
class FakeFSRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loaded before any request, because the tests compare translated messages in English and
    // Chinese.
    cmd::InitCatalogues();
    // One journal is shared by the session and the file system, so their operations land in a
    // single sequence.
    journal_ = std::make_shared<Journal>();
    session_ = std::make_shared<FakeSession>(osentity::UserGroupNamespace{"alice", "", "main"}, "", journal_);
    fs_ = std::make_shared<FakeTvlFS>("tvlfs", journal_);
    fs_->SetSession(session_);
    auto app = std::make_shared<web::App>();
    app->SetLanguageFunc(cmd::RequestLanguage);
    auto& g = app->Group("/os").Group("/fs");
    // The getter reads the flag on every call, so a test can take the file system away after the
    // server has started.
    Services svc{.fs = [this]() -> std::shared_ptr<osservice::TvlFSService> { return ready_ ? fs_ : nullptr; }};
    RegisterFSMetaRoutes(g, svc);
    RegisterFSObjectRoutes(g, svc);
    server_ = std::make_unique<web::Server>(app);
    // Port 0 lets the system choose a free port, so parallel test runs do not collide; the chosen
    // one goes into the base address.
    auto port = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port);
    server_->Start();
    base_ = "http://127.0.0.1:" + std::to_string(*port) + "/os/fs";
  }
  // Stops the server while the fixture still exists, because the service getter reads members of
  // the fixture.
  void TearDown() override { server_->Shutdown(std::chrono::seconds(2)); }

  // The accessors give "" when the body is not a JSON object, so a streamed or empty reply fails a
  // comparison of codes and does not throw.
  struct Reply {
    std::string body;
    nlohmann::json json;
    std::string code() const { return json.is_object() ? json.value("code", "") : ""; }
    std::string msg() const { return json.is_object() ? json.value("msg", "") : ""; }
  };
  // A transport failure is recorded as a test failure and returns an empty reply, so the test goes
  // on and its later checks on the code see "".
  Reply Call(const std::string& method, const std::string& path, const std::optional<std::string>& body = std::nullopt,
             const std::string& lang = "en-US", const std::string& user = "alice", const std::string& pool = "") {
    web::ClientRequest req;
    req.method = method;
    req.url = base_ + path;
    req.headers.Set("x-username", user);
    req.headers.Set("x-namespace", "main");
    req.headers.Set("Accept-Language", lang);
    // Sent only when a pool is given, so the other tests exercise the default pool.
    if (!pool.empty()) req.headers.Set("x-pool-name", pool);
    if (body) {
      req.body = *body;
      req.headers.Set("Content-Type", "application/json");
    }
    Reply out;
    auto r = http_.Do(req);
    EXPECT_TRUE(r) << path;
    if (!r) return out;
    out.body = (*r)->ReadAll().value_or("");
    // Parsing without exceptions matters for streams: several records in a row are not one JSON
    // value, and the raw body stays available for such tests.
    out.json = nlohmann::json::parse(out.body, nullptr, false);
    return out;
  }
  // The session operations journalled so far, in order.
  std::vector<std::string> Ops() {
    std::vector<std::string> out;
    for (const auto& e : journal_->Entries()) {
      // Keeps entries with a colon except those of session setup and checks, plus two bare names
      // that are listed here. Another operation journalled without a colon would go unnoticed
      // until it is added below.
      if (e.find(':') != std::string::npos && !e.starts_with("Init:") && !e.starts_with("Check:")) out.push_back(e);
      else if (e == "EmptyTrash" || e == "TruncateTrashFileInfo") out.push_back(e);
    }
    return out;
  }

  std::shared_ptr<Journal> journal_;
  std::shared_ptr<FakeSession> session_;
  std::shared_ptr<FakeTvlFS> fs_;
  // Atomic because the test thread writes it while the server's threads read it.
  std::atomic<bool> ready_{true};
  std::unique_ptr<web::Server> server_;
  web::Client http_;
  std::string base_;
};

// Runs the 21 shared cases in two languages, 42 requests in all, to show that neither the code nor
// the refusal depends on the language.
TEST_F(FakeFSRoutes, BadParametersNeverReachTheSession) {
  for (const auto& c : testing::FSParamCases()) {
    for (auto [lang, text] : {std::pair{"en-US", "Parameter error"}, std::pair{"zh-CN", "参数错误"}}) {
      auto r = Call(c.method, c.path, c.body, lang);
      EXPECT_EQ(r.code(), c.code) << c.method << " " << c.path << " " << r.body;
      // The text is compared for this code alone; cases that answer "A00500" are held to their
      // code and not to a message.
      if (c.code == "A00400") {
        EXPECT_EQ(r.msg(), text) << c.path;
      }
    }
  }
  // Opening and checking the session is filtered out by Ops, so an empty list means no operation
  // on files or rows took place.
  EXPECT_TRUE(Ops().empty()) << "a refused request changed the space";
}

TEST_F(FakeFSRoutes, HostileNamesAndAMissingFileSystemAreRefusedFirst) {
  session_->AddFile("/a.txt");
  // Each pair spoils one value, the user or the pool, and leaves the other valid or unset, so a
  // refusal can be traced to that value.
  for (auto [user, pool] : {std::pair{"../../root", ""}, std::pair{"al\"ice", ""}, std::pair{"alice", "../../etc"},
                            std::pair{"alice", "x\"; DROP TABLE t; --"}}) {
    // The path is valid and the file exists, so the names in the headers are the one reason left
    // for the parameter error.
    EXPECT_EQ(Call("POST", "/file/remove?path=/a.txt", std::nullopt, "en-US", user, pool).code(), "A00400")
        << user << " " << pool;
  }
  // From here the request itself is valid, which makes the missing file system the cause of the
  // failure; the file must survive.
  ready_ = false;
  auto r = Call("POST", "/file/remove?path=/a.txt");
  EXPECT_EQ(r.code(), "A00500");
  EXPECT_EQ(r.msg(), "the pool file system is not ready");
  EXPECT_TRUE(session_->Has("/a.txt"));
  EXPECT_TRUE(Ops().empty());
}

TEST_F(FakeFSRoutes, ListingsAndLookupsAnswerFromTheRows) {
  for (const char* p : {"/docs", "/docs/a.txt", "/docs/b.txt", "/docs/c.txt"}) {
    if (std::string(p) == "/docs") session_->AddDir(p);
    else session_->AddFile(p);
    // Files and rows are separate in the fake: the listing routes answer from rows, so an entry
    // without one would not be listed.
    session_->AddRow(p);
  }
  // Three entries with two to a page: page 2 skips (2 - 1) * 2 = 2 rows and leaves c.txt, while
  // the total stays 3. The folder itself is not counted.
  auto paged = Call("POST", "/file/infos", R"({"parentPath":"/docs","page":2,"pageSize":2})");
  ASSERT_EQ(paged.code(), "A00200") << paged.body;
  EXPECT_EQ(paged.json["data"]["total"], 3);
  EXPECT_EQ(paged.json["data"]["page"], 2);
  EXPECT_EQ(paged.json["data"]["pageSize"], 2);
  ASSERT_EQ(paged.json["data"]["data"].size(), 1u);
  EXPECT_EQ(paged.json["data"]["data"][0]["name"], "c.txt");
  EXPECT_EQ(Call("POST", "/file/infos/total", R"({"parentPath":"/docs"})").json["data"], 3);
  auto none = Call("POST", "/file/infos", R"({"parentPath":"/nothing","page":1,"pageSize":5})");
  // An empty folder must give [] and not null, so clients can iterate without a special case.
  EXPECT_TRUE(none.json["data"]["data"].is_array() && none.json["data"]["data"].empty()) << none.body;

  const uint64_t docs = *session_->InodeOf("/docs");
  const uint64_t a = *session_->InodeOf("/docs/a.txt");
  EXPECT_EQ(Call("GET", "/file/info/by/inode?inode=" + std::to_string(a)).json["data"]["name"], "a.txt");
  auto missing = Call("GET", "/file/info/by/inode?inode=99999");
  EXPECT_EQ(missing.code(), "A00500");
  EXPECT_EQ(missing.msg(), "record not found");
  EXPECT_EQ(Call("POST", "/path/to/inode?path=/docs").json["data"], docs);
  EXPECT_EQ(Call("GET", "/inode/to/path?inode=" + std::to_string(a)).json["data"], "/docs/a.txt");
  EXPECT_EQ(Call("POST", "/inode/exist?inode=" + std::to_string(a)).json["data"], true);
  EXPECT_EQ(Call("POST", "/inode/exist?inode=99999").json["data"], false);
  EXPECT_EQ(Call("POST", "/file/infos/by/inodes", "[]").json["data"], nlohmann::json::array());
  // The reply is keyed by the inode as a string, and an unknown inode is left out without an
  // error, so two requested inodes give one entry.
  auto m = Call("POST", "/file/infos/map/by/inodes", "[" + std::to_string(a) + ",99999]");
  ASSERT_EQ(m.json["data"].size(), 1u) << m.body;
  EXPECT_EQ(m.json["data"][std::to_string(a)]["name"], "a.txt");
  EXPECT_EQ(Call("POST", "/subdir/filepath/by/dirinode?inode=" + std::to_string(docs)).json["data"].size(), 3u);
}

TEST_F(FakeFSRoutes, AStreamedListingSendsRecordsThenTheErrorOfAFailureMidway) {
  // Two records followed by an error imitate a listing that breaks after part of the reply has
  // been sent.
  session_->SetStream({"{\"name\":\"one\"}\n", "{\"name\":\"two\"}\n"}, Err("connection lost"));
  auto r = Call("POST", "/file/infos", R"({"parentPath":"/","streaming":true})");
  std::istringstream lines(r.body);
  std::vector<nlohmann::json> got;
  for (std::string line; std::getline(lines, line);) got.push_back(nlohmann::json::parse(line));
  // Two records and one error line: the stream has already begun, so the failure can be reported
  // only as a last line in the same body.
  ASSERT_EQ(got.size(), 3u) << r.body;
  EXPECT_EQ(got[0]["name"], "one");
  EXPECT_EQ(got[1]["name"], "two");
  EXPECT_EQ(got[2]["code"], "A00500");
  EXPECT_EQ(got[2]["msg"], "connection lost");

  session_->SetStream({"{\"name\":\"one\"}\n"}, Ok());
  auto whole = Call("POST", "/file/infos", R"({"parentPath":"/","streaming":true})");
  // A listing that ends well adds nothing after its records, so the absence of an error line marks
  // success.
  EXPECT_EQ(whole.body, "{\"name\":\"one\"}\n");
}

TEST_F(FakeFSRoutes, TrashMovesKeepTheirRowAndRestoreNeverReplaces) {
  const uint64_t a = session_->AddFile("/docs/a.txt");
  session_->AddRow("/docs/a.txt");
  ASSERT_EQ(Call("POST", "/rename/trash", R"({"paths":["/docs/a.txt"]})").code(), "A00200");
  EXPECT_TRUE(session_->Has("/.Trash/a.txt"));
  EXPECT_FALSE(session_->Has("/docs/a.txt"));
  // The trash row is found by the inode the file had before the move, and it remembers the
  // original path that a restore needs.
  ASSERT_TRUE(session_->GetTrashFileInfo(a));
  EXPECT_EQ(session_->GetTrashFileInfo(a)->LastFullPath, "/docs/a.txt");

  // Something new took the old place: the restore refuses and leaves both.
  session_->AddFile("/docs/a.txt");
  // Paths to restore are relative to the trash, so "a.txt" means "/.Trash/a.txt".
  EXPECT_EQ(Call("POST", "/trash/file/restore", R"({"paths":["a.txt"]})").code(), "A00500");
  EXPECT_TRUE(session_->Has("/.Trash/a.txt"));
  EXPECT_EQ(session_->TrashRows(), 1u);
  // With the newer file removed, the very same restore request succeeds and its trash row
  // disappears.
  ASSERT_EQ(Call("POST", "/file/remove?path=/docs/a.txt").code(), "A00200");
  ASSERT_EQ(Call("POST", "/trash/file/restore", R"({"paths":["a.txt"]})").code(), "A00200");
  EXPECT_TRUE(session_->Has("/docs/a.txt"));
  EXPECT_EQ(session_->TrashRows(), 0u);

  // A path that is gone already: success, and only its rows leave the listings.
  session_->AddRowOnly(777, "/docs/gone.txt");
  ASSERT_EQ(Call("POST", "/rename/trash", R"({"paths":["/docs/gone.txt"]})").code(), "A00200");
  EXPECT_FALSE(session_->HasRow("/docs/gone.txt"));
  EXPECT_EQ(session_->TrashRows(), 0u);
}

TEST_F(FakeFSRoutes, EveryFailedPathIsNamedInOneAnswer) {
  session_->AddFile("/x.txt");
  session_->AddFile("/y.txt");
  session_->AddFile("/z.txt");
  // The failures surround a good path, so the test would notice a loop that stops at the first
  // error.
  session_->Fail("/x.txt");
  session_->Fail("/z.txt");
  auto r = Call("POST", "/rename/trash", R"({"paths":["/x.txt","/y.txt","/z.txt"]})");
  EXPECT_EQ(r.code(), "A00500");
  // Failures are joined with "; " in the order of the request, and y.txt, which was moved, is not
  // mentioned.
  EXPECT_EQ(r.msg(), "/x.txt: injected failure; /z.txt: injected failure");
  EXPECT_TRUE(session_->Has("/.Trash/y.txt")) << "the paths between the failures are still moved";
}

TEST_F(FakeFSRoutes, RestoreRefusalsWithTheirTexts) {
  // Two different refusals: f.txt has no trash row and therefore no known origin, while g.txt has
  // one whose parent folder "/gone" does not exist.
  const uint64_t f = session_->AddFile("/.Trash/f.txt");
  const uint64_t g = session_->AddFile("/.Trash/g.txt");
  (void)f;
  ASSERT_TRUE(session_->SaveTrashFileInfo(g, "/gone/g.txt"));
  struct Case {
    std::string path, lang, msg;
  } cases[] = {
      {"f.txt", "en-US", "Cannot restore subdirectory or file individually"},
      {"f.txt", "zh-CN", "无法单独恢复子目录或文件"},
      {"g.txt", "en-US", "Failed to restore: original path [/gone] does not exist"},
      {"g.txt", "zh-CN", "无法恢复：原路径[/gone]不存在"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/trash/file/restore", nlohmann::json{{"paths", {c.path}}}.dump(), c.lang);
    EXPECT_EQ(r.code(), "A00500");
    EXPECT_EQ(r.msg(), c.msg) << r.body;
  }
  // The refused restores have left the file where it was, which the moves below rely on.
  EXPECT_TRUE(session_->Has("/.Trash/g.txt"));
  // A move out of the trash into a folder keeps the name; onto an entry it refuses.
  session_->AddDir("/keep");
  session_->AddFile("/taken.txt");
  // The old path is relative to the trash, the new one starts at the root of the space. An
  // existing file as the target is refused and g.txt stays available for the next move.
  EXPECT_EQ(Call("POST", "/trash/file/mv", R"({"OldPath":"g.txt","NewPath":"/taken.txt"})").code(), "A00500");
  ASSERT_EQ(Call("POST", "/trash/file/mv", R"({"OldPath":"g.txt","NewPath":"/keep"})").code(), "A00200");
  EXPECT_TRUE(session_->Has("/keep/g.txt"));
  // Leaving the trash by a move also removes the trash row, as a restore does.
  EXPECT_FALSE(session_->GetTrashFileInfo(g));
}

TEST_F(FakeFSRoutes, RemovingFromAndEmptyingTheTrash) {
  session_->AddFile("/.Trash/dir/inner.txt");
  // "/" resolves to the trash folder itself and is refused as a parameter error; emptying has a
  // route of its own.
  EXPECT_EQ(Call("POST", "/trash/file/remove", R"({"paths":["/"]})").code(), "A00400") << "the trash itself";
  ASSERT_EQ(Call("POST", "/trash/file/remove", R"({"paths":["dir"]})").code(), "A00200");
  EXPECT_FALSE(session_->Has("/.Trash/dir/inner.txt"));
  // Removing the same entry again is an error here, unlike the removal of a missing path from the
  // space, which succeeds.
  EXPECT_EQ(Call("POST", "/trash/file/remove", R"({"paths":["dir"]})").code(), "A00500");

  session_->AddFile("/.Trash/old.txt");
  // A row with no file behind it, so the count below shows that emptying clears rows on their own
  // account.
  ASSERT_TRUE(session_->SaveTrashFileInfo(5, "/old.txt"));
  ASSERT_EQ(Call("POST", "/trash/empty").code(), "A00200");
  EXPECT_FALSE(session_->Has("/.Trash"));
  // The rows go on a task of their own, after the folder.
  ASSERT_TRUE(journal_->WaitFor("TruncateTrashFileInfo"));
  // Counted after the wait above; without it the check could run before the background task has
  // cleared the rows.
  EXPECT_EQ(session_->TrashRows(), 0u);
}

TEST_F(FakeFSRoutes, RemoveAndChtimes) {
  session_->AddFile("/full/f");
  // The plain removal refuses a folder that is not empty and names it in the message; the
  // recursive route then removes it with its content.
  auto r = Call("POST", "/file/remove?path=/full");
  EXPECT_EQ(r.code(), "A00500");
  EXPECT_NE(r.msg().find("/full"), std::string::npos) << r.body;
  EXPECT_TRUE(session_->Has("/full/f"));
  EXPECT_EQ(Call("POST", "/file/remove/all?path=/full").code(), "A00200");
  EXPECT_FALSE(session_->Has("/full"));

  // Gone already: only the path's own row goes.
  session_->AddRowOnly(801, "/old");
  session_->AddRowOnly(802, "/old/sub");
  EXPECT_EQ(Call("POST", "/file/remove/all?path=/old").code(), "A00200");
  EXPECT_FALSE(session_->HasRow("/old"));
  // The row below the folder stays, which pins down that the route does not clear rows by prefix
  // in this case.
  EXPECT_TRUE(session_->HasRow("/old/sub"));

  const uint64_t t = session_->AddFile("/t.txt");
  session_->AddRow("/t.txt");
  ASSERT_EQ(Call("POST", "/file/chtimes?path=/t.txt&atime=1700000000123&mtime=1600000000456").code(), "A00200");
  // The two times differ, so swapping access and modification time would fail the check, and their
  // last three digits show that nothing is rounded to a coarser unit.
  EXPECT_EQ(session_->RowTimes(t), (std::pair<int64_t, int64_t>{1700000000123, 1600000000456}));
  EXPECT_EQ(Call("POST", "/file/chtimes?path=/none&atime=1&mtime=1").code(), "A00500");
}

}  // namespace
}  // namespace tvl::storageroutes
