// The owner triple of every space: user, group and namespace.
//
// A space is named by a UserGroupNamespace. Every name of its storage (database
// schema, home directory, ZFS dataset, cache folder, container namespace) is derived
// here and nowhere else, so that every program derives the same names.
//
// The derivations trust their inputs to be single path components. A triple or pool
// name that arrives from outside must pass ValidateUserGroupNamespace /
// ValidatePoolName first (the one validator for these names); the constructors below
// check nothing but their own text forms.
//
// All types are plain values: copyable, no shared state, safe on any thread.
#pragma once

#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/tvlerrors/error.h"

namespace tvl::osentity {

// Identity headers that carry the triple between the programs.
inline constexpr std::string_view kHeaderUsername = "x-username";
inline constexpr std::string_view kHeaderGroupName = "x-group-name";
inline constexpr std::string_view kHeaderNamespace = "x-namespace";
inline constexpr std::string_view kHeaderPoolName = "x-pool-name";

// Well-known names of spaces and pools.
inline constexpr std::string_view kNamespaceMain = "main";
inline constexpr std::string_view kNamespacePrivate = "private";
inline constexpr std::string_view kNamespaceCommon = "common";
inline constexpr std::string_view kGroupOwner = "group";
inline constexpr std::string_view kSysPool = "syspool";
inline constexpr std::string_view kSchemaPrefix = "tarve_";
inline constexpr std::string_view kHomeRoot = "/home";
inline constexpr std::string_view kSysCacheRoot = "/tarvelle/mnt/system";

struct UserGroupNamespaceOrmExtend;

struct UserGroupNamespace {
  std::string Username;
  std::string GroupName;
  std::string Namespace;

  // The owner: the group name when set, else the user name.
  const std::string& Owner() const { return GroupName.empty() ? Username : GroupName; }

  const std::string& GetUsername() const { return Username; }
  // owner "-" namespace: the space key used in maps, logs and cache names.
  std::string String() const;
  // "tarve_" owner "_" namespace.
  std::string SchemaName() const;
  // /home/<owner>/<namespace>.
  std::string GetNamespacePrefix() const;
  // /home/<owner>/<namespace>/<pool>, pool "syspool" when empty.
  std::string GetRealPrefix(std::string_view pool) const;
  // <pool>/<owner>/<namespace>, pool "syspool" when empty; no leading "/".
  std::string DatasetName(std::string_view pool) const;
  // /tarvelle/mnt/system/cache/<pool>_<owner>-<namespace>; no default pool.
  std::string GetSysCachePrefix(std::string_view pool) const;
  // "<user>-main", "<user>-private", else "default".
  std::string ContainerdNamespace() const;
  // The table form; every user of a group space becomes "group".
  UserGroupNamespaceOrmExtend ToOrmExtend() const;

  bool operator==(const UserGroupNamespace&) const = default;
};

// The triple as three table columns (username, groupname, namespace).
struct UserGroupNamespaceOrmExtend {
  std::string Username;
  std::string GroupName;
  std::string Namespace;

  UserGroupNamespace ToUGN() const { return {Username, GroupName, Namespace}; }
  bool operator==(const UserGroupNamespaceOrmExtend&) const = default;
};

// An installed app in one space; the triple's keys sit at the top level of its JSON.
struct AppUserInfo : UserGroupNamespace {
  std::string AppCode;
};

// The quota of one space on one pool, in bytes.
struct StorageSpaceQuota : UserGroupNamespace {
  std::string PoolName;
  std::uint64_t Quota = 0;
};

// Looks up one request header by its lower-case name; "" when missing.
using HeaderGetter = std::function<std::string(std::string_view name)>;

// The triple from the identity headers, each value trimmed of white space. Checks
// nothing else: validate before deriving names from it.
UserGroupNamespace NewUserGroupNamespaceFromContext(const HeaderGetter& header);

// The same for any request type with Header(name) (the web layer's Context).
template <class Ctx>
  requires requires(const Ctx& c) {
    { c.Header(std::string_view()) } -> std::convertible_to<std::string>;
  }
UserGroupNamespace NewUserGroupNamespaceFromContext(const Ctx& ctx) {
  return NewUserGroupNamespaceFromContext(HeaderGetter([&ctx](std::string_view name) { return ctx.Header(name); }));
}

// "a-b" -> {a, a, b}; empty text or any other number of "-" parts -> nullopt.
std::optional<UserGroupNamespace> NewUserGroupNamespaceFromStr(std::string_view s);

// --- The one validator for names that arrive from outside -----------------------
//
// Each returns Ok() or an error with reply code "A00400" and the i18n key
// "error.common.param_err"; its text names the field.

// ^[A-Za-z0-9_][A-Za-z0-9_.-]{0,29}$ and no "..".
bool IsValidUserName(std::string_view name);
// Namespaces the system creates: "main", "private", "common", "space_" + 3 hex digits.
bool IsValidNamespace(std::string_view ns);
// Pool names the system creates: "syspool" and "pool-" + 3 hex digits.
bool IsValidPoolName(std::string_view pool);

Status ValidateUserName(std::string_view name);
// An empty group is allowed (a personal space); otherwise a user-name form.
Status ValidateGroupName(std::string_view name);
Status ValidateNamespace(std::string_view ns);
Status ValidatePoolName(std::string_view pool);
// User and namespace required, group optional.
Status ValidateUserGroupNamespace(const UserGroupNamespace& ugn);

// JSON forms: keys "username", "groupname", "namespace", each omitted when empty.
void to_json(nlohmann::json& j, const UserGroupNamespace& v);
void from_json(const nlohmann::json& j, UserGroupNamespace& v);
void to_json(nlohmann::json& j, const UserGroupNamespaceOrmExtend& v);
void from_json(const nlohmann::json& j, UserGroupNamespaceOrmExtend& v);
// "appCode" beside the triple's keys.
void to_json(nlohmann::json& j, const AppUserInfo& v);
void from_json(const nlohmann::json& j, AppUserInfo& v);
// The triple's keys, "poolName", "quota".
void to_json(nlohmann::json& j, const StorageSpaceQuota& v);
void from_json(const nlohmann::json& j, StorageSpaceQuota& v);

// Table columns of the embedded triple (for the data layer's DDL).
inline constexpr std::string_view kColUsername = "username";
inline constexpr std::string_view kColGroupName = "groupname";
inline constexpr std::string_view kColNamespace = "namespace";
inline constexpr std::string_view kCommentUsername = "用户名";
inline constexpr std::string_view kCommentGroupName = "组名";
inline constexpr std::string_view kCommentNamespace = "空间名";

}  // namespace tvl::osentity
