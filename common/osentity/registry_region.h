// Regions of the makers' cloud registry: the region codes, the country table and the
// host of each region.
//
// Every host is a setting of the installation, read from the process environment
// (which the programs fill from "/tarvelle/app/tarvelle.env" at start); the defaults
// below stand when a variable is unset or empty. The stored choice and the base
// address built from it are in registry.h.
#pragma once

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace tvl::osconst {

inline constexpr std::string_view kRegionCN = "CN";
inline constexpr std::string_view kRegionEU = "EU";
inline constexpr std::string_view kRegionSEA = "SEA";
inline constexpr std::string_view kRegionUSEast = "US-EAST";
inline constexpr std::string_view kRegionUSWest = "US-WEST";
inline constexpr std::string_view kRegionManager = "MANAGER";

// The settings that hold the hosts, and their defaults.
struct RegistryHostSetting {
  std::string_view region;   // "" for the default registry
  std::string_view env;      // environment variable
  std::string_view fallback; // default host
};
inline constexpr std::array<RegistryHostSetting, 7> kRegistryHostSettings{{
    {kRegionCN, "REGISTRY_HOST_CN", "registry-cn.tarvelle.com"},
    {kRegionEU, "REGISTRY_HOST_EU", "registry-eu.tarvelle.com"},
    {kRegionSEA, "REGISTRY_HOST_SEA", "registry-sea.tarvelle.com"},
    {kRegionUSEast, "REGISTRY_HOST_US_EAST", "registry-us-east.tarvelle.com"},
    {kRegionUSWest, "REGISTRY_HOST_US_WEST", "registry-us-west.tarvelle.com"},
    {kRegionManager, "REGISTRY_HOST_MANAGER", "manager.tarvelle.com"},
    {"", "REGISTRY_HOST_DEFAULT", "registry.tarvelle.com"},
}};

namespace detail {
inline std::string HostSetting(const RegistryHostSetting& s) {
  const char* v = std::getenv(std::string(s.env).c_str());
  if (v != nullptr && *v != '\0') return v;
  return std::string(s.fallback);
}
}  // namespace detail

// A region code: "CN", "EU", "SEA", "US-EAST", "US-WEST", "MANAGER"; any other text
// (the empty text included) stands for the default registry. Serialised as its text.
struct RegistryRegion {
  std::string value;

  RegistryRegion() = default;
  RegistryRegion(std::string v) : value(std::move(v)) {}  // NOLINT: a text type
  RegistryRegion(const char* v) : value(v) {}              // NOLINT
  RegistryRegion(std::string_view v) : value(v) {}         // NOLINT

  const std::string& Name() const { return value; }
  const std::string& String() const { return value; }
  // The region's registry host (exact, upper-case match); the default host otherwise.
  std::string Hostname() const {
    for (const auto& s : kRegistryHostSettings) {
      if (!s.region.empty() && s.region == value) return detail::HostSetting(s);
    }
    return detail::HostSetting(kRegistryHostSettings.back());
  }
  // "https://" + Hostname().
  std::string Address() const { return "https://" + Hostname(); }
  bool operator==(const RegistryRegion&) const = default;
};
inline void to_json(nlohmann::json& j, const RegistryRegion& r) { j = r.value; }
inline void from_json(const nlohmann::json& j, RegistryRegion& r) { j.get_to(r.value); }

// A two-letter country code as picked or as a geo-IP lookup reports it, or one of
// "US-EAST" and "US-WEST".
using SelectableCountry = std::string;

// The region of a country by the fixed table; the empty region for a code that is not
// in it (exact, upper-case match; "US" itself is not in the table).
inline RegistryRegion RegistryRegionOf(std::string_view country) {
  struct Row {
    std::string_view region;
    std::string_view countries;  // space-separated
  };
  static constexpr Row kTable[] = {
      {kRegionCN, "CN"},
      {kRegionEU, "AE DE EG FR GB IL IR IT KE MA NG NL SA TR ZA"},
      {kRegionSEA, "AU BD FJ HK ID IN JP KR LK MN MO MY NP NZ PG PK SB SG TH TW VN"},
      {kRegionUSEast, "CA US-EAST"},
      {kRegionUSWest, "AR BR CL CO CR MX PA PE US-WEST"},
  };
  if (country.empty()) return {};
  for (const auto& row : kTable) {
    std::string_view rest = row.countries;
    while (!rest.empty()) {
      size_t sp = rest.find(' ');
      std::string_view code = rest.substr(0, sp);
      if (code == country) return RegistryRegion(row.region);
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
  }
  return {};
}

}  // namespace tvl::osconst
