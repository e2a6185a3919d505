// The records into which the client decodes the provider's JSON answers. Every field
// is optional (absent until the answer carries it), with the accessors and the
// decoding rules of model.h; records are plain values, returned by value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "openxpanapi/model.h"

namespace tvl::openapi {

// The answer of the device-code request of the OAuth login.
#define TVL_OPENAPI_DEVICE_CODE_FIELDS(X)          \
  X(std::string, DeviceCode, "device_code")        \
  X(std::string, UserCode, "user_code")            \
  X(std::string, VerificationUrl, "verification_url") \
  X(std::string, QrcodeUrl, "qrcode_url")          \
  X(int32_t, ExpiresIn, "expires_in")              \
  X(int32_t, Interval, "interval")

// The tokens of a device-token or refresh-token answer.
#define TVL_OPENAPI_TOKEN_FIELDS(X)                \
  X(int32_t, ExpiresIn, "expires_in")              \
  X(std::string, RefreshToken, "refresh_token")    \
  X(std::string, AccessToken, "access_token")      \
  X(std::string, SessionSecret, "session_secret")  \
  X(std::string, SessionKey, "session_key")        \
  X(std::string, Scope, "scope")

#define TVL_OPENAPI_PRECREATE_FIELDS(X)            \
  X(std::string, Uploadid, "uploadid")             \
  X(int32_t, ReturnType, "return_type")            \
  X(std::vector<std::string>, BlockList, "block_list") \
  X(int32_t, Errno, "errno")                       \
  X(int64_t, RequestId, "request_id")

#define TVL_OPENAPI_CREATE_FIELDS(X)               \
  X(int32_t, Category, "category")                 \
  X(int32_t, Ctime, "ctime")                       \
  X(int32_t, FromType, "from_type")                \
  X(int64_t, FsId, "fs_id")                        \
  X(int32_t, Isdir, "isdir")                       \
  X(std::string, Md5, "md5")                       \
  X(int32_t, Mtime, "mtime")                       \
  X(std::string, Path, "path")                     \
  X(std::string, ServerFilename, "server_filename") \
  X(int32_t, Size, "size")                         \
  X(int32_t, Errno, "errno")                       \
  X(std::string, Name, "name")

#define TVL_OPENAPI_QUOTA_FIELDS(X)                \
  X(int32_t, Errno, "errno")                       \
  X(int64_t, Total, "total")                       \
  X(int64_t, Free, "free")                         \
  X(int64_t, RequestId, "request_id")              \
  X(bool, Expire, "expire")                        \
  X(int64_t, Used, "used")

#define TVL_OPENAPI_UINFO_FIELDS(X)                \
  X(int32_t, Errno, "errno")                       \
  X(std::string, Errmsg, "errmsg")                 \
  X(int64_t, Uk, "uk")                             \
  X(std::string, RequestId, "request_id")          \
  X(std::string, AvatarUrl, "avatar_url")          \
  X(std::string, BaiduName, "baidu_name")          \
  X(std::string, NetdiskName, "netdisk_name")      \
  X(int32_t, VipType, "vip_type")

// Result of OauthTokenDeviceCodeExecute.
struct OauthTokenDeviceCodeResponse {
  TVL_OPENAPI_DEVICE_CODE_FIELDS(TVL_OPENAPI_FIELD)
  TVL_OPENAPI_MODEL(OauthTokenDeviceCodeResponse)
};

// Result of OauthTokenDeviceTokenExecute.
struct OauthTokenDeviceTokenResponse {
  TVL_OPENAPI_TOKEN_FIELDS(TVL_OPENAPI_FIELD)
  TVL_OPENAPI_MODEL(OauthTokenDeviceTokenResponse)
};

// Result of OauthTokenRefreshTokenExecute (the same fields).
struct OauthTokenRefreshTokenResponse {
  TVL_OPENAPI_TOKEN_FIELDS(TVL_OPENAPI_FIELD)
  TVL_OPENAPI_MODEL(OauthTokenRefreshTokenResponse)
};

// Result of XpanfileprecreateExecute.
struct Fileprecreateresponse {
  TVL_OPENAPI_PRECREATE_FIELDS(TVL_OPENAPI_FIELD)
  TVL_OPENAPI_MODEL(Fileprecreateresponse)
};

// Result of XpanfilecreateExecute.
struct Filecreateresponse {
  TVL_OPENAPI_CREATE_FIELDS(TVL_OPENAPI_FIELD)
  TVL_OPENAPI_MODEL(Filecreateresponse)
};

// Result of ApiquotaExecute.
struct Quotaresponse {
  TVL_OPENAPI_QUOTA_FIELDS(TVL_OPENAPI_FIELD)
  TVL_OPENAPI_MODEL(Quotaresponse)
};

// Result of XpannasuinfoExecute.
struct Uinforesponse {
  TVL_OPENAPI_UINFO_FIELDS(TVL_OPENAPI_FIELD)
  TVL_OPENAPI_MODEL(Uinforesponse)
};

}  // namespace tvl::openapi
