/*
 * Answers two SMB helper routes: one asks a server for its share names, the other mounts a share
 * as a storage through the virtual file system. Each handler checks its query values first, and an
 * error reply ends it. Nothing passes from the listing to the mount, so the client sends host and
 * account again.
 */
#include "core/modules/tvlcore/cmd/stratafs/helper/helper.h"

#include <nlohmann/json.hpp>

#include "core/internal/log/log.h"
#include "core/modules/tvlcore/cmd/stratafs/reply.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/share-fs/samba/samba.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/share-fs/samba/smb_probe.h"

namespace tvl::stratafs::helper {
namespace {

constexpr std::string_view kSMBClientType = "smb-client";

}  // namespace

void GetSambaNamespace(web::Context& ctx) {
  const std::string host = ctx.Query("host");
  if (host.empty()) return sfsapi::ParamErr(ctx);
  // Bounded by the probe limit: a host that never answers no longer holds the request
  // for the system's connect time-out.
  auto names = samba::ListShares(host, ctx.Query("user"), ctx.Query("password"), samba::CurrentLimits().probe);
  if (!names) {
    core::log::Warnf("smb share list of {}: {}", host, names.error().msg);
    return sfsapi::ErrorReply(ctx, names.error());
  }
  sfsapi::OkData(ctx, names->empty() ? nlohmann::json(nullptr) : nlohmann::json(*names));
}

void AssembleSamba(web::Context& ctx) {
  const std::string host = ctx.Query("host"), user = ctx.Query("user"), password = ctx.Query("password");
  // Stricter than the listing, which passes an empty user or password on to the server.
  if (host.empty() || user.empty() || password.empty()) return sfsapi::ParamErr(ctx);
  const auto owner = sfsapi::Owner(ctx);
  nlohmann::json config = {
      {"ugn", owner}, {"host", host}, {"user", user}, {"password", password}, {"namespace", ctx.Query("namespace")}};
  auto v = vfs::LoadFromConfig(
      {.UGN = owner, .StorageType = std::string(kSMBClientType), .UUID = "", .Configs = std::move(config), .VfsDesc = std::nullopt});
  if (!v) return sfsapi::ErrorReply(ctx, v.error());
  const auto& rec = (*v)->Configs();
  const std::string name = (*v)->Backend()->Name();
  // The reply describes the storage by its stored text when that is not empty, else by the
  // backend's name: Desc "" with a backend named "docs" gives "docs".
  const std::string desc = rec.VfsDesc && !rec.VfsDesc->Desc.empty() ? rec.VfsDesc->Desc : name;
  sfsapi::OkData(ctx, sfsapi::ConfigsRes(kSMBClientType, rec.UUID, name, desc, 0, 0, nullptr));
}

}  // namespace tvl::stratafs::helper
