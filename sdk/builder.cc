/*
 * Makes an app record for a host process from an app code and the OS service's answer.
 * NewAppBuilder does the steps that can fail and WithNC adds the connection; Build comes last, so
 * that the app is published with its connection in place.
 */
#include "sdk/builder.h"

#include "sdk/internal/gateway/gateway.h"
#include "sdk/restclient/address.h"
#include "sdk/restclient/app_info.h"
#include "sdk/restclient/client.h"
#include "sdk/utils/utils.h"

namespace tvl::sdk {

AppBuilder NewAppBuilder(std::string app_code) {
  restclient::InitHttpClient();
  if (app_code.empty()) app_code = restclient::Getenv(gateway::kEnvAppCode).value_or("");
  if (app_code.empty()) throw utils::StartupError(std::string(kAppCodeEmpty));
  restclient::SetAppIdentity(app_code, restclient::Getenv(gateway::kEnvCredential).value_or(""));
  auto info = restclient::GetAppInfo(app_code);
  if (!info) throw utils::StartupError(info.error().msg);
  AppBuilder b;
  b.app_ = std::make_shared<AppStruct>();
  // Moved from only here, after the identity and record calls have used it.
  b.app_->AppCode = std::move(app_code);
  b.app_->app_info_ = std::move(*info);
  b.app_->Ability = std::make_shared<sdk::Ability>();
  return b;
}

AppBuilder& AppBuilder::WithNC(natsasync::Connection nc) {
  app_->nc_ = std::move(nc);
  return *this;
}

void AppBuilder::Build() { detail::SetApp(app_); }

}  // namespace tvl::sdk
