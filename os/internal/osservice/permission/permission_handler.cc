/*
 * Answers who may use a resource from an in-memory map keyed by module and name, backed by a
 * SQLite table. Reads go through EnsureLoaded, which fills the map on first need; writes go to the
 * table first and touch the map only once that succeeded. mu_ guards the map and the loaded flag,
 * and the access checks refuse everyone while the flag is unset.
 */
#include "os/internal/osservice/permission/permission_handler.h"

#include <algorithm>

#include "common/db/crud.h"
#include "common/log/log.h"
#include "os/internal/pkg/localmodel/sqlitemodel.h"

namespace tvl::osservice {

namespace {

using sqlitemodel::ResourcePermissionEntity;

// Turns a stored column back into names: "a,b" gives {"a", "b"}. The empty column needs its own
// exit, because the loop would otherwise yield one empty name instead of an empty list.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t b = 0;
  while (true) {
    size_t e = s.find(',', b);
    out.push_back(s.substr(b, e == std::string::npos ? std::string::npos : e - b));
    if (e == std::string::npos) break;
    b = e + 1;
  }
  return out;
}

// Inverse of Split: the comma goes before every name but the first, so an empty list is stored as
// ''.
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out;
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

// The caller must hold mu_. Rows are collected in a local map, so a read that fails halfway leaves
// cache_ and loaded_ untouched and the next call starts over.
bool PermissionHandler::EnsureLoaded() {
  if (loaded_) return true;
  std::map<Key, osentity::ResourcePermission> fresh;
  auto st = sqlite_->ExecRead(kDBSystem, [&](db::Handle& h) -> Status {
    auto rows = db::Find(h, ResourcePermissionEntity::Def(), "ORDER BY \"id\"");
    if (!rows) return Err(rows.error());
    for (const auto& r : *rows) {
      fresh[{r.Module, r.Name}] = {r.Module, r.Name, r.Strategy, Split(r.Blacklist), Split(r.Whitelist)};
    }
    return Ok();
  });
  if (!st) {
    TVL_LOGE("load resource permissions error: {}", st.error().msg);
    return false;
  }
  cache_ = std::move(fresh);
  loaded_ = true;
  return true;
}

// Clearing loaded_ first forces a fresh read even when the handler was loaded before.
Status PermissionHandler::Init() {
  std::lock_guard l(mu_);
  loaded_ = false;
  if (!EnsureLoaded()) return Err("resource permissions cannot be read");
  return Ok();
}

// loaded_ must fall together with the cache: an empty map still marked as loaded would read as "no
// entries" and open every resource.
Status PermissionHandler::Destroy() {
  std::lock_guard l(mu_);
  cache_.clear();
  loaded_ = false;
  return Ok();
}

Status PermissionHandler::UpsertResourcePermission(const osentity::ResourcePermission& p) {
  auto st = sqlite_->ExecWrite(kDBSystem, [&](db::Handle& h) -> Status {
    // The lookup has two failure levels: an outer error when the query fails, and an empty inner
    // value when there is no such row, which leads to the insert below.
    auto row = db::First(h, ResourcePermissionEntity::Def(), "WHERE \"module\" = ? AND \"name\" = ? ORDER BY \"id\"",
                         {p.ResourceModule, p.ResourceName});
    if (!row) return Err(row.error());
    if (*row) {
      // Updating by id keeps the row and replaces the strategy and both lists as a whole; nothing
      // is merged with the old lists.
      auto r = h.Exec("UPDATE \"tarve_resource_permission\" SET \"strategy\" = ?, \"blacklist\" = ?, \"whitelist\" = ?, "
                      "\"updated_at\" = ? WHERE \"id\" = ?",
                      {p.Strategy, Join(p.Blacklist), Join(p.Whitelist), db::NowMillis(),
                       static_cast<int64_t>((*row)->ID)});
      if (!r) return Err(r.error());
      return Ok();
    }
    ResourcePermissionEntity e;
    e.Module = p.ResourceModule;
    e.Name = p.ResourceName;
    e.Strategy = p.Strategy;
    e.Blacklist = Join(p.Blacklist);
    e.Whitelist = Join(p.Whitelist);
    return db::Insert(h, ResourcePermissionEntity::Def(), e);
  });
  if (!st) return st;
  std::lock_guard l(mu_);
  // This does not set loaded_: if the cache was never loaded, the next EnsureLoaded replaces the
  // whole map from the table.
  cache_[{p.ResourceModule, p.ResourceName}] = p;
  return Ok();
}

Status PermissionHandler::DeleteResourcePermission(const std::string& module, const std::string& name) {
  auto st = sqlite_->ExecWrite(kDBSystem, [&](db::Handle& h) -> Status {
    auto r = db::Delete(h, ResourcePermissionEntity::Def(), "WHERE \"module\" = ? AND \"name\" = ?", {module, name});
    if (!r) return Err(r.error());
    return Ok();
  });
  if (!st) return st;
  std::lock_guard l(mu_);
  cache_.erase({module, name});
  return Ok();
}

// Returns a copy, which stays valid after the lock is released. An empty result can also mean that
// the table could not be read, so it must not be taken as "open to everyone".
std::optional<osentity::ResourcePermission> PermissionHandler::GetResourcePermission(const std::string& module,
                                                                                     const std::string& name) {
  std::lock_guard l(mu_);
  EnsureLoaded();
  auto it = cache_.find({module, name});
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

// The order is that of the map key, by module and then by name.
std::vector<osentity::ResourcePermission> PermissionHandler::ListResourcePermission() {
  std::lock_guard l(mu_);
  EnsureLoaded();
  std::vector<osentity::ResourcePermission> out;
  for (const auto& [k, v] : cache_) out.push_back(v);
  return out;
}

bool PermissionHandler::VerifyUserPermission(const std::string& module, const std::string& name,
                                             const std::string& user) {
  std::lock_guard l(mu_);
  // This test must come before the lookup, since a missing entry means access is granted.
  if (!EnsureLoaded()) return false;
  auto it = cache_.find({module, name});
  if (it == cache_.end()) return true;
  const auto& p = it->second;
  if (p.Strategy == kStrategyBlacklist) return p.Blacklist.empty() || !Contains(p.Blacklist, user);
  // Any strategy other than 1 lands here, so an unknown value admits only listed users.
  return !p.Whitelist.empty() && Contains(p.Whitelist, user);
}

std::vector<std::string> PermissionHandler::GetUsersWithPermission(const std::string& module, const std::string& name) {
  // The user service is asked before mu_ is taken, so the lock is not held during a call into
  // another handler.
  std::vector<std::string> all = users_ ? users_->ListUsername() : std::vector<std::string>{};
  std::lock_guard l(mu_);
  if (!EnsureLoaded()) return {};
  auto it = cache_.find({module, name});
  if (it == cache_.end()) return all;
  const auto& p = it->second;
  // The whitelist is returned without comparing it with the known users, so it may name someone
  // the user service does not list.
  if (p.Strategy != kStrategyBlacklist) return p.Whitelist;
  if (p.Blacklist.empty()) return all;
  std::vector<std::string> out;
  for (const auto& u : all) {
    if (!Contains(p.Blacklist, u)) out.push_back(u);
  }
  return out;
}

}  // namespace tvl::osservice
