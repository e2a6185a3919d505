// The client's configuration: the servers of every operation and the defaults of every
// request.
//
//   auto cfg = openapi::NewConfiguration();      // servers from the host settings
//   openapi::APIClient client(cfg);              // see client.h
//
// Servers are HTTPS base URLs (scheme and host, no path) that may hold "{name}"
// placeholders. Every operation has an entry in the operation table holding exactly
// one server; `ServerURLWithContext` picks an operation's base URL.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/curlhttp/client.h"
#include "common/tvlerrors/error.h"

namespace tvl::openapi {

struct CallContext;

// Every entry of the built-in tables carries this description.
inline constexpr std::string_view kNoDescription = "No description provided";
// The default User-Agent.
inline constexpr std::string_view kDefaultUserAgent = "OpenAPI-Client/1.0.0/cpp";

struct ServerVariable {
  std::string Description{};
  std::string DefaultValue{};
  // The allowed values; empty allows any.
  std::vector<std::string> EnumValues{};
};

struct ServerConfiguration {
  std::string URL{};
  std::string Description{kNoDescription};
  std::map<std::string, ServerVariable> Variables{};
};

// A list of servers.
struct ServerConfigurations : std::vector<ServerConfiguration> {
  using std::vector<ServerConfiguration>::vector;
  // The URL of entry `index` with its placeholders filled from `variables` (their
  // defaults where none is given). Errors: "Index %v out of range %v"; "The variable %s
  // in the server URL has invalid value %v. Must be %v".
  Result<std::string> URL(int index, const std::map<std::string, std::string>& variables = {}) const;
};

// The operation keys (service name and operation id, joined by a dot).
inline constexpr std::string_view kOpDeviceCode = "AuthApiService.OauthTokenDeviceCode";
inline constexpr std::string_view kOpDeviceToken = "AuthApiService.OauthTokenDeviceToken";
inline constexpr std::string_view kOpRefreshToken = "AuthApiService.OauthTokenRefreshToken";
inline constexpr std::string_view kOpDelete = "FilemanagerApiService.Filemanagerdelete";
inline constexpr std::string_view kOpMove = "FilemanagerApiService.Filemanagermove";
inline constexpr std::string_view kOpSuperfile2 = "FileuploadApiService.Pcssuperfile2";
inline constexpr std::string_view kOpCreate = "FileuploadApiService.Xpanfilecreate";
inline constexpr std::string_view kOpPrecreate = "FileuploadApiService.Xpanfileprecreate";
inline constexpr std::string_view kOpQuota = "UserinfoApiService.Apiquota";
inline constexpr std::string_view kOpUinfo = "UserinfoApiService.Xpannasuinfo";

class Configuration {
 public:
  // When non-empty, replaces the host of every request URL.
  std::string Host{};
  // When non-empty, replaces the scheme of every request URL.
  std::string Scheme{};
  // Added to every request.
  std::map<std::string, std::string> DefaultHeader{};
  std::string UserAgent{kDefaultUserAgent};
  // A diagnostics switch; nothing records anything when it is on.
  bool Debug = false;
  // The upload host, the API host and the OAuth host, in this order.
  ServerConfigurations Servers{};
  // Sends every request; NewAPIClient fills in the process's default when unset.
  std::shared_ptr<const curlhttp::Client> HTTPClient{};

  Configuration() = default;
  Configuration(const Configuration& o);
  Configuration& operator=(const Configuration& o);

  // The server list of an operation (a copy), or Servers when the key has none.
  ServerConfigurations OperationServers(std::string_view key) const;
  // Replaces the server list of an operation; safe while other calls read the table.
  void SetOperationServers(std::string_view key, ServerConfigurations servers);
  // The whole table (a copy).
  std::map<std::string, ServerConfigurations> OperationServerTable() const;

  // The base URL of the operation `key`: index and variables from the call context's
  // values ("serverOperationIndices", "serverIndex", "serverOperationVariables",
  // "serverVariables"), index 0 and no variables without them. Errors: a value of the
  // wrong kind under one of those keys, and those of ServerConfigurations::URL.
  Result<std::string> ServerURLWithContext(const CallContext* ctx, std::string_view key) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ServerConfigurations, std::less<>> operation_servers_;
};

// A host setting: the environment variable and the host used when it is unset or empty.
struct HostSetting {
  std::string_view env;
  std::string_view fallback;
};
inline constexpr HostSetting kUploadHostSetting{"TVL_BAIDU_UPLOAD_HOST", "d.pcs.baidu.com"};
inline constexpr HostSetting kAPIHostSetting{"TVL_BAIDU_API_HOST", "pan.baidu.com"};
inline constexpr HostSetting kOAuthHostSetting{"TVL_BAIDU_OAUTH_HOST", "openapi.baidu.com"};

// A configuration with the defaults: the servers from the host settings
// "TVL_BAIDU_UPLOAD_HOST", "TVL_BAIDU_API_HOST" and "TVL_BAIDU_OAUTH_HOST" (each
// "https://" + host), and one server per operation. Read when called.
std::shared_ptr<Configuration> NewConfiguration();

}  // namespace tvl::openapi
