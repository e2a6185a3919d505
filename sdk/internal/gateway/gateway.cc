/*
 * Turns an app identity and an optional space into header lists, built afresh for each call with
 * no shared state or validation; a null space adds no space headers.
 */
#include "sdk/internal/gateway/gateway.h"

namespace tvl::sdk::gateway {

HeaderList CoreHeaders(const AppIdentity& app, const dto::UserGroupNamespace* space) {
  // A string_view converts to std::string only explicitly, hence the casts here; emplace_back
  // below constructs in place.
  HeaderList h{{std::string(kHeaderAppCode), app.code}, {std::string(kHeaderAppCredential), app.credential}};
  if (space) {
    h.emplace_back(kHeaderAppUsername, space->Username);
    h.emplace_back(kHeaderAppGroupName, space->GroupName);
    h.emplace_back(kHeaderAppNamespace, space->Namespace);
  }
  return h;
}

HeaderList OSHeaders(const dto::UserGroupNamespace* space) {
  HeaderList h;
  if (space) {
    h.emplace_back(kHeaderUsername, space->Username);
    h.emplace_back(kHeaderGroupName, space->GroupName);
    h.emplace_back(kHeaderNamespace, space->Namespace);
  }
  return h;
}

}  // namespace tvl::sdk::gateway
