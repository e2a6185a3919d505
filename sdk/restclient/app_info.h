// The app's registration record at the OS service.
#pragma once

#include <string>
#include <string_view>

#include "common/tvlerrors/error.h"
#include "sdk/dto/dto.h"

namespace tvl::sdk::restclient {

inline constexpr std::string_view kAppNotExist = "app not exist";

// GET GetOSServiceURL() + "/app/info" with the query "appCode". Success with data: the
// record. Success without data (the OS service knows no such app): the error "app not
// exist", not logged. Any other code: logs "GetAppInfo err: <msg>" at error and fails
// with the msg (the OS service's own message, or the REST client's "远程调用错误:...").
// The record's "appDSN" is never logged.
Result<dto::AppRegisterInfo> GetAppInfo(const std::string& app_code);

}  // namespace tvl::sdk::restclient
