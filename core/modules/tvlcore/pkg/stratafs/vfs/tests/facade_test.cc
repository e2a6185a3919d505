// The facade of one mount over backends with and without the optional capabilities:
// copies, opening by id, and thumbnails through the OS service's cache and generator
// (played by the shared stand-in) for storages that cannot make their own.
#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "common/sutils/testing/sandbox_root.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/os_standin.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/mounted-fs/mounted_fs.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace tvl::stratafs::vfs {
namespace {

namespace stdfs = std::filesystem;
using osentity::UserGroupNamespace;

// The plain contract only: every operation is a host folder's, no capability at all.
class PlainFS : public fs::FS {
 public:
  // Assembles the inner MountedFS here because the tests hand a ready backend to the facade, and
  // Assemble below does nothing.
  explicit PlainFS(std::string root) {
    EXPECT_TRUE(inner_.Assemble("U1", {{"storageType", "smb-client"}, {"root", root}}));
  }
  Status Assemble(std::string_view, const nlohmann::json&) override { return Ok(); }
  Status Chmod(std::string_view p, uint32_t m) override { return inner_.Chmod(p, m); }
  Status Chtimes(std::string_view p, int64_t a, int64_t m) override { return inner_.Chtimes(p, a, m); }
  Result<FilePtr> Create(std::string_view p) override { return inner_.Create(p); }
  std::shared_ptr<fs::FSDescription> Description() override { return inner_.Description(); }
  Status Destroy() override { return Ok(); }
  Status Mkdir(std::string_view p, uint32_t m) override { return inner_.Mkdir(p, m); }
  Status MkdirAll(std::string_view p, uint32_t m) override { return inner_.MkdirAll(p, m); }
  std::string Name() override { return "plain"; }
  Result<FilePtr> Open(std::string_view p) override {
    // Recorded before the call, so a failed open is listed too.
    opened.push_back(std::string(p));
    return inner_.Open(p);
  }
  Result<FilePtr> OpenFile(std::string_view p, int f, uint32_t m) override {
    opened.push_back(std::string(p));
    return inner_.OpenFile(p, f, m);
  }
  Status Remove(std::string_view p) override { return inner_.Remove(p); }
  Status RemoveAll(std::string_view p) override { return inner_.RemoveAll(p); }
  Status Rename(std::string_view a, std::string_view b) override { return inner_.Rename(a, b); }

  std::vector<std::string> opened;  // every path given to Open and OpenFile

 protected:
  mountedfs::MountedFS inner_;
};

// A storage that names files by id and copies by itself (as the cloud drives do).
class IdFS : public PlainFS, public fs::OpenFileByIDFS, public fs::CopyFS {
 public:
  using PlainFS::PlainFS;
  Result<FilePtr> OpenByID(uint64_t id) override { return OpenFileByID(id, O_RDONLY, 0); }
  Result<FilePtr> OpenFileByID(uint64_t id, int flag, uint32_t mode) override {
    // The open goes straight to inner_ and not through PlainFS::OpenFile, so it leaves `opened`
    // untouched; that is how a test tells an open by id from an open by path.
    auto it = ids.find(id);
    if (it == ids.end()) return Err("no file of id " + std::to_string(id));
    return inner_.OpenFile(it->second, flag, mode);
  }
  // Streams src into dst and returns the number of bytes read. Progress receives the running total
  // and not the size of a step: with full reads, ten bytes are reported as 3, 6, 9 and 10.
  Result<int64_t> Copy(fs::File& src, std::string_view dst, std::stop_token, const fs::CopyProgress& progress) override {
    auto out = inner_.Create(dst);
    if (!out) return std::unexpected(out.error());
    int64_t total = 0;
    char buf[3];  // small steps, so that progress is reported more than once
    for (;;) {
      auto n = src.Read(buf);
      // End of file can arrive as an error, so it is tested before the general error branch, which
      // would otherwise turn a complete copy into a failure. A read of zero bytes ends the copy as
      // well.
      if (!n && fs::IsEOF(n.error())) break;
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      (void)(*out)->Write(std::string_view(buf, *n));
      total += static_cast<int64_t>(*n);
      // The callback may be empty; the copy then runs without reports.
      if (progress) progress(total);
    }
    (void)(*out)->Close();
    return total;
  }
  // Maps a file id to its path under the inner root; the tests fill it in.
  std::map<uint64_t, std::string> ids;
};

// An entry whose record cannot be read.
class BrokenEntry : public fs::TvlDirEntry {
 public:
  Result<fs::TarveFileBasicInfoV2> Info() const override { return Err("entry gone"); }
  bool IsDir() const override { return false; }
  std::string Name() const override { return "gone"; }
};

// Stops at an error as well as at the end of the file, so a failed read shows up only as shorter
// text in the caller's comparison.
std::string ReadAll(fs::File& f) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = f.Read(buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

class FacadeTest : public sutils::testing::SandboxRootTest {
 protected:
  void SetUp() override {
    SandboxRootTest::SetUp();
    // The registry outlives a single test, so it is cleared here and again in TearDown; otherwise
    // mounts of one test would show up in the next.
    ResetRegistryForTest();
    SetRegistryEnv({[] { return 3; }});
    stdfs::create_directories(root_ + "/mnt/U1/photos");
    Write("/mnt/U1/photos/a.jpg", "jpeg bytes");
    Write("/mnt/U1/notes", "no extension");
  }
  void TearDown() override {
    ResetRegistryForTest();
    SetRegistryEnv({});
    SandboxRootTest::TearDown();
  }
  // Builds a facade over a new backend rooted at /mnt/U1. The raw pointer in the pair owns
  // nothing: once Make returns, the facade keeps the backend alive, so the pointer must not be
  // used after the facade is gone.
  template <class B>
  std::pair<VFSPtr, B*> Make(std::string type = "smb-client", UserGroupNamespace owner = {"alice", "alice", "main"}) {
    auto b = std::make_shared<B>("/mnt/U1");
    auto cfg = std::make_shared<VFSConfigs>();
    cfg->UGN = owner;
    cfg->StorageType = std::move(type);
    cfg->UUID = "U1";
    return {std::make_shared<VFS>(cfg, b), b.get()};
  }
  // Makes `app` a file of `size` bytes.
  void Sized(const std::string& app, int64_t size) {
    stdfs::create_directories(stdfs::path(root_ + app).parent_path());
    // The stream creates the empty file that resize_file needs. The growth then reads as zero
    // bytes, so no data has to be written even for files of several megabytes.
    std::ofstream(root_ + app).close();
    stdfs::resize_file(root_ + app, static_cast<uintmax_t>(size));
  }
  testing::OSStandIn os_;
};

TEST_F(FacadeTest, WithoutCapabilitiesTheFacadeFallsBackOrRefuses) {
  auto [v, b] = Make<PlainFS>();
  EXPECT_FALSE(v->ImplCopy());
  auto src = v->Open("/photos/a.jpg");
  ASSERT_TRUE(src);
  auto copied = v->Copy(**src, "/copy.jpg");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().msg, "未实现");
  // A refusal must come before the destination is created, or an empty file would be left behind.
  EXPECT_FALSE(stdfs::exists(root_ + "/mnt/U1/copy.jpg"));
  // The file exists, so these errors come from the missing capabilities and not from the path.
  EXPECT_EQ(v->Stat("/photos/a.jpg").error().msg, "未实现");
  EXPECT_EQ(v->ReadFile("/photos/a.jpg").error().msg, "未实现");
  // The function over any backend still describes the file by opening it.
  auto st = Stat(b, "/photos/a.jpg");
  ASSERT_TRUE(st) << st.error().msg;
  // Ten is the length of "jpeg bytes", which SetUp wrote.
  EXPECT_EQ(st->Size, 10);

  // Opening by entry or record uses the path; the record's id means nothing here.
  fs::TarveFileBasicInfoV2 stale;
  // Neither this id nor this name belongs to a file here, so an open that used the record in place
  // of the path would fail.
  stale.Id = 4242;
  stale.Name = "elsewhere.jpg";
  InfoEntry entry(stale);
  auto byEntry = v->OpenByEntry("/photos/a.jpg", entry);
  ASSERT_TRUE(byEntry) << byEntry.error().msg;
  EXPECT_EQ(ReadAll(**byEntry), "jpeg bytes");
  BrokenEntry broken;
  EXPECT_TRUE(v->OpenByEntry("/photos/a.jpg", broken));  // the entry is not even asked
  auto w = v->OpenFileByFileInfo("/new.txt", stale, O_WRONLY | O_CREAT, 0644);
  ASSERT_TRUE(w) << w.error().msg;
  ASSERT_TRUE((*w)->Write("written"));
  (void)(*w)->Close();
  EXPECT_EQ(Read("/mnt/U1/new.txt"), "written");
  // The backend saw the path that was passed in, not the record's "elsewhere.jpg".
  EXPECT_EQ(b->opened.back(), "/new.txt");
  // The file itself is its own avatar.
  auto avatar = v->Avatar("/photos/a.jpg");
  ASSERT_TRUE(avatar);
  EXPECT_EQ(ReadAll(**avatar), "jpeg bytes");
}

TEST_F(FacadeTest, StoragesWithIdsOpenByIdAndCopyByThemselves) {
  auto [v, b] = Make<IdFS>();
  b->ids[77] = "/photos/a.jpg";
  EXPECT_TRUE(v->ImplCopy());
  fs::TarveFileBasicInfoV2 rec;
  rec.Id = 77;
  rec.Name = "a.jpg";
  InfoEntry entry(rec);
  // The path is stale (renamed since it was listed): the id still finds the file.
  auto f = v->OpenByEntry("/photos/renamed.jpg", entry);
  ASSERT_TRUE(f) << f.error().msg;
  EXPECT_EQ(ReadAll(**f), "jpeg bytes");
  BrokenEntry broken;
  // The path given here is valid, yet the open fails: with a storage that has ids the entry must
  // supply its record, and the entry's error is passed on instead of falling back to the path.
  auto nf = v->OpenByEntry("/photos/a.jpg", broken);
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error().msg, "entry gone");
  // O_TRUNC has to reach the backend. Without it, writing "new" over "jpeg bytes" would leave
  // "newg bytes".
  auto w = v->OpenFileByFileInfo("/photos/renamed.jpg", rec, O_WRONLY | O_TRUNC, 0);
  ASSERT_TRUE(w) << w.error().msg;
  ASSERT_TRUE((*w)->Write("new"));
  (void)(*w)->Close();
  EXPECT_EQ(Read("/mnt/U1/photos/a.jpg"), "new");
  EXPECT_TRUE(b->opened.empty());  // never by path
  // Id 78 is not in the map, and the valid path beside it must not rescue the open.
  rec.Id = 78;
  EXPECT_FALSE(v->OpenFileByFileInfo("/photos/a.jpg", rec, O_RDONLY, 0));

  // A ThumbnailDataFile holds its bytes in memory, so the source of the copy needs no host file.
  fs::ThumbnailDataFile src("0123456789");
  std::vector<int64_t> progress;
  auto n = v->Copy(src, "/copied.bin", {}, [&](int64_t done) { progress.push_back(done); });
  ASSERT_TRUE(n) << n.error().msg;
  EXPECT_EQ(*n, 10);
  EXPECT_EQ(Read("/mnt/U1/copied.bin"), "0123456789");
  // How many reports arrive depends on the size of each read, so only the last one is pinned: it
  // must equal the returned total.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 10);
  // No progress wanted: the copy still runs.
  fs::ThumbnailDataFile again("abc");
  EXPECT_EQ(*v->Copy(again, "/again.bin"), 3);
}

TEST_F(FacadeTest, ThumbnailCacheKeyIsTheMD5OfTypeUuidPathAndKind) {
  // The literal digest pins how the four parts are joined. Comparing computed keys alone would not
  // notice a changed order or separator, which would make thumbnails already cached unreachable.
  EXPECT_EQ(ThumbnailCacheKey("smb-client", "1a2b3c4d", "/photos/a.jpg", "pixel256"), "b11485756e5db86dd5ccd14906d27044");
  EXPECT_NE(ThumbnailCacheKey("smb-client", "1a2b3c4d", "/photos/a.jpg", "pixel512"),
            ThumbnailCacheKey("smb-client", "1a2b3c4d", "/photos/a.jpg", "pixel256"));
}

TEST_F(FacadeTest, ThumbnailsOfStoragesWithoutTheirOwnAreMadeByTheOSService) {
  // The limit is 5 * 1024 * 1024 = 5242880 bytes and is exclusive: a file of 5242879 bytes is
  // still sent for generation, while one of 5242880 is refused.
  Sized("/mnt/U1/just-below.png", 5 * 1024 * 1024 - 1);
  Sized("/mnt/U1/limit.png", 5 * 1024 * 1024);
  Sized("/mnt/U1/empty.jpg", 0);
  Write("/mnt/U1/A.JPG", "upper-case extension");
  Write("/mnt/U1/a.txt", "text");
  struct Case {
    std::string path, want;  // want: "" made by the OS service, else the error
  } cases[] = {
      {"/photos/a.jpg", ""},
      {"/A.JPG", ""},
      {"/just-below.png", ""},
      {"/limit.png", "扩展存储文件超过5MB跳过生成缩略图"},
      {"/empty.jpg", "图片内容错误不生成缩略图"},
      {"/notes", "不支持的文件类型"},
      {"/a.txt", "不支持的文件类型"},
      {"/photos", "目录无法生成缩略图"},
  };
  auto [v, b] = Make<PlainFS>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The request counts below are per case, so whatever the previous case left is cleared first.
    os_.Clear();
    auto t = v->Thumbnail(c.path, "pixel256");
    std::string key = ThumbnailCacheKey("smb-client", "U1", c.path, "pixel256");
    // The cache is always asked first, as the mount's owner.
    auto asked = os_.RequestsTo("/os/fs/thumbnail/data/cache");
    // Refused paths such as "/photos" and "/a.txt" show one lookup too, because the file is judged
    // only after the cache has missed.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].raw_query, "cacheUUID=" + key);
    EXPECT_EQ(asked[0].headers.Get("x-username"), "alice");
    auto made = os_.RequestsTo("/os/fs/thumbnail/data");
    if (!c.want.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().msg, c.want);
      EXPECT_TRUE(made.empty());  // never sent for generation
      continue;
    }
    ASSERT_TRUE(t) << t.error().msg;
    EXPECT_EQ(ReadAll(**t), testing::OSStandIn::kMadeThumbnail);
    // The name is fixed and does not follow the source, so "/just-below.png" also yields
    // "thumbnail.jpg".
    EXPECT_EQ((*t)->Name(), "thumbnail.jpg");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].raw_query, "cacheUUID=" + key + "&thumbnailType=pixel256");
    // The request carries the whole source file: 10 bytes for a.jpg and 5242879 for
    // just-below.png.
    EXPECT_EQ(made[0].body.size(), static_cast<size_t>(stdfs::file_size(root_ + "/mnt/U1" + c.path)));
    if (c.path == "/photos/a.jpg") {
      EXPECT_EQ(made[0].body, "jpeg bytes");
    }
  }
}

TEST_F(FacadeTest, ACachedThumbnailIsServedWithoutReadingTheFile) {
  auto [v, b] = Make<PlainFS>("usb", {"alice", "alice", "main"});
  (void)b;
  testing::Reply hit{200, "", "cached-bytes", {}};
  os_.Set("/os/fs/thumbnail/data/cache", hit);
  stdfs::remove(root_ + "/mnt/U1/photos/a.jpg");  // gone since the thumbnail was made
  auto t = v->Thumbnail("/photos/a.jpg", "pixel256");
  ASSERT_TRUE(t) << t.error().msg;
  EXPECT_EQ(ReadAll(**t), "cached-bytes");
  EXPECT_TRUE(os_.RequestsTo("/os/fs/thumbnail/data").empty());
  EXPECT_TRUE(b->opened.empty());
  // Another kind of the same file has its own key; it misses and the file is gone.
  os_.Set("/os/fs/thumbnail/data/cache", [] {
    auto r = testing::Envelope("A00500", nullptr, "缓存不存在");
    r.status = 404;
    return r;
  }());
  auto other = v->Thumbnail("/photos/a.jpg", "pixel512");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().msg.find("No such file"), std::string::npos) << other.error().msg;
  // A generator that refuses (its envelope) never passes for a thumbnail.
  Write("/mnt/U1/photos/a.jpg", "not really a jpeg");
  os_.Set("/os/fs/thumbnail/data", testing::Envelope("A00500", nullptr, "转换图像失败"));
  // The cache still answers 404 as set above, so this request gets as far as the generator, whose
  // message must reach the caller.
  auto refused = v->Thumbnail("/photos/a.jpg", "pixel512");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().msg, "转换图像失败");
  // Status 503 with an empty message checks that a failure is recognised even when there is no
  // text to pass on.
  testing::Reply gone = testing::Envelope("A00500", nullptr, "");
  gone.status = 503;
  os_.Set("/os/fs/thumbnail/data", gone);
  EXPECT_FALSE(v->Thumbnail("/photos/a.jpg", "pixel512"));
}

TEST_F(FacadeTest, ThumbnailsOfSharedDevicesAskAsTheSharedOwner) {
  stdfs::create_directories(root_ + "/media/STICK");
  Write("/media/STICK/p.png", "png bytes");
  VFSConfigs rec;
  // The record names alice, while the headers checked below must show the shared owner; a request
  // sent under the record's own owner would fail the test.
  rec.UGN = UserGroupNamespace{"alice", "alice", "main"};
  rec.StorageType = "usb";
  rec.UUID = "STICK";
  rec.Configs = {{"BlockDevice", {{"name", "sdb1"}, {"tran", "usb"}}}, {"storageType", "usb"}, {"root", "/media/STICK"}};
  // Loaded from a record instead of built by Make, so the backend is chosen by the storage type
  // and assembled from Configs.
  auto v = LoadFromConfig(rec);
  ASSERT_TRUE(v) << v.error().msg;
  // Loading may itself call the OS service; clearing here leaves only the thumbnail's requests to
  // count.
  os_.Clear();
  auto t = (*v)->Thumbnail("/p.png", "pixel128");
  ASSERT_TRUE(t) << t.error().msg;
  auto made = os_.RequestsTo("/os/fs/thumbnail/data");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].headers.Get("x-username"), "syspool");
  EXPECT_EQ(made[0].headers.Get("x-namespace"), "common");
  EXPECT_EQ(made[0].raw_query,
            "cacheUUID=" + ThumbnailCacheKey("usb", "STICK", "/p.png", "pixel128") + "&thumbnailType=pixel128");
}

TEST_F(FacadeTest, OpenFileFromUFILoadsTheMountAndOpensReadOnly) {
  Write("/home/alice/main/syspool/docs/x.txt", "pool text");
  Write("/home/bob/main/syspool/x.txt", "bob's text");
  const UserGroupNamespace alice{"alice", "alice", "main"};
  // The UFI holds the type "pool-raw", the pool "syspool" and the path in it, and the owner comes
  // from the first argument; together they lead to /home/alice/main/syspool/docs/x.txt.
  auto f = OpenFileFromUFISerialize(alice, "/ufi/pool-raw/syspool/docs/x.txt");
  ASSERT_TRUE(f) << f.error().msg;
  EXPECT_EQ(ReadAll(**f), "pool text");
  EXPECT_FALSE((*f)->Write("no"));  // read-only
  EXPECT_EQ(ListFS(alice, "pool-raw").size(), 1u);  // mounted on first use
  struct Case {
    std::string ufi, want;
  } cases[] = {
      {"not a ufi", ""},
      {"/ufi/webdav/x/a", "初始化文件系统失败: 未找到对应文件系统"},
      {"/ufi/pool-raw/syspool/docs/missing.txt", "No such file"},
      {"/ufi/pool-raw/syspool/../../bob/main/syspool/x.txt", "No such file"},
  };
  for (const auto& c : cases) {
    auto r = OpenFileFromUFISerialize(alice, c.ufi);
    ASSERT_FALSE(r) << c.ufi;
    // The expected text may sit inside a longer message, so it is searched for and not compared
    // whole.
    EXPECT_NE(r.error().msg.find(c.want), std::string::npos) << c.ufi << ": " << r.error().msg;
  }
}

}  // namespace
}  // namespace tvl::stratafs::vfs
