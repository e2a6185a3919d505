#include "core/modules/tvlcore/cmd/sharefs/lan.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/osentity/owner_triple.h"
#include "common/random/random.h"
#include "common/restjson/restjson.h"
#include "common/sutils/path.h"
#include "common/tvlerrors/codes.h"
#include "common/ufi/ufi.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/cmd/reply/reply.h"
#include "core/modules/tvlcore/cmd/sharefs/checks.h"
#include "core/modules/tvlcore/internal/application/fs-share/daemon_files.h"
#include "core/modules/tvlcore/internal/application/fs-share/samba.h"
#include "core/modules/tvlcore/internal/application/fs-share/store.h"
#include "core/modules/tvlcore/internal/application/fs-share/tvl_share_fs.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace tvl::core::sharefs {
namespace {

using json = nlohmann::json;
using fsshare::ShareFS;
using fsshare::Vuser;
using reply::FromError;
using reply::OkData;
using reply::ParamErr;
using reply::Send;

constexpr size_t kMaxBody = 1 << 20;
constexpr std::string_view kKeyCommonSpaceForbid = "error.common.common_space_forbid";
constexpr std::string_view kKeyCannotHandleFile = "error.fs.cannot_handle_file";
constexpr std::string_view kKeyPathExist = "error.fs.share_fs_path_exist";
constexpr std::string_view kDefaultPool = "syspool";
// The one folder every DLNA record is bound to: the raw view of the system pool; the
// media folders are its ext.
constexpr std::string_view kDlnaUFI = "/ufi/pool-raw/syspool";
constexpr std::string_view kMsgFailed = "操作失败";
constexpr std::string_view kMsgNoDlna = "当前空间未开启DLNA";

UGN Space(const web::Context& ctx) { return osentity::NewUserGroupNamespaceFromContext(ctx); }

bool InGroupSpace(const UGN& u) { return u.Namespace == osentity::kNamespaceCommon; }

// "A00500" with a key in the request's language.
void Refuse(web::Context& ctx, std::string_view key) {
  Send(ctx, restjson::ErrorResJson(codes::kFail, i18n::Tr(ctx.Language(), key)));
}

// The body as JSON; nullopt when it cannot be read or is no JSON text.
std::optional<json> RawBody(web::Context& ctx) {
  auto body = ctx.BodyView(kMaxBody);
  if (!body) return std::nullopt;
  auto j = json::parse(*body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// A boolean text as the clients send it; anything else counts as `def`.
bool ParseBoolOr(std::string_view t, bool def) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (t == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (t == no) return false;
  }
  return def;
}

// One lock per space and share type, held across the test for an existing share and
// the creation of a new one.
std::unique_lock<std::mutex> LockSpaceType(const UGN& u, std::string_view type) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  const std::string key = u.Username + '\n' + u.GroupName + '\n' + u.Namespace + '\n' + std::string(type);
  std::mutex* m = nullptr;
  {
    std::lock_guard g(mu);
    auto& slot = locks[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  return std::unique_lock(*m);
}

// A folder that a per-type enable may share.
struct Folder {
  ufi::UFI u;
  stratafs::vfs::VFSPtr vfs;
};

// Checks the folder of an enable and mounts its storage: the UFI parses, is on pool
// storage when `pool_only`, lies in the caller's space, its storage mounts and it is
// no file (a path whose details cannot be read goes on). nullopt once answered.
std::optional<Folder> CheckFolder(web::Context& ctx, const UGN& caller, std::string_view text, bool pool_only) {
  auto u = ufi::NewUFIFromSerialize(text);
  if (!u) {
    ParamErr(ctx);
    return std::nullopt;
  }
  if (pool_only && !ufi::IsTarvelleStorage(u->StorageType)) {
    Refuse(ctx, fsshare::kKeyUnsupportedStorage);
    return std::nullopt;
  }
  if (!InCallerSpace(caller, text)) {
    ParamErr(ctx);
    return std::nullopt;
  }
  stratafs::vfs::VFSConfigs rec;
  rec.UGN = caller;
  rec.StorageType = u->StorageType;
  rec.UUID = u->UUID;
  auto vfs = stratafs::vfs::LoadFromConfig(std::move(rec));
  if (!vfs) {
    log::Debugf("挂载存储失败: {}", vfs.error().msg);
    ParamErr(ctx);
    return std::nullopt;
  }
  if (auto st = (*vfs)->Stat(u->FullPath); st && !st->IsDir) {
    Refuse(ctx, kKeyCannotHandleFile);
    return std::nullopt;
  }
  return Folder{std::move(*u), std::move(*vfs)};
}

// Adds a virtual user of `type` with a generated login for the folder, unless an
// enabled one of the caller's holds it already (any folder when `per_space`).
void EnableGenerated(web::Context& ctx, const UGN& caller, std::string_view type, const std::string& ufi_text,
                     bool per_space) {
  auto lock = LockSpaceType(caller, type);
  for (const auto& v : ShareFS().ListUGNVuser(caller, type)) {
    if (per_space || v.UFI == ufi_text) return Refuse(ctx, kKeyPathExist);
  }
  if (auto v = ShareFS().AddVuser(caller, type, "", "", true, ufi_text, nullptr); !v) return FromError(ctx, v.error());
  OkData(ctx);
}

// The enable of the folder "ufi" for a type whose logins the facade generates; the
// group space is refused.
void EnableFolder(web::Context& ctx, std::string_view type, bool per_space) {
  const UGN caller = Space(ctx);
  if (InGroupSpace(caller)) return Refuse(ctx, kKeyCommonSpaceForbid);
  const std::string text = ctx.Query("ufi");
  if (!CheckFolder(ctx, caller, text, false)) return;
  EnableGenerated(ctx, caller, type, text, per_space);
}

// A facade operation on the caller's virtual user "vUsername" of "type".
using UserOp = Status (fsshare::TvlShareFS::*)(const UGN&, std::string_view, const std::string&);
void OnNamedUser(web::Context& ctx, UserOp op) {
  if (auto st = (ShareFS().*op)(Space(ctx), ctx.Query("type"), ctx.Query("vUsername")); !st) {
    return FromError(ctx, st.error());
  }
  OkData(ctx);
}

// Deletes the caller's virtual users of `type` (disabled ones too) bound to the folder,
// every one of the space when `ufi_text` is nullopt; the first failure ends it. The
// group space is refused.
void DisableFolder(web::Context& ctx, std::string_view type, const std::optional<std::string>& ufi_text) {
  const UGN caller = Space(ctx);
  if (InGroupSpace(caller)) return Refuse(ctx, kKeyCommonSpaceForbid);
  for (const auto& v : fsshare::GetAllVusersByType(type)) {
    if (v.UGN != caller || (ufi_text && v.UFI != *ufi_text)) continue;
    if (auto st = ShareFS().DelVuser(caller, type, v.User); !st) return FromError(ctx, st.error());
  }
  OkData(ctx);
}

// The caller's enabled virtual users of `type`: all as a list, or only the last one
// when `last_only`; null when there are none. The group space is refused.
void AnswerSpaceUsers(web::Context& ctx, std::string_view type, bool last_only) {
  const UGN caller = Space(ctx);
  if (InGroupSpace(caller)) return Refuse(ctx, kKeyCommonSpaceForbid);
  auto list = ShareFS().ListUGNVuser(caller, type);
  if (list.empty()) return OkData(ctx);
  OkData(ctx, last_only ? json(list.back()) : json(list));
}

// The folder of the SFTP routes: the root of the pool "poolName" (default "syspool").
std::string SftpUFI(const web::Context& ctx) {
  std::string pool = ctx.Query("poolName");
  if (pool.empty()) pool = kDefaultPool;
  return "/ufi/" + std::string(ufi::kPoolMeta) + "/" + pool;
}

// ---- DLNA ----

// The DLNA routes' space: the group space as {group, group, common}, so that all its
// members share one record.
UGN DlnaSpace(const web::Context& ctx) {
  UGN u = Space(ctx);
  if (InGroupSpace(u)) u.Username = u.GroupName = std::string(osentity::kGroupOwner);
  return u;
}

std::string DlnaName(const UGN& u) { return "dlna-" + u.Owner() + "-" + u.Namespace; }

// The folders of a DLNA ext {"ufis": [...]}; nullopt when it is none.
std::optional<std::vector<std::string>> DlnaUFIs(const json& ext) {
  if (!ext.is_object()) return std::nullopt;
  auto it = ext.find("ufis");
  if (it == ext.end() || it->is_null()) return std::vector<std::string>{};
  if (!it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& u : *it) {
    if (!u.is_string()) return std::nullopt;
    out.push_back(u.get<std::string>());
  }
  return out;
}

// The last of the records that belongs to the space.
std::optional<Vuser> LastOf(const UGN& space, std::vector<Vuser> records) {
  std::optional<Vuser> last;
  for (auto& v : records) {
    if (v.UGN == space) last = std::move(v);
  }
  return last;
}

// Whether a media folder may be published: it parses, its storage can be served and
// it lies in the caller's space.
enum class MediaCheck { kOk, kBad, kUnsupported };
MediaCheck CheckMediaFolder(const UGN& caller, const std::string& text) {
  auto u = ufi::NewUFIFromSerialize(text);
  if (!u) return MediaCheck::kBad;
  if (!fsshare::AcceptedShareStorage(u->StorageType)) return MediaCheck::kUnsupported;
  return InCallerSpace(caller, text) ? MediaCheck::kOk : MediaCheck::kBad;
}

// ---- The ext of a virtual user made by name ----

// The ext of a "samba" user: every entry the caller's and fit to be shared.
std::optional<json> SambaExt(const UGN& caller, const json& body) {
  fsshare::ShareExt ext;
  try {
    ext = body.get<fsshare::ShareExt>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  for (auto& e : ext.ShareNamespaces) {
    OwnEntry(caller, e);
    if (!MayShareSpace(caller, e)) return std::nullopt;
  }
  for (auto& f : ext.SambaShareUFIs) {
    f.Username = caller.Username;
    f.Groupname = caller.GroupName;
    f.Namespace = caller.Namespace;
    if (!MayShareFolder(caller, f)) return std::nullopt;
  }
  return json(ext);
}

// The ext as the type needs it, checked; nullopt when it fails.
std::optional<json> CheckedExt(const UGN& caller, std::string_view type, const json& body) {
  if (type == fsshare::kSamba) return SambaExt(caller, body);
  if (type == fsshare::kDLNA) {
    auto ufis = DlnaUFIs(body);
    if (!ufis) return std::nullopt;
    for (const auto& u : *ufis) {
      if (CheckMediaFolder(caller, u) != MediaCheck::kOk) return std::nullopt;
    }
    return body;
  }
  if (type == fsshare::kNFS) {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find("mountPoint");
    if (it == body.end() || !it->is_string()) return std::nullopt;
    const std::string mp = it->get<std::string>();
    if (!mp.starts_with('/') || sutils::CleanPath(mp) != mp || !fsshare::IsQuotableValue(mp)) return std::nullopt;
    return body;
  }
  return body;
}

}  // namespace

// ---- Generic routes ----

void StartShareFSSrv(web::Context& ctx) {
  if (auto st = ShareFS().StartSrv(ctx.Query("type")); !st) return FromError(ctx, st.error());
  OkData(ctx);
}

void StopShareFSSrv(web::Context& ctx) {
  if (auto st = ShareFS().StopSrv(ctx.Query("type")); !st) return FromError(ctx, st.error());
  OkData(ctx);
}

void RestartShareFSSrv(web::Context& ctx) {
  if (auto st = ShareFS().ReloadSrv(ctx.Query("type")); !st) return FromError(ctx, st.error());
  OkData(ctx);
}

void GetShareFSSrvStatus(web::Context& ctx) { OkData(ctx, ShareFS().IsServiceActive(ctx.Query("type"))); }

void CreateVUser(web::Context& ctx) {
  const UGN caller = Space(ctx);
  const std::string type = ctx.Query("type");
  const std::string ufi_text = ctx.Query("ufi");
  const bool enable = ParseBoolOr(ctx.Query("enable"), true);
  auto body = RawBody(ctx);
  if (!body) return ParamErr(ctx);
  if (!ufi::NewUFIFromSerialize(ufi_text) || !InCallerSpace(caller, ufi_text)) return ParamErr(ctx);
  auto ext = CheckedExt(caller, type, *body);
  if (!ext) return ParamErr(ctx);
  auto v = ShareFS().AddVuser(caller, type, ctx.Query("vUsername"), ctx.Query("vPassword"), enable, ufi_text,
                              std::move(*ext));
  if (!v) return FromError(ctx, v.error());
  OkData(ctx, json(*v));
}

void DeleteVUser(web::Context& ctx) { OnNamedUser(ctx, &fsshare::TvlShareFS::DelVuser); }

void EnableVUser(web::Context& ctx) { OnNamedUser(ctx, &fsshare::TvlShareFS::EnableVuser); }

void DisableVUser(web::Context& ctx) { OnNamedUser(ctx, &fsshare::TvlShareFS::DisableVuser); }

void ListVuser(web::Context& ctx) { OkData(ctx, json(ShareFS().ListUGNVuser(Space(ctx), ctx.Query("type")))); }

// ---- Time Machine ----

void EnableNetatalk(web::Context& ctx) { EnableFolder(ctx, fsshare::kNetatalk, true); }

void DisableNetatalk(web::Context& ctx) { DisableFolder(ctx, fsshare::kNetatalk, std::nullopt); }

void GetNetatalkList(web::Context& ctx) { AnswerSpaceUsers(ctx, fsshare::kNetatalk, true); }

// ---- FTP ----

void EnableVsftpd(web::Context& ctx) { EnableFolder(ctx, fsshare::kFTP, false); }

void DisableVsftpd(web::Context& ctx) { DisableFolder(ctx, fsshare::kFTP, ctx.Query("ufi")); }

void GetVsftpdList(web::Context& ctx) { AnswerSpaceUsers(ctx, fsshare::kFTP, false); }

// ---- SFTP ----

void EnableSFTP(web::Context& ctx) {
  const UGN caller = Space(ctx);
  if (InGroupSpace(caller)) return Refuse(ctx, kKeyCommonSpaceForbid);
  const std::string text = SftpUFI(ctx);
  // The pool must be a plain name of a pool of the caller's space.
  auto u = ufi::NewUFIFromSerialize(text);
  if (!u || u->FullPath != "/" || !InCallerSpace(caller, text)) return ParamErr(ctx);
  EnableGenerated(ctx, caller, fsshare::kSFTP, text, false);
}

void DisableSFTP(web::Context& ctx) { DisableFolder(ctx, fsshare::kSFTP, SftpUFI(ctx)); }

void SFTPStatus(web::Context& ctx) { AnswerSpaceUsers(ctx, fsshare::kSFTP, false); }

// ---- DLNA ----

void EnableDlnaSrv(web::Context& ctx) {
  const UGN caller = DlnaSpace(ctx);
  auto body = RawBody(ctx);
  if (!body) return ParamErr(ctx);
  auto ufis = DlnaUFIs(*body);
  if (!ufis || ufis->empty()) return ParamErr(ctx);
  for (const auto& u : *ufis) {
    switch (CheckMediaFolder(caller, u)) {
      case MediaCheck::kOk:
        break;
      case MediaCheck::kBad:
        return ParamErr(ctx);
      case MediaCheck::kUnsupported:
        return Refuse(ctx, fsshare::kKeyUnsupportedStorage);
    }
  }
  const std::string name = DlnaName(caller);
  auto lock = LockSpaceType(caller, fsshare::kDLNA);
  for (const auto& v : fsshare::GetVusersByType(fsshare::kDLNA)) {
    if (v.UGN != caller) continue;
    auto had = DlnaUFIs(v.Ext);
    if (!had) break;
    if (*had == *ufis) return OkData(ctx);
    if (auto st = fsshare::UpdateVuserExt(caller, fsshare::kDLNA, name, *body); !st) {
      log::Debugf("更新路径失败: {}", st.error().msg);
      return FromError(ctx, st.error());
    }
    if (auto st = ShareFS().ReloadSrv(fsshare::kDLNA); !st) {
      log::Debugf("操作失败: {}", st.error().msg);
      return FromError(ctx, st.error());
    }
    return OkData(ctx);
  }
  if (auto v = ShareFS().AddVuser(caller, fsshare::kDLNA, name, name, true, std::string(kDlnaUFI), *body); !v) {
    log::Debugf("操作失败: {}", v.error().msg);
    return Send(ctx, restjson::ErrorResJsonWithMsg(kMsgFailed));
  }
  OkData(ctx);
}

void DisableDlnaSrv(web::Context& ctx) {
  const UGN caller = DlnaSpace(ctx);
  auto last = LastOf(caller, fsshare::GetAllVusersByType(fsshare::kDLNA));
  if (!last) return Send(ctx, restjson::ErrorResJsonWithMsg(kMsgNoDlna));
  if (auto st = ShareFS().DelVuser(caller, fsshare::kDLNA, last->User); !st) {
    log::Debugf("操作失败: {}", st.error().msg);
    return Send(ctx, restjson::ErrorResJsonWithMsg(kMsgFailed));
  }
  OkData(ctx);
}

void DlnaSrvStatus(web::Context& ctx) {
  const UGN caller = DlnaSpace(ctx);
  auto last = LastOf(caller, fsshare::GetVusersByType(fsshare::kDLNA));
  if (!last) return OkData(ctx);
  last->User.clear();
  last->Password.clear();
  last->UFI.clear();
  OkData(ctx, json(*last));
}

// ---- NFS ----

void EnableNFSSrv(web::Context& ctx) {
  const UGN caller = Space(ctx);
  if (InGroupSpace(caller)) return Refuse(ctx, kKeyCommonSpaceForbid);
  const std::string text = ctx.Query("ufi");
  auto folder = CheckFolder(ctx, caller, text, true);
  if (!folder) return;
  std::string name = folder->u.FullPath == "/" ? folder->vfs->Backend()->Name()
                                               : folder->u.FullPath.substr(folder->u.FullPath.rfind('/') + 1);
  // The export's path goes between quotes into the daemon's file.
  if (!fsshare::IsQuotableValue(name)) return ParamErr(ctx);
  std::string id = random::RandStringRange(8, 0, 15);
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const json ext{{"mountPoint", sutils::JoinPath({"/", id, name})}};
  auto lock = LockSpaceType(caller, fsshare::kNFS);
  for (const auto& v : ShareFS().ListUGNVuser(caller, fsshare::kNFS)) {
    if (v.UFI == text) return Refuse(ctx, kKeyPathExist);
  }
  if (auto v = ShareFS().AddVuser(caller, fsshare::kNFS, id, id, true, text, ext); !v) {
    log::Debugf("创建NFS失败: {}", v.error().msg);
    return FromError(ctx, v.error());
  }
  OkData(ctx);
}

void DisableNFSSrv(web::Context& ctx) { DisableFolder(ctx, fsshare::kNFS, ctx.Query("ufi")); }

void NFSSrvStatus(web::Context& ctx) { AnswerSpaceUsers(ctx, fsshare::kNFS, false); }

}  // namespace tvl::core::sharefs
