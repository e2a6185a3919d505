/*
 * Checks the pool helpers at three levels: pure functions that turn disks and parity into vdev
 * trees and zpool arguments, parsers fed with literal command output, and a full run against a
 * simulated machine. The small builders at the top make the records that the tables use, and most
 * tests walk such a table, with SCOPED_TRACE naming the failing row. A StoragePoolDO is the common
 * thread: its vdev tree is built first, turned into arguments, and later has states written back
 * into it from status text. The simulated run needs its fixture's steps in order: temporary root,
 * scoped root, simctl init, then pool commands.
 */
#include "os/internal/pkg/zfsutils/zfsutils.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/sutils/cmd.h"
#include "common/sutils/root.h"

namespace tvl::zfsutils {
namespace {

using osentity::BlockDevice;
using osentity::StoragePoolDO;
using osentity::VDevV1;

// The name is what the status parser matches on, while the path is what ends up in zpool
// arguments, so a test sets just the one it needs.
VDevV1 Leaf(std::string name, std::string cls = "normal", std::string path = "") {
  VDevV1 v;
  v.VdevName = std::move(name);
  v.VdevClass = std::move(cls);
  v.VdevType = "disk";
  v.DevicePath = std::move(path);
  return v;
}

// VdevName stays empty on purpose: the status parser has to fill it in, for example with
// "mirror-0", once it has found the group through its members.
VDevV1 Group(std::string type, std::vector<VDevV1> members) {
  VDevV1 v;
  v.VdevClass = "normal";
  v.VdevType = std::move(type);
  v.Vdevs = std::move(members);
  return v;
}

// Names run from sda upwards by adding to the letter 'a', so n must stay at 26 or below to give
// letters. Serials count from S0.
std::vector<BlockDevice> Disks(int n) {
  std::vector<BlockDevice> bds;
  for (int i = 0; i < n; ++i) {
    BlockDevice bd;
    bd.Name = std::string("sd") + char('a' + i);
    bd.Model = "M";
    bd.Serial = "S" + std::to_string(i);
    bds.push_back(bd);
  }
  return bds;
}

// ---------------------------------------------------------------- layouts

TEST(Layout, ParityGivesTheTopLevelShape) {
  struct Case {
    int disks;
    int64_t parity;
    std::vector<std::string> top_types;  // one per top-level entry
    size_t members;                      // of the first entry
  };
  // Parity 1 gives a mirror for two disks but raidz for three or four; 2 and 3 give raidz2 and
  // raidz3. The values 0, 4 and -1 fall outside that range and give a plain stripe, with one
  // top-level disk per input and no members.
  const std::vector<Case> cases = {
      {2, 1, {"mirror"}, 2},          {3, 1, {"raidz"}, 3},
      {4, 1, {"raidz"}, 4},           {4, 2, {"raidz2"}, 4},
      {4, 3, {"raidz3"}, 4},          {3, 0, {"disk", "disk", "disk"}, 0},
      {2, 4, {"disk", "disk"}, 0},    {1, -1, {"disk"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.disks << " disks, parity " << c.parity);
    auto v = GenerateVDev(Disks(c.disks), true, c.parity);
    // This must stop the test on a mismatch, because the loop below indexes top_types by the
    // position in v and v[0] is read after it.
    ASSERT_EQ(v.size(), c.top_types.size());
    for (size_t i = 0; i < v.size(); ++i) {
      EXPECT_EQ(v[i].VdevType, c.top_types[i]);
      EXPECT_EQ(v[i].VdevClass, "normal");
    }
    EXPECT_EQ(v[0].Vdevs.size(), c.members);
    // Every leaf keeps its disk's identity and the encryption flag.
    std::vector<std::string> names;
    for (const auto& t : v) {
      // In a stripe the top-level entry is itself the disk; in a group the disks are one level
      // down. Collecting both into one list lets the same count check serve either layout.
      if (t.Vdevs.empty()) names.push_back(t.DeviceName);
      for (const auto& m : t.Vdevs) {
        names.push_back(m.DeviceName);
        EXPECT_TRUE(m.Encrypted);
        EXPECT_EQ(m.VdevType, "disk");
        EXPECT_EQ(m.VdevClass, "normal");
      }
    }
    // An equal count shows that no disk was dropped or used twice: four disks with parity 2 give
    // one raidz2 entry but still four names.
    ASSERT_EQ(names.size(), size_t(c.disks));
    EXPECT_EQ(names[0], "sda");
  }
}

TEST(Layout, VdevArgumentsAndCreateArguments) {
  // The comparison covers the whole vector, so the order counts as well as the content: these
  // fixed options, then autotrim if set, then compression, the pool name and finally the vdevs.
  const std::vector<std::string> fixed = {"create", "-f", "-o", "ashift=12", "-o", "failmode=continue",
                                          "-O", "atime=off", "-O", "acltype=posixacl", "-O", "xattr=sa",
                                          "-O", "mountpoint=none"};
  struct Case {
    std::string name;
    std::vector<VDevV1> vdevs;
    bool compression;
    bool autotrim;
    std::vector<std::string> tail;  // after the fixed options
  };
  // A group contributes its type word before its members' paths, while top-level disks contribute
  // bare paths. Compression is written out in both cases, as lz4 or off, but autotrim appears only
  // when it is on.
  const std::vector<Case> cases = {
      {"mirror, compression",
       {Group("mirror", {Leaf("a", "normal", "/dev/disk/by-id/a"), Leaf("b", "normal", "/dev/disk/by-id/b")})},
       true, false,
       {"-O", "compression=lz4", "tank", "mirror", "/dev/disk/by-id/a", "/dev/disk/by-id/b"}},
      {"autotrim before compression",
       {Leaf("a", "normal", "/dev/sda")}, false, true,
       {"-o", "autotrim=on", "-O", "compression=off", "tank", "/dev/sda"}},
      {"stripe of two", {Leaf("a", "normal", "/dev/sda"), Leaf("b", "normal", "/dev/sdb")}, false, false,
       {"-O", "compression=off", "tank", "/dev/sda", "/dev/sdb"}},
      {"raidz2 of mappers",
       {Group("raidz2", {Leaf("m1", "normal", "/dev/mapper/m1"), Leaf("m2", "normal", "/dev/mapper/m2"),
                         Leaf("m3", "normal", "/dev/mapper/m3")})},
       true, true,
       {"-o", "autotrim=on", "-O", "compression=lz4", "tank", "raidz2", "/dev/mapper/m1", "/dev/mapper/m2",
        "/dev/mapper/m3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoragePoolDO p;
    p.PoolName = "tank";
    p.Vdevs = c.vdevs;
    p.Compression = c.compression;
    p.AutoTrim = c.autotrim;
    auto want = fixed;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(ZpoolCreateArgs(p), want);
  }
}

TEST(Layout, ClassWordLeadsTheVdevArguments) {
  struct Case {
    std::string cls;
    std::vector<std::string> want;
  };
  // The record's class and the command's word differ for two classes: "logs" becomes "log" and
  // "spares" becomes "spare". A normal vdev gets no word at all.
  for (const auto& c : std::vector<Case>{{"normal", {"/dev/x"}},
                                         {"logs", {"log", "/dev/x"}},
                                         {"cache", {"cache", "/dev/x"}},
                                         {"spares", {"spare", "/dev/x"}}}) {
    SCOPED_TRACE(c.cls);
    EXPECT_EQ(GenerateVdevCmdArgs({Leaf("x", c.cls, "/dev/x")}), c.want);
  }
  EXPECT_TRUE(GenerateVdevCmdArgs({}).empty());
}

TEST(Layout, ToleranceOfTopLevelEntries) {
  // The members are copies of one leaf, since for a mirror just their number matters: n members
  // tolerate n - 1 failures.
  auto mirror = [](int n) {
    std::vector<VDevV1> m(n, Leaf("x"));
    return Group("mirror", m);
  };
  struct Case {
    std::string name;
    VDevV1 v;
    int want;
  };
  // For raidz the tolerance follows the type and not the member count: the same three leaves give
  // 1, 2 or 3.
  for (const auto& c : std::vector<Case>{{"disk", Leaf("a"), 0},
                                         {"mirror of 2", mirror(2), 1},
                                         {"mirror of 3", mirror(3), 2},
                                         {"raidz", Group("raidz", {Leaf("a"), Leaf("b"), Leaf("c")}), 1},
                                         {"raidz2", Group("raidz2", {Leaf("a"), Leaf("b"), Leaf("c")}), 2},
                                         {"raidz3", Group("raidz3", {Leaf("a"), Leaf("b"), Leaf("c")}), 3}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Tolerance(c.v), c.want);
  }
}

// ---------------------------------------------------------------- status parser

const char* kHeader =
    "  pool: tank\n"
    " state: %s\n"
    "%s"
    "config:\n"
    "\n"
    "\tNAME                STATE     READ WRITE CKSUM\n";

// The scan text must end with a newline, because "config:" follows it directly. Only the header
// goes through the fixed buffer, where snprintf would cut off anything past 511 characters; the
// tree is appended afterwards and may be of any length.
std::string Status(const std::string& state, const std::string& tree, const std::string& scan = "  scan: none requested\n") {
  char buf[512];
  snprintf(buf, sizeof buf, kHeader, state.c_str(), scan.c_str());
  return std::string(buf) + tree + "\nerrors: No known data errors\n";
}

// States of a record as "name=state" in tree order (groups before their members).
std::vector<std::string> States(const StoragePoolDO& p) {
  // The order is that of the record, not of the status text, so an expected list also proves that
  // parsing did not reorder the vdevs.
  std::vector<std::string> out{"pool=" + p.State};
  for (const auto& t : p.Vdevs) {
    out.push_back(t.VdevName + "=" + t.State);
    for (const auto& m : t.Vdevs) out.push_back(m.VdevName + "=" + m.State);
  }
  return out;
}

TEST(StatusParser, StatesAreMatchedByName) {
  struct Case {
    std::string name;
    std::vector<VDevV1> vdevs;
    std::string text;
    std::vector<std::string> want;
    bool scrubbing = false;
  };
  // After the tab, two spaces mark one level: the pool has none, a top-level vdev two, a member
  // four. A replacement pushes its disks to six, yet "a" must still be found, and "c", which the
  // record lacks, must not be added. In the two-mirror row the first group holds c and d, so it
  // takes the name mirror-1 although mirror-0 is printed first.
  const std::vector<Case> cases = {
      {"logs printed before spares, record keeps normal, spares, logs",
       {Group("mirror", {Leaf("a"), Leaf("b")}), Leaf("s", "spares"), Leaf("l", "logs")},
       Status("ONLINE",
              "\ttank                ONLINE       0     0     0\n"
              "\t  mirror-0          ONLINE       0     0     0\n"
              "\t    a               ONLINE       0     0     0\n"
              "\t    b               ONLINE       0     0     0\n"
              "\tlogs\n"
              "\t  l                 ONLINE       0     0     0\n"
              "\tspares\n"
              "\t  s                 AVAIL\n"),
       {"pool=ONLINE", "mirror-0=ONLINE", "a=ONLINE", "b=ONLINE", "s=AVAIL", "l=ONLINE"}},
      {"replacement in progress adds a level",
       {Group("mirror", {Leaf("a"), Leaf("b")})},
       Status("DEGRADED",
              "\ttank                DEGRADED     0     0     0\n"
              "\t  mirror-0          DEGRADED     0     0     0\n"
              "\t    replacing-0     DEGRADED     0     0     0\n"
              "\t      a             FAULTED      0    18     0  too many errors\n"
              "\t      c             ONLINE       0     0     0  (resilvering)\n"
              "\t    b               ONLINE       0     0     0\n",
              "  scan: resilver in progress since Thu Dec 17 10:00:00 2026\n"
              "\t1M / 1M scanned, 0.5M / 1M issued at 1.00M/s\n"),
       {"pool=DEGRADED", "mirror-0=DEGRADED", "a=FAULTED", "b=ONLINE"}},
      {"raidz scrubbing, continuation line ignored",
       {Group("raidz", {Leaf("a"), Leaf("b"), Leaf("c")})},
       Status("ONLINE",
              "\ttank                ONLINE       0     0     0\n"
              "\t  raidz1-0          ONLINE       0     0     0\n"
              "\t    a               ONLINE       0     0     0\n"
              "\t    b               ONLINE       0     0     0\n"
              "\t    c               ONLINE       0     0     0\n",
              "  scan: scrub in progress since Thu Dec 17 10:00:00 2026\n"
              "\tno scrub in progress words here matter\n"),
       {"pool=ONLINE", "raidz1-0=ONLINE", "a=ONLINE", "b=ONLINE", "c=ONLINE"}, true},
      {"a member shown by guid with its old path",
       {Group("mirror", {Leaf("a"), Leaf("b")})},
       Status("DEGRADED",
              "\ttank                DEGRADED     0     0     0\n"
              "\t  mirror-0          DEGRADED     0     0     0\n"
              "\t    9348151311      REMOVED      0     0     0  was /dev/disk/by-id/a\n"
              "\t    b               ONLINE       0     0     0\n"),
       {"pool=DEGRADED", "mirror-0=DEGRADED", "a=REMOVED", "b=ONLINE"}},
      {"a device the status does not list is unavailable, not left as it was",
       {Leaf("a"), Leaf("gone")},
       Status("ONLINE", "\ttank                ONLINE       0     0     0\n"
                        "\t  a                 ONLINE       0     0     0\n"),
       {"pool=ONLINE", "a=ONLINE", "gone=UNAVAIL"}},
      {"two mirrors matched by their members, not their order",
       {Group("mirror", {Leaf("c"), Leaf("d")}), Group("mirror", {Leaf("a"), Leaf("b")})},
       Status("DEGRADED",
              "\ttank                DEGRADED     0     0     0\n"
              "\t  mirror-0          DEGRADED     0     0     0\n"
              "\t    a               FAULTED      0     0     0\n"
              "\t    b               ONLINE       0     0     0\n"
              "\t  mirror-1          ONLINE       0     0     0\n"
              "\t    c               ONLINE       0     0     0\n"
              "\t    d               ONLINE       0     0     0\n"),
       {"pool=DEGRADED", "mirror-1=ONLINE", "c=ONLINE", "d=ONLINE", "mirror-0=DEGRADED", "a=FAULTED",
        "b=ONLINE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoragePoolDO p;
    p.PoolName = "tank";
    p.Vdevs = c.vdevs;
    // Starting from the opposite of the expected value makes the check fail if the parser leaves
    // the flag untouched. A resilver must clear it; a scrub in progress must set it.
    p.Scrubbing = !c.scrubbing;
    ASSERT_TRUE(ParseZPoolStatus(c.text, p)) << c.text;
    EXPECT_EQ(States(p), c.want);
    EXPECT_EQ(p.Scrubbing, c.scrubbing);
  }
}

TEST(StatusParser, TextThatDoesNotFitIsAnErrorAndChangesNothing) {
  // Each text breaks one rule of the tree or lacks a required part. "Odd indentation" uses three
  // spaces, which lies between the two of a top-level vdev and the four of a member.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tree line with one field", Status("ONLINE", "\ttank  ONLINE 0 0 0\n\t  mirror-0\n")},
      {"member before any group", Status("ONLINE", "\ttank  ONLINE 0 0 0\n\t    a  ONLINE 0 0 0\n")},
      {"device before the pool line", Status("ONLINE", "\t  a  ONLINE 0 0 0\n")},
      {"another pool's tree", Status("ONLINE", "\tother  ONLINE 0 0 0\n\t  a  ONLINE 0 0 0\n")},
      {"odd indentation", Status("ONLINE", "\ttank  ONLINE 0 0 0\n\t   a  ONLINE 0 0 0\n")},
      {"no state line", "  pool: tank\nconfig:\n\n\ttank ONLINE 0 0 0\n\t  a ONLINE 0 0 0\n"},
      {"no device tree", "  pool: tank\n state: ONLINE\n"},
      {"not a status at all", "cannot open 'tank': no such pool\n"},
      {"empty", ""},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    StoragePoolDO p;
    p.PoolName = "tank";
    // The marker "before" is no real state, so any partial write shows up. Several rows hold a
    // valid state line ahead of the bad tree, which means the parser may store nothing until the
    // whole text has been accepted.
    p.State = "before";
    p.Vdevs = {Leaf("a")};
    p.Vdevs[0].State = "before";
    EXPECT_FALSE(ParseZPoolStatus(text, p));
    EXPECT_EQ(p.State, "before");
    EXPECT_EQ(p.Vdevs[0].State, "before");
  }
}

// ---------------------------------------------------------------- small parsers

TEST(SmallParsers, Usage) {
  struct Case {
    std::string out;
    bool ok;
    uint64_t used, free, quota;
  };
  // Exactly three fields are required; two or four are errors. A quota of "-" reads as 0, the same
  // as a printed 0.
  for (const auto& c : std::vector<Case>{{"100\t200\t300\n", true, 100, 200, 300},
                                         {"100\t200\t0\n", true, 100, 200, 0},
                                         {"100\t200\t-\n", true, 100, 200, 0},
                                         {"1 2\n", false, 0, 0, 0},
                                         {"1 2 3 4\n", false, 0, 0, 0},
                                         {"", false, 0, 0, 0}}) {
    SCOPED_TRACE(c.out);
    auto u = ParseZfsUsage(c.out);
    // The assertion guards both branches below: error() may be read only on a failed result and
    // the fields only on a successful one.
    ASSERT_EQ(u.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(u.error().msg, "query zfs usage error");
      continue;
    }
    EXPECT_EQ(u->Used, c.used);
    EXPECT_EQ(u->Free, c.free);
    EXPECT_EQ(u->Quota, c.quota);
  }
}

TEST(SmallParsers, MountPoints) {
  EXPECT_TRUE(ParseMountPoints("").empty());
  EXPECT_TRUE(ParseMountPoints("none\nnone\n").empty());
  // Entries reading "none" are dropped, the rest keep their order, and the space after "/a/b" is
  // trimmed.
  EXPECT_EQ(ParseMountPoints("none\n/a/b \n/c\n"), (std::vector<std::string>{"/a/b", "/c"}));
}

// ---------------------------------------------------------------- on the stand-ins

class SimPool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tvl-zfsutils-XXXXXX";
    root_ = mkdtemp(tmpl);
    // The root must be in force before simctl runs, because the disk links that IdLink reads are
    // expected below root_.
    scoped_root_.emplace(root_);
    ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("simctl", {"init"})));
  }
  void TearDown() override {
    (void)sutils::RunCmd(sutils::Cmd("simctl", {"stop-all"}));
    std::error_code ec;
    // The simulation is stopped before its files are deleted, and the scoped root is released
    // last, since stop-all still needs it. The error_code form keeps a failed removal from
    // throwing during teardown.
    std::filesystem::remove_all(root_, ec);
    scoped_root_.reset();
  }
  // The by-id link name of the disk in bay `slot` (the ata- one).
  std::string IdLink(int slot) {
    // This iterator throws if the directory does not exist, so the lookup works only after SetUp
    // has initialised the root.
    for (const auto& e : std::filesystem::directory_iterator(root_ + "/dev/disk/by-id")) {
      auto n = e.path().filename().string();
      if (n.starts_with("ata-") && n.ends_with(std::to_string(slot))) return n;
    }
    return "";
  }
  std::string root_;
  // Optional because the root path is not known until SetUp has created the directory, and so that
  // TearDown can end the scope at a chosen moment.
  std::optional<::tvl::sutils::ScopedRoot> scoped_root_;
};

TEST_F(SimPool, CreateDegradeExportThroughTheHelpers) {
  StoragePoolDO p;
  p.PoolName = "pool-a01";
  p.Compression = true;
  // Three disks with parity 1 give a single raidz entry, so Vdevs[0] holds the three members and
  // the spare pushed next becomes Vdevs[1]. The indexes below rely on this.
  p.Vdevs = GenerateVDev(Disks(3), false, 1);
  p.Vdevs.push_back(Leaf("", "spares"));
  // Members as the pool knows them: by-id links in bays 1-3, the spare in bay 4.
  for (size_t i = 0; i < 3; ++i) {
    auto& m = p.Vdevs[0].Vdevs[i];
    m.VdevName = IdLink(int(i) + 1);
    m.DevicePath = "/dev/disk/by-id/" + m.VdevName;
  }
  p.Vdevs[1].VdevName = IdLink(4);
  p.Vdevs[1].DevicePath = "/dev/disk/by-id/" + p.Vdevs[1].VdevName;
  // The spare joins after creation, as a vdev list of its own class.
  StoragePoolDO create = p;
  // Only the copy loses the spare. The full record p is kept, because the status is later matched
  // against both vdevs.
  create.Vdevs.pop_back();
  ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("zpool", ZpoolCreateArgs(create))));
  auto add = GenerateVdevCmdArgs({p.Vdevs[1]});
  // The finished command reads: add pool-a01 spare, followed by the device path. The class word
  // comes from GenerateVdevCmdArgs, so only the subcommand and pool name go in front.
  add.insert(add.begin(), {"add", p.PoolName});
  ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("zpool", add)));

  ASSERT_TRUE(FillZPoolStatus(&p));
  EXPECT_EQ(p.State, "ONLINE");
  // The group had no name until now. It takes the one printed by the status, where raidz appears
  // as raidz1 with an index.
  EXPECT_EQ(p.Vdevs[0].VdevName, "raidz1-0");
  EXPECT_EQ(p.Vdevs[1].State, "AVAIL");
  EXPECT_TRUE(IsPoolImported(p.PoolName));
  EXPECT_EQ(GetDatasetProperty(p.PoolName, "compression"), "lz4");
  EXPECT_TRUE(CheckDatasetExist(p.PoolName));
  EXPECT_FALSE(CheckDatasetExist(p.PoolName + "/none"));
  EXPECT_TRUE(GetAllMountPoints().empty());  // the pool root has mountpoint none
  auto usage = ZfsUsage(p.PoolName);
  ASSERT_TRUE(usage) << usage.error().msg;
  EXPECT_GT(usage->Free, 0u);
  EXPECT_FALSE(ZfsUsage("nosuchpool"));
  ASSERT_TRUE(SetPoolProperty(p.PoolName, "autotrim", "on"));
  EXPECT_FALSE(SetPoolProperty(p.PoolName, "nosuchprop", "on"));
  ASSERT_TRUE(SetDatasetProperty(p.PoolName, "atime", "on"));
  EXPECT_EQ(GetDatasetProperty(p.PoolName, "atime"), "on");
  auto raw = GetRawZPoolStatus("");
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->find("pool-a01"), std::string::npos);

  // Bays count from 1 and members from 0, so failing slot 2 must show up at Vdevs[0].Vdevs[1]
  // while its neighbour stays ONLINE. Losing one disk of a raidz leaves the pool DEGRADED.
  ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("simctl", {"disk", "fail", "--slot", "2"})));
  ASSERT_TRUE(FillZPoolStatus(&p));
  EXPECT_EQ(p.State, "DEGRADED");
  EXPECT_EQ(p.Vdevs[0].Vdevs[0].State, "ONLINE");
  EXPECT_EQ(p.Vdevs[0].Vdevs[1].State, "FAULTED");
  ClearPoolVdev(p.PoolName, p.Vdevs[0].Vdevs[1].VdevName);  // failures ignored either way

  ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("zpool", {"export", p.PoolName})));
  EXPECT_FALSE(IsPoolImported(p.PoolName));
  // For an exported pool the call fails and still updates the record: the pool becomes EXPORTED
  // and its top-level vdevs OFFLINE. This differs from ParseZPoolStatus, which leaves the record
  // alone on bad text.
  auto st = FillZPoolStatus(&p);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().msg.find("no such pool"), std::string::npos);
  EXPECT_EQ(p.State, "EXPORTED");
  for (const auto& t : p.Vdevs) EXPECT_EQ(t.State, "OFFLINE");
  EXPECT_FALSE(GetRawZPoolStatus(p.PoolName));
}

TEST(FillZPoolStatus, NothingToFillRunsNothing) {
  // A null record counts as success, and so does one without vdevs, whose state must stay as it
  // was. Callers can therefore pass such records without checking first.
  EXPECT_TRUE(FillZPoolStatus(nullptr));
  StoragePoolDO p;
  p.PoolName = "tank";
  p.State = "x";
  EXPECT_TRUE(FillZPoolStatus(&p));
  EXPECT_EQ(p.State, "x");
}

}  // namespace
}  // namespace tvl::zfsutils
