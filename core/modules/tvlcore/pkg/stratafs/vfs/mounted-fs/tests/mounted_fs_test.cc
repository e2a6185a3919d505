// The host-directory backend: confinement to its root, records, listings.
#include "core/modules/tvlcore/pkg/stratafs/vfs/mounted-fs/mounted_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/sutils/testing/sandbox_root.h"

namespace tvl::stratafs::mountedfs {
namespace {

namespace stdfs = std::filesystem;

// Builds a scratch tree with two users' pool folders side by side and a backend assembled on the
// first one only, so a test can tell a refused path from a missing one: the other user's file
// really exists on disk.
class MountedFSTest : public sutils::testing::SandboxRootTest {
 protected:
  void SetUp() override {
    SandboxRootTest::SetUp();
    // Host path of the space. Tests use it to change or inspect the disk directly, while calls on
    // fs_ take paths relative to the space.
    space_ = root_ + "/home/alice/main/syspool";
    stdfs::create_directories(space_ + "/docs/sub");
    Put("/docs/a.txt", "hello");
    Put("/secret-outside-sibling.txt", "x");  // inside the space, for the inside link
    // Outside the space: the pool folder of another user.
    stdfs::create_directories(root_ + "/home/bob/main/syspool");
    // The stream is a temporary, so it is flushed and closed at the end of the statement and the
    // text is on disk before the next step.
    std::ofstream(root_ + "/home/bob/main/syspool/private.txt") << "bob's";
    ASSERT_TRUE(fs_.Assemble("syspool", {{"storageType", "pool-raw"}, {"root", "/home/alice/main/syspool"}}));
  }
  // Writes straight to the host, not through the backend. The parent folder must exist, since a
  // failed open is not reported here.
  void Put(const std::string& rel, const std::string& text) { std::ofstream(space_ + rel) << text; }
  std::string space_;
  MountedFS fs_;
};

// The uuid may come from the argument or from the configuration. With both given the configuration
// wins, so "arg" becomes "json" on the last good call.
TEST_F(MountedFSTest, AssembleNeedsTypeUuidAndRoot) {
  MountedFS m;
  EXPECT_EQ(m.Assemble("", {{"storageType", "usb"}, {"root", "/mnt/x"}}).error().msg, "invalid argument");
  ASSERT_TRUE(m.Assemble("arg", {{"storageType", "usb"}, {"root", "/mnt/x"}}));
  EXPECT_EQ(m.UUID(), "arg");
  ASSERT_TRUE(m.Assemble("arg", {{"storageType", "usb"}, {"root", "/mnt/x"}, {"uuid", "json"}}));
  EXPECT_EQ(m.UUID(), "json");
  // A bare JSON string has no members to read and must come back as an error.
  EXPECT_FALSE(m.Assemble("arg", "not an object"));
}

// Each path is tried through four calls, because opening, describing, reading and listing each
// need the same confinement.
TEST_F(MountedFSTest, PathsNeverLeaveTheRoot) {
  stdfs::create_symlink(root_ + "/home/bob/main/syspool/private.txt", space_ + "/abs-link");
  // From /home/alice/main/syspool three steps up is /home, so this link reaches bob's existing
  // file. A failure below therefore shows confinement and not a dangling link.
  stdfs::create_symlink("../../../bob/main/syspool/private.txt", space_ + "/rel-out-link");
  stdfs::create_symlink("../../../bob/main/syspool", space_ + "/dir-out-link");
  stdfs::create_symlink("/etc", space_ + "/etc-link");
  struct Case {
    std::string path;
  } cases[] = {{"/../../../bob/main/syspool/private.txt"}, {"../bob/private.txt"}, {"/abs-link"},
               {"/rel-out-link"}, {"/dir-out-link/private.txt"}, {"/etc-link/passwd"},
               {std::string("/docs/a.txt\0/../../x", 20)}, {"/" + std::string(300, 'n')},
               {"/" + std::string(5000, 'a')}};
  // The case with an embedded NUL is built with an explicit length of 20, otherwise the string
  // would stop at "/docs/a.txt" and name a valid file. The two long names exceed the usual Linux
  // limit of 255 bytes for one component.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto f = fs_.Open(c.path);
    EXPECT_FALSE(f);
    EXPECT_FALSE(fs_.Stat(c.path));
    EXPECT_FALSE(fs_.ReadFile(c.path));
    EXPECT_FALSE(fs_.ReadDir(c.path));
  }
  // ".." at the top stays at the root: the space's own docs folder.
  auto d = fs_.Stat("/../docs/../docs");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->IsDir);
  // Removing through a link out of the space removes the link, not its target.
  ASSERT_TRUE(fs_.RemoveAll("/dir-out-link"));
  // Bob's file must survive: a removal that followed the link would have emptied his folder.
  EXPECT_TRUE(stdfs::exists(root_ + "/home/bob/main/syspool/private.txt"));
  EXPECT_FALSE(fs_.Mkdir("/dir-out-link2/x", 0755));
}

// Opening and Stat follow a link whose target stays in the space, but a listing describes the link
// itself. The same folder link is thus a folder to Stat and not a folder in the page.
TEST_F(MountedFSTest, LinksInsideTheRootAreFollowedAndListedAsLinks) {
  stdfs::create_symlink("docs/a.txt", space_ + "/inside-link");
  stdfs::create_symlink("docs", space_ + "/inside-dir-link");
  auto c = fs_.ReadFile("/inside-link");
  ASSERT_TRUE(c) << c.error().msg;
  EXPECT_EQ(*c, "hello");
  auto st = fs_.Stat("/inside-dir-link");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->IsDir);
  osentity::FileListOptionsV2 o;
  o.PUFI = "/ufi/pool-raw/syspool/";
  auto page = fs_.ReadDirInfo(o);
  ASSERT_TRUE(page) << page.error().msg;
  // Without this flag the test would pass when the link is absent from the page, as the checks in
  // the loop would never run.
  bool seen = false;
  for (const auto& e : page->Entries) {
    if (e.Name == "inside-dir-link") {
      seen = true;
      EXPECT_FALSE(e.IsDir);
      EXPECT_EQ(e.Type, 7);
    }
  }
  EXPECT_TRUE(seen);
}

// "/" and "" are different questions: "/" gives a fixed record with id 0 and time 0, while ""
// describes the real host folder under the name of the space.
TEST_F(MountedFSTest, StatRecords) {
  auto root = fs_.Stat("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Name, "/");
  EXPECT_EQ(root->Id, 0u);
  EXPECT_EQ(root->Mtime, 0);
  EXPECT_EQ(root->UFI, "/ufi/pool-raw/syspool");
  auto self = fs_.Stat("");
  ASSERT_TRUE(self);
  EXPECT_EQ(self->Name, "syspool");
  EXPECT_NE(self->Id, 0u);
  auto f = fs_.Stat("/docs/a.txt");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Name, "a.txt");
  EXPECT_EQ(f->Size, 5);
  EXPECT_EQ(f->Type, 1);
  EXPECT_EQ(f->Mime, "text/plain; charset=utf-8");
  EXPECT_EQ(f->UFI, "/ufi/pool-raw/syspool/docs/a.txt");
  EXPECT_EQ(f->PUFI, "/ufi/pool-raw/syspool/docs");
  // The parent of a top-level entry is the space itself, written without a trailing slash.
  auto top = fs_.Stat("/docs");
  EXPECT_EQ(top->PUFI, "/ufi/pool-raw/syspool");
  EXPECT_TRUE(top->Mime.empty());
  // A named pipe is described at once, without waiting for a writer.
  ASSERT_EQ(::mkfifo((space_ + "/docs/pipe").c_str(), 0644), 0);
  auto pipe = fs_.Stat("/docs/pipe");
  ASSERT_TRUE(pipe);
  EXPECT_EQ(pipe->Type, 5);
}

// One file is taken through create, write, rename, time change and removal, so each step depends
// on the one before it.
TEST_F(MountedFSTest, WritesStayInside) {
  ASSERT_TRUE(fs_.MkdirAll("/n/e/s/t", 0755));
  auto f = fs_.Create("/n/e/s/t/new.bin");
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Write("abc"));
  ASSERT_TRUE((*f)->Close());
  ASSERT_TRUE(fs_.Rename("/n/e/s/t/new.bin", "/n/moved.bin"));
  EXPECT_EQ(*fs_.ReadFile("/n/moved.bin"), "abc");
  ASSERT_TRUE(fs_.Chtimes("/n/moved.bin", 1000, 2000));
  // The second argument of Chtimes is the modification time; the first, 1000, must not show up
  // here.
  EXPECT_EQ(fs_.Stat("/n/moved.bin")->Mtime, 2000);
  ASSERT_TRUE(fs_.RemoveAll("/n"));
  EXPECT_FALSE(stdfs::exists(space_ + "/n"));
  // RemoveAll of a missing path succeeds, whereas Remove of one is an error.
  EXPECT_TRUE(fs_.RemoveAll("/missing"));
  EXPECT_FALSE(fs_.Remove("/missing"));
}

// Whatever mode a caller asks for, what the backend makes or changes gets its
// permission bits only: the core runs as root, so a setuid bit would stay on a file
// whose content the caller then writes.
TEST_F(MountedFSTest, ModesNeverCarrySetuidSetgidOrSticky) {
  // umask can only be read by setting it, so it is set to a throwaway value and put back at once.
  // The process value is needed for the expected modes below.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  struct Case {
    std::string name, path;
    uint32_t asked;
    bool dir;
  } cases[] = {
      {"open, create, setuid and setgid", "/suid.bin", 06777, false},
      {"open, create, setuid", "/suid2.bin", 04755, false},
      {"open, create, sticky", "/sticky.bin", 01666, false},
      {"open, create, plain", "/plain.bin", 0640, false},
      {"mkdir, all three", "/d-all", 07777, true},
      {"mkdir, setgid", "/d-gid", 02755, true},
      {"mkdir, plain", "/d-plain", 0750, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.dir) {
      ASSERT_TRUE(fs_.Mkdir(c.path, c.asked));
    } else {
      // O_EXCL makes the call fail if the file exists, so the mode checked below is the one given
      // at creation.
      auto f = fs_.OpenFile(c.path, O_RDWR | O_CREAT | O_EXCL, c.asked);
      ASSERT_TRUE(f) << f.error().msg;
      ASSERT_TRUE((*f)->Write("x"));
      ASSERT_TRUE((*f)->Close());
    }
    // The mode is read from the host with stat, so the check does not rest on what the backend
    // reports about itself.
    struct stat st{};
    ASSERT_EQ(::stat((space_ + c.path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07000, 0u) << std::oct << st.st_mode;
    // With a umask of 022, asking for 06777 must give 0755: the top three bits are dropped, then
    // the umask clears write for group and others.
    EXPECT_EQ(st.st_mode & 0777, c.asked & 0777 & ~mask) << std::oct << st.st_mode;
  }
  // A later change of mode is held to the same bits.
  ASSERT_TRUE(fs_.Chmod("/plain.bin", 06755));
  struct stat st{};
  ASSERT_EQ(::stat((space_ + "/plain.bin").c_str(), &st), 0);
  // chmod is not subject to the umask, so the expected mode is 06755 without its special bits,
  // whatever umask the process has.
  EXPECT_EQ(st.st_mode & 07777, 0755u) << std::oct << st.st_mode;
}

// Replaces the base tree by one folder with two sub-folders, four plain files and one hidden file,
// sized from 1 to 5 bytes so that orders by size have no ties.
class ListingTest : public MountedFSTest {
 protected:
  void SetUp() override {
    MountedFSTest::SetUp();
    // The space is deleted and made again after the backend was assembled on it, so these tests
    // also need a backend that does not hold on to the old folder.
    stdfs::remove_all(space_);
    stdfs::create_directories(space_ + "/list");
    for (const char* d : {"Zeta", "alpha"}) stdfs::create_directory(space_ + "/list/" + std::string(d));
    Put("/list/B.txt", "22");
    Put("/list/a.jpg", "1");
    Put("/list/中文.txt", "4444");
    Put("/list/阿.txt", "333");
    Put("/list/.hidden", "55555");
  }
  // Lists the folder with the given options and returns the names in page order. `marker` and
  // `total` are filled only when asked for and only on success.
  std::vector<std::string> Names(osentity::FileListOptionsV2 o, std::string* marker = nullptr, int64_t* total = nullptr) {
    o.PUFI = "/ufi/pool-raw/syspool/list";
    auto p = fs_.ReadDirInfo(o);
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns one; the next line does the early return instead.
    EXPECT_TRUE(p) << p.error().msg;
    if (!p) return {};
    if (marker) *marker = p->NextMarker;
    if (total) *total = p->Total;
    std::vector<std::string> out;
    for (auto& e : p->Entries) out.push_back(e.Name);
    return out;
  }
};

// The default order compares bytes, so "Zeta" comes before "alpha" and ".hidden" before "B.txt".
// Only the order by name ignores case and uses pinyin, which puts 阿 (a) before 中 (zhong).
TEST_F(ListingTest, FiltersAndOrders) {
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    std::function<void(osentity::FileListOptionsV2&)> set;
    V want;
  } cases[] = {
      {"host order, folders first", [](auto&) {}, V{"Zeta", "alpha", "B.txt", "a.jpg", "中文.txt", "阿.txt"}},
      {"hidden shown", [](auto& o) { o.ShowHidden = true; },
       V{"Zeta", "alpha", ".hidden", "B.txt", "a.jpg", "中文.txt", "阿.txt"}},
      {"only folders", [](auto& o) { o.OnlyDir = true; }, V{"Zeta", "alpha"}},
      {"only files", [](auto& o) { o.OnlyFile = true; }, V{"B.txt", "a.jpg", "中文.txt", "阿.txt"}},
      {"name search", [](auto& o) { o.NameSearch = "txt"; }, V{"B.txt", "中文.txt", "阿.txt"}},
      {"images", [](auto& o) { o.MediaType = "image"; }, V{"a.jpg"}},
      {"size, largest first", [](auto& o) { o.OrderBy = "size"; o.OrderASC = true; o.OnlyFile = true; },
       V{"中文.txt", "阿.txt", "B.txt", "a.jpg"}},
      {"name ascending", [](auto& o) { o.OrderBy = "name"; o.OrderASC = true; o.OnlyFile = true; },
       V{"阿.txt", "中文.txt", "a.jpg", "B.txt"}},  // Han by pinyin first, then Latin without case
      {"name descending", [](auto& o) { o.OrderBy = "name"; o.OrderASC = false; o.OnlyFile = true; },
       V{"B.txt", "a.jpg", "中文.txt", "阿.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    osentity::FileListOptionsV2 o;
    c.set(o);
    EXPECT_EQ(Names(o), c.want);
  }
}

// Six entries are visible, as the hidden one is not counted. The marker is the 1-based position of
// the next entry: page 1 of 5 gives "6", page 2 of 5 holds the sixth and gives none. Page 0 acts
// as page 1, while a negative page, a size of 0 or a size of 1001 returns the whole folder.
TEST_F(ListingTest, PagesAndWholeFolder) {
  struct Case {
    int64_t page, size;
    size_t count;
    std::string marker;
  } cases[] = {
      {1, 2, 2, "3"}, {3, 2, 2, ""}, {4, 2, 0, ""}, {1, 6, 6, ""}, {1, 5, 5, "6"}, {2, 5, 1, ""},
      {0, 2, 2, "3"}, {-1, 2, 6, ""}, {1, 1001, 6, ""}, {1, 0, 6, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.page << "/" << c.size);
    osentity::FileListOptionsV2 o;
    o.Page = c.page;
    o.PageSize = c.size;
    std::string marker;
    int64_t total = 0;
    EXPECT_EQ(Names(o, &marker, &total).size(), c.count);
    EXPECT_EQ(marker, c.marker);
    // The total does not depend on the page, so even page 4 of 2, which is empty, reports 6.
    EXPECT_EQ(total, 6);
  }
  osentity::FileListOptionsV2 bad;
  bad.PUFI = "not a ufi";
  EXPECT_FALSE(fs_.ReadDirInfo(bad));
  // A folder that is missing or a file fails in the caller's words.
  for (const char* p : {"/ufi/pool-raw/syspool/missing", "/ufi/pool-raw/syspool/list/阿.txt"}) {
    bad.PUFI = p;
    auto r = fs_.ReadDirInfo(bad);
    ASSERT_FALSE(r) << p;
    // Both cases must carry the same message key: a file that is asked for as a folder is reported
    // like a path that does not exist.
    EXPECT_EQ(r.error().i18n_key, kKeyPathNotExist) << p;
  }
}

// Maps a storage type, id and path to a host path without touching the disk. The id becomes one
// path component, so "..", "a/b" and an empty id are refused, while ".." inside the path is only
// cut off at the space's root.
TEST(RealPathTest, Table) {
  osentity::UserGroupNamespace alice{"alice", "alice", "main"};
  struct Case {
    std::string type, uuid, path, want;
  } cases[] = {
      {"usb", "ABCD", "/photos", "/mnt/ABCD/photos"},
      {"pool-raw", "syspool", "/../../x", "/home/alice/main/syspool/x"},
      {"pool-trash", "syspool", "/", "不支持此类型存储"},
      {"usb", "..", "/", "invalid argument"},
      {"usb", "a/b", "/", "invalid argument"},
      {"usb", "", "/", "invalid argument"},
  };
  for (const auto& c : cases) {
    auto r = RealPath(alice, c.type, c.uuid, c.path);
    // One column holds the expected path or the expected error text, so a case that fails for
    // another reason is caught as well.
    EXPECT_EQ(r ? *r : r.error().msg, c.want) << c.type << " " << c.uuid;
  }
  // The namespace's names become path components too and are held to the same rule.
  EXPECT_FALSE(RealPath({"../x", "", "main"}, "pool-raw", "syspool", "/"));
}

}  // namespace
}  // namespace tvl::stratafs::mountedfs
