/*
 * Drives a pool registry against an in-memory settings store, a fake of the LUKS key slots and a
 * temporary root that holds a device secret. The fixture's Make() wires these into a registry, and
 * each registry it makes within a test shares the same store and slots, so a second one stands for
 * a restarted service that knows only what was stored. Tests then compare what the registry
 * returns with what lies in the groups "pool-data", "pool-config" and "pool-rekey". The rekey
 * tests break off a key change at different steps and let a later registry finish it from that
 * stored state.
 */
#include "os/internal/osservice/storage/pool_registry.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "common/jsonrec/jsonrec.h"
#include "os/internal/pkg/secret/secret.h"
#include "common/sutils/root.h"

namespace tvl::osservice::storage {
namespace {

using osentity::BlockDevice;
using osentity::StoragePoolDO;
using osentity::VDevV1;

// Settings groups in memory; a group can be made to fail its reads.
class MemStore : public PoolStore {
 public:
  // Failed attempts are counted in reads too. A group nobody has written reads as an empty map,
  // because operator[] creates it, so "no data" and "read failed" stay distinct results.
  Result<std::map<std::string, nlohmann::json>> ReadGroup(const std::string& g) override {
    std::lock_guard l(mu);
    ++reads;
    // Counts down, so exactly the next failing_reads reads fail and later ones work again.
    if (failing_reads > 0) {
      --failing_reads;
      return Err("database is unreachable");
    }
    return groups[g];
  }
  Status Set(const std::string& g, const std::string& k, const nlohmann::json& v) override {
    std::lock_guard l(mu);
    groups[g][k] = v;
    return Ok();
  }
  // Erasing a key that is absent succeeds as well.
  Status Del(const std::string& g, const std::string& k) override {
    std::lock_guard l(mu);
    groups[g].erase(k);
    return Ok();
  }
  // Taken only inside the methods. Tests fill and inspect groups directly, so they must do that
  // while no registry call is running.
  std::mutex mu;
  std::map<std::string, std::map<std::string, nlohmann::json>> groups;
  int failing_reads = 0;
  int reads = 0;
};

// LUKS containers as sets of keys; one uuid can be made to refuse key changes.
struct FakeLuks {
  std::map<std::string, std::vector<std::string>> slots;  // uuid -> keys in slot order
  std::string failing;
  // Logged before the failure check, so refused changes appear as well; lookups through test do
  // not.
  std::vector<std::string> calls;
  // The lambdas hold this, so the object must stay in place and outlive each registry given the
  // result. Copies of the ops still act on the same slots.
  LuksKeyOps Ops() {
    LuksKeyOps ops;
    ops.test = [this](const std::string& u, const std::string& k) {
      auto& s = slots[u];
      return std::find(s.begin(), s.end(), k) != s.end();
    };
    // An existing key k has to open the container before n is added. The new key goes to the end
    // and duplicates are not filtered, so adding a key twice shows up in the exact slot
    // comparisons of the tests.
    ops.add = [this](const std::string& u, const std::string& k, const std::string& n) -> Status {
      calls.push_back("add " + u);
      if (u == failing) return Err("Input/output error");
      auto& s = slots[u];
      if (std::find(s.begin(), s.end(), k) == s.end()) return Err("No key available with this passphrase.");
      s.push_back(n);
      return Ok();
    };
    // The key being removed is its own proof of access, and one matching slot goes per call.
    // Nothing here stops the last key from being removed.
    ops.remove = [this](const std::string& u, const std::string& k) -> Status {
      calls.push_back("remove " + u);
      if (u == failing) return Err("Input/output error");
      auto& s = slots[u];
      auto it = std::find(s.begin(), s.end(), k);
      if (it == s.end()) return Err("No key available with this passphrase.");
      s.erase(it);
      return Ok();
    };
    return ops;
  }
};

// A sandbox root with a device identity, for sealing pool keys.
class Identity {
 public:
  Identity() {
    // mkdtemp writes the generated name into its argument, so this must be a writable array ending
    // in six X characters.
    char tmpl[] = "/tmp/tvl-pools-XXXXXX";
    root_ = mkdtemp(tmpl);
    // The sandbox root has to be in force before the secret is created below.
    scoped_root_.emplace(root_);
    secret::IdentityEnv env;
    // Fixed values keep the identity independent of the machine running the tests.
    env.device_serial = [] { return std::string("SER-T"); };
    env.board_name = [] { return std::string(); };
    EXPECT_TRUE(secret::EnsureSecretExist(3, env));
  }
  ~Identity() {
    std::error_code ec;
    // The error_code overload is used so that a failed removal does not throw out of the
    // destructor.
    std::filesystem::remove_all(root_, ec);
    scoped_root_.reset();
  }

 private:
  std::string root_;
  std::optional<::tvl::sutils::ScopedRoot> scoped_root_;
};

VDevV1 Disk(std::string name, std::string uuid = "") {
  VDevV1 v;
  v.VdevName = std::move(name);
  v.VdevClass = "normal";
  v.VdevType = "disk";
  // Encryption follows from the uuid: Disk("d1") is plain, Disk("d1", "u1") is encrypted. It must
  // be worked out before the uuid is moved away on the next line.
  v.Encrypted = !uuid.empty();
  v.UUID = std::move(uuid);
  return v;
}

// Members sit one level down, inside a single mirror group, so the pool's own Vdevs has size 1
// however many disks are passed.
StoragePoolDO Pool(std::string name, std::vector<VDevV1> members, std::string key = "") {
  StoragePoolDO p;
  p.PoolName = std::move(name);
  p.FS = "zfs";
  p.Encryption = !key.empty();
  p.LuksKey = std::move(key);
  VDevV1 g;
  g.VdevClass = "normal";
  g.VdevType = "mirror";
  g.VdevName = "mirror-0";
  g.Vdevs = std::move(members);
  p.Vdevs = {g};
  return p;
}

class Registry : public ::testing::Test {
 protected:
  PoolRegistry Make() {
    PoolRegistryDeps d;
    d.store = &store;
    d.refresh = [this](StoragePoolDO& p) -> Status {
      // A pool without an entry in states counts as ONLINE; tests set an entry to simulate a
      // changed state.
      p.State = states.count(p.PoolName) ? states[p.PoolName] : "ONLINE";
      return Ok();
    };
    d.disk_id_symlink = [](const std::string& name) -> Result<std::string> {
      // "sdx" stands for a disk without a by-id link; other names map predictably, for example
      // "sdb" to "ata-sdb".
      if (name == "sdx") return Err("no link");
      return "ata-" + name;
    };
    d.luks = luks.Ops();
    return PoolRegistry(std::move(d));
  }
  // Declared first, so the device secret exists before the other members are built and is removed
  // after them.
  Identity id;
  MemStore store;
  FakeLuks luks;
  std::map<std::string, std::string> states;
};

TEST_F(Registry, RecordsAreStoredWithTheKeySealedAndHandedOutAsCopies) {
  auto reg = Make();
  const std::string key = PoolRegistry::GetStoragePoolSecretKey("pw");
  ASSERT_TRUE(reg.SaveStoragePool(Pool("syspool", {Disk("d1", "u1")}, key), osentity::TvlFileSystem{"zfs", 1}));
  const auto stored = store.groups["pool-data"]["syspool"];
  const std::string stored_key = stored["luksKey"].get<std::string>();
  EXPECT_TRUE(stored_key.starts_with("enc:"));
  // Searches the whole serialized record, so the plain key may not leak through another field
  // either.
  EXPECT_EQ(stored.dump().find(key), std::string::npos);
  EXPECT_EQ(store.groups["pool-config"]["syspool"], nlohmann::json({{"fs", "zfs"}, {"version", 1}}));

  auto copy = reg.GetStoragePool(false, "syspool");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->LuksKey, key);
  // Edits to the returned copy must not reach the registry: the next lookup still has the empty
  // label and its one mirror group.
  copy->PoolLabel = "changed";
  copy->Vdevs.clear();
  auto again = reg.GetStoragePool(false, "syspool");
  EXPECT_EQ(again->PoolLabel, "");
  EXPECT_EQ(again->Vdevs.size(), 1u);

  // A fresh registry over the same store reads the key back.
  auto reg2 = Make();
  EXPECT_EQ(reg2.GetStoragePool(false, "syspool")->LuksKey, key);
  EXPECT_FALSE(reg.SaveStoragePool(StoragePoolDO{}));
}

TEST_F(Registry, PlainStoredKeyIsReadAndSavedSealed) {
  auto rec = osentity::StoragePoolDO(Pool("pool-abc", {Disk("d1", "u1")}, "0123456789ab"));
  // Written straight into the store, because SaveStoragePool would seal the key. The lookup below
  // must both return the plain key and replace the stored one with a sealed form.
  store.groups["pool-data"]["pool-abc"] = jsonrec::ToJson(rec);
  auto reg = Make();
  auto p = reg.GetStoragePool(false, "pool-abc");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->LuksKey, "0123456789ab");
  EXPECT_TRUE(store.groups["pool-data"]["pool-abc"]["luksKey"].get<std::string>().starts_with("enc:"));
}

TEST_F(Registry, LookupsAndFailedReads) {
  // Only the first read fails. The same registry must work afterwards, so the failure may not be
  // remembered as an empty pool list.
  store.failing_reads = 1;
  auto reg = Make();
  auto first = reg.GetStoragePoolMap(false, {});
  ASSERT_FALSE(first);  // a failed read is no "no pools"
  EXPECT_NE(first.error().msg.find("unreachable"), std::string::npos);

  ASSERT_TRUE(reg.SaveStoragePool(Pool("syspool", {Disk("d1")})));
  ASSERT_TRUE(reg.SaveStoragePool(Pool("pool-001", {Disk("d2")})));
  auto all = reg.GetStoragePoolMap(false, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  // One unknown name fails the whole lookup, even though "syspool" exists.
  auto some = reg.GetStoragePoolMap(false, {"syspool", "pool-999"});
  ASSERT_FALSE(some);
  EXPECT_EQ(some.error().i18n_key, "error.storage.pool_not_exist");
  EXPECT_EQ(some.error().ReplyCode(), "A00500");

  states["pool-001"] = "DEGRADED";
  // Passing true runs the refresh hook, which picks up DEGRADED from states.
  auto fresh = reg.GetStoragePool(true, "pool-001");
  EXPECT_EQ(fresh->State, "DEGRADED");
  EXPECT_EQ(reg.GetStoragePool(false, "pool-001")->State, "DEGRADED");  // kept in the registry

  ASSERT_TRUE(reg.DeleteStoragePool("pool-001"));
  EXPECT_FALSE(reg.GetStoragePool(false, "pool-001"));
  EXPECT_EQ(store.groups["pool-data"].count("pool-001"), 0u);
  EXPECT_EQ(store.groups["pool-config"].count("pool-001"), 0u);
}

TEST(PoolKey, SameTwelveHexCharactersForAPassword) {
  struct Case {
    std::string password, key;
  };
  // Literal results pin the derivation, so a change to it is noticed. An empty password also
  // yields a twelve-character key.
  for (const auto& c : std::vector<Case>{{"password", "5e884898da28"}, {"", "e3b0c44298fc"}, {"abc", "ba7816bf8f01"}}) {
    SCOPED_TRACE(c.password);
    EXPECT_EQ(PoolRegistry::GetStoragePoolSecretKey(c.password), c.key);
  }
}

TEST_F(Registry, GeneratedNamesAreFreeAndWellFormed) {
  // Every name but one is taken.
  for (int i = 0; i < 4096; ++i) {
    char n[16];
    snprintf(n, sizeof n, "pool-%03x", i);
    // Three hex digits give 16 * 16 * 16 = 4096 names, pool-000 to pool-fff. Only i = 2655, which
    // prints as a5f, is left out, so the generator has to find the single free name.
    if (std::string(n) != "pool-a5f") store.groups["pool-data"][n] = {{"poolName", n}};
  }
  auto reg = Make();
  EXPECT_EQ(reg.GenerateStoragePoolName(), "pool-a5f");
  store.groups["pool-data"].clear();
  // A new registry starts from the emptied group, without anything the first one may have read.
  auto reg2 = Make();
  const std::regex form("^pool-[0-9a-f]{3}$");
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(std::regex_match(reg2.GenerateStoragePoolName(), form));
}

TEST_F(Registry, DiskMembership) {
  auto reg = Make();
  BlockDevice none;
  none.Name = "sda";
  none.Type = "disk";
  EXPECT_FALSE(reg.IsDiskInStoragePool(none, true));  // no pools at all

  ASSERT_TRUE(reg.SaveStoragePool(Pool("pool-001", {Disk("ata-sdb"), Disk("disk-abcde-u9", "u9")})));
  auto dev = [](std::string name, std::string type, std::string uuid = "") {
    BlockDevice b;
    b.Name = std::move(name);
    b.Type = std::move(type);
    b.UUID = std::move(uuid);
    return b;
  };
  struct Case {
    std::string name;
    BlockDevice bd;
    std::string pool;
  };
  // "sdb" matches through its link "ata-sdb", while "sdq" matches only by uuid u9. A failed link
  // lookup for "sdx" means no pool, not an error, and type "crypt" is turned down although its
  // link would match.
  for (const auto& c : std::vector<Case>{
           {"plain disk by its by-id link", dev("sdb", "disk"), "pool-001"},
           {"encrypted disk by its LUKS uuid, whatever its name", dev("sdq", "disk", "u9"), "pool-001"},
           {"other disk", dev("sdc", "disk"), ""},
           {"disk without a link", dev("sdx", "disk"), ""},
           {"a mapper is no member", dev("sdb", "crypt"), ""},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reg.BelongPool(c.bd), c.pool);
  }

  // A disk whose partition is a member.
  BlockDevice disk = dev("sdd", "disk");
  BlockDevice part = dev("sdb", "part");  // its link is the member's
  BlockDevice other = dev("sdd2", "part");
  disk.Children = {part, other};
  // The disk's own link, "ata-sdd", is no member. Only with the second argument true do its
  // partitions count.
  EXPECT_FALSE(reg.IsDiskInStoragePool(disk, false));
  EXPECT_TRUE(reg.IsDiskInStoragePool(disk, true));
  // The parent takes over the pool of its member partition, while the partition that is no member
  // stays empty.
  reg.FillStoragePoolInDisk(disk);
  EXPECT_EQ(disk.Pools, std::vector<std::string>{"pool-001"});
  EXPECT_EQ(disk.Children[0].Pools, std::vector<std::string>{"pool-001"});
  EXPECT_TRUE(disk.Children[1].Pools.empty());
}

TEST_F(Registry, RekeyAddsThenRecordsThenRemovesAndResumes) {
  const std::string old_key = PoolRegistry::GetStoragePoolSecretKey("old");
  const std::string new_key = PoolRegistry::GetStoragePoolSecretKey("new");
  for (const char* u : {"a1", "a2", "b1", "b2"}) luks.slots[u] = {old_key};
  {
    auto reg = Make();
    ASSERT_TRUE(reg.SaveStoragePool(Pool("pool-00a", {Disk("da1", "a1"), Disk("da2", "a2")}, old_key)));
    ASSERT_TRUE(reg.SaveStoragePool(Pool("pool-00b", {Disk("db1", "b1"), Disk("db2", "b2")}, old_key)));
    ASSERT_TRUE(reg.SaveStoragePool(Pool("pool-00c", {Disk("ata-x")})));  // plain

    // One disk of the second pool fails midway.
    luks.failing = "b2";
    // pool-00a completes. In pool-00b, b1 accepts the new key but b2 refuses, so the record keeps
    // the old key and no old slot is removed: each disk still opens with the recorded key.
    auto st = reg.UpdateStoragePoolSecretKey("new");
    ASSERT_FALSE(st);
    EXPECT_EQ(reg.GetStoragePool(false, "pool-00a")->LuksKey, new_key);
    EXPECT_EQ(luks.slots["a1"], std::vector<std::string>{new_key});
    EXPECT_EQ(reg.GetStoragePool(false, "pool-00b")->LuksKey, old_key);
    EXPECT_EQ(luks.slots["b1"], (std::vector<std::string>{old_key, new_key}));  // old slot kept
    EXPECT_EQ(luks.slots["b2"], std::vector<std::string>{old_key});
    EXPECT_EQ(store.groups["pool-rekey"].count("pool-00b"), 1u);
    EXPECT_EQ(store.groups["pool-rekey"].count("pool-00a"), 0u);
    // The pending entry must not hold the new key in readable form.
    EXPECT_EQ(store.groups["pool-rekey"]["pool-00b"].dump().find(new_key), std::string::npos);
  }
  // The next start finishes it.
  luks.failing.clear();
  auto reg = Make();
  // No password is passed, so the new key has to come from the stored entry. b1 already holds it
  // and must end with one copy, which shows that the resume does not add it again.
  ASSERT_TRUE(reg.ResumeRekey());
  EXPECT_EQ(reg.GetStoragePool(false, "pool-00b")->LuksKey, new_key);
  for (const char* u : {"a1", "a2", "b1", "b2"}) EXPECT_EQ(luks.slots[u], std::vector<std::string>{new_key}) << u;
  EXPECT_TRUE(store.groups["pool-rekey"].empty());

  // The same password again changes nothing and succeeds.
  luks.calls.clear();
  ASSERT_TRUE(reg.UpdateStoragePoolSecretKey("new"));
  // Only adds and removes are logged, so this proves that no slot change was even attempted.
  EXPECT_TRUE(luks.calls.empty());
}

TEST_F(Registry, RekeyInterruptedAfterRecordingRemovesTheOldKeyAtResume) {
  const std::string old_key = PoolRegistry::GetStoragePoolSecretKey("old");
  const std::string new_key = PoolRegistry::GetStoragePoolSecretKey("new");
  luks.slots["u1"] = {old_key};
  luks.slots["u2"] = {old_key};
  auto reg = Make();
  ASSERT_TRUE(reg.SaveStoragePool(Pool("pool-00a", {Disk("d1", "u1"), Disk("d2", "u2")}, old_key)));
  // Adding works everywhere; removing fails on u2.
  auto ops = luks.Ops();
  PoolRegistryDeps d;
  d.store = &store;
  d.refresh = [](StoragePoolDO&) { return Ok(); };
  d.luks = ops;
  // Wraps the working remove and refuses only u2. It refers to the local ops, which is declared
  // before the registry and so outlives it.
  d.luks.remove = [&](const std::string& u, const std::string& k) -> Status {
    if (u == "u2") return Err("Input/output error");
    return ops.remove(u, k);
  };
  PoolRegistry flaky(std::move(d));
  ASSERT_FALSE(flaky.UpdateStoragePoolSecretKey("new"));
  // The record moves to the new key before old slots are removed. A failure at this point leaves a
  // spare old slot on u2, but the recorded key opens both disks.
  EXPECT_EQ(flaky.GetStoragePool(false, "pool-00a")->LuksKey, new_key);  // recorded
  EXPECT_EQ(luks.slots["u2"], (std::vector<std::string>{old_key, new_key}));

  // Uses the unwrapped fake, so removal on u2 now succeeds and the resume only has old slots to
  // clear.
  auto next = Make();
  ASSERT_TRUE(next.ResumeRekey());
  EXPECT_EQ(luks.slots["u1"], std::vector<std::string>{new_key});
  EXPECT_EQ(luks.slots["u2"], std::vector<std::string>{new_key});
  EXPECT_TRUE(store.groups["pool-rekey"].empty());
}

TEST_F(Registry, OperationsOnOnePoolShareOneLock) {
  auto reg = Make();
  // Compares addresses without locking: one name must give the same lock object on each call, and
  // different names must not block each other.
  EXPECT_EQ(&reg.PoolLock("a"), &reg.PoolLock("a"));
  EXPECT_NE(&reg.PoolLock("a"), &reg.PoolLock("b"));
}

}  // namespace
}  // namespace tvl::osservice::storage
