/*
 * Fetches an app's record from the OS service and folds the reply envelope into a Result: success
 * without data becomes an error, and any other code is logged and passed on by its message.
 */
#include "sdk/restclient/app_info.h"

#include "common/tvlerrors/codes.h"
#include "sdk/log/log.h"
#include "sdk/restclient/address.h"
#include "sdk/restclient/client.h"

namespace tvl::sdk::restclient {

Result<dto::AppRegisterInfo> GetAppInfo(const std::string& app_code) {
  auto r = GetRequest<dto::AppRegisterInfo>(std::nullopt, GetOSServiceURL() + "/app/info", {{"appCode", app_code}});
  if (r.Code == codes::kSuccess) {
    if (!r.Data) return Err(std::string(kAppNotExist));
    return std::move(*r.Data);
  }
  log::Errorf("GetAppInfo err: {}", r.Msg);
  return Err(r.Msg);
}

}  // namespace tvl::sdk::restclient
