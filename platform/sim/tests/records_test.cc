// The shared records of the common library decode what the stand-ins print: lsblk's
// JSON, smartctl's JSON and parted's JSON, in a virtual appliance of its own.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/osentity/disk.h"
#include "common/sutils/cmd.h"
#include "common/sutils/root.h"

namespace {

// Both lsblk calls of the tree test ask for this one list, so the whole tree and the single
// partition decode from the same columns. The checks on size, start and filesystem size need their
// columns to stay in it.
constexpr const char* kColumns =
    "NAME,HCTL,TYPE,VENDOR,MODEL,REV,RO,TRAN,SERIAL,SIZE,MOUNTPOINT,LABEL,UUID,FSTYPE,FSVER,FSSIZE,FSUSED,"
    "FSUSE%,FSAVAIL,PARTLABEL,PARTUUID,PTTYPE,START";

// Each test gets a fixture object of its own, and with it a fresh appliance under its own root.
// What one test does to the disks is never seen by another.
class StandInRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tvl-sim-records-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Must come before the first simctl call, because the commands find their root through it. The
    // optional allows it to be built only once the directory name is known.
    scoped_root_.emplace(root_);
    Ok("simctl init");
  }
  void TearDown() override {
    // Stop first, delete second. The scoped root is still in place here, as it goes away with the
    // fixture after TearDown, so the command reaches this test's appliance.
    Run("simctl stop-all");
    std::filesystem::remove_all(root_);
  }

  // Runs a fixed command line of the test (no data in it) and returns its output; the
  // stand-ins get the test's root in their environment. `status`: 0 on success.
  std::string Run(const std::string& line, int* status = nullptr) {
    tvl::sutils::CmdOutput out = tvl::sutils::RunScriptWithRes(line);
    // Any failure becomes 1; the command's real exit code is not passed on.
    if (status) *status = out.ok() ? 0 : 1;
    return out.out;
  }
  // For commands that must succeed. It uses EXPECT because a fatal ASSERT cannot be used in a
  // function that returns a value, so the test goes on with whatever was printed.
  std::string Ok(const std::string& line) {
    int status = -1;
    std::string out = Run(line, &status);
    EXPECT_EQ(status, 0) << line;
    return out;
  }

  std::string root_;
  std::optional<::tvl::sutils::ScopedRoot> scoped_root_;
};

TEST_F(StandInRecords, LsblkTreeDecodesIntoBlockDevices) {
  Ok("zpool create -f -o ashift=12 -O mountpoint=none tank mirror /dev/disk/by-id/ata-TVL_HD4000-S_TVLS00001 "
     "/dev/disk/by-id/ata-TVL_HD4000-S_TVLS00002");
  // The order matters: the label must exist before a partition can be made, and sdc1 before mkfs
  // can write to it.
  Ok("parted -s /dev/sdc mklabel gpt");
  Ok("parted -s /dev/sdc mkpart primary 0% 100%");
  Ok("mkfs.ext4 /dev/sdc1 -F -L backup");
  auto info = tvl::osentity::DecodeLsblk(Ok(std::string("lsblk -J -b -o ") + kColumns), false);
  ASSERT_TRUE(info.has_value()) << info.error().msg;
  // The map holds pointers into info->BlockDevices, so info must stay alive and unchanged while
  // they are used.
  std::map<std::string, const tvl::osentity::BlockDevice*> byName;
  for (const auto& d : info->BlockDevices) byName[d.Name] = &d;
  // Counts top-level devices only; partitions sit in Children.
  ASSERT_EQ(byName.size(), 5u);
  const auto& sda = *byName.at("sda");
  EXPECT_EQ(sda.Type, "disk");
  EXPECT_EQ(sda.Tran, "sata");
  EXPECT_EQ(sda.Hctl, "0:0:0:0");
  EXPECT_EQ(sda.Serial, "TVLS00001");
  EXPECT_GT(sda.Size, 0);
  EXPECT_FALSE(sda.RO);
  ASSERT_EQ(sda.Children.size(), 2u);
  EXPECT_EQ(sda.Children[0].Name, "sda1");
  EXPECT_EQ(sda.Children[0].FsType, "zfs_member");
  EXPECT_EQ(sda.Children[0].Label, "tank");
  EXPECT_GT(sda.Children[0].Start, 0);
  const auto& sdc = *byName.at("sdc");
  ASSERT_EQ(sdc.Children.size(), 1u);
  EXPECT_EQ(sdc.Children[0].FsType, "ext4");
  EXPECT_EQ(sdc.Children[0].Label, "backup");
  EXPECT_EQ(sdc.PTType, "gpt");
  const auto& system = *byName.at("mmcblk0");
  ASSERT_EQ(system.Children.size(), 2u);
  EXPECT_EQ(system.Children[1].Mountpoint, "/");
  EXPECT_GT(system.Children[1].FsSize, 0);

  // With -s lsblk turns the tree round: the partition is the top entry and its disk, sdc, becomes
  // the child.
  auto one = tvl::osentity::DecodeLsblk(Ok(std::string("lsblk -J -b -o ") + kColumns + " -s /dev/sdc1"), false);
  ASSERT_TRUE(one.has_value()) << one.error().msg;
  ASSERT_EQ(one->BlockDevices.size(), 1u);
  ASSERT_EQ(one->BlockDevices[0].Children.size(), 1u);
  EXPECT_EQ(one->BlockDevices[0].Children[0].Name, "sdc");
}

TEST_F(StandInRecords, SmartDocumentsDecode) {
  // The fault is set before either disk is read, so the sda checks also show that it stays on the
  // other disk.
  Ok("simctl disk fail --slot 2");
  // Run and not Ok, because smartctl's exit status is a bit mask that can be non-zero although the
  // JSON is complete.
  auto healthy = tvl::jsonrec::Parse<tvl::osentity::SMART>(Run("smartctl -a -d sat /dev/sda -j"));
  ASSERT_TRUE(healthy.has_value()) << healthy.error().msg;
  EXPECT_EQ(healthy->SerialNumber, "TVLS00001");
  EXPECT_TRUE(healthy->SmartStatus.Passed);
  EXPECT_FALSE(healthy->AtaSmartAttributes.Table.empty());

  auto failing = tvl::jsonrec::Parse<tvl::osentity::SMART>(Run("smartctl -a -d sat /dev/sdb -j"));
  ASSERT_TRUE(failing.has_value()) << failing.error().msg;
  EXPECT_FALSE(failing->SmartStatus.Passed);
  // Stays false both when the attribute is absent and when its raw value is 0, so one check covers
  // both.
  bool reallocated = false;
  for (const auto& a : failing->AtaSmartAttributes.Table)
    if (a.Name == "Reallocated_Sector_Ct") reallocated = a.Raw.Value > 0;
  EXPECT_TRUE(reallocated);

  // The output is the new device's name. Trailing newlines are cut off because the name goes into
  // the middle of the next command line, before -j.
  std::string nvme = Ok("simctl disk add --transport nvme");
  while (!nvme.empty() && nvme.back() == '\n') nvme.pop_back();
  auto n = tvl::jsonrec::Parse<tvl::osentity::SMART>(Run("smartctl -a -d nvme /dev/" + nvme + " -j"));
  ASSERT_TRUE(n.has_value()) << n.error().msg;
  EXPECT_EQ(n->NvmeSmartHealthInformationLog.CriticalWarning, 0);
}

TEST_F(StandInRecords, PartedListingsDecode) {
  // A blank disk: parted fails but prints the disk, which still decodes.
  auto blank = tvl::jsonrec::Parse<tvl::osentity::DiskPartitions>(
      Run("parted -s /dev/sdd unit MiB print free -f -j"));
  ASSERT_TRUE(blank.has_value()) << blank.error().msg;
  EXPECT_EQ(blank->Disk.Path, "/dev/sdd");
  EXPECT_EQ(blank->Disk.Label, "unknown");
  EXPECT_TRUE(blank->Disk.Partitions.empty());

  Ok("parted -s /dev/sdd mklabel gpt");
  Ok("parted -s /dev/sdd mkpart primary 0% 500000MiB");
  auto parts = tvl::jsonrec::Parse<tvl::osentity::DiskPartitions>(
      Ok("parted -s /dev/sdd unit MiB print free -f -j"));
  ASSERT_TRUE(parts.has_value()) << parts.error().msg;
  EXPECT_EQ(parts->Disk.Label, "gpt");
  EXPECT_EQ(parts->Disk.MaxPartitions, 128);
  // "print free" lists unused gaps beside partitions, so the primaries are counted instead of
  // checking the list's size. The count also catches a list in which the loop body never matched.
  int primaries = 0;
  for (const auto& p : parts->Disk.Partitions) {
    if (p.Type == "primary") {
      ++primaries;
      EXPECT_EQ(p.Number, 1);
      // The end comes back as text in the unit asked for, equal to the value given to mkpart.
      EXPECT_EQ(p.End, "500000MiB");
    }
  }
  EXPECT_EQ(primaries, 1);
}

}  // namespace
