// OpenSSH's sftp as the tests' client of the SFTP server of the "sftp" share type: a
// password login (through sshpass) on 127.0.0.1, no host key kept, the commands of a
// batch file run from a local folder, bounded in time.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/sutils/cmd.h"
#include "common/sutils/root.h"

namespace tvl::core::fsshare::testing {

inline sutils::CmdOutput RunOpenSshSftp(int port, const std::string& login, const std::string& password,
                                        const std::string& batch_file, const std::string& local_dir) {
  std::vector<std::string> env = sutils::ChildEnvironment();
  env.push_back("SSHPASS=" + password);
  auto c = sutils::Cmd("sshpass", {"-e", "sftp", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o",
                                   "UserKnownHostsFile=/dev/null", "-o", "GlobalKnownHostsFile=/dev/null", "-o",
                                   "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password", "-o",
                                   "NumberOfPasswordPrompts=1", "-o", "BatchMode=no", "-o", "ConnectTimeout=10", "-o",
                                   "LogLevel=ERROR", "-P", std::to_string(port), "-b", batch_file, login + "@127.0.0.1"});
  c.env = std::move(env);
  c.dir = local_dir;
  return sutils::RunCmdWithRes(sutils::WithTimeout(std::move(c), std::chrono::seconds(60)));
}

}  // namespace tvl::core::fsshare::testing
