// The Linux accounts of the virtual users of "ftp", "samba" and "netatalk": the share
// folder as home, no login shell, a locked password (Samba and vsftpd check passwords
// in their own databases) and the comment "tvl-vuser", which marks every account the
// facade made. The facade removes only marked accounts and never takes over a name
// that an account of the system holds ("root", "postgres").
//
// Every tool gets its arguments as a vector and the name after "--", through the
// share environment's runner (env.h). Thread-safe; the tools lock the account files
// themselves.
#pragma once

#include <string>
#include <string_view>

#include "common/tvlerrors/error.h"
#include "core/modules/tvlcore/internal/application/fs-share/env.h"

namespace tvl::core::fsshare {

inline constexpr std::string_view kAccountMark = "tvl-vuser";
inline constexpr std::string_view kNoLoginShell = "/sbin/nologin";

enum class Account { kNone, kMarked, kForeign };

// `getent passwd -- NAME`: no account, one the facade made, or another one. A lookup
// that fails otherwise is an error with the tool's output.
Result<Account> LookUpAccount(const ShareEnv& env, const std::string& name);

// `useradd -d HOME -s /sbin/nologin -c tvl-vuser -- NAME`, then `passwd -l -- NAME`;
// when the lock fails the new account is removed again. Error: the failing tool's
// error output.
Status MakeAccount(const ShareEnv& env, const std::string& name, const std::string& home);

// `userdel -- NAME` when the account under the name is one the facade made; nothing
// for no account; an account of the system is left alone (logged). Error: userdel's
// output, or a failed lookup.
Status RemoveAccount(const ShareEnv& env, const std::string& name);

// The host folder of a share's UFI for the owner's account: the UFI parsed (its
// parser's error), the storage checked to be the owner's (a pool of the space, or a
// mount registered for it; otherwise "error.fs.permission_denied"), the path taken
// with RealPath (cleaned; a uuid holding "/", "." or ".." is refused) and placed
// under the sandbox root (sutils::RootPath; nothing on the appliance).
Result<std::string> AccountHome(const ShareEnv& env, const UGN& ugn, std::string_view ufi_text);

}  // namespace tvl::core::fsshare
