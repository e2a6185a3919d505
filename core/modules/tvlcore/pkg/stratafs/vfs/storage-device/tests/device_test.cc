// Device storages over host folders of a sandbox root, with the OS service's disk
// list, unmount and notice routes played by the stand-in.
#include <algorithm>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "common/jsonrec/jsonrec.h"
#include "common/sutils/testing/sandbox_root.h"
#include "core/internal/i18n/i18n.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/os_standin.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/storage-device/block-device/blockdevice.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/storage-device/devices.h"

namespace tvl::stratafs::device {
namespace {

using osentity::BlockDevice;
using testing::Envelope;

// Sets just the fields these tests look at; partitions are added by the caller through Children.
BlockDevice Dev(std::string name, std::string tran = "usb", std::string label = "", int64_t size = 0,
                int64_t used = 0) {
  BlockDevice d;
  d.Name = std::move(name);
  d.Tran = std::move(tran);
  d.Label = std::move(label);
  d.FsSize = size;
  d.FsUsed = used;
  return d;
}

// Shapes the data of a "/os/disk/info" reply: one entry per whole disk, its partitions nested
// inside the "diskInfo" record as children.
nlohmann::json DiskList(const std::vector<BlockDevice>& disks) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& d : disks) out.push_back({{"diskInfo", jsonrec::ToJson(d)}, {"runningMode", ""}, {"slotNum", 0}});
  return out;
}

class DeviceTest : public sutils::testing::SandboxRootTest {
 protected:
  void SetUp() override {
    SandboxRootTest::SetUp();
    vfs::ResetRegistryForTest();
    vfs::SetRegistryEnv({[] { return 3; }});
  }
  void TearDown() override {
    // The storage events go out in the background: done before the stand-in goes.
    EXPECT_TRUE(vfs::WaitStorageEvents(std::chrono::seconds(15)));
    vfs::ResetRegistryForTest();
    vfs::SetRegistryEnv({});
    SandboxRootTest::TearDown();
  }
  // Mounts `dev` at "/media/<uuid>" (made in the sandbox root).
  Result<vfs::VFSPtr> Plug(const BlockDevice& dev, const std::string& uuid) {
    // The folder is made at its host path under root_, while the mount below is given the
    // appliance path.
    std::filesystem::create_directories(root_ + "/media/" + uuid);
    if (auto st = MountBlockDevice(dev, "/media/" + uuid); !st) return std::unexpected(st.error());
    // The mount returns a bare status, so the storage is fetched by owner, type and uuid. No
    // Configs are passed, which relies on the registry already holding it: a configuration without
    // a root does not assemble.
    return vfs::LoadFromConfig({.UGN = vfs::SharedOwner(), .StorageType = vfs::GetStorageType(dev.Tran), .UUID = uuid});
  }
  // Collects the uuids of both device types, sorted so that comparisons do not depend on the
  // registry's order.
  std::vector<std::string> Mounted() {
    std::vector<std::string> out;
    for (auto t : {"usb", "raw-disk"}) {
      for (const auto& v : vfs::ListFS(vfs::SharedOwner(), t)) out.push_back(v->Configs().UUID);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // As a member it outlives TearDown(), so events still pending there have somewhere to go.
  testing::OSStandIn os_;
};

// A label wins on either transport. Without one the name ends in the last four characters of the
// uuid, "1234ABCD" giving "ABCD", and a shorter uuid such as "AB" is used whole.
TEST_F(DeviceTest, NamesByLabelOrTheEndOfTheUUID) {
  struct Case {
    std::string tran, label, uuid, want;
  };
  const std::vector<Case> cases = {
      {"usb", "Holiday", "1234ABCD", "Holiday"},
      {"usb", "", "1234ABCD", "USB-ABCD"},
      {"usb", "", "AB", "USB-AB"},
      {"sata", "", "1234ABCD", core::i18n::TrDefault("message.fs.disk_name", {"ABCD"})},
      {"nvme", "Backup", "99", "Backup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tran + "/" + c.label + "/" + c.uuid);
    auto v = Plug(Dev("sdz1", c.tran, c.label), c.uuid);
    ASSERT_TRUE(v) << v.error().msg;
    EXPECT_EQ((*v)->Backend()->Name(), c.want);
    EXPECT_EQ((*v)->Configs().StorageType, c.tran == "usb" ? "usb" : "raw-disk");
    // The first two cases share type and uuid, so without this the second could be answered by the
    // storage labelled "Holiday".
    vfs::ResetRegistryForTest();
  }
}

// Sizes must come from the OS service's current disk list, matched by the full device name, and
// not from the record given at mount time.
TEST_F(DeviceTest, DescriptionFindsTheDeviceByItsExactName) {
  BlockDevice sdb = Dev("sdb", "usb");
  // The two partitions share a prefix but differ in size, so matching "sdb10" by prefix would
  // report 100/40 instead of 900/90.
  sdb.Children = {Dev("sdb1", "usb", "", 100, 40), Dev("sdb10", "usb", "", 900, 90)};
  BlockDevice nvme1 = Dev("nvme0n1", "nvme");
  nvme1.Children = {Dev("nvme0n1p1", "nvme", "", 5, 1)};
  BlockDevice nvme10 = Dev("nvme0n10", "nvme");
  nvme10.Children = {Dev("nvme0n10p1", "nvme", "", 7, 3)};
  struct Case {
    std::string name;
    testing::Reply disks;
    int64_t total, used;
  };
  const std::vector<Case> cases = {
      {"sdb1", Envelope("A00200", DiskList({sdb})), 100, 40},
      {"sdb10", Envelope("A00200", DiskList({sdb})), 900, 90},
      // Listed after a disk whose name begins the same way.
      {"nvme0n10p1", Envelope("A00200", DiskList({nvme1, nvme10})), 7, 3},
      // Not listed any more, or no answer: the stored record, no sizes.
      {"sdc1", Envelope("A00200", DiskList({sdb})), 0, 0},
      {"sdb1", Envelope("A00500", nullptr, "disk service down"), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    os_.Set("/os/disk/info", c.disks);
    // Mounted with sizes of 1 and 1, so the zeroes expected when the device is not found also show
    // that the stored sizes are not passed off as current.
    auto v = Plug(Dev(c.name, "usb", "", 1, 1), "U" + c.name);
    // The mount loads whatever the disk list says.
    ASSERT_TRUE(v) << v.error().msg;
    auto d = (*v)->Backend()->Description();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Total, c.total);
    EXPECT_EQ(d->Used, c.used);
    EXPECT_EQ(d->UUID, "U" + c.name);
    EXPECT_EQ(d->Ext.value("name", ""), c.name);
    vfs::ResetRegistryForTest();
  }
}

// The first configuration lacks "root"; the second has one, but its device record is a string
// where an object is needed.
TEST_F(DeviceTest, AConfigurationWithoutRootOrWithABadRecordFailsToAssemble) {
  for (const auto& cfg : {nlohmann::json{{"storageType", "usb"}, {"uuid", "X1"}},
                          nlohmann::json{{"BlockDevice", "not a record"}, {"storageType", "usb"}, {"uuid", "X1"},
                                         {"root", "/media/X1"}}}) {
    auto made = vfs::FindTvfs("usb");
    ASSERT_TRUE(made);
    // Calls the backend directly, so the refusal is its own and not the registry's.
    EXPECT_FALSE(made->first->Assemble("X1", cfg)) << cfg.dump();
  }
  // "/" has no last element to serve as a uuid, so the mount is refused before the registry is
  // asked.
  EXPECT_FALSE(MountBlockDevice(Dev("sdb1"), "/"));
}

TEST_F(DeviceTest, UnplugTakesTheDeviceAndItsPartitionsOnly) {
  ASSERT_TRUE(Plug(Dev("sdb1"), "B1"));
  ASSERT_TRUE(Plug(Dev("sdb10"), "B10"));
  ASSERT_TRUE(Plug(Dev("sdc1", "sata"), "C1"));
  ASSERT_TRUE(Plug(Dev("nvme0n1p1", "nvme"), "N1"));
  EXPECT_EQ(Mounted(), (std::vector<std::string>{"B1", "B10", "C1", "N1"}));
  // The mounts were announced.
  EXPECT_FALSE(os_.Requests().empty());

  // Drops the requests recorded while mounting, so that those checked below belong to the unmount.
  os_.Clear();
  EXPECT_EQ(UmountBlockDevice("sdb1"), 1);
  EXPECT_EQ(Mounted(), (std::vector<std::string>{"B10", "C1", "N1"}));
  // Destroying the storage also asks the OS service to unmount the device, once and by its exact
  // name.
  auto umounts = os_.RequestsTo("/os/disk/umount");
  ASSERT_EQ(umounts.size(), 1u);
  EXPECT_EQ(umounts[0].raw_query, "deviceName=sdb1");
  bool notice = false;
  for (const auto& r : os_.Requests()) notice |= r.path.starts_with("/os/notify/publish");
  EXPECT_TRUE(notice);

  // The whole disk "nvme0n1" takes its partition "nvme0n1p1" along. "sd" is a mere prefix and
  // takes nothing. "sdb" finds just "sdb10", since "sdb1" went earlier.
  EXPECT_EQ(UmountBlockDevice("nvme0n1"), 1);
  EXPECT_EQ(UmountBlockDevice("sd"), 0);
  EXPECT_EQ(UmountBlockDevice("sdb"), 1);
  EXPECT_EQ(Mounted(), (std::vector<std::string>{"C1"}));
}

// What the stand-in's notice routes were asked to send, in order: each request's path
// and its notice.
std::vector<std::pair<std::string, nlohmann::json>> Sent(testing::OSStandIn& os) {
  std::vector<std::pair<std::string, nlohmann::json>> out;
  for (const auto& r : os.Requests()) {
    // Parsing with exceptions off turns a malformed body into a discarded value, so it fails the
    // checks on it instead of throwing here.
    if (r.path.starts_with("/os/notify/publish")) out.emplace_back(r.path, nlohmann::json::parse(r.body, nullptr, false));
  }
  return out;
}

// Follows one mount and one unmount per transport and expects four messages: two notices for
// people, with title and text, and two storage events carrying type and uuid.
TEST_F(DeviceTest, MountAndUnmountAreAnnouncedToEveryoneInTheDefaultLanguage) {
  static std::once_flag once;
  // Must run before `cases` is built, because the expected texts are looked up at that moment.
  std::call_once(once, [] { core::i18n::Init(); });
  struct Case {
    std::string tran, name, desc;
  };
  const std::vector<Case> cases = {
      {"usb", "USB-ABCD", core::i18n::TrDefault("message.fs.usb_desc")},
      {"sata", core::i18n::TrDefault("message.fs.disk_name", {"ABCD"}), core::i18n::TrDefault("message.fs.disk_desc")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tran);
    const std::string type = vfs::GetStorageType(c.tran);
    os_.Clear();
    auto v = Plug(Dev("sdq1", c.tran), "1234ABCD");
    ASSERT_TRUE(v) << v.error().msg;
    // Lets the mount's background event arrive before the unmount starts; the second wait does the
    // same before the requests are read.
    ASSERT_TRUE(vfs::WaitStorageEvents(std::chrono::seconds(15)));
    ASSERT_TRUE(vfs::Destroy(*v));
    ASSERT_TRUE(vfs::WaitStorageEvents(std::chrono::seconds(15)));

    // The notices go out at once and in order; each storage event follows its own.
    std::vector<nlohmann::json> notices, events;
    for (const auto& [path, n] : Sent(os_)) {
      EXPECT_EQ(path, "/os/notify/publish/to/all") << n.dump();  // a shared storage: everybody
      EXPECT_FALSE(n.value("persist", false)) << n.dump();  // not kept: "persist" left out
      (n.value("eventName", "") == "server_notice" ? notices : events).push_back(n);
    }
    // Stops the test here on a wrong count, since the loop below indexes both notices.
    ASSERT_EQ(notices.size(), 2u);
    const std::vector<std::string> titles = {core::i18n::TrDefault("message.notify.storage_mount_title", {c.name}),
                                             core::i18n::TrDefault("message.notify.storage_unmount_title", {c.name})};
    for (size_t i = 0; i < 2; ++i) {
      const auto& p = notices[i]["payload"];
      EXPECT_EQ(p.value("title", ""), titles[i]);
      EXPECT_EQ(p.value("content", ""), c.desc);
      EXPECT_EQ(p.value("source", ""), "system");
      EXPECT_EQ(p.value("type", ""), "normal");
    }
    // Expected and received titles come from the same lookup, so they would also agree on a bare
    // key; this rules that out.
    EXPECT_NE(titles[0], "message.notify.storage_mount_title") << "the catalogue is loaded";
    ASSERT_EQ(events.size(), 2u);
    std::vector<int> kinds;
    for (const auto& e : events) {
      EXPECT_EQ(e.value("eventName", ""), "server_ext_storage_event");
      EXPECT_EQ(e["payload"].value("storageType", ""), type);
      EXPECT_EQ(e["payload"].value("uuid", ""), "1234ABCD");
      kinds.push_back(e["payload"].value("event", 0));
    }
    // The background events are compared as a set: one of kind 1 and one of kind 2, in either
    // order.
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (std::vector<int>{1, 2}));
  }
}

// After a disk name ending in a letter, digits mark a partition: "sdb10" goes with "sdb". After
// one ending in a digit a "p" is needed, so "nvme0n1p2" goes with "nvme0n1" but "nvme0n10" does
// not. The relation runs one way, a lost partition leaving its disk alone. Empty names never
// match, which keeps UmountBlockDevice() from destroying storages whose device name it could not
// find.
TEST(GoesWith, ExactNamesAndPartitions) {
  struct Case {
    std::string name, gone;
    bool want;
  };
  for (const auto& c : std::vector<Case>{{"sdb1", "sdb1", true},
                                          {"sdb10", "sdb1", false},
                                          {"sdb1", "sdb", true},
                                          {"sdb10", "sdb", true},
                                          {"sdbx", "sdb", false},
                                          {"nvme0n1p2", "nvme0n1", true},
                                          {"nvme0n10", "nvme0n1", false},
                                          {"nvme0n10p1", "nvme0n1", false},
                                          {"sdb", "sdb1", false},
                                          {"", "", false}}) {
    EXPECT_EQ(blockdevice::GoesWith(c.name, c.gone), c.want) << c.name << " with " << c.gone;
  }
}

}  // namespace
}  // namespace tvl::stratafs::device
