// The metadata repair against a real edge table: whole-space and folder rebuilds, the
// overlap rule, the escaped folder pattern, the repair of raw events by the parent's
// inode, and the cleaning of a lost folder's rows.
#include <fstream>
#include <latch>
#include <set>
#include <thread>

#include "os/internal/osservice/fsevent/tests/fixture.h"

namespace tvl::fsevent::testing {
namespace {

using osservice::RawFileEvent;

// Builds a RestoreHolder straight on the fixture's table, notifier and event recorder. Its repair
// calls have done their work when they return, so the tests read the rows right after them without
// waiting.
class RestoreTest : public PipelineFixture {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    holder_ = MakeHolder({});
  }
  // Without a sink the app events land in apps_. A sink passed in takes their place, so apps_ then
  // records nothing from that holder. The callbacks hold `this`, so the holder must not outlive
  // the test.
  std::shared_ptr<RestoreHolder> MakeHolder(std::function<void(osentity::FileEvent)> sink) {
    RestoreHolder::Deps d;
    d.rdb = rdb_;
    d.notify = notify_;
    if (sink) {
      d.app_events = std::move(sink);
    } else {
      d.app_events = [this](osentity::FileEvent e) { apps_.Push(std::move(e)); };
    }
    d.drop_cache = [this] { drops_++; };
    d.refresh_wait = 10ms;
    return std::make_shared<RestoreHolder>(d);
  }
  void Write(const std::string& rel, const std::string& data = "test") {
    fs::create_directories((space_ / rel).parent_path());
    std::ofstream(space_ / rel) << data;
  }
  osentity::RestoreMetaParam Param(const std::string& dir, bool only_meta) {
    osentity::RestoreMetaParam p;
    p.PoolName = "";
    p.RestoreDir = dir;
    p.OnlyMeta = only_meta;
    return p;
  }
  std::shared_ptr<RestoreHolder> holder_;
  std::atomic<int> drops_{0};
};

TEST_F(RestoreTest, RootRebuildRecreatesEveryEntryAndAnnouncesOnlyWhenAsked) {
  Write("docs/a.txt");
  Write(".hidden");
  Write(".Trash/old.txt");
  fs::create_symlink("/etc", space_ / "out");  // a link out of the space is a row, never walked
  // A row with no file behind it: the rebuild must drop rows the disk doesn't back, as well as add
  // missing ones.
  Exec("INSERT INTO tarve_meta_edge (inode, parent, type, name, full_path, parent_path) VALUES (1, 1, 1, 'stale', '/stale', '/')");
  // The second pass finds the rows already in place and must still announce the file: the
  // announcement hangs on OnlyMeta, not on a row being new.
  for (bool only_meta : {true, false}) {
    SCOPED_TRACE(only_meta);
    apps_.Clear();
    notify_->Clear();
    holder_->RestoreByUgnAndPath(ugn_, root_ino_, Param("/", only_meta));
    auto rows = Rows();
    EXPECT_FALSE(rows.contains("/stale"));
    struct Want {
      std::string path;
      int type, ignore;
    };
    // Type 1 is a regular file, 2 a folder, 7 a symbolic link. Ignore is 1 for a dot name and 2
    // for the trash folder and what lies in it, so old.txt gets 2 although its own name is plain.
    for (const Want& w : {Want{"/docs", 2, 0}, Want{"/docs/a.txt", 1, 0}, Want{"/.hidden", 1, 1},
                          Want{"/.Trash", 2, 2}, Want{"/.Trash/old.txt", 1, 2}, Want{"/out", 7, 0}}) {
      ASSERT_TRUE(rows.contains(w.path)) << w.path;
      EXPECT_EQ(rows[w.path].type, w.type) << w.path;
      EXPECT_EQ(rows[w.path].ignore, w.ignore) << w.path;
      EXPECT_EQ(rows[w.path].inode, Ino(w.path.substr(1))) << w.path;
    }
    EXPECT_EQ(rows["/docs/a.txt"].parent, Ino("docs"));
    // The six entries listed above are the whole table: the root has no row of its own, and
    // nothing under /etc came in through the link.
    EXPECT_EQ(Count(), 6);
    auto apps = apps_.All();
    if (only_meta) {
      EXPECT_TRUE(apps.empty());
    } else {
      ASSERT_EQ(apps.size(), 1u);  // the one visible regular file
      EXPECT_EQ(apps[0].FullPath, "/docs/a.txt");
      EXPECT_EQ(apps[0].UFI, "/ufi/pool-meta/docs/a.txt");
      EXPECT_EQ(apps[0].Action, 1);
    }
    // A start and a finish notice, both kept.
    auto n = notify_->All();
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[0].second.Payload.value("title", ""), "message.notify.metadata_restore_start_title");
    EXPECT_EQ(n[1].second.Payload.value("title", ""), "message.notify.metadata_restore_finish_title");
    EXPECT_TRUE(n[1].second.Persist);
  }
  // One cache drop for each of the two passes, whatever OnlyMeta says.
  EXPECT_EQ(drops_.load(), 2);
}

TEST_F(RestoreTest, FolderRebuildLeavesLookAlikeFoldersAlone) {
  Write("a_b/x");
  Write("axb/y");
  holder_->RestoreByUgnAndPath(ugn_, root_ino_, Param("/", true));
  // The 99 is a marker. The file holds the 4 bytes "test", so a rebuild that touched /axb would
  // put 4 back. In an SQL LIKE pattern a bare "_" matches any character, so an unescaped a_b would
  // catch axb too.
  Exec("UPDATE tarve_meta_edge SET length = 99 WHERE full_path = '/axb/y'");
  holder_->RestoreByUgnAndPath(ugn_, root_ino_, Param("/a_b", true));
  auto rows = Rows();
  EXPECT_EQ(rows["/axb/y"].length, 99);  // untouched
  EXPECT_TRUE(rows.contains("/a_b/x"));
}

TEST_F(RestoreTest, RebuildInsideARunningRebuildIsSkippedAndOutsideGoesAhead) {
  Write("a/f1");
  Write("a/f2");
  Write("b/f3");
  std::latch entered(1), release(1);
  std::atomic<bool> once{false};
  // Holds the outer rebuild in the middle of its work: the first app event signals `entered` and
  // then waits for `release`. `once` lets later events through.
  auto blocking = MakeHolder([&](osentity::FileEvent) {
    if (!once.exchange(true)) {
      entered.count_down();
      release.wait();
    }
  });
  // OnlyMeta has to be false here. Without app events the sink would never run and entered.wait()
  // would hang.
  std::thread outer([&] { (void)blocking->DoRestoreParent(ugn_, root_ino_, Param("/", false)); });
  entered.wait();
  // "/a" lies inside the running "/" of the same holder. The call must be refused and not queued:
  // `release` is counted down only after it returns, so waiting here would deadlock.
  auto inner = blocking->DoRestoreParent(ugn_, root_ino_, Param("/a", false));
  ASSERT_FALSE(inner);
  EXPECT_TRUE(inner.error().msg.starts_with(std::string(kErrRestoreBusy))) << inner.error().msg;
  release.count_down();
  outer.join();
  // Another space is not held back by this one.
  EXPECT_TRUE(holder_->DoRestoreParent(ugn_, root_ino_, Param("/b", true)));
}

TEST_F(RestoreTest, RefusesChainsThatAreNotFolders) {
  Write("file");
  fs::create_directories(space_ / "real");
  // The link leads to a real folder and is still refused, so the chain is checked without
  // following links.
  fs::create_directory_symlink(space_ / "real", space_ / "viaLink");
  struct Case {
    std::string dir, err;
  } cases[] = {{"/missing/x", std::string(kErrChainMissing)},
               {"/file/x", std::string(kErrChainNotDir)},
               {"/viaLink", std::string(kErrChainNotDir)}};
  for (const auto& c : cases) {
    auto r = holder_->DoRestoreParent(ugn_, root_ino_, Param(c.dir, true));
    ASSERT_FALSE(r) << c.dir;
    EXPECT_EQ(r.error().msg, c.err) << c.dir;
  }
}

TEST_F(RestoreTest, RawRepairFindsAMovedParentByInode) {
  Write("p/keep");
  holder_->RestoreByUgnAndPath(ugn_, root_ino_, Param("/", true));
  // Read before the move. A rename keeps the inode, so this number names the folder at /q/p while
  // the table still has it at /p.
  uint64_t p_ino = Ino("p");
  fs::create_directories(space_ / "q");
  fs::rename(space_ / "p", space_ / "q/p");
  Write("q/p/new");
  RawFileEvent e;
  e.ugn = ugn_;
  e.rootIno = root_ino_;
  e.action = kActCreate;
  e.fileType = 1;
  e.inode = Ino("q/p/new");
  e.parentIno = p_ino;
  e.name = "new";
  // The event carries no path, only the parent's inode and a name. The repair has to find the
  // folder's present place and rebuild it whole, which is why /q/p/keep must show up although the
  // event names only "new".
  holder_->RestoreByRawFileEvent(e);
  auto rows = Rows();
  EXPECT_TRUE(rows.contains("/q/p/new"));
  EXPECT_TRUE(rows.contains("/q/p/keep"));
  EXPECT_EQ(rows["/q/p"].inode, p_ino);
}

TEST_F(RestoreTest, RawRepairCleansALostFoldersRows) {
  Write("lost/sub/deep/f");
  Write("lost/g");
  Write("other/h");
  holder_->RestoreByUgnAndPath(ugn_, root_ino_, Param("/", true));
  uint64_t lost = Ino("lost");
  fs::remove_all(space_ / "lost");
  RawFileEvent e;
  e.ugn = ugn_;
  e.rootIno = root_ino_;
  e.action = kActCreate;
  e.fileType = 1;
  // This inode and the name "zz" belong to nothing the test made. The one usable lead is the
  // parent's inode, which still has a row but no folder on disk.
  e.inode = 424242;
  e.parentIno = lost;
  e.name = "zz";
  holder_->RestoreByRawFileEvent(e);
  auto rows = Rows();
  EXPECT_TRUE(rows.contains("/lost"));  // its own row stays
  for (auto p : {"/lost/sub", "/lost/sub/deep", "/lost/sub/deep/f", "/lost/g"}) EXPECT_FALSE(rows.contains(p)) << p;
  EXPECT_TRUE(rows.contains("/other/h"));
}

TEST_F(RestoreTest, RawRepairOfADeletionKeepsRowsOfFilesStillOnDisk) {
  Write("d/f");
  Write("d/g");
  holder_->RestoreByUgnAndPath(ugn_, root_ino_, Param("/", true));
  // Taken before the file is removed, as its inode can't be read from the disk afterwards.
  uint64_t g = Ino("d/g");
  fs::remove(space_ / "d/g");
  // Both events say "deleted", but only g is really gone. The disk decides, so f keeps its row.
  for (auto [name, ino] : {std::pair{"f", Ino("d/f")}, std::pair{"g", g}}) {
    RawFileEvent e;
    e.ugn = ugn_;
    e.rootIno = root_ino_;
    e.action = kActUnlink;
    e.fileType = 1;
    e.inode = ino;
    e.parentIno = Ino("d");
    e.name = name;
    holder_->RestoreByRawFileEvent(e);
  }
  auto rows = Rows();
  EXPECT_TRUE(rows.contains("/d/f"));
  EXPECT_FALSE(rows.contains("/d/g"));
}

// A folder moved out of the space whole: only its own removal comes. The repair of
// that removal takes the rows below it too, and announces its visible files as
// deleted; a look-alike folder keeps its rows.
TEST_F(RestoreTest, RawRepairOfAFolderThatLeftTheSpaceTakesItsRowsBelow) {
  Write("gone/a.txt");
  Write("gone/sub/b.txt");
  Write("gone/.h");
  // "/gone" is a bare prefix of "/gone_x", so a match without the slash after the folder's name
  // would take this row as well.
  Write("gone_x/c.txt");
  holder_->RestoreByUgnAndPath(ugn_, root_ino_, Param("/", true));
  uint64_t gone = Ino("gone");
  fs::rename(space_ / "gone", fs::path(root_) / "outside");
  RawFileEvent e;
  e.ugn = ugn_;
  e.rootIno = root_ino_;
  e.action = kActUnlink;
  e.fileType = 2;
  e.inode = gone;
  e.parentIno = root_ino_;
  e.name = "gone";
  apps_.Clear();
  holder_->RestoreByRawFileEvent(e);
  auto rows = Rows();
  for (auto p : {"/gone", "/gone/a.txt", "/gone/sub", "/gone/sub/b.txt", "/gone/.h"})
    EXPECT_FALSE(rows.contains(p)) << p;
  EXPECT_TRUE(rows.contains("/gone_x/c.txt"));
  std::set<std::string> deleted;
  for (const auto& a : apps_.All()) {
    EXPECT_EQ(a.Action, kAppDelete) << a.FullPath;
    deleted.insert(a.FullPath);
  }
  // The folder named by the event is announced along with the visible files below it. /gone/sub
  // and the hidden /gone/.h lose their rows without a notice.
  EXPECT_EQ(deleted, (std::set<std::string>{"/gone", "/gone/a.txt", "/gone/sub/b.txt"}));
  fs::remove_all(fs::path(root_) / "outside");
}

}  // namespace
}  // namespace tvl::fsevent::testing
