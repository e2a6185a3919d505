// Whether an SMB server accepts an account: a bounded TCP connect to port 445, then an
// SMB2/SMB3 session with NTLM (no Kerberos, no anonymous fall-back) through
// libsmbclient and a tree connect to the share (to the server's share list when the
// share is empty), then log-off and close.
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

}  // namespace tvl::stratafs::samba
