// The volume manager on the zfs stand-in of a sandbox root, with the real `tgt`
// started by the systemctl stand-in where a test asks for it.
#include "common/zvol/zvol.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "common/sutils/testing/ports.h"

namespace tvl::zvoltool {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ParseBytesTest, UnitsAndErrors) {
  // An empty `want` means the text must be rejected. Plain and "B" units are decimal, "i" units
  // binary: 1.5M is 1500000 and 1,024Ki is 1024 * 1024 = 1048576. 16EiB is 2^64, one more than a
  // uint64_t can hold.
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"10G", 10'000'000'000ULL},  {"10GiB", 10ULL << 30},        {"10gib", 10ULL << 30},
      {"10GB", 10'000'000'000ULL}, {"1.5M", 1'500'000ULL},        {"512", 512},
      {"512b", 512},               {"1,024Ki", 1024ULL * 1024},   {"2t", 2'000'000'000'000ULL},
      {"1Ti", 1ULL << 40},         {" 3 MiB ", 3ULL << 20},       {"16EiB", std::nullopt},
      {"abc", std::nullopt},       {"", std::nullopt},            {"-1G", std::nullopt},
      {"1.2.3G", std::nullopt},    {"10X", std::nullopt},         {"10GG", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ParseBytes(c.text);
    if (c.want) {
      // Stops the test here, because reading the value of a failed result on the next line would
      // be undefined.
      ASSERT_TRUE(r) << c.text << ": " << r.error().msg;
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text << " gave " << *r;
    }
  }
}

TEST(ZVOLNamesTest, NamesAndIQN) {
  EXPECT_TRUE(IsValidZVOLName("zvol_1700000000000"));
  // The prefix is case-sensitive and needs digits alone after it. The last name has twenty digits,
  // and its number is above the int64_t maximum.
  for (const char* bad : {"zvol_", "zvol", "zvol_12a", "zvol_1/2", "Zvol_1", "zvol_-1", "zvol_12345678901234567890"}) {
    EXPECT_FALSE(IsValidZVOLName(bad)) << bad;
  }
  // The IQN takes its year and month from local time, while the number at its end stays the raw
  // milliseconds. tzset makes the C library pick up the changed variable.
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  // 2026-01-31 20:00 UTC is already February in Tokyo.
  EXPECT_EQ(MakeIQN("syspool", 1769889600000), "iqn.2026-02.com.tarvelle:syspool-1769889600000");
  // The environment belongs to the whole process, so the zone is put back for the tests that
  // follow.
  unsetenv("TZ");
  tzset();
  ZVOL z{.UGN = {"alice", "alice", "main"}, .PoolName = "syspool", .ZVOLName = "zvol_17", .IQN = "iqn.x:y"};
  z.ChapUser = "zvol_17";
  z.ChapSecret = "s3cret";
  EXPECT_EQ(z.Dataset(), "syspool/alice/main/zvol_17");
  EXPECT_EQ(z.TargetFile(), "/etc/tgt/conf.d/syspool-zvol_17.conf");
  // An empty initiator list opens the target to ALL; the next check shows that given addresses
  // replace it with one line each, in their order.
  EXPECT_EQ(TargetConfig(z, {}),
            "<target iqn.x:y>\n    backing-store /dev/zvol/syspool/alice/main/zvol_17\n    initiator-address ALL\n"
            "    incominguser zvol_17 s3cret\n    lun 1\n</target>");
  EXPECT_NE(TargetConfig(z, {"192.168.1.5", "10.0.0.0/8"}).find("    initiator-address 192.168.1.5\n    initiator-address 10.0.0.0/8\n"),
            std::string::npos);
}

// A sandbox root with the virtual appliance, a system pool, a second pool and
// alice's main space on the system pool.
class ZVOLTest : public ::testing::Test {
 protected:
  // The order matters: the sandbox root must be active before the first command, and the pools
  // need the disks of an initialised sandbox. mkdtemp overwrites the X characters, so the template
  // has to be a writable array.
  void SetUp() override {
    char tmpl[] = "/tmp/tvl-zvol-XXXXXX";
    root_ = mkdtemp(tmpl);
    scoped_.emplace(root_);
    ASSERT_TRUE(Run("simctl", {"init"}));
    ASSERT_TRUE(Run("zpool", {"create", "-f", "syspool", "/dev/sdb"}));
    ASSERT_TRUE(Run("zpool", {"create", "-f", "pool-a1b", "/dev/sdc"}));
    // Volumes are created below these datasets, and creation fails without them, as the "no space
    // dataset" case shows.
    ASSERT_TRUE(Run("zfs", {"create", "-p", "-o", "mountpoint=none", "syspool/alice/main"}));
    ASSERT_TRUE(Run("zfs", {"create", "-p", "-o", "mountpoint=none", "pool-a1b/alice/main"}));
  }
  void TearDown() override {
    (void)Run("simctl", {"stop-all"});
    // RealTgtServesTheTarget sets these two; clearing them here also covers a test that stopped at
    // a failed assertion. The root is deactivated only after the services have stopped, and its
    // files go last.
    unsetenv("TGT_PORT");
    unsetenv("TGT_CONTROL_PORT");
    scoped_.reset();
    fs::remove_all(root_);
  }
  static Status Run(const std::string& prog, std::vector<std::string> args) {
    return sutils::RunCmd(sutils::WithTimeout(sutils::Cmd(prog, std::move(args)), 60s));
  }
  bool DatasetExists(const std::string& ds) { return Run("zfs", {"list", "-H", ds}).has_value(); }
  // -p asks for exact numbers rather than rounded ones such as 10G, and -H drops the header, so
  // trimming leaves the bare value.
  std::string Prop(const std::string& ds, const std::string& p) {
    auto r = sutils::RunCmdWithRes(sutils::Cmd("zfs", {"get", "-Hp", "-o", "value", p, ds}));
    return std::string(sutils::TrimSpace(r.out));
  }
  // The error code makes a missing folder give an empty list instead of an exception.
  std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(sutils::RootPath(dir), ec)) out.push_back(e.path().filename());
    return out;
  }
  // A manager on a fixed clock whose restarts are recorded (and fail while asked to).
  Options Opts() {
    // The callbacks hold `this`, so changes to now_ or fail_restart_ take effect in a manager
    // already built, which must not outlive the fixture.
    Options o;
    o.now_ms = [this] { return now_; };
    o.restart_unit = [this](std::string_view unit, std::chrono::milliseconds) -> Status {
      // Recorded before the outcome is decided, so refused restarts count as well.
      restarts_.push_back(std::string(unit));
      return fail_restart_ ? Status(Err("Job for tgt.service failed")) : Status(Ok());
    };
    // Counts instead of waiting, so pauses in the manager cost the tests no time.
    o.sleep = [this](std::chrono::milliseconds) { ++sleeps_; };
    o.chap_secret = [] { return std::string("Secret0123456789"); };
    // The initiator list itself stays empty, which is why the target file is later compared with
    // TargetConfig(*z, {}).
    o.initiators_set = true;
    return o;
  }

  std::string root_;
  std::optional<sutils::ScopedRoot> scoped_;
  // Names are built from this clock: the first volume becomes zvol_1769889600000.
  int64_t now_ = 1769889600000;
  std::vector<std::string> restarts_;
  bool fail_restart_ = false;
  int sleeps_ = 0;
};

TEST_F(ZVOLTest, CreateListFindDelete) {
  ISCSIManager m(Opts());
  auto z = m.CreateZVOL("alice", "alice", "main", "syspool", "10G");
  ASSERT_TRUE(z) << z.error().msg;
  EXPECT_EQ(z->ZVOLName, "zvol_1769889600000");
  EXPECT_EQ(z->SizeInBytes, 10'000'000'000ULL);
  EXPECT_EQ(z->ChapUser, "zvol_1769889600000");
  EXPECT_EQ(z->ChapSecret, "Secret0123456789");
  const std::string ds = "syspool/alice/main/zvol_1769889600000";
  ASSERT_TRUE(DatasetExists(ds));
  // The returned object keeps the requested 10000000000, while the dataset has 1220704 * 8192 =
  // 10000007168 bytes, so the two sizes are checked separately.
  EXPECT_EQ(Prop(ds, "volsize"), "10000007168");  // rounded up to whole blocks by zfs
  EXPECT_EQ(restarts_, std::vector<std::string>{"tgt"});
  // The target file holds the secret: 0600, no temporary left beside it.
  const std::string conf = sutils::RootPath("/etc/tgt/conf.d/syspool-zvol_1769889600000.conf");
  struct stat st{};
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Files("/etc/tgt/conf.d").size(), 1u);
  // Also ties the file to the returned object: its IQN, user and secret must be the ones on disk.
  EXPECT_EQ(*sutils::ReadFile(conf), TargetConfig(*z, {}));

  // A second volume of another size unit, and one on the other pool.
  now_ += 1;
  ASSERT_TRUE(m.CreateZVOL("alice", "alice", "main", "syspool", "1GiB"));
  // Two volumes made in the same millisecond would get the same name, so the clock moves by hand;
  // this one ends in 002.
  now_ += 1;
  ASSERT_TRUE(m.CreateZVOL("alice", "alice", "main", "pool-a1b", "1G"));
  // Volumes outside the naming are left out of the listing.
  ASSERT_TRUE(Run("zfs", {"create", "-V", "1M", "-s", "syspool/alice/main/other"}));
  // The name is well formed here but the dataset sits one level too high, directly under alice,
  // whereas "other" has the right depth and a wrong name. Both conditions have to hold for a
  // listing.
  ASSERT_TRUE(Run("zfs", {"create", "-V", "1M", "-s", "syspool/alice/zvol_5"}));

  auto list = m.ListZVOL("syspool");
  ASSERT_TRUE(list) << list.error().msg;
  // Five volumes exist by now: two strangers are left out and one is on pool-a1b, which leaves
  // two.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ZVOLName, "zvol_1769889600000");
  EXPECT_EQ((*list)[0].UGN.Username, "alice");
  EXPECT_EQ((*list)[0].UGN.Namespace, "main");
  // ListZVOL is given only the pool name, so owner, IQN and secret have to be recovered and must
  // agree with what creation returned.
  EXPECT_EQ((*list)[0].IQN, z->IQN);
  EXPECT_EQ((*list)[0].ChapSecret, "Secret0123456789");
  EXPECT_TRUE((*list)[0].DevName.starts_with("zd")) << (*list)[0].DevName;
  EXPECT_GT((*list)[0].SizeInBytes, 0u);

  auto found = m.FindZVOL("syspool", "zvol_1769889600001");
  ASSERT_TRUE(found);
  EXPECT_FALSE(m.FindZVOL("syspool", "zvol_1769889600002"));  // on the other pool
  EXPECT_EQ(m.FindZVOL("syspool", "zvol_9").error().msg, "volume not found");

  // Deletion with its target file already gone still restarts tgt and destroys it.
  fs::remove(sutils::RootPath(found->TargetFile()));
  // Drops the restarts of the creations, so the check below sees only those of the deletion.
  restarts_.clear();
  ASSERT_TRUE(m.DeleteZVOL("alice", "alice", "main", *found));
  EXPECT_EQ(restarts_, std::vector<std::string>{"tgt"});
  EXPECT_FALSE(DatasetExists("syspool/alice/main/zvol_1769889600001"));
  EXPECT_EQ(m.ListZVOL("syspool")->size(), 1u);

  // Failures are collected, every step runs.
  fail_restart_ = true;
  // zvol_42 was never created, so destroying it fails in addition to the refused restart. The
  // error must carry both messages, the first about restarting TGT and the second about destroying
  // the volume.
  auto del = m.DeleteZVOL("alice", "alice", "main", ZVOL{.PoolName = "syspool", .ZVOLName = "zvol_42"});
  ASSERT_FALSE(del);
  EXPECT_NE(del.error().msg.find("重启 TGT 服务失败"), std::string::npos) << del.error().msg;
  EXPECT_NE(del.error().msg.find("销毁 ZVOL 失败"), std::string::npos) << del.error().msg;
  // Restarts are still set to fail here, so success also shows that none was attempted.
  EXPECT_TRUE(m.DeleteZVOL("alice", "alice", "main", ZVOL{}));  // nothing named, nothing done
}

// Each case breaks creation at a later point and then looks for a leftover dataset or target file.
// Failures up to zfs create expect no restart, a failed write of the target file expects one, and
// a refused restart expects a second attempt after the first.
TEST_F(ZVOLTest, FailedCreationLeavesNothing) {
  struct Case {
    const char* name;
    std::string pool;
    std::string size;
    std::function<void()> arrange;
    const char* error;
    int restarts;
  } cases[] = {
      {"empty size", "syspool", "", [] {}, "invalid parameters", 0},
      {"not a number", "syspool", "lots", [] {}, "byte quantity", 0},
      {"no space dataset", "syspool", "1G", [] { (void)Run("zfs", {"destroy", "-r", "syspool/alice/main"}); },
       "zfs create failed", 0},
      {"target folder unwritable", "syspool", "1G",
       [] {
         (void)sutils::MkdirAll(sutils::RootPath("/etc/tgt"), 0755);
         // A regular file where the folder belongs makes the write fail even for root, whom
         // permission bits would not stop.
         std::ofstream(sutils::RootPath("/etc/tgt/conf.d")) << "a file";
       },
       "failed to write tgt config", 1},
      {"tgt refuses", "syspool", "1G", [this] { fail_restart_ = true; }, "failed to restart tgt service", 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    restarts_.clear();
    // Reset before arrange runs, since the last case sets the flag there.
    fail_restart_ = false;
    c.arrange();
    // The clock stands still, so each case would create the same volume name, and the fixed paths
    // below fit all of them.
    ISCSIManager m(Opts());
    auto z = m.CreateZVOL("alice", "alice", "main", c.pool, c.size);
    ASSERT_FALSE(z);
    EXPECT_NE(z.error().msg.find(c.error), std::string::npos) << z.error().msg;
    EXPECT_EQ(static_cast<int>(restarts_.size()), c.restarts);
    EXPECT_FALSE(DatasetExists("syspool/alice/main/zvol_1769889600000"));
    EXPECT_FALSE(fs::exists(sutils::RootPath("/etc/tgt/conf.d/syspool-zvol_1769889600000.conf")));
    std::error_code ec;
    // Undoes what arrange did: the blocking file is removed and the destroyed space is created
    // again, so the next case fails for its own reason only.
    if (fs::is_regular_file(sutils::RootPath("/etc/tgt/conf.d"))) fs::remove(sutils::RootPath("/etc/tgt/conf.d"), ec);
    if (!DatasetExists("syspool/alice/main")) {
      ASSERT_TRUE(Run("zfs", {"create", "-p", "-o", "mountpoint=none", "syspool/alice/main"}));
    }
  }
}

// The real target daemon loads the target file with its CHAP account.
TEST_F(ZVOLTest, RealTgtServesTheTarget) {
  if (::access("/usr/sbin/tgtd", X_OK) != 0) GTEST_SKIP() << "tgt is not installed (scripts/packages/sim.txt)";
  // The portal is given up and bound again when the daemon restarts at a removal.
  const int port = sutils::testing::FreeServerPort();
  const int ctl = port;  // below 32768, as tgtd's control ports must be; a local socket, not TCP
  // Both must be in the environment before CreateZVOL, which leads to the daemon's start; child
  // processes inherit them.
  setenv("TGT_PORT", std::to_string(port).c_str(), 1);
  setenv("TGT_CONTROL_PORT", std::to_string(ctl).c_str(), 1);
  // Unlike Opts(), this leaves clock, restart, sleep and secret at their defaults, so the restart
  // really happens and the secret is a generated one of 16 characters.
  Options o;
  o.initiators = {"127.0.0.1"};
  o.initiators_set = true;
  ISCSIManager m(o);
  auto z = m.CreateZVOL("alice", "alice", "main", "syspool", "64M");
  ASSERT_TRUE(z) << z.error().msg;
  // Asks the running daemon rather than reading the file, which proves that the configuration was
  // loaded. The control port has to be the one exported above.
  auto show = sutils::RunCmdWithRes(sutils::WithTimeout(
      sutils::Cmd("tgtadm", {"-C", std::to_string(ctl), "--lld", "iscsi", "--op", "show", "--mode", "target"}), 10s));
  ASSERT_TRUE(show.ok()) << show.err;
  EXPECT_NE(show.out.find("Target 1: " + z->IQN), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("Size: 64 MB"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find(z->ChapUser), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("127.0.0.1"), std::string::npos) << show.out;
  EXPECT_EQ(z->ChapSecret.size(), 16u);

  auto del = m.DeleteZVOL("alice", "alice", "main", *z);
  // The service status and the daemon's log go into the message, because TearDown deletes the
  // sandbox and the log with it.
  ASSERT_TRUE(del) << del.error().msg << "\n"
                   << sutils::RunCmdWithRes(sutils::Cmd("systemctl", {"status", "tgt"})).out << "\n"
                   << sutils::ReadFile(sutils::RootPath("/run/sim/tgtd.log")).value_or("");
  // Queried afresh, as the earlier output describes the daemon before the deletion; the target
  // must be gone from its memory as well as from disk.
  show = sutils::RunCmdWithRes(sutils::WithTimeout(
      sutils::Cmd("tgtadm", {"-C", std::to_string(ctl), "--lld", "iscsi", "--op", "show", "--mode", "target"}), 10s));
  EXPECT_EQ(show.out.find(z->IQN), std::string::npos) << show.out;
}

}  // namespace
}  // namespace tvl::zvoltool
