// Sync spaces on a real PostgreSQL behind PgBouncer: the initial scan, folder-change
// messages handed to the handler, the listings, and the ignore rules.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>

#include "common/db/crud.h"
#include "common/sutils/hashing/hashing.h"
#include "os/internal/osservice/filesync/filesync_handler.h"
#include "os/internal/osservice/fsevent/tests/fixture.h"
#include "os/internal/pkg/localmodel/usermodel.h"
#include "os/internal/pkg/sysmodel/sysmodel.h"

namespace tvl::filesync {
namespace {

using fsevent::testing::Eventually;
using fsevent::testing::PipelineFixture;
using fsevent::testing::RecordingNotify;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using osentity::UserGroupNamespace;

// The folders registered with the file-event handler.
class Watchers : public osservice::fakes::FakeFSEvent {
 public:
  // The journal handed to the base is made on the spot and not kept here, so tests look at the
  // recorded folders and not at a call log.
  Watchers() : FakeFSEvent("fs_event", std::make_shared<osservice::fakes::Journal>()) {}
  // Records the folder as "owner|pool|dir", for example "alice|syspool|/sync". A set holds each
  // key once, so registering a folder twice looks the same as registering it once.
  void AddDirWatcher(const UserGroupNamespace& ugn, const std::string& pool, const std::string& dir) override {
    std::lock_guard l(mu_);
    dirs_.insert(ugn.Owner() + "|" + pool + "|" + dir);
  }
  void RemoveDirWatcher(const UserGroupNamespace& ugn, const std::string& pool, const std::string& dir) override {
    std::lock_guard l(mu_);
    dirs_.erase(ugn.Owner() + "|" + pool + "|" + dir);
  }
  // Hands out a copy made under the lock, so a test can compare it while the handler's background
  // tasks still change the set.
  std::set<std::string> Dirs() {
    std::lock_guard l(mu_);
    return dirs_;
  }

 private:
  std::mutex mu_;
  std::set<std::string> dirs_;
};

// The database of the test, whose space transactions can be made to fail.
class SwitchableRDB : public osservice::RDBTransactions {
 public:
  explicit SwitchableRDB(std::shared_ptr<osservice::RDBService> real) : real_(std::move(real)) {}
  // System transactions are passed on even while fail_ is set, so the switch affects just the work
  // on an owner's schema.
  Status ExecSys(const TxFn& fn) override { return real_->ExecSys(fn); }
  Status Exec(const UserGroupNamespace& ugn, const TxFn& fn) override {
    // Fails before fn is called: nothing of the transaction has run, and the caller sees an
    // ordinary error status.
    if (fail_) return Err("database gone");
    return real_->Exec(ugn, fn);
  }
  // Atomic because the test thread flips it while handler threads may be inside Exec.
  std::atomic<bool> fail_{false};

 private:
  std::shared_ptr<osservice::RDBService> real_;
};

// The content id a file with these bytes should get, hashed here in one piece while the handler
// streams it from a descriptor. Empty data gives a real 32-digit hash and not an empty string.
std::string Hex128(std::string_view data) {
  hashing::Xxh128Hash h;
  h.Write(data);
  return h.HexDigest();
}

// Most tests play the part of the message consumer themselves: they change the disk, build the
// matching message with Msg and pass it to HandleSyncDirChange. No message service is configured,
// so nothing arrives on its own and the order of changes is up to the test.
class FileSyncTest : public PipelineFixture {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    // Rows left by an earlier test would break the exact counts below. Traces and history belong
    // to the owner's schema, the spaces to the system schema, hence the separate system
    // transaction.
    Exec("DELETE FROM tarve_sync_trace");
    Exec("DELETE FROM tarve_sync_space_history");
    (void)rdb_->ExecSys([](db::Handle& h) -> Status {
      (void)h.Exec("DELETE FROM tarve_sync_space");
      return Ok();
    });
    // The handler works through the switchable wrapper while Traces and History read through rdb_
    // directly, so a test can still look at the tables with fail_ set.
    db_ = std::make_shared<SwitchableRDB>(rdb_);
    h_sync_ = std::make_shared<FileSyncHandler>(
        FileSyncDeps{.events = watchers_, .message = nullptr, .rdb = db_, .notify = notify_});
  }
  void TearDown() override {
    if (h_sync_) {
      // Waiting comes before Destroy because Destroy makes a running scan stop at its next entry.
      // The handler is then released before the base fixture is torn down, as its tasks use the
      // database and the folder.
      h_sync_->WaitIdle();
      (void)h_sync_->Destroy();
    }
    h_sync_.reset();
    PipelineFixture::TearDown();
  }

  // Takes a path relative to the space without a leading slash; an absolute one would replace
  // space_ in the join. The stream is a temporary, so the content is flushed and closed before the
  // method returns and a following hash sees all of it.
  void Write(const std::string& rel, const std::string& content) {
    fs::create_directories((space_ / rel).parent_path());
    std::ofstream(space_ / rel, std::ios::trunc) << content;
  }
  // Adds the sync space of a folder of alice's space and waits for its scan.
  uint64_t Add(const std::string& dir, const std::string& rule = "") {
    // dir starts with a slash: "/sync" becomes "/ufi/pool-raw/syspool/sync".
    auto st = h_sync_->AddSyncSpace(ugn_, {.UFI = "/ufi/pool-raw/syspool" + dir, .IgnoreRule = rule});
    EXPECT_TRUE(st) << (st ? "" : st.error().msg);
    h_sync_->WaitIdle();
    // AddSyncSpace returns a status without the id, so the id is taken from the last listed space.
    // An empty list gives 0, which callers treat as failure.
    auto list = h_sync_->ListSyncSpace(ugn_);
    return list.empty() ? 0 : list.back().SpaceID;
  }
  // The rows of alice's schema by UFI. Should two rows share a UFI, the one with the higher id
  // wins; a failed query gives an empty map.
  std::map<std::string, usermodel::SyncTraceEntity> Traces() {
    std::map<std::string, usermodel::SyncTraceEntity> out;
    (void)rdb_->Exec(ugn_, [&](db::Handle& h) -> Status {
      auto r = db::Find(h, usermodel::SyncTraceEntity::Def(), "ORDER BY \"id\"");
      if (r)
        for (auto& t : *r) out[t.UFI] = t;
      return Ok();
    });
    return out;
  }
  std::vector<usermodel::SyncSpaceHistoryEntity> History() {
    std::vector<usermodel::SyncSpaceHistoryEntity> out;
    (void)rdb_->Exec(ugn_, [&](db::Handle& h) -> Status {
      // Ordered by id so that tests can compare the rows with the sequence of messages they sent.
      auto r = db::Find(h, usermodel::SyncSpaceHistoryEntity::Def(), "ORDER BY \"id\"");
      if (r) out = std::move(*r);
      return Ok();
    });
    return out;
  }
  // Builds the body of one folder-change message. type is 1 for a file and 2 for a folder; full,
  // src and watch are paths within the pool space with a leading slash.
  std::string Msg(uint8_t change, uint8_t type, const std::string& full, const std::string& src = "",
                  const std::string& watch = "/sync", uint64_t inode = 0) {
    osservice::DirWatchEvent e{.ugn = ugn_,
                               .poolName = "syspool",
                               .watchDir = watch,
                               .fileType = type,
                               .changeType = change,
                               .inode = inode ? inode : Ino(full.substr(1)),
                               .srcFullPath = src,
                               .fullPath = full};
    return nlohmann::json(e).dump();
  }
  std::vector<nlohmann::json> Notices() {
    std::vector<nlohmann::json> out;
    for (auto& [u, n] : notify_->All())
      if (n.EventName == kNoticeEvent) out.push_back(n.Payload);
    return out;
  }

  // Made with the fixture object, and gtest builds a new one for each test, so the set starts
  // empty.
  std::shared_ptr<Watchers> watchers_ = std::make_shared<Watchers>();
  std::shared_ptr<SwitchableRDB> db_;
  std::shared_ptr<FileSyncHandler> h_sync_;
};

TEST(SyncRules, IgnoreRulesMatchTheLastPathElementOnly) {
  struct Case {
    std::string rule, path;
    bool ignored;
  };
  // A rule "*.log, *.tmp" is cut into "*.log" and " *.tmp", so "x.tmp" passes and " x.tmp" is
  // ignored. An unclosed or empty bracket, a range without an end and a trailing backslash each
  // spoil the whole pattern. That differs from fnmatch, where "[a-]" matches "a", so the two
  // cannot be swapped.
  const Case cases[] = {
      {"*.tmp", "/sync/a.tmp", true},
      {"*.tmp", "/sync/deep/er/b.tmp", true},
      {"*.tmp", "/sync/a.tmp.txt", false},
      {"cache", "/sync/cache/file", false},  // a folder above the entry never matches
      {"cache", "/sync/x/cache", true},
      {"*.log,*.tmp", "/sync/x.tmp", true},
      {"*.log, *.tmp", "/sync/x.tmp", false},  // the blank belongs to the pattern
      {"*.log, *.tmp", "/sync/ x.tmp", true},
      {"?.c", "/sync/a.c", true},
      {"?.c", "/sync/ab.c", false},
      {"[ab].c", "/sync/b.c", true},
      {"\\*.c", "/sync/*.c", true},
      {"\\*.c", "/sync/x.c", false},
      {"[a", "/sync/[a", false},  // malformed: matches nothing
      {"[]", "/sync/[]", false},
      {"a\\", "/sync/a\\", false},
      {"[a-]", "/sync/a", false},
      {"[a-c]x", "/sync/bx", true},
      {"[!a]x", "/sync/bx", true},
      {"[\\]]x", "/sync/]x", true},
      {"", "/sync/a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule + " ~ " + c.path);
    EXPECT_EQ(Ignored(SplitRules(c.rule), c.path), c.ignored);
  }
  EXPECT_TRUE(SplitRules("").empty());
  // The empty piece between two commas is kept as a rule of its own, whereas an entirely empty
  // string gives no rules at all.
  EXPECT_EQ(SplitRules("a,,b"), (std::vector<std::string>{"a", "", "b"}));
}

TEST_F(FileSyncTest, InitialScanWritesARowForEveryEntryBelowTheFolder) {
  Write("sync/sub/a.txt", "alpha");
  Write("sync/sub/b.txt", "beta");
  Write("sync/sub/c.txt", "");
  Write("outside.txt", "not synced");
  // A pipe nobody writes to and a link out of the space: neither is opened.
  ASSERT_EQ(::mkfifo((space_ / "sync/sub/pipe").c_str(), 0644), 0);
  fs::create_symlink("/etc/hostname", space_ / "sync/link");
  // Add returns after the scan has ended, so the rows read below are final.
  const uint64_t id = Add("/sync");
  ASSERT_NE(id, 0u);
  EXPECT_EQ(watchers_->Dirs(), (std::set<std::string>{"alice|syspool|/sync"}));

  auto rows = Traces();
  const std::string base = "/ufi/pool-meta/syspool/sync";
  std::set<std::string> ufis;
  for (auto& [u, r] : rows) ufis.insert(u);
  // The space was added under "pool-raw" but its rows carry "pool-meta". Neither the folder
  // "/sync" itself nor the file beside it may appear.
  EXPECT_EQ(ufis, (std::set<std::string>{base + "/link", base + "/sub", base + "/sub/a.txt", base + "/sub/b.txt",
                                         base + "/sub/c.txt", base + "/sub/pipe"}));
  for (auto& [u, r] : rows) {
    SCOPED_TRACE(u);
    EXPECT_EQ(r.SpaceID, int64_t(id));
    EXPECT_EQ(r.Version, 1);
    // Folders, links and pipes have a quick id too, since it needs just the entry's status and no
    // content.
    EXPECT_EQ(r.Ssrid.size(), 32u);
  }
  EXPECT_EQ(rows[base + "/sub/a.txt"].Fcid, Hex128("alpha"));
  // An empty file has the hash of no bytes; an empty Fcid is left to entries that are not regular
  // files.
  EXPECT_EQ(rows[base + "/sub/c.txt"].Fcid, Hex128(""));
  EXPECT_EQ(rows[base + "/sub"].Fcid, "");
  EXPECT_EQ(rows[base + "/sub/pipe"].Fcid, "");
  EXPECT_EQ(rows[base + "/link"].Fcid, "");
  EXPECT_EQ(rows[base + "/sub/a.txt"].Inode, int64_t(Ino("sync/sub/a.txt")));
  // The quick id follows inode, modification time and size.
  EXPECT_NE(rows[base + "/sub/a.txt"].Ssrid, rows[base + "/sub/b.txt"].Ssrid);
  // The first scan records a starting state and not changes, so it leaves no history.
  EXPECT_TRUE(History().empty());
}

TEST_F(FileSyncTest, SpacesAreTheCallersOwn) {
  fs::create_directories(space_ / "sync");
  const UserGroupNamespace bob{.Username = "bob", .GroupName = "bob", .Namespace = "main"};
  const uint64_t id = Add("/sync", "*.tmp");
  ASSERT_NE(id, 0u);

  // The same folder twice; a UFI that does not parse; a pool that is no pool name.
  auto again = h_sync_->AddSyncSpace(ugn_, {.UFI = "/ufi/pool-raw/syspool/sync"});
  // The second request has no ignore rule and still clashes: the folder decides, not the rest of
  // the parameters.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().i18n_key, kKeySpaceExist);
  EXPECT_EQ(again.error().code, "A00500");
  auto bad = h_sync_->AddSyncSpace(ugn_, {.UFI = "/nope"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "ufi format error");
  // A pool part of ".." must be refused, or the path would climb out of the pools.
  EXPECT_FALSE(h_sync_->AddSyncSpace(ugn_, {.UFI = "/ufi/pool-raw/../etc"}));

  // Another space sees nothing of it and cannot change or remove it.
  EXPECT_TRUE(h_sync_->ListSyncSpace(bob).empty());
  EXPECT_FALSE(h_sync_->GetSyncSpaceInfo(bob, id));
  // The three calls run in order before the loop body starts. A space of another owner and an id
  // that does not exist give the same error, so a caller cannot tell which ids others use.
  for (auto st : {h_sync_->RemoveSyncSpace(bob, id), h_sync_->ModifySyncSpace(bob, {.SpaceID = id}),
                  h_sync_->RemoveSyncSpace(ugn_, id + 1000)}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().i18n_key, kKeySpaceNotExist);
  }
  auto list = h_sync_->ListSyncSpace(ugn_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].UFI, "/ufi/pool-raw/syspool/sync");
  // Bob's refused change carried an empty rule; "*.tmp" still being there shows that it did not
  // reach the row.
  EXPECT_EQ(list[0].IgnoreRule, "*.tmp");
  // A group space's rows are stored with the user "group" and found by any member.
  const UserGroupNamespace g1{.Username = "alice", .GroupName = "group", .Namespace = "common"};
  const UserGroupNamespace g2{.Username = "bob", .GroupName = "group", .Namespace = "common"};
  ASSERT_TRUE(h_sync_->AddSyncSpace(g1, {.UFI = "/ufi/pool-raw/syspool/shared"}));
  h_sync_->WaitIdle();
  auto gl = h_sync_->ListSyncSpace(g2);
  ASSERT_EQ(gl.size(), 1u);
  (void)rdb_->ExecSys([&](db::Handle& h) -> Status {
    // The row is read directly because the listing is checked through its own fields and the
    // stored user name must be seen in the table.
    auto r = db::First(h, sysmodel::SyncSpaceEntity::Def(), "WHERE \"id\" = ?", {int64_t(gl[0].SpaceID)});
    EXPECT_TRUE(r && *r && (**r).Username == "group");
    return Ok();
  });
  EXPECT_TRUE(h_sync_->RemoveSyncSpace(g2, gl[0].SpaceID));
}

TEST_F(FileSyncTest, ChangeMessagesKeepTheTraceAndTellTheClients) {
  fs::create_directories(space_ / "sync");
  const uint64_t id = Add("/sync", "*.tmp");
  const std::string base = "/ufi/pool-meta/syspool";
  // Reads the table anew on each call. A missing row comes back as a default-built entity and not
  // as a failure.
  auto trace = [&](const std::string& path) { return Traces()[base + path]; };

  // A new folder: a row without content id.
  fs::create_directories(space_ / "sync/dir");
  ASSERT_TRUE(h_sync_->HandleSyncDirChange(Msg(kWatchCreated, 2, "/sync/dir")));
  EXPECT_EQ(trace("/sync/dir").Fcid, "");
  EXPECT_EQ(trace("/sync/dir").Version, 1);

  // A file written, then rewritten: added, then modified with new ids.
  Write("sync/dir/a.txt", "one");
  // The same watch type stands for both cases: a write to an inode without a row is recorded as
  // added, one to an inode with a row as modified.
  ASSERT_TRUE(h_sync_->HandleSyncDirChange(Msg(kWatchWritten, 1, "/sync/dir/a.txt")));
  auto first = trace("/sync/dir/a.txt");
  EXPECT_EQ(first.Fcid, Hex128("one"));
  // Truncating keeps the inode, so the same row is found. The size goes from 3 to 11 bytes, so the
  // quick id differs even if both writes fall into the same millisecond.
  Write("sync/dir/a.txt", "two, longer");
  ASSERT_TRUE(h_sync_->HandleSyncDirChange(Msg(kWatchWritten, 1, "/sync/dir/a.txt")));
  auto second = trace("/sync/dir/a.txt");
  EXPECT_EQ(second.Version, 2);
  EXPECT_EQ(second.Fcid, Hex128("two, longer"));
  EXPECT_NE(second.Ssrid, first.Ssrid);
  EXPECT_EQ(second.ID, first.ID);

  // A new name inside the folder keeps the row (same inode) and raises its version.
  fs::rename(space_ / "sync/dir/a.txt", space_ / "sync/b.txt");
  ASSERT_TRUE(h_sync_->HandleSyncDirChange(Msg(kWatchMovedInside, 1, "/sync/b.txt", "/sync/dir/a.txt")));
  auto moved = trace("/sync/b.txt");
  EXPECT_EQ(moved.ID, first.ID);
  EXPECT_EQ(moved.Version, 3);
  // The row was renamed and not copied: nothing is left under the old UFI.
  EXPECT_EQ(Traces().count(base + "/sync/dir/a.txt"), 0u);

  // Out of the folder: the row goes; back in: a new row.
  const uint64_t ino = Ino("sync/b.txt");
  // The file stays on disk here and just the message says it left, so the row must go on the
  // strength of the message and its inode.
  ASSERT_TRUE(h_sync_->HandleSyncDirChange(Msg(kWatchMovedOut, 1, "/sync/b.txt", "", "/sync", ino)));
  EXPECT_EQ(Traces().count(base + "/sync/b.txt"), 0u);
  ASSERT_TRUE(h_sync_->HandleSyncDirChange(Msg(kWatchMovedIn, 1, "/sync/b.txt")));
  // The count starts again at 1 instead of going on from 3, as the earlier row was deleted.
  EXPECT_EQ(trace("/sync/b.txt").Version, 1);

  // An ignored name records nothing, whatever the change.
  Write("sync/x.tmp", "scratch");
  // The move comes from "/sync/y", which no rule matches, so the new name alone is enough to have
  // it ignored.
  for (uint8_t c : {kWatchWritten, kWatchDeleted, kWatchMovedInside})
    ASSERT_TRUE(h_sync_->HandleSyncDirChange(Msg(c, 1, "/sync/x.tmp", c == kWatchMovedInside ? "/sync/y" : "")));
  EXPECT_EQ(Traces().count(base + "/sync/x.tmp"), 0u);

  struct Want {
    std::string name;
    int file_type, change;
  };
  // The changes in order: folder added, file added, modified, moved (4), deleted on leaving (3),
  // added on return. A move is listed under its new name, and the three ignored messages add
  // nothing.
  const std::vector<Want> want = {{"dir", 2, 1}, {"a.txt", 1, 1}, {"a.txt", 1, 2}, {"b.txt", 1, 4},
                                  {"b.txt", 1, 3}, {"b.txt", 1, 1}};
  auto hist = History();
  ASSERT_EQ(hist.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(hist[i].Name, want[i].name);
    EXPECT_EQ(hist[i].FileType, want[i].file_type);
    EXPECT_EQ(hist[i].ChangeType, want[i].change);
    EXPECT_EQ(hist[i].SpaceID, int64_t(id));
  }
  // One notice per history row, in the same order, so the same table serves for both.
  auto notices = Notices();
  ASSERT_EQ(notices.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(notices[i]["spaceId"], id);
    EXPECT_EQ(notices[i]["changeType"], want[i].change);
  }
  EXPECT_EQ(notices[3]["srcUFI"], base + "/sync/dir/a.txt");
  EXPECT_EQ(notices[3]["ufi"], base + "/sync/b.txt");
  // For a change without a source the key is left out of the payload, not sent as an empty string.
  EXPECT_FALSE(notices[0].contains("srcUFI"));
  for (const auto& n : notify_->All()) EXPECT_FALSE(n.second.Persist);
}

TEST_F(FileSyncTest, MessagesThatCannotBeAppliedFailWithoutRecordsOrNotices) {
  fs::create_directories(space_ / "sync");
  // Added while the folder is still empty, so the scan writes no rows and the empty trace at the
  // end speaks for the messages alone.
  Add("/sync");
  Write("sync/a.txt", "a");
  ASSERT_EQ(::mkfifo((space_ / "sync/pipe").c_str(), 0644), 0);
  fs::create_symlink("/etc/hostname", space_ / "sync/out");
  fs::create_directories(space_ / "other");

  struct Case {
    std::string what, body;
  };
  // The inode 7 is made up for paths that are not on disk; the pipe and the link exist and get
  // their own.
  const Case cases[] = {
      {"not JSON", "{"},
      {"a folder that is no sync space", Msg(kWatchWritten, 1, "/other/a.txt", "", "/other", 7)},
      {"a file gone before it was hashed", Msg(kWatchWritten, 1, "/sync/gone.txt", "", "/sync", 7)},
      {"a pipe announced as a file", Msg(kWatchWritten, 1, "/sync/pipe")},
      {"a link out of the space announced as a file", Msg(kWatchWritten, 1, "/sync/out")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(h_sync_->HandleSyncDirChange(c.body));
  }
  auto unknown = h_sync_->HandleSyncDirChange(Msg(kWatchWritten, 1, "/other/a.txt", "", "/other", 7));
  ASSERT_FALSE(unknown);
  // The key is built from the watched folder and not from the entry's path: owner "alice",
  // namespace "main", pool "syspool", folder "/other".
  EXPECT_EQ(unknown.error().msg, std::string(kErrNoSpace) + "alice-main_syspool_/other");

  // A transaction that fails: the message fails and no client hears of it.
  db_->fail_ = true;
  // a.txt exists and can be hashed, so the failing transaction is what makes this message fail.
  EXPECT_FALSE(h_sync_->HandleSyncDirChange(Msg(kWatchWritten, 1, "/sync/a.txt")));
  EXPECT_FALSE(h_sync_->HandleSyncDirChange(Msg(kWatchDeleted, 1, "/sync/a.txt")));
  db_->fail_ = false;
  // Covers every message above: those refused before the database was reached and those whose
  // transaction failed.
  EXPECT_TRUE(Notices().empty());
  EXPECT_TRUE(History().empty());
  EXPECT_TRUE(Traces().empty());
}

TEST_F(FileSyncTest, TwoMessagesAboutOneNewEntryGiveOneRow) {
  fs::create_directories(space_ / "sync");
  Add("/sync");
  Write("sync/new.txt", "n");
  // Built once, so all four threads report the same inode and race for the same row.
  const std::string body = Msg(kWatchWritten, 1, "/sync/new.txt");
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { ok += h_sync_->HandleSyncDirChange(body).has_value(); });
  for (auto& t : ts) t.join();
  // A thread that loses the race to insert must go on to an update; returning the unique-key error
  // would have the message delivered again.
  EXPECT_EQ(ok.load(), 4);
  auto rows = Traces();
  ASSERT_EQ(rows.size(), 1u);
  // One insert and three updates give version 4. The unchanged content does not stop a repeated
  // message from counting as a change.
  EXPECT_EQ(rows.begin()->second.Version, 4);
  std::multiset<int> changes;
  for (auto& h : History()) changes.insert(h.ChangeType);
  // Compared without order, since what matters is that exactly one thread recorded the entry as
  // new.
  EXPECT_EQ(changes, (std::multiset<int>{1, 2, 2, 2}));
}

TEST_F(FileSyncTest, ModifiedRulesApplyAndRemovedSpacesLeaveNothing) {
  fs::create_directories(space_ / "sync");
  const uint64_t id = Add("/sync");
  Write("sync/a.log", "x");
  // The space is found by its id, and the new rule has to hold for the very next message, without
  // a reload.
  ASSERT_TRUE(h_sync_->ModifySyncSpace(ugn_, {.SpaceID = id, .IgnoreRule = "*.log"}));
  ASSERT_TRUE(h_sync_->HandleSyncDirChange(Msg(kWatchWritten, 1, "/sync/a.log")));
  // An ignored message succeeds without a row. It is not kept for later: after the rule is
  // cleared, the file gets its row from a second message.
  EXPECT_TRUE(Traces().empty());
  EXPECT_EQ(h_sync_->ListSyncSpace(ugn_)[0].IgnoreRule, "*.log");
  ASSERT_TRUE(h_sync_->ModifySyncSpace(ugn_, {.SpaceID = id, .IgnoreRule = ""}));
  ASSERT_TRUE(h_sync_->HandleSyncDirChange(Msg(kWatchWritten, 1, "/sync/a.log")));
  EXPECT_EQ(Traces().size(), 1u);

  ASSERT_TRUE(h_sync_->RemoveSyncSpace(ugn_, id));
  // The removal goes on in the background after the call returns, so the tables are checked once
  // it has ended.
  h_sync_->WaitIdle();
  EXPECT_TRUE(Traces().empty());
  EXPECT_TRUE(History().empty());
  EXPECT_TRUE(watchers_->Dirs().empty());
  EXPECT_TRUE(h_sync_->ListSyncSpace(ugn_).empty());
  // With the space gone from the cache, a late message for its folder is refused like one for an
  // unknown folder.
  EXPECT_FALSE(h_sync_->HandleSyncDirChange(Msg(kWatchWritten, 1, "/sync/a.log")));
}

TEST_F(FileSyncTest, SpacesAreLoadedAgainAtStart) {
  fs::create_directories(space_ / "sync");
  const uint64_t id = Add("/sync", "*.tmp");
  // A new handler, as after a restart.
  auto w2 = std::make_shared<Watchers>();
  // Shares the database with the first handler but has its own watchers and cache, so what it
  // knows can only come from Init.
  auto h2 = std::make_shared<FileSyncHandler>(FileSyncDeps{.events = w2, .rdb = db_, .notify = notify_});
  ASSERT_TRUE(h2->Init());  // no message service: the consumer is not started
  EXPECT_FALSE(h2->ConsumerReady());
  EXPECT_EQ(w2->Dirs(), (std::set<std::string>{"alice|syspool|/sync"}));
  Write("sync/k.txt", "k");
  Write("sync/k.tmp", "k");
  ASSERT_TRUE(h2->HandleSyncDirChange(Msg(kWatchWritten, 1, "/sync/k.txt")));
  // Accepted but not recorded, which shows that the ignore rule was loaded together with the
  // folder.
  ASSERT_TRUE(h2->HandleSyncDirChange(Msg(kWatchWritten, 1, "/sync/k.tmp")));
  auto rows = Traces();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.begin()->second.SpaceID, int64_t(id));
  // System mode 99 loads nothing.
  auto w3 = std::make_shared<Watchers>();
  auto h3 = std::make_shared<FileSyncHandler>(
      FileSyncDeps{.events = w3, .rdb = db_, .notify = notify_, .system_mode = [] { return 99; }});
  // Init reports success in this mode as well, so the empty folder set is what tells the two
  // apart.
  ASSERT_TRUE(h3->Init());
  EXPECT_TRUE(w3->Dirs().empty());
}

TEST_F(FileSyncTest, InfoTraceAndListings) {
  Write("sync/a/one", "12345");
  Write("sync/two", "67");
  fs::create_symlink("two", space_ / "sync/ln");
  const uint64_t id = Add("/sync");
  const std::string base = "/ufi/pool-meta/syspool";

  auto info = h_sync_->GetSyncSpaceInfo(ugn_, id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Total, 4);  // a, a/one, ln, two
  // The size of a folder depends on the file system, so it is read and not written down. lstat is
  // needed because the link counts with its own size and not that of its target.
  struct stat a {}, ln {};
  ::lstat((space_ / "sync/a").c_str(), &a);
  ::lstat((space_ / "sync/ln").c_str(), &ln);
  EXPECT_EQ(info->TotalSize, 5 + 2 + a.st_size + ln.st_size);
  EXPECT_EQ(info->UFI, "/ufi/pool-raw/syspool/sync");
  // The trace rows are still there, yet the totals drop to 0: they are counted on disk at each
  // call. The space itself is still found, since its stored row remains.
  fs::remove_all(space_ / "sync");
  info = h_sync_->GetSyncSpaceInfo(ugn_, id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Total, 0);
  EXPECT_EQ(info->TotalSize, 0);
  Write("sync/two", "67");

  // The trace of an entry: with a row, without one, and of a path not on disk.
  Exec("DELETE FROM tarve_sync_trace");
  Write("sync/three", "3");
  ASSERT_TRUE(h_sync_->HandleSyncDirChange(Msg(kWatchWritten, 1, "/sync/three")));
  // Asked for under "pool-raw", answered under "pool-meta", the form in which rows are stored.
  auto t = h_sync_->GetSyncSpaceTrace(ugn_, id, "/ufi/pool-raw/syspool/sync/three");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->UFI, base + "/sync/three");
  EXPECT_EQ(t->Fcid, Hex128("3"));
  EXPECT_EQ(t->Version, 1);
  // An entry on disk without a row gives an empty record; an entry that is not on disk gives no
  // value at all. Callers have to keep the two apart.
  auto none = h_sync_->GetSyncSpaceTrace(ugn_, id, "/ufi/pool-raw/syspool/sync/two");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->UFI, "");
  EXPECT_EQ(none->Version, 0);
  EXPECT_FALSE(h_sync_->GetSyncSpaceTrace(ugn_, id, "/ufi/pool-raw/syspool/sync/missing"));
  EXPECT_FALSE(h_sync_->GetSyncSpaceTrace(ugn_, id, "bad"));

  // Trace listing: 120 rows in batches of 50, 50 and 20, in id order.
  Exec("DELETE FROM tarve_sync_trace");
  // The inodes 1 to 120 keep the rows distinct, as a space may hold an inode once.
  Exec("INSERT INTO tarve_sync_trace (created_at, updated_at, space_id, inode, ufi) "
       "SELECT 1, 1, ?, g, '/u/' || g FROM generate_series(1, 120) g",
       {int64_t(id)});
  // Inode 5 is taken in the first space but free in this one. Were the listing not limited to its
  // space, it would hand over 121 rows.
  Exec("INSERT INTO tarve_sync_trace (created_at, updated_at, space_id, inode, ufi) VALUES (1, 1, ?, 5, '/other')",
       {int64_t(id + 1)});
  std::vector<size_t> sizes;
  std::vector<std::string> order;
  h_sync_->ListSyncSpaceTrace(ugn_, id, [&](std::vector<osentity::SyncTraceInfo> b) {
    sizes.push_back(b.size());
    for (auto& r : b) order.push_back(r.UFI);
    return true;
  });
  // The callback returned true each time, so the listing went on to the short last batch.
  EXPECT_EQ(sizes, (std::vector<size_t>{50, 50, 20}));
  ASSERT_EQ(order.size(), 120u);
  EXPECT_EQ(order.front(), "/u/1");
  EXPECT_EQ(order.back(), "/u/120");
  // A reader that goes away ends the listing.
  sizes.clear();
  h_sync_->ListSyncSpaceTrace(ugn_, id, [&](std::vector<osentity::SyncTraceInfo> b) {
    sizes.push_back(b.size());
    return false;
  });
  EXPECT_EQ(sizes, (std::vector<size_t>{50}));
  sizes.clear();
  // With no rows the callback is not called at all, rather than once with an empty batch.
  h_sync_->ListSyncSpaceTrace(ugn_, id + 7, [&](std::vector<osentity::SyncTraceInfo> b) {
    sizes.push_back(b.size());
    return true;
  });
  EXPECT_TRUE(sizes.empty());

  // History: page 2 of 10 of 25 rows.
  Exec("DELETE FROM tarve_sync_space_history");
  Exec("INSERT INTO tarve_sync_space_history (created_at, updated_at, space_id, name) "
       "SELECT 1, 1, ?, 'n' || g FROM generate_series(1, 25) g",
       {int64_t(id)});
  auto page = h_sync_->ListSyncSpaceHistory(ugn_, id, {.Page = 2, .PageSize = 10});
  // The first value counts all rows of the space, not those of the page. Pages start at 1 and run
  // from the oldest row: page 2 skips (2 - 1) * 10 = 10 rows and holds n11 to n20.
  EXPECT_EQ(page.first, 25);
  ASSERT_EQ(page.second.size(), 10u);
  EXPECT_EQ(page.second.front().Name, "n11");
  EXPECT_EQ(page.second.back().Name, "n20");
  auto empty = h_sync_->ListSyncSpaceHistory(ugn_, id + 7, {.Page = 1, .PageSize = 10});
  EXPECT_EQ(empty.first, 0);
  EXPECT_TRUE(empty.second.empty());
}

}  // namespace
}  // namespace tvl::filesync
