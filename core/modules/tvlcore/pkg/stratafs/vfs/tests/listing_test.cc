// Folder listings through the facade: its own paging over a backend that cannot list
// by itself, the walk, and the OS-service listing of "pool-meta".
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/sutils/testing/sandbox_root.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/os_standin.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/mounted-fs/mounted_fs.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/vfs.h"

namespace tvl::stratafs::vfs {
namespace {

namespace stdfs = std::filesystem;

// The host backend seen through the plain contract plus ReadDirFS and StatFS only.
class PlainFS : public fs::FS, public fs::ReadDirFS, public fs::StatFS {
 public:
  // The wrapper shares the backend it is given and forwards to it, so a test sees real host files
  // while the facade finds just the three interfaces named in the class head. Adding another
  // interface here would let the facade use that capability and change what these tests exercise.
  explicit PlainFS(std::shared_ptr<mountedfs::MountedFS> m) : m_(std::move(m)) {}
  Status Assemble(std::string_view u, const nlohmann::json& c) override { return m_->Assemble(u, c); }
  Status Chmod(std::string_view p, uint32_t m) override { return m_->Chmod(p, m); }
  Status Chtimes(std::string_view p, int64_t a, int64_t m) override { return m_->Chtimes(p, a, m); }
  Result<FilePtr> Create(std::string_view p) override { return m_->Create(p); }
  std::shared_ptr<fs::FSDescription> Description() override { return m_->Description(); }
  // Destroy is not forwarded: it reports success and leaves the wrapped backend as it is.
  Status Destroy() override { return Ok(); }
  Status Mkdir(std::string_view p, uint32_t m) override { return m_->Mkdir(p, m); }
  Status MkdirAll(std::string_view p, uint32_t m) override { return m_->MkdirAll(p, m); }
  std::string Name() override { return m_->Name(); }
  Result<FilePtr> Open(std::string_view p) override { return m_->Open(p); }
  Result<FilePtr> OpenFile(std::string_view p, int f, uint32_t m) override { return m_->OpenFile(p, f, m); }
  Status Remove(std::string_view p) override { return m_->Remove(p); }
  Status RemoveAll(std::string_view p) override { return m_->RemoveAll(p); }
  Status Rename(std::string_view a, std::string_view b) override { return m_->Rename(a, b); }
  Result<DirEntries> ReadDir(std::string_view p) override { return m_->ReadDir(p); }
  Result<TarveFileDetailInfoV2> Stat(std::string_view p) override { return m_->Stat(p); }

 private:
  std::shared_ptr<mountedfs::MountedFS> m_;
};

class FacadeListingTest : public sutils::testing::SandboxRootTest {
 protected:
  // The base SetUp has to run first because the sandbox must exist before anything is assembled.
  // The backend's root is written as "/mnt/D1" without the sandbox prefix, while MakeFolder writes
  // to root_ + "/mnt/D1"; both mean the same folder.
  void SetUp() override {
    SandboxRootTest::SetUp();
    auto m = std::make_shared<mountedfs::MountedFS>();
    ASSERT_TRUE(m->Assemble("D1", {{"storageType", "usb"}, {"root", "/mnt/D1"}}));
    auto cfg = std::make_shared<VFSConfigs>();
    cfg->StorageType = "usb";
    cfg->UUID = "D1";
    // The facade is built directly around PlainFS instead of through LoadFromConfig, so the mount
    // registry plays no part in this fixture.
    v_ = std::make_shared<VFS>(cfg, std::make_shared<PlainFS>(m));
  }
  // A folder of n visible files f00.. and one hidden file and one sub-folder with content.
  void MakeFolder(const std::string& name, int n) {
    std::string dir = root_ + "/mnt/D1/" + name;
    // create_directories also makes the folder itself and zsub, so the streams below have
    // somewhere to write. The file two levels down is there to show up if a listing or a walk goes
    // deeper than it should.
    stdfs::create_directories(dir + "/zsub/deeper");
    std::ofstream(dir + "/zsub/deeper/x") << "x";
    std::ofstream(dir + "/.hidden") << "h";
    // Indexes below ten are padded with a zero, so name order equals number order: f09 comes
    // before f10. Each stream is a temporary that closes at the end of its statement, so the files
    // are complete when the function returns.
    for (int i = 0; i < n; ++i) std::ofstream(dir + "/f" + (i < 10 ? "0" : "") + std::to_string(i)) << i;
  }
  // Builds the options for one listing of a folder on D1. The set hook runs after the defaults are
  // filled in, so a case can add filters or override the page values.
  Result<fs::DirPage> List(const std::string& folder, int64_t page, int64_t size,
                           std::function<void(osentity::FileListOptionsV2&)> set = nullptr) {
    osentity::FileListOptionsV2 o;
    o.PUFI = "/ufi/usb/D1/" + folder;
    o.Page = page;
    o.PageSize = size;
    if (set) set(o);
    return v_->ReadDirInfo(o);
  }
  VFSPtr v_;
};

// The marker is the 1-based position of the next entry, page * size + 1, and is empty when nothing
// is left. Page 1 of 25 entries at size 10 gives "11"; page 3 holds entries 21 to 25 and gives "".
// Ten entries at size 10 fill the page exactly and leave no marker, while eleven do.
TEST_F(FacadeListingTest, PagesOfDirectChildren) {
  MakeFolder("ten", 9);       // 9 files + zsub = 10 visible
  MakeFolder("eleven", 10);   // 10 files + zsub = 11 visible
  MakeFolder("twentyfive", 24);
  struct Case {
    std::string folder;
    int64_t page, size;
    size_t count;
    std::string marker;
  } cases[] = {
      {"twentyfive", 1, 10, 10, "11"}, {"twentyfive", 3, 10, 5, ""}, {"ten", 1, 10, 10, ""},
      {"eleven", 1, 10, 10, "11"},     {"eleven", 2, 10, 1, ""},     {"ten", 1, 0, 0, "1"},
      {"ten", 0, 5, 5, "6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.folder << " " << c.page << "/" << c.size);
    auto p = List(c.folder, c.page, c.size);
    ASSERT_TRUE(p) << p.error().msg;
    EXPECT_EQ(p->Entries.size(), c.count);
    EXPECT_EQ(p->NextMarker, c.marker);
    // The total stays -1 on every page here, so callers must page by the marker and not by a
    // count.
    EXPECT_EQ(p->Total, -1);
    for (const auto& e : p->Entries) EXPECT_NE(e.Name, "x");  // never a grandchild
  }
}

// A negative page or a size above 1000 returns the whole folder at once, with no marker. The
// folder has 11 visible entries, so the first case would lose one if the size of 10 were still
// applied. Showing hidden files adds .hidden for 12, and the search "f0" matches f00 to f09 but
// neither f10 nor zsub.
TEST_F(FacadeListingTest, WholeFolderModeKeepsEveryEntryAndFilters) {
  MakeFolder("eleven", 10);
  struct Case {
    const char* what;
    int64_t page, size;
    std::function<void(osentity::FileListOptionsV2&)> set;
    size_t count;
  } cases[] = {
      {"negative page, pageSize+1 entries: none lost", -1, 10, nullptr, 11},
      {"pageSize above 1000", 1, 1001, nullptr, 11},
      {"hidden shown", 1, 1001, [](auto& o) { o.ShowHidden = true; }, 12},
      {"only folders", 1, 1001, [](auto& o) { o.OnlyDir = true; }, 1},
      {"only files", 1, 1001, [](auto& o) { o.OnlyFile = true; }, 10},
      {"name search", -1, 10, [](auto& o) { o.NameSearch = "f0"; }, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = List("eleven", c.page, c.size, c.set);
    ASSERT_TRUE(p) << p.error().msg;
    EXPECT_EQ(p->Entries.size(), c.count);
    EXPECT_TRUE(p->NextMarker.empty());
  }
  // Listing a path that names a file succeeds and returns that file as its single entry.
  auto file = List("eleven/f03", 1, 10);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->Entries.size(), 1u);
  EXPECT_EQ(file->Entries[0].Name, "f03");
  // A folder that is not there is a failed listing, not an empty one.
  EXPECT_FALSE(List("missing", 1, 10));
}

// The callback steers the walk by its result: continue, skip this folder, stop everything without
// an error, or fail with one.
TEST_F(FacadeListingTest, WalkSkipsAndStops) {
  MakeFolder("w", 2);
  std::vector<std::string> seen;
  ASSERT_TRUE(WalkDir(v_->Backend(), "/w", [&](const std::string& p, const TvlDirEntry* e, const Error* err) -> WalkResult {
    seen.push_back(p);
    // The folder is reported before its content is read, so zsub itself is in the list while
    // "deeper" and the file in it are not.
    if (p == "/w/zsub") return WalkAction::kSkipDir;
    return WalkAction::kContinue;
  }));
  // The root comes first and its entries follow in byte order, where '.' sorts before 'f' and 'f'
  // before 'z'. The walk does not filter hidden files, unlike the default listing.
  EXPECT_EQ(seen, (std::vector<std::string>{"/w", "/w/.hidden", "/w/f00", "/w/f01", "/w/zsub"}));
  seen.clear();
  ASSERT_TRUE(WalkDir(v_->Backend(), "/w", [&](const std::string& p, const TvlDirEntry*, const Error*) -> WalkResult {
    seen.push_back(p);
    // Skipping all ends the walk early but still counts as success, which is why the surrounding
    // assertion expects a true result.
    return p == "/w/f00" ? WalkResult(WalkAction::kSkipAll) : WalkResult(WalkAction::kContinue);
  }));
  EXPECT_EQ(seen.back(), "/w/f00");
  int calls = 0;
  // A root that cannot be read reaches the callback once, with a null entry and the error set, so
  // a callback must check the entry before using it. Returning the error makes it the result of
  // the walk.
  auto r = WalkDir(v_->Backend(), "/nope", [&](const std::string&, const TvlDirEntry* e, const Error* err) -> WalkResult {
    ++calls;
    EXPECT_EQ(e, nullptr);
    EXPECT_NE(err, nullptr);
    return std::unexpected(*err);
  });
  EXPECT_FALSE(r);
  EXPECT_EQ(calls, 1);
  // Stat and ReadFile through the facade need the capability; the free Stat does not.
  EXPECT_TRUE(v_->Stat("/w/f00"));
  // The file exists and the wrapped backend could open it, but PlainFS does not offer whole-file
  // reading as a capability, so the facade answers with its own error.
  EXPECT_EQ(v_->ReadFile("/w/f00").error().msg, "未实现");
}

class PoolMetaListingTest : public sutils::testing::SandboxRootTest {
 protected:
  testing::OSStandIn os_;
};

// The mount's recorded owner and pool decide what is asked of the OS service; the owner named in
// the listing options does not. The test mounts the space for alice, lists it with options that
// name mallory, and then inspects the request that was sent.
TEST_F(PoolMetaListingTest, AsksTheOSServiceForTheMountsOwnSpaceAndPool) {
  stdfs::create_directories(root_ + "/home/alice/main/syspool/docs");
  // The registry reads the system mode through this function. It refuses pool types when the mode
  // is 2, as PoolTypesAreRefusedInModeTwo shows, so the mount below needs another value.
  SetRegistryEnv({[] { return 3; }});
  ResetRegistryForTest();
  VFSConfigs rec;
  rec.UGN = osentity::UserGroupNamespace{"alice", "alice", "main"};
  rec.StorageType = "pool-meta";
  rec.UUID = "syspool";
  auto v = LoadFromConfig(rec);
  ASSERT_TRUE(v) << v.error().msg;
  os_.Set("/os/fs/file/infos",
          testing::Envelope("A00200", {{"total", 120}, {"data", {{{"id", 7}, {"name", "a.jpg"}, {"isDir", false}}}}}));
  osentity::FileListOptionsV2 o;
  o.PUFI = "/ufi/pool-meta/syspool/docs";
  o.UGN = osentity::UserGroupNamespace{"mallory", "", "main"};
  o.Page = 2;
  o.PageSize = 50;
  // This marker must not travel on to the service; the page number and size alone select the page,
  // as the check on the body below confirms.
  o.NextMarker = "xyz";
  auto page = (*v)->ReadDirInfo(o);
  ASSERT_TRUE(page) << page.error().msg;
  EXPECT_EQ(page->Total, 120);
  // Two pages of 50 cover 100 of the 120 entries, so the next one starts at 2 * 50 + 1 = 101. The
  // figure follows from the reported total and not from the single entry returned.
  EXPECT_EQ(page->NextMarker, "101");
  ASSERT_EQ(page->Entries.size(), 1u);
  auto req = os_.RequestsTo("/os/fs/file/infos").back();
  EXPECT_EQ(req.headers.Get("x-pool-name"), "syspool");
  EXPECT_EQ(req.headers.Get("x-username"), "alice");
  auto body = nlohmann::json::parse(req.body);
  // The storage type and uuid are taken off the front of the path, so
  // "/ufi/pool-meta/syspool/docs" is sent as "/docs".
  EXPECT_EQ(body["parentPath"], "/docs");
  EXPECT_EQ(body["ugn"]["username"], "alice");
  EXPECT_FALSE(body.contains("nextMarker"));
  // With a total of 100, page 2 of 50 is exactly the last one, so the marker is empty.
  os_.Set("/os/fs/file/infos", testing::Envelope("A00200", {{"total", 100}, {"data", nlohmann::json::array()}}));
  EXPECT_TRUE((*v)->ReadDirInfo(o)->NextMarker.empty());
  // The OS service's failure is the listing's.
  os_.Set("/os/fs/file/infos", testing::Envelope("A00500", nullptr, "index unavailable"));
  auto failed = (*v)->ReadDirInfo(o);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().msg, "index unavailable");
  // The registry outlives a single test in the process, so the mount and the mode function are
  // dropped before the next one runs.
  ResetRegistryForTest();
  SetRegistryEnv({});
}

}  // namespace
}  // namespace tvl::stratafs::vfs
