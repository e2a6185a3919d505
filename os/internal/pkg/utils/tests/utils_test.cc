/*
 * Checks the OS helpers against a throwaway root folder: each fixture test writes the appliance
 * files it needs, calls a helper and reads the files back. The hosts-file tests compare either
 * parsed entries or the raw text; raw equality also proves that no rewrite took place, because a
 * rewrite pads the address column. The process tests fork real children and depend on which root a
 * process belongs to. The tests without the fixture cover path classification, bay numbering and
 * the buffer pool, which need no files.
 */
#include "os/internal/pkg/utils/utils.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "common/sutils/testing/sandbox_root.h"

namespace tvl::osutils {
namespace {

namespace fs = std::filesystem;

// Gives the hosts tests a view of the file that ignores column padding, so they state only which
// address carries which name and in what order.
class Root : public sutils::testing::SandboxRootTest {
 protected:
  // Host entries of the hosts file as "ip name" pairs, comments and blanks skipped.
  std::vector<std::string> Entries() {
    std::vector<std::string> out;
    std::istringstream in(Read("/etc/hosts"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream f(line);
      std::string ip, name;
      f >> ip;
      while (f >> name) out.push_back(ip + " " + name);
    }
    return out;
  }
};

// "/docs/.git/config" is visible because only the first part and the last part of a path are
// looked at; a dot folder in between does not hide what it holds.
TEST(IgnoreStatus, ClassifiesSpacePaths) {
  struct Case {
    std::string path;
    int want;
  } cases[] = {
      {"", kVisible},           {"/.Trash", kTrash},        {"/.Trash-1000", kTrash},
      {"/.Trash-1000/a", kTrash}, {"/.Tras", kHidden},       {"/docs/.env", kHidden},
      {"/docs/a.txt", kVisible}, {"/docs/.git/config", kVisible}, {"/a.b/c", kVisible},
  };
  for (const auto& c : cases) EXPECT_EQ(GetFileIgnoreStatus(c.path), c.want) << c.path;
}

// A board that lists bays replaces the default numbering as a whole: the second map has three
// entries, not eight with three changed.
TEST(BayMap, FromBoardOrEightDefaultBays) {
  product::MainBoard empty;
  auto m = SataSlotNumMapOf(empty);
  ASSERT_EQ(m.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(m[std::to_string(i) + ":0:0:0"], i + 1);

  product::MainBoard b;
  b.Sata = {{"4:0:0:0", 1, {}}, {"3:0:0:0", 2, {}}, {"0:0:0:0", 5, {}}};
  auto m2 = SataSlotNumMapOf(b);
  EXPECT_EQ(m2, (SataSlotMap{{"4:0:0:0", 1}, {"3:0:0:0", 2}, {"0:0:0:0", 5}}));
}

// A disk's bay as both disk routes number it: the board's own bays when it lists them,
// the eight default bays by SCSI host otherwise, 0 when there is no bay to name.
TEST_F(Root, SataSlotNumOfFollowsTheBoardConfiguration) {
  const std::string board = "main-board:\n  sata:\n    - {hctl: \"4:0:0:0\", slotNum: 1}\n"
                            "    - {hctl: \"5:0:0:0\", slotNum: 2}\n";
  struct Case {
    const char* name;
    std::optional<std::string> config;  // none: no board configuration file
    std::string hctl;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"listed bay", board, "5:0:0:0", 2},
      {"address the board does not list", board, "0:0:0:0", 0},
      {"empty address", board, "", 0},
      {"no file: host 0 is bay 1", std::nullopt, "0:0:0:0", 1},
      {"no file: host 3 is bay 4", std::nullopt, "3:0:0:0", 4},
      {"no file: beyond the eight bays", std::nullopt, "8:0:0:0", 0},
      {"no file: not a first channel", std::nullopt, "0:1:0:0", 0},
      {"empty sata list: default bays", std::string("main-board:\n  name: X\n"), "7:0:0:0", 8},
      {"malformed file", std::string("main-board: [unclosed\n"), "0:0:0:0", 0},
  };
  for (const auto& c : cases) {
    // The cases run in one process, so the configuration kept from the case before must go, or the
    // file written below would not be read.
    product::ResetCacheForTest();
    std::error_code ec;
    fs::remove(root_ + "/oem/board-config", ec);
    if (c.config) Write("/oem/board-config", *c.config);
    EXPECT_EQ(SataSlotNumOf(c.hctl), c.want) << c.name;
  }
  // Leaves no configuration from this root behind for the tests that follow.
  product::ResetCacheForTest();
}

TEST_F(Root, SetHostnameMovesHostsEntries) {
  Write("/etc/hosts", "# a comment stays\n127.0.0.1   localhost\n127.0.1.1   oldbox\n192.168.1.9 nas oldbox\n");
  Write("/etc/hostname", "oldbox\n");
  ASSERT_TRUE(SetHostname("newbox"));
  EXPECT_EQ(*GetHostname(), "newbox");
  auto e = Entries();
  EXPECT_EQ(e, (std::vector<std::string>{"127.0.0.1 localhost", "192.168.1.9 nas", "127.0.0.1 newbox",
                                         "127.0.1.1 newbox"}));
  EXPECT_NE(Read("/etc/hosts").find("# a comment stays"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/etc/hosts").c_str(), &st), 0);
  // The edit replaces the file by a rename, so the old mode has to be carried over to the new
  // file.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The hosts text has a single blank after the address; any rewrite would pad it to 16 columns, so
// equal text shows that the early return was taken.
TEST_F(Root, SetHostnameToTheCurrentNameTouchesNothing) {
  const std::string hosts = "127.0.0.1 localhost\n";
  Write("/etc/hosts", hosts);
  Write("/etc/hostname", "samebox\n");
  ASSERT_TRUE(SetHostname("samebox"));
  EXPECT_EQ(Read("/etc/hosts"), hosts);
}

// The host name command runs before any hosts edit, so when it refuses the name the old entry is
// still there.
TEST_F(Root, SetHostnameRefusedByNmcliLeavesHostsAlone) {
  const std::string hosts = "127.0.1.1 oldbox\n";
  Write("/etc/hosts", hosts);
  Write("/etc/hostname", "oldbox\n");
  EXPECT_FALSE(SetHostname("bad name!"));
  EXPECT_EQ(Read("/etc/hosts"), hosts);
}

// One bad line spoils the whole file: the default text takes its place and the call still fails,
// so "box" is not added. A caller has to repeat the call to get its entry.
TEST_F(Root, BrokenHostsFileIsResetAndReported) {
  Write("/etc/hosts", "127.0.0.1 localhost\nnot-an-address somebox\n");
  auto st = AddHosts("box", "127.0.0.1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), std::string(kErrHostsFile));
  EXPECT_EQ(Read("/etc/hosts"), DefaultHostsContent());
}

// Each edit reads, changes and replaces the whole file, so two that overlapped would lose an
// entry. Nine entries are localhost plus the eight added names.
TEST_F(Root, ConcurrentHostEditsAllSurvive) {
  Write("/etc/hosts", "127.0.0.1 localhost\n");
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([i] { EXPECT_TRUE(AddHosts("h" + std::to_string(i), "10.0.0." + std::to_string(i + 1))); });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(Entries().size(), 9u);
  EXPECT_TRUE(DelHost("h3"));
  EXPECT_EQ(Entries().size(), 8u);
  // A name moves to its new address; its loopback entries stay beside it.
  EXPECT_TRUE(AddHosts("h1", "127.0.1.1"));
  EXPECT_TRUE(AddHosts("h1", "10.0.0.99"));
  auto e = Entries();
  EXPECT_EQ(std::count(e.begin(), e.end(), "10.0.0.2 h1"), 0);
  EXPECT_EQ(std::count(e.begin(), e.end(), "10.0.0.99 h1"), 1);
  EXPECT_EQ(std::count(e.begin(), e.end(), "127.0.1.1 h1"), 1);
}

// All three are refused before the file is opened: two fields in the name, a comment sign in the
// name, and an address that does not parse because of the text after it.
TEST_F(Root, HostEditsRefuseTextThatWouldBreakTheFile) {
  Write("/etc/hosts", "127.0.0.1 localhost\n");
  EXPECT_FALSE(AddHosts("two names", "127.0.0.1"));
  EXPECT_FALSE(AddHosts("x#y", "127.0.0.1"));
  EXPECT_FALSE(AddHosts("box", "127.0.0.1\n10.0.0.1"));
  EXPECT_EQ(Read("/etc/hosts"), "127.0.0.1 localhost\n");
}

// Paths must match in full, apart from trailing slashes: "/home/group/common/syspool" is a prefix
// of a mounted path and still counts as not mounted. The \040 in the third line is how the kernel
// writes a blank.
TEST_F(Root, MountPointsCompareWhole) {
  Write("/proc/self/mountinfo",
        "22 1 0:21 / / rw - ext4 /dev/vda rw\n"
        "40 22 0:40 / /home/group/common/syspool2 rw - zfs tank/a rw\n"
        "41 22 0:41 / /mnt/with\\040blank rw - zfs tank/b rw\n");
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"/home/group/common/syspool2", true}, {"/home/group/common/syspool2/", true},
      {"/home/group/common/syspool", false}, {"/home/group/common", false},
      {"/mnt/with blank", true},             {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckMountPointExist(c.path), c.want) << c.path;
}

// The mount exists only in the mountinfo text, while the folder lies on the same device as its
// parent, so this exercises the lookup by path and not the device comparison. "/home/group" stays
// because it holds the mount, yet its other child goes. Plain files directly under the home folder
// are not candidates.
TEST_F(Root, RemoveHomeDirsStopsAtMountPoints) {
  Write("/home/alice/docs/a.txt", "a");
  Write("/home/group/common/syspool/keep.txt", "data");
  Write("/home/group/other/b.txt", "b");
  Write("/home/readme.txt", "stays");
  Write("/proc/self/mountinfo", "40 22 0:40 / /home/group/common/syspool rw - zfs tank/a rw\n");
  RemoveHomeDirs();
  EXPECT_FALSE(fs::exists(root_ + "/home/alice"));
  EXPECT_FALSE(fs::exists(root_ + "/home/group/other"));
  EXPECT_EQ(Read("/home/group/common/syspool/keep.txt"), "data");
  EXPECT_EQ(Read("/home/readme.txt"), "stays");
}

TEST_F(Root, EnsureDirExistGivesExactModesWithoutTouchingTheMask) {
  // With this mask a bare mkdir for 0775 would give 0755, so the exact mode below shows that it is
  // set again after creation.
  const mode_t before = ::umask(022);
  EnsureDirExist(root_ + "/a/b/c", 0775);
  for (const char* p : {"/a", "/a/b", "/a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat((root_ + p).c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07777, 0775u) << p;
  }
  // An existing folder keeps its mode.
  ::chmod((root_ + "/a").c_str(), 0700);
  EnsureDirExist(root_ + "/a", 0755);
  struct stat st {};
  ::stat((root_ + "/a").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Unlike EnsureDirExist, this one also changes the mode of a folder that exists already.
  EnsureDockerVolumeExist(root_ + "/a");
  ::stat((root_ + "/a").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  // umask returns the previous value, so one call both restores the mask and shows that the helper
  // left it at 022.
  EXPECT_EQ(::umask(before), 022u);
}

TEST_F(Root, FileFacts) {
  Write("/f", "x");
  fs::create_symlink(root_ + "/missing", root_ + "/link");
  EXPECT_TRUE(FileExists(root_ + "/f"));
  EXPECT_FALSE(FileExists(root_));
  // The link's target does not exist, and the check follows links, so the link counts as absent.
  EXPECT_FALSE(FileExists(root_ + "/link"));
  auto mt = GetFileModifyTime(root_ + "/f");
  ASSERT_TRUE(mt);
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::llabs(now - *mt), 60000);
  struct stat st {};
  ::lstat((root_ + "/link").c_str(), &st);
  EXPECT_EQ(*GetFileInode(root_ + "/link"), st.st_ino);  // the link itself
  EXPECT_FALSE(GetFileInode(root_ + "/missing"));
  Write("/oem/tarvelle-sn", "  SN123\n");
  EXPECT_EQ(GetSN(), "SN123");
}

TEST_F(Root, KillProcessesByNameSparesItselfAndItsAncestors) {
  // The test's own process belongs to the sandbox through its working folder, so a
  // name that matches it would be killed but for the rule.
  const fs::path old = fs::current_path();
  // The child inherits this folder, which is what makes it one of the sandbox's processes.
  fs::current_path(root_);
  pid_t child = ::fork();
  if (child == 0) {
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  // The kernel's short name of the test itself goes into the pattern, so pgrep lists the test
  // process too and only the exclusion keeps it alive.
  std::string self;
  std::ifstream("/proc/self/comm") >> self;
  // Wait until the child runs sleep.
  for (int i = 0; i < 200; ++i) {
    // Between fork and exec the child still carries the test's name; the wait gives up after about
    // two seconds.
    std::string comm;
    std::ifstream(fmt::format("/proc/{}/comm", child)) >> comm;
    if (comm == "sleep") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto st = KillProcessesByName("^(sleep|" + self + ")$");
  // Moved back before the checks below, so that a fatal one cannot leave later tests working in
  // this root.
  fs::current_path(old);
  EXPECT_TRUE(st) << (st ? "" : st.error().Text());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // pgrep exits with a failure when nothing matches, so an unmatched name is an error and not an
  // empty success.
  auto none = KillProcessesByName("no-such-process-name");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Text().starts_with("failed to execute pgrep command: ")) << none.error().Text();
}

// Another sandbox root's process of the same name (its environment names that root, it
// works elsewhere) lives on; this root's dies.
TEST_F(Root, KillProcessesByNameReachesOnlyThisSandboxRoot) {
  const std::string other = "TARVELLE_ROOT=" + root_ + "-other";
  // The argument and environment arrays are built before the forks, so each child only changes
  // folder and executes.
  std::string prog = "/bin/sleep", arg = "30";
  char* argv[] = {prog.data(), arg.data(), nullptr};
  // Both children get the same environment naming the other root; only the working folder tells
  // them apart, and for the second child it outweighs the variable.
  char* envp[] = {const_cast<char*>(other.c_str()), nullptr};
  pid_t stranger = ::fork();
  if (stranger == 0) {
    if (::chdir("/") != 0) ::_exit(126);
    ::execve(prog.c_str(), argv, envp);
    ::_exit(127);
  }
  pid_t own = ::fork();
  if (own == 0) {
    if (::chdir(root_.c_str()) != 0) ::_exit(126);
    ::execve(prog.c_str(), argv, envp);
    ::_exit(127);
  }
  ASSERT_GT(stranger, 0);
  ASSERT_GT(own, 0);
  for (pid_t p : {stranger, own}) {
    for (int i = 0; i < 200; ++i) {
      std::string comm;
      std::ifstream(fmt::format("/proc/{}/comm", p)) >> comm;
      if (comm == "sleep") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  auto st = KillProcessesByName("^sleep$");
  EXPECT_TRUE(st) << (st ? "" : st.error().Text());
  int status = 0;
  ASSERT_EQ(::waitpid(own, &status, 0), own);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // With WNOHANG a result of 0 means that the child exists and has not ended.
  EXPECT_EQ(::waitpid(stranger, &status, WNOHANG), 0) << "another root's process was killed";
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

// The pool hands over the buffer itself and not a copy, so the address of its bytes identifies it
// across holders.
TEST(BufferPool, BuffersAreReused) {
  const char* a;
  const char* b;
  {
    PooledBuffer x, y;
    a = x.data();
    b = y.data();
    EXPECT_NE(a, b);  // two holders never share a buffer
    EXPECT_EQ(PooledBuffer::size(), 4096u);
  }
  // At least, not exactly, two: the pool is shared by the whole process and may hold buffers from
  // elsewhere.
  EXPECT_GE(PooledBuffersIdle(), 2u);
  PooledBuffer again;
  EXPECT_TRUE(again.data() == a || again.data() == b);
}

}  // namespace
}  // namespace tvl::osutils
