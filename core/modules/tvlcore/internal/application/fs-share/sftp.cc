/*
 * Checks SFTP logins against an in-memory table and starts the server that asks it. Init fills the
 * table through ReloadSrv, then starts the server in the background; later reloads swap the table
 * under the running server, whose check callback reads logins_ at each login. mu_ guards the
 * table, start_mu_ and start_cv_ the two flags WaitStart looks at.
 */
#include "core/modules/tvlcore/internal/application/fs-share/sftp.h"

#include <openssl/crypto.h>

#include <mutex>

#include <fmt/format.h>

#include "common/concurrent/safe_go.h"
#include "common/sutils/root.h"
#include "common/ufi/ufi.h"
#include "core/internal/log/log.h"
#include "core/modules/pkg/route.h"
#include "core/modules/pkg/settings.h"
#include "core/modules/tvlcore/internal/application/fs-share/implementations.h"
#include "core/modules/tvlcore/internal/application/fs-share/store.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/mounted-fs/mounted_fs.h"

namespace tvl::core::fsshare {

// ---- The login table ----

void VusersMapper::Replace(const std::vector<Vuser>& enabled) {
  // Built before the lock is taken, so password checks wait only for the swap; the old table is
  // freed after unlocking, as next outlives lk. Of two records with one login name the later
  // stays.
  std::unordered_map<std::string, SFTPVUser> next;
  for (const auto& v : enabled) next[v.User] = SFTPVUser{v.UGN, v.UFI, v.User, v.Password};
  std::unique_lock lk(mu_);
  users_.swap(next);
}

size_t VusersMapper::Size() const {
  std::shared_lock lk(mu_);
  return users_.size();
}

Result<SftpPermissions> VusersMapper::Check(const std::string& user, const std::string& password) const {
  // A copy, so the lock is released before the folder is resolved and a reload in between cannot
  // invalidate the record.
  SFTPVUser u;
  {
    std::shared_lock lk(mu_);
    auto it = users_.find(user);
    if (it == users_.end()) return Err(fmt::format("user not found: {:?}", user));
    u = it->second;
  }
  // The sizes come first because CRYPTO_memcmp reads the given length from both buffers.
  const bool same =
      u.password.size() == password.size() && CRYPTO_memcmp(u.password.data(), password.data(), password.size()) == 0;
  if (!same) return Err(fmt::format("password rejected for {:?}", user));
  auto parsed = ufi::NewUFIFromSerialize(u.ufi);
  if (!parsed) return std::unexpected(parsed.error());
  auto path = stratafs::mountedfs::RealPath(u.ugn, parsed->StorageType, parsed->UUID, parsed->FullPath);
  if (!path) return std::unexpected(path.error());
  return SftpPermissions{u.user, *path};
}

// ---- The share type ----

SFTP& SFTP::Instance() {
  static SFTP instance;
  return instance;
}

Status SFTP::ReloadSrv() {
  logins_.Replace(GetVusersByType(kSFTP));
  return Ok();
}

Status SFTP::Init() {
  (void)ReloadSrv();
  {
    std::lock_guard lk(start_mu_);
    if (start_begun_) return Ok();  // the server starts once a process
    start_begun_ = true;
  }
  concurrent::SafeGo([this] {
    doReloadSFTPSrv();
    std::lock_guard lk(start_mu_);
    start_done_ = true;
    start_cv_.notify_all();
  });
  return Ok();
}

void SFTP::WaitStart() {
  std::unique_lock lk(start_mu_);
  // Returns at once when no start was begun. A failed start also counts as done, so returning does
  // not mean the server listens.
  start_cv_.wait(lk, [this] { return !start_begun_ || start_done_; });
}

void SFTP::doReloadSFTPSrv() {
  static std::once_flag once;
  // A failed start is logged and not tried again: call_once takes the early returns as completed.
  std::call_once(once, [this] {
    auto addr = pkg::LoadSftpListen();
    if (!addr) {
      log::Errorf("SFTP 服务不可用: {}", addr.error().msg);
      return;
    }
    // The server lives as long as the process: there is no stop.
    SftpServerOptions opts;
    opts.host = addr->first;
    opts.port = addr->second;
    opts.host_key = sutils::RootPath(pkg::kKeyFile);
    opts.check = [this](const std::string& u, const std::string& p) { return logins_.Check(u, p); };
    auto* srv = new SftpServer(std::move(opts));
    if (auto st = srv->Start(); !st) {
      log::Errorf("SFTP 服务不可用: {}", st.error().msg);
      delete srv;
      return;
    }
    log::Infof("SFTP 服务监听 {}:{}", addr->first, srv->Port());
    server_ = srv;
  });
}

}  // namespace tvl::core::fsshare
