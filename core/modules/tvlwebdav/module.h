// The WebDAV handler module "http.handlers.tvl_webdav": one instance serves one share,
// the folder a serialised UFI names in a space's storage, below "/webdav/" + its id.
// A GET on a folder of pool storage answers the folder's "Index of" page; every other
// request goes to the WebDAV protocol handler. Authentication is the business of the
// handler in front of it in the share's route.
//
// Provisioning never mounts: a load re-provisions every share, and one share whose
// storage has gone must not make the whole configuration fail. The storage is mounted
// by the first request (503 while that fails). Every provisioning makes a new lock
// system and a new dead-property store, so both end with the instance.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/osentity/owner_triple.h"
#include "common/ufi/ufi.h"
#include "common/web/modserver/module.h"
#include "core/modules/tvlwebdav/davfs.h"
#include "core/modules/tvlwebdav/handler.h"

namespace tvl::tvlwebdav {

inline constexpr std::string_view kModuleName = "http.handlers.tvl_webdav";
inline constexpr std::string_view kHandlerName = "tvl_webdav";
inline constexpr std::string_view kURLRoot = "/webdav/";
inline constexpr std::string_view kErrIncomplete = "webdav参数不全";

class ServerWebdavModules : public web::modserver::Handler {
 public:
  // The settings, under their JSON keys.
  std::string Id;                // "id"
  std::string GenerateUsername;  // "gen_username"
  std::string GeneratePassword;  // "gen_password"
  std::string Username;          // "username"
  std::string GroupName;         // "groupname"
  std::string Namespace;         // "namespace"
  std::string PUFI;              // "pufi"

  Status Provision(const nlohmann::json& settings, web::modserver::ProvisionContext& pc) override;
  Status Validate() override;
  web::modserver::Outcome Serve(web::modserver::Exchange& ex) override;

 private:
  osentity::UserGroupNamespace ugn_;
  ufi::UFI pufi_;
  std::string prefix_;
  std::shared_ptr<WebdavFS> fs_;
  std::unique_ptr<DavHandler> handler_;
};

// Registers the module.
void Register(web::modserver::Registry& reg);

}  // namespace tvl::tvlwebdav
