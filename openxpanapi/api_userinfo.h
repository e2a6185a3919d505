// The account's quota and user info.
//
//   auto q = client->UserinfoApi->Apiquota(nullptr).AccessToken(t).Checkexpire(0).Checkfree(0).Execute();
//   auto u = client->UserinfoApi->Xpannasuinfo(nullptr).AccessToken(t).Execute();
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "openxpanapi/client.h"
#include "openxpanapi/models.h"

namespace tvl::openapi {

class ApiApiquotaRequest;
class ApiXpannasuinfoRequest;

struct UserinfoApiService : service {
  ApiApiquotaRequest Apiquota(Context ctx);
  ApiXpannasuinfoRequest Xpannasuinfo(Context ctx);
  // GET "/api/quota?openapi=xpansdk" on the API host. Required: accessToken.
  APIResult<Quotaresponse> ApiquotaExecute(const ApiApiquotaRequest& r);
  // GET "/rest/2.0/xpan/nas?method=uinfo&openapi=xpansdk" on the API host. Required:
  // accessToken.
  APIResult<Uinforesponse> XpannasuinfoExecute(const ApiXpannasuinfoRequest& r);
};

class ApiApiquotaRequest {
 public:
  ApiApiquotaRequest(Context ctx, UserinfoApiService* s) : ctx_(std::move(ctx)), ApiService(s) {}
  ApiApiquotaRequest AccessToken(std::string v) const;  // query "access_token"
  ApiApiquotaRequest Checkexpire(int32_t v) const;      // query "checkexpire" (optional)
  ApiApiquotaRequest Checkfree(int32_t v) const;        // query "checkfree" (optional)
  APIResult<Quotaresponse> Execute() const;

 private:
  friend struct UserinfoApiService;
  Context ctx_;
  UserinfoApiService* ApiService;
  std::optional<std::string> accessToken_;
  std::optional<int32_t> checkexpire_, checkfree_;
};

class ApiXpannasuinfoRequest {
 public:
  ApiXpannasuinfoRequest(Context ctx, UserinfoApiService* s) : ctx_(std::move(ctx)), ApiService(s) {}
  ApiXpannasuinfoRequest AccessToken(std::string v) const;  // query "access_token"
  APIResult<Uinforesponse> Execute() const;

 private:
  friend struct UserinfoApiService;
  Context ctx_;
  UserinfoApiService* ApiService;
  std::optional<std::string> accessToken_;
};

}  // namespace tvl::openapi
