// The rows of the File API's object routes, under "/tvl/v2/fs" behind the login check
// with each route's group-space level (1 read, 2 write, 4 remove), and their twins
// under "/tvl/v2/app/fs" behind the app gate.
#include <deque>

#include "core/modules/tvlcore/cmd/stratafs/ext_routes.h"
#include "core/modules/tvlcore/cmd/stratafs/hash_routes.h"
#include "core/modules/tvlcore/cmd/stratafs/sfsapi.h"
#include "core/modules/tvlcore/pkg/stratafs/shards/chunker/sfs/sfschunk.h"
#include "core/modules/tvlcore/routes.h"

namespace tvl::core::tvlcore {

void AppendFsRows(std::vector<Row>& rows) {
  namespace api = stratafs::sfsapi;
  struct Route {
    std::string_view method, path;
    web::Handler handler;
    Check level = Check::kLoginGroupRead;
  };
  const Route routes[] = {
      {"GET", "/object", api::GetObject},
      {"GET", "/package", api::PackageGet},
      {"POST", "/dir/total/file", api::CountDirTotalFile},
      {"POST", "/object/stream/list", api::ObjectStreamList},
      {"POST", "/object/list", api::ObjectList},
      {"GET", "/object/detail", api::ObjectDetail},
      {"GET", "/exists", api::Exists},
      {"GET", "/object/hash", api::GetObjectHash},
      {"GET", "/object/range/hash", api::GetObjectRangeHash},
      {"GET", "/object/range/hash64", api::GetObjectRangeHash64},
      {"GET", "/object/md5sum", api::GetObjectMD5Sum},
      {"POST", "/common/ext", api::PutInfoCommon, Check::kLoginGroupWrite},
      {"GET", "/common/ext", api::GetInfoCommon},
      {"POST", "/common/ext/clear", api::ClearInfoCommon, Check::kLoginGroupWrite},
      {"GET", "/common/ext/all/by/field", api::GetInfoCommonAllByField},
      {"POST", "/object", api::PutObject, Check::kLoginGroupWrite},
      {"POST", "/chtimes", api::Chtimes, Check::kLoginGroupWrite},
      {"POST", "/mkdir", api::Mkdir, Check::kLoginGroupWrite},
      {"POST", "/mkdir/all", api::MkdirAll, Check::kLoginGroupWrite},
      {"POST", "/remove", api::Remove, Check::kLoginGroupDelete},
      {"POST", "/remove/all", api::RemoveAll, Check::kLoginGroupDelete},
      {"POST", "/rename", api::Rename},
      {"POST", "/copy", api::Copy},
  };
  // Mounts, trash and history: no twins under "/tvl/v2/app". The mount list and
  // removal, the histories and the metadata restore act on the caller's space too, so
  // they ask its group-space bits like the object routes (a login alone would let any
  // user read a group space's histories, or unmount and rebuild one, without a right
  // on it); in the caller's own spaces no bits are asked.
  const Route own[] = {
      {"GET", "/helper/list", api::FSList},
      {"POST", "/helper/destroy", api::FSDestroy, Check::kLoginGroupWrite},
      {"POST", "/trash/move", api::MoveToTrash, Check::kLoginGroupDelete},
      {"POST", "/trash/empty", api::EmptyTrashBin, Check::kLoginGroupDelete},
      {"POST", "/trash/restore", api::RestoreTrashFile, Check::kLoginGroupWrite},
      {"POST", "/restore/meta", nullptr, Check::kLoginGroupWrite},
      {"GET", "/upload/history", api::FileUploadHistory},
      {"GET", "/download/history", api::FileDownloadHistory},
      {"POST", "/chunk/sfs/start", stratafs::sfschunk::Start, Check::kLoginGroupWrite},
      {"POST", "/chunk/sfs/upload", stratafs::sfschunk::Upload, Check::kLoginGroupWrite},
      {"POST", "/chunk/sfs/concat", stratafs::sfschunk::Concat, Check::kLoginGroupWrite},
      {"POST", "/chunk/sfs/abort", stratafs::sfschunk::Abort, Check::kLoginGroupWrite},
  };
  // Paths live as long as the table: kept in a deque (whose elements never move) that
  // is never freed.
  static auto* paths = new std::deque<std::string>();
  for (const auto& r : routes) {
    paths->push_back("/tvl/v2/fs" + std::string(r.path));
    rows.push_back(Row{r.method, paths->back(), {}, {r.level}, "", r.handler});
  }
  for (const auto& r : own) {
    paths->push_back("/tvl/v2/fs" + std::string(r.path));
    // The metadata restore is the OS service's own: forwarded whole.
    std::string_view os = r.handler ? "" : "/os/storage/restore/meta";
    rows.push_back(Row{r.method, paths->back(), {}, {r.level}, os, r.handler});
  }
  for (const auto& r : routes) {
    paths->push_back("/tvl/v2/app/fs" + std::string(r.path));
    rows.push_back(Row{r.method, paths->back(), {}, {Check::kAppGate}, "", r.handler});
  }
}

}  // namespace tvl::core::tvlcore
