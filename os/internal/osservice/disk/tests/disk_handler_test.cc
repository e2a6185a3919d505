/*
 * Checks the disk code in two layers. The plain tests feed literal names and captured command text
 * to helper functions and compare the results. The SimDiskTest cases drive a real DiskHandler
 * against simulated disks in a sandbox root, prepare those disks with simctl, parted and hdparm,
 * and read the outcome back through the handler, the mount table and the recorded events.
 * Background work runs inline, so an event can be counted as soon as the handler call returns. The
 * steps within a sandbox test build on each other, while the next test starts from a fresh root.
 */
#include "os/internal/osservice/disk/disk_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "os/internal/osservice/disk/testing/manual_clock.h"
#include "os/internal/osservice/disk/testing/sandbox.h"

namespace tvl::osservice::disk {
namespace {

using osentity::BlockDevice;
namespace dt = testing;

// A plain prefix test would not do. "sdb10" begins with "sdb1", but a disk name that ends in a
// digit needs a "p" before the partition number, so the pair is refused, as is "nvme0n10" of
// "nvme0n1". What follows the disk name must hold digits: "sdba" and "nvme0n1p" fail on that. An
// empty disk name matches nothing.
TEST(DiskNamesTest, KernelNamesAndPartitionsFollowTheKernelsNaming) {
  struct Case {
    std::string dev, disk;
    bool match;
  } cases[] = {
      {"sdb", "sdb", true},         {"sdb1", "sdb", true},          {"sdb10", "sdb", true},
      {"sdb10", "sdb1", false},     {"sdba", "sdb", false},         {"sd", "sdb", false},
      {"nvme0n1p1", "nvme0n1", true}, {"nvme0n10", "nvme0n1", false}, {"nvme0n1p", "nvme0n1", false},
      {"mmcblk0p2", "mmcblk0", true}, {"sdb1", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDeviceOrPartitionOf(c.dev, c.disk), c.match) << c.dev << " of " << c.disk;

  // The separator depends on the last character of the disk name: "sdb" takes the number directly,
  // while "nvme0n1" ends in a digit and gets a "p" first.
  EXPECT_EQ(PartitionName("sdb", 1), "sdb1");
  EXPECT_EQ(PartitionName("nvme0n1", 3), "nvme0n1p3");

  // By-id link names pass the same check as kernel names, so dashes, underscores and colons have
  // to be allowed inside a name.
  for (std::string ok : {"sda", "nvme0n1p2", "dm-0", "ata-TVL_HD4000-S_TVLS00001", "usb-Generic-0:0"}) {
    EXPECT_TRUE(IsKernelName(ok)) << ok;
  }
  // The explicit length of 4 keeps the NUL byte and the "a" after it in the string; built from the
  // bare literal it would end at "sd" and test something else. A trailing newline is refused too,
  // so text read from a file must be trimmed before it is checked.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "-a", "../sda", "sd/a", "sda b", std::string("sd\0a", 4), "sda\n"}) {
    EXPECT_FALSE(IsKernelName(bad)) << bad;
  }
}

// The digits depend on nothing but the link text, so the same disk gets the same directory again
// after a replug or a restart, and two serial numbers that differ in one digit get different ones.
TEST(DiskNamesTest, AutoMountDirectoryIsEightStableHexDigitsOfTheLink) {
  const std::string a = AutoMountDigits("ata-TVL_HD4000-S_TVLS00001");
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{8}"))) << a;
  EXPECT_EQ(a, AutoMountDigits("ata-TVL_HD4000-S_TVLS00001"));
  EXPECT_NE(a, AutoMountDigits("ata-TVL_HD4000-S_TVLS00002"));
  // XXH3-64 of the empty input is 2d06800538d394c2: low byte first.
  EXPECT_EQ(AutoMountDigits(""), "c294d338");
}

// The input has the form of a sysfs device path, newline included. The result loses the leading
// "/devices/" and everything from "/nvme" on, which leaves the chain of PCI addresses. A path
// without an nvme part, like that of a loop device, is an error and not an empty string.
TEST(DiskNamesTest, NVMePciPathStopsAtTheNvmePart) {
  EXPECT_EQ(NVMePciPath("/devices/pci0000:00/0000:00:1c.4/0000:04:00.0/nvme/nvme0/nvme0n1\n").value(),
            "pci0000:00/0000:00:1c.4/0000:04:00.0");
  EXPECT_FALSE(NVMePciPath("/devices/virtual/block/loop0"));
}

// The number of optional fields before the lone "-" varies: none for the zfs line, one for the
// first, two for the vfat line. Type and source therefore have to be found from the dash and not
// by a fixed column. The octal escape \040 becomes a blank in the target, and the line that does
// not parse is skipped, so four lines give three entries.
TEST(MountInfoTest, ReadsFieldsExactlyWithEscapesAndOptionalFields) {
  const std::string text =
      "21 1 179:2 / / rw,relatime shared:1 - ext4 /dev/mmcblk0p2 rw\n"
      "30 21 8:17 / /mnt/with\\040blank rw,relatime shared:5 master:2 - vfat /dev/sdb1 rw\n"
      "garbage line\n"
      "31 21 0:50 / /tank/data rw,noatime - zfs tank/data rw,xattr\n";
  auto t = ParseMountInfo(text);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[1].source, "/dev/sdb1");
  EXPECT_EQ(t[1].target, "/mnt/with blank");
  EXPECT_EQ(t[1].fstype, "vfat");
  EXPECT_EQ(t[2].source, "tank/data");
  // Mount points compare as a whole and in unescaped form; "/mnt/with" is only the beginning of an
  // entry and does not count.
  EXPECT_TRUE(HasMountPoint(t, "/mnt/with blank"));
  EXPECT_FALSE(HasMountPoint(t, "/mnt/with"));
}

// Builds a device for the listing and name tests. Type follows from the children alone, so a
// childless whole disk such as "sdb" is marked "part" here. It is set before the children are
// moved away, since the moved-from vector could no longer answer the question.
BlockDevice Dev(std::string name, std::vector<BlockDevice> children = {}, std::string mp = "", std::string partlabel = "") {
  BlockDevice d;
  d.Name = std::move(name);
  d.Type = children.empty() ? "part" : "disk";
  d.Children = std::move(children);
  d.Mountpoint = std::move(mp);
  d.PartLabel = std::move(partlabel);
  return d;
}

// Renders a listing as short text, for example "sda(sda1,sda2)", so that one comparison covers the
// devices, their order and the partitions left under them.
std::vector<std::string> Names(const std::vector<BlockDevice>& v) {
  std::vector<std::string> out;
  for (const auto& d : v) {
    std::string s = d.Name;
    if (!d.Children.empty()) {
      s += "(";
      // The last child is recognised by its address, which works only because c is a reference
      // into the vector; with a copy a comma would follow the last name as well.
      for (const auto& c : d.Children) s += c.Name + (&c == &d.Children.back() ? "" : ",");
      s += ")";
    }
    out.push_back(s);
  }
  return out;
}

TEST(ListingTest, RulesOfTheDiskListing) {
  BlockDevice ro = Dev("sr0");
  ro.RO = true;
  // The mounts at "/boot/efi" and "/" make sda the system disk. The third partition decides the
  // case: without mount point and label it is spare, while the partition label "swap" makes it
  // used although it is not mounted.
  auto system_with = [](bool spare) {
    std::vector<BlockDevice> parts{Dev("sda1", {}, "/boot/efi"), Dev("sda2", {}, "/")};
    parts.push_back(spare ? Dev("sda3") : Dev("sda3", {}, "", "swap"));
    return Dev("sda", parts);
  };
  // With all set to false the system disk shrinks to its spare partition and moves behind the data
  // disks, or vanishes when nothing is spare. With true it keeps its place and its partitions. The
  // zd devices are left out in both modes.
  struct Case {
    std::string name;
    std::vector<BlockDevice> in;
    bool all;
    std::vector<std::string> want;
  } cases[] = {
      {"system disk with a spare partition comes last with it alone",
       {system_with(true), Dev("sdb"), Dev("zd0")}, false, {"sdb", "sda(sda3)"}},
      {"system disk whose partitions are all used is dropped", {system_with(false), Dev("sdb")}, false, {"sdb"}},
      {"all keeps the system disk in place, never a volume",
       {system_with(true), Dev("zd16"), Dev("sdb")}, true, {"sda(sda1,sda2,sda3)", "sdb"}},
      {"read-only and eMMC devices are dropped",
       {ro, Dev("mmcblk0", {Dev("mmcblk0p1", {}, "/")}), Dev("nvme0n1")}, false, {"nvme0n1"}},
  };
  for (auto& c : cases) EXPECT_EQ(Names(FilterListing(c.in, c.all)), c.want) << c.name;
}

TEST(ListingTest, OlderLsblkFormAndNvmeHctl) {
  // Debian 11 prints the file-system sizes as text.
  const std::string older =
      R"({"blockdevices":[{"name":"nvme0n1","hctl":null,"type":"disk","ro":false,"tran":"nvme","size":1000,)"
      R"("fssize":null,"children":[{"name":"nvme0n1p1","type":"part","tran":"nvme","fssize":"4096","fsused":"10"}]},)"
      R"({"name":"sda","hctl":"0:0:0:0","type":"disk","ro":false,"tran":"sata","fssize":"","size":5}]})";
  // The lambda takes the place of the lookup of an NVMe disk's PCI path. Its result fills the null
  // hctl of the disk only: the partition stays empty although its transport is nvme as well, and
  // sda keeps the address that the text gave it.
  auto info = DecodeLsblkOutput(older, true, [](const std::string& n) { return "pci-of-" + n; });
  ASSERT_TRUE(info) << info.error().msg;
  ASSERT_EQ(info->BlockDevices.size(), 2u);
  EXPECT_EQ(info->BlockDevices[0].Hctl, "pci-of-nvme0n1");
  EXPECT_EQ(info->BlockDevices[0].Children[0].Hctl, "");
  // The size arrives as the text "4096" and comes out as a number; the null and the empty string
  // on the other two devices must not make the decoding fail.
  EXPECT_EQ(info->BlockDevices[0].Children[0].FsSize, 4096);
  EXPECT_EQ(info->BlockDevices[1].Hctl, "0:0:0:0");
  auto bad = DecodeLsblkOutput("{not json", false, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().i18n_key, kKeyParseInfoFail);
  // The older form asks for one column less, START at the end of the list.
  EXPECT_EQ(LsblkColumns(false), LsblkColumns(true) + ",START");
}

// A refusal is an empty result, which the loop turns into "". The label check is exact: a vfat
// partition labelled "EFI" is refused, one labelled "efi" is mounted. The distribution's age
// matters for exfat, which then goes through the FUSE helper with "-o nonempty", while ext4 uses
// plain mount either way.
TEST(MountTest, MountProgramByFileSystemType) {
  struct Case {
    std::string fs, label;
    bool older;
    std::string program;  // "" refused
  } cases[] = {
      {"", "", false, ""},           {"swap", "", false, ""},          {"vfat", "EFI", false, ""},
      {"vfat", "efi", false, "mount"}, {"vfat", "BOOT", false, "mount"}, {"zfs_member", "", false, ""},
      {"crypto_LUKS", "", false, ""}, {"exfat", "", false, "mount"},   {"exfat", "", true, "mount.exfat-fuse"},
      {"ext4", "", true, "mount"},     {"ntfs", "", false, "mount"},
  };
  for (const auto& c : cases) {
    BlockDevice bd;
    bd.FsType = c.fs;
    bd.Label = c.label;
    auto p = MountProgramFor(bd, c.older);
    EXPECT_EQ(p ? p->program : "", c.program) << c.fs << "/" << c.label;
    if (p && c.program == "mount.exfat-fuse") {
      EXPECT_EQ(p->extra, (std::vector<std::string>{"-o", "nonempty"}));
    }
  }
}

// A handler over a fresh sandbox for each test. Nothing here calls Init, so the handler answers
// requests without the start-up work.
class SimDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stepping clock lets a sleep shorter than a minute return at once, so waits inside the
    // handler cost the tests no real time.
    handler_ = std::make_shared<DiskHandler>(
        dt::TestDeps(setting_, pools_, rec_, std::make_shared<dt::ManualClock>(true)));
  }
  // Declared first so that the sandbox root is in place before the handler is built and is removed
  // only after the fixture has let go of the handler.
  dt::SimRoot sim_;
  std::shared_ptr<dt::MemSetting> setting_ = std::make_shared<dt::MemSetting>();
  std::shared_ptr<dt::PoolGuard> pools_ = std::make_shared<dt::PoolGuard>();
  std::shared_ptr<dt::Recorded> rec_ = std::make_shared<dt::Recorded>();
  std::shared_ptr<DiskHandler> handler_;
};

TEST_F(SimDiskTest, ListsAndLooksUpTheVirtualDisks) {
  // simctl prints the kernel name it gave the new disk; the checks below use that name and do not
  // assume one.
  const std::string nvme = sim_.Sim({"disk", "add", "--transport", "nvme"});
  auto all = handler_->GetAllDiskInfos(false, false);
  ASSERT_TRUE(all) << all.error().msg;
  std::vector<std::string> names;
  for (const auto& d : all->BlockDevices) names.push_back(d.Name);
  EXPECT_EQ(names, (std::vector<std::string>{nvme, "sda", "sdb", "sdc", "sdd"}));  // eMMC system disk dropped
  EXPECT_EQ(all->BlockDevices[0].Hctl, "pci0000:00/0000:00:1c.4/0000:04:00.0");
  EXPECT_EQ(all->BlockDevices[1].Hctl, "0:0:0:0");
  auto with_system = handler_->GetAllDiskInfos(true, false);
  ASSERT_TRUE(with_system);
  EXPECT_EQ(with_system->BlockDevices.front().Name, "mmcblk0");

  // by-id: the ata link wins over the wwn link.
  EXPECT_EQ(handler_->GetDiskIdSymlink("sda").value(), "ata-TVL_HD4000-S_TVLS00001");
  auto by_link = handler_->GetDiskInfoByIdSymlink("ata-TVL_HD4000-S_TVLS00002");
  ASSERT_TRUE(by_link);
  EXPECT_EQ(by_link->Name, "sdb");

  auto missing = handler_->GetDiskInfoByName("sdz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().i18n_key, kKeyNotExist);
  EXPECT_FALSE(handler_->GetDiskInfoByName("../sda"));
  // One unknown name fails the whole request, without a partial list. The next check shows that
  // the answer follows the order asked for, since the listing itself has sda before sdb.
  auto two = handler_->GetDiskInfos({"sda", "sdz"});
  ASSERT_FALSE(two);
  EXPECT_EQ(handler_->GetDiskInfos({"sdb", "sda"}).value().front().Name, "sdb");

  ASSERT_TRUE(sim_.Run("parted", {"-s", "/dev/" + nvme, "mklabel", "gpt"}));
  for (auto [s, e] : {std::pair{"1MiB", "100MiB"}, {"100MiB", "200MiB"}, {"200MiB", "300MiB"}}) {
    ASSERT_TRUE(sim_.Run("parted", {"-s", "/dev/" + nvme, "mkpart", "primary", s, e}));
  }
  auto p3 = handler_->GetDiskInfoByPartNumber(nvme, 3);
  ASSERT_TRUE(p3) << p3.error().msg;
  EXPECT_EQ(p3->Name, nvme + "p3");
  // The flag turns the tree round: the partition is on top and its disk hangs below it, so the
  // root disk is found by walking down the children.
  auto inverse = handler_->GetDiskInfoByName(nvme + "p3", true);
  ASSERT_TRUE(inverse);
  EXPECT_EQ(handler_->FindRootBDWithReverseBD(*inverse).Name, nvme);
  EXPECT_FALSE(handler_->GetDiskInfoByPartNumber(nvme, 4));

  EXPECT_EQ(handler_->GetDiskHdparmInfo(*by_link).value().RunningMode, "active/idle");
  // by_link was read before this command and is not refreshed. The change to "standby" therefore
  // shows that the running mode is asked from the drive at each call.
  ASSERT_TRUE(sim_.Run("hdparm", {"-y", "/dev/sdb"}));
  EXPECT_EQ(handler_->GetDiskHdparmInfo(*by_link).value().RunningMode, "standby");
}

TEST_F(SimDiskTest, MountsAUsbStickPartitionUnderAStableDirectory) {
  const std::string stick = sim_.Sim({"disk", "add", "--transport", "usb", "--format", "exfat"});
  auto disk = handler_->GetDiskInfoByName(stick);
  ASSERT_TRUE(disk) << disk.error().msg;
  ASSERT_EQ(disk->Children.size(), 1u);
  // As the hot-plug mount hands it on: the partition carries the stick's transport.
  BlockDevice part = disk->Children[0];
  part.Tran = disk->Tran;
  part.Hctl = disk->Hctl;

  // The file system sits on the partition, so the disk itself has no type that could choose a
  // mount program.
  auto whole = handler_->Mount(*disk);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().i18n_key, kKeyUnsupportedFs);

  auto link = handler_->GetDiskIdSymlink(part.Name);
  ASSERT_TRUE(link) << link.error().msg;
  auto mp = handler_->Mount(part);
  ASSERT_TRUE(mp) << mp.error().msg;
  EXPECT_EQ(*mp, "/mnt/" + AutoMountDigits(*link));
  EXPECT_TRUE(std::filesystem::is_directory(sim_.Host(*mp)));
  EXPECT_TRUE(handler_->IsDeviceMounted(stick));
  auto events = rec_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, kEventMount);
  EXPECT_EQ(events[0].second.Mountpoint, *mp);
  // The label takes the first three digits of the directory, skipping the five characters of
  // "/mnt/": "/mnt/1a2b3c4d" would give "USB-1a2".
  EXPECT_EQ(events[0].second.Label, "USB-" + mp->substr(5, 3));
  EXPECT_EQ(rec_->Leds().back(), "hctl:" + disk->Hctl + ":0");

  // Already mounted: the same directory, the event again, no second mount.
  auto again = handler_->GetDiskInfoByName(part.Name);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Mountpoint, *mp);
  EXPECT_EQ(handler_->Mount(*again).value(), *mp);
  EXPECT_EQ(rec_->Events().size(), 2u);

  // The earlier copy of the disk dates from before the mount and carries no mount point, so the
  // stick is read again. Unmounting the whole disk reaches its partition, removes the directory
  // and reports the partition's name, not the disk's.
  auto fresh = handler_->GetDiskInfoByName(stick);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(handler_->Umount(*fresh));
  EXPECT_FALSE(handler_->IsDeviceMounted(stick));
  EXPECT_FALSE(std::filesystem::exists(sim_.Host(*mp)));
  EXPECT_EQ(rec_->Events().back().first, kEventUmount);
  EXPECT_EQ(rec_->Events().back().second.Name, part.Name);

  // After the stick is pulled: every mount of it goes, each with its event.
  ASSERT_EQ(handler_->Mount(part).value(), *mp);
  const size_t before = rec_->Events().size();
  // A pulled device can no longer be queried, so the caller passes name and transport, and the
  // mount table supplies the rest of the event.
  handler_->AutoUmount(stick, "usb");
  auto after = rec_->Events();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back().first, kEventUmount);
  EXPECT_EQ(after.back().second.Name, part.Name);
  EXPECT_EQ(after.back().second.Tran, "usb");
  EXPECT_EQ(after.back().second.Mountpoint, *mp);
  EXPECT_FALSE(handler_->IsDeviceMounted(stick));
}

TEST_F(SimDiskTest, MountTableNamesMustMatchExactly) {
  // Replaces the sandbox's mount table directly, so sdb10 and nvme0n10 need not exist as disks for
  // the names to be compared.
  sim_.WriteFile(std::string(kMountInfoPath),
                 "21 1 179:2 / / rw - ext4 /dev/mmcblk0p2 rw\n"
                 "40 21 8:26 / /mnt/aaaa0001 rw - ext4 /dev/sdb10 rw\n"
                 "41 21 259:1 / /mnt/aaaa0002 rw - ext4 /dev/nvme0n10 rw\n");
  struct Case {
    std::string name;
    bool mounted;
  } cases[] = {{"sdb1", false}, {"sdb", true}, {"sdb10", true}, {"nvme0n1", false}, {"nvme0n10", true},
               {"mmcblk0", true}, {"sd", false}};
  for (const auto& c : cases) EXPECT_EQ(handler_->IsDeviceMounted(c.name), c.mounted) << c.name;
  // Gone devices with nothing mounted under their exact names: the mounts of sdb10 and
  // nvme0n10 stay, and the core still hears of each device (to drop what it holds of it).
  handler_->AutoUmount("sdb1", "sata");
  handler_->AutoUmount("nvme0n1", "sata");
  auto events = rec_->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(handler_->IsDeviceMounted("sdb10"));
  EXPECT_TRUE(handler_->IsDeviceMounted("nvme0n10"));
  const char* names[] = {"sdb1", "nvme0n1"};
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].first, kEventUmount);
    EXPECT_EQ(events[i].second.Name, names[i]);
    EXPECT_EQ(events[i].second.Tran, "sata");
    // The empty mount point tells this notice apart from the event of a real unmount, which
    // carries the directory.
    EXPECT_EQ(events[i].second.Mountpoint, "");
  }
}

TEST_F(SimDiskTest, IdleStrategyIsStoredAndReadBack) {
  auto none = handler_->GetDiskIdleStrategy();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().msg, kErrNoIdleStrategy);
  // The two thresholds differ so that a mix-up of the fields on the way into the store or back
  // would show.
  osentity::DiskIdleStrategyStruct s{true, 30, true, 120};
  ASSERT_TRUE(handler_->SetDiskIdleStrategy(s));
  auto got = handler_->GetDiskIdleStrategy();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Threshold, 30);
  EXPECT_EQ(got->ForceIdleThreshold, 120);
  EXPECT_TRUE(got->ForceIdleEnable);
}

// The fan controller is attached by the handler's start-up work, which this fixture does not run.
// The calls have to answer with an error in that state, and the one without a result has to return
// quietly.
TEST_F(SimDiskTest, FanOperationsBeforeTheControllerAnswerAnError) {
  auto list = handler_->GetFanList();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().i18n_key, kKeyFanNotExist);
  EXPECT_EQ(handler_->SetFanStrategy("fan1", {}).error().i18n_key, kKeyFanNotExist);
  EXPECT_EQ(handler_->GetFanStrategy("fan1").error().i18n_key, kKeyFanNotExist);
  handler_->TempCloseFan();  // nothing to close
}

}  // namespace
}  // namespace tvl::osservice::disk
