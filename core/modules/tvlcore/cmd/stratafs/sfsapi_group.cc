/*
 * Handlers that create a group storage space and set its members' permissions by forwarding the
 * request to the OS service. Each one validates the JSON body, sends it with the caller's
 * identity, and acts locally only once the service reports success: a new space is announced and
 * flushed to disk, changed permissions are dropped from the verifier's cache. Hooks in a shared
 * environment, guarded by a mutex, carry out or replace these local steps.
 */
#include <mutex>

#include "common/osentity/account.h"
#include "common/osentity/disk.h"
#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/tvlerrors/codes.h"
#include "core/internal/log/log.h"
#include "core/internal/tarvehttp/request.h"
#include "core/internal/verifier/gateway_accounts.h"
#include "core/modules/tvlcore/cmd/stratafs/group_routes.h"
#include "core/modules/tvlcore/cmd/stratafs/reply.h"

namespace tvl::stratafs::sfsapi {
namespace {

namespace tarvehttp = core::tarvehttp;

std::mutex env_mu;
// Allocated once and never freed, so it stays usable while other statics are destroyed. Callers
// hold env_mu.
GroupSpaceEnv& EnvRef() {
  static auto* e = new GroupSpaceEnv();
  return *e;
}
// Returns a copy, so hooks run without the lock and one of them may call SetGroupSpaceEnv without
// a deadlock.
GroupSpaceEnv Env() {
  std::lock_guard lk(env_mu);
  return EnvRef();
}

void ReplyText(web::Context& ctx, std::string_view code, std::string text) {
  ctx.JSON(200, nlohmann::json{{"code", std::string(code)}, {"data", nullptr}, {"msg", std::move(text)}});
}

// One call to the OS service with the caller's identity; its data, or its error.
tarvehttp::Response CallOS(web::Context& ctx, const std::string& path, nlohmann::json body,
                           tarvehttp::Query query = {}) {
  auto owner = Owner(ctx);
  tarvehttp::RequestArgs a;
  a.ugn = &owner;
  a.language = ctx.Language();
  a.url = tarvehttp::OSURL(path);
  a.method = "POST";
  a.query = std::move(query);
  a.body = std::move(body);
  return tarvehttp::Request(&a);
}

}  // namespace

void SetGroupSpaceEnv(GroupSpaceEnv env) {
  std::lock_guard lk(env_mu);
  EnvRef() = std::move(env);
}

void AddGroupStorageSpace(web::Context& ctx) {
  osentity::GroupStorageSpaceInfo info;
  auto j = ctx.ReadJSON();
  if (!j || !j->is_object()) return ParamErr(ctx);
  try {
    info = j->get<osentity::GroupStorageSpaceInfo>();
  } catch (const std::exception&) {
    return ParamErr(ctx);
  }
  // Trimming comes before the check, so an alias of blanks counts as empty and the service
  // receives the trimmed form.
  info.NamespaceAlias = std::string(sutils::TrimSpace(info.NamespaceAlias));
  if (info.NamespaceAlias.empty() || info.PoolName.empty()) return ParamErr(ctx);
  auto r = CallOS(ctx, "/os/fs/group/space/add", nlohmann::json(info));
  if (r.code != codes::kSuccess) return ReplyText(ctx, codes::kFail, r.msg);
  // The OS service chose the namespace; one sent by the client is not kept.
  info.Namespace = r.data.is_string() ? r.data.get<std::string>() : "";
  const auto env = Env();
  // The space already exists at this point, so a failed announcement is logged and the reply stays
  // a success.
  if (env.publish_space_add) {
    if (auto st = env.publish_space_add(info.Namespace); !st) core::log::Errorf("group_space_add: {}", st.error().msg);
  } else {
    core::log::Errorf("group_space_add: {}", "no message bus");
  }
  if (env.sync) {
    env.sync();
  } else {
    (void)sutils::RunCmd(sutils::Cmd("sync"));
  }
  OkData(ctx, nullptr);
}

void SetGroupStorageSpacePerm(web::Context& ctx) {
  const std::string ns = ctx.Query("namespace");
  auto j = ctx.ReadJSON();
  if (!j || !j->is_array() || j->empty() || ns.empty()) return ParamErr(ctx);
  std::vector<osentity::UserGroupSpacePerm> perms;
  try {
    perms = j->get<std::vector<osentity::UserGroupSpacePerm>>();
  } catch (const std::exception&) {
    return ParamErr(ctx);
  }
  auto r = CallOS(ctx, "/os/fs/group/space/perms", nlohmann::json(perms), {{"namespace", {ns}}});
  if (r.code != codes::kSuccess) return ReplyText(ctx, codes::kFail, r.msg);
  const auto env = Env();
  // Cached permissions go only after the service has accepted the new ones, one entry per user
  // named in the body.
  for (const auto& p : perms) {
    osentity::UserGroupNamespace ugn{p.Username, std::string(osentity::kGroupOwner), ns};
    if (env.clear_perm) {
      env.clear_perm(ugn);
    } else {
      core::verifier::Default().ClearGroupSpacePermCache(ugn);
    }
  }
  OkData(ctx, nullptr);
}

}  // namespace tvl::stratafs::sfsapi
