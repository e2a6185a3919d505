// The provider's page and OAuth2 routes on the core's web application:
// GET "/tvl/auth", POST "/tvl/oauth/authorize", GET and POST "/tvl/oauth/token".
// They carry no login check of the route tables; crash recovery, the power-save
// interceptor and the network check run ahead of them.
//
// The provider is built on first use, in system mode 3 once the core's database pool
// is open (its table is migrated then); until it is, the authorize and token routes
// answer "A00500" and the page route still renders.
#pragma once

#include <functional>
#include <string>

#include "common/osentity/notify.h"
#include "common/tvlerrors/error.h"
#include "common/web/app.h"
#include "core/internal/auth/server.h"

namespace tvl::core::tvlcore {

// What the routes use from outside; each empty member takes the production default.
struct AuthEnv {
  auth::OAuthServer* provider = nullptr;  // default: built on first use
  std::function<Result<osentity::AppInfo>(std::string_view app_code)> lookup_app;  // default: gateway::GetAppInfoByUser
  std::function<Result<std::string>(const std::string& token, const std::string& device)> validate_login;  // verifier
};
void SetAuthEnv(AuthEnv env);

// The client secret of an app: its app credential under the device's key (0600).
Result<std::string> AppClientSecret(std::string_view app_code);
// The provider in use, or nullptr while it cannot be built.
auth::OAuthServer* OAuthProvider();

// Registers the four routes on the application's root.
void RegistryAuthPage(web::App& app);

}  // namespace tvl::core::tvlcore
