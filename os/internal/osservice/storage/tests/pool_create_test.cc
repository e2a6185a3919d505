/*
 * Runs CreateStoragePool against a simulated appliance: `simctl` and `zpool` work below a
 * temporary root, and settings live in a map in memory. The fixture wires the dependencies so that
 * the database and space steps append their names to one shared list, which lets a test check the
 * outcome of a creation together with the order of its steps. Naming a step as the failing one
 * makes it return an error and so drives the rollback test. The remaining tests cover refused
 * names, encrypted pools, two creations at once and the bare name check.
 */
#include "os/internal/osservice/storage/pool_create.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "common/sutils/cmd.h"
#include "os/internal/pkg/secret/secret.h"
#include "os/internal/pkg/zfsutils/zfsutils.h"
#include "common/sutils/root.h"

namespace tvl::osservice::storage {
namespace {

using osentity::BlockDevice;
using osentity::CreateStoragePoolParam;
using osentity::StoragePoolDO;

// Settings kept as group, then key, then JSON value. Reading a group that was never written
// creates it empty through operator[], so the caller sees an empty map and not an error. The map
// is public so that tests can look at the stored records directly.
class Store : public PoolStore {
 public:
  Result<std::map<std::string, nlohmann::json>> ReadGroup(const std::string& g) override { return groups[g]; }
  Status Set(const std::string& g, const std::string& k, const nlohmann::json& v) override {
    groups[g][k] = v;
    return Ok();
  }
  Status Del(const std::string& g, const std::string& k) override {
    groups[g].erase(k);
    return Ok();
  }
  std::map<std::string, std::map<std::string, nlohmann::json>> groups;
};

// The virtual appliance with a device identity, a registry over an in-memory store,
// and the database steps recorded (one of them can be made to fail).
class Create : public ::testing::Test {
 protected:
  // The root override has to be in force before `simctl init`, because the tests look for the
  // appliance's devices below that root. A fixed serial number and an empty board name give the
  // secret an identity that does not depend on the host. If an ASSERT fails here, gtest skips the
  // test body but still runs TearDown.
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the template must be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/tvl-create-XXXXXX";
    root_ = mkdtemp(tmpl);
    scoped_root_.emplace(root_);
    ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("simctl", {"init"})));
    secret::IdentityEnv env;
    env.device_serial = [] { return std::string("SER-C"); };
    env.board_name = [] { return std::string(); };
    ASSERT_TRUE(secret::EnsureSecretExist(3, env));
    PoolRegistryDeps rd;
    // The registry gets a plain pointer to `store_`, and `deps_` gets one to the registry. Members
    // are destroyed in reverse order of declaration, so `store_` has to stay declared before
    // `registry_`, and `registry_` before `deps_`.
    rd.store = &store_;
    registry_ = std::make_unique<PoolRegistry>(std::move(rd));
    deps_.registry = registry_.get();
    deps_.disk_id_symlink = [this](const std::string& name) -> Result<std::string> {
      // Looks the kernel name up backwards: a link whose target ends in "sda" belongs to disk sda.
      // Other link families may point at the same disk, so the "ata-" prefix settles which name is
      // returned.
      for (const auto& e : std::filesystem::directory_iterator(root_ + "/dev/disk/by-id")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(e.path(), ec);
        if (!ec && target.filename() == name && e.path().filename().string().starts_with("ata-")) {
          return e.path().filename().string();
        }
      }
      return Err("no link");
    };
    // This step and the snapshot return nothing, so they are recorded but cannot be made to fail;
    // the others go through Step.
    deps_.clean_pool_processes = [this] { steps_.push_back("clean"); };
    deps_.rdb_init_data_dir = [this] { return Step("init"); };
    deps_.rdb_connect = [this] { return Step("connect"); };
    deps_.rdb_enable_vector = [this] { return Step("vector"); };
    deps_.rdb_snapshot = [this] { steps_.push_back("snapshot"); };
    deps_.create_spaces = [this](const std::string& pool) { return Step("spaces:" + pool); };
  }
  // `simctl stop-all` needs the root override, and the tree should be removed after the appliance
  // has stopped, so the override is dropped last. The error_code overload keeps a failed removal
  // from throwing.
  void TearDown() override {
    (void)sutils::RunCmd(sutils::Cmd("simctl", {"stop-all"}));
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    scoped_root_.reset();
  }
  // The name is recorded before it is compared, so a failing step also appears in `steps_`. An
  // empty `failing_` matches none of the steps.
  Status Step(const std::string& s) {
    steps_.push_back(s);
    if (s == failing_) return Err(s + " failed");
    return Ok();
  }
  // Devices and BlockDevices are filled in the same order from the same names. The password is set
  // even for plain pools; the encrypted test derives the expected key from it.
  CreateStoragePoolParam Req(std::string name, std::vector<std::string> disks, int64_t parity) {
    CreateStoragePoolParam r;
    r.PoolName = std::move(name);
    r.ParityShards = parity;
    r.Compression = true;
    r.Password = "admin-pw";
    for (const auto& d : disks) {
      BlockDevice bd;
      bd.Name = d;
      bd.Type = "disk";
      bd.Model = "TVL HD4000-S";
      r.Devices.push_back(d);
      r.BlockDevices.push_back(bd);
    }
    return r;
  }
  std::string ZpoolList() {
    return sutils::RunCmdWithRes(sutils::Cmd("zpool", {"list", "-H", "-o", "name"})).out;
  }

  std::string root_;
  std::optional<::tvl::sutils::ScopedRoot> scoped_root_;
  Store store_;
  std::unique_ptr<PoolRegistry> registry_;
  CreateDeps deps_;
  std::vector<std::string> steps_;
  std::string failing_;
};

// The request asks for "data", yet the first pool comes out as "syspool". The later parts build on
// the state left behind: sda and sdb are taken, sdc and sdd are free.
TEST_F(Create, FirstPoolBecomesTheSystemPoolThenOthersGetNames) {
  auto sys = CreateStoragePool(deps_, Req("data", {"sda", "sdb"}, 1));
  ASSERT_TRUE(sys) << sys.error().msg;
  EXPECT_EQ(sys->PoolName, "syspool");
  EXPECT_EQ(sys->PoolLabel, "syspool");
  EXPECT_EQ(sys->State, "ONLINE");
  // Two disks with parity 1 give a single top-level mirror whose members are the disks.
  ASSERT_EQ(sys->Vdevs.size(), 1u);
  EXPECT_EQ(sys->Vdevs[0].VdevType, "mirror");
  EXPECT_EQ(sys->Vdevs[0].VdevName, "mirror-0");
  EXPECT_TRUE(sys->Vdevs[0].Vdevs[0].VdevName.starts_with("ata-"));
  // The comparison is exact, so an extra, missing or reordered step fails the test. The spaces
  // come last, after the database is up and its snapshot taken.
  EXPECT_EQ(steps_, (std::vector<std::string>{"clean", "init", "connect", "vector", "snapshot", "spaces:syspool"}));
  EXPECT_TRUE(zfsutils::CheckDatasetExist("syspool/system"));
  EXPECT_EQ(zfsutils::GetDatasetProperty("syspool/system", "mountpoint"), "/tarvelle/mnt/system");
  EXPECT_EQ(store_.groups["pool-config"]["syspool"], nlohmann::json({{"fs", "zfs"}, {"version", 1}}));

  // A second system pool is refused and touches nothing.
  steps_.clear();
  auto again = Req("", {"sdc"}, 0);
  again.System = true;
  auto refused = CreateStoragePool(deps_, again);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().i18n_key, "error.storage.pool_sys_exist");
  EXPECT_TRUE(steps_.empty());

  // Without a name: "pool-" and three hex digits, labelled the same; encrypted raidz.
  auto req = Req("", {"sdc", "sdd"}, 0);
  req.Encryption = true;
  auto enc = CreateStoragePool(deps_, req);
  ASSERT_TRUE(enc) << enc.error().msg;
  EXPECT_TRUE(std::regex_match(enc->PoolName, std::regex("^pool-[0-9a-f]{3}$"))) << enc->PoolName;
  EXPECT_EQ(enc->PoolLabel, enc->PoolName);
  EXPECT_EQ(steps_, std::vector<std::string>{"spaces:" + enc->PoolName});  // no database steps
  // With parity 0 the two disks are not grouped: each is a top-level entry of its own, named after
  // its mapper device.
  ASSERT_EQ(enc->Vdevs.size(), 2u);
  const std::regex member("^disk-" + secret::GetShortUUID() + "-[0-9a-f-]{36}$");
  for (const auto& v : enc->Vdevs) {
    EXPECT_TRUE(std::regex_match(v.VdevName, member)) << v.VdevName;
    EXPECT_EQ(v.DevicePath, "/dev/mapper/" + v.VdevName);
    EXPECT_EQ(v.State, "ONLINE");
    // Both LUKS headers must open with the key derived from the request's password, which is also
    // the key the registry returns below.
    EXPECT_TRUE(secret::LUKSTestKey(v.UUID, PoolRegistry::GetStoragePoolSecretKey("admin-pw")));
  }
  // The stored value is sealed and marked with "enc:", while GetStoragePool gives back the usable
  // key, so this checks both directions.
  const std::string stored = store_.groups["pool-data"][enc->PoolName]["luksKey"].get<std::string>();
  EXPECT_TRUE(stored.starts_with("enc:"));
  EXPECT_EQ(registry_->GetStoragePool(false, enc->PoolName)->LuksKey, PoolRegistry::GetStoragePoolSecretKey("admin-pw"));
}

TEST_F(Create, NamesThatExistOrAreMalformedAreRefused) {
  ASSERT_TRUE(CreateStoragePool(deps_, Req("", {"sda"}, 0)));  // syspool
  // A pool that only `zpool` knows (no record) is not destroyed either.
  ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("zpool", {"create", "-f", "pool-abc", "/dev/sdd"})));
  struct Case {
    std::string name;
    std::string key;
  };
  // "pool-abc" is well formed and gets as far as the creation itself, hence the different key. The
  // last name has 33 permitted letters, so its length alone gets it refused.
  for (const auto& c : std::vector<Case>{{"pool-abc", "error.storage.pool_create_fail"},
                                         {"syspool", "error.storage.pool_sys_exist"},
                                         {"../x", "error.common.param_err"},
                                         {"a b", "error.common.param_err"},
                                         {"-x", "error.common.param_err"},
                                         {std::string(33, 'a'), "error.common.param_err"}}) {
    SCOPED_TRACE(c.name);
    auto r = CreateStoragePool(deps_, Req(c.name, {"sdb"}, 0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().i18n_key, c.key);
  }
  EXPECT_NE(ZpoolList().find("pool-abc"), std::string::npos);
  EXPECT_TRUE(zfsutils::IsPoolImported("pool-abc"));
  // A plain name of its own is fine.
  auto ok = CreateStoragePool(deps_, Req("media_2", {"sdb"}, 0));
  ASSERT_TRUE(ok) << ok.error().msg;
  EXPECT_EQ(ok->PoolName, "media_2");
}

// Each round uses the same two disks, so a rollback that left them in a pool would show up in the
// next round as a different error.
TEST_F(Create, FailedDatabaseStepRollsTheSystemPoolBack) {
  for (const std::string step : {"init", "connect", "vector"}) {
    SCOPED_TRACE(step);
    failing_ = step;
    steps_.clear();
    auto r = CreateStoragePool(deps_, Req("", {"sda", "sdb"}, 1));
    ASSERT_FALSE(r);
    // The reply says why (a database the administrator can mend).
    EXPECT_EQ(r.error().i18n_key, "error.storage.pool_create_fail_reason");
    EXPECT_EQ(r.error().args, std::vector<std::string>{step + " failed"});
    EXPECT_EQ(ZpoolList().find("syspool"), std::string::npos);
    EXPECT_EQ(store_.groups["pool-data"].count("syspool"), 0u);
    EXPECT_EQ(store_.groups["pool-config"].count("syspool"), 0u);
    EXPECT_FALSE(*registry_->HasPool("syspool"));
    // The snapshot follows the three steps that can fail here, so it must not have run in any
    // round.
    EXPECT_EQ(std::find(steps_.begin(), steps_.end(), "snapshot"), steps_.end());
  }
  // With the database fixed the same disks make the system pool.
  failing_.clear();
  ASSERT_TRUE(CreateStoragePool(deps_, Req("", {"sda", "sdb"}, 1)));
}

TEST_F(Create, EncryptionFailureClosesWhatWasOpened) {
  // sdc already belongs to another pool: formatting it fails after sdb was opened.
  ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("zpool", {"create", "-f", "other", "/dev/sdc"})));
  auto req = Req("", {"sdb", "sdc"}, 1);
  req.Encryption = true;
  auto r = CreateStoragePool(deps_, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().i18n_key, "error.storage.pool_create_fail");
  // If the mapper directory does not exist, `ec` is set and the loop is skipped, which counts as
  // nothing left open.
  std::error_code ec;
  std::filesystem::directory_iterator it(root_ + "/dev/mapper", ec), end;
  for (; !ec && it != end; ++it) ADD_FAILURE() << "mapper left open: " << it->path();
  EXPECT_FALSE(*registry_->HasPool("syspool"));
}

// Both threads ask for the same disks and the same role. Exactly one may win, and the loser's
// cleanup must not damage the winner's pool, which is why the live state is checked afterwards.
TEST_F(Create, TwoFirstPoolsAtOnceLeaveOneIntactSystemPool) {
  Result<StoragePoolDO> a = Err("not run"), b = Err("not run");
  std::thread ta([&] { a = CreateStoragePool(deps_, Req("", {"sda", "sdb"}, 1)); });
  std::thread tb([&] { b = CreateStoragePool(deps_, Req("", {"sda", "sdb"}, 1)); });
  ta.join();
  tb.join();
  ASSERT_NE(a.has_value(), b.has_value());
  const auto& lost = a ? b : a;
  EXPECT_EQ(lost.error().i18n_key, "error.storage.pool_create_fail");
  // The members come from the saved record and the state from the live pool, so the two have to
  // agree on the name.
  StoragePoolDO sys;
  sys.PoolName = "syspool";
  sys.Vdevs = registry_->GetStoragePool(false, "syspool")->Vdevs;
  ASSERT_TRUE(zfsutils::FillZPoolStatus(&sys));
  EXPECT_EQ(sys.State, "ONLINE");
  EXPECT_TRUE(zfsutils::CheckDatasetExist("syspool/system"));
}

// Letters of both cases, digits, "-" and "_" pass, but not a leading "-". The empty name, dots,
// slashes, spaces and non-ASCII letters are refused.
TEST(PoolNames, Forms) {
  for (const char* ok : {"syspool", "pool-0af", "media", "a_b-c", "A1"}) EXPECT_TRUE(IsValidPoolName(ok)) << ok;
  for (const char* bad : {"", "-a", "a/b", "a b", "a.b", "..", "ä"}) EXPECT_FALSE(IsValidPoolName(bad)) << bad;
}

}  // namespace
}  // namespace tvl::osservice::storage
