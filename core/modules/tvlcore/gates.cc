// The app gate, wired to the core's token check, PIN passes, group rights and OAuth2
// provider, and the request decoder and reply encoder of signed requests.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/natsasync/base64.h"
#include "core/internal/gateway/apps.h"
#include "core/internal/log/log.h"
#include "core/internal/verifier/gateway_accounts.h"
#include "core/modules/pkg/route.h"
#include "core/modules/pkg/settings.h"
#include "core/modules/tvlcore/middleware.h"
#include "core/modules/tvlcore/routes_auth.h"
#include "core/modules/tvlcore/tvlcore.h"
#include "core/modules/tvlencrypt/v1/tvlencrypt.h"
#include "core/modules/tvlverifier/tvlverifier.h"

namespace tvl::core::tvlcore {
namespace {

std::string Full(std::string_view name) { return "http.handlers." + std::string(name); }

// Looked up on each call, so the hooks below use whatever verifier the check environment holds at
// that time.
verifier::Verifier& V() {
  auto* v = GetCheckEnv().verifier;
  return v ? *v : verifier::Default();
}

// The gate reaches the provider on the core's own plain listener over loopback.
std::string TokenURL() {
  const char* listen = std::getenv(std::string(pkg::kEnvHttpListen).c_str());
  int port = 40100;
  if (listen && *listen) {
    if (auto hp = pkg::ParseListen(listen)) port = hp->second;
  }
  return "http://127.0.0.1:" + std::to_string(port) + std::string(auth::kPathToken);
}

}  // namespace

// Fills a local GateEnv and installs it in one step at the end. A key that cannot be loaded is
// logged and does not stop the set-up.
void SetUpAppGate() {
  tvlverifier::GateEnv env;
  if (auto key = pkg::LoadOrCreateAesKey()) {
    if (auto raw = natsasync::Base64Decode(*key)) env.aes_key = *raw;
  } else {
    log::Errorf("app gate: {}", key.error().msg);
  }
  env.validate_login = [](const std::string& t, const std::string& d) { return V().ValidateToken(t, d); };
  env.space_pass = [](const osentity::UserGroupNamespace& ugn, std::string_view d) {
    return V().CheckSpaceValidity(ugn, d);
  };
  env.group_perm = [](const osentity::UserGroupNamespace& ugn) {
    return V().CheckGroupSpacePerm(ugn, verifier::kPermRead | verifier::kPermWrite | verifier::kPermDelete);
  };
  // The provider is fetched per call because it may not be there yet when the gate is set up;
  // until then the caller gets an error. A refused bearer passes its error on unchanged, an
  // accepted one gives just the user id.
  env.bearer_user = [](std::string_view authz, std::string_view app) -> Result<std::string> {
    auto* p = OAuthProvider();
    if (!p) return Err(Error("oauth2 provider is not ready"));
    auto row = p->ValidateBearer(authz, "", app);
    if (!row) return std::unexpected(row.error());
    return row->UserID;
  };
  env.lookup_app = gateway::GetAppInfoByUser;
  env.client_secret = AppClientSecret;
  // Computed once here: a later change of the listen variable does not reach the gate.
  env.token_url = TokenURL();
  tvlverifier::SetGateEnv(std::move(env));
}

void RegisterGates(web::modserver::Registry& reg) {
  // Comes before the handler constructors are registered, so that one called through the registry
  // finds its environment in place.
  SetUpAppGate();
  reg.Handler(Full(pkg::kModAppGate), tvlverifier::NewTvlVerifier);
  reg.Handler(Full(pkg::kModDecoder), tvlencrypt::NewDecoder);
  reg.Handler(Full(pkg::kModEncoder), tvlencrypt::NewEncoder);
}

}  // namespace tvl::core::tvlcore
