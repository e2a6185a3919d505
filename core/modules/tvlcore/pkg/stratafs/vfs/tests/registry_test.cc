// The mount registry and the backend factory over the pool backends and a test type.
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/sutils/testing/sandbox_root.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/os_standin.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/mounted-fs/mounted_fs.h"

namespace tvl::stratafs::vfs {
namespace {

using osentity::UserGroupNamespace;

// A host-directory type that counts its assemblies and destructions.
std::atomic<int> assembled{0}, destroyed{0};
class CountingFS : public mountedfs::MountedFS {
 public:
  Status Assemble(std::string_view uuid, const nlohmann::json& c) override {
    ++assembled;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // widen the window of racing first loads
    return MountedFS::Assemble(uuid, c);
  }
  // The description is given the assembled uuid because the registry takes a mount's identity from
  // there; TokenMountTest shows a backend with an empty one being refused.
  std::shared_ptr<fs::FSDescription> Description() override {
    auto d = MountedFS::Description();
    d->UUID = UUID();
    return d;
  }
  // Counts the call and goes no further, so the base class's Destroy does not run and a test can
  // call this repeatedly on one backend.
  Status Destroy() override {
    ++destroyed;
    return Ok();
  }
};

class RegistryTest : public sutils::testing::SandboxRootTest {
 protected:
  void SetUp() override {
    SandboxRootTest::SetUp();
    ResetRegistryForTest();
    // The function reads mode_ on every call, so a test can change the mode after SetUp. It
    // captures the fixture, which is why TearDown replaces it before the fixture goes away.
    SetRegistryEnv({[this] { return mode_.load(); }});
    // The counters are globals shared by all tests in the process, so each test starts them from
    // zero.
    assembled = destroyed = 0;
    for (auto* t : {"usb", "smb-client"}) {
      RegisterBackend(t, {[] { return fs::FSPtr(std::make_shared<CountingFS>()); }, nullptr});
    }
    std::filesystem::create_directories(root_ + "/home/alice/main/syspool");
    std::filesystem::create_directories(root_ + "/mnt/U1");
  }
  void TearDown() override {
    ResetRegistryForTest();
    SetRegistryEnv({});
    SandboxRootTest::TearDown();
  }
  // Leaving out cfg gives a JSON null, which makes a record that names a mount by owner, type and
  // uuid alone.
  static VFSConfigs Rec(UserGroupNamespace owner, std::string type, std::string uuid, nlohmann::json cfg = nullptr) {
    VFSConfigs c;
    c.UGN = owner;
    c.StorageType = std::move(type);
    c.UUID = std::move(uuid);
    c.Configs = std::move(cfg);
    return c;
  }
  static nlohmann::json HostCfg(std::string type, std::string root) {
    return {{"storageType", type}, {"root", root}};
  }
  UserGroupNamespace alice_{"alice", "alice", "main"}, bob_{"bob", "bob", "main"};
  // Atomic because loads may run on several threads, as in the concurrent test, and each may read
  // the mode.
  std::atomic<int> mode_{3};
  testing::OSStandIn os_;
};

TEST_F(RegistryTest, PoolMountsOnFirstUseOnceAndRefusesOtherOwners) {
  auto a = LoadFromConfig(Rec(alice_, "pool-raw", "syspool"));
  ASSERT_TRUE(a) << a.error().msg;
  EXPECT_EQ((*a)->Configs().VfsDesc->Name, "System pool");
  // The record arrived with null configs and the pool type filled them in. Comparing the text
  // works because the JSON library writes object keys in sorted order.
  EXPECT_EQ((*a)->Configs().Configs.dump(), R"({"mountTime":0,"ugn":{"groupname":"alice","namespace":"main","username":"alice"}})");
  auto again = LoadFromConfig(Rec(alice_, "pool-raw", "syspool"));
  ASSERT_TRUE(again);
  EXPECT_EQ(a->get(), again->get());
  EXPECT_EQ(os_.RequestsTo("/os/disk/pool/label").size(), 1u);  // assembled once
  // No mount notice for pool types, only the storage event.
  EXPECT_TRUE(os_.RequestsTo("/os/notify/publish/to/user/namespace").empty());
  // Listing accepts the family name "pool" and finds the pool-raw mount, whereas loading needs the
  // exact type, as the first case below shows.
  EXPECT_EQ(ListFS(alice_, "pool").size(), 1u);
  EXPECT_TRUE(ListFS(bob_, "pool").empty());

  // An owner or uuid that is unfit as a path component is refused with the bare "invalid
  // argument". An unknown type, or a pool that fails to assemble such as "notapool", gets the
  // prefixed message. Types are case-sensitive, so "POOL-RAW" is unknown. "x/../syspool" would
  // resolve to the pool already mounted above, so it has to be refused and not normalised.
  struct Case {
    UserGroupNamespace owner;
    std::string type, uuid, want;
  } cases[] = {
      {alice_, "pool", "syspool", "初始化文件系统失败: 未找到对应文件系统"},
      {alice_, "webdav", "x", "初始化文件系统失败: 未找到对应文件系统"},
      {alice_, "POOL-RAW", "syspool", "初始化文件系统失败: 未找到对应文件系统"},
      {alice_, "pool-raw", "..", "invalid argument"},
      {alice_, "pool-raw", "x/../syspool", "invalid argument"},
      {alice_, "pool-raw", "notapool", "初始化文件系统失败: invalid argument"},
      {{"alice", "alice", "x/../main"}, "pool-raw", "syspool", "invalid argument"},
      {{"../alice", "", "main"}, "pool-raw", "syspool", "invalid argument"},
  };
  for (const auto& c : cases) {
    auto r = LoadFromConfig(Rec(c.owner, c.type, c.uuid));
    ASSERT_FALSE(r) << c.type << " " << c.uuid;
    EXPECT_EQ(r.error().msg, c.want) << c.type << " " << c.uuid;
  }
}

TEST_F(RegistryTest, ConcurrentFirstLoadsRegisterOneMount) {
  std::vector<std::thread> ts;
  // Sized before the threads start, and each thread writes only its own slot, so the results need
  // no lock.
  std::vector<VFS*> got(8);
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      auto r = LoadFromConfig(Rec(alice_, "pool-meta", "syspool"));
      got[i] = r ? r->get() : nullptr;
    });
  }
  for (auto& t : ts) t.join();
  for (auto* g : got) EXPECT_EQ(g, got[0]);
  // The loop above would also pass if every load had failed and left null, so the first result is
  // checked separately.
  EXPECT_NE(got[0], nullptr);
  EXPECT_EQ(ListFS(alice_, "pool-meta").size(), 1u);
}

TEST_F(RegistryTest, SharedTypesBelongToSyspoolAndAnnounceToAll) {
  auto u = LoadFromConfig(Rec(alice_, "usb", "U1", HostCfg("usb", "/mnt/U1")));
  ASSERT_TRUE(u) << u.error().msg;
  // Alice made the mount, but it is recorded under the common owner instead of her, which is what
  // lets bob list it and load it below.
  EXPECT_EQ((*u)->Configs().UGN->Username, "syspool");
  EXPECT_EQ((*u)->Configs().UGN->Namespace, "common");
  ASSERT_EQ(ListFS(bob_, "usb").size(), 1u);
  // Bob reaches the shared mount by its uuid.
  auto b = LoadFromConfig(Rec(bob_, "usb", "U1"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->get(), u->get());
  EXPECT_EQ(os_.RequestsTo("/os/notify/publish/to/all").size() >= 1u, true);
  ASSERT_TRUE(Destroy(*u));
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_TRUE(ListFS(bob_, "usb").empty());
  // u still holds the mount after the registry has dropped it, so the backend is alive and its
  // Destroy runs a second time, taking the count from 1 to 2.
  ASSERT_TRUE(Destroy(*u));  // no longer registered: the backend's Destroy only
  EXPECT_EQ(destroyed.load(), 2);
}

TEST_F(RegistryTest, AnotherOwnersMountIsRefusedAndPersistedTypesKeepAFile) {
  auto a = LoadFromConfig(Rec(alice_, "smb-client", "S1", HostCfg("smb-client", "/mnt/S1")));
  ASSERT_TRUE(a) << a.error().msg;
  // The path is made of owner and namespace joined by a hyphen, then the type, then the uuid.
  EXPECT_NE(Read("/tarvelle/mnt/system/fs/alice-main/smb-client/S1"), "<missing>");
  ASSERT_FALSE(os_.RequestsTo("/os/notify/publish/to/user/namespace").empty());
  EXPECT_NE(os_.RequestsTo("/os/notify/publish/to/user/namespace")[0].body.find("server_notice"), std::string::npos);
  // Bob names alice's storage: a mount of his own, never alice's.
  auto b = LoadFromConfig(Rec(bob_, "smb-client", "S1", HostCfg("smb-client", "/mnt/S1")));
  ASSERT_TRUE(b);
  EXPECT_NE(b->get(), a->get());
  EXPECT_EQ(ListFS(alice_, "smb-client").size(), 1u);
  EXPECT_EQ(ListFS(bob_, "smb-client").size(), 1u);
  // A hyphenated owner key never lists another owner's mounts.
  UserGroupNamespace ab{"alice-main", "", "main"};
  EXPECT_TRUE(ListFS(ab, "smb").empty());
  ASSERT_TRUE(Destroy(*a));
  // Destroying a persisted mount also removes its stored file, so it cannot come back at the next
  // Init.
  EXPECT_EQ(Read("/tarvelle/mnt/system/fs/alice-main/smb-client/S1"), "<missing>");
  // After a restart the stored mount comes back.
  ASSERT_TRUE(Destroy(*b));
  auto c = LoadFromConfig(Rec(alice_, "smb-client", "S2", HostCfg("smb-client", "/mnt/S1")));
  ASSERT_TRUE(c);
  // This empties the registry in memory and leaves the stored files alone, which stands for a
  // restart. S1's file is already gone, so Init brings back S2 alone for alice.
  ResetRegistryForTest();
  Init({alice_});
  EXPECT_EQ(ListFS(alice_, "smb-client").size(), 1u);
}

TEST_F(RegistryTest, PoolTypesAreRefusedInModeTwo) {
  // Only the pool types depend on the mode; the usb mount below still succeeds with the same
  // setting.
  mode_ = 2;
  EXPECT_EQ(LoadFromConfig(Rec(alice_, "pool-meta", "syspool")).error().msg, "system mode error");
  EXPECT_TRUE(LoadFromConfig(Rec(alice_, "usb", "U1", HostCfg("usb", "/mnt/U1"))));
}

TEST(FactoryTest, FreshBackendsAndHooks) {
  auto a = FindTvfs("pool-raw");
  auto b = FindTvfs("pool-raw");
  ASSERT_TRUE(a && b);
  // Every lookup builds a new backend, so two mounts of one type do not share state.
  EXPECT_NE(a->first.get(), b->first.get());
  VFSConfigs c;
  c.UGN = UserGroupNamespace{"alice", "alice", "main"};
  c.Configs = {{"anything", 1}};
  // The hook replaces the configs as a whole: "anything" is gone afterwards, and the owner is
  // taken from the record's UGN.
  a->second(c);
  EXPECT_EQ(c.Configs.dump(), R"({"mountTime":0,"ugn":{"groupname":"alice","namespace":"main","username":"alice"}})");
  EXPECT_EQ(GetStorageType("usb"), "usb");
  // Names that are not storage types of their own, the empty one included, are treated as raw
  // disks.
  for (auto* t : {"sata", "nvme", ""}) EXPECT_EQ(GetStorageType(t), "raw-disk");
}

}  // namespace
}  // namespace tvl::stratafs::vfs
