/*
 * Keeps one process-wide set of replaceable hooks behind a mutex and hands out copies with the
 * unset members filled in. The defaults go into the copy and not into the stored value, so the
 * stored value keeps exactly the members its setter filled. A scoped replacement swaps the stored
 * value and puts the earlier one back when it ends, so nested scopes must end in reverse order.
 */
#include "core/modules/tvlcore/internal/application/fs-share/env.h"

#include <mutex>
#include <utility>

#include "core/internal/gateway/files.h"
#include "core/modules/tvlcore/internal/application/fs-share/implementations.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace tvl::core::fsshare {
namespace {

std::mutex env_mu;

ShareEnv& Stored() {
  static ShareEnv env;
  return env;
}

VuserShareFS* DefaultImplementation(std::string_view type) {
  if (type == kFTP) return &Vsftpd::Instance();
  if (type == kNFS) return &NFS::Instance();
  if (type == kDLNA) return &DLNA::Instance();
  if (type == kSamba) return &SAMBA::Instance();
  if (type == kNetatalk) return &Netatalk::Instance();
  if (type == kSFTP) return &SFTP::Instance();
  return nullptr;
}

std::vector<std::string> OwnPools(const UGN& ugn) {
  std::vector<std::string> out;
  for (const auto& p : gateway::GetStoragePoolBasicInfos(ugn)) out.push_back(p.PoolName);
  return out;
}

bool Mounted(const UGN& ugn, std::string_view type, std::string_view uuid) {
  for (const auto& v : stratafs::vfs::ListFS(ugn, type)) {
    if (v->Configs().StorageType == type && v->Configs().UUID == uuid) return true;
  }
  return false;
}

}  // namespace

ShareEnv CurrentShareEnv() {
  ShareEnv env;
  {
    std::lock_guard lk(env_mu);
    env = Stored();
  }
  if (!env.store) {
    // Made at the first call that finds no store set, then shared by later calls, so their copies
    // work on one object.
    static const std::shared_ptr<VuserStore> kv = NewKVStore();
    env.store = kv;
  }
  if (!env.run) env.run = [](const sutils::Command& c) { return sutils::RunCmdWithRes(c); };
  if (!env.pools) env.pools = OwnPools;
  if (!env.mounted) env.mounted = Mounted;
  if (!env.implementation) env.implementation = DefaultImplementation;
  // A negative wait counts as unset, like zero, so the shortest wait that can be asked for is 1
  // ms.
  if (env.name_wait.count() <= 0) env.name_wait = std::chrono::seconds(5);
  return env;
}

void SetShareEnv(ShareEnv env) {
  std::lock_guard lk(env_mu);
  Stored() = std::move(env);
}

ScopedShareEnv::ScopedShareEnv(ShareEnv env) {
  std::lock_guard lk(env_mu);
  saved_ = std::exchange(Stored(), std::move(env));
}

ScopedShareEnv::~ScopedShareEnv() {
  std::lock_guard lk(env_mu);
  Stored() = std::move(saved_);
}

Status RunStatus(const ShareEnv& env, const sutils::Command& c) {
  auto out = env.run(c);
  if (out.ok()) return Ok();
  if (!out.err.empty()) return Err(out.err);
  return std::unexpected(out.status.error());
}

}  // namespace tvl::core::fsshare
