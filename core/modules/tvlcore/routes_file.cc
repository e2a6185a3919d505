// The rows of the handle-based file routes: under "/tvl/v2/file" behind the login
// check with each route's group-space level (the open's follows its flags: a handle
// that may write needs write), and their twins under "/tvl/v2/app/file" behind the
// app gate.
#include <deque>

#include "core/modules/tvlcore/cmd/stratafs/handle_routes.h"
#include "core/modules/tvlcore/routes.h"

namespace tvl::core::tvlcore {

void AppendFileRows(std::vector<Row>& rows) {
  namespace api = stratafs::sfsapi;
  struct Route {
    std::string_view method, path;
    web::Handler handler;
    Check level = Check::kLoginGroupRead;
  };
  const Route routes[] = {
      {"GET", "/open", api::FileOpen, Check::kLoginGroupOpenFlags},
      {"POST", "/close", api::FileClose},
      {"GET", "/read", api::FileRead},
      {"GET", "/read/at", api::FileReadAt},
      {"POST", "/seek", api::FileSeek},
      {"GET", "/name", api::FileName},
      {"GET", "/readdir", api::FileReaddir},
      {"GET", "/readdirnames", api::FileReaddirnames},
      {"GET", "/stat", api::FileStat},
      {"POST", "/write", api::FileWrite, Check::kLoginGroupWrite},
      {"POST", "/write/at", api::FileWriteAt, Check::kLoginGroupWrite},
      {"POST", "/sync", api::FileSync, Check::kLoginGroupWrite},
      {"POST", "/truncate", api::FileTruncate, Check::kLoginGroupWrite},
      {"POST", "/write/string", api::FileWriteString, Check::kLoginGroupWrite},
  };
  // Paths live as long as the table: kept in a deque that is never freed.
  static auto* paths = new std::deque<std::string>();
  for (const auto& r : routes) {
    paths->push_back("/tvl/v2/file" + std::string(r.path));
    rows.push_back(Row{r.method, paths->back(), {}, {r.level}, "", r.handler});
  }
  for (const auto& r : routes) {
    paths->push_back("/tvl/v2/app/file" + std::string(r.path));
    rows.push_back(Row{r.method, paths->back(), {}, {Check::kAppGate}, "", r.handler});
  }
}

}  // namespace tvl::core::tvlcore
