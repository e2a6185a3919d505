// How an app's calls show who they are. The core server strips the identity headers
// from every request at its edge; an app proves itself to the core's app gate with its
// code and credential (both handed to it by the OS service's launcher) and names the
// space it acts for in headers of its own. The OS service, a local peer behind no such
// edge, reads the space from the plain identity headers.
//
//   auto h = gateway::CoreHeaders({code, credential}, &ugn);  // calls under ".../tvl"
//   auto h = gateway::OSHeaders(&ugn);                         // every other call
//
// The credential is a secret: it goes only into calls to the core server and is
// never logged. Plain functions, safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/appcred/appcred.h"
#include "sdk/dto/dto.h"

namespace tvl::sdk::gateway {

inline constexpr std::string_view kHeaderAppCode = appcred::kHeaderAppCode;          // "x-app-code"
inline constexpr std::string_view kHeaderAppCredential = appcred::kHeaderCredential;  // "x-app-credential"
inline constexpr std::string_view kHeaderAppUsername = "x-app-username";
inline constexpr std::string_view kHeaderAppGroupName = "x-app-group-name";
inline constexpr std::string_view kHeaderAppNamespace = "x-app-namespace";
inline constexpr std::string_view kHeaderUsername = "x-username";
inline constexpr std::string_view kHeaderGroupName = "x-group-name";
inline constexpr std::string_view kHeaderNamespace = "x-namespace";
// Where the launcher hands the app its code and credential.
inline constexpr std::string_view kEnvAppCode = appcred::kEnvAppCode;           // "APPCODE"
inline constexpr std::string_view kEnvCredential = appcred::kEnvCredential;     // "APPCREDENTIAL"

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct AppIdentity {
  std::string code;
  std::string credential;
};

// A call to the core server's API: "x-app-code" and "x-app-credential" always, and,
// with a space, "x-app-username", "x-app-group-name" and "x-app-namespace" as the
// record holds them (an empty group name is sent empty).
HeaderList CoreHeaders(const AppIdentity& app, const dto::UserGroupNamespace* space);

// Any other call: with a space, "x-username", "x-group-name" and "x-namespace" as the
// record holds them; nothing without one.
HeaderList OSHeaders(const dto::UserGroupNamespace* space);

}  // namespace tvl::sdk::gateway
