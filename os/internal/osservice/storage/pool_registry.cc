/*
 * Keeps the pool records of the settings store in memory and answers questions about them. Public
 * calls load both groups on first use, then work on pools_ and configs_ under mu_; writes go to
 * the store before memory. Each save or delete raises the pool's number in generation_, which lets
 * a slow status refresh run without mu_ and still not overwrite newer data. Re-keying runs on top
 * of this under the pool's own lock, taken before mu_. Neither mutex is recursive, so a method
 * holding one must not call another that takes it.
 */
#include "os/internal/osservice/storage/pool_registry.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/jsonrec/jsonrec.h"
#include "common/log/log.h"
#include "common/random/random.h"
#include "common/tvlerrors/codes.h"
#include "os/internal/pkg/secret/secret.h"
#include "os/internal/pkg/zfsutils/zfsutils.h"

namespace tvl::osservice::storage {
namespace {

using osentity::BlockDevice;
using osentity::StoragePoolDO;
using osentity::TvlFileSystem;
using osentity::VDevV1;

constexpr std::string_view kHex = "0123456789abcdef";

}  // namespace

Error PoolNotExist() { return I18nError(codes::kFail, "error.storage.pool_not_exist"); }

// Callables left empty get the real helpers, so a caller can replace just some of them. Two
// members have no default: store must be set, as it is used unchecked, while disk_id_symlink may
// stay empty and is tested before use.
PoolRegistry::PoolRegistry(PoolRegistryDeps deps) : deps_(std::move(deps)) {
  if (!deps_.refresh) deps_.refresh = [](StoragePoolDO& p) { return zfsutils::FillZPoolStatus(&p); };
  if (!deps_.luks.test) {
    deps_.luks.test = [](const std::string& u, const std::string& k) { return secret::LUKSTestKey(u, k); };
  }
  if (!deps_.luks.add) {
    deps_.luks.add = [](const std::string& u, const std::string& k, const std::string& n) {
      return secret::LUKSAddKey(u, k, n);
    };
  }
  if (!deps_.luks.remove) {
    deps_.luks.remove = [](const std::string& u, const std::string& k) { return secret::LUKSRemoveKey(u, k); };
  }
  if (!deps_.seal) deps_.seal = [](std::string_view p) { return secret::EncryptWithDeviceKey(p); };
  if (!deps_.unseal) deps_.unseal = [](std::string_view s) { return secret::DecryptWithDeviceKey(s); };
}

// Must be called with mu_ held. Both groups are read before any member changes, so a failed read
// leaves loaded_ false and the next call tries again.
Status PoolRegistry::LoadLocked() {
  if (loaded_) return Ok();
  auto configs = deps_.store->ReadGroup(std::string(kGroupPoolConfig));
  if (!configs) return std::unexpected(Wrap(configs.error(), "read pool-config"));
  auto datas = deps_.store->ReadGroup(std::string(kGroupPoolData));
  if (!datas) return std::unexpected(Wrap(datas.error(), "read pool-data"));

  std::map<std::string, TvlFileSystem> cfg;
  for (const auto& [name, j] : *configs) {
    auto c = jsonrec::Decode<TvlFileSystem>(j);
    if (!c) TVL_LOGE("存储池[{}]配置解析错误: {}", name, c.error().msg);
    // A config that does not decode becomes a default TvlFileSystem; one bad entry does not fail
    // the whole load.
    cfg[name] = c.value_or(TvlFileSystem{});
  }
  std::map<std::string, StoragePoolDO> pools;
  std::vector<std::string> plain_keys;
  for (const auto& [name, j] : *datas) {
    StoragePoolDO p;
    try {
      jsonrec::detail::ReadAll(j, p);  // keeps the fields that decoded
    } catch (const std::exception& e) {
      TVL_LOGE("存储池[{}]记录解析错误: {}", name, e.what());
    }
    // PoolName is the key for later writes, so a record without one takes the name it was stored
    // under.
    if (p.PoolName.empty()) p.PoolName = name;
    if (!p.LuksKey.empty()) {
      if (!secret::IsEncryptedWithDeviceKey(p.LuksKey)) {
        // Only noted here: the record is written back after the maps are in place, since
        // StoreRecordLocked takes it from pools_.
        plain_keys.push_back(name);
      } else if (auto k = deps_.unseal(p.LuksKey); k) {
        p.LuksKey = *k;
      } else {
        TVL_LOGE("存储池[{}]秘钥无法解密: {}", name, k.error().msg);
        // Cleared so that the sealed text is never mistaken for the key itself. The pool stays
        // listed.
        p.LuksKey.clear();
      }
    }
    pools[name] = std::move(p);
  }
  pools_ = std::move(pools);
  configs_ = std::move(cfg);
  loaded_ = true;
  for (const auto& name : plain_keys) {
    if (auto st = StoreRecordLocked(pools_[name]); !st) {
      // Not fatal, because the key in memory is still usable. Any later save of this pool seals it
      // again.
      TVL_LOGE("存储池[{}]秘钥加密保存失败: {}", name, st.error().msg);
    }
  }
  return Ok();
}

Status PoolRegistry::StoreRecordLocked(const StoragePoolDO& pool) {
  // Sealing works on a copy, so the caller's record and the one in pools_ keep the usable key. An
  // empty key is stored empty, without a call to seal.
  StoragePoolDO stored = pool;
  if (!stored.LuksKey.empty()) {
    auto sealed = deps_.seal(stored.LuksKey);
    if (!sealed) return std::unexpected(Wrap(sealed.error(), "seal pool key"));
    stored.LuksKey = *sealed;
  }
  return deps_.store->Set(std::string(kGroupPoolData), stored.PoolName, jsonrec::ToJson(stored));
}

// Works in three steps: copy the records under mu_, refresh the copies without it, then take it
// again to merge the states. The slow status query thus never blocks other users of the registry.
// One unknown name fails the whole call, and a name given twice yields one entry.
Result<std::map<std::string, StoragePoolDO>> PoolRegistry::GetStoragePoolMap(bool refresh,
                                                                             const std::vector<std::string>& names) {
  std::map<std::string, StoragePoolDO> out;
  std::map<std::string, uint64_t> gens;
  {
    std::lock_guard l(mu_);
    if (auto st = LoadLocked(); !st) return std::unexpected(st.error());
    if (names.empty()) {
      out = pools_;
    } else {
      for (const auto& n : names) {
        auto it = pools_.find(n);
        if (it == pools_.end()) return std::unexpected(PoolNotExist());
        out[n] = it->second;
      }
    }
    // Remembers which version of each record was copied. A pool not saved or deleted since the
    // registry was created counts as 0.
    for (const auto& [n, _] : out) gens[n] = generation_[n];
  }
  if (!refresh) return out;
  // A failed refresh is ignored; that pool is returned as the refresh left it.
  for (auto& [n, p] : out) (void)deps_.refresh(p);
  std::lock_guard l(mu_);
  for (const auto& [n, p] : out) {
    auto it = pools_.find(n);
    // A record saved meanwhile is newer than what was refreshed.
    if (it == pools_.end() || generation_[n] != gens[n]) continue;
    // Only the live states are merged; settings change through SaveStoragePool alone. With number
    // 4 at the copy and a save during the refresh, generation_ is 5 and this merge is skipped,
    // though the caller still gets its refreshed copy.
    it->second.State = p.State;
    it->second.Scrubbing = p.Scrubbing;
    it->second.Vdevs = p.Vdevs;
  }
  return out;
}

Result<StoragePoolDO> PoolRegistry::GetStoragePool(bool refresh, const std::string& name) {
  auto m = GetStoragePoolMap(refresh, {name});
  if (!m) return std::unexpected(m.error());
  // A single name either failed above or produced exactly one entry, so begin() is valid.
  return m->begin()->second;
}

Result<bool> PoolRegistry::HasPool(const std::string& name) {
  std::lock_guard l(mu_);
  if (auto st = LoadLocked(); !st) return std::unexpected(st.error());
  return pools_.count(name) > 0;
}

// Each record reaches memory only after its own write succeeded, the pool record first and the
// optional file-system record second.
Status PoolRegistry::SaveStoragePool(const StoragePoolDO& pool, const std::optional<TvlFileSystem>& fs) {
  if (pool.PoolName.empty()) return Err("pool is empty");
  std::lock_guard l(mu_);
  if (auto st = LoadLocked(); !st) return st;
  if (auto st = StoreRecordLocked(pool); !st) return st;
  pools_[pool.PoolName] = pool;
  ++generation_[pool.PoolName];
  if (fs) {
    if (auto st = deps_.store->Set(std::string(kGroupPoolConfig), pool.PoolName, jsonrec::ToJson(*fs)); !st) {
      return st;
    }
    configs_[pool.PoolName] = *fs;
  }
  ::sync();
  return Ok();
}

// The store comes first, so a failed delete leaves the copy in memory as it was.
Status PoolRegistry::DeleteStoragePool(const std::string& name) {
  if (auto st = deps_.store->Del(std::string(kGroupPoolData), name); !st) return st;
  if (auto st = deps_.store->Del(std::string(kGroupPoolConfig), name); !st) return st;
  std::lock_guard l(mu_);
  pools_.erase(name);
  configs_.erase(name);
  // Raised rather than erased. If a pool at 3 is deleted (4) and created again under the same name
  // (5), a refresh begun at 3 still fails to match.
  ++generation_[name];
  return Ok();
}

// Each digest byte gives two characters, high half first: 0xA7 becomes "a7". The loop therefore
// stops after 6 bytes. The result depends on the password alone, which is how
// UpdateStoragePoolSecretKey recognises pools that already have the key.
std::string PoolRegistry::GetStoragePoolSecretKey(std::string_view password) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(password.data(), password.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n && hex.size() < 12; ++i) {
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 0xf];
  }
  return hex;
}

// Looks at top-level vdevs and one level of members. Entries without a UUID are left out, because
// the LUKS operations address a container by it.
std::vector<VDevV1> PoolRegistry::EncryptedLeaves(const StoragePoolDO& p) const {
  std::vector<VDevV1> out;
  for (const auto& t : p.Vdevs) {
    if (t.Encrypted && !t.UUID.empty()) out.push_back(t);
    for (const auto& m : t.Vdevs) {
      if (m.Encrypted && !m.UUID.empty()) out.push_back(m);
    }
  }
  return out;
}

// Can be repeated after a stop at any step, since each disk is tested before it is changed. It
// takes the pool's lock itself, so callers must not hold it.
Status PoolRegistry::RekeyPool(const std::string& name, const RekeyStep& step) {
  std::lock_guard op(PoolLock(name));
  auto rec = GetStoragePool(false, name);
  if (!rec) return std::unexpected(rec.error());
  const auto leaves = EncryptedLeaves(*rec);
  // Once the record holds the new key, every disk had it added, so a resumed run goes straight to
  // the removal.
  if (rec->LuksKey != step.new_key) {
    for (const auto& v : leaves) {
      if (deps_.luks.test(v.UUID, step.new_key)) continue;  // added by an earlier run
      if (auto st = deps_.luks.add(v.UUID, step.old_key, step.new_key); !st) {
        return std::unexpected(Wrap(st.error(), fmt::format("add key to {}", v.VdevName)));
      }
    }
    rec->LuksKey = step.new_key;
    // Must succeed before any old key is removed. Otherwise a crash could leave a record whose key
    // no longer opens the disks.
    if (auto st = SaveStoragePool(*rec); !st) return st;
  }
  for (const auto& v : leaves) {
    // Checked per disk just before its old key goes, so a disk is never left without a key known
    // to open it.
    if (!deps_.luks.test(v.UUID, step.new_key)) {
      return Err(fmt::format("new key does not open {}; old key kept", v.VdevName));
    }
    if (!deps_.luks.test(v.UUID, step.old_key)) continue;  // removed by an earlier run
    if (auto st = deps_.luks.remove(v.UUID, step.old_key); !st) {
      return std::unexpected(Wrap(st.error(), fmt::format("remove old key from {}", v.VdevName)));
    }
  }
  // Deleted last. If only this step fails, the next run finds the new key working and the old one
  // gone on every disk, and just deletes the entry.
  return deps_.store->Del(std::string(kGroupRekey), name);
}

// Stops at the first failure. Pools done before it keep the new key, and a repeated call with the
// same password skips them.
Status PoolRegistry::UpdateStoragePoolSecretKey(const std::string& password) {
  auto pools = GetStoragePoolMap(false, {});
  if (!pools) return std::unexpected(pools.error());
  const std::string new_key = GetStoragePoolSecretKey(password);
  for (const auto& [name, p] : *pools) {
    if (!p.Encryption || p.LuksKey == new_key) continue;
    auto old_sealed = deps_.seal(p.LuksKey);
    auto new_sealed = deps_.seal(new_key);
    if (!old_sealed) return std::unexpected(old_sealed.error());
    if (!new_sealed) return std::unexpected(new_sealed.error());
    // Written before the first LUKS change, so an interruption from here on leaves both keys for
    // ResumeRekey.
    if (auto st = deps_.store->Set(std::string(kGroupRekey), name, {{"old", *old_sealed}, {"new", *new_sealed}});
        !st) {
      return st;
    }
    if (auto st = RekeyPool(name, RekeyStep{p.LuksKey, new_key}); !st) {
      TVL_LOGE("UpdateStoragePoolPwd error: {}", st.error().msg);
      return st;
    }
  }
  return Ok();
}

// Handles each entry on its own: a pool that fails does not hold up the rest, and the first error
// is returned at the end.
Status PoolRegistry::ResumeRekey() {
  auto pending = deps_.store->ReadGroup(std::string(kGroupRekey));
  if (!pending) return std::unexpected(pending.error());
  Status first = Ok();
  for (const auto& [name, j] : *pending) {
    auto has = HasPool(name);
    if (!has) return std::unexpected(has.error());
    // The pool has been deleted since, so there is nothing left to re-key and the entry is
    // dropped.
    if (!*has) {
      (void)deps_.store->Del(std::string(kGroupRekey), name);
      continue;
    }
    // Starting as errors sends a malformed entry down the same path as keys that cannot be
    // unsealed. The entry is left in the store.
    Result<std::string> old_key = Err("damaged re-key record");
    Result<std::string> new_key = Err("damaged re-key record");
    if (j.is_object() && j.contains("old") && j["old"].is_string() && j.contains("new") && j["new"].is_string()) {
      old_key = deps_.unseal(j["old"].get<std::string>());
      new_key = deps_.unseal(j["new"].get<std::string>());
    }
    if (!old_key || !new_key) {
      TVL_LOGE("存储池[{}]未完成的秘钥更新无法读取", name);
      if (first) first = Err("damaged re-key record of " + name);
      continue;
    }
    TVL_LOGI("存储池[{}]继续未完成的秘钥更新", name);
    if (auto st = RekeyPool(name, RekeyStep{*old_key, *new_key}); !st) {
      TVL_LOGE("UpdateStoragePoolPwd error: {}", st.error().msg);
      if (first) first = st;
    }
  }
  return first;
}

// The name is not reserved; it counts as taken only once a pool is saved under it.
std::string PoolRegistry::GenerateStoragePoolName() {
  std::lock_guard l(mu_);
  (void)LoadLocked();
  for (;;) {
    std::string name = "pool-" + random::RandStringRange(3, 0, 15);
    if (!pools_.count(name)) return name;
  }
}

std::string PoolRegistry::BelongPool(const BlockDevice& bd) {
  if (bd.Type != "disk" && bd.Type != "part") return "";
  std::string link;
  // Resolved before mu_ is taken, so the callback never runs under the lock. Without a link, plain
  // disks cannot match but encrypted ones still can.
  if (deps_.disk_id_symlink) {
    if (auto l = deps_.disk_id_symlink(bd.Name); l) link = *l;
  }
  std::lock_guard l(mu_);
  if (!LoadLocked()) return "";
  // An encrypted vdev is named after its mapping, not its disk, so it is compared by UUID. The
  // checks for empty values keep a device without an identity from matching a vdev without one.
  auto match = [&](const VDevV1& v) {
    if (v.VdevType != zfsutils::kTypeDisk) return false;
    if (v.Encrypted) return !v.UUID.empty() && v.UUID == bd.UUID;
    return !link.empty() && v.VdevName == link;
  };
  for (const auto& [name, p] : pools_) {
    for (const auto& t : p.Vdevs) {
      if (match(t)) return name;
      for (const auto& m : t.Vdevs) {
        if (match(m)) return name;
      }
    }
  }
  return "";
}

// mu_ is released before BelongPool, which locks it again. With deep, a disk counts as used when a
// partition at any depth below it belongs to a pool.
bool PoolRegistry::IsDiskInStoragePool(const BlockDevice& bd, bool deep) {
  {
    std::lock_guard l(mu_);
    if (!LoadLocked() || pools_.empty()) return false;
  }
  if (!BelongPool(bd).empty()) return true;
  if (!deep) return false;
  for (const auto& c : bd.Children) {
    if (IsDiskInStoragePool(c, true)) return true;
  }
  return false;
}

namespace {
void AddOnce(std::vector<std::string>& v, const std::string& s) {
  if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
}
}  // namespace

void PoolRegistry::FillStoragePoolInDisk(BlockDevice& bd) {
  // Parents are reached through the recursion: the caller's node is updated when a
  // child belongs to a pool.
  std::function<std::string(BlockDevice&)> fill = [&](BlockDevice& d) -> std::string {
    if (auto pool = BelongPool(d); !pool.empty()) {
      AddOnce(d.Pools, pool);
      // The children of a pool's device are given that pool in place of whatever they listed, and
      // the search stops here.
      for (auto& c : d.Children) c.Pools = {pool};
      return pool;
    }
    for (auto& c : d.Children) {
      // AddOnce lists a pool once even when two partitions of the disk belong to it.
      if (auto pool = fill(c); !pool.empty()) AddOnce(d.Pools, pool);
    }
    return "";
  };
  fill(bd);
}

// locks_mu_ guards only the map; the returned mutex is not yet locked. Entries are never erased,
// so the reference stays valid as long as the registry.
std::mutex& PoolRegistry::PoolLock(const std::string& name) {
  std::lock_guard l(locks_mu_);
  auto& m = locks_[name];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

}  // namespace tvl::osservice::storage
