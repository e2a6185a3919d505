// Talks to other SMB servers: a bounded TCP connect to port 445, then an SMB2/SMB3
// session with NTLM (no Kerberos, no anonymous fall-back) through libsmbclient, then
// log-off and close. ProbeSMB asks whether a server accepts an account and a share;
// ListShares reads the names of the shares a server offers to an account.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/tvlerrors/error.h"

namespace tvl::stratafs::samba {

inline constexpr int kSMBPort = 445;

// True when host:445 accepts a TCP connection within `limit`.
bool ConnectsWithin(const std::string& host, int port, std::chrono::milliseconds limit);

// True when the server accepts the login and the share; every failure (no answer
// within `limit`, a refused login, a missing share) reads as false. Never throws.
// Probes run one at a time in the process (libsmbclient's set-up is not re-entrant).
bool ProbeSMB(const std::string& host, const std::string& user, const std::string& password,
              const std::string& share, std::chrono::milliseconds limit);

// The names of the shares that host offers to user and password (an empty password
// is tried as it is), in the server's order, without every name that holds "IPC".
// Errors: "connect <host>:445: no answer" when no connection is made within `limit`
// (a refused one fails at once), "smb logon failed: <reason>" when the server refuses
// the account, "smb share list failed: <reason>" otherwise. One call at a time in the
// process, as the probe.
Result<std::vector<std::string>> ListShares(const std::string& host, const std::string& user,
                                            const std::string& password, std::chrono::milliseconds limit);

}  // namespace tvl::stratafs::samba
