// The download manager against the real download daemon and a real PostgreSQL: rows
// per space, statuses following the notifications, completion moving files into
// place, follow-ups of a metalink, stopped downloads dropped, the consistency check
// after a restart, and the connecting task's rounds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/log/testing/capture.h"
#include "common/sutils/testing/files.h"
#include "common/sutils/testing/wait.h"
#include "core/internal/application/hooks.h"
#include "common/cache/cache.h"
#include "common/db/crud.h"
#include "core/internal/log/log.h"
#include "core/internal/rdb/testing/shared_pool.h"
#include "core/modules/tvlcore/internal/application/aria2/aria2.h"
#include "skiff/rpc/testing/aria2d.h"

namespace tvl::core::aria2 {
namespace {

namespace fs = std::filesystem;
using skiff::rpc::Option;
using skiff::rpc::testing::Aria2Daemon;
using skiff::rpc::testing::FileServer;
using sutils::testing::ReadAll;
using sutils::testing::WaitUntil;

// Given to the daemon and the client alike; the connecting test also checks that it never reaches
// the logs.
constexpr char kSecret[] = "9e50f0f35c813e733f1d";

// Every entry of the core's log and the common log while it lives.
class LogText {
 public:
  LogText() : saved_(log::Core().SetSink(std::make_unique<Sink>(this))) {}
  // The previous sink goes back in before the members are destroyed, so no write can reach a
  // LogText that is gone.
  ~LogText() { log::Core().SetSink(std::move(saved_)); }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_ + common_.Text();
  }

 private:
  struct Sink final : log::LineSink {
    explicit Sink(LogText* t) : t(t) {}
    void Write(std::string_view e) override {
      // Background tasks log from their own threads while the test reads Text(), hence the lock on
      // both sides.
      std::lock_guard lk(t->mu_);
      t->text_.append(e);
    }
    LogText* t;
  };
  std::mutex mu_;
  std::string text_;
  tvl::log::testing::LogCapture common_;
  // Declared last so that it is initialised last: its initialiser puts the new sink in use, and a
  // line logged at that moment needs mu_ and text_ to exist already.
  std::unique_ptr<log::LineSink> saved_;
};

// Each test gets its own daemon, file server, client and scratch folder, while the database pool
// is shared by the whole suite. The client is given the manager's real Notifier, so rows change
// because of what the daemon reports and the tests mostly poll for the outcome.
class ManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = rdb::testing::OpenSharedPool({"tarve_system"}, {}, true, false); }

  void SetUp() override {
    ASSERT_TRUE(db_.pool) << db::testing::SharedPgError();
    // TearDown still runs after a skip or a failed assertion here, which is why it checks client_
    // and dir_ before using them.
    if (!skiff::rpc::testing::Aria2Installed()) GTEST_SKIP() << "aria2c is not installed";
    SetPool(db_.pool);
    ASSERT_TRUE(db_.admin->Exec("DELETE FROM tarve_system.tarve_download_task"));
    // The cache belongs to the process and outlives a test, so lists left by an earlier one would
    // hide the emptied table. The keys are those of the four spaces declared at the end of the
    // fixture.
    for (const char* k : {"download_ann_main", "download_bob_main", "download_group_common"})
      cache::Process().Delete(k);
    std::string tmpl = (fs::temp_directory_path() / "aria2mgr-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so tmpl holds the real path afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    daemon_ = Aria2Daemon::Start(dir_ + "/daemon", kSecret);
    ASSERT_TRUE(daemon_) << ReadAll(dir_ + "/daemon/aria2.log");
    ASSERT_TRUE(files_.ok());
    skiff::rpc::Options o;
    // Short retry delays let the restart test reconnect quickly.
    o.retry_first = std::chrono::milliseconds(50);
    o.retry_max = std::chrono::milliseconds(200);
    o.on_reconnect = [this] { ++reconnects_; };
    auto c = skiff::rpc::New(daemon_->WsURL(), kSecret, std::chrono::seconds(3), &Notifier(), o);
    ASSERT_TRUE(c) << c.error().msg;
    client_ = std::shared_ptr<skiff::rpc::Client>(std::move(*c));
    SetClientForTest(client_);
  }
  void TearDown() override {
    // The order matters: the client is withdrawn and closed first so that no new notifications
    // come in, then the running background work is waited for, and only then do the pool and the
    // folder it uses go away.
    SetClientForTest(nullptr);
    if (client_) (void)client_->Close();
    WaitIdleForTest();
    daemon_.reset();
    SetPool(nullptr);
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // A row for a download of `ugn` into <dir>/<name>/Downloads from a temporary folder.
  DownloadTask Row(const UGN& ugn, const std::string& gid, const std::string& name) {
    // Stored the way the manager stores it: a member's row in the group space gets the user
    // "group".
    const UGN o = RowOwner(ugn);
    DownloadTask r;
    r.Username = o.Username;
    r.GroupName = o.GroupName;
    r.Namespace = o.Namespace;
    r.Gid = gid;
    r.Dir = dir_ + "/" + name + "/Downloads";
    r.TmpDir = dir_ + "/" + name + "/.tarvelle/tmp/" + gid;
    fs::create_directories(r.TmpDir);
    return r;
  }
  // Starts a download into the row's temporary folder and records it.
  std::string Start(const UGN& ugn, const std::string& url, const std::string& name, DownloadTask* out = nullptr,
                    Option extra = Option::object()) {
    // The daemon needs a folder before it has given out a gid, so the name comes from a counter:
    // t1, t2 and so on.
    const std::string tmp = dir_ + "/" + name + "/.tarvelle/tmp/t" + std::to_string(++n_);
    fs::create_directories(tmp);
    Option o = extra;
    o["dir"] = tmp;
    auto gid = client_->AddURI({url}, {o});
    EXPECT_TRUE(gid) << gid.error().msg;
    if (!gid) return "";
    DownloadTask r = Row(ugn, *gid, name);
    // Row() made a folder named after the gid; the download uses `tmp`, so the unused one is
    // removed and the row pointed at the real folder.
    fs::remove_all(r.TmpDir);
    r.TmpDir = tmp;
    // The row is recorded only after the daemon has accepted the download, so a small file may
    // finish first; this exercises the wait in RowsOf.
    EXPECT_TRUE(CreateDownloadTask(r));
    if (out) *out = r;
    return *gid;
  }
  std::optional<DownloadTask> Get(const std::string& gid) {
    auto rows = GetDownloadTaskByGids({gid});
    if (rows.empty()) return std::nullopt;
    return rows[0];
  }
  int16_t StatusOf(const std::string& gid) {
    auto r = Get(gid);
    return r ? r->Status : -1;
  }

  static rdb::testing::SharedPool db_;
  std::string dir_;
  std::unique_ptr<Aria2Daemon> daemon_;
  FileServer files_;
  std::shared_ptr<skiff::rpc::Client> client_;
  std::atomic<int> reconnects_{0};
  int n_ = 0;
  const UGN ann_{"ann", "ann", "main"};
  const UGN bob_{"bob", "bob", "main"};
  // This and bob_group_ differ only in the user, so both must see the same rows.
  const UGN ann_group_{"ann", "group", "common"};
  const UGN bob_group_{"bob", "group", "common"};
};

rdb::testing::SharedPool ManagerTest::db_;

TEST_F(ManagerTest, RowsBelongToTheirSpaceAndTheGroupSpaceIsSharedByItsMembers) {
  ASSERT_TRUE(CreateDownloadTask(Row(ann_, "a000000000000001", "ann")));
  ASSERT_TRUE(CreateDownloadTask(Row(bob_, "b000000000000001", "bob")));
  EXPECT_EQ(GetDownloadTaskByUser(ann_), (std::vector<std::string>{"a000000000000001"}));
  EXPECT_EQ(GetDownloadTaskByUser(bob_), (std::vector<std::string>{"b000000000000001"}));
  // Leaves an empty list in the cache, so the next check on this space proves that an insert drops
  // it.
  EXPECT_TRUE(GetDownloadTaskByUser(bob_group_).empty());  // cached empty
  // A member's download in the group space: stored under "group", seen by every member.
  ASSERT_TRUE(CreateDownloadTask(Row(ann_group_, "c000000000000001", "group")));
  auto row = Get("c000000000000001");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Username, "group");
  EXPECT_EQ(GetDownloadTaskByUser(bob_group_), (std::vector<std::string>{"c000000000000001"}));
  EXPECT_EQ(GetDownloadTaskByUser(ann_group_), (std::vector<std::string>{"c000000000000001"}));
  EXPECT_TRUE(GetDownloadTaskOfSpace(bob_group_, "c000000000000001"));
  // The gid exists, but in ann's space, so bob must not find it.
  EXPECT_FALSE(GetDownloadTaskOfSpace(bob_, "a000000000000001"));
  EXPECT_TRUE(GetDownloadTaskOfSpace(ann_, "a000000000000001"));
  // Deleting by gid drops the space's cached list.
  ASSERT_TRUE(RemoveDownloadTaskByGid(ann_group_, "c000000000000001"));
  EXPECT_TRUE(GetDownloadTaskByUser(bob_group_).empty());
  // A gid is unique.
  EXPECT_FALSE(CreateDownloadTask(Row(bob_, "a000000000000001", "bob")));
  // An empty batch is an error, not a success that did nothing.
  EXPECT_FALSE(CreateDownloadTasks({}));
}

TEST_F(ManagerTest, StatusesFollowThePauseAndStartNotifications) {
  // 4 MiB served with delays keeps the download running long enough for the pause to arrive; once
  // complete, the row would no longer accept the paused status.
  files_.Put("/slow.bin", std::string(4 << 20, 's'));
  files_.SetDelay(std::chrono::milliseconds(20));
  const std::string gid = Start(ann_, files_.URL("/slow.bin"), "ann");
  ASSERT_FALSE(gid.empty());
  ASSERT_TRUE(client_->ForcePause(gid));
  ASSERT_TRUE(WaitUntil([&] { return StatusOf(gid) == kStatusPaused; }));
  ASSERT_TRUE(client_->Unpause(gid));
  ASSERT_TRUE(WaitUntil([&] { return StatusOf(gid) == kStatusActive; }));
}

TEST_F(ManagerTest, ACompletedDownloadMovesIntoItsFolderAndItsTemporaryFolderGoes) {
  const std::string body(200000, 'c');
  files_.Put("/movie.mkv", body);
  DownloadTask row;
  const std::string gid = Start(ann_, files_.URL("/movie.mkv"), "ann", &row);
  ASSERT_TRUE(WaitUntil([&] { return StatusOf(gid) == kStatusComplete; }));
  // CompleteRow writes the status before it removes the temporary folder, so seeing "complete" is
  // not enough to check that the folder is gone.
  WaitIdleForTest();
  EXPECT_EQ(ReadAll(row.Dir + "/movie.mkv"), body);
  EXPECT_FALSE(fs::exists(row.TmpDir));
  auto got = Get(gid);
  ASSERT_TRUE(got);
  EXPECT_EQ(nlohmann::json::parse(got->Files), nlohmann::json::array({row.Dir + "/movie.mkv"}));
  // The start's notice handled after the completion's (they run apart) leaves it
  // complete; so does a pause.
  UpdateTaskStatus({gid}, kStatusActive);
  // Finished rows are left out by the status condition of the update, so neither call changes
  // anything.
  UpdateTaskStatus({gid}, kStatusPaused);
  EXPECT_EQ(StatusOf(gid), kStatusComplete);

  // The same name again: a free name of its own; the first file is untouched.
  files_.Put("/movie.mkv", "second");
  // `row` now describes the second download. Its target folder is the same, since that depends
  // only on the name "ann", but its temporary folder is new.
  const std::string again = Start(ann_, files_.URL("/movie.mkv"), "ann", &row);
  ASSERT_TRUE(WaitUntil([&] { return StatusOf(again) == kStatusComplete; }));
  EXPECT_EQ(ReadAll(row.Dir + "/movie.mkv"), body);
  // The second file was saved as "movie.mkv" in its own temporary folder; FreeName found that name
  // taken in the target and chose the next.
  EXPECT_EQ(ReadAll(row.Dir + "/movie (1).mkv"), "second");
  EXPECT_EQ(nlohmann::json::parse(Get(again)->Files), nlohmann::json::array({row.Dir + "/movie (1).mkv"}));
}

TEST_F(ManagerTest, MovingLeavesControlFilesBehindAndKeepsWhatCannotMove) {
  const std::string tmp = dir_ + "/m/tmp", dst = dir_ + "/m/dst";
  // A nested folder, to show that it arrives whole and is reported as one entry.
  fs::create_directories(tmp + "/folder/inner");
  std::ofstream(tmp + "/f.bin") << "f";
  std::ofstream(tmp + "/f.bin.aria2") << "control";
  std::ofstream(tmp + "/folder/inner/x") << "x";
  std::vector<std::string> moved;
  auto r = MoveCompleted(tmp, dst, {}, &moved);
  ASSERT_TRUE(r) << r.error().msg;
  // Directory iteration has no fixed order.
  std::sort(moved.begin(), moved.end());
  EXPECT_EQ(moved, (std::vector<std::string>{dst + "/f.bin", dst + "/folder"}));
  EXPECT_EQ(ReadAll(dst + "/folder/inner/x"), "x");
  // The control file is neither moved nor counted as a failure; the call above succeeded with it
  // left behind.
  EXPECT_TRUE(fs::exists(tmp + "/f.bin.aria2"));
  EXPECT_FALSE(fs::exists(dst + "/f.bin.aria2"));

  // Only the download's own entries when named.
  std::ofstream(tmp + "/mine") << "1";
  std::ofstream(tmp + "/theirs") << "2";
  // MoveCompleted appends, so the earlier entries have to be cleared for the next comparison.
  moved.clear();
  ASSERT_TRUE(MoveCompleted(tmp, dst, {"mine"}, &moved));
  EXPECT_EQ(moved, (std::vector<std::string>{dst + "/mine"}));
  EXPECT_TRUE(fs::exists(tmp + "/theirs"));

  // A target that is a file: nothing moves, the entry stays, the error says so.
  const std::string blocked = dir_ + "/m/blocked";
  std::ofstream(blocked) << "a file";
  moved.clear();
  // With a file in place of the target folder, no name in it looks taken, so the rename is
  // attempted and fails; that error is what comes back.
  auto bad = MoveCompleted(tmp, blocked, {"theirs"}, &moved);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(moved.empty());
  EXPECT_TRUE(fs::exists(tmp + "/theirs"));
  EXPECT_EQ(ReadAll(blocked), "a file");
}

TEST_F(ManagerTest, ADownloadWhoseFilesCannotMoveIsMarkedFailedAndKeepsItsFolder) {
  files_.Put("/keep.bin", "keep me");
  // "0" only fills the gid until the daemon gives a real one. The folder made for it is kept as
  // the download's temporary folder.
  DownloadTask row = Row(ann_, "0", "blocked");
  // Only the parent is created, so that the next line can put a file where the Downloads folder
  // would go.
  fs::create_directories(fs::path(row.Dir).parent_path());
  std::ofstream(row.Dir) << "in the way";  // the target folder's name is a file
  const std::string tmp = row.TmpDir;
  auto gid = client_->AddURI({files_.URL("/keep.bin")}, {Option{{"dir", tmp}}});
  ASSERT_TRUE(gid);
  row.Gid = *gid;
  ASSERT_TRUE(CreateDownloadTask(row));
  ASSERT_TRUE(WaitUntil([&] { return StatusOf(*gid) == kStatusFailed; }));
  WaitIdleForTest();
  // A failed move must not be followed by the cleanup, or the only copy of the data would be lost.
  EXPECT_EQ(ReadAll(tmp + "/keep.bin"), "keep me");
  // Failed counts as finished too, so a late start notice does not bring the row back to active.
  UpdateTaskStatus({*gid}, kStatusActive);
  EXPECT_EQ(StatusOf(*gid), kStatusFailed);
}

TEST_F(ManagerTest, AMetalinkStartsFollowUpRowsThatCompleteIntoTheSameFolder) {
  files_.Put("/one.txt", "first file");
  files_.Put("/two.txt", "second file");
  // The sizes must match the bodies served above: "first file" is 10 bytes and "second file" is
  // 11.
  const std::string ml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                         "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">\n"
                         "<file name=\"one.txt\"><size>10</size><url>" + files_.URL("/one.txt") + "</url></file>\n"
                         "<file name=\"two.txt\"><size>11</size><url>" + files_.URL("/two.txt") + "</url></file>\n"
                         "</metalink>\n";
  // The suffix and the content type both mark the file as a metalink, which aria2 then follows by
  // adding the downloads it lists.
  files_.Put("/set.meta4", ml, "application/metalink4+xml");
  DownloadTask row;
  const std::string gid = Start(ann_, files_.URL("/set.meta4"), "ann", &row);
  // The parent is marked complete before the follow-up rows are created, so finding them takes a
  // wait of its own.
  ASSERT_TRUE(WaitUntil([&] { return StatusOf(gid) == kStatusComplete; }));
  std::vector<DownloadTask> kids;
  ASSERT_TRUE(WaitUntil([&] {
    // Every poll starts afresh; without this, rows from earlier rounds would pile up and the count
    // would pass 2.
    kids.clear();
    for (const auto& g : GetDownloadTaskByUser(ann_))
      if (g != gid) kids.push_back(*Get(g));
    return kids.size() == 2 && kids[0].Status == kStatusComplete && kids[1].Status == kStatusComplete;
  })) << kids.size();
  for (const auto& k : kids) {
    EXPECT_EQ(k.Dir, row.Dir);
    // Both follow-ups share the parent's temporary folder, so the first to finish has to leave it
    // to the other.
    EXPECT_EQ(k.TmpDir, row.TmpDir);
    EXPECT_EQ(k.Username, "ann");
  }
  WaitIdleForTest();
  EXPECT_EQ(ReadAll(row.Dir + "/one.txt"), "first file");
  EXPECT_EQ(ReadAll(row.Dir + "/two.txt"), "second file");
  // Gone once the last follow-up is done, together with the metalink file, which is not moved to
  // the target.
  EXPECT_FALSE(fs::exists(row.TmpDir));
}

TEST_F(ManagerTest, ARowAddedWhileAListIsReadShowsInTheNextList) {
  ASSERT_TRUE(CreateDownloadTask(Row(ann_, "early0000000000a", "ann")));
  // A row inserted between a list's read and its store in the cache.
  SetListReadHookForTest([&] {
    // The hook clears itself first, so it fires for one read only; later lists are read
    // undisturbed.
    SetListReadHookForTest(nullptr);
    EXPECT_TRUE(CreateDownloadTask(Row(ann_, "late00000000000a", "ann")));
  });
  // This call read the table before the insert, so it returns the old list. The insert dropped the
  // key in the meantime, so that list must not be kept.
  EXPECT_EQ(GetDownloadTaskByUser(ann_), (std::vector<std::string>{"early0000000000a"}));
  auto next = GetDownloadTaskByUser(ann_);
  std::sort(next.begin(), next.end());
  EXPECT_EQ(next, (std::vector<std::string>{"early0000000000a", "late00000000000a"}));
  // A list read with no change meanwhile is kept: a row inserted behind the cache's
  // back (not through the manager) stays out of it.
  ASSERT_TRUE(db_.pool->ExecSys([&](db::Handle& h) -> Status {
    // Inserted directly, so nothing tells the cache about this row.
    DownloadTask side = Row(ann_, "side00000000000a", "ann");
    return db::Insert(h, DownloadTask::Def(), side);
  }));
  // Still 2 although the table has three rows, which shows that the list came from the cache.
  EXPECT_EQ(GetDownloadTaskByUser(ann_).size(), 2u);
  // The consistency check's removals reach the lists.
  ASSERT_TRUE(CheckDBConsistencyWithAria2());
  // The daemon knows none of these made-up gids, so all three rows are deleted. The list is empty
  // only if the check dropped the cached one as well.
  EXPECT_TRUE(GetDownloadTaskByUser(ann_).empty());
}

TEST_F(ManagerTest, AStoppedDownloadLosesItsRowAndItsTemporaryFolder) {
  files_.Put("/stop.bin", std::string(4 << 20, 'x'));
  files_.SetDelay(std::chrono::milliseconds(20));
  DownloadTask row;
  const std::string gid = Start(bob_, files_.URL("/stop.bin"), "bob", &row);
  // Waits until the daemon has written something, so that the removal has a real file to clean up.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(row.TmpDir + "/stop.bin"); }));
  ASSERT_TRUE(client_->ForceRemove(gid));
  // The row is removed by the stop notification's handler, not by ForceRemove itself, hence the
  // wait.
  ASSERT_TRUE(WaitUntil([&] { return !Get(gid).has_value(); }));
  WaitIdleForTest();
  EXPECT_FALSE(fs::exists(row.TmpDir));
  EXPECT_TRUE(GetDownloadTaskByUser(bob_).empty());
}

TEST_F(ManagerTest, TheCheckAfterARestartKeepsEveryDownloadTheDaemonKnowsBeyondItsFirstPage) {
  files_.Put("/w.bin", "w");
  // More waiting downloads than one page, each with a row.
  std::vector<DownloadTask> rows;
  // Paused downloads sit in the daemon's waiting list. 1100 of them do not fit in one page, so a
  // check that read a single page would delete the rows of the rest.
  for (int i = 0; i < 1100; ++i) {
    auto gid = client_->AddURI({files_.URL("/w.bin")}, {Option{{"dir", dir_ + "/wait"}, {"pause", "true"}}});
    ASSERT_TRUE(gid) << gid.error().msg;
    DownloadTask r;
    r.Username = "ann";
    r.GroupName = "ann";
    r.Namespace = "main";
    r.Gid = *gid;
    rows.push_back(std::move(r));
  }
  // One batch is fine here because all the rows belong to the same space.
  ASSERT_TRUE(CreateDownloadTasks(rows));
  // Rows of downloads the daemon no longer has.
  ASSERT_TRUE(CreateDownloadTask(Row(ann_, "dead00000000000a", "ann")));
  ASSERT_TRUE(CreateDownloadTask(Row(bob_, "dead00000000000b", "bob")));
  // The daemon reloads its downloads from the saved session; without this the restart would lose
  // them and the check would rightly delete every row.
  ASSERT_TRUE(client_->SaveSession());
  ASSERT_TRUE(daemon_->Restart());
  // Connected() alone could still be true from before the restart was noticed. The reconnect count
  // shows that this is the new connection.
  ASSERT_TRUE(WaitUntil([&] { return reconnects_.load() == 1 && client_->Connected(); }, std::chrono::seconds(20)));
  auto w = client_->TellWaiting(0, 2000, {"gid"});
  ASSERT_TRUE(w);
  ASSERT_EQ(w->size(), 1100u) << "the session brought the downloads back";
  ASSERT_TRUE(CheckDBConsistencyWithAria2());
  // Counted in the table itself, so neither the gid cache nor the manager's own queries can affect
  // the result.
  auto left = db_.admin->Query("SELECT count(*) FROM tarve_system.tarve_download_task");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->Int(0, 0), 1100);
  EXPECT_FALSE(Get("dead00000000000a"));
  // An empty table: nothing to delete.
  ASSERT_TRUE(db_.admin->Exec("DELETE FROM tarve_system.tarve_download_task"));
  EXPECT_TRUE(CheckDBConsistencyWithAria2());
  // Without a daemon the check stops with the call's error and deletes nothing.
  ASSERT_TRUE(CreateDownloadTask(Row(ann_, "dead00000000000c", "ann")));
  daemon_->Stop();
  ASSERT_TRUE(WaitUntil([&] { return !client_->Connected(); }));
  EXPECT_FALSE(CheckDBConsistencyWithAria2());
  // An unreachable daemon must not be mistaken for one that has no downloads.
  EXPECT_TRUE(Get("dead00000000000c"));
}

TEST_F(ManagerTest, RemovingEverythingForceRemovesEachDownloadOfTheTable) {
  files_.Put("/r.bin", "r");
  std::vector<std::string> gids;
  // Paused, so the downloads are still there to be removed; one belongs to ann and two to bob,
  // since the call is meant to cover all spaces.
  for (int i = 0; i < 3; ++i)
    gids.push_back(Start(i == 0 ? ann_ : bob_, files_.URL("/r.bin"), i == 0 ? "ann" : "bob", nullptr,
                         Option{{"pause", "true"}}));
  auto waiting = client_->TellWaiting(0, 1000, {"gid"});
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->size(), 3u);
  RemoveAllDownloadTask();
  waiting = client_->TellWaiting(0, 1000, {"gid"});
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->empty());
  // The rows stay until the daemon's notice or the next check drops them.
  EXPECT_EQ(GetDownloadTaskByGids(gids).size(), 3u);
  ASSERT_TRUE(CheckDBConsistencyWithAria2());
  EXPECT_TRUE(GetDownloadTaskByGids(gids).empty());
  // Without a client nothing is asked.
  SetClientForTest(nullptr);
  // Must return at the null client check instead of using it.
  RemoveAllDownloadTask();
}

TEST_F(ManagerTest, AClosedAccountsDownloadsLeaveTheDaemonThroughItsHook) {
  files_.Put("/c.bin", "c");
  application::ScopedHooks keep({});
  InstallHooks();
  ASSERT_TRUE(application::Hooks().remove_download_gids);
  ASSERT_TRUE(application::Hooks().remove_all_download_task);
  const std::string a1 = Start(ann_, files_.URL("/c.bin"), "ann", nullptr, Option{{"pause", "true"}});
  const std::string a2 = Start(ann_, files_.URL("/c.bin"), "ann", nullptr, Option{{"pause", "true"}});
  const std::string b1 = Start(bob_, files_.URL("/c.bin"), "bob", nullptr, Option{{"pause", "true"}});
  // Only ann's gids are passed, so bob's download has to survive.
  application::Hooks().remove_download_gids({a1, a2});
  auto waiting = client_->TellWaiting(0, 1000, {"gid"});
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ((*waiting)[0].Gid, b1);
  // Nothing of them is left in the daemon's results either.
  EXPECT_FALSE(client_->TellStatus(a1));
}

TEST(DaemonConf, TheSecretAndPortComeFromTheDaemonsConfiguration) {
  std::string tmpl = (fs::temp_directory_path() / "aria2conf-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const struct {
    const char* name;
    const char* text;
    bool ok;
    // Compared only when ok is true; the 0 in the refused cases is not checked. The "default port"
    // case also covers a comment line and spaces around the key and the value.
    int port;
  } cases[] = {
      {"both", "enable-rpc=true\nrpc-listen-port=46800\nrpc-secret=0123456789abcdef0123\n", true, 46800},
      {"default port", "# comment\n rpc-secret = abc \n", true, kDefaultRPCPort},
      {"no secret", "rpc-listen-port=46800\n", false, 0},
      {"empty secret", "rpc-secret=\n", false, 0},
      {"bad port", "rpc-secret=abc\nrpc-listen-port=99999\n", false, 0},
  };
  for (const auto& c : cases) {
    const std::string p = tmpl + "/conf";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // ReadDaemonConf opens the file. Opening it again replaces the previous case's text.
    std::ofstream(p) << c.text;
    auto r = ReadDaemonConf(p);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (r && c.ok) {
      EXPECT_EQ(r->port, c.port) << c.name;
    }
  }
  EXPECT_FALSE(ReadDaemonConf(tmpl + "/missing"));
  fs::remove_all(tmpl);
}

// These cases need no daemon: the answers about the unit are supplied by the test, and each one
// must end with no client and the expected log line.
TEST(InitAria2Client, TheUnitsStateDecidesWhetherToWaitConnectOrGiveUp) {
  struct Case {
    const char* name;
    std::vector<std::string> active;  // the ActiveState answers in turn (the last repeats)
    std::string sub;
    const char* log;
  };
  const Case cases[] = {
      {"failed", {"failed"}, "failed", "Aria2 server failed to start, client not connected"},
      {"inactive after starting", {"activating", "activating", "inactive"}, "dead",
       "Aria2 server failed to start, client not connected"},
      {"active but exited", {"active"}, "exited", "Aria2 server exit, client not connected"},
  };
  for (const auto& c : cases) {
    LogText cap;
    size_t asked = 0;
    Env env;
    // Rounds of 1 ms keep the case that passes through "activating" short.
    env.round_first = env.round_max = std::chrono::milliseconds(1);
    env.unit_property = [&](const std::string& p) {
      if (p == "SubState") return c.sub;
      // The index stops at the last answer. With three answers, calls use 0, 1, 2 and then 2
      // again, however often the task asks.
      return c.active[std::min(asked++, c.active.size() - 1)];
    };
    InitAria2Client(env);
    EXPECT_EQ(Aria2Client(), nullptr) << c.name;
    EXPECT_NE(cap.Text().find(c.log), std::string::npos) << c.name << ": " << cap.Text();
  }
}

TEST(InitAria2Client, ItWaitsForTheDaemonThenConnectsAndCloseEndsIt) {
  if (!skiff::rpc::testing::Aria2Installed()) GTEST_SKIP() << "aria2c is not installed";
  std::string tmpl = (fs::temp_directory_path() / "aria2init-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  // Chosen before the daemon exists, because the configuration file and the daemon started later
  // must agree on it.
  const int port = sutils::testing::FreeServerPort();
  std::ofstream(tmpl + "/aria2.conf") << "rpc-listen-port=" << port << "\nrpc-secret=" << kSecret << "\n";
  Env env;
  env.conf_path = tmpl + "/aria2.conf";
  env.round_first = std::chrono::milliseconds(20);
  env.round_max = std::chrono::milliseconds(100);
  env.unit_property = [](const std::string& p) { return p == "SubState" ? "running" : "active"; };
  LogText cap;
  // InitAria2Client does not return until it has connected or given up, so it needs its own
  // thread.
  std::thread t([&] { InitAria2Client(env); });
  // The unit says running before the daemon answers: the task keeps trying.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // 300 ms covers several rounds of 20 to 100 ms, so the task has already tried and failed to
  // connect by now without giving up.
  EXPECT_EQ(Aria2Client(), nullptr);
  auto d = Aria2Daemon::Start(tmpl + "/d", kSecret, port);
  ASSERT_TRUE(d);
  // The join returns only because the daemon now answers; the client must be in place right
  // afterwards.
  t.join();
  auto c = Aria2Client();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->GetVersion());
  CloseAria2Client();
  EXPECT_EQ(Aria2Client(), nullptr);
  WaitIdleForTest();
  // Covers the failed attempts, the successful connection and the close.
  EXPECT_EQ(cap.Text().find(kSecret), std::string::npos);

  // A task still waiting ends when the client is closed.
  d.reset();
  std::thread t2([&] { InitAria2Client(env); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Has to end the waiting task, since no daemon is left to connect to; otherwise the join below
  // would never return.
  CloseAria2Client();
  t2.join();
  EXPECT_EQ(Aria2Client(), nullptr);
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace tvl::core::aria2
