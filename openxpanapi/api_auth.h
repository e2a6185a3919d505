// The OAuth operations: the device-code login and the token refresh.
//
//   auto r = client->AuthApi->OauthTokenDeviceCode(nullptr).ClientId(key).Scope("basic,netdisk").Execute();
#pragma once

#include <optional>
#include <string>

#include "openxpanapi/client.h"
#include "openxpanapi/models.h"

namespace tvl::openapi {

class ApiOauthTokenDeviceCodeRequest;
class ApiOauthTokenDeviceTokenRequest;
class ApiOauthTokenRefreshTokenRequest;

struct AuthApiService : service {
  // A fresh request record bound to this service and the context (may be null).
  ApiOauthTokenDeviceCodeRequest OauthTokenDeviceCode(Context ctx);
  ApiOauthTokenDeviceTokenRequest OauthTokenDeviceToken(Context ctx);
  ApiOauthTokenRefreshTokenRequest OauthTokenRefreshToken(Context ctx);

  // GET "/oauth/2.0/device/code?response_type=device_code&openapi=xpansdk" on the OAuth
  // host. Required: clientId, scope.
  APIResult<OauthTokenDeviceCodeResponse> OauthTokenDeviceCodeExecute(const ApiOauthTokenDeviceCodeRequest& r);
  // GET "/oauth/2.0/token?grant_type=device_token&openapi=xpansdk". Required: code,
  // clientId, clientSecret.
  APIResult<OauthTokenDeviceTokenResponse> OauthTokenDeviceTokenExecute(const ApiOauthTokenDeviceTokenRequest& r);
  // GET "/oauth/2.0/token?grant_type=refresh_token&openapi=xpansdk". Required:
  // refreshToken, clientId, clientSecret.
  APIResult<OauthTokenRefreshTokenResponse> OauthTokenRefreshTokenExecute(const ApiOauthTokenRefreshTokenRequest& r);
};

class ApiOauthTokenDeviceCodeRequest {
 public:
  ApiOauthTokenDeviceCodeRequest(Context ctx, AuthApiService* s) : ctx_(std::move(ctx)), ApiService(s) {}
  // Query "client_id".
  ApiOauthTokenDeviceCodeRequest ClientId(std::string v) const;
  // Query "scope".
  ApiOauthTokenDeviceCodeRequest Scope(std::string v) const;
  APIResult<OauthTokenDeviceCodeResponse> Execute() const;

 private:
  friend struct AuthApiService;
  Context ctx_;
  AuthApiService* ApiService;
  std::optional<std::string> clientId_, scope_;
};

class ApiOauthTokenDeviceTokenRequest {
 public:
  ApiOauthTokenDeviceTokenRequest(Context ctx, AuthApiService* s) : ctx_(std::move(ctx)), ApiService(s) {}
  // Query "code": the device code.
  ApiOauthTokenDeviceTokenRequest Code(std::string v) const;
  ApiOauthTokenDeviceTokenRequest ClientId(std::string v) const;
  ApiOauthTokenDeviceTokenRequest ClientSecret(std::string v) const;
  APIResult<OauthTokenDeviceTokenResponse> Execute() const;

 private:
  friend struct AuthApiService;
  Context ctx_;
  AuthApiService* ApiService;
  std::optional<std::string> code_, clientId_, clientSecret_;
};

class ApiOauthTokenRefreshTokenRequest {
 public:
  ApiOauthTokenRefreshTokenRequest(Context ctx, AuthApiService* s) : ctx_(std::move(ctx)), ApiService(s) {}
  ApiOauthTokenRefreshTokenRequest RefreshToken(std::string v) const;
  ApiOauthTokenRefreshTokenRequest ClientId(std::string v) const;
  ApiOauthTokenRefreshTokenRequest ClientSecret(std::string v) const;
  APIResult<OauthTokenRefreshTokenResponse> Execute() const;

 private:
  friend struct AuthApiService;
  Context ctx_;
  AuthApiService* ApiService;
  std::optional<std::string> refreshToken_, clientId_, clientSecret_;
};

}  // namespace tvl::openapi
