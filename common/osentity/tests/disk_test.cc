/*
 * Checks how disk, pool and SMART records move to and from JSON, and how the older lsblk layout,
 * which gives filesystem sizes as text, becomes the current one, which gives them as numbers.
 * Older output is parsed into BlockDeviceDebian11 records and then converted device by device,
 * while current output is parsed straight into LsblkInfo. DecodeLsblk covers both routes and takes
 * the choice as a flag. Parsing hands back a result that holds either a value or an error with a
 * message, so the tests assert has_value() before they read it. The tests share no state and can
 * run in any order.
 */
#include "common/osentity/disk.h"

#include <gtest/gtest.h>

namespace tvl::osentity {
namespace {

using nlohmann::json;

// The whole text must be one decimal number that fits a signed 64-bit integer. A unit suffix as in
// "12G", a leading blank or a number past INT64_MAX gives 0, not the digits read so far or a
// clamped maximum. Empty text gives 0 too, so a caller can't tell an unknown size from unreadable
// text by the result.
TEST(ConvertBlockDevice, SizesParseAndBadTextGivesZero) {
  struct Case {
    std::string text;
    int64_t want;
  } cases[] = {{"1000", 1000}, {"", 0}, {"12G", 0}, {"-5", -5}, {"9223372036854775807", INT64_MAX},
               {"99999999999999999999", 0}, {" 7", 0}};
  for (const auto& c : cases) {
    // The same text goes into the three size fields, so a field that was parsed by a different
    // rule would show up here.
    BlockDeviceDebian11 d;
    d.FsSize = c.text;
    d.FsUsed = c.text;
    d.FsAvail = c.text;
    auto b = ConvertBlockDeviceDebian11ToBlockDevice(d);
    EXPECT_EQ(b.FsSize, c.want) << c.text;
    EXPECT_EQ(b.FsUsed, c.want) << c.text;
    EXPECT_EQ(b.FsAvail, c.want) << c.text;
  }
}

// Follows one disk with two partitions through parse, conversion and writing. A null "fssize" on
// the disk is accepted and leaves the field at its default, since disks without a filesystem
// report it that way.
TEST(ConvertBlockDevice, OlderLsblkJsonConvertsWithChildrenInOrder) {
  auto old = jsonrec::Parse<LsblkInfoDebian11>(R"({"blockdevices":[
    {"name":"sda","type":"disk","size":4000,"ro":false,"tran":"sata","hctl":"4:0:0:0","fssize":null,
     "pools":["tank"],"children":[
       {"name":"sda1","type":"part","size":1000,"fssize":"1000","fsavail":"","fsuse%":"10%","fstype":"ext4"},
       {"name":"sda2","type":"part","size":3000,"fssize":"3000","fsused":"12"}]}]})");
  ASSERT_TRUE(old.has_value()) << old.error().msg;
  ASSERT_EQ(old->BlockDevices.size(), 1u);
  BlockDevice b = ConvertBlockDeviceDebian11ToBlockDevice(old->BlockDevices[0]);
  EXPECT_EQ(b.Name, "sda");
  EXPECT_EQ(b.Pools, std::vector<std::string>{"tank"});
  ASSERT_EQ(b.Children.size(), 2u);
  EXPECT_EQ(b.Children[0].Name, "sda1");
  EXPECT_EQ(b.Children[0].FsSize, 1000);
  EXPECT_EQ(b.Children[0].FsAvail, 0);
  EXPECT_EQ(b.Children[0].FsUsePercent, "10%");
  EXPECT_EQ(b.Children[1].FsUsed, 12);
  // A converted child points back to a copy of its disk that has no children. If that copy listed
  // the partitions again, each of them would need a parent of its own and the structure would have
  // no end.
  ASSERT_TRUE(b.Children[1].Parent);
  EXPECT_EQ(b.Children[1].Parent->Name, "sda");
  EXPECT_TRUE(b.Children[1].Parent->Children.empty());

  // The sizes that came in as text are now JSON numbers. A leaf has no "children" key, the back
  // link to the parent is not written, and the percentage stays text and is written even when
  // empty.
  json j = jsonrec::ToJson(b);
  EXPECT_EQ(j["children"][0]["fssize"], 1000);
  EXPECT_FALSE(j["children"][0].contains("children"));
  EXPECT_FALSE(j.contains("Parent"));
  EXPECT_EQ(j["fsuse%"], "");
}

// Here the device is reached from the partition upwards, the reverse of the test above, so the
// conversion has to follow Parent and convert the parent's sizes as well: "5" becomes 5.
TEST(ConvertBlockDevice, ParentChainIsConvertedAndALoopEnds) {
  auto disk = std::make_shared<BlockDeviceDebian11>();
  disk->Name = "sda";
  disk->FsSize = "5";
  BlockDeviceDebian11 part;
  part.Name = "sda1";
  part.Parent = disk;
  auto b = ConvertBlockDeviceDebian11ToBlockDevice(part);
  ASSERT_TRUE(b.Parent);
  EXPECT_EQ(b.Parent->Name, "sda");
  EXPECT_EQ(b.Parent->FsSize, 5);

  // Two devices that name each other as parent: the conversion ends.
  auto a = std::make_shared<BlockDeviceDebian11>();
  auto c = std::make_shared<BlockDeviceDebian11>();
  a->Name = "a";
  c->Name = "c";
  a->Parent = c;
  c->Parent = a;
  // Starting at a, the result holds a, then c as its parent, and stops where a would come up a
  // second time. Following the links blindly would not return.
  auto out = ConvertBlockDeviceDebian11ToBlockDevice(*a);
  ASSERT_TRUE(out.Parent);
  EXPECT_EQ(out.Parent->Name, "c");
  EXPECT_FALSE(out.Parent->Parent);
  a->Parent.reset();  // break the loop so the test frees both
}

TEST(DiskJson, CurrentLsblkJsonDecodes) {
  // The nulls for "mountpoint", "fssize", "fsuse%" and "pools" must not fail the parse. The disk
  // size is far above the 32-bit range, so Size has to be a 64-bit field.
  auto info = jsonrec::Parse<LsblkInfo>(R"({"blockdevices":[{"name":"nvme0n1","size":512110190592,"ro":false,
      "tran":"nvme","mountpoint":null,"fssize":null,"fsuse%":null,"pools":null,
      "children":[{"name":"nvme0n1p1","size":1048576,"start":2048,"fssize":1000,"fsavail":400}]}]})");
  ASSERT_TRUE(info.has_value()) << info.error().msg;
  const auto& d = info->BlockDevices.at(0);
  EXPECT_EQ(d.Size, 512110190592);
  EXPECT_EQ(d.Children.at(0).FsAvail, 400);
  EXPECT_EQ(d.Children.at(0).Start, 2048);

  // A size in human-readable form is refused in the current layout, not read as 4 or 0. The
  // message has to contain the key that leads to the bad value, so that a failure can be located
  // in long output.
  auto bad = jsonrec::Parse<LsblkInfo>(R"({"blockdevices":[{"name":"sda","size":"4T"}]})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().msg.find("blockdevices"), std::string::npos) << bad.error().msg;
}

// The second argument selects the layout: true for text sizes that need conversion, false for
// numeric ones. Nothing is detected from the input itself, so the caller must know which system
// produced it.
TEST(DiskJson, DecodeLsblkOfEitherDistribution) {
  auto older = DecodeLsblk(R"({"blockdevices":[{"name":"sdb","fssize":"2048","children":[{"name":"sdb1","fsavail":"x"}]}]})",
                           true);
  ASSERT_TRUE(older.has_value()) << older.error().msg;
  // Unreadable size text inside the older layout, such as "x" for the partition, costs just that
  // one value. The rest of the device tree is still delivered, with parents linked as in a direct
  // conversion.
  EXPECT_EQ(older->BlockDevices.at(0).FsSize, 2048);
  EXPECT_EQ(older->BlockDevices.at(0).Children.at(0).FsAvail, 0);
  EXPECT_EQ(older->BlockDevices.at(0).Children.at(0).Parent->Name, "sdb");

  auto current = DecodeLsblk(R"({"blockdevices":[{"name":"sdb","fssize":2048}]})", false);
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->BlockDevices.at(0).FsSize, 2048);
  // Each form refuses the other's sizes.
  EXPECT_FALSE(DecodeLsblk(R"({"blockdevices":[{"name":"sdb","fssize":"2048"}]})", false).has_value());
  EXPECT_FALSE(DecodeLsblk(R"({"blockdevices":[{"name":"sdb","fssize":2048}]})", true).has_value());
  // Empty output is an error and not an empty device list, so a command that printed nothing can't
  // pass for a machine without disks.
  EXPECT_FALSE(DecodeLsblk("", true).has_value());
}

// Pins which keys vanish when a field is empty and which stay. Clients may depend on either form,
// so changing one of these cases changes the interface.
TEST(DiskJson, OmittedKeysOfPoolRecords) {
  VDevV1 leaf;
  leaf.VdevName = "sda";
  EXPECT_FALSE(jsonrec::ToJson(leaf).contains("vdevs"));
  VDevV1 mirror;
  mirror.VdevType = "mirror";
  mirror.Vdevs = {leaf, leaf};
  EXPECT_EQ(jsonrec::ToJson(mirror)["vdevs"].size(), 2u);

  // Unlike a single vdev, the response keeps "vdevs" as an empty array when there is nothing in
  // it, so a reader can loop over it without a check.
  VdevV1Resp resp;
  json rj = jsonrec::ToJson(resp);
  EXPECT_EQ(rj["vdevs"], json::array());
  EXPECT_TRUE(rj["diskInfo"].is_null());

  StoragePoolBasicData basic;
  basic.PoolName = "tank";
  basic.PoolLabel = "Tank";
  EXPECT_EQ(jsonrec::ToJson(basic), json::parse(R"({"poolName":"tank","poolLabel":"Tank"})"));
  // The optional usage has no key of its own: its numbers 10, 4 and 6 appear beside the pool name
  // as "size", "allocated" and "free". While it is unset, the three keys are absent.
  basic.Usage = StoragePoolUsage{10, 4, 6};
  EXPECT_EQ(jsonrec::ToJson(basic),
            json::parse(R"({"poolName":"tank","poolLabel":"Tank","size":10,"allocated":4,"free":6})"));
  auto back = jsonrec::Decode<StoragePoolBasicData>(jsonrec::ToJson(basic));
  ASSERT_TRUE(back.has_value() && back->Usage.has_value());
  EXPECT_EQ(back->Usage->Free, 6u);
  // Decoding has to work out from the flattened keys whether there was a usage at all. With none
  // of them present it stays unset, which is different from a usage of three zeros.
  auto without = jsonrec::Parse<StoragePoolBasicData>(R"({"poolName":"tank"})");
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->Usage.has_value());

  StoragePoolResp pr;
  pr.Size = 7;
  EXPECT_EQ(jsonrec::ToJson(pr)["size"], 7);

  PoolDiskMissingInfo miss{"DEGRADED", true, false, false};
  EXPECT_EQ(jsonrec::ToJson(miss), json::parse(R"({"State":"DEGRADED","Missing":true,"Replaced":false,"Unsafe":false})"));

  DeletePartitionParam del{"sda", 1, ""};
  EXPECT_FALSE(jsonrec::ToJson(del).contains("partDeviceName"));

  // PwmChannel is set to a value other than zero on purpose: its absence from the JSON then shows
  // that the field is not written at all, not that an empty value was dropped.
  PwmFanStrategyStruct pwm;
  pwm.Mode = 1;
  pwm.PwmChannel = 2;
  EXPECT_EQ(jsonrec::ToJson(pwm), json::parse(R"({"mode":1})"));
}

// State and Scrubbing describe the running pool and are left out of the stored record, so after
// loading they have to be filled again from the live system. The key is part of the record.
TEST(DiskJson, StoredPoolKeepsKeyButNotRuntimeState) {
  StoragePoolDO p;
  p.PoolName = "tank";
  p.LuksKey = "k";
  p.State = "ONLINE";
  p.Scrubbing = true;
  json j = jsonrec::ToJson(p);
  EXPECT_EQ(j["luksKey"], "k");
  EXPECT_FALSE(j.contains("state"));
  EXPECT_FALSE(j.contains("scrubbing"));
}

TEST(DiskJson, SmartctlOutputDecodes) {
  // The sample mixes ATA tables with an NVMe log, which a real drive would not report together, so
  // that one parse covers both branches. Its "unknown_key" shows that keys without a matching
  // field are skipped, which lets newer smartctl output still decode.
  auto s = jsonrec::Parse<SMART>(R"({"metricCheckPass":true,"metricIssues":[],
    "json_format_version":[1,0],"smartctl":{"version":[7,3],"argv":["smartctl","-a","-j","/dev/sda"],
      "drive_database_version":{"string":"7.3/5319"},"exit_status":0},
    "device":{"name":"/dev/sda","type":"sat","protocol":"ATA"},"model_name":"WDC","serial_number":"S1",
    "user_capacity":{"blocks":100,"bytes":51200},"rotation_rate":5400,"smart_status":{"passed":true},
    "ata_smart_data":{"self_test":{"status":{"value":0,"string":"completed","passed":true},
       "polling_minutes":{"short":2,"extended":300}}},
    "ata_smart_attributes":{"revision":16,"table":[{"id":5,"name":"Reallocated_Sector_Ct","value":100,
       "worst":100,"thresh":10,"when_failed":"","flags":{"value":51,"string":"PO--CK ","prefailure":true},
       "raw":{"value":0,"string":"0"}}]},
    "nvme_smart_health_information_log":{"media_errors":3},
    "power_on_time":{"hours":1200},"temperature":{"current":35},"unknown_key":{"x":1}})");
  ASSERT_TRUE(s.has_value()) << s.error().msg;
  EXPECT_TRUE(s->SmartStatus.Passed);
  EXPECT_EQ(s->Smartctl.DriveDatabaseVersion.String, "7.3/5319");
  EXPECT_EQ(s->AtaSmartAttributes.Table.at(0).Flags.Prefailure, true);
  EXPECT_EQ(s->AtaSmartData.SelfTest.PollingMinutes.Extended, 300);
  EXPECT_EQ(s->NvmeSmartHealthInformationLog.MediaErrors, 3);
  EXPECT_EQ(s->Temperature.Current, 35);
  EXPECT_EQ(jsonrec::ToJson(*s)["metricCheckPass"], true);
}

}  // namespace
}  // namespace tvl::osentity
