// The rows of the File API's object routes, under "/tvl/v2/fs" behind the login check
// with each route's group-space level (1 read, 2 write, 4 remove), and their twins
// under "/tvl/v2/app/fs" behind the app gate.
#include <deque>
#include <source_location>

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
    Check level;
    std::source_location where;  // the table line, for the route listing
  };
  // A table line; its place in this file is kept for the route listing.
  auto F = [](std::string_view m, std::string_view p, web::Handler h, Check level = Check::kLoginGroupRead,
              std::source_location where = std::source_location::current()) {
    return Route{m, p, std::move(h), level, where};
  };
  const Route routes[] = {
      F("GET", "/object", api::GetObject),
      F("GET", "/package", api::PackageGet),
      F("POST", "/dir/total/file", api::CountDirTotalFile),
      F("POST", "/object/stream/list", api::ObjectStreamList),
      F("POST", "/object/list", api::ObjectList),
      F("GET", "/object/detail", api::ObjectDetail),
      F("GET", "/exists", api::Exists),
      F("GET", "/object/hash", api::GetObjectHash),
      F("GET", "/object/range/hash", api::GetObjectRangeHash),
      F("GET", "/object/range/hash64", api::GetObjectRangeHash64),
      F("GET", "/object/md5sum", api::GetObjectMD5Sum),
      F("POST", "/common/ext", api::PutInfoCommon, Check::kLoginGroupWrite),
      F("GET", "/common/ext", api::GetInfoCommon),
      F("POST", "/common/ext/clear", api::ClearInfoCommon, Check::kLoginGroupWrite),
      F("GET", "/common/ext/all/by/field", api::GetInfoCommonAllByField),
      F("POST", "/object", api::PutObject, Check::kLoginGroupWrite),
      F("POST", "/chtimes", api::Chtimes, Check::kLoginGroupWrite),
      F("POST", "/mkdir", api::Mkdir, Check::kLoginGroupWrite),
      F("POST", "/mkdir/all", api::MkdirAll, Check::kLoginGroupWrite),
      F("POST", "/remove", api::Remove, Check::kLoginGroupDelete),
      F("POST", "/remove/all", api::RemoveAll, Check::kLoginGroupDelete),
      F("POST", "/rename", api::Rename),
      F("POST", "/copy", api::Copy),
  };
  // Mounts, trash and history: no twins under "/tvl/v2/app". The mount list and
  // removal, the histories and the metadata restore act on the caller's space too, so
  // they ask its group-space bits like the object routes (a login alone would let any
  // user read a group space's histories, or unmount and rebuild one, without a right
  // on it); in the caller's own spaces no bits are asked.
  const Route own[] = {
      F("GET", "/helper/list", api::FSList),
      F("POST", "/helper/destroy", api::FSDestroy, Check::kLoginGroupWrite),
      F("POST", "/trash/move", api::MoveToTrash, Check::kLoginGroupDelete),
      F("POST", "/trash/empty", api::EmptyTrashBin, Check::kLoginGroupDelete),
      F("POST", "/trash/restore", api::RestoreTrashFile, Check::kLoginGroupWrite),
      F("POST", "/restore/meta", nullptr, Check::kLoginGroupWrite),
      F("GET", "/upload/history", api::FileUploadHistory),
      F("GET", "/download/history", api::FileDownloadHistory),
      F("POST", "/chunk/sfs/start", stratafs::sfschunk::Start, Check::kLoginGroupWrite),
      F("POST", "/chunk/sfs/upload", stratafs::sfschunk::Upload, Check::kLoginGroupWrite),
      F("POST", "/chunk/sfs/concat", stratafs::sfschunk::Concat, Check::kLoginGroupWrite),
      F("POST", "/chunk/sfs/abort", stratafs::sfschunk::Abort, Check::kLoginGroupWrite),
  };
  // Paths live as long as the table: kept in a deque (whose elements never move) that
  // is never freed.
  static auto* paths = new std::deque<std::string>();
  for (const auto& r : routes) {
    paths->push_back("/tvl/v2/fs" + std::string(r.path));
    rows.push_back(Row{r.method, paths->back(), {}, {r.level}, "", r.handler, "", r.where});
  }
  for (const auto& r : own) {
    paths->push_back("/tvl/v2/fs" + std::string(r.path));
    // The metadata restore is the OS service's own: forwarded whole.
    std::string_view os = r.handler ? "" : "/os/storage/restore/meta";
    rows.push_back(Row{r.method, paths->back(), {}, {r.level}, os, r.handler, "", r.where});
  }
  for (const auto& r : routes) {
    paths->push_back("/tvl/v2/app/fs" + std::string(r.path));
    rows.push_back(Row{r.method, paths->back(), {}, {Check::kAppGate}, "", r.handler, "", r.where});
  }
}

}  // namespace tvl::core::tvlcore
