/*
 * Turns the route table into handler chains on the web application. RouteTable gathers the rows
 * once and keeps them; RegisterRows goes through them in order, refuses a duplicate and builds one
 * chain per row, with HandlerOf turning each check value into a named handler. Other functions
 * answer questions about a row or a check, such as whether it needs a login. A new check has to be
 * added to the switches here as well as to the enum.
 */
#include "core/modules/tvlcore/routes.h"

#include <set>
#include <stdexcept>

#include "core/internal/tarvehttp/forward.h"
#include "core/modules/tvlcore/cmd/stratafs/handle_routes.h"
#include "core/modules/tvlcore/middleware.h"
#include "core/modules/tvlcore/share.h"

namespace tvl::core::tvlcore {

const std::vector<Row>& RouteTable() {
  // Built on the first call; the language guarantees that concurrent first calls build it once.
  // The order of the Append calls is the order of registration.
  static const std::vector<Row>* rows = [] {
    auto* r = new std::vector<Row>();  // read-only after start, kept until exit
    AppendDeviceRows(*r);
    AppendUserRows(*r);
    AppendStorageRows(*r);
    AppendNetRows(*r);
    AppendFsRows(*r);
    AppendV2Rows(*r);
    AppendFileRows(*r);
    AppendShareRows(*r);
    return r;
  }();
  return *rows;
}

bool IsLoginCheck(Check c) {
  switch (c) {
    case Check::kLogin:
    case Check::kLoginAdmin:
    case Check::kLoginNoPin:
    case Check::kLoginGroupRead:
    case Check::kLoginGroupWrite:
    case Check::kLoginGroupDelete:
    case Check::kLoginGroupOpenFlags:
      return true;
    // A check not listed above counts as no login, so a new login check must be added there or
    // RowNeedsLogin will not see it.
    default:
      return false;
  }
}

bool RowNeedsLogin(const Row& r) {
  for (auto c : r.own) if (IsLoginCheck(c)) return true;
  for (auto c : r.group) if (IsLoginCheck(c)) return true;
  return false;
}

std::string_view ForwardMethod(const Row& r) { return r.os_method.empty() ? r.method : r.os_method; }

bool RowNeedsAdmin(const Row& r) {
  for (auto c : r.own) if (c == Check::kLoginAdmin) return true;
  for (auto c : r.group) if (c == Check::kLoginAdmin) return true;
  return false;
}

std::string_view CheckName(Check c) {
  switch (c) {
    case Check::kLogin: return "Login";
    case Check::kLoginAdmin: return "LoginAdmin";
    case Check::kLoginNoPin: return "LoginNoPin";
    case Check::kLoginGroupRead: return "LoginGroupRead";
    case Check::kLoginGroupWrite: return "LoginGroupWrite";
    case Check::kLoginGroupDelete: return "LoginGroupDelete";
    case Check::kLoginGroupOpenFlags: return "LoginGroupOpenFlags";
    case Check::kNotAbnormal: return "NotAbnormal";
    case Check::kOneAtATime: return "OneAtATime";
    case Check::kRemoteCaller: return "RemoteCaller";
    case Check::kAppGate: return "AppGate";
    case Check::kShareCode: return "ShareCode";
    case Check::kShareCodeNoVerify: return "ShareCodeNoVerify";
    case Check::kOnceLink: return "OnceLink";
  }
  throw std::logic_error("unknown check");
}

namespace {

web::Handler CheckHandler(Check c) {
  switch (c) {
    case Check::kLogin: return Verify();
    case Check::kLoginAdmin: return Verify({WithAdminUserVerify()});
    case Check::kLoginNoPin: return Verify({NoSpacePinCodeVerify()});
    case Check::kLoginGroupRead: return Verify({WithGroupSpacePermVerify(1)});
    case Check::kLoginGroupWrite: return Verify({WithGroupSpacePermVerify(2)});
    case Check::kLoginGroupDelete: return Verify({WithGroupSpacePermVerify(4)});
    // The group checks above ask for a fixed value each; here a function is passed instead, so the
    // level can depend on the request.
    case Check::kLoginGroupOpenFlags: return Verify({WithGroupSpacePermOf(stratafs::sfsapi::OpenLevel)});
    case Check::kNotAbnormal: return AbnormalChecker();
    case Check::kOneAtATime: return SerializeRequest();
    case Check::kRemoteCaller: return VerifyEncryptUUID();
    case Check::kAppGate: return AppVerify();
    case Check::kShareCode: return ShareVerify(false);
    case Check::kShareCodeNoVerify: return ShareVerify(true);
    case Check::kOnceLink: return OnceShareVerify();
  }
  throw std::logic_error("unknown check");
}

}  // namespace

web::Handler HandlerOf(Check c) { return web::Named(std::string(CheckName(c)), CheckHandler(c)); }

void RegisterRoutes(web::App& app) { RegisterRows(app, RouteTable()); }

void RegisterRows(web::App& app, const std::vector<Row>& rows) {
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const Row& row : rows) {
    // The key is method plus path, so GET and POST may share a path. A duplicate throws midway,
    // when the rows before it are already registered.
    if (!seen.emplace(row.method, row.path).second) {
      throw std::logic_error("route registered twice: " + std::string(row.method) + " " + std::string(row.path));
    }
    std::vector<web::Handler> chain;
    chain.push_back(TarveRecover());
    // A row with own {kLogin} and group {kNotAbnormal} gets recovery, Login, standby, network,
    // NotAbnormal and then its handler.
    for (auto c : row.own) chain.push_back(HandlerOf(c));
    chain.push_back(StandbyRecovery());
    chain.push_back(NetVerify());
    for (auto c : row.group) chain.push_back(HandlerOf(c));
    // A forward target wins over a handler if a row has both.
    if (!row.os_path.empty()) {
      // ForwardMethod only feeds the displayed name; the forward gets `os_method` itself, where ""
      // keeps the request's own method.
      chain.push_back(web::Named("forward " + std::string(ForwardMethod(row)) + " " + std::string(row.os_path),
                                 tarvehttp::Forward(row.os_path, row.os_method)));
    } else if (row.handler) {
      chain.push_back(row.handler);
    } else {
      chain.push_back(web::Named("not built", NotFound));
    }
    app.Handle(row.method, row.path, std::move(chain), row.where);
  }
}

}  // namespace tvl::core::tvlcore
