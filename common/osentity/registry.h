// The cloud registry's base address and the stored region choice.
//
// The region file "/tarvelle/app/registry-region.json" is written by the OS service's
// automatic choice (manual false) and by the core server's region route (manual true)
// and read by every program that calls the registry. All functions are thread-safe;
// writers replace the whole file atomically.
#pragma once

#include <string>
#include <string_view>

#include "common/jsonrec/jsonrec.h"
#include "common/osentity/registry_region.h"
#include "common/tvlerrors/error.h"

namespace tvl::osentity {

using tvl::jsonrec::from_json;
using tvl::jsonrec::to_json;

inline constexpr std::string_view kRegistryRegionFile = "/tarvelle/app/registry-region.json";
inline constexpr std::string_view kRegistryRegionDir = "/tarvelle/app";
// A complete base URL that overrides the region choice.
inline constexpr std::string_view kRegistryURLEnv = "REGISTRY_URL_ENV";

struct SelectRegistryRegion {
  osconst::RegistryRegion Name;
  std::string Host;
  bool IsAccessible = false;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SelectRegistryRegion;
    return std::make_tuple(F("name", &T::Name), F("host", &T::Host), F("isAccessible", &T::IsAccessible));
  }
};

struct RegistryRegionConf {
  bool IsManual = false;
  std::string Selection;
  SelectRegistryRegion Region;  // "selectRegistryRegion"
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = RegistryRegionConf;
    return std::make_tuple(F("isManual", &T::IsManual), F("selection", &T::Selection),
                           F("selectRegistryRegion", &T::Region));
  }
};

// "REGISTRY_URL_ENV" when set and not empty; else "https://" and the host of the stored
// region's name by the region table (the stored host is not used). Never fails.
std::string GetRegistryUrl();

// The host (and port, if any) of GetRegistryUrl(); "" when it does not parse as a URL.
std::string GetRegistryHost();

// The stored choice; a fresh empty record when the file is missing, unreadable or
// not valid JSON.
RegistryRegionConf GetRegistry();

// Stores `conf` with IsManual set to `manual`, creating "/tarvelle/app" when missing.
// Returns the encoding or writing error.
Status SetRegistry(RegistryRegionConf conf, bool manual);

}  // namespace tvl::osentity
