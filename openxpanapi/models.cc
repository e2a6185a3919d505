/*
 * Generates the JSON and XML decoding and the JSON writing of the response records, one macro line
 * per record, so that the header needs only forward declarations of the two parsers' types.
 */
#include "openxpanapi/models.h"

#include <pugixml.hpp>

#include <nlohmann/json.hpp>

namespace tvl::openapi {

TVL_OPENAPI_MODEL_IMPL(OauthTokenDeviceCodeResponse, TVL_OPENAPI_DEVICE_CODE_FIELDS)
TVL_OPENAPI_MODEL_IMPL(OauthTokenDeviceTokenResponse, TVL_OPENAPI_TOKEN_FIELDS)
TVL_OPENAPI_MODEL_IMPL(OauthTokenRefreshTokenResponse, TVL_OPENAPI_TOKEN_FIELDS)
TVL_OPENAPI_MODEL_IMPL(Fileprecreateresponse, TVL_OPENAPI_PRECREATE_FIELDS)
TVL_OPENAPI_MODEL_IMPL(Filecreateresponse, TVL_OPENAPI_CREATE_FIELDS)
TVL_OPENAPI_MODEL_IMPL(Quotaresponse, TVL_OPENAPI_QUOTA_FIELDS)
TVL_OPENAPI_MODEL_IMPL(Uinforesponse, TVL_OPENAPI_UINFO_FIELDS)

}  // namespace tvl::openapi
