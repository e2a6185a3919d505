// The settings of the installation that the cloud-drive backends and their logins
// use: the providers' hosts, the client ids and the client secrets.
//
// Every value is read from the process environment (which the programs fill from
// "/tarvelle/app/tarvelle.env" at start); the defaults below stand when a variable is
// unset or empty. A host is a host name with an optional ":port" (the stand-in
// providers of the virtual appliance listen on 127.0.0.1:<port>); every call goes
// over HTTPS to it (HostURL). Header-only.
#pragma once

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tvl::stratafs::netdisk {

struct CloudSetting {
  std::string_view env;       // environment variable
  std::string_view fallback;  // default value
};

// Alipan open platform.
inline constexpr CloudSetting kAlipanAPIHost{"TVL_ALIPAN_API_HOST", "openapi.alipan.com"};
inline constexpr CloudSetting kAlipanClientID{"TVL_ALIPAN_CLIENT_ID", "5b8c2e71a6d94f03b1e7c28d94a6f315"};
inline constexpr CloudSetting kAlipanClientSecret{"TVL_ALIPAN_CLIENT_SECRET", "e61a7f3c9b05d482a7c3e19f60b8d24c"};
// Google accounts, OAuth 2.0 and the Drive API.
inline constexpr CloudSetting kGoogleAccountsHost{"TVL_GOOGLE_ACCOUNTS_HOST", "accounts.google.com"};
inline constexpr CloudSetting kGoogleOAuthHost{"TVL_GOOGLE_OAUTH_HOST", "oauth2.googleapis.com"};
inline constexpr CloudSetting kGoogleAPIHost{"TVL_GOOGLE_API_HOST", "www.googleapis.com"};
inline constexpr CloudSetting kGoogleClientID{"TVL_GOOGLE_CLIENT_ID",
                                              "582016739204-k7rq2xv9ntb4hw6mzd1pcf8lys3ej0ga.apps.googleusercontent.com"};
inline constexpr CloudSetting kGoogleClientSecret{"TVL_GOOGLE_CLIENT_SECRET", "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"};
// Baidu Netdisk open API: the OAuth host, the API host and the upload host.
inline constexpr CloudSetting kBaiduOAuthHost{"TVL_BAIDU_OAUTH_HOST", "openapi.baidu.com"};
inline constexpr CloudSetting kBaiduAPIHost{"TVL_BAIDU_API_HOST", "pan.baidu.com"};
inline constexpr CloudSetting kBaiduUploadHost{"TVL_BAIDU_UPLOAD_HOST", "d.pcs.baidu.com"};
inline constexpr CloudSetting kBaiduAppKey{"TVL_BAIDU_APP_KEY", "Kd7XvQm3JtN9wLp2ZrB6yHc4FsG8eTa1"};
inline constexpr CloudSetting kBaiduSecretKey{"TVL_BAIDU_SECRET_KEY", "Mb2RyT8nXq5VdKw9LhJ3pCz6GfU4sEo7"};

// Every setting, for listings and tests.
inline constexpr std::array<CloudSetting, 13> kCloudSettings{
    kAlipanAPIHost,  kAlipanClientID, kAlipanClientSecret, kGoogleAccountsHost, kGoogleOAuthHost,
    kGoogleAPIHost,  kGoogleClientID, kGoogleClientSecret, kBaiduOAuthHost,     kBaiduAPIHost,
    kBaiduUploadHost, kBaiduAppKey,   kBaiduSecretKey};

// The setting's value: the environment's when set and not empty, else the default.
inline std::string Value(const CloudSetting& s) {
  const char* v = std::getenv(std::string(s.env).c_str());
  if (v != nullptr && *v != '\0') return v;
  return std::string(s.fallback);
}

// "https://" + the host setting's value (no trailing slash).
inline std::string HostURL(const CloudSetting& host) { return "https://" + Value(host); }

}  // namespace tvl::stratafs::netdisk
