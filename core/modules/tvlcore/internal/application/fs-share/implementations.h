// The implementations of the six share types, one process-wide instance each.
//
// Each lives in its own file: vsftpd, NFS-Ganesha and minidlna (vsftpd.cc, nfs.cc,
// dlna.cc), Samba with Time Machine and netatalk, and the in-process SFTP server. A
// type without a capability is worked through its systemd units and the store alone.
#pragma once

#include <condition_variable>
#include <mutex>

#include "core/modules/tvlcore/internal/application/fs-share/capabilities.h"
#include "core/modules/tvlcore/internal/application/fs-share/samba.h"
#include "core/modules/tvlcore/internal/application/fs-share/sftp.h"

namespace tvl::core::fsshare {

// "ftp": vsftpd with its login database. A reload (also Init) writes vsftpd's files
// from the enabled "ftp" users (the per-user files under /etc/vsftpd/user_conf, the
// main file, the PAM service, the user list and the login database with its source,
// both 0600) and restarts vsftpd; with no users it only stops vsftpd. A user whose
// folder cannot be had is left out. Errors: a failed write of a common file, db_load's
// error output, the restart's.
class Vsftpd final : public VuserShareFS, public ReloadSrvHandler, public CleanAllHandler {
 public:
  static Vsftpd& Instance();
  Status Init() override;
  Status ReloadSrv() override;
  // Removes every file the reload writes.
  Status CleanAll() override;
};

// "nfs": NFS-Ganesha exports. A reload (also Init) writes ganesha.conf from the enabled
// "nfs" users, one export each, and signals a running ganesha.nfsd with SIGHUP or
// restarts nfs-ganesha; a reload left without any export stops it. A user that cannot
// be exported is logged and left out. Every export keeps its Export_Id while its
// virtual user exists (daemon_env.h). Reloads are serialised.
class NFS final : public VuserShareFS, public AddVuserHandler, public ReloadSrvHandler, public CleanAllHandler {
 public:
  static NFS& Instance();
  Status Init() override;
  // The folder's UFI must parse ("error.common.param_err") and name an accepted storage
  // ("error.common.unsupported_storage_type").
  Status AddVuser(const Vuser& v) override;
  Status ReloadSrv() override;
  // ganesha.conf with the header alone.
  Status CleanAll() override;

 private:
  // `pidof ganesha.nfsd` (this appliance's processes only), then SIGHUP to the one
  // process it names. Errors: "无法获取 ganesha.nfsd 的 PID: %v", "无法解析 PID: %v"
  // (not exactly one number), "发送 SIGHUP 信号失败: %v".
  Status sendSIGHUPToGanesha();
  std::mutex mu_;
};

// "dlna": minidlna's media folders. Init makes the media server's folders, writes its
// unit file, reloads systemd and then reloads; a reload writes /etc/minidlna.conf from
// the folders of the enabled "dlna" users, named after the board and the device UUID,
// and restarts minidlna; with no users it only stops minidlna. No usable folder at all:
// "error.common.param_err"; failures of the OS service end it before anything is
// written.
class DLNA final : public VuserShareFS, public AddVuserHandler, public ReloadSrvHandler, public CleanAllHandler {
 public:
  static DLNA& Instance();
  Status Init() override;
  // The ext must be {"ufis": [...]} ("error.common.param_err"), every folder parse (the
  // same) and name an accepted storage ("error.common.unsupported_storage_type").
  Status AddVuser(const Vuser& v) override;
  Status ReloadSrv() override;
  // Removes the configuration and the media server's folders.
  Status CleanAll() override;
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
