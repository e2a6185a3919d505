/*
 * Asks for the account's quota and user info with two GET requests. Setters fill a record, Execute
 * gives it to its service, and the service puts the values in the query and lets detail::Call send
 * it and decode the answer into the result model.
 */
#include "openxpanapi/api_userinfo.h"

#include "openxpanapi/operation.h"

namespace tvl::openapi {

namespace {

const std::vector<std::string> kAcceptJSON{"application/json; charset=UTF-8"};

}  // namespace

TVL_OPENAPI_SETTER(ApiApiquotaRequest, AccessToken, std::string, accessToken_)
TVL_OPENAPI_SETTER(ApiApiquotaRequest, Checkexpire, int32_t, checkexpire_)
TVL_OPENAPI_SETTER(ApiApiquotaRequest, Checkfree, int32_t, checkfree_)
TVL_OPENAPI_SETTER(ApiXpannasuinfoRequest, AccessToken, std::string, accessToken_)

APIResult<Quotaresponse> ApiApiquotaRequest::Execute() const { return ApiService->ApiquotaExecute(*this); }
APIResult<Uinforesponse> ApiXpannasuinfoRequest::Execute() const { return ApiService->XpannasuinfoExecute(*this); }

// The record keeps this as a plain pointer, so it must not be executed after the service, and the
// client that owns it, is gone.
ApiApiquotaRequest UserinfoApiService::Apiquota(Context ctx) { return {std::move(ctx), this}; }
ApiXpannasuinfoRequest UserinfoApiService::Xpannasuinfo(Context ctx) { return {std::move(ctx), this}; }

APIResult<Quotaresponse> UserinfoApiService::ApiquotaExecute(const ApiApiquotaRequest& r) {
  detail::Params p;
  detail::Add(p.query, "access_token", r.accessToken_);
  detail::Add(p.query, "checkexpire", r.checkexpire_);
  detail::Add(p.query, "checkfree", r.checkfree_);
  // Just the access token is required: checkexpire and checkfree go into the query, but a record
  // without them is complete.
  return detail::Call<Quotaresponse>(*client, r.ctx_.get(),
                                     {kOpQuota, "GET", "/api/quota?openapi=xpansdk", {}, kAcceptJSON},
                                     {{r.accessToken_.has_value(), "accessToken"}}, std::move(p));
}

APIResult<Uinforesponse> UserinfoApiService::XpannasuinfoExecute(const ApiXpannasuinfoRequest& r) {
  detail::Params p;
  detail::Add(p.query, "access_token", r.accessToken_);
  return detail::Call<Uinforesponse>(
      *client, r.ctx_.get(), {kOpUinfo, "GET", "/rest/2.0/xpan/nas?method=uinfo&openapi=xpansdk", {}, kAcceptJSON},
      {{r.accessToken_.has_value(), "accessToken"}}, std::move(p));
}

}  // namespace tvl::openapi
