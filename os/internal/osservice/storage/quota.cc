// Quotas and usage of spaces, and the handler's half of the spaces: every pool, the
// group-space records.
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <mutex>

#include "common/concurrent/safe_go.h"
#include "common/random/random.h"
#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "common/tvlerrors/codes.h"
#include "os/internal/osservice/storage/space.h"
#include "os/internal/pkg/log/log.h"
#include "os/internal/pkg/zfsutils/zfsutils.h"

namespace tvl::osservice::storage {
namespace {

using osentity::GroupStorageSpaceInfo;
using osentity::UserGroupNamespace;

// An empty pool name means the system pool. The common space made up in GetGroupStorageSpace has
// no pool of its own and relies on this. The copy in space.cc has to follow the same rule, or
// quotas would go to another dataset than the one created there.
std::string PoolOr(const std::string& pool) { return pool.empty() ? std::string(osentity::kSysPool) : pool; }

// The whole text must be one decimal number: "1024" gives 1024, while "", "-1", "10G" and a value
// beyond 64 bits give 0.
uint64_t ParseBytes(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// `zfs` with a limit long enough for a loaded machine.
sutils::CmdOutput ZfsRes(std::vector<std::string> args) {
  return sutils::RunCmdWithRes(sutils::WithTimeout(sutils::Cmd("zfs", std::move(args)), std::chrono::seconds(60)));
}

// Takes a member only when it has the expected JSON type, so a negative or fractional quota is
// skipped. A value that is no object yields a default record, whose empty name the callers replace
// with the key it was stored under.
GroupStorageSpaceInfo DecodeRecord(const nlohmann::json& j) {
  GroupStorageSpaceInfo info;
  if (!j.is_object()) return info;
  // Each field on its own, so that a record with one bad field keeps the others.
  if (auto it = j.find("namespace"); it != j.end() && it->is_string()) info.Namespace = *it;
  if (auto it = j.find("namespaceAlias"); it != j.end() && it->is_string()) info.NamespaceAlias = *it;
  if (auto it = j.find("poolName"); it != j.end() && it->is_string()) info.PoolName = *it;
  if (auto it = j.find("quota"); it != j.end() && it->is_number_unsigned()) info.Quota = it->get<uint64_t>();
  return info;
}

// The keys have to stay the ones DecodeRecord looks up. It passes over a missing key silently, so
// a key renamed here alone would lose that field at the next read.
nlohmann::json EncodeRecord(const GroupStorageSpaceInfo& info) {
  return nlohmann::json{{"namespace", info.Namespace},
                        {"namespaceAlias", info.NamespaceAlias},
                        {"poolName", info.PoolName},
                        {"quota", info.Quota}};
}

// The owner fills both the user and the group place. AddGroupStorageSpace in space.cc builds the
// same triple, and the two must agree for a quota to reach the dataset of the space.
UserGroupNamespace GroupUGN(const std::string& ns) {
  return {std::string(osentity::kGroupOwner), std::string(osentity::kGroupOwner), ns};
}

}  // namespace

// ---------------------------------------------------------------- driver: quotas

osentity::StorageSpaceQuota SpaceDatasets::GetStorageSpaceQuota(const std::string& pool,
                                                                const UserGroupNamespace& ugn) {
  osentity::StorageSpaceQuota q;
  // The name is kept as the caller gave it, even when empty; only the dataset name falls back to
  // the system pool.
  q.PoolName = pool;
  // With -p the value comes as exact bytes; a rounded text such as "1G" would be read as 0 by
  // ParseBytes. -H leaves out the header line.
  auto r = ZfsRes({"get", "-Hp", "-o", "value", "quota", ugn.DatasetName(PoolOr(pool))});
  // Trimmed because the newline after the number would make ParseBytes refuse it. A failed command
  // leaves the text empty, which also ends as 0.
  std::string v = r.ok() ? std::string(sutils::TrimSpace(r.out)) : std::string();
  q.Quota = (v == "none" || v == "-") ? 0 : ParseBytes(v);
  return q;
}

Status SpaceDatasets::SetStorageSpaceQuota(const osentity::StorageSpaceQuota& q) {
  // 0 means no limit, as in GetStorageSpaceQuota: 0 becomes "quota=none", 1073741824 becomes
  // "quota=1073741824".
  std::string value = q.Quota == 0 ? "none" : std::to_string(q.Quota);
  auto r = ZfsRes({"set", "quota=" + value, q.DatasetName(PoolOr(q.PoolName))});
  // The error text of zfs itself is preferred; the run status serves when nothing was printed.
  if (!r.ok()) return Err(r.err.empty() ? r.status.error() : Error(std::string(sutils::TrimSpace(r.err))));
  return Ok();
}

std::optional<osentity::FSUsage> SpaceDatasets::GetUserStorageUsage(const std::string& pool,
                                                                    const UserGroupNamespace& ugn) {
  auto r = ZfsRes({"list", "-Hp", "-o", "used,available,quota", ugn.DatasetName(PoolOr(pool))});
  if (!r.ok()) return std::nullopt;
  auto u = zfsutils::ParseZfsUsage(r.out);
  if (!u) return std::nullopt;
  if (u->Quota == 0) {
    u->Quota = 0;
    if (deps_.pool_size) {
      if (auto size = deps_.pool_size(PoolOr(pool)); size) u->Quota = *size;
    }
  }
  u->PoolName = pool;
  return *u;
}

// ---------------------------------------------------------------- handler

Spaces::Spaces(SpacesDeps deps) : deps_(std::move(deps)) {
  if (!deps_.draw_namespace) deps_.draw_namespace = [] { return "space_" + random::RandStringRange(3, 0, 15); };
}

Status Spaces::AddUserStorageSpace(const std::string& user) {
  if (auto st = osentity::ValidateUserName(user); !st) return st;
  // Made before the pools are read, so a user gets the home folder even while there is no pool,
  // which counts as success below.
  if (auto st = sutils::MkdirAll(sutils::RootPath("/home/" + user), 0755); !st) return st;
  auto pools = deps_.pool_names();
  if (!pools) return Err(pools.error());
  if (pools->empty()) return Ok();
  std::vector<std::string> others;
  bool has_sys = false;
  for (const auto& p : *pools) {
    if (p == osentity::kSysPool) has_sys = true;
    else others.push_back(p);
  }
  // The system pool goes first and alone: when it fails, no other pool has been touched. The
  // remaining pools then run side by side.
  if (has_sys) {
    if (auto st = deps_.driver->AddUserStorageSpace(std::string(osentity::kSysPool), user); !st) return st;
  }
  concurrent::ErrGroup g;
  for (const auto& p : others) {
    // The task holds its own copy of the pool name, as the loop variable may be gone when it runs.
    concurrent::SafeGoWithErrGroup(g, [this, p, user] { return deps_.driver->AddUserStorageSpace(p, user); });
  }
  return g.Wait();
}

// Runs in the opposite order of AddUserStorageSpace. On the system pool DestroySpace drops the
// user's whole schema, on another pool only the tables of that pool, so the others have to be
// finished first. When one of them fails, the system pool is left as it was.
Status Spaces::DelUserStorageSpace(const std::string& user) {
  if (auto st = osentity::ValidateUserName(user); !st) return st;
  auto pools = deps_.pool_names();
  if (!pools) return Err(pools.error());
  bool has_sys = false;
  concurrent::ErrGroup g;
  for (const auto& p : *pools) {
    if (p == osentity::kSysPool) {
      has_sys = true;
      continue;
    }
    concurrent::SafeGoWithErrGroup(g, [this, p, user] { return deps_.driver->DelUserStorageSpace(p, user); });
  }
  if (auto st = g.Wait(); !st) return st;
  if (has_sys) {
    if (auto st = deps_.driver->DelUserStorageSpace(std::string(osentity::kSysPool), user); !st) return st;
  }
  std::string home = sutils::RootPath("/home/" + user);
  // Reached only after the spaces are gone from every pool. Files lying directly in the home
  // folder are kept and reported as an error.
  if (!RemoveEmptyTree(home)) return Err("home folder of " + user + " still holds files; kept");
  return Ok();
}

std::optional<GroupStorageSpaceInfo> Spaces::GetGroupStorageSpace(const std::string& ns) {
  auto group = deps_.store->ReadGroup(std::string(kGroupSpaceSettings));
  if (group) {
    if (auto it = group->find(ns); it != group->end()) {
      auto info = DecodeRecord(it->second);
      // An older or damaged record may lack its name; the key is the same name.
      if (info.Namespace.empty()) info.Namespace = ns;
      return info;
    }
  }
  // The common space needs no record: it is answered with an empty pool name, which the driver
  // takes for the system pool.
  if (ns == osentity::kNamespaceCommon) {
    GroupStorageSpaceInfo common;
    common.Namespace = std::string(osentity::kNamespaceCommon);
    return common;
  }
  return std::nullopt;
}

// The records come in the order of their keys, since ReadGroup returns a sorted map; a common
// space without a record is added at the end.
std::vector<GroupStorageSpaceInfo> Spaces::ListGroupStorageSpace() {
  std::vector<GroupStorageSpaceInfo> out;
  bool has_common = false;
  if (auto group = deps_.store->ReadGroup(std::string(kGroupSpaceSettings)); group) {
    for (const auto& [key, value] : *group) {
      auto info = DecodeRecord(value);
      if (info.Namespace.empty()) info.Namespace = key;
      // Judged by the key, not by the name inside the record, so a damaged record of the common
      // space does not make it appear twice.
      if (key == osentity::kNamespaceCommon) has_common = true;
      out.push_back(std::move(info));
    }
  }
  if (!has_common) {
    GroupStorageSpaceInfo common;
    common.Namespace = std::string(osentity::kNamespaceCommon);
    out.push_back(common);
  }
  return out;
}

Result<std::string> Spaces::AddGroupStorageSpace(GroupStorageSpaceInfo info) {
  if (auto st = deps_.pool_exists(info.PoolName); !st) return Err(st.error());
  for (const auto& g : ListGroupStorageSpace()) {
    // An alias has to be unique over all pools, not just on the requested one.
    if (g.NamespaceAlias == info.NamespaceAlias) return Err(I18nError(std::string(codes::kFail), "error.fs.group_space_exist"));
  }
  // Drawn until free; the records are few against 4096 names, but bounded anyway.
  std::string ns;
  for (int i = 0; i < 10000; ++i) {
    std::string c = deps_.draw_namespace();
    // The drawn name is also the record's key, which carries no pool, so a name used on one pool
    // is taken for every other pool too.
    if (!GetGroupStorageSpace(c)) {
      ns = c;
      break;
    }
  }
  if (ns.empty()) return Err("no free group space name");
  info.Namespace = ns;
  if (auto st = deps_.driver->AddGroupStorageSpace(info.PoolName, ns, info.Quota); !st) return Err(st.error());
  // The record is written last, so it never names a space that failed to be created. If the write
  // fails, the new space is removed again, as without a record DelGroupStorageSpace could not find
  // its pool.
  if (auto st = deps_.store->Set(std::string(kGroupSpaceSettings), ns, EncodeRecord(info)); !st) {
    (void)deps_.driver->DelGroupStorageSpace(info.PoolName, ns);
    return Err(st.error());
  }
  return ns;
}

Status Spaces::DelGroupStorageSpace(const std::string& ns) {
  auto info = GetGroupStorageSpace(ns);
  if (!info) return Err(I18nError(std::string(codes::kFail), "error.fs.group_space_not_exist"));
  // The dataset goes before the record. When it is busy, the record stays and the removal can be
  // repeated; a repeat after a failed record deletion finds no dataset and carries on.
  if (auto st = deps_.driver->DelGroupStorageSpace(info->PoolName, ns); !st) return st;
  if (auto st = deps_.store->Del(std::string(kGroupSpaceSettings), ns); !st) return st;
  if (!RemoveEmptyTree(sutils::RootPath("/home/group/" + ns))) return Err("folder of group space " + ns + " still holds files; kept");
  return Ok();
}

Status Spaces::UpdateGroupStorageSpace(const GroupStorageSpaceInfo& info) {
  auto stored = GetGroupStorageSpace(info.Namespace);
  if (!stored) return Err(I18nError(std::string(codes::kFail), "error.fs.group_space_not_exist"));
  // The dataset is changed before the record. If storing the record fails, it still holds the old
  // quota, so the same request differs again and sets the property once more.
  if (stored->Quota != info.Quota) {
    // The space lives on the pool of its stored record, whatever pool the request names.
    osentity::StorageSpaceQuota q;
    // Assigns only the owner triple inside the quota record; pool and quota are separate fields
    // and follow below.
    static_cast<UserGroupNamespace&>(q) = GroupUGN(info.Namespace);
    q.PoolName = stored->PoolName;
    q.Quota = info.Quota;
    if (auto st = deps_.driver->SetStorageSpaceQuota(q); !st) return st;
  }
  // Only alias and quota are taken from the request. Namespace and pool stay as stored, so an
  // update cannot move a space.
  stored->NamespaceAlias = info.NamespaceAlias;
  stored->Quota = info.Quota;
  return deps_.store->Set(std::string(kGroupSpaceSettings), info.Namespace, EncodeRecord(*stored));
}

Result<std::vector<osentity::StorageSpaceQuota>> Spaces::GetUserQuota(const std::string& user) {
  auto pools = deps_.pool_names();
  if (!pools) return Err(pools.error());
  std::vector<osentity::StorageSpaceQuota> out;
  // The empty namespace selects the user's parent dataset, whose limit covers the spaces below it
  // together.
  for (const auto& p : *pools) out.push_back(deps_.driver->GetStorageSpaceQuota(p, {user, user, ""}));
  return out;
}

Status Spaces::SetUserQuota(const osentity::StorageSpaceQuota& q) {
  // Checked first because the driver would pass whatever pool name it gets on to zfs.
  if (auto st = deps_.pool_exists(q.PoolName); !st) return st;
  return deps_.driver->SetStorageSpaceQuota(q);
}

Result<std::vector<std::optional<osentity::FSUsage>>> Spaces::GetUserStorageUsage(const UserGroupNamespace& ugn) {
  auto pools = deps_.pool_names();
  if (!pools) return Err(pools.error());
  std::vector<std::optional<osentity::FSUsage>> out;
  // An unreadable dataset still adds an empty entry, so entry i belongs to pool i of pool_names.
  for (const auto& p : *pools) out.push_back(deps_.driver->GetUserStorageUsage(p, ugn));
  return out;
}

}  // namespace tvl::osservice::storage
