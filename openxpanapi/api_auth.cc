/*
 * Makes three OAuth calls over GET: one for a device code, one that trades the code for a token,
 * and one that renews a token. A method of AuthApiService starts a request that carries the
 * context and a pointer back to the service. Setters fill in its fields, and Execute passes the
 * request to the service's matching Execute method. That method gathers the query parameters and
 * leaves the rest to detail::Call. The service must outlive the requests it hands out.
 */
#include "openxpanapi/api_auth.h"

#include "openxpanapi/operation.h"

namespace tvl::openapi {

namespace {

// Shared by the three operations, which all ask for a JSON answer.
const std::vector<std::string> kAcceptJSON{"application/json; charset=UTF-8"};

}  // namespace

TVL_OPENAPI_SETTER(ApiOauthTokenDeviceCodeRequest, ClientId, std::string, clientId_)
TVL_OPENAPI_SETTER(ApiOauthTokenDeviceCodeRequest, Scope, std::string, scope_)
TVL_OPENAPI_SETTER(ApiOauthTokenDeviceTokenRequest, Code, std::string, code_)
TVL_OPENAPI_SETTER(ApiOauthTokenDeviceTokenRequest, ClientId, std::string, clientId_)
TVL_OPENAPI_SETTER(ApiOauthTokenDeviceTokenRequest, ClientSecret, std::string, clientSecret_)
TVL_OPENAPI_SETTER(ApiOauthTokenRefreshTokenRequest, RefreshToken, std::string, refreshToken_)
TVL_OPENAPI_SETTER(ApiOauthTokenRefreshTokenRequest, ClientId, std::string, clientId_)
TVL_OPENAPI_SETTER(ApiOauthTokenRefreshTokenRequest, ClientSecret, std::string, clientSecret_)

APIResult<OauthTokenDeviceCodeResponse> ApiOauthTokenDeviceCodeRequest::Execute() const {
  return ApiService->OauthTokenDeviceCodeExecute(*this);
}
APIResult<OauthTokenDeviceTokenResponse> ApiOauthTokenDeviceTokenRequest::Execute() const {
  return ApiService->OauthTokenDeviceTokenExecute(*this);
}
APIResult<OauthTokenRefreshTokenResponse> ApiOauthTokenRefreshTokenRequest::Execute() const {
  return ApiService->OauthTokenRefreshTokenExecute(*this);
}

// The request is built from the context and the bare service pointer alone; no parameter is set
// yet and nothing is sent before Execute.
ApiOauthTokenDeviceCodeRequest AuthApiService::OauthTokenDeviceCode(Context ctx) { return {std::move(ctx), this}; }
ApiOauthTokenDeviceTokenRequest AuthApiService::OauthTokenDeviceToken(Context ctx) { return {std::move(ctx), this}; }
ApiOauthTokenRefreshTokenRequest AuthApiService::OauthTokenRefreshToken(Context ctx) {
  return {std::move(ctx), this};
}

APIResult<OauthTokenDeviceCodeResponse> AuthApiService::OauthTokenDeviceCodeExecute(
    const ApiOauthTokenDeviceCodeRequest& r) {
  detail::Params p;
  detail::Add(p.query, "client_id", r.clientId_);
  detail::Add(p.query, "scope", r.scope_);
  // The fixed parameters stand in the path, the caller's in the query list. The pairs of has_value
  // and name tell Call which required fields were set, under their field names (clientId) and not
  // their query names (client_id).
  return detail::Call<OauthTokenDeviceCodeResponse>(
      *client, r.ctx_.get(),
      {kOpDeviceCode, "GET", "/oauth/2.0/device/code?response_type=device_code&openapi=xpansdk", {}, kAcceptJSON},
      {{r.clientId_.has_value(), "clientId"}, {r.scope_.has_value(), "scope"}}, std::move(p));
}

APIResult<OauthTokenDeviceTokenResponse> AuthApiService::OauthTokenDeviceTokenExecute(
    const ApiOauthTokenDeviceTokenRequest& r) {
  detail::Params p;
  detail::Add(p.query, "code", r.code_);
  detail::Add(p.query, "client_id", r.clientId_);
  detail::Add(p.query, "client_secret", r.clientSecret_);
  // Uses the same /oauth/2.0/token path as the refresh call; grant_type in the path and the code
  // parameter tell them apart.
  return detail::Call<OauthTokenDeviceTokenResponse>(
      *client, r.ctx_.get(),
      {kOpDeviceToken, "GET", "/oauth/2.0/token?grant_type=device_token&openapi=xpansdk", {}, kAcceptJSON},
      {{r.code_.has_value(), "code"},
       {r.clientId_.has_value(), "clientId"},
       {r.clientSecret_.has_value(), "clientSecret"}},
      std::move(p));
}

APIResult<OauthTokenRefreshTokenResponse> AuthApiService::OauthTokenRefreshTokenExecute(
    const ApiOauthTokenRefreshTokenRequest& r) {
  // Differs from the device token call in sending refresh_token instead of code, with the same
  // client id and secret. The parameters are moved into Call, so nothing may use them afterwards.
  detail::Params p;
  detail::Add(p.query, "refresh_token", r.refreshToken_);
  detail::Add(p.query, "client_id", r.clientId_);
  detail::Add(p.query, "client_secret", r.clientSecret_);
  return detail::Call<OauthTokenRefreshTokenResponse>(
      *client, r.ctx_.get(),
      {kOpRefreshToken, "GET", "/oauth/2.0/token?grant_type=refresh_token&openapi=xpansdk", {}, kAcceptJSON},
      {{r.refreshToken_.has_value(), "refreshToken"},
       {r.clientId_.has_value(), "clientId"},
       {r.clientSecret_.has_value(), "clientSecret"}},
      std::move(p));
}

}  // namespace tvl::openapi
