// The LAN share routes ("/tvl/fs", behind the login check): the generic routes that
// start, stop, restart and query a share type's daemon and manage its virtual users by
// name, and the per-type routes that switch NFS exports, FTP, SFTP, Time Machine
// backups ("netatalk", served through Samba) and DLNA media sharing on and off for the
// caller's space. The handlers only decide which virtual users exist; the share facade
// writes the daemons' files and runs the daemons.
//
// The caller's space is the owner triple of the identity headers. The per-type routes
// of ftp, nfs, sftp and netatalk refuse the group space; the DLNA routes act for it as
// {group, group, common}, one record ("dlna-group-common") for every member. Every
// folder a request names must lie on a pool or mount of the caller's space. The test
// for an existing share and the creation of a new one run as one step per space and
// share type, so two enables of one folder at once make one virtual user.
//
// Replies (HTTP 200, the reply envelope):
//   "A00200" "ok" with the route's data
//   "A00400" "error.common.param_err": a body that is not JSON, a UFI that does not
//            parse or names no folder of the caller's space, a storage that cannot be
//            mounted, an ext that fails the checks of its type, an NFS folder name
//            that does not fit into the daemon's file, a DLNA body without folders
//   "A00500" "error.common.common_space_forbid": ftp, nfs, sftp, netatalk in the
//            group space
//   "A00500" "error.common.unsupported_storage_type": NFS outside pool storage, a DLNA
//            folder on a storage that cannot be served
//   "A00500" "error.fs.cannot_handle_file": the folder is a file
//   "A00500" "error.fs.share_fs_path_exist": the folder (netatalk: the space) is shared
//   "A00500" "操作失败", "当前空间未开启DLNA": DLNA add or delete failed, nothing to
//            disable
//   otherwise the facade's error as the envelope forms it (translated)
#pragma once

#include "common/web/context.h"

namespace tvl::core::sharefs {

void StartShareFSSrv(web::Context& ctx);
void StopShareFSSrv(web::Context& ctx);
void RestartShareFSSrv(web::Context& ctx);
void GetShareFSSrvStatus(web::Context& ctx);
void CreateVUser(web::Context& ctx);
void DeleteVUser(web::Context& ctx);
void EnableVUser(web::Context& ctx);
void DisableVUser(web::Context& ctx);
void ListVuser(web::Context& ctx);

void EnableNetatalk(web::Context& ctx);
void DisableNetatalk(web::Context& ctx);
void GetNetatalkList(web::Context& ctx);
void EnableVsftpd(web::Context& ctx);
void DisableVsftpd(web::Context& ctx);
void GetVsftpdList(web::Context& ctx);
void EnableSFTP(web::Context& ctx);
void DisableSFTP(web::Context& ctx);
void SFTPStatus(web::Context& ctx);
void EnableDlnaSrv(web::Context& ctx);
void DisableDlnaSrv(web::Context& ctx);
void DlnaSrvStatus(web::Context& ctx);
void EnableNFSSrv(web::Context& ctx);
void DisableNFSSrv(web::Context& ctx);
void NFSSrvStatus(web::Context& ctx);

}  // namespace tvl::core::sharefs
