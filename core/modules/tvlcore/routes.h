// The core API's route table: one row per route, with its method, full path, own
// checks, the group checks it receives at registration and its handler (a forward to
// its OS route, or the handler itself). A row whose handler is not in this build
// answers "A00404" "not found" behind its checks.
//
// Registration builds each route's whole chain from its row, in this order: crash
// recovery, the own checks, the power-save interceptor (acting only in mode 99, read
// per request), the network check, the group checks, the handler. The identity headers
// a client sent are stripped before any of them (application middleware).
//
// A login row addressed to a group space ("x-namespace" of one) needs the caller's
// bits on it: read at least, write on the rows that change something in the space
// (files, transcodes, events, sync spaces, tasks, downloads, key-values, apps,
// cameras, notices, LAN shares, mounts), remove where a row removes files.
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "common/web/app.h"

namespace tvl::core::tvlcore {

// The checks a row can carry.
enum class Check {
  kLogin,
  kLoginAdmin,
  kLoginNoPin,
  kLoginGroupRead,
  kLoginGroupWrite,
  kLoginGroupDelete,
  kLoginGroupOpenFlags,  // the file open: write for flags that change the file, else read
  kNotAbnormal,
  kOneAtATime,
  kRemoteCaller,
  kAppGate,
  kShareCode,
  kShareCodeNoVerify,
  kOnceLink,
};

struct Row {
  std::string_view method;
  std::string_view path;
  std::vector<Check> own;
  std::vector<Check> group;
  std::string_view os_path;  // forward target; "" when `handler` serves the row
  web::Handler handler;      // empty: not in this build (answers NotFound)
  // The method the forward sends when the OS route takes another one than the row
  // (its query goes along; a GET carries no body); "" sends the request's own.
  std::string_view os_method = "";
  // The row's place in its file, shown by the route listing.
  std::source_location where = std::source_location::current();
};

// The method a forward row sends to its OS route.
std::string_view ForwardMethod(const Row& r);

// Why a route asks for no login: the routes of the table that carry none of the
// login checks, each with its reason.
struct PublicRoute {
  std::string_view method;
  std::string_view path;
  std::string_view reason;
};

// The whole table, in registration order.
const std::vector<Row>& RouteTable();
// The public routes of the table, in one place.
const std::vector<PublicRoute>& PublicRoutes();

// True when a check is one of the login checks; AdminCheck for the administrator one.
bool IsLoginCheck(Check c);
bool RowNeedsLogin(const Row& r);
bool RowNeedsAdmin(const Row& r);

// The handler of a check, named for the route listing as the check is ("LoginAdmin").
web::Handler HandlerOf(Check c);
std::string_view CheckName(Check c);

// Registers every row of the table on the application.
void RegisterRoutes(web::App& app);
// Registers `rows` (the table's, or a copy of it) the same way: each row's chain is
// built from its checks; a duplicate method and path refuses (std::logic_error).
void RegisterRows(web::App& app, const std::vector<Row>& rows);

// The rows of each group file.
void AppendDeviceRows(std::vector<Row>& rows);
void AppendUserRows(std::vector<Row>& rows);
void AppendFsRows(std::vector<Row>& rows);
void AppendStorageRows(std::vector<Row>& rows);
void AppendNetRows(std::vector<Row>& rows);
void AppendV2Rows(std::vector<Row>& rows);
// The public routes of the storage, network and /tvl/v2 rows.
void AppendPublicRoutesOfMoreRows(std::vector<PublicRoute>& routes);
void AppendFileRows(std::vector<Row>& rows);
void AppendShareRows(std::vector<Row>& rows);

}  // namespace tvl::core::tvlcore
