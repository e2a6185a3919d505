/*
 * Exercises the file operations of one space, through TarveFS and through sessions from
 * TvlFSHandler, on real folders below a temporary root. Tests prepare files directly on the host
 * with WriteHost, act through the space, and then check the result on the host with ReadHost and
 * ModeOf, so an operation is not judged by its own report alone. A folder beside the space holds a
 * file that the link tests must leave unread and unchanged. The fixture fixes the process umask
 * and restores it afterwards, because the mode checks depend on it.
 */
#include "os/internal/osservice/vfs/tarve_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "os/internal/osservice/vfs/tvlfs_handler.h"
#include "common/sutils/root.h"

namespace tvl::vfs {
namespace {

// The metadata tables a session's queries use: those of its space and pool.
TarveMeta Tables(const Session& s) { return TarveMeta{nullptr, s.GetUserGroupNamespace(), s.GetPoolName(), s.RootIno()}; }

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string ReadHost(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Makes the parent folders as needed and replaces what an existing file held.
void WriteHost(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << s;
}
// Uses lstat, so a link would give its own mode and not its target's. The mask keeps the setuid,
// setgid and sticky bits along with the permissions, so a stray one of these fails a comparison
// too.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A sandbox root with one space folder, made the way the dataset stand-in makes the
// mount folders of space datasets, and a folder outside the space.
class SpaceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvl-vfs-XXXXXX";
    root_ = mkdtemp(tmpl);
    scoped_root_.emplace(root_);
    space_ = fs::path(root_) / "home/alice/main/syspool";
    fs::create_directories(space_);
    outside_ = fs::path(root_) / "outside";
    WriteHost(outside_ / "secret", "secret");
    ::chmod((outside_ / "secret").c_str(), 0600);
    // The umask belongs to the whole process, so the old one is kept for TearDown. A fixed 022
    // makes the mode tests meaningful: a plain mkdir with 0777 would end up as 0755 under it.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    // Takes the space and the outside folder together, as both lie below the temporary root.
    fs::remove_all(root_);
    scoped_root_.reset();
  }
  std::string root_;
  std::optional<::tvl::sutils::ScopedRoot> scoped_root_;
  fs::path space_, outside_;
  mode_t old_umask_ = 0;
  osentity::UserGroupNamespace ugn_{"alice", "", "main"};
  // Built with the fixture, before SetUp sets the root, so the space's path has to be worked out
  // when an operation runs and not in the constructor. It is initialised from ugn_, which
  // therefore must be declared first.
  TarveFS fs_{ugn_, ""};
};

TEST_F(SpaceFixture, PathsThatClimbStayInsideTheSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/a/../../etc", "/etc"}, {"../x", "/x"}, {"/x/", "/x"}, {"", ""}, {"/", ""}, {"../../../etc/passwd", "/etc/passwd"},
      {"a//b/./c", "/a/b/c"},
  };
  for (const auto& c : cases) {
    // A ".." at the top is dropped instead of leaving the space: in "/a/../../etc" the first one
    // cancels "a", the second has nothing left to cancel, and "/etc" remains. Both "" and "/" give
    // the space folder without a trailing slash.
    EXPECT_EQ(fs_.RealPath(c.in), space_.string() + c.want) << c.in;
  }
  // Stat of a climbing path looks inside the space, never at the host's /etc.
  EXPECT_FALSE(fs_.Stat("/../../../../etc/passwd"));
  // With an etc/passwd of its own in the space, the climbing path must now find that one: its size
  // is 4, the length of "mine".
  ASSERT_TRUE(fs_.MkdirAll("/etc", 0755));
  ASSERT_TRUE(fs_.WriteFile("/etc/passwd", "mine", 0644));
  EXPECT_EQ(ReadHost(space_ / "etc/passwd"), "mine");
  auto st = fs_.Stat("/a/../../../etc/passwd");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_size, 4);

  TvlFSHandler h(nullptr);
  auto s = h.GetSession(ugn_, "");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->GetRealPath(), space_.string());
  // The parts are joined before the path is cleaned, so a climbing first part cannot lift the
  // second out of the space.
  EXPECT_EQ((*s)->GetRealPath({"../../..", "etc"}), (space_ / "etc").string());
  EXPECT_EQ(space_.filename(), "syspool");  // no pool name: the system pool
}

TEST_F(SpaceFixture, LinksOutOfTheSpaceAreNeverFollowed) {
  fs::create_symlink(outside_, space_ / "out");
  fs::create_symlink(outside_ / "secret", space_ / "outfile");
  // Four steps up from the space folder pass main, alice and home and reach the temporary root, so
  // this relative link really does lead to the secret.
  fs::create_symlink("../../../../outside/secret", space_ / "relout");
  fs::create_directories(space_ / "docs");
  WriteHost(space_ / "docs/in.txt", "inside");
  fs::create_symlink("docs/in.txt", space_ / "inlink");

  // Covers a link as the last part of the path, as a folder in the middle of it, and in relative
  // form.
  for (std::string p : {"/out", "/out/secret", "/outfile", "/relout"}) {
    EXPECT_FALSE(fs_.Stat(p)) << p;
    EXPECT_FALSE(fs_.ReadFile(p)) << p;
    EXPECT_FALSE(fs_.Open(p)) << p;
    EXPECT_FALSE(fs_.WriteFile(p, "owned", 0666)) << p;
    EXPECT_FALSE(fs_.Chmod(p, 0777)) << p;
    EXPECT_FALSE(fs_.Chtimes(p, 1000, 1000)) << p;
    EXPECT_FALSE(fs_.Copy(p, "")) << p;
    EXPECT_FALSE(fs_.Copy(p, "/copied")) << p;
  }
  EXPECT_FALSE(fs_.Create("/out/new"));
  EXPECT_FALSE(fs_.Mkdir("/out/newdir", 0755));
  EXPECT_FALSE(fs_.Rename("/docs/in.txt", "/out/in.txt"));
  EXPECT_FALSE(fs_.ReadDir("/out"));
  EXPECT_EQ(ReadHost(outside_ / "secret"), "secret");
  EXPECT_EQ(ModeOf(outside_ / "secret"), 0600u);
  // Still a single entry, the secret itself, so the refused Create, Mkdir and Rename left nothing
  // behind outside.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(space_ / "copied"));
  EXPECT_FALSE(fs::exists(space_ / "outfile_副本"));

  // A link that stays inside works.
  auto in = fs_.ReadFile("/inlink");
  ASSERT_TRUE(in);
  EXPECT_EQ(*in, "inside");

  // Removing a link removes the link, not what it points to.
  ASSERT_TRUE(fs_.RemoveAll("/out"));
  ASSERT_TRUE(fs_.Remove("/outfile"));
  EXPECT_EQ(ReadHost(outside_ / "secret"), "secret");

  // A folder copy carries a link inside it as a link.
  fs::create_directories(space_ / "tree");
  // Following this link during the copy would place the secret's contents inside the space, so the
  // copy must recreate the link itself.
  fs::create_symlink(outside_ / "secret", space_ / "tree/leak");
  ASSERT_TRUE(fs_.Copy("/tree", ""));
  EXPECT_TRUE(fs::is_symlink(space_ / "tree_副本/leak"));
}

// Under the 022 umask plain calls would give 0755 for 0777 and 0644 for 0664. The requested modes
// must arrive whole, and MkdirAll must apply its mode to the parents it makes as well.
TEST_F(SpaceFixture, ModesAreExactAndTheUmaskStays) {
  ASSERT_TRUE(fs_.Mkdir("/open", 0777));
  ASSERT_TRUE(fs_.MkdirAll("/x/y/z", 0775));
  auto f = fs_.Create("/open/f.txt");
  ASSERT_TRUE(f);
  ASSERT_TRUE(fs_.WriteFile("/open/w.txt", "w", 0664));
  auto of = fs_.OpenFile("/open/o.txt", O_WRONLY | O_CREAT, 0606);
  ASSERT_TRUE(of);
  EXPECT_EQ(ModeOf(space_ / "open"), 0777u);
  EXPECT_EQ(ModeOf(space_ / "x"), 0775u);
  EXPECT_EQ(ModeOf(space_ / "x/y/z"), 0775u);
  EXPECT_EQ(ModeOf(space_ / "open/f.txt"), 0666u);
  EXPECT_EQ(ModeOf(space_ / "open/w.txt"), 0664u);
  EXPECT_EQ(ModeOf(space_ / "open/o.txt"), 0606u);
  ASSERT_TRUE(fs_.Chmod("/open/w.txt", 0640));
  EXPECT_EQ(ModeOf(space_ / "open/w.txt"), 0640u);
  // Opening an existing file keeps its mode.
  ASSERT_TRUE(fs_.WriteFile("/open/w.txt", "again", 0777));
  EXPECT_EQ(ModeOf(space_ / "open/w.txt"), 0640u);
  // The mask can be read just by setting it, so the same value is set again and the returned one
  // is checked. Operations that had changed the process umask and left it so would show here.
  mode_t now = ::umask(022);
  EXPECT_EQ(now, 022u);
  // Mkdir of an existing folder is the file system's error; MkdirAll is not.
  auto again = fs_.Mkdir("/open", 0777);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().msg.find("mkdir " + (space_ / "open").string()), std::string::npos) << again.error().msg;
  EXPECT_TRUE(fs_.MkdirAll("/open", 0777));
}

TEST_F(SpaceFixture, TrashKeepsEveryEntryOfOneName) {
  for (int i = 0; i < 3; ++i) WriteHost(space_ / ("d" + std::to_string(i)) / "a.txt", "v" + std::to_string(i));
  std::set<uint64_t> inodes;
  for (int i = 0; i < 3; ++i) {
    struct stat st {};
    // The inode is taken before the move, since the old path is gone afterwards. A rename within
    // one file system keeps the inode, so RenameToTrash must return the same number.
    ASSERT_EQ(::stat((space_ / ("d" + std::to_string(i)) / "a.txt").c_str(), &st), 0);
    auto ino = fs_.RenameToTrash("/d" + std::to_string(i) + "/a.txt");
    ASSERT_TRUE(ino) << ino.error().msg;
    EXPECT_EQ(*ino, st.st_ino);
    inodes.insert(*ino);
  }
  EXPECT_EQ(ModeOf(space_ / ".Trash"), 0755u);
  std::set<std::string> contents, names;
  for (const auto& e : fs::directory_iterator(space_ / ".Trash")) {
    contents.insert(ReadHost(e.path()));
    names.insert(e.path().filename());
  }
  // Three different contents in the trash prove that no entry replaced another of the same name.
  EXPECT_EQ(contents, (std::set<std::string>{"v0", "v1", "v2"}));
  EXPECT_TRUE(names.contains("a.txt"));
  // One entry keeps the plain name and the others get the time. The shortest such name is 14
  // characters: 2 for "a ", 8 for the time and 4 for ".txt".
  for (const auto& n : names) {
    if (n == "a.txt") continue;
    // "a HH.MM.SS.txt" or "a HH.MM.SS-N.txt"
    EXPECT_TRUE(n.starts_with("a ") && n.ends_with(".txt") && n.size() >= 14) << n;
  }
  // A folder goes whole; its inode is returned.
  WriteHost(space_ / "dir/sub/f", "f");
  struct stat dst {};
  ASSERT_EQ(::stat((space_ / "dir").c_str(), &dst), 0);
  auto dino = fs_.RenameToTrash("/dir");
  ASSERT_TRUE(dino);
  EXPECT_EQ(*dino, dst.st_ino);
  EXPECT_EQ(ReadHost(space_ / ".Trash/dir/sub/f"), "f");
  // The space folder itself cannot go into its own trash.
  EXPECT_FALSE(fs_.RenameToTrash("/"));
  EXPECT_FALSE(fs_.RenameToTrash("/missing"));

  ASSERT_TRUE(fs_.EmptyTrash());
  EXPECT_FALSE(fs::exists(space_ / ".Trash"));
  // Emptying a trash that does not exist is a success, so callers need not check for it first.
  EXPECT_TRUE(fs_.EmptyTrash());
}

TEST_F(SpaceFixture, RenameNeverReplacesAndMakesTheFolder) {
  WriteHost(space_ / "a.txt", "a");
  WriteHost(space_ / "b.txt", "b");
  // The plain rename call would silently replace b.txt. Here the move must fail and leave both
  // files as they were.
  auto r = fs_.Rename("/a.txt", "/b.txt");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().msg.find("exists"), std::string::npos) << r.error().msg;
  EXPECT_EQ(ReadHost(space_ / "a.txt"), "a");
  EXPECT_EQ(ReadHost(space_ / "b.txt"), "b");
  ASSERT_TRUE(fs_.Rename("/a.txt", "/new/deep/a.txt"));
  EXPECT_EQ(ReadHost(space_ / "new/deep/a.txt"), "a");
  EXPECT_EQ(ModeOf(space_ / "new"), 0755u);
  EXPECT_EQ(ModeOf(space_ / "new/deep"), 0755u);
}

TEST_F(SpaceFixture, CopyPicksAFreeNameBesideItsSource) {
  // The suffix goes before the last extension, followed by a number when the name is taken: with
  // the plain copy and copy 1 present, photo.jpg gets 2. In ".bashrc" the last dot comes first, so
  // the part before it is empty and the suffix leads the name.
  struct Case {
    std::string src;
    std::vector<std::string> existing;
    std::string want;
  } cases[] = {
      {"/x/photo.jpg", {"photo_副本.jpg", "photo_副本1.jpg"}, "photo_副本2.jpg"},
      {"/x/README", {}, "README_副本"},
      {"/x/.bashrc", {}, "_副本.bashrc"},
      {"/x/a.tar.gz", {}, "a.tar_副本.gz"},
  };
  for (const auto& c : cases) {
    // The leading slash is cut because joining a std::filesystem path with an absolute one
    // discards the left side, and the file would land outside the space.
    WriteHost(space_ / c.src.substr(1), "data:" + c.src);
    for (const auto& e : c.existing) WriteHost(space_ / "x" / e, "old");
    ASSERT_TRUE(fs_.Copy(c.src, "")) << c.src;
    EXPECT_EQ(ReadHost(space_ / "x" / c.want), "data:" + c.src) << c.src;
  }
  for (const auto& e : {"photo_副本.jpg", "photo_副本1.jpg"}) EXPECT_EQ(ReadHost(space_ / "x" / e), "old");
  // A folder tree, and a given destination.
  WriteHost(space_ / "t/u/v.txt", "v");
  ASSERT_TRUE(fs_.Copy("/t", ""));
  EXPECT_EQ(ReadHost(space_ / "t_副本/u/v.txt"), "v");
  ASSERT_TRUE(fs_.Copy("/t/u/v.txt", "/w.txt"));
  EXPECT_EQ(ReadHost(space_ / "w.txt"), "v");
  EXPECT_FALSE(fs_.Copy("/missing", ""));
}

TEST_F(SpaceFixture, ChtimesKeepsMilliseconds) {
  WriteHost(space_ / "f", "f");
  // The access time comes first, then the modification time, both in milliseconds: 1700000000123
  // splits into 1700000000 seconds and 123 * 1000000 nanoseconds. The two values differ, so
  // swapping them would fail the checks.
  ASSERT_TRUE(fs_.Chtimes("/f", 1700000000123, 1600000000456));
  struct stat st {};
  ASSERT_EQ(::stat((space_ / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 123000000);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 456000000);
}

TEST_F(SpaceFixture, RemoveNamesWhatItCouldNotRemove) {
  WriteHost(space_ / "full/f", "f");
  // Remove takes a single entry and fails on a folder that is not empty; RemoveAll below takes
  // whole trees and accepts a path that does not exist.
  auto r = fs_.Remove("/full");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().msg.find((space_ / "full").string()), std::string::npos) << r.error().msg;
  ASSERT_TRUE(fs_.Remove("/full/f"));
  ASSERT_TRUE(fs_.Remove("/full"));
  EXPECT_TRUE(fs_.RemoveAll("/gone"));
  WriteHost(space_ / "tree/a/b/c", "c");
  ASSERT_TRUE(fs_.RemoveAll("/tree"));
  EXPECT_FALSE(fs::exists(space_ / "tree"));
  // An unremovable entry is named: a read-only folder holding a file.
  if (::geteuid() != 0) {
    // Removing an entry needs write permission on its folder, so a 0555 inner folder protects the
    // file in it. Root is not bound by these bits, so the case is left out for it.
    WriteHost(space_ / "ro/inner/f", "f");
    ::chmod((space_ / "ro/inner").c_str(), 0555);
    auto ra = fs_.RemoveAll("/ro");
    ::chmod((space_ / "ro/inner").c_str(), 0755);
    // Asserted after the mode is restored: a failure ends the test at once, and TearDown could not
    // delete a folder that was still read-only.
    ASSERT_FALSE(ra);
    EXPECT_NE(ra.error().msg.find((space_ / "ro/inner/f").string()), std::string::npos) << ra.error().msg;
  }
}

TEST_F(SpaceFixture, SessionHelpers) {
  TvlFSHandler h(nullptr);
  auto s = h.GetSession(ugn_, "syspool");
  ASSERT_TRUE(s);
  WriteHost(space_ / "docs/f.txt", "f");
  // FileExists is false for a folder, while PathExist accepts either kind.
  EXPECT_FALSE((*s)->FileExists("/docs"));
  EXPECT_TRUE((*s)->PathExist("/docs"));
  EXPECT_TRUE((*s)->FileExists("/docs/f.txt"));
  EXPECT_EQ((*s)->GetCachePath("/missing"), "");
  struct stat st {};
  ASSERT_EQ(::stat((space_ / "docs/f.txt").c_str(), &st), 0);
  std::string cache = (*s)->GetCachePath("/docs/f.txt");
  // The cache path ends in the file's inode number, so it has none to give for a missing file and
  // returns an empty string.
  EXPECT_TRUE(cache.ends_with("/" + std::to_string(st.st_ino))) << cache;
  (*s)->EnsureDirExist({"/Photos", "/a/b"});
  EXPECT_EQ(ModeOf(space_ / "a/b"), 0755u);
  ASSERT_EQ(::stat(space_.c_str(), &st), 0);
  EXPECT_EQ((*s)->RootIno(), st.st_ino);
  EXPECT_EQ(TvlFSHandler::GetFSRootIno(ugn_, "pool-a1b"), kMissingRootIno);
  // A session can be made for an owner whose space folder does not exist; its root inode is then
  // the marker value and not an error.
  EXPECT_EQ(h.GetSession({"bob", "", "main"}, "")->get()->RootIno(), kMissingRootIno);
}

TEST_F(SpaceFixture, HostileOwnersAndPoolsAreRefusedBeforeAnyPath) {
  TvlFSHandler h(nullptr);
  struct Case {
    std::string user, group, ns, pool;
  } cases[] = {
      {"../../etc", "", "main", ""}, {"alice", "", "../x", ""}, {"alice", "g/..", "main", ""},
      {"alice", "", "main", "../../etc"}, {"alice", "", "main", "tank\"; DROP TABLE x; --"}, {"", "", "main", ""},
      {"alice", "", "main", "a/b"},
  };
  // An empty user is refused, while the accepted call below has a blank group, so not every field
  // is required. The pool must be checked as strictly as the owner, since it ends up in table
  // names as well as in paths.
  for (const auto& c : cases) {
    EXPECT_FALSE(h.GetSessionFromHeaders(c.user, c.group, c.ns, c.pool)) << c.user << "|" << c.group << "|" << c.ns << "|" << c.pool;
  }
  // Blanks around the values are trimmed before they are checked, so "  alice " is stored as
  // "alice".
  auto ok = h.GetSessionFromHeaders("  alice ", " ", "main\t", "pool-a1b");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->GetUserGroupNamespace().Username, "alice");
  EXPECT_EQ(Tables(**ok).EdgeTable(), "tarve_meta_edge_pool-a1b");
}

}  // namespace
}  // namespace tvl::vfs
