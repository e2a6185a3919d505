#include "os/cmd/sysctl/sysctl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "common/sutils/testing/sandbox_root.h"
#include "common/web/testing/route_server.h"

namespace tvl::sysctl {
namespace {

namespace fs = std::filesystem;

class SysctlRoot : public sutils::testing::SandboxRootTest {
 protected:
  // The assignments the stand-in received, last value of each key.
  std::map<std::string, std::string> Received() {
    std::map<std::string, std::string> out;
    std::istringstream in(Read("/sim/sysctl.log"));
    std::string line;
    while (std::getline(in, line)) {
      // The split is at the first "=", and the rest of the line is kept whole, spaces included.
      // Lines without one are skipped.
      auto eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }
};

TEST(Tiers, BoundariesChooseTheTier) {
  // Each limit is tried at its exact value and one byte below, where a wrong comparison would
  // show.
  struct Case {
    uint64_t mem;
    Tier want;
  } cases[] = {
      {0, Tier::kLow},
      {4 * kGiB - 1, Tier::kLow},
      {4 * kGiB, Tier::kMiddle},
      {16 * kGiB - 1, Tier::kMiddle},
      {16 * kGiB, Tier::kHigh},
      {32 * kGiB - 1, Tier::kHigh},
      {32 * kGiB, Tier::kFlagship},
      {256 * kGiB, Tier::kFlagship},
  };
  for (const auto& c : cases) EXPECT_EQ(TierOf(c.mem), c.want) << c.mem;
  // A few cells of the table, one per tier.
  auto value = [](Tier t, const std::string& k) {
    for (const auto& [name, v] : TierParams(t)) {
      if (name == k) return v;
    }
    // A name the table lacks gives a text that no expected value equals, so the check fails
    // instead of reading nothing.
    return std::string("<none>");
  };
  EXPECT_EQ(value(Tier::kLow, "vm.swappiness"), "5");
  EXPECT_EQ(value(Tier::kMiddle, "net.ipv4.tcp_rmem"), "4096 262144 1048576");
  EXPECT_EQ(value(Tier::kHigh, "net.ipv4.tcp_max_tw_buckets"), "100000");
  EXPECT_EQ(value(Tier::kFlagship, "net.ipv4.ipfrag_high_thresh"), "75497472");
  EXPECT_EQ(TierParams(Tier::kLow).size(), 17u);
}

TEST_F(SysctlRoot, EveryParameterReachesSysctlAndTheFilesUnderTheRoot) {
  Write("/etc/sysctl.conf", "vm.swappiness=60\n");
  Write("/etc/initramfs-tools/conf.d/resume", "RESUME=UUID=abc\n");
  Write("/sys/module/zfs/parameters/zfs_arc_max", "0\n");
  InitSysctlWithMemory(8 * kGiB);
  auto got = Received();
  Params want = CommonParams();
  for (auto& p : TierParams(Tier::kMiddle)) want.push_back(p);
  // 11 common and 17 tier parameters make 28 different keys. The size is compared before the loop,
  // because looking up a missing key in the map would add it.
  EXPECT_EQ(got.size(), want.size());
  for (const auto& [k, v] : want) EXPECT_EQ(got[k], v) << k;
  // Every service port is kept from outgoing connections (they lie in the
  // ephemeral range), or a client could hold one before its service binds it.
  std::set<std::string> reserved;
  std::istringstream ports(got["net.ipv4.ip_local_reserved_ports"]);
  for (std::string p; std::getline(ports, p, ',');) reserved.insert(p);
  for (const char* p : {"40000", "40051", "40080", "40100", "40101", "40110", "40443"})
    EXPECT_TRUE(reserved.contains(p)) << p;
  // The test namespaces reserve the same list, from the scripts' copy of it.
  std::ifstream copy(std::string(std::getenv("TARVELLE_SOURCE_DIR")) + "/scripts/reserved_ports.txt");
  // The last line that is neither empty nor a comment is taken as the list, and it must match the
  // parameter character for character.
  std::string line, copied;
  while (std::getline(copy, line))
    if (!line.empty() && line[0] != '#') copied = line;
  EXPECT_EQ(copied, got["net.ipv4.ip_local_reserved_ports"]);
  // A quarter of 8 GiB, without a line break and with nothing left of the old content.
  EXPECT_EQ(Read("/sys/module/zfs/parameters/zfs_arc_max"), "2147483648");
  EXPECT_EQ(Read("/etc/initramfs-tools/conf.d/resume"), "RESUME=none");
  EXPECT_EQ(Read("/etc/sysctl.conf"), "");
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/etc/initramfs-tools/conf.d/resume").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(SysctlRoot, WithoutTheZfsModuleNoCapIsWrittenAndAnEmptyConfStaysUntouched) {
  Write("/etc/sysctl.conf", "");
  // The pause between this reading and the tuning makes sure that a truncation, even of an empty
  // file, would leave a different modification time.
  struct stat before {};
  ::stat((root_ + "/etc/sysctl.conf").c_str(), &before);
  ::usleep(20000);
  InitSysctlWithMemory(2 * kGiB);
  // The cap must not create the file where the module's folder is absent.
  EXPECT_FALSE(fs::exists(root_ + "/sys/module/zfs/parameters/zfs_arc_max"));
  struct stat after {};
  ::stat((root_ + "/etc/sysctl.conf").c_str(), &after);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  // Only the low tier has 5 here, so this also shows that 2 GiB chose it.
  EXPECT_EQ(Received()["vm.swappiness"], "5");
}

TEST_F(SysctlRoot, CongestionRouteMatchesExactlyAndNeedsTheAdministrator) {
  web::testing::RouteServer server(
      "/os/ethernet", [](web::RouteGroup& g) { RegisterSysctlRoutes(g, [](const std::string& u) { return u == "admin"; }); });
  // The order of the rows matters, since they share one log. A cubic row stands before each
  // accepted bbr row, so bbr is a real change and not a leftover. The two refused rows ask for
  // cubic and must still find the bbr of the row before them.
  struct Case {
    std::string query, user, code, algo;
  } cases[] = {
      {"?mode=cubic", "admin", "A00200", "cubic"}, {"?mode=bbr", "admin", "A00200", "bbr"},
      {"?mode=cubic", "admin", "A00200", "cubic"}, {"?mode=Cubic", "admin", "A00200", "bbr"},
      {"?mode=cubic", "admin", "A00200", "cubic"}, {"", "admin", "A00200", "bbr"},
      {"?mode=cubic", "admin", "A00200", "cubic"}, {"?mode=BBR", "admin", "A00200", "bbr"},
      {"?mode=cubic", "alice", "A00403", "bbr"},   {"?mode=cubic", "", "A00403", "bbr"},
  };
  for (const auto& c : cases) {
    auto r = server.Call("POST", std::string(kRouteCongestion) + c.query, c.user);
    EXPECT_EQ(r.json.value("code", ""), c.code) << c.query << " " << c.user;
    if (c.code == "A00200") {
      EXPECT_EQ(r.json["msg"], "ok");
      EXPECT_TRUE(r.json["data"].is_null());
    }
    EXPECT_EQ(Received()["net.ipv4.tcp_congestion_control"], c.algo) << c.query << " " << c.user;
  }
}

}  // namespace
}  // namespace tvl::sysctl
