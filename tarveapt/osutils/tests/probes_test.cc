#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/sutils/cmd.h"
#include "tarveapt/osutils/probes.h"
#include "tarveapt/testing/kup_testing.h"

namespace tvl::kup::osutils {
namespace {

namespace fs = std::filesystem;

TEST(KupDiskListing, VirtualApplianceDisksDecode) {
  testing::TempRoot root;
  ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("simctl", {"init"})).has_value());
  auto info = ListDisks();
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  bool sda = false;
  for (const auto& d : info->BlockDevices) {
    if (d.Name == "sda") {
      sda = true;
      EXPECT_EQ(d.Type, "disk");
      EXPECT_GT(d.Size, 0) << "sizes come in bytes";
      EXPECT_EQ(d.Tran, "sata");
    }
  }
  EXPECT_TRUE(sda);
}

// A stand-in `lsblk` placed first on PATH for the failure cases.
class FakeLsblk {
 public:
  explicit FakeLsblk(const std::string& script) : dir_(testing::MakeTempDir("lsblk")) {
    std::ofstream(dir_ + "/lsblk") << "#!/bin/sh\n" << script << "\n";
    fs::permissions(dir_ + "/lsblk", fs::perms(0755));
    path_ = std::make_unique<testing::ScopedEnv>("PATH", dir_ + ":" + std::getenv("PATH"));
  }
  ~FakeLsblk() {
    path_.reset();
    fs::remove_all(dir_);
  }

 private:
  std::string dir_;
  std::unique_ptr<testing::ScopedEnv> path_;
};

TEST(KupDiskListing, FailuresTable) {
  struct Case {
    const char* name;
    const char* script;
    bool ok;
  } cases[] = {
      {"good listing", R"(echo '{"blockdevices":[{"name":"sdb","size":1024,"children":[]}]}')", true},
      {"warning on stderr with a good listing",
       R"(echo '{"blockdevices":[]}'; echo 'lsblk: sdz: failed to get device path' >&2)", false},
      {"not JSON", "echo 'NAME SIZE'", false},
      {"sizes as text", R"(echo '{"blockdevices":[{"name":"sdb","size":"1G"}]}')", false},
      {"exit status 1", "exit 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLsblk fake(c.script);
    auto info = ListDisks();
    EXPECT_EQ(info.has_value(), c.ok);
  }
  FakeLsblk args("printf '{\"blockdevices\":[{\"name\":\"%s\"}]}' \"$*\"");
  auto info = ListDisks();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->BlockDevices.at(0).Name, std::string("-J -b -o ") + kLsblkColumns);
}

// Runs the probe program inside a fresh network namespace prepared by `setup`. The set-up
// uses the system's own `ip` (the stand-in on the tests' PATH guards the appliance's
// namespace only); the namespace is private to this call.
nlohmann::json ProbeInNamespace(const std::string& setup) {
  std::string probe = std::string(std::getenv("TARVELLE_BUILD_DIR")) + "/tests/kup_netprobe";
  std::string script = "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n" + setup + "\nexec " + probe;
  auto out = sutils::RunCmdWithRes(sutils::WithTimeout(
      sutils::Cmd("unshare", {"-n", "/bin/sh", "-ec", script}), std::chrono::seconds(30)));
  EXPECT_TRUE(out.ok()) << out.err;
  return nlohmann::json::parse(out.out, nullptr, false);
}

TEST(KupWiredAddresses, KeepsWiredInterfacesWithTheirLastIPv4Address) {
  // lo, eth0 with two addresses, enp3s0 without IPv4, wlan0 and docker0 with addresses.
  auto j = ProbeInNamespace(R"(
ip link set lo up
ip link add eth0 type veth peer name enp3s0
ip link add wlan0 type veth peer name docker0
ip addr add 192.168.1.10/24 brd 192.168.1.255 dev eth0
ip addr add 10.1.2.3/16 dev eth0
ip -6 addr add fd00::1/64 dev enp3s0
ip addr add 172.17.0.1/16 dev docker0
ip addr add 192.168.9.9/24 dev wlan0
)");
  ASSERT_TRUE(j.is_array()) << j.dump();
  ASSERT_EQ(j.size(), 1u) << j.dump();
  EXPECT_EQ(j[0]["name"], "eth0");
  EXPECT_EQ(j[0]["IP"], "10.1.2.3");
  EXPECT_EQ(j[0]["mask"], "ffff0000");
  EXPECT_EQ(j[0]["broadcast"], "<nil>");
  EXPECT_EQ(j[0]["hardwareAddr"], "");
  EXPECT_EQ(j[0]["mtu"], 0);
}

TEST(KupWiredAddresses, MaskAndBroadcastOfOneAddress) {
  auto j = ProbeInNamespace(R"(
ip link add eth0 type veth peer name x0
ip link add eth1 type veth peer name x1
ip addr add 192.168.1.10/24 brd + dev eth0
ip addr add 10.0.0.1/32 dev eth1
)");
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), 2u) << j.dump();
  EXPECT_EQ(j[0]["name"], "eth0");
  EXPECT_EQ(j[0]["IP"], "192.168.1.10");
  EXPECT_EQ(j[0]["mask"], "ffffff00");
  EXPECT_EQ(j[0]["broadcast"], "192.168.1.255");
  EXPECT_EQ(j[1]["name"], "eth1");
  EXPECT_EQ(j[1]["mask"], "ffffffff");
}

TEST(KupWiredAddresses, NoWiredInterfaceGivesNothing) {
  auto j = ProbeInNamespace("ip link set lo up");
  ASSERT_TRUE(j.is_array());
  EXPECT_TRUE(j.empty());
}

}  // namespace
}  // namespace tvl::kup::osutils
