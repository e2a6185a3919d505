// The trash, safe box and snapshot views of a space over a sandbox root, with the OS
// service played by the shared stand-in.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/sutils/testing/sandbox_root.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/os_standin.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace tvl::stratafs::vfs {
namespace {

namespace stdfs = std::filesystem;
using osentity::UserGroupNamespace;

class ViewsTest : public sutils::testing::SandboxRootTest {
 protected:
  void SetUp() override {
    SandboxRootTest::SetUp();
    ResetRegistryForTest();
    SetRegistryEnv({[] { return 3; }});
  }
  void TearDown() override {
    ResetRegistryForTest();
    SetRegistryEnv({});
    SandboxRootTest::TearDown();
  }
  // Loads a view through the registry with no configuration, so its root has to follow from the
  // owner, type and uuid alone.
  Result<VFSPtr> Mount(UserGroupNamespace owner, std::string type, std::string uuid) {
    VFSConfigs c;
    c.UGN = owner;
    c.StorageType = std::move(type);
    c.UUID = std::move(uuid);
    return LoadFromConfig(std::move(c));
  }
  testing::OSStandIn os_;
};

TEST_F(ViewsTest, RootsOfTheViews) {
  const UserGroupNamespace u1{"u1", "u1", "main"};
  const UserGroupNamespace group{"group", "group", "common"};
  // A snapshot's uuid ends in its pool after an underscore: "auto-1_pool-a1f" lies in pool-a1f,
  // and the folder keeps the full name. Without an underscore, as in "syspool", the same name
  // serves as pool and snapshot. The safe box root depends on the owner only, so "whatever" is
  // accepted there. The pool part is checked as well, which is why "x_.." and "auto-1_tank" are
  // refused.
  struct Case {
    UserGroupNamespace owner;
    std::string type, uuid, root;  // root below the sandbox; "" when refused
  } cases[] = {
      {u1, "pool-trash", "pool-a1f", "/home/u1/main/pool-a1f/.Trash"},
      {group, "pool-sandbox", "whatever", "/tarvelle/mnt/system/sandbox/group-common"},
      {u1, "pool-snapshot", "auto-1_pool-a1f", "/home/u1/main/pool-a1f/.zfs/snapshot/auto-1_pool-a1f"},
      {u1, "pool-snapshot", "syspool", "/home/u1/main/syspool/.zfs/snapshot/syspool"},
      {u1, "pool-snapshot", "auto-1_tank", ""},
      {u1, "pool-trash", "..", ""},
      {u1, "pool-trash", "a/b", ""},
      {u1, "pool-snapshot", "x_..", ""},
      {u1, "pool-snapshot", "..", ""},
      {u1, "pool-trash", "tank", ""},
      {{"../u2", "", "main"}, "pool-trash", "syspool", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.uuid);
    // The folder is made before the mount and its file holds the type's name, so reading that file
    // back proves which root the view was given.
    if (!c.root.empty()) {
      stdfs::create_directories(root_ + c.root + "/inside");
      std::ofstream(root_ + c.root + "/inside/f.txt") << c.type;
    }
    auto v = Mount(c.owner, c.type, c.uuid);
    if (c.root.empty()) {
      EXPECT_FALSE(v);
      continue;
    }
    ASSERT_TRUE(v) << v.error().msg;
    EXPECT_EQ(*(*v)->ReadFile("/inside/f.txt"), c.type);
    auto d = (*v)->Description();
    ASSERT_NE(d, nullptr);
    // The uuid is reported as the caller gave it, even for the safe box, where it has no effect on
    // the root.
    EXPECT_EQ(d->UUID, c.uuid);
  }
}

TEST_F(ViewsTest, TheTrashIsMadeAndChangedThroughTheOSService) {
  const UserGroupNamespace u1{"u1", "u1", "main"};
  auto v = Mount(u1, "pool-trash", "pool-a1f");
  ASSERT_TRUE(v) << v.error().msg;
  // The test did not create this folder; mounting the trash did.
  EXPECT_TRUE(stdfs::is_directory(root_ + "/home/u1/main/pool-a1f/.Trash"));
  EXPECT_EQ((*v)->Description()->Name, "System pool");  // the stand-in's label
  // Mounting has already sent requests of its own, such as the one for the label, so the record is
  // cleared and the counts below cover only the calls that follow.
  os_.Clear();
  auto* b = (*v)->Backend();
  // An empty path means the whole trash and goes to the service's own call for emptying it. A
  // named path goes to the remove call instead, and the counts of one each show that neither
  // triggers the other.
  ASSERT_TRUE(b->RemoveAll(""));
  ASSERT_TRUE(b->RemoveAll("/a"));
  ASSERT_TRUE(b->Rename("/a.txt", "/docs"));
  auto empty = os_.RequestsTo("/os/fs/trash/empty");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].headers.Get("x-pool-name"), "pool-a1f");
  auto rm = os_.RequestsTo("/os/fs/trash/file/remove");
  ASSERT_EQ(rm.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(rm[0].body)["paths"], nlohmann::json({"/a"}));
  auto mv = os_.RequestsTo("/os/fs/trash/file/mv");
  ASSERT_EQ(mv.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(mv[0].body), (nlohmann::json{{"OldPath", "/a.txt"}, {"NewPath", "/docs"}}));
  // Remove uses the same service call as RemoveAll with a path, so one prepared failure is enough
  // here, and the service's message reaches the caller unchanged.
  os_.Set("/os/fs/trash/file/remove", testing::Envelope("A00400", nullptr, "no such entry"));
  auto r = b->Remove("/nothing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "no such entry");
}

}  // namespace
}  // namespace tvl::stratafs::vfs
