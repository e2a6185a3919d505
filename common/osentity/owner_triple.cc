/*
 * Turns an owner triple into the names of its storage, checks triples and pool names, and converts
 * them to and from JSON. Triples come in from headers, from "owner-namespace" text or from JSON,
 * and none of these routes validates. A caller therefore runs the validators before deriving a
 * path, schema or dataset name. Most derivations start from Owner(), so members of one group share
 * the result.
 */
#include "common/osentity/owner_triple.h"
#include "common/sutils/fileio.h"

#include <fmt/format.h>

#include "common/sutils/path.h"

namespace tvl::osentity {
namespace {

// The result may view the caller's text, which must outlive it.
std::string_view PoolOrDefault(std::string_view pool) { return pool.empty() ? kSysPool : pool; }

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The length must match exactly and capitals fail: with prefix "space_" and n = 3, "space_0af"
// passes, "space_0AF" and "space_0af1" do not.
bool HexSuffix(std::string_view s, std::string_view prefix, size_t n) {
  if (!s.starts_with(prefix) || s.size() != prefix.size() + n) return false;
  for (char c : s.substr(prefix.size())) {
    if (!IsLowerHex(c)) return false;
  }
  return true;
}

Status ParamErr(std::string_view field, std::string_view value) {
  Error e = I18nError(std::string(codes::kParamErr), std::string(keys::kParamErr));
  e.msg = fmt::format("invalid {}: \"{}\"", field, value);
  return std::unexpected(std::move(e));
}

void PutIfSet(nlohmann::json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// A missing key or a non-string value leaves v as it was, so decoding into a reused object keeps
// its old fields.
void GetIfSet(const nlohmann::json& j, const char* key, std::string& v) {
  auto it = j.find(key);
  if (it != j.end() && it->is_string()) v = it->get<std::string>();
}

}  // namespace

std::string UserGroupNamespace::String() const { return Owner() + "-" + Namespace; }

std::string UserGroupNamespace::SchemaName() const {
  return std::string(kSchemaPrefix) + Owner() + "_" + Namespace;
}

std::string UserGroupNamespace::GetNamespacePrefix() const {
  return sutils::JoinPath({kHomeRoot, Owner(), Namespace});
}

std::string UserGroupNamespace::GetRealPrefix(std::string_view pool) const {
  return sutils::JoinPath({kHomeRoot, Owner(), Namespace, PoolOrDefault(pool)});
}

std::string UserGroupNamespace::DatasetName(std::string_view pool) const {
  return sutils::JoinPath({PoolOrDefault(pool), Owner(), Namespace});
}

std::string UserGroupNamespace::GetSysCachePrefix(std::string_view pool) const {
  // An empty pool is not replaced by "syspool" here: for owner alice and namespace main the leaf
  // would be "_alice-main".
  std::string leaf = std::string(pool) + "_" + Owner() + "-" + Namespace;
  return sutils::JoinPath({kSysCacheRoot, "/cache", leaf});
}

std::string UserGroupNamespace::ContainerdNamespace() const {
  // Uses Username, not Owner(): {alice, team, main} gives "alice-main". Namespaces other than
  // these two share "default".
  if (Namespace == kNamespaceMain || Namespace == kNamespacePrivate) return Username + "-" + Namespace;
  return "default";
}

UserGroupNamespaceOrmExtend UserGroupNamespace::ToOrmExtend() const {
  UserGroupNamespaceOrmExtend o{Username, GroupName, Namespace};
  // Only the group literally named "group" is folded: {alice, group, main} becomes {group, group,
  // main}, so its users share one row key, while {alice, team, main} keeps alice.
  if (GroupName == kGroupOwner) o.Username = std::string(kGroupOwner);
  return o;
}

UserGroupNamespace NewUserGroupNamespaceFromContext(const HeaderGetter& header) {
  UserGroupNamespace u;
  // Calling an empty std::function throws; the empty triple returned instead fails validation.
  if (!header) return u;
  u.Username = std::string(sutils::TrimSpace(header(kHeaderUsername)));
  u.GroupName = std::string(sutils::TrimSpace(header(kHeaderGroupName)));
  u.Namespace = std::string(sutils::TrimSpace(header(kHeaderNamespace)));
  return u;
}

std::optional<UserGroupNamespace> NewUserGroupNamespaceFromStr(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t dash = s.find('-');
  // A second dash is refused because the split would be ambiguous: "a-b-c" gives nullopt.
  if (dash == std::string_view::npos || s.find('-', dash + 1) != std::string_view::npos) return std::nullopt;
  std::string a(s.substr(0, dash));
  return UserGroupNamespace{a, a, std::string(s.substr(dash + 1))};
}

bool IsValidUserName(std::string_view name) {
  if (name.empty() || name.size() > 30) return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (alnum) continue;
    // Dots and dashes may not lead. "/" is never accepted, which keeps a name a single path
    // component.
    if (i > 0 && (c == '.' || c == '-')) continue;
    return false;
  }
  return true;
}

bool IsValidNamespace(std::string_view ns) {
  return ns == kNamespaceMain || ns == kNamespacePrivate || ns == kNamespaceCommon || HexSuffix(ns, "space_", 3);
}

bool IsValidPoolName(std::string_view pool) { return pool == kSysPool || HexSuffix(pool, "pool-", 3); }

Status ValidateUserName(std::string_view name) {
  if (!IsValidUserName(name)) return ParamErr("username", name);
  return Ok();
}

Status ValidateGroupName(std::string_view name) {
  if (!name.empty() && !IsValidUserName(name)) return ParamErr("groupname", name);
  return Ok();
}

Status ValidateNamespace(std::string_view ns) {
  if (!IsValidNamespace(ns)) return ParamErr("namespace", ns);
  return Ok();
}

Status ValidatePoolName(std::string_view pool) {
  if (!IsValidPoolName(pool)) return ParamErr("pool name", pool);
  return Ok();
}

Status ValidateUserGroupNamespace(const UserGroupNamespace& u) {
  // The first failing field is the one reported.
  if (auto s = ValidateUserName(u.Username); !s) return s;
  if (auto s = ValidateGroupName(u.GroupName); !s) return s;
  return ValidateNamespace(u.Namespace);
}

void to_json(nlohmann::json& j, const UserGroupNamespace& v) {
  // Makes an empty triple serialise as {} rather than null.
  j = nlohmann::json::object();
  PutIfSet(j, "username", v.Username);
  PutIfSet(j, "groupname", v.GroupName);
  PutIfSet(j, "namespace", v.Namespace);
}

void from_json(const nlohmann::json& j, UserGroupNamespace& v) {
  GetIfSet(j, "username", v.Username);
  GetIfSet(j, "groupname", v.GroupName);
  GetIfSet(j, "namespace", v.Namespace);
}

void to_json(nlohmann::json& j, const UserGroupNamespaceOrmExtend& v) { to_json(j, v.ToUGN()); }

void from_json(const nlohmann::json& j, UserGroupNamespaceOrmExtend& v) {
  UserGroupNamespace u;
  from_json(j, u);
  // Replaces all three fields, so missing keys clear old values, unlike decoding a
  // UserGroupNamespace.
  v = {u.Username, u.GroupName, u.Namespace};
}

void to_json(nlohmann::json& j, const AppUserInfo& v) {
  // Must come first, since it resets j to a new object. The cast selects the base overload;
  // without it this function would call itself.
  to_json(j, static_cast<const UserGroupNamespace&>(v));
  j["appCode"] = v.AppCode;
}

void from_json(const nlohmann::json& j, AppUserInfo& v) {
  from_json(j, static_cast<UserGroupNamespace&>(v));
  GetIfSet(j, "appCode", v.AppCode);
}

void to_json(nlohmann::json& j, const StorageSpaceQuota& v) {
  to_json(j, static_cast<const UserGroupNamespace&>(v));
  j["poolName"] = v.PoolName;
  j["quota"] = v.Quota;
}

void from_json(const nlohmann::json& j, StorageSpaceQuota& v) {
  from_json(j, static_cast<UserGroupNamespace&>(v));
  GetIfSet(j, "poolName", v.PoolName);
  auto it = j.find("quota");
  // Negative, fractional or text values are ignored and Quota keeps its value, 0 in a new record.
  if (it != j.end() && it->is_number_unsigned()) v.Quota = it->get<std::uint64_t>();
}

}  // namespace tvl::osentity
