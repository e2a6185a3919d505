// "/os/fs/group/space/...": the group spaces (info, add, delete, update, list) and
// their permissions (set and list per space, the caller's own bits).
#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/jsonrec/jsonrec.h"
#include "common/osentity/owner_triple.h"
#include "common/restjson/restjson.h"
#include "common/log/log.h"
#include "common/tvlerrors/codes.h"
#include "os/cmd/storage/routes_fs.h"
#include "os/cmd/storage/routes_space.h"

namespace tvl::storageroutes {
namespace {

using detail::Data;
using detail::Fail;
using detail::ParamErr;
using osentity::GroupStorageSpaceInfo;

// Serves as both the user name and the group name in the owner triple of a group space, and as the
// owner given to the app service on deletion, so permissions and app users of a space are found
// under the same words.
constexpr std::string_view kGroup = "group";

// Pairs a message key with the general failure code, so refusals made here differ by their key and
// not by their code.
Error KeyErr(std::string_view key) { return I18nError(std::string(codes::kFail), std::string(key)); }

// An empty getter and a getter that returns null are treated alike: with "storage" as what, the
// reply is "the storage service is not ready". On null the reply is already written, so the caller
// must return without writing another.
template <class T>
std::shared_ptr<T> Need(web::Context& ctx, const std::function<std::shared_ptr<T>()>& get, std::string_view what) {
  auto p = get ? get() : nullptr;
  if (!p) Fail(ctx, Error(std::string("the ") + std::string(what) + " service is not ready"));
  return p;
}

// The query "namespace" when it is one the system makes; "" otherwise.
std::string QueryNamespace(const web::Context& ctx) {
  // A missing and a malformed namespace both come back as "", so callers test for emptiness and
  // need no second check of the form.
  std::string ns = ctx.Query("namespace");
  return osentity::IsValidNamespace(ns) ? ns : std::string();
}

// Does not reply by itself: nullopt covers an unreadable body, bad JSON and a record that does not
// decode, and the caller turns it into the parameter error.
std::optional<GroupStorageSpaceInfo> SpaceBody(web::Context& ctx) {
  auto body = ctx.Body();
  if (!body) return std::nullopt;
  auto j = nlohmann::json::parse(*body, nullptr, false);
  // With exceptions off, a failed parse gives a discarded value, which is not an object and stops
  // here. A quota may be absent, but one that is present must be a non-negative integer: 10
  // passes, while -1, 1.5, "10" and null are refused before decoding could change their meaning.
  if (!j.is_object() || (j.contains("quota") && !j["quota"].is_number_unsigned())) return std::nullopt;
  auto info = jsonrec::Decode<GroupStorageSpaceInfo>(j);
  if (!info) return std::nullopt;
  return std::move(*info);
}

// The key under which the permissions of a space are set, listed and removed; the three uses must
// build it the same way or they would miss each other's rows.
osentity::UserGroupNamespace GroupTriple(const std::string& ns) {
  return {std::string(kGroup), std::string(kGroup), ns};
}

// Common first, then by alias in byte order.
void SortSpaces(std::vector<GroupStorageSpaceInfo>& spaces) {
  // With the common space aliased "b" and others aliased "a" and "C", the order is "b", "C", "a":
  // common wins whatever its alias, and upper case sorts before lower case. Spaces with equal
  // aliases keep the order they came in.
  std::stable_sort(spaces.begin(), spaces.end(), [](const GroupStorageSpaceInfo& a, const GroupStorageSpaceInfo& b) {
    const bool ac = a.Namespace == osentity::kNamespaceCommon;
    const bool bc = b.Namespace == osentity::kNamespaceCommon;
    // Decides just when one side is the common space; with both or neither the alias decides,
    // which keeps the comparison a strict ordering, as the sort requires.
    if (ac != bc) return ac;
    return a.NamespaceAlias < b.NamespaceAlias;
  });
}

// One instance serves the eight routes. A handler checks the caller and the input, fetches its
// services through Need, acts, and writes one reply; an early return always follows a reply
// already written by it or by a helper.
class Routes {
 public:
  explicit Routes(SpaceServices s) : s_(std::move(s)) {}

  void Info(web::Context& ctx) {
    std::string ns = QueryNamespace(ctx);
    if (ns.empty()) return ParamErr(ctx);
    auto st = Need(ctx, s_.storage, "storage");
    if (!st) return;
    // The result has two layers: an error means the lookup failed, an empty value means there is
    // no such space. Here the second is a success with null data, while SpaceExists and Del turn
    // it into an error.
    auto info = st->GetGroupStorageSpace(ns);
    if (!info) return Fail(ctx, info.error());
    Data(ctx, *info ? jsonrec::ToJson(**info) : nlohmann::json(nullptr));
  }

  void Add(web::Context& ctx) {
    if (!detail::RequireAdmin(ctx, s_)) return;
    auto info = SpaceBody(ctx);
    // A new space needs an alias and a pool; a namespace in the body is not required, as it is
    // dropped below.
    if (!info || info->NamespaceAlias.empty() || !osentity::IsValidPoolName(info->PoolName)) return ParamErr(ctx);
    auto st = Need(ctx, s_.storage, "storage");
    if (!st) return;
    info->Namespace.clear();  // drawn by the service
    auto ns = st->AddGroupStorageSpace(*info);
    if (!ns) return Fail(ctx, ns.error());
    Data(ctx, *ns);
  }

  // The space, then the app users of it, then its permissions; the first error ends.
  void Del(web::Context& ctx) {
    if (!detail::RequireAdmin(ctx, s_)) return;
    // The raw text is kept so that an absent name gives the parameter error and the common space
    // gets its own message, before the check of the form.
    std::string raw = ctx.Query("namespace");
    if (raw.empty()) return ParamErr(ctx);
    if (raw == osentity::kNamespaceCommon) return Fail(ctx, KeyErr(kKeyGroupCommonCannotDel));
    std::string ns = QueryNamespace(ctx);
    if (ns.empty()) return ParamErr(ctx);
    auto st = Need(ctx, s_.storage, "storage");
    if (!st) return;
    // Both required services are fetched before the first deletion, so a user service that is not
    // ready refuses the request while the space is still whole.
    auto users = Need(ctx, s_.user, "user");
    if (!users) return;
    auto info = st->GetGroupStorageSpace(ns);
    if (!info) return Fail(ctx, info.error());
    if (!*info) return Fail(ctx, KeyErr(kKeyGroupSpaceNotExist));
    if (auto r = st->DelGroupStorageSpace(ns); !r) return Fail(ctx, r.error());
    // The app service is optional, unlike the other two: without it the deletion goes on and a log
    // line records that app users stayed.
    if (auto apps = s_.mini_app ? s_.mini_app() : nullptr) {
      if (auto r = apps->DeleteAppUser2(std::string(kGroup), ns); !r) return Fail(ctx, r.error());
    } else {
      TVL_LOGI("group space {} deleted without the app service: no app users removed", ns);
    }
    if (auto r = users->RemoveGroupSpacePerm(GroupTriple(ns)); !r) return Fail(ctx, r.error());
    detail::Ok(ctx);
  }

  void Update(web::Context& ctx) {
    if (!detail::RequireAdmin(ctx, s_)) return;
    auto info = SpaceBody(ctx);
    // The namespace in the body picks the record to change, so it is required here, whereas Add
    // clears it.
    if (!info || info->Namespace.empty()) return ParamErr(ctx);
    if (!osentity::IsValidNamespace(info->Namespace)) return ParamErr(ctx);
    // An empty pool name is accepted and passed on as it is; a name that is given must have the
    // valid form.
    if (!info->PoolName.empty() && !osentity::IsValidPoolName(info->PoolName)) return ParamErr(ctx);
    auto st = Need(ctx, s_.storage, "storage");
    if (!st) return;
    if (auto r = st->UpdateGroupStorageSpace(*info); !r) return Fail(ctx, r.error());
    detail::Ok(ctx);
  }

  void List(web::Context& ctx) {
    auto st = Need(ctx, s_.storage, "storage");
    if (!st) return;
    auto users = Need(ctx, s_.user, "user");
    if (!users) return;
    // The full list goes to the user service, which returns the part this user may see; sorting
    // comes after that, on the smaller list.
    std::vector<GroupStorageSpaceInfo> all = st->ListGroupStorageSpace();
    std::vector<GroupStorageSpaceInfo> seen;
    // A missing or malformed name sees nothing (the user service reads an empty name
    // as the administrator's view).
    const std::string name = ctx.Username();
    if (osentity::IsValidUserName(name)) seen = users->ListUserGroupSpace(name, all);
    SortSpaces(seen);
    // Starting from an array makes a caller with no spaces receive [] and not null.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& sp : seen) list.push_back(jsonrec::ToJson(sp));
    Data(ctx, list);
  }

  // A space that exists, or nothing after the reply.
  bool SpaceExists(web::Context& ctx, osservice::StorageService& st, const std::string& ns) {
    // False means the reply is written, whether the lookup failed or the space is absent, so
    // callers return at once.
    auto info = st.GetGroupStorageSpace(ns);
    if (!info) {
      Fail(ctx, info.error());
      return false;
    }
    if (!*info) {
      Fail(ctx, KeyErr(kKeyGroupSpaceNotExist));
      return false;
    }
    return true;
  }

  void SetPerms(web::Context& ctx) {
    if (!detail::RequireAdmin(ctx, s_)) return;
    std::string ns = QueryNamespace(ctx);
    if (ns.empty()) return ParamErr(ctx);
    auto body = ctx.Body();
    if (!body) return ParamErr(ctx);
    auto perms = jsonrec::Parse<std::vector<osentity::UserGroupSpacePerm>>(*body);
    // An empty list is refused like a malformed one, so it cannot serve as a way to clear the
    // permissions.
    if (!perms || perms->empty()) return ParamErr(ctx);
    // The names are checked in a pass of their own before any service is called: with two entries
    // and a bad second name, neither is stored.
    for (const auto& p : *perms) {
      if (!osentity::IsValidUserName(p.Username)) return ParamErr(ctx);
    }
    auto st = Need(ctx, s_.storage, "storage");
    if (!st) return;
    auto users = Need(ctx, s_.user, "user");
    if (!users) return;
    if (!SpaceExists(ctx, *st, ns)) return;
    if (auto r = users->SetGroupSpacePerm(GroupTriple(ns), *perms); !r) return Fail(ctx, r.error());
    detail::Ok(ctx);
  }

  void ListPerms(web::Context& ctx) {
    std::string ns = QueryNamespace(ctx);
    if (ns.empty()) return ParamErr(ctx);
    auto st = Need(ctx, s_.storage, "storage");
    if (!st) return;
    auto users = Need(ctx, s_.user, "user");
    if (!users) return;
    if (!SpaceExists(ctx, *st, ns)) return;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& p : users->ListGroupSpacePerm(GroupTriple(ns))) list.push_back(jsonrec::ToJson(p));
    Data(ctx, list);
  }

  void MyPerm(web::Context& ctx) {
    // The triple comes from the request's identity and not from the query, so this route answers
    // for the caller alone.
    osentity::UserGroupNamespace ugn{ctx.Username(), ctx.GroupName(), ctx.Namespace()};
    if (!osentity::ValidateUserGroupNamespace(ugn)) return ParamErr(ctx);
    auto users = Need(ctx, s_.user, "user");
    if (!users) return;
    // Sent as a plain number, so the client receives the permission bits as an integer.
    Data(ctx, static_cast<int64_t>(users->GetUserGroupSpacePerm(ugn)));
  }

 private:
  // Holds getters and not services: Need calls them during a request, so readiness is judged then
  // and not when the routes are registered.
  SpaceServices s_;
};

}  // namespace

void RegisterGroupSpaceRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application&) {
  RegisterGroupSpaceRoutesWith(group, SpaceServicesOf(svc));
}

void RegisterGroupSpaceRoutesWith(web::RouteGroup& group, SpaceServices s) {
  // Each route's closure shares ownership, so the handlers' object lives as long as any of the
  // routes does.
  auto r = std::make_shared<Routes>(std::move(s));
  group.GET("/group/space/info", [r](web::Context& c) { r->Info(c); });
  group.POST("/group/space/add", [r](web::Context& c) { r->Add(c); });
  group.POST("/group/space/del", [r](web::Context& c) { r->Del(c); });
  group.POST("/group/space/update", [r](web::Context& c) { r->Update(c); });
  group.GET("/group/space/list", [r](web::Context& c) { r->List(c); });
  // The method tells the next two apart on one path: POST replaces or sets permissions through
  // SetPerms, GET lists them. The singular "perm" is the caller's own.
  group.POST("/group/space/perms", [r](web::Context& c) { r->SetPerms(c); });
  group.GET("/group/space/perms", [r](web::Context& c) { r->ListPerms(c); });
  group.GET("/group/space/perm", [r](web::Context& c) { r->MyPerm(c); });
}

}  // namespace tvl::storageroutes
