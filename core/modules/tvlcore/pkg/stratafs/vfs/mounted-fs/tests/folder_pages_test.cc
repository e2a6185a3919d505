// Pages of a large host folder from its kept name list: the same records, totals and
// markers as slices of the whole listing, each page statting only its own entries,
// and every change of the folder (through the backend or on disk) in the next page.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/jsonrec/jsonrec.h"
#include "common/sutils/testing/sandbox_root.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/mounted-fs/folder_lists.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/mounted-fs/mounted_fs.h"

namespace tvl::stratafs::mountedfs {
namespace {

namespace stdfs = std::filesystem;
using Opts = osentity::FileListOptionsV2;

constexpr int kEntries = 10000;

// Kept lists trusted as soon as the clock has passed the folder's times, so that a
// test does not wait for the settle margin; restored for the next test.
FolderLists::Limits EagerLimits() {
  FolderLists::Limits l;
  l.settle_ns = 0;
  return l;
}

class FolderPagesTest : public sutils::testing::SandboxRootTest {
 protected:
  void SetUp() override {
    SandboxRootTest::SetUp();
    space_ = root_ + "/home/alice/main/syspool";
    stdfs::create_directories(space_);
    ASSERT_TRUE(fs_.Assemble("syspool", {{"storageType", "pool-raw"}, {"root", "/home/alice/main/syspool"}}));
    ProcessFolderLists().Reset(EagerLimits());
  }
  void TearDown() override {
    ProcessFolderLists().Reset(FolderLists::Limits{});
    SandboxRootTest::TearDown();
  }

  // `n` entries in `folder`: every 97th a sub-folder, every 50th hidden, every 7th an
  // image; sizes and modification times spread so that the orders differ.
  void MakeFolder(const std::string& folder, int n) {
    std::string dir = space_ + "/" + folder;
    stdfs::create_directories(dir);
    for (int i = 0; i < n; ++i) {
      std::string name = (i % 50 == 0 ? "." : "") + std::string("e") + std::to_string((i * 7919) % 100003) +
                         (i % 7 == 0 ? ".jpg" : ".txt");
      std::string path = dir + "/" + name;
      if (i % 97 == 0) {
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
        continue;
      }
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << path;
      ASSERT_EQ(::ftruncate(fd, (i * 31) % 4096), 0);
      struct timespec ts[2] = {{1600000000 + (i * 13) % 5000, 0}, {1600000000 + (i * 17) % 5000, 0}};
      ASSERT_EQ(::futimens(fd, ts), 0);
      ::close(fd);
    }
    AwaitSettled(dir);
  }
  // Waits until the kernel's clock has moved past the folder's times, so that a list
  // made now may be kept (a change in the same tick would not show in the stamp).
  static void AwaitSettled(const std::string& dir) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    int64_t newest = std::max(st.st_ctim.tv_sec * 1'000'000'000 + st.st_ctim.tv_nsec,
                              st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec);
    for (int i = 0; i < 5000 && CoarseNowNs() <= newest; ++i) ::usleep(1000);
    ASSERT_GT(CoarseNowNs(), newest);
  }

  Result<fs::DirPage> List(const std::string& folder, Opts o, int64_t page, int64_t size) {
    o.PUFI = "/ufi/pool-raw/syspool/" + folder;
    o.Page = page;
    o.PageSize = size;
    return fs_.ReadDirInfo(o);
  }
  fs::DirPage Whole(const std::string& folder, const Opts& o) {
    auto w = List(folder, o, 1, 0);
    EXPECT_TRUE(w) << w.error().msg;
    return w ? *w : fs::DirPage{};
  }
  static std::vector<std::string> Texts(const std::vector<fs::TarveFileBasicInfoV2>& v, size_t from, size_t to) {
    std::vector<std::string> out;
    for (size_t i = from; i < to && i < v.size(); ++i) out.push_back(jsonrec::Dump(v[i]));
    return out;
  }
  static std::vector<std::string> Names(const fs::DirPage& p) {
    std::vector<std::string> out;
    for (const auto& e : p.Entries) out.push_back(e.Name);
    return out;
  }

  std::string space_;
  MountedFS fs_;
};

TEST_F(FolderPagesTest, PagesAreSlicesOfTheWholeListing) {
  MakeFolder("big", kEntries);
  struct View {
    const char* what;
    std::function<void(Opts&)> set;
  } views[] = {
      {"host order", [](Opts&) {}},
      {"name ascending, hidden shown", [](Opts& o) { o.OrderBy = "name"; o.OrderASC = true; o.ShowHidden = true; }},
      {"name descending", [](Opts& o) { o.OrderBy = "name"; o.OrderASC = false; }},
      {"size", [](Opts& o) { o.OrderBy = "size"; o.OrderASC = true; }},
      {"mtime, only files", [](Opts& o) { o.OrderBy = "mtime"; o.OnlyFile = true; }},
      {"only folders", [](Opts& o) { o.OnlyDir = true; }},
      {"images by atime", [](Opts& o) { o.MediaType = "image"; o.OrderBy = "atime"; o.OrderASC = true; }},
      {"name search", [](Opts& o) { o.NameSearch = "99"; }},
  };
  // page 0 is page 1; a page past the end is empty with the total; a cold page is the
  // first request of its view (the list is built by it).
  struct PageCase {
    int64_t page, size;
    bool cold;
  } pages[] = {{1, 100, false}, {2, 100, false}, {0, 100, false}, {37, 100, false}, {1, 1, false},
               {9999, 1, false}, {4, 333, false}, {10, 1000, false}, {101, 100, false}, {5000, 1000, false},
               {3, 1000, true},  {60, 100, true}};
  for (const auto& v : views) {
    SCOPED_TRACE(v.what);
    Opts o;
    v.set(o);
    fs::DirPage whole = Whole("big", o);
    ASSERT_GT(whole.Total, 0);
    EXPECT_EQ(whole.Total, static_cast<int64_t>(whole.Entries.size()));
    EXPECT_EQ(whole.NextMarker, "");
    for (const auto& c : pages) {
      SCOPED_TRACE(::testing::Message() << "page " << c.page << " of " << c.size << (c.cold ? " (cold)" : ""));
      if (c.cold) ProcessFolderLists().Reset(EagerLimits());
      auto p = List("big", o, c.page, c.size);
      ASSERT_TRUE(p) << p.error().msg;
      size_t from = static_cast<size_t>(std::max<int64_t>(0, c.page - 1) * c.size);
      size_t to = std::min(whole.Entries.size(), from + static_cast<size_t>(c.size));
      EXPECT_EQ(Texts(p->Entries, 0, p->Entries.size()), Texts(whole.Entries, from, to));
      EXPECT_EQ(p->Total, whole.Total);
      EXPECT_EQ(p->NextMarker, to < whole.Entries.size() ? std::to_string(to + 1) : "");
    }
  }
}

TEST_F(FolderPagesTest, ScrollingBuildsTheListOnceAndStatsOnlyEachPage) {
  MakeFolder("big", kEntries);
  Opts o;
  o.OrderBy = "name";
  o.OrderASC = true;
  fs::DirPage whole = Whole("big", o);
  ProcessFolderLists().Reset(EagerLimits());
  std::vector<std::string> scrolled;
  int64_t page = 1;
  for (;; ++page) {
    auto p = List("big", o, page, 100);
    ASSERT_TRUE(p);
    auto t = Texts(p->Entries, 0, p->Entries.size());
    scrolled.insert(scrolled.end(), t.begin(), t.end());
    if (p->NextMarker.empty()) break;
    ASSERT_EQ(p->NextMarker, std::to_string(page * 100 + 1));
  }
  EXPECT_EQ(scrolled, Texts(whole.Entries, 0, whole.Entries.size()));
  auto counts = ProcessFolderLists().Stats();
  EXPECT_EQ(counts.builds, 1u);
  EXPECT_EQ(counts.hits, static_cast<uint64_t>(page - 1));
  EXPECT_EQ(counts.lists, 1u);
}

TEST_F(FolderPagesTest, AChangeBetweenPagesShowsInTheNextPage) {
  Opts o;
  o.OrderBy = "name";
  o.OrderASC = true;
  FilePtr open;  // a file open for writing while the first page is listed
  struct Case {
    const char* what;
    std::function<void(MountedFS&, const std::string& dir)> change;
  } cases[] = {
      {"file added through the backend",
       [](MountedFS& f, const std::string&) { ASSERT_TRUE(f.Create("/dir/e0-new.txt")); }},
      {"file removed through the backend", [](MountedFS& f, const std::string&) { ASSERT_TRUE(f.Remove("/dir/e7919.txt")); }},
      {"file renamed through the backend",
       [](MountedFS& f, const std::string&) { ASSERT_TRUE(f.Rename("/dir/e7919.txt", "/dir/zz.txt")); }},
      {"folder made through the backend", [](MountedFS& f, const std::string&) { ASSERT_TRUE(f.Mkdir("/dir/a-new", 0755)); }},
      {"file grown through the backend (size order), opened before the first page",
       [&open](MountedFS&, const std::string&) {
         ASSERT_TRUE(open);
         ASSERT_TRUE(open->Write(std::string(9000, 'x')));
         ASSERT_TRUE(open->Close());
         open.reset();
       }},
      {"file added on disk", [](MountedFS&, const std::string& d) { std::ofstream(d + "/e0-disk.txt") << "x"; }},
      {"file removed on disk", [](MountedFS&, const std::string& d) { stdfs::remove(d + "/e7919.txt"); }},
      {"file renamed on disk", [](MountedFS&, const std::string& d) { stdfs::rename(d + "/e7919.txt", d + "/a.txt"); }},
      {"folder replaced on disk", [](MountedFS&, const std::string& d) {
         stdfs::rename(d, d + "-old");
         stdfs::create_directories(d);
         std::ofstream(d + "/only.txt") << "x";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dir = space_ + "/dir";
    stdfs::remove_all(dir);
    stdfs::remove_all(dir + "-old");
    MakeFolder("dir", 300);
    Opts view = o;
    if (std::string(c.what).find("size") != std::string::npos) view.OrderBy = "size";
    if (view.OrderBy == "size") {
      auto f = fs_.OpenFile("/dir/e7919.txt", O_WRONLY, 0);
      ASSERT_TRUE(f);
      open = std::move(*f);
    }
    ProcessFolderLists().Reset(EagerLimits());
    auto first = List("dir", view, 1, 100);
    ASSERT_TRUE(first);
    ASSERT_EQ(ProcessFolderLists().Stats().lists, 1u);
    c.change(fs_, dir);
    auto next = List("dir", view, 2, 100);
    ASSERT_TRUE(next);
    fs::DirPage whole = Whole("dir", view);
    EXPECT_EQ(next->Total, whole.Total);
    EXPECT_EQ(Texts(next->Entries, 0, next->Entries.size()), Texts(whole.Entries, 100, 200));
    EXPECT_EQ(ProcessFolderLists().Stats().hits, 0u) << "the kept list was used after the change";
  }
}

TEST_F(FolderPagesTest, KeptListsStayWithinTheirBounds) {
  for (const char* f : {"a", "b", "c"}) MakeFolder(f, 120);
  Opts o;
  struct Case {
    const char* what;
    FolderLists::Limits limits;
    size_t lists;
  } cases[] = {
      {"count bound", {2, 32u << 20, 0}, 2},
      {"byte bound", {32, 4096, 0}, 0},
      {"folder changed within the settle margin", {32, 32u << 20, int64_t{3600} * 1'000'000'000}, 0},
      {"within both bounds", {32, 32u << 20, 0}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessFolderLists().Reset(c.limits);
    for (const char* f : {"a", "b", "c"}) ASSERT_TRUE(List(f, o, 1, 10));
    auto counts = ProcessFolderLists().Stats();
    EXPECT_EQ(counts.lists, c.lists);
    EXPECT_LE(counts.bytes, c.limits.max_bytes);
    // Pages of the same folders: the kept ones are used, the others built again, and
    // every page is right either way.
    for (const char* f : {"a", "b", "c"}) {
      auto p = List(f, o, 2, 10);
      ASSERT_TRUE(p);
      EXPECT_EQ(Names(*p).size(), 10u);
      EXPECT_EQ(p->Total, Whole(f, o).Total);
    }
  }
}

}  // namespace
}  // namespace tvl::stratafs::mountedfs
