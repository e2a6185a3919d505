// The WebDAV shares: the process-wide table of running shares, their ids and
// credentials, each share's route in the embedded server's configuration, the stored
// rows in the owner space's key-value table and their restore at start.
//
//   tvlwebdav::InitWebDavApp(spaces);            // the start-up's background task
//   auto* h = tvlwebdav::Holder();               // null until then
//   WebdavSrv s;
//   s.UGN = caller;
//   s.PUFI = "/ufi/pool-raw/syspool/docs";
//   h->StartSrv(s, false);                       // new id and credentials, stored
//
// A share is its route: group = its id, the paths "/webdav/<id>/*" and "/webdav/<id>",
// basic authentication with the generated user name and the Base64 text of the
// password's bcrypt hash, then the "tvl_webdav" module. The plain password lives only
// in the table (the list shows it to the owner); its stored row keeps it sealed under
// the device key ("passwordSealed", in place of "password").
//
// The table's mutex guards the map only; it is never held across a database call, a
// route change or a notice. Route changes are serialised by the server host.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/osentity/owner_triple.h"
#include "common/tvlerrors/error.h"
#include "core/modules/pkg/route.h"
#include "core/modules/tvlwebdav/module.h"

namespace tvl::tvlwebdav {

using UGN = osentity::UserGroupNamespace;

// The stored rows: app code, key type; the key is the share's id.
inline constexpr std::string_view kAppCode = "webdav-app";
inline constexpr std::string_view kKeyType = "webdav-persist";
// The core server's HTTP port, which the local address names.
inline constexpr int kLocalPort = 40100;

inline constexpr std::string_view kErrNoSrv = "不存在Webdav服务";
inline constexpr std::string_view kErrNoTable = "当前未有WebDav服务";
inline constexpr std::string_view kErrNetwork = "获取网络信息失败";
inline constexpr std::string_view kErrEmptyId = "id不能为空";

// One share, under the JSON keys it is listed with.
struct WebdavSrv {
  std::string Id;                // "id": 8 lower-case hex digits
  std::string GenerateUsername;  // "username": owner's user name, ".", 3 digits
  std::string GeneratePassword;  // "password": 6 digits
  osentity::UserGroupNamespace UGN;  // "ugn": the space that owns the share
  std::string PUFI;              // "pufi": the shared folder
  // "localURLs": set by the list, kept in the table only; null when unknown.
  std::optional<std::vector<std::string>> LocalURLs;
};
void to_json(nlohmann::json& j, const WebdavSrv& s);
void from_json(const nlohmann::json& j, WebdavSrv& s);

// The stored form of a share (password sealed, no local URLs) and back. Errors: the
// device key or the cipher fails, the JSON is no share record.
Result<nlohmann::json> SealSrv(const WebdavSrv& s);
Result<WebdavSrv> OpenSrv(const nlohmann::json& stored);

// The id of a share: the first 8 hex digits of XXH3-64 (seed 0) over user name +
// owner "-" namespace + PUFI, the hash's bytes least significant first.
std::string ShareId(const std::string& gen_username, const UGN& ugn, const std::string& pufi);

// bcrypt at cost 10, then standard Base64 with "=" fill.
Result<std::string> hashBase64Password(std::string_view password);

// The route of a share's module settings (gen_password holds what the route is to
// carry: the Base64 hash, never the plain password).
std::vector<core::pkg::Route> decorateWebdavRoute(const ServerWebdavModules& m);

class SrvHolderStruct {
 public:
  // Starts a share. A new one (restore false) first gets its id, user name and
  // password (an id of a running share is drawn again) and is stored after its
  // route is in; a refused route changes nothing. The owner is told on a
  // background task, on restore too.
  Status StartSrv(WebdavSrv s, bool restore);
  // Removes the share's route, then its table entry and stored row (a failure of the
  // latter is logged only).
  Status StopSrv(const WebdavSrv& s);
  // The running shares of the space with their local addresses. Errors:
  // "获取网络信息失败" when the OS service gives no interfaces.
  Result<std::vector<WebdavSrv>> GetCacheSrvByUGN(const UGN& ugn);
  // The share of that id when the space owns it.
  std::optional<WebdavSrv> Find(const std::string& id, const UGN& ugn);

  // The start-up's restore: every stored share of the spaces, in their order.
  void Restore(const std::vector<UGN>& spaces);

 private:
  void save(const WebdavSrv& s);
  Status remove(const UGN& ugn, const std::string& id, bool keep_in_table = false);
  std::vector<WebdavSrv> getAllWebdavConfs(const std::vector<UGN>& spaces);
  std::vector<WebdavSrv> getRestoreSrvsByUGN(const UGN& ugn);
  void doRestore(const std::vector<WebdavSrv>& srvs);
  // Draws credentials and an id that no running or starting share has; the id stays
  // reserved until Release.
  void Generate(WebdavSrv& s);
  void Release(const std::string& id);

  std::mutex srvsMu;
  std::map<std::string, WebdavSrv> srvs;
  std::set<std::string> starting_;
};

// The table, created by InitWebDavApp; null before.
SrvHolderStruct* Holder();
// Creates the table (once per process; a second call restores into the same table)
// and restores the stored shares of the spaces.
void InitWebDavApp(const std::vector<UGN>& spaces);

}  // namespace tvl::tvlwebdav
