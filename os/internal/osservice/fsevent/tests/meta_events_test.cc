// The metadata updates of raw events against a real edge table: the applied states,
// events out of order settling, subtree renames and write-finished updates.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <set>
#include <thread>

#include "os/internal/osservice/fsevent/tests/fixture.h"

namespace tvl::fsevent::testing {
namespace {

using osservice::RawFileEvent;

class MetaEventsTest : public PipelineFixture {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    Start(Deps(false));
  }
  void Write(const std::string& rel, const std::string& data = "test") {
    fs::create_directories((space_ / rel).parent_path());
    std::ofstream(space_ / rel) << data;
  }
  bool Apply(const RawFileEvent& e) { return h_->RawFileEventHandle(e); }
  // Applies the create events of the entries, parents first.
  void Create(std::initializer_list<std::string> rels) {
    for (const auto& r : rels) ASSERT_TRUE(Apply(Ev(kActCreate, r))) << r;
  }
  // The rename event of an entry that moved on disk from `from` to `to` (both relative
  // to the space).
  RawFileEvent RenameEv(const std::string& from, const std::string& to) {
    auto e = Ev(kActRename, to);
    const std::string parent = fs::path(from).parent_path().string();
    e.srcParentIno = parent.empty() ? root_ino_ : Ino(parent);
    e.srcName = fs::path(from).filename().string();
    return e;
  }
  // The subtree event that the rename handler publishes after a folder's rename.
  static RawFileEvent SubtreeEv(RawFileEvent rename, const std::string& from, const std::string& to) {
    rename.action = kActSubtreeRename;
    rename.srcFullPath = "/" + from;
    rename.fullPath = "/" + to;
    return rename;
  }
};

TEST_F(MetaEventsTest, CreateGivesRowsWithTypesAndHiddenStates) {
  fs::create_directories(space_ / "docs");
  Write("docs/a.jpg");
  Write(".hidden");
  fs::create_directories(space_ / ".Trash");
  Write(".Trash/old.txt");
  fs::create_symlink("docs/a.jpg", space_ / "link");
  Create({"docs", "docs/a.jpg", ".hidden", ".Trash", ".Trash/old.txt", "link"});
  struct Want {
    std::string path;
    int type;
    int ignore;
    std::string parent_path;
  };
  const Want cases[] = {
      {"/docs", 2, 0, "/"},         {"/docs/a.jpg", 1, 0, "/docs"},     {"/.hidden", 1, 1, "/"},
      {"/.Trash", 2, 2, "/"},       {"/.Trash/old.txt", 1, 2, "/.Trash"}, {"/link", 7, 0, "/"},
  };
  auto rows = Rows();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(rows.contains(c.path));
    EXPECT_EQ(rows[c.path].type, c.type);
    EXPECT_EQ(rows[c.path].ignore, c.ignore);
    EXPECT_EQ(rows[c.path].parent_path, c.parent_path);
  }
  EXPECT_EQ(rows["/docs/a.jpg"].mime_group, "image");
  EXPECT_EQ(rows["/docs/a.jpg"].ext, ".jpg");
  EXPECT_FALSE(rows["/docs/a.jpg"].other_mime);
  EXPECT_TRUE(rows["/docs"].other_mime);
  EXPECT_EQ(rows["/docs"].parent, root_ino_);
  // A new file's app event comes with its write-finished event, not its creation.
  EXPECT_TRUE(apps_.All().empty());
}

TEST_F(MetaEventsTest, UnknownActionIsNeverApplied) {
  Write("a");
  auto e = Ev(kActCreate, "a");
  e.action = 9;
  EXPECT_FALSE(Apply(e));
  EXPECT_FALSE(Apply(e));
  EXPECT_EQ(Count(), 0);
}

TEST_F(MetaEventsTest, EventsOutOfOrderSettle) {
  // A rename whose source row is not written yet waits for the create.
  Write("a.txt");
  auto create = Ev(kActCreate, "a.txt");
  fs::rename(space_ / "a.txt", space_ / "b.txt");
  auto rename = RenameEv("a.txt", "b.txt");
  EXPECT_FALSE(Apply(rename));
  ASSERT_TRUE(Apply(create));
  ASSERT_TRUE(Apply(rename));
  auto rows = Rows();
  EXPECT_TRUE(rows.contains("/b.txt"));
  EXPECT_FALSE(rows.contains("/a.txt"));

  // A create onto a name still held by a removed file's row waits for the unlink.
  auto unlink = Ev(kActUnlink, "b.txt");
  unlink.fullPath.clear();
  // The new file is made before the old one goes, so it cannot reuse its inode.
  Write("b.new", "new");
  fs::remove(space_ / "b.txt");
  fs::rename(space_ / "b.new", space_ / "b.txt");
  auto again = Ev(kActCreate, "b.txt");
  ASSERT_NE(again.inode, unlink.inode);
  EXPECT_FALSE(Apply(again));
  ASSERT_TRUE(Apply(unlink));
  EXPECT_EQ(unlink.fullPath, "");  // the caller's copy; the handler fills its own
  ASSERT_TRUE(Apply(again));
  EXPECT_EQ(Rows()["/b.txt"].inode, again.inode);

  // A rename onto an existing file waits until that file's row is gone.
  Write("c.txt");
  Create({"c.txt"});
  auto c_ino = Ino("c.txt");
  auto b_ino = Ino("b.txt");
  fs::rename(space_ / "c.txt", space_ / "b.txt");
  RawFileEvent onto = RenameEv("c.txt", "b.txt");
  ASSERT_EQ(onto.inode, c_ino);
  EXPECT_FALSE(Apply(onto));
  RawFileEvent gone = Ev(kActUnlink, "b.txt");
  gone.inode = b_ino;
  ASSERT_TRUE(Apply(gone));
  ASSERT_TRUE(Apply(onto));
  EXPECT_EQ(Rows()["/b.txt"].inode, c_ino);
  EXPECT_EQ(Count(), 1);
}

TEST_F(MetaEventsTest, UnlinkOfALinkFindsItsRowAlthoughTheMonitorSaysFile) {
  Write("t");
  fs::create_symlink("t", space_ / "l");
  Create({"t", "l"});
  auto e = Ev(kActUnlink, "l");
  e.fileType = 1;  // a removed entry is known only as folder or not
  fs::remove(space_ / "l");
  ASSERT_TRUE(Apply(e));
  EXPECT_FALSE(Rows().contains("/l"));
  EXPECT_TRUE(Rows().contains("/t"));
}

TEST_F(MetaEventsTest, TrashMovesGiveTheirAppEvents) {
  fs::create_directories(space_ / ".Trash");
  fs::create_directories(space_ / "docs");
  Write("docs/f.txt");
  Create({".Trash", "docs", "docs/f.txt"});
  struct Step {
    std::string from, to;
    int action;
    std::string src, full;
  };
  const Step steps[] = {
      {"docs/f.txt", ".Trash/f.txt", kAppDelete, "", "/docs/f.txt"},
      {".Trash/f.txt", ".Trash/g.txt", kAppRename, "/.Trash/f.txt", "/.Trash/g.txt"},
      {".Trash/g.txt", "docs/g.txt", kAppAdd, "", "/docs/g.txt"},
      {"docs/g.txt", "docs/h.txt", kAppRename, "/docs/g.txt", "/docs/h.txt"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.to);
    apps_.Clear();
    fs::rename(space_ / s.from, space_ / s.to);
    auto e = RenameEv(s.from, s.to);
    ASSERT_TRUE(Apply(e));
    ASSERT_TRUE(Eventually([&] { return apps_.All().size() == 1; }));
    auto a = apps_.All()[0];
    EXPECT_EQ(a.Action, s.action);
    EXPECT_EQ(a.SrcFullPath, s.src);
    EXPECT_EQ(a.FullPath, s.full);
    EXPECT_EQ(a.UFI, "/ufi/pool-meta/" + s.full.substr(1));
  }
}

TEST_F(MetaEventsTest, SubtreeRenameMovesDescendantsAndLeavesLookAlikesAlone) {
  for (auto d : {"a_b/sub", "axb", "photos/photos2024"}) fs::create_directories(space_ / d);
  Write("a_b/sub/x.jpg");
  Write("axb/y.jpg");
  Write("photos/photos2024/x.jpg");
  Write("a_b/.h");
  Create({"a_b", "a_b/sub", "a_b/sub/x.jpg", "a_b/.h", "axb", "axb/y.jpg", "photos", "photos/photos2024",
          "photos/photos2024/x.jpg"});
  struct Case {
    std::string from, to;
    std::vector<std::pair<std::string, int>> rows;  // path, ignore
    std::vector<std::string> untouched;
  };
  fs::create_directories(space_ / ".Trash");
  Create({".Trash"});
  const Case cases[] = {
      {"photos", "pics", {{"/pics/photos2024/x.jpg", 0}, {"/pics/photos2024", 0}}, {}},
      {"a_b", "c_d", {{"/c_d/sub/x.jpg", 0}, {"/c_d/.h", 1}}, {"/axb/y.jpg"}},
      {"c_d", ".Trash/c_d", {{"/.Trash/c_d/sub/x.jpg", 2}, {"/.Trash/c_d/.h", 2}}, {"/axb/y.jpg"}},
      {".Trash/c_d", "back", {{"/back/sub/x.jpg", 0}, {"/back/.h", 1}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    fs::rename(space_ / c.from, space_ / c.to);
    auto e = RenameEv(c.from, c.to);
    ASSERT_TRUE(Apply(e));
    // The rename handler publishes the subtree event; here it is applied directly.
    ASSERT_TRUE(Apply(SubtreeEv(e, c.from, c.to)));
    auto rows = Rows();
    for (const auto& [p, ignore] : c.rows) {
      ASSERT_TRUE(rows.contains(p)) << p;
      EXPECT_EQ(rows[p].ignore, ignore) << p;
      EXPECT_EQ(rows[p].parent_path, ParentDir(p)) << p;
    }
    for (const auto& p : c.untouched) EXPECT_TRUE(rows.contains(p)) << p;
    EXPECT_EQ(Count("starts_with(full_path, '/" + c.from + "/')"), 0);
  }
}

// Subtree renames on both sides of the group size: one statement below it, id groups
// of about kRenameGroupSize rows from it on. Descendants are written straight into the
// table (their files do not matter to the subtree update).
TEST_F(MetaEventsTest, SubtreeRenamesBelowAndAboveTheGroupSize) {
  for (int64_t n : {kRenameGroupSize - 1, int64_t(12000)}) {
    SCOPED_TRACE(n);
    Exec("DELETE FROM tarve_meta_edge");
    fs::remove_all(space_ / "huge");
    fs::create_directories(space_ / "big");
    Create({"big"});
    uint64_t big = Ino("big");
    Exec("INSERT INTO tarve_meta_edge (inode, parent, type, name, full_path, parent_path) "
         "SELECT 1000000 + g, ?, 1, 'f' || g, '/big/f' || g, '/big' FROM generate_series(1, ?::int) g",
         {int64_t(big), n});
    // A look-alike folder's rows stay where they are.
    Exec("INSERT INTO tarve_meta_edge (inode, parent, type, name, full_path, parent_path) "
         "VALUES (999, 998, 1, 'x', '/bigx/x', '/bigx')");
    fs::rename(space_ / "big", space_ / "huge");
    auto e = RenameEv("big", "huge");
    ASSERT_TRUE(Apply(e));
    // The subtree event as the rename handler publishes it.
    auto sub = SubtreeEv(e, "big", "huge");
    ASSERT_TRUE(Apply(sub));
    EXPECT_EQ(Count("full_path LIKE '/huge/%' AND parent_path = '/huge'"), n);
    EXPECT_EQ(Count("full_path LIKE '/big/%'"), 0);
    EXPECT_EQ(Count("full_path = '/bigx/x'"), 1);
    EXPECT_EQ(h_->GetMetaEvents()->RunningSubtreeRenames(), 0u);
  }
}

TEST_F(MetaEventsTest, SecondRenameOfAFolderTakesOverTheFirst) {
  fs::create_directories(space_ / "A");
  Write("A/f.txt");
  Create({"A", "A/f.txt"});
  // A to B, then B to C: the second subtree event names only B as its source, and
  // both settle with every descendant below C whatever order they are applied in.
  fs::rename(space_ / "A", space_ / "B");
  auto e1 = RenameEv("A", "B");
  ASSERT_TRUE(Apply(e1));
  fs::rename(space_ / "B", space_ / "C");
  auto e2 = RenameEv("B", "C");
  ASSERT_TRUE(Apply(e2));
  auto s2 = SubtreeEv(e2, "B", "C");
  auto s1 = SubtreeEv(e1, "A", "B");
  ASSERT_TRUE(Apply(s2));
  ASSERT_TRUE(Apply(s1));
  // The late first event moved A's rows to B; a repeat of the second finishes them.
  ASSERT_TRUE(Apply(s2));
  EXPECT_TRUE(Rows().contains("/C/f.txt"));
  EXPECT_EQ(Count("full_path LIKE '/A/%' OR full_path LIKE '/B/%'"), 0);
}

// A newer rename of a folder cancels the statement that the older subtree rename is
// running. The older one's update is held on a row lock by another transaction; it
// must end while that lock is still held.
TEST_F(MetaEventsTest, ASecondRenameCancelsTheRunningUpdateOfTheFirst) {
  fs::create_directories(space_ / "A");
  Write("A/f.txt");
  Create({"A", "A/f.txt"});
  fs::rename(space_ / "A", space_ / "B");
  auto e1 = RenameEv("A", "B");
  ASSERT_TRUE(Apply(e1));
  fs::rename(space_ / "B", space_ / "C");
  auto e2 = RenameEv("B", "C");
  ASSERT_TRUE(Apply(e2));
  auto s1 = SubtreeEv(e1, "A", "B");
  auto s2 = SubtreeEv(e2, "B", "C");

  std::latch locked(1), release(1);
  std::thread holder([&] {
    (void)rdb_->Exec(ugn_, [&](db::Handle& h) -> Status {
      auto r = h.Query("SELECT id FROM tarve_meta_edge WHERE full_path = '/A/f.txt' FOR UPDATE");
      locked.count_down();
      release.wait();
      if (!r) return std::unexpected(r.error());
      return Ok();
    });
  });
  locked.wait();
  auto lock_waiters = [&] {
    int64_t n = 0;
    (void)rdb_->Exec(ugn_, [&](db::Handle& h) -> Status {
      auto r = h.Query("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE 'UPDATE%'");
      if (r && !r->Empty()) n = r->Int(0, 0);
      return Ok();
    });
    return n;
  };
  std::atomic<bool> first_done{false};
  std::atomic<bool> first_applied{false};
  std::thread first([&] {
    first_applied = Apply(s1);
    first_done = true;
  });
  bool waiting = Eventually([&] { return lock_waiters() > 0; });
  std::atomic<bool> second_applied{false};
  std::thread second([&] { second_applied = Apply(s2); });
  bool first_ended_under_lock = waiting && Eventually([&] { return first_done.load(); });
  release.count_down();
  holder.join();
  first.join();
  second.join();
  ASSERT_TRUE(waiting) << "the first update never waited on the lock";
  EXPECT_TRUE(first_ended_under_lock) << "the first update ran on after the newer rename";
  EXPECT_TRUE(first_applied.load());  // superseded counts as applied
  EXPECT_TRUE(second_applied.load());
  EXPECT_TRUE(Rows().contains("/C/f.txt"));
  EXPECT_EQ(Count("full_path LIKE '/A/%' OR full_path LIKE '/B/%'"), 0);
  EXPECT_EQ(h_->GetMetaEvents()->RunningSubtreeRenames(), 0u);
}

// A folder's removal and the rows below it. The removals of its entries come first
// and are applied first; rows still below the folder when its own removal comes never
// get one (the monitor could not place them because the folder was gone, or the folder
// left the space whole) and go with the folder, found through their parents, with the
// app events their removals would have given. The removal waits while the folder is
// still on disk at its place, or while another row holds its inode.
TEST_F(MetaEventsTest, AFolderRemovalTakesTheRowsLeftBelowIt) {
  auto deletes = [&] {
    std::set<std::string> out;
    for (const auto& a : apps_.All()) {
      EXPECT_EQ(a.Action, kAppDelete) << a.FullPath;
      out.insert(a.FullPath);
    }
    return out;
  };
  {
    SCOPED_TRACE("the entries' removals first");
    fs::create_directories(space_ / "d");
    Write("d/f");
    Create({"d", "d/f"});
    auto child = Ev(kActUnlink, "d/f");
    auto folder = Ev(kActUnlink, "d");
    EXPECT_FALSE(Apply(folder));  // still on disk: a removal from before (a replay)
    EXPECT_TRUE(Rows().contains("/d/f"));
    fs::remove_all(space_ / "d");
    ASSERT_TRUE(Apply(child));
    ASSERT_TRUE(Apply(folder));
    EXPECT_EQ(Count(), 0);
    ASSERT_TRUE(Eventually([&] { return apps_.All().size() == 1; }));
    EXPECT_EQ(deletes(), (std::set<std::string>{"/d/f"}));
  }
  {
    SCOPED_TRACE("moved, then removed, the entries' removals lost");
    apps_.Clear();
    fs::create_directories(space_ / "a/s");
    Write("a/s/f.txt");
    Write("a/.h");
    Write("a/t.txt");
    Write("keep/k.txt");
    Create({"a", "a/s", "a/s/f.txt", "a/.h", "a/t.txt", "keep", "keep/k.txt"});
    fs::rename(space_ / "a", space_ / "b");
    ASSERT_TRUE(Apply(RenameEv("a", "b")));  // the folder's row moves; the rows below keep /a/...
    auto folder = Ev(kActUnlink, "b");
    fs::remove_all(space_ / "b");
    ASSERT_TRUE(Apply(folder));
    auto rows = Rows();
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows.contains("/keep"));
    EXPECT_TRUE(rows.contains("/keep/k.txt"));
    ASSERT_TRUE(Eventually([&] { return apps_.All().size() == 3; }));
    EXPECT_EQ(deletes(), (std::set<std::string>{"/a/s/f.txt", "/a/.h", "/a/t.txt"}));
  }
  {
    SCOPED_TRACE("in the trash: no app events, as the entries' own removals give none");
    apps_.Clear();
    Exec("DELETE FROM tarve_meta_edge");
    fs::create_directories(space_ / ".Trash/z");
    Write(".Trash/z/f.txt");
    Create({".Trash", ".Trash/z", ".Trash/z/f.txt"});
    auto folder = Ev(kActUnlink, ".Trash/z");
    fs::remove_all(space_ / ".Trash/z");
    ASSERT_TRUE(Apply(folder));
    EXPECT_EQ(Count("full_path LIKE '/.Trash/z%'"), 0);
    EXPECT_EQ(Count(), 1);
    EXPECT_TRUE(apps_.All().empty());
  }
  {
    SCOPED_TRACE("another row holds the folder's inode");
    Exec("DELETE FROM tarve_meta_edge");
    fs::create_directories(space_ / "c");
    Write("c/f");
    Create({"c", "c/f"});
    Exec("INSERT INTO tarve_meta_edge (inode, parent, type, name, full_path, parent_path) "
         "VALUES (?, ?, 2, 'c2', '/c2', '/')",
         {int64_t(Ino("c")), int64_t(root_ino_)});
    auto folder = Ev(kActUnlink, "c");
    fs::remove_all(space_ / "c");
    EXPECT_FALSE(Apply(folder));
    EXPECT_TRUE(Rows().contains("/c/f"));
  }
}

TEST_F(MetaEventsTest, WriteFinishedUpdatesEveryHardLinkAndToleratesGoneFiles) {
  fs::create_directories(space_ / "d");
  Write("d/a.png", std::string(3 * 1024 * 1024, 'x'));
  fs::create_hard_link(space_ / "d/a.png", space_ / "d/b.png");
  Create({"d", "d/a.png", "d/b.png"});
  EXPECT_EQ(Rows()["/d/a.png"].length, 0);
  auto w = Ev(kActWriteFinished, "d/a.png");
  w.fullPath.clear();
  w.name.clear();
  w.parentIno = 0;
  ASSERT_TRUE(Apply(w));
  auto rows = Rows();
  EXPECT_EQ(rows["/d/a.png"].length, 3 * 1024 * 1024);
  EXPECT_EQ(rows["/d/b.png"].length, 3 * 1024 * 1024);
  EXPECT_TRUE(rows["/d/a.png"].has_avatar);
  ASSERT_TRUE(Eventually([&] { return apps_.All().size() == 1; }));
  EXPECT_EQ(apps_.All()[0].Action, kAppAdd);
  EXPECT_EQ(apps_.All()[0].FullPath, "/d/a.png");
  EXPECT_TRUE(apps_.All()[0].WithAvatar);

  // A file removed before its write-finished event: applied, nothing changes.
  fs::remove(space_ / "d/a.png");
  fs::remove(space_ / "d/b.png");
  EXPECT_TRUE(Apply(w));
  EXPECT_EQ(Rows()["/d/a.png"].length, 3 * 1024 * 1024);
}

// A write-finished event whose file moved with its folder: before the folder's rename
// is applied it waits; after it, before the subtree update reached the file's row, the
// file is found at its place now through its parents, and its size is recorded.
TEST_F(MetaEventsTest, WriteFinishedFindsAFileThatMovedWithItsFolder) {
  fs::create_directories(space_ / "d/s");
  Write("d/s/a.txt", "hello");
  Create({"d", "d/s", "d/s/a.txt"});
  fs::rename(space_ / "d", space_ / "e");
  auto w = Ev(kActWriteFinished, "e/s/a.txt");
  w.fullPath.clear();
  w.name.clear();
  w.parentIno = 0;
  // Before the folder's own rename is applied the file cannot be found: it waits.
  EXPECT_FALSE(Apply(w));
  auto r = RenameEv("d", "e");
  ASSERT_TRUE(Apply(r));  // the folder's row moves; the rows below wait for the subtree event
  ASSERT_TRUE(Apply(w));
  EXPECT_EQ(Rows()["/d/s/a.txt"].length, 5);
  ASSERT_TRUE(Eventually([&] { return !apps_.All().empty(); }));
  EXPECT_EQ(apps_.All().back().FullPath, "/e/s/a.txt");
  auto sub = SubtreeEv(r, "d", "e");
  ASSERT_TRUE(Apply(sub));
  EXPECT_EQ(Rows()["/e/s/a.txt"].length, 5);
}

}  // namespace
}  // namespace tvl::fsevent::testing
