/*
 * Checks partitioning and formatting, first as text and then on simulated disks. The text tests
 * cover how parted's machine listing is read and which mkfs command and label are built. The
 * sandbox tests then create, format, mount and delete partitions through DiskHandler and read the
 * disk again after a step, because a device record fetched earlier does not change. One of them
 * follows a disk through its whole life, the other shows that refused operations leave it as it
 * was.
 */
#include <gtest/gtest.h>

#include <regex>

#include "os/internal/osservice/disk/disk_handler.h"
#include "os/internal/osservice/disk/testing/manual_clock.h"
#include "os/internal/osservice/disk/testing/sandbox.h"

namespace tvl::osservice::disk {
namespace {

namespace dt = testing;
using Cmd = std::pair<std::string, std::vector<std::string>>;

// The disk line comes first, then one line for each region with fields split at colons. The row
// "3:short;" has too few fields and is dropped, so four rows give three entries.
TEST(PartitionTextTest, OlderMachineListing) {
  auto p = ParsePartedMachine(
      "BYT;\n"
      "/dev/sdb:953870MiB:scsi:512:4096:gpt:ATA TVL HD4000-S:;\n"
      "1:0.02MiB:1.00MiB:0.98MiB:free;\n"
      "1:1.00MiB:513MiB:512MiB:fat32:EFI:boot, esp;\n"
      "2:513MiB:953870MiB:953357MiB:ext4::;\n"
      "3:short;\n");
  ASSERT_TRUE(p) << p.error().msg;
  FinishPartitions(*p);
  EXPECT_EQ(p->Disk.Path, "/dev/sdb");
  EXPECT_EQ(p->Disk.RawSize, 953870);
  EXPECT_EQ(p->Disk.PhysicalSectorSize, 4096);
  EXPECT_EQ(p->Disk.MaxPartitions, 128);
  ASSERT_EQ(p->Disk.Partitions.size(), 3u);
  const auto& free = p->Disk.Partitions[0];
  // parted numbers the gap 1 like the partition after it, so the parser sets the number of a free
  // row to 0 to keep the two apart. The raw values are cut and not rounded: 0.02 becomes 0, 1.00
  // becomes 1 and 0.98 becomes 0.
  EXPECT_EQ((std::tuple{free.Number, free.Type, free.RawStart, free.RawEnd, free.RawSize}),
            (std::tuple{int64_t{0}, std::string("free"), int64_t{0}, int64_t{1}, int64_t{0}}));
  const auto& efi = p->Disk.Partitions[1];
  EXPECT_EQ((std::tuple{efi.Number, efi.Type, efi.Filesystem, efi.Name}),
            (std::tuple{int64_t{1}, std::string("primary"), std::string("fat32"), std::string("EFI")}));
  // The flags are split at the comma and lose the blank after it. An empty flag field, as on the
  // third entry, gives an empty list and not one empty flag.
  EXPECT_EQ(efi.Flags, (std::vector<std::string>{"boot", "esp"}));
  EXPECT_TRUE(p->Disk.Partitions[2].Flags.empty());
  // A header without a disk line is an error, not a disk without partitions.
  EXPECT_FALSE(ParsePartedMachine("BYT;\n"));

  osentity::DiskPartitions empty;
  // Only the size text is set. With no partitions to show, FinishPartitions adds one free region
  // from 0MiB to the end of the disk and takes its raw end, 953870, from that text.
  empty.Disk.Size = "953870MiB";
  FinishPartitions(empty);
  ASSERT_EQ(empty.Disk.Partitions.size(), 1u);
  EXPECT_EQ(empty.Disk.Partitions[0].Type, "free");
  EXPECT_EQ(empty.Disk.Partitions[0].Start, "0MiB");
  EXPECT_EQ(empty.Disk.Partitions[0].RawEnd, 953870);

  EXPECT_EQ(RawMiB("0.98MiB"), 0);
  EXPECT_EQ(RawMiB("12.7MiB"), 12);
  // Text without a number counts as 0 and raises no error.
  EXPECT_EQ(RawMiB("junk"), 0);
}

// The label option differs by family: "-n" for the FAT tools, "-L" for the others. Only the ext
// commands take the uuid, together with "-F", which keeps mkfs from stopping to ask. An
// unsupported type gives no command at all, so the caller can refuse before touching the disk.
TEST(FormatTextTest, CommandsAndLabels) {
  struct Case {
    std::string fs;
    std::optional<Cmd> want;
  } cases[] = {
      {"fat", Cmd{"mkfs.fat", {"/dev/sdb1", "-n", "L"}}},
      {"vfat", Cmd{"mkfs.vfat", {"/dev/sdb1", "-n", "L"}}},
      {"ext2", Cmd{"mkfs.ext2", {"/dev/sdb1", "-F", "-L", "L", "-U", "U"}}},
      {"ext3", Cmd{"mkfs.ext3", {"/dev/sdb1", "-F", "-L", "L", "-U", "U"}}},
      {"ext4", Cmd{"mkfs.ext4", {"/dev/sdb1", "-F", "-L", "L", "-U", "U"}}},
      {"ntfs", Cmd{"mkfs.ntfs", {"/dev/sdb1", "-L", "L"}}},
      {"exfat", Cmd{"mkfs.exfat", {"/dev/sdb1", "-L", "L"}}},
      {"btrfs", std::nullopt},
      {"xfs", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatCommand(c.fs, "/dev/sdb1", "L", "U"), c.want) << c.fs;
  // Blanks go first, then the text is cut to eleven characters: "MyBackupDisk2024" becomes
  // "MyBackupDis". The next label shows that characters are counted and not bytes, since its
  // eleventh, "í", takes two bytes in UTF-8 and stays whole.
  EXPECT_EQ(FormatLabel("My Backup Disk 2024"), "MyBackupDis");
  EXPECT_EQ(FormatLabel("Fotos de família 2024"), "Fotosdefamí");
  EXPECT_EQ(FormatLabel("-L x"), "-Lx");
}

class PartitionSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_ = std::make_shared<DiskHandler>(dt::TestDeps(std::make_shared<dt::MemSetting>(), pools_,
                                                          std::make_shared<dt::Recorded>(),
                                                          std::make_shared<dt::ManualClock>(true)));
  }
  // Reads the device afresh at each call, so a check sees the state after the last operation. A
  // failed lookup is reported and yields an empty device, which lets the test go on without
  // reading a missing value.
  osentity::BlockDevice Dev(const std::string& name) {
    auto d = handler_->GetDiskInfoByName(name);
    EXPECT_TRUE(d) << name;
    return d.value_or(osentity::BlockDevice{});
  }
  dt::SimRoot sim_;
  // Kept by the fixture because the handler shares this guard: members set later in a test count
  // from the next operation on.
  std::shared_ptr<dt::PoolGuard> pools_ = std::make_shared<dt::PoolGuard>();
  std::shared_ptr<DiskHandler> handler_;
};

TEST_F(PartitionSimTest, PartitionFormatAndDeleteADisk) {
  auto blank = handler_->GetDiskPartitions("sdd");
  ASSERT_TRUE(blank) << blank.error().msg;
  ASSERT_EQ(blank->Disk.Partitions.size(), 1u);
  EXPECT_EQ(blank->Disk.Partitions[0].Type, "free");
  const int64_t size = blank->Disk.RawSize;
  ASSERT_GT(size, 0);

  // Both calls use size / 2 as their common border, so the halves meet without overlap and an odd
  // remainder goes to the second. That call passes false and leaves the first partition in place.
  ASSERT_TRUE(handler_->CreatePartition({"sdd", true, size, 0, size / 2}));
  ASSERT_TRUE(handler_->CreatePartition({"sdd", false, size, size / 2, size}));
  auto parts = handler_->GetDiskPartitions("sdd");
  ASSERT_TRUE(parts);
  int primaries = 0;
  // Free regions are listed beside the partitions, so only the primary entries are counted.
  for (const auto& p : parts->Disk.Partitions) primaries += p.Type == "primary";
  EXPECT_EQ(primaries, 2);
  EXPECT_EQ(parts->Disk.Label, "gpt");

  osentity::FormatPartitionParam f;
  f.DeviceName = "sdd";
  f.PartNumber = 1;
  f.FS = "ext4";
  f.Label = "My Backup Disk 2024";
  ASSERT_TRUE(handler_->Format(f));
  auto sdd1 = Dev("sdd1");
  EXPECT_EQ(sdd1.FsType, "ext4");
  EXPECT_EQ(sdd1.Label, "MyBackupDis");
  // A whole uuid whose first eight digits name the partition's mount directory.
  auto link = handler_->GetDiskIdSymlink("sdd1");
  ASSERT_TRUE(link);
  EXPECT_TRUE(std::regex_match(sdd1.UUID, std::regex(AutoMountDigits(*link) +
                                                     "-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << sdd1.UUID;
  auto by_uuid = handler_->GetDiskInfoByUUID(sdd1.UUID);
  ASSERT_TRUE(by_uuid) << by_uuid.error().msg;
  EXPECT_EQ(by_uuid->Name, "sdd1");
  EXPECT_EQ(handler_->GetDiskInfoByUUID("00000000-0000-0000-0000-000000000000").error().i18n_key, kKeyNotExist);

  f.PartNumber = 2;
  f.FS = "exfat";
  f.Label = "";
  ASSERT_TRUE(handler_->Format(f));
  // An empty label is replaced by a generated one, which can be checked only by its pattern.
  EXPECT_TRUE(std::regex_match(Dev("sdd2").Label, std::regex("fs-[0-9A-Za-z]{6}"))) << Dev("sdd2").Label;

  f.FS = "btrfs";
  EXPECT_EQ(handler_->Format(f).error().i18n_key, kKeyUnsupportedFs);
  // The unsupported type was refused before anything was written, so the partition still holds the
  // exfat file system from the step above.
  EXPECT_EQ(Dev("sdd2").FsType, "exfat");

  ASSERT_TRUE(handler_->DeletePartition({"sdd", 2, ""}));
  EXPECT_FALSE(handler_->GetDiskInfoByPartNumber("sdd", 2));
  // A partition of another disk is not deleted through this one.
  EXPECT_EQ(handler_->DeletePartition({"sdc", 1, "sdd1"}).error().i18n_key, kKeyNotExist);
  EXPECT_TRUE(handler_->GetDiskInfoByPartNumber("sdd", 1));
}

// The steps before the table prepare a mounted partition, and their order matters: it has to exist
// to be formatted and needs a file system to be mounted.
TEST_F(PartitionSimTest, RefusesSystemPoolAndMountedDevices) {
  ASSERT_TRUE(handler_->CreatePartition({"sdd", true, 0, 0, 1000}));
  osentity::FormatPartitionParam f;
  f.DeviceName = "sdd";
  f.PartNumber = 1;
  f.FS = "ext4";
  ASSERT_TRUE(handler_->Format(f));
  ASSERT_TRUE(handler_->Mount(Dev("sdd1")));

  pools_->members = {"sdc"};
  // The lambdas run only in the loop below, all on the same disks. Partition number 0 in the pool
  // case means the whole disk. The path-like name is answered with "does not exist" and not "in
  // use", as it names no device.
  struct Case {
    std::string name;
    std::function<Status()> op;
    std::string key;
  } cases[] = {
      {"format the system disk's partition",
       [&] { return handler_->Format({"mmcblk0", 1, "ext4", "", "", std::nullopt}); }, std::string(kKeyBeingUsed)},
      {"partition the system disk", [&] { return handler_->CreatePartition({"mmcblk0", false, 0, 0, 10}); },
       std::string(kKeyBeingUsed)},
      {"partition a pool disk", [&] { return handler_->CreatePartition({"sdc", true, 0, 0, 10}); },
       std::string(kKeyBeingUsed)},
      {"format a pool disk", [&] { return handler_->Format({"sdc", 0, "ext4", "", "", std::nullopt}); },
       std::string(kKeyBeingUsed)},
      {"format a mounted partition", [&] { return handler_->Format({"sdd", 1, "ext4", "", "", std::nullopt}); },
       std::string(kKeyBeingUsed)},
      {"partition a disk with a mounted partition",
       [&] { return handler_->CreatePartition({"sdd", true, 0, 0, 10}); }, std::string(kKeyBeingUsed)},
      {"delete a mounted partition", [&] { return handler_->DeletePartition({"sdd", 1, ""}); },
       std::string(kKeyBeingUsed)},
      {"a device name that is a path", [&] { return handler_->CreatePartition({"../sdd", true, 0, 0, 10}); },
       std::string(kKeyNotExist)},
  };
  for (auto& c : cases) {
    auto st = c.op();
    // Stops at the first operation that goes through, because it would have changed the disks that
    // the later cases rely on.
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().i18n_key, c.key) << c.name << ": " << st.error().msg;
  }
  // The refusals left no trace: the partition still has its file system and is still mounted.
  EXPECT_EQ(Dev("sdd1").FsType, "ext4");
  EXPECT_FALSE(Dev("sdd1").Mountpoint.empty());
}

}  // namespace
}  // namespace tvl::osservice::disk
