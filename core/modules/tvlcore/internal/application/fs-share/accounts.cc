/*
 * Drives the system's account tools through the share environment and decides from their exit
 * status and output. LookUpAccount classifies a name by the comment field of its passwd entry;
 * MakeAccount writes the mark that this lookup finds, and RemoveAccount asks the lookup before it
 * deletes. AccountHome touches no account: it resolves a share's UFI to a host folder.
 */
#include "core/modules/tvlcore/internal/application/fs-share/accounts.h"

#include <algorithm>

#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "common/ufi/ufi.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/mounted-fs/mounted_fs.h"

namespace tvl::core::fsshare {

Result<Account> LookUpAccount(const ShareEnv& env, const std::string& name) {
  auto out = env.run(sutils::Cmd("getent", {"passwd", "--", name}));
  if (!out.ok()) {
    // getent's status for a key that is not in the database.
    if (out.status.error().msg == "exit status 2") return Account::kNone;
    return Err("getent passwd " + name + ": " + (out.err.empty() ? out.status.error().msg : out.err));
  }
  // name:password:uid:gid:comment:home:shell
  std::string_view line = sutils::TrimSpace(out.out);
  line = line.substr(0, line.find('\n'));
  std::string_view rest = line;
  // Skips name, password, uid and gid, so that "bob:x:1001:1001:tvl-vuser:/srv:/sbin/nologin"
  // leaves "tvl-vuser:/srv:/sbin/nologin". A line with fewer than four colons counts as foreign,
  // which keeps RemoveAccount from deleting it.
  for (int i = 0; i < 4; ++i) {
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return Account::kForeign;
    rest.remove_prefix(colon + 1);
  }
  // The whole field has to equal the mark: "tvl-vuser2" is foreign.
  return rest.substr(0, rest.find(':')) == kAccountMark ? Account::kMarked : Account::kForeign;
}

Status MakeAccount(const ShareEnv& env, const std::string& name, const std::string& home) {
  if (auto st = RunStatus(env, sutils::Cmd("useradd", {"-d", home, "-s", std::string(kNoLoginShell), "-c",
                                                      std::string(kAccountMark), "--", name}));
      !st) {
    return st;
  }
  if (auto st = RunStatus(env, sutils::Cmd("passwd", {"-l", "--", name})); !st) {
    // The caller gets the lock's error even when this undo fails too. An account left behind still
    // carries the mark, so RemoveAccount can delete it later.
    if (auto del = RunStatus(env, sutils::Cmd("userdel", {"--", name})); !del) {
      log::Errorf("删除共享账户失败: {}: {}", name, del.error().msg);
    }
    return st;
  }
  return Ok();
}

Status RemoveAccount(const ShareEnv& env, const std::string& name) {
  auto acct = LookUpAccount(env, name);
  if (!acct) return std::unexpected(acct.error());
  if (*acct == Account::kForeign) {
    log::Warnf("账户 {} 不是共享账户, 不删除", name);
    return Ok();
  }
  if (*acct == Account::kNone) return Ok();
  return RunStatus(env, sutils::Cmd("userdel", {"--", name}));
}

Result<std::string> AccountHome(const ShareEnv& env, const UGN& ugn, std::string_view ufi_text) {
  auto u = ufi::NewUFIFromSerialize(ufi_text);
  if (!u) return std::unexpected(u.error());
  auto host = stratafs::mountedfs::RealPath(ugn, u->StorageType, u->UUID, u->FullPath);
  if (!host) return std::unexpected(host.error());
  bool own = false;
  // A pool is matched by its UUID alone, any other storage by type and UUID together.
  if (ufi::IsTarvelleStorage(u->StorageType)) {
    auto pools = env.pools(ugn);
    own = std::find(pools.begin(), pools.end(), u->UUID) != pools.end();
  } else {
    own = env.mounted(ugn, u->StorageType, u->UUID);
  }
  if (!own) return Err(ErrPermissionDenied());
  return sutils::RootPath(*host);
}

}  // namespace tvl::core::fsshare
