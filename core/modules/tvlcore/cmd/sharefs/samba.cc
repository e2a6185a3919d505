/*
 * Answers the Samba requests by turning JSON bodies into "samba" virtual users and stored ones
 * back into JSON. Both configuration handlers decode the body, put the caller's ownership on its
 * entries, check them and hand the result to one shared step that replaces the login through the
 * share facade. The primary flag in a login's ext tells the main login from the further ones, and
 * the two read handlers select by it. No state is held between requests: logins live in the
 * facade's store and the service settings in the key-value store.
 */
#include "core/modules/tvlcore/cmd/sharefs/samba.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/osentity/owner_triple.h"
#include "common/restjson/restjson.h"
#include "common/ufi/ufi.h"
#include "core/internal/gateway/files.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/cmd/reply/reply.h"
#include "core/modules/tvlcore/cmd/sharefs/checks.h"
#include "core/modules/tvlcore/internal/application/fs-share/samba.h"
#include "core/modules/tvlcore/internal/application/fs-share/store.h"
#include "core/modules/tvlcore/internal/application/fs-share/tvl_share_fs.h"
#include "core/modules/tvlcore/pkg/kv/kv.h"

namespace tvl::core::sharefs {
namespace {

using json = nlohmann::json;
using fsshare::SambaShareNamespace;
using fsshare::SambaShareUFI;
using fsshare::ShareExt;
using reply::FromError;
using reply::OkData;
using reply::ParamErr;
using reply::Send;

constexpr std::string_view kSamba = fsshare::kSamba;
constexpr std::string_view kErrProtocol = "unsupported smb protocol";
constexpr std::string_view kKeyMainSpace = "message.common.main_space";
constexpr std::string_view kKeyCommonSpace = "message.common.common_space";
constexpr std::string_view kKeyPrivateSpace = "message.common.private_space";
// Every Samba login of the routes is bound to the root of its owner's space on the
// system pool.
constexpr std::string_view kLoginUFI = "/ufi/pool-raw/syspool";
constexpr size_t kMaxBody = 1 << 20;

// The body and data of the configuration routes.
struct SambaConfig {
  std::string SambaUser;
  std::string SambaPassword;
  std::vector<SambaShareUFI> SambaShareUFIs;
  std::vector<SambaShareNamespace> ShareNamespaces;
  bool SambaEnabled = false;
};

// An empty list leaves its key out of the reply altogether, while "enabled" and the two login
// texts are present even when false or empty.
json ToJson(const SambaConfig& c) {
  json j{{"sambaUser", c.SambaUser}, {"sambaPassword", c.SambaPassword}, {"enabled", c.SambaEnabled}};
  if (!c.SambaShareUFIs.empty()) j["sambaShareUFIs"] = c.SambaShareUFIs;
  if (!c.ShareNamespaces.empty()) j["shareNamespaces"] = c.ShareNamespaces;
  return j;
}

// The body as a SambaConfig; nullopt when it is too large, not an object or a key has
// the wrong kind.
std::optional<SambaConfig> DecodeConfig(web::Context& ctx) {
  auto body = ctx.BodyView(kMaxBody);
  if (!body) return std::nullopt;
  // Parsing without exceptions yields a discarded value for broken text; that is no object either,
  // so the next test covers both cases.
  auto j = json::parse(*body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  try {
    SambaConfig c;
    // value() takes the default for a missing key but throws on a wrong kind, null included. So a
    // body without "enabled" gives a disabled login, {"enabled": null} is refused by the catch
    // below, and a null list counts as an empty one.
    c.SambaUser = j.value("sambaUser", std::string());
    c.SambaPassword = j.value("sambaPassword", std::string());
    c.SambaEnabled = j.value("enabled", false);
    if (auto it = j.find("sambaShareUFIs"); it != j.end() && !it->is_null()) {
      c.SambaShareUFIs = it->get<std::vector<SambaShareUFI>>();
    }
    if (auto it = j.find("shareNamespaces"); it != j.end() && !it->is_null()) {
      c.ShareNamespaces = it->get<std::vector<SambaShareNamespace>>();
    }
    return c;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

UGN Space(const web::Context& ctx) { return osentity::NewUserGroupNamespaceFromContext(ctx); }

// Stores the login: an earlier one of this owner under the name is removed first
// (row, account and password entry; no reload), then the facade adds it anew and
// reloads Samba. A name or password the facade would refuse changes nothing.
Status ConfigSambaGateway(const UGN& owner, SambaConfig c, bool primary) {
  // The login is stored in lower case: "Office" and "office" name the same login, and the second
  // request replaces the first. The cast to unsigned char is needed because tolower is undefined
  // for negative char values.
  std::string login = c.SambaUser;
  std::transform(login.begin(), login.end(), login.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  // What the facade would refuse is refused before the earlier login goes.
  if (!fsshare::IsValidLoginName(kSamba, login) || !fsshare::IsValidSharePassword(c.SambaPassword)) {
    return Err(fsshare::ErrParam());
  }
  if (auto old = fsshare::GetUGNVuserByTypeAndUsername(owner, kSamba, login)) {
    (void)fsshare::CleanVuser(owner, kSamba, login);
    (void)fsshare::DelSmbUser(*old);
  }
  // Filled by position: flag, spaces, folders. Only the two lists are moved out of c, so its
  // password and enabled flag can still be read in the next call.
  ShareExt ext{primary, std::move(c.ShareNamespaces), std::move(c.SambaShareUFIs)};
  auto v = fsshare::ShareFS().AddVuser(owner, kSamba, login, c.SambaPassword, c.SambaEnabled, std::string(kLoginUFI),
                                       json(ext));
  if (!v) return std::unexpected(v.error());
  return Ok();
}

void ConfigFail(web::Context& ctx, const Error& e) {
  Send(ctx, restjson::ErrorResJsonWithMsg(e.IsI18n() ? e.i18n_key : e.msg));
}

// The ext of a "samba" user, when it decodes.
std::optional<ShareExt> ExtOf(const fsshare::Vuser& v) {
  // A record whose ext does not decode becomes nullopt, which lets the callers skip it instead of
  // failing the whole reply.
  try {
    return v.Ext.get<ShareExt>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The proposal shown while no main login is stored; nothing is saved here. The common and the
// private space each propose just themselves, any other space proposes the main and the common
// one. Login and password stay empty and the login disabled.
SambaConfig GenerateMainSambaConfig(const std::string& user, const std::string& group, const std::string& ns) {
  auto entry = [&](std::string_view space, std::string_view key) {
    return SambaShareNamespace{user, group, std::string(space), i18n::TrDefault(key), false, {}};
  };
  SambaConfig c;
  if (ns == osentity::kNamespaceCommon) {
    c.ShareNamespaces.push_back(entry(osentity::kNamespaceCommon, kKeyCommonSpace));
  } else if (ns == osentity::kNamespacePrivate) {
    c.ShareNamespaces.push_back(entry(osentity::kNamespacePrivate, kKeyPrivateSpace));
  } else {
    c.ShareNamespaces.push_back(entry(osentity::kNamespaceMain, kKeyMainSpace));
    c.ShareNamespaces.push_back(entry(osentity::kNamespaceCommon, kKeyCommonSpace));
  }
  return c;
}

}  // namespace

void IsSambaServiceActive(web::Context& ctx) { OkData(ctx, fsshare::ShareFS().IsServiceActive(kSamba)); }

void StartSambaService(web::Context& ctx) {
  if (auto st = fsshare::ShareFS().StartSrv(kSamba); !st) return FromError(ctx, st.error());
  OkData(ctx);
}

void StopSambaService(web::Context& ctx) {
  if (auto st = fsshare::ShareFS().StopSrv(kSamba); !st) return FromError(ctx, st.error());
  OkData(ctx);
}

void GetSambaCommonConfig(web::Context& ctx) {
  // A failed read is not reported: the route still answers "ok" with c, which starts out
  // default-constructed.
  fsshare::SAMBACommonConf c;
  (void)kv::GetSysKV(fsshare::kSmbConfKey, fsshare::kSmbConfKey, fsshare::kSmbConfKey, &c);
  OkData(ctx, json(c));
}

void PostSambaCommonConfig(web::Context& ctx) {
  auto body = ctx.BodyView(kMaxBody);
  if (!body) return ParamErr(ctx);
  auto j = json::parse(*body, nullptr, false);
  if (!j.is_object()) return ParamErr(ctx);
  fsshare::SAMBACommonConf c;
  try {
    c = j.get<fsshare::SAMBACommonConf>();
  } catch (const std::exception&) {
    return ParamErr(ctx);
  }
  // Checked before the write, so an unsupported protocol leaves the stored settings as they were.
  if (!fsshare::IsSmbProtocol(c.MinProtocol)) return Send(ctx, restjson::ErrorResJsonWithMsg(kErrProtocol));
  // The reload runs only after a successful write. If the reload fails, the caller gets its error
  // although the new settings are already stored.
  if (auto st = kv::PutSysKV(fsshare::kSmbConfKey, fsshare::kSmbConfKey, fsshare::kSmbConfKey, c); !st) {
    return FromError(ctx, st.error());
  }
  if (auto st = fsshare::ShareFS().ReloadSrv(kSamba); !st) return FromError(ctx, st.error());
  OkData(ctx);
}

void ConfigMainSambaConfig(web::Context& ctx) {
  auto c = DecodeConfig(ctx);
  if (!c || c->SambaUser.empty() || c->ShareNamespaces.empty()) return ParamErr(ctx);
  const UGN caller = Space(ctx);
  for (auto& e : c->ShareNamespaces) {
    OwnEntry(caller, e);
    // A name sent for one of the three known spaces is overwritten with the default-language text,
    // whatever the request's language. The check comes last so that it sees the entry as it will
    // be stored.
    if (e.Namespace == osentity::kNamespaceMain) e.SambaName = i18n::TrDefault(kKeyMainSpace);
    if (e.Namespace == osentity::kNamespaceCommon) e.SambaName = i18n::TrDefault(kKeyCommonSpace);
    if (e.Namespace == osentity::kNamespacePrivate) e.SambaName = i18n::TrDefault(kKeyPrivateSpace);
    if (!MayShareSpace(caller, e)) return ParamErr(ctx);
  }
  // A main login shares spaces only; folders in the body are dropped without an error.
  c->SambaShareUFIs.clear();
  if (auto st = ConfigSambaGateway(caller, std::move(*c), true); !st) return ConfigFail(ctx, st.error());
  OkData(ctx);
}

void ConfigSubSamba(web::Context& ctx) {
  auto c = DecodeConfig(ctx);
  if (!c || c->SambaUser.empty() || c->SambaShareUFIs.empty()) return ParamErr(ctx);
  const UGN caller = Space(ctx);
  // Spaces are optional for a further login, whereas at least one folder is required above.
  for (auto& e : c->ShareNamespaces) {
    OwnEntry(caller, e);
    if (!MayShareSpace(caller, e)) return ParamErr(ctx);
  }
  for (auto& f : c->SambaShareUFIs) {
    // The owner in the body does not count: each folder gets the caller's triple before it is
    // checked. One failing folder refuses the whole request before the earlier login is touched.
    f.Username = caller.Username;
    f.Groupname = caller.GroupName;
    f.Namespace = caller.Namespace;
    if (f.SambaName.empty() || !MayShareFolder(caller, f)) return ParamErr(ctx);
  }
  if (auto st = ConfigSambaGateway(caller, std::move(*c), false); !st) return ConfigFail(ctx, st.error());
  OkData(ctx);
}

void GetMainSambaConfig(web::Context& ctx) {
  const UGN caller = Space(ctx);
  std::optional<SambaConfig> found;
  for (const auto& v : fsshare::ShareFS().ListAllUGNVuser(caller, kSamba)) {
    auto ext = ExtOf(v);
    // The first primary login that decodes wins; the folder list is left empty, so its key is
    // missing from the reply.
    if (!ext || !ext->IsPrimary) continue;
    found = SambaConfig{v.User, v.Password, {}, ext->ShareNamespaces, v.Enabled};
    break;
  }
  SambaConfig c = found ? std::move(*found) : GenerateMainSambaConfig(caller.Username, caller.GroupName, caller.Namespace);
  const auto pools = gateway::GetStoragePoolBasicInfos(caller);
  for (auto& e : c.ShareNamespaces) {
    // Changes the reply only, not the stored names. With one pool labelled "A", the name "Docs"
    // becomes "Docs-A" and is the sole list entry. With pools "A" and "B" the list is "Docs-A",
    // "Docs-B" and the name is emptied, which must happen after the loop that reads it. Without
    // pools the entry stays as it is.
    if (pools.size() == 1) {
      e.SambaName = e.SambaName + "-" + pools[0].PoolLabel;
      e.ShareList = {e.SambaName};
    } else if (pools.size() > 1) {
      e.ShareList.clear();
      for (const auto& p : pools) e.ShareList.push_back(e.SambaName + "-" + p.PoolLabel);
      e.SambaName.clear();
    }
  }
  OkData(ctx, ToJson(c));
}

void ListSubSambaConfigs(web::Context& ctx) {
  // Starts as an array so that a caller without further logins gets [] and not null.
  json list = json::array();
  for (const auto& v : fsshare::ShareFS().ListAllUGNVuser(Space(ctx), kSamba)) {
    auto ext = ExtOf(v);
    if (!ext || ext->IsPrimary) continue;
    SambaConfig c{v.User, v.Password, ext->SambaShareUFIs, ext->ShareNamespaces, v.Enabled};
    // The share list is just the entry's own name here; no pool label is added as for the main
    // login.
    for (auto& e : c.ShareNamespaces) e.ShareList = {e.SambaName};
    list.push_back(ToJson(c));
  }
  OkData(ctx, std::move(list));
}

void RemoveSambaConfig(web::Context& ctx) {
  // The primary flag is not looked at, so this removes main and further logins alike.
  if (auto st = fsshare::ShareFS().DelVuser(Space(ctx), kSamba, ctx.Query("sambaUser")); !st) {
    return FromError(ctx, st.error());
  }
  OkData(ctx);
}

void SambaDisable(web::Context& ctx) {
  // Works on main and further logins alike; unlike removal it goes through the facade's disable
  // operation.
  if (auto st = fsshare::ShareFS().DisableVuser(Space(ctx), kSamba, ctx.Query("sambaUser")); !st) {
    return FromError(ctx, st.error());
  }
  OkData(ctx);
}

}  // namespace tvl::core::sharefs
