// The rows of the handle-based file routes: under "/tvl/v2/file" behind the login
// check with each route's group-space level (the open's follows its flags: a handle
// that may write needs write), and their twins under "/tvl/v2/app/file" behind the
// app gate.
#include <deque>
#include <source_location>

#include "core/modules/tvlcore/cmd/stratafs/handle_routes.h"
#include "core/modules/tvlcore/routes.h"

namespace tvl::core::tvlcore {

void AppendFileRows(std::vector<Row>& rows) {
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
      F("GET", "/open", api::FileOpen, Check::kLoginGroupOpenFlags),
      F("POST", "/close", api::FileClose),
      F("GET", "/read", api::FileRead),
      F("GET", "/read/at", api::FileReadAt),
      F("POST", "/seek", api::FileSeek),
      F("GET", "/name", api::FileName),
      F("GET", "/readdir", api::FileReaddir),
      F("GET", "/readdirnames", api::FileReaddirnames),
      F("GET", "/stat", api::FileStat),
      F("POST", "/write", api::FileWrite, Check::kLoginGroupWrite),
      F("POST", "/write/at", api::FileWriteAt, Check::kLoginGroupWrite),
      F("POST", "/sync", api::FileSync, Check::kLoginGroupWrite),
      F("POST", "/truncate", api::FileTruncate, Check::kLoginGroupWrite),
      F("POST", "/write/string", api::FileWriteString, Check::kLoginGroupWrite),
  };
  // Paths live as long as the table: kept in a deque that is never freed.
  static auto* paths = new std::deque<std::string>();
  for (const auto& r : routes) {
    paths->push_back("/tvl/v2/file" + std::string(r.path));
    rows.push_back(Row{r.method, paths->back(), {}, {r.level}, "", r.handler, "", r.where});
  }
  for (const auto& r : routes) {
    paths->push_back("/tvl/v2/app/file" + std::string(r.path));
    rows.push_back(Row{r.method, paths->back(), {}, {Check::kAppGate}, "", r.handler, "", r.where});
  }
}

}  // namespace tvl::core::tvlcore
