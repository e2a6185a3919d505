// The rows of the /tvl/v2 table beside the object routes: the registry region, the
// cloud-drive and SMB helpers, the file-descriptor routes, hashes, attributes,
// archives and scanners, chunked upload, one-time links and share codes, group
// spaces, the file-system self-test, and the app group's file, key-value, message and
// schedule routes behind the app gate.
#include "core/modules/tvlcore/routes.h"

#include "core/modules/tvlcore/cmd/kv/kvapi.h"
#include "core/modules/tvlcore/cmd/message/message.h"
#include "core/modules/tvlcore/cmd/region/region.h"
#include "core/modules/tvlcore/cmd/schedule/scheduleapi.h"
#include "core/modules/tvlcore/cmd/stratafs/archiver/archive_routes.h"
#include "core/modules/tvlcore/cmd/stratafs/group_routes.h"
#include "core/modules/tvlcore/cmd/stratafs/hash_routes.h"
#include "core/modules/tvlcore/cmd/stratafs/helper/helper.h"
#include "core/modules/tvlcore/cmd/stratafs/helper/login.h"
#include "core/modules/tvlcore/cmd/stratafs/scanner_routes.h"
#include "core/modules/tvlcore/cmd/stratafs/sfsbench/sfsbench.h"

namespace tvl::core::tvlcore {
namespace {

using C = Check;
namespace sfsapi = stratafs::sfsapi;
namespace sfsbench = stratafs::sfsbench;
namespace helper = stratafs::helper;

Row R(std::string_view m, std::string_view p, std::vector<Check> own, std::vector<Check> group,
      std::string_view os_path = "", std::source_location where = std::source_location::current()) {
  return Row{m, p, std::move(own), std::move(group), os_path, nullptr, "", where};
}

}  // namespace

void AppendV2Rows(std::vector<Row>& rows) {
  rows.insert(rows.end(), {
    // /tvl/v2/registry
    Row{"GET", "/tvl/v2/registry/region", {}, {C::kLoginAdmin}, "", region::GetRegistryRegionInfo},
    Row{"POST", "/tvl/v2/registry/region", {}, {C::kLoginAdmin}, "", region::SetRegistryRegion},
    Row{"GET", "/tvl/v2/registry/region/selected", {}, {C::kLoginAdmin}, "", region::GetCurrentRegistryRegionInfo},
    // /tvl/v2/fs/helper (the list and destroy rows are with the object routes)
    Row{"POST", "/tvl/v2/fs/helper/baidu/verify", {C::kLoginGroupWrite}, {}, "", helper::BaiduyunVerify},
    Row{"POST", "/tvl/v2/fs/helper/baidu/verify/cancel", {C::kLoginGroupWrite}, {}, "", helper::BaiduyunVerifyCancel},
    Row{"POST", "/tvl/v2/fs/helper/google/verify", {C::kLoginGroupWrite}, {}, "", helper::GoogleDriveVerify},
    Row{"POST", "/tvl/v2/fs/helper/google/verify/cancel", {C::kLoginGroupWrite}, {}, "", helper::GoogleDriveVerifyCancel},
    Row{"POST", "/tvl/v2/fs/helper/alipan/verify", {C::kLoginGroupWrite}, {}, "", helper::AlipanVerify},
    Row{"POST", "/tvl/v2/fs/helper/alipan/verify/cancel", {C::kLoginGroupWrite}, {}, "", helper::AlipanVerifyCancel},
    Row{"POST", "/tvl/v2/fs/helper/alipan/video/info", {C::kLogin}, {}, "", helper::GetVideoPreviewPlayInfo},
    Row{"GET", "/tvl/v2/fs/helper/samba/namespaces", {C::kLogin}, {}, "", helper::GetSambaNamespace},
    Row{"POST", "/tvl/v2/fs/helper/samba/assemble", {C::kLoginGroupWrite}, {}, "", helper::AssembleSamba},
    // /tvl/v2/file and its app twins: with the handle routes (routes_file.cc)
    // /tvl/v2/fs: hashes, attributes, archives and scanners (trash and history are
    // with the object routes)
    Row{"POST", "/tvl/v2/fs/object/hash/exists", {}, {C::kLoginGroupRead}, "", sfsapi::ExistsByHash},
    Row{"POST", "/tvl/v2/fs/archiver/extract", {}, {C::kLoginGroupWrite}, "", sfsapi::Extract},
    Row{"POST", "/tvl/v2/fs/archiver/extract/one", {}, {C::kLoginGroupRead}, "", sfsapi::StreamingExtractOne},
    Row{"POST", "/tvl/v2/fs/archiver/preview", {}, {C::kLoginGroupRead}, "", sfsapi::Preview},
    Row{"POST", "/tvl/v2/fs/archiver/check", {}, {C::kLoginGroupRead}, "", sfsapi::ArchiverRootCheck},
    Row{"POST", "/tvl/v2/fs/archiver/compress", {}, {C::kLoginGroupWrite}, "", sfsapi::Compress},
    Row{"POST", "/tvl/v2/fs/scanner/add", {}, {C::kLoginGroupWrite}, "", sfsapi::AddScanner},
    Row{"POST", "/tvl/v2/fs/scanner/del", {}, {C::kLoginGroupWrite}, "", sfsapi::DelScanner},
    Row{"POST", "/tvl/v2/fs/scanner/trigger", {}, {C::kLoginGroupWrite}, "", sfsapi::TriggerScanner},
    Row{"GET", "/tvl/v2/fs/scanner/list", {}, {C::kLoginGroupRead}, "", sfsapi::ListScanner},
    Row{"GET", "/tvl/v2/fs/scanner/history", {}, {C::kLoginGroupRead}, "", sfsapi::GetScanHistory},
    // /tvl/v2/fs/chunk, hashes and extension info: with the file service rows (routes_fs.cc)
    // /tvl/v2/fs/share: with the sharing rows (routes_share.cc)
    // /tvl/v2/fs/group
    Row{"POST", "/tvl/v2/fs/group/space/add", {C::kLoginAdmin}, {}, "", sfsapi::AddGroupStorageSpace},
    R("POST", "/tvl/v2/fs/group/space/del", {C::kLoginAdmin}, {}, "/os/fs/group/space/del"),
    R("POST", "/tvl/v2/fs/group/space/update", {C::kLoginAdmin}, {}, "/os/fs/group/space/update"),
    Row{"POST", "/tvl/v2/fs/group/space/perms", {C::kLoginAdmin}, {}, "", sfsapi::SetGroupStorageSpacePerm},
    R("GET", "/tvl/v2/fs/group/space/perms", {C::kLoginAdmin}, {}, "/os/fs/group/space/perms"),
    R("GET", "/tvl/v2/fs/group/space/list", {C::kLogin}, {}, "/os/fs/group/space/list"),
    // /tvl/v2/app/kv
    Row{"POST", "/tvl/v2/app/kv/put", {}, {C::kAppGate}, "", kvapi::AppPutKV},
    Row{"POST", "/tvl/v2/app/kv/delete", {}, {C::kAppGate}, "", kvapi::AppDeleteKV},
    Row{"GET", "/tvl/v2/app/kv/value", {}, {C::kAppGate}, "", kvapi::AppGetKV},
    Row{"GET", "/tvl/v2/app/kv/values", {}, {C::kAppGate}, "", kvapi::AppGetKVList},
    // /tvl/v2/app/msg
    Row{"POST", "/tvl/v2/app/msg/session/send", {}, {C::kAppGate}, "", message::RobotSendMsg},
    // /tvl/v2/app/schedule
    Row{"POST", "/tvl/v2/app/schedule/once/create", {}, {C::kAppGate}, "", scheduleapi::CreateAppScheduleEvent},
    Row{"POST", "/tvl/v2/app/schedule/cron/create", {}, {C::kAppGate}, "", scheduleapi::CreateAppCronScheduleEvent},
    Row{"POST", "/tvl/v2/app/schedule/once/update", {}, {C::kAppGate}, "", scheduleapi::UpdateScheduleRemindTime},
    Row{"POST", "/tvl/v2/app/schedule/cron/update", {}, {C::kAppGate}, "", scheduleapi::UpdateAppCronScheduleEvent},
    // /tvl/v2/bench
    Row{"POST", "/tvl/v2/bench/sfs/ready/fs/list", {}, {C::kLoginGroupRead}, "", sfsbench::GetCurrentReadyFS},
    Row{"POST", "/tvl/v2/bench/sfs/prepare", {}, {C::kLoginGroupWrite}, "", sfsbench::PrepareTestFile},
    Row{"POST", "/tvl/v2/bench/sfs/do/test", {}, {C::kLoginGroupWrite}, "", sfsbench::DoTest},
  });
}

}  // namespace tvl::core::tvlcore
