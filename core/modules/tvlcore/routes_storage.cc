// The rows of the storage routes: space usage and the LAN share service, the LAN file
// services, snapshots, video output, file events, disks and pools, sync spaces and
// block volumes. Changes to the appliance's storage and to a LAN daemon as a whole are
// the administrator's; a space's own virtual users need its write permission.
#include "core/modules/tvlcore/cmd/codec/codec.h"
#include "core/modules/tvlcore/cmd/disk/disk.h"
#include "core/modules/tvlcore/cmd/sharefs/lan.h"
#include "core/modules/tvlcore/cmd/sharefs/samba.h"
#include "core/modules/tvlcore/cmd/sharefs/webdav.h"
#include "core/modules/tvlcore/routes.h"

namespace tvl::core::tvlcore {
namespace {

using C = Check;

// Builds the table of storage routes, where each entry ties a method and path to the checks it
// needs and to whatever answers it. Two small builders fill the same Row type: one names a path on
// the OS service and leaves the handler null, the other gives a handler in the core and leaves the
// OS path empty. The append function below places the finished entries at the end of the caller's
// vector. No handler is called while the table is built; the entries only hold them for later. The
// checks come in two lists, and an entry may use either or both.
Row R(std::string_view m, std::string_view p, std::vector<Check> own, std::vector<Check> group,
      std::string_view os_path = "", std::string_view os_method = "", std::source_location where = std::source_location::current()) {
  // The null handler marks a row that has an OS path instead of a function in the core. The two
  // string arguments after the check lists have the same type, so swapping os_path and os_method
  // would still compile. os_method matters where the OS side is called with another method than
  // the client uses: "/tvl/fs/vod/cache/clean" is POST for the client but passes "GET" with
  // "/os/codec/cache/clean", while the other rows leave it empty. The check lists also share one
  // type, so the compiler does not notice when own and group change places.
  return Row{m, p, std::move(own), std::move(group), os_path, nullptr, os_method, where};
}

// A row the core answers itself.
Row H(std::string_view m, std::string_view p, std::vector<Check> own, std::vector<Check> group, web::Handler h,
      std::source_location where = std::source_location::current()) {
  // Both OS strings stay empty here, so the handler is the row's only target. The default value of
  // where is evaluated at the call, not in this function, so each row records the table line on
  // which it was written. A further helper wrapped around this one would have to take where as its
  // own defaulted parameter and pass it on, or its rows would all point at the helper. The lists
  // and the handler arrive by value and are moved into the row, which spares a second copy of
  // each.
  return Row{m, p, std::move(own), std::move(group), "", std::move(h), "", where};
}

}  // namespace

// Adds to what the vector already holds and looks for no duplicates, so a second call with the
// same vector would enter each route twice. When adding a row, choose the check by what the route
// touches, not by its HTTP method. POST "/tvl/fs/ftp/info" only reads and asks for
// kLoginGroupRead, while GET "/tvl/fs/samba/common/conf" asks for kLoginAdmin. The rows marked as
// showing passwords ask for kLoginGroupRead, not the plain kLogin that samba/status takes, so a
// new listing that returns passwords belongs at that level too.
void AppendStorageRows(std::vector<Row>& rows) {
  // An empty first list does not mean an open route: "/tvl/snapshot"-style rows under "/tvl/fs"
  // pass {} and then {C::kLogin}, so the check sits in the group list. The pool/create row fills
  // both, with kNotAbnormal as its own check and kLoginAdmin as the group's. OS paths are written
  // out in full because they don't follow from the public path by swapping a prefix:
  // "/tvl/event/list" goes to "/os/fs/event/list", and "/tvl/event/file/list" to
  // "/os/fs/file/event/list". The elements of a braced list are const, so the rows are copied into
  // the vector and Row must stay copyable.
  rows.insert(rows.end(), {
    // /tvl/fs: space usage and the share service
    R("GET", "/tvl/fs/use/status", {C::kLogin}, {}, "/os/fs/use/status"),
    // The OS service sets a quota from a body, for the administrator only.
    R("POST", "/tvl/fs/quota", {C::kLoginAdmin}, {}, "/os/fs/quota"),
    H("POST", "/tvl/fs/share/start", {C::kLoginAdmin}, {}, sharefs::StartShareFSSrv),  // administrator: every space's daemon
    H("POST", "/tvl/fs/share/stop", {C::kLoginAdmin}, {}, sharefs::StopShareFSSrv),  // administrator: every space's daemon
    H("POST", "/tvl/fs/share/restart", {C::kLoginAdmin}, {}, sharefs::RestartShareFSSrv),  // administrator: every space's daemon
    H("GET", "/tvl/fs/share/status", {C::kLogin}, {}, sharefs::GetShareFSSrvStatus),
    H("POST", "/tvl/fs/share/vuser/create", {C::kLoginGroupWrite}, {}, sharefs::CreateVUser),
    H("POST", "/tvl/fs/share/vuser/delete", {C::kLoginGroupWrite}, {}, sharefs::DeleteVUser),
    H("POST", "/tvl/fs/share/vuser/enable", {C::kLoginGroupWrite}, {}, sharefs::EnableVUser),
    H("POST", "/tvl/fs/share/vuser/disable", {C::kLoginGroupWrite}, {}, sharefs::DisableVUser),
    H("GET", "/tvl/fs/share/vuser/list", {C::kLoginGroupRead}, {}, sharefs::ListVuser),  // shows passwords
    // /tvl/fs: LAN file services
    H("GET", "/tvl/fs/samba/status", {C::kLogin}, {}, sharefs::IsSambaServiceActive),
    H("POST", "/tvl/fs/samba/start", {C::kLoginAdmin}, {}, sharefs::StartSambaService),  // administrator: LAN service
    H("POST", "/tvl/fs/samba/stop", {C::kLoginAdmin}, {}, sharefs::StopSambaService),  // administrator: LAN service
    H("GET", "/tvl/fs/samba/common/conf", {C::kLoginAdmin}, {}, sharefs::GetSambaCommonConfig),
    H("POST", "/tvl/fs/samba/common/conf", {C::kLoginAdmin}, {}, sharefs::PostSambaCommonConfig),
    H("POST", "/tvl/fs/samba/main/config", {C::kLoginGroupWrite}, {}, sharefs::ConfigMainSambaConfig),
    H("GET", "/tvl/fs/samba/main/info", {C::kLoginGroupRead}, {}, sharefs::GetMainSambaConfig),  // shows passwords
    H("POST", "/tvl/fs/samba/sub/config", {C::kLoginGroupWrite}, {}, sharefs::ConfigSubSamba),
    H("GET", "/tvl/fs/samba/sub/list", {C::kLoginGroupRead}, {}, sharefs::ListSubSambaConfigs),  // shows passwords
    H("POST", "/tvl/fs/samba/remove", {C::kLoginGroupWrite}, {}, sharefs::RemoveSambaConfig),
    H("POST", "/tvl/fs/samba/disable", {C::kLoginGroupWrite}, {}, sharefs::SambaDisable),
    H("POST", "/tvl/fs/netatalk/enable", {C::kLoginGroupWrite}, {}, sharefs::EnableNetatalk),
    H("POST", "/tvl/fs/netatalk/disable", {C::kLoginGroupWrite}, {}, sharefs::DisableNetatalk),
    H("POST", "/tvl/fs/netatalk/info", {C::kLoginGroupRead}, {}, sharefs::GetNetatalkList),  // shows passwords
    H("POST", "/tvl/fs/ftp/enable", {C::kLoginGroupWrite}, {}, sharefs::EnableVsftpd),
    H("POST", "/tvl/fs/ftp/disable", {C::kLoginGroupWrite}, {}, sharefs::DisableVsftpd),
    H("POST", "/tvl/fs/ftp/info", {C::kLoginGroupRead}, {}, sharefs::GetVsftpdList),  // shows passwords
    H("POST", "/tvl/fs/sftp/enable", {C::kLoginGroupWrite}, {}, sharefs::EnableSFTP),
    H("POST", "/tvl/fs/sftp/disable", {C::kLoginGroupWrite}, {}, sharefs::DisableSFTP),
    H("POST", "/tvl/fs/sftp/info", {C::kLoginGroupRead}, {}, sharefs::SFTPStatus),  // shows passwords
    H("POST", "/tvl/fs/webdav/start", {C::kLoginGroupWrite}, {}, sharefs::StartWebdav),
    H("POST", "/tvl/fs/webdav/stop", {C::kLoginGroupWrite}, {}, sharefs::StopWebdav),
    H("POST", "/tvl/fs/webdav/list", {C::kLoginGroupRead}, {}, sharefs::GetWebdavList),  // shows passwords
    H("POST", "/tvl/fs/dlna/enable", {C::kLoginGroupWrite}, {}, sharefs::EnableDlnaSrv),
    H("POST", "/tvl/fs/dlna/disable", {C::kLoginGroupWrite}, {}, sharefs::DisableDlnaSrv),
    H("POST", "/tvl/fs/dlna/info", {C::kLoginGroupRead}, {}, sharefs::DlnaSrvStatus),
    H("POST", "/tvl/fs/nfs/enable", {C::kLoginGroupWrite}, {}, sharefs::EnableNFSSrv),
    H("POST", "/tvl/fs/nfs/disable", {C::kLoginGroupWrite}, {}, sharefs::DisableNFSSrv),
    H("POST", "/tvl/fs/nfs/info", {C::kLoginGroupRead}, {}, sharefs::NFSSrvStatus),  // shows passwords
    // /tvl/fs/snapshot
    R("GET", "/tvl/fs/snapshot/list", {}, {C::kLogin}, "/os/fs/snapshot/list"),
    R("GET", "/tvl/fs/snapshot/diff", {}, {C::kLogin}, "/os/fs/snapshot/diff"),
    R("POST", "/tvl/fs/snapshot/create", {}, {C::kLoginAdmin}, "/os/fs/snapshot/create"),  // administrator: pools
    R("POST", "/tvl/fs/snapshot/destroy", {}, {C::kLoginAdmin}, "/os/fs/snapshot/destroy"),  // administrator: pools
    R("POST", "/tvl/fs/snapshot/rollback", {}, {C::kLoginAdmin}, "/os/fs/snapshot/rollback"),  // administrator: pools
    // /tvl/fs: video
    R("GET", "/tvl/fs/vod/stream/list", {}, {C::kLogin}, "/os/codec/stream/list"),
    R("POST", "/tvl/fs/vod/cache/clean", {}, {C::kLoginGroupWrite}, "/os/codec/cache/clean", "GET"),  // query only
    R("POST", "/tvl/fs/vod/trans/add", {}, {C::kLoginGroupWrite}, "/os/codec/trans/add"),
    H("GET", "/tvl/fs/vod/trans/file", {}, {C::kLogin}, codec::GetTranscodingFile),
    R("POST", "/tvl/fs/vod/hdmi/out", {}, {C::kLogin}, "/os/codec/hdmi/out"),
    R("POST", "/tvl/fs/vod/hdmi/prefer", {}, {C::kLogin}, "/os/codec/hdmi/prefer"),
    R("POST", "/tvl/fs/vod/hdmi/unprefer", {}, {C::kLogin}, "/os/codec/hdmi/unprefer"),
    R("POST", "/tvl/fs/vod/rtsp/out", {}, {C::kLogin}, "/os/codec/rtsp/out"),
    R("POST", "/tvl/fs/vod/rtsp/close", {}, {C::kLogin}, "/os/codec/rtsp/close"),
    // /tvl/event
    R("GET", "/tvl/event/list", {}, {C::kLogin}, "/os/fs/event/list"),
    R("GET", "/tvl/event/file/list", {}, {C::kLogin}, "/os/fs/file/event/list"),
    R("POST", "/tvl/event/trigger", {}, {C::kLoginGroupWrite}, "/os/fs/event/trigger"),
    R("POST", "/tvl/event/clean", {}, {C::kLoginGroupWrite}, "/os/fs/event/clean"),
    // /tvl/disk: login for the first nine, the administrator from the tenth on
    H("GET", "/tvl/disk/info", {}, {C::kLogin}, disk::GetDiskInfo),
    R("GET", "/tvl/disk/info/by/name", {}, {C::kLogin}, "/os/disk/info/by/name"),
    R("GET", "/tvl/disk/sys/info", {}, {C::kLogin}, "/os/disk/sys/info"),
    R("GET", "/tvl/disk/pool/info", {}, {C::kLogin}, "/os/disk/pool/info"),
    R("GET", "/tvl/disk/pool/info/raw", {}, {C::kLogin}, "/os/disk/pool/info/raw"),
    R("GET", "/tvl/disk/smart/info", {}, {C::kLogin}, "/os/disk/smart/info"),
    R("GET", "/tvl/disk/smart/error", {}, {C::kLogin}, "/os/disk/smart/error"),
    R("POST", "/tvl/disk/smart/test", {}, {C::kLogin}, "/os/disk/smart/test"),
    R("GET", "/tvl/disk/partitions", {}, {C::kLogin}, "/os/disk/partitions"),
    R("POST", "/tvl/disk/smart/enable", {}, {C::kLoginAdmin}, "/os/disk/smart/enable"),
    R("POST", "/tvl/disk/smart/disable", {}, {C::kLoginAdmin}, "/os/disk/smart/disable"),
    R("POST", "/tvl/disk/partition/create", {}, {C::kLoginAdmin}, "/os/disk/partition/create"),
    R("POST", "/tvl/disk/partition/delete", {}, {C::kLoginAdmin}, "/os/disk/partition/delete"),
    R("POST", "/tvl/disk/format", {}, {C::kLoginAdmin}, "/os/disk/format"),
    R("POST", "/tvl/disk/mount", {}, {C::kLoginAdmin}, "/os/disk/mount"),
    R("POST", "/tvl/disk/umount", {}, {C::kLoginAdmin}, "/os/disk/umount"),
    R("GET", "/tvl/disk/pool/check", {}, {C::kLoginAdmin}, "/os/disk/pool/check"),
    H("POST", "/tvl/disk/pool/create", {C::kNotAbnormal}, {C::kLoginAdmin}, disk::CreateStoragePool),
    R("POST", "/tvl/disk/pool/update", {}, {C::kLoginAdmin}, "/os/disk/pool/update"),
    R("POST", "/tvl/disk/pool/destroy", {}, {C::kLoginAdmin}, "/os/disk/pool/destroy"),
    R("POST", "/tvl/disk/pool/scrub", {}, {C::kLoginAdmin}, "/os/disk/pool/scrub"),
    R("POST", "/tvl/disk/pool/scrub/job", {}, {C::kLoginAdmin}, "/os/disk/pool/scrub/job"),
    R("POST", "/tvl/disk/pool/vdev/add", {}, {C::kLoginAdmin}, "/os/disk/pool/vdev/add"),
    R("POST", "/tvl/disk/pool/vdev/del", {}, {C::kLoginAdmin}, "/os/disk/pool/vdev/del"),
    R("POST", "/tvl/disk/pool/vdev/attach", {}, {C::kLoginAdmin}, "/os/disk/pool/vdev/attach"),
    R("POST", "/tvl/disk/pool/vdev/detach", {}, {C::kLoginAdmin}, "/os/disk/pool/vdev/detach"),
    R("POST", "/tvl/disk/pool/dev/replace", {}, {C::kLoginAdmin}, "/os/disk/pool/dev/replace"),
    // /tvl/sync
    R("POST", "/tvl/sync/space/add", {}, {C::kLoginGroupWrite}, "/os/sync/space/add"),
    R("POST", "/tvl/sync/space/remove", {}, {C::kLoginGroupWrite}, "/os/sync/space/remove"),
    R("POST", "/tvl/sync/space/modify", {}, {C::kLoginGroupWrite}, "/os/sync/space/modify"),
    R("GET", "/tvl/sync/space/list", {}, {C::kLogin}, "/os/sync/space/list"),
    R("GET", "/tvl/sync/space/info", {}, {C::kLogin}, "/os/sync/space/info"),
    R("GET", "/tvl/sync/space/trace", {}, {C::kLogin}, "/os/sync/space/trace"),
    R("GET", "/tvl/sync/space/trace/list", {}, {C::kLogin}, "/os/sync/space/trace/list"),
    R("GET", "/tvl/sync/space/history/list", {}, {C::kLogin}, "/os/sync/space/history/list"),
    // /tvl/zvol
    R("GET", "/tvl/zvol/list", {C::kLogin}, {}, "/os/zvol/list"),
    R("POST", "/tvl/zvol/create", {C::kLoginAdmin}, {}, "/os/zvol/create"),  // administrator: pools
    R("POST", "/tvl/zvol/delete", {C::kLoginAdmin}, {}, "/os/zvol/delete"),  // administrator: pools
  });
}

}  // namespace tvl::core::tvlcore
