// The implementations of the six share types, one process-wide instance each.
//
// So far each is the bare start: Init succeeds and, but for Samba's start and stop of
// its two daemons, no capability is offered, so the facade works every type through
// its systemd units and the store alone. The daemons' own configuration (Samba with
// Time Machine, vsftpd, NFS-Ganesha, minidlna, netatalk) and the in-process SFTP
// server fill these in, each in its own file.
#pragma once

#include <condition_variable>
#include <mutex>

#include "core/modules/tvlcore/internal/application/fs-share/capabilities.h"
#include "core/modules/tvlcore/internal/application/fs-share/samba.h"
#include "core/modules/tvlcore/internal/application/fs-share/sftp.h"

namespace tvl::core::fsshare {

// "ftp": vsftpd with its login database.
class Vsftpd final : public VuserShareFS {
 public:
  static Vsftpd& Instance();
  Status Init() override;
};

// "nfs": NFS-Ganesha exports.
class NFS final : public VuserShareFS {
 public:
  static NFS& Instance();
  Status Init() override;
};

// "dlna": minidlna's media folders.
class DLNA final : public VuserShareFS {
 public:
  static DLNA& Instance();
  Status Init() override;
};

// "sftp": the in-process SFTP server and its table of logins. Init rebuilds the table
// and starts the server on a background task (the listen address of LoadSftpListen, the
// device's TLS key as host key); a missing key or a taken port leaves SFTP unavailable
// (logged) until the process starts again. A reload rebuilds only the table: new,
// changed, disabled and removed logins count from the next login on, sessions already
// open keep their folder. Nothing to clean.
class SFTP final : public VuserShareFS, public ReloadSrvHandler, public CleanAllHandler {
 public:
  static SFTP& Instance();
  Status Init() override;
  Status ReloadSrv() override;
  Status CleanAll() override { return Ok(); }
  const VusersMapper& Logins() const { return logins_; }
  // Waits until the start begun by Init has listened or given up (at once when no
  // start was begun); a test ends only after it.
  void WaitStart();

 private:
  void doReloadSFTPSrv();
  VusersMapper logins_;
  SftpServer* server_ = nullptr;
  std::mutex start_mu_;
  std::condition_variable start_cv_;
  bool start_begun_ = false;
  bool start_done_ = false;
};

}  // namespace tvl::core::fsshare
